/*
 * Cache lines a lookup touches: the maple tree (mtree_load, built with its
 * node reads reported) against std::map (lower_bound by last address; its
 * comparator reports the key it reads in a node and the link the search
 * takes next), on the memory-area workload. Distinct 32-byte lines (the
 * 750CL's line size) per lookup, averaged over 20,000 random lookups; the
 * tree's and the map's root pointers count as one line each.
 */
#include <cstdio>
#include <map>
#include <set>
#include <vector>

#include <norva/maple_tree.h>

#include "workload.h"

namespace
{

constexpr uintptr_t line_bytes = 32;
std::set<uintptr_t> *lines;

void touch(const volatile void *addr, unsigned long size)
{
	if (!lines)
		return;
	uintptr_t a = (uintptr_t)addr;
	for (uintptr_t l = a / line_bytes; l <= (a + size - 1) / line_bytes; l++)
		lines->insert(l);
}

/*
 * The map's search compares the key of each node it visits with the one
 * sought, then follows that node's left link (key not less) or right link.
 * In the node the links sit 8 and 4 bytes before the key.
 */
struct traced_less {
	static const unsigned long *sought;
	bool operator()(const unsigned long &a, const unsigned long &b) const
	{
		bool less = a < b;
		if (&a != sought) {
			touch(&a, sizeof(a));
			touch(reinterpret_cast<const char *>(&a) - (less ? 4 : 8), sizeof(void *));
		}
		return less;
	}
};
const unsigned long *traced_less::sought;

} // namespace

extern "C" void bench_trace_read(const volatile void *addr, unsigned long size)
{
	touch(addr, size);
}

int main()
{
	maple_tree_boot_init();
	printf("cache lines (32 bytes) touched per lookup, memory areas\n");
	printf("  %7s %9s %9s\n", "areas", "maple", "map");
	for (size_t n : {1000u, 10000u, 100000u}) {
		workload w = make_workload(n, 2024 + n);
		maple_tree mt = MTREE_INIT(mt, MAPLE_ALLOC_RANGE);
		std::map<unsigned long, unsigned long, traced_less> m;
		/* Each built on its own, so that neither's allocations interleave with the other's.
		 */
		for (const area &a : w.order)
			if (mtree_add_range(&mt, a.start, a.last, (void *)&a, GFP_KERNEL))
				return 1;
		for (const area &a : w.order)
			m.emplace(a.last, a.start);
		size_t maple_lines = 0, map_lines = 0, lookups = 20000;
		std::set<uintptr_t> seen;
		lines = &seen;
		for (size_t i = 0; i < lookups; i++) {
			unsigned long addr = w.probes[i];
			seen.clear();
			void *e = mtree_load(&mt, addr);
			maple_lines += seen.size();

			seen.clear();
			touch(&m, sizeof(void *) * 2); /* the header's root link */
			traced_less::sought = &addr;
			auto it = m.lower_bound(addr);
			void *found = nullptr;
			if (it != m.end()) {
				touch(&it->second, sizeof(it->second));
				if (it->second <= addr)
					found = (void *)it->second;
			}
			map_lines += seen.size();
			if (!e != !found)
				return 1;
		}
		lines = nullptr;
		printf("  %7zu %9.2f %9.2f\n", n, double(maple_lines) / double(lookups),
		       double(map_lines) / double(lookups));
		mtree_destroy_all(&mt);
	}
	return 0;
}
