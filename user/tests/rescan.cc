/*
 * A partition table written through the disk's own cache and rescanned, on
 * the block test image (its last program: tda keeps the new table): tda's
 * MS-DOS table is replaced with a buffered write and no fsync, and the
 * rescan finds the new partitions (their sizes, /proc/partitions, the old
 * logical ones gone). tests/disks checks the image after power-off.
 */
#include <errno.h>
#include <string.h>
#include <unistd.h>

#include "check.h"

namespace
{

constexpr unsigned long BLKRRPART = 0x2000125f, BLKGETSIZE64 = 0x40041272;
constexpr long CALL_PWRITE64 = 180;

/* The new table: two Linux partitions, 2048+8192 and 10240+4096 sectors. */
struct entry {
	unsigned start, count;
};
constexpr entry NEW_TABLE[] = {{2048, 8192}, {10240, 4096}};

void put_le32(unsigned char *p, unsigned v)
{
	for (int k = 0; k < 4; k++)
		p[k] = static_cast<unsigned char>(v >> (8 * k));
}

/* The size of a node's device in bytes, or -errno. */
long long device_bytes(const char *path)
{
	int fd = open(path, O_RDONLY);
	if (fd < 0)
		return -errno;
	unsigned long long bytes = 0;
	long long r = ioctl(fd, BLKGETSIZE64, &bytes) < 0 ? -errno : (long long)bytes;
	close(fd);
	return r;
}

void rewrite_and_rescan()
{
	int tda = open("/dev/tda", O_RDWR);
	if (!CHECK(tda >= 0))
		return;
	unsigned char mbr[512];
	CHECK(pread64(tda, mbr, sizeof(mbr), 0) == 512 && mbr[510] == 0x55 && mbr[511] == 0xaa);
	/* The boot code and the disk's signature stay; the four entries are replaced. */
	memset(mbr + 0x1be, 0, 64);
	for (unsigned i = 0; i < sizeof(NEW_TABLE) / sizeof(NEW_TABLE[0]); i++) {
		unsigned char *e = mbr + 0x1be + 16 * i;
		e[4] = 0x83;
		put_le32(e + 8, NEW_TABLE[i].start);
		put_le32(e + 12, NEW_TABLE[i].count);
	}
	/* Buffered, and not synced: only the disk's cache holds it. */
	CHECK(call_kernel(CALL_PWRITE64, tda, long(mbr), long(sizeof(mbr)), 0, 0, 0) == 512);
	CHECK(ioctl(tda, BLKRRPART, nullptr) == 0);
	close(tda);

	CHECK(device_bytes("/dev/tda1") == 8192 * 512ll);
	CHECK(device_bytes("/dev/tda2") == 4096 * 512ll);
	CHECK(check::node_made("/dev/tda3", S_IFBLK, 254, 3) &&
	      check::node_made("/dev/tda5", S_IFBLK, 254, 5));
	CHECK(device_bytes("/dev/tda3") == -ENXIO);
	CHECK(device_bytes("/dev/tda5") == -ENXIO);
	static char list[4096];
	check::file_whole("/proc/partitions", list, sizeof(list));
	if (!CHECK(strstr(list, " 254        1       4096 tda1\n") &&
		   strstr(list, " 254        2       2048 tda2\n") && !strstr(list, " tda3\n") &&
		   !strstr(list, " tda5\n") && !strstr(list, " tda6\n")))
		printf("/proc/partitions:\n%s", list);
}

} // namespace

int main(int, char **, char **)
{
	rewrite_and_rescan();
	return check::finish("rescan");
}
