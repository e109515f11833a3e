/*
 * Generic I/O remapping: a physical range is given an area of the vmalloc
 * range marked for I/O and its pages are entered with the caller's
 * protection. The architecture uses its early path until the slab
 * allocator is ready.
 */
#include <norva/bug.h>
#include <norva/io.h>
#include <norva/kernel.h>
#include <norva/slab.h>
#include <norva/vmalloc.h>

#include <asm/page.h>

#include "vmalloc_internal.h"

extern "C" {

void *ioremap_in_vmalloc_for(phys_addr_t phys_start, unsigned long size, u32 prot,
			     const void *caller)
{
	if (WARN_ON_ONCE(!vmalloc_ready()))
		return nullptr;
	u64 last = u64(phys_start) + size - 1;
	if (!size || last > u64(phys_addr_t(~0u)))
		return nullptr;
	unsigned long offset = phys_start & ~PAGE_MASK;
	phys_addr_t base = phys_start & PAGE_MASK;
	unsigned long bytes = ALIGN(size + offset, PAGE_SIZE);
	vm_struct *area = vm_area_reserve_for(bytes, VAREA_IOREMAP, caller);
	if (!area)
		return nullptr;
	area->phys_base = base;
	unsigned long va = reinterpret_cast<unsigned long>(area->base);
	if (vmalloc_map_io_range(va, va + bytes, base, prot)) {
		vmalloc_area_free(area);
		return nullptr;
	}
	return reinterpret_cast<void *>(va + offset);
}

void *ioremap_in_vmalloc(phys_addr_t phys_start, unsigned long size, u32 prot)
{
	return ioremap_in_vmalloc_for(phys_start, size, prot, __builtin_return_address(0));
}

void iounmap_in_vmalloc(volatile void *addr)
{
	unsigned long va = reinterpret_cast<unsigned long>(addr) & PAGE_MASK;
	if (va >= vmalloc_ops.range_start() && va < vmalloc_ops.range_end())
		vunmap(reinterpret_cast<void *>(va));
}

} // extern "C"
