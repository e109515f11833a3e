/*
 * The real-time class: first-in-first-out and round-robin tasks by fixed
 * priority, one list per priority and a bitmap of the non-empty ones. The
 * push and pull passes of a multi-processor design have nothing to move
 * here (every task is allowed on CPU 0 only), so they reduce to their
 * one-processor outcome. Also the round-robin slice and the real-time
 * bandwidth settings, which bound what deadline reservations may take.
 */
#include <norva/init.h>
#include <norva/bug.h>
#include <norva/errno.h>
#include <norva/jiffies.h>
#include <norva/ktime.h>
#include <norva/mutex.h>
#include <norva/posix-timers.h>
#include <norva/sched.h>
#include <norva/sched_classes.h>
#include <norva/signal.h>
#include <norva/sysctl.h>
#include <norva/time64.h>

#include "sched_internal.h"

extern "C" {
int rr_timeslice_ticks = RR_TIMESLICE_DEFAULT;
int rr_timeslice_ms = RR_TIMESLICE_DEFAULT;
int rt_period_us = 1000000;
int rt_runtime_us = 1000000;
}

namespace
{

constexpr int RT_PRIO_DELIMITER = 100;
constexpr int RT_PRIO_NONE = 99;

DEFINE_MUTEX(rr_timeslice_mutex);
DEFINE_MUTEX(rt_bandwidth_mutex);

inline task_struct *task_of_rt(rt_entity *e)
{
	return static_cast<task_struct *>(record_of(e, task_head, rt));
}

inline void bit_set(rt_rq *q, int n)
{
	q->prio_bitmap[n >> 5] |= 1u << (n & 31);
}

inline void bit_clear(rt_rq *q, int n)
{
	q->prio_bitmap[n >> 5] &= ~(1u << (n & 31));
}

inline int first_bit(const rt_rq *q)
{
	for (int w = 0; w < 4; w++)
		if (q->prio_bitmap[w])
			return w * 32 + __builtin_ctz(q->prio_bitmap[w]);
	return 128;
}

/* Save without move: the entity keeps its place in its list. */
inline bool keeps_place(unsigned flags)
{
	return (flags & (QUEUE_ADD_RESTORE | QUEUE_ADD_MOVE)) == QUEUE_ADD_RESTORE;
}

inline bool pinned(const task_struct *t)
{
	return t->allowed_cpu_count <= 1;
}

void top_prio_set(run_queue *rq, int prio)
{
	rt_rq *q = &rq->rt_queue;
	if (q->top_prio == prio)
		return;
	q->top_prio = prio;
	if (rq->is_online && rq->root)
		cpupri_map_set(&rq->root->cpupri, rq->cpu, prio);
}

/* Takes the class's tasks out of the run queue's count. */
void rt_queue_count_out(run_queue *rq)
{
	rt_rq *q = &rq->rt_queue;
	if (!q->counted_in_rq)
		return;
	BUG_ON(!rq->nr_running);
	rq->nr_running -= q->rt_nr_running;
	q->counted_in_rq = 0;
}

void rt_queue_count_in(run_queue *rq)
{
	rt_rq *q = &rq->rt_queue;
	if (q->counted_in_rq || !q->rt_nr_running)
		return;
	add_runnable(rq, q->rt_nr_running);
	q->counted_in_rq = 1;
}

void entity_add(run_queue *rq, task_struct *t, unsigned flags)
{
	rt_rq *q = &rq->rt_queue;
	rt_entity *e = &t->rt;
	int prio = t->prio;
	WARN_ON_ONCE(prio < 0 || prio >= RT_PRIO_LISTS);
	if (prio < 0 || prio >= RT_PRIO_LISTS)
		return;
	if (!keeps_place(flags)) {
		WARN_ON_ONCE(e->listed);
		if (flags & QUEUE_ADD_HEAD)
			list_add(&e->prio_link, &q->prio_lists[prio]);
		else
			list_add_tail(&e->prio_link, &q->prio_lists[prio]);
		bit_set(q, prio);
		e->listed = 1;
	}
	e->queued = 1;
	q->rt_nr_running++;
	if (t->policy == POLICY_ROUND_ROBIN)
		q->rr_count++;
	if (prio < q->top_prio)
		top_prio_set(rq, prio);
}

void entity_remove(run_queue *rq, task_struct *t, unsigned flags)
{
	rt_rq *q = &rq->rt_queue;
	rt_entity *e = &t->rt;
	if (!e->queued)
		return;
	int prio = t->prio;
	if (!keeps_place(flags)) {
		WARN_ON_ONCE(!e->listed);
		list_del_init(&e->prio_link);
		if (list_empty(&q->prio_lists[prio]))
			bit_clear(q, prio);
		e->listed = 0;
	}
	e->queued = 0;
	WARN_ON_ONCE(prio >= RT_PRIO_LISTS || !q->rt_nr_running);
	if (q->rt_nr_running)
		q->rt_nr_running--;
	if (t->policy == POLICY_ROUND_ROBIN && q->rr_count)
		q->rr_count--;
	if (!q->rt_nr_running) {
		top_prio_set(rq, RT_PRIO_NONE);
	} else if (prio <= q->top_prio) {
		WARN_ON_ONCE(prio < q->top_prio);
		int first = first_bit(q);
		top_prio_set(rq, first < RT_PRIO_LISTS ? first : RT_PRIO_NONE);
	}
}

/* The processor's mark in the root domain's real-time overload set. */
void rt_overload_mark(run_queue *rq, bool on)
{
	if (rq->root)
		overload_set_mark(rq, &rq->root->rt_overload_cpus, &rq->root->rt_overload_count,
				  on);
}

void push_add(run_queue *rq, task_struct *t)
{
	rt_rq *q = &rq->rt_queue;
	plist_item *n = &t->rt.push_link;
	if (!plist_node_empty(n))
		plist_remove(n, &q->push_candidates);
	plist_node_init(n, t->prio);
	plist_insert(n, &q->push_candidates);
	if (t->prio < q->top_pushable_prio)
		q->top_pushable_prio = t->prio;
	if (!q->push_overload) {
		q->push_overload = 1;
		rt_overload_mark(rq, true);
	}
}

void push_remove(run_queue *rq, task_struct *t)
{
	rt_rq *q = &rq->rt_queue;
	plist_item *n = &t->rt.push_link;
	if (n->node_list.next == nullptr || plist_node_empty(n))
		return;
	plist_remove(n, &q->push_candidates);
	plist_node_init(n, t->prio);
	if (plist_head_empty(&q->push_candidates)) {
		q->top_pushable_prio = RT_PRIO_NONE;
		if (q->push_overload) {
			q->push_overload = 0;
			rt_overload_mark(rq, false);
		}
	} else {
		q->top_pushable_prio = plist_first(&q->push_candidates)->prio;
	}
}

void rt_requeue(run_queue *rq, task_struct *t, bool head)
{
	rt_entity *e = &t->rt;
	if (!e->queued || !e->listed)
		return;
	list_head *list = &rq->rt_queue.prio_lists[t->prio];
	if (head)
		list_move(&e->prio_link, list);
	else
		list_move_tail(&e->prio_link, list);
}

} // namespace

