/*
 * ext4 truncation, hole punching and attributes: `ext4_truncate` frees the blocks
 * past the size in one handle (the tail of the last block zeroed first),
 * setattr with its size path (growth only moves the size; shrinking
 * truncates), and the deletion at eviction of an inode with no names left:
 * its blocks and then the inode itself, in one handle, so the inode is
 * never left half freed; it leaves the orphan chain it joined when its last
 * name went in that handle too.
 */
#include "ext4.h"

#include "ext4_inline.h"

#include <norva/err.h>
#include <norva/posix_acl.h>
#include <norva/errno.h>
#include <norva/file.h>
#include <norva/fs_attr.h>
#include <norva/mm.h>
#include <norva/mm_types.h>
#include <norva/jbd2.h>
#include <norva/page_cache.h>
#include <norva/mount.h>
#include <norva/stat.h>
#include <norva/string.h>
#include <norva/timekeeping.h>
#include <norva/writeback.h>

/* The data-transaction credits and the file's block count, kept within 2..64. */
extern "C" int ext4_truncate_credits(inode *i)
{
	u64 blocks = u64(i->blocks) >> (i->sb->blocksize_bits - 9);
	int base = int(min<u64>(max<u64>(blocks, 2), 64));
	return base + (ext4_has_incompat(EXT4_SB(i->sb), EXT4_INCOMPAT_EXTENTS) ? 24 : 12);
}

