/* What the scheduler's classes and its core share and nobody else uses. */
#pragma once

#include <norva/blkdev.h>
#include <norva/bug.h>
#include <norva/cgroup.h>
#include <norva/mm_area.h>
#include <norva/rcupdate.h>
#include <norva/sched.h>
#include <norva/sched_classes.h>
#include <norva/workqueue.h>

#include <asm/mmu.h>
#include <asm/sched_clock_gate.h>

extern "C" {
/* The one-time warnings of a clock read without an update (cold). */
void rq_clock_task_warn(void);
void rq_clock_check_warn(void);
int pelt_update_slow(u64 now, load_avg_record *sa, unsigned long load, unsigned long runnable,
		     int running, u32 weight);
int pelt_update_blocked_entity(u64 now, sched_fair_entity *se);
int pelt_update_entity(u64 now, cfs_rq *q, sched_fair_entity *se);
int pelt_update_fair_queue(u64 now, cfs_rq *q);
int pelt_update_rt(u64 now, run_queue *rq, int running);
int pelt_update_dl(u64 now, run_queue *rq, int running);
int pelt_update_other(run_queue *rq);
void pelt_idle_clock_update(run_queue *rq);
}

/*
 * The run queue's clocks brought to the scheduler clock, unless a skip is
 * active (a yield read it a moment ago); inline on the switch's path, and
 * behind rq_clock_update everywhere else.
 */
[[gnu::always_inline]] static inline void rq_clock_update_inline(run_queue *rq)
{
	if (rq->clock_flags & CLOCK_SKIP_ACTIVE)
		return;
	rq->clock_flags |= CLOCK_UPDATED;
	u64 now = sched_clock_gated_inline();
	if (now < rq->clock)
		return;
	u64 delta = now - rq->clock;
	rq->clock = now;
	rq->clock_task += delta;
	rq->clock_avg += delta;
	if (rq->curr == rq->idle_task) {
		rq->clock_avg = rq->clock_task;
		rq->clock_avg_idle = rq->clock_idle_mark = rq->clock - rq->lost_idle_ns;
	}
}

/* After a wake-up's preemption test: a queued task asked to switch skips the next clock read. */
static inline void wakeup_preempt_clock_skip(run_queue *rq)
{
	if (rq->curr->queue_state && task_thread_flag(rq->curr, THREAD_RESCHED))
		rq->clock_flags |= CLOCK_SKIP_REQUESTED;
}

/* A woken task turns running; it leaves the I/O-wait count if it slept in it. */
static inline void mark_running(run_queue *rq, task_struct *t)
{
	if (t->sched_blocked && t->iowait_mark)
		rq->iowait_count--;
	t->sched_blocked = 0;
	store_once(t->run_state, u32(TASK_RUNNING));
}

/*
 * A signed 64-bit quotient, rounding towards zero as "/" does. When both
 * operands fit in 32 bits (lags, weights and sums of a few tasks) one
 * 32-bit divide gives it instead of the 64-bit library division; a
 * divisor of 0 or below takes the general path.
 */
static inline s64 sched_div_s64(s64 dividend, s64 divisor)
{
	if (dividend == s32(dividend) && divisor == s32(divisor) && divisor > 0)
		return s32(dividend) / s32(divisor);
	return dividend / divisor;
}

/* The task clock; read only after this switch or wake-up updated it. */
static inline u64 rq_clock_task(run_queue *rq)
{
	if (unlikely(!(rq->clock_flags & (CLOCK_SKIP_ACTIVE | CLOCK_UPDATED))))
		rq_clock_task_warn();
	return rq->clock_task;
}

static inline void rq_clock_check(run_queue *rq)
{
	if (unlikely(rq->clock_flags < CLOCK_SKIP_ACTIVE))
		rq_clock_check_warn();
}

/* Load tracking at the run queue's load-tracking clock. */
static inline u64 pelt_clock_now(run_queue *rq)
{
	rq_clock_check(rq);
	return rq->clock_avg - rq->lost_idle_ns;
}

/*
 * One load-tracking update. The common one, less than a period since the
 * last within the same period, stays inline in 32-bit arithmetic: no
 * decay, no new averages, only the sums grow. The rest goes out of line.
 * unit: load and runnable are 0 or 1 (an entity's), so the sums grow by
 * the time itself, without a multiplication.
 */
