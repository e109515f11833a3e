/* CPU-time accounting: ticks, idle periods and the adjusted times. */
#include <norva/signal.h>

#include "sched_fixture.h"

#include "../time/fake_clocks.h"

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

/* A process's times: the exited threads' sums kept in its signal state beside the live ones. */
TEST_F(CpuTime, ProcessTimesKeepTheExitedThreads)
{
	static signal_state sig;
	static sighand hand;
	memset(&sig, 0, sizeof(sig));
	memset(&hand, 0, sizeof(hand));
	INIT_LIST_HEAD(&sig.thread_head);
	task_struct *a = &tasks[0], *b = &tasks[1];
	for (task_struct *t : {a, b}) {
		t->signal = &sig;
		t->sighand = &hand;
		list_add_tail(&t->thread_node, &sig.thread_head);
	}
	a->user_ns = 1000, a->system_ns = 2000, a->se.sum_exec_runtime = 5000;
	b->user_ns = 300, b->guest_ns = 50, b->se.sum_exec_runtime = 700;

	task_cpu_times times;
	sched_thread_group_cputime(a, &times);
	EXPECT_EQ(times.user_ns, 1300u);
	EXPECT_EQ(times.system_ns, 2000u);
	EXPECT_EQ(times.runtime_ns, 5700u);

	/* b leaves the process as its release does: its times stay with the process. */
	sched_thread_exit_cputime(b);
	list_del_init(&b->thread_node);
	b->user_ns = b->se.sum_exec_runtime = 1u << 30; /* no longer read */
	sched_thread_group_cputime(a, &times);
	EXPECT_EQ(times.user_ns, 1300u);
	EXPECT_EQ(times.system_ns, 2000u);
	EXPECT_EQ(times.runtime_ns, 5700u);
	EXPECT_EQ(sig.exited_times.guest_ns, 50u);
	EXPECT_EQ(sig.exited_times.stats_seq.sequence % 2, 0u);

	/* Scaled over the whole process: 2000 / 3300 of 5700 is system time. */
	u64 user, system;
	sched_thread_group_cputime_adjusted(a, &user, &system);
	EXPECT_EQ(system, 3454u);
	EXPECT_EQ(user, 5700u - 3454u);
	EXPECT_EQ(sig.adjusted_times.system_ns, 3454u) << "the process's own reported times";
	EXPECT_EQ(a->adjusted_times.user_ns, 0u) << "not the thread's";
	a->user_ns += 100000; /* the samples turn to user time: system never drops */
	a->se.sum_exec_runtime += 100;
	sched_thread_group_cputime_adjusted(a, &user, &system);
	EXPECT_EQ(system, 3454u);
	EXPECT_EQ(user, 5800u - 3454u);
	for (task_struct *t : {a, b})
		host_task_process_init(t);
}

/* An open idle period counts as I/O wait exactly while tasks wait for I/O, else as idle. */
TEST_F(CpuTime, OpenIdlePeriodIsIdleOrIoWait)
{
	boot_clocks();
	for (int iowait : {0, 1}) {
		sched_cpu_times = {};
		sched_run_queue.iowait_count = iowait;
		idle_tick_stop_mark(u64(ktime_get()));
		u64 idle = sched_cpu_idle_time(0), io = sched_cpu_iowait_time(0);
		fake_cycles += TB_PER_MS;
		u64 grown = iowait ? sched_cpu_iowait_time(0) - io : sched_cpu_idle_time(0) - idle;
		u64 other = iowait ? sched_cpu_idle_time(0) - idle : sched_cpu_iowait_time(0) - io;
		EXPECT_NEAR(double(grown), 1e6, 100) << iowait;
		EXPECT_EQ(other, 0u) << iowait;
		sched_idle_exit_account(u64(ktime_get()), u64(ktime_get()));
		EXPECT_EQ(iowait ? sched_cpu_iowait_time(0) : sched_cpu_idle_time(0), grown)
		    << "closed, the period stays counted";
	}
	sched_run_queue.iowait_count = 0;
}

} // namespace
