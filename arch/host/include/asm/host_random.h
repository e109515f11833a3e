/* The random numbers of the hosted layer: a seeded, repeatable sequence. */
#pragma once

#include <norva/random.h>

extern "C" {
void host_random_seed(u32 seed);
/* The next get_random_bytes calls return these bytes first (kept by reference). */
void host_random_queue_bytes(const void *bytes, size_t len);
}
