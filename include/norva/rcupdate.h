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

extern "C" void call_rcu(rcu_callback *head, void (*func)(rcu_callback *head));
extern "C" void synchronize_rcu(void);
extern "C" void rcu_barrier(void);
/* Every tick: a user-mode tick is a quiescent state. */
extern "C" void rcu_tick_check(bool user);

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
