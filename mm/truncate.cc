/*
 * Truncation and the cheap invalidation of the page-cache index:
 * truncation removes a byte range's folios unconditionally (zeroing the
 * partial ones at its edges and discarding their dirty state); the cheap
 * invalidation drops only clean, unmapped, unreferenced folios. Shadows
 * left by reclaim are cleared along the way.
 */
#include <norva/bug.h>
#include <norva/err.h>
#include <norva/errno.h>
#include <norva/fs.h>
#include <norva/lru.h>
#include <norva/mm.h>
#include <norva/mm_area.h>
#include <norva/pagemap.h>
#include <norva/page_cache.h>
#include <norva/preempt.h>
#include <norva/rmap.h>
#include <norva/shmem_fs.h>
#include <norva/string.h>
#include <norva/workingset.h>
#include <norva/writeback.h>

namespace
{

constexpr u32 LAST_INDEX = 0xffffffffu;

bool folio_wants_release(folio *f)
{
	page_cache_mapping *m = folio_mapping(f);
	return folio_test_flag(f, PG_private) || folio_test_flag(f, PG_private_2) ||
	       (m && mapping_flag(m, MAPPING_BIT_RELEASE_ALWAYS));
}

void folio_unmap_users(folio *f)
{
	if (folio_mapcount(f) > 0)
		unmap_mapping_one_folio(f);
}

void truncate_folio_prepare(folio *f)
{
	folio_unmap_users(f);
	if (folio_wants_release(f))
		folio_invalidate(f, 0, PAGE_SIZE * folio_nr_pages(f));
	/* After invalidation: an owner may redirty while it drops its state. */
	if (folio_test_flag(f, PG_dirty))
		__folio_cancel_dirty(f);
}

/*
 * Erases the value entries in [first, last]. tmpfs values are swap entries:
 * truncation gives their slots back, invalidation leaves them.
 */
void mapping_clear_shadows(page_cache_mapping *m, u32 first, u32 last,
			   bool truncating) NO_THREAD_SAFETY_ANALYSIS
{
	if (m->host && inode_is_tmpfs(m->host)) {
		if (truncating)
			(void)tmpfs_free_swap_range(m, first, last);
		return;
	}
	if (m->host)
		spin_lock(&m->host->lock);
	XA_CURSOR(xas, &m->index, first);
	mapping_track_shadows(&xas, m);
	void *entry;
	xas_lock_irq(&xas);
	xas_for_each(&xas, entry, last)
	{
		if (xa_is_value(entry))
			xas_store_entry(&xas, nullptr);
	}
	xas_unlock_irq(&xas);
	if (m->host) {
		spin_unlock(&m->host->lock);
		if (mapping_can_shrink(m))
			inode_lru_add(m->host);
	}
}

/* Clears a batch's shadows from the index and compacts them out of the batch. */
void mapping_clear_batch_shadows(page_cache_mapping *m, folio_batch *b, const u32 *indices,
				 bool truncating = false)
{
	unsigned first = b->nr, kept = 0;
	for (unsigned i = 0; i < b->nr; i++) {
		if (xa_is_value(b->folios[i])) {
			if (first == b->nr)
				first = i;
			continue;
		}
		b->folios[kept++] = b->folios[i];
	}
	if (first != b->nr)
		mapping_clear_shadows(m, indices[first], indices[b->nr - 1], truncating);
	b->nr = u8(kept);
}

void folio_zero_bytes(folio *f, size_t from, size_t to)
{
	BUG_ON(to > PAGE_SIZE * folio_nr_pages(f) || from > to);
	memset(static_cast<u8 *>(page_address(&f->head)) + from, 0, to - from);
	folio_clear_flag(f, PG_arch_1);
}

/* The part of the folio inside [start, end]: true if it went or was zeroed. */
bool truncate_partial_folio(folio *f, s64 start, s64 end)
{
	s64 pos = s64(f->head.file_index) << PAGE_SHIFT;
	size_t size = PAGE_SIZE * folio_nr_pages(f);
	size_t offset = start > pos ? size_t(start - pos) : 0;
	size_t length =
	    u64(pos) + size <= u64(end) ? size - offset : size_t(end + 1 - pos) - offset;
	folio_wait_writeback(f);
	if (length == size) {
		(void)truncate_folio(folio_mapping(f), f);
		return true;
	}
	if (!mapping_flag(folio_mapping(f), MAPPING_BIT_INACCESSIBLE))
		folio_zero_bytes(f, offset, offset + length);
	if (folio_wants_release(f))
		folio_invalidate(f, offset, length);
	if (folio_nr_pages(f) == 1)
		return true;
	/* The rest of a large folio cannot be kept apart: dirty, all of it stays. */
	(void)folio_split_attempt(f);
	if (folio_test_flag(f, PG_dirty))
		return false;
	(void)truncate_folio(folio_mapping(f), f);
	return true;
}

} // namespace

