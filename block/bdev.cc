/*
 * Block device objects: allocation and lookup by device number, each
 * with an inode of the internal "bdev" file system that holds its page
 * cache, the two-phase exclusive claims, freezing and its denial, the
 * soft block size, and the "bdev_allow_write_mounted=" option.
 */
#include <norva/blkdev.h>
#include <norva/buffer_head.h>
#include <norva/bug.h>
#include <norva/fs.h>
#include <norva/fs_context.h>
#include <norva/libfs.h>
#include <norva/lru.h>
#include <norva/mount.h>
#include <norva/page_cache.h>
#include <norva/panic.h>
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

constexpr u32 BDEV_FS_MAGIC = 0x62646576;
constexpr u16 MODE_BLOCK_SPECIAL = 0x6000;

super_block *bdev_superblock;

int bdev_fs_context_init(fs_context *fc)
{
	return pseudo_fs_context_init(fc, BDEV_FS_MAGIC) ? 0 : -ENOMEM;
}

fs_type bdev_fs_type = {.name = "bdev",
			.flags = 0,
			.context_init = bdev_fs_context_init,
			.parameters = nullptr,
			.super_kill = kill_anon_super};

inode *bdev_inode_new(blk_device *bdev)
{
	if (!bdev_superblock)
		return nullptr;
	inode *i = new_inode(bdev_superblock);
	if (!i)
		return nullptr;
	i->mode = MODE_BLOCK_SPECIAL;
	i->mapping->ops = &bdev_mapping_ops;
	i->mapping->gfp = GFP_USER;
	i->private_data = bdev;
	i->blkbits = 9;
	return i;
}

void blk_device_dev_release(device *dev)
{
	kfree(dev_to_bdev(dev));
}

unsigned ceil_log2(u32 v)
{
	unsigned bits = 0;
	while ((1u << bits) < v)
		bits++;
	return bits;
}

} // namespace

/* The internal mount of the "bdev" file system, for files on device inodes. */
vfsmount *bdev_mount;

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
	bdev->bd_inode = bdev_inode_new(bdev);
	if (bdev_superblock && !bdev->bd_inode) {
		free_percpu(bdev->stats);
		kfree(bdev);
		return nullptr;
	}
	/* A partition keeps its whole device, and with it the disk. */
	if (partno)
		refcount_inc(&disk->whole->refs);
	/* The device record outlives the block device while its directory is referenced. */
	device_initialize(&bdev->dev);
	bdev->dev.release = blk_device_dev_release;
	return bdev;
}

void bdev_cache_init(void)
{
	if (bdev_superblock)
		return;
	if (register_filesystem(&bdev_fs_type))
		panic("Cannot create bdev pseudo-fs");
	vfsmount *m = kern_mount_type(&bdev_fs_type);
	if (is_error_ptr(m))
		panic("Cannot create bdev pseudo-fs");
	bdev_superblock = m->sb;
	bdev_mount = m;
}

backing_dev_info *bdev_inode_to_bdi(const inode *i)
{
	if (!bdev_superblock || i->sb != bdev_superblock || !i->private_data)
		return nullptr;
	return static_cast<blk_device *>(i->private_data)->disk->bdi;
}

void bdev_set_blocksize_bits(blk_device *bdev, unsigned bits)
{
	bdev->blocksize_bits = bits;
	if (bdev->bd_inode)
		bdev->bd_inode->blkbits = u8(bits);
}

int sync_blockdev(blk_device *bdev)
{
	if (!bdev->bd_inode)
		return 0;
	return filemap_write_and_wait_range(bdev->bd_inode->mapping, 0, INT64_MAX);
}

void bdev_invalidate_cache(blk_device *bdev)
{
	if (!bdev->bd_inode)
		return;
	(void)sync_blockdev(bdev);
	buffer_lru_invalidate_all();
	/* A page still in an LRU batch is held there, and would stay cached. */
	lru_drain_all_batches();
	(void)invalidate_mapping_pages(bdev->bd_inode->mapping, 0, ~0u);
}

void bdev_report_dead(blk_device *bdev, bool surprise) NO_THREAD_SAFETY_ANALYSIS
{
	mutex_lock(&bdev->holder_lock);
	if (bdev->holder_ops && bdev->holder_ops->mark_dead) {
		/* The holder's callback releases the lock. */
		bdev->holder_ops->mark_dead(bdev, surprise);
	} else {
		mutex_unlock(&bdev->holder_lock);
		if (!surprise)
			(void)sync_blockdev(bdev);
	}
	if (bdev->bd_inode) {
		buffer_lru_invalidate_all();
		(void)invalidate_mapping_pages(bdev->bd_inode->mapping, 0, ~0u);
	}
}

void blk_device_set_nr_sectors(blk_device *bdev, u64 sectors)
{
	store_once(bdev->nr_sectors, sectors);
	if (bdev->bd_inode)
		store_once(bdev->bd_inode->size, s64(sectors << BLK_SECTOR_SHIFT));
}

void blk_device_add(blk_device *bdev, u32 devnum)
{
	bdev->devnum = devnum;
	if (bdev->bd_inode) {
		bdev->bd_inode->rdev = devnum;
		bdev->bd_inode->ino = devnum;
	}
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
	gendisk *disk = bdev->disk;
	bool partition = bdev_partno(bdev) != 0;
	/* The last reference of a put disk's whole device takes the disk with it. */
	bool last_of_disk = !partition && disk_state_test(disk, DISK_ST_PUT);
	if (last_of_disk)
		disk_release(disk);
	if (bdev_partno(bdev) && dev_major(bdev->devnum) == BLOCK_EXT_MAJOR)
		blk_free_ext_minor(dev_minor(bdev->devnum));
	if (bdev->bd_inode) {
		buffer_lru_invalidate_all();
		truncate_inode_pages_final(bdev->bd_inode->mapping);
		bdev->bd_inode->private_data = nullptr;
		iput(bdev->bd_inode);
	}
	free_percpu(bdev->stats);
	kfree(bdev->meta);
	bdev->meta = nullptr;
	put_device(&bdev->dev);
	if (partition)
		blk_device_put(disk->whole);
	else if (last_of_disk)
		disk_free(disk);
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
	bdev_set_blocksize_bits(bdev, bdev_size_to_bits(bsize));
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
