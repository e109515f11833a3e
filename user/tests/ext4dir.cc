/*
 * /tests/ext4dir, the first program of a boot over four ext4 volumes made
 * on the host (tests/ext4/ext4dir_images.py), each mounted read-only with
 * its /expect figures: name lookups through a two-level index and refused
 * long names; hash-ordered listings with 32-bit positions, their end and
 * seeking back to 0; links followed and read right after mounting;
 * "trusted." names hidden from a caller without the administration
 * capability; a linear directory whose damaged block is skipped; an index
 * whose root count is broken still finding every name, and, remounted
 * writable, taking a new name linearly; an entry naming inode 1 refused; an
 * inline directory listed at positions 0, 12, 24.
 */
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "check.h"
#include "fiemap.h"
#include "fs_volume.h"

namespace
{

constexpr long NR_GETXATTR = 212, NR_LISTXATTR = 215, NR_CAPSET = 184, NR_NAME_TO_HANDLE = 345,
	       NR_OPEN_BY_HANDLE = 346;
constexpr int AT_CWD = -100;
constexpr long long EOF_32BIT = 0x7FFFFFFF;

alignas(8) char dirents[4096];
char text[4096];
char path_buf[512];

const char *join(const char *dir, const char *name)
{
	snprintf(path_buf, sizeof(path_buf), "%s/%s", dir, name);
	return path_buf;
}

/* The figure NAME of a volume's /expect, or -1. */
long expect(const char *mnt, const char *name)
{
	int fd = open(join(mnt, "expect"), O_RDONLY);
	if (fd < 0)
		return -1;
	long n = read(fd, text, sizeof(text) - 1);
	close(fd);
	text[n > 0 ? n : 0] = '\0';
	size_t len = strlen(name);
	for (char *line = text; *line;) {
		if (!strncmp(line, name, len) && line[len] == ' ')
			return strtol(line + len + 1, nullptr, 10);
		char *end = strchr(line, '\n');
		if (!end)
			break;
		line = end + 1;
	}
	return -1;
}

bool mount_volume(const char *dev, const char *mnt)
{
	(void)mkdir(mnt, 0755);
	if (mount(dev, mnt, "ext4", MS_RDONLY, nullptr) == 0)
		return true;
	printf("ext4dir: mounting %s: %s\n", dev, strerror(errno));
	return false;
}

struct listing {
	long entries;
	long long last_off;
	int result;
};

/* Lists from the position the descriptor has, in buffers of size bytes. */
listing list_rest(int fd, unsigned size)
{
	listing l = {0, -1, 0};
	int n;
	while ((n = getdents64(fd, dirents, size)) > 0) {
		for (int at = 0; at < n;) {
			auto *d = reinterpret_cast<const dirent64 *>(dirents + at);
			l.entries++;
			l.last_off = d->d_off;
			at += d->d_reclen;
		}
	}
	l.result = n;
	return l;
}

/* The names of the first call from position pos. */
int first_names(int fd, long long pos, const char **names, int max)
{
	static char keep[8][64];
	if (lseek(fd, pos, SEEK_SET) != pos)
		return -1;
	int n = getdents64(fd, dirents, 256), count = 0;
	for (int at = 0; at < n && count < max;) {
		auto *d = reinterpret_cast<const dirent64 *>(dirents + at);
		snprintf(keep[count], sizeof(keep[count]), "%s", d->d_name);
		names[count] = keep[count];
		count++;
		at += d->d_reclen;
	}
	return count;
}

void two_level_index(const char *mnt)
{
	const char *deep = "/mnt/a/deep";
	long names = expect(mnt, "deep");
	CHECK(names > 0);
	/* Every name through the index, and names that are not there. */
	long found = 0;
	char name[256];
	for (long k = 0; k < names; k++) {
		snprintf(
		    name, sizeof(name), "%04ld-%.195s", k,
		    "dddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddd"
		    "dddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddd"
		    "ddddddddddddddddddddddddddddddddddddddddddddd");
		struct stat64 st;
		if (stat64(join(deep, name), &st) == 0)
			found++;
	}
	if (!CHECK(found == names))
		printf("ext4dir: %ld of %ld names found in %s\n", found, names, deep);
	struct stat64 st;
	char long_name[257];
	memset(long_name, 'n', 256);
	long_name[256] = '\0';
	struct {
		int len;
		int error;
	} refusals[] = {{256, ENAMETOOLONG}, {255, ENOENT}, {1, ENOENT}};
	for (const auto &r : refusals) {
		long_name[r.len] = '\0';
		errno = 0;
		bool refused = stat64(join(deep, long_name), &st) == -1 && errno == r.error;
		if (!CHECK(refused))
			printf("ext4dir: a %d-byte name: errno %d, want %d\n", r.len, errno,
			       r.error);
		long_name[r.len] = 'n';
	}
	/* A 32-bit hash-ordered listing: every name, the end at 0x7FFFFFFF. */
	int fd = open(deep, O_RDONLY | O_DIRECTORY);
	if (!CHECK(fd >= 0))
		return;
	listing all = list_rest(fd, 1024);
	CHECK(all.result == 0 && all.entries == names + 2);
	if (!CHECK(all.last_off == EOF_32BIT))
		printf("ext4dir: the listing ended at %llx\n", all.last_off);
	/* Seeking to 0 restarts with "." and ".."; the end position lists nothing more. */
	const char *first[2];
	CHECK(first_names(fd, 0, first, 2) == 2 && !strcmp(first[0], ".") &&
	      !strcmp(first[1], ".."));
	CHECK(lseek(fd, EOF_32BIT, SEEK_SET) == EOF_32BIT);
	CHECK(getdents64(fd, dirents, sizeof(dirents)) == 0);
	close(fd);
}

void links_after_mount()
{
	/* A block link read at once after mounting, then a fast link followed. */
	char buf[256];
	char want[128] = "";
	for (int k = 0; k < 50; k++)
		strcat(want, "./");
	strcat(want, "target");
	long n = readlink("/mnt/a/block-link", buf, sizeof(buf));
	CHECK(n == long(strlen(want)) && !memcmp(buf, want, size_t(n)));
	n = readlink("/mnt/a/fast-link", buf, sizeof(buf));
	CHECK(n == 6 && !memcmp(buf, "target", 6));
	const char *const links[] = {"/mnt/a/fast-link", "/mnt/a/block-link"};
	for (const char *link : links) {
		int fd = open(link, O_RDONLY);
		if (!CHECK(fd >= 0))
			continue;
		CHECK(read(fd, buf, sizeof(buf)) == 16 && !memcmp(buf, "the link target\n", 16));
		close(fd);
	}
}

bool names_trusted(const char *path)
{
	char names[512];
	long n = call_kernel(NR_LISTXATTR, long(path), long(names), sizeof(names), 0, 0, 0);
	bool trusted = false;
	for (long at = 0; at < n; at += long(strlen(names + at)) + 1)
		trusted = trusted || !strcmp(names + at, "trusted.t");
	return trusted;
}

bool names_attr(const char *path, const char *name)
{
	char names[512];
	long n = call_kernel(NR_LISTXATTR, long(path), long(names), sizeof(names), 0, 0, 0);
	for (long at = 0; at < n; at += long(strlen(names + at)) + 1)
		if (!strcmp(names + at, name))
			return true;
	return false;
}

void attribute_namespaces()
{
	const char *file = "/mnt/a/attrs";
	char buf[64];
	CHECK(call_kernel(NR_GETXATTR, long(file), long("user.u"), long(buf), sizeof(buf), 0, 0) ==
	      5);
	CHECK(call_kernel(NR_GETXATTR, long(file), long("trusted.t"), long(buf), sizeof(buf), 0,
			  0) == 10);
	/* Labels are not served here: neither read nor listed. */
	CHECK(call_kernel(NR_GETXATTR, long(file), long("security.s"), long(buf), sizeof(buf), 0,
			  0) == -EOPNOTSUPP);
	CHECK(!names_attr(file, "security.s"));
	CHECK(names_attr(file, "user.u") && names_trusted(file));
	CHECK(call_kernel(NR_GETXATTR, long(file), long("user.none"), long(buf), sizeof(buf), 0,
			  0) == -ENODATA);
	/* Without capability 21 "trusted." is neither listed nor read. */
	pid_t child = fork();
	if (child == 0) {
		uint32_t header[2] = {0x20080522, 0};
		uint32_t caps[6] = {~(1u << 21), ~(1u << 21), 0, 0, 0, 0};
		if (call_kernel(NR_CAPSET, long(header), long(caps), 0, 0, 0, 0) != 0)
			_exit(3);
		bool ok = names_attr(file, "user.u") && !names_trusted(file) &&
			  call_kernel(NR_GETXATTR, long(file), long("trusted.t"), long(buf),
				      sizeof(buf), 0, 0) < 0;
		_exit(ok ? 0 : 1);
	}
	int status = -1;
	CHECK(child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status) &&
	      WEXITSTATUS(status) == 0);
}

