/*
 * The first pfn of the Movable zone, from the "kernelcore=" and
 * "movablecore=" requests (a number of pages or a percentage of all pages)
 * or the mirrored memory that "kernelcore=mirror" keeps for the kernel.
 */
#include <asm/page.h>
#include <norva/kernel.h>
#include <norva/memblock.h>
#include <norva/printk.h>

namespace
{

zone_size_request kernelcore_request, movablecore_request;

unsigned long request_pages(const zone_size_request &req, unsigned long total)
{
	if (!req.given)
		return 0;
	if (req.is_percent)
		return unsigned(u64(total) * req.percent / 100);
	return req.pages;
}

} // namespace

extern "C" {

void movable_zone_request_set(bool kernelcore, zone_size_request req)
{
	(kernelcore ? kernelcore_request : movablecore_request) = req;
}

unsigned long movable_zone_start_pfn(unsigned long max_pfn)
{
	if (memblock_mirror_kernel) {
		bool any_mirror = false, any_plain = false;
		for (unsigned long i = 0; i < memblock.memory.cnt; i++) {
			bool m = memblock.memory.regions[i].flags & REGION_MIRROR;
			any_mirror |= m;
			any_plain |= !m;
		}
		if (!any_mirror) {
			_printk(KERN_WARNING
				"The system has no mirror memory, ignore kernelcore=mirror.\n");
			memblock_mirror_kernel = false;
			return 0;
		}
		/* All memory lies below 4 GB: unmirrored regions hold kernel memory too. */
		if (any_plain)
			_printk(KERN_WARNING
				"This configuration results in unmirrored kernel memory.\n");
		return 0;
	}
	unsigned long total = unsigned(memblock_memory_total() >> PAGE_SHIFT);
	unsigned long movable = request_pages(movablecore_request, total);
	if (kernelcore_request.given) {
		unsigned long core = request_pages(kernelcore_request, total);
		movable = max(movable, core < total ? total - core : 0UL);
	}
	if (!movable)
		return 0;
	/* Walk down from the top of memory until `movable` present pages are counted. */
	for (unsigned long i = memblock.memory.cnt; i-- > 0;) {
		const memblock_region &r = memblock.memory.regions[i];
		unsigned long lo = unsigned(r.base >> PAGE_SHIFT);
		unsigned long hi = min((unsigned long)((r.base + r.size) >> PAGE_SHIFT), max_pfn);
		if (hi <= lo)
			continue;
		if (movable < hi - lo)
			return ALIGN(hi - movable, 1024UL);
		movable -= hi - lo;
	}
	return 0;
}

} // extern "C"
