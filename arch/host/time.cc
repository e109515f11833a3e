/*
 * The hosted layer's side of the tick and the clocks: the deferred
 * interrupt work (counted), the interrupt's saved frame and the time base,
 * all set by the tests. The tick's scheduler calls are the real ones.
 */
#include <norva/tick.h>
#include <norva/timekeeping.h>

#include <asm/host_time.h>
#include <norva/itimer.h>
#include <asm/hw_irq.h>
#include <norva/preempt.h>

host_time_state host_time;

extern "C" {
saved_regs *irq_current_regs(void)
{
	return host_time.regs;
}

/* The interrupt core's deferred work: counted, with the context it ran in. */
void irq_work_run(void)
{
	++host_time.irq_work_runs;
	host_time.irq_work_preempt_count = preempt_count();
	host_time.irq_work_frame = ppc_irq_regs;
}
}

host_timebase_state host_timebase;

extern "C" {
u32 host_timebase_upper(void)
{
	if (host_timebase.upper_script_at < host_timebase.upper_script_len)
		return host_timebase.upper_script[host_timebase.upper_script_at++];
	return u32(host_timebase.timebase >> 32);
}

u32 host_timebase_lower(void)
{
	++host_timebase.lower_reads;
	u32 v = u32(host_timebase.timebase);
	host_timebase.timebase += host_timebase.lower_step;
	return v;
}
}
