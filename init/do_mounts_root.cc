/*
 * Preparing the root when the initial archive holds no first program:
 * thread 1 finds the device that "root=" names, mounts it on /root of the
 * memory root, mounts the device file system there and moves into it.
 * The usual boot of this console runs /init from the archive instead, and
 * none of this runs.
 */
#include <norva/async.h>
#include <norva/blkdev.h>
#include <norva/boot_options.h>
#include <norva/dcache.h>
#include <norva/dev_number.h>
#include <norva/device.h>
#include <norva/do_mounts.h>
#include <norva/errno.h>
#include <norva/file.h>
#include <norva/fs.h>
#include <norva/mount.h>
#include <norva/panic.h>
#include <norva/printk.h>
#include <norva/sched.h>
#include <norva/slab.h>
#include <norva/sprintf.h>
#include <norva/string.h>
#include <norva/mount_calls.h>
#include <norva/task_fs.h>
#include <norva/timekeeping.h>
#include <norva/timer.h>

#include <asm/current.h>

constinit u32 root_devnum;

namespace
{

constexpr size_t ROOT_PAGE = 4096;
constexpr u32 MOUNT_READ_ONLY = 0x1;
constexpr unsigned MODE_NODE = 0600;
constexpr unsigned ROOT_POLL_MS = 5;

/* The candidates' names: "rootfstype=" or every block type, NUL-separated; their count. */
int root_candidates(char *page)
{
	if (root_fs_names)
		return root_fs_names_split(page);
	return list_bdev_fs_names(page, ROOT_PAGE);
}

/* The next name after the one at p in a NUL-separated list of count names. */
const char *next_name(const char *p)
{
	return p + KLIBC(strlen)(p) + 1;
}

/* One pass over the candidates: 0 once one mounted, else the last error. */
int try_each(const char *dev, const char *name, const char *unknown, char *page, int count,
	     u32 flags)
{
	const char *p = page;
	for (int i = 0; i < count; i++, p = next_name(p)) {
		if (!*p)
			continue;
		int err = root_mount_one(dev, p, flags, root_mount_data);
		if (!err)
			return 0;
		if (err == -EACCES || err == -EINVAL) {
			deferred_file_release_flush();
			continue;
		}
		_printk(KERN_EMERG "VFS: Cannot open root device \"%s\" or %s: error %d\n", name,
			unknown, err);
		_printk(KERN_EMERG "Please append a correct \"root=\" boot option; here are the "
				   "available partitions:\n");
		partitions_print();
		int types = root_fs_names ? list_bdev_fs_names(page, ROOT_PAGE) : count;
		if (!types) {
			_printk(KERN_ERR "Can't find any bdev filesystem to be used for mount!\n");
		} else {
			_printk(KERN_ERR "List of all bdev filesystems:\n");
			const char *t = page;
			for (int j = 0; j < types; j++, t = next_name(t))
				_printk(KERN_ERR " %s", t);
			_printk(KERN_ERR "\n");
		}
		panic("VFS: Unable to mount root fs on %s", unknown);
	}
	return -ENODEV;
}

/* The root device's name again, every 5 ms, until found or the wait is over. */
void root_wait_for_device(const char *name)
{
	_printk(KERN_INFO "Waiting for root device %s...\n", name);
	u64 end = ktime_get_raw_fast_ns() + u64(root_wait_ms) * 1000000;
	for (;;) {
		while (!driver_probes_idle())
			msleep(ROOT_POLL_MS);
		if (!blk_lookup_root_name(name, &root_devnum))
			break;
		if (root_wait_ms != ROOT_WAIT_FOREVER && ktime_get_raw_fast_ns() > end)
			break;
		msleep(ROOT_POLL_MS);
	}
}

/* The new root at /root, the working directory, becomes the root of the namespace. */
void root_pivot(void)
{
	if (boot_pivot_root(".", ".")) {
		_printk(KERN_ERR "VFS: Failed to pivot into new rootfs\n");
		return;
	}
	if (boot_umount(".", UMOUNT_DETACH))
		_printk(KERN_ERR "VFS: Failed to unmount old rootfs\n");
	else
		_printk(KERN_INFO "VFS: Pivoted into new rootfs\n");
}

} // namespace

