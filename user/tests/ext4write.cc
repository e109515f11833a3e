/*
 * /tests/ext4write, the first program of a boot over a fresh 16 MiB ext4
 * volume: symbolic links on both sides of the inode's 60-byte area and one
 * too long for a block, hard links and a directory's fsync, direct
 * overwrites of written blocks, punched holes (/mnt/punch), 5000 names in
 * one directory (/mnt/many, indexed), attributes set in an inode
 * (/mnt/attrs), two files appended in turns with an fsync after each
 * append (/mnt/turns, kept contiguous by their preallocations), a remount
 * read-only and back, freed blocks discarded after their commit with the
 * discard option (and not without it), and filling the volume until
 * ENOSPC. It records what statfs says at the end in /statfs.txt (a block written before the volume
 * filled, so recording needs no new block), unmounts and powers off; the host judges the image
 * (ext4write_check.py).
 */
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "check.h"
#include "fiemap.h"
#include "fs_volume.h"

namespace
{

constexpr unsigned long MS_REMOUNT = 0x20ul;
constexpr int LINKS = 20;

alignas(4096) unsigned char block[4096];
alignas(4096) unsigned char back[4096];
unsigned char piece[65536];
char target[4097];

/* Each symbolic-link length: the link reads back, or creating it fails with the error. */
void symlinks()
{
	struct {
		const char *path;
		unsigned len;
		int error;
	} const cases[] = {
	    {"/mnt/l59", 59, 0},     /* in the inode */
	    {"/mnt/l60", 60, 0},     /* a block */
	    {"/mnt/l4095", 4095, 0}, /* a full block with its terminator */
	    {"/mnt/l4096", 4096, ENAMETOOLONG},
	};
	for (const auto &c : cases) {
		for (unsigned k = 0; k < c.len; k++)
			target[k] = char('a' + k % 26);
		target[c.len] = 0;
		int got = symlink(target, c.path) ? errno : 0;
		if (!CHECK(got == c.error)) {
			printf("ext4write: symlink of %u bytes: error %d, want %d\n", c.len, got,
			       c.error);
			continue;
		}
		if (c.error)
			continue;
		static char read_back[4097];
		ssize_t n = readlink(c.path, read_back, sizeof(read_back));
		CHECK(n == ssize_t(c.len) && !memcmp(read_back, target, c.len));
	}
}

void hard_links()
{
	CHECK(fs_volume::write_new("/mnt/a", "linked\n"));
	bool all = true;
	for (int k = 1; k <= LINKS; k++) {
		char name[32];
		snprintf(name, sizeof(name), "/mnt/a.%d", k);
		all &= link("/mnt/a", name) == 0;
	}
	CHECK(all);
	struct stat64 st;
	CHECK(stat64("/mnt/a.7", &st) == 0 && st.st_nlink == LINKS + 1);
	CHECK(link("/mnt/a", "/mnt/a.3") != 0 && errno == EEXIST);
	CHECK(link("/mnt/none", "/mnt/b") != 0 && errno == ENOENT);
	/* A directory's fsync commits the names added to it. */
	int dir = open("/mnt", O_RDONLY | O_DIRECTORY);
	CHECK(dir >= 0 && fs_volume::fsync(dir) == 0 && close(dir) == 0);
}

/* Direct writes over written blocks reach the disk and read back directly. */
void direct_overwrite()
{
	int fd = open("/mnt/direct", O_WRONLY | O_CREAT, 0644);
	if (!CHECK(fd >= 0))
		return;
	memset(block, 'b', sizeof(block));
	bool all = true;
	for (int k = 0; k < 4; k++)
		all &= write(fd, block, sizeof(block)) == long(sizeof(block));
	CHECK(all && fs_volume::fsync(fd) == 0 && close(fd) == 0);
	fd = open("/mnt/direct", O_RDWR | O_DIRECT);
	if (!CHECK(fd >= 0))
		return;
	for (unsigned k = 0; k < sizeof(block); k++)
		block[k] = static_cast<unsigned char>(k * 7 + 1);
	CHECK(fs_volume::pwrite(fd, block, sizeof(block), 4096) == long(sizeof(block)));
	CHECK(lseek(fd, 4096, SEEK_SET) == 4096);
	CHECK(read(fd, back, sizeof(back)) == long(sizeof(back)) &&
	      !memcmp(back, block, sizeof(block)));
	CHECK(lseek(fd, 0, SEEK_SET) == 0 && read(fd, back, sizeof(back)) == long(sizeof(back)) &&
	      back[0] == 'b' && back[4095] == 'b');
	CHECK(close(fd) == 0);
}

/* Byte k of /mnt/punch before any punch; the host checks the same pattern. */
unsigned char punch_byte(unsigned long k)
{
	return static_cast<unsigned char>(k % 251 + 1);
}

/*
 * Punching holes in a six-block file written just before (its blocks still
 * delayed): the partial blocks at the edges read back zeroed, whole blocks
 * are freed (st_blocks), the size stays; bad modes and ranges are refused.
 */
void punch()
{
	constexpr int PUNCH_HOLE = 0x2, KEEP_SIZE = 0x1;
	constexpr long SIZE = 6 * 4096;
	static unsigned char want[SIZE], got[SIZE];
	for (long k = 0; k < SIZE; k++)
		want[k] = punch_byte(static_cast<unsigned long>(k));
	int fd = open("/mnt/punch", O_RDWR | O_CREAT, 0644);
	if (!CHECK(fd >= 0))
		return;
	CHECK(write(fd, want, SIZE) == SIZE);
	struct {
		long long offset, len;
		long blocks; /* st_blocks after it */
	} const cases[] = {
	    {100, 3900, 48},                /* inside block 0: zeroed only */
	    {4096 + 50, 2 * 4096 - 40, 40}, /* ends of blocks 1 and 3 zeroed, block 2 freed */
	    {30000, 100, 40},               /* past the end: nothing */
	    {4 * 4096, 1 << 20, 24},        /* to past the size: blocks 4 and 5 freed */
	};
	for (const auto &c : cases) {
		long r = fs_volume::fallocate(fd, PUNCH_HOLE | KEEP_SIZE, c.offset, c.len);
		if (!CHECK(r == 0))
			printf("ext4write: punching %lld+%lld: %ld\n", c.offset, c.len, r);
		for (long long k = c.offset; k < c.offset + c.len && k < SIZE; k++)
			want[k] = 0;
		struct stat64 st;
		CHECK(fstat64(fd, &st) == 0 && st.st_size == SIZE);
		if (!CHECK(st.st_blocks == (unsigned long long)c.blocks))
			printf("ext4write: after punching %lld+%lld: %ld blocks, want %ld\n",
			       c.offset, c.len, long(st.st_blocks), c.blocks);
		CHECK(lseek(fd, 0, SEEK_SET) == 0 && read(fd, got, SIZE) == SIZE &&
		      !memcmp(got, want, SIZE));
	}
	struct {
		int mode;
		long long offset, len;
		long error;
	} const refused[] = {
	    {PUNCH_HOLE, 0, 4096, -EOPNOTSUPP}, /* a punch must keep the size */
	    {PUNCH_HOLE | KEEP_SIZE, -1, 4096, -EINVAL},
	    {PUNCH_HOLE | KEEP_SIZE, 0, 0, -EINVAL},
	};
	for (const auto &c : refused)
		CHECK(fs_volume::fallocate(fd, c.mode, c.offset, c.len) == c.error);
	CHECK(fs_volume::fsync(fd) == 0 && close(fd) == 0);
	/*
	 * Every other block of sixteen punched: eight extents, a tree with a leaf
	 * (8 blocks of data and the leaf); then all of it punched, or the file
	 * truncated to nothing.
	 */
	for (int by_truncate = 0; by_truncate < 2; by_truncate++) {
		fd = open(by_truncate ? "/mnt/punch.cut" : "/mnt/punch.tree", O_RDWR | O_CREAT,
			  0644);
		if (!CHECK(fd >= 0))
			return;
		bool all = true;
		for (int k = 0; k < 4; k++)
			all &= write(fd, want, 4 * 4096) == 4 * 4096;
		/* Written out as one extent, which the punches split. */
		all &= fs_volume::fsync(fd) == 0;
		for (int k = 1; k < 16; k += 2)
			all &=
			    fs_volume::fallocate(fd, PUNCH_HOLE | KEEP_SIZE, k * 4096LL, 4096) == 0;
		struct stat64 st;
		CHECK(all && fstat64(fd, &st) == 0 && st.st_blocks == 9 * 8);
		CHECK(fs_volume::fsync(fd) == 0);
		if (by_truncate)
			CHECK(fs_volume::ftruncate(fd, 0) == 0);
		else
			CHECK(fs_volume::fallocate(fd, PUNCH_HOLE | KEEP_SIZE, 0, 16 * 4096) == 0);
		CHECK(fstat64(fd, &st) == 0 && st.st_blocks == 0 &&
		      st.st_size == (by_truncate ? 0 : 16 * 4096));
		CHECK(fs_volume::fsync(fd) == 0 && close(fd) == 0);
	}
	int ro = open("/mnt/punch", O_RDONLY);
	CHECK(ro >= 0 && fs_volume::fallocate(ro, PUNCH_HOLE | KEEP_SIZE, 0, 4096) == -EBADF);
	CHECK(close(ro) == 0);
}

/*
 * 5000 names in one directory (hard links: the volume has fewer inodes):
 * the directory becomes indexed and its leaves split; every name is found,
 * a removed one is not, and the host checks the index (debugfs htree).
 */
void many_names()
{
	constexpr int NAMES = 5000;
	CHECK(mkdir("/mnt/many", 0755) == 0 && fs_volume::write_new("/mnt/many/target", "t\n"));
	char name[64];
	int failed_at = -1;
	for (int k = 0; k < NAMES && failed_at < 0; k++) {
		snprintf(name, sizeof(name), "/mnt/many/name-%05d-of-the-many", k);
		if (link("/mnt/many/target", name))
			failed_at = k;
	}
	if (!CHECK(failed_at < 0))
		printf("ext4write: link %d failed: %s\n", failed_at, strerror(errno));
	int missing = 0;
	struct stat64 st;
	for (int k = 0; k < NAMES; k += 7) {
		snprintf(name, sizeof(name), "/mnt/many/name-%05d-of-the-many", k);
		missing += stat64(name, &st) != 0;
	}
	CHECK(missing == 0);
	CHECK(stat64("/mnt/many/target", &st) == 0 && st.st_nlink == NAMES + 1);
	/* Every tenth name goes again; the others stay. */
	bool all = true;
	for (int k = 0; k < NAMES; k += 10) {
		snprintf(name, sizeof(name), "/mnt/many/name-%05d-of-the-many", k);
		all &= unlink(name) == 0;
	}
	CHECK(all);
	snprintf(name, sizeof(name), "/mnt/many/name-%05d-of-the-many", 4990);
	CHECK(stat64(name, &st) != 0 && errno == ENOENT);
	snprintf(name, sizeof(name), "/mnt/many/name-%05d-of-the-many", 4991);
	CHECK(stat64(name, &st) == 0);
	CHECK(link("/mnt/many/target", name) != 0 && errno == EEXIST);
	int dir = open("/mnt/many", O_RDONLY | O_DIRECTORY);
	CHECK(dir >= 0 && fs_volume::fsync(dir) == 0 && close(dir) == 0);
}

/* Attributes: create, replace, remove, list; the flags' errors; past the inode's own area. */
void attributes()
{
	constexpr long NR_SETXATTR = 209, NR_GETXATTR = 212, NR_LISTXATTR = 215,
		       NR_REMOVEXATTR = 218;
	constexpr int CREATE = 1, REPLACE = 2;
	const char *const path = "/mnt/attrs";
	CHECK(fs_volume::write_new(path, "attributes\n"));
	auto set = [&](const char *name, const char *value, long size, int flags) {
		return call_kernel(NR_SETXATTR, long(path), long(name), long(value), size, flags,
				   0);
	};
	static char big[5000];
	memset(big, 'v', sizeof(big));
	struct {
		const char *name, *value;
		long size;
		int flags;
		long result;
	} const steps[] = {
	    {"user.colour", "blue", 4, CREATE, 0},
	    {"user.colour", "red", 3, CREATE, -EEXIST},
	    {"user.shape", "round", 5, REPLACE, -ENODATA},
	    {"user.colour", "longer blue", 11, REPLACE, 0},
	    {"user.empty", "", 0, 0, 0},
	    {"user.gone", "soon", 4, 0, 0},
	    /* The 92 bytes of a 256-byte inode's area are full: the attribute block takes it. */
	    {"user.more", "x", 1, 0, 0},
	};
	for (const auto &c : steps) {
		long r = set(c.name, c.value, c.size, c.flags);
		if (!CHECK(r == c.result))
			printf("ext4write: setting %s: %ld, want %ld\n", c.name, r, c.result);
	}
	CHECK(call_kernel(NR_REMOVEXATTR, long(path), long("user.gone"), 0, 0, 0, 0) == 0);
	CHECK(call_kernel(NR_REMOVEXATTR, long(path), long("user.gone"), 0, 0, 0, 0) == -ENODATA);
	/* Its room serves again; more than a block holds is refused. */
	CHECK(set("trusted.kept", "t", 1, 0) == 0);
	CHECK(set("user.big", big, long(sizeof(big)), 0) == -ENOSPC);
	char value[64] = {};
	CHECK(call_kernel(NR_GETXATTR, long(path), long("user.colour"), long(value), sizeof(value),
			  0, 0) == 11 &&
	      !memcmp(value, "longer blue", 11));
	CHECK(call_kernel(NR_GETXATTR, long(path), long("user.empty"), long(value), sizeof(value),
			  0, 0) == 0);
	char names[128] = {};
	long n = call_kernel(NR_LISTXATTR, long(path), long(names), sizeof(names), 0, 0, 0);
	const char want[] = "user.colour\0user.empty\0trusted.kept\0user.more";
	CHECK(n == long(sizeof(want)) && !memcmp(names, want, sizeof(want)));
}

/* A new file renamed over an old one: the old name reads the new bytes (checked on the host too).
 */
void rename_over()
{
	CHECK(fs_volume::write_new("/mnt/renew", "old contents\n"));
	CHECK(fs_volume::write_new("/mnt/renew.tmp", "renewed\n"));
	CHECK(rename("/mnt/renew.tmp", "/mnt/renew") == 0);
	char text[32] = {};
	int fd = open("/mnt/renew", O_RDONLY);
	CHECK(fd >= 0 && read(fd, text, sizeof(text)) == 8 && !memcmp(text, "renewed\n", 8) &&
	      close(fd) == 0);
}

/* The extents FIEMAP reports for a file, or -1. */
int extent_count(int fd)
{
	fiemap_request_record<64> req = {};
	req.h.length = ~0ull;
	req.h.count = 64;
	return ioctl(fd, FS_IOC_FIEMAP, &req) == 0 ? int(req.h.mapped) : -1;
}

/*
 * Two files, each 64 KiB first, then appended 4 KiB at a time in turns with an fsync after
 * each append: every allocation takes the block after the other file's last one unless the
 * file's own preallocation holds the blocks after its end, so without preallocations each
 * would have about 25 extents; with them a few (the first 16 blocks from the small-file pool,
 * then runs of 16 and 32 blocks preallocated for the file's growth). The data reads back.
 */
void appends_in_turns()
{
	constexpr int APPENDS = 24;
	CHECK(mkdir("/mnt/turns", 0755) == 0);
	int fd[2] = {open("/mnt/turns/a", O_RDWR | O_CREAT, 0644),
		     open("/mnt/turns/b", O_RDWR | O_CREAT, 0644)};
	if (!CHECK(fd[0] >= 0 && fd[1] >= 0))
		return;
	bool ok = true;
	for (int f = 0; f < 2; f++) {
		memset(piece, 'a' + f, sizeof(piece));
		ok = ok && write(fd[f], piece, sizeof(piece)) == long(sizeof(piece)) &&
		     fs_volume::fsync(fd[f]) == 0;
	}
	for (int k = 0; ok && k < 2 * APPENDS; k++) {
		int f = k & 1;
		memset(block, 'A' + (k >> 1) % 26, sizeof(block));
		ok = write(fd[f], block, sizeof(block)) == long(sizeof(block)) &&
		     fs_volume::fsync(fd[f]) == 0;
	}
	CHECK(ok);
	for (int f = 0; f < 2; f++) {
		int n = extent_count(fd[f]);
		if (!CHECK(n >= 1 && n <= 4))
			printf("ext4write: /mnt/turns/%c has %d extents\n", 'a' + f, n);
		bool same = true;
		for (int k = 0; same && k < 16 + APPENDS; k++) {
			same = pread64(fd[f], back, sizeof(back), (long long)k * 4096) ==
			       long(sizeof(back));
			unsigned char want = k < 16 ? 'a' + f : 'A' + (k - 16) % 26;
			for (size_t b = 0; same && b < sizeof(back); b++)
				same = back[b] == want;
		}
		CHECK(same);
		CHECK(close(fd[f]) == 0);
	}
}

void remounts()
{
	CHECK(mount("/dev/tda", "/mnt", nullptr, MS_REMOUNT | MS_RDONLY, nullptr) == 0);
	CHECK(open("/mnt/ro", O_WRONLY | O_CREAT, 0644) < 0 && errno == EROFS);
	CHECK(mkdir("/mnt/ro.d", 0755) != 0 && errno == EROFS);
	CHECK(mount("/dev/tda", "/mnt", nullptr, MS_REMOUNT, nullptr) == 0);
	CHECK(fs_volume::write_new("/mnt/rw", "writable again\n"));
}

/* Discard requests tda has completed and the sectors they covered (/proc/diskstats). */
bool discards(unsigned long *ios, unsigned long long *sectors)
{
	static char stats[8192];
	const char *at =
	    strstr(check::file_whole("/proc/diskstats", stats, sizeof(stats)), " tda ");
	if (!at)
		return false;
	unsigned long f[11];
	return sscanf(at + 5, "%lu %lu %lu %lu %lu %lu %lu %lu %lu %lu %lu %lu %*u %llu", &f[0],
		      &f[1], &f[2], &f[3], &f[4], &f[5], &f[6], &f[7], &f[8], &f[9], &f[10], ios,
		      sectors) == 13;
}

/* A 256 KiB file written, synced, removed and synced: the discards the removal brings. */
unsigned long long removal_discards(const char *path)
{
	int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
	if (!CHECK(fd >= 0))
		return 0;
	memset(piece, 0x5A, sizeof(piece));
	for (int k = 0; k < 4; k++)
		CHECK(write(fd, piece, sizeof(piece)) == long(sizeof(piece)));
	CHECK(fs_volume::fsync(fd) == 0 && close(fd) == 0);
	sync();
	unsigned long ios0 = 0, ios = 0;
	unsigned long long sectors0 = 0, sectors = 0;
	CHECK(discards(&ios0, &sectors0));
	CHECK(unlink(path) == 0);
	sync();
	/* The discards run on a work queue after the commit: give them time. */
	for (int k = 0; k < 100; k++) {
		CHECK(discards(&ios, &sectors));
		if (sectors - sectors0 >= 512)
			break;
		timespec ten_ms = {0, 10000000};
		(void)nanosleep(&ten_ms, nullptr);
	}
	return sectors - sectors0;
}

/* With the discard option the freed blocks reach the disk as discards once committed. */
void discard_on_free()
{
	CHECK(check::dir_made("/proc") && mount("proc", "/proc", "proc", 0, nullptr) == 0);
	CHECK(mount("/dev/tda", "/mnt", nullptr, MS_REMOUNT, "discard") == 0);
	CHECK(strstr(check::file_text("/proc/fs/ext4/tda/options"), "discard") != nullptr);
	unsigned long long with = removal_discards("/mnt/discarded");
	CHECK(with >= 512); /* 64 blocks of 8 sectors */
	CHECK(mount("/dev/tda", "/mnt", nullptr, MS_REMOUNT, "nodiscard") == 0);
	unsigned long long without = removal_discards("/mnt/kept");
	CHECK(without == 0);
	printf("ext4write: %llu sectors discarded after a removal, %llu without the option\n", with,
	       without);
	CHECK(umount2("/proc", 0) == 0);
}

/* Writes until the volume is full: the last write fails with ENOSPC and statfs leaves nothing. */
void fill()
{
	int rec = open("/mnt/statfs.txt", O_WRONLY | O_CREAT, 0644);
	memset(block, ' ', sizeof(block));
	CHECK(rec >= 0 && write(rec, block, sizeof(block)) == long(sizeof(block)) &&
	      fs_volume::fsync(rec) == 0);
	int fd = open("/mnt/fill", O_WRONLY | O_CREAT, 0644);
	if (!CHECK(fd >= 0))
		return;
	for (unsigned k = 0; k < sizeof(piece); k++)
		piece[k] = static_cast<unsigned char>(k % 249);
	long total = 0, got;
	/* The file is the piece over and over: a write after a short one goes on inside it. */
	auto write_until_full = [&] {
		bool wrote = false;
		for (;;) {
			size_t at = size_t(total) % sizeof(piece);
			got = write(fd, piece + at, sizeof(piece) - at);
			if (got <= 0)
				break;
			total += got;
			wrote = true;
		}
		CHECK(got < 0 && errno == ENOSPC);
		return wrote;
	};
	(void)write_until_full();
	CHECK(total > 8L * 1024 * 1024);
	/* Runs are converted once their data is on disk, and the extents they become may merge,
	 * giving a tree block back: after the data is synced the room left is filled too, until
	 * nothing is left with nothing waiting. */
	bool full = false;
	for (int round = 0; round < 8 && !full; round++) {
		CHECK(fs_volume::fsync(fd) == 0);
		full = !write_until_full();
	}
	CHECK(full);
	CHECK(close(fd) == 0);
	statfs64_record st;
	CHECK(statfs64("/mnt", &st) == 0 && st.available_blocks == 0);
	char line[128];
	int n =
	    snprintf(line, sizeof(line), "filled %ld free %llu available %llu\n", total,
		     (unsigned long long)st.free_blocks, (unsigned long long)st.available_blocks);
	CHECK(fs_volume::pwrite(rec, line, size_t(n), 0) == n && close(rec) == 0);
	printf("ext4write: %s", line);
}

} // namespace

int main(int, char **, char **)
{
	open_console_descriptors();
	const char *type = fs_volume::mount_rw();
	if (CHECK(type && !strcmp(type, "ext4"))) {
		printf("ext4write: /dev/tda mounted as %s\n", type);
		symlinks();
		hard_links();
		direct_overwrite();
		punch();
		many_names();
		attributes();
		rename_over();
		appends_in_turns();
		remounts();
		discard_on_free();
		fill();
		CHECK(umount2("/mnt", 0) == 0);
	}
	check::finish("ext4write");
	(void)reboot(REBOOT_GUARD_WORD, REBOOT_GUARD_POWER_OFF, REBOOT_CMD_POWER_OFF, nullptr);
	return 0;
}