template <bool unit = false>
static inline int pelt_update_inline(u64 now, load_avg_record *sa, unsigned long load,
				     unsigned long runnable, int running, u32 weight)
{
	u64 elapsed = now - sa->last_update_time;
	if (likely(!(elapsed >> 32))) {
		u32 delta = u32(elapsed) >> 10;
		if (!delta)
			return 0;
		u32 partial = sa->period_partial + delta;
		if (likely(partial < PELT_PERIOD)) {
			sa->last_update_time += delta << 10;
			sa->period_partial = partial;
			if (load) {
				sa->load_sum += unit ? u64(delta) : u64(load) * delta;
				if (runnable)
					sa->runnable_sum +=
					    unit ? u64(delta << 10) : (u64(runnable) * delta) << 10;
				if (running)
					sa->util_sum += delta << 10;
			}
			return 0;
		}
	}
	return pelt_update_slow(now, sa, load, runnable, running, weight);
}

/*
 * fair_entity_eligible for the queue's running entity. Counted in the sums
 * or not, avg >= key × load comes down to the others' sums: counted, its
 * own key × weight is on both sides.
 */
static inline bool fair_curr_eligible(const cfs_rq *q)
{
	/*
	 * One entity in the tree: the sums are its key × weight and its
	 * weight, and the test comes down to its key being at least the
	 * running entity's (as in fair_queued_eligible).
	 */
	const rbtree_node *root = q->timeline.root.node;
	if (root && !root->left && !root->right) {
		const sched_fair_entity *e = rb_entry(root, sched_fair_entity, tree_node);
		return s64(e->vruntime - q->curr->vruntime) >= 0;
	}
	return q->sum_w_vruntime >= s64(q->curr->vruntime - q->zero_vruntime) * s64(q->sum_weight);
}

/*
 * fair_entity_eligible for an entity in the tree. When it is the one entity
 * there and the running one is queued, the sums are its key × weight and
 * its weight alone, and avg >= key × load comes down to the running
 * entity's key being at least its own: no multiplication.
 */
static inline bool fair_queued_eligible(cfs_rq *q, sched_fair_entity *se)
{
	const sched_fair_entity *curr = q->curr;
	if (curr && curr->on_queue && q->timeline.root.node == &se->tree_node &&
	    !se->tree_node.left && !se->tree_node.right)
		return s64(curr->vruntime - se->vruntime) >= 0; /* keys compared */
	return fair_entity_eligible(q, se);
}

/*
 * fair_avg_vruntime − vruntime for an entity on the queue, found from the
 * sums without moving the zero point: (sums − key × load) / load, rounded
 * towards minus infinity as the average is, so the same difference. Its
 * sign is the entity's eligibility (fair_entity_eligible), given in
 * *eligible.
 */
static inline s64 fair_entity_avg_gap(const cfs_rq *q, const sched_fair_entity *se, bool *eligible)
{
	s64 sums = q->sum_w_vruntime, load = s64(q->sum_weight);
	const sched_fair_entity *curr = q->curr;
	s64 key = s64(se->vruntime - q->zero_vruntime);
	s64 gap;
	if (curr == se && se->on_queue) {
		/* Its own key × weight is on both sides: sums − key × the others' load. */
		gap = sums - key * load;
		load += se->key_weight.weight;
	} else {
		if (curr && curr->on_queue) {
			sums +=
			    s64(curr->vruntime - q->zero_vruntime) * s64(curr->key_weight.weight);
			load += curr->key_weight.weight;
		}
		gap = sums - key * load;
	}
	*eligible = gap >= 0;
	if (unlikely(!load))
		return -key; /* the average is the zero point itself */
	if (gap < 0)
		gap -= load - 1;
	return sched_div_s64(gap, load);
}

/* A fair entity: queued, runnable when not delayed, running as the queue's current one. */
static inline int pelt_entity_update_inline(u64 now, cfs_rq *q, sched_fair_entity *se)
{
	if (!pelt_update_inline<true>(now, &se->avg, se->on_queue, se->on_queue && !se->delayed,
				      q->curr == se, se->load.weight))
		return 0;
	se->avg.util_est &= ~PELT_UTIL_EST_UNCHANGED;
	return 1;
}

static inline int pelt_queue_update_inline(u64 now, cfs_rq *q)
{
	return pelt_update_inline(now, &q->avg, q->load.weight, q->h_nr_runnable,
				  q->curr != nullptr, 1);
}

/* A sleeping task has left its queue: counted as uninterruptible when it counts in the load. */
static inline void sched_sleep_dequeued(run_queue *rq, task_struct *t)
{
	if (t->counts_in_load)
		rq->nr_uninterruptible++;
	t->queue_state = 0;
}

