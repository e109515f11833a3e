/*
 * Delayed allocation: a buffered write into a hole only reserves space and
 * marks the block delayed (in its buffer and in the extent-status cache);
 * write-back chooses the blocks, one run of up to 2048 blocks per
 * allocation and per handle, so a long write costs a few allocations, not
 * one a block. The books: per inode the clusters reserved, per volume the
 * dirty-clusters counter beside the free one. Writers fall back to the
 * allocating write when free space runs short of 150 % of the delayed data.
 */
#include "ext4.h"
#include "ext4_inline.h"

#include <norva/backing-dev.h>
#include <norva/buffer_head.h>
#include <norva/bug.h>
#include <norva/err.h>
#include <norva/errno.h>
#include <norva/jbd2.h>
#include <norva/kernel.h>
#include <norva/lru.h>
#include <norva/writeback.h>
#include <norva/mm.h>
#include <norva/mm_area.h>
#include <norva/mm_types.h>
#include <norva/page_cache.h>
#include <norva/printk.h>
#include <norva/writeback.h>

namespace
{

/* The most blocks one write-back allocation maps. */
constexpr u32 DELALLOC_RUN_MAX = 2048;

/*
 * The delayed blocks [lblk, lblk + len) now live at pblk: their buffers in the
 * page cache take the device blocks, so the write that follows sends them.
 */
void assign_delayed_buffers(inode *i, u32 lblk, u32 len, u64 pblk)
{
	page_cache_mapping *m = i->mapping;
	u32 bits = i->blkbits;
	u32 per_page = PAGE_SIZE >> bits;
	u32 end = lblk + len;
	for (u32 block = lblk; block < end;) {
		u32 index = block / per_page;
		folio *f = filemap_lock_folio(m, index);
		if (is_error_or_null(f)) {
			block = (index + 1) * per_page;
			continue;
		}
		u64 first = (u64(f->head.file_index) << PAGE_SHIFT) >> bits;
		u64 past = first + ((u64(PAGE_SIZE) << folio_order(f)) >> bits);
		if (buffer_head *head = folio_buffers(f)) {
			buffer_head *bh = head;
			u64 b = first;
			do {
				if (b >= block && b < end && buffer_test(bh, BH_delayed)) {
					bh->b_device = i->sb->bdev;
					bh->b_blocknr = pblk + (b - lblk);
					buffer_state_update(bh, BIT_MASK(BH_mapped),
							    BIT_MASK(BH_delayed) |
								BIT_MASK(BH_new));
				}
				b++;
				bh = bh->b_ring_next;
			} while (bh != head);
		}
		folio_unlock(f);
		folio_put(f);
		block = u32(min<u64>(past, end));
	}
}

/* Allocates the delayed blocks of [first, last] run by run, each run in its own handle. */
/*
 * A failed allocation at write-back. Shortage of memory, a retry, or ENOSPC
 * while the groups still count free clusters pass quietly: the folios stay
 * dirty for a later pass. Anything else means the data cannot be placed.
 */
bool report_mapping_failure(inode *i, u32 start, u32 len, int err)
{
	super_block *sb = i->sb;
	ext4_fs_info *s = EXT4_SB(sb);
	if (ext4_emergency_check(sb))
		return true;
	if (err == -ENOMEM || err == -EAGAIN ||
	    (err == -ENOSPC && ext4_sum_group_free_clusters(sb)))
		return false;
	ext4_msg(sb, KERN_CRIT,
		 "Delayed block allocation failed for inode %llu at logical offset %llu with max "
		 "blocks %u with error %d",
		 (unsigned long long)i->ino, (unsigned long long)start, len, -err);
	ext4_msg(sb, KERN_CRIT, "This should not happen!! Data will be lost");
	if (err != -ENOSPC)
		return true;
	u32 bits = s->cluster_bits;
	ext4_msg(sb, KERN_CRIT, "Total free blocks count %lld",
		 (long long)(ext4_sum_group_free_clusters(sb) << bits));
	ext4_msg(sb, KERN_CRIT, "Free/Dirty block details");
	ext4_msg(sb, KERN_CRIT, "free_blocks=%lld", (long long)(s->free_clusters << bits));
	ext4_msg(sb, KERN_CRIT, "dirty_blocks=%lld", (long long)(s->dirty_clusters << bits));
	ext4_msg(sb, KERN_CRIT, "Block reservation details");
	ext4_msg(sb, KERN_CRIT, "i_reserved_data_blocks=%u", EXT4_I(i)->i_reserved_clusters);
	return true;
}

/*
 * The delayed run [start, start + len) cannot be placed: its blocks leave the extent-status
 * cache (their reservations go back) and the folios wholly inside it are dropped, no longer
 * dirty nor up to date, so that write-back does not retry them for ever. A folio the run only
 * touches keeps its other blocks; its buffers of the run lose their delayed and dirty state.
 */
void give_up_delayed_run(inode *i, u32 start, u32 len)
{
	ext4_incore_inode *ei = EXT4_I(i);
	down_write(&ei->i_data_sem);
	ext4_es_drop_range(i, start, len);
	up_write(&ei->i_data_sem);
	page_cache_mapping *m = i->mapping;
	u32 bits = i->blkbits;
	u64 end = u64(start) + len;
	for (u64 block = start; block < end;) {
		u32 index = u32((block << bits) >> PAGE_SHIFT);
		folio *f = filemap_lock_folio(m, index);
		if (is_error_or_null(f)) {
			block = (u64(index + 1) << PAGE_SHIFT) >> bits;
			continue;
		}
		u64 first = (u64(f->head.file_index) << PAGE_SHIFT) >> bits;
		u64 past = first + ((u64(PAGE_SIZE) << folio_order(f)) >> bits);
		if (folio_test_flag(f, PG_writeback)) {
			/* Sent already: not part of the run's loss. */
		} else if (first >= start && past <= end) {
			(void)folio_clear_dirty_for_io(f);
			unmap_mapping_pages(m, u32(f->head.file_index), folio_nr_pages(f), false);
			block_invalidate_folio(f, 0, PAGE_SIZE << folio_order(f));
			folio_clear_flag(f, PG_uptodate);
		} else if (buffer_head *head = folio_buffers(f)) {
			buffer_head *bh = head;
			u64 b = first;
			do {
				if (b >= start && b < end && buffer_test(bh, BH_delayed))
					buffer_state_update(bh, 0,
							    BIT_MASK(BH_delayed) |
								BIT_MASK(BH_dirty) |
								BIT_MASK(BH_new));
				b++;
				bh = bh->b_ring_next;
			} while (bh != head);
		}
		folio_unlock(f);
		folio_put(f);
		block = min(past, end);
	}
}

int map_delayed_range(inode *i, u32 first, u32 last)
{
	ext4_incore_inode *ei = EXT4_I(i);
	u32 start, len;
	while (first <= last && ext4_es_find_delayed(i, first, last, &start, &len)) {
		len = min(len, DELALLOC_RUN_MAX);
		jbd2_journal_handle *h = ext4_journal_start(
		    i, EXT4_HT_WRITE_PAGE, int(ext4_credits_for_mapping(i, len, 1, 1)));
		if (is_error_ptr(h))
			return int(ptr_error(h));
		ext4_map_request map = {};
		map.m_lblk = start;
		map.m_len = len;
		/* The data blocks come out of the reservation; tree blocks may use the reserve. */
		ei->i_delalloc_mapping = true;
		int ret = ext4_map_blocks(h, i, &map, EXT4_GET_BLOCKS_CREATE);
		ei->i_delalloc_mapping = false;
		int err = ext4_journal_stop(h);
		if (ret < 0) {
			if (report_mapping_failure(i, start, len, ret))
				give_up_delayed_run(i, start, len);
			return ret;
		}
		if (err)
			return err;
		if (ret == 0 || !(map.m_flags & EXT4_MAP_MAPPED))
			return -EIO;
		if (map.m_flags & EXT4_MAP_NEW)
			clean_bdev_aliases(i->sb->bdev, map.m_pblk, map.m_len);
		assign_delayed_buffers(i, map.m_lblk, map.m_len, map.m_pblk);
		if (u64(map.m_lblk) + map.m_len > 0xFFFFFFFFull)
			break;
		first = map.m_lblk + map.m_len;
	}
	return 0;
}

/* A dirty buffer over an unwritten block: its block is converted before the data goes. */
bool buffer_over_unwritten(buffer_head *bh)
{
	return buffer_test(bh, BH_unwritten) && buffer_mapped(bh) && buffer_dirty(bh);
}

bool folio_has_unwritten(folio *f)
{
	buffer_head *head = folio_buffers(f);
	if (!head)
		return false;
	buffer_head *bh = head;
	do {
		if (buffer_over_unwritten(bh))
			return true;
		bh = bh->b_ring_next;
	} while (bh != head);
	return false;
}

/*
 * Sends one locked folio over unwritten blocks: its unwritten buffers below the size become
 * ranges of the record (converted once the data is on disk), then every dirty mapped buffer
 * is written. The number of buffers sent, or a negative error.
 */
int write_unwritten_folio(ext4_submit_record *r, folio *f)
{
	ext4_io_end *io = r->io_end;
	inode *i = io->inode;
	s64 size = inode_size_read(i);
	s64 pos = s64(f->head.file_index) << PAGE_SHIFT;
	size_t bytes = PAGE_SIZE << folio_order(f);
	if (pos >= size)
		return 0;
	size_t len = pos + s64(bytes) > size ? size_t(size - pos) : bytes;
	u32 bsize = 1u << i->blkbits;
	char *base = static_cast<char *>(page_address(&f->head));
	buffer_head *head = folio_buffers(f);
	buffer_head *bh = head;
	ext4_io_end_vec *last = list_empty(&io->list_vec) ? nullptr : ext4_io_end_last_range(io);
	do {
		size_t off = size_t(bh->b_addr - base);
		if (off < len && buffer_over_unwritten(bh) && !buffer_test(bh, BH_delayed)) {
			s64 at = pos + s64(off);
			if (!last || last->offset + last->size != at) {
				last = ext4_io_end_add_range(io);
				if (is_error_ptr(last))
					return int(ptr_error(last));
				last->offset = at;
			}
			last->size += bsize;
		}
		bh = bh->b_ring_next;
	} while (bh != head);
	/* Only now, with every range recorded: these buffers are written as plain data. */
	do {
		size_t off = size_t(bh->b_addr - base);
		if (off < len && buffer_over_unwritten(bh) && !buffer_test(bh, BH_delayed))
			buffer_clear(bh, BH_unwritten);
		bh = bh->b_ring_next;
	} while (bh != head);
	(void)folio_clear_dirty_for_io(f);
	return ext4_write_folio_buffers(r, f, len);
}

/*
 * Buffered writes into preallocated space leave dirty buffers over unwritten blocks. Their
 * folios are written first, each with a completion record holding a reserved handle (taken
 * before the folio lock); the blocks become written in the "ext4-rsv-conversion" queue once
 * the data is on disk, and the folios stay under write-back until then.
 */
int write_unwritten_folios(inode *i, u32 first, u32 last, writeback_request *req)
{
	page_cache_mapping *m = i->mapping;
	u32 bits = i->blkbits;
	u32 per_page = PAGE_SIZE >> bits;
	u32 index = first / per_page, end = last / per_page;
	folio_batch b;
	folio_batch_init(&b);
	ext4_submit_record r;
	ext4_submit_record_init(&r, req);
	int err = 0;
	while (!err && index <= end && filemap_get_folios_tag(m, &index, end, PC_TAG_DIRTY, &b)) {
		for (unsigned n = 0; !err && n < b.nr; n++) {
			folio *f = b.folios[n];
			if (!folio_has_unwritten(f))
				continue;
			jbd2_journal_handle *h =
			    ext4_journal_start_at(i, i->sb, __LINE__, EXT4_HT_WRITE_PAGE, 1,
						  int(ext4_credits_for_chunk(i, per_page)), 0);
			if (is_error_ptr(h)) {
				err = int(ptr_error(h));
				break;
			}
			ext4_io_end *io = ext4_io_end_create(i, GFP_NOFS);
			if (!io) {
				(void)ext4_journal_stop(h);
				err = -ENOMEM;
				break;
			}
			if (ext4_handle_valid(h) && h->reserved) {
				io->handle = h->reserved;
				h->reserved = nullptr;
			}
			io->flag |= EXT4_IO_END_UNWRITTEN;
			err = ext4_journal_stop(h);
			r.io_end = io;
			int sent = 0;
			folio_lock(f);
			if (!err && f->head.mapping == m && folio_test_flag(f, PG_dirty) &&
			    folio_has_unwritten(f)) {
				if (folio_test_flag(f, PG_writeback) &&
				    req->integrity == WB_DATA_INTEGRITY)
					folio_wait_writeback(f);
				if (!folio_test_flag(f, PG_writeback))
					sent = write_unwritten_folio(&r, f);
			}
			folio_unlock(f);
			ext4_submit_pending_bio(&r);
			r.io_end = nullptr;
			if (sent < 0)
				err = sent;
			if (sent <= 0) {
				/* Nothing went out: the reservation is not needed. */
				if (io->handle) {
					jbd2_reserved_handle_free(io->handle);
					io->handle = nullptr;
				}
				io->flag &= ~EXT4_IO_END_UNWRITTEN;
			}
			ext4_io_end_put(io);
		}
		folio_batch_release(&b);
		if (!index)
			break; /* past the last index */
	}
	return err;
}

/*
 * The size on disk follows the data write-back sent: up to the size, but not
 * over blocks still delayed. Ordered data: the bytes up to it go out before
 * the transaction that records it commits.
 */
int update_disk_size(inode *i, s64 range_last)
{
	ext4_incore_inode *ei = EXT4_I(i);
	u64 size = u64(inode_size_read(i));
	u64 bound = range_last < 0 ? size : min<u64>(size, u64(range_last) + 1);
	if (bound <= ei->i_disksize)
		return 0;
	u32 bits = i->blkbits;
	u32 start, len;
	u32 from = u32(ei->i_disksize >> bits),
	    to = u32(min<u64>((bound - 1) >> bits, 0xFFFFFFFFull));
	if (ext4_es_find_delayed(i, from, to, &start, &len))
		bound = max<u64>(u64(start) << bits, ei->i_disksize);
	if (bound <= ei->i_disksize)
		return 0;
	jbd2_journal_handle *h = ext4_journal_start(i, EXT4_HT_INODE, 2);
	if (is_error_ptr(h))
		return int(ptr_error(h));
	int err = 0;
	if (ext4_handle_valid(h) && ext4_data_mode_of(i) != EXT4_DATA_WRITEBACK) {
		if (!ei->i_jinode_live) {
			jbd2_inode_init(&ei->i_jinode, i);
			ei->i_jinode_live = true;
		}
		err = jbd2_inode_add_write_range(h, &ei->i_jinode, s64(ei->i_disksize),
						 s64(bound - ei->i_disksize));
	}
	if (!err) {
		down_write(&ei->i_data_sem);
		if (bound > ei->i_disksize)
			ei->i_disksize = bound;
		up_write(&ei->i_data_sem);
		err = ext4_mark_inode_dirty(h, i);
	}
	int err2 = ext4_journal_stop(h);
	return err ? err : err2;
}

bool folio_needs_mapping(folio *f)
{
	buffer_head *head = folio_buffers(f);
	if (!head)
		return false;
	buffer_head *bh = head;
	do {
		if (buffer_test(bh, BH_delayed) || buffer_over_unwritten(bh))
			return true;
		bh = bh->b_ring_next;
	} while (bh != head);
	return false;
}

/* Write-back that may not map: a folio still holding delayed blocks or dirty unwritten ones
 * waits for the next. */
int skip_delayed_folio(folio *f, writeback_request *req)
{
	if (!folio_needs_mapping(f))
		return 1;
	(void)folio_redirty_for_writepage(req, f);
	folio_unlock(f);
	return 0;
}

/* Delayed blocks of the range are allocated, then everything is written as mapped data. */
int ext4_da_writepages_op(page_cache_mapping *m, writeback_request *req)
{
	inode *i = m->host;
	if (ext4_has_inline_data(i))
		return 0;
	bool whole = (req->flags & WBR_CYCLIC) || req->range_last < 0;
	u32 bits = i->blkbits;
	u32 first = whole ? 0 : u32(min<u64>(u64(req->range_first) >> bits, 0xFFFFFFFFull));
	u32 last = whole ? 0xFFFFFFFEu : u32(min<u64>(u64(req->range_last) >> bits, 0xFFFFFFFEull));
	/* Whole folios: with small blocks a folio's other blocks come along. */
	u32 per_page = PAGE_SIZE >> bits;
	first -= first % per_page;
	if (last / per_page < 0xFFFFFFFEu / per_page)
		last = (last / per_page + 1) * per_page - 1;
	int err = 0;
	if (ext4_has_delayed_data(i) && !(i->sb->flags & SB_F_RDONLY))
		err = map_delayed_range(i, first, last);
	if (!err && EXT4_I(i)->i_unwritten_writes && !(i->sb->flags & SB_F_RDONLY))
		err = write_unwritten_folios(i, first, last, req);
	int err2 = __mpage_writepages(m, req, ext4_map_buffer, skip_delayed_folio);
	if (!err)
		err = err2;
	if (!err && !(i->sb->flags & SB_F_RDONLY))
		err = update_disk_size(i, whole ? -1 : req->range_last);
	return err;
}

} // namespace

