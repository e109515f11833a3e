/*
 * Write-back of a regular file's dirty folios. The walk collects runs of
 * folios whose buffers are delayed (or dirty over unwritten blocks) into one
 * logical extent of up to 2048 blocks, maps the extent with one
 * ext4_map_blocks call inside a journal handle, and sends the folios with one
 * completion record per extent. Folios that need no mapping are sent at once,
 * in a first pass that takes no handle. Blocks mapped as unwritten become
 * written in "ext4-rsv-conversion" once their data is on disk, in the journal
 * handle reserved from the mapping handle. The size on disk follows what was
 * sent.
 */
#include "ext4.h"
#include "ext4_inline.h"

#include <norva/blkdev.h>
#include <norva/buffer_head.h>
#include <norva/bug.h>
#include <norva/err.h>
#include <norva/errno.h>
#include <norva/jbd2.h>
#include <norva/kernel.h>
#include <norva/lru.h>
#include <norva/mm.h>
#include <norva/mm_area.h>
#include <norva/mm_types.h>
#include <norva/page_cache.h>
#include <norva/printk.h>
#include <norva/rmap.h>
#include <norva/rwsem.h>
#include <norva/sched.h>
#include <norva/writeback.h>

namespace
{

/* The most blocks one collected extent holds. */
constexpr u32 WB_EXTENT_MAX_BLOCKS = 2048;

/* Flags of a write-back run. */
enum : u32 {
	WBS_MAY_MAP = 0x1,         /* blocks may be mapped (not for journalled data) */
	WBS_MAPPING_PASS = 0x2,    /* this pass may allocate */
	WBS_SCANNED_END = 0x4,     /* the range was walked to its end */
	WBS_JOURNALLED_MORE = 0x8, /* a folio was journalled during the pass */
	WBS_FROM_COMMIT = 0x10,    /* run by the journal's commit: no handle, no commit */
};

/* The buffer state bits that make an extent: delayed or unwritten. */
constexpr u32 WB_EXTENT_STATE = EXT4_MAP_DELAYED | EXT4_MAP_UNWRITTEN;
static_assert(EXT4_MAP_DELAYED == BIT_MASK(BH_delayed) &&
	      EXT4_MAP_UNWRITTEN == BIT_MASK(BH_unwritten));

struct ext4_writeback_state {
	struct inode *inode;
	writeback_request *req;
	u32 flags;
	s64 start_pos; /* the first byte not yet done */
	s64 end_pos;   /* the last byte of the range */
	s64 next_pos;  /* the byte after the last collected folio */
	ext4_map_request map;
	ext4_submit_record io;
};

size_t folio_size_of(const folio *f)
{
	return PAGE_SIZE << folio_order(f);
}

s64 folio_pos_of(const folio *f)
{
	return s64(f->head.file_index) << PAGE_SHIFT;
}

bool integrity_or_tagged(const writeback_request *req)
{
	return req->integrity == WB_DATA_INTEGRITY || (req->flags & WBR_TAGGED);
}

bool buffer_needs_mapping(buffer_head *bh)
{
	return buffer_dirty(bh) && buffer_mapped(bh) &&
	       (buffer_test(bh, BH_delayed) || buffer_test(bh, BH_unwritten));
}

/* Starts the folio's write: the part past the size is zeroed and not sent. */
int ext4_wb_submit_folio(ext4_writeback_state *st, folio *f)
{
	WARN_ONCE(folio_pos_of(f) != st->start_pos,
		  "ext4 write-back: folio at %lld, expected %lld\n", (long long)folio_pos_of(f),
		  (long long)st->start_pos);
	(void)folio_clear_dirty_for_io(f);
	size_t len = folio_size_of(f);
	s64 size = inode_size_read(st->inode);
	if (folio_pos_of(f) + s64(len) > size)
		len = size > folio_pos_of(f) ? size_t(size - folio_pos_of(f)) : 0;
	int sent = ext4_write_folio_buffers(&st->io, f, len);
	return sent < 0 ? sent : 0;
}

void ext4_wb_folio_done(ext4_writeback_state *st, folio *f)
{
	st->start_pos += s64(folio_size_of(f));
	st->req->write_budget -= s32(folio_nr_pages(f));
	folio_unlock(f);
}

/*
 * Adds the folio's buffers from bh on to the collected extent. 1: the folio was used up and
 * the next one may continue the extent; 0: an extent is ready (or the folio needs mapping
 * outside the mapping pass, or the end of the file was reached); negative: an error.
 */
int ext4_collect_folio_buffers(ext4_writeback_state *st, buffer_head *head, buffer_head *bh,
			       u32 lblk)
{
	struct inode *i = st->inode;
	u32 bits = i->blkbits;
	u64 blocks = (u64(inode_size_read(i)) + (1u << bits) - 1) >> bits;
	ext4_map_request *map = &st->map;
	bool stopped = false;
	do {
		if (lblk >= blocks)
			break;
		BUG_ON(buffer_locked(bh));
		if (!buffer_needs_mapping(bh)) {
			if (map->m_len) {
				stopped = true;
				break;
			}
		} else if (!map->m_len) {
			if (!(st->flags & WBS_MAPPING_PASS)) {
				stopped = true;
				break;
			}
			map->m_lblk = lblk;
			map->m_len = 1;
			map->m_flags = u32(bh->b_state) & WB_EXTENT_STATE;
		} else if (map->m_len < WB_EXTENT_MAX_BLOCKS && lblk == map->m_lblk + map->m_len &&
			   (u32(bh->b_state) & WB_EXTENT_STATE) == map->m_flags) {
			map->m_len++;
		} else {
			stopped = true;
			break;
		}
		lblk++;
		bh = bh->b_ring_next;
	} while (bh != head);
	if (stopped)
		return 0;
	if (!map->m_len) {
		folio *f = head->b_cache_folio;
		TRY(ext4_wb_submit_folio(st, f));
		ext4_wb_folio_done(st, f);
	}
	if (lblk >= blocks) {
		st->flags |= WBS_SCANNED_END;
		return 0;
	}
	return 1;
}

/*
 * Collects dirty folios from the start position: those that need no mapping are sent, the
 * first run needing mapping becomes the extent (in the mapping pass) or stops the walk.
 */
int mpage_prepare_extent_to_map(ext4_writeback_state *st)
{
	struct inode *i = st->inode;
	page_cache_mapping *m = i->mapping;
	writeback_request *req = st->req;
	xa_mark_t tag = integrity_or_tagged(req) ? PC_TAG_TOWRITE : PC_TAG_DIRTY;
	u32 bits = i->blkbits;
	st->map.m_len = 0;
	st->map.m_flags = 0;
	st->next_pos = st->start_pos;
	u32 index = u32(st->start_pos >> PAGE_SHIFT);
	u32 end = u32(min<u64>(u64(st->end_pos) >> PAGE_SHIFT, 0xFFFFFFFFull));
	folio_batch b;
	folio_batch_init(&b);
	int err = 0;
	bool done = false;
	/* Journalled data: folios dirtied behind the journal are journalled in this handle. */
	jbd2_journal_handle *h = nullptr;
	u32 credits = ext4_journal_blocks_per_folio(i);
	if (ext4_data_mode_of(i) == EXT4_DATA_JOURNAL && !(st->flags & WBS_FROM_COMMIT)) {
		h = ext4_journal_start(i, EXT4_HT_WRITE_PAGE, int(credits));
		if (is_error_ptr(h))
			return int(ptr_error(h));
	}
	while (!done && index <= end) {
		u32 from = index;
		unsigned nr = filemap_get_folios_tag(m, &index, end, tag, &b);
		if (!nr)
			break;
		if (index <= from)
			done = true; /* the walk wrapped past the last index */
		for (unsigned n = 0; n < nr; n++) {
			folio *f = b.folios[n];
			if (req->integrity == WB_NO_INTEGRITY &&
			    s64(req->write_budget) <= s64(st->map.m_len >> (PAGE_SHIFT - bits)))
				goto out;
			if (st->map.m_len && folio_pos_of(f) != st->next_pos)
				goto out;
			if (h) {
				err = ext4_journal_ensure_credits_at(h, int(credits), int(credits),
								     0);
				if (err == 1) {
					/* The transaction cannot grow: a fresh handle. */
					err = ext4_journal_stop(h);
					h = nullptr;
					if (!err) {
						h = ext4_journal_start(i, EXT4_HT_WRITE_PAGE,
								       int(credits));
						if (is_error_ptr(h)) {
							err = int(ptr_error(h));
							h = nullptr;
						}
					}
				}
				if (err)
					goto out;
			}
			folio_lock(f);
			if ((req->integrity == WB_NO_INTEGRITY &&
			     folio_test_flag(f, PG_writeback)) ||
			    f->head.mapping != m) {
				folio_unlock(f);
				continue;
			}
			if (!folio_test_flag(f, PG_dirty)) {
				/* A stale to-write tag: a write-back cycle clears it. */
				if (!folio_test_flag(f, PG_writeback)) {
					__folio_start_writeback(f, false);
					folio_end_writeback(f);
				}
				folio_unlock(f);
				continue;
			}
			folio_wait_writeback(f);
			BUG_ON(folio_test_flag(f, PG_writeback));
			buffer_head *head = folio_buffers(f);
			if (!head) {
				ext4_warning_inode(i, "page %lu does not have buffers attached",
						   (unsigned long)f->head.file_index);
				(void)folio_clear_dirty_for_io(f);
				folio_unlock(f);
				continue;
			}
			if (!st->map.m_len)
				st->start_pos = folio_pos_of(f);
			st->next_pos = folio_pos_of(f) + s64(folio_size_of(f));
			if (!(st->flags & WBS_MAY_MAP)) {
				/* Journalled data: buffers already committed go to their blocks,
				 * nothing is allocated; a folio dirtied behind the journal is
				 * journalled now. */
				err = ext4_wb_submit_folio(st, f);
				if (!err && h && folio_test_flag(f, EXT4_FOLIO_CHECKED)) {
					folio_clear_flag(f, EXT4_FOLIO_CHECKED);
					s64 size = inode_size_read(i);
					size_t len = folio_size_of(f);
					if (folio_pos_of(f) + s64(len) > size)
						len = size > folio_pos_of(f)
							  ? size_t(size - folio_pos_of(f))
							  : 0;
					err = ext4_journal_data_buffers(h, f, len);
					st->flags |= WBS_JOURNALLED_MORE;
				}
				if (err) {
					st->next_pos = st->start_pos;
					folio_unlock(f);
					goto out;
				}
				ext4_wb_folio_done(st, f);
				continue;
			}
			u32 lblk = u32(f->head.file_index) << (PAGE_SHIFT - bits);
			err = ext4_collect_folio_buffers(st, head, head, lblk);
			if (err <= 0)
				goto out;
			err = 0;
		}
		folio_batch_release(&b);
	}
	st->flags |= WBS_SCANNED_END;
	goto stop;
out:
	folio_batch_release(&b);
stop:
	if (h) {
		int err2 = ext4_journal_stop(h);
		if (!err)
			err = err2;
	}
	return err;
}

/*
 * Unlocks the collected folios that were not sent; after a mapping given up they are
 * dropped instead, with their delayed blocks and reservations.
 */
void ext4_wb_release_unused_folios(ext4_writeback_state *st, bool invalidate)
{
	if (st->start_pos >= st->next_pos)
		return;
	struct inode *i = st->inode;
	page_cache_mapping *m = i->mapping;
	u32 bits = i->blkbits;
	st->flags &= ~WBS_SCANNED_END;
	if (invalidate) {
		ext4_incore_inode *ei = EXT4_I(i);
		u64 first = (u64(st->start_pos) + (1u << bits) - 1) >> bits;
		u64 past = u64(st->next_pos) >> bits;
		if (past > first) {
			down_write(&ei->i_data_sem);
			ext4_es_drop_range(i, u32(first), u32(past - first));
			up_write(&ei->i_data_sem);
		}
	}
	u32 index = u32(st->start_pos >> PAGE_SHIFT);
	u32 end = u32((st->next_pos - 1) >> PAGE_SHIFT);
	folio_batch b;
	folio_batch_init(&b);
	while (index <= end) {
		u32 from = index;
		unsigned nr = filemap_get_folios(m, &index, end, &b);
		if (!nr)
			break;
		for (unsigned n = 0; n < nr; n++) {
			folio *f = b.folios[n];
			s64 pos = folio_pos_of(f);
			if (pos < st->start_pos || pos + s64(folio_size_of(f)) > st->next_pos)
				continue;
			BUG_ON(!folio_test_flag(f, PG_locked));
			BUG_ON(folio_test_flag(f, PG_writeback));
			if (invalidate) {
				(void)folio_clear_dirty_for_io(f);
				if (folio_mapcount(f) > 0)
					unmap_mapping_pages(m, u32(f->head.file_index),
							    folio_nr_pages(f), false);
				block_invalidate_folio(f, 0, folio_size_of(f));
				folio_clear_flag(f, PG_uptodate);
			}
			folio_unlock(f);
		}
		folio_batch_release(&b);
		if (index <= from)
			break;
	}
}

/*
 * The extent is mapped: its buffers take their blocks and lose their delayed and unwritten
 * marks, and each folio fully handled is sent. A folio the extent ends inside is collected
 * again from the first buffer beyond it.
 */
int ext4_wb_submit_mapped_folios(ext4_writeback_state *st)
{
	struct inode *i = st->inode;
	page_cache_mapping *m = i->mapping;
	u32 bits = i->blkbits;
	u32 shift = PAGE_SHIFT - bits;
	u32 start = st->map.m_lblk, len = st->map.m_len;
	u64 pblk = st->map.m_pblk;
	u32 index = start >> shift, end = u32((u64(start) + len - 1) >> shift);
	ext4_io_end_vec *vec = ext4_io_end_last_range(st->io.io_end);
	s64 added = 0;
	folio_batch b;
	folio_batch_init(&b);
	while (index <= end) {
		u32 from = index;
		unsigned nr = filemap_get_folios(m, &index, end, &b);
		if (!nr)
			break;
		for (unsigned n = 0; n < nr; n++) {
			folio *f = b.folios[n];
			buffer_head *head = folio_buffers(f);
			u32 lblk = u32(f->head.file_index) << shift;
			buffer_head *bh = head;
			do {
				if (lblk < start) {
					lblk++;
					bh = bh->b_ring_next;
					continue;
				}
				if (u64(lblk) >= u64(start) + len) {
					/* Beyond the extent: the rest of the folio is collected
					 * again; the folio goes out with its last part. */
					st->map.m_len = 0;
					st->map.m_flags = 0;
					vec->size += added;
					int err = ext4_collect_folio_buffers(st, head, bh, lblk);
					if (err > 0)
						err = 0;
					if (!err && st->map.m_len && st->map.m_lblk > lblk) {
						ext4_io_end_vec *v =
						    ext4_io_end_add_range(st->io.io_end);
						if (is_error_ptr(v))
							err = int(ptr_error(v));
						else
							v->offset = s64(st->map.m_lblk) << bits;
					}
					folio_batch_release(&b);
					return err;
				}
				if (buffer_test(bh, BH_delayed)) {
					buffer_clear(bh, BH_delayed);
					bh->b_device = i->sb->bdev;
					bh->b_blocknr = pblk + (lblk - start);
					buffer_set(bh, BH_mapped);
				}
				buffer_clear(bh, BH_unwritten);
				added += s64(1) << bits;
				lblk++;
				bh = bh->b_ring_next;
			} while (bh != head);
			int err = ext4_wb_submit_folio(st, f);
			if (err) {
				vec->size += added;
				folio_batch_release(&b);
				return err;
			}
			ext4_wb_folio_done(st, f);
		}
		folio_batch_release(&b);
		if (index <= from)
			break;
	}
	vec->size += added;
	st->map.m_len = 0;
	return 0;
}

/* Maps the collected extent in one call; the result covers at least its first block. */
int map_collected_extent(jbd2_journal_handle *h, ext4_writeback_state *st)
{
	struct inode *i = st->inode;
	ext4_incore_inode *ei = EXT4_I(i);
	ext4_map_request *map = &st->map;
	bool delayed = map->m_flags & EXT4_MAP_DELAYED;
	unsigned flags = EXT4_GET_BLOCKS_CREATE | EXT4_GET_BLOCKS_METADATA_NOFAIL |
			 EXT4_GET_BLOCKS_IO_SUBMIT | EXT4_GET_BLOCKS_NO_CACHE;
	/* Blocks stay unwritten until their data is on disk; a new run is kept apart from its
	 * unwritten neighbours, so that its conversion needs no split. Tree blocks may use the
	 * reserve. */
	bool unwritten = ext4_unwritten_buffered_writes(i);
	if (unwritten)
		flags |= EXT4_GET_BLOCKS_UNWRIT | EXT4_GET_BLOCKS_PRE_IO;
	/* Delayed data comes out of its reservation; tree blocks may use the reserve. */
	ei->i_delalloc_mapping = delayed;
	int ret = ext4_map_blocks(h, i, map, flags);
	ei->i_delalloc_mapping = false;
	if (ret < 0)
		return ret;
	if (ret == 0 || !(map->m_flags & (EXT4_MAP_MAPPED | EXT4_MAP_UNWRITTEN)))
		return -EIO;
	if (map->m_flags & EXT4_MAP_NEW)
		clean_bdev_aliases(i->sb->bdev, map->m_pblk, map->m_len);
	if (unwritten && (map->m_flags & EXT4_MAP_UNWRITTEN)) {
		ext4_io_end *io = st->io.io_end;
		if (!io->handle && ext4_handle_valid(h) && h->reserved) {
			io->handle = h->reserved;
			h->reserved = nullptr;
		}
		io->flag |= EXT4_IO_END_UNWRITTEN;
	}
	return 0;
}

/* The delayed data could not be placed: what the volume had, for the report. */
void report_lost_delayed_data(ext4_writeback_state *st, int err)
{
	struct inode *i = st->inode;
	super_block *sb = i->sb;
	ext4_fs_info *s = EXT4_SB(sb);
	ext4_msg(sb, KERN_CRIT,
		 "Delayed block allocation failed for inode %llu at logical offset %llu with max "
		 "blocks %u with error %d",
		 (unsigned long long)i->ino, (unsigned long long)st->map.m_lblk, st->map.m_len,
		 -err);
	ext4_msg(sb, KERN_CRIT, "This should not happen!! Data will be lost\n");
	if (err != -ENOSPC)
		return;
	u32 bits = s->cluster_bits;
	ext4_msg(sb, KERN_CRIT, "Total free blocks count %lld",
		 (long long)(ext4_sum_group_free_clusters(sb) << bits));
	ext4_msg(sb, KERN_CRIT, "Free/Dirty block details");
	ext4_msg(sb, KERN_CRIT, "free_blocks=%lld", (long long)(s->free_clusters << bits));
	ext4_msg(sb, KERN_CRIT, "dirty_blocks=%lld", (long long)(s->dirty_clusters << bits));
	ext4_msg(sb, KERN_CRIT, "Block reservation details");
	ext4_msg(sb, KERN_CRIT, "i_reserved_data_blocks=%u", EXT4_I(i)->i_reserved_clusters);
}

/* After a retryable failure: the folio the mapping stopped inside goes out with its mapped part. */
int submit_partial_folio(ext4_writeback_state *st)
{
	struct inode *i = st->inode;
	s64 pos = s64(st->map.m_lblk) << i->blkbits;
	folio *f = filemap_get_folio(i->mapping, u32(st->start_pos >> PAGE_SHIFT));
	if (is_error_or_null(f))
		return f ? int(ptr_error(f)) : -ENOENT;
	int err;
	if (WARN_ON_ONCE(folio_pos_of(f) == pos || pos < folio_pos_of(f) ||
			 pos >= folio_pos_of(f) + s64(folio_size_of(f)))) {
		err = -EINVAL;
	} else {
		err = ext4_wb_submit_folio(st, f);
		if (!err)
			st->start_pos = pos;
	}
	folio_unlock(f);
	folio_put(f);
	return err;
}

int mpage_map_and_submit_extent(jbd2_journal_handle *h, ext4_writeback_state *st, bool *give_up)
{
	struct inode *i = st->inode;
	super_block *sb = i->sb;
	ext4_incore_inode *ei = EXT4_I(i);
	u32 bits = i->blkbits;
	ext4_io_end_vec *vec = ext4_io_end_add_range(st->io.io_end);
	if (is_error_ptr(vec))
		return int(ptr_error(vec));
	vec->offset = s64(st->map.m_lblk) << bits;
	bool progress = false;
	int err = 0;
	do {
		err = ext4_credits_ensure_one_block(h, i);
		if (!err)
			err = map_collected_extent(h, st);
		if (err < 0) {
			if (ext4_emergency_check(sb))
				goto give_up;
			if (err == -ENOMEM || err == -EAGAIN ||
			    (err == -ENOSPC && ext4_sum_group_free_clusters(sb))) {
				if (!progress)
					return err;
				if ((s64(st->map.m_lblk) << bits) != st->start_pos) {
					int perr = submit_partial_folio(st);
					if (perr) {
						err = perr;
						goto give_up;
					}
				}
				break;
			}
			report_lost_delayed_data(st, err);
			goto give_up;
		}
		progress = true;
		err = ext4_wb_submit_mapped_folios(st);
		if (err < 0)
			break;
	} while (st->map.m_len);

	/* The size on disk follows the data sent, up to the size. */
	if (u64(st->start_pos) > ei->i_disksize) {
		down_write(&ei->i_data_sem);
		u64 size = min<u64>(u64(st->start_pos), u64(inode_size_read(i)));
		if (size > ei->i_disksize)
			ei->i_disksize = size;
		up_write(&ei->i_data_sem);
		int err2 = ext4_mark_inode_dirty_at(h, i, "mpage_map_and_submit_extent", __LINE__);
		if (err2)
			__ext4_error(sb, __func__, __LINE__, false, err2, 0,
				     "Failed to mark inode %llu dirty", (unsigned long long)i->ino);
		if (!err)
			err = err2;
	}
	return err;
give_up:
	*give_up = true;
	return err;
}

int ext4_do_writepages_cycle(ext4_writeback_state *st, u32 reserved)
{
	struct inode *i = st->inode;
	page_cache_mapping *m = i->mapping;
	writeback_request *req = st->req;
	super_block *sb = i->sb;
	if (integrity_or_tagged(req))
		tag_pages_for_writeback(
		    m, u32(st->start_pos >> PAGE_SHIFT),
		    u32(min<u64>(u64(st->end_pos) >> PAGE_SHIFT, 0xFFFFFFFFull)));
	blk_submit_plug plug;
	blk_start_plug(&plug);
	st->flags &= ~(WBS_MAPPING_PASS | WBS_SCANNED_END);

	/* Folios that need no allocation go out without a handle. */
	int ret;
	st->io.io_end = ext4_io_end_create(i, GFP_KERNEL);
	if (!st->io.io_end) {
		ret = -ENOMEM;
		goto unplug;
	}
	ret = mpage_prepare_extent_to_map(st);
	ext4_wb_release_unused_folios(st, false);
	ext4_submit_pending_bio(&st->io);
	ext4_io_end_put(st->io.io_end);
	st->io.io_end = nullptr;
	if (ret < 0)
		goto unplug;

	while (!(st->flags & WBS_SCANNED_END) && req->write_budget > 0) {
		st->io.io_end = ext4_io_end_create(i, GFP_KERNEL);
		if (!st->io.io_end) {
			ret = -ENOMEM;
			break;
		}
		WARN_ON_ONCE(!(st->flags & WBS_MAY_MAP));
		BUG_ON(ext4_data_mode_of(i) == EXT4_DATA_JOURNAL);
		jbd2_journal_handle *h =
		    ext4_journal_start_at(i, sb, __LINE__, EXT4_HT_WRITE_PAGE,
					  int(ext4_credits_for_chunk(i, WB_EXTENT_MAX_BLOCKS)),
					  int(reserved), int(8 * EXT4_SB(sb)->cluster_ratio));
		if (is_error_ptr(h)) {
			ret = int(ptr_error(h));
			ext4_msg(sb, KERN_CRIT, "%s: jbd2_start: %ld pages, ino %llu; err %d",
				 "ext4_do_writepages", (long)req->write_budget,
				 (unsigned long long)i->ino, ret);
			(void)ext4_io_end_put_now(st->io.io_end);
			st->io.io_end = nullptr;
			break;
		}
		bool give_up = false;
		st->flags |= WBS_MAPPING_PASS;
		ret = mpage_prepare_extent_to_map(st);
		if (!ret && st->map.m_len)
			ret = mpage_map_and_submit_extent(h, st, &give_up);
		bool sync_handle = ext4_handle_valid(h) && (h->flags & JBD2_HANDLE_SYNC);
		if (!sync_handle) {
			(void)ext4_journal_stop(h);
			h = nullptr;
			st->flags &= ~WBS_MAPPING_PASS;
		}
		ext4_wb_release_unused_folios(st, give_up);
		ext4_submit_pending_bio(&st->io);
		if (h) {
			/* The record ends once the synchronous handle has committed. */
			ext4_io_end_put(st->io.io_end);
			(void)ext4_journal_stop(h);
			st->flags &= ~WBS_MAPPING_PASS;
		} else {
			int err = ext4_io_end_put_now(st->io.io_end);
			if (!ret)
				ret = err;
		}
		st->io.io_end = nullptr;
		if (ret == -ENOSPC && EXT4_SB(sb)->journal) {
			jbd2_force_commit_nested(EXT4_SB(sb)->journal);
			ret = 0;
			continue;
		}
		if (ret == 0 || ret == -EAGAIN) {
			ret = 0;
			continue;
		}
		break;
	}
unplug:
	blk_finish_plug(&plug);
	return ret;
}

/* One write-back run over the request's range. */
int ext4_do_writepages(ext4_writeback_state *st)
{
	struct inode *i = st->inode;
	page_cache_mapping *m = i->mapping;
	writeback_request *req = st->req;
	super_block *sb = i->sb;
	if (!m->nrpages || !xa_marked(&m->index, PC_TAG_DIRTY))
		return 0;
	TRY(ext4_emergency_check(sb));
	if (ext4_has_inline_data(i)) {
		/* Dirty folios of an inline file: the data now lives in the page. */
		jbd2_journal_handle *h = ext4_journal_start(i, EXT4_HT_INODE, 1);
		if (is_error_ptr(h))
			return int(ptr_error(h));
		BUG_ON(EXT4_I(i)->i_state_flags & EXT4_STATE_MAY_INLINE_DATA);
		int err = ext4_inline_destroy(h, i);
		int err2 = ext4_journal_stop(h);
		TRY(err ? err : err2);
	}
	if (ext4_data_mode_of(i) == EXT4_DATA_JOURNAL) {
		st->flags &= ~WBS_MAY_MAP;
		if (req->integrity == WB_DATA_INTEGRITY && EXT4_SB(sb)->journal &&
		    !(st->flags & WBS_FROM_COMMIT))
			TRY(ext4_fc_run_commit(EXT4_SB(sb)->journal, EXT4_I(i)->i_datasync_tid));
	}
	st->flags &= ~WBS_JOURNALLED_MORE;
	u32 reserved = 0;
	if (ext4_unwritten_buffered_writes(i)) {
		u32 b = ext4_journal_blocks_per_folio(i);
		reserved = ext4_credits_for_mapping(i, b, b, 0);
	}
	bool cyclic = req->flags & WBR_CYCLIC;
	bool whole = req->range_first == 0 && req->range_last == S64_MAX;
	s64 saved = 0;
	if (cyclic) {
		saved = s64(m->writeback_index) << PAGE_SHIFT;
		st->start_pos = saved;
		st->end_pos = S64_MAX;
	} else {
		st->start_pos = req->range_first;
		st->end_pos = req->range_last < 0 ? S64_MAX : req->range_last;
	}
	ext4_submit_record_init(&st->io, req);
	int ret = ext4_do_writepages_cycle(st, reserved);
	if (!ret && cyclic && saved && req->write_budget > 0) {
		/* Wrapped once: from the start up to where this run began. */
		st->start_pos = 0;
		st->end_pos = saved - 1;
		ret = ext4_do_writepages_cycle(st, reserved);
	}
	if (cyclic || (whole && req->write_budget > 0))
		m->writeback_index = u32(u64(st->start_pos) >> PAGE_SHIFT);
	return ret;
}

} // namespace

