/*
 * Dirty limits and writer throttling: the background and dirty thresholds
 * from the settings and the dirtyable memory, each device's share of them
 * from its recent writeback completions, its write-bandwidth estimate, and
 * the feedback controller that slows writers so that dirty memory settles
 * between the two thresholds. Writers enter the controller only once every
 * dirty-pause pages.
 */
#include <asm/current.h>
#include <norva/backing-dev.h>
#include <norva/bug.h>
#include <norva/cpuhotplug.h>
#include <norva/fs.h>
#include <norva/init.h>
#include <norva/jiffies.h>
#include <norva/mm.h>
#include <norva/mmzone.h>
#include <norva/panic.h>
#include <norva/preempt.h>
#include <norva/sched.h>
#include <norva/signal.h>
#include <norva/timer.h>
#include <norva/vmstat.h>
#include <norva/writeback.h>

#include "page-writeback_internal.h"

namespace
{

// Each decision gathers its inputs in a dirty_limit_state on the stack, and the steps fill it in a
// fixed order: dirtyable pages, global thresholds, device limits, then the position ratio. A
// writer comes in through balance_dirty_pages_ratelimited_flags, which compares page counts and
// hands over to throttle_loop only when a limit is reached. The loop turns the position ratio and
// the device's rate into a pause, and refreshes that rate from the device's counters. Completions
// feed the shares that dirty_device_threshold reads. The domain record and the device's rate
// fields carry state from one decision to the next.
template <typename T>
constexpr unsigned long ulong_of(T v)
{
	return static_cast<unsigned long>(v);
}

/* One node's counter (this system has the one node). */
long node_state_of(pglist_data *, node_stat_item item)
{
	return global_node_page_state(item);
}

/* Bandwidth is sampled at most every 200 jiffies, the longest pause too. */
constexpr unsigned long BANDWIDTH_INTERVAL = 200;
constexpr unsigned long MAX_PAUSE = 200;
// The blend in update_write_bandwidth divides by this period with a shift of 12, so the two must
// change together.
constexpr unsigned long BANDWIDTH_PERIOD = 4096;
constexpr unsigned long COMPLETION_PERIOD = 3000;
constexpr unsigned RATELIMIT_SHIFT = 10;
constexpr unsigned long POLL_PAGES = 32;
/* Tasks created before their first pause check this often. */
constexpr unsigned long DEFAULT_DIRTY_PAUSE = 32;
constexpr u32 TASK_FLAG_LOCAL_THROTTLE = 0x00100000u;

dirty_domain global_domain;
u32 ratelimit_pages = 32;
// Pages dirtied by all tasks since a check last reset it; it catches many writers that each stay
// under their own limit.
unsigned long dirtied_since_reset;

// Zero gets its own answer because __builtin_clzl is undefined for it.
unsigned floor_log2(unsigned long v)
{
	return v ? unsigned(8 * sizeof(v) - 1 - __builtin_clzl(v)) : 0;
}

bool rt_or_deadline(const task_struct *t)
{
	return t->prio < 100;
}

unsigned long dirty_bytes_pages(unsigned long bytes)
{
	return (bytes + PAGE_SIZE - 1) / PAGE_SIZE;
}

// A late run accounts for every period that passed: 7000 jiffies after period_end, missed is 2,
// three periods are closed and the next end is 9000 after the old one.
void period_timer_fn(timer_list *t)
{
	dirty_domain *dom = record_of(t, dirty_domain, period_timer);
	unsigned long missed = (jiffies - dom->period_end) / COMPLETION_PERIOD;
	if (prop_share_new_period(&dom->completions, u32(missed + 1))) {
		unsigned long end =
		    dom->period_end + missed * COMPLETION_PERIOD + COMPLETION_PERIOD;
		// Zero is reserved for "timer not running", so an end that wraps to 0 becomes 1.
		dom->period_end = end ? end : 1;
		(void)mod_timer(&dom->period_timer, dom->period_end);
	} else {
		// With no new period to open the timer stays off, and the next completion in
		// wb_writeout_completed starts it again.
		dom->period_end = 0;
	}
}

/* Device limits of a state whose global limits are set. */
void device_limits(dirty_limit_state *s)
{
	bdi_writeback_context *wb = s->wb;
	// s->dirty must be set by now as well, since the device threshold's floor depends on it.
	s->wb_thresh = dirty_device_threshold(s, s->thresh);
	// The background limit keeps the global proportion: thresholds 2000 and 1000 with a device
	// threshold of 500 give 250.
	s->wb_bg_thresh = s->thresh ? u64(s->wb_thresh) * s->bg_thresh / s->thresh : 0;
	long dirty = long(wb->stat[WB_RECLAIMABLE] + wb->stat[WB_WRITEBACK]);
	s->wb_dirty = dirty > 0 ? ulong_of(dirty) : 0;
}

unsigned long freerun_ceiling(unsigned long thresh, unsigned long bg)
{
	return (thresh + bg) / 2;
}

// The domain limit falls slowly, so a sudden drop in the threshold does not at once put every
// writer over the limit.
unsigned long hard_limit(const dirty_limit_state *s)
{
	return max(s->thresh, global_domain.dirty_limit);
}

// Roughly the square root of the room left, so checks grow denser near the threshold: 599 pages of
// room give 2^(9/2) = 16, and no room gives 1.
unsigned long poll_interval(unsigned long dirty, unsigned long thresh)
{
	if (thresh > dirty)
		return 1ul << (floor_log2(thresh - dirty) >> 1);
	return 1;
}

void update_domain_limit(dirty_limit_state *s, unsigned long now)
{
	dirty_domain *dom = &global_domain;
	if (now - dom->limit_stamp < BANDWIDTH_INTERVAL)
		return;
	spin_guard guard(&dom->lock);
	// Tested again under the lock, because another writer may have done this interval's update
	// since the first test.
	if (now - dom->limit_stamp < BANDWIDTH_INTERVAL)
		return;
	unsigned long limit = dom->dirty_limit;
	if (limit < s->thresh) {
		limit = s->thresh;
	} else {
		// The limit rises at once but sinks by 1/32 of the gap, and not below the pages now dirty:
		// 4000 with threshold 2000 and 2400 dirty becomes 3950.
		unsigned long t = max(s->thresh, s->dirty);
		if (limit > t)
			limit -= (limit - t) >> 5;
	}
	dom->dirty_limit = limit;
	dom->limit_stamp = now;
}

void update_ratelimit(dirty_limit_state *s, unsigned long elapsed, unsigned long dirtied)
{
	bdi_writeback_context *wb = s->wb;
	unsigned long setpoint = (freerun_ceiling(s->thresh, s->bg_thresh) + hard_limit(s)) / 2;
	unsigned long dirty = s->dirty;
	if (wb->bdi->capabilities & BDI_CAP_STRICTLIMIT) {
		dirty = s->wb_dirty;
		setpoint = (s->wb_thresh + s->wb_bg_thresh) / 2;
	}
	u64 dirty_rate = u64(dirtied - ulong_of(wb->dirtied_stamp)) * HZ / elapsed;
	u64 rate = wb->dirty_ratelimit;
	u64 task_rate = ((rate * s->pos_ratio) >> RATELIMIT_SHIFT) + 1;
	// If writers at task_rate together dirty twice what the device writes, the balanced rate is
	// half of task_rate. Setting the low bit keeps the divisor from being zero.
	u64 balanced = task_rate * wb->avg_write_bandwidth / (dirty_rate | 1);
	if (balanced > wb->avg_write_bandwidth)
		balanced = wb->avg_write_bandwidth;
	u64 stored = wb->balanced_dirty_ratelimit;
	u64 step = 0;
	// The rate moves only when the last estimate, the new one and task_rate all lie on the same
	// side of it, and only in the direction that brings dirty pages back to the setpoint. One odd
	// sample therefore changes nothing.
	if (dirty < setpoint) {
		u64 x = min(min(stored, balanced), task_rate);
		if (rate < x)
			step = x - rate;
	} else {
		u64 x = max(max(stored, balanced), task_rate);
		if (rate > x)
			step = rate - x;
	}
	// Small differences are damped hardest. Rate 1000 with step 200 gives shift 2 and a final step
	// of (50 + 7) / 8 = 7; a shift of 32 or more drops the step.
	u64 shift = rate / (2 * step + 1);
	step = shift < 32 ? ((step >> shift) + 7) / 8 : 0;
	if (rate < balanced)
		rate += step;
	else
		rate -= step;
	wb->dirty_ratelimit = ulong_of(max(rate, u64(1)));
	wb->balanced_dirty_ratelimit = ulong_of(balanced);
}

void update_write_bandwidth(bdi_writeback_context *wb, unsigned long elapsed, unsigned long written)
{
	unsigned long stamp = ulong_of(wb->written_stamp);
	// A counter that reads below its stamp counts as nothing written instead of wrapping.
	u64 bw = u64(written - min(written, stamp)) * HZ;
	unsigned long old = wb->write_bandwidth;
	unsigned long avg = wb->avg_write_bandwidth;
	if (elapsed > BANDWIDTH_PERIOD) {
		bw /= elapsed;
		avg = ulong_of(bw);
	} else {
		// A weighted mean over 4096 jiffies: 256 jiffies at 3000 pages a second, after an old
		// value of 1000, give (3000 * 256 + 1000 * 3840) / 4096 = 1125.
		bw = (bw + u64(old) * (BANDWIDTH_PERIOD - elapsed)) >> 12;
		// The smoothed value follows only while the bandwidth keeps moving away from it, by an
		// eighth of the gap, so short swings leave it alone.
		if (avg > old && old >= bw)
			avg -= (avg - old) >> 3;
		if (avg < old && old <= bw)
			avg += (old - avg) >> 3;
	}
	avg = max(avg, 1ul);
	if (load_once(wb->state) & WB_STATE_HAS_DIRTY_IO) {
		// The total is shared by adding and removing contributions, so it gets the signed change
		// and not the new value.
		long delta = long(avg) - long(wb->avg_write_bandwidth);
		atomic_add(delta, &wb->bdi->tot_write_bandwidth);
		WARN_ON_ONCE(atomic_read(&wb->bdi->tot_write_bandwidth) <= 0);
	}
	wb->write_bandwidth = ulong_of(bw);
	wb->avg_write_bandwidth = avg;
}

// Without update_ratelimit_too only s->wb need be set. The domain lock is taken inside list_lock,
// so that order must hold elsewhere too.
void bandwidth_update(dirty_limit_state *s, bool update_ratelimit_too)
{
	bdi_writeback_context *wb = s->wb;
	spin_lock(&wb->list_lock);
	unsigned long now = jiffies;
	// At least 1, as the rate calculations divide by it.
	unsigned long elapsed = max(now - wb->bw_time_stamp, 1ul);
	unsigned long dirtied = ulong_of(wb->stat[WB_DIRTIED]);
	unsigned long written = ulong_of(wb->stat[WB_WRITTEN]);
	if (update_ratelimit_too) {
		update_domain_limit(s, now);
		update_ratelimit(s, elapsed, dirtied);
	}
	update_write_bandwidth(wb, elapsed, written);
	// The stamps move only after both updates have taken their differences from the old ones.
	wb->dirtied_stamp = s64(dirtied);
	wb->written_stamp = s64(written);
	wb->bw_time_stamp = now;
	spin_unlock(&wb->list_lock);
}

void global_state(dirty_limit_state *s)
{
	s->avail = dirtyable_pages();
	s->dirty =
	    ulong_of(global_node_page_state(NS_NR_DIRTY) + global_node_page_state(NS_NR_WRITEBACK));
	domain_dirty_limits(s, get_current());
}

void bdi_background_writeback_kick(bdi_writeback_context *wb)
{
	flusher_wake_background(wb);
}

// Returns 0 when the writer may go on and -EAGAIN when it would have to sleep under BDP_NOWAIT.
// After a sleep at a zero rate it starts over with fresh counters.
int throttle_loop(bdi_writeback_context *wb, unsigned long dirtied_pages, unsigned flags)
{
	task_struct *t = get_current();
	bool strict = wb->bdi->capabilities & BDI_CAP_STRICTLIMIT;
	for (;;) {
		unsigned long now = jiffies;
		dirty_limit_state s = {};
		s.wb = wb;
		global_state(&s);
		unsigned long d = s.dirty, th = s.thresh, bg = s.bg_thresh;
		if (strict) {
			device_limits(&s);
			d = s.wb_dirty;
			th = s.wb_thresh;
			bg = s.wb_bg_thresh;
		}
		s.freerun = d <= freerun_ceiling(th, bg);
		bool running = load_once(wb->state) & WB_STATE_RUNNING;
		if (!running && (ulong_of(global_node_page_state(NS_NR_DIRTY)) > s.bg_thresh ||
				 (strict && s.wb_dirty > s.wb_bg_thresh)))
			bdi_background_writeback_kick(wb);
		if (s.freerun) {
			t->dirty_paused_at = now;
			t->dirtied_pages = 0;
			t->dirty_pause = poll_interval(d, th);
			return 0;
		}
		// Past the free-run ceiling, writeback is wanted even if the background threshold test did
		// not ask for it.
		if (!(load_once(wb->state) & WB_STATE_RUNNING))
			bdi_background_writeback_kick(wb);
		if (!strict) {
			device_limits(&s);
			// A task with this flag is held back by its own device only: it leaves while that
			// device is under its midpoint, whatever the global count.
			if ((t->flags & TASK_FLAG_LOCAL_THROTTLE) &&
			    s.wb_dirty < freerun_ceiling(s.wb_thresh, s.wb_bg_thresh)) {
				t->dirty_paused_at = now;
				t->dirtied_pages = 0;
				t->dirty_pause = poll_interval(s.dirty, s.thresh);
				return 0;
			}
		}
		wb_position_ratio(&s);
		// Published for balance_dirty_pages_ratelimited_flags, which then checks every 8 pages at
		// the latest.
		wb->dirty_exceeded = s.dirty_exceeded;
		if (time_after(now, wb->bw_time_stamp + BANDWIDTH_INTERVAL))
			bandwidth_update(&s, true);

		u64 rate = wb->dirty_ratelimit;
		u64 task_rate = (rate * s.pos_ratio) >> RATELIMIT_SHIFT;
		unsigned long bw = wb->avg_write_bandwidth;
		// A device with few dirty pages must not run dry while its writers sleep: 1010 pages at
		// bandwidth 12800 allow 1010 / 101 + 1 = 11 jiffies.
		long max_pause = long(min(MAX_PAUSE, s.wb_dirty / (1 + bw / 128) + 1));
		/* The shortest pause worth taking and the pages to dirty before the next. */
		unsigned hi = floor_log2(bw), lo = floor_log2(ulong_of(rate));
		long tpause = 10;
		// A rate far below the bandwidth suggests many writers, so each sleeps longer and less
		// often; three doublings add 29 jiffies. The test also keeps the unsigned difference from
		// wrapping.
		if (hi > lo)
			tpause += long((hi - lo) * 10000 / 1024);
		tpause = min(tpause, 1 + max_pause / 2);
		long pages = long(rate * u64(tpause) / 1024);
		// Too few pages for a useful batch, so the longest pause is tried and then trimmed to 32
		// pages: rate 640 with max_pause 200 gives 125 pages, cut to 32 pages and 50 jiffies.
		if (pages < long(POLL_PAGES)) {
			tpause = max_pause;
			pages = long(rate * u64(tpause) / 1024);
			if (pages > long(POLL_PAGES)) {
				pages = long(POLL_PAGES);
				tpause = long(POLL_PAGES * 1000 / (rate ? rate : 1));
			}
		}
		// At the position-scaled rate the batch may outlast max_pause: 32 pages at task_rate 99
		// need 320 jiffies, so a limit of 200 leaves 19 pages.
		if (1000 * u64(pages) / (task_rate + 1) > u64(max_pause)) {
			tpause = max_pause;
			pages = long(task_rate * u64(tpause) / 1024);
		}
		unsigned long next_pause = ulong_of(max(pages, 0l));
		long min_pause = pages >= long(POLL_PAGES) ? 1 + tpause / 2 : tpause;

		long period, pause;
		if (!task_rate) {
			period = pause = max_pause;
		} else {
			period = long(HZ * u64(dirtied_pages) / task_rate);
			pause = period;
			// Time already spent since the last pause counts towards the period; a zero stamp
			// means there is none to credit.
			if (t->dirty_paused_at)
				pause -= long(now - t->dirty_paused_at);
			if (pause < min_pause) {
				// Credit of more than a second is dropped, so a long-idle writer cannot spend it
				// in one burst.
				if (pause < -HZ) {
					t->dirty_paused_at = now;
					t->dirtied_pages = 0;
				} else if (period) {
					// Moving the stamp by the period, not to now, carries the small remainder into
					// the next calculation.
					t->dirty_paused_at += ulong_of(period);
					t->dirtied_pages = 0;
				} else if (t->dirty_pause <= dirtied_pages) {
					t->dirty_pause += dirtied_pages;
				}
				return 0;
			}
			if (pause > max_pause) {
				// The excess is put into the stamp written after the sleep, so a pause of 260 cut
				// to 200 still charges the other 60 next time.
				now += ulong_of(min(pause - max_pause, max_pause));
				pause = max_pause;
			}
		}
		// Leaves before the task's counters change, so the next call finds the same pages still
		// unpaid.
		if (flags & BDP_NOWAIT)
			return -EAGAIN;
		store_once(wb->bdi->last_throttle_sleep, jiffies);
		// The state must be set before the scheduler call, or the task would not sleep.
		store_once(t->run_state, u32(TASK_KILLABLE));
		(void)io_schedule_timeout(pause);
		t->dirty_paused_at = now + ulong_of(pause);
		t->dirtied_pages = 0;
		t->dirty_pause = next_pause;
		// A zero rate means the hard limit still binds, so the writer stays, unless its device has
		// almost nothing left to write or it is being killed.
		if (task_rate || s.wb_dirty <= 1 || signal_fatal_pending(t))
			return 0;
	}
}

/* A processor coming or going changes nothing on one CPU but the recomputation. */
int cpu_changed(unsigned)
{
	dirty_ratelimit_recompute();
	return 0;
}

int hotplug_start(void)
{
	// Neither registration runs its callback at once; domain_start has already computed the
	// values.
	WARN_ON(__cpuhp_setup_state(CPUHP_ONLINE_DYN, "mm/writeback:online", false, cpu_changed,
				    nullptr, false) < 0);
	WARN_ON(__cpuhp_setup_state(CPUHP_PREPARE_DYN, "mm/writeback:dead", false, nullptr,
				    cpu_changed, false) < 0);
	return 0;
}

int domain_start(void)
{
	// Must come before the recomputation, since it clears the whole record, dirty_limit included.
	if (dirty_domain_init(&global_domain, GFP_KERNEL))
		panic("dirty limits: no memory for the global domain");
	dirty_ratelimit_recompute();
	return 0;
}

} // namespace

