/*
 * The benchmarks' memory-area workload: n page-aligned areas of 1 to 4
 * pages with gaps of 1 to 4 pages from 64 KB up, inserted and erased in
 * random orders; random probe addresses over the whole span; free-range
 * queries that fit near their start (1 to 4 pages) and ones that fit only
 * past the last area (16 pages).
 */
#pragma once

#include <algorithm>
#include <random>
#include <vector>

struct area {
	unsigned long start, last;
};

struct gap_query {
	unsigned long min, size;
};

struct workload {
	std::vector<area> areas, order, erase_order;
	std::vector<unsigned long> probes;
	std::vector<gap_query> gap_queries, far_queries;
};

inline workload make_workload(size_t n, unsigned seed)
{
	constexpr unsigned long page = 4096;
	std::mt19937 rng(seed);
	workload w;
	unsigned long cursor = 0x10000;
	for (size_t i = 0; i < n; i++) {
		unsigned long size = (1 + rng() % 4) * page;
		w.areas.push_back({cursor, cursor + size - 1});
		cursor += size + (1 + rng() % 4) * page;
	}
	w.order = w.erase_order = w.areas;
	std::shuffle(w.order.begin(), w.order.end(), rng);
	std::shuffle(w.erase_order.begin(), w.erase_order.end(), rng);
	for (int i = 0; i < 200000; i++)
		w.probes.push_back(0x10000 + rng() % (cursor - 0x10000));
	for (int i = 0; i < 20000; i++)
		w.gap_queries.push_back(
		    {0x10000 + rng() % (cursor - 0x10000), (1 + rng() % 4) * page});
	for (int i = 0; i < (n > 10000 ? 50 : 500); i++)
		w.far_queries.push_back({0x10000 + rng() % (cursor - 0x10000), 16 * page});
	return w;
}
