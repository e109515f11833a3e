/* CPU-time accounting: ticks, idle periods and the adjusted times. */
#include "sched_fixture.h"

namespace
{

struct CpuTime : SchedFixture {
	void SetUp() override
	{
		SchedFixture::SetUp();
		sched_cpu_times = {};
	}
	/* A tick taken in its own hard interrupt. */
	static void tick(task_struct *t, int user)
	{
		preempt_count_add(PCOUNT_HARDIRQ);
		charge_tick(t, user);
		preempt_count_sub(PCOUNT_HARDIRQ);
	}
};

TEST_F(CpuTime, IdlePeriodEndingIntoATickChargesTheRest)
{
	task_struct *a = start(0);
	const u64 base = 50 * SCHED_TICK_NS;
	idle_tick_stop_mark(base - 2 * SCHED_TICK_NS);
	tick(a, 0);
	EXPECT_EQ(a->system_ns, 0u) << "a tick while stopped in idle charges nothing";
	/* The idle period ends 300 µs into the tick period starting at base. */
	sched_idle_exit_account(base + 300000, base);
	EXPECT_EQ(sched_cpu_times.totals[TIME_IDLE], 2 * SCHED_TICK_NS + 300000);
	tick(a, 0);
	EXPECT_EQ(a->system_ns, 700000u);
	EXPECT_EQ(sched_cpu_times.totals[TIME_SYSTEM], 700000u);
	tick(a, 1);
	EXPECT_EQ(a->user_ns, SCHED_TICK_NS) << "the overlap is used once";
}

TEST_F(CpuTime, KindsOfTheTick)
{
	task_struct *a = start(0);
	tick(&boot_task, 0);
	EXPECT_EQ(sched_cpu_times.totals[TIME_IDLE], SCHED_TICK_NS);
	sched_run_queue.iowait_count = 1;
	tick(&boot_task, 0);
	EXPECT_EQ(sched_cpu_times.totals[TIME_IOWAIT], SCHED_TICK_NS);
	preempt_count_add(PCOUNT_SOFTIRQ);
	tick(a, 0);
	preempt_count_sub(PCOUNT_SOFTIRQ);
	EXPECT_EQ(sched_cpu_times.totals[TIME_SOFTIRQ], SCHED_TICK_NS);
	a->base_prio = prio_of_nice(5);
	tick(a, 1);
	EXPECT_EQ(sched_cpu_times.totals[TIME_NICE], SCHED_TICK_NS);
}

TEST_F(CpuTime, AdjustedTimesScaleAndNeverDecrease)
{
	task_struct *t = &tasks[0];
	u64 user, system;
	t->se.sum_exec_runtime = 3000;
	t->user_ns = 1000;
	sched_task_cputime_adjusted(t, &user, &system);
	EXPECT_EQ(user, 3000u) << "no system ticks: all user";
	EXPECT_EQ(system, 0u);

	/* The samples now say mostly system: the reported user time stays. */
	t->se.sum_exec_runtime = 4000;
	t->system_ns = 9000;
	sched_task_cputime_adjusted(t, &user, &system);
	EXPECT_EQ(user, 3000u);
	EXPECT_EQ(system, 1000u);

	task_struct *s = &tasks[1];
	s->se.sum_exec_runtime = 500;
	s->system_ns = 10;
	sched_task_cputime_adjusted(s, &user, &system);
	EXPECT_EQ(system, 500u) << "no user ticks: all system";
	EXPECT_EQ(user, 0u);
}

} // namespace
