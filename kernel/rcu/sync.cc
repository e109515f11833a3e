/*
 * The reader switch: idle -> entering -> passed -> exiting -> idle, with
 * replay when a writer enters and leaves again while the switch is on its
 * way back to idle (one more grace period follows then).
 */
#include <norva/bug.h>
#include <norva/rcu_sync.h>
#include <norva/sched.h>

#include <asm/irqflags.h>

extern "C" {

// Makes readers take a slow path while writers are about, at the cost of one grace period when the
// first writer arrives and another after the last leaves. The first writer waits its period out
// and calls rcu_sync_gp_done directly; the last one queues that same function as a callback. After
// setup, state and writer count change with interrupts off.
void rcu_sync_setup(rcu_sync_state *rsp)
{
	rsp->state = RCU_SYNC_IDLE;
	rsp->writers = 0;
	rsp->cb_head = {};
	init_waitqueue_head(&rsp->gp_wait);
}

void rcu_sync_gp_done(rcu_callback *head)
{
	rcu_sync_state *rsp = record_of(head, rcu_sync_state, cb_head);
	WARN_ON_ONCE(rsp->state == RCU_SYNC_IDLE || rsp->state == RCU_SYNC_PASSED);
	unsigned long flags = arch_local_irq_save();
	if (rsp->writers) {
		rsp->state = RCU_SYNC_PASSED;
		wake_up_all(&rsp->gp_wait);
	} else if (rsp->state == RCU_SYNC_REPLAY) {
		rsp->state = RCU_SYNC_EXITING;
		call_rcu(&rsp->cb_head, rcu_sync_gp_done);
	} else {
		rsp->state = RCU_SYNC_IDLE;
	}
	arch_local_irq_restore(flags);
}

void rcu_sync_writer_enter(rcu_sync_state *rsp)
{
	unsigned long flags = arch_local_irq_save();
	bool was_idle = rsp->state == RCU_SYNC_IDLE;
	if (was_idle) {
		rsp->state = RCU_SYNC_ENTERING;
		WARN_ON_ONCE(rsp->writers);
	}
	rsp->writers++;
	arch_local_irq_restore(flags);
	if (was_idle) {
		synchronize_rcu();
		rcu_sync_gp_done(&rsp->cb_head);
		return;
	}
	// EXITING passes this test too: readers are still on the slow path then, so the writer need
	// not wait.
	wait_event(rsp->gp_wait, load_once(rsp->state) >= RCU_SYNC_PASSED);
}

void rcu_sync_writer_exit(rcu_sync_state *rsp)
{
	WARN_ON_ONCE(load_once(rsp->state) == RCU_SYNC_IDLE);
	unsigned long flags = arch_local_irq_save();
	WARN_ON_ONCE(rsp->writers == 0);
	if (rsp->writers && --rsp->writers == 0) {
		if (rsp->state == RCU_SYNC_PASSED) {
			rsp->state = RCU_SYNC_EXITING;
			call_rcu(&rsp->cb_head, rcu_sync_gp_done);
		} else if (rsp->state == RCU_SYNC_EXITING) {
			// The head is still queued and must not be queued twice; REPLAY makes the pending
			// callback queue it again.
			rsp->state = RCU_SYNC_REPLAY;
		}
	}
	arch_local_irq_restore(flags);
}

void rcu_sync_teardown(rcu_sync_state *rsp)
{
	WARN_ON_ONCE(load_once(rsp->state) == RCU_SYNC_PASSED);
	unsigned long flags = arch_local_irq_save();
	WARN_ON_ONCE(rsp->writers);
	// Without this the pending callback would requeue itself behind the barrier's waiter, and one
	// rcu_barrier would not reach IDLE.
	if (rsp->state == RCU_SYNC_REPLAY)
		rsp->state = RCU_SYNC_EXITING;
	bool busy = rsp->state != RCU_SYNC_IDLE;
	arch_local_irq_restore(flags);
	if (busy) {
		rcu_barrier();
		WARN_ON_ONCE(load_once(rsp->state) != RCU_SYNC_IDLE);
	}
}
}
