/*
 * Least bodies of what the POSIX timers call in the signal code until a
 * timer's signal record goes on the signal queues: nothing is queued.
 * Weak, so that their owner's bodies replace them unchanged.
 */
#include <norva/itimer.h>
#include <norva/posix-timers.h>
#include <norva/sched.h>

extern "C" {
/* The queued-signal record: linked to itself and preallocated; nothing to charge yet. */
__attribute__((weak)) int posix_timer_sigqueue_init(timer_sigqueue *q)
{
	INIT_LIST_HEAD(&q->link);
	q->flags = 1;
	return 1;
}

/* No signal queue exists to take the signal. */
__attribute__((weak)) void posix_timer_sigqueue_send(posix_timer *timer)
{
	(void)timer;
}

__attribute__((weak)) void posix_timer_sigqueue_drop(posix_timer *timer)
{
	(void)timer;
}
}
