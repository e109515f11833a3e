/*
 * The xarray against std::map<unsigned long, void *>: store, load and erase
 * of 1,000,000 entries at dense indices (0 .. 999,999) and at sparse ones
 * (distinct random 32-bit indices), in one run, as ratios of times (above 1:
 * the xarray is faster); and the memory each spends per entry. Both are
 * built 32-bit (the console's word size) with -O2, without sanitizers;
 * loads and erases visit the indices in a shuffled order. Goal: xarray
 * lookups at least 2x faster than the map's on dense indices.
 */
#include "../../lib/test_errno.h"

#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <random>
#include <set>
#include <vector>

#include <asm/host_rcu.h>
#include <asm/host_slab.h>
#include <norva/radix-tree.h>
#include <norva/slab.h>
#include <norva/xarray.h>

namespace
{

constexpr size_t entries = 1000000;

/* The map's heap: what malloc really spends on each node (usable size plus its header). */
size_t map_heap_bytes;

template <typename T>
struct counting_allocator {
	using value_type = T;
	counting_allocator() = default;
	template <typename U>
	counting_allocator(const counting_allocator<U> &)
	{
	}
	T *allocate(size_t n)
	{
		T *p = static_cast<T *>(malloc(n * sizeof(T)));
		map_heap_bytes += malloc_usable_size(p) + sizeof(size_t);
		return p;
	}
	void deallocate(T *p, size_t)
	{
		map_heap_bytes -= malloc_usable_size(p) + sizeof(size_t);
		free(p);
	}
	template <typename U>
	bool operator==(const counting_allocator<U> &) const
	{
		return true;
	}
	template <typename U>
	bool operator!=(const counting_allocator<U> &) const
	{
		return false;
	}
};

using map_t = std::map<unsigned long, void *, std::less<unsigned long>,
		       counting_allocator<std::pair<const unsigned long, void *>>>;

double seconds_since(std::chrono::steady_clock::time_point t0)
{
	return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

struct result {
	double store, load, erase;
	double bytes_per_entry;
};

void *entry_for(unsigned long index)
{
	return reinterpret_cast<void *>(uintptr_t((index << 2) | 4));
}

volatile uintptr_t sink;

/* Bytes of xarray nodes in use. */
size_t node_bytes()
{
	return host_slab_in_use(radix_tree_node_cachep) * kmem_cache_size(radix_tree_node_cachep);
}

result run_xarray(const std::vector<unsigned long> &order,
		  const std::vector<unsigned long> &shuffled)
{
	DEFINE_XARRAY(xa);
	result r{};
	auto t0 = std::chrono::steady_clock::now();
	for (unsigned long i : order)
		if (xa_err(xa_store(&xa, i, entry_for(i), GFP_KERNEL)))
			abort();
	r.store = seconds_since(t0);
	r.bytes_per_entry = double(node_bytes() + sizeof(xa)) / double(order.size());
	uintptr_t sum = 0;
	t0 = std::chrono::steady_clock::now();
	for (unsigned long i : shuffled)
		sum += reinterpret_cast<uintptr_t>(xa_load(&xa, i));
	r.load = seconds_since(t0);
	sink = sum;
	t0 = std::chrono::steady_clock::now();
	for (unsigned long i : shuffled) {
		if (xa_erase(&xa, i) != entry_for(i))
			abort();
		/* No reader holds a node: a grace period ends, and the nodes are freed at once. */
		host_rcu_quiescent();
	}
	r.erase = seconds_since(t0);
	if (!xa_empty(&xa) || node_bytes())
		abort();
	return r;
}

result run_map(const std::vector<unsigned long> &order, const std::vector<unsigned long> &shuffled)
{
	map_t m;
	result r{};
	auto t0 = std::chrono::steady_clock::now();
	for (unsigned long i : order)
		m[i] = entry_for(i);
	r.store = seconds_since(t0);
	r.bytes_per_entry = double(map_heap_bytes + sizeof(m)) / double(order.size());
	uintptr_t sum = 0;
	t0 = std::chrono::steady_clock::now();
	for (unsigned long i : shuffled) {
		auto it = m.find(i);
		sum += it == m.end() ? 0 : reinterpret_cast<uintptr_t>(it->second);
	}
	r.load = seconds_since(t0);
	sink = sum;
	t0 = std::chrono::steady_clock::now();
	for (unsigned long i : shuffled)
		if (!m.erase(i))
			abort();
	r.erase = seconds_since(t0);
	return r;
}

/* The best of three runs of each figure. */
template <typename F>
result best(F run)
{
	result b = run();
	for (int k = 0; k < 2; k++) {
		result r = run();
		b.store = std::min(b.store, r.store);
		b.load = std::min(b.load, r.load);
		b.erase = std::min(b.erase, r.erase);
	}
	return b;
}

void report(const char *set, const std::vector<unsigned long> &order)
{
	std::vector<unsigned long> shuffled = order;
	std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937(7));
	result x = best([&] { return run_xarray(order, shuffled); });
	result m = best([&] { return run_map(order, shuffled); });
	printf("%s indices, %zu entries (ns per operation; ratio = map / xarray)\n", set,
	       order.size());
	const char *names[] = {"store", "load", "erase"};
	double xs[] = {x.store, x.load, x.erase}, ms[] = {m.store, m.load, m.erase};
	for (int k = 0; k < 3; k++)
		printf("  %-6s xarray %7.1f   std::map %7.1f   ratio %5.2fx\n", names[k],
		       xs[k] * 1e9 / double(order.size()), ms[k] * 1e9 / double(order.size()),
		       ms[k] / xs[k]);
	printf(
	    "  memory per entry: xarray %.1f bytes (96-byte nodes), std::map %.1f bytes (heap)\n",
	    x.bytes_per_entry, m.bytes_per_entry);
	if (set[0] == 'd')
		printf("  goal: dense lookups at least 2x faster than std::map: %s (%.2fx)\n",
		       m.load / x.load >= 2 ? "met" : "NOT MET", m.load / x.load);
}

} // namespace

int main()
{
	cache_create_args args = {};
	args.ctor = radix_tree_node_init;
	radix_tree_node_cachep =
	    __kmem_cache_create_args("radix_tree_node", sizeof(xarray_node), &args, 0);

	std::vector<unsigned long> dense(entries);
	for (size_t i = 0; i < entries; i++)
		dense[i] = i;
	std::vector<unsigned long> sparse;
	std::set<unsigned long> seen;
	std::mt19937 rng(1);
	while (sparse.size() < entries) {
		unsigned long i = rng();
		if (seen.insert(i).second)
			sparse.push_back(i);
	}
	report("dense", dense);
	report("sparse", sparse);
	return 0;
}
