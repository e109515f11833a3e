/* 64-bit atomics: each operation against plain 64-bit arithmetic, and the interrupt state. */
#include <random>

#include <gtest/gtest.h>

#include <asm/irqflags.h>
#include <norva/atomic64.h>

namespace
{

// Checks the operations three ways: a table of lambdas run against ordinary 64-bit arithmetic on
// random operands, hand-picked values at the word boundary, and the interrupt flag before and
// after a call. Each test builds its own atomic64, so they share no state and may run in any
// order.
TEST(Atomic64, OperationsMatchPlainArithmetic)
{
	// The fixed seed makes a failing round repeatable.
	std::mt19937_64 rng(1);
	for (int round = 0; round < 2000; round++) {
		s64 a = s64(rng()), b = s64(rng());
		// Every third round a becomes 0xfffffffe, 0xffffffff or 0x100000000, where a carry or
		// borrow between the words is likely; purely random values would hardly ever land there.
		if (round % 3 == 0)
			a = s64(0xffffffffull + (rng() % 3)) - 1; /* around the word boundary */
		atomic64 v = ATOMIC64_INIT(a);
		ASSERT_EQ(atomic64_read(&v), a);
		ASSERT_EQ(v.high, u32(u64(a) >> 32)) << "high word first";
		ASSERT_EQ(v.low, u32(u64(a)));
		struct op {
			s64 (*run)(atomic64 *v, s64 b);
			s64 result, after;
		};
		// Lambdas without captures convert to plain function pointers and hide the differing
		// argument orders. Operations that return nothing report 0, so their result column is 0
		// and only the after column tests them.
		const op ops[] = {
		    {[](atomic64 *x, s64 y) { return generic_atomic64_add_return(y, x); },
		     s64(u64(a) + u64(b)), s64(u64(a) + u64(b))},
		    {[](atomic64 *x, s64 y) { return generic_atomic64_sub_return(y, x); },
		     s64(u64(a) - u64(b)), s64(u64(a) - u64(b))},
		    {[](atomic64 *x, s64 y) { return generic_atomic64_fetch_add(y, x); }, a,
		     s64(u64(a) + u64(b))},
		    {[](atomic64 *x, s64 y) { return generic_atomic64_fetch_sub(y, x); }, a,
		     s64(u64(a) - u64(b))},
		    {[](atomic64 *x, s64 y) { return generic_atomic64_fetch_and(y, x); }, a, a & b},
		    {[](atomic64 *x, s64 y) { return generic_atomic64_fetch_or(y, x); }, a, a | b},
		    {[](atomic64 *x, s64 y) { return generic_atomic64_fetch_xor(y, x); }, a, a ^ b},
		    {[](atomic64 *x, s64 y) { return generic_atomic64_xchg(x, y); }, a, b},
		    {[](atomic64 *x, s64 y) {
			     generic_atomic64_add(y, x);
			     return s64(0);
		     },
		     0, s64(u64(a) + u64(b))},
		    {[](atomic64 *x, s64 y) {
			     generic_atomic64_sub(y, x);
			     return s64(0);
		     },
		     0, s64(u64(a) - u64(b))},
		    {[](atomic64 *x, s64 y) {
			     generic_atomic64_and(y, x);
			     return s64(0);
		     },
		     0, a & b},
		    {[](atomic64 *x, s64 y) {
			     generic_atomic64_or(y, x);
			     return s64(0);
		     },
		     0, a | b},
		    {[](atomic64 *x, s64 y) {
			     generic_atomic64_xor(y, x);
			     return s64(0);
		     },
		     0, a ^ b},
		};
		for (size_t k = 0; k < sizeof(ops) / sizeof(ops[0]); k++) {
			// Every operation starts again from a, since the one before it has changed v.
			generic_atomic64_set(&v, a);
			ASSERT_EQ(ops[k].run(&v, b), ops[k].result) << "op " << k;
			ASSERT_EQ(generic_atomic64_read(&v), ops[k].after) << "op " << k;
		}
	}
}

TEST(Atomic64, EdgeCases)
{
	atomic64 v = ATOMIC64_INIT(0x00000000ffffffffll);
	EXPECT_EQ(atomic64_inc_return(&v), 0x0000000100000000ll) << "the carry crosses the words";
	EXPECT_EQ(atomic64_dec_return(&v), 0x00000000ffffffffll);
	EXPECT_EQ(atomic64_cmpxchg(&v, 5, 7), 0x00000000ffffffffll)
	    << "no match: the current value";
	EXPECT_EQ(atomic64_read(&v), 0x00000000ffffffffll) << "...and unchanged";
	// With a match the old value still comes back, and -1 has to reach both words.
	EXPECT_EQ(atomic64_cmpxchg(&v, 0x00000000ffffffffll, -1), 0x00000000ffffffffll);
	EXPECT_EQ(atomic64_read(&v), -1);
}

TEST(Atomic64, TheInterruptStateIsRestored)
{
	atomic64 v = ATOMIC64_INIT(1);
	// Interrupts are already off when the add runs, so an add that simply enabled them at its end
	// would fail here.
	unsigned long flags = arch_local_irq_save();
	atomic64_add(2, &v);
	EXPECT_TRUE(arch_irqs_disabled_flags(arch_local_save_flags())) << "stays disabled";
	arch_local_irq_restore(flags);
	// The second add runs with the outer state restored and checks the opposite case; the sum is 1
	// + 2 + 2 = 5.
	atomic64_add(2, &v);
	EXPECT_FALSE(arch_irqs_disabled_flags(arch_local_save_flags())) << "stays enabled";
	EXPECT_EQ(atomic64_read(&v), 5);
}

} // namespace
