/*
 * Delayed allocation: a buffered write into a hole only reserves space and
 * marks the block delayed (in its buffer and in the extent-status cache);
 * write-back (writeback.cc) chooses the blocks, one run of up to 2048 blocks
 * per allocation and per handle, so a long write costs a few allocations, not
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
#include <norva/file.h>
#include <norva/jbd2.h>
#include <norva/migrate.h>
#include <norva/kernel.h>
#include <norva/lru.h>
#include <norva/writeback.h>
#include <norva/mm.h>
#include <norva/mm_area.h>
#include <norva/mm_types.h>
#include <norva/page_cache.h>
#include <norva/printk.h>
#include <norva/writeback.h>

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
	if (block > 0xFFFFFFFEull)
		return -EFBIG;
	ext4_incore_inode *ei = EXT4_I(i);
	ext4_map_request map = {};
	map.m_lblk = u32(block);
	map.m_len = 1;
	/* Inline data leaving the inode at write-back: only the cache knows its blocks (delayed
	 * ones); the rest are holes. */
	int ret = ext4_map_blocks(nullptr, i, &map,
				  ext4_has_inline_data(i) ? EXT4_GET_BLOCKS_CACHED_NOWAIT : 0);
	if (ret < 0)
		return ret;
	bh->b_state &= ~(unsigned long)EXT4_MAP_FLAGS;
	bh->b_size = 1u << i->blkbits;
	bh->b_device = i->sb->bdev;
	if (ret > 0) {
		bh->b_blocknr = map.m_pblk;
		/* Preallocated space: write-back sends the data, then the block becomes written. */
		if (map.m_flags & EXT4_MAP_UNWRITTEN) {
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

const mapping_operations *ext4_choose_mapping_ops(inode *i)
{
	ext4_fs_info *s = EXT4_SB(i->sb);
	if (mode_is_reg(i->mode) && (s->mount_opt & EXT4_OPT_DELALLOC) &&
	    (EXT4_I(i)->i_flags & EXT4_EXTENTS_FL) && ext4_data_mode_of(i) != EXT4_DATA_JOURNAL)
		return &ext4_da_mapping_ops;
	if (mode_is_reg(i->mode) && ext4_data_mode_of(i) == EXT4_DATA_JOURNAL)
		return &ext4_journalled_mapping_ops;
	return &ext4_mapping_ops;
}

} // extern "C"

namespace
{

/* Only reserves: the folio's buffers over holes become delayed. No handle runs. */
int ext4_delalloc_write_begin(kiocb *req, page_cache_mapping *m, s64 pos, unsigned len, folio **out,
			      void **cookie)
{
	inode *i = m->host;
	TRY(ext4_emergency_check(i->sb));
	if (ext4_should_leave_delalloc(i->sb))
		return ext4_write_begin_word(req, m, pos, len, out, cookie, EXT4_WRITE_IMMEDIATE);
	*cookie = nullptr;
	if (EXT4_I(i)->i_state_flags & EXT4_STATE_MAY_INLINE_DATA) {
		int r = ext4_inline_try_delayed_write(m, i, pos, len, out);
		if (r < 0)
			return r;
		if (r) {
			*cookie = reinterpret_cast<void *>(EXT4_WRITE_INLINE);
			return 0;
		}
	}
	int retries = 0;
	for (;;) {
		/* Not marked accessed here: every buffered write passes, and the reclaim order
		 * gains nothing worth its cost from it. */
		folio *f = __filemap_get_folio_mpol(
		    m, u32(pos >> PAGE_SHIFT),
		    GETF_LOCK | GETF_CREATE | GETF_WRITE | GETF_STABLE |
			(req && (req->flags & IOCB_UNCACHED) ? GETF_DONTCACHE : 0),
		    m->gfp, nullptr);
		if (is_error_or_null(f))
			return f ? int(ptr_error(f)) : -ENOMEM;
		int err = ext4_prepare_folio_buffers(nullptr, f, pos, len, ext4_map_buffer_delayed);
		if (!err) {
			*out = f;
			return 0;
		}
		folio_unlock(f);
		folio_put(f);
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

/*
 * The size grows in memory; the size on disk follows at write-back, except when the last byte
 * written lands in a block that write-back will not allocate (already written): then at once.
 */
int ext4_da_do_write_end(kiocb *req, page_cache_mapping *m, s64 pos, unsigned len, unsigned copied,
			 folio *f, void *cookie)
{
	uintptr_t word = uintptr_t(cookie);
	if (word & EXT4_WRITE_IMMEDIATE)
		return ext4_write_end(req, m, pos, len, copied, f, cookie);
	inode *i = m->host;
	if (word & EXT4_WRITE_INLINE)
		return ext4_write_inline_data_end(i, pos, len, copied, f, current->journal_handle);
	ext4_incore_inode *ei = EXT4_I(i);
	buffer_head *head = folio_buffers(f);
	if (!head) {
		folio_unlock(f);
		folio_put(f);
		return -EIO;
	}
	s64 old_size = i->size;
	copied = block_finish_write(pos, len, copied, f);
	bool size_changed = false, disk_changed = false;
	if (pos + s64(copied) > i->size) {
		store_once(i->size, pos + s64(copied));
		size_changed = true;
		if (copied) {
			size_t last =
			    size_t(pos + s64(copied) - 1 - (s64(f->head.file_index) << PAGE_SHIFT));
			buffer_head *bh = head;
			for (size_t at = bh->b_size; at <= last; at += bh->b_size)
				bh = bh->b_ring_next;
			if (buffer_mapped(bh) && !buffer_test(bh, BH_delayed) &&
			    !buffer_test(bh, BH_unwritten)) {
				down_write(&ei->i_data_sem);
				if (u64(i->size) > ei->i_disksize) {
					ei->i_disksize = u64(i->size);
					disk_changed = true;
				}
				up_write(&ei->i_data_sem);
			}
		}
	}
	folio_unlock(f);
	folio_put(f);
	if (old_size < pos)
		pagecache_isize_extended(i, old_size, pos);
	if (disk_changed) {
		jbd2_journal_handle *h = ext4_journal_start(i, EXT4_HT_INODE, 1);
		if (is_error_ptr(h))
			return int(ptr_error(h));
		(void)ext4_mark_inode_dirty(h, i);
		(void)ext4_journal_stop(h);
	} else if (size_changed) {
		/* The times and size in memory; the slot follows with the blocks. */
		ei->i_logging_write = true;
		__mark_inode_dirty(i, 0x70);
		ei->i_logging_write = false;
	}
	return int(copied);
}

} // namespace

const mapping_operations ext4_da_mapping_ops = {
    .read_folio = ext4_read_folio_op,
    .writepages = ext4_write_pages_op,
    .dirty_folio = ext4_mark_folio_dirty,
    .readahead = ext4_readahead_op,
    .write_begin = ext4_delalloc_write_begin,
    .write_end = ext4_da_do_write_end,
    .bmap = ext4_bmap_op,
    .invalidate_folio = ext4_drop_folio_range,
    .release_folio = ext4_try_release_folio,
    .migrate_folio = buffer_migrate_folio,
    .is_range_uptodate = block_range_uptodate_check,
    .error_remove_folio = generic_error_remove_folio,
    .swap_file_activate = ext4_swap_activate,
};
