/*
 * Memory compaction. A migration scanner walks a zone up from its start
 * isolating movable folios, a free scanner walks down from its end
 * isolating free pages, and page migration moves each collected folio into
 * a collected free page, so that the free pages left at the low end merge.
 * Pageblocks that yielded nothing are marked skip; the scanners' positions
 * are cached between runs; zones that keep failing are deferred.
 */
#include <norva/bug.h>
#include <norva/compaction.h>
#include <norva/err.h>
#include <norva/init.h>
#include <norva/jiffies.h>
#include <norva/kthread.h>
#include <norva/lru.h>
#include <norva/migrate.h>
#include <norva/mm.h>
#include <norva/page_cache.h>
#include <norva/pagemap.h>
#include <norva/preempt.h>
#include <norva/printk.h>
#include <norva/rmap.h>
#include <norva/sched.h>
#include <norva/sysctl.h>
#include <norva/vmscan.h>
#include <norva/vmstat.h>
#include <norva/wait.h>

#include "internal.h"

extern "C" {
// Carries a one-off request, not a setting: compact_memory_handler puts it back to 0 after a write
// it could parse.
int sysctl_compact_memory;
// Runs from 0 to 100, and 0 turns the timed passes off. At 20 the thread starts a pass when the
// node's score exceeds 90, and each zone's run ends once its own score is 80 or less.
int sysctl_compaction_proactiveness = 20;
// Compared with a fragmentation index in compaction_zone_suitable; an index from 0 up to this
// value makes a costly order skip the zone.
int sysctl_extfrag_threshold = 500;
int sysctl_compact_unevictable_allowed = 1;
}

