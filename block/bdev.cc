/*
 * Block device objects: allocation and lookup by device number, the
 * two-phase exclusive claims, freezing and its denial, the soft block
 * size, and the "bdev_allow_write_mounted=" option.
 */
#include <norva/blkdev.h>
#include <norva/bug.h>
#include <norva/dev_number.h>
#include <norva/err.h>
#include <norva/errno.h>
#include <norva/kernel.h>
#include <norva/kstrtox.h>
#include <norva/mutex.h>
#include <norva/percpu.h>
#include <norva/printk.h>
#include <norva/slab.h>
#include <norva/wait.h>
#include <norva/xarray.h>

extern "C" {
bool bdev_allow_write_mounted = true;
}

namespace
{

constinit DEFINE_MUTEX(bdev_claim_lock);
constinit DEFINE_WAITQUEUE_HEAD(bdev_claim_wait);
/* Device number to blk_device for every visible device. */
constinit DEFINE_XARRAY(bdev_numbers);

/* A whole device whose partition (and not itself) is claimed holds this as its holder. */
char partition_claimed_marker;
void *const BD_PARTITION_CLAIMED = &partition_claimed_marker;

blk_device *bdev_whole(blk_device *bdev)
{
	return bdev->disk->whole;
}

bool bd_claim_allowed(blk_device *bdev, void *holder, const blk_holder_callbacks *hops)
{
	blk_device *whole = bdev_whole(bdev);
	if (bdev->holder) {
		if (bdev->holder != holder)
			return false;
		return !WARN_ON_ONCE(bdev->holder_ops != hops);
	}
	return bdev == whole || !whole->holder || whole->holder == BD_PARTITION_CLAIMED;
}

/*
 * Calls a holder callback with the holder lock taken; the callback
 * releases it. Without the callback the lock is released here and
 * fallback's answer returned.
 */
int holder_call(blk_device *bdev, int (*const blk_holder_callbacks::*slot)(blk_device *),
		int fallback) NO_THREAD_SAFETY_ANALYSIS
{
	mutex_lock(&bdev->holder_lock);
	if (bdev->holder_ops && bdev->holder_ops->*slot)
		return (bdev->holder_ops->*slot)(bdev);
	mutex_unlock(&bdev->holder_lock);
	return fallback;
}

unsigned ceil_log2(u32 v)
{
	unsigned bits = 0;
	while ((1u << bits) < v)
		bits++;
	return bits;
}

} // namespace

