/*
 * The reader switch: readers of a reader/writer lock test it and take
 * their fast path only while it is idle; a writer entering it waits one
 * grace period, after which no reader is still on the fast path.
 */
#pragma once

#include <norva/rcupdate.h>
#include <norva/wait.h>

enum rcu_sync_phase : u32 {
	RCU_SYNC_IDLE = 0,
	RCU_SYNC_ENTERING = 1,
	RCU_SYNC_PASSED = 2,
	RCU_SYNC_EXITING = 3,
	RCU_SYNC_REPLAY = 4,
};

struct rcu_sync_state {
	u32 state;
	u32 writers;
	waitqueue_head gp_wait;
	rcu_callback cb_head;
};

extern "C" {
void rcu_sync_setup(rcu_sync_state *rsp);
void rcu_sync_writer_enter(rcu_sync_state *rsp);
void rcu_sync_writer_exit(rcu_sync_state *rsp);
void rcu_sync_teardown(rcu_sync_state *rsp);
/* The grace-period step; also the callback queued through cb_head. */
void rcu_sync_gp_done(rcu_callback *head);
}

/* Readers may take their fast path only while no writer is near. */
static inline bool rcu_sync_is_idle(const rcu_sync_state *rsp)
{
	return load_once(rsp->state) == RCU_SYNC_IDLE;
}
