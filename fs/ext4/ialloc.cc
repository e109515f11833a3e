/*
 * ext4 inode allocation: the inode bitmaps (read, synthesised for groups
 * whose inodes were never initialised, and verified against their checksum)
 * taking a free inode for a new file (spreading directories, keeping other
 * inodes near their directory), freeing it again, and reading the inodes of
 * the orphan chain.
 */
#include "ext4.h"

#include <norva/bio.h>
#include <norva/blkdev.h>
#include <norva/crc32c.h>
#include <norva/cred.h>
#include <norva/err.h>
#include <norva/fs_attr.h>
#include <norva/posix_acl.h>
#include <norva/simple_xattr.h>
#include <norva/random.h>
#include <norva/string.h>
#include <norva/timekeeping.h>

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

namespace
{

using ext4_bits::bit_clear;
using ext4_bits::bit_set;
using ext4_bits::bit_test;

void set_split16(le16 *lo, le16 *hi, u32 v, const ext4_fs_info *s)
{
	*lo = cpu_to_le16(u16(v));
	if (s->desc_size >= EXT4_DESC_SIZE_64)
		*hi = cpu_to_le16(u16(v >> 16));
}

u32 itable_unused(const ext4_fs_info *s, const ext4_disk_group_desc *d)
{
	u32 v = le16_to_cpu(d->itable_unused_lo);
	if (s->desc_size >= EXT4_DESC_SIZE_64)
		v |= u32(le16_to_cpu(d->itable_unused_hi)) << 16;
	return v;
}

/* The flags a new inode takes from its directory: a directory's, a regular file's, others'. */
constexpr u32 EXT4_FL_INHERIT_DIR = 0x6201C4CFu, EXT4_FL_INHERIT_REG = 0x0200C4CFu,
	      EXT4_FL_INHERIT_OTHER = 0x000000C0u;
constexpr u32 EXT4_TOPDIR_FL = 0x20000u;

/* Free clusters, free inodes and used directories of a group, or of flexible group g of f. */
struct ext4_group_usage {
	u64 free_clusters;
	u32 free_inodes;
	u32 used_dirs;
};

ext4_group_usage group_usage(super_block *sb, u32 g, u32 f)
{
	ext4_fs_info *s = EXT4_SB(sb);
	ext4_group_usage u = {};
	/* A flexible group's counts are its record's; they are summed only before the mount
	 * has set the records up. */
	if (f > 1 && f == 1u << s->log_groups_per_flex) {
		if (ext4_flex_group *fg = ext4_flex_group_of(s, g * f)) {
			s64 c = atomic64_read(&fg->free_clusters);
			int i = atomic_read(&fg->free_inodes), dirs = atomic_read(&fg->used_dirs);
			u.free_clusters = c < 0 ? 0 : u64(c);
			u.free_inodes = i < 0 ? 0 : u32(i);
			u.used_dirs = dirs < 0 ? 0 : u32(dirs);
			return u;
		}
	}
	for (u32 k = g * f; k < g * f + f && k < s->groups_count; k++) {
		ext4_disk_group_desc *d = ext4_get_group_desc(sb, k, nullptr);
		if (!d)
			continue;
		u.free_clusters += ext4_free_group_clusters(s, d);
		u.free_inodes += ext4_free_inodes_count(s, d);
		u.used_dirs += ext4_used_dirs_count(s, d);
	}
	return u;
}

u32 flex_size(const ext4_fs_info *s)
{
	if (!ext4_has_incompat(s, EXT4_INCOMPAT_FLEX_BG) || s->es->log_groups_per_flex > 31)
		return 1;
	return 1u << s->es->log_groups_per_flex;
}

u64 counter(u64 v)
{
	return s64(v) < 0 ? 0 : v;
}

/* A group with at least min_free free inodes from the parent's own group on, or -1. */
int fallback_group(super_block *sb, u32 parent_group)
{
	ext4_fs_info *s = EXT4_SB(sb);
	u32 n = s->groups_count;
	u32 freei = u32(counter(s->free_inodes) / n);
	for (;;) {
		for (u32 k = 0; k < n; k++) {
			u32 g = (parent_group + k) % n;
			u32 free = group_usage(sb, g, 1).free_inodes;
			if (free && free >= freei)
				return int(g);
		}
		if (!freei)
			return -1;
		freei = 0;
	}
}

/*
 * Spreading directories: top-level ones to the (flexible) group with the fewest directories
 * among those with at least the average free inodes and clusters, starting at their name's
 * hash; others to the first group from their parent's that is not too full.
 */
int ext4_pick_group_spread(super_block *sb, inode *parent, const hashed_name *name, bool top_only)
{
	ext4_fs_info *s = EXT4_SB(sb);
	ext4_incore_inode *pi = EXT4_I(parent);
	const u32 f = flex_size(s);
	const u32 n = (s->groups_count + f - 1) / f;
	const u32 parent_group = pi->i_block_group;
	const u64 freei = counter(s->free_inodes) / n;
	const u64 freec = counter(s->free_clusters) / n;
	const u64 ndirs = counter(s->dirs);
	int found = -1;
	bool top = parent == sb->root->d_inode || (pi->i_flags & EXT4_TOPDIR_FL);
	if (top && !top_only) {
		u32 start;
		if (name) {
			ext4_dx_hash_info h = {0, 0, EXT4_HASH_HALF_MD4, s->hash_seed};
			(void)__ext4fs_dirhash(parent, name->name, name->len, &h);
			start = h.hash % n;
		} else {
			start = get_random_u32() % n;
		}
		u32 best_dirs = s->inodes_per_group;
		for (u32 k = 0; k < n; k++) {
			u32 g = (start + k) % n;
			ext4_group_usage u = group_usage(sb, g, f);
			if (!u.free_inodes || u.free_inodes < freei || u.free_clusters < freec)
				continue;
			if (u.used_dirs >= best_dirs)
				continue;
			best_dirs = u.used_dirs;
			found = int(g);
		}
	} else {
		u64 max_dirs = ndirs / n + u64(s->inodes_per_group) * f / 16;
		s64 min_inodes = s64(freei) - s64(s->inodes_per_group) * f / 4;
		if (min_inodes < 1)
			min_inodes = 1;
		s64 min_clusters = s64(freec) - s64(s->clusters_per_group) * f / 4;
		if (min_clusters < 0)
			min_clusters = 0;
		u32 start =
		    (pi->i_last_alloc_group != ~0u ? pi->i_last_alloc_group : parent_group) / f;
		for (u32 k = 0; k < n && found < 0; k++) {
			u32 g = (start + k) % n;
			ext4_group_usage u = group_usage(sb, g, f);
			if (u.used_dirs < max_dirs && s64(u.free_inodes) >= min_inodes &&
			    s64(u.free_clusters) >= min_clusters)
				found = int(g);
		}
	}
	if (found >= 0) {
		if (f == 1)
			return found;
		for (u32 g = u32(found) * f; g < u32(found) * f + f && g < s->groups_count; g++)
			if (group_usage(sb, g, 1).free_inodes)
				return int(g);
	}
	return fallback_group(sb, parent_group);
}

/* Other inodes stay near their directory. */
int ext4_pick_group_near(super_block *sb, inode *parent)
{
	ext4_fs_info *s = EXT4_SB(sb);
	ext4_incore_inode *pi = EXT4_I(parent);
	const u32 n = s->groups_count, f = flex_size(s);
	const u32 parent_group = pi->i_block_group;
	if (f > 1) {
		auto in_flex = [&](u32 group) {
			u32 first = group - group % f;
			for (u32 g = first; g < first + f && g < n; g++)
				if (group_usage(sb, g, 1).free_inodes)
					return int(g);
			return -1;
		};
		int g = in_flex(parent_group);
		if (g < 0 && pi->i_last_alloc_group != ~0u && pi->i_last_alloc_group < n)
			g = in_flex(pi->i_last_alloc_group);
		return g >= 0 ? g : ext4_pick_group_spread(sb, parent, nullptr, true);
	}
	auto usable = [&](u32 g) {
		ext4_group_usage u = group_usage(sb, g, 1);
		return u.free_inodes && u.free_clusters;
	};
	if (parent_group < n && usable(parent_group))
		return int(parent_group);
	u32 g = u32((u64(parent_group) + parent->ino) % n);
	for (u32 step = 1; step < n; step <<= 1) {
		g = (g + step) % n;
		if (usable(g))
			return int(g);
	}
	for (u32 k = 1; k <= n; k++) {
		u32 h = (parent_group + k) % n;
		if (group_usage(sb, h, 1).free_inodes)
			return int(h);
	}
	return -1;
}

/* The descriptor's counts after bit was set in its inode bitmap map. */
void count_inode_taken(ext4_fs_info *s, u32 group, ext4_disk_group_desc *d, u8 *map, u32 bit,
		       bool dir)
{
	bool csum = ext4_group_desc_csum_enabled(s);
	u16 flags = le16_to_cpu(d->flags);
	/* The used part of the table: none while it was never initialised. */
	u32 used = csum ? s->inodes_per_group - itable_unused(s, d) : 0;
	if (csum && (flags & EXT4_BG_INODE_UNINIT)) {
		flags &= u16(~EXT4_BG_INODE_UNINIT);
		used = 0;
	}
	d->flags = cpu_to_le16(flags);
	set_split16(&d->free_inodes_count_lo, &d->free_inodes_count_hi,
		    ext4_free_inodes_count(s, d) - 1, s);
	if (dir)
		set_split16(&d->used_dirs_count_lo, &d->used_dirs_count_hi,
			    ext4_used_dirs_count(s, d) + 1, s);
	if (csum) {
		if (bit >= used)
			set_split16(&d->itable_unused_lo, &d->itable_unused_hi,
				    s->inodes_per_group - bit - 1, s);
	}
	ext4_inode_bitmap_csum_store(s, d, map);
	ext4_group_desc_csum_store(s, group, d);
	if (ext4_flex_group *fg = ext4_flex_group_of(s, group)) {
		atomic_dec(&fg->free_inodes);
		if (dir)
			atomic_inc(&fg->used_dirs);
	}
}

/*
 * Whether free inode bit of a group was deleted moments ago, judged from
 * its slot while the table block is cached: without a journal, reusing it
 * at once could leave a crash with two lives mixed in one slot.
 */
bool recently_deleted(super_block *sb, const ext4_disk_group_desc *d, u32 bit)
{
	ext4_fs_info *s = EXT4_SB(sb);
	if (!(le16_to_cpu(d->flags) & EXT4_BG_INODE_ZEROED) ||
	    bit >= s->inodes_per_group - itable_unused(s, d))
		return false;
	u32 bsize = ext4_block_size(sb);
	u64 offset = u64(bit) * s->inode_size;
	buffer_head *bh =
	    buffer_find_get_block(sb->bdev, ext4_inode_table(s, d) + offset / bsize, bsize);
	if (!bh)
		return false;
	bool recent = false;
	if (buffer_uptodate(bh)) {
		auto *raw = reinterpret_cast<const ext4_disk_inode *>(bh->b_addr + offset % bsize);
		u32 dtime = le32_to_cpu(raw->dtime), now = u32(ktime_get_real_seconds());
		u32 window = 60 + (buffer_dirty(bh) ? 360 : 0);
		recent = dtime && s32(now - dtime) > 0 && s32(dtime + window - now) > 0;
	}
	brelse(bh);
	return recent;
}

} // namespace

