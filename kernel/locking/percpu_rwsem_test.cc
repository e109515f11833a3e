/* Per-CPU reader-writer semaphores between tasks that really sleep. */
#include <norva/percpu_rwsem.h>

#include <asm/host_rcu.h>

#include "../sched/sched_fixture.h"

namespace
{

using PercpuRwsem = SchedFixture;

// Reads the count of CPU 0 only, which is the whole sum as long as the readers are counted there.
s32 counted(percpu_rwsem *sem)
{
	return *per_cpu_ptr(sem->reader_counts, 0);
}

TEST_F(PercpuRwsem, ReadersCountOnTheFastPathWhileNoWriterIsNear)
{
	percpu_rwsem sem;
	ASSERT_EQ(percpu_rwsem_init(&sem, "sem", nullptr), 0);
	percpu_rwsem_down_read(&sem);
	EXPECT_TRUE(percpu_rwsem_down_read_try(&sem));
	EXPECT_EQ(counted(&sem), 2);
	// While the sync is idle no writer is near, and readers are counted without the slow path.
	EXPECT_TRUE(rcu_sync_is_idle(&sem.rss));
	percpu_rwsem_up_read(&sem);
	percpu_rwsem_up_read(&sem);
	EXPECT_EQ(counted(&sem), 0);
	percpu_rwsem_free(&sem);
	EXPECT_EQ(sem.reader_counts, nullptr);
}

TEST_F(PercpuRwsem, AWriterWaitsForTheLastReaderThenReadersQueueBehindIt)
{
	percpu_rwsem sem;
	ASSERT_EQ(percpu_rwsem_init(&sem, "sem", nullptr), 0);
	percpu_rwsem_down_read(&sem); /* held by the test's own task */

	int order = 0, writer_at = 0, reader_at[2] = {0, 0}, second_writer_at = 0;
	// The task ends its function still holding the lock; the test body releases it later with
	// percpu_rwsem_up_write.
	auto writer = [&] {
		percpu_rwsem_down_write(&sem);
		writer_at = ++order;
	};
	spawn(0, &writer);
	run_idle();
	EXPECT_EQ(writer_at, 0) << "a counted reader keeps the writer out";
	// The writer marks the lock before the old reader has left. That shuts out new readers, so the
	// count can only drain.
	EXPECT_EQ(sem.writer_active, 1u);
	EXPECT_FALSE(rcu_sync_is_idle(&sem.rss)) << "new readers take the slow path";
	EXPECT_FALSE(percpu_rwsem_down_read_try(&sem));
	// The failed try counted itself for a moment and took that back; only the first reader is
	// left.
	EXPECT_EQ(counted(&sem), 1);

	// With the sync busy this release goes through the slow path, which wakes the task in the
	// writer slot.
	percpu_rwsem_up_read(&sem);
	run_idle();
	EXPECT_EQ(writer_at, 1) << "the last reader out lets the writer in";
	EXPECT_EQ(sem.writer_slot.task, nullptr);

	/* Two readers, then a writer, queue in arrival order. */
	auto reader0 = [&] {
		percpu_rwsem_down_read(&sem);
		reader_at[0] = ++order;
	};
	auto reader1 = [&] {
		percpu_rwsem_down_read(&sem);
		reader_at[1] = ++order;
	};
	auto writer2 = [&] {
		percpu_rwsem_down_write(&sem);
		second_writer_at = ++order;
	};
	spawn(1, &reader0);
	run_idle();
	spawn(2, &reader1);
	run_idle();
	spawn(3, &writer2);
	run_idle();
	EXPECT_EQ(reader_at[0] + reader_at[1] + second_writer_at, 0) << "the writer holds the lock";

	// The release counts both readers on their behalf, then gives the writer mark to writer2,
	// which still has to wait for the two to leave.
	percpu_rwsem_up_write(&sem);
	run_idle();
	EXPECT_EQ(reader_at[0], 2);
	EXPECT_EQ(reader_at[1], 3) << "the release grants every reader ahead of the next writer";
	EXPECT_EQ(second_writer_at, 0);
	// Both readers hold the lock although their tasks have finished, so the test has to drop the
	// two counts itself.
	EXPECT_EQ(counted(&sem), 2);

	percpu_rwsem_up_read(&sem);
	run_idle();
	EXPECT_EQ(second_writer_at, 0) << "one reader is still counted";
	percpu_rwsem_up_read(&sem);
	run_idle();
	// Order so far: writer 1, reader0 2, reader1 3, writer2 4.
	EXPECT_EQ(second_writer_at, 4);
	percpu_rwsem_up_write(&sem);
	run_idle();
	EXPECT_EQ(sem.writer_active, 0u);
	EXPECT_TRUE(list_empty(&sem.sleepers.waiters));
	EXPECT_FALSE(rcu_sync_is_idle(&sem.rss)) << "readers stay slow for a grace period";
	/* Out of the idle loop's count, which the hosted layer takes for a reader. */
	int held = preempt_count();
	// The count is dropped only around the quiescent calls and put back afterwards, so that the
	// fixture finds it unchanged.
	preempt_count_sub(held);
	host_rcu_quiescent();
	host_rcu_quiescent();
	preempt_count_add(held);
	EXPECT_TRUE(rcu_sync_is_idle(&sem.rss)) << "then take the fast path again";
	percpu_rwsem_free(&sem);
}

} // namespace
