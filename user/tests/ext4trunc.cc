/*
 * /tests/ext4trunc, the first program of a boot over a fresh ext4 volume of
 * 1 KiB blocks (tests/ext4trunc/ext4trunc_check.py makes it and judges it
 * afterwards with debugfs and e2fsck): punching inside and past the end of
 * a file, truncation to the current size after a kept-size preallocation,
 * preallocation that runs out of space, a size change of a directory, and
 * the name operations that free or move things: rename over a file,
 * exchange of a directory and a file, whiteout (and its failure for want of
 * an inode), rmdir, and an unnamed file given a name; what statx reports.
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

constexpr int KEEP_SIZE = 0x1, PUNCH_HOLE = 0x2;
constexpr long KB = 1024;
constexpr long CALL_LINKAT = 294, CALL_RENAMEAT2 = 357;
constexpr int RENAME_EXCHANGE = 2, RENAME_WHITEOUT = 4;
constexpr int OPEN_TMPFILE = 0x400000 | 0x4000;
constexpr int AT_CWD = -100;

unsigned char buf[64 * KB], got[64 * KB];

unsigned char byte_at(long k)
{
	return static_cast<unsigned char>(k % 251 + 1);
}

/* A new file of size bytes of the pattern, written out. */
bool make(const char *path, long size)
{
	for (long k = 0; k < size; k++)
		buf[k] = byte_at(k);
	int fd = open(path, O_RDWR | O_CREAT | O_TRUNC, 0644);
	bool ok = fd >= 0 && write(fd, buf, size_t(size)) == size && fs_volume::fsync(fd) == 0;
	return close(fd) == 0 && ok;
}

long blocks_of(const char *path)
{
	struct stat64 st;
	return stat64(path, &st) == 0 ? long(st.st_blocks) : -1;
}

long size_of(const char *path)
{
	struct stat64 st;
	return stat64(path, &st) == 0 ? long(st.st_size) : -1;
}

long fallocate_path(const char *path, int mode, long offset, long len)
{
	int fd = open(path, O_RDWR);
	long r = fd >= 0 ? fs_volume::fallocate(fd, mode, offset, len) : -errno;
	close(fd);
	return r;
}

long rename2(const char *from, const char *to, int flags)
{
	return call_kernel(CALL_RENAMEAT2, AT_CWD, long(from), AT_CWD, long(to), flags, 0);
}

/* Punches: inside a file (its edges zeroed, its whole blocks freed: the host checks blocks 1
 * and 2 are gone), and starting past the end (nothing changes). */
void punches()
{
	CHECK(make("/mnt/p", 8 * KB));
	CHECK(fallocate_path("/mnt/p", PUNCH_HOLE | KEEP_SIZE, 100, 3900) == 0);
	int fd = open("/mnt/p", O_RDONLY);
	CHECK(fd >= 0 && read(fd, got, 8 * KB) == 8 * KB);
	close(fd);
	long bad = -1;
	for (long k = 0; k < 8 * KB && bad < 0; k++)
		if (got[k] != (k >= 100 && k < 4000 ? 0 : byte_at(k)))
			bad = k;
	if (!CHECK(bad < 0))
		printf("ext4trunc: /mnt/p differs at %ld\n", bad);
	/* 8 blocks less the two freed (2 KiB in 512-byte units). */
	CHECK(blocks_of("/mnt/p") == 12);
	CHECK(size_of("/mnt/p") == 8 * KB);

	CHECK(make("/mnt/p2", 3000));
	long before = blocks_of("/mnt/p2");
	CHECK(fallocate_path("/mnt/p2", PUNCH_HOLE | KEEP_SIZE, 5000, 1000) == 0);
	CHECK(blocks_of("/mnt/p2") == before && size_of("/mnt/p2") == 3000);

	/* Inside one block, and past the end (cut at the end rounded up to a block). */
	struct {
		long offset, len, blocks;
	} const cases[] = {{10, 20, 6}, {1500, 10000, 4}};
	for (const auto &c : cases) {
		CHECK(make("/mnt/p3", 3000));
		CHECK(fallocate_path("/mnt/p3", PUNCH_HOLE | KEEP_SIZE, c.offset, c.len) == 0);
		fd = open("/mnt/p3", O_RDONLY);
		CHECK(fd >= 0 && read(fd, got, 3000) == 3000);
		close(fd);
		bad = -1;
		for (long k = 0; k < 3000 && bad < 0; k++)
			if (got[k] != (k >= c.offset && k < c.offset + c.len ? 0 : byte_at(k)))
				bad = k;
		if (!CHECK(bad < 0 && blocks_of("/mnt/p3") == c.blocks &&
			   size_of("/mnt/p3") == 3000))
			printf("ext4trunc: punch %ld+%ld: differs at %ld, %ld blocks\n", c.offset,
			       c.len, bad, blocks_of("/mnt/p3"));
	}
}

