/*
 * Memory set-up: the zones and the memory map built from the early memory
 * tables, the hand-over of every free page to the buddy lists, released
 * reserved ranges, large hash tables, and the start-up reports.
 */
#include <asm/insn_access.h>
#include <asm/sections.h>
#include <norva/bug.h>
#include <norva/early_ioremap.h>
#include <norva/kernel.h>
#include <norva/kstrtox.h>
#include <norva/lru.h>
#include <norva/memblock.h>
#include <norva/page_cache.h>
#include <norva/mm_debug.h>
#include <norva/panic.h>
#include <norva/printk.h>
#include <norva/string.h>
#include <norva/sysctl.h>
#include <norva/vmstat.h>

#include "internal.h"

extern "C" {

// Builds the page allocator's view of memory from memblock in steps that must run in order.
// memory_set_up fixes the zone bounds, allocates the memory map and writes its records;
// memory_core_set_up then has memblock_release_all pass unreserved pages to the buddy lists;
// memory_late_init reports the totals and works out which zones are contiguous. The steps share
// ram_pages_total, which grows with pages released here, and highest_initialised_pfn, which bounds
// walks that reserve or release records. Hash tables can be requested from memblock or from the
// page allocator, and their default size rests on the page counts memory_set_up leaves behind.
unsigned long ram_pages_total;
unsigned long cma_pages_total;
unsigned long nr_kernel_pages, nr_all_pages;
alignas(PAGE_SIZE) u8 zero_page_data[PAGE_SIZE];
unsigned long zero_page_pfn;
// Pfns in [memmap_gap_start, memmap_gap_end) have no page record, because that part of the map is
// given back to memblock. Both are 0 when there is no gap, and code that writes records must step
// around the range.
unsigned long memmap_gap_start, memmap_gap_end;

} // extern "C"