extern "C" {

int folio_split_attempt(folio *f)
{
	page_cache_mapping *m = folio_mapping(f);
	if (folio_mapcount(f) > 0 && !(m && m->host && inode_is_tmpfs(m->host)))
		folio_unmap_all(f, 0);
	WARN_ON_ONCE(folio_mapcount(f) > 0);
	return -EINVAL;
}

void folio_invalidate(folio *f, size_t offset, size_t length)
{
	page_cache_mapping *m = folio_mapping(f);
	if (m && m->ops && m->ops->invalidate_folio)
		m->ops->invalidate_folio(f, offset, length);
}

int truncate_folio(page_cache_mapping *m, folio *f)
{
	if (f->head.mapping != m)
		return -EIO;
	truncate_folio_prepare(f);
	mapping_remove_folio(f);
	return 0;
}

int generic_error_remove_folio(page_cache_mapping *m, folio *f)
{
	if (!m)
		return -EINVAL;
	if (!m->host || (m->host->mode & MODE_TYPE) != MODE_REG)
		return -EIO;
	return truncate_folio(m, f);
}

void truncate_inode_pages_range(page_cache_mapping *m, s64 lstart, s64 lend)
{
	if (mapping_empty(m))
		return;
	u32 start = u32((u64(lstart) + PAGE_SIZE - 1) >> PAGE_SHIFT);
	/* An end past the last index (S64_MAX included) means "to the end of the file". */
	u64 past = (u64(lend) + 1) >> PAGE_SHIFT;
	u32 end = lend == -1 || past > LAST_INDEX ? LAST_INDEX : u32(past);
	folio_batch b;
	u32 indices[FOLIO_BATCH_SIZE];
	folio_batch_init(&b);

	u32 index = start;
	while (index < end && mapping_lock_entries(m, &index, end - 1, &b, indices)) {
		mapping_clear_batch_shadows(m, &b, indices, true);
		for (unsigned i = 0; i < b.nr; i++)
			truncate_folio_prepare(b.folios[i]);
		mapping_remove_folio_batch(m, &b);
		for (unsigned i = 0; i < b.nr; i++)
			folio_unlock(b.folios[i]);
		folio_batch_release(&b);
	}

	bool same = (u64(lstart) >> PAGE_SHIFT) == (u64(lend) >> PAGE_SHIFT);
	folio *f = filemap_lock_folio(m, u32(u64(lstart) >> PAGE_SHIFT));
	if (!is_error_ptr(f)) {
		same = lend != -1 && lend < ((s64(f->head.file_index) + 1) << PAGE_SHIFT);
		if (!truncate_partial_folio(f, lstart, lend)) {
			start = u32(f->head.file_index) + 1;
			if (same)
				end = u32(f->head.file_index);
		}
		folio_unlock(f);
		folio_put(f);
	}
	if (!same && lend != -1) {
		f = filemap_lock_folio(m, u32(u64(lend) >> PAGE_SHIFT));
		if (!is_error_ptr(f)) {
			if (!truncate_partial_folio(f, lstart, lend))
				end = u32(f->head.file_index);
			folio_unlock(f);
			folio_put(f);
		}
	}

	index = start;
	while (index < end) {
		if (!mapping_get_entries(m, &index, end - 1, &b, indices)) {
			if (index == start)
				break;
			index = start;
			continue;
		}
		for (unsigned i = 0; i < b.nr; i++) {
			if (xa_is_value(b.folios[i]))
				continue;
			folio *g = b.folios[i];
			folio_lock(g);
			folio_wait_writeback(g);
			(void)truncate_folio(m, g);
			folio_unlock(g);
		}
		mapping_clear_batch_shadows(m, &b, indices, true);
		folio_batch_release(&b);
	}
}

void truncate_inode_pages(page_cache_mapping *m, s64 lstart)
{
	truncate_inode_pages_range(m, lstart, -1);
}

void truncate_inode_pages_final(page_cache_mapping *m)
{
	mapping_flag_set(m, MAPPING_BIT_EXITING);
	if (!mapping_empty(m)) {
		/* Any insertion that did not see the exiting bit has finished after this. */
		xa_lock_irq(&m->index);
		xa_unlock_irq(&m->index);
	}
	truncate_inode_pages(m, 0);
}

long mapping_try_evict_folio(page_cache_mapping *m, folio *f) NO_THREAD_SAFETY_ANALYSIS
{
	if (!m || f->head.mapping != m || folio_test_flag(f, PG_dirty) ||
	    folio_test_flag(f, PG_writeback))
		return 0;
	long nr = folio_nr_pages(f);
	if (folio_ref_count(f) > nr + 1 + (folio_test_flag(f, PG_private) ? 1 : 0) ||
	    folio_mapcount(f) > 0)
		return 0;
	if (!filemap_release_folio(f, 0) || !folio_detach_from_mapping(m, f, false))
		return 0;
	set_page_count(&f->head, 1);
	return nr;
}

unsigned long mapping_invalidate_clean_range(page_cache_mapping *m, u32 first, u32 last,
					     unsigned long *failures)
{
	folio_batch b;
	u32 indices[FOLIO_BATCH_SIZE];
	folio_batch_init(&b);
	unsigned long count = 0;
	u32 index = first;
	while (index <= last && mapping_lock_entries(m, &index, last, &b, indices)) {
		for (unsigned i = 0; i < b.nr; i++) {
			folio *f = b.folios[i];
			if (xa_is_value(f)) {
				count++;
				continue;
			}
			long ret = mapping_try_evict_folio(m, f);
			folio_unlock(f);
			if (!ret) {
				folio_queue_file_deactivation(f);
				if (failures)
					(*failures)++;
			}
			count += ret;
		}
		mapping_clear_batch_shadows(m, &b, indices);
		folio_batch_release(&b);
		if (index == 0)
			break;
	}
	return count;
}

unsigned long invalidate_mapping_pages(page_cache_mapping *m, u32 first, u32 last)
{
	return mapping_invalidate_clean_range(m, first, last, nullptr);
}

int mapping_invalidate_locked_folio(page_cache_mapping *m, folio *f, gfp_mask gfp)
{
	folio_unmap_users(f);
	BUG_ON(folio_mapcount(f) > 0);
	if (folio_test_flag(f, PG_dirty)) {
		if (f->head.mapping != m)
			return -EBUSY;
		if (m->ops && m->ops->clean_before_invalidate) {
			TRY(m->ops->clean_before_invalidate(f));
			if (f->head.mapping != m)
				return -EBUSY;
		}
	} else if (f->head.mapping != m) {
		return -EBUSY;
	}
	if (!filemap_release_folio(f, gfp))
		return -EBUSY;
	if (folio_test_flag(f, PG_dirty))
		return -EBUSY;
	BUG_ON(folio_test_flag(f, PG_private));
	mapping_remove_folio(f);
	return 1;
}

int invalidate_inode_pages2_range(page_cache_mapping *m, u32 first, u32 last)
{
	if (mapping_empty(m))
		return 0;
	folio_batch b;
	u32 indices[FOLIO_BATCH_SIZE];
	int ret = 0;
	bool unmapped = false;
	u32 index = first;
	folio_batch_init(&b);
	while (index <= last && mapping_get_entries(m, &index, last, &b, indices)) {
		bool at_end = indices[b.nr - 1] == LAST_INDEX, restart = false;
		for (unsigned n = 0; n < b.nr; n++) {
			folio *f = b.folios[n];
			if (xa_is_value(f))
				continue;
			if (!unmapped && folio_mapcount(f) > 0) {
				/* One range unmap instead of one per folio; private copies stay. */
				unmap_mapping_pages(m, indices[n], last - indices[n] + 1, false);
				unmapped = true;
			}
			folio_lock(f);
			if (f->head.mapping != m) {
				/* The lookup restarts at this folio. */
				folio_unlock(f);
				index = indices[n];
				restart = true;
				break;
			}
			folio_wait_writeback(f);
			int err = mapping_invalidate_locked_folio(m, f, GFP_KERNEL);
			if (err < 0)
				ret = err;
			folio_unlock(f);
		}
		mapping_clear_batch_shadows(m, &b, indices);
		folio_batch_release(&b);
		if (at_end && !restart)
			break; /* the walk's next index wrapped */
	}
	return ret;
}

int invalidate_inode_pages2(page_cache_mapping *m)
{
	return invalidate_inode_pages2_range(m, 0, LAST_INDEX);
}

int filemap_invalidate_inode(inode *i, bool flush, s64 start, s64 end)
{
	page_cache_mapping *m = i->mapping;
	if (!m->nrpages || end < start)
		return filemap_check_errors(m);
	/* No folio can be added meanwhile. */
	down_write(&m->invalidate_lock);
	if (m->nrpages) {
		u32 first = u32(u64(start) >> PAGE_SHIFT), last = u32(u64(end) >> PAGE_SHIFT);
		u32 count = end == 0x7fffffffffffffffll ? 0 - first : last - first + 1;
		unmap_mapping_pages(m, first, count, false);
		if (flush)
			(void)filemap_fdatawrite_range(m, start, end);
		(void)invalidate_inode_pages2_range(m, first, last);
	}
	up_write(&m->invalidate_lock);
	return filemap_check_errors(m);
}
}