extern "C" {

int ext4_cluster_alloc_state(inode *i, u32 block)
{
	if (ext4_es_cluster_has(i, ES_DELAYED, block))
		return 1;
	if (ext4_es_cluster_has(i, ES_WRITTEN | ES_UNWRITTEN, block))
		return 2;
	int mapped = ext4_clu_mapped(i, block >> EXT4_SB(i->sb)->cluster_bits);
	if (mapped < 0)
		return mapped;
	return mapped ? 2 : 0;
}

void ext4_cluster_give_back(inode *i, u32 block)
{
	ext4_incore_inode *ei = EXT4_I(i);
	ext4_fs_info *s = EXT4_SB(i->sb);
	u64 sectors = u64(1) << (s->cluster_bits + i->sb->blocksize_bits - 9);
	i->blocks -= min(i->blocks, sectors);
	__mark_inode_dirty(i, I_DIRTY_SYNC);
	spin_lock(&ei->i_reservation_lock);
	ei->i_reserved_clusters++;
	s->dirty_clusters++;
	s->free_clusters++;
	spin_unlock(&ei->i_reservation_lock);
	ext4_pending_drop(i, block);
}

int ext4_reserve_delayed_clusters(inode *i, u32 n)
{
	ext4_incore_inode *ei = EXT4_I(i);
	ext4_fs_info *s = EXT4_SB(i->sb);
	spin_lock(&ei->i_reservation_lock);
	int err = ext4_reserve_free_clusters(s, n, 0, false);
	if (!err)
		ei->i_reserved_clusters += n;
	spin_unlock(&ei->i_reservation_lock);
	return err;
}

void ext4_da_update_reserve_space(inode *i, u32 used, bool claim)
{
	ext4_incore_inode *ei = EXT4_I(i);
	ext4_fs_info *s = EXT4_SB(i->sb);
	spin_lock(&ei->i_reservation_lock);
	if (used > ei->i_reserved_clusters) {
		ext4_warning(i->sb, "%s: ino %llu, used %d with only %d reserved data blocks",
			     "ext4_da_update_reserve_space", (unsigned long long)i->ino, int(used),
			     int(ei->i_reserved_clusters));
		WARN_ON(true);
		used = ei->i_reserved_clusters;
	}
	ei->i_reserved_clusters -= used;
	s->dirty_clusters -= used;
	spin_unlock(&ei->i_reservation_lock);
	if (claim && used) {
		i->blocks += u64(used) << (s->cluster_bits + i->sb->blocksize_bits - 9);
		__mark_inode_dirty(i, 0x10);
	}
}

void ext4_da_release_space(inode *i, u32 n)
{
	if (!n)
		return;
	ext4_incore_inode *ei = EXT4_I(i);
	ext4_fs_info *s = EXT4_SB(i->sb);
	spin_lock(&ei->i_reservation_lock);
	if (n > ei->i_reserved_clusters) {
		ext4_warning(i->sb,
			     "ext4_da_release_space: ino %llu, to_free %d with only %d reserved "
			     "data blocks",
			     (unsigned long long)i->ino, int(n), int(ei->i_reserved_clusters));
		WARN_ON(true);
		n = ei->i_reserved_clusters;
	}
	ei->i_reserved_clusters -= n;
	s->dirty_clusters -= n;
	spin_unlock(&ei->i_reservation_lock);
}

bool ext4_should_leave_delalloc(super_block *sb)
{
	ext4_fs_info *s = EXT4_SB(sb);
	u64 free = s->free_clusters, dirty = s->dirty_clusters;
	if (dirty && free < 2 * dirty)
		try_to_writeback_inodes_sb(sb, WB_REASON_FS_FREE_SPACE);
	return 2 * free < 3 * dirty || free < dirty;
}

bool ext4_has_delayed_data(inode *i)
{
	if (EXT4_I(i)->i_reserved_clusters)
		return true;
	/* With clusters, delayed blocks in allocated clusters hold no reservation. */
	u32 start, len;
	return EXT4_SB(i->sb)->cluster_bits &&
	       ext4_es_find_delayed(i, 0, 0xFFFFFFFEu, &start, &len);
}

int ext4_flush_delayed_data(inode *i)
{
	if (!ext4_has_delayed_data(i))
		return 0;
	return filemap_flush(i->mapping);
}

int ext4_map_buffer_delayed(inode *i, u64 block, buffer_head *bh, int create)
{
	(void)create;
	if (EXT4_I(i)->i_flags & EXT4_INLINE_DATA_FL)
		return -ERANGE;
	if (block > 0xFFFFFFFEull)
		return -EFBIG;
	ext4_incore_inode *ei = EXT4_I(i);
	ext4_map_request map = {};
	map.m_lblk = u32(block);
	map.m_len = 1;
	int ret = ext4_map_blocks(nullptr, i, &map, 0);
	if (ret < 0)
		return ret;
	bh->b_state &= ~(unsigned long)EXT4_MAP_FLAGS;
	bh->b_size = 1u << i->blkbits;
	bh->b_device = i->sb->bdev;
	if (ret > 0) {
		bh->b_blocknr = map.m_pblk;
		/* Preallocated space: write-back converts the block before it writes it. */
		if (map.m_flags & EXT4_MAP_UNWRITTEN) {
			ei->i_unwritten_writes = true;
			buffer_state_update(
			    bh, BIT_MASK(BH_mapped) | BIT_MASK(BH_new) | BIT_MASK(BH_unwritten), 0);
			return 0;
		}
		bh->b_state |= EXT4_MAP_MAPPED;
		return 0;
	}
	bh->b_blocknr = BUFFER_BLOCK_UNMAPPED;
	if (map.m_flags & EXT4_MAP_DELAYED) {
		/* Reserved by an earlier write whose buffers were dropped. */
		buffer_state_update(bh, BIT_MASK(BH_mapped) | BIT_MASK(BH_delayed), 0);
		return 0;
	}
	down_write(&ei->i_data_sem);
	/* With clusters, a cluster already delayed or allocated needs no new reservation; one
	 * allocated gets a pending record instead (its delayed blocks hold no reservation). */
	int state = 0;
	int err = 0;
	if (EXT4_SB(i->sb)->cluster_bits)
		err = state = ext4_cluster_alloc_state(i, u32(block));
	if (err >= 0)
		err = state ? 0 : ext4_reserve_delayed_clusters(i, 1);
	if (!err)
		ext4_es_store_delayed(i, u32(block), 1, state == 2, false);
	up_write(&ei->i_data_sem);
	if (err)
		return err;
	buffer_state_update(bh, BIT_MASK(BH_mapped) | BIT_MASK(BH_delayed) | BIT_MASK(BH_new), 0);
	return 0;
}

/* Journal commits write ordered data without allocating: delayed folios wait. */
int ext4_journal_submit_inode_data(jbd2_inode *ji)
{
	if (ji->dirty_first == ji->dirty_end)
		return 0;
	page_cache_mapping *m = ji->vfs_inode->mapping;
	s64 first = s64(ji->dirty_first) << PAGE_SHIFT,
	    last = (s64(ji->dirty_end) << PAGE_SHIFT) - 1;
	if (m->ops != &ext4_da_mapping_ops)
		return filemap_fdatawrite_range(m, first, last);
	if (!mapping_can_writeback(m) || !xa_marked(&m->index, PC_TAG_DIRTY))
		return 0;
	writeback_request req = {};
	req.write_budget = WB_NO_LIMIT;
	req.range_first = first;
	req.range_last = last;
	req.integrity = WB_DATA_INTEGRITY;
	return __mpage_writepages(m, &req, ext4_map_buffer, skip_delayed_folio);
}

const mapping_operations *ext4_choose_mapping_ops(inode *i)
{
	ext4_fs_info *s = EXT4_SB(i->sb);
	if (mode_is_reg(i->mode) && (s->mount_opt & EXT4_OPT_DELALLOC) &&
	    (EXT4_I(i)->i_flags & EXT4_EXTENTS_FL) && ext4_data_mode_of(i) != EXT4_DATA_JOURNAL)
		return &ext4_da_mapping_ops;
	return &ext4_mapping_ops;
}

} // extern "C"

