/*
 * Stopping the machine in the host tests: a test that gets here has nothing
 * left to run. In a file of its own, so that the machine-stop test can link
 * the console's real operations in their place.
 */
#include <cstdio>
#include <cstdlib>

extern "C" [[noreturn]] void ppc_machine_restart(char *cmd)
{
	fprintf(stderr, "hosted: machine restart (%s)\n", cmd ? cmd : "no command");
	abort();
}

extern "C" [[noreturn]] void ppc_machine_halt(void)
{
	fprintf(stderr, "hosted: machine halt\n");
	abort();
}

extern "C" [[noreturn]] void ppc_machine_power_off(void)
{
	fprintf(stderr, "hosted: machine power-off\n");
	abort();
}

/* The machine's random-seed hook: none, as on the console. */
extern "C" int ppc_get_random_seed_longs(unsigned long *, unsigned int)
{
	return 0;
}

/* The board's shutdown hook: none in the host tests. */
extern "C" void ppc_machine_shutdown(void) {}
