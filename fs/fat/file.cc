/*
 * FAT files: their operation tables, reading and writing through the page
 * cache with the cluster block map (clusters join a file in order: a write
 * past the reserved size first zero-fills the gap), direct I/O that leaves
 * writes past the reserved size to the buffered path, attribute changes
 * within what an entry can hold, fallocate, fsync (the file, its entry,
 * the FAT, then the device's cache), release with "flush", and the FAT
 * control requests.
 */
#include <norva/blkdev.h>
#include <norva/capability.h>
#include <norva/cred.h>
#include <norva/dcache.h>
#include <norva/direct_io.h>
#include <norva/errno.h>
#include <norva/fileattr.h>
#include <norva/file.h>
#include <norva/filelock.h>
#include <norva/fs_attr.h>
#include <norva/fsnotify.h>
#include <norva/iov_iter.h>
#include <norva/migrate.h>
#include <norva/mnt_idmapping.h>
#include <norva/mount.h>
#include <norva/page_cache.h>
#include <norva/splice.h>
#include <norva/stat.h>
#include <norva/timer.h>
#include <norva/user_copy.h>
#include <norva/writeback.h>

#include "fat.h"

namespace
{

/* The capability of changing immutable and append-only flags. */
constexpr int FAT_CAP_IMMUTABLE = 9;

constexpr unsigned FAT_IOCTL_GET_ATTRIBUTES = 0x40047210, FAT_IOCTL_SET_ATTRIBUTES = 0x80047211,
		   FAT_IOCTL_GET_VOLUME_ID = 0x40047213, FAT_IOCTL_TRIM = 0xC0185879;
// The one mode bit fat_allocate_range accepts; a request with other bits is refused with
// -EOPNOTSUPP.
constexpr int FALLOC_MODE_KEEP_SIZE = 0x1;
// Counted in ticks, so the real length of the pause in fat_release depends on the tick rate.
constexpr long FLUSH_PAUSE_TICKS = 100;

// Single reads, read-ahead, writeback, buffered writes and direct I/O all resolve file blocks
// through fat_io_map_block, so a change in its behaviour reaches all these paths. fat_map_sector
// alone passes a different callback.
int fat_read_folio(file *, folio *f)
{
	return mpage_read_folio(f, fat_io_map_block);
}

void fat_readahead(readahead_request *req)
{
	mpage_readahead(req, fat_io_map_block);
}

int fat_writepages(page_cache_mapping *m, writeback_request *req)
{
	return __mpage_writepages(m, req, fat_io_map_block, nullptr);
}

int fat_buffered_write_begin(kiocb *req, page_cache_mapping *m, s64 pos, unsigned len, folio **out,
			     void **cookie)
{
	inode *i = m->host;
	int err = block_zero_extend_to(req, m, pos, len, out, cookie, fat_io_map_block,
				       &FAT_I(i)->reserved_size);
	// Clusters may have been attached before the failure. They would lie past i->size, so they are
	// cut off again.
	if (err < 0)
		fat_undo_failed_write(i, pos + len);
	return err;
}

int fat_buffered_write_end(kiocb *req, page_cache_mapping *m, s64 pos, unsigned len,
			   unsigned copied, folio *f, void *cookie)
{
	inode *i = m->host;
	int err = generic_write_end(req, m, pos, len, copied, f, cookie);
	// Covers both an error and a short copy. The cast matters: compared with the unsigned len, a
	// negative err would turn into a huge value and the cleanup would be skipped.
	if (err < int(len))
		fat_undo_failed_write(i, pos + len);
	// Runs only while the archive bit is clear. A file that already carries it gets neither a new
	// time nor a dirty mark from this step.
	if (err >= 0 && !(FAT_I(i)->attrs & FAT_ATTR_ARCH)) {
		fat_time_truncate(i, nullptr, FAT_TRUNC_MTIME);
		FAT_I(i)->attrs |= FAT_ATTR_ARCH;
		__mark_inode_dirty(i, I_DIRTY_SYNC);
	}
	return err;
}

u64 fat_map_sector(page_cache_mapping *m, u64 sector)
{
	fat_incore_inode *fi = FAT_I(m->host);
	// Held shared so that the chain cannot be cut during the walk; fat_setattr_size and
	// fat_undo_failed_write take the same lock exclusively around their truncation.
	down_read(&fi->truncate_lock);
	u64 block = generic_block_bmap(m, sector, fat_bmap_map_block);
	up_read(&fi->truncate_lock);
	return block;
}

long fat_dio_rw(kiocb *req, iov_iter *iter)
{
	inode *i = req->f->mapping->host;
	size_t count = iov_iter_count(iter);
	s64 end = req->pos + s64(count);
	bool writing = iter->data_source;
	/* A write past the clusters already attached goes the buffered way, which fills the gap. */
	if (writing && end > FAT_I(i)->reserved_size)
		return 0;
	ssize_t ret = __blockdev_direct_IO(req, i, i->sb->bdev, iter, fat_io_map_block, nullptr,
					   LEGACY_DIO_LOCKING | LEGACY_DIO_SKIP_HOLES);
	// The end was within reserved_size, yet it can still be past i->size, and only then does the
	// undo do anything.
	if (ret < 0 && writing)
		fat_undo_failed_write(i, end);
	return ret;
}

// Starts writeback of the inode, of its pages, and of the block device's own page cache, which
// holds metadata buffers. It does not wait for completion and drops errors, so it gives no
// durability guarantee; fat_fsync is the path that does.
void flush_early(inode *i)
{
	(void)write_inode_now(i, 0);
	(void)filemap_flush(i->mapping);
	(void)filemap_flush(i->sb->bdev->bd_inode->mapping);
}

int fat_release(inode *i, file *f)
{
	// Applies only to files opened for writing on a volume mounted with the flush option. The
	// pause gives the writeback just started some time to progress before close returns.
	if ((f->mode & FM_WRITE) && (FAT_SB(i->sb)->options.flags & FAT_OPT_FLUSH)) {
		flush_early(i);
		(void)schedule_timeout_uninterruptible(FLUSH_PAUSE_TICKS);
	}
	return 0;
}

long fat_allocate_range(file *f, int mode, s64 offset, s64 len)
{
	inode *i = f->mapping->host;
	fat_fs_info *sbi = FAT_SB(i->sb);
	if ((mode & ~FALLOC_MODE_KEEP_SIZE) || !mode_is_reg(i->mode))
		return -EOPNOTSUPP;
	// Held over the size check and the allocation, so that two callers cannot both measure the
	// same end of file and allocate twice.
	down_write(&i->i_rwsem);
	int err = 0;
	s64 end = offset + len;
	if (mode & FALLOC_MODE_KEEP_SIZE) {
		// i->blocks counts 512-byte units, hence the shift by 9. Comparing with the allocated
		// bytes rather than i->size means clusters reserved by an earlier call are not reserved
		// again.
		s64 allocated = s64(i->blocks) << 9;
		if (end > allocated) {
			// Rounds the missing bytes up to whole clusters. With 4096-byte clusters, 8192 bytes
			// allocated and end at 10000, 1808 bytes are missing and (1808 + 4095) >> 12 gives 1
			// cluster.
			u32 clusters =
			    u32((end - allocated + sbi->cluster_size - 1) >> sbi->cluster_shift);
			// Stops at the first failure. Clusters appended before it stay with the inode;
			// fat_inode_evict later trims those that no write has reached.
			for (u32 k = 0; k < clusters && !err; k++)
				err = fat_append_cluster(i);
		}
	} else if (end > i->size) {
		// Without the keep-size flag the file really grows, as in an extending truncate. A range
		// that ends within the current size changes nothing and succeeds.
		err = fat_expand_to_size(i, end);
	}
	up_write(&i->i_rwsem);
	return err;
}

/* The mode change a FAT entry can hold, or false when the request is refused without effect. */
bool mode_change_fits(const fat_fs_info *sbi, const inode *i, u16 *mode)
{
	unsigned mask = mode_is_dir(i->mode) ? sbi->options.dmask : sbi->options.fmask;
	// Bits hidden by the mount's mask are dropped before comparing, so asking for them is not an
	// error. With fmask 0022, a request for 0775 on a 0755 file becomes 0755 and is accepted,
	// while 0666 becomes 0644 and fails below because the execute bits differ.
	unsigned perms = *mode & ~mask & 0777;
	unsigned old = i->mode & 0777;
	/* Read and execute bits cannot change. */
	if ((perms & 0555) != (old & 0555))
		return false;
	// The write bits the mask lets through, for example 0200 with a mask of 0022.
	unsigned writable = ~mask & 0222;
	if (fat_mode_keeps_read_only(sbi, i)) {
		// One read-only attribute stands for all write bits, so they must be all off or all those
		// the mask allows. Where the attribute cannot express the mode, the branch below accepts
		// only the full set.
		if ((perms & 0222) && (perms & 0222) != writable)
			return false;
	} else if ((perms & 0222) != writable) {
		return false;
	}
	*mode = u16((i->mode & MODE_TYPE) | perms);
	return true;
}

int fat_setattr_size(inode *i, s64 size)
{
	fat_incore_inode *fi = FAT_I(i);
	// Zeroes the rest of the block that holds the new end, so that a later extension does not
	// expose the old bytes.
	TRY(block_truncate_page(i->mapping, size, fat_io_map_block));
	down_write(&fi->truncate_lock);
	// Pages go before clusters: once a cluster is freed it may belong to another file, and a
	// remaining dirty page could still be written to it.
	truncate_setsize(i, size);
	int err = fat_truncate_chain(i, size);
	up_write(&fi->truncate_lock);
	return err;
}

} // namespace

