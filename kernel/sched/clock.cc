/*
 * The scheduler clock gate: every read returns 0 until start-up switches
 * the gate on once timekeeping runs, and the architecture's scheduler clock
 * (ns since boot) after that.
 */
#include <norva/compiler.h>
#include <norva/sched.h>

#include <asm/sched_clock_gate.h>

bool sched_clock_gate_open;

extern "C" {

u64 sched_clock_gated(void)
{
	return sched_clock_gated_inline();
}

void sched_clock_boot_init(void)
{
	store_once(sched_clock_gate_open, true);
}

} // extern "C"
