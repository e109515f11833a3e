/*
 * Files that journal their data: the buffers a write touches join the
 * running transaction (write access at write begin, dirtied for the journal
 * at write end), so a commit logs the file's bytes with the metadata and a
 * replay writes them home. Once committed the buffers are dirty again for
 * their home blocks, which write-back then sends without allocating. The
 * folio operations here keep buffers that the journal still holds.
 */
#include "ext4.h"
#include "ext4_inline.h"

#include <norva/buffer_head.h>
#include <norva/bug.h>
#include <norva/err.h>
#include <norva/errno.h>
#include <norva/jbd2.h>
#include <norva/mm.h>
#include <norva/migrate.h>
#include <norva/mm_area.h>
#include <norva/page_cache.h>
#include <norva/string.h>
#include <norva/writeback.h>

namespace
{

size_t folio_length(const folio *f)
{
	return PAGE_SIZE << folio_order(f);
}

size_t buffer_offset(const buffer_head *bh)
{
	return size_t(bh->b_addr - static_cast<char *>(page_address(&bh->b_cache_folio->head)));
}

/* A user may hold the folio's pages for DMA: its contents can change behind the journal. */
bool folio_may_be_pinned(folio *f)
{
	return folio_order(f) >= 2 ? load_once(*folio_pincount(f)) > 0
				   : folio_ref_count(f) >= int(FOLIO_PIN_BIAS);
}

} // namespace