namespace
{

int truncate_credits(inode *i)
{
	if (!(EXT4_I(i)->i_flags & EXT4_EXTENTS_FL))
		return ext4_truncate_credits(i);
	return int(ext4_credits_for_write_chunk(i, 1)) + 8;
}

/* Block-pointer trees: 12 pointers in the inode, then the single, double and triple trees. */
constexpr u32 IND_DIRECT = 12;

/*
 * Credits for the next step of a block-mapped truncation: the handle grows,
 * or restarts (under i_data_sem held for writing, dropped meanwhile) after
 * logging the pointer block being emptied and the inode; write access to
 * that block is taken again then.
 */
int ext4_ind_truncate_ensure_credits(jbd2_journal_handle *h, inode *i, buffer_head *bh, int revokes)
{
	int credits = ext4_truncate_credits(i);
	int ret = ext4_journal_ensure_credits_at(h, 12, credits, revokes);
	if (ret <= 0)
		return ret;
	if (bh)
		TRY(ext4_handle_dirty_metadata(h, i, bh));
	TRY(ext4_mark_inode_dirty(h, i));
	ret = ext4_ext_credits_or_restart(h, i, 12, credits, revokes);
	if (ret < 0)
		return ret;
	if (bh)
		TRY(ext4_journal_get_write_access(h, i->sb, bh, EXT4_TRIGGER_NONE));
	return 0;
}

/* Data blocks that are forgotten (revoked) when freed: metadata-like files and journalled data. */
bool ind_data_forgotten(inode *i)
{
	return mode_is_dir(i->mode) || mode_is_lnk(i->mode) ||
	       (EXT4_I(i)->i_flags & EXT4_EA_INODE_FL) || ext4_data_mode_of(i) == EXT4_DATA_JOURNAL;
}

/* Frees the run [block, block + count) whose pointers are [first, last); 1 when skipped. */
int ext4_clear_blocks(jbd2_journal_handle *h, inode *i, buffer_head *bh, u64 block, u32 count,
		      le32 *first, le32 *last)
{
	if (!ext4_inode_block_range_valid(i, block, count)) {
		ext4_error_inode(i, block, "attempt to clear invalid blocks %llu len %lu",
				 (unsigned long long)block, (unsigned long)count);
		return 1;
	}
	bool forget = ind_data_forgotten(i);
	int err = ext4_ind_truncate_ensure_credits(h, i, bh, forget ? int(count) : 0);
	if (err) {
		ext4_std_error(i->sb, err);
		return err;
	}
	for (le32 *p = first; p < last; p++)
		*p = {};
	i->blocks -= min(i->blocks, u64(count) << (i->sb->blocksize_bits - 9));
	return ext4_free_blocks(h, i, nullptr, block, count, forget);
}

/* Frees the data blocks that [first, last) point at, in runs; bh holds the pointers, or none
 * (the inode's own). */
int free_data_pointers(jbd2_journal_handle *h, inode *i, buffer_head *bh, le32 *first, le32 *last)
{
	if (bh) {
		int err = ext4_journal_get_write_access(h, i->sb, bh, EXT4_TRIGGER_NONE);
		if (err) {
			ext4_std_error(i->sb, err);
			return err;
		}
	}
	u64 run = 0;
	u32 count = 0;
	le32 *run_first = nullptr;
	for (le32 *p = first; p <= last; p++) {
		u32 b = p < last ? le32_to_cpu(*p) : 0;
		if (b && count && b == run + count) {
			count++;
			continue;
		}
		if (count) {
			int err = ext4_clear_blocks(h, i, bh, run, count, run_first, p);
			if (err < 0)
				return err;
			count = 0;
		}
		if (b) {
			run = b;
			count = 1;
			run_first = p;
		}
	}
	if (!bh)
		return 0;
	/* A block the walk freed and forgot under itself pointed at itself. */
	if (EXT4_SB(i->sb)->journal && !buffer_test(bh, BH_journal_head)) {
		ext4_error_inode(i, bh->b_blocknr, "circular indirect block detected at block %llu",
				 (unsigned long long)bh->b_blocknr);
		return 0;
	}
	return ext4_handle_dirty_metadata(h, i, bh);
}

/*
 * Frees the subtrees of depth `depth` that [first, last) point at, last
 * first, each pointer block after what it points at; a pointer block's slot
 * in its parent (parent, or none for the inode) is cleared after the block
 * is freed.
 */
int ext4_free_branches(jbd2_journal_handle *h, inode *i, buffer_head *parent, le32 *first,
		       le32 *last, int depth)
{
	if (jbd2_handle_aborted(h))
		return -EROFS;
	if (!depth)
		return free_data_pointers(h, i, parent, first, last);
	u32 size = ext4_block_size(i->sb);
	u32 per_block = size / 4;
	for (le32 *p = last; p-- > first;) {
		u32 nr = le32_to_cpu(*p);
		if (!nr)
			continue;
		if (!ext4_inode_block_range_valid(i, nr, 1)) {
			ext4_error_inode(i, nr, "invalid indirect mapped block %lu (level %d)",
					 (unsigned long)nr, depth);
			break;
		}
		buffer_head *bh = ext4_sb_bread(i->sb, nr, 0);
		if (is_error_or_null(bh)) {
			int err = bh ? int(ptr_error(bh)) : -EIO;
			ext4_error_inode(i, nr, "Read failure, inode=%llu, block=%u (err %d)",
					 (unsigned long long)i->ino, nr, err);
			continue;
		}
		auto *slots = reinterpret_cast<le32 *>(bh->b_addr);
		int err = ext4_free_branches(h, i, bh, slots, slots + per_block, depth - 1);
		brelse(bh);
		if (err)
			return err;
		if (jbd2_handle_aborted(h))
			return -EROFS;
		err = ext4_ind_truncate_ensure_credits(h, i, nullptr,
						       int(EXT4_SB(i->sb)->cluster_ratio));
		if (err)
			return err;
		/* Freed as metadata and forgotten: a revoke keeps replay off its old copy. */
		err = ext4_free_blocks(h, i, nullptr, nr, 1, true);
		if (err)
			return err;
		i->blocks -= min(i->blocks, u64(1) << (i->sb->blocksize_bits - 9));
		if (parent) {
			err = ext4_journal_get_write_access(h, i->sb, parent, EXT4_TRIGGER_NONE);
			if (err)
				return err;
			*p = {};
			err = ext4_handle_dirty_metadata(h, i, parent);
			if (err)
				return err;
		} else {
			*p = {};
		}
	}
	return 0;
}

/* Whether the pointers [first, last) are all zero. */
bool all_zero(const le32 *first, const le32 *last)
{
	for (const le32 *p = first; p < last; p++)
		if (p->raw)
			return false;
	return true;
}

/*
 * Frees what lies in [from, to) (in blocks, relative to the subtree) of the
 * subtree of depth `depth` that *slot (in parent, or the inode) points at.
 * A pointer block the range covers goes whole; one it covers in part keeps
 * its other pointers, and with free_empty it goes too once nothing is left
 * in it (truncation: nothing before the range was mapped there).
 */
int ind_cut(jbd2_journal_handle *h, inode *i, buffer_head *parent, le32 *slot, int depth, u64 from,
	    u64 to, bool free_empty)
{
	u32 nr = le32_to_cpu(*slot);
	u32 per_bits = i->sb->blocksize_bits - 2;
	u32 shift = u32(depth - 1) * per_bits;
	if (!nr || from >= to)
		return 0;
	if (!from && to >= (u64(1) << (shift + per_bits)))
		return ext4_free_branches(h, i, parent, slot, slot + 1, depth);
	if (!ext4_inode_block_range_valid(i, nr, 1)) {
		ext4_error_inode(i, nr, "invalid indirect mapped block %lu (level %d)",
				 (unsigned long)nr, depth);
		return 0;
	}
	buffer_head *bh = ext4_sb_bread(i->sb, nr, 0);
	if (is_error_or_null(bh)) {
		int err = bh ? int(ptr_error(bh)) : -EIO;
		ext4_error_inode(i, nr, "Read failure, inode=%llu, block=%u (err %d)",
				 (unsigned long long)i->ino, nr, err);
		return 0;
	}
	u32 per_block = u32(1) << per_bits;
	u64 child = u64(1) << shift;
	u32 kf = u32(from >> shift), kl = u32((to - 1) >> shift);
	auto *slots = reinterpret_cast<le32 *>(bh->b_addr);
	int err = 0;
	if (depth == 1) {
		err = free_data_pointers(h, i, bh, slots + kf, slots + kl + 1);
	} else {
		/* The children strictly inside go whole, the two at the edges are cut. */
		if (kl > kf + 1)
			err = ext4_free_branches(h, i, bh, slots + kf + 1, slots + kl, depth - 1);
		if (!err && kl != kf)
			err = ind_cut(h, i, bh, slots + kl, depth - 1, 0, to - kl * child,
				      free_empty);
		if (!err)
			err = ind_cut(h, i, bh, slots + kf, depth - 1, from - kf * child,
				      min(to - kf * child, child), free_empty);
	}
	bool empty = !err && free_empty && all_zero(slots, slots + per_block);
	brelse(bh);
	if (err || !empty)
		return err;
	return ext4_free_branches(h, i, parent, slot, slot + 1, depth);
}

/* Frees the blocks of [start, end) of a block-mapped file (i_data_sem held for writing). */
int ext4_ind_remove_range(jbd2_journal_handle *h, inode *i, u64 start, u64 end, bool free_empty)
{
	u32 bits = i->sb->blocksize_bits;
	u64 max_blocks = (ext4_max_bitmap_size(
			      bits, ext4_has_ro_compat(EXT4_SB(i->sb), EXT4_RO_COMPAT_HUGE_FILE)) +
			  (u64(1) << bits) - 1) >>
			 bits;
	end = min(end, max_blocks);
	if (start >= end)
		return 0;
	ext4_discard_preallocations(i);
	u32 first = u32(min<u64>(start, 0xFFFFFFFFu));
	ext4_es_drop_range(i, first, u32(min<u64>(end, 0xFFFFFFFFu)) - first);
	le32 *data = EXT4_I(i)->i_data;
	if (start < IND_DIRECT)
		TRY(free_data_pointers(h, i, nullptr, data + start,
				       data + min<u64>(end, IND_DIRECT)));
	/* The trees: single (slot 12), double (13), triple (14), each covering per^depth. */
	u64 base = IND_DIRECT;
	for (int depth = 1; depth <= 3 && base < end; depth++) {
		u64 span = u64(1) << ((bits - 2) * u32(depth));
		if (start < base + span)
			TRY(ind_cut(h, i, nullptr, data + IND_DIRECT + depth - 1, depth,
				    start > base ? start - base : 0, min(end, base + span) - base,
				    free_empty));
		base += span;
	}
	return ext4_mark_inode_dirty(h, i);
}

/* Frees every block of a block-mapped file from logical block start on. */
int ext4_ind_truncate(jbd2_journal_handle *h, inode *i, u64 start)
{
	return ext4_ind_remove_range(h, i, start, ~u64(0), true);
}

} // namespace

