/*
 * Tick scheduling and tickless idle. Once the tick device runs one-shot the
 * tick is the scheduling timer, a high-resolution timer that re-arms itself
 * one tick ahead (or, without high resolution, the device programmed for
 * its expiry). While the processor idles with nothing due the tick stops
 * until the next timer; jiffies catch up from the clock when it restarts.
 */
#include <norva/bug.h>
#include <norva/clockchips.h>
#include <norva/hrtimer.h>
#include <norva/interrupt.h>
#include <norva/irq_work.h>
#include <norva/jiffies.h>
#include <norva/kstrtox.h>
#include <norva/printk.h>
#include <norva/sched.h>
#include <norva/sched_classes.h>
#include <norva/tick.h>
#include <norva/timekeeping.h>
#include <norva/timer.h>

#include <asm/ptrace.h>

#include "time_internal.h"

extern "C" {
// Runs the tick from one timer whose handler advances jiffies, does the per-tick work and asks to
// be re-armed. Around idle, tick_idle_enter opens the period, tick_idle_stop may stop the tick,
// and tick_idle_exit or tick_idle_restart brings it back, while the interrupt hooks refresh
// jiffies in between. The calls share tick_sched: a non-zero expiry_base there means a computed
// wake-up is waiting, to be used by tick_idle_stop or dropped by tick_idle_keep before idle ends.
u8 tick_tickless_enabled = 1;
u32 tick_tickless_in_use;
ktime_t jiffies_last_update;
}

