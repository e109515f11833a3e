/*
 * The deadline class and its bandwidth over the scheduler fixture with the
 * fake clocks and the high-resolution timers booted: admission against the
 * global limit (the fair server's share reserved), parameter checks,
 * throttling at the end of the runtime, after a yield and at the wake-up
 * of a constrained deadline past its deadline, and the fair server's start.
 */
#include <cstring>

#include <norva/errno.h>
#include <norva/slab.h>
#include <norva/sched_classes.h>
#include <norva/sysctl.h>

#include "../time/hrtimer_fixture.h"
#include "sched_internal.h"

namespace
{

constexpr u64 MS = 1000000;

struct Deadline : HrtimerFixture {
	int saved_runtime;
	void SetUp() override
	{
		HrtimerFixture::SetUp();
		for (auto &t : tasks)
			refcount_set(&t.usage, 1);
		saved_runtime = rt_runtime_us;
		sched_late_init();
	}
	void TearDown() override
	{
		for (auto &t : tasks) {
			if (!t.dl.pi_entity)
				continue; /* never forked */
			(void)hrtimer_try_to_cancel(&t.dl.replenish_timer);
			(void)hrtimer_try_to_cancel(&t.dl.contend_timer);
		}
		(void)hrtimer_try_to_cancel(&sched_run_queue.fair_deadline_server.replenish_timer);
		rt_runtime_us = saved_runtime;
		sched_root_domain *rd = sched_run_queue.root;
		if (rd && rd != &default_root_domain)
			root_domain_free(rd);
		HrtimerFixture::TearDown();
	}
	/* Task i as a deadline task of 10 ms every 100 ms. */
	static task_struct *start_dl(int i)
	{
		task_struct *t = start(i);
		sched_attr a = dl_attr(10 * MS, 100 * MS, 100 * MS);
		EXPECT_EQ(sched_attr_set_nocheck(t, &a), 0);
		return t;
	}

