/*
 * Contiguous ranges: pageblock isolation keeps the allocator from handing
 * out the free pages of a range while its in-use pages are moved away;
 * the range's free pages are then taken out of the buddy lists as single
 * frozen pages. The pieces of the range's first and last pageblocks that
 * lie outside it are given back.
 */
#include <norva/bug.h>
#include <norva/compaction.h>
#include <norva/errno.h>
#include <norva/gfp.h>
#include <norva/lru.h>
#include <norva/migrate.h>
#include <norva/mm.h>
#include <norva/mm_debug.h>
#include <norva/mmzone.h>
#include <norva/printk.h>
#include <norva/rmap.h>
#include <norva/sched.h>
#include <norva/vmscan.h>

#include "internal.h"

namespace
{

unsigned long block_of(unsigned long pfn)
{
	return pfn & ~(PAGEBLOCK_NR_PAGES - 1);
}

/* Whether [from, to) of a pageblock holds a page that cannot be moved away. */
bool unmovable_page_in(zone *z, unsigned long from, unsigned long to, int mode)
{
	for (unsigned long pfn = from; pfn < to;) {
		page *p = pfn_to_page(pfn);
		if (page_zone_index(p) == ZONE_MOVABLE) {
			pfn++;
			continue;
		}
		if (page_is_buddy(p)) {
			pfn += 1ul << p->private_word;
			continue;
		}
		if (p->flags & (1ul << PG_reserved))
			return true;
		folio *f = page_folio(p);
		if (page_type_byte(&f->head) == PAGE_TYPE_SLAB)
			return true;
		if (folio_order(f) > MAX_PAGE_ORDER)
			return true;
		if (folio_test_flag(f, PG_lru) || page_has_movable_ops(&f->head)) {
			pfn = page_to_pfn(&f->head) + folio_nr_pages(f);
			continue;
		}
		if (mode == 0 && page_type_byte(p) == PAGE_TYPE_OFFLINE) {
			pfn++;
			continue;
		}
		if (page_count(p) == 0) {
			pfn++; /* being freed */
			continue;
		}
		(void)z;
		return true;
	}
	return false;
}

/* The stored type of an isolated pageblock. */
int stored_type(page *p, unsigned long pfn)
{
	pageblock_bit_clear(p, pfn, PB_ISOLATE);
	int mt = pageblock_migratetype_get(p, pfn);
	pageblock_bit_set(p, pfn, PB_ISOLATE);
	return mt;
}

int isolate_block(zone *z, unsigned long block, unsigned long start, unsigned long end,
		  int mode) NO_THREAD_SAFETY_ANALYSIS
{
	page *p = pfn_to_page(block);
	zone_lock_guard guard(z);
	int mt = pageblock_migratetype_get(p, block);
	if (mt == MIGRATE_ISOLATE)
		return -EBUSY;
	if (mt == MIGRATE_CMA && mode != 1)
		return -EBUSY;
	unsigned long from = block < start ? start : block;
	unsigned long to = block + PAGEBLOCK_NR_PAGES < end ? block + PAGEBLOCK_NR_PAGES : end;
	if (unmovable_page_in(z, from, to, mode)) {
		if (mode == 0)
			dump_page(pfn_to_page(from), "unmovable page");
		return -EBUSY;
	}
	/* The move takes the free pages out of the zone's counters itself. */
	if (buddy_move_block(z, p, mt, MIGRATE_ISOLATE) < 0)
		return -EBUSY;
	pageblock_bit_set(p, block, PB_ISOLATE);
	return 0;
}

void unisolate_block(zone *z, unsigned long block) NO_THREAD_SAFETY_ANALYSIS
{
	page *p = pfn_to_page(block);
	zone_lock_guard guard(z);
	if (pageblock_migratetype_get(p, block) != MIGRATE_ISOLATE) {
		WARN_ON_ONCE(1);
		return;
	}
	int mt = stored_type(p, block);
	(void)buddy_move_block(z, p, MIGRATE_ISOLATE, mt);
}

/*
 * A compound page (and, with free_too, a free block) that crosses the
 * boundary, looking from the block start up to it.
 */
bool crosses(unsigned long block, unsigned long boundary, bool free_too)
{
	for (unsigned long pfn = block; pfn < boundary;) {
		page *p = pfn_to_page(pfn);
		if (page_is_buddy(p)) {
			unsigned long size = 1ul << p->private_word;
			if ((free_too && pfn + size > boundary) || p->private_word > MAX_PAGE_ORDER)
				return true;
			pfn += size;
			continue;
		}
		folio *f = page_folio(p);
		if (folio_nr_pages(f) > 1 && (page_to_pfn(&f->head) < boundary &&
					      page_to_pfn(&f->head) + folio_nr_pages(f) > boundary))
			return true;
		pfn++;
	}
	return false;
}

/* floor(log2(n)) for n > 0. */
unsigned floor_order(unsigned long n)
{
	return unsigned(31 - __builtin_clzl(n));
}

/* The task's allocation scopes narrow what the range allocator may do. */
gfp_mask scoped_gfp(gfp_mask gfp)
{
	return gfp_for_task_scopes(gfp, mm_slow_ops->task_flags());
}

/* The isolated free blocks of cc, taken off its lists and made plain pages. */
void take_free_blocks(compact_request *cc, unsigned long start, unsigned long end, gfp_mask gfp,
		      bool single)
{
	for (unsigned o = 0; o < NR_PAGE_ORDERS; o++) {
		while (!list_empty(&cc->freepages[o])) {
			page *p = record_of(cc->freepages[o].next, page, lru);
			list_del(&p->lru);
			p->private_word = 0;
			if (!single)
				continue;
			unsigned long first = page_to_pfn(p);
			for (unsigned long i = 0; i < (1ul << o); i++) {
				page *q = p + i;
				page_new_prepare(q, 0, gfp & ~gfp_mask(__GFP_COMP), 0);
				if (first + i < start || first + i >= end)
					page_block_free_frozen(q, 0);
			}
		}
	}
}

/* Whether every page of [pfn, pfn + count) could be handed to the range allocator. */
bool range_looks_usable(zone *z, unsigned long pfn, unsigned long count) NO_THREAD_SAFETY_ANALYSIS
{
	zone_lock_guard guard(z);
	for (unsigned long i = pfn; i < pfn + count;) {
		if (!pfn_has_record(i))
			return false;
		page *p = pfn_to_page(i);
		if (!zone_spans_pfn(z, i) || page_zone(p) != z)
			return false;
		if (page_is_buddy(p)) {
			i += 1ul << p->private_word;
			continue;
		}
		unsigned long next = i + 1;
		if (unmovable_page_in(z, i, next, 2))
			return false;
		i = next;
	}
	return true;
}

/* Frees a plain run of frozen pages as the largest aligned blocks it holds. */
void free_run(unsigned long pfn, unsigned long end)
{
	while (pfn < end) {
		unsigned order = pfn ? unsigned(__builtin_ctzl(pfn)) : MAX_PAGE_ORDER;
		if (order > MAX_PAGE_ORDER)
			order = MAX_PAGE_ORDER;
		while (pfn + (1ul << order) > end)
			order--;
		page_block_free_frozen(pfn_to_page(pfn), order);
		pfn += 1ul << order;
	}
}

} // namespace

