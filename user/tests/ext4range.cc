/*
 * /tests/ext4range, the first program of a boot over a fresh ext4 volume of
 * 1 KiB blocks (tests/ext4range/ext4range_check.py makes it and judges it
 * afterwards): ranges collapsed out of files and holes inserted into them,
 * in one extent, inside an extent and over a tree with a leaf; preallocated
 * blocks written into, zeroed ranges; extents exchanged between two files;
 * each call checked against a copy of the expected contents and size; the
 * refused requests; holes inserted and collapsed, holes filled, a range punched
 * and the file truncated in a file whose tree the host built two levels deep;
 * everything read back after a remount.
 */
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "check.h"
#include "fs_volume.h"

namespace
{

constexpr int KEEP_SIZE = 0x1, PUNCH_HOLE = 0x2, COLLAPSE = 0x8, ZERO_RANGE = 0x10, INSERT = 0x20,
	      WRITE_ZEROES = 0x80;

long min(long a, long b)
{
	return a < b ? a : b;
}
constexpr long KB = 1024, MAX = 208 * KB;

/* A file and the contents it should have. */
struct model {
	const char *path;
	long size;
	unsigned char want[MAX];
};

model plain{"/mnt/plain", 0, {}}, tree{"/mnt/tree", 0, {}}, front{"/mnt/front", 0, {}},
    wide{"/mnt/wide", 0, {}}, pre{"/mnt/pre", 0, {}}, keep{"/mnt/keep", 0, {}},
    xfer{"/mnt/xfer", 0, {}}, zero{"/mnt/zero", 0, {}}, hole{"/mnt/hole", 0, {}},
    msrc{"/mnt/msrc", 0, {}}, mdon{"/mnt/mdon", 0, {}}, usrc{"/mnt/usrc", 0, {}},
    udon{"/mnt/udon", 0, {}}, nodelay{"/mnt/nodelay", 0, {}}, mapped{"/mnt/mapped", 0, {}},
    mholes{"/mnt/mholes", 0, {}};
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
	} else {
		/* Preallocation, zeroing and punching: zeros where asked, a size grown unless
		 * kept. */
		if (mode & (ZERO_RANGE | PUNCH_HOLE))
			memset(m.want + offset, 0, size_t(min(len, MAX - offset)));
		if (!(mode & KEEP_SIZE) && offset + len > m.size)
			m.size = offset + len;
	}
	return 0;
}

