/*
 * Least body of the timer wheel, for the deferred-work users until the
 * wheel arrives: pending timers on one list, checked at every tick and run
 * from the timer soft interrupt once due. Arming and deleting are O(n) in
 * the (few) pending timers; the wheel's owner replaces this file.
 */
#include <norva/interrupt.h>
#include <norva/jiffies.h>
#include <norva/timer.h>

#include <asm/irqflags.h>

namespace
{
constinit timer_list *pending_timers;
constinit timer_list *running_timer;
constinit bool softirq_registered;

void unlink(timer_list *t)
{
	*t->pprev = t->next;
	if (t->next)
		t->next->pprev = t->pprev;
	t->pprev = nullptr;
	t->next = reinterpret_cast<timer_list *>(0x122);
}

void run_due(void)
{
	for (;;) {
		unsigned long flags = arch_local_irq_save();
		timer_list *due = nullptr;
		for (timer_list *t = pending_timers; t; t = t->next)
			if (!time_before(jiffies, t->expires)) {
				due = t;
				break;
			}
		if (!due) {
			arch_local_irq_restore(flags);
			return;
		}
		unlink(due);
		running_timer = due;
		arch_local_irq_restore(flags);
		due->function(due);
		running_timer = nullptr;
	}
}

void enqueue(timer_list *t, unsigned long expires)
{
	if (!softirq_registered) {
		softirq_registered = true;
		softirq_register(TIMER_SOFTIRQ, run_due);
	}
	t->expires = u32(expires);
	t->next = pending_timers;
	if (pending_timers)
		pending_timers->pprev = &t->next;
	pending_timers = t;
	t->pprev = &pending_timers;
}
} // namespace

extern "C" {
void timer_init_key(timer_list *timer, void (*function)(timer_list *), u32 flags, const char *,
		    void *)
{
	timer->next = nullptr;
	timer->pprev = nullptr;
	timer->expires = 0;
	timer->function = function;
	timer->flags = flags;
}

int mod_timer(timer_list *timer, unsigned long expires)
{
	unsigned long flags = arch_local_irq_save();
	int was = timer->pprev != nullptr;
	if (was)
		unlink(timer);
	enqueue(timer, expires);
	arch_local_irq_restore(flags);
	return was;
}

void add_timer(timer_list *timer)
{
	(void)mod_timer(timer, timer->expires);
}

void timer_add_on_cpu(timer_list *timer, int)
{
	timer->flags |= TIMER_PINNED;
	add_timer(timer);
}

int timer_delete(timer_list *timer)
{
	unsigned long flags = arch_local_irq_save();
	int was = timer->pprev != nullptr;
	if (was)
		unlink(timer);
	arch_local_irq_restore(flags);
	return was;
}

int timer_delete_sync(timer_list *timer)
{
	/* One processor: a running callback cannot be interrupted by its own deleter. */
	return timer_delete(timer);
}

void timer_standin_tick(void)
{
	for (timer_list *t = load_once(pending_timers); t; t = t->next)
		if (!time_before(jiffies, t->expires)) {
			/* Run at interrupt exit, or by ksoftirqd where the exit does not run them.
			 */
			softirq_raise_irqs_off(TIMER_SOFTIRQ);
			return;
		}
}

void timer_standin_run_due(void)
{
	run_due();
}
}
