/*
 * The switch's short paths against the full ones they stand for: the fair
 * class's pick with its hand-over, the running entity's eligibility and the
 * address-space step between kernel threads. Each is run from the same
 * state as the full path and must leave the same state behind.
 */
#include <cstring>
#include <functional>

#include <norva/mm_area.h>
#include <norva/sched_classes.h>

#include <asm/linear_map.h>
#include <asm/spr.h>

#include "sched_fixture.h"
#include "sched_internal.h"

namespace
{

using SwitchPaths = SchedFixture;

/* The scheduler's records as bytes: the run queue and every task of the fixture. */
struct sched_state {
	alignas(64) unsigned char rq[sizeof(run_queue)];
	alignas(64) unsigned char boot[sizeof(task_struct)];
	alignas(64) unsigned char tasks[sizeof(SchedFixture::tasks)];

	void save()
	{
		memcpy(rq, static_cast<void *>(&sched_run_queue), sizeof(rq));
		memcpy(boot, static_cast<void *>(&SchedFixture::boot_task), sizeof(boot));
		memcpy(tasks, static_cast<void *>(SchedFixture::tasks), sizeof(tasks));
	}
	void restore() const
	{
		memcpy(static_cast<void *>(&sched_run_queue), rq, sizeof(rq));
		memcpy(static_cast<void *>(&SchedFixture::boot_task), boot, sizeof(boot));
		memcpy(static_cast<void *>(SchedFixture::tasks), tasks, sizeof(tasks));
	}
	bool operator==(const sched_state &o) const
	{
		return !memcmp(rq, o.rq, sizeof(rq)) && !memcmp(boot, o.boot, sizeof(boot)) &&
		       !memcmp(tasks, o.tasks, sizeof(tasks));
	}
};

/* The pick and hand-over as two steps, as the switch makes them on its other paths. */
task_struct *full_pick_and_hand_over(run_queue *rq, task_struct *prev)
{
	task_struct *next = fair_pick(rq, nullptr);
	if (next)
		sched_hand_over(rq, prev, next);
	return next;
}

/* Both paths picked what was expected and left the same state. */
void expect_same_outcome(const char *what, task_struct *expect, task_struct *by_full,
			 task_struct *by_fast, const sched_state &full, const sched_state &fast)
{
	EXPECT_EQ(by_full, expect) << what;
	EXPECT_EQ(by_fast, by_full) << what;
	EXPECT_TRUE(fast == full) << what << ": the same queue, entities and averages";
}

/*
 * Under the run-queue lock: before (a yield, a sleep), then the clock as a
 * switch brings it, then both paths from the same state. The state is put
 * back afterwards so that the fixture goes on as if nothing ran.
 */
void expect_same_pick(const char *what, task_struct *expect,
		      const std::function<void(run_queue *)> &before = {})
{
	static sched_state start, full, fast;
	run_queue *rq = &sched_run_queue;
	task_struct *prev = rq->curr;
	unsigned long flags = run_queue_lock_irqsave(rq);
	if (before)
		before(rq);
	rq->clock_flags &= ~CLOCK_UPDATED;
	rq->clock_flags <<= 1;
	rq_clock_update_inline(rq);
	rq->clock_flags = CLOCK_UPDATED;
	start.save();
	task_struct *by_full = full_pick_and_hand_over(rq, prev);
	full.save();
	start.restore();
	task_struct *by_fast = fair_pick_switch(rq, prev);
	fast.save();
	start.restore();
	rq->clock_flags &= ~CLOCK_UPDATED;
	run_queue_unlock_irqrestore(rq, flags);
	expect_same_outcome(what, expect, by_full, by_fast, full, fast);
}

TEST_F(SwitchPaths, PickWithHandOverMatchesThePickThenTheSwitch)
{
	expect_same_pick("nothing runnable", nullptr);
	task_struct *a = start(0);
	host_sched_clock_ns += 50000;
	expect_same_pick("from idle to the one queued task", a);
	idle_step();
	ASSERT_EQ(host_current_task, a);
	host_sched_clock_ns += 50000;
	expect_same_pick("the running task alone", a);

	task_struct *b = start(1);
	ASSERT_EQ(host_current_task, a);
	host_sched_clock_ns += 50000;
	expect_same_pick("a directed yield to the buddy", b, [b](run_queue *rq) {
		EXPECT_TRUE(fair_yield_to(rq, b));
		rq->clock_flags &= ~CLOCK_UPDATED;
	});
	host_sched_clock_ns += 8000000;
	expect_same_pick("past the slice, the other deadline first", b);

	task_struct *c = start(2);
	host_sched_clock_ns += 100000;
	expect_same_pick("three tasks: next shares the tree", c, [c](run_queue *rq) {
		EXPECT_TRUE(fair_yield_to(rq, c));
		rq->clock_flags &= ~CLOCK_UPDATED;
	});
	/* Last, as the sleep stays: the running task leaves the queue (or is delayed). */
	host_sched_clock_ns += 100000;
	expect_same_pick("prev asleep", b, [a](run_queue *rq) {
		a->run_state = TASK_INTERRUPTIBLE;
		a->sched_blocked = 1;
		(void)rq_dequeue_task(rq, a, QUEUE_DEL_SLEEP | QUEUE_DEL_SPECIAL);
	});
}

/*
 * A directed yield with its pick and hand-over in one frame against the
 * yield, the switch's clock step and then the pick and the hand-over, from
 * the same state; the yield's result and the pick.
 */
bool expect_same_yield(const char *what, task_struct *t, task_struct *expect)
{
	static sched_state start, full, fast;
	run_queue *rq = &sched_run_queue;
	task_struct *prev = rq->curr;
	unsigned long flags = run_queue_lock_irqsave(rq);
	start.save();
	bool yielded_full = fair_yield_to(rq, t);
	rq->clock_flags &= ~CLOCK_UPDATED;
	task_struct *by_full = nullptr;
	if (yielded_full) {
		rq->clock_flags <<= 1;
		rq_clock_update_inline(rq);
		rq->clock_flags = CLOCK_UPDATED;
		by_full = full_pick_and_hand_over(rq, prev);
	}
	rq->clock_flags = 0;
	full.save();
	start.restore();
	task_struct *by_fast = fair_yield_to_switch(rq, prev, t);
	bool yielded_fast = by_fast != nullptr;
	rq->clock_flags = 0;
	fast.save();
	start.restore();
	rq->clock_flags &= ~CLOCK_UPDATED;
	run_queue_unlock_irqrestore(rq, flags);
	EXPECT_EQ(yielded_fast, yielded_full) << what;
	expect_same_outcome(what, expect, by_full, by_fast, full, fast);
	return yielded_fast;
}

TEST_F(SwitchPaths, YieldWithPickMatchesTheYieldThenThePick)
{
	task_struct *a = start(0);
	idle_step();
	ASSERT_EQ(host_current_task, a);
	task_struct *b = start(1);
	ASSERT_EQ(host_current_task, a);
	host_sched_clock_ns += 50000;
	EXPECT_TRUE(expect_same_yield("to the one other task", b, b));
	host_sched_clock_ns += 8000000;
	EXPECT_TRUE(expect_same_yield("past the slice", b, b));
	task_struct *c = start(2);
	host_sched_clock_ns += 100000;
	EXPECT_TRUE(expect_same_yield("three tasks: the buddy shares the tree", c, c));
	/* A task that is not queued takes no turn: nothing changes, nothing is picked. */
	c->se.on_queue = 0;
	EXPECT_FALSE(expect_same_yield("to a task off the queue", c, nullptr));
	c->se.on_queue = 1;
}

/*
 * A fair task's sleep in one frame against the dequeue with the switch's
 * bookkeeping, then the pick and the hand-over, from the same state;
 * whether prev's sleep was delayed.
 */
bool expect_same_sleep(const char *what, task_struct *prev, task_struct *expect)
{
	static sched_state start, full, fast;
	run_queue *rq = &sched_run_queue;
	unsigned long flags = run_queue_lock_irqsave(rq);
	rq->clock_flags &= ~CLOCK_UPDATED;
	rq->clock_flags <<= 1;
	rq_clock_update_inline(rq);
	rq->clock_flags = CLOCK_UPDATED;
	prev->run_state = TASK_UNINTERRUPTIBLE;
	prev->sched_blocked = 1;
	prev->counts_in_load = 1;
	start.save();
	unsigned del = QUEUE_DEL_SLEEP | QUEUE_DEL_CLOCK_DONE;
	if (rq_dequeue_task(rq, prev, del)) {
		rq->nr_uninterruptible++;
		prev->queue_state = 0;
	}
	task_struct *by_full = full_pick_and_hand_over(rq, prev);
	bool delayed = prev->se.delayed;
	full.save();
	start.restore();
	task_struct *by_fast = fair_sleep_pick_switch(rq, prev, del);
	fast.save();
	start.restore();
	prev->run_state = TASK_RUNNING;
	prev->sched_blocked = 0;
	rq->clock_flags &= ~CLOCK_UPDATED;
	run_queue_unlock_irqrestore(rq, flags);
	expect_same_outcome(what, expect, by_full, by_fast, full, fast);
	return delayed;
}

TEST_F(SwitchPaths, SleepWithPickMatchesTheDequeueThenThePick)
{
	task_struct *a = start(0);
	idle_step();
	ASSERT_EQ(host_current_task, a);
	host_sched_clock_ns += 100000;
	EXPECT_FALSE(expect_same_sleep("the one task: it leaves, nothing to pick", a, nullptr));
	task_struct *b = start(1);
	host_sched_clock_ns += 2000000;
	EXPECT_TRUE(expect_same_sleep("ahead of b: the sleep is delayed", a, b));
}

/* From the idle task after it ran: its time and the idle average are put back first. */
TEST_F(SwitchPaths, PickWithHandOverFromIdleThatRan)
{
	task_struct *a = start(0);
	idle_step();
	ASSERT_EQ(host_current_task, a);
	a->run_state = TASK_UNINTERRUPTIBLE;
	schedule();
	ASSERT_EQ(host_current_task, &boot_task);
	preempt_count_add(1); /* the idle loop's count, as the fake switch left a's schedule() */
	host_sched_clock_ns += 100000;
	EXPECT_TRUE(wake_up_process(a));
	host_sched_clock_ns += 100000;
	expect_same_pick("from idle that ran", a);
	schedule_from_idle();
	EXPECT_EQ(host_current_task, a);
	preempt_count_sub(1);
}

/*
 * A delayed task's wake-up in one frame against the class's enqueue and
 * then its preemption test, from the same state: a slept while not
 * eligible, so its entity stayed in the tree while b runs. Shortly after,
 * b keeps the processor, protected no longer than a's shorter slice; once
 * b has run well past its own, it is asked to switch.
 */
TEST_F(SwitchPaths, DelayedWakeMatchesTheEnqueueThenThePreemptionTest)
{
	task_struct *a = start(0);
	idle_step();
	ASSERT_EQ(host_current_task, a);
	task_struct *b = start(1);
	host_sched_clock_ns += 2000000; /* a runs ahead of b, which has not run */
	/* A shorter slice of its own, so that the preemption test moves b's protection. */
	a->se.slice = SCHED_BASE_SLICE_NS / 4;
	a->se.slice_custom = 1;
	a->run_state = TASK_INTERRUPTIBLE;
	schedule();
	ASSERT_EQ(host_current_task, b);
	ASSERT_TRUE(a->se.delayed) << "a slept while not eligible";

	struct {
		const char *what;
		u64 b_runs_ns;
		bool preempts;
	} cases[] = {
	    {"b ran briefly", 100000, false},
	    {"b ran well past a", 20000000, true},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.what);
		host_sched_clock_ns += c.b_runs_ns;
		static sched_state before, full, fast;
		run_queue *rq = &sched_run_queue;
		unsigned long flags = run_queue_lock_irqsave(rq);
		rq_clock_update(rq);
		before.save();
		rq_enqueue_task(rq, a, QUEUE_ADD_DELAYED | QUEUE_ADD_CLOCK_DONE);
		a->class_ops->check_preempt(rq, a, WAKE_PLAIN);
		full.save();
		bool requeued = !a->se.delayed;
		bool preempted = task_thread_flag(b, THREAD_RESCHED | THREAD_RESCHED_LAZY);
		before.restore();
		fair_wake_delayed(rq, a, WAKE_PLAIN);
		fast.save();
		before.restore();
		rq->clock_flags &= ~CLOCK_UPDATED;
		run_queue_unlock_irqrestore(rq, flags);
		EXPECT_TRUE(requeued);
		EXPECT_EQ(preempted, c.preempts);
		EXPECT_TRUE(fast == full) << "the same queue, entities and averages";
	}
	EXPECT_TRUE(wake_up_process(a));
	EXPECT_FALSE(a->se.delayed);
	EXPECT_EQ(a->run_state, u32(TASK_RUNNING));
}

