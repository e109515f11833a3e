/*
 * The hosted layer: what the console's architecture supplies to kernel code,
 * for the host unit tests. Interrupt flags are a simulated MSR, the current
 * task is a pointer the test sets, page memory comes from the host heap.
 */
#include <cstdio>
#include <cstdlib>

#include <asm/current.h>
#include <asm/host_pages.h>
#include <asm/irqflags.h>
#include <asm/page.h>

extern "C" {
/* Interrupts start enabled, as in process context on the console. */
unsigned long host_msr = MSR_EE;
task_struct *host_current_task = nullptr;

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