namespace
{

// Serves as the migration batch size, the spacing of fatal-signal checks, the widest free-scan
// stride and the cap on the extra watermark pages.
constexpr unsigned long SWAP_CLUSTER = 32;
/* The compaction thread's task flag. */
constexpr u32 TASK_FLAG_COMPACTD = 0x10000u;

// Indexed by zone_idx and kept between runs: cached scanner positions, where the last whole-zone
// run started, and the deferral counters. In migrate_pfn, slot 0 belongs to asynchronous runs and
// slot 1 to the other modes.
zone_compaction zone_states[MAX_NR_ZONES];

/* The node's thread and its request. */
struct kcompactd_state {
	// Null until compaction_init has created the thread; kcompactd_wake and the proactiveness
	// handler test it before waking.
	task_struct *thread;
	waitqueue_head wait;
	// The largest order asked for since the last completed work; 0 means that nothing is
	// requested.
	int max_order;
	// The lowest zone index among the pending requests, and MAX_NR_ZONES - 1 when there are none.
	int highest_zoneidx;
	// Set by a write to the proactiveness sysctl; it makes the thread run a proactive pass without
	// waiting for the timeout.
	bool proactive_trigger;
};
kcompactd_state kcompactd_node;

unsigned long pageblock_start(unsigned long pfn)
{
	// The mask works only for a power-of-two block size. With 512-page blocks, pfn 1000 gives 512.
	return pfn & ~(PAGEBLOCK_NR_PAGES - 1);
}

unsigned long pageblock_end(unsigned long pfn)
{
	// The end is exclusive. A pfn already on a boundary gives the end of the block it starts, not
	// itself.
	return pageblock_start(pfn) + PAGEBLOCK_NR_PAGES;
}

/* The last pageblock start below the zone's end. */
unsigned long zone_last_block(const zone *z)
{
	// zone_end_pfn is exclusive, so the last page is end - 1. The result is raised to the zone's
	// start when the zone begins inside its last block.
	unsigned long end = zone_end_pfn(z);
	return pageblock_start(end - 1) < z->zone_start_pfn ? z->zone_start_pfn
							    : pageblock_start(end - 1);
}

bool block_skipped(unsigned long pfn)
{
	return pageblock_bit_test(pfn_to_page(pfn), pfn, PB_COMPACT_SKIP);
}

void block_mark_skip(compact_request *cc, unsigned long pfn)
{
	if (!cc->no_set_skip_hint)
		pageblock_bit_set(pfn_to_page(pfn), pfn, PB_COMPACT_SKIP);
}

bool fatal_pending(void)
{
	return mm_slow_ops->fatal_signal_pending();
}

/* Movable or CMA blocks take migrated pages; any block when suitability is ignored. */
bool suitable_target_block(compact_request *cc, unsigned long pfn)
{
	page *p = pfn_to_page(pfn);
	// A block headed by a free page at least as large as the request is left whole, since taking
	// targets from it would break up the very thing the run is trying to make. This holds even
	// when suitability is ignored, because the test comes first.
	if (page_is_buddy(p) && int(p->private_word) >= (cc->order < 0 ? 10 : cc->order))
		return false;
	if (cc->ignore_block_suitable)
		return true;
	int mt = pageblock_migratetype_get(p, pfn);
	return mt == MIGRATE_MOVABLE || mt == MIGRATE_CMA;
}

/* For asynchronous direct compaction, whether the block's type may be emptied. */
bool suitable_migration_source(compact_request *cc, unsigned long pfn)
{
	// Only asynchronous direct runs are choosy about the source; the others may empty any block.
	if (cc->mode != MIGRATE_MODE_ASYNC || !cc->direct_compaction)
		return true;
	int mt = pageblock_migratetype_get(pfn_to_page(pfn), pfn);
	if (cc->migratetype == MIGRATE_MOVABLE || cc->order >= int(MAX_PAGE_ORDER))
		return mt == MIGRATE_MOVABLE || (mt == MIGRATE_CMA && (cc->rights & ar_cma));
	// For an unmovable or reclaimable request, freed space helps most in a block of the same type,
	// so other blocks are passed over.
	return mt == cc->migratetype;
}

/*
 * Isolates the free blocks of [pfn, end) onto the request's lists: the
 * pages scanned. strict stops at the first page that is not free.
 */
unsigned long isolate_free_block(compact_request *cc, unsigned long *start, unsigned long end,
				 bool strict, unsigned stride, bool *failed)
{
	// On return *start tells the caller how the scan ended: at or past end when the range was used
	// up, below end when it stopped early. After a block that satisfied the request it points at
	// that block's last page.
	unsigned long pfn = *start, scanned = 0;
	*failed = false;
	for (; pfn < end; pfn += stride) {
		scanned++;
		page *p = pfn_to_page(pfn);
		// The signal is polled only at multiples of 32 to keep the loop cheap; contended then
		// makes the callers give up as well.
		if ((pfn & (SWAP_CLUSTER - 1)) == 0 && fatal_pending()) {
			cc->contended = true;
			break;
		}
		if (!page_is_buddy(p)) {
			if (page_is_head(p) && folio_order(reinterpret_cast<folio *>(p))) {
				// The jump lands on the folio's last page because the loop adds the stride. For
				// order 9 at stride 1 that is 511 and then 1.
				pfn += (1ul << folio_order(reinterpret_cast<folio *>(p))) - 1;
				continue;
			}
			if (strict) {
				*failed = true;
				break;
			}
			continue;
		}
		unsigned long flags = arch_local_irq_save();
		preempt_disable();
		unsigned order = unsigned(p->private_word);
		// The page was first tested with nothing held, so it may have been allocated since;
		// testing again leaves got at 0 in that case.
		unsigned long got = page_is_buddy(p) ? free_page_isolate(p, order) : 0;
		preempt_enable();
		arch_local_irq_restore(flags);
		if (!got) {
			if (strict) {
				*failed = true;
				break;
			}
			continue;
		}
		vm_event_count(VE_COMPACT_ISOLATED, got);
		p->private_word = order;
		list_add_tail(&p->lru, &cc->freepages[order]);
		cc->nr_freepages += got;
		pfn += got - 1;
		// A non-strict scan stops as soon as the free pages cover the pages waiting to move, so no
		// more memory is held back than migration needs. A strict scan must go through its whole
		// range.
		if (!strict && cc->nr_migratepages <= cc->nr_freepages)
			break;
	}
	*start = pfn;
	// Counts loop steps, not pages covered: a free block of order 9 adds 1.
	return scanned;
}

/* The linear free scanner: from the cached free position down to the migration scanner. */
/*
 * The free scanner's fast search: a free block of a lower order than the
 * request's, high in the zone, taken from the Movable free lists. True
 * when the request holds enough free pages afterwards.
 */
bool fast_isolate_freepages(compact_request *cc) NO_THREAD_SAFETY_ANALYSIS
{
	zone *z = cc->cc_zone;
	// The search looks at orders below the request's, so order 0 and the order -1 of whole-node
	// runs have nothing to search.
	if (cc->order <= 0 || cc->free_pfn <= cc->migrate_pfn)
		return false;
	unsigned long distance = cc->free_pfn - cc->migrate_pfn;
	// A page at or above low_pfn, in the top quarter of the gap between the scanners, is taken at
	// once; one between min_pfn and low_pfn is only a fallback. With 512-page blocks, free_pfn
	// 81920 and migrate_pfn 0 give 61440 and 40960.
	unsigned long low_pfn = pageblock_start(cc->free_pfn - distance / 4);
	unsigned long min_pfn = pageblock_start(cc->free_pfn - distance / 2);
	// Capped because shifting a 32-bit value by 32 or more is undefined.
	unsigned fail = cc->fast_search_fail < 31 ? cc->fast_search_fail : 31;
	// Each failed search halves the number of list entries the next one may visit: 16, 8, 4, 2, 1.
	// The limit is 512 while the scanner is still at or above the position where the last
	// whole-zone run began.
	unsigned limit =
	    cc->free_pfn >= zone_states[zone_idx(z)].whole_free_pfn ? 512 : ((32u >> fail) + 1) / 2;
	if (!limit)
		limit = 1;
	int start_order = cc->order - 1;
	// Starts from the order of the last direct hit, when there was one; 0 stands for no memory of
	// it.
	if (cc->search_order && int(cc->search_order) < start_order)
		start_order = cc->search_order;
	page *best = nullptr;
	unsigned best_order = 0;
	unsigned seen = 0;
	bool direct_hit = false;
	/* The highest free page met below the free scanner, taken or not. */
	unsigned long highest = 0;
	{
		// The lock covers the list walk only. The chosen page is not yet isolated when it is
		// released, so it has to be checked again below.
		zone_lock_guard guard(z);
		for (int o = start_order; o >= 0 && !direct_hit; o--) {
			list_head *l = &z->free_area[o].free_list[MIGRATE_MOVABLE];
			page *p;
			list_for_each_entry(p, l, lru)
			{
				// seen is not reset between orders, so the limit bounds the search as a whole
				// rather than each list.
				if (++seen > limit)
					break;
				unsigned long at = page_to_pfn(p);
				if (at < cc->free_pfn && at > highest)
					highest = at;
				if (at >= low_pfn && at < cc->free_pfn) {
					best = p;
					best_order = unsigned(o);
					direct_hit = true;
					cc->search_order = u16(o);
					break;
				}
				// Within the fallback band the highest page wins, which keeps targets towards the
				// zone's end. Each improvement halves the limit, so a search with something in
				// hand ends sooner.
				if (at >= min_pfn && at < cc->free_pfn &&
				    (!best || at > page_to_pfn(best))) {
					best = p;
					best_order = unsigned(o);
					limit = limit > 1 ? limit / 2 : 1;
				}
			}
			/* The next search of the list the best page came from starts at it. */
			if (best && best_order == unsigned(o))
				list_move_tail(l, &best->lru);
		}
	}
	if (!best) {
		cc->fast_search_fail++;
		/*
		 * The linear scan goes on from the highest free page seen (the
		 * compaction thread), or from the minimum bound when that block
		 * can take pages (direct compaction).
		 */
		unsigned long from = 0;
		if (!cc->direct_compaction)
			from = highest;
		else if (min_pfn >= z->zone_start_pfn && pfn_has_record(min_pfn) &&
			 suitable_target_block(cc, min_pfn))
			from = min_pfn;
		// The linear scanner is only ever moved down, and only from a page that lies strictly
		// between the two scanners.
		if (from > cc->migrate_pfn && from < cc->free_pfn)
			cc->free_pfn = pageblock_start(from);
		return false;
	}
	// Only a hit in the top quarter restores the full search limit; a fallback page leaves the
	// count as it was.
	cc->fast_search_fail = direct_hit ? 0 : cc->fast_search_fail;
	unsigned long got = 0;
	unsigned long flags = arch_local_irq_save();
	preempt_disable();
	// Since the zone lock was dropped the page may have been allocated, merged or split. It is
	// taken only if it still heads a free block of the order seen.
	if (page_is_buddy(best) && best->private_word == best_order)
		got = free_page_isolate(best, best_order);
	preempt_enable();
	arch_local_irq_restore(flags);
	if (!got)
		return false;
	vm_event_count(VE_COMPACT_ISOLATED, got);
	best->private_word = best_order;
	list_add_tail(&best->lru, &cc->freepages[best_order]);
	cc->nr_freepages += got;
	unsigned long block = pageblock_start(page_to_pfn(best));
	zone_compaction *st = &zone_states[zone_idx(z)];
	/* The cached position goes down to the block below the page taken. */
	unsigned long below = block >= PAGEBLOCK_NR_PAGES ? block - PAGEBLOCK_NR_PAGES : 0;
	// The cached position is only lowered here and never leaves the zone.
	if (st->free_pfn >= below && below >= z->zone_start_pfn)
		st->free_pfn = below;
	if (cc->nr_freepages < cc->nr_migratepages) {
		/* The rest of the page's pageblock, as the linear scanner would take it. */
		unsigned long at = page_to_pfn(best) + (1ul << best_order);
		unsigned long end =
		    pageblock_end(block) < zone_end_pfn(z) ? pageblock_end(block) : zone_end_pfn(z);
		bool failed;
		cc->total_free_scanned += isolate_free_block(cc, &at, end, false, 1, &failed);
		if (at >= end)
			block_mark_skip(cc, block < z->zone_start_pfn ? z->zone_start_pfn : block);
	}
	// On false, pages already taken stay on the request's lists and the linear scan adds to them.
	return cc->nr_freepages >= cc->nr_migratepages;
}

void isolate_freepages(compact_request *cc)
{
	zone *z = cc->cc_zone;
	if (fast_isolate_freepages(cc))
		return;
	// The lowest block scanned is the one after the migration scanner's block, so the linear scan
	// does not take targets from the block being emptied.
	unsigned long low = pageblock_end(cc->migrate_pfn);
	// An asynchronous run first samples one page in 32, giving up accuracy for speed.
	unsigned stride = cc->mode == MIGRATE_MODE_ASYNC ? SWAP_CLUSTER : 1;
	for (unsigned long next = pageblock_end(cc->free_pfn); next > low;) {
		unsigned long block = next - PAGEBLOCK_NR_PAGES;
		next = block;
		unsigned long start = block < z->zone_start_pfn ? z->zone_start_pfn : block;
		unsigned long end = pageblock_end(block);
		if (end > zone_end_pfn(z))
			end = zone_end_pfn(z);
		if (start >= end || !pfn_has_record(start) || !zone_spans_pfn(z, start) ||
		    !suitable_target_block(cc, start) ||
		    (!cc->ignore_skip_hint && block_skipped(start)))
			continue;
		unsigned long before = cc->nr_freepages;
		unsigned long at = start;
		bool failed;
		cc->total_free_scanned += isolate_free_block(cc, &at, end, false, stride, &failed);
		// The block was scanned to its end, so it is marked and later runs start their free scan
		// from here.
		if (at >= end) {
			block_mark_skip(cc, start);
			zone_states[zone_idx(z)].free_pfn = start;
		}
		// The stride adapts to what is found: a block that gave pages brings it back to 1, while
		// barren blocks double it through 2, 4, 8 and 16 up to 32.
		if (cc->nr_freepages > before)
			stride = 1;
		else if (stride < SWAP_CLUSTER)
			stride *= 2;
		// After a finished block the position becomes the last page of the block below. Finishing
		// block 1024 stores 1023, whose pageblock_end is 1024 again, so the next call starts with
		// the block under it.
		if (cc->nr_freepages >= cc->nr_migratepages || cc->contended || at < end) {
			/* Go on from this block next time when it was left part-way. */
			cc->free_pfn = at < end ? block : (block ? block - 1 : 0);
			return;
		}
	}
	// No block is left above the migration scanner. Making the positions equal lets
	// compact_finished see that the scanners have met.
	cc->free_pfn = cc->migrate_pfn;
}

/* The target allocator given to migration: a page from the request's free lists. */
folio *compaction_alloc(folio *src, unsigned long data)
{
	// Migration passes the request through as an opaque number. The first try uses pages already
	// isolated; if none is large enough the free scanner runs, and the second try uses what it
	// found. Contiguous-range requests skip that scan.
	auto *cc = reinterpret_cast<compact_request *>(data);
	unsigned order = folio_order(src);
	for (int tries = 0; tries < 2; tries++) {
		// Goes from the exact order upwards, so a larger block is split only when no smaller one
		// fits.
		for (unsigned o = order; o < NR_PAGE_ORDERS; o++) {
			if (list_empty(&cc->freepages[o]))
				continue;
			page *p = record_of(cc->freepages[o].next, page, lru);
			list_del(&p->lru);
			/* The upper halves go back on the request's lists. */
			while (o > order) {
				// Splits from the top down. For an order 0 target from an order 2 block at p, p +
				// 2 goes back as order 1, p + 1 as order 0, and p is kept.
				o--;
				page *half = p + (1ul << o);
				half->private_word = o;
				list_add(&half->lru, &cc->freepages[o]);
			}
			p->private_word = 0;
			page_new_prepare(p, order, __GFP_MOVABLE | (order ? __GFP_COMP : 0), 0);
			// The block came off the free lists without a reference; this one is what migration
			// gets with its target.
			set_page_count(p, 1);
			// Both counters fall together, so nr_migratepages is the number of pages still needing
			// a target, which is what the free scanner compares nr_freepages with.
			cc->nr_freepages -= 1ul << order;
			cc->nr_migratepages -= 1ul << order;
			return reinterpret_cast<folio *>(p);
		}
		if (tries == 0 && !cc->alloc_contig)
			isolate_freepages(cc);
	}
	return nullptr;
}

/*
 * A target migration did not use goes back on the request's list of its
 * order, once its last reference is gone and it passes the allocator's
 * free preparation.
 */
void compaction_free(folio *dst, unsigned long data)
{
	auto *cc = reinterpret_cast<compact_request *>(data);
	page *p = &dst->head;
	unsigned order = folio_order(dst);
	unsigned long n = 1ul << order;
	// Undoes the decrement in compaction_alloc. It comes before the reference test because the
	// source needs a target again even if this page cannot return to the lists.
	cc->nr_migratepages += n;
	if (!page_ref_dec_and_test(p) || !page_block_free_prepare(p, order))
		return;
	p->private_word = order;
	list_add(&p->lru, &cc->freepages[order]);
	cc->nr_freepages += n;
}

/* Whether a folio may be taken for a move in this run. */
bool folio_movable_now(folio *f, bool async)
{
	/* An anonymous folio outside the swap cache referenced beyond its mappings is pinned. */
	if (folio_test_anon(f) && !folio_test_flag(f, PG_swapcache) &&
	    folio_ref_count(f) - 1 > folio_mapcount(f))
		return false;
	if (folio_test_flag(f, PG_unevictable) && !sysctl_compact_unevictable_allowed)
		return false;
	// Moving a folio under writeback means waiting for the write to end, which asynchronous
	// callers must not do.
	if (async && folio_test_flag(f, PG_writeback))
		return false;
	// A dirty file folio is taken only if its mapping can migrate it directly. A null mapping, as
	// after truncation, refuses it too.
	if (async && folio_test_flag(f, PG_dirty) && !folio_test_anon(f)) {
		auto *m = static_cast<page_cache_mapping *>(f->head.mapping);
		if (!m || !m->ops || !m->ops->migrate_folio)
			return false;
	}
	return true;
}

/*
 * Whether the node has more folios isolated than half its LRU pages (half
 * of an eighth of them when the request may enter the file systems).
 */
bool too_many_isolated(const compact_request *cc)
{
	long active =
	    global_node_page_state(NS_NR_ACTIVE_ANON) + global_node_page_state(NS_NR_ACTIVE_FILE);
	long inactive = global_node_page_state(NS_NR_INACTIVE_ANON) +
			global_node_page_state(NS_NR_INACTIVE_FILE);
	long isolated = global_node_page_state(NS_NR_ISOLATED_ANON) +
			global_node_page_state(NS_NR_ISOLATED_FILE);
	// Requests that may enter the file systems get the lower limit, so those that may not are less
	// likely to be held up behind them. With 8000 LRU pages the limits are 500 and 4000.
	if (cc->gfp & __GFP_FS) {
		active >>= 3;
		inactive >>= 3;
	}
	return isolated > (active + inactive) / 2;
}

/*
 * Isolates movable folios of [pfn, end) onto the request's list: the pfn
 * where the scan stopped, or 0 with *err set (-EINTR on a fatal signal,
 * -EAGAIN when throttled).
 */
unsigned long isolate_migrate_block(compact_request *cc, unsigned long pfn, unsigned long end,
				    int *err)
{
	// Light synchronous runs count as asynchronous here: only MIGRATE_MODE_SYNC waits for
	// throttling or takes folios under writeback.
	bool async = cc->mode != MIGRATE_MODE_SYNC;
	*err = 0;
	while (too_many_isolated(cc)) {
		/* Asynchronous runs, and runs with pages to move already, give way. */
		if (async || cc->nr_migratepages) {
			*err = -EAGAIN;
			return 0;
		}
		reclaim_throttle_wait(&contig_page_data, THROTTLE_ISOLATED);
		if (fatal_pending()) {
			cc->contended = true;
			*err = -EINTR;
			return 0;
		}
	}
	for (; pfn < end; pfn++) {
		if ((pfn & (SWAP_CLUSTER - 1)) == 0) {
			if (fatal_pending()) {
				cc->contended = true;
				*err = -EINTR;
				return 0;
			}
		}
		cc->total_migrate_scanned++;
		page *p = pfn_to_page(pfn);
		if (page_is_buddy(p)) {
			unsigned order = unsigned(p->private_word);
			// The order is read without the zone lock and may be stale if the page was just
			// allocated. A value out of range is not used for the shift, and the scan steps over
			// one page instead.
			if (order <= MAX_PAGE_ORDER)
				pfn += (1ul << order) - 1;
			continue;
		}
		if (page_is_tail(p))
			continue;
		folio *f = reinterpret_cast<folio *>(p);
		unsigned order = page_is_head(p) ? folio_order(f) : 0;
		// Moving a folio as large as the request needs a free block of that size, so nothing is
		// gained. Runs with order -1 leave all large folios alone; contiguous-range requests must
		// take them.
		if (order && !cc->alloc_contig &&
		    (cc->order < 0 || int(order) >= cc->order || order >= MAX_PAGE_ORDER)) {
			pfn += (1ul << order) - 1;
			continue;
		}
		if (page_has_movable_ops(p)) {
			// These pages are not on the LRU and are isolated through their owner's operations.
			// One that is already isolated is passed over, so it cannot be put on two lists.
			if (!(p->flags & (1ul << PAGE_MOVABLE_ISOLATED_BIT)) &&
			    movable_ops_isolate(p, cc->mode)) {
				list_add_tail(&p->lru, &cc->migratepages);
				cc->nr_migratepages += 1;
			}
			continue;
		}
		// The reference keeps the folio from being freed during the checks, and taking it fails if
		// the folio is already on its way out. folio_movable_now subtracts this one reference when
		// it looks for pins.
		if (!folio_test_flag(f, PG_lru) || !folio_try_get(f))
			continue;
		// The LRU flag is tested again because the folio may have left the list before the
		// reference was taken.
		if (!folio_test_flag(f, PG_lru) || !folio_movable_now(f, async) ||
		    !folio_isolate_from_lru(f)) {
			folio_put(f);
			continue;
		}
		folio_put(f); /* the isolation took its own */
		list_add_tail(&f->head.lru, &cc->migratepages);
		cc->nr_migratepages += folio_nr_pages(f);
		vm_event_count(VE_COMPACT_ISOLATED, folio_nr_pages(f));
		pfn += folio_nr_pages(f) - 1;
		// Stops after about 32 pages so that they are migrated before more are held off the LRU. A
		// run told to finish the block, or one clearing a contiguous range, carries on.
		if (cc->nr_migratepages >= SWAP_CLUSTER && !cc->finish_pageblock &&
		    !cc->alloc_contig) {
			// The break bypasses the loop's own increment, so without this the last page of the
			// folio just taken would be scanned again.
			pfn++;
			break;
		}
	}
	// Skipping a large folio or free block can carry pfn past end.
	return pfn < end ? pfn : end;
}

/*
 * The migration scanner's fast search: a free block low in the zone,
 * found on the Movable free lists, tells where movable pages are likely
 * to sit next to free ones; the scanner jumps to its pageblock.
 */
unsigned long fast_find_migrateblock(compact_request *cc) NO_THREAD_SAFETY_ANALYSIS
{
	zone *z = cc->cc_zone;
	unsigned long pfn = cc->migrate_pfn;
	// The jump is only a hint. It is not used when each block must be visited, when the current
	// block has to be finished, or when the order is small enough for the linear scan to do.
	if (cc->ignore_skip_hint || cc->finish_pageblock || cc->order <= PAGE_ALLOC_COSTLY_ORDER)
		return pfn;
	// A scanner in the middle of a block goes on there. The zone's start is exempt, as it need not
	// be block aligned.
	if (pfn != z->zone_start_pfn && (pfn & (PAGEBLOCK_NR_PAGES - 1)))
		return pfn;
	// Such requests may only empty blocks of their own type, while the hints below come from the
	// Movable lists.
	if (cc->direct_compaction && cc->migratetype != MIGRATE_MOVABLE &&
	    cc->order < int(MAX_PAGE_ORDER))
		return pfn;
	unsigned long distance = cc->free_pfn > pfn ? cc->free_pfn - pfn : 0;
	// Only the low part of the gap is searched, so that the scanner does not jump over much of the
	// zone: half of it at the zone's start, an eighth later. With pfn 8192 and free_pfn 90112 the
	// window ends at 49152 or at 18432.
	unsigned long window = pfn + (pfn == z->zone_start_pfn ? distance / 2 : distance / 8);
	window = pageblock_start(window);
	unsigned limit = (32u >> (cc->fast_search_fail < 31 ? cc->fast_search_fail : 31)) + 1;
	unsigned seen = 0;
	unsigned long found = 0;
	{
		zone_lock_guard guard(z);
		for (int o = cc->order - 1;
		     o >= PAGE_ALLOC_COSTLY_ORDER + 1 && !found && seen < limit; o--) {
			list_head *l = &z->free_area[o].free_list[MIGRATE_MOVABLE];
			page *p;
			list_for_each_entry(p, l, lru)
			{
				if (++seen > limit)
					break;
				unsigned long at = page_to_pfn(p);
				if (at < window &&
				    !block_skipped(pageblock_start(at) < z->zone_start_pfn
						       ? z->zone_start_pfn
						       : pageblock_start(at))) {
					found = at;
					/* The next search starts after this entry. */
					list_move_tail(l, &p->lru);
					break;
				}
			}
		}
	}
	if (!found) {
		cc->fast_search_fail++;
		// Falls back to the last block a search found; the caller rejects it if the scanner has
		// already passed it.
		return cc->fast_start_pfn ? cc->fast_start_pfn : pfn;
	}
	cc->fast_search_fail = 0;
	unsigned long block = pageblock_start(found);
	if (block < z->zone_start_pfn)
		block = z->zone_start_pfn;
	cc->fast_start_pfn = block;
	return block;
}

/* The migration scanner: the next pageblock with something to move. */
int isolate_migratepages(compact_request *cc)
{
	zone *z = cc->cc_zone;
	zone_compaction *st = &zone_states[zone_idx(z)];
	unsigned long pfn = fast_find_migrateblock(cc);
	// A hint behind the scanner would repeat work and one at or beyond the free scanner would
	// cross it, so both give way to the linear position.
	if (pfn < cc->migrate_pfn || pfn >= cc->free_pfn)
		pfn = cc->migrate_pfn;
	for (; pfn < cc->free_pfn; pfn = pageblock_end(pfn)) {
		unsigned long start = pfn < z->zone_start_pfn ? z->zone_start_pfn : pfn;
		unsigned long end = pageblock_end(pfn);
		if (end > zone_end_pfn(z))
			end = zone_end_pfn(z);
		/* Blocks without page records (between the banks) hold nothing to move. */
		bool skip = !pfn_has_record(start) ||
			    (!cc->ignore_skip_hint && block_skipped(start)) ||
			    !suitable_migration_source(cc, start);
		page *first = pfn_to_page(start);
		// The skip test comes first, so a page record is read only where one exists. A folio
		// filling a maximum-order block has nothing to gain from moving.
		if (!skip && page_is_head(first) &&
		    folio_order(reinterpret_cast<folio *>(first)) >= MAX_PAGE_ORDER)
			skip = true;
		if (skip) {
			// Skipped blocks also advance the cached position, but only forwards and only in the
			// slot of this run's mode.
			unsigned m = cc->mode != MIGRATE_MODE_ASYNC;
			if (st->migrate_pfn[m] < end)
				st->migrate_pfn[m] = end;
			continue;
		}
		int err;
		unsigned long before = cc->nr_migratepages;
		unsigned long stop = isolate_migrate_block(cc, start, end, &err);
		if (err) {
			cc->migrate_pfn = start;
			return err == -EAGAIN ? 0 : err;
		}
		cc->migrate_pfn = stop;
		// A block is marked only when scanned to its end, and then only if it gave nothing or was
		// being finished on purpose; one left part-way may still hold movable folios.
		if (stop >= end && (cc->nr_migratepages == before || cc->finish_pageblock)) {
			block_mark_skip(cc, start);
			unsigned m = cc->mode != MIGRATE_MODE_ASYNC;
			if (st->migrate_pfn[m] < end)
				st->migrate_pfn[m] = end;
		}
		// Hands over the pages of a single block, so the caller migrates them before the next
		// block is scanned.
		if (cc->nr_migratepages)
			return 0;
	}
	cc->migrate_pfn = pfn;
	return 0;
}

/* Under the zone lock: whether a free block of the order (or above) can serve the request. */
bool free_block_ready(compact_request *cc) NO_THREAD_SAFETY_ANALYSIS
{
	zone *z = cc->cc_zone;
	zone_lock_guard guard(z);
	// Larger orders count as well, since the allocator can split them.
	for (int o = cc->order; o < int(NR_PAGE_ORDERS); o++) {
		free_area *area = &z->free_area[o];
		if (!list_empty(&area->free_list[cc->migratetype]))
			return true;
		if (cc->migratetype == MIGRATE_MOVABLE &&
		    !list_empty(&area->free_list[MIGRATE_CMA]))
			return true;
		/* A block of a fallback type whose pageblock the request could claim. */
		if (fallback_type_find(z, unsigned(o), cc->migratetype, true) >= 0)
			return true;
	}
	return false;
}

int compact_finished(compact_request *cc)
{
	zone *z = cc->cc_zone;
	zone_compaction *st = &zone_states[zone_idx(z)];
	// Tested first, so a killed task stops whatever the scanners' state.
	if (cc->contended || fatal_pending())
		return COMPACT_CONTENDED;
	// Whole blocks are compared, so two scanners in the same block have met. The cached positions
	// go back to the zone's ends, and after a direct run the next run also clears skip bits.
	if (pageblock_start(cc->migrate_pfn) >= pageblock_start(cc->free_pfn)) {
		st->migrate_pfn[0] = st->migrate_pfn[1] = z->zone_start_pfn;
		st->free_pfn = zone_last_block(z);
		if (cc->direct_compaction)
			st->skip_flush_pending = true;
		// Only a run that covered the zone from its start may report it as complete.
		return cc->whole_zone ? COMPACT_COMPLETE : COMPACT_PARTIAL_SKIPPED;
	}
	if (cc->proactive_compaction) {
		int score = zone_extfrag_percent(z, MAX_PAGE_ORDER);
		return score > 100 - sysctl_compaction_proactiveness ? COMPACT_CONTINUE
								     : COMPACT_RESULT_SUCCESS;
	}
	// Without a target order there is no success to test for, so the run lasts until the scanners
	// meet.
	if (cc->order < 0)
		return COMPACT_CONTINUE;
	// Success is looked for only on a block boundary, so a block that was started is emptied as
	// far as possible first.
	if (cc->migrate_pfn & (PAGEBLOCK_NR_PAGES - 1))
		return COMPACT_CONTINUE;
	// In this mode the background run wants more than one block: the high watermark must be met
	// counting only pages in wholly free blocks.
	if (!cc->direct_compaction && defrag_mode) {
		unsigned long mark = wmark_pages(z, WMARK_HIGH);
		return zone_watermark_check_free(z, unsigned(cc->order), mark, cc->highest_zoneidx,
						 0, zone_page_state(z, NR_FREE_PAGES_BLOCKS))
			   ? COMPACT_RESULT_SUCCESS
			   : COMPACT_CONTINUE;
	}
	return free_block_ready(cc) ? COMPACT_RESULT_SUCCESS : COMPACT_CONTINUE;
}

void request_init(compact_request *cc)
{
	for (auto &l : cc->freepages)
		INIT_LIST_HEAD(&l);
	INIT_LIST_HEAD(&cc->migratepages);
	// The counters are reset on each run, so callers read the scan totals after
	// compaction_run_zone returns. The caller's own fields are left alone.
	cc->nr_freepages = cc->nr_migratepages = 0;
	cc->total_migrate_scanned = cc->total_free_scanned = 0;
	cc->contended = false;
}

/* Whether a pageblock holds a free page or a folio on an LRU list. */
bool block_has_movable_or_free(unsigned long start, unsigned long end)
{
	for (unsigned long pfn = start; pfn < end; pfn++) {
		page *p = pfn_to_page(pfn);
		if (page_is_buddy(p) || (!page_is_tail(p) && (p->flags & (1ul << PG_lru))))
			return true;
	}
	return false;
}

/*
 * After scanners met in a direct run: the skip bits of blocks that hold
 * movable or free pages are cleared, walking from both ends inwards, and
 * the cached positions move to the first such block from each end.
 */
void skip_flush(zone *z)
{
	zone_compaction *st = &zone_states[zone_idx(z)];
	if (!st->skip_flush_pending)
		return;
	// Cleared before the walk, so one meeting of the scanners leads to one flush.
	st->skip_flush_pending = false;
	unsigned long low = pageblock_start(z->zone_start_pfn);
	unsigned long high = zone_last_block(z);
	bool low_found = false, high_found = false;
	while (low <= high) {
		unsigned long s = low < z->zone_start_pfn ? z->zone_start_pfn : low;
		if (pfn_has_record(s) && block_has_movable_or_free(s, pageblock_end(low))) {
			pageblock_bit_clear(pfn_to_page(s), s, PB_COMPACT_SKIP);
			if (!low_found) {
				st->migrate_pfn[0] = st->migrate_pfn[1] = st->whole_migrate_pfn = s;
				low_found = true;
			}
		}
		// When the two walks reach the same block, it has just been handled as low.
		if (high != low && pfn_has_record(high)) {
			unsigned long e = pageblock_end(high) < zone_end_pfn(z)
					      ? pageblock_end(high)
					      : zone_end_pfn(z);
			if (block_has_movable_or_free(high, e)) {
				pageblock_bit_clear(pfn_to_page(high), high, PB_COMPACT_SKIP);
				if (!high_found) {
					st->free_pfn = st->whole_free_pfn = high;
					high_found = true;
				}
			}
		}
		low += PAGEBLOCK_NR_PAGES;
		// high is unsigned and would wrap round in the lowest block.
		if (high < PAGEBLOCK_NR_PAGES)
			break;
		high -= PAGEBLOCK_NR_PAGES;
	}
}

void clear_zone_skip_bits(zone *z)
{
	for (unsigned long pfn = pageblock_start(z->zone_start_pfn); pfn < zone_end_pfn(z);
	     pfn += PAGEBLOCK_NR_PAGES) {
		unsigned long s = pfn < z->zone_start_pfn ? z->zone_start_pfn : pfn;
		if (pfn_has_record(s))
			pageblock_bit_clear(pfn_to_page(s), s, PB_COMPACT_SKIP);
	}
}

} // namespace

