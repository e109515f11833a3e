/*
 * /tests/ext4bigalloc, the first program of a boot over a fresh ext4 volume
 * of 4 KiB blocks in 64 KiB clusters (tests/ext4bigalloc/ext4bigalloc_check.py
 * makes it and judges it afterwards with debugfs and e2fsck): delayed writes
 * reserve a cluster at a time, blocks of a cluster another block of the file
 * holds take no new cluster, truncation and punching free a cluster only
 * once nothing uses it, a punched cluster that still holds delayed blocks
 * goes back to their reservation, preallocation, directories, deletion.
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
constexpr long CALL_SETXATTR = 209, CALL_REMOVEXATTR = 218;
constexpr long BLOCK = 4096, CLUSTER = 16 * BLOCK;
/* One cluster in 512-byte units, as st_blocks counts. */
constexpr long CLUSTER_SECTORS = CLUSTER / 512;

unsigned char buf[4 * 65536], got[4 * 65536];

unsigned char byte_at(long k, int seed)
{
	return static_cast<unsigned char>((k * 7 + seed * 13) % 251 + 1);
}

long blocks_of(const char *path)
{
	struct stat64 st;
	return stat64(path, &st) == 0 ? long(st.st_blocks) : -1;
}

/* Free blocks as statfs reports them (reserved clusters are not free). */
long long free_blocks()
{
	statfs64_record st;
	return statfs64("/mnt", &st) == 0 ? (long long)st.free_blocks : -1;
}

/* Writes blocks [first, first + n) of the pattern seed at their places. */
bool write_blocks(int fd, long first, long n, int seed)
{
	for (long k = 0; k < n * BLOCK; k++)
		buf[k] = byte_at(first * BLOCK + k, seed);
	return fs_volume::pwrite(fd, buf, size_t(n * BLOCK), first * BLOCK) == n * BLOCK;
}

/* Whether blocks [first, first + n) hold the pattern seed (zero: hole). */
bool blocks_hold(int fd, long first, long n, int seed)
{
	if (lseek(fd, first * BLOCK, SEEK_SET) != first * BLOCK ||
	    read(fd, got, size_t(n * BLOCK)) != n * BLOCK)
		return false;
	for (long k = 0; k < n * BLOCK; k++)
		if (got[k] != (seed ? byte_at(first * BLOCK + k, seed) : 0))
			return false;
	return true;
}

/* Delayed writes reserve one cluster for blocks 0 and 1, a second for block 17, none for a
 * block of a cluster already allocated; write-back takes exactly those clusters. */
void reservations()
{
	long long before = free_blocks();
	int fd = open("/mnt/resv", O_RDWR | O_CREAT | O_TRUNC, 0644);
	CHECK(fd >= 0);
	CHECK(write_blocks(fd, 0, 2, 1));
	CHECK(blocks_of("/mnt/resv") == CLUSTER_SECTORS);
	CHECK(free_blocks() == before - 16);
	CHECK(write_blocks(fd, 17, 1, 1));
	CHECK(blocks_of("/mnt/resv") == 2 * CLUSTER_SECTORS);
	CHECK(fs_volume::fsync(fd) == 0);
	CHECK(blocks_of("/mnt/resv") == 2 * CLUSTER_SECTORS);
	CHECK(free_blocks() == before - 32);
	/* Block 5 lies in the cluster blocks 0 and 1 hold: nothing more is reserved or taken. */
	CHECK(write_blocks(fd, 5, 1, 1));
	CHECK(blocks_of("/mnt/resv") == 2 * CLUSTER_SECTORS);
	CHECK(fs_volume::fsync(fd) == 0);
	CHECK(blocks_of("/mnt/resv") == 2 * CLUSTER_SECTORS);
	CHECK(free_blocks() == before - 32);
	CHECK(blocks_hold(fd, 0, 2, 1) && blocks_hold(fd, 2, 3, 0) && blocks_hold(fd, 5, 1, 1) &&
	      blocks_hold(fd, 6, 11, 0) && blocks_hold(fd, 17, 1, 1));
	close(fd);

	/* Delayed data dropped before write-back gives its clusters back. */
	fd = open("/mnt/dropped", O_RDWR | O_CREAT | O_TRUNC, 0644);
	long long start = free_blocks();
	CHECK(fd >= 0 && write_blocks(fd, 0, 20, 2));
	CHECK(free_blocks() == start - 32);
	CHECK(fs_volume::ftruncate(fd, 8 * BLOCK) == 0);
	CHECK(free_blocks() == start - 16);
	CHECK(fs_volume::ftruncate(fd, 0) == 0);
	CHECK(free_blocks() == start);
	CHECK(blocks_of("/mnt/dropped") == 0);
	close(fd);
	CHECK(unlink("/mnt/dropped") == 0);
}

