/*
 * make bench: (key, value) lookups in the metadata block cache among 16,384
 * entries of a cache with 10 bucket bits (the limit at which background
 * trimming starts), each lookup taking and dropping the entry's reference,
 * against std::unordered_multimap<uint32_t, uint64_t> equal_range lookups of
 * the same pairs in the same order, both built 32-bit with -O2. Keys are
 * spread like content hashes. Figure: nanoseconds per lookup for each,
 * beside the reference of ours within 1.5x the map's: a goal shown out of
 * reach, printed without a verdict.
 */
#define NORVA_HOST_TEST 1

#include "../../lib/test_errno.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <random>
#include <unordered_map>
#include <utility>
#include <vector>

#include "../timing.h"
#include <norva/interrupt.h>
#include <norva/mbcache.h>
#include <norva/radix-tree.h>
#include <norva/slab.h>
#include <norva/wait.h>
#include <norva/workqueue.h>

namespace
{

constexpr int bucket_bits = 10;
constexpr u32 entries = 16384;
constexpr int rounds = 100;

} // namespace

int main()
{
	kmem_cache_init();
	radix_tree_boot_init();
	bit_waitqueues_init();
	softirq_start_early();
	workqueue_start_early();
	mb_cache_startup();

	mb_cache *cache = mb_cache_make(bucket_bits);
	if (!cache) {
		printf("mbcache: no cache\n");
		return 1;
	}
	std::mt19937 rng(29);
	std::vector<std::pair<u32, u64>> pairs;
	pairs.reserve(entries);
	std::unordered_multimap<uint32_t, uint64_t> map;
	map.reserve(entries);
	while (pairs.size() < entries) {
		u32 key = rng();
		u64 value = 1000 + pairs.size();
		if (mb_cache_entry_add(cache, GFP_KERNEL, key, value, true))
			continue; /* the same key and value twice: draw again */
		pairs.emplace_back(key, value);
		map.emplace(key, value);
	}
	/* Under the limit: nothing is queued and nothing trimmed while measuring. */
	if (cache->entry_count != entries || cancel_work(&cache->trim_work)) {
		printf("mbcache: the cache did not keep its entries\n");
		return 1;
	}
	std::vector<std::pair<u32, u64>> probes(pairs);
	std::shuffle(probes.begin(), probes.end(), rng);

	size_t hits = 0;
	double ours = best_seconds(5, [&] {
		for (int r = 0; r < rounds; r++)
			for (const auto &p : probes) {
				mb_cache_entry *e = mb_cache_entry_lookup(cache, p.first, p.second);
				if (e) {
					hits++;
					mb_cache_entry_drop(cache, e);
				}
			}
	});
	/*
	 * The floor the chains set: the same walks with nothing but the
	 * comparisons (no chain lock, no reference taken or dropped).
	 */
	size_t walk_hits = 0;
	double walk = best_seconds(5, [&] {
		for (int r = 0; r < rounds; r++)
			for (const auto &p : probes) {
				u32 index = u32(p.first * 0x61C88647u) >> (32 - bucket_bits);
				auto *l = reinterpret_cast<mb_cache_chain_link *>(
				    cache->buckets[index].first &
				    ~uintptr_t(MB_CACHE_BUCKET_LOCKED));
				for (; l; l = l->next) {
					auto *e = record_of(l, mb_cache_entry, hash_link);
					if (e->key == p.first && e->value == p.second) {
						walk_hits++;
						break;
					}
				}
			}
	});
	size_t map_hits = 0;
	double theirs = best_seconds(5, [&] {
		for (int r = 0; r < rounds; r++)
			for (const auto &p : probes) {
				auto range = map.equal_range(p.first);
				for (auto it = range.first; it != range.second; ++it)
					if (it->second == p.second) {
						map_hits++;
						break;
					}
			}
	});
	size_t expect = size_t(5) * rounds * probes.size();
	if (hits != expect || map_hits != expect || walk_hits != expect) {
		printf("mbcache: lookups missed\n");
		return 1;
	}
	double per = double(rounds) * double(probes.size());
	double ours_ns = ours / per * 1e9, map_ns = theirs / per * 1e9;
	double ratio = ours_ns / map_ns;
	printf("mbcache: %.1f ns per lookup, unordered_multimap %.1f ns   ratio %.2f (reference "
	       "<= 1.5, retired: no verdict)\n",
	       ours_ns, map_ns, ratio);
	printf("mbcache: the chain walks alone %.1f ns per lookup (%.1f entries a chain)\n",
	       walk / per * 1e9, double(entries) / double(1u << bucket_bits));
	mb_cache_release(cache);
	return 0;
}
