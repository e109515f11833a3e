/*
 * The page allocator: buddy free lists per zone, order and migration type,
 * pageblocks, freeing with buddy merging, the fast allocation path and its
 * watermark tests. Every change to a zone's free areas, free counters and
 * pageblock types happens under the zone lock (interrupts and preemption
 * off); the per-CPU page sets are never filled, so every allocation and
 * free goes to the zone directly.
 */
#include <asm/cmpxchg.h>
#include <norva/atomic.h>
#include <norva/bug.h>
#include <norva/dump_stack.h>
#include <norva/kernel.h>
#include <norva/mm_debug.h>
#include <norva/preempt.h>
#include <norva/printk.h>
#include <norva/string.h>
#include <norva/vmstat.h>
#include <norva/writeback.h>

#include "internal.h"

#include <asm/io_copy.h>

extern "C" {

pglist_data contig_page_data;
page *mem_map;
gfp_mask gfp_global_mask = GFP_BOOT_MASK;
bool page_group_by_mobility_disabled;
bool init_on_alloc, init_on_free, page_checks_enabled;
capture_control *capture_current;

const char *const migratetype_names[MIGRATE_TYPES] = {
    "Unmovable", "Movable", "Reclaimable", "HighAtomic", "CMA", "Isolate",
};
const char *const zone_names[MAX_NR_ZONES] = {"Normal", "Movable"};

} // extern "C"

