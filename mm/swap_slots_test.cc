/*
 * Swap slots on the host: the area table's 28 types, bad slots at swapon,
 * the order in which enabled areas are used, reference counts with their
 * overflow tables, and slots that only the swap cache still holds.
 */
#include <norva/errno.h>

#include <vector>

#include "fake_ram.h"
#include "swap_test_disk.h"

#include <norva/err.h>
#include <norva/errno.h>
#include <norva/gfp.h>
#include <norva/pagemap.h>
#include <norva/slab.h>
#include <norva/swap_area.h>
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
		swap_area *a = area_take_type();
		EXPECT_FALSE(is_error_ptr(a));
		a->max = max;
		a->pages = max - 1;
		EXPECT_EQ(swap_area_build_clusters(a, nullptr, 0, max - 1), 0);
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
		swap_area *a = area_take_type();
		EXPECT_FALSE(is_error_ptr(a));
		a->max = 512;
		a->pages = 511;
		EXPECT_EQ(swap_area_build_clusters(a, nullptr, 0, 511), 0);
		a->bdev = &disk.whole;
		EXPECT_EQ(add_swap_extent(a, 0, 512, 0), 1);
		a->ops = &swap_bdev_ops;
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

} // namespace
