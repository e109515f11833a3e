/*
 * Reclaim's decisions that the booted system cannot steer: the scan
 * balance, the swappiness in force, and the out-of-memory killer's
 * badness and choice over a small fake process list, and the fate of
 * single isolated folios.
 */
#include "../lib/test_errno.h"

#include <cstring>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "area_test_fixture.h"
#include <norva/backing-dev.h>
#include <norva/err.h>
#include <norva/fs.h>
#include <norva/lru.h>
#include <norva/migrate.h>
#include <norva/mm_area.h>
#include <norva/pagemap.h>
#include <norva/radix-tree.h>
#include <norva/rmap.h>
#include <norva/writeback.h>
#include <norva/xarray.h>
#include <norva/oom.h>
#include <norva/sched.h>
#include <norva/signal.h>
#include <norva/vmscan.h>

namespace
{

// Builds a request in which everything not named by an argument is zero, so each test depends only
// on the values it states.
reclaim_request request(u16 flags, int priority, unsigned long anon_cost = 0,
			unsigned long file_cost = 0)
{
	reclaim_request rr = {};
	rr.flags = flags;
	rr.priority = s8(priority);
	rr.anon_cost = anon_cost;
	rr.file_cost = file_cost;
	return rr;
}

TEST(ScanBalance, TypeByRequestAndSwap)
{
	struct row {
		u16 flags;
		int priority, swappiness;
		bool swap_left, tiny;
		scan_balance_kind want;
	} rows[] = {
	    /* Swappiness 0 is file only, except at priority 0 with swappiness set. */
	    {RR_MAY_SWAP, 12, 0, true, false, SCAN_FRACT},
	    {RR_MAY_SWAP, 0, 0, true, false, SCAN_FRACT},
	    {RR_MAY_SWAP, 0, 60, true, false, SCAN_EQUAL},
	    /* Priority 0 with swappiness 0 still meets the tiny-file and cache-trim tests. */
	    {RR_MAY_SWAP, 0, 0, true, true, SCAN_ANON},
	    {RR_MAY_SWAP | RR_CACHE_TRIM, 0, 0, true, false, SCAN_FILE},
	    /* No swap, or a request that may not swap: file only. */
	    {RR_MAY_SWAP, 12, 60, false, false, SCAN_FILE},
	    {0, 12, 60, true, false, SCAN_FILE},
	    /* 201: anonymous only while swap remains, else nothing. */
	    {RR_MAY_SWAP, 12, 201, true, false, SCAN_ANON},
	    {RR_MAY_SWAP, 12, 201, false, false, SCAN_NOTHING},
	};
	// Only the kind is checked here; the shares in a and f are left to the next test. The message
	// prints the row's inputs, since all rows fail at the same line.
	for (const row &r : rows) {
		reclaim_request rr = request(r.flags, r.priority);
		rr.file_is_tiny = r.tiny ? 0x80 : 0;
		unsigned long a, f;
		EXPECT_EQ(reclaim_balance_kind(&rr, r.swappiness, r.swap_left, &a, &f), r.want)
		    << "flags " << r.flags << " priority " << r.priority << " swappiness "
		    << r.swappiness;
	}
}

// With swappiness 0 the kind is still SCAN_FRACT, and anonymous memory is kept out by its share of
// 0, so the kind alone does not show what will be scanned.
TEST(ScanBalance, SharesFollowCosts)
{
	unsigned long a, f;
	/* Swappiness 0 gives anonymous memory no share at all. */
	reclaim_request rr = request(RR_MAY_SWAP, 12, 10, 10);
	ASSERT_EQ(reclaim_balance_kind(&rr, 0, true, &a, &f), SCAN_FRACT);
	EXPECT_EQ(a, 0u);
	EXPECT_GT(f, 0u);
	/* Equal costs at 100: equal shares; a costlier type gets the smaller one. */
	ASSERT_EQ(reclaim_balance_kind(&rr, 100, true, &a, &f), SCAN_FRACT);
	EXPECT_EQ(a, f);
	// The anonymous cost is now 1000 against 10 for files. At swappiness 100 neither type is
	// preferred, so the difference in shares comes from the costs alone.
	rr = request(RR_MAY_SWAP, 12, 1000, 10);
	ASSERT_EQ(reclaim_balance_kind(&rr, 100, true, &a, &f), SCAN_FRACT);
	EXPECT_LT(a, f);
}

TEST(Swappiness, FreeSlotsAndProactiveValue)
{
	// vm_swappiness is global, so it is restored at the end. The checks are EXPECT and not ASSERT,
	// which would return early and skip the restore.
	int saved = vm_swappiness;
	vm_swappiness = 60;
	reclaim_request rr = request(RR_MAY_SWAP, 12);
	// The limit lies between 31 and 32 free slots: below it swapping is not worth starting and the
	// answer is 0, from 32 on the global value 60 applies.
	EXPECT_EQ(reclaim_swappiness_for(&rr, 31), 0);
	EXPECT_EQ(reclaim_swappiness_for(&rr, 32), 60);
	rr.flags = 0;
	EXPECT_EQ(reclaim_swappiness_for(&rr, 1000), 0);
	int max = 201;
	rr.flags = RR_PROACTIVE;
	rr.proactive_swappiness = &max;
	// The proactive value is returned as it is, although no slot is free and the request lacks
	// RR_MAY_SWAP.
	EXPECT_EQ(reclaim_swappiness_for(&rr, 0), 201);
	vm_swappiness = saved;
}

/* A fake process: one thread, its signal record and address space, on the task list. */
struct fake_process {
	std::unique_ptr<task_struct> task{new task_struct{}};
	std::unique_ptr<signal_state> sig{new signal_state{}};
	std::unique_ptr<mm_struct> mm{new mm_struct{}};

