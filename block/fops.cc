/*
 * Block-device files: open (the file's mode as an open mode, the file
 * itself as the holder of an exclusive open) and release, reads and
 * writes through the device's own page cache or directly to the device
 * (polled, untorn), splices, fsync, fallocate, seek and mappings, the
 * device mapping's operations, and the block ioctls; with them, opening
 * and closing a device and its claims.
 */
#include <norva/backing-dev.h>
#include <norva/bio.h>
#include <norva/buffer_head.h>
#include <norva/migrate.h>
#include <norva/fs_attr.h>
#include <norva/iomap.h>
#include <norva/iov_iter.h>
#include <norva/mmap_prepare.h>
#include <norva/page_cache.h>
#include <norva/readahead.h>
#include <norva/rwsem.h>
#include <norva/slab.h>
#include <norva/splice.h>
#include <norva/writeback.h>
#include <norva/blkdev.h>
#include <norva/err.h>
#include <norva/capability.h>
#include <norva/dcache.h>
#include <norva/dev_number.h>
#include <norva/err.h>
#include <norva/errno.h>
#include <norva/file.h>
#include <norva/fs.h>
#include <norva/init.h>
#include <norva/ioctl.h>
#include <norva/mm.h>
#include <norva/mount.h>
#include <norva/mutex.h>
#include <norva/stat.h>
#include <norva/user_copy.h>