extern "C" {

/* Frees the blocks past i_size under h and logs the inode with its new size. */
int ext4_truncate_in(jbd2_journal_handle *h, inode *i)
{
	ext4_incore_inode *ei = EXT4_I(i);
	if (!(mode_is_reg(i->mode) || mode_is_dir(i->mode) || mode_is_lnk(i->mode)))
		return 0;
	if (ext4_has_inline_data(i))
		return ext4_inline_data_truncate(h, i);
	u32 bits = i->blkbits;
	u32 start = u32((u64(i->size) + (1u << bits) - 1) >> bits);
	u64 old_end = (max(ei->i_disksize, u64(i->blocks) << 9) + (1u << bits) - 1) >> bits;
	ei->i_disksize = u64(i->size);
	if (!(ei->i_flags & EXT4_EXTENTS_FL)) {
		/* A fast symbolic link keeps its target in the pointers: nothing to free. */
		if (!i->blocks || i->ops == &ext4_fast_symlink_inode_operations)
			return ext4_mark_inode_dirty(h, i);
		/* Fast commits log extents: a block-mapped file commits in full. */
		if (mode_is_reg(i->mode))
			ext4_fc_set_ineligible(i->sb, EXT4_FC_REASON_MIGRATE, h);
		down_write(&ei->i_data_sem);
		int err = ext4_ind_truncate(h, i, start);
		up_write(&ei->i_data_sem);
		return err;
	}
	if (old_end > start)
		ext4_fc_note_range(h, i, start, u32(min<u64>(old_end, 0xFFFFFFFEu) - 1));
	down_write(&ei->i_data_sem);
	int err = ext4_ext_remove_space(h, i, start);
	/* What was removed reads as a hole from the cache (a fast commit logs it from there). */
	if (!err && old_end > start)
		ext4_es_cache_extent(i, start, u32(min<u64>(old_end, 0xFFFFFFFFu) - start), ~0ull,
				     ES_HOLE);
	up_write(&ei->i_data_sem);
	return err;
}

int ext4_truncate(inode *i)
{
	/* A file emptied to be written anew gets its new data out at its close. */
	if (!i->size && !(EXT4_SB(i->sb)->mount_opt & EXT4_OPT_NO_AUTO_DA_ALLOC))
		EXT4_I(i)->i_state_flags |= EXT4_STATE_DA_ALLOC_CLOSE;
	if (mode_is_reg(i->mode) && !ext4_has_inline_data(i) &&
	    (i->size & (ext4_block_size(i->sb) - 1)))
		TRY(block_truncate_page(i->mapping, i->size, ext4_map_buffer));
	jbd2_journal_handle *h = ext4_journal_start(i, EXT4_HT_TRUNCATE, truncate_credits(i));
	if (is_error_ptr(h))
		return int(ptr_error(h));
	/* A removal may span several transactions: the orphan record lets the next mount
	 * finish one a crash cut short. An unlinked inode is on the list already. */
	int err = i->nlink ? ext4_orphan_add(h, i) : 0;
	if (!err)
		err = ext4_truncate_in(h, i);
	if (i->nlink) {
		int err2 = ext4_orphan_del(h, i);
		if (!err)
			err = err2;
	}
	int err2 = ext4_journal_stop(h);
	return err ? err : err2;
}

} // extern "C"

