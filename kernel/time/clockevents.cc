/*
 * Clock-event devices: the registry, the conversion between nanoseconds
 * and device cycles, the state changes and the programming rules that every
 * caller relies on (a minimum delay that is armed once, a maximum that
 * clamps, bounded retries when forced).
 */
#include <norva/bug.h>
#include <norva/clockchips.h>
#include <norva/clocksource.h>
#include <norva/errno.h>
#include <norva/math64.h>
#include <norva/mutex.h>
#include <norva/printk.h>
#include <norva/spinlock.h>
#include <norva/string.h>
#include <norva/tick.h>
#include <norva/timekeeping.h>

#include "time_internal.h"

extern "C" {
// Keeps the clock-event devices on two lists under clockevent_lock and arms them for the tick
// code. Registration links a device as detached and offers it to the tick; clockevent_exchange
// parks a displaced device on the released list, from which the next pass of the registration loop
// offers it again. Arming turns an absolute expiry into a delay, clamps it to the device's bounds
// and scales it to cycles with mult and shift, so the bounds must be computed before a one-shot
// device is used.
const u32 cpu_possible_set = 1;
// Recognised by address, not by value: clockevent_register compares the cpumask pointer with this
// object.
const u32 cpu_all_set = ~0u;
}

namespace
{

DEFINE_SPINLOCK(clockevent_lock);
list_head clockevent_registered GUARDED_BY(clockevent_lock) = LIST_HEAD_INIT(clockevent_registered);
list_head clockevent_released GUARDED_BY(clockevent_lock) = LIST_HEAD_INIT(clockevent_released);
// Serialises unbind requests; taken before clockevent_lock.
DEFINE_MUTEX(clockevent_unbind_lock);

// A missing callback counts as success, except for oneshot_stopped, where it gives -ENOSYS. On an
// error clockevent_set_state keeps the old state.
int apply_state(clockevent_device *dev, clockevent_state state)
{
	if (dev->features & CE_FEAT_DUMMY)
		return 0;
	// A new state ends the claim that the minimum delay is already armed; otherwise
	// program_min_delta would skip the hardware.
	dev->next_event_forced = 0;
	switch (state) {
	case CE_STATE_DETACHED:
	case CE_STATE_SHUTDOWN:
		return dev->shutdown ? dev->shutdown(dev) : 0;
	case CE_STATE_PERIODIC:
		if (!(dev->features & CE_FEAT_PERIODIC))
			return -ENOSYS;
		return dev->periodic ? dev->periodic(dev) : 0;
	case CE_STATE_ONESHOT:
		if (!(dev->features & CE_FEAT_ONESHOT))
			return -ENOSYS;
		return dev->oneshot ? dev->oneshot(dev) : 0;
	case CE_STATE_ONESHOT_STOPPED:
		if (WARN_ONCE(dev->state != CE_STATE_ONESHOT, "Current state: %d\n",
			      int(dev->state)))
			return -EINVAL;
		return dev->oneshot_stopped ? dev->oneshot_stopped(dev) : -ENOSYS;
	}
	return -ENOSYS;
}

/* Arms the device delta ns ahead; the device's own verdict. */
int program_delta(clockevent_device *dev, u64 delta)
{
	// The product is truncated: at 60.75 MHz with mult 260919263 and shift 32, 1000000 ns becomes
	// 60749 cycles.
	u64 cycles = time_mul_u64_u32_shr(delta, dev->mult, dev->shift);
	return dev->set_next_event(u32(cycles), dev);
}

/* The minimum-delay path: an event at the shortest delay, armed once. */
int program_min_delta(clockevent_device *dev, bool force)
{
	// The shortest event is already pending, so arming it again would only push it back.
	if (dev->next_event_forced)
		return 0;
	if (dev->set_next_event(dev->min_delta_ticks, dev) == 0) {
		dev->next_event_forced = 1;
		return 0;
	}
	if (!force)
		return -ETIME;
	// Each retry asks for a longer delay: with min_delta_ns at 1000 it tries 1000, 2000, 3000 ns
	// and so on. next_event is moved along so that it matches what is really armed.
	for (int k = 1; k <= CLOCKEVENT_FORCE_RETRIES; ++k) {
		u64 delta = dev->min_delta_ns * u64(k);
		dev->next_event = ktime_get() + ktime_t(delta);
		if (dev->state == CE_STATE_SHUTDOWN) {
			dev->next_event_forced = 1;
			return 0;
		}
		++dev->retries;
		if (program_delta(dev, delta) == 0) {
			dev->next_event_forced = 1;
			return 0;
		}
	}
	return -ETIME;
}

bool parse_name(const char *buf, size_t count, char *name)
{
	return clocksource_parse_name(buf, count, name) > 0;
}

} // namespace

