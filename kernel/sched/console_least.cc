/*
 * Console least form of a service that another subsystem supplies, weak so
 * that its body replaces this one without a change here: a timed sleep on
 * a timer of the timer wheel's least body, which wakes the sleeper.
 */
#include <norva/jiffies.h>
#include <norva/sched.h>
#include <norva/timer.h>

#include <asm/current.h>

namespace
{
struct timed_sleep {
	timer_list timer;
	task_struct *task;
};

void wake_sleeper(timer_list *t)
{
	(void)wake_up_process(record_of(t, timed_sleep, timer)->task);
}
} // namespace

extern "C" {

__attribute__((weak)) long schedule_timeout(long timeout)
{
	if (timeout == SLEEP_FOREVER) {
		schedule();
		return timeout;
	}
	if (timeout < 0) {
		store_once(current->run_state, u32(TASK_RUNNING));
		return 0;
	}
	unsigned long expire = jiffies + (unsigned long)timeout;
	timed_sleep s;
	timer_setup(&s.timer, wake_sleeper, 0);
	s.task = current;
	(void)mod_timer(&s.timer, expire);
	schedule();
	(void)timer_delete_sync(&s.timer);
	long left = long(expire - jiffies);
	return left < 0 ? 0 : left;
}

} // extern "C"
