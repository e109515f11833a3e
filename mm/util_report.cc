/*
 * The report of what kind of memory an address lies in, for the dumps of
 * other subsystems. Console only: the host tests of those subsystems count
 * its calls through the hosted layer's stand-in.
 */
#include <norva/mm.h>
#include <norva/mm_debug.h>
#include <norva/printk.h>
#include <norva/vmalloc.h>

#include <asm/page.h>
#include <asm/setup.h>

extern "C" {

void mm_dump_object(const void *addr)
{
	/* The slab allocator has no object report yet; the virtual areas have theirs. */
	if (vmalloc_dump_object(addr))
		return;
	auto a = reinterpret_cast<unsigned long>(addr);
	const char *kind;
	if (is_vmalloc_addr(addr))
		kind = "vmalloc memory";
	else if (a < PAGE_OFFSET)
		kind = !a ? "NULL pointer" : a == 16 ? "zero-size pointer" : "non-paged memory";
	else if (addr < high_memory && ((a - PAGE_OFFSET) >> PAGE_SHIFT) < max_pfn)
		kind = "non-slab/vmalloc memory";
	else
		kind = "non-paged memory";
	_printk(KERN_CONT " %s\n", kind);
}

} // extern "C"