/* A hole between two blocks of one cluster is filled inside it (the host compares the
 * physical blocks), written directly and through write-back. */
void shared_cluster()
{
	int fd = open("/mnt/hole", O_RDWR | O_CREAT | O_TRUNC, 0644);
	CHECK(fd >= 0 && write_blocks(fd, 3, 1, 3) && fs_volume::fsync(fd) == 0);
	long long before = free_blocks();
	CHECK(write_blocks(fd, 5, 1, 3) && write_blocks(fd, 1, 1, 3) && fs_volume::fsync(fd) == 0);
	CHECK(free_blocks() == before);
	CHECK(blocks_of("/mnt/hole") == CLUSTER_SECTORS);
	CHECK(blocks_hold(fd, 0, 1, 0) && blocks_hold(fd, 1, 1, 3) && blocks_hold(fd, 2, 1, 0) &&
	      blocks_hold(fd, 3, 1, 3) && blocks_hold(fd, 4, 1, 0) && blocks_hold(fd, 5, 1, 3));
	close(fd);

	/* Written and synced one write at a time, the later ones around the earlier. */
	fd = open("/mnt/hole2", O_RDWR | O_CREAT | O_TRUNC, 0644);
	const long runs[][2] = {{10, 1}, {12, 2}, {16, 1}, {15, 1}};
	for (const auto &run : runs)
		CHECK(fd >= 0 && write_blocks(fd, run[0], run[1], 4) && fs_volume::fsync(fd) == 0);
	CHECK(blocks_of("/mnt/hole2") == 2 * CLUSTER_SECTORS);
	CHECK(blocks_hold(fd, 10, 1, 4) && blocks_hold(fd, 11, 1, 0) && blocks_hold(fd, 12, 2, 4) &&
	      blocks_hold(fd, 14, 1, 0) && blocks_hold(fd, 15, 2, 4));
	close(fd);
}

