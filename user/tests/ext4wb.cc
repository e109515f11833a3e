/*
 * /tests/ext4wb: write-back of delayed data over a host-made ext4 volume of
 * 1 KiB blocks (tests/ext4wb/ext4wb_check.py makes it and judges it with
 * debugfs and e2fsck). Four folios' worth of shapes:
 * - /tail: a file of 1500 bytes whose last folio is written through a shared
 *   mapping all the way to its end; only the bytes below the size reach the
 *   disk, the rest of the block is zeros and no block past it is allocated;
 * - /holes: blocks 1 and 3 of one folio written, 0 and 2 left as holes, so
 *   that one folio holds two extents to map;
 * - /big: 3000 blocks written in one go, mapped in runs of at most 2048;
 * - /over: a written folio rewritten in part beside new delayed blocks.
 * Every file is read back after fsync and after a remount.
 */
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "check.h"
#include "fs_volume.h"

namespace
{

constexpr long KB = 1024, BIG = 3000 * KB;
unsigned char buf[BIG], got[BIG];

unsigned char pattern(long k, int seed)
{
	return static_cast<unsigned char>((k / KB * 7 + k % 251 + seed * 31) % 255 + 1);
}

struct range {
	long from, to;
	int seed;
};

/* Writes the ranges' patterns with pwrite. */
bool write_ranges(int fd, const range *r, int n)
{
	for (int k = 0; k < n; k++) {
		long len = r[k].to - r[k].from;
		for (long b = 0; b < len; b++)
			buf[b] = pattern(r[k].from + b, r[k].seed);
		if (fs_volume::pwrite(fd, buf, size_t(len), r[k].from) != len)
			return false;
	}
	return true;
}

/* The file holds the ranges' patterns (the last range over a byte wins), zeros elsewhere. */
bool holds(const char *path, long size, const range *r, int n)
{
	int fd = open(path, O_RDONLY);
	if (fd < 0)
		return false;
	long got_bytes = read(fd, got, size_t(size) + 1);
	close(fd);
	if (got_bytes != size) {
		printf("ext4wb: %s: read %ld bytes, want %ld\n", path, got_bytes, size);
		return false;
	}
	for (long k = 0; k < size; k++) {
		unsigned char want = 0;
		for (int j = 0; j < n; j++)
			if (k >= r[j].from && k < r[j].to)
				want = pattern(k, r[j].seed);
		if (got[k] != want) {
			printf("ext4wb: %s: byte %ld is %u, want %u\n", path, k, got[k], want);
			return false;
		}
	}
	return true;
}

constexpr range TAIL[] = {{0, 1500, 1}};
constexpr range HOLES[] = {{1 * KB, 2 * KB, 2}, {3 * KB, 4 * KB, 3}};
constexpr range BIGR[] = {{0, BIG, 4}};
/* First written and synced, then rewritten in part with new blocks after it. */
constexpr range OVER_FIRST[] = {{0, 4 * KB, 5}};
constexpr range OVER[] = {{0, 4 * KB, 5}, {1 * KB, 2 * KB, 6}, {4 * KB, 7 * KB, 7}};

/* /tail: the mapping's bytes past the size stay in the page cache only. */
void write_tail()
{
	int fd = open("/mnt/tail", O_RDWR | O_CREAT | O_TRUNC, 0644);
	CHECK(fd >= 0 && write_ranges(fd, TAIL, 1));
	void *map =
	    fd >= 0 ? mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0) : MAP_FAILED;
	if (CHECK(map != MAP_FAILED)) {
		auto *p = static_cast<unsigned char *>(map);
		memset(p + 1500, 0xEE, 4096 - 1500);
		CHECK(fs_volume::fsync(fd) == 0);
		CHECK(munmap(map, 4096) == 0);
	}
	if (fd >= 0)
		close(fd);
	CHECK(holds("/mnt/tail", 1500, TAIL, 1));
}

void write_file(const char *path, const range *r, int n, long size)
{
	int fd = open(path, O_RDWR | O_CREAT | O_TRUNC, 0644);
	CHECK(fd >= 0 && write_ranges(fd, r, n));
	if (fd >= 0) {
		CHECK(fs_volume::fsync(fd) == 0);
		close(fd);
	}
	CHECK(holds(path, size, r, n));
}

void write_over()
{
	write_file("/mnt/over", OVER_FIRST, 1, 4 * KB);
	int fd = open("/mnt/over", O_RDWR);
	CHECK(fd >= 0 && write_ranges(fd, OVER + 1, 2));
	if (fd >= 0) {
		CHECK(fs_volume::fsync(fd) == 0);
		close(fd);
	}
	CHECK(holds("/mnt/over", 7 * KB, OVER, 3));
}

bool all_hold()
{
	return CHECK(holds("/mnt/tail", 1500, TAIL, 1)) &&
	       CHECK(holds("/mnt/holes", 4 * KB, HOLES, 2)) &&
	       CHECK(holds("/mnt/big", BIG, BIGR, 1)) && CHECK(holds("/mnt/over", 7 * KB, OVER, 3));
}

} // namespace

int main(int, char **, char **)
{
	open_console_descriptors();
	const char *type = fs_volume::mount_rw();
	if (CHECK(type && !strcmp(type, "ext4"))) {
		write_tail();
		write_file("/mnt/holes", HOLES, 2, 4 * KB);
		write_file("/mnt/big", BIGR, 1, BIG);
		write_over();
		CHECK(umount2("/mnt", 0) == 0);
	}
	type = fs_volume::mount_rw();
	if (CHECK(type && !strcmp(type, "ext4"))) {
		(void)all_hold();
		CHECK(umount2("/mnt", 0) == 0);
	}
	check::finish("ext4wb");
	(void)reboot(REBOOT_GUARD_WORD, REBOOT_GUARD_POWER_OFF, REBOOT_CMD_POWER_OFF, nullptr);
	return 0;
}
