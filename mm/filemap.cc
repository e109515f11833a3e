/*
 * The page-cache index: inserting folios over gaps and shadows, lock-free
 * lookups with the try-get-and-reload rule, batched walks, gap searches,
 * removal and the latched writeback errors. This build caches single-page
 * folios only, so every entry covers one index.
 */
#include <norva/backing-dev.h>
#include <norva/bug.h>
#include <norva/err.h>
#include <norva/errno.h>
#include <norva/file.h>
#include <norva/fs.h>
#include <norva/mm.h>
#include <norva/page_cache.h>
#include <norva/pagemap.h>
#include <norva/preempt.h>
#include <norva/printk.h>
#include <norva/rcupdate.h>
#include <norva/rmap.h>
#include <norva/lru.h>
#include <norva/panic.h>
#include <norva/sched.h>
#include <norva/vmstat.h>
#include <norva/workingset.h>
#include <norva/writeback.h>

namespace
{

/* The reclaim-related allocation bits kept for index nodes. */
constexpr gfp_mask INDEX_NODE_GFP = 0xbece0;

// Removal passes a negative nr. The folio's swap-backed flag must be the same at both calls, or
// the shared-memory counter drifts.
void file_pages_add(page_cache_mapping *m, folio *f, long nr)
{
	node_stat_add(&contig_page_data, NS_NR_FILE_PAGES, nr);
	if (folio_test_flag(f, PG_swapbacked))
		node_stat_add(&contig_page_data, NS_NR_SHMEM, nr);
	if (mapping_flag(m, MAPPING_BIT_KERNEL_FILE))
		node_stat_add(&contig_page_data, NS_NR_KERNEL_FILE_PAGES, nr);
}

/*
 * Takes a reference on the entry a walk found, then re-reads its slot: a
 * folio that moved meanwhile is dropped and the walk restarts there.
 */
bool folio_get_stable(xarray_cursor *xas, folio *f)
{
	// The try-get fails when the count is already 0, meaning the folio is being freed or is frozen
	// by folio_detach_from_mapping.
	if (!folio_try_get(f)) {
		xas_reset(xas);
		return false;
	}
	// The reference may have landed on a folio that left this slot and was reused elsewhere. Only
	// an unchanged slot after the reference was taken proves it is the right one.
	if (unlikely(f != xas_load(xas))) {
		folio_put(f);
		xas_reset(xas);
		return false;
	}
	return true;
}

/* The next entry from the walk's position: a referenced folio, a value entry, or null. */
void *next_entry(xarray_cursor *xas, u32 max, xa_mark_t mark)
{
	// Restarted walks and lost races loop here, so callers see neither. The caller holds the RCU
	// read lock, which keeps index nodes and folios from being freed under the walk.
	for (;;) {
		void *entry =
		    mark == XA_PRESENT ? xas_find(xas, max) : xas_find_marked(xas, max, mark);
		if (!entry)
			return nullptr;
		if (xas_retry(xas, entry))
			continue;
		if (xa_is_value(entry))
			return entry;
		if (folio_get_stable(xas, static_cast<folio *>(entry)))
			return entry;
	}
}

/* A tagged walk's next start: past the last folio of a full batch, else past end. */
void walk_done(u32 *start, u32 end, folio_batch *b, u32 last)
{
	// A full batch may have stopped early, so the walk resumes after its last folio. Otherwise the
	// range is exhausted; at the highest index, end + 1 would wrap to 0 and start the caller over.
	if (folio_batch_space(b) == 0)
		*start = last + 1;
	else if (end == 0xffffffffu)
		*start = end;
	else
		*start = end + 1;
}

/*
 * Folios and value entries from *start to end with their indices. Locking,
 * folios are taken only when their lock is free, they are still this
 * mapping's and not under writeback.
 */
unsigned collect_entries(page_cache_mapping *m, u32 *start, u32 end, folio_batch *b, u32 *indices,
			 bool lock)
{
	XA_CURSOR(xas, &m->index, *start);
	rcu_read_lock();
	void *entry;
	while ((entry = next_entry(&xas, end, XA_PRESENT))) {
		if (lock && !xa_is_value(entry)) {
			folio *f = static_cast<folio *>(entry);
			if (!folio_trylock(f)) {
				folio_put(f);
				continue;
			}
			// Truncation may have removed the folio before the lock was won, so its mapping is
			// checked again under the lock.
			if (f->head.mapping != m || folio_test_flag(f, PG_writeback)) {
				folio_unlock(f);
				folio_put(f);
				continue;
			}
		}
		// Stored before the add, which advances b->nr. Value entries go into the batch as folio
		// pointers too, so callers must test with xa_is_value before dereferencing.
		indices[b->nr] = u32(xas.index);
		if (!folio_batch_add(b, static_cast<folio *>(entry)))
			break;
	}
	rcu_read_unlock();
	// Resumes after the last collected entry: a last index of 7 gives 8. With nothing collected,
	// *start is unchanged. Busy folios before that point are passed over, so a locking caller
	// needs another pass to reach them.
	if (folio_batch_count(b))
		*start = indices[b->nr - 1] + 1;
	return folio_batch_count(b);
}

/* Whether [start, end] (bytes) holds a folio with any of the flags (any folio for 0). */
bool range_has_folio(page_cache_mapping *m, s64 start, s64 end, unsigned long flags)
{
	if (end < start)
		return false;
	XA_CURSOR(xas, &m->index, u32(start >> PAGE_SHIFT));
	u32 max = u32(end >> PAGE_SHIFT);
	rcu_read_lock();
	void *entry;
	bool found = false;
	while ((entry = xas_find(&xas, max))) {
		if (xas_retry(&xas, entry) || xa_is_value(entry))
			continue;
		// The flags are read under RCU without a reference, so the answer is a snapshot that may
		// be stale on return.
		if (!flags || (load_once(static_cast<folio *>(entry)->head.flags) & flags)) {
			found = true;
			break;
		}
	}
	rcu_read_unlock();
	return found;
}

/*
 * The first index from index (itself first) over at most scan_limit slots
 * that holds nothing or a value entry. Past either end of the index space:
 * 0xffffffff backwards, 0 forwards; none found: index -/+ scan_limit.
 */
u32 gap_search(page_cache_mapping *m, u32 index, u32 scan_limit, bool forward)
{
	XA_CURSOR(xas, &m->index, index);
	// The answer when all scanned slots hold folios: from index 10 with a limit of 4, forward
	// gives 14 and backward gives 6.
	u32 result = forward ? index + scan_limit : index - scan_limit;
	u32 edge = forward ? 0xffffffffu : 0;
	rcu_read_lock();
	for (u32 n = 0; n < scan_limit; n++) {
		void *entry = xas_load(&xas);
		if (!entry || xa_is_value(entry)) {
			result = u32(xas.index);
			break;
		}
		// Stepping on from the edge would wrap to the other end of the index space, so the search
		// stops with the wrapped index as its result.
		if (xas.index == edge) {
			result = forward ? 0 : 0xffffffffu;
			break;
		}
		xas_set(&xas, forward ? xas.index + 1 : xas.index - 1);
	}
	rcu_read_unlock();
	return result;
}

} // namespace