struct file_handle {
	uint32_t bytes = sizeof(words);
	int type = 0;
	uint32_t words[8] = {};
};

/*
 * A directory's handle opened again after the dentry cache was dropped:
 * its path is reconnected through the ".." entries.
 */
void handles()
{
	file_handle h;
	int mount_id = 0;
	CHECK(call_kernel(NR_NAME_TO_HANDLE, AT_CWD, long("/mnt/a/deep"), long(&h), long(&mount_id),
			  0, 0) == 0);
	struct stat64 want, got;
	CHECK(stat64("/mnt/a/deep", &want) == 0);
	(void)mkdir("/proc", 0555);
	(void)mount("proc", "/proc", "proc", 0, nullptr);
	CHECK(check::write_text("/proc/sys/vm/drop_caches", "2"));
	int mfd = open("/mnt/a", O_RDONLY | O_DIRECTORY);
	long fd = call_kernel(NR_OPEN_BY_HANDLE, mfd, long(&h), O_RDONLY | O_DIRECTORY, 0, 0, 0);
	if (CHECK(fd >= 0)) {
		CHECK(fstat64(int(fd), &got) == 0 && got.st_ino == want.st_ino);
		close(int(fd));
	}
	close(mfd);
	/* A handle whose generation is wrong is stale. */
	h.words[1] ^= 1;
	mfd = open("/mnt/a", O_RDONLY | O_DIRECTORY);
	CHECK(call_kernel(NR_OPEN_BY_HANDLE, mfd, long(&h), O_RDONLY, 0, 0, 0) == -ESTALE);
	close(mfd);
}