extern "C" {

/* Zeroes [pos, pos + len) inside one block through the page cache, if the block holds data;
 * *written_zeroed (when given) tells whether that was a written block. */
int ext4_zero_block_part(inode *i, s64 pos, u32 len, bool *written_zeroed)
{
	if (written_zeroed)
		*written_zeroed = false;
	if (!len)
		return 0;
	ext4_map_request map = {};
	map.m_lblk = u32(u64(pos) >> i->blkbits);
	map.m_len = 1;
	int ret = ext4_map_blocks(nullptr, i, &map, 0);
	if (ret < 0)
		return ret;
	if (!(map.m_flags & (EXT4_MAP_MAPPED | EXT4_MAP_DELAYED)))
		return 0;
	if (written_zeroed)
		*written_zeroed = map.m_flags & EXT4_MAP_MAPPED;
	page_cache_mapping *m = i->mapping;
	folio *f;
	void *cookie = nullptr;
	TRY(m->ops->write_begin(nullptr, m, pos, len, &f, &cookie));
	memset(static_cast<char *>(page_address(&f->head)) + (u64(pos) & (PAGE_SIZE - 1)), 0, len);
	ret = m->ops->write_end(nullptr, m, pos, len, len, f, cookie);
	return ret < 0 ? ret : 0;
}

/*
 * Punching [offset, offset + length): the partial blocks at its edges are
 * zeroed, the page cache over it is dropped and its whole blocks are freed
 * in one handle (from the extent tree or the block pointers); the size
 * stays.
 */
int ext4_punch_hole(inode *i, s64 offset, s64 length)
{
	TRY(ext4_emergency_check(i->sb));
	if (ext4_has_inline_data(i))
		return -EOPNOTSUPP;
	down_write(&i->i_rwsem);
	s64 size = inode_size_read(i);
	int err = 0;
	if (offset >= size)
		goto out;
	{
		u32 bits = i->blkbits;
		s64 bs = s64(1) << bits;
		s64 end = min(offset + length, size);
		inode_dio_wait(i);
		err = filemap_write_and_wait_range(i->mapping, offset, end - 1);
		if (err)
			goto out;
		s64 whole_first = (offset + bs - 1) & ~(bs - 1);
		/* Up to the size, the last block goes whole. */
		s64 whole_end = end == size ? (end + bs - 1) & ~(bs - 1) : end & ~(bs - 1);
		if (whole_first > whole_end) {
			/* Inside one block. */
			err = ext4_zero_block_part(i, offset, u32(end - offset), nullptr);
			goto out;
		}
		err =
		    ext4_zero_block_part(i, offset, u32(min(whole_first, size) - offset), nullptr);
		if (!err && end > whole_end)
			err = ext4_zero_block_part(i, whole_end, u32(end - whole_end), nullptr);
		if (err || whole_first == whole_end)
			goto out;
		truncate_pagecache_range(i, whole_first, whole_end - 1);
		jbd2_journal_handle *h =
		    ext4_journal_start(i, EXT4_HT_TRUNCATE, truncate_credits(i) + 8);
		if (is_error_ptr(h)) {
			err = int(ptr_error(h));
			goto out;
		}
		ext4_incore_inode *ei = EXT4_I(i);
		/* Fast commits log extents: a block-mapped file commits in full. */
		if (ei->i_flags & EXT4_EXTENTS_FL)
			ext4_fc_note_range(h, i, u32(whole_first >> bits),
					   u32(whole_end >> bits) - 1);
		else
			ext4_fc_set_ineligible(i->sb, EXT4_FC_REASON_MIGRATE, h);
		down_write(&ei->i_data_sem);
		if (ei->i_flags & EXT4_EXTENTS_FL)
			err = ext4_ext_punch_range(h, i, u32(whole_first >> bits),
						   u32(whole_end >> bits));
		else
			err = ext4_ind_remove_range(h, i, u64(whole_first) >> bits,
						    u64(whole_end) >> bits, false);
		if (!err) {
			ext4_es_cache_extent(i, u32(whole_first >> bits),
					     u32((whole_end - whole_first) >> bits), ~0ull,
					     ES_HOLE);
			ext4_note_fsync_tid(h, ei, true);
		}
		up_write(&ei->i_data_sem);
		timespec64 now = current_time(i);
		i->mtime_sec = i->ctime_sec = now.tv_sec;
		i->mtime_nsec = i->ctime_nsec = u32(now.tv_nsec);
		int err2 = ext4_mark_inode_dirty(h, i);
		if (!err)
			err = err2;
		err2 = ext4_journal_stop(h);
		if (!err)
			err = err2;
	}
out:
	up_write(&i->i_rwsem);
	return err;
}

} // extern "C"