extern "C" {

blk_device *blk_device_alloc(gendisk *disk, u8 partno)
{
	auto *bdev = static_cast<blk_device *>(kzalloc(sizeof(blk_device), GFP_KERNEL));
	if (!bdev)
		return nullptr;
	bdev->stats = alloc_percpu_gfp(blk_io_stats, GFP_KERNEL);
	if (!bdev->stats) {
		kfree(bdev);
		return nullptr;
	}
	refcount_set(&bdev->refs, 1);
	mutex_init_generic(&bdev->holder_lock);
	mutex_init_generic(&bdev->freeze_mutex);
	u32 flags = partno;
	if (partno && disk->whole && bdev_flag_test(disk->whole, BDEV_F_OWN_SUBMIT))
		flags |= BDEV_F_OWN_SUBMIT;
	atomic_set(&bdev->flags, int(flags));
	bdev->disk = disk;
	bdev->queue = disk->queue;
	return bdev;
}

void blk_device_set_nr_sectors(blk_device *bdev, u64 sectors)
{
	store_once(bdev->nr_sectors, sectors);
}

void blk_device_add(blk_device *bdev, u32 devnum)
{
	bdev->devnum = devnum;
	void *old = xa_store(&bdev_numbers, devnum, bdev, GFP_KERNEL);
	bdev->hashed = !xa_is_err(old);
}

void blk_device_unhash(blk_device *bdev)
{
	if (!bdev->hashed)
		return;
	xa_lock(&bdev_numbers);
	__xa_erase(&bdev_numbers, bdev->devnum);
	bdev->hashed = false;
	xa_unlock(&bdev_numbers);
}

void blk_device_put(blk_device *bdev)
{
	if (!refcount_dec_and_test(&bdev->refs))
		return;
	if (bdev_partno(bdev) && dev_major(bdev->devnum) == BLOCK_EXT_MAJOR)
		blk_free_ext_minor(dev_minor(bdev->devnum));
	free_percpu(bdev->stats);
	kfree(bdev->meta);
	kfree(bdev);
}

void blk_device_drop(blk_device *bdev)
{
	blk_device_unhash(bdev);
	blk_device_put(bdev);
}

/*
 * The reference is taken under the table's lock, so that a device dropped
 * meanwhile (its partition deleted) stays allocated for the caller, who
 * then finds it unhashed.
 */
blk_device *blk_device_by_number(u32 devnum)
{
	xa_lock(&bdev_numbers);
	auto *bdev = static_cast<blk_device *>(xa_load(&bdev_numbers, devnum));
	if (bdev)
		refcount_inc(&bdev->refs);
	xa_unlock(&bdev_numbers);
	return bdev;
}

int bd_prepare_to_claim(blk_device *bdev, void *holder, const blk_holder_callbacks *hops)
{
	blk_device *whole = bdev_whole(bdev);
	if (WARN_ON_ONCE(!holder))
		return -EINVAL;
	for (;;) {
		mutex_lock(&bdev_claim_lock);
		if (!bd_claim_allowed(bdev, holder, hops)) {
			mutex_unlock(&bdev_claim_lock);
			return -EBUSY;
		}
		if (!whole->claiming)
			break;
		mutex_unlock(&bdev_claim_lock);
		wait_event(bdev_claim_wait, !load_once(whole->claiming));
	}
	whole->claiming = holder;
	mutex_unlock(&bdev_claim_lock);
	return 0;
}

void bd_finish_claiming(blk_device *bdev, void *holder, const blk_holder_callbacks *hops)
{
	blk_device *whole = bdev_whole(bdev);
	mutex_lock(&bdev_claim_lock);
	BUG_ON(!bd_claim_allowed(bdev, holder, hops));
	whole->holders++;
	whole->holder = BD_PARTITION_CLAIMED;
	bdev->holders++;
	mutex_lock(&bdev->holder_lock);
	bdev->holder = holder;
	bdev->holder_ops = hops;
	mutex_unlock(&bdev->holder_lock);
	BUG_ON(whole->claiming != holder);
	whole->claiming = nullptr;
	wake_up_all(&bdev_claim_wait);
	mutex_unlock(&bdev_claim_lock);
}

void bd_abort_claiming(blk_device *bdev, void *holder)
{
	blk_device *whole = bdev_whole(bdev);
	mutex_lock(&bdev_claim_lock);
	BUG_ON(whole->claiming != holder);
	whole->claiming = nullptr;
	wake_up_all(&bdev_claim_wait);
	mutex_unlock(&bdev_claim_lock);
}

void bd_release_claim(blk_device *bdev, void *holder)
{
	if (!holder || is_error_ptr(holder) || holder == bdev)
		return;
	blk_device *whole = bdev_whole(bdev);
	bool unblock = false;
	mutex_lock(&bdev_claim_lock);
	WARN_ON_ONCE(bdev->holder != holder);
	WARN_ON_ONCE(--bdev->holders < 0);
	WARN_ON_ONCE(--whole->holders < 0);
	if (!bdev->holders) {
		mutex_lock(&bdev->holder_lock);
		bdev->holder = nullptr;
		bdev->holder_ops = nullptr;
		mutex_unlock(&bdev->holder_lock);
		if (bdev_flag_test(bdev, BDEV_F_WRITE_OWNER))
			unblock = true;
	}
	if (!whole->holders)
		whole->holder = nullptr;
	mutex_unlock(&bdev_claim_lock);
	if (unblock)
		atomic_and(~int(BDEV_F_WRITE_OWNER), &bdev->flags);
}

int bdev_freeze(blk_device *bdev)
{
	int error = 0;
	mutex_lock(&bdev->freeze_mutex);
	int count = atomic_read(&bdev->freeze_count);
	if (count < 0) {
		mutex_unlock(&bdev->freeze_mutex);
		return -EBUSY;
	}
	atomic_inc(&bdev->freeze_count);
	if (count == 0) {
		/* Without a holder's freeze, syncing has nothing to write: no device cache yet. */
		error = holder_call(bdev, &blk_holder_callbacks::freeze, 0);
		if (error)
			atomic_dec(&bdev->freeze_count);
	}
	mutex_unlock(&bdev->freeze_mutex);
	return error;
}

int bdev_thaw(blk_device *bdev)
{
	int error = 0;
	mutex_lock(&bdev->freeze_mutex);
	int count = atomic_read(&bdev->freeze_count);
	if (count <= 0) {
		mutex_unlock(&bdev->freeze_mutex);
		return -EINVAL;
	}
	if (count == 1)
		error = holder_call(bdev, &blk_holder_callbacks::thaw, 0);
	if (!error)
		atomic_dec(&bdev->freeze_count);
	mutex_unlock(&bdev->freeze_mutex);
	return error;
}

int bdev_deny_freeze(blk_device *bdev)
{
	int count = atomic_read(&bdev->freeze_count);
	do {
		if (count > 0)
			return -EBUSY;
	} while (!atomic_try_cmpxchg(&bdev->freeze_count, &count, count - 1));
	return 0;
}

void bdev_allow_freeze(blk_device *bdev)
{
	WARN_ON_ONCE(atomic_read(&bdev->freeze_count) >= 0);
	atomic_inc(&bdev->freeze_count);
}

int bdev_validate_blocksize(blk_device *bdev, u32 size)
{
	if (size < 512 || size > 4096 || !is_power_of_2(size) ||
	    size < queue_logical_block_size(bdev->queue))
		return -EINVAL;
	return 0;
}

unsigned bdev_size_to_bits(u32 size)
{
	return size < 1024 ? 9 : ceil_log2(size);
}

void bdev_pick_initial_blocksize(blk_device *bdev)
{
	u32 bsize = queue_logical_block_size(bdev->queue);
	u32 low = u32(bdev_nr_sectors(bdev) << BLK_SECTOR_SHIFT);
	while (bsize < 4096 && !(low & (2 * bsize - 1)))
		bsize <<= 1;
	bdev->blocksize_bits = bdev_size_to_bits(bsize);
}

u32 bdev_soft_block_size(const blk_device *bdev)
{
	return bdev->blocksize_bits >= 32 ? 0 : 1u << bdev->blocksize_bits;
}

int bdev_allow_write_mounted_option(char *value)
{
	bool v;
	if (kstrtobool(value, &v))
		pr_warn("Invalid option string for bdev_allow_write_mounted: '%s'\n", value);
	else
		bdev_allow_write_mounted = v;
	return 1;
}
}