namespace
{

/* The fallback types of each per-CPU type, in order. */
constexpr int fallbacks[MIGRATE_PCPTYPES][2] = {
    {MIGRATE_RECLAIMABLE, MIGRATE_MOVABLE},   /* Unmovable */
    {MIGRATE_RECLAIMABLE, MIGRATE_UNMOVABLE}, /* Movable */
    {MIGRATE_UNMOVABLE, MIGRATE_MOVABLE},     /* Reclaimable */
};

constexpr int FALLBACK_NONE = -1;
constexpr int FALLBACK_NO_CLAIM = -2;
constexpr unsigned BOOST_STEP = 1024; /* pages added to the boost per fallback */

/*
 * A zone counter and its total, under the zone lock: interrupts are off and
 * there is one processor, so nothing can come between the load and the
 * store and plain adds serve where zone_stat_add needs atomic ones.
 */
void zone_stat_add_locked(zone *z, zone_stat_item item, long delta) REQUIRES(z->lock)
{
	z->vm_stat[item] += delta;
	vm_zone_stat[item] += delta;
}

bool is_pcp_type(int mt)
{
	return mt >= 0 && mt < MIGRATE_PCPTYPES;
}

unsigned long pageblock_base(const zone *z)
{
	return z->zone_start_pfn & ~(PAGEBLOCK_NR_PAGES - 1);
}

u8 *pageblock_byte(const page *p, unsigned long pfn)
{
	const zone *z = page_zone(p);
	return &z->pageblock_flags[(pfn - pageblock_base(z)) >> PAGEBLOCK_ORDER];
}

/* Updates the bits of mask in a pageblock's byte with a compare-and-swap on its word. */
void pageblock_byte_update(u8 *b, u8 value, u8 mask)
{
	uintptr_t addr = reinterpret_cast<uintptr_t>(b);
	auto *word = reinterpret_cast<volatile u32 *>(addr & ~uintptr_t(3));
	/* Byte 0 is the most significant on the console, the least on the host. */
	unsigned byte = unsigned(addr & 3);
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
	unsigned shift = (3 - byte) * 8;
#else
	unsigned shift = byte * 8;
#endif
	u32 wmask = u32(mask) << shift, wval = u32(value) << shift;
	u32 old = *word;
	for (;;) {
		u32 seen = arch_cmpxchg32(word, old, (old & ~wmask) | (wval & wmask));
		if (seen == old)
			return;
		old = seen;
	}
}

void set_buddy(page *p, unsigned order)
{
	p->private_word = order;
	if (!page_is_buddy(p))
		p->_mapcount = int(0xf0000000u);
}

void clear_buddy(page *p)
{
	p->private_word = 0;
	p->_mapcount = -1;
}

/* below_top: the caller knows order < MAX_PAGE_ORDER, so no whole block is counted. */
template <bool below_top = false>
void area_add(zone *z, page *p, unsigned order, int mt, bool tail) REQUIRES(z->lock)
{
	free_area *area = &z->free_area[order];
	if (tail)
		list_add_tail(&p->lru, &area->free_list[mt]);
	else
		list_add(&p->lru, &area->free_list[mt]);
	area->nr_free++;
	if (!below_top && order == MAX_PAGE_ORDER && mt != MIGRATE_ISOLATE)
		zone_stat_add_locked(z, NR_FREE_PAGES_BLOCKS, long(1) << order);
}

void area_del(zone *z, page *p, unsigned order, int mt) REQUIRES(z->lock)
{
	list_del(&p->lru);
	clear_buddy(p);
	z->free_area[order].nr_free--;
	if (order == MAX_PAGE_ORDER && mt != MIGRATE_ISOLATE)
		zone_stat_add_locked(z, NR_FREE_PAGES_BLOCKS, -(long(1) << order));
}

void area_move(zone *z, page *p, unsigned order, int from, int to) REQUIRES(z->lock)
{
	list_move_tail(&p->lru, &z->free_area[order].free_list[to]);
	if (order == MAX_PAGE_ORDER && (from == MIGRATE_ISOLATE) != (to == MIGRATE_ISOLATE))
		zone_stat_add_locked(z, NR_FREE_PAGES_BLOCKS,
				     to == MIGRATE_ISOLATE ? -(long(1) << order)
							   : long(1) << order);
	zone_free_pages_account(z, -(long(1) << order), from);
	zone_free_pages_account(z, long(1) << order, to);
}

page *area_first(zone *z, unsigned order, int mt) REQUIRES(z->lock)
{
	list_head *head = &z->free_area[order].free_list[mt];
	return list_empty(head) ? nullptr : list_first_entry(head, page, lru);
}

/* Hands a freed block to a compaction capture waiting for it, if one fits. */
__noinline bool capture_block(zone *z, page *p, unsigned order, int mt)
{
	capture_control *cc = capture_current;
	if (!cc || cc->captured || cc->cc_zone != z || cc->order != order)
		return false;
	if (mt == MIGRATE_CMA || mt == MIGRATE_ISOLATE)
		return false;
	if (mt == MIGRATE_MOVABLE && cc->migratetype != MIGRATE_MOVABLE)
		return false;
	cc->captured = p;
	return true;
}

/*
 * A free block of this order at the buddy's pfn, in the zone whose bit the
 * freed block's flags (zone_flags) carry.
 */
__always_inline bool buddy_mergeable_at(const page *buddy, unsigned order, unsigned long zone_flags)
{
	return page_is_buddy(buddy) && buddy->private_word == order &&
	       !((buddy->flags ^ zone_flags) >> PAGE_ZONE_SHIFT);
}

/*
 * may_capture false: the caller saw no capture waiting, so the merge loop
 * has no call to make. checked false: no other zone has pages in this
 * zone's pageblocks, so a buddy below the pageblock order, which lies in the
 * same pageblock, is in this zone and has a record: its bounds and zone bit
 * need no test.
 */
template <bool may_capture = true, bool checked = true>
__always_inline void buddy_free_one(page *p, unsigned long pfn, zone *z, unsigned order, int mt,
				    unsigned fopts) REQUIRES(z->lock)
{
	static_assert(PAGEBLOCK_ORDER >= MAX_PAGE_ORDER);
	zone_free_pages_account(z, long(1) << order, mt);
	const bool capturing = may_capture && capture_current != nullptr;
	const unsigned long map_start = contig_page_data.node_start_pfn;
	const unsigned long map_span = contig_page_data.node_spanned_pages;
	const unsigned long zone_flags = p->flags;
	/* The map read once: the list stores below could alias it otherwise. */
	page *const map = mem_map;
	free_area *area = &z->free_area[order];
	while (order < MAX_PAGE_ORDER) {
		if (capturing && capture_block(z, map + pfn, order, mt)) {
			zone_free_pages_account(z, -(long(1) << order), mt);
			return;
		}
		unsigned long buddy_pfn = pfn ^ (1UL << order);
		if (checked && buddy_pfn - map_start >= map_span)
			break;
		page *buddy = map + buddy_pfn;
		if (checked ? !buddy_mergeable_at(buddy, order, zone_flags)
			    : !(page_is_buddy(buddy) && buddy->private_word == order))
			break;
		/*
		 * Below a pageblock's order both halves lie in one pageblock: one
		 * type. The buddy leaves its list as area_del takes it (no whole
		 * pageblock below the top order); its link is not poisoned, as it
		 * is inside the merged block, whose head alone is listed.
		 */
		__list_del_entry(&buddy->lru);
		clear_buddy(buddy);
		area->nr_free--;
		pfn &= buddy_pfn;
		order++;
		area++;
	}
	p = map + pfn;
	set_buddy(p, order);

	bool tail = fopts & free_to_tail;
	if (!tail && order < MAX_PAGE_ORDER - 1) {
		/* The next-larger block's buddy is free: a merge is likely soon. */
		unsigned long higher = pfn & ~((2UL << order) - 1);
		unsigned long higher_buddy = higher ^ (2UL << order);
		if (!checked) {
			page *hb = p + (long(higher_buddy) - long(pfn));
			tail = page_is_buddy(hb) && hb->private_word == order + 1;
		} else if (higher_buddy - map_start < map_span) {
			page *hb = p + (long(higher_buddy) - long(pfn));
			tail = buddy_mergeable_at(hb, order + 1, zone_flags);
		}
	}
	area_add(z, p, order, mt, tail);
}

/*
 * Takes a block of order `high` for order `low`, the upper halves back to
 * the heads of their lists. A half lies inside the block taken, so it is no
 * buddy yet: its type word is set whole.
 */
__always_inline void buddy_split_down(zone *z, page *p, unsigned low, unsigned high, int mt)
    REQUIRES(z->lock)
{
	free_area *area = &z->free_area[high];
	while (high > low) {
		high--;
		area--;
		page *half = p + (1UL << high);
		list_add(&half->lru, &area->free_list[mt]);
		area->nr_free++;
		half->private_word = high;
		half->_mapcount = int(0xf0000000u);
	}
}

__always_inline page *take_from_list(zone *z, unsigned order, int mt) REQUIRES(z->lock)
{
	/* The empty lists skipped with the list head alone, the order counted beside it. */
	list_head *head = &z->free_area[order].free_list[mt];
	unsigned o = order;
	list_head *first;
	while ((first = load_once(head->next)) == head) {
		if (++o == NR_PAGE_ORDERS)
			return nullptr;
		head = reinterpret_cast<list_head *>(reinterpret_cast<char *>(head) +
						     sizeof(free_area));
	}
	free_area *area = &z->free_area[o];
	page *p = list_entry(first, page, lru);
	list_del(first);
	clear_buddy(p);
	area->nr_free--;
	if (o == MAX_PAGE_ORDER && mt != MIGRATE_ISOLATE)
		zone_stat_add_locked(z, NR_FREE_PAGES_BLOCKS, -(long(1) << o));
	buddy_split_down(z, p, order, o, mt);
	zone_free_pages_account(z, -(long(1) << order), mt);
	return p;
}

} // namespace

extern "C" int fallback_type_find(zone *z, unsigned order, int mt, bool claiming) REQUIRES(z->lock)
{
	if (claiming && order <= 4 && mt != MIGRATE_UNMOVABLE && mt != MIGRATE_RECLAIMABLE &&
	    !page_group_by_mobility_disabled)
		return FALLBACK_NO_CLAIM;
	free_area *area = &z->free_area[order];
	if (!area->nr_free || !is_pcp_type(mt))
		return FALLBACK_NONE;
	for (int f : fallbacks[mt])
		if (!list_empty(&area->free_list[f]))
			return f;
	return FALLBACK_NONE;
}

