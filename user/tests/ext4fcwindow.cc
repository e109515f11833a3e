/*
 * /tests/ext4fcwindow, the first program of two boots over two ext4 volumes
 * with fast commits, each behind a volatile write cache
 * (tests/ext4fcwindow/window_check.py). Everything "write" does lies in one
 * transaction, synced by fast commits only, and the power goes with both
 * volumes mounted. On /dev/tda it makes /d without a sync, creates and syncs
 * d/a, makes d/e and d/g (with more long names than one block holds), then
 * creates, writes and syncs d/f. On /dev/tdb, twice, it writes and syncs a
 * file of six blocks, removes it and gives its inode number to a file of
 * three blocks with a hole in the middle, synced the first time and left to
 * another file's fsync the second; between the two it removes two files
 * that stay open. "check" mounts both (the fast commits replay) and finds
 * what was synced; the host then finds both volumes clean.
 */
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "check.h"
#include "fs_volume.h"

namespace
{

constexpr long BLOCK = 4096;
constexpr int OLD_BLOCKS = 6, NEW_BLOCKS = 3, F_BLOCKS = 2, LONG_NAMES = 24;
unsigned char buf[OLD_BLOCKS * BLOCK], got[OLD_BLOCKS * BLOCK];

void fill(long n, int seed)
{
	for (long k = 0; k < n; k++)
		buf[k] = static_cast<unsigned char>((k * 7 + seed) % 251);
}

/* A new file of n bytes of the seed's pattern, synced; its inode number, 0 on failure. */
unsigned long long write_synced(const char *path, long n, int seed)
{
	fill(n, seed);
	int fd = open(path, O_WRONLY | O_CREAT | O_EXCL, 0644);
	struct stat64 st = {};
	bool ok = fd >= 0 && write(fd, buf, size_t(n)) == n && fs_volume::fsync(fd) == 0 &&
		  fstat64(fd, &st) == 0;
	return close(fd) == 0 && ok ? st.st_ino : 0;
}

/* Whether the file holds exactly n bytes of the seed's pattern. */
bool holds(const char *path, long n, int seed)
{
	fill(n, seed);
	int fd = open(path, O_RDONLY);
	bool ok = fd >= 0 && read(fd, got, sizeof(got)) == n && !memcmp(got, buf, size_t(n));
	return close(fd) == 0 && ok;
}

/* The names in a directory, "." and ".." included; -1 when it cannot be read. */
int entries(const char *path)
{
	static char piece[1024];
	int fd = open(path, O_RDONLY | O_DIRECTORY);
	if (fd < 0)
		return -1;
	int n = 0;
	for (int got_bytes; (got_bytes = getdents64(fd, piece, sizeof(piece))) > 0;)
		for (int at = 0; at < got_bytes;
		     at += reinterpret_cast<dirent64 *>(piece + at)->d_reclen)
			n++;
	return close(fd) == 0 ? n : -1;
}

/* Name k of /mnt/d/g: long enough that the names fill more than one block of it. */
void long_name(char *out, size_t n, int k)
{
	snprintf(out, n, "/mnt/d/g/%03d%0240d", k, 0);
}

/* A directory made in the window gets its first block back at the replay; one that grew an
 * index there gets its names back in a fresh one. */
void write_dirs()
{
	long before = fs_volume::fast_commits("tda");
	CHECK(mkdir("/mnt/d", 0755) == 0);
	CHECK(write_synced("/mnt/d/a", 100, 1) != 0);
	CHECK(mkdir("/mnt/d/e", 0755) == 0);
	CHECK(mkdir("/mnt/d/g", 0755) == 0);
	int made = 0;
	for (int k = 0; k < LONG_NAMES; k++) {
		char name[300];
		long_name(name, sizeof(name), k);
		made += fs_volume::write_new(name, "");
	}
	CHECK(made == LONG_NAMES);
	CHECK(write_synced("/mnt/d/f", F_BLOCKS * BLOCK, 2) != 0);
	CHECK(before >= 0 && fs_volume::fast_commits("tda") == before + 2);
}

void check_dirs()
{
	CHECK(holds("/mnt/d/a", 100, 1));
	CHECK(holds("/mnt/d/f", F_BLOCKS * BLOCK, 2));
	struct stat64 d = {}, e = {};
	CHECK(stat64("/mnt/d", &d) == 0 && (d.st_mode & S_IFMT) == S_IFDIR && d.st_nlink == 4);
	CHECK(stat64("/mnt/d/e", &e) == 0 && (e.st_mode & S_IFMT) == S_IFDIR && e.st_nlink == 2);
	CHECK(entries("/mnt/d") == 6 && entries("/mnt/d/e") == 2);
	CHECK(entries("/mnt/d/g") == LONG_NAMES + 2);
	int found = 0;
	for (int k = 0; k < LONG_NAMES; k++) {
		char name[300];
		long_name(name, sizeof(name), k);
		found += access(name, F_OK) == 0;
	}
	CHECK(found == LONG_NAMES);
	/* The replayed directories take new names. */
	CHECK(fs_volume::write_new("/mnt/d/e/later", "later\n") && entries("/mnt/d/e") == 3);
}

/* Old file k (six blocks, synced) is removed and its inode number goes to new file k: blocks
 * 0 and 2 written, synced through its own descriptor when own_sync, else by another file's
 * fsync (which leaves its delayed blocks out of the fast commit). */
void write_reuse(int k, bool own_sync)
{
	char old_name[16], new_name[16], other_name[16];
	snprintf(old_name, sizeof(old_name), "/re/old%d", k);
	snprintf(new_name, sizeof(new_name), "/re/new%d", k);
	snprintf(other_name, sizeof(other_name), "/re/other%d", k);
	unsigned long long old_ino = write_synced(old_name, OLD_BLOCKS * BLOCK, 3 + k);
	CHECK(old_ino != 0 && unlink(old_name) == 0);
	int fd = open(new_name, O_WRONLY | O_CREAT | O_EXCL, 0644);
	struct stat64 st = {};
	CHECK(fd >= 0 && fstat64(fd, &st) == 0 && st.st_ino == old_ino);
	fill(BLOCK, 5 + k);
	CHECK(fs_volume::pwrite(fd, buf, BLOCK, 0) == BLOCK);
	fill(BLOCK, 7 + k);
	CHECK(fs_volume::pwrite(fd, buf, BLOCK, (NEW_BLOCKS - 1) * BLOCK) == BLOCK);
	CHECK(!own_sync || fs_volume::fsync(fd) == 0);
	CHECK(fd >= 0 && close(fd) == 0);
	CHECK(own_sync || write_synced(other_name, BLOCK, 9 + k) != 0);
}

void write_reuses()
{
	long before = fs_volume::fast_commits("tdb");
	write_reuse(0, true);
	/* Removed while still open (at the power cut too), the first after a fast commit
	 * logged it, the second before any did: the next fast commit logs them nameless. */
	fill(BLOCK, 11);
	int held = open("/re/held", O_RDWR | O_CREAT | O_EXCL, 0644);
	CHECK(held >= 0 && write(held, buf, BLOCK) == BLOCK && fs_volume::fsync(held) == 0 &&
	      unlink("/re/held") == 0);
	int unsynced = open("/re/unsynced", O_RDWR | O_CREAT | O_EXCL, 0644);
	CHECK(unsynced >= 0 && write(unsynced, buf, BLOCK) == BLOCK && unlink("/re/unsynced") == 0);
	write_reuse(1, false);
	CHECK(before >= 0 && fs_volume::fast_commits("tdb") == before + 5);
}

/* New file k as written: its two blocks and the hole between them; with only another file
 * synced, nothing at all is as good (its blocks were still to be allocated). */
bool new_file_right(int k, bool own_sync)
{
	char name[16];
	snprintf(name, sizeof(name), "/re/new%d", k);
	struct stat64 st = {};
	if (stat64(name, &st) != 0)
		return false;
	if (!own_sync && st.st_size == 0)
		return st.st_blocks == 0;
	int fd = open(name, O_RDONLY);
	bool ok = fd >= 0 && st.st_size == NEW_BLOCKS * BLOCK && st.st_blocks == 2 * BLOCK / 512 &&
		  read(fd, got, sizeof(got)) == NEW_BLOCKS * BLOCK;
	fill(BLOCK, 5 + k);
	ok = ok && !memcmp(got, buf, BLOCK);
	memset(buf, 0, BLOCK);
	ok = ok && !memcmp(got + BLOCK, buf, BLOCK);
	fill(BLOCK, 7 + k);
	ok = ok && !memcmp(got + 2 * BLOCK, buf, BLOCK);
	return close(fd) == 0 && ok;
}

void check_reuses()
{
	CHECK(access("/re/old0", F_OK) != 0 && errno == ENOENT);
	CHECK(access("/re/old1", F_OK) != 0 && errno == ENOENT);
	CHECK(access("/re/held", F_OK) != 0 && errno == ENOENT);
	CHECK(access("/re/unsynced", F_OK) != 0 && errno == ENOENT);
	CHECK(new_file_right(0, true));
	CHECK(new_file_right(1, false));
	CHECK(holds("/re/other1", BLOCK, 10));
}

} // namespace

