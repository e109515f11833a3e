/*
 * Swap slots on the host: the area table's 28 types, bad slots at swapon,
 * the order in which enabled areas are used, reference counts with their
 * overflow tables, and slots that only the swap cache still holds.
 */
#include <norva/errno.h>

#include <vector>

#include "../lib/printk_capture.h"
#include "fake_ram.h"
#include "swap_test_disk.h"

#include <norva/err.h>
#include <norva/errno.h>
#include <norva/gfp.h>
#include <norva/ioprio.h>
#include <norva/iov_iter.h>
#include <norva/file.h>
#include <norva/migrate.h>
#include <norva/pagemap.h>
#include <norva/slab.h>
#include <norva/swap_area.h>
#include <norva/workqueue.h>
#include <norva/writeback.h>

namespace
{

struct SwapSlots : ::testing::Test {
	fake_ram ram;
	std::vector<swap_area *> areas;
	std::vector<folio *> folios;

	void SetUp() override
	{
		ram.begin(2048);
		if (HasFatalFailure())
			return;
		memory_core_set_up();
		/* Full areas and emptied clusters queue work items on the system work queue. */
		swap_test_start_once();
	}
	void TearDown() override
	{
		for (folio *f : folios) {
			if (folio_test_flag(f, PG_swapcache)) {
				/* Every test drops the references it took; the cache's go here. */
				while (slot_count_of(folio_swap_entry(f)))
					slot_release_folio(f, nullptr);
				swap_cache_remove(f);
			}
			folio_put(f);
		}
		for (swap_area *a : areas)
			swap_test_area_drop(a);
		ram.end();
	}

