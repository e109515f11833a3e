/*
 * The timer wheel against a reference model, its level table, re-arming
 * from a callback, the rounding helpers, shut-down timers, the preemption
 * leak check, and the sleep time-outs on the scheduler's host fixture.
 * jiffies is advanced by the tests; the timer soft interrupt is called
 * directly after each step.
 */
#include <map>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include <norva/preempt.h>
#include <norva/sched.h>
#include <norva/timer.h>

#include "../../lib/printk_capture.h"
#include "../sched/sched_fixture.h"

namespace
{

// Steps one jiffy at a time rather than jumping, so each bucket is served at its own jiffy and
// fired_at shows the exact time of a run.
void advance(unsigned long n)
{
	for (unsigned long i = 0; i < n; ++i) {
		jiffies = jiffies + 1;
		timer_softirq_action();
	}
}

TEST(TimerWheel, TheLevelTable)
{
	// A fixed clock, independent of jiffies, since the slot is computed from the two arguments
	// passed in.
	const unsigned long clk = 1000;
	struct {
		// Distance from clk to the requested expiry. For 63 the expiry is 1063; 1063 >> 3 is 132,
		// the next bucket is 133, so it expires at 1064 with index 64 + 133 % 64 = 69.
		unsigned long delta;
		unsigned idx;
		unsigned long bucket_expiry;
	} cases[] = {
	    /* Level 0: one-jiffy granule, the bucket after the expiry. */
	    {0, (clk + 1) & 63, clk + 1},
	    {62, (clk + 63) & 63, clk + 63},
	    /* Level 1: 63 rounds up to a multiple of 8. */
	    {63, 64 + (((clk + 63) >> 3) + 1) % 64, (((clk + 63) >> 3) + 1) << 3},
	    {503, 64 + (((clk + 503) >> 3) + 1) % 64, (((clk + 503) >> 3) + 1) << 3},
	    {504, 128 + (((clk + 504) >> 6) + 1) % 64, (((clk + 504) >> 6) + 1) << 6},
	    /* The cutoff and beyond: clamped to clk + 0x3e000000 in level 8. */
	    {0x3f000000, 512 + (((clk + 0x3e000000) >> 24) + 1) % 64,
	     (((clk + 0x3e000000) >> 24) + 1) << 24},
	    {0x3fffffff, 512 + (((clk + 0x3e000000) >> 24) + 1) % 64,
	     (((clk + 0x3e000000) >> 24) + 1) << 24},
	};
	for (auto &c : cases) {
		timer_slot s = timer_wheel_slot(clk + c.delta, clk);
		EXPECT_EQ(s.idx, c.idx) << "delta " << c.delta;
		EXPECT_EQ(s.bucket_expiry, c.bucket_expiry) << "delta " << c.delta;
		// The difference is taken as signed, so a bucket before the expiry shows as negative.
		// Deltas from 0x3f000000 up are measured against the clamped expiry instead.
		EXPECT_GE(
		    long(s.bucket_expiry - (clk + (c.delta < 0x3f000000 ? c.delta : 0x3e000000))),
		    0)
		    << "never early";
	}
	/* An expiry already passed: the bucket at clk. */
	timer_slot past = timer_wheel_slot(clk - 5, clk);
	// 1000 & 63 is 40; unlike the level 0 cases above, no extra jiffy is added.
	EXPECT_EQ(past.idx, clk & 63);
	EXPECT_EQ(past.bucket_expiry, clk);
}

/* A timer and the jiffies at which it ran (0 until it does). */
struct probe {
	timer_list timer;
	unsigned long fired_at;
	unsigned runs;
};

void probe_fn(timer_list *t)
{
	// The callback receives just the timer, so the probe is recovered from the timer embedded in
	// it.
	probe *p = record_of(t, probe, timer);
	p->fired_at = jiffies;
	++p->runs;
}

TEST(TimerWheel, RandomArmModifyDeleteAgainstAModel)
{
	constexpr int N = 300;
	// Sized once and never grown: moving the elements would break the links to armed timers.
	std::vector<probe> probes(N);
	/* The model: for each armed timer, its expiry and the delay it was armed with. */
	std::map<int, std::pair<unsigned long, unsigned long>> armed;
	for (auto &p : probes)
		timer_setup(&p.timer, probe_fn, 0);
	// A fixed seed repeats the same sequence of draws in every run.
	std::mt19937 rng(21);
	for (int step = 0; step < 20000; ++step) {
		int i = int(rng() % N);
		probe &p = probes[size_t(i)];
		// 0 to 3 arm or modify, 4 deletes, and 5 to 7 let one jiffy pass.
		unsigned op = rng() % 8;
		// About a quarter of the delays reach up to 4999 and so the coarser levels; the rest stay
		// below 70, around the border between levels 0 and 1.
		unsigned long delay = rng() % 4 == 0 ? rng() % 5000 : rng() % 70;
		if (op < 4) {
			unsigned long exp = jiffies + delay;
			int was = mod_timer(&p.timer, exp);
			// The model has an entry exactly while the timer is pending, because the loop below
			// removes those that ran in the same step.
			EXPECT_EQ(was, armed.count(i) ? 1 : 0);
			armed[i] = {exp, delay};
			// Cleared on arming, so a nonzero count below means a run since then.
			p.runs = 0;
		} else if (op == 4) {
			EXPECT_EQ(KLIBC(timer_delete)(&p.timer), armed.count(i) ? 1 : 0);
			armed.erase(i);
		} else {
			advance(1);
		}
		/* Whatever ran was due, and ran within its level's granule. */
		for (auto it = armed.begin(); it != armed.end();) {
			probe &q = probes[size_t(it->first)];
			if (q.runs) {
				EXPECT_EQ(q.runs, 1u);
				EXPECT_TRUE(time_after_eq(q.fired_at, it->second.first)) << "early";
				// The allowed lateness grows with the granule, which is at most about a seventh of
				// the delay. A delay of 504 sits in level 1's successor with granule 64, and 504 /
				// 7 + 2 allows 74.
				EXPECT_LE(q.fired_at - it->second.first, it->second.second / 7 + 2)
				    << "late";
				EXPECT_FALSE(timer_pending(&q.timer));
				it = armed.erase(it);
			} else {
				// A timer still in the model must still be queued, and must not have outstayed the
				// same bound, so a lost one is noticed during the run.
				EXPECT_TRUE(timer_pending(&q.timer)) << "lost";
				if (time_after(jiffies, it->second.first))
					EXPECT_LE(jiffies - it->second.first,
						  it->second.second / 7 + 2)
					    << "overdue";
				++it;
			}
		}
	}
	// Longer than the largest delay plus its allowed lateness, 4999 + 716, so whatever is still
	// armed must run.
	advance(6000);
	for (auto &[i, e] : armed)
		EXPECT_EQ(probes[size_t(i)].runs, 1u) << "never ran";
	// The probes are about to be freed, so none may stay linked in the wheel.
	for (auto &p : probes)
		(void)KLIBC(timer_delete)(&p.timer);
}

TEST(TimerWheel, ACallbackRearmingForNowRunsAtTheNextPass)
{
	static probe p;
	// Static, because a lambda used as a plain function pointer cannot capture locals.
	static unsigned passes;
	passes = 0;
	timer_setup(
	    &p.timer,
	    [](timer_list *t) {
		    ++passes;
		    // Re-arms on the first pass only, so the timer is idle again when the test ends.
		    if (passes == 1)
			    (void)mod_timer(t, jiffies);
	    },
	    0);
	(void)mod_timer(&p.timer, jiffies);
	advance(1);
	EXPECT_EQ(passes, 1u) << "not again in the same pass";
	EXPECT_TRUE(timer_pending(&p.timer));
	advance(1);
	EXPECT_EQ(passes, 2u);
}

TEST(TimerWheel, ReArmingAndShutDown)
{
	probe p = {};
	timer_setup(&p.timer, probe_fn, 0);
	EXPECT_EQ(mod_timer(&p.timer, jiffies + 100), 0);
	EXPECT_EQ(mod_timer(&p.timer, jiffies + 100), 1) << "same expiry";
	// A later expiry is refused, yet the result is still 1 because the timer was pending.
	EXPECT_EQ(timer_reduce(&p.timer, jiffies + 200), 1);
	EXPECT_EQ(p.timer.expires, jiffies + 100) << "never moved later";
	EXPECT_EQ(timer_reduce(&p.timer, jiffies + 50), 1);
	EXPECT_EQ(p.timer.expires, jiffies + 50);
	EXPECT_EQ(timer_mod_pending(&p.timer, jiffies + 60), 1);
	EXPECT_EQ(KLIBC(timer_delete)(&p.timer), 1);
	EXPECT_EQ(timer_mod_pending(&p.timer, jiffies + 60), 0) << "not pending: left alone";
	EXPECT_FALSE(timer_pending(&p.timer));
	EXPECT_EQ(p.timer.next, TIMER_UNLINKED);

	EXPECT_EQ(mod_timer(&p.timer, jiffies + 10), 0);
	EXPECT_EQ(timer_shutdown_sync(&p.timer), 1);
	// After the shutdown, arming returns 0 and has no effect, unlike the same call after a plain
	// delete above.
	EXPECT_EQ(mod_timer(&p.timer, jiffies + 10), 0);
	EXPECT_FALSE(timer_pending(&p.timer)) << "a shut-down timer stays inactive";
	EXPECT_EQ(KLIBC(timer_delete)(&p.timer), 0);
	advance(20);
	EXPECT_EQ(p.runs, 0u);
}

TEST(TimerWheel, AddingAPendingTimerWarnsAndDoesNothing)
{
	probe p = {};
	timer_setup(&p.timer, probe_fn, 0);
	p.timer.expires = jiffies + 5;
	add_timer(&p.timer);
	printk_capture cap;
	// Changes the field alone; the timer stays in the bucket chosen by the first add.
	p.timer.expires = jiffies + 500;
	add_timer(&p.timer);
	EXPECT_TRUE(cap.contains("WARNING"));
	// Expiry 5 falls in the bucket after it, at 6.
	advance(6);
	EXPECT_EQ(p.runs, 1u) << "at the first expiry";
}

TEST(TimerWheel, RoundJiffies)
{
	/* jiffies only moves forward: a second boundary ahead plus 100. */
	unsigned long base = (jiffies / 1000 + 1) * 1000;
	// With jiffies at 4321, base is 5000 and the clock moves on to 5100.
	advance(base + 100 - jiffies);
	// A remainder below a quarter of a second, 249, rounds down; 250 rounds up.
	EXPECT_EQ(round_jiffies(base + 1249), base + 1000);
	EXPECT_EQ(round_jiffies(base + 1250), base + 2000);
	EXPECT_EQ(round_jiffies_up(base + 1001), base + 2000);
	// Now is base + 100, so 1149 means base + 1249, which rounds to base + 1000, 900 from now.
	EXPECT_EQ(round_jiffies_relative(1149), 900u);
	advance(1000);
	EXPECT_EQ(round_jiffies(base + 1249), base + 1249) << "base + 1000 is not in the future";
}

TEST(TimerWheel, APreemptionLeakIsReportedOnceAndRepairedEachTime)
{
	probe a = {}, b = {};
	// Returns with the preemption count one higher than on entry.
	auto leak = [](timer_list *) { preempt_count_add(1); };
	timer_setup(&a.timer, leak, 0);
	timer_setup(&b.timer, leak, 0);
	int before = preempt_count();
	printk_capture cap;
	(void)mod_timer(&a.timer, jiffies + 1);
	advance(2);
	EXPECT_EQ(preempt_count(), before);
	EXPECT_TRUE(cap.contains("preempt leak: 00000000 -> 00000001"));
	// Comparing the length of the text shows that the second leak printed nothing, while the count
	// is still restored.
	size_t len = cap.text().size();
	(void)mod_timer(&b.timer, jiffies + 1);
	advance(2);
	EXPECT_EQ(preempt_count(), before);
	EXPECT_EQ(cap.text().size(), len) << "once";
}

TEST(TimerWheel, TheNextEventForTicklessIdle)
{
	// Needs an empty wheel, so earlier tests must leave no timer armed.
	EXPECT_EQ(timer_next_event_ns(jiffies, 0), u64(KTIME_MAX)) << "nothing queued";
	probe p = {};
	timer_setup(&p.timer, probe_fn, 0);
	(void)mod_timer(&p.timer, jiffies + 10);
	/* The bucket after the expiry, 11 jiffies on. */
	EXPECT_EQ(timer_next_event_ns(jiffies, 5000), 5000 + 11 * 1000000ull);
	bool idle = false;
	// The base time is 0 here, so the result is the bare distance: 11 jiffies of 1000000 nsecs.
	EXPECT_EQ(timer_idle_enter(jiffies, 0, &idle), 11 * 1000000ull);
	EXPECT_TRUE(idle);
	EXPECT_EQ(timer_idle_enter(jiffies, 0, &idle), u64(KTIME_MAX)) << "already idle";
	// Leaves the idle state again, so that later tests do not start in it.
	timer_idle_exit();
	(void)KLIBC(timer_delete)(&p.timer);
}

using SleepTimeouts = SchedFixture;

TEST_F(SleepTimeouts, ZeroAndNegativeTimeouts)
{
	EXPECT_EQ(schedule_timeout(0), 0);
	printk_capture cap;
	// Set to a sleeping state first, so the last check proves that the error path puts it back to
	// running.
	store_once(get_current()->run_state, u32(TASK_INTERRUPTIBLE));
	EXPECT_EQ(schedule_timeout(-1), 0);
	EXPECT_TRUE(cap.contains("schedule_timeout: wrong timeout value ffffffff"));
	EXPECT_EQ(get_current()->run_state, u32(TASK_RUNNING));
}

TEST_F(SleepTimeouts, AnEarlyWakeReturnsTheJiffiesLeft)
{
	// Stays -1 until the sleeper returns, which tells being asleep from any valid result.
	long left = -1;
	auto sleeper = [&] { left = schedule_timeout_interruptible(10); };
	task_struct *t = spawn(0, &sleeper);
	run_idle();
	EXPECT_EQ(left, -1) << "asleep";
	// Four of the ten jiffies pass, which leaves the 6 expected after the wake.
	jiffies = jiffies + 4;
	host_timers_run();
	run_idle();
	EXPECT_EQ(left, -1) << "not yet due";
	EXPECT_TRUE(wake_up_process(t));
	run_idle();
	EXPECT_EQ(left, 6);
}

TEST_F(SleepTimeouts, MsleepLastsItsTime)
{
	// An end of 0 means still asleep; it also stops the loop below once set.
	unsigned long start = jiffies, end = 0;
	auto sleeper = [&] {
		msleep(20);
		end = jiffies;
	};
	spawn(0, &sleeper);
	// The cap of 40 rounds keeps a sleeper that never wakes from hanging the test.
	for (int i = 0; i < 40 && !end; ++i) {
		run_idle();
		jiffies = jiffies + 1;
		host_timers_run();
	}
	run_idle();
	EXPECT_GE(end - start, 20u);
	// Two jiffies of slack allow for rounding up to a bucket and for the scheduling step.
	EXPECT_LE(end - start, 22u);
}

} // namespace