/* Truncation and punching: a cluster goes only once no block of the file uses it. */
void removal()
{
	int fd = open("/mnt/trunc", O_RDWR | O_CREAT | O_TRUNC, 0644);
	CHECK(fd >= 0 && write_blocks(fd, 0, 40, 5) && fs_volume::fsync(fd) == 0);
	CHECK(blocks_of("/mnt/trunc") == 3 * CLUSTER_SECTORS);
	long long before = free_blocks();
	/* Block 16 stays: its cluster too. */
	CHECK(fs_volume::ftruncate(fd, 17 * BLOCK) == 0);
	CHECK(blocks_of("/mnt/trunc") == 2 * CLUSTER_SECTORS);
	CHECK(free_blocks() == before + 16);
	CHECK(blocks_hold(fd, 0, 17, 5));
	CHECK(fs_volume::ftruncate(fd, 0) == 0);
	CHECK(blocks_of("/mnt/trunc") == 0);
	CHECK(free_blocks() == before + 48);
	close(fd);

	/* Blocks 4-11 of a cluster that blocks 0-3 and 12-15 also use: nothing freed; then the
	 * rest of the file: the cluster goes once. */
	fd = open("/mnt/punch", O_RDWR | O_CREAT | O_TRUNC, 0644);
	CHECK(fd >= 0 && write_blocks(fd, 0, 16, 6) && write_blocks(fd, 16, 4, 6) &&
	      fs_volume::fsync(fd) == 0);
	before = free_blocks();
	CHECK(fs_volume::fallocate(fd, PUNCH_HOLE | KEEP_SIZE, 4 * BLOCK, 8 * BLOCK) == 0);
	CHECK(blocks_of("/mnt/punch") == 2 * CLUSTER_SECTORS);
	CHECK(free_blocks() == before);
	CHECK(blocks_hold(fd, 0, 4, 6) && blocks_hold(fd, 4, 8, 0) && blocks_hold(fd, 12, 8, 6));
	/* Blocks 0-3 and 12-14: block 15 still holds the first cluster. */
	CHECK(fs_volume::fallocate(fd, PUNCH_HOLE | KEEP_SIZE, 0, 4 * BLOCK) == 0);
	CHECK(fs_volume::fallocate(fd, PUNCH_HOLE | KEEP_SIZE, 12 * BLOCK, 3 * BLOCK) == 0);
	CHECK(blocks_of("/mnt/punch") == 2 * CLUSTER_SECTORS);
	CHECK(free_blocks() == before);
	CHECK(blocks_hold(fd, 15, 1, 6));
	/* The whole file: both clusters go, once each. */
	CHECK(fs_volume::fallocate(fd, PUNCH_HOLE | KEEP_SIZE, 0, 20 * BLOCK) == 0);
	CHECK(blocks_of("/mnt/punch") == 0);
	CHECK(free_blocks() == before + 32);
	close(fd);

	/* Punching across cluster edges, and truncation through a cluster with a hole. */
	fd = open("/mnt/edges", O_RDWR | O_CREAT | O_TRUNC, 0644);
	CHECK(fd >= 0 && write_blocks(fd, 0, 48, 7) && fs_volume::fsync(fd) == 0);
	before = free_blocks();
	CHECK(fs_volume::fallocate(fd, PUNCH_HOLE | KEEP_SIZE, 10 * BLOCK, 28 * BLOCK) == 0);
	/* Blocks 10-37: cluster 1 (16-31) goes, clusters 0 and 2 stay. */
	CHECK(blocks_of("/mnt/edges") == 2 * CLUSTER_SECTORS);
	CHECK(free_blocks() == before + 16);
	CHECK(blocks_hold(fd, 0, 10, 7) && blocks_hold(fd, 10, 28, 0) &&
	      blocks_hold(fd, 38, 10, 7));
	CHECK(fs_volume::ftruncate(fd, 5 * BLOCK) == 0);
	CHECK(blocks_of("/mnt/edges") == CLUSTER_SECTORS);
	CHECK(free_blocks() == before + 32);
	CHECK(blocks_hold(fd, 0, 5, 7));
	close(fd);
}

/* A cluster whose written block is punched while another block of it is still delayed
 * goes back to that block's reservation: free space does not move until the file goes. */
void pending()
{
	int fd = open("/mnt/pend", O_RDWR | O_CREAT | O_TRUNC, 0644);
	CHECK(fd >= 0 && write_blocks(fd, 0, 1, 8) && fs_volume::fsync(fd) == 0);
	long long before = free_blocks();
	CHECK(write_blocks(fd, 8, 1, 8));
	CHECK(free_blocks() == before && blocks_of("/mnt/pend") == CLUSTER_SECTORS);
	CHECK(fs_volume::fallocate(fd, PUNCH_HOLE | KEEP_SIZE, 0, BLOCK) == 0);
	CHECK(free_blocks() == before && blocks_of("/mnt/pend") == CLUSTER_SECTORS);
	CHECK(fs_volume::fsync(fd) == 0);
	CHECK(free_blocks() == before && blocks_of("/mnt/pend") == CLUSTER_SECTORS);
	CHECK(blocks_hold(fd, 0, 8, 0) && blocks_hold(fd, 8, 1, 8));
	/* Preallocating over the cluster while block 9 is delayed there (it holds no
	 * reservation): the delayed block is written first, the rest of the cluster becomes
	 * unwritten in place. */
	CHECK(write_blocks(fd, 9, 1, 8));
	CHECK(fs_volume::fallocate(fd, KEEP_SIZE, 0, 16 * BLOCK) == 0);
	CHECK(blocks_of("/mnt/pend") == CLUSTER_SECTORS && free_blocks() == before);
	CHECK(blocks_hold(fd, 0, 8, 0) && blocks_hold(fd, 8, 2, 8));
	close(fd);
	CHECK(unlink("/mnt/pend") == 0);
	(void)sync();
	CHECK(free_blocks() == before + 16);
}