extern "C" {

// Takes back whatever a failed or short write left beyond i->size. The end is where the write
// would have finished; if that lies within the file there is nothing to undo. The result of the
// truncation is ignored, since the callers already have their own result to return.
void fat_undo_failed_write(inode *i, s64 end)
{
	if (end <= i->size)
		return;
	fat_incore_inode *fi = FAT_I(i);
	truncate_pagecache(i, i->size);
	down_write(&fi->truncate_lock);
	(void)fat_truncate_chain(i, i->size);
	up_write(&fi->truncate_lock);
}

int fat_expand_to_size(inode *i, s64 size)
{
	// Read before the extension changes i->size, because it is the start of the range written out
	// below.
	s64 start = i->size;
	TRY(block_extend_size_empty_write(i, size));
	fat_time_truncate(i, nullptr, FAT_TRUNC_MTIME);
	__mark_inode_dirty(i, I_DIRTY_SYNC);
	if (!inode_needs_sync(i))
		return 0;
	// For a synchronous inode the data write is started first and waited for last, so it overlaps
	// with the metadata writes. All four steps run even if one fails, and the first error in this
	// order is returned.
	int err = filemap_fdatawrite_range(i->mapping, start, size - 1);
	int err2 = mmb_sync(&FAT_I(i)->meta);
	int err3 = fat_sync_inode_now(i);
	int err4 = filemap_fdatawait_range(i->mapping, start, size - 1);
	return err ? err : err2 ? err2 : err3 ? err3 : err4;
}

// Applies a change in numbered steps whose order matters, since later steps rely on bits that
// earlier ones cleared from change->valid. With the quiet option, a refusal by the generic check
// or by step 4 is reported as success.
int fat_set_attributes(mnt_idmap *idmap, dentry *d, void *arg)
{
	auto *change = static_cast<inode_attr_change *>(arg);
	inode *i = d_inode(d);
	super_block *sb = i->sb;
	fat_fs_info *sbi = FAT_SB(sb);
	bool quiet = sbi->options.flags & FAT_OPT_QUIET;
	constexpr u32 TIME_FLAGS = ATTR_ATIME_SET | ATTR_MTIME_SET | ATTR_TIMES_SET;

	/* 1. Explicit times by someone else than the owner, as allow_utime permits. */
	u32 time_flags = 0;
	// The explicit-time bits are hidden from setattr_prepare, which would refuse them to someone
	// who does not own the inode.
	if (change->valid & TIME_FLAGS) {
		vfsuid_t owner = make_vfsuid(idmap, sb->user_ns, i->uid);
		if (!vfsuid_eq_kuid(owner, current_cred()->fsuid)) {
			vfsgid_t group = make_vfsgid(idmap, sb->user_ns, i->gid);
			// Members of the file's group need bit 0020 in allow_utime, everyone else 0002. An
			// option value of 0020 therefore lets the group set times but not others.
			u16 bit = vfsgid_in_group_p(group) ? 0020 : 0002;
			if (sbi->options.allow_utime & bit) {
				time_flags = change->valid & TIME_FLAGS;
				change->valid &= ~TIME_FLAGS;
			}
		}
	}
	/* 2. The generic check. */
	int err = setattr_prepare(idmap, d, change);
	// Put back even when the check failed, so the caller's request is whole again.
	change->valid |= time_flags;
	if (err)
		return quiet ? 0 : err;

	/* 3. Growth. */
	if (change->valid & ATTR_SIZE) {
		// Direct I/O in flight was set up against the old size and must finish before the size
		// changes.
		inode_dio_wait(i);
		if (change->size > i->size) {
			TRY(fat_expand_to_size(i, change->size));
			// Exact equality: with no other bit set, the expansion has already updated the times
			// and marked the inode dirty.
			if (change->valid == ATTR_SIZE)
				return 0;
			// The size is in place now; leaving the bit set would send the request through the
			// shrinking step as well.
			change->valid &= ~ATTR_SIZE;
		}
	}

	/* 4. What FAT cannot store. */
	if (((change->valid & ATTR_UID) &&
	     !uid_eq(from_vfsuid(idmap, sb->user_ns, change->uid), sbi->options.uid)) ||
	    ((change->valid & ATTR_GID) &&
	     !gid_eq(from_vfsgid(idmap, sb->user_ns, change->gid), sbi->options.gid)) ||
	    ((change->valid & ATTR_MODE) && (change->mode & ~(MODE_REG | MODE_DIR | 0777))))
		return quiet ? 0 : -EPERM;

	/* 5. A mode change reduced to what the attributes hold. */
	if ((change->valid & ATTR_MODE) && !mode_change_fits(sbi, i, &change->mode))
		change->valid &= ~ATTR_MODE;

	/* 6. Shrinking. */
	if (change->valid & ATTR_SIZE) {
		TRY(fat_setattr_size(i, change->size));
	}

	/* 7. Times as FAT keeps them. */
	int which = 0;
	if (change->valid & ATTR_ATIME)
		which |= FAT_TRUNC_ATIME;
	if (change->valid & ATTR_MTIME)
		which |= FAT_TRUNC_MTIME;
	// ATTR_CTIME is dropped because ctime is not set on its own here: fat_time_truncate sets it
	// together with mtime.
	u32 valid = change->valid & ~(ATTR_SIZE | ATTR_CTIME);
	inode_attr_change copy = *change;
	// The times are withheld from setattr_copy, which would store them at a finer precision than
	// the entry can keep; they are rounded below. Working on a copy leaves change->valid for the
	// caller, and fat_ioctl reads it afterwards.
	copy.valid = valid & ~(ATTR_ATIME | ATTR_MTIME);
	setattr_copy(idmap, i, &copy);
	if (which & FAT_TRUNC_ATIME) {
		fat_time_truncate(i, &change->atime, FAT_TRUNC_ATIME);
	}
	if (which & FAT_TRUNC_MTIME)
		fat_time_truncate(i, &change->mtime, FAT_TRUNC_MTIME);
	__mark_inode_dirty(i, I_DIRTY_SYNC);
	return 0;
}

int fat_get_attributes(mnt_idmap *idmap, const path *p, stat_result *stat, u32 mask, unsigned)
{
	inode *i = d_inode(p->dentry);
	fat_fs_info *sbi = FAT_SB(i->sb);
	generic_fillattr(idmap, mask, i, stat);
	stat->blksize = sbi->cluster_size;
	// The usual number is made afresh each time the inode is built, while the entry's position can
	// be found again after eviction.
	if (sbi->options.nfs == FAT_NFS_NOSTALE_RO)
		stat->ino = u64(FAT_I(i)->i_pos);
	if (fat_is_vfat(sbi) && (mask & STAT_MASK_BTIME)) {
		stat->result_mask |= STAT_MASK_BTIME;
		stat->btime = FAT_I(i)->crtime;
	}
	return 0;
}

int fat_fileattr_get(dentry *d, void *arg)
{
	auto *fa = static_cast<file_attr_record *>(arg);
	inode *i = d_inode(d);
	fat_fs_info *sbi = FAT_SB(i->sb);
	u32 flags = 0;
	if (fat_is_vfat(sbi) && !fat_case_sensitive(sbi))
		flags |= FA_F_CASEFOLD;
	if (i->flags & INODE_F_IMMUTABLE)
		flags |= FA_F_IMMUTABLE;
	fileattr_fill_flags(fa, flags);
	return 0;
}

int fat_fsync(file *f, s64 start, s64 end, int datasync)
{
	// Falls back to the file's own inode when no mapping is set.
	inode *i = f->mapping ? f->mapping->host : f->f_inode;
	super_block *sb = i->sb;
	int err = file_write_and_wait_range(f, start, end);
	// A datasync may skip the inode only if none of these bits is set. I_DIRTY_META_BUFFERS is
	// among them because fat_inode_write leaves the entry in a dirty buffer without waiting for
	// it.
	if (!err && (!datasync || (load_once(i->state) &
				   (I_DIRTY_DATASYNC | I_DIRTY_SYNC | I_DIRTY_META_BUFFERS))))
		err = sync_inode_metadata(i, 1);
	if (err)
		return err;
	// The table's buffers hang on the FAT inode's list, not on this file's. They must be written
	// before the flush below, or the flush would not cover them.
	TRY(mmb_sync(&FAT_I(FAT_SB(sb)->fat_inode)->meta));
	err = blkdev_issue_flush(sb->bdev);
	// A device that does not support the flush request is no reason to fail the sync.
	return err == -EOPNOTSUPP ? 0 : err;
}

long fat_ioctl(file *f, unsigned cmd, unsigned long arg)
{
	inode *i = f->f_inode;
	super_block *sb = i->sb;
	fat_fs_info *sbi = FAT_SB(sb);
	auto *user = reinterpret_cast<u32 *>(arg);
	switch (cmd) {
	case FAT_IOCTL_GET_ATTRIBUTES: {
		down_read(&i->i_rwsem);
		u32 attrs = fat_attrs_from_mode(i);
		up_read(&i->i_rwsem);
		return _copy_to_user(user, &attrs, sizeof(attrs)) ? -EFAULT : 0;
	}
	case FAT_IOCTL_SET_ATTRIBUTES: {
		u32 attrs;
		if (_copy_from_user(&attrs, user, sizeof(attrs)))
			return -EFAULT;
		TRY(mnt_want_write_file(f));
		down_write(&i->i_rwsem);
		long err = 0;
		bool is_dir = mode_is_dir(i->mode);
		// Only the low byte is taken from the user, and the volume and directory bits are not the
		// user's to change: the first is copied from the inode, the second follows from its type.
		attrs &= 0xFF & ~(FAT_ATTR_VOLUME | FAT_ATTR_DIR);
		attrs |= FAT_I(i)->attrs & FAT_ATTR_VOLUME;
		if (is_dir)
			attrs |= FAT_ATTR_DIR;
		u8 old = fat_attrs_from_mode(i);
		// The root has no entry that could store attributes, so only the value it already reports
		// is accepted. In the next test old and new are combined, so that clearing the system bit
		// needs the capability just as setting it does.
		if (i->ino == FAT_ROOT_INO && attrs != FAT_ATTR_DIR) {
			err = -EINVAL;
		} else if ((sbi->options.flags & FAT_OPT_SYS_IMMUTABLE) &&
			   ((old | attrs) & FAT_ATTR_SYS) && !capable(FAT_CAP_IMMUTABLE)) {
			err = -EPERM;
		} else {
			inode_attr_change change = {};
			change.valid = ATTR_MODE | ATTR_CTIME;
			// FAT has no execute attribute, so a file keeps its present execute bits. Without this
			// the mode check would see them change and drop the request.
			unsigned base = is_dir ? 0777 : (0666 | (i->mode & 0111));
			change.mode = u16(fat_mode_from_attrs(sbi, u8(attrs), base, is_dir));
			change.ctime = current_time(i);
			err = fat_set_attributes(f->f_path.mnt->idmap, f->f_path.dentry, &change);
			if (!err) {
				fsnotify_attr_change(f->f_path.dentry, change.valid);
				if (sbi->options.flags & FAT_OPT_SYS_IMMUTABLE) {
					if (attrs & FAT_ATTR_SYS)
						i->flags |= INODE_F_IMMUTABLE;
					else
						i->flags &= ~INODE_F_IMMUTABLE;
				}
				// Keeps the bits a mode cannot express, which fat_set_attributes does not touch.
				fat_attrs_store(i, u8(attrs));
				__mark_inode_dirty(i, I_DIRTY_SYNC);
			}
		}
		up_write(&i->i_rwsem);
		mnt_drop_write_file(f);
		return err;
	}
	case FAT_IOCTL_GET_VOLUME_ID:
		return _copy_to_user(user, &sbi->volume_id, sizeof(u32)) ? -EFAULT : 0;
	case FAT_IOCTL_TRIM: {
		if (!capable(CAP_SYS_ADMIN))
			return -EPERM;
		if (!bdev_max_discard_sectors(sb->bdev))
			return -EOPNOTSUPP;
		fat_trim_request range;
		if (_copy_from_user(&range, user, sizeof(range)))
			return -EFAULT;
		u32 granularity = sb->bdev->queue->limits.discard_granularity;
		// Free runs shorter than the device's discard granularity are not worth asking for, so a
		// smaller minimum is raised to it.
		range.minlen = max<u64>(range.minlen, granularity);
		int err = fat_trim_range(i, &range);
		if (err < 0)
			return err;
		return _copy_to_user(user, &range, sizeof(range)) ? -EFAULT : 0;
	}
	default:
		return -ENOTTY;
	}
}

} // extern "C"

