/*
 * /tests/ext4blkmap, the first program of a boot over a fresh ext3 volume
 * of 1 KiB blocks (tests/ext4trunc/blkmap_check.py makes it and runs e2fsck
 * afterwards): files mapped by block pointers (12 in the inode, a single
 * indirect tree of 256, then the double tree) shrunk across the trees and
 * punched inside them, their block counts (pointer blocks included) and
 * their data checked after each step, and the space all given back.
 */
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "check.h"
#include "fs_volume.h"

namespace
{

constexpr int KEEP_SIZE = 0x1, PUNCH_HOLE = 0x2;
constexpr long KB = 1024;

unsigned char buf[600 * KB], got[600 * KB];

unsigned char byte_at(long k)
{
	return static_cast<unsigned char>(k % 253 + 1);
}

bool make(const char *path, long size)
{
	for (long k = 0; k < size; k++)
		buf[k] = byte_at(k);
	int fd = open(path, O_RDWR | O_CREAT | O_TRUNC, 0644);
	bool ok = fd >= 0 && write(fd, buf, size_t(size)) == size && fs_volume::fsync(fd) == 0;
	return close(fd) == 0 && ok;
}

long blocks_of(const char *path)
{
	struct stat64 st;
	return stat64(path, &st) == 0 ? long(st.st_blocks) : -1;
}

long size_of(const char *path)
{
	struct stat64 st;
	return stat64(path, &st) == 0 ? long(st.st_size) : -1;
}

long resize(const char *path, long size)
{
	int fd = open(path, O_RDWR);
	long r = fd >= 0 ? fs_volume::ftruncate(fd, size) : -errno;
	close(fd);
	return r;
}

long punch(const char *path, long offset, long len)
{
	int fd = open(path, O_RDWR);
	long r = fd >= 0 ? fs_volume::fallocate(fd, PUNCH_HOLE | KEEP_SIZE, offset, len) : -errno;
	close(fd);
	return r;
}

/* The file's bytes are the pattern except zeros in [zero_from, zero_to). */
void expect_data(const char *path, long size, long zero_from, long zero_to)
{
	int fd = open(path, O_RDONLY);
	bool read_ok = fd >= 0 && read(fd, got, size_t(size)) == size;
	close(fd);
	CHECK(read_ok);
	long bad = -1;
	for (long k = 0; read_ok && k < size && bad < 0; k++)
		if (got[k] != (k >= zero_from && k < zero_to ? 0 : byte_at(k)))
			bad = k;
	if (!CHECK(bad < 0))
		printf("ext4blkmap: %s differs at %ld\n", path, bad);
}

/* Sector counts: data blocks plus pointer blocks, 2 sectors each. */
void expect_blocks(const char *path, long data, long pointers)
{
	long got_blocks = blocks_of(path);
	if (!CHECK(got_blocks == 2 * (data + pointers)))
		printf("ext4blkmap: %s has %ld sectors, want %ld\n", path, got_blocks,
		       2 * (data + pointers));
}

/* Shrinking across the trees: 600 KiB reach the double tree (two blocks under it). */
void shrinking()
{
	CHECK(make("/mnt/big", 600 * KB));
	expect_blocks("/mnt/big", 600, 1 + 1 + 2);
	/* Into the double tree's first block: its second block goes. */
	CHECK(resize("/mnt/big", 300 * KB) == 0);
	expect_blocks("/mnt/big", 300, 1 + 1 + 1);
	expect_data("/mnt/big", 300 * KB, 0, 0);
	/* Inside a block of the single tree: the double tree goes whole. */
	CHECK(resize("/mnt/big", 100 * KB + 5) == 0);
	expect_blocks("/mnt/big", 101, 1);
	expect_data("/mnt/big", 100 * KB + 5, 0, 0);
	/* Into the inode's own pointers: the single tree goes. */
	CHECK(resize("/mnt/big", 5000) == 0);
	expect_blocks("/mnt/big", 5, 0);
	expect_data("/mnt/big", 5000, 0, 0);
	/* Growing again maps nothing; the old tail reads as zeros. */
	CHECK(resize("/mnt/big", 600 * KB) == 0);
	expect_blocks("/mnt/big", 5, 0);
	expect_data("/mnt/big", 600 * KB, 5000, 600 * KB);
	CHECK(resize("/mnt/big", 0) == 0);
	expect_blocks("/mnt/big", 0, 0);
	CHECK(size_of("/mnt/big") == 0);
}

/* Punching: pointer blocks that still hold blocks stay, one the range covers whole goes. */
void punching()
{
	CHECK(make("/mnt/holes", 400 * KB));
	expect_blocks("/mnt/holes", 400, 1 + 1 + 1);
	/* [20 KiB, 300 KiB): the single tree keeps 12-19, the double tree's block keeps 300 on. */
	CHECK(punch("/mnt/holes", 20 * KB, 280 * KB) == 0);
	expect_blocks("/mnt/holes", 120, 1 + 1 + 1);
	expect_data("/mnt/holes", 400 * KB, 20 * KB, 300 * KB);
	CHECK(size_of("/mnt/holes") == 400 * KB);

	CHECK(make("/mnt/single", 300 * KB));
	/* The whole single tree (blocks 12-267) and a partial block at each edge. */
	CHECK(punch("/mnt/single", 12 * KB - 100, 256 * KB + 200) == 0);
	expect_blocks("/mnt/single", 300 - 256, 1 + 1);
	expect_data("/mnt/single", 300 * KB, 12 * KB - 100, 268 * KB + 100);
}

} // namespace

int main(int, char **, char **)
{
	open_console_descriptors();
	const char *type = fs_volume::mount_rw();
	if (CHECK(type && !strcmp(type, "ext4"))) {
		(void)sync();
		statfs64_record before, after;
		CHECK(statfs64("/mnt", &before) == 0);
		shrinking();
		punching();
		CHECK(unlink("/mnt/big") == 0 && unlink("/mnt/holes") == 0 &&
		      unlink("/mnt/single") == 0);
		(void)sync();
		CHECK(statfs64("/mnt", &after) == 0);
		if (!CHECK(after.free_blocks == before.free_blocks))
			printf("ext4blkmap: %llu blocks free before, %llu after\n",
			       (unsigned long long)before.free_blocks,
			       (unsigned long long)after.free_blocks);
		CHECK(umount2("/mnt", 0) == 0);
	}
	check::finish("ext4blkmap");
	(void)reboot(REBOOT_GUARD_WORD, REBOOT_GUARD_POWER_OFF, REBOOT_CMD_POWER_OFF, nullptr);
	return 0;
}