extern "C" {

// Sets up the index, the two locks and the private list; the other fields are left as they are.
// The index lock is declared as one taken with interrupts off, as the xa_lock_irq users below do.
void mapping_init_index(page_cache_mapping *m)
{
	xa_init_flags(&m->index, XA_FLAGS_LOCK_IRQ | XA_FLAGS_ACCOUNT);
	rwsem_init(&m->invalidate_lock);
	rwsem_init(&m->area_tree_lock);
	INIT_LIST_HEAD(&m->private_list);
}

int mapping_insert_folio(page_cache_mapping *m, folio *f, u32 index, gfp_mask gfp, void **shadow)
{
	BUG_ON(folio_order(f) != 0);
	XA_CURSOR(xas, &m->index, index);
	mapping_track_shadows(&xas, m);
	gfp &= INDEX_NODE_GFP;
	long nr = folio_nr_pages(f);
	// The cache's reference, mapping and index are all in place before the store, because a
	// lock-free lookup can find the folio the moment it is in the slot.
	folio_ref_add(f, int(nr));
	f->head.mapping = m;
	f->head.file_index = index;
	int err;
	do {
		xas_lock_irq(&xas);
		void *old = xas_load(&xas);
		// A folio already in the slot ends the attempt with -EEXIST; a shadow may be overwritten
		// and is handed back to the caller.
		if (old && !xa_is_value(old)) {
			xas_set_err(&xas, -EEXIST);
		} else {
			if (shadow)
				*shadow = old;
			xas_store_entry(&xas, f);
			if (!xas_error(&xas)) {
				m->nrpages += u32(nr);
				file_pages_add(m, f, nr);
			}
		}
		// Index nodes may need a sleeping allocation, so the lock is dropped before
		// xas_retry_alloc. The slot is then examined afresh, as another task may have filled it.
		xas_unlock_irq(&xas);
	} while (xas_retry_alloc(&xas, gfp));
	err = xas_error(&xas);
	if (err) {
		f->head.mapping = nullptr;
		// The caller still holds its own reference, so this subtraction cannot bring the count to
		// 0.
		folio_ref_add(f, -int(nr));
	}
	return err;
}

// On success the folio is in the cache, on its way to the LRU and still locked, so others wait
// until the caller has filled it. On failure the lock bit is taken back and the caller keeps its
// reference.
int filemap_add_folio(page_cache_mapping *m, folio *f, u32 index, gfp_mask gfp)
{
	void *shadow = nullptr;
	f->head.flags |= 1ul << PG_locked; /* the folio is still private */
	int err = mapping_insert_folio(m, f, index, gfp, &shadow);
	if (err) {
		f->head.flags &= ~(1ul << PG_locked);
		return err;
	}
	WARN_ON_ONCE(folio_test_flag(f, PG_active));
	// A shadow means the page was evicted earlier and is now back. Folios allocated for writing
	// are left out, since their old contents are about to be replaced.
	if (shadow && !(gfp & __GFP_WRITE))
		workingset_note_refault(f, shadow);
	folio_add_lru(f);
	return 0;
}

// Returns a folio with a reference the caller must drop, a value entry that carries none, or null.
void *mapping_lookup_entry(page_cache_mapping *m, u32 index)
{
	XA_CURSOR(xas, &m->index, index);
	rcu_read_lock();
	void *entry;
	for (;;) {
		entry = xas_load(&xas);
		if (xas_retry(&xas, entry))
			continue;
		if (!entry || xa_is_value(entry))
			break;
		if (folio_get_stable(&xas, static_cast<folio *>(entry)))
			break;
	}
	rcu_read_unlock();
	return entry;
}

// Takes no RCU lock of its own, unlike the batch walks; the caller must hold it across the call.
void *mapping_find_next_entry(xarray_cursor *walk, u32 max, xa_mark_t mark)
{
	return next_entry(walk, max, mark);
}

// Returns a referenced folio or an error pointer, never null. A shadow counts as a miss. On a miss
// with GETF_CREATE a new folio is added, and losing the race to another inserter sends the whole
// lookup round again.
folio *__filemap_get_folio_mpol(page_cache_mapping *m, u32 index, unsigned flags, gfp_mask gfp,
				void *)
{
	folio *f;
repeat:
	f = static_cast<folio *>(mapping_lookup_entry(m, index));
	if (xa_is_value(f))
		f = nullptr;
	if (f) {
		if (flags & GETF_LOCK) {
			if (flags & GETF_NOWAIT) {
				if (!folio_trylock(f)) {
					folio_put(f);
					return static_cast<folio *>(error_ptr(-EAGAIN));
				}
			} else {
				folio_lock(f);
			}
			// While this task waited for the lock, the folio may have been truncated or moved; the
			// lookup then starts over with the same index.
			if (unlikely(f->head.mapping != m)) {
				folio_unlock(f);
				folio_put(f);
				goto repeat;
			}
		}
		if (flags & GETF_ACCESSED)
			folio_mark_accessed(f);
		if ((flags & GETF_STABLE) && mapping_flag(m, MAPPING_BIT_STABLE_WRITES))
			folio_wait_stable(f);
	} else {
		if (!(flags & GETF_CREATE))
			return static_cast<folio *>(error_ptr(-ENOENT));
		// Besides steering the allocation, __GFP_WRITE makes filemap_add_folio skip the refault
		// accounting.
		if ((flags & GETF_WRITE) && mapping_can_writeback(m))
			gfp |= __GFP_WRITE;
		if (flags & GETF_NOFS)
			gfp &= ~__GFP_FS;
		if (flags & GETF_NOWAIT) {
			gfp &= ~GFP_KERNEL;
			gfp |= GFP_NOWAIT;
		}
		// A new folio enters the cache locked, and only GETF_LOCK or GETF_FOR_MMAP tells who
		// unlocks it. With neither, the caller is warned and gets it locked.
		if (WARN_ON_ONCE(!(flags & (GETF_LOCK | GETF_FOR_MMAP))))
			flags |= GETF_LOCK;
		f = filemap_alloc_folio(gfp, 0);
		if (!f)
			return static_cast<folio *>(
			    error_ptr((flags & GETF_NOWAIT) ? -EAGAIN : -ENOMEM));
		if (flags & GETF_ACCESSED)
			folio_set_flag(f, PG_referenced);
		if (flags & GETF_DONTCACHE)
			folio_set_flag(f, PG_dropbehind);
		int err = filemap_add_folio(m, f, index, gfp);
		if (err) {
			folio_put(f);
			if (err == -EEXIST)
				goto repeat;
			// A non-blocking caller gets -EAGAIN for lack of memory, so it can retry from a
			// context that may sleep.
			if (err == -ENOMEM && (flags & GETF_NOWAIT))
				err = -EAGAIN;
			return static_cast<folio *>(error_ptr(err));
		}
		// filemap_add_folio returns the folio locked, but this kind of caller expects it unlocked.
		if (flags & GETF_FOR_MMAP)
			folio_unlock(f);
	}
	// An ordinary lookup shows that the folio has another user, so it is no longer to be dropped
	// after use. If it is dirty, its pages also leave the drop-behind counter, with interrupts off
	// around the plain read-modify-write.
	if (!(flags & GETF_DONTCACHE) && folio_test_flag(f, PG_dropbehind)) {
		folio_clear_flag(f, PG_dropbehind);
		if (folio_test_flag(f, PG_dirty) && mapping_can_writeback(m)) {
			unsigned long irq = arch_local_irq_save();
			inode_to_bdi(m->host)->wb.stat[WB_DROPBEHIND_DIRTY] -= folio_nr_pages(f);
			arch_local_irq_restore(irq);
		}
	}
	return f;
}

page *pagecache_get_page(page_cache_mapping *m, u32 index, unsigned flags, gfp_mask gfp)
{
	folio *f = __filemap_get_folio_mpol(m, index, flags, gfp, nullptr);
	if (is_error_ptr(f))
		return nullptr;
	// Every error becomes null here, so callers cannot tell a miss from a failed allocation.
	return &f->head + (index - f->head.file_index);
}
}

