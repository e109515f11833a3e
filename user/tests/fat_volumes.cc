/*
 * /tests/fatvol, the first program of boots over FAT volumes made on the
 * host, one mode a boot:
 *   fill      on tda and tdb (FAT16 and FAT32 of one-sector clusters):
 *             4 MiB files written 64 KiB at a time until the volume is
 *             full, every other file removed, then 1 MiB writes into 8 MiB
 *             files until it is full again, so that these files take the
 *             holes scattered over the volume, the last one ending a
 *             cluster into a page. Every write takes all of its bytes, or
 *             a part and then ENOSPC, and each file's size and allocation
 *             agree; the host then checks the volumes.
 *   poweroff  on tda..tdc (FAT12, FAT16, FAT32 behind volatile write
 *             caches): files of known patterns written, the volumes
 *             unmounted, the machine powered off; the host then finds
 *             every file as written.
 *   restart   the same on tda alone, then a restart.
 *   suspend   the same on tda alone, then a suspend to RAM and, once the
 *             power button has woken the system, a reset without shutdown
 *             (as a power cut): the suspend must have written the cache back.
 */
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "check.h"

namespace
{

constexpr long MiB = 1 << 20, KiB = 1 << 10;
constexpr int MAX_FILES = 64;

/* The pattern of file k: byte j is (7j + 13k + 1) mod 251 (the host check computes the same). */
void fill_pattern(unsigned char *buf, long n, long from, int k)
{
	for (long j = 0; j < n; j++)
		buf[j] = (unsigned char)((7 * (from + j) + 13 * k + 1) % 251);
}

unsigned char chunk[MiB];

bool mount_fat(const char *dev)
{
	return CHECK(mount(dev, "/mnt", "vfat", 0, nullptr) == 0);
}

/*
 * Writes chunks of `step` bytes into a new file until `limit` bytes or a
 * full volume: each write takes everything, or part (or nothing, ENOSPC),
 * and the write after that ENOSPC. Whether the volume filled; the file's
 * size and allocation must agree with what the writes took.
 */
bool write_file(const char *path, long step, long limit, long cluster)
{
	int fd = open(path, O_WRONLY | O_CREAT | O_EXCL, 0644);
	if (!CHECK(fd >= 0)) {
		printf("fatvol: creating %s: errno %d\n", path, errno);
		return true;
	}
	long total = 0;
	bool full = false;
	while (total < limit && !full) {
		ssize_t n = write(fd, chunk, step);
		if (n == step) {
			total += n;
			continue;
		}
		full = true;
		if (n > 0)
			total += n; /* a short write */
		else if (!CHECK(n == -1 && errno == ENOSPC))
			printf("fatvol: write into %s at %ld: %zd, errno %d\n", path, total, n,
			       errno);
		/* The next write finds no space either (what the failed one took is back). */
		n = write(fd, chunk, step);
		if (!CHECK(n == -1 && errno == ENOSPC))
			printf("fatvol: write into %s at %ld: %zd, errno %d\n", path, total, n,
			       errno);
	}
	struct stat64 st;
	if (CHECK(fstat64(fd, &st) == 0)) {
		long allocated = long(st.st_blocks) * 512;
		if (!CHECK(st.st_size == total && allocated >= total &&
			   allocated < total + cluster))
			printf("fatvol: %s holds %lld bytes in %ld, %ld written\n", path,
			       st.st_size, allocated, total);
	}
	CHECK(close(fd) == 0);
	return full;
}

void fill(const char *dev)
{
	if (!mount_fat(dev))
		return;
	statfs64_record fs;
	if (!CHECK(statfs64("/mnt", &fs) == 0))
		return;
	long cluster = fs.block_size;
	char path[32];
	int first = 0;
	while (first < MAX_FILES) {
		snprintf(path, sizeof(path), "/mnt/f%02d", first++);
		if (write_file(path, 64 * KiB, 4 * MiB, cluster))
			break;
	}
	CHECK(first < MAX_FILES);
	/* What the last page could not use, taken a cluster at a time. */
	CHECK(write_file("/mnt/rest", cluster, 64 * cluster, cluster));
	for (int k = 0; k < first; k += 2) {
		snprintf(path, sizeof(path), "/mnt/f%02d", k);
		CHECK(unlink(path) == 0);
	}
	/*
	 * The free count is exact now that a full scan found none. A file of a
	 * few clusters leaves one cluster past whole pages: the last write takes
	 * it, next to the file's cluster before, fails at the next and gives it
	 * back; the write after that takes it again.
	 */
	if (!CHECK(statfs64("/mnt", &fs) == 0))
		return;
	long per_page = cluster < 4 * KiB ? 4 * KiB / cluster : 1;
	long pad = long((fs.free_blocks - 2) % per_page + 1) * cluster;
	CHECK(!write_file("/mnt/pad", pad, pad, cluster));
	int second = 0;
	while (second < MAX_FILES) {
		snprintf(path, sizeof(path), "/mnt/g%02d", second++);
		if (write_file(path, MiB, 8 * MiB, cluster))
			break;
	}
	CHECK(second > 1 && second < MAX_FILES);
	/* Still writable: nothing turned the volume read-only. */
	CHECK(unlink("/mnt/g00") == 0);
	CHECK(!write_file("/mnt/small", 4 * KiB, 4 * KiB, cluster));
	CHECK(umount2("/mnt", 0) == 0);
}

/* Files of growing sizes on one volume, every third in a directory. */
void write_volume(const char *dev, int files)
{
	if (!mount_fat(dev))
		return;
	CHECK(mkdir("/mnt/dir", 0755) == 0);
	char path[32];
	for (int k = 0; k < files; k++) {
		snprintf(path, sizeof(path), k % 3 ? "/mnt/file%02d" : "/mnt/dir/file%02d", k);
		long size = k * 1500 + 100;
		int fd = open(path, O_WRONLY | O_CREAT | O_EXCL, 0644);
		if (!CHECK(fd >= 0))
			continue;
		fill_pattern(chunk, size, 0, k);
		CHECK(write(fd, chunk, size) == size);
		CHECK(close(fd) == 0);
	}
	CHECK(umount2("/mnt", 0) == 0);
}

} // namespace

