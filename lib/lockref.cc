/* Locked reference counts: every update under the (preemption-count) lock. */
#include <norva/lockref.h>

extern "C" {

void lockref_get(lockref *ref)
{
	spin_guard guard(&ref->lock);
	ref->count++;
}

int lockref_get_not_zero(lockref *ref)
{
	spin_guard guard(&ref->lock);
	if (ref->count <= 0)
		return 0;
	ref->count++;
	return 1;
}

int lockref_get_not_dead(lockref *ref)
{
	spin_guard guard(&ref->lock);
	// Unlike in lockref_get_not_zero, a count of 0 is accepted and becomes 1.
	if (ref->count < 0)
		return 0;
	ref->count++;
	return 1;
}

int lockref_put_or_lock(lockref *ref) NO_THREAD_SAFETY_ANALYSIS
{
	spin_lock(&ref->lock);
	// With a count below 2 the lock stays held on return 0, so the caller must finish and unlock;
	// a count of 2 drops to 1 and returns unlocked.
	if (ref->count < 2)
		return 0;
	ref->count--;
	spin_unlock(&ref->lock);
	return 1;
}

void lockref_mark_dead(lockref *ref)
{
	// Takes no lock itself; the caller must hold ref->lock.
	ref->count = LOCKREF_DEAD;
}

int lockref_put_lockless(lockref *ref)
{
	(void)ref;
	return -1;
}

} /* extern "C" */
