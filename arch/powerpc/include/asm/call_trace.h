/* Call traces of the register dumps: the architecture's stack walk
 * (arch/powerpc/kernel/stacktrace.cc). */
#pragma once

struct task_struct;

extern "C" {
/* The call trace of a task (null = current) from a stack pointer (0 = current). */
void ppc_show_stack(task_struct *task, unsigned long *sp, const char *log_lvl);
}
