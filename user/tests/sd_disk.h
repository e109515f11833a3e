/*
 * The checks of an SD card's disk mmcblk0 that the slot's tests share:
 * the partitions and the file systems' signatures, the card's attribute
 * files, the FAT partition mounted read-only with the file the build put
 * there, a direct and a buffered write on mmcblk0p3 read back both ways
 * (a misaligned direct buffer refused), and the read-only disk. The host
 * judges the image afterwards: it holds exactly the two patterns.
 */
#pragma once

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "check.h"
#include "mmc_card.h"

namespace sd_disk
{

using namespace mmc_card;

inline constexpr long direct_len = 128 * 1024;
inline constexpr long buffered_at = 1024 * 1024 + 5000, buffered_len = 10000;

alignas(4096) inline unsigned char direct_buf[direct_len + 4096];
alignas(4096) inline unsigned char back[direct_len];

inline long fsync_fd(int fd)
{
	return call_kernel(118, fd, 0, 0, 0, 0, 0);
}

inline bool read_at(const char *path, void *buf, long len, long off, int flags = 0)
{
	int fd = open(path, O_RDONLY | flags);
	if (fd < 0)
		return false;
	bool ok = pread_at(fd, buf, len, off) == len;
	close(fd);
	return ok;
}

/* The partitions, the file systems' signatures and the card's attribute files under card. */
inline void partitions(const char *card, const char *rca)
{
	char text[2048];
	CHECK(check::file_whole("/proc/partitions", text, sizeof(text)));
	CHECK(strstr(text, " 179        0      32768 mmcblk0\n"));
	CHECK(strstr(text, " 179        1       8192 mmcblk0p1\n"));
	CHECK(strstr(text, " 179        2       8192 mmcblk0p2\n"));
	CHECK(strstr(text, " 179        3      15360 mmcblk0p3\n"));
	unsigned char sector[512];
	CHECK(read_at("/dev/mmcblk0p1", sector, 512, 0));
	CHECK(sector[510] == 0x55 && sector[511] == 0xaa);
	unsigned char magic[2];
	CHECK(read_at("/dev/mmcblk0p2", magic, 2, 1080));
	CHECK(magic[0] == 0x53 && magic[1] == 0xef);
	char path[96];
	struct {
		const char *name, *text;
	} attrs[] = {{"type", "SD\n"}, {"rca", rca}, {"name", "SU32G\n"}, {"dsr", "0x404\n"}};
	for (auto &a : attrs) {
		snprintf(path, sizeof(path), "%s/%s", card, a.name);
		if (!CHECK(check::file_has(path, a.text)))
			printf("sd-disk: %s: %s\n", a.name, check::file_text(path));
	}
	/* The raw registers: 32 hex digits each, and read-only. */
	snprintf(path, sizeof(path), "%s/cid", card);
	CHECK(strlen(check::file_text(path)) == 33);
	CHECK(check::write_errno(path, "0") == EACCES);
}

/* The FAT partition mounted read-only: the build's file, byte for byte. */
inline void fat_mount()
{
	(void)mkdir("/mnt", 0755);
	if (!CHECK(mount("/dev/mmcblk0p1", "/mnt", "vfat", MS_RDONLY, nullptr) == 0)) {
		printf("sd-disk: mount: errno %d\n", errno);
		return;
	}
	CHECK(check::file_has("/mnt/hello.txt", "Hello from the SD card.\n"));
	CHECK(umount2("/mnt", 0) == 0);
}

inline void direct_write()
{
	unsigned char *buf = direct_buf;
	for (long i = 0; i < direct_len; i += 4) {
		buf[i] = (unsigned char)(i >> 24);
		buf[i + 1] = (unsigned char)(i >> 16);
		buf[i + 2] = (unsigned char)(i >> 8);
		buf[i + 3] = (unsigned char)i;
	}
	int fd = open("/dev/mmcblk0p3", O_RDWR | O_DIRECT);
	CHECK(fd >= 0);
	CHECK(pwrite_at(fd, buf, direct_len, 0) == direct_len);
	/* A buffer off the 512-byte alignment is refused. */
	CHECK(pread_at(fd, buf + 1, 512, 0) == -EINVAL);
	close(fd);
	CHECK(read_at("/dev/mmcblk0p3", back, direct_len, 0));
	CHECK(memcmp(back, buf, direct_len) == 0);
	memset(buf, 0, direct_len);
	CHECK(read_at("/dev/mmcblk0p3", buf, direct_len, 0, O_DIRECT));
	CHECK(memcmp(back, buf, direct_len) == 0);
}

inline void buffered_write()
{
	static unsigned char buf[buffered_len];
	for (long i = 0; i < buffered_len; i++)
		buf[i] = (unsigned char)((5000 + i) % 251);
	int fd = open("/dev/mmcblk0p3", O_RDWR);
	CHECK(fd >= 0);
	CHECK(pwrite_at(fd, buf, buffered_len, buffered_at) == buffered_len);
	CHECK(fsync_fd(fd) == 0);
	close(fd);
	CHECK(read_at("/dev/mmcblk0p3", back, buffered_len, buffered_at));
	CHECK(memcmp(back, buf, buffered_len) == 0);
	/* Straight from the card: the sectors around the range, read directly. */
	long start = buffered_at / 512 * 512, end = (buffered_at + buffered_len + 511) / 512 * 512;
	CHECK(read_at("/dev/mmcblk0p3", direct_buf, end - start, start, O_DIRECT));
	CHECK(memcmp(direct_buf + (buffered_at - start), buf, buffered_len) == 0);
}

/* The write-protect switch closed: reads work, a write open fails. */
inline void read_only()
{
	CHECK(check::file_has("/sys/block/mmcblk0/ro", "1\n"));
	errno = 0;
	CHECK(open("/dev/mmcblk0p3", O_WRONLY) < 0 && errno == EROFS);
	CHECK(read_at("/dev/mmcblk0p3", back, 4096, 0, O_DIRECT));
}

} // namespace sd_disk
