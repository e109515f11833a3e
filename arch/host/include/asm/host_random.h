/* The random numbers of the hosted layer: a seeded, repeatable sequence. */
#pragma once

#include <norva/random.h>

extern "C" void host_random_seed(u32 seed);
