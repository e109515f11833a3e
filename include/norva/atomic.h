/*
 * 32-bit atomic operations, built on the architecture's word
 * compare-and-exchange (the reservation instructions on the console).
 */
#pragma once

#include <asm/cmpxchg.h>
#include <norva/compiler.h>
#include <norva/types.h>

/* Read-modify-write operations here mostly funnel into one retry loop, atomic_fetch_op, which
   repeats atomic_try_cmpxchg until no other change slips in between its read and its store. The
   add, sub and bitwise forms only supply the function for that loop, then return the old value,
   derive the new one from it, or drop it. Plain reads and sets are a single load or store, and
   atomic_xchg goes straight to the architecture's exchange. */
struct atomic_t {
	int counter;
};

#define ATOMIC_INIT(i) \
	{              \
		(i)    \
	}

static inline int atomic_read(const atomic_t *v)
{
	return load_once(v->counter);
}

static inline void atomic_set(atomic_t *v, int i)
{
	store_once(v->counter, i);
}

static inline volatile u32 *atomic_word(atomic_t *v)
{
	return reinterpret_cast<volatile u32 *>(&v->counter);
}

/* Returns the old value; stores the new one only when the old equals `old`. */
static inline int atomic_cmpxchg(atomic_t *v, int old, int val)
{
	return int(arch_cmpxchg32(atomic_word(v), u32(old), u32(val)));
}

/* On failure *old receives the current value. */
static inline bool atomic_try_cmpxchg(atomic_t *v, int *old, int val)
{
	int prev = atomic_cmpxchg(v, *old, val);
	/* The exchange stored val only if the value it found equals the expected one, so this
	   comparison alone tells success from failure. */
	if (prev == *old)
		return true;
	*old = prev;
	return false;
}

static inline int atomic_xchg(atomic_t *v, int val)
{
	return int(arch_xchg32(atomic_word(v), u32(val)));
}

/* Applies op to the value atomically and returns the value before it. */
template <typename Op>
static inline int atomic_fetch_op(atomic_t *v, Op op)
{
	int old = atomic_read(v);
	while (!atomic_try_cmpxchg(v, &old, op(old)))
		;
	return old;
}

static inline int atomic_fetch_add(int i, atomic_t *v)
{
	/* Unsigned arithmetic makes overflow wrap, where a signed addition would be undefined:
	   0x7fffffff plus 1 gives the most negative int. */
	return atomic_fetch_op(v, [i](int o) { return int(u32(o) + u32(i)); });
}
static inline int atomic_fetch_sub(int i, atomic_t *v)
{
	return atomic_fetch_op(v, [i](int o) { return int(u32(o) - u32(i)); });
}
static inline int atomic_fetch_or(int i, atomic_t *v)
{
	return atomic_fetch_op(v, [i](int o) { return o | i; });
}
static inline int atomic_fetch_and(int i, atomic_t *v)
{
	return atomic_fetch_op(v, [i](int o) { return o & i; });
}
static inline int atomic_fetch_andnot(int i, atomic_t *v)
{
	return atomic_fetch_op(v, [i](int o) { return o & ~i; });
}
static inline int atomic_fetch_xor(int i, atomic_t *v)
{
	return atomic_fetch_op(v, [i](int o) { return o ^ i; });
}

static inline int atomic_add_return(int i, atomic_t *v)
{
	/* Computed from the fetched value, since a second read could already include another context's
	   change. */
	return int(u32(atomic_fetch_add(i, v)) + u32(i));
}
static inline int atomic_sub_return(int i, atomic_t *v)
{
	return int(u32(atomic_fetch_sub(i, v)) - u32(i));
}
static inline void atomic_add(int i, atomic_t *v)
{
	atomic_fetch_add(i, v);
}
static inline void atomic_sub(int i, atomic_t *v)
{
	atomic_fetch_sub(i, v);
}
static inline void atomic_inc(atomic_t *v)
{
	atomic_add(1, v);
}
static inline void atomic_dec(atomic_t *v)
{
	atomic_sub(1, v);
}
static inline int atomic_inc_return(atomic_t *v)
{
	return atomic_add_return(1, v);
}
static inline int atomic_dec_return(atomic_t *v)
{
	return atomic_sub_return(1, v);
}
static inline bool atomic_dec_and_test(atomic_t *v)
{
	/* True just for the call that takes the value from 1 to 0; from 0 it goes to -1 and returns
	   false. */
	return atomic_dec_return(v) == 0;
}
static inline void atomic_or(int i, atomic_t *v)
{
	atomic_fetch_or(i, v);
}
static inline void atomic_and(int i, atomic_t *v)
{
	atomic_fetch_and(i, v);
}
static inline void atomic_andnot(int i, atomic_t *v)
{
	atomic_fetch_andnot(i, v);
}

/* Adds a unless the value is u; true when it added. */
static inline bool atomic_add_unless(atomic_t *v, int a, int u)
{
	int old = atomic_read(v);
	do {
		/* Tested again on each pass, because a failed exchange refreshes old and the value may
		   have become u meanwhile. */
		if (old == u)
			return false;
	} while (!atomic_try_cmpxchg(v, &old, int(u32(old) + u32(a))));
	return true;
}

static inline bool atomic_inc_not_zero(atomic_t *v)
{
	return atomic_add_unless(v, 1, 0);
}

/* Pointer-sized compare-and-exchange (pointers are one word). */
template <typename T>
static inline T *cmpxchg_ptr(T **p, T *old, T *val)
{
	/* The casts to u32 below would cut off wider pointers, so such a build stops here. */
	static_assert(sizeof(T *) == sizeof(u32));
	return reinterpret_cast<T *>(arch_cmpxchg32(reinterpret_cast<volatile u32 *>(p),
						    u32(reinterpret_cast<uintptr_t>(old)),
						    u32(reinterpret_cast<uintptr_t>(val))));
}