namespace
{

per_cpu_pages boot_pagesets[MAX_NR_ZONES];
unsigned long zone_lowest_pfn[MAX_NR_ZONES], zone_highest_pfn[MAX_NR_ZONES];
unsigned long movable_start_pfn;
// Exclusive limit: one past the last pfn of the node. Reserving and releasing clamp to it, so a
// memblock range that reaches higher touches no record beyond the node.
unsigned long highest_initialised_pfn;
bool released_all;

// Pairing pfn_up on a start with pfn_down on an end keeps whole pages only, which suits memory
// about to be used. The opposite pairing, as in mark_reserved, takes in pages that are only partly
// covered.
unsigned long pfn_up(phys_addr_t a)
{
	return unsigned((a + PAGE_SIZE - 1) >> PAGE_SHIFT);
}

unsigned long pfn_down(phys_addr_t a)
{
	return unsigned(a >> PAGE_SHIFT);
}

/* Present pages of memory regions within [start, end). */
unsigned long present_in(unsigned long start, unsigned long end)
{
	unsigned long n = 0;
	for (unsigned long i = 0; i < memblock.memory.cnt; i++) {
		const memblock_region &r = memblock.memory.regions[i];
		unsigned long lo = max(pfn_up(r.base), start);
		unsigned long hi = min(pfn_down(r.base + r.size), end);
		if (hi > lo)
			n += hi - lo;
	}
	return n;
}

/* A record as the memory map starts it: in its zone, one reference, unmapped, on no list. */
[[gnu::always_inline]] inline void page_record_fill(page *p, unsigned long flags)
{
	p->flags = flags;
	INIT_LIST_HEAD(&p->lru);
	p->mapping = nullptr;
	p->file_index = 0;
	p->private_word = 0;
	p->_mapcount = -1;
	p->_refcount = 1;
}
static_assert(sizeof(page) == 8 * sizeof(long), "page_record_fill sets every word of the record");

void page_init(page *p, unsigned long pfn, unsigned zone_idx_v)
{
	(void)pfn;
	page_record_fill(p, (unsigned long)zone_idx_v << PAGE_ZONE_SHIFT);
}

unsigned zone_of_pfn(unsigned long pfn)
{
	const zone *mov = &contig_page_data.node_zones[ZONE_MOVABLE];
	return mov->spanned_pages && zone_spans_pfn(mov, pfn) ? ZONE_MOVABLE : ZONE_NORMAL;
}

/* Marks the zones whose pageblocks hold no page of another zone (see zone::pageblocks_unshared). */
void zones_mark_unshared_pageblocks(pglist_data *n)
{
	// Each zone is widened to pageblock bounds and tested for overlap with the other non-empty
	// zones. If pageblocks were 1024 pages, a zone ending at pfn 5000 would widen to 5120, so a
	// neighbour starting at 5000 would make both shared. An empty zone is never marked unshared.
	for (zone &z : n->node_zones) {
		unsigned long lo = z.zone_start_pfn & ~(PAGEBLOCK_NR_PAGES - 1);
		unsigned long hi = ALIGN(z.zone_start_pfn + z.spanned_pages, PAGEBLOCK_NR_PAGES);
		bool unshared = z.spanned_pages != 0;
		for (const zone &w : n->node_zones)
			if (&w != &z && w.spanned_pages && w.zone_start_pfn < hi &&
			    w.zone_start_pfn + w.spanned_pages > lo)
				unshared = false;
		z.pageblocks_unshared = unshared;
	}
}

void zone_set_up(zone *z, unsigned idx, unsigned long start, unsigned long end)
{
	z->name = zone_names[idx];
	z->zone_pgdat = &contig_page_data;
	z->per_cpu_pageset = &boot_pagesets[idx];
	boot_pagesets[idx] = {};
	boot_pagesets[idx].batch = 1;
	for (list_head &l : boot_pagesets[idx].lists)
		INIT_LIST_HEAD(&l);
	z->zone_start_pfn = start;
	z->spanned_pages = end > start ? end - start : 0;
	z->present_pages = end > start ? present_in(start, end) : 0;
	/* An estimate until the hand-over counts what it really gives. */
	z->managed_pages = z->present_pages;
	spin_lock_init(&z->lock);
	{
		zone_lock_guard guard(z);
		for (free_area &a : z->free_area) {
			for (list_head &l : a.free_list)
				INIT_LIST_HEAD(&l);
			a.nr_free = 0;
		}
	}
	// An empty zone still needs its name, lock and list heads, since walks over the zones meet it,
	// but it has no pageblocks and so gets no flags array.
	if (!z->spanned_pages)
		return;
	unsigned long base = start & ~(PAGEBLOCK_NR_PAGES - 1);
	unsigned long blocks = (ALIGN(end, PAGEBLOCK_NR_PAGES) - base) >> PAGEBLOCK_ORDER;
	/* One byte per pageblock, rounded up to 8 bytes per 64 pageblocks. */
	unsigned long bytes = ALIGN(blocks, 64UL) / 8 * 8;
	bytes = max(bytes, blocks);
	// The array comes from memblock because the buddy lists are still empty at this point. Without
	// it the zone cannot work, so failure is fatal.
	void *flags =
	    memblock_alloc_try_nid(bytes, L1_CACHE_BYTES, 0, ALLOC_LIMIT_ACCESSIBLE, NUMA_NO_NODE);
	if (!flags)
		panic("Failed to allocate %ld bytes for zone %s pageblock flags on node %d\n",
		      long(bytes), z->name, 0);
	z->pageblock_flags = static_cast<u8 *>(flags);
}

void print_range_line(const char *fmt_prefix, const char *name, unsigned long start,
		      unsigned long end)
{
	(void)fmt_prefix;
	if (end > start)
		_printk(KERN_INFO "  %-8s [mem %#018Lx-%#018Lx]\n", name,
			(unsigned long long)start << PAGE_SHIFT,
			((unsigned long long)end << PAGE_SHIFT) - 1);
	else
		_printk(KERN_INFO "  %-8s empty\n", name);
}

/* The first pfn at or after pfn where the zone of the records changes, at most end. */
unsigned long zone_run_end(unsigned long pfn, unsigned long end)
{
	const zone *mov = &contig_page_data.node_zones[ZONE_MOVABLE];
	if (!mov->spanned_pages)
		return end;
	// Only the movable zone's two edges can split a run. With that zone at [5000, 8000) and end
	// 9000, pfn 1000 gives 5000, pfn 5000 gives 8000, and pfn 8000 gives 9000 because the edge
	// found lies behind it. For pfn below end the result is always greater than pfn, so callers'
	// loops advance.
	unsigned long edge = zone_spans_pfn(mov, pfn) ? zone_end_pfn(mov) : mov->zone_start_pfn;
	return edge > pfn && edge < end ? edge : end;
}

/*
 * The records of [start, end) as page_init leaves them, with the extra
 * flag bits, in one pass of word stores per zone run: the hole between
 * the banks alone is most of the map.
 */
void memmap_fill(unsigned long start, unsigned long end, unsigned long extra)
{
	for (unsigned long run_end; start < end; start = run_end) {
		run_end = zone_run_end(start, end);
		unsigned long flags = (unsigned long)zone_of_pfn(start) << PAGE_ZONE_SHIFT | extra;
		page *p = pfn_to_page(start), *e = pfn_to_page(run_end);
		/* Records a cache line each: the line established as zero, then its few
		 * other words. */
		if (!((uintptr_t)p & (L1_CACHE_BYTES - 1))) {
			// Testing the first record's alignment is enough, as a record is exactly one cache
			// line long. Zeroing the line already leaves mapping, file_index and private_word
			// right, so only the non-zero words are stored. The loop ends with p equal to e, which
			// turns the plain loop below into a no-op.
			for (; p != e; p++) {
				cache_line_zero(p);
				p->flags = flags;
				INIT_LIST_HEAD(&p->lru);
				p->_mapcount = -1;
				p->_refcount = 1;
			}
		}
		for (; p != e; p++)
			page_record_fill(p, flags);
	}
}
static_assert(sizeof(page) == L1_CACHE_BYTES);

/* Initialises the page records of [start, end) in their zones; holes are marked reserved. */
void memmap_init_range(unsigned long start, unsigned long end, bool hole)
{
	if (hole) {
		/* The gap's records are gone: only the hole's edges have any. */
		memmap_fill(start, min(end, memmap_gap_start), 1UL << PG_reserved);
		// Either call may get an empty or reversed range, which memmap_fill ignores. Without a gap
		// both bounds are 0, so the first call does nothing and this one covers the whole hole; a
		// hole lying wholly before the gap is done by the first call alone.
		memmap_fill(max(start, memmap_gap_end), end, 1UL << PG_reserved);
		return;
	}
	memmap_fill(start, end, 0);
	int type = page_group_by_mobility_disabled ? MIGRATE_UNMOVABLE : MIGRATE_MOVABLE;
	// The first step may start inside a pageblock, and later ones land on block boundaries. With
	// 1024-page blocks, a start of 1500 visits 1500, 2048, 3072 and so on, so a block only partly
	// backed by memory gets its type too.
	for (unsigned long pfn = start; pfn < end; pfn = ALIGN(pfn + 1, PAGEBLOCK_NR_PAGES))
		pageblock_migratetype_set(pfn_to_page(pfn), type);
}

void memmap_init(void)
{
	pglist_data *n = &contig_page_data;
	unsigned long node_end = n->node_start_pfn + n->node_spanned_pages;
	unsigned long hole_end = ALIGN(node_end, PAGEBLOCK_NR_PAGES);
	unsigned long holes[MAX_NR_ZONES] = {};
	// First pfn whose record is not yet written. Regions are taken in ascending order, and any
	// distance between next and the following region is a hole, counted per zone for the report
	// and marked reserved.
	unsigned long next = n->node_start_pfn;
	auto hole = [&](unsigned long from, unsigned long to) {
		for (unsigned long pfn = from, run_end; pfn < to; pfn = run_end) {
			run_end = zone_run_end(pfn, to);
			holes[zone_of_pfn(pfn)] += run_end - pfn;
		}
		memmap_init_range(from, to, true);
	};
	for (unsigned long i = 0; i < memblock.memory.cnt; i++) {
		const memblock_region &r = memblock.memory.regions[i];
		unsigned long lo = pfn_up(r.base), hi = min(pfn_down(r.base + r.size), node_end);
		if (hi <= lo)
			continue;
		if (lo > next)
			hole(next, lo);
		memmap_init_range(lo, hi, false);
		next = hi;
	}
	if (next < node_end)
		hole(next, node_end);
	/* Up to the end of the last pageblock: reserved, never handed out. */
	memmap_init_range(node_end, hole_end, true);
	highest_initialised_pfn = node_end;
	for (unsigned i = 0; i < MAX_NR_ZONES; i++)
		if (holes[i])
			_printk(KERN_INFO "On node %d, zone %s: %lld pages in unavailable ranges\n",
				0, zone_names[i], (long long)holes[i]);
}

/*
 * The widest run of whole pageblocks between two memory regions within
 * [start, end): its records are never read, so they need no memory.
 */
void memmap_gap_find(unsigned long start, unsigned long end)
{
	memmap_gap_start = memmap_gap_end = 0;
	unsigned long prev_end = start;
	for (unsigned long i = 0; i <= memblock.memory.cnt; i++) {
		unsigned long lo = end;
		if (i < memblock.memory.cnt)
			lo = min(pfn_down(memblock.memory.regions[i].base), end);
		// Rounding goes inward on both sides, so a pageblock that touches memory keeps all its
		// records. With 1024-page blocks, a region ending at pfn 6000 and the next starting at
		// 70000 give the gap [6144, 69632).
		unsigned long s = ALIGN(prev_end, PAGEBLOCK_NR_PAGES);
		unsigned long e = lo & ~(PAGEBLOCK_NR_PAGES - 1);
		/* Only between regions: the map's own ends stay whole. */
		if (i && i < memblock.memory.cnt && e > s &&
		    e - s > memmap_gap_end - memmap_gap_start) {
			memmap_gap_start = s;
			memmap_gap_end = e;
		}
		if (i < memblock.memory.cnt) {
			const memblock_region &r = memblock.memory.regions[i];
			prev_end = max(prev_end, pfn_up(r.base + r.size));
		}
	}
}

/* Releases [start, end) of pfns as the largest aligned blocks that fit. */
unsigned long release_pfn_range(unsigned long start, unsigned long end)
{
	unsigned long released = 0;
	for (unsigned long pfn = start; pfn < end;) {
		// The trailing zero bits of a pfn give the largest order it is aligned to; pfn 0 fits
		// every order and is handled apart because the builtin is undefined for 0. The order then
		// shrinks until the block fits. Releasing [5, 16) gives page 5, then 6-7, then 8-15,
		// provided MAX_PAGE_ORDER is at least 3.
		unsigned order = pfn ? min(unsigned(__builtin_ctzl(pfn)), unsigned(MAX_PAGE_ORDER))
				     : MAX_PAGE_ORDER;
		while (pfn + (1UL << order) > end)
			order--;
		page *p = pfn_to_page(pfn);
		for (unsigned long i = 0; i < (1UL << order); i++) {
			// The map starts each record with one reference, whereas a frozen free expects a count
			// of zero. Both the count and the reserved bit must therefore be reset on every page
			// of the block before it is handed over.
			p[i].flags &= ~(1UL << PG_reserved);
			set_page_count(&p[i], 0);
		}
		page_zone(p)->managed_pages += 1UL << order;
		page_block_free_frozen_flags(p, order, free_to_tail);
		released += 1UL << order;
		pfn += 1UL << order;
	}
	return released;
}

void mark_reserved(phys_addr_t base, phys_addr_t size)
{
	// Rounds outward, so a page that is reserved only in part stays reserved as a whole. A range
	// from the start of page 10 to the middle of page 11 marks both, and the release in
	// memblock_release_all, which rounds inward, resumes at page 12.
	unsigned long end = min(pfn_up(base + size), highest_initialised_pfn);
	for (unsigned long pfn = pfn_down(base); pfn < end; pfn++) {
		page *p = pfn_to_page(pfn);
		page_init(p, pfn, zone_of_pfn(pfn));
		p->flags |= 1UL << PG_reserved;
	}
}

int bool_option(const char *value, bool *target)
{
	bool v;
	// An option given without a value arrives as null and counts as switched on. If the text does
	// not parse, the target keeps its earlier setting and the error is returned.
	int err = kstrtobool(value ? value : "1", &v);
	if (!err)
		*target = v;
	return err;
}

// Holds the option's value until memory_core_set_up folds it into page_checks_enabled; a change
// after that has no effect there.
bool check_pages_wanted;

unsigned ilog2_floor(unsigned long v)
{
	// The 31 fits a 32-bit long: 4096 has 19 leading zeros, which gives 12. Zero is answered with
	// 0 because the builtin is undefined for it.
	return v ? 31 - unsigned(__builtin_clzl(v)) : 0;
}

unsigned order_of_size(unsigned long size)
{
	unsigned order = 0;
	// Finds the smallest order whose block holds size: anything up to one page gives 0, and three
	// pages give 2.
	while ((PAGE_SIZE << order) < size)
		order++;
	return order;
}

} // namespace