/* The running entity's eligibility from the others' sums, counted in them or not. */
TEST_F(SwitchPaths, RunningEntityEligibilityMatchesTheFullCheck)
{
	const s64 keys[] = {-7, 0, 5, s64(1) << 33, -(s64(1) << 31)};
	const u32 weights[] = {2, 1024, 88761};
	const u64 others[] = {0, 3072, 1u << 20};
	for (s64 key : keys)
		for (u32 w : weights)
			for (u64 load : others)
				for (int d : {-1, 0, 1})
					for (bool counted : {false, true}) {
						cfs_rq q = {};
						sched_fair_entity se = {};
						q.zero_vruntime = 1000000;
						se.vruntime = q.zero_vruntime + u64(key);
						se.key_weight = {w, 0};
						se.on_queue = counted;
						q.curr = &se;
						q.sum_weight = load;
						q.sum_w_vruntime = key * s64(load) + d;
						bool expect = d >= 0;
						EXPECT_EQ(fair_entity_eligible(&q, &se), expect)
						    << key << " " << w << " " << load << " " << d;
						EXPECT_EQ(fair_curr_eligible(&q), expect)
						    << key << " " << w << " " << load << " " << d;
					}
}

/* The running entity's eligibility beside one entity in the tree: the keys compared, as the sums
 * do. */
