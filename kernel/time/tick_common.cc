/*
 * The tick device: which clock-event device drives the 1000 Hz tick, the
 * periodic tick (emulated on one-shot devices), the switch to one-shot
 * mode, arming the device for the tick layers above, suspend and resume.
 */
#include <asm/current.h>
#include <asm/ptrace.h>
#include <norva/atomic.h>
#include <norva/hrtimer.h>
#include <norva/clockchips.h>
#include <norva/errno.h>
#include <norva/printk.h>
#include <norva/rcupdate.h>
#include <norva/tick.h>
#include <norva/timekeeping.h>
#include <norva/timer.h>

#include "time_internal.h"

extern "C" {
// Keeps the current tick device and its mode in tick_cpu and picks the handler its events go to.
// An offered device is compared, exchanged and installed: the first starts the periodic tick and
// takes up the jiffies duty, a later one continues in the mode already running.
// tick_enter_oneshot_mode then swaps the handler, after which the layers above arm each event
// through tick_program_next.
int tick_jiffies_owner = TICK_OWNER_BOOT;
ktime_t jiffies_next_update;
/* Bit 0: re-check one-shot capability at the next tick. */
atomic_t tick_clocks_changed;
}

namespace
{

tick_source tick_cpu;

bool user_tick(void)
{
	// Without interrupt registers the tick is counted as kernel time.
	saved_regs *regs = irq_current_regs();
	return regs && user_mode(regs);
}

/* One jiffy, the wall clock, and the per-tick work. */
void tick_periodic_step(void)
{
	// Only owner 0 advances time; under another owner value the per-tick hook still runs.
	if (tick_jiffies_owner == 0) {
		// Jiffies and their next update change in one write section, so that a reader never pairs
		// the new value of one with the old value of the other.
		seqcount_write_begin(&jiffies_seqcount);
		jiffies_next_update += TICK_NSEC;
		timekeeping_jiffies_add(1);
		seqcount_write_end(&jiffies_seqcount);
		timekeeping_tick_update();
	}
	timer_tick_hook(user_tick());
}

void tick_start_periodic(clockevent_device *dev)
{
	dev->event_handler = tick_periodic_handler;
	if (dev->features & CE_FEAT_DUMMY)
		return;
	if (dev->features & CE_FEAT_PERIODIC) {
		clockevent_set_state(dev, CE_STATE_PERIODIC);
		return;
	}
	// A time already past is refused, so the start steps along the jiffies grid: with the next
	// update at 10 ms and the clock at 12.3 ms, 10, 11 and 12 fail and 13 is armed.
	ktime_t next = jiffies_next_read();
	clockevent_set_state(dev, CE_STATE_ONESHOT);
	while (clockevent_program(dev, next, false) != 0)
		next += TICK_NSEC;
}

void tick_start_oneshot(clockevent_device *dev, void (*handler)(clockevent_device *),
			ktime_t next_event)
{
	dev->event_handler = handler;
	clockevent_set_state(dev, CE_STATE_ONESHOT);
	(void)clockevent_program(dev, next_event, true);
}

void tick_install_device(clockevent_device *old_dev, clockevent_device *new_dev)
{
	void (*handler)(clockevent_device *) = nullptr;
	ktime_t next_event = 0;
	if (!old_dev) {
		if (tick_jiffies_owner == TICK_OWNER_BOOT) {
			tick_jiffies_owner = 0;
			jiffies_next_update = ktime_get();
		}
		tick_cpu.mode = TICK_MODE_PERIODIC;
	} else {
		// Saved before the no-op handler replaces it, since in one-shot mode the new device
		// carries on with this handler and event.
		handler = old_dev->event_handler;
		next_event = old_dev->next_event;
		old_dev->event_handler = clockevent_noop_handler;
	}
	tick_cpu.evtdev = new_dev;
	if (tick_cpu.mode == TICK_MODE_PERIODIC)
		tick_start_periodic(new_dev);
	else
		tick_start_oneshot(new_dev, handler, next_event);
}

void tick_exchange_and_install(clockevent_device *dev)
{
	clockevent_device *old_dev = tick_cpu.evtdev;
	clockevent_exchange(old_dev, dev);
	tick_install_device(old_dev, dev);
	// A one-shot device may allow a mode switch that was impossible before, so the capability
	// check is asked for again.
	if (dev->features & CE_FEAT_ONESHOT)
		tick_mark_clocks_changed();
}

/* The state changes of tick_program_next_from, out of its line. */
__noinline int tick_program_with_state_change(clockevent_device *dev, ktime_t expires, ktime_t now,
					      bool force)
{
	if (expires == KTIME_MAX) {
		clockevent_set_state(dev, CE_STATE_ONESHOT_STOPPED);
		dev->next_event = KTIME_MAX;
		return 0;
	}
	// A stopped device has to be back in one-shot state before it is given an event.
	clockevent_set_state(dev, CE_STATE_ONESHOT);
	return clockevent_program_from(dev, expires, now, force);
}

} // namespace

