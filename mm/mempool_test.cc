/*
 * Memory pools over a counting element allocator that can be made to
 * fail, and over the ready-made kmalloc kind for poisoning.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <asm/host_slab.h>
#include <norva/mempool.h>
#include <norva/slab.h>

#include "../kernel/sched/sched_fixture.h"
#include "../lib/printk_capture.h"

namespace
{

struct fake_allocator {
	bool fail = false;
	int calls = 0;
	int live = 0;
	std::vector<gfp_mask> flags;
};
fake_allocator fa;

void *fake_alloc(gfp_mask gfp, void *)
{
	fa.calls++;
	fa.flags.push_back(gfp);
	if (fa.fail)
		return nullptr;
	fa.live++;
	return new int(0);
}

void fake_free(void *element, void *)
{
	fa.live--;
	delete static_cast<int *>(element);
}

class Mempool : public ::testing::Test
{
protected:
	void SetUp() override { fa = {}; }
	void TearDown() override { mempool_poisoning = false; }
	static int held(mempool *p) NO_THREAD_SAFETY_ANALYSIS { return p->reserve_count; }
	static unsigned char *reserved(mempool *p, int i) NO_THREAD_SAFETY_ANALYSIS
	{
		return static_cast<unsigned char *>(p->reserve[i]);
	}
};

TEST_F(Mempool, ZeroMinimumStillHoldsOneElement)
{
	mempool *p = mempool_create(0, fake_alloc, fake_free, nullptr);
	ASSERT_NE(p, nullptr);
	EXPECT_EQ(held(p), 1);
	fa.fail = true;
	void *a = mempool_alloc_noprof(p, GFP_KERNEL);
	ASSERT_NE(a, nullptr);
	EXPECT_EQ(held(p), 0);
	/* freed while the reserve is empty: kept */
	mempool_free(a, p);
	EXPECT_EQ(held(p), 1);
	EXPECT_EQ(fa.live, 1);
	mempool_destroy(p);
	EXPECT_EQ(fa.live, 0);
}

TEST_F(Mempool, FullReserveSendsFreesToTheAllocator)
{
	mempool *p = mempool_create(2, fake_alloc, fake_free, nullptr);
	ASSERT_NE(p, nullptr);
	void *a = mempool_alloc_noprof(p, GFP_KERNEL); /* the allocator serves first */
	EXPECT_EQ(held(p), 2);
	EXPECT_EQ(fa.live, 3);
	mempool_free(a, p);
	EXPECT_EQ(fa.live, 2);
	EXPECT_EQ(held(p), 2);
	mempool_destroy(p);
}

TEST_F(Mempool, AtomicWithEmptyReserveFailsAfterTwoAttempts)
{
	mempool *p = mempool_create(1, fake_alloc, fake_free, nullptr);
	ASSERT_NE(p, nullptr);
	fa.fail = true;
	void *a = mempool_alloc_noprof(p, GFP_ATOMIC); /* from the reserve */
	ASSERT_NE(a, nullptr);
	fa.calls = 0;
	fa.flags.clear();
	EXPECT_EQ(mempool_alloc_noprof(p, GFP_ATOMIC), nullptr);
	ASSERT_EQ(fa.calls, 2);
	for (gfp_mask g : fa.flags)
		EXPECT_EQ(g & (__GFP_NOMEMALLOC | __GFP_NORETRY | __GFP_NOWARN),
			  __GFP_NOMEMALLOC | __GFP_NORETRY | __GFP_NOWARN);
	/* the first attempt without direct reclaim and I/O, the second with them */
	fa.flags.clear();
	fa.fail = false;
	fa.calls = 0;
	void *b = mempool_alloc_noprof(p, GFP_KERNEL);
	EXPECT_NE(b, nullptr);
	ASSERT_EQ(fa.calls, 1);
	EXPECT_EQ(fa.flags[0] & (__GFP_DIRECT_RECLAIM | __GFP_IO), 0u);
	mempool_free(b, p);
	mempool_free(a, p);
	mempool_destroy(p);
}

TEST_F(Mempool, ResizeShrinksAndGrows)
{
	mempool *p = mempool_create(4, fake_alloc, fake_free, nullptr);
	ASSERT_NE(p, nullptr);
	EXPECT_EQ(mempool_resize(p, 2), 0);
	EXPECT_EQ(held(p), 2);
	EXPECT_EQ(fa.live, 2);
	fa.calls = 0;
	EXPECT_EQ(mempool_resize(p, 8), 0);
	EXPECT_EQ(fa.calls, 6);
	EXPECT_EQ(held(p), 8);
	/* an allocator failure ends the growth early, still 0 */
	fa.fail = true;
	EXPECT_EQ(mempool_resize(p, 10), 0);
	EXPECT_EQ(held(p), 8);
	EXPECT_EQ(p->reserve_min, 10);
	mempool_destroy(p);
	EXPECT_EQ(fa.live, 0);
}