TEST_F(SwitchPaths, RunningEntityBesideOneQueuedMatchesTheFullCheck)
{
	const s64 keys[] = {-(s64(1) << 33), -3, -1, 0, 1, 3, s64(1) << 33};
	const u32 weights[] = {2, 1024, 88761};
	for (s64 key_curr : keys)
		for (s64 key : keys)
			for (u32 w_curr : weights)
				for (u32 w : weights)
					for (bool counted : {false, true}) {
						cfs_rq q = {};
						sched_fair_entity curr = {}, se = {};
						q.zero_vruntime = u64(1) << 40;
						curr.vruntime = q.zero_vruntime + u64(key_curr);
						curr.key_weight = {w_curr, 0};
						curr.on_queue = counted;
						q.curr = &curr;
						se.vruntime = q.zero_vruntime + u64(key);
						se.key_weight = {w, 0};
						q.timeline.root.node = &se.tree_node;
						q.sum_w_vruntime = key * s64(w);
						q.sum_weight = w;
						EXPECT_EQ(fair_curr_eligible(&q),
							  fair_entity_eligible(&q, &curr))
						    << key_curr << " " << key << " " << w_curr
						    << " " << w;
						EXPECT_EQ(fair_curr_eligible(&q), key >= key_curr);
					}
}