// Reads and writes use the generic helpers, which come back to this code through fat_mapping_ops.
// Directories have their own table.
const file_ops fat_file_ops = {
    .seek = generic_file_llseek,
    .read_iterator = generic_file_read_iter,
    .write_iterator = page_cache_file_write_iter,
    .ioctl = reinterpret_cast<file_op_slot>(fat_ioctl),
    .release = fat_release,
    .sync = fat_fsync,
    .splice_write = SPLICE_WRITE_SLOT(iter_file_splice_write),
    .splice_read = SPLICE_READ_SLOT(filemap_splice_read),
    .set_lease = generic_setlease,
    .allocate_space = fat_allocate_range,
    .prepare_map = generic_file_mmap_prepare,
};

const inode_operations fat_file_inode_ops = {
    .setattr = fat_set_attributes,
    .getattr = fat_get_attributes,
    .update_time = fat_update_time,
    .fileattr_get = fat_fileattr_get,
};

// Installed by fat_inode_fill for entries that are not directories.
const mapping_operations fat_mapping_ops = {
    .read_folio = fat_read_folio,
    .writepages = fat_writepages,
    .dirty_folio = block_dirty_folio,
    .readahead = fat_readahead,
    .write_begin = fat_buffered_write_begin,
    .write_end = fat_buffered_write_end,
    .bmap = fat_map_sector,
    .invalidate_folio = block_invalidate_folio,
    .direct_IO = fat_dio_rw,
    .migrate_folio = buffer_migrate_folio,
};
