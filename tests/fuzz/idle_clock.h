/*
 * For the targets whose drivers sleep on timers (spin-up waits, polls,
 * settle times): while the one task sleeps, time passes a tick at a time
 * and the timers due run, as on an idle processor, until one wakes it. The
 * host runs no worker threads, so a target names the work its drivers
 * queue (run_if_pending) and the threads they wake; they run at each tick
 * before the clock moves. A sleep that nothing ends within ten minutes of
 * that time stops the target: the task would sleep forever.
 */
#pragma once

#include <cstdio>
#include <cstdlib>

#include <asm/host_rcu.h>
#include <asm/host_sched.h>
#include <norva/interrupt.h>
#include <norva/jiffies.h>
#include <norva/sched.h>
#include <norva/timer.h>
#include <norva/workqueue.h>

/* Runs an item the way its worker would, when it is pending. */
inline bool run_if_pending(work_item *work)
{
	if (!cancel_work(work))
		return false;
	work->func(work);
	return true;
}

inline bool run_if_pending(delayed_work_item *dwork)
{
	if (!cancel_delayed_work(dwork))
		return false;
	dwork->work.func(&dwork->work);
	return true;
}

/* What the target's workers and threads would do now. */
inline void (*idle_clock_workers)(void);

inline void idle_clock_pass(void)
{
	task_struct *self = get_current();
	for (unsigned long passed = 0; passed < 600ul * HZ;) {
		/* What interrupts left to the soft interrupts (completions, say), and a grace
		 * period. */
		local_bh_disable();
		local_bh_enable();
		host_rcu_quiescent();
		if (load_once(self->run_state) == TASK_RUNNING)
			return;
		if (idle_clock_workers) {
			idle_clock_workers();
			if (load_once(self->run_state) == TASK_RUNNING)
				return;
		}
		/* On to the next timer, as a tickless idle processor would. */
		u64 base = u64(jiffies) * TICK_NSEC;
		u64 next = timer_next_event_ns(jiffies, base);
		unsigned long step = next > base ? (unsigned long)((next - base) / TICK_NSEC) : 1;
		step = step < 1 ? 1 : step > 600ul * HZ - passed ? 600ul * HZ - passed : step;
		jiffies = jiffies + step;
		passed += step;
		host_timers_run();
		if (load_once(self->run_state) == TASK_RUNNING)
			return;
	}
	fprintf(stderr, "idle clock: the task sleeps past every timer\n");
	abort();
}

inline void idle_clock_install(void (*workers)(void) = nullptr)
{
	idle_clock_workers = workers;
	host_sleep_hook = idle_clock_pass;
}
