/*
 * Sleepable RCU on one processor. Readers count themselves on one of two
 * indexes; a grace period moves new readers to the other index and sleeps
 * until the old one's count drops to zero, then runs the callbacks taken
 * at its start with soft interrupts held off.
 *
 * Grace periods run from a work item on the system work queue, which an
 * interrupt-work item queues so that a request may come from any context.
 * Requests made before the SRCU start-up step wait on the deferred list,
 * which the step hands to the work queue.
 */
#include <norva/bug.h>
#include <norva/completion.h>
#include <norva/errno.h>
#include <norva/init.h>
#include <norva/interrupt.h>
#include <norva/irq_work.h>
#include <norva/printk.h>
#include <norva/rcupdate_wait.h>
#include <norva/sched.h>
#include <norva/spinlock.h>
#include <norva/srcu.h>
#include <norva/workqueue.h>

#include <asm/irqflags.h>
#include <asm/thread_info.h>

#include "rcu_internal.h"

namespace
{

/* A grace period re-checks its readers this often while it waits (100 ms). */
constexpr long READER_POLL_JIFFIES = 100;

constinit bool srcu_started;
constinit srcu_struct *deferred_head;
constinit srcu_struct **deferred_tail = &deferred_head;

/* Wrap-safe: a is before b. */
bool idx_before(u32 a, u32 b)
{
	return s32(a - b) < 0;
}

/* Lists a request made before start-up, once. */
void queue_deferred(srcu_struct *ssp)
{
	unsigned long flags = arch_local_irq_save();
	if (!ssp->deferred.queued) {
		ssp->deferred.queued = true;
		ssp->deferred.next = nullptr;
		*deferred_tail = ssp;
		deferred_tail = &ssp->deferred.next;
	}
	arch_local_irq_restore(flags);
}

srcu_struct *take_deferred(void)
{
	unsigned long flags = arch_local_irq_save();
	srcu_struct *ssp = deferred_head;
	if (ssp) {
		deferred_head = ssp->deferred.next;
		if (!deferred_head)
			deferred_tail = &deferred_head;
		ssp->deferred.queued = false;
	}
	arch_local_irq_restore(flags);
	return ssp;
}

void srcu_work_fn(work_item *work)
{
	srcu_drive_gp(record_of(work, srcu_struct, srcu_work));
}

/* In hard-interrupt context: the work queue takes the item from here. */
void srcu_tiny_irq_work(irq_work *work)
{
	(void)schedule_work(&record_of(work, srcu_struct, srcu_irq_work)->srcu_work);
}

void srcu_request_gp(srcu_struct *ssp)
{
	u32 cookie = srcu_gp_cookie(ssp);
	if (!idx_before(load_once(ssp->srcu_idx_max), cookie))
		return;
	store_once(ssp->srcu_idx_max, cookie);
	if (load_once(ssp->srcu_gp_running))
		return;
	if (load_once(srcu_started))
		(void)irq_work_queue(&ssp->srcu_irq_work);
	else
		queue_deferred(ssp);
}

/* Sleeps until the readers of index i have left, re-checking every 100 ms. */
void wait_for_readers(srcu_struct *ssp, unsigned i)
{
	while (load_once(ssp->srcu_lock_nesting[i])) {
		swait_entry wait;
		swait_entry_init(&wait);
		int err = swait_prepare_event(&ssp->srcu_wq, &wait, TASK_UNINTERRUPTIBLE);
		WARN_ON_ONCE(err < 0);
		if (load_once(ssp->srcu_lock_nesting[i]))
			(void)schedule_timeout(READER_POLL_JIFFIES);
		swait_finish(&ssp->srcu_wq, &wait);
	}
}

void wake_grace_period_done(rcu_callback *head)
{
	complete(&record_of(head, rcu_gp_waiter, head)->done);
}

} // namespace

