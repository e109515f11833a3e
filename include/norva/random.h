/*
 * Random numbers for the kernel. The generator belongs to the security and
 * cryptography services; until it exists the host tests take a seeded,
 * repeatable one from the hosted layer (arch/host/random.cc).
 */
#pragma once

#include <norva/types.h>

extern "C" {
/* Fills the buffer from the kernel's random generator. */
void get_random_bytes(void *buf, size_t len);
/* A random 32-bit value. */
u32 get_random_u32();
/* A uniform random value below ceil (ceil > 0). */
u32 __get_random_u32_below(u32 ceil);
}

static inline u32 get_random_u32_below(u32 ceil)
{
	return __get_random_u32_below(ceil);
}