/*
 * The next clear bit of a group's inode bitmap from bit from, or -1. Without a journal an
 * inode deleted moments ago is passed over while another is free.
 */
int ext4_inode_bit_search(super_block *sb, const ext4_disk_group_desc *d, const u8 *map, u32 from)
{
	ext4_fs_info *s = EXT4_SB(sb);
	int skipped = -1;
	for (u32 k = from; k < s->inodes_per_group; k++) {
		if (bit_test(map, k))
			continue;
		if (!s->journal && recently_deleted(sb, d, k)) {
			skipped = int(k);
			continue;
		}
		return int(k);
	}
	/* Only recently deleted ones are left: the last of them serves. */
	return skipped;
}

namespace
{

/* A group's block bitmap still flagged uninitialised is written out whole before the group
 * holds an inode. */
int init_block_bitmap_for_inode(jbd2_journal_handle *h, super_block *sb, u32 group,
				ext4_disk_group_desc *d)
{
	ext4_fs_info *s = EXT4_SB(sb);
	if (!ext4_group_desc_csum_enabled(s) || !(le16_to_cpu(d->flags) & EXT4_BG_BLOCK_UNINIT))
		return 0;
	buffer_head *bh = ext4_read_block_bitmap_sync(sb, group);
	if (is_error_ptr(bh))
		return int(ptr_error(bh));
	int err = h ? ext4_journal_get_write_access(h, sb, bh, EXT4_TRIGGER_NONE) : 0;
	if (!err) {
		ext4_group_lock(sb, group);
		if (le16_to_cpu(d->flags) & EXT4_BG_BLOCK_UNINIT) {
			d->flags = cpu_to_le16(u16(le16_to_cpu(d->flags) & ~EXT4_BG_BLOCK_UNINIT));
			ext4_free_group_clusters_set(s, d,
						     ext4_group_free_clusters_initial(s, group, d));
			ext4_block_bitmap_csum_store(s, d,
						     reinterpret_cast<const u8 *>(bh->b_addr));
			ext4_group_desc_csum_store(s, group, d);
		}
		ext4_group_unlock(sb, group);
		if (h) {
			err = ext4_handle_dirty_metadata(h, nullptr, bh);
		} else {
			/* Replay: no transaction, the bitmap goes to disk now. */
			mark_buffer_dirty(bh);
			err = sync_dirty_buffer(bh);
		}
	}
	brelse(bh);
	return err;
}

/* The handle of a new inode: the caller's, or the one to start once a bit is found. */
struct new_inode_handle {
	jbd2_journal_handle *h;
	inode *dir;
	unsigned type, line;
	int credits;
};

/*
 * Takes a free bit of group's inode bitmap from bit from: its index, -ENOSPC when the group
 * has none to give (no free inode, a corrupt or unreadable bitmap, a reserved inode found
 * free), or an error. The handle is started here, when there is none yet, only after a free
 * bit was seen, so that a full volume costs no transaction.
 */
int take_inode_bit(new_inode_handle *nh, super_block *sb, u32 group, bool dir, u32 from)
{
	ext4_fs_info *s = EXT4_SB(sb);
	buffer_head *gdp_bh = nullptr;
	ext4_disk_group_desc *d = ext4_get_group_desc(sb, group, &gdp_bh);
	if (!d)
		return -EIO;
	if (!ext4_free_inodes_count(s, d))
		return -ENOSPC;
	bool replay = s->mount_state & EXT4_STATE_FC_REPLAY;
	ext4_group_state *grp = ext4_group_state_lookup(sb, group);
	if (!grp || (!replay && test_bit(EXT4_GROUP_IBITMAP_CORRUPT_BIT, &grp->bb_state)))
		return -ENOSPC;
	buffer_head *bh = ext4_read_inode_bitmap(sb, group);
	if (is_error_ptr(bh))
		return -ENOSPC;
	u8 *map = reinterpret_cast<u8 *>(bh->b_addr);
	int bit = ext4_inode_bit_search(sb, d, map, from);
	if (bit < 0) {
		brelse(bh);
		return -ENOSPC;
	}
	if (group == 0 && u32(bit) + 1 < s->first_ino) {
		ext4_error(sb, "reserved inode found cleared - inode=%lu",
			   (unsigned long)(bit + 1));
		ext4_mark_group_bitmap_corrupted(sb, group, EXT4_GROUP_INFO_IBITMAP_CORRUPT);
		brelse(bh);
		return -ENOSPC;
	}
	if (!nh->h && !replay) {
		if (nh->credits <= 0) {
			WARN_ON_ONCE(true);
			brelse(bh);
			return -EINVAL;
		}
		jbd2_journal_handle *started = ext4_journal_start_at(
		    nh->dir, sb, nh->line, nh->type, nh->credits, 0, int(8 * s->cluster_ratio));
		if (is_error_ptr(started)) {
			int err = int(ptr_error(started));
			ext4_std_error(sb, err);
			brelse(bh);
			return err;
		}
		nh->h = started;
	}
	jbd2_journal_handle *h = nh->h;
	int err = ext4_journal_get_write_access(h, sb, bh, EXT4_TRIGGER_NONE);
	if (err) {
		brelse(bh);
		return err;
	}
	/* Shared against the zeroing of the table's unused part (ext4_init_inode_table). */
	down_read(&grp->alloc_sem);
	ext4_group_lock(sb, group);
	/* Taken meanwhile: the next free one. */
	if (bit_test(map, u32(bit)))
		bit = ext4_inode_bit_search(sb, d, map, u32(bit));
	if (bit >= 0)
		bit_set(map, u32(bit));
	ext4_group_unlock(sb, group);
	if (bit < 0) {
		up_read(&grp->alloc_sem);
		brelse(bh);
		return -ENOSPC;
	}
	err = ext4_handle_dirty_metadata(h, nullptr, bh);
	if (!err)
		err = ext4_journal_get_write_access(h, sb, gdp_bh, EXT4_TRIGGER_NONE);
	if (!err)
		err = init_block_bitmap_for_inode(h, sb, group, d);
	if (!err) {
		ext4_group_lock(sb, group);
		count_inode_taken(s, group, d, map, u32(bit), dir);
		ext4_group_unlock(sb, group);
		err = ext4_handle_dirty_metadata(h, nullptr, gdp_bh);
	}
	up_read(&grp->alloc_sem);
	brelse(bh);
	return err ? err : bit;
}

} // namespace

