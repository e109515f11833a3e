/*
 * The five scheduling classes in priority order: stop, deadline,
 * real-time, fair and idle. The stop class never holds a task here.
 */
#include <norva/bug.h>
#include <norva/sched.h>

#include "sched_internal.h"

namespace
{

int same_cpu(task_struct *, int cpu, int)
{
	return cpu;
}
void empty_tick(run_queue *, task_struct *, int) {}
void empty_check_preempt(run_queue *, task_struct *, int) {}
void empty_update_current(run_queue *) {}

constexpr sched_class_ops stop_class_ops = {
    .enqueue = stop_enqueue,
    .dequeue = stop_dequeue,
    .yield_turn = stop_yield,
    .yield_turn_to = nullptr,
    .check_preempt = empty_check_preempt,
    .pre_pick_balance = stop_pre_pick_balance,
    .pick = stop_pick,
    .put_prev = stop_put_prev,
    .set_next = stop_set_next,
    .select_cpu = same_cpu,
    .migrate = nullptr,
    .woken = nullptr,
    .set_cpus = sched_affinity_set_cpus,
    .online = nullptr,
    .offline = nullptr,
    .find_lock_queue = nullptr,
    .tick = empty_tick,
    .fork = nullptr,
    .dead = nullptr,
    .leaving = nullptr,
    .left = nullptr,
    .joining = stop_joining,
    .joined = nullptr,
    .prio_key = nullptr,
    .priority_changed = stop_priority_changed,
    .reweight = nullptr,
    .rr_interval = nullptr,
    .update_current = empty_update_current,
};

constexpr sched_class_ops dl_class_ops = {
    .enqueue = dl_enqueue_task,
    .dequeue = dl_dequeue_task,
    .yield_turn = dl_yield,
    .yield_turn_to = nullptr,
    .check_preempt = dl_check_preempt,
    .pre_pick_balance = dl_pre_pick_balance,
    .pick = dl_pick,
    .put_prev = dl_put_prev,
    .set_next = dl_set_next,
    .select_cpu = dl_select_cpu,
    .migrate = nullptr,
    .woken = nullptr,
    .set_cpus = dl_set_cpus,
    .online = nullptr,
    .offline = nullptr,
    .find_lock_queue = nullptr,
    .tick = dl_tick,
    .fork = nullptr,
    .dead = nullptr,
    .leaving = nullptr,
    .left = dl_left,
    .joining = nullptr,
    .joined = dl_joined,
    .prio_key = dl_prio_key,
    .priority_changed = dl_priority_changed,
    .reweight = nullptr,
    .rr_interval = nullptr,
    .update_current = dl_update_current,
};

constexpr sched_class_ops rt_class_ops = {
    .enqueue = rt_enqueue,
    .dequeue = rt_dequeue,
    .yield_turn = rt_yield,
    .yield_turn_to = nullptr,
    .check_preempt = rt_check_preempt,
    .pre_pick_balance = rt_pre_pick_balance,
    .pick = rt_pick,
    .put_prev = rt_put_prev,
    .set_next = rt_set_next,
    .select_cpu = rt_select_cpu,
    .migrate = nullptr,
    .woken = nullptr,
    .set_cpus = sched_affinity_set_cpus,
    .online = rt_online,
    .offline = rt_offline,
    .find_lock_queue = rt_find_lock_queue,
    .tick = rt_tick,
    .fork = nullptr,
    .dead = nullptr,
    .leaving = nullptr,
    .left = nullptr,
    .joining = nullptr,
    .joined = rt_joined,
    .prio_key = nullptr,
    .priority_changed = rt_priority_changed,
    .reweight = nullptr,
    .rr_interval = rt_rr_interval,
    .update_current = rt_update_current,
};

/* The fair and idle classes fill in the slots they have; the rest stay empty. */
constexpr sched_class_ops least_class = {
    .enqueue = nullptr,
    .dequeue = nullptr,
    .yield_turn = nullptr,
    .yield_turn_to = nullptr,
    .check_preempt = nullptr,
    .pre_pick_balance = nullptr,
    .pick = nullptr,
    .put_prev = nullptr,
    .set_next = nullptr,
    .select_cpu = same_cpu,
    .migrate = nullptr,
    .woken = nullptr,
    .set_cpus = sched_affinity_set_cpus,
    .online = nullptr,
    .offline = nullptr,
    .find_lock_queue = nullptr,
    .tick = nullptr,
    .fork = nullptr,
    .dead = nullptr,
    .leaving = nullptr,
    .left = nullptr,
    .joining = nullptr,
    .joined = nullptr,
    .prio_key = nullptr,
    .priority_changed = nullptr,
    .reweight = nullptr,
    .rr_interval = nullptr,
    .update_current = nullptr,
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
    stop_class_ops, dl_class_ops, rt_class_ops, fair_class_ops(), idle_class_ops(),
};
