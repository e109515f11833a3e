/*
 * Priority-inheritance mutexes between tasks that really sleep (host
 * stacks of their own): the fast paths, lock stealing, the boost of an
 * owner and of a chain of owners, the depth limit and deadlocks.
 */
#include <norva/completion.h>
#include <norva/errno.h>
#include <norva/hrtimer.h>
#include <norva/rtmutex.h>
#include <norva/sched_classes.h>

#include "../../lib/printk_capture.h"
#include "../sched/sched_fixture.h"

namespace
{

struct RtMutex : SchedFixture {
	void SetUp() override
	{
		SchedFixture::SetUp();
		// Each record starts with one reference, so a balanced get and put never takes its count
		// to zero.
		for (auto &t : tasks)
			refcount_set(&t.usage, 1);
		// The limit is a global that ChainBoostAndDepthLimit lowers to 0, so it is set here and
		// again in TearDown to keep one test from leaking into the next.
		max_lock_depth = 1024;
	}
	void TearDown() override
	{
		max_lock_depth = 1024;
		SchedFixture::TearDown();
	}
	static void make_fifo(task_struct *t, int level)
	{
		// ASSERT_EQ returns from this helper only: a failure is recorded, but the calling test
		// runs on.
		ASSERT_EQ(sched_policy_set_nocheck(t, POLICY_FIFO, level), 0);
	}
};

// Builds the expected owner word: the low 32 bits of the task's address with flag bits such as
// RT_MUTEX_HAS_WAITERS ORed in.
u32 word_of(task_struct *t, u32 flags = 0)
{
	return u32(reinterpret_cast<uintptr_t>(t)) | flags;
}

TEST_F(RtMutex, FastPathsAndTrylock)
{
	DEFINE_RT_MUTEX(m);
	EXPECT_EQ(rt_mutex_trylock(&m), 1);
	EXPECT_EQ(m.owner_word, word_of(&boot_task));
	EXPECT_EQ(rt_mutex_trylock(&m), 0) << "owned: refused without the wait lock";
	rt_mutex_unlock(&m);
	EXPECT_EQ(m.owner_word, 0u);
	rt_mutex_lock(&m);
	EXPECT_EQ(rt_mutex_owner(&m), &boot_task);
	// The refused attempt must leave the ownership as it was, because the single unlock below has
	// to free the lock.
	EXPECT_EQ(rt_mutex_lock_interruptible(&m), -EDEADLK) << "waiting on one's own lock";
	EXPECT_EQ(rt_mutex_owner(&m), &boot_task);
	rt_mutex_unlock(&m);
	EXPECT_FALSE(rt_mutex_is_locked(&m));
}

TEST_F(RtMutex, OnlyAStrictlyHigherPriorityStealsAHandedLock)
{
	DEFINE_RT_MUTEX(m);
	DEFINE_COMPLETION(go);
	u32 word_handed = 0, word_stolen = 0;
	int equal_try = -1, strong_try = -1, waiter_got = 0;
	task_struct *th = nullptr;
	auto holder = [&] {
		rt_mutex_lock(&m);
		wait_for_completion(&go);
		rt_mutex_unlock(&m); /* handed to the waiter, which has not run */
		word_handed = m.owner_word;
		equal_try = rt_mutex_trylock(&m);
		// The holder raises itself while the woken waiter is still queued. The second trylock
		// therefore outranks it, and the stolen word names the holder and keeps the waiters bit.
		make_fifo(th, 10);
		strong_try = rt_mutex_trylock(&m);
		word_stolen = m.owner_word;
		rt_mutex_unlock(&m);
	};
	auto waiter = [&] {
		rt_mutex_lock(&m);
		waiter_got = 1;
		rt_mutex_unlock(&m);
	};
	th = spawn(0, &holder);
	// Runs the holder until it sleeps on the completion, so that it owns the lock before the
	// waiter asks for it.
	run_idle();
	spawn(1, &waiter);
	run_idle();
	EXPECT_EQ(m.owner_word, word_of(th, RT_MUTEX_HAS_WAITERS));
	complete(&go);
	run_idle();
	EXPECT_EQ(word_handed, RT_MUTEX_HAS_WAITERS) << "no owner, a waiter woken";
	EXPECT_EQ(equal_try, 0) << "equal priority does not steal";
	EXPECT_EQ(strong_try, 1);
	EXPECT_EQ(word_stolen, word_of(th, RT_MUTEX_HAS_WAITERS));
	EXPECT_EQ(waiter_got, 1) << "the waiter slept again and got it at the next unlock";
	EXPECT_EQ(m.owner_word, 0u);
}

TEST_F(RtMutex, WaiterBoostsTheOwnerUntilUnlock)
{
	DEFINE_RT_MUTEX(m);
	DEFINE_COMPLETION(go);
	int prio_held = 0, prio_after = 0, order = 0, waiter_at = 0, holder_after_at = 0;
	task_struct *th = nullptr;
	auto holder = [&] {
		rt_mutex_lock(&m);
		wait_for_completion(&go);
		prio_held = th->prio;
		rt_mutex_unlock(&m);
		// The waiter at priority 10 preempts the holder inside the unlock, so waiter_at becomes 1
		// and holder_after_at 2.
		prio_after = th->prio;
		holder_after_at = ++order;
	};
	auto waiter = [&] {
		rt_mutex_lock(&m);
		waiter_at = ++order;
		rt_mutex_unlock(&m);
	};
	th = spawn(0, &holder);
	run_idle();
	task_struct *tw = spawn(1, &waiter);
	// Set before the waiter first runs, so it queues on the lock with its real-time priority.
	// Level 89 gives prio 10, and a smaller number is stronger.
	make_fifo(tw, 89);
	ASSERT_EQ(tw->prio, 10);
	run_idle();
	EXPECT_EQ(th->prio, 10) << "boosted while the waiter sleeps on the lock";
	EXPECT_EQ(th->class_ops, rt_class);
	EXPECT_EQ(th->pi_donor, tw);
	complete(&go);
	run_idle();
	EXPECT_EQ(prio_held, 10);
	EXPECT_EQ(prio_after, PRIO_NICE_0) << "the unlock ends the boost";
	EXPECT_EQ(th->class_ops, fair_class);
	EXPECT_LT(waiter_at, holder_after_at) << "the waiter ran at once on the hand-over";
}

/* T3 holds L2; T2 holds L1 and waits on L2; T1 then waits on L1. */
struct Chain {
	rt_mutex l1 = RT_MUTEX_INIT(l1), l2 = RT_MUTEX_INIT(l2);
	// Has no initialiser here, so completion_init must run before a task waits on it.
	completion go;
	// 1 is neither success nor -EDEADLK, so it shows a lock call that has not returned.
	int t1_result = 1;
	bool interruptible = false;
};

TEST_F(RtMutex, ChainBoostAndDepthLimit)
{
	// With a limit of 1024, T1's priority 10 passes through T2 to T3, and T1 gets the lock later.
	// With 0 the walk fails, T1 gets -EDEADLK and both owners stay at nice 0.
	struct {
		int depth;
		int t1_result;
		int t2_prio, t3_prio;
	} cases[] = {{1024, 0, 10, 10}, {0, -EDEADLK, PRIO_NICE_0, PRIO_NICE_0}};
	for (auto &c : cases) {
		// The test framework has already run SetUp once and runs TearDown again after the loop, so
		// both have to bear repetition.
		SetUp();
		// Must follow SetUp, which puts the limit back to 1024.
		max_lock_depth = c.depth;
		printk_capture log;
		Chain ch;
		completion_init(&ch.go);
		auto t3 = [&] {
			rt_mutex_lock(&ch.l2);
			wait_for_completion(&ch.go);
			rt_mutex_unlock(&ch.l2);
		};
		auto t2 = [&] {
			rt_mutex_lock(&ch.l1);
			rt_mutex_lock(&ch.l2);
			rt_mutex_unlock(&ch.l2);
			rt_mutex_unlock(&ch.l1);
		};
		auto t1 = [&] {
			ch.t1_result = rt_mutex_lock_interruptible(&ch.l1);
			if (!ch.t1_result)
				rt_mutex_unlock(&ch.l1);
		};
		// Owners start before their waiters, with a run_idle after each spawn, so each lock is
		// held by the time the next task asks for it.
		task_struct *p3 = spawn(2, &t3);
		run_idle();
		task_struct *p2 = spawn(1, &t2);
		run_idle();
		task_struct *p1 = spawn(0, &t1);
		make_fifo(p1, 89);
		run_idle();
		EXPECT_EQ(p2->prio, c.t2_prio) << "a failed walk drops the waiter and its boost";
		EXPECT_EQ(p3->prio, c.t3_prio) << "depth " << c.depth;
		complete(&ch.go);
		run_idle();
		EXPECT_EQ(ch.t1_result, c.t1_result);
		EXPECT_EQ(p3->prio, PRIO_NICE_0);
		EXPECT_EQ(log.text().find("Maximum lock depth"), std::string::npos)
		    << "0 is the value already reported";
		TearDown();
	}
}

TEST_F(RtMutex, DeadlockIsReportedOrBlocksForGood)
{
	// The plain rt_mutex_lock has no result to store, so the second row expects the initial 1.
	struct {
		bool interruptible;
		int result;
		bool returned;
	} cases[] = {{true, -EDEADLK, true}, {false, 1, false}};
	for (auto &c : cases) {
		SetUp();
		printk_capture log;
		DEFINE_RT_MUTEX(a);
		DEFINE_RT_MUTEX(b);
		DEFINE_COMPLETION(go);
		int result = 1;
		bool returned = false;
		auto holds_b = [&] {
			rt_mutex_lock(&b);
			wait_for_completion(&go);
			/* a's owner waits for b: the boost walks back here. */
			if (c.interruptible)
				result = rt_mutex_lock_interruptible(&a);
			else
				rt_mutex_lock(&a);
			returned = true;
		};
		// Sleeps on b in both cases, since holds_b does not release b even when it gets -EDEADLK.
		auto holds_a = [&] {
			rt_mutex_lock(&a);
			rt_mutex_lock(&b);
		};
		task_struct *t2 = spawn(1, &holds_b);
		run_idle();
		spawn(0, &holds_a);
		run_idle();
		// Gives the walk a boost to carry: from a to its owner, then to b, whose owner is t2
		// itself.
		make_fifo(t2, 50);
		complete(&go);
		run_idle();
		EXPECT_EQ(returned, c.returned);
		EXPECT_EQ(result, c.result);
		if (!c.returned) {
			EXPECT_EQ(t2->run_state, u32(TASK_UNINTERRUPTIBLE)) << "blocked for good";
			EXPECT_NE(rt_mutex_owner(&a), t2) << "never reported as owner";
		}
		TearDown();
	}
}

TEST_F(RtMutex, ProxyWaiterTimesOutAndIsCleanedUp)
{
	DEFINE_RT_MUTEX(m);
	rt_mutex_proxy_init(&m, &tasks[3]); /* owned by a task that never runs */
	EXPECT_EQ(rt_mutex_owner(&m), &tasks[3]);
	int started = 9, waited = 9;
	bool removed = false;
	auto waiter = [&] {
		// The node is on the waiter's stack, so the cleanup has to take it off the lock's queue
		// before the lambda returns.
		rt_mutex_wait_node w;
		rt_mutex_wait_node_init(&w);
		started = rt_mutex_proxy_start(&m, &w, host_current_task);
		hrtimer_sleep_waiter timeout = {};
		timeout.task = nullptr; /* already expired */
		waited = rt_mutex_proxy_wait(&m, &timeout, &w);
		removed = rt_mutex_proxy_cleanup(&m, &w);
	};
	spawn(0, &waiter);
	run_idle();
	EXPECT_EQ(started, 0) << "queued as a waiter";
	EXPECT_EQ(waited, -ETIMEDOUT);
	EXPECT_TRUE(removed);
	EXPECT_EQ(m.owner_word, u32(reinterpret_cast<uintptr_t>(&tasks[3]))) << "no waiters left";
	rt_mutex_proxy_clear_owner(&m);
	EXPECT_EQ(m.owner_word, 0u);
}

} // namespace
