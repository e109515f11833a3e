/* Completions between tasks that really switch (host stacks of their own). */
#include <norva/completion.h>
#include <norva/errno.h>

#include "sched_fixture.h"

namespace
{

using Completion = SchedFixture;

// Runs completions between spawned tasks and checks the counts, the wake order, time-outs and
// signals. A test spawns lambdas as tasks, and run_idle then lets them run until they sleep or
// end; the test body signals or looks at results between such calls. Completions and lambdas live
// on the test's stack and are shared by reference, so they must outlive the tasks that use them.
TEST_F(Completion, PingPongThousandTimes)
{
	DEFINE_COMPLETION(ping);
	DEFINE_COMPLETION(pong);
	int pings = 0, pongs = 0;
	auto a = [&] {
		for (int i = 0; i < 1000; i++) {
			pings++;
			complete(&ping);
			wait_for_completion(&pong);
		}
	};
	auto b = [&] {
		for (int i = 0; i < 1000; i++) {
			wait_for_completion(&ping);
			EXPECT_EQ(pings, pongs + 1) << "b runs only after a's ping";
			pongs++;
			complete(&pong);
		}
	};
	task_struct *ta = spawn(0, &a);
	task_struct *tb = spawn(1, &b);
	run_idle();
	EXPECT_EQ(pings, 1000);
	EXPECT_EQ(pongs, 1000);
	EXPECT_EQ(ta->run_state, u32(TASK_DEAD));
	EXPECT_EQ(tb->run_state, u32(TASK_DEAD));
	// If a runs first and no wake-up preempts, a sleeps for all 1000 pongs and b for 999 pings,
	// the first ping being counted before b waits: 1999.
	EXPECT_GE(ta->nvcsw + tb->nvcsw, 1999u) << "each hand-over is a voluntary switch";
	EXPECT_EQ(ping.done_count, 0u);
	EXPECT_EQ(pong.done_count, 0u);
}

TEST_F(Completion, CountedAndAllDone)
{
	DEFINE_COMPLETION(c);
	int passed = 0;
	auto waiter = [&] {
		wait_for_completion(&c);
		passed++;
	};
	spawn(0, &waiter);
	spawn(1, &waiter);
	spawn(2, &waiter);
	run_idle();
	EXPECT_EQ(passed, 0);
	complete(&c);
	// The first complete took its waiter off the queue, so this one wakes the second waiter rather
	// than the same one again.
	complete(&c);
	run_idle();
	EXPECT_EQ(passed, 2) << "two signals let two waits pass";
	EXPECT_EQ(c.done_count, 0u);

	complete_all(&c);
	run_idle();
	EXPECT_EQ(passed, 3);
	EXPECT_EQ(c.done_count, COMPLETION_ALL_DONE);
	EXPECT_TRUE(completion_try_wait(&c));
	complete(&c);
	EXPECT_EQ(c.done_count, COMPLETION_ALL_DONE) << "never incremented or consumed";

	completion_reinit(&c);
	EXPECT_FALSE(completion_try_wait(&c));
	EXPECT_FALSE(completion_done(&c));
	complete(&c);
	// completion_done leaves the count alone, so the first try after it takes the count from 1 to
	// 0 and the second try fails.
	EXPECT_TRUE(completion_done(&c));
	EXPECT_TRUE(completion_try_wait(&c));
	EXPECT_FALSE(completion_try_wait(&c));
}

TEST_F(Completion, WaitersWokenInArrivalOrder)
{
	DEFINE_COMPLETION(c);
	int order[3], n = 0;
	auto w0 = [&] { wait_for_completion(&c), order[n++] = 0; };
	auto w1 = [&] { wait_for_completion(&c), order[n++] = 1; };
	auto w2 = [&] { wait_for_completion(&c), order[n++] = 2; };
	spawn(2, &w2);
	// Each waiter is asleep on the queue before the next is spawned, which fixes the arrival order
	// as 2, 0, 1 and keeps it distinct from numeric order.
	run_idle();
	spawn(0, &w0);
	run_idle();
	spawn(1, &w1);
	run_idle();
	for (int i = 0; i < 3; i++) {
		complete(&c);
		// Running after each signal keeps a single waiter runnable, so the order recorded is the
		// queue's and not the scheduler's choice among several.
		run_idle();
	}
	ASSERT_EQ(n, 3);
	EXPECT_EQ(order[0], 2);
	EXPECT_EQ(order[1], 0);
	EXPECT_EQ(order[2], 1);
}

TEST_F(Completion, CompletedBeforeTheWaitReturnsAtOnce)
{
	DEFINE_COMPLETION(c);
	complete(&c);
	unsigned long switches = host_switch_count();
	bool done = false;
	auto w = [&] {
		wait_for_completion(&c);
		done = true;
	};
	spawn(0, &w);
	run_idle();
	EXPECT_TRUE(done);
	EXPECT_EQ(c.done_count, 0u) << "the signal is consumed";
	// One switch enters the task and one leaves it when it ends; a sleep would add another pair
	// and give 4.
	EXPECT_EQ(host_switch_count() - switches, 2u) << "in and out, no sleep";
}

TEST_F(Completion, TimeoutsAndSignals)
{
	struct {
		const char *what;
		int kind; /* 0 timed out, 1 signalled in the last tick, 2 signal, 3 SIGKILL */
		long expected;
	} cases[] = {
	    {"timed out", 0, 0},
	    {"signalled as the time ran out", 1, 1},
	    {"interruptible, any signal", 2, -ERESTARTSYS},
	    {"killable, SIGKILL", 3, -ERESTARTSYS},
	};
	for (auto &c : cases) {
		SetUp();
		DEFINE_COMPLETION(x);
		// No wait here returns this value, so finding it unchanged shows that the task is still
		// asleep.
		long result = 12345;
		auto timed = [&] { result = long(wait_for_completion_timeout(&x, 5)); };
		auto interruptible = [&] { result = wait_for_completion_interruptible(&x); };
		auto killable = [&] { result = wait_for_completion_killable(&x); };
		task_struct *t = c.kind <= 1   ? spawn(0, &timed)
				 : c.kind == 2 ? spawn(0, &interruptible)
					       : spawn(0, &killable);
		run_idle();
		ASSERT_EQ(result, 12345) << c.what << ": asleep";
		if (c.kind <= 1) {
			/* The wheel runs a timer on the jiffy after its expiry, never early. */
			jiffies = jiffies + 6;
			// The sleep returns 0 because its 5 jiffies have passed, but the count is now 1, so
			// the wait consumes it and returns 1 instead of 0.
			if (c.kind == 1)
				complete(&x);
			host_timers_run();
		} else {
			thread_flags_set(&t->thread_info, THREAD_SIGNAL_PENDING);
			// Signal n is bit n - 1: 0x100 is bit 8, signal 9 (SIGKILL), while 0x4 is bit 2,
			// signal 3, which does not end a killable sleep.
			t->pending.signal.sig[0] = c.kind == 3 ? 0x100 : 0x4;
			EXPECT_TRUE(sched_wake_up_state(t, TASK_INTERRUPTIBLE | TASK_WAKEKILL));
		}
		run_idle();
		EXPECT_EQ(result, c.expected) << c.what;
		EXPECT_EQ(x.done_count, 0u) << c.what;
		TearDown();
	}
}

TEST_F(Completion, KillableIgnoresAnOrdinarySignal)
{
	DEFINE_COMPLETION(x);
	long result = 12345;
	auto killable = [&] { result = wait_for_completion_killable(&x); };
	task_struct *t = spawn(0, &killable);
	run_idle();
	thread_flags_set(&t->thread_info, THREAD_SIGNAL_PENDING);
	t->pending.signal.sig[0] = 0x4;
	EXPECT_FALSE(sched_wake_up_state(t, TASK_INTERRUPTIBLE)) << "an ordinary signal's wake";
	// TASK_NORMAL matches the uninterruptible part of the killable state, so the task does run; it
	// finds the count 0 and no fatal signal, and its loop sleeps again.
	EXPECT_TRUE(wake_up_process(t)) << "a spurious wake-up";
	run_idle();
	EXPECT_EQ(result, 12345) << "sleeps again";
	EXPECT_EQ(t->run_state, u32(TASK_KILLABLE));
	complete(&x);
	run_idle();
	EXPECT_EQ(result, 0);
}

} // namespace
