/*
 * Space requests on regular files: preallocation (unwritten extents that
 * read as zeros until written), zeroing a range (written blocks become
 * unwritten, the partial blocks at its edges are zeroed in the page cache)
 * and writing zeroes (blocks allocated, zeroed on the device and written);
 * hole punching, collapse and insert are dispatched to their own code. The
 * allocation loop maps a chunk per short transaction.
 */
#include "ext4.h"
#include "ext4_inline.h"

#include <norva/blkdev.h>
#include <norva/bug.h>
#include <norva/err.h>
#include <norva/errno.h>
#include <norva/file.h>
#include <norva/fs_attr.h>
#include <norva/jbd2.h>
#include <norva/kernel.h>
#include <norva/open.h>
#include <norva/page_cache.h>
#include <norva/printk.h>
#include <norva/rwsem.h>

extern "C" {

unsigned ext4_update_file_size(inode *i, s64 new_size)
{
	unsigned changed = 0;
	if (new_size > inode_size_read(i)) {
		i->size = new_size;
		changed |= 1;
	}
	ext4_incore_inode *ei = EXT4_I(i);
	if (u64(new_size) > ei->i_disksize) {
		down_write(&ei->i_data_sem);
		if (u64(new_size) > ei->i_disksize)
			ei->i_disksize = u64(new_size);
		up_write(&ei->i_data_sem);
		changed |= 2;
	}
	return changed;
}

int ext4_alloc_file_blocks(inode *i, s64 offset, s64 len, s64 new_size, unsigned flags)
{
	ext4_incore_inode *ei = EXT4_I(i);
	BUG_ON(!(ei->i_flags & EXT4_EXTENTS_FL));
	u32 bits = i->blkbits;
	u64 bs = u64(1) << bits;
	u32 first = u32(u64(offset) >> bits);
	u64 last = (u64(offset) + u64(len) + bs - 1) >> bits;
	u32 count = u32(min<u64>(last, 0xFFFFFFFFull) - first);
	if (count <= EXT4_EXT_INIT_MAX_LEN - 1)
		flags |= EXT4_GET_BLOCKS_NO_NORMALIZE;
	/* Write-zeroes allocates unwritten, zeroes on the device, then converts. */
	bool zero_after = flags & EXT4_GET_BLOCKS_ZERO;
	if (zero_after)
		flags = (flags & ~EXT4_GET_BLOCKS_ZERO) | EXT4_GET_BLOCKS_CREATE_UNWRIT;
	s64 old_size = inode_size_read(i);
	if (new_size > old_size)
		TRY(ext4_block_zero_eof(i, old_size, S64_MAX));
	int err = 0, retries = 0;
	bool mapped = false, orphaned = false;
	u64 reached = u64(offset);
	for (;;) {
		u32 lblk = first, left = count;
		while (left) {
			u32 credits = ext4_credits_for_chunk(i, left);
			jbd2_journal_handle *h =
			    ext4_journal_start(i, EXT4_HT_MAP_BLOCKS, int(credits));
			if (is_error_ptr(h)) {
				err = int(ptr_error(h));
				break;
			}
			ext4_map_request map = {};
			map.m_lblk = lblk;
			map.m_len = left;
			int ret = ext4_map_blocks(h, i, &map, flags);
			if (ret <= 0) {
				(void)ext4_mark_inode_dirty(h, i);
				(void)ext4_journal_stop(h);
				err = ret;
				break;
			}
			mapped = true;
			err = ext4_journal_stop(h);
			if (err)
				break;
			if (zero_after && (map.m_flags & (EXT4_MAP_UNWRITTEN | EXT4_MAP_MAPPED))) {
				s64 limit = new_size ? new_size : inode_size_read(i);
				WARN_ON_ONCE(((u64(map.m_lblk) + map.m_len - 1) << bits) >=
					     ((u64(limit) + bs - 1) & ~(bs - 1)));
				err = ext4_zero_device_blocks(i, map.m_pblk, map.m_len);
				if (err)
					break;
				h = ext4_journal_start(i, EXT4_HT_MAP_BLOCKS,
						       int(ext4_credits_for_chunk(i, map.m_len)));
				if (is_error_ptr(h)) {
					err = int(ptr_error(h));
					break;
				}
				/* Zeroed blocks past the size on disk: an orphan record until the
				 * size follows, so a crash cuts them off again. */
				if (new_size && !orphaned &&
				    (u64(map.m_lblk) + map.m_len) << bits > ei->i_disksize) {
					err = ext4_orphan_add(h, i);
					orphaned = !err;
				}
				if (!err)
					err = ext4_convert_unwritten_extents(
					    h, i, s64(u64(map.m_lblk) << bits),
					    s64(u64(map.m_len) << bits), nullptr);
				int err2 = ext4_journal_stop(h);
				if (!err)
					err = err2;
				if (err)
					break;
			}
			lblk = map.m_lblk + map.m_len;
			left = lblk >= first + count ? 0 : first + count - lblk;
			reached = u64(lblk) << bits;
		}
		if (err == -ENOSPC && ext4_retry_after_enospc(i->sb, &retries)) {
			err = 0;
			continue;
		}
		break;
	}
	if (mapped && new_size) {
		s64 size = s64(min<u64>(reached, u64(new_size)));
		jbd2_journal_handle *h = ext4_journal_start(i, EXT4_HT_MISC, 2);
		if (is_error_ptr(h)) {
			ext4_std_error(i->sb, int(ptr_error(h)));
			return err ? err : int(ptr_error(h));
		}
		s64 before = inode_size_read(i);
		ext4_update_file_size(i, size);
		int err2 = 0;
		if (orphaned && i->nlink)
			err2 = ext4_orphan_del(h, i);
		int err3 = ext4_mark_inode_dirty(h, i);
		if (!err2)
			err2 = err3;
		err3 = ext4_journal_stop(h);
		if (!err2)
			err2 = err3;
		if (err2)
			ext4_std_error(i->sb, err2);
		if (size > before)
			pagecache_isize_extended(i, before, size);
		if (!err)
			err = err2;
	} else if (orphaned) {
		jbd2_journal_handle *h = ext4_journal_start(i, EXT4_HT_MISC, 2);
		if (!is_error_ptr(h)) {
			(void)ext4_orphan_del(h, i);
			(void)ext4_journal_stop(h);
		}
	}
	return err;
}

} // extern "C"

