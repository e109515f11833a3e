/*
 * Swap-in faults on a fake address space over an area on a RAM-backed
 * disk: pages go out through the real unmap and write paths and come back
 * by faulting on their swap entries, by a fork's child, and by swapoff's
 * walk; free advice gives back the slots of swapped-out pages.
 */
#include "area_test_fixture.h"
#include "internal.h"
#include "swap_test_disk.h"

#include <vector>

#include <asm/thread_info.h>
#include <norva/err.h>
#include <norva/lru.h>
#include <norva/madvise.h>
#include <norva/migrate.h>
#include <norva/mm_helpers.h>
#include <norva/vmscan.h>
#include <norva/slab.h>
#include <norva/swap_area.h>
#include <norva/writeback.h>

namespace
{

constexpr unsigned long BASE = 0x10000000;
constexpr u32 ANON_RW = VM_READ | VM_WRITE | VM_MAYREAD | VM_MAYWRITE;

struct SwapFault : AddressSpace {
	swap_test_disk disk;
	swap_area *sa = nullptr;

	void SetUp() override
	{
		AddressSpace::SetUp();
		if (HasFatalFailure())
			return;
		disk.set_up(64);
		ASSERT_EQ(swap_io_pool_init(), 0);
		sa = make_area(64);
	}
	void TearDown() override
	{
		write_unlock();
		mm_teardown_areas(&mm);
		write_lock();
		lru_drain_local_batches();
		swap_test_area_drop(sa);
		disk.tear_down();
		AddressSpace::TearDown();
	}

	swap_area *make_area(u32 max)
	{
		swap_area *a = disk.area(max);
		EXPECT_NE(a, nullptr);
		swap_area_enable(a, -1);
		return a;
	}

