/*
 * A randomised stress of the page allocator and the slab allocator on the
 * console's memory (repeatable: a fixed seed). Blocks of orders 0 to 10 of
 * every migration type (some zeroed, some compound), objects of three slab
 * caches and large kmalloc blocks are taken and given back in random
 * order. Each block is filled with a pattern of its own and must still
 * hold it when freed; alignment is checked at allocation; every 512 steps
 * the buddy lists are walked (every free block a buddy head of its list's
 * order and pageblock type, aligned, its pages not handed out, the counts
 * matching the zone's counters). At the end everything is freed and the
 * caches destroyed: the free blocks must be the ones of the start, fully
 * merged, and the slab statistics back where they were.
 */
#include <asm/linear_map.h>
#include <norva/gfp.h>
#include <norva/mm.h>
#include <norva/prandom.h>
#include <norva/slab.h>
#include <norva/string.h>
#include <norva/vmstat.h>

#include "../../mm/internal.h"
#include "../../mm/slab_internal.h"
#include "test_kernel_checks.h"

namespace
{

constexpr unsigned STEPS = 12000, LIVE_MAX = 384, WALK_EVERY = 512;
constexpr unsigned CACHES = 3;
constexpr u32 cache_sizes[CACHES] = {40, 200, 1500};
constexpr u32 cache_flags[CACHES] = {SLABF_NO_MERGE, SLABF_NO_MERGE | SLABF_RECLAIMABLE,
				     SLABF_NO_MERGE | SLABF_HWALIGN};
const char *const cache_names[CACHES] = {"stress-40", "stress-200", "stress-1500"};

enum class kind : u8 { pages, object, large };

struct live_block {
	kind what;
	u8 order_or_cache;
	u32 bytes;
	void *addr;
	u32 pattern;
};

live_block live[LIVE_MAX];
unsigned live_count;
kmem_cache *caches[CACHES];
prandom_state rng = {0x12345678, 0x9abcdef0, 0x0fedcba9, 0x87654321};

u32 rnd(u32 below)
{
	return u32((u64(prandom_state_next(&rng)) * below) >> 32);
}

/* The pattern is written at every 64th word (the blocks reach 4 MB). */
void pattern_fill(const live_block &b)
{
	u32 *w = static_cast<u32 *>(b.addr);
	u32 last = b.bytes / 4 - 1;
	for (u32 i = 0; i < last; i += 16)
		w[i] = b.pattern + i;
	w[last] = ~b.pattern;
}

bool pattern_holds(const live_block &b)
{
	const u32 *w = static_cast<const u32 *>(b.addr);
	u32 last = b.bytes / 4 - 1;
	for (u32 i = 0; i < last; i += 16)
		if (w[i] != b.pattern + i)
			return false;
	return w[last] == ~b.pattern;
}

bool zeroed(const void *addr, u32 bytes)
{
	const u32 *w = static_cast<const u32 *>(addr);
	for (u32 i = 0; i < bytes / 4; i++)
		if (w[i])
			return false;
	return true;
}

zone *normal_zone(void)
{
	return &contig_page_data.node_zones[ZONE_NORMAL];
}

/* The free pages, one bit each, and their count. */
struct free_map {
	static constexpr unsigned long PFNS = 0x14000; /* up to the end of MEM2 */
	u32 bits[PFNS / 32];
	long pages;
	bool has(unsigned long pfn) const { return bits[pfn / 32] & (1u << (pfn % 32)); }
};
free_map before, now;

/*
 * Walks the buddy lists into a map, checking each block: a buddy head of
 * its list's order and pageblock type, aligned, inside the zone, its pages
 * on no other block, and (merging complete) its buddy not a free block of
 * the same order. The counts must match the zone's counters.
 */
bool walk_free_lists(free_map *map) NO_THREAD_SAFETY_ANALYSIS
{
	zone *z = normal_zone();
	zone_lock_guard guard(z);
	memset(map, 0, sizeof(*map));
	for (unsigned o = 0; o < NR_PAGE_ORDERS; o++) {
		unsigned long blocks = 0;
		for (int mt = 0; mt < MIGRATE_TYPES; mt++) {
			page *p;
			list_for_each_entry(p, &z->free_area[o].free_list[mt], lru)
			{
				unsigned long pfn = page_to_pfn(p), n = 1UL << o;
				if (!page_is_buddy(p) || p->private_word != o || (pfn & (n - 1)) ||
				    pfn + n > free_map::PFNS || !zone_spans_pfn(z, pfn + n - 1))
					return false;
				if (mt != MIGRATE_ISOLATE &&
				    pageblock_migratetype_get(p, pfn) != mt)
					return false;
				page *buddy = pfn_to_page(pfn ^ n);
				if (o < MAX_PAGE_ORDER && zone_spans_pfn(z, pfn ^ n) &&
				    page_is_buddy(buddy) && buddy->private_word == o)
					return false;
				for (unsigned long q = pfn; q < pfn + n; q++) {
					if (map->has(q))
						return false;
					map->bits[q / 32] |= 1u << (q % 32);
				}
				blocks++;
				map->pages += long(n);
			}
		}
		if (blocks != z->free_area[o].nr_free)
			return false;
	}
	return map->pages == zone_page_state(z, NR_FREE_PAGES);
}

/* Every page free in `now` was free in `before`. */
bool free_now_was_free(void)
{
	for (unsigned long w = 0; w < free_map::PFNS / 32; w++)
		if (now.bits[w] & ~before.bits[w])
			return false;
	return true;
}

/* No page of a live page block is free. */
bool live_pages_not_free(const free_map *map)
{
	for (unsigned i = 0; i < live_count; i++) {
		if (live[i].what != kind::pages)
			continue;
		unsigned long first = page_to_pfn(virt_to_page(live[i].addr));
		for (unsigned long q = first; q < first + (1UL << live[i].order_or_cache); q++)
			if (map->has(q))
				return false;
	}
	return true;
}

const gfp_mask page_types[] = {GFP_KERNEL, GFP_HIGHUSER_MOVABLE, GFP_KERNEL | __GFP_RECLAIMABLE,
			       GFP_KERNEL | __GFP_ZERO, GFP_KERNEL | __GFP_COMP};

unsigned random_order(void)
{
	u32 r = rnd(100);
	if (r < 55)
		return 0;
	if (r < 85)
		return 1 + rnd(3);
	if (r < 98)
		return 4 + rnd(3);
	return 7 + rnd(4);
}

/* One allocation of a random kind; false when a check fails. */
bool take_one(bool *failed_alloc)
{
	live_block b = {};
	b.pattern = prandom_state_next(&rng);
	u32 r = rnd(10);
	if (r < 5) {
		unsigned order = random_order();
		gfp_mask gfp = page_types[rnd(5)] | __GFP_NOWARN;
		page *p = alloc_pages(gfp, order);
		if (!p) {
			*failed_alloc = true;
			return true;
		}
		b = {kind::pages, u8(order), u32(PAGE_SIZE << order), page_address(p), b.pattern};
		if (page_to_pfn(p) & ((1UL << order) - 1))
			return false;
		if ((gfp & __GFP_ZERO) && !zeroed(b.addr, b.bytes))
			return false;
		if ((gfp & __GFP_COMP) && order && folio_order(page_folio(p)) != order)
			return false;
	} else if (r < 9) {
		unsigned c = rnd(CACHES);
		void *obj = kmem_cache_alloc_noprof(caches[c], GFP_KERNEL);
		if (!obj)
			return false;
		b = {kind::object, u8(c), cache_sizes[c], obj, b.pattern};
		u32 align = (cache_flags[c] & SLABF_HWALIGN) ? 32 : 8;
		if (reinterpret_cast<uintptr_t>(obj) & (align - 1))
			return false;
	} else {
		u32 bytes = 8196 + rnd(40000);
		void *blk = kmalloc(bytes, GFP_KERNEL | __GFP_NOWARN);
		if (!blk) {
			*failed_alloc = true;
			return true;
		}
		b = {kind::large, 0, bytes & ~3u, blk, b.pattern};
		if (reinterpret_cast<uintptr_t>(blk) & (PAGE_SIZE - 1))
			return false;
	}
	pattern_fill(b);
	live[live_count++] = b;
	return true;
}

/* Gives back the block at index i (the last one takes its place); false when it was damaged. */
bool give_back(unsigned i)
{
	live_block b = live[i];
	live[i] = live[--live_count];
	bool intact = pattern_holds(b);
	switch (b.what) {
	case kind::pages:
		free_pages(reinterpret_cast<unsigned long>(b.addr), b.order_or_cache);
		break;
	case kind::object:
		kmem_cache_free(caches[b.order_or_cache], b.addr);
		break;
	case kind::large:
		kfree(b.addr);
		break;
	}
	return intact;
}

long slab_pages_counted(void)
{
	return node_stat[NS_NR_SLAB_RECLAIMABLE] + node_stat[NS_NR_SLAB_UNRECLAIMABLE];
}

} // namespace

