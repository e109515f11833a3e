/*
 * /tests/ext4conv, the first program of two boots over one ext4 volume of
 * 1 KiB blocks (tests/ext4conv/ext4conv_check.py makes it and judges it):
 * preallocated (unwritten) blocks written through delayed write-back, whose
 * extents turn written only once the data is on disk. "prepare" preallocates
 * /bad, whose blocks the host then makes fail; "write" writes whole and
 * partial folios of /good and /part into their preallocated blocks, checks
 * them after fsync and after a remount, and writes /bad, whose fsync must
 * report the failed write and whose blocks must stay unwritten (read as
 * zeros after a remount).
 */
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "check.h"
#include "fs_volume.h"

namespace
{

constexpr long KB = 1024, MAX = 256 * KB;
unsigned char buf[MAX], got[MAX];

unsigned char pattern(long k)
{
	return static_cast<unsigned char>((k / KB * 13 + k % 241) % 255 + 1);
}

/* The file's first n bytes, or -1. */
long read_all(const char *path, long n)
{
	int fd = open(path, O_RDONLY);
	if (fd < 0)
		return -1;
	long r = read(fd, got, size_t(n));
	close(fd);
	return r;
}

/* Writes [from, to) of the pattern into the open file. */
bool write_range(int fd, long from, long to)
{
	for (long k = from; k < to; k++)
		buf[k - from] = pattern(k);
	return fs_volume::pwrite(fd, buf, size_t(to - from), from) == to - from;
}

/* A new file with [0, size) preallocated. */
int preallocated(const char *path, long size)
{
	int fd = open(path, O_RDWR | O_CREAT | O_TRUNC, 0644);
	if (fd >= 0 && fs_volume::fallocate(fd, 0, 0, size) != 0) {
		close(fd);
		return -1;
	}
	return fd;
}

/* The expected contents: the pattern in the written ranges, zeros elsewhere. */
struct range {
	long from, to;
};
bool holds(const char *path, long size, const range *written, int n)
{
	if (read_all(path, size) != size)
		return false;
	for (long k = 0; k < size; k++) {
		unsigned char want = 0;
		for (int r = 0; r < n; r++)
			if (k >= written[r].from && k < written[r].to)
				want = pattern(k);
		if (got[k] != want) {
			printf("ext4conv: %s: byte %ld is %u, want %u\n", path, k, got[k], want);
			return false;
		}
	}
	return true;
}

/* Whole folios: 64 KiB of a 256 KiB preallocation, in two runs. */
constexpr range GOOD[] = {{0, 32 * KB}, {128 * KB, 160 * KB}};
/* Parts of folios: single blocks and a run that ends inside a block. */
constexpr range PART[] = {{1 * KB, 2 * KB}, {5 * KB + 100, 5 * KB + 300}, {9 * KB, 14 * KB + 7}};

void prepare()
{
	int fd = preallocated("/mnt/bad", 16 * KB);
	CHECK(fd >= 0 && fs_volume::fsync(fd) == 0);
	if (fd >= 0)
		close(fd);
}

void write_files()
{
	int fd = preallocated("/mnt/good", MAX);
	bool ok = fd >= 0;
	for (const range &r : GOOD)
		ok = ok && write_range(fd, r.from, r.to);
	CHECK(ok && fs_volume::fsync(fd) == 0);
	if (fd >= 0)
		close(fd);
	CHECK(holds("/mnt/good", MAX, GOOD, 2));

	fd = preallocated("/mnt/part", 16 * KB);
	ok = fd >= 0;
	for (const range &r : PART)
		ok = ok && write_range(fd, r.from, r.to);
	CHECK(ok && fs_volume::fsync(fd) == 0);
	if (fd >= 0)
		close(fd);
	CHECK(holds("/mnt/part", 16 * KB, PART, 3));

	/* Its blocks fail: fsync reports it, the blocks stay unwritten. */
	fd = open("/mnt/bad", O_RDWR);
	CHECK(fd >= 0 && write_range(fd, 0, 16 * KB));
	long r = fd >= 0 ? fs_volume::fsync(fd) : 0;
	if (!CHECK(r == -EIO))
		printf("ext4conv: fsync of /bad gave %ld\n", r);
	if (fd >= 0)
		close(fd);
}

} // namespace

int main(int argc, char **argv, char **)
{
	open_console_descriptors();
	bool preparing = argc > 1 && !strcmp(argv[1], "prepare");
	const char *type = fs_volume::mount_rw();
	if (CHECK(type && !strcmp(type, "ext4"))) {
		if (preparing)
			prepare();
		else
			write_files();
		CHECK(umount2("/mnt", 0) == 0);
	}
	if (!preparing) {
		type = fs_volume::mount_rw();
		if (CHECK(type && !strcmp(type, "ext4"))) {
			CHECK(holds("/mnt/good", MAX, GOOD, 2));
			CHECK(holds("/mnt/part", 16 * KB, PART, 3));
			CHECK(holds("/mnt/bad", 16 * KB, nullptr, 0));
			CHECK(umount2("/mnt", 0) == 0);
		}
	}
	check::finish("ext4conv");
	(void)reboot(REBOOT_GUARD_WORD, REBOOT_GUARD_POWER_OFF, REBOOT_CMD_POWER_OFF, nullptr);
	return 0;
}