namespace
{

bool file_sync_wanted(file *f, inode *i)
{
	return (f->flags & (OPEN_SYNC | OPEN_DSYNC)) || (i->sb->flags & SB_F_SYNC) ||
	       (i->flags & INODE_F_SYNC);
}

/* The sizes the request leaves: 0 when it keeps the size. */
int requested_size(inode *i, int mode, s64 end, s64 *new_size)
{
	*new_size = 0;
	if (!(mode & FALLOC_F_KEEP_SIZE) &&
	    (end > inode_size_read(i) || u64(end) > EXT4_I(i)->i_disksize)) {
		TRY(inode_newsize_ok(i, end));
		*new_size = end;
	}
	return 0;
}

/* Plain allocation: unwritten blocks over the holes of the range. */
int ext4_preallocate(file *f, int mode, s64 offset, s64 len)
{
	inode *i = f->f_inode;
	if (!(EXT4_I(i)->i_flags & EXT4_EXTENTS_FL))
		return -EOPNOTSUPP;
	s64 new_size;
	TRY(requested_size(i, mode, offset + len, &new_size));
	/* Delayed data in the range takes its blocks first, so nothing stays delayed over
	 * an extent. */
	if (ext4_has_delayed_data(i))
		TRY(filemap_write_and_wait_range(i->mapping, offset, offset + len - 1));
	TRY(ext4_alloc_file_blocks(i, offset, len, new_size, EXT4_GET_BLOCKS_CREATE_UNWRIT));
	jbd2_journal *j = EXT4_SB(i->sb)->journal;
	if (j && file_sync_wanted(f, i)) {
		spin_lock(&j->state_lock);
		u32 target = j->running ? j->running->id : j->commit_seq;
		spin_unlock(&j->state_lock);
		return ext4_fc_run_commit(j, target);
	}
	return 0;
}

/*
 * Zero range and write zeroes over [offset, offset + len): partial edge blocks are zeroed
 * in the page cache; the whole blocks between become unwritten (zero range) or are
 * allocated, zeroed on the device and written (write zeroes).
 */
int ext4_zero_range(file *f, int mode, s64 offset, s64 len)
{
	inode *i = f->f_inode;
	ext4_incore_inode *ei = EXT4_I(i);
	if (!(ei->i_flags & EXT4_EXTENTS_FL))
		return -EOPNOTSUPP;
	bool write_zeroes = mode & FALLOC_F_WRITE_ZEROES;
	s64 end = offset + len;
	s64 new_size;
	TRY(requested_size(i, mode, end, &new_size));
	u32 bits = i->blkbits;
	s64 bs = s64(1) << bits;
	s64 start_up = (offset + bs - 1) & ~(bs - 1), end_down = end & ~(bs - 1);
	bool unaligned = (offset | end) & (bs - 1);
	/* Dirty data over the range reaches its blocks before they change. */
	TRY(filemap_write_and_wait_range(i->mapping, offset & ~(bs - 1), end - 1));
	unsigned edges = 0;
	if (unaligned) {
		TRY(ext4_alloc_file_blocks(i, offset, len, new_size,
					   EXT4_GET_BLOCKS_CREATE_UNWRIT));
		TRY(ext4_zero_range_edges(i, offset, len, &edges));
	}
	s64 from = start_up, to = end_down;
	if (write_zeroes) {
		/* Edges not zeroed in place go whole to the device. */
		if ((offset & (bs - 1)) && !(edges & 1))
			from = offset & ~(bs - 1);
		if ((end & (bs - 1)) && !(edges & 2))
			to = (end + bs - 1) & ~(bs - 1);
	}
	if (from < to) {
		/* The size on disk covers written blocks that become unwritten or zeroed. */
		if (u64(min(to, inode_size_read(i))) > ei->i_disksize) {
			jbd2_journal_handle *h = ext4_journal_start(i, EXT4_HT_MISC, 1);
			if (is_error_ptr(h))
				return int(ptr_error(h));
			down_write(&ei->i_data_sem);
			ei->i_disksize = u64(min(to, inode_size_read(i)));
			up_write(&ei->i_data_sem);
			int err = ext4_mark_inode_dirty(h, i);
			int err2 = ext4_journal_stop(h);
			TRY(err ? err : err2);
		}
		truncate_pagecache_range(i, from, to - 1);
		TRY(ext4_alloc_file_blocks(
		    i, from, to - from, new_size,
		    write_zeroes
			? EXT4_GET_BLOCKS_CREATE | EXT4_GET_BLOCKS_ZERO | EXT4_GET_BLOCKS_NO_CACHE
			: EXT4_GET_BLOCKS_CREATE_UNWRIT | EXT4_GET_BLOCKS_CONVERT_UNWRITTEN |
			      EXT4_GET_BLOCKS_NO_CACHE));
	}
	if (!unaligned)
		return 0;
	if (edges && (write_zeroes || file_sync_wanted(f, i)))
		TRY(filemap_write_and_wait_range(i->mapping, offset, end - 1));
	jbd2_journal_handle *h = ext4_journal_start(i, EXT4_HT_MISC, 1);
	if (is_error_ptr(h)) {
		ext4_std_error(i->sb, int(ptr_error(h)));
		return int(ptr_error(h));
	}
	if (new_size)
		ext4_update_file_size(i, new_size);
	timespec64 now = current_time(i);
	i->mtime_sec = i->ctime_sec = now.tv_sec;
	i->mtime_nsec = i->ctime_nsec = u32(now.tv_nsec);
	int err = ext4_mark_inode_dirty(h, i);
	if (file_sync_wanted(f, i) && ext4_handle_valid(h))
		h->flags |= JBD2_HANDLE_SYNC;
	int err2 = ext4_journal_stop(h);
	return err ? err : err2;
}

} // namespace

