/*
 * Cache maintenance around DMA transfers, on the 32-byte blocks of the
 * kernel linear map that a buffer touches. A receive buffer whose edges
 * fall inside blocks is written back and invalidated rather than only
 * invalidated, so that the processor's data sharing those edge blocks
 * survives.
 */
#include <asm/dcache_block.h>
#include <asm/dma_noncoherent.h>
#include <asm/page.h>
#include <norva/bug.h>
#include <norva/mm.h>

namespace
{

constexpr unsigned long block_mask = DCACHE_BLOCK_BYTES - 1;

unsigned long linear_address(phys_addr_t pa)
{
	return (unsigned long)(pa) + PAGE_OFFSET;
}

/*
 * One cache operation on every block from start's to end's: a counted
 * loop over runs of four blocks, so that a long buffer costs about the
 * operation and a quarter of the count's step and branch a block.
 */
template <void (*op)(unsigned long)>
[[gnu::always_inline]] inline void each_block(unsigned long start, unsigned long end)
{
	unsigned long a = start & ~block_mask;
	unsigned long n = (end - a + block_mask) / DCACHE_BLOCK_BYTES;
	for (unsigned long runs = n / 4; runs; runs--, a += 4 * DCACHE_BLOCK_BYTES) {
		op(a);
		op(a + DCACHE_BLOCK_BYTES);
		op(a + 2 * DCACHE_BLOCK_BYTES);
		op(a + 3 * DCACHE_BLOCK_BYTES);
	}
	for (n &= 3; n; n--, a += DCACHE_BLOCK_BYTES)
		op(a);
}

/* The directions that may flush: a receive buffer with partial edge blocks, and both ways. */
[[gnu::noinline]] void dma_cache_flush_sync(unsigned long start, unsigned long end,
					    dma_direction dir)
{
	switch (dir) {
	case DMA_DIR_FROM_DEVICE:
	case DMA_DIR_BOTH:
		ppc_flush_dcache_range(start, end);
		break;
	case DMA_DIR_NONE:
		BUG();
	default:
		break;
	}
}

/*
 * Inline in both directions' entry points: a sync costs one call from the
 * mapping code. A whole-block receive buffer and a transmit buffer take
 * their loop here without a stack frame; the rest goes out of line.
 */
[[gnu::always_inline]] inline void dma_cache_sync(phys_addr_t pa, size_t size, dma_direction dir)
{
	unsigned long start = linear_address(pa);
	unsigned long end = start + size;
	if (dir == DMA_DIR_FROM_DEVICE && !((start | end) & block_mask)) {
		each_block<dcache_block_invalidate>(start, end);
		dcache_sync();
		return;
	}
	if (dir == DMA_DIR_TO_DEVICE) {
		each_block<dcache_block_store>(start, end);
		dcache_sync();
		return;
	}
	dma_cache_flush_sync(start, end, dir);
}

} // namespace

extern "C" {

void ppc_flush_dcache_range(unsigned long start, unsigned long end)
{
	each_block<dcache_block_flush>(start, end);
	dcache_sync();
}

void ppc_dma_sync_for_device(phys_addr_t pa, size_t size, dma_direction dir)
{
	dma_cache_sync(pa, size, dir);
}

void ppc_dma_sync_for_cpu(phys_addr_t pa, size_t size, dma_direction dir)
{
	dma_cache_sync(pa, size, dir);
}

void ppc_dma_prep_coherent(page *first, size_t size)
{
	unsigned long start = linear_address(phys_addr_t(page_to_pfn(first)) << PAGE_SHIFT);
	ppc_flush_dcache_range(start, start + size);
}

} // extern "C"
