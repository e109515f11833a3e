/*
 * The page allocator's sizing: zone lists and mobility grouping, the
 * watermarks, lowmem reserves and total reserve, the start-up minimum, the
 * per-CPU set sizing and drains, the high-atomic reserve's release, and the
 * handlers of the "vm" settings.
 */
#include <norva/bug.h>
#include <norva/cpuhotplug.h>
#include <norva/errno.h>
#include <norva/kernel.h>
#include <norva/math.h>
#include <asm/irqflags.h>
#include <norva/printk.h>
#include <norva/ratelimit.h>
#include <norva/vmstat.h>

#include "internal.h"

extern "C" {

// Turns zone sizes and a few settings into the limits the allocator runs by. The results build on
// one another: min_free_kbytes gives the watermarks, the high watermarks and lowmem reserves give
// the total reserve, and the low watermark feeds the per-CPU limits, so a step has to run after
// the one it reads from. The write handlers check a value, store it and rerun the steps here that
// depend on it. Beside this sizing, the drains return per-CPU pages to their zones, and the
// high-atomic release hands reserved blocks back to ordinary use.
int min_free_kbytes = 1024;
// -1 stands for "never written": it is below any computed minimum, so calculate_min_free_kbytes
// then uses its own result.
int min_free_kbytes_user = -1;
int watermark_boost_factor = 15000;
int watermark_scale_factor = 10;
int defrag_mode;
int percpu_pagelist_high_fraction;
int lowmem_reserve_ratio[MAX_NR_ZONES] = {32, 0};
unsigned long totalreserve_pages;

} // extern "C"

namespace
{

constexpr unsigned MOBILITY_MIN_PAGES = 6144; /* six pageblocks */
constexpr int PCP_HIGH_FRACTION_MIN = 8;
constexpr unsigned NR_CPUS_OF_NODE = 1;

/* Writers make it odd, then even: readers can tell a rebuild happened. */
unsigned zonelist_seq;
/*
 * Sizing updates and drains are serialised with external interrupts off:
 * on the one processor nothing else runs meanwhile, and neither sleeps.
 * A drain in progress makes a caller without a zone give up at once.
 */
bool drain_busy;

// Sums what the zones up to this index hold above their high watermark plus boost. The result
// depends on the watermarks in force at the time of the call.
unsigned long usable_pages_up_to(int highest)
{
	unsigned long pages = 0;
	for_each_zone(z)
	{
		// Stopping here relies on the zones being visited in rising index order.
		if (int(zone_idx(z)) > highest)
			break;
		unsigned long used = z->watermark[WMARK_HIGH] + z->watermark_boost;
		// A zone at or below its mark adds nothing; the unsigned subtraction would wrap without
		// this test.
		if (z->managed_pages > used)
			pages += z->managed_pages - used;
	}
	return pages;
}

// One 4096th of the zone, at most 64, is raised by half, rounded down to a power of two and
// reduced by one. With 65536 managed pages: 16, then 24, then 16, giving 15. The cap makes 63 the
// largest result.
int pcp_batch(const zone *z)
{
	if (z->managed_pages < 8192)
		return 1;
	unsigned long b = min(z->managed_pages >> 12, 64UL);
	b += b / 2;
	unsigned long p2 = 1;
	while (p2 * 2 <= b)
		p2 *= 2;
	return int(p2) - 1;
}

// Halves the chosen total, since one CPU's share is counted on top of 1, but never goes below four
// batches. With 65536 managed pages and fraction 8, 8192 becomes 4096; fraction 0 starts from the
// low watermark instead.
int pcp_high(const zone *z, int fraction, int batch)
{
	unsigned long total =
	    fraction ? z->managed_pages / unsigned(fraction) : wmark_pages(z, WMARK_LOW);
	long high = long(total / max(1U, 1 + NR_CPUS_OF_NODE));
	return int(max(high, long(4 * batch)));
}

} // namespace

