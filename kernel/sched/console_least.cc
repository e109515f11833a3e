/*
 * Console least forms of two services that other subsystems supply, weak so
 * that their bodies replace these without a change here:
 * - the scheduler clock reads 0 until it is switched on, which nothing does
 *   before the clock code exists;
 * - a timed sleep needs the timers: without them only the endless one can
 *   be honoured, and a timed one stops the kernel.
 */
#include <norva/bug.h>
#include <norva/sched.h>

extern "C" {

__attribute__((weak)) u64 sched_clock_gated(void)
{
	return 0;
}

__attribute__((weak)) long schedule_timeout(long timeout)
{
	BUG_ON(timeout != SLEEP_FOREVER);
	schedule();
	return timeout;
}

} // extern "C"