namespace
{

void boost_watermark(zone *z, unsigned rights)
{
	if (!watermark_boost_factor || z->managed_pages < 4096)
		return;
	unsigned long max_boost =
	    unsigned(u64(watermark_boost_factor) * z->watermark[WMARK_HIGH] / 10000);
	max_boost = max(max_boost, 1024UL);
	z->watermark_boost = min(z->watermark_boost + BOOST_STEP, max_boost);
	if (rights & ar_kswapd)
		z->flags |= 1UL << ZONE_BOOSTED_WATERMARK;
}

/* Free and movable pages of the pageblock of p. */
void pageblock_census(zone *z, page *p, unsigned *free_pages, unsigned *movable) REQUIRES(z->lock)
{
	unsigned long pfn = page_to_pfn(p) & ~(PAGEBLOCK_NR_PAGES - 1);
	unsigned long end = pfn + PAGEBLOCK_NR_PAGES;
	*free_pages = *movable = 0;
	while (pfn < end) {
		page *q = pfn_to_page(pfn);
		if (!zone_spans_pfn(z, pfn)) {
			pfn++;
			continue;
		}
		if (page_is_buddy(q)) {
			*free_pages += 1U << q->private_word;
			pfn += 1UL << q->private_word;
			continue;
		}
		unsigned type = page_type_byte(q);
		if (q->flags & (1UL << PG_lru) ||
		    ((type == PAGE_TYPE_OFFLINE || type == PAGE_TYPE_ZSMALLOC) && (q->flags & 0x8)))
			(*movable)++;
		pfn++;
	}
}

/* Moves every free block of the pageblock of p from one type to another: pages moved. */
long move_pageblock_free(zone *z, page *p, int from, int to) REQUIRES(z->lock)
{
	unsigned long start = page_to_pfn(p) & ~(PAGEBLOCK_NR_PAGES - 1);
	unsigned long end = start + PAGEBLOCK_NR_PAGES;
	if (!zone_spans_pfn(z, start) || !zone_spans_pfn(z, end - 1))
		return -1;
	long moved = 0;
	for (unsigned long pfn = start; pfn < end;) {
		page *q = pfn_to_page(pfn);
		if (!page_is_buddy(q)) {
			pfn++;
			continue;
		}
		unsigned order = unsigned(q->private_word);
		area_move(z, q, order, from, to);
		pfn += 1UL << order;
		moved += 1L << order;
	}
	pageblock_migratetype_set(pfn_to_page(start), to);
	return moved;
}

page *claim_or_steal(zone *z, unsigned order, int mt, unsigned rights) REQUIRES(z->lock)
{
	for (int o = MAX_PAGE_ORDER; o >= int(order); o--) {
		int f = fallback_type_find(z, unsigned(o), mt, true);
		if (f == FALLBACK_NO_CLAIM)
			break;
		if (f == FALLBACK_NONE)
			continue;
		page *p = area_first(z, unsigned(o), f);
		if (o == MAX_PAGE_ORDER) {
			area_del(z, p, unsigned(o), f);
			zone_free_pages_account(z, -(long(1) << o), f);
			zone_free_pages_account(z, long(1) << o, mt);
			pageblock_migratetype_set(p, mt);
			buddy_split_down(z, p, order, unsigned(o), mt);
			zone_free_pages_account(z, -(long(1) << order), mt);
			return p;
		}
		boost_watermark(z, rights);
		unsigned free_pages, movable;
		pageblock_census(z, p, &free_pages, &movable);
		int block_mt = pageblock_migratetype_get(p, page_to_pfn(p));
		unsigned alike = 0;
		if (mt == MIGRATE_MOVABLE)
			alike = movable;
		else if (block_mt == MIGRATE_MOVABLE)
			alike = unsigned(PAGEBLOCK_NR_PAGES) - free_pages - movable;
		if (free_pages + alike >= PAGEBLOCK_NR_PAGES / 2 ||
		    page_group_by_mobility_disabled) {
			if (move_pageblock_free(z, p, block_mt, mt) >= 0)
				return take_from_list(z, order, mt);
		}
		break;
	}
	/* Stealing: one block of a fallback type, its remainders keeping that type. */
	for (unsigned o = order; o < NR_PAGE_ORDERS; o++) {
		int f = fallback_type_find(z, o, mt, false);
		if (f < 0)
			continue;
		return take_from_list(z, order, f) ?: nullptr;
	}
	return nullptr;
}

/* The reserves tried before the request's own type: high-atomic, then CMA when it holds half. */
__noinline __cold page *zone_take_reserve_first(zone *z, unsigned order, unsigned rights)
    REQUIRES(z->lock)
{
	page *p;
	if ((rights & ar_high_atomic) && (p = take_from_list(z, order, MIGRATE_HIGHATOMIC)))
		return p;
	if ((rights & ar_cma) &&
	    zone_page_state(z, NR_FREE_CMA_PAGES) > zone_page_state(z, NR_FREE_PAGES) / 2 &&
	    (p = take_from_list(z, order, MIGRATE_CMA)))
		return p;
	return nullptr;
}

/* The request's own type is empty: CMA, a fallback type, then the high-atomic reserve. */
__noinline __cold page *zone_take_fallback(zone *z, unsigned order, int mt, unsigned rights)
    REQUIRES(z->lock)
{
	page *p;
	if ((rights & ar_cma) && (p = take_from_list(z, order, MIGRATE_CMA)))
		return p;
	if ((p = claim_or_steal(z, order, mt, rights)))
		return p;
	if ((rights & ar_oom_reserve) || ((rights & ar_min_reserve) && (rights & ar_non_block)))
		return take_from_list(z, order, MIGRATE_HIGHATOMIC);
	return nullptr;
}

page *zone_take_block(zone *z, unsigned order, int mt, unsigned rights) REQUIRES(z->lock)
{
	page *p;
	if (unlikely(rights & (ar_high_atomic | ar_cma)) &&
	    (p = zone_take_reserve_first(z, order, rights)))
		return p;
	if (likely((p = take_from_list(z, order, mt))))
		return p;
	return zone_take_fallback(z, order, mt, rights);
}

__noinline __cold void highatomic_reserve_grow(page *p, zone *z)
{
	unsigned long limit = ALIGN(DIV_ROUND_UP(z->managed_pages, 100), PAGEBLOCK_NR_PAGES);
	if (z->managed_pages < 102400)
		return;
	zone_lock_guard guard(z);
	if (z->nr_reserved_highatomic >= limit)
		return;
	int mt = pageblock_migratetype_get(p, page_to_pfn(p));
	if (!is_pcp_type(mt))
		return;
	if (page_is_buddy(p) && p->private_word == MAX_PAGE_ORDER) {
		pageblock_migratetype_set(p, MIGRATE_HIGHATOMIC);
	} else if (move_pageblock_free(z, p, mt, MIGRATE_HIGHATOMIC) < 0) {
		return;
	}
	z->nr_reserved_highatomic += PAGEBLOCK_NR_PAGES;
}

void prep_compound(page *p, unsigned order)
{
	unsigned long n = 1UL << order;
	p->flags |= PG_head_mask;
	for (unsigned long i = 1; i < n; i++) {
		p[i].compound_info = reinterpret_cast<unsigned long>(p) | 1;
		p[i].mapping = reinterpret_cast<void *>(TAIL_MAPPING);
	}
	folio *f = reinterpret_cast<folio *>(p);
	p[1].flags = (p[1].flags & ~0xffUL) | order;
	*folio_large_mapcount(f) = -1;
	*folio_nr_pages_mapped(f) = 0;
	if (order >= 2) {
		INIT_LIST_HEAD(folio_deferred_list(f));
		*folio_entire_mapcount(f) = -1;
		*folio_pincount(f) = 0;
	}
}

void pages_zero(page *p, unsigned order)
{
	for (unsigned long i = 0; i < (1UL << order); i++)
		clear_page(page_address(p + i));
}

/* The order-0 shortcut of the fast watermark test: the usable free pages clear the mark. */
__always_inline bool watermark_order0_clear(zone *z, unsigned long mark, int highest_zoneidx,
					    unsigned rights, long free_pages)
{
	long unusable = 0;
	if (!(rights & (ar_oom_reserve | ar_min_reserve | ar_high_atomic)))
		unusable += long(z->nr_free_highatomic);
	if (!(rights & ar_cma))
		unusable += zone_page_state(z, NR_FREE_CMA_PAGES);
	long usable = free_pages - min(free_pages, unusable);
	return usable > long(mark) + z->lowmem_reserve[highest_zoneidx];
}

/* The full test, when the shortcut does not settle it. */
__noinline bool watermark_fast_full(zone *z, unsigned order, unsigned long mark,
				    int highest_zoneidx, unsigned rights, long free_pages)
{
	if (zone_watermark_check_free(z, order, mark, highest_zoneidx, rights, free_pages))
		return true;
	/* A boosted zone may still serve a min-reserve request at the bare min mark. */
	if (!order && (rights & ar_min_reserve) && (rights & ar_wmark_mask) == ar_wmark_min &&
	    z->watermark_boost) {
		return zone_watermark_check(z, order, z->watermark[WMARK_MIN], highest_zoneidx,
					    rights);
	}
	return false;
}

__always_inline bool watermark_fast(zone *z, unsigned order, unsigned long mark,
				    int highest_zoneidx, unsigned rights)
{
	long free_pages = zone_page_state(z, NR_FREE_PAGES);
	if (!order && watermark_order0_clear(z, mark, highest_zoneidx, rights, free_pages))
		return true;
	return watermark_fast_full(z, order, mark, highest_zoneidx, rights, free_pages);
}

bool in_nmi(void)
{
	return preempt_count() & PC_NMI;
}

} // namespace