void rt_update_current(run_queue *rq)
{
	task_struct *curr = rq->curr;
	if (curr->class_ops != rt_class)
		return;
	charge_cgroup_runtime(curr, charge_entity_runtime(rq, &curr->se));
}

void rt_enqueue(run_queue *rq, task_struct *t, unsigned flags)
{
	if (flags & QUEUE_ADD_WAKEUP)
		t->rt.ticks_since_wake = 0;
	rt_queue_count_out(rq);
	entity_remove(rq, t, flags);
	entity_add(rq, t, flags);
	rt_queue_count_in(rq);
	if (rq->curr != t && !pinned(t))
		push_add(rq, t);
}

bool rt_dequeue(run_queue *rq, task_struct *t, unsigned flags)
{
	rt_update_current(rq);
	rt_queue_count_out(rq);
	entity_remove(rq, t, flags);
	rt_queue_count_in(rq);
	push_remove(rq, t);
	return true;
}

void rt_yield(run_queue *rq)
{
	rt_requeue(rq, rq->curr, false);
}

void rt_check_preempt(run_queue *rq, task_struct *t, int)
{
	task_struct *curr = rq->curr;
	if (t->class_ops != rt_class || curr->class_ops != rt_class)
		return;
	if (t->prio < curr->prio) {
		resched_current(rq);
		return;
	}
	/*
	 * Equal priority: the woken task goes first only when it has nowhere
	 * else to run and the current one could go elsewhere. Every task is
	 * pinned on this one-processor system, so the current one keeps running.
	 */
	if (t->prio != curr->prio || task_thread_flag(curr, THREAD_RESCHED) || pinned(curr) ||
	    !rq->root)
		return;
	cpupri_map *cp = &rq->root->cpupri;
	if (!pinned(t) && cpupri_lowest_find(cp, t, nullptr))
		return;
	if (!cpupri_lowest_find(cp, curr, nullptr))
		return;
	rt_requeue(rq, t, true);
	resched_current(rq);
}

