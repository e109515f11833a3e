/*
 * Saturating reference counts: the saturation report and the operations
 * that are not inline in their callers. Each of the six messages has its
 * own once-flag (two events share a text, not a flag).
 */
#include <norva/bug.h>
#include <norva/mutex.h>
#include <norva/refcount.h>

#define REFCOUNT_WARN(text) WARN_ONCE(1, "refcount_t: " text ".\n")

namespace
{
/*
 * Drops a reference; the lock is taken only when this may be the last one,
 * and stays held (true) when it was.
 */
template <typename Lock, typename Unlock>
bool dec_and_lock(refcount_t *r, Lock lock, Unlock unlock) NO_THREAD_SAFETY_ANALYSIS
{
	if (refcount_dec_not_one(r))
		return false;
	lock();
	if (!refcount_dec_and_test(r)) {
		unlock();
		return false;
	}
	return true;
}
} // namespace

extern "C" {

void refcount_warn_saturate(refcount_t *r, refcount_saturation_event event)
{
	refcount_set(r, REFCOUNT_SATURATED);
	switch (event) {
	case rc_add_not_zero_overflow:
		REFCOUNT_WARN("saturated; leaking memory");
		break;
	case rc_add_overflow:
		REFCOUNT_WARN("saturated; leaking memory");
		break;
	case rc_add_on_zero:
		REFCOUNT_WARN("addition on 0; use-after-free");
		break;
	case rc_sub_underflow:
		REFCOUNT_WARN("underflow; use-after-free");
		break;
	case rc_dec_leak:
		REFCOUNT_WARN("decrement hit 0; leaking memory");
		break;
	default:
		REFCOUNT_WARN("unknown saturation event!?");
	}
}

bool refcount_dec_if_one(refcount_t *r)
{
	return atomic_cmpxchg(&r->refs, 1, 0) == 1;
}

bool refcount_dec_not_one(refcount_t *r)
{
	int val = atomic_read(&r->refs);
	do {
		if (unlikely(val == REFCOUNT_SATURATED))
			return true;
		if (val == 1)
			return false;
		if (unlikely(val == 0)) {
			WARN_ONCE(1, "refcount_t: underflow; use-after-free.\n");
			return true;
		}
	} while (!atomic_try_cmpxchg(&r->refs, &val, val - 1));
	return true;
}

bool refcount_dec_and_lock(refcount_t *r, spinlock *lock) NO_THREAD_SAFETY_ANALYSIS
{
	return dec_and_lock(
	    r, [lock]() NO_THREAD_SAFETY_ANALYSIS { spin_lock(lock); },
	    [lock]() NO_THREAD_SAFETY_ANALYSIS { spin_unlock(lock); });
}

bool refcount_dec_and_lock_irqsave(refcount_t *r, spinlock *lock,
				   unsigned long *flags) NO_THREAD_SAFETY_ANALYSIS
{
	return dec_and_lock(
	    r, [lock, flags]() NO_THREAD_SAFETY_ANALYSIS { spin_lock_irqsave(lock, *flags); },
	    [lock, flags]() NO_THREAD_SAFETY_ANALYSIS { spin_unlock_irqrestore(lock, *flags); });
}

bool refcount_dec_and_mutex_lock(refcount_t *r, mutex *lock) NO_THREAD_SAFETY_ANALYSIS
{
	return dec_and_lock(
	    r, [lock]() NO_THREAD_SAFETY_ANALYSIS { mutex_lock(lock); },
	    [lock]() NO_THREAD_SAFETY_ANALYSIS { mutex_unlock(lock); });
}

} /* extern "C" */