namespace
{

// Bits of a file's flags that bdev_file_open_mode turns into open modes.
constexpr u32 OPEN_EXCL_FLAG = 0x80, OPEN_NONBLOCK_FLAG = 0x800;

/* Block ioctl commands. */
constexpr unsigned HDIO_GETGEO = 0x00000301, BLKROSET = 0x2000125d, BLKROGET = 0x2000125e,
		   BLKRRPART = 0x2000125f, BLKGETSIZE = 0x20001260, BLKFLSBUF = 0x20001261,
		   BLKRASET = 0x20001262, BLKRAGET = 0x20001263, BLKFRASET = 0x20001264,
		   BLKFRAGET = 0x20001265, BLKSECTGET = 0x20001267, BLKSSZGET = 0x20001268,
		   BLKPG = 0x20001269, BLKBSZGET = 0x40041270, BLKBSZSET = 0x80041271,
		   BLKGETSIZE64 = 0x40041272, BLKTRACESETUP = 0xc0481273,
		   BLKTRACESTART = 0x20001274, BLKTRACESTOP = 0x20001275,
		   BLKTRACETEARDOWN = 0x20001276, BLKDISCARD = 0x20001277, BLKIOMIN = 0x20001278,
		   BLKIOOPT = 0x20001279, BLKALIGNOFF = 0x2000127a, BLKPBSZGET = 0x2000127b,
		   BLKDISCARDZEROES = 0x2000127c, BLKSECDISCARD = 0x2000127d,
		   BLKROTATIONAL = 0x2000127e, BLKZEROOUT = 0x2000127f, BLKGETDISKSEQ = 0x40081280,
		   BLKGETZONESZ = 0x40041284, BLKGETNRZONES = 0x40041285;
// Commands that bdev_ioctl answers with -ENOTTY itself. The check comes before the reservation
// commands and the driver's own ioctl hook, so a driver is not asked about them.
constexpr unsigned NOT_HERE[] = {BLKTRACESETUP, BLKTRACESTART, BLKTRACESTOP, BLKTRACETEARDOWN,
				 0xc0101282,    0x80101283,    0x80101286,   0x80101287,
				 0x80101288,    0xc0401289,    0xc030128a,   0xc040128b,
				 0xc010128e,    0xc0c0128e};
/* Persistent-reservation commands. */
constexpr unsigned IOC_PR_REGISTER = 0x801870c8, IOC_PR_RESERVE = 0x801070c9,
		   IOC_PR_RELEASE = 0x801070ca, IOC_PR_PREEMPT = 0x801870cb,
		   IOC_PR_PREEMPT_ABORT = 0x801870cc, IOC_PR_CLEAR = 0x801070cd,
		   IOC_PR_READ_KEYS = 0xc01070ce, IOC_PR_READ_RESERVATION = 0x401070cf;
// Bounds the allocation in pr_read_keys, whose size comes from user space: 65536 keys of 8 bytes
// are 524288 bytes plus the list header.
constexpr u32 PR_MAX_KEYS = 65536;

// This and the following argument structures are copied to or from user memory as they stand, so
// field order and size are part of the interface. The static assertions catch a change of layout,
// and the explicit pad fields make up the tail: 8 + 8 + 4 + 4 = 24 here.
struct pr_registration_arg {
	u64 old_key;
	u64 new_key;
	u32 flags;
	u32 pad;
};
static_assert(sizeof(pr_registration_arg) == 24);

struct pr_reservation_arg {
	u64 key;
	u32 type;
	u32 flags;
};
static_assert(sizeof(pr_reservation_arg) == 16);

struct pr_preempt_arg {
	u64 old_key;
	u64 new_key;
	u32 type;
	u32 flags;
};
static_assert(sizeof(pr_preempt_arg) == 24);

struct pr_clear_arg {
	u64 key;
	u32 flags;
	u32 pad;
};
static_assert(sizeof(pr_clear_arg) == 16);

struct pr_read_keys_arg {
	u32 generation;
	u32 num_keys;
	u64 keys_ptr;
};
static_assert(sizeof(pr_read_keys_arg) == 16);

struct pr_read_reservation_arg {
	u64 key;
	u32 generation;
	u32 type;
};
static_assert(sizeof(pr_read_reservation_arg) == 16);

constexpr int BLKPG_ADD = 1, BLKPG_DELETE = 2, BLKPG_RESIZE = 3;

// The outer argument of BLKPG. Its data field holds the user address of a blkpg_partition as a
// 32-bit number, which bdev_blkpg widens to a pointer for the second copy.
struct blkpg_request {
	s32 op;
	s32 flags;
	s32 datalen;
	u32 data;
};
static_assert(sizeof(blkpg_request) == 16);

// start and length are in bytes, while the partition functions take 512-byte sectors. The fields
// before pad add up to 8 + 8 + 4 + 64 + 64 = 148, and pad brings the size to 152 without relying
// on how s64 is aligned.
struct blkpg_partition {
	s64 start;
	s64 length;
	s32 pno;
	char devname[64];
	char volname[64];
	u32 pad;
};
static_assert(sizeof(blkpg_partition) == 152);

/* The device behind a block-device file: its mapping's host holds it. */
blk_device *file_device(file *f)
{
	return static_cast<blk_device *>(f->mapping->host->private_data);
}

blk_device *bdev_whole(blk_device *bdev)
{
	return bdev->disk->whole;
}

// Copies exactly sizeof(T) bytes to the user address, so the type of the argument decides how much
// user memory is written. The casts at the callers (u16, u32, int, u64) are therefore part of each
// command's interface, and dropping one could overwrite the caller's neighbouring data.
template <typename T>
long put_value(unsigned long arg, T value)
{
	return _copy_to_user(reinterpret_cast<void *>(arg), &value, sizeof(value)) ? -EFAULT : 0;
}

// Opens the whole disk, for its own openers and on behalf of each partition open. The driver's
// open hook runs every time, whereas the block size is picked only for the first opener. On
// failure nothing stays open: either the hook refused, or the count and the hook are undone here.
int bdev_open_whole(gendisk *disk, u32 mode) REQUIRES(disk->open_mutex)
{
	blk_device *whole = disk->whole;
	if (disk->ops && disk->ops->open) {
		int err = disk->ops->open(disk, mode);
		if (err)
			return err;
	}
	if (atomic_inc_return(&whole->openers) == 1)
		bdev_pick_initial_blocksize(whole);
	if (disk_state_test(disk, DISK_ST_NEED_SCAN)) {
		int err = bdev_disk_changed(disk, false);
		// A failed partition scan fails the open only under BLK_OPEN_STRICT_SCAN. Otherwise the
		// disk opens without it, so a disk with an unreadable table can still be reached.
		if (err && (mode & BLK_OPEN_STRICT_SCAN)) {
			atomic_dec(&whole->openers);
			if (disk->ops && disk->ops->release)
				disk->ops->release(disk);
			return err;
		}
	}
	return 0;
}

void bdev_flush_on_last_close(blk_device *bdev);

// Undoes one bdev_open_whole. The cache is written out and dropped before the driver's release
// hook runs, because the writes still need the open device.
void bdev_close_whole(gendisk *disk) REQUIRES(disk->open_mutex)
{
	blk_device *whole = disk->whole;
	if (atomic_dec_and_test(&whole->openers))
		bdev_flush_on_last_close(whole);
	if (disk->ops && disk->ops->release)
		disk->ops->release(disk);
}

// Adds, deletes or resizes a partition through the whole disk's device. Deletion needs nothing but
// the number, so it branches off before start and length are checked, and a caller may leave those
// two unset.
long bdev_blkpg(blk_device *bdev, unsigned long arg)
{
	blkpg_request req;
	if (_copy_from_user(&req, reinterpret_cast<void *>(arg), sizeof(req)))
		return -EFAULT;
	if (!capable(CAP_SYS_ADMIN))
		return -EACCES;
	blkpg_partition p;
	if (_copy_from_user(&p, reinterpret_cast<void *>(uintptr_t(req.data)), sizeof(p)))
		return -EFAULT;
	if (bdev_is_partition(bdev) || p.pno <= 0)
		return -EINVAL;
	gendisk *disk = bdev->disk;
	if (req.op == BLKPG_DELETE)
		return disk_partition_delete(disk, p.pno);
	// The last test is written as a subtraction so that it cannot overflow itself. After it, start
	// + length fits in an s64.
	if (p.start < 0 || p.length <= 0 || p.start > INT64_MAX - p.length)
		return -EINVAL;
	u32 lbs = queue_logical_block_size(bdev->queue);
	// Both ends must fall on logical blocks: with 4096-byte blocks, a start of 512 gives -EINVAL.
	// After that the shift to sectors loses nothing, so start 1048576 and length 2097152 become
	// 2048 and 4096.
	if (u64(p.start) % lbs || u64(p.length) % lbs)
		return -EINVAL;
	u64 start = u64(p.start) >> BLK_SECTOR_SHIFT, length = u64(p.length) >> BLK_SECTOR_SHIFT;
	u64 capacity = get_capacity(disk);
	if (start >= capacity || start + length > capacity)
		return -EINVAL;
	if (req.op == BLKPG_ADD)
		return disk_partition_add(disk, p.pno, start, length);
	if (req.op == BLKPG_RESIZE)
		return disk_partition_resize(disk, p.pno, start, length);
	return -EINVAL;
}

// Rescans for BLKRRPART. The strict flag is added so that the caller gets the scan's error, which
// disk_rescan_partitions otherwise turns into 0.
long bdev_rescan(blk_device *bdev, u32 mode)
{
	if (!capable(CAP_SYS_ADMIN))
		return -EACCES;
	if (bdev_is_partition(bdev))
		return -EINVAL;
	return disk_rescan_partitions(bdev->disk, mode | BLK_OPEN_STRICT_SCAN);
}

bool listed(const unsigned *list, size_t n, unsigned cmd)
{
	for (size_t i = 0; i < n; i++) {
		if (list[i] == cmd)
			return true;
	}
	return false;
}

/*
 * Whether a reservation command may run: never on a partition, always for
 * an administrator, otherwise only on a file open for writing (commands
 * that change the reservation) or for reading (those that report it).
 */
int blkdev_pr_permitted(blk_device *bdev, u32 mode, bool for_writing)
{
	if (bdev_is_partition(bdev))
		return -EPERM;
	if (capable(CAP_SYS_ADMIN))
		return 0;
	return (mode & (for_writing ? BLK_OPEN_WRITE : BLK_OPEN_READ)) ? 0 : -EPERM;
}

template <typename T>
bool pr_copy_in(T *to, unsigned long arg)
{
	return !_copy_from_user(to, reinterpret_cast<void *>(arg), sizeof(*to));
}

// Reads the registered keys into a kernel list and copies them out. The header and the key array
// share one allocation, with the keys straight behind the header, so a single kvfree releases
// both. It is zeroed, so slots the driver leaves alone do not carry old kernel memory to the user.
long pr_read_keys(blk_device *bdev, const pr_operations *ops, unsigned long arg)
{
	pr_read_keys_arg req;
	if (!pr_copy_in(&req, arg))
		return -EFAULT;
	if (req.num_keys > PR_MAX_KEYS)
		return -EINVAL;
	size_t bytes = sizeof(pr_key_list) + size_t(req.num_keys) * sizeof(u64);
	auto *list = static_cast<pr_key_list *>(kvmalloc(bytes, GFP_KERNEL | __GFP_ZERO));
	if (!list)
		return -ENOMEM;
	list->num_keys = req.num_keys;
	list->keys = reinterpret_cast<u64 *>(list + 1);
	long err = ops->pr_read_keys(bdev, list);
	if (!err) {
		// num_keys goes in as the room available and comes back as the driver's count. With room
		// for 4 and a driver that reports 6, four keys are copied and the caller is told 6, so it
		// can retry with more room. The header is written last and only if the keys were copied.
		u32 n = min(req.num_keys, list->num_keys);
		void *to = reinterpret_cast<void *>(uintptr_t(req.keys_ptr));
		if (n && _copy_to_user(to, list->keys, size_t(n) * sizeof(u64)))
			err = -EFAULT;
		req.generation = list->generation;
		req.num_keys = list->num_keys;
		if (!err && _copy_to_user(reinterpret_cast<void *>(arg), &req, sizeof(req)))
			err = -EFAULT;
	}
	kvfree(list);
	return err;
}

/*
 * The persistent-reservation commands, passed to the driver's reservation
 * operations; -ENOIOCTLCMD for any other command.
 */
long bdev_pr_ioctl(blk_device *bdev, u32 mode, unsigned cmd, unsigned long arg)
{
	constexpr unsigned changes[] = {IOC_PR_REGISTER, IOC_PR_RESERVE,       IOC_PR_RELEASE,
					IOC_PR_PREEMPT,  IOC_PR_PREEMPT_ABORT, IOC_PR_CLEAR};
	// Reading commands need the file open for reading, the others for writing. Anything on neither
	// list leaves here with -ENOIOCTLCMD, which tells bdev_ioctl to go on to the driver's ioctl
	// hook.
	bool reading = cmd == IOC_PR_READ_KEYS || cmd == IOC_PR_READ_RESERVATION;
	if (!reading && !listed(changes, sizeof(changes) / sizeof(changes[0]), cmd))
		return -ENOIOCTLCMD;
	// Permission is settled before the driver's operations are looked at, so a caller without the
	// right gets -EPERM even where reservations are not supported. In each case below, a missing
	// operation is reported before the argument is copied, so -EOPNOTSUPP comes before -EFAULT.
	TRY(blkdev_pr_permitted(bdev, mode, !reading));
	const pr_operations *ops = bdev->disk->ops ? bdev->disk->ops->pr_ops : nullptr;
	switch (cmd) {
	case IOC_PR_REGISTER: {
		if (!ops || !ops->pr_register)
			return -EOPNOTSUPP;
		pr_registration_arg r;
		if (!pr_copy_in(&r, arg))
			return -EFAULT;
		// Register and reserve accept flag values up to pr_flag_ignore_key; release, preempt and
		// clear accept none. A larger value is refused rather than passed on to the driver.
		if (r.flags > pr_flag_ignore_key)
			return -EOPNOTSUPP;
		return ops->pr_register(bdev, r.old_key, r.new_key, r.flags);
	}
	case IOC_PR_RESERVE: {
		if (!ops || !ops->pr_reserve)
			return -EOPNOTSUPP;
		pr_reservation_arg r;
		if (!pr_copy_in(&r, arg))
			return -EFAULT;
		if (r.flags > pr_flag_ignore_key)
			return -EOPNOTSUPP;
		return ops->pr_reserve(bdev, r.key, r.type, r.flags);
	}
	case IOC_PR_RELEASE: {
		if (!ops || !ops->pr_release)
			return -EOPNOTSUPP;
		pr_reservation_arg r;
		if (!pr_copy_in(&r, arg))
			return -EFAULT;
		if (r.flags)
			return -EOPNOTSUPP;
		return ops->pr_release(bdev, r.key, r.type);
	}
	case IOC_PR_PREEMPT:
	case IOC_PR_PREEMPT_ABORT: {
		if (!ops || !ops->pr_preempt)
			return -EOPNOTSUPP;
		pr_preempt_arg p;
		if (!pr_copy_in(&p, arg))
			return -EFAULT;
		if (p.flags)
			return -EOPNOTSUPP;
		// The two preempt commands share an argument and an operation, and the last parameter
		// tells the driver whether to abort as well.
		return ops->pr_preempt(bdev, p.old_key, p.new_key, p.type,
				       cmd == IOC_PR_PREEMPT_ABORT);
	}
	case IOC_PR_CLEAR: {
		if (!ops || !ops->pr_clear)
			return -EOPNOTSUPP;
		pr_clear_arg c;
		if (!pr_copy_in(&c, arg))
			return -EFAULT;
		if (c.flags)
			return -EOPNOTSUPP;
		return ops->pr_clear(bdev, c.key);
	}
	case IOC_PR_READ_KEYS:
		if (!ops || !ops->pr_read_keys)
			return -EOPNOTSUPP;
		return pr_read_keys(bdev, ops, arg);
	// Only IOC_PR_READ_RESERVATION gets here, because the list check above has turned away every
	// other command without a case. The result starts zeroed, so a driver that fills nothing in
	// reports zeros and not stack contents.
	default: {
		if (!ops || !ops->pr_read_reservation)
			return -EOPNOTSUPP;
		pr_held_reservation held = {};
		TRY(ops->pr_read_reservation(bdev, &held));
		pr_read_reservation_arg out = {held.key, held.generation, held.type};
		return put_value(arg, out);
	}
	}
}

// Dispatches one command in four steps: the cases handled here, then the NOT_HERE list, then the
// reservation commands, then the driver's own hook. The first to recognise the command decides the
// result, so a driver cannot replace a generic command by handling its number.
long bdev_ioctl(blk_device *bdev, file *f, unsigned cmd, unsigned long arg)
{
	gendisk *disk = bdev->disk;
	request_queue *q = bdev->queue;
	u32 mode = bdev_file_open_mode(f);
	switch (cmd) {
	case HDIO_GETGEO: {
		if (!arg)
			return -EINVAL;
		if (!disk->ops || !disk->ops->getgeo)
			return -ENOTTY;
		hd_geometry geo = {};
		// Filled in before the driver is called, since the driver's hook gets the disk and not the
		// partition and so could not supply the partition's start.
		geo.start = u32(bdev->start_sector);
		int err = disk->ops->getgeo(disk, &geo);
		if (err)
			return err;
		return put_value(arg, geo);
	}
	case BLKROSET: {
		if (!capable(CAP_SYS_ADMIN))
			return -EACCES;
		int ro;
		if (_copy_from_user(&ro, reinterpret_cast<void *>(arg), sizeof(ro)))
			return -EFAULT;
		// The driver is asked first and may refuse, in which case the flag stays as it was. The
		// flag is then changed atomically, because the same word holds other flags that may change
		// at the same time.
		if (disk->ops && disk->ops->set_read_only) {
			int err = disk->ops->set_read_only(bdev, ro != 0);
			if (err)
				return err;
		}
		if (ro)
			atomic_or(int(BDEV_F_READ_ONLY), &bdev->flags);
		else
			atomic_and(~int(BDEV_F_READ_ONLY), &bdev->flags);
		return 0;
	}
	case BLKROGET:
		return put_value(arg, int(bdev_read_only(bdev)));
	case BLKRRPART:
		return bdev_rescan(bdev, mode);
	case BLKGETSIZE:
		// The answer is a 32-bit count of 512-byte sectors. A device of 2 TiB has 4294967296
		// sectors, one more than fits, and gets -EFBIG instead of a wrapped 0; BLKGETSIZE64 serves
		// such devices.
		if (bdev_nr_sectors(bdev) > 0xffffffffull)
			return -EFBIG;
		return put_value(arg, u32(bdev_nr_sectors(bdev)));
	case BLKFLSBUF:
		if (!capable(CAP_SYS_ADMIN))
			return -EACCES;
		bdev_invalidate_cache(bdev);
		return 0;
	case BLKRASET:
	case BLKFRASET:
		if (!capable(CAP_SYS_ADMIN))
			return -EACCES;
		// The argument is the value itself, in 512-byte sectors, and not a pointer. With 4096-byte
		// pages, 256 sectors are 256 * 512 / 4096 = 32 pages; the get commands below turn 32 pages
		// back into 256.
		if (disk->bdi)
			disk->bdi->readahead_pages = u32(arg) * 512 / PAGE_SIZE;
		return 0;
	case BLKRAGET:
	case BLKFRAGET:
		if (!arg)
			return -EINVAL;
		return put_value(arg,
				 u32(disk->bdi ? disk->bdi->readahead_pages * PAGE_SIZE / 512 : 0));
	case BLKSECTGET:
		// The result is only 16 bits wide, so a larger limit is reported as 65535 instead of being
		// cut to its low bits.
		return put_value(arg, u16(min(q->limits.max_sectors, 65535u)));
	case BLKSSZGET:
		return put_value(arg, int(queue_logical_block_size(q)));
	case BLKPG:
		return bdev_blkpg(bdev, arg);
	case BLKBSZGET:
		return put_value(arg, int(bdev_soft_block_size(bdev)));
	case BLKBSZSET: {
		if (!capable(CAP_SYS_ADMIN))
			return -EACCES;
		if (!arg)
			return -EINVAL;
		int size;
		if (_copy_from_user(&size, reinterpret_cast<void *>(arg), sizeof(size)))
			return -EFAULT;
		// The size is validated before anything is changed, so a refused size leaves both the
		// cache and the old block size in place.
		int err = bdev_validate_blocksize(bdev, u32(size));
		if (err)
			return err;
		/* Buffers of the old size go with the cache. */
		bdev_invalidate_cache(bdev);
		bdev_set_blocksize_bits(bdev, bdev_size_to_bits(u32(size)));
		return 0;
	}
	case BLKGETSIZE64:
		return put_value(arg, u64(bdev_nr_sectors(bdev) << BLK_SECTOR_SHIFT));
	case BLKDISCARD:
		return blkdev_ioctl_discard(bdev, mode, arg);
	case BLKSECDISCARD:
		return blkdev_ioctl_secure_erase(bdev, mode, arg);
	case BLKZEROOUT:
		return blkdev_ioctl_zeroout(bdev, mode, arg);
	case BLKIOMIN:
		return put_value(arg, u32(q->limits.io_min));
	case BLKIOOPT:
		return put_value(arg, u32(q->limits.io_opt));
	case BLKALIGNOFF:
		return put_value(arg, int(bdev_alignment_offset(bdev)));
	case BLKPBSZGET:
		return put_value(arg, u32(q->limits.physical_block_size));
	case BLKDISCARDZEROES:
		return put_value(arg, u32(0));
	case BLKROTATIONAL:
		return put_value(arg, u16((q->limits.features & QFEAT_ROTATIONAL) ? 1 : 0));
	case BLKGETDISKSEQ:
		return put_value(arg, u64(disk->diskseq));
	case BLKGETZONESZ:
	case BLKGETNRZONES:
		return put_value(arg, u32(0));
	default:
		break;
	}
	if (listed(NOT_HERE, sizeof(NOT_HERE) / sizeof(NOT_HERE[0]), cmd))
		return -ENOTTY;
	long pr = bdev_pr_ioctl(bdev, mode, cmd, arg);
	// Only -ENOIOCTLCMD means that the command was not a reservation command. Every other value,
	// errors included, is the final answer and must not fall through to the driver.
	if (pr != -ENOIOCTLCMD)
		return pr;
	if (disk->ops && disk->ops->ioctl)
		return disk->ops->ioctl(bdev, mode, cmd, arg);
	return -ENOTTY;
}

long bdev_file_ioctl(file *f, unsigned cmd, unsigned long arg)
{
	blk_device *bdev = file_device(f);
	/* A removed disk or deleted partition answers no more commands. */
	if (!load_once(bdev->hashed))
		return -ENXIO;
	return bdev_ioctl(bdev, f, cmd, arg);
}

/*
 * Untorn writes: the queue has an atomic write unit, and a partition
 * starts on a multiple of the larger of its unit and boundary.
 */
bool bdev_untorn_writes_ok(const blk_device *bdev)
{
	const queue_limits &lim = bdev->queue->limits;
	// Without an atomic write unit there is nothing to promise. A whole device starts at sector 0,
	// so its offsets are aligned as the hardware sees them, and only partitions need the check
	// below.
	if (!lim.atomic_write_unit_min)
		return false;
	if (!bdev_is_partition(bdev))
		return true;
	// The unit is in bytes and the boundary in sectors, so both are compared in bytes and the
	// result turned into sectors. A unit of 16384 bytes and a boundary of 128 sectors (65536
	// bytes) give 128: a partition at sector 2048 passes, one at 63 does not.
	u64 granule =
	    max<u64>(lim.atomic_write_unit_max, u64(lim.atomic_write_boundary_sectors) << 9) >> 9;
	return !granule || !(bdev->start_sector % granule);
}

// Finds the device by the node's number, opens it, and points the file at the device's own
// mapping. Every other operation here reaches the device through that mapping, so it is set only
// once the open has succeeded. Until then each failure path must return the reference taken by the
// lookup.
int bdev_file_open(inode *i, file *f)
{
	u32 mode = bdev_file_open_mode(f);
	void *holder = nullptr;
	if (mode & BLK_OPEN_EXCL) {
		holder = f;
		// Keeps the exclusive mark with the file: bdev_file_open_mode takes a non-null
		// private_data for an exclusive open, and bdev_file_release hands the same pointer back as
		// the holder of the claim.
		f->private_data = f;
	}
	blk_device *bdev = blk_device_by_number(i->rdev);
	if (!bdev)
		return -ENXIO;
	if (!bdev->bd_inode) {
		blk_device_put(bdev);
		return -ENXIO;
	}
	if (bdev_untorn_writes_ok(bdev))
		f->mode |= FM_ATOMIC_WRITE_OK;
	int err = blk_device_open(bdev, mode, holder, nullptr);
	if (!err) {
		f->mapping = bdev->bd_inode->mapping;
		// Remembers the mapping's write-back error state as of this open, so that a later fsync on
		// this file reports errors that happen from now on.
		f->wb_err = errseq_sample(&f->mapping->wb_err);
		/* Read-ahead follows the device's own writeback device, not the node's. */
		file_ra_state_init(&f->ra, f->mapping);
		f->mode |= FM_DIRECT_OK;
		f->flags |= OPEN_LARGEFILE;
		/* The file keeps the device's reference until it is released. */
		return 0;
	}
	blk_device_put(bdev);
	return err;
}

/*
 * The device comes from the file itself, which holds it: its number may
 * be gone (the disk removed, the partition deleted) or belong to another
 * device by now.
 */
int bdev_file_release(inode *, file *f)
{
	/* A kernel open that failed opened nothing and holds nothing. */
	if (is_error_ptr(f->private_data))
		return 0;
	blk_device *bdev = file_device(f);
	/* A holder that gave its claim back early left the device itself there. */
	void *holder = f->private_data == bdev ? nullptr : f->private_data;
	// The claim and the open count are given up before the reference, since blk_device_release
	// still works on the device and its disk.
	blk_device_release(bdev, bdev_file_open_mode(f), holder);
	blk_device_put(bdev);
	return 0;
}

u64 device_bytes(const blk_device *bdev)
{
	return bdev_nr_sectors(bdev) << BLK_SECTOR_SHIFT;
}

// A device's block n is simply block n of its page cache, so mapping a buffer needs no lookup and
// no allocation. Reading, read-ahead and write-back all use this one function.
int bdev_file_get_block(inode *i, u64 block, buffer_head *bh, int)
{
	bh->b_device = static_cast<blk_device *>(i->private_data);
	bh->b_blocknr = block;
	buffer_set(bh, BH_mapped);
	return 0;
}

int bdev_file_read_folio(file *, folio *f)
{
	return block_folio_read_by_buffers(f, bdev_file_get_block);
}

void bdev_file_readahead(readahead_request *req)
{
	mpage_readahead(req, bdev_file_get_block);
}

int bdev_file_writepages(page_cache_mapping *m, writeback_request *req)
{
	blk_submit_plug plug;
	// The plug collects the bios of the whole walk so that neighbouring folios can be merged into
	// larger requests; it must be finished before returning, or the last ones would stay held
	// back.
	blk_start_plug(&plug);
	int err = 0;
	folio *f = nullptr;
	// The result of each folio goes back to writeback_iter through err, and that call decides
	// whether the walk goes on and what error is left at the end.
	while ((f = writeback_iter(m, req, f, &err)))
		err = block_folio_writeback(f, req, bdev_file_get_block);
	blk_finish_plug(&plug);
	return err;
}

/*
 * The device is one mapping from the start of the logical block holding
 * the position to its end; its buffered writes go through buffer heads.
 */
int bdev_file_iomap_iterate(iomap_iteration *it, iomap *map, iomap *src_map)
{
	// A non-zero length means that a mapping from the previous step is still there. It is
	// accounted for first, and the walk ends here when it is finished or has failed.
	if (map->length) {
		int ret = iomap_iter_continue(it, map, src_map, 0);
		if (ret <= 0)
			return ret;
	}
	auto *bdev = static_cast<blk_device *>(it->inode->private_data);
	u64 size = device_bytes(bdev);
	if (u64(it->pos) >= size)
		return -EIO;
	map->bdev = bdev;
	// The mask is widened to s64 before it is inverted. Inverted as a u32 it would have zeros in
	// its upper half and clear those bits of the position. With 4096-byte blocks, position 5000
	// gives offset 4096, and on a device of 1048576 bytes the length is 1044480.
	map->offset = it->pos & ~s64(queue_logical_block_size(bdev->queue) - 1);
	map->type = IOMAP_TYPE_MAPPED;
	map->addr = u64(map->offset);
	map->length = size - u64(map->offset);
	map->flags = IOMAP_MF_BUFFER_HEADS;
	return 1;
}

constexpr iomap_callbacks bdev_iomap_callbacks = {.iterate = bdev_file_iomap_iterate};

/*
 * The tracking record of one direct request, in front of its first bio:
 * one reference per bio in flight and one for the submitter; the last one
 * completes the request. An extra reference on the first bio keeps the
 * record until the request is done with.
 */
struct bdev_dio {
	// Used by bdev_dio_finish to complete an asynchronous request; a synchronous one takes its
	// result from the record instead.
	kiocb *req;
	bio *first;
	u32 size; /* bytes submitted */
	atomic_t refs;
	int error;        /* the first bio error */
	bool dirty_pages; /* a read into user memory */
	bool sync;        /* a task waits */
	bool done;
};

// The record's size rounded up to the alignment of a bio, so that the bio behind it is properly
// aligned. A 40-byte record with 16-byte alignment, for instance, would give (40 + 15) & ~15 = 48.
// The pool reserves this much in front of each bio, and dio_of steps back by the same amount.
constexpr u32 DIO_HEAD_ROOM = u32((sizeof(bdev_dio) + alignof(bio) - 1) & ~(alignof(bio) - 1));

/* First bios of direct requests, each with room for its tracking record in front. */
bioset bdev_dio_pool;

// Valid only for a bio from bdev_dio_pool. The later bios of a request come from bio_alloc without
// head room and find the record through owner_data.
bdev_dio *dio_of(bio *first)
{
	return reinterpret_cast<bdev_dio *>(reinterpret_cast<char *>(first) - DIO_HEAD_ROOM);
}

// One queue shared by all synchronous direct requests and kept outside the record, because a
// waiter may free its record as soon as it sees done set, while the waker is still using the
// queue.
constinit DEFINE_WAITQUEUE_HEAD(bdev_dio_wait);

// An error takes the place of the byte count even if some of the bios succeeded, because the
// record does not tell which part of the range failed.
ssize_t bdev_dio_result(const bdev_dio *dio)
{
	return dio->error ? dio->error : ssize_t(dio->size);
}

// Runs once, for whoever drops the last reference. For a synchronous request it must not touch the
// record after setting done, as the waiter may free it at once.
void bdev_dio_finish(bdev_dio *dio)
{
	if (dio->sync) {
		store_once(dio->done, true);
		wake_up_all(&bdev_dio_wait);
		return;
	}
	kiocb *req = dio->req;
	ssize_t ret = bdev_dio_result(dio);
	// The position moves before the completion is called, since the request may be reused or freed
	// by it. A synchronous caller advances the position itself from the returned count. The last
	// bio_put frees the record, so it follows everything that reads it.
	if (ret > 0)
		req->pos += ret;
	store_once(req->private_data, nullptr);
	req->complete(req, ret);
	bio_put(dio->first);
}

void bdev_dio_end(bio *b)
{
	auto *dio = static_cast<bdev_dio *>(b->owner_data);
	int err = blk_status_to_errno(b->status);
	// The error is stored before the reference is dropped further down. Whoever drops the last one
	// reads it to form the result, so the other order could lose a failure.
	if (err && !dio->error)
		dio->error = err;
	/* Completions run in interrupt context: pages read into are checked, not relocked. */
	if (dio->dirty_pages && (b->flags & BF_PINNED)) {
		bio_check_folios_dirty(b);
	} else {
		bio_unpin_pages(b, false);
		bio_put(b);
	}
	if (atomic_dec_and_test(&dio->refs))
		bdev_dio_finish(dio);
}

bool bdev_dio_settled(const bdev_dio *dio)
{
	return load_once(dio->done);
}

/*
 * Direct I/O: the iterator's pages go straight to the device in bios of
 * at most 256 segments; a synchronous request waits for the last one, an
 * asynchronous one completes through its kiocb. An asynchronous polled
 * request that fits one bio keeps it in the kiocb for the poller. An
 * untorn write must fit one bio.
 */
ssize_t bdev_file_dio(kiocb *req, iov_iter *it)
{
	blk_device *bdev = file_device(req->f);
	size_t count = iov_iter_count(it);
	if (!count)
		return 0;
	u32 lbs = queue_logical_block_size(bdev->queue);
	// One test covers both values, because a low bit set in either survives the OR. With 4096-byte
	// blocks, position 4096 and count 512 give 512, which is not zero, so the request is refused.
	if ((u64(req->pos) | count) & (lbs - 1))
		return -EINVAL;
	bool writing = it->data_source;
	/* A page-vector iterator is used in place: its bio has no vectors of its own. */
	bool in_place = it->kind == iter_bvec;
	// Counting stops at one more than a bio can hold, which is enough to tell whether a single bio
	// will do. With a limit of 256, a count of 257 means more than one bio. An in-place iterator
	// counts as 0 and so as one bio.
	int pages = in_place ? 0 : iov_iter_npages(it, int(BIO_MAX_SEGS) + 1);
	bool one_bio = pages <= int(BIO_MAX_SEGS);
	if (writing && (req->flags & IOCB_ATOMIC) && !one_bio)
		return -EINVAL;
	u8 stream = 0, hint = 0;
	if (writing) {
		u16 streams = bdev_max_write_streams(bdev);
		hint = load_once(req->f->f_inode->write_hint);
		stream = req->write_stream;
		// A stream the caller asked for must exist on the device. The file's hint is softer: it is
		// used only if no stream was given and the hint is within the device's number, and is
		// otherwise left out without an error.
		if (stream > streams)
			return -EINVAL;
		/* Without a stream of its own, the file's lifetime hint picks one. */
		if (!stream && streams && hint <= streams)
			stream = hint;
	}
	u32 op = IO_OP_READ;
	if (writing) {
		op = IO_OP_WRITE | IOF_SYNC | 0x8000u;
		// An asynchronous write returns -EIOCBQUEUED, so the sync at the end of
		// bdev_file_write_iter does not happen for it and the bio itself must carry the
		// durability. A synchronous write asks for force-unit-access only if the queue has it, and
		// otherwise relies on that later sync.
		if (kiocb_needs_sync(req) &&
		    (req->complete || (bdev->queue->limits.features & QFEAT_FUA)))
			op |= IOF_FUA;
		if (req->flags & IOCB_ATOMIC)
			op |= IOF_ATOMIC;
	}
	if (req->flags & IOCB_NOWAIT)
		op |= IOF_NOWAIT;
	// Polling works on the one bio kept in the kiocb, so a request that needs several bios, or
	// that has a task waiting for it, runs unpolled.
	bool polled = (req->flags & IOCB_HIPRI) && req->complete && one_bio;
	if (polled)
		op |= IOF_POLLED;
	unsigned vecs = in_place ? 0 : unsigned(clamp(pages, 1, int(BIO_MAX_SEGS)));
	bio *first = bio_alloc_bioset(bdev, vecs, op, GFP_KERNEL, &bdev_dio_pool);
	if (!first)
		return -ENOMEM;
	bdev_dio *dio = dio_of(first);
	*dio = bdev_dio{};
	dio->req = req;
	dio->first = first;
	dio->sync = !req->complete;
	dio->dirty_pages = !writing && user_backed_iter(it);
	// The submitter's own reference keeps the request from finishing while later bios are still
	// being built. With three bios the count reaches 4 at most, and even if all three end early,
	// one reference remains until the submitter drops it.
	atomic_set(&dio->refs, 1);
	/* Kept until the request is done with: the record lives in front of it. Only a
	 * bio marked as counted honours its count; unmarked, its end freed it at once. */
	first->flags |= BF_REFCOUNTED;
	atomic_inc(&first->refcount);
	u32 align = bdev->queue->limits.dma_alignment;
	u64 sector = u64(req->pos) >> BLK_SECTOR_SHIFT;
	int err = 0;
	blk_submit_plug plug;
	blk_start_plug(&plug);
	// The first round uses the bio that carries the record; later rounds start with a null pointer
	// and allocate their own, sized for the pages still left.
	for (bio *b = first; iov_iter_count(it); b = nullptr) {
		if (!b) {
			pages = iov_iter_npages(it, int(BIO_MAX_SEGS));
			b = bio_alloc(bdev, unsigned(max(pages, 1)), op, GFP_KERNEL);
			if (!b) {
				err = -ENOMEM;
				break;
			}
		}
		b->pos.sector = sector;
		b->priority = req->priority;
		b->lifetime_hint = hint;
		b->stream_hint = stream;
		err = bio_add_iter_pages(b, it, align, lbs - 1);
		// An iterator that yields no bytes without reporting an error would make this loop run
		// forever, so it is treated as a bad address.
		if (!err && !b->pos.bytes_left)
			err = -EFAULT;
		if (err) {
			bio_unpin_pages(b, false);
			bio_put(b);
			break;
		}
		// Everything needed from the bio is read before submission, because it may complete and be
		// freed inside submit_bio. The record's size and reference count are raised beforehand for
		// the same reason.
		u32 bytes = b->pos.bytes_left;
		if (dio->dirty_pages)
			bio_dirty_all_folios(b);
		b->on_complete = bdev_dio_end;
		b->owner_data = dio;
		dio->size += bytes;
		if (writing)
			task_account_write_bytes(bytes);
		sector += bytes >> BLK_SECTOR_SHIFT;
		atomic_inc(&dio->refs);
		// Stored before the bio is submitted. Completion clears this field, so storing it
		// afterwards could leave the kiocb pointing at a bio that has already ended.
		if (polled)
			store_once(req->private_data, static_cast<void *>(b));
		submit_bio(b);
		/* A no-wait request does not go on after its first bio. */
		if ((req->flags & IOCB_NOWAIT) && iov_iter_count(it)) {
			err = -EAGAIN;
			break;
		}
	}
	blk_finish_plug(&plug);
	// A failure in building a bio becomes the result only if nothing was submitted. Otherwise the
	// request ends as a short one with the bytes sent so far, and the caller can go on from there.
	if (err && !dio->error && !dio->size)
		dio->error = err;
	if (!dio->sync) {
		// Even if everything has finished or failed by now, the result goes through the completion
		// call, so an asynchronous caller gets it in one place only. The request must not be
		// touched after this point.
		if (atomic_dec_and_test(&dio->refs))
			bdev_dio_finish(dio);
		return -EIOCBQUEUED;
	}
	if (!atomic_dec_and_test(&dio->refs)) {
		/* The wait counts as waiting for I/O. */
		wait_entry wait;
		init_wait_entry(&wait, 0);
		// The task is put on the queue before done is tested, so a wake-up between the test and
		// the sleep is not lost. The queue is shared, so a wake-up may belong to another request,
		// and the loop tests its own record again.
		for (;;) {
			(void)prepare_to_wait_event(&bdev_dio_wait, &wait, TASK_UNINTERRUPTIBLE);
			if (bdev_dio_settled(dio))
				break;
			blk_io_wait_schedule();
		}
		finish_wait(&bdev_dio_wait, &wait);
	}
	// The result is taken before the put, because the record lives in front of this bio and goes
	// with it.
	ssize_t ret = bdev_dio_result(dio);
	bio_put(first);
	return ret;
}

ssize_t bdev_file_read_iter(kiocb *req, iov_iter *to)
{
	file *f = req->f;
	blk_device *bdev = file_device(f);
	inode *host = f->mapping->host;
	u64 size = device_bytes(bdev);
	size_t shorted = 0;
	if (u64(req->pos) + iov_iter_count(to) > size) {
		if (u64(req->pos) >= size)
			return 0;
		// Cuts the read at the end of the device and remembers how much was cut. On a device of
		// 1048576 bytes, a read of 8192 at 1044480 is cut by 4096 to 4096. The iterator belongs to
		// the caller, so the cut is undone at reexpand on every path from here.
		shorted = iov_iter_count(to) - size_t(size - u64(req->pos));
		iov_iter_truncate(to, size_t(size - u64(req->pos)));
	}
	size_t count = iov_iter_count(to);
	ssize_t ret = 0;
	if (!count)
		goto reexpand;
	if (req->flags & IOCB_DIRECT) {
		// Dirty cached pages in the range are written to the device first, since a direct read
		// bypasses the cache and would otherwise return older data.
		ret = kiocb_write_and_wait(req, count);
		if (ret < 0)
			goto reexpand;
		if (!(f->flags & OPEN_NOATIME))
			touch_atime(&f->f_path);
		ret = bdev_file_dio(req, to);
		if (ret > 0) {
			req->pos += ret;
			count -= size_t(ret);
		}
		// count is what is still unread, so the difference is what the iterator advanced beyond
		// the bytes reported; after an error that is everything it consumed. A queued request
		// still owns the iterator's progress, so it is left alone.
		if (ret != -EIOCBQUEUED)
			iov_iter_revert(to, count - iov_iter_count(to));
		if (ret < 0 || !count)
			goto reexpand;
	}
	if (req->flags & IOCB_NOWAIT) {
		if (!down_read_trylock(&host->i_rwsem)) {
			// The lock is not waited for in no-wait mode. If the direct part has read something,
			// that short count is returned; -EAGAIN is for the case where nothing was read.
			if (ret == 0)
				ret = -EAGAIN;
			goto reexpand;
		}
	} else {
		down_read(&host->i_rwsem);
	}
	// A direct read that came up short continues through the page cache. The bytes already read
	// are passed in so that the result covers both parts.
	ret = filemap_read(req, to, ret);
	up_read(&host->i_rwsem);
reexpand:
	if (shorted)
		iov_iter_reexpand(to, iov_iter_count(to) + shorted);
	return ret;
}

ssize_t bdev_file_buffered_write(kiocb *req, iov_iter *from)
{
	if (req->flags & IOCB_NOWAIT)
		return -EAGAIN;
	inode *host = req->f->mapping->host;
	// Shared, like the buffered reads, so these may run together, while bdev_file_fallocate takes
	// the same lock exclusively and keeps them all out while it zeroes.
	down_read(&host->i_rwsem);
	ssize_t ret = iomap_file_buffered_write(req, from, &bdev_iomap_callbacks, nullptr, nullptr);
	up_read(&host->i_rwsem);
	return ret;
}

ssize_t bdev_file_write_iter(kiocb *req, iov_iter *from)
{
	file *f = req->f;
	blk_device *bdev = file_device(f);
	inode *host = f->mapping->host;
	u64 size = device_bytes(bdev);
	if (bdev_read_only(bdev))
		return -EPERM;
	if (host->flags & 0x100)
		return -ETXTBSY;
	if (!iov_iter_count(from))
		return 0;
	if (u64(req->pos) >= size)
		return -ENOSPC;
	// No-wait is supported only for direct writes; the buffered path has no way to go on without
	// blocking.
	if ((req->flags & (IOCB_NOWAIT | IOCB_DIRECT)) == IOCB_NOWAIT)
		return -EOPNOTSUPP;
	if (req->flags & IOCB_ATOMIC) {
		if (int err = generic_atomic_write_valid(req, from))
			return err;
	}
	size_t shorted = 0;
	if (u64(req->pos) + iov_iter_count(from) > size) {
		// A write running past the end is normally shortened, but an untorn one must be written
		// whole or not at all, so it is refused.
		if (req->flags & IOCB_ATOMIC)
			return -EINVAL;
		shorted = iov_iter_count(from) - size_t(size - u64(req->pos));
		iov_iter_truncate(from, size_t(size - u64(req->pos)));
	}
	bool fua_complete = false;
	ssize_t ret = file_update_time(f);
	if (ret)
		goto reexpand;
	if (req->flags & IOCB_DIRECT) {
		size_t count = iov_iter_count(from);
		ret = kiocb_invalidate_cached_range(req, count);
		// Cached pages that are busy cannot be dropped, so the direct write is not tried. With ret
		// at 0 and the whole count left, the code below falls back to a buffered write.
		if (ret == -EBUSY)
			ret = 0;
		else if (!ret)
			ret = bdev_file_dio(req, from);
		if (ret > 0) {
			// Pages brought into the cache while the direct write was running may hold the old
			// contents, so they are dropped again after it.
			kiocb_invalidate_after_direct_write(req, size_t(ret));
			req->pos += ret;
		}
		if (ret != -EIOCBQUEUED)
			iov_iter_revert(from, count - size_t(max<ssize_t>(ret, 0)) -
						  iov_iter_count(from));
		/* All of it written with force-unit-access: durable already. */
		fua_complete = ret > 0 && !iov_iter_count(from) && kiocb_needs_sync(req) &&
			       (bdev->queue->limits.features & QFEAT_FUA);
		if (ret >= 0 && iov_iter_count(from)) {
			// Neither kind can use the buffered path: one must not block, and the other would lose
			// its guarantee against tearing. A partial count stands as it is, and nothing written
			// becomes -EAGAIN.
			if (req->flags & (IOCB_NOWAIT | IOCB_ATOMIC)) {
				if (!ret)
					ret = -EAGAIN;
			} else {
				ssize_t direct = ret;
				req->flags &= ~IOCB_DIRECT;
				s64 start = req->pos;
				/* The buffered write advances the position itself. */
				ssize_t buffered = bdev_file_buffered_write(req, from);
				req->flags |= IOCB_DIRECT;
				if (buffered > 0) {
					// The caller asked for a direct write, so what went through the cache is
					// written to the device and then dropped from the cache. The end is inclusive,
					// hence the minus one.
					int err = filemap_write_and_wait_range(
					    f->mapping, start, start + buffered - 1);
					if (err)
						buffered = err;
					else
						(void)invalidate_mapping_pages(
						    f->mapping, u32(start >> PAGE_SHIFT),
						    u32((start + buffered - 1) >> PAGE_SHIFT));
				}
				// Both parts are added up: 4096 direct and 8192 buffered bytes give 12288. If the
				// buffered part fails, bytes already written directly are still reported, and the
				// error shows only when there were none.
				ret =
				    buffered < 0 ? (direct ? direct : buffered) : direct + buffered;
			}
		}
	} else {
		ret = bdev_file_buffered_write(req, from);
	}
	if (ret > 0 && kiocb_needs_sync(req) && !fua_complete) {
		// By now the position is past the written bytes, so the range is found by going back:
		// 12288 bytes written from 0 give 0 to 12287. The last argument asks for a data-only sync
		// unless IOCB_SYNC is set.
		int err = vfs_fsync_range(f, req->pos - ret, req->pos - 1,
					  (req->flags & IOCB_SYNC) ? 0 : 1);
		if (err)
			ret = err;
	} else if (ret > 0 && (req->flags & IOCB_UNCACHED)) {
		filemap_dontcache_kick_writeback(f->mapping);
	}
reexpand:
	if (shorted)
		iov_iter_reexpand(from, iov_iter_count(from) + shorted);
	return ret;
}

int bdev_file_fsync(file *f, s64 start, s64 end, int)
{
	blk_device *bdev = file_device(f);
	// The pages must reach the device before the flush is issued, because a flush covers only data
	// the device has already received. A device without flush support counts as success.
	int err = file_write_and_wait_range(f, start, end);
	if (err)
		return err;
	err = blkdev_issue_flush(bdev);
	return err == -EOPNOTSUPP ? 0 : err;
}

constexpr int FALLOC_KEEP_SIZE = 0x1, FALLOC_PUNCH_HOLE = 0x2, FALLOC_ZERO_RANGE = 0x10,
	      FALLOC_WRITE_ZEROES = 0x80;

/*
 * The cached bytes start..end go before the device is zeroed under them.
 * A file that is not an exclusive opener claims the device for it; when
 * another holder has it, the range is written back and dropped instead.
 */
int bdev_fallocate_drop_range(file *f, blk_device *bdev, s64 start, s64 end)
{
	page_cache_mapping *m = f->mapping;
	bool claimed = false;
	if (!(bdev_file_open_mode(f) & BLK_OPEN_EXCL)) {
		// The claim fails when someone else holds the device. In that case their cached data must
		// not be thrown away unwritten, so dirty pages are written first, and pages that cannot be
		// dropped give -EBUSY.
		if (bd_prepare_to_claim(bdev, f, nullptr)) {
			/* The invalidation lock is held already. */
			if (filemap_write_and_wait_range(m, start, end) ||
			    invalidate_inode_pages2_range(m, u32(u64(start) >> PAGE_SHIFT),
							  u32(u64(end) >> PAGE_SHIFT)))
				return -EBUSY;
			return 0;
		}
		claimed = true;
	}
	// Reached with the claim, or as an exclusive opener. The range is about to become zeros, so
	// its pages are dropped without being written.
	truncate_inode_pages_range(m, start, end);
	if (claimed)
		bd_abort_claiming(bdev, f);
	return 0;
}

long bdev_file_fallocate(file *f, int mode, s64 start, s64 len)
{
	blk_device *bdev = file_device(f);
	inode *host = f->mapping->host;
	page_cache_mapping *m = f->mapping;
	constexpr int known =
	    FALLOC_KEEP_SIZE | FALLOC_PUNCH_HOLE | FALLOC_ZERO_RANGE | FALLOC_WRITE_ZEROES;
	if (mode & ~known)
		return -EOPNOTSUPP;
	if ((mode & FALLOC_WRITE_ZEROES) && !bdev->queue->limits.max_wzeroes_unmap_sectors)
		return -EOPNOTSUPP;
	s64 size = s64(device_bytes(bdev));
	if (start >= size || start < 0 || len <= 0)
		return -EINVAL;
	s64 end = start + len - 1;
	// With KEEP_SIZE a range past the end is shortened: on a device of 1048576 bytes, 16384 bytes
	// at 1040384 end at 1048575 and len becomes 8192. The alignment is checked after this, so it
	// applies to the shortened length.
	if (end >= size) {
		if (!(mode & FALLOC_KEEP_SIZE))
			return -EINVAL;
		end = size - 1;
		len = end - start + 1;
	}
	u32 lbs = queue_logical_block_size(bdev->queue);
	if ((u64(start) | u64(len)) & (lbs - 1))
		return -EINVAL;
	unsigned flags;
	// Only these exact combinations are accepted. Passing the mask test above is not enough: mode
	// 0, KEEP_SIZE alone, and PUNCH_HOLE without KEEP_SIZE all end in -EOPNOTSUPP. Punching
	// forbids a fallback to writing zeros, while zeroing a range keeps its blocks mapped.
	switch (mode) {
	case FALLOC_ZERO_RANGE:
	case FALLOC_ZERO_RANGE | FALLOC_KEEP_SIZE:
		flags = BLKDEV_ZERO_NOUNMAP;
		break;
	case FALLOC_PUNCH_HOLE | FALLOC_KEEP_SIZE:
		flags = BLKDEV_ZERO_NOFALLBACK;
		break;
	case FALLOC_WRITE_ZEROES:
		flags = 0;
		break;
	default:
		return -EOPNOTSUPP;
	}
	// Both locks are held from dropping the cache until the zeroing has ended. If they were
	// released in between, a buffered read could bring the old contents back into the cache, where
	// they would hide the zeros. They are released in the opposite order.
	down_write(&host->i_rwsem);
	down_write(&m->invalidate_lock);
	long err = bdev_fallocate_drop_range(f, bdev, start, end);
	if (!err)
		err = blkdev_issue_zeroout(bdev, u64(start) >> BLK_SECTOR_SHIFT,
					   u64(len) >> BLK_SECTOR_SHIFT, GFP_KERNEL, flags);
	up_write(&m->invalidate_lock);
	up_write(&host->i_rwsem);
	return err;
}

s64 bdev_file_llseek(file *f, s64 offset, int whence)
{
	inode *host = f->mapping->host;
	down_write(&host->i_rwsem);
	// The limit is the device's size, read under the lock, so a seek follows the device as it is
	// now.
	s64 ret = llseek_within_fixed_size(f, offset, whence, s64(device_bytes(file_device(f))));
	up_write(&host->i_rwsem);
	return ret;
}

int bdev_file_mmap_prepare(vm_area_descriptor *desc)
{
	file *f = desc->mapped_file;
	// A read-only device gets the helper for read-only mappings, since pages changed through a
	// shared writable mapping could not be written back.
	if (bdev_read_only(file_device(f)))
		return generic_file_readonly_mmap_prepare(desc);
	return generic_file_mmap_prepare(desc);
}

ssize_t bdev_file_splice_read(file *in, s64 *pos, pipe_info *pipe, size_t len, unsigned flags)
{
	inode *host = in->mapping->host;
	// Splicing reads the page cache like bdev_file_read_iter and takes the same lock, so it too
	// stays out of a running fallocate.
	down_read(&host->i_rwsem);
	ssize_t ret = filemap_splice_read(in, pos, pipe, len, flags);
	up_read(&host->i_rwsem);
	return ret;
}

/* On the last close the device's cached pages are written and dropped. */
void bdev_flush_on_last_close(blk_device *bdev)
{
	bdev_invalidate_cache(bdev);
}

/* The holder of the whole-device claims that rescans take. */
constinit char rescan_claim;

} // namespace

