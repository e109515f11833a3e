/*
 * The hosted wake walk: every non-exclusive waiter is woken, exclusive ones
 * up to the budget (0: all), and the result counts only the exclusive ones,
 * which is what the batched wake-ups of the tag queues add up.
 */
#include <gtest/gtest.h>

#include <asm/host_sched.h>

namespace
{

// A queue with three exclusive and two non-exclusive waiters, all belonging to the one host task.
struct queue_fixture {
	waitqueue_head wq;
	wait_entry shared[2];
	wait_entry exclusive[3];

	queue_fixture()
	{
		init_waitqueue_head(&wq);
		for (wait_entry &e : exclusive) {
			init_wait_entry(&e, 0);
			prepare_to_wait_exclusive(&wq, &e, TASK_UNINTERRUPTIBLE);
		}
		for (wait_entry &e : shared) {
			init_wait_entry(&e, 0);
			add_wait_queue(&wq, &e);
		}
		// Preparing to wait changed the task's state; the test never sleeps, so it is put back to
		// running.
		host_task_state = TASK_RUNNING;
	}
	int queued_exclusive() const
	{
		int n = 0;
		// A woken entry is unlinked from the queue, so an empty link means the waiter was woken.
		for (const wait_entry &e : exclusive)
			n += !list_empty(&e.link);
		return n;
	}
	int queued_shared() const
	{
		int n = 0;
		for (const wait_entry &e : shared)
			n += !list_empty(&e.link);
		return n;
	}
};

TEST(HostedWaitQueue, WakeUpCountsExclusiveEntriesWoken)
{
	struct {
		int budget;
		int result;
		int exclusive_left;
	} const cases[] = {{1, 1, 2}, {2, 2, 1}, {0, 3, 0}, {5, 3, 0}};
	for (const auto &c : cases) {
		// Each case needs a fresh queue, since waking removes entries.
		queue_fixture q;
		EXPECT_EQ(__wake_up(&q.wq, TASK_NORMAL, c.budget, nullptr), c.result)
		    << "budget " << c.budget;
		EXPECT_EQ(q.queued_shared(), 0) << "non-exclusive waiters are all woken";
		EXPECT_EQ(q.queued_exclusive(), c.exclusive_left) << "budget " << c.budget;
	}
}

TEST(HostedWaitQueue, ExclusivePrepareReportsAnEmptyQueue)
{
	waitqueue_head wq;
	init_waitqueue_head(&wq);
	wait_entry first, second;
	init_wait_entry(&first, 0);
	init_wait_entry(&second, 0);
	// True is returned only to the entry that finds the queue empty; queueing first again adds
	// nothing and returns false.
	EXPECT_TRUE(prepare_to_wait_exclusive(&wq, &first, TASK_UNINTERRUPTIBLE));
	EXPECT_FALSE(prepare_to_wait_exclusive(&wq, &second, TASK_UNINTERRUPTIBLE));
	EXPECT_FALSE(prepare_to_wait_exclusive(&wq, &first, TASK_UNINTERRUPTIBLE))
	    << "already queued";
	// Both entries live on this stack frame, so they must be off the queue before the test
	// returns.
	finish_wait(&wq, &first);
	finish_wait(&wq, &second);
	EXPECT_FALSE(waitqueue_active(&wq));
}

TEST(HostedWaitQueue, OnlyNonExclusiveWaitersCountNothing)
{
	waitqueue_head wq;
	init_waitqueue_head(&wq);
	wait_entry e[2];
	for (wait_entry &w : e) {
		init_wait_entry(&w, 0);
		add_wait_queue(&wq, &w);
	}
	// A result of 0 does not mean that nobody was woken: both waiters have left the queue.
	EXPECT_EQ(wake_up(&wq), 0);
	EXPECT_FALSE(waitqueue_active(&wq));
}

} // namespace
