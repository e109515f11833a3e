/*
 * Coherent DMA memory of the hosted layer: page-aligned host memory whose
 * bus address is the host address plus a fixed offset, with a count of
 * bytes in use and failure injection.
 */
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>

#include <asm/host_dma.h>

namespace
{
std::map<void *, size_t> &dma_blocks()
{
	static std::map<void *, size_t> b;
	return b;
}
size_t in_use, fail_count;
} // namespace

extern "C" {
void *dma_alloc_attrs(device *, size_t size, dma_addr_t *bus, gfp_mask, unsigned long)
{
	if (fail_count) {
		fail_count--;
		return nullptr;
	}
	size_t bytes = (size + 4095) & ~size_t(4095);
	void *p = aligned_alloc(4096, bytes);
	if (!p)
		return nullptr;
	dma_blocks()[p] = bytes;
	in_use += bytes;
	*bus = dma_addr_t(reinterpret_cast<uintptr_t>(p) + HOST_DMA_BUS_OFFSET);
	return p;
}

void dma_free_attrs(device *, size_t size, void *cpu_addr, dma_addr_t bus, unsigned long)
{
	auto it = dma_blocks().find(cpu_addr);
	if (it == dma_blocks().end() ||
	    bus != dma_addr_t(reinterpret_cast<uintptr_t>(cpu_addr) + HOST_DMA_BUS_OFFSET) ||
	    ((size + 4095) & ~size_t(4095)) != it->second) {
		fprintf(stderr, "dma_free_attrs: %p was not allocated so\n", cpu_addr);
		abort();
	}
	in_use -= it->second;
	dma_blocks().erase(it);
	free(cpu_addr);
}

size_t host_dma_in_use(void)
{
	return in_use;
}

void host_dma_fail_next(size_t count)
{
	fail_count = count;
}
}
