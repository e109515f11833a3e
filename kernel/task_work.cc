/*
 * Task work: pushing callbacks onto a task's list, cancelling one, and the
 * run that takes the whole list until it stays empty. At exit the run
 * closes the list, and later pushes fail.
 */
#include <norva/bug.h>
#include <norva/errno.h>
#include <norva/sched.h>
#include <norva/task_work.h>

#include <asm/current.h>
#include <asm/irqflags.h>

namespace
{

/* The head of an exiting task's list: no more work accepted. */
constinit task_work_entry closed_marker = {nullptr, nullptr};
task_work_entry *const task_work_closed = &closed_marker;

bool head_exchange(task_struct *t, task_work_entry **expected, task_work_entry *value)
{
	return __atomic_compare_exchange_n(&t->task_works, expected, value, false, __ATOMIC_SEQ_CST,
					   __ATOMIC_SEQ_CST);
}

bool match_func(task_work_entry *entry, void *data)
{
	return reinterpret_cast<void *>(entry->func) == data;
}

} // namespace

extern "C" {

int task_work_push(task_struct *t, task_work_entry *entry, int mode)
{
	if (mode == TASK_WORK_NOTIFY_FROM_NMI && WARN_ON_ONCE(t != get_current()))
		return -EINVAL;
	task_work_entry *head = __atomic_load_n(&t->task_works, __ATOMIC_RELAXED);
	do {
		if (head == task_work_closed)
			return -ESRCH;
		entry->next = head;
	} while (!head_exchange(t, &head, entry));

	switch (mode) {
	case TASK_WORK_NOTIFY_NONE:
		break;
	case TASK_WORK_NOTIFY_RESUME:
		if (!(thread_flags_set(&t->thread_info, THREAD_NOTIFY_RESUME) &
		      THREAD_NOTIFY_RESUME))
			sched_kick_task(t);
		break;
	case TASK_WORK_NOTIFY_SIGNAL:
	case TASK_WORK_NOTIFY_SIGNAL_NO_KICK:
		if (!(thread_flags_set(&t->thread_info, THREAD_NOTIFY_SIGNAL) &
		      THREAD_NOTIFY_SIGNAL) &&
		    !sched_wake_up_state(t, TASK_INTERRUPTIBLE) && mode == TASK_WORK_NOTIFY_SIGNAL)
			sched_kick_task(t);
		break;
	case TASK_WORK_NOTIFY_FROM_NMI:
		/* The interrupt return runs the work; no interrupt work item exists yet. */
		thread_flags_set(&t->thread_info, THREAD_NOTIFY_RESUME);
		break;
	default:
		WARN_ON_ONCE(1);
	}
	return 0;
}

task_work_entry *task_work_cancel_matching(task_struct *t,
					   bool (*match)(task_work_entry *entry, void *data),
					   void *data)
{
	if (!__atomic_load_n(&t->task_works, __ATOMIC_RELAXED))
		return nullptr;
	/* Interrupts off stand for the task's priority-inheritance lock on one processor. */
	unsigned long flags = arch_local_irq_save();
	task_work_entry **link = &t->task_works;
	task_work_entry *work = __atomic_load_n(link, __ATOMIC_ACQUIRE);
	task_work_entry *found = nullptr;
	while (work && work != task_work_closed) {
		if (!match(work, data)) {
			link = &work->next;
			work = __atomic_load_n(link, __ATOMIC_ACQUIRE);
			continue;
		}
		if (__atomic_compare_exchange_n(link, &work, work->next, false, __ATOMIC_SEQ_CST,
						__ATOMIC_SEQ_CST)) {
			found = work;
			break;
		}
	}
	arch_local_irq_restore(flags);
	return found;
}

task_work_entry *task_work_cancel_by_func(task_struct *t, void (*func)(task_work_entry *))
{
	return task_work_cancel_matching(t, match_func, reinterpret_cast<void *>(func));
}

void task_work_run_pending(void)
{
	task_struct *t = get_current();
	for (;;) {
		task_work_entry *work = __atomic_load_n(&t->task_works, __ATOMIC_RELAXED);
		task_work_entry *taken;
		do {
			if (work == task_work_closed)
				return;
			taken = work;
			task_work_entry *next_head = nullptr;
			if (!work) {
				if (!(t->flags & TASK_FLAG_EXITING))
					return;
				next_head = task_work_closed;
			}
			if (head_exchange(t, &work, next_head))
				break;
		} while (true);
		if (!taken)
			return;
		/* Waits for a cancel walking the list. */
		arch_local_irq_restore(arch_local_irq_save());
		while (taken) {
			task_work_entry *next = taken->next;
			taken->func(taken);
			taken = next;
		}
	}
}

long personality_call(unsigned value)
{
	task_struct *t = get_current();
	unsigned old = t->personality;
	if (value != 0xffffffffu)
		t->personality = value;
	return old;
}

} // extern "C"