int main(int argc, char **argv, char **)
{
	open_console_descriptors();
	bool writing = argc > 1 && !strcmp(argv[1], "write");
	printf("ext4fcwindow: %s boot\n", writing ? "write" : "check");
	(void)mkdir("/proc", 0555);
	CHECK(mount("proc", "/proc", "proc", 0, nullptr) == 0);
	/* Each volume on its own: one failing to mount leaves the other's checks standing. */
	const char *type = fs_volume::mount_rw();
	if (CHECK(type && !strcmp(type, "ext4"))) {
		if (writing)
			write_dirs();
		else
			check_dirs();
		CHECK(writing || umount2("/mnt", 0) == 0);
	}
	(void)mkdir("/re", 0755);
	if (CHECK(mount("/dev/tdb", "/re", "ext4", 0, nullptr) == 0)) {
		if (writing)
			write_reuses();
		else
			check_reuses();
		CHECK(writing || umount2("/re", 0) == 0);
	}
	check::finish("ext4fcwindow");
	/* After "write" both volumes are still mounted: the power goes. */
	if (writing)
		check::reset_without_shutdown();
	(void)reboot(REBOOT_GUARD_WORD, REBOOT_GUARD_POWER_OFF, REBOOT_CMD_POWER_OFF, nullptr);
	return 0;
}
