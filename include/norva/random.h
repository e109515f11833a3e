/*
 * Random numbers for the kernel. The generator belongs to the security and
 * cryptography services; until it exists the host tests take a seeded,
 * repeatable one from the hosted layer (arch/host/random.cc).
 */
#pragma once

#include <norva/siphash.h>
#include <norva/types.h>

extern "C" {
/* Fills the buffer from the kernel's random generator. */
void get_random_bytes(void *buf, size_t len);
/* A random 32-bit value. */
u32 get_random_u32();
/* Mixes device data (and, on the console, the time base) in, crediting no entropy. */
void random_add_device_data(const void *buf, size_t len);

/*
 * The least generator behind the console's bodies until the random pool
 * exists (not cryptographic): a key that data is mixed into, and a counter.
 */
struct early_random_state {
	siphash_key_t key;
	u64 counter;
};
#define EARLY_RANDOM_INIT                                           \
	{                                                           \
		{{0x6e6f7276612d726eull, 0x672d6c656173742eull}}, 0 \
	}
extern early_random_state early_random;
void early_random_mix(early_random_state *s, const void *data, size_t len);
void early_random_fill(early_random_state *s, void *buf, size_t len);
/* A uniform random value below ceil (ceil > 0). */
u32 __get_random_u32_below(u32 ceil);
}

static inline u32 get_random_u32_below(u32 ceil)
{
	return __get_random_u32_below(ceil);
}
