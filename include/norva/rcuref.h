/*
 * A reference count that readers under RCU may take without a lock. The
 * word is biased by one (0 means one reference); the top of its range holds
 * the states after the last reference went:
 *   0x00000000 .. 0x7fffffff  one .. 0x80000000 references
 *   0x80000000 .. 0x9fffffff  saturation zone (too many gets)
 *   0xa0000000                saturated: the object is leaked
 *   0xc0000000                released
 *   0xe0000000                dead (released and marked)
 *   0xffffffff                no reference: after the last put, before it is marked dead
 */
#pragma once

#include <norva/atomic.h>

struct rcuref {
	atomic_t refcnt;
};
static_assert(sizeof(rcuref) == 4);

#define RCUREF_ONEREF    0x00000000u
#define RCUREF_MAXREF    0x7fffffffu
#define RCUREF_SATURATED 0xa0000000u
#define RCUREF_RELEASED  0xc0000000u
#define RCUREF_DEAD      0xe0000000u
#define RCUREF_NOREF     0xffffffffu

#define RCUREF_INIT(n)                             \
	{                                          \
		.refcnt = ATOMIC_INIT(int((n)-1u)) \
	}

extern "C" {
bool rcuref_get_slow(rcuref *ref);
bool rcuref_put_slow(rcuref *ref, unsigned cnt);
}

static inline void rcuref_init(rcuref *ref, unsigned cnt)
{
	atomic_set(&ref->refcnt, int(cnt - 1));
}

/* The number of references, 0 once released. */
static inline unsigned rcuref_read(const rcuref *ref)
{
	unsigned c = unsigned(atomic_read(&ref->refcnt));
	return c >= RCUREF_RELEASED ? 0 : c + 1;
}

/* Takes a reference; false when the object is already on its way out. */
[[nodiscard]] static inline bool rcuref_get(rcuref *ref)
{
	if (likely(atomic_add_return(1, &ref->refcnt) >= 0))
		return true;
	return rcuref_get_slow(ref);
}

/* Drops a reference; true when it was the last one and the caller frees. */
[[nodiscard]] static inline bool rcuref_put(rcuref *ref)
{
	int cnt = atomic_sub_return(1, &ref->refcnt);
	if (likely(cnt >= 0))
		return false;
	return rcuref_put_slow(ref, unsigned(cnt));
}
