/*
 * Waiting for grace periods of several RCU flavours at once: each waiter's
 * callback completes its completion.
 */
#pragma once

#include <norva/completion.h>
#include <norva/rcupdate.h>

/* A wait for one grace period of one flavour (rcu_wait_for_gps). */
struct rcu_gp_waiter {
	rcu_callback head;
	completion done;
};

/* A queueing function of one flavour (call_rcu and its like). */
typedef void (*rcu_queue_fn)(rcu_callback *head, rcu_callback_fn func);

extern "C" {
/*
 * Waits for a grace period of each of the n flavours whose queueing
 * function is funcs[i], each once (skip_call_rcu leaves out call_rcu),
 * sleeping in state.
 */
void rcu_wait_for_gps(bool skip_call_rcu, unsigned state, unsigned n, const rcu_queue_fn *funcs,
		      rcu_gp_waiter *waiters);
}

/* One task waiting for a condition that its waker signals. */
struct rcu_task_waiter {
	task_struct *task;
};

extern "C" {
/* Ends the wait: the waiter record forgets its task, which runs on. */
void rcu_waiter_finish(rcu_task_waiter *w);
}