extern "C" {

unsigned long dirty_pages_leaked;

// Free pages count only above the reserve. The added 1 keeps the result usable as a divisor in
// node_dirty_within_limit.
unsigned long dirtyable_pages(void)
{
	unsigned long free = ulong_of(max(global_zone_page_state(NR_FREE_PAGES), 0l));
	free -= min(free, contig_page_data.totalreserve_pages);
	free += ulong_of(global_node_page_state(NS_NR_INACTIVE_FILE) +
			 global_node_page_state(NS_NR_ACTIVE_FILE));
	return free + 1;
}

void domain_dirty_limits(dirty_limit_state *s, const task_struct *t)
{
	unsigned long avail = s->avail;
	unsigned long bytes = load_once(dirty_bytes);
	unsigned long bg_bytes = load_once(dirty_background_bytes);
	unsigned long thresh, bg;
	// Bytes win over the ratio. The ratio is first scaled to a page and truncated: with 4096-byte
	// pages 20% is 819, so 1000 pages give 199, not 200.
	if (bytes)
		thresh = dirty_bytes_pages(bytes);
	else
		thresh =
		    u64(unsigned(load_once(dirty_ratio)) * PAGE_SIZE / 100) * avail / PAGE_SIZE;
	if (bg_bytes)
		bg = dirty_bytes_pages(bg_bytes);
	else
		bg = u64(unsigned(load_once(dirty_background_ratio)) * PAGE_SIZE / 100) * avail /
		     PAGE_SIZE;
	if (t && rt_or_deadline(t)) {
		thresh += thresh / 4 + global_domain.dirty_limit / 32;
		bg += bg / 4 + global_domain.dirty_limit / 32;
	}
	// The background threshold has to stay below the dirty one, or flushing would start no earlier
	// than throttling.
	if (bg >= thresh)
		bg = thresh / 2;
	s->thresh = thresh;
	s->bg_thresh = bg;
}

void dirty_global_limits(unsigned long *background, unsigned long *dirty)
{
	dirty_limit_state s = {};
	s.avail = dirtyable_pages();
	domain_dirty_limits(&s, get_current());
	*background = s.bg_thresh;
	*dirty = s.thresh;
}

unsigned long dirty_domain_limit(void)
{
	return load_once(global_domain.dirty_limit);
}

bool node_dirty_within_limit(pglist_data *node)
{
	unsigned long free = 0;
	for (int z = 0; z < MAX_NR_ZONES; z++) {
		zone *zn = &node->node_zones[z];
		if (zn->managed_pages)
			free += ulong_of(max(zone_page_state(zn, NR_FREE_PAGES), 0l));
	}
	free -= min(free, node->totalreserve_pages);
	unsigned long avail = free + ulong_of(node_state_of(node, NS_NR_INACTIVE_FILE) +
					      node_state_of(node, NS_NR_ACTIVE_FILE));
	unsigned long bytes = load_once(dirty_bytes);
	u64 limit;
	// A byte setting is global, so the node gets the part that matches its share of dirtyable
	// memory.
	if (bytes)
		limit = u64(dirty_bytes_pages(bytes)) * avail / dirtyable_pages();
	else
		limit = u64(unsigned(load_once(dirty_ratio))) * avail / 100;
	if (rt_or_deadline(get_current()))
		limit += limit / 4;
	u64 used = u64(node_state_of(node, NS_NR_DIRTY) + node_state_of(node, NS_NR_WRITEBACK));
	return used <= limit;
}

unsigned long dirty_device_threshold(dirty_limit_state *s, unsigned long thresh)
{
	backing_dev_info *bdi = s->wb->bdi;
	u32 n = 0, d = 1;
	prop_share_fraction(&global_domain.completions, &s->wb->completions, &n, &d);
	if (!d)
		d = 1;
	u64 share = u64(thresh) * (BDI_RATIO_MAX - bdi_min_ratio_total()) / BDI_RATIO_MAX;
	share = share * n / d;
	share += u64(thresh) * bdi->min_ratio / BDI_RATIO_MAX;
	// A device without recent completions has a share near zero; this floor from the unused room
	// lets it start and earn one.
	if (thresh > s->dirty) {
		u64 floor = (bdi->capabilities & BDI_CAP_STRICTLIMIT) ? (thresh - s->dirty) / 100
								      : (thresh - s->dirty) / 8;
		share = max(share, floor);
	}
	// Applied last, so max_ratio also overrides the floor and the minimum share.
	u64 cap = u64(thresh) * bdi->max_ratio / BDI_RATIO_MAX;
	return ulong_of(min(share, cap));
}

// Computes 1 + x^3, where x is the distance from the setpoint over the distance from there to the
// limit: flat near the setpoint, steep at the ends. Setpoint 1000, dirty 1500, limit 2001 give x =
// -511 and a result of 896, or 0.875.
long position_ratio_curve(unsigned long setpoint, unsigned long dirty, unsigned long limit)
{
	s64 x = ((s64(setpoint) - s64(dirty)) << RATELIMIT_SHIFT) / (s64(limit - setpoint) | 1);
	s64 r = (x * x) >> RATELIMIT_SHIFT;
	r = (r * x) >> RATELIMIT_SHIFT;
	r += 1 << RATELIMIT_SHIFT;
	return long(clamp(r, s64(0), s64(2 << RATELIMIT_SHIFT)));
}

void wb_position_ratio(dirty_limit_state *s)
{
	bdi_writeback_context *wb = s->wb;
	bool strict = wb->bdi->capabilities & BDI_CAP_STRICTLIMIT;
	unsigned long limit = hard_limit(s);
	unsigned long freerun = freerun_ceiling(s->thresh, s->bg_thresh);
	unsigned long setpoint = (freerun + limit) / 2;
	s->pos_ratio = 0;
	s->dirty_exceeded = s->wb_dirty > s->wb_thresh && (s->dirty > s->thresh || strict);
	// The ratio stays 0 here, which makes throttle_loop pause for the longest time and check
	// again.
	if (s->dirty >= limit)
		return;
	s->limit = limit;
	s64 ratio = position_ratio_curve(setpoint, s->dirty, limit);
	if (strict) {
		if (s->wb_dirty >= s->wb_thresh) {
			ratio = 0;
		} else {
			unsigned long d = s->wb_thresh + s->wb_bg_thresh;
			if (d > 1 && d / 2 != s->wb_thresh)
				ratio = min(ratio, s64(position_ratio_curve(d / 2, s->wb_dirty,
									    s->wb_thresh)));
			else
				ratio = 0;
		}
		s->pos_ratio = ulong_of(ratio);
		return;
	}
	unsigned long t = min(s->wb_thresh, s->thresh);
	u64 x = (u64(t) << 16) / (s->thresh | 1);
	u64 wb_setpoint = (u64(setpoint) * x) >> 16;
	u64 span = ((u64(s->thresh - t) + 8 * u64(wb->avg_write_bandwidth)) * x) >> 16;
	u64 intercept = wb_setpoint + span;
	// The ratio falls in a line from full at wb_setpoint towards zero at intercept, but not below
	// a quarter. With wb_setpoint 874 and span 2498, 2123 device pages halve it.
	if (s->wb_dirty + span / 4 < intercept)
		ratio =
		    s64(u64(ratio) * (intercept - s->wb_dirty) / ((intercept - wb_setpoint) | 1));
	else
		ratio /= 4;
	unsigned long reserve = t / 2;
	// A device below half its threshold gets a boost to keep it busy: with t = 1000, 250 pages
	// double the ratio. The cap of 8 also covers zero pages, avoiding the division.
	if (s->wb_dirty < reserve) {
		if (s->wb_dirty > t / 16)
			ratio = s64(u64(ratio) * reserve / s->wb_dirty);
		else
			ratio *= 8;
	}
	s->pos_ratio = ulong_of(ratio);
}

bool wb_over_background_threshold(bdi_writeback_context *wb)
{
	dirty_limit_state s = {};
	s.wb = wb;
	s.avail = dirtyable_pages();
	// Pages under writeback are left out, as starting more writeback cannot help them.
	s.dirty = ulong_of(global_node_page_state(NS_NR_DIRTY));
	domain_dirty_limits(&s, get_current());
	if (s.dirty > s.bg_thresh)
		return true;
	s64 reclaimable = wb->stat[WB_RECLAIMABLE];
	return reclaimable > 0 && u64(reclaimable) > dirty_device_threshold(&s, s.bg_thresh);
}

void bdi_bandwidth_update(bdi_writeback_context *wb)
{
	dirty_limit_state s = {};
	s.wb = wb;
	bandwidth_update(&s, false);
}

void dirty_ratelimit_recompute(void)
{
	unsigned long bg, dirty;
	dirty_global_limits(&bg, &dirty);
	// Takes effect at once, unlike the gradual fall in update_domain_limit.
	global_domain.dirty_limit = dirty;
	u32 pages = u32(dirty / 32);
	ratelimit_pages = dirty < 512 ? 16 : pages;
}

int dirty_domain_init(dirty_domain *dom, gfp_mask gfp)
{
	*dom = dirty_domain{};
	spin_lock_init(&dom->lock);
	timer_init_key(&dom->period_timer, period_timer_fn, TIMER_DEFERRABLE, "dirty_period",
		       nullptr);
	dom->limit_stamp = jiffies;
	return prop_share_global_init(&dom->completions, gfp);
}

void wb_writeout_completed(bdi_writeback_context *wb, long nr)
{
	dirty_domain *dom = &global_domain;
	backing_dev_info *bdi = wb->bdi;
	prop_share_add_capped(&dom->completions, &wb->completions, bdi->max_prop_frac, u32(nr));
	// The timer runs only while there are completions to age; the first one after an idle spell
	// arms it.
	if (!load_once(dom->period_end)) {
		unsigned long end = jiffies + COMPLETION_PERIOD;
		dom->period_end = end ? end : 1;
		(void)mod_timer(&dom->period_timer, dom->period_end);
	}
}

int balance_dirty_pages_ratelimited_flags(page_cache_mapping *m, unsigned flags)
{
	inode *i = m->host;
	backing_dev_info *bdi = i ? inode_to_bdi(i) : nullptr;
	if (!bdi || !bdi_can_writeback(bdi))
		return 0;
	bdi_writeback_context *wb = &bdi->wb;
	task_struct *t = get_current();
	if (!t->dirty_pause)
		t->dirty_pause = DEFAULT_DIRTY_PAUSE;
	unsigned long limit = t->dirty_pause;
	if (load_once(wb->dirty_exceeded))
		limit = min(limit, 8ul);
	// Keeps the task from being switched out between testing the shared counters and changing
	// them.
	preempt_disable();
	if (t->dirtied_pages >= limit) {
		dirtied_since_reset = 0;
	} else if (dirtied_since_reset >= ratelimit_pages) {
		dirtied_since_reset = 0;
		// A limit of 0 sends this writer to throttle_loop however few pages it dirtied itself.
		limit = 0;
	}
	// Leaked pages are charged to the current writer, but only up to its limit; the rest wait for
	// later callers.
	if (dirty_pages_leaked && t->dirtied_pages < limit) {
		unsigned long moved = min(dirty_pages_leaked, limit - t->dirtied_pages);
		dirty_pages_leaked -= moved;
		t->dirtied_pages += moved;
	}
	preempt_enable();
	if (t->dirtied_pages >= limit)
		return throttle_loop(wb, t->dirtied_pages, flags);
	return 0;
}

void balance_dirty_pages_ratelimited(page_cache_mapping *m)
{
	(void)balance_dirty_pages_ratelimited_flags(m, 0);
}

void dirtied_pages_count(long nr)
{
	dirtied_since_reset += ulong_of(nr);
}

u32 dirty_ratelimit_pages(void)
{
	return ratelimit_pages;
}
}

// The early call sets up the domain before the late one registers callbacks that recompute its
// limit.
early_initcall(domain_start);
late_initcall(hotplug_start);
