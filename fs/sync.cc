/*
 * The sync calls: sync, syncfs, fsync, fdatasync and sync_file_range2,
 * the helpers behind them (a super block's sync, a file's range sync) and
 * the emergency sync of the magic keys and the restart paths, which runs
 * on the system work queue so that it can be started from anywhere.
 */
#include <norva/backing-dev.h>
#include <norva/blkdev.h>
#include <norva/bug.h>
#include <norva/errno.h>
#include <norva/fd_ops.h>
#include <norva/fdtable.h>
#include <norva/file.h>
#include <norva/fs.h>
#include <norva/dentry.h>
#include <norva/pagemap.h>
#include <norva/printk.h>
#include <norva/slab.h>
#include <norva/string.h>
#include <norva/sync.h>
#include <norva/workqueue.h>
#include <norva/writeback.h>

#include "internal.h"

namespace
{

// Turns the sync calls into writeback. The descriptor calls look up the file and go on to its sync
// operation, to file_sync_range or, for syncfs, to sync_filesystem; sync_all and the emergency
// work walk the super blocks with small callbacks instead. The sync of a single super block stops
// at the first error it is given, whereas the walks drop errors. The block devices' own super
// block is left out of the ordinary passes and written last, since syncing the other file systems
// can dirty its pages.
constexpr s64 WHOLE_LAST = 0x7fffffffffffffffll;
/* Beyond what 32-bit page indexes address. */
constexpr s64 INDEX_LIMIT = s64(1) << 44;

// True if any task holds umount, for read or write; it does not prove that the caller does.
bool umount_held(super_block *sb)
{
	return load_once(sb->umount.count_word) & RWSEM_HELD_MASK;
}

bool is_bdev_sb(const super_block *sb)
{
	return sb->type && !strcmp(sb->type->name, "bdev");
}

/* Each opened block device's page cache: written, and waited for if wait. */
void bdev_sb_write_all(super_block *sb, bool wait) NO_THREAD_SAFETY_ANALYSIS
{
	inode *prev = nullptr;
	spin_lock(&sb->inode_list_lock);
	inode *i;
	list_for_each_entry(i, &sb->inodes, sb_link)
	{
		spin_lock(&i->lock);
		if ((i->state & (I_STATE_NEW | I_STATE_WILL_FREE | I_STATE_FREEING)) ||
		    !load_once(i->mapping->nrpages) || !i->private_data) {
			spin_unlock(&i->lock);
			continue;
		}
		// Taken under the inode's lock, right after the check that it is not being freed. It keeps
		// the inode, and so the walk's place, while both locks are dropped for the I/O.
		atomic_inc(&i->refcount);
		spin_unlock(&i->lock);
		spin_unlock(&sb->inode_list_lock);
		/* The previous one's reference kept its place in the list until now. */
		iput(prev);
		prev = i;
		if (wait)
			(void)filemap_fdatawait_keep_errors(i->mapping);
		else
			(void)filemap_fdatawrite(i->mapping);
		spin_lock(&sb->inode_list_lock);
	}
	spin_unlock(&sb->inode_list_lock);
	// The last inode written, or null if there was none.
	iput(prev);
}

void sync_bdevs(bool wait)
{
	super_iterate(
	    [](super_block *sb, void *arg) {
		    if (is_bdev_sb(sb))
			    bdev_sb_write_all(sb, *static_cast<bool *>(arg));
	    },
	    &wait, SUPER_ITER_UNLOCKED);
}

bool writable(const super_block *sb)
{
	return !(sb->flags & SB_F_RDONLY) && !is_bdev_sb(sb);
}

void sync_inodes_one(super_block *sb, void *)
{
	if (writable(sb))
		sync_inodes_sb(sb);
}

void sync_fs_one(super_block *sb, void *arg)
{
	if (writable(sb) && !(sb->iflags & SB_IF_SKIP_SYNC) && sb->ops && sb->ops->fs_sync)
		(void)sb->ops->fs_sync(sb, *static_cast<int *>(arg));
}

/* The opened block device behind a super block, referenced, or null. */
blk_device *sb_bdev(super_block *sb)
{
	if (!sb->type || !(sb->type->flags & FS_TYPE_NEEDS_DEVICE) || !sb->dev)
		return nullptr;
	return blk_device_by_number(sb->dev);
}

int sb_bdev_write(super_block *sb, bool wait)
{
	blk_device *bdev = sb_bdev(sb);
	if (!bdev)
		return 0;
	int ret = 0;
	if (bdev->bd_inode)
		ret = wait ? filemap_write_and_wait_range(bdev->bd_inode->mapping, 0, WHOLE_LAST)
			   : filemap_fdatawrite(bdev->bd_inode->mapping);
	blk_device_put(bdev);
	return ret;
}

// The file systems are asked not to wait, yet sync_inodes_sb still waits for the inodes'
// writeback.
void emergency_round(void)
{
	super_iterate(sync_inodes_one, nullptr, 0);
	int nowait = 0;
	super_iterate(sync_fs_one, &nowait, 0);
	sync_bdevs(false);
}

void emergency_work(work_item *w)
{
	emergency_round();
	emergency_round();
	printk(KERN_DEFAULT "Emergency Sync complete\n");
	// The item belongs to the work itself, and nothing may use it after this.
	kfree(w);
}

long fd_sync(u32 fd, int datasync)
{
	fd_ref r = fdget(fd);
	file *f = fd_ref_file(r);
	if (!f)
		return -EBADF;
	long err = vfs_fsync(f, datasync);
	fd_ref_release(r);
	return err;
}

} // namespace