/* Preallocation takes whole clusters; directories grow inside theirs; deletion frees. */
void others()
{
	int fd = open("/mnt/pre", O_RDWR | O_CREAT | O_TRUNC, 0644);
	CHECK(fd >= 0 && fs_volume::fallocate(fd, 0, 3 * BLOCK, 20 * BLOCK) == 0);
	CHECK(blocks_of("/mnt/pre") == 2 * CLUSTER_SECTORS);
	CHECK(write_blocks(fd, 4, 2, 9) && fs_volume::fsync(fd) == 0);
	CHECK(blocks_hold(fd, 3, 1, 0) && blocks_hold(fd, 4, 2, 9) && blocks_hold(fd, 6, 17, 0));
	close(fd);

	/* An attribute value too large for the inode goes to a block: a cluster of its own. */
	long before_attr = blocks_of("/mnt/pre");
	memset(buf, 'v', 3000);
	CHECK(call_kernel(CALL_SETXATTR, long("/mnt/pre"), long("user.big"), long(buf), 3000, 0,
			  0) == 0);
	CHECK(blocks_of("/mnt/pre") == before_attr + CLUSTER_SECTORS);
	CHECK(call_kernel(CALL_REMOVEXATTR, long("/mnt/pre"), long("user.big"), 0, 0, 0, 0) == 0);
	CHECK(blocks_of("/mnt/pre") == before_attr);

	CHECK(mkdir("/mnt/dir", 0755) == 0);
	char name[64];
	int made = 0;
	for (; made < 300; made++) {
		snprintf(name, sizeof(name), "/mnt/dir/a-rather-long-file-name-%04d", made);
		if (!fs_volume::write_new(name, "x"))
			break;
	}
	CHECK(made == 300);
	/* More than one block of names, all in the directory's first cluster. */
	CHECK(blocks_of("/mnt/dir") == CLUSTER_SECTORS);

	long long before = free_blocks();
	fd = open("/mnt/big", O_RDWR | O_CREAT | O_TRUNC, 0644);
	for (int k = 0; k < 16 && fd >= 0; k++)
		CHECK(write_blocks(fd, k * 64, 64, 10));
	CHECK(fd >= 0 && fs_volume::fsync(fd) == 0);
	CHECK(blocks_of("/mnt/big") >= 64 * CLUSTER_SECTORS);
	CHECK(blocks_hold(fd, 500, 64, 10));
	close(fd);
	CHECK(unlink("/mnt/big") == 0);
	(void)sync();
	CHECK(free_blocks() == before);
}

} // namespace

int main(int, char **, char **)
{
	open_console_descriptors();
	const char *type = fs_volume::mount_rw();
	if (CHECK(type && !strcmp(type, "ext4"))) {
		reservations();
		shared_cluster();
		removal();
		pending();
		others();
		CHECK(umount2("/mnt", 0) == 0);
	}
	check::finish("ext4bigalloc");
	(void)reboot(REBOOT_GUARD_WORD, REBOOT_GUARD_POWER_OFF, REBOOT_CMD_POWER_OFF, nullptr);
	return 0;
}