	// The links between task, signal record and address space are plain pointers; the three
	// unique_ptr members own the memory, so the object must outlive its place on the task list.
	fake_process(int pid, long anon_pages, int adj)
	{
		task_struct *t = task.get();
		t->pid = t->tgid = pid;
		t->group_leader = t;
		// The count starts far above what a test uses, so references taken and dropped by the
		// tested code never bring it to 0 and release memory that unique_ptr owns.
		refcount_set(&t->usage, 100);
		t->signal = sig.get();
		INIT_LIST_HEAD(&sig->thread_head);
		sig->nr_threads = 1;
		sig->oom_score_adj = s16(adj);
		t->mm = mm.get();
		mm->rss[MM_ANONPAGES] = anon_pages;
		mm->users = 1;
		snprintf(t->comm, sizeof(t->comm), "fake%d", pid);
	}
};

// Replaces the global task list for one test. The head is saved by value and its neighbours are
// not touched, so copying it back restores the list. This happens in TearDown, before procs is
// destroyed, so init_task never leads to freed tasks.
struct OomChoice : ::testing::Test {
	list_head saved;
	std::vector<std::unique_ptr<fake_process>> procs;

	void SetUp() override
	{
		saved = init_task.tasks;
		INIT_LIST_HEAD(&init_task.tasks);
	}
	void TearDown() override { init_task.tasks = saved; }

	fake_process *add(int pid, long pages, int adj)
	{
		// The vector holds pointers, so the addresses linked into the task list stay valid when it
		// grows.
		procs.push_back(std::make_unique<fake_process>(pid, pages, adj));
		list_add_tail(&procs.back()->task->tasks, &init_task.tasks);
		return procs.back().get();
	}

