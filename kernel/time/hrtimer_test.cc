/*
 * High-resolution timers over the fake counter and decrementer of the
 * clock tests: saturating starts, expiry from the low-resolution tick,
 * forwarding, sleepers already expired, the hang guard of the
 * high-resolution interrupt, the remaining-time copy and the
 * nanosecond sleep time-outs. The hang test switches the interrupt path
 * on by hand and runs last.
 */
#include <gtest/gtest.h>

#include <asm/host_user_memory.h>
#include <norva/byteorder.h>
#include <norva/hrtimer.h>
#include <norva/interrupt.h>
#include <norva/tick.h>
#include <norva/timer.h>
#include <norva/timer_list.h>

#include "hrtimer_fixture.h"

namespace
{

/* The kernel's restart error; the host's errno.h has no such number. */
constexpr long RESTART_BLOCK = -516;
// What an interrupted absolute sleep returns: the call can be issued again with the same
// arguments.
constexpr long RESTART_NO_HANDLER = -514;

using Hrtimers = HrtimerFixture;

int no_restart(hrtimer *)
{
	return HRTIMER_NORESTART;
}

TEST_F(Hrtimers, StartsSaturateAtTheMaximum)
{
	// The clock has to be past 5 ns, or the relative start below would not overflow.
	run_ms(1);
	hrtimer t;
	hrtimer_setup(&t, no_restart, CLOCK_MONOTONIC, HRTIMER_MODE_REL);
	hrtimer_start_range_ns(&t, KTIME_MAX - 5, 0, HRTIMER_MODE_REL);
	EXPECT_EQ(hrtimer_get_expires(&t), KTIME_MAX) << "relative start that overflows";
	// The timer is still queued and gets its new expiry in place. The slack is added to the hard
	// expiry alone, KTIME_MAX - 5 + 100, so the soft one does not saturate.
	hrtimer_start_range_ns(&t, KTIME_MAX - 5, 100, HRTIMER_MODE_ABS);
	EXPECT_EQ(t.soft_expires, KTIME_MAX - 5);
	EXPECT_EQ(hrtimer_get_expires(&t), KTIME_MAX) << "slack that overflows";
	EXPECT_TRUE(hrtimer_active(&t));
	EXPECT_EQ(hrtimer_cancel(&t), 1);
	EXPECT_EQ(hrtimer_cancel(&t), 0);
	EXPECT_FALSE(hrtimer_active(&t));
}

TEST_F(Hrtimers, InvalidClocksFallBackToMonotonic)
{
	printk_capture cap;
	hrtimer t;
	hrtimer_setup(&t, no_restart, 42, HRTIMER_MODE_ABS);
	EXPECT_TRUE(cap.contains("Invalid clockid 42. Using MONOTONIC"));
	EXPECT_EQ(t.queue->clock_id, CLOCK_MONOTONIC);
	/* Relative realtime timers run on the monotonic queue. */
	hrtimer_setup(&t, no_restart, CLOCK_REALTIME, HRTIMER_MODE_REL);
	EXPECT_EQ(t.queue->index, 0u);
	hrtimer_setup(&t, no_restart, CLOCK_REALTIME, HRTIMER_MODE_ABS | HRTIMER_MODE_SOFT);
	EXPECT_EQ(t.queue->index, 5u);
}

/* A periodic timer that checks it never runs before its soft expiry. */
struct periodic_probe {
	hrtimer timer;
	unsigned runs;
	unsigned early;
};

// Asks for 100 us, but forwarding raises the interval to the 1 ms resolution. Started on a tick,
// the timer is due at 0.1 ms, runs at 1 ms, moves to 1.1 ms and runs at 2 ms: once per tick.
int periodic_fn(hrtimer *t)
{
	periodic_probe *p = record_of(t, periodic_probe, timer);
	ktime_t now = hrtimer_clock_now(t);
	++p->runs;
	if (now < t->soft_expires)
		++p->early;
	(void)hrtimer_forward_overrun(t, now, 100 * NSEC_PER_USEC);
	return HRTIMER_RESTART;
}

TEST_F(Hrtimers, TheTickRunsExpiredTimersNeverEarly)
{
	periodic_probe p = {};
	hrtimer_setup(&p.timer, periodic_fn, CLOCK_MONOTONIC, HRTIMER_MODE_REL);
	hrtimer_start_range_ns(&p.timer, 100 * NSEC_PER_USEC, 0, HRTIMER_MODE_REL);
	run_ms(200);
	// The callback asks for a restart each time, so the timer is queued between ticks and the
	// cancel finds it.
	EXPECT_EQ(hrtimer_cancel(&p.timer), 1);
	EXPECT_GE(p.runs, 195u) << "once per tick in low-resolution mode";
	EXPECT_EQ(p.early, 0u);

	/* A soft timer runs from the soft interrupt the tick raises. */
	periodic_probe s = {};
	hrtimer_setup(&s.timer, periodic_fn, CLOCK_MONOTONIC, HRTIMER_MODE_REL | HRTIMER_MODE_SOFT);
	hrtimer_start_range_ns(&s.timer, 100 * NSEC_PER_USEC, 0,
			       HRTIMER_MODE_REL | HRTIMER_MODE_SOFT);
	for (int i = 0; i < 5; ++i) {
		run_ms(1);
		softirq_run_pending(); /* as on the tick interrupt's exit */
	}
	EXPECT_EQ(hrtimer_cancel(&s.timer), 1);
	EXPECT_GE(s.runs, 3u);
	EXPECT_EQ(s.early, 0u);
}

TEST_F(Hrtimers, ForwardingCountsOverruns)
{
	hrtimer t;
	hrtimer_setup(&t, no_restart, CLOCK_MONOTONIC, HRTIMER_MODE_ABS);
	struct {
		ktime_t expires, now, interval;
		u64 overruns;
		ktime_t after;
	} cases[] = {
	    {1000, 999, 10, 0, 1000},             /* not yet due */
	    {0, 25000000, 10000000, 3, 30000000}, /* three missed periods */
	    {0, 5000000, 10000000, 1, 10000000},  /* one */
	    {0, 2500000, 10, 3, 3000000},         /* resolution 1 ms */
	};
	for (auto &c : cases) {
		// In the 25 ms row two whole periods reach 20 ms, which is not past now, so a third leads
		// to 30 ms. In the last row the 10 ns interval counts as 1 ms: two steps to 2 ms, the
		// third to 3 ms.
		hrtimer_set_expires_range_ns(&t, c.expires, 0);
		EXPECT_EQ(hrtimer_forward_overrun(&t, c.now, c.interval), c.overruns) << c.now;
		EXPECT_EQ(hrtimer_get_expires(&t), c.after) << c.now;
		EXPECT_EQ(t.soft_expires, c.after) << c.now;
	}
}

TEST_F(Hrtimers, ASleeperInThePastWakesWithoutBeingQueued)
{
	hrtimer_sleep_waiter sl;
	hrtimer_sleeper_setup(&sl, CLOCK_MONOTONIC, HRTIMER_MODE_ABS);
	hrtimer_set_expires_range_ns(&sl.timer, ktime_get() - 1000, 0);
	// Set as a real sleeper does before it starts its timer. The start has to take it back to
	// running, as no callback will wake the task.
	store_once(get_current()->run_state, u32(TASK_INTERRUPTIBLE));
	hrtimer_sleeper_start_at_expiry(&sl, HRTIMER_MODE_ABS);
	EXPECT_EQ(sl.task, nullptr);
	EXPECT_FALSE(hrtimer_is_queued(&sl.timer));
	EXPECT_EQ(get_current()->run_state, u32(TASK_RUNNING));
}

TEST_F(Hrtimers, NanosecondTimeouts)
{
	ktime_t zero = 0;
	EXPECT_EQ(schedule_hrtimeout(&zero, HRTIMER_MODE_REL), 0) << "at once";
	int result = 1;
	ktime_t delay = 3 * NSEC_PER_MSEC;
	auto sleeper = [&] {
		store_once(get_current()->run_state, u32(TASK_UNINTERRUPTIBLE));
		result = schedule_hrtimeout(&delay, HRTIMER_MODE_REL);
	};
	spawn(0, &sleeper);
	run_idle();
	EXPECT_EQ(result, 1) << "asleep";
	ktime_t start = ktime_get();
	for (int i = 0; i < 10 && result == 1; ++i) {
		run_ms(1);
		run_idle();
	}
	EXPECT_EQ(result, 0);
	// start is read after the sleeper has begun, so the wait measured from it may be less than the
	// 3 ms asked for.
	EXPECT_GE(ktime_get() - start, 2 * NSEC_PER_MSEC);

	/* usleep_range_state sleeps at least the minimum. */
	bool done = false;
	ktime_t woke = 0, began = 0;
	auto usleeper = [&] {
		began = ktime_get();
		usleep_range_state(100, 200, TASK_UNINTERRUPTIBLE);
		woke = ktime_get();
		done = true;
	};
	spawn(1, &usleeper);
	for (int i = 0; i < 5 && !done; ++i) {
		run_idle();
		run_ms(1);
	}
	run_idle();
	EXPECT_TRUE(done);
	EXPECT_GE(woke - began, 100 * NSEC_PER_USEC);
}

TEST_F(Hrtimers, TheRemainingTimeCopy)
{
	/* No remaining-time pointer: nothing is copied, the sleep is restartable. */
	nanosleep_restart none = {.clock_id = CLOCK_MONOTONIC, .layout = 0, .rmtp = nullptr};
	EXPECT_EQ(hrtimer_copy_remaining(&none, 5), RESTART_BLOCK);

	char *user = host_user_space_enter();
	// Layout 2 is two 32-bit big-endian words, seconds and nanoseconds; layout 1 below holds the
	// same pair in 64 bits each.
	nanosleep_restart r32 = {.clock_id = CLOCK_MONOTONIC, .layout = 2, .rmtp = user};
	EXPECT_EQ(hrtimer_copy_remaining(&r32, 2 * NSEC_PER_SEC + 5), RESTART_BLOCK);
	be32 words[2];
	__builtin_memcpy(words, user, sizeof(words));
	EXPECT_EQ(be32_to_cpu(words[0]), 2u);
	EXPECT_EQ(be32_to_cpu(words[1]), 5u);
	nanosleep_restart r64 = {.clock_id = CLOCK_MONOTONIC, .layout = 1, .rmtp = user + 64};
	EXPECT_EQ(hrtimer_copy_remaining(&r64, 7), RESTART_BLOCK);
	be64 wide[2];
	__builtin_memcpy(wide, user + 64, sizeof(wide));
	EXPECT_EQ(be64_to_cpu(wide[0]), 0u);
	EXPECT_EQ(be64_to_cpu(wide[1]), 7u);
	// The 8-byte copy falls inside the faulting range, and its error takes the place of the
	// restart code.
	host_user_fault_add(user + 128, 16);
	nanosleep_restart bad = {.clock_id = CLOCK_MONOTONIC, .layout = 2, .rmtp = user + 128};
	EXPECT_EQ(hrtimer_copy_remaining(&bad, 7), -EFAULT);
	host_user_space_leave();
}

// The sleep is started for 10 ms, interrupted after 2 and resumed from the record through
// restart_syscall_call; it has to end at the expiry of the first start.
TEST_F(Hrtimers, AnInterruptedSleepResumesThroughItsRestartRecord)
{
	ktime_t began = 0, woke = 0;
	long first = 1, again = 1;
	restart_record *stored = nullptr;
	auto sleeper = [&] {
		task_struct *me = get_current();
		me->restart.fn = restart_none;
		me->restart.nanosleep = {.clock_id = CLOCK_MONOTONIC, .layout = 0, .rmtp = nullptr};
		began = ktime_get();
		first = hrtimer_sleep_for(10 * NSEC_PER_MSEC, HRTIMER_MODE_REL, CLOCK_MONOTONIC,
					  &me->restart.nanosleep);
		stored = &me->restart;
		// With the flag still set, the resumed sleep would count as interrupted at once.
		thread_flags_clear(&me->thread_info, THREAD_SIGNAL_PENDING);
		again = restart_syscall_call();
		woke = ktime_get();
	};
	task_struct *t = spawn(0, &sleeper);
	run_idle();
	run_ms(2);
	// Set before the wake-up, so that the sleeper finds a signal pending when it wakes.
	thread_flags_set(&t->thread_info, THREAD_SIGNAL_PENDING);
	(void)wake_up_process(t);
	run_idle();
	EXPECT_EQ(first, RESTART_BLOCK);
	ASSERT_NE(stored, nullptr);
	EXPECT_EQ(stored->fn, hrtimer_sleep_resume);
	// Exact only as long as the task has no timer slack, which hrtimer_sleep_for adds to the hard
	// expiry, and the fake clock stands still from began to the start.
	EXPECT_EQ(stored->nanosleep.expires, began + 10 * NSEC_PER_MSEC);
	for (int i = 0; i < 20 && again == 1; ++i) {
		run_ms(1);
		run_idle();
	}
	EXPECT_EQ(again, 0);
	/* On to the first expiry, not a fresh 10 ms from the restart. */
	EXPECT_GE(woke, began + 10 * NSEC_PER_MSEC);
	// A fresh 10 ms from the interruption at 2 ms would end at 12 ms and fail here.
	EXPECT_LT(woke, began + 12 * NSEC_PER_MSEC);
}

TEST_F(Hrtimers, AnInterruptedAbsoluteSleepStoresNoRestart)
{
	long result = 1;
	long (*fn)(restart_record *) = nullptr;
	auto sleeper = [&] {
		task_struct *me = get_current();
		me->restart.fn = restart_none;
		// The caller's time is absolute, so the sleep can be repeated as it is, and the handler
		// set above has to stay.
		result = hrtimer_sleep_for(ktime_get() + 10 * NSEC_PER_MSEC, HRTIMER_MODE_ABS,
					   CLOCK_MONOTONIC, &me->restart.nanosleep);
		fn = me->restart.fn;
		thread_flags_clear(&me->thread_info, THREAD_SIGNAL_PENDING);
	};
	task_struct *t = spawn(0, &sleeper);
	run_idle();
	thread_flags_set(&t->thread_info, THREAD_SIGNAL_PENDING);
	(void)wake_up_process(t);
	run_idle();
	EXPECT_EQ(result, RESTART_NO_HANDLER);
	EXPECT_EQ(fn, restart_none);
	EXPECT_EQ(restart_none(nullptr), -4) << "system call 0 without a restart";
}

TEST_F(Hrtimers, TheTimerListReport)
{
	hrtimer t;
	hrtimer_setup(&t, no_restart, CLOCK_MONOTONIC, HRTIMER_MODE_ABS);
	hrtimer_start_range_ns(&t, ktime_get() + 5 * NSEC_PER_MSEC, 1000, HRTIMER_MODE_ABS);
	static char buf[16384];
	ssize_t n = timer_list_read(buf, sizeof(buf));
	ASSERT_GT(n, 0);
	std::string text(buf, size_t(n));
	EXPECT_EQ(text.rfind("Timer List Version: v0.11\nHRTIMER_MAX_CLOCK_BASES: 8\nnow at ", 0),
		  0u);
	/* The one active timer under clock 0; clock 1 has none. */
	size_t c0 = text.find(" clock 0:\n"), c1 = text.find(" clock 1:\n");
	ASSERT_NE(c0, std::string::npos);
	size_t entry = text.find(" #0: <", c0);
	// A missing entry fails here too, as npos is larger than any position.
	EXPECT_LT(entry, c1);
	EXPECT_NE(text.find(", S:01\n # expires at ", entry), std::string::npos);
	EXPECT_NE(text.find("active timers:\n clock 2:\n"), std::string::npos) << "an empty base";
	EXPECT_NE(text.find("  .hres_active    : 0\n"), std::string::npos);
	EXPECT_NE(text.find("  .nohz           : 0\n"), std::string::npos);
	EXPECT_NE(text.find("Clock Event Device: decrementer\n"), std::string::npos);
	EXPECT_NE(text.find(" shutdown:       "), std::string::npos);
	EXPECT_EQ(text.find(" periodic:       "), std::string::npos) << "no periodic hook";
	EXPECT_NE(text.find(" retries:        "), std::string::npos);
	EXPECT_EQ(timer_list_read(buf, 64), -75) << "too small: -EOVERFLOW";
	EXPECT_EQ(hrtimer_cancel(&t), 1);
}

/* Each run finds itself due again: the clock moves 50 ms while it runs. */
int hog_fn(hrtimer *t)
{
	(void)hrtimer_forward_overrun(t, hrtimer_clock_now(t), 1000);
	// The clock moves after the forward, so the new expiry, at most 1 ms ahead, is already past
	// when the callback returns.
	fake_cycles += 50 * TB_PER_MS;
	return HRTIMER_RESTART;
}

// From the handler's entry the clock moves to 50, 100 and 150 ms over three passes. The first two
// count as retries, the third as the hang, and the 150 ms are cut to a pause of 100.
TEST_F(Hrtimers, ThreePassesThatEachFindWorkMarkAHang)
{
	hrtimer t;
	hrtimer_setup(&t, hog_fn, CLOCK_MONOTONIC, HRTIMER_MODE_ABS);
	// Set by hand: hrtimer_resolution keeps its tick value and no tick timer is started.
	hrtimer_state.hres_active = 1;
	hrtimer_start_range_ns(&t, ktime_get(), 0, HRTIMER_MODE_ABS);
	// The state is shared by the whole test program, so the counters are compared with their
	// values from before.
	u16 hangs = hrtimer_state.nr_hangs, retries = hrtimer_state.nr_retries;
	hrtimer_event_handler(&decrementer.dev);
	EXPECT_EQ(hrtimer_state.nr_hangs, hangs + 1);
	EXPECT_EQ(hrtimer_state.nr_retries, retries + 2);
	EXPECT_TRUE(hrtimer_state.hang_detected);
	EXPECT_GE(hrtimer_state.max_hang_time, 100000000u);
	/* Programmed 100 ms ahead at most, however long the hang. */
	ASSERT_NE(decrementer.armed_at, ~0ULL);
	EXPECT_LE(decrementer.armed_at - fake_cycles, 100 * TB_PER_MS + 1);
	EXPECT_GE(decrementer.armed_at - fake_cycles, 100 * TB_PER_MS - 1);
	EXPECT_EQ(hrtimer_cancel(&t), 1);
	// Put back, or hrtimer_tick_expire would return early in a test that follows.
	hrtimer_state.hres_active = 0;
	hrtimer_state.hang_detected = 0;
}

/* A callback that, like the emulated tick, runs the tick's expiry step from inside the loop. */
int nested_calls = 0;
// Counts 1 where count_fn counts 100, so a sum of 101 shows that each ran once.
int tick_like_fn(hrtimer *)
{
	nested_calls++;
	hrtimer_tick_expire();
	return HRTIMER_NORESTART;
}

int count_fn(hrtimer *)
{
	nested_calls += 100;
	return HRTIMER_NORESTART;
}

TEST_F(Hrtimers, TheTickRunsNoQueuesInHighResolutionMode)
{
	hrtimer tick, other;
	hrtimer_setup(&tick, tick_like_fn, CLOCK_MONOTONIC, HRTIMER_MODE_ABS);
	hrtimer_setup(&other, count_fn, CLOCK_MONOTONIC, HRTIMER_MODE_ABS);
	hrtimer_state.hres_active = 1;
	nested_calls = 0;
	hrtimer_start_range_ns(&tick, ktime_get(), 0, HRTIMER_MODE_ABS);
	// Due 1 ns later, so that it still waits behind tick in the same queue while tick's callback
	// runs.
	hrtimer_start_range_ns(&other, ktime_get() + 1, 0, HRTIMER_MODE_ABS);
	fake_cycles += TB_PER_MS;
	/* The tick's step alone runs nothing; the interrupt runs both, one after the other. */
	hrtimer_tick_expire();
	EXPECT_EQ(nested_calls, 0);
	printk_capture cap;
	hrtimer_event_handler(&decrementer.dev);
	EXPECT_EQ(nested_calls, 101);
	// A nested expiry would run other from inside tick's callback and clear the queue's running
	// pointer, which the outer loop warns about.
	EXPECT_EQ(cap.text().find("WARNING"), std::string::npos) << cap.text();
	// 0, as both ran without asking for a restart.
	EXPECT_EQ(hrtimer_cancel(&tick), 0);
	EXPECT_EQ(hrtimer_cancel(&other), 0);
	hrtimer_state.hres_active = 0;
}

} // namespace
