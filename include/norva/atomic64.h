/*
 * 64-bit atomic operations. The 32-bit processor has no 64-bit atomic
 * instruction, so each operation runs the plain 64-bit operation on the two
 * words with external interrupts disabled: on one processor that is atomic
 * against interrupt handlers and preemption, from any context.
 */
#pragma once

#include <norva/types.h>

/* One signed 64-bit value: the high word, then the low word. */
struct atomic64 {
	u32 high;
	u32 low;
};
static_assert(sizeof(atomic64) == 8 && __builtin_offsetof(atomic64, low) == 4);

#define ATOMIC64_INIT(i)                       \
	{                                      \
		u32(u64(i) >> 32), u32(u64(i)) \
	}

extern "C" {
s64 generic_atomic64_read(const atomic64 *v);
void generic_atomic64_set(atomic64 *v, s64 i);
void generic_atomic64_add(s64 i, atomic64 *v);
void generic_atomic64_sub(s64 i, atomic64 *v);
s64 generic_atomic64_add_return(s64 i, atomic64 *v);
s64 generic_atomic64_sub_return(s64 i, atomic64 *v);
s64 generic_atomic64_fetch_add(s64 i, atomic64 *v);
s64 generic_atomic64_fetch_sub(s64 i, atomic64 *v);
void generic_atomic64_and(s64 i, atomic64 *v);
void generic_atomic64_or(s64 i, atomic64 *v);
void generic_atomic64_xor(s64 i, atomic64 *v);
s64 generic_atomic64_fetch_and(s64 i, atomic64 *v);
s64 generic_atomic64_fetch_or(s64 i, atomic64 *v);
s64 generic_atomic64_fetch_xor(s64 i, atomic64 *v);
/* The old value; new is stored only when the value equals expected. */
s64 generic_atomic64_cmpxchg(atomic64 *v, s64 expected, s64 val);
s64 generic_atomic64_xchg(atomic64 *v, s64 val);
}

static inline s64 atomic64_read(const atomic64 *v)
{
	return generic_atomic64_read(v);
}
static inline void atomic64_set(atomic64 *v, s64 i)
{
	generic_atomic64_set(v, i);
}
static inline void atomic64_add(s64 i, atomic64 *v)
{
	generic_atomic64_add(i, v);
}
static inline void atomic64_sub(s64 i, atomic64 *v)
{
	generic_atomic64_sub(i, v);
}
static inline void atomic64_inc(atomic64 *v)
{
	generic_atomic64_add(1, v);
}
static inline void atomic64_dec(atomic64 *v)
{
	generic_atomic64_sub(1, v);
}
static inline s64 atomic64_add_return(s64 i, atomic64 *v)
{
	return generic_atomic64_add_return(i, v);
}
static inline s64 atomic64_sub_return(s64 i, atomic64 *v)
{
	return generic_atomic64_sub_return(i, v);
}
static inline s64 atomic64_inc_return(atomic64 *v)
{
	return generic_atomic64_add_return(1, v);
}
static inline s64 atomic64_dec_return(atomic64 *v)
{
	return generic_atomic64_sub_return(1, v);
}
static inline s64 atomic64_fetch_add(s64 i, atomic64 *v)
{
	return generic_atomic64_fetch_add(i, v);
}
static inline s64 atomic64_cmpxchg(atomic64 *v, s64 expected, s64 val)
{
	return generic_atomic64_cmpxchg(v, expected, val);
}
static inline s64 atomic64_xchg(atomic64 *v, s64 val)
{
	return generic_atomic64_xchg(v, val);
}