/* What statx reports of ext4 inodes: creation times, the attribute bits the volume knows and
 * the direct-I/O alignment of regular files. */
void attributes()
{
	constexpr unsigned BTIME = 0x800, DIO_ALIGN = 0x2000;
	constexpr unsigned long long APPEND = 0x20, KNOWN = 0x4 | 0x10 | 0x20 | 0x40 | 0x800;
	constexpr unsigned long GETFLAGS = 0x40046601, SETFLAGS = 0x80046602;
	CHECK(make("/mnt/attr", 100));
	CHECK(mkdir("/mnt/attrdir", 0755) == 0 && symlink("attr", "/mnt/attrlink") == 0);
	const char *const paths[] = {"/mnt/attr", "/mnt/attrdir", "/mnt/attrlink"};
	for (const char *path : paths) {
		struct statx st = {};
		bool ok = statx(AT_FDCWD, path, AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS | BTIME,
				&st) == 0 &&
			  (st.stx_mask & BTIME) && (st.stx_btime.tv_sec || st.stx_btime.tv_nsec) &&
			  st.stx_btime.tv_sec <= st.stx_ctime.tv_sec &&
			  (st.stx_attributes_mask & KNOWN) == KNOWN &&
			  !(st.stx_attributes & APPEND);
		if (!CHECK(ok))
			printf("ext4trunc: statx of %s: mask %#x, btime %lld.%u, attributes "
			       "%#llx/%#llx\n",
			       path, st.stx_mask, st.stx_btime.tv_sec, st.stx_btime.tv_nsec,
			       st.stx_attributes, st.stx_attributes_mask);
	}
	int fd = open("/mnt/attr", O_RDONLY);
	uint32_t flags = 0;
	CHECK(fd >= 0 && ioctl(fd, GETFLAGS, &flags) == 0);
	flags |= uint32_t(APPEND);
	CHECK(ioctl(fd, SETFLAGS, &flags) == 0);
	struct statx st = {};
	CHECK(statx(fd, "", AT_EMPTY_PATH, STATX_BASIC_STATS | DIO_ALIGN, &st) == 0 &&
	      (st.stx_attributes & APPEND) && (st.stx_mask & DIO_ALIGN) &&
	      st.stx_dio_mem_align >= 1 && st.stx_dio_offset_align == 512);
	flags &= ~uint32_t(APPEND);
	CHECK(ioctl(fd, SETFLAGS, &flags) == 0);
	/* The attributes' map: none before one is set, then their one area (in the inode or
	 * its block); the cache flag is taken and the data mapped as ever. */
	constexpr unsigned FLAG_XATTR = 0x2, FLAG_CACHE = 0x4, EXTENT_LAST = 0x1;
	constexpr long NR_SETXATTR = 209;
	fiemap_request_record<2> map = {};
	map.h.length = ~0ull;
	map.h.flags = FLAG_XATTR;
	map.h.count = 2;
	CHECK(ioctl(fd, FS_IOC_FIEMAP, &map) == 0 && map.h.mapped == 0);
	CHECK(call_kernel(NR_SETXATTR, long("/mnt/attr"), long("user.k"), long("value"), 5, 0, 0) ==
	      0);
	map = {};
	map.h.length = ~0ull;
	map.h.flags = FLAG_XATTR;
	map.h.count = 2;
	if (!CHECK(ioctl(fd, FS_IOC_FIEMAP, &map) == 0 && map.h.mapped == 1 &&
		   (map.e[0].flags & EXTENT_LAST) && map.e[0].length > 0 &&
		   map.e[0].length <= 1024 && map.e[0].physical))
		printf("ext4trunc: attribute map: %u extents, flags %#x, length %llu\n",
		       map.h.mapped, map.e[0].flags, map.e[0].length);
	map = {};
	map.h.length = ~0ull;
	map.h.flags = FLAG_CACHE;
	map.h.count = 2;
	CHECK(ioctl(fd, FS_IOC_FIEMAP, &map) == 0 && map.h.mapped == 1 && map.e[0].logical == 0 &&
	      map.e[0].length == KB);
	CHECK(close(fd) == 0);
	CHECK(unlink("/mnt/attr") == 0 && unlink("/mnt/attrlink") == 0 &&
	      rmdir("/mnt/attrdir") == 0);
}

