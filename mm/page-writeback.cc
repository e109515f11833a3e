/*
 * Folio dirty and writeback state: every transition keeps the folio bits,
 * the index tags and the node, zone and device counters in step (under
 * the index lock with interrupts off, since writeback ends in interrupt
 * context), and the iterator that hands a mapping's writepages its dirty
 * folios, locked and cleaned for I/O, in batches of 31.
 */
#include <asm/current.h>
#include <asm/irqflags.h>
#include <asm/thread_info.h>
#include <norva/backing-dev.h>
#include <norva/bug.h>
#include <norva/fs.h>
#include <norva/jiffies.h>
#include <norva/lru.h>
#include <norva/mm.h>
#include <norva/pagemap.h>
#include <norva/preempt.h>
#include <norva/rmap.h>
#include <norva/sched.h>
#include <norva/vmstat.h>
#include <norva/writeback.h>

#include "page-writeback_internal.h"

namespace
{

/* Tagging lets the index lock go after this many entries. */
constexpr unsigned TAG_BATCH = 4096;
/* A hard interrupt, a non-maskable exception or a soft interrupt being served. */
constexpr u32 SERVING_INTERRUPT = PCOUNT_HARDIRQ_MASK | PCOUNT_NMI | PCOUNT_SOFTIRQ;

void node_add(node_stat_item item, long nr)
{
	node_stat_add(&contig_page_data, item, nr);
}

void write_pending_add(folio *f, long nr)
{
	zone_stat_add(page_zone(&f->head), NR_ZONE_WRITE_PENDING, nr);
}

bdi_writeback_context *folio_wb(folio *f)
{
	return &inode_to_bdi(folio_mapping(f)->host)->wb;
}

// Mappings that opt out of writeback tags have neither index marks nor per-device writeback counts
// kept for them; the start and end paths must agree on this test.
bool keeps_tags(page_cache_mapping *m)
{
	return !mapping_flag(m, MAPPING_BIT_NO_WB_TAGS);
}

/* The counters of a folio becoming dirty (the device does writeback). */
void folio_account_dirtied(folio *f, page_cache_mapping *m)
{
	if (!mapping_can_writeback(m))
		return;
	long nr = folio_nr_pages(f);
	bdi_writeback_context *wb = &inode_to_bdi(m->host)->wb;
	node_add(NS_NR_DIRTY, nr);
	if (folio_test_flag(f, PG_dropbehind))
		wb->stat[WB_DROPBEHIND_DIRTY] += nr;
	write_pending_add(f, nr);
	node_add(NS_NR_DIRTIED, nr);
	wb->stat[WB_RECLAIMABLE] += nr;
	wb->stat[WB_DIRTIED] += nr;
	get_current()->dirtied_pages += nr;
	dirtied_pages_count(nr);
}

/* The counters of a dirty folio leaving the dirty state without I/O being undone. */
void folio_account_cleaned(folio *f, bdi_writeback_context *wb)
{
	long nr = folio_nr_pages(f);
	node_add(NS_NR_DIRTY, -nr);
	if (folio_test_flag(f, PG_dropbehind))
		wb->stat[WB_DROPBEHIND_DIRTY] -= nr;
	write_pending_add(f, -nr);
	wb->stat[WB_RECLAIMABLE] -= nr;
}

// Returns whether the bit was set before. Of several racing callers just one sees true, and that
// one does the accounting.
bool test_and_clear(folio *f, unsigned bit)
{
	return __atomic_fetch_and(&f->head.flags, ~(1ul << bit), __ATOMIC_ACQ_REL) & (1ul << bit);
}

bool test_and_set(folio *f, unsigned bit)
{
	return __atomic_fetch_or(&f->head.flags, 1ul << bit, __ATOMIC_ACQ_REL) & (1ul << bit);
}

// Such walks follow PC_TAG_TOWRITE, a snapshot of the dirty folios, so folios dirtied during the
// walk cannot prolong it without end.
bool walks_tagged(const writeback_request *req)
{
	return req->integrity == WB_DATA_INTEGRITY || (req->flags & WBR_TAGGED);
}

} // namespace