	swap_area *make_area(u32 max, int prio)
	{
		swap_area *a = swap_test_area_make(max);
		EXPECT_NE(a, nullptr);
		swap_area_enable(a, prio);
		areas.push_back(a);
		return a;
	}
	folio *new_folio()
	{
		page *p = alloc_page(GFP_KERNEL);
		EXPECT_NE(p, nullptr);
		folio *f = page_folio(p);
		folio_set_flag(f, PG_swapbacked);
		folios.push_back(f);
		return f;
	}
	/* The type of the area the next folio's slot comes from, or -1. */
	int alloc_type()
	{
		folio *f = new_folio();
		if (slot_alloc_folio(f))
			return -1;
		return int(swap_entry_type(folio_swap_entry(f)));
	}
	static u32 totals(u32 *free_pages)
	{
		u32 total;
		swap_fill_sysinfo(&total, free_pages);
		return total;
	}
};

TEST_F(SwapSlots, TwentyEightTypesThenEPERMAndAFreedTypeIsReused)
{
	swap_area *taken[MAX_SWAP_AREAS];
	for (int k = 0; k < MAX_SWAP_AREAS; k++) {
		taken[k] = area_take_type();
		ASSERT_FALSE(is_error_ptr(taken[k]));
		EXPECT_EQ(taken[k]->type, k);
	}
	EXPECT_EQ(ptr_error(area_take_type()), -EPERM);
	area_release_type(taken[5]);
	swap_area *again = area_take_type();
	ASSERT_FALSE(is_error_ptr(again));
	EXPECT_EQ(again, taken[5]);
	EXPECT_EQ(again->type, 5);
	/* A type taken but not enabled refuses users. */
	EXPECT_EQ(get_swap_device(swap_entry_make(5, 1)), nullptr);
	for (swap_area *a : taken)
		area_release_type(a);
}

TEST_F(SwapSlots, TheUserReferenceDiesAtTheKillAndDoneFiresAtTheLastPut)
{
	swap_area *a = make_area(300, -1);
	u32 entry = swap_entry_make(u32(a->type), 7);
	swap_area *held = get_swap_device(entry);
	ASSERT_EQ(held, a);
	for (int k = 0; k < 3; k++)
		ASSERT_EQ(alloc_type(), a->type);
	swap_area_disable(a);
	EXPECT_EQ(get_swap_device(entry), a) << "an area being turned off is still readable";
	/* Its slots in use count as neither freed nor gone until swapoff is done. */
	u32 free_pages;
	EXPECT_EQ(totals(&free_pages), 3u);
	EXPECT_EQ(free_pages, 0u);
	swap_area_put(a);
	swap_area_kill_users(a);
	EXPECT_EQ(get_swap_device(entry), nullptr) << "no new users after the kill";
	EXPECT_FALSE(completion_done(&a->done)) << "a user is still inside";
	swap_area_put(held);
	EXPECT_TRUE(completion_done(&a->done));
	/* A later enabling revives it. */
	swap_area_enable(a, -1);
	EXPECT_FALSE(completion_done(&a->done));
	held = get_swap_device(entry);
	EXPECT_EQ(held, a);
	if (held)
		swap_area_put(held);
}

/*
 * The free count holds the writable areas' free slots only: turning an
 * area off takes its free slots out, the slots it frees meanwhile stay
 * out, and a failed swapoff brings back those then free. The report and
 * the half-used test read it as it is.
 */
TEST_F(SwapSlots, FreeSwapLeavesOutAnAreaBeingTurnedOff)
{
	swap_area *off = make_area(301, 5);    /* 300 usable, used first */
	swap_area *other = make_area(101, -1); /* 100 usable */
	for (int k = 0; k < 300; k++)
		ASSERT_EQ(alloc_type(), off->type);
	/* Full while swap is half used: its cache-only slots stay for this test. */
	(void)cancel_work_sync(&off->reclaim_work);
	for (int k = 0; k < 60; k++)
		ASSERT_EQ(alloc_type(), other->type);
	swap_area_disable(off);
	u32 free_pages;
	EXPECT_EQ(totals(&free_pages), 100u + 300u)
	    << "its slots in use are neither freed nor gone";
	EXPECT_EQ(free_pages, 40u);
	EXPECT_TRUE(swap_half_used()) << "40 of the other area's 100 slots are free";
	{
		printk_capture log;
		swap_show_info();
		EXPECT_NE(log.text().find("Free swap  = 160kB"), std::string::npos) << log.text();
		EXPECT_NE(log.text().find("Total swap = 400kB"), std::string::npos) << log.text();
	}
	/* Ten of its slots come back into memory: still nothing free there. */
	for (int k = 0; k < 10; k++) {
		folio *f = folios[size_t(k)];
		ASSERT_EQ(swap_entry_type(folio_swap_entry(f)), u32(off->type));
		swap_cache_remove(f);
	}
	EXPECT_EQ(totals(&free_pages), 100u + 290u);
	EXPECT_EQ(free_pages, 40u);
	/* A failed swapoff: the area is on again with the 10 slots now free. */
	swap_area_enable(off, 5);
	EXPECT_EQ(totals(&free_pages), 400u);
	EXPECT_EQ(free_pages, 50u);
	EXPECT_EQ(alloc_type(), off->type);
	EXPECT_EQ(totals(&free_pages), 400u);
	EXPECT_EQ(free_pages, 49u);
}

TEST_F(SwapSlots, BadPagesAtSwapon)
{
	struct Case {
		std::vector<u32> bad;
		u32 max;
		int err;
		u32 pages;
		const char *what;
	} cases[] = {
	    {{}, 600, 0, 599, "no bad pages"},
	    {{599}, 600, 0, 598, "the last usable page"},
	    {{600}, 600, -EINVAL, 0, "above the last"},
	    {{0}, 600, -EINVAL, 0, "page 0"},
	    {{7, 7}, 600, -EINVAL, 0, "duplicated"},
	    {{1}, 2, -EINVAL, 0, "no usable page left"},
	};
	for (const Case &c : cases) {
		swap_area *a = area_take_type();
		ASSERT_FALSE(is_error_ptr(a));
		a->max = c.max;
		a->pages = c.max - 1;
		int err = swap_area_build_clusters(a, c.bad.data(), u32(c.bad.size()), c.max - 1);
		EXPECT_EQ(err, c.err) << c.what;
		if (!err) {
			EXPECT_EQ(a->pages, c.pages) << c.what;
			/* Slot 0, the listed pages and the tail of the last cluster are bad. */
			u32 marked =
			    a->clusters[0].count + a->clusters[1].count + a->clusters[2].count;
			EXPECT_EQ(marked, 1 + c.bad.size() + 3 * SLOTS_PER_CLUSTER - c.max)
			    << c.what;
			EXPECT_EQ(a->clusters[1].state, CLUSTER_FREE) << c.what;
			EXPECT_EQ(a->clusters[1].table, nullptr) << "a free cluster has no table";
			EXPECT_EQ(a->clusters[2].state, CLUSTER_PARTLY_FREED) << c.what;
			swap_test_area_drop(a);
		} else {
			EXPECT_EQ(a->clusters, nullptr) << c.what;
			area_release_type(a);
		}
	}
}

TEST_F(SwapSlots, ExtentsMergeWhenContiguousOnDiskAndMapEveryPage)
{
	swap_area *a = area_take_type();
	ASSERT_FALSE(is_error_ptr(a));
	u32 type = u32(a->type);
	EXPECT_EQ(add_swap_extent(a, 0, 1, 100), 1);
	EXPECT_EQ(add_swap_extent(a, 1, 1, 101), 0) << "continues the last on disk";
	EXPECT_EQ(add_swap_extent(a, 2, 3, 500), 1);
	/* A fragmented file: every further page somewhere else. */
	for (u32 k = 0; k < 40; k++)
		EXPECT_EQ(add_swap_extent(a, 5 + k, 1, 1000 + 2 * k), 1);
	struct Case {
		u32 offset;
		u64 sector;
	} cases[] = {{0, 800}, {1, 808}, {2, 4000}, {4, 4016}, {5, 8000}, {24, 8304}, {44, 8624}};
	for (const Case &c : cases)
		EXPECT_EQ(swap_area_entry_sector(swap_entry_make(type, c.offset)), c.sector)
		    << c.offset;
	for (u32 k = 0; k < 40; k++)
		EXPECT_EQ(swap_area_entry_sector(swap_entry_make(type, 5 + k)), (1000 + 2 * k) * 8);
	swap_extents_free(a);
	EXPECT_EQ(a->extents.node, nullptr);
	area_release_type(a);
}

TEST_F(SwapSlots, PreferredPriorityFirstThenEqualPrioritiesInTurn)
{
	swap_area *low1 = make_area(64, -1);
	swap_area *low2 = make_area(64, -1);
	swap_area *high = make_area(4, 5);
	u32 free_pages, total = totals(&free_pages);
	EXPECT_EQ(total, 63u + 63u + 3u);
	EXPECT_EQ(free_pages, total);

	for (int k = 0; k < 3; k++)
		EXPECT_EQ(alloc_type(), high->type);
	EXPECT_FALSE(high->on_avail) << "a full area leaves the available list";
	int first = alloc_type();
	EXPECT_TRUE(first == low1->type || first == low2->type);
	for (int k = 0; k < 6; k++) {
		int next = alloc_type();
		EXPECT_NE(next, first) << "round " << k;
		first = next;
	}
	totals(&free_pages);
	EXPECT_EQ(free_pages, total - 10);

	/* A slot freed in the full area brings it back first. */
	folio *f = folios[1];
	u32 slot = folio_swap_entry(f);
	EXPECT_TRUE(swap_cache_release_folio(f));
	EXPECT_EQ(slot_count_of(slot), 0u);
	EXPECT_TRUE(high->on_avail);
	EXPECT_EQ(alloc_type(), high->type);
}

TEST_F(SwapSlots, FifteenthReferenceUsesTheOverflowTable)
{
	make_area(300, -1);
	folio *f = new_folio();
	ASSERT_EQ(slot_alloc_folio(f), 0);
	u32 entry = folio_swap_entry(f);
	swap_area *a = get_swap_device(entry);
	ASSERT_NE(a, nullptr);
	slot_cluster *c = &a->clusters[swap_entry_offset(entry) / SLOTS_PER_CLUSTER];

	for (int round = 0; round < 2; round++) {
		for (u32 k = 1; k <= 14; k++)
			ASSERT_EQ(slot_share_folio(f, nullptr), 0);
		EXPECT_EQ(slot_count_of(entry), 14u);
		EXPECT_EQ(c->overflow, nullptr);
		ASSERT_EQ(swap_dup_entry_direct(entry), 0);
		EXPECT_NE(c->overflow, nullptr);
		EXPECT_EQ(slot_count_of(entry), 15u);
		ASSERT_EQ(slot_share_folio(f, nullptr), 0);
		EXPECT_EQ(slot_count_of(entry), 16u);
		slot_release_folio(f, nullptr);
		EXPECT_NE(c->overflow, nullptr);
		slot_release_folio(f, nullptr);
		EXPECT_EQ(slot_count_of(entry), 14u);
		EXPECT_EQ(c->overflow, nullptr) << "no slot needs the table any more";
		for (u32 k = 0; k < 14; k++)
			slot_release_folio(f, nullptr);
		EXPECT_EQ(slot_count_of(entry), 0u);
		EXPECT_TRUE(folio_test_flag(f, PG_swapcache));
	}
	/* A reserved table is the one the next fifteenth reference uses. */
	ASSERT_EQ(slot_reserve_overflow(entry, GFP_KERNEL), 0);
	u32 *reserved = c->overflow;
	EXPECT_NE(reserved, nullptr);
	for (u32 k = 1; k <= 15; k++)
		ASSERT_EQ(swap_dup_entry_direct(entry), 0);
	EXPECT_EQ(c->overflow, reserved);
	EXPECT_EQ(slot_count_of(entry), 15u);
	slot_release_range(entry, 1);
	EXPECT_EQ(c->overflow, nullptr);
	for (u32 k = 0; k < 14; k++)
		slot_release_folio(f, nullptr);
	swap_area_put(a);
}

TEST_F(SwapSlots, ReferencesOnBadAndFreeSlotsAreRefused)
{
	swap_area *a = make_area(300, -1);
	EXPECT_EQ(swap_dup_entry_direct(swap_entry_make(u32(a->type), 0)), -EINVAL);
	folio *f = new_folio();
	ASSERT_EQ(slot_alloc_folio(f), 0);
	u32 free_slot = folio_swap_entry(f) + 1;
	EXPECT_EQ(swap_dup_entry_direct(free_slot), -ENOENT);
	EXPECT_EQ(swap_dup_entry_direct(swap_entry_make(27, 1)), -EINVAL);
	EXPECT_EQ(slot_count_of(swap_entry_make(u32(a->type), 300)), 0u);
	EXPECT_EQ(get_swap_device(swap_entry_make(u32(a->type), 300)), nullptr);
}

TEST_F(SwapSlots, CacheOnlySlotSurvivesItsLastReference)
{
	make_area(300, -1);
	u32 free_before;
	totals(&free_before);
	folio *f = new_folio();
	int refs = folio_ref_count(f);
	ASSERT_EQ(slot_alloc_folio(f), 0);
	EXPECT_EQ(folio_ref_count(f), refs + 1) << "the cache holds the folio";
	u32 entry = folio_swap_entry(f);
	ASSERT_EQ(slot_share_folio(f, nullptr), 0);
	slot_release_range(entry, 1);
	/* Mapped nowhere but reclaimable only when unmapped: the range release takes it back. */
	u32 free_now;
	totals(&free_now);
	EXPECT_EQ(free_now, free_before);
	EXPECT_FALSE(folio_test_flag(f, PG_swapcache));
	EXPECT_TRUE(folio_test_flag(f, PG_dirty));

	/* Through a folio release the slot stays cached until the folio leaves the cache. */
	ASSERT_EQ(slot_alloc_folio(f), 0);
	entry = folio_swap_entry(f);
	ASSERT_EQ(slot_share_folio(f, nullptr), 0);
	slot_release_folio(f, nullptr);
	EXPECT_EQ(slot_count_of(entry), 0u);
	folio *found = swap_cache_find(entry);
	EXPECT_EQ(found, f);
	if (found)
		folio_put(found);
	totals(&free_now);
	EXPECT_EQ(free_now, free_before - 1);
	ASSERT_EQ(slot_share_folio(f, nullptr), 0);
	EXPECT_FALSE(swap_cache_release_folio(f)) << "a referenced slot keeps its folio";
	slot_release_folio(f, nullptr);
	/* Around a system sleep the allocation mask shuts storage out: the folio stays. */
	gfp_mask saved = gfp_global_mask;
	gfp_global_mask &= ~gfp_mask(__GFP_IO | __GFP_FS);
	EXPECT_FALSE(swap_cache_release_folio(f)) << "storage is suspended";
	gfp_global_mask = saved;
	EXPECT_TRUE(swap_cache_release_folio(f));
	EXPECT_EQ(swap_cache_find(entry), nullptr);
	totals(&free_now);
	EXPECT_EQ(free_now, free_before);
	EXPECT_EQ(folio_ref_count(f), refs);
}

TEST_F(SwapSlots, UnmappedCacheFoliosGoWhenTheirSlotsAreUnreferenced)
{
	make_area(300, -1);
	folio *kept = new_folio(), *freed = new_folio();
	ASSERT_EQ(slot_alloc_folio(kept), 0);
	ASSERT_EQ(slot_alloc_folio(freed), 0);
	ASSERT_EQ(slot_share_folio(kept, nullptr), 0);
	/* The teardown batch form: a page with a count word behind it, then a plain one. */
	folio_ref_add(freed, 2);
	folio_get(kept);
	unsigned long entries[] = {reinterpret_cast<unsigned long>(&freed->head) | 2, 2ul << 2,
				   reinterpret_cast<unsigned long>(&kept->head)};
	int freed_refs = folio_ref_count(freed), kept_refs = folio_ref_count(kept);
	swap_release_gathered_pages(entries, 3);
	EXPECT_FALSE(folio_test_flag(freed, PG_swapcache));
	EXPECT_EQ(folio_ref_count(freed), freed_refs - 3) << "two gathered and the cache's";
	EXPECT_TRUE(folio_test_flag(kept, PG_swapcache)) << "its slot is still referenced";
	EXPECT_EQ(folio_ref_count(kept), kept_refs - 1);
}

TEST_F(SwapSlots, SlotChecksForANewFolioAndSubstitution)
{
	swap_area *a = make_area(300, -1);
	slot_cluster *c = &a->clusters[0];
	folio *f[3];
	for (folio *&g : f) {
		g = new_folio();
		ASSERT_EQ(slot_alloc_folio(g), 0);
	}
	u32 e1 = folio_swap_entry(f[0]), e2 = folio_swap_entry(f[1]), e3 = folio_swap_entry(f[2]);
	ASSERT_EQ(swap_entry_offset(e3), 3u);
	u32 shadow = 99;
	EXPECT_EQ(swap_cache_check_slots(c, e1, 1, &shadow), -ENOENT) << "cache-only: count 0";
	for (folio *g : f)
		ASSERT_EQ(slot_share_folio(g, nullptr), 0);
	EXPECT_EQ(swap_cache_check_slots(c, e1, 1, &shadow), -EEXIST);

	/* A folio cached elsewhere takes the slots of another. */
	folio *fresh = new_folio();
	swap_cache_substitute(c, fresh, f[0]);
	folio *found = swap_cache_find(e1);
	EXPECT_EQ(found, fresh);
	if (found)
		folio_put(found);
	folio_set_flag(fresh, PG_swapcache);
	fresh->head.private_word = e1;
	folio_get(fresh);
	folio_clear_flag(f[0], PG_swapcache);
	folio_put(f[0]);

	/* Out of the cache, still referenced: free for a new folio, the shadow handed out. */
	swap_cache_remove(f[1]);
	swap_cache_remove(f[2]);
	EXPECT_EQ(swap_cache_check_slots(c, e2, 1, &shadow), 0);
	EXPECT_EQ(shadow, 1u);
	EXPECT_EQ(swap_cache_check_slots(c, e3, 2, nullptr), 0) << "slots 2 and 3";
	EXPECT_EQ(swap_cache_check_slots(c, e2, 2, nullptr), 0) << "aligned down to slot 2";
	c->table[3] |= SLOT_ZERO_MARK;
	EXPECT_EQ(swap_cache_check_slots(c, e2, 2, nullptr), -EBUSY) << "zero markers differ";
	c->table[3] &= ~SLOT_ZERO_MARK;
	slot_release_range(e3, 1);
	EXPECT_EQ(swap_cache_check_slots(c, e2, 2, nullptr), -EBUSY) << "slot 3 is free";
	EXPECT_EQ(swap_cache_check_slots(c, e3, 1, nullptr), -ENOENT);
	slot_release_range(e2, 1);
}

TEST_F(SwapSlots, ASwapCacheFolioMigratesWithItsSlots)
{
	make_area(300, -1);
	folio *src = new_folio();
	ASSERT_EQ(slot_alloc_folio(src), 0);
	ASSERT_EQ(slot_share_folio(src, nullptr), 0);
	u32 entry = folio_swap_entry(src);
	memset(page_address(&src->head), 0x3c, PAGE_SIZE);
	folio_set_flag(src, PG_dirty);
	ASSERT_TRUE(folio_trylock(src));
	page *p = alloc_page(GFP_KERNEL);
	ASSERT_NE(p, nullptr);
	folio *dst = page_folio(p);
	folios.push_back(dst);

	/* One reference beyond the mover's and the cache's pins it. */
	folio_get(src);
	EXPECT_EQ(migrate_folio(nullptr, dst, src, MIGRATE_MODE_SYNC), -EAGAIN);
	EXPECT_EQ(swap_cache_find(entry), src);
	folio_put(src);
	folio_put(src);

	ASSERT_EQ(migrate_folio(nullptr, dst, src, MIGRATE_MODE_SYNC), 0);
	folio_unlock(src);
	folio *found = swap_cache_find(entry);
	EXPECT_EQ(found, dst);
	if (found)
		folio_put(found);
	EXPECT_TRUE(folio_test_flag(dst, PG_swapcache));
	EXPECT_EQ(folio_swap_entry(dst), entry);
	EXPECT_TRUE(folio_test_flag(dst, PG_dirty));
	EXPECT_FALSE(folio_test_flag(src, PG_swapcache));
	EXPECT_FALSE(folio_test_flag(src, PG_dirty));
	EXPECT_EQ(folio_ref_count(src), 1) << "the mover's only";
	EXPECT_EQ(folio_ref_count(dst), 2) << "its own and the cache's";
	EXPECT_EQ(static_cast<const u8 *>(page_address(&dst->head))[PAGE_SIZE - 1], 0x3c);
	EXPECT_EQ(slot_count_of(entry), 1u);
}

TEST_F(SwapSlots, CacheOnlySlotsAreTakenOverOnlyWhileSwapIsHalfUsed)
{
	/* Slots 1-300 cache-only; the hint is set back onto one of them. */
	struct Case {
		bool half_used;
		u32 expect;
	} cases[] = {{true, 260}, {false, 301}};
	for (const Case &c : cases) {
		swap_area *a = make_area(512, -1);
		swap_area *spare = c.half_used ? nullptr : make_area(2048, -2);
		std::vector<folio *> first;
		for (int k = 0; k < 300; k++) {
			folio *f = new_folio();
			ASSERT_EQ(slot_alloc_folio(f), 0);
			first.push_back(f);
		}
		ASSERT_EQ(swap_half_used(), c.half_used);
		folio *old = first[259];
		ASSERT_EQ(swap_entry_offset(folio_swap_entry(old)), 260u);
		*a->cluster_hint = 260;
		folio *f = new_folio();
		ASSERT_EQ(slot_alloc_folio(f), 0);
		EXPECT_EQ(swap_entry_type(folio_swap_entry(f)), u32(a->type));
		EXPECT_EQ(swap_entry_offset(folio_swap_entry(f)), c.expect) << c.half_used;
		EXPECT_EQ(folio_test_flag(old, PG_swapcache), !c.half_used);
		/* Given back now, so that the next case starts from empty areas. */
		for (folio *g : folios)
			if (folio_test_flag(g, PG_swapcache))
				swap_cache_remove(g);
		swap_test_area_drop(a);
		if (spare)
			swap_test_area_drop(spare);
		areas.clear();
	}
}

TEST_F(SwapSlots, AFullAreaQueuesItsReclaimWorkWhichFreesCacheOnlySlots)
{
	swap_area *a = make_area(512, -1);
	for (int k = 0; k < 510; k++) {
		folio *f = new_folio();
		ASSERT_EQ(slot_alloc_folio(f), 0);
	}
	EXPECT_FALSE(work_busy(&a->reclaim_work) & 1);
	folio *last = new_folio();
	ASSERT_EQ(slot_alloc_folio(last), 0);
	EXPECT_TRUE(work_busy(&a->reclaim_work) & 1) << "full while swap is half used";
	EXPECT_EQ(alloc_type(), -1);
	u32 free_pages;
	totals(&free_pages);
	EXPECT_EQ(free_pages, 0u);
	/* The work's run: one cluster for each 256 slots in use, cache-only slots freed. */
	(void)cancel_work_sync(&a->reclaim_work);
	full_clusters_reclaim(a, true);
	totals(&free_pages);
	EXPECT_GE(free_pages, 255u);
	EXPECT_NE(alloc_type(), -1) << "the area is available again";
}

/* Areas on a RAM-backed disk: page k of the area is page k of the disk. */
struct SwapIO : SwapSlots {
	swap_test_disk disk;
	swap_io_plug plug = {};

