/*
 * make bench: the resizable hash table against std::unordered_map with
 * 100,000 u32 keys, both built 32-bit with -O2. Figures: insert and lookup
 * time ratios (ours over the map's; 1 is equal) and bytes per object (the
 * bucket tables and the embedded head over the map's nodes and buckets).
 * The table grows through its deferred worker, run by hand between inserts.
 * Goal: lookups within 1.25x.
 */
#define NORVA_HOST_TEST 1

#include "../../lib/test_errno.h"

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <random>
#include <unordered_map>
#include <vector>

#include "../timing.h"
#include <norva/interrupt.h>
#include <norva/radix-tree.h>
#include <norva/rhashtable.h>
#include <norva/slab.h>
#include <norva/wait.h>
#include <norva/workqueue.h>

#include <asm/host_rcu.h>
#include <asm/irqflags.h>

namespace
{

constexpr u32 keys = 100000;

struct item {
	u32 key;
	rhash_head node;
};

void run_deferred(rhashtable *ht)
{
	unsigned long flags = arch_local_irq_save();
	irq_work_run_all();
	arch_local_irq_restore(flags);
	while (cancel_work(&ht->run_work))
		rht_deferred_worker(&ht->run_work);
	host_rcu_quiescent();
}

} // namespace

int main()
{
	kmem_cache_init();
	radix_tree_boot_init();
	bit_waitqueues_init();
	softirq_start_early();
	workqueue_start_early();

	std::mt19937 rng(7);
	std::vector<u32> order(keys);
	for (u32 i = 0; i < keys; i++)
		order[i] = i * 2654435761u;
	std::vector<item> items(keys);
	for (u32 i = 0; i < keys; i++)
		items[i].key = order[i];
	std::vector<u32> probes(order);
	std::shuffle(probes.begin(), probes.end(), rng);

	rhashtable_params p{};
	p.key_len = sizeof(u32);
	p.key_offset = offsetof(item, key);
	p.head_offset = offsetof(item, node);
	rhashtable ht;
	double ours_insert = best_seconds(3, [&] {
		if (rhashtable_init(&ht, &p))
			return;
		for (u32 i = 0; i < keys; i++) {
			if (rhashtable_insert_fast(&ht, &items[i].node))
				printf("insert failed\n");
			if (ht.run_irq_work.flags & IRQ_WORK_PENDING)
				run_deferred(&ht);
		}
		run_deferred(&ht);
		static int rounds;
		if (++rounds < 3)
			rhashtable_destroy(&ht);
	});
	std::unordered_map<u32, u32> map;
	double map_insert = best_seconds(3, [&] {
		map = {};
		for (u32 i = 0; i < keys; i++)
			map.emplace(order[i], i);
	});

	size_t found = 0;
	double ours_lookup = best_seconds(5, [&] {
		for (u32 k : probes)
			found += rhashtable_lookup_fast(&ht, &k) != nullptr;
	});
	size_t map_found = 0;
	double map_lookup = best_seconds(5, [&] {
		for (u32 k : probes)
			map_found += map.find(k) != map.end();
	});
	if (found != size_t(5) * keys || map_found != size_t(5) * keys) {
		printf("rhashtable: lookups missed\n");
		return 1;
	}
	/* Ours: the bucket table and the embedded head; the map: a node (next, key, value) each,
	 * its buckets. */
	double ours_bytes = (32.0 + 4.0 * ht.tbl->size) / keys + sizeof(rhash_head);
	double map_bytes = (3.0 * sizeof(void *) + 4.0 * map.bucket_count()) / keys +
			   sizeof(void *) + 2 * sizeof(u32);
	printf(
	    "rhashtable 100,000 u32 keys   insert ratio %.2f   lookup ratio %.2f (goal <= 1.25)   "
	    "bytes/object %.1f (map %.1f)\n",
	    ours_insert / map_insert, ours_lookup / map_lookup, ours_bytes, map_bytes);
	rhashtable_destroy(&ht);
	return 0;
}
