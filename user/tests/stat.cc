/*
 * File status: the layouts' overflow rules (a file past 2 GiB, an owner
 * past 16 bits), device numbers in each layout, statx on a path-only
 * descriptor, and link bodies read by readlink and readlinkat.
 */
#include <errno.h>
#include <string.h>
#include <unistd.h>

#include "check.h"

namespace
{

// Checks file status through two kinds of call: raw calls that fill the old fixed layouts declared
// here and return a negative error number, and library wrappers that return -1 and set errno. Each
// check makes the file or link it needs at the root and unlinks it before returning, so the checks
// share no state.
constexpr long CALL_OLD_STAT = 18, CALL_STAT = 106, CALL_CHOWN = 181, CALL_TRUNCATE64 = 193,
	       CALL_SYMLINK = 83;

/* The 72-byte layout of call 106, and the 32-byte one of call 18. */
struct stat_record {
	uint32_t dev, ino, mode;
	uint16_t nlink, pad;
	uint32_t uid, gid, rdev, size, blksize, blocks, times[6], unused[2];
};
// Three words, two halves and fourteen words give 12 + 4 + 56 = 72 bytes; padding would shift what
// the kernel fills in.
static_assert(sizeof(stat_record) == 72);
struct old_stat_record {
	uint16_t dev, ino, mode, nlink, uid, gid, rdev, pad;
	uint32_t size, atime, mtime, ctime;
};
static_assert(sizeof(old_stat_record) == 32);

long raw(long n, long a1, long a2 = 0, long a3 = 0, long a4 = 0, long a5 = 0)
{
	return call_kernel(n, a1, a2, a3, a4, a5, 0);
}

long word(const void *p)
{
	return long(reinterpret_cast<unsigned long>(p));
}

void large_file()
{
	const char *path = "/stat-large";
	int fd = open(path, O_CREAT | O_WRONLY, 0644);
	CHECK(fd >= 0);
	close(fd);
	/* 3 GiB: the high word 0, the low word 0xc0000000. */
	CHECK(raw(CALL_TRUNCATE64, word(path), 0, 0, long(0xc0000000u)) == 0);
	stat_record st;
	// 3 GiB would fit the unsigned field, but the limit is that of a signed 32-bit size, 2 GiB -
	// 1.
	CHECK(raw(CALL_STAT, word(path), word(&st)) == -EOVERFLOW);
	struct stat64 st64;
	CHECK(stat64(path, &st64) == 0 && st64.st_size == 3ll << 30);
	struct statx stx;
	CHECK(statx(AT_FDCWD, path, 0, STATX_BASIC_STATS, &stx) == 0 && stx.stx_size == 3ull << 30);
	CHECK(unlink(path) == 0);
}

void large_owner()
{
	const char *path = "/stat-owner";
	int fd = open(path, O_CREAT | O_WRONLY, 0644);
	CHECK(fd >= 0);
	close(fd);
	CHECK(raw(CALL_CHOWN, word(path), 70000, 70000) == 0);
	old_stat_record old;
	CHECK(raw(CALL_OLD_STAT, word(path), word(&old)) == 0);
	// 70000 exceeds 65535, so a substitute ID is reported; plain truncation would give 4464.
	CHECK(old.uid == 65534 && old.gid == 65534);
	struct stat64 st;
	CHECK(stat64(path, &st) == 0 && st.st_uid == 70000 && st.st_gid == 70000);
	CHECK(unlink(path) == 0);
}

void devices()
{
	old_stat_record old;
	// Major 1 sits in the high byte and minor 3 in the low one: 1 << 8 | 3 = 0x0103.
	CHECK(raw(CALL_OLD_STAT, word("/dev/null"), word(&old)) == 0 && old.rdev == 0x0103);
	struct stat64 st;
	CHECK(stat64("/dev/null", &st) == 0 && st.st_rdev == 0x103);
	struct statx stx;
	CHECK(statx(AT_FDCWD, "/dev/null", 0, STATX_BASIC_STATS, &stx) == 0);
	CHECK(stx.stx_rdev_major == 1 && stx.stx_rdev_minor == 3);
}

void path_descriptor()
{
	int fd = open("/", O_PATH);
	CHECK(fd >= 0);
	struct statx stx;
	CHECK(statx(fd, "", AT_EMPTY_PATH, STATX_BASIC_STATS | STATX_CHANGE_COOKIE, &stx) == 0);
	// The mount ID comes back unasked, while the requested change cookie is withheld.
	CHECK(stx.stx_mask & STATX_MNT_ID);
	CHECK(!(stx.stx_mask & STATX_CHANGE_COOKIE));
	CHECK(stx.stx_attributes & STATX_ATTR_MOUNT_ROOT);
	CHECK((stx.stx_mode & S_IFMT) == S_IFDIR);
	CHECK(statx(fd, "", AT_EMPTY_PATH, 0x80000000u, &stx) == -1 && errno == EINVAL);
	/* Without AT_EMPTY_PATH an empty name is no name at all. */
	CHECK(statx(fd, "", 0, STATX_BASIC_STATS, &stx) == -1 && errno == ENOENT);
	CHECK(statx(AT_FDCWD, "/", 0x4, STATX_BASIC_STATS, &stx) == -1 && errno == EINVAL);
	close(fd);
}

void links()
{
	CHECK(raw(CALL_SYMLINK, word("0123456789"), word("/stat-link")) == 0);
	char buf[8];
	memset(buf, 'x', sizeof(buf));
	CHECK(readlink("/stat-link", buf, 4) == 4);
	// The x after the four copied bytes shows that a cut-off body gets no terminator.
	CHECK(!memcmp(buf, "0123x", 5));
	CHECK(readlink("/stat-link", buf, 0) == -1 && errno == EINVAL);
	CHECK(readlink("/dev", buf, 4) == -1 && errno == EINVAL);
	int dir = open("/", O_RDONLY | O_DIRECTORY);
	CHECK(readlinkat(dir, "", buf, 4) == -1 && errno == ENOENT);
	close(dir);
	struct stat64 st;
	// The size is the full target length, without a terminator.
	CHECK(lstat64("/stat-link", &st) == 0 && (st.st_mode & S_IFMT) == S_IFLNK &&
	      st.st_size == 10);
	CHECK(unlink("/stat-link") == 0);
}

} // namespace

int main(int, char **, char **)
{
	large_file();
	large_owner();
	devices();
	path_descriptor();
	links();
	return check::finish("stat");
}
