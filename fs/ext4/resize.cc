/*
 * Online resize: the begin and end steps that let one resize run at a time
 * on a volume fit for it, the enumeration of the groups holding super-block
 * backups, growth inside the last group, the addition of one group the
 * caller describes, and growth to a size in batches of up to a flexible
 * group, whose tables are placed here. The descriptor table grows into the
 * blocks the reserved-descriptor inode (inode 7) holds, or, without them,
 * by switching the volume to meta groups.
 */
#include "ext4.h"

#include <norva/blkdev.h>
#include <norva/buffer_head.h>
#include <norva/bug.h>
#include <norva/capability.h>
#include <norva/err.h>
#include <norva/jiffies.h>
#include <norva/rcupdate.h>
#include <norva/slab.h>
#include <norva/string.h>

namespace
{

// Grows a mounted volume by filling its last group and by adding whole groups. ext4_resize_fs
// works out how far it can go, fills the last group, then repeats next_batch, place_tables and
// ext4_flex_group_add; ext4_group_add sends a single described group through the same last step.
// That step writes the new groups' own blocks under one journal handle, their descriptors and the
// super block under a second, and the backups last. New groups stay invisible until update_super
// raises groups_count, so everything they need must be ready before that.
u32 times(u32 v, u32 m)
{
	return v > ~0u / m ? ~0u : v * m;
}

// Declared ahead because ext4_group_extend_no_check calls it before its definition.
int update_backups(super_block *sb, u64 location, const void *data, u32 size, bool meta_bg);

} // namespace

extern "C" {

// An iterator over the groups with backups: callers start the cursors at 1, 5 and 7 and call until
// the result reaches their group limit. With sparse_super the results are 1, 3, 5, 7, 9, 25, 27,
// 49 and so on; group 0 is not among them, as it holds the primary.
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
		// Without sparse_super every group from the cursor on has a copy. The cursor stops at ~0u,
		// because wrapping to 0 would restart the caller's loop.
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
	// The smallest cursor is returned and moved to its next power. times caps it at ~0u:
	// 3486784401 is the last power of three that fits 32 bits, and a wrapped product would bring
	// small groups back.
	u32 g = *min;
	*min = times(g, mult);
	return g;
}

// On 0 the caller owns the resize and must call ext4_resize_end. After an error it must not, since
// that would clear the flag of a resize already running.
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
	// Descriptor block positions are later computed from the super block's buffer, as in
	// add_new_gdb, so the mount must be using the primary copy and not a backup further in.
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
	// The claim comes last and is atomic: a refused attempt leaves nothing to undo, and of two
	// callers arriving together only one gets through.
	if (test_and_set_bit(EXT4_FLAGS_RESIZING, &s->vol_flags))
		return -EBUSY;
	return 0;
}

int ext4_resize_end(super_block *sb, bool update_overhead)
{
	ext4_fs_info *s = EXT4_SB(sb);
	clear_bit(EXT4_FLAGS_RESIZING, &s->vol_flags);
	if (!update_overhead)
		return 0;
	// With bigalloc a nonzero overhead is kept, because update_super has already added each
	// batch's share to it; otherwise it is computed afresh.
	if (!ext4_has_ro_compat(s, EXT4_RO_COMPAT_BIGALLOC) || !s->overhead)
		s->overhead = ext4_compute_overhead(s);
	return ext4_store_overhead(sb, true);
}

int ext4_group_add_blocks(jbd2_journal_handle *h, super_block *sb, u64 block, u32 count)
{
	ext4_fs_info *s = EXT4_SB(sb);
	u64 first_cluster = block >> s->cluster_bits;
	// Counts every cluster the range touches, partial ones included: 10 blocks from block 10 at 4
	// blocks per cluster touch clusters 2 to 4, so 3.
	u32 clusters = u32(((block + count - 1) >> s->cluster_bits) - first_cluster + 1);
	if (!count)
		return 0;
	u32 group, offset;
	ext4_block_to_group_offset(s, block, &group, &offset);
	// One buddy covers one group, so the range must not cross into the next.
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
	// An error that came after bits were changed does not stop here: the buddy must follow the
	// bitmap, or the two would disagree about these clusters. The error is still returned.
	if (err && !changed)
		goto out;
	// Fewer changes than clusters means that some bits were clear before. free_clusters below
	// grows only by the bits that really changed.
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

// Grows the last group by add blocks without checking the range, so callers must have made sure
// that it fits the group and the device. The primary super block and the freed blocks share one
// handle; the backups follow in another.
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
		// The checksum covers the fields set above, so it comes after them, still under the buffer
		// lock.
		if (ext4_has_metadata_csum(s))
			es->checksum = cpu_to_le32(ext4_superblock_csum(es));
		/* The geometry grows before the blocks are freed: the last group's size and the
		 * system zone's range check follow the block count. */
		s->blocks_count = count;
		unlock_buffer(s->sbh);
		err = ext4_group_add_blocks(h, sb, old_count, u32(add));
		// Done even when adding the blocks failed, since the super block's contents have already
		// changed. The first error is the one returned.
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
	// Opens its own handle, which is why it waits until the one above has stopped successfully.
	return update_backups(sb, ext4_group_first_block(s, 0), s->es, sizeof(ext4_disk_super),
			      false);
}

// Extends the volume only within its last group. A larger target is cut to the group's end with a
// warning, and a target of zero or the present size succeeds without doing anything.
int ext4_group_extend(super_block *sb, u64 n)
{
	ext4_fs_info *s = EXT4_SB(sb);
	u64 o = s->blocks_count;
	if (s->mount_opt & EXT4_OPT_DEBUG)
		ext4_msg(sb, KERN_DEBUG, "extending last group from %llu to %llu blocks",
			 (unsigned long long)o, (unsigned long long)n);
	if (!n || n == o)
		return 0;
	// Keeps the block number convertible to 512-byte sectors in 64 bits: with 4096-byte blocks the
	// shift is 3 and the limit is 2^61 - 1.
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
	// The offset is that of the first block after the volume. Zero means that the last group is
	// full, and growing further would take a new group.
	if (!offset) {
		ext4_warning(sb, "need to use ext2online to resize further");
		return -EPERM;
	}
	// With 32768 blocks per group and first_data_block 0, a volume of 40000 blocks has offset 7232
	// and room for 25536 more. A target of 50000 cuts that to 10000.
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
	// Reading the future last block shows that the device reaches that far before anything is
	// changed.
	buffer_head *bh = ext4_sb_bread(sb, o + add - 1, 0);
	if (is_error_ptr(bh)) {
		ext4_warning(sb, "can't read last block, resize aborted");
		return -ENOSPC;
	}
	brelse(bh);
	return ext4_group_extend_no_check(sb, o, add);
}

} // extern "C"