void damaged_linear_block(const char *mnt)
{
	long names = expect(mnt, "lin"), lost = expect(mnt, "lost");
	CHECK(names > 0 && lost > 0);
	int fd = open("/mnt/b/lin", O_RDONLY | O_DIRECTORY);
	if (!CHECK(fd >= 0))
		return;
	listing l = list_rest(fd, 512);
	if (!CHECK(l.result == 0 && l.entries == names + 2 - lost))
		printf("ext4dir: the damaged directory listed %ld, want %ld\n", l.entries,
		       names + 2 - lost);
	close(fd);
}

void broken_index(const char *mnt)
{
	long names = expect(mnt, "big");
	CHECK(names > 0);
	long found = 0;
	char name[64];
	for (long k = 0; k < names; k++) {
		snprintf(name, sizeof(name), "/mnt/c/big/indexed-name-%04ld", k);
		struct stat64 st;
		if (stat64(name, &st) == 0)
			found++;
	}
	if (!CHECK(found == names))
		printf("ext4dir: %ld of %ld names found past the broken index\n", found, names);
	struct stat64 st;
	errno = 0;
	CHECK(stat64("/mnt/c/big/indexed-name-x", &st) == -1 && errno == ENOENT);
	/* An entry that names inode 1 is corruption. */
	errno = 0;
	CHECK(stat64("/mnt/c/bad", &st) == -1 && errno == EUCLEAN);
	CHECK(stat64("/mnt/c/expect", &st) == 0);
}

/*
 * Adding to the broken index of tdc (no checksums), writable: the index is dropped and the
 * name added to the linear directory; old and new names are all found afterwards.
 */
