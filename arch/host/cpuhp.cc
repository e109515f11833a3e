/*
 * Processor hot-plug steps in the hosted layer: the host's one processor is
 * up (step 235) before any test runs, as the main start routine leaves the
 * console's; a test runs a step's tear-down as a processor removal would.
 */
#include <asm/host_cpuhp.h>
#include <norva/errno.h>

namespace
{
/* The processor is up before the first test, as at the end of start-up. */
struct boot_cpu_up {
	boot_cpu_up()
	{
		cpuhp_boot_cpu_state_set(CPUHP_ONLINE);
		cpu_mark_possible(0, true);
		cpu_mark_online(0, true);
	}
} boot_cpu_up_at_load;
} // namespace

extern "C" {
int host_cpuhp_teardown(int state, unsigned cpu)
{
	if (!cpuhp_step_name(state))
		return -ENOENT;
	return cpuhp_invoke_step(cpu, state, false, nullptr);
}

const char *host_cpuhp_name(int state)
{
	return cpuhp_step_name(state);
}
}