int ext4_mark_inode_used(super_block *sb, u32 ino, bool dir)
{
	ext4_fs_info *s = EXT4_SB(sb);
	if (ino < s->first_ino || ino > le32_to_cpu(s->es->inodes_count))
		return -EFSCORRUPTED;
	u32 group = (ino - 1) / s->inodes_per_group, bit = (ino - 1) % s->inodes_per_group;
	buffer_head *bh = ext4_read_inode_bitmap(sb, group);
	if (is_error_ptr(bh))
		return int(ptr_error(bh));
	u8 *map = reinterpret_cast<u8 *>(bh->b_addr);
	if (bit_test(map, bit)) {
		brelse(bh);
		return 0;
	}
	buffer_head *gdp_bh = nullptr;
	ext4_disk_group_desc *d = ext4_get_group_desc(sb, group, &gdp_bh);
	if (!d) {
		brelse(bh);
		return -EINVAL;
	}
	ext4_group_lock(sb, group);
	bit_set(map, bit);
	ext4_group_unlock(sb, group);
	mark_buffer_dirty(bh);
	int err = sync_dirty_buffer(bh);
	if (!err)
		err = init_block_bitmap_for_inode(nullptr, sb, group, d);
	if (!err) {
		ext4_group_lock(sb, group);
		count_inode_taken(s, group, d, map, bit, dir);
		ext4_group_unlock(sb, group);
		mark_buffer_dirty(gdp_bh);
		err = sync_dirty_buffer(gdp_bh);
	}
	if (err)
		ext4_std_error(sb, err);
	brelse(bh);
	return err;
}

