/*
 * /tests/vfat, the first program of boots over FAT volumes made on the
 * host. Without an argument (tda: a fresh FAT16 volume, tdb: a fresh
 * FAT12 floppy) it runs the tables of VFAT behaviour: short names and
 * their aliases, refused names, case rules, modes and attributes within
 * the masks, the control requests, fallocate, renames, mount options and
 * their refusals (the I/O character set's name included), file handles,
 * and the FAT12 root's 224 entries; the host then reads the names and
 * attributes with mdir and mattrib. With "refused" it mounts four volumes
 * whose boot sectors the host patched; with "dos1x" a DOS 1.x floppy.
 */
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "check.h"
#include "fs_volume.h"

namespace
{

constexpr unsigned FAT_GET_ATTRIBUTES = 0x40047210, FAT_SET_ATTRIBUTES = 0x80047211,
		   FAT_GET_VOLUME_ID = 0x40047213, READDIR_BOTH = 0x42187201,
		   READDIR_SHORT = 0x42187202;
constexpr long CALL_STATFS64 = 252, CALL_NAME_TO_HANDLE = 345, CALL_OPEN_BY_HANDLE = 346;
constexpr int FALLOC_KEEP_SIZE = 1, FALLOC_PUNCH_HOLE = 2, FALLOC_ZERO_RANGE = 0x10;

/* One entry of the directory-reading requests: two of these. */
struct fat_dirent_record {
	uint32_t ino;
	uint32_t offset;
	uint16_t name_len;
	char name[256];
	uint8_t pad[2];
};
static_assert(sizeof(fat_dirent_record) == 268);

struct statfs64_record {
	uint32_t type, block_size;
	unsigned long long blocks, free_blocks, available_blocks, files, free_files;
	uint32_t fs_id[2];
	uint32_t name_max, fragment_size, flags;
	uint32_t spare[4];
	uint8_t pad[4];
};
static_assert(sizeof(statfs64_record) == 88);

int mount_fat(const char *dev, const char *data, unsigned long flags = 0)
{
	return mount(dev, "/mnt", "vfat", flags, data) ? errno : 0;
}

void unmount()
{
	CHECK(umount2("/mnt", 0) == 0);
}

/* 0, or the errno of creating path (exclusively). */
int create(const char *path)
{
	int fd = open(path, O_WRONLY | O_CREAT | O_EXCL, 0644);
	if (fd < 0)
		return errno;
	close(fd);
	return 0;
}

int stat_errno(const char *path, struct stat64 *st = nullptr)
{
	struct stat64 local;
	return stat64(path, st ? st : &local) ? errno : 0;
}

/* The names the both-names request gives for the entry named name in dir (short, long). */
bool entry_names(const char *dir, const char *name, char *short_name, char *long_name)
{
	int fd = open(dir, O_RDONLY | O_DIRECTORY);
	if (fd < 0)
		return false;
	fat_dirent_record r[2];
	bool found = false;
	while (!found && ioctl(fd, READDIR_BOTH, r) > 0) {
		const char *shown = r[1].name_len ? r[1].name : r[0].name;
		if (!strcmp(shown, name)) {
			strcpy(short_name, r[0].name);
			strcpy(long_name, r[1].name);
			found = true;
		}
	}
	close(fd);
	return found;
}

/* Short-name aliases, as the both-names request reports them. */
void names()
{
	CHECK(mount_fat("/dev/tda", nullptr) == 0);
	static const char *const dirs[] = {"/mnt/d1", "/mnt/d2", "/mnt/d3", "/mnt/d4", "/mnt/d5"};
	for (const char *d : dirs)
		CHECK(mkdir(d, 0755) == 0);
	CHECK(create("/mnt/d1/README.TXT") == 0);
	CHECK(create("/mnt/d2/ReadMe.txt") == 0);
	CHECK(create("/mnt/d3/file.tar.gz") == 0);
	char path[300], s[300], l[300];
	for (int n = 0; n < 10; n++) {
		snprintf(path, sizeof(path), "/mnt/d4/Long File Name %d.txt", n);
		CHECK(create(path) == 0);
	}
	struct {
		const char *dir, *name, *short_name, *long_name;
	} aliases[] = {
	    {"/mnt/d1", "README.TXT", "README.TXT", ""},
	    {"/mnt/d2", "ReadMe.txt", "README.TXT", "ReadMe.txt"},
	    {"/mnt/d3", "file.tar.gz", "FILETA~1.GZ", "file.tar.gz"},
	    {"/mnt/d4", "Long File Name 0.txt", "LONGFI~1.TXT", "Long File Name 0.txt"},
	    {"/mnt/d4", "Long File Name 8.txt", "LONGFI~9.TXT", "Long File Name 8.txt"},
	};
	for (auto &a : aliases) {
		bool found = entry_names(a.dir, a.name, s, l);
		if (!CHECK(found && !strcmp(s, a.short_name) && !strcmp(l, a.long_name)))
			printf("vfat: %s: short \"%s\" long \"%s\"\n", a.name, found ? s : "?",
			       found ? l : "?");
	}
	/* The tenth gets a hashed tail: two base bytes, four hex digits, "~" and a digit. */
	bool hashed = entry_names("/mnt/d4", "Long File Name 9.txt", s, l) && strlen(s) == 12 &&
		      !strncmp(s, "LO", 2) && s[6] == '~' && s[7] >= '1' && s[7] <= '8' &&
		      !strcmp(s + 8, ".TXT");
	for (int k = 2; k < 6 && hashed; k++)
		hashed = (s[k] >= '0' && s[k] <= '9') || (s[k] >= 'A' && s[k] <= 'F');
	if (!CHECK(hashed))
		printf("vfat: the tenth alias is \"%s\"\n", s);
	/* The short-names-only request shows the aliases. */
	int fd = open("/mnt/d3", O_RDONLY | O_DIRECTORY);
	fat_dirent_record r[2];
	int got = 0;
	bool alias_seen = false;
	while (fd >= 0 && ioctl(fd, READDIR_SHORT, r) > 0) {
		got++;
		alias_seen |= !strcmp(r[0].name, "FILETA~1.GZ") && !r[1].name_len;
	}
	CHECK(got == 3 && alias_seen); /* ".", ".." and the file */
	if (fd >= 0)
		close(fd);

	/* Refused names, the longest one, trailing dots. */
	struct {
		const char *name;
		int err;
	} refused[] = {
	    {"/mnt/d5/trailing space ", EINVAL},
	    {"/mnt/d5/star*name", EINVAL},
	    {"/mnt/d5/a<b", EINVAL},
	    {"/mnt/d5/what?", EINVAL},
	    {"/mnt/d5/quote\"", EINVAL},
	    {"/mnt/d5/back\\slash", EINVAL},
	};
	for (auto &c : refused)
		if (!CHECK(create(c.name) == c.err))
			printf("vfat: creating \"%s\" is not %d\n", c.name, c.err);
	char name[300] = "/mnt/d5/";
	memset(name + 8, 'n', 256);
	name[8 + 256] = '\0';
	CHECK(create(name) == ENAMETOOLONG);
	name[8 + 255] = '\0';
	CHECK(create(name) == 0);
	CHECK(stat_errno(name) == 0);
	CHECK(create("/mnt/d5/dots...") == 0);
	CHECK(stat_errno("/mnt/d5/dots") == 0);

	/* Case: ABC after abc (the long name abc with the alias ABC) exists already. */
	CHECK(create("/mnt/d5/abc") == 0);
	CHECK(create("/mnt/d5/ABC") == EEXIST);
	CHECK(entry_names("/mnt/d5", "abc", s, l) && !strcmp(s, "ABC") && !strcmp(l, "abc"));
	unmount();
	/* winnt: lower-case names are short names with their case flags; FOO finds foo. */
	CHECK(mount_fat("/dev/tda", "shortname=winnt") == 0);
	CHECK(create("/mnt/d5/foo") == 0);
	CHECK(create("/mnt/d5/readme.txt") == 0);
	CHECK(create("/mnt/d5/ReadMe2.txt") == 0);
	CHECK(entry_names("/mnt/d5", "readme.txt", s, l) && !strcmp(s, "readme.txt") && !*l);
	CHECK(entry_names("/mnt/d5", "ReadMe2.txt", s, l) && !strcmp(s, "README2.TXT"));
	CHECK(stat_errno("/mnt/d5/FOO") == 0);
	unmount();
	/* Case-sensitive: FOO is another name, but ABC's plain short name is abc's alias. */
	CHECK(mount_fat("/dev/tda", "check=s") == 0);
	CHECK(stat_errno("/mnt/d5/FOO") == ENOENT);
	CHECK(stat_errno("/mnt/d5/foo") == 0);
	CHECK(create("/mnt/d5/ABC") == EEXIST);
	unmount();
}

uint32_t attributes_of(const char *path)
{
	uint32_t attrs = 0xFFFFFFFF;
	int fd = open(path, O_RDONLY);
	if (fd >= 0) {
		if (ioctl(fd, FAT_GET_ATTRIBUTES, &attrs))
			attrs = 0xFFFFFFFF;
		close(fd);
	}
	return attrs;
}

/* Modes within the masks, owners, attributes and the control requests. */
void attributes()
{
	CHECK(mount_fat("/dev/tda", "fmask=0022,dmask=0022") == 0);
	CHECK(mkdir("/mnt/m", 0700) == 0);
	struct stat64 st;
	CHECK(stat_errno("/mnt/m", &st) == 0 && (st.st_mode & 0777) == 0755);
	CHECK(create("/mnt/m/ro") == 0);
	CHECK(stat_errno("/mnt/m/ro", &st) == 0 && (st.st_mode & 07777) == 0755);
	CHECK(chmod("/mnt/m/ro", 0644) == 0);
	CHECK(stat_errno("/mnt/m/ro", &st) == 0 && (st.st_mode & 07777) == 0755);
	CHECK(chmod("/mnt/m/ro", 0555) == 0);
	CHECK(stat_errno("/mnt/m/ro", &st) == 0 && (st.st_mode & 07777) == 0555);
	CHECK(attributes_of("/mnt/m/ro") == 0x21); /* read-only and archive */
	CHECK(chown("/mnt/m/ro", 1000, -1) == -1 && errno == EPERM);
	CHECK(create("/mnt/m/plain") == 0);
	CHECK(attributes_of("/mnt/m/plain") == 0x20);

	/* The root takes only the directory attribute. */
	int root = open("/mnt", O_RDONLY | O_DIRECTORY);
	uint32_t attrs = 0x10;
	CHECK(ioctl(root, FAT_SET_ATTRIBUTES, &attrs) == 0);
	attrs = 0x11;
	CHECK(ioctl(root, FAT_SET_ATTRIBUTES, &attrs) == -1 && errno == EINVAL);
	/* Hidden through the request, kept, and the mode stays. */
	int fd = open("/mnt/m/plain", O_RDONLY);
	attrs = 0x22;
	CHECK(ioctl(fd, FAT_SET_ATTRIBUTES, &attrs) == 0);
	close(fd);
	CHECK(attributes_of("/mnt/m/plain") == 0x22);
	uint32_t id = 0;
	CHECK(ioctl(root, FAT_GET_VOLUME_ID, &id) == 0 && id == 0x1234ABCD);
	CHECK(ioctl(root, 0x7777, &id) == -1 && errno == ENOTTY);
	statfs64_record sf;
	CHECK(call_kernel(CALL_STATFS64, long("/mnt"), sizeof(sf), long(&sf), 0, 0, 0) == 0);
	CHECK(sf.type == 0x4D44 && sf.block_size == 2048 && sf.name_max == 1530);
	CHECK(sf.free_blocks > 0 && sf.free_blocks < sf.blocks);
	/* A directory position that is no entry's. */
	CHECK(lseek(root, 33, SEEK_SET) == 33);
	static char buf[1024];
	CHECK(getdents64(root, buf, sizeof(buf)) == -1 && errno == ENOENT);
	close(root);
	static char mounts[8192];
	if (!CHECK(strstr(check::file_whole("/proc/mounts", mounts, sizeof(mounts)),
			  ",fmask=0022,dmask=0022,codepage=437,iocharset=iso8859-1,"
			  "shortname=mixed,errors=remount-ro")))
		printf("vfat: /proc/mounts:\n%s", mounts);

	/* fallocate: no hole punching or zeroing; keep-size reserves, mode 0 extends. */
	fd = open("/mnt/m/alloc", O_RDWR | O_CREAT, 0644);
	CHECK(fs_volume::fallocate(fd, FALLOC_PUNCH_HOLE | FALLOC_KEEP_SIZE, 0, 4096) ==
	      -EOPNOTSUPP);
	CHECK(fs_volume::fallocate(fd, FALLOC_ZERO_RANGE, 0, 4096) == -EOPNOTSUPP);
	CHECK(fs_volume::fallocate(fd, FALLOC_KEEP_SIZE, 0, 10000) == 0);
	CHECK(fstat64(fd, &st) == 0 && st.st_size == 0 && st.st_blocks >= 20);
	CHECK(write(fd, "data", 4) == 4);
	CHECK(fs_volume::fallocate(fd, 0, 0, 6000) == 0);
	CHECK(fstat64(fd, &st) == 0 && st.st_size == 6000);
	char back[8] = {};
	CHECK(pread64(fd, back, 8, 0) == 8 && !memcmp(back, "data\0\0\0\0", 8));
	close(fd);
	/* Direct I/O past the end falls back to the page cache. */
	fd = open("/mnt/m/direct", O_RDWR | O_CREAT | O_DIRECT, 0644);
	alignas(4096) static char block[4096];
	memset(block, 'd', sizeof(block));
	CHECK(fd >= 0 && write(fd, block, sizeof(block)) == 4096);
	CHECK(pread64(fd, block, sizeof(block), 0) == 4096 && block[4095] == 'd');
	close(fd);
	unmount();

	/* quiet: a refused owner change is a quiet success. */
	CHECK(mount_fat("/dev/tda", "quiet") == 0);
	CHECK(chown("/mnt/m/ro", 1000, -1) == 0);
	CHECK(stat_errno("/mnt/m/ro", &st) == 0 && st.st_uid == 0);
	unmount();
}

/* Renames: replacing, no-replace, exchange, a directory moving, a directory not empty. */
void renames()
{
	CHECK(mount_fat("/dev/tda", nullptr) == 0);
	CHECK(mkdir("/mnt/r", 0755) == 0);
	CHECK(mkdir("/mnt/r/a", 0755) == 0);
	CHECK(mkdir("/mnt/r/b", 0755) == 0);
	CHECK(fs_volume::write_new("/mnt/r/one", "one"));
	CHECK(fs_volume::write_new("/mnt/r/two", "two"));
	constexpr long CALL_RENAMEAT2 = 357;
	constexpr int AT_CWD = -100, NOREPLACE = 1, EXCHANGE = 2;
	CHECK(call_kernel(CALL_RENAMEAT2, AT_CWD, long("/mnt/r/one"), AT_CWD, long("/mnt/r/two"),
			  NOREPLACE, 0) == -EEXIST);
	CHECK(call_kernel(CALL_RENAMEAT2, AT_CWD, long("/mnt/r/one"), AT_CWD, long("/mnt/r/two"),
			  EXCHANGE, 0) == 0);
	CHECK(!strcmp(check::file_text("/mnt/r/one"), "two"));
	CHECK(!strcmp(check::file_text("/mnt/r/two"), "one"));
	CHECK(rename("/mnt/r/one", "/mnt/r/two") == 0);
	CHECK(!strcmp(check::file_text("/mnt/r/two"), "two"));
	CHECK(stat_errno("/mnt/r/one") == ENOENT);
	/* A directory moves with its ".." and one link. */
	struct stat64 a, b, moved;
	CHECK(mkdir("/mnt/r/a/child", 0755) == 0);
	CHECK(stat_errno("/mnt/r/a", &a) == 0 && a.st_nlink == 3);
	CHECK(rename("/mnt/r/a/child", "/mnt/r/b/child") == 0);
	CHECK(stat_errno("/mnt/r/a", &a) == 0 && a.st_nlink == 2);
	CHECK(stat_errno("/mnt/r/b", &b) == 0 && b.st_nlink == 3);
	CHECK(stat_errno("/mnt/r/b/child/..", &moved) == 0 && moved.st_ino == b.st_ino);
	CHECK(rmdir("/mnt/r/b") == -1 && errno == ENOTEMPTY);
	CHECK(rmdir("/mnt/r/b/child") == 0);
	CHECK(rmdir("/mnt/r/b") == 0);
	unmount();
}

struct file_handle {
	uint32_t bytes = sizeof(words);
	int type = 0;
	uint32_t words[8] = {};
};
constexpr int AT_CWD = -100, AT_HANDLE_CONNECTABLE = 0x2;

/* 0, or the error number of name_to_handle_at on path. */
int take_handle(const char *path, int flags, file_handle *h)
{
	int mount_id = 0;
	long ret = call_kernel(CALL_NAME_TO_HANDLE, AT_CWD, long(path), long(h), long(&mount_id),
			       flags, 0);
	return ret < 0 ? int(-ret) : 0;
}

/* 0, or the error number of open_by_handle_at under /mnt; the file's status in *st. */
int open_by(const file_handle &h, int flags, struct stat64 *st = nullptr)
{
	int mfd = open("/mnt", O_RDONLY | O_DIRECTORY);
	long fd = call_kernel(CALL_OPEN_BY_HANDLE, mfd, long(&h), flags, 0, 0, 0);
	int err = fd < 0 ? int(-fd) : 0;
	close(mfd);
	if (fd >= 0) {
		if (st && fstat64(int(fd), st))
			err = errno;
		close(int(fd));
	}
	return err;
}

/* Mount options: refused values, the character sets, nostale handles. */
void options()
{
	CHECK(mount_fat("/dev/tda", "time_offset=1441") == EINVAL);
	CHECK(mount_fat("/dev/tda", "time_offset=-1441") == EINVAL);
	CHECK(mount_fat("/dev/tda", "time_offset=-1440") == 0);
	unmount();
	CHECK(mount_fat("/dev/tda", "no_such_option") == EINVAL);
	/* A table that is not there is asked for as a module; a name that is no table name is not.
	 */
	CHECK(check::write_text("/proc/sys/kernel/modprobe", "/tests/mod/probe.sh"));
	(void)unlink("/tests/mod/probe.out");
	CHECK(mount_fat("/dev/tda", "iocharset=cp850") == EINVAL);
	CHECK(!strcmp(check::file_text("/tests/mod/probe.out"), "-q -- nls_cp850\n"));
	(void)unlink("/tests/mod/probe.out");
	CHECK(mount_fat("/dev/tda", "iocharset=../x") == EINVAL);
	CHECK(mount_fat("/dev/tda", "iocharset=a/b") == EINVAL);
	CHECK(access("/tests/mod/probe.out", F_OK) == -1 && errno == ENOENT);
	CHECK(check::write_text("/proc/sys/kernel/modprobe", "/sbin/modprobe"));
	CHECK(mount_fat("/dev/tda", "codepage=850") == EINVAL);

	/* UTF-8 names; a character the I/O set cannot show. */
	CHECK(mount_fat("/dev/tda", "utf8") == 0);
	CHECK(mkdir("/mnt/u", 0755) == 0);
	CHECK(create("/mnt/u/caf\xc3\xa9.txt") == 0);
	CHECK(create("/mnt/u/\xe2\x82\xac.txt") == 0);
	CHECK(stat_errno("/mnt/u/CAF\xc3\xa9.TXT") == 0);
	CHECK(create("/mnt/u/bad\xc0\x80") == EINVAL);
	unmount();
	CHECK(mount_fat("/dev/tda", nullptr) == 0);
	CHECK(stat_errno("/mnt/u/caf\xe9.txt") == 0); /* ISO 8859-1 */
	CHECK(stat_errno("/mnt/u/?.txt") == 0);
	unmount();
	CHECK(mount_fat("/dev/tda", "uni_xlate") == 0);
	CHECK(stat_errno("/mnt/u/:20ac.txt") == 0);
	CHECK(create("/mnt/u/:00e9x") == 0);
	CHECK(stat_errno("/mnt/u/\xe9x") == 0);
	CHECK(create("/mnt/u/:zz") == EINVAL);
	unmount();

	/* nostale_ro: read-only whatever is asked, and handles that name entries. */
	CHECK(mount_fat("/dev/tda", nullptr) == 0);
	CHECK(mkdir("/mnt/h1", 0755) == 0);
	CHECK(mkdir("/mnt/h1/h2", 0755) == 0);
	CHECK(create("/mnt/h1/doomed") == 0);
	unmount();
	CHECK(mount_fat("/dev/tda", "nfs=nostale_ro") == 0);
	CHECK(create("/mnt/u/new") == EROFS);
	file_handle file, dir, doomed, small;
	CHECK(take_handle("/mnt/d3/file.tar.gz", 0, &file) == 0);
	CHECK(file.type == 0x71 && file.bytes == 12);
	CHECK(open_by(file, O_RDONLY) == 0);
	CHECK(take_handle("/mnt/h1/h2", 0, &dir) == 0 &&
	      take_handle("/mnt/h1/doomed", 0, &doomed) == 0);
	/* With its parent a handle takes 5 words: 4 do not hold it. */
	small.bytes = 16;
	CHECK(take_handle("/mnt/d3/file.tar.gz", AT_HANDLE_CONNECTABLE, &small) == EOVERFLOW &&
	      small.bytes == 20);
	struct stat64 before = {}, after = {};
	CHECK(stat_errno("/mnt/h1/h2", &before) == 0);
	unmount();
	/*
	 * After a remount nothing is cached: the file is built again from its
	 * entry, the directory too and reconnected through its parent, which is
	 * found from the ".." entries. In this mode inode numbers are positions.
	 */
	CHECK(mount_fat("/dev/tda", "nfs=nostale_ro") == 0);
	CHECK(open_by(file, O_RDONLY) == 0);
	CHECK(open_by(dir, O_RDONLY | O_DIRECTORY, &after) == 0 && after.st_ino == before.st_ino);
	unmount();
	/* A handle of a removed file names a free entry: stale. */
	CHECK(mount_fat("/dev/tda", nullptr) == 0);
	CHECK(unlink("/mnt/h1/doomed") == 0);
	unmount();
	CHECK(mount_fat("/dev/tda", "nfs=nostale_ro") == 0);
	CHECK(open_by(doomed, O_RDONLY) == ESTALE);
	unmount();
	file_handle handle;
	/* Default handles: inode number and generation. */
	CHECK(mount_fat("/dev/tda", nullptr) == 0);
	CHECK(take_handle("/mnt/d3/file.tar.gz", 0, &handle) == 0);
	CHECK(handle.type == 1 && handle.bytes == 8);
	unmount();

	/* A read-only remount and back. */
	CHECK(mount_fat("/dev/tda", nullptr) == 0);
	CHECK(mount("/dev/tda", "/mnt", "vfat", MS_RDONLY | 0x20 /* remount */, nullptr) == 0);
	CHECK(create("/mnt/u/ro") == EROFS);
	CHECK(mount("/dev/tda", "/mnt", "vfat", 0x20, nullptr) == 0);
	CHECK(create("/mnt/u/rw") == 0);
	unmount();
}

struct trim_range {
	unsigned long long start, len, minlen;
};
constexpr unsigned long FAT_TRIM = 0xC0185879;

/* Freed clusters discarded on a discard mount; free space trimmed on request. */
void discard()
{
	CHECK(mount_fat("/dev/tda", "discard") == 0);
	static char pattern[65536];
	CHECK(mkdir("/mnt/t", 0755) == 0);
	static const char *const names[] = {"kept", "gone"};
	for (const char *name : names) {
		const char *word = name[0] == 'k' ? "NORVA-KEPT" : "NORVA-DISCARDED";
		for (size_t k = 0; k < sizeof(pattern); k++)
			pattern[k] = word[k % strlen(word)];
		char path[32];
		snprintf(path, sizeof(path), "/mnt/t/%s", name);
		int fd = open(path, O_WRONLY | O_CREAT, 0644);
		CHECK(write(fd, pattern, sizeof(pattern)) == long(sizeof(pattern)));
		CHECK(fs_volume::fsync(fd) == 0);
		close(fd);
	}
	CHECK(unlink("/mnt/t/gone") == 0);
	int root = open("/mnt", O_RDONLY | O_DIRECTORY);
	trim_range r = {0, 100, 0};
	CHECK(ioctl(root, FAT_TRIM, &r) == -1 && errno == EINVAL);
	r = {0, ~0ull, 0};
	CHECK(ioctl(root, FAT_TRIM, &r) == 0 && r.len > 1000000);
	close(root);
	unmount();
	/* A disk that cannot discard: the option is taken with a warning, trim is refused. */
	CHECK(mount_fat("/dev/tdb", "discard") == 0);
	root = open("/mnt", O_RDONLY | O_DIRECTORY);
	r = {0, ~0ull, 0};
	CHECK(ioctl(root, FAT_TRIM, &r) == -1 && errno == EOPNOTSUPP);
	close(root);
	unmount();
	/* flush: files are written back early, the close waits a moment. */
	CHECK(mount_fat("/dev/tda", "flush") == 0);
	CHECK(fs_volume::write_new("/mnt/t/flushed", "flushed"));
	CHECK(!strcmp(check::file_text("/mnt/t/flushed"), "flushed"));
	unmount();
}

/* A used entry after the end marker: listing goes on, a long name cannot be added. */
void end_marker()
{
	CHECK(mount_fat("/dev/tdc", "errors=continue") == 0);
	CHECK(!strcmp(check::file_text("/mnt/B.TXT"), "B.TXT\n"));
	CHECK(create("/mnt/a long name.txt") == EIO);
	CHECK(create("/mnt/C.TXT") == 0); /* one slot fits before the used entry */
	unmount();
	/* Dirty at mount: a warning, and the bit stays. */
	CHECK(mount_fat("/dev/tdd", nullptr) == 0);
	CHECK(create("/mnt/new") == 0);
	unmount();
}

/*
 * A file of one-sector clusters on FAT12, written in odd pieces (its chain
 * crosses 12-bit entries that straddle FAT sectors; judged on the host), and
 * read back. Then the FAT12 root holds its 224 entries and no more.
 */
void fixed_root()
{
	CHECK(mount_fat("/dev/tdb", nullptr) == 0);
	constexpr size_t SIZE = 300000, PIECE = 1000;
	static unsigned char data[SIZE], back[SIZE];
	for (size_t k = 0; k < SIZE; k++)
		data[k] = static_cast<unsigned char>((7 * k + 3) % 251);
	int fd = open("/mnt/F000", O_RDWR | O_CREAT | O_EXCL, 0644);
	bool written = fd >= 0;
	for (size_t at = 0; written && at < SIZE; at += PIECE)
		written = write(fd, data + at, PIECE) == long(PIECE);
	CHECK(written && fs_volume::fsync(fd) == 0);
	CHECK(pread64(fd, back, SIZE, 0) == long(SIZE) && !memcmp(back, data, SIZE));
	if (fd >= 0)
		close(fd);
	char path[32];
	bool all = true;
	for (int n = 1; n < 224; n++) {
		snprintf(path, sizeof(path), "/mnt/F%03d", n);
		all &= create(path) == 0;
	}
	CHECK(all);
	CHECK(create("/mnt/F224") == ENOSPC);
	CHECK(mkdir("/mnt/D", 0755) == -1 && errno == ENOSPC);
	unmount();
}

/* Boot sectors the host patched: each refused with its own message. */
void refused_volumes()
{
	static const char *const devs[] = {"/dev/tda", "/dev/tdb", "/dev/tdc", "/dev/tdd"};
	for (const char *dev : devs)
		if (!CHECK(mount_fat(dev, nullptr, MS_RDONLY) == EINVAL))
			printf("vfat: %s was not refused\n", dev);
}

/* A DOS 1.x floppy mounts only with dos1xfloppy. */
void dos1x()
{
	CHECK(mount_fat("/dev/tda", nullptr, MS_RDONLY) == EINVAL);
	CHECK(mount_fat("/dev/tda", "dos1xfloppy", MS_RDONLY) == 0);
	CHECK(!strcmp(check::file_text("/mnt/HELLO.TXT"), "hello from DOS 1\n"));
	statfs64_record sf;
	CHECK(call_kernel(CALL_STATFS64, long("/mnt"), sizeof(sf), long(&sf), 0, 0, 0) == 0);
	CHECK(sf.block_size == 512);
	unmount();
}

} // namespace

int main(int argc, char **argv, char **)
{
	open_console_descriptors();
	mount_standard_filesystems();
	(void)mkdir("/mnt", 0755);
	const char *mode = argc > 1 ? argv[1] : "";
	if (!strcmp(mode, "refused")) {
		refused_volumes();
	} else if (!strcmp(mode, "dos1x")) {
		dos1x();
	} else {
		names();
		attributes();
		renames();
		options();
		discard();
		end_marker();
		fixed_root();
	}
	check::finish("vfat");
	(void)reboot(REBOOT_GUARD_WORD, REBOOT_GUARD_POWER_OFF, REBOOT_CMD_POWER_OFF, nullptr);
	return 0;
}
