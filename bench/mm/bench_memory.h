/*
 * What the host benchmarks of the memory allocators share: host memory set
 * up as the console's physical memory at start-up, and the two sides of a
 * comparison run in turn, round after round, each keeping its best round
 * (the one least disturbed by the other work on the machine).
 */
#pragma once

#include <algorithm>

#include "../timing.h"
#include "bench_memory_set_up.h"

/* The best round of each side, in seconds. */
template <typename Ours, typename Ref>
inline void bench_best_rounds(int rounds, Ours ours_fn, Ref ref_fn, double *ours, double *ref)
{
	*ours = *ref = 1e30;
	for (int r = 0; r < rounds; r++) {
		*ours = std::min(*ours, best_seconds(1, ours_fn));
		*ref = std::min(*ref, best_seconds(1, ref_fn));
	}
}
