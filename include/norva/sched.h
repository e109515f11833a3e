/*
 * Scheduler services the library asks about. The scheduler owns them; until
 * it exists the host tests take them from the hosted layer.
 */
#pragma once

extern "C" {
/* Whether a code address lies in the scheduler's own functions. */
bool sched_in_sched_text(unsigned long addr);
}
