/* Soft interrupts and tasklets: the pass bound, disabled tasklets, the count check. */
#include <norva/sched.h>
#include <norva/wait.h>
#include <norva/interrupt.h>
#include <norva/jiffies.h>
#include <norva/preempt.h>

#include <asm/current.h>
#include <asm/irqflags.h>
#include <asm/thread_info.h>

#include <gtest/gtest.h>

namespace
{

// Runs the soft-interrupt loop by hand, with handlers that count their calls in shared globals and
// misbehave on purpose: one raises its own vector again, the other leaks a preemption count. The
// fixture resets the counters and tasklet lists before a case. Afterwards it drains what is still
// pending, so no case sees another's leftovers.
int runs;
bool advance_jiffies;

void self_raising(void)
{
	runs++;
	if (advance_jiffies)
		jiffies = jiffies + 1;
	softirq_raise(SCHED_SOFTIRQ);
}

void leaks_count(void)
{
	runs++;
	preempt_count_add(1);
}

struct SoftIrq : ::testing::Test {
	void SetUp() override
	{
		runs = 0;
		advance_jiffies = false;
		softirq_start_early();
		bit_waitqueues_init();
	}
	void TearDown() override
	{
		softirq_register(SCHED_SOFTIRQ, nullptr);
		/* Drop whatever a case left pending. */
		unsigned long flags = arch_local_irq_save();
		// Needs the handler unregistered first: a null action lets the pass clear the bit, while
		// self_raising would set it again and keep this loop going forever.
		while (softirq_pending())
			softirq_process_pending(false);
		arch_local_irq_restore(flags);
		EXPECT_EQ(preempt_count(), 0);
	}
	static void process()
	{
		// The processing loop reads and clears the pending mask on entry, so it must be entered
		// with interrupts off; it also returns with them off.
		unsigned long flags = arch_local_irq_save();
		softirq_process_pending(false);
		arch_local_irq_restore(flags);
	}
};

TEST_F(SoftIrq, SelfRaisingVectorRunsAtMostTenPasses)
{
	softirq_register(SCHED_SOFTIRQ, self_raising);
	u32 before = softirq_counts[SCHED_SOFTIRQ];
	softirq_raise(SCHED_SOFTIRQ);
	process();
	// The restart budget starts at 10 and drops after each pass: nine passes leave 1, the tenth
	// leaves 0 and stops.
	EXPECT_EQ(runs, 10);
	EXPECT_EQ(softirq_counts[SCHED_SOFTIRQ] - before, 10u);
	EXPECT_TRUE(softirq_pending() & (1u << SCHED_SOFTIRQ)) << "left for ksoftirqd";
}

TEST_F(SoftIrq, TwoJiffiesOrAReschedEndTheRun)
{
	softirq_register(SCHED_SOFTIRQ, self_raising);
	advance_jiffies = true;
	softirq_raise(SCHED_SOFTIRQ);
	process();
	// The deadline is the starting jiffies plus 2; after the second pass jiffies equals it and no
	// longer counts as before.
	EXPECT_EQ(runs, 2);

	runs = 0;
	advance_jiffies = false;
	thread_flags_set(&get_current()->thread_info, THREAD_RESCHED);
	// No new raise is needed, as the previous run left the vector pending.
	process();
	EXPECT_EQ(runs, 1);
	thread_flags_clear(&get_current()->thread_info, THREAD_RESCHED);
}

TEST_F(SoftIrq, RaisedInsideHardInterruptRunsAtExitWithSoftCount)
{
	softirq_register(SCHED_SOFTIRQ, leaks_count);
	hardirq_enter();
	softirq_raise(SCHED_SOFTIRQ);
	EXPECT_EQ(runs, 0);
	hardirq_exit();
	EXPECT_EQ(runs, 1);
	EXPECT_EQ(preempt_count(), 0) << "a handler's leaked count is restored";
}

TEST_F(SoftIrq, BottomHalfEnableRunsPending)
{
	softirq_register(SCHED_SOFTIRQ, leaks_count);
	local_bh_disable();
	softirq_raise(SCHED_SOFTIRQ);
	EXPECT_EQ(runs, 0);
	local_bh_enable();
	EXPECT_EQ(runs, 1);
	local_bh_disable();
	softirq_raise(SCHED_SOFTIRQ);
	// Only lowers the count, so the vector stays pending until TearDown drains it.
	local_bh_enable_plain();
	EXPECT_EQ(runs, 1) << "the plain enable runs nothing";
}

int tasklet_runs;
void tasklet_fn(tasklet *)
{
	tasklet_runs++;
}

TEST_F(SoftIrq, DisabledTaskletStaysQueuedAndReraises)
{
	tasklet t;
	tasklet_setup(&t, tasklet_fn);
	tasklet_runs = 0;
	tasklet_disable_nosync(&t);
	tasklet_schedule(&t);
	tasklet_schedule(&t); /* already scheduled: queued once */
	// Each pass puts the disabled tasklet back on its list and marks the vector again, so the run
	// ends at the pass bound.
	process();
	EXPECT_EQ(tasklet_runs, 0);
	EXPECT_TRUE(softirq_pending() & (1u << TASKLET_SOFTIRQ));
	EXPECT_TRUE(t.state & (1ul << TASKLET_STATE_SCHEDULED));
	tasklet_enable(&t);
	// No second schedule call: the tasklet is still queued and its vector still pending.
	process();
	EXPECT_EQ(tasklet_runs, 1);
	EXPECT_FALSE(t.state & (1ul << TASKLET_STATE_SCHEDULED));

	tasklet_hi_schedule(&t);
	EXPECT_TRUE(softirq_pending() & (1u << HI_SOFTIRQ));
	process();
	EXPECT_EQ(tasklet_runs, 2);

	tasklet_kill(&t); /* not scheduled: returns at once */
	EXPECT_FALSE(t.state & (1ul << TASKLET_STATE_SCHEDULED));
}

} // namespace
