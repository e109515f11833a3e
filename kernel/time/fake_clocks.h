/*
 * The clocks' test fakes: a counter standing for the time base at
 * 60.75 MHz, a one-shot device over it that records what it is given and
 * can be fired, and the boot of timekeeping on them (once per test
 * program). Shared by the clock and timer tests.
 */
#pragma once

#include <string>

#include <norva/clockchips.h>
#include <norva/clocksource.h>
#include <norva/hrtimer.h>
#include <norva/tick.h>
#include <norva/timekeeping.h>

#include "../../lib/printk_capture.h"

namespace
{

constexpr u32 TB_HZ = 60750000;
constexpr u64 TB_PER_MS = TB_HZ / 1000;

u64 fake_cycles;
inline u64 fake_read(clocksource *)
{
	return fake_cycles;
}

clocksource fake_timebase = {
    .read = fake_read,
    .mask = CLOCK_SOURCE_MASK(64),
    .name = "timebase",
    .rating = 400,
    .flags = CLOCK_SOURCE_IS_CONTINUOUS,
};

/* A one-shot device over the fake counter: it remembers the cycle it is armed for. */
struct fake_device {
	clockevent_device dev;
	u64 armed_at = ~0ULL;
	u32 last_cycles = 0;
	unsigned calls = 0;
	bool refuse = false;
};

inline fake_device *fake_of(clockevent_device *dev)
{
	return reinterpret_cast<fake_device *>(dev);
}

inline int fake_set_next(u32 cycles, clockevent_device *dev)
{
	fake_device *f = fake_of(dev);
	++f->calls;
	f->last_cycles = cycles;
	if (f->refuse)
		return -ETIME;
	f->armed_at = fake_cycles + cycles;
	return 0;
}

inline int fake_off(clockevent_device *dev)
{
	fake_of(dev)->armed_at = ~0ULL;
	return 0;
}

inline void init_fake(fake_device &f, const char *name, int rating)
{
	f.dev = {};
	f.dev.set_next_event = fake_set_next;
	f.dev.shutdown = fake_off;
	f.dev.oneshot_stopped = fake_off;
	f.dev.name = name;
	f.dev.rating = rating;
	f.dev.features = CE_FEAT_ONESHOT;
	f.dev.irq = -1;
	f.dev.next_event = KTIME_MAX;
}

fake_device decrementer;
std::string boot_log;

/* Moves the counter to the armed event and runs the device's handler. */
inline void fire(fake_device &f)
{
	ASSERT_NE(f.armed_at, ~0ULL);
	fake_cycles = f.armed_at;
	f.armed_at = ~0ULL;
	f.dev.event_handler(&f.dev);
}

inline void run_ms(unsigned n)
{
	for (unsigned i = 0; i < n; ++i)
		fire(decrementer);
}

inline void boot_clocks(void)
{
	static bool booted;
	if (booted)
		return;
	booted = true;
	/* As with "highres=off nohz=off": the tick stays periodic unless a test says otherwise. */
	hrtimer_highres_enabled = false;
	tick_tickless_enabled = 0;
	printk_capture cap;
	timekeeping_init();
	EXPECT_EQ(clocksource_register_hz(&fake_timebase, TB_HZ), 0);
	init_fake(decrementer, "decrementer", 200);
	decrementer.dev.features = 0xa;
	clockevent_configure_and_register(&decrementer.dev, TB_HZ, 2, 0x7fffffff);
	EXPECT_EQ(clocksource_boot_done(), 0);
	boot_log = cap.text();
}

} // namespace