	void SetUp() override
	{
		SwapSlots::SetUp();
		disk.set_up(512);
		ASSERT_EQ(swap_io_pool_init(), 0);
	}
	void TearDown() override
	{
		SwapSlots::TearDown();
		disk.tear_down();
	}
	swap_area *disk_area(u32 flags)
	{
		swap_area *a = disk.area(512);
		EXPECT_NE(a, nullptr);
		a->flags |= flags;
		swap_area_enable(a, -1);
		areas.push_back(a);
		return a;
	}
	/* A folio with a slot and one reference on it, as a page table would hold. */
	folio *slotted(u32 fill, u32 last_word)
	{
		folio *f = new_folio();
		u32 *w = static_cast<u32 *>(page_address(&f->head));
		for (u32 k = 0; k < PAGE_SIZE / 4; k++)
			w[k] = fill;
		w[PAGE_SIZE / 4 - 1] = last_word;
		EXPECT_EQ(slot_alloc_folio(f), 0);
		EXPECT_EQ(slot_share_folio(f, nullptr), 0);
		return f;
	}
	void write_out(folio *f)
	{
		ASSERT_TRUE(folio_trylock(f));
		EXPECT_EQ(swap_write_folio_out(&plug, f), 0);
		EXPECT_FALSE(folio_test_flag(f, PG_locked));
	}
	/* Drops the folio from the cache and reads the slot into a new folio. */
	folio *read_back(folio *f)
	{
		u32 entry = folio_swap_entry(f);
		swap_cache_remove(f);
		folio *back = swap_read_single(entry, GFP_KERNEL);
		EXPECT_FALSE(is_error_or_null(back));
		if (is_error_or_null(back))
			return nullptr;
		folios.push_back(back);
		return back;
	}
};

TEST_F(SwapIO, AFolioGoesOutAndComesBack)
{
	disk_area(0);
	folio *f = slotted(0x5a5a0000, 0x1234);
	u32 offset = swap_entry_offset(folio_swap_entry(f));
	write_out(f);
	EXPECT_EQ(disk.writes, 0u) << "the write waits in the plug";
	swap_write_submit(&plug);
	EXPECT_EQ(disk.writes, 1u);
	EXPECT_EQ(disk.last_sector, u64(offset) * 8);
	EXPECT_FALSE(folio_test_flag(f, PG_writeback));
	EXPECT_EQ(memcmp(disk.ram + offset * PAGE_SIZE, page_address(&f->head), PAGE_SIZE), 0);

	folio *back = read_back(f);
	ASSERT_NE(back, nullptr);
	EXPECT_EQ(disk.reads, 1u);
	EXPECT_TRUE(folio_test_flag(back, PG_uptodate));
	EXPECT_FALSE(folio_test_flag(back, PG_locked));
	EXPECT_EQ(memcmp(page_address(&back->head), page_address(&f->head), PAGE_SIZE), 0);
	/* A second look finds the cached folio without I/O. */
	folio *again = swap_read_single(folio_swap_entry(back), GFP_KERNEL);
	EXPECT_EQ(again, back);
	folio_put(again);
	EXPECT_EQ(disk.reads, 1u);
}

TEST_F(SwapIO, ZeroFoliosAreMarkedNotWritten)
{
	disk_area(0);
	folio *zero = slotted(0, 0);
	write_out(zero);
	swap_write_submit(&plug);
	EXPECT_EQ(disk.bios, 0u);
	folio *back = read_back(zero);
	ASSERT_NE(back, nullptr);
	EXPECT_EQ(disk.bios, 0u);
	EXPECT_TRUE(folio_test_flag(back, PG_uptodate));
	const u32 *w = static_cast<const u32 *>(page_address(&back->head));
	u32 any = 0;
	for (u32 k = 0; k < PAGE_SIZE / 4; k++)
		any |= w[k];
	EXPECT_EQ(any, 0u);

	/* Zero but for its last word: written, and the slot's zero mark cleared. */
	folio *almost = slotted(0, 1);
	write_out(almost);
	swap_write_submit(&plug);
	EXPECT_EQ(disk.writes, 1u);
	back = read_back(almost);
	ASSERT_NE(back, nullptr);
	EXPECT_EQ(disk.reads, 1u);
	EXPECT_EQ(static_cast<const u32 *>(page_address(&back->head))[PAGE_SIZE / 4 - 1], 1u);
}

TEST_F(SwapIO, BatchesHoldThirtyTwoContiguousFolios)
{
	disk_area(0);
	for (int k = 0; k < 33; k++)
		write_out(slotted(u32(k + 1), 0));
	EXPECT_EQ(disk.writes, 1u) << "the 33rd folio opens a second batch";
	EXPECT_EQ(disk.last_bytes, 32 * PAGE_SIZE);
	swap_write_submit(&plug);
	EXPECT_EQ(disk.writes, 2u);
	EXPECT_EQ(disk.last_bytes, PAGE_SIZE);

	/* A slot that does not follow the batch submits it first. */
	folio *a = slotted(7, 0), *gap = slotted(7, 0), *b = slotted(7, 0);
	write_out(a);
	write_out(b);
	EXPECT_EQ(disk.writes, 3u);
	swap_write_submit(&plug);
	EXPECT_EQ(disk.writes, 4u);
	(void)gap;
}

TEST_F(SwapIO, SynchronousAreasWriteBeforeReturningAndErrorsKeepTheFolio)
{
	disk_area(AREA_SYNC_IO);
	folio *f = slotted(3, 0);
	write_out(f);
	EXPECT_EQ(disk.writes, 1u);
	EXPECT_EQ(plug.batch, nullptr);

	folio *bad = slotted(4, 0);
	folio_clear_flag(bad, PG_dirty);
	disk.fail_next = true;
	write_out(bad);
	EXPECT_TRUE(folio_test_flag(bad, PG_dirty)) << "a failed write leaves the folio dirty";
	EXPECT_TRUE(folio_test_flag(bad, PG_swapcache));
	EXPECT_FALSE(folio_test_flag(bad, PG_writeback));
}

/*
 * An area whose file system does its own swap I/O: its table takes the
 * batch as a file-I/O request and serves it from a RAM file, answering
 * the request with the byte count it is told to.
 */
struct FsSwapFile {
	static inline u8 ram[64 * PAGE_SIZE];
	static inline unsigned requests = 0;
	static inline s64 last_pos = 0;
	static inline size_t last_count = 0;
	static inline u16 last_priority = 0;
	static inline long short_by = 0;

