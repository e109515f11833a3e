/*
 * ext4 inodes: where an inode lies in its table, its checksum and the
 * decoding of its fields (times, sizes, block counts, device numbers),
 * reading an inode with its checks; the block mapping that translates file
 * blocks through the extent tree or the block-pointer map, the buffer
 * callback and metadata block getters built on it, and the mapping
 * operations of regular files (reads through multi-page requests, bmap).
 */
#include "ext4.h"
#include "ext4_inline.h"
#include "../buffer_internal.h"

#include <norva/mm_types.h>
#include <norva/readahead.h>

#include <asm/current.h>
#include <norva/blkdev.h>
#include <norva/crc32c.h>
#include <norva/dev_number.h>
#include <norva/err.h>
#include <norva/errno.h>
#include <norva/file.h>
#include <norva/ioctl.h>
#include <norva/iomap_report.h>
#include <norva/jbd2.h>
#include <norva/migrate.h>
#include <norva/kernel.h>
#include <norva/page_cache.h>
#include <norva/mm.h>
#include <norva/printk.h>
#include <norva/sched.h>
#include <norva/string.h>
#include <norva/uidgid.h>
#include <norva/writeback.h>

extern "C" {

s64 ext4_disk_size_of(const ext4_disk_inode *raw, bool large)
{
	u64 size = le32_to_cpu(raw->size_lo);
	if (large)
		size |= u64(le32_to_cpu(raw->size_high)) << 32;
	return s64(size);
}

s64 ext4_inode_time_decode(le32 seconds, const le32 *extra, u32 *nsec)
{
	s64 t = s32(le32_to_cpu(seconds));
	*nsec = 0;
	if (extra) {
		u32 e = le32_to_cpu(*extra);
		t += s64(e & 3) << 32;
		*nsec = e >> 2;
	}
	return t;
}

void ext4_inode_dev_decode(const ext4_disk_inode *raw, u32 *major, u32 *minor)
{
	u32 w0 = le32_to_cpu(raw->block[0]);
	if (w0) {
		*major = (w0 >> 8) & 0xff;
		*minor = w0 & 0xff;
		return;
	}
	u32 w1 = le32_to_cpu(raw->block[1]);
	*major = (w1 >> 8) & 0xfff;
	*minor = (w1 & 0xff) | ((w1 >> 12) & 0xfff00);
}

u32 ext4_inode_checksum(const ext4_fs_info *s, const ext4_disk_inode *raw, u32 slot_size, u32 seed)
{
	(void)s;
	const u8 *p = reinterpret_cast<const u8 *>(raw);
	u16 zero = 0;
	u32 c = crc32c(seed, p, 124);
	c = crc32c(c, &zero, 2);
	c = crc32c(c, p + 126, 2);
	if (slot_size > EXT4_GOOD_OLD_INODE_SIZE) {
		u32 extra = le16_to_cpu(raw->extra_isize);
		c = crc32c(c, p + 128, 2);
		if (extra >= 4) {
			c = crc32c(c, &zero, 2);
			c = crc32c(c, p + 132, slot_size - 132);
		} else {
			c = crc32c(c, p + 130, slot_size - 130);
		}
	}
	return c;
}

} // extern "C"

namespace
{

/* Where inode ino lies: its table block (returned) and its place in it; 0 on a refusal. */
int inode_loc_block(super_block *sb, u64 ino, ext4_iloc *iloc, u64 *block,
		    ext4_disk_group_desc **desc)
{
	ext4_fs_info *s = EXT4_SB(sb);
	iloc->bh = nullptr;
	if (ino < 2 || ino > le32_to_cpu(s->es->inodes_count))
		return -EUCLEAN;
	u32 group = u32((ino - 1) / s->inodes_per_group);
	ext4_disk_group_desc *d = ext4_get_group_desc(sb, group, nullptr);
	if (!d)
		return -EIO;
	u32 index = u32((ino - 1) % s->inodes_per_group);
	*block = ext4_inode_table(s, d) + index / s->inodes_per_block;
	*desc = d;
	iloc->offset = (index % s->inodes_per_block) * s->inode_size;
	iloc->block_group = group;
	if (*block <= s->first_data_block || *block >= s->blocks_count) {
		ext4_error(sb, "Invalid inode table block %llu in block_group %u",
			   (unsigned long long)*block, group);
		return -EUCLEAN;
	}
	return 0;
}

} // namespace

extern "C" {

int ext4_get_inode_loc_noio(inode *i, ext4_iloc *iloc)
{
	u64 block;
	ext4_disk_group_desc *d;
	TRY(inode_loc_block(i->sb, i->ino, iloc, &block, &d));
	buffer_head *bh = buffer_find_get_block(i->sb->bdev, block, ext4_block_size(i->sb));
	if (!bh)
		return -EAGAIN;
	if (!buffer_uptodate(bh)) {
		brelse(bh);
		return -EAGAIN;
	}
	iloc->bh = bh;
	return 0;
}

int ext4_get_inode_loc(inode *i, ext4_iloc *iloc)
{
	u64 failed = 0;
	int err = __ext4_get_inode_loc(i->sb, i->ino, i, iloc, &failed);
	if (err == -EIO)
		__ext4_error_inode(i, "ext4_get_inode_loc", __LINE__, failed, -EIO,
				   "unable to read itable block");
	return err;
}

int __ext4_get_inode_loc_noinmem(inode *i, ext4_iloc *iloc)
{
	u64 failed = 0;
	int err = __ext4_get_inode_loc(i->sb, i->ino, nullptr, iloc, &failed);
	if (err == -EIO)
		__ext4_error_inode(i, "__ext4_get_inode_loc_noinmem", __LINE__, failed, -EIO,
				   "unable to read itable block");
	return err;
}

} // extern "C"

namespace
{

int ext4_encode_disk_inode(inode *i, ext4_disk_inode *raw);

/*
 * The in-memory short cut: when no other inode of the table block is in use (by the cached
 * inode bitmap), the block is built from i alone instead of read. The buffer is locked.
 */
bool inode_block_from_memory(inode *i, const ext4_disk_group_desc *d, buffer_head *bh,
			     const ext4_iloc *iloc)
{
	ext4_fs_info *s = EXT4_SB(i->sb);
	ext4_incore_inode *ei = EXT4_I(i);
	/* The slot's attribute area and inline data live only on disk. */
	if (ei->i_state_flags & EXT4_STATE_XATTR || ei->i_flags & EXT4_INLINE_DATA_FL)
		return false;
	buffer_head *map_bh =
	    buffer_find_get_block(i->sb->bdev, ext4_inode_bitmap(s, d), ext4_block_size(i->sb));
	if (!map_bh)
		return false;
	bool free = buffer_uptodate(map_bh);
	u32 index = u32((i->ino - 1) % s->inodes_per_group);
	u32 start = index & ~(s->inodes_per_block - 1);
	const u8 *map = reinterpret_cast<const u8 *>(map_bh->b_addr);
	for (u32 k = start; free && k < start + s->inodes_per_block; k++)
		if (k != index && ext4_bits::bit_test(map, k))
			free = false;
	brelse(map_bh);
	if (!free)
		return false;
	memset(bh->b_addr, 0, ext4_block_size(i->sb));
	if (!(ei->i_state_flags & EXT4_STATE_NEW))
		(void)ext4_encode_disk_inode(
		    i, reinterpret_cast<ext4_disk_inode *>(bh->b_addr + iloc->offset));
	buffer_set(bh, BH_uptodate);
	return true;
}

} // namespace

extern "C" {

int __ext4_get_inode_loc(super_block *sb, u64 ino, inode *in_memory, ext4_iloc *iloc, u64 *failed)
{
	ext4_fs_info *s = EXT4_SB(sb);
	u64 block;
	ext4_disk_group_desc *d;
	TRY(inode_loc_block(sb, ino, iloc, &block, &d));
	buffer_head *bh =
	    bdev_getblk(sb->bdev, block, ext4_block_size(sb), GFP_NOFS | __GFP_NOFAIL);
	if (!bh)
		return -ENOMEM;
	if (buffer_uptodate(bh)) {
		iloc->bh = bh;
		return 0;
	}
	buffer_lock(bh);
	if (buffer_uptodate(bh) || (in_memory && inode_block_from_memory(in_memory, d, bh, iloc))) {
		unlock_buffer(bh);
		iloc->bh = bh;
		return 0;
	}
	/* Read ahead the following table blocks of the group, up to its used part. */
	blk_submit_plug plug;
	blk_start_plug(&plug);
	u32 ra = s->inode_readahead_blks;
	if (ra) {
		u64 table = ext4_inode_table(s, d);
		u64 start = block & ~u64(ra - 1);
		if (start < table)
			start = table;
		u32 used = s->inodes_per_group;
		if (ext4_group_desc_csum_enabled(s)) {
			u32 unused = le16_to_cpu(d->itable_unused_lo);
			if (s->desc_size >= EXT4_DESC_SIZE_64)
				unused |= u32(le16_to_cpu(d->itable_unused_hi)) << 16;
			used -= min(unused, used);
		}
		u64 end = min<u64>(start + ra, table + used / s->inodes_per_block);
		for (u64 b = start; b <= end && b < table + s->itb_per_group; b++)
			if (b != block)
				ext4_sb_breadahead_unmovable(sb, b);
	}
	int err = ext4_read_bh(bh, 0, nullptr, false);
	blk_finish_plug(&plug);
	if (!err) {
		buffer_wait(bh);
		if (!buffer_uptodate(bh))
			err = -EIO;
	}
	if (err) {
		if (failed)
			*failed = block;
		brelse(bh);
		return -EIO;
	}
	iloc->bh = bh;
	return 0;
}

} // extern "C"