namespace
{

// The i_data slot of the resize inode that points to a block of pointers, which in turn lead to
// the reserved descriptor blocks.
constexpr u32 DIND_SLOT = 13;
// Bounds the arrays batch_alloc allocates. It must stay a power of two, because a batch's size
// does.
constexpr u32 MAX_BATCH_GROUPS = 16384;

/* A group being added: its tables, size, reserve, metadata and free clusters. */
struct new_group {
	u32 group;
	u64 block_bitmap;
	u64 inode_bitmap;
	u64 inode_table;
	u32 blocks_count;
	u16 reserved_blocks;
	// In blocks. Starts as the group's own super-block and descriptor overhead, and place_tables
	// adds each table block that lands in this group, whichever group the table serves.
	u16 mdata_blocks;
	// In clusters, unlike the block counts above.
	u32 free_clusters_count;
};

/* The groups one step adds, with their descriptor flags. */
struct group_batch {
	new_group *groups;
	// Runs parallel to groups: entry k holds the descriptor flags of groups[k].
	u16 *bg_flags;
	u32 count;
	// Room in both arrays, of which count entries are in use. next_batch uses size - 1 as a bit
	// mask, so it must be a power of two.
	u32 size;
};

bool debugging(const ext4_fs_info *s)
{
	return s->mount_opt & EXT4_OPT_DEBUG;
}

void set_split32(le32 *lo, le32 *hi, u64 v, bool wide)
{
	*lo = cpu_to_le32(u32(v));
	// Without the wide layout the high half is left alone: in a short descriptor that field would
	// lie in the next group's descriptor.
	if (wide)
		*hi = cpu_to_le32(u32(v >> 32));
}

u32 flex_groups(const ext4_fs_info *s)
{
	// A shift of 32 or more is undefined for a 32-bit value, so such a logarithm counts as no
	// flexible groups. A value of 4 gives 16.
	if (!ext4_has_incompat(s, EXT4_INCOMPAT_FLEX_BG) || s->es->log_groups_per_flex > 31)
		return 1;
	return 1u << s->es->log_groups_per_flex;
}

// Rounds up: 65 groups at 64 descriptors per block need 2 blocks.
u32 desc_blocks_for(const ext4_fs_info *s, u32 groups)
{
	return (groups + s->desc_per_block - 1) / s->desc_per_block;
}

/* Tops the handle up to want credits when fewer than one remains, restarting it when the
 * transaction cannot grow. */
int ensure_credits(jbd2_journal_handle *h, int want)
{
	// A positive result means that the transaction could not be extended. A restart moves the
	// handle to another transaction, so callers ask for credits before they take write access to a
	// buffer, not between access and dirtying.
	int r = ext4_journal_ensure_credits_at(h, 1, want, 0);
	if (r <= 0)
		return r;
	return jbd2_handle_restart(h, want, 0, GFP_NOFS);
}

/*
 * Writes data (size bytes) into the backups of the block at location L: in the ordinary
 * layout the copy in every backup group below the group count (group x blocks per group + L),
 * in the meta-group layout the copies in the second and the last group of L's meta group.
 */
int update_backups(super_block *sb, u64 location, const void *data, u32 size, bool meta_bg)
{
	ext4_fs_info *s = EXT4_SB(sb);
	jbd2_journal_handle *h = ext4_journal_start_sb(sb, EXT4_HT_RESIZE, 64);
	if (is_error_ptr(h))
		return int(ptr_error(h));
	const u32 bs = ext4_block_size(sb);
	// Recognised by address, since a super-block copy needs its own group number and checksum,
	// unlike a descriptor block.
	const bool super = data == s->es;
	u32 three = 1, five = 5, seven = 7;
	u32 g, last = 0;
	if (!meta_bg) {
		g = ext4_list_backups(s, &three, &five, &seven);
	} else {
		// For 64 descriptors per block and a location in group 128, the first of its meta group,
		// the copies belong in groups 129 and 191.
		g = ext4_block_to_group(s, location) + 1;
		last = g + s->desc_per_block - 2;
	}
	int err = 0;
	while (g < s->groups_count) {
		// In a meta group the descriptor block comes first in the group, or second if a
		// super-block copy precedes it. In the ordinary layout, location 1 has its copy for group
		// 3 at 3 x 32768 + 1 = 98305.
		u64 block = meta_bg ? ext4_group_first_block(s, g) +
					  (ext4_group_has_super_backup(s, g) ? 1 : 0)
				    : u64(g) * s->blocks_per_group + location;
		err = ensure_credits(h, 64);
		if (err)
			break;
		buffer_head *bh = ext4_sb_bread(sb, block, 0);
		if (is_error_ptr(bh)) {
			err = int(ptr_error(bh));
			break;
		}
		err = ext4_journal_get_write_access(h, sb, bh, EXT4_TRIGGER_NONE);
		if (!err) {
			buffer_lock(bh);
			memcpy(bh->b_addr, data, size);
			// Clears the rest of the block, since the super block is shorter than most block
			// sizes.
			memset(bh->b_addr + size, 0, bs - size);
			if (super) {
				auto *copy = reinterpret_cast<ext4_disk_super *>(bh->b_addr);
				copy->block_group_nr = cpu_to_le16(u16(g));
				if (ext4_has_metadata_csum(s))
					copy->checksum = cpu_to_le32(ext4_superblock_csum(copy));
			}
			buffer_set(bh, BH_uptodate);
			unlock_buffer(bh);
			err = ext4_handle_dirty_metadata(h, nullptr, bh);
			if (err)
				ext4_std_error(sb, err);
		}
		brelse(bh);
		if (err)
			break;
		if (!meta_bg)
			g = ext4_list_backups(s, &three, &five, &seven);
		else if (g == last)
			break;
		else
			g = last;
	}
	int stop = ext4_journal_stop(h);
	if (!err)
		err = stop;
	// The primary data is already in place, so the growth is not undone. Clearing the valid state
	// in memory and in the super block records that the copies may be out of date.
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

/* A new metadata block in the handle, zeroed and up to date. */
buffer_head *clean_block(jbd2_journal_handle *h, super_block *sb, u64 block, int *err)
{
	// Gets the buffer without reading the disk, as the old contents are about to be zeroed; create
	// access fits for the same reason. The caller fills the block, marks it dirty in the handle
	// and releases it.
	buffer_head *bh = bdev_getblk(sb->bdev, block, ext4_block_size(sb), GFP_NOFS);
	if (!bh) {
		*err = -ENOMEM;
		return nullptr;
	}
	buffer_lock(bh);
	*err = ext4_journal_get_create_access(h, sb, bh, EXT4_TRIGGER_NONE);
	if (*err) {
		unlock_buffer(bh);
		brelse(bh);
		return nullptr;
	}
	memset(bh->b_addr, 0, ext4_block_size(sb));
	buffer_set(bh, BH_uptodate);
	unlock_buffer(bh);
	return bh;
}

int zero_blocks(super_block *sb, u64 block, u64 count)
{
	if (!count)
		return 0;
	// The device counts 512-byte sectors: with 4096-byte blocks the shift is 3 and block 100 is
	// sector 800. The zeros go straight to the device, not through the journal.
	u32 shift = sb->blocksize_bits - 9;
	return blkdev_issue_zeroout(sb->bdev, block << shift, count << shift, GFP_NOFS, 0);
}

/* Marks count blocks from block used in the block bitmaps of the batch's groups holding them. */
int set_flexbg_block_bitmap(jbd2_journal_handle *h, super_block *sb, const group_batch *b,
			    u64 block, u64 count)
{
	ext4_fs_info *s = EXT4_SB(sb);
	while (count) {
		u32 g = ext4_block_to_group(s, block);
		u64 start = ext4_group_first_block(s, g);
		// Cuts the run at the group's end: 20 blocks from 32760, with 32768 per group, are marked
		// as 8 in one group and 12 in the next.
		u64 here = min<u64>(count, s->blocks_per_group - (block - start));
		u32 k = g - b->groups[0].group;
		// k is unsigned, so a group before the batch wraps to a huge index and is skipped like one
		// after it. Groups flagged uninitialised are skipped too, having no written bitmap to
		// mark.
		if (k < b->count && !(b->bg_flags[k] & EXT4_BG_BLOCK_UNINIT)) {
			TRY(ensure_credits(h, 64));
			buffer_head *bh = bdev_getblk(sb->bdev, b->groups[k].block_bitmap,
						      ext4_block_size(sb), GFP_NOFS);
			if (!bh)
				return -ENOMEM;
			int err = ext4_journal_get_write_access(h, sb, bh, EXT4_TRIGGER_NONE);
			if (!err) {
				u32 first = u32((block - start) >> s->cluster_bits);
				u32 last = u32((block - start + here - 1) >> s->cluster_bits);
				// The padding helper serves to set any run of bits, here those of the clusters the
				// run touches.
				ext4_bitmap_pad_tail(reinterpret_cast<u8 *>(bh->b_addr), first,
						     last + 1);
				err = ext4_handle_dirty_metadata(h, nullptr, bh);
			}
			brelse(bh);
			if (err)
				return err;
		}
		block += here;
		count -= here;
	}
	return 0;
}

/* Writes the new groups' blocks: descriptor backups, zeroed tables, fresh bitmaps. */
int setup_new_flex_group_blocks(super_block *sb, const group_batch *b)
{
	ext4_fs_info *s = EXT4_SB(sb);
	const u32 bs = ext4_block_size(sb);
	const u32 reserved_gdb = le16_to_cpu(s->es->reserved_gdt_blocks);
	const bool meta_bg = ext4_has_incompat(s, EXT4_INCOMPAT_META_BG);
	jbd2_journal_handle *h = ext4_journal_start_sb(sb, EXT4_HT_RESIZE, 64);
	if (is_error_ptr(h))
		return int(ptr_error(h));
	int err = 0;
	for (u32 k = 0; k < b->count && !err; k++) {
		const new_group &ng = b->groups[k];
		u32 g = ng.group;
		u64 start = ext4_group_first_block(s, g);
		// In the meta-group layout no group carries a copy of the whole descriptor table, so this
		// part applies only to the ordinary layout.
		if (!meta_bg && ext4_group_has_super_backup(s, g)) {
			/* The group's copy of every descriptor block, and its reserved blocks
			 * zeroed. */
			u64 block = start + 1;
			// The copies lie right behind the group's super-block copy, in table order. Credits
			// are asked for block by block, since the table can be longer than one handle's
			// allowance.
			for (u32 j = 0; j < s->gdb_count && !err; j++, block++) {
				err = ensure_credits(h, 64);
				if (err)
					break;
				buffer_head *gdb = bdev_getblk(sb->bdev, block, bs, GFP_NOFS);
				if (!gdb) {
					err = -ENOMEM;
					break;
				}
				buffer_lock(gdb);
				err = ext4_journal_get_create_access(h, sb, gdb, EXT4_TRIGGER_NONE);
				if (!err) {
					memcpy(gdb->b_addr, s->group_desc[j]->b_addr, bs);
					buffer_set(gdb, BH_uptodate);
				}
				unlock_buffer(gdb);
				if (!err)
					err = ext4_handle_dirty_metadata(h, nullptr, gdb);
				brelse(gdb);
			}
			if (!err)
				err = zero_blocks(sb, start + 1 + s->gdb_count, reserved_gdb);
		}
		// The flag states that the inode table is zeroed, so the zeroing is done before the
		// descriptor carrying that flag is written.
		if (!err && (b->bg_flags[k] & EXT4_BG_INODE_ZEROED))
			err = zero_blocks(sb, ng.inode_table, s->itb_per_group);
		if (!err && !(b->bg_flags[k] & EXT4_BG_BLOCK_UNINIT)) {
			err = ensure_credits(h, 64);
			buffer_head *bh = err ? nullptr : clean_block(h, sb, ng.block_bitmap, &err);
			if (bh) {
				auto *map = reinterpret_cast<u8 *>(bh->b_addr);
				// The new bitmap starts clear. The group's own metadata is marked at its front,
				// rounded up to clusters: 5 blocks at 4 per cluster set 2 bits. The tables are
				// marked by the last loop.
				u32 overhead = ext4_group_base_meta_blocks(s, g);
				if (overhead)
					ext4_bitmap_pad_tail(map, 0,
							     (overhead + s->cluster_ratio - 1) >>
								 s->cluster_bits);
				// Bits past the group's end are set so that they are never allocated: a group of
				// 8192 one-block clusters with 4096-byte blocks gets bits 8192 to 32767 set.
				ext4_bitmap_pad_tail(map, ng.blocks_count >> s->cluster_bits,
						     bs * 8);
				buffer_set(bh, BH_ext4_bitmap_uptodate);
				err = ext4_handle_dirty_metadata(h, nullptr, bh);
				brelse(bh);
			}
		}
		if (!err && !(b->bg_flags[k] & EXT4_BG_INODE_UNINIT)) {
			err = ensure_credits(h, 64);
			buffer_head *bh = err ? nullptr : clean_block(h, sb, ng.inode_bitmap, &err);
			if (bh) {
				// The bitmap block has more bits than the group has inodes; the surplus is set so
				// that no such inode can be handed out.
				ext4_bitmap_pad_tail(reinterpret_cast<u8 *>(bh->b_addr),
						     s->inodes_per_group, bs * 8);
				buffer_set(bh, BH_ext4_bitmap_uptodate);
				err = ext4_handle_dirty_metadata(h, nullptr, bh);
				brelse(bh);
			}
		}
	}
	/* The batch's block bitmaps, inode bitmaps and inode tables, one run at a time. */
	for (u32 table = 0; table < 3 && !err; table++) {
		auto where = [&](u32 k) {
			const new_group &ng = b->groups[k];
			return table == 0   ? ng.block_bitmap
			       : table == 1 ? ng.inode_bitmap
					    : ng.inode_table;
		};
		const u64 each = table == 2 ? s->itb_per_group : 1;
		u64 start = where(0), count = each;
		for (u32 k = 1; k < b->count && !err; k++) {
			// Adjacent tables merge into one run, so 16 block bitmaps placed side by side are
			// marked in one call. This must follow the loop above, which creates the bitmaps that
			// are changed here.
			if (where(k) == start + count) {
				count += each;
				continue;
			}
			err = set_flexbg_block_bitmap(h, sb, b, start, count);
			start = where(k);
			count = each;
		}
		// The loop marks a run only when the next table does not continue it, so the final run is
		// still open here.
		if (!err)
			err = set_flexbg_block_bitmap(h, sb, b, start, count);
	}
	int stop = ext4_journal_stop(h);
	return err ? err : stop;
}

/* Checks that a reserved descriptor block lists its backups in the groups below end. */
int verify_reserved_gdb(super_block *sb, u32 end, buffer_head *primary)
{
	ext4_fs_info *s = EXT4_SB(sb);
	const u64 blk = primary->b_blocknr;
	const auto *p = reinterpret_cast<const le32 *>(primary->b_addr);
	const u32 per_block = ext4_block_size(sb) / 4;
	u32 three = 1, five = 5, seven = 7, g;
	int backups = 0;
	// For a primary block 5 with 32768 blocks per group, the entries must read 32773 for group 1,
	// 98309 for group 3, and so on in the iterator's order.
	while ((g = ext4_list_backups(s, &three, &five, &seven)) < end) {
		if (u32(backups) >= per_block)
			return -EFBIG;
		if (le32_to_cpu(p[backups]) != u64(g) * s->blocks_per_group + blk) {
			ext4_warning(sb, "reserved GDT %llu missing grp %d (%llu)",
				     (unsigned long long)blk, int(g),
				     (unsigned long long)(u64(g) * s->blocks_per_group + blk));
			return -EINVAL;
		}
		backups++;
	}
	// The number of entries found, which is also the index where the next backup is to be
	// appended.
	return backups;
}

/* Publishes a descriptor-buffer array one longer, holding bh at its end. */
int publish_descriptor_block(super_block *sb, buffer_head *bh)
{
	ext4_fs_info *s = EXT4_SB(sb);
	auto **grown =
	    static_cast<buffer_head **>(kcalloc(s->gdb_count + 1, sizeof(buffer_head *), GFP_NOFS));
	if (!grown) {
		ext4_warning(sb, "not enough memory for %lu groups",
			     (unsigned long)(s->gdb_count + 1));
		return -ENOMEM;
	}
	// Readers may be walking the old array, so it is not changed in place: a longer copy is
	// published, and the old one is freed after synchronize_rcu has waited those readers out. On
	// success the array keeps the caller's reference to bh; on failure the caller must release it.
	buffer_head **old = s->group_desc;
	memcpy(grown, old, s->gdb_count * sizeof(buffer_head *));
	grown[s->gdb_count] = bh;
	rcu_assign_pointer(s->group_desc, grown);
	s->gdb_count++;
	synchronize_rcu();
	kfree(old);
	return 0;
}

/* A new descriptor block for group g from the blocks the reserved-descriptor inode holds. */
int add_new_gdb(jbd2_journal_handle *h, inode *ri, u32 g)
{
	super_block *sb = ri->sb;
	ext4_fs_info *s = EXT4_SB(sb);
	const u32 d = g / s->desc_per_block;
	// Called for the first group of descriptor block d, which comes directly after those in use.
	// With 64 descriptors per block and the super block in block 0, group 1280 gives d 20 and
	// block 21.
	const u64 gdblock = s->sbh->b_blocknr + 1 + d;
	if (debugging(s))
		ext4_msg(sb, KERN_DEBUG, "EXT4-fs: ext4_add_new_gdb: adding group block %lu\n",
			 (unsigned long)d);
	buffer_head *gdb_bh = ext4_sb_bread_unmovable(sb, gdblock);
	if (is_error_ptr(gdb_bh))
		return int(ptr_error(gdb_bh));
	int backups = verify_reserved_gdb(sb, g, gdb_bh);
	int err = backups < 0 ? backups : 0;
	buffer_head *dind = nullptr;
	ext4_iloc iloc = {};
	if (!err) {
		dind = ext4_sb_bread(sb, le32_to_cpu(EXT4_I(ri)->i_data[DIND_SLOT]), 0);
		if (is_error_ptr(dind)) {
			err = int(ptr_error(dind));
			dind = nullptr;
		}
	}
	auto *slots = dind ? reinterpret_cast<le32 *>(dind->b_addr) : nullptr;
	const u32 slot = d % (ext4_block_size(sb) / 4);
	// The reserved block must be the one this pointer slot names; otherwise the block could belong
	// to something else and must not be overwritten.
	if (!err && le32_to_cpu(slots[slot]) != gdblock) {
		ext4_warning(sb, "new group %u GDT block %llu not reserved", g,
			     (unsigned long long)gdblock);
		err = -EINVAL;
	}
	// Write access to all the buffers is obtained before anything is modified, so a failure up to
	// here only has references to drop.
	if (!err)
		err = ext4_journal_get_write_access(h, sb, s->sbh, EXT4_TRIGGER_NONE);
	if (!err)
		err = ext4_journal_get_write_access(h, sb, gdb_bh, EXT4_TRIGGER_NONE);
	if (!err)
		err = ext4_journal_get_write_access(h, sb, dind, EXT4_TRIGGER_NONE);
	if (!err)
		err = ext4_reserve_inode_write(h, ri, &iloc);
	if (err) {
		brelse(dind);
		brelse(gdb_bh);
		return err;
	}
	/* Past every failure but memory: the block leaves the inode and becomes the next
	 * descriptor block, its backups no longer reserved. */
	err = publish_descriptor_block(sb, gdb_bh);
	if (err) {
		brelse(iloc.bh);
		brelse(dind);
		brelse(gdb_bh);
		return err;
	}
	// Takes the block away from the resize inode, or it would be both reserved and in use as a
	// descriptor block.
	slots[slot] = cpu_to_le32(0);
	err = ext4_handle_dirty_metadata(h, nullptr, dind);
	brelse(dind);
	// The inode counts 512-byte sectors. The primary and its backups leave together: 5 backups
	// with 4096-byte blocks take off 6 x 8 = 48.
	ri->blocks -= u64(backups + 1) << (sb->blocksize_bits - 9);
	int e = ext4_do_update_inode(h, ri, &iloc);
	if (!err)
		err = e;
	// The block held the list of its backups until now; zeroing turns it into an empty descriptor
	// block. Its groups lie beyond groups_count, so no descriptor in it is in use yet. The buffer
	// is not released, as the array now holds it.
	buffer_lock(gdb_bh);
	memset(gdb_bh->b_addr, 0, ext4_block_size(sb));
	unlock_buffer(gdb_bh);
	e = ext4_handle_dirty_metadata(h, nullptr, gdb_bh);
	if (!err)
		err = e;
	buffer_lock(s->sbh);
	s->es->reserved_gdt_blocks = cpu_to_le16(le16_to_cpu(s->es->reserved_gdt_blocks) - 1);
	if (ext4_has_metadata_csum(s))
		s->es->checksum = cpu_to_le32(ext4_superblock_csum(s->es));
	unlock_buffer(s->sbh);
	e = ext4_handle_dirty_metadata(h, nullptr, s->sbh);
	return err ? err : e;
}

/* A new descriptor block for group g at the start of its meta group. */
int add_new_gdb_meta_bg(jbd2_journal_handle *h, super_block *sb, u32 g)
{
	ext4_fs_info *s = EXT4_SB(sb);
	// Rounds down to the meta group's first group: with 64 descriptors per block, groups 128 to
	// 191 all give 128.
	u32 first = g / s->desc_per_block * s->desc_per_block;
	u64 block =
	    ext4_group_first_block(s, first) + (ext4_group_has_super_backup(s, first) ? 1 : 0);
	buffer_head *bh = ext4_sb_bread_unmovable(sb, block);
	if (is_error_ptr(bh))
		return int(ptr_error(bh));
	int err = ext4_journal_get_write_access(h, sb, bh, EXT4_TRIGGER_NONE);
	// Publishing comes last among the steps that can fail here, since it hands the buffer to the
	// array for good.
	if (!err)
		err = publish_descriptor_block(sb, bh);
	if (err) {
		brelse(bh);
		return err;
	}
	buffer_lock(bh);
	memset(bh->b_addr, 0, ext4_block_size(sb));
	unlock_buffer(bh);
	return ext4_handle_dirty_metadata(h, nullptr, bh);
}

/* Adds group g's reserved descriptor blocks to the lists of the reserved primary blocks. */
int reserve_backup_gdb(jbd2_journal_handle *h, inode *ri, u32 g)
{
	super_block *sb = ri->sb;
	ext4_fs_info *s = EXT4_SB(sb);
	const u32 reserved = le16_to_cpu(s->es->reserved_gdt_blocks);
	const u32 per_block = ext4_block_size(sb) / 4;
	auto **primary =
	    static_cast<buffer_head **>(kcalloc(reserved, sizeof(buffer_head *), GFP_NOFS));
	if (!primary)
		return -ENOMEM;
	buffer_head *dind = ext4_sb_bread(sb, le32_to_cpu(EXT4_I(ri)->i_data[DIND_SLOT]), 0);
	int err = 0, backups = 0;
	u32 got = 0;
	if (is_error_ptr(dind)) {
		err = int(ptr_error(dind));
		dind = nullptr;
	}
	if (!err) {
		const auto *slots = reinterpret_cast<const le32 *>(dind->b_addr);
		// The blocks before this slot already serve as descriptor blocks, so the reserved ones
		// start at gdb_count. The slot wraps at the end of the pointer block while the block
		// number runs on.
		u32 slot = s->gdb_count % per_block;
		u64 blk = s->sbh->b_blocknr + 1 + s->gdb_count;
		for (; got < reserved; got++, blk++) {
			if (le32_to_cpu(slots[slot]) != blk) {
				ext4_warning(sb, "reserved block %llu not at offset %ld",
					     (unsigned long long)blk, long(slot));
				err = -EINVAL;
				break;
			}
			buffer_head *bh = ext4_sb_bread(sb, blk, 0);
			if (is_error_ptr(bh)) {
				err = int(ptr_error(bh));
				break;
			}
			primary[got] = bh;
			backups = verify_reserved_gdb(sb, g, bh);
			if (backups < 0) {
				err = backups;
				// The block that failed the check is held too, so it is counted before leaving and
				// gets released below.
				got++;
				break;
			}
			if (++slot >= per_block)
				slot = 0;
		}
	}
	// All lists are checked before the first one is written, so an inconsistency found on the way
	// leaves every list as it was.
	for (u32 k = 0; !err && k < reserved; k++)
		err = ext4_journal_get_write_access(h, sb, primary[k], EXT4_TRIGGER_NONE);
	ext4_iloc iloc = {};
	if (!err)
		err = ext4_reserve_inode_write(h, ri, &iloc);
	if (!err) {
		u64 base = u64(g) * s->blocks_per_group;
		for (u32 k = 0; k < reserved; k++) {
			auto *list = reinterpret_cast<le32 *>(primary[k]->b_addr);
			// Appends this group's copy behind the verified entries: for group 25, 32768 blocks
			// per group and primary block 10, the entry is 819210. All the lists name the same
			// backup groups, so one index fits them all.
			list[backups] = cpu_to_le32(u32(base + primary[k]->b_blocknr));
			int e = ext4_handle_dirty_metadata(h, nullptr, primary[k]);
			if (!err)
				err = e;
		}
		// The group's whole set of reserved blocks now belongs to the resize inode, counted in
		// 512-byte sectors.
		ri->blocks += u64(reserved) << (sb->blocksize_bits - 9);
		int e = ext4_do_update_inode(h, ri, &iloc);
		if (!err)
			err = e;
	}
	for (u32 k = 0; k < got; k++)
		brelse(primary[k]);
	kfree(primary);
	brelse(dind);
	return err;
}

/* The descriptor blocks of the batch's groups: existing ones, reserved ones, meta groups'. */
int ext4_add_new_descs(jbd2_journal_handle *h, super_block *sb, u32 group, inode *ri, u32 count)
{
	ext4_fs_info *s = EXT4_SB(sb);
	const bool meta_bg = ext4_has_incompat(s, EXT4_INCOMPAT_META_BG);
	for (u32 k = 0; k < count; k++, group++) {
		u32 reserved = ext4_group_has_super_backup(s, group)
				   ? le16_to_cpu(s->es->reserved_gdt_blocks)
				   : 0;
		u32 off = group % s->desc_per_block;
		int err;
		// A nonzero offset means that the descriptor block exists already, perhaps added earlier
		// in this loop: groups come in ascending order, so a block's first group creates it before
		// the others look it up.
		if (off) {
			err = ext4_journal_get_write_access(
			    h, sb, s->group_desc[group / s->desc_per_block], EXT4_TRIGGER_NONE);
			if (!err && reserved && ext4_group_gdt_blocks(s, group))
				err = reserve_backup_gdb(h, ri, group);
		} else if (meta_bg) {
			err = add_new_gdb_meta_bg(h, sb, group);
		} else if (ri) {
			err = add_new_gdb(h, ri, group);
		} else {
			err = -EINVAL;
		}
		if (err)
			return err;
	}
	return 0;
}

/* The descriptors of the batch's groups, and their allocator records. */
int ext4_setup_new_descs(jbd2_journal_handle *h, super_block *sb, const group_batch *b)
{
	ext4_fs_info *s = EXT4_SB(sb);
	const bool wide = s->desc_size >= 64;
	for (u32 k = 0; k < b->count; k++) {
		const new_group &ng = b->groups[k];
		buffer_head *gdb = s->group_desc[ng.group / s->desc_per_block];
		auto *d = reinterpret_cast<ext4_disk_group_desc *>(
		    gdb->b_addr + (ng.group % s->desc_per_block) * s->desc_size);
		// Clears the full on-disk descriptor first, so fields not set below are zero.
		memset(d, 0, s->desc_size);
		set_split32(&d->block_bitmap_lo, &d->block_bitmap_hi, ng.block_bitmap, wide);
		set_split32(&d->inode_bitmap_lo, &d->inode_bitmap_hi, ng.inode_bitmap, wide);
		set_split32(&d->inode_table_lo, &d->inode_table_hi, ng.inode_table, wide);
		if (ext4_has_metadata_csum(s)) {
			/* Bitmaps still uninitialised are built later with their checksums. */
			if (!(b->bg_flags[k] & EXT4_BG_BLOCK_UNINIT)) {
				buffer_head *bh = bdev_getblk(sb->bdev, ng.block_bitmap,
							      ext4_block_size(sb), GFP_NOFS);
				// The bitmaps were written by setup_new_flex_group_blocks, and bdev_getblk does
				// not read from disk. A buffer that is not up to date has no contents to compute a
				// checksum from.
				if (!bh || !buffer_uptodate(bh)) {
					brelse(bh);
					ext4_std_error(sb, -EIO);
					return -EIO;
				}
				ext4_block_bitmap_csum_store(s, d,
							     reinterpret_cast<u8 *>(bh->b_addr));
				brelse(bh);
			}
			if (!(b->bg_flags[k] & EXT4_BG_INODE_UNINIT)) {
				buffer_head *bh = bdev_getblk(sb->bdev, ng.inode_bitmap,
							      ext4_block_size(sb), GFP_NOFS);
				if (!bh || !buffer_uptodate(bh)) {
					brelse(bh);
					ext4_std_error(sb, -EIO);
					return -EIO;
				}
				ext4_inode_bitmap_csum_store(s, d,
							     reinterpret_cast<u8 *>(bh->b_addr));
				brelse(bh);
			}
		}
		ext4_free_group_clusters_set(s, d, ng.free_clusters_count);
		d->free_inodes_count_lo = cpu_to_le16(u16(s->inodes_per_group));
		if (wide)
			d->free_inodes_count_hi = cpu_to_le16(u16(s->inodes_per_group >> 16));
		// With descriptor checksums the unused count covers all the group's inodes, as none has
		// been used yet.
		if (ext4_group_desc_csum_enabled(s)) {
			d->itable_unused_lo = cpu_to_le16(u16(s->inodes_per_group));
			if (wide)
				d->itable_unused_hi = cpu_to_le16(u16(s->inodes_per_group >> 16));
		}
		d->flags = cpu_to_le16(b->bg_flags[k]);
		// Comes after all the other fields, because the checksum covers them.
		ext4_group_desc_csum_store(s, ng.group, d);
		TRY(ext4_handle_dirty_metadata(h, nullptr, gdb));
		/* The record is ready before the group count makes it visible (an
		 * uninitialised bitmap only in full groups, whose free count the descriptor's
		 * layout gives). */
		TRY(ext4_mb_add_group_state(sb, ng.group, d));
	}
	return 0;
}

/* The super block and the in-memory counts take the batch; the group count goes last. */
void update_super(super_block *sb, const group_batch *b)
{
	ext4_fs_info *s = EXT4_SB(sb);
	ext4_disk_super *es = s->es;
	const bool wide = ext4_has_incompat(s, EXT4_INCOMPAT_64BIT);
	u64 blocks = 0, free = 0;
	for (u32 k = 0; k < b->count; k++) {
		blocks += b->groups[k].blocks_count;
		free += u64(b->groups[k].free_clusters_count) << s->cluster_bits;
	}
	u64 old_count = ext4_blocks_count(es);
	// Keeps the reserved share as a whole percentage: 5000 of 100000 blocks is 5, so 32768 new
	// blocks add 1638. An empty old count would divide by zero and gives none.
	u64 reserved = old_count ? ext4_r_blocks_count(es) * 100 / old_count * blocks / 100 : 0;
	u32 inodes = s->inodes_per_group * b->count;
	buffer_lock(s->sbh);
	set_split32(&es->blocks_count_lo, &es->blocks_count_hi, old_count + blocks, wide);
	set_split32(&es->free_blocks_count_lo, &es->free_blocks_count_hi,
		    ext4_free_blocks_count(es) + free, wide);
	es->inodes_count = cpu_to_le32(le32_to_cpu(es->inodes_count) + inodes);
	es->free_inodes_count = cpu_to_le32(le32_to_cpu(es->free_inodes_count) + inodes);
	s->blocks_count = old_count + blocks;
	// Orders the writes above before the group count: whoever sees the new count must also find
	// the larger block count and the groups' records.
	smp_wmb();
	s->groups_count += b->count;
	// The groups whose blocks a 32-bit block number can reach: 131071 with 32768 blocks per group.
	// Groups beyond that do not count for block-mapped files.
	u32 usable = 0xFFFFFFFFu / s->blocks_per_group;
	s->blockfile_groups = s->groups_count < usable ? s->groups_count : usable;
	set_split32(&es->r_blocks_count_lo, &es->r_blocks_count_hi,
		    ext4_r_blocks_count(es) + reserved, wide);
	// Free space goes to the super block in blocks, while the in-memory counter is in clusters,
	// hence the shift back.
	s->free_clusters += free >> s->cluster_bits;
	s->free_inodes += inodes;
	for (u32 k = 0; k < b->count; k++) {
		if (ext4_flex_group *fg = ext4_flex_group_of(s, b->groups[k].group)) {
			atomic64_add(s64(b->groups[k].free_clusters_count), &fg->free_clusters);
			atomic_add(int(s->inodes_per_group), &fg->free_inodes);
		}
	}
	// With bigalloc the overhead grows by each new group's metadata, rounded up to clusters group
	// by group. In other cases it is recomputed as a whole.
	if (ext4_has_ro_compat(s, EXT4_RO_COMPAT_BIGALLOC) && s->overhead)
		for (u32 k = 0; k < b->count; k++)
			s->overhead +=
			    (b->groups[k].mdata_blocks + s->cluster_ratio - 1) >> s->cluster_bits;
	else
		s->overhead = ext4_compute_overhead(s);
	es->overhead_clusters = cpu_to_le32(u32(s->overhead));
	if (ext4_has_metadata_csum(s))
		es->checksum = cpu_to_le32(ext4_superblock_csum(es));
	unlock_buffer(s->sbh);
	if (debugging(s))
		ext4_msg(sb, KERN_DEBUG,
			 "EXT4-fs: added group %u:%llu blocks(%llu free %llu reserved)\n", b->count,
			 (unsigned long long)blocks, (unsigned long long)free,
			 (unsigned long long)reserved);
}

/* Adds a batch of groups whose tables are placed: their blocks, descriptors, super block. */
int ext4_flex_group_add(super_block *sb, inode *ri, const group_batch *b)
{
	ext4_fs_info *s = EXT4_SB(sb);
	const u32 group = b->groups[0].group;
	// The batch must start right after the existing groups: descriptors are appended in order, and
	// update_super only adds the batch's size to the count.
	if (!b->count || group != s->groups_count)
		return -EINVAL;
	const u32 reserved_gdb = le16_to_cpu(s->es->reserved_gdt_blocks);
	// Runs in a handle of its own. If a later step fails, these blocks still lie outside the
	// volume, as no count includes them.
	TRY(setup_new_flex_group_blocks(sb, b));
	// The super block, the descriptor blocks and the reserved blocks' lists must all fit one
	// transaction: 16 groups at 64 descriptors per block with 256 reserved blocks ask for 4 + 1 +
	// 256 = 261.
	int credits = int(4 + desc_blocks_for(s, b->count) + reserved_gdb);
	jbd2_journal_handle *h = ext4_journal_start_sb(sb, EXT4_HT_RESIZE, credits);
	if (is_error_ptr(h))
		return int(ptr_error(h));
	int err = ext4_journal_get_write_access(h, sb, s->sbh, EXT4_TRIGGER_NONE);
	if (!err)
		err = ext4_add_new_descs(h, sb, group, ri, b->count);
	if (!err)
		err = ext4_setup_new_descs(h, sb, b);
	if (!err) {
		update_super(sb, b);
		err = ext4_handle_dirty_metadata(h, nullptr, s->sbh);
	}
	int stop = ext4_journal_stop(h);
	if (!err)
		err = stop;
	if (err)
		return err;
	/* The super block's copies and those of each descriptor block that took groups. */
	const u32 first_desc = group / s->desc_per_block;
	const u32 last_desc = (group + b->count - 1) / s->desc_per_block;
	(void)update_backups(sb, ext4_group_first_block(s, 0), s->es, sizeof(ext4_disk_super),
			     false);
	u64 old = ~0ull;
	for (u32 d = first_desc; d <= last_desc; d++) {
		buffer_head *gdb = s->group_desc[d];
		if (gdb->b_blocknr == old)
			continue;
		// Descriptor blocks below first_meta_bg keep the ordinary layout even after the switch, so
		// each block's backup scheme is decided by its index.
		bool in_meta = ext4_has_incompat(s, EXT4_INCOMPAT_META_BG) &&
			       d >= le32_to_cpu(s->es->first_meta_bg);
		(void)update_backups(sb, gdb->b_blocknr, gdb->b_addr, ext4_block_size(sb), in_meta);
		old = gdb->b_blocknr;
	}
	return 0;
}

/*
 * Places the batch's block bitmaps, then inode bitmaps, then inode tables, packed from the
 * first group on in windows that start after a group's own metadata and run on through the
 * following groups that have none.
 */
int place_tables(super_block *sb, group_batch *b)
{
	ext4_fs_info *s = EXT4_SB(sb);
	const u32 first = b->groups[0].group, last = first + b->count - 1;
	// With flexible groups, a group that receives tables loses its uninitialised flag, because its
	// bitmap must then be written to show them. Without them the mask changes nothing.
	const u16 keep = flex_groups(s) > 1 ? u16(~EXT4_BG_BLOCK_UNINIT) : u16(0xFFFF);
	u32 src = first;
	u64 start = 0, end = 0;
	/* Opens the window at src; false when the batch is used up. */
	auto next_window = [&]() {
		if (src > last)
			return false;
		start = ext4_group_first_block(s, src) + ext4_group_base_meta_blocks(s, src);
		end = ext4_group_first_block(s, src) + b->groups[src - first].blocks_count;
		// A group with its own metadata ends the window. For a batch of groups 16 to 31 where only
		// 25 and 27 have some, the windows are 16-24, 25-26 and 27-31.
		for (src++; src <= last && !ext4_group_base_meta_blocks(s, src); src++)
			end += b->groups[src - first].blocks_count;
		return true;
	};
	auto count_in = [&](u64 block, u32 n) {
		// Charges the blocks to the group they lie in, not to the group whose table they are.
		u32 k = ext4_block_to_group(s, block) - first;
		b->groups[k].mdata_blocks = u16(b->groups[k].mdata_blocks + n);
		b->bg_flags[k] &= keep;
	};
	if (!next_window())
		return -ENOSPC;
	for (u32 k = 0; k < b->count; k++) {
		while (start >= end)
			if (!next_window())
				return -ENOSPC;
		b->groups[k].block_bitmap = start;
		count_in(start++, 1);
	}
	for (u32 k = 0; k < b->count; k++) {
		while (start >= end)
			if (!next_window())
				return -ENOSPC;
		b->groups[k].inode_bitmap = start;
		count_in(start++, 1);
	}
	for (u32 k = 0; k < b->count; k++) {
		u32 itb = s->itb_per_group;
		// An inode table must lie in one piece; if it does not fit in what is left of a window,
		// that rest is passed over.
		while (start + itb > end)
			if (!next_window())
				return -ENOSPC;
		b->groups[k].inode_table = start;
		u32 g = ext4_block_to_group(s, start);
		u64 next_start = ext4_group_first_block(s, g + 1);
		// A table may cross a group boundary inside a window, and each side is charged its part:
		// 512 blocks from 32700, with the next group at 32768, are 68 in the first and 444 in the
		// second.
		if (start + itb > next_start) {
			u32 over = u32(start + itb - next_start);
			count_in(next_start, over);
			itb -= over;
		}
		count_in(start, itb);
		start += s->itb_per_group;
	}
	// Done once all tables are placed, since a group's metadata count can grow until then. Each
	// group rounds up to whole clusters.
	for (u32 k = 0; k < b->count; k++)
		b->groups[k].free_clusters_count -=
		    (b->groups[k].mdata_blocks + s->cluster_ratio - 1) >> s->cluster_bits;
	if (debugging(s))
		ext4_msg(sb, KERN_DEBUG,
			 "EXT4-fs: adding a flex group with %u groups, flexbg size is %u:\n",
			 b->count, flex_groups(s));
	return 0;
}

/* The next batch towards n blocks: false when the volume has them. */
bool next_batch(super_block *sb, group_batch *b, u64 n)
{
	ext4_fs_info *s = EXT4_SB(sb);
	if (s->blocks_count >= n)
		return false;
	const u32 group = s->groups_count;
	u32 n_group, last;
	ext4_block_to_group_offset(s, n - 1, &n_group, &last);
	// Fills the low bits, so the batch ends on a multiple of its size: with 19 groups and size 16
	// it covers 19 to 31, and the next one starts at 32. A batch can therefore never exceed the
	// arrays.
	u32 end = group | (b->size - 1);
	if (end > n_group)
		end = n_group;
	b->count = end - group + 1;
	const bool csum = ext4_group_desc_csum_enabled(s);
	for (u32 k = 0; k < b->count; k++) {
		new_group &ng = b->groups[k];
		ng = {};
		ng.group = group + k;
		ng.blocks_count = s->blocks_per_group;
		ng.mdata_blocks = u16(ext4_group_base_meta_blocks(s, group + k));
		ng.free_clusters_count = s->clusters_per_group;
		// Only descriptors with checksums may leave bitmaps uninitialised. Without them both
		// bitmaps are written, and the inode table is zeroed during the resize.
		if (csum) {
			b->bg_flags[k] = EXT4_BG_BLOCK_UNINIT | EXT4_BG_INODE_UNINIT;
			if (!(s->mount_opt & EXT4_OPT_INIT_ITABLE))
				b->bg_flags[k] |= EXT4_BG_INODE_ZEROED;
		} else {
			b->bg_flags[k] = EXT4_BG_INODE_ZEROED;
		}
	}
	// The last group may be partial, and its bitmap has to show the missing tail, so it is always
	// written out.
	if (end == n_group && csum)
		b->bg_flags[b->count - 1] &= u16(~EXT4_BG_BLOCK_UNINIT);
	// last is the index of the final cluster. With one block per cluster and 32768 per group,
	// index 9999 gives a group of 10000 blocks and takes 22768 off the free count.
	if (end == n_group && last != s->clusters_per_group - 1) {
		new_group &ng = b->groups[b->count - 1];
		ng.blocks_count = (last + 1) << s->cluster_bits;
		ng.free_clusters_count -= s->clusters_per_group - last - 1;
	}
	return true;
}

u32 bits_of(u32 v)
{
	return v ? 32 - u32(__builtin_clz(v)) : 0;
}

/* A batch able to hold up to a flexible group of the groups from o_group to n_group. */
int batch_alloc(group_batch *b, u32 flex, u32 o_group, u32 n_group)
{
	u32 size = flex > MAX_BATCH_GROUPS ? MAX_BATCH_GROUPS : flex;
	// The end of the first aligned batch. For a flexible group of 16, growing from group 3 to 10
	// needs only 1 << bits_of(7) = 8, growing to 20 needs max(4, 3) bits and so 16, and growing to
	// 40 keeps the full 16.
	u32 last = o_group | (size - 1);
	if (n_group <= last)
		size = 1u << bits_of(n_group - o_group);
	else if (n_group - last < size)
		size = 1u << max(bits_of(last - o_group), bits_of(n_group - last));
	if (size > MAX_BATCH_GROUPS) {
		WARN_ONCE(true, "ext4: resize batch of %u groups cut to %u", size,
			  MAX_BATCH_GROUPS);
		size = MAX_BATCH_GROUPS;
	}
	b->size = size;
	b->groups = static_cast<new_group *>(kcalloc(size, sizeof(new_group), GFP_NOFS));
	b->bg_flags = static_cast<u16 *>(kcalloc(size, sizeof(u16), GFP_NOFS));
	// One array may exist without the other; the caller then clears both through batch_free.
	if (!b->groups || !b->bg_flags)
		return -ENOMEM;
	return 0;
}

void batch_free(group_batch *b)
{
	kfree(b->groups);
	kfree(b->bg_flags);
	*b = {};
}

/* Switches the volume to meta groups: later descriptor blocks live in their meta groups. */
int ext4_convert_meta_bg(super_block *sb, inode *ri)
{
	ext4_fs_info *s = EXT4_SB(sb);
	ext4_msg(sb, KERN_INFO, "Converting file system to meta_bg");
	int credits = 1;
	if (ri) {
		// The switch drops the resize inode, so the reserved blocks must have been used up first.
		if (le16_to_cpu(s->es->reserved_gdt_blocks)) {
			ext4_error(sb, "Unexpected non-zero s_reserved_gdt_blocks");
			return -EPERM;
		}
		// By now the inode may own only its pointer block: one cluster, which is 8 sectors with
		// 4096-byte blocks and no bigalloc, and a single nonzero slot.
		bool sound = ri->blocks == u64(1) << (sb->blocksize_bits + s->cluster_bits - 9);
		for (u32 k = 0; k < EXT4_N_BLOCKS && sound; k++)
			sound = (k == DIND_SLOT) == (le32_to_cpu(EXT4_I(ri)->i_data[k]) != 0);
		if (!sound) {
			ext4_error(sb, "corrupted/inconsistent resize inode");
			return -EINVAL;
		}
		credits += 3;
	}
	jbd2_journal_handle *h = ext4_journal_start_sb(sb, EXT4_HT_RESIZE, credits);
	if (is_error_ptr(h))
		return int(ptr_error(h));
	ext4_disk_super *es = s->es;
	int err = ext4_journal_get_write_access(h, sb, s->sbh, EXT4_TRIGGER_NONE);
	if (!err) {
		buffer_lock(s->sbh);
		es->feature_compat =
		    cpu_to_le32(le32_to_cpu(es->feature_compat) & ~EXT4_COMPAT_RESIZE_INODE);
		// A revision 0 super block has no feature fields or variable inode size, so it is raised
		// to revision 1 with the fixed old values before a feature is set.
		if (!le32_to_cpu(es->rev_level)) {
			es->rev_level = cpu_to_le32(1);
			es->first_ino = cpu_to_le32(EXT4_GOOD_OLD_FIRST_INO);
			es->inode_size = cpu_to_le16(EXT4_GOOD_OLD_INODE_SIZE);
		}
		es->feature_incompat =
		    cpu_to_le32(le32_to_cpu(es->feature_incompat) | EXT4_INCOMPAT_META_BG);
		// Descriptor blocks that exist now stay where they are; only those from this index on use
		// the meta-group layout.
		es->first_meta_bg = cpu_to_le32(s->gdb_count);
		if (ext4_has_metadata_csum(s))
			es->checksum = cpu_to_le32(ext4_superblock_csum(es));
		unlock_buffer(s->sbh);
		err = ext4_handle_dirty_metadata(h, nullptr, s->sbh);
		if (err)
			ext4_std_error(sb, err);
	}
	if (!err && ri) {
		u64 dind = le32_to_cpu(EXT4_I(ri)->i_data[DIND_SLOT]);
		err = ext4_free_blocks(h, ri, nullptr, dind, 1,
				       EXT4_FREE_METADATA | EXT4_FREE_FORGET);
		if (!err) {
			EXT4_I(ri)->i_data[DIND_SLOT] = cpu_to_le32(0);
			ri->blocks = 0;
			err = ext4_mark_inode_dirty(h, ri);
		}
		if (err)
			ext4_std_error(sb, err);
	}
	int stop = ext4_journal_stop(h);
	return err ? err : stop;
}

inode *resize_inode(super_block *sb)
{
	// Returns either a reference that the caller must iput or an error pointer, so callers check
	// it before storing or using it.
	inode *ri = __ext4_iget(sb, 7, EXT4_IGET_SPECIAL, __func__, __LINE__);
	if (is_error_ptr(ri))
		ext4_warning(sb, "Error opening resize inode");
	return ri;
}

bool outside(u64 block, u64 first, u64 end)
{
	return block < first || block >= end;
}

bool inside(u64 block, u64 first, u64 end)
{
	return block >= first && block < end;
}

/* Checks a group the caller describes, and computes its free count. */
int verify_group_input(super_block *sb, new_group *in)
{
	ext4_fs_info *s = EXT4_SB(sb);
	// The group is taken to start right at the volume's end, which holds only if the last group is
	// full; the offset test below makes sure of that.
	const u64 start = s->blocks_count, end = start + in->blocks_count;
	const u64 itend = in->inode_table + s->itb_per_group;
	if (in->group != s->groups_count) {
		ext4_warning(sb, "Cannot add at group %u (only %u groups)", in->group,
			     s->groups_count);
		return -EINVAL;
	}
	const u32 overhead = ext4_group_base_meta_blocks(s, in->group);
	const u64 metaend = start + overhead;
	// Signed, so that tables larger than the group show up as negative. The 2 stands for the two
	// bitmaps: 32768 blocks with no overhead and a 512-block inode table leave 32254.
	const s64 free = s64(in->blocks_count) - 2 - overhead - s->itb_per_group;
	in->free_clusters_count = u32(free);
	in->mdata_blocks = u16(overhead);
	if (debugging(s))
		ext4_msg(sb, KERN_DEBUG,
			 "EXT4-fs: adding %s group %u: %u blocks (%d free, %u reserved)\n",
			 ext4_group_has_super_backup(s, in->group) ? "normal" : "no-super",
			 in->group, in->blocks_count, int(free), in->reserved_blocks);
	u32 offset;
	ext4_block_to_group_offset(s, start, nullptr, &offset);
	if (offset) {
		ext4_warning(sb, "Last group not full");
		return -EINVAL;
	}
	// At most a fifth of the group may be reserved.
	if (in->reserved_blocks > in->blocks_count / 5) {
		ext4_warning(sb, "Reserved blocks too high (%u)", in->reserved_blocks);
		return -EINVAL;
	}
	if (free < 0) {
		ext4_warning(sb, "Bad blocks count %u", in->blocks_count);
		return -EINVAL;
	}
	buffer_head *bh = ext4_sb_bread(sb, end - 1, 0);
	if (is_error_ptr(bh)) {
		ext4_warning(sb, "Cannot read last block (%llu)", (unsigned long long)(end - 1));
		return int(ptr_error(bh));
	}
	brelse(bh);
	auto ull = [](u64 v) { return (unsigned long long)v; };
	// The first failed test gives the only warning, and all of them end in -EINVAL. Here the
	// tables must lie inside the new group itself, apart from each other and from its super-block
	// and descriptor area, whereas place_tables may put them in a neighbouring group.
	if (outside(in->block_bitmap, start, end)) {
		ext4_warning(sb, "Block bitmap not in group (block %llu)", ull(in->block_bitmap));
	} else if (outside(in->inode_bitmap, start, end)) {
		ext4_warning(sb, "Inode bitmap not in group (block %llu)", ull(in->inode_bitmap));
	} else if (outside(in->inode_table, start, end) || outside(itend - 1, start, end)) {
		ext4_warning(sb, "Inode table not in group (blocks %llu-%llu)",
			     ull(in->inode_table), ull(itend - 1));
	} else if (in->inode_bitmap == in->block_bitmap) {
		ext4_warning(sb, "Block bitmap same as inode bitmap (%llu)", ull(in->block_bitmap));
	} else if (inside(in->block_bitmap, in->inode_table, itend)) {
		ext4_warning(sb, "Block bitmap (%llu) in inode table (%llu-%llu)",
			     ull(in->block_bitmap), ull(in->inode_table), ull(itend - 1));
	} else if (inside(in->inode_bitmap, in->inode_table, itend)) {
		ext4_warning(sb, "Inode bitmap (%llu) in inode table (%llu-%llu)",
			     ull(in->inode_bitmap), ull(in->inode_table), ull(itend - 1));
	} else if (inside(in->block_bitmap, start, metaend)) {
		ext4_warning(sb, "Block bitmap (%llu) in GDT table (%llu-%llu)",
			     ull(in->block_bitmap), ull(start), ull(metaend - 1));
	} else if (inside(in->inode_bitmap, start, metaend)) {
		ext4_warning(sb, "Inode bitmap (%llu) in GDT table (%llu-%llu)",
			     ull(in->inode_bitmap), ull(start), ull(metaend - 1));
	} else if (inside(in->inode_table, start, metaend) || inside(itend - 1, start, metaend)) {
		ext4_warning(sb, "Inode table (%llu-%llu) overlaps GDT table (%llu-%llu)",
			     ull(in->inode_table), ull(itend - 1), ull(start), ull(metaend - 1));
	} else {
		return 0;
	}
	return -EINVAL;
}

} // namespace

extern "C" {

int ext4_group_add(super_block *sb, const ext4_new_group_input *input)
{
	ext4_fs_info *s = EXT4_SB(sb);
	new_group in = {};
	in.group = input->group;
	in.block_bitmap = input->block_bitmap;
	in.inode_bitmap = input->inode_bitmap;
	in.inode_table = input->inode_table;
	in.blocks_count = input->blocks_count;
	in.reserved_blocks = input->reserved_blocks;
	const u32 reserved_gdb =
	    ext4_group_has_super_backup(s, in.group) ? le16_to_cpu(s->es->reserved_gdt_blocks) : 0;
	const u32 off = in.group % s->desc_per_block;
	// A zero offset means that the group needs a new descriptor block, which is refused without
	// sparse_super.
	if (!off && !ext4_has_ro_compat(s, EXT4_RO_COMPAT_SPARSE_SUPER)) {
		ext4_warning(sb, "Can't resize non-sparse filesystem further");
		return -EPERM;
	}
	// Unsigned sums that wrap come out smaller than the old count, which is how both overflow
	// tests detect them.
	if (s->blocks_count + in.blocks_count < s->blocks_count) {
		ext4_warning(sb, "blocks_count overflow");
		return -EINVAL;
	}
	if (le32_to_cpu(s->es->inodes_count) + s->inodes_per_group <
	    le32_to_cpu(s->es->inodes_count)) {
		ext4_warning(sb, "inodes_count overflow");
		return -EINVAL;
	}
	inode *ri = nullptr;
	// The resize inode is needed in two cases: the group holds reserved blocks to be entered in
	// its lists, or the group opens a new descriptor block.
	if (reserved_gdb || !off) {
		if (!ext4_has_compat(s, EXT4_COMPAT_RESIZE_INODE) ||
		    !le16_to_cpu(s->es->reserved_gdt_blocks)) {
			ext4_warning(sb, "No reserved GDT blocks, can't resize");
			return -EPERM;
		}
		ri = resize_inode(sb);
		if (is_error_ptr(ri))
			return int(ptr_error(ri));
	}
	int err = verify_group_input(sb, &in);
	// The per-group tables are enlarged before the group is added, since its record is stored in
	// them ahead of the count going up.
	if (!err)
		err = ext4_alloc_flex_groups(sb, s->groups_count + 1);
	if (!err)
		err = ext4_mb_grow_group_table(sb, s->groups_count + 1);
	if (!err) {
		u16 flags = 0;
		// A batch of one over local variables, so it must not go to batch_free. With flags 0, both
		// bitmaps are written out.
		group_batch b = {&in, &flags, 1, 1};
		err = ext4_flex_group_add(sb, ri, &b);
	}
	if (ri)
		iput(ri);
	return err;
}

// Brings the volume to n blocks, possibly in two rounds: first as far as the reserved descriptor
// blocks allow, then on to the full target with meta groups. The size reached can be smaller than
// asked, as a partial cluster or a tiny last group is dropped.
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
	// Only whole clusters can be added: with 16 blocks per cluster, 1000 becomes 992.
	if (ext4_has_ro_compat(s, EXT4_RO_COMPAT_BIGALLOC))
		n &= ~u64(s->cluster_ratio - 1);
	inode *ri = nullptr;
	u64 retry_target = 0;
	group_batch b = {};
	unsigned long last_report = 0;
	int err = 0;
retry : {
	// Read again on each round, because an earlier round may already have grown the volume.
	const u64 o = s->blocks_count;
	ext4_msg(sb, KERN_INFO, "resizing filesystem from %llu to %llu blocks",
		 (unsigned long long)o, (unsigned long long)n);
	if (n < o) {
		ext4_warning(sb, "can't shrink FS - resize aborted");
		err = -EINVAL;
		goto out;
	}
	if (n == o)
		goto out;
	u32 n_group, o_group, offset;
	ext4_block_to_group_offset(s, n - 1, &n_group, nullptr);
	// Keeps the total inode count within 32 bits: with 8192 inodes per group, group number 524287
	// and above are refused.
	if (u64(n_group) >= 0xFFFFFFFFull / s->inodes_per_group) {
		ext4_warning(sb, "resize would cause inodes_count overflow");
		err = -EINVAL;
		goto out;
	}
	// From the last existing block, so offset is the index of the last cluster in use in that
	// group.
	ext4_block_to_group_offset(s, o - 1, &o_group, &offset);
	u32 n_desc = desc_blocks_for(s, n_group + 1);
	const u32 o_desc = desc_blocks_for(s, s->groups_count);
	const bool meta_bg = ext4_has_incompat(s, EXT4_INCOMPAT_META_BG);
	if (ext4_has_compat(s, EXT4_COMPAT_RESIZE_INODE)) {
		if (meta_bg) {
			ext4_error(sb, "resize_inode and meta_bg enabled simultaneously");
			err = -EINVAL;
			goto out;
		}
		const u32 reserved = le16_to_cpu(s->es->reserved_gdt_blocks);
		if (n_desc > o_desc + reserved) {
			/* As far as the reserved blocks reach first; the rest after the
			 * switch to meta groups. */
			retry_target = n;
			// With 10 descriptor blocks in use, 4 reserved and 64 descriptors per block, this
			// round stops at 14 blocks or 896 groups. n_group is first that count, used to compute
			// n, and then becomes the last group's number.
			n_desc = o_desc + reserved;
			n_group = n_desc * s->desc_per_block;
			n = u64(n_group) * s->blocks_per_group + s->first_data_block;
			n_group--;
		}
		if (!ri) {
			ri = resize_inode(sb);
			if (is_error_ptr(ri)) {
				err = int(ptr_error(ri));
				ri = nullptr;
				goto out;
			}
		}
	}
	// Two cases call for the switch: more descriptor blocks are needed but there is neither a
	// resize inode nor meta groups, or the capped target equals the present size because no
	// reserve is left. After it, the original target is tried again.
	if ((!ri && !meta_bg && n_desc > o_desc) || n == o) {
		err = ext4_convert_meta_bg(sb, ri);
		if (err)
			goto out;
		if (ri) {
			iput(ri);
			ri = nullptr;
		}
		if (retry_target) {
			n = retry_target;
			retry_target = 0;
			goto retry;
		}
	}
	/* A last group too small for its own tables is left out. */
	if (ext4_group_first_block(s, n_group) + ext4_group_base_meta_blocks(s, n_group) + 2 +
		s->itb_per_group + s->cluster_ratio >=
	    n) {
		// With group 2 starting at 65536, no overhead, 512 inode-table blocks and one block per
		// cluster, a target up to 66051 falls back to 65536. The retry checks the new target from
		// the start and ends at once if it equals the present size.
		n = ext4_group_first_block(s, n_group);
		retry_target = 0;
		if (ri) {
			iput(ri);
			ri = nullptr;
		}
		goto retry;
	}
	// If the target lies in the present last group, the difference is added; otherwise the group
	// is filled: a last cluster index of 7231 out of 32768 leaves 25536 to add.
	u64 add = n_group == o_group ? n - o
				     : u64(s->clusters_per_group - (offset + 1)) << s->cluster_bits;
	if (add) {
		err = ext4_group_extend_no_check(sb, o, add);
		if (err)
			goto out;
	}
	if (s->blocks_count == n && !retry_target)
		goto out;
	// Sized for the final group count before the loop, so the batches need not grow these tables.
	err = ext4_alloc_flex_groups(sb, n_group + 1);
	if (!err)
		err = ext4_mb_grow_group_table(sb, n_group + 1);
	if (err)
		goto out;
	batch_free(&b);
	err = batch_alloc(&b, flex_groups(s), o_group, n_group);
	if (err)
		goto out;
	while (next_batch(sb, &b, n)) {
		// The first turn only starts the clock; after that, progress is logged at most every ten
		// seconds.
		if (!last_report || time_after(jiffies, last_report + 10 * HZ)) {
			if (last_report)
				ext4_msg(sb, KERN_INFO, "resized to %llu blocks",
					 (unsigned long long)s->blocks_count);
			last_report = jiffies;
		}
		if (place_tables(sb, &b))
			break;
		err = ext4_flex_group_add(sb, ri, &b);
		if (err)
			break;
	}
	// The reserved blocks are used up at this point, so the next round finds no room in them and
	// switches to meta groups before going on to the original target.
	if (!err && retry_target) {
		n = retry_target;
		retry_target = 0;
		batch_free(&b);
		if (ri) {
			iput(ri);
			ri = nullptr;
		}
		goto retry;
	}
}
out:
	// Reached from every exit, also before a batch was allocated: b is then all zero, and kfree
	// accepts null.
	batch_free(&b);
	if (ri)
		iput(ri);
	if (err)
		ext4_warning(sb, "error (%d) occurred during file system resize", err);
	ext4_msg(sb, KERN_INFO, "resized filesystem to %llu", (unsigned long long)s->blocks_count);
	return err;
}
}
