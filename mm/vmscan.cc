/*
 * Page reclaim: kswapd, direct reclaim and the node scan, which hands the
 * node to the multi-generation LRU (lru_gen.cc) while it is on and scans
 * the classic two-list LRU otherwise. The node scan balances anonymous against file pages by
 * their recent costs, deactivates from the active lists, and hands the
 * pages taken from the inactive tails to reclaim_isolated_folios
 * (vmscan_list.cc), which writes anonymous swap-backed folios to swap.
 */
#include <asm/current.h>
#include <norva/compaction.h>
#include <norva/bug.h>
#include <norva/err.h>
#include <norva/kernel.h>
#include <norva/init.h>
#include <norva/kthread.h>
#include <norva/lru.h>
#include <norva/mm.h>
#include <norva/mmzone.h>
#include <norva/oom.h>
#include <norva/panic.h>
#include <norva/printk.h>
#include <norva/sched.h>
#include <norva/shrinker.h>
#include <norva/signal.h>
#include <norva/swap_area.h>
#include <norva/sysctl.h>
#include <norva/vmscan.h>
#include <norva/vmstat.h>
#include <norva/wait.h>

#include "internal.h"

extern "C" {
// Shared state of reclaim on the node. Wakers leave their order and zone here for kswapd, the node
// scan keeps its costs and counter snapshots here, and throttled tasks sleep on its wait queues.
node_reclaim_state node_reclaim;
// Weighs anonymous against file scanning on a scale of 200. At 60, anonymous pages get weight 60
// and file pages 140 before reclaim_balance_kind divides each by its cost.
int vm_swappiness = 60;
}

