/*
 * vmalloc_noprof and vfree of the hosted layer, over the host heap, with a
 * count of live blocks and failure injection for the tests' out-of-memory
 * paths.
 */
#include <cstdio>
#include <cstdlib>
#include <set>

#include <asm/host_vmalloc.h>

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

/* The host heap needs no start-up. */
void vmalloc_init(void) {}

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
