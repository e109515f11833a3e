/*
 * The page allocator over a fake memory map: host memory stands in for
 * physical memory from 0, the early memory blocks describe it, and memory
 * set-up builds the zones and hands the free pages over, as at start-up.
 * Reclaim, compaction and the out-of-memory killer are fakes that count
 * their calls.
 */
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <asm/host_cpuhp.h>
#include <asm/linear_map.h>
#include <norva/cpuhotplug.h>
#include <norva/memblock.h>
#include <norva/mm.h>
#include <norva/mm_debug.h>
#include <norva/page_frag.h>
#include <norva/mm_helpers.h>
#include <norva/seq_file.h>
#include <norva/sysctl.h>
#include <norva/vmstat.h>

#include "../lib/printk_capture.h"
#include "internal.h"

// Each test builds its own machine: the fixture takes a fresh block of host memory, points the
// linear map at it, registers it as early memory and lets memory set-up and the hand-over fill the
// zones. The test then allocates, frees or writes settings and compares zone counters, free lists,
// page records and captured log text with numbers worked out from the memory size. The slow path
// reaches the outside only through an operations table, whose fakes count calls in one shared
// object and return fixed or preset answers. That object, the early memory tables and the settings
// are global, so set-up and tear-down reset them around the tests.
extern "C" volatile unsigned long jiffies;

namespace
{

// Counters that the fakes raise, and inputs that a test presets before it allocates. Assigning {}
// puts every member back to its initial value, so a preset such as zone_reclaimable has to be
// written again after each reset.
struct fake_mm {
	unsigned reclaim_calls = 0, compact_calls = 0, oom_calls = 0, sleeps = 0;
	std::vector<int> compact_prios;
	unsigned long reclaim_progress = 0;
	unsigned long zone_reclaimable = 0;
	unsigned task_flags = 0;
	// Starts true because fake_reclaim only ANDs into it: one call made without TF_MEMALLOC turns
	// it false until the next reset.
	bool reclaim_in_context = true;
};
fake_mm fake;

unsigned long fake_reclaim(zone_ref_list *, unsigned, gfp_mask, nodemask *)
{
	fake.reclaim_calls++;
	fake.reclaim_in_context &= (fake.task_flags & TF_MEMALLOC) != 0;
	// Returns what the test preset as progress. The default 0 means that reclaim freed nothing,
	// which drives the allocator towards its last resorts.
	return fake.reclaim_progress;
}
int fake_compact(gfp_mask, unsigned, unsigned, const alloc_context *, int prio, capture_control *)
{
	fake.compact_calls++;
	fake.compact_prios.push_back(prio);
	return 3; /* tried and failed */
}
bool fake_suitable(const alloc_context *, unsigned)
{
	return false;
}
bool fake_oom(zone_ref_list *, nodemask *, gfp_mask, unsigned)
{
	fake.oom_calls++;
	// Reports that nothing was killed, so a request that comes this far has gained no memory from
	// the call.
	return false;
}
bool fake_true(void)
{
	return true;
}
void fake_void(void) {}
void fake_wake(zone *, gfp_mask, unsigned, int) {}
unsigned long fake_zone_reclaimable(zone *)
{
	return fake.zone_reclaimable;
}
unsigned fake_flags(void)
{
	return fake.task_flags;
}
void fake_flags_change(unsigned set, unsigned clear)
{
	// Bits are set first and cleared second, so a bit named in both arguments ends up clear.
	fake.task_flags = (fake.task_flags | set) & ~clear;
}
int fake_prio(void)
{
	return 120;
}
bool fake_false(void)
{
	return false;
}
const char *fake_comm(void)
{
	return "test";
}
void fake_sleep(void)
{
	// Counts the sleep and returns at once without moving jiffies, so a test with many retries
	// takes no real time.
	fake.sleeps++;
}

// Installed by boot and removed by TearDown. Lock attempts succeed and no task is a victim or has
// a fatal signal pending, so those conditions never cut a slow path short.
constexpr slow_path_ops fake_ops = {
    .reclaim = fake_reclaim,
    .compact = fake_compact,
    .compaction_suitable = fake_suitable,
    .oom_kill = fake_oom,
    .oom_trylock = fake_true,
    .oom_unlock = fake_void,
    .wake_kswapd = fake_wake,
    .zone_reclaimable = fake_zone_reclaimable,
    .task_flags = fake_flags,
    .task_flags_change = fake_flags_change,
    .task_prio = fake_prio,
    .task_oom_victim = fake_false,
    .fatal_signal_pending = fake_false,
    .task_comm = fake_comm,
    .sleep_one_jiffy = fake_sleep,
};

zone *normal_zone()
{
	return &contig_page_data.node_zones[ZONE_NORMAL];
}

long free_pages_now()
{
	// The zone's own counter, not a walk over the lists, so tests that compare it with free_blocks
	// or nr_free_at check that the two agree.
	return zone_page_state(normal_zone(), NR_FREE_PAGES);
}

/* The free blocks of a zone as (pfn, order), lowest pfn first. */
std::set<std::pair<unsigned long, unsigned>> free_blocks(zone *z) NO_THREAD_SAFETY_ANALYSIS
{
	// Pairs sort by their first member, so the set is in pfn order whatever the order of the
	// lists. The migrate type is dropped: blocks of different types appear side by side.
	std::set<std::pair<unsigned long, unsigned>> out;
	for (unsigned o = 0; o < NR_PAGE_ORDERS; o++)
		for (int mt = 0; mt < MIGRATE_TYPES; mt++) {
			list_head *pos;
			list_for_each(pos, &z->free_area[o].free_list[mt])
			{
				// A free block is linked through the lru field of its first page, so the page
				// found here gives the pfn of the whole block.
				page *p = list_entry(pos, page, lru);
				out.insert({page_to_pfn(p), o});
			}
		}
	return out;
}

unsigned long nr_free_at(zone *z, unsigned order) NO_THREAD_SAFETY_ANALYSIS
{
	return z->free_area[order].nr_free;
}

struct PageAlloc : ::testing::Test {
	void *ram = nullptr;

	/* Two banks, pages [0, first) and [3072, 4072), and the hole between them. */
	void two_banks(unsigned long first)
	{
		// The tables may hold ranges of an earlier test. They are emptied before the new banks are
		// added, or the zone would be built from both.
		memblock_reset();
		vmstat_reset();
		// Backs all 4096 pages, the hole included, so every physical address below the last
		// pageblock's end maps to host memory that exists.
		ram = aligned_alloc(PAGE_SIZE, 4096 * PAGE_SIZE);
		// Makes physical address 0 map to the start of ram. It has to be set before memory set-up,
		// which writes the memory map through linear addresses.
		host_linear_offset = reinterpret_cast<uintptr_t>(ram);
		ASSERT_EQ(memblock_add(0, first * PAGE_SIZE), 0);
		ASSERT_EQ(memblock_add(3072 * PAGE_SIZE, 1000 * PAGE_SIZE), 0);
	}

	/* Pageblocks 1-6 go to the HighAtomic type, which no ordinary request falls back to. */
	static void keep_only_block_0_movable()
	{
		zone *z = normal_zone();
		// Moving blocks relinks them between free lists, so the zone lock is held for the whole
		// loop.
		zone_lock_guard guard(z);
		// Expects the zone as boot(8192) leaves it: pageblocks 0 to 6 wholly free and Movable,
		// pageblock 7 reserved. A return of 1024 confirms that every page of the block was free
		// and moved.
		for (unsigned long b = 1; b < 7; b++)
			ASSERT_EQ(buddy_move_block(z, pfn_to_page(b * 1024), MIGRATE_MOVABLE,
						   MIGRATE_HIGHATOMIC),
				  1024);
	}
	// Taken when the fixture object is constructed, before the test body or boot can change the
	// offset, so TearDown can put back the value from before the test.
	uintptr_t saved_offset = host_linear_offset;

