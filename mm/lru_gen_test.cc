/*
 * The multi-generation LRU over a real page-cache mapping on fake RAM:
 * the access counter, aging and what it counts as protected, the scheme
 * switch through its file, the time-to-live rule that calls the killer,
 * refaults by generation distance, and a scan that must leave anonymous
 * memory alone at swappiness 0.
 */
#include "../lib/test_errno.h"

#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "area_test_fixture.h"
#include "internal.h"
#include <asm/current.h>
#include <norva/backing-dev.h>
#include <norva/err.h>
#include <norva/fs.h>
#include <norva/jiffies.h>
#include <norva/list_lru.h>
#include <norva/lru.h>
#include <norva/pagemap.h>
#include <norva/pgtable.h>
#include <norva/radix-tree.h>
#include <norva/shrinker.h>
#include <norva/vmscan.h>
#include <norva/vmstat.h>
#include <norva/workingset.h>
#include <norva/xarray.h>

namespace
{

// The read completes before it returns, so read_cache_folio has no I/O to wait for. memset keeps
// only the low byte of the index, so the page at index 9 is filled with 0x09.
int index_read_folio(file *, folio *f)
{
	memset(page_address(&f->head), int(f->head.file_index), PAGE_SIZE);
	folio_end_read(f, true);
	return 0;
}

constexpr mapping_operations ops = {.read_folio = index_read_folio};

/* Clears the access state that reading the page left. */
void flags_clear(folio *f)
{
	folio_clear_flag(f, PG_referenced);
	folio_clear_flag(f, PG_workingset);
	// The access counter shares the flags word with the page flags, so its bits are masked out in
	// one atomic step that leaves the neighbouring bits alone.
	__atomic_fetch_and(&f->head.flags, ~LRU_REFS_MASK, __ATOMIC_RELAXED);
}

// The mapping under test is the one embedded in `host`, and `m` is just a reference to it. `g`
// refers to the global list state, which outlives a test, so the tests compare against values read
// beforehand or set the counters themselves.
struct Generations : AddressSpace {
	super_block sb = {};
	inode host = {};
	backing_dev_info *bdi = nullptr;
	page_cache_mapping &m = host.data;
	// Only the address is used: anonymous() tags it and stores it as the mapping of a page.
	anon_vma root = {};
	lru_generations &g = node_lru_lists.gen;

