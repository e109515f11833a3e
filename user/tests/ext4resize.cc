/*
 * /tests/ext4resize, the first program of a boot over four ext4 volumes
 * made on the host (tests/ext4resize/ext4resize_check.py judges them
 * afterwards): /dev/tda, of 1 KiB blocks, ends 4095 blocks into its second
 * group with room on the disk behind it; /dev/tdb uses clusters of 16
 * blocks (mounted read-only); /dev/tdc records errors. A table of requests
 * that grow tda's last group, each with the block count statfs shows
 * afterwards, and a file larger than the space tda had at the start; then
 * the refusals of tdb (bigalloc) and tdc (errors); a table of requests that
 * grow /dev/tdd (4 KiB blocks, 64 MiB on a 128 MiB disk, one group) to a
 * size, with statfs's count after each.
 */
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "check.h"
#include "fs_volume.h"

namespace
{

constexpr unsigned long GROUP_EXTEND = 0x80046607, RESIZE_FS = 0x80086610;

long request(int fd, unsigned long cmd, void *arg)
{
	errno = 0;
	int r = ioctl(fd, cmd, arg);
	return r < 0 ? -errno : r;
}

/* statfs's blocks: the block count less the fixed overhead. */
long long blocks_of(const char *path)
{
	statfs64_record st;
	return statfs64(path, &st) ? -1 : (long long)st.blocks;
}

long extend(const char *dir, uint32_t count)
{
	int fd = open(dir, O_RDONLY | O_DIRECTORY);
	if (fd < 0)
		return -errno;
	long r = request(fd, GROUP_EXTEND, &count);
	(void)close(fd);
	return r;
}

/* tda holds 12288 blocks; its second group would end at block 16385. */
void grow_last_group()
{
	static const struct {
		uint32_t count;
		long result;
		long long grown; /* blocks added since the start */
	} rows[] = {
	    {12288, 0, 0},         /* the present size: nothing to do */
	    {0, 0, 0},             /* no size: nothing to do */
	    {1000, -EINVAL, 0},    /* shrinking */
	    {14000, 0, 1712},      /* inside the last group */
	    {20000, 0, 4097},      /* beyond it: only the group is finished */
	    {16385, 0, 4097},      /* the present size again */
	    {20000, -EPERM, 4097}, /* the last group is full */
	};
	long long start = blocks_of("/mnt/a");
	CHECK(start > 0);
	for (const auto &r : rows) {
		long got = extend("/mnt/a", r.count);
		long long grown = blocks_of("/mnt/a") - start;
		if (!CHECK(got == r.result && grown == r.grown))
			printf("  extending to %u: %ld, %lld blocks more\n", r.count, got, grown);
	}
	/* The new blocks take data. */
	int fd = open("/mnt/a/after", O_WRONLY | O_CREAT | O_TRUNC, 0644);
	static char buf[1 << 16];
	memset(buf, 0x6B, sizeof(buf));
	bool written = fd >= 0;
	for (int k = 0; written && k < 160; k++)
		written = write(fd, buf, sizeof(buf)) == long(sizeof(buf));
	CHECK(written && fs_volume::fsync(fd) == 0 && close(fd) == 0);
	/* Gone again, so that the free count is the grown volume's own. */
	CHECK(unlink("/mnt/a/after") == 0);
}

/* tdd holds 16384 blocks of 32768 in its group; the disk ends at block 32768. */
void grow_to_size()
{
	static const struct {
		uint64_t count;
		long result;
		long long grown;
	} rows[] = {
	    {16384, 0, 0},       /* the present size */
	    {8192, -EINVAL, 0},  /* shrinking */
	    {32769, -ENOSPC, 0}, /* past the disk's end */
	    {24576, 0, 8192},    /* inside the group */
	    {32768, 0, 16384},   /* to the disk's end: the group is full */
	};
	long long start = blocks_of("/mnt/d");
	int fd = open("/mnt/d", O_RDONLY | O_DIRECTORY);
	if (!CHECK(start > 0 && fd >= 0))
		return;
	for (const auto &r : rows) {
		uint64_t count = r.count;
		long got = request(fd, RESIZE_FS, &count);
		long long grown = blocks_of("/mnt/d") - start;
		if (!CHECK(got == r.result && grown == r.grown))
			printf("  growing to %llu: %ld, %lld blocks more\n",
			       (unsigned long long)r.count, got, grown);
	}
	CHECK(close(fd) == 0);
}

} // namespace

int main(int, char **, char **)
{
	open_console_descriptors();
	(void)mkdir("/mnt", 0755);
	(void)mkdir("/mnt/a", 0755);
	(void)mkdir("/mnt/b", 0755);
	(void)mkdir("/mnt/c", 0755);
	(void)mkdir("/mnt/d", 0755);
	CHECK(mount("/dev/tda", "/mnt/a", "ext4", 0, nullptr) == 0);
	CHECK(mount("/dev/tdb", "/mnt/b", "ext4", MS_RDONLY, nullptr) == 0);
	CHECK(mount("/dev/tdc", "/mnt/c", "ext4", 0, nullptr) == 0);
	CHECK(mount("/dev/tdd", "/mnt/d", "ext4", 0, nullptr) == 0);
	grow_last_group();
	grow_to_size();
	/* Refused before anything changes: clusters larger than blocks, recorded errors. */
	CHECK(extend("/mnt/b", 100000) == -EOPNOTSUPP);
	CHECK(extend("/mnt/c", 100000) == -EPERM);
	CHECK(umount2("/mnt/a", 0) == 0 && umount2("/mnt/b", 0) == 0 && umount2("/mnt/c", 0) == 0 &&
	      umount2("/mnt/d", 0) == 0);
	check::finish("ext4resize");
	(void)reboot(REBOOT_GUARD_WORD, REBOOT_GUARD_POWER_OFF, REBOOT_CMD_POWER_OFF, nullptr);
	return 0;
}
