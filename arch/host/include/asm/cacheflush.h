/* The host tests patch plain data: nothing to make visible to fetch. */
#pragma once

static inline void flush_icache_word(const void *addr)
{
	(void)addr;
}
