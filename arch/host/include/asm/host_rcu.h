/*
 * The hosted layer's RCU test driver. Callbacks queued by call_rcu wait
 * until the test ends a grace period (host_rcu_quiescent: a quiescent state,
 * then soft interrupt 9); a publish hook runs a reader at every
 * rcu_assign_pointer. Readers are preemption-disabled sections.
 */
#pragma once

#include <norva/types.h>

/* Runs every queued callback: a quiescent state, then soft interrupt 9. */
extern "C" void host_rcu_quiescent(void);
/* Number of callbacks queued and not yet run. */
extern "C" size_t host_rcu_pending(void);
/* Installs (or, with nullptr, removes) the hook called at every publication. */
extern "C" void host_rcu_set_publish_hook(void (*hook)(void *arg), void *arg);
