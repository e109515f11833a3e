/*
 * What schedule() does while the scheduler has not started and only the
 * boot task exists: on the console there is nothing to switch to.
 */
#pragma once

static inline void arch_single_task_schedule(void) {}