/* A context switch is a quiescent state of RCU; the switch runs with interrupts off. */
static inline void sched_rcu_quiescent(void)
{
	rcu_tiny_quiescent_state_irqs_off_inline();
}

/*
 * mm_switch_for_task with its two commonest switches inline: between two
 * kernel threads next borrows prev's active space and prev's borrowed
 * reference passes on with it, so nothing is parked; between two threads
 * of one process (prev's own space active) the space stays and only next's
 * view of it is set.
 */
[[gnu::always_inline]] static inline mm_struct *sched_mm_switch(task_struct *prev,
								task_struct *next)
{
	if (prev->mm || next->mm) {
		mm_struct *mm = next->mm;
		if (mm == prev->mm && prev->active_mm == mm) {
			next->active_mm = mm;
			ppc_switch_mm(&mm->arch, &mm->arch, next);
			return nullptr;
		}
		return mm_switch_for_task(prev, next);
	}
	next->active_mm = prev->active_mm;
	prev->active_mm = nullptr;
	return nullptr;
}

/*
 * Around a sleep: a work-queue worker tells its pool (which may wake
 * another worker), and a pending block plug is flushed so that the
 * requests it holds are not kept back while the task sleeps.
 */
static inline void sched_before_sleep(task_struct *t)
{
	WARN_ON_ONCE(t->run_state & TASK_RTLOCK_WAIT);
	if (t->flags & TASK_FLAG_WORKER)
		workqueue_worker_sleep_hook(t);
	if (t->plug)
		blk_plug_flush(t->plug, true);
}

static inline void sched_after_sleep(task_struct *t)
{
	if (t->flags & TASK_FLAG_WORKER)
		workqueue_worker_wake_hook(t);
}

/* Adds count runnable tasks; the step from one to more marks the root domain overloaded. */
static inline void add_runnable(run_queue *rq, u32 count)
{
	u32 old = rq->nr_running;
	rq->nr_running = old + count;
	if (old <= 1 && rq->nr_running > 1 && rq->root && !rq->root->overload_mark)
		rq->root->overload_mark = 1;
}

/* The common accounting of a running task: its runtime sum and start; the delta charged. */
static inline s64 charge_entity_runtime(run_queue *rq, sched_fair_entity *se)
{
	u64 now = rq_clock_task(rq);
	s64 delta = s64(now - se->exec_start);
	if (delta <= 0)
		return 0;
	se->exec_start = now;
	se->sum_exec_runtime += u64(delta);
	return delta;
}

/*
 * A charge of run time to the task's cgroup. Tasks of the root cgroups
 * (the initial membership set) are passed over here: the root's figures
 * come from the kernel-wide counters.
 */
static inline void charge_cgroup_runtime(task_struct *t, s64 delta)
{
	cgroup_membership_set *s = load_once(t->cgroup_set);
	if (delta > 0 && s && s != &cgroup_initial_set)
		cgroup_account_exec_time(cgroup_task_dfl(t), u64(delta));
}

/* Marks or clears the run queue's processor in an overload set of its root domain. */
static inline void overload_set_mark(run_queue *rq, u32 *cpus, int *count, bool on)
{
	u32 bit = 1u << rq->cpu;
	if (on == bool(*cpus & bit))
		return;
	if (on) {
		*cpus |= bit;
		(*count)++;
	} else {
		*cpus &= ~bit;
		(*count)--;
	}
}

/* Whether the run queue's stop task exists and is queued. */
static inline bool stop_task_queued(const run_queue *rq)
{
	return rq->stop_task && rq->stop_task->queue_state == 1;
}

/* The run queue of a processor; none for a processor that does not exist. */
static inline run_queue *sched_cpu_run_queue(int cpu)
{
	return cpu == 0 ? &sched_run_queue : nullptr;
}

/*
 * How often a push looks for a target again when the queue it found
 * changed before it was locked.
 */
constexpr int SCHED_PUSH_TRIES = 3;

/* What a class's push search needs: where to look, and whether the queue found takes the task. */
struct push_search {
	const sched_class_ops *cls;
	int (*target_cpu)(run_queue *rq, task_struct *t);
	bool (*still_queued)(const task_struct *t);
	bool (*takes)(run_queue *target, const task_struct *t);
};

/*
 * Finds and locks a run queue for a task pushed off rq; none when the
 * search gives this processor or nothing. Once the queue is locked the
 * task must still be a queued, not running task of the class on rq that
 * may run there, and the queue must still take it; else the search is
 * tried again.
 */