/* A queued entity's eligibility: the short form while it is alone in the tree beside curr. */
TEST_F(SwitchPaths, QueuedEntityEligibilityMatchesTheFullCheck)
{
	const s64 keys[] = {-(s64(1) << 33), -3, -1, 0, 1, 3, s64(1) << 33};
	const u32 weights[] = {2, 1024, 88761};
	for (s64 key_curr : keys)
		for (s64 key : keys)
			for (u32 w_curr : weights)
				for (u32 w : weights)
					for (int shape = 0; shape < 3; shape++) {
						/* 0: alone beside curr; 1: curr not queued; 2: a
						 * second entity. */
						cfs_rq q = {};
						sched_fair_entity se = {}, curr = {}, other = {};
						q.zero_vruntime = u64(1) << 40;
						curr.vruntime = q.zero_vruntime + u64(key_curr);
						curr.key_weight = {w_curr, 0};
						curr.on_queue = shape != 1;
						q.curr = &curr;
						se.vruntime = q.zero_vruntime + u64(key);
						se.key_weight = {w, 0};
						q.timeline.root.node = &se.tree_node;
						q.sum_w_vruntime = key * s64(w);
						q.sum_weight = w;
						if (shape == 2) {
							other.vruntime = q.zero_vruntime + 5;
							se.tree_node.right = &other.tree_node;
							q.sum_w_vruntime += 5 * s64(w);
							q.sum_weight += w;
						}
						EXPECT_EQ(fair_queued_eligible(&q, &se),
							  fair_entity_eligible(&q, &se))
						    << key_curr << " " << key << " " << w_curr
						    << " " << w << " " << shape;
						if (shape == 0)
							EXPECT_EQ(fair_queued_eligible(&q, &se),
								  key_curr >= key);
					}
}

