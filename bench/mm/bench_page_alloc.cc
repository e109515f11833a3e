/*
 * make bench: an order-0 page allocate/free pair of the page allocator
 * (over host memory standing in for 32 MB of physical memory, set up as at
 * start-up) against the host C library's malloc(4096)/free, in one run.
 * The two sides run in turn, round after round, and each figure is its
 * side's best round; the goal is a time ratio of at most 4.
 */
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "../timing.h"

/* The kernel's interfaces (its headers clash with the host C library's). */
struct page;
extern "C" {
extern uintptr_t host_linear_offset;
int memblock_add(uint32_t base, uint32_t size);
void memory_set_up(unsigned long normal_max_pfn);
void memory_core_set_up(void);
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
	void *ram = aligned_alloc(4096, PAGES * 4096);
	if (!ram)
		return 1;
	host_linear_offset = reinterpret_cast<uintptr_t>(ram);
	if (memblock_add(0, PAGES * 4096))
		return 1;
	memory_set_up(PAGES);
	memory_core_set_up();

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
	/* Each side's best round: the run least disturbed by the other work on the machine. */
	double ours = 1e30, ref = 1e30;
	for (int r = 0; r < ROUNDS; r++) {
		ours = std::min(ours, best_seconds(1, pairs_ours));
		ref = std::min(ref, best_seconds(1, pairs_ref));
	}
	double ratio = ours / ref;
	printf(
	    "page alloc pair (host): ours %.1f ns   malloc(4096)/free %.1f ns   time ratio %.2f\n",
	    ours * 1e9 / PAIRS, ref * 1e9 / PAIRS, ratio);
	printf("  best of %d rounds of %d pairs each; goal: within %.0f times (%s)\n", ROUNDS,
	       PAIRS, GOAL_RATIO, ratio <= GOAL_RATIO ? "met" : "not met");
	return 0;
}