extern "C" {

zone_compaction *zone_compaction_state(zone *z)
{
	return &zone_states[zone_idx(z)];
}

bool compaction_deferred(zone *z, int order)
{
	zone_compaction *st = &zone_states[zone_idx(z)];
	// The limit doubles with each failure. With defer_shift 3 it is 8: seven calls are turned away
	// and the eighth goes through, as do later ones until compaction_defer clears the count.
	unsigned limit = 1u << st->defer_shift;
	// Orders below the smallest that failed are never held back, and they do not advance the
	// count.
	if (order < st->order_failed)
		return false;
	if (++st->considered < limit)
		return true;
	// Held at the limit so that it cannot overflow, while compaction_restarting can still see that
	// the wait is over.
	st->considered = limit;
	return false;
}

void compaction_defer(zone *z, int order)
{
	zone_compaction *st = &zone_states[zone_idx(z)];
	st->considered = 0;
	if (st->defer_shift < COMPACT_MAX_DEFER_SHIFT)
		st->defer_shift++;
	// Keeps the lowest order that failed, since larger ones are harder still.
	if (order < st->order_failed)
		st->order_failed = order;
}

void compaction_deferral_reset(zone *z, int order, bool alloc_success)
{
	zone_compaction *st = &zone_states[zone_idx(z)];
	// A successful run only raises order_failed. The back-off itself is cleared when the caller
	// reports a successful allocation.
	if (alloc_success) {
		st->considered = 0;
		st->defer_shift = 0;
	}
	if (order >= st->order_failed)
		st->order_failed = order + 1;
}

bool compaction_restarting(zone *z, int order)
{
	zone_compaction *st = &zone_states[zone_idx(z)];
	// True when the longest back-off has been waited out; compaction_run_zone then clears the
	// zone's skip bits and looks at each block afresh.
	return order >= st->order_failed && st->defer_shift == COMPACT_MAX_DEFER_SHIFT &&
	       st->considered >= 1u << COMPACT_MAX_DEFER_SHIFT;
}

bool compaction_zone_suitable(zone *z, int order, unsigned long watermark, int highest_zoneidx)
{
	// Room for the copies: twice the request's size, at most 32 pages. Order 3 adds 16 pages,
	// order 4 adds 32, and order 9 is capped from 1024 to 32.
	unsigned long gap = 2ul << order;
	watermark += gap < SWAP_CLUSTER ? gap : SWAP_CLUSTER;
	if (order > PAGE_ALLOC_COSTLY_ORDER)
		watermark += z->watermark[WMARK_LOW] - z->watermark[WMARK_MIN];
	// Checked for order 0 because scattered single pages are enough as targets, and with CMA
	// allowed because movable pages can be placed there.
	if (!zone_watermark_check_free(z, 0, watermark, highest_zoneidx, ar_cma,
				       zone_page_state(z, NR_FREE_PAGES)))
		return false;
	if (order > PAGE_ALLOC_COSTLY_ORDER) {
		int index = zone_fragmentation_index(z, unsigned(order));
		// A low index means that allocations fail for lack of memory, which moving pages cannot
		// cure; a high one points to fragmentation. At the default 500, an index of 400 refuses
		// the zone and 700 accepts it. A negative index does not refuse it.
		if (index >= 0 && index <= sysctl_extfrag_threshold)
			return false;
	}
	return true;
}

int compaction_suit_order(zone *z, int order, int highest_zoneidx, unsigned rights, bool async,
			  bool from_thread)
{
	// With defrag_mode the thread counts only pages in wholly free blocks, so scattered free pages
	// do not make the zone look finished.
	long free = from_thread && defrag_mode ? zone_page_state(z, NR_FREE_PAGES_BLOCKS)
					       : zone_page_state(z, NR_FREE_PAGES);
	unsigned long mark = wmark_pages(z, int(rights & ar_wmark_mask));
	if (zone_watermark_check_free(z, unsigned(order), mark, highest_zoneidx, rights, free))
		return COMPACT_RESULT_SUCCESS;
	// The suitability test below counts CMA pages, which this request cannot use. An asynchronous
	// run therefore also needs enough free pages outside CMA.
	if (order > PAGE_ALLOC_COSTLY_ORDER && async && !(rights & ar_cma)) {
		unsigned long gap = 2ul << order;
		if (!zone_watermark_check_free(z, 0,
					       mark + (gap < SWAP_CLUSTER ? gap : SWAP_CLUSTER),
					       highest_zoneidx, 0, free))
			return COMPACT_RESULT_SKIPPED;
	}
	return compaction_zone_suitable(z, order, z->watermark[WMARK_MIN], highest_zoneidx)
		   ? COMPACT_CONTINUE
		   : COMPACT_RESULT_SKIPPED;
}

bool compaction_list_may_help(const alloc_context *ac, unsigned order, unsigned)
{
	for (const zoneref *zr = first_zone_ref(ac->zonelist, ac->highest_zoneidx); zr->zone_ptr;
	     zr++) {
		zone *z = zr->zone_ptr;
		if (int(zr->zone_idx) > ac->highest_zoneidx)
			continue;
		unsigned long available = mm_slow_ops->zone_reclaimable(z);
		// Only a share of the reclaimable pages is counted, smaller for larger orders: 10000 pages
		// count as 2000 at order 5. Order 0 skips the division by zero.
		if (order)
			available /= order;
		available += zone_page_state(z, NR_FREE_PAGES);
		unsigned long mark =
		    wmark_pages(z, order <= PAGE_ALLOC_COSTLY_ORDER ? WMARK_MIN : WMARK_LOW);
		unsigned long gap = 2ul << order;
		mark += gap < SWAP_CLUSTER ? gap : SWAP_CLUSTER;
		// Asks whether the zone would have room for compaction after reclaim, not whether it has
		// it now.
		if (zone_watermark_check_free(z, 0, mark, ac->highest_zoneidx, ar_cma,
					      long(available)))
			return true;
	}
	return false;
}

int compaction_run_zone(compact_request *cc, capture_control *capture)
{
	zone *z = cc->cc_zone;
	zone_compaction *st = &zone_states[zone_idx(z)];
	bool sync = cc->mode != MIGRATE_MODE_ASYNC;
	request_init(cc);
	cc->migratetype = page_group_by_mobility_disabled ? 0 : gfp_migratetype(cc->gfp);
	if (cc->order >= 0) {
		int r = compaction_suit_order(z, cc->order, cc->highest_zoneidx, cc->rights, !sync,
					      !cc->direct_compaction);
		// The zone either has the block already or cannot be compacted. Nothing has been isolated
		// yet, so there is nothing to give back.
		if (r != COMPACT_CONTINUE)
			return r;
		if (compaction_restarting(z, cc->order))
			clear_zone_skip_bits(z);
	}
	// Must come before the cached positions are read, because it can move them.
	skip_flush(z);
	unsigned long start = z->zone_start_pfn, end = zone_end_pfn(z);
	if (cc->whole_zone) {
		cc->migrate_pfn = start;
		cc->free_pfn = zone_last_block(z);
	} else {
		cc->migrate_pfn = st->migrate_pfn[sync];
		cc->free_pfn = st->free_pfn;
		// A cached position outside the zone, such as the initial 0 in a zone that starts higher,
		// is replaced and stored back.
		if (cc->free_pfn < start || cc->free_pfn >= end) {
			cc->free_pfn = zone_last_block(z);
			st->free_pfn = cc->free_pfn;
		}
		if (cc->migrate_pfn < start || cc->migrate_pfn >= end) {
			cc->migrate_pfn = start;
			st->migrate_pfn[0] = st->migrate_pfn[1] = start;
		}
		// Starting no higher than the last whole-zone run did counts as covering the whole zone,
		// so that a meeting of the scanners can be reported as complete.
		if (cc->migrate_pfn <= st->whole_migrate_pfn)
			cc->whole_zone = true;
	}
	if (cc->whole_zone) {
		st->whole_migrate_pfn = cc->migrate_pfn;
		st->whole_free_pfn = cc->free_pfn;
	}
	// Folios waiting in this CPU's batches are not on the LRU lists yet, and the migration scanner
	// would pass over them.
	lru_drain_local_batches();
	int ret;
	while ((ret = compact_finished(cc)) == COMPACT_CONTINUE ||
	       ret == COMPACT_NO_SUITABLE_PAGE) {
		// Remembered before scanning, both for the possible rescan and to measure how far the
		// scanner has moved.
		unsigned long block = pageblock_start(cc->migrate_pfn);
		int err = isolate_migratepages(cc);
		if (err) {
			migration_putback_list(&cc->migratepages);
			cc->nr_migratepages = 0;
			ret = COMPACT_CONTENDED;
			break;
		}
		if (cc->nr_migratepages) {
			unsigned moved = 0;
			// The free scanner runs from inside this call: compaction_alloc starts it when the
			// request's free lists run dry.
			err =
			    migration_run_list(&cc->migratepages, compaction_alloc, compaction_free,
					       reinterpret_cast<unsigned long>(cc), cc->mode,
					       MIGRATE_REASON_COMPACTION, &moved);
			// The callbacks have been changing this counter, and folios that did not move are put
			// back next, so nothing is pending.
			cc->nr_migratepages = 0;
			migration_putback_list(&cc->migratepages);
			// No targets were found although the scanners have not met. If they have met, the loop
			// goes on and compact_finished reports the proper result.
			if (err == -ENOMEM &&
			    pageblock_start(cc->migrate_pfn) < pageblock_start(cc->free_pfn)) {
				ret = COMPACT_CONTENDED;
				break;
			}
			if (cc->direct_compaction && !cc->ignore_skip_hint &&
			    !cc->finish_pageblock && (cc->migrate_pfn & (PAGEBLOCK_NR_PAGES - 1)) &&
			    err > 0) {
				/* Rescan the block once, to its end. */
				cc->migrate_pfn = block;
				// The flag lifts the 32-page batch limit, gets the block marked at its end and
				// stays set for the rest of the run, so no second rescan is started.
				cc->finish_pageblock = true;
			}
		}
		if (capture && capture->captured) {
			ret = COMPACT_RESULT_SUCCESS;
			break;
		}
		// The scanner is a request-sized step past the block's start, so batched pages are drained
		// to let freed sources reach the free lists and merge.
		if (cc->order > 0 && cc->migrate_pfn >= block + (1ul << cc->order))
			lru_drain_with_zone(z);
	}
	// Each way out of the loop comes through here, so unused targets always return to the
	// allocator.
	compaction_release_freepages(cc);
	vm_event_count(VE_COMPACT_MIGRATE_SCANNED, cc->total_migrate_scanned);
	vm_event_count(VE_COMPACT_FREE_SCANNED, cc->total_free_scanned);
	return ret;
}

void compaction_release_freepages(compact_request *cc)
{
	zone *z = cc->cc_zone;
	unsigned long high = 0;
	for (unsigned o = 0; o < NR_PAGE_ORDERS; o++) {
		while (!list_empty(&cc->freepages[o])) {
			page *p = record_of(cc->freepages[o].next, page, lru);
			list_del(&p->lru);
			unsigned long pfn = page_to_pfn(p);
			if (pageblock_start(pfn) > high)
				high = pageblock_start(pfn);
			p->private_word = 0;
			page_block_free_frozen(p, o);
		}
	}
	cc->nr_freepages = 0;
	// Pages were given back above the cached free position, so it is raised to let the next run
	// find them. The request may have no zone.
	if (z && high && high > zone_states[zone_idx(z)].free_pfn && zone_spans_pfn(z, high))
		zone_states[zone_idx(z)].free_pfn = high;
}

int compaction_try_zonelist(gfp_mask gfp, unsigned order, unsigned rights, const alloc_context *ac,
			    int prio, capture_control *capture)
{
	// Migration may have to start I/O, which this caller does not allow.
	if (!(gfp & __GFP_IO))
		return COMPACT_RESULT_SKIPPED;
	int best = COMPACT_RESULT_SKIPPED;
	for (const zoneref *zr = first_zone_ref(ac->zonelist, ac->highest_zoneidx); zr->zone_ptr;
	     zr++) {
		zone *z = zr->zone_ptr;
		if (zr->zone_idx > ac->highest_zoneidx)
			continue;
		// Full priority ignores the back-off; the short-circuit also keeps it from advancing the
		// deferral count.
		if (prio > COMPACT_PRIO_SYNC_FULL && compaction_deferred(z, int(order))) {
			if (best < COMPACT_RESULT_DEFERRED)
				best = COMPACT_RESULT_DEFERRED;
			continue;
		}
		compact_request cc = {};
		cc.cc_zone = z;
		cc.gfp = gfp;
		cc.order = int(order);
		cc.rights = rights;
		cc.highest_zoneidx = ac->highest_zoneidx;
		cc.mode = prio == COMPACT_PRIO_ASYNC ? MIGRATE_MODE_ASYNC : MIGRATE_MODE_SYNC_LIGHT;
		cc.direct_compaction = true;
		cc.whole_zone = prio == COMPACT_PRIO_SYNC_FULL;
		cc.ignore_skip_hint = prio == COMPACT_PRIO_SYNC_FULL;
		cc.ignore_block_suitable = prio == COMPACT_PRIO_SYNC_FULL;
		if (capture)
			capture->cc_zone = z;
		int r = compaction_run_zone(&cc, capture);
		// Results are ranked by value, and the highest over the zones is returned.
		if (r > best)
			best = r;
		if (capture && capture->captured) {
			best = COMPACT_RESULT_SUCCESS;
			break;
		}
		if (r == COMPACT_RESULT_SUCCESS) {
			compaction_deferral_reset(z, int(order), false);
			break;
		}
		// An asynchronous attempt gives way to other tasks. Leaving before the next test means the
		// zone is not deferred for it.
		if (prio == COMPACT_PRIO_ASYNC && resched_pending())
			break;
		if (r == COMPACT_COMPLETE || r == COMPACT_PARTIAL_SKIPPED)
			compaction_defer(z, int(order));
		if (fatal_pending())
			break;
	}
	return best;
}

void compaction_proactive_marks(int proactiveness, int *low, int *high)
{
	*low = 100 - proactiveness;
	// The gap between the marks keeps passes from starting again at once. Proactiveness 20 gives
	// 80 and 90, 90 gives 10 and 15, and 0 gives 100 for both after the cap.
	int h = *low + (*low <= 21 ? *low / 2 : 10);
	*high = h > 100 ? 100 : h;
}

int node_fragmentation_score(pglist_data *pgdat)
{
	unsigned long score = 0;
	for (int i = 0; i < MAX_NR_ZONES; i++) {
		zone *z = &pgdat->node_zones[i];
		if (!zone_populated(z))
			continue;
		// Weights each zone by its share of the node: a zone with three quarters of the pages and
		// a score of 80 adds about 60. The 1 avoids a division by zero.
		score += z->present_pages * unsigned(zone_extfrag_percent(z, MAX_PAGE_ORDER)) /
			 (pgdat->node_present_pages + 1);
	}
	return int(score);
}

int compaction_compact_node(pglist_data *pgdat, bool proactive)
{
	for (int i = 0; i < MAX_NR_ZONES; i++) {
		zone *z = &pgdat->node_zones[i];
		if (!zone_populated(z))
			continue;
		if (fatal_pending())
			return -EINTR;
		compact_request cc = {};
		cc.cc_zone = z;
		// No target order: the watermark checks are skipped and the run ends when the scanners
		// meet, or at the score goal if proactive.
		cc.order = -1;
		cc.gfp = GFP_KERNEL;
		cc.mode = proactive ? MIGRATE_MODE_SYNC_LIGHT : MIGRATE_MODE_SYNC;
		cc.ignore_skip_hint = true;
		cc.whole_zone = true;
		cc.proactive_compaction = proactive;
		cc.highest_zoneidx = MAX_NR_ZONES - 1;
		(void)compaction_run_zone(&cc, nullptr);
		if (proactive) {
			vm_event_count(VE_COMPACT_DAEMON_MIGRATE_SCANNED, cc.total_migrate_scanned);
			vm_event_count(VE_COMPACT_DAEMON_FREE_SCANNED, cc.total_free_scanned);
		}
	}
	return 0;
}

void compaction_reset_skip_bits(int)
{
	for (int i = 0; i < MAX_NR_ZONES; i++) {
		zone *z = &contig_page_data.node_zones[i];
		if (zone_populated(z))
			clear_zone_skip_bits(z);
	}
}

unsigned long compaction_isolate_free_range(compact_request *cc, unsigned long start,
					    unsigned long end)
{
	unsigned long pfn = start;
	while (pfn < end) {
		unsigned long block_end = pageblock_end(pfn) < end ? pageblock_end(pfn) : end;
		bool failed;
		unsigned long at = pfn;
		(void)isolate_free_block(cc, &at, block_end, true, 1, &failed);
		// All or nothing: one failed block gives back the pages of the earlier ones too. The
		// caller must have set up the request's free lists, as request_init is not called here.
		if (failed || cc->contended) {
			compaction_release_freepages(cc);
			return 0;
		}
		pfn = at > block_end ? at : block_end;
	}
	// May lie beyond end when the last free block reaches past it.
	return pfn;
}

int compaction_isolate_migrate_range(compact_request *cc, unsigned long start, unsigned long end)
{
	unsigned long pfn = start;
	// The bound is tested between blocks, so a contiguous-range request can end up with more than
	// 32 pages.
	while (pfn < end && cc->nr_migratepages < SWAP_CLUSTER) {
		unsigned long block_end = pageblock_end(pfn) < end ? pageblock_end(pfn) : end;
		int err;
		unsigned long stop = isolate_migrate_block(cc, pfn, block_end, &err);
		// Folios isolated so far stay on the request's list for the caller to deal with, and
		// migrate_pfn is not updated.
		if (err)
			return err;
		pfn = stop;
	}
	cc->migrate_pfn = pfn;
	return 0;
}

void kcompactd_wake(int, unsigned order, int highest_zoneidx)
{
	if (!order)
		return;
	kcompactd_state *kc = &kcompactd_node;
	// Requests are merged into the largest order and the lowest zone index, and are kept even if
	// no wakeup follows.
	if (kc->max_order < int(order))
		kc->max_order = int(order);
	if (kc->highest_zoneidx > highest_zoneidx)
		kc->highest_zoneidx = highest_zoneidx;
	if (!kc->thread || !waitqueue_active(&kc->wait))
		return;
	unsigned rights = defrag_mode ? ar_wmark_high : ar_wmark_min;
	// The thread is woken only if some zone would really be compacted.
	for (int i = 0; i <= highest_zoneidx && i < MAX_NR_ZONES; i++) {
		zone *z = &contig_page_data.node_zones[i];
		if (zone_populated(z) &&
		    compaction_suit_order(z, int(order), highest_zoneidx, rights, false, true) ==
			COMPACT_CONTINUE) {
			(void)__wake_up(&kc->wait, TASK_INTERRUPTIBLE, 1, nullptr);
			return;
		}
	}
}
}