namespace
{

bool ext4_is_fast_symlink_inode(const ext4_fs_info *s, inode *i)
{
	ext4_incore_inode *ei = EXT4_I(i);
	if (ext4_has_incompat(s, EXT4_INCOMPAT_EA_INODE))
		return mode_is_lnk(i->mode) && i->size > 0 && i->size < 60;
	u64 ea = ei->i_file_acl ? u64(s->cluster_ratio) << (i->sb->blocksize_bits - 9) : 0;
	return mode_is_lnk(i->mode) && !(ei->i_flags & EXT4_INLINE_DATA_FL) && i->blocks - ea == 0;
}

} // namespace

void ext4_apply_inode_flags(inode *i, u32 flags)
{
	u32 f = 0;
	if (flags & EXT4_SYNC_FL)
		f |= INODE_F_SYNC;
	if (flags & EXT4_APPEND_FL)
		f |= INODE_F_APPEND;
	if (flags & EXT4_IMMUTABLE_FL)
		f |= INODE_F_IMMUTABLE;
	if (flags & EXT4_NOATIME_FL)
		f |= INODE_F_NOATIME;
	if (flags & EXT4_DIRSYNC_FL)
		f |= INODE_F_DIRSYNC;
	inode_set_flags(i, f,
			INODE_F_SYNC | INODE_F_APPEND | INODE_F_IMMUTABLE | INODE_F_NOATIME |
			    INODE_F_DIRSYNC);
}

namespace
{

/*
 * What the caller asked for against what the inode is: attribute inodes only where attribute
 * values are read (and never carrying attributes themselves), bad inodes only on request.
 */
int ext4_check_loaded_inode(inode *i, unsigned flags)
{
	ext4_incore_inode *ei = EXT4_I(i);
	const char *problem = nullptr;
	if (flags & EXT4_IGET_EA_INODE) {
		if (!(ei->i_flags & EXT4_EA_INODE_FL))
			problem = "missing EA_INODE flag";
		else if ((ei->i_state_flags & EXT4_STATE_XATTR) || ei->i_file_acl)
			problem = "ea_inode with extended attributes";
	} else if ((ei->i_flags & EXT4_EA_INODE_FL) &&
		   !(flags & (EXT4_IGET_SPECIAL | EXT4_IGET_ORPHAN))) {
		/* The orphan walk and the volume's own inodes may meet one being released. */
		if (flags & EXT4_IGET_HANDLE)
			return -ESTALE;
		problem = "unexpected EA_INODE flag";
	}
	if (!problem && is_bad_inode(i) && !(flags & EXT4_IGET_BAD))
		problem = "unexpected bad inode w/o EXT4_IGET_BAD";
	if (!problem)
		return 0;
	ext4_error_inode(i, 0, "%s", problem);
	return -EUCLEAN;
}

} // namespace