	// The result is a task, null when nobody qualifies, or the marker OOM_CHOSEN_ABORT, which must
	// not be dereferenced.
	task_struct *choose(unsigned long total = 22528)
	{
		oom_request req = {};
		req.order = 0;
		req.totalpages = total;
		oom_choose_victim(&req);
		return req.chosen;
	}
};

TEST_F(OomChoice, BadnessAddsTheAdjustmentInThousandths)
{
	fake_process *p = add(10, 500, 1000);
	// The total is divided first, in integers: 22528 / 1000 is 22, times the adjustment 1000 gives
	// 22000, plus 500 pages makes 22500.
	EXPECT_EQ(oom_badness_points(p->task.get(), 22528), 500 + 22 * 1000);
	p->sig->oom_score_adj = -1000;
	EXPECT_EQ(oom_badness_points(p->task.get(), 22528), OOM_BADNESS_NEVER);
	p->sig->oom_score_adj = 0;
	p->mm->flags |= MM_FLAG_OOM_SKIP;
	EXPECT_EQ(oom_badness_points(p->task.get(), 22528), OOM_BADNESS_NEVER);
	/* Process 1 and kernel threads are never chosen. */
	fake_process *init = add(1, 9000, 0);
	EXPECT_EQ(oom_badness_points(init->task.get(), 22528), OOM_BADNESS_NEVER);
}

// Processes 20 and 21 tie at 300 points and the later one in the list wins. Process 22 has only 10
// pages, but its adjustment lifts it to 22010; at -1000 it drops out and 21 wins again. Process 1
// is the largest throughout and is never picked.
TEST_F(OomChoice, BiggestWinsTiesGoToTheLaterAndAdjustmentsMove)
{
	add(1, 9000, 0);
	add(20, 300, 0);
	fake_process *b = add(21, 300, 0);
	EXPECT_EQ(choose(), b->task.get());
	fake_process *small = add(22, 10, 1000);
	EXPECT_EQ(choose(), small->task.get());
	small->sig->oom_score_adj = -1000;
	EXPECT_EQ(choose(), b->task.get());
	/* A process marked as the origin goes first, whatever its size. */
	fake_process *origin = add(23, 1, 0);
	origin->sig->oom_origin = 1;
	EXPECT_EQ(choose(), origin->task.get());
	origin->sig->oom_origin = 0;
}

// A victim whose oom_mm is set is still giving back memory, so the choice is aborted although a
// larger process exists. Once its address space is marked to be skipped, the search goes on and
// finds the larger one.
TEST_F(OomChoice, UnreapedVictimAbortsUntilSkipped)
{
	fake_process *big = add(30, 5000, 0);
	fake_process *victim = add(31, 100, 0);
	victim->sig->oom_mm = victim->mm.get();
	EXPECT_EQ(choose(), OOM_CHOSEN_ABORT);
	victim->mm->flags |= MM_FLAG_OOM_SKIP;
	EXPECT_EQ(choose(), big->task.get());
	victim->sig->oom_mm = nullptr;
}

// Both processes are excluded, one as process 1 and one by its adjustment. The answer is null and
// not the abort marker.
TEST_F(OomChoice, NothingKillable)
{
	add(1, 100, 0);
	add(40, 100, -1000);
	EXPECT_EQ(choose(), nullptr);
}

} // namespace

namespace
{

TEST(OomKiller, SuspendedKillerReportsNoProgress)
{
	// The suspension is global, so it must be lifted before the test ends or later tests would
	// find the killer still off.
	ASSERT_TRUE(oom_killer_suspend(10));
	oom_request req = {};
	req.gfp_mask = GFP_KERNEL;
	EXPECT_FALSE(oom_select_and_kill(&req));
	oom_killer_resume();
}

} // namespace

namespace
{

// Indices of the pages that went through noting_writepages. An empty vector proves that reclaim
// wrote no file page.
std::vector<u32> written;

// Fills the page with its own index in every word, so a page read back after reclaim can be
// recognised by its contents.
int index_read_folio(file *, folio *f)
{
	u32 *words = static_cast<u32 *>(page_address(&f->head));
	for (size_t i = 0; i < PAGE_SIZE / 4; i++)
		words[i] = u32(f->head.file_index);
	folio_end_read(f, true);
	return 0;
}

int noting_writepages(page_cache_mapping *m, writeback_request *req)
{
	int err = 0;
	folio *f = nullptr;
	// Each round passes the previous folio back to the iterator, starting with null, until it
	// returns null. The write ends at once, so no folio stays under writeback.
	while ((f = writeback_iter(m, req, f, &err))) {
		__folio_start_writeback(f, false);
		folio_unlock(f);
		written.push_back(u32(f->head.file_index));
		folio_end_writeback(f);
	}
	return err;
}

constexpr mapping_operations index_ops = {.read_folio = index_read_folio,
					  .writepages = noting_writepages};

/* A file mapping of the real page cache, and single folios handed to reclaim. */
struct IsolatedList : AddressSpace {
	super_block sb = {};
	inode host = {};
	backing_dev_info *bdi = nullptr;
	page_cache_mapping &m = host.data;
	anon_vma root = {};

