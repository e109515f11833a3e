/*
 * /tests/ext4grow, the first program of a boot over four ext4 volumes of
 * 1 KiB blocks and groups of 256 blocks, each 4096 blocks (16 groups, one
 * descriptor block of 32) on a larger disk, made on the host
 * (tests/ext4grow/ext4grow_check.py judges them afterwards):
 * /dev/tda grows to 16384 blocks through the reserved descriptor blocks;
 * /dev/tdb, with one reserved descriptor block only, to 24576 blocks, past
 * what the reserve describes (so the volume switches to meta groups
 * halfway); /dev/tdc, without reserved blocks, to 16384 blocks by meta
 * groups from the start; /dev/tdd gets groups one at a time from a table of
 * add-group requests, refusals included. Files written before and after
 * each growth read back (tdb's after a fresh mount too). On the grown tda,
 * top-level directories spread over the flexible groups as their counts say.
 */
#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "check.h"
#include "fs_volume.h"

namespace
{

constexpr unsigned long GROUP_EXTEND = 0x80046607, GROUP_ADD = 0x80286608, RESIZE_FS = 0x80086610;

/* The add-group record as this processor lays it out. */
struct group_input {
	uint32_t group;
	uint32_t padding;
	uint64_t block_bitmap;
	uint64_t inode_bitmap;
	uint64_t inode_table;
	uint32_t blocks_count;
	uint16_t reserved_blocks;
	uint16_t unused;
};
static_assert(sizeof(group_input) == 40);

long request(const char *dir, unsigned long cmd, void *arg)
{
	int fd = open(dir, O_RDONLY | O_DIRECTORY);
	if (fd < 0)
		return -errno;
	errno = 0;
	int r = ioctl(fd, cmd, arg);
	long got = r < 0 ? -errno : r;
	(void)close(fd);
	return got;
}

long long blocks_of(const char *path)
{
	statfs64_record st;
	return statfs64(path, &st) ? -1 : (long long)st.blocks;
}

/* A file of n KiB, byte k being (k + seed) mod 253. */
bool write_file(const char *path, int kib, int seed)
{
	int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
	if (fd < 0)
		return false;
	static unsigned char buf[1024];
	bool ok = true;
	for (int b = 0; ok && b < kib; b++) {
		for (int k = 0; k < 1024; k++)
			buf[k] = (unsigned char)((b * 1024 + k + seed) % 253);
		ok = write(fd, buf, sizeof(buf)) == long(sizeof(buf));
	}
	return fs_volume::fsync(fd) == 0 && close(fd) == 0 && ok;
}

bool file_reads(const char *path, int kib, int seed)
{
	int fd = open(path, O_RDONLY);
	if (fd < 0)
		return false;
	static unsigned char buf[1024];
	bool ok = true;
	for (int b = 0; ok && b < kib; b++) {
		ok = read(fd, buf, sizeof(buf)) == long(sizeof(buf));
		for (int k = 0; ok && k < 1024; k++)
			ok = buf[k] == (unsigned char)((b * 1024 + k + seed) % 253);
	}
	return close(fd) == 0 && ok;
}

/* The super block's figures the add-group table needs. */
struct layout {
	uint32_t reserved_gdt;
	uint32_t groups;
	uint32_t blocks;
};

bool read_layout(const char *dev, layout *l)
{
	int fd = open(dev, O_RDONLY);
	if (fd < 0)
		return false;
	static unsigned char sb[1024];
	bool ok = lseek(fd, 1024, SEEK_SET) == 1024 && read(fd, sb, sizeof(sb)) == 1024;
	(void)close(fd);
	auto le32 = [](const unsigned char *p) {
		return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 |
		       uint32_t(p[3]) << 24;
	};
	uint32_t blocks = le32(sb + 4), first = le32(sb + 20), per_group = le32(sb + 32);
	l->reserved_gdt = uint32_t(sb[0xCE]) | uint32_t(sb[0xCF]) << 8;
	l->groups = per_group ? (blocks - first + per_group - 1) / per_group : 0;
	l->blocks = blocks;
	return ok && per_group == 256;
}

/* Grows dir's volume (dev) to count blocks; the new space then takes a file larger than the
 * old volume. */
void grow(const char *dir, const char *dev, uint64_t count, bool keep)
{
	char before[64], after[64];
	snprintf(before, sizeof(before), "%s/before", dir);
	snprintf(after, sizeof(after), "%s/after", dir);
	CHECK(write_file(before, 300, 1));
	long long start = blocks_of(dir);
	long got = request(dir, RESIZE_FS, &count);
	long long now = blocks_of(dir);
	layout l;
	if (!CHECK(got == 0 && now > start && read_layout(dev, &l) && l.blocks == count))
		printf("  %s to %llu blocks: %ld, %lld blocks more, %u on disk\n", dir,
		       (unsigned long long)count, got, now - start, l.blocks);
	/* More than the volume held before: the new groups take data. */
	CHECK(write_file(after, 6000, 2));
	CHECK(file_reads(before, 300, 1) && file_reads(after, 6000, 2));
	/* Growing to the present size changes nothing. */
	CHECK(request(dir, RESIZE_FS, &count) == 0 && blocks_of(dir) == now);
	/* Gone again, so that the free count is the grown volume's own. */
	if (!keep)
		CHECK(unlink(before) == 0 && unlink(after) == 0);
}

/* The flexible group (16 groups of 64 inodes) of path's inode, or -1. */
int flex_of(const char *path)
{
	struct stat64 st;
	return stat64(path, &st) ? -1 : int((st.st_ino - 1) / 64 / 16);
}

/* How many of the top-level directories named stem0 .. stem(n-1) lie in each flexible group;
 * which one each does in at[]. */
void count_flex(const char *stem, int n, int counts[4], int at[])
{
	for (int k = 0; k < 4; k++)
		counts[k] = 0;
	for (int k = 0; k < n; k++) {
		char path[64];
		snprintf(path, sizeof(path), "/mnt/a/%s%d", stem, k);
		at[k] = flex_of(path);
		if (at[k] >= 0 && at[k] < 4)
			counts[at[k]]++;
	}
}

bool make_dirs(const char *stem, int n)
{
	bool ok = true;
	for (int k = 0; k < n; k++) {
		char path[64];
		snprintf(path, sizeof(path), "/mnt/a/%s%d", stem, k);
		ok = mkdir(path, 0755) == 0 && ok;
	}
	return ok;
}

/*
 * Top-level directories of the grown /dev/tda (64 groups, four flexible groups of 16, the
 * first holding the journal and every old file) go to the flexible group with the fewest
 * directories among those with at least the average free inodes and blocks: the three new
 * ones, evenly; a flexible group whose directories went takes the next ones; one whose space
 * a file took none until the file goes. Each step holds only while the counts of directories,
 * inodes and blocks per flexible group follow creation, removal, allocation, freeing and the
 * growth.
 */
void spread_over_flex_groups()
{
	statfs64_record st;
	if (!CHECK(statfs64("/mnt/a", &st) == 0 && st.files == 64 * 64))
		return;
	int counts[4], at[8];
	CHECK(make_dirs("s", 6));
	count_flex("s", 6, counts, at);
	if (!CHECK(counts[0] == 0 && counts[1] == 2 && counts[2] == 2 && counts[3] == 2))
		printf("  six directories over flexible groups: %d %d %d %d\n", counts[0],
		       counts[1], counts[2], counts[3]);
	/* Flexible group 1 loses its directories and takes the next two. */
	char path[64];
	for (int k = 0; k < 6; k++) {
		snprintf(path, sizeof(path), "/mnt/a/s%d", k);
		if (at[k] == 1)
			CHECK(rmdir(path) == 0);
	}
	CHECK(make_dirs("t", 2));
	count_flex("t", 2, counts, at);
	if (!CHECK(counts[1] == 2))
		printf("  two directories after the removal: %d %d %d %d\n", counts[0], counts[1],
		       counts[2], counts[3]);
	/* A file in flexible group 3 takes most of its blocks: no new directory goes there. */
	count_flex("s", 6, counts, at);
	int in3 = -1;
	for (int k = 0; k < 6; k++)
		if (at[k] == 3)
			in3 = k;
	if (!CHECK(in3 >= 0))
		return;
	char big[64];
	snprintf(big, sizeof(big), "/mnt/a/s%d/big", in3);
	CHECK(write_file(big, 3000, 4) && flex_of(big) == 3);
	CHECK(make_dirs("u", 3));
	count_flex("u", 3, counts, at);
	if (!CHECK(counts[0] == 0 && counts[3] == 0))
		printf("  three directories beside the full flexible group: %d %d %d %d\n",
		       counts[0], counts[1], counts[2], counts[3]);
	/* The file and group 3's directories go: the next directory is group 3's again. */
	CHECK(unlink(big) == 0);
	count_flex("s", 6, counts, at);
	for (int k = 0; k < 6; k++) {
		snprintf(path, sizeof(path), "/mnt/a/s%d", k);
		if (at[k] == 3)
			CHECK(rmdir(path) == 0);
	}
	CHECK(make_dirs("v", 1));
	if (!CHECK(flex_of("/mnt/a/v0") == 3))
		printf("  a directory after the space came back: flexible group %d\n",
		       flex_of("/mnt/a/v0"));
	/* All gone again: the host compares the volume's free blocks with resize2fs's. */
	const struct {
		const char *stem;
		int n;
	} made[] = {{"s", 6}, {"t", 2}, {"u", 3}, {"v", 1}};
	for (const auto &m : made)
		for (int k = 0; k < m.n; k++) {
			snprintf(path, sizeof(path), "/mnt/a/%s%d", m.stem, k);
			(void)rmdir(path);
		}
	struct stat64 left;
	CHECK(stat64("/mnt/a/s0", &left) != 0 && stat64("/mnt/a/v0", &left) != 0);
}

bool has_backup(uint32_t g)
{
	if (g <= 1)
		return true;
	static const uint32_t bases[] = {3, 5, 7};
	for (uint32_t base : bases) {
		uint32_t p = base;
		while (p < g)
			p *= base;
		if (p == g)
			return true;
	}
	return false;
}

/* Group g's record: bitmaps and table right after its own metadata. */
group_input group_record(uint32_t g, const layout &l)
{
	uint64_t first = 1 + uint64_t(g) * 256;
	uint32_t gdb = (g + 1 + 31) / 32;
	uint64_t meta = has_backup(g) ? 1 + gdb + l.reserved_gdt : 0;
	group_input in = {};
	in.group = g;
	in.block_bitmap = first + meta;
	in.inode_bitmap = first + meta + 1;
	in.inode_table = first + meta + 2;
	in.blocks_count = 256;
	return in;
}

void add_groups()
{
	/* The last group holds 255 blocks; filling it comes first. */
	uint32_t full = 4097;
	CHECK(request("/mnt/d", GROUP_EXTEND, &full) == 0);
	layout l;
	if (!CHECK(read_layout("/dev/tdd", &l) && l.groups == 16))
		return;
	long long start = blocks_of("/mnt/d");
	group_input good = group_record(16, l);
	struct refusal {
		const char *what;
		group_input in;
	};
	refusal refusals[] = {
	    {"a group past the next", group_record(17, l)},
	    {"reserved blocks above a fifth", good},
	    {"a block bitmap outside the group", good},
	    {"both bitmaps in one block", good},
	    {"a block bitmap inside the inode table", good},
	    {"a table running past the group", good},
	    {"too few blocks for the tables", good},
	};
	refusals[1].in.reserved_blocks = 52;
	refusals[2].in.block_bitmap = 100;
	refusals[3].in.inode_bitmap = good.block_bitmap;
	refusals[4].in.block_bitmap = good.inode_table + 3;
	refusals[5].in.inode_table = good.block_bitmap + 250;
	refusals[6].in.blocks_count = 10;
	for (auto &r : refusals) {
		long got = request("/mnt/d", GROUP_ADD, &r.in);
		if (!CHECK(got == -EINVAL))
			printf("  add-group with %s: %ld\n", r.what, got);
	}
	CHECK(blocks_of("/mnt/d") == start);
	/* Groups 16 to 27: 25 and 27 hold backups (their reserved blocks join the reserve). */
	for (uint32_t g = 16; g < 28; g++) {
		group_input in = group_record(g, l);
		long got = request("/mnt/d", GROUP_ADD, &in);
		if (!CHECK(got == 0))
			printf("  adding group %u: %ld\n", g, got);
	}
	layout now;
	CHECK(blocks_of("/mnt/d") > start && read_layout("/dev/tdd", &now) && now.groups == 28 &&
	      now.blocks == 4097 + 12 * 256);
	CHECK(write_file("/mnt/d/after", 2500, 3) && file_reads("/mnt/d/after", 2500, 3));
}

} // namespace