	static sched_attr dl_attr(u64 runtime, u64 deadline, u64 period)
	{
		sched_attr a = {};
		a.size = SCHED_ATTR_SIZE;
		a.policy = POLICY_DEADLINE;
		a.runtime = runtime;
		a.deadline = deadline;
		a.period = period;
		return a;
	}
};

TEST_F(Deadline, AdmissionUpToWhatTheFairServerLeaves)
{
	dl_bw *b = &sched_run_queue.root->dl_bandwidth;
	EXPECT_EQ(b->total_bw, 52428u) << "the fair server's 50 ms a second";
	/* A period of 2^20 ns makes the ratio equal to the runtime in ns. */
	constexpr u64 P = 1 << 20;
	struct {
		u64 bw;
		int result;
	} cases[] = {{500000, 0}, {(1 << 20) - 52428 - 500000, 0}, {1024, -1}};
	task_struct *probe = start(0); /* stays fair: each call admits anew */
	for (auto &c : cases) {
		sched_attr a = dl_attr(c.bw, P, P);
		EXPECT_EQ(dl_admit(probe, POLICY_DEADLINE, &a), c.result) << c.bw;
	}
	EXPECT_EQ(b->total_bw, 1u << 20);
	task_struct *t = start(1);
	sched_attr a = dl_attr(1 * MS, 10 * MS, 10 * MS);
	EXPECT_EQ(sched_attr_set_nocheck(t, &a), -EBUSY);
	EXPECT_EQ(t->policy, unsigned(POLICY_NORMAL)) << "a refused request changes nothing";

	char buf[16] = "500000";
	size_t len = strlen(buf);
	s64 pos = 0;
	EXPECT_EQ(rt_bandwidth_setting_write(&sched_rt_sysctls[1], 1, buf, &len, &pos), -EBUSY);
	EXPECT_EQ(rt_runtime_us, 1000000) << "unchanged";
	strcpy(buf, "-1");
	len = strlen(buf);
	pos = 0;
	EXPECT_EQ(rt_bandwidth_setting_write(&sched_rt_sysctls[1], 1, buf, &len, &pos), 0);
	EXPECT_EQ(sched_attr_set_nocheck(t, &a), 0) << "unlimited: every reservation fits";
	EXPECT_EQ(t->class_ops, deadline_class);
}

/* The heap over four processors' items, as a larger machine would have it. */
TEST_F(Deadline, LatestDeadlineHeapKeepsTheLatestAtTheRoot)
{
	dl_heap_item items[4];
	for (auto &i : items)
		i = {0, 0, -1};
	latest_dl_heap h = {0, 0xf, items};
	struct {
		int cpu;
		u64 deadline; /* 0: clear, online */
		int root_cpu;
		int size;
	} steps[] = {
	    {0, 100, 0, 1}, {1, 300, 1, 2}, {2, 200, 1, 3},
	    {3, 400, 3, 4}, {3, 50, 1, 4}, /* the root drops to a leaf */
	    {0, 500, 0, 4},                /* a leaf rises to the root */
	    {0, 0, 1, 3},                  /* the root leaves: the last item takes its place */
	    {2, 0, 1, 2},   {1, 0, 3, 1},
	};
	for (auto &st : steps) {
		if (st.deadline)
			dl_heap_set(&h, st.cpu, st.deadline);
		else
			dl_heap_clear(&h, st.cpu, true);
		ASSERT_EQ(h.size, st.size) << st.cpu << " " << st.deadline;
		EXPECT_EQ(h.items[0].cpu, st.root_cpu) << st.cpu << " " << st.deadline;
		for (int pos = 0; pos < h.size; pos++) {
			EXPECT_EQ(h.items[h.items[pos].cpu].index, pos);
			if (pos)
				EXPECT_GE(h.items[(pos - 1) / 2].deadline, h.items[pos].deadline);
		}
		EXPECT_EQ(bool(h.free_cpus & (1u << st.cpu)), !st.deadline);
	}
	EXPECT_EQ(items[0].index, -1);
	EXPECT_EQ(h.free_cpus, 0x7u);
	dl_heap_clear(&h, 2, false);
	EXPECT_EQ(h.free_cpus, 0x3u) << "an offline processor is not free";

	task_struct *t = start(0);
	u32 allowed = 0x4;
	t->allowed_cpus_ref = &allowed;
	u32 mask = 0;
	EXPECT_EQ(dl_heap_find(&h, t, &mask), 0) << "CPU 3 not allowed, CPUs 0 and 1 neither";
	allowed = 0x9;
	EXPECT_EQ(dl_heap_find(&h, t, &mask), 1);
	EXPECT_EQ(mask, 0x1u) << "a free allowed processor comes first";
	h.free_cpus = 0;
	t->dl.deadline = 60;
	EXPECT_EQ(dl_heap_find(&h, t, &mask), 0) << "not before the latest deadline (50)";
	t->dl.deadline = 40;
	EXPECT_EQ(dl_heap_find(&h, t, &mask), 1);
	EXPECT_EQ(mask, 0x8u);
	t->allowed_cpus_ref = &t->allowed_cpus;
}

/* The push search over a four-processor heap; only CPU 0 has a run queue. */
TEST_F(Deadline, PushTargetSearchPrefersItsOwnProcessor)
{
	task_struct *t = start_dl(0);
	EXPECT_EQ(dl_find_lock_queue(t, &sched_run_queue), nullptr) << "one processor";
	latest_dl_heap *h = &sched_run_queue.root->dl_heap;
	latest_dl_heap saved = *h;
	dl_heap_item items[4];
	u32 allowed = 0xf;
	t->allowed_cpus_ref = &allowed;
	u64 d = t->dl.deadline;
	struct {
		const char *what;
		u32 free;
		u64 d0, d2; /* 0: not in the heap */
		int count;
		int cpu;
	} cases[] = {
	    {"its own processor is free", 0x9, 0, 0, 4, 0},
	    {"another processor is free", 0x8, d - 1, 0, 4, 3},
	    {"the latest deadline is later", 0, d - 1, d + 5, 4, 2},
	    {"no deadline later than its own", 0, d - 1, d - 2, 4, -1},
	    {"allowed on one processor", 0x9, 0, 0, 1, -1},
	};
	for (auto &c : cases) {
		for (auto &i : items)
			i = {0, 0, -1};
		*h = {0, c.free, items};
		if (c.d0)
			dl_heap_set(h, 0, c.d0);
		if (c.d2)
			dl_heap_set(h, 2, c.d2);
		h->free_cpus = c.free;
		t->allowed_cpu_count = c.count;
		EXPECT_EQ(dl_later_cpu(&sched_run_queue, t), c.cpu) << c.what;
		unsigned before = preempt_count();
		EXPECT_EQ(dl_find_lock_queue(t, &sched_run_queue), nullptr)
		    << c.what << ": CPU 0 or one without a run queue";
		EXPECT_EQ(preempt_count(), before) << c.what << ": no queue left locked";
	}
	*h = saved;
	t->allowed_cpus_ref = &t->allowed_cpus;
	t->allowed_cpu_count = 1;
}

/* A task allowed on more processors than this one waits in the pushable tree while it waits. */
TEST_F(Deadline, PushableTreeHoldsWaitingTasksThatCouldMove)
{
	run_queue *rq = &sched_run_queue;
	dl_rq *q = &rq->dl_queue;
	sched_root_domain *rd = rq->root;
	task_struct *a = start(0);
	task_struct *b = start(1);
	u32 two = 0x3;
	b->allowed_cpus_ref = &two;
	b->allowed_cpu_count = 2;
	sched_attr first = dl_attr(10 * MS, 50 * MS, 50 * MS);
	sched_attr later = dl_attr(10 * MS, 100 * MS, 100 * MS);
	ASSERT_EQ(sched_attr_set_nocheck(a, &first), 0);
	ASSERT_EQ(sched_attr_set_nocheck(b, &later), 0);
	EXPECT_FALSE(RB_EMPTY_NODE(&b->dl.pushable_node)) << "queued and not running";
	EXPECT_TRUE(RB_EMPTY_NODE(&a->dl.pushable_node)) << "a pinned task never is";
	EXPECT_EQ(q->earliest_pushable, b->dl.deadline);
	EXPECT_EQ(q->push_overload, 1);
	EXPECT_EQ(rd->dl_overload_cpus, 1u);
	EXPECT_EQ(rd->dl_overload_count, 1);
	dl_offline(rq);
	EXPECT_EQ(rd->dl_overload_count, 0) << "an offline processor leaves the set";
	dl_online(rq);
	EXPECT_EQ(rd->dl_overload_count, 1);

	idle_step();
	ASSERT_EQ(host_current_task, a) << "the earlier deadline runs";
	host_sched_clock_ns += 10 * MS;
	sched_tick_event(); /* a's runtime is used up */
	ASSERT_TRUE(a->dl.state_bits & st_throttled);
	schedule();
	ASSERT_EQ(host_current_task, b);
	EXPECT_TRUE(RB_EMPTY_NODE(&b->dl.pushable_node)) << "a running task is not pushable";
	EXPECT_EQ(q->earliest_pushable, 0u);
	EXPECT_EQ(q->push_overload, 0);
	EXPECT_EQ(rd->dl_overload_cpus, 0u);
	EXPECT_EQ(rd->dl_overload_count, 0);
	b->allowed_cpus_ref = &b->allowed_cpus;
	b->allowed_cpu_count = 1;
}

TEST_F(Deadline, HeapFollowsTheQueue)
{
	latest_dl_heap *h = &sched_run_queue.root->dl_heap;
	EXPECT_EQ(h->size, 0);
	EXPECT_EQ(h->free_cpus, 1u) << "online with no deadline work";
	task_struct *t = start_dl(0);
	ASSERT_EQ(h->size, 1);
	EXPECT_EQ(h->items[0].deadline, sched_run_queue.dl_queue.earliest_deadline);
	EXPECT_EQ(h->free_cpus, 0u);
	idle_step();
	host_sched_clock_ns += 10 * MS;
	sched_tick_event();
	ASSERT_TRUE(t->dl.state_bits & st_throttled);
	EXPECT_EQ(h->size, 0) << "the queue emptied";
	EXPECT_EQ(h->free_cpus, 1u);
	EXPECT_EQ(h->items[0].index, -1);
}

TEST_F(Deadline, ParameterChecks)
{
	struct {
		const char *what;
		u64 runtime, deadline, period;
		u64 flags;
		bool valid;
	} cases[] = {
	    {"period 50 us", 10000, 50000, 50000, 0, false},
	    {"period 100 us", 10000, 100000, 100000, 0, true},
	    {"no period: the deadline", 10000, 100000, 0, 0, true},
	    {"runtime below 1024 ns", 1000, 100000, 100000, 0, false},
	    {"deadline beyond the period", 10000, 200000, 100000, 0, false},
	    {"runtime beyond the deadline", 300000, 200000, 400000, 0, false},
	    {"no deadline", 10000, 0, 100000, 0, false},
	    {"period above the maximum", 10000, 100000, 5000000000ull, 0, false},
	    {"the top bit", 10000, 100000, 1ull << 63, 0, false},
	    {"special", 0, 0, 0, DL_FLAG_SPECIAL, true},
	};
	for (auto &c : cases) {
		sched_attr a = dl_attr(c.runtime, c.deadline, c.period);
		a.flags = c.flags;
		EXPECT_EQ(dl_params_valid(&a), c.valid) << c.what;
	}
}

/* The period bounds: each setting stays on its side of the other, and reservations follow them. */
TEST_F(Deadline, PeriodBoundSettings)
{
	unsigned saved_max = deadline_period_max_us, saved_min = deadline_period_min_us;
	const sysctl_table_entry *max = &sched_deadline_sysctls[0],
				 *min = &sched_deadline_sysctls[1];
	struct {
		const sysctl_table_entry *e;
		const char *text;
		int result;
		unsigned max_after, min_after;
	} steps[] = {
	    {max, "99", -EINVAL, 4194304, 100},      /* below the minimum */
	    {min, "4194305", -EINVAL, 4194304, 100}, /* above the maximum */
	    {min, "10", 0, 4194304, 10},
	    {max, "10", 0, 10, 10},
	    {min, "11", -EINVAL, 10, 10},
	};
	for (auto &st : steps) {
		char buf[16];
		strcpy(buf, st.text);
		size_t len = strlen(buf);
		s64 pos = 0;
		EXPECT_EQ(st.e->proc_handler(st.e, 1, buf, &len, &pos), st.result) << st.text;
		EXPECT_EQ(deadline_period_max_us, st.max_after) << st.text;
		EXPECT_EQ(deadline_period_min_us, st.min_after) << st.text;
	}
	sched_attr a = dl_attr(5000, 10000, 10000);
	EXPECT_TRUE(dl_params_valid(&a)) << "a 10 us period within the new bounds";
	a.period = 20000;
	EXPECT_FALSE(dl_params_valid(&a)) << "above the new maximum";
	deadline_period_max_us = saved_max;
	deadline_period_min_us = saved_min;
}

TEST_F(Deadline, ThrottledAtTheEndOfItsRuntime)
{
	task_struct *t = start_dl(0);
	idle_step();
	ASSERT_EQ(host_current_task, t);
	u64 deadline = t->dl.deadline;
	EXPECT_EQ(deadline, sched_run_queue.clock + 100 * MS) << "a new instance from now";
	host_sched_clock_ns += 4 * MS;
	sched_tick_event();
	EXPECT_EQ(t->dl.runtime, s64(6 * MS));
	EXPECT_FALSE(t->dl.state_bits & st_throttled);
	host_sched_clock_ns += 6 * MS;
	sched_tick_event();
	EXPECT_TRUE(t->dl.state_bits & st_throttled);
	EXPECT_TRUE(RB_EMPTY_NODE(&t->dl.tree_node)) << "off the queue until replenished";
	EXPECT_TRUE(hrtimer_is_queued(&t->dl.replenish_timer));
	EXPECT_TRUE(task_thread_flag(t, THREAD_RESCHED));
	EXPECT_EQ(sched_run_queue.dl_queue.dl_nr_running, 0u);
}

TEST_F(Deadline, YieldThrottlesUntilTheNextInstance)
{
	task_struct *t = start_dl(0);
	idle_step();
	ASSERT_EQ(host_current_task, t);
	host_sched_clock_ns += 1 * MS;
	EXPECT_EQ(sched_yield_current(), 0);
	EXPECT_EQ(host_current_task, &boot_task) << "switched away";
	EXPECT_TRUE(t->dl.state_bits & st_throttled);
	EXPECT_TRUE(hrtimer_is_queued(&t->dl.replenish_timer));
	EXPECT_TRUE(t->dl.state_bits & st_yielded) << "its runtime is dropped at the refill";
}

TEST_F(Deadline, ConstrainedDeadlineWakingLateWaitsForTheNextPeriod)
{
	task_struct *t = &tasks[0];
	dl_init_entity(t);
	sched_attr a = dl_attr(1 * MS, 5 * MS, 100 * MS);
	dl_params_set(t, &a);
	run_queue *rq = &sched_run_queue;
	unsigned long flags = run_queue_lock_irqsave(rq);
	rq_clock_update(rq);
	t->dl.deadline = rq->clock - 1 * MS; /* missed; the next period is 94 ms ahead */
	t->dl.runtime = s64(1 * MS);
	dl_entity_enqueue(rq, &t->dl, QUEUE_ADD_WAKEUP);
	rq->clock_flags &= ~CLOCK_UPDATED;
	run_queue_unlock_irqrestore(rq, flags);
	EXPECT_TRUE(t->dl.state_bits & st_throttled);
	EXPECT_EQ(t->dl.runtime, 0);
	EXPECT_TRUE(RB_EMPTY_NODE(&t->dl.tree_node));
	ASSERT_TRUE(hrtimer_is_queued(&t->dl.replenish_timer));
	s64 ahead = hrtimer_get_expires(&t->dl.replenish_timer) - ktime_get();
	EXPECT_EQ(ahead, s64(94 * MS));
}

TEST_F(Deadline, WakingTaskMovingAwayTakesItsBandwidth)
{
	task_struct *t = start_dl(0);
	idle_step();
	ASSERT_EQ(host_current_task, t);
	host_sched_clock_ns += 1 * MS;
	t->run_state = TASK_INTERRUPTIBLE;
	schedule(); /* blocks 9 ms before its 0-lag time */
	ASSERT_EQ(host_current_task, &boot_task);
	ASSERT_TRUE(t->dl.state_bits & st_non_contending);
	ASSERT_TRUE(hrtimer_is_queued(&t->dl.contend_timer));
	dl_rq *q = &sched_run_queue.dl_queue;
	u64 active = q->active_bw, queued = q->queue_bw, bw = t->dl.param_bw;
	t->run_state = TASK_WAKING;
	deadline_class->migrate(t, 0);
	EXPECT_EQ(q->active_bw, active) << "staying on its processor changes nothing";
	EXPECT_EQ(q->queue_bw, queued);
	deadline_class->migrate(t, 1);
	EXPECT_EQ(q->active_bw, active - bw);
	EXPECT_EQ(q->queue_bw, queued - bw);
	EXPECT_FALSE(t->dl.state_bits & st_non_contending);
	EXPECT_FALSE(hrtimer_is_queued(&t->dl.contend_timer));
	EXPECT_EQ(refcount_read(&t->usage), 1) << "the timer's reference is dropped";
	t->run_state = TASK_INTERRUPTIBLE;
}

/* Counters of the queue and the admitted total with no deadline task left. */
struct bw_baseline {
	u64 total, queued;
	static bw_baseline now()
	{
		return {sched_run_queue.root->dl_bandwidth.total_bw,
			sched_run_queue.dl_queue.queue_bw};
	}
	void expect_back(const char *what) const
	{
		dl_rq *q = &sched_run_queue.dl_queue;
		EXPECT_EQ(sched_run_queue.root->dl_bandwidth.total_bw, total) << what;
		EXPECT_EQ(q->queue_bw, queued) << what;
		EXPECT_LE(q->active_bw, q->queue_bw) << what;
	}
};

sched_attr normal_attr()
{
	sched_attr a = {};
	a.size = SCHED_ATTR_SIZE;
	a.policy = POLICY_NORMAL;
	return a;
}

/*
 * A task that is not queued when it leaves the policy gives its share back
 * then: asleep past its 0-lag time (no contend timer left to do it) or
 * never woken at all. A second 80% reservation is admitted afterwards.
 */
TEST_F(Deadline, LeavingWhileNotQueuedGivesTheShareBack)
{
	const bw_baseline base = bw_baseline::now();
	const sched_attr most = dl_attr(80 * MS, 100 * MS, 100 * MS), normal = normal_attr();
	for (bool asleep : {true, false}) {
		const char *what = asleep ? "asleep" : "never run";
		task_struct *t = &tasks[asleep ? 0 : 1];
		if (asleep) {
			(void)start(0);
			ASSERT_EQ(sched_attr_set_nocheck(t, &most), 0);
			idle_step();
			ASSERT_EQ(host_current_task, t);
			host_sched_clock_ns += 1 * MS;
			t->run_state = TASK_INTERRUPTIBLE;
			schedule(); /* 0.25 ms before its 0-lag time */
			ASSERT_EQ(host_current_task, &boot_task);
			run_ms(2);
			ASSERT_FALSE(hrtimer_is_queued(&t->dl.contend_timer))
			    << "past its 0-lag time";
		} else {
			t->pid = 101;
			host_task_process_init(t);
			t->base_prio = t->normal_priority = t->prio = PRIO_NICE_0;
			t->policy = POLICY_NORMAL;
			sched_set_load_weight(t, false);
			ASSERT_EQ(sched_fork_setup(0, t), 0); /* never woken */
			ASSERT_EQ(sched_attr_set_nocheck(t, &most), 0);
		}
		ASSERT_EQ(sched_attr_set_nocheck(t, &normal), 0) << what;
		base.expect_back(what);
		task_struct *next = start(asleep ? 2 : 3); /* queued, never run */
		EXPECT_EQ(sched_attr_set_nocheck(next, &most), 0) << what << ": admitted again";
		ASSERT_EQ(sched_attr_set_nocheck(next, &normal), 0);
		run_ms(2); /* a queued task gives it back at its 0-lag time */
		base.expect_back(what);
	}
}

/*
 * A task that dies before its 0-lag time gives its share back once, at the
 * contend timer: after leaving the policy (its dequeue took the share out of
 * the queue then) as well as still in the class.
 */
TEST_F(Deadline, DyingBeforeTheZeroLagTimeReleasesTheShareOnce)
{
	const bw_baseline base = bw_baseline::now();
	for (bool leaves : {true, false}) {
		const char *what = leaves ? "left, then died" : "died in the class";
		auto body = [leaves] {
			host_sched_clock_ns += 1 * MS;
			if (leaves) {
				sched_attr normal = normal_attr();
				ASSERT_EQ(sched_attr_set_nocheck(host_current_task, &normal), 0);
			}
		};
		task_struct *t = spawn(leaves ? 0 : 1, &body);
		sched_attr half = dl_attr(50 * MS, 100 * MS, 100 * MS);
		ASSERT_EQ(sched_attr_set_nocheck(t, &half), 0);
		run_idle();
		ASSERT_EQ(t->run_state, u32(TASK_DEAD)) << what;
		ASSERT_TRUE(hrtimer_is_queued(&t->dl.contend_timer))
		    << what << ": 1 ms to its 0-lag";
		EXPECT_EQ(sched_run_queue.root->dl_bandwidth.total_bw, base.total + t->dl.param_bw)
		    << what << ": kept until then";
		run_ms(3);
		EXPECT_FALSE(hrtimer_is_queued(&t->dl.contend_timer));
		base.expect_back(what);
		EXPECT_EQ(t->dl.param_bw, 0u) << what << ": its parameters are cleared";
		EXPECT_EQ(refcount_read(&t->usage), 1)
		    << what << ": the timer's reference is dropped";
	}
}

TEST_F(Deadline, FairServerStartsDeferred)
{
	dl_entity *s = &sched_run_queue.fair_deadline_server;
	EXPECT_EQ(s->param_runtime, 50 * MS);
	EXPECT_EQ(s->param_period, 1000 * MS);
	(void)start(0);
	ASSERT_TRUE(s->state_bits & st_server_active) << "the first fair task starts it";
	EXPECT_EQ(s->state_bits & (st_throttled | st_defer_armed), st_throttled | st_defer_armed);
	ASSERT_TRUE(hrtimer_is_queued(&s->replenish_timer));
	s64 ahead = hrtimer_get_expires(&s->replenish_timer) - ktime_get();
	EXPECT_EQ(ahead, s64(950 * MS)) << "at the zero-laxity point";
}

} // namespace
