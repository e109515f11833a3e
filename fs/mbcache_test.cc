/*
 * The metadata block cache on the host: duplicates refused, key lookups
 * that see only reusable entries, second chances in trimming for referenced
 * and busy entries, removal of idle entries only, the two trimming
 * thresholds of a cache with 1024 buckets, and allocation failures.
 */
#include <norva/errno.h>
#include <norva/interrupt.h>
#include <norva/mbcache.h>
#include <norva/radix-tree.h>
#include <norva/shrinker.h>
#include <norva/slab.h>
#include <norva/wait.h>
#include <norva/workqueue.h>

#include <asm/host_slab.h>

#include <gtest/gtest.h>

#include <set>

namespace
{

struct MbCache : ::testing::Test {
	static void SetUpTestSuite()
	{
		kmem_cache_init();
		radix_tree_boot_init();
		bit_waitqueues_init();
		softirq_start_early();
		workqueue_start_early();
		mb_cache_startup();
	}
	mb_cache *cache = nullptr;
	void make(int bits)
	{
		cache = mb_cache_make(bits);
		ASSERT_NE(cache, nullptr);
	}
	void TearDown() override
	{
		if (cache)
			mb_cache_release(cache);
		EXPECT_EQ(host_slab_in_use(host_slab_find("mb_cache_entry")), 0u)
		    << "release frees every entry";
	}
	bool present(u32 key, u64 value)
	{
		mb_cache_entry *e = mb_cache_entry_lookup(cache, key, value);
		if (e)
			mb_cache_entry_drop(cache, e);
		return e;
	}
	long trim(unsigned long n)
	{
		shrink_request req = {};
		req.gfp = GFP_KERNEL;
		req.nr_to_scan = n;
		req.nr_scanned = n;
		return cache->shrinker->scan(cache->shrinker, &req);
	}
	long counted()
	{
		shrink_request req = {};
		req.gfp = GFP_KERNEL;
		return cache->shrinker->count(cache->shrinker, &req);
	}
};

TEST_F(MbCache, DuplicatePairIsRefusedAndOneEntryStays)
{
	make(4);
	EXPECT_EQ(mb_cache_entry_add(cache, GFP_KERNEL, 7, 100, true), 0);
	EXPECT_EQ(mb_cache_entry_add(cache, GFP_KERNEL, 7, 100, false), -EBUSY);
	EXPECT_EQ(counted(), 1);
	mb_cache_entry *e = mb_cache_entry_lookup(cache, 7, 100);
	ASSERT_NE(e, nullptr);
	EXPECT_EQ(atomic_read(&e->refcount), 2);
	/* The first entry's reusable bit stands; the refused one left nothing behind. */
	EXPECT_TRUE(e->flags & (1ul << MB_CACHE_ENTRY_REUSABLE));
	mb_cache_entry_drop(cache, e);
	EXPECT_EQ(mb_cache_entry_remove_if_idle(cache, 7, 100), nullptr);
	EXPECT_FALSE(present(7, 100));
	EXPECT_EQ(counted(), 0);
}

TEST_F(MbCache, KeyLookupsReturnOnlyReusableEntriesOfTheKey)
{
	/* One bucket: every key shares the chain, so the walk must check the key. */
	make(0);
	ASSERT_EQ(mb_cache_entry_add(cache, GFP_KERNEL, 5, 1, true), 0);
	ASSERT_EQ(mb_cache_entry_add(cache, GFP_KERNEL, 5, 2, false), 0);
	ASSERT_EQ(mb_cache_entry_add(cache, GFP_KERNEL, 9, 3, true), 0);
	ASSERT_EQ(mb_cache_entry_add(cache, GFP_KERNEL, 5, 4, true), 0);
	ASSERT_EQ(mb_cache_entry_add(cache, GFP_KERNEL, 5, 5, false), 0);

	std::set<u64> seen;
	mb_cache_entry *last = nullptr;
	for (mb_cache_entry *e = mb_cache_entry_first(cache, 5); e;
	     e = mb_cache_entry_next(cache, e)) {
		EXPECT_EQ(e->key, 5u);
		EXPECT_EQ(atomic_read(&e->refcount), 2) << "the walk holds one reference";
		EXPECT_TRUE(seen.insert(e->value).second) << "value " << e->value << " twice";
		last = e;
	}
	EXPECT_EQ(seen, (std::set<u64>{1, 4}));
	/* next dropped the reference on every entry it moved past. */
	ASSERT_NE(last, nullptr);
	EXPECT_EQ(atomic_read(&last->refcount), 1);
	EXPECT_EQ(mb_cache_entry_first(cache, 6), nullptr);

	/* A (key, value) lookup finds non-reusable entries too. */
	EXPECT_TRUE(present(5, 2));
	EXPECT_FALSE(present(5, 3));
}

TEST_F(MbCache, ReferencedAndBusyEntriesSurviveATrim)
{
	make(2);
	for (u32 k = 1; k <= 3; k++)
		ASSERT_EQ(mb_cache_entry_add(cache, GFP_KERNEL, k, k, false), 0);
	mb_cache_entry *referenced = mb_cache_entry_lookup(cache, 1, 1);
	ASSERT_NE(referenced, nullptr);
	mb_cache_entry_mark_referenced(cache, referenced);
	mb_cache_entry_drop(cache, referenced);
	mb_cache_entry *held = mb_cache_entry_lookup(cache, 2, 2);
	ASSERT_NE(held, nullptr);

	/* Oldest first: 1 (referenced) and 2 (held) go to the tail, 3 is freed. */
	EXPECT_EQ(trim(3), 1);
	EXPECT_TRUE(present(1, 1));
	EXPECT_TRUE(present(2, 2));
	EXPECT_FALSE(present(3, 3));
	EXPECT_EQ(counted(), 2);
	EXPECT_FALSE(referenced->flags & (1ul << MB_CACHE_ENTRY_REFERENCED))
	    << "the second chance is spent";

	/* The next pass takes 1; 2 is still held. */
	EXPECT_EQ(trim(2), 1);
	EXPECT_FALSE(present(1, 1));
	EXPECT_TRUE(present(2, 2));
	/* A scan of only busy entries ends at its count. */
	EXPECT_EQ(trim(100), 0);

	mb_cache_entry_drop(cache, held);
	EXPECT_EQ(trim(1), 1);
	EXPECT_EQ(counted(), 0);
}

TEST_F(MbCache, RemoveIfIdleLeavesABusyEntry)
{
	make(3);
	ASSERT_EQ(mb_cache_entry_add(cache, GFP_KERNEL, 11, 42, true), 0);
	EXPECT_EQ(mb_cache_entry_remove_if_idle(cache, 11, 43), nullptr) << "absent";
	mb_cache_entry *held = mb_cache_entry_lookup(cache, 11, 42);
	ASSERT_NE(held, nullptr);

	mb_cache_entry *again = mb_cache_entry_remove_if_idle(cache, 11, 42);
	EXPECT_EQ(again, held);
	EXPECT_EQ(atomic_read(&held->refcount), 3) << "the cache, the holder and the caller";
	EXPECT_TRUE(present(11, 42));
	EXPECT_EQ(counted(), 1);
	mb_cache_entry_drop(cache, again);
	/* Held only by us now: waiting for idleness returns at once. */
	mb_cache_entry_wait_idle(held);
	mb_cache_entry_drop(cache, held);

	EXPECT_EQ(mb_cache_entry_remove_if_idle(cache, 11, 42), nullptr);
	EXPECT_FALSE(present(11, 42));
	EXPECT_EQ(counted(), 0);
	/* Removed from the LRU list too: a trim finds nothing. */
	EXPECT_EQ(trim(10), 0);
}

TEST_F(MbCache, TrimmingStartsInTheBackgroundThenInTheAddingTask)
{
	make(10);
	ASSERT_EQ(cache->max_entries, 16384u);
	u32 next_key = 0;
	auto fill_to = [&](unsigned long count) {
		while (cache->entry_count < count) {
			ASSERT_EQ(mb_cache_entry_add(cache, GFP_KERNEL, next_key, next_key, true),
				  0);
			next_key++;
		}
	};
	fill_to(16384);
	EXPECT_FALSE(cancel_work(&cache->trim_work)) << "not queued below the limit";

	ASSERT_EQ(mb_cache_entry_add(cache, GFP_KERNEL, next_key, next_key, true), 0);
	next_key++;
	ASSERT_TRUE(cancel_work(&cache->trim_work)) << "queued at the limit";
	EXPECT_EQ(cache->entry_count, 16385u);
	/* A background pass frees a sixteenth of the limit, oldest first. */
	cache->trim_work.func(&cache->trim_work);
	EXPECT_EQ(cache->entry_count, 16385u - 1024);
	EXPECT_FALSE(present(1023, 1023));
	EXPECT_TRUE(present(1024, 1024));

	fill_to(32768);
	(void)cancel_work(&cache->trim_work);
	ASSERT_EQ(mb_cache_entry_add(cache, GFP_KERNEL, next_key, next_key, true), 0);
	EXPECT_EQ(cache->entry_count, 32768u - 64 + 1) << "64 trimmed before the add";
	EXPECT_FALSE(present(1024 + 63, 1024 + 63));
	EXPECT_TRUE(present(1024 + 64, 1024 + 64));
	EXPECT_TRUE(present(next_key, next_key));
	EXPECT_TRUE(cancel_work(&cache->trim_work)) << "and the background pass queued";
}

TEST_F(MbCache, AllocationFailuresAreReported)
{
	/* The record, the buckets, the shrinker and its deferred count; nothing leaks. */
	size_t blocks = host_kmalloc_in_use();
	for (size_t skip = 0; skip < 4; skip++) {
		host_slab_fail_after(skip, 1);
		EXPECT_EQ(mb_cache_make(4), nullptr) << "failing allocation " << skip;
		host_slab_fail_after(0, 0);
		EXPECT_EQ(host_kmalloc_in_use(), blocks) << "failing allocation " << skip;
	}
	EXPECT_EQ(mb_cache_make(-1), nullptr);
	EXPECT_EQ(mb_cache_make(28), nullptr);

	make(4);
	host_slab_fail_after(0, 1);
	EXPECT_EQ(mb_cache_entry_add(cache, GFP_KERNEL, 1, 1, true), -ENOMEM);
	host_slab_fail_after(0, 0);
	EXPECT_EQ(counted(), 0);
	EXPECT_EQ(mb_cache_entry_add(cache, GFP_KERNEL, 1, 1, true), 0);
}

} // namespace