namespace
{

/* Task flags of reclaim: kswapd itself, and a task throttled on its own device only. */
constexpr unsigned TF_KSWAPD = 0x20000u;
constexpr unsigned TF_LOCAL_THROTTLE = 0x100000u;
/* Zone flag bit: kswapd is reclaiming the zone. */
constexpr unsigned ZONE_RECLAIM_ACTIVE_BIT = 1;
// Bounds that vmscan_sysctl_table hands to proc_dointvec_minmax. They are objects rather than
// literals because the table takes their addresses.
constexpr int swappiness_min = 0, swappiness_limit = 200;

constexpr int SWAPPINESS_MAX = 200;
// One above swappiness_limit, so the sysctl's bounds keep it out of vm_swappiness. A proactive
// request can carry it to ask for anonymous pages alone.
constexpr int SWAPPINESS_ANON_ONLY = 201;

bool current_is_kswapd(void)
{
	return get_current()->flags & TF_KSWAPD;
}

bool zone_managed(const zone *z)
{
	return z->managed_pages != 0;
}

// The counter is signed. A negative reading becomes 0 here, as it would otherwise turn into a huge
// page count in the unsigned arithmetic of the callers.
unsigned long node_state(node_stat_item item)
{
	long v = global_node_page_state(item);
	return v > 0 ? static_cast<unsigned long>(v) : 0;
}

/* Pages of a classic list in the zones up to highest. */
unsigned long lru_size_up_to_zone(int kind, int highest)
{
	// The zones are summed signed and clamped once at the end. Adding kind to
	// NR_ZONE_INACTIVE_ANON needs the zone counters to stand in the same order as the LRU kinds.
	long sum = 0;
	for (int i = 0; i <= highest && i < MAX_NR_ZONES; i++)
		sum += zone_page_state(&contig_page_data.node_zones[i],
				       zone_stat_item(int(NR_ZONE_INACTIVE_ANON) + kind));
	return sum > 0 ? static_cast<unsigned long>(sum) : 0;
}

// One managed zone that meets its high watermark at this order is enough. With no managed zone up
// to highest the node counts as balanced, so kswapd does not spin over zones that have nothing to
// reclaim.
bool node_watermarks_balanced(pglist_data *pgdat, int order, int highest)
{
	bool any_managed = false;
	for (int i = 0; i <= highest && i < MAX_NR_ZONES; i++) {
		zone *z = &pgdat->node_zones[i];
		if (!zone_managed(z))
			continue;
		any_managed = true;
		if (zone_watermark_check(z, unsigned(order), wmark_pages(z, WMARK_HIGH), highest,
					 0))
			return true;
	}
	return !any_managed;
}

// Only kswapd's scan sets these marks, and they are dropped once the node is found balanced. While
// NODE_LRU_CONGESTED stays set, direct reclaimers may be made to wait in reclaim_scan_node.
void node_clear_congestion(void)
{
	node_reclaim.lru_flags &= ~NODE_LRU_CONGESTED;
	node_reclaim.flags &= ~NODE_WRITEBACK_MARK;
}

// Tells whether a direct reclaimer may go on without waiting for kswapd. A hopeless node answers
// true, since kswapd has stopped making progress there and a wait for it could last without end.
bool node_allows_direct_reclaim(pglist_data *pgdat)
{
	if (pgdat_reclaim_hopeless(pgdat))
		return true;
	zone *z = &pgdat->node_zones[ZONE_NORMAL];
	unsigned long reserve = 0, free = 0;
	if (zone_managed(z) &&
	    (zone_count_reclaimable_pages(z) || zone_page_state(z, NR_FREE_PAGES) > 0)) {
		reserve = wmark_pages(z, WMARK_MIN);
		long f = zone_page_state(z, NR_FREE_PAGES);
		free = f > 0 ? static_cast<unsigned long>(f) : 0;
	}
	// The reserve stays 0 when ZONE_NORMAL has no managed pages, or has neither free nor
	// reclaimable ones. Waiting would gain nothing then.
	if (!reserve)
		return true;
	// Half the min watermark must be free: with a reserve of 1000 pages, 501 free pages pass and
	// 500 do not.
	bool ok = free > reserve / 2;
	// The caller is about to wait for kswapd, so a sleeping kswapd must be woken first. Its zone
	// limit is lowered to ZONE_NORMAL because that zone's free pages are what the wait tests.
	if (!ok && waitqueue_active(&node_reclaim.kswapd_wait)) {
		if (node_reclaim.kswapd_highest_zoneidx > ZONE_NORMAL)
			node_reclaim.kswapd_highest_zoneidx = ZONE_NORMAL;
		__wake_up(&node_reclaim.kswapd_wait, TASK_INTERRUPTIBLE, 1, nullptr);
	}
	return ok;
}

/* The costs of both types, refreshed from the counters since the last scan. */
void refresh_costs(reclaim_request *rr)
{
	node_reclaim_state &s = node_reclaim;
	unsigned long rot_a = node_state(NS_PGROTATE_ANON), rot_f = node_state(NS_PGROTATE_FILE);
	unsigned long res_a = node_state(NS_WORKINGSET_RESTORE_ANON),
		      res_f = node_state(NS_WORKINGSET_RESTORE_FILE);
	unsigned long wr = node_state(NS_NR_VMSCAN_WRITE);
	// Only the growth since the last snapshot is charged. A restored page, or for anonymous memory
	// a page written by reclaim, costs as much as 32 rotations.
	s.anon_cost += (rot_a - s.snap_rotate_anon) +
		       32 * ((res_a - s.snap_restore_anon) + (wr - s.snap_vmscan_write));
	s.file_cost += (rot_f - s.snap_rotate_file) + 32 * (res_f - s.snap_restore_file);
	s.snap_rotate_anon = rot_a;
	s.snap_rotate_file = rot_f;
	s.snap_restore_anon = res_a;
	s.snap_restore_file = res_f;
	s.snap_vmscan_write = wr;
	unsigned long all = 0;
	for (int k = LRU_INACTIVE_ANON; k <= LRU_ACTIVE_FILE; k++)
		all += node_state(node_stat_item(int(NS_NR_INACTIVE_ANON) + k));
	// Halving both costs keeps their ratio while old events fade. With 1600 pages on the lists the
	// limit is 400, so costs of 600 and 200 become 300 and 100 and the loop ends.
	while (s.anon_cost + s.file_cost > all / 4 && (s.anon_cost || s.file_cost)) {
		s.anon_cost /= 2;
		s.file_cost /= 2;
	}
	rr->anon_cost = s.anon_cost;
	rr->file_cost = s.file_cost;
}

/* The allocation flags as the running task's scopes allow them. */
gfp_mask task_gfp_context(gfp_mask gfp)
{
	return gfp_for_task_scopes(gfp, get_current()->flags);
}

bool kswapd_may_sleep(pglist_data *pgdat, int order, int highest)
{
	// Throttled direct reclaimers are released before kswapd may sleep, because while it sleeps it
	// would not wake them from its balancing loop. Those still short of reserves test again and
	// wait once more.
	wake_up_all(&node_reclaim.pfmemalloc_wait);
	if (pgdat_reclaim_hopeless(pgdat))
		return true;
	if (node_watermarks_balanced(pgdat, order, highest)) {
		node_clear_congestion();
		return true;
	}
	return false;
}

// Lowers the priority pass by pass until a zone up to highest is balanced or the priorities run
// out. Returns the order it ended with, which is 0 when a higher order was given up after enough
// pages came back. kswapd_thread_main compares that with the order asked for.
int kswapd_balance_node(pglist_data *pgdat, int order, int highest)
{
	vm_event_count(VE_PAGEOUTRUN, 1);
	// The boosts are remembered per zone so that exactly the amount seen here is taken off at the
	// end. A boost added while the passes run is left for a later call.
	unsigned long boosts[MAX_NR_ZONES] = {};
	unsigned long boost_target = 0;
	for (int i = 0; i <= highest; i++) {
		zone *z = &pgdat->node_zones[i];
		if (!zone_managed(z))
			continue;
		boosts[i] = z->watermark_boost;
		boost_target += boosts[i];
		z->flags |= 1UL << ZONE_RECLAIM_ACTIVE_BIT;
	}
	unsigned long total_reclaimed = 0;
	bool trim_switched_off = false;
	task_reclaim_record record = {};
	// The record lives on this stack, so it must be unregistered before the function returns.
	// Otherwise reclaim_count_slab_pages would write through a dangling pointer.
	task_set_reclaim_record(get_current(), &record);
restart:
	// A restart clears the whole request, including its flags, priority and reclaimed count. What
	// must outlast it, such as trim_switched_off and boost_target, is kept in locals.
	reclaim_request rr = {};
	rr.record = &record;
	rr.gfp_mask = GFP_KERNEL;
	rr.order = s8(order);
	rr.flags = RR_MAY_UNMAP;
	if (trim_switched_off)
		rr.flags |= RR_NO_CACHE_TRIM;
	rr.priority = RECLAIM_DEF_PRIORITY;
	do {
		unsigned long reclaimed_before = rr.nr_reclaimed;
		rr.reclaim_idx = s8(highest);
		if (node_watermarks_balanced(pgdat, rr.order, highest)) {
			// The watermarks hold but boost reclaim is still owed. The boost is dropped and the
			// work starts over as an ordinary pass, which ends at once if the node is still
			// balanced.
			if (boost_target) {
				boost_target = 0;
				goto restart;
			}
			break;
		}
		// Reclaim done only for a boost neither swaps nor writes pages. Once boost_target reaches
		// 0 the next pass gets both permissions.
		if (!boost_target)
			rr.flags |= RR_MAY_SWAP | RR_MAY_WRITEPAGE;
		else
			rr.flags &= u16(~(RR_MAY_SWAP | RR_MAY_WRITEPAGE));
		unsigned long target = 0;
		// The target is the sum of the high watermarks, each counted as at least 32 pages: zones
		// with 20 and 500 give 32 + 500 = 532.
		for (int i = 0; i <= rr.reclaim_idx; i++) {
			zone *z = &pgdat->node_zones[i];
			if (zone_managed(z))
				target += max(wmark_pages(z, WMARK_HIGH), 32ul);
		}
		rr.nr_to_reclaim = target;
		/* Aging with its target known, so the first priority fits the lists. */
		if (lru_gen_enabled())
			lru_gen_kswapd_age(pgdat, &rr);
		else if (free_swap_slots() && lru_inactive_is_low(LRU_INACTIVE_ANON))
			(void)lru_shrink_list(LRU_ACTIVE_ANON, RECLAIM_BATCH, &rr);
		reclaim_initial_priority(pgdat, &rr);
		// Counted afresh for each pass, after the aging above, so that the priority decision below
		// sees only what reclaim_scan_node scanned.
		rr.nr_scanned = 0;
		unsigned long pass_before = rr.nr_reclaimed;
		(void)reclaim_scan_node(pgdat, &rr);
		// Once a pass has freed this many pages, the rest is left to compaction and only order 0
		// is balanced. Order 3 needs 16 pages; from order 4 on the cap of 32 holds.
		unsigned long gap = min(2ul << unsigned(order), 32ul);
		if (order && rr.nr_reclaimed - pass_before >= gap)
			rr.order = 0;
		if (waitqueue_active(&node_reclaim.pfmemalloc_wait) &&
		    node_allows_direct_reclaim(pgdat))
			wake_up_all(&node_reclaim.pfmemalloc_wait);
		bool was_frozen = false;
		if (kthread_should_stop_freezable(&was_frozen) || was_frozen)
			break;
		unsigned long pass = rr.nr_reclaimed - reclaimed_before;
		// Each pass pays off part of the boost. A boost pass that frees nothing ends the loop
		// instead of pressing harder, as a boost is not worth a higher scan pressure.
		if (boost_target) {
			boost_target -= min(boost_target, pass);
			if (!pass)
				break;
		}
		// The priority stays only if the pass freed something and either scanned or freed its
		// target. With a target of 532, scanning 600 and freeing 40 keeps it, while scanning 100
		// and freeing 40, or scanning 600 and freeing none, lowers it.
		if (rr.nr_scanned < rr.nr_to_reclaim && pass < rr.nr_to_reclaim)
			rr.priority--;
		else if (!pass)
			rr.priority--;
	} while (rr.priority >= 1);
	total_reclaimed += rr.nr_reclaimed;
	// Nothing was freed down to the last priority and scanning only the file cache was part of
	// that. One more round runs with cache trimming off, and trim_switched_off keeps it from
	// repeating.
	if (!rr.nr_reclaimed && rr.priority < 1 && (rr.flags & RR_CACHE_TRIM_FAILED) &&
	    !trim_switched_off) {
		trim_switched_off = true;
		goto restart;
	}
	// Only a call that freed nothing counts as a failure. Enough of them make
	// pgdat_reclaim_hopeless true, until reclaim_node_balanced_reset clears the count after
	// progress on a balanced node.
	if (!total_reclaimed) {
		__atomic_fetch_add(&node_reclaim.kswapd_failures, 1, __ATOMIC_RELAXED);
		pgdat->reclaim_given_up = pgdat_reclaim_hopeless(pgdat);
	}
	for (int i = 0; i <= highest; i++) {
		zone *z = &pgdat->node_zones[i];
		if (!zone_managed(z))
			continue;
		z->flags &= ~(1UL << ZONE_RECLAIM_ACTIVE_BIT);
		// The boost may have changed since it was read, so it is reduced under the zone lock and
		// by no more than what is left. A plain subtraction could wrap below zero.
		if (boosts[i]) {
			zone_lock_guard guard(z);
			z->watermark_boost -= min(z->watermark_boost, boosts[i]);
		}
		if (zone_page_state(z, NR_FREE_PAGES) > long(z->watermark[WMARK_HIGH]))
			z->flags &= ~(1UL << ZONE_BELOW_HIGH);
	}
	kcompactd_wake(pgdat->node_id, 10, highest);
	// The next scan compares the activation counters with this snapshot, so it has to be taken
	// after the passes are done.
	reclaim_snapshot_refaults(pgdat);
	task_set_reclaim_record(get_current(), nullptr);
	return rr.order;
}

/*
 * kswapd queues itself before it tests whether it may sleep, so that a
 * wake-up between the test and the sleep is not lost: a short nap first,
 * then, if the node is still balanced, until woken.
 */
void kswapd_try_sleep(pglist_data *pgdat, int alloc_order, int reclaim_order, int highest)
{
	wait_entry w;
	init_wait_entry(&w, 0);
	prepare_to_wait(&node_reclaim.kswapd_wait, &w, TASK_INTERRUPTIBLE);
	bool slept_short = false;
	if (kswapd_may_sleep(pgdat, reclaim_order, highest)) {
		compaction_reset_skip_bits(pgdat->node_id);
		kcompactd_wake(pgdat->node_id, unsigned(alloc_order), highest);
		// Time left over means that something woke the nap early. The order is put back so that
		// the thread's next read of kswapd_order does not lose it, and the long sleep is skipped.
		if (schedule_timeout(HZ / 10) > 0) {
			if (node_reclaim.kswapd_order < reclaim_order)
				node_reclaim.kswapd_order = reclaim_order;
			vm_event_count(VE_KSWAPD_LOW_WMARK_HIT_QUICKLY, 1);
			finish_wait(&node_reclaim.kswapd_wait, &w);
			return;
		}
		slept_short = true;
		// The nap left the task running, so it must be queued and marked as sleeping again before
		// the second balance test. A wake-up after that test then still ends the sleep.
		prepare_to_wait(&node_reclaim.kswapd_wait, &w, TASK_INTERRUPTIBLE);
	}
	if (slept_short && kswapd_may_sleep(pgdat, reclaim_order, highest))
		(void)schedule_timeout(SCHEDULE_TIMEOUT_INFINITE);
	else
		vm_event_count(VE_KSWAPD_HIGH_WMARK_HIT_QUICKLY, 1);
	finish_wait(&node_reclaim.kswapd_wait, &w);
}

// The thread alternates between kswapd_try_sleep and kswapd_balance_node. Wakers leave the largest
// order and zone in node_reclaim, and the thread takes and clears them before balancing, so
// requests that arrive meanwhile gather for the next round.
int kswapd_thread_main(void *arg)
{
	auto *pgdat = static_cast<pglist_data *>(arg);
	task_struct *me = get_current();
	// TF_KSWAPD is what current_is_kswapd tests, so the throttling and marking rules for kswapd
	// hold from here until the flags are cleared on exit.
	me->flags |= TF_MEMALLOC | TF_KSWAPD;
	me->flags &= ~TASK_FLAG_NO_FREEZE;
	node_reclaim.kswapd_order = 0;
	node_reclaim.kswapd_highest_zoneidx = RECLAIM_KSWAPD_NO_ZONE;
	int alloc_order = 0, reclaim_order = 0, highest = MAX_NR_ZONES - 1;
	for (;;) {
		alloc_order = reclaim_order = node_reclaim.kswapd_order;
		highest = node_reclaim.kswapd_highest_zoneidx == RECLAIM_KSWAPD_NO_ZONE
			      ? MAX_NR_ZONES - 1
			      : node_reclaim.kswapd_highest_zoneidx;
	sleep:
		kswapd_try_sleep(pgdat, alloc_order, reclaim_order, highest);
		// Read again after the sleep, since the request that ended it arrived after the values
		// above were taken. Without a new zone request the earlier limit stays in force.
		alloc_order = max(alloc_order, node_reclaim.kswapd_order);
		if (node_reclaim.kswapd_highest_zoneidx != RECLAIM_KSWAPD_NO_ZONE)
			highest = node_reclaim.kswapd_highest_zoneidx;
		node_reclaim.kswapd_order = 0;
		node_reclaim.kswapd_highest_zoneidx = RECLAIM_KSWAPD_NO_ZONE;
		bool was_frozen = false;
		if (kthread_should_stop_freezable(&was_frozen))
			break;
		if (was_frozen)
			continue;
		reclaim_order = kswapd_balance_node(pgdat, alloc_order, highest);
		// Balancing fell back to a lower order. Jumping past the reload keeps alloc_order, so the
		// sleep test uses the lower order while kcompactd is woken for the order first asked for.
		if (reclaim_order < alloc_order)
			goto sleep;
	}
	me->flags &= ~(TF_MEMALLOC | TF_KSWAPD);
	return 0;
}

/* Direct reclaim's wait for the node's reserves: true when a fatal signal ended it. */
bool direct_reclaim_throttle(pglist_data *pgdat, gfp_mask gfp)
{
	task_struct *me = get_current();
	// Kernel threads are not held back, as others may depend on them to free memory. A dying task
	// is let through so that it can exit and release its own.
	if ((me->flags & TASK_FLAG_KERNEL_THREAD) || signal_fatal_pending(me))
		return false;
	if (node_allows_direct_reclaim(pgdat))
		return false;
	vm_event_count(VE_PGSCAN_DIRECT_THROTTLE, 1);
	// Without __GFP_FS the caller may hold file system locks that reclaim needs, so it waits for
	// one second at most and any signal ends the wait. With it, only a fatal signal or recovered
	// reserves do.
	long timeout = (gfp & __GFP_FS) ? SCHEDULE_TIMEOUT_INFINITE : long(HZ);
	int state = (gfp & __GFP_FS) ? TASK_KILLABLE : TASK_INTERRUPTIBLE;
	wait_entry w;
	init_wait_entry(&w, 0);
	while (timeout > 0 && !node_allows_direct_reclaim(pgdat)) {
		prepare_to_wait(&node_reclaim.pfmemalloc_wait, &w, state);
		// Tested again after queueing, so that reserves recovered or a signal sent just before are
		// not slept through.
		if (node_allows_direct_reclaim(pgdat) || signal_fatal_pending(me) ||
		    (state == TASK_INTERRUPTIBLE && signal_pending_check(me)))
			break;
		timeout = schedule_timeout(timeout);
	}
	finish_wait(&node_reclaim.pfmemalloc_wait, &w);
	return signal_fatal_pending(me);
}

} // namespace

