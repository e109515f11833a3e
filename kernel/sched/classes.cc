/*
 * The five scheduling classes in priority order: stop, deadline,
 * real-time, fair and idle. The stop class never holds a task here.
 */
#include <norva/bug.h>
#include <norva/sched.h>

#include "sched_internal.h"

namespace
{

// Builds the table that core.cc dispatches through: a builder copies least_class, overwrites the
// slots its class supports and returns the result by value, and sched_classes collects the five
// results. Core tests optional slots such as woken, joined and yield_turn for null, but calls
// pick, tick, put_prev, set_next and update_current untested, so those must be filled. same_cpu is
// the default for select_cpu because sched_exec_balance calls that slot untested too.
int same_cpu(task_struct *, int cpu, int)
{
	return cpu;
}
// sched_tick_event and hrtick_fire call tick without a null test, so a class with no tick work
// still needs a body.
void empty_tick(run_queue *, task_struct *, int) {}
void empty_check_preempt(run_queue *, task_struct *, int) {}
void empty_update_current(run_queue *) {}

/* Each class fills in the slots it has; the rest stay empty. */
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

constexpr sched_class_ops stop_class_ops()
{
	sched_class_ops c = least_class;
	c.enqueue = stop_enqueue;
	c.dequeue = stop_dequeue;
	c.yield_turn = stop_yield;
	c.check_preempt = empty_check_preempt;
	c.pre_pick_balance = stop_pre_pick_balance;
	c.pick = stop_pick;
	c.put_prev = stop_put_prev;
	c.set_next = stop_set_next;
	c.tick = empty_tick;
	c.joining = stop_joining;
	c.priority_changed = stop_priority_changed;
	c.update_current = empty_update_current;
	return c;
}

constexpr sched_class_ops dl_class_ops()
{
	sched_class_ops c = least_class;
	c.enqueue = dl_enqueue_task;
	c.dequeue = dl_dequeue_task;
	c.yield_turn = dl_yield;
	c.check_preempt = dl_check_preempt;
	c.pre_pick_balance = dl_pre_pick_balance;
	c.pick = dl_pick;
	c.put_prev = dl_put_prev;
	c.set_next = dl_set_next;
	c.select_cpu = dl_select_cpu;
	c.migrate = dl_migrate;
	c.online = dl_online;
	c.offline = dl_offline;
	c.find_lock_queue = dl_find_lock_queue;
	c.set_cpus = dl_set_cpus;
	c.tick = dl_tick;
	c.left = dl_left;
	c.joined = dl_joined;
	// sched_requeue_begin saves this key before a change and sched_requeue_end passes it to
	// priority_changed; for a class without the slot, the sign-extended prio is saved instead.
	c.prio_key = dl_prio_key;
	c.priority_changed = dl_priority_changed;
	c.update_current = dl_update_current;
	return c;
}

constexpr sched_class_ops rt_class_ops()
{
	sched_class_ops c = least_class;
	c.enqueue = rt_enqueue;
	c.dequeue = rt_dequeue;
	c.yield_turn = rt_yield;
	c.check_preempt = rt_check_preempt;
	c.pre_pick_balance = rt_pre_pick_balance;
	c.pick = rt_pick;
	c.put_prev = rt_put_prev;
	c.set_next = rt_set_next;
	c.select_cpu = rt_select_cpu;
	c.online = rt_online;
	c.offline = rt_offline;
	c.find_lock_queue = rt_find_lock_queue;
	c.tick = rt_tick;
	c.joined = rt_joined;
	c.priority_changed = rt_priority_changed;
	c.rr_interval = rt_rr_interval;
	c.update_current = rt_update_current;
	return c;
}

/* The fair class's own slots over the least form's. */
constexpr sched_class_ops fair_class_ops()
{
	sched_class_ops c = least_class;
	c.enqueue = fair_enqueue;
	c.dequeue = fair_dequeue;
	c.yield_turn = fair_yield;
	// With this slot empty, as in the other classes, yield_to_by_class yields nothing and returns
	// 0.
	c.yield_turn_to = fair_yield_to;
	c.check_preempt = fair_check_preempt;
	c.pre_pick_balance = nullptr;
	// Core goes round this slot through fair_pick_switch when only fair tasks are runnable, and
	// fair_switch replaces put_prev and set_next between two fair tasks, so a change to one path
	// must be matched in the other.
	c.pick = fair_pick;
	c.put_prev = fair_put_prev;
	c.set_next = fair_set_next;
	c.select_cpu = fair_select_cpu;
	c.migrate = fair_migrate;
	c.tick = fair_tick;
	// Called from finish_switch for a dead task after the run-queue lock is dropped and interrupts
	// are on, so it cannot count on that lock being held.
	c.dead = fair_remove_averages;
	c.leaving = fair_leaving;
	c.left = fair_left;
	c.joined = fair_joined;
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
	// rq_enqueue_task calls this slot untested, so enqueuing a task of this class would call
	// through null.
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

// The order is the priority: class_above compares addresses, so real-time at index 2 outranks fair
// at index 3, and pick_next_task asks from index 0 upwards. sched_boot_init halts on a BUG if the
// class pointers are out of this order.
extern "C" const sched_class_ops sched_classes[SCHED_CLASS_COUNT] = {
    stop_class_ops(), dl_class_ops(), rt_class_ops(), fair_class_ops(), idle_class_ops(),
};