extern "C" {

void bdev_fill_statx(const path *p, stat_result *stat, u32 request_mask)
{
	/* Looked up by number, without an open: a node of no device adds nothing. */
	blk_device *bdev = blk_device_by_number(d_inode(p->dentry)->rdev);
	if (!bdev)
		return;
	const queue_limits &lim = bdev->queue->limits;
	if (request_mask & STAT_MASK_DIOALIGN) {
		// dma_alignment is a mask, so 511 stands for an alignment of 512. The offset alignment is
		// the logical block size, the same rule bdev_file_dio applies to position and count.
		stat->dio_mem_align = lim.dma_alignment + 1;
		stat->dio_offset_align = queue_logical_block_size(bdev->queue);
		stat->result_mask |= STAT_MASK_DIOALIGN;
	}
	if ((request_mask & STAT_MASK_WRITE_ATOMIC) && bdev_untorn_writes_ok(bdev))
		generic_fill_statx_atomic_writes(stat, lim.atomic_write_unit_min,
						 lim.atomic_write_unit_max, 0);
	stat->blksize = lim.io_min;
	// Only now, since lim points into the queue of the device that this reference keeps.
	blk_device_put(bdev);
}

int bdev_dio_pool_start(void)
{
	// The head room given here must stay the same as the one dio_of subtracts, or the record would
	// be looked for in the wrong place.
	return bioset_init(&bdev_dio_pool, 4, DIO_HEAD_ROOM, BSF_SEGMENTS | BSF_CPU_CACHE);
}

// Worked out afresh from the file at each call, so opening, ioctls, fallocate and release agree
// without storing a mode. private_data counts as exclusive, which is why bdev_file_open sets it.
u32 bdev_file_open_mode(const file *f)
{
	u32 mode = 0;
	if (f->mode & FM_READ)
		mode |= BLK_OPEN_READ;
	if (f->mode & FM_WRITE)
		mode |= BLK_OPEN_WRITE;
	if (f->private_data || (f->flags & OPEN_EXCL_FLAG))
		mode |= BLK_OPEN_EXCL;
	if (f->flags & OPEN_NONBLOCK_FLAG)
		mode |= BLK_OPEN_NDELAY;
	// Both access bits set at once is neither read-only, write-only nor read-write; such a file
	// gets its own mode bit instead of being taken for a writer.
	if ((f->flags & OPEN_ACCESS_MASK) == (OPEN_RDWR | OPEN_WRONLY))
		mode |= BLK_OPEN_WRITE_IOCTL;
	return mode;
}

// Opens a device, with a claim if a holder is given. The claim is prepared first and made final
// only when nothing can fail any more, so every failure can simply abort it. Opening a partition
// also opens the whole disk, and blk_device_release closes both again.
int blk_device_open(blk_device *bdev, u32 mode, void *holder, const blk_holder_callbacks *hops)
{
	gendisk *disk = bdev->disk;
	blk_device *whole = bdev_whole(bdev);
	if (holder) {
		int err = bd_prepare_to_claim(bdev, holder, hops);
		if (err)
			return err;
		mode |= BLK_OPEN_EXCL;
	}
	/* No media-event check runs while the device is being opened. */
	disk_events_block(disk);
	mutex_lock(&disk->open_mutex);
	int err = -ENXIO;
	// Tested under open_mutex, because the disk may have been removed or the partition deleted
	// between the lookup and this point.
	if (!whole->hashed || !bdev->hashed)
		goto abort;
	err = bdev_open_whole(disk, mode);
	if (err)
		goto abort;
	if (bdev != whole) {
		// A partition with no sectors cannot be opened. The whole disk has been opened by now, so
		// it must be closed again before the claim is aborted.
		if (!bdev_nr_sectors(bdev)) {
			bdev_close_whole(disk);
			err = -ENXIO;
			goto abort;
		}
		// open_partitions counts partitions that have an opener, not opens: two opens of one
		// partition raise it once. disk_rescan_partitions refuses to run while it is not zero.
		if (atomic_inc_return(&bdev->openers) == 1) {
			disk->open_partitions++;
			bdev_pick_initial_blocksize(bdev);
		}
	}
	if (holder)
		bd_finish_claiming(bdev, holder, hops);
	mutex_unlock(&disk->open_mutex);
	disk_events_unblock(disk);
	return 0;
abort:
	if (holder)
		bd_abort_claiming(bdev, holder);
	mutex_unlock(&disk->open_mutex);
	disk_events_unblock(disk);
	return err;
}

// Reverses blk_device_open for one opener. It needs the same holder as the open, or null if there
// was no claim. The partition's cache is flushed before the whole disk is closed, as that may be
// the last close and run the driver's release hook.
void blk_device_release(blk_device *bdev, u32 mode, void *holder)
{
	gendisk *disk = bdev->disk;
	blk_device *whole = bdev_whole(bdev);
	mutex_lock(&disk->open_mutex);
	if (holder)
		bd_release_claim(bdev, holder);
	if (bdev != whole && atomic_dec_and_test(&bdev->openers)) {
		bdev_flush_on_last_close(bdev);
		disk->open_partitions--;
	}
	bdev_close_whole(disk);
	// Read while open_mutex is still held, so that an open coming in right after the unlock cannot
	// change the answer.
	bool last = !atomic_read(&whole->openers);
	mutex_unlock(&disk->open_mutex);
	/* A medium changed while the disk was open is looked for once it is closed. */
	if (last)
		disk_events_flush(disk, DISK_EVENT_MEDIA_CHANGE);
	(void)mode;
}

int disk_rescan_partitions(gendisk *disk, u32 mode)
{
	if (!disk_can_scan_partitions(disk))
		return -EINVAL;
	// A quick refusal without the lock. A partition may still be opened before open_mutex is
	// taken, so the count is tested again below, and only that second test decides.
	if (disk->open_partitions)
		return -EBUSY;
	/*
	 * A caller without its own claim claims the whole device for the
	 * scan, so that a disk another holder has (a mounted file system,
	 * an exclusive opener) keeps its partitions.
	 */
	void *const holder = &rescan_claim;
	// An exclusive caller already has the device, and a second claim under another holder would
	// collide with its own.
	if (!(mode & BLK_OPEN_EXCL))
		TRY(bd_prepare_to_claim(disk->whole, holder, nullptr));
	mutex_lock(&disk->open_mutex);
	int err = -EBUSY;
	if (!disk->open_partitions) {
		// Marks the scan as due before running it. Unless the mode is strict, an error of the scan
		// is dropped, but the -EBUSY for a partition opened meanwhile is still returned.
		set_bit(DISK_ST_NEED_SCAN, &disk->state);
		err = bdev_disk_changed(disk, false);
		if (!(mode & BLK_OPEN_STRICT_SCAN))
			err = 0;
	}
	mutex_unlock(&disk->open_mutex);
	// The claim was only prepared, never finished, so aborting it is the matching way to give it
	// up, and it happens on success as well.
	if (!(mode & BLK_OPEN_EXCL))
		bd_abort_claiming(disk->whole, holder);
	return err;
}

const file_ops bdev_file_ops = {
    .owner = nullptr,
    .op_flags = 0x81,
    .seek = bdev_file_llseek,
    .read = nullptr,
    .write = nullptr,
    .read_iterator = bdev_file_read_iter,
    .write_iterator = bdev_file_write_iter,
    .poll_completions = reinterpret_cast<file_op_slot>(iocb_bio_iopoll),
    .iterate_directory = nullptr,
    .poll = nullptr,
    .ioctl = reinterpret_cast<file_op_slot>(bdev_file_ioctl),
    .ioctl_32bit = nullptr,
    .map = nullptr,
    .open = bdev_file_open,
    .flush = nullptr,
    .release = bdev_file_release,
    .sync = bdev_file_fsync,
    .async_notify = nullptr,
    .lock = nullptr,
    .find_unmapped_area = nullptr,
    .flags_check = nullptr,
    .whole_file_lock = nullptr,
    .splice_write = SPLICE_WRITE_SLOT(iter_file_splice_write),
    .splice_read = reinterpret_cast<file_op_slot>(bdev_file_splice_read),
    .splice_end = nullptr,
    .set_lease = nullptr,
    .allocate_space = bdev_file_fallocate,
    .show_descriptor_info = nullptr,
    .copy_range = nullptr,
    .remap_range = nullptr,
    .advise = nullptr,
    .reserved31 = nullptr,
    .reserved32 = nullptr,
    .prepare_map = bdev_file_mmap_prepare,
};

/*
 * The device mapping. Buffered writes go through the block-mapping walk
 * (bdev_iomap_callbacks), so write_begin and write_end are empty.
 */
const mapping_operations bdev_mapping_ops = {
    .read_folio = bdev_file_read_folio,
    .writepages = bdev_file_writepages,
    .dirty_folio = block_dirty_folio,
    .readahead = bdev_file_readahead,
    .write_begin = nullptr,
    .write_end = nullptr,
    .bmap = nullptr,
    .invalidate_folio = block_invalidate_folio,
    .release_folio = nullptr,
    .folio_freed = nullptr,
    .direct_IO = nullptr,
    .migrate_folio = buffer_migrate_folio_checked,
    .clean_before_invalidate = nullptr,
    .is_range_uptodate = nullptr,
    .report_dirty_writeback = buffer_folio_dirty_writeback_state,
    .error_remove_folio = nullptr,
    .swap_file_activate = nullptr,
    .swap_file_deactivate = nullptr,
};
}

// The pool has to exist before the first direct read or write, because bdev_file_dio takes its
// first bio from it without checking.
fs_initcall(bdev_dio_pool_start);