namespace
{

/* The requested work of the thread. */
void kcompactd_do_work(kcompactd_state *kc)
{
	vm_event_count(VE_COMPACT_DAEMON_WAKE, 1);
	// Works on a copy, because new requests can arrive during the run.
	int order = kc->max_order, highest = kc->highest_zoneidx;
	unsigned rights = defrag_mode ? ar_wmark_high : ar_wmark_min;
	for (int i = 0; i <= highest && i < MAX_NR_ZONES; i++) {
		zone *z = &contig_page_data.node_zones[i];
		if (!zone_populated(z) || compaction_deferred(z, order) ||
		    compaction_suit_order(z, order, highest, rights, false, true) !=
			COMPACT_CONTINUE)
			continue;
		if (kthread_should_stop())
			return;
		compact_request cc = {};
		cc.cc_zone = z;
		cc.order = order;
		cc.highest_zoneidx = highest;
		cc.gfp = GFP_KERNEL;
		cc.rights = rights;
		cc.mode = MIGRATE_MODE_SYNC_LIGHT;
		int r = compaction_run_zone(&cc, nullptr);
		if (r == COMPACT_RESULT_SUCCESS) {
			compaction_deferral_reset(z, order, false);
		} else if (r == COMPACT_COMPLETE || r == COMPACT_PARTIAL_SKIPPED) {
			// Free pages held in per-CPU lists cannot merge, so they are returned before the
			// failure is recorded.
			pcp_drain_all(z);
			compaction_defer(z, order);
		}
		vm_event_count(VE_COMPACT_DAEMON_MIGRATE_SCANNED, cc.total_migrate_scanned);
		vm_event_count(VE_COMPACT_DAEMON_FREE_SCANNED, cc.total_free_scanned);
	}
	// Cleared only if no larger order came in meanwhile; the zone index is treated likewise, so a
	// newer request survives.
	if (kc->max_order <= order)
		kc->max_order = 0;
	if (kc->highest_zoneidx >= highest)
		kc->highest_zoneidx = MAX_NR_ZONES - 1;
}

bool kcompactd_has_work(kcompactd_state *kc)
{
	return kc->max_order > 0 || kthread_should_stop() || kc->proactive_trigger;
}

int kcompactd_main(void *data)
{
	auto *kc = static_cast<kcompactd_state *>(data);
	get_current()->flags |= TASK_FLAG_COMPACTD;
	long timeout = long(KCOMPACTD_PROACTIVE_MS) * HZ / 1000;
	while (!kthread_should_stop()) {
		// With proactiveness at 0 only a wakeup ends the sleep.
		long wait = sysctl_compaction_proactiveness ? timeout : SCHEDULE_TIMEOUT_INFINITE;
		long left = wait;
		{
			wait_entry w;
			init_wait_entry(&w, 0);
			(void)prepare_to_wait_event(&kc->wait, &w,
						    TASK_INTERRUPTIBLE | TASK_FREEZABLE);
			// Tested after joining the wait queue, so a request made just before the sleep is not
			// missed. If there is work, left keeps its nonzero value.
			if (!kcompactd_has_work(kc))
				left = schedule_timeout(wait);
			finish_wait(&kc->wait, &w);
		}
		if (kthread_should_stop())
			break;
		if (kc->max_order > 0 && !kc->proactive_trigger) {
			kcompactd_do_work(kc);
			timeout = long(KCOMPACTD_PROACTIVE_MS) * HZ / 1000;
			continue;
		}
		// Time left over means that the thread was woken early, so no timed pass is due.
		if (left && !kc->proactive_trigger)
			continue;
		if (sysctl_compaction_proactiveness) {
			int low, high;
			compaction_proactive_marks(sysctl_compaction_proactiveness, &low, &high);
			int before = node_fragmentation_score(&contig_page_data);
			if (before > high) {
				(void)compaction_compact_node(&contig_page_data, true);
				// The pass did not lower the score, so the next wait is made 64 times longer
				// rather than repeating useless work.
				if (node_fragmentation_score(&contig_page_data) >= before)
					timeout = long(KCOMPACTD_PROACTIVE_MS << 6) * HZ / 1000;
			}
		}
		// Cleared even when no pass ran; a trigger left set would keep the thread from sleeping.
		kc->proactive_trigger = false;
	}
	return 0;
}

int compact_memory_handler(const sysctl_table_entry *e, int write, char *buf, size_t *lenp,
			   s64 *ppos)
{
	if (!write)
		return proc_dointvec(e, write, buf, lenp, ppos);
	int err = proc_dointvec(e, write, buf, lenp, ppos);
	if (err)
		return err;
	// The only accepted value is 1; anything else is erased and refused.
	if (sysctl_compact_memory != 1) {
		sysctl_compact_memory = 0;
		return -EINVAL;
	}
	sysctl_compact_memory = 0;
	// Each zone's run drains only the local CPU's batches, so those of all CPUs are emptied first.
	lru_drain_all_batches();
	return compaction_compact_node(&contig_page_data, false);
}

int proactiveness_handler(const sysctl_table_entry *e, int write, char *buf, size_t *lenp,
			  s64 *ppos)
{
	int err = proc_dointvec_minmax(e, write, buf, lenp, ppos);
	if (err || !write)
		return err;
	kcompactd_state *kc = &kcompactd_node;
	if (sysctl_compaction_proactiveness && !kc->proactive_trigger && kc->thread) {
		// Set before the wakeup, because the thread checks the flag to decide whether to sleep.
		kc->proactive_trigger = true;
		(void)__wake_up(&kc->wait, TASK_INTERRUPTIBLE, 1, nullptr);
	}
	return 0;
}

// The sysctl table takes its bounds by address, so they need storage.
int zero = 0, one = 1, one_hundred = 100, one_thousand = 1000;

int compaction_boot_compact(gfp_mask gfp, unsigned order, unsigned rights, const alloc_context *ac,
			    int prio, capture_control *capture)
{
	return compaction_try_zonelist(gfp, order, rights, ac, prio, capture);
}

bool compaction_boot_suitable(const alloc_context *ac, unsigned order)
{
	return compaction_list_may_help(ac, order, 0);
}

// Needs static storage, since slow_path_ops_set is given its address.
slow_path_ops compaction_slow_ops;

} // namespace

