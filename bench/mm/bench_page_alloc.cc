/*
 * make bench: an order-0 page allocate/free pair of the page allocator
 * (over host memory standing in for 32 MB of physical memory, set up as at
 * start-up) against the host C library's malloc(4096)/free, in one run.
 * The two sides run in turn, round after round, and each figure is its
 * side's best round; the goal is a time ratio of at most 4.
 */
#include <cstdio>

#include "bench_memory.h"

struct page;
extern "C" {
page *alloc_pages_node_noprof(int nid, uint32_t gfp, unsigned order);
void __free_pages(page *p, unsigned order);
}

namespace
{

constexpr unsigned long PAGES = 8192;
constexpr uint32_t GFP_KERNEL = 0xcc0;
constexpr int PAIRS = 200000;
/* Rounds of both sides in turn, so that both see the same machine load. */
constexpr int ROUNDS = 21;
constexpr double GOAL_RATIO = 4.0;

} // namespace

int main()
{
	if (!bench_memory_set_up(PAGES))
		return 1;

	volatile uintptr_t sink = 0;
	auto pairs_ours = [&] {
		for (int i = 0; i < PAIRS; i++) {
			page *p = alloc_pages_node_noprof(-1, GFP_KERNEL, 0);
			sink = sink + reinterpret_cast<uintptr_t>(p);
			__free_pages(p, 0);
		}
	};
	auto pairs_ref = [&] {
		for (int i = 0; i < PAIRS; i++) {
			void *p = malloc(4096);
			sink = sink + reinterpret_cast<uintptr_t>(p);
			free(p);
		}
	};
	double ours, ref;
	bench_best_rounds(ROUNDS, pairs_ours, pairs_ref, &ours, &ref);
	double ratio = ours / ref;
	printf(
	    "page alloc pair (host): ours %.1f ns   malloc(4096)/free %.1f ns   time ratio %.2f\n",
	    ours * 1e9 / PAIRS, ref * 1e9 / PAIRS, ratio);
	printf("  best of %d rounds of %d pairs each; goal: within %.0f times (%s)\n", ROUNDS,
	       PAIRS, GOAL_RATIO, ratio <= GOAL_RATIO ? "met" : "NOT MET");
	return 0;
}
