/* Timing for the benchmarks: the best of several runs of a piece of work. */
#pragma once

#include <algorithm>
#include <chrono>
#include <functional>
#include <utility>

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

/*
 * The shortest of `runs` runs of each of f and g, their runs taken in
 * turn, so that a change in the host's load or clock falls on both.
 */
inline std::pair<double, double> best_seconds_in_turn(int runs, const std::function<void()> &f,
						      const std::function<void()> &g)
{
	std::pair<double, double> best{1e30, 1e30};
	for (int i = 0; i < runs; i++) {
		best.first = std::min(best.first, best_seconds(1, f));
		best.second = std::min(best.second, best_seconds(1, g));
	}
	return best;
}
