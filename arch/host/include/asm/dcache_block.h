/*
 * The hosted layer's data-cache block operations: nothing is cached, so
 * each operation is recorded for the tests to read back (asm/host_dcache.h).
 */
#pragma once

#include <norva/types.h>

constexpr unsigned long DCACHE_BLOCK_BYTES = 32;

extern "C" void host_dcache_record(char op, unsigned long addr);

/* 's' write back, 'f' write back and invalidate, 'i' invalidate, 'y' sync. */
static inline void dcache_block_store(unsigned long addr)
{
	host_dcache_record('s', addr);
}

static inline void dcache_block_flush(unsigned long addr)
{
	host_dcache_record('f', addr);
}

static inline void dcache_block_invalidate(unsigned long addr)
{
	host_dcache_record('i', addr);
}

static inline void dcache_sync(void)
{
	host_dcache_record('y', 0);
}