extern "C" {

inode *__ext4_iget(super_block *sb, u64 ino, unsigned flags, const char *function, unsigned line)
{
	(void)function;
	(void)line;
	ext4_fs_info *s = EXT4_SB(sb);
	ext4_disk_super *es = s->es;
	bool bad_number = ino < 2 || ino > le32_to_cpu(es->inodes_count);
	if (!(flags & EXT4_IGET_SPECIAL))
		bad_number = bad_number || (ino != EXT4_ROOT_INO && ino < s->first_ino) ||
			     ino == le32_to_cpu(es->usr_quota_inum) ||
			     ino == le32_to_cpu(es->grp_quota_inum) ||
			     ino == le32_to_cpu(es->prj_quota_inum) ||
			     ino == le32_to_cpu(es->orphan_file_inum);
	if (bad_number) {
		if (flags & EXT4_IGET_HANDLE)
			return error_ptr<inode>(-ESTALE);
		__ext4_error(sb, function, line, false, -EUCLEAN, 0,
			     "inode #%lu: comm %s: iget: illegal inode #", (unsigned long)ino,
			     current->comm);
		return error_ptr<inode>(-EUCLEAN);
	}
	inode *i = iget_locked(sb, ino);
	if (!i)
		return error_ptr<inode>(-ENOMEM);
	if (!(i->state & I_STATE_NEW)) {
		int err = ext4_check_loaded_inode(i, flags);
		if (err) {
			iput(i);
			return error_ptr<inode>(err);
		}
		return i;
	}
	ext4_incore_inode *ei = EXT4_I(i);
	ext4_iloc iloc = {};
	u64 failed = 0;
	int err = __ext4_get_inode_loc(sb, ino, nullptr, &iloc, &failed);
	if (err) {
		if (err == -EIO)
			__ext4_error_inode(i, function, line, failed, -EIO,
					   "unable to read itable block");
		iget_failed(i);
		return error_ptr<inode>(err);
	}
	auto *raw = reinterpret_cast<ext4_disk_inode *>(iloc.bh->b_addr + iloc.offset);
	u32 slot = s->inode_size;
	auto fail = [&](int e) {
		brelse(iloc.bh);
		iget_failed(i);
		return error_ptr<inode>(e);
	};
	if ((flags & EXT4_IGET_HANDLE) && !raw->links_count.raw && !raw->mode.raw)
		return fail(-ESTALE);
	if (slot > EXT4_GOOD_OLD_INODE_SIZE) {
		u32 extra = le16_to_cpu(raw->extra_isize);
		if (EXT4_GOOD_OLD_INODE_SIZE + extra > slot || (extra & 3)) {
			ext4_error_inode(i, 0, "iget: bad extra_isize %u (inode size %u)", extra,
					 slot);
			return fail(-EUCLEAN);
		}
		ei->i_extra_isize = u16(extra);
	} else {
		ei->i_extra_isize = 0;
	}
	if (ext4_has_metadata_csum(s)) {
		le32 le_ino = cpu_to_le32(u32(ino));
		u32 seed = crc32c(s->csum_seed, &le_ino, 4);
		ei->i_csum_seed = crc32c(seed, &raw->generation, 4);
		if (!le32_to_cpu(es->creator_os)) {
			u32 computed = ext4_inode_checksum(s, raw, slot, ei->i_csum_seed);
			u32 stored = le16_to_cpu(raw->checksum_lo);
			bool has_hi = slot > EXT4_GOOD_OLD_INODE_SIZE && ei->i_extra_isize >= 4;
			if (has_hi)
				stored |= u32(le16_to_cpu(raw->checksum_hi)) << 16;
			else
				computed &= 0xFFFF;
			/* Fast-commit replay reads slots that no image has filled yet. */
			if (computed != stored && !(s->mount_state & EXT4_STATE_FC_REPLAY)) {
				__ext4_error_inode(i, function, line, 0, -EBADMSG,
						   "iget: checksum invalid");
				return fail(-EBADMSG);
			}
		}
	}
	i->mode = le16_to_cpu(raw->mode);
	u32 uid = le16_to_cpu(raw->uid_lo) | (u32(le16_to_cpu(raw->uid_high)) << 16);
	u32 gid = le16_to_cpu(raw->gid_lo) | (u32(le16_to_cpu(raw->gid_high)) << 16);
	i->uid = make_kuid(&init_user_ns, uid);
	i->gid = make_kgid(&init_user_ns, gid);
	set_nlink(i, le16_to_cpu(raw->links_count));
	ei->i_dtime = le32_to_cpu(raw->dtime);
	ei->i_dir_start_lookup = 0;
	if (!i->nlink && ino != EXT4_BOOT_LOADER_INO && !(flags & EXT4_IGET_ORPHAN)) {
		if (flags & EXT4_IGET_SPECIAL) {
			ext4_error_inode(i, 0, "iget: special inode unallocated");
			return fail(-EUCLEAN);
		}
		return fail(-ESTALE);
	}
	ei->i_flags = le32_to_cpu(raw->flags);
	ext4_apply_inode_flags(i, ei->i_flags);
	err = ext4_iget_extra_inode(i, raw);
	if (err)
		return fail(err);
	if ((ei->i_flags & EXT4_INLINE_DATA_FL) && (ei->i_flags & EXT4_EXTENTS_FL)) {
		ext4_error_inode(i, 0, "inode has both inline data and extents flags");
		return fail(-EUCLEAN);
	}
	u64 blocks = le32_to_cpu(raw->blocks_lo);
	if (ext4_has_ro_compat(s, EXT4_RO_COMPAT_HUGE_FILE)) {
		blocks |= u64(le16_to_cpu(raw->blocks_high)) << 32;
		if (ei->i_flags & EXT4_HUGE_FILE_FL)
			blocks <<= sb->blocksize_bits - 9;
	}
	i->blocks = blocks;
	ei->i_file_acl = le32_to_cpu(raw->file_acl_lo);
	if (ext4_has_incompat(s, EXT4_INCOMPAT_64BIT))
		ei->i_file_acl |= u64(le16_to_cpu(raw->file_acl_high)) << 32;
	bool large = mode_is_reg(i->mode) || ext4_has_incompat(s, EXT4_INCOMPAT_LARGEDIR);
	s64 size = ext4_disk_size_of(raw, large);
	s64 limit = (ei->i_flags & EXT4_EXTENTS_FL) ? sb->maxbytes : s64(s->bitmap_maxbytes);
	if (size < 0 || size > limit) {
		ext4_error_inode(i, 0, "iget: bad i_size value: %lld", (long long)size);
		return fail(-EUCLEAN);
	}
	if (!ext4_has_compat(s, EXT4_COMPAT_DIR_INDEX) && ext4_has_metadata_csum(s) &&
	    (ei->i_flags & EXT4_INDEX_FL)) {
		ext4_error_inode(i, 0,
				 "iget: Dir with htree data on filesystem without dir_index "
				 "feature.");
		return fail(-EUCLEAN);
	}
	ei->i_disksize = u64(size);
	i->size = size;
	i->generation = le32_to_cpu(raw->generation);
	ei->i_block_group = iloc.block_group;
	ei->i_last_alloc_group = ~0u;
	for (int k = 0; k < EXT4_N_BLOCKS; k++)
		ei->i_data[k] = raw->block[k];
	/* Timestamps: the extra words exist when the extra size reaches them. */
	u32 extra = ei->i_extra_isize;
	bool big = slot > EXT4_GOOD_OLD_INODE_SIZE;
	auto has = [&](u32 end) { return big && EXT4_GOOD_OLD_INODE_SIZE + extra >= end; };
	if (big && extra == 0)
		ei->i_extra_isize = 32;
	i->ctime_sec = ext4_inode_time_decode(raw->ctime, has(136) ? &raw->ctime_extra : nullptr,
					      &i->ctime_nsec);
	i->mtime_sec = ext4_inode_time_decode(raw->mtime, has(140) ? &raw->mtime_extra : nullptr,
					      &i->mtime_nsec);
	i->atime_sec = ext4_inode_time_decode(raw->atime, has(144) ? &raw->atime_extra : nullptr,
					      &i->atime_nsec);
	if (has(148))
		ei->i_crtime = ext4_inode_time_decode(
		    raw->crtime, has(152) ? &raw->crtime_extra : nullptr, &ei->i_crtime_nsec);
	ei->i_projid = ext4_has_ro_compat(s, EXT4_RO_COMPAT_PROJECT) && has(160)
			   ? le32_to_cpu(raw->projid)
			   : 0;
	if (ei->i_file_acl && !ext4_inode_block_range_valid(i, ei->i_file_acl, 1)) {
		ext4_error_inode(i, 0, "iget: bad extended attribute block %llu",
				 (unsigned long long)ei->i_file_acl);
		return fail(-EUCLEAN);
	}
	bool fast_link = ext4_is_fast_symlink_inode(s, i);
	if (!(ei->i_flags & EXT4_INLINE_DATA_FL) && (mode_is_reg(i->mode) || mode_is_dir(i->mode) ||
						     (mode_is_lnk(i->mode) && !fast_link))) {
		if (ei->i_flags & EXT4_EXTENTS_FL) {
			err = ext4_ext_check_inode(i);
			if (err)
				return fail(err);
		} else if (ino != le32_to_cpu(es->journal_inum)) {
			if (ext4_block_array_check(__func__, __LINE__, i, ei->i_data,
						   EXT4_N_BLOCKS))
				return fail(-EUCLEAN);
		}
	}
	if (mode_is_reg(i->mode)) {
		i->ops = &ext4_file_inode_operations;
		i->fops = &ext4_file_operations;
		i->data.ops = ext4_choose_mapping_ops(i);
	} else if (mode_is_dir(i->mode)) {
		i->ops = &ext4_dir_inode_operations;
		i->fops = &ext4_dir_operations;
		i->data.ops = &ext4_mapping_ops;
	} else if (mode_is_lnk(i->mode)) {
		if (ei->i_flags & (EXT4_IMMUTABLE_FL | EXT4_APPEND_FL)) {
			ext4_error_inode(i, 0,
					 "iget: immutable or append flags not allowed on "
					 "symlinks");
			return fail(-EUCLEAN);
		}
		if (ei->i_flags & EXT4_ENCRYPT_FL) {
			i->ops = &ext4_encrypted_symlink_inode_operations;
			i->data.ops = &ext4_mapping_ops;
		} else if (fast_link) {
			const char *body = reinterpret_cast<const char *>(ei->i_data);
			bool recovering =
			    (flags & EXT4_IGET_ORPHAN) || (s->mount_state & EXT4_STATE_ORPHAN_FS);
			if (recovering && i->nlink) {
				ext4_error_inode(i, 0, "invalid orphan symlink nlink %d",
						 int(i->nlink));
				return fail(-EUCLEAN);
			}
			if (!recovering &&
			    (i->size < 1 || i->size > 59 ||
			     strnlen(body, size_t(i->size) + 1) != size_t(i->size))) {
				ext4_error_inode(i, 0, "invalid fast symlink length %llu",
						 (unsigned long long)i->size);
				return fail(-EUCLEAN);
			}
			i->ops = &ext4_fast_symlink_inode_operations;
			i->cached_link = body;
			i->link_len = u32(i->size);
		} else {
			i->ops = &ext4_symlink_inode_operations;
			i->data.ops = &ext4_mapping_ops;
		}
	} else if (mode_is_chr(i->mode) || mode_is_blk(i->mode) || mode_is_fifo(i->mode) ||
		   mode_is_sock(i->mode)) {
		u32 major, minor;
		ext4_inode_dev_decode(raw, &major, &minor);
		init_special_inode(i, i->mode, dev_make(major, minor));
	} else if (ino == EXT4_BOOT_LOADER_INO) {
		make_bad_inode(i);
	} else {
		ext4_error_inode(i, 0, "iget: bogus i_mode (%o)", unsigned(i->mode));
		return fail(-EUCLEAN);
	}
	if ((ei->i_flags & EXT4_CASEFOLD_FL) && !ext4_has_incompat(s, EXT4_INCOMPAT_CASEFOLD)) {
		ext4_error_inode(i, 0, "casefold flag without casefold feature");
		return fail(-EUCLEAN);
	}
	if ((ei->i_flags & EXT4_ENCRYPT_FL) && ext4_block_size(sb) > 4096) {
		ext4_error_inode(i, 0, "encrypted inode with block size larger than page size");
		return fail(-EUCLEAN);
	}
	err = ext4_check_loaded_inode(i, flags);
	if (err == -ESTALE) {
		brelse(iloc.bh);
		unlock_new_inode(i);
		iput(i);
		return error_ptr<inode>(-ESTALE);
	}
	if (err)
		return fail(err);
	brelse(iloc.bh);
	unlock_new_inode(i);
	return i;
}

/* ---- Writing inodes ---- */

namespace
{

le32 time_extra(s64 sec, u32 nsec)
{
	return cpu_to_le32((nsec << 2) | (u32((sec - s64(s32(sec))) >> 32) & 3));
}

/*
 * Copies the in-memory inode into its slot (the whole slot zeroed first for a new inode). A
 * value the slot cannot hold (a block count past 32 bits without huge files, a project id
 * without the project feature) gives -EUCLEAN, and the slot is left as it was.
 */
int ext4_encode_disk_inode(inode *i, ext4_disk_inode *raw)
{
	ext4_fs_info *s = EXT4_SB(i->sb);
	ext4_incore_inode *ei = EXT4_I(i);
	if (((i->blocks >> 32) && !ext4_has_ro_compat(s, EXT4_RO_COMPAT_HUGE_FILE)) ||
	    (ei->i_projid && !ext4_has_ro_compat(s, EXT4_RO_COMPAT_PROJECT)))
		return -EUCLEAN;
	u32 slot = s->inode_size;
	if (ei->i_state_flags & EXT4_STATE_NEW) {
		memset(raw, 0, slot);
		if (slot > EXT4_GOOD_OLD_INODE_SIZE)
			raw->extra_isize = cpu_to_le16(ei->i_extra_isize);
		ei->i_state_flags &= ~EXT4_STATE_NEW;
	}
	/* A slot read with extra size 0 uses 32 bytes in memory: the slot takes them (nothing
	 * lives there, the attribute area follows the in-memory size). */
	if (slot > EXT4_GOOD_OLD_INODE_SIZE && !raw->extra_isize.raw && ei->i_extra_isize) {
		memset(reinterpret_cast<char *>(raw) + EXT4_GOOD_OLD_INODE_SIZE, 0,
		       ei->i_extra_isize);
		raw->extra_isize = cpu_to_le16(ei->i_extra_isize);
	}
	u32 extra = slot > EXT4_GOOD_OLD_INODE_SIZE ? le16_to_cpu(raw->extra_isize) : 0;
	bool big = slot > EXT4_GOOD_OLD_INODE_SIZE;
	auto has = [&](u32 end) { return big && EXT4_GOOD_OLD_INODE_SIZE + extra >= end; };
	raw->mode = cpu_to_le16(u16(i->mode));
	u32 uid = from_kuid(&init_user_ns, i->uid), gid = from_kgid(&init_user_ns, i->gid);
	raw->uid_lo = cpu_to_le16(u16(uid));
	raw->gid_lo = cpu_to_le16(u16(gid));
	raw->uid_high = cpu_to_le16(u16(uid >> 16));
	raw->gid_high = cpu_to_le16(u16(gid >> 16));
	raw->links_count = cpu_to_le16(u16(i->nlink));
	raw->size_lo = cpu_to_le32(u32(ei->i_disksize));
	raw->size_high = cpu_to_le32(u32(ei->i_disksize >> 32));
	raw->atime = cpu_to_le32(u32(i->atime_sec));
	raw->ctime = cpu_to_le32(u32(i->ctime_sec));
	raw->mtime = cpu_to_le32(u32(i->mtime_sec));
	if (has(136))
		raw->ctime_extra = time_extra(i->ctime_sec, i->ctime_nsec);
	if (has(140))
		raw->mtime_extra = time_extra(i->mtime_sec, i->mtime_nsec);
	if (has(144))
		raw->atime_extra = time_extra(i->atime_sec, i->atime_nsec);
	if (has(148))
		raw->crtime = cpu_to_le32(u32(ei->i_crtime));
	if (has(152))
		raw->crtime_extra = time_extra(ei->i_crtime, ei->i_crtime_nsec);
	raw->dtime = cpu_to_le32(ei->i_dtime);
	u64 blocks = i->blocks;
	u32 flags = ei->i_flags;
	raw->blocks_lo = cpu_to_le32(u32(blocks));
	if (ext4_has_ro_compat(s, EXT4_RO_COMPAT_HUGE_FILE))
		raw->blocks_high = cpu_to_le16(u16(blocks >> 32));

	raw->flags = cpu_to_le32(flags);
	raw->file_acl_lo = cpu_to_le32(u32(ei->i_file_acl));
	if (ext4_has_incompat(s, EXT4_INCOMPAT_64BIT))
		raw->file_acl_high = cpu_to_le16(u16(ei->i_file_acl >> 32));
	raw->generation = cpu_to_le32(i->generation);
	if (mode_is_chr(i->mode) || mode_is_blk(i->mode)) {
		u32 major = dev_major(i->rdev), minor = dev_minor(i->rdev);
		if (major < 256 && minor < 256) {
			raw->block[0] = cpu_to_le32((major << 8) | minor);
			raw->block[1] = {};
		} else {
			raw->block[0] = {};
			raw->block[1] =
			    cpu_to_le32((minor & 0xff) | (major << 8) | ((minor & ~0xffu) << 12));
		}
	} else {
		for (int k = 0; k < EXT4_N_BLOCKS; k++)
			raw->block[k] = ei->i_data[k];
	}
	if (has(160) && ext4_has_ro_compat(s, EXT4_RO_COMPAT_PROJECT))
		raw->projid = cpu_to_le32(ei->i_projid);
	ext4_inode_checksum_store(s, raw, ei->i_csum_seed);
	return 0;
}

} // namespace

extern "C" void ext4_inode_checksum_store(const ext4_fs_info *s, ext4_disk_inode *raw, u32 seed)
{
	if (!ext4_has_metadata_csum(s))
		return;
	u32 slot = s->inode_size;
	u32 c = ext4_inode_checksum(s, raw, slot, seed);
	raw->checksum_lo = cpu_to_le16(u16(c));
	if (slot > EXT4_GOOD_OLD_INODE_SIZE && le16_to_cpu(raw->extra_isize) >= 4)
		raw->checksum_hi = cpu_to_le16(u16(c >> 16));
}

namespace
{

} // namespace

int ext4_reserve_inode_write(jbd2_journal_handle *h, inode *i, ext4_iloc *iloc)
{
	int err = ext4_emergency_check(i->sb);
	if (err)
		return err;
	err = ext4_get_inode_loc(i, iloc);
	if (err)
		return err;
	err = ext4_journal_get_write_access(h, i->sb, iloc->bh, EXT4_TRIGGER_NONE);
	if (err) {
		brelse(iloc->bh);
		iloc->bh = nullptr;
	}
	return err;
}

int ext4_do_update_inode(jbd2_journal_handle *h, inode *i, ext4_iloc *iloc)
{
	auto *raw = reinterpret_cast<ext4_disk_inode *>(iloc->bh->b_addr + iloc->offset);
	buffer_lock(iloc->bh);
	/* What reaches the data: the size, the block count and the block area (the map's
	 * root, or inline data). */
	u32 size_lo = raw->size_lo.raw, size_high = raw->size_high.raw,
	    blocks_lo = raw->blocks_lo.raw;
	le32 area[EXT4_N_BLOCKS];
	memcpy(area, raw->block, sizeof(area));
	/* A slot that could not be encoded keeps its old content and is not logged. */
	int enc = ext4_encode_disk_inode(i, raw);
	bool data = size_lo != raw->size_lo.raw || size_high != raw->size_high.raw ||
		    blocks_lo != raw->blocks_lo.raw || memcmp(area, raw->block, sizeof(area));
	unlock_buffer(iloc->bh);
	if (enc) {
		ext4_error_inode(i, 0, "corrupted inode contents");
		brelse(iloc->bh);
		iloc->bh = nullptr;
		return enc;
	}
	ext4_note_fsync_tid(h, EXT4_I(i), data);
	ext4_fc_note_inode(h, i);
	int err = ext4_handle_dirty_metadata(h, nullptr, iloc->bh);
	brelse(iloc->bh);
	iloc->bh = nullptr;
	/* Without a journal the slot is written by the metadata sync of write-back. */
	if (!ext4_handle_valid(h) && !(EXT4_SB(i->sb)->mount_state & EXT4_STATE_FC_REPLAY)) {
		spin_lock(&i->lock);
		i->state |= I_DIRTY_META_BUFFERS;
		spin_unlock(&i->lock);
	}
	return err;
}

/* Grows the inode's extra fields to want bytes in its slot (iloc, under write access). */
int __ext4_expand_extra_isize(inode *i, u32 want, ext4_iloc *iloc, jbd2_journal_handle *h,
			      bool *no_expand)
{
	ext4_incore_inode *ei = EXT4_I(i);
	const u32 slot = EXT4_SB(i->sb)->inode_size;
	auto *raw = reinterpret_cast<ext4_disk_inode *>(iloc->bh->b_addr + iloc->offset);
	const u32 extra = le16_to_cpu(raw->extra_isize);
	if (EXT4_GOOD_OLD_INODE_SIZE + extra > slot || (extra & 3)) {
		ext4_error_inode(i, 0, "bad extra_isize %u (inode size %u)", extra, slot);
		return -EUCLEAN;
	}
	if (want < extra || want < 4 || want > slot - EXT4_GOOD_OLD_INODE_SIZE)
		return -EINVAL;
	char *area = reinterpret_cast<char *>(raw) + EXT4_GOOD_OLD_INODE_SIZE;
	if (!(ei->i_state_flags & EXT4_STATE_XATTR) ||
	    le32_to_cpu(*reinterpret_cast<const le32 *>(area + extra)) != EXT4_XATTR_MAGIC) {
		memset(area + extra, 0, want - extra);
		ei->i_extra_isize = u16(want);
		raw->extra_isize = cpu_to_le16(u16(want));
		return 0;
	}
	int err = ext4_expand_extra_isize_ea(i, want, raw, h);
	if (err)
		*no_expand = true;
	return err;
}

/* Grows the extra fields to the volume's wanted size when the handle and the attribute lock
 * allow it now; nothing is reported when they do not. */
static void try_expand_extra_isize(jbd2_journal_handle *h, inode *i, ext4_iloc *iloc)
{
	ext4_incore_inode *ei = EXT4_I(i);
	ext4_fs_info *s = EXT4_SB(i->sb);
	super_block *sb = i->sb;
	if (s->inode_size <= EXT4_GOOD_OLD_INODE_SIZE || ei->i_extra_isize >= s->want_extra_isize ||
	    (ei->i_state_flags & EXT4_STATE_NO_EXPAND) || !sb->root || !atomic_read(&sb->active))
		return;
	if (ext4_handle_valid(h) &&
	    jbd2_handle_extend(h, ext4_has_incompat(s, EXT4_INCOMPAT_EXTENTS) ? 24 : 12, 0))
		return;
	if (!down_write_trylock(&ei->xattr_sem))
		return;
	bool was = ei->i_state_flags & EXT4_STATE_NO_EXPAND, keep = false;
	ei->i_state_flags |= EXT4_STATE_NO_EXPAND;
	(void)__ext4_expand_extra_isize(i, s->want_extra_isize, iloc, h, &keep);
	if (!was && !keep)
		ei->i_state_flags &= ~EXT4_STATE_NO_EXPAND;
	up_write(&ei->xattr_sem);
}

int ext4_mark_inode_dirty_at(jbd2_journal_handle *h, inode *i, const char *function, unsigned line)
{
	ext4_iloc iloc = {};
	int err = ext4_reserve_inode_write(h, i, &iloc);
	if (!err)
		try_expand_extra_isize(h, i, &iloc);
	if (!err)
		err = ext4_do_update_inode(h, i, &iloc);
	if (err)
		__ext4_error_inode(i, function, line, 0, err, "mark_inode_dirty error");
	return err;
}

/* The VFS dirtied the inode (times, size): its slot is written under a handle of its own. */
void ext4_dirty_inode(inode *i, int flags)
{
	(void)flags;
	if ((i->sb->flags & SB_F_RDONLY) || EXT4_I(i)->i_logging_write)
		return;
	jbd2_journal_handle *h = ext4_journal_start(i, EXT4_HT_INODE, 2);
	if (is_error_ptr(h))
		return;
	(void)ext4_mark_inode_dirty(h, i);
	(void)ext4_journal_stop(h);
}

/*
 * Write-back of an inode: with a journal its slot is already logged, and an integrity
 * write-back of this one inode commits its last transaction; without one the metadata sync
 * operation writes the slot.
 */
int ext4_write_inode_request(inode *i, void *request)
{
	auto *req = static_cast<writeback_request *>(request);
	TRY(ext4_emergency_check(i->sb));
	jbd2_journal *j = EXT4_SB(i->sb)->journal;
	if (!j)
		return 0;
	if (ext4_handle_valid(current->journal_handle)) {
		dump_stack();
		return -EIO;
	}
	if (!req || req->integrity != WB_DATA_INTEGRITY || (req->flags & WBR_SYNC_CALL))
		return 0;
	return ext4_fc_run_commit(j, load_once(EXT4_I(i)->i_sync_tid));
}

/* The inode's metadata buffers and then its slot, on volumes without a journal. */
int ext4_sync_inode_metadata(inode *i)
{
	if (EXT4_SB(i->sb)->journal) {
		WARN_ON_ONCE(true);
		return -EUCLEAN;
	}
	metadata_buffer_list *list = EXT4_I(i)->i_meta_list;
	if (list)
		TRY(mmb_sync(list));
	ext4_iloc iloc = {};
	int err = ext4_get_inode_loc_noio(i, &iloc);
	if (err == -EAGAIN)
		return 0;
	if (err)
		return err;
	err = sync_dirty_buffer(iloc.bh);
	if (err) {
		__ext4_error_inode(i, __func__, __LINE__, iloc.bh->b_blocknr, -EIO,
				   "IO error syncing inode");
		err = -EIO;
	}
	brelse(iloc.bh);
	return err;
}

/* ---- Block mapping ---- */

namespace
{

/* A mapping that returned another length than its request now says: a warning, the returned
 * length stands. */
void map_length_check(inode *i, int ret, const ext4_map_request *map)
{
	if (ret > 0 && u32(ret) != map->m_len)
		WARN(true, "ES len assertion failed for inode %llu: retval %d != map->m_len %d",
		     (unsigned long long)i->ino, ret, int(map->m_len));
}

int map_tree_lookup(inode *i, ext4_map_request *map)
{
	return (EXT4_I(i)->i_flags & EXT4_EXTENTS_FL) ? ext4_ext_map_blocks(i, map)
						      : ext4_ind_map_blocks(i, map);
}

u32 map_status(const ext4_map_request *map)
{
	return (map->m_flags & EXT4_MAP_UNWRITTEN) ? ES_UNWRITTEN : ES_WRITTEN;
}

} // namespace

/*
 * The extent found was the last of its leaf and shorter than asked: the blocks after it are
 * looked up too, and a physically following extent of the same status joins it in the cache.
 */
int ext4_map_query_blocks_next_in_leaf(jbd2_journal_handle *, inode *i, ext4_map_request *map,
				       u32 asked)
{
	ext4_map_request next = {};
	next.m_lblk = map->m_lblk + map->m_len;
	next.m_len = asked - map->m_len;
	int first = int(map->m_len);
	int ret = map_tree_lookup(i, &next);
	if (ret <= 0) {
		ext4_es_cache_extent(i, map->m_lblk, map->m_len, map->m_pblk, map_status(map));
		return first;
	}
	map_length_check(i, ret, &next);
	if (next.m_pblk == map->m_pblk + map->m_len && map_status(&next) == map_status(map)) {
		map->m_len += u32(ret);
		ext4_es_cache_extent(i, map->m_lblk, map->m_len, map->m_pblk, map_status(map));
		return int(map->m_len);
	}
	ext4_es_cache_extent(i, map->m_lblk, map->m_len, map->m_pblk, map_status(map));
	return first;
}

/* The lookup step of a mapping, under the data-map lock held for reading. */
int ext4_map_query_blocks(jbd2_journal_handle *h, inode *i, ext4_map_request *map, unsigned)
{
	u32 asked = map->m_len;
	int ret = map_tree_lookup(i, map);
	if (ret < 0)
		return ret;
	if (ret == 0) {
		/* The extent walk caches the hole it found; the block map's is cached here. */
		if (map->m_len && !(EXT4_I(i)->i_flags & EXT4_EXTENTS_FL))
			map->m_len = min(map->m_len, ext4_ext_cache_hole(i, map->m_lblk,
									 map->m_lblk, map->m_len));
		map->m_seq = load_once(EXT4_I(i)->i_es_seq);
		return 0;
	}
	map_length_check(i, ret, map);
	if (!(map->m_flags & EXT4_MAP_LAST_IN_LEAF) || map->m_len >= asked)
		ext4_es_cache_extent(i, map->m_lblk, map->m_len, map->m_pblk, map_status(map));
	else
		ret = ext4_map_query_blocks_next_in_leaf(h, i, map, asked);
	map->m_seq = load_once(EXT4_I(i)->i_es_seq);
	return ret;
}

/* The allocation step of a mapping, under the data-map lock held for writing. */
int ext4_map_create_blocks(jbd2_journal_handle *h, inode *i, ext4_map_request *map, unsigned flags)
{
	ext4_incore_inode *ei = EXT4_I(i);
	map->m_flags &= ~EXT4_MAP_FLAGS;
	int ret = (ei->i_flags & EXT4_EXTENTS_FL) ? ext4_ext_map_create(h, i, map, flags)
						  : ext4_ind_map_create(h, i, map);
	if (ret <= 0)
		return ret;
	map_length_check(i, ret, map);
	if ((flags & EXT4_GET_BLOCKS_ZERO) && (map->m_flags & EXT4_MAP_MAPPED) &&
	    (map->m_flags & EXT4_MAP_NEW))
		TRY(ext4_zero_device_blocks(i, map->m_pblk, map->m_len));
	/* The extent tree records what it inserted; the block map's blocks are stored here. A
	 * migration to extents under way sees that the map changed. */
	if (!(ei->i_flags & EXT4_EXTENTS_FL)) {
		ext4_es_store_extent(i, map->m_lblk, map->m_len, map->m_pblk, ES_WRITTEN, false);
		if (map->m_flags & EXT4_MAP_NEW)
			ei->i_state_flags &= ~EXT4_STATE_MIGRATING;
	}
	map->m_seq = load_once(EXT4_I(i)->i_es_seq);
	return ret;
}

/* A mapped result must lie in the volume outside the system zones (the journal excepted). */
int ext4_check_mapped_range(inode *i, unsigned line, const ext4_map_request *map)
{
	if (i->ino == le32_to_cpu(EXT4_SB(i->sb)->es->journal_inum))
		return 0;
	if (ext4_inode_block_range_valid(i, map->m_pblk, map->m_len))
		return 0;
	__ext4_error_inode(i, "ext4_map_blocks", line, map->m_pblk, -EUCLEAN,
			   "lblock %lu mapped to illegal pblock %llu (length %d)",
			   (unsigned long)map->m_lblk, (unsigned long long)map->m_pblk,
			   int(map->m_len));
	return -EUCLEAN;
}

int ext4_map_blocks(void *handle, inode *i, ext4_map_request *map, unsigned flags)
{
	auto *h = static_cast<jbd2_journal_handle *>(handle);
	ext4_incore_inode *ei = EXT4_I(i);
	map->m_flags = 0;
	if (map->m_len > 0x7FFFFFFFu)
		map->m_len = 0x7FFFFFFFu;
	if (map->m_lblk == 0xFFFFFFFFu)
		return -EUCLEAN;
	int ret = 0;
	bool hit = false;
	u32 asked = map->m_len;
	extent_status es;
	if (ext4_es_find_mapping(i, map->m_lblk, nullptr, &es, &map->m_seq)) {
		u32 left = es.es_len - (map->m_lblk - es.es_lblk);
		if (map->m_len > left)
			map->m_len = left;
		u32 kind = ext4_es_kind(&es);
		if (kind & (ES_WRITTEN | ES_UNWRITTEN)) {
			map->m_pblk = ext4_es_pblk(&es) + (map->m_lblk - es.es_lblk);
			map->m_flags |= (kind & ES_WRITTEN) ? EXT4_MAP_MAPPED : EXT4_MAP_UNWRITTEN;
			ret = int(map->m_len);
		} else {
			WARN_ON_ONCE(!(kind & (ES_DELAYED | ES_HOLE)));
			map->m_pblk = 0;
			if (kind & ES_DELAYED)
				map->m_flags |= EXT4_MAP_DELAYED;
			ret = 0;
		}
		if (flags & EXT4_GET_BLOCKS_CACHED_NOWAIT)
			return ret;
		hit = true;
		/* Asked to look past the leaf: the tree answers for the whole request. */
		if ((flags & EXT4_GET_BLOCKS_QUERY_LAST_IN_LEAF) && map->m_len < asked) {
			map->m_len = asked;
			map->m_flags = 0;
			hit = false;
		}
	} else if (flags & EXT4_GET_BLOCKS_CACHED_NOWAIT) {
		return 0;
	}
	if (!hit) {
		down_read(&ei->i_data_sem);
		ret = ext4_map_query_blocks(h, i, map, flags & EXT4_GET_BLOCKS_QUERY_MASK);
		up_read(&ei->i_data_sem);
	}
	if (ret > 0 && (map->m_flags & EXT4_MAP_MAPPED))
		TRY(ext4_check_mapped_range(i, __LINE__, map));
	if (!(flags & EXT4_GET_BLOCKS_CREATE))
		return ret;
	if (ret > 0 && (map->m_flags & EXT4_MAP_MAPPED) &&
	    !(flags & EXT4_GET_BLOCKS_CONVERT_UNWRITTEN))
		return ret;

	/* Allocation, under the caller's handle or the task's. */
	if (!h)
		h = current->journal_handle;
	if (!h)
		return -EROFS;
	ext4_fc_note_inode(h, i);
	down_write(&ei->i_data_sem);
	ret = ext4_map_create_blocks(h, i, map, flags);
	up_write(&ei->i_data_sem);
	if (ret <= 0)
		return ret;
	if (map->m_flags & EXT4_MAP_MAPPED)
		TRY(ext4_check_mapped_range(i, __LINE__, map));
	ext4_note_fsync_tid(h, ei, true);
	/* Ordered data: the new blocks' data is on disk before their transaction commits
	 * (unwritten blocks read as zeros whatever they hold). Write-back waits only: it is
	 * writing that data itself. */
	if ((map->m_flags & EXT4_MAP_NEW) && !(map->m_flags & EXT4_MAP_UNWRITTEN) &&
	    !(flags & EXT4_GET_BLOCKS_ZERO) && ext4_handle_valid(h) && mode_is_reg(i->mode) &&
	    !(ei->i_flags & EXT4_EA_INODE_FL) && ext4_data_mode_of(i) == EXT4_DATA_ORDERED) {
		TRY(ext4_attach_journal_record(i));
		u32 bits = i->blkbits;
		s64 start = s64(map->m_lblk) << bits, len = s64(map->m_len) << bits;
		TRY((flags & EXT4_GET_BLOCKS_IO_SUBMIT)
			? jbd2_inode_add_wait_range(h, &ei->i_jinode, start, len)
			: jbd2_inode_add_write_range(h, &ei->i_jinode, start, len));
	}
	/* Fast commits log extents: block-mapped files commit in full. */
	if ((map->m_flags & EXT4_MAP_NEW) || (flags & EXT4_GET_BLOCKS_CONVERT_UNWRITTEN)) {
		if (ei->i_flags & EXT4_EXTENTS_FL)
			ext4_fc_note_range(h, i, map->m_lblk, map->m_lblk + map->m_len - 1);
		else if (mode_is_reg(i->mode))
			ext4_fc_set_ineligible(i->sb, EXT4_FC_REASON_MIGRATE, h);
	}
	return ret;
}

int ext4_map_buffer_flags(inode *i, u64 block, buffer_head *bh, unsigned flags)
{
	if (EXT4_I(i)->i_flags & EXT4_INLINE_DATA_FL)
		return -ERANGE;
	if (block > 0xFFFFFFFFull)
		return -EFBIG;
	ext4_map_request map = {};
	map.m_lblk = u32(block);
	map.m_len = bh->b_size >> i->blkbits;
	if (!map.m_len)
		map.m_len = 1;
	int ret = ext4_map_blocks(current->journal_handle, i, &map, flags);
	if (ret < 0)
		return ret;
	bh->b_state &= ~(unsigned long)EXT4_MAP_FLAGS;
	if (ret > 0) {
		bh->b_device = i->sb->bdev;
		bh->b_blocknr = map.m_pblk;
		bh->b_state |= map.m_flags & EXT4_MAP_FLAGS;
	}
	bh->b_size = map.m_len << i->blkbits;
	return 0;
}

int ext4_map_buffer(inode *i, u64 block, buffer_head *bh, int create)
{
	return ext4_map_buffer_flags(i, block, bh, create ? EXT4_GET_BLOCKS_CREATE : 0);
}

int ext4_map_buffer_unwritten(inode *i, u64 block, buffer_head *bh, int)
{
	TRY(ext4_map_buffer_flags(i, block, bh, EXT4_GET_BLOCKS_CREATE_UNWRIT));
	/* Its old bytes must not show through: the caller fills or zeroes it. */
	if (buffer_test(bh, BH_unwritten) && !buffer_test(bh, BH_new))
		buffer_set(bh, BH_new);
	return 0;
}

buffer_head *ext4_getblk(void *handle, inode *i, u32 block, unsigned flags)
{
	auto *h = static_cast<jbd2_journal_handle *>(handle);
	WARN_ON_ONCE((flags & EXT4_GET_BLOCKS_CREATE) && (flags & EXT4_GET_BLOCKS_CACHED_NOWAIT));
	ext4_map_request map = {};
	map.m_lblk = block;
	map.m_len = 1;
	int ret = ext4_map_blocks(h, i, &map, flags);
	if (ret == 0)
		return (flags & EXT4_GET_BLOCKS_CREATE) ? error_ptr<buffer_head>(-ENOSPC) : nullptr;
	if (ret < 0)
		return error_ptr<buffer_head>(ret);
	u32 size = ext4_block_size(i->sb);
	if (flags & EXT4_GET_BLOCKS_CACHED_NOWAIT)
		return buffer_find_get_block(i->sb->bdev, map.m_pblk, size);
	buffer_head *bh = bdev_getblk(i->sb->bdev, map.m_pblk, size, GFP_NOFS | __GFP_NOFAIL);
	if (!bh)
		return error_ptr<buffer_head>(-ENOMEM);
	if (map.m_flags & EXT4_MAP_NEW) {
		/* A fresh block: its old bytes never reach the disk as this inode's. */
		if (!h)
			h = current->journal_handle;
		buffer_lock(bh);
		int err = ext4_journal_get_create_access(h, i->sb, bh, EXT4_TRIGGER_NONE);
		if (err) {
			unlock_buffer(bh);
			brelse(bh);
			return error_ptr<buffer_head>(err);
		}
		if (!buffer_uptodate(bh)) {
			memset(bh->b_addr, 0, size);
			buffer_set(bh, BH_uptodate);
		}
		unlock_buffer(bh);
		err = ext4_handle_dirty_metadata(h, i, bh);
		if (err) {
			brelse(bh);
			return error_ptr<buffer_head>(err);
		}
	}
	return bh;
}

buffer_head *ext4_read_block_buffer(void *handle, inode *i, u32 block, unsigned flags)
{
	buffer_head *bh = ext4_getblk(handle, i, block, flags);
	if (is_error_or_null(bh))
		return bh;
	if (ext4_buffer_read_wait(bh)) {
		brelse(bh);
		return error_ptr<buffer_head>(-EIO);
	}
	return bh;
}

int ext4_read_block_buffers(inode *i, u32 first, u32 count, bool wait, buffer_head **bhs)
{
	for (u32 k = 0; k < count; k++) {
		bhs[k] = ext4_getblk(nullptr, i, first + k, 0);
		if (is_error_ptr(bhs[k])) {
			int err = int(ptr_error(bhs[k]));
			for (u32 j = 0; j <= k; j++) {
				if (!is_error_or_null(bhs[j]))
					brelse(bhs[j]);
				bhs[j] = nullptr;
			}
			return err;
		}
	}
	for (u32 k = 0; k < count; k++)
		if (bhs[k] && !buffer_uptodate(bhs[k]))
			(void)ext4_read_bh_lock(bhs[k], 0, false);
	if (!wait)
		return 0;
	for (u32 k = 0; k < count; k++) {
		if (!bhs[k])
			continue;
		buffer_wait(bhs[k]);
		if (!buffer_uptodate(bhs[k])) {
			for (u32 j = 0; j < count; j++) {
				brelse(bhs[j]);
				bhs[j] = nullptr;
			}
			return -EIO;
		}
	}
	return 0;
}

int ext4_attach_journal_record(inode *i)
{
	ext4_incore_inode *ei = EXT4_I(i);
	if (load_once(ei->i_jinode_live) || !EXT4_SB(i->sb)->journal)
		return 0;
	/* The record lives in the inode: attaching it cannot fail. */
	spin_lock(&i->lock);
	if (!ei->i_jinode_live) {
		jbd2_inode_init(&ei->i_jinode, i);
		store_once(ei->i_jinode_live, true);
	}
	spin_unlock(&i->lock);
	return 0;
}

int ext4_read_folio_op(file *, folio *f)
{
	inode *i = static_cast<page_cache_mapping *>(f->head.mapping)->host;
	if (ext4_has_inline_data(i)) {
		int ret = ext4_inline_read_page(i, f);
		if (ret != -EAGAIN)
			return ret;
	}
	return ext4_read_pages(i, nullptr, f);
}

void ext4_readahead_op(readahead_request *req)
{
	/* Inline data is read page by page through read_folio. */
	if (ext4_has_inline_data(req->mapping->host))
		return;
	(void)ext4_read_pages(req->mapping->host, req, nullptr);
}

u64 ext4_bmap_op(page_cache_mapping *m, u64 block)
{
	inode *i = m->host;
	down_read(&i->i_rwsem);
	u64 ret = 0;
	if (!ext4_has_inline_data(i)) {
		/* Delayed blocks have no place yet: they get one first. */
		if (xa_marked(&m->index, PC_TAG_DIRTY) &&
		    ((EXT4_SB(i->sb)->mount_opt & EXT4_OPT_DELALLOC) ||
		     ext4_data_mode_of(i) == EXT4_DATA_JOURNAL))
			(void)filemap_write_and_wait_range(m, 0, S64_MAX);
		ret = iomap_bmap(m, block, &ext4_iomap_callbacks);
	}
	up_read(&i->i_rwsem);
	return ret;
}

} // extern "C"

