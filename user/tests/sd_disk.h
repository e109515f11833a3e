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

using namespace disk_io;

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
	disk_io::direct_write("/dev/mmcblk0p3");
}

inline void buffered_write()
{
	disk_io::buffered_write("/dev/mmcblk0p3");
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
