/*
 * The exception entry's assembly and traps in the host tests: the entries
 * a new thread's first switch lands in are only addresses here (a test
 * compares them, nothing jumps there), and the two reports that end or
 * signal a task stop the test process or count.
 */
#include <cstdio>
#include <cstdlib>

#include <norva/types.h>

struct saved_regs;

extern "C" {

/* The get-interrupt trampoline, as memory to patch. */
alignas(32) u32 ppc_get_irq_tramp[8];

/* The interrupt stacks are the host's own stack here. */
void ppc_call_on_stack(void (*fn)(void *), void *arg, void *)
{
	fn(arg);
}

unsigned host_single_step_reports;

void ppc_ret_from_fork(void)
{
	abort();
}

void ppc_ret_from_kernel_user_thread(void)
{
	abort();
}

void ppc_start_kernel_thread(void)
{
	abort();
}

void ppc_unrecoverable_exception(saved_regs *)
{
	fprintf(stderr, "Unrecoverable exception\n");
	abort();
}

void ppc_user_single_step_report(saved_regs *)
{
	host_single_step_reports++;
}
}
