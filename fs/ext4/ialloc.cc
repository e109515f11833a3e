/*
 * ext4 inode allocation: the inode bitmaps (read, synthesised for groups
 * whose inodes were never initialised, and verified against their checksum).
 */
#include "ext4.h"

#include <norva/bio.h>
#include <norva/err.h>
#include <norva/string.h>

namespace
{

inline bool inode_bitmap_usable(buffer_head *bh)
{
	return buffer_uptodate(bh) && buffer_test(bh, BH_ext4_bitmap_uptodate);
}

buffer_head *validated(super_block *sb, const ext4_disk_group_desc *d, u32 group, buffer_head *bh)
{
	int err = ext4_validate_inode_bitmap(sb, d, group, bh);
	if (err) {
		brelse(bh);
		return error_ptr<buffer_head>(err);
	}
	return bh;
}

} // namespace

extern "C" {

int ext4_validate_inode_bitmap(super_block *sb, const ext4_disk_group_desc *d, u32 group,
			       buffer_head *bh)
{
	ext4_fs_info *s = EXT4_SB(sb);
	if ((s->mount_state & EXT4_STATE_FC_REPLAY) || buffer_test(bh, BH_ext4_verified))
		return 0;
	ext4_group_state *grp = ext4_group_state_lookup(sb, group);
	if (!grp || test_bit(EXT4_GROUP_IBITMAP_CORRUPT_BIT, &grp->bb_state))
		return -EFSCORRUPTED;
	ext4_group_lock(sb, group);
	bool good = ext4_inode_bitmap_csum_check(s, d, reinterpret_cast<const u8 *>(bh->b_addr));
	ext4_group_unlock(sb, group);
	if (!good) {
		ext4_error(sb, "Corrupt inode bitmap - block_group = %u, inode_bitmap = %llu",
			   group, (unsigned long long)ext4_inode_bitmap(s, d));
		ext4_mark_group_bitmap_corrupted(sb, group, EXT4_GROUP_INFO_IBITMAP_CORRUPT);
		return -EFSBADCRC;
	}
	buffer_set(bh, BH_ext4_verified);
	return 0;
}

buffer_head *ext4_read_inode_bitmap(super_block *sb, u32 group)
{
	ext4_fs_info *s = EXT4_SB(sb);
	ext4_disk_group_desc *d = ext4_get_group_desc(sb, group, nullptr);
	if (!d)
		return error_ptr<buffer_head>(-EFSCORRUPTED);
	u64 block = ext4_inode_bitmap(s, d);
	buffer_head *bh = ext4_group_bitmap_buffer(sb, group, block, true);
	if (is_error_ptr(bh))
		return bh;
	if (inode_bitmap_usable(bh))
		return validated(sb, d, group, bh);
	buffer_lock(bh);
	if (inode_bitmap_usable(bh)) {
		unlock_buffer(bh);
		return validated(sb, d, group, bh);
	}
	if (ext4_group_desc_csum_enabled(s) && (le16_to_cpu(d->flags) & EXT4_BG_INODE_UNINIT)) {
		if (group == 0) {
			unlock_buffer(bh);
			brelse(bh);
			ext4_error(sb, "Inode bitmap for bg 0 marked uninitialized");
			return error_ptr<buffer_head>(-EFSCORRUPTED);
		}
		ext4_group_lock(sb, group);
		u8 *map = reinterpret_cast<u8 *>(bh->b_addr);
		memset(map, 0, (s->inodes_per_group + 7) / 8);
		ext4_bitmap_pad_tail(map, s->inodes_per_group, ext4_block_size(sb) * 8);
		ext4_group_unlock(sb, group);
		buffer_set(bh, BH_ext4_bitmap_uptodate);
		buffer_set(bh, BH_uptodate);
		buffer_set(bh, BH_ext4_verified);
		unlock_buffer(bh);
		return bh;
	}
	if (buffer_uptodate(bh)) {
		buffer_set(bh, BH_ext4_bitmap_uptodate);
		unlock_buffer(bh);
		return validated(sb, d, group, bh);
	}
	buffer_clear(bh, BH_ext4_verified);
	buffer_set(bh, BH_meta);
	buffer_set(bh, BH_prio);
	buffer_submit_io(bh, IO_OP_READ, ext4_bitmap_read_done);
	__wait_on_buffer(bh);
	if (!buffer_uptodate(bh)) {
		brelse(bh);
		__ext4_error(sb, __func__, __LINE__, false, -EIO, block,
			     "Cannot read inode bitmap - block_group = %u, inode_bitmap = %llu",
			     group, (unsigned long long)block);
		ext4_mark_group_bitmap_corrupted(
		    sb, group, EXT4_GROUP_INFO_BBITMAP_CORRUPT | EXT4_GROUP_INFO_IBITMAP_CORRUPT);
		return error_ptr<buffer_head>(-EIO);
	}
	return validated(sb, d, group, bh);
}

} // extern "C"