extern "C" {

/* Sets the type of a pageblock; Isolate goes through bit 4, never through here. */
void pageblock_migratetype_set(page *p, int mt)
{
	if (mt == MIGRATE_ISOLATE)
		return;
	if (page_group_by_mobility_disabled && is_pcp_type(mt))
		mt = MIGRATE_UNMOVABLE;
	pageblock_byte_update(pageblock_byte(p, page_to_pfn(p)), u8(mt),
			      PB_MIGRATETYPE_MASK | (1 << PB_ISOLATE));
}

int pageblock_migratetype_get(const page *p, unsigned long pfn)
{
	u8 b = load_once(*pageblock_byte(p, pfn));
	if (b & (1 << PB_ISOLATE))
		return MIGRATE_ISOLATE;
	return b & PB_MIGRATETYPE_MASK;
}

bool pageblock_bit_test(const page *p, unsigned long pfn, unsigned bit)
{
	if (WARN_ON_ONCE(bit != PB_COMPACT_SKIP && bit != PB_ISOLATE))
		return false;
	return load_once(*pageblock_byte(p, pfn)) & (1 << bit);
}

void pageblock_bit_set(page *p, unsigned long pfn, unsigned bit)
{
	if (WARN_ON_ONCE(bit != PB_COMPACT_SKIP && bit != PB_ISOLATE))
		return;
	pageblock_byte_update(pageblock_byte(p, pfn), u8(1 << bit), u8(1 << bit));
}

void pageblock_bit_clear(page *p, unsigned long pfn, unsigned bit)
{
	if (WARN_ON_ONCE(bit != PB_COMPACT_SKIP && bit != PB_ISOLATE))
		return;
	pageblock_byte_update(pageblock_byte(p, pfn), 0, u8(1 << bit));
}

void zone_free_pages_account(zone *z, long pages, int mt)
{
	if (mt == MIGRATE_ISOLATE)
		return;
	zone_stat_add_locked(z, NR_FREE_PAGES, pages);
	if (mt == MIGRATE_CMA)
		zone_stat_add_locked(z, NR_FREE_CMA_PAGES, pages);
	else if (mt == MIGRATE_HIGHATOMIC)
		z->nr_free_highatomic += pages;
}

void zone_free_block_locked(zone *z, page *p, unsigned long pfn, unsigned order, int mt)
{
	buddy_free_one(p, pfn, z, order, mt, 0);
}

void zone_free_block_move(zone *z, page *p, unsigned order, int from, int to)
{
	area_move(z, p, order, from, to);
}

int buddy_move_block(zone *z, page *p, int from, int to) NO_THREAD_SAFETY_ANALYSIS
{
	/* Callers hold the zone lock. */
	return int(move_pageblock_free(z, p, from, to));
}

unsigned long free_page_isolate(page *p, unsigned order)
{
	zone *z = page_zone(p);
	unsigned long pfn = page_to_pfn(p);
	int mt = pageblock_migratetype_get(p, pfn);
	if (mt != MIGRATE_ISOLATE) {
		unsigned long mark = z->watermark[WMARK_MIN] + (1UL << order);
		if (!zone_watermark_check(z, 0, mark, 0, ar_cma))
			return 0;
	}
	zone_lock_guard guard(z);
	area_del(z, p, order, mt);
	zone_free_pages_account(z, -(long(1) << order), mt);
	return 1UL << order;
}

} // extern "C"

