/*
 * The data-cache block instructions the DMA maintenance works with, one
 * 32-byte block at a time, and the sync that ends a run of them. The
 * hosted layer has a header of the same name that records the operations.
 */
#pragma once

#include <norva/types.h>

constexpr unsigned long DCACHE_BLOCK_BYTES = 32;

/* Write the block back; it stays valid. */
static inline void dcache_block_store(unsigned long addr)
{
	__asm__ __volatile__("dcbst 0,%0" : : "r"(addr) : "memory");
}

/* Write the block back and invalidate it. */
static inline void dcache_block_flush(unsigned long addr)
{
	__asm__ __volatile__("dcbf 0,%0" : : "r"(addr) : "memory");
}

/* Invalidate the block without writing it back. */
static inline void dcache_block_invalidate(unsigned long addr)
{
	__asm__ __volatile__("dcbi 0,%0" : : "r"(addr) : "memory");
}

static inline void dcache_sync(void)
{
	__asm__ __volatile__("sync" : : : "memory");
}