namespace
{

/* The checks collapse and insert share: extent-mapped, cluster-aligned, inside the file. */
int range_checks(inode *i, s64 offset, s64 length)
{
	if (!(EXT4_I(i)->i_flags & EXT4_EXTENTS_FL) || ext4_has_inline_data(i))
		return -EOPNOTSUPP;
	s64 cluster = s64(1) << (i->blkbits + EXT4_SB(i->sb)->cluster_bits);
	if ((offset & (cluster - 1)) || (length & (cluster - 1)))
		return -EINVAL;
	return 0;
}

/* Writes back and drops the page cache from offset's page to the end of the file. */
int flush_from(inode *i, s64 offset)
{
	s64 from = offset & ~s64(PAGE_SIZE - 1);
	inode_dio_wait(i);
	TRY(filemap_write_and_wait_range(i->mapping, from, S64_MAX));
	truncate_pagecache(i, from);
	return 0;
}

/* Synchronous files, inodes and volumes commit a range request before it returns. */
void sync_handle_if_wanted(file *f, inode *i, jbd2_journal_handle *h)
{
	if (ext4_handle_valid(h) && ((f->flags & (OPEN_SYNC | OPEN_DSYNC)) ||
				     (i->sb->flags & SB_F_SYNC) || (i->flags & INODE_F_SYNC)))
		h->flags |= JBD2_HANDLE_SYNC;
}

void touch_times(inode *i)
{
	timespec64 now = current_time(i);
	i->mtime_sec = i->ctime_sec = now.tv_sec;
	i->mtime_nsec = i->ctime_nsec = u32(now.tv_nsec);
}

} // namespace

