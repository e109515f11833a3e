/*
 * The idle loop and the idle class. When nothing else is runnable the
 * idle task hands the processor to the machine's power-save hook (or, with
 * forced polling, spins) until its need-resched bit is set. While it only
 * watches that bit its polling flag is set, so a waker needs no interrupt;
 * across the power-save hook the flag is clear.
 */
#include <asm/irqflags.h>
#include <asm/machdep.h>
#include <norva/bug.h>
#include <norva/printk.h>
#include <norva/sched.h>
#include <norva/tick.h>

#include "sched_internal.h"

extern "C" {
int idle_force_poll_count;
}

namespace
{

void polling_set(void)
{
	thread_flags_set(running_thread_info(), THREAD_IDLE_POLLING);
}

void polling_clear(void)
{
	thread_flags_clear(running_thread_info(), THREAD_IDLE_POLLING);
}

void idle_poll_wait(void)
{
	arch_local_irq_enable();
	while (!resched_pending() && load_once(idle_force_poll_count))
		barrier();
	arch_local_irq_disable();
	arch_local_irq_enable();
}

void idle_default_enter(void)
{
	polling_clear();
	if (!resched_pending())
		arch_idle_enter();
	arch_local_irq_enable();
}

} // namespace

extern "C" {

__attribute__((weak)) void arch_idle_enter(void)
{
	if (!ppc_md.power_save)
		return;
	ppc_md.power_save();
	arch_local_irq_disable();
}

void idle_run_until_resched(void)
{
	polling_set();
	tick_idle_enter();
	bool got_tick = false;
	while (!resched_pending()) {
		arch_local_irq_disable();
		if (load_once(idle_force_poll_count)) {
			tick_idle_restart();
			idle_poll_wait();
		} else if (resched_pending()) {
			arch_local_irq_enable();
		} else {
			/* The tick stops once an idle pass has seen one, or stays stopped. */
			if (got_tick || tick_is_stopped())
				tick_idle_stop();
			else
				tick_idle_keep();
			idle_default_enter();
			polling_set();
			if (WARN_ON_ONCE(arch_irqs_disabled_flags(arch_local_save_flags())))
				arch_local_irq_enable();
		}
		got_tick = tick_idle_got_tick();
	}
	tick_idle_exit();
	polling_clear();
	schedule_from_idle();
}

void idle_task_enter_loop(int)
{
	current->flags |= TASK_FLAG_IDLE;
	for (;;)
		idle_run_until_resched();
}

int sched_cpu_is_idle(int)
{
	run_queue *rq = &sched_run_queue;
	return rq->curr == rq->idle_task && !rq->nr_running && !rq->wake_list_pending;
}

int idle_option_nohlt(char *)
{
	idle_force_poll_count = 1;
	return 1;
}

int idle_option_hlt(char *)
{
	idle_force_poll_count = 0;
	return 1;
}

} // extern "C"

/* The idle class's slots. */

bool idle_dequeue(run_queue *rq, task_struct *, unsigned)
{
	/* Report with the run-queue lock dropped and interrupts on, then take it again. */
	preempt_count_sub(1);
	arch_local_irq_enable();
	_printk(KERN_ERR "bad: scheduling from the idle thread!\n");
	dump_stack();
	arch_local_irq_disable();
	preempt_count_add(1);
	(void)rq;
	return true;
}

void idle_check_preempt(run_queue *rq, task_struct *, int)
{
	resched_current(rq);
}

int idle_pre_pick_balance(run_queue *, void *)
{
	WARN_ON_ONCE(1);
	return 1;
}

task_struct *idle_pick(run_queue *rq, void *)
{
	return rq->idle_task;
}

void idle_update_current(run_queue *rq)
{
	task_struct *curr = rq->curr;
	s64 delta = s64(rq_clock_task(rq) - curr->se.exec_start);
	if (delta > 0) {
		curr->se.exec_start = rq->clock_task;
		dl_server_flush(rq);
		dl_server_idle_time(&rq->fair_deadline_server, delta);
	}
}

void idle_put_prev(run_queue *rq, task_struct *, task_struct *)
{
	idle_update_current(rq);
	sched_update_avg_idle(rq);
}

void idle_set_next(run_queue *rq, task_struct *t, int first)
{
	if (first == 2)
		return;
	t->se.exec_start = rq_clock_task(rq);
	pelt_idle_clock_update(rq);
}

void idle_tick(run_queue *rq, task_struct *, int)
{
	idle_update_current(rq);
}

void idle_joining(run_queue *, task_struct *)
{
	BUG();
}

void idle_priority_changed(run_queue *, task_struct *t, u64 old_key)
{
	BUG_ON(u64(t->prio) != old_key);
}
