/*
 * make bench: nanoseconds per managed allocation of 64 bytes (devm_kmalloc)
 * released by draining the device's list 100 at a time, beside malloc and
 * free of 64 bytes in the same run. Both run over the real slab allocator
 * (the managed resources are built with it under names of their own), 32-bit
 * with -O2; each figure is the best of 21 rounds of 200,000 allocations.
 * Goal: within 2 times.
 */
#define NORVA_HOST_TEST 1

#include "../../lib/test_errno.h"

#include <cstdio>
#include <cstdlib>

#include "../mm/bench_memory.h"
#include <norva/device.h>

struct pcpu_layout_info;
extern "C" {
extern const pcpu_layout_info pcpu_boot_layout;
void pcpu_setup_first_chunk(const pcpu_layout_info *ai, void *base);
void real_slab_kmem_cache_init(void);
void *bench_devres_devm_kmalloc(device *dev, size_t size, uint32_t gfp);
int bench_devres_devres_drain(device *dev);
}

namespace
{

constexpr unsigned long PAGES = 8192;
constexpr int BATCHES = 2000;
constexpr int BATCH = 100;
constexpr int ROUNDS = 21;
constexpr double GOAL_RATIO = 2.0;
constexpr size_t PERCPU_UNIT = 32768;

} // namespace

int main()
{
	void *percpu = aligned_alloc(4096, PERCPU_UNIT);
	if (!percpu || !bench_memory_set_up(PAGES))
		return 1;
	pcpu_setup_first_chunk(&pcpu_boot_layout, percpu);
	real_slab_kmem_cache_init();

	static device dev;
	INIT_LIST_HEAD(&dev.devres_head);
	long drained = 0;
	auto managed = [&] {
		for (int b = 0; b < BATCHES; b++) {
			for (int i = 0; i < BATCH; i++)
				if (!bench_devres_devm_kmalloc(&dev, 64, GFP_KERNEL))
					abort();
			drained += bench_devres_devres_drain(&dev);
		}
	};
	void *blocks[BATCH];
	volatile uintptr_t sink = 0;
	auto plain = [&] {
		for (int b = 0; b < BATCHES; b++) {
			for (int i = 0; i < BATCH; i++) {
				blocks[i] = malloc(64);
				sink = sink + reinterpret_cast<uintptr_t>(blocks[i]);
			}
			for (int i = BATCH - 1; i >= 0; i--)
				free(blocks[i]);
		}
	};
	double ours, ref;
	bench_best_rounds(ROUNDS, managed, plain, &ours, &ref);
	constexpr double per_round = double(BATCHES) * BATCH;
	if (drained != long(ROUNDS * per_round)) {
		printf("devres: drained %ld of %.0f\n", drained, ROUNDS * per_round);
		return 1;
	}
	double ratio = ours / ref;
	printf("devm_kmalloc(64) + drain by 100 (host): ours %.1f ns   malloc(64)/free %.1f ns   "
	       "time ratio %.2f\n",
	       ours * 1e9 / per_round, ref * 1e9 / per_round, ratio);
	printf("  best of %d rounds of %.0f allocations each; goal: within %.1f times (%s)\n",
	       ROUNDS, per_round, GOAL_RATIO, ratio <= GOAL_RATIO ? "met" : "NOT MET");
	return 0;
}
