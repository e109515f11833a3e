/*
 * The deadline class: constant-bandwidth servers ordered by absolute
 * deadline. An entity runs at most its runtime in every period; one that
 * used it up is throttled until its replenishment timer starts a new
 * instance. The active bandwidth follows the entities that still contend
 * (the contend timer ends it at the 0-lag time of a blocked one). The same
 * rules serve the fair server (bandwidth.cc), which runs fair tasks. With
 * one processor no task is ever pushable, so push and pull move nothing.
 */
#include <norva/bug.h>
#include <norva/errno.h>
#include <norva/hrtimer.h>
#include <norva/math64.h>
#include <norva/percpu.h>
#include <norva/printk.h>
#include <norva/sched.h>
#include <norva/sched_classes.h>
#include <norva/slab.h>
#include <norva/task_create.h>
#include <norva/timekeeping.h>

#include "sched_internal.h"

namespace
{

inline bool before(u64 a, u64 b)
{
	return s64(a - b) < 0;
}

inline task_struct *task_of_dl(dl_entity *e)
{
	return static_cast<task_struct *>(record_of(e, task_head, dl));
}

inline bool is_server(const dl_entity *e)
{
	return e->state_bits & st_server;
}

inline bool boosted(const dl_entity *e)
{
	return e->pi_entity != e;
}

inline bool is_special(const dl_entity *e)
{
	return e->param_flags & DL_FLAG_SPECIAL;
}

inline u64 rq_now(run_queue *rq)
{
	return rq->clock;
}

/* The four bandwidth counters' helpers: never wrap, warn once when they would. */
void bw_add(u64 *v, u64 bw)
{
	u64 old = *v;
	*v += bw;
	WARN_ON_ONCE(*v < old);
}

void bw_sub(u64 *v, u64 bw)
{
	u64 old = *v;
	*v -= bw;
	if (*v > old) {
		WARN_ON_ONCE(1);
		*v = 0;
	}
}

void active_add(dl_rq *q, u64 bw)
{
	bw_add(&q->active_bw, bw);
	WARN_ON_ONCE(q->active_bw > q->queue_bw);
}

void active_sub(dl_rq *q, u64 bw)
{
	bw_sub(&q->active_bw, bw);
	WARN_ON_ONCE(q->active_bw > q->queue_bw);
}

void queue_add(dl_rq *q, u64 bw)
{
	bw_add(&q->queue_bw, bw);
}

void queue_sub(dl_rq *q, u64 bw)
{
	bw_sub(&q->queue_bw, bw);
	WARN_ON_ONCE(q->active_bw > q->queue_bw);
}

void dl_new_period(dl_entity *e, run_queue *rq)
{
	e->deadline = rq_now(rq) + e->pi_entity->param_deadline;
	e->runtime = s64(e->pi_entity->param_runtime);
	if ((e->state_bits & (st_defer | st_defer_running)) == st_defer)
		e->state_bits |= st_throttled | st_defer_armed;
}

/* Whether keeping the current instance at t would exceed the bandwidth. */
bool dl_overflows(dl_entity *e, u64 t)
{
	u64 left = (e->pi_entity->param_deadline >> 10) * (u64(e->runtime) >> 10);
	u64 right = ((e->deadline - t) >> 10) * (e->pi_entity->param_runtime >> 10);
	return before(right, left);
}

void timer_put(dl_entity *e)
{
	if (!is_server(e))
		task_put(task_of_dl(e));
}

/* Cancels a timer; drops the reference it held when it was pending. */
void timer_cancel(dl_entity *e, hrtimer *timer)
{
	if (hrtimer_try_to_cancel(timer) == 1)
		timer_put(e);
}

bool dl_start_replenish_timer(dl_entity *e, run_queue *rq)
{
	u64 act;
	if (e->state_bits & st_defer_armed) {
		WARN_ON_ONCE(!(e->state_bits & st_throttled));
		act = e->deadline - u64(e->runtime);
	} else {
		act = e->deadline - e->param_deadline + e->param_period;
	}
	s64 now = ktime_get();
	act += u64(now) - rq_now(rq);
	if ((s64(act) - now) / 1000 < 0)
		return false;
	if (!hrtimer_is_queued(&e->replenish_timer)) {
		if (!is_server(e))
			task_get(task_of_dl(e));
		hrtimer_start_range_ns(&e->replenish_timer, ktime_t(act), 0,
				       HRTIMER_MODE_ABS | HRTIMER_MODE_HARD);
	}
	return true;
}

void dl_budget_refill(dl_entity *e, run_queue *rq)
{
	dl_entity *pi = e->pi_entity;
	WARN_ON_ONCE(!pi->param_runtime);
	u64 now = rq_now(rq);
	if (!pi->param_deadline || ((e->state_bits & st_defer_armed) && dl_overflows(e, now))) {
		e->deadline = now + pi->param_deadline;
		e->runtime = s64(pi->param_runtime);
	}
	if ((e->state_bits & st_yielded) && e->runtime > 0)
		e->runtime = 0;
	while (e->runtime <= 0 && pi->param_runtime) {
		e->deadline += pi->param_period;
		e->runtime += s64(pi->param_runtime);
	}
	if (before(e->deadline, now)) {
		static bool lag_reported;
		if (!lag_reported) {
			lag_reported = true;
			_printk(KERN_WARNING "sched: DL replenish lagged too much");
		}
		dl_new_period(e, rq);
	}
	e->state_bits &= ~(st_yielded | st_throttled);
	if (e->state_bits & st_defer_armed) {
		e->state_bits &= ~st_defer_armed;
		return;
	}
	if ((e->state_bits & (st_defer | st_defer_running)) == st_defer && !boosted(e) &&
	    before(now, e->deadline - u64(e->runtime))) {
		e->state_bits |= st_defer_armed | st_throttled;
		if (!dl_start_replenish_timer(e, rq)) {
			timer_cancel(e, &e->replenish_timer);
			e->state_bits &= ~(st_defer_armed | st_throttled);
		}
	}
}

void dl_start_contending(dl_entity *e, run_queue *rq, unsigned flags)
{
	dl_rq *q = &rq->dl_queue;
	if (!e->param_runtime)
		return;
	if (flags & QUEUE_ADD_MIGRATED)
		queue_add(q, e->param_bw);
	if (e->state_bits & st_non_contending) {
		e->state_bits &= ~st_non_contending;
		timer_cancel(e, &e->contend_timer);
	} else {
		active_add(q, e->param_bw);
	}
}

/* A task that left the class or died gives its share of the admitted bandwidth back for good. */
void release_task_bw(dl_entity *e, run_queue *rq)
{
	if (rq->root)
		dl_total_sub(&rq->root->dl_bandwidth, e->param_bw, 1);
	dl_clear_params(e);
}

/*
 * The active bandwidth of a blocking (or leaving) entity ends at its 0-lag
 * time: at once when that has passed, else when the contend timer fires.
 * in_class is false for a task that is leaving the class: its dequeue has
 * already taken its share out of both counters of the queue.
 */
void dl_stop_contending(dl_entity *e, run_queue *rq, bool in_class)
{
	dl_rq *q = &rq->dl_queue;
	if (!e->param_runtime || is_special(e))
		return;
	WARN_ON_ONCE(e->state_bits & st_non_contending);
	s64 left = e->runtime >= 0
		       ? s64(div64_u64(u64(e->runtime) * e->param_period, e->param_runtime))
		       : -s64(div64_u64(u64(-e->runtime) * e->param_period, e->param_runtime));
	s64 zerolag = s64(e->deadline - u64(left) - rq_now(rq));
	if (zerolag < 0 || hrtimer_is_queued(&e->contend_timer)) {
		if (!in_class) {
			release_task_bw(e, rq);
			return;
		}
		active_sub(q, e->param_bw);
		if (is_server(e) || task_of_dl(e)->run_state != TASK_DEAD)
			return;
		queue_sub(q, e->param_bw); /* dead in the class: its share leaves the queue too */
		release_task_bw(e, rq);
		return;
	}
	e->state_bits |= st_non_contending;
	if (!is_server(e))
		task_get(task_of_dl(e));
	hrtimer_start_range_ns(&e->contend_timer, ktime_t(zerolag), 0,
			       HRTIMER_MODE_REL | HRTIMER_MODE_HARD);
}

void wakeup_update(dl_entity *e, run_queue *rq)
{
	u64 now = rq_now(rq);
	if (before(e->deadline, now) || dl_overflows(e, now)) {
		if (e->param_deadline == e->param_period &&
		    (e->state_bits & (st_defer | st_defer_running)) !=
			(st_defer | st_defer_running)) {
			e->state_bits &= ~st_defer_running;
			dl_new_period(e, rq);
		} else if (before(e->deadline, now) || boosted(e)) {
			dl_new_period(e, rq);
		} else {
			e->runtime = s64((e->param_density * (e->deadline - now)) >> 20);
		}
		return;
	}
	if ((e->state_bits & (st_server | st_defer | st_defer_running)) == (st_server | st_defer))
		e->state_bits |= st_throttled | st_defer_armed;
}

bool entity_before(const rbtree_node *a, const rbtree_node *b)
{
	return before(record_of(a, dl_entity, tree_node)->deadline,
		      record_of(b, dl_entity, tree_node)->deadline);
}

void heap_record(run_queue *rq, u64 deadline)
{
	if (rq->root)
		dl_heap_set(&rq->root->dl_heap, rq->cpu, deadline);
}

void tree_link(run_queue *rq, dl_entity *e)
{
	dl_rq *q = &rq->dl_queue;
	(void)rb_add_cached(&e->tree_node, &q->deadline_tree, entity_before);
	q->dl_nr_running++;
	if (!is_server(e))
		add_runnable(rq, 1);
	if (!q->earliest_deadline) {
		if (rq->root)
			cpupri_map_set(&rq->root->cpupri, rq->cpu, CPUPRI_HIGHER);
		q->earliest_deadline = e->deadline;
		heap_record(rq, e->deadline);
	} else if (before(e->deadline, q->earliest_deadline)) {
		q->earliest_deadline = e->deadline;
		heap_record(rq, e->deadline);
	}
}

/*
 * The pushable tree: queued, not running deadline tasks allowed on more
 * than one processor, by deadline. Every task is pinned on one processor,
 * so it stays empty here.
 */
bool pushable_before(const rbtree_node *a, const rbtree_node *b)
{
	return before(record_of(a, dl_entity, pushable_node)->deadline,
		      record_of(b, dl_entity, pushable_node)->deadline);
}

void dl_overload_mark(run_queue *rq, bool on)
{
	if (rq->root)
		overload_set_mark(rq, &rq->root->dl_overload_cpus, &rq->root->dl_overload_count,
				  on);
}

void pushable_add(run_queue *rq, task_struct *t)
{
	dl_rq *q = &rq->dl_queue;
	if (!RB_EMPTY_NODE(&t->dl.pushable_node))
		return;
	if (rb_add_cached(&t->dl.pushable_node, &q->pushable_tree, pushable_before))
		q->earliest_pushable = t->dl.deadline;
	if (!q->push_overload) {
		q->push_overload = 1;
		dl_overload_mark(rq, true);
	}
}

void pushable_remove(run_queue *rq, task_struct *t)
{
	dl_rq *q = &rq->dl_queue;
	if (RB_EMPTY_NODE(&t->dl.pushable_node))
		return;
	rb_erase_cached(&t->dl.pushable_node, &q->pushable_tree);
	RB_CLEAR_NODE(&t->dl.pushable_node);
	rbtree_node *first = rb_first_cached(&q->pushable_tree);
	if (first) {
		q->earliest_pushable = record_of(first, dl_entity, pushable_node)->deadline;
	} else {
		q->earliest_pushable = 0;
		if (q->push_overload) {
			q->push_overload = 0;
			dl_overload_mark(rq, false);
		}
	}
}

inline bool may_push(const task_struct *t)
{
	return t->allowed_cpu_count > 1;
}

dl_entity *leftmost(dl_rq *q)
{
	rbtree_node *n = rb_first_cached(&q->deadline_tree);
	return n ? record_of(n, dl_entity, tree_node) : nullptr;
}

} // namespace