extern "C" {

/* Drops the page cache and the blocks beyond the size after a failed or short write. */
void ext4_undo_failed_write(inode *i)
{
	down_write(&i->mapping->invalidate_lock);
	truncate_pagecache(i, inode_size_read(i));
	(void)ext4_truncate(i);
	up_write(&i->mapping->invalidate_lock);
}

/*
 * Ends a write that went beyond the size and failed or copied less: the
 * inode joins the orphan list inside h (a crash before the blocks beyond the
 * size are gone leaves them to the next mount), h stops, they go, and the
 * inode leaves the list again. Returns h's stop result.
 */
int ext4_end_failed_write(jbd2_journal_handle *h, inode *i)
{
	bool orphan = mode_is_reg(i->mode) && !ext4_orphan_add(h, i);
	int err = ext4_journal_stop(h);
	ext4_undo_failed_write(i);
	if (orphan && i->nlink) {
		jbd2_journal_handle *h2 = ext4_journal_start(i, EXT4_HT_INODE, 3);
		if (!is_error_ptr(h2)) {
			(void)ext4_orphan_del(h2, i);
			(void)ext4_journal_stop(h2);
		}
	}
	return err;
}

/*
 * Maps, and where a partial write needs it reads, the buffers of the locked folio f that
 * [pos, pos + len) covers, through map_block; with a handle each block mapped first makes
 * sure the handle can take it (-EAGAIN: the caller starts again). Fresh blocks are zeroed
 * outside the write. On an error the fresh buffers of the range are zeroed again.
 */
int ext4_prepare_folio_buffers(jbd2_journal_handle *h, folio *f, s64 pos, unsigned len,
			       get_block_callback map_block)
{
	BUG_ON(!folio_test_flag(f, PG_locked));
	inode *i = bh_folio_mapping(f)->host;
	u32 bsize = ext4_block_size(i->sb);
	size_t from = size_t(pos & s64(bh_folio_size(f) - 1)), to = from + len;
	BUG_ON(to > bh_folio_size(f) || bsize > bh_folio_size(f));
	bool folio_uptodate = folio_test_flag(f, PG_uptodate);
	buffer_head *head = buffer_ring_for_file(f, i, 0);
	u64 block = u64(bh_folio_pos(f)) >> i->blkbits;
	buffer_head *reads[2];
	unsigned nr_reads = 0;
	int err = 0;
	size_t start = 0;
	buffer_head *bh = head;
	do {
		size_t end = start + bsize;
		if (end <= from || start >= to) {
			if (folio_uptodate && !buffer_uptodate(bh))
				buffer_set(bh, BH_uptodate);
			goto next;
		}
		if (WARN_ON_ONCE(buffer_test(bh, BH_new)))
			buffer_clear(bh, BH_new);
		if (!buffer_mapped(bh)) {
			WARN_ON(bh->b_size != bsize);
			if (h) {
				err = ext4_credits_ensure_one_block(h, i);
				if (err)
					break;
			}
			err = map_block(i, block, bh, 1);
			if (err)
				break;
			if (buffer_test(bh, BH_new)) {
				if (buffer_mapped(bh) && !buffer_test(bh, BH_delayed))
					clean_bdev_aliases(bh->b_device, bh->b_blocknr, 1);
				if (ext4_data_mode_of(i) == EXT4_DATA_JOURNAL) {
					err = do_journal_get_write_access(h, i, bh);
					if (err)
						break;
				}
				if (folio_uptodate) {
					buffer_set(bh, BH_uptodate);
				} else {
					bh_zero(f, to < end ? to : end, end);
					bh_zero(f, start, from > start ? from : start);
				}
				goto next;
			}
		}
		if (folio_uptodate) {
			if (!buffer_uptodate(bh))
				buffer_set(bh, BH_uptodate);
			goto next;
		}
		if (!buffer_uptodate(bh) && !buffer_test(bh, BH_delayed) &&
		    !buffer_test(bh, BH_unwritten) && (start < from || end > to) && nr_reads < 2) {
			buffer_lock(bh);
			buffer_submit_io(bh, IO_OP_READ, buffer_end_read_sync);
			reads[nr_reads++] = bh;
		}
	next:
		block++;
		start = end;
		bh = bh->b_ring_next;
	} while (bh != head);
	for (unsigned k = 0; k < nr_reads; k++) {
		buffer_wait(reads[k]);
		if (!err && !buffer_uptodate(reads[k]))
			err = -EIO;
	}
	if (err) {
		if (ext4_data_mode_of(i) == EXT4_DATA_JOURNAL)
			(void)ext4_zero_new_journalled_buffers(h, i, f, from, to);
		else
			block_zero_fresh_buffers(f, from, to);
	}
	return err;
}

/*
 * The folio is found (and its buffers attached) before the handle starts, and locked again
 * under it; its blocks are allocated in the handle, which stays running in the task for the
 * write end.
 */
int ext4_write_begin_word(kiocb *req, page_cache_mapping *m, s64 pos, unsigned len, folio **out,
			  void **cookie, uintptr_t word)
{
	inode *i = m->host;
	TRY(ext4_emergency_check(i->sb));
	word &= ~EXT4_WRITE_INLINE;
	*cookie = reinterpret_cast<void *>(word);
	int credits = int(ext4_credits_for_write_chunk(i, ext4_journal_blocks_per_folio(i))) + 1;
	if (EXT4_I(i)->i_state_flags & EXT4_STATE_MAY_INLINE_DATA) {
		int r = ext4_inline_try_write(m, i, pos, len, out);
		if (r < 0)
			return r;
		if (r) {
			*cookie = reinterpret_cast<void *>(word | EXT4_WRITE_INLINE);
			return 0;
		}
	}
	/* Inline data still in the inode: a delayed conversion, finished before mapping. */
	if (ext4_has_inline_data(i))
		TRY(ext4_convert_inline_data(i));
	get_block_callback map_block = ext4_write_block_callback(i);
	int retries = 0;
	folio *f;
again:
	f = __filemap_get_folio_mpol(m, u32(pos >> PAGE_SHIFT),
				     GETF_ACCESSED | GETF_LOCK | GETF_CREATE | GETF_WRITE |
					 (req && (req->flags & IOCB_UNCACHED) ? GETF_DONTCACHE : 0),
				     m->gfp, nullptr);
	if (is_error_or_null(f))
		return f ? int(ptr_error(f)) : -ENOMEM;
	if (pos + s64(len) > bh_folio_pos(f) + s64(bh_folio_size(f)))
		len = unsigned(bh_folio_pos(f) + s64(bh_folio_size(f)) - pos);
	(void)buffer_ring_for_file(f, i, 0);
	folio_unlock(f);
	for (;;) {
		jbd2_journal_handle *h = ext4_journal_start(i, EXT4_HT_WRITE_PAGE, credits);
		if (is_error_ptr(h)) {
			folio_put(f);
			return int(ptr_error(h));
		}
		folio_lock(f);
		if (f->head.mapping != m) {
			/* Truncated meanwhile: a fresh folio. */
			folio_unlock(f);
			folio_put(f);
			(void)ext4_journal_stop(h);
			goto again;
		}
		folio_wait_stable(f);
		int err = ext4_prepare_folio_buffers(h, f, pos, len, map_block);
		if (!err && ext4_data_mode_of(i) == EXT4_DATA_JOURNAL) {
			/* The buffers written join the running transaction. */
			size_t from = size_t(pos - bh_folio_pos(f));
			err = ext4_for_each_folio_buffer(h, i, folio_buffers(f), from, from + len,
							 nullptr, do_journal_get_write_access);
		}
		if (!err) {
			*out = f;
			return 0;
		}
		folio_unlock(f);
		/* Blocks mapped for the folio beyond the size must not stay. */
		if (pos + s64(len) > inode_size_read(i))
			(void)ext4_end_failed_write(h, i);
		else
			(void)ext4_journal_stop(h);
		if (err == -EAGAIN || (err == -ENOSPC && ext4_retry_after_enospc(i->sb, &retries)))
			continue;
		folio_put(f);
		return err;
	}
}

int ext4_write_begin(kiocb *req, page_cache_mapping *m, s64 pos, unsigned len, folio **out,
		     void **cookie)
{
	return ext4_write_begin_word(req, m, pos, len, out, cookie, 0);
}

/* The size on disk follows the copied bytes; the inode is logged in the same handle. */
int ext4_write_end(kiocb *req, page_cache_mapping *m, s64 pos, unsigned len, unsigned copied,
		   folio *f, void *cookie)
{
	inode *i = m->host;
	jbd2_journal_handle *h = current->journal_handle;
	ext4_incore_inode *ei = EXT4_I(i);
	if (uintptr_t(cookie) & EXT4_WRITE_INLINE)
		return ext4_write_inline_data_end(i, pos, len, copied, f, h);
	/* The size change dirties the inode; it is logged once, below. */
	ei->i_logging_write = true;
	int ret = generic_write_end(req, m, pos, len, copied, f, nullptr);
	ei->i_logging_write = false;
	int err = 0;
	if (u64(i->size) > ei->i_disksize) {
		ei->i_disksize = u64(i->size);
		err = ext4_mark_inode_dirty(h, i);
	}
	/* A short copy beyond the size leaves mapped blocks past it. */
	int err2 = pos + s64(len) > inode_size_read(i) ? ext4_end_failed_write(h, i)
						       : ext4_journal_stop(h);
	if (!err)
		err = err2;
	return err ? err : ret;
}

} // extern "C"