extern "C" {

int ext4_for_each_folio_buffer(jbd2_journal_handle *h, inode *i, buffer_head *head, size_t from,
			       size_t to, bool *partial, ext4_buffer_fn fn)
{
	int err = 0;
	size_t start = 0;
	buffer_head *bh = head;
	do {
		size_t end = start + bh->b_size;
		buffer_head *next = bh->b_ring_next;
		if (end <= from || start >= to) {
			if (partial && !buffer_uptodate(bh))
				*partial = true;
		} else {
			err = fn(h, i, bh);
			if (err)
				break;
		}
		start = end;
		bh = next;
	} while (bh != head);
	return err;
}

int do_journal_get_write_access(jbd2_journal_handle *h, inode *i, buffer_head *bh)
{
	if (!buffer_mapped(bh) || buffer_test(bh, BH_journal_freed))
		return 0;
	return ext4_journal_get_write_access(h, i->sb, bh, EXT4_TRIGGER_NONE);
}

int ext4_dirty_journalled_data(jbd2_journal_handle *h, buffer_head *bh)
{
	folio *f = bh->b_cache_folio;
	page_cache_mapping *m = static_cast<page_cache_mapping *>(f->head.mapping);
	inode *i = m ? m->host : nullptr;
	if (i && mode_is_reg(i->mode))
		(void)folio_mark_dirty(f);
	return ext4_handle_dirty_metadata(h, i, bh);
}

int ext4_journal_buffer_written(jbd2_journal_handle *h, inode *, buffer_head *bh)
{
	if (!buffer_mapped(bh) || buffer_test(bh, BH_journal_freed))
		return 0;
	buffer_set(bh, BH_uptodate);
	int err = ext4_dirty_journalled_data(h, bh);
	buffer_state_update(bh, 0, BIT_MASK(BH_meta) | BIT_MASK(BH_prio) | BIT_MASK(BH_new));
	return err;
}

int ext4_zero_new_journalled_buffers(jbd2_journal_handle *h, inode *i, folio *f, size_t from,
				     size_t to)
{
	buffer_head *head = folio_buffers(f);
	if (!head)
		return 0;
	bool uptodate = folio_test_flag(f, PG_uptodate);
	int ret = 0;
	buffer_head *bh = head;
	do {
		size_t start = buffer_offset(bh), end = start + bh->b_size;
		if (buffer_test(bh, BH_new) && end > from && start < to) {
			if (!uptodate) {
				size_t a = start > from ? start : from, b = end < to ? end : to;
				memset(static_cast<char *>(page_address(&f->head)) + a, 0, b - a);
			}
			buffer_clear(bh, BH_new);
			int err = ext4_journal_buffer_written(h, i, bh);
			if (!ret)
				ret = err;
		}
		bh = bh->b_ring_next;
	} while (bh != head);
	return ret;
}

int ext4_journal_data_buffers(jbd2_journal_handle *h, folio *f, size_t len)
{
	inode *i = static_cast<page_cache_mapping *>(f->head.mapping)->host;
	buffer_head *head = folio_buffers(f);
	int ret =
	    ext4_for_each_folio_buffer(h, i, head, 0, len, nullptr, do_journal_get_write_access);
	int err =
	    ext4_for_each_folio_buffer(h, i, head, 0, len, nullptr, ext4_journal_buffer_written);
	if (!ret)
		ret = err;
	ext4_incore_inode *ei = EXT4_I(i);
	if (ext4_handle_valid(h) && load_once(ei->i_jinode_live)) {
		err = jbd2_inode_add_write_range(h, &ei->i_jinode,
						 s64(f->head.file_index) << PAGE_SHIFT, s64(len));
		if (!ret)
			ret = err;
	}
	ext4_note_fsync_tid(h, ei, true);
	return ret;
}

/*
 * The write end of journalled data: the copied buffers are dirtied for the journal in the
 * handle of the write begin, the sizes follow, and the handle stops.
 */
int ext4_journalled_write_end(kiocb *, page_cache_mapping *m, s64 pos, unsigned len,
			      unsigned copied, folio *f, void *cookie)
{
	inode *i = m->host;
	jbd2_journal_handle *h = current->journal_handle;
	ext4_incore_inode *ei = EXT4_I(i);
	BUG_ON(!ext4_handle_valid(h));
	if (uintptr_t(cookie) & EXT4_WRITE_INLINE)
		return ext4_write_inline_data_end(i, pos, len, copied, f, h);
	size_t from = size_t(pos - (s64(f->head.file_index) << PAGE_SHIFT)), to = from + len;
	int ret = 0;
	if (copied < len && !folio_test_flag(f, PG_uptodate)) {
		/* Nothing of a short copy into a folio not read in counts. */
		copied = 0;
		ret = ext4_zero_new_journalled_buffers(h, i, f, from, to);
	} else {
		if (copied < len)
			ret = ext4_zero_new_journalled_buffers(h, i, f, from + copied, to);
		bool partial = false;
		int err = ext4_for_each_folio_buffer(h, i, folio_buffers(f), from, from + copied,
						     &partial, ext4_journal_buffer_written);
		if (!ret)
			ret = err;
		if (!partial)
			folio_set_flag(f, PG_uptodate);
	}
	s64 old_size = i->size;
	bool size_changed = false;
	if (pos + s64(copied) > i->size) {
		store_once(i->size, pos + s64(copied));
		size_changed = true;
	}
	if (u64(pos) + copied > ei->i_disksize) {
		down_write(&ei->i_data_sem);
		if (u64(pos) + copied > ei->i_disksize)
			ei->i_disksize = u64(pos) + copied;
		up_write(&ei->i_data_sem);
		size_changed = true;
	}
	ext4_note_fsync_tid(h, ei, true);
	folio_unlock(f);
	folio_put(f);
	if (old_size < pos)
		pagecache_isize_extended(i, old_size, pos);
	if (size_changed) {
		int err = ext4_mark_inode_dirty(h, i);
		if (!ret)
			ret = err;
	}
	/* A short copy beyond the size leaves mapped blocks past it. */
	int err = pos + s64(len) > inode_size_read(i) ? ext4_end_failed_write(h, i)
						      : ext4_journal_stop(h);
	if (!ret)
		ret = err;
	return ret ? ret : int(copied);
}

/* The folio and all its buffers become dirty. */
bool ext4_mark_folio_dirty(page_cache_mapping *m, folio *f)
{
	WARN_ON_ONCE(!folio_test_flag(f, PG_locked) && !folio_test_flag(f, PG_dirty));
	WARN_ON_ONCE(!folio_buffers(f));
	return block_dirty_folio(m, f);
}

/* A buffer of an ordinary file that the journal holds is a warning; the range is dropped. */
void ext4_drop_folio_range(folio *f, size_t offset, size_t length)
{
	buffer_head *head = folio_buffers(f);
	WARN_ON(head && buffer_test(head, BH_journal_head));
	block_invalidate_folio(f, offset, length);
}

/* Only the folio is dirtied: its buffers are dirty for the journal, not for write-back. */
bool ext4_mark_journalled_folio_dirty(page_cache_mapping *m, folio *f)
{
	WARN_ON_ONCE(!folio_buffers(f));
	if (folio_may_be_pinned(f))
		folio_set_flag(f, EXT4_FOLIO_CHECKED);
	return filemap_dirty_folio(m, f);
}

/* Buffers the committing transaction still logs stay; the others are dropped. */
void ext4_drop_journalled_folio_range(folio *f, size_t offset, size_t length)
{
	inode *i = static_cast<page_cache_mapping *>(f->head.mapping)->host;
	if (offset == 0 && length == folio_length(f))
		folio_clear_flag(f, EXT4_FOLIO_CHECKED);
	jbd2_journal *j = EXT4_SB(i->sb)->journal;
	if (!j) {
		block_invalidate_folio(f, offset, length);
		return;
	}
	WARN_ON(jbd2_folio_invalidate(j, f, offset, length) < 0);
}

/* A folio is released only when the journal holds none of its buffers. */
bool ext4_try_release_folio(folio *f, gfp_mask gfp)
{
	if (folio_test_flag(f, EXT4_FOLIO_CHECKED))
		return false;
	inode *i = static_cast<page_cache_mapping *>(f->head.mapping)->host;
	jbd2_journal *j = EXT4_SB(i->sb)->journal;
	if (j)
		return jbd2_buffer_try_free(j, f);
	return buffer_folio_try_free(f, gfp);
}

/*
 * Before a journalled file shrinks inside a page, the buffers past the new size must leave
 * the journal: while the committing transaction still logs one, its commit is waited for.
 */
void ext4_wait_for_tail_folio_commit(inode *i, s64 size)
{
	jbd2_journal *j = EXT4_SB(i->sb)->journal;
	size_t offset = size_t(u64(size) & (PAGE_SIZE - 1));
	if (!j || !offset || offset > PAGE_SIZE - ext4_block_size(i->sb))
		return;
	for (;;) {
		folio *f = __filemap_get_folio_mpol(i->mapping, u32(u64(size) >> PAGE_SHIFT),
						    GETF_LOCK, i->mapping->gfp, nullptr);
		if (is_error_or_null(f))
			return;
		int ret = jbd2_folio_invalidate(j, f, offset, folio_length(f) - offset);
		folio_unlock(f);
		folio_put(f);
		if (ret != -EBUSY)
			return;
		u32 tid = 0;
		spin_lock(&j->state_lock);
		bool committing = j->committing != nullptr;
		if (committing)
			tid = j->committing->id;
		spin_unlock(&j->state_lock);
		if (committing)
			(void)jbd2_commit_wait(j, tid);
	}
}

} // extern "C"

const mapping_operations ext4_journalled_mapping_ops = {
    .read_folio = ext4_read_folio_op,
    .writepages = ext4_write_pages_op,
    .dirty_folio = ext4_mark_journalled_folio_dirty,
    .readahead = ext4_readahead_op,
    .write_begin = ext4_write_begin,
    .write_end = ext4_journalled_write_end,
    .bmap = ext4_bmap_op,
    .invalidate_folio = ext4_drop_journalled_folio_range,
    .release_folio = ext4_try_release_folio,
    .migrate_folio = buffer_migrate_folio_checked,
    .is_range_uptodate = block_range_uptodate_check,
    .error_remove_folio = generic_error_remove_folio,
    .swap_file_activate = ext4_swap_activate,
};