extern "C" {

/*
 * Collapsing [offset, offset + length) out of a file: its blocks are freed
 * and every later extent moves left over the gap; the file shrinks by
 * length. The range must end before the end of the file.
 */
int ext4_collapse_range(file *f, s64 offset, s64 length)
{
	inode *i = f->f_inode;
	TRY(ext4_emergency_check(i->sb));
	TRY(range_checks(i, offset, length));
	down_write(&i->i_rwsem);
	ext4_incore_inode *ei = EXT4_I(i);
	int err = offset + length >= inode_size_read(i) ? -EINVAL : 0;
	if (!err)
		err = file_modified(f);
	if (!err)
		err = flush_from(i, offset);
	if (!err) {
		u32 bits = i->blkbits;
		u32 s = u32(offset >> bits), e = u32((offset + length) >> bits);
		jbd2_journal_handle *h =
		    ext4_journal_start(i, EXT4_HT_TRUNCATE, truncate_credits(i) + 16);
		if (is_error_ptr(h)) {
			err = int(ptr_error(h));
		} else {
			ext4_fc_set_ineligible(i->sb, EXT4_FC_REASON_FALLOC_RANGE, h);
			down_write(&ei->i_data_sem);
			err = ext4_ext_punch_range(h, i, s, e);
			ext4_discard_preallocations(i);
			if (!err)
				err = ext4_ext_shift_extents(h, i, e, e - s, 0);
			if (!err) {
				s64 size = inode_size_read(i) - length;
				i->size = size;
				ei->i_disksize = u64(size);
			}
			up_write(&ei->i_data_sem);
			touch_times(i);
			int err2 = ext4_mark_inode_dirty(h, i);
			if (!err)
				err = err2;
			if (!err)
				sync_handle_if_wanted(f, i, h);
			err2 = ext4_journal_stop(h);
			if (!err)
				err = err2;
		}
	}
	up_write(&i->i_rwsem);
	return err;
}

/*
 * Inserting a hole of length bytes at offset: every extent from there on
 * moves right and the file grows by length (first, so that a failed shift
 * leaves the longer size).
 */
int ext4_insert_range(file *f, s64 offset, s64 length)
{
	inode *i = f->f_inode;
	TRY(ext4_emergency_check(i->sb));
	TRY(range_checks(i, offset, length));
	down_write(&i->i_rwsem);
	ext4_incore_inode *ei = EXT4_I(i);
	s64 size = inode_size_read(i);
	int err = offset >= size ? -EINVAL : 0;
	if (!err && length > i->sb->maxbytes - size)
		err = -EFBIG;
	if (!err)
		err = file_modified(f);
	if (!err)
		err = flush_from(i, offset);
	if (!err) {
		u32 bits = i->blkbits;
		u32 s = u32(offset >> bits), n = u32(length >> bits);
		jbd2_journal_handle *h =
		    ext4_journal_start(i, EXT4_HT_TRUNCATE, truncate_credits(i) + 16);
		if (is_error_ptr(h)) {
			err = int(ptr_error(h));
		} else {
			ext4_fc_set_ineligible(i->sb, EXT4_FC_REASON_FALLOC_RANGE, h);
			i->size = size + length;
			ei->i_disksize = u64(size + length);
			touch_times(i);
			err = ext4_mark_inode_dirty(h, i);
			if (!err) {
				down_write(&ei->i_data_sem);
				ext4_discard_preallocations(i);
				err = ext4_split_extent_at(h, i, s);
				if (!err)
					err = ext4_ext_shift_extents(h, i, s, n, 1);
				up_write(&ei->i_data_sem);
			}
			int err2 = ext4_mark_inode_dirty(h, i);
			if (!err)
				err = err2;
			if (!err)
				sync_handle_if_wanted(f, i, h);
			err2 = ext4_journal_stop(h);
			if (!err)
				err = err2;
		}
	}
	up_write(&i->i_rwsem);
	return err;
}

/* The generic attributes; the block count includes the blocks reserved for delayed data. */
int ext4_file_getattr_op(mnt_idmap *idmap, const path *p, stat_result *stat, u32 mask, unsigned)
{
	inode *i = d_inode(p->dentry);
	generic_fillattr(idmap, mask, i, stat);
	ext4_fs_info *s = EXT4_SB(i->sb);
	stat->blocks += u64(EXT4_I(i)->i_reserved_clusters)
			<< (s->cluster_bits + i->sb->blocksize_bits - 9);
	return 0;
}

int ext4_setattr(mnt_idmap *idmap, dentry *d, void *arg)
{
	auto *change = static_cast<inode_attr_change *>(arg);
	inode *i = d_inode(d);
	TRY(ext4_emergency_check(i->sb));
	TRY(setattr_prepare(idmap, d, change));
	if (change->valid & ATTR_SIZE) {
		/* A block-mapped file cannot reach what its pointers do not address. */
		if (!(EXT4_I(i)->i_flags & EXT4_EXTENTS_FL) &&
		    u64(change->size) > EXT4_SB(i->sb)->bitmap_maxbytes)
			return -EFBIG;
		if (!mode_is_reg(i->mode))
			return -EINVAL;
		if (change->size > i->sb->maxbytes)
			return -EFBIG;
		inode_dio_wait(i);
		s64 old = i->size;
		if (change->size != old) {
			TRY(filemap_write_and_wait_range(i->mapping, 0, S64_MAX));
			/* Inline data grows in the inode while it fits, else it moves to a block.
			 */
			bool inlined = ext4_has_inline_data(i);
			if (inlined && change->size > old &&
			    change->size > s64(ext4_get_max_inline_size(i))) {
				TRY(ext4_convert_inline_data(i));
				inlined = false;
			}
			truncate_setsize(i, change->size);
			if (change->size < old || inlined) {
				TRY(ext4_truncate(i));
			} else {
				EXT4_I(i)->i_disksize = u64(change->size);
			}
			timespec64 now = current_time(i);
			i->mtime_sec = i->ctime_sec = now.tv_sec;
			i->mtime_nsec = i->ctime_nsec = u32(now.tv_nsec);
		} else if (mode_is_reg(i->mode) && (EXT4_I(i)->i_flags & EXT4_EXTENTS_FL) &&
			   !ext4_has_inline_data(i) &&
			   (u64(i->blocks) << 9) > ((u64(old) + ext4_block_size(i->sb) - 1) &
						    ~u64(ext4_block_size(i->sb) - 1))) {
			/* The same size: blocks preallocated past it (kept-size allocations) may
			 * hold more than it needs; they go. */
			TRY(filemap_write_and_wait_range(i->mapping, 0, S64_MAX));
			TRY(ext4_truncate(i));
		}
	}
	inode_attr_change copy = *change;
	copy.valid &= ~ATTR_SIZE;
	setattr_copy(idmap, i, &copy);
	jbd2_journal_handle *h = ext4_journal_start(i, EXT4_HT_INODE, 2);
	if (is_error_ptr(h))
		return int(ptr_error(h));
	int err = ext4_mark_inode_dirty(h, i);
	int err2 = ext4_journal_stop(h);
	/* A new mode reaches the access ACL's owner, group (or mask) and others entries. */
	if (!err && !err2 && (change->valid & ATTR_MODE))
		err = posix_acl_chmod(idmap, d, i->mode);
	return err ? err : err2;
}

/*
 * Eviction of an inode whose last name went: with the page cache dropped,
 * its blocks and the inode are freed in one handle. Failing that, the inode
 * stays allocated (the checker finds it), never half freed.
 */
void ext4_evict_delete(inode *i)
{
	if (is_bad_inode(i) || (i->sb->flags & SB_F_RDONLY) || ext4_emergency_check(i->sb))
		return;
	jbd2_journal_handle *h = ext4_journal_start(
	    i, EXT4_HT_TRUNCATE, truncate_credits(i) + 4 + EXT4_XATTR_SET_CREDITS);
	if (is_error_ptr(h)) {
		ext4_std_error(i->sb, int(ptr_error(h)));
		(void)ext4_orphan_del(nullptr, i);
		return;
	}
	if (inode_needs_sync(i))
		ext4_handle_sync(h);
	i->size = 0;
	int err = ext4_mark_inode_dirty(h, i);
	if (err) {
		ext4_warning(i->sb, "couldn't mark inode dirty (err %d)", err);
	} else if (i->blocks && (err = ext4_truncate_in(h, i))) {
		/* It stays on the orphan chain for the next mount. */
		ext4_error(i->sb, "couldn't truncate inode %llu (err %d)",
			   (unsigned long long)i->ino, err);
	} else if ((err = ext4_xattr_delete_inode(h, i, 6))) {
		/* Likewise: the checker or the next mount finds it. */
		ext4_warning(i->sb, "xattr delete (err %d)", err);
	} else {
		(void)ext4_orphan_del(h, i);
		ext4_free_inode(h, i);
	}
	(void)ext4_journal_stop(h);
	/* A failure leaves the record on disk; only the in-memory list lets go. */
	if (err)
		(void)ext4_orphan_del(nullptr, i);
}

} // extern "C"