const mapping_operations ext4_mapping_ops = {
    .read_folio = ext4_read_folio_op,
    .writepages = ext4_write_pages_op,
    .dirty_folio = ext4_mark_folio_dirty,
    .readahead = ext4_readahead_op,
    .write_begin = ext4_write_begin,
    .write_end = ext4_write_end,
    .bmap = ext4_bmap_op,
    .invalidate_folio = ext4_drop_folio_range,
    .release_folio = ext4_try_release_folio,
    .migrate_folio = buffer_migrate_folio,
    .is_range_uptodate = block_range_uptodate_check,
    .error_remove_folio = generic_error_remove_folio,
    .swap_file_activate = ext4_swap_activate,
};

namespace
{

/* Whether a data-only sync of the inode still has metadata to write. */
bool ext4_inode_datasync_dirty(inode *i)
{
	ext4_incore_inode *ei = EXT4_I(i);
	jbd2_journal *j = EXT4_SB(i->sb)->journal;
	if (j) {
		if (jbd2_tid_committed(j, load_once(ei->i_datasync_tid)))
			return false;
		if (ext4_has_compat(EXT4_SB(i->sb), EXT4_COMPAT_FAST_COMMIT))
			return !list_empty(&ei->i_fc_list);
		return true;
	}
	return (ei->i_meta_list && metadata_list_nonempty(ei->i_meta_list)) ||
	       (load_once(i->state) & I_DIRTY_DATASYNC);
}

void ext4_fill_iomap(inode *i, iomap *map, const ext4_map_request *m, s64 offset, u64 length,
		     unsigned flags)
{
	u32 bits = i->blkbits;
	ext4_incore_inode *ei = EXT4_I(i);
	*map = {};
	if (ext4_inode_datasync_dirty(i) || u64(offset) + length > ei->i_disksize)
		map->flags |= IOMAP_MF_DIRTY;
	if (m->m_flags & EXT4_MAP_NEW)
		map->flags |= IOMAP_MF_NEW;
	if (flags & IOMAP_IF_ATOMIC)
		map->flags |= IOMAP_MF_ATOMIC_BIO;
	map->bdev = i->sb->bdev;
	map->offset = s64(u64(m->m_lblk) << bits);
	map->length = u64(m->m_len) << bits;
	if ((m->m_flags & EXT4_MAP_MAPPED) && !(ei->i_flags & EXT4_EXTENTS_FL))
		map->flags |= IOMAP_MF_MERGED;
	if (m->m_flags & EXT4_MAP_UNWRITTEN) {
		map->type = IOMAP_TYPE_UNWRITTEN;
		map->addr = m->m_pblk << bits;
	} else if (m->m_flags & EXT4_MAP_MAPPED) {
		map->type = IOMAP_TYPE_MAPPED;
		map->addr = m->m_pblk << bits;
	} else {
		map->type = (m->m_flags & EXT4_MAP_DELAYED) ? IOMAP_TYPE_DELAYED : IOMAP_TYPE_HOLE;
		map->addr = IOMAP_NULL_ADDR;
	}
}

/* The blocks of [offset, offset + length) as a mapping request. */
void iomap_request(inode *i, s64 offset, u64 length, ext4_map_request *m)
{
	u32 bits = i->blkbits;
	*m = {};
	m->m_lblk = u32(u64(offset) >> bits);
	u64 last = min<u64>((u64(offset) + length - 1) >> bits, 0xFFFFFFFEull);
	m->m_len = u32(last - m->m_lblk + 1);
}

int ext4_iomap_alloc(inode *i, ext4_map_request *m, unsigned flags);

/*
 * The direct-I/O and bmap mapping of [offset, offset + length): lookups, and for direct
 * writes the blocks they need.
 */
int ext4_iomap_map_range(inode *i, s64 offset, u64 length, unsigned flags, iomap *map)
{
	if (u64(offset) >> i->blkbits > 0xFFFFFFFEull)
		return -EINVAL;
	if (ext4_has_inline_data(i)) {
		WARN_ON_ONCE(true);
		return -ERANGE;
	}
	ext4_map_request m;
	iomap_request(i, offset, length, &m);
	if (!(flags & IOMAP_IF_WRITE)) {
		int ret = ext4_map_blocks(nullptr, i, &m, 0);
		if (ret < 0)
			return ret;
		ext4_fill_iomap(i, map, &m, offset, length, flags);
		return 0;
	}
	/* A write inside the file over blocks that exist needs no allocation. */
	if (offset + s64(length) <= inode_size_read(i)) {
		int ret = ext4_map_blocks(nullptr, i, &m, 0);
		if (ret < 0)
			return ret;
		if (ret > 0 && (m.m_flags & (EXT4_MAP_MAPPED | EXT4_MAP_UNWRITTEN))) {
			ext4_fill_iomap(i, map, &m, offset, length, flags);
			return 0;
		}
		iomap_request(i, offset, length, &m);
	}
	if (flags & IOMAP_IF_NOWAIT)
		return -EAGAIN;
	int ret = ext4_iomap_alloc(i, &m, flags);
	if (ret < 0)
		return ret;
	ext4_fill_iomap(i, map, &m, offset, length, flags);
	return 0;
}

/*
 * Blocks for a direct write, in a handle of their own: past the size they are allocated
 * written (the size follows at completion), inside it unwritten (converted at completion);
 * a block-mapped file cannot fill a hole inside itself (-ENOTBLK: the write goes buffered).
 */
int ext4_iomap_alloc(inode *i, ext4_map_request *m, unsigned flags)
{
	if (m->m_len > 4096)
		m->m_len = 4096;
	int credits = int(ext4_credits_for_chunk(i, m->m_len));
	int retries = 0;
	for (;;) {
		jbd2_journal_handle *h = ext4_journal_start(i, EXT4_HT_MAP_BLOCKS, credits);
		if (is_error_ptr(h))
			return int(ptr_error(h));
		WARN_ON(!(flags & IOMAP_IF_DIRECT));
		u32 mflags = 0;
		if ((u64(m->m_lblk) << i->blkbits) >= u64(inode_size_read(i)))
			mflags = EXT4_GET_BLOCKS_CREATE;
		else if (EXT4_I(i)->i_flags & EXT4_EXTENTS_FL)
			mflags = EXT4_GET_BLOCKS_CREATE_UNWRIT;
		int ret = ext4_map_blocks(h, i, m, mflags);
		if (!(mflags & EXT4_GET_BLOCKS_CREATE) && ret == 0)
			ret = -ENOTBLK;
		(void)ext4_journal_stop(h);
		if (ret == -ENOSPC && ext4_retry_after_enospc(i->sb, &retries))
			continue;
		return ret;
	}
}

/* The mapping report of [offset, offset + length): reports, seeking and swap files. */
int ext4_iomap_report_map(inode *i, s64 offset, u64 length, unsigned flags, iomap *map)
{
	u32 bits = i->blkbits;
	if (u64(offset) >> bits > 0xFFFFFFFEull)
		return -EINVAL;
	if (ext4_has_inline_data(i)) {
		int err = ext4_inline_map_report(i, map);
		if (err != -EAGAIN) {
			if (err || u64(offset) < map->length)
				return err;
			return -ENOENT;
		}
	}
	ext4_map_request m;
	iomap_request(i, offset, length, &m);
	/* Past what block pointers address: a hole, without a lookup. */
	if ((EXT4_I(i)->i_flags & EXT4_EXTENTS_FL) ||
	    u64(offset) < EXT4_SB(i->sb)->bitmap_maxbytes) {
		int ret = ext4_map_blocks(nullptr, i, &m, 0);
		if (ret < 0)
			return ret;
	}
	ext4_fill_iomap(i, map, &m, offset, length, flags);
	return 0;
}

int ext4_iomap_iterate(iomap_iteration *it, iomap *map, iomap *src_map)
{
	if (map->length) {
		int ret = iomap_iter_continue(it, map, src_map, 0);
		if (ret <= 0)
			return ret;
	}
	int err = ext4_iomap_map_range(it->inode, it->pos, it->len, it->flags, map);
	return err ? err : 1;
}

int ext4_iomap_report_iterate(iomap_iteration *it, iomap *map, iomap *src_map)
{
	if (map->length) {
		int ret = iomap_iter_continue(it, map, src_map, 0);
		if (ret <= 0)
			return ret;
	}
	int err = ext4_iomap_report_map(it->inode, it->pos, it->len, it->flags, map);
	return err ? err : 1;
}

} // namespace

