/*
 * Load-tracking arithmetic, and how the fair class attaches, detaches and
 * removes an entity's averages from its queue's.
 */
#include <norva/interrupt.h>
#include <norva/pelt.h>
#include <norva/sched_classes.h>

#include <gtest/gtest.h>

#include <cstring>

#include "sched_fixture.h"

namespace
{

TEST(LoadTracking, Decay)
{
	struct {
		u64 value;
		u32 periods;
		u64 expected;
	} cases[] = {
	    {1024, 0, 1023}, /* entry 0 is 0xffffffff: one lost to truncation */
	    {1024, 32, 511}, /* halved, then one lost */
	    {1024, 64, 255}, /* a quarter */
	    {1 << 20, 2016, 0}, {1 << 20, 2017, 0},
	};
	for (auto &c : cases)
		EXPECT_EQ(pelt_decay(c.value, c.periods), c.expected) << c.periods;
	EXPECT_EQ(pelt_decay(~0ull, 2017), 0u) << "beyond 2016 periods nothing is left";
}

TEST(LoadTracking, UpdatesBelowOneUnitChangeNothing)
{
	load_avg_record sa = {};
	sa.last_update_time = 1 << 20;
	load_avg_record before = sa;
	EXPECT_EQ(pelt_update_record((1 << 20) + 1023, &sa, 1024, 1, 1, 1024), 0);
	EXPECT_EQ(memcmp(&sa, &before, sizeof(sa)), 0) << "less than 1024 ns: nothing";

	/* Exactly one unit: accounted, but no boundary crossed, no new averages. */
	EXPECT_EQ(pelt_update_record((1 << 20) + 1024, &sa, 1024, 1, 1, 1024), 0);
	EXPECT_EQ(sa.last_update_time, u64((1 << 20) + 1024));
	EXPECT_EQ(sa.period_partial, 1u);
	EXPECT_EQ(sa.load_sum, 1024u);
	EXPECT_EQ(sa.util_sum, 1024u);
	EXPECT_EQ(sa.util_avg, 0u);

	/* The clock going back only moves the accounted point. */
	EXPECT_EQ(pelt_update_record(1000, &sa, 1024, 1, 1, 1024), 0);
	EXPECT_EQ(sa.last_update_time, 1000u);
	EXPECT_EQ(sa.load_sum, 1024u);
}

TEST(LoadTracking, AlwaysQueuedAndRunningConverges)
{
	load_avg_record sa = {};
	u64 now = 0;
	for (int i = 0; i < 400; i++) {
		now += 1024 * 1024;
		(void)pelt_update_record(now, &sa, 1, 1, 1, 1024);
	}
	EXPECT_LE(sa.load_avg, 1024u);
	EXPECT_GE(sa.load_avg, 1000u);
	EXPECT_LE(sa.util_avg, 1024u);
	EXPECT_GE(sa.util_avg, 1000u);
	EXPECT_GE(sa.runnable_avg, 1000u);
}

using FairAverages = SchedFixture;

/*
 * A new task's first enqueue adds its starting averages to the queue's;
 * leaving the fair class takes them away and coming back returns them.
 * The clock stands still, so no update of the queue recomputes its own.
 */
TEST_F(FairAverages, AttachAtTheFirstEnqueueDetachWithTheClass)
{
	cfs_rq *q = &sched_run_queue.fair_queue;
	task_struct *a = start(0);
	const load_avg_record *sa = &a->se.avg;
	EXPECT_EQ(sa->last_update_time, q->avg.last_update_time) << "the queue's time";
	EXPECT_EQ(sa->period_partial, q->avg.period_partial);
	u32 divider = PELT_MIN_DIVIDER + sa->period_partial;
	EXPECT_EQ(sa->load_avg, 1024u);
	EXPECT_EQ(sa->load_sum, u64(divider)) << "sums that give the averages back";
	EXPECT_GT(sa->util_avg, 0u);
	EXPECT_EQ(sa->util_sum, sa->util_avg * divider);
	EXPECT_EQ(sa->runnable_sum, u64(sa->runnable_avg) * divider);
	EXPECT_EQ(q->avg.load_avg, 1024u);
	EXPECT_EQ(q->avg.util_avg, sa->util_avg);
	EXPECT_EQ(q->avg.runnable_avg, sa->runnable_avg);

	task_struct *b = start(1);
	EXPECT_EQ(q->avg.load_avg, 2048u);
	u32 util_both = q->avg.util_avg;
	u64 load_sum_both = q->avg.load_sum;
	ASSERT_EQ(sched_policy_set_nocheck(b, POLICY_FIFO, 10), 0);
	EXPECT_EQ(q->avg.load_avg, 1024u) << "b's averages left with it";
	EXPECT_EQ(q->avg.util_avg, util_both - b->se.avg.util_avg);
	EXPECT_EQ(q->avg.load_sum, load_sum_both - 1024 * b->se.avg.load_sum);
	ASSERT_EQ(sched_policy_set_nocheck(b, POLICY_NORMAL, 0), 0);
	EXPECT_EQ(q->avg.load_avg, 2048u) << "and came back once, not twice";
	EXPECT_EQ(q->avg.util_avg, util_both);
	EXPECT_EQ(b->se.avg.last_update_time, q->avg.last_update_time);

	/* A task that never reached the queue has nothing to take away. */
	tasks[2].se.avg.load_avg = 1024;
	fair_remove_averages(&tasks[2]);
	EXPECT_EQ(q->removed.count, 0u);
}

/* A dead task's averages wait in the queue's removed sums until its next update. */
TEST_F(FairAverages, RemovedAveragesFoldAtTheNextUpdate)
{
	cfs_rq *q = &sched_run_queue.fair_queue;
	task_struct *a = start(0);
	task_struct *b = start(1);
	idle_step();
	ASSERT_EQ(host_current_task, a);
	fair_remove_averages(b); /* as its death would, once it is off the queue */
	EXPECT_EQ(q->removed.count, 1u);
	EXPECT_EQ(q->removed.load_avg, b->se.avg.load_avg);
	EXPECT_EQ(q->removed.util_avg, b->se.avg.util_avg);
	EXPECT_EQ(q->removed.runnable_avg, b->se.avg.runnable_avg);
	EXPECT_EQ(b->se.avg.last_update_time, q->avg.last_update_time)
	    << "aged to the queue's time";

	constexpr u32 partial = 100, divider = PELT_MIN_DIVIDER + partial;
	struct row {
		u32 queue, removed, expect;
		u64 queue_sum, expect_sum;
	} rows[] = {
	    /* subtracted, the sum by the removed average times the divider */
	    {3000, 1000, 2000, 3000ull * divider, 2000ull * divider},
	    /* floor at 0 */
	    {500, 1000, 0, 500ull * divider, 0},
	    /* a sum left short of what the average needs is raised to it */
	    {3000, 1000, 2000, 3000ull * PELT_MIN_DIVIDER, 2000ull * PELT_MIN_DIVIDER},
	    /* nothing removed but the count: nothing changes */
	    {3000, 0, 3000, 3000ull * divider, 3000ull * divider},
	};
	for (const row &r : rows) {
		q->avg.period_partial = partial;
		q->avg.load_avg = q->avg.util_avg = q->avg.runnable_avg = r.queue;
		q->avg.load_sum = q->avg.runnable_sum = r.queue_sum;
		q->avg.util_sum = u32(r.queue_sum);
		q->removed = {1, r.removed, r.removed, r.removed};
		sched_tick_event(); /* updates the running task's and the queue's averages */
		EXPECT_EQ(q->removed.count, 0u);
		EXPECT_EQ(q->avg.load_avg, r.expect) << r.queue << " - " << r.removed;
		EXPECT_EQ(q->avg.util_avg, r.expect);
		EXPECT_EQ(q->avg.runnable_avg, r.expect);
		EXPECT_EQ(q->avg.load_sum, r.expect_sum) << r.queue << " - " << r.removed;
		EXPECT_EQ(q->avg.runnable_sum, r.expect_sum);
		EXPECT_EQ(q->avg.util_sum, u32(r.expect_sum));
	}
}

/*
 * A change of CPU leaves the averages behind unless the task moves as a
 * queued one, and the new queue attaches them afresh; the balance soft
 * interrupt folds what was left at the queue's next update.
 */
TEST_F(FairAverages, MigrationLeavesTheAveragesForTheBalanceHandlerToFold)
{
	cfs_rq *q = &sched_run_queue.fair_queue;
	task_struct *a = start(0);
	task_struct *b = start(1);
	idle_step();
	ASSERT_EQ(host_current_task, a);
	struct {
		const char *what;
		u8 queue_state;
		bool attached;
		u32 removed;
	} cases[] = {
	    {"moving as a queued task: detached by its dequeue", 2, true, 0},
	    {"moving otherwise: its averages are left to remove", 0, true, 1},
	    {"never attached: nothing to leave", 0, false, 0},
	};
	for (auto &c : cases) {
		q->removed = {};
		task_struct saved = *b;
		b->queue_state = c.queue_state;
		if (!c.attached)
			b->se.avg.last_update_time = 0;
		fair_class->migrate(b, 0);
		EXPECT_EQ(q->removed.count, c.removed) << c.what;
		EXPECT_EQ(b->se.avg.last_update_time, 0u) << c.what;
		*b = saved;
	}

	q->removed = {1, 0, 0, 0};
	jiffies = jiffies + 7;
	softirq_raise(SCHED_SOFTIRQ);
	softirq_run_pending();
	EXPECT_EQ(q->removed.count, 0u) << "folded by the scheduler soft interrupt";
	EXPECT_EQ(sched_run_queue.blocked_load_tick, jiffies);
}

/* A new weight: the load average follows from the same sum, and moves in the queue's with it. */
TEST_F(FairAverages, ReweightMovesTheLoadAverage)
{
	cfs_rq *q = &sched_run_queue.fair_queue;
	task_struct *a = start(0);
	task_struct *b = start(1);
	ASSERT_EQ(q->avg.load_avg, 2048u);
	u32 util = q->avg.util_avg;
	run_queue *rq = &sched_run_queue;
	auto locked = [rq](auto step) {
		unsigned long flags = run_queue_lock_irqsave(rq);
		rq_clock_update(rq);
		step();
		rq->clock_flags &= ~CLOCK_UPDATED;
		run_queue_unlock_irqrestore(rq, flags);
	};
	auto reweight = [&](task_struct *t, int nice) {
		locked([t, nice] {
			t->base_prio = t->normal_priority = t->prio = prio_of_nice(nice);
			sched_set_load_weight(t, true);
		});
	};
	reweight(b, -5);
	EXPECT_EQ(b->se.avg.load_avg, 3121u) << "the sum times the new weight";
	EXPECT_EQ(q->avg.load_avg, 1024u + 3121u);
	EXPECT_EQ(q->avg.load_sum, 1024 * a->se.avg.load_sum + 3121 * b->se.avg.load_sum);
	EXPECT_EQ(q->avg.util_avg, util) << "only the load moves";

	/* Asleep it stays attached: its average still moves in the queue's. */
	locked([b] {
		b->run_state = TASK_INTERRUPTIBLE;
		EXPECT_TRUE(
		    rq_dequeue_task(&sched_run_queue, b,
				    QUEUE_DEL_SLEEP | QUEUE_DEL_SPECIAL | QUEUE_DEL_CLOCK_DONE));
		b->queue_state = 0;
	});
	ASSERT_FALSE(b->se.on_queue);
	reweight(b, 0);
	EXPECT_EQ(b->se.avg.load_avg, 1024u);
	EXPECT_EQ(q->avg.load_avg, 2048u);

	/* One never attached starts at its weight. */
	tasks[2].se.avg = {};
	tasks[2].base_prio = prio_of_nice(-5);
	tasks[2].policy = POLICY_NORMAL;
	tasks[2].class_ops = fair_class;
	reweight(&tasks[2], -5);
	EXPECT_EQ(tasks[2].se.avg.load_avg, 3121u);
	EXPECT_EQ(q->avg.load_avg, 2048u);
}

/*
 * The CPU's utilisation were a task to run on dst: its share joins the
 * queue's when it is not there yet and dst is the CPU, and leaves it when
 * it is there and dst is none (-1); the estimate is a floor, 1024 the cap.
 */
TEST_F(FairAverages, CpuUtilisationWithATaskMovedInOrOut)
{
	enum { NONE, THERE, ASLEEP, NEW, OTHER_CLASS };
	struct {
		const char *what;
		u32 q_util, q_runnable, q_est;
		int task, dst, boost;
		unsigned long expect;
	} cases[] = {
	    {"queue alone", 300, 500, 200, NONE, 0, 0, 300},
	    {"boost alone takes the runnable average", 300, 500, 200, NONE, 0, 1, 500},
	    {"task there, dst the CPU: unchanged", 300, 500, 200, THERE, 0, 0, 300},
	    {"task there, dst none: util and estimate lose its share", 300, 500, 200, THERE, -1, 0,
	     200},
	    {"the same with boost: the runnable average less its share", 300, 500, 200, THERE, -1,
	     1, 350},
	    {"not attached yet, dst the CPU: its share joins", 300, 500, 200, NEW, 0, 0, 400},
	    {"not attached yet, dst none: nothing to take", 300, 500, 200, NEW, -1, 0, 300},
	    {"the estimate is a floor, less a queued task's", 300, 500, 900, THERE, -1, 0, 780},
	    {"an asleep task's estimate is not in the queue's", 300, 500, 900, ASLEEP, -1, 0, 900},
	    {"a task of another class has no share here", 300, 500, 200, OTHER_CLASS, -1, 0, 300},
	    {"never above 1024", 1000, 1000, 200, NEW, 0, 0, 1024},
	    {"never below 0", 50, 60, 0, ASLEEP, -1, 1, 0},
	};
	cfs_rq *q = &sched_run_queue.fair_queue;
	task_struct *t = &tasks[3];
	for (auto &c : cases) {
		q->avg.util_avg = c.q_util;
		q->avg.runnable_avg = c.q_runnable;
		q->avg.util_est = c.q_est;
		t->class_ops = c.task == OTHER_CLASS ? rt_class : fair_class;
		t->se.avg = {};
		t->se.avg.last_update_time = c.task == NEW ? 0 : 1000;
		t->se.avg.util_avg = 100;
		t->se.avg.runnable_avg = 150;
		t->se.avg.util_est = 120 | PELT_UTIL_EST_UNCHANGED;
		t->se.on_queue = c.task == THERE || c.task == OTHER_CLASS;
		EXPECT_EQ(fair_cpu_util(0, c.task == NONE ? nullptr : t, c.dst, c.boost), c.expect)
		    << c.what;
	}
}

} // namespace
