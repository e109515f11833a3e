/*
 * Saturating reference counts. Live counts are 1 .. 0x7fffffff, 0 means
 * released; every misuse stores REFCOUNT_SATURATED (0xc0000000) and reports
 * it once per kind, and from there no operation brings the count back, so
 * the object is leaked rather than freed early.
 */
#pragma once

#include <norva/atomic.h>
#include <norva/compiler.h>
#include <norva/spinlock.h>

struct mutex;

struct refcount_t {
	atomic_t refs;
};
static_assert(sizeof(refcount_t) == 4);

#define REFCOUNT_INIT(n)               \
	{                              \
		.refs = ATOMIC_INIT(n) \
	}
#define REFCOUNT_MAX       0x7fffffff
#define REFCOUNT_SATURATED int(0xc0000000u)

enum refcount_saturation_event : int {
	rc_add_not_zero_overflow = 0,
	rc_add_overflow = 1,
	rc_add_on_zero = 2,
	rc_sub_underflow = 3,
	rc_dec_leak = 4,
};

extern "C" {
/* Saturates the counter, then reports the event (once per kind). Always returns. */
void refcount_warn_saturate(refcount_t *r, refcount_saturation_event event);
[[nodiscard]] bool refcount_dec_if_one(refcount_t *r);
[[nodiscard]] bool refcount_dec_not_one(refcount_t *r);
/* True, with the lock held, when the count dropped to zero. */
[[nodiscard]] bool refcount_dec_and_lock(refcount_t *r, spinlock *lock) TRY_ACQUIRE(true, lock);
[[nodiscard]] bool refcount_dec_and_lock_irqsave(refcount_t *r, spinlock *lock,
						 unsigned long *flags) TRY_ACQUIRE(true, lock);
[[nodiscard]] bool refcount_dec_and_mutex_lock(refcount_t *r, mutex *lock) TRY_ACQUIRE(true, lock);
}

/*
 * True when the count dropped to zero: the caller frees the object. Inline,
 * as every put of a counted object drops one (tasks, buffers, routes).
 */
[[nodiscard]] static inline bool refcount_dec_and_test(refcount_t *r)
{
	int old = atomic_fetch_sub(1, &r->refs);
	if (old == 1)
		return true;
	if (unlikely(old <= 0))
		refcount_warn_saturate(r, rc_sub_underflow);
	return false;
}

static inline void refcount_set(refcount_t *r, int n)
{
	atomic_set(&r->refs, n);
}

static inline unsigned refcount_read(const refcount_t *r)
{
	return unsigned(atomic_read(&r->refs));
}

static inline void refcount_add(int i, refcount_t *r)
{
	int old = atomic_fetch_add(i, &r->refs);
	if (unlikely(!old))
		refcount_warn_saturate(r, rc_add_on_zero);
	else if (unlikely(old < 0 || int(unsigned(old) + unsigned(i)) < 0))
		refcount_warn_saturate(r, rc_add_overflow);
}

static inline void refcount_inc(refcount_t *r)
{
	refcount_add(1, r);
}

/* Adds i unless the count is 0; false when it was 0. */
[[nodiscard]] static inline bool refcount_add_not_zero(int i, refcount_t *r)
{
	int old = atomic_read(&r->refs);
	do {
		if (!old)
			break;
	} while (!atomic_try_cmpxchg(&r->refs, &old, int(unsigned(old) + unsigned(i))));
	if (unlikely(old < 0 || int(unsigned(old) + unsigned(i)) < 0))
		refcount_warn_saturate(r, rc_add_not_zero_overflow);
	return old != 0;
}

[[nodiscard]] static inline bool refcount_inc_not_zero(refcount_t *r)
{
	return refcount_add_not_zero(1, r);
}

/* Drops one reference that is known not to be the last. */
static inline void refcount_dec(refcount_t *r)
{
	if (unlikely(atomic_fetch_sub(1, &r->refs) <= 1))
		refcount_warn_saturate(r, rc_dec_leak);
}