extern "C" {

int pageblock_range_isolate(unsigned long start, unsigned long end, int mode)
{
	zone *z = page_zone(pfn_to_page(start));
	unsigned long first = block_of(start), last = block_of(end - 1);
	/*
	 * The partly covered blocks: nothing free or compound may straddle the
	 * range's start; at its end a free block may, since the pages after
	 * the end are given back once the range is taken.
	 */
	if (first != start && crosses(first, start, true))
		return -EBUSY;
	if (end != last + PAGEBLOCK_NR_PAGES && crosses(last, end, false))
		return -EBUSY;
	for (unsigned long b = first; b <= last; b += PAGEBLOCK_NR_PAGES) {
		int err = isolate_block(z, b, start, end, mode);
		if (err) {
			for (unsigned long u = first; u < b; u += PAGEBLOCK_NR_PAGES)
				unisolate_block(z, u);
			return -EBUSY;
		}
	}
	return 0;
}

void pageblock_range_unisolate(unsigned long start, unsigned long end)
{
	zone *z = page_zone(pfn_to_page(start));
	for (unsigned long b = block_of(start); b < end; b += PAGEBLOCK_NR_PAGES)
		unisolate_block(z, b);
}

int pages_range_isolated_check(unsigned long start, unsigned long end,
			       int mode) NO_THREAD_SAFETY_ANALYSIS
{
	for (unsigned long b = block_of(start); b < end; b += PAGEBLOCK_NR_PAGES)
		if (pageblock_migratetype_get(pfn_to_page(b), b) != MIGRATE_ISOLATE)
			return -EBUSY;
	zone *z = page_zone(pfn_to_page(start));
	zone_lock_guard guard(z);
	for (unsigned long pfn = start; pfn < end;) {
		page *p = pfn_to_page(pfn);
		if (page_is_buddy(p)) {
			pfn += 1ul << p->private_word;
			continue;
		}
		if (mode == 0 && page_type_byte(p) == PAGE_TYPE_OFFLINE && !page_count(p)) {
			pfn++;
			continue;
		}
		return -EBUSY;
	}
	return 0;
}

int contig_range_alloc(unsigned long start, unsigned long end, unsigned flags, gfp_mask gfp)
{
	if (start >= end)
		return -EINVAL;
	unsigned order = floor_order(end - start);
	bool compound = gfp & __GFP_COMP;
	if (compound && order > MAX_PAGE_ORDER) {
		WARN_ON_ONCE(1);
		return -EINVAL;
	}
	gfp = scoped_gfp(gfp);
	if (gfp & 0xff4b8220u)
		return -EINVAL;
	int err = pageblock_range_isolate(start, end, (flags & 1) ? 1 : 2);
	if (err)
		return err;
	zone *z = page_zone(pfn_to_page(start));
	pcp_drain_all(z);
	lru_drain_all_batches();
	compact_request cc = {};
	for (auto &l : cc.freepages)
		INIT_LIST_HEAD(&l);
	INIT_LIST_HEAD(&cc.migratepages);
	cc.cc_zone = z;
	cc.order = -1;
	cc.mode = MIGRATE_MODE_SYNC;
	cc.ignore_skip_hint = cc.no_set_skip_hint = cc.alloc_contig = true;
	cc.gfp = (gfp & 0x2cc0u) | 0x4008u;
	/* Empty the range: clean page cache is dropped, other movable pages go elsewhere. */
	unsigned long pfn = start;
	unsigned tries = 0;
	migration_target target = {-1, (gfp & GFP_KERNEL) | __GFP_NOWARN};
	while (pfn < end || !list_empty(&cc.migratepages)) {
		if (mm_slow_ops->fatal_signal_pending()) {
			err = -EINTR;
			break;
		}
		if (list_empty(&cc.migratepages)) {
			cc.nr_migratepages = 0;
			err = compaction_isolate_migrate_range(&cc, pfn, end);
			if (err && err != -EAGAIN)
				break;
			err = 0;
			pfn = cc.migrate_pfn;
			tries = 0;
			continue;
		}
		if (++tries == 5) {
			err = -EBUSY;
			break;
		}
		unsigned long dropped = reclaim_clean_page_cache_list(z, &cc.migratepages);
		cc.nr_migratepages -= dropped < cc.nr_migratepages ? dropped : cc.nr_migratepages;
		if (list_empty(&cc.migratepages))
			continue;
		unsigned moved = 0;
		int left = migration_run_list(&cc.migratepages, nullptr, nullptr,
					      reinterpret_cast<unsigned long>(&target), cc.mode,
					      MIGRATE_REASON_CONTIG_RANGE, &moved);
		if (left == -ENOMEM) {
			err = -ENOMEM;
			break;
		}
	}
	lru_drain_all_batches();
	migration_putback_list(&cc.migratepages);
	if (err) {
		pageblock_range_unisolate(start, end);
		return err;
	}
	/* The free block holding start may begin before it. */
	unsigned long outer = start;
	unsigned first_order = start ? unsigned(__builtin_ctzl(start)) : 0;
	for (unsigned o = first_order; o <= MAX_PAGE_ORDER; o++) {
		unsigned long head = start & ~((1ul << o) - 1);
		page *p = pfn_to_page(head);
		if (page_is_buddy(p) && p->private_word >= o &&
		    head + (1ul << p->private_word) > start) {
			outer = head;
			break;
		}
	}
	if (pages_range_isolated_check(outer, end, 2)) {
		pageblock_range_unisolate(start, end);
		return -EBUSY;
	}
	unsigned long got = compaction_isolate_free_range(&cc, outer, end);
	if (!got) {
		pageblock_range_unisolate(start, end);
		return -EBUSY;
	}
	if (!compound) {
		/* Every block taken becomes single pages; those outside the range go back. */
		take_free_blocks(&cc, start, end, gfp, true);
	} else if (outer != start || got != end || (end - start) != (1ul << order)) {
		pr_warn("PFN range: requested [%lu, %lu), allocated [%lu, %lu)\n", start, end,
			outer, got);
		compaction_release_freepages(&cc);
		pageblock_range_unisolate(start, end);
		return -EINVAL;
	} else {
		take_free_blocks(&cc, start, end, gfp, false);
		page_new_prepare(pfn_to_page(start), order, gfp, 0);
	}
	pageblock_range_unisolate(start, end);
	return 0;
}

page *contig_pages_alloc(unsigned long count, gfp_mask gfp, int node, nodemask *nodes)
{
	(void)node;
	(void)nodes;
	if (!count)
		return nullptr;
	zone_ref_list *zl = &contig_page_data.node_zonelist;
	int highest = gfp_zone(gfp);
	for (zoneref *zr = zl->zonerefs; zr->zone_ptr; zr++) {
		if (zr->zone_idx > highest)
			continue;
		zone *z = zr->zone_ptr;
		unsigned long pfn = (z->zone_start_pfn + count - 1) / count * count;
		while (pfn + count <= zone_end_pfn(z)) {
			if (range_looks_usable(z, pfn, count) &&
			    contig_range_alloc(pfn, pfn + count, 0, gfp) == 0)
				return pfn_to_page(pfn);
			pfn += count;
		}
	}
	return nullptr;
}

void contig_range_free(unsigned long pfn, unsigned long count)
{
	page *first = pfn_to_page(pfn);
	if (page_is_head(first)) {
		unsigned order = folio_order(page_folio(first));
		if ((1ul << order) == count) {
			if (!page_count(first) || page_ref_dec_and_test(first))
				page_block_free_frozen(first, order);
			return;
		}
		WARN_ON_ONCE(1);
	}
	/* Pages whose last reference goes, in the largest aligned blocks their runs make. */
	unsigned long run = pfn;
	for (unsigned long i = pfn; i < pfn + count; i++) {
		page *p = pfn_to_page(i);
		if (!page_count(p) || page_ref_dec_and_test(p))
			continue;
		free_run(run, i);
		run = i + 1;
	}
	free_run(run, pfn + count);
}
}