int ext4_init_inode_table(super_block *sb, u32 group, bool barrier)
{
	ext4_fs_info *s = EXT4_SB(sb);
	buffer_head *gdp_bh = nullptr;
	ext4_disk_group_desc *d = ext4_get_group_desc(sb, group, &gdp_bh);
	ext4_group_state *grp = ext4_group_state_lookup(sb, group);
	if (!d || !grp || (le16_to_cpu(d->flags) & EXT4_BG_INODE_ZEROED))
		return 0;
	jbd2_journal_handle *h = ext4_journal_start_sb(sb, EXT4_HT_MISC, 1);
	if (is_error_ptr(h))
		return int(ptr_error(h));
	down_write(&grp->alloc_sem);
	int ret = 0;
	u32 used_blocks = 0;
	if (!(le16_to_cpu(d->flags) & EXT4_BG_INODE_UNINIT)) {
		u32 used = s->inodes_per_group - itable_unused(s, d);
		used_blocks = (used + s->inodes_per_block - 1) / s->inodes_per_block;
		if (used_blocks > s->itb_per_group) {
			ext4_error(sb,
				   "Something is wrong with group %u: used itable blocks: %d; "
				   "itable unused count: %u",
				   group, int(used_blocks), itable_unused(s, d));
			ret = 1;
			goto out;
		}
		if (used_blocks < s->itb_per_group &&
		    u64(used) + u64(group) * s->inodes_per_group < s->first_ino) {
			ext4_error(sb,
				   "Something is wrong with group %u: itable unused count: %u; "
				   "itables initialized count: %ld",
				   group, itable_unused(s, d), long(used));
			ret = 1;
			goto out;
		}
	}
	ret = ext4_journal_get_write_access(h, sb, gdp_bh, EXT4_TRIGGER_NONE);
	if (ret)
		goto out;
	if (used_blocks < s->itb_per_group) {
		u32 shift = sb->blocksize_bits - 9;
		u64 first = ext4_inode_table(s, d) + used_blocks;
		ret =
		    blkdev_issue_zeroout(sb->bdev, first << shift,
					 u64(s->itb_per_group - used_blocks) << shift, GFP_NOFS, 0);
		if (ret < 0)
			goto out;
		if (barrier)
			(void)blkdev_issue_flush(sb->bdev);
	}
	ext4_group_lock(sb, group);
	d->flags = cpu_to_le16(u16(le16_to_cpu(d->flags) | EXT4_BG_INODE_ZEROED));
	ext4_group_desc_csum_store(s, group, d);
	ext4_group_unlock(sb, group);
	ret = ext4_handle_dirty_metadata(h, nullptr, gdp_bh);
out:
	up_write(&grp->alloc_sem);
	int err = ext4_journal_stop(h);
	return ret ? ret : err;
}

