/*
 * /tests/ext4inline, the first program of a boot over a fresh ext4 volume
 * with inline data, 4 KiB blocks and 256-byte inodes (at most 128 bytes
 * inline; tests/ext4inline/ext4inline_check.py makes it and judges it
 * afterwards): small files are written into their inodes, grow there while
 * they fit, move to a block when a write or a truncation outgrows the inode,
 * shrink in place, keep other attributes beside their data, and read back
 * after a remount; directories start inline, take names inside the inode
 * while they fit and move to a block when they do not, when a name is
 * removed or when their parent changes.
 */
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "check.h"
#include "fs_volume.h"

namespace
{

constexpr long NR_SETXATTR = 209, NR_GETXATTR = 212;

/* Whether path holds exactly want (n bytes). */
bool reads(const char *path, const char *want, long n)
{
	static char buf[8192];
	int fd = open(path, O_RDONLY);
	if (fd < 0)
		return false;
	long got = read(fd, buf, sizeof(buf));
	close(fd);
	return got == n && !memcmp(buf, want, size_t(n));
}

bool write_at(const char *path, const char *text, long n, long long pos, int flags = 0)
{
	int fd = open(path, O_WRONLY | O_CREAT | flags, 0644);
	if (fd < 0)
		return false;
	bool ok = (flags & O_APPEND) ? write(fd, text, size_t(n)) == n
				     : fs_volume::pwrite(fd, text, n, pos) == n;
	return close(fd) == 0 && ok;
}

long truncate_to(const char *path, long size)
{
	int fd = open(path, O_WRONLY);
	long r = fd < 0 ? -errno : fs_volume::ftruncate(fd, size);
	close(fd);
	return r;
}

char big[8192], want[8192];

void fill(char *p, long n, char c)
{
	for (long k = 0; k < n; k++)
		p[k] = char(c + k % 23);
}

/*
 * Writes: 8 bytes stay in the block area (an empty "data" value), 100 bytes take a 40-byte
 * value, an append to 120 stays inline and a write at 200 moves the file to a block (120
 * bytes, a gap of zeros, one byte); a first write of 300 bytes never goes inline; an
 * overwrite inside an inline file reads back at once (the cached page follows); O_APPEND.
 */
void writes()
{
	CHECK(write_at("/mnt/eight", "inline!\n", 8, 0) && reads("/mnt/eight", "inline!\n", 8));
	fill(big, 100, 'a');
	CHECK(write_at("/mnt/hundred", big, 100, 0) && reads("/mnt/hundred", big, 100));
	fill(big, 120, 'b');
	CHECK(write_at("/mnt/grows", big, 100, 0) && write_at("/mnt/grows", big + 100, 20, 100) &&
	      reads("/mnt/grows", big, 120));
	memcpy(want, big, 120);
	memset(want + 120, 0, 80);
	want[200] = 'Z';
	CHECK(write_at("/mnt/grows", "Z", 1, 200) && reads("/mnt/grows", want, 201));
	fill(big, 300, 'c');
	CHECK(write_at("/mnt/large", big, 300, 0) && reads("/mnt/large", big, 300));
	fill(want, 50, 'd');
	CHECK(write_at("/mnt/over", want, 50, 0) && reads("/mnt/over", want, 50));
	memcpy(want + 10, "XYZ", 3);
	CHECK(write_at("/mnt/over", "XYZ", 3, 10) && reads("/mnt/over", want, 50));
	CHECK(write_at("/mnt/over", "tail", 4, 0, O_APPEND));
	memcpy(want + 50, "tail", 4);
	CHECK(reads("/mnt/over", want, 54));
}

/*
 * A write whose source runs into an unmapped page stops there: the bytes before it are
 * written into the inode, nothing past them stays (the size is theirs), and a later write
 * behind them still fits inline.
 */
void short_copy()
{
	char *p = static_cast<char *>(
	    mmap(nullptr, 8192, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
	if (!CHECK(p != MAP_FAILED && munmap(p + 4096, 4096) == 0))
		return;
	char *src = p + 4096 - 20;
	fill(src, 20, 's');
	int fd = open("/mnt/short", O_WRONLY | O_CREAT | O_TRUNC, 0644);
	long r = fd >= 0 ? write(fd, src, 50) : -1;
	if (!CHECK(r == 20))
		printf("ext4inline: short copy wrote %ld\n", r);
	CHECK(fd >= 0 && close(fd) == 0 && reads("/mnt/short", src, 20));
	memcpy(want, src, 20);
	memcpy(want + 20, "more", 4);
	CHECK(write_at("/mnt/short", "more", 4, 20) && reads("/mnt/short", want, 24));
	CHECK(munmap(p, 4096) == 0);
}

/*
 * A shared mapping of an inline file written through: the file leaves the inode for a block
 * (the host sees its extents) and keeps the bytes written through the mapping, also after
 * the remount.
 */
void mapped_write()
{
	fill(want, 40, 'm');
	CHECK(write_at("/mnt/mapped", want, 40, 0) && reads("/mnt/mapped", want, 40));
	int fd = open("/mnt/mapped", O_RDWR);
	void *p =
	    fd >= 0 ? mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0) : MAP_FAILED;
	if (CHECK(p != MAP_FAILED)) {
		memcpy(static_cast<char *>(p) + 5, "MAPPED", 6);
		CHECK(munmap(p, 4096) == 0);
	}
	CHECK(fd >= 0 && fs_volume::fsync(fd) == 0 && close(fd) == 0);
	memcpy(want + 5, "MAPPED", 6);
	CHECK(reads("/mnt/mapped", want, 40));
}

/*
 * A full volume: a write that outgrows the inode finds no block for the data, fails with
 * ENOSPC, and the file keeps its inline data as it was.
 */
void full_volume()
{
	fill(want, 30, 'k');
	CHECK(write_at("/mnt/kept", want, 30, 0));
	int fd = open("/mnt/filler", O_WRONLY | O_CREAT | O_TRUNC, 0644);
	static char chunk[65536];
	long r = 0;
	while (fd >= 0 && (r = write(fd, chunk, sizeof(chunk))) > 0) {
	}
	CHECK(fd >= 0 && r < 0 && errno == ENOSPC);
	/* Whatever delayed data still needs a block goes out, so that none is left free. */
	(void)fs_volume::fsync(fd);
	while (fd >= 0 && write(fd, chunk, 4096) > 0) {
	}
	CHECK(fd >= 0 && close(fd) == 0);
	fd = open("/mnt/kept", O_WRONLY);
	CHECK(fd >= 0 && fs_volume::pwrite(fd, "far", 3, 4000) == -ENOSPC && close(fd) == 0);
	CHECK(reads("/mnt/kept", want, 30));
	CHECK(unlink("/mnt/filler") == 0);
}

/*
 * Truncation: 100 → 30 stays inline with an empty value; 30 → 90 grows inline with zeros;
 * 90 → 5000 moves it to a block; a user attribute sits beside inline data and both read
 * back; removing the file frees its inode.
 */
void truncation_and_attributes()
{
	fill(want, 100, 'e');
	CHECK(write_at("/mnt/cut", want, 100, 0));
	CHECK(truncate_to("/mnt/cut", 30) == 0 && reads("/mnt/cut", want, 30));
	memset(want + 30, 0, 60);
	CHECK(truncate_to("/mnt/cut", 90) == 0 && reads("/mnt/cut", want, 90));
	CHECK(write_at("/mnt/moved", want, 90, 0) && truncate_to("/mnt/moved", 5000) == 0);
	memset(want + 90, 0, 5000 - 90);
	CHECK(reads("/mnt/moved", want, 5000));
	CHECK(call_kernel(NR_SETXATTR, long("/mnt/hundred"), long("user.tag"), long("tagged"), 6, 0,
			  0) == 0);
	char tag[16] = {};
	fill(big, 100, 'a');
	CHECK(call_kernel(NR_GETXATTR, long("/mnt/hundred"), long("user.tag"), long(tag),
			  sizeof(tag), 0, 0) == 6 &&
	      !memcmp(tag, "tagged", 6) && reads("/mnt/hundred", big, 100));
	CHECK(write_at("/mnt/gone", "short-lived", 11, 0) && unlink("/mnt/gone") == 0);
	/* A write into a hole below the size of a file in blocks: the block allocated at
	 * write-back still counts in the inode (e2fsck checks the count). */
	fill(big, 300, 'f');
	CHECK(write_at("/mnt/later", big, 300, 0) && truncate_to("/mnt/later", 9000) == 0 &&
	      write_at("/mnt/later", big, 100, 8000));
}

/* The names of a directory other than "." and "..", sorted and joined by spaces. */
const char *names_of(const char *path)
{
	static char out[512], piece[2048];
	char found[32][64];
	int n = 0;
	int fd = open(path, O_RDONLY | O_DIRECTORY);
	if (fd < 0)
		return "?";
	for (;;) {
		int got = getdents64(fd, piece, sizeof(piece));
		if (got <= 0)
			break;
		for (int at = 0; at < got;) {
			auto *d = reinterpret_cast<dirent64 *>(piece + at);
			if (strcmp(d->d_name, ".") && strcmp(d->d_name, "..") && n < 32)
				snprintf(found[n++], sizeof(found[0]), "%s", d->d_name);
			at += d->d_reclen;
		}
	}
	close(fd);
	for (int a = 1; a < n; a++)
		for (int b = a; b > 0 && strcmp(found[b - 1], found[b]) > 0; b--) {
			char t[64];
			memcpy(t, found[b], sizeof(t));
			memcpy(found[b], found[b - 1], sizeof(t));
			memcpy(found[b - 1], t, sizeof(t));
		}
	out[0] = 0;
	for (int k = 0; k < n; k++)
		snprintf(out + strlen(out), sizeof(out) - strlen(out), "%s%s", k ? " " : "",
			 found[k]);
	return out;
}

long size_of(const char *path)
{
	struct stat64 st;
	return stat64(path, &st) == 0 ? long(st.st_size) : -1;
}

/* Adds the files nFIRST .. nLAST to dir (names of 2 bytes: 12-byte records). */
bool add_names(const char *dir, int first, int last)
{
	char path[64];
	bool ok = true;
	for (int k = first; k <= last; k++) {
		snprintf(path, sizeof(path), "%s/n%d", dir, k);
		ok = fs_volume::write_new(path, "n\n") && ok;
	}
	return ok;
}

/*
 * Inline directories: a new name in /idir (made on the host) stays inside the inode, and so
 * does a rename inside it; removing a name from /idir2 leaves it inline; /idir3 moved into
 * /dest (both inline) gets its ".." changed inside the inode and /dest its new name inline; the
 * empty inline /empty is removed. A new directory starts inline (60 bytes: the parent and 56
 * bytes of records, four 12-byte ones); the fifth name opens the attribute area (128 bytes in
 * all, five more records); the tenth moves it to a block with its nine names. Names removed
 * from either area of /made2 (the first record of the block area, one of the value's) free
 * room that a new name takes, still inline.
 */
void directories()
{
	CHECK(!strcmp(names_of("/mnt/idir"), "a b"));
	CHECK(fs_volume::write_new("/mnt/idir/new", "new\n"));
	CHECK(!strcmp(names_of("/mnt/idir"), "a b new") && reads("/mnt/idir/a", "alpha\n", 6));
	CHECK(size_of("/mnt/idir") == 60);
	CHECK(rename("/mnt/idir/b", "/mnt/idir/bb") == 0 && reads("/mnt/idir/bb", "beta\n", 5));
	CHECK(!strcmp(names_of("/mnt/idir"), "a bb new") && size_of("/mnt/idir") == 60);
	CHECK(unlink("/mnt/idir2/y") == 0 && !strcmp(names_of("/mnt/idir2"), "x z"));
	CHECK(size_of("/mnt/idir2") == 60 && unlink("/mnt/idir2/y") < 0 && errno == ENOENT);
	CHECK(rename("/mnt/idir3", "/mnt/dest/idir3") == 0 && size_of("/mnt/dest/idir3") == 60);
	struct stat64 up, dest;
	CHECK(stat64("/mnt/dest/idir3/..", &up) == 0 && stat64("/mnt/dest", &dest) == 0 &&
	      up.st_ino == dest.st_ino && reads("/mnt/dest/idir3/q", "queue\n", 6));
	CHECK(stat64("/mnt/dest", &dest) == 0 && dest.st_nlink == 3);
	CHECK(!strcmp(names_of("/mnt/dest"), "d idir3"));
	CHECK(rmdir("/mnt/empty") == 0);

	CHECK(mkdir("/mnt/made", 0755) == 0 && size_of("/mnt/made") == 60);
	CHECK(!strcmp(names_of("/mnt/made"), ""));
	CHECK(add_names("/mnt/made", 0, 3) && size_of("/mnt/made") == 60);
	CHECK(add_names("/mnt/made", 4, 4) && size_of("/mnt/made") == 128);
	CHECK(add_names("/mnt/made", 5, 8) && size_of("/mnt/made") == 128);
	CHECK(!strcmp(names_of("/mnt/made"), "n0 n1 n2 n3 n4 n5 n6 n7 n8"));
	CHECK(open("/mnt/made/n0", O_WRONLY | O_CREAT | O_EXCL, 0644) < 0 && errno == EEXIST);
	CHECK(add_names("/mnt/made", 9, 9) && size_of("/mnt/made") == 4096);
	CHECK(!strcmp(names_of("/mnt/made"), "n0 n1 n2 n3 n4 n5 n6 n7 n8 n9"));
	CHECK(reads("/mnt/made/n4", "n\n", 2) && reads("/mnt/made/n9", "n\n", 2));
	/* Special files: type and device number kept. */
	CHECK(mkdir("/mnt/special", 0755) == 0);
	CHECK(mknod("/mnt/special/fifo", S_IFIFO | 0600, 0) == 0);
	CHECK(mknod("/mnt/special/chr", S_IFCHR | 0600, (3u & 0xff) | (1u << 8)) == 0);
	CHECK(mknod("/mnt/special/fifo", S_IFIFO | 0600, 0) < 0 && errno == EEXIST);
	/* A directory made inside a new inline one is inline too; the parent counts its link. */
	CHECK(mkdir("/mnt/made2", 0755) == 0 && add_names("/mnt/made2", 0, 4));
	CHECK(mkdir("/mnt/made2/n5", 0700) == 0 && size_of("/mnt/made2/n5") == 60);
	struct stat64 st;
	CHECK(stat64("/mnt/made2", &st) == 0 && st.st_nlink == 3 && st.st_size == 128);
	CHECK(stat64("/mnt/made2/n5/..", &st) == 0 && stat64("/mnt/made2", &dest) == 0 &&
	      st.st_ino == dest.st_ino);
	CHECK(!strcmp(names_of("/mnt/made2"), "n0 n1 n2 n3 n4 n5"));
	CHECK(unlink("/mnt/made2/n0") == 0 && unlink("/mnt/made2/n4") == 0);
	CHECK(!strcmp(names_of("/mnt/made2"), "n1 n2 n3 n5") && size_of("/mnt/made2") == 128);
	CHECK(add_names("/mnt/made2", 7, 7) && size_of("/mnt/made2") == 128);
	CHECK(!strcmp(names_of("/mnt/made2"), "n1 n2 n3 n5 n7") &&
	      reads("/mnt/made2/n3", "n\n", 2));
}

void after_remount()
{
	CHECK(!strcmp(names_of("/mnt/idir"), "a bb new") && !strcmp(names_of("/mnt/idir2"), "x z"));
	CHECK(!strcmp(names_of("/mnt/made"), "n0 n1 n2 n3 n4 n5 n6 n7 n8 n9"));
	CHECK(!strcmp(names_of("/mnt/made2"), "n1 n2 n3 n5 n7") && size_of("/mnt/made2") == 128 &&
	      !strcmp(names_of("/mnt/made2/n5"), ""));
	CHECK(reads("/mnt/dest/idir3/q", "queue\n", 6));
	struct stat64 up, dest;
	CHECK(stat64("/mnt/dest/idir3/..", &up) == 0 && stat64("/mnt/dest", &dest) == 0 &&
	      up.st_ino == dest.st_ino);
	CHECK(reads("/mnt/eight", "inline!\n", 8));
	fill(big, 100, 'a');
	CHECK(reads("/mnt/hundred", big, 100));
	fill(want, 120, 'b');
	memset(want + 120, 0, 80);
	want[200] = 'Z';
	CHECK(reads("/mnt/grows", want, 201));
	fill(want, 30, 'e');
	memset(want + 30, 0, 60);
	CHECK(reads("/mnt/cut", want, 90));
	fill(want, 50, 'd');
	memcpy(want + 10, "XYZ", 3);
	memcpy(want + 50, "tail", 4);
	CHECK(reads("/mnt/over", want, 54));
	fill(want, 40, 'm');
	memcpy(want + 5, "MAPPED", 6);
	CHECK(reads("/mnt/mapped", want, 40));
	fill(want, 30, 'k');
	CHECK(reads("/mnt/kept", want, 30));
	struct stat64 sp;
	CHECK(stat64("/mnt/special/fifo", &sp) == 0 && (sp.st_mode & S_IFMT) == S_IFIFO);
	CHECK(stat64("/mnt/special/chr", &sp) == 0 && (sp.st_mode & S_IFMT) == S_IFCHR &&
	      sp.st_rdev == ((3u & 0xff) | (1u << 8)));
	CHECK(unlink("/mnt/special/fifo") == 0 && stat64("/mnt/special/fifo", &sp) < 0 &&
	      errno == ENOENT);
}

/*
 * With "max_dir_size_kb=4" a directory grows out of the inode into one 4 KiB block and no
 * further: the name that needs a second block is refused with ENOSPC.
 */
void capped_directory()
{
	CHECK(mkdir("/mnt/capped", 0755) == 0);
	char path[64];
	int made = 0, err = 0;
	for (; made < 1000; made++) {
		snprintf(path, sizeof(path), "/mnt/capped/f%03d", made);
		int fd = open(path, O_WRONLY | O_CREAT | O_EXCL, 0644);
		if (fd < 0) {
			err = errno;
			break;
		}
		close(fd);
	}
	CHECK(made > 100 && made < 1000 && err == ENOSPC);
	CHECK(size_of("/mnt/capped") == 4096);
	snprintf(path, sizeof(path), "/mnt/capped/f%03d", made - 1);
	CHECK(reads(path, "", 0));
}

} // namespace

int main(int, char **, char **)
{
	open_console_descriptors();
	const char *type = fs_volume::mount_rw();
	if (CHECK(type && !strcmp(type, "ext4"))) {
		writes();
		short_copy();
		mapped_write();
		full_volume();
		truncation_and_attributes();
		directories();
		CHECK(umount2("/mnt", 0) == 0);
		type = fs_volume::mount_rw();
		if (CHECK(type && !strcmp(type, "ext4"))) {
			after_remount();
			CHECK(umount2("/mnt", 0) == 0);
		}
		type = fs_volume::mount_rw("max_dir_size_kb=4");
		if (CHECK(type && !strcmp(type, "ext4"))) {
			capped_directory();
			CHECK(umount2("/mnt", 0) == 0);
		}
	}
	check::finish("ext4inline");
	(void)reboot(REBOOT_GUARD_WORD, REBOOT_GUARD_POWER_OFF, REBOOT_CMD_POWER_OFF, nullptr);
	return 0;
}
