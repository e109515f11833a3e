/*
 * The maple tree against std::map on a memory-area workload (insert, find,
 * free-range search, erase; 1,000 to 100,000 areas), and the red-black tree
 * against std::set (insert, find, erase), printed as nanoseconds per
 * operation and their ratio. Each figure is the best of five runs.
 */
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <random>
#include <set>
#include <vector>

#include <norva/maple_tree.h>
#include <norva/rbtree.h>

#include "workload.h"

namespace
{

constexpr int runs = 5;

// The clock is read only before and after the whole batch, so its own cost is spread over all the
// operations. The caller must pass as ops the number of operations f performs, and it must not be
// zero.
template <typename F>
double ns_per_op(size_t ops, F &&f)
{
	auto t0 = std::chrono::steady_clock::now();
	f();
	auto t1 = std::chrono::steady_clock::now();
	return std::chrono::duration<double, std::nano>(t1 - t0).count() / double(ops);
}

// Storing each phase's sum in a volatile keeps the compiler from discarding lookups whose results
// nothing else uses.
volatile uintptr_t sink;

struct figures {
	double insert = 1e30, find = 1e30, gap = 1e30, far_gap = 1e30, erase = 1e30;
	// Each field keeps its own minimum, so the figures of one row may come from different runs.
	// The 1e30 start values give way to the first measured time.
	void best(const figures &o)
	{
		insert = std::min(insert, o.insert);
		find = std::min(find, o.find);
		gap = std::min(gap, o.gap);
		far_gap = std::min(far_gap, o.far_gap);
		erase = std::min(erase, o.erase);
	}
};

// The phases depend on their order: the find and gap phases need the full tree, and erase empties
// it. The tree stores pointers to the elements of w.order, so w must stay unchanged while the tree
// lives.
figures run_maple(const workload &w)
{
	figures f;
	maple_tree mt = MTREE_INIT(mt, MAPLE_ALLOC_RANGE);
	f.insert = ns_per_op(w.areas.size(), [&] {
		for (const area &a : w.order)
			if (mtree_add_range(&mt, a.start, a.last, (void *)&a, GFP_KERNEL))
				abort();
	});
	f.find = ns_per_op(w.probes.size(), [&] {
		uintptr_t s = 0;
		for (unsigned long addr : w.probes)
			s += (uintptr_t)mtree_load(&mt, addr);
		sink = s;
	});
	// Both gap phases share this state; each successful search leaves the start of the range it
	// found in mas.index.
	MAPLE_STATE(mas, &mt, 0, 0);
	f.gap = ns_per_op(w.gap_queries.size(), [&] {
		uintptr_t s = 0;
		for (const gap_query &q : w.gap_queries) {
			if (maple_find_gap(&mas, q.min, ULONG_MAX, q.size))
				abort();
			s += mas.index;
		}
		sink = s;
	});
	f.far_gap = ns_per_op(w.far_queries.size(), [&] {
		uintptr_t s = 0;
		for (const gap_query &q : w.far_queries) {
			if (maple_find_gap(&mas, q.min, ULONG_MAX, q.size))
				abort();
			s += mas.index;
		}
		sink = s;
	});
	f.erase = ns_per_op(w.areas.size(), [&] {
		for (const area &a : w.erase_order)
			if (!mtree_erase(&mt, a.start))
				abort();
	});
	mtree_destroy_all(&mt);
	return f;
}

/* The reference: areas keyed by their last address, each holding its start. */
using area_map = std::map<unsigned long, unsigned long>;

// Walks the areas upwards from the first one ending at or after min, moving cursor past each until
// the hole before the next is big enough. With areas 0x10000-0x10fff and 0x13000-0x13fff, min
// 0x10800 and size 0x2000, cursor moves to 0x11000; the hole up to 0x13000 is exactly 0x2000, so
// 0x11000 is returned.
unsigned long map_first_fit(const area_map &m, unsigned long min, unsigned long size)
{
	unsigned long cursor = min;
	for (auto it = m.lower_bound(min); it != m.end(); ++it) {
		// The first test guards the unsigned subtraction, which would wrap to a huge gap when
		// cursor lies inside the area.
		if (it->second > cursor && it->second - cursor >= size)
			break;
		cursor = std::max(cursor, it->first + 1);
	}
	// When no hole fits, this is the address after the last area; the far queries get here after
	// stepping over every area above min.
	return cursor;
}

figures run_map(const workload &w)
{
	figures f;
	area_map m;
	f.insert = ns_per_op(w.areas.size(), [&] {
		for (const area &a : w.order) {
			/* Like the tree's insert, refuse an overlap. */
			auto it = m.lower_bound(a.start);
			// Stored areas are disjoint, so this first one ending at or after a.start is the only
			// one that needs testing: it overlaps exactly when it also starts by a.last.
			if (it != m.end() && it->second <= a.last)
				abort();
			// With no overlap, the new key belongs directly before it, so the hint spares a second
			// search.
			m.emplace_hint(it, a.last, a.start);
		}
	});
	f.find = ns_per_op(w.probes.size(), [&] {
		uintptr_t s = 0;
		for (unsigned long addr : w.probes) {
			auto it = m.lower_bound(addr);
			// The lower bound only shows that the area ends at or after addr; one starting above
			// addr means addr lies in a gap.
			if (it != m.end() && it->second <= addr)
				s += it->second;
		}
		sink = s;
	});
	f.gap = ns_per_op(w.gap_queries.size(), [&] {
		uintptr_t s = 0;
		for (const gap_query &q : w.gap_queries)
			s += map_first_fit(m, q.min, q.size);
		sink = s;
	});
	f.far_gap = ns_per_op(w.far_queries.size(), [&] {
		uintptr_t s = 0;
		for (const gap_query &q : w.far_queries)
			s += map_first_fit(m, q.min, q.size);
		sink = s;
	});
	f.erase = ns_per_op(w.areas.size(), [&] {
		for (const area &a : w.erase_order)
			m.erase(a.last);
	});
	return f;
}

struct key_node {
	rbtree_node rb;
	u32 key;
};

struct set_figures {
	double insert = 1e30, find = 1e30, erase = 1e30;
};

// The tree links run through the elements of nodes, so that vector must not be resized while the
// tree is in use. probe_order must hold each index once, or the erase phase would unlink a node
// twice.
set_figures run_rbtree(const std::vector<u32> &keys, const std::vector<u32> &probe_order)
{
	set_figures f;
	std::vector<key_node> nodes(keys.size());
	rbtree_root root = RB_ROOT;
	f.insert = ns_per_op(keys.size(), [&] {
		for (size_t i = 0; i < keys.size(); i++) {
			key_node *n = &nodes[i];
			n->key = keys[i];
			rbtree_node **link = &root.node, *parent = nullptr;
			while (*link) {
				parent = *link;
				// Equal keys go right, so duplicates all stay in the tree, whereas std::set keeps
				// one.
				link = n->key < rb_entry(parent, key_node, rb)->key
					   ? &parent->left
					   : &parent->right;
			}
			// link is the empty child pointer where the walk ended, or the root pointer for the
			// first node. The node must be attached there before the rebalancing can start from
			// it.
			rb_link_node(&n->rb, parent, link);
			rb_insert_color(&n->rb, &root);
		}
	});
	f.find = ns_per_op(probe_order.size(), [&] {
		uintptr_t s = 0;
		for (u32 i : probe_order) {
			/* The first node not below the key, as std::set's find searches. */
			u32 key = keys[i];
			rbtree_node *n = root.node, *best = nullptr;
			while (n) {
				if (rb_entry(n, key_node, rb)->key >= key) {
					best = n;
					n = n->left;
				} else {
					n = n->right;
				}
			}
			s += best && rb_entry(best, key_node, rb)->key == key;
		}
		sink = s;
	});
	f.erase = ns_per_op(keys.size(), [&] {
		// Erasing starts from the node itself without a search, while run_set erases by key and
		// has to find it first.
		for (u32 i : probe_order)
			rb_erase(&nodes[i].rb, &root);
	});
	return f;
}

set_figures run_set(const std::vector<u32> &keys, const std::vector<u32> &probe_order)
{
	set_figures f;
	std::set<u32> s;
	f.insert = ns_per_op(keys.size(), [&] {
		for (u32 k : keys)
			s.insert(k);
	});
	f.find = ns_per_op(probe_order.size(), [&] {
		uintptr_t sum = 0;
		for (u32 i : probe_order)
			sum += s.find(keys[i]) != s.end();
		sink = sum;
	});
	f.erase = ns_per_op(keys.size(), [&] {
		for (u32 i : probe_order)
			s.erase(keys[i]);
	});
	return f;
}

void row(const char *op, size_t n, double mine, double ref)
{
	printf("  %7zu  %-18s %9.1f %9.1f %7.2f\n", n, op, mine, ref, mine / ref);
}

} // namespace

