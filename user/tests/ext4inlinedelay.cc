/*
 * /tests/ext4inlinedelay, booted over a fresh ext4 volume with inline data
 * and 256-byte inodes (tests/ext4inlinedelay/inlinedelay_check.py). Each
 * file starts with 40 bytes in its inode; a write the inode cannot hold
 * leaves the data in the page cache over a delayed block, and write-back
 * takes it out of the inode and allocates. Checked: the content before and
 * after write-back; the extent map reporting the data inline until then and
 * a block after; the delayed block counted in st_blocks before it exists;
 * a second write, a truncation, a write through a mapping and a plain
 * fsync meeting the file while its data is still in the inode; a remount.
 * The host checks the files are extent-mapped with the right bytes.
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

constexpr long FIRST = 40;
constexpr unsigned EXTENT_INLINE = 0x200, EXTENT_DELAYED = 0x4;

/* The flags of the file's first reported extent, or ~0u. */
unsigned first_extent_flags(int fd)
{
	fiemap_request_record<4> req = {};
	req.h.length = ~0ull;
	req.h.count = 4;
	if (ioctl(fd, FS_IOC_FIEMAP, &req) != 0 || !req.h.mapped)
		return ~0u;
	return req.e[0].flags;
}

unsigned char byte_of(long k, int seed)
{
	return static_cast<unsigned char>((k * (seed + 3) + seed) % 251 + 1);
}

unsigned char buf[8192];

bool write_at(int fd, long from, long to, int seed)
{
	for (long k = from; k < to; k++)
		buf[k - from] = byte_of(k, seed);
	return fs_volume::pwrite(fd, buf, to - from, from) == to - from;
}

/* A file of FIRST bytes of seed 0, in its inode. */
int start_file(const char *path)
{
	int fd = open(path, O_RDWR | O_CREAT | O_TRUNC, 0644);
	if (!CHECK(fd >= 0))
		return -1;
	CHECK(write_at(fd, 0, FIRST, 0));
	CHECK(fs_volume::fsync(fd) == 0);
	return fd;
}

/* The file holds size bytes: seed 0 below 40, then the seeds given by the ranges. */
struct range {
	long from, to;
	int seed;
};
bool holds(const char *path, long size, const range *r, int n)
{
	int fd = open(path, O_RDONLY);
	long got = fd >= 0 ? read(fd, buf, sizeof(buf)) : -1;
	if (fd >= 0)
		close(fd);
	if (got != size) {
		printf("ext4inlinedelay: %s: read %ld, want %ld\n", path, got, size);
		return false;
	}
	for (long k = 0; k < size; k++) {
		unsigned char want = k < FIRST ? byte_of(k, 0) : 0;
		for (int j = 0; j < n; j++)
			if (k >= r[j].from && k < r[j].to)
				want = byte_of(k, r[j].seed);
		if (buf[k] != want) {
			printf("ext4inlinedelay: %s: byte %ld is %u, want %u\n", path, k, buf[k],
			       want);
			return false;
		}
	}
	return true;
}

constexpr range F[] = {{FIRST, 3000, 1}};
constexpr range G[] = {{FIRST, 240, 2}, {10, 20, 3}};
constexpr range H[] = {{FIRST, 340, 4}};
constexpr range K[] = {{FIRST, 240, 5}, {100, 101, 6}};

void all_hold()
{
	CHECK(holds("/mnt/f", 3000, F, 1));
	CHECK(holds("/mnt/g", 240, G, 2));
	CHECK(holds("/mnt/h", 100, H, 1));
	CHECK(holds("/mnt/k", 240, K, 2));
}

} // namespace

int main(int, char **, char **)
{
	open_console_descriptors();
	const char *type = fs_volume::mount_rw();
	if (CHECK(type && !strcmp(type, "ext4"))) {
		/* /f grows past the inode; the delayed block is counted before write-back. */
		int fd = start_file("/mnt/f");
		if (fd >= 0) {
			CHECK(write_at(fd, FIRST, 3000, 1));
			struct stat64 st;
			CHECK(fstat64(fd, &st) == 0 && st.st_size == 3000 && st.st_blocks >= 8);
			CHECK(holds("/mnt/f", 3000, F, 1));
			/* The data is still in the inode until write-back. */
			CHECK(first_extent_flags(fd) & EXTENT_INLINE);
			CHECK(fs_volume::fsync(fd) == 0);
			CHECK(fstat64(fd, &st) == 0 && st.st_blocks == 8);
			unsigned flags = first_extent_flags(fd);
			CHECK(flags != ~0u && !(flags & (EXTENT_INLINE | EXTENT_DELAYED)));
			close(fd);
		}
		/* /g: a second write lands while the data is still in the inode. */
		fd = start_file("/mnt/g");
		if (fd >= 0) {
			CHECK(write_at(fd, FIRST, 240, 2));
			CHECK(write_at(fd, 10, 20, 3));
			CHECK(holds("/mnt/g", 240, G, 2));
			close(fd);
		}
		/* /h: shrunk while the data is still in the inode. */
		fd = start_file("/mnt/h");
		if (fd >= 0) {
			CHECK(write_at(fd, FIRST, 340, 4));
			CHECK(fs_volume::ftruncate(fd, 100) == 0);
			CHECK(holds("/mnt/h", 100, H, 1));
			close(fd);
		}
		/* /k: written through a mapping while the data is still in the inode. */
		fd = start_file("/mnt/k");
		if (fd >= 0) {
			CHECK(write_at(fd, FIRST, 240, 5));
			void *map = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
			if (CHECK(map != MAP_FAILED)) {
				static_cast<unsigned char *>(map)[100] = byte_of(100, 6);
				CHECK(fs_volume::fsync(fd) == 0);
				CHECK(munmap(map, 4096) == 0);
			}
			close(fd);
		}
		all_hold();
		CHECK(umount2("/mnt", 0) == 0);
		CHECK(fs_volume::mount_rw() != nullptr);
		all_hold();
		CHECK(umount2("/mnt", 0) == 0);
	}
	check::finish("ext4inlinedelay");
	(void)reboot(REBOOT_GUARD_WORD, REBOOT_GUARD_POWER_OFF, REBOOT_CMD_POWER_OFF, nullptr);
	return 0;
}