int main(int, char **, char **)
{
	open_console_descriptors();
	(void)mkdir("/mnt", 0755);
	const char *dirs[] = {"/mnt/a", "/mnt/b", "/mnt/c", "/mnt/d"};
	const char *devs[] = {"/dev/tda", "/dev/tdb", "/dev/tdc", "/dev/tdd"};
	for (int k = 0; k < 4; k++) {
		(void)mkdir(dirs[k], 0755);
		CHECK(mount(devs[k], dirs[k], "ext4", 0, nullptr) == 0);
	}
	grow("/mnt/a", "/dev/tda", 16384, false);
	spread_over_flex_groups();
	grow("/mnt/b", "/dev/tdb", 24576, true);
	grow("/mnt/c", "/dev/tdc", 16384, false);
	add_groups();
	for (const char *dir : dirs)
		CHECK(umount2(dir, 0) == 0);
	/* Everything reads back after a fresh mount. */
	CHECK(mount("/dev/tdb", "/mnt/b", "ext4", MS_RDONLY, nullptr) == 0);
	CHECK(file_reads("/mnt/b/before", 300, 1) && file_reads("/mnt/b/after", 6000, 2));
	CHECK(umount2("/mnt/b", 0) == 0);
	check::finish("ext4grow");
	(void)reboot(REBOOT_GUARD_WORD, REBOOT_GUARD_POWER_OFF, REBOOT_CMD_POWER_OFF, nullptr);
	return 0;
}
