/*
 * Online defragmentation: the blocks of a range of a file (the source) are
 * exchanged with those a tool laid out well in another file (the donor),
 * while the source keeps its contents. Each mapped source block is handled
 * in its own handle: its data is read from its old block, the two files'
 * mappings of the pair of blocks are exchanged, and the data is written
 * into the block the source now maps before the handle ends, so a commit
 * of the exchange never names a block that does not hold the data yet.
 */
#include "ext4.h"

#include <norva/buffer_head.h>
#include <norva/err.h>
#include <norva/mm.h>
#include <norva/file.h>
#include <norva/page_cache.h>
#include <norva/printk.h>
#include <norva/string.h>

namespace
{

/* The physical block behind logical block lblk and whether it is unwritten; 0: a hole. */
int lookup_block(inode *i, u32 lblk, u64 *pblk, bool *unwritten)
{
	ext4_map_request map = {};
	map.m_lblk = lblk;
	map.m_len = 1;
	int ret = ext4_ext_map_blocks(i, &map);
	if (ret <= 0)
		return ret;
	*pblk = map.m_pblk;
	*unwritten = map.m_flags & EXT4_MAP_UNWRITTEN;
	return 1;
}

/* Writes a block through the device, durably, leaving no cached copy to go stale later. */
int write_block(super_block *sb, u64 block, const void *from)
{
	const u32 bs = ext4_block_size(sb);
	buffer_head *bh = bdev_getblk(sb->bdev, block, bs, GFP_NOFS | __GFP_NOFAIL);
	buffer_lock(bh);
	if (from)
		memcpy(bh->b_addr, from, bs);
	else
		memset(bh->b_addr, 0, bs);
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

/*
 * One source block s against donor block d: 1 moved, 0 nothing to move (a hole on either
 * side), or an error. The source's new block receives its data (zeros for an unwritten
 * block); an unwritten block the donor receives is zeroed, since both map written blocks
 * afterwards.
 */
int move_block(inode *src, inode *donor, u32 s, u32 d)
{
	super_block *sb = src->sb;
	jbd2_journal_handle *h =
	    ext4_journal_start(src, EXT4_HT_MOVE_EXTENTS, 2 * ext4_credits_for_write_chunk(src, 1));
	if (is_error_ptr(h))
		return int(ptr_error(h));
	ext4_fc_set_ineligible(sb, EXT4_FC_REASON_MOVE_EXT, h);
	ext4_lock_two_block_maps(src, donor);
	u64 p = 0, q = 0;
	bool p_unwritten = false, q_unwritten = false;
	buffer_head *data = nullptr;
	int ret = lookup_block(src, s, &p, &p_unwritten);
	if (ret > 0)
		ret = lookup_block(donor, d, &q, &q_unwritten);
	if (ret <= 0)
		goto done;
	if (!p_unwritten) {
		data = read_block(sb, p);
		if (is_error_ptr(data)) {
			ret = int(ptr_error(data));
			data = nullptr;
			goto done;
		}
	}
	ret = ext4_ext_remap_block(h, src, s, q);
	if (ret)
		goto done;
	ret = ext4_ext_remap_block(h, donor, d, p);
	if (ret) {
		/* Undo the source's half, or its data would be lost. */
		if (ext4_ext_remap_block(h, src, s, p))
			ext4_error(sb, "Unable to copy data block, data will be lost!");
		goto done;
	}
	ret = write_block(sb, q, data ? data->b_addr : nullptr);
	if (!ret && p_unwritten)
		ret = write_block(sb, p, nullptr);
	if (!ret)
		ret = ext4_mark_inode_dirty(h, src);
	if (!ret)
		ret = ext4_mark_inode_dirty(h, donor);
	if (!ret)
		ret = 1;
done:
	if (data)
		brelse(data);
	ext4_unlock_two_block_maps(src, donor);
	int err = ext4_journal_stop(h);
	return ret < 0 ? ret : err ? err : ret;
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
		for (u64 k = 0; !err && k < len; k++) {
			int r = move_block(src, donor, u32(s_start + k), u32(d_start + k));
			if (r < 0)
				err = r;
			else
				*moved += u64(r);
		}
		truncate_inode_pages_range(src->mapping, s64(s_start << bits),
					   s64((s_start + len) << bits) - 1);
		truncate_inode_pages_range(donor->mapping, s64(d_start << bits),
					   s64((d_start + len) << bits) - 1);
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
