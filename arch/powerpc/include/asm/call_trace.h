/*
 * Call traces of the register dumps. The architecture's stack walk owns
 * them; until it exists the heading is printed alone (lib/early_services.cc).
 */
#pragma once

struct task_struct;

extern "C" {
/* The call trace of a task (null = current) from a stack pointer (0 = current). */
void ppc_show_stack(task_struct *task, unsigned long *sp, const char *log_lvl);
}
