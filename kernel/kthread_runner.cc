/*
 * Kernel-thread runners: a thread that runs queued items one by one in
 * queueing order, with delayed items on a timer, flushes by an on-stack
 * flush item, and a cancel that waits for a running item. The runner's
 * lock is interrupts off (one processor).
 */
#include <norva/bug.h>
#include <norva/completion.h>
#include <norva/err.h>
#include <norva/errno.h>
#include <norva/jiffies.h>
#include <norva/kthread.h>
#include <norva/sched.h>
#include <norva/slab.h>
#include <norva/sprintf.h>

#include <asm/current.h>
#include <asm/irqflags.h>

#include <stdarg.h>

namespace
{

// It sits on the stack of the task that flushes, so that task may not leave its frame before done
// is completed.
struct flush_item {
	kthread_runner_work work;
	completion done;
};

void flush_item_fn(kthread_runner_work *w)
{
	complete(&record_of(w, flush_item, work)->done);
}

int runner_main(void *arg)
{
	auto *runner = static_cast<kthread_runner *>(arg);
	WARN_ON(runner->task && runner->task != current);
	runner->task = current;
	for (;;) {
		// The state is set before the stop flag and the list are looked at. A wake-up that comes
		// between those checks and schedule() sets the task running again, so it is not slept
		// through.
		store_once(current->run_state, u32(TASK_INTERRUPTIBLE));
		// Stop is checked ahead of the list, so items still queued at this point are not run. A
		// caller that wants them run has to flush first, as kthread_runner_destroy does.
		if (kthread_should_stop()) {
			store_once(current->run_state, u32(TASK_RUNNING));
			unsigned long flags = arch_local_irq_save();
			runner->task = nullptr;
			arch_local_irq_restore(flags);
			return 0;
		}
		unsigned long flags = arch_local_irq_save();
		kthread_runner_work *work =
		    list_first_entry_or_null(&runner->work_list, kthread_runner_work, node);
		if (work)
			list_del_init(&work->node);
		// Unlinking and recording share one interrupts-off section, so a cancel finds the item
		// either queued or running and never in between. With an empty list this stores null,
		// which insert_work takes as idle.
		runner->current_work = work;
		arch_local_irq_restore(flags);
		if (work) {
			store_once(current->run_state, u32(TASK_RUNNING));
			// The loop does not touch the item once its function returns. current_work keeps the
			// address until the next round, but it is only compared, not followed.
			work->func(work);
		} else {
			schedule();
		}
	}
}

/* Links the item at pos (interrupts off) and wakes an idle runner. */
void insert_work(kthread_runner *runner, kthread_runner_work *work, list_head *pos)
{
	WARN_ON_ONCE(!list_empty(&work->node));
	WARN_ON_ONCE(work->runner && work->runner != runner);
	list_add_tail(&work->node, pos);
	work->runner = runner;
	// No wake-up is needed while an item runs, because the loop looks at the list again before it
	// sleeps.
	if (!runner->current_work && runner->task)
		(void)wake_up_process(runner->task);
}

// An item that waits for its timer is linked too, so it is refused just like one that waits for
// its turn.
bool queuable(kthread_runner_work *work)
{
	return list_empty(&work->node) && !work->canceling;
}

} // namespace