int main()
{
	maple_tree_boot_init();
	printf("maple tree vs std::map, memory areas (ns/op; ratio = maple / map, below 1 is "
	       "faster)\n");
	printf("  %7s  %-18s %9s %9s %7s\n", "areas", "operation", "maple", "map", "ratio");
	double find_ratio_10k = 0;
	for (size_t n : {1000u, 10000u, 100000u}) {
		workload w = make_workload(n, 2024 + n);
		figures maple, map;
		// The two structures take turns on the same workload, so a slow spell of the host is less
		// likely to fall on one alone.
		for (int r = 0; r < runs; r++) {
			maple.best(run_maple(w));
			map.best(run_map(w));
		}
		row("insert", n, maple.insert, map.insert);
		row("find", n, maple.find, map.find);
		row("gap search, near", n, maple.gap, map.gap);
		row("gap search, far", n, maple.far_gap, map.far_gap);
		row("erase", n, maple.erase, map.erase);
		if (n == 10000)
			find_ratio_10k = maple.find / map.find;
	}
	printf("goal: maple-tree find within 1.5x of std::map at 10,000 areas: %.2fx (%s)\n",
	       find_ratio_10k, find_ratio_10k <= 1.5 ? "met" : "NOT MET");

	printf("\nred-black tree vs std::set, random 32-bit keys (ns/op; ratio = rbtree / set)\n");
	printf("  %7s  %-18s %9s %9s %7s\n", "keys", "operation", "rbtree", "set", "ratio");
	for (size_t n : {1000u, 10000u, 100000u}) {
		// The seed is fixed for each size, so every execution measures the same keys and order.
		std::mt19937 rng(77 + n);
		std::vector<u32> keys(n), order(n);
		for (size_t i = 0; i < n; i++) {
			keys[i] = rng();
			order[i] = i;
		}
		std::shuffle(order.begin(), order.end(), rng);
		set_figures rb, st;
		for (int r = 0; r < runs; r++) {
			set_figures a = run_rbtree(keys, order), b = run_set(keys, order);
			rb.insert = std::min(rb.insert, a.insert);
			rb.find = std::min(rb.find, a.find);
			rb.erase = std::min(rb.erase, a.erase);
			st.insert = std::min(st.insert, b.insert);
			st.find = std::min(st.find, b.find);
			st.erase = std::min(st.erase, b.erase);
		}
		row("insert", n, rb.insert, st.insert);
		row("find", n, rb.find, st.find);
		row("erase", n, rb.erase, st.erase);
	}
	return 0;
}
