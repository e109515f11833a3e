/*
 * Sleepable RCU with sleeping tasks (the scheduler's host fixture): a
 * reader asleep for 250 ms holds the grace period, whose worker re-checks
 * every 100 ms and finishes once the reader has left. Sleeps of 100 and
 * 250 jiffies sit on the timer wheel's second level, whose buckets are 8
 * jiffies wide, so each can end up to 7 jiffies after its time.
 */
#include <norva/srcu.h>

#include "../sched/sched_fixture.h"

namespace
{

using SrcuSleep = SchedFixture;

TEST_F(SrcuSleep, SleepingReaderDelaysTheGracePeriod)
{
	const struct {
		bool unlock_irqs_off;           /* no wake-up then: the 100 ms poll notices */
		unsigned long done_after_start; /* at the earliest */
	} cases[] = {{false, 250}, {true, 300}};
	constexpr unsigned long GRANULE = 8;
	for (const auto &c : cases) {
		SetUp();
		static srcu_struct ss;
		ASSERT_EQ(init_srcu_struct(&ss), 0);
		u32 saved_state = rcu_scheduler_state;
		rcu_scheduler_state = RCU_SCHEDULER_RUNNING;
		unsigned long start = jiffies;
		unsigned long reader_left = 0, writer_done = 0;
		bool worker_left = false;

		auto reader = [&] {
			int idx = srcu_read_lock(&ss);
			store_once(get_current()->run_state, u32(TASK_UNINTERRUPTIBLE));
			(void)schedule_timeout(250);
			reader_left = jiffies;
			unsigned long flags = c.unlock_irqs_off ? arch_local_irq_save() : 0;
			srcu_read_unlock(&ss, idx);
			if (c.unlock_irqs_off)
				arch_local_irq_restore(flags);
		};
		auto writer = [&] {
			synchronize_srcu(&ss);
			writer_done = jiffies;
		};
		/* The work item's part, from a task of its own. */
		auto worker = [&] {
			while (!writer_done) {
				srcu_run_deferred();
				store_once(get_current()->run_state, u32(TASK_UNINTERRUPTIBLE));
				(void)schedule_timeout(1);
			}
			worker_left = true;
		};
		spawn(0, &reader);
		spawn(1, &writer);
		spawn(2, &worker);
		run_idle();
		/* Until the worker is out of its last sleep: its timer lives on its stack. */
		for (int ms = 0; ms < 400 && !worker_left; ms++) {
			jiffies = jiffies + 1;
			host_timers_run();
			run_idle();
		}
		EXPECT_GE(reader_left - start, 250u);
		EXPECT_LT(reader_left - start, 250u + GRANULE);
		/* Woken by the unlock: at once; else the third poll, after the reader left. */
		EXPECT_GE(writer_done - start, c.done_after_start)
		    << "irqs off at unlock " << c.unlock_irqs_off;
		EXPECT_LT(writer_done - start, c.done_after_start + 3 * GRANULE)
		    << "irqs off at unlock " << c.unlock_irqs_off;
		EXPECT_GE(writer_done, reader_left);
		EXPECT_EQ(ss.srcu_idx, 2u);
		cleanup_srcu_struct(&ss);
		rcu_scheduler_state = saved_state;
		TearDown();
	}
}

} // namespace
