/*
 * The initial task: the record the entry code makes current (r2) and whose
 * stack the start-up runs on. The scheduler's start-up makes it the idle
 * task "swapper/0".
 */
#include <asm/processor.h>
#include <norva/sched.h>

extern "C" {
alignas(64) task_struct init_task;
alignas(THREAD_ALIGN) unsigned char init_stack[THREAD_SIZE];
}
