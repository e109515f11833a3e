/*
 * Scripted random numbers for the host tests: the kernel's generator runs
 * in them, and this seam puts chosen bytes in front of its output.
 */
#pragma once

#include <norva/random.h>

extern "C" {
/* From now on every output is a repeatable sequence of this seed; 0 ends it. */
void host_random_seed(u32 seed);
/* The next outputs return these bytes first (kept by reference). */
void host_random_queue_bytes(const void *bytes, size_t len);
}