namespace
{

/* Folios carrying the tag from *start to end that keep (if given) accepts; values skipped. */
unsigned folios_tagged(page_cache_mapping *m, u32 *start, u32 end, xa_mark_t tag, folio_batch *b,
		       bool (*keep)(folio *f))
{
	XA_CURSOR(xas, &m->index, *start);
	u32 last = *start;
	rcu_read_lock();
	void *entry;
	while ((entry = next_entry(&xas, end, tag))) {
		if (xa_is_value(entry))
			continue;
		folio *f = static_cast<folio *>(entry);
		// A rejected folio gives its reference back and does not move last, which matters only
		// once a batch is full and its last entry is the latest accepted one.
		if (keep && !keep(f)) {
			folio_put(f);
			continue;
		}
		last = u32(f->head.file_index);
		if (!folio_batch_add(b, f))
			break;
	}
	rcu_read_unlock();
	walk_done(start, end, b, last);
	return folio_batch_count(b);
}

/* Dirty or under writeback, checked under the lock when it is free; else taken as it is. */
bool folio_dirty_or_writeback(folio *f)
{
	// The lock is only tried, because the walk runs under RCU and must not sleep. A busy folio is
	// reported as matching, so callers must check its state again.
	if (!folio_trylock(f))
		return true;
	bool keep = folio_test_flag(f, PG_dirty) || folio_test_flag(f, PG_writeback);
	folio_unlock(f);
	return keep;
}

} // namespace