extern "C" {

u32 root_devnum_of_name(const char *name)
{
	if (!KLIBC(strncmp)(name, "mtd", 3) || !KLIBC(strncmp)(name, "ubi", 3))
		return ROOT_DEV_GENERIC;
	if (!KLIBC(strcmp)(name, "/dev/nfs"))
		return ROOT_DEV_NFS;
	if (!KLIBC(strcmp)(name, "/dev/cifs"))
		return ROOT_DEV_CIFS;
	if (!KLIBC(strcmp)(name, "/dev/ram"))
		return dev_make(1, 0);
	u32 dev = 0;
	int err = blk_lookup_root_name(name, &dev);
	if (err == -EINVAL && root_wait_ms) {
		_printk(KERN_ERR "Disabling rootwait; root= is invalid.\n");
		root_wait_ms = 0;
	}
	return err ? 0 : dev;
}

int root_fs_names_split(char *page)
{
	(void)strscpy(page, root_fs_names, ROOT_PAGE);
	int count = 1;
	for (char *p = page; *p; p++) {
		if (*p == ',') {
			*p = '\0';
			count++;
		}
	}
	return count;
}

int root_mount_one(const char *dev, const char *fs, u32 flags, const char *data)
{
	char *page = nullptr;
	if (data) {
		page = static_cast<char *>(kzalloc(ROOT_PAGE, GFP_KERNEL));
		if (!page)
			return -ENOMEM;
		(void)strscpy(page, data, ROOT_PAGE);
	}
	int err = boot_mount(dev, "/root", fs, flags, page);
	if (!err) {
		if (boot_chdir("/root"))
			_printk(KERN_ERR "VFS: cannot enter /root\n");
		super_block *sb = current->fs->pwd.mnt->sb;
		root_devnum = sb->dev;
		_printk(KERN_INFO "VFS: Mounted root (%s filesystem)%s on device %u:%u.\n", fs,
			(sb->flags & SB_F_RDONLY) ? " readonly" : "", dev_major(sb->dev),
			dev_minor(sb->dev));
	}
	kfree(page);
	return err;
}

void root_mount_try_types(const char *dev, const char *name, u32 flags)
{
	auto *page = static_cast<char *>(kzalloc(ROOT_PAGE, GFP_KERNEL));
	if (!page)
		panic("VFS: Unable to mount root fs: not enough memory");
	char unknown[32];
	(void)KLIBC(snprintf)(unknown, sizeof(unknown), "unknown-block(%u,%u)",
			      dev_major(root_devnum), dev_minor(root_devnum));
	int count = root_candidates(page);
	int err = try_each(dev, name, unknown, page, count, flags);
	if (err && !(flags & MOUNT_READ_ONLY))
		err = try_each(dev, name, unknown, page, count, flags | MOUNT_READ_ONLY);
	if (err) {
		_printk(KERN_ERR "List of all partitions:\n");
		partitions_print();
		_printk(KERN_ERR "No filesystem could mount root, tried: ");
		const char *p = page;
		for (int i = 0; i < count; i++, p = next_name(p))
			_printk(KERN_CONT " %s", p);
		_printk(KERN_CONT "\n");
		panic("VFS: Unable to mount root fs on \"%s\" or %s", name, unknown);
	}
	kfree(page);
}

void root_mount(const char *name)
{
	if (root_devnum == ROOT_DEV_GENERIC) {
		root_mount_try_types(name, name, root_mountflags);
		return;
	}
	if (root_devnum == ROOT_DEV_NFS || root_devnum == ROOT_DEV_CIFS)
		return; /* network roots are not supported */
	if (!root_devnum && name[0] && root_fs_names) {
		auto *page = static_cast<char *>(kzalloc(ROOT_PAGE, GFP_KERNEL));
		if (page) {
			int count = root_fs_names_split(page);
			const char *p = page;
			for (int i = 0; i < count; i++, p = next_name(p)) {
				fs_type *t = fs_type_find(p);
				if (!t)
					continue;
				bool needs_device = t->flags & FS_TYPE_NEEDS_DEVICE;
				fs_type_put(t);
				if (!needs_device &&
				    !root_mount_one(name, p, root_mountflags, root_mount_data)) {
					kfree(page);
					return;
				}
			}
			kfree(page);
		}
	}
	(void)boot_unlink("/dev/root");
	if (int err = boot_mknod("/dev/root", MODE_BLOCK | MODE_NODE, root_devnum))
		_printk(KERN_EMERG "Failed to create /dev/root: %d\n", err);
	root_mount_try_types("/dev/root", name, root_mountflags);
}

void initrd_load_image(const char *)
{
	/* No RAM-disk driver exists: the node is made, nothing is loaded. */
	if (!initrd_load_off)
		(void)boot_mknod("/dev/ram", MODE_BLOCK | MODE_NODE, dev_make(1, 0));
	(void)boot_unlink("/initrd.image");
}

void root_prepare(void)
{
	if (root_delay_secs) {
		_printk(KERN_INFO "Waiting %d sec before mounting root device...\n",
			int(root_delay_secs));
		msleep(root_delay_secs * 1000);
	}
	while (!driver_probes_idle())
		msleep(ROOT_POLL_MS);
	const char *name = root_device_name;
	if (name[0])
		root_devnum = root_devnum_of_name(name);
	initrd_load_image(name);
	if (root_wait_ms && !root_devnum) {
		root_wait_for_device(name);
		async_wait_all();
	}
	root_mount(name);
	(void)devtmpfs_mount_on_dev();
	root_pivot();
}
}
