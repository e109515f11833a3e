/*
 * Online resize, the part built so far: the begin and end steps that let
 * one resize run at a time on a volume fit for it, the enumeration of the
 * groups holding super-block backups, and growth inside the last group
 * (its missing blocks added as free, the super block and its backups
 * rewritten). Adding groups waits.
 */
#include "ext4.h"

#include <norva/buffer_head.h>
#include <norva/capability.h>
#include <norva/err.h>
#include <norva/string.h>

namespace
{

u32 times(u32 v, u32 m)
{
	return v > ~0u / m ? ~0u : v * m;
}

/* Writes the super block into the copy at the start of each backup group. */
int update_super_backups(super_block *sb)
{
	ext4_fs_info *s = EXT4_SB(sb);
	jbd2_journal_handle *h = ext4_journal_start_sb(sb, EXT4_HT_RESIZE, 64);
	if (is_error_ptr(h))
		return int(ptr_error(h));
	u32 bs = ext4_block_size(sb);
	u32 three = 1, five = 5, seven = 7;
	u32 g = 0;
	int err = 0;
	while (!err && (g = ext4_list_backups(s, &three, &five, &seven)) < s->groups_count) {
		u64 block = u64(g) * s->blocks_per_group + s->sbh->b_blocknr;
		buffer_head *bh = ext4_sb_bread(sb, block, 0);
		if (is_error_ptr(bh)) {
			err = int(ptr_error(bh));
			break;
		}
		err = ext4_journal_get_write_access(h, sb, bh, EXT4_TRIGGER_NONE);
		if (!err) {
			buffer_lock(bh);
			memcpy(bh->b_addr, s->es, sizeof(ext4_disk_super));
			memset(bh->b_addr + sizeof(ext4_disk_super), 0,
			       bs - sizeof(ext4_disk_super));
			auto *copy = reinterpret_cast<ext4_disk_super *>(bh->b_addr);
			copy->block_group_nr = cpu_to_le16(u16(g));
			if (ext4_has_metadata_csum(s))
				copy->checksum = cpu_to_le32(ext4_superblock_csum(copy));
			buffer_set(bh, BH_uptodate);
			unlock_buffer(bh);
			err = ext4_handle_dirty_metadata(h, nullptr, bh);
		}
		brelse(bh);
		if (err)
			ext4_std_error(sb, err);
	}
	int stop = ext4_journal_stop(h);
	if (!err)
		err = stop;
	if (err) {
		ext4_warning(
		    sb, "can't update backup for group %u (err %d), forcing fsck on next reboot", g,
		    err);
		s->mount_state &= u16(~EXT4_STATE_VALID);
		s->es->state = cpu_to_le16(le16_to_cpu(s->es->state) & ~EXT4_STATE_VALID);
		mark_buffer_dirty(s->sbh);
	}
	return err;
}

} // namespace

