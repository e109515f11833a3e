/*
 * Reclaiming lists of isolated folios: isolation from the node's lists,
 * the fate of each isolated folio (keep, activate, unmap, free), putting
 * back what was not freed, and the callers' own lists (page-out advice,
 * contiguous ranges, folios made evictable again). Reclaim never writes a
 * dirty file folio; an anonymous swap-backed folio gets a swap slot, is
 * unmapped into swap entries and written out, and its clean copy freed
 * (it is activated when no slot can be had).
 */
#include <asm/current.h>
#include <norva/bug.h>
#include <norva/lru.h>
#include <norva/mm.h>
#include <norva/mm_area.h>
#include <norva/mmzone.h>
#include <norva/page_cache.h>
#include <norva/pagemap.h>
#include <norva/rmap.h>
#include <norva/sched.h>
#include <norva/shmem_fs.h>
#include <norva/signal.h>
#include <norva/spinlock.h>
#include <norva/swap_area.h>
#include <norva/vmscan.h>
#include <norva/vmstat.h>
#include <norva/workingset.h>
#include <norva/writeback.h>

#include "internal.h"

namespace
{

constexpr unsigned TF_KSWAPD = 0x20000u;
// A folio with this many references or more is treated as pinned. The test is a guess from the
// count alone, so a folio with 1024 ordinary references is also left in memory.
constexpr int PIN_REFS = 1024;

// The lists link folios through the lru field of their head page, so the entry is first turned
// into that page and then viewed as the folio that starts with it.
folio *lru_entry_folio(list_head *e)
{
	return reinterpret_cast<folio *>(record_of(e, page, lru));
}

// Clears PG_lru and tells whether it was set, in one atomic step. When two callers race to isolate
// the same folio, just one of them sees true and may unlink it; the other must leave the list
// entry alone.
bool folio_lru_bit_take(folio *f)
{
	return __atomic_fetch_and(&f->head.flags, ~(1ul << PG_lru), __ATOMIC_ACQ_REL) &
	       (1ul << PG_lru);
}

bool folio_is_mapped(const folio *f)
{
	return folio_mapcount(f) > 0;
}

bool folio_is_lazyfree(const folio *f)
{
	return folio_test_anon(f) && !folio_test_flag(f, PG_swapbacked);
}

bool folio_maybe_pinned(const folio *f)
{
	return folio_ref_count(f) >= PIN_REFS;
}

// The pages argument may be negative. The shrinkers add what they took and later subtract the same
// number, whether the folios were freed or put back, so the counter returns to where it was.
void isolated_add(bool file, long pages)
{
	node_stat_add(&contig_page_data, file ? NS_NR_ISOLATED_FILE : NS_NR_ISOLATED_ANON, pages);
}

/* Frees folios whose reference count reached 0 in reclaim. */
void free_frozen(folio *f)
{
	// The count is 0 on entry, so it is raised to 1 again before the folio is passed to
	// __folio_put.
	set_page_count(&f->head, 1);
	__folio_put(f);
}

/* The classic reference decision: what to do with a folio the checks reached. */
enum ref_verdict { REF_RECLAIM, REF_KEEP, REF_ACTIVATE };

// Decides in order: a locked area activates, an undecided count keeps, then either the generation
// scheme or the PG_referenced flag rules. It changes folio state as it goes, so a second call on
// the same folio can give another answer.
ref_verdict check_references(folio *f, reclaim_list_stats *st)
{
	u32 area_flags = 0;
	int refs = folio_count_referenced(f, true, &area_flags);
	if (area_flags & VM_LOCKED)
		return REF_ACTIVATE;
	// This must come before the tests on refs below, which would take -1 for unreferenced and
	// reclaim the folio. PG_referenced is left as it was.
	if (refs == -1) {
		st->ref_kept += folio_nr_pages(f);
		return REF_KEEP;
	}
	if (lru_gen_enabled()) {
		if (refs <= 0)
			return REF_RECLAIM;
		return lru_gen_note_reference(f, area_flags) ? REF_ACTIVATE : REF_KEEP;
	}
	// PG_referenced remembers one earlier reference. A folio with refs 1 and the flag clear gets
	// the flag and is kept; with refs 1 again on the next pass it is activated. With refs 2 it is
	// activated at once, and with refs 0 the flag is dropped and the folio reclaimed.
	bool was_referenced = folio_test_flag(f, PG_referenced);
	folio_clear_flag(f, PG_referenced);
	if (refs > 0) {
		folio_set_flag(f, PG_referenced);
		if (was_referenced || refs > 1)
			return REF_ACTIVATE;
		if (!folio_test_anon(f) && (area_flags & VM_EXEC))
			return REF_ACTIVATE;
		return REF_KEEP;
	}
	return REF_RECLAIM;
}

/* Walks from the list tail, taking up to count scanned pages of zones reclaim may use. */
unsigned long lru_isolate_from_list(unsigned long count, int kind, list_head *out,
				    reclaim_request *rr,
				    unsigned long *scanned_out) NO_THREAD_SAFETY_ANALYSIS
{
	// The caller holds node_lru_lists.lock with interrupts off. The lock may be dropped and taken
	// again before the return, so nothing the caller learned about the lists earlier can be relied
	// on afterwards. Each folio put on out carries one reference and has PG_lru clear.
	list_head *src = &node_lru_lists.lists[kind];
	LIST_HEAD(skipped);
	LIST_HEAD(unwanted);
	unsigned long scanned = 0, taken = 0, skipped_pages[MAX_NR_ZONES] = {};
	unsigned nr_skipped = 0;
	folio *late_puts[RECLAIM_BATCH];
	unsigned nr_late = 0;
	while (scanned < count && !list_empty(src) && nr_late < RECLAIM_BATCH) {
		folio *f = lru_entry_folio(src->prev);
		unsigned nr = folio_nr_pages(f);
		unsigned zi = page_zone(&f->head) - contig_page_data.node_zones;
		// Folios of zones above reclaim_idx do not count as scanned, so they do not use up the
		// caller's budget. After 32768 skips they are handled like any other folio, which bounds
		// the walk under the lock.
		if (int(zi) > rr->reclaim_idx && nr_skipped < 32768) {
			list_move(&f->head.lru, &skipped);
			skipped_pages[zi] += nr;
			nr_skipped++;
			continue;
		}
		// Counted in pages, not folios, so the last folio can overshoot: with count 32 and 31
		// pages scanned, a 16-page folio brings the total to 47.
		scanned += nr;
		if ((!(rr->flags & RR_MAY_UNMAP) && folio_is_mapped(f)) || !folio_try_get(f)) {
			list_move(&f->head.lru, &unwanted);
			continue;
		}
		// Someone else has already claimed this folio for isolation. The reference just taken must
		// be given back, but only later, and the size of late_puts is why the loop also stops at
		// RECLAIM_BATCH such folios.
		if (!folio_lru_bit_take(f)) {
			late_puts[nr_late++] = f;
			list_move(&f->head.lru, &unwanted);
			continue;
		}
		folio_lru_unlink_locked(f);
		// Adding at the head while walking from the tail keeps the order, so reclaim, which takes
		// from the tail of this list, sees the oldest folio first.
		list_add(&f->head.lru, out);
		taken += nr;
	}
	// Both lists rejoin at the head, away from the tail where walks start, so the next walk does
	// not meet the same unusable folios first.
	list_splice(&unwanted, src);
	list_splice(&skipped, src);
	for (unsigned i = 0; i < MAX_NR_ZONES; i++)
		if (skipped_pages[i])
			vm_event_count(i == ZONE_MOVABLE ? VE_PGSKIP_MOVABLE : VE_PGSKIP_NORMAL,
				       skipped_pages[i]);
	*scanned_out = scanned;
	/* Released after the lock: a last reference frees the folio, which takes it. */
	if (nr_late) {
		spin_unlock_irq(&node_lru_lists.lock);
		for (unsigned i = 0; i < nr_late; i++)
			folio_put(late_puts[i]);
		spin_lock_irq(&node_lru_lists.lock);
	}
	return taken;
}

void count_reclaimer(node_stat_item kswapd_item, node_stat_item direct_item, unsigned long n)
{
	node_stat_add(&contig_page_data,
		      (get_current()->flags & TF_KSWAPD) ? kswapd_item : direct_item, long(n));
}

// Throttles, isolates under the lock, reclaims without it, puts the rest back and then feeds the
// statistics. Returns the number of pages freed.
unsigned long lru_shrink_inactive_list(int kind, unsigned long count, reclaim_request *rr)
{
	bool file = kind == LRU_INACTIVE_FILE;
	bool kswapd = get_current()->flags & TF_KSWAPD;
	for (bool waited = false;;) {
		// Adding kind to the first item relies on the node's list counters standing in the same
		// order as the list kinds.
		unsigned long inactive = static_cast<unsigned long>(
		    global_node_page_state(node_stat_item(int(NS_NR_INACTIVE_ANON) + kind)));
		unsigned long isolated = static_cast<unsigned long>(
		    global_node_page_state(file ? NS_NR_ISOLATED_FILE : NS_NR_ISOLATED_ANON));
		// Requests that may do both I/O and filesystem work are held to an eighth of the inactive
		// pages: with 800 inactive they wait above 100 isolated, while restricted requests wait
		// only above 800. The restricted ones can thus pass while the others are waiting.
		if ((rr->gfp_mask & (__GFP_IO | __GFP_FS)) == (__GFP_IO | __GFP_FS))
			inactive >>= 3;
		if (isolated <= inactive || kswapd || waited) {
			wake_up_all(&node_reclaim.reclaim_wait[THROTTLE_ISOLATED]);
			break;
		}
		reclaim_throttle_wait(&contig_page_data, THROTTLE_ISOLATED);
		waited = true;
		// A dying task gets a non-zero result although nothing was freed, so it does not look like
		// a failed attempt. rr->nr_reclaimed is not changed.
		if (signal_fatal_pending(get_current()))
			return RECLAIM_BATCH;
	}
	LIST_HEAD(taken_list);
	// Folios still in this CPU's add batch are on no list yet, so the walk would miss them.
	lru_drain_local_batches();
	unsigned long scanned, taken;
	{
		spin_lock_irq(&node_lru_lists.lock);
		taken = lru_isolate_from_list(count, kind, &taken_list, rr, &scanned);
		spin_unlock_irq(&node_lru_lists.lock);
	}
	isolated_add(file, long(taken));
	count_reclaimer(NS_PGSCAN_KSWAPD, NS_PGSCAN_DIRECT, scanned);
	node_stat_add(&contig_page_data, file ? NS_PGSCAN_FILE : NS_PGSCAN_ANON, long(scanned));
	rr->nr_scanned += scanned;
	// This return also protects the flusher test below: with nothing taken, unqueued_dirty and
	// taken would both be 0 and the flushers would be woken for no reason.
	if (!taken)
		return 0;
	reclaim_list_stats st = {};
	// reclaim_isolated_folios adds every folio it locks to nr_scanned, but these pages were
	// counted at isolation. Restoring the value keeps 32 scanned pages from being reported as up
	// to 64.
	unsigned long scanned_before = rr->nr_scanned;
	unsigned long reclaimed =
	    reclaim_isolated_folios(&taken_list, &contig_page_data, rr, &st, false);
	rr->nr_scanned = scanned_before;
	(void)lru_putback_isolated(&node_lru_lists, &taken_list);
	isolated_add(file, -long(taken));
	count_reclaimer(NS_PGSTEAL_KSWAPD, NS_PGSTEAL_DIRECT, reclaimed);
	node_stat_add(&contig_page_data, file ? NS_PGSTEAL_FILE : NS_PGSTEAL_ANON, long(reclaimed));
	node_stat_add(&contig_page_data, file ? NS_PGROTATE_FILE : NS_PGROTATE_ANON,
		      long(taken - reclaimed));
	rr->nr_reclaimed += reclaimed;
	/* Every page taken was dirty with no writeback queued: the flushers have work. */
	if (st.unqueued_dirty == taken)
		writeback_wake_all_flushers(WB_REASON_VMSCAN);
	rr->fb_dirty += st.dirty;
	rr->fb_congested += st.congested;
	rr->fb_writeback += st.writeback;
	rr->fb_immediate += st.immediate;
	rr->fb_taken += taken;
	return reclaimed;
}

// Ages the active list: most folios move to the inactive list even when referenced, and the
// reference counts again there. It frees nothing for the caller, hence the result 0.
unsigned long lru_shrink_active_list(int kind, unsigned long count, reclaim_request *rr)
{
	bool file = kind == LRU_ACTIVE_FILE;
	LIST_HEAD(taken_list);
	LIST_HEAD(keep_active);
	LIST_HEAD(to_inactive);
	lru_drain_local_batches();
	unsigned long scanned, taken;
	{
		spin_lock_irq(&node_lru_lists.lock);
		taken = lru_isolate_from_list(count, kind, &taken_list, rr, &scanned);
		spin_unlock_irq(&node_lru_lists.lock);
	}
	isolated_add(file, long(taken));
	node_stat_add(&contig_page_data, NS_PGREFILL, long(scanned));
	unsigned long rotated = 0, deactivated = 0;
	while (!list_empty(&taken_list)) {
		folio *f = lru_entry_folio(taken_list.prev);
		list_del(&f->head.lru);
		// An unevictable folio travels on keep_active only to reach lru_putback_isolated, which
		// sends such folios through folio_putback_to_lru.
		if (!folio_can_be_evicted(f)) {
			list_add(&f->head.lru, &keep_active);
			continue;
		}
		u32 area_flags = 0;
		int refs = folio_count_referenced(f, false, &area_flags);
		// Only referenced file pages mapped executable stay active, so that running code is not
		// pushed out by streams of file data.
		if (refs > 0 && file && (area_flags & VM_EXEC)) {
			rotated += folio_nr_pages(f);
			list_add(&f->head.lru, &keep_active);
			continue;
		}
		// PG_active must be cleared before the putback, which reads it. PG_workingset records that
		// the folio was once active.
		folio_clear_flag(f, PG_active);
		folio_set_flag(f, PG_workingset);
		deactivated += folio_nr_pages(f);
		list_add(&f->head.lru, &to_inactive);
	}
	(void)lru_putback_isolated(&node_lru_lists, &keep_active);
	(void)lru_putback_isolated(&node_lru_lists, &to_inactive);
	isolated_add(file, -long(taken));
	vm_event_count(VE_PGDEACTIVATE, deactivated);
	node_stat_add(&contig_page_data, file ? NS_PGROTATE_FILE : NS_PGROTATE_ANON, long(rotated));
	return 0;
}

/* Puts every folio of a private list back through the add batch. */
void putback_all(list_head *list)
{
	// Each folio is unlinked before it is put back, because the add path uses the same lru field.
	while (!list_empty(list)) {
		folio *f = lru_entry_folio(list->next);
		list_del(&f->head.lru);
		folio_putback_to_lru(f);
	}
}

} // namespace

