/*
 * The allocation slow path: background reclaim woken, the min watermark,
 * emergency reserves where the context allows, direct reclaim and
 * compaction, the out-of-memory hand-off, and the failure report. The
 * subsystems it calls arrive later; until then their boot forms report no
 * progress, no out-of-memory kill and "skipped compaction", and waking
 * background reclaim ends a zone's watermark boost. What it asks of the
 * running task (flags, priority, victim state, fatal signal, a sleep)
 * comes from the real task.
 */
#include <asm/current.h>
#include <norva/bug.h>
#include <norva/dump_stack.h>
#include <norva/sched.h>
#include <norva/signal.h>
#include <norva/timer.h>
#include <norva/kernel.h>
#include <norva/mm_debug.h>
#include <norva/preempt.h>
#include <norva/printk.h>
#include <norva/ratelimit.h>
#include <norva/sprintf.h>
#include <norva/vmstat.h>

#include "internal.h"

namespace
{

constexpr unsigned MAX_RECLAIM_RETRIES = 16;
constexpr unsigned MAX_COMPACT_RETRIES = 16;
constexpr unsigned MAX_COMPACT_RETRIES_COSTLY = 4;
constexpr unsigned long STALL_WARN_JIFFIES = 10 * HZ;

/* The next stall report may come from this jiffy on (system-wide). */
unsigned long stall_deadline = 0UL - 300 * HZ;

unsigned long boot_reclaim(zone_ref_list *, unsigned, gfp_mask, nodemask *)
{
	return 0;
}
int boot_compact(gfp_mask, unsigned, unsigned, const alloc_context *, int, capture_control *)
{
	return COMPACT_SKIPPED;
}
bool boot_compaction_suitable(const alloc_context *, unsigned)
{
	return false;
}
bool boot_oom_kill(zone_ref_list *, nodemask *, gfp_mask, unsigned)
{
	return false;
}
bool boot_oom_trylock(void)
{
	return true;
}
void boot_oom_unlock(void) {}
/*
 * Background reclaim comes later. Until then its wake-up does what its run
 * ends with for a zone: the boost goes (it is never kept past a reclaim
 * run), and a zone back above its high watermark is no longer below it.
 */
void boot_wake_kswapd(zone *z, gfp_mask, unsigned, int)
{
	zone_lock_guard guard(z);
	z->watermark_boost = 0;
	if (zone_page_state(z, NR_FREE_PAGES) > long(z->watermark[WMARK_HIGH]))
		z->flags &= ~(1UL << ZONE_BELOW_HIGH);
}
unsigned long boot_zone_reclaimable(zone *)
{
	return 0;
}
/* The running task, as the allocator asks about it. */
void task_flags_now_change(unsigned set, unsigned clear)
{
	task_struct *t = get_current();
	t->flags = (t->flags | set) & ~clear;
}
int task_prio_now(void)
{
	return get_current()->prio;
}
bool task_oom_victim_now(void)
{
	const signal_state *sig = get_current()->signal;
	return sig && sig->oom_mm;
}
bool task_fatal_signal_now(void)
{
	return signal_fatal_pending(get_current());
}
void task_sleep_one_jiffy(void)
{
	(void)schedule_timeout_uninterruptible(1);
}

/* Runs a reclaim or compaction step in reclaim context (task flag 0x800), then restores it. */
template <typename Fn>
auto in_reclaim_context(Fn fn)
{
	bool was = mm_slow_ops->task_flags() & TF_MEMALLOC;
	mm_slow_ops->task_flags_change(TF_MEMALLOC, 0);
	auto result = fn();
	if (!was)
		mm_slow_ops->task_flags_change(0, TF_MEMALLOC);
	return result;
}
bool can_retry_reclaim(gfp_mask gfp, unsigned order, alloc_context *ac, unsigned rights,
		       bool did_progress, unsigned *no_progress_loops)
{
	if (did_progress && order <= PAGE_ALLOC_COSTLY_ORDER)
		*no_progress_loops = 0;
	else
		(*no_progress_loops)++;
	bool retry = false;
	if (*no_progress_loops <= MAX_RECLAIM_RETRIES) {
		for (const zoneref *zr = ac->preferred; zr->zone_ptr && !retry; zr++) {
			zone *z = zr->zone_ptr;
			if (zr->zone_idx > ac->highest_zoneidx)
				continue;
			long avail = long(mm_slow_ops->zone_reclaimable(z)) +
				     zone_page_state(z, NR_FREE_PAGES);
			retry = zone_watermark_check_free(z, order, z->watermark[WMARK_MIN],
							  ac->highest_zoneidx, rights, avail);
		}
		if (mm_slow_ops->task_flags() & TF_WQ_WORKER)
			mm_slow_ops->sleep_one_jiffy();
		if (retry)
			return true;
	}
	return highatomic_reserve_release(ac, true);
}

page *take_with_reclaim(gfp_mask gfp, unsigned order, unsigned rights, alloc_context *ac,
			unsigned long *progress)
{
	*progress = in_reclaim_context(
	    [&] { return mm_slow_ops->reclaim(ac->zonelist, order, gfp, ac->nodes); });
	if (!*progress)
		return nullptr;
	page *p = zonelist_take_page(gfp, order, rights, ac);
	if (p)
		return p;
	(void)highatomic_reserve_release(ac, false);
	pcp_drain_all(nullptr);
	return zonelist_take_page(gfp, order, rights, ac);
}

page *take_with_compaction(gfp_mask gfp, unsigned order, unsigned rights, alloc_context *ac,
			   int prio, int *result)
{
	capture_control cc = {nullptr, ac->migratetype, order, nullptr};
	capture_current = &cc;
	*result = in_reclaim_context(
	    [&] { return mm_slow_ops->compact(gfp, order, rights, ac, prio, &cc); });
	capture_current = nullptr;
	page *p = cc.captured;
	if (p)
		*result = COMPACT_SUCCESS;
	if (*result == COMPACT_SKIPPED || *result == COMPACT_DEFERRED)
		return nullptr;
	vm_event_count(VE_COMPACT_STALL, 1);
	if (p)
		page_new_prepare(p, order, gfp, rights);
	else
		p = zonelist_take_page(gfp, order, rights, ac);
	if (!p) {
		vm_event_count(VE_COMPACT_FAIL, 1);
		return nullptr;
	}
	vm_event_count(VE_COMPACT_SUCCESS, 1);
	return p;
}

page *take_with_oom(gfp_mask gfp, unsigned order, unsigned caller_rights, alloc_context *ac,
		    bool *progress)
{
	*progress = false;
	if (!mm_slow_ops->oom_trylock()) {
		*progress = true;
		mm_slow_ops->sleep_one_jiffy();
		return nullptr;
	}
	page *p = zonelist_take_page((gfp & ~__GFP_DIRECT_RECLAIM) | __GFP_HARDWALL, order,
				     caller_rights | ar_wmark_high | ar_cpuset, ac);
	if (!p && order <= PAGE_ALLOC_COSTLY_ORDER && !(mm_slow_ops->task_flags() & TF_DUMPCORE) &&
	    !(gfp & (__GFP_RETRY_MAYFAIL | __GFP_THISNODE)) &&
	    (gfp_global_mask & (__GFP_IO | __GFP_FS)) == (__GFP_IO | __GFP_FS)) {
		if (mm_slow_ops->oom_kill(ac->zonelist, ac->nodes, gfp, order)) {
			*progress = true;
		} else if (gfp & __GFP_NOFAIL) {
			WARN_ON_ONCE(!(gfp & __GFP_NOWARN));
			*progress = true;
		}
		if ((gfp & __GFP_NOFAIL) && *progress) {
			p = zonelist_take_page(gfp, order, ar_no_watermarks | ar_cpuset, ac);
			if (!p)
				p = zonelist_take_page(gfp, order, ar_no_watermarks, ac);
		}
	}
	mm_slow_ops->oom_unlock();
	return p;
}

void stall_report(gfp_mask gfp, unsigned order, nodemask *nodes, unsigned long start)
{
	unsigned long now = jiffies;
	if (now - start < STALL_WARN_JIFFIES || long(now - stall_deadline) < 0 ||
	    (gfp & __GFP_NOWARN))
		return;
	preempt_disable();
	if (long(now - stall_deadline) >= 0) {
		stall_deadline = now + STALL_WARN_JIFFIES;
		char names[GFP_NAMES_SIZE];
		gfp_flags_format(names, sizeof(names), gfp);
		_printk(KERN_WARNING
			"%s: page allocation stall for %lu secs: order:%d, mode:%#x(%s) "
			"nodemask=%s\n",
			mm_slow_ops->task_comm(), (now - start) / HZ, int(order), gfp, names,
			nodes ? "0" : "(null)");
		dump_stack();
		mm_show_memory_state(0, nodes, gfp_zone(gfp));
	}
	preempt_enable();
}

} // namespace

