/*
 * Scalable bitmaps: the word geometry, deferred clears and their fold,
 * round-robin and shallow allocation, batch allocation, a randomised run
 * against a set, and the batched wake-ups of the queue.
 */
#include "test_errno.h"

#include <random>
#include <set>
#include <vector>

#include <gtest/gtest.h>

#include <asm/host_percpu.h>
#include <asm/host_random.h>
#include <asm/host_sched.h>
#include <asm/host_slab.h>
#include <norva/sbitmap.h>

#include "printk_capture.h"
#include "stress_scale.h"

namespace
{

// Runs the bitmap and its queue in a host program, often writing hints and words directly so that
// the exact bit returned can be checked. The fixture notes how many per-CPU areas and heap blocks
// are in use before a test and compares afterwards, so each test has to free what it initialised.
// Tear-down first switches injected allocation failures off, which keeps them out of the next
// test.
class Sbitmap : public ::testing::Test
{
protected:
	void SetUp() override
	{
		areas_ = host_percpu_in_use();
		blocks_ = host_kmalloc_in_use();
	}
	void TearDown() override
	{
		host_slab_fail_after(0, 0);
		EXPECT_EQ(host_percpu_in_use(), areas_);
		EXPECT_EQ(host_kmalloc_in_use(), blocks_);
	}
	size_t areas_ = 0, blocks_ = 0;
};

TEST_F(Sbitmap, ChosenShiftSplitsTheDepthIntoWords)
{
	struct cs {
		unsigned depth, shift, words, last;
	};
	// The columns are depth, expected shift, word count and bits in the last word. Depth 8 shrinks
	// to words of 2 bits, as 4 * 2 is the first size that fits; depth 3 is below 4 and keeps one
	// 32-bit word.
	for (cs c : {cs{100, 4, 7, 4}, cs{128, 5, 4, 32}, cs{3, 5, 1, 3}, cs{8, 1, 4, 2},
		     cs{64, 4, 4, 16}}) {
		sbitmap sb;
		ASSERT_EQ(sbitmap_init_node(&sb, c.depth, -1, GFP_KERNEL, -1, false, true), 0);
		EXPECT_EQ(sb.shift, c.shift) << c.depth;
		EXPECT_EQ(sb.map_nr, c.words) << c.depth;
		for (unsigned i = 0; i < c.depth; i++)
			ASSERT_GE(sbitmap_get_bit(&sb), 0);
		EXPECT_EQ(sbitmap_get_bit(&sb), -1) << "exactly depth bits";
		EXPECT_EQ(unsigned(__builtin_popcount(sb.map[sb.map_nr - 1].word)), c.last);
		EXPECT_EQ(sbitmap_weight(&sb), c.depth);
		sbitmap_free(&sb);
	}
	sbitmap sb;
	// The shift is rejected before anything is allocated, so this bitmap needs no free. The empty
	// one after it does, because its hints exist.
	EXPECT_EQ(sbitmap_init_node(&sb, 100, 6, GFP_KERNEL, -1, false, true), -EINVAL);
	ASSERT_EQ(sbitmap_init_node(&sb, 0, -1, GFP_KERNEL, -1, false, true), 0);
	EXPECT_EQ(sb.map, nullptr);
	EXPECT_EQ(sbitmap_get_bit(&sb), -1);
	sbitmap_free(&sb);
}

TEST_F(Sbitmap, DeferredClearsFoldBackWhenAWordIsFull)
{
	sbitmap sb;
	ASSERT_EQ(sbitmap_init_node(&sb, 64, 5, GFP_KERNEL, -1, false, true), 0);
	std::set<int> got;
	for (int i = 0; i < 64; i++)
		got.insert(sbitmap_get_bit(&sb));
	EXPECT_EQ(got.size(), 64u);
	// This failed get also stores hint 0, so the get after the releases starts in word 0.
	EXPECT_EQ(sbitmap_get_bit(&sb), -1);
	for (int bit : got)
		sbitmap_clear_bit_deferred(&sb, unsigned(bit));
	EXPECT_EQ(sb.map[0].word, 0xffffffffu) << "released bits wait in the cleared mask";
	EXPECT_EQ(sb.map[0].cleared, 0xffffffffu);
	EXPECT_FALSE(sbitmap_any_bit_set(&sb));
	EXPECT_EQ(sbitmap_weight(&sb), 0u);
	int bit = sbitmap_get_bit(&sb);
	EXPECT_GE(bit, 0) << "the fold makes room";
	// Only the word that served the get has been folded; the other one still holds its released
	// bits until the resize.
	unsigned w = unsigned(bit) >> 5;
	EXPECT_EQ(sb.map[w].cleared, 0u);
	EXPECT_EQ(sb.map[w].word, 1u << (bit & 31));
	EXPECT_TRUE(sbitmap_any_bit_set(&sb));
	// 40 bits still need two words of 32, the second with 8 bits in use.
	sbitmap_set_depth(&sb, 40);
	EXPECT_EQ(sb.map_nr, 2u);
	EXPECT_EQ(sb.map[1 - w].cleared, 0u) << "a resize folds every word";
	sbitmap_free(&sb);
}

TEST_F(Sbitmap, AGetTakesTheLowestClearBitOfTheHintsWordFirst)
{
	/* depth 100 in words of 16: the last word has 4 bits. */
	struct cs {
		unsigned hint;
		unsigned long word0, word_of_hint;
		int bit;
		unsigned hint_after;
	};
	// Hint 37 lies in word 2, bits 32 to 47, so an empty word gives 32 and the hint stays. Hint 97
	// lies in the 4-bit word 6: 0xd leaves bit 1 free, giving 97 and moving the hint to 98, while
	// 0xf is full and the search wraps round to bit 0. With word 2 full, hint 40 leads to word 3
	// and bit 48.
	for (cs c : {cs{37, 0, 0, 32, 37}, cs{32, 0, 0, 32, 33}, cs{37, 0, 0x7, 35, 37},
		     cs{97, 0, 0xd, 97, 98}, cs{97, 0, 0xf, 0, 97}, cs{40, 0, 0xffff, 48, 40}}) {
		sbitmap sb;
		ASSERT_EQ(sbitmap_init_node(&sb, 100, 4, GFP_KERNEL, -1, false, true), 0);
		unsigned w = c.hint >> 4;
		sb.map[0].word = c.word0;
		sb.map[w].word = c.word_of_hint;
		*sb.alloc_hint = c.hint;
		EXPECT_EQ(sbitmap_get_bit(&sb), c.bit) << c.hint << " " << c.word_of_hint;
		EXPECT_EQ(*sb.alloc_hint, c.hint_after) << c.hint << " " << c.word_of_hint;
		sbitmap_free(&sb);
	}
	/* Only deferred clears free the hint's word: they are folded back and used. */
	sbitmap sb;
	ASSERT_EQ(sbitmap_init_node(&sb, 100, 4, GFP_KERNEL, -1, false, true), 0);
	sb.map[1].word = 0xffff;
	sb.map[1].cleared = 0x0100;
	*sb.alloc_hint = 20;
	EXPECT_EQ(sbitmap_get_bit(&sb), 24);
	EXPECT_EQ(sb.map[1].cleared, 0u);
	EXPECT_EQ(sb.map[1].word, 0xffffu);
	sbitmap_free(&sb);
}

TEST_F(Sbitmap, RoundRobinAllocatesInOrderAndShallowStaysLow)
{
	sbitmap sb;
	ASSERT_EQ(sbitmap_init_node(&sb, 40, 3, GFP_KERNEL, -1, true, true), 0);
	EXPECT_EQ(*sb.alloc_hint, 0u) << "round robin starts at 0";
	int last = -1;
	for (int i = 0; i < 20; i++) {
		int bit = sbitmap_get_bit(&sb);
		EXPECT_EQ(bit, last + 1);
		last = bit;
	}
	// The hint is 20 after bit 19 was handed out, so the freed bit 3 is not looked at.
	sbitmap_clear_bit_deferred(&sb, 3);
	EXPECT_EQ(sbitmap_get_bit(&sb), 20) << "after the last allocation, not the freed bit";
	sbitmap_free(&sb);

	ASSERT_EQ(sbitmap_init_node(&sb, 32, 5, GFP_KERNEL, -1, false, true), 0);
	for (int i = 0; i < 4; i++) {
		// With a single 32-bit word the share is 32 * 4 / 32 = 4, so shallow gets see bits 0 to 3
		// only.
		int bit = sbitmap_get_bit_shallow(&sb, 4);
		EXPECT_GE(bit, 0);
		EXPECT_LT(bit, 4);
	}
	EXPECT_EQ(sbitmap_get_bit_shallow(&sb, 4), -1);
	EXPECT_GE(sbitmap_get_bit(&sb), 4);
	sbitmap_free(&sb);
}

TEST_F(Sbitmap, WithoutAHintAllocationWarnsOnce)
{
	printk_capture cap;
	sbitmap sb;
	ASSERT_EQ(sbitmap_init_node(&sb, 10, -1, GFP_KERNEL, -1, false, false), 0);
	EXPECT_EQ(sbitmap_get_bit(&sb), -1);
	EXPECT_TRUE(cap.contains("WARNING: "));
	// The second get must fail in the same way without adding to the log, so the length is
	// compared.
	size_t len = cap.text().size();
	EXPECT_EQ(sbitmap_get_bit(&sb), -1);
	EXPECT_EQ(cap.text().size(), len);
	sbitmap_free(&sb);
}

TEST_F(Sbitmap, InitFailuresLeaveNothingAllocated)
{
	sbitmap sb;
	host_percpu_fail_next(1);
	EXPECT_EQ(sbitmap_init_node(&sb, 10, -1, GFP_KERNEL, -1, false, true), -ENOMEM);
	// The hints are allocated before the words, so this failure checks that they are given back.
	host_slab_fail_after(0, 1);
	EXPECT_EQ(sbitmap_init_node(&sb, 10, -1, GFP_KERNEL, -1, false, true), -ENOMEM);
	sbitmap_queue q;
	host_slab_fail_after(1, 1); /* the words succeed, the wait queues fail */
	EXPECT_EQ(sbitmap_queue_init_node(&q, 10, -1, false, GFP_KERNEL, -1), -ENOMEM);
	host_slab_fail_after(0, 0);
}

TEST_F(Sbitmap, DifferentialAgainstASet)
{
	// Fixed seeds make a failing sequence repeatable.
	host_random_seed(77);
	std::mt19937 rng(5);
	for (unsigned depth : {1u, 7u, 33u, 100u, 1000u}) {
		sbitmap_queue q;
		ASSERT_EQ(sbitmap_queue_init_node(&q, depth, -1, false, GFP_KERNEL, -1), 0);
		std::set<unsigned> used;
		for (int n = 0; n < 3000 * int(stress_scale()); n++) {
			unsigned r = rng() % 10;
			if (r < 5) {
				int bit = __sbitmap_queue_get(&q);
				// The set is the reference: a get may fail only when all depth numbers are out,
				// even if the free ones are still waiting for a fold.
				if (used.size() == depth) {
					ASSERT_EQ(bit, -1);
				} else {
					ASSERT_GE(bit, 0) << "a free bit exists";
					ASSERT_LT(unsigned(bit), depth);
					ASSERT_TRUE(used.insert(unsigned(bit)).second)
					    << "handed out twice";
				}
			} else if (r < 6) {
				unsigned offset = 0, count = 1 + rng() % 6;
				// A batch may return fewer bits than asked for, or none, so only the bits in the
				// mask are compared.
				unsigned long mask = sbitmap_queue_get_batch(&q, count, &offset);
				for (unsigned b = 0; b < count; b++) {
					if (!(mask & (1ul << b)))
						continue;
					ASSERT_LT(offset + b, depth);
					ASSERT_TRUE(used.insert(offset + b).second);
				}
			} else if (!used.empty()) {
				auto it = used.begin();
				std::advance(it, rng() % used.size());
				sbitmap_queue_clear(&q, *it, 0);
				used.erase(it);
			}
			// Checked after every step, so released bits that are not folded back yet must already
			// count as free.
			ASSERT_EQ(sbitmap_weight(&q.sb), used.size());
			ASSERT_EQ(sbitmap_any_bit_set(&q.sb), !used.empty());
		}
		sbitmap_queue_free(&q);
	}
}

TEST_F(Sbitmap, BatchAllocationOfAnEmptyWord)
{
	sbitmap_queue q;
	ASSERT_EQ(sbitmap_queue_init_node(&q, 64, 5, false, GFP_KERNEL, -1), 0);
	*q.sb.alloc_hint = 32;
	q.sb.map[1].word = 0x3; /* bits 32 and 33 taken */
	unsigned offset = 0;
	EXPECT_EQ(sbitmap_queue_get_batch(&q, 4, &offset), 0xfu);
	EXPECT_EQ(offset, 34u) << "the word's first free bit";
	EXPECT_EQ(q.sb.map[1].word, 0x3fu);
	EXPECT_EQ(*q.sb.alloc_hint, 32u) << "the hint moves only when the batch started at it";
	sbitmap_queue_free(&q);
	ASSERT_EQ(sbitmap_queue_init_node(&q, 64, 5, true, GFP_KERNEL, -1), 0);
	EXPECT_EQ(sbitmap_queue_get_batch(&q, 4, &offset), 0u) << "not for round-robin bitmaps";
	sbitmap_queue_free(&q);
}

TEST_F(Sbitmap, WakeBatches)
{
	sbitmap_queue q;
	ASSERT_EQ(sbitmap_queue_init_node(&q, 128, -1, false, GFP_KERNEL, -1), 0);
	EXPECT_EQ(q.wake_batch, 8u);
	// A limit of 16 over 8 queues gives 2. Later, depth 5 would give 0 and is raised to 1.
	sbitmap_queue_min_shallow_depth(&q, 16);
	EXPECT_EQ(q.wake_batch, 2u);
	sbitmap_queue_min_shallow_depth(&q, ~0u);
	sbitmap_queue_resize(&q, 20);
	EXPECT_EQ(q.wake_batch, 2u);
	sbitmap_queue_resize(&q, 5);
	EXPECT_EQ(q.wake_batch, 1u);
	sbitmap_queue_resize(&q, 128);
	sbitmap_queue_recalc_wake_batch(&q, 4);
	EXPECT_EQ(q.wake_batch, 4u) << "a quarter of 128, over 8";

	/* Twelve waiters spread over the queues; each batch of 4 releases wakes 4 of them. */
	sbitmap_queue_recalc_wake_batch(&q, 4);
	sbq_wait waiters[12];
	// Twelve waiters over 8 queues put two on each of the first four and one on each of the rest.
	// The first batch of 4 empties queues 0 and 1, and the next two empty the others.
	atomic_t wait_index = ATOMIC_INIT(0);
	std::vector<waitqueue_head *> where;
	/* Each waiter stands for a sleeping task of its own. */
	static task_struct sleepers[12];
	for (size_t i = 0; i < 12; i++) {
		sbq_wait &w = waiters[i];
		sbq_wait_init(&w);
		where.push_back(sbq_wait_ptr(&q, &wait_index));
		sbitmap_wait_prepare(&q, where.back(), &w, TASK_UNINTERRUPTIBLE);
		sleepers[i].run_state = TASK_UNINTERRUPTIBLE;
		w.wait.waiter = &sleepers[i];
	}
	// Preparing to wait changed the state of the running task, which has to be runnable again.
	host_current_task->run_state = TASK_RUNNING;
	EXPECT_EQ(atomic_read(&q.ws_active), 12);
	/* A woken waiter leaves its queue (the auto-removing wake function). */
	auto woken = [&] {
		int n = 0;
		for (sbq_wait &w : waiters)
			n += list_empty(&w.wait.link);
		return n;
	};
	sbitmap_queue_wake_waiters(&q, 3);
	EXPECT_EQ(woken(), 0) << "below a batch";
	sbitmap_queue_wake_waiters(&q, 1);
	EXPECT_EQ(woken(), 4);
	sbitmap_queue_wake_waiters(&q, 8);
	EXPECT_EQ(woken(), 12) << "two batches at once";
	// Woken waiters stay counted in ws_active until they finish, which is why the count is checked
	// only after this loop.
	for (size_t i = 0; i < 12; i++)
		sbitmap_wait_finish(&q, where[i], &waiters[i]);
	EXPECT_EQ(atomic_read(&q.ws_active), 0);
	sbitmap_queue_wake_waiters(&q, 100);
	// 3 + 1 + 8 = 12; the 100 releases are dropped because ws_active is 0.
	EXPECT_EQ(atomic_read(&q.completion_cnt), 12) << "nothing counted without waiters";

	sbq_wait extra;
	sbq_wait_init(&extra);
	sleepers[0].run_state = TASK_UNINTERRUPTIBLE;
	extra.wait.waiter = &sleepers[0];
	sbitmap_add_wait_queue(&q, &q.ws[3], &extra);
	sbitmap_add_wait_queue(&q, &q.ws[3], &extra);
	EXPECT_EQ(atomic_read(&q.ws_active), 1) << "counted once";
	sbitmap_queue_wake_all_queues(&q);
	EXPECT_TRUE(list_empty(&extra.wait.link)) << "woken";
	// The wake-up already unlinked the entry, so this call mainly brings ws_active back to 0.
	sbitmap_del_wait_queue(&extra);
	EXPECT_EQ(atomic_read(&q.ws_active), 0);
	sbitmap_queue_free(&q);
}

} // namespace
