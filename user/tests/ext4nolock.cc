/*
 * /tests/ext4nolock: buffered writes into a nearly full ext4 volume mounted with its default
 * "dioread_nolock", over two boots (tests/ext4nolock/nolock_check.py makes the volume over
 * blocks that all hold 0xEE and judges it). Such writes get unwritten blocks (at write-back,
 * or at write time when free space runs short of the delayed data) that turn written only
 * once their data is on disk, so a power loss never shows a block's old bytes.
 * - First boot: /fill is preallocated to leave 2 MiB; /a (1920 KiB) and /b (64 KiB) are
 *   written without fsync, /d is written and fsynced (its commit carries whatever /a and /b
 *   mapped by then), and the power goes with the volume mounted.
 * - Second boot, after the journal's replay: /d is whole; every byte of /a and /b within
 *   their sizes is what was written or zero (a block mapped and never written reads as zeros,
 *   never as the 0xEE it held); /fill reads zeros. /a is then rewritten, fsynced, checked after
 *   a remount, and the volume unmounted.
 */
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "check.h"
#include "fs_volume.h"

namespace
{

/* /a takes all but 128 KiB of what the preallocation leaves: the delayed data outgrows two
 * thirds of the free space (the volume's hidden reserve included) well before its end. */
constexpr long KB = 1024, LEFT = 2048 * KB, A_SIZE = LEFT - 128 * KB, B_SIZE = 64 * KB;
unsigned char buf[A_SIZE], got[A_SIZE + 1];

unsigned char pattern(long k, int seed)
{
	/* 1 to 237: never 0 nor the 0xEE the volume held. */
	return static_cast<unsigned char>((k * 7 + k / 4096 + seed * 29) % 237 + 1);
}

/* A new file of size bytes of the pattern, written in one call. */
bool write_file(const char *path, long size, int seed, bool sync)
{
	int fd = open(path, O_RDWR | O_CREAT | O_TRUNC, 0644);
	if (fd < 0)
		return false;
	for (long k = 0; k < size; k++)
		buf[k] = pattern(k, seed);
	bool ok = fs_volume::pwrite(fd, buf, size_t(size), 0) == size;
	if (ok && sync)
		ok = fs_volume::fsync(fd) == 0;
	return close(fd) == 0 && ok;
}

/*
 * The file's bytes: exactly the pattern of size bytes (whole), or (after a crash) at most
 * size bytes each of which is the pattern's or zero.
 */
bool holds(const char *path, long size, int seed, bool whole)
{
	int fd = open(path, O_RDONLY);
	if (fd < 0) {
		printf("ext4nolock: %s: open: %d\n", path, errno);
		return false;
	}
	long n = read(fd, got, size_t(size) + 1);
	close(fd);
	if (n < 0 || n > size || (whole && n != size)) {
		printf("ext4nolock: %s: read %ld bytes of %ld\n", path, n, size);
		return false;
	}
	for (long k = 0; k < n; k++) {
		unsigned char want = pattern(k, seed);
		if (got[k] != want && (whole || got[k])) {
			printf("ext4nolock: %s: byte %ld is %u, want %u\n", path, k, got[k], want);
			return false;
		}
	}
	return true;
}

void first_boot()
{
	statfs64_record st;
	if (!CHECK(statfs64("/mnt", &st) == 0))
		return;
	long long avail = (long long)st.available_blocks * st.block_size;
	int fd = open("/mnt/fill", O_RDWR | O_CREAT | O_TRUNC, 0644);
	if (CHECK(fd >= 0)) {
		CHECK(avail > LEFT && fs_volume::fallocate(fd, 0, 0, avail - LEFT) == 0);
		CHECK(fs_volume::fsync(fd) == 0);
		close(fd);
	}
	CHECK(write_file("/mnt/a", A_SIZE, 1, false));
	CHECK(write_file("/mnt/b", B_SIZE, 2, false));
	CHECK(write_file("/mnt/d", 5000, 3, true));
	CHECK(holds("/mnt/a", A_SIZE, 1, true));
	CHECK(holds("/mnt/b", B_SIZE, 2, true));
}

void second_boot()
{
	CHECK(holds("/mnt/d", 5000, 3, true));
	CHECK(holds("/mnt/a", A_SIZE, 1, false));
	CHECK(holds("/mnt/b", B_SIZE, 2, false));
	int fd = open("/mnt/fill", O_RDONLY);
	if (CHECK(fd >= 0)) {
		CHECK(read(fd, got, 64 * KB) == 64 * KB);
		bool zero = true;
		for (long k = 0; k < 64 * KB; k++)
			zero = zero && !got[k];
		CHECK(zero);
		close(fd);
	}
	CHECK(write_file("/mnt/a", A_SIZE, 4, true));
	CHECK(holds("/mnt/a", A_SIZE, 4, true));
	CHECK(umount2("/mnt", 0) == 0);
	const char *type = fs_volume::mount_rw();
	if (CHECK(type && !strcmp(type, "ext4"))) {
		CHECK(holds("/mnt/a", A_SIZE, 4, true));
		CHECK(umount2("/mnt", 0) == 0);
	}
}

} // namespace

int main(int, char **, char **)
{
	open_console_descriptors();
	const char *type = fs_volume::mount_rw();
	if (CHECK(type && !strcmp(type, "ext4"))) {
		if (access("/mnt/d", F_OK) != 0) {
			first_boot();
			check::finish("ext4nolock");
			/* The power goes with the volume mounted. */
			check::reset_without_shutdown();
			return 0;
		}
		second_boot();
	}
	check::finish("ext4nolock");
	(void)reboot(REBOOT_GUARD_WORD, REBOOT_GUARD_POWER_OFF, REBOOT_CMD_POWER_OFF, nullptr);
	return 0;
}