namespace
{

/* Frees the blocks freed where the zone lock could not be taken: pages freed. */
__noinline __cold unsigned long deferred_free_drain(zone *z) REQUIRES(z->lock)
{
	unsigned long freed = 0;
	page *list = reinterpret_cast<page *>(
	    arch_xchg32(reinterpret_cast<volatile u32 *>(&z->deferred_free), 0));
	while (list) {
		page *next = reinterpret_cast<page *>(list->compound_pad);
		unsigned o = unsigned(list->private_word);
		unsigned long lpfn = page_to_pfn(list);
		buddy_free_one(list, lpfn, z, o, pageblock_migratetype_get(list, lpfn), 0);
		freed += 1UL << o;
		list = next;
	}
	return freed;
}

/*
 * A free that finds blocks left to drain or a capture waiting: the rest of
 * zone_free, the zone lock taken with the flags given released at the end.
 */
__noinline void zone_free_locked_slow(zone *z, page *p, unsigned long pfn, unsigned order, int mt,
				      unsigned fopts, unsigned long flags) RELEASE(z->lock)
{
	unsigned long freed = 1UL << order;
	if (load_once(z->deferred_free) && !(fopts & free_trylock))
		freed += deferred_free_drain(z);
	buddy_free_one(p, pfn, z, order, mt, fopts);
	vm_event_states[VE_PGFREE] += freed;
	spin_unlock_irqrestore(&z->lock, flags);
}

/* The free path's pieces, inline in the exported entry points below. */
__always_inline void zone_free(zone *z, page *p, unsigned long pfn, unsigned order, int mt,
			       unsigned fopts)
{
	if ((fopts & free_trylock) && in_nmi()) {
		p->private_word = order;
		page *head = load_once(z->deferred_free);
		for (;;) {
			p->compound_pad = reinterpret_cast<unsigned long>(head);
			page *seen = cmpxchg_ptr(&z->deferred_free, head, p);
			if (seen == head)
				break;
			head = seen;
		}
		return;
	}
	/* The common case makes no call under the lock; the rest goes out of line. */
	unsigned long flags = spin_lock_irqsave_flags(&z->lock);
	if (unlikely(load_once(z->deferred_free) || capture_current)) {
		zone_free_locked_slow(z, p, pfn, order, mt, fopts, flags);
		return;
	}
	if (likely(z->pageblocks_unshared))
		buddy_free_one<false, false>(p, pfn, z, order, mt, fopts);
	else
		buddy_free_one<false>(p, pfn, z, order, mt, fopts);
	/* Interrupts are off under the zone lock: a plain add serves. */
	vm_event_states[VE_PGFREE] += 1UL << order;
	spin_unlock_irqrestore(&z->lock, flags);
}

/* The preparation of a block for freeing: false for a bad page, which is not to be freed. */
__noinline bool block_free_prepare_full(page *p, unsigned order)
{
	unsigned long n = 1UL << order;
	if (p->flags & (1UL << PG_mlocked)) {
		p->flags &= ~(1UL << PG_mlocked);
		zone_stat_add(page_zone(p), NR_MLOCK, -long(n));
		vm_event_count(VE_UNEVICTABLE_PGS_CLEARED, n);
	}
	bool bad = false;
	if (page_is_head(p) && order) {
		p[1].flags &= ~(0x3ffUL | (1UL << 16));
		for (unsigned long i = 1; i < n; i++)
			bad |= tail_page_free_check(p, &p[i]);
		p->flags &= ~PG_head_mask;
	}
	if (reinterpret_cast<uintptr_t>(p->mapping) & 1)
		p->mapping = nullptr;
	unsigned type = u32(p->_mapcount) >> 24;
	if (type >= 0x80 && type <= 0xfe)
		p->_mapcount = -1;
	bad |= free_page_check(p);
	if (page_checks_enabled)
		for (unsigned long i = 1; i < n && !bad; i++)
			bad |= free_page_check(&p[i]);
	if (bad)
		return false;
	p->flags &= (1UL << PAGE_ZONE_SHIFT) | PAGE_KEEP_ON_FREE;
	p->private_word = 0;
	for (unsigned long i = 1; i < n; i++) {
		p[i].flags &= (1UL << PAGE_ZONE_SHIFT) | PAGE_KEEP_ON_FREE;
		p[i].private_word = 0;
	}
	if (init_on_free)
		pages_zero(p, order);
	return true;
}

/*
 * A block as most come back: not mlocked, not compound, no owner left and
 * no flag the checks object to, with no checks or zeroing of tails asked
 * for. Its preparation is then only the clearing of its flags.
 */
__always_inline bool block_free_plain(const page *p, unsigned order)
{
	return !(p->flags & (PAGE_FLAGS_CHECK_AT_FREE | (1UL << PG_mlocked))) &&
	       !(order && ((p->flags & PG_head_mask) || page_checks_enabled)) &&
	       !page_bad_reason(p, PAGE_FLAGS_CHECK_AT_FREE, "") && !init_on_free;
}

/* What a plain block's preparation leaves: its flags but the kept ones cleared. */
__always_inline void block_free_plain_clear(page *p, unsigned order)
{
	for (unsigned long i = 0; i < (1UL << order); i++) {
		p[i].flags &= (1UL << PAGE_ZONE_SHIFT) | PAGE_KEEP_ON_FREE;
		p[i].private_word = 0;
	}
}

__always_inline bool block_free_prepare(page *p, unsigned order)
{
	if (unlikely(!block_free_plain(p, order)))
		return block_free_prepare_full(p, order);
	block_free_plain_clear(p, order);
	return true;
}

__always_inline void block_free_frozen(page *p, unsigned order, unsigned fopts)
{
	if (!(fopts & free_prepared) && !block_free_prepare(p, order))
		return;
	unsigned long pfn = page_to_pfn(p);
	zone_free(page_zone(p), p, pfn, order, pageblock_migratetype_get(p, pfn), fopts);
}

} // namespace

