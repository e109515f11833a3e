/*
 * 64-bit atomics for the 32-bit processor: the plain operation on the two
 * words with external interrupts disabled (the machine state saved and
 * restored around it). No lock word: on one processor that is the whole
 * protection.
 */
#include <asm/irqflags.h>
#include <norva/atomic64.h>
#include <norva/compiler.h>

namespace
{

// Splits each 64-bit value into a high and a low word and performs every operation as load,
// compute, store. The two public entry points that only read or only set guard load or store
// themselves; the others hand a lambda to update, which runs it between the two. Callers pick the
// old or the new value by which result pointer they pass. Nothing is shared but the caller's
// atomic64.
inline s64 load(const atomic64 *v)
{
	return s64(u64(load_once(v->high)) << 32 | load_once(v->low));
}

inline void store(atomic64 *v, s64 i)
{
	store_once(v->high, u32(u64(i) >> 32));
	store_once(v->low, u32(u64(i)));
}

/* Applies op with interrupts off; returns the value before and after it. */
template <typename Op>
inline void update(atomic64 *v, Op op, s64 *before, s64 *after)
{
	// The saved flags, not a plain enable, let callers that already run with interrupts off stay
	// that way. Load, op and store must all lie inside this section, or an interrupt handler's
	// update in between would be lost.
	unsigned long flags = arch_local_irq_save();
	s64 old = load(v);
	s64 now = op(old);
	store(v, now);
	arch_local_irq_restore(flags);
	// The results are copied from locals, so a later change to v cannot alter them. Either pointer
	// may be null.
	if (before)
		*before = old;
	if (after)
		*after = now;
}

inline s64 plus(s64 a, s64 b)
{
	// Added as unsigned because signed overflow is undefined; the largest s64 plus 1 thus wraps to
	// the smallest.
	return s64(u64(a) + u64(b));
}

inline s64 minus(s64 a, s64 b)
{
	return s64(u64(a) - u64(b));
}

} // namespace

extern "C" {

s64 generic_atomic64_read(const atomic64 *v)
{
	// Without this, an interrupt that raises 0xffffffff to 0x100000000 between the two word loads
	// could make the reader see 0 or 0x1ffffffff.
	unsigned long flags = arch_local_irq_save();
	s64 val = load(v);
	arch_local_irq_restore(flags);
	return val;
}

void generic_atomic64_set(atomic64 *v, s64 i)
{
	unsigned long flags = arch_local_irq_save();
	store(v, i);
	arch_local_irq_restore(flags);
}

void generic_atomic64_add(s64 i, atomic64 *v)
{
	update(
	    v, [i](s64 o) { return plus(o, i); }, nullptr, nullptr);
}

void generic_atomic64_sub(s64 i, atomic64 *v)
{
	update(
	    v, [i](s64 o) { return minus(o, i); }, nullptr, nullptr);
}

s64 generic_atomic64_add_return(s64 i, atomic64 *v)
{
	s64 now;
	update(
	    v, [i](s64 o) { return plus(o, i); }, nullptr, &now);
	return now;
}

s64 generic_atomic64_sub_return(s64 i, atomic64 *v)
{
	s64 now;
	update(
	    v, [i](s64 o) { return minus(o, i); }, nullptr, &now);
	return now;
}

s64 generic_atomic64_fetch_add(s64 i, atomic64 *v)
{
	s64 old;
	update(
	    v, [i](s64 o) { return plus(o, i); }, &old, nullptr);
	return old;
}

s64 generic_atomic64_fetch_sub(s64 i, atomic64 *v)
{
	s64 old;
	update(
	    v, [i](s64 o) { return minus(o, i); }, &old, nullptr);
	return old;
}

void generic_atomic64_and(s64 i, atomic64 *v)
{
	update(
	    v, [i](s64 o) { return o & i; }, nullptr, nullptr);
}

void generic_atomic64_or(s64 i, atomic64 *v)
{
	update(
	    v, [i](s64 o) { return o | i; }, nullptr, nullptr);
}

void generic_atomic64_xor(s64 i, atomic64 *v)
{
	update(
	    v, [i](s64 o) { return o ^ i; }, nullptr, nullptr);
}

s64 generic_atomic64_fetch_and(s64 i, atomic64 *v)
{
	s64 old;
	update(
	    v, [i](s64 o) { return o & i; }, &old, nullptr);
	return old;
}

s64 generic_atomic64_fetch_or(s64 i, atomic64 *v)
{
	s64 old;
	update(
	    v, [i](s64 o) { return o | i; }, &old, nullptr);
	return old;
}

s64 generic_atomic64_fetch_xor(s64 i, atomic64 *v)
{
	s64 old;
	update(
	    v, [i](s64 o) { return o ^ i; }, &old, nullptr);
	return old;
}

s64 generic_atomic64_cmpxchg(atomic64 *v, s64 expected, s64 val)
{
	s64 old;
	// On a mismatch the old value is stored back unchanged, so the caller detects success by
	// comparing the result with expected.
	update(
	    v, [expected, val](s64 o) { return o == expected ? val : o; }, &old, nullptr);
	return old;
}

s64 generic_atomic64_xchg(atomic64 *v, s64 val)
{
	s64 old;
	update(
	    v, [val](s64) { return val; }, &old, nullptr);
	return old;
}

} /* extern "C" */
