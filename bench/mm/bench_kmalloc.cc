/*
 * make bench: a kmalloc(64)/kfree pair of the real slab allocator (over the
 * page allocator on host memory standing in for 32 MB of physical memory,
 * set up as at start-up) against the host C library's malloc(64)/free, in
 * one run. The two sides run in turn, round after round, and each figure
 * is its side's best round; the goal is a time ratio of at most 1.5.
 */
#include <cstdio>

#include "bench_memory.h"

struct pcpu_layout_info;
extern "C" {
extern const pcpu_layout_info pcpu_boot_layout;
void pcpu_setup_first_chunk(const pcpu_layout_info *ai, void *base);
/* The real slab allocator under the names of its own it has beside the hosted one. */
void real_slab_kmem_cache_init(void);
void *real_slab___kmalloc_noprof(size_t size, uint32_t gfp);
void real_slab_kfree(const void *p);
}

namespace
{

constexpr unsigned long PAGES = 8192;
constexpr uint32_t GFP_KERNEL = 0xcc0;
constexpr int PAIRS = 1000000;
constexpr int ROUNDS = 21;
constexpr double GOAL_RATIO = 1.5;
constexpr size_t PERCPU_UNIT = 32768;

} // namespace

int main()
{
	void *percpu = aligned_alloc(4096, PERCPU_UNIT);
	if (!percpu || !bench_memory_set_up(PAGES))
		return 1;
	pcpu_setup_first_chunk(&pcpu_boot_layout, percpu);
	real_slab_kmem_cache_init();

	volatile uintptr_t sink = 0;
	auto pairs_ours = [&] {
		for (int i = 0; i < PAIRS; i++) {
			void *p = real_slab___kmalloc_noprof(64, GFP_KERNEL);
			sink = sink + reinterpret_cast<uintptr_t>(p);
			real_slab_kfree(p);
		}
	};
	auto pairs_ref = [&] {
		for (int i = 0; i < PAIRS; i++) {
			void *p = malloc(64);
			sink = sink + reinterpret_cast<uintptr_t>(p);
			free(p);
		}
	};
	double ours, ref;
	bench_best_rounds(ROUNDS, pairs_ours, pairs_ref, &ours, &ref);
	double ratio = ours / ref;
	printf("kmalloc pair (host): ours %.1f ns   malloc(64)/free %.1f ns   time ratio %.2f\n",
	       ours * 1e9 / PAIRS, ref * 1e9 / PAIRS, ratio);
	printf("  best of %d rounds of %d pairs each; goal: within %.1f times (%s)\n", ROUNDS,
	       PAIRS, GOAL_RATIO, ratio <= GOAL_RATIO ? "met" : "NOT MET");
	return 0;
}