extern "C" {

void zone_free_block(zone *z, page *p, unsigned long pfn, unsigned order, int mt, unsigned fopts)
{
	zone_free(z, p, pfn, order, mt, fopts);
}

void page_block_free_frozen_flags(page *p, unsigned order, unsigned fopts)
{
	block_free_frozen(p, order, fopts);
}

bool page_block_free_prepare(page *p, unsigned order)
{
	return block_free_prepare(p, order);
}

void page_block_free_frozen(page *p, unsigned order)
{
	page_block_free_frozen_flags(p, order, 0);
}

/*
 * Someone else holds the first page of a block that is not compound: the
 * halves only the caller owned go back.
 */
__noinline void free_owned_halves(page *p, unsigned order)
{
	while (order-- > 0) {
		page *half = p + (1UL << order);
		set_page_count(half, 0);
		page_block_free_frozen(half, order);
	}
}

/*
 * A plain block goes to its zone inline; the others through the general
 * path, which looks at them again.
 */
void __free_pages(page *p, unsigned order)
{
	bool head = page_is_head(p);
	if (unlikely(!page_ref_dec_and_test(p))) {
		if (!head)
			free_owned_halves(p, order);
		return;
	}
	if (unlikely(!block_free_plain(p, order))) {
		page_block_free_frozen(p, order);
		return;
	}
	block_free_plain_clear(p, order);
	unsigned long pfn = page_to_pfn(p);
	zone_free(page_zone(p), p, pfn, order, pageblock_migratetype_get(p, pfn), 0);
}

void free_pages(unsigned long addr, unsigned order)
{
	if (addr)
		__free_pages(virt_to_page(reinterpret_cast<void *>(addr)), order);
}

void free_pages_exact(void *addr, size_t size)
{
	unsigned long a = reinterpret_cast<unsigned long>(addr);
	unsigned long end = a + ALIGN((unsigned long)size, PAGE_SIZE);
	for (; a < end; a += PAGE_SIZE)
		free_pages(a, 0);
}

void page_block_split(page *p, unsigned order)
{
	for (unsigned long i = 1; i < (1UL << order); i++)
		set_page_count(&p[i], 1);
}

int gfp_zone(gfp_mask gfp)
{
	return (0x400 >> (gfp & 0xf)) & 1;
}

int gfp_migratetype(gfp_mask gfp)
{
	if (page_group_by_mobility_disabled)
		return MIGRATE_UNMOVABLE;
	return int((gfp >> 3) & 3);
}

unsigned gfp_to_rights_cma(gfp_mask gfp, unsigned rights)
{
	if (gfp_migratetype(gfp) == MIGRATE_MOVABLE && !page_group_by_mobility_disabled)
		rights |= ar_cma;
	return rights;
}

const zoneref *first_zone_ref(const zone_ref_list *zl, int highest_zoneidx)
{
	const zoneref *z = zl->zonerefs;
	while (z->zone_ptr && z->zone_idx > highest_zoneidx)
		z++;
	return z;
}

bool zone_watermark_check_free(zone *z, unsigned order, unsigned long mark, int highest_zoneidx,
			       unsigned rights, long free_pages) NO_THREAD_SAFETY_ANALYSIS
{
	/* Reads the free areas without the lock, as every allocation does. */
	long unusable = (1L << order) - 1;
	long min = long(mark);
	if (!(rights & (ar_oom_reserve | ar_min_reserve | ar_high_atomic)))
		unusable += long(z->nr_free_highatomic);
	if (!(rights & ar_cma))
		unusable += zone_page_state(z, NR_FREE_CMA_PAGES);
	if (rights & ar_min_reserve) {
		min -= min / 2;
		if (rights & ar_non_block)
			min -= min / 4;
	}
	if (rights & ar_oom_reserve)
		min -= min / 2;
	if (free_pages - unusable <= min + z->lowmem_reserve[highest_zoneidx])
		return false;
	if (!order)
		return true;
	for (unsigned o = order; o < NR_PAGE_ORDERS; o++) {
		free_area *area = &z->free_area[o];
		if (!area->nr_free)
			continue;
		for (int mt = 0; mt < MIGRATE_PCPTYPES; mt++)
			if (!list_empty(&area->free_list[mt]))
				return true;
		if ((rights & ar_cma) && !list_empty(&area->free_list[MIGRATE_CMA]))
			return true;
		if ((rights & (ar_high_atomic | ar_oom_reserve)) &&
		    !list_empty(&area->free_list[MIGRATE_HIGHATOMIC]))
			return true;
	}
	return false;
}

bool zone_watermark_check(zone *z, unsigned order, unsigned long mark, int highest_zoneidx,
			  unsigned rights)
{
	return zone_watermark_check_free(z, order, mark, highest_zoneidx, rights,
					 zone_page_state(z, NR_FREE_PAGES));
}

bool zone_watermark_check_fast(zone *z, unsigned order, unsigned long mark, int highest_zoneidx,
			       unsigned rights, gfp_mask gfp)
{
	(void)gfp;
	return watermark_fast(z, order, mark, highest_zoneidx, rights);
}

} // extern "C"