static inline run_queue *sched_find_lock_queue(const push_search *s, task_struct *t, run_queue *rq)
{
	for (int tries = 0; tries < SCHED_PUSH_TRIES; tries++) {
		int cpu = s->target_cpu(rq, t);
		if (cpu < 0 || cpu == rq->cpu)
			return nullptr;
		run_queue *target = sched_cpu_run_queue(cpu);
		if (!target)
			return nullptr;
		run_queue_lock(target);
		if (t->class_ops != s->cls || rq->curr == t || t->queue_state != 1 ||
		    !s->still_queued(t) || !(*t->allowed_cpus_ref & (1u << cpu))) {
			run_queue_unlock(target);
			return nullptr;
		}
		if (s->takes(target, t))
			return target;
		run_queue_unlock(target);
	}
	return nullptr;
}

/* A push target in a mask of candidates: the task's own processor first, else the lowest. */
static inline int sched_mask_target_cpu(u32 mask, int own_cpu)
{
	if (!mask)
		return -1;
	if (mask & (1u << own_cpu))
		return own_cpu;
	return __builtin_ctz(mask);
}

extern struct sched_stop_work sched_push_work;

/* Where a task goes when the CPU chosen for it is not allowed. */
extern "C" int sched_fallback_cpu(task_struct *t, int cpu);
extern "C" void sched_bind_init_thread(task_struct *t);

/* The slots of the classes, gathered into sched_classes by classes.cc. */
void fair_enqueue(run_queue *rq, task_struct *t, unsigned flags);
bool fair_dequeue(run_queue *rq, task_struct *t, unsigned flags);
void fair_leaving(run_queue *rq, task_struct *t);
void fair_left(run_queue *rq, task_struct *t);
void fair_joined(run_queue *rq, task_struct *t);
void fair_yield(run_queue *rq);
bool fair_yield_to(run_queue *rq, task_struct *t);
void fair_check_preempt(run_queue *rq, task_struct *t, int wake_flags);
/* A delayed fair task's wake-up with the fair class on top: enqueue, then check_preempt. */
void fair_wake_delayed(run_queue *rq, task_struct *t, int wake_flags);
/*
 * The whole of such a wake-up under the run-queue lock taken with flags:
 * the clock, fair_wake_delayed, the task marked running, and the lock
 * dropped (interrupts as flags, then the preemption check). True.
 */
bool fair_wake_delayed_unlock(run_queue *rq, task_struct *t, int wake_flags, unsigned long flags);
task_struct *fair_pick(run_queue *rq, void *cookie);
/* The classes' part of a switch from prev to next: prev put back, next set up to run. */
void sched_hand_over(run_queue *rq, task_struct *prev, task_struct *next);
/*
 * fair_pick and, when it finds a task, the hand-over from prev (fair or
 * idle) to it: put_prev and set_next as the switch makes them.
 */
task_struct *fair_pick_switch(run_queue *rq, task_struct *prev);
/*
 * A running fair prev's directed yield to t (fair_yield_to) and, when it
 * yields, fair_pick_switch at once: the task picked (prev when it keeps
 * running), or nullptr when prev did not yield. Only fair tasks are queued.
 */
task_struct *fair_yield_to_switch(run_queue *rq, task_struct *prev, task_struct *t);
/*
 * A sleeping fair prev's dequeue (with the switch's bookkeeping) and then,
 * with only fair tasks queued, fair_pick_switch; nullptr when the core
 * must pick.
 */
task_struct *fair_sleep_pick_switch(run_queue *rq, task_struct *prev, unsigned flags);
void fair_put_prev(run_queue *rq, task_struct *prev, task_struct *next);
void fair_set_next(run_queue *rq, task_struct *t, int first);
void fair_switch(run_queue *rq, task_struct *prev, task_struct *next);
int fair_select_cpu(task_struct *t, int cpu, int wake_flags);
void fair_migrate(task_struct *t, int new_cpu);
void fair_blocked_averages_update(run_queue *rq);
void fair_tick(run_queue *rq, task_struct *curr, int queued);
void fair_update_current(run_queue *rq);
void fair_reweight_task(run_queue *rq, task_struct *t, const entity_weight *lw);
unsigned fair_rr_interval(run_queue *rq, task_struct *t);
void fair_priority_changed(run_queue *rq, task_struct *t, u64 old_key);
void idle_update_current(run_queue *rq);
bool idle_dequeue(run_queue *rq, task_struct *t, unsigned flags);
void idle_check_preempt(run_queue *rq, task_struct *t, int wake_flags);
int idle_pre_pick_balance(run_queue *rq, void *cookie);
task_struct *idle_pick(run_queue *rq, void *cookie);
void idle_put_prev(run_queue *rq, task_struct *prev, task_struct *next);
void idle_set_next(run_queue *rq, task_struct *t, int first);
void idle_tick(run_queue *rq, task_struct *curr, int queued);
void idle_joining(run_queue *rq, task_struct *t);
void idle_priority_changed(run_queue *rq, task_struct *t, u64 old_key);