/*
 * The queue average, short when the running entity is alone, and the
 * weighted quotient rounded down in every shape: the zero point moves
 * onto it.
 */
/* Keys and weights for the queue average's shapes: its rounding either side of 0. */
constexpr s64 average_keys[] = {-(s64(1) << 33), -1025, -3, -1, 0, 1, 3, 1025, s64(1) << 33};
constexpr u32 average_weights[] = {2, 3, 1024, 88761};
constexpr u64 average_zero = u64(1) << 40;

/* An empty queue at the zero point above whose running entity has key and weight w. */
void queue_with_curr(cfs_rq *q, sched_fair_entity *curr, s64 key, u32 w, bool queued)
{
	*q = {};
	*curr = {};
	q->zero_vruntime = average_zero;
	curr->vruntime = average_zero + u64(key);
	curr->key_weight = {w, 0};
	curr->on_queue = queued;
	q->curr = curr;
}

TEST_F(SwitchPaths, QueueAverageIsTheWeightedQuotientRoundedDown)
{
	for (s64 key : average_keys)
		for (u32 w : average_weights)
			for (int shape = 0; shape < 3; shape++) {
				/* 0: curr alone; 1: curr beside another; 2: curr not queued. */
				cfs_rq q;
				sched_fair_entity curr;
				queue_with_curr(&q, &curr, key, w, shape != 2);
				const u64 zero = average_zero;
				s64 sum = 0, load = 0;
				if (shape != 0) {
					q.sum_w_vruntime = sum = -7 * s64(1024);
					q.sum_weight = 1024;
					load = 1024;
				}
				if (curr.on_queue) {
					sum += key * s64(w);
					load += w;
				}
				s64 floor = sum / load;
				if (sum % load && sum < 0)
					floor--;
				EXPECT_EQ(fair_avg_vruntime(&q), zero + u64(floor))
				    << key << " " << w << " " << shape;
				EXPECT_EQ(q.zero_vruntime, zero + u64(floor));
				EXPECT_EQ(q.sum_w_vruntime,
					  s64(q.sum_weight) ? -7 * s64(1024) - floor * 1024 : 0);
			}
}

/*
 * The lag and eligibility steps' difference of the average and an entity's
 * virtual runtime, from the sums: the average's own rounding down and sign
 * in every shape, the zero point left where it was.
 */
TEST_F(SwitchPaths, AverageGapMatchesTheAverageLessTheVirtualRuntime)
{
	for (s64 key : average_keys)
		for (u32 w : average_weights)
			for (int shape = 0; shape < 4; shape++) {
				/*
				 * 0: curr alone, asked about itself; 1: curr beside a
				 * tree entity, asked about itself; 2: the same, asked
				 * about the tree entity; 3: curr not queued, the tree
				 * entity asked about.
				 */
				cfs_rq q;
				sched_fair_entity curr, other = {};
				queue_with_curr(&q, &curr, key, w, shape != 3);
				const u64 zero = average_zero;
				if (shape != 0) {
					other.vruntime = zero + u64(-7);
					other.key_weight = {1024, 0};
					q.sum_w_vruntime = -7 * s64(1024);
					q.sum_weight = 1024;
				}
				sched_fair_entity *se = shape >= 2 ? &other : &curr;
				bool eligible;
				s64 gap = fair_entity_avg_gap(&q, se, &eligible);
				EXPECT_EQ(q.zero_vruntime, zero) << "the zero point stays";
				EXPECT_EQ(eligible, fair_entity_eligible(&q, se))
				    << key << " " << w << " " << shape;
				cfs_rq moved = q;
				u64 avg = fair_avg_vruntime(&moved);
				EXPECT_EQ(gap, s64(avg - se->vruntime))
				    << key << " " << w << " " << shape;
				EXPECT_EQ(eligible, gap >= 0);
			}
}

/* The switch's clear of the request bits, with interrupts off, as the atomic one. */
TEST_F(SwitchPaths, RequestClearWithInterruptsOffMatchesTheAtomicOne)
{
	const u32 bits = THREAD_RESCHED | THREAD_RESCHED_LAZY;
	for (u32 word : {0u, u32(THREAD_RESCHED), u32(THREAD_RESCHED_LAZY) | 0x100, ~0u}) {
		ppc_thread_info plain = {}, atomic = {};
		plain.thread_flags = atomic.thread_flags = word;
		thread_flags_clear_irqs_off(&plain, bits);
		EXPECT_EQ(thread_flags_clear(&atomic, bits), word);
		EXPECT_EQ(plain.thread_flags, atomic.thread_flags) << word;
	}
}

