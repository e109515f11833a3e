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

#include <norva/mm_types.h>
#include <norva/readahead.h>

#include <asm/current.h>
#include <norva/crc32c.h>
#include <norva/dev_number.h>
#include <norva/err.h>
#include <norva/errno.h>
#include <norva/iomap_report.h>
#include <norva/jbd2.h>
#include <norva/kernel.h>
#include <norva/page_cache.h>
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
	int err = __ext4_get_inode_loc(i->sb, i->ino, iloc);
	if (err == -EIO)
		__ext4_error_inode(i, "ext4_get_inode_loc", __LINE__, 0, -EIO,
				   "unable to read itable block");
	return err;
}

int __ext4_get_inode_loc(super_block *sb, u64 ino, ext4_iloc *iloc)
{
	ext4_fs_info *s = EXT4_SB(sb);
	u64 block;
	ext4_disk_group_desc *d;
	TRY(inode_loc_block(sb, ino, iloc, &block, &d));
	buffer_head *bh =
	    bdev_getblk(sb->bdev, block, ext4_block_size(sb), GFP_NOFS | __GFP_NOFAIL);
	if (!bh)
		return -ENOMEM;
	if (!buffer_uptodate(bh)) {
		/* Read ahead the rest of the table's blocks in this window. */
		u32 ra = s->inode_readahead_blks;
		if (ra > 1) {
			u64 table = ext4_inode_table(s, d);
			u64 start = block & ~u64(ra - 1);
			if (start < table)
				start = table;
			u64 end = min<u64>(start + ra, table + s->itb_per_group);
			for (u64 b = start; b < end; b++)
				if (b != block)
					ext4_sb_breadahead_unmovable(sb, b);
		}
		int err = ext4_buffer_read_wait(bh);
		if (err) {
			brelse(bh);
			return -EIO;
		}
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
	int err = __ext4_get_inode_loc(sb, ino, &iloc);
	if (err) {
		if (err == -EIO)
			__ext4_error_inode(i, function, line, 0, -EIO,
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
			if (computed != stored) {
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
	int err = ext4_handle_dirty_metadata(h, i, iloc->bh);
	brelse(iloc->bh);
	iloc->bh = nullptr;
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

/* Write-back of an inode: with a journal its slot is already logged; a sync waits for it. */
int ext4_write_inode_request(inode *i, void *request)
{
	auto *req = static_cast<writeback_request *>(request);
	bool sync = req && req->integrity == WB_DATA_INTEGRITY;
	ext4_fs_info *s = EXT4_SB(i->sb);
	if (s->journal) {
		if (!sync)
			return 0;
		return jbd2_force_commit(s->journal);
	}
	if (!sync)
		return 0;
	ext4_iloc iloc = {};
	int err = __ext4_get_inode_loc(i->sb, i->ino, &iloc);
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

/* The writing mapping: allocation into holes under the caller's handle (or the task's). */
int map_create(jbd2_journal_handle *h, inode *i, ext4_map_request *map, unsigned flags)
{
	ext4_incore_inode *ei = EXT4_I(i);
	if (!h)
		h = current->journal_handle;
	if (!h)
		return -EROFS;
	down_write(&ei->i_data_sem);
	int ret = (ei->i_flags & EXT4_EXTENTS_FL) ? ext4_ext_map_create(h, i, map, flags)
						  : ext4_ind_map_create(h, i, map);
	up_write(&ei->i_data_sem);
	if (ret > 0)
		ext4_note_fsync_tid(h, ei, true);
	if (ret > 0 && !(ei->i_flags & EXT4_EXTENTS_FL))
		ext4_es_store_extent(i, map->m_lblk, 1, map->m_pblk, ES_WRITTEN, false);
	/* Fast commits log extents: block-mapped files commit in full. */
	if (ret > 0 &&
	    ((map->m_flags & EXT4_MAP_NEW) || (flags & EXT4_GET_BLOCKS_CONVERT_UNWRITTEN))) {
		if (ei->i_flags & EXT4_EXTENTS_FL)
			ext4_fc_note_range(h, i, map->m_lblk, map->m_lblk + map->m_len - 1);
		else if (mode_is_reg(i->mode))
			ext4_fc_set_ineligible(i->sb, EXT4_FC_REASON_MIGRATE, h);
	}
	/* Ordered data: the new blocks' data is written before their transaction commits
	 * (unwritten blocks read as zeros whatever they hold). */
	if (ret > 0 && (map->m_flags & EXT4_MAP_NEW) && !(map->m_flags & EXT4_MAP_UNWRITTEN) &&
	    ext4_handle_valid(h) && mode_is_reg(i->mode) &&
	    ext4_data_mode_of(i) != EXT4_DATA_WRITEBACK) {
		if (!ei->i_jinode_live) {
			jbd2_inode_init(&ei->i_jinode, i);
			ei->i_jinode_live = true;
		}
		u32 bits = i->blkbits;
		int err = jbd2_inode_add_write_range(h, &ei->i_jinode, s64(map->m_lblk) << bits,
						     s64(map->m_len) << bits);
		if (err)
			return err;
	}
	if (ret > 0 && !ext4_inode_block_range_valid(i, map->m_pblk, map->m_len)) {
		ext4_error_inode(i, 0, "lblock %lu mapped to illegal pblock %llu (length %d)",
				 (unsigned long)map->m_lblk, (unsigned long long)map->m_pblk,
				 int(map->m_len));
		return -EUCLEAN;
	}
	return ret;
}

} // namespace

int ext4_map_blocks(void *handle, inode *i, ext4_map_request *map, unsigned flags)
{
	map->m_flags = 0;
	if (map->m_len > 0x7FFFFFFFu)
		map->m_len = 0x7FFFFFFFu;
	if (map->m_lblk == 0xFFFFFFFFu)
		return -EUCLEAN;
	int ret;
	extent_status es;
	if (ext4_es_find_mapping(i, map->m_lblk, nullptr, &es, &map->m_seq)) {
		/* Answered by the extent-status cache. */
		u32 left = es.es_len - (map->m_lblk - es.es_lblk);
		if (map->m_len > left)
			map->m_len = left;
		u32 kind = ext4_es_kind(&es);
		if (kind & (ES_WRITTEN | ES_UNWRITTEN)) {
			map->m_pblk = ext4_es_pblk(&es) + (map->m_lblk - es.es_lblk);
			map->m_flags |= (kind & ES_WRITTEN) ? EXT4_MAP_MAPPED : EXT4_MAP_UNWRITTEN;
			ret = int(map->m_len);
		} else {
			map->m_pblk = 0;
			if (kind & ES_DELAYED)
				map->m_flags |= EXT4_MAP_DELAYED;
			ret = 0;
		}
		if ((flags & EXT4_GET_BLOCKS_CREATE) &&
		    (!(kind & ES_WRITTEN) || (flags & EXT4_GET_BLOCKS_CONVERT_UNWRITTEN)))
			return map_create(static_cast<jbd2_journal_handle *>(handle), i, map,
					  flags);
	} else {
		if (flags & EXT4_GET_BLOCKS_CACHED_NOWAIT)
			return 0;
		if (flags & EXT4_GET_BLOCKS_CREATE)
			return map_create(static_cast<jbd2_journal_handle *>(handle), i, map,
					  flags);
		ext4_incore_inode *ei = EXT4_I(i);
		down_read(&ei->i_data_sem);
		ret = (ei->i_flags & EXT4_EXTENTS_FL) ? ext4_ext_map_blocks(i, map)
						      : ext4_ind_map_blocks(i, map);
		/* What the walk found goes into the cache (a hole too). */
		if (ret > 0)
			ext4_es_cache_extent(i, map->m_lblk, u32(ret), map->m_pblk,
					     (map->m_flags & EXT4_MAP_UNWRITTEN) ? ES_UNWRITTEN
										 : ES_WRITTEN);
		else if (ret == 0 && map->m_len)
			ext4_es_cache_extent(i, map->m_lblk, map->m_len, ~0ull, ES_HOLE);
		up_read(&ei->i_data_sem);
	}
	if (ret > 0 && (map->m_flags & EXT4_MAP_MAPPED) &&
	    i->ino != le32_to_cpu(EXT4_SB(i->sb)->es->journal_inum) &&
	    !ext4_inode_block_range_valid(i, map->m_pblk, map->m_len)) {
		ext4_error_inode(i, 0, "lblock %lu mapped to illegal pblock %llu (length %d)",
				 (unsigned long)map->m_lblk, (unsigned long long)map->m_pblk,
				 int(map->m_len));
		return -EUCLEAN;
	}
	return ret;
}

int ext4_map_buffer(inode *i, u64 block, buffer_head *bh, int create)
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
	int ret = ext4_map_blocks(nullptr, i, &map, create ? EXT4_GET_BLOCKS_CREATE : 0);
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

buffer_head *ext4_getblk(void *handle, inode *i, u32 block, unsigned flags)
{
	ext4_map_request map = {};
	map.m_lblk = block;
	map.m_len = 1;
	int ret = ext4_map_blocks(handle, i, &map, flags);
	if (ret == 0)
		return (flags & EXT4_GET_BLOCKS_CREATE) ? error_ptr<buffer_head>(-ENOSPC) : nullptr;
	if (ret < 0)
		return error_ptr<buffer_head>(ret);
	buffer_head *bh =
	    bdev_getblk(i->sb->bdev, map.m_pblk, ext4_block_size(i->sb), GFP_NOFS | __GFP_NOFAIL);
	if (!bh)
		return error_ptr<buffer_head>(-ENOMEM);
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

int ext4_read_folio_op(file *, folio *f)
{
	inode *i = static_cast<page_cache_mapping *>(f->head.mapping)->host;
	if (ext4_has_inline_data(i))
		return ext4_inline_read_page(i, f);
	return mpage_read_folio(f, ext4_map_buffer);
}

void ext4_readahead_op(readahead_request *req)
{
	/* Inline data is read page by page through read_folio. */
	if (ext4_has_inline_data(req->mapping->host))
		return;
	mpage_readahead(req, ext4_map_buffer);
}

u64 ext4_bmap_op(page_cache_mapping *m, u64 block)
{
	if (EXT4_I(m->host)->i_flags & EXT4_INLINE_DATA_FL)
		return 0;
	return generic_block_bmap(m, block, ext4_map_buffer);
}

} // extern "C"

namespace
{

/* Blocks are allocated when a write reaches them, so write-back only maps. */
int ext4_writepages_op(page_cache_mapping *m, writeback_request *req)
{
	if (ext4_has_inline_data(m->host))
		return 0;
	return __mpage_writepages(m, req, ext4_map_buffer, nullptr);
}

} // namespace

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

/* The handle opens before the folio is locked; allocation happens under it. */
int ext4_write_begin_op(kiocb *, page_cache_mapping *m, s64 pos, unsigned len, folio **out,
			void **cookie)
{
	inode *i = m->host;
	if (ext4_has_inline_data(i) || (EXT4_I(i)->i_state_flags & EXT4_STATE_MAY_INLINE_DATA)) {
		int r = ext4_inline_try_write(m, i, pos, len, out, cookie);
		if (r)
			return r < 0 ? r : 0;
	}
	u32 blocks = u32((len + ext4_block_size(i->sb) - 1) >> i->blkbits) + 1;
	int retries = 0;
	for (;;) {
		jbd2_journal_handle *h = ext4_journal_start(
		    i, EXT4_HT_WRITE_PAGE, int(ext4_credits_for_write_chunk(i, blocks)));
		if (is_error_ptr(h))
			return int(ptr_error(h));
		int err = block_write_begin(m, pos, len, out, ext4_map_buffer);
		if (!err) {
			*cookie = h;
			return 0;
		}
		/* Blocks mapped for the folio beyond the size must not stay. */
		if (pos + s64(len) > inode_size_read(i))
			(void)ext4_end_failed_write(h, i);
		else
			(void)ext4_journal_stop(h);
		if (err != -ENOSPC || !ext4_retry_after_enospc(i->sb, &retries))
			return err;
	}
}

/* The size on disk follows the copied bytes; the inode is logged in the same handle. */
int ext4_write_end_op(kiocb *req, page_cache_mapping *m, s64 pos, unsigned len, unsigned copied,
		      folio *f, void *cookie)
{
	inode *i = m->host;
	auto *h = static_cast<jbd2_journal_handle *>(cookie);
	ext4_incore_inode *ei = EXT4_I(i);
	if (ext4_has_inline_data(i))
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
    .writepages = ext4_writepages_op,
    .dirty_folio = block_dirty_folio,
    .readahead = ext4_readahead_op,
    .write_begin = ext4_write_begin_op,
    .write_end = ext4_write_end_op,
    .bmap = ext4_bmap_op,
    .invalidate_folio = block_invalidate_folio,
};

namespace
{

/* The mapping report of [offset, offset + length): one iomap from the block map. */
int ext4_iomap_report_map(inode *i, s64 offset, u64 length, iomap *map)
{
	u32 bits = i->blkbits;
	if (u64(offset) >> bits > 0xFFFFFFFEull)
		return -EINVAL;
	if (ext4_has_inline_data(i)) {
		int err = ext4_inline_map_report(i, map);
		if (err || u64(offset) < map->length)
			return err;
		/* Past the inline bytes: a hole. */
		*map = {};
		map->bdev = i->sb->bdev;
		map->offset = offset;
		map->length = length;
		map->type = IOMAP_TYPE_HOLE;
		map->addr = IOMAP_NULL_ADDR;
		return 0;
	}
	ext4_fs_info *s = EXT4_SB(i->sb);
	ext4_incore_inode *ei = EXT4_I(i);
	u32 first = u32(u64(offset) >> bits);
	u64 last = min<u64>((u64(offset) + length - 1) >> bits, 0xFFFFFFFEull);
	ext4_map_request m = {};
	m.m_lblk = first;
	m.m_len = u32(last - first + 1);
	int ret = 0;
	if (!(ei->i_flags & EXT4_EXTENTS_FL) && u64(offset) >= s->bitmap_maxbytes)
		m.m_len = u32(min<u64>(m.m_len, 0xFFFFFFFFull - first));
	else
		ret = ext4_map_blocks(nullptr, i, &m, 0);
	if (ret < 0)
		return ret;
	*map = {};
	map->bdev = i->sb->bdev;
	map->offset = s64(u64(m.m_lblk) << bits);
	map->length = u64(m.m_len) << bits;
	if (u64(offset) + length > ei->i_disksize)
		map->flags |= IOMAP_MF_DIRTY;
	if (m.m_flags & EXT4_MAP_UNWRITTEN) {
		map->type = IOMAP_TYPE_UNWRITTEN;
		map->addr = m.m_pblk << bits;
	} else if (m.m_flags & EXT4_MAP_MAPPED) {
		map->type = IOMAP_TYPE_MAPPED;
		map->addr = m.m_pblk << bits;
		if (!(ei->i_flags & EXT4_EXTENTS_FL))
			map->flags |= IOMAP_MF_MERGED;
	} else {
		map->type = (m.m_flags & EXT4_MAP_DELAYED) ? IOMAP_TYPE_DELAYED : IOMAP_TYPE_HOLE;
		map->addr = IOMAP_NULL_ADDR;
	}
	return 0;
}

int ext4_iomap_report_iterate(iomap_iteration *it, iomap *map, iomap *src_map)
{
	if (map->length) {
		int ret = iomap_iter_continue(it, map, src_map, 0);
		if (ret <= 0)
			return ret;
	}
	int err = ext4_iomap_report_map(it->inode, it->pos, it->len, map);
	return err ? err : 1;
}

} // namespace

const iomap_callbacks ext4_iomap_report_callbacks = {.iterate = ext4_iomap_report_iterate};

extern "C" int ext4_map_report(inode *i, fiemap_request *req, u64 start, u64 len)
{
	s64 maximum = (EXT4_I(i)->i_flags & EXT4_EXTENTS_FL) ? i->sb->maxbytes
							     : s64(EXT4_SB(i->sb)->bitmap_maxbytes);
	if (!len)
		return -EINVAL;
	if (start > u64(maximum))
		return -EFBIG;
	if (len > u64(maximum) || u64(maximum) - start < len)
		len = u64(maximum) - start;
	down_read(&i->i_rwsem);
	int err = iomap_fiemap(i, req, s64(start), len, &ext4_iomap_report_callbacks);
	up_read(&i->i_rwsem);
	return err;
}
