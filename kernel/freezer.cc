/*
 * The freezer's task side: whether a task is to freeze, the refrigerator a
 * task parks itself in, freezing a sleeper in place, and thawing. The
 * suspend sequence's steps that drive it live in kernel/power/process.cc.
 *
 * A task frozen in place keeps the sleeping state it had in its saved
 * state word; a wake-up that arrives while it is frozen is recorded there
 * (the scheduler's wake path marks it running) and turns the thaw into a
 * wake-up.
 */
#include <norva/bug.h>
#include <norva/export.h>
#include <norva/freezer.h>
#include <norva/kthread.h>
#include <norva/oom.h>
#include <norva/sched.h>
#include <norva/signal.h>

extern "C" {

constinit bool freeze_user_requested = false;
constinit bool freeze_kthreads_requested = false;
DEFINE_STATIC_KEY_FALSE(freezer_switch);
constinit unsigned freeze_timeout_ms = 20000;

bool freezing_slow_path(task_struct *t)
{
	if (t->flags & (TASK_FLAG_NO_FREEZE | TASK_FLAG_SUSPENDING))
		return false;
	if (oom_task_is_victim(t))
		return false;
	if (load_once(freeze_kthreads_requested))
		return true;
	return load_once(freeze_user_requested) && !(t->flags & TASK_FLAG_KERNEL_THREAD);
}
KERNEL_EXPORT(freezing_slow_path);

bool __refrigerator(bool check_kthread_stop)
{
	task_struct *me = get_current();
	u32 state = load_once(me->run_state);
	WARN_ON_ONCE(state != TASK_RUNNING && !(state & TASK_NORMAL));
	bool was_frozen = false;
	for (;;) {
		/* The state goes to frozen before the check, so that a thaw in between wakes us. */
		unsigned long flags = arch_local_irq_save();
		store_once(me->run_state, u32(TASK_FROZEN));
		me->saved_run_state = TASK_RUNNING;
		bool stay =
		    task_freeze_requested(me) && !(check_kthread_stop && kthread_should_stop());
		arch_local_irq_restore(flags);
		if (!stay)
			break;
		was_frozen = true;
		schedule();
	}
	store_once(me->run_state, u32(TASK_RUNNING));
	return was_frozen;
}
KERNEL_EXPORT(__refrigerator);

bool set_freezable(void)
{
	task_struct *me = get_current();
	unsigned long flags = arch_local_irq_save();
	me->flags &= ~TASK_FLAG_NO_FREEZE;
	arch_local_irq_restore(flags);
	return freezer_point();
}
KERNEL_EXPORT(set_freezable);

} // extern "C"

namespace
{

/* With the task held still: freezes a suitable sleeper where it sleeps (1). */
int freeze_in_place(task_struct *t, void *)
{
	/* Queued to run (not merely a delayed dequeue) or running: it must come by itself. */
	if ((t->queue_state && !t->se.delayed) || load_once(t->is_on_cpu))
		return 0;
	u32 state = t->run_state;
	if (!(state & (TASK_FREEZABLE | TASK_STOPPED | TASK_TRACED)))
		return 0;
	if (WARN_ON_ONCE((state & TASK_FREEZABLE) && !(state & TASK_NORMAL)))
		return 0;
	t->saved_run_state = state;
	store_once(t->run_state, u32(TASK_FROZEN));
	return 1;
}

/* With the task held still: puts back the state of a task frozen in place (1). */
int restore_saved_state(task_struct *t, void *)
{
	u32 saved = t->saved_run_state;
	if (!(t->run_state & TASK_FROZEN) || saved == TASK_RUNNING)
		return 0;
	store_once(t->run_state, saved);
	t->saved_run_state = TASK_RUNNING;
	return 1;
}

} // namespace

extern "C" {

bool freezer_ask_task(task_struct *t)
{
	if (!task_freeze_requested(t) || task_is_frozen(t))
		return false;
	if (sched_task_call_func(t, freeze_in_place, nullptr))
		return false;
	if (t->flags & TASK_FLAG_KERNEL_THREAD) {
		(void)sched_wake_up_state(t, TASK_NORMAL);
	} else {
		/* A wake-up as for a signal: the task freezes in the signal path. */
		unsigned long flags;
		if (task_sighand_lock(t, &flags)) {
			signal_wake_task(t, false);
			task_sighand_unlock(t, flags);
		}
	}
	return true;
}

void freezer_thaw_task(task_struct *t)
{
	unsigned long flags = arch_local_irq_save();
	if (task_is_frozen(t) && !sched_task_call_func(t, restore_saved_state, nullptr))
		(void)sched_wake_up_state(t, TASK_FROZEN);
	arch_local_irq_restore(flags);
}

void freezer_thaw_process(task_struct *t)
{
	rcu_read_lock();
	signal_state *sig = t->signal;
	list_head *n;
	for (n = sig->thread_head.next; n != &sig->thread_head; n = n->next)
		freezer_thaw_task(static_cast<task_struct *>(record_of(n, task_head, thread_node)));
	rcu_read_unlock();
}

} // extern "C"
