/*
 * /bench/ext4_dir, the first program of a boot over an ext4 volume (tda)
 * whose /many holds 10,000 empty files in a hashed directory: lists it
 * with getdents64 and stats every entry, caches warm, beside the same on a
 * ramfs directory of the same names made here, in one run; each in
 * simulated instructions per entry (12 a tick), over ROUNDS rounds.
 */
#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "time_base.h"

namespace
{

constexpr int NAMES = 10000, ROUNDS = 4;
constexpr const char *RAMFS_DIR = "/bench-ramfs";

alignas(8) char dirents[32 << 10];
char path_buf[256];
int failed = 0;

/* One round: list dir and stat each entry; the entries seen. */
long list_and_stat(const char *dir)
{
	int fd = open(dir, O_RDONLY | O_DIRECTORY);
	if (fd < 0) {
		failed++;
		return 0;
	}
	long entries = 0;
	int n;
	while ((n = getdents64(fd, dirents, sizeof(dirents))) > 0) {
		for (int at = 0; at < n;) {
			auto *d = reinterpret_cast<const dirent64 *>(dirents + at);
			snprintf(path_buf, sizeof(path_buf), "%s/%s", dir, d->d_name);
			struct stat64 st;
			if (stat64(path_buf, &st) < 0)
				failed++;
			entries++;
			at += d->d_reclen;
		}
	}
	if (n < 0)
		failed++;
	close(fd);
	return entries;
}

/* Instructions per entry over ROUNDS warm rounds (after one warming round). */
unsigned long timed(const char *dir)
{
	long want = list_and_stat(dir);
	if (want != NAMES + 2)
		failed++;
	uint32_t start = time_base();
	long seen = 0;
	for (int r = 0; r < ROUNDS; r++)
		seen += list_and_stat(dir);
	uint32_t ticks = time_base() - start;
	if (seen != want * ROUNDS)
		failed++;
	return static_cast<unsigned long>(uint64_t(ticks) * SIM_INSTRUCTIONS_PER_TICK /
					  uint64_t(seen ? seen : 1));
}

} // namespace

int main(int, char **, char **)
{
	open_console_descriptors();
	(void)mkdir("/mnt", 0755);
	if ((mkdir(RAMFS_DIR, 0755) < 0 && errno != EEXIST) ||
	    mount("none", RAMFS_DIR, "ramfs", 0, nullptr) < 0) {
		printf("ext4_dir: mounting ramfs: %s\n", strerror(errno));
		failed++;
	}
	(void)mkdir("/bench-ramfs/many", 0755);
	for (int k = 0; k < NAMES; k++) {
		snprintf(path_buf, sizeof(path_buf), "/bench-ramfs/many/entry-number-%05d", k);
		int fd = open(path_buf, O_WRONLY | O_CREAT, 0644);
		if (fd < 0 || close(fd) < 0)
			failed++;
	}
	if (mount("/dev/tda", "/mnt", "ext4", MS_RDONLY, nullptr)) {
		printf("ext4_dir: mounting /dev/tda: %s\n", strerror(errno));
		failed++;
	}
	unsigned long ext4 = timed("/mnt/many");
	unsigned long ramfs = timed("/bench-ramfs/many");
	printf("ext4 dir: %lu insns per entry, ramfs %lu\n", ext4, ramfs);
	if (umount2("/mnt", 0))
		failed++;
	if (failed)
		printf("ext4_dir: %d calls failed\n", failed);
	if (getpid() == 1)
		reboot(REBOOT_GUARD_WORD, REBOOT_GUARD_POWER_OFF, REBOOT_CMD_POWER_OFF, nullptr);
	return failed ? 1 : 0;
}
