/* Shrinkers and per-node object lists: pressure from priority, owed work, list membership. */
#include "../lib/test_errno.h"

#include <vector>

#include <gtest/gtest.h>

#include "../lib/printk_capture.h"
#include <asm/host_rcu.h>
#include <norva/list_lru.h>
#include <norva/shrinker.h>

namespace
{

/* A cache of `objects` that records every scan it is asked for. */
struct fake_cache {
	long objects = 0;
	// Negative means no limit; 0 refuses the very first scan.
	long stop_after = -1; /* scans answered before -1 */
	std::vector<unsigned long> scans;
};

long fake_count(shrinker *s, shrink_request *)
{
	auto *c = static_cast<fake_cache *>(s->private_data);
	// scan_one treats this answer like a count of 0 and returns before it takes the owed work.
	return c->objects ? c->objects : SHRINK_RESULT_EMPTY;
}

long fake_scan(shrinker *s, shrink_request *req)
{
	auto *c = static_cast<fake_cache *>(s->private_data);
	if (c->stop_after >= 0 && long(c->scans.size()) >= c->stop_after)
		return SHRINK_RESULT_STOP;
	c->scans.push_back(req->nr_to_scan);
	return long(req->nr_to_scan); /* the count stays: only the pressure is tested */
}

struct Shrinker : ::testing::Test {
	// The shrinker points at this through private_data, so it must outlive the shrinker; TearDown
	// frees that first.
	fake_cache cache;
	shrinker *s = nullptr;
	void SetUp() override
	{
		s = shrinker_alloc(0, "fake-%d", 1);
		ASSERT_NE(s, nullptr);
		s->count = fake_count;
		s->scan = fake_scan;
		s->private_data = &cache;
		shrinker_register(s);
	}
	void TearDown() override
	{
		shrinker_free(s);
		// shrinker_free leaves the record itself to an RCU callback, hence the quiescent state
		// after it.
		host_rcu_quiescent();
	}
	// The flags are 0, so the shrinker is not node aware and its owed work sits in word 0.
	int owed() const { return atomic_read(s->nr_deferred); }
};

TEST_F(Shrinker, PriorityZeroScansOneBatchAndOwesTheRest)
{
	cache.objects = 100;
	EXPECT_EQ(s->seeks, 2);
	// With 100 objects and seeks of 2 the pressure is 100 * 4 / 2 = 200. One batch of 128 leaves
	// 72, below both the batch and the 100 freeable, so the loop ends and 72 is owed.
	EXPECT_EQ(shrinkers_scan_all(GFP_KERNEL, 0, nullptr, 0), 128u);
	EXPECT_EQ(cache.scans, std::vector<unsigned long>{128});
	EXPECT_EQ(owed(), 72);
}

TEST_F(Shrinker, LowPressureWaitsForOwedWork)
{
	cache.objects = 100;
	// 100 >> 12 is 0, so this pass adds no pressure and leaves no debt.
	EXPECT_EQ(shrinkers_scan_all(GFP_KERNEL, 0, nullptr, 12), 0u);
	EXPECT_TRUE(cache.scans.empty());
	EXPECT_EQ(owed(), 0);
	/* Owed work counts at the next pass: 72 owed >> 0 plus 200 is capped at 200. */
	atomic_set(s->nr_deferred, 72);
	shrinkers_scan_all(GFP_KERNEL, 0, nullptr, 0);
	EXPECT_EQ(cache.scans, std::vector<unsigned long>{128});
	// The cap limits what is scanned, not what is owed: 72 + 200 - 128 = 144, still under the
	// limit of 2 * 100.
	EXPECT_EQ(owed(), 144);
}

TEST_F(Shrinker, StopCarriesTheWorkOver)
{
	cache.objects = 100;
	cache.stop_after = 0;
	EXPECT_EQ(shrinkers_scan_all(GFP_KERNEL, 0, nullptr, 0), 0u);
	// The stop comes before anything is counted as scanned, so the whole pressure of 200 is owed.
	EXPECT_EQ(owed(), 200);
}

TEST_F(Shrinker, EmptyCacheIsNotScanned)
{
	EXPECT_EQ(shrinkers_scan_all(GFP_KERNEL, 0, nullptr, 0), 0u);
	EXPECT_TRUE(cache.scans.empty());
}

TEST(ShrinkerRegistry, StaticRecordOnlyWarns)
{
	printk_capture cap;
	fake_cache cache{.objects = 100};
	shrinker fixed{};
	fixed.count = fake_count;
	fixed.scan = fake_scan;
	fixed.private_data = &cache;
	// The zeroed flags lack SHRINKER_FLAG_ALLOCATED, so registration returns before it links this
	// stack record; the later pass confirms that it is not reached.
	shrinker_register(&fixed);
	EXPECT_NE(cap.text().find("Must use shrinker_alloc() to dynamically allocate the shrinker"),
		  std::string::npos);
	EXPECT_EQ(fixed.flags & SHRINKER_FLAG_REGISTERED, 0u);
	shrinkers_scan_all(GFP_KERNEL, 0, nullptr, 0);
	EXPECT_TRUE(cache.scans.empty());
}

struct item {
	list_head link;
	int id;
	list_lru_walk_status answer;
};

// Runs with the part's lock held. A removed item must be unlinked here, and a stop must drop the
// lock here, which is why the thread-safety analysis is off.
list_lru_walk_status answer_of(list_head *link, list_lru_one *part,
			       void *arg) NO_THREAD_SAFETY_ANALYSIS
{
	item *it = record_of(link, item, link);
	auto *seen = static_cast<std::vector<int> *>(arg);
	seen->push_back(it->id);
	switch (it->answer) {
	case LRU_WALK_REMOVED:
		list_lru_isolate(part, link);
		break;
	case LRU_WALK_STOP:
		spin_unlock(&part->lock);
		break;
	default:
		break;
	}
	return it->answer;
}

TEST(ListLru, AddTwiceAndRemove)
{
	list_lru lru;
	ASSERT_EQ(list_lru_init(&lru), 0);
	item a{};
	INIT_LIST_HEAD(&a.link);
	EXPECT_TRUE(list_lru_add_obj(&lru, &a.link));
	// A linked entry is refused, so the count stays 1.
	EXPECT_FALSE(list_lru_add_obj(&lru, &a.link));
	EXPECT_EQ(list_lru_count(&lru), 1u);
	EXPECT_EQ(list_lru_count_one(&lru, 0, nullptr), 1u);
	EXPECT_TRUE(list_lru_del_obj(&lru, &a.link));
	EXPECT_FALSE(list_lru_del_obj(&lru, &a.link));
	EXPECT_EQ(list_lru_count(&lru), 0u);
	EXPECT_TRUE(list_empty(&a.link));
	list_lru_destroy(&lru);
	EXPECT_EQ(lru.node, nullptr);
}

TEST(ListLru, WalkAnswers)
{
	list_lru lru;
	ASSERT_EQ(list_lru_init(&lru), 0);
	item items[] = {{{}, 1, LRU_WALK_REMOVED},
			{{}, 2, LRU_WALK_ROTATE},
			{{}, 3, LRU_WALK_SKIP},
			{{}, 4, LRU_WALK_REMOVED}};
	for (item &it : items) {
		INIT_LIST_HEAD(&it.link);
		list_lru_add_obj(&lru, &it.link);
	}
	std::vector<int> seen;
	unsigned long budget = 3;
	// The budget of 3 runs out before item 4; of the three visited, only item 1 is removed.
	EXPECT_EQ(list_lru_walk_node(&lru, 0, answer_of, &seen, &budget), 1u);
	EXPECT_EQ(budget, 0u);
	EXPECT_EQ(seen, (std::vector<int>{1, 2, 3}));
	/* 2 went to the tail: the order is now 3, 4, 2. */
	seen.clear();
	budget = 10;
	// The budget exceeds the list, yet item 2, rotated again, is seen once. Item 4 goes, leaving 3
	// and 2.
	EXPECT_EQ(list_lru_walk_node(&lru, 0, answer_of, &seen, &budget), 1u);
	EXPECT_EQ(seen, (std::vector<int>{3, 4, 2}));
	EXPECT_EQ(list_lru_count(&lru), 2u);

	/* A stop ends the walk; the callback released the lock, the walker does not again. */
	items[2].answer = LRU_WALK_STOP;
	seen.clear();
	budget = 10;
	// Item 3 is now at the head, so its stop ends the walk before item 2.
	EXPECT_EQ(list_lru_walk_node(&lru, 0, answer_of, &seen, &budget), 0u);
	EXPECT_EQ(seen, (std::vector<int>{3}));
	// A lock released twice or not at all would leave this count unbalanced.
	EXPECT_EQ(preempt_count(), 0);
	list_lru_destroy(&lru);
}

} // namespace
