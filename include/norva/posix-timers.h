/*
 * POSIX CPU-time timers as the tick sees them: the per-tick check of the
 * current thread's CPU-time expiries.
 */
#pragma once

struct task_struct;

extern "C" {
void posix_cpu_timers_tick_check(task_struct *task);
}