namespace
{

/* The cost of storing the ACLs a new inode of dir inherits: 0 when dir has no default ACL. */
int inherited_acl_credits(inode *dir, bool is_dir)
{
	posix_acl *acl = ext4_get_acl(dir, ACL_DEFAULT, false);
	if (is_error_ptr(acl))
		return int(ptr_error(acl));
	if (!acl)
		return 0;
	int one = ext4_xattr_set_credits(dir, ext4_acl_size(acl->count), XATTR_CREATE);
	posix_acl_drop(acl);
	/* A directory stores the list twice: as its default and as its access list. */
	return is_dir ? 2 * one : one;
}

} // namespace

inode *__ext4_new_inode(mnt_idmap *idmap, jbd2_journal_handle **hp, inode *dir, u32 mode,
			const hashed_name *name, u32 goal, const ext4_owner *owner, u32 flags,
			unsigned type, unsigned line, int credits)
{
	if (!dir || !dir->nlink)
		return error_ptr<inode>(-EPERM);
	super_block *sb = dir->sb;
	ext4_fs_info *s = EXT4_SB(sb);
	bool is_dir = mode_is_dir(mode);
	bool ea_inode = flags & EXT4_EA_INODE_FL;
	int err = ext4_emergency_check(sb);
	if (err)
		return error_ptr<inode>(err);
	inode *i = new_inode(sb);
	if (!i)
		return error_ptr<inode>(-ENOMEM);
	ext4_incore_inode *ei = EXT4_I(i);
	if (owner) {
		i->mode = u16(mode);
		i->uid = owner->uid;
		i->gid = owner->gid;
	} else if (s->mount_opt & EXT4_OPT_GRPID) {
		/* BSD groups: the directory's group, whatever its set-group-id bit. */
		i->uid = current_cred()->fsuid;
		i->gid = dir->gid;
		i->mode = u16(mode);
	} else {
		inode_init_owner(idmap, i, dir, mode);
	}
	new_inode_handle nh = {*hp, dir, type, line, credits};
	if (!nh.h && s->journal && !ea_inode) {
		int acl = inherited_acl_credits(dir, is_dir);
		if (acl < 0) {
			iput(i);
			return error_ptr<inode>(acl);
		}
		nh.credits += acl;
	}
	/* The goal setting (for testing) fixes the group and the first bit tried. */
	u32 first_bit = 0;
	int picked;
	u32 inodes = le32_to_cpu(s->es->inodes_count);
	u32 want = s->inode_goal ? s->inode_goal : goal;
	if (want && want <= inodes) {
		picked = int((want - 1) / s->inodes_per_group);
		first_bit = (want - 1) % s->inodes_per_group;
	} else {
		picked = is_dir ? ext4_pick_group_spread(sb, dir, name, false)
				: ext4_pick_group_near(sb, dir);
	}
	EXT4_I(dir)->i_last_alloc_group = picked < 0 ? ~0u : u32(picked);
	if (picked < 0) {
		iput(i);
		return error_ptr<inode>(-ENOSPC);
	}
	u32 start = u32(picked);
	int bit = -ENOSPC;
	u32 group = start;
	for (u32 n = 0; n < s->groups_count; n++) {
		group = (start + n) % s->groups_count;
		bit = take_inode_bit(&nh, sb, group, is_dir, n ? 0 : first_bit);
		if (bit != -ENOSPC)
			break;
	}
	*hp = nh.h;
	jbd2_journal_handle *h = nh.h;
	if (bit < 0) {
		iput(i);
		return error_ptr<inode>(bit);
	}
	s->free_inodes--;
	if (is_dir)
		s->dirs++;
	i->ino = u64(group) * s->inodes_per_group + u32(bit) + 1;
	i->blocks = 0;
	i->size = 0;
	timespec64 now = current_time(i);
	i->atime_sec = i->mtime_sec = i->ctime_sec = now.tv_sec;
	i->atime_nsec = i->mtime_nsec = i->ctime_nsec = u32(now.tv_nsec);
	ei->i_crtime = now.tv_sec;
	ei->i_crtime_nsec = u32(now.tv_nsec);
	ei->i_disksize = 0;
	ei->i_dtime = 0;
	ei->i_file_acl = 0;
	ei->i_block_group = group;
	ei->i_last_alloc_group = ~0u;
	ei->i_projid = ext4_has_ro_compat(s, EXT4_RO_COMPAT_PROJECT) &&
			       (EXT4_I(dir)->i_flags & EXT4_PROJINHERIT_FL)
			   ? EXT4_I(dir)->i_projid
			   : 0;
	ei->i_flags = (EXT4_I(dir)->i_flags & (is_dir              ? EXT4_FL_INHERIT_DIR
					       : mode_is_reg(mode) ? EXT4_FL_INHERIT_REG
								   : EXT4_FL_INHERIT_OTHER)) |
		      flags;
	memset(ei->i_data, 0, sizeof(ei->i_data));
	if (ext4_has_incompat(s, EXT4_INCOMPAT_EXTENTS) &&
	    (mode_is_reg(mode) || is_dir || mode_is_lnk(mode))) {
		ei->i_flags |= EXT4_EXTENTS_FL;
		auto *eh = reinterpret_cast<ext4_disk_extent_header *>(ei->i_data);
		eh->eh_magic = cpu_to_le16(EXT4_EXT_MAGIC);
		eh->eh_max = cpu_to_le16(4);
	}
	ei->i_extra_isize = s->inode_size > EXT4_GOOD_OLD_INODE_SIZE ? u16(s->want_extra_isize) : 0;
	ext4_apply_inode_flags(i, ei->i_flags);
	if (i->flags & INODE_F_SYNC)
		ext4_handle_sync(h);
	ei->i_state_flags = EXT4_STATE_NEW;
	/* A new file's first small write, or a new directory's entries, may stay in the inode. */
	if (ext4_has_incompat(s, EXT4_INCOMPAT_INLINE_DATA) && (mode_is_reg(mode) || is_dir) &&
	    !(ei->i_flags & EXT4_ENCRYPT_FL) && (is_dir || !(ei->i_flags & EXT4_EA_INODE_FL)) &&
	    ei->i_extra_isize)
		ei->i_state_flags |= EXT4_STATE_MAY_INLINE_DATA;
	i->generation = get_random_u32();
	if (ext4_has_metadata_csum(s)) {
		le32 le_ino = cpu_to_le32(u32(i->ino));
		le32 gen = cpu_to_le32(i->generation);
		u32 seed = crc32c(s->csum_seed, &le_ino, 4);
		ei->i_csum_seed = crc32c(seed, &gen, 4);
	}
	set_nlink(i, 1);
	err = insert_inode_locked(i);
	if (err) {
		ext4_error(sb, "failed to insert inode %llu: doubly allocated?",
			   (unsigned long long)i->ino);
		ext4_mark_group_bitmap_corrupted(sb, group, EXT4_GROUP_INFO_IBITMAP_CORRUPT);
		make_bad_inode(i);
		iput(i);
		return error_ptr<inode>(-EIO);
	}
	/* The directory's default ACL: the new inode's lists and mode. */
	err = ea_inode ? 0 : ext4_init_acl(i, dir);
	ext4_note_fsync_tid(h, ei, true);
	if (!err)
		err = ext4_mark_inode_dirty(h, i);
	if (err) {
		clear_nlink(i);
		unlock_new_inode(i);
		iput(i);
		return error_ptr<inode>(err);
	}
	return i;
}

