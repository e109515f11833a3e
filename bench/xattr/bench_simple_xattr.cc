/*
 * make bench: simple_xattr_fetch hits among 10,000 attributes (100 owners
 * with 100 names each, one table) against std::unordered_map keyed by
 * (owner, name) with the same probes, both built 32-bit with -O2. Figure:
 * nanoseconds per hit for each and their ratio. Goal: within 1.5x the map.
 */
#define NORVA_HOST_TEST 1

#include "../../lib/test_errno.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "../timing.h"
#include <norva/err.h>
#include <norva/interrupt.h>
#include <norva/radix-tree.h>
#include <norva/simple_xattr.h>
#include <norva/slab.h>
#include <norva/wait.h>
#include <norva/workqueue.h>

#include <asm/host_rcu.h>
#include <asm/irqflags.h>

namespace
{

constexpr int owners = 100, names_per_owner = 100, rounds = 50;

// Does on this thread the work that the table has put off. The irq work goes first, so that the
// loop after it also catches any work those handlers queue.
void run_deferred(rhashtable *ht)
{
	unsigned long flags = arch_local_irq_save();
	irq_work_run_all();
	arch_local_irq_restore(flags);
	// cancel_work is true when it took a pending item off the queue, and the worker is then called
	// directly. The loop goes round again if the worker queued itself once more.
	while (cancel_work(&ht->run_work))
		rht_deferred_worker(&ht->run_work);
	host_rcu_quiescent();
}

// All owners share the same 100 names, so the owner must enter the hash or 100 keys would collide
// on each name. The multiplication spreads the bits of list heads that lie close together.
struct key_hash {
	size_t operator()(const std::pair<const void *, std::string> &k) const
	{
		return std::hash<std::string>()(k.second) ^
		       (std::hash<const void *>()(k.first) * 0x9e3779b9u);
	}
};

} // namespace

int main()
{
	kmem_cache_init();
	radix_tree_boot_init();
	bit_waitqueues_init();
	softirq_start_early();
	workqueue_start_early();

	// The address of a head is the owner's key in both tables, so this vector must not be resized
	// after the first store.
	std::vector<list_head> heads(owners);
	std::vector<std::string> names;
	for (int n = 0; n < names_per_owner; n++)
		names.push_back("user.attribute." + std::to_string(n));
	simple_xattr_table table = {};
	std::unordered_map<std::pair<const void *, std::string>, std::string, key_hash> map;
	// Fifteen characters and the terminating zero make the 16 bytes that each fetch must return.
	const char value[16] = "0123456789abcde";
	for (int o = 0; o < owners; o++) {
		INIT_LIST_HEAD(&heads[o]);
		for (int n = 0; n < names_per_owner; n++) {
			// Each owner and name pair is stored once, so there is no old entry to get back and
			// any non-null result counts as a failure.
			simple_xattr_entry *old = simple_xattr_store(
			    &table, &heads[o], names[n].c_str(), value, sizeof(value), 0);
			if (old) {
				printf("simple_xattr: store failed\n");
				return 1;
			}
			if (table.ht->run_irq_work.flags & IRQ_WORK_PENDING)
				run_deferred(table.ht);
			map.emplace(std::make_pair(static_cast<const void *>(&heads[o]), names[n]),
				    std::string(value, sizeof(value)));
		}
	}
	// Leaves no put-off work of the filling phase to run during the timed lookups.
	run_deferred(table.ht);

	struct probe {
		list_head *owner;
		const char *name;
		// The pair is built ahead, so the map's timed loop does not pay for making a string.
		std::pair<const void *, std::string> key;
	};
	std::vector<probe> probes;
	for (int o = 0; o < owners; o++)
		for (int n = 0; n < names_per_owner; n++)
			probes.push_back({&heads[o],
					  names[n].c_str(),
					  {static_cast<const void *>(&heads[o]), names[n]}});
	// The fixed seed gives the same order in each execution, and both loops use that one order.
	std::shuffle(probes.begin(), probes.end(), std::mt19937(11));

	char buf[16];
	size_t hits = 0;
	double ours = best_seconds(5, [&] {
		for (int r = 0; r < rounds; r++)
			for (const probe &p : probes)
				hits += simple_xattr_fetch(&table, p.owner, p.name, buf,
							   sizeof(buf)) == sizeof(value);
	});
	size_t map_hits = 0;
	double theirs = best_seconds(5, [&] {
		for (int r = 0; r < rounds; r++)
			for (const probe &p : probes) {
				auto it = map.find(p.key);
				if (it != map.end()) {
					// Copies the value out because the fetch on the other side also fills buf.
					memcpy(buf, it->second.data(), it->second.size());
					map_hits++;
				}
			}
	});
	// 5 runs x 50 rounds x 10,000 probes make 2,500,000 hits for each side.
	size_t expect = size_t(5) * rounds * probes.size();
	if (hits != expect || map_hits != expect) {
		printf("simple_xattr: lookups missed\n");
		return 1;
	}
	double per = double(rounds) * double(probes.size());
	double ours_ns = ours / per * 1e9, map_ns = theirs / per * 1e9;
	double ratio = ours_ns / map_ns;
	printf("simple_xattr_fetch 10,000 attributes   %.1f ns/hit   unordered_map %.1f ns/hit   "
	       "ratio %.2f (goal <= 1.5): %s\n",
	       ours_ns, map_ns, ratio, ratio <= 1.5 ? "met" : "NOT MET");
	// The entries go first, then the work their removal may have queued, and only then the table.
	for (int o = 0; o < owners; o++)
		simple_xattrs_remove_all(&table, &heads[o], nullptr);
	run_deferred(table.ht);
	simple_xattrs_table_destroy(&table);
	host_rcu_quiescent();
	return 0;
}
