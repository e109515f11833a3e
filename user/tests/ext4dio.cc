/*
 * /tests/ext4dio, booted over a fresh ext4 volume of 4 KiB blocks
 * (tests/ext4dio/dio_check.py): direct writes of /mnt/d go from the
 * caller's memory to blocks allocated for them. In order: three blocks into
 * the empty file, one block past the end (a hole before it), one block into
 * that hole (unwritten space, converted when the write completes), half a
 * sector-aligned block over written data, and 512 bytes past the end. Each
 * is read back through the page cache and directly; writes whose position,
 * length or memory are not sector-aligned are refused with EINVAL and
 * change nothing. The contents hold after a remount; the host compares a
 * debugfs dump and finds no unwritten extent left.
 */
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "check.h"
#include "fs_volume.h"

namespace
{

constexpr long BS = 4096;
constexpr long FINAL = 9 * BS + 512;

/* Byte k of /mnt/d once every write is done (the host computes the same). */
unsigned char final_byte(long k)
{
	if (k >= 4 * BS + 512 && k < 4 * BS + 512 + 2048)
		return static_cast<unsigned char>(k % 13 + 100);
	if (k < 3 * BS)
		return static_cast<unsigned char>(k % 251 + 1);
	if (k >= 4 * BS && k < 5 * BS)
		return static_cast<unsigned char>(k % 241 + 3);
	if (k >= 8 * BS && k < 9 * BS)
		return static_cast<unsigned char>(k % 239 + 2);
	if (k >= 9 * BS && k < FINAL)
		return static_cast<unsigned char>(k % 7 + 50);
	return 0;
}

alignas(4096) unsigned char buf[4 * BS];
alignas(4096) unsigned char back[10 * BS];

/* Direct pwrite of the final bytes [from, to), from aligned memory. */
long write_final(int fd, long from, long to)
{
	for (long k = from; k < to; k++)
		buf[k - from] = final_byte(k);
	return fs_volume::pwrite(fd, buf, to - from, from);
}

/* Bytes [0, size) of the file read with fd (direct or not) hold final_byte up to upto, then 0. */
bool reads_back(int fd, long size, long upto)
{
	long got = 0;
	for (;;) {
		long n = pread64(fd, back + got, sizeof(back) - got, got);
		if (n <= 0)
			break;
		got += n;
	}
	if (got != size) {
		printf("ext4dio: read %ld bytes, want %ld\n", got, size);
		return false;
	}
	for (long k = 0; k < size; k++) {
		unsigned char want = k < upto ? final_byte(k) : 0;
		if (back[k] != want) {
			printf("ext4dio: byte %ld is %u, want %u\n", k, back[k], want);
			return false;
		}
	}
	return true;
}

/* Both through the page cache and directly. */
bool both_read_back(long size, long upto)
{
	int fd = open("/mnt/d", O_RDONLY);
	int dfd = open("/mnt/d", O_RDONLY | O_DIRECT);
	bool ok = fd >= 0 && dfd >= 0 && reads_back(fd, size, upto) && reads_back(dfd, size, upto);
	if (fd >= 0)
		close(fd);
	if (dfd >= 0)
		close(dfd);
	return ok;
}

void refusals(int fd)
{
	struct {
		long offset, length, shift;
	} const bad[] = {
	    {100, BS, 0},    /* position inside a sector */
	    {BS, 1000, 0},   /* length not a sector multiple */
	    {2 * BS, BS, 1}, /* memory not sector-aligned */
	};
	for (const auto &b : bad) {
		memset(buf, 0xEE, sizeof(buf));
		long r = fs_volume::pwrite(fd, buf + b.shift, b.length, b.offset);
		if (!CHECK(r == -EINVAL))
			printf("ext4dio: write of %ld at %ld (memory +%ld): %ld\n", b.length,
			       b.offset, b.shift, r);
	}
}

} // namespace

int main(int, char **, char **)
{
	open_console_descriptors();
	const char *type = fs_volume::mount_rw();
	if (CHECK(type && !strcmp(type, "ext4"))) {
		int fd = open("/mnt/d", O_RDWR | O_CREAT | O_DIRECT, 0644);
		if (CHECK(fd >= 0)) {
			CHECK(write_final(fd, 0, 3 * BS) == 3 * BS);
			CHECK(both_read_back(3 * BS, 3 * BS));
			CHECK(write_final(fd, 8 * BS, 9 * BS) == BS);
			/* The hole before the new block reads as zeros. */
			CHECK(pread64(fd, back, 5 * BS, 3 * BS) == 5 * BS);
			bool zeros = true;
			for (long k = 0; k < 5 * BS; k++)
				zeros &= back[k] == 0;
			CHECK(zeros);
			CHECK(write_final(fd, 4 * BS, 5 * BS) == BS);
			CHECK(write_final(fd, 4 * BS + 512, 4 * BS + 512 + 2048) == 2048);
			CHECK(write_final(fd, 9 * BS, FINAL) == 512);
			refusals(fd);
			CHECK(both_read_back(FINAL, FINAL));
			CHECK(fs_volume::fsync(fd) == 0);
			CHECK(close(fd) == 0);
		}
		CHECK(umount2("/mnt", 0) == 0);
		CHECK(fs_volume::mount_rw() != nullptr);
		CHECK(both_read_back(FINAL, FINAL));
		CHECK(umount2("/mnt", 0) == 0);
	}
	check::finish("ext4dio");
	(void)reboot(REBOOT_GUARD_WORD, REBOOT_GUARD_POWER_OFF, REBOOT_CMD_POWER_OFF, nullptr);
	return 0;
}