	void TearDown() override
	{
		slow_path_ops_set(nullptr);
		fake = {};
		memblock_reset();
		reserve_mem_reset();
		host_linear_offset = saved_offset;
		// Comes last, after the tables and the offset stop referring to this memory. A test that
		// never boots leaves ram null, which free accepts.
		free(ram);
	}

	/*
	 * Memory of `pages` pages from 0. With `reserve_top`, the last pageblock
	 * (where the memory map and pageblock flags went) stays reserved, so
	 * that the rest is handed over as whole pageblocks.
	 */
	void boot(unsigned long pages, bool reserve_top = true, bool release = true,
		  bool bottom_up = false)
	{
		memblock_reset();
		// Chooses the end from which early allocations are taken, and so where the memory map
		// lands. It follows memblock_reset so that the reset cannot undo it.
		memblock.bottom_up = bottom_up;
		reserve_mem_reset();
		vmstat_reset();
		page_check_reset();
		slow_path_ops_set(&fake_ops);
		fake = {};
		min_free_kbytes = 1024;
		min_free_kbytes_user = -1;
		percpu_pagelist_high_fraction = 0;
		gfp_global_mask = ~0u;
		// The hand-over adds each released page to this total, so it must start at 0 for the tests
		// that compare it with an exact count.
		ram_pages_total = 0;
		init_on_alloc = init_on_free = false;
		ram = aligned_alloc(PAGE_SIZE, pages * PAGE_SIZE);
		ASSERT_NE(ram, nullptr);
		host_linear_offset = reinterpret_cast<uintptr_t>(ram);
		ASSERT_EQ(memblock_add(0, pages * PAGE_SIZE), 0);
		// Runs before any reservation of the test's own: the memory map and the zone's tables take
		// their early memory here, and later reservations go around or over them.
		memory_set_up(pages);
		// With 8192 pages this reserves [7168, 8192) and leaves seven whole pageblocks, 7 * 1024 =
		// 7168 pages, the figure that many tests compare with.
		if (reserve_top) {
			ASSERT_EQ(memblock_reserve((pages - PAGEBLOCK_NR_PAGES) * PAGE_SIZE,
						   PAGEBLOCK_NR_PAGES * PAGE_SIZE),
				  0);
		}
		// Without the hand-over the free lists stay empty, and the test can add reservations first
		// and then release the rest itself.
		if (release)
			memory_core_set_up();
	}
};

TEST_F(PageAlloc, SetUpBuildsTheZoneAndPrintsItsRanges)
{
	printk_capture cap;
	boot(8192);
	EXPECT_TRUE(cap.contains("Zone ranges:\n")) << cap.text();
	// 8192 pages of 4 KB are 0x2000000 bytes, and the range is printed with its last byte,
	// 0x1ffffff.
	EXPECT_TRUE(cap.contains("  Normal   [mem 0x0000000000000000-0x0000000001ffffff]\n"));
	EXPECT_TRUE(cap.contains("Movable zone start for each node\n"));
	EXPECT_TRUE(cap.contains("  node   0: [mem 0x0000000000000000-0x0000000001ffffff]\n"));
	EXPECT_TRUE(
	    cap.contains("Initmem setup node 0 [mem 0x0000000000000000-0x0000000001ffffff]"));
	EXPECT_TRUE(cap.contains("Built 1 zonelists, mobility grouping on.  Total pages: "));
	EXPECT_TRUE(cap.contains("mem auto-init: stack:off, heap alloc:off, heap free:off\n"));
	EXPECT_EQ(normal_zone()->managed_pages, 7u * 1024);
	EXPECT_EQ(ram_pages_total, 7u * 1024);
	EXPECT_EQ(free_pages_now(), 7 * 1024);
	// Seven blocks of order 10 account for all 7168 free pages, so nothing was left behind in
	// smaller pieces.
	EXPECT_EQ(nr_free_at(normal_zone(), 10), 7u);
	EXPECT_GT(normal_zone()->watermark[WMARK_MIN], 0u);
	EXPECT_LT(normal_zone()->watermark[WMARK_MIN], normal_zone()->watermark[WMARK_LOW]);
}

TEST_F(PageAlloc, HolesAreReservedAndCounted)
{
	printk_capture cap;
	two_banks(1024);
	// Taken before memory_set_up so that the difference is only what set-up itself reserved.
	phys_addr_t reserved_before = memblock.reserved.total_size;
	memory_set_up(4072);
	/* The map of 4096 records less the gap's 2048, and the zone's small tables. */
	EXPECT_LT(memblock.reserved.total_size - reserved_before, 2048 * sizeof(page) + PAGE_SIZE);
	EXPECT_TRUE(cap.contains("On node 0, zone Normal: 2048 pages in unavailable ranges"))
	    << cap.text();
	/* The hole is two whole pageblocks: their records go back to the early allocator. */
	EXPECT_EQ(memmap_gap_start, 1024u);
	EXPECT_EQ(memmap_gap_end, 3072u);
	EXPECT_TRUE(pfn_has_record(1023) && pfn_has_record(3072));
	EXPECT_FALSE(pfn_has_record(1024) || pfn_has_record(3071) || pfn_has_record(4096));
	// Page 1023 is the last one before the gap: giving back the gap's records must not free the
	// record next to it.
	EXPECT_TRUE(memblock_range_overlaps_reserved(__pa(pfn_to_page(1023)), sizeof(page)));
	EXPECT_FALSE(pfn_to_page(1023)->flags & (1UL << PG_reserved));
	EXPECT_FALSE(pfn_to_page(4071)->flags & (1UL << PG_reserved));
	// Memory ends at page 4072, inside a pageblock. The 24 records up to 4096 still exist, marked
	// reserved, so code that looks at a whole pageblock finds initialised records.
	EXPECT_TRUE(pfn_to_page(4090)->flags & (1UL << PG_reserved)) << "to the pageblock end";
	// 1024 + 1000 pages are present, while the span counts the hole too and runs from 0 to 4072.
	EXPECT_EQ(normal_zone()->present_pages, 2024u);
	EXPECT_EQ(normal_zone()->spanned_pages, 4072u);
}

/* Every record of a map whose Movable zone starts inside the hole: zone, flags and initial words.
 */
TEST_F(PageAlloc, HoleRecordsAreReservedRecordsOfTheirZone)
{
	printk_capture cap;
	two_banks(1500);
	// The banks hold 1500 + 1000 = 2500 pages. Less 1200 for Movable, 1300 remain, a count that
	// ends inside pageblock [1024, 2048), so the zone is expected to start at the next boundary,
	// 2048.
	movable_zone_request_set(false, {.pages = 1200, .given = true});
	memory_set_up(4072);
	// The request is a global that TearDown does not reset. It is cleared before the first check
	// on the result, since a failed ASSERT leaves the test at once.
	movable_zone_request_set(false, {});
	ASSERT_EQ(contig_page_data.node_zones[ZONE_MOVABLE].zone_start_pfn, 2048u)
	    << "the zone boundary falls inside the hole";
	/* The boundary is a pageblock's: freeing needs no zone test below the pageblock order. */
	EXPECT_TRUE(contig_page_data.node_zones[ZONE_NORMAL].pageblocks_unshared);
	EXPECT_TRUE(contig_page_data.node_zones[ZONE_MOVABLE].pageblocks_unshared);
	// The hole [1500, 3072) is split at 2048: 548 pages fall to Normal and 1024 to Movable.
	EXPECT_TRUE(cap.contains("On node 0, zone Normal: 548 pages in unavailable ranges"))
	    << cap.text();
	EXPECT_TRUE(cap.contains("On node 0, zone Movable: 1024 pages in unavailable ranges"));
	/* Only the hole's whole pageblock [2048, 3072) loses its records. */
	ASSERT_EQ(memmap_gap_start, 2048u);
	ASSERT_EQ(memmap_gap_end, 3072u);
	for (unsigned long pfn = 0; pfn < 4096; pfn++) {
		// Jumps over the records that were given back; reading them would be reading memory that
		// is no longer part of the map.
		if (pfn == 2048)
			pfn = 3072;
		page *p = pfn_to_page(pfn);
		// What counts as hole among the remaining records is [1500, 2048), the part that shares a
		// pageblock with real memory, and the tail [4072, 4096).
		bool hole = (pfn >= 1500 && pfn < 3072) || pfn >= 4072;
		// The tail after 4072 lies in no zone's span, and its records carry the Normal zone's
		// number although Movable precedes them.
		unsigned zi = pfn >= 2048 && pfn < 4072 ? ZONE_MOVABLE : ZONE_NORMAL;
		// Compares the whole flags word, so a stray bit fails the test as surely as a wrong zone.
		ASSERT_EQ(p->flags,
			  (unsigned long)zi << PAGE_ZONE_SHIFT | (hole ? 1UL << PG_reserved : 0))
		    << pfn;
		ASSERT_TRUE(p->lru.next == &p->lru && p->lru.prev == &p->lru) << pfn;
		ASSERT_TRUE(!p->mapping && !p->file_index && !p->private_word) << pfn;
		ASSERT_TRUE(p->_refcount == 1 && p->_mapcount == -1) << pfn;
	}
}

TEST_F(PageAlloc, ReleasingAFreeRangeUsesTheLargestAlignedBlocks)
{
	boot(2048, false, false);
	// With pages 0-2 and 17 upwards reserved, [3, 17) is free. Page 3 is aligned only to order 0,
	// page 4 to order 2 and page 8 to order 3, and page 16 is the one left over: 1 + 4 + 8 + 1 =
	// 14 pages.
	ASSERT_EQ(memblock_reserve(0, 3 * PAGE_SIZE), 0);
	ASSERT_EQ(memblock_reserve(17 * PAGE_SIZE, (2048 - 17) * PAGE_SIZE), 0);
	memblock_release_all();
	EXPECT_EQ(free_blocks(normal_zone()),
		  (std::set<std::pair<unsigned long, unsigned>>{{3, 0}, {4, 2}, {8, 3}, {16, 0}}));
	EXPECT_EQ(ram_pages_total, 14u);
	EXPECT_TRUE(pfn_to_page(2)->flags & (1UL << PG_reserved));
	EXPECT_FALSE(pfn_to_page(3)->flags & (1UL << PG_reserved));
}

TEST_F(PageAlloc, BuddiesMergeUpToOrderTenAndNotPastTheEnd)
{
	boot(4096, false, false); /* the memory map lies at the top, out of the way */
	// Everything is reserved, so the hand-over frees nothing and the releases below decide alone
	// which blocks exist.
	ASSERT_EQ(memblock_reserve(0, 4096 * PAGE_SIZE), 0);
	memblock_release_all();
	zone *z = normal_zone();
	ASSERT_TRUE(free_blocks(z).empty());
	reserved_range_release(__va(2 * PAGE_SIZE), __va(4 * PAGE_SIZE), -1, nullptr);
	EXPECT_EQ(free_blocks(z), (std::set<std::pair<unsigned long, unsigned>>{{2, 1}}));
	// Pages 0-1 form the order-1 buddy of the block at 2, and the two become one order-2 block at
	// 0.
	reserved_range_release(__va(0), __va(2 * PAGE_SIZE), -1, nullptr);
	EXPECT_EQ(free_blocks(z), (std::set<std::pair<unsigned long, unsigned>>{{0, 2}}));
	// Releases the remainder of both pageblocks. The part below 1024 merges with the order-2 block
	// already free at 0, and the two finished order-10 blocks stay separate.
	reserved_range_release(__va(4 * PAGE_SIZE), __va(2048 * PAGE_SIZE), 0x5a, "test");
	EXPECT_EQ(free_blocks(z),
		  (std::set<std::pair<unsigned long, unsigned>>{{0, 10}, {1024, 10}}))
	    << "no order 11";
	// Page 5 lies in the range released with the fill byte 0x5a, so its first byte shows the fill
	// through the host's own view of the memory.
	EXPECT_EQ(static_cast<u8 *>(ram)[5 * PAGE_SIZE], 0x5a) << "poisoned";
}

TEST_F(PageAlloc, MergingStopsAtTheEndOfMemory)
{
	boot(1536, false, false, true); /* the memory map at the bottom */
	ASSERT_EQ(memblock_reserve(0, 1536 * PAGE_SIZE), 0);
	memblock_release_all();
	// 512 pages make one order-9 block. Its buddy number is 1024 ^ 512 = 1536, the first page past
	// memory, which must not be taken for a free block.
	reserved_range_release(__va(1024 * PAGE_SIZE), __va(1536 * PAGE_SIZE), -1, nullptr);
	EXPECT_EQ(free_blocks(normal_zone()),
		  (std::set<std::pair<unsigned long, unsigned>>{{1024, 9}}))
	    << "the buddy at 1536 lies past the end";
}

TEST_F(PageAlloc, FreeingAShareOfANonCompoundBlockKeepsTheFirstPage)
{
	boot(8192);
	page *p = alloc_pages(GFP_KERNEL, 2);
	ASSERT_NE(p, nullptr);
	unsigned long pfn = page_to_pfn(p);
	// A second reference, as a concurrent holder of the page would have. The block is not
	// compound, so this count covers the first page alone.
	page_ref_inc(p);
	// Drops one of two references. The first page must stay with its other holder, while the
	// remaining three go back as an order-0 block at pfn + 1 and an order-1 block at pfn + 2.
	__free_pages(p, 2);
	EXPECT_EQ(p->_refcount, 1);
	EXPECT_FALSE(page_is_buddy(p));
	EXPECT_TRUE(page_is_buddy(pfn_to_page(pfn + 1)));
	// The private word of a free block's first page holds the block's order.
	EXPECT_EQ(pfn_to_page(pfn + 1)->private_word, 0u);
	EXPECT_TRUE(page_is_buddy(pfn_to_page(pfn + 2)));
	EXPECT_EQ(pfn_to_page(pfn + 2)->private_word, 1u);
	// The last reference frees the first page by itself, as order 0, since the rest of the block
	// has already gone back.
	__free_pages(p, 0);
	EXPECT_EQ(free_pages_now(), 7 * 1024);
}

TEST_F(PageAlloc, FreeingABlockCleansEveryPageOfIt)
{
	boot(8192);
	const long before = free_pages_now();
	for (unsigned order : {0u, 2u}) {
		page *p = alloc_pages(GFP_KERNEL, order);
		ASSERT_NE(p, nullptr);
		const unsigned long n = 1UL << order;
		for (unsigned long i = 0; i < n; i++) {
			// Two flags that a free has to clear and one bit that it has to keep, set on every
			// page of the block and not just on the first.
			p[i].flags |= (1UL << PG_referenced) | (1UL << PG_uptodate) | (1UL << 22);
			p[i].private_word = 99;
		}
		__free_pages(p, order);
		for (unsigned long i = 0; i < n; i++) {
			SCOPED_TRACE(testing::Message() << "order " << order << " page " << i);
			EXPECT_EQ(p[i].flags & ((1UL << PG_referenced) | (1UL << PG_uptodate)), 0u);
			EXPECT_NE(p[i].flags & (1UL << 22), 0u) << "bits 21-25 survive a free";
			// Page 0 is left out: it can be the first page of the free block now, and then its
			// private word holds the order.
			if (i)
				EXPECT_EQ(p[i].private_word, 0u);
		}
	}
	EXPECT_EQ(free_pages_now(), before);
}

/* The first block of a free list, read without the lock as the checks here do. */
page *list_head_block(zone *z, unsigned order, int mt) NO_THREAD_SAFETY_ANALYSIS
{
	// An empty list's head points to itself, which is told apart here so that the head is never
	// read as a page.
	list_head *head = &z->free_area[order].free_list[mt];
	return head->next == head ? nullptr : list_entry(head->next, page, lru);
}

/*
 * An order-0 request from a zone of whole free pageblocks: the upper halves
 * of the block split go back as buddies of orders 9 down to 0 at the heads
 * of their lists, and the page's free merges them into one block again.
 */
TEST_F(PageAlloc, SplitHalvesAreBuddiesAtTheirListHeadsAndMergeBack)
{
	boot(8192);
	zone *z = normal_zone();
	const long before = free_pages_now();
	page *p = alloc_pages(GFP_KERNEL | __GFP_MOVABLE, 0);
	ASSERT_NE(p, nullptr);
	const unsigned long pfn = page_to_pfn(p);
	ASSERT_EQ(pfn % PAGEBLOCK_NR_PAGES, 0u) << "the first page of a whole block";
	// Splitting order 10 down to 0 frees the upper half at each step. For order 3 that is the
	// block of 8 pages at pfn + 8. The ten halves hold 1 + 2 + ... + 512 = 1023 pages.
	for (unsigned order = 0; order < MAX_PAGE_ORDER; order++) {
		page *half = pfn_to_page(pfn + (1UL << order));
		SCOPED_TRACE(testing::Message() << "order " << order);
		EXPECT_TRUE(page_is_buddy(half));
		EXPECT_EQ(half->private_word, order);
		EXPECT_EQ(list_head_block(z, order, MIGRATE_MOVABLE), half) << "at the head";
		// The other pageblocks are still whole at order 10, so the half is the only free block of
		// its order.
		EXPECT_EQ(nr_free_at(z, order), 1u);
	}
	EXPECT_FALSE(page_is_buddy(p));
	EXPECT_EQ(p->private_word, 0u);
	EXPECT_EQ(free_pages_now(), before - 1);
	__free_pages(p, 0);
	EXPECT_EQ(free_pages_now(), before);
	for (unsigned order = 0; order < MAX_PAGE_ORDER; order++)
		EXPECT_EQ(nr_free_at(z, order), 0u) << order;
	EXPECT_TRUE(page_is_buddy(p));
	EXPECT_EQ(p->private_word, unsigned(MAX_PAGE_ORDER));
	// After the merge only the first page may carry the buddy mark. One left inside would make a
	// later free merge with a block that does not exist.
	for (unsigned long i = 1; i < PAGEBLOCK_NR_PAGES; i++)
		ASSERT_FALSE(page_is_buddy(pfn_to_page(pfn + i))) << i << ": inside the block";
}

/*
 * A capture waiting for an order-1 block gets the merged block, whose first
 * page is the freed page's buddy: the free of the upper page of a pair.
 */
TEST_F(PageAlloc, CaptureTakesTheMergedBlockAtItsOrder)
{
	boot(8192);
	const long before = free_pages_now();
	page *lower = alloc_pages(GFP_KERNEL | __GFP_MOVABLE, 0);
	page *upper = alloc_pages(GFP_KERNEL | __GFP_MOVABLE, 0);
	ASSERT_NE(lower, nullptr);
	ASSERT_EQ(upper, lower + 1) << "the order-0 buddy of the first";
	// The upper page is still in use, so the lower one goes back alone as an order-0 block and
	// waits for its buddy.
	__free_pages(lower, 0);
	// Names the zone, the migrate type and order 1, with no block captured yet. Freeing the upper
	// page completes exactly such a block.
	capture_control cc = {normal_zone(), MIGRATE_MOVABLE, 1, nullptr};
	capture_current = &cc;
	__free_pages(upper, 0);
	// The capture lives on this stack frame and the pointer is global, so it is cleared before
	// another free can find it.
	capture_current = nullptr;
	EXPECT_EQ(cc.captured, lower) << "the block of the pair, from its first page";
	EXPECT_EQ(free_pages_now(), before - 2) << "a captured block is not free";
	EXPECT_FALSE(page_is_buddy(lower));
	EXPECT_FALSE(page_is_buddy(upper));
	// __free_pages drops a reference, so the captured block is given one before both pages go back
	// as a single order-1 block.
	set_page_count(lower, 1);
	__free_pages(lower, 1);
	EXPECT_EQ(free_pages_now(), before);
}

/*
 * Frees that the common case does not cover take the full preparation: an
 * mlocked page, an anonymous owner, a typed page. Each comes back clean.
 */
TEST_F(PageAlloc, FreesOutsideTheCommonStatePrepareInFull)
{
	boot(8192);
	const long before = free_pages_now();
	const long mlocked = zone_page_state(normal_zone(), NR_MLOCK);
	// Each setter puts a freshly allocated page into one unusual state. They are lambdas without
	// captures, so they fit a plain function pointer.
	struct {
		const char *what;
		void (*set)(page *p);
	} const cases[] = {
	    {"mlocked",
	     [](page *p) {
		     p->flags |= 1UL << PG_mlocked;
		     // The zone's count goes up along with the flag, since the free must take both back;
		     // the comparison after the loop depends on it.
		     zone_stat_add(page_zone(p), NR_MLOCK, 1);
	     }},
	    {"anonymous owner", [](page *p) { p->mapping = reinterpret_cast<void *>(0x1001); }},
	    {"typed", [](page *p) { p->_mapcount = int(0xf5000000u); }},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		page *p = alloc_pages(GFP_KERNEL, 0);
		ASSERT_NE(p, nullptr);
		c.set(p);
		__free_pages(p, 0);
		EXPECT_EQ(free_pages_now(), before) << "the page is free again";
		EXPECT_TRUE(page_is_buddy(p) || !p->mapping) << "its owner is gone";
		EXPECT_FALSE(p->flags & (1UL << PG_mlocked));
	}
	EXPECT_EQ(zone_page_state(normal_zone(), NR_MLOCK), mlocked);
}

TEST_F(PageAlloc, DeadStepReturnsPerCpuPagesToTheBuddyLists)
{
	boot(8192);
	ASSERT_EQ(page_alloc_hotplug_init(), 0);
	EXPECT_STREQ(host_cpuhp_name(CPUHP_PAGE_ALLOC_DEAD), "mm/page_alloc:dead");
	EXPECT_EQ(page_alloc_hotplug_init(), -EBUSY) << "registered once";

	/* Nothing fills the per-CPU sets here; a test puts an order-0 and an order-1 block on. */
	per_cpu_pages *pcp = normal_zone()->per_cpu_pageset;
	page *one = alloc_pages(GFP_KERNEL, 0), *two = alloc_pages(GFP_KERNEL, 1);
	ASSERT_NE(one, nullptr);
	ASSERT_NE(two, nullptr);
	// Pages on a per-CPU list have no user, so the reference from the allocation is removed by
	// hand before they are linked there.
	set_page_count(one, 0);
	set_page_count(two, 0);
	// The lists are indexed by order first and migrate type second: order * MIGRATE_PCPTYPES +
	// type.
	list_add(&one->lru, &pcp->lists[0 * MIGRATE_PCPTYPES + MIGRATE_MOVABLE]);
	list_add(&two->lru, &pcp->lists[1 * MIGRATE_PCPTYPES + MIGRATE_MOVABLE]);
	// The count is in pages, not blocks: one page of order 0 and two of order 1.
	pcp->count = 3;
	EXPECT_EQ(free_pages_now(), 7 * 1024 - 3);

	EXPECT_EQ(host_cpuhp_teardown(CPUHP_PAGE_ALLOC_DEAD, 0), 0);
	EXPECT_EQ(pcp->count, 0);
	EXPECT_TRUE(list_empty(&pcp->lists[0 * MIGRATE_PCPTYPES + MIGRATE_MOVABLE]));
	EXPECT_TRUE(list_empty(&pcp->lists[1 * MIGRATE_PCPTYPES + MIGRATE_MOVABLE]));
	EXPECT_EQ(free_pages_now(), 7 * 1024) << "both blocks merged back";
	EXPECT_EQ(nr_free_at(normal_zone(), 10), 7u);
}

TEST_F(PageAlloc, OrderElevenFailsWarningOnce)
{
	boot(8192);
	long before = free_pages_now();
	printk_capture cap;
	// The largest order is 10. The silent request comes first, and the warning seen after it shows
	// that the silent one did not use up the single warning.
	EXPECT_EQ(alloc_pages(GFP_KERNEL | __GFP_NOWARN, 11), nullptr);
	EXPECT_EQ(cap.text(), "");
	EXPECT_EQ(alloc_pages(GFP_KERNEL, 11), nullptr);
	EXPECT_TRUE(cap.contains("WARNING: ")) << cap.text();
	cap.clear();
	EXPECT_EQ(alloc_pages(GFP_KERNEL, 11), nullptr);
	EXPECT_FALSE(cap.contains("WARNING: ")) << "once";
	EXPECT_EQ(free_pages_now(), before);
	EXPECT_EQ(fake.reclaim_calls, 0u) << "no zone touched";
}

TEST_F(PageAlloc, MovableRequestsFallBackToReclaimableFirst)
{
	boot(8192);
	zone *z = normal_zone();
	{
		// The guard's scope ends before the allocation below, so the request finds the zone lock
		// free.
		zone_lock_guard guard(z);
		// No Movable block is left, so the request has to fall back, and block 3 alone is
		// Reclaimable. Being neither first nor last, it cannot be chosen by position.
		for (unsigned long b = 0; b < 7; b++)
			ASSERT_EQ(
			    buddy_move_block(z, pfn_to_page(b * 1024), MIGRATE_MOVABLE,
					     b == 3 ? MIGRATE_RECLAIMABLE : MIGRATE_UNMOVABLE),
			    1024);
	}
	page *p = alloc_pages(GFP_KERNEL | __GFP_MOVABLE, 0);
	ASSERT_NE(p, nullptr);
	EXPECT_EQ(page_to_pfn(p) / 1024, 3u) << "the Reclaimable block before the Unmovable ones";
	EXPECT_EQ(pageblock_migratetype_get(p, page_to_pfn(p)), MIGRATE_MOVABLE)
	    << "a whole free pageblock is claimed";
}

TEST_F(PageAlloc, UnmovableRequestClaimsAMostlyFreePageblock)
{
	boot(8192);
	zone *z = normal_zone();
	// Leaves block 0 as the only source for both requests, so the unmovable one has to take its
	// page from a Movable pageblock.
	keep_only_block_0_movable();
	page *m = alloc_pages(GFP_KERNEL | __GFP_MOVABLE, 0);
	ASSERT_NE(m, nullptr);
	ASSERT_EQ(page_to_pfn(m) / 1024, 0u);
	page *u = alloc_pages(GFP_KERNEL, 0);
	ASSERT_NE(u, nullptr);
	EXPECT_EQ(page_to_pfn(u) / 1024, 0u);
	EXPECT_EQ(pageblock_migratetype_get(u, 0), MIGRATE_UNMOVABLE)
	    << "1023 free pages: the block is claimed";
	// Claiming a pageblock of another type raises the boost, a sign to the zone that mobility
	// types are mixing.
	EXPECT_GT(z->watermark_boost, 0u);
}

TEST_F(PageAlloc, UnmovableRequestStealsFromABusyPageblock)
{
	boot(8192);
	keep_only_block_0_movable();
	// Leaves 1024 - 600 = 424 free pages in block 0. With the test above, which claims at 1023
	// free pages, this brackets the rule from the other side.
	for (int i = 0; i < 600; i++) {
		page *m = alloc_pages(GFP_KERNEL | __GFP_MOVABLE, 0);
		ASSERT_NE(m, nullptr);
		m->flags |= 1UL << PG_lru; /* on a reclaim list: movable */
	}
	page *u = alloc_pages(GFP_KERNEL, 0);
	ASSERT_NE(u, nullptr);
	EXPECT_EQ(pageblock_migratetype_get(u, 0), MIGRATE_MOVABLE)
	    << "424 free and 600 movable pages: not claimed";
}

TEST_F(PageAlloc, MobilityGroupingOffBelow6144Pages)
{
	printk_capture cap;
	boot(4096);
	EXPECT_TRUE(cap.contains("mobility grouping off")) << cap.text();
	EXPECT_TRUE(page_group_by_mobility_disabled);
	// With grouping off, even a request that asks for movable memory is served as Unmovable, so
	// only one type is in use.
	EXPECT_EQ(gfp_migratetype(GFP_HIGHUSER_MOVABLE), MIGRATE_UNMOVABLE);
	page *p = alloc_pages(GFP_KERNEL | __GFP_MOVABLE, 0);
	ASSERT_NE(p, nullptr);
	EXPECT_EQ(pageblock_migratetype_get(p, page_to_pfn(p)), MIGRATE_UNMOVABLE);
}

TEST_F(PageAlloc, AtomicRequestsGoDownToThreeEighthsOfMinAndNeverSleep)
{
	boot(8192);
	zone *z = normal_zone();
	long m = long(z->watermark[WMARK_MIN]);
	// Follows the allocator's integer steps so that rounding agrees: half of min goes first, then
	// a quarter of what is left. A min of 256 gives 128 and then 96, three eighths.
	long floor = m - m / 2;
	floor -= floor / 4;
	printk_capture cap;
	unsigned n = 0;
	// The pages are never given back, so the loop ends at the first refused request, with the free
	// count sitting exactly on the floor.
	while (alloc_pages(GFP_ATOMIC, 0))
		n++;
	EXPECT_EQ(free_pages_now(), floor) << "min " << m;
	EXPECT_EQ(fake.reclaim_calls + fake.compact_calls + fake.oom_calls + fake.sleeps, 0u);
	EXPECT_TRUE(cap.contains("test: page allocation failure: order:0, mode:0x820(GFP_ATOMIC)"))
	    << cap.text();
	EXPECT_TRUE(cap.contains("Mem-Info:"));
	EXPECT_GT(n, 6000u);
}

TEST_F(PageAlloc, SlowPathDecisions)
{
	boot(8192);
	// 65536 KB are 16384 pages, more than the 7168 that exist, so the watermark checks fail
	// although nearly all memory is free.
	ASSERT_EQ(min_free_kbytes_write(64 * 1024), 0); /* every zone below min */
	struct {
		const char *what;
		gfp_mask gfp;
		unsigned order;
		unsigned reclaims, compactions, ooms;
	} cases[] = {
	    {"order-4 NORETRY loses direct reclaim", GFP_KERNEL | __GFP_NORETRY, 4, 0, 0, 0},
	    {"order-4 NORETRY|THISNODE: one async compaction",
	     GFP_KERNEL | __GFP_NORETRY | __GFP_THISNODE, 4, 0, 1, 0},
	    {"order-4 GFP_KERNEL: async compaction, then reclaim and sync-light", GFP_KERNEL, 4, 1,
	     2, 0},
	    {"order-0 GFP_KERNEL: 16 loops without progress, then the killer", GFP_KERNEL, 0, 17, 0,
	     1},
	};
	fake.zone_reclaimable = 1 << 20; /* reclaim would always seem worth retrying */
	for (const auto &c : cases) {
		fake = {};
		// The reset has just cleared this value, so it is set again for each case.
		fake.zone_reclaimable = 1 << 20;
		EXPECT_EQ(alloc_pages(c.gfp | __GFP_NOWARN, c.order), nullptr) << c.what;
		// For the order-0 case, 17 is the first attempt plus 16 retries without progress.
		EXPECT_EQ(fake.reclaim_calls, c.reclaims) << c.what;
		EXPECT_EQ(fake.compact_calls, c.compactions) << c.what;
		EXPECT_EQ(fake.oom_calls, c.ooms) << c.what;
	}
	// The object is reset before each case, so this speaks for the 17 reclaim calls of the last
	// one.
	EXPECT_TRUE(fake.reclaim_in_context) << "reclaim runs with the reclaim-context flag";
	EXPECT_EQ(fake.task_flags, 0u) << "and the flag is restored";
	fake = {};
	// Plays a task that is already reclaiming, which would recurse if its own allocation started
	// reclaim again.
	fake.task_flags = TF_MEMALLOC;
	page *reserve = alloc_pages(GFP_KERNEL | __GFP_NOWARN, 0);
	EXPECT_NE(reserve, nullptr) << "reclaim context may use the reserves";
	EXPECT_EQ(fake.reclaim_calls + fake.compact_calls + fake.oom_calls, 0u)
	    << "a task in reclaim context never reclaims again";
	EXPECT_EQ(alloc_pages(GFP_KERNEL | __GFP_NOMEMALLOC | __GFP_NOWARN, 0), nullptr);
	EXPECT_EQ(fake.reclaim_calls, 0u) << "without the reserves it fails, still no reclaim";
	// Repeats the case with a single compaction to look at its priority, which the table above
	// does not compare.
	fake = {};
	EXPECT_EQ(alloc_pages(GFP_KERNEL | __GFP_NORETRY | __GFP_THISNODE | __GFP_NOWARN, 4),
		  nullptr);
	ASSERT_EQ(fake.compact_prios.size(), 1u);
	EXPECT_EQ(fake.compact_prios[0], COMPACT_PRIO_ASYNC);
}

TEST_F(PageAlloc, RetryMayFailKeepsGoingWhileReclaimProgresses)
{
	boot(8192);
	ASSERT_EQ(min_free_kbytes_write(64 * 1024), 0);
	// One page of progress per call keeps reclaim looking useful, while the free count never
	// changes and the watermark stays out of reach.
	fake.reclaim_progress = 1; /* progress, but never enough */
	fake.zone_reclaimable = 1 << 20;
	EXPECT_EQ(alloc_pages(GFP_KERNEL | __GFP_RETRY_MAYFAIL | __GFP_NOWARN, 4), nullptr);
	EXPECT_GT(fake.reclaim_calls, 1u);
	EXPECT_EQ(fake.oom_calls, 0u) << "a costly order never calls the killer";
}

TEST_F(PageAlloc, BadPageReportsAreLimitedTo60AMinute)
{
	boot(2048);
	page *p = alloc_pages(GFP_KERNEL, 0);
	ASSERT_NE(p, nullptr);
	unsigned long saved = jiffies;
	// A fixed clock: all 61 reports fall into the same window, so the limit and not the speed of
	// the host decides how many are printed.
	jiffies = 1000;
	printk_capture cap;
	for (int i = 0; i < 61; i++)
		bad_page_report(p, "test");
	std::string t = cap.text();
	size_t count = 0;
	// Stepping one character past each match makes the next search find the following report.
	for (size_t at = 0;
	     (at = t.find("BUG: Bad page state in process", at)) != std::string::npos; at++)
		count++;
	EXPECT_EQ(count, 60u);
	EXPECT_TRUE(cap.contains("BUG: Bad page state in process test  pfn:"));
	EXPECT_TRUE(cap.contains("page dumped because: test"));
	cap.clear();
	// A full minute later, with 1000 ticks to the second. The next report opens a new window and
	// first tells how many were dropped: 61 - 60 = 1.
	jiffies = 1000 + 60 * 1000;
	bad_page_report(p, "test");
	EXPECT_EQ(cap.text().find("BUG: Bad page state: 1 messages suppressed\n"), 0u)
	    << cap.text();
	jiffies = saved;
}

TEST_F(PageAlloc, PageDumps)
{
	boot(2048);
	printk_capture cap;
	page poisoned;
	// A record of all ones stands for a map entry that was never initialised. It is dumped in two
	// lines, without decoding fields that mean nothing.
	memset(&poisoned, 0xff, sizeof(poisoned));
	dump_page(&poisoned, "why");
	EXPECT_EQ(cap.all().size(), 2u);
	EXPECT_TRUE(cap.contains("is uninitialized and poisoned\n")) << cap.text();
	EXPECT_TRUE(cap.contains("page dumped because: why\n"));

	cap.clear();
	page *p = alloc_pages(GFP_KERNEL, 0);
	ASSERT_NE(p, nullptr);
	// A type takes the place of a map count in this word, so the dump shows mapcount 0 and names
	// the type from the top byte, 0xf5.
	p->_mapcount = int(0xf5000000u);
	p->flags |= (1UL << PG_locked) | (1UL << PG_dirty);
	dump_page(p, nullptr);
	EXPECT_TRUE(cap.contains("page: refcount:1 mapcount:0 mapping:")) << cap.text();
	EXPECT_TRUE(cap.contains("page_type: f5(slab)"));
	// 0x11 is bit 0, locked, together with bit 4, dirty.
	EXPECT_TRUE(cap.contains("flags: 0x11(locked|dirty)"));
	EXPECT_TRUE(cap.contains("raw: "));
}

// A known combination is named first and the bits left over follow one by one. A bit without a
// name is printed in hex, and an empty mask still gives a word.
TEST_F(PageAlloc, FlagNames)
{
	char buf[200];
	struct {
		gfp_mask gfp;
		const char *names;
	} cases[] = {
	    {GFP_KERNEL, "GFP_KERNEL"},
	    {GFP_ATOMIC | __GFP_NOWARN, "GFP_ATOMIC|__GFP_NOWARN"},
	    {GFP_HIGHUSER_MOVABLE | __GFP_COMP, "GFP_HIGHUSER_MOVABLE|__GFP_COMP"},
	    {0, "none"},
	    {0x200, "0x200"},
	};
	for (const auto &c : cases) {
		gfp_flags_format(buf, sizeof(buf), c.gfp);
		EXPECT_STREQ(buf, c.names);
	}
}

TEST_F(PageAlloc, FragmentCacheFitsAndRefills)
{
	boot(8192);
	page_frag_cache nc = {};
	char *a =
	    static_cast<char *>(__page_frag_alloc_align(&nc, 32 * 1024 - 100, GFP_KERNEL, ~0u));
	ASSERT_NE(a, nullptr);
	char *b = static_cast<char *>(__page_frag_alloc_align(&nc, 100, GFP_KERNEL, ~0u));
	EXPECT_EQ(b, a + 32 * 1024 - 100) << "exactly the room left";
	char *c = static_cast<char *>(__page_frag_alloc_align(&nc, 1, GFP_KERNEL, ~0u));
	ASSERT_NE(c, nullptr);
	EXPECT_NE(virt_to_page(c), virt_to_page(a)) << "one byte more: a new block";
	// Larger than a whole 32 KB block, so no refill could ever satisfy it.
	EXPECT_EQ(__page_frag_alloc_align(&nc, 32 * 1024 + 1, GFP_KERNEL, ~0u), nullptr);
	page_frag_free(a);
	page_frag_free(b);
	page_frag_free(c);
	// The cache holds references of its own on its current block, so freeing the fragments is not
	// enough: the block goes back only once the cache lets go as well.
	page_frag_cache_drain(&nc);
	EXPECT_EQ(free_pages_now(), 7 * 1024) << "every block back";
}

TEST_F(PageAlloc, FragmentationMeasures)
{
	zone z = {};
	// Writes only the block counts, which are all that the two measures are given; the zone is
	// never set up. Clearing every order first keeps the cases independent.
	auto set = [&](std::vector<std::pair<unsigned, unsigned long>> counts)
		       NO_THREAD_SAFETY_ANALYSIS {
			       for (free_area &a : z.free_area)
				       a.nr_free = 0;
			       for (auto [o, n] : counts)
				       z.free_area[o].nr_free = n;
		       };
	set({{0, 1}, {2, 1}});
	// The order-2 block can serve an order-1 request, so fragmentation is not a problem and the
	// index is the fixed -1000.
	EXPECT_EQ(zone_fragmentation_index(&z, 1), -1000);
	// One of the five free pages is in a block too small for order 1: 1 / 5 = 20 percent.
	EXPECT_EQ(zone_extfrag_percent(&z, 1), 20);
	set({{0, 8}});
	// Eight single pages would be enough for order 3 but lie apart: 1000 - (1000 + 8 * 1000 / 8) /
	// 8 = 750. Values near 1000 blame fragmentation, values near 0 a lack of memory.
	EXPECT_EQ(zone_fragmentation_index(&z, 3), 750);
	set({});
	// With no free block at all both measures return 0 and do not divide by a zero total.
	EXPECT_EQ(zone_fragmentation_index(&z, 3), 0);
	EXPECT_EQ(zone_extfrag_percent(&z, 3), 0);
}

TEST_F(PageAlloc, Settings)
{
	boot(8192);
	ASSERT_EQ(percpu_pagelist_high_fraction_write(8), 0);
	EXPECT_EQ(percpu_pagelist_high_fraction, 8);
	EXPECT_EQ(percpu_pagelist_high_fraction_write(5), -EINVAL);
	EXPECT_EQ(percpu_pagelist_high_fraction, 8) << "the old value stays";
	ASSERT_EQ(percpu_pagelist_high_fraction_write(0), 0);
	EXPECT_EQ(watermark_scale_factor_write(0), -EINVAL);
	EXPECT_EQ(watermark_scale_factor_write(3001), -EINVAL);

	ASSERT_EQ(min_free_kbytes_write(2000), 0);
	// 2000 KB at 4 KB a page are 500 pages.
	EXPECT_EQ(normal_zone()->watermark[WMARK_MIN], 500u);
	printk_capture cap;
	// The computed default must not replace a value that the user wrote, so it only logs what it
	// would have chosen.
	calculate_min_free_kbytes();
	EXPECT_EQ(min_free_kbytes, 2000);
	EXPECT_TRUE(cap.contains("min_free_kbytes is not updated to "));
	EXPECT_TRUE(cap.contains("because user defined value 2000 is preferred"));
}

/* The same rules through the "vm" settings, as written on the command line. */
TEST_F(PageAlloc, SettingsThroughTheRegistry)
{
	boot(8192);
	sysctl_table_header *settings = register_sysctl_sz("vm", vm_memory_sysctls, 11);
	ASSERT_NE(settings, nullptr);
	printk_capture log;
	// Each row lists the values expected after its line, and state carries over from row to row.
	// Writing overcommit_kbytes zeroes the ratio and writing the ratio zeroes the kbytes, so one
	// of the two rules at a time.
	const struct {
		const char *line;
		int fraction, policy, ratio;
		unsigned long kbytes;
	} steps[] = {
	    {"sysctl.vm.percpu_pagelist_high_fraction=5", 0, 0, 50, 0}, /* refused */
	    {"sysctl.vm.percpu_pagelist_high_fraction=8", 8, 0, 50, 0},
	    {"sysctl.vm.overcommit_kbytes=4096", 8, 0, 0, 4096},
	    {"sysctl.vm.overcommit_ratio=60", 8, 0, 60, 0},
	    {"sysctl.vm.overcommit_memory=3", 8, 0, 60, 0}, /* out of 0-2 */
	    {"sysctl.vm.overcommit_memory=2", 8, 2, 60, 0},
	};
	for (const auto &st : steps) {
		do_sysctl_args(st.line);
		EXPECT_EQ(percpu_pagelist_high_fraction, st.fraction) << st.line;
		EXPECT_EQ(sysctl_overcommit_memory, st.policy) << st.line;
		EXPECT_EQ(sysctl_overcommit_ratio, st.ratio) << st.line;
		EXPECT_EQ(sysctl_overcommit_kbytes, st.kbytes) << st.line;
	}
	EXPECT_FALSE(log.contains("parameter not found")) << log.text();

	// Two settings in one line. The second is out of range and is refused without undoing the
	// first, so the scale factor stays at 10.
	do_sysctl_args("sysctl.vm.min_free_kbytes=2000 sysctl.vm.watermark_scale_factor=0");
	EXPECT_EQ(normal_zone()->watermark[WMARK_MIN], 500u) << "watermarks recomputed";
	EXPECT_EQ(min_free_kbytes_user, 2000);
	EXPECT_EQ(watermark_scale_factor, 10);

	const sysctl_table_entry *ratio = sysctl_entry_find("vm/lowmem_reserve_ratio");
	ASSERT_NE(ratio, nullptr);
	char text[] = "16\t4";
	size_t len = strlen(text);
	s64 pos = 0;
	// The second argument, 1, makes this a write. The length and position are passed by pointer
	// and may be changed, so both are set again before the next call.
	EXPECT_EQ(ratio->proc_handler(ratio, 1, text, &len, &pos), 0);
	EXPECT_EQ(lowmem_reserve_ratio[0], 16);
	EXPECT_EQ(lowmem_reserve_ratio[1], 4);
	char negative[] = "-1\t0";
	len = strlen(negative);
	pos = 0;
	EXPECT_NE(ratio->proc_handler(ratio, 1, negative, &len, &pos), 0);
	EXPECT_EQ(lowmem_reserve_ratio[0], 16) << "a refused vector changes nothing";

	// The table is taken out and the values are put back by hand, since neither boot nor TearDown
	// resets the overcommit settings or the reserve ratios.
	unregister_sysctl_table(settings);
	sysctl_overcommit_memory = OVERCOMMIT_GUESS;
	sysctl_overcommit_ratio = 50;
	lowmem_reserve_ratio[0] = 32;
	lowmem_reserve_ratio[1] = 0;
}

TEST_F(PageAlloc, BulkFillsEveryEmptySlot)
{
	boot(8192);
	page *keep = alloc_page(GFP_KERNEL);
	page *arr[8] = {keep, keep, nullptr, nullptr, keep, nullptr, nullptr, nullptr};
	// The result counts the filled slots from the start of the array, including those that were
	// full before the call, so it is 8 with only five pages allocated.
	EXPECT_EQ(alloc_pages_bulk_noprof(GFP_KERNEL, -1, 8, arr), 8u);
	std::set<page *> distinct;
	for (page *p : arr) {
		ASSERT_NE(p, nullptr);
		distinct.insert(p);
	}
	EXPECT_EQ(distinct.size(), 6u) << "five new pages beside the kept one";
	EXPECT_EQ(alloc_pages_bulk_noprof(GFP_KERNEL, -1, 8, arr), 8u) << "already full";
}

TEST_F(PageAlloc, EveryFreePageOnceAndNoReservation)
{
	// Without the reserved top pageblock, the pages around the memory map are handed over too, so
	// free memory ends in blocks of many sizes right next to reserved pages.
	boot(8192, false);
	long start = free_pages_now();
	std::vector<page *> got;
	// __GFP_MEMALLOC ignores the watermarks, so the loop drains the zone to its last page and the
	// number of pages can be compared with the free count.
	while (page *p = alloc_pages(GFP_KERNEL | __GFP_MEMALLOC | __GFP_NOWARN, 0))
		got.push_back(p);
	EXPECT_EQ(long(got.size()), start);
	std::set<unsigned long> pfns;
	for (page *p : got) {
		unsigned long pfn = page_to_pfn(p);
		EXPECT_TRUE(pfns.insert(pfn).second) << "pfn " << pfn << " twice";
		EXPECT_FALSE(memblock_range_overlaps_reserved(pfn * PAGE_SIZE, PAGE_SIZE))
		    << "pfn " << pfn << " is reserved";
	}
	for (page *p : got)
		__free_pages(p, 0);
	EXPECT_EQ(free_pages_now(), start);
	// Division rounds down: pages beyond the last whole pageblock stay in smaller blocks and are
	// not counted at order 10.
	EXPECT_EQ(nr_free_at(normal_zone(), 10), unsigned(start / 1024)) << "merged back";
}

TEST_F(PageAlloc, ZeroedAndCompoundPages)
{
	boot(8192);
	page *p = alloc_pages(GFP_KERNEL, 0);
	// Dirties a page and frees it, so that the free lists hold memory that is not zero and a
	// missing clear can show up.
	memset(page_address(p), 0xaa, PAGE_SIZE);
	__free_pages(p, 0);
	unsigned long addr = get_zeroed_page_noprof(GFP_KERNEL);
	ASSERT_NE(addr, 0u);
	EXPECT_EQ(reinterpret_cast<u8 *>(addr)[100], 0);
	free_pages(addr, 0);

	folio *f = __folio_alloc_noprof(GFP_KERNEL, 3, -1, nullptr);
	ASSERT_NE(f, nullptr);
	EXPECT_EQ(folio_order(f), 3u);
	page *head = &f->head;
	// Order 3 is 8 pages, so index 5 is a tail page, which must lead back to the head and carry
	// the tail marker in its mapping.
	EXPECT_EQ(compound_head(&head[5]), head);
	EXPECT_EQ(reinterpret_cast<unsigned long>(head[5].mapping), TAIL_MAPPING);
	// Switched on for this one free, which then verifies every tail page. An empty log means that
	// none was reported.
	page_checks_enabled = true;
	printk_capture cap;
	__free_pages(head, 3);
	EXPECT_EQ(cap.text(), "");
	page_checks_enabled = false;
	EXPECT_EQ(free_pages_now(), 7 * 1024) << "tail checks passed, block freed";

	// Three pages are cut from an order-2 block of four.
	void *exact = alloc_pages_exact_noprof(3 * PAGE_SIZE, GFP_KERNEL);
	ASSERT_NE(exact, nullptr);
	EXPECT_EQ(free_pages_now(), 7 * 1024 - 3) << "the fourth page went back";
	free_pages_exact(exact, 3 * PAGE_SIZE);
	EXPECT_EQ(free_pages_now(), 7 * 1024);
	EXPECT_EQ(alloc_pages_exact_noprof(0, GFP_KERNEL), nullptr) << "no page for no bytes";
	EXPECT_EQ(free_pages_now(), 7 * 1024);
	// 0xfffff000 bytes are 1048575 pages, which need order 20, far above the limit of 10.
	EXPECT_EQ(alloc_pages_exact_noprof(0xfffff000u, GFP_KERNEL | __GFP_NOWARN), nullptr)
	    << "more than the largest order";
}

std::string proc_text(const seq_iterator_ops *ops)
{
	// One megabyte, meant to hold a whole text in one read. A negative result fails the
	// expectation and yields an empty string, so the caller's searches fail without reading past
	// the data.
	std::vector<char> buf(1 << 20);
	ssize_t n = seq_file_read_all(ops, nullptr, buf.data(), buf.size());
	EXPECT_GE(n, 0);
	return std::string(buf.data(), n > 0 ? size_t(n) : 0);
}

void *heap_alloc(size_t size)
{
	return malloc(size);
}
void heap_free(const void *p)
{
	free(const_cast<void *>(p));
}

TEST_F(PageAlloc, FreeingAReservationOnceTheHeapRunsReleasesItsPages)
{
	boot(8192, true, false);
	// Reserved between set-up and the hand-over, so these four pages are passed over when the free
	// lists are filled.
	ASSERT_EQ(memblock_reserve(4096 * PAGE_SIZE, 4 * PAGE_SIZE), 0);
	memory_core_set_up();
	long before = free_pages_now();
	// Takes two pages out of the reservation table without giving them to the page allocator, so
	// the free count stands still.
	ASSERT_EQ(memblock_phys_free(4096 * PAGE_SIZE, 2 * PAGE_SIZE), 0);
	EXPECT_EQ(free_pages_now(), before) << "before the heap: the table only";
	static const memblock_heap_ops heap = {heap_alloc, heap_free};
	// Registering a heap is what switches memblock_phys_free over: from here on a freed range also
	// goes to the free lists.
	memblock_heap_set(&heap);
	ASSERT_EQ(memblock_phys_free(4098 * PAGE_SIZE, 2 * PAGE_SIZE), 0);
	EXPECT_EQ(free_pages_now(), before + 2);
	EXPECT_FALSE(memblock_range_overlaps_reserved(4096 * PAGE_SIZE, 4 * PAGE_SIZE));
	// The registration is global, so it is removed for the tests that follow.
	memblock_heap_set(nullptr);
}

TEST_F(PageAlloc, LargeHashTables)
{
	boot(8192, true, false);
	printk_capture cap;
	unsigned shift = 0, mask = 0;
	/* 8192 kernel pages at one entry per 16 KB (scale 14): 2048 entries. */
	void *t =
	    large_hash_table_alloc("Test", 8, 0, 14, HASH_EARLY | HASH_ZERO, &shift, &mask, 0, 0);
	ASSERT_NE(t, nullptr);
	EXPECT_EQ(shift, 11u);
	EXPECT_EQ(mask, 2047u);
	EXPECT_TRUE(cap.contains("Test hash table entries: 2048 (order: 2, 16384 bytes, linear)"))
	    << cap.text();
	memory_core_set_up();
	cap.clear();
	// Now the page allocator is running. 512 entries of 4 bytes are 2048 bytes, which fit one
	// page, and the mask pointer may be null when the caller does not need it.
	void *u = large_hash_table_alloc("Late", 4, 1000, 0, 0, &shift, nullptr, 0, 512);
	ASSERT_NE(u, nullptr);
	EXPECT_EQ(shift, 9u) << "rounded up to 1024, then the high limit";
	EXPECT_TRUE(cap.contains("Late hash table entries: 512 (order: 0, 2048 bytes, linear)"))
	    << cap.text();
}

TEST_F(PageAlloc, ProcTexts)
{
	boot(8192);
	std::string vmstat = proc_text(&vmstat_seq_ops);
	// The searched line is 14 characters long, so a match at size - 14 is the very end of the
	// text.
	EXPECT_EQ(vmstat.rfind("nr_unstable 0\n"), vmstat.size() - 14) << "always last";
	EXPECT_EQ(vmstat.find("nr_free_pages 7168\n"), 0u);
	EXPECT_NE(vmstat.find("\npgalloc_normal 0\n"), std::string::npos);
	EXPECT_EQ(std::count(vmstat.begin(), vmstat.end(), '\n'), 141);

	// One column for each order from 0 to 10, with the seven whole pageblocks in the last.
	EXPECT_EQ(proc_text(&buddyinfo_seq_ops),
		  "Node 0, zone   Normal      0      0      0      0      0      0      0      0 "
		  "     0      0      7 \n");
	std::string pti = proc_text(&pagetypeinfo_seq_ops);
	EXPECT_EQ(pti.find("Page block order: 10\nPages per block:  1024\n\n"), 0u) << pti;
	EXPECT_NE(pti.find("Node    0, zone   Normal, type      Movable      0      0"),
		  std::string::npos);
	// This part counts pageblocks by type, free or not: all 8 are Movable, the reserved top one
	// included.
	EXPECT_NE(pti.find("Node 0, zone   Normal            0            8 "), std::string::npos)
	    << pti;
	std::string zi = proc_text(&zoneinfo_seq_ops);
	EXPECT_EQ(zi.find("Node 0, zone   Normal\n  per-node stats\n      nr_inactive_anon 0"), 0u)
	    << zi;
	EXPECT_NE(zi.find("\n  pages free     7168\n"), std::string::npos);
	EXPECT_NE(zi.find("Node 0, zone  Movable\n  pages free     0"), std::string::npos);
}

TEST_F(PageAlloc, PagetypeCountsStopAt100000)
{
	zone z = {};
	z.name = "Normal";
	// One more than the cap of 100000, so the count has to stop and print the > sign. It is
	// static, which keeps so large an array off the stack.
	static std::vector<page> many(100001);
	{
		zone_lock_guard guard(&z);
		// This zone never went through set-up, so each list head is linked to itself before
		// anything walks or extends it.
		for (free_area &a : z.free_area)
			for (list_head &l : a.free_list)
				INIT_LIST_HEAD(&l);
		for (page &p : many)
			list_add(&p.lru, &z.free_area[0].free_list[MIGRATE_UNMOVABLE]);
	}
	std::vector<char> buf(4096);
	// A hand-built output buffer: the show function appends to it and count tells how much was
	// written.
	seq_file m = {};
	m.buf = buf.data();
	m.size = u32(buf.size());
	zone_pagetype_counts_show(&m, &z);
	std::string text(m.buf, m.count);
	EXPECT_EQ(text.find("Node    0, zone   Normal, type    Unmovable >100000      0"), 0u)
	    << text;
}

} // namespace
