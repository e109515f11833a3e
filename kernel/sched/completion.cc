/*
 * Simple wait queues and completions. Every change of a completion's count
 * and of a queue's list happens with interrupts off (complete may be called
 * from an interrupt handler); a waiter sets its state before it drops the
 * lock, so a complete between its test and its sleep only turns it running.
 */
#include <norva/completion.h>
#include <norva/errno.h>

extern "C" {

void __init_swait_queue_head(swait_queue_head *q, const char *, void *)
{
	INIT_LIST_HEAD(&q->entries);
}

void swait_wake_locked(swait_queue_head *q, int wake_flags)
{
	if (list_empty(&q->entries))
		return;
	swait_entry *first = list_first_entry(&q->entries, swait_entry, entry_link);
	sched_wake_task(first->sleeper, TASK_NORMAL, wake_flags);
	list_del_init(&first->entry_link);
}

void swait_wake_one(swait_queue_head *q)
{
	spin_guard_irqsave guard(&q->lock);
	swait_wake_locked(q, 0);
}

void swait_wake_all_locked(swait_queue_head *q)
{
	while (!list_empty(&q->entries))
		swait_wake_locked(q, 0);
}

void swait_prepare(swait_queue_head *q, swait_entry *entry)
{
	entry->sleeper = current;
	if (list_empty(&entry->entry_link))
		list_add_tail(&entry->entry_link, &q->entries);
}

int swait_prepare_event(swait_queue_head *q, swait_entry *entry, int state)
{
	spin_guard_irqsave guard(&q->lock);
	if (signal_ends_sleep(current, u32(state))) {
		list_del_init(&entry->entry_link);
		return -ERESTARTSYS;
	}
	swait_prepare(q, entry);
	store_once(current->run_state, u32(state));
	return 0;
}

void swait_finish_locked(swait_queue_head *, swait_entry *entry)
{
	store_once(current->run_state, u32(TASK_RUNNING));
	if (!list_empty(&entry->entry_link))
		list_del_init(&entry->entry_link);
}

void swait_finish(swait_queue_head *q, swait_entry *entry)
{
	store_once(current->run_state, u32(TASK_RUNNING));
	if (!list_empty(&entry->entry_link)) {
		spin_guard_irqsave guard(&q->lock);
		list_del_init(&entry->entry_link);
	}
}

} // extern "C"

namespace
{

void complete_with(completion *x, int wake_flags)
{
	spin_guard_irqsave guard(&x->swait.lock);
	if (x->done_count != COMPLETION_ALL_DONE)
		x->done_count++;
	swait_wake_locked(&x->swait, wake_flags);
}

/*
 * Waits until a signal can be consumed, a signal ends the sleep or the
 * timeout runs out: the timeout left (at least 1 when signalled), 0 on
 * time-out, -ERESTARTSYS when interrupted.
 */
SCHED_TEXT long completion_wait_common(completion *x, long (*sleep)(long), long timeout,
				       unsigned state)
{
	swait_queue_head *q = &x->swait;
	spin_lock_irq(&q->lock);
	if (!x->done_count) {
		swait_entry wait;
		swait_entry_init(&wait);
		do {
			if (signal_ends_sleep(current, state)) {
				timeout = -ERESTARTSYS;
				break;
			}
			swait_prepare(q, &wait);
			store_once(current->run_state, state);
			spin_unlock_irq(&q->lock);
			timeout = sleep(timeout);
			spin_lock_irq(&q->lock);
		} while (!x->done_count && timeout);
		swait_finish_locked(q, &wait);
		if (!x->done_count) {
			spin_unlock_irq(&q->lock);
			return timeout;
		}
	}
	if (x->done_count != COMPLETION_ALL_DONE)
		x->done_count--;
	spin_unlock_irq(&q->lock);
	return timeout ? timeout : 1;
}

long wait_plain(completion *x, long timeout, unsigned state)
{
	return completion_wait_common(x, schedule_timeout, timeout, state);
}

long wait_io(completion *x, long timeout)
{
	return completion_wait_common(x, io_schedule_timeout, timeout, TASK_UNINTERRUPTIBLE);
}

} // namespace

extern "C" {

SCHED_TEXT long io_schedule_timeout(long timeout)
{
	int old = sched_iowait_begin();
	long left = schedule_timeout(timeout);
	sched_iowait_end(old);
	return left;
}

void complete(completion *x)
{
	complete_with(x, 0);
}

void complete_current_cpu(completion *x)
{
	complete_with(x, WAKE_CURRENT_CPU);
}

void complete_all(completion *x)
{
	spin_guard_irqsave guard(&x->swait.lock);
	x->done_count = COMPLETION_ALL_DONE;
	swait_wake_all_locked(&x->swait);
}

bool completion_try_wait(completion *x)
{
	if (!load_once(x->done_count))
		return false;
	spin_guard_irqsave guard(&x->swait.lock);
	if (!x->done_count)
		return false;
	if (x->done_count != COMPLETION_ALL_DONE)
		x->done_count--;
	return true;
}

bool completion_done(completion *x)
{
	if (!load_once(x->done_count))
		return false;
	/* A complete still inside the completion has finished with it once this lock is ours. */
	spin_guard_irqsave guard(&x->swait.lock);
	return true;
}

void wait_for_completion(completion *x)
{
	(void)wait_plain(x, SLEEP_FOREVER, TASK_UNINTERRUPTIBLE);
}

void wait_for_completion_io(completion *x)
{
	(void)wait_io(x, SLEEP_FOREVER);
}

unsigned long wait_for_completion_io_timed(completion *x, unsigned long timeout)
{
	return (unsigned long)wait_io(x, long(timeout));
}

unsigned long wait_for_completion_timeout(completion *x, unsigned long timeout)
{
	return (unsigned long)wait_plain(x, long(timeout), TASK_UNINTERRUPTIBLE);
}

int wait_for_completion_interruptible(completion *x)
{
	long t = wait_plain(x, SLEEP_FOREVER, TASK_INTERRUPTIBLE);
	return t == -ERESTARTSYS ? int(t) : 0;
}

long wait_for_completion_interruptible_timeout(completion *x, unsigned long timeout)
{
	return wait_plain(x, long(timeout), TASK_INTERRUPTIBLE);
}

int wait_for_completion_killable(completion *x)
{
	long t = wait_plain(x, SLEEP_FOREVER, TASK_KILLABLE);
	return t == -ERESTARTSYS ? int(t) : 0;
}

long wait_for_completion_killable_timed(completion *x, unsigned long timeout)
{
	return wait_plain(x, long(timeout), TASK_KILLABLE);
}

int wait_for_completion_in_state(completion *x, unsigned state)
{
	long t = wait_plain(x, SLEEP_FOREVER, state);
	return t == -ERESTARTSYS ? int(t) : 0;
}

} // extern "C"
