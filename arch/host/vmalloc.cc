/*
 * vmalloc_noprof and vfree of the hosted layer, over the host heap, with a
 * count of live blocks and failure injection for the tests' out-of-memory
 * paths.
 */
#include <cstdio>
#include <cstdlib>
#include <set>

#include <asm/host_vmalloc.h>
#include <norva/io.h>
#include <norva/vmalloc.h>

namespace
{
std::set<const void *> &vmalloc_blocks()
{
	static std::set<const void *> b;
	return b;
}

size_t fail_skip, fail_count;
} // namespace

extern "C" {
void *vmalloc_noprof(unsigned long size)
{
	if (fail_skip) {
		fail_skip--;
	} else if (fail_count) {
		fail_count--;
		return nullptr;
	}
	void *p = malloc(size ? size : 1);
	if (p)
		vmalloc_blocks().insert(p);
	return p;
}

void vfree(const void *addr)
{
	if (!addr)
		return;
	if (!vmalloc_blocks().erase(addr)) {
		fprintf(stderr, "vfree: %p was not allocated by vmalloc_noprof\n", addr);
		abort();
	}
	free(const_cast<void *>(addr));
}

/* Nothing here runs in interrupt context: the area is freed at once. */
void vfree_later(const void *addr)
{
	vfree(addr);
}

void *vmalloc_on_node(unsigned long size, unsigned long, gfp_mask, int, const void *)
{
	return vmalloc_noprof(size);
}

bool is_vmalloc_addr(const void *addr)
{
	return vmalloc_blocks().count(addr) != 0;
}

/* Hosted blocks are host heap without page records: only their start is known. */
bool is_vmalloc_or_module_addr(const void *addr)
{
	return is_vmalloc_addr(addr);
}

page *vmalloc_to_page(const void *)
{
	fprintf(stderr, "vmalloc_to_page: hosted blocks have no page records\n");
	abort();
}

/* Resizing is not modelled here: a test that needs it links the real allocator. */
void *vrealloc(const void *, size_t, unsigned long, gfp_mask, int)
{
	fprintf(stderr, "vrealloc: not provided by the hosted layer\n");
	abort();
}

/* The host heap needs no start-up, and there is no vmalloc range to map I/O in. */
void vmalloc_init(void) {}

bool vmalloc_ready(void)
{
	return false;
}

void *ioremap_in_vmalloc_for(phys_addr_t, unsigned long, u32, const void *)
{
	return nullptr;
}

void iounmap_in_vmalloc(volatile void *) {}

size_t host_vmalloc_in_use(void)
{
	return vmalloc_blocks().size();
}

void host_vmalloc_fail_after(size_t skip, size_t count)
{
	fail_skip = skip;
	fail_count = count;
}
}
