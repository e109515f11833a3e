/* Mutexes between tasks that really sleep (host stacks of their own). */
#include <norva/completion.h>
#include <norva/errno.h>
#include <norva/mutex.h>

#include "../sched/sched_fixture.h"

namespace
{

using Mutex = SchedFixture;

// Builds the expected owner word, so the tests compare owner and flags in a single check.
u32 word_of(task_struct *t, u32 flags = 0)
{
	return u32(reinterpret_cast<uintptr_t>(t)) | flags;
}

TEST_F(Mutex, UncontendedAndTrylock)
{
	DEFINE_MUTEX(m);
	mutex_lock(&m);
	EXPECT_EQ(m.owner_word, word_of(&boot_task));
	EXPECT_TRUE(mutex_is_locked(&m));
	EXPECT_EQ(mutex_trylock(&m), 0) << "mutexes do not nest";
	mutex_unlock(&m);
	EXPECT_EQ(m.owner_word, 0u);
	EXPECT_EQ(mutex_trylock(&m), 1);
	mutex_unlock(&m);
}

// The tasks arrive as w2, w0, w1, an order unlike their numbers, so that 2, 0, 1 can only come
// from the queue and not from task order.
TEST_F(Mutex, WaitersGetItInArrivalOrder)
{
	DEFINE_MUTEX(m);
	DEFINE_COMPLETION(release);
	int order[3], n = 0;
	auto holder = [&] {
		mutex_lock(&m);
		wait_for_completion(&release);
		mutex_unlock(&m);
	};
	auto w0 = [&] { mutex_lock(&m), order[n++] = 0, mutex_unlock(&m); };
	auto w1 = [&] { mutex_lock(&m), order[n++] = 1, mutex_unlock(&m); };
	auto w2 = [&] { mutex_lock(&m), order[n++] = 2, mutex_unlock(&m); };
	spawn(0, &holder);
	// Running until idle after each spawn puts that task to sleep in the queue before the next one
	// arrives.
	run_idle();
	spawn(2, &w2);
	run_idle();
	spawn(1, &w0);
	run_idle();
	spawn(3, &w1);
	run_idle();
	// Three tasks wait, but none has asked for a hand-over: that takes a first waiter that was
	// woken and failed.
	EXPECT_EQ(m.owner_word, word_of(&tasks[0], MUTEX_WAITERS));
	complete(&release);
	run_idle();
	ASSERT_EQ(n, 3);
	EXPECT_EQ(order[0], 2);
	EXPECT_EQ(order[1], 0);
	EXPECT_EQ(order[2], 1);
	EXPECT_EQ(m.owner_word, 0u) << "no flag bits after the last waiter";
	EXPECT_EQ(m.waiter_head, nullptr);
}

// The word goes through these steps: a with waiters; waiters only, after the first unlock; a with
// waiters again; the hand-over flag added by b; then b with waiters and pick-up. At the end b
// holds it without flags.
TEST_F(Mutex, HandOffKeepsAThirdTaskOut)
{
	DEFINE_MUTEX(m);
	DEFINE_COMPLETION(first_hold);
	DEFINE_COMPLETION(second_hold);
	// The start values -1, 0 and 1 differ from the expected results, so a step that did not run
	// shows up as a failure.
	int trylock_during_pickup = -1;
	u32 word_at_pickup = 0, word_after = 1;
	auto a = [&] {
		mutex_lock(&m);
		wait_for_completion(&first_hold);
		mutex_unlock(&m); /* wakes b, which does not run yet */
		// The waiters flag is still set, so the fast path fails and the slow path takes the
		// ownerless word without sleeping.
		mutex_lock(&m);   /* taken back before b runs */
		wait_for_completion(&second_hold);
		mutex_unlock(&m); /* b asked for the hand-over */
		word_at_pickup = m.owner_word;
		// The word names b already, so the try by a fails although b has not run since the unlock.
		trylock_during_pickup = mutex_trylock(&m);
	};
	auto b = [&] {
		mutex_lock(&m);
		word_after = m.owner_word;
		mutex_unlock(&m);
	};
	task_struct *ta = spawn(0, &a);
	run_idle();
	task_struct *tb = spawn(1, &b);
	run_idle();
	complete(&first_hold);
	run_idle();
	EXPECT_EQ(m.owner_word, word_of(ta, MUTEX_WAITERS | MUTEX_HANDOFF))
	    << "b woke first in line, lost the race and asked for the hand-over";
	complete(&second_hold);
	run_idle();
	EXPECT_EQ(word_at_pickup, word_of(tb, MUTEX_WAITERS | MUTEX_PICKUP));
	EXPECT_EQ(trylock_during_pickup, 0) << "the lock is b's to pick up";
	EXPECT_EQ(word_after, word_of(tb)) << "picked up, no flags left";
	EXPECT_EQ(m.owner_word, 0u);
}

// A killable wait sleeps on through a plain signal, while an interruptible one ends with -EINTR.
TEST_F(Mutex, KillableAndInterruptibleWaits)
{
	struct {
		const char *what;
		bool killable;
		u32 pending;
		// 1 is the start value of result and stands for a lock call that has not returned.
		int expected;
	} cases[] = {
	    {"killable, plain signal", true, 0x4, 1},
	    {"killable, SIGKILL", true, 0x100, -EINTR},
	    {"interruptible, plain signal", false, 0x4, -EINTR},
	};
	for (auto &c : cases) {
		// Each case starts from a fresh fixture, so no task or pending signal carries over from
		// the one before.
		SetUp();
		DEFINE_MUTEX(m);
		mutex_lock(&m); /* held by the idle task */
		int result = 1;
		auto killable = [&] {
			result = mutex_lock_killable(&m);
			if (!result)
				mutex_unlock(&m);
		};
		auto interruptible = [&] {
			result = mutex_lock_interruptible(&m);
			if (!result)
				mutex_unlock(&m);
		};
		task_struct *t = c.killable ? spawn(0, &killable) : spawn(0, &interruptible);
		run_idle();
		ASSERT_EQ(t->lock_waited_on, &m) << c.what;
		// The signal is set by hand, flag and pending bit both, and the task is then woken to look
		// at it.
		thread_flags_set(&t->thread_info, THREAD_SIGNAL_PENDING);
		t->pending.signal.sig[0] = c.pending;
		EXPECT_TRUE(wake_up_process(t)) << c.what;
		run_idle();
		EXPECT_EQ(result, c.expected) << c.what;
		if (c.expected == -EINTR) {
			// The only waiter gave up, so removing it must leave the bare owner word of the idle
			// task.
			EXPECT_EQ(m.owner_word, word_of(&boot_task)) << c.what << ": no flags left";
			EXPECT_EQ(t->lock_waited_on, nullptr) << c.what;
		} else {
			EXPECT_EQ(t->lock_waited_on, &m) << c.what << ": waits on";
		}
		mutex_unlock(&m);
		// In the first case the task still waits. It gets the lock now and releases it, so the
		// word ends at zero in all three cases.
		run_idle();
		EXPECT_EQ(m.owner_word, 0u) << c.what;
		TearDown();
	}
}

} // namespace
