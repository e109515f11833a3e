/*
 * The real-time class over the scheduler fixture (tasks driven from the
 * test's stack): wake-up preemption by priority, round-robin slices, the
 * class's queue bookkeeping, and the slice and bandwidth settings.
 */
#include <cstring>

#include <norva/errno.h>
#include <norva/sched_classes.h>
#include <norva/sysctl.h>
#include <norva/time64.h>
#include <norva/time_calls.h>

#include "sched_fixture.h"
#include "sched_internal.h"

namespace
{

// Keeps the tests apart: they change global scheduler settings, and whatever SetUp saved is put
// back in TearDown before the base fixture is taken down. A test makes tasks with start() or
// rt_task(), lets idle_step() or schedule() switch to one, then reads host_current_task and the
// run queue. Tests that swap in a local root domain or a local CPU mask must undo that themselves
// before they return.
struct RealTime : SchedFixture {
	int saved_period, saved_runtime;
	void SetUp() override
	{
		SchedFixture::SetUp();
		saved_period = rt_period_us;
		saved_runtime = rt_runtime_us;
	}
	void TearDown() override
	{
		rt_period_us = saved_period;
		rt_runtime_us = saved_runtime;
		// The slice is reset to its default instead of being saved; milliseconds and ticks hold
		// the same number here, so one assignment serves both.
		rr_timeslice_ms = rr_timeslice_ticks = RR_TIMESLICE_DEFAULT;
		SchedFixture::TearDown();
	}

	// Levels and priorities run in opposite directions: level 50 becomes prio 49 and level 99
	// becomes prio 0, so the smaller prio is the more urgent. The checks are EXPECT because ASSERT
	// cannot be used in a function that returns a value.
	static task_struct *rt_task(int i, int policy, int level)
	{
		task_struct *t = start(i);
		EXPECT_EQ(sched_policy_set_nocheck(t, policy, level), 0);
		EXPECT_EQ(t->class_ops, rt_class);
		EXPECT_EQ(t->prio, 99 - level);
		return t;
	}