/* Sizes: a truncation to the current size gives back blocks preallocated past it; a
 * preallocation that runs out of space grows the size only over what it allocated; a
 * directory's size cannot change. */
void sizes()
{
	CHECK(make("/mnt/pre", 2 * KB));
	CHECK(fallocate_path("/mnt/pre", KEEP_SIZE, 0, 64 * KB) == 0);
	CHECK(blocks_of("/mnt/pre") == 128 && size_of("/mnt/pre") == 2 * KB);
	int fd = open("/mnt/pre", O_RDWR);
	CHECK(fd >= 0 && fs_volume::ftruncate(fd, 2 * KB) == 0);
	close(fd);
	CHECK(blocks_of("/mnt/pre") == 4 && size_of("/mnt/pre") == 2 * KB);

	fd = open("/mnt/huge", O_RDWR | O_CREAT, 0644);
	long r = fd >= 0 ? fs_volume::fallocate(fd, 0, 0, 64l << 20) : -errno;
	close(fd);
	long size = size_of("/mnt/huge"), blocks = blocks_of("/mnt/huge");
	if (!CHECK(r == -ENOSPC && size > 0 && size % KB == 0 && size <= blocks * 512))
		printf("ext4trunc: preallocating past the space: %ld, size %ld, %ld sectors\n", r,
		       size, blocks);
	CHECK(unlink("/mnt/huge") == 0);

	CHECK(mkdir("/mnt/dir", 0755) == 0);
	fd = open("/mnt/dir", O_RDONLY | O_DIRECTORY);
	CHECK(fd >= 0 && fs_volume::ftruncate(fd, 0) == -EINVAL);
	close(fd);
}

/* Names: a rename over a file frees its blocks; an exchange of a directory and a file between
 * two directories moves one link; a whiteout leaves a character device 0:0; rmdir refuses a
 * directory with a name in it and takes one whose other record is free; an unnamed file gets
 * a name. */
