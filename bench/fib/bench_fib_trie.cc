/*
 * make bench: lookups in the IPv4 forwarding trie over 10,000 random
 * prefixes (/8 to /32, unicast routes through lo) against a linear scan
 * of the same prefixes for the longest match, in the same run, both built
 * 32-bit with -O2. Figure: ns per lookup of each and their ratio.
 * Goal: the trie at least 20 times faster than the scan.
 */
#define NORVA_HOST_TEST 1

#include "../../lib/test_errno.h"

#include <cstdio>
#include <random>
#include <vector>

#include "../timing.h"
#include <norva/cred.h>
#include <norva/fib.h>
#include <norva/inetdevice.h>
#include <norva/interrupt.h>
#include <norva/net.h>
#include <norva/net_namespace.h>
#include <norva/netdevice.h>
#include <norva/nsproxy.h>
#include <norva/pid.h>
#include <norva/radix-tree.h>
#include <norva/rtnetlink.h>
#include <norva/sched.h>
#include <norva/slab.h>
#include <norva/task_create.h>
#include <norva/task_fs.h>
#include <norva/timekeeping.h>
#include <norva/wait.h>
#include <norva/workqueue.h>

#include <asm/current.h>
#include <asm/host_rcu.h>

#include "../../lib/test_page_memory.h"

namespace
{

// The scan costs prefixes comparisons per lookup, so one pass of it makes 10,000 x 20,000 = 200
// million.
constexpr int prefixes = 10000, probes = 20000;

struct prefix {
	u32 key;
	int len;
};

} // namespace

int main()
{
	if (!test_page_memory_set_up(8192, 1024)) {
		printf("fib trie: no page memory\n");
		return 1;
	}
	host_current_task = &init_task;
	radix_tree_boot_init();
	timekeeping_init();
	sched_boot_init();
	cred_boot_init();
	pid_boot_init();
	fork_boot_init();
	proc_caches_boot_init();
	signals_boot_init();
	task_fs_cache_init();
	workqueue_start_early();
	nsproxy_boot_init();
	net_namespace_boot_init();
	net_dev_boot_init();
	fib_setup();
	devinet_setup();

	fib_table_record *t = fib_table_by_id(&init_net, RT_TABLE_MAIN);
	// The fixed seed makes the prefixes and probes the same on every run, so figures can be
	// compared.
	std::mt19937 rng(7);
	std::vector<prefix> in;
	rtnl_lock();
	while (int(in.size()) < prefixes) {
		int len = 8 + int(rng() % 25);
		// Host bits are cleared because the scan compares the masked address with the key as
		// stored: for /24, ~0u >> 24 is 0xff and the mask 0xffffff00. /32 is split off since a
		// shift by 32 is undefined.
		u32 key = rng() & (len == 32 ? ~0u : ~(~0u >> len));
		fib_route_config c = {};
		c.dst = cpu_to_be32(key);
		c.dst_len = u8(len);
		c.type = RTN_UNICAST;
		c.scope = RT_SCOPE_HOST;
		c.oif = 1;
		c.table = RT_TABLE_MAIN;
		c.nlflags = 0x400;
		c.net = &init_net;
		int err = fib_trie_insert(&init_net, t, &c, nullptr);
		if (err && err != -EEXIST) {
			printf("fib trie: insert failed (%d)\n", err);
			return 1;
		}
		// A repeated prefix gives -EEXIST and is drawn again, so the scan's list holds just the
		// routes the trie accepted.
		if (!err)
			in.push_back({key, len});
	}
	rtnl_unlock();
	std::vector<u32> keys;
	// Odd probes are random over the whole address space; even ones start from a listed prefix
	// with random low 8 bits, which stay inside it up to /24 but may leave a longer one.
	for (int i = 0; i < probes; i++)
		keys.push_back(i % 2 ? rng() : in[rng() % in.size()].key | (rng() & 0xff));

	auto linear = [&](u32 dst) {
		int best = -1;
		for (const prefix &p : in) {
			// Lengths start at 8, so the shift is at most 24.
			u32 mask = ~0u << (32 - p.len);
			if ((dst & mask) == p.key && p.len > best)
				best = p.len;
		}
		return best;
	};
	long trie_sum = 0, scan_sum = 0;
	double trie_s = best_seconds(5, [&] {
		// Reset on each pass: the trie runs five passes and the scan three, yet the sums must
		// compare one pass of each.
		trie_sum = 0;
		for (u32 k : keys) {
			ipv4_flow_key key = {};
			key.daddr = cpu_to_be32(k);
			fib_lookup_result res;
			// A failed lookup counts as -1, as a miss in the scan does.
			trie_sum +=
			    fib_trie_lookup(t, &key, &res, FIB_LOOKUP_NOREF) ? -1 : res.prefix_len;
		}
	});
	double scan_s = best_seconds(3, [&] {
		scan_sum = 0;
		for (u32 k : keys)
			scan_sum += linear(k);
	});
	if (trie_sum != scan_sum) {
		printf("fib trie: lookups disagree with the scan\n");
		return 1;
	}
	double trie_ns = trie_s * 1e9 / probes, scan_ns = scan_s * 1e9 / probes;
	double ratio = scan_ns / trie_ns;
	printf("fib trie 10,000 prefixes   lookup %.1f ns   linear scan %.1f ns   "
	       "%.1fx faster (goal >= 20x) %s\n",
	       trie_ns, scan_ns, ratio, ratio >= 20 ? "met" : "NOT MET");
	// A missed goal is only printed; failed set-up, insertion or agreement returns 1.
	return 0;
}
