/*
 * vzalloc, vmalloc with flags and vmap of the hosted layer, over its
 * vmalloc_noprof. A copy stands in for a mapping: the host has no page
 * tables to join the pages, and what is mapped (unpacked firmware) is
 * only read afterwards. In a file of its own so that tests linking the
 * real allocator never pull it.
 */
#include <cstring>

#include <norva/mm.h>
#include <norva/vmalloc.h>

extern "C" {

void *vzalloc_noprof(unsigned long size)
{
	void *p = vmalloc_noprof(size);
	if (p)
		memset(p, 0, size);
	return p;
}

void *__vmalloc_noprof(unsigned long size, gfp_mask gfp)
{
	return (gfp & __GFP_ZERO) ? vzalloc_noprof(size) : vmalloc_noprof(size);
}

void *vmap(page **pages, unsigned count, unsigned long, u32)
{
	auto *p = static_cast<char *>(vmalloc_noprof(size_t(count) * PAGE_SIZE));
	for (unsigned i = 0; p && i < count; i++)
		memcpy(p + size_t(i) * PAGE_SIZE, page_address(pages[i]), PAGE_SIZE);
	return p;
}

void vunmap(const void *addr)
{
	vfree(addr);
}

} // extern "C"