extern "C" {

int init_on_alloc_option(const char *value)
{
	return bool_option(value, &init_on_alloc);
}

int init_on_free_option(const char *value)
{
	return bool_option(value, &init_on_free);
}

int check_pages_option(const char *value)
{
	return bool_option(value, &check_pages_wanted);
}

void memory_set_up(unsigned long normal_max_pfn)
{
	pglist_data *n = &contig_page_data;
	*n = {};
	unsigned long lowest = pfn_up(memblock_memory_start());
	unsigned long highest = max(normal_max_pfn, lowest);
	movable_start_pfn = movable_zone_start_pfn(highest);
	unsigned long normal_end = movable_start_pfn ? movable_start_pfn : highest;
	zone_lowest_pfn[ZONE_NORMAL] = lowest;
	zone_highest_pfn[ZONE_NORMAL] = normal_end;
	// When movable_start_pfn is 0 there is no movable zone. Both its bounds then equal highest, so
	// zone_set_up sees an empty range and zone_of_pfn answers ZONE_NORMAL for every pfn.
	zone_lowest_pfn[ZONE_MOVABLE] = movable_start_pfn ? movable_start_pfn : highest;
	zone_highest_pfn[ZONE_MOVABLE] = highest;

	_printk(KERN_INFO "Zone ranges:\n");
	print_range_line("", zone_names[ZONE_NORMAL], lowest, highest);
	_printk(KERN_INFO "Movable zone start for each node\n");
	if (movable_start_pfn)
		_printk(KERN_INFO "  Node %d: %#018Lx\n", 0,
			(unsigned long long)movable_start_pfn << PAGE_SHIFT);
	_printk(KERN_INFO "Early memory node ranges\n");
	for (unsigned long i = 0; i < memblock.memory.cnt; i++) {
		const memblock_region &r = memblock.memory.regions[i];
		unsigned long lo = pfn_up(r.base), hi = pfn_down(r.base + r.size);
		if (hi > lo)
			_printk(KERN_INFO "  node %3d: [mem %#018Lx-%#018Lx]\n", 0,
				(unsigned long long)lo << PAGE_SHIFT,
				((unsigned long long)hi << PAGE_SHIFT) - 1);
	}

	n->node_id = 0;
	/* The node's LRU lists and the CPU's batches start empty; the folio wait queues too. */
	node_lru_init();
	folio_wait_table_init();
	n->node_start_pfn = lowest;
	n->node_spanned_pages = highest - lowest;
	n->node_present_pages = present_in(lowest, highest);
	if (!n->node_present_pages) {
		_printk(KERN_INFO "Initmem setup node %d as memoryless\n", 0);
	} else {
		_printk(KERN_INFO "Initmem setup node %d [mem %#018Lx-%#018Lx]\n", 0,
			(unsigned long long)lowest << PAGE_SHIFT,
			((unsigned long long)highest << PAGE_SHIFT) - 1);
	}
	/* The map covers whole pageblocks so that the buddy of any block has a record. */
	unsigned long map_start = lowest & ~(PAGEBLOCK_NR_PAGES - 1);
	unsigned long map_end = ALIGN(highest, PAGEBLOCK_NR_PAGES);
	phys_addr_t map_bytes = phys_addr_t((map_end - map_start) * sizeof(page));
	/* Page-aligned, so that the gap's records fill whole pages. */
	void *map = memblock_alloc_try_nid_raw(map_bytes, PAGE_SIZE, 0, ALLOC_LIMIT_ACCESSIBLE,
					       NUMA_NO_NODE);
	if (!map)
		panic("Failed to allocate %ld bytes for node %d memory map\n", long(map_bytes), 0);
	// mem_map is biased so that it can be indexed by pfn directly, while node_mem_map points at
	// the node's first record. With map_start 1024 and lowest 1500, mem_map[1500] and
	// node_mem_map[0] are both record 476 of the allocation. This must be set before pfn_to_page
	// is used below.
	n->node_mem_map = static_cast<page *>(map) + (lowest - map_start);
	mem_map = static_cast<page *>(map) - map_start;
	memmap_gap_find(map_start, map_end);
	phys_addr_t gap_bytes = phys_addr_t((memmap_gap_end - memmap_gap_start) * sizeof(page));
	static_assert(PAGEBLOCK_NR_PAGES * sizeof(page) % PAGE_SIZE == 0);
	// Returning the gap's part of the map now takes it out of the reserved ranges, so
	// memblock_release_all later hands those pages out like other free memory. No record in the
	// gap may be touched from here on.
	if (gap_bytes)
		(void)memblock_phys_free(__pa(pfn_to_page(memmap_gap_start)), gap_bytes);
	memmap_boot_count_add(
	    long((ALIGN(map_bytes, phys_addr_t(PAGE_SIZE)) - gap_bytes) >> PAGE_SHIFT));
	/* Records before the node's first pfn are never free: not buddies. */
	for (unsigned long pfn = map_start; pfn < lowest; pfn++)
		page_init(pfn_to_page(pfn), pfn, ZONE_NORMAL);

	for (unsigned i = 0; i < MAX_NR_ZONES; i++)
		zone_set_up(&n->node_zones[i], i, zone_lowest_pfn[i], zone_highest_pfn[i]);
	// Compares every zone with the others, so it has to wait until the loop above has set all
	// their spans.
	zones_mark_unshared_pageblocks(n);
	n->nr_zones = movable_start_pfn ? 2 : 1;
	nr_kernel_pages = nr_all_pages = n->node_present_pages;
	// Needs the zones in place, because the zone number written into each record is looked up from
	// the movable zone's span.
	memmap_init();
	released_all = false;
	early_ioremap_reset(); /* the kernel's page tables are complete */
}

void memblock_release_all(void)
{
	// A second pass would put pages on the free lists that are already there or in use, so later
	// calls return at once.
	if (released_all)
		return;
	released_all = true;
	// Drops the estimates made by zone_set_up; release_pfn_range adds back exactly what each zone
	// receives.
	for_each_zone(z) z->managed_pages = 0;
	(void)memblock_memory_flag_clear(0, ~phys_addr_t(0), REGION_HOTPLUG);
	for (unsigned long i = 0; i < memblock.memory.cnt; i++) {
		const memblock_region &r = memblock.memory.regions[i];
		if (r.flags & REGION_NO_MAP)
			mark_reserved(r.base, r.size);
	}
	for (unsigned long i = 0; i < memblock.reserved.cnt; i++) {
		const memblock_region &r = memblock.reserved.regions[i];
		if (!(r.flags & REGION_RESERVED_NO_INIT) && r.size)
			mark_reserved(r.base, r.size);
	}
	/* Free ranges: memory not reserved (and not no-map), whole pages only. */
	const memblock_type &res = memblock.reserved;
	for (unsigned long m = 0; m < memblock.memory.cnt; m++) {
		const memblock_region &mr = memblock.memory.regions[m];
		if (mr.flags & REGION_NO_MAP || !mr.size)
			continue;
		phys_addr_t cursor = mr.base, mtop = mr.base + mr.size;
		auto release = [&](phys_addr_t a, phys_addr_t b) {
			unsigned long s = pfn_up(a), e = min(pfn_down(b), highest_initialised_pfn);
			if (e > s)
				ram_pages_total += release_pfn_range(s, e);
		};
		// Walks the reserved ranges in ascending order, with cursor at the first byte not yet
		// dealt with. For memory [0, 100) and reserved [10, 20) and [30, 40), it releases [0, 10)
		// and [20, 30), and the tail [40, 100) after the loop. The break relies on that order:
		// once a range starts past the region, the later ones do too.
		for (unsigned long r = 0; r < res.cnt && cursor < mtop; r++) {
			const memblock_region &rr = res.regions[r];
			if (rr.base + rr.size <= cursor || !rr.size)
				continue;
			if (rr.base >= mtop)
				break;
			if (rr.base > cursor)
				release(cursor, rr.base);
			cursor = max(cursor, rr.base + rr.size);
		}
		if (cursor < mtop)
			release(cursor, mtop);
	}
}

unsigned long reserved_range_release(void *start, void *end, int poison, const char *name)
{
	phys_addr_t pstart = __pa(start), pend = __pa(end);
	// Memblock's reserved table is brought into line first, so it no longer claims pages that are
	// about to be on the free lists.
	if (memblock_range_overlaps_reserved(pstart, pend - pstart))
		(void)memblock_range_cut(&memblock.reserved, pstart, pend - pstart);
	unsigned long released = 0;
	unsigned long s = pfn_up(pstart), e = min(pfn_down(pend), highest_initialised_pfn);
	for (unsigned long pfn = s; pfn < e; pfn++) {
		page *p = pfn_to_page(pfn);
		// Only a byte value is written; a value such as -1 leaves the contents alone. The fill
		// must come before the free, since afterwards the page may already belong to someone else.
		if (poison >= 0 && poison <= 255)
			KLIBC(memset)(page_address(p), poison, PAGE_SIZE);
		p->flags &= ~(1UL << PG_reserved);
		set_page_count(p, 0);
		page_zone(p)->managed_pages++;
		ram_pages_total++;
		page_block_free_frozen(p, 0);
		released++;
	}
	if (name)
		_printk(KERN_INFO "Freeing %s memory: %ldK\n", name,
			long(released << (PAGE_SHIFT - 10)));
	return released;
}

void memory_core_set_up(void)
{
	/* The zero page lies in the kernel image, so it stays reserved. */
	zero_page_pfn = pfn_down(__pa(zero_page_data));
	zone_lists_build();
	/*
	 * The processor dead step (page_alloc_hotplug_init) is registered here
	 * once the processor hot-plug steps exist on the console.
	 */
	page_checks_enabled = check_pages_wanted || init_on_alloc || init_on_free;
	_printk(KERN_INFO "mem auto-init: stack:%s, heap alloc:%s, heap free:%s\n", "off",
		init_on_alloc ? "on" : "off", init_on_free ? "on" : "off");
	if (init_on_free)
		_printk(KERN_INFO "mem auto-init: clearing system memory may take some time...\n");
	// Runs after page_checks_enabled and the zone lists are settled, so even the first pages freed
	// go through under the final settings.
	memblock_release_all();
	calculate_min_free_kbytes();
}

void memory_late_init(void)
{
	auto kb_of = [](const char *a, const char *b) {
		return unsigned(reinterpret_cast<uintptr_t>(b) - reinterpret_cast<uintptr_t>(a)) >>
		       10;
	};
	unsigned long present = contig_page_data.node_present_pages;
	unsigned long free_pages = unsigned(global_zone_page_state(NR_FREE_PAGES));
	_printk(KERN_INFO
		"Memory: %luK/%luK available (%luK kernel code, %luK rwdata, %luK rodata, "
		"%luK init, %luK bss, %luK reserved, %luK cma-reserved)\n",
		free_pages << (PAGE_SHIFT - 10), present << (PAGE_SHIFT - 10),
		(unsigned long)kb_of(_stext, _etext), (unsigned long)kb_of(_sdata, _edata),
		(unsigned long)kb_of(__start_rodata, __end_rodata),
		(unsigned long)kb_of(__init_begin, __init_end),
		(unsigned long)kb_of(__bss_start, __bss_stop),
		(present - ram_pages_total - cma_pages_total) << (PAGE_SHIFT - 10),
		cma_pages_total << (PAGE_SHIFT - 10));
	for_each_zone(z)
	{
		if (!zone_populated(z))
			continue;
		bool contiguous = true;
		unsigned long base = z->zone_start_pfn & ~(PAGEBLOCK_NR_PAGES - 1);
		// Tests the first and last pfn of each pageblock, clamped to the zone, and stops at the
		// first miss. With 1024-page blocks and a zone [1500, 5000), the first block checks 1500
		// and 2047, the last 4096 and 4999.
		for (unsigned long pfn = base; pfn < zone_end_pfn(z) && contiguous;
		     pfn += PAGEBLOCK_NR_PAGES)
			contiguous =
			    pfn_has_record(max(pfn, z->zone_start_pfn)) &&
			    zone_spans_pfn(z, max(pfn, z->zone_start_pfn)) &&
			    zone_spans_pfn(z, min(pfn + PAGEBLOCK_NR_PAGES, zone_end_pfn(z)) - 1);
		z->contiguous = contiguous;
	}
	(void)sysctl_register_init_table("vm", vm_memory_sysctls, "vm_memory_sysctls", 11);
}

void *large_hash_table_alloc(const char *name, unsigned long bucket_size, unsigned long entries,
			     int scale, int flags, unsigned *shift, unsigned *mask,
			     unsigned long low_limit, unsigned long high_limit)
{
	if (!entries) {
		// With no count given, the table gets one bucket per 2^scale bytes of memory. With 4 KiB
		// pages and 65536 of them, scale 14 gives 16384 buckets and scale 10 gives 262144. A table
		// that would be smaller than a page is raised to fill one.
		entries = ALIGN(nr_kernel_pages, 256UL);
		if (scale > PAGE_SHIFT)
			entries >>= unsigned(scale - PAGE_SHIFT);
		else
			entries <<= unsigned(PAGE_SHIFT - scale);
		if (entries * bucket_size < PAGE_SIZE)
			entries = PAGE_SIZE / bucket_size;
	}
	unsigned log2 = ilog2_floor(entries);
	// Rounds up to a power of two, so 5000 entries become 8192.
	if ((1UL << log2) < entries)
		log2++;
	entries = 1UL << log2;
	unsigned long max_entries = high_limit;
	if (!max_entries) {
		// The default ceiling is a sixteenth of memory. The product is taken in 64 bits because a
		// byte count can overflow a 32-bit long.
		u64 m = u64(nr_all_pages) * PAGE_SIZE / 16 / bucket_size;
		max_entries = unsigned(min(m, u64(1) << 31));
	}
	entries = max(entries, low_limit);
	// The upper limit is applied last and so wins over low_limit. Taking the floor of the
	// logarithm afterwards keeps the count a power of two within the limit: a limit of 6000 gives
	// 4096.
	entries = min(entries, max_entries);
	log2 = ilog2_floor(entries);
	gfp_mask gfp = GFP_ATOMIC | ((flags & HASH_ZERO) ? __GFP_ZERO : 0);
	void *table = nullptr;
	unsigned long size;
	bool virt = false;
	for (;;) {
		size = bucket_size << log2;
		// Early tables come from memblock and so must be requested before memblock_release_all
		// hands the free memory over. Without HASH_ZERO the contents are undefined and the caller
		// has to initialise the buckets.
		if (flags & HASH_EARLY) {
			table =
			    (flags & HASH_ZERO)
				? memblock_alloc_try_nid(size, L1_CACHE_BYTES, 0,
							 ALLOC_LIMIT_ACCESSIBLE, NUMA_NO_NODE)
				: memblock_alloc_try_nid_raw(size, L1_CACHE_BYTES, 0,
							     ALLOC_LIMIT_ACCESSIBLE, NUMA_NO_NODE);
		} else if (order_of_size(size) > MAX_PAGE_ORDER) {
			virt = true; /* the huge-page vmalloc comes with the virtual areas */
			table = nullptr;
		} else {
			table = alloc_pages_exact_noprof(size, gfp);
		}
		// Each failure halves the bucket count and tries again, so the caller may get fewer
		// buckets than it asked for and must use the returned shift or mask. The search gives up
		// once a table of one page or less, or a single bucket, has failed.
		if (table || size <= PAGE_SIZE || !log2)
			break;
		log2--;
	}
	if (!table)
		panic("Failed to allocate %s hash table\n", name);
	_printk(KERN_INFO "%s hash table entries: %ld (order: %d, %lu bytes, %s)\n", name,
		long(1UL << log2), int(order_of_size(size)), size, virt ? "vmalloc" : "linear");
	// Both outputs are optional. The mask is the bucket count less one, so 8192 buckets give 8191
	// and a hash ANDed with it is a valid index.
	if (shift)
		*shift = log2;
	if (mask)
		*mask = (1U << log2) - 1;
	return table;
}

} // extern "C"