// The first entry is write-only, as it starts an action. The length has to match the count passed
// at registration.
extern "C" const sysctl_table_entry vm_compaction[4] = {
    {"compact_memory", &sysctl_compact_memory, sizeof(int), 0200, compact_memory_handler, nullptr,
     nullptr, nullptr},
    {"compaction_proactiveness", &sysctl_compaction_proactiveness, sizeof(int), 0644,
     proactiveness_handler, nullptr, &zero, &one_hundred},
    {"extfrag_threshold", &sysctl_extfrag_threshold, sizeof(int), 0644, proc_dointvec_minmax,
     nullptr, &zero, &one_thousand},
    {"compact_unevictable_allowed", &sysctl_compact_unevictable_allowed, sizeof(int), 0644,
     proc_dointvec_minmax, nullptr, &zero, &one},
};

extern "C" void compaction_seams_install(void)
{
	/* Only the compaction slots change; the others keep what is installed. */
	compaction_slow_ops = *mm_slow_ops;
	compaction_slow_ops.compact = compaction_boot_compact;
	compaction_slow_ops.compaction_suitable = compaction_boot_suitable;
	slow_path_ops_set(&compaction_slow_ops);
	// An order_failed of 0 would make every order look as if it had failed. One above the maximum
	// means that none has.
	for (auto &st : zone_states)
		if (!st.order_failed)
			st.order_failed = MAX_PAGE_ORDER + 1;
}

extern "C" int compaction_init(void)
{
	(void)sysctl_register_init_table("vm", vm_compaction, "vm_compaction", 4);
	compaction_seams_install();
	kcompactd_state *kc = &kcompactd_node;
	// The queue and the zone index must be ready before the thread first runs; kcompactd_wake only
	// ever lowers the index.
	init_waitqueue_head(&kc->wait);
	kc->highest_zoneidx = MAX_NR_ZONES - 1;
	task_struct *t = kthread_create_on_node(kcompactd_main, kc, 0, "kcompactd%d", 0);
	// Not fatal: direct compaction is already installed, and with no thread recorded
	// kcompactd_wake returns early.
	if (is_error_ptr(t)) {
		pr_err("Failed to start kcompactd on node %d\n", 0);
		return 0;
	}
	kc->thread = t;
	wake_up_process(t);
	return 0;
}

#ifndef NORVA_HOSTED_KERNEL
late_initcall(compaction_init);
#endif