extern "C" {

ktime_t jiffies_next_read(void)
{
	ktime_t next;
	u32 seq;
	do {
		seq = seqcount_read_begin(&jiffies_seqcount);
		next = jiffies_next_update;
	} while (seqcount_read_retry(&jiffies_seqcount, seq));
	return next;
}

bool tick_device_is_better(clockevent_device *curdev, clockevent_device *newdev)
{
	if (!(*newdev->cpumask & 1u))
		return false;
	// A periodic-only device may not displace a one-shot one, nor come in once the tick depends on
	// one-shot events.
	if (!(newdev->features & CE_FEAT_ONESHOT)) {
		if (curdev && (curdev->features & CE_FEAT_ONESHOT))
			return false;
		if (tick_in_oneshot_mode())
			return false;
	}
	// With equal ratings the current device stays, unless the two serve different processor masks.
	return !curdev || newdev->rating > curdev->rating || *newdev->cpumask != *curdev->cpumask;
}

void tick_offer_device(clockevent_device *dev)
{
	if (!tick_device_is_better(tick_cpu.evtdev, dev))
		return;
	// The owner is held before the exchange; if that fails, the current device stays untouched.
	if (!time_owner_get(dev->owner))
		return;
	tick_exchange_and_install(dev);
}

void tick_take_replacement(clockevent_device *dev)
{
	tick_exchange_and_install(dev);
}

tick_source *tick_device_get(void)
{
	return &tick_cpu;
}

bool tick_oneshot_capable(void)
{
	return tick_cpu.evtdev && (tick_cpu.evtdev->features & CE_FEAT_ONESHOT);
}

bool tick_in_oneshot_mode(void)
{
	return tick_cpu.mode == TICK_MODE_ONESHOT;
}

void tick_mark_clocks_changed(void)
{
	(void)atomic_fetch_or(1, &tick_clocks_changed);
}

void tick_periodic_handler(clockevent_device *dev)
{
	dev->next_event_forced = 0;
	ktime_t next = dev->next_event;
	tick_periodic_step();
	// The tick hook may have changed the handler or state, and then the new mode does the arming;
	// a truly periodic device needs none.
	if (dev->event_handler != tick_periodic_handler || dev->state != CE_STATE_ONESHOT)
		return;
	for (;;) {
		// Counting from the previous event, not from the clock, keeps handler delays from adding
		// up as drift.
		next += TICK_NSEC;
		if (clockevent_program(dev, next, false) == 0)
			return;
		/* The tick was late: account the missed one where the clock can tell. */
		if (timekeeping_source_valid_for_hres())
			tick_periodic_step();
	}
}

int tick_enter_oneshot_mode(void (*handler)(clockevent_device *dev))
{
	clockevent_device *dev = tick_cpu.evtdev;
	// All checks come before the first change, so a refusal leaves the periodic tick running.
	if (!dev || !(dev->features & CE_FEAT_ONESHOT) || (dev->features & CE_FEAT_DUMMY)) {
		pr_info("Clockevents: could not switch to one-shot mode:");
		if (!dev)
			pr_cont(" no tick device\n");
		else if (dev->features & CE_FEAT_DUMMY)
			pr_cont(" %s is not functional.\n", dev->name);
		else
			pr_cont(" %s does not support one-shot mode.\n", dev->name);
		return -EINVAL;
	}
	tick_cpu.mode = TICK_MODE_ONESHOT;
	dev->event_handler = handler;
	clockevent_set_state(dev, CE_STATE_ONESHOT);
	return 0;
}

int tick_program_next(ktime_t expires, bool force)
{
	return tick_program_next_from(expires, -1, force);
}

/*
 * A device already in one-shot mode is programmed by a tail call; stopping
 * it, or starting it again, goes out of line.
 */
int tick_program_next_from(ktime_t expires, ktime_t now, bool force)
{
	clockevent_device *dev = tick_cpu.evtdev;
	if (unlikely(expires == KTIME_MAX || dev->state == CE_STATE_ONESHOT_STOPPED))
		return tick_program_with_state_change(dev, expires, now, force);
	return clockevent_program_from(dev, expires, now, force);
}

void tick_suspend_all(void)
{
	if (tick_cpu.evtdev)
		clockevent_shut_down(tick_cpu.evtdev);
}

void tick_resume_all(void)
{
	clockevent_device *dev = tick_cpu.evtdev;
	if (dev) {
		(void)clockevent_tick_resume(dev);
		// One-shot mode gets a forced event at once, whose handler then arms the next; periodic
		// mode finds its place again from the next jiffies update.
		if (tick_cpu.mode == TICK_MODE_ONESHOT) {
			clockevent_set_state(dev, CE_STATE_ONESHOT);
			(void)clockevent_program(dev, ktime_get(), true);
		} else {
			tick_start_periodic(dev);
		}
	}
	hrtimer_resume_local();
}

} // extern "C"
