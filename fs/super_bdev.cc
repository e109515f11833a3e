/*
 * Block-device file systems: the mount of a device named by the path of
 * its node, one super block per device, the device held open (and
 * claimed by the super block) until the super block is killed, and
 * further devices a file system opens recorded in the device registry so
 * that the block layer's freeze, thaw, sync and loss reach every file
 * system on a device.
 */
#include <norva/backing-dev.h>
#include <norva/blkdev.h>
#include <norva/bug.h>
#include <norva/dcache.h>
#include <norva/err.h>
#include <norva/errno.h>
#include <norva/file.h>
#include <norva/fs.h>
#include <norva/fs_context.h>
#include <norva/printk.h>
#include <norva/sprintf.h>
#include <norva/super_bdev.h>

#include "super_internal.h"

namespace
{

// Finds or makes the super block for a device number, ties it to a claimed open of the device, and
// undoes that when the super block is killed. A mount runs through get_tree_bdev_with_flags, which
// either shares a super block that already has a root or calls super_setup_bdev and then the file
// system's fill. The open names the super block as holder and fs_device_holder_ops as its
// callbacks, which is how block-layer events come back to it. kill_block_super gives back the file
// that super_setup_bdev stored.
struct dev_key {
	u32 dev;
};

// A retired super block never matches, so a new mount of its device gets a fresh one.
int test_bdev_super(super_block *sb, fs_context *fc)
{
	return !(sb->iflags & SB_IF_RETIRED) && sb->dev == static_cast<dev_key *>(fc->sb_key)->dev;
}

int set_bdev_super(super_block *sb, fs_context *fc)
{
	sb->dev = static_cast<dev_key *>(fc->sb_key)->dev;
	return 0;
}

} // namespace

extern "C" {

super_block *super_get_by_dev_key(fs_context *fc, u32 dev)
{
	dev_key key = {dev};
	void *saved = fc->sb_key;
	// The key lives in this stack frame, so the caller's sb_key must be back in place before
	// returning.
	fc->sb_key = &key;
	super_block *sb = sget_fc(fc, test_bdev_super, set_bdev_super);
	fc->sb_key = saved;
	return sb;
}

// The device fields are stored after the checks have passed. An earlier failure puts the file here
// and leaves them unset, so kill_block_super has nothing to release twice. fc may be null, which
// merely silences the messages.
int super_setup_bdev(super_block *sb, fs_context *fc)
{
	bool ro = sb->flags & SB_F_RDONLY;
	u32 mode = BLK_OPEN_READ | BLK_OPEN_RESTRICT_WRITES | (ro ? 0 : BLK_OPEN_WRITE);
	file *f = bdev_file_open_by_number(sb->dev, mode, sb, &fs_device_holder_ops);
	if (is_error_ptr(f)) {
		if (fc)
			fc_error(fc, "%s: Can't open blockdev", fc->source);
		return int(ptr_error(f));
	}
	blk_device *bdev = file_bdev(f);
	if (!ro && bdev_read_only(bdev)) {
		bdev_fput(f);
		return -EACCES;
	}
	if (atomic_read(&bdev->freeze_count) > 0) {
		if (fc)
			fc_warn(fc, "%pg: Can't mount, blockdev is frozen", bdev);
		bdev_fput(f);
		return -EBUSY;
	}
	sb->bdev_file = f;
	sb->bdev = bdev;
	backing_dev_info *bdi = bdev->disk->bdi;
	if (bdi) {
		atomic_inc(&bdi->refs);
		sb->bdi = bdi;
	}
	if (bdev->queue && (bdev->queue->limits.features & QFEAT_STABLE_WRITES))
		sb->iflags |= SB_IF_STABLE_WRITES;
	snprintf(sb->id, sizeof(sb->id), "%pg", bdev);
	(void)sb_set_blocksize(sb, bdev_soft_block_size(bdev));
	return 0;
}

int get_tree_bdev_with_flags(fs_context *fc, int (*fill)(super_block *, fs_context *),
			     unsigned flags)
{
	if (!fc->source) {
		fc_error(fc, "No source specified");
		return -EINVAL;
	}
	u32 dev;
	int err = lookup_bdev(fc->source, &dev);
	if (err) {
		if (!(flags & GET_TREE_BDEV_QUIET_LOOKUP))
			fc_error(fc, "%s: Can't lookup blockdev", fc->source);
		return err;
	}
	fc->sb_flags |= SB_F_NOSEC;
	super_block *sb = super_get_by_dev_key(fc, dev);
	if (is_error_ptr(sb))
		return int(ptr_error(sb));
	if (sb->root) {
		/* Shared, but never with another read-only state. */
		if ((fc->sb_flags ^ sb->flags) & SB_F_RDONLY) {
			fc_warn(fc, "%pg: Can't mount, would change RO state", sb->bdev);
			deactivate_locked_super(sb);
			return -EBUSY;
		}
	} else {
		err = super_setup_bdev(sb, fc);
		if (!err)
			err = fill(sb, fc);
		if (err) {
			deactivate_locked_super(sb);
			return err;
		}
		// super_holder_sync and super_holder_mark_dead skip a super block without this flag, so a
		// half-filled one is left alone.
		sb->flags |= SB_F_ACTIVE;
	}
	BUG_ON(fc->root);
	fc->root = dentry_get(sb->root);
	return 0;
}

int get_tree_bdev(fs_context *fc, int (*fill)(super_block *, fs_context *))
{
	return get_tree_bdev_with_flags(fc, fill, 0);
}

namespace
{

// Consumes the file: if registering fails, the file is put and the caller gets just the error. An
// error pointer passes through untouched.
file *registered(file *f, super_block *sb)
{
	if (is_error_ptr(f))
		return f;
	blk_device *bdev = file_bdev(f);
	int err = super_dev_register(sb, bdev->devnum, bdev);
	if (err) {
		bdev_fput(f);
		return error_ptr<file>(err);
	}
	return f;
}

} // namespace

file *fs_bdev_file_open_by_dev(u32 dev, u32 mode, super_block *sb, const blk_holder_callbacks *hops)
{
	return registered(bdev_file_open_by_number(dev, mode, sb, hops), sb);
}

file *fs_bdev_file_open_by_path(const char *path, u32 mode, super_block *sb,
				const blk_holder_callbacks *hops)
{
	return registered(bdev_file_open_by_path(path, mode, sb, hops), sb);
}

void fs_bdev_unregister(file *f, super_block *sb)
{
	super_dev_unregister(sb, file_bdev(f)->devnum);
}

void fs_bdev_file_release(file *f, super_block *sb)
{
	// The device number is read through the file, so unregistering comes before the put.
	fs_bdev_unregister(f, sb);
	bdev_fput(f);
}

void kill_block_super(super_block *sb)
{
	blk_device *bdev = sb->bdev;
	// Shutdown may still write to the device, so the sync and the release of the claim follow it.
	super_shutdown_generic(sb);
	if (bdev) {
		(void)sync_blockdev(bdev);
		file *f = sb->bdev_file;
		sb->bdev_file = nullptr;
		sb->bdev = nullptr;
		fs_bdev_file_release(f, sb);
	}
}

} // extern "C"