void rt_enqueue(run_queue *rq, task_struct *t, unsigned flags);
bool rt_dequeue(run_queue *rq, task_struct *t, unsigned flags);
void rt_yield(run_queue *rq);
void rt_check_preempt(run_queue *rq, task_struct *t, int wake_flags);
int rt_pre_pick_balance(run_queue *rq, void *cookie);
task_struct *rt_pick(run_queue *rq, void *cookie);
void rt_put_prev(run_queue *rq, task_struct *prev, task_struct *next);
void rt_set_next(run_queue *rq, task_struct *t, int first);
int rt_select_cpu(task_struct *t, int cpu, int wake_flags);
void rt_online(run_queue *rq);
void rt_offline(run_queue *rq);
run_queue *rt_find_lock_queue(task_struct *t, run_queue *rq);
int rt_lowest_cpu(run_queue *rq, task_struct *t);
void rt_tick(run_queue *rq, task_struct *curr, int queued);
void rt_joined(run_queue *rq, task_struct *t);
void rt_priority_changed(run_queue *rq, task_struct *t, u64 old_key);
unsigned rt_rr_interval(run_queue *rq, task_struct *t);
void rt_update_current(run_queue *rq);
void rt_queue_init(rt_rq *q);
void rt_entity_init(task_struct *t);

extern "C" {
void dl_setup_new(run_queue *rq, dl_entity *e);
void dl_entity_enqueue(run_queue *rq, dl_entity *e, unsigned flags);
void dl_entity_dequeue(run_queue *rq, dl_entity *e, unsigned flags);
void dl_charge(run_queue *rq, dl_entity *e, s64 delta);
u64 dl_reclaim_scale(u64 delta, run_queue *rq, dl_entity *e);
void dl_update_current(run_queue *rq);
void dl_enqueue_task(run_queue *rq, task_struct *t, unsigned flags);
bool dl_dequeue_task(run_queue *rq, task_struct *t, unsigned flags);
void dl_yield(run_queue *rq);
void dl_check_preempt(run_queue *rq, task_struct *t, int wake_flags);
int dl_pre_pick_balance(run_queue *rq, void *cookie);
task_struct *dl_pick(run_queue *rq, void *cookie);
void dl_put_prev(run_queue *rq, task_struct *prev, task_struct *next);
void dl_set_next(run_queue *rq, task_struct *t, int first);
int dl_select_cpu(task_struct *t, int cpu, int wake_flags);
void dl_set_cpus(task_struct *t, void *request);
void dl_tick(run_queue *rq, task_struct *curr, int queued);
void dl_migrate(task_struct *t, int new_cpu);
void dl_left(run_queue *rq, task_struct *t);
void dl_joined(run_queue *rq, task_struct *t);
u64 dl_prio_key(run_queue *rq, task_struct *t);
void dl_priority_changed(run_queue *rq, task_struct *t, u64 old_key);
void dl_entity_timers_init(dl_entity *e);
void dl_queue_init(dl_rq *q);
void dl_online(run_queue *rq);
void dl_offline(run_queue *rq);
int dl_later_cpu(run_queue *rq, task_struct *t);
run_queue *dl_find_lock_queue(task_struct *t, run_queue *rq);
void stop_enqueue(run_queue *rq, task_struct *t, unsigned flags);
bool stop_dequeue(run_queue *rq, task_struct *t, unsigned flags);
void stop_yield(run_queue *rq);
int stop_pre_pick_balance(run_queue *rq, void *cookie);
task_struct *stop_pick(run_queue *rq, void *cookie);
void stop_put_prev(run_queue *rq, task_struct *prev, task_struct *next);
void stop_set_next(run_queue *rq, task_struct *t, int first);
void stop_joining(run_queue *rq, task_struct *t);
void stop_priority_changed(run_queue *rq, task_struct *t, u64 old_key);
}
