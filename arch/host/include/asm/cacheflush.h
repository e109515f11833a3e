/* The host tests patch plain data: nothing to make visible to fetch. */
#pragma once

static inline void flush_icache_word(const void *addr)
{
	(void)addr;
}

static inline void flush_icache_lines(unsigned long start, unsigned long end)
{
	(void)start;
	(void)end;
}