void names()
{
	CHECK(make("/mnt/victim", 60 * KB) && make("/mnt/small", KB));
	(void)sync();
	statfs64_record before, after;
	CHECK(statfs64("/mnt", &before) == 0);
	CHECK(rename("/mnt/small", "/mnt/victim") == 0);
	(void)sync();
	CHECK(statfs64("/mnt", &after) == 0);
	if (!CHECK(after.free_blocks >= before.free_blocks + 60))
		printf("ext4trunc: free blocks %llu before the rename, %llu after\n",
		       (unsigned long long)before.free_blocks,
		       (unsigned long long)after.free_blocks);

	CHECK(mkdir("/mnt/d1", 0755) == 0 && mkdir("/mnt/d2", 0755) == 0 &&
	      mkdir("/mnt/d1/sub", 0755) == 0 && make("/mnt/d2/file", 100));
	struct stat64 a, b;
	CHECK(stat64("/mnt/d1", &a) == 0 && stat64("/mnt/d2", &b) == 0);
	CHECK(rename2("/mnt/d1/sub", "/mnt/d2/file", RENAME_EXCHANGE) == 0);
	struct stat64 a2, b2, moved;
	CHECK(stat64("/mnt/d1", &a2) == 0 && stat64("/mnt/d2", &b2) == 0);
	CHECK(a2.st_nlink == a.st_nlink - 1 && b2.st_nlink == b.st_nlink + 1);
	CHECK(stat64("/mnt/d2/file", &moved) == 0 && (moved.st_mode & 0170000) == 0040000);
	CHECK(stat64("/mnt/d1/sub", &moved) == 0 && (moved.st_mode & 0170000) == 0100000);
	/* The moved directory's ".." names its new parent. */
	CHECK(stat64("/mnt/d2/file/..", &moved) == 0 && moved.st_ino == b2.st_ino);

	CHECK(make("/mnt/wsrc", 10));
	CHECK(rename2("/mnt/wsrc", "/mnt/wdst", RENAME_WHITEOUT) == 0);
	struct stat64 w;
	CHECK(lstat64("/mnt/wsrc", &w) == 0 && (w.st_mode & 0170000) == S_IFCHR && w.st_rdev == 0);
	CHECK(size_of("/mnt/wdst") == 10);

	CHECK(mkdir("/mnt/full", 0755) == 0 && make("/mnt/full/x", 10));
	CHECK(rmdir("/mnt/full") == -1 && errno == ENOTEMPTY);
	CHECK(unlink("/mnt/full/x") == 0);
	CHECK(rmdir("/mnt/full") == 0);

	/* Without a free inode for the whiteout the rename fails whole: the old name still
	 * names the file and no new name was left behind (the volume has 64 inodes). */
	CHECK(make("/mnt/ws2", 10));
	struct stat64 ws;
	CHECK(stat64("/mnt/ws2", &ws) == 0);
	int filled = 0;
	char fill[32];
	for (;; filled++) {
		snprintf(fill, sizeof(fill), "/mnt/fill%d", filled);
		int f = open(fill, O_RDWR | O_CREAT, 0644);
		if (f < 0)
			break;
		close(f);
	}
	CHECK(errno == ENOSPC && filled > 0 && filled < 64);
	long r = rename2("/mnt/ws2", "/mnt/wd2", RENAME_WHITEOUT);
	if (!CHECK(r == -ENOSPC))
		printf("ext4trunc: whiteout rename without a free inode: %ld\n", r);
	struct stat64 after_ws;
	CHECK(stat64("/mnt/ws2", &after_ws) == 0 && after_ws.st_ino == ws.st_ino &&
	      (after_ws.st_mode & 0170000) == 0100000 && after_ws.st_nlink == 1);
	CHECK(stat64("/mnt/wd2", &after_ws) == -1 && errno == ENOENT);
	for (int k = 0; k < filled; k++) {
		snprintf(fill, sizeof(fill), "/mnt/fill%d", k);
		CHECK(unlink(fill) == 0);
	}

	int fd = open("/mnt", OPEN_TMPFILE | O_RDWR, 0600);
	CHECK(fd >= 0 && write(fd, "unnamed\n", 8) == 8);
	CHECK(call_kernel(CALL_LINKAT, fd, long(""), AT_CWD, long("/mnt/named"), AT_EMPTY_PATH,
			  0) == 0);
	close(fd);
	fd = open("/mnt/named", O_RDONLY);
	CHECK(fd >= 0 && read(fd, got, 16) == 8 && !memcmp(got, "unnamed\n", 8));
	close(fd);
}

} // namespace

int main(int, char **, char **)
{
	open_console_descriptors();
	const char *type = fs_volume::mount_rw();
	if (CHECK(type && !strcmp(type, "ext4"))) {
		punches();
		attributes();
		sizes();
		names();
		CHECK(umount2("/mnt", 0) == 0);
	}
	check::finish("ext4trunc");
	(void)reboot(REBOOT_GUARD_WORD, REBOOT_GUARD_POWER_OFF, REBOOT_CMD_POWER_OFF, nullptr);
	return 0;
}