	void SetUp() override
	{
		AddressSpace::SetUp();
		write_unlock();
		// The cache behind the index nodes is global and outlives a test, so it is set up only by
		// the first one that needs it.
		if (!radix_tree_node_cachep)
			radix_tree_boot_init();
		written.clear();
		bdi = bdi_allocate(0);
		ASSERT_NE(bdi, nullptr);
		sb.bdi = bdi;
		host.sb = &sb;
		// The file is 64 pages long, so the indices 3 and 5 used below lie inside it.
		host.size = 64 * PAGE_SIZE;
		mapping_init_index(&m);
		m.host = &host;
		m.gfp = GFP_HIGHUSER_MOVABLE;
		m.ops = &index_ops;
	}
	void TearDown() override
	{
		// The order counts: the pages leave the cache first, then the batches let go of folios put
		// back by the test, and only then is the backing device released.
		truncate_inode_pages(&m, 0);
		lru_drain_local_batches();
		bdi_put(bdi);
		AddressSpace::TearDown();
	}

	/* A cached page at index, isolated from its list, with the isolation reference. */
	folio *isolated_file(u32 index)
	{
		folio *f = read_cache_folio(&m, index, nullptr, nullptr);
		EXPECT_FALSE(is_error_ptr(f));
		// The new page still waits in this CPU's add batch and must reach a list before it can be
		// isolated. The reference from the read is then dropped, leaving those of the page cache
		// and of isolation.
		lru_drain_local_batches();
		EXPECT_TRUE(folio_isolate_from_lru(f));
		folio_put(f);
		return f;
	}
	/* An unmapped anonymous page (no swap cache) holding refs references. */
	folio *anonymous(int refs)
	{
		folio *f = page_folio(alloc_page(GFP_HIGHUSER_MOVABLE));
		// The low tag bit marks the mapping as anonymous. The anon_vma behind it is empty, so no
		// area maps the page.
		f->head.mapping = reinterpret_cast<page_cache_mapping *>(
		    reinterpret_cast<uintptr_t>(&root) | FOLIO_MAPPING_ANON);
		folio_set_flag(f, PG_swapbacked);
		// The allocation already gave one reference, so refs - 1 are added.
		folio_ref_add(f, refs - 1);
		return f;
	}
	// Runs one folio through reclaim with references ignored. The list lives on this stack frame,
	// so a kept folio must be unlinked before the return; a freed one must not be touched again.
	unsigned long reclaim(folio *f, reclaim_list_stats *st, bool *on_list)
	{
		LIST_HEAD(list);
		list_add(&f->head.lru, &list);
		reclaim_request rr = {};
		rr.gfp_mask = GFP_KERNEL;
		rr.flags = RR_MAY_UNMAP | RR_MAY_WRITEPAGE | RR_MAY_SWAP;
		unsigned long freed =
		    reclaim_isolated_folios(&list, &contig_page_data, &rr, st, true);
		*on_list = !list_empty(&list);
		if (*on_list)
			list_del(&f->head.lru);
		return freed;
	}
};

TEST_F(IsolatedList, CleanFilePageIsFreedAndLeavesAShadow)
{
	folio *f = isolated_file(3);
	reclaim_list_stats st;
	bool kept;
	EXPECT_EQ(reclaim(f, &st, &kept), 1u);
	EXPECT_FALSE(kept);
	// The shadow takes the page's place in the index as a value entry and is not counted in
	// nrpages. Reading index 3 again finds it, which is why the refault counter rises by 1.
	EXPECT_TRUE(xa_is_value(xa_load(&m.index, 3)));
	EXPECT_EQ(m.nrpages, 0u);
	/* Read back: the same contents, counted as a file refault. */
	long refaults = node_stat[NS_WORKINGSET_REFAULT_FILE];
	folio *again = read_cache_folio(&m, 3, nullptr, nullptr);
	ASSERT_FALSE(is_error_ptr(again));
	EXPECT_EQ(static_cast<u32 *>(page_address(&again->head))[7], 3u);
	EXPECT_EQ(node_stat[NS_WORKINGSET_REFAULT_FILE], refaults + 1);
	folio_put(again);
}

TEST_F(IsolatedList, DirtyFilePageIsActivatedNeverWritten)
{
	folio *f = isolated_file(5);
	folio_mark_dirty(f);
	long immediate = node_stat[NS_NR_VMSCAN_IMMEDIATE_RECLAIM];
	reclaim_list_stats st;
	bool kept;
	EXPECT_EQ(reclaim(f, &st, &kept), 0u);
	EXPECT_TRUE(kept);
	EXPECT_TRUE(folio_test_flag(f, PG_active));
	EXPECT_TRUE(folio_test_flag(f, PG_reclaim));
	// Slot 1 of activated counts folios that are not swap-backed, as this file page is.
	EXPECT_EQ(st.activated[1], 1u);
	EXPECT_EQ(node_stat[NS_NR_VMSCAN_IMMEDIATE_RECLAIM], immediate + 1);
	EXPECT_TRUE(written.empty());
	EXPECT_EQ(f->head.mapping, &m);
	// Gives up the isolation reference, so that TearDown can truncate the page and free it.
	folio_putback_to_lru(f);
}

TEST_F(IsolatedList, AnonymousPagesStayWithoutSwapAndPinnedOnesAreKept)
{
	const struct {
		int refs;
		// With one reference the folio gets as far as asking for a swap slot, finds none and is
		// activated. From 1024 on it counts as pinned and is kept before that step, without
		// PG_active.
		bool active;
	} rows[] = {{1, true}, {1024, false}, {2000, false}};
	for (const auto &r : rows) {
		folio *f = anonymous(r.refs);
		reclaim_list_stats st;
		bool kept;
		EXPECT_EQ(reclaim(f, &st, &kept), 0u) << r.refs;
		EXPECT_TRUE(kept) << r.refs;
		EXPECT_EQ(folio_test_flag(f, PG_active), r.active) << r.refs;
		EXPECT_EQ(folio_ref_count(f), r.refs) << r.refs;
		// Brings the count back to 1 and removes the flag and the made-up mapping, so that the
		// final put frees an ordinary page.
		folio_ref_add(f, -(r.refs - 1));
		folio_clear_flag(f, PG_active);
		f->head.mapping = nullptr;
		folio_put(f);
	}
}

} // namespace

