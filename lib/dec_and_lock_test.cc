/* Decrement-and-lock: only the zero transition takes the lock. */
#include <gtest/gtest.h>

#include <norva/dec_and_lock.h>
#include <norva/preempt.h>

namespace
{

TEST(DecAndLock, OnlyTheLastReferenceLocks)
{
	atomic_t c = ATOMIC_INIT(2);
	int base = preempt_count();
	// With two references the fast path just decrements.
	EXPECT_FALSE(counter_dec_and_lock(&c));
	EXPECT_EQ(atomic_read(&c), 1);
	EXPECT_EQ(preempt_count(), base);

	// From 1 the fast path declines; preemption goes off before the drop to 0 and stays off for
	// the caller.
	EXPECT_TRUE(counter_dec_and_lock(&c));
	EXPECT_EQ(atomic_read(&c), 0);
	EXPECT_EQ(preempt_count(), base + 1) << "returned with the lock held";
	preempt_enable();
	EXPECT_EQ(preempt_count(), base);
}

} // namespace
