/*
 * The block ioctls that act on a byte range of the device: discard, secure
 * discard and zero range. Each takes {u64 start, u64 length} in bytes,
 * checks the caller's open mode and the range, and runs the whole-range
 * operation on the sectors.
 */
#include <norva/bio.h>
#include <norva/blkdev.h>
#include <norva/errno.h>
#include <norva/fs.h>
#include <norva/page_cache.h>
#include <norva/sched.h>
#include <norva/signal.h>
#include <norva/user_copy.h>

#include <asm/page.h>

namespace
{

// Three ioctl entry points turn a byte range from user memory into sector work on a block device.
// Each needs write access, fetches the range through copy_range, validates it, drops the cached
// pages through truncate_cached_range and only then starts the device operation. Validation has to
// come before the cache step, which computes start + len - 1 and relies on a non-empty range that
// doesn't wrap. truncate_cached_range holds the inode and invalidate locks around
// bdev_truncate_range.
int copy_range(unsigned long arg, u64 range[2])
{
	if (_copy_from_user(range, reinterpret_cast<void *>(arg), 2 * sizeof(u64)))
		return -EFAULT;
	return 0;
}

/* The range's cached pages go before the device changes under them. */
int truncate_cached_range(blk_device *bdev, u32 mode, u64 start, u64 len)
{
	inode *i = bdev->bd_inode;
	down_write(&i->i_rwsem);
	down_write(&i->mapping->invalidate_lock);
	// The end is inclusive: start 4096 and length 8192 give 12287.
	int err = bdev_truncate_range(bdev, mode, s64(start), s64(start + len - 1));
	up_write(&i->mapping->invalidate_lock);
	up_write(&i->i_rwsem);
	return err;
}

} // namespace

extern "C" {

int bdev_truncate_range(blk_device *bdev, u32 mode, s64 start, s64 end)
{
	page_cache_mapping *m = bdev->bd_inode->mapping;
	bool claimed = false;
	// An exclusive opener already holds the claim; anyone else takes it just for the truncation
	// and gives it back.
	if (!(mode & BLK_OPEN_EXCL)) {
		/* Another holder's claim: only what can be dropped is dropped. */
		if (bd_prepare_to_claim(bdev, bdev, nullptr))
			return invalidate_inode_pages2_range(m, u32(start >> PAGE_SHIFT),
							     u32(end >> PAGE_SHIFT));
		claimed = true;
	}
	truncate_inode_pages_range(m, start, end);
	if (claimed)
		bd_abort_claiming(bdev, bdev);
	return 0;
}

int blkdev_check_byte_range(blk_device *bdev, u64 start, u64 len)
{
	u64 mask = queue_logical_block_size(bdev->queue) - 1;
	u64 end;
	// The block size is a power of two, so one OR tests both values: with 4096-byte blocks, start
	// 4096 and length 512 leave 512 under the mask.
	if ((start | len) & mask)
		return -EINVAL;
	if (!len || __builtin_add_overflow(start, len, &end))
		return -EINVAL;
	// This end is exclusive, so a range finishing exactly at the device's end passes.
	if (end > bdev_nr_sectors(bdev) << BLK_SECTOR_SHIFT)
		return -EINVAL;
	return 0;
}

long blkdev_ioctl_discard(blk_device *bdev, u32 mode, unsigned long arg)
{
	u64 range[2];
	if (int err = copy_range(arg, range))
		return err;
	if (!bdev_max_discard_sectors(bdev))
		return -EOPNOTSUPP;
	if (!(mode & BLK_OPEN_WRITE))
		return -EBADF;
	if (bdev_read_only(bdev))
		return -EPERM;
	if (int err = blkdev_check_byte_range(bdev, range[0], range[1]))
		return err;
	if (int err = truncate_cached_range(bdev, mode, range[0], range[1]))
		return err;
	u64 sector = range[0] >> BLK_SECTOR_SHIFT, nr = range[1] >> BLK_SECTOR_SHIFT;
	bio *chain = nullptr;
	blk_submit_plug plug;
	blk_start_plug(&plug);
	// Each call moves sector and nr past the piece it returns, and yields null once nothing is
	// left. The signal is tested after chaining, so a break still leaves a bio to wait for.
	while (bio *b = blk_alloc_discard_bio(bdev, &sector, &nr, GFP_KERNEL)) {
		chain = bio_chain_submit_prev(chain, b);
		if (signal_fatal_pending(current))
			break;
	}
	int err = 0;
	if (chain) {
		err = bio_submit_wait_killable(chain, BIO_WAIT_KILLABLE);
		if (err == -EOPNOTSUPP)
			err = 0;
		bio_put(chain);
	}
	blk_finish_plug(&plug);
	return err;
}

long blkdev_ioctl_secure_erase(blk_device *bdev, u32 mode, unsigned long arg)
{
	if (!(mode & BLK_OPEN_WRITE))
		return -EBADF;
	if (!bdev->queue->limits.max_secure_erase_sectors)
		return -EOPNOTSUPP;
	u64 range[2];
	if (int err = copy_range(arg, range))
		return err;
	if (int err = blkdev_check_byte_range(bdev, range[0], range[1]))
		return err;
	if (int err = truncate_cached_range(bdev, mode, range[0], range[1]))
		return err;
	return blkdev_issue_secure_erase(bdev, range[0] >> BLK_SECTOR_SHIFT,
					 range[1] >> BLK_SECTOR_SHIFT, GFP_KERNEL);
}

long blkdev_ioctl_zeroout(blk_device *bdev, u32 mode, unsigned long arg)
{
	if (!(mode & BLK_OPEN_WRITE))
		return -EBADF;
	u64 range[2];
	if (int err = copy_range(arg, range))
		return err;
	u64 start = range[0], len = range[1];
	// This may wrap, which the comparisons below catch: length 0 gives 4095 at start 4096, below
	// start, and the largest u64 at start 0, past the device.
	u64 end = start + len - 1;
	if ((start | len) & ((1u << BLK_SECTOR_SHIFT) - 1))
		return -EINVAL;
	if (end >= bdev_nr_sectors(bdev) << BLK_SECTOR_SHIFT)
		return -EINVAL;
	if (end < start)
		return -EINVAL;
	if (int err = truncate_cached_range(bdev, mode, start, len))
		return err;
	return blkdev_issue_zeroout(bdev, start >> BLK_SECTOR_SHIFT, len >> BLK_SECTOR_SHIFT,
				    GFP_KERNEL, BLKDEV_ZERO_NOUNMAP | BLKDEV_ZERO_KILLABLE);
}

} // extern "C"
