/*
 * The timer wheel against a std::multimap keyed by expiry: arming and then
 * cancelling 1,000,000 timers with random delays of 1-5,000 jiffies, against
 * inserting and erasing the same keys (erased through the iterators the
 * inserts returned), in one run. Both 32-bit with -O2, no sanitizers; the
 * cancels visit the timers in a shuffled order. Goal: the wheel at least 3
 * times faster.
 */
/* The kernel's C-library-named functions are reached as in the unit tests (KLIBC). */
#define NORVA_HOST_TEST 1

#include <algorithm>
#include <cstdio>
#include <map>
#include <random>
#include <vector>

#include <norva/timer.h>

#include "../timing.h"

namespace
{

constexpr size_t timers = 1000000;

void nothing(timer_list *) {}

} // namespace

int main()
{
	std::mt19937 rng(22);
	std::vector<unsigned long> delays(timers);
	for (auto &d : delays)
		d = 1 + rng() % 5000;
	std::vector<size_t> order(timers);
	for (size_t i = 0; i < timers; ++i)
		order[i] = i;
	std::shuffle(order.begin(), order.end(), rng);

	std::vector<timer_list> wheel(timers);
	for (auto &t : wheel)
		timer_setup(&t, nothing, 0);
	double wheel_s = best_seconds(3, [&] {
		unsigned long now = jiffies;
		for (size_t i = 0; i < timers; ++i)
			(void)mod_timer(&wheel[i], now + delays[i]);
		for (size_t i : order)
			(void)KLIBC(timer_delete)(&wheel[i]);
	});

	using map_t = std::multimap<unsigned long, timer_list *>;
	std::vector<map_t::iterator> where(timers);
	double map_s = best_seconds(3, [&] {
		map_t map;
		unsigned long now = jiffies;
		for (size_t i = 0; i < timers; ++i)
			where[i] = map.emplace(now + delays[i], &wheel[i]);
		for (size_t i : order)
			map.erase(where[i]);
	});

	double per_wheel = wheel_s * 1e9 / (2.0 * timers), per_map = map_s * 1e9 / (2.0 * timers);
	double ratio = map_s / wheel_s;
	printf("timer wheel: %zu timers armed then cancelled (ns per operation)\n", timers);
	printf("  wheel %7.1f   std::multimap %7.1f   ratio %5.2fx\n", per_wheel, per_map, ratio);
	printf("  goal: at least 3x faster than std::multimap: %s (%.2fx)\n",
	       ratio >= 3.0 ? "met" : "NOT MET", ratio);
	return 0;
}