/* The size helpers: user mappings of the cut range go before the cache's pages. */
extern "C" {

void truncate_pagecache(inode *i, s64 newsize)
{
	page_cache_mapping *m = i->mapping;
	s64 hole = (newsize + PAGE_SIZE - 1) & ~s64(PAGE_SIZE - 1);
	unmap_mapping_range(m, hole, 0, true);
	truncate_inode_pages(m, newsize);
	/* Private copies made while the pages went. */
	unmap_mapping_range(m, hole, 0, true);
}

void pagecache_isize_extended(inode *i, s64 from, s64 to)
{
	WARN_ON_ONCE(to > load_once(i->size));
	u32 block = 1u << i->blkbits;
	if (from >= to || block >= PAGE_SIZE)
		return;
	s64 r = (from + block - 1) & ~s64(block - 1);
	if (to <= r || !(r & (PAGE_SIZE - 1)))
		return;
	folio *f = filemap_lock_folio(i->mapping, u32(from >> PAGE_SHIFT));
	if (is_error_or_null(f))
		return;
	if (folio_mkclean(f))
		(void)folio_mark_dirty(f);
	if (folio_test_flag(f, PG_dirty)) {
		s64 start = s64(f->head.file_index) << PAGE_SHIFT;
		size_t size = size_t(PAGE_SIZE) << folio_order(f);
		folio_zero_bytes(f, size_t(from - start), min(size_t(to - start), size));
	}
	folio_unlock(f);
	folio_put(f);
}

void truncate_setsize(inode *i, s64 newsize)
{
	s64 old = i->size;
	preempt_disable();
	i->size = newsize;
	preempt_enable();
	if (newsize > old)
		pagecache_isize_extended(i, old, newsize);
	truncate_pagecache(i, newsize);
}

void truncate_pagecache_range(inode *i, s64 lstart, s64 lend)
{
	u64 unmap_start = (u64(lstart) + PAGE_SIZE - 1) & ~u64(PAGE_SIZE - 1);
	u64 unmap_end = ((u64(lend) + 1) & ~u64(PAGE_SIZE - 1)) - 1;
	/* Hole punching keeps the private copy-on-write copies. */
	if (unmap_end > unmap_start)
		unmap_mapping_range(i->mapping, s64(unmap_start), s64(unmap_end - unmap_start + 1),
				    false);
	truncate_inode_pages_range(i->mapping, lstart, lend);
}

} // extern "C"