extern "C" {

bool noop_dirty_folio(page_cache_mapping *, folio *f)
{
	if (folio_test_flag(f, PG_dirty))
		return false;
	return !test_and_set(f, PG_dirty);
}

void folio_mark_dirty_in_mapping(folio *f, page_cache_mapping *m, bool warn)
{
	unsigned long irq = spin_lock_irqsave_flags(&m->index.xa_lock);
	// The mapping is tested under the index lock because truncation may have removed the folio
	// since its dirty bit was set; a removed folio must be neither counted nor tagged.
	if (f->head.mapping) {
		WARN_ON_ONCE(warn && !folio_test_flag(f, PG_uptodate));
		folio_account_dirtied(f, m);
		xa_set_mark_locked(&m->index, f->head.file_index, PC_TAG_DIRTY);
	}
	spin_unlock_irqrestore(&m->index.xa_lock, irq);
}

// Sets the dirty bit first, so a folio that is already dirty is not counted or tagged twice.
// Returns true when this call made it dirty.
bool filemap_dirty_folio(page_cache_mapping *m, folio *f)
{
	if (test_and_set(f, PG_dirty))
		return false;
	folio_mark_dirty_in_mapping(f, m, !folio_test_flag(f, PG_private));
	if (m->host)
		__mark_inode_dirty(m->host, I_DIRTY_PAGES);
	return true;
}

bool folio_mark_dirty(folio *f)
{
	page_cache_mapping *m = folio_mapping(f);
	if (m) {
		// PG_reclaim asks for rotation to the LRU tail when writeback ends; a folio being dirtied
		// again is in use and should not be sent there.
		if (folio_test_flag(f, PG_reclaim))
			folio_clear_flag(f, PG_reclaim);
		if (m->ops && m->ops->dirty_folio)
			return m->ops->dirty_folio(m, f);
		return filemap_dirty_folio(m, f);
	}
	return noop_dirty_folio(m, f);
}

bool folio_mark_dirty_lock(folio *f)
{
	folio_lock(f);
	bool ret = folio_mark_dirty(f);
	folio_unlock(f);
	return ret;
}

bool set_page_dirty(page *p)
{
	return folio_mark_dirty(page_folio(p));
}

bool set_page_dirty_lock(page *p)
{
	return folio_mark_dirty_lock(page_folio(p));
}

// Gives a folio back to the dirty state when writepages could not write it. The DIRTIED totals are
// lowered again because the data was counted when first dirtied: a folio of 4 pages goes up by 4
// and down by 4 here.
bool folio_redirty_for_writepage(writeback_request *req, folio *f)
{
	page_cache_mapping *m = folio_mapping(f);
	long nr = folio_nr_pages(f);
	req->skipped_pages += s32(nr);
	bool ret = filemap_dirty_folio(m, f);
	if (mapping_can_writeback(m)) {
		get_current()->dirtied_pages -= nr;
		node_add(NS_NR_DIRTIED, -nr);
		inode_to_bdi(m->host)->wb.stat[WB_DIRTIED] -= nr;
	}
	return ret;
}

// Takes the dirty state from a locked folio before its I/O and returns whether there was something
// to write. PC_TAG_DIRTY stays in the index until __folio_start_writeback clears it.
bool folio_clear_dirty_for_io(folio *f)
{
	BUG_ON(!folio_test_flag(f, PG_locked));
	page_cache_mapping *m = folio_mapping(f);
	if (!m || !mapping_can_writeback(m))
		return test_and_clear(f, PG_dirty);
	// Writes through page tables may not have reached the folio's dirty bit yet. folio_mkclean
	// write-protects the mappings and folio_mark_dirty carries their state over, before the bit is
	// cleared; in the other order such a write could be lost.
	if (folio_mkclean(f))
		folio_mark_dirty(f);
	if (!test_and_clear(f, PG_dirty))
		return false;
	unsigned long irq = arch_local_irq_save();
	folio_account_cleaned(f, folio_wb(f));
	arch_local_irq_restore(irq);
	return true;
}

bool clear_page_dirty_for_io(page *p)
{
	return folio_clear_dirty_for_io(page_folio(p));
}

void folio_undo_dirty_accounting(folio *f, bdi_writeback_context *wb)
{
	folio_account_cleaned(f, wb);
}

// Drops the dirty state without writing, for data that is no longer wanted. The counters are taken
// back just when this call cleared the bit.
void __folio_cancel_dirty(folio *f)
{
	page_cache_mapping *m = folio_mapping(f);
	if (m && mapping_can_writeback(m)) {
		if (test_and_clear(f, PG_dirty)) {
			unsigned long irq = arch_local_irq_save();
			folio_undo_dirty_accounting(f, folio_wb(f));
			arch_local_irq_restore(irq);
		}
	} else {
		folio_clear_flag(f, PG_dirty);
	}
}

void __folio_start_writeback(folio *f, bool keep_towrite)
{
	page_cache_mapping *m = folio_mapping(f);
	long nr = folio_nr_pages(f);
	if (m && keeps_tags(m)) {
		bdi_writeback_context *wb = folio_wb(f);
		unsigned long irq = spin_lock_irqsave_flags(&m->index.xa_lock);
		BUG_ON(test_and_set(f, PG_writeback));
		// Sampled before the folio's own mark is set: the first folio under writeback in a mapping
		// adds its inode to the device count and to the superblock's tracking.
		bool was_tagged = xa_marked(&m->index, PC_TAG_WRITEBACK);
		xa_set_mark_locked(&m->index, f->head.file_index, PC_TAG_WRITEBACK);
		if (mapping_can_writeback(m)) {
			wb->stat[WB_WRITEBACK] += nr;
			if (!was_tagged)
				atomic_inc(&wb->writeback_inodes);
		}
		if (!was_tagged && m->host)
			sb_track_inode_writeback(m->host);
		// If the folio was dirtied again since it was cleaned for I/O, its dirty mark must stay,
		// or the next walk would not find it.
		if (!folio_test_flag(f, PG_dirty))
			__xa_clear_mark(&m->index, f->head.file_index, PC_TAG_DIRTY);
		if (!keep_towrite)
			__xa_clear_mark(&m->index, f->head.file_index, PC_TAG_TOWRITE);
		spin_unlock_irqrestore(&m->index.xa_lock, irq);
	} else {
		BUG_ON(test_and_set(f, PG_writeback));
	}
	node_add(NS_NR_WRITEBACK, nr);
	write_pending_add(f, nr);
}

// Undoes __folio_start_writeback and returns whether somebody waits on the folio. The last folio
// of a mapping to finish also takes the inode off the device count and the superblock's tracking.
bool folio_clear_writeback_state(folio *f)
{
	page_cache_mapping *m = folio_mapping(f);
	long nr = folio_nr_pages(f);
	unsigned long old;
	if (m && keeps_tags(m)) {
		bdi_writeback_context *wb = folio_wb(f);
		unsigned long irq = spin_lock_irqsave_flags(&m->index.xa_lock);
		// The exchange clears PG_writeback and fetches PG_waiters in one atomic step, so no waiter
		// can slip in between. It relies on the bit being set, which the BUG_ON below checks.
		old = __atomic_fetch_xor(&f->head.flags, 1ul << PG_writeback, __ATOMIC_ACQ_REL);
		__xa_clear_mark(&m->index, f->head.file_index, PC_TAG_WRITEBACK);
		bool last = !xa_marked(&m->index, PC_TAG_WRITEBACK);
		if (mapping_can_writeback(m)) {
			wb->stat[WB_WRITEBACK] -= nr;
			wb->stat[WB_WRITTEN] += nr;
			wb_writeout_completed(wb, nr);
			if (last)
				atomic_dec(&wb->writeback_inodes);
		}
		if (last && m->host)
			sb_untrack_inode_writeback(m->host);
		spin_unlock_irqrestore(&m->index.xa_lock, irq);
	} else {
		old = __atomic_fetch_xor(&f->head.flags, 1ul << PG_writeback, __ATOMIC_ACQ_REL);
	}
	BUG_ON(!(old & (1ul << PG_writeback)));
	node_add(NS_NR_WRITEBACK, -nr);
	write_pending_add(f, -nr);
	node_add(NS_NR_WRITTEN, nr);
	return old & (1ul << PG_waiters);
}

void folio_end_writeback_no_dropbehind(folio *f)
{
	// The rotation comes before PG_writeback is cleared, so the folio is already at the tail when
	// reclaim may take it.
	if (test_and_clear(f, PG_reclaim))
		folio_rotate_to_tail(f);
	if (folio_clear_writeback_state(f))
		folio_bit_wake(f, PG_writeback);
}

// Drops a folio from the cache once its write is done, if it was marked for that. It gives up when
// called from an interrupt or when the folio lock is taken, leaving the mark in place.
void folio_end_dropbehind(folio *f)
{
	if (!folio_test_flag(f, PG_dropbehind) || (u32(preempt_count()) & SERVING_INTERRUPT))
		return;
	if (!folio_trylock(f))
		return;
	// The order of tests matters: PG_dropbehind is cleared only after the folio proves neither
	// dirty nor under writeback, so a folio dirtied again keeps its mark for the next write.
	if (!folio_test_flag(f, PG_dirty) && !folio_test_flag(f, PG_writeback) &&
	    test_and_clear(f, PG_dropbehind) && f->head.mapping && folio_mapcount(f) <= 0)
		(void)mapping_invalidate_locked_folio(folio_mapping(f), f, 0);
	folio_unlock(f);
}

void folio_end_writeback(folio *f)
{
	// Once PG_writeback is cleared, the folio may be removed and freed by others; this reference
	// keeps it valid for the wakeup and the dropbehind step.
	folio_get(f);
	folio_end_writeback_no_dropbehind(f);
	folio_end_dropbehind(f);
	folio_put(f);
}

void page_end_writeback(page *p)
{
	folio_end_writeback(page_folio(p));
}

void folio_wait_writeback(folio *f)
{
	// Tested again after each wakeup, since new writeback may have begun before the waiter ran.
	while (folio_test_flag(f, PG_writeback))
		folio_wait_bit(f, PG_writeback);
}

int folio_wait_writeback_killable(folio *f)
{
	while (folio_test_flag(f, PG_writeback))
		TRY(folio_wait_bit_killable(f, PG_writeback));
	return 0;
}

void folio_wait_stable(folio *f)
{
	page_cache_mapping *m = folio_mapping(f);
	if (m && mapping_flag(m, MAPPING_BIT_STABLE_WRITES))
		folio_wait_writeback(f);
}

// Copies the dirty marks from start to end, both included, into PC_TAG_TOWRITE marks, fixing the
// set of folios that the following walk will write.
void tag_pages_for_writeback(page_cache_mapping *m, u32 start, u32 end) NO_THREAD_SAFETY_ANALYSIS
{
	XA_CURSOR(xas, &m->index, start);
	unsigned tagged = 0;
	void *entry;
	xas_lock_irq(&xas);
	xas_for_each_marked(&xas, entry, end, PC_TAG_DIRTY)
	{
		xas_set_mark(&xas, PC_TAG_TOWRITE);
		if (++tagged % TAG_BATCH)
			continue;
		// The cursor must be paused before the lock is dropped, because the index may change
		// meanwhile and its saved position would go stale.
		xas_pause(&xas);
		/* Lets interrupts (and their writeback ends) in. */
		xas_unlock_irq(&xas);
		xas_lock_irq(&xas);
	}
	xas_unlock_irq(&xas);
}

// Called in a loop by writepages: first with a null prev, then with the folio just handled and its
// result in *error. It returns the next folio locked and cleaned for I/O, or null at the end. The
// caller must go on until null, as that is where the batch is released.
folio *writeback_iter(page_cache_mapping *m, writeback_request *req, folio *prev, int *error)
{
	bool cyclic = req->flags & WBR_CYCLIC;
	// Both ends are page indexes and the last is included: with 4096-byte pages, bytes 8192 to
	// 16383 give index 2 and end 3. A cyclic walk begins where the last one stopped and runs to
	// the highest index.
	u32 end = cyclic ? 0xffffffffu : u32(req->range_last >> PAGE_SHIFT);
	if (!prev) {
		folio_batch_init(&req->batch);
		req->saved_error = 0;
		*error = 0;
		req->index = cyclic ? m->writeback_index : u32(req->range_first >> PAGE_SHIFT);
		if (walks_tagged(req))
			tag_pages_for_writeback(m, req->index, end);
	} else {
		req->write_budget -= s32(folio_nr_pages(prev));
		WARN_ON_ONCE(*error > 0);
		// A data integrity walk has to reach the whole range, so it keeps the first error for the
		// end and ignores the budget. Other walks stop at an error or a spent budget.
		if (req->integrity == WB_DATA_INTEGRITY) {
			if (*error && !req->saved_error)
				req->saved_error = *error;
		} else if (*error || req->write_budget <= 0) {
			// The next cyclic walk resumes behind this folio: index 40 with 4 pages gives 44.
			if (cyclic)
				m->writeback_index =
				    u32(prev->head.file_index) + folio_nr_pages(prev);
			folio_batch_release(&req->batch);
			return nullptr;
		}
	}
	xa_mark_t tag = walks_tagged(req) ? PC_TAG_TOWRITE : PC_TAG_DIRTY;
	for (;;) {
		folio *f = folio_batch_next(&req->batch);
		if (!f) {
			folio_batch_release(&req->batch);
			if (req->index > end ||
			    !filemap_get_folios_tag(m, &req->index, end, tag, &req->batch))
				break;
			continue;
		}
		folio_lock(f);
		// The batch was gathered without folio locks, so the folio may since have been truncated,
		// moved or cleaned by somebody else. A walk without integrity also skips folios still
		// being written rather than wait.
		if (f->head.mapping != m || !folio_test_flag(f, PG_dirty) ||
		    (req->integrity == WB_NO_INTEGRITY && folio_test_flag(f, PG_writeback))) {
			folio_unlock(f);
			continue;
		}
		if (req->integrity != WB_NO_INTEGRITY)
			folio_wait_writeback(f);
		BUG_ON(folio_test_flag(f, PG_writeback));
		if (!folio_clear_dirty_for_io(f)) {
			folio_unlock(f);
			continue;
		}
		return f;
	}
	// The end was reached, so the next cyclic walk starts over from the first page.
	if (cyclic)
		m->writeback_index = 0;
	*error = req->saved_error;
	return nullptr;
}

int mapping_do_writepages(page_cache_mapping *m, writeback_request *req)
{
	if (req->write_budget <= 0)
		return 0;
	bdi_writeback_context *wb = &inode_to_bdi(m->host)->wb;
	// After more than a second without an update and with no inode under writeback, the stamps are
	// reset, so the idle time does not lower the measured bandwidth.
	if (time_after(jiffies, wb->bw_time_stamp + HZ) && !atomic_read(&wb->writeback_inodes)) {
		wb->bw_time_stamp = jiffies;
		wb->dirtied_stamp = wb->stat[WB_DIRTIED];
		wb->written_stamp = wb->stat[WB_WRITTEN];
	}
	int ret = 0;
	for (;;) {
		ret = m->ops && m->ops->writepages ? m->ops->writepages(m, req) : 0;
		// Running out of memory is retried just for data integrity, where giving up would leave
		// data unwritten; other callers get -ENOMEM back.
		if (ret != -ENOMEM || req->integrity != WB_DATA_INTEGRITY)
			break;
		/* Reclaim's writeback throttle comes with reclaim; sleep a little meanwhile. */
		io_schedule_timeout(HZ / 50);
		if (time_after(jiffies, wb->bw_time_stamp + HZ / 5))
			bdi_bandwidth_update(wb);
	}
	if (time_after(jiffies, wb->bw_time_stamp + HZ / 5))
		bdi_bandwidth_update(wb);
	return ret;
}
}
