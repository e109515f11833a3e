/*
 * memremap: ordinary memory is reached through the linear map when the
 * caller accepts write-back caching and never gets a second, differently
 * cached alias; anything else is mapped afresh in the I/O remap area.
 * Whether a range is memory is the resource tree's answer.
 */
#include <asm/linear_map.h>
#include <asm/mmu.h>
#include <asm/pgtable.h>
#include <asm/setup.h>
#include <norva/bug.h>
#include <norva/devres.h>
#include <norva/ioport.h>
#include <norva/memremap.h>
#include <norva/mm.h>

namespace
{

enum class ram_overlap { whole, none, mixed };

int count_pages(unsigned long, unsigned long pages, void *arg)
{
	*static_cast<unsigned long *>(arg) += pages;
	return 0;
}

ram_overlap ram_overlap_of(phys_addr_t pa, size_t size)
{
	int r = resource_intersects(u32(pa), u32(size), IORESOURCE_SYSTEM_RAM, IORES_DESC_NONE);
	if (r == 1)
		return ram_overlap::none;
	if (r == 2)
		return ram_overlap::mixed;
	/* Within memory resources only if every page of the range is memory. */
	unsigned long first = pa >> PAGE_SHIFT;
	unsigned long pages = ((pa + size - 1) >> PAGE_SHIFT) - first + 1;
	unsigned long found = 0;
	(void)resource_walk_ram(first, pages, &found, count_pages);
	return found == pages ? ram_overlap::whole : ram_overlap::mixed;
}

bool mixed_warned, ram_warned;

} // namespace

extern "C" {

void *memremap(phys_addr_t pa, size_t size, u32 flags)
{
	if (!flags || !size || pa + size < pa)
		return nullptr;
	ram_overlap ram = ram_overlap_of(pa, size);
	if (ram == ram_overlap::mixed) {
		if (!mixed_warned) {
			mixed_warned = true;
			WARN(true, "memremap attempted on mixed range %pa size: %#lx\n", &pa,
			     (unsigned long)size);
		}
		return nullptr;
	}
	bool is_ram = ram == ram_overlap::whole;
	if (flags & MEMREMAP_WRITE_BACK) {
		if (is_ram && (pa >> PAGE_SHIFT) < max_pfn)
			return __va(pa);
		void *addr = ppc_ioremap_prot(pa, (unsigned long)size, PAGE_KERNEL);
		if (addr)
			return addr;
	}
	if (is_ram) {
		if (flags != MEMREMAP_WRITE_BACK && !ram_warned) {
			ram_warned = true;
			WARN(true, "memremap attempted on ram %pa size: %#lx\n", &pa,
			     (unsigned long)size);
		}
		return nullptr;
	}
	if (flags & MEMREMAP_WRITE_THROUGH) {
		void *addr = ppc_ioremap_wt(pa, (unsigned long)size);
		if (addr)
			return addr;
	}
	if (flags & MEMREMAP_WRITE_COMBINE)
		return ppc_ioremap_wc(pa, (unsigned long)size);
	return nullptr;
}

void memremap_unmap(void *addr)
{
	unsigned long a = (unsigned long)addr;
	if (a >= ppc_vmalloc_start() && a < ppc_ioremap_bot)
		iounmap(addr);
}

int devm_memremap_match(device *, void *record, void *addr)
{
	return *static_cast<void **>(record) == addr;
}

void devm_memremap_release(device *, void *record)
{
	memremap_unmap(*static_cast<void **>(record));
}

void devm_memremap_drop(device *dev, void *addr)
{
	WARN_ON(devres_release(dev, devm_memremap_release, devm_memremap_match, addr));
}

} // extern "C"