void ext4_free_inode(jbd2_journal_handle *h, inode *i)
{
	super_block *sb = i->sb;
	if (!sb) {
		printk(KERN_ERR "EXT4-fs: %s:%d: inode on nonexistent device\n", __func__,
		       __LINE__);
		return;
	}
	ext4_fs_info *s = EXT4_SB(sb);
	u32 group = u32((i->ino - 1) / s->inodes_per_group);
	u32 bit = u32((i->ino - 1) % s->inodes_per_group);
	bool dir = mode_is_dir(i->mode);
	if (atomic_read(&i->refcount) > 1) {
		ext4_msg(sb, KERN_ERR, "%s:%d: inode #%llu: count=%d", __func__, __LINE__,
			 (unsigned long long)i->ino, atomic_read(&i->refcount));
		return;
	}
	if (i->nlink) {
		ext4_msg(sb, KERN_ERR, "%s:%d: inode #%llu: nlink=%d", __func__, __LINE__,
			 (unsigned long long)i->ino, int(i->nlink));
		return;
	}
	bool exists = i->ino >= s->first_ino && i->ino <= le32_to_cpu(s->es->inodes_count);
	if (exists) {
		/* The slot reads as deleted: no links, a deletion time. A time below the inode
		 * count would read as the next link of an orphan chain (and 0 as a live inode),
		 * so a clock still near the epoch records the inode count instead. */
		u32 now = u32(ktime_get_real_seconds()), floor = le32_to_cpu(s->es->inodes_count);
		EXT4_I(i)->i_dtime = now > floor ? now : floor;
		(void)ext4_mark_inode_dirty(h, i);
	}
	/* The in-memory state goes before anything below can fail. */
	ext4_clear_evicted_inode(i);
	if (!exists) {
		ext4_error(sb, "reserved or nonexistent inode %lu", (unsigned long)i->ino);
		return;
	}
	buffer_head *bh = ext4_read_inode_bitmap(sb, group);
	if (is_error_ptr(bh))
		return;
	ext4_group_state *grp = ext4_group_state_lookup(sb, group);
	if (!(s->mount_state & EXT4_STATE_FC_REPLAY) &&
	    (!grp || test_bit(EXT4_GROUP_IBITMAP_CORRUPT_BIT, &grp->bb_state))) {
		/* A group whose bitmap is not to be trusted keeps the bit. */
		brelse(bh);
		return;
	}
	buffer_head *gdp_bh = nullptr;
	ext4_disk_group_desc *d = ext4_get_group_desc(sb, group, &gdp_bh);
	int err = ext4_journal_get_write_access(h, sb, bh, EXT4_TRIGGER_NONE);
	if (!err)
		err = d ? ext4_journal_get_write_access(h, sb, gdp_bh, EXT4_TRIGGER_NONE) : -ESRCH;
	if (err) {
		ext4_std_error(sb, err);
		brelse(bh);
		return;
	}
	u8 *map = reinterpret_cast<u8 *>(bh->b_addr);
	ext4_group_lock(sb, group);
	if (bit_test(map, bit)) {
		bit_clear(map, bit);
		set_split16(&d->free_inodes_count_lo, &d->free_inodes_count_hi,
			    ext4_free_inodes_count(s, d) + 1, s);
		if (dir)
			set_split16(&d->used_dirs_count_lo, &d->used_dirs_count_hi,
				    ext4_used_dirs_count(s, d) - 1, s);
		ext4_inode_bitmap_csum_store(s, d, map);
		ext4_group_desc_csum_store(s, group, d);
		s->free_inodes++;
		if (dir)
			s->dirs--;
		if (ext4_flex_group *fg = ext4_flex_group_of(s, group)) {
			atomic_inc(&fg->free_inodes);
			if (dir)
				atomic_dec(&fg->used_dirs);
		}
	} else {
		ext4_group_unlock(sb, group);
		ext4_error(sb, "bit already cleared for inode %lu", (unsigned long)i->ino);
		ext4_mark_group_bitmap_corrupted(sb, group, EXT4_GROUP_INFO_IBITMAP_CORRUPT);
		brelse(bh);
		return;
	}
	ext4_group_unlock(sb, group);
	(void)ext4_handle_dirty_metadata(h, nullptr, bh);
	(void)ext4_handle_dirty_metadata(h, nullptr, gdp_bh);
	brelse(bh);
}

