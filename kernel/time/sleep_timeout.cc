/*
 * Sleeping with a time limit in jiffies: the caller sets its task state,
 * an on-stack wheel timer wakes it when the time is up, and the jiffies
 * left are returned. The variants set the state themselves.
 */
#include <norva/printk.h>
#include <norva/sched.h>
#include <norva/timer.h>

extern "C" {

long schedule_timeout(long timeout)
{
	if (timeout == SCHEDULE_TIMEOUT_INFINITE) {
		schedule();
		return timeout;
	}
	if (timeout < 0) {
		pr_err("%s: wrong timeout value %lx\n", "schedule_timeout", (unsigned long)timeout);
		dump_stack();
		store_once(current->run_state, u32(TASK_RUNNING));
		return 0;
	}
	unsigned long expire = jiffies + (unsigned long)timeout;
	timer_sleeper sleeper = {.task = current};
	timer_setup(&sleeper.timer, timer_wake_sleeper, 0);
	sleeper.timer.expires = expire;
	add_timer(&sleeper.timer);
	schedule();
	(void)timer_delete_sync(&sleeper.timer);
	long left = long(expire - jiffies);
	return left < 0 ? 0 : left;
}

long schedule_timeout_interruptible(long timeout)
{
	store_once(current->run_state, u32(TASK_INTERRUPTIBLE));
	return schedule_timeout(timeout);
}

long schedule_timeout_killable(long timeout)
{
	store_once(current->run_state, u32(TASK_KILLABLE));
	return schedule_timeout(timeout);
}

long schedule_timeout_uninterruptible(long timeout)
{
	store_once(current->run_state, u32(TASK_UNINTERRUPTIBLE));
	return schedule_timeout(timeout);
}

long schedule_timeout_noload(long timeout)
{
	store_once(current->run_state, u32(TASK_IDLE));
	return schedule_timeout(timeout);
}

} // extern "C"