extern "C" {

u32 ext4_list_backups(const ext4_fs_info *s, u32 *three, u32 *five, u32 *seven)
{
	if (ext4_has_compat(s, EXT4_COMPAT_SPARSE_SUPER2)) {
		/* *three counts the super block's two entries; a zero one is skipped. */
		while (*three <= 2) {
			u32 g = le32_to_cpu(s->es->backup_bgs[*three - 1]);
			(*three)++;
			if (g)
				return g;
		}
		return ~0u;
	}
	if (!ext4_has_ro_compat(s, EXT4_RO_COMPAT_SPARSE_SUPER)) {
		u32 g = *three;
		*three = g == ~0u ? g : g + 1;
		return g;
	}
	u32 *min = three, mult = 3;
	if (*five < *min) {
		min = five;
		mult = 5;
	}
	if (*seven < *min) {
		min = seven;
		mult = 7;
	}
	u32 g = *min;
	*min = times(g, mult);
	return g;
}

int ext4_resize_begin(super_block *sb)
{
	ext4_fs_info *s = EXT4_SB(sb);
	if (!capable(CAP_SYS_RESOURCE))
		return -EPERM;
	if (le16_to_cpu(s->es->reserved_gdt_blocks) &&
	    !ext4_has_compat(s, EXT4_COMPAT_RESIZE_INODE)) {
		ext4_error(sb, "resize_inode disabled but reserved GDT blocks non-zero");
		return -EUCLEAN;
	}
	if ((s->sbh->b_blocknr >> s->cluster_bits) != s->first_data_block) {
		ext4_warning(sb, "won't resize using backup superblock at %llu",
			     (unsigned long long)s->sbh->b_blocknr);
		return -EPERM;
	}
	if (s->mount_state & EXT4_STATE_ERROR) {
		ext4_warning(sb, "There are errors in the filesystem, so online resizing is not "
				 "allowed");
		return -EPERM;
	}
	if (ext4_has_compat(s, EXT4_COMPAT_SPARSE_SUPER2)) {
		ext4_msg(sb, KERN_ERR, "Online resizing not supported with sparse_super2");
		return -EOPNOTSUPP;
	}
	if (test_and_set_bit(EXT4_FLAGS_RESIZING, &s->vol_flags))
		return -EBUSY;
	return 0;
}

int ext4_resize_end(super_block *sb)
{
	clear_bit(EXT4_FLAGS_RESIZING, &EXT4_SB(sb)->vol_flags);
	return 0;
}

int ext4_group_add_blocks(jbd2_journal_handle *h, super_block *sb, u64 block, u32 count)
{
	ext4_fs_info *s = EXT4_SB(sb);
	u64 first_cluster = block >> s->cluster_bits;
	u32 clusters = u32(((block + count - 1) >> s->cluster_bits) - first_cluster + 1);
	if (!count)
		return 0;
	u32 group, offset;
	ext4_block_to_group_offset(s, block, &group, &offset);
	if (offset + clusters > s->clusters_per_group) {
		ext4_warning(sb, "too many blocks added to group %u", group);
		return -EINVAL;
	}
	ext4_buddy_handle e4b;
	TRY(ext4_mb_load_buddy_nofs(sb, group, &e4b));
	int err = 0;
	u32 changed = 0;
	if (!ext4_block_range_valid(sb, nullptr, block, count)) {
		ext4_error(sb, "Adding blocks in system zones - Block = %llu, count = %lu",
			   (unsigned long long)block, (unsigned long)count);
		err = -EINVAL;
		goto out;
	}
	err = ext4_mb_mark_context(h, sb, false, group, offset, clusters,
				   EXT4_MB_BITMAP_MARKED_CHECK, &changed);
	if (err && !changed)
		goto out;
	if (changed != clusters)
		ext4_error(sb, "bit already cleared in group %u", group);
	ext4_group_lock(sb, group);
	mb_free_blocks(nullptr, &e4b, offset, clusters);
	ext4_group_unlock(sb, group);
	s->free_clusters += changed;
out:
	ext4_mb_release_buddy(&e4b);
	if (err)
		__ext4_std_error(sb, "ext4_group_add_blocks", __LINE__, err);
	return err;
}

int ext4_group_extend_no_check(super_block *sb, u64 old_count, u64 add)
{
	ext4_fs_info *s = EXT4_SB(sb);
	jbd2_journal_handle *h = ext4_journal_start_sb(sb, EXT4_HT_RESIZE, 3);
	if (is_error_ptr(h)) {
		int err = int(ptr_error(h));
		ext4_warning(sb, "error %d on journal start", err);
		return err;
	}
	int err = ext4_journal_get_write_access(h, sb, s->sbh, EXT4_TRIGGER_NONE);
	if (err) {
		ext4_warning(sb, "error %d on journal write access", err);
	} else {
		ext4_disk_super *es = s->es;
		u64 count = old_count + add;
		buffer_lock(s->sbh);
		es->blocks_count_lo = cpu_to_le32(u32(count));
		if (ext4_has_incompat(s, EXT4_INCOMPAT_64BIT))
			es->blocks_count_hi = cpu_to_le32(u32(count >> 32));
		u64 free = (u64(le32_to_cpu(es->free_blocks_count_hi)) << 32 |
			    le32_to_cpu(es->free_blocks_count_lo)) +
			   add;
		es->free_blocks_count_lo = cpu_to_le32(u32(free));
		if (ext4_has_incompat(s, EXT4_INCOMPAT_64BIT))
			es->free_blocks_count_hi = cpu_to_le32(u32(free >> 32));
		if (ext4_has_metadata_csum(s))
			es->checksum = cpu_to_le32(ext4_superblock_csum(es));
		/* The geometry grows before the blocks are freed: the last group's size and the
		 * system zone's range check follow the block count. */
		s->blocks_count = count;
		unlock_buffer(s->sbh);
		err = ext4_group_add_blocks(h, sb, old_count, u32(add));
		int dirty = ext4_handle_dirty_metadata(h, nullptr, s->sbh);
		if (!err)
			err = dirty;
	}
	int stop = ext4_journal_stop(h);
	if (!err)
		err = stop;
	if (err)
		return err;
	if (s->mount_opt & EXT4_OPT_DEBUG)
		ext4_msg(sb, KERN_DEBUG, "EXT4-fs: extended group to %llu blocks\n",
			 (unsigned long long)s->blocks_count);
	return update_super_backups(sb);
}

int ext4_group_extend(super_block *sb, u64 n)
{
	ext4_fs_info *s = EXT4_SB(sb);
	u64 o = s->blocks_count;
	if (s->mount_opt & EXT4_OPT_DEBUG)
		ext4_msg(sb, KERN_DEBUG, "extending last group from %llu to %llu blocks",
			 (unsigned long long)o, (unsigned long long)n);
	if (!n || n == o)
		return 0;
	if (n > (~0ull >> (sb->blocksize_bits - 9))) {
		ext4_msg(sb, KERN_ERR, "filesystem too large to resize to %llu blocks safely",
			 (unsigned long long)n);
		return -EINVAL;
	}
	if (n < o) {
		ext4_warning(sb, "can't shrink FS - resize aborted");
		return -EINVAL;
	}
	u32 group, last;
	ext4_block_to_group_offset(s, o, &group, &last);
	/* The offset is in clusters; the group must still have room. */
	u64 offset = u64(last) << s->cluster_bits;
	if (!offset) {
		ext4_warning(sb, "need to use ext2online to resize further");
		return -EPERM;
	}
	u64 add = s->blocks_per_group - offset;
	if (o + add < o) {
		ext4_warning(sb, "blocks_count overflow");
		return -EINVAL;
	}
	if (o + add > n)
		add = n - o;
	else if (o + add < n)
		ext4_warning(sb, "will only finish group (%llu blocks, %u new)",
			     (unsigned long long)(o + add), u32(add));
	buffer_head *bh = ext4_sb_bread(sb, o + add - 1, 0);
	if (is_error_ptr(bh)) {
		ext4_warning(sb, "can't read last block, resize aborted");
		return -ENOSPC;
	}
	brelse(bh);
	return ext4_group_extend_no_check(sb, o, add);
}
/*
 * Growing to n blocks (least form): the target is checked as the Part's grow does it, and a
 * target inside the current last group fills that group; adding groups (batches, their
 * tables, new descriptor blocks, meta-group conversion) is not built, so a target beyond
 * the last group is refused with -EOPNOTSUPP before anything changes.
 */
int ext4_resize_fs(super_block *sb, u64 n)
{
	ext4_fs_info *s = EXT4_SB(sb);
	if (!n)
		return -EINVAL;
	buffer_head *bh = ext4_sb_bread(sb, n - 1, 0);
	if (is_error_ptr(bh)) {
		ext4_warning(sb, "can't read last block, resize aborted");
		return -ENOSPC;
	}
	brelse(bh);
	n &= ~u64(s->cluster_ratio - 1);
	u64 o = s->blocks_count;
	ext4_msg(sb, KERN_INFO, "resizing filesystem from %llu to %llu blocks",
		 (unsigned long long)o, (unsigned long long)n);
	if (n < o) {
		ext4_warning(sb, "can't shrink FS - resize aborted");
		return -EINVAL;
	}
	if (n == o)
		return 0;
	u32 last, offset;
	ext4_block_to_group_offset(s, n - 1, &last, &offset);
	if (u64(last) >= 0xFFFFFFFFull / s->inodes_per_group) {
		ext4_warning(sb, "resize would cause inodes_count overflow");
		return -EINVAL;
	}
	if (last != s->groups_count - 1) {
		ext4_msg(sb, KERN_ERR, "growing by whole groups is not supported yet");
		return -EOPNOTSUPP;
	}
	TRY(ext4_group_extend_no_check(sb, o, n - o));
	ext4_msg(sb, KERN_INFO, "resized filesystem to %llu", (unsigned long long)s->blocks_count);
	return 0;
}
}