extern "C" {

unsigned long lru_shrink_list(int kind, unsigned long count, reclaim_request *rr)
{
	if (kind == LRU_ACTIVE_ANON || kind == LRU_ACTIVE_FILE)
		return lru_shrink_active_list(kind, count, rr);
	return lru_shrink_inactive_list(kind, count, rr);
}

// Takes folios that are off the LRU lists and carry an isolation reference. Freed folios vanish
// from list; the others are returned on it, still isolated, and the caller must put them back. The
// node argument is unused, and st is reset here, so callers need not clear it.
unsigned long reclaim_isolated_folios(list_head *list, pglist_data *, reclaim_request *rr,
				      reclaim_list_stats *st, bool ignore_references)
{
	LIST_HEAD(ret);
	unsigned long freed = 0;
	bool kswapd = get_current()->flags & TF_KSWAPD;
	*st = {};
	while (!list_empty(list)) {
		folio *f = lru_entry_folio(list->prev);
		list_del(&f->head.lru);
		// Only a trylock: one busy folio must not stall the whole list. A folio that cannot be
		// locked is kept without being counted as scanned.
		bool locked = folio_trylock(f);
		unsigned nr = folio_nr_pages(f);
		// A snapshot from before the unmap. Compared with PG_swapbacked afterwards, it shows a
		// folio that stopped being lazily freeable in between.
		bool lazyfree = folio_is_lazyfree(f);
		/* Anonymous, or a swap-cache folio with no mapping (a tmpfs page written out). */
		bool anon_backed = folio_test_flag(f, PG_swapbacked) &&
				   (folio_test_anon(f) || folio_test_flag(f, PG_swapcache));
		page_cache_mapping *m = folio_mapping(f);
		if (!locked)
			goto keep;
		rr->nr_scanned += nr;
		if (!folio_can_be_evicted(f))
			goto activate;
		if (folio_is_mapped(f) && !(rr->flags & RR_MAY_UNMAP))
			goto keep_locked;
		{
			// Anonymous and lazily freed folios leave both flags false and so never enter the file
			// writeback accounting here.
			bool dirty = false, writeback = false;
			if (!anon_backed && !lazyfree) {
				dirty = folio_test_flag(f, PG_dirty);
				writeback = folio_test_flag(f, PG_writeback);
				/* Private data may know better (buffers under I/O of a clean
				 * folio). */
				if (folio_test_flag(f, PG_private) && m && m->ops &&
				    m->ops->report_dirty_writeback)
					m->ops->report_dirty_writeback(f, &dirty, &writeback);
			}
			if (dirty || writeback)
				st->dirty += nr;
			if (dirty && !writeback)
				st->unqueued_dirty += nr;
			// Tested before PG_reclaim is set below, so a folio counts as congested only from its
			// second meeting on. A one-page folio first adds 1 to writeback and gets the mark; if
			// kswapd meets it again still under writeback with NODE_WRITEBACK_MARK set, it adds 1
			// to congested and 1 to immediate.
			if (writeback && folio_test_flag(f, PG_reclaim))
				st->congested += nr;
			if (writeback) {
				if (kswapd && folio_test_flag(f, PG_reclaim) &&
				    (node_reclaim.flags & NODE_WRITEBACK_MARK)) {
					st->immediate += nr;
				} else {
					folio_set_flag(f, PG_reclaim);
					st->writeback += nr;
				}
				// Activated rather than kept, so the tail of the inactive list does not fill with
				// folios that cannot be freed until their I/O ends.
				goto activate;
			}
		}
		if (!ignore_references) {
			switch (check_references(f, st)) {
			case REF_ACTIVATE:
				goto activate;
			case REF_KEEP:
				goto keep_locked;
			case REF_RECLAIM:
				break;
			}
		}
		// A pinned folio is turned away before a slot is spent on it. Without __GFP_IO the folio
		// could not be written, so no slot is taken either.
		if (anon_backed && !folio_test_flag(f, PG_swapcache)) {
			if (!(rr->gfp_mask & __GFP_IO) || folio_maybe_pinned(f))
				goto keep_locked;
			/* No swap slot can be had: the folio stays in memory. */
			if (slot_alloc_folio(f))
				goto activate;
			// The new slot holds no data yet. Without the dirty flag the folio would pass as clean
			// below and its contents would be lost.
			folio_set_flag(f, PG_dirty);
		}
		if (folio_is_mapped(f)) {
			u32 flags = nr > 1 ? UNMAP_SPLIT_HUGE : 0;
			folio_unmap_all(f, flags);
			if (folio_is_mapped(f)) {
				st->unmap_fail += nr;
				if (lazyfree && folio_test_flag(f, PG_swapbacked))
					st->lazyfree_fail += nr;
				goto activate;
			}
		}
		// The earlier pin test covered only anonymous folios without a slot. Here the mappings are
		// gone, so the references they held no longer raise the count.
		if (folio_maybe_pinned(f))
			goto activate;
		if (folio_test_flag(f, PG_dirty)) {
			if (!folio_test_anon(f) && !folio_test_flag(f, PG_swapbacked)) {
				/* File pages are written by their flushers, never by reclaim. */
				node_stat_add(&contig_page_data, NS_NR_VMSCAN_IMMEDIATE_RECLAIM,
					      long(nr));
				// The mark lets a later pass that finds this folio under writeback count it as
				// congested.
				folio_set_flag(f, PG_reclaim);
				goto activate;
			}
			if (!lazyfree) {
				bool tmpfs_page =
				    !anon_backed && m && m->host && inode_is_tmpfs(m->host);
				// For a 4-page folio the count must be exactly 5: one reference per page from the
				// page cache and one from isolation.
				if (tmpfs_page) {
					/* Only the page cache and this walk may hold it. */
					if (!(rr->gfp_mask & __GFP_FS) ||
					    !(rr->flags & RR_MAY_WRITEPAGE) ||
					    folio_ref_count(f) != int(nr) + 1)
						goto keep_locked;
				} else if (!anon_backed || !folio_test_flag(f, PG_swapcache)) {
					goto activate;
				}
				/*
				 * Out to its swap slot (a tmpfs folio leaves its file for one);
				 * a clean copy is freed by a later pass.
				 */
				folio_clear_flag(f, PG_dirty);
				// Set before the write starts, since the I/O may end before the call returns. It
				// is taken off again below when no writeback is running.
				folio_set_flag(f, PG_reclaim);
				swap_io_plug plug = {};
				// The two writers give up the folio lock unless they return WRITEOUT_ACTIVATE.
				// That is why that result goes to activate, which unlocks, while the other results
				// must win the lock again or leave through keep, which does not.
				int res = tmpfs_page ? tmpfs_writeout(f, &plug)
						     : swap_write_folio_out(&plug, f);
				swap_write_submit(&plug);
				/* Also the read-ahead mark: only writeback keeps it. */
				if (res == WRITEOUT_ACTIVATE || !folio_test_flag(f, PG_writeback))
					folio_clear_flag(f, PG_reclaim);
				if (res == WRITEOUT_ACTIVATE)
					goto activate;
				node_stat_add(&contig_page_data, NS_NR_VMSCAN_WRITE, long(nr));
				if (folio_test_flag(f, PG_writeback) ||
				    folio_test_flag(f, PG_dirty) || !folio_trylock(f))
					goto keep;
				// The folio was unlocked for a while, so what was established before the write has
				// to be checked again.
				if (!folio_test_flag(f, PG_swapcache) || folio_is_mapped(f))
					goto keep_locked;
				if (tmpfs_page) {
					/* Now a swap-cache folio like an anonymous one. */
					anon_backed = true;
					// With m cleared and anon_backed set, the folio is detached from the swap
					// cache below and not from the file it has left.
					m = nullptr;
				}
			}
		}
		if (folio_test_flag(f, PG_private) || folio_test_flag(f, PG_private_2) ||
		    (m && mapping_flag(m, MAPPING_BIT_RELEASE_ALWAYS))) {
			if (!filemap_release_folio(f, rr->gfp_mask))
				goto activate;
			// The folio has lost its mapping and only the isolation reference remains, so there is
			// nothing to detach from. If another reference appears before the decrement, its
			// holder frees the folio, and the pages still count as freed.
			if (!f->head.mapping && folio_ref_count(f) == 1) {
				folio_unlock(f);
				if (page_ref_dec_and_test(&f->head)) {
					free_frozen(f);
					freed += nr;
				} else {
					freed += nr;
				}
				continue;
			}
		}
		if (folio_is_lazyfree(f)) {
			// Swapping the count from 1 to 0 succeeds only when isolation holds the sole
			// reference. At 0, folio_try_get can no longer succeed, so nobody can pick the folio
			// up while it is being freed.
			int one = 1;
			if (!__atomic_compare_exchange_n(&f->head._refcount, &one, 0, false,
							 __ATOMIC_ACQ_REL, __ATOMIC_RELAXED))
				goto keep_locked;
			vm_event_count(VE_PGLAZYFREED, nr);
		} else if (anon_backed && folio_test_flag(f, PG_swapcache)) {
			if (!swap_cache_detach_clean(f))
				goto keep_locked;
		} else if (!m || !folio_detach_from_mapping(m, f, true)) {
			goto keep_locked;
		}
		folio_unlock(f);
		freed += nr;
		free_frozen(f);
		continue;
	// The three labels fall through into each other. Jumps to activate and keep_locked need the
	// folio lock held, because it is released below; jumps to keep need it not held.
	activate:
		/* Swap more than half used (or a locked page): the kept copy gives its slot back.
		 */
		if (folio_test_flag(f, PG_swapcache) &&
		    (swap_half_used() || folio_test_flag(f, PG_mlocked)))
			(void)swap_cache_release_folio(f);
		if (!folio_test_flag(f, PG_mlocked)) {
			// An mlocked folio is kept without PG_active. In activated, slot 0 counts swap-backed
			// pages and slot 1 the others.
			folio_set_flag(f, PG_active);
			st->activated[folio_test_flag(f, PG_swapbacked) ? 0 : 1] += nr;
		}
	keep_locked:
		folio_unlock(f);
	keep:
		list_add(&f->head.lru, &ret);
	}
	vm_event_count(VE_PGACTIVATE, st->activated[0] + st->activated[1]);
	list_splice(&ret, list);
	return freed;
}

// Returns the number of pages detached, or 0 when the folio is still in use. On success the count
// is set to 1, and that reference belongs to the caller.
int folio_remove_from_mapping(page_cache_mapping *m, folio *f)
{
	if (!folio_detach_from_mapping(m, f, false))
		return 0;
	set_page_count(&f->head, 1);
	return int(folio_nr_pages(f));
}

void folio_putback_to_lru(folio *f)
{
	// The isolation reference is dropped only after the add; dropped first, it could be the last
	// one and free the folio.
	folio_add_lru(f);
	folio_put(f);
}

// Empties list and uses up one reference of each folio. Must be called without lru->lock, which is
// taken here and released at times during the walk. Returns the pages placed on lists here,
// without those freed or sent through the add batch.
unsigned long lru_putback_isolated(node_lru *lru, list_head *list) NO_THREAD_SAFETY_ANALYSIS
{
	unsigned long moved = 0;
	folio *to_free[RECLAIM_BATCH];
	unsigned nr_free = 0;
	spin_lock_irq(&lru->lock);
	while (!list_empty(list)) {
		folio *f = lru_entry_folio(list->next);
		list_del(&f->head.lru);
		if (!folio_can_be_evicted(f)) {
			// folio_putback_to_lru may need this lock itself. The loop looks at the list head
			// afresh each round, and list is private to the caller, so releasing the lock here
			// loses nothing.
			spin_unlock_irq(&lru->lock);
			folio_putback_to_lru(f);
			spin_lock_irq(&lru->lock);
			continue;
		}
		if (page_ref_dec_and_test(&f->head)) {
			folio_clear_flag(f, PG_active);
			folio_clear_flag(f, PG_unevictable);
			to_free[nr_free++] = f;
			// Freeing has to happen without the lock, so dead folios are gathered and released in
			// groups that fit the array.
			if (nr_free == RECLAIM_BATCH - 1) {
				spin_unlock_irq(&lru->lock);
				for (unsigned i = 0; i < nr_free; i++)
					free_frozen(to_free[i]);
				nr_free = 0;
				spin_lock_irq(&lru->lock);
			}
			continue;
		}
		folio_set_flag(f, PG_lru);
		folio_lru_add_locked(f);
		if (folio_test_flag(f, PG_active))
			nonresident_age_advance(folio_nr_pages(f));
		moved += folio_nr_pages(f);
	}
	spin_unlock_irq(&lru->lock);
	for (unsigned i = 0; i < nr_free; i++)
		free_frozen(to_free[i]);
	return moved;
}

// Reclaims a caller's list regardless of recent references and puts back whatever survives, so the
// list is empty on return. All zones are allowed.
unsigned long reclaim_isolated_list(list_head *list, pglist_data *pgdat)
{
	reclaim_request rr = {};
	rr.gfp_mask = GFP_KERNEL;
	rr.flags = RR_MAY_WRITEPAGE | RR_MAY_UNMAP | RR_MAY_SWAP;
	rr.reclaim_idx = MAX_NR_ZONES - 1;
	reclaim_list_stats st;
	unsigned long freed = reclaim_isolated_folios(list, pgdat, &rr, &st, true);
	putback_all(list);
	return freed;
}

unsigned long reclaim_cold_folios(list_head *list)
{
	if (list_empty(list))
		return 0;
	task_struct *me = get_current();
	// The earlier state of the flag is remembered, so a caller that already runs with TF_MEMALLOC
	// keeps it after the return.
	bool was = me->flags & TF_MEMALLOC;
	me->flags |= TF_MEMALLOC;
	LIST_HEAD(mine);
	while (!list_empty(list)) {
		folio *f = lru_entry_folio(list->next);
		// Folios that survive then return to the inactive list rather than the active one.
		folio_clear_flag(f, PG_active);
		list_move_tail(&f->head.lru, &mine);
	}
	unsigned long freed = reclaim_isolated_list(&mine, &contig_page_data);
	if (!was)
		me->flags &= ~TF_MEMALLOC;
	return freed;
}

// Frees only clean, evictable file folios. Everything else stays on list, and so do clean ones
// that could not be freed; all remain isolated for the caller.
unsigned long reclaim_clean_page_cache_list(zone *, list_head *list)
{
	LIST_HEAD(clean);
	// The next entry is fetched before the body runs, because list_move relinks e into another
	// list.
	for (list_head *e = list->next, *n = e->next; e != list; e = n, n = e->next) {
		folio *f = lru_entry_folio(e);
		// For typed pages the top 8 bits of _mapcount hold the type. Such pages are passed over
		// before any folio flag is read.
		u8 type = page_has_type(&f->head) ? u8(u32(f->head._mapcount) >> 24) : 0;
		if (type == PAGE_TYPE_HUGETLB || type == PAGE_TYPE_OFFLINE)
			continue;
		if (folio_test_anon(f) || folio_test_flag(f, PG_swapbacked) ||
		    folio_test_flag(f, PG_dirty) || !folio_can_be_evicted(f))
			continue;
		folio_clear_flag(f, PG_active);
		list_move(&f->head.lru, &clean);
	}
	reclaim_request rr = {};
	rr.gfp_mask = GFP_KERNEL;
	// Neither writing nor swapping is allowed. A folio that becomes dirty after the filter is
	// activated and comes back on the list.
	rr.flags = RR_MAY_UNMAP;
	rr.reclaim_idx = MAX_NR_ZONES - 1;
	task_struct *me = get_current();
	bool was = me->flags & TF_MEMALLOC;
	me->flags |= TF_MEMALLOC;
	reclaim_list_stats st;
	unsigned long freed = reclaim_isolated_folios(&clean, &contig_page_data, &rr, &st, true);
	if (!was)
		me->flags &= ~TF_MEMALLOC;
	list_splice(&clean, list);
	// Only the freed pages leave the isolated count; the kept ones are still isolated on the
	// caller's list.
	node_stat_add(&contig_page_data, NS_NR_ISOLATED_FILE, -long(freed));
	node_stat_add(&contig_page_data, NS_NR_ISOLATED_FILE, -long(st.lazyfree_fail));
	node_stat_add(&contig_page_data, NS_NR_ISOLATED_ANON, long(st.lazyfree_fail));
	return freed;
}

void lru_rescue_evictable_batch(folio_batch *batch) NO_THREAD_SAFETY_ANALYSIS
{
	unsigned long scanned = 0, rescued = 0;
	for (unsigned i = 0; i < batch->nr; i++) {
		folio *f = batch->folios[i];
		unsigned nr = folio_nr_pages(f);
		scanned += nr;
		// Without the bit the folio is isolated or not on a list, and whoever has it decides where
		// it goes. Its pages still count as scanned.
		if (!folio_lru_bit_take(f))
			continue;
		spin_lock_irq(&node_lru_lists.lock);
		if (folio_test_flag(f, PG_unevictable) && folio_can_be_evicted(f)) {
			// The folio is unlinked while PG_unevictable is still set and added after it is
			// cleared, so each call sees the flags that match the list it works on.
			folio_lru_unlink_locked(f);
			folio_clear_flag(f, PG_unevictable);
			folio_lru_add_locked(f);
			rescued += nr;
		}
		// The bit was taken above, so it is given back even when the folio was not moved;
		// otherwise nobody could isolate it again.
		folio_set_flag(f, PG_lru);
		spin_unlock_irq(&node_lru_lists.lock);
	}
	vm_event_count(VE_UNEVICTABLE_PGS_SCANNED, scanned);
	vm_event_count(VE_UNEVICTABLE_PGS_RESCUED, rescued);
}
}