extern "C" {

void dl_setup_new(run_queue *rq, dl_entity *e)
{
	WARN_ON_ONCE(boosted(e) || before(rq_now(rq), e->deadline));
	if (e->state_bits & st_throttled)
		return;
	dl_new_period(e, rq);
}

void dl_entity_enqueue(run_queue *rq, dl_entity *e, unsigned flags)
{
	dl_rq *q = &rq->dl_queue;
	u64 now = rq_now(rq);
	WARN_ON_ONCE(!RB_EMPTY_NODE(&e->tree_node));
	if (!RB_EMPTY_NODE(&e->tree_node))
		return;
	if (!(e->state_bits & st_throttled) && e->param_deadline != e->param_period &&
	    before(e->deadline, now) &&
	    before(now, e->deadline - e->param_deadline + e->param_period) && !boosted(e)) {
		/* A constrained deadline already missed: wait for the next period. */
		if (dl_start_replenish_timer(e, rq)) {
			e->state_bits |= st_throttled;
			if (e->runtime > 0)
				e->runtime = 0;
		}
	}
	if (flags & (QUEUE_ADD_RESTORE | DL_QUEUE_MIGRATING)) {
		queue_add(q, e->param_bw);
		active_add(q, e->param_bw);
	}
	if ((e->state_bits & st_throttled) && !(e->state_bits & st_defer) &&
	    !(flags & QUEUE_ADD_REPLENISH)) {
		if (flags & QUEUE_ADD_WAKEUP)
			dl_start_contending(e, rq, flags);
		return;
	}
	if (flags & QUEUE_ADD_WAKEUP) {
		dl_start_contending(e, rq, flags);
		wakeup_update(e, rq);
	} else if (flags & QUEUE_ADD_REPLENISH) {
		dl_budget_refill(e, rq);
	} else if ((flags & QUEUE_ADD_MOVE) && !boosted(e) && before(e->deadline, now)) {
		dl_setup_new(rq, e);
	}
	if (e->state_bits & st_throttled) {
		if (dl_start_replenish_timer(e, rq))
			return;
		timer_cancel(e, &e->replenish_timer);
		e->state_bits &= ~(st_defer_armed | st_throttled);
	}
	tree_link(rq, e);
}

void dl_entity_dequeue(run_queue *rq, dl_entity *e, unsigned flags)
{
	dl_rq *q = &rq->dl_queue;
	if (!RB_EMPTY_NODE(&e->tree_node)) {
		rb_erase_cached(&e->tree_node, &q->deadline_tree);
		RB_CLEAR_NODE(&e->tree_node);
		WARN_ON_ONCE(!q->dl_nr_running);
		if (q->dl_nr_running)
			q->dl_nr_running--;
		if (!is_server(e) && rq->nr_running)
			rq->nr_running--;
		dl_entity *first = leftmost(q);
		if (!first) {
			q->earliest_deadline = q->earliest_pushable = 0;
			if (rq->root)
				dl_heap_clear(&rq->root->dl_heap, rq->cpu, rq->is_online);
			if (rq->root)
				cpupri_map_set(&rq->root->cpupri, rq->cpu, rq->rt_queue.top_prio);
		} else {
			q->earliest_deadline = first->deadline;
			heap_record(rq, first->deadline);
		}
	}
	if (flags & (QUEUE_DEL_SAVE | DL_QUEUE_MIGRATING)) {
		active_sub(q, e->param_bw);
		queue_sub(q, e->param_bw);
	}
	if (flags & QUEUE_DEL_SLEEP)
		dl_stop_contending(e, rq, true);
}

/* Charges delta ns of running (or, for a server, of fair or idle) time to e. */
void dl_charge(run_queue *rq, dl_entity *e, s64 delta)
{
	bool idle = rq->curr == rq->idle_task && !rq->nr_running && !rq->wake_list_pending;
	if (delta <= 0) {
		if (!(e->state_bits & st_yielded))
			return;
		goto throttle_check;
	}
	if ((e->state_bits & (st_server | st_throttled | st_defer)) == (st_server | st_throttled))
		return;
	if (!is_server(e) && (e->param_flags & DL_FLAG_RECLAIM))
		delta = s64(dl_reclaim_scale(u64(delta), rq, e));
	e->runtime -= delta;
	if ((e->state_bits & st_server_idle) && !idle)
		e->state_bits &= ~st_server_idle;
	if ((e->state_bits & (st_throttled | st_defer)) == (st_throttled | st_defer)) {
		if (e->runtime > 0)
			goto throttle_check;
		WARN_ON_ONCE(!is_server(e));
		if ((e->state_bits & st_server_idle) && idle) {
			e->runtime = 0;
			return;
		}
		/* The fair tasks had their share without the server: a new period. */
		e->state_bits &= ~st_defer_running;
		timer_cancel(e, &e->replenish_timer);
		dl_new_period(e, rq);
		if (idle)
			e->state_bits |= st_server_idle;
		WARN_ON_ONCE(!dl_start_replenish_timer(e, rq));
		return;
	}
throttle_check:
	if (e->runtime <= 0) {
		e->state_bits |= st_throttled;
		if (e->param_flags & DL_FLAG_OVERRUN)
			e->state_bits |= st_overrun;
	} else if (e->state_bits & st_yielded) {
		e->state_bits |= st_throttled;
	} else {
		return;
	}
	dl_entity_dequeue(rq, e, 0);
	if (!is_server(e))
		pushable_remove(rq, task_of_dl(e));
	if (boosted(e) || !dl_start_replenish_timer(e, rq)) {
		if (is_server(e) && (e->state_bits & st_defer)) {
			dl_new_period(e, rq);
			(void)dl_start_replenish_timer(e, rq);
		} else if (is_server(e)) {
			dl_entity_enqueue(rq, e, QUEUE_ADD_REPLENISH);
		} else {
			dl_enqueue_task(rq, task_of_dl(e), QUEUE_ADD_REPLENISH);
		}
	}
	if (leftmost(&rq->dl_queue) != e)
		resched_current(rq);
}

u64 dl_reclaim_scale(u64 delta, run_queue *rq, dl_entity *e)
{
	dl_rq *q = &rq->dl_queue;
	u64 inactive = q->queue_bw - q->active_bw;
	u64 u;
	if (inactive + q->spare_bw > q->max_usable_bw - e->param_bw)
		u = e->param_bw;
	else
		u = q->max_usable_bw - inactive - q->spare_bw;
	u = (u * q->reclaim_ratio) >> 8;
	return (delta * u) >> 20;
}

void dl_update_current(run_queue *rq)
{
	task_struct *curr = rq->curr;
	if (curr->class_ops != deadline_class || !curr->queue_state)
		return;
	s64 delta = charge_entity_runtime(rq, &curr->se);
	charge_cgroup_runtime(curr, delta);
	dl_charge(rq, &curr->dl, delta);
}

void dl_enqueue_task(run_queue *rq, task_struct *t, unsigned flags)
{
	dl_entity *e = &t->dl;
	if (boosted(e) && (e->state_bits & st_throttled)) {
		timer_cancel(e, &e->replenish_timer);
		e->state_bits &= ~st_throttled;
	}
	if (!boosted(e) && t->normal_priority >= 0) {
		e->state_bits &= ~st_throttled;
		if (!(flags & QUEUE_ADD_REPLENISH)) {
			static bool reported;
			if (!reported) {
				reported = true;
				_printk(KERN_WARNING
					"sched: DL de-boosted task PID %d: REPLENISH flag missing",
					t->pid);
			}
		}
		return;
	}
	if (t->queue_state == 2)
		flags |= DL_QUEUE_MIGRATING;
	dl_entity_enqueue(rq, e, flags);
	if (rq->curr != t && !(e->state_bits & st_throttled) && may_push(t))
		pushable_add(rq, t);
}

bool dl_dequeue_task(run_queue *rq, task_struct *t, unsigned flags)
{
	dl_update_current(rq);
	if (t->queue_state == 2)
		flags |= DL_QUEUE_MIGRATING;
	dl_entity_dequeue(rq, &t->dl, flags);
	if (!(t->dl.state_bits & st_throttled))
		pushable_remove(rq, t);
	return true;
}

void dl_yield(run_queue *rq)
{
	task_struct *curr = rq->curr;
	curr->dl.state_bits |= st_yielded;
	rq_clock_update(rq);
	dl_update_current(rq);
	rq->clock_flags |= CLOCK_SKIP_REQUESTED;
}

void dl_check_preempt(run_queue *rq, task_struct *t, int)
{
	task_struct *curr = rq->curr;
	if (t->class_ops == deadline_class && curr->class_ops == deadline_class &&
	    before(t->dl.deadline, curr->dl.deadline))
		resched_current(rq);
}

int dl_pre_pick_balance(run_queue *rq, void *)
{
	return stop_task_queued(rq) || rq->dl_queue.dl_nr_running != 0;
}

task_struct *dl_pick(run_queue *rq, void *)
{
	dl_rq *q = &rq->dl_queue;
	rq->active_server = nullptr;
	while (q->dl_nr_running) {
		dl_entity *e = leftmost(q);
		if (!e) {
			WARN_ON_ONCE(1);
			return nullptr;
		}
		if (!is_server(e))
			return task_of_dl(e);
		task_struct *t = e->server_pick(e);
		if (t) {
			rq->active_server = e;
			return t;
		}
		dl_server_deactivate(e);
	}
	return nullptr;
}

void dl_put_prev(run_queue *rq, task_struct *prev, task_struct *)
{
	dl_update_current(rq);
	(void)pelt_update_dl(pelt_clock_now(rq), rq, 1);
	WARN_ON_ONCE(rq->dl_queue.current_entity != &prev->dl);
	rq->dl_queue.current_entity = nullptr;
	if (prev->queue_state && !RB_EMPTY_NODE(&prev->dl.tree_node) && may_push(prev))
		pushable_add(rq, prev);
}

void dl_set_next(run_queue *rq, task_struct *t, int first)
{
	if (first == 2)
		return;
	t->se.exec_start = rq_clock_task(rq);
	pushable_remove(rq, t);
	WARN_ON_ONCE(rq->dl_queue.current_entity);
	rq->dl_queue.current_entity = &t->dl;
	if (first == 1 && rq->curr->class_ops != deadline_class) {
		(void)pelt_update_dl(pelt_clock_now(rq), rq, 0);
		dl_server_flush(rq);
	}
}

int dl_select_cpu(task_struct *, int cpu, int)
{
	return cpu;
}

void dl_set_cpus(task_struct *t, void *request)
{
	auto *req = static_cast<affinity_request *>(request);
	WARN_ON_ONCE(t->policy != POLICY_DEADLINE);
	/* Leaving the root domain altogether takes the reservation out of it. */
	sched_root_domain *rd = sched_run_queue.root;
	if (rd && !(*req->new_mask & rd->span_cpus))
		dl_total_sub(&rd->dl_bandwidth, t->dl.param_bw, __builtin_popcount(rd->span_cpus));
	sched_affinity_common(t, req);
}

void dl_tick(run_queue *rq, task_struct *, int)
{
	dl_update_current(rq);
	(void)pelt_update_dl(pelt_clock_now(rq), rq, 1);
}

/*
 * A waking task that moves to another processor takes its bandwidth off
 * this run queue (every task stays on CPU 0 here).
 */
void dl_migrate(task_struct *t, int new_cpu)
{
	if (t->run_state != TASK_WAKING || new_cpu == sched_run_queue.cpu)
		return;
	run_queue *rq = &sched_run_queue;
	dl_entity *e = &t->dl;
	unsigned long flags = run_queue_lock_irqsave(rq);
	if (e->state_bits & st_non_contending) {
		rq_clock_update(rq);
		active_sub(&rq->dl_queue, e->param_bw);
		e->state_bits &= ~st_non_contending;
		timer_cancel(e, &e->contend_timer);
	}
	queue_sub(&rq->dl_queue, e->param_bw);
	rq->clock_flags &= ~CLOCK_UPDATED;
	run_queue_unlock_irqrestore(rq, flags);
}

/*
 * A task leaving the class gives its reservation back: a queued one at its
 * 0-lag time (its dequeue took it out of the queue's counters), one that is
 * not queued out of the queue's counters now, and out of the admitted total
 * now unless a pending contend timer will do that.
 */
void dl_left(run_queue *rq, task_struct *t)
{
	dl_entity *e = &t->dl;
	dl_rq *q = &rq->dl_queue;
	if (t->queue_state && e->param_runtime) {
		dl_stop_contending(e, rq, false);
	} else if (!t->queue_state) {
		bool timer_pending = e->state_bits & st_non_contending;
		if (timer_pending)
			active_sub(q, e->param_bw);
		queue_sub(q, e->param_bw);
		if (!timer_pending && e->param_runtime)
			release_task_bw(e, rq);
	}
	e->state_bits &= ~st_non_contending;
}

void dl_joined(run_queue *rq, task_struct *t)
{
	dl_entity *e = &t->dl;
	timer_cancel(e, &e->contend_timer);
	if (!t->queue_state) {
		queue_add(&rq->dl_queue, e->param_bw);
		return;
	}
	if (rq->curr == t) {
		(void)pelt_update_dl(pelt_clock_now(rq), rq, 0);
		return;
	}
	if (rq->curr->class_ops == deadline_class)
		dl_check_preempt(rq, t, 0);
	else
		resched_current(rq);
}

u64 dl_prio_key(run_queue *rq, task_struct *t)
{
	if (rq->curr == t)
		dl_update_current(rq);
	return t->dl.deadline;
}

void dl_priority_changed(run_queue *rq, task_struct *t, u64 old_key)
{
	if (!t->queue_state || old_key == t->dl.deadline)
		return;
	if (rq->curr == t) {
		if (rq->dl_queue.earliest_deadline &&
		    before(rq->dl_queue.earliest_deadline, t->dl.deadline))
			resched_current(rq);
	} else if (rq->curr->class_ops != deadline_class ||
		   before(t->dl.deadline, rq->curr->dl.deadline)) {
		resched_current(rq);
	}
}

void dl_clear_params(dl_entity *e)
{
	e->param_runtime = e->param_deadline = e->param_period = 0;
	e->param_bw = e->param_density = 0;
	e->param_flags = 0;
	e->state_bits &= st_server_active | st_server_idle | st_bw_attached | 0x1fffffu;
	e->pi_entity = e;
}

namespace
{
/* The contend timer: the 0-lag time of a blocked entity has come. */
int dl_contend_timer_fired(hrtimer *timer)
{
	dl_entity *e = record_of(timer, dl_entity, contend_timer);
	run_queue *rq = &sched_run_queue;
	unsigned long flags = run_queue_lock_irqsave(rq);
	rq_clock_update(rq);
	task_struct *t = is_server(e) ? nullptr : task_of_dl(e);
	bool pending = e->state_bits & st_non_contending;
	e->state_bits &= ~st_non_contending;
	if (pending)
		active_sub(&rq->dl_queue, e->param_bw);
	if (t && (t->class_ops != deadline_class || t->run_state == TASK_DEAD)) {
		/*
		 * Still marked, the task died in the class and its share leaves
		 * the queue now; one that left the class lost the mark then, and
		 * its dequeue took the share out already.
		 */
		if (pending)
			queue_sub(&rq->dl_queue, e->param_bw);
		release_task_bw(e, rq);
	}
	rq->clock_flags &= ~CLOCK_UPDATED;
	run_queue_unlock_irqrestore(rq, flags);
	if (t)
		task_put(t);
	return HRTIMER_NORESTART;
}

int dl_replenish_timer_fired(hrtimer *timer)
{
	dl_entity *e = record_of(timer, dl_entity, replenish_timer);
	if (is_server(e))
		return dl_server_timer_fired(e);
	task_struct *t = task_of_dl(e);
	run_queue *rq = &sched_run_queue;
	unsigned long flags = run_queue_lock_irqsave(rq);
	if (t->normal_priority < 0 && !boosted(e) && (e->state_bits & st_throttled)) {
		rq_clock_update(rq);
		if (!t->queue_state) {
			dl_budget_refill(e, rq);
		} else {
			dl_enqueue_task(rq, t, QUEUE_ADD_REPLENISH);
			if (rq->curr->class_ops != deadline_class)
				resched_current(rq);
			else
				dl_check_preempt(rq, t, 0);
		}
	}
	rq->clock_flags &= ~CLOCK_UPDATED;
	run_queue_unlock_irqrestore(rq, flags);
	task_put(t);
	return HRTIMER_NORESTART;
}
} // namespace

void dl_entity_timers_init(dl_entity *e)
{
	RB_CLEAR_NODE(&e->tree_node);
	RB_CLEAR_NODE(&e->pushable_node);
	hrtimer_setup(&e->replenish_timer, dl_replenish_timer_fired, CLOCK_MONOTONIC,
		      HRTIMER_MODE_REL | HRTIMER_MODE_HARD);
	hrtimer_setup(&e->contend_timer, dl_contend_timer_fired, CLOCK_MONOTONIC,
		      HRTIMER_MODE_REL | HRTIMER_MODE_HARD);
}

void dl_init_entity(task_struct *t)
{
	dl_entity *e = &t->dl;
	dl_entity_timers_init(e);
	e->state_bits = 0;
	e->runtime = 0;
	e->deadline = 0;
	e->server_rq = nullptr;
	e->server_pick = nullptr;
	dl_clear_params(e);
}

void dl_queue_init(dl_rq *q)
{
	q->deadline_tree = RB_ROOT_CACHED;
	q->pushable_tree = RB_ROOT_CACHED;
	q->dl_nr_running = 0;
	q->earliest_deadline = q->earliest_pushable = 0;
	q->push_overload = 0;
	q->current_entity = nullptr;
	q->active_bw = q->queue_bw = 0;
	dl_rq_bw_init(q);
}

/* The latest-deadline heap: items[0] is the processor with the latest deadline. */
namespace
{

void heap_swap(latest_dl_heap *h, int a, int b)
{
	dl_heap_item *it = h->items;
	int cpu_a = it[a].cpu, cpu_b = it[b].cpu;
	u64 dl_a = it[a].deadline;
	it[a].cpu = cpu_b;
	it[a].deadline = it[b].deadline;
	it[b].cpu = cpu_a;
	it[b].deadline = dl_a;
	it[cpu_b].index = a;
	it[cpu_a].index = b;
}

void heap_sift_up(latest_dl_heap *h, int pos)
{
	while (pos > 0) {
		int parent = (pos - 1) / 2;
		if (!before(h->items[parent].deadline, h->items[pos].deadline))
			break;
		heap_swap(h, parent, pos);
		pos = parent;
	}
}

void heap_sift_down(latest_dl_heap *h, int pos)
{
	for (;;) {
		int later = pos;
		for (int child = 2 * pos + 1; child <= 2 * pos + 2 && child < h->size; child++)
			if (before(h->items[later].deadline, h->items[child].deadline))
				later = child;
		if (later == pos)
			return;
		heap_swap(h, pos, later);
		pos = later;
	}
}

} // namespace

int dl_heap_init(latest_dl_heap *h)
{
	h->size = 0;
	h->free_cpus = 0;
	h->items = static_cast<dl_heap_item *>(kcalloc(NR_CPUS, sizeof(dl_heap_item), GFP_KERNEL));
	if (!h->items)
		return -ENOMEM;
	for (int i = 0; i < NR_CPUS; i++)
		h->items[i].index = -1;
	return 0;
}

void dl_heap_free(latest_dl_heap *h)
{
	kfree(h->items);
	h->items = nullptr;
}

void dl_heap_set(latest_dl_heap *h, int cpu, u64 deadline)
{
	if (!h->items)
		return;
	int pos = h->items[cpu].index;
	if (pos < 0) {
		pos = h->size++;
		h->items[pos].deadline = deadline;
		h->items[pos].cpu = cpu;
		h->items[cpu].index = pos;
		heap_sift_up(h, pos);
	} else {
		u64 old = h->items[pos].deadline;
		h->items[pos].deadline = deadline;
		if (before(old, deadline))
			heap_sift_up(h, pos);
		else
			heap_sift_down(h, pos);
	}
	h->free_cpus &= ~(1u << cpu);
}

void dl_heap_clear(latest_dl_heap *h, int cpu, bool online)
{
	if (!h->items)
		return;
	int pos = h->items[cpu].index;
	if (pos >= 0) {
		int last = --h->size;
		if (pos != last) {
			u64 old = h->items[pos].deadline;
			int moved = h->items[last].cpu;
			h->items[pos].deadline = h->items[last].deadline;
			h->items[pos].cpu = moved;
			h->items[moved].index = pos;
			if (before(old, h->items[pos].deadline))
				heap_sift_up(h, pos);
			else
				heap_sift_down(h, pos);
		}
		h->items[cpu].index = -1;
	}
	if (online)
		h->free_cpus |= 1u << cpu;
	else
		h->free_cpus &= ~(1u << cpu);
}

/* A processor the task would run on at once: one with no deadline work, or the latest. */
int dl_heap_find(latest_dl_heap *h, task_struct *t, u32 *later_mask)
{
	u32 allowed = *t->allowed_cpus_ref;
	u32 free = h->free_cpus & allowed;
	if (free) {
		if (later_mask)
			*later_mask = free;
		return 1;
	}
	if (!h->size)
		return 0;
	int root_cpu = h->items[0].cpu;
	if (!(allowed & (1u << root_cpu)) || !before(t->dl.deadline, h->items[0].deadline))
		return 0;
	if (later_mask)
		*later_mask = 1u << root_cpu;
	return 1;
}

/*
 * The processor a queued deadline task should be pushed to: one with no
 * deadline work or with a later deadline than the task's, its own first;
 * -1 for a task allowed on one processor or when there is none.
 */
int dl_later_cpu(run_queue *rq, task_struct *t)
{
	if (t->allowed_cpu_count <= 1 || !rq->root)
		return -1;
	u32 later = 0;
	if (!dl_heap_find(&rq->root->dl_heap, t, &later))
		return -1;
	return sched_mask_target_cpu(later & *t->allowed_cpus_ref, rq->cpu);
}

/*
 * Finds and locks a run queue with a later deadline for a task pushed off
 * rq; none when the search gives this processor or nothing. After the lock
 * the task must still be a queued, not running deadline task of rq allowed
 * there, and the queue must still be later than it.
 */
run_queue *dl_find_lock_queue(task_struct *t, run_queue *rq)
{
	static constexpr push_search later_search = {
	    .cls = deadline_class,
	    .target_cpu = dl_later_cpu,
	    .still_queued = [](const task_struct *x) { return !RB_EMPTY_NODE(&x->dl.tree_node); },
	    .takes =
		[](run_queue *later, const task_struct *x) {
			const dl_rq *q = &later->dl_queue;
			return !q->dl_nr_running || before(x->dl.deadline, q->earliest_deadline);
		},
	};
	return sched_find_lock_queue(&later_search, t, rq);
}

void dl_online(run_queue *rq)
{
	if (rq->dl_queue.push_overload)
		dl_overload_mark(rq, true);
	if (!rq->root)
		return;
	if (rq->dl_queue.dl_nr_running)
		dl_heap_set(&rq->root->dl_heap, rq->cpu, rq->dl_queue.earliest_deadline);
	else
		dl_heap_clear(&rq->root->dl_heap, rq->cpu, true);
}

void dl_offline(run_queue *rq)
{
	if (rq->dl_queue.push_overload)
		dl_overload_mark(rq, false);
	if (rq->root)
		dl_heap_clear(&rq->root->dl_heap, rq->cpu, false);
}

} // extern "C"