namespace
{

tick_sched_state tick_sched;
u32 jiffies_update_lock;
unsigned softirq_stop_errors;

/* now / 1 ms without a 64-bit division: the high word of now * ceil(2^82 / 10^6), >> 18. */
u64 ticks_of(u64 ns)
{
	constexpr u64 reciprocal = 4835703278458516699ull; /* ceil(2^82 / 1000000) */
	// For 2500000 ns the high word is 2.5 * 2^18 = 655360, and the shift leaves 2 whole ticks.
	return time_mul_u64_u64_hi(ns, reciprocal) >> 18;
}

void program_or_start(ktime_t expires)
{
	tick_sched_state *ts = &tick_sched;
	if (ts->flags & TSF_HIGHRES) {
		hrtimer_start_range_ns(&ts->tick_timer, expires, 0,
				       HRTIMER_MODE_ABS | HRTIMER_MODE_PINNED | HRTIMER_MODE_HARD);
	} else {
		// Without high resolution the timer is never queued; it only holds the expiry that
		// tick_lowres_handler reads and advances.
		hrtimer_set_expires_range_ns(&ts->tick_timer, expires, 0);
		(void)tick_program_next(expires, true);
	}
}

int tick_sched_timer_fn(hrtimer *timer)
{
	tick_sched_state *ts = &tick_sched;
	ktime_t now = ktime_get();
	// The duty was given up when the tick stopped, so the first tick to find it free takes it.
	if (tick_jiffies_owner == TICK_OWNER_NONE)
		tick_jiffies_owner = 0;
	if (tick_jiffies_owner == 0)
		tick_update_jiffies(now);

	// Guards against an owner that no longer advances jiffies: on the fifth tick in a row that
	// sees the same value, this one updates them itself. The exchange is a try-lock, and the value
	// is compared again once it is held.
	if (u32(jiffies) == ts->stall_last_jiffies) {
		if (++ts->stall_count > 4 &&
		    !__atomic_exchange_n(&jiffies_update_lock, 1u, __ATOMIC_ACQUIRE)) {
			if (u32(jiffies) == ts->stall_last_jiffies)
				tick_update_jiffies(now);
			__atomic_store_n(&jiffies_update_lock, 0u, __ATOMIC_RELEASE);
			ts->stall_count = 0;
			ts->stall_last_jiffies = u32(jiffies);
		}
	} else {
		ts->stall_count = 0;
		ts->stall_last_jiffies = u32(jiffies);
	}

	if (ts->flags & TSF_IN_IDLE)
		ts->idle_tick_seen = 1;

	saved_regs *regs = irq_current_regs();
	if (regs) {
		// The armed event has fired. Clearing its record keeps tick_stop_proper from taking an
		// equal wake-up for one still armed.
		if (ts->flags & TSF_TICK_STOPPED)
			ts->armed_tick = 0;
		timer_tick_hook(user_mode(regs));
	} else {
		ts->armed_tick = 0;
	}

	// A stopped tick is not re-armed here; the idle loop decides when it runs again.
	if (ts->flags & TSF_TICK_STOPPED)
		return HRTIMER_NORESTART;
	(void)hrtimer_forward_overrun(timer, now, TICK_NSEC);
	return HRTIMER_RESTART;
}

void tick_lowres_handler(clockevent_device *dev)
{
	dev->next_event = KTIME_MAX;
	dev->next_event_forced = 0;
	tick_sched_state *ts = &tick_sched;
	if (tick_sched_timer_fn(&ts->tick_timer) == HRTIMER_RESTART)
		(void)tick_program_next(hrtimer_get_expires(&ts->tick_timer), true);
}

bool tick_can_stop(void)
{
	tick_sched_state *ts = &tick_sched;
	if (!(ts->flags & TSF_NOHZ) || resched_pending())
		return false;
	u32 pending = softirq_pending();
	if (pending) {
		// At most ten warnings are printed, as the idle loop may come here very often.
		if (softirq_stop_errors < 10) {
			++softirq_stop_errors;
			pr_warn("NOHZ tick-stop error: local softirq work is pending, handler "
				"#%02x!!!\n",
				pending);
		}
		return false;
	}
	return true;
}

void tick_stop_proper(ktime_t wakeup)
{
	tick_sched_state *ts = &tick_sched;
	ktime_t base = ts->expiry_base;
	// Consumed here, so that a computed wake-up serves one stop and the next stop computes afresh.
	ts->expiry_base = 0;
	bool idle = ts->flags & TSF_TICK_STOPPED;
	// idle goes in as whether the tick is already stopped and comes back as whether it may be; if
	// false, the tick keeps running.
	ktime_t wheel = ktime_t(timer_idle_enter(ts->last_jiffies, u64(base), &idle));
	if (wheel < wakeup)
		wakeup = wheel;
	if (!idle)
		return;
	// The duty is given up, but the flag remembers who had it last, so that tick_next_wakeup still
	// limits this sleep to what the clock source can bear.
	if (tick_jiffies_owner == 0) {
		tick_jiffies_owner = TICK_OWNER_NONE;
		ts->flags |= TSF_JIFFIES_OWNER_LAST;
	} else if (tick_jiffies_owner != TICK_OWNER_NONE) {
		ts->flags &= ~TSF_JIFFIES_OWNER_LAST;
	}
	// The same wake-up is already armed, so nothing needs programming; if the timer disagrees with
	// that record, a warning is given and it is armed again.
	if ((ts->flags & TSF_TICK_STOPPED) && wakeup == ts->armed_tick) {
		if (wakeup == KTIME_MAX || wakeup == hrtimer_get_expires(&ts->tick_timer))
			return;
		WARN_ONCE(
		    true,
		    "basemono: %llu ts->next_tick: %llu dev->next_event: %llu timer->active: %d "
		    "timer->expires: %llu\n",
		    (unsigned long long)base, (unsigned long long)wakeup,
		    (unsigned long long)tick_device_get()->evtdev->next_event,
		    int(hrtimer_active(&ts->tick_timer)),
		    (unsigned long long)hrtimer_get_expires(&ts->tick_timer));
	}
	if (!(ts->flags & TSF_TICK_STOPPED)) {
		// Saved on the first stop only, before the wake-up overwrites the timer's expiry; the
		// restart needs it to find the tick grid again.
		ts->last_tick = hrtimer_get_expires(&ts->tick_timer);
		ts->flags |= TSF_TICK_STOPPED;
	}
	ts->armed_tick = wakeup;
	if (wakeup == KTIME_MAX) {
		if (ts->flags & TSF_HIGHRES)
			(void)hrtimer_cancel(&ts->tick_timer);
		else
			(void)tick_program_next(KTIME_MAX, true);
		return;
	}
	program_or_start(wakeup);
}

void tick_restart(ktime_t now)
{
	tick_sched_state *ts = &tick_sched;
	tick_update_jiffies(now);
	timer_idle_exit();
	ts->flags &= ~TSF_TICK_STOPPED;
	// restart_from_idle has already moved last_tick past now, so this leaves it unchanged.
	ts->last_tick = tick_next_boundary(ts->last_tick, now);
	program_or_start(ts->last_tick);
	ts->armed_tick = 0;
}

/* The idle period closes at the tick boundary before now, and the tick restarts. */
void restart_from_idle(ktime_t now)
{
	tick_sched_state *ts = &tick_sched;
	// With the last tick at 10 ms and now at 12.3 ms, the next tick is 13 ms and the idle period
	// is closed at 12 ms.
	ts->last_tick = tick_next_boundary(ts->last_tick, now);
	sched_idle_exit_account(u64(now), u64(ts->last_tick - TICK_NSEC));
	tick_restart(now);
	load_avg_idle_exit();
}

} // namespace

