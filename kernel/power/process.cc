/*
 * Freezing and thawing everything around a system sleep: user tasks first,
 * then the freezable kernel threads and work queues, each step waiting up
 * to the freeze time-out and giving up at once on a wake-up event.
 */
#include <norva/bug.h>
#include <norva/errno.h>
#include <norva/freezer.h>
#include <norva/jiffies.h>
#include <norva/math64.h>
#include <norva/oom.h>
#include <norva/pm_wakeup.h>
#include <norva/printk.h>
#include <norva/sched.h>
#include <norva/sched_classes.h>
#include <norva/signal.h>
#include <norva/time64.h>
#include <norva/timekeeping.h>
#include <norva/umh.h>
#include <norva/workqueue.h>

namespace
{

/* Every thread of every process but the initial task, under RCU. */
template <typename F>
void each_thread(F f)
{
	// The callback runs inside the RCU read section, which keeps the visited tasks from being
	// freed; it must therefore not sleep.
	rcu_read_lock();
	for (list_head *p = init_task.tasks.next; p != &init_task.tasks; p = p->next) {
		auto *leader = static_cast<task_struct *>(record_of(p, task_head, tasks));
		list_head *head = &leader->signal->thread_head;
		for (list_head *n = head->next; n != head; n = n->next)
			f(static_cast<task_struct *>(record_of(n, task_head, thread_node)));
	}
	rcu_read_unlock();
}

// Asks all matching tasks to freeze, again on each pass, until none is left, the time-out passes
// or a wake-up is pending. Returns 0 or -EBUSY; undoing a failed attempt is left to the caller.
int freezer_wait_tasks(bool user_only)
{
	const char *what = user_only ? "user space processes" : "remaining freezable tasks";
	task_struct *me = get_current();
	pr_info("Freezing %s\n", what);
	ktime_t start = ktime_get_boottime();
	unsigned long deadline = jiffies + __msecs_to_jiffies(freeze_timeout_ms);
	// Must precede the loop, which polls workqueue_freeze_busy for the outcome.
	if (!user_only)
		workqueue_freeze_begin();
	unsigned todo = 0;
	bool wq_busy = false, wakeup = false;
	unsigned long sleep_us = 1000;
	for (;;) {
		todo = 0;
		each_thread([&](task_struct *t) {
			if (t != me && freezer_ask_task(t))
				todo++;
		});
		if (!user_only) {
			wq_busy = workqueue_freeze_busy();
			todo += wq_busy;
		}
		// Checked after the count, so even a zero time-out gets one full pass, and a pass that
		// finds nothing left succeeds even when late.
		if (!todo || time_after(jiffies, deadline))
			break;
		if (pm_wakeup_check_pending()) {
			wakeup = true;
			break;
		}
		usleep_range_state(sleep_us / 2, sleep_us, TASK_UNINTERRUPTIBLE);
		// The upper bound of the sleep doubles from 1000 to 8000 microseconds and stays there:
		// quick freezes are noticed early, slow ones cost little polling.
		if (sleep_us < 8000)
			sleep_us *= 2;
	}
	u64 elapsed_ms = u64(ktime_get_boottime() - start) / 1000000;
	u32 ms;
	unsigned secs = unsigned(div_u64_rem(elapsed_ms, 1000, &ms));
	if (!todo) {
		pr_info("Freezing %s completed (elapsed %u.%03u seconds)\n", what, secs, ms);
		return 0;
	}
	pr_err("Freezing %s %s after %u.%03u seconds (%u tasks refusing to freeze, wq_busy=%d):\n",
	       what, wakeup ? "aborted" : "failed", secs, ms, todo - unsigned(wq_busy),
	       int(wq_busy));
	if (wq_busy)
		workqueue_show_freezable();
	if (!wakeup)
		each_thread([&](task_struct *t) {
			if (t != me && task_freeze_requested(t) && !task_is_frozen(t))
				sched_print_task(t);
		});
	return -EBUSY;
}

} // namespace

extern "C" {

int freezer_freeze_user(void)
{
	// Comes first, so a failure here returns with nothing to undo.
	int err = usermodehelper_disable(UMH_FREEZING);
	if (err)
		return err;
	task_struct *me = get_current();
	me->flags |= TASK_FLAG_SUSPENDING;
	// Counted only on the first request; freezer_thaw_all decrements under the same condition,
	// which keeps the key balanced.
	if (!load_once(freeze_user_requested))
		(void)static_key_slow_inc(&freezer_switch.key);
	pm_wakeup_clear_irqs(0);
	store_once(freeze_user_requested, true);
	err = freezer_wait_tasks(true);
	if (!err)
		usermodehelper_disable_depth_set(UMH_DISABLED);
	BUG_ON(preempt_count() > 0);
	// Tried only once user tasks are frozen, with a time-out of its own of the same length.
	if (!err && !oom_killer_suspend(long(__msecs_to_jiffies(freeze_timeout_ms))))
		err = -EBUSY;
	// A failure undoes everything, so only a successful call needs a later freezer_thaw_all, made
	// by this same task because of the flag set above.
	if (err)
		freezer_thaw_all();
	return err;
}

// On failure only the kernel threads are thawed; user tasks stay frozen until the caller runs
// freezer_thaw_all.
int freezer_freeze_kthreads(void)
{
	store_once(freeze_kthreads_requested, true);
	int err = freezer_wait_tasks(false);
	BUG_ON(preempt_count() > 0);
	if (err)
		freezer_thaw_kthreads();
	return err;
}

void freezer_thaw_all(void)
{
	task_struct *me = get_current();
	if (load_once(freeze_user_requested))
		static_key_slow_dec(&freezer_switch.key);
	// Both requests are withdrawn before any task is woken, since a woken task that still saw them
	// could freeze again.
	store_once(freeze_user_requested, false);
	store_once(freeze_kthreads_requested, false);
	oom_killer_resume();
	pr_info("Restarting tasks: Starting\n");
	usermodehelper_disable_depth_set(UMH_FREEZING);
	workqueue_thaw_all();
	each_thread([&](task_struct *t) {
		WARN_ON(t != me && (t->flags & TASK_FLAG_SUSPENDING));
		freezer_thaw_task(t);
	});
	WARN_ON(!(me->flags & TASK_FLAG_SUSPENDING));
	me->flags &= ~TASK_FLAG_SUSPENDING;
	usermodehelper_disable_depth_set(UMH_ENABLED);
	sched_yield_now();
	pr_info("Restarting tasks: Done\n");
}

void freezer_thaw_kthreads(void)
{
	store_once(freeze_kthreads_requested, false);
	pr_info("Restarting kernel threads ...\n");
	workqueue_thaw_all();
	each_thread([](task_struct *t) {
		if (t->flags & TASK_FLAG_KERNEL_THREAD)
			freezer_thaw_task(t);
	});
	sched_yield_now();
	pr_info("Done restarting kernel threads.\n");
}

} // extern "C"