const iomap_callbacks ext4_iomap_callbacks = {.iterate = ext4_iomap_iterate};
const iomap_callbacks ext4_iomap_report_callbacks = {.iterate = ext4_iomap_report_iterate};

extern "C" int ext4_swap_activate(swap_area *area, file *f, u32 *span)
{
	u64 pages = 0;
	int ret = iomap_swapfile_activate(area, f, &pages, &ext4_iomap_report_callbacks);
	*span = u32(pages);
	return ret;
}

namespace
{

/* The extended attributes' one mapping: the inode body's area, else the attribute block. */
int ext4_xattr_map_report_map(inode *i, s64 pos, iomap *map)
{
	ext4_incore_inode *ei = EXT4_I(i);
	u32 bits = i->blkbits;
	*map = {};
	map->bdev = i->sb->bdev;
	if (ei->i_state_flags & EXT4_STATE_XATTR) {
		ext4_iloc iloc = {};
		TRY(ext4_get_inode_loc(i, &iloc));
		u32 start = EXT4_GOOD_OLD_INODE_SIZE + ei->i_extra_isize;
		map->addr = (iloc.bh->b_blocknr << bits) + iloc.offset + start;
		map->length = EXT4_SB(i->sb)->inode_size - start;
		map->type = IOMAP_TYPE_INLINE;
		brelse(iloc.bh);
	} else if (ei->i_file_acl) {
		map->addr = ei->i_file_acl << bits;
		map->length = u64(1) << bits;
		map->type = IOMAP_TYPE_MAPPED;
	} else {
		return -ENOENT;
	}
	return u64(pos) < map->length ? 0 : -ENOENT;
}

int ext4_xattr_map_report_iterate(iomap_iteration *it, iomap *map, iomap *src_map)
{
	if (map->length) {
		int ret = iomap_iter_continue(it, map, src_map, 0);
		if (ret <= 0)
			return ret;
	}
	int err = ext4_xattr_map_report_map(it->inode, it->pos, map);
	return err ? err : 1;
}

} // namespace