/* Writes len bytes of the pattern at offset, the model following. */
bool write_at(model &m, long offset, long len, bool sync)
{
	int fd = open(m.path, O_RDWR);
	if (fd < 0)
		return false;
	for (long k = offset; k < offset + len; k++)
		m.want[k] = static_cast<unsigned char>(pattern(m.path, k) ^ 0x5A);
	bool ok = fs_volume::pwrite(fd, m.want + offset, size_t(len), offset) == len;
	if (offset + len > m.size)
		m.size = offset + len;
	if (sync)
		ok &= fs_volume::fsync(fd) == 0;
	return close(fd) == 0 && ok;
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

/*
 * Preallocated (unwritten) blocks read as zeros and turn written where data
 * is written into them, whether the data is synced at once or written back
 * later; zero range turns written blocks unwritten between zeroed partial
 * edges. Every step is checked against the model and st_blocks.
 */
void unwritten()
{
	struct step {
		model *m;
		int mode; /* -1: a write of the pattern, -2: the same synced at once */
		long offset, len;
		long blocks;
	} const steps[] = {
	    {&pre, 0, 0, 32 * KB, 64},           /* one unwritten extent, the size follows */
	    {&pre, -1, 5 * KB, KB, 64},          /* written back later: that block converted */
	    {&keep, KEEP_SIZE, 0, 64 * KB, 128}, /* past the size, which stays 0 */
	    {&keep, -2, 10 * KB, 3 * KB, 128},   /* the middle of it becomes written */
	    {&keep, PUNCH_HOLE | KEEP_SIZE, 2 * KB, 2 * KB, 124}, /* inside unwritten blocks */
	    {&keep, KEEP_SIZE, 0, 64 * KB, 130}, /* fills the hole again: a fifth extent, a leaf */
	    {&xfer, 0, 0, 100 * KB, 200},
	    {&xfer, -2, 0, 8 * KB, 200},       /* the front splits off */
	    {&xfer, -2, 8 * KB, 8 * KB, 200},  /* moves to the written neighbour */
	    {&xfer, -2, 96 * KB, 4 * KB, 200}, /* the end splits off */
	    {&xfer, -1, 92 * KB, 4 * KB, 200}, /* moves to the written neighbour */
	    {&xfer, -1, 50 * KB, KB, 200},     /* the middle: split in three */
	    {&zero, -2, 0, 40 * KB, 80},
	    {&zero, ZERO_RANGE, 3000, 17000, 80}, /* edges zeroed, blocks 3-18 unwritten */
	    {&zero, ZERO_RANGE, 38 * KB + 100, 12 * KB, 104},      /* past the size: it grows */
	    {&zero, ZERO_RANGE | KEEP_SIZE, 60 * KB, 4 * KB, 112}, /* it stays */
	    /* Written again: only the blocks written are converted, between unwritten ones. */
	    {&zero, -2, 8 * KB, 2 * KB, 112},
	    /* Every block: the extents join, and the tree, back in the inode, frees its leaf. */
	    {&zero, ZERO_RANGE, 0, 50 * KB + 100, 110},
	    {&hole, ZERO_RANGE | KEEP_SIZE, 100, 50, 2}, /* in one block of a hole */
	    {&hole, ZERO_RANGE, 4 * KB, 4 * KB, 10},
	};
	CHECK(make(xfer, 0, false, false) && make(pre, 0, false, false) &&
	      make(keep, 0, false, false) && make(zero, 0, false, false) &&
	      make(hole, 0, false, false));
	for (const auto &c : steps) {
		long r = 0;
		if (c.mode < 0)
			r = write_at(*c.m, c.offset, c.len, c.mode == -2) ? 0 : -1;
		else
			r = apply(*c.m, c.mode, c.offset, c.len);
		if (!CHECK(r == 0))
			printf("ext4range: %s %d %ld+%ld: %ld\n", c.m->path, c.mode, c.offset,
			       c.len, r);
		CHECK(matches(*c.m));
		long blocks = blocks_of(c.m->path);
		if (!CHECK(blocks == c.blocks))
			printf("ext4range: %s after %d %ld+%ld: %ld blocks, want %ld\n", c.m->path,
			       c.mode, c.offset, c.len, blocks, c.blocks);
	}
	/* Truncation to the size it has frees the blocks preallocated past it. */
	int fd = open(keep.path, O_RDWR);
	CHECK(fd >= 0 && fs_volume::ftruncate(fd, keep.size) == 0);
	close(fd);
	CHECK(matches(keep) && blocks_of(keep.path) == 28);
	/* Stores through shared mappings into preallocated blocks (write-back converts them)
	 * and into holes (reserved at the fault, allocated at write-back). */
	CHECK(make(mapped, 0, false, false) && apply(mapped, 0, 0, 8 * KB) == 0 &&
	      make(mholes, 8 * KB, true, true));
	/* Blocks after: the holes' blocks allocated apart from their neighbours need a leaf. */
	static const struct {
		model *m;
		long blocks;
	} stored[] = {{&mapped, 16}, {&mholes, 18}};
	for (const auto &c : stored) {
		model *m = c.m;
		fd = open(m->path, O_RDWR);
		void *map = fd >= 0
				? mmap(nullptr, 8 * KB, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0)
				: MAP_FAILED;
		if (CHECK(map != MAP_FAILED)) {
			auto *bytes = static_cast<unsigned char *>(map);
			CHECK(!memcmp(bytes, m->want, 8 * KB));
			static const long at[] = {100, 1500, 5000, 7200};
			for (long k : at)
				bytes[k] = m->want[k] = static_cast<unsigned char>(k % 200 + 7);
			CHECK(munmap(map, 8 * KB) == 0);
		}
		long synced = fd >= 0 ? fs_volume::fsync(fd) : -1;
		if (!CHECK(synced == 0))
			printf("ext4range: fsync after stores through a mapping: %ld\n", synced);
		CHECK(close(fd) == 0);
		CHECK(matches(*m));
		long blocks = blocks_of(m->path);
		if (!CHECK(blocks == c.blocks))
			printf("ext4range: %s after stores: %ld blocks\n", m->path, blocks);
	}
	/* The simulated disk cannot write zeroes by unmapping. */
	CHECK(apply(hole, WRITE_ZEROES, 0, KB) == -EOPNOTSUPP);
	CHECK(matches(hole));
}

/* The move-extents request: 40 bytes in, the moved count written back. */
struct move_record {
	uint32_t reserved, donor_fd;
	uint64_t orig_start, donor_start, len, moved;
};
static_assert(sizeof(move_record) == 40);

long move_extents(model &src, model &donor, uint64_t from, uint64_t len, uint64_t *moved)
{
	int fd = open(src.path, O_RDWR), d = open(donor.path, O_RDWR);
	move_record r = {0, uint32_t(d), from, from, len, ~0ull};
	errno = 0;
	long ret = fd >= 0 && d >= 0 ? ioctl(fd, 0xC028660F, &r) : -1;
	ret = ret < 0 ? -errno : ret;
	*moved = r.moved;
	close(fd);
	close(d);
	return ret;
}

/*
 * Online defragmentation's extent exchange: ranges that start and end inside
 * extents (cut first), holes on either side (skipped, not counted), unwritten
 * blocks on both sides (exchanged without data). The source keeps its data;
 * the blocks the donor receives read as zeros.
 */
void moves()
{
	CHECK(make(msrc, 16 * KB, false, true) && make(mdon, 16 * KB, false, true));
	CHECK(apply(msrc, PUNCH_HOLE | KEEP_SIZE, 4 * KB, 2 * KB) == 0 &&
	      apply(mdon, PUNCH_HOLE | KEEP_SIZE, 10 * KB, 2 * KB) == 0);
	uint64_t moved = 0;
	long r = move_extents(msrc, mdon, 1, 14, &moved);
	/* Both mapped: blocks 1-3, 6-9 and 12-14. */
	if (!CHECK(r == 0 && moved == 10))
		printf("ext4range: move 1+14: %ld, %llu moved\n", r, (unsigned long long)moved);
	static const long received[] = {1, 2, 3, 6, 7, 8, 9, 12, 13, 14};
	for (long b : received)
		memset(mdon.want + b * KB, 0, KB);
	CHECK(matches(msrc) && matches(mdon));
	CHECK(blocks_of(msrc.path) == 30 && blocks_of(mdon.path) == 30);
	CHECK(make(usrc, 0, false, false) && make(udon, 0, false, false) &&
	      apply(usrc, 0, 0, 8 * KB) == 0 && apply(udon, 0, 0, 8 * KB) == 0);
	r = move_extents(usrc, udon, 0, 8, &moved);
	if (!CHECK(r == 0 && moved == 8))
		printf("ext4range: move unwritten: %ld, %llu moved\n", r,
		       (unsigned long long)moved);
	CHECK(matches(usrc) && matches(udon));
}

/*
 * /mnt/deep, made on the host: 400 one-block extents at the even blocks of 800 KiB, a tree
 * two levels below the inode. Holes inserted and collapsed again move the extents of every
 * leaf after them, the keys of the index block following; blocks written into holes split
 * full leaves; a collapse over whole leaves, a punch and a truncation remove extents and
 * emptied leaves at that depth. After each step the data is checked against where each
 * original block should now be.
 */
constexpr long DEEP_BLOCKS = 800, DEEP_MAX = DEEP_BLOCKS + 8;
enum deep_op { D_INSERT, D_COLLAPSE, D_FILL, D_PUNCH, D_TRUNCATE };
struct deep_step {
	deep_op op;
	long offset, len;
} const deep_steps[] = {
    {D_INSERT, 401 * KB, 2 * KB}, {D_INSERT, KB, KB},
    {D_INSERT, 700 * KB, 3 * KB}, {D_COLLAPSE, 700 * KB, 3 * KB},
    {D_COLLAPSE, KB, KB},         {D_COLLAPSE, 401 * KB, 2 * KB},
    {D_FILL, KB, 240 * KB},       {D_COLLAPSE, 160 * KB, 240 * KB},
    {D_PUNCH, 20 * KB, 80 * KB},  {D_TRUNCATE, 300 * KB, 0},
};
constexpr size_t DEEP_STEPS = sizeof(deep_steps) / sizeof(deep_steps[0]);

/* Where each block's data came from after the first `applied` steps (-1: zeros). */
long deep_origin[DEEP_MAX];
long deep_model(size_t applied)
{
	long blocks = DEEP_BLOCKS;
	for (long b = 0; b < blocks; b++)
		deep_origin[b] = b % 2 ? -1 : b * KB;
	for (size_t n = 0; n < applied; n++) {
		const deep_step &d = deep_steps[n];
		long at = d.offset / KB, count = d.len / KB;
		if (d.op == D_INSERT) {
			memmove(deep_origin + at + count, deep_origin + at,
				sizeof(long) * size_t(blocks - at));
			for (long b = at; b < at + count; b++)
				deep_origin[b] = -1;
			blocks += count;
		} else if (d.op == D_COLLAPSE) {
			memmove(deep_origin + at, deep_origin + at + count,
				sizeof(long) * size_t(blocks - at - count));
			blocks -= count;
		} else if (d.op == D_FILL) {
			/* Every hole of the range takes the pattern at its own offset. */
			for (long b = at; b < at + count; b++)
				deep_origin[b] = b * KB;
		} else if (d.op == D_PUNCH) {
			for (long b = at; b < at + count; b++)
				deep_origin[b] = -1;
		} else {
			blocks = at;
		}
	}
	return blocks * KB;
}

bool deep_right(size_t applied)
{
	const char *path = "/mnt/deep";
	int fd = open(path, O_RDONLY);
	if (fd < 0)
		return false;
	long size = deep_model(applied), bad = -1;
	struct stat64 st;
	bool ok = fstat64(fd, &st) == 0 && st.st_size == size;
	for (long at = 0; ok && at < size; at += KB) {
		long from = deep_origin[at / KB];
		ok = pread64(fd, got, KB, at) == KB;
		for (long k = 0; ok && k < KB; k++)
			ok = got[k] == (from >= 0 ? pattern(path, from + k) : 0);
		if (!ok)
			bad = at;
	}
	close(fd);
	if (!ok)
		printf(
		    "ext4range: /mnt/deep after %zu steps differs at %ld (size %lld, want %ld)\n",
		    applied, bad, st.st_size, size);
	return ok;
}

long deep_apply(const deep_step &d)
{
	int fd = open("/mnt/deep", O_RDWR);
	if (fd < 0)
		return -errno;
	long r = 0;
	if (d.op == D_INSERT || d.op == D_COLLAPSE || d.op == D_PUNCH) {
		int mode = d.op == D_INSERT     ? INSERT
			   : d.op == D_COLLAPSE ? COLLAPSE
						: PUNCH_HOLE | KEEP_SIZE;
		r = fs_volume::fallocate(fd, mode, d.offset, d.len);
	} else if (d.op == D_FILL) {
		/* The odd blocks are the holes; written back at once, so each becomes an extent. */
		for (long at = d.offset; !r && at < d.offset + d.len; at += 2 * KB) {
			for (long k = 0; k < KB; k++)
				got[k] = pattern("/mnt/deep", at + k);
			r = fs_volume::pwrite(fd, got, KB, at) == KB ? 0 : -EIO;
		}
		if (!r)
			r = fs_volume::fsync(fd);
	} else {
		r = fs_volume::ftruncate(fd, d.offset);
	}
	close(fd);
	return r;
}

void deep_tree()
{
	CHECK(deep_right(0));
	size_t applied = 0;
	for (const auto &d : deep_steps) {
		long r = deep_apply(d);
		if (!CHECK(r == 0)) {
			printf("ext4range: /mnt/deep step %zu (%d %ld+%ld): %ld\n", applied,
			       int(d.op), d.offset, d.len, r);
			break;
		}
		applied++;
		if (!CHECK(deep_right(applied)))
			break;
	}
}

/*
 * /mnt/huge, made on the host: 4000 one-block extents at the even blocks of 8000 KiB, some 48
 * full leaves under one index block. Filling all its holes from the left splits each full
 * leaf after the extent before the new one, until the index block itself is full and splits
 * too (the tree then grows a level).
 */
constexpr long HUGE_BLOCKS = 8000, HUGE_FILLED = HUGE_BLOCKS;
bool huge_right(bool filled)
{
	const char *path = "/mnt/huge";
	int fd = open(path, O_RDONLY);
	if (fd < 0)
		return false;
	bool ok = true;
	long bad = -1;
	for (long b = 0; ok && b < HUGE_BLOCKS; b++) {
		bool data = b % 2 == 0 || (filled && b < HUGE_FILLED);
		ok = pread64(fd, got, KB, b * KB) == KB;
		for (long k = 0; ok && k < KB; k++)
			ok = got[k] == (data ? pattern(path, b * KB + k) : 0);
		if (!ok)
			bad = b;
	}
	close(fd);
	if (!ok)
		printf("ext4range: /mnt/huge (%s) differs at block %ld\n",
		       filled ? "filled" : "as made", bad);
	return ok;
}

void huge_tree()
{
	CHECK(huge_right(false));
	int fd = open("/mnt/huge", O_RDWR);
	bool ok = fd >= 0;
	for (long b = 1; ok && b < HUGE_FILLED; b += 2) {
		for (long k = 0; k < KB; k++)
			got[k] = pattern("/mnt/huge", b * KB + k);
		ok = fs_volume::pwrite(fd, got, KB, b * KB) == KB;
	}
	CHECK(ok && fs_volume::fsync(fd) == 0);
	close(fd);
	CHECK(huge_right(true));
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
		unwritten();
		moves();
		refused();
		deep_tree();
		huge_tree();
		CHECK(umount2("/mnt", 0) == 0);
		type = fs_volume::mount_rw();
		if (CHECK(type && !strcmp(type, "ext4"))) {
			CHECK(matches(plain) && matches(tree) && matches(front) && matches(wide));
			CHECK(deep_right(DEEP_STEPS) && huge_right(true));
			CHECK(matches(pre) && matches(keep) && matches(xfer) && matches(zero) &&
			      matches(hole) && matches(msrc) && matches(mdon) && matches(usrc) &&
			      matches(udon) && matches(mapped) && matches(mholes));
			CHECK(umount2("/mnt", 0) == 0);
		}
		/* Without delayed allocation a write converts preallocated blocks as it maps
		 * them. */
		type = fs_volume::mount_rw("nodelalloc");
		if (CHECK(type && !strcmp(type, "ext4"))) {
			CHECK(make(nodelay, 0, false, false) && apply(nodelay, 0, 0, 8 * KB) == 0 &&
			      write_at(nodelay, 2 * KB + 100, KB, false) &&
			      write_at(nodelay, 7 * KB, KB, true) && matches(nodelay) &&
			      blocks_of(nodelay.path) == 16);
			CHECK(umount2("/mnt", 0) == 0);
		}
		type = fs_volume::mount_rw();
		if (CHECK(type && !strcmp(type, "ext4"))) {
			CHECK(matches(nodelay));
			CHECK(umount2("/mnt", 0) == 0);
		}
	}
	check::finish("ext4range");
	(void)reboot(REBOOT_GUARD_WORD, REBOOT_GUARD_POWER_OFF, REBOOT_CMD_POWER_OFF, nullptr);
	return 0;
}
