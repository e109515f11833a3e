/*
 * The five scheduling classes in priority order, and the idle class. The
 * stop, deadline and real-time classes are least forms until their tasks
 * can exist: they never hold a task, so their pick finds none.
 */
#include <norva/bug.h>
#include <norva/sched.h>

#include "sched_internal.h"

namespace
{

/* The higher classes: a task of theirs only counts as runnable. */
void empty_enqueue(run_queue *rq, task_struct *, unsigned)
{
	rq->nr_running++;
}

bool empty_dequeue(run_queue *rq, task_struct *, unsigned)
{
	rq->nr_running--;
	return true;
}

void empty_yield(run_queue *) {}
void empty_check_preempt(run_queue *, task_struct *, int) {}
int empty_pre_pick(run_queue *, void *)
{
	return 0;
}
task_struct *empty_pick(run_queue *, void *)
{
	return nullptr;
}
void empty_put_prev(run_queue *, task_struct *, task_struct *) {}
void empty_set_next(run_queue *, task_struct *, int) {}
int same_cpu(task_struct *, int cpu, int)
{
	return cpu;
}
void empty_set_cpus(task_struct *, void *) {}
void empty_tick(run_queue *, task_struct *, int) {}
void empty_priority_changed(run_queue *, task_struct *, u64) {}
void empty_update_current(run_queue *) {}

constexpr sched_class_ops least_class = {
    .enqueue = empty_enqueue,
    .dequeue = empty_dequeue,
    .yield_turn = empty_yield,
    .yield_turn_to = nullptr,
    .check_preempt = empty_check_preempt,
    .pre_pick_balance = empty_pre_pick,
    .pick = empty_pick,
    .put_prev = empty_put_prev,
    .set_next = empty_set_next,
    .select_cpu = same_cpu,
    .migrate = nullptr,
    .woken = nullptr,
    .set_cpus = empty_set_cpus,
    .online = nullptr,
    .offline = nullptr,
    .find_lock_queue = nullptr,
    .tick = empty_tick,
    .fork = nullptr,
    .dead = nullptr,
    .leaving = nullptr,
    .left = nullptr,
    .joining = nullptr,
    .joined = nullptr,
    .prio_key = nullptr,
    .priority_changed = empty_priority_changed,
    .reweight = nullptr,
    .rr_interval = nullptr,
    .update_current = empty_update_current,
};

/* The fair class's own slots over the least form's. */
constexpr sched_class_ops fair_class_ops()
{
	sched_class_ops c = least_class;
	c.enqueue = fair_enqueue;
	c.dequeue = fair_dequeue;
	c.yield_turn = fair_yield;
	c.yield_turn_to = fair_yield_to;
	c.check_preempt = fair_check_preempt;
	c.pre_pick_balance = nullptr;
	c.pick = fair_pick;
	c.put_prev = fair_put_prev;
	c.set_next = fair_set_next;
	c.select_cpu = fair_select_cpu;
	c.tick = fair_tick;
	c.priority_changed = fair_priority_changed;
	c.reweight = fair_reweight_task;
	c.rr_interval = fair_rr_interval;
	c.update_current = fair_update_current;
	return c;
}

/* The idle class: its one task is the run queue's idle task, never queued. */
constexpr sched_class_ops idle_class_ops()
{
	sched_class_ops c = least_class;
	c.enqueue = nullptr;
	c.dequeue = idle_dequeue;
	c.yield_turn = nullptr;
	c.check_preempt = idle_check_preempt;
	c.pre_pick_balance = idle_pre_pick_balance;
	c.pick = idle_pick;
	c.put_prev = idle_put_prev;
	c.set_next = idle_set_next;
	c.tick = idle_tick;
	c.joining = idle_joining;
	c.priority_changed = idle_priority_changed;
	c.update_current = idle_update_current;
	return c;
}

} // namespace

extern "C" const sched_class_ops sched_classes[SCHED_CLASS_COUNT] = {
    least_class, /* stop */
    least_class, /* deadline */
    least_class, /* real-time */
    fair_class_ops(), idle_class_ops(),
};
