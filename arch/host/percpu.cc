/*
 * Per-CPU memory of the hosted layer: one instance per area, from the host
 * heap, zeroed; and the memory-kind report of physical memory, recorded for
 * the tests.
 */
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>

#include <asm/host_percpu.h>

namespace
{
std::set<void *> &areas()
{
	static std::set<void *> a;
	return a;
}
size_t fail_next;
size_t dump_calls;
const void *dump_last;
} // namespace

extern "C" {
void *pcpu_alloc_noprof(size_t size, size_t align, bool, gfp_mask)
{
	if (fail_next) {
		fail_next--;
		return nullptr;
	}
	if (align < sizeof(void *))
		align = sizeof(void *);
	void *p = aligned_alloc(align, (size + align - 1) / align * align);
	if (!p)
		return nullptr;
	memset(p, 0, size);
	areas().insert(p);
	return p;
}

void free_percpu(void *ptr)
{
	if (!ptr)
		return;
	if (!areas().erase(ptr)) {
		fprintf(stderr, "hosted layer: free_percpu of %p, not a per-CPU area\n", ptr);
		abort();
	}
	free(ptr);
}

size_t host_percpu_in_use(void)
{
	return areas().size();
}

void host_percpu_fail_next(size_t count)
{
	fail_next = count;
}

void mm_dump_object(const void *addr)
{
	dump_calls++;
	dump_last = addr;
}

size_t host_mm_dump_calls(void)
{
	return dump_calls;
}

const void *host_mm_dump_last(void)
{
	return dump_last;
}
}

/* The host heap needs no boot chunk. */
extern "C" void percpu_areas_boot_init(void) {}
