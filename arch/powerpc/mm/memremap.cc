/* Mapping memory by physical address: the linear map where it reaches, else an I/O mapping. */
#include <asm/linear_map.h>
#include <asm/mmu.h>
#include <asm/pgtable.h>
#include <norva/memremap.h>

extern "C" {
void *memremap(phys_addr_t pa, size_t size, u32 flags)
{
	if (!size || pa + size < pa)
		return nullptr;
	if ((flags & MEMREMAP_WB) && pa + size <= ppc_total_lowmem)
		return __va(pa);
	return ioremap(pa, (unsigned long)size);
}

void memremap_unmap(void *addr)
{
	if (addr >= __va(0) && addr < __va(ppc_total_lowmem))
		return;
	iounmap(addr);
}
}