extern "C" {

void kthread_runner_delayed_work_init(kthread_runner_delayed_work *dw, kthread_runner_fn fn)
{
	kthread_runner_work_init(&dw->work, fn);
	timer_setup(&dw->timer, kthread_runner_delayed_timer, TIMER_IRQSAFE);
}

kthread_runner *kthread_runner_create(unsigned flags, int node, const char *namefmt, ...)
{
	auto *runner = static_cast<kthread_runner *>(kzalloc(sizeof(kthread_runner), GFP_KERNEL));
	if (!runner)
		return error_ptr<kthread_runner>(-ENOMEM);
	runner->flags = flags;
	INIT_LIST_HEAD(&runner->work_list);
	INIT_LIST_HEAD(&runner->delayed_work_list);
	char name[64];
	va_list args;
	va_start(args, namefmt);
	(void)vsnprintf_clamped(name, sizeof(name), namefmt, args);
	va_end(args);
	// The name is already formatted; passing it through %s keeps a percent sign in it from being
	// read as a format.
	task_struct *t = kthread_create_on_node(runner_main, runner, node, "%s", name);
	if (is_error_ptr(t)) {
		kfree(runner);
		return error_ptr<kthread_runner>(int(ptr_error(t)));
	}
	runner->task = t;
	return runner;
}

bool kthread_runner_queue(kthread_runner *runner, kthread_runner_work *work)
{
	unsigned long flags = arch_local_irq_save();
	bool ret = queuable(work);
	if (ret)
		insert_work(runner, work, &runner->work_list);
	arch_local_irq_restore(flags);
	return ret;
}

void kthread_runner_delayed_timer(timer_list *t)
{
	auto *dw = record_of(t, kthread_runner_delayed_work, timer);
	kthread_runner_work *work = &dw->work;
	kthread_runner *runner = work->runner;
	if (WARN_ON_ONCE(!runner))
		return;
	unsigned long flags = arch_local_irq_save();
	// The item leaves the delayed list even when a cancel holds it back, and is then linked
	// nowhere.
	list_del_init(&work->node);
	if (!work->canceling)
		insert_work(runner, work, &runner->work_list);
	arch_local_irq_restore(flags);
}

static void queue_delayed(kthread_runner *runner, kthread_runner_delayed_work *dw,
			  unsigned long delay)
{
	if (!delay) {
		insert_work(runner, &dw->work, &runner->work_list);
		return;
	}
	WARN_ON_ONCE(dw->timer.function != kthread_runner_delayed_timer);
	list_add(&dw->work.node, &runner->delayed_work_list);
	dw->work.runner = runner;
	(void)mod_timer(&dw->timer, jiffies + delay);
}

bool kthread_runner_mod_delayed(kthread_runner *runner, kthread_runner_delayed_work *dw,
				unsigned long delay)
{
	kthread_runner_work *work = &dw->work;
	unsigned long flags = arch_local_irq_save();
	bool ret = false;
	// Without a runner the item has never been queued, so there is no timer to stop and nothing to
	// wait for.
	if (!work->runner) {
		queue_delayed(runner, dw, delay);
		arch_local_irq_restore(flags);
		return false;
	}
	WARN_ON_ONCE(work->runner != runner);
	// The raised count stops the timer function and kthread_runner_queue from queueing the item
	// while interrupts are on again. They have to be on, since timer_delete_sync may wait for a
	// timer function that is still running.
	work->canceling++;
	arch_local_irq_restore(flags);
	(void)timer_delete_sync(&dw->timer);
	flags = arch_local_irq_save();
	work->canceling--;
	if (work->canceling) {
		ret = true; /* someone else cancels it */
	} else {
		// True means the item was still pending and has been moved; false means it was idle or had
		// already started.
		ret = !list_empty(&work->node);
		list_del_init(&work->node);
		queue_delayed(runner, dw, delay);
	}
	arch_local_irq_restore(flags);
	return ret;
}

void kthread_runner_flush_item(kthread_runner_work *work)
{
	kthread_runner *runner = work->runner;
	if (!runner)
		return;
	flush_item fl;
	kthread_runner_work_init(&fl.work, flush_item_fn);
	completion_init(&fl.done);
	unsigned long flags = arch_local_irq_save();
	// The flush item goes right behind a queued item, or to the head of the list when the item is
	// running. With A, B and C queued, flushing A gives A, flush, B, C, so the caller does not
	// wait for B and C.
	bool noop = false;
	if (!list_empty(&work->node))
		insert_work(runner, &fl.work, work->node.next);
	else if (runner->current_work == work)
		insert_work(runner, &fl.work, runner->work_list.next);
	else
		noop = true;
	arch_local_irq_restore(flags);
	if (!noop)
		wait_for_completion(&fl.done);
}

// Waits for the items queued so far and the one running. Delayed items whose timer has not fired
// are not on this list and are not waited for.
void kthread_runner_flush(kthread_runner *runner)
{
	flush_item fl;
	kthread_runner_work_init(&fl.work, flush_item_fn);
	completion_init(&fl.done);
	(void)kthread_runner_queue(runner, &fl.work);
	wait_for_completion(&fl.done);
}

// Returns whether the item was still pending. It must not be called from the item's own function,
// which would then wait for itself.
bool kthread_runner_cancel_sync(kthread_runner_work *work, bool delayed)
{
	kthread_runner *runner = work->runner;
	if (!runner)
		return false;
	if (delayed)
		(void)timer_delete_sync(&record_of(work, kthread_runner_delayed_work, work)->timer);
	unsigned long flags = arch_local_irq_save();
	bool ret = !list_empty(&work->node);
	list_del_init(&work->node);
	bool running = runner->current_work == work;
	// The count stays raised during the wait, so the running function cannot queue its own item
	// again.
	if (running)
		work->canceling++;
	arch_local_irq_restore(flags);
	if (running) {
		kthread_runner_flush_item(work);
		flags = arch_local_irq_save();
		work->canceling--;
		arch_local_irq_restore(flags);
	}
	return ret;
}

void kthread_runner_destroy(kthread_runner *runner)
{
	// The task is read first because the thread clears runner->task on its way out.
	task_struct *t = runner->task;
	if (WARN_ON(!t))
		return;
	kthread_runner_flush(runner);
	(void)kthread_stop_put(t);
	WARN_ON(!list_empty(&runner->delayed_work_list));
	WARN_ON(!list_empty(&runner->work_list));
	kfree(runner);
}
}