extern "C" {

void zone_lists_build(void)
{
	unsigned long flags = arch_local_irq_save();
	zonelist_seq++;
	pglist_data *n = &contig_page_data;
	unsigned k = 0;
	// Highest zone first, so a walk of the list tries the movable zone before the normal one.
	// Empty zones are left out.
	for (int i = MAX_NR_ZONES - 1; i >= 0; i--) {
		zone *z = &n->node_zones[i];
		if (zone_populated(z))
			n->node_zonelist.zonerefs[k++] = {z, i};
	}
	// The null zone ends the list; highatomic_reserve_release walks until it meets it.
	n->node_zonelist.zonerefs[k] = {nullptr, 0};
	zonelist_seq++;
	arch_local_irq_restore(flags);

	unsigned long pages = usable_pages_up_to(ZONE_MOVABLE);
	page_group_by_mobility_disabled = pages < MOBILITY_MIN_PAGES;
	_printk(KERN_INFO "Built %u zonelists, mobility grouping %s.  Total pages: %ld\n", 1U,
		page_group_by_mobility_disabled ? "off" : "on", long(pages));
}

void totalreserve_compute(void)
{
	unsigned long total = 0;
	for_each_zone(z)
	{
		long largest = 0;
		for (long r : z->lowmem_reserve)
			largest = max(largest, r);
		unsigned long want = z->watermark[WMARK_HIGH] + z->watermark_boost + largest;
		// A zone cannot hold back more than it manages, so small zones count in full and no more.
		total += min(z->managed_pages, want);
	}
	contig_page_data.totalreserve_pages = total;
	totalreserve_pages = total;
}

void lowmem_reserve_compute(void)
{
	zone *normal = &contig_page_data.node_zones[ZONE_NORMAL];
	zone *movable = &contig_page_data.node_zones[ZONE_MOVABLE];
	for_each_zone(z) for (long &r : z->lowmem_reserve) r = 0;
	// The normal zone keeps pages back from requests that could also use the movable zone, in
	// proportion to that zone's size: 65536 movable pages at ratio 32 reserve 2048. Ratio 0 turns
	// the reserve off and also avoids a division by zero.
	if (lowmem_reserve_ratio[ZONE_NORMAL] && normal->managed_pages)
		normal->lowmem_reserve[ZONE_MOVABLE] =
		    long(movable->managed_pages / unsigned(lowmem_reserve_ratio[ZONE_NORMAL]));
	totalreserve_compute();
}

void zone_pcp_sizing_update(zone *z)
{
	int batch = pcp_batch(z);
	int high_min, high_max;
	// With no fraction set, the limit may range from a low-watermark share up to a share of an
	// eighth of the zone. A set fraction pins both ends to the same value.
	if (!percpu_pagelist_high_fraction) {
		high_min = pcp_high(z, 0, batch);
		high_max = pcp_high(z, PCP_HIGH_FRACTION_MIN, batch);
	} else {
		high_min = high_max = pcp_high(z, percpu_pagelist_high_fraction, batch);
	}
	unsigned long irq = arch_local_irq_save();
	// Unchanged sizes are not rewritten, because the store below resets pcp->high to its minimum
	// and would lose the value it currently has.
	if (z->pageset_batch != batch || z->pageset_high_min != high_min ||
	    z->pageset_high_max != high_max) {
		z->pageset_batch = batch;
		z->pageset_high_min = high_min;
		z->pageset_high_max = high_max;
		if (per_cpu_pages *pcp = z->per_cpu_pageset) {
			pcp->batch = batch;
			pcp->high_min = high_min;
			pcp->high_max = high_max;
			pcp->high = high_min;
		}
	}
	arch_local_irq_restore(irq);
}

void watermarks_compute(void)
{
	unsigned long pages_min = unsigned(min_free_kbytes) / 4;
	unsigned long lowmem = 0;
	for_each_zone(z) if (zone_idx(z) != ZONE_MOVABLE) lowmem += z->managed_pages;
	for_each_zone(z)
	{
		zone_lock_guard guard(z);
		// Each zone's part of the minimum by size, worked in 64 bits because the product can
		// exceed 32. The movable zone is not in lowmem, yet its share still feeds the step below.
		u64 share = lowmem ? u64(pages_min) * z->managed_pages / lowmem : 0;
		if (zone_idx(z) == ZONE_MOVABLE)
			z->watermark[WMARK_MIN] = clamp(z->managed_pages / 1024, 32UL, 128UL);
		else
			z->watermark[WMARK_MIN] = unsigned(share);
		z->watermark_boost = 0;
		// The gap between marks is the larger of a quarter share and the scale factor in
		// ten-thousandths of the zone. For a lone normal zone of 65536 pages, min_free_kbytes 4096
		// and factor 10: min 1024, step max(256, 65) = 256, so low 1280, high 1536, promo 1792.
		unsigned long step =
		    max(unsigned(share / 4),
			unsigned(u64(z->managed_pages) * unsigned(watermark_scale_factor) / 10000));
		z->watermark[WMARK_LOW] = z->watermark[WMARK_MIN] + step;
		z->watermark[WMARK_HIGH] = z->watermark[WMARK_MIN] + 2 * step;
		z->watermark[WMARK_PROMO] = z->watermark[WMARK_MIN] + 3 * step;
	}
	// Both steps read the marks just written: the reserve uses the high one, the per-CPU sizing
	// the low one.
	totalreserve_compute();
	for_each_zone(z) zone_pcp_sizing_update(z);
}

void calculate_min_free_kbytes(void)
{
	unsigned long lowmem_kbytes = 4 * usable_pages_up_to(ZONE_NORMAL);
	// Grows with the square root of memory: 65536 usable pages are 262144 KB, times 16 is 4194304,
	// whose root gives 2048 KB.
	int new_min = int(int_sqrt(lowmem_kbytes * 16));
	// A written value wins only when it is at least the computed minimum; a smaller one is
	// replaced.
	if (min_free_kbytes_user < new_min) {
		min_free_kbytes = clamp(new_min, 128, 262144);
	} else {
		static DEFINE_RATELIMIT_STATE(rs, DEFAULT_RATELIMIT_INTERVAL,
					      DEFAULT_RATELIMIT_BURST);
		if (__ratelimit(&rs))
			_printk(KERN_WARNING "min_free_kbytes is not updated to %d because user "
					     "defined value %d is preferred\n",
				new_min, min_free_kbytes_user);
	}
	watermarks_compute();
	lowmem_reserve_compute();
}

// Frees until pcp->count is zero, so the count must match the pages on the lists or the loop would
// not end.
void pcp_drain_zone(zone *z)
{
	per_cpu_pages *pcp = z->per_cpu_pageset;
	if (!pcp)
		return;
	unsigned list = 0;
	while (pcp->count > 0) {
		// Limits the pages freed under one taking of the zone lock, 480 for a batch of 15. Blocks
		// are freed whole, so the last one may overshoot.
		int quota = min(pcp->count, 32 * max(pcp->batch, 1));
		zone_lock_guard guard(z);
		while (quota > 0 && pcp->count > 0) {
			list_head *head = &pcp->lists[list];
			while (!list_empty(head) && quota > 0) {
				page *p = list_last_entry(head, page, lru);
				list_del(&p->lru);
				// Lists are laid out by order, MIGRATE_PCPTYPES to each, so the division recovers
				// the order.
				unsigned order = list / MIGRATE_PCPTYPES;
				unsigned long pfn = page_to_pfn(p);
				zone_free_block_locked(z, p, pfn, order,
						       pageblock_migratetype_get(p, pfn));
				pcp->count -= 1 << order;
				quota -= 1 << order;
			}
			list = (list + 1) % PCP_LISTS;
		}
	}
}

// A null zone means all zones. A call that finds a drain running returns without draining, whether
// or not it names a zone.
void pcp_drain_all(zone *only)
{
	unsigned long irq = arch_local_irq_save();
	if (drain_busy) {
		/* Only an interrupted drain can be busy here, and it finishes before we return. */
		arch_local_irq_restore(irq);
		return;
	}
	drain_busy = true;
	for_each_zone(z)
	{
		if (only && z != only)
			continue;
		if (zone_populated(z) && z->per_cpu_pageset && z->per_cpu_pageset->count)
			pcp_drain_zone(z);
	}
	drain_busy = false;
	arch_local_irq_restore(irq);
}

int page_alloc_cpu_dead(unsigned cpu)
{
	(void)cpu; /* one processor: its sets are the only ones */
	for_each_zone(z)
	{
		if (zone_populated(z))
			pcp_drain_zone(z);
	}
	return 0;
}

int page_alloc_hotplug_init(void)
{
	return __cpuhp_setup_state(CPUHP_PAGE_ALLOC_DEAD, "mm/page_alloc:dead", false, nullptr,
				   page_alloc_cpu_dead, false);
}

bool highatomic_reserve_release(const alloc_context *ac, bool force)
{
	for (const zoneref *zr = ac->preferred; zr->zone_ptr; zr++) {
		zone *z = zr->zone_ptr;
		if (zr->zone_idx > ac->highest_zoneidx)
			continue;
		// Unless forced, a zone keeps its last reserved pageblock.
		if (!force && z->nr_reserved_highatomic <= PAGEBLOCK_NR_PAGES)
			continue;
		zone_lock_guard guard(z);
		for (unsigned order = 0; order < NR_PAGE_ORDERS; order++) {
			list_head *head = &z->free_area[order].free_list[MIGRATE_HIGHATOMIC];
			if (list_empty(head))
				continue;
			page *p = list_first_entry(head, page, lru);
			// Capped so that the unsigned reserve count cannot wrap below zero.
			unsigned long dec = min(PAGEBLOCK_NR_PAGES, z->nr_reserved_highatomic);
			WARN_ON_ONCE(z->nr_reserved_highatomic < PAGEBLOCK_NR_PAGES);
			z->nr_reserved_highatomic -= dec;
			long moved;
			if (order == MAX_PAGE_ORDER) {
				zone_free_block_move(z, p, order, MIGRATE_HIGHATOMIC,
						     ac->migratetype);
				pageblock_migratetype_set(p, ac->migratetype);
				moved = 1;
			} else {
				moved = buddy_move_block(z, p, MIGRATE_HIGHATOMIC, ac->migratetype);
				// Nothing was moved, so the count is restored before the next order is tried.
				if (moved < 0) {
					WARN_ON_ONCE(1);
					z->nr_reserved_highatomic += dec;
					continue;
				}
			}
			if (moved)
				return true;
		}
	}
	return false;
}

int min_free_kbytes_write(int value)
{
	if (value < 0)
		return -EINVAL;
	min_free_kbytes = value;
	// Remembered separately so that a later recalculation can tell a written value from a computed
	// one.
	min_free_kbytes_user = value;
	watermarks_compute();
	return 0;
}

int watermark_scale_factor_write(int value)
{
	if (value < 1 || value > 3000)
		return -EINVAL;
	watermark_scale_factor = value;
	watermarks_compute();
	return 0;
}

int watermark_boost_factor_write(int value)
{
	if (value < 0)
		return -EINVAL;
	watermark_boost_factor = value;
	return 0;
}

int defrag_mode_write(int value)
{
	if (value != 0 && value != 1)
		return -EINVAL;
	defrag_mode = value;
	return 0;
}

int percpu_pagelist_high_fraction_write(int value)
{
	// 0 returns to automatic sizing; 1 to 7 are refused because they would give the sets too large
	// a part of the zone.
	if (value < 0 || (value > 0 && value < PCP_HIGH_FRACTION_MIN))
		return -EINVAL;
	if (value == percpu_pagelist_high_fraction)
		return 0;
	percpu_pagelist_high_fraction = value;
	for_each_zone(z) if (zone_populated(z)) zone_pcp_sizing_update(z);
	return 0;
}

int lowmem_reserve_ratio_write(const int *values)
{
	// All values are checked before any is stored, so a refused array changes nothing.
	for (int i = 0; i < MAX_NR_ZONES; i++)
		if (values[i] < 0)
			return -EINVAL;
	for (int i = 0; i < MAX_NR_ZONES; i++)
		lowmem_reserve_ratio[i] = values[i];
	lowmem_reserve_compute();
	return 0;
}

} // extern "C"
