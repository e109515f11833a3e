/*
 * Sleeping with a time limit: in jiffies on an on-stack wheel timer, which
 * returns the jiffies left, or in nanoseconds on a high-resolution sleeper.
 * The caller sets its task state first (the variants set it themselves),
 * so that a wake-up before the sleep is not lost.
 */
#include <norva/bug.h>
#include <norva/errno.h>
#include <norva/hrtimer.h>
#include <norva/printk.h>
#include <norva/timekeeping.h>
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

} // extern "C"

namespace
{

long sleep_in_state(u32 state, long timeout)
{
	store_once(current->run_state, state);
	return schedule_timeout(timeout);
}

} // namespace

extern "C" {

long schedule_timeout_interruptible(long timeout)
{
	return sleep_in_state(TASK_INTERRUPTIBLE, timeout);
}

long schedule_timeout_killable(long timeout)
{
	return sleep_in_state(TASK_KILLABLE, timeout);
}

long schedule_timeout_uninterruptible(long timeout)
{
	return sleep_in_state(TASK_UNINTERRUPTIBLE, timeout);
}

long schedule_timeout_noload(long timeout)
{
	return sleep_in_state(TASK_IDLE, timeout);
}

} // extern "C"

/*
 * Sleeping with a nanosecond limit on a high-resolution sleeper. The
 * interruptible sleep until a sleeper fires is the scheduler's; its least
 * body here sleeps, restarts after a wake-up without a signal and reports
 * a signal as an interrupted sleep.
 */
extern "C" {

__attribute__((weak)) long hrtimer_nanosleep_wait(hrtimer_sleep_waiter *sl, u32 mode)
{
	do {
		store_once(current->run_state, u32(TASK_INTERRUPTIBLE));
		hrtimer_sleeper_start_at_expiry(sl, mode);
		if (sl->task)
			schedule();
		(void)hrtimer_cancel(&sl->timer);
	} while (sl->task && !signal_pending_check(current));
	store_once(current->run_state, u32(TASK_RUNNING));
	return sl->task ? -ERESTART_RESTARTBLOCK : 0;
}

int schedule_hrtimeout_on_clock(ktime_t *expires, u64 delta, u32 mode, s32 clock_id)
{
	if (!expires) {
		schedule();
		return -EINTR;
	}
	if (*expires == 0) {
		store_once(current->run_state, u32(TASK_RUNNING));
		return 0;
	}
	hrtimer_sleep_waiter sl;
	hrtimer_sleeper_setup(&sl, clock_id, mode);
	hrtimer_set_expires_range_ns(&sl.timer, *expires, delta);
	hrtimer_sleeper_start_at_expiry(&sl, mode);
	if (sl.task)
		schedule();
	(void)hrtimer_cancel(&sl.timer);
	store_once(current->run_state, u32(TASK_RUNNING));
	return sl.task ? -EINTR : 0;
}

int schedule_hrtimeout_range_mono(ktime_t *expires, u64 delta, u32 mode)
{
	return schedule_hrtimeout_on_clock(expires, delta, mode, CLOCK_MONOTONIC);
}

int schedule_hrtimeout(ktime_t *expires, u32 mode)
{
	return schedule_hrtimeout_range_mono(expires, 0, mode);
}

void usleep_range_state(unsigned long min, unsigned long max, u32 state)
{
	ktime_t expires = ktime_add_safe(ktime_get(), ktime_t(min) * NSEC_PER_USEC);
	WARN_ON_ONCE(max < min);
	u64 delta = max > min ? u64(max - min) * NSEC_PER_USEC : 0;
	for (;;) {
		store_once(current->run_state, state);
		if (schedule_hrtimeout_range_mono(&expires, delta, HRTIMER_MODE_ABS) == 0)
			break;
	}
}

} // extern "C"
