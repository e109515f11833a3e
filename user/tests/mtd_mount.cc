/*
 * The flash mount source, through the test kernel's "flashprobe" file
 * system: "mtd:NAME", "mtdN" (any number base) and a flash block node
 * name a flash device, seen as the root's device number (31, N); two
 * mounts of one device share it; unknown names, unknown numbers, other
 * block devices, files that are no block node and a missing source are
 * refused.
 */
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "check.h"
#include "mtd_partitions.h"

namespace
{

constexpr unsigned MTD_BLOCK_MAJOR = 31;

/* The error of mounting source at dir (0 on success). */
int mount_error(const char *source, const char *dir, unsigned long flags = MS_RDONLY)
{
	return check::err_of(mount(source, dir, "flashprobe", flags, nullptr));
}

/* The device number of a mount's root as (major << 20 | minor); 0 when it cannot be read. */
unsigned root_device(const char *dir)
{
	struct statx st;
	if (statx(AT_FDCWD, dir, 0, 0x7ff, &st))
		return 0;
	return st.stx_dev_major << 20 | st.stx_dev_minor;
}

constexpr unsigned device(unsigned minor)
{
	return MTD_BLOCK_MAJOR << 20 | minor;
}

int partition(int fd, int op, long long start, long long length, int pno)
{
	return mtd_test::partition(fd, op, start, length, pno, "probe-part");
}

void sources_of_the_chip()
{
	const char *dirs[] = {"/mnt-flash-a", "/mnt-flash-b", "/mnt-flash-c"};
	for (const char *d : dirs)
		CHECK(check::dir_made(d));
	CHECK(mount_error("mtd:wii-nand", dirs[0]) == 0);
	CHECK(root_device(dirs[0]) == device(0));
	statfs64_record fs;
	CHECK(statfs64(dirs[0], &fs) == 0 && fs.type == 0x666c7072u);
	/* The number in any base; both share the first mount's super block. */
	CHECK(mount_error("mtd0", dirs[1]) == 0);
	CHECK(root_device(dirs[1]) == device(0));
	CHECK(mount_error("mtd0x0", dirs[2]) == 0);
	CHECK(root_device(dirs[2]) == device(0));
	for (const char *d : dirs)
		CHECK(umount2(d, 0) == 0);
}

void sources_of_a_partition(int fd)
{
	CHECK(check::dir_made("/mnt-flash-p"));
	CHECK(partition(fd, 1, 0x200000, 0x100000, 0) == 0);
	CHECK(mount_error("mtd:probe-part", "/mnt-flash-p") == 0);
	CHECK(root_device("/mnt-flash-p") == device(1));
	CHECK(umount2("/mnt-flash-p", 0) == 0);
	CHECK(mount_error("mtd1", "/mnt-flash-p") == 0);
	CHECK(root_device("/mnt-flash-p") == device(1));
	CHECK(umount2("/mnt-flash-p", 0) == 0);
	/* A flash block node names the device by its minor. */
	CHECK(mknod("/mtdblock1", S_IFBLK | 0600, (MTD_BLOCK_MAJOR << 8) | 1) == 0);
	CHECK(mount_error("/mtdblock1", "/mnt-flash-p") == 0);
	CHECK(root_device("/mnt-flash-p") == device(1));
	CHECK(umount2("/mnt-flash-p", 0) == 0);
	CHECK(partition(fd, 2, 0, 0, 1) == 0);
	/* The same node, the partition gone. */
	CHECK(mount_error("/mtdblock1", "/mnt-flash-p") == ENODEV);
	CHECK(unlink("/mtdblock1") == 0);
}

void refusals()
{
	const char *dir = "/mnt-flash-a";
	/* Not found by name, then not found as a path. */
	CHECK(mount_error("mtd:no-such-flash", dir) == ENOENT);
	CHECK(mount_error("mtd7", dir) == ENODEV);
	/* Not a number: taken as a path. */
	CHECK(mount_error("mtd0junk", dir) == ENOENT);
	CHECK(mount_error("mtd99999999999", dir) == ENOENT);
	CHECK(mount_error("/etc/tests-alone-mtd_mount", dir) == ENOTBLK);
	CHECK(mount_error(nullptr, dir) == EINVAL);
	CHECK(mount_error("", dir) == EINVAL);
	/* A block device that is not flash, with and without the complaint. */
	CHECK(mknod("/not-flash", S_IFBLK | 0600, (254u << 8) | 0) == 0);
	CHECK(mount_error("/not-flash", dir) == EINVAL);
	CHECK(rename("/not-flash", "/quiet-not-flash") == 0);
	CHECK(mount_error("/quiet-not-flash", dir, MS_RDONLY | 0x8000) == EINVAL);
	CHECK(unlink("/quiet-not-flash") == 0);
	/* Nothing stayed mounted. */
	CHECK(root_device(dir) != device(0));
}

} // namespace

int main(int, char **, char **)
{
	sources_of_the_chip();
	int fd = open("/dev/mtd0ro", O_RDONLY);
	if (CHECK(fd >= 0)) {
		sources_of_a_partition(fd);
		close(fd);
	}
	refusals();
	return check::finish("mtd_mount");
}
