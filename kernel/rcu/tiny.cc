/*
 * Read-copy update on one processor. A reader is a preemption-disabled
 * section, so once the processor passes a quiescent state (a context
 * switch, user mode, the idle loop) every reader that could see an old
 * version has finished: the callbacks queued until then have passed their
 * grace period and run from soft interrupt 9.
 */
#include <norva/bug.h>
#include <norva/interrupt.h>
#include <norva/printk.h>
#include <norva/rcupdate.h>
#include <norva/rcupdate_wait.h>
#include <norva/sched.h>

#include <asm/irqflags.h>
#include <asm/thread_info.h>

#include "rcu_internal.h"

extern "C" {
constinit rcu_control_block rcu_ctrlblk = {
    .head = nullptr,
    .done_tail = &rcu_ctrlblk.head,
    .current_tail = &rcu_ctrlblk.head,
    .gp_seq = RCU_GP_SEQ_INIT,
};
constinit u32 rcu_scheduler_state;
}

namespace
{

void ask_reschedule(void)
{
	(void)thread_flags_set(running_thread_info(), THREAD_RESCHED);
}

/*
 * Everything queued so far has passed its grace period; soft interrupt 9
 * runs it, from the soft-interrupt thread when this is task context.
 */
void quiescent_locked(void)
{
	if (rcu_ctrlblk.done_tail != rcu_ctrlblk.current_tail) {
		rcu_ctrlblk.done_tail = rcu_ctrlblk.current_tail;
		softirq_raise_irqs_off(RCU_SOFTIRQ);
	}
	rcu_ctrlblk.gp_seq += 2;
}

void wake_waiter(rcu_callback *head)
{
	rcu_gp_waiter *w = record_of(head, rcu_gp_waiter, head);
	complete(&w->done);
}

/* Whether entry i repeats an earlier function or is a skipped call_rcu. */
bool waiter_skipped(bool skip_call_rcu, unsigned i, const rcu_queue_fn *funcs)
{
	if (skip_call_rcu && funcs[i] == call_rcu)
		return true;
	for (unsigned j = 0; j < i; j++)
		if (funcs[j] == funcs[i])
			return true;
	return false;
}

} // namespace

extern "C" {

void rcu_invoke_callback(rcu_callback *head, const char *flavour)
{
	rcu_callback_fn func = head->func;
	if (unlikely(!func)) {
		_printk(KERN_ERR "%s: callback record %p queued without a function, dropped\n",
			flavour, head);
		return;
	}
	head->func = nullptr;
	func(head);
}

void call_rcu(rcu_callback *head, rcu_callback_fn func)
{
	head->next = nullptr;
	head->func = func;
	unsigned long flags = arch_local_irq_save();
	*rcu_ctrlblk.current_tail = head;
	rcu_ctrlblk.current_tail = &head->next;
	arch_local_irq_restore(flags);
	/* The idle task passes no quiescent state until it switches away. */
	if (get_current()->flags & TASK_FLAG_IDLE)
		ask_reschedule();
}

void rcu_tiny_quiescent_state(void)
{
	unsigned long flags = arch_local_irq_save();
	quiescent_locked();
	arch_local_irq_restore(flags);
}

void rcu_tiny_quiescent_state_irqs_off(void)
{
	quiescent_locked();
}

void rcu_tick_check(bool user)
{
	if (user) {
		rcu_tiny_quiescent_state();
		return;
	}
	if (load_once(rcu_ctrlblk.done_tail) != load_once(rcu_ctrlblk.current_tail))
		ask_reschedule();
}

void rcu_softirq_action(void)
{
	unsigned long flags = arch_local_irq_save();
	if (rcu_ctrlblk.done_tail == &rcu_ctrlblk.head) {
		arch_local_irq_restore(flags);
		return;
	}
	rcu_callback *list = rcu_ctrlblk.head;
	rcu_ctrlblk.head = *rcu_ctrlblk.done_tail;
	*rcu_ctrlblk.done_tail = nullptr;
	if (rcu_ctrlblk.current_tail == rcu_ctrlblk.done_tail)
		rcu_ctrlblk.current_tail = &rcu_ctrlblk.head;
	rcu_ctrlblk.done_tail = &rcu_ctrlblk.head;
	arch_local_irq_restore(flags);

	while (list) {
		rcu_callback *next = list->next;
		__builtin_prefetch(next);
		rcu_invoke_callback(list, "rcu");
		list = next;
	}
}

void synchronize_rcu(void)
{
	/* A caller that may block is itself quiescent: no reader is inside a section now. */
	preempt_disable();
	rcu_ctrlblk.gp_seq += 2;
	preempt_enable();
}

void rcu_wait_for_gps(bool skip_call_rcu, unsigned state, unsigned n, const rcu_queue_fn *funcs,
		      rcu_gp_waiter *waiters)
{
	for (unsigned i = 0; i < n; i++) {
		if (waiter_skipped(skip_call_rcu, i, funcs))
			continue;
		completion_init(&waiters[i].done);
		funcs[i](&waiters[i].head, wake_waiter);
	}
	for (unsigned i = 0; i < n; i++) {
		if (waiter_skipped(skip_call_rcu, i, funcs))
			continue;
		int err = wait_for_completion_in_state(&waiters[i].done, state);
		WARN_ON_ONCE(err < 0 && state == TASK_UNINTERRUPTIBLE);
	}
}

void rcu_barrier(void)
{
	/* Callbacks run in queue order: the waiter's runs after every earlier one. */
	static constexpr rcu_queue_fn funcs[] = {call_rcu};
	rcu_gp_waiter waiter;
	rcu_wait_for_gps(false, TASK_UNINTERRUPTIBLE, 1, funcs, &waiter);
}

void rcu_waiter_finish(rcu_task_waiter *w)
{
	store_once(w->task, nullptr);
	store_once(get_current()->run_state, u32(TASK_RUNNING));
}

void rcu_start(void)
{
	softirq_register(RCU_SOFTIRQ, rcu_softirq_action);
}

void rcu_scheduler_starting(void)
{
	rcu_scheduler_state = RCU_SCHEDULER_RUNNING;
}
}