	static void serve(swap_io_plug *plug, bool is_write)
	{
		iov_iter it;
		swap_fs_prepare_rw(plug, is_write, &it);
		kiocb *req = reinterpret_cast<kiocb *>(plug->batch);
		requests++;
		last_pos = req->pos;
		last_count = it.count;
		last_priority = req->priority;
		size_t n = is_write ? _copy_from_iter(ram + req->pos, it.count, &it)
				    : _copy_to_iter(ram + req->pos, it.count, &it);
		req->complete(req, long(n) - short_by);
	}
	static void submit_write(swap_io_plug *plug) { serve(plug, true); }
	static void submit_read(swap_io_plug *plug) { serve(plug, false); }
};

const swap_io_operations fs_swap_ops = {0, swap_fs_can_merge, FsSwapFile::submit_write,
					FsSwapFile::submit_read};

TEST_F(SwapIO, AFileSystemsOwnSwapIOTakesTheBatchAsOneRequest)
{
	swap_area *a = swap_test_area_make(64);
	ASSERT_NE(a, nullptr);
	static file swap_file = {};
	swap_file.io_flags = 0x20;
	a->swap_file = &swap_file;
	ASSERT_EQ(swap_fs_activate(a, &fs_swap_ops), 1);
	ASSERT_NE(a->extents.node, nullptr);
	auto *e = rb_entry(a->extents.node, area_extent, node);
	EXPECT_EQ(e->start_page, 0u);
	EXPECT_EQ(e->nr_pages, 64u);
	EXPECT_EQ(e->start_block, 0u);
	swap_area_enable(a, -1);
	areas.push_back(a);
	FsSwapFile::requests = 0;
	FsSwapFile::short_by = 0;

	/* Two adjoining slots go out as one request at the first one's position. */
	folio *f1 = slotted(0x11111111, 1), *f2 = slotted(0x22222222, 2);
	u32 first = swap_entry_offset(folio_swap_entry(f1));
	EXPECT_EQ(swap_entry_offset(folio_swap_entry(f2)), first + 1);
	write_out(f1);
	write_out(f2);
	EXPECT_EQ(FsSwapFile::requests, 0u);
	swap_write_submit(&plug);
	EXPECT_EQ(FsSwapFile::requests, 1u);
	EXPECT_EQ(FsSwapFile::last_pos, s64(first) * s64(PAGE_SIZE));
	EXPECT_EQ(FsSwapFile::last_count, 2 * PAGE_SIZE);
	EXPECT_EQ(FsSwapFile::last_priority, task_io_priority(get_current()));
	EXPECT_FALSE(folio_test_flag(f1, PG_writeback));
	EXPECT_EQ(memcmp(FsSwapFile::ram + first * PAGE_SIZE, page_address(&f1->head), PAGE_SIZE),
		  0);
	EXPECT_EQ(
	    memcmp(FsSwapFile::ram + (first + 1) * PAGE_SIZE, page_address(&f2->head), PAGE_SIZE),
	    0);

	/* Read back through the same table. */
	folio *back = read_back(f2);
	ASSERT_NE(back, nullptr);
	EXPECT_EQ(FsSwapFile::requests, 2u);
	EXPECT_EQ(FsSwapFile::last_pos, s64(first + 1) * s64(PAGE_SIZE));
	EXPECT_TRUE(folio_test_flag(back, PG_uptodate));
	EXPECT_EQ(memcmp(page_address(&back->head), page_address(&f2->head), PAGE_SIZE), 0);

	/* A short answer: the write is reported and the folio kept dirty; a short read fails. */
	printk_capture cap;
	FsSwapFile::short_by = 1;
	folio *f3 = slotted(0x33333333, 3);
	folio_clear_flag(f3, PG_dirty);
	u32 third = swap_entry_offset(folio_swap_entry(f3));
	write_out(f3);
	swap_write_submit(&plug);
	EXPECT_TRUE(folio_test_flag(f3, PG_dirty));
	char want[64];
	snprintf(want, sizeof(want), "Write error 4095 on dio swapfile (%llu)",
		 (unsigned long long)third * PAGE_SIZE);
	EXPECT_NE(cap.text().find(want), std::string::npos) << cap.text();
	back = read_back(f1);
	ASSERT_NE(back, nullptr);
	EXPECT_FALSE(folio_test_flag(back, PG_uptodate));
	EXPECT_NE(cap.text().find("Read-error on swap-device\n"), std::string::npos);
	FsSwapFile::short_by = 0;
}

TEST_F(SwapIO, OffsetReadAheadWindows)
{
	swap_area *a = disk_area(0);
	u32 type = u32(a->type);
	/* Slots 1-40 written out and dropped from the cache, each still referenced. */
	for (int k = 0; k < 40; k++)
		write_out(slotted(u32(k + 1), 0));
	swap_write_submit(&plug);
	for (folio *f : folios)
		swap_cache_remove(f);
	auto cached = [&](u32 o) {
		folio *f = swap_cache_find(swap_entry_make(type, o));
		if (f) {
			folios.push_back(f);
			return true;
		}
		return false;
	};
	auto fault = [&](u32 o) {
		folio *f = swap_readahead_by_offset(swap_entry_make(type, o), GFP_KERNEL);
		EXPECT_NE(f, nullptr) << o;
		if (f) {
			EXPECT_TRUE(folio_test_flag(f, PG_uptodate)) << o;
			EXPECT_EQ(static_cast<const u32 *>(page_address(&f->head))[0], o) << o;
			folios.push_back(f);
		}
		return f;
	};
	int saved = page_cluster;
	page_cluster = 0;
	fault(20);
	EXPECT_FALSE(cached(21));
	EXPECT_FALSE(cached(19));

	page_cluster = 3;
	fault(30); /* not next to the last fault: a window of 1 */
	EXPECT_FALSE(cached(31));
	fault(33); /* 33 is not next to 30 either */
	EXPECT_FALSE(cached(32));
	fault(34); /* next to 33: a window of 2, slots 34-35 */
	EXPECT_TRUE(cached(35));
	EXPECT_FALSE(cached(36));
	/* A hit on a read-ahead page opens a window of at least 4: slots 0-3 give 1-3. */
	folio *ra = swap_cache_find(swap_entry_make(type, 35));
	ASSERT_NE(ra, nullptr);
	swap_cache_note_hit(ra, nullptr, 0);
	folio_put(ra);
	unsigned reads = disk.reads;
	fault(2);
	EXPECT_TRUE(cached(1));
	EXPECT_TRUE(cached(3));
	EXPECT_FALSE(cached(4));
	EXPECT_EQ(disk.reads, reads + 1) << "slots 1-3 are one read";
	page_cluster = saved;
	slot_release_range(swap_entry_make(type, 1), 40);
}

/* Discard options and device properties on a RAM-backed disk that may take discards. */
struct SwapDiscard : SwapSlots {
	swap_test_disk disk;