	folio *folio_at(unsigned long addr)
	{
		return page_folio(pfn_to_page(pte_pfn(entry_at(addr))));
	}
	u8 *bytes_at(unsigned long addr)
	{
		return static_cast<u8 *>(page_address(pfn_to_page(pte_pfn(entry_at(addr)))));
	}
	/* A written page at addr filled with fill. */
	void fill(vm_area_struct *a, unsigned long addr, u8 value)
	{
		write_fault(a, addr);
		memset(bytes_at(addr), value, PAGE_SIZE);
	}
	/* The page at addr goes to its slot as reclaim sends it; keep_cached leaves the folio. */
	u32 swap_out(unsigned long addr, bool keep_cached = false)
	{
		folio *f = folio_at(addr);
		folio_get(f);
		EXPECT_TRUE(folio_trylock(f));
		EXPECT_EQ(slot_alloc_folio(f), 0);
		u32 entry = folio_swap_entry(f);
		folio_unmap_all(f, 0);
		EXPECT_EQ(folio_mapcount(f), 0);
		swap_io_plug plug = {};
		EXPECT_EQ(swap_write_folio_out(&plug, f), 0);
		swap_write_submit(&plug);
		if (!keep_cached) {
			EXPECT_TRUE(folio_trylock(f));
			swap_cache_remove(f);
			folio_unlock(f);
		}
		folio_put(f);
		return entry;
	}
	u32 fault(vm_area_struct *a, unsigned long addr, u32 flags) NO_THREAD_SAFETY_ANALYSIS
	{
		write_to_read();
		u32 res = mm_fault_resolve(a, addr, PF_REQ_USER | flags);
		read_to_write();
		return res;
	}
	static u32 free_pages()
	{
		u32 total, free;
		swap_fill_sysinfo(&total, &free);
		return free;
	}
	void set_entry(unsigned long addr, ppc_pte e)
	{
		static_cast<ppc_pte *>(__va(*mm_dir_entry(&mm, addr)))[pte_index(addr)] = e;
	}
	int advise(unsigned long start, unsigned long len, int advice) NO_THREAD_SAFETY_ANALYSIS
	{
		write_unlock();
		int res = madvise_checked(&mm, start, len, advice);
		write_lock();
		return res;
	}
	static bool all_bytes(const u8 *p, u8 v)
	{
		for (unsigned k = 0; k < PAGE_SIZE; k++)
			if (p[k] != v)
				return false;
		return true;
	}
};

TEST_F(SwapFault, AWriteOnAnExclusiveEntryMapsWritableAndFreesTheSlot)
{
	vm_area_struct *a = add_area(BASE, 2, ANON_RW);
	fill(a, BASE, 0x5a);
	u32 free_before = free_pages();
	u32 entry = swap_out(BASE);
	EXPECT_TRUE(entry_at(BASE) & PTE_SWP_EXCLUSIVE);
	EXPECT_EQ(free_pages(), free_before - 1);
	EXPECT_EQ(mm.rss[MM_SWAPENTS], 1);
	EXPECT_EQ(mm.rss[MM_ANONPAGES], 0);
	u64 major = vm_event_states[VE_PGMAJFAULT], reuse = vm_event_states[VE_PGREUSE];

	EXPECT_EQ(fault(a, BASE, PF_REQ_WRITE), FAULT_RES_MAJOR);
	ppc_pte e = entry_at(BASE);
	ASSERT_TRUE(pte_present(e));
	EXPECT_TRUE(e & _PAGE_RW);
	EXPECT_TRUE(e & _PAGE_DIRTY);
	EXPECT_TRUE(all_bytes(bytes_at(BASE), 0x5a)) << "the page came back intact";
	EXPECT_EQ(slot_count_of(entry), 0u);
	EXPECT_EQ(free_pages(), free_before) << "the slot is free again";
	EXPECT_FALSE(folio_test_flag(folio_at(BASE), PG_swapcache));
	EXPECT_TRUE(folio_test_anon(folio_at(BASE)));
	EXPECT_EQ(mm.rss[MM_SWAPENTS], 0);
	EXPECT_EQ(mm.rss[MM_ANONPAGES], 1);
	EXPECT_EQ(vm_event_states[VE_PGMAJFAULT], major + 1);
	EXPECT_EQ(vm_event_states[VE_PGREUSE], reuse) << "no write-protect fault ran";
}

TEST_F(SwapFault, AReadOnASharedEntryMapsReadOnlyAndTheWriteReusesIt)
{
	vm_area_struct *a = add_area(BASE, 2, ANON_RW);
	fill(a, BASE, 0x33);
	u32 entry = swap_out(BASE);
	set_entry(BASE, entry_at(BASE) & ~PTE_SWP_EXCLUSIVE);

	EXPECT_EQ(fault(a, BASE, 0), FAULT_RES_MAJOR);
	ppc_pte e = entry_at(BASE);
	ASSERT_TRUE(pte_present(e));
	EXPECT_FALSE(e & _PAGE_RW);
	EXPECT_TRUE(all_bytes(bytes_at(BASE), 0x33));
	EXPECT_EQ(slot_count_of(entry), 0u) << "the entry's reference went";
	EXPECT_TRUE(folio_test_flag(folio_at(BASE), PG_swapcache))
	    << "swap is not half used: the copy in the slot stays";

	u64 reuse = vm_event_states[VE_PGREUSE];
	folio *f = folio_at(BASE);
	EXPECT_EQ(fault(a, BASE, PF_REQ_WRITE), 0u);
	EXPECT_TRUE(entry_at(BASE) & _PAGE_RW);
	EXPECT_EQ(folio_at(BASE), f) << "reused, not copied";
	EXPECT_EQ(vm_event_states[VE_PGREUSE], reuse + 1);
}

TEST_F(SwapFault, WithSwapMoreThanHalfUsedTheSwapInFreesItsCacheSlot)
{
	/* A second, small area takes the pages so that it is more than half used. */
	swap_test_area_drop(sa);
	sa = make_area(8);
	vm_area_struct *a = add_area(BASE, 5, ANON_RW);
	for (unsigned k = 0; k < 5; k++)
		fill(a, BASE + k * PAGE_SIZE, u8(k + 1));
	u32 entries[5];
	for (unsigned k = 0; k < 5; k++)
		entries[k] = swap_out(BASE + k * PAGE_SIZE);
	ASSERT_TRUE(swap_half_used());
	set_entry(BASE, entry_at(BASE) & ~PTE_SWP_EXCLUSIVE);
	EXPECT_EQ(fault(a, BASE, 0), FAULT_RES_MAJOR);
	EXPECT_TRUE(all_bytes(bytes_at(BASE), 1));
	EXPECT_FALSE(folio_test_flag(folio_at(BASE), PG_swapcache));
	EXPECT_EQ(slot_count_of(entries[0]), 0u);
}

TEST_F(SwapFault, AnEntryOfAnAreaSwitchedOffReturnsZeroAndStays)
{
	vm_area_struct *a = add_area(BASE, 1, ANON_RW);
	fill(a, BASE, 0x11);
	u32 entry = swap_out(BASE);
	ppc_pte before = entry_at(BASE);
	swap_area_disable(sa);
	swap_area_kill_users(sa);
	EXPECT_EQ(fault(a, BASE, PF_REQ_WRITE), 0u);
	EXPECT_EQ(entry_at(BASE), before);
	/* Back on, so that teardown can give the slot back. */
	swap_area_enable(sa, -1);
	EXPECT_EQ(slot_count_of(entry), 1u);
}

TEST_F(SwapFault, AReadErrorIsSIGBUSAndTheEntryStays)
{
	vm_area_struct *a = add_area(BASE, 1, ANON_RW);
	fill(a, BASE, 0x44);
	swap_out(BASE);
	ppc_pte before = entry_at(BASE);
	disk.fail_next = true;
	EXPECT_EQ(fault(a, BASE, 0) & ~FAULT_RES_MAJOR, FAULT_RES_SIGBUS);
	EXPECT_EQ(entry_at(BASE), before);
	EXPECT_EQ(mm.rss[MM_SWAPENTS], 1);
}

/*
 * Read-ahead by address reads the swapped neighbours inside the area and its
 * 4 MB table, below 2 GB and above it (where an address is negative as a long).
 */
TEST_F(SwapFault, AddressReadAheadStopsAtTheTableAndTheAreaEnd)
{
	ASSERT_TRUE(vma_ra_enabled);
	/* The start-up value on a system of more than 4095 pages. */
	int saved_cluster = page_cluster;
	page_cluster = 3;
	for (unsigned long table_end : {0x10400000ul, 0xa0400000ul}) {
		SCOPED_TRACE(table_end);
		const unsigned long start = table_end - 3 * PAGE_SIZE;
		vm_area_struct *a = add_area(start, 6, ANON_RW);
		u32 entries[6];
		for (unsigned k = 0; k < 6; k++)
			fill(a, start + k * PAGE_SIZE, u8(k + 1));
		for (unsigned k = 0; k < 6; k++)
			entries[k] = swap_out(start + k * PAGE_SIZE);
		/* A fresh area counts as four hits: 8 pages around page 1 (kept cached), cut at
		 * the table's end. */
		EXPECT_EQ(fault(a, start + PAGE_SIZE, 0), FAULT_RES_MAJOR);
		const bool cached_after_first[6] = {true, true, true, false, false, false};
		for (unsigned k = 0; k < 6; k++) {
			folio *f = swap_cache_find(entries[k]);
			EXPECT_EQ(f != nullptr, cached_after_first[k]) << "page " << k;
			if (f)
				folio_put(f);
		}
		/* Far from the last fault: half the last window, 4 pages around page 5, cut at the
		 * end. */
		EXPECT_EQ(fault(a, start + 5 * PAGE_SIZE, 0), FAULT_RES_MAJOR);
		folio *f3 = swap_cache_find(entries[3]), *f4 = swap_cache_find(entries[4]);
		EXPECT_EQ(f3, nullptr) << "outside the window";
		EXPECT_NE(f4, nullptr) << "read ahead";
		if (f4)
			folio_put(f4);
		EXPECT_TRUE(all_bytes(bytes_at(start + 5 * PAGE_SIZE), 6));
	}
	page_cluster = saved_cluster;
}

/* Reclaim of an isolated list writes a mapped page to its slot and frees it. */
TEST_F(SwapFault, ReclaimWritesAMappedPageOutAndFreesItAndTheFaultReadsItBack)
{
	vm_area_struct *a = add_area(BASE, 1, ANON_RW);
	fill(a, BASE, 0x6c);
	folio *f = folio_at(BASE);
	lru_drain_local_batches();
	ASSERT_TRUE(folio_isolate_from_lru(f));
	reclaim_request rr = {};
	rr.gfp_mask = GFP_KERNEL;
	rr.flags = RR_MAY_UNMAP | RR_MAY_WRITEPAGE | RR_MAY_SWAP;
	reclaim_list_stats st;
	LIST_HEAD(list);
	list_add(&f->head.lru, &list);
	write_unlock();
	/* The disk completes at once: written and freed in one pass. */
	EXPECT_EQ(reclaim_isolated_folios(&list, &contig_page_data, &rr, &st, true), 1u);
	EXPECT_EQ(disk.writes, 1u);
	ppc_pte out = entry_at(BASE);
	u32 entry = swap_entry_make(pte_swp_type(out), pte_swp_offset(out));
	EXPECT_NE(swap_cache_shadow_of(entry), 0u) << "the slot keeps a working-set shadow";
	long refaults = node_stat[NS_WORKINGSET_REFAULT_ANON];
	EXPECT_TRUE(list_empty(&list));
	write_lock();
	ppc_pte e = entry_at(BASE);
	EXPECT_FALSE(pte_present(e));
	EXPECT_EQ(fault(a, BASE, 0), FAULT_RES_MAJOR);
	EXPECT_TRUE(all_bytes(bytes_at(BASE), 0x6c));
	EXPECT_EQ(node_stat[NS_WORKINGSET_REFAULT_ANON], refaults + 1) << "read back: a refault";
}

/*
 * A written-out page reclaim must keep (another reference holds it) loses
 * the reclaim mark, which is also the read-ahead mark: its next hit in the
 * swap cache is no read-ahead hit.
 */
TEST_F(SwapFault, APageReclaimKeepsAfterItsWriteOutCarriesNoReadAheadMark)
{
	vm_area_struct *a = add_area(BASE, 1, ANON_RW);
	fill(a, BASE, 0);
	folio *f = folio_at(BASE);
	folio_get(f);
	lru_drain_local_batches();
	ASSERT_TRUE(folio_isolate_from_lru(f));
	reclaim_request rr = {};
	rr.gfp_mask = GFP_KERNEL;
	rr.flags = RR_MAY_UNMAP | RR_MAY_WRITEPAGE | RR_MAY_SWAP;
	reclaim_list_stats st;
	LIST_HEAD(list);
	list_add(&f->head.lru, &list);
	write_unlock();
	EXPECT_EQ(reclaim_isolated_folios(&list, &contig_page_data, &rr, &st, true), 0u);
	EXPECT_EQ(disk.writes, 0u) << "a page of zeros is only marked in its slot";
	EXPECT_TRUE(folio_test_flag(f, PG_swapcache));
	EXPECT_FALSE(folio_test_flag(f, PG_reclaim));
	(void)lru_putback_isolated(&node_lru_lists, &list);
	write_lock();
	EXPECT_FALSE(pte_present(entry_at(BASE)));
	unsigned long hits = vm_event_states[VE_SWAP_RA_HIT];
	EXPECT_EQ(fault(a, BASE, 0), 0u) << "found in the swap cache";
	EXPECT_EQ(vm_event_states[VE_SWAP_RA_HIT], hits);
	EXPECT_TRUE(all_bytes(bytes_at(BASE), 0));
	folio_put(f);
}

TEST_F(SwapFault, AForkedChildReadsTheSharedEntryAndSwapoffBringsTheRestBack)
{
	vm_area_struct *a = add_area(BASE, 3, ANON_RW);
	for (unsigned k = 0; k < 3; k++)
		fill(a, BASE + k * PAGE_SIZE, u8(0xa0 + k));
	u32 entries[3];
	for (unsigned k = 0; k < 3; k++)
		entries[k] = swap_out(BASE + k * PAGE_SIZE);

	mm_struct child = {};
	ASSERT_EQ(mm_fields_init(&child, get_current()), &child);
	ASSERT_EQ(mm_dup_areas(&child, &mm), 0);
	write_lock();
	EXPECT_FALSE(entry_at(BASE) & PTE_SWP_EXCLUSIVE) << "shared with the child: no mark";
	EXPECT_EQ(slot_count_of(entries[0]), 2u);
	vm_area_struct *ca = mm_find_vma_at_or_after(&child, BASE);
	ASSERT_NE(ca, nullptr);
	down_read(&child.map_lock);
	EXPECT_EQ(mm_fault_resolve(ca, BASE, PF_REQ_USER), FAULT_RES_MAJOR);
	up_read(&child.map_lock);
	ppc_pte *ctable = static_cast<ppc_pte *>(__va(*mm_dir_entry(&child, BASE)));
	ppc_pte ce = ctable[pte_index(BASE)];
	ASSERT_TRUE(pte_present(ce));
	EXPECT_FALSE(ce & _PAGE_RW) << "not exclusive: read-only";
	EXPECT_TRUE(all_bytes(static_cast<u8 *>(page_address(pfn_to_page(pte_pfn(ce)))), 0xa0));
	EXPECT_EQ(slot_count_of(entries[0]), 1u) << "the parent's reference remains";

	/* Swapoff with a signal pending: nothing is brought back, the area stays in use. */
	write_unlock();
	swap_area_disable(sa);
	task_struct *me = get_current();
	thread_flags_set(&me->thread_info, THREAD_SIGNAL_PENDING);
	EXPECT_EQ(swap_area_unuse(sa), -ERESTARTSYS);
	thread_flags_clear(&me->thread_info, THREAD_SIGNAL_PENDING);
	EXPECT_NE(sa->inuse & ~AREA_OFF_LIST, 0u);
	swap_area_enable(sa, -1);
	EXPECT_TRUE(sa->flags & AREA_WRITABLE);

	/* Without one every page comes back, in both spaces. */
	swap_area_disable(sa);
	EXPECT_EQ(swap_area_unuse(sa), 0);
	EXPECT_EQ(sa->inuse & ~AREA_OFF_LIST, 0u);
	write_lock();
	for (unsigned k = 0; k < 3; k++) {
		ppc_pte e = entry_at(BASE + k * PAGE_SIZE);
		ASSERT_TRUE(pte_present(e)) << k;
		EXPECT_TRUE(all_bytes(bytes_at(BASE + k * PAGE_SIZE), u8(0xa0 + k))) << k;
	}
	EXPECT_EQ(mm.rss[MM_SWAPENTS], 0);
	EXPECT_EQ(mm.rss[MM_ANONPAGES], 3);
	EXPECT_EQ(child.rss[MM_SWAPENTS], 0);
	swap_area_enable(sa, -1);
	write_unlock();
	mm_teardown_areas(&child);
	write_lock();
}

/*
 * The out-of-memory killer as swapoff's read-in meets it: it notes the
 * users the space has at that moment, then the "victim's end" gives the
 * memory the test took back.
 */
mm_struct *oom_space;
int oom_space_users = -1;
unsigned oom_kills;
std::vector<page *> *oom_taken;

bool oom_kill_note(zone_ref_list *, nodemask *, gfp_mask, unsigned)
{
	oom_kills++;
	oom_space_users = oom_space->users;
	for (page *p : *oom_taken)
		__free_page(p);
	oom_taken->clear();
	return true;
}

/*
 * Swapoff out of memory: its read-in may get the space's owner killed,
 * whose end alone gives the memory back. While it waits the walk holds
 * no user of the space (which would hold that end off), and takes the
 * space back afterwards to map the page.
 */
TEST_F(SwapFault, SwapoffWaitsForMemoryWithoutHoldingTheSpace)
{
	vm_area_struct *a = add_area(BASE, 2, ANON_RW);
	fill(a, BASE, 0x5a);
	fill(a, BASE + PAGE_SIZE, 0x5b);
	(void)swap_out(BASE);
	(void)swap_out(BASE + PAGE_SIZE);
	write_unlock();
	swap_area_disable(sa);
	std::vector<page *> taken;
	while (page *p = alloc_page(GFP_KERNEL | __GFP_NORETRY | __GFP_NOWARN))
		taken.push_back(p);
	ASSERT_FALSE(taken.empty());
	slow_path_ops ops = *mm_slow_ops;
	const slow_path_ops *saved = mm_slow_ops;
	ops.oom_kill = oom_kill_note;
	oom_space = &mm;
	oom_taken = &taken;
	oom_kills = 0;
	slow_path_ops_set(&ops);
	int users = mm.users;
	int err = swap_area_unuse(sa);
	slow_path_ops_set(saved);
	for (page *p : taken)
		__free_page(p);
	EXPECT_EQ(err, 0);
	EXPECT_EQ(oom_kills, 1u);
	EXPECT_EQ(oom_space_users, users) << "only the owner's use while swapoff waits";
	EXPECT_EQ(mm.users, users);
	EXPECT_EQ(sa->inuse & ~AREA_OFF_LIST, 0u);
	write_lock();
	EXPECT_TRUE(all_bytes(bytes_at(BASE), 0x5a));
	EXPECT_TRUE(all_bytes(bytes_at(BASE + PAGE_SIZE), 0x5b));
	EXPECT_EQ(mm.rss[MM_SWAPENTS], 0);
	swap_area_enable(sa, -1);
}

/*
 * Will-need advice reads ahead: with no memory to take it calls no
 * out-of-memory killer and reads nothing, and once memory is back it
 * reads the swapped pages into the swap cache.
 */
TEST_F(SwapFault, WillNeedShortOfMemoryReadsNothingAndKillsNoOne)
{
	constexpr int MADV_WILLNEED = 3;
	vm_area_struct *a = add_area(BASE, 2, ANON_RW);
	fill(a, BASE, 0x61);
	fill(a, BASE + PAGE_SIZE, 0x62);
	(void)swap_out(BASE);
	(void)swap_out(BASE + PAGE_SIZE);
	ppc_pte e;
	unsigned long at = BASE;
	ASSERT_TRUE(pte_peek(&mm, &at, &e) && !pte_present(e));
	u32 entry = swap_entry_make(pte_swp_type(e), pte_swp_offset(e));
	std::vector<page *> taken;
	while (page *p = alloc_page(GFP_KERNEL | __GFP_NORETRY | __GFP_NOWARN))
		taken.push_back(p);
	slow_path_ops ops = *mm_slow_ops;
	const slow_path_ops *saved = mm_slow_ops;
	ops.oom_kill = oom_kill_note;
	oom_space = &mm;
	oom_taken = &taken;
	oom_kills = 0;
	slow_path_ops_set(&ops);
	EXPECT_EQ(advise(BASE, 2 * PAGE_SIZE, MADV_WILLNEED), 0);
	slow_path_ops_set(saved);
	EXPECT_EQ(oom_kills, 0u);
	folio *cached = swap_cache_find(entry);
	EXPECT_EQ(cached, nullptr) << "no memory, no read";
	if (cached)
		folio_put(cached);
	for (page *p : taken)
		__free_page(p);

	EXPECT_EQ(advise(BASE, 2 * PAGE_SIZE, MADV_WILLNEED), 0);
	cached = swap_cache_find(entry);
	EXPECT_NE(cached, nullptr);
	if (cached)
		folio_put(cached);
}

/*
 * The list swapoff walks: a space joins it when a page goes out or a fork
 * copies an entry, not while it has no users left (reclaim meeting a space
 * in its teardown), and leaves it when its areas are torn down.
 */
TEST_F(SwapFault, OnlySpacesWithUsersJoinTheSwapListAndTeardownTakesThemOff)
{
	vm_area_struct *a = add_area(BASE, 2, ANON_RW);
	fill(a, BASE, 0x31);
	fill(a, BASE + PAGE_SIZE, 0x32);
	(void)swap_out(BASE);
	EXPECT_FALSE(list_empty(&mm.swap_link)) << "a page went out";

	swap_mm_forget(&mm);
	int users = mm.users;
	mm.users = 0;
	(void)swap_out(BASE + PAGE_SIZE);
	EXPECT_TRUE(list_empty(&mm.swap_link)) << "no users: not put back";
	mm.users = users;

	mm_struct child = {};
	ASSERT_EQ(mm_fields_init(&child, get_current()), &child);
	ASSERT_EQ(mm_dup_areas(&child, &mm), 0);
	write_lock();
	EXPECT_FALSE(list_empty(&child.swap_link)) << "the fork copied swap entries";
	write_unlock();
	mm_teardown_areas(&child);
	write_lock();
	EXPECT_TRUE(list_empty(&child.swap_link));
}

/*
 * Free advice (8) over swap entries: a run for consecutive slots, a lone
 * entry after a present page, a poison marker and a guard entry. The slots
 * come back, the entries go (the pages read zero), the guard stays.
 */
TEST_F(SwapFault, FreeAdviceGivesBackSwapSlotsAndKeepsGuardEntries)
{
	constexpr int MADV_FREE = 8;
	vm_area_struct *a = add_area(BASE, 8, ANON_RW);
	u32 free_before = free_pages();
	for (unsigned k = 0; k < 5; k++)
		fill(a, BASE + k * PAGE_SIZE, u8(0x10 + k));
	u32 first = swap_out(BASE);
	EXPECT_EQ(swap_out(BASE + PAGE_SIZE), first + 1);
	EXPECT_EQ(swap_out(BASE + 2 * PAGE_SIZE), first + 2);
	(void)swap_out(BASE + 4 * PAGE_SIZE);
	set_entry(BASE + 6 * PAGE_SIZE, pte_make_swp(SWP_MARKER, PTE_MARKER_POISONED));
	const ppc_pte guard = pte_make_swp(SWP_MARKER, PTE_MARKER_GUARD);
	set_entry(BASE + 7 * PAGE_SIZE, guard);
	EXPECT_EQ(mm.rss[MM_SWAPENTS], 4);
	EXPECT_EQ(free_pages(), free_before - 4);

	EXPECT_EQ(advise(BASE, 8 * PAGE_SIZE, MADV_FREE), 0);
	EXPECT_EQ(free_pages(), free_before) << "every slot came back";
	EXPECT_EQ(mm.rss[MM_SWAPENTS], 0);
	for (unsigned k : {0u, 1u, 2u, 4u, 6u})
		EXPECT_TRUE(pte_none(entry_at(BASE + k * PAGE_SIZE))) << "page " << k;
	EXPECT_TRUE(pte_present(entry_at(BASE + 3 * PAGE_SIZE)));
	EXPECT_EQ(entry_at(BASE + 7 * PAGE_SIZE) & ~u32(_PAGE_HASHPTE), guard);
	EXPECT_EQ(fault(a, BASE, PF_REQ_WRITE), 0u) << "no swap-in: the page is gone";
	EXPECT_TRUE(all_bytes(bytes_at(BASE), 0));
	set_entry(BASE + 7 * PAGE_SIZE, 0);
}

/* A page mapped from the swap cache loses its swap copy, and with it the slot. */
TEST_F(SwapFault, FreeAdviceDropsTheSwapCopyOfAMappedSwapCacheFolio)
{
	constexpr int MADV_FREE = 8;
	vm_area_struct *a = add_area(BASE, 1, ANON_RW);
	u32 free_before = free_pages();
	fill(a, BASE, 0x3c);
	u32 entry = swap_out(BASE, true);
	EXPECT_EQ(fault(a, BASE, 0), 0u);
	folio *f = folio_at(BASE);
	ASSERT_TRUE(folio_test_flag(f, PG_swapcache));
	EXPECT_EQ(free_pages(), free_before - 1) << "the cache keeps the slot";

	EXPECT_EQ(advise(BASE, PAGE_SIZE, MADV_FREE), 0);
	EXPECT_FALSE(folio_test_flag(f, PG_swapcache));
	EXPECT_FALSE(folio_test_flag(f, PG_dirty)) << "clean: reclaim may discard it";
	EXPECT_FALSE(entry_at(BASE) & _PAGE_DIRTY);
	EXPECT_EQ(slot_count_of(entry), 0u);
	EXPECT_EQ(free_pages(), free_before);
	EXPECT_TRUE(all_bytes(bytes_at(BASE), 0x3c)) << "the data stays until reclaim takes it";
}

} // namespace