namespace
{

/* The fast path's pieces, inline in the exported entry points below. */
__always_inline void new_page_prepare(page *p, unsigned order, gfp_mask gfp, unsigned rights)
{
	p->private_word = 0;
	if (((gfp & __GFP_ZERO) || init_on_alloc) && !init_on_free)
		pages_zero(p, order);
	if (order && (gfp & __GFP_COMP))
		prep_compound(p, order);
	p->lru.next =
	    reinterpret_cast<list_head *>((rights & ar_no_watermarks) ? PAGE_PFMEMALLOC_MARK : 0);
}

/* A zone's answer that its page failed the new-page checks: the zone is tried again. */
page zone_take_again_mark;

/*
 * One zone's part of zonelist_take: its watermark tests, a block under its
 * lock and the steps after. Nothing when the zone is skipped; the mark
 * above when the block it took failed its checks.
 */
__always_inline page *zone_take_page(zone *z, gfp_mask gfp, unsigned order, unsigned rights,
				     int highest_zoneidx, int migratetype)
{
	bool take = false;
	if (!(z->flags & (1UL << ZONE_BELOW_HIGH))) {
		if (watermark_fast(z, order, wmark_pages(z, WMARK_HIGH), highest_zoneidx, rights))
			take = true;
		else
			z->flags |= 1UL << ZONE_BELOW_HIGH;
	}
	if (!take) {
		unsigned long mark = wmark_pages(z, int(rights & ar_wmark_mask));
		if (!watermark_fast(z, order, mark, highest_zoneidx, rights) &&
		    !(rights & ar_no_watermarks))
			return nullptr;
	}
	page *p;
	vm_event_item event = zone_idx(z) == ZONE_MOVABLE ? VE_PGALLOC_MOVABLE : VE_PGALLOC_NORMAL;
	{
		zone_lock_guard guard(z);
		p = zone_take_block(z, order, migratetype, rights);
		/* Counted under the lock, whose interrupts are off already; a bad page takes it
		 * back. */
		if (p)
			vm_event_states[event] += 1UL << order;
	}
	if (!p)
		return nullptr;
	if (new_pages_check(p, order)) {
		vm_event_count(event, -(1UL << order));
		return &zone_take_again_mark;
	}
	if (unlikely(rights & ar_high_atomic) && (rights & ar_wmark_mask) == ar_wmark_min)
		highatomic_reserve_grow(p, z);
	if ((rights & ar_kswapd) && unlikely(z->flags & (1UL << ZONE_BOOSTED_WATERMARK))) {
		z->flags &= ~(1UL << ZONE_BOOSTED_WATERMARK);
		mm_slow_ops->wake_kswapd(z, gfp, order, highest_zoneidx);
	}
	new_page_prepare(p, order, gfp, rights);
	return p;
}

/* The walk of the zone list from zr on. */
__noinline page *zonelist_take_from(const zoneref *zr, gfp_mask gfp, unsigned order,
				    unsigned rights, const alloc_context *ac)
{
	/* A written-to page avoids a node over its share of dirty memory (asked once per node). */
	const pglist_data *dirty_node = nullptr;
	bool dirty_ok = true;
	for (; zr->zone_ptr; zr++) {
		zone *z = zr->zone_ptr;
		if (zr->zone_idx > ac->highest_zoneidx)
			continue;
		if (ac->spread_dirty) {
			if (z->zone_pgdat != dirty_node) {
				dirty_node = z->zone_pgdat;
				dirty_ok = node_dirty_within_limit(z->zone_pgdat);
			}
			if (!dirty_ok)
				continue;
		}
		page *p;
		do
			p = zone_take_page(z, gfp, order, rights, ac->highest_zoneidx,
					   ac->migratetype);
		while (p == &zone_take_again_mark);
		if (p)
			return p;
	}
	return nullptr;
}

/*
 * The first zone inline, as most requests end there; the rest of the walk
 * (and a zone tried again) out of line.
 */
__always_inline page *zonelist_take(gfp_mask gfp, unsigned order, unsigned rights,
				    const alloc_context *ac)
{
	const zoneref *zr = ac->preferred;
	if (likely(zr->zone_ptr && zr->zone_idx <= ac->highest_zoneidx && !ac->spread_dirty)) {
		page *p = zone_take_page(zr->zone_ptr, gfp, order, rights, ac->highest_zoneidx,
					 ac->migratetype);
		if (likely(p && p != &zone_take_again_mark))
			return p;
		if (!p)
			zr++;
	}
	return zonelist_take_from(zr, gfp, order, rights, ac);
}

page *alloc_core_rest(gfp_mask gfp, unsigned order, nodemask *nodes, unsigned rights,
		      const zoneref *from, const zoneref *preferred, int highest_zoneidx,
		      int migratetype, bool spread_dirty);

__always_inline page *alloc_core(gfp_mask gfp, unsigned order, int nid, nodemask *nodes,
				 unsigned rights)
{
	(void)nid; /* one node */
	if (WARN_ON_ONCE(rights & ~(ar_trylock | ar_caller_noop)))
		return nullptr;
	if (rights & ar_trylock) {
		if (order > PAGE_ALLOC_COSTLY_ORDER || in_nmi())
			return nullptr;
		gfp |= __GFP_NOWARN | __GFP_ZERO | __GFP_NOMEMALLOC | __GFP_COMP;
	} else {
		if (order > MAX_PAGE_ORDER) {
			WARN_ON_ONCE(!(gfp & __GFP_NOWARN));
			return nullptr;
		}
		rights |= ar_wmark_low;
	}
	gfp &= gfp_global_mask;
	/* The running task's flags read in place unless a test put its own reader in. */
	const slow_path_ops *ops = mm_slow_ops;
	unsigned tflags =
	    ops->task_flags == task_flags_now ? get_current()->flags : ops->task_flags();
	if (unlikely(tflags & (TF_MEMALLOC_NOIO | TF_MEMALLOC_NOFS | TF_MEMALLOC_PIN)))
		gfp = gfp_for_task_scopes(gfp, tflags);

	const int highest_zoneidx = gfp_zone(gfp);
	/* gfp_migratetype and gfp_to_rights_cma with the grouping switch read once. */
	bool grouping = !load_once(page_group_by_mobility_disabled);
	const int migratetype = grouping ? int((gfp >> 3) & 3) : MIGRATE_UNMOVABLE;
	if (migratetype == MIGRATE_MOVABLE)
		rights |= ar_cma;
	const bool spread_dirty = gfp & __GFP_WRITE;
	const zoneref *preferred = first_zone_ref(&contig_page_data.node_zonelist, highest_zoneidx);
	if (!(rights & ar_trylock)) {
		rights |= gfp & ar_kswapd;
		if (!(gfp & (__GFP_DIRECT_RECLAIM | __GFP_NOMEMALLOC)) && (gfp & __GFP_HIGH) &&
		    order > 0)
			rights |= ar_high_atomic;
	}
	/*
	 * zonelist_take's first zone, with the context in registers: most
	 * requests end there, and the context record is built for the rest.
	 */
	const zoneref *from = preferred;
	if (likely(preferred->zone_ptr && preferred->zone_idx <= highest_zoneidx &&
		   !spread_dirty)) {
		page *p = zone_take_page(preferred->zone_ptr, gfp, order, rights, highest_zoneidx,
					 migratetype);
		if (likely(p && p != &zone_take_again_mark))
			return p;
		if (!p)
			from++;
	}
	return alloc_core_rest(gfp, order, nodes, rights, from, preferred, highest_zoneidx,
			       migratetype, spread_dirty);
}

/*
 * The rest of an allocation whose first zone gave no page: the walk of the
 * zone list on from `from`, then the slow path, over the context record.
 */
__noinline page *alloc_core_rest(gfp_mask gfp, unsigned order, nodemask *nodes, unsigned rights,
				 const zoneref *from, const zoneref *preferred, int highest_zoneidx,
				 int migratetype, bool spread_dirty)
{
	alloc_context ac = {};
	ac.zonelist = &contig_page_data.node_zonelist;
	ac.highest_zoneidx = highest_zoneidx;
	ac.migratetype = migratetype;
	ac.nodes = nodes;
	ac.spread_dirty = spread_dirty;
	ac.preferred = preferred;
	page *p = zonelist_take_from(from, gfp, order, rights, &ac);
	if (p || (rights & ar_trylock))
		return p;
	/*
	 * The dirty hint only steers between nodes: with every node over its
	 * share (one node here), the page must still come from them.
	 */
	if (ac.spread_dirty) {
		ac.spread_dirty = false;
		p = zonelist_take_from(ac.preferred, gfp, order, rights, &ac);
		if (p)
			return p;
	}
	return alloc_pages_slow(gfp, order, &ac, rights & (ar_trylock | ar_caller_noop));
}

} // namespace