/* Between kernel threads the address-space step is inline; with a space of either it is not. */
TEST_F(SwitchPaths, KernelThreadSpaceStepMatchesTheFullOne)
{
	static mm_struct space;
	struct {
		mm_struct *prev_active;
	} const cases[] = {{nullptr}, {&space}};
	for (const auto &c : cases) {
		task_struct *prev = &tasks[0], *next = &tasks[1], *prev2 = &tasks[2],
			    *next2 = &tasks[3];
		for (task_struct *t : {prev, prev2}) {
			t->mm = nullptr;
			t->active_mm = c.prev_active;
		}
		for (task_struct *t : {next, next2})
			t->mm = t->active_mm = nullptr;
		EXPECT_EQ(sched_mm_switch(prev, next), mm_switch_for_task(prev2, next2));
		EXPECT_EQ(next->active_mm, next2->active_mm);
		EXPECT_EQ(next->active_mm, c.prev_active) << "next borrows prev's space";
		EXPECT_EQ(prev->active_mm, nullptr);
		EXPECT_EQ(prev2->active_mm, nullptr);
	}
	/* A user task's own space: the full step, which takes a reference for the borrower. */
	space.refs = 1;
	tasks[0].mm = tasks[0].active_mm = &space;
	tasks[1].mm = tasks[1].active_mm = nullptr;
	EXPECT_EQ(sched_mm_switch(&tasks[0], &tasks[1]), nullptr);
	EXPECT_EQ(tasks[1].active_mm, &space);
	EXPECT_EQ(space.refs, 2);
	tasks[0].mm = tasks[0].active_mm = tasks[1].active_mm = nullptr;
}

/*
 * Between two threads of one process the space step is inline: the same
 * result, space and directory word as the full step, and no segment load.
 */
TEST_F(SwitchPaths, SameProcessSpaceStepMatchesTheFullOne)
{
	static mm_struct space;
	alignas(4096) static unsigned char directory[4096];
	space.arch.pgd = reinterpret_cast<u32 *>(directory);
	task_struct *prev = &tasks[0], *next = &tasks[1], *prev2 = &tasks[2], *next2 = &tasks[3];
	for (task_struct *t : {prev, next, prev2, next2})
		t->mm = t->active_mm = &space;
	host_ppc_reset();
	EXPECT_EQ(sched_mm_switch(prev, next), nullptr);
	EXPECT_EQ(host_ppc_log_count(), 0u) << "the segments stay";
	EXPECT_EQ(mm_switch_for_task(prev2, next2), nullptr);
	EXPECT_EQ(next->active_mm, next2->active_mm);
	EXPECT_EQ(prev->active_mm, &space);
	EXPECT_EQ(ppc_task_thread(next)->pgdir_phys, ppc_task_thread(next2)->pgdir_phys);
	EXPECT_EQ(ppc_task_thread(next)->pgdir_phys, u32(__pa(directory)));
	for (task_struct *t : {prev, next, prev2, next2})
		t->mm = t->active_mm = nullptr;
}

/* The fair class's quotient: its 32-bit step and the 64-bit division give the same values. */
TEST(SchedDivision, ThirtyTwoBitStepMatchesTheFullDivision)
{
	constexpr s64 big = s64(1) << 40;
	const s64 dividends[] = {0,
				 1,
				 -1,
				 7,
				 -7,
				 1023,
				 -1025,
				 INT32_MAX,
				 INT32_MIN,
				 s64(INT32_MAX) + 1,
				 s64(INT32_MIN) - 1,
				 big + 3,
				 -big - 3,
				 INT64_MAX,
				 INT64_MIN + 1};
	const s64 divisors[] = {1,   2,  3,  1024,     88761, INT32_MAX, s64(INT32_MAX) + 1,
				big, -1, -3, INT32_MIN};
	for (s64 a : dividends)
		for (s64 b : divisors)
			EXPECT_EQ(sched_div_s64(a, b), a / b) << a << " / " << b;
}

} // namespace
