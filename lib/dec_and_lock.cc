/*
 * Decrement-and-lock: the zero transition of a counter always happens with
 * the lock held, so that whoever sees zero can tear down under the lock. On
 * this single processor the lock only disables preemption.
 */
#include <norva/dec_and_lock.h>
#include <norva/preempt.h>

extern "C" bool counter_dec_and_lock(atomic_t *counter)
{
	/* The fast path: not the last reference. */
	if (atomic_add_unless(counter, -1, 1))
		return false;

	preempt_disable();
	if (atomic_dec_and_test(counter))
		return true;
	preempt_enable();
	return false;
}