TEST_F(Mempool, CreationFailureFreesWhatWasMade)
{
	fa.fail = true;
	EXPECT_EQ(mempool_create(3, fake_alloc, fake_free, nullptr), nullptr);
	EXPECT_EQ(fa.live, 0);
}

TEST_F(Mempool, PoisonedElementWrittenInReserveIsReported)
{
	mempool_poisoning = true;
	void *size = reinterpret_cast<void *>(uintptr_t(64));
	mempool *p = mempool_create(2, mempool_kmalloc, mempool_kfree, size);
	ASSERT_NE(p, nullptr);
	auto *first = reserved(p, 0);
	auto *second = reserved(p, 1);
	EXPECT_EQ(first[0], MEMPOOL_POISON_FREE);
	EXPECT_EQ(first[63], MEMPOOL_POISON_END);
	second[10] = 0; /* written while reserved */

	printk_capture log;
	host_slab_fail_after(0, 2); /* both attempts at kmalloc fail */
	EXPECT_EQ(mempool_alloc_noprof(p, GFP_KERNEL), second);
	EXPECT_NE(log.text().find("BUG: mempool element poison mismatch"), std::string::npos);
	EXPECT_NE(log.text().find(" nr=10 @ "), std::string::npos);
	EXPECT_NE(log.text().find(": ... 0x6b 6b 6b 6b 0 6b 6b 6b ..."), std::string::npos)
	    << log.text();
	/* an intact element comes out filled with the in-use pattern */
	host_slab_fail_after(0, 2);
	EXPECT_EQ(mempool_alloc_noprof(p, GFP_KERNEL), first);
	EXPECT_EQ(first[0], MEMPOOL_POISON_USED);
	EXPECT_EQ(first[63], MEMPOOL_POISON_USED);
	host_slab_fail_after(0, 0);
	mempool_free(first, p);
	mempool_free(second, p);
	mempool_destroy(p);
}

} // namespace

/* The sleeping path, with real task switches and timers. */
struct MempoolWait : SchedFixture {
	void SetUp() override
	{
		SchedFixture::SetUp();
		fa = {};
	}
};

TEST_F(MempoolWait, SleeperRetriesAfterFiveSecondsAndTakesAReturnedElement)
{
	mempool *p = mempool_create(1, fake_alloc, fake_free, nullptr);
	ASSERT_NE(p, nullptr);
	fa.fail = true;
	void *held_elsewhere = mempool_alloc_noprof(p, GFP_KERNEL); /* the reserve's one */
	ASSERT_NE(held_elsewhere, nullptr);
	fa.calls = 0;
	void *got = nullptr;
	auto waiter = [&] { got = mempool_alloc_noprof(p, GFP_KERNEL); };
	task_struct *t = spawn(0, &waiter);
	run_idle();
	EXPECT_EQ(got, nullptr);
	EXPECT_EQ(t->run_state, u32(TASK_UNINTERRUPTIBLE));
	EXPECT_EQ(fa.calls, 2) << "both attempts at the allocator before sleeping";

	unsigned long slept = jiffies;
	jiffies = jiffies + MEMPOOL_WAIT_TICKS - 1;
	host_timers_run();
	run_idle();
	EXPECT_EQ(fa.calls, 2) << "still asleep one tick before the bound";
	/* the timer wheel may round the expiry up by at most an eighth */
	while (fa.calls == 2 && jiffies - slept < MEMPOOL_WAIT_TICKS * 2) {
		jiffies = jiffies + 1;
		host_timers_run();
		run_idle();
	}
	EXPECT_EQ(fa.calls, 3) << "the bound passed: one more try at the allocator";
	EXPECT_LE(jiffies - slept, MEMPOOL_WAIT_TICKS + MEMPOOL_WAIT_TICKS / 8);
	EXPECT_EQ(got, nullptr);
	EXPECT_EQ(t->run_state, u32(TASK_UNINTERRUPTIBLE)) << "asleep again";

	/* An element coming back wakes the sleeper, which takes it from the reserve. */
	mempool_free(held_elsewhere, p);
	run_idle();
	EXPECT_EQ(got, held_elsewhere);
	EXPECT_EQ(fa.calls, 4);
	mempool_free(got, p);
	mempool_destroy(p);
	EXPECT_EQ(fa.live, 0);
}
