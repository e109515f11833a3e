/*
 * The hosted layer: what the console's architecture supplies to kernel code,
 * for the host unit tests. Interrupt flags are a simulated MSR, the current
 * task is a pointer the test sets (a boot task of its own until then), page memory comes from the
 * host heap.
 */
#include <cstdlib>

#include <asm/current.h>
#include <asm/host_pages.h>
#include <asm/irqflags.h>
#include <asm/page.h>
#include <norva/cred.h>
#include <norva/sched.h>

extern "C" {
/* Interrupts start enabled, as in process context on the console. */
unsigned long host_msr = MSR_EE;
/* The one task of the library's tests, until a test makes another current. */
alignas(64) task_struct host_boot_task;
/*
 * It acts with the initial credentials. The reference is weak: the hosted
 * layer is linked after the kernel library, and a test that uses no
 * credentials links none.
 */
#pragma weak init_cred
[[gnu::constructor]] static void host_boot_task_credentials(void)
{
	host_boot_task.real_cred = &init_cred;
	host_boot_task.cred = &init_cred;
}
task_struct *host_current_task = &host_boot_task;

void *host_pages_alloc(unsigned order)
{
	size_t size = PAGE_SIZE << order;
	return aligned_alloc(size, size);
}

void host_pages_free(void *addr, unsigned order)
{
	(void)order;
	free(addr);
}
}
