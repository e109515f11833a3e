/*
 * Swap slots on the host: the area table's 28 types, bad slots at swapon,
 * the order in which enabled areas are used, reference counts with their
 * overflow tables, and slots that only the swap cache still holds.
 */
#include <norva/errno.h>

#include <vector>

#include "fake_ram.h"

#include <norva/err.h>
#include <norva/errno.h>
#include <norva/gfp.h>
#include <norva/pagemap.h>
#include <norva/slab.h>
#include <norva/swap_area.h>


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
			drop_area(a);
		ram.end();
	}

	swap_area *make_area(u32 max, int prio)
	{
		swap_area *a = area_take_type();
		EXPECT_FALSE(is_error_ptr(a));
		a->max = max;
		a->pages = max - 1;
		EXPECT_EQ(swap_area_build_clusters(a, nullptr, 0, max - 1), 0);
		swap_area_enable(a, prio);
		areas.push_back(a);
		return a;
	}
	static void drop_area(swap_area *a)
	{
		if (a->flags & AREA_WRITABLE)
			swap_area_disable(a);
		cluster_array_free(a->clusters, a->max);
		kfree(a->cluster_hint);
		a->clusters = nullptr;
		a->cluster_hint = nullptr;
		area_release_type(a);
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
			u32 marked = a->clusters[0].count + a->clusters[1].count + a->clusters[2].count;
			EXPECT_EQ(marked, 1 + c.bad.size() + 3 * SLOTS_PER_CLUSTER - c.max) << c.what;
			EXPECT_EQ(a->clusters[1].state, CLUSTER_FREE) << c.what;
			EXPECT_EQ(a->clusters[1].table, nullptr) << "a free cluster has no table";
			EXPECT_EQ(a->clusters[2].state, CLUSTER_PARTLY_FREED) << c.what;
			drop_area(a);
		} else {
			EXPECT_EQ(a->clusters, nullptr) << c.what;
			area_release_type(a);
		}
	}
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
	EXPECT_TRUE(swap_cache_release_folio(f));
	EXPECT_EQ(swap_cache_find(entry), nullptr);
	totals(&free_now);
	EXPECT_EQ(free_now, free_before);
	EXPECT_EQ(folio_ref_count(f), refs);
}

} // namespace
