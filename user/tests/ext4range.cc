/*
 * /tests/ext4range, the first program of a boot over a fresh ext4 volume of
 * 1 KiB blocks (tests/ext4range/ext4range_check.py makes it and judges it
 * afterwards): ranges collapsed out of files and holes inserted into them,
 * in one extent, inside an extent and over a tree with a leaf, each call
 * checked against a copy of the expected contents and size; the refused
 * requests; everything read back after a remount.
 */
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "check.h"
#include "fs_volume.h"

namespace
{

constexpr int KEEP_SIZE = 0x1, PUNCH_HOLE = 0x2, COLLAPSE = 0x8, ZERO_RANGE = 0x10, INSERT = 0x20;
constexpr long KB = 1024, MAX = 208 * KB;

/* A file and the contents it should have. */
struct model {
	const char *path;
	long size;
	unsigned char want[MAX];
};

model plain{"/mnt/plain", 0, {}}, tree{"/mnt/tree", 0, {}}, front{"/mnt/front", 0, {}},
    wide{"/mnt/wide", 0, {}};
unsigned char got[MAX];

unsigned char pattern(const char *path, long k)
{
	return static_cast<unsigned char>((k / KB * 7 + k % 251 + strlen(path)) % 255 + 1);
}

/* Whether the file holds exactly what its model says. */
bool matches(const model &m)
{
	int fd = open(m.path, O_RDONLY);
	if (fd < 0)
		return false;
	struct stat64 st;
	bool ok = fstat64(fd, &st) == 0 && st.st_size == m.size && read(fd, got, MAX) == m.size &&
		  !memcmp(got, m.want, size_t(m.size));
	close(fd);
	if (!ok) {
		long k = 0;
		while (k < m.size && got[k] == m.want[k])
			k++;
		printf("ext4range: %s differs from its expected %ld bytes (size %lld) at %ld: %d, "
		       "want %d\n",
		       m.path, m.size, st.st_size, k, got[k], m.want[k]);
	}
	return ok;
}

/* Writes the pattern over [0, size), every other KiB block only when sparse. */
bool make(model &m, long size, bool sparse, bool sync)
{
	int fd = open(m.path, O_RDWR | O_CREAT | O_TRUNC, 0644);
	if (fd < 0)
		return false;
	memset(m.want, 0, sizeof(m.want));
	bool ok = fs_volume::ftruncate(fd, size) == 0;
	for (long at = 0; at < size; at += KB) {
		if (sparse && (at / KB) % 2)
			continue;
		for (long k = at; k < at + KB; k++)
			m.want[k] = pattern(m.path, k);
		ok &= fs_volume::pwrite(fd, m.want + at, KB, at) == KB;
	}
	m.size = size;
	if (sync)
		ok &= fs_volume::fsync(fd) == 0;
	return close(fd) == 0 && ok;
}

/* A request on the file; on success the model follows it. */
long apply(model &m, int mode, long offset, long len)
{
	int fd = open(m.path, O_RDWR);
	if (fd < 0)
		return -errno;
	long r = fs_volume::fallocate(fd, mode, offset, len);
	close(fd);
	if (r)
		return r;
	if (mode == COLLAPSE) {
		memmove(m.want + offset, m.want + offset + len, size_t(m.size - offset - len));
		m.size -= len;
		memset(m.want + m.size, 0, size_t(len));
	} else if (mode == INSERT) {
		memmove(m.want + offset + len, m.want + offset, size_t(m.size - offset));
		memset(m.want + offset, 0, size_t(len));
		m.size += len;
	}
	return 0;
}

long blocks_of(const char *path)
{
	struct stat64 st;
	return stat64(path, &st) == 0 ? long(st.st_blocks) : -1;
}

/*
 * Collapse and insert over one extent, inside extents, over a tree with a
 * leaf (24 one-block extents, half the blocks holes) and over one with two
 * leaves (100 such extents; the second leaf's index key moves), data still
 * delayed or already written; collapse frees the blocks it removes.
 */
void shifts()
{
	CHECK(make(plain, 64 * KB, false, false));
	struct {
		model *m;
		int mode;
		long offset, len;
		long blocks; /* st_blocks after it: data blocks and the leaf, 2 per KiB */
	} const cases[] = {
	    {&plain, COLLAPSE, 4 * KB, 4 * KB, 120},  /* from delayed data */
	    {&plain, COLLAPSE, 0, 3 * KB, 114},       /* the front: the rest moves to block 0 */
	    {&plain, INSERT, 5 * KB, 3 * KB, 114},    /* inside the extent: it is cut in two */
	    {&plain, COLLAPSE, 5 * KB, 3 * KB, 114},  /* the hole again */
	    {&plain, COLLAPSE, 50 * KB, 6 * KB, 102}, /* up to one block before the end */
	    {&tree, COLLAPSE, 6 * KB, 4 * KB, 46},    /* across holes and extents in a leaf */
	    {&tree, INSERT, 0, 2 * KB, 46},           /* every extent and the index move */
	    {&tree, INSERT, 13 * KB, KB, 46},         /* at a hole */
	    {&tree, COLLAPSE, 1 * KB, 20 * KB, 28},   /* most of the leaf goes */
	    {&front, INSERT, 0, KB, 16},              /* one block at 0 of a one-extent file */
	    {&wide, COLLAPSE, 10 * KB, 2 * KB, 202},  /* both leaves move */
	    {&wide, INSERT, 0, KB, 202},
	    {&wide, INSERT, 190 * KB, 3 * KB, 202}, /* the second leaf only */
	};
	CHECK(make(tree, 48 * KB, true, true) && blocks_of(tree.path) == 2 * (24 + 1));
	CHECK(make(front, 8 * KB, false, true));
	CHECK(make(wide, 200 * KB, true, true) && blocks_of(wide.path) == 2 * (100 + 2));
	for (const auto &c : cases) {
		long r = apply(*c.m, c.mode, c.offset, c.len);
		if (!CHECK(r == 0))
			printf("ext4range: %s %#x %ld+%ld: %ld\n", c.m->path, c.mode, c.offset,
			       c.len, r);
		CHECK(matches(*c.m));
		long blocks = blocks_of(c.m->path);
		if (!CHECK(blocks == c.blocks))
			printf("ext4range: %s after %#x %ld+%ld: %ld blocks, want %ld\n", c.m->path,
			       c.mode, c.offset, c.len, blocks, c.blocks);
	}
}

/* Requests refused before any change. */
void refused()
{
	long size = plain.size;
	struct {
		int mode;
		long offset, len, error;
	} const cases[] = {
	    {COLLAPSE, size - 2 * KB, 2 * KB, -EINVAL}, /* reaching the end */
	    {COLLAPSE, size - KB, 4 * KB, -EINVAL},     /* past the end */
	    {COLLAPSE, 100, KB, -EINVAL},               /* unaligned offset */
	    {COLLAPSE, KB, 1000, -EINVAL},              /* unaligned length */
	    {COLLAPSE | KEEP_SIZE, KB, KB, -EOPNOTSUPP},
	    {INSERT, size, KB, -EINVAL}, /* at the end */
	    {INSERT, KB + 1, KB, -EINVAL},
	    {INSERT, KB, 512, -EINVAL},
	    {INSERT | KEEP_SIZE, KB, KB, -EOPNOTSUPP},
	    {INSERT, 0, 0, -EINVAL},
	    {COLLAPSE | INSERT, 0, KB, -EOPNOTSUPP},
	    {ZERO_RANGE, 0, KB, -EOPNOTSUPP}, /* needs unwritten extents */
	    {0x4 | PUNCH_HOLE | KEEP_SIZE, 0, KB, -EOPNOTSUPP},
	};
	for (const auto &c : cases) {
		long r = apply(plain, c.mode, c.offset, c.len);
		if (!CHECK(r == c.error))
			printf("ext4range: %#x %ld+%ld: %ld, want %ld\n", c.mode, c.offset, c.len,
			       r, c.error);
	}
	CHECK(matches(plain));
	int ro = open(plain.path, O_RDONLY);
	CHECK(ro >= 0 && fs_volume::fallocate(ro, COLLAPSE, 0, KB) == -EBADF);
	close(ro);
	CHECK(matches(plain));
}

} // namespace

int main(int, char **, char **)
{
	open_console_descriptors();
	const char *type = fs_volume::mount_rw();
	if (CHECK(type && !strcmp(type, "ext4"))) {
		shifts();
		refused();
		CHECK(umount2("/mnt", 0) == 0);
		type = fs_volume::mount_rw();
		if (CHECK(type && !strcmp(type, "ext4"))) {
			CHECK(matches(plain) && matches(tree) && matches(front) && matches(wide));
			CHECK(umount2("/mnt", 0) == 0);
		}
	}
	check::finish("ext4range");
	(void)reboot(REBOOT_GUARD_WORD, REBOOT_GUARD_POWER_OFF, REBOOT_CMD_POWER_OFF, nullptr);
	return 0;
}