extern "C" {

void clockevent_noop_handler(clockevent_device *dev)
{
	(void)dev;
}

u64 clockevent_ns_from_ticks(u32 latch, clockevent_device *dev, bool is_max)
{
	u64 clc = u64(latch) << dev->shift;
	if (WARN_ON(!dev->mult))
		dev->mult = 1;
	// Bits lost in the shift would give a far too small result, so the value saturates.
	if ((clc >> dev->shift) != u64(latch))
		clc = ~0ULL;
	u64 rnd = u64(dev->mult) - 1;
	// Adding mult - 1 makes the division round up, so converting back does not fall below latch.
	// For a maximum on a device faster than 1 GHz this is left out: at 2 cycles per ns, 5 cycles
	// would become 3 ns, which is 6 cycles and beyond the limit.
	if (~0ULL - clc > rnd && (!is_max || dev->mult <= (1ULL << dev->shift)))
		clc += rnd;
	clc = div_u64(clc, dev->mult);
	// No bound is below 1000 ns: 2 ticks at 60.75 MHz come to 33 ns and are raised to 1000.
	return clc > NSEC_PER_USEC ? clc : u64(NSEC_PER_USEC);
}

void clockevent_compute_bounds(clockevent_device *dev, u32 freq)
{
	if (!(dev->features & CE_FEAT_ONESHOT))
		return;
	// The longest delay in whole seconds, for which the factors must not overflow; 0x7fffffff
	// ticks at 60.75 MHz give 35. freq must not be zero.
	u32 sec = dev->max_delta_ticks / freq;
	if (!sec)
		sec = 1;
	clocksource_calc_mult_shift(&dev->mult, &dev->shift, NSEC_PER_SEC, freq, sec);
	// Both conversions use the mult and shift just computed, so they must follow that call.
	dev->min_delta_ns = clockevent_ns_from_ticks(dev->min_delta_ticks, dev, false);
	dev->max_delta_ns = clockevent_ns_from_ticks(dev->max_delta_ticks, dev, true);
}

void clockevent_set_state(clockevent_device *dev, clockevent_state state)
{
	if (dev->state == state)
		return;
	if (apply_state(dev, state) != 0)
		return;
	// Recorded only after the callback succeeded, so callers can detect a refused change by
	// reading the state.
	dev->state = state;
	if (state == CE_STATE_ONESHOT && WARN_ON_ONCE(!dev->mult))
		dev->mult = 1;
}

void clockevent_shut_down(clockevent_device *dev)
{
	clockevent_set_state(dev, CE_STATE_SHUTDOWN);
	// Reset even if the device was already shut down, as KTIME_MAX stands for no pending event.
	dev->next_event = KTIME_MAX;
	dev->next_event_forced = 0;
}

int clockevent_tick_resume(clockevent_device *dev)
{
	return dev->resume ? dev->resume(dev) : 0;
}

int clockevent_program(clockevent_device *dev, ktime_t expires, bool force)
{
	return clockevent_program_from(dev, expires, -1, force);
}

/* A negative now is read here, and only when the device is armed by a delay. */
int clockevent_program_from(clockevent_device *dev, ktime_t expires, ktime_t now, bool force)
{
	if (WARN_ON_ONCE(expires < 0))
		return -ETIME;
	// Stored before the shutdown check, so a device that is off still remembers the requested
	// expiry.
	dev->next_event = expires;
	if (dev->state == CE_STATE_SHUTDOWN)
		return 0;
	WARN_ONCE(dev->state != CE_STATE_ONESHOT, "Current state: %d\n", int(dev->state));
	// Such a device takes the absolute time, so neither the bounds nor force apply.
	if (dev->features & CE_FEAT_KTIME)
		return dev->set_next_ktime(expires, dev);
	s64 delta = expires - (now < 0 ? ktime_get() : now);
	if (delta <= 0 && !force)
		return -ETIME;
	if (delta > 0 && u64(delta) > dev->min_delta_ns) {
		// A delay beyond the maximum is cut short, so the event comes before expires and the
		// caller has to program the rest.
		u64 d = u64(delta) < dev->max_delta_ns ? u64(delta) : dev->max_delta_ns;
		if (program_delta(dev, d) == 0) {
			dev->next_event_forced = 0;
			return 0;
		}
	}
	// Reached for short delays, for expired ones under force, and when the device refused the
	// longer delay.
	return program_min_delta(dev, force);
}

void clockevent_register(clockevent_device *dev)
{
	unsigned long flags;
	dev->state = CE_STATE_DETACHED;
	if (!dev->cpumask) {
		dev->cpumask = &cpu_possible_set;
	} else if (dev->cpumask == &cpu_all_set) {
		WARN(1, "%s cpumask == cpu_all_mask, using cpu_possible_mask instead\n", dev->name);
		dev->cpumask = &cpu_possible_set;
	}
	spin_lock_irqsave(&clockevent_lock, flags);
	list_add(&dev->list, &clockevent_registered);
	tick_offer_device(dev);
	// An offer may displace a device onto the released list, so the loop runs until that list is
	// empty. Each device is moved back to the registered list before its offer.
	while (!list_empty(&clockevent_released)) {
		clockevent_device *d =
		    list_first_entry(&clockevent_released, clockevent_device, list);
		list_move(&d->list, &clockevent_registered);
		tick_offer_device(d);
	}
	spin_unlock_irqrestore(&clockevent_lock, flags);
}

void clockevent_configure_and_register(clockevent_device *dev, u32 freq, u32 min_delta_ticks,
				       u32 max_delta_ticks)
{
	dev->min_delta_ticks = min_delta_ticks;
	dev->max_delta_ticks = max_delta_ticks;
	clockevent_compute_bounds(dev, freq);
	clockevent_register(dev);
}

// Takes no lock although it changes a guarded list; the caller must hold clockevent_lock. Either
// argument may be null.
void clockevent_exchange(clockevent_device *old_dev,
			 clockevent_device *new_dev) NO_THREAD_SAFETY_ANALYSIS
{
	if (old_dev) {
		clockevent_set_state(old_dev, CE_STATE_DETACHED);
		list_move(&old_dev->list, &clockevent_released);
	}
	if (new_dev) {
		WARN_ON(new_dev->state != CE_STATE_DETACHED);
		clockevent_shut_down(new_dev);
	}
	// Dropped last, after the final use of the old device's other fields.
	if (old_dev)
		time_owner_put(old_dev->owner);
}

void clockevents_suspend_all(void) NO_THREAD_SAFETY_ANALYSIS
{
	clockevent_device *dev;
	// Walks in the opposite order to clockevents_resume_all, so the device suspended last resumes
	// first.
	list_for_each_entry_reverse(dev, &clockevent_registered, list)
	{
		if (dev->device_suspend && dev->state != CE_STATE_DETACHED)
			dev->device_suspend(dev);
	}
}

void clockevents_resume_all(void) NO_THREAD_SAFETY_ANALYSIS
{
	clockevent_device *dev;
	list_for_each_entry(dev, &clockevent_registered, list)
	{
		if (dev->device_resume && dev->state != CE_STATE_DETACHED)
			dev->device_resume(dev);
	}
}

ssize_t clockevent_current_show(char *buf)
{
	unsigned long flags;
	spin_lock_irqsave(&clockevent_lock, flags);
	clockevent_device *dev = tick_device_get()->evtdev;
	ssize_t n = clocksource_name_line(buf, dev ? dev->name : nullptr);
	spin_unlock_irqrestore(&clockevent_lock, flags);
	return n;
}

ssize_t clockevent_unbind_store(const char *buf, size_t count)
{
	char name[CLOCK_SOURCE_NAME_LEN];
	if (!parse_name(buf, count, name))
		return -EINVAL;
	unsigned long flags;
	int ret = -ENODEV;
	mutex_lock(&clockevent_unbind_lock);
	spin_lock_irqsave(&clockevent_lock, flags);
	clockevent_device *dev, *found = nullptr;
	list_for_each_entry(dev, &clockevent_registered, list)
	{
		if (strcmp(dev->name, name) == 0) {
			found = dev;
			break;
		}
	}
	if (found) {
		if (found->state == CE_STATE_DETACHED) {
			list_del_init(&found->list);
			ret = 0;
		} else {
			// -EAGAIN is internal: it marks the tick's own device, which needs a replacement
			// first, and becomes 0 or -EBUSY below.
			ret = found == tick_device_get()->evtdev ? -EAGAIN : -EBUSY;
		}
	}
	if (ret == -EAGAIN) {
		/* Replace the tick's device by the best detached one the tick accepts. */
		clockevent_device *best = nullptr;
		list_for_each_entry(dev, &clockevent_registered, list)
		{
			if (dev == found || dev->state != CE_STATE_DETACHED)
				continue;
			if (!tick_device_is_better(best, dev))
				continue;
			// One owner reference is held for the current best; a better candidate takes its own
			// before the previous one is dropped.
			if (!time_owner_get(dev->owner))
				continue;
			if (best)
				time_owner_put(best->owner);
			best = dev;
		}
		if (best) {
			tick_take_replacement(best);
			// Unlinks the device from whichever list it is on after the replacement.
			list_del_init(&found->list);
			ret = 0;
		} else {
			ret = -EBUSY;
		}
	}
	spin_unlock_irqrestore(&clockevent_lock, flags);
	mutex_unlock(&clockevent_unbind_lock);
	return ret ? ret : ssize_t(count);
}

} // extern "C"