extern "C" {

long ext4_file_fallocate(file *f, int mode, s64 offset, s64 len)
{
	constexpr int ops = FALLOC_F_PUNCH_HOLE | FALLOC_F_COLLAPSE_RANGE | FALLOC_F_ZERO_RANGE |
			    FALLOC_F_INSERT_RANGE | FALLOC_F_WRITE_ZEROES;
	inode *i = f->f_inode;
	int op = mode & ops;
	if ((EXT4_I(i)->i_flags & EXT4_ENCRYPT_FL) &&
	    (op == FALLOC_F_COLLAPSE_RANGE || op == FALLOC_F_INSERT_RANGE))
		return -EOPNOTSUPP;
	if (op == FALLOC_F_WRITE_ZEROES && !i->sb->bdev->queue->limits.max_wzeroes_unmap_sectors)
		return -EOPNOTSUPP;
	if (mode & ~(ops | FALLOC_F_KEEP_SIZE))
		return -EOPNOTSUPP;
	switch (op) {
	case FALLOC_F_PUNCH_HOLE:
		return ext4_punch_hole(f, offset, len);
	case FALLOC_F_COLLAPSE_RANGE:
		return ext4_collapse_range(f, offset, len);
	case FALLOC_F_INSERT_RANGE:
		return ext4_insert_range(f, offset, len);
	case 0:
	case FALLOC_F_ZERO_RANGE:
	case FALLOC_F_WRITE_ZEROES:
		break;
	default:
		return -EOPNOTSUPP;
	}
	TRY(ext4_emergency_check(i->sb));
	down_write(&i->i_rwsem);
	int err = 0;
	if (ext4_has_inline_data(i))
		err = ext4_convert_inline_data(i);
	if (!err) {
		inode_dio_wait(i);
		err = file_modified(f);
	}
	if (!err) {
		if (op == 0) {
			err = ext4_preallocate(f, mode, offset, len);
		} else {
			down_write(&i->mapping->invalidate_lock);
			err = ext4_zero_range(f, mode, offset, len);
			up_write(&i->mapping->invalidate_lock);
		}
	}
	up_write(&i->i_rwsem);
	return err;
}

} // extern "C"