int main(int argc, char **argv, char **)
{
	open_console_descriptors();
	mount_standard_filesystems();
	(void)mkdir("/mnt", 0755);
	const char *mode = argc > 1 ? argv[1] : "";
	if (!strcmp(mode, "fill")) {
		memset(chunk, 0x5a, sizeof(chunk));
		fill("/dev/tda");
		fill("/dev/tdb");
	} else if (!strcmp(mode, "poweroff")) {
		write_volume("/dev/tda", 24);
		write_volume("/dev/tdb", 24);
		write_volume("/dev/tdc", 24);
	} else if (!strcmp(mode, "restart")) {
		write_volume("/dev/tda", 24);
		check::finish("fatvol");
		(void)reboot(REBOOT_GUARD_WORD, REBOOT_GUARD_RESTART, REBOOT_CMD_RESTART, nullptr);
		return 1;
	} else if (!strcmp(mode, "suspend")) {
		write_volume("/dev/tda", 24);
		/* Back once the power button wakes the system; then the power goes. */
		int fd = open("/sys/power/state", O_WRONLY);
		CHECK(fd >= 0 && write(fd, "mem", 3) == 3);
		close(fd);
		check::finish("fatvol");
		check::reset_without_shutdown();
		return 1;
	} else {
		CHECK(!"a mode: fill, poweroff, restart or suspend");
	}
	check::finish("fatvol");
	(void)reboot(REBOOT_GUARD_WORD, REBOOT_GUARD_POWER_OFF, REBOOT_CMD_POWER_OFF, nullptr);
	return 0;
}
