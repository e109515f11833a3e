/* Timing for the benchmarks: the best of several runs of a piece of work. */
#pragma once

#include <algorithm>
#include <chrono>
#include <functional>

/* The shortest of `runs` runs of f, in seconds. */
inline double best_seconds(int runs, const std::function<void()> &f)
{
	double best = 1e30;
	for (int i = 0; i < runs; i++) {
		auto t0 = std::chrono::steady_clock::now();
		f();
		std::chrono::duration<double> d = std::chrono::steady_clock::now() - t0;
		best = std::min(best, d.count());
	}
	return best;
}
