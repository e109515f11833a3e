/*
 * Block devices opened from inside the kernel: a path resolved to a device
 * number, and a file on the device's own inode that holds the open (and
 * the claim, with a holder) until it is released, so that file systems
 * keep their devices the way programs do.
 */
#include <norva/blkdev.h>
#include <norva/bug.h>
#include <norva/dcache.h>
#include <norva/err.h>
#include <norva/errno.h>
#include <norva/file.h>
#include <norva/fs.h>
#include <norva/mount.h>
#include <norva/mutex.h>
#include <norva/namei.h>
#include <norva/printk.h>
#include <norva/ratelimit.h>

extern vfsmount *bdev_mount;

namespace
{
constexpr u32 OPEN_NONBLOCK_FLAG = 0x800; /* the open flag of no-delay opens */
}

extern "C" {

int lookup_bdev(const char *pathname, u32 *dev)
{
	if (!pathname || !*pathname)
		return -EINVAL;
	path p;
	int err = kern_path(pathname, WALK_FOLLOW, &p);
	if (err)
		return err;
	inode *i = d_inode(p.dentry);
	if (!i || !mode_is_blk(i->mode))
		err = -ENOTBLK;
	else if (p.mnt->flags & MNT_F_NODEV)
		err = -EACCES;
	else if (!i->rdev)
		err = -ENODEV;
	else
		*dev = i->rdev;
	path_put(&p);
	return err;
}

file *bdev_file_open_by_number(u32 dev, u32 mode, void *holder, const blk_holder_callbacks *hops)
{
	if ((mode & BLK_OPEN_RESTRICT_WRITES) && !holder)
		return error_ptr<file>(-EINVAL);
	if (WARN_ON_ONCE(is_error_ptr(holder)))
		return error_ptr<file>(-EINVAL);
	blk_device *bdev = blk_device_by_number(dev);
	if (!bdev || !bdev->bd_inode || !bdev_mount) {
		if (bdev)
			blk_device_put(bdev);
		return error_ptr<file>(-ENXIO);
	}
	u32 flags;
	if ((mode & (BLK_OPEN_READ | BLK_OPEN_WRITE)) == (BLK_OPEN_READ | BLK_OPEN_WRITE))
		flags = OPEN_RDWR;
	else if (mode & BLK_OPEN_WRITE_IOCTL)
		flags = OPEN_RDWR | OPEN_WRONLY; /* usable for ioctls only */
	else if (mode & BLK_OPEN_WRITE)
		flags = OPEN_WRONLY;
	else {
		WARN_ON_ONCE(!(mode & BLK_OPEN_READ));
		flags = OPEN_RDONLY;
	}
	if (mode & BLK_OPEN_NDELAY)
		flags |= OPEN_NONBLOCK_FLAG;
	flags |= OPEN_LARGEFILE;
	inode *i = bdev->bd_inode;
	ihold(i);
	file *f = alloc_file_pseudo(i, bdev_mount, "", flags, &bdev_file_ops);
	if (is_error_ptr(f)) {
		iput(i);
		blk_device_put(bdev);
		return f;
	}
	int err = blk_device_open(bdev, mode, holder, hops);
	if (err) {
		/* Tells the release that nothing was opened. */
		f->private_data = error_ptr<void>(err);
		blk_device_put(bdev);
		fput(f);
		return error_ptr<file>(err);
	}
	f->private_data = holder;
	f->mapping = i->mapping;
	f->wb_err = errseq_sample(&f->mapping->wb_err);
	f->mode |= FM_DIRECT_OK;
	/* The file keeps the device's reference; its release drops it. */
	return f;
}

file *bdev_file_open_by_path(const char *pathname, u32 mode, void *holder,
			     const blk_holder_callbacks *hops)
{
	u32 dev;
	int err = lookup_bdev(pathname, &dev);
	if (err)
		return error_ptr<file>(err);
	file *f = bdev_file_open_by_number(dev, mode, holder, hops);
	if (!is_error_ptr(f) && (mode & BLK_OPEN_WRITE) && bdev_read_only(file_bdev(f))) {
		bdev_fput(f);
		return error_ptr<file>(-EACCES);
	}
	return f;
}

blk_device *file_bdev(file *f)
{
	return static_cast<blk_device *>(f->mapping->host->private_data);
}

void bdev_fput(file *f)
{
	if (WARN_ON_ONCE(f->ops != &bdev_file_ops))
		return;
	blk_device *bdev = file_bdev(f);
	void *holder = f->private_data;
	if (holder && !is_error_ptr(holder) && holder != bdev) {
		/* The claim ends now, not when the last reference goes. */
		mutex_lock(&bdev->disk->open_mutex);
		bd_release_claim(bdev, holder);
		mutex_unlock(&bdev->disk->open_mutex);
		f->private_data = bdev;
	}
	fput(f);
}

} // extern "C"

extern "C" {

int set_blocksize(file *f, u32 size)
{
	blk_device *bdev = file_bdev(f);
	int err = bdev_validate_blocksize(bdev, size);
	if (err)
		return err;
	if (!f->private_data || is_error_ptr(f->private_data))
		return -EINVAL;
	unsigned bits = bdev_size_to_bits(size);
	if (bdev->blocksize_bits == bits)
		return 0;
	/* Buffers of the old size go with the cache. */
	bdev_invalidate_cache(bdev);
	bdev_set_blocksize_bits(bdev, bits);
	return 0;
}

u32 sb_set_blocksize(super_block *sb, u32 size)
{
	if (size > 4096) {
		pr_warn_ratelimited("%s: block size(%d) > page size(%lu) %s\n", sb->type->name,
				    int(size), 4096ul, "not supported by filesystem");
		return 0;
	}
	if (!sb->bdev_file || set_blocksize(sb->bdev_file, size))
		return 0;
	sb->blocksize_bits = u8(bdev_size_to_bits(size));
	return size;
}

u32 sb_min_blocksize(super_block *sb, u32 size)
{
	u32 minimum = sb->bdev && sb->bdev->queue ? queue_logical_block_size(sb->bdev->queue) : 512;
	return sb_set_blocksize(sb, size > minimum ? size : minimum);
}

} // extern "C"