const iomap_callbacks ext4_xattr_map_report = {.iterate = ext4_xattr_map_report_iterate};

extern "C" {

int ext4_map_report_range_fit(inode *i, u64 start, u64 *len)
{
	u64 maximum = (EXT4_I(i)->i_flags & EXT4_EXTENTS_FL) ? u64(i->sb->maxbytes)
							     : EXT4_SB(i->sb)->bitmap_maxbytes;
	if (!*len)
		return -EINVAL;
	if (start > maximum)
		return -EFBIG;
	if (*len > maximum || maximum - start < *len)
		*len = maximum - start;
	return 0;
}

int ext4_map_report(inode *i, fiemap_request *req, u64 start, u64 len)
{
	constexpr u32 FIEMAP_FLAG_CACHE = 0x4;
	if (req->flags & FIEMAP_FLAG_CACHE) {
		TRY(ext4_ext_precache(i));
		req->flags &= ~FIEMAP_FLAG_CACHE;
	}
	TRY(ext4_map_report_range_fit(i, start, &len));
	const iomap_callbacks *ops = &ext4_iomap_report_callbacks;
	if (req->flags & FIEMAP_FLAG_XATTR) {
		req->flags &= ~FIEMAP_FLAG_XATTR;
		ops = &ext4_xattr_map_report;
	}
	down_read(&i->i_rwsem);
	int err = iomap_fiemap(i, req, s64(start), len, ops);
	up_read(&i->i_rwsem);
	return err;
}

} // extern "C"