/*
 * An inode of the orphan chain, read and checked: a number within the volume whose bitmap bit
 * is set, an inode that is not bad, truncatable while it has links, whose next link lies
 * within the volume. A bad entry is reported with what was found and given up without freeing
 * anything (-EFSCORRUPTED).
 */
inode *ext4_orphan_get(super_block *sb, u32 ino)
{
	ext4_fs_info *s = EXT4_SB(sb);
	u32 max_ino = le32_to_cpu(s->es->inodes_count);
	buffer_head *bitmap = nullptr;
	inode *i = nullptr;
	u32 bit = 0;
	if (ino < s->first_ino || ino > max_ino)
		goto bad;
	bit = (ino - 1) % s->inodes_per_group;
	bitmap = ext4_read_inode_bitmap(sb, (ino - 1) / s->inodes_per_group);
	if (is_error_ptr(bitmap)) {
		bitmap = nullptr;
		goto bad;
	}
	if (!bit_test(reinterpret_cast<const u8 *>(bitmap->b_addr), bit))
		goto bad;
	i = __ext4_iget(sb, ino, EXT4_IGET_ORPHAN, __func__, __LINE__);
	if (is_error_ptr(i)) {
		int err = int(ptr_error(i));
		__ext4_error(sb, __func__, __LINE__, false, err, 0,
			     "couldn't read orphan inode %lu (err %d)", (unsigned long)ino, err);
		brelse(bitmap);
		return i;
	}
	if ((i->nlink && !ext4_truncatable(i)) || is_bad_inode(i) || EXT4_I(i)->i_dtime > max_ino)
		goto bad;
	brelse(bitmap);
	return i;
bad:
	ext4_error(sb, "bad orphan inode %lu", (unsigned long)ino);
	if (bitmap)
		printk(KERN_ERR "ext4_test_bit(bit=%d, block=%llu) = %d\n", int(bit),
		       (unsigned long long)bitmap->b_blocknr,
		       int(bit_test(reinterpret_cast<const u8 *>(bitmap->b_addr), bit)));
	if (i) {
		printk(KERN_ERR "is_bad_inode(inode)=%d\n", int(is_bad_inode(i)));
		printk(KERN_ERR "NEXT_ORPHAN(inode)=%u\n", EXT4_I(i)->i_dtime);
		printk(KERN_ERR "max_ino=%lu\n", (unsigned long)max_ino);
		printk(KERN_ERR "i_nlink=%u\n", i->nlink);
		/* Nothing of it is freed by its release. */
		if (!i->nlink)
			i->blocks = 0;
		iput(i);
	}
	brelse(bitmap);
	return error_ptr<inode>(-EFSCORRUPTED);
}

u64 ext4_sum_free_inodes(super_block *sb)
{
	ext4_fs_info *s = EXT4_SB(sb);
	u64 n = 0;
	for (u32 g = 0; g < s->groups_count; g++)
		if (ext4_disk_group_desc *d = ext4_get_group_desc(sb, g, nullptr))
			n += ext4_free_inodes_count(s, d);
	return n;
}

u64 ext4_sum_used_dirs(super_block *sb)
{
	ext4_fs_info *s = EXT4_SB(sb);
	u64 n = 0;
	for (u32 g = 0; g < s->groups_count; g++)
		if (ext4_disk_group_desc *d = ext4_get_group_desc(sb, g, nullptr))
			n += ext4_used_dirs_count(s, d);
	return n;
}

} // extern "C"