void add_past_broken_index(const char *mnt, long names)
{
	constexpr unsigned long MS_REMOUNT = 0x20ul;
	if (!CHECK(mount("/dev/tdc", mnt, "ext4", MS_REMOUNT, nullptr) == 0))
		return;
	CHECK(fs_volume::write_new("/mnt/c/big/added-past-the-index", "added\n"));
	struct stat64 st;
	CHECK(stat64("/mnt/c/big/added-past-the-index", &st) == 0);
	long found = 0;
	char name[64];
	for (long k = 0; k < names; k++) {
		snprintf(name, sizeof(name), "/mnt/c/big/indexed-name-%04ld", k);
		found += stat64(name, &st) == 0;
	}
	CHECK(found == names);
}

constexpr unsigned EXTENT_LAST = 0x1, EXTENT_NOT_ALIGNED = 0x100, EXTENT_DATA_INLINE = 0x200;

/* An inline file: its bytes read, its one inline extent reported, no data past its end. */
void inline_file(const char *mnt)
{
	int fd = open("/mnt/d/small", O_RDONLY);
	if (!CHECK(fd >= 0))
		return;
	unsigned char buf[128];
	bool same = read(fd, buf, sizeof(buf)) == 100;
	for (int k = 0; k < 100; k++)
		same = same && buf[k] == k;
	CHECK(same);
	fiemap_request_record<4> req = {};
	req.h.length = ~0ull;
	req.h.count = 4;
	CHECK(ioctl(fd, FS_IOC_FIEMAP, &req) == 0 && req.h.mapped == 1);
	const fiemap_extent &e = req.e[0];
	CHECK(e.logical == 0 && e.length == 100 &&
	      e.physical == (unsigned long long)expect(mnt, "small_at") &&
	      e.flags == (EXTENT_LAST | EXTENT_NOT_ALIGNED | EXTENT_DATA_INLINE));
	CHECK(lseek(fd, 0, 3) == 0);   /* SEEK_DATA */
	CHECK(lseek(fd, 0, 4) == 100); /* SEEK_HOLE */
	close(fd);
}

void inline_directory()
{
	int fd = open("/mnt/d/idir", O_RDONLY | O_DIRECTORY);
	if (!CHECK(fd >= 0))
		return;
	int n = getdents64(fd, dirents, sizeof(dirents));
	long long offs[8];
	const char *names[8];
	int count = 0;
	for (int at = 0; at < n && count < 8;) {
		auto *d = reinterpret_cast<const dirent64 *>(dirents + at);
		offs[count] = d->d_off;
		names[count] = d->d_name;
		count++;
		at += d->d_reclen;
	}
	/* Each entry's d_off is where the next one starts: ".." at 12, the records from 24. */
	CHECK(count == 4 && !strcmp(names[0], ".") && offs[0] == 12 && !strcmp(names[1], "..") &&
	      offs[1] == 24 && !strcmp(names[2], "f1") && !strcmp(names[3], "f2"));
	const char *again[2];
	CHECK(first_names(fd, 12, again, 2) == 2 && !strcmp(again[0], "..") &&
	      !strcmp(again[1], "f1"));
	close(fd);
}

} // namespace

int main(int, char **, char **)
{
	open_console_descriptors();
	(void)mkdir("/mnt", 0755);
	if (CHECK(mount_volume("/dev/tda", "/mnt/a"))) {
		links_after_mount();
		two_level_index("/mnt/a");
		attribute_namespaces();
		handles();
		CHECK(umount2("/mnt/a", 0) == 0);
	}
	if (CHECK(mount_volume("/dev/tdb", "/mnt/b"))) {
		damaged_linear_block("/mnt/b");
		CHECK(umount2("/mnt/b", 0) == 0);
	}
	if (CHECK(mount_volume("/dev/tdc", "/mnt/c"))) {
		broken_index("/mnt/c");
		add_past_broken_index("/mnt/c", expect("/mnt/c", "big"));
		CHECK(umount2("/mnt/c", 0) == 0);
	}
	if (CHECK(mount_volume("/dev/tdd", "/mnt/d"))) {
		inline_directory();
		inline_file("/mnt/d");
		CHECK(umount2("/mnt/d", 0) == 0);
	}
	check::finish("ext4dir");
	(void)reboot(REBOOT_GUARD_WORD, REBOOT_GUARD_POWER_OFF, REBOOT_CMD_POWER_OFF, nullptr);
	return 0;
}