extern "C" {

int vfs_fsync_range(file *f, s64 start, s64 end, int datasync)
{
	if (!f->ops || !f->ops->sync)
		return -EINVAL;
	// Flushed before the operation so that it can write the times too; a data sync leaves them.
	if (!datasync && f->mapping && f->mapping->host)
		(void)inode_flush_lazy_times(f->mapping->host);
	return f->ops->sync(f, start, end, datasync);
}

int vfs_fsync(file *f, int datasync)
{
	return vfs_fsync_range(f, 0, WHOLE_LAST, datasync);
}

bool kiocb_needs_sync(const kiocb *req)
{
	const inode *i = req->f->mapping->host;
	return (req->flags & IOCB_DSYNC) || (i->sb && (i->sb->flags & SB_F_SYNC)) ||
	       (i->flags & INODE_F_SYNC);
}

int sync_filesystem(super_block *sb)
{
	WARN_ON(!umount_held(sb));
	if (sb->flags & SB_F_RDONLY)
		return 0;
	// Writeback starts before anything is waited for. The second fs_sync comes after the inodes,
	// as writing them can change file system metadata, and the device comes last because that
	// metadata can land in its page cache.
	writeback_sb_estimate(sb, WB_REASON_SYNC);
	if (sb->ops && sb->ops->fs_sync)
		TRY(sb->ops->fs_sync(sb, 0));
	TRY(sb_bdev_write(sb, false));
	sync_inodes_sb(sb);
	if (sb->ops && sb->ops->fs_sync)
		TRY(sb->ops->fs_sync(sb, 1));
	return sb_bdev_write(sb, true);
}

void sync_all(void)
{
	writeback_wake_all_flushers(WB_REASON_SYNC);
	super_iterate(sync_inodes_one, nullptr, 0);
	int wait = 0;
	super_iterate(sync_fs_one, &wait, 0);
	wait = 1;
	super_iterate(sync_fs_one, &wait, 0);
	sync_bdevs(false);
	sync_bdevs(true);
}

void sync_emergency_start(void)
{
	// GFP_ATOMIC does not sleep, so callers that must not sleep can use this; if the allocation
	// fails, no sync is started.
	auto *w = static_cast<work_item *>(kmalloc(sizeof(work_item), GFP_ATOMIC));
	if (!w)
		return;
	work_init(w, emergency_work);
	(void)schedule_work(w);
}

int file_sync_range(file *f, s64 offset, s64 count, unsigned flags)
{
	if (flags & ~SYNC_RANGE_ALL)
		return -EINVAL;
	// Added unsigned because signed overflow is undefined. Offset 0x7fffffffffffffff with count 1
	// wraps to a negative end, and offset 10 with count -5 gives end 5, below offset; both are
	// refused.
	s64 end = s64(u64(offset) + u64(count));
	if (offset < 0 || end < 0 || end < offset)
		return -EINVAL;
	if (offset >= INDEX_LIMIT)
		return 0;
	// last is inclusive: offset 4096 and count 8192 give end 12288 and last 12287. A count of 0
	// means everything from offset on.
	s64 last = (end >= INDEX_LIMIT || !count) ? WHOLE_LAST : end - 1;
	unsigned mode = f->f_inode->mode;
	if (!mode_is_reg(mode) && !mode_is_dir(mode) && !mode_is_blk(mode))
		return -ESPIPE;
	page_cache_mapping *m = f->mapping;
	if (flags & SYNC_RANGE_WAIT_BEFORE)
		TRY(file_wait_range_and_advance_err(f, offset, last));
	int ret = 0;
	if (flags & SYNC_RANGE_WRITE) {
		if ((flags & SYNC_RANGE_ALL) == SYNC_RANGE_ALL)
			ret = filemap_fdatawrite_range(m, offset, last);
		else
			ret = filemap_fdatawrite_range_nowait(m, offset, last);
		if (ret < 0)
			return ret;
	}
	if (flags & SYNC_RANGE_WAIT_AFTER)
		return file_wait_range_and_advance_err(f, offset, last);
	return ret;
}

long sync_call(void)
{
	sync_all();
	return 0;
}

long syncfs_call(u32 fd)
{
	fd_ref r = fdget(fd);
	file *f = fd_ref_file(r);
	if (!f)
		return -EBADF;
	super_block *sb = f->f_path.dentry->sb;
	down_read(&sb->umount);
	int ret = sync_filesystem(sb);
	up_read(&sb->umount);
	// Runs even when the sync failed, so the file's mark moves on; the sync's own error wins over
	// a writeback error recorded since the last look.
	int err = errseq_check_and_mark_seen(&sb->wb_err, &f->sb_err);
	fd_ref_release(r);
	return ret ? ret : err;
}

long fsync_call(u32 fd)
{
	return fd_sync(fd, 0);
}

long fdatasync_call(u32 fd)
{
	return fd_sync(fd, 1);
}
}

long fd_sync_range(int fd, s64 offset, s64 count, unsigned flags)
{
	fd_ref r = fdget(u32(fd));
	file *f = fd_ref_file(r);
	if (!f)
		return -EBADF;
	long ret = file_sync_range(f, offset, count, flags);
	fd_ref_release(r);
	return ret;
}