extern "C" {

int init_srcu_struct_generic(srcu_struct *ssp, const char *name, void *)
{
	ssp->srcu_lock_nesting[0] = ssp->srcu_lock_nesting[1] = 0;
	ssp->srcu_gp_running = ssp->srcu_gp_waiting = 0;
	ssp->srcu_idx = ssp->srcu_idx_max = 0;
	__init_swait_queue_head(&ssp->srcu_wq, "&ssp->srcu_wq", nullptr);
	ssp->srcu_cb_head = nullptr;
	ssp->srcu_cb_tail = &ssp->srcu_cb_head;
	work_init(&ssp->srcu_work, srcu_work_fn);
	ssp->srcu_irq_work = IRQ_WORK_INIT(srcu_tiny_irq_work);
	ssp->deferred = {};
	ssp->name = name;
	return 0;
}

u32 srcu_gp_cookie(srcu_struct *ssp)
{
	return (load_once(ssp->srcu_idx) + 3) & ~1u;
}

void call_srcu(srcu_struct *ssp, rcu_callback *head, rcu_callback_fn func)
{
	head->next = nullptr;
	head->func = func;
	preempt_disable();
	unsigned long flags = arch_local_irq_save();
	*ssp->srcu_cb_tail = head;
	ssp->srcu_cb_tail = &head->next;
	arch_local_irq_restore(flags);
	srcu_request_gp(ssp);
	preempt_enable();
}

void srcu_drive_gp(srcu_struct *ssp)
{
	preempt_disable();
	if (ssp->srcu_gp_running || !idx_before(ssp->srcu_idx, ssp->srcu_idx_max)) {
		preempt_enable();
		return;
	}
	ssp->srcu_gp_running = 1;
	unsigned long flags = arch_local_irq_save();
	rcu_callback *list = ssp->srcu_cb_head;
	ssp->srcu_cb_head = nullptr;
	ssp->srcu_cb_tail = &ssp->srcu_cb_head;
	arch_local_irq_restore(flags);
	unsigned i = (ssp->srcu_idx >> 1) & 1;
	store_once(ssp->srcu_idx,
		   ssp->srcu_idx + 1); /* odd: new readers count on the other index */
	store_once(ssp->srcu_gp_waiting, u8(1));
	preempt_enable();

	wait_for_readers(ssp, i);

	preempt_disable();
	store_once(ssp->srcu_gp_waiting, u8(0));
	store_once(ssp->srcu_idx, ssp->srcu_idx + 1);
	preempt_enable();

	/* Soft interrupts held off around the callbacks. */
	preempt_count_add(SOFTIRQ_DISABLE_OFFSET);
	while (list) {
		rcu_callback *next = list->next;
		rcu_invoke_callback(list, "srcu");
		list = next;
	}
	preempt_count_sub(SOFTIRQ_DISABLE_OFFSET);

	preempt_disable();
	store_once(ssp->srcu_gp_running, u8(0));
	bool again = idx_before(ssp->srcu_idx, load_once(ssp->srcu_idx_max));
	preempt_enable();
	if (again) {
		if (load_once(srcu_started))
			(void)schedule_work(&ssp->srcu_work);
		else
			queue_deferred(ssp);
	}
}

void __srcu_read_unlock(srcu_struct *ssp, int idx)
{
	preempt_disable();
	s16 left = s16(ssp->srcu_lock_nesting[idx] - 1);
	store_once(ssp->srcu_lock_nesting[idx], left);
	/* Only task context with interrupts on wakes; otherwise the 100 ms poll notices. */
	if (!left && load_once(ssp->srcu_gp_waiting) && !(preempt_count() & PCOUNT_IN_INTERRUPT) &&
	    !arch_irqs_disabled_flags(arch_local_save_flags()))
		swait_wake_one(&ssp->srcu_wq);
	preempt_enable();
}

void synchronize_srcu(srcu_struct *ssp)
{
	/* Before the scheduler runs no reader can be waiting. */
	if (load_once(rcu_scheduler_state) != RCU_SCHEDULER_RUNNING)
		return;
	rcu_gp_waiter w;
	completion_init(&w.done);
	call_srcu(ssp, &w.head, wake_grace_period_done);
	wait_for_completion(&w.done);
}

void cleanup_srcu_struct(srcu_struct *ssp)
{
	WARN_ON(ssp->srcu_lock_nesting[0] || ssp->srcu_lock_nesting[1]);
	if (load_once(srcu_started)) {
		irq_work_wait_idle(&ssp->srcu_irq_work);
		(void)flush_work(&ssp->srcu_work);
	}
	WARN_ON(ssp->srcu_gp_running);
	WARN_ON(ssp->srcu_gp_waiting);
	WARN_ON(ssp->srcu_cb_head);
	WARN_ON(&ssp->srcu_cb_head != ssp->srcu_cb_tail);
	WARN_ON(ssp->srcu_idx != ssp->srcu_idx_max);
	WARN_ON(ssp->srcu_idx & 1);
}

void srcu_run_deferred(void)
{
	while (srcu_struct *ssp = take_deferred())
		srcu_drive_gp(ssp);
}

void srcu_init(void)
{
	store_once(srcu_started, true);
	while (srcu_struct *ssp = take_deferred())
		(void)schedule_work(&ssp->srcu_work);
}
}
