/*
 * Processor hot-plug steps of the hosted layer: a table of the registered
 * steps. The one processor never goes down, so nothing runs by itself; a
 * test calls host_cpuhp_teardown to run a step's tear-down.
 */
#include <asm/host_cpuhp.h>
#include <norva/errno.h>

namespace
{
struct step {
	const char *name;
	cpuhp_callback startup;
	cpuhp_callback teardown;
};
step steps[CPUHP_ONLINE + 1];
} // namespace

extern "C" {
int __cpuhp_setup_state(int state, const char *name, bool invoke, cpuhp_callback startup,
			cpuhp_callback teardown, bool multi_instance)
{
	(void)multi_instance;
	if (state <= CPUHP_OFFLINE || state >= CPUHP_ONLINE || !name)
		return -EINVAL;
	if (steps[state].name)
		return -EBUSY;
	steps[state] = {name, startup, teardown};
	if (invoke && startup)
		return startup(0);
	return 0;
}

int host_cpuhp_teardown(int state, unsigned cpu)
{
	if (state < 0 || state > CPUHP_ONLINE || !steps[state].teardown)
		return -ENOENT;
	return steps[state].teardown(cpu);
}

const char *host_cpuhp_name(int state)
{
	if (state < 0 || state > CPUHP_ONLINE)
		return nullptr;
	return steps[state].name;
}
}