extern "C" {

void page_new_prepare(page *p, unsigned order, gfp_mask gfp, unsigned rights)
{
	new_page_prepare(p, order, gfp, rights);
}

page *zonelist_take_page(gfp_mask gfp, unsigned order, unsigned rights, const alloc_context *ac)
{
	return zonelist_take(gfp, order, rights, ac);
}

page *alloc_pages_core(gfp_mask gfp, unsigned order, int nid, nodemask *nodes, unsigned rights)
{
	return alloc_core(gfp, order, nid, nodes, rights);
}

page *alloc_pages_any_context(gfp_mask gfp, int nid, unsigned order)
{
	return alloc_pages_core(gfp, order, nid, nullptr, ar_trylock);
}

page *alloc_pages_node_noprof(int nid, gfp_mask gfp, unsigned order)
{
	if ((gfp & __GFP_THISNODE) && (gfp & __GFP_NOWARN) && nid > 0) {
		char names[GFP_NAMES_SIZE];
		gfp_flags_format(names, sizeof(names), gfp);
		dump_stack();
		_printk(KERN_WARNING "%s allocation from offline node %d\n", names, nid);
	}
	page *p = alloc_core(gfp, order, nid, nullptr, 0);
	if (p)
		set_page_count(p, 1);
	return p;
}

folio *__folio_alloc_noprof(gfp_mask gfp, unsigned order, int nid, nodemask *nodes)
{
	page *p = alloc_pages_core(gfp | __GFP_COMP, order, nid, nodes, 0);
	if (p)
		set_page_count(p, 1);
	return reinterpret_cast<folio *>(p);
}

unsigned long get_free_pages_noprof(gfp_mask gfp, unsigned order)
{
	page *p = alloc_pages_node_noprof(-1, gfp & ~__GFP_HIGHMEM, order);
	return p ? reinterpret_cast<unsigned long>(page_address(p)) : 0;
}

unsigned long get_zeroed_page_noprof(gfp_mask gfp)
{
	return get_free_pages_noprof(gfp | __GFP_ZERO, 0);
}

void *alloc_pages_exact_noprof(size_t size, gfp_mask gfp)
{
	if (WARN_ON_ONCE(gfp & (__GFP_COMP | __GFP_HIGHMEM)))
		gfp &= ~(__GFP_COMP | __GFP_HIGHMEM);
	/* No bytes need no page: the block would be freed whole before it is returned. */
	if (!size)
		return nullptr;
	unsigned order = 0;
	while (order <= MAX_PAGE_ORDER && (PAGE_SIZE << order) < size)
		order++;
	page *p = alloc_pages_node_noprof(-1, gfp, order);
	if (!p)
		return nullptr;
	page_block_split(p, order);
	unsigned long used = ALIGN((unsigned long)size, PAGE_SIZE) >> PAGE_SHIFT;
	for (unsigned long i = used; i < (1UL << order); i++) {
		set_page_count(&p[i], 0);
		page_block_free_frozen_flags(&p[i], 0, free_to_tail);
	}
	return page_address(p);
}

unsigned long alloc_pages_bulk_noprof(gfp_mask gfp, int nid, unsigned long count, page **pages)
{
	unsigned long filled = 0;
	while (filled < count && pages[filled])
		filled++;
	if (filled == count)
		return count;
	/* Only worth the walk when some zone has room for the whole batch. */
	const zone_ref_list *zl = &contig_page_data.node_zonelist;
	int highest = gfp_zone(gfp & gfp_global_mask);
	bool room = false;
	for (const zoneref *zr = first_zone_ref(zl, highest); zr->zone_ptr && !room; zr++) {
		zone *z = zr->zone_ptr;
		unsigned long mark = wmark_pages(z, WMARK_LOW) + (count - filled);
		room = zone_watermark_check_fast(z, 0, mark, highest, ar_wmark_low, gfp);
	}
	(void)room; /* without room the normal path below decides, slow path included */
	/* Fill every empty slot in turn until the array is full or a page cannot be had. */
	for (unsigned long i = filled; i < count; i++) {
		if (pages[i])
			continue;
		page *p = alloc_pages_node_noprof(nid, gfp, 0);
		if (!p)
			break;
		pages[i] = p;
	}
	unsigned long n = 0;
	for (unsigned long i = 0; i < count; i++)
		n += pages[i] != nullptr;
	return n;
}

unsigned long nr_free_buffer_pages(void)
{
	unsigned long n = 0;
	zone *z = &NODE_DATA(0)->node_zones[ZONE_NORMAL];
	long free = zone_page_state(z, NR_FREE_PAGES);
	long high = long(z->watermark[WMARK_HIGH]);
	if (free > high)
		n += static_cast<unsigned long>(free - high);
	return n;
}

} // extern "C"
