/*
 * Copies between cached and uncached memory: on the host, a word at a time
 * (the console's version uses load- and store-multiple).
 */
#pragma once

#include <norva/types.h>

/* n bytes, a multiple of 32; both addresses word aligned. */
static inline void copy_lines_uncached(volatile void *to, const volatile void *from,
				       unsigned long n)
{
	auto *d = static_cast<volatile u32 *>(to);
	auto *s = static_cast<const volatile u32 *>(from);
	for (unsigned long i = 0; i < n / 4; i++)
		d[i] = s[i];
}
