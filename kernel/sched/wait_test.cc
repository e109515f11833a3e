/* Wait queues and bit wait queues over the scheduler. */
#include <norva/errno.h>
#include <norva/wait.h>

#include "sched_fixture.h"

namespace
{

using WaitQueue = SchedFixture;

/* A wait entry standing for a sleeping task of its own. */
struct sleeper {
	task_struct task;
	wait_entry entry;

	// init_wait_entry comes first and the waiter is then pointed at the sleeper's own task, so a
	// wake acts on that task and not on the one running the test.
	void prepare(u32 flags = 0)
	{
		task = {};
		task.run_state = TASK_UNINTERRUPTIBLE;
		init_wait_entry(&entry, int(flags));
		entry.waiter = &task;
	}
	// Relies on the autoremove wake reinitialising the link; an entry that was woken reads as
	// empty.
	bool queued() const { return !list_empty(&entry.link); }
};

TEST_F(WaitQueue, WakeBudget)
{
	// Three exclusive sleepers meet each budget. Budget 2 wakes two and leaves one; 0 means no
	// limit, and 5 is never used up, so both wake all three.
	struct {
		int budget;
		int result;
		int exclusive_left;
	} const cases[] = {{1, 1, 2}, {2, 2, 1}, {0, 3, 0}, {5, 3, 0}};
	sched_started = 0; /* the walk alone: a woken sleeper only turns running */
	for (const auto &c : cases) {
		DEFINE_WAITQUEUE_HEAD(wq);
		static sleeper shared[2], exclusive[3];
		for (sleeper &s : exclusive) {
			s.prepare();
			add_wait_queue_exclusive(&wq, &s.entry);
		}
		// Added after the exclusive sleepers but placed in front of them, so even budget 1 reaches
		// both before the walk stops.
		for (sleeper &s : shared) {
			s.prepare();
			add_wait_queue(&wq, &s.entry);
		}
		EXPECT_EQ(__wake_up(&wq, TASK_NORMAL, c.budget, nullptr), c.result) << c.budget;
		int left = 0;
		for (sleeper &s : shared)
			EXPECT_FALSE(s.queued()) << "non-exclusive waiters are all woken";
		for (sleeper &s : exclusive)
			left += s.queued();
		EXPECT_EQ(left, c.exclusive_left) << c.budget;
		// The sleepers are static and the queue head is local to this turn, so leftovers must be
		// unlinked before the head goes away.
		for (sleeper &s : exclusive)
			if (s.queued())
				remove_wait_queue(&wq, &s.entry);
	}
}

TEST_F(WaitQueue, PriorityEntriesFirstAndModeMatch)
{
	sched_started = 0; /* the walk alone: a woken sleeper only turns running */
	DEFINE_WAITQUEUE_HEAD(wq);
	static sleeper plain, prio, interruptible;
	plain.prepare();
	add_wait_queue(&wq, &plain.entry);
	prio.prepare(WAIT_PRIORITY);
	add_wait_queue(&wq, &prio.entry);
	EXPECT_EQ(list_first_entry(&wq.waiters, wait_entry, link), &prio.entry)
	    << "ahead of the earlier non-priority entry";

	interruptible.prepare();
	interruptible.task.run_state = TASK_INTERRUPTIBLE;
	add_wait_queue(&wq, &interruptible.entry);
	{
		spin_guard_irqsave guard(&wq.lock);
		// The order is now prio, interruptible, plain: a new ordinary entry goes directly behind
		// the priority run.
		EXPECT_EQ(wq.waiters.next->next, &interruptible.entry.link)
		    << "behind the priority entry";
	}
	(void)__wake_up(&wq, TASK_UNINTERRUPTIBLE, 0, nullptr);
	EXPECT_TRUE(interruptible.queued()) << "its state does not match the mode";
	EXPECT_FALSE(plain.queued());
	EXPECT_FALSE(prio.queued());
	EXPECT_EQ(interruptible.task.run_state, u32(TASK_INTERRUPTIBLE));
}

TEST_F(WaitQueue, PrepareSteps)
{
	DEFINE_WAITQUEUE_HEAD(wq);
	wait_entry e1, e2;
	init_wait_entry(&e1, 0);
	init_wait_entry(&e2, 0);
	// True because the queue was empty; the second call finds e1 there and returns false.
	EXPECT_TRUE(prepare_to_wait_exclusive(&wq, &e1, TASK_UNINTERRUPTIBLE));
	EXPECT_FALSE(prepare_to_wait_exclusive(&wq, &e2, TASK_UNINTERRUPTIBLE));
	finish_wait(&wq, &e1);
	finish_wait(&wq, &e2);
	EXPECT_FALSE(waitqueue_active(&wq));

	/* An interrupted prepare unlinks the entry and leaves the task running. */
	prepare_to_wait(&wq, &e1, TASK_INTERRUPTIBLE);
	thread_flags_set(running_thread_info(), THREAD_SIGNAL_PENDING);
	EXPECT_EQ(prepare_to_wait_event(&wq, &e1, TASK_INTERRUPTIBLE), -ERESTARTSYS);
	EXPECT_FALSE(waitqueue_active(&wq));
	EXPECT_EQ(prepare_to_wait_event(&wq, &e1, TASK_UNINTERRUPTIBLE), 0)
	    << "an uninterruptible sleep ignores the signal";
	finish_wait(&wq, &e1);
	EXPECT_EQ(host_current_task->run_state, u32(TASK_RUNNING));
	thread_flags_clear(running_thread_info(), THREAD_SIGNAL_PENDING);
}

TEST_F(WaitQueue, TwoBitsInOneBucketWakeOnlyTheirOwn)
{
	/* Find two bits of two words that share a hashed queue. */
	static unsigned long words[64];
	void *w1 = &words[0], *w2 = nullptr;
	int b1 = 3, b2 = -1;
	// Starts at word 1 so the pair differs in its word, and stops at the first bit that hashes to
	// the same head as w1 and b1.
	for (int i = 1; i < 64 && !w2; i++)
		for (int b = 0; b < 32 && !w2; b++)
			if (bit_waitqueue(&words[i], b) == bit_waitqueue(w1, b1))
				w2 = &words[i], b2 = b;
	ASSERT_NE(w2, nullptr);
	words[0] |= 1ul << b1;
	static_cast<unsigned long *>(w2)[0] |= 1ul << b2;

	int done1 = 0, done2 = 0;
	auto waiter1 = [&] {
		EXPECT_EQ(out_of_line_wait_on_bit(w1, b1, bit_wait, TASK_UNINTERRUPTIBLE), 0);
		done1 = 1;
	};
	auto waiter2 = [&] {
		EXPECT_EQ(out_of_line_wait_on_bit(w2, b2, bit_wait, TASK_UNINTERRUPTIBLE), 0);
		done2 = 1;
	};
	spawn(0, &waiter1);
	spawn(1, &waiter2);
	// Lets both waiters queue and sleep before a bit is cleared; otherwise they could return
	// without waiting.
	run_idle();
	// Cleared before the wake, because wake_bit_function declines while the bit is still set.
	words[0] &= ~(1ul << b1);
	wake_up_bit(w1, b1);
	run_idle();
	EXPECT_EQ(done1, 1);
	EXPECT_EQ(done2, 0) << "the other bit's waiter declines the wake-up";
	// Declining returns 0, so the second waiter's entry was not unlinked.
	EXPECT_TRUE(waitqueue_active(bit_waitqueue(w2, b2)));
	static_cast<unsigned long *>(w2)[0] &= ~(1ul << b2);
	wake_up_bit(w2, b2);
	run_idle();
	EXPECT_EQ(done2, 1);
}

TEST_F(WaitQueue, BitLockAndTimedBitWait)
{
	static unsigned long word;
	// The bit starts out held, so the action runs. It clears the word and returns an error, yet
	// the attempt that follows takes the bit, which gives result 0 and word 1.
	word = 1;
	/* An action that reports a signal: the lock is still taken once the bit is clear. */
	auto signalled = [](bit_wait_key *, int) {
		word = 0;
		return -EINTR;
	};
	EXPECT_EQ(out_of_line_wait_on_bit_lock(&word, 0, signalled, TASK_INTERRUPTIBLE), 0);
	EXPECT_EQ(word, 1ul);

	/* A deadline already past: -EAGAIN without sleeping. */
	unsigned long calls = host_switch_count();
	EXPECT_EQ(
	    out_of_line_wait_on_bit_timeout(&word, 0, bit_wait_timeout, TASK_UNINTERRUPTIBLE, 0),
	    -EAGAIN);
	EXPECT_EQ(host_switch_count(), calls);
}

TEST_F(WaitQueue, WaitEventSleepsUntilTheCondition)
{
	DEFINE_WAITQUEUE_HEAD(wq);
	int flag = 0, seen = 0;
	auto waiter = [&] {
		wait_event(wq, flag != 0);
		seen = flag;
	};
	task_struct *t = spawn(0, &waiter);
	run_idle();
	EXPECT_EQ(t->run_state, u32(TASK_UNINTERRUPTIBLE));
	// flag is still 0, so wait_event has to queue and sleep again; only the wake after flag
	// becomes 7 lets the waiter finish.
	wake_up(&wq);
	run_idle();
	EXPECT_EQ(seen, 0) << "woken without the condition: sleeps again";
	flag = 7;
	wake_up(&wq);
	run_idle();
	EXPECT_EQ(seen, 7);
}

} // namespace
