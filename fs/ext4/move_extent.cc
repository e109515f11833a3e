/*
 * Online defragmentation: the blocks of a range of a file (the source) are
 * exchanged with those a tool laid out well in another file (the donor),
 * while the source keeps its contents. The range goes piece by piece, each
 * inside one page of both files and in its own handle: the extents of the
 * two files are exchanged (the donor's become unwritten), written source
 * data being carried over into the blocks the source receives.
 */
#include "ext4.h"

#include <norva/buffer_head.h>
#include <norva/bug.h>
#include <norva/err.h>
#include <norva/mm.h>
#include <norva/file.h>
#include <norva/page_cache.h>
#include <norva/printk.h>
#include <norva/string.h>

namespace
{

/* The mapping of [lblk, +len) (a lookup, no allocation): its length is cut to the first
 * piece found; 0 when it is a hole. */
int lookup_range(inode *i, u32 lblk, u32 len, ext4_map_request *map)
{
	*map = {};
	map->m_lblk = lblk;
	map->m_len = len;
	return ext4_ext_map_blocks(i, map);
}

/* Writes a block through the device, durably, leaving no cached copy to go stale later. */
int write_block(super_block *sb, u64 block, const void *from)
{
	const u32 bs = ext4_block_size(sb);
	buffer_head *bh = bdev_getblk(sb->bdev, block, bs, GFP_NOFS | __GFP_NOFAIL);
	buffer_lock(bh);
	memcpy(bh->b_addr, from, bs);
	buffer_set(bh, BH_uptodate);
	unlock_buffer(bh);
	mark_buffer_dirty(bh);
	int err = sync_dirty_buffer(bh);
	buffer_clear(bh, BH_uptodate);
	brelse(bh);
	return err;
}

/* A data block as the disk holds it (a device-cache copy may be older than the file's). */
buffer_head *read_block(super_block *sb, u64 block)
{
	buffer_head *bh =
	    bdev_getblk(sb->bdev, block, ext4_block_size(sb), GFP_NOFS | __GFP_NOFAIL);
	if (!buffer_test(bh, BH_dirty))
		buffer_clear(bh, BH_uptodate);
	brelse(bh);
	return ext4_sb_bread(sb, block, 0);
}

constexpr u32 PIECE_MAX = PAGE_SIZE / 512;

/*
 * One piece, [s, s + *len) of the source against [d, d + *len) of the donor, inside one page
 * of each: *len is cut to what was handled; *moved counts the blocks exchanged (0 for a
 * hole on either side). Both extents are swapped in one handle, the donor receiving the
 * source's blocks as unwritten; written source data is read from its old blocks first and
 * written into the blocks the source now maps before the handle ends, so a commit of the
 * exchange never names a block that does not hold the data yet.
 */
int move_piece(inode *src, inode *donor, u32 s, u32 d, u32 *len, u32 *moved)
{
	super_block *sb = src->sb;
	*moved = 0;
	jbd2_journal_handle *h = ext4_journal_start(
	    src, EXT4_HT_MOVE_EXTENTS, 2 * ext4_credits_for_write_chunk(src, *len) + 8);
	if (is_error_ptr(h))
		return int(ptr_error(h));
	ext4_fc_set_ineligible(sb, EXT4_FC_REASON_MOVE_EXT, h);
	ext4_lock_two_block_maps(src, donor);
	buffer_head *data[PIECE_MAX] = {};
	ext4_map_request ms, md;
	bool src_unwritten = false;
	u32 n = 0;
	int ret = lookup_range(src, s, *len, &ms);
	if (ret >= 0)
		*len = ms.m_len;
	if (ret > 0) {
		ret = lookup_range(donor, d, *len, &md);
		if (ret == 0)
			*len = md.m_len;
	}
	if (ret <= 0)
		goto done;
	*len = n = min(ms.m_len, md.m_len);
	src_unwritten = ms.m_flags & EXT4_MAP_UNWRITTEN;
	/* Both unwritten: no data to keep; otherwise the source's written data is read. */
	for (u32 k = 0; !src_unwritten && k < n; k++) {
		data[k] = read_block(sb, ms.m_pblk + k);
		if (is_error_ptr(data[k])) {
			ret = int(ptr_error(data[k]));
			data[k] = nullptr;
			goto done;
		}
	}
	{
		int err;
		u32 swapped = ext4_swap_extents(h, src, donor, s, d, n, true, &err);
		ret = err;
		if (!err && swapped != n) {
			WARN_ON_ONCE(1);
			ret = -EIO;
		}
		*moved = swapped;
		ext4_note_fsync_tid(h, EXT4_I(src), true);
		ext4_note_fsync_tid(h, EXT4_I(donor), true);
		for (u32 k = 0; !ret && !src_unwritten && k < n; k++) {
			ext4_map_request now;
			ret = lookup_range(src, s + k, 1, &now);
			ret = ret == 1 ? write_block(sb, now.m_pblk, data[k]->b_addr) : -EIO;
		}
		if (ret && swapped) {
			/* The exchange goes back, or the source's data would be lost. */
			u32 back = ext4_swap_extents(h, donor, src, d, s, swapped, false, &err);
			if (err || back != swapped) {
				ext4_error(sb, "Unable to copy data block, data will be lost!");
				ret = -EIO;
			}
			*moved = 0;
		}
	}
	if (!ret)
		ret = ext4_mark_inode_dirty(h, src);
	if (!ret)
		ret = ext4_mark_inode_dirty(h, donor);
done:
	for (u32 k = 0; k < PIECE_MAX; k++)
		if (data[k])
			brelse(data[k]);
	ext4_unlock_two_block_maps(src, donor);
	int err = ext4_journal_stop(h);
	return ret < 0 ? ret : err;
}

u64 end_block(inode *i)
{
	u32 bits = i->blkbits;
	return (u64(inode_size_read(i)) + (1u << bits) - 1) >> bits;
}

} // namespace