extern "C" {

ktime_t tick_next_boundary(ktime_t last, ktime_t now)
{
	// The result is always later than now, unless last is still ahead and returned as it is: from
	// 5 ms, a now of 5 gives 6 and a now of 7.5 gives 8.
	if (now >= last) {
		last += ktime_t(ticks_of(u64(now - last))) * TICK_NSEC;
		if (now >= last)
			last += TICK_NSEC;
	}
	return last;
}

void tick_update_jiffies(ktime_t now)
{
	// A cheap way out for the common case; the test is repeated inside the write section, where
	// the value can no longer change.
	if (now < jiffies_next_read())
		return;
	// A writer preempted inside the section would leave readers retrying until it ran again.
	preempt_disable();
	seqcount_write_begin(&jiffies_seqcount);
	if (now >= jiffies_next_update) {
		ktime_t delta = now - jiffies_next_update;
		// With the next update at 10 ms and now at 12.5 ms, one tick is due plus two whole ones in
		// the delta: jiffies gain 3, the last update becomes 12 ms and the next 13 ms.
		u64 ticks = delta >= TICK_NSEC ? 1 + ticks_of(u64(delta)) : 1;
		jiffies_last_update += ktime_t(ticks) * TICK_NSEC;
		timekeeping_jiffies_add((unsigned long)ticks);
		jiffies_next_update = jiffies_last_update + TICK_NSEC;
		seqcount_write_end(&jiffies_seqcount);
		timekeeping_tick_update();
	} else {
		seqcount_write_end(&jiffies_seqcount);
	}
	preempt_enable();
}

void tick_sched_timer_setup(bool highres)
{
	tick_sched_state *ts = &tick_sched;
	hrtimer_setup(&ts->tick_timer, tick_sched_timer_fn, CLOCK_MONOTONIC,
		      HRTIMER_MODE_ABS | HRTIMER_MODE_HARD);
	if (highres)
		ts->flags |= TSF_HIGHRES;
	/*
	 * The tick moves to whole milliseconds: the next advance at the next
	 * boundary, the last one a tick before it. Taking the next boundary as
	 * the last advance would skip the advance due a tick after it, making
	 * one jiffy last two ticks (and every sleep across it a tick longer).
	 */
	seqcount_write_begin(&jiffies_seqcount);
	if (!jiffies_last_update) {
		// A next update at 10.4 ms rounds up to 11 ms, which puts the last one at 10 ms.
		jiffies_next_update = (jiffies_next_update + TICK_NSEC - 1) / TICK_NSEC * TICK_NSEC;
		jiffies_last_update = jiffies_next_update - TICK_NSEC;
	}
	seqcount_write_end(&jiffies_seqcount);
	hrtimer_set_expires_range_ns(&ts->tick_timer, jiffies_next_update, 0);
	(void)hrtimer_forward_overrun(&ts->tick_timer, hrtimer_clock_now(&ts->tick_timer),
				      TICK_NSEC);
	if (highres)
		hrtimer_start_range_ns(&ts->tick_timer, hrtimer_get_expires(&ts->tick_timer), 0,
				       HRTIMER_MODE_ABS | HRTIMER_MODE_PINNED | HRTIMER_MODE_HARD);
	else
		(void)tick_program_next(hrtimer_get_expires(&ts->tick_timer), true);
	if (tick_tickless_enabled) {
		ts->flags |= TSF_NOHZ;
		// The fetch-or shows whether the bit was already set, so the key is updated only once.
		if (!(__atomic_fetch_or(&tick_tickless_in_use, 1u, __ATOMIC_RELAXED) & 1u))
			timer_nohz_key_update();
	}
}

bool tick_check_oneshot_switch(bool allow_nohz)
{
	tick_sched_state *ts = &tick_sched;
	// Clears the request as it reads it, so one mark leads to one check.
	if (!(__atomic_fetch_and(&tick_clocks_changed.counter, ~1, __ATOMIC_RELAXED) & 1))
		return false;
	if ((ts->flags & TSF_NOHZ) || !timekeeping_source_valid_for_hres() ||
	    !tick_oneshot_capable())
		return false;
	// True tells the caller to make the high-resolution switch itself; the low-resolution tickless
	// switch is made below and reported as false.
	if (!allow_nohz)
		return true;
	if (tick_tickless_enabled && tick_enter_oneshot_mode(tick_lowres_handler) == 0)
		tick_sched_timer_setup(false);
	return false;
}

ktime_t tick_next_wakeup(void)
{
	tick_sched_state *ts = &tick_sched;
	ktime_t basemono;
	unsigned long basejiff;
	u32 seq;
	// Jiffies and the time they stand for must belong together, as timer expiries are converted
	// from one to the other.
	do {
		seq = seqcount_read_begin(&jiffies_seqcount);
		basemono = jiffies_last_update;
		basejiff = jiffies;
	} while (seqcount_read_retry(&jiffies_seqcount, seq));
	ts->last_jiffies = u32(basejiff);
	ts->expiry_base = basemono;

	ktime_t next_tick;
	if (irq_work_needs_tick() || (softirq_pending() & (1u << TIMER_SOFTIRQ))) {
		next_tick = basemono + TICK_NSEC;
	} else {
		next_tick = ktime_t(timer_next_event_ns(basejiff, u64(basemono)));
		ts->next_timer = next_tick;
	}
	if (WARN_ON_ONCE(next_tick < basemono))
		next_tick = basemono;
	// Zero means that the tick should go on, since stopping it for one tick or less gains nothing.
	// An already stopped tick still needs a real wake-up time.
	if (next_tick - basemono <= TICK_NSEC && !(ts->flags & TSF_TICK_STOPPED)) {
		ts->expiry_computed = 0;
		return 0;
	}
	ktime_t expires = KTIME_MAX;
	// Whoever advances jiffies, or did so last, may not sleep past the clock source's limit.
	if (tick_jiffies_owner == 0 ||
	    (tick_jiffies_owner == TICK_OWNER_NONE && (ts->flags & TSF_JIFFIES_OWNER_LAST))) {
		u64 limit = timekeeping_max_deferment();
		// Comparing with the room left below KTIME_MAX keeps the sum from overflowing.
		if (limit < u64(KTIME_MAX - basemono))
			expires = basemono + ktime_t(limit);
	}
	ts->expiry_computed = expires < next_tick ? expires : next_tick;
	return ts->expiry_computed;
}

void tick_idle_enter(void)
{
	tick_sched_state *ts = &tick_sched;
	unsigned long flags = arch_local_irq_save();
	WARN_ON_ONCE(ts->expiry_base != 0);
	ts->flags |= TSF_IN_IDLE;
	/* Only a tick that can stop needs the entry time (nor is the clock read before it runs). */
	if (ts->flags & TSF_NOHZ)
		ts->idle_entrytime = ktime_get();
	ts->flags |= TSF_IDLE_ACTIVE;
	arch_local_irq_restore(flags);
}

void tick_idle_stop(void)
{
	tick_sched_state *ts = &tick_sched;
	ktime_t wakeup;
	// A wake-up already computed through tick_next_wakeup is used again rather than worked out
	// twice.
	if (ts->expiry_base)
		wakeup = ts->expiry_computed;
	else if (tick_can_stop())
		wakeup = tick_next_wakeup();
	else
		return;
	++ts->idle_calls;
	if (!wakeup) {
		ts->expiry_base = 0;
		return;
	}
	bool was_stopped = ts->flags & TSF_TICK_STOPPED;
	tick_stop_proper(wakeup);
	ts->idle_expires = wakeup;
	++ts->idle_sleeps;
	// Only the change from running to stopped is reported; later stops in the same idle period
	// just move the wake-up.
	if (!was_stopped && (ts->flags & TSF_TICK_STOPPED)) {
		idle_tick_stop_mark(u64(ts->idle_entrytime));
		sched_nohz_idle_enter();
	}
}

void tick_idle_keep(void)
{
	// Has to follow a computed wake-up that is not used, or tick_idle_exit and the next
	// tick_idle_enter would warn.
	tick_sched.expiry_base = 0;
}

bool tick_idle_got_tick(void)
{
	tick_sched_state *ts = &tick_sched;
	bool seen = ts->idle_tick_seen;
	// Reading clears the mark, so each answer covers the time since the previous question.
	ts->idle_tick_seen = 0;
	return seen;
}

bool tick_is_stopped(void)
{
	return tick_sched.flags & TSF_TICK_STOPPED;
}

void tick_idle_exit(void)
{
	tick_sched_state *ts = &tick_sched;
	unsigned long flags = arch_local_irq_save();
	WARN_ON_ONCE(!(ts->flags & TSF_IN_IDLE));
	WARN_ON_ONCE(ts->expiry_base != 0);
	ts->flags &= ~(TSF_IN_IDLE | TSF_IDLE_ACTIVE);
	if (ts->flags & TSF_TICK_STOPPED)
		restart_from_idle(ktime_get());
	arch_local_irq_restore(flags);
}

void tick_idle_restart(void)
{
	tick_sched_state *ts = &tick_sched;
	unsigned long flags = arch_local_irq_save();
	if (ts->flags & TSF_TICK_STOPPED) {
		ktime_t now = ktime_get();
		// The processor stays idle, so a new idle period opens where the old one is closed.
		ts->idle_entrytime = now;
		restart_from_idle(now);
	}
	arch_local_irq_restore(flags);
}

void tick_irq_enter_hook(void)
{
	tick_sched_state *ts = &tick_sched;
	ts->flags &= ~TSF_IDLE_ACTIVE;
	if (!(ts->flags & TSF_TICK_STOPPED))
		return;
	ktime_t now = ktime_get();
	sched_idle_interrupted(u64(now));
	ts->idle_waketime = now;
	unsigned long flags = arch_local_irq_save();
	// With the tick stopped jiffies may be many ticks old, and the interrupt's handler would
	// otherwise work with the stale value.
	tick_update_jiffies(now);
	arch_local_irq_restore(flags);
}

void tick_irq_exit_hook(void)
{
	tick_sched_state *ts = &tick_sched;
	// An interrupt taken outside idle must not start idle time.
	if (!(ts->flags & TSF_IN_IDLE))
		return;
	/* Idle time counts again from here, as after the idle entry. */
	if (ts->flags & TSF_NOHZ)
		ts->idle_entrytime = ktime_get();
	ts->flags |= TSF_IDLE_ACTIVE;
}

bool tick_tickless_active(void)
{
	return load_once(tick_tickless_in_use) & 1u;
}

tick_sched_state *tick_sched_get(void)
{
	return &tick_sched;
}

int tick_nohz_option(const char *value)
{
	bool on;
	// An unreadable value leaves the setting as it was. The setting is looked at when the tick
	// switches mode, so changing it later does not alter a running tick.
	if (kstrtobool(value, &on) == 0)
		tick_tickless_enabled = on;
	return 1;
}

} // extern "C"
