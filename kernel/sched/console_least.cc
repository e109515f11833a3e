/*
 * Console least form of a service that another subsystem supplies, weak so
 * that its body replaces this one without a change here: a timed sleep
 * needs the timers; without them only the endless one can be honoured, and
 * a timed one stops the kernel.
 */
#include <norva/bug.h>
#include <norva/sched.h>

extern "C" {

__attribute__((weak)) long schedule_timeout(long timeout)
{
	BUG_ON(timeout != SLEEP_FOREVER);
	schedule();
	return timeout;
}

} // extern "C"