extern "C" {

unsigned filemap_get_folios_tag(page_cache_mapping *m, u32 *start, u32 end, xa_mark_t tag,
				folio_batch *b)
{
	return folios_tagged(m, start, end, tag, b, nullptr);
}

unsigned mapping_get_dirty_folios(page_cache_mapping *m, u32 *start, u32 end, folio_batch *b)
{
	return folios_tagged(m, start, end, XA_PRESENT, b, folio_dirty_or_writeback);
}

unsigned filemap_get_folios(page_cache_mapping *m, u32 *start, u32 end, folio_batch *b)
{
	return filemap_get_folios_tag(m, start, end, XA_PRESENT, b);
}

// Stops at the first hole or shadow, so the batch holds consecutive folios. *start moves past each
// folio taken and stays put if the first slot is empty.
unsigned filemap_get_folios_contig(page_cache_mapping *m, u32 *start, u32 end, folio_batch *b)
{
	XA_CURSOR(xas, &m->index, *start);
	rcu_read_lock();
	for (void *entry = xas_load(&xas); entry && xas.index <= end;
	     entry = xas_step_forward(&xas)) {
		if (xas_retry(&xas, entry))
			continue;
		if (xa_is_value(entry) || xa_is_sibling(entry))
			break;
		folio *f = static_cast<folio *>(entry);
		if (!folio_get_stable(&xas, f))
			continue;
		*start = u32(f->head.file_index) + 1;
		// *start is 0 only after index 0xffffffff, where the next step would wrap to the
		// beginning.
		if (!folio_batch_add(b, f) || *start == 0)
			break;
	}
	rcu_read_unlock();
	return folio_batch_count(b);
}

unsigned mapping_get_entries(page_cache_mapping *m, u32 *start, u32 end, folio_batch *b,
			     u32 *indices)
{
	return collect_entries(m, start, end, b, indices, false);
}

unsigned mapping_lock_entries(page_cache_mapping *m, u32 *start, u32 end, folio_batch *b,
			      u32 *indices)
{
	return collect_entries(m, start, end, b, indices, true);
}

void mapping_get_read_batch(page_cache_mapping *m, u32 index, u32 max, folio_batch *b)
{
	XA_CURSOR(xas, &m->index, index);
	rcu_read_lock();
	for (void *entry = xas_load(&xas); entry; entry = xas_step_forward(&xas)) {
		if (xas_retry(&xas, entry))
			continue;
		if (xas.index > max || xa_is_value(entry) || xa_is_sibling(entry))
			break;
		folio *f = static_cast<folio *>(entry);
		if (!folio_get_stable(&xas, f))
			continue;
		if (!folio_batch_add(b, f))
			break;
		// The folio that ends the batch is already in it, so a reader finds it last and can deal
		// with it after consuming those before it.
		if (!folio_test_flag(f, PG_uptodate) || folio_test_flag(f, PG_reclaim))
			break;
	}
	rcu_read_unlock();
}

u32 mapping_prev_gap(page_cache_mapping *m, u32 index, u32 scan_limit)
{
	return gap_search(m, index, scan_limit, false);
}

u32 mapping_next_gap(page_cache_mapping *m, u32 index, u32 scan_limit)
{
	return gap_search(m, index, scan_limit, true);
}

bool filemap_range_has_page(page_cache_mapping *m, s64 start, s64 end)
{
	return range_has_folio(m, start, end, 0);
}

bool filemap_range_has_writeback(page_cache_mapping *m, s64 start, s64 end)
{
	return range_has_folio(m, start, end,
			       (1ul << PG_dirty) | (1ul << PG_locked) | (1ul << PG_writeback));
}

/* Removal: the counters, under the index lock. */
static void mapping_unaccount_folio(page_cache_mapping *m, folio *f)
{
	// A folio leaving the cache should no longer be mapped by any process; otherwise the state is
	// logged and the kernel tainted.
	if (unlikely(folio_mapcount(f) > 0)) {
		pr_alert("BUG: Bad page cache in process %s  pfn:%05lx\n", get_current()->comm,
			 page_to_pfn(&f->head));
		dump_stack();
		taint_add(TAINT_BAD_PAGE, LOCK_DEBUG_NOW_UNRELIABLE);
		// In a mapping being torn down, the leftover map count is taken as wrong and removed with
		// its references, so the folio can be freed. The 2 stands for the cache's and the caller's
		// references: with 3 mappings and 5 references, 2 remain.
		if (mapping_flag(m, MAPPING_BIT_EXITING) &&
		    folio_ref_count(f) >= folio_mapcount(f) + 2) {
			int mapped = folio_mapcount(f);
			f->head._mapcount = -1;
			folio_ref_add(f, -mapped);
		}
	}
	file_pages_add(m, f, -long(folio_nr_pages(f)));
	// Dirty data is being dropped without writeback, so the dirty counters are corrected;
	// otherwise they would stay too high.
	if (WARN_ON_ONCE(folio_test_flag(f, PG_dirty) && mapping_can_writeback(m)))
		folio_undo_dirty_accounting(f, &inode_to_bdi(m->host)->wb);
}

// The caller holds the index lock and must drop the cache's references afterwards, as none are
// dropped here. The mapping and index are read before the pointer is cleared. A null shadow
// empties the slot, and the marks are cleared so that a shadow does not show up as dirty or under
// writeback.
void mapping_erase_folio(folio *f, void *shadow) NO_THREAD_SAFETY_ANALYSIS
{
	auto *m = static_cast<page_cache_mapping *>(f->head.mapping);
	XA_CURSOR(xas, &m->index, f->head.file_index);
	mapping_track_shadows(&xas, m);
	mapping_unaccount_folio(m, f);
	xas_store_entry(&xas, shadow);
	xas_reset_marks(&xas);
	f->head.mapping = nullptr;
	m->nrpages -= folio_nr_pages(f);
}

/* The folio's owner callback and the cache's references, outside the locks. */
static void folio_release_cache_refs(page_cache_mapping *m, folio *f)
{
	if (m->ops && m->ops->folio_freed)
		m->ops->folio_freed(f);
	folio_put_refs(f, int(folio_nr_pages(f)));
}

/* With only a shadow (or nothing) left at the root, the inode may be reclaimed. */
static void mapping_note_shrinkable(page_cache_mapping *m)
{
	if (m->host && mapping_can_shrink(m))
		inode_lru_add(m->host);
}

void mapping_remove_folio(folio *f) NO_THREAD_SAFETY_ANALYSIS
{
	BUG_ON(!folio_test_flag(f, PG_locked));
	auto *m = static_cast<page_cache_mapping *>(f->head.mapping);
	// The host inode's lock is taken outside the index lock; the other removal paths use the same
	// order, and reversing it in one of them could deadlock.
	if (m->host)
		spin_lock(&m->host->lock);
	xa_lock_irq(&m->index);
	mapping_erase_folio(f, nullptr);
	xa_unlock_irq(&m->index);
	if (m->host)
		spin_unlock(&m->host->lock);
	// m was saved before the erase cleared the folio's mapping pointer. The caller's own reference
	// keeps the folio alive until the cache's is dropped below.
	mapping_note_shrinkable(m);
	folio_release_cache_refs(m, f);
}

// Returns 1 once the folio is out of the cache, with its count left at 0: the caller then owns it
// outright and must free it without a further put. Returns 0, with nothing changed, if someone
// else holds a reference or the folio is dirty.
int folio_detach_from_mapping(page_cache_mapping *m, folio *f,
			      bool reclaimed) NO_THREAD_SAFETY_ANALYSIS
{
	BUG_ON(!folio_test_flag(f, PG_locked) || f->head.mapping != m);
	int nr = int(folio_nr_pages(f));
	if (m->host)
		spin_lock(&m->host->lock);
	xa_lock_irq(&m->index);
	/* Frozen at 0, no lookup can take a reference while the folio leaves. */
	int expected = nr + 1;
	// The expected count is the cache's nr plus the caller's one, so 2 for a single page. Any
	// other holder makes the exchange fail.
	bool frozen = __atomic_compare_exchange_n(&f->head._refcount, &expected, 0, false,
						  __ATOMIC_ACQ_REL, __ATOMIC_RELAXED);
	// Dirty is tested after the freeze: a user could otherwise dirty the folio and drop its
	// reference between the two checks, and the new data would be lost.
	if (frozen && folio_test_flag(f, PG_dirty)) {
		set_page_count(&f->head, nr + 1);
		frozen = false;
	}
	/* Reclaim leaves a shadow entry for the working-set test of a later refault. */
	if (frozen) {
		void *shadow = nullptr;
		// Swap-backed folios get no shadow here, and neither does an exiting mapping, whose index
		// is about to be emptied.
		if (reclaimed && !folio_test_flag(f, PG_swapbacked) &&
		    !mapping_flag(m, MAPPING_BIT_EXITING))
			shadow = workingset_make_shadow(f);
		mapping_erase_folio(f, shadow);
	}
	xa_unlock_irq(&m->index);
	if (m->host)
		spin_unlock(&m->host->lock);
	if (!frozen)
		return 0;
	mapping_note_shrinkable(m);
	if (m->ops && m->ops->folio_freed)
		m->ops->folio_freed(f);
	return 1;
}

// The folios must belong to m, since only its index lock is held while each is erased, and the
// batch must hold no value entries. One lock hold covers the whole batch; callbacks and reference
// drops wait for a second loop outside the locks.
void mapping_remove_folio_batch(page_cache_mapping *m, folio_batch *b) NO_THREAD_SAFETY_ANALYSIS
{
	if (!folio_batch_count(b))
		return;
	if (m->host)
		spin_lock(&m->host->lock);
	xa_lock_irq(&m->index);
	for (unsigned i = 0; i < b->nr; i++) {
		folio *f = b->folios[i];
		WARN_ON_ONCE(!folio_test_flag(f, PG_locked));
		mapping_erase_folio(f, nullptr);
	}
	xa_unlock_irq(&m->index);
	if (m->host)
		spin_unlock(&m->host->lock);
	mapping_note_shrinkable(m);
	for (unsigned i = 0; i < b->nr; i++) {
		if (m->ops && m->ops->folio_freed)
			m->ops->folio_freed(b->folios[i]);
		folio_put_refs(b->folios[i], int(folio_nr_pages(b->folios[i])));
	}
}

// The new folio must be locked and in no mapping. It takes over the slot in one store, so lookups
// find either the old or the new one and no gap. nrpages stays as it is, since one page replaces
// another.
void replace_page_cache_folio(folio *old, folio *f) NO_THREAD_SAFETY_ANALYSIS
{
	auto *m = static_cast<page_cache_mapping *>(old->head.mapping);
	BUG_ON(!folio_test_flag(f, PG_locked));
	BUG_ON(f->head.mapping);
	folio_get(f);
	f->head.mapping = m;
	f->head.file_index = old->head.file_index;
	XA_CURSOR(xas, &m->index, old->head.file_index);
	xa_lock_irq(&m->index);
	xas_store_entry(&xas, f);
	old->head.mapping = nullptr;
	// Both sides are accounted because the two folios may differ in their swap-backed flag.
	file_pages_add(m, old, -long(folio_nr_pages(old)));
	file_pages_add(m, f, long(folio_nr_pages(f)));
	xa_unlock_irq(&m->index);
	if (m->ops && m->ops->folio_freed)
		m->ops->folio_freed(old);
	// Drops the reference the cache held on the old folio; the new one got its own above.
	folio_put(old);
}

// Returns true when no private data remains to hold the folio back. The file system's own callback
// takes precedence over freeing buffers, and a folio under writeback is refused before either is
// asked.
bool filemap_release_folio(folio *f, gfp_mask gfp)
{
	BUG_ON(!folio_test_flag(f, PG_locked));
	auto *m = static_cast<page_cache_mapping *>(f->head.mapping);
	if (!folio_test_flag(f, PG_private) && !folio_test_flag(f, PG_private_2) &&
	    !(m && mapping_flag(m, MAPPING_BIT_RELEASE_ALWAYS)))
		return true;
	if (folio_test_flag(f, PG_writeback))
		return false;
	if (m && m->ops && m->ops->release_folio)
		return m->ops->release_folio(f, gfp);
	return buffer_folio_try_free(f, gfp);
}

void filemap_invalidate_lock_two(page_cache_mapping *a,
				 page_cache_mapping *b) NO_THREAD_SAFETY_ANALYSIS
{
	// Locking in address order means two tasks given the same pair in opposite order cannot
	// deadlock. Either pointer may be null, and an equal pair is locked once.
	if (a && b && a > b) {
		page_cache_mapping *t = a;
		a = b;
		b = t;
	}
	if (a)
		down_write(&a->invalidate_lock);
	if (b && b != a)
		down_write(&b->invalidate_lock);
}

void filemap_invalidate_unlock_two(page_cache_mapping *a,
				   page_cache_mapping *b) NO_THREAD_SAFETY_ANALYSIS
{
	if (a)
		up_write(&a->invalidate_lock);
	if (b && b != a)
		up_write(&b->invalidate_lock);
}

// Open files compare their own saved sample with this sequence, so each can learn of the error
// independently.
void __filemap_set_wb_err(page_cache_mapping *m, int err)
{
	errseq_set(&m->wb_err, err);
	/* syncfs reports it too, through the super block's own sequence. */
	if (m->host && m->host->sb)
		errseq_set(&m->host->sb->wb_err, err);
}

// The error is recorded twice: in the sequence for open files, and as a flag for
// filemap_check_errors. The flag keeps only two kinds, so anything but -ENOSPC is later reported
// as -EIO.
void mapping_set_error(page_cache_mapping *m, int err)
{
	if (!err)
		return;
	__filemap_set_wb_err(m, err);
	mapping_flag_set(m, err == -ENOSPC ? MAPPING_BIT_ENOSPC : MAPPING_BIT_EIO);
}

int filemap_check_errors(page_cache_mapping *m)
{
	int ret = 0;
	// The plain test avoids an atomic write when no error is set. The fetch-and then ensures that
	// just one of several callers gets to report the flag.
	if (mapping_flag(m, MAPPING_BIT_ENOSPC) &&
	    (__atomic_fetch_and(&m->flags, ~(1ul << MAPPING_BIT_ENOSPC), __ATOMIC_RELAXED) &
	     (1ul << MAPPING_BIT_ENOSPC)))
		ret = -ENOSPC;
	// Both flags are consumed in one call, but -EIO wins: with both set, the caller gets -EIO and
	// the -ENOSPC is gone.
	if (mapping_flag(m, MAPPING_BIT_EIO) &&
	    (__atomic_fetch_and(&m->flags, ~(1ul << MAPPING_BIT_EIO), __ATOMIC_RELAXED) &
	     (1ul << MAPPING_BIT_EIO)))
		ret = -EIO;
	return ret;
}

// Uses the same precedence as filemap_check_errors but leaves the flags set for a later caller.
int mapping_peek_errors(page_cache_mapping *m)
{
	if (mapping_flag(m, MAPPING_BIT_EIO))
		return -EIO;
	if (mapping_flag(m, MAPPING_BIT_ENOSPC))
		return -ENOSPC;
	return 0;
}

int file_check_and_advance_wb_err(file *f)
{
	page_cache_mapping *m = f->mapping;
	int err = 0;
	// A cheap check without protection comes first. Only when something new is seen is the file's
	// sample advanced, with preemption off so tasks sharing the file do not interleave.
	if (errseq_check(&m->wb_err, load_once(f->wb_err))) {
		preempt_disable();
		err = errseq_check_and_mark_seen(&m->wb_err, &f->wb_err);
		preempt_enable();
	}
	// The flags are cleared even when nothing new was found, so filemap_check_errors does not
	// report the same failure again.
	mapping_flag_clear(m, MAPPING_BIT_EIO);
	mapping_flag_clear(m, MAPPING_BIT_ENOSPC);
	return err;
}
}
