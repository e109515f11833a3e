/*
 * The host tests' seam in the random generator's output: bytes a test
 * queued, or a seeded repeatable sequence, come before the generator's
 * (asm/host_random.h).
 */
#pragma once

#include <norva/types.h>

extern "C" size_t host_random_scripted_bytes(void *buf, size_t len);

static inline size_t arch_random_scripted(void *buf, size_t len)
{
	return host_random_scripted_bytes(buf, len);
}
