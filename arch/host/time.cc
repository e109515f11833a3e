/*
 * The hosted layer's side of the tick and the clocks: the scheduler's tick
 * calls (counted), the interrupt's saved frame and the persistent clock,
 * all set by the tests.
 */
#include <norva/tick.h>
#include <norva/timekeeping.h>

#include <asm/host_time.h>

host_time_state host_time;

struct task_struct;

extern "C" {
void sched_tick_event(void)
{
	++host_time.sched_ticks;
}

void charge_tick(task_struct *task, bool user_tick)
{
	(void)task;
	++(user_tick ? host_time.user_ticks : host_time.system_ticks);
}

saved_regs *irq_current_regs(void)
{
	return host_time.regs;
}

void ppc_read_persistent_clock(timespec64 *ts)
{
	*ts = host_time.persistent;
}

int ppc_update_persistent_clock(timespec64 now)
{
	(void)now;
	return -19; /* no set-clock hook */
}
}