void page_slab_stress(test_tally &tally)
{
	bool made = true;
	for (unsigned c = 0; c < CACHES; c++) {
		cache_create_args args = {};
		caches[c] =
		    __kmem_cache_create_args(cache_names[c], cache_sizes[c], &args, cache_flags[c]);
		made &= caches[c] != nullptr;
	}
	test_check(tally, "the stress caches are made", made);
	if (!made)
		return;
	/*
	 * A shrink flushes the per-CPU sheaves from a worker: one is started
	 * now, before the pages are counted, not by the destruction at the end.
	 */
	for (kmem_cache *c : caches) {
		kmem_cache_free(c, kmem_cache_alloc_noprof(c, GFP_KERNEL));
		slab_cache_shrink(c);
	}
	long slab_before = slab_pages_counted();
	bool walked = walk_free_lists(&before);

	bool checks = true, intact = true, consistent = true, failed_alloc = false;
	unsigned peak = 0;
	for (unsigned step = 1; step <= STEPS && checks && intact; step++) {
		bool grow = live_count < LIVE_MAX && (live_count < 8 || rnd(100) < 52);
		if (grow)
			checks = take_one(&failed_alloc);
		else if (live_count)
			intact = give_back(rnd(live_count));
		peak = live_count > peak ? live_count : peak;
		if (step % WALK_EVERY == 0)
			consistent &= walk_free_lists(&now) && live_pages_not_free(&now);
	}
	test_check(tally, "every block is aligned, zeroed or compound as asked", checks);
	test_check(tally, "the buddy lists stay consistent and fully merged", consistent);
	while (live_count)
		intact &= give_back(live_count - 1);
	test_check(tally, "every block keeps its pattern until it is freed", intact);
	for (kmem_cache *&c : caches) {
		kmem_cache_destroy(c);
		c = nullptr;
	}
	_printk(KERN_INFO "mm: stress of %u steps, at most %u blocks live%s\n", STEPS, peak,
		failed_alloc ? ", some allocations refused" : "");

	/*
	 * Everything is back, fully merged, but for the slabs other caches
	 * grew on the way (the sheaves' records come from kmalloc): those are
	 * the only pages free before and not now.
	 */
	bool back = walk_free_lists(&now);
	long kept = slab_pages_counted() - slab_before;
	test_check(tally, "after the stress the free pages are the start's, fully merged",
		   walked && back && free_now_was_free() && kept >= 0 &&
		       before.pages - now.pages == kept);
	_printk(KERN_INFO "mm: %ld pages kept by other caches' slabs after the stress\n", kept);
}