int rt_pre_pick_balance(run_queue *rq, void *)
{
	/* The pull pass finds no overloaded processor other than this one. */
	return stop_task_queued(rq) || rq->dl_queue.dl_nr_running != 0 ||
	       rq->rt_queue.counted_in_rq > 0;
}

task_struct *rt_pick(run_queue *rq, void *)
{
	rt_rq *q = &rq->rt_queue;
	if (q->counted_in_rq <= 0)
		return nullptr;
	int idx = first_bit(q);
	BUG_ON(idx >= RT_PRIO_DELIMITER);
	list_head *list = &q->prio_lists[idx];
	if (list_empty(list)) {
		WARN_ON_ONCE(1);
		return nullptr;
	}
	return task_of_rt(record_of(list->next, rt_entity, prio_link));
}

void rt_put_prev(run_queue *rq, task_struct *prev, task_struct *)
{
	rt_update_current(rq);
	(void)pelt_update_rt(pelt_clock_now(rq), rq, 1);
	if (prev->rt.queued && !pinned(prev))
		push_add(rq, prev);
}

void rt_set_next(run_queue *rq, task_struct *t, int first)
{
	if (first == 2)
		return;
	t->se.exec_start = rq_clock_task(rq);
	push_remove(rq, t);
	/* rq->curr is still the task switched out; a fair one's time goes to the server now. */
	if (first == 1 && rq->curr->class_ops != rt_class) {
		(void)pelt_update_rt(pelt_clock_now(rq), rq, 0);
		dl_server_flush(rq);
	}
}

int rt_select_cpu(task_struct *, int cpu, int)
{
	return cpu;
}

void rt_online(run_queue *rq)
{
	if (rq->rt_queue.push_overload)
		rt_overload_mark(rq, true);
	if (rq->root)
		cpupri_map_set(&rq->root->cpupri, rq->cpu, rq->rt_queue.top_prio);
}

void rt_offline(run_queue *rq)
{
	if (rq->rt_queue.push_overload)
		rt_overload_mark(rq, false);
	if (rq->root)
		cpupri_map_set(&rq->root->cpupri, rq->cpu, CPUPRI_INVALID);
}

/*
 * The processor a queued real-time task should be pushed to: one whose most
 * urgent work is less urgent than the task, its own first; -1 for a task
 * allowed on one processor or when there is none.
 */
int rt_lowest_cpu(run_queue *rq, task_struct *t)
{
	if (pinned(t) || !rq->root)
		return -1;
	u32 lowest = 0;
	if (!cpupri_lowest_find(&rq->root->cpupri, t, &lowest))
		return -1;
	return sched_mask_target_cpu(lowest & *t->allowed_cpus_ref, rq->cpu);
}

/*
 * Finds and locks a run queue less urgent than a task pushed off rq; none
 * when the search gives this processor or nothing. After the lock the task
 * must still be a queued, not running real-time task of rq allowed there,
 * and the queue must still be less urgent than it.
 */
run_queue *rt_find_lock_queue(task_struct *t, run_queue *rq)
{
	static constexpr push_search lowest_search = {
	    .cls = rt_class,
	    .target_cpu = rt_lowest_cpu,
	    .still_queued = [](const task_struct *x) { return x->rt.queued != 0; },
	    .takes = [](run_queue *lowest,
			const task_struct *x) { return lowest->rt_queue.top_prio > x->prio; },
	};
	return sched_find_lock_queue(&lowest_search, t, rq);
}

void rt_tick(run_queue *rq, task_struct *t, int)
{
	rt_update_current(rq);
	(void)pelt_update_rt(pelt_clock_now(rq), rq, 1);
	rt_entity *e = &t->rt;
	if (t->signal) {
		const resource_limit &lim = t->signal->rlim[RLIMIT_RTTIME];
		if (lim.cur != ~0ul) {
			if (e->ticks_stamp != jiffies) {
				e->ticks_since_wake++;
				e->ticks_stamp = jiffies;
			}
			/* Past the real-time CPU limit: the CPU-timer pass sends its signal. */
			unsigned long limit = lim.cur < lim.max ? lim.cur : lim.max;
			unsigned long us_per_tick = USEC_PER_SEC / HZ;
			unsigned long ticks = limit / us_per_tick + (limit % us_per_tick != 0);
			if (e->ticks_since_wake > ticks)
				task_cpu_timer_expiry_set(t, t->se.sum_exec_runtime);
		}
	}
	if (t->policy != POLICY_ROUND_ROBIN)
		return;
	if (--e->slice_left)
		return;
	e->slice_left = u32(rr_timeslice_ticks);
	if (e->prio_link.prev != e->prio_link.next) {
		rt_requeue(rq, t, false);
		resched_current(rq);
	}
}