	// Calls the handler in the write direction and returns its result. The text must fit in 32
	// bytes with its terminator, which is not counted in the length passed on.
	static int write_setting(const sysctl_table_entry *e, const char *text)
	{
		char buf[32];
		strcpy(buf, text);
		size_t len = strlen(buf);
		s64 pos = 0;
		return e->proc_handler(e, 1, buf, &len, &pos);
	}
};

// Accepts CPUs 1 and 3 of the four, so a search allowed on 0xf can yield at most 0xa.
bool fits_odd(task_struct *, int cpu)
{
	return cpu & 1;
}

bool fits_none(task_struct *, int)
{
	return false;
}

/* The map over four processors, as a larger machine would have it. */
TEST_F(RealTime, LowestPriorityCpusWithAndWithoutAFitnessCheck)
{
	int prio[4] = {CPUPRI_INVALID, CPUPRI_INVALID, CPUPRI_INVALID, CPUPRI_INVALID};
	cpupri_map cp = {};
	cp.cpu_priority = prio;
	// CPUs 0 and 2 share one priority and CPUs 1 and 3 the other, which gives the two possible
	// full answers, 0x5 and 0xa.
	cpupri_map_set(&cp, 0, 99); /* normal */
	cpupri_map_set(&cp, 2, 99);
	cpupri_map_set(&cp, 1, 40); /* real-time level 59 */
	cpupri_map_set(&cp, 3, 40);
	task_struct *t = start(0);
	u32 allowed = 0xf;
	// The task now refers to a local variable, so each case can change the allowed set by a plain
	// assignment. The reference has to be put back before the test returns.
	t->allowed_cpus_ref = &allowed;
	t->prio = 20; /* level 79: above both */
	struct {
		const char *what;
		u32 allowed;
		cpupri_fitness fits;
		int found;
		u32 mask;
	} cases[] = {
	    {"the normal level first", 0xf, nullptr, 1, 0x5},
	    {"unfit normal CPUs: the next level", 0xf, fits_odd, 1, 0xa},
	    {"none fits: searched again without the check", 0xf, fits_none, 1, 0x5},
	    {"only real-time CPUs allowed", 0x8, nullptr, 1, 0x8},
	    {"none allowed", 0x0, nullptr, 0, 0},
	};
	for (auto &c : cases) {
		allowed = c.allowed;
		// Cleared for each case, so a mask left by the previous search cannot satisfy the check.
		u32 mask = 0;
		EXPECT_EQ(cpupri_lowest_find_checked(&cp, t, &mask, c.fits), c.found) << c.what;
		EXPECT_EQ(mask, c.mask) << c.what;
	}
	allowed = 0xf;
	// The odd CPUs pass the fitness check but run at level 59, above this task's 29, so the
	// checked search finds nothing and the repeat without the check returns the normal CPUs.
	t->prio = 70; /* level 29: below the real-time CPUs */
	u32 mask = 0;
	EXPECT_EQ(cpupri_lowest_find_checked(&cp, t, &mask, fits_odd), 1);
	EXPECT_EQ(mask, 0x5u) << "no fit CPU below its level: the unchecked answer";
	// A null mask is accepted when only the yes or no answer is wanted.
	EXPECT_EQ(cpupri_lowest_find(&cp, t, nullptr), 1);
	cpupri_map_set(&cp, 0, 0);
	cpupri_map_set(&cp, 2, 0);
	EXPECT_EQ(cpupri_lowest_find(&cp, t, &mask), 0) << "nothing below level 29";
	// A vector's index is 99 minus the priority: moving CPUs 0 and 2 from prio 99 to prio 0
	// empties vector 0 and puts two CPUs in vector 99.
	EXPECT_EQ(cp.vectors[0].count, 0u);
	EXPECT_EQ(cp.vectors[99].count, 2u);
	t->allowed_cpus_ref = &t->allowed_cpus;
}

/* The push search over a four-processor map; only CPU 0 has a run queue. */
TEST_F(RealTime, PushTargetSearchPrefersItsOwnProcessor)
{
	int prio[4] = {CPUPRI_INVALID, CPUPRI_INVALID, CPUPRI_INVALID, CPUPRI_INVALID};
	sched_root_domain rd = {};
	rd.cpupri.cpu_priority = prio;
	sched_root_domain *saved = sched_run_queue.root;
	// The run queue uses this stack-allocated domain until the saved one is put back below.
	sched_run_queue.root = &rd;
	task_struct *t = rt_task(0, POLICY_FIFO, 50); /* prio 49 */
	u32 allowed = 0xf;
	t->allowed_cpus_ref = &allowed;
	t->allowed_cpu_count = 4;
	struct {
		const char *what;
		int prio0, prio2;
		int count;
		int cpu;
	} cases[] = {
	    {"its own processor runs normal tasks", 99, 99, 4, 0},
	    {"its own is more urgent: the lowest other one", 10, 99, 4, 2},
	    {"every processor is more urgent", 10, 10, 4, -1},
	    {"allowed on one processor", 99, 99, 1, -1},
	};
	for (auto &c : cases) {
		cpupri_map_set(&rd.cpupri, 0, c.prio0);
		// CPUs 1 and 3 stay at prio 5, more urgent than the task's 49, so only CPUs 0 and 2 can
		// ever be targets and the cases vary just those.
		cpupri_map_set(&rd.cpupri, 1, 5);
		cpupri_map_set(&rd.cpupri, 2, c.prio2);
		cpupri_map_set(&rd.cpupri, 3, 5);
		// The count alone can end the search: the last case has the same map as the first, yet a
		// count of 1 gives -1.
		t->allowed_cpu_count = c.count;
		EXPECT_EQ(rt_lowest_cpu(&sched_run_queue, t), c.cpu) << c.what;
		unsigned before = preempt_count();
		EXPECT_EQ(rt_find_lock_queue(t, &sched_run_queue), nullptr)
		    << c.what << ": CPU 0 or one without a run queue";
		EXPECT_EQ(preempt_count(), before) << c.what << ": no queue left locked";
	}
	sched_run_queue.root = saved;
	t->allowed_cpus_ref = &t->allowed_cpus;
	t->allowed_cpu_count = 1;
	EXPECT_EQ(rt_find_lock_queue(t, &sched_run_queue), nullptr) << "one processor";
}

/* A waiting task allowed on more processors than this one is a push candidate. */
TEST_F(RealTime, PushCandidatesMarkTheRootDomain)
{
	sched_root_domain *rd = sched_run_queue.root;
	task_struct *a = rt_task(0, POLICY_FIFO, 60);
	task_struct *b = start(1);
	u32 two = 0x3;
	b->allowed_cpus_ref = &two;
	// Set before the policy change, so the real-time enqueue already sees a task that may run on
	// two processors and lists it as a candidate.
	b->allowed_cpu_count = 2;
	ASSERT_EQ(sched_policy_set_nocheck(b, POLICY_FIFO, 50), 0);
	rt_rq *q = &sched_run_queue.rt_queue;
	EXPECT_FALSE(plist_head_empty(&q->push_candidates));
	// Task a is more urgent at prio 39 but may run on one processor only, so the best pushable
	// priority is b's 49.
	EXPECT_EQ(q->top_pushable_prio, 49);
	EXPECT_EQ(rd->rt_overload_cpus, 1u);
	EXPECT_EQ(rd->rt_overload_count, 1);
	// Going offline withdraws the queue from the domain's overload count, and coming back online
	// counts it again because b is still waiting.
	rt_offline(&sched_run_queue);
	EXPECT_EQ(rd->rt_overload_count, 0);
	rt_online(&sched_run_queue);
	EXPECT_EQ(rd->rt_overload_count, 1);
	idle_step();
	ASSERT_EQ(host_current_task, a);
	// Putting a to sleep makes schedule() choose b. The last candidate then leaves the list, which
	// clears the queue's overload mark and the domain's count.
	a->run_state = TASK_INTERRUPTIBLE;
	schedule();
	ASSERT_EQ(host_current_task, b);
	EXPECT_TRUE(plist_head_empty(&q->push_candidates)) << "a running task is not pushable";
	EXPECT_EQ(q->push_overload, 0);
	EXPECT_EQ(rd->rt_overload_count, 0);
	b->allowed_cpus_ref = &b->allowed_cpus;
	b->allowed_cpu_count = 1;
}

/* The domain set is rebuilt, with a new root domain, only when its CPUs or attributes change. */
TEST_F(RealTime, DomainPartitionRebuildsOnlyOnAChange)
{
	run_queue *rq = &sched_run_queue;
	// Sets up the default domain set first; without it the first step would have nothing equal to
	// compare with.
	sched_domains_init(1u);
	u32 one = 1u;
	sched_domain_attr relaxed = {2}, plain = {-1};
	// The order of the steps matters, since each one is compared with the set the previous step
	// left behind.
	struct {
		const char *what;
		int count;
		const u32 *masks;
		const sched_domain_attr *attrs;
		bool rebuilt;
	} steps[] = {
	    {"the default set again", 1, nullptr, nullptr, false},
	    {"the same CPUs, the default attributes spelt out", 1, &one, &plain, false},
	    {"a new relaxation level", 1, &one, &relaxed, true},
	    {"the same again", 1, &one, &relaxed, false},
	    {"back to the default", 1, nullptr, nullptr, true},
	    {"no set", 0, nullptr, nullptr, true},
	    {"no set again", 0, nullptr, nullptr, false},
	    {"the default set", 1, nullptr, nullptr, true},
	};
	for (auto &st : steps) {
		sched_root_domain *before = rq->root;
		sched_domains_partition(st.count, st.masks, st.attrs);
		// The replaced domain is freed only by the RCU callbacks further down, so a new domain
		// cannot reuse its address and comparing pointers is meaningful.
		EXPECT_EQ(rq->root != before, st.rebuilt) << st.what;
		EXPECT_EQ(rq->root == &default_root_domain, st.count == 0) << st.what;
		EXPECT_TRUE(rq->is_online) << st.what;
		rcu_tiny_quiescent_state();
		rcu_softirq_action(); /* frees the replaced root domains */
	}
	sched_root_domain *last = rq->root;
	// Returns the run queue to the static default domain and lets RCU free the last one built;
	// afterwards its pointer is only compared, never followed.
	run_queue_attach_root(rq, &default_root_domain);
	rcu_tiny_quiescent_state();
	rcu_softirq_action();
	EXPECT_NE(last, &default_root_domain);
}

TEST_F(RealTime, OneCapacityLeavesTheCapacityListEmpty)
{
	for (int scan = 0; scan < 2; scan++) {
		capacity_list_scan();
		EXPECT_EQ(capacity_list_count(), 0) << scan;
	}
}

TEST_F(RealTime, WakeupPreemptsOnlyAStrictlyMoreUrgentTask)
{
	struct {
		int level;
		bool preempts;
	} cases[] = {{50, false}, {40, false}, {51, true}, {99, true}};
	task_struct *a = rt_task(0, POLICY_FIFO, 50);
	task_struct *b = rt_task(1, POLICY_FIFO, 50);
	idle_step();
	ASSERT_EQ(host_current_task, a) << "equal priority: the first queued runs";
	for (auto &c : cases) {
		// The flag set by one case would otherwise still be there for the next.
		thread_flags_clear(&a->thread_info, THREAD_RESCHED | THREAD_RESCHED_LAZY);
		// Only the priority field changes and b is not requeued, as the hook is called directly.
		// Level 51 gives prio 48, which beats a's 49; level 50 ties and must not preempt.
		b->prio = 99 - c.level;
		unsigned long flags = run_queue_lock_irqsave(&sched_run_queue);
		rt_class->check_preempt(&sched_run_queue, b, 0);
		run_queue_unlock_irqrestore(&sched_run_queue, flags);
		EXPECT_EQ(task_thread_flag(a, THREAD_RESCHED), c.preempts) << "level " << c.level;
	}
}

/* Equal priority on a larger machine: the woken task goes first only when the current one can move.
 */
TEST_F(RealTime, EqualPriorityGoesFirstOnlyWhenTheCurrentTaskCanMove)
{
	task_struct *a = rt_task(0, POLICY_FIFO, 50);
	task_struct *b = rt_task(1, POLICY_FIFO, 50);
	idle_step();
	ASSERT_EQ(host_current_task, a);
	int prio[4] = {CPUPRI_INVALID, CPUPRI_INVALID, CPUPRI_INVALID, CPUPRI_INVALID};
	sched_root_domain rd = {};
	rd.cpupri.cpu_priority = prio;
	sched_root_domain *saved = sched_run_queue.root;
	sched_run_queue.root = &rd;
	u32 all = 0xf;
	// The case that preempts comes last, because it moves b to the head of the queue and b stays
	// there.
	struct {
		const char *what;
		int curr_cpus, woken_cpus;
		int other_prio; /* what CPUs 1-3 run */
		bool preempts;
	} cases[] = {
	    {"the current task is pinned", 1, 1, 99, false},
	    {"the woken task can go elsewhere", 4, 4, 99, false},
	    {"the current task has nowhere to go", 4, 1, 10, false},
	    {"the current task can move, the woken one cannot", 4, 1, 99, true},
	};
	for (auto &c : cases) {
		// CPU 0 is recorded at a's own prio 49. With the others at 10 there is no less urgent CPU
		// to move to; with 99 there are three.
		for (int cpu = 0; cpu < 4; cpu++)
			cpupri_map_set(&rd.cpupri, cpu, cpu ? c.other_prio : a->prio);
		a->allowed_cpu_count = c.curr_cpus;
		b->allowed_cpu_count = c.woken_cpus;
		// The mask and the count describe the same set and have to be changed together.
		a->allowed_cpus_ref = c.curr_cpus > 1 ? &all : &a->allowed_cpus;
		b->allowed_cpus_ref = c.woken_cpus > 1 ? &all : &b->allowed_cpus;
		thread_flags_clear(&a->thread_info, THREAD_RESCHED | THREAD_RESCHED_LAZY);
		unsigned long flags = run_queue_lock_irqsave(&sched_run_queue);
		rt_class->check_preempt(&sched_run_queue, b, 0);
		task_struct *first = rt_class->pick(&sched_run_queue, nullptr);
		run_queue_unlock_irqrestore(&sched_run_queue, flags);
		EXPECT_EQ(task_thread_flag(a, THREAD_RESCHED), c.preempts) << c.what;
		EXPECT_EQ(first, c.preempts ? b : a) << c.what << ": the woken task at the head";
	}
	sched_run_queue.root = saved;
	a->allowed_cpus_ref = &a->allowed_cpus;
	b->allowed_cpus_ref = &b->allowed_cpus;
	a->allowed_cpu_count = b->allowed_cpu_count = 1;
}

TEST_F(RealTime, RoundRobinSliceRotatesOnlyWhenNotAlone)
{
	task_struct *a = rt_task(0, POLICY_ROUND_ROBIN, 20);
	idle_step();
	ASSERT_EQ(host_current_task, a);
	// One tick is left, so a single timer event ends the slice.
	a->rt.slice_left = 1;
	sched_tick_event();
	EXPECT_EQ(a->rt.slice_left, u32(RR_TIMESLICE_DEFAULT)) << "refilled";
	EXPECT_FALSE(task_thread_flag(a, THREAD_RESCHED)) << "a lone task keeps running";

	host_current_task = &boot_task;
	task_struct *b = rt_task(1, POLICY_ROUND_ROBIN, 20);
	host_current_task = a;
	// Cleared after b is queued, so a mark seen later can only come from the tick.
	thread_flags_clear(&a->thread_info, THREAD_RESCHED | THREAD_RESCHED_LAZY);
	a->rt.slice_left = 1;
	sched_tick_event();
	EXPECT_TRUE(task_thread_flag(a, THREAD_RESCHED)) << "the slice ends with a peer queued";
	EXPECT_EQ(rt_class->pick(&sched_run_queue, nullptr), b) << "a went to the tail";
}

TEST_F(RealTime, FifoIgnoresTheSliceAndQueueBookkeepingFollows)
{
	task_struct *a = rt_task(0, POLICY_FIFO, 30);
	task_struct *b = rt_task(1, POLICY_ROUND_ROBIN, 70);
	rt_rq *q = &sched_run_queue.rt_queue;
	EXPECT_EQ(q->rt_nr_running, 2u);
	EXPECT_EQ(q->rr_count, 1u);
	// The queue's top priority follows its most urgent member: 99 - 70 = 29 while b is there, then
	// 99 - 30 = 69 once only a remains.
	EXPECT_EQ(q->top_prio, 29);
	EXPECT_EQ(sched_run_queue.nr_running, 2u);
	idle_step();
	ASSERT_EQ(host_current_task, b) << "the more urgent runs first";
	EXPECT_EQ(sched_policy_set_nocheck(b, POLICY_NORMAL, 0), 0);
	EXPECT_EQ(b->class_ops, fair_class);
	EXPECT_EQ(q->top_prio, 69);
	EXPECT_EQ(sched_policy_set_nocheck(a, POLICY_NORMAL, 0), 0);
	EXPECT_EQ(q->rt_nr_running, 0u);
	EXPECT_EQ(q->top_prio, 99) << "empty";
	EXPECT_EQ(sched_run_queue.nr_running, 2u) << "both fair now";
}

TEST_F(RealTime, RoundRobinSliceSetting)
{
	// Zero and negative values are not errors: the write succeeds and both variables get the
	// default of 100.
	struct {
		const char *text;
		int ms, ticks;
	} cases[] = {{"0", 100, 100}, {"-5", 100, 100}, {"20", 20, 20}, {"100", 100, 100}};
	const sysctl_table_entry *e = &sched_rt_sysctls[2];
	ASSERT_STREQ(e->procname, "sched_rr_timeslice_ms");
	for (auto &c : cases) {
		EXPECT_EQ(write_setting(e, c.text), 0) << c.text;
		EXPECT_EQ(rr_timeslice_ms, c.ms) << c.text;
		EXPECT_EQ(rr_timeslice_ticks, c.ticks) << c.text;
	}
}

TEST_F(RealTime, BandwidthSettingsRefuseRuntimeAbovePeriod)
{
	const sysctl_table_entry *period = &sched_rt_sysctls[0], *runtime = &sched_rt_sysctls[1];
	ASSERT_STREQ(runtime->procname, "sched_rt_runtime_us");
	// Runtime and period both start at 1000000, so this is twice the period. A refused write must
	// leave both values as they were.
	EXPECT_EQ(write_setting(runtime, "2000000"), -EINVAL);
	EXPECT_EQ(rt_runtime_us, 1000000);
	EXPECT_EQ(rt_period_us, 1000000);
	EXPECT_EQ(write_setting(period, "500000"), -EINVAL) << "below the runtime";
	EXPECT_EQ(rt_period_us, 1000000);
	EXPECT_EQ(write_setting(runtime, "-1"), 0);
	EXPECT_EQ(rt_runtime_us, -1);
	EXPECT_EQ(default_root_domain.dl_bandwidth.bw, ~0ull) << "unlimited";
	EXPECT_EQ(write_setting(runtime, "950000"), 0);
	// The limit is a fraction with 20 fractional bits: 950000 of 1000000 gives 996147, where
	// 1048576 would be the whole processor.
	EXPECT_EQ(default_root_domain.dl_bandwidth.bw, (950000ull << 20) / 1000000);
}

TEST_F(RealTime, RoundRobinIntervalReported)
{
	struct {
		int policy;
		s64 sec;
		long nsec;
	} cases[] = {{POLICY_ROUND_ROBIN, 0, 100000000}, {POLICY_FIFO, 0, 0}};
	// Pid 0 in the calls below means the caller, so the task has to be the current one.
	task_struct *a = start(0);
	idle_step();
	ASSERT_EQ(host_current_task, a);
	for (auto &c : cases) {
		ASSERT_EQ(sched_policy_set_nocheck(a, c.policy, 10), 0);
		// The two calls use different layouts, two 64-bit fields in 16 bytes and two 32-bit fields
		// in 8, and must report the same interval: 100 ms for round-robin and zero for FIFO.
		u8 ts64[16] = {}, ts32[8] = {};
		ASSERT_EQ(sched_rr_get_interval_time64_call(0, ts64), 0);
		ASSERT_EQ(sched_rr_get_interval_call(0, ts32), 0);
		timespec64 got;
		ASSERT_EQ(timespec64_get_user(&got, ts64), 0);
		EXPECT_EQ(got.tv_sec, c.sec);
		EXPECT_EQ(got.tv_nsec, c.nsec);
		ASSERT_EQ(old_timespec32_get_user(&got, ts32), 0);
		EXPECT_EQ(got.tv_nsec, c.nsec);
	}
	// The negative pid is refused before the null buffer matters, hence EINVAL and not a fault.
	EXPECT_EQ(sched_rr_get_interval_call(-1, nullptr), -EINVAL);
}

} // namespace
