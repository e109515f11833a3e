/*
 * Least bodies of what the clocks tell the high-resolution timers and the
 * vDSO data. No timer can be queued and no vDSO page exists until those
 * arrive, so there is nothing to re-sort, resume or refresh; their owners
 * replace these bodies.
 */
#include <norva/hrtimer.h>

extern "C" {
void clock_was_set(unsigned int bases)
{
	(void)bases;
}
void clock_was_set_delayed(void) {}
void hrtimer_resume_local(void) {}
void vdso_update_clock_data(void) {}
void hrtimer_tick_expire(void) {}
ktime_t hrtimer_next_event_ns(void)
{
	return KTIME_MAX;
}
}
