/*
 * The console's least bodies of services that the host tests take from the
 * hosted layer instead (arch/host): the preemption count, the sleeping
 * locks, the scheduler's tick calls, the interrupt's saved frame and the
 * deferred interrupt work. Each goes when its owner (the scheduler, the
 * interrupt core) supplies the real one.
 *
 * The preemption count of the one processor is word 0 of the running task's
 * record (bits 0-7 preemption, 8-15 soft interrupts, 24-27 hard
 * interrupts). Until the scheduler exists nothing can preempt, so lowering
 * the count to zero has no preemption point to enter yet.
 */
#include <asm/current.h>
#include <asm/thread_info.h>
#include <asm/ppc_time.h>
#include <norva/mutex.h>
#include <norva/preempt.h>
#include <norva/tick.h>
#include <norva/types.h>

struct task_struct;

extern "C" {

void preempt_count_add(int val)
{
	task_thread_info(get_current())->preempt_count += u32(val);
}

void preempt_count_sub(int val)
{
	task_thread_info(get_current())->preempt_count -= u32(val);
}

int preempt_count(void)
{
	return int(load_once(task_thread_info(get_current())->preempt_count));
}

/*
 * Only the initial task runs until the scheduler exists, so a sleeping lock
 * is never contended: taking it records the owner, releasing clears it.
 */
void mutex_lock(mutex *lock) NO_THREAD_SAFETY_ANALYSIS
{
	lock->owner_word = u32(reinterpret_cast<uintptr_t>(get_current()));
}

void mutex_unlock(mutex *lock) NO_THREAD_SAFETY_ANALYSIS
{
	lock->owner_word = 0;
}

/* No task is scheduled by the tick and none has time to be charged yet. */
void sched_tick_event(void) {}

void charge_tick(task_struct *task, bool user_tick)
{
	(void)task;
	(void)user_tick;
}

/* The external-interrupt entry that records the frame does not exist yet. */
saved_regs *irq_current_regs(void)
{
	return nullptr;
}

/* Nothing can queue deferred interrupt work until the interrupt core exists. */
void irq_work_run(void) {}
}