extern "C" {

unsigned task_flags_now(void)
{
	return get_current()->flags;
}

const slow_path_ops boot_slow_path_ops = {
    .reclaim = boot_reclaim,
    .compact = boot_compact,
    .compaction_suitable = boot_compaction_suitable,
    .oom_kill = boot_oom_kill,
    .oom_trylock = boot_oom_trylock,
    .oom_unlock = boot_oom_unlock,
    .wake_kswapd = boot_wake_kswapd,
    .zone_reclaimable = boot_zone_reclaimable,
    .task_flags = task_flags_now,
    .task_flags_change = task_flags_now_change,
    .task_prio = task_prio_now,
    .task_oom_victim = task_oom_victim_now,
    .fatal_signal_pending = task_fatal_signal_now,
    .task_comm = early_task_comm,
    .sleep_one_jiffy = task_sleep_one_jiffy,
};
const slow_path_ops *mm_slow_ops = &boot_slow_path_ops;

void slow_path_ops_set(const slow_path_ops *ops)
{
	mm_slow_ops = ops ? ops : &boot_slow_path_ops;
}

unsigned reserve_rights_for(gfp_mask gfp)
{
	if (gfp & __GFP_NOMEMALLOC)
		return 0;
	if (gfp & __GFP_MEMALLOC)
		return ar_no_watermarks;
	unsigned tflags = mm_slow_ops->task_flags();
	if ((preempt_count() & PC_SERVING_SOFTIRQ) && (tflags & TF_MEMALLOC))
		return ar_no_watermarks;
	if (!in_interrupt()) {
		if (tflags & TF_MEMALLOC)
			return ar_no_watermarks;
		if (mm_slow_ops->task_oom_victim())
			return ar_oom_reserve;
	}
	return 0;
}

bool gfp_may_use_reserves(gfp_mask gfp)
{
	return reserve_rights_for(gfp) != 0;
}

page *alloc_pages_slow(gfp_mask gfp, unsigned order, alloc_context *ac, unsigned caller_rights)
{
	const bool costly = order > PAGE_ALLOC_COSTLY_ORDER;
	if (costly && (gfp & __GFP_NORETRY) && !(gfp & __GFP_THISNODE))
		gfp &= ~__GFP_DIRECT_RECLAIM;
	const bool can_reclaim = gfp & __GFP_DIRECT_RECLAIM;
	const bool can_compact = can_reclaim && (gfp & __GFP_IO);
	unsigned tflags = mm_slow_ops->task_flags();
	if (gfp & __GFP_NOFAIL) {
		WARN_ON_ONCE(!can_reclaim);
		WARN_ON_ONCE(tflags & TF_MEMALLOC);
	}
	bool initial_compaction =
	    can_compact && (costly || (order > 0 && ac->migratetype != MIGRATE_MOVABLE));
	int prio = initial_compaction ? COMPACT_PRIO_ASYNC : COMPACT_PRIO_SYNC_LIGHT;
	const int min_prio = costly ? COMPACT_PRIO_SYNC_LIGHT : COMPACT_PRIO_SYNC_FULL;

	unsigned rights = ar_wmark_min | ar_cpuset;
	if (gfp & __GFP_HIGH)
		rights |= ar_min_reserve;
	rights |= gfp & ar_kswapd;
	if (!(gfp & (__GFP_DIRECT_RECLAIM | __GFP_NOMEMALLOC))) {
		rights |= ar_non_block;
		if (order > 0 && (gfp & __GFP_HIGH))
			rights |= ar_high_atomic;
	}
	if (!can_reclaim && (rights & ar_min_reserve))
		rights &= ~ar_cpuset;
	if (can_reclaim && mm_slow_ops->task_prio() < 100 && !in_interrupt())
		rights |= ar_min_reserve;
	rights = gfp_to_rights_cma(gfp, rights) | caller_rights;

	unsigned no_progress_loops = 0, compact_retries = 0;
	unsigned long start = jiffies;
	bool nodes_dropped = false;
	unsigned long reclaim_progress = 0;
	int compact_result = COMPACT_SKIPPED;
	page *p = nullptr;

	ac->preferred = first_zone_ref(ac->zonelist, ac->highest_zoneidx);
	if (!ac->preferred->zone_ptr)
		goto nopage;

	for (;;) {
		if (rights & ar_kswapd) {
			for (const zoneref *zr = ac->preferred; zr->zone_ptr; zr++)
				if (zr->zone_idx <= ac->highest_zoneidx &&
				    zr->zone_ptr->managed_pages)
					mm_slow_ops->wake_kswapd(
					    zr->zone_ptr, gfp, defrag_mode ? MAX_PAGE_ORDER : order,
					    ac->highest_zoneidx);
		}
		if ((p = zonelist_take_page(gfp, order, rights, ac)))
			return p;

		if (unsigned reserve = reserve_rights_for(gfp)) {
			rights =
			    gfp_to_rights_cma(gfp, reserve) | caller_rights | (rights & ar_kswapd);
		}
		if (!(rights & ar_cpuset) || reserve_rights_for(gfp)) {
			ac->nodes = nullptr;
			ac->preferred = first_zone_ref(ac->zonelist, ac->highest_zoneidx);
			if (!nodes_dropped) {
				nodes_dropped = true;
				continue;
			}
		}
		if (!can_reclaim || (mm_slow_ops->task_flags() & TF_MEMALLOC))
			goto nopage;

		stall_report(gfp, order, ac->nodes, start);

		if (!initial_compaction) {
			if ((p = take_with_reclaim(gfp, order, rights, ac, &reclaim_progress)))
				return p;
		}
		if (order > 0 && can_compact) {
			if ((p = take_with_compaction(gfp, order, rights, ac, prio,
						      &compact_result)))
				return p;
		}
		if (initial_compaction) {
			if ((gfp & __GFP_THISNODE) && (gfp & __GFP_NORETRY))
				goto nopage;
			if (!(gfp & __GFP_NORETRY))
				prio = COMPACT_PRIO_SYNC_LIGHT;
			initial_compaction = false;
			continue;
		}
		if (gfp & __GFP_NORETRY)
			goto nopage;
		if (costly && !(can_compact && (gfp & __GFP_RETRY_MAYFAIL)))
			goto nopage;

		if (can_retry_reclaim(gfp, order, ac, rights, reclaim_progress != 0,
				      &no_progress_loops))
			continue;

		if (reclaim_progress && can_compact && order > 0 &&
		    !mm_slow_ops->fatal_signal_pending()) {
			if (compact_result == COMPACT_SKIPPED) {
				if (mm_slow_ops->compaction_suitable(ac, order))
					continue;
			} else if (compact_result == COMPACT_SUCCESS &&
				   ++compact_retries <= (costly ? MAX_COMPACT_RETRIES_COSTLY
								: MAX_COMPACT_RETRIES)) {
				continue;
			} else if (prio > min_prio) {
				prio--;
				compact_retries = 0;
				continue;
			}
		}

		bool oom_progress;
		if ((p = take_with_oom(gfp, order, caller_rights, ac, &oom_progress)))
			return p;
		if (mm_slow_ops->task_oom_victim() &&
		    ((rights & ar_oom_reserve) || (gfp & __GFP_NOMEMALLOC)))
			goto nopage;
		if (oom_progress) {
			no_progress_loops = 0;
			continue;
		}
	nopage:
		if (!(gfp & __GFP_NOFAIL) || !can_reclaim) {
			warn_alloc(gfp, ac->nodes, "page allocation failure: order:%u", order);
			return nullptr;
		}
		if ((p = zonelist_take_page(gfp, order, caller_rights | ar_min_reserve | ar_cpuset,
					    ac)))
			return p;
		if ((p = zonelist_take_page(gfp, order, caller_rights | ar_min_reserve, ac)))
			return p;
	}
}

void warn_alloc(gfp_mask gfp, nodemask *nodes, const char *fmt, ...)
{
	static DEFINE_RATELIMIT_STATE(nopage_rs, 10 * HZ, 1);
	if ((gfp & __GFP_NOWARN) || (gfp & __GFP_DMA) || !__ratelimit(&nopage_rs))
		return;
	char msg[96];
	va_list args;
	va_start(args, fmt);
	KLIBC(vsnprintf)(msg, sizeof(msg), fmt, args);
	va_end(args);
	char names[GFP_NAMES_SIZE];
	gfp_flags_format(names, sizeof(names), gfp);
	_printk(KERN_WARNING "%s: %s, mode:%#x(%s), nodemask=%s\n", mm_slow_ops->task_comm(), msg,
		gfp, names, nodes ? "0" : "(null)");
	dump_stack();
	unsigned filter = SHOW_MEM_FILTER_NODES;
	if (!(gfp & __GFP_NOMEMALLOC) && (mm_slow_ops->task_oom_victim() ||
					  (mm_slow_ops->task_flags() & (TF_MEMALLOC | TF_EXITING))))
		filter &= ~SHOW_MEM_FILTER_NODES;
	if (in_interrupt() || !(gfp & __GFP_DIRECT_RECLAIM))
		filter &= ~SHOW_MEM_FILTER_NODES;
	mm_show_memory_state(filter, nodes, gfp_zone(gfp));
}

} // extern "C"
