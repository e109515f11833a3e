/* Semaphores and reader-writer semaphores between tasks that really sleep. */
#include <cstdlib>

#include <norva/completion.h>
#include <norva/errno.h>
#include <norva/rwsem.h>
#include <norva/semaphore.h>
#include <norva/preempt.h>
#include <norva/sched_classes.h>

#include "../sched/sched_fixture.h"

namespace
{

using Semaphore = SchedFixture;
using Rwsem = SchedFixture;

TEST_F(Semaphore, TrylockAndHandOverToAWaiter)
{
	DEFINE_SEMAPHORE(sem, 0);
	EXPECT_EQ(down_trylock(&sem), 1);
	// With nobody waiting, the unit is stored in available, and the next trylock takes it.
	up(&sem);
	EXPECT_EQ(down_trylock(&sem), 0);
	EXPECT_EQ(sem.available, 0);

	bool got = false;
	auto waiter = [&] {
		down(&sem);
		got = true;
	};
	spawn(0, &waiter);
	run_idle();
	EXPECT_FALSE(got);
	up(&sem);
	run_idle();
	EXPECT_TRUE(got);
	EXPECT_EQ(sem.available, 0) << "the unit went to the waiter directly";
	EXPECT_EQ(sem.waiter_head, nullptr);
}

// Neither failure may use up a unit or leave its node on the list, which the last two checks
// confirm.
TEST_F(Semaphore, TimeoutAndSignal)
{
	DEFINE_SEMAPHORE(sem, 0);
	int timed = 1, interrupted = 1;
	auto t1 = [&] { timed = sem_down_timeout(&sem, 3); };
	auto t2 = [&] { interrupted = sem_down_interruptible(&sem); };
	spawn(0, &t1);
	task_struct *b = spawn(1, &t2);
	run_idle();
	jiffies = jiffies + 4; /* the timer runs on the jiffy after its expiry */
	host_timers_run();
	// The flag alone wakes nobody; the explicit wake-up makes the sleeper look at it.
	thread_flags_set(&b->thread_info, THREAD_SIGNAL_PENDING);
	EXPECT_TRUE(sched_wake_up_state(b, TASK_INTERRUPTIBLE));
	run_idle();
	EXPECT_EQ(timed, -ETIME);
	EXPECT_EQ(interrupted, -EINTR);
	EXPECT_EQ(sem.waiter_head, nullptr);
	EXPECT_EQ(sem.available, 0);
}

/*
 * A waiter is granted the unit after its timeout fired but before it ran:
 * at the grantor's unlock it runs, sees the grant and exits, before up()
 * wakes it. The wake queue's reference keeps its record until that wake.
 */
TEST_F(Semaphore, GrantedWaiterThatExitsBeforeTheWakeStaysReferenced)
{
	DEFINE_SEMAPHORE(sem, 0);
	int got = 1;
	int refs_at_exit = 0;
	auto waiter = [&] {
		got = sem_down_timeout(&sem, 3);
		refs_at_exit = refcount_read(&host_current_task->usage);
	};
	auto grantor = [&] {
		// Holds back the woken real-time waiter, so that the grantor reaches up() before the
		// waiter can act on its timeout.
		preempt_disable();
		jiffies = jiffies + 4;
		host_timers_run(); /* the waiter's timeout wakes it; it preempts at the next chance
				    */
		preempt_enable_quiet();
		up(&sem);
	};
	task_struct *w = spawn(0, &waiter);
	// A real-time policy lets the waiter preempt the grantor inside up(), before the pending wake
	// is carried out.
	ASSERT_EQ(sched_policy_set_nocheck(w, POLICY_FIFO, 10), 0);
	run_idle();
	ASSERT_NE(sem.waiter_head, nullptr) << "the waiter sleeps";
	spawn(1, &grantor);
	run_idle();
	EXPECT_EQ(got, 0) << "the unit was granted before the waiter looked";
	EXPECT_EQ(w->run_state, u32(TASK_DEAD));
	EXPECT_EQ(refs_at_exit, 2) << "its own and the wake queue's";
	EXPECT_EQ(refcount_read(&w->usage), 1) << "the wake dropped the queue's";
	EXPECT_EQ(sem.available, 0);
}

TEST_F(Rwsem, ReadersShareWritersExclude)
{
	DEFINE_RWSEM(sem);
	EXPECT_EQ(down_read_trylock(&sem), 1);
	EXPECT_EQ(down_read_trylock(&sem), 1);
	EXPECT_EQ(sem.count_word, 2 * RWSEM_READER_UNIT);
	// The two reader units make the count non-zero, which is enough to refuse a writer.
	EXPECT_EQ(down_write_trylock(&sem), 0);
	up_read(&sem);
	up_read(&sem);
	EXPECT_EQ(down_write_trylock(&sem), 1);
	EXPECT_EQ(down_read_trylock(&sem), 0);
	up_write(&sem);
	EXPECT_EQ(sem.count_word, 0u);
}

TEST_F(Rwsem, ThreeHundredReadersBehindAWriter)
{
	constexpr int READERS = 300;
	DEFINE_RWSEM(sem);
	DEFINE_COMPLETION(release);
	// Static storage keeps 300 task records off the stack, but it also survives a repeated run,
	// hence the memset.
	static task_struct readers[READERS];
	memset(readers, 0, sizeof(readers));
	int holding = 0, most_at_once = 0;
	DEFINE_COMPLETION(readers_go);
	auto writer = [&] {
		down_write(&sem);
		wait_for_completion(&release);
		up_write(&sem);
	};
	auto reader = [&] {
		down_read(&sem);
		holding++;
		if (holding > most_at_once)
			most_at_once = holding;
		wait_for_completion(&readers_go);
		holding--;
		up_read(&sem);
	};
	spawn(0, &writer);
	run_idle();
	for (int i = 0; i < READERS; i++)
		spawn_task(&readers[i], 1000 + i, &reader);
	run_idle();
	EXPECT_EQ(holding, 0);
	complete(&release);
	run_idle();
	// The writer's unlock makes a single grant, and 300 - 256 leaves 44 readers on the list.
	EXPECT_EQ(holding, RWSEM_GRANT_READERS_MAX) << "one grant takes at most 256";
	EXPECT_TRUE(sem.count_word & RWSEM_WAITERS) << "44 still queued";
	// complete_all also lets the later 44 pass. They get in only when the last of the 256 calls
	// up_read and finds waiters but no holder, so most_at_once stays at 256.
	complete_all(&readers_go);
	run_idle();
	EXPECT_EQ(most_at_once, RWSEM_GRANT_READERS_MAX);
	EXPECT_EQ(holding, 0);
	EXPECT_EQ(sem.count_word, 0u) << "the rest were granted on the next wake-up";
	EXPECT_EQ(sem.waiter_head, nullptr);
}

TEST_F(Rwsem, WriterHandOffAfterFourJiffiesOrAtOnceWhenRealTime)
{
	for (bool realtime : {false, true}) {
		SetUp();
		DEFINE_RWSEM(sem);
		// The test body holds this read lock itself, so the writer cannot finish before the
		// up_read below.
		EXPECT_EQ(down_read_trylock(&sem), 1); /* the idle task reads */
		bool wrote = false;
		auto writer = [&] {
			down_write(&sem);
			wrote = true;
			up_write(&sem);
		};
		task_struct *w = spawn(0, &writer);
		if (realtime)
			w->prio = 50;
		run_idle();
		EXPECT_FALSE(wrote);
		if (!realtime) {
			EXPECT_FALSE(sem.count_word & RWSEM_HANDOFF) << "not before 4 jiffies";
			// The limit is the queueing jiffy plus 4 and must be exceeded, so 5 is the smallest
			// step that works.
			jiffies = jiffies + 5;
			/* A spurious wake-up lets the writer try again. */
			EXPECT_TRUE(wake_up_process(w));
			run_idle();
		}
		EXPECT_TRUE(sem.count_word & RWSEM_HANDOFF) << "realtime " << realtime;
		EXPECT_EQ(down_read_trylock(&sem), 0) << "new readers stay out";
		// Leaves the waiters and hand-over bits without a holder, which wakes the writer. As the
		// only waiter it clears both when it takes the lock, so its unlock ends at 0.
		up_read(&sem);
		run_idle();
		EXPECT_TRUE(wrote);
		EXPECT_EQ(sem.count_word, 0u);
		TearDown();
	}
}

TEST_F(Rwsem, DowngradeLetsWaitingReadersIn)
{
	DEFINE_RWSEM(sem);
	down_write(&sem);
	int reading = 0;
	auto reader = [&] {
		down_read(&sem);
		reading++;
		up_read(&sem);
	};
	spawn(0, &reader);
	spawn(1, &reader);
	run_idle();
	EXPECT_EQ(reading, 0);
	// The count goes from writer plus waiters to one reader plus waiters, and the same call grants
	// both queued readers.
	downgrade_write(&sem);
	EXPECT_TRUE(sem.owner_word & RWSEM_OWNER_READERS);
	run_idle();
	EXPECT_EQ(reading, 2);
	// Both readers have given their units back, so the one left belongs to the test body, which
	// must release it with up_read rather than up_write.
	EXPECT_EQ(sem.count_word, RWSEM_READER_UNIT) << "the downgrader still reads";
	up_read(&sem);
	EXPECT_EQ(sem.count_word, 0u);
}

} // namespace