void rt_joined(run_queue *rq, task_struct *t)
{
	if (rq->curr == t) {
		(void)pelt_update_rt(pelt_clock_now(rq), rq, 0);
		return;
	}
	if (t->queue_state && t->prio < rq->curr->prio)
		resched_current(rq);
}

void rt_priority_changed(run_queue *rq, task_struct *t, u64 old_key)
{
	if (!t->queue_state || int(s64(old_key)) == t->prio)
		return;
	if (rq->curr == t) {
		if (t->prio > rq->rt_queue.top_prio)
			resched_current(rq);
	} else if (t->prio < rq->curr->prio) {
		resched_current(rq);
	}
}

unsigned rt_rr_interval(run_queue *, task_struct *t)
{
	return t->policy == POLICY_ROUND_ROBIN ? unsigned(rr_timeslice_ticks) : 0;
}

void rt_queue_init(rt_rq *q)
{
	for (auto &l : q->prio_lists)
		INIT_LIST_HEAD(&l);
	for (auto &w : q->prio_bitmap)
		w = 0;
	bit_set(q, RT_PRIO_DELIMITER);
	q->rt_nr_running = q->rr_count = 0;
	q->top_prio = q->top_pushable_prio = RT_PRIO_NONE;
	q->push_overload = 0;
	plist_head_init(&q->push_candidates);
	q->counted_in_rq = 0;
}

void rt_entity_init(task_struct *t)
{
	rt_entity *e = &t->rt;
	INIT_LIST_HEAD(&e->prio_link);
	e->ticks_since_wake = 0;
	e->ticks_stamp = 0;
	e->slice_left = u32(rr_timeslice_ticks);
	e->queued = e->listed = 0;
	plist_node_init(&e->push_link, PRIO_FAIR_FIRST);
}

extern "C" {

int rr_timeslice_setting_write(const sysctl_table_entry *e, int write, char *buf, size_t *lenp,
			       s64 *ppos)
{
	mutex_lock(&rr_timeslice_mutex);
	int ret = proc_dointvec(e, write, buf, lenp, ppos);
	if (!ret && write) {
		rr_timeslice_ticks = rr_timeslice_ms <= 0
					 ? RR_TIMESLICE_DEFAULT
					 : int(__msecs_to_jiffies(u32(rr_timeslice_ms)));
		if (rr_timeslice_ms <= 0)
			rr_timeslice_ms = RR_TIMESLICE_DEFAULT;
	}
	mutex_unlock(&rr_timeslice_mutex);
	return ret;
}

int rt_bandwidth_setting_write(const sysctl_table_entry *e, int write, char *buf, size_t *lenp,
			       s64 *ppos)
{
	mutex_lock(&rt_bandwidth_mutex);
	domain_rebuild_lock();
	int old_period = rt_period_us, old_runtime = rt_runtime_us;
	int ret = proc_dointvec_minmax(e, write, buf, lenp, ppos);
	if (!ret && write) {
		if (rt_runtime_us != -1 &&
		    (rt_runtime_us > rt_period_us || u64(rt_runtime_us) * 1000 >= (1ull << 44)))
			ret = -EINVAL;
		else
			ret = dl_global_validate();
		if (ret) {
			rt_period_us = old_period;
			rt_runtime_us = old_runtime;
		} else {
			dl_global_apply();
		}
	}
	domain_rebuild_unlock();
	mutex_unlock(&rt_bandwidth_mutex);
	sched_domains_partition(1, nullptr, nullptr);
	return ret;
}

namespace
{
int rt_period_min = 1;
int rt_period_max = 0x7fffffff;
int rt_runtime_min = -1;
} // namespace

const sysctl_table_entry sched_rt_sysctls[3] = {
    {"sched_rt_period_us", &rt_period_us, sizeof(int), 0644, rt_bandwidth_setting_write, nullptr,
     &rt_period_min, &rt_period_max},
    {"sched_rt_runtime_us", &rt_runtime_us, sizeof(int), 0644, rt_bandwidth_setting_write, nullptr,
     &rt_runtime_min, &rt_period_us},
    {"sched_rr_timeslice_ms", &rr_timeslice_ms, sizeof(int), 0644, rr_timeslice_setting_write,
     nullptr, nullptr, nullptr},
};

} // extern "C"

SYSCTL_TABLE_LATE(sched_rt_sysctls_init, "kernel", sched_rt_sysctls, 3);