namespace
{

int wakes;

// Stands in for waking a real thread: it only counts, and returns 1 to report a successful wake.
int count_wake(wait_entry *, unsigned, int, void *)
{
	wakes++;
	return 1;
}

/* kswapd0 asleep on its queue (a recording waiter), over the fake RAM's zone. */
struct KswapdWake : AddressSpace {
	wait_entry sleeper = {};

	void SetUp() override
	{
		AddressSpace::SetUp();
		// The queue head is set up afresh so that the recording waiter is its only entry. The
		// waiter is a member of the fixture and is removed in TearDown, before its memory goes
		// away.
		init_waitqueue_head(&node_reclaim.kswapd_wait);
		sleeper.wake_fn = count_wake;
		INIT_LIST_HEAD(&sleeper.link);
		add_wait_queue(&node_reclaim.kswapd_wait, &sleeper);
		node_reclaim.kswapd_failures = 0;
		node_reclaim.kswapd_highest_zoneidx = RECLAIM_KSWAPD_NO_ZONE;
		wakes = 0;
	}
	void TearDown() override
	{
		remove_wait_queue(&node_reclaim.kswapd_wait, &sleeper);
		node_reclaim.kswapd_failures = 0;
		contig_page_data.node_zones[ZONE_NORMAL].watermark_boost = 0;
		AddressSpace::TearDown();
	}
};

TEST_F(KswapdWake, OnlyAnUnbalancedOrBoostedNodeThatIsNotHopeless)
{
	zone *z = &contig_page_data.node_zones[ZONE_NORMAL];
	// The test needs free memory above the high watermark; otherwise the first call could wake
	// kswapd for a real shortage and the later counts would say nothing about the boost.
	ASSERT_GT(zone_page_state(z, NR_FREE_PAGES), long(wmark_pages(z, WMARK_HIGH)));
	kswapd_wake_for_zone(z, GFP_KERNEL, 0, ZONE_NORMAL);
	EXPECT_EQ(wakes, 0) << "balanced and unboosted";
	EXPECT_EQ(node_reclaim.kswapd_highest_zoneidx, ZONE_NORMAL) << "the request is kept";
	z->watermark_boost = 8;
	kswapd_wake_for_zone(z, GFP_KERNEL, 0, ZONE_NORMAL);
	EXPECT_EQ(wakes, 1) << "boosted";
	// The boost is still set, so only the failure count can explain why wakes stays at 1.
	node_reclaim.kswapd_failures = RECLAIM_MAX_FAILURES;
	kswapd_wake_for_zone(z, GFP_KERNEL, 0, ZONE_NORMAL);
	EXPECT_EQ(wakes, 1) << "hopeless after 16 fruitless runs";
	EXPECT_TRUE(pgdat_reclaim_hopeless(&contig_page_data));
}

} // namespace