extern "C" {

int ext4_defrag_range(file *source, file *donor_file, u64 s_start, u64 d_start, u64 len, u64 *moved)
{
	inode *src = source->f_inode, *donor = donor_file->f_inode;
	super_block *sb = src->sb;
	ext4_fs_info *s = EXT4_SB(sb);
	*moved = 0;
	if (src == donor || src->sb != donor->sb || !mode_is_reg(src->mode) ||
	    !mode_is_reg(donor->mode))
		return -EINVAL;
	lock_two_nondirectories(src, donor);
	int err = 0;
	if (ext4_has_ro_compat(s, EXT4_RO_COMPAT_BIGALLOC)) {
		ext4_msg(sb, KERN_ERR, "Online defrag not supported with bigalloc");
		err = -EOPNOTSUPP;
	} else if (ext4_data_mode_of(src) == EXT4_DATA_JOURNAL ||
		   ext4_data_mode_of(donor) == EXT4_DATA_JOURNAL) {
		ext4_msg(sb, KERN_ERR, "Online defrag not supported with data journaling");
		err = -EOPNOTSUPP;
	} else if ((EXT4_I(src)->i_flags | EXT4_I(donor)->i_flags) & EXT4_ENCRYPT_FL) {
		ext4_msg(sb, KERN_ERR, "Online defrag not supported for encrypted files");
		err = -EOPNOTSUPP;
	} else if (!(EXT4_I(src)->i_flags & EXT4_EXTENTS_FL) ||
		   !(EXT4_I(donor)->i_flags & EXT4_EXTENTS_FL)) {
		ext4_msg(sb, KERN_ERR, "Online defrag not supported for non-extent files");
		err = -EOPNOTSUPP;
	} else if (donor->mode & (MODE_SETUID | MODE_SETGID)) {
		err = -EINVAL;
	} else if (donor->flags & (INODE_F_IMMUTABLE | INODE_F_APPEND)) {
		err = -EPERM;
	} else if ((src->flags | donor->flags) & INODE_F_SWAPFILE) {
		err = -ETXTBSY;
	} else if (!inode_size_read(src) || !inode_size_read(donor)) {
		err = -EINVAL;
	}
	if (err)
		goto out;
	inode_dio_wait(src);
	inode_dio_wait(donor);
	{
		const u32 per_page = u32(PAGE_SIZE) >> src->blkbits;
		if (s_start % per_page != d_start % per_page || s_start >= 0xFFFFFFFFull ||
		    d_start >= 0xFFFFFFFFull || len > 0xFFFFFFFFull ||
		    s_start + len >= 0xFFFFFFFFull || d_start + len >= 0xFFFFFFFFull) {
			err = -EINVAL;
			goto out;
		}
		u64 s_end = end_block(src), d_end = end_block(donor);
		if (s_start >= s_end)
			len = 0;
		else if (s_start + len > s_end)
			len = s_end - s_start;
		if (d_start >= d_end)
			len = 0;
		else if (d_start + len > d_end)
			len = d_end - d_start;
		if (!len) {
			err = -EINVAL;
			goto out;
		}
		/* What the page caches hold goes to the disk first; they are dropped after. */
		const u32 bits = src->blkbits;
		err = filemap_write_and_wait_range(src->mapping, s64(s_start << bits),
						   s64((s_start + len) << bits) - 1);
		if (!err)
			err = filemap_write_and_wait_range(donor->mapping, s64(d_start << bits),
							   s64((d_start + len) << bits) - 1);
		int retries = 0;
		for (u64 k = 0; !err && k < len;) {
			u32 from = u32(s_start + k), to = u32(d_start + k);
			u32 piece = u32(min<u64>(len - k, per_page - from % per_page)), got;
			int r = move_piece(src, donor, from, to, &piece, &got);
			*moved += got;
			if (r == -ENOSPC && ext4_retry_after_enospc(sb, &retries))
				continue;
			if (r < 0) {
				err = r;
				break;
			}
			retries = 0;
			k += piece;
		}
		/* Whole pages: a partial one would only be zeroed in part. */
		auto drop = [&](inode *i, u64 first) {
			s64 from = s64(first << bits) & ~s64(PAGE_SIZE - 1);
			s64 to =
			    (s64((first + len) << bits) + s64(PAGE_SIZE) - 1) & ~s64(PAGE_SIZE - 1);
			truncate_inode_pages_range(i->mapping, from, to - 1);
		};
		drop(src, s_start);
		drop(donor, d_start);
		if (*moved) {
			ext4_discard_preallocations(src);
			ext4_discard_preallocations(donor);
		}
	}
out:
	unlock_two_nondirectories(src, donor);
	return err;
}

} // extern "C"
