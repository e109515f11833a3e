/*
 * make bench: lookups in the TCP established table among 10,000
 * connections (random IPv4 four-tuples in the table sized at start-up)
 * against std::unordered_map of the same four-tuples, in the same run,
 * both built 32-bit with -O2. Every probe finds its connection; the
 * table's lookup takes and the loop drops a reference as the receive path
 * does. Two tables: the one sized from memory at start-up (1024 chains
 * here, ten connections a chain) and one sized for the load with
 * "thash_entries=16384", as a host expecting 10,000 connections is set
 * up; the map keeps itself at one entry a bucket. Figures: ns per lookup
 * of each and their ratios.
 * Goal: the table sized for the load within 1.5 times the map.
 */
#define NORVA_HOST_TEST 1

#include "../../lib/test_errno.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <unordered_map>
#include <vector>

#include "../timing.h"
#include <norva/interrupt.h>
#include <norva/net_namespace.h>
#include <norva/radix-tree.h>
#include <norva/slab.h>
#include <norva/wait.h>
#include <norva/workqueue.h>

#include <asm/host_rcu.h>

#include "../../lib/test_page_memory.h"
#include "tcp_internal.h"

namespace
{

constexpr int connections = 10000, probes = 100000, rounds = 61;

struct four_tuple {
	u32 saddr, daddr;
	u16 sport, dport;
	bool operator==(const four_tuple &o) const
	{
		return saddr == o.saddr && daddr == o.daddr && sport == o.sport && dport == o.dport;
	}
};

/* A plain mix of the four words for the map (its usual kind of hash). */
struct tuple_hash {
	size_t operator()(const four_tuple &t) const
	{
		u32 h = t.saddr * 0x9e3779b1u;
		h ^= t.daddr + 0x7f4a7c15u + (h << 6) + (h >> 2);
		h ^= (u32(t.sport) << 16 | t.dport) + 0x7f4a7c15u + (h << 6) + (h >> 2);
		return h;
	}
};

} // namespace

int main()
{
	if (!test_page_memory_set_up(8192, 1024)) {
		printf("tcp lookup: no page memory\n");
		return 1;
	}
	kmem_cache_init();
	radix_tree_boot_init();
	bit_waitqueues_init();
	softirq_start_early();
	workqueue_start_early();
	inet_hash_tables_setup();

	std::mt19937 rng(11);
	std::vector<four_tuple> tuples;
	std::unordered_map<four_tuple, sock *, tuple_hash> map;
	std::vector<std::unique_ptr<tcp_sock>> socks;
	while (int(tuples.size()) < connections) {
		/* Remote peers in 10/8, local addresses among a few, local ports from the range. */
		four_tuple t = {0x0a000000u | (rng() & 0xffffff), 0xc0a80001u + rng() % 4,
				u16(1024 + rng() % 64512), u16(32768 + rng() % 28232)};
		if (map.count(t))
			continue;
		auto tp = std::make_unique<tcp_sock>();
		std::memset(static_cast<void *>(tp.get()), 0, sizeof(tcp_sock));
		sock *sk = &tp->inet.sk;
		sk->net = &init_net;
		sk->state = TCP_ESTABLISHED;
		sk->daddr = cpu_to_be32(t.saddr);
		sk->dport = cpu_to_be16(t.sport);
		sk->rcv_saddr = cpu_to_be32(t.daddr);
		sk->num = t.dport;
		refcount_set(&sk->refcnt, 1);
		(void)inet_established_insert(sk, nullptr, nullptr);
		map.emplace(t, sk);
		tuples.push_back(t);
		socks.push_back(std::move(tp));
	}
	std::vector<four_tuple> keys;
	for (int i = 0; i < probes; i++)
		keys.push_back(tuples[rng() % tuples.size()]);

	bool wrong = false;
	auto table_pass = [&](long *found) {
		*found = 0;
		for (const four_tuple &t : keys) {
			sock *sk = inet_established_lookup(
			    &init_net, cpu_to_be32(t.saddr), cpu_to_be16(t.sport),
			    cpu_to_be32(t.daddr), cpu_to_be16(t.dport), 0, 0);
			if (!sk || sk->num != t.dport || sk->daddr != cpu_to_be32(t.saddr)) {
				wrong = true;
				continue;
			}
			++*found;
			(void)refcount_dec_and_test(&sk->refcnt); /* the table's own stays */
		}
	};
	long found_default = 0, found_sized = 0, found_map = 0;
	auto map_pass = [&] {
		found_map = 0;
		for (const four_tuple &t : keys) {
			auto it = map.find(t);
			if (it == map.end() || it->second->num != t.dport) {
				wrong = true;
				continue;
			}
			found_map++;
		}
	};
	/* The table's and the map's passes alternate, so that both meet the same machine;
	 * the best pass of each counts. */
	double map_s = 1e30;
	auto measure_table = [&](long *found) {
		double best = 1e30;
		for (int i = 0; i < rounds; i++) {
			best = std::min(best, best_seconds(1, [&] { table_pass(found); }));
			map_s = std::min(map_s, best_seconds(1, map_pass));
		}
		return best;
	};
	unsigned default_chains = inet_established_chains();
	double default_s = measure_table(&found_default);

	/* The same connections in a table of 16384 chains. */
	if (thash_entries_option("16384") != 1) {
		printf("tcp lookup: the table size option was refused\n");
		return 1;
	}
	inet_hash_tables_setup();
	for (auto &tp : socks) {
		tp->inet.sk.node = {};
		(void)inet_established_insert(&tp->inet.sk, nullptr, nullptr);
	}
	unsigned sized_chains = inet_established_chains();
	double sized_s = measure_table(&found_sized);
	if (wrong || found_default != probes || found_sized != probes || found_map != probes) {
		printf("tcp lookup: a probe missed its connection (tables %ld and %ld, map %ld of "
		       "%d)\n",
		       found_default, found_sized, found_map, probes);
		return 1;
	}
	double map_ns = map_s * 1e9 / probes;
	double default_ns = default_s * 1e9 / probes, sized_ns = sized_s * 1e9 / probes;
	printf("established lookup among %d connections: std::unordered_map %.1f ns\n", connections,
	       map_ns);
	printf("  table of %u chains (sized from memory): %.1f ns, ratio %.2f\n", default_chains,
	       default_ns, default_ns / map_ns);
	printf("  table of %u chains (thash_entries=16384): %.1f ns, ratio %.2f\n", sized_chains,
	       sized_ns, sized_ns / map_ns);
	printf("goal: the table sized for the load within 1.5 times the map: %s\n",
	       sized_ns / map_ns <= 1.5 ? "met" : "NOT MET");
	return 0;
}