extern "C" {

/* A first priority low enough that a small inactive list is scanned at all. */
void reclaim_initial_priority(pglist_data *, reclaim_request *rr)
{
	if (rr->priority != RECLAIM_DEF_PRIORITY || rr->nr_to_reclaim < RECLAIM_BATCH)
		return;
	unsigned long r = node_state(NS_NR_INACTIVE_FILE);
	if (free_swap_slots())
		r += node_state(NS_NR_INACTIVE_ANON);
	// Position of the highest set bit, counted from 1, for a 32-bit unsigned long. Zero is handled
	// apart because __builtin_clzl is undefined for it.
	auto fls = [](unsigned long x) { return x ? 32 - __builtin_clzl(x) : 0; };
	// Picks the largest shift that still surely leaves nr_to_reclaim pages to scan. For 100000
	// pages and a target of 32 this is 17 - 1 - 5 = 11, and 100000 >> 11 is 48. The clamp then
	// keeps it between 6 and the default.
	int prio = fls(r) - 1 - fls(rr->nr_to_reclaim - 1);
	rr->priority = s8(clamp(prio, 6, RECLAIM_DEF_PRIORITY));
}

void reclaim_node_balanced_reset(pglist_data *pgdat, const reclaim_request *rr)
{
	if (node_watermarks_balanced(pgdat, rr->order, rr->reclaim_idx)) {
		__atomic_store_n(&node_reclaim.kswapd_failures, 0, __ATOMIC_RELAXED);
		pgdat->reclaim_given_up = false;
	}
}

bool pgdat_reclaim_hopeless(pglist_data *)
{
	return __atomic_load_n(&node_reclaim.kswapd_failures, __ATOMIC_RELAXED) >=
	       RECLAIM_MAX_FAILURES;
}

unsigned long free_swap_slots(void)
{
	u32 total = 0, free = 0;
	swap_fill_sysinfo(&total, &free);
	return free;
}

unsigned long zone_count_reclaimable_pages(zone *z)
{
	long n =
	    zone_page_state(z, NR_ZONE_INACTIVE_FILE) + zone_page_state(z, NR_ZONE_ACTIVE_FILE);
	// Anonymous pages can be reclaimed only by writing them to swap, so they count only while a
	// slot is free.
	if (free_swap_slots())
		n += zone_page_state(z, NR_ZONE_INACTIVE_ANON) +
		     zone_page_state(z, NR_ZONE_ACTIVE_ANON);
	return n > 0 ? static_cast<unsigned long>(n) : 0;
}

void kswapd_wake_for_zone(zone *z, gfp_mask gfp, unsigned order, int highest_zoneidx)
{
	if (!zone_managed(z))
		return;
	pglist_data *pgdat = z->zone_pgdat;
	node_reclaim_state &s = node_reclaim;
	// The request is stored before the test for a waiting kswapd. If kswapd is busy it is not
	// woken, but it finds the largest order and zone when it next reads them.
	if (s.kswapd_highest_zoneidx == RECLAIM_KSWAPD_NO_ZONE ||
	    s.kswapd_highest_zoneidx < highest_zoneidx)
		s.kswapd_highest_zoneidx = highest_zoneidx;
	if (s.kswapd_order < int(order))
		s.kswapd_order = int(order);
	if (!waitqueue_active(&s.kswapd_wait))
		return;
	bool boosted = false;
	for (int i = 0; i <= highest_zoneidx && i < MAX_NR_ZONES; i++) {
		zone *e = &pgdat->node_zones[i];
		if (zone_managed(e) && e->watermark_boost)
			boosted = true;
	}
	if (!pgdat_reclaim_hopeless(pgdat) &&
	    (!node_watermarks_balanced(pgdat, int(order), highest_zoneidx) || boosted)) {
		__wake_up(&s.kswapd_wait, TASK_INTERRUPTIBLE, 1, nullptr);
		return;
	}
	// kswapd is not needed or has been given up on. A caller that cannot reclaim directly still
	// gets kcompactd woken, since its failure may come from fragmentation.
	if (!(gfp & __GFP_DIRECT_RECLAIM))
		kcompactd_wake(pgdat->node_id, order, highest_zoneidx);
}

namespace
{
/*
 * The reclaim records of the tasks reclaiming now, by task: few tasks
 * reclaim at once; past the table's size a task reclaims without one.
 */
constexpr unsigned RECORD_SLOTS = 8;
// A slot with a null task is free. The record belongs to the registering task's stack, so the
// pointer is valid only until that task unregisters it.
struct record_slot {
	task_struct *task;
	task_reclaim_record *record;
} record_slots[RECORD_SLOTS];
DEFINE_SPINLOCK(record_lock);

// The caller holds record_lock. Passing null finds a free slot, and a null result means no slot
// matched.
record_slot *slot_of(task_struct *t)
{
	for (record_slot &s : record_slots)
		if (s.task == t)
			return &s;
	return nullptr;
}
} // namespace

void task_set_reclaim_record(task_struct *t, task_reclaim_record *record)
{
	spin_guard_irqsave guard(&record_lock);
	record_slot *s = slot_of(t);
	// Registrations do not nest: a task sets a record only when it has none, and clears only one
	// it has.
	WARN_ON_ONCE(record ? s != nullptr : s == nullptr);
	if (!record) {
		if (s)
			*s = {};
		return;
	}
	if (!s)
		s = slot_of(nullptr);
	if (s)
		*s = {t, record};
}

void reclaim_count_slab_pages(unsigned long pages)
{
	task_struct *me = get_current();
	spin_guard_irqsave guard(&record_lock);
	if (record_slot *s = slot_of(me))
		s->record->slab_pages += pages;
}

void reclaim_absorb_slab_pages(reclaim_request *rr)
{
	if (!rr->record)
		return;
	// Slab pages are counted by task, apart from the request. Zeroing the count after adding it
	// keeps a second pass from adding the same pages again.
	rr->nr_reclaimed += rr->record->slab_pages;
	rr->record->slab_pages = 0;
}

int reclaim_swappiness_for(const reclaim_request *rr, unsigned long free_slots)
{
	// The proactive value comes through a pointer, so a request for 0 differs from no request,
	// which falls back to vm_swappiness.
	int s = (rr->flags & RR_PROACTIVE) && rr->proactive_swappiness ? *rr->proactive_swappiness
								       : vm_swappiness;
	if (s == SWAPPINESS_ANON_ONLY)
		return s;
	// Fewer than 32 free slots are treated as no swap at all, which gives 0 and turns scanning
	// towards file pages.
	if ((rr->flags & RR_MAY_SWAP) && free_slots > 31)
		return s;
	return 0;
}

int reclaim_swappiness(const reclaim_request *rr)
{
	return reclaim_swappiness_for(rr, free_swap_slots());
}

bool lru_inactive_is_low(int inactive_kind)
{
	unsigned long inactive =
	    node_state(node_stat_item(int(NS_NR_INACTIVE_ANON) + inactive_kind));
	unsigned long active =
	    node_state(node_stat_item(int(NS_NR_INACTIVE_ANON) + inactive_kind + 1));
	// Both lists together in whole GiB. The wanted ratio of active to inactive is the integer
	// square root of ten times that, or 1 below a GiB. At 4 GiB it is 6, as 6 * 6 <= 40 < 7 * 7,
	// so inactive is low when six times its size is still below active.
	unsigned long g = (inactive + active) >> (30 - PAGE_SHIFT);
	unsigned long ratio = 1;
	if (g) {
		unsigned long x = 10 * g, r = 0;
		while ((r + 1) * (r + 1) <= x)
			r++;
		ratio = r;
	}
	return inactive * ratio < active;
}

// The order of the tests is the rule: a request for anonymous pages alone comes first, then lack
// of swap, then the last priority, tiny file lists and cache trimming. Only when none applies are
// the shares worked out from the costs; otherwise both stay 0.
scan_balance_kind reclaim_balance_kind(const reclaim_request *rr, int swappiness, bool swap_left,
				       unsigned long *anon_share, unsigned long *file_share)
{
	*anon_share = *file_share = 0;
	if (swappiness == SWAPPINESS_ANON_ONLY)
		return swap_left ? SCAN_ANON : SCAN_NOTHING;
	if (!(rr->flags & RR_MAY_SWAP) || !swap_left)
		return SCAN_FILE;
	// At the last priority both types are scanned in full, whatever their costs, unless swappiness
	// is 0.
	if (!rr->priority && swappiness)
		return SCAN_EQUAL;
	if (rr->file_is_tiny & 0x80)
		return SCAN_ANON;
	if (rr->flags & RR_CACHE_TRIM)
		return SCAN_FILE;
	// Adding the sum to each cost keeps one type from weighing more than about twice the other.
	// With swappiness 60 and costs 300 and 100, a is 700, f is 500 and total is 1201. The shares
	// come to 60 * 1201 / 701 = 102 and 140 * 1201 / 501 = 335, so the dearer anonymous pages get
	// less than their 30 percent.
	unsigned long long t = rr->anon_cost + rr->file_cost;
	unsigned long long a = rr->anon_cost + t, f = rr->file_cost + t;
	unsigned long long total = a + f + 1;
	*anon_share = static_cast<unsigned long>(static_cast<unsigned long long>(swappiness) *
						 total / (a + 1));
	*file_share = static_cast<unsigned long>(
	    static_cast<unsigned long long>(SWAPPINESS_MAX - swappiness) * total / (f + 1));
	return SCAN_FRACT;
}

scan_balance_kind reclaim_scan_balance(pglist_data *, reclaim_request *rr, unsigned long targets[4])
{
	int swappiness = reclaim_swappiness(rr);
	static bool warned;
	if (swappiness == SWAPPINESS_ANON_ONLY && !(rr->flags & RR_PROACTIVE) && !warned) {
		warned = true;
		pr_warn("vmscan: swappiness=max outside a proactive request\n");
	}
	unsigned long ap = 0, fp = 0;
	scan_balance_kind kind =
	    reclaim_balance_kind(rr, swappiness, free_swap_slots() != 0, &ap, &fp);
	// The kinds run inactive anonymous, active anonymous, inactive file, active file. The scan
	// loop's use of pairs starting at 0 and 2 rests on this order.
	for (int k = 0; k < 4; k++) {
		bool file = k >= LRU_INACTIVE_FILE;
		unsigned long size = lru_size_up_to_zone(k, rr->reclaim_idx);
		unsigned long scan = size >> rr->priority;
		switch (kind) {
		case SCAN_EQUAL:
			break;
		case SCAN_FRACT:
			// Multiplied in 64 bits so that a long list times its share does not overflow. A list
			// of 100000 pages at priority 5 gives 3125, and with shares 102 and 335 the anonymous
			// part is 3125 * 102 / 437 = 729.
			scan =
			    ap + fp
				? static_cast<unsigned long>(static_cast<unsigned long long>(scan) *
							     (file ? fp : ap) / (ap + fp))
				: 0;
			break;
		case SCAN_ANON:
			if (file)
				scan = 0;
			break;
		case SCAN_FILE:
			if (!file)
				scan = 0;
			break;
		case SCAN_NOTHING:
			scan = 0;
			break;
		}
		targets[k] = scan;
	}
	return kind;
}

unsigned long reclaim_scan_node(pglist_data *pgdat, reclaim_request *rr)
{
	node_reclaim_state &s = node_reclaim;
	if (lru_gen_enabled() || lru_gen_switching) {
		// Read before the generation scan, so a switch that ends during it does not skip the
		// classic lists. While the switch runs, pages can be in either place and both are scanned.
		bool switching = lru_gen_switching;
		unsigned long gen_pass = lru_gen_scan_node(pgdat, rr);
		if (!switching)
			return gen_pass;
	}
again:
	// The feedback counters describe one round only. The throttling tests below compare them with
	// each other, so leftovers from an earlier round would spoil them.
	rr->fb_dirty = rr->fb_congested = rr->fb_writeback = rr->fb_immediate = rr->fb_taken = 0;
	unsigned long reclaimed_before = rr->nr_reclaimed;
	unsigned long scanned_before = rr->nr_scanned;
	refresh_costs(rr);
	// Active lists may be shrunk when activations moved since the last snapshot or the inactive
	// list is low. A request that forces deactivation skips these tests and may shrink both.
	if (!(rr->flags & RR_FORCE_DEACTIVATE)) {
		unsigned long act_a = node_state(NS_WORKINGSET_ACTIVATE_ANON);
		unsigned long act_f = node_state(NS_WORKINGSET_ACTIVATE_FILE);
		rr->flags &= u16(~(RR_MAY_DEACT_ANON | RR_MAY_DEACT_FILE | RR_CACHE_TRIM));
		if (act_a != s.refaults_anon || lru_inactive_is_low(LRU_INACTIVE_ANON))
			rr->flags |= RR_MAY_DEACT_ANON;
		if (act_f != s.refaults_file || lru_inactive_is_low(LRU_INACTIVE_FILE))
			rr->flags |= RR_MAY_DEACT_FILE;
		// There are enough inactive file pages at this priority and no reason to touch the active
		// ones, so the file cache alone is trimmed unless an earlier failure switched this off.
		if (!(rr->flags & RR_NO_CACHE_TRIM) &&
		    (node_state(NS_NR_INACTIVE_FILE) >> rr->priority) &&
		    !(rr->flags & RR_MAY_DEACT_FILE))
			rr->flags |= RR_CACHE_TRIM;
		unsigned long file =
		    node_state(NS_NR_INACTIVE_FILE) + node_state(NS_NR_ACTIVE_FILE);
		unsigned long free =
		    static_cast<unsigned long>(max(global_zone_page_state(NR_FREE_PAGES), 0l));
		unsigned long high = 0;
		for (int i = 0; i < MAX_NR_ZONES; i++)
			if (zone_managed(&pgdat->node_zones[i]))
				high += pgdat->node_zones[i].watermark[WMARK_HIGH];
		// File and free pages together do not reach the high watermarks, so pressing on the file
		// cache cannot balance the node. Anonymous pages are scanned instead, if their inactive
		// list is long enough and the active one need not be touched.
		rr->file_is_tiny = (file + free <= high && !(rr->flags & RR_MAY_DEACT_ANON) &&
				    (node_state(NS_NR_INACTIVE_ANON) >> rr->priority))
				       ? 0x80
				       : 0;
	} else {
		rr->flags |= RR_MAY_DEACT_ANON | RR_MAY_DEACT_FILE;
	}
	unsigned long targets[4], left[4];
	(void)reclaim_scan_balance(pgdat, rr, targets);
	for (int k = 0; k < 4; k++)
		left[k] = targets[k];
	// A direct reclaimer at the default priority works through its full targets, keeping the
	// balance between the types. Other scans may stop early once nr_to_reclaim is met.
	bool proportional = !current_is_kswapd() && rr->priority == RECLAIM_DEF_PRIORITY;
	bool scaled = false;
	unsigned long reclaimed_at_start = rr->nr_reclaimed;
	// Active anonymous pages alone do not keep the loop going, since deactivating them frees
	// nothing by itself. Taking a batch from each list in turn keeps the lists in step.
	while (left[LRU_INACTIVE_ANON] || left[LRU_ACTIVE_FILE] || left[LRU_INACTIVE_FILE]) {
		for (int k = 0; k < 4; k++) {
			if (!left[k])
				continue;
			unsigned long n = min(left[k], static_cast<unsigned long>(RECLAIM_BATCH));
			left[k] -= n;
			if (k == LRU_ACTIVE_ANON || k == LRU_ACTIVE_FILE) {
				u16 may =
				    k == LRU_ACTIVE_ANON ? RR_MAY_DEACT_ANON : RR_MAY_DEACT_FILE;
				if (rr->flags & may)
					(void)lru_shrink_list(k, n, rr);
				else
					rr->flags |= RR_SKIPPED_DEACTIVATE;
			} else {
				(void)lru_shrink_list(k, n, rr);
			}
		}
		if (proportional || scaled ||
		    rr->nr_reclaimed - reclaimed_at_start < rr->nr_to_reclaim)
			continue;
		unsigned long anon_left = left[LRU_INACTIVE_ANON] + left[LRU_ACTIVE_ANON];
		unsigned long file_left = left[LRU_INACTIVE_FILE] + left[LRU_ACTIVE_FILE];
		if (!anon_left || !file_left)
			break;
		/* Stop the type with less left; scale the other to what the stopped one did. */
		int stop = anon_left < file_left ? 0 : 2, other = 2 - stop;
		// With anonymous targets of 127 and 0 and 63 pages left, pct is 6300 / 128 = 49. An
		// inactive file target of 800 is then cut to 51 percent, or 408; if 64 are done, 344
		// remain. The added 1 avoids a division by zero.
		unsigned long stop_target = targets[stop] + targets[stop + 1] + 1;
		unsigned long pct = (stop == 0 ? anon_left : file_left) * 100 / stop_target;
		left[stop] = left[stop + 1] = 0;
		for (int k = other; k < other + 2; k++) {
			unsigned long done = targets[k] - left[k];
			unsigned long want = targets[k] * (100 - pct) / 100;
			left[k] = want > done ? want - done : 0;
		}
		// The rescaling is done once; after it the remaining batches run to their end.
		scaled = true;
	}
	// Moves a batch of active anonymous pages down even when the balance chose file pages, so that
	// the inactive list is stocked when swapping is needed.
	if (free_swap_slots() && lru_inactive_is_low(LRU_INACTIVE_ANON))
		(void)lru_shrink_list(LRU_ACTIVE_ANON, RECLAIM_BATCH, rr);
	(void)shrinkers_scan_all(rr->gfp_mask, 0, nullptr, rr->priority);
	reclaim_absorb_slab_pages(rr);
	unsigned long pass = rr->nr_reclaimed - reclaimed_before;
	if (current_is_kswapd()) {
		// The marks are set only when the whole round met the same trouble: all pages taken were
		// under writeback, or all dirty ones were congested. One exception clears the suspicion
		// for this round.
		if (rr->fb_writeback && rr->fb_writeback == rr->fb_taken)
			s.flags |= NODE_WRITEBACK_MARK;
		if (rr->fb_dirty && rr->fb_dirty == rr->fb_congested)
			s.lru_flags |= NODE_LRU_CONGESTED;
	}
	if (rr->fb_immediate)
		reclaim_throttle_wait(pgdat, THROTTLE_WRITEBACK);
	if (!current_is_kswapd() && !(get_current()->flags & TF_LOCAL_THROTTLE) &&
	    !(rr->flags & RR_HIBERNATION) && (s.lru_flags & NODE_LRU_CONGESTED))
		reclaim_throttle_wait(pgdat, THROTTLE_CONGESTED);
	// Reclaim for a higher order goes on if the round freed something but no zone can serve the
	// order yet. It needs more inactive pages than the gap and a round that scanned something,
	// which keeps it from looping on lists it cannot advance.
	if ((rr->gfp_mask & __GFP_IO) && rr->order &&
	    (rr->order > PAGE_ALLOC_COSTLY_ORDER || rr->priority < RECLAIM_DEF_PRIORITY - 2) &&
	    pass) {
		bool ready = false;
		for (int i = 0; i <= rr->reclaim_idx; i++) {
			zone *z = &pgdat->node_zones[i];
			if (zone_managed(z) &&
			    zone_watermark_check(z, unsigned(rr->order), wmark_pages(z, WMARK_MIN),
						 rr->reclaim_idx, 0))
				ready = true;
		}
		unsigned long inactive = node_state(NS_NR_INACTIVE_FILE);
		if (free_swap_slots())
			inactive += node_state(NS_NR_INACTIVE_ANON);
		unsigned long gap = min(2ul << unsigned(rr->order), 32ul);
		if (!ready && inactive > gap && rr->nr_scanned != scanned_before)
			goto again;
	}
	if (pass)
		reclaim_node_balanced_reset(pgdat, rr);
	// Lets kswapd_balance_node know that a trimming pass freed nothing, so it can retry with
	// trimming off.
	if (!pass && (rr->flags & RR_CACHE_TRIM))
		rr->flags |= RR_CACHE_TRIM_FAILED;
	return pass;
}

void reclaim_throttle_wait(pglist_data *pgdat, reclaim_throttle_reason reason)
{
	task_struct *me = get_current();
	// Kernel threads and workers do not sleep here, as others may wait for them. kswapd is a
	// kernel thread too, but is throttled.
	if ((me->flags & (TASK_FLAG_KERNEL_THREAD | TF_WQ_WORKER)) && !current_is_kswapd())
		return;
	long timeout;
	switch (reason) {
	case THROTTLE_WRITEBACK:
		timeout = HZ / 10;
		// The first task to throttle notes how many pages had been written so far, giving progress
		// since then a starting point. The matching decrement is after the sleep, and this case
		// has no early return between the two.
		if (__atomic_fetch_add(&node_reclaim.nr_writeback_throttled, 1, __ATOMIC_RELAXED) ==
		    0)
			node_reclaim.throttle_written_snapshot = node_state(NS_NR_WRITTEN);
		break;
	case THROTTLE_ISOLATED:
		timeout = HZ / 50;
		break;
	case THROTTLE_NOPROGRESS:
	case THROTTLE_CONGESTED: {
		// Sleeping helps only if writes will free pages. With 1000 reclaimable pages, 500 or fewer
		// pending writes return at once, and 501 cause a sleep of one tick.
		if (pgdat_reclaim_hopeless(pgdat))
			return;
		unsigned long pending = 0, reclaimable = 0;
		for (int i = 0; i < MAX_NR_ZONES; i++) {
			zone *z = &pgdat->node_zones[i];
			if (!zone_managed(z))
				continue;
			pending += static_cast<unsigned long>(
			    max(zone_page_state(z, NR_ZONE_WRITE_PENDING), 0l));
			reclaimable += zone_count_reclaimable_pages(z);
		}
		if (pending <= reclaimable / 2)
			return;
		timeout = 1;
		break;
	}
	default:
		WARN_ON_ONCE(1);
		timeout = HZ;
	}
	wait_entry w;
	init_wait_entry(&w, 0);
	prepare_to_wait(&node_reclaim.reclaim_wait[reason], &w, TASK_UNINTERRUPTIBLE);
	(void)schedule_timeout(timeout);
	finish_wait(&node_reclaim.reclaim_wait[reason], &w);
	if (reason == THROTTLE_WRITEBACK)
		__atomic_fetch_sub(&node_reclaim.nr_writeback_throttled, 1, __ATOMIC_RELAXED);
}

void reclaim_snapshot_refaults(pglist_data *)
{
	// The generation LRU does not use these snapshots. During a switch the classic scan still runs
	// and needs them.
	if (lru_gen_enabled() && !lru_gen_switching)
		return;
	node_reclaim.refaults_anon = node_state(NS_WORKINGSET_ACTIVATE_ANON);
	node_reclaim.refaults_file = node_state(NS_WORKINGSET_ACTIVATE_FILE);
}

// Returns the pages freed, 1 when a zone is ready for compaction or a fatal signal ended the wait,
// and 0 when all rounds failed. The 1 tells the allocator to try again rather than treat reclaim
// as failed.
unsigned long reclaim_for_allocation(zone_ref_list *zl, unsigned order, gfp_mask gfp, nodemask *)
{
	reclaim_request rr = {};
	rr.nr_to_reclaim = RECLAIM_BATCH;
	rr.gfp_mask = task_gfp_context(gfp);
	rr.reclaim_idx = s8(gfp_zone(gfp));
	rr.order = s8(order);
	rr.flags = RR_MAY_WRITEPAGE | RR_MAY_UNMAP | RR_MAY_SWAP;
	pglist_data *pgdat = &contig_page_data;
	if (direct_reclaim_throttle(pgdat, rr.gfp_mask))
		return 1;
	task_reclaim_record record = {};
	rr.record = &record;
	task_set_reclaim_record(get_current(), &record);
	vm_event_count(
	    rr.reclaim_idx == ZONE_MOVABLE ? VE_ALLOCSTALL_MOVABLE : VE_ALLOCSTALL_NORMAL, 1);
	unsigned long result = 0;
	for (;;) {
		rr.priority = RECLAIM_DEF_PRIORITY;
		reclaim_initial_priority(pgdat, &rr);
		do {
			rr.nr_scanned = 0;
			bool scanned = false;
			for (const zoneref *zr = zl->zonerefs; zr->zone_ptr; zr++) {
				if (zr->zone_idx > rr.reclaim_idx)
					continue;
				zone *z = zr->zone_ptr;
				// For a costly order, a zone with its min watermark plus twice the request free
				// can be left to compaction. Order 5 asks for 64 pages above the watermark. Such a
				// zone is not scanned and ends the priority loop.
				if (order > PAGE_ALLOC_COSTLY_ORDER && (rr.gfp_mask & __GFP_IO) &&
				    zone_watermark_check(z, order,
							 wmark_pages(z, WMARK_MIN) + (2ul << order),
							 rr.reclaim_idx, 0)) {
					rr.flags |= RR_COMPACTION_READY;
					continue;
				}
				// One scan covers the node's zones up to reclaim_idx, so the zone list only
				// decides whether to scan. Scanning again for each zone would multiply the
				// pressure.
				if (!scanned) {
					scanned = true;
					(void)reclaim_scan_node(pgdat, &rr);
				}
			}
			if (scanned) {
				// Good progress releases the tasks waiting for some. Only near the end, at
				// priority 1 with nothing freed at all, does this task wait itself.
				if (rr.nr_reclaimed > rr.nr_scanned / 8)
					wake_up_all(
					    &node_reclaim.reclaim_wait[THROTTLE_NOPROGRESS]);
				else if (!current_is_kswapd() && rr.priority == 1 &&
					 !rr.nr_reclaimed)
					reclaim_throttle_wait(pgdat, THROTTLE_NOPROGRESS);
			}
			if (rr.nr_reclaimed >= rr.nr_to_reclaim || (rr.flags & RR_COMPACTION_READY))
				break;
		} while (--rr.priority >= 0);
		reclaim_snapshot_refaults(pgdat);
		if (rr.nr_reclaimed) {
			result = rr.nr_reclaimed;
			break;
		}
		if (rr.flags & RR_COMPACTION_READY) {
			result = 1;
			break;
		}
		// A fruitless round is repeated from the first priority, and then once more with forced
		// deactivation if active lists were passed over. Each retry sets its flag first, so
		// neither is taken twice.
		if (!(rr.flags & RR_FULL_WALK_DONE)) {
			rr.flags |= RR_FULL_WALK_DONE;
			continue;
		}
		if ((rr.flags & RR_SKIPPED_DEACTIVATE) && !(rr.flags & RR_FORCE_DEACTIVATE)) {
			rr.flags |= RR_FORCE_DEACTIVATE;
			continue;
		}
		break;
	}
	task_set_reclaim_record(get_current(), nullptr);
	return result;
}

void reclaim_drop_slab(void)
{
	for (unsigned pass = 0;; pass++) {
		unsigned long freed = shrinkers_scan_all(GFP_KERNEL, 0, nullptr, 0);
		// The bar doubles with every pass, so a steady trickle cannot keep the loop alive. If each
		// pass frees 100, the seventh sees 100 >> 6 = 1 and stops. The shift is capped at 31, as
		// shifting a 32-bit value by its width is undefined.
		if (signal_fatal_pending(get_current()) || (freed >> (pass < 31 ? pass : 31)) <= 1)
			break;
	}
}

int kswapd_start(void)
{
	task_struct *t =
	    kthread_create_on_node(kswapd_thread_main, &contig_page_data, 0, "kswapd%d", 0);
	if (is_error_ptr(t)) {
		pr_err("vmscan: Failed to start kswapd on node %d, ret=%pe\n", 0, t);
		return int(ptr_error(t));
	}
	// Stored before the wake-up, so the pointer is in place by the time the thread first runs.
	node_reclaim.kswapd = t;
	wake_up_process(t);
	return 0;
}

const sysctl_table_entry vmscan_sysctl_table[1] = {
    {"swappiness", &vm_swappiness, sizeof(int), 0644, proc_dointvec_minmax, nullptr,
     const_cast<int *>(&swappiness_min), const_cast<int *>(&swappiness_limit)},
};

} // extern "C"

namespace
{

/* Start-up: the node's queues, "kswapd0", the killer's seams and thread, the settings. */
int reclaim_start(void)
{
	// The queues and the empty zone request must be set up before kswapd_start, because the new
	// thread may sleep on kswapd_wait at once.
	init_waitqueue_head(&node_reclaim.kswapd_wait);
	init_waitqueue_head(&node_reclaim.pfmemalloc_wait);
	for (auto &q : node_reclaim.reclaim_wait)
		init_waitqueue_head(&q);
	node_reclaim.kswapd_highest_zoneidx = RECLAIM_KSWAPD_NO_ZONE;
	int err = kswapd_start();
	// Without kswapd there is no background reclaim, so start-up stops here. A failure of
	// oom_start below is only logged.
	if (err)
		panic("vmscan: kswapd could not start (%d)\n", err);
	err = oom_start();
	if (err)
		pr_err("oom_reaper: could not start (%d)\n", err);
	(void)sysctl_register_init_table("vm", vmscan_sysctl_table, "vmscan_sysctl_table", 1);
	(void)sysctl_register_init_table("vm", vm_oom_kill_table, "vm_oom_kill_table", 3);
	return 0;
}

} // namespace
subsys_initcall(reclaim_start);
