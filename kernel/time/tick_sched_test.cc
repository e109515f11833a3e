/*
 * Tick scheduling over the fake counter and decrementer: the switch to
 * high-resolution mode on the first tick that allows it, the jiffies
 * catch-up, the wake-up computed before a stop, stopping and restarting
 * the tick around idle, and a stopped tick kept on with "nohz=off".
 */
#include <gtest/gtest.h>

#include <asm/host_time.h>
#include <asm/ptrace.h>

#include <norva/hrtimer.h>
#include <norva/interrupt.h>
#include <norva/tick.h>
#include <norva/timer.h>

#include "../sched/sched_fixture.h"
#include "fake_clocks.h"

namespace
{

/*
 * Fires the device until the time has passed. The device's conversion
 * truncates, so an event can land a nanosecond before its timer, which the
 * interrupt then re-arms for: firing counts are no measure of time here.
 */
void run_for(ktime_t span)
{
	ktime_t end = ktime_get() + span;
	while (ktime_get() < end)
		fire(decrementer);
}

saved_regs kernel_frame; /* the tick interrupts kernel code */

/* Seen over the boot's ticks: the last jiffies advance dated after the clock. */
bool last_update_ahead_of_clock;

struct TickSched : SchedFixture {
	void SetUp() override
	{
		SchedFixture::SetUp();
		host_time.regs = &kernel_frame;
		static bool booted;
		if (booted)
			return;
		booted = true;
		boot_clocks();
		hrtimers_boot_init();
		timers_boot_init();
		/* This program runs the tickless high-resolution tick. */
		hrtimer_highres_enabled = true;
		tick_tickless_enabled = 1;
		for (int i = 0; i < 4; i++) {
			fire(decrementer);
			if (jiffies_last_update > ktime_get())
				last_update_ahead_of_clock = true;
		}
	}
};

TEST_F(TickSched, TheFirstTickSwitchesToHighResolution)
{
	EXPECT_TRUE(hrtimer_state.hres_active);
	EXPECT_EQ(hrtimer_resolution, 1u);
	tick_sched_state *ts = tick_sched_get();
	EXPECT_EQ(ts->flags & (TSF_HIGHRES | TSF_NOHZ), TSF_HIGHRES | TSF_NOHZ);
	EXPECT_TRUE(tick_tickless_active());
	/* The scheduling timer now makes the tick: a millisecond each. */
	unsigned long j = jiffies;
	run_for(5 * NSEC_PER_MSEC);
	EXPECT_NEAR(double(jiffies - j), 5.0, 1.0);
}

/*
 * The switch moves the tick to whole milliseconds without losing an
 * advance: the last one is never dated after the clock (which would skip
 * the next one and make a jiffy last two ticks).
 */
TEST_F(TickSched, TheSwitchKeepsEveryJiffy)
{
	EXPECT_FALSE(last_update_ahead_of_clock);
	ktime_t now = ktime_get();
	EXPECT_LE(jiffies_last_update, now);
	EXPECT_LT(now - jiffies_last_update, ktime_t(TICK_NSEC));
}

TEST_F(TickSched, JiffiesCatchUpWholeTicks)
{
	/* The clock 2.5 ms past the next update, as after a long interrupt-off stretch. */
	unsigned long j = jiffies;
	ktime_t target = jiffies_next_update + 2500000;
	fake_cycles += u64(target - ktime_get()) * TB_HZ / 1000000000 + 1;
	tick_update_jiffies(ktime_get());
	EXPECT_EQ(jiffies - j, 3u);
	EXPECT_EQ(jiffies_next_update, jiffies_last_update + TICK_NSEC);
	/* Before the next update nothing moves. */
	tick_update_jiffies(jiffies_next_update - 1);
	EXPECT_EQ(jiffies - j, 3u);
}

TEST_F(TickSched, TheWakeUpBeforeAStop)
{
	tick_sched_state *ts = tick_sched_get();
	/* A pending timer soft interrupt keeps the tick. */
	softirq_mark_pending(TIMER_SOFTIRQ);
	EXPECT_EQ(tick_next_wakeup(), 0);
	EXPECT_EQ(ts->expiry_computed, 0);
	ts->expiry_base = 0;
	softirq_run_pending();

	/* Nothing queued: the owner of jiffies sleeps at most the source's deferment. */
	ASSERT_EQ(tick_jiffies_owner, 0);
	ktime_t w = tick_next_wakeup();
	EXPECT_EQ(w, ts->expiry_base + ktime_t(timekeeping_max_deferment()));
	ts->expiry_base = 0;

	/* Without that limit the wake-up is never, and the device is stopped. */
	tick_jiffies_owner = TICK_OWNER_NONE;
	ts->flags &= ~TSF_JIFFIES_OWNER_LAST;
	tick_idle_enter();
	tick_idle_stop();
	EXPECT_TRUE(tick_is_stopped());
	EXPECT_EQ(ts->idle_expires, KTIME_MAX);
	EXPECT_EQ(decrementer.dev.state, CE_STATE_ONESHOT_STOPPED);
	EXPECT_EQ(decrementer.armed_at, ~0ULL);
	/* Leaving idle 2.5 ms later catches jiffies up and restarts the tick. */
	unsigned long j = jiffies;
	fake_cycles += 5 * TB_PER_MS / 2;
	tick_idle_exit();
	EXPECT_FALSE(tick_is_stopped());
	EXPECT_NEAR(double(jiffies - j), 2.5, 0.5);
	EXPECT_NE(decrementer.armed_at, ~0ULL);
	EXPECT_EQ(tick_jiffies_owner, TICK_OWNER_NONE) << "taken again by the next tick";
	run_for(NSEC_PER_MSEC);
	EXPECT_EQ(tick_jiffies_owner, 0);
}

TEST_F(TickSched, AnInterruptFromStoppedIdleSeesCurrentJiffies)
{
	tick_sched_state *ts = tick_sched_get();
	tick_jiffies_owner = TICK_OWNER_NONE;
	ts->flags &= ~TSF_JIFFIES_OWNER_LAST;
	tick_idle_enter();
	tick_idle_stop();
	ASSERT_TRUE(tick_is_stopped());
	task_struct *me = get_current();
	u32 flags = me->flags;
	me->flags |= TASK_FLAG_IDLE;
	/* 40 ms of stopped tick: the interrupt's entry catches jiffies up before its handler. */
	unsigned long j = jiffies;
	fake_cycles += 40 * TB_PER_MS;
	hardirq_enter();
	EXPECT_NEAR(double(jiffies - j), 40.0, 1.0);
	EXPECT_FALSE(ts->flags & TSF_IDLE_ACTIVE) << "idle time stops at the interrupt";
	EXPECT_EQ(ts->idle_waketime, ktime_get());
	/* A nested interrupt is no entry from idle. */
	fake_cycles += 5 * TB_PER_MS;
	hardirq_enter();
	EXPECT_NEAR(double(jiffies - j), 40.0, 1.0);
	hardirq_exit();
	EXPECT_FALSE(ts->flags & TSF_IDLE_ACTIVE);
	/* Back in the idle loop, idle time counts again from the exit. */
	hardirq_exit();
	EXPECT_TRUE(ts->flags & TSF_IDLE_ACTIVE);
	EXPECT_EQ(ts->idle_entrytime, ktime_get());
	EXPECT_TRUE(tick_is_stopped()) << "the idle loop decides about the tick";
	me->flags = flags;
	tick_idle_exit();
	run_for(NSEC_PER_MSEC);
}

TEST_F(TickSched, AStopWithATimerWakesForIt)
{
	tick_sched_state *ts = tick_sched_get();
	timer_list t;
	timer_setup(
	    &t, [](timer_list *) {}, 0);
	(void)mod_timer(&t, jiffies + 50);
	tick_idle_enter();
	tick_idle_stop();
	ASSERT_TRUE(tick_is_stopped());
	EXPECT_GT(ts->idle_expires, ktime_get() + 40 * NSEC_PER_MSEC);
	EXPECT_LE(ts->idle_expires, ktime_get() + 52 * NSEC_PER_MSEC);
	/* The one event fired is the wake-up: jiffies jump, the timer runs. */
	unsigned long j = jiffies;
	while (ktime_get() < ts->idle_expires)
		fire(decrementer);
	softirq_run_pending();
	EXPECT_GE(jiffies - j, 50u);
	EXPECT_FALSE(timer_pending(&t));
	tick_idle_exit();
	EXPECT_FALSE(tick_is_stopped());
}

TEST_F(TickSched, ARestartOnATickBoundaryArmsTheNextOne)
{
	EXPECT_EQ(tick_next_boundary(5 * TICK_NSEC, 5 * TICK_NSEC), 6 * TICK_NSEC);
	EXPECT_EQ(tick_next_boundary(5 * TICK_NSEC, 5 * TICK_NSEC + 1), 6 * TICK_NSEC);
	EXPECT_EQ(tick_next_boundary(5 * TICK_NSEC, 7 * TICK_NSEC + 500000), 8 * TICK_NSEC);
	EXPECT_EQ(tick_next_boundary(5 * TICK_NSEC, 4 * TICK_NSEC), 5 * TICK_NSEC) << "still ahead";
}

TEST_F(TickSched, WithoutTicklessModeTheTickNeverStops)
{
	tick_sched_state *ts = tick_sched_get();
	ASSERT_EQ(tick_nohz_option("off"), 1);
	EXPECT_EQ(tick_tickless_enabled, 0);
	/* As if the switch had happened with the option given: no tickless flag. */
	ts->flags &= ~TSF_NOHZ;
	tick_idle_enter();
	for (int i = 0; i < 3; ++i)
		tick_idle_stop();
	EXPECT_FALSE(tick_is_stopped());
	tick_idle_keep();
	tick_idle_exit();
	ts->flags |= TSF_NOHZ;
	ASSERT_EQ(tick_nohz_option("on"), 1);
}

} // namespace