extern "C" {

int ext4_write_pages_op(page_cache_mapping *m, writeback_request *req)
{
	struct inode *i = m->host;
	super_block *sb = i->sb;
	TRY(ext4_emergency_check(sb));
	ext4_writeback_state st = {};
	st.inode = i;
	st.req = req;
	st.flags = (sb->flags & SB_F_RDONLY) ? 0 : WBS_MAY_MAP;
	ext4_fs_info *s = EXT4_SB(sb);
	down_read(&s->writepages_lock);
	task_struct *t = get_current();
	u32 saved = t->flags & TASK_FLAG_NOFS_RECLAIM;
	t->flags |= TASK_FLAG_NOFS_RECLAIM;
	int ret = ext4_do_writepages(&st);
	if (!ret && (st.flags & WBS_JOURNALLED_MORE))
		ret = ext4_do_writepages(&st);
	t->flags = (t->flags & ~TASK_FLAG_NOFS_RECLAIM) | saved;
	up_read(&s->writepages_lock);
	return ret;
}

/* The journal's commit writes an inode's ordered data: mapped buffers only, no allocation. */
int ext4_submit_ordered_data(jbd2_inode *ji)
{
	if (ji->dirty_first >= ji->dirty_end)
		return 0;
	struct inode *i = ji->vfs_inode;
	writeback_request req = {};
	req.write_budget = WB_NO_LIMIT;
	req.range_first = s64(ji->dirty_first) << PAGE_SHIFT;
	req.range_last = (s64(ji->dirty_end) << PAGE_SHIFT) - 1;
	req.integrity = WB_DATA_INTEGRITY;
	ext4_writeback_state st = {};
	st.inode = i;
	st.req = &req;
	st.flags = WBS_FROM_COMMIT;
	return ext4_do_writepages(&st);
}

/* Buffered writes into unwritten extents: blocks are mapped unwritten and converted after. */
bool ext4_unwritten_buffered_writes(inode *i)
{
	ext4_fs_info *s = EXT4_SB(i->sb);
	return (s->mount_opt & EXT4_OPT_DIOREAD_NOLOCK) && (s->mount_opt & EXT4_OPT_DELALLOC) &&
	       mode_is_reg(i->mode) && (EXT4_I(i)->i_flags & EXT4_EXTENTS_FL) &&
	       ext4_data_mode_of(i) != EXT4_DATA_JOURNAL;
}

get_block_callback ext4_write_block_callback(inode *i)
{
	return ext4_unwritten_buffered_writes(i) ? ext4_map_buffer_unwritten : ext4_map_buffer;
}

} // extern "C"
