/*
 * Block-device files, least form: open (the file's mode as an open mode,
 * the file itself as the holder of an exclusive open), release, and the
 * block ioctls; with them, opening and closing a device and its claims.
 */
#include <norva/backing-dev.h>
#include <norva/blkdev.h>
#include <norva/capability.h>
#include <norva/dev_number.h>
#include <norva/errno.h>
#include <norva/file.h>
#include <norva/fs.h>
#include <norva/ioctl.h>
#include <norva/mm.h>
#include <norva/mutex.h>
#include <norva/user_copy.h>

namespace
{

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
constexpr unsigned NOT_HERE[] = {BLKTRACESETUP, BLKTRACESTART, BLKTRACESTOP, BLKTRACETEARDOWN,
				 0xc0101282,    0x80101283,    0x80101286,   0x80101287,
				 0x80101288,    0xc0401289,    0xc030128a,   0xc040128b,
				 0xc010128e,    0xc0c0128e};
/* Persistent reservations: the commands that write and those that read. */
constexpr unsigned PR_WRITES[] = {0x801870c8, 0x801070c9, 0x801070ca,
				  0x801870cb, 0x801870cc, 0x801070cd};
constexpr unsigned PR_READS[] = {0xc01070ce, 0x401070cf};

constexpr int BLKPG_ADD = 1, BLKPG_DELETE = 2, BLKPG_RESIZE = 3;

struct blkpg_request {
	s32 op;
	s32 flags;
	s32 datalen;
	u32 data;
};
static_assert(sizeof(blkpg_request) == 16);

struct blkpg_partition {
	s64 start;
	s64 length;
	s32 pno;
	char devname[64];
	char volname[64];
	u32 pad;
};
static_assert(sizeof(blkpg_partition) == 152);

blk_device *file_bdev(file *f)
{
	return blk_device_by_number(f->f_inode->rdev);
}

blk_device *bdev_whole(blk_device *bdev)
{
	return bdev->disk->whole;
}

template <typename T>
long put_value(unsigned long arg, T value)
{
	return _copy_to_user(reinterpret_cast<void *>(arg), &value, sizeof(value)) ? -EFAULT : 0;
}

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
		if (err && (mode & BLK_OPEN_STRICT_SCAN)) {
			atomic_dec(&whole->openers);
			if (disk->ops && disk->ops->release)
				disk->ops->release(disk);
			return err;
		}
	}
	return 0;
}

void bdev_close_whole(gendisk *disk) REQUIRES(disk->open_mutex)
{
	blk_device *whole = disk->whole;
	atomic_dec(&whole->openers);
	if (disk->ops && disk->ops->release)
		disk->ops->release(disk);
}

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
	if (p.start < 0 || p.length <= 0 || p.start > INT64_MAX - p.length)
		return -EINVAL;
	u32 lbs = queue_logical_block_size(bdev->queue);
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
		if (bdev_nr_sectors(bdev) > 0xffffffffull)
			return -EFBIG;
		return put_value(arg, u32(bdev_nr_sectors(bdev)));
	case BLKFLSBUF:
		if (!capable(CAP_SYS_ADMIN))
			return -EACCES;
		return 0; /* no cache of the device's data to write back or drop yet */
	case BLKRASET:
	case BLKFRASET:
		if (!capable(CAP_SYS_ADMIN))
			return -EACCES;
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
		int err = bdev_validate_blocksize(bdev, u32(size));
		if (err)
			return err;
		bdev->blocksize_bits = bdev_size_to_bits(u32(size));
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
	bool pr_write = listed(PR_WRITES, sizeof(PR_WRITES) / sizeof(PR_WRITES[0]), cmd);
	if (pr_write || listed(PR_READS, sizeof(PR_READS) / sizeof(PR_READS[0]), cmd)) {
		if (bdev_is_partition(bdev))
			return -EPERM;
		if (!capable(CAP_SYS_ADMIN) &&
		    !(mode & (pr_write ? BLK_OPEN_WRITE : BLK_OPEN_READ)))
			return -EPERM;
		return -EOPNOTSUPP; /* no driver here has reservation operations */
	}
	if (disk->ops && disk->ops->ioctl)
		return disk->ops->ioctl(bdev, mode, cmd, arg);
	return -ENOTTY;
}

long bdev_file_ioctl(file *f, unsigned cmd, unsigned long arg)
{
	blk_device *bdev = file_bdev(f);
	if (!bdev)
		return -ENXIO;
	long ret = bdev_ioctl(bdev, f, cmd, arg);
	blk_device_put(bdev);
	return ret;
}

int bdev_file_open(inode *i, file *f)
{
	u32 mode = bdev_file_open_mode(f);
	void *holder = nullptr;
	if (mode & BLK_OPEN_EXCL) {
		holder = f;
		f->private_data = f;
	}
	blk_device *bdev = blk_device_by_number(i->rdev);
	if (!bdev)
		return -ENXIO;
	int err = blk_device_open(bdev, mode, holder, nullptr);
	blk_device_put(bdev);
	return err;
}

int bdev_file_release(inode *, file *f)
{
	blk_device *bdev = file_bdev(f);
	if (bdev) {
		blk_device_release(bdev, bdev_file_open_mode(f), f->private_data);
		blk_device_put(bdev);
	}
	return 0;
}

} // namespace

extern "C" {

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
	if ((f->flags & OPEN_ACCESS_MASK) == (OPEN_RDWR | OPEN_WRONLY))
		mode |= BLK_OPEN_WRITE_IOCTL;
	return mode;
}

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
	mutex_lock(&disk->open_mutex);
	int err = -ENXIO;
	if (!whole->hashed || !bdev->hashed)
		goto abort;
	err = bdev_open_whole(disk, mode);
	if (err)
		goto abort;
	if (bdev != whole) {
		if (!bdev_nr_sectors(bdev)) {
			bdev_close_whole(disk);
			err = -ENXIO;
			goto abort;
		}
		if (atomic_inc_return(&bdev->openers) == 1) {
			disk->open_partitions++;
			bdev_pick_initial_blocksize(bdev);
		}
	}
	if (holder)
		bd_finish_claiming(bdev, holder, hops);
	mutex_unlock(&disk->open_mutex);
	return 0;
abort:
	if (holder)
		bd_abort_claiming(bdev, holder);
	mutex_unlock(&disk->open_mutex);
	return err;
}

void blk_device_release(blk_device *bdev, u32 mode, void *holder)
{
	gendisk *disk = bdev->disk;
	blk_device *whole = bdev_whole(bdev);
	mutex_lock(&disk->open_mutex);
	if (holder)
		bd_release_claim(bdev, holder);
	if (bdev != whole && atomic_dec_and_test(&bdev->openers))
		disk->open_partitions--;
	bdev_close_whole(disk);
	mutex_unlock(&disk->open_mutex);
	(void)mode;
}

int disk_rescan_partitions(gendisk *disk, u32 mode)
{
	if (!disk_can_scan_partitions(disk))
		return -EINVAL;
	mutex_lock(&disk->open_mutex);
	int err = -EBUSY;
	if (!disk->open_partitions) {
		set_bit(DISK_ST_NEED_SCAN, &disk->state);
		err = bdev_disk_changed(disk, false);
		if (!(mode & BLK_OPEN_STRICT_SCAN))
			err = 0;
	}
	mutex_unlock(&disk->open_mutex);
	return err;
}

const file_ops bdev_file_ops = {
    .ioctl = reinterpret_cast<file_op_slot>(bdev_file_ioctl),
    .open = bdev_file_open,
    .release = bdev_file_release,
};
}
