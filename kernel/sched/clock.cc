/*
 * The scheduler clock gate: every read returns 0 until start-up switches
 * the gate on once timekeeping runs, and the architecture's scheduler clock
 * (ns since boot) after that.
 */
#include <norva/compiler.h>
#include <norva/sched.h>

#include <asm/ppc_time.h>

namespace
{

bool sched_clock_on;

} // namespace

extern "C" {

u64 sched_clock_gated(void)
{
	return load_once(sched_clock_on) ? sched_clock() : 0;
}

void sched_clock_boot_init(void)
{
	store_once(sched_clock_on, true);
}

} // extern "C"
