/*
 * The initial task: the record the entry code makes current (r2) and whose
 * stack the start-up runs on. Until the task record's owner defines its
 * fields, the record is its 2048 bytes with the processor thread state at its
 * fixed place.
 */
#include <asm/processor.h>

extern "C" {
alignas(64) unsigned char init_task[TASK_STRUCT_SIZE];
alignas(THREAD_ALIGN) unsigned char init_stack[THREAD_SIZE];
}