	void SetUp() override
	{
		AddressSpace::SetUp();
		// Drops the write lock held on return from the base SetUp; the look-around test takes it
		// again while it adds and faults its area.
		write_unlock();
		// SetUp runs once per test in the same process, so the boot step is skipped once the node
		// cache exists.
		if (!radix_tree_node_cachep)
			radix_tree_boot_init();
		lru_gen_switch(true);
		bdi = bdi_allocate(0);
		ASSERT_NE(bdi, nullptr);
		sb.bdi = bdi;
		host.sb = &sb;
		host.size = 256 * PAGE_SIZE;
		mapping_init_index(&m);
		m.host = &host;
		m.gfp = GFP_HIGHUSER_MOVABLE;
		m.ops = &ops;
	}
	void TearDown() override
	{
		// The pages leave the cache while `host`, `sb` and the bdi they lead to are still valid;
		// the bdi is put only after that.
		truncate_inode_pages(&m, 0);
		lru_drain_local_batches();
		// A test that stops early may leave the classic lists in use, so the generations are
		// switched back on here.
		lru_gen_switch(true);
		bdi_put(bdi);
		AddressSpace::TearDown();
	}
	/* A cached page, listed, without the caller's reference. */
	folio *cached(u32 index)
	{
		folio *f = read_cache_folio(&m, index, nullptr, nullptr);
		EXPECT_FALSE(is_error_ptr(f));
		// The cache's own reference keeps the folio alive from here on. The returned pointer is
		// therefore borrowed: it holds until the page is truncated or reclaimed.
		folio_put(f);
		// A newly added folio waits in a local batch; draining puts it on a list, so callers can
		// read its generation at once.
		lru_drain_local_batches();
		return f;
	}
	/* A listed anonymous page outside the swap cache (the caller keeps a reference). */
	folio *anonymous(void)
	{
		folio *f = page_folio(alloc_page(GFP_HIGHUSER_MOVABLE));
		// The low tag on the pointer marks the folio as anonymous. It and PG_swapbacked are set
		// before folio_add_lru, so the folio is already anonymous when it is sorted onto a list.
		f->head.mapping = reinterpret_cast<page_cache_mapping *>(
		    reinterpret_cast<uintptr_t>(&root) | FOLIO_MAPPING_ANON);
		folio_set_flag(f, PG_swapbacked);
		folio_add_lru(f);
		lru_drain_local_batches();
		return f;
	}
	std::string show_enabled()
	{
		// The buffer is shared between calls, but the result is copied into a string, so an
		// earlier result survives the next call.
		alignas(PAGE_SIZE) static char buf[PAGE_SIZE];
		EXPECT_GT(lru_gen_enabled_show(buf), 0);
		return buf;
	}
};

// The first access sets PG_referenced and gives 1, the next three raise the count to 4, and the
// fifth finds it full and sets PG_workingset instead. The counter bits hold one less than the
// count, so 4 is stored as 3.
TEST_F(Generations, AccessesCountUpThenMarkTheWorkingSet)
{
	folio *f = cached(1);
	flags_clear(f);
	struct row {
		bool referenced;
		unsigned refs;
		bool workingset;
	} after[] = {{true, 1, false},
		     {true, 2, false},
		     {true, 3, false},
		     {true, 4, false},
		     {true, 4, true}};
	for (const row &r : after) {
		folio_mark_accessed(f);
		EXPECT_EQ(folio_test_flag(f, PG_referenced), r.referenced);
		EXPECT_EQ(lru_gen_folio_refs(f), r.refs);
		EXPECT_EQ(folio_test_flag(f, PG_workingset), r.workingset);
	}
	// These tiers index the per-tier counters used further down: two accesses land in slot 1,
	// three in slot 2, and a full count with the workingset flag in slot 3.
	EXPECT_EQ(lru_gen_tier(4, true), 3u);
	EXPECT_EQ(lru_gen_tier(2, false), 1u);
	EXPECT_EQ(lru_gen_tier(3, false), 2u);
	EXPECT_EQ(lru_gen_tier(1, false), 0u);
}

/* Added inside a fault on an area that keeps recency: a working-set folio goes active,
 * another counts as accessed once; outside a fault neither. */
TEST_F(Generations, AFolioAddedByAFaultCountsAsUsed)
{
	task_struct *me = get_current();
	struct row {
		bool in_fault, workingset;
		bool active, referenced;
	} rows[] = {
	    {false, false, false, false},
	    {false, true, false, false},
	    {true, false, false, true},
	    {true, true, true, false},
	};
	for (const row &r : rows) {
		folio *f = page_folio(alloc_page(GFP_HIGHUSER_MOVABLE));
		ASSERT_NE(f, nullptr);
		if (r.workingset)
			folio_set_flag(f, PG_workingset);
		if (r.in_fault)
			me->task_bits |= TASK_BIT_FAULT_RECENCY;
		folio_add_lru(f);
		// Cleared right after the add, so the bit cannot leak into the next row or a later test.
		me->task_bits &= ~TASK_BIT_FAULT_RECENCY;
		// Checked before the drain: the flags are already set when folio_add_lru returns, not when
		// the batch reaches the lists.
		EXPECT_EQ(folio_test_flag(f, PG_active), r.active) << r.in_fault << r.workingset;
		EXPECT_EQ(folio_test_flag(f, PG_referenced), r.referenced)
		    << r.in_fault << r.workingset;
		lru_drain_local_batches();
		folio_put(f);
		lru_drain_local_batches();
	}
}

TEST_F(Generations, AgingMovesTheOldestUpAndCountsOnlyWhatIsNotFullyUsed)
{
	/* Eight pages used five times (workingset, counter 3), eight used twice (tier 1). */
	folio *busy[8], *twice[8];
	for (u32 i = 0; i < 8; i++) {
		busy[i] = cached(i);
		twice[i] = cached(8 + i);
		flags_clear(busy[i]);
		flags_clear(twice[i]);
		for (int n = 0; n < 5; n++)
			folio_mark_accessed(busy[i]);
		folio_mark_accessed(twice[i]);
		folio_mark_accessed(twice[i]);
	}
	bool reached = false;
	// Steps until the window is full and both sample pages sit in the oldest generation, since
	// only then must the next step push the minimum forward over them. Sequence numbers map to
	// generations modulo 4, and index 1 selects the file side.
	for (int step = 0; step < 8 && !reached; step++) {
		unsigned long oldest = g.oldest_seq[1];
		bool full = g.newest_seq - oldest == LRU_GEN_MAX_GENS - 1;
		if (full && lru_gen_folio_gen(busy[0]) == int(oldest % 4) &&
		    lru_gen_folio_gen(twice[0]) == int(oldest % 4)) {
			/* Protected counts are folded into the averages as the minimum moves. */
			unsigned long ws_before = g.avg_total[1][3], t1_before = g.avg_total[1][1];
			lru_gen_age_one_step(&node_lru_lists, 60);
			for (folio *f : busy)
				EXPECT_EQ(lru_gen_folio_gen(f), int((oldest + 1) % 4))
				    << "moved up";
			// The average is half of old value plus new count. The busy pages add nothing, so slot
			// 3 just halves; the eight pages used twice add 8 to slot 1, so from 0 it becomes 4.
			EXPECT_EQ(g.avg_total[1][3], ws_before / 2) << "not counted as protected";
			EXPECT_EQ(g.avg_total[1][1], (t1_before + 8) / 2);
			EXPECT_EQ(g.oldest_seq[1], oldest + 1);
			reached = true;
		} else {
			lru_gen_age_one_step(&node_lru_lists, 60);
		}
		EXPECT_LE(g.newest_seq - g.oldest_seq[1], 3u);
	}
	// Without this the test would pass even if the loop never met the state it is meant to check.
	EXPECT_TRUE(reached);
}

TEST_F(Generations, SwitchingOffMovesEveryFolioToTheClassicLists)
{
	folio *f[8];
	for (u32 i = 0; i < 8; i++)
		f[i] = cached(i);
	folio *anon = anonymous();
	// The sum of both lists is compared because the switch may place a folio on either one.
	long file_pages =
	    global_node_page_state(NS_NR_INACTIVE_FILE) + global_node_page_state(NS_NR_ACTIVE_FILE);
	EXPECT_EQ(show_enabled(), "0x0001\n");
	EXPECT_EQ(lru_gen_enabled_store("N\n", 2), 2);
	EXPECT_EQ(show_enabled(), "0x0000\n");
	for (folio *x : f) {
		// -1 means the folio is in no generation; PG_lru must still be set, because the folio
		// changed lists and did not leave them.
		EXPECT_EQ(lru_gen_folio_gen(x), -1);
		EXPECT_TRUE(folio_test_flag(x, PG_lru));
	}
	EXPECT_EQ(lru_gen_folio_gen(anon), -1);
	EXPECT_EQ(lru_gen_evictable_pages(&node_lru_lists, 60), 0u);
	EXPECT_FALSE(list_empty(&node_lru_lists.lists[LRU_INACTIVE_FILE]) &&
		     list_empty(&node_lru_lists.lists[LRU_ACTIVE_FILE]));
	EXPECT_EQ(global_node_page_state(NS_NR_INACTIVE_FILE) +
		      global_node_page_state(NS_NR_ACTIVE_FILE),
		  file_pages)
	    << "the counters follow the folios";
	/* A new folio goes to a classic list; "1" brings all back into generations. */
	folio *late = cached(9);
	EXPECT_EQ(lru_gen_folio_gen(late), -1);
	EXPECT_EQ(lru_gen_enabled_store("1", 1), 1);
	EXPECT_EQ(show_enabled(), "0x0001\n");
	for (folio *x : f)
		EXPECT_GE(lru_gen_folio_gen(x), 0);
	EXPECT_GE(lru_gen_folio_gen(late), 0);
	EXPECT_TRUE(list_empty(&node_lru_lists.lists[LRU_INACTIVE_FILE]));
	// A rejected word must leave the current setting as it was, which the next read confirms.
	EXPECT_EQ(lru_gen_enabled_store("maybe", 5), -EINVAL);
	EXPECT_EQ(show_enabled(), "0x0001\n");
	folio_put(anon);
}

// A global, because the hooks are plain function pointers with no argument to carry test state.
unsigned kills;
bool count_kill(zone_ref_list *, nodemask *, gfp_mask, unsigned)
{
	kills++;
	return true;
}
// Always succeeds, so the time-to-live rule is never held back by the lock and gets as far as the
// killer.
bool lock_free(void)
{
	return true;
}
void unlock_noop(void) {}

TEST_F(Generations, TimeToLiveCallsTheKillerWhileTheOldestIsYoung)
{
	for (u32 i = 0; i < 4; i++)
		(void)cached(i);
	alignas(PAGE_SIZE) static char buf[PAGE_SIZE];
	// Input may be hexadecimal while output is decimal: 0x3e8 reads back as 1000.
	EXPECT_EQ(lru_gen_min_ttl_store("0x3e8", 5), 5);
	EXPECT_GT(lru_gen_min_ttl_show(buf), 0);
	EXPECT_STREQ(buf, "1000\n");
	EXPECT_EQ(lru_gen_min_ttl_store("soon", 4), -EINVAL);
	// A copy of the current table with three hooks replaced. It lives on this stack frame, so the
	// saved pointer must be restored before the test returns.
	slow_path_ops ops = *mm_slow_ops;
	const slow_path_ops *saved = mm_slow_ops;
	ops.oom_kill = count_kill;
	ops.oom_trylock = lock_free;
	ops.oom_unlock = unlock_noop;
	slow_path_ops_set(&ops);
	unsigned long saved_jiffies = jiffies;
	struct row {
		unsigned long now, age;
		bool kill;
	} rows[] = {
	    {1000000, 10, true},
	    {1000000, 5000, false},
	    /* Across the wrap of the tick count. */
	    {5, 20, true},
	    {5, 3000, false},
	};
	for (const row &r : rows) {
		jiffies = r.now;
		// Looked up again for each row, since the call below may age the lists and move the oldest
		// sequence.
		unsigned oldest = unsigned(g.oldest_seq[1] % 4);
		// For now 5 and age 20 the birth wraps to just below the top of the range; the unsigned
		// difference now - birth still gives 20.
		g.birth[oldest] = r.now - r.age;
		reclaim_request rr = {};
		rr.gfp_mask = GFP_KERNEL;
		rr.priority = 0;
		kills = 0;
		lru_gen_kswapd_age(&contig_page_data, &rr);
		EXPECT_EQ(kills, r.kill ? 1u : 0u) << "now " << r.now << " age " << r.age;
	}
	jiffies = saved_jiffies;
	EXPECT_EQ(lru_gen_min_ttl_store("0", 1), 1);
	kills = 0;
	reclaim_request rr = {};
	lru_gen_kswapd_age(&contig_page_data, &rr);
	EXPECT_EQ(kills, 0u) << "no rule at 0";
	slow_path_ops_set(saved);
}

TEST_F(Generations, RefaultIsRecentWithinFourGenerations)
{
	for (int ages : {0, 1, 2, 5}) {
		folio *f = cached(3);
		// Nothing removes page 3 between rounds, so the same folio comes back with its old
		// accesses and must be reset.
		flags_clear(f);
		folio_mark_accessed(f);
		folio_mark_accessed(f);
		folio_mark_accessed(f); /* refs 3: the stamp keeps 2 */
		// The stamp stays in a local and is passed straight to the refault, so the folio need not
		// be evicted.
		void *shadow = workingset_make_shadow(f);
		/* The stamp is the oldest sequence: recent while the newest is fewer than 4 on. */
		bool recent = g.newest_seq + ages - g.oldest_seq[1] < 4;
		for (int i = 0; i < ages; i++)
			lru_gen_age_one_step(&node_lru_lists, 60);
		folio *back = page_folio(alloc_page(GFP_HIGHUSER_MOVABLE));
		// Three accesses put the folio in tier 2, so a recent refault is counted there. The node
		// statistic rises for an old refault as well.
		unsigned long tier2 = g.refaulted[1][2];
		long refaults = node_stat[NS_WORKINGSET_REFAULT_FILE];
		workingset_note_refault(back, shadow);
		EXPECT_EQ(node_stat[NS_WORKINGSET_REFAULT_FILE], refaults + 1) << ages;
		EXPECT_EQ(g.refaulted[1][2], tier2 + (recent ? 1 : 0)) << ages;
		// A recent refault hands the stamped counter 2 on to the new folio; an old one leaves it
		// at 0.
		EXPECT_EQ((back->head.flags & LRU_REFS_MASK) >> LRU_REFS_SHIFT, recent ? 2u : 0u)
		    << ages;
		EXPECT_FALSE(folio_test_flag(back, PG_active));
		folio_put(back);
	}
}

TEST_F(Generations, SwappinessZeroLeavesAnonymousMemoryAlone)
{
	folio *anon[4];
	for (folio *&a : anon)
		a = anonymous();
	for (u32 i = 0; i < 64; i++)
		(void)cached(i);
	// Recorded before the scans, so that a move by aging shows up as well as a scan or an
	// eviction.
	int gen_before[4];
	for (int i = 0; i < 4; i++)
		gen_before[i] = lru_gen_folio_gen(anon[i]);
	long anon_scanned = node_stat[NS_PGSCAN_ANON], file_scanned = node_stat[NS_PGSCAN_FILE];
	for (int round = 0; round < 6; round++) {
		reclaim_request rr = {};
		rr.gfp_mask = GFP_KERNEL;
		rr.flags = RR_MAY_WRITEPAGE | RR_MAY_UNMAP; /* may not swap: swappiness 0 */
		rr.priority = 0;
		rr.nr_to_reclaim = 16;
		rr.reclaim_idx = MAX_NR_ZONES - 1;
		(void)lru_gen_scan_node(&contig_page_data, &rr);
	}
	EXPECT_GT(node_stat[NS_PGSCAN_FILE], file_scanned);
	EXPECT_EQ(node_stat[NS_PGSCAN_ANON], anon_scanned);
	EXPECT_LT(m.nrpages, 64u) << "file pages were reclaimed";
	for (int i = 0; i < 4; i++) {
		EXPECT_TRUE(folio_test_flag(anon[i], PG_lru));
		EXPECT_EQ(lru_gen_folio_gen(anon[i]), gen_before[i]) << "not moved by aging";
		folio_put(anon[i]);
	}
}

/* One generation scan at priority 0 that may write and unmap but not swap: file only. */
void scan_file_once(void)
{
	reclaim_request rr = {};
	rr.gfp_mask = GFP_KERNEL;
	rr.flags = RR_MAY_WRITEPAGE | RR_MAY_UNMAP;
	rr.priority = 0;
	rr.nr_to_reclaim = 64;
	rr.reclaim_idx = MAX_NR_ZONES - 1;
	(void)lru_gen_scan_node(&contig_page_data, &rr);
}

TEST_F(Generations, EvictionProtectsByTierAsRefaultsSay)
{
	struct row {
		bool tier1_refaults; /* tier 1 refaults far more than tier 0 */
		bool twice_kept;
	} rows[] = {{false, false}, {true, true}};
	for (const row &r : rows) {
		// Clears the folios and shadows of the previous row, so cached() reads fresh pages.
		truncate_inode_pages(&m, 0);
		folio *busy = cached(1), *twice = cached(2), *plain = cached(3);
		for (folio *f : {busy, twice, plain})
			flags_clear(f);
		for (int n = 0; n < 5; n++)
			folio_mark_accessed(busy);
		folio_mark_accessed(twice);
		folio_mark_accessed(twice);
		// Zeroes the global history first, so that the row alone decides how the tiers compare.
		for (int t = 0; t < LRU_GEN_TIERS; t++)
			g.refaulted[1][t] = g.avg_refaulted[1][t] = g.avg_total[1][t] = 0;
		// With 1000 refaults in tier 1 against 0 in tier 0, eviction stops below tier 1 and the
		// page used twice stays. With all counters at 0 it goes along with the plain page.
		if (r.tier1_refaults)
			g.refaulted[1][1] = g.avg_refaulted[1][1] = g.avg_total[1][1] = 1000;
		scan_file_once();
		SCOPED_TRACE(r.tier1_refaults ? "tier 1 refaults" : "no refaults");
		// Eviction leaves a shadow value in the slot, which tells it apart from a slot that was
		// merely emptied.
		EXPECT_TRUE(xa_is_value(xa_load(&m.index, 3))) << "a page used once is evicted";
		EXPECT_EQ(xa_load(&m.index, 1), busy) << "a fully used page is moved up";
		// Only the pointers are compared, because `twice` may already have been freed.
		EXPECT_EQ(xa_load(&m.index, 2) == twice, r.twice_kept);
	}
}

/* What the slab's page free reports reaches only the record of the task reclaiming. */
TEST_F(Generations, SlabPagesFreedByAReclaimerCountAsReclaimed)
{
	task_reclaim_record rec = {};
	reclaim_request rr = {};
	rr.record = &rec;
	reclaim_count_slab_pages(2);
	EXPECT_EQ(rec.slab_pages, 0u) << "not reclaiming";
	task_set_reclaim_record(get_current(), &rec);
	reclaim_count_slab_pages(2);
	reclaim_count_slab_pages(1);
	EXPECT_EQ(rec.slab_pages, 3u);
	// Absorbing moves the count into the request and zeroes the record, so the same pages cannot
	// be added twice.
	reclaim_absorb_slab_pages(&rr);
	EXPECT_EQ(rr.nr_reclaimed, 3u);
	EXPECT_EQ(rec.slab_pages, 0u);
	// `rec` is on the stack, so the task must let go of it before the test ends.
	task_set_reclaim_record(get_current(), nullptr);
	reclaim_count_slab_pages(2);
	EXPECT_EQ(rec.slab_pages, 0u) << "the record is gone";
}

/* Young neighbours of a referenced entry are aged with it; an old entry is not young. */
TEST_F(Generations, LookAroundAgesYoungNeighbours)
{
	constexpr unsigned long base = 0x10000000;
	write_lock();
	vm_area_struct *a = add_area(base, 4, VM_READ | VM_WRITE | VM_MAYREAD | VM_MAYWRITE);
	for (unsigned i = 0; i < 4; i++)
		write_fault(a, base + i * PAGE_SIZE);
	write_unlock();
	lru_drain_local_batches();
	// The directory entry holds the physical address of the page table, so it is converted before
	// entries are read through it.
	ppc_pte *table = static_cast<ppc_pte *>(__va(*mm_dir_entry(&mm, base)));
	ppc_pte *first = table + pte_index(base);
	folio *neighbour[3];
	for (unsigned i = 1; i < 4; i++) {
		ASSERT_TRUE(first[i] & _PAGE_ACCESSED) << "faulted in young";
		// Entry i belongs to neighbour[i - 1], so first[2], made old below, is neighbour[1].
		neighbour[i - 1] = page_folio(pfn_to_page(pte_pfn(first[i])));
		ASSERT_GE(lru_gen_folio_gen(neighbour[i - 1]), 0);
		// Removes any use recorded by the fault itself, so PG_referenced can afterwards come only
		// from the scan.
		flags_clear(neighbour[i - 1]);
	}
	first[2] &= ~_PAGE_ACCESSED; /* one neighbour was not used since */
	// The result tells whether the entry at `base` was young. The scan clears the accessed bit in
	// all four entries, which is why the repeated call at the end returns false.
	EXPECT_TRUE(lru_gen_scan_neighbours(a, base, first));
	for (unsigned i = 0; i < 4; i++)
		EXPECT_FALSE(first[i] & _PAGE_ACCESSED) << i;
	EXPECT_TRUE(folio_test_flag(neighbour[0], PG_referenced));
	EXPECT_FALSE(folio_test_flag(neighbour[1], PG_referenced)) << "it was not young";
	EXPECT_TRUE(folio_test_flag(neighbour[2], PG_referenced));
	EXPECT_FALSE(lru_gen_scan_neighbours(a, base, first)) << "no longer young";
}

} // namespace

