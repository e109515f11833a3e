/*
 * Read-copy update, single-processor form: a reader is a preemption-disabled
 * section; a writer publishes a new version with rcu_assign_pointer and frees
 * the old one after a grace period through call_rcu.
 */
#pragma once

#include <asm/barrier.h>
#include <asm/rcu_hooks.h>
#include <norva/compiler.h>
#include <norva/preempt.h>

/* The record embedded in objects freed after a grace period. */
struct rcu_callback {
	rcu_callback *next;
	void (*func)(rcu_callback *head);
};
static_assert(sizeof(rcu_callback) == 2 * sizeof(void *));

typedef void (*rcu_callback_fn)(rcu_callback *head);

/*
 * The one-processor grace-period state: callbacks in one list, the part up
 * to done_tail has passed its grace period and waits for soft interrupt 9.
 */
struct rcu_control_block {
	rcu_callback *head;
	rcu_callback **done_tail;
	rcu_callback **current_tail;
	u32 gp_seq;
};

/* The grace-period sequence's start: it wraps soon after boot, on purpose. */
#define RCU_GP_SEQ_INIT (0u - 300u)

extern "C" {
void call_rcu(rcu_callback *head, rcu_callback_fn func);
void synchronize_rcu(void);
void rcu_barrier(void);

/* The caller is in a quiescent state: a context switch, the soft-interrupt code. */
void rcu_tiny_quiescent_state(void);
/* The same with external interrupts off already (the switch). */
void rcu_tiny_quiescent_state_irqs_off(void);
/* From every tick; user says the tick interrupted user mode. */
void rcu_tick_check(bool user);
/* Soft interrupt 9: runs the callbacks whose grace period has passed. */
void rcu_softirq_action(void);
/* Start-up: registers soft interrupt 9. */
void rcu_start(void);
/* Start-up: the scheduler is about to run its first task switch. */
void rcu_scheduler_starting(void);

/* 0 before the scheduler runs, RCU_SCHEDULER_RUNNING after. */
extern u32 rcu_scheduler_state;
extern rcu_control_block rcu_ctrlblk;
}

#define RCU_SCHEDULER_RUNNING 2u

/*
 * rcu_tiny_quiescent_state_irqs_off for the switch, with its common case
 * inline: nothing queued since the last quiescent state, so only the
 * grace-period sequence moves on.
 */
static inline void rcu_tiny_quiescent_state_irqs_off_inline(void)
{
	if (rcu_ctrlblk.done_tail == rcu_ctrlblk.current_tail)
		rcu_ctrlblk.gp_seq += 2;
	else
		rcu_tiny_quiescent_state_irqs_off();
}

static inline void rcu_read_lock(void)
{
	preempt_disable();
}

static inline void rcu_read_unlock(void)
{
	preempt_enable();
}

#define rcu_dereference(p)              load_once(p)
#define rcu_dereference_protected(p, c) (p)
#define rcu_dereference_raw(p)          load_once(p)
#define rcu_access_pointer(p)           load_once(p)

/* Publishes v in p: everything written before is visible to a reader that sees v. */
#define rcu_assign_pointer(p, v)      \
	do {                          \
		smp_wmb();            \
		store_once(p, v);     \
		arch_rcu_published(); \
	} while (0)

#define RCU_INIT_POINTER(p, v) store_once(p, v)
