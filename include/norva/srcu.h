/*
 * Sleepable RCU, one-processor form: readers may sleep and are counted per
 * index; a grace period flips the index and waits until the readers of
 * the old index have left.
 */
#pragma once

#include <norva/compiler.h>
#include <norva/irq_work.h>
#include <norva/preempt.h>
#include <norva/rcupdate.h>
#include <norva/swait.h>
#include <norva/types.h>
#include <norva/workqueue.h>

struct srcu_struct;

/* A grace-period request made before the SRCU start-up step: listed at most once. */
struct srcu_deferred {
	srcu_struct *next;
	bool queued;
};

struct srcu_struct {
	s16 srcu_lock_nesting[2];
	u8 srcu_gp_running;
	u8 srcu_gp_waiting;
	u32 srcu_idx;     /* even: idle; odd: a grace period runs; +2 per grace period */
	u32 srcu_idx_max; /* the highest cookie requested */
	swait_queue_head srcu_wq;
	rcu_callback *srcu_cb_head;
	rcu_callback **srcu_cb_tail;
	work_item srcu_work;    /* runs the grace periods on the system work queue */
	irq_work srcu_irq_work; /* queues srcu_work from any context */
	srcu_deferred deferred; /* before start-up */
	const char *name;
};

extern "C" {
[[nodiscard]] int init_srcu_struct_generic(srcu_struct *ssp, const char *name, void *key);
void cleanup_srcu_struct(srcu_struct *ssp);
void call_srcu(srcu_struct *ssp, rcu_callback *head, rcu_callback_fn func);
void synchronize_srcu(srcu_struct *ssp);
void __srcu_read_unlock(srcu_struct *ssp, int idx);
/* The cookie of the grace period that covers everything before the call. */
u32 srcu_gp_cookie(srcu_struct *ssp);
/* Runs the grace periods requested of ssp (the work item's body). */
void srcu_drive_gp(srcu_struct *ssp);
/* Runs, in the caller, every request still waiting for the start-up step. */
void srcu_run_deferred(void);
/* Start-up, after the timer wheel: requests made so far go to the system work queue. */
void srcu_init(void);
}

/* A reader that comes while a grace period runs counts on the other index. */
static inline int srcu_read_lock(srcu_struct *ssp)
{
	preempt_disable();
	int idx = int(((load_once(ssp->srcu_idx) + 1) >> 1) & 1);
	store_once(ssp->srcu_lock_nesting[idx], s16(ssp->srcu_lock_nesting[idx] + 1));
	preempt_enable();
	return idx;
}

static inline void srcu_read_unlock(srcu_struct *ssp, int idx)
{
	__srcu_read_unlock(ssp, idx);
}

static inline int init_srcu_struct(srcu_struct *ssp)
{
	return init_srcu_struct_generic(ssp, "srcu", nullptr);
}