namespace
{

/* Only reserves: the folio's buffers over holes become delayed. */
int ext4_delalloc_write_begin(kiocb *req, page_cache_mapping *m, s64 pos, unsigned len, folio **out,
			      void **cookie)
{
	inode *i = m->host;
	TRY(ext4_emergency_check(i->sb));
	if (ext4_should_leave_delalloc(i->sb))
		return ext4_write_begin_op(req, m, pos, len, out, cookie);
	*cookie = nullptr;
	if (ext4_has_inline_data(i) || (EXT4_I(i)->i_state_flags & EXT4_STATE_MAY_INLINE_DATA)) {
		int r = ext4_inline_try_write(m, i, pos, len, out, cookie);
		if (r)
			return r < 0 ? r : 0;
	}
	int retries = 0;
	for (;;) {
		int err = block_write_begin(m, pos, len, out, ext4_map_buffer_delayed);
		if (!err)
			return 0;
		if (pos + s64(len) > inode_size_read(i)) {
			/* Nothing past the size may stay reserved or delayed. */
			s64 size = inode_size_read(i);
			truncate_pagecache(i, size);
			u32 from = u32((u64(size) + (1u << i->blkbits) - 1) >> i->blkbits);
			ext4_es_drop_range(i, from, 0xFFFFFFFFu - from);
		}
		if (err != -ENOSPC || !ext4_retry_after_enospc(i->sb, &retries))
			return err;
	}
}

/* The size grows in memory; the size on disk follows at write-back. */
int ext4_da_do_write_end(kiocb *req, page_cache_mapping *m, s64 pos, unsigned len, unsigned copied,
			 folio *f, void *cookie)
{
	if (cookie)
		return ext4_write_end_op(req, m, pos, len, copied, f, cookie);
	ext4_incore_inode *ei = EXT4_I(m->host);
	ei->i_logging_write = true;
	int ret = generic_write_end(req, m, pos, len, copied, f, nullptr);
	ei->i_logging_write = false;
	return ret;
}

} // namespace

const mapping_operations ext4_da_mapping_ops = {
    .read_folio = ext4_read_folio_op,
    .writepages = ext4_da_writepages_op,
    .dirty_folio = block_dirty_folio,
    .readahead = ext4_readahead_op,
    .write_begin = ext4_delalloc_write_begin,
    .write_end = ext4_da_do_write_end,
    .bmap = ext4_bmap_op,
    .invalidate_folio = block_invalidate_folio,
    .swap_file_activate = ext4_swap_activate,
};