namespace
{

/* Shadow entries, one per index node, in a mapping without host. */
struct ShadowNodes : Generations {
	page_cache_mapping sm = {};
	unsigned long saved_present = 0;

	void SetUp() override
	{
		Generations::SetUp();
		ASSERT_EQ(list_lru_init(&shadow_node_list), 0);
		mapping_init_index(&sm);
		// The present page count is global and sets the shadow limit, so TearDown has to put it
		// back.
		saved_present = contig_page_data.node_present_pages;
		/* Half of 40 present pages: 20 shadow nodes are worth keeping. */
		contig_page_data.node_present_pages = 40;
	}
	void TearDown() override
	{
		XA_CURSOR(xas, &sm.index, 0);
		// Tracking must be on while entries are erased, or the emptied nodes would stay on the
		// list that is destroyed below.
		mapping_track_shadows(&xas, &sm);
		void *entry;
		xas_lock_irq(&xas);
		xas_for_each(&xas, entry, ~0u) xas_store_entry(&xas, nullptr);
		xas_unlock_irq(&xas);
		EXPECT_EQ(node_stat[NS_WORKINGSET_NODES], 0) << "every node left the list";
		list_lru_destroy(&shadow_node_list);
		contig_page_data.node_present_pages = saved_present;
		Generations::TearDown();
	}
	void shadow_node(u32 n)
	{
		// Sixteen slots make a node, so each n gets its own: n = 24 stores at index 385, in the
		// node covering 384 to 399.
		XA_CURSOR(xas, &sm.index, n * 16 + 1);
		mapping_track_shadows(&xas, &sm);
		// A store that lacks memory for a node records that in the cursor. The allocation then
		// happens with the lock released, as GFP_KERNEL may sleep, and the store is tried again.
		do {
			xas_lock_irq(&xas);
			xas_store_entry(&xas, xa_mk_value(n));
			xas_unlock_irq(&xas);
		} while (xas_retry_alloc(&xas, GFP_KERNEL));
	}
	long count(void)
	{
		shrink_request req = {};
		req.gfp = GFP_KERNEL;
		return workingset_shadow_count(nullptr, &req);
	}
};

// The count is the number of listed nodes beyond the limit of 20: 25 nodes give 5. With no node at
// all it is SHRINK_RESULT_EMPTY, distinct from 0, which means there are nodes but none to spare.
TEST_F(ShadowNodes, QuietUpToHalfThePresentPagesThenTrimsTheExcess)
{
	EXPECT_EQ(count(), SHRINK_RESULT_EMPTY);
	for (u32 n = 0; n < 20; n++)
		shadow_node(n);
	EXPECT_EQ(node_stat[NS_WORKINGSET_NODES], 20);
	EXPECT_EQ(count(), 0) << "at the limit";
	for (u32 n = 20; n < 25; n++)
		shadow_node(n);
	EXPECT_EQ(count(), 5);
	/* A folio in a node takes it off the list: it no longer holds shadows only. */
	folio *f = page_folio(alloc_page(GFP_HIGHUSER_MOVABLE));
	// Index 386 shares its node with the shadow at 385, so 24 nodes stay listed and the excess
	// falls from 5 to 4.
	ASSERT_EQ(mapping_insert_folio(&sm, f, 24 * 16 + 2, GFP_KERNEL, nullptr), 0);
	EXPECT_EQ(count(), 4);
	shrink_request req = {};
	req.gfp = GFP_KERNEL;
	req.nr_to_scan = 4;
	long reclaimed = node_stat[NS_WORKINGSET_NODERECLAIM];
	EXPECT_EQ(workingset_shadow_scan(nullptr, &req), 4);
	EXPECT_EQ(node_stat[NS_WORKINGSET_NODERECLAIM], reclaimed + 4);
	EXPECT_EQ(count(), 0);
	unsigned long left = 0;
	// Adds 1 for each shadow still present; nodes 0 to 3 were trimmed, leaving 25 - 4 = 21.
	for (u32 n = 0; n < 25; n++)
		left += xa_is_value(xa_load(&sm.index, n * 16 + 1));
	EXPECT_EQ(left, 21u) << "four nodes went with their shadows";
	EXPECT_EQ(xa_load(&sm.index, 1), nullptr) << "the oldest first";
	EXPECT_EQ(xa_load(&sm.index, 24 * 16 + 2), f) << "the folio's node stays";
	xa_lock_irq(&sm.index);
	// Erased under the index lock with no shadow left behind; the node keeps its shadow at 385,
	// which TearDown removes.
	mapping_erase_folio(f, nullptr);
	xa_unlock_irq(&sm.index);
	// Two references go at once: the one from alloc_page and the one the mapping held.
	folio_put_refs(f, 2);
}

} // namespace