	void TearDown() override
	{
		for (swap_area *a : areas) {
			/* Freed clusters go straight back from here on. */
			a->flags &= ~(AREA_DISCARD_CLUSTERS | AREA_DISCARD_ONCE | AREA_DISCARDABLE);
			(void)cancel_work_sync(&a->discard_work);
		}
		SwapSlots::TearDown();
		if (disk.ram)
			disk.tear_down();
	}
	swap_area *disk_area(u32 max)
	{
		swap_area *a = disk.area(max);
		EXPECT_NE(a, nullptr);
		a->flags |= AREA_ON_BLOCKDEV;
		areas.push_back(a);
		return a;
	}
};

TEST_F(SwapDiscard, TheSwaponOptionsAndDeviceProperties)
{
	constexpr u32 D = AREA_DISCARDABLE, ONCE = AREA_DISCARD_ONCE, CL = AREA_DISCARD_CLUSTERS;
	struct Case {
		unsigned flags;
		bool capable, synchronous;
		u32 expect;
		const char *what;
	} cases[] = {
	    {0, true, false, 0, "no discard asked"},
	    {0x10000, true, false, D | ONCE | CL, "discard alone: both forms"},
	    {0x30000, true, false, D | ONCE, "once"},
	    {0x50000, true, false, D | CL, "clusters"},
	    {0x70000, true, false, D | ONCE, "both given: once wins"},
	    {0x60000, true, false, 0, "the forms without the discard bit"},
	    {0x10000, false, false, 0, "a disk that cannot discard"},
	    {0, false, true, AREA_SYNC_IO, "a synchronous disk"},
	};
	for (const Case &c : cases) {
		disk = swap_test_disk();
		disk.discard_capable = c.capable;
		disk.synchronous = c.synchronous;
		disk.set_up(512);
		swap_area *a = disk_area(512);
		/* The test disk's queue does not rotate. */
		EXPECT_FALSE(swap_area_device_setup(a, c.flags)) << c.what;
		EXPECT_EQ(a->flags & (D | ONCE | CL | AREA_SYNC_IO), c.expect) << c.what;
		EXPECT_TRUE(a->flags & AREA_NONROTATING);
		if (c.expect & ONCE) {
			/* The whole area but its header page, as one discard. */
			ASSERT_EQ(disk.discards, 1u) << c.what;
			EXPECT_EQ(disk.discard_at[0], 8u);
			EXPECT_EQ(disk.discard_len[0], 511u * 8);
		} else {
			EXPECT_EQ(disk.discards, 0u) << c.what;
		}
		swap_test_area_drop(a);
		areas.clear();
		disk.tear_down();
		disk.ram = nullptr;
	}
}

TEST_F(SwapDiscard, FreedClustersAreDiscardedBeforeReuse)
{
	disk.discard_capable = true;
	disk.set_up(512);
	swap_area *a = disk_area(512);
	ASSERT_FALSE(swap_area_device_setup(a, 0x50000));
	swap_area_enable(a, -1);
	/* A free cluster first: cluster 0 holds the header's bad slot. */
	std::vector<folio *> got;
	for (int k = 0; k < 511; k++) {
		folio *f = new_folio();
		ASSERT_EQ(slot_alloc_folio(f), 0) << k;
		got.push_back(f);
	}
	EXPECT_EQ(swap_entry_offset(folio_swap_entry(got[0])), 256u);
	EXPECT_EQ(swap_entry_offset(folio_swap_entry(got[256])), 1u);
	/* Cluster 1 empties: it waits for its discard, run by the area's work item. */
	for (int k = 0; k < 256; k++)
		swap_cache_remove(got[k]);
	slot_cluster *c = &a->clusters[1];
	EXPECT_EQ(c->state, CLUSTER_AWAITING_DISCARD);
	EXPECT_TRUE(work_busy(&a->discard_work) & 1);
	EXPECT_EQ(disk.discards, 0u);
	/* Nothing else is free, so the allocator runs the discard itself and takes the cluster. */
	(void)cancel_work_sync(&a->discard_work);
	folio *f = new_folio();
	ASSERT_EQ(slot_alloc_folio(f), 0);
	EXPECT_EQ(swap_entry_offset(folio_swap_entry(f)), 256u);
	ASSERT_EQ(disk.discards, 1u);
	EXPECT_EQ(disk.discard_at[0], 256u * 8);
	EXPECT_EQ(disk.discard_len[0], 256u * 8);
	EXPECT_FALSE(pending_discards_run(a)) << "nothing is left to discard";

	/* Emptied again and discarded by the work's run: free, without a table. */
	swap_cache_remove(f);
	EXPECT_TRUE(pending_discards_run(a));
	EXPECT_EQ(c->state, CLUSTER_FREE);
	EXPECT_EQ(c->table, nullptr);
	EXPECT_EQ(disk.discards, 2u);
}

} // namespace
