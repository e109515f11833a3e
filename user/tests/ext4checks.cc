/*
 * /tests/ext4checks, the first program of a boot over three volumes made on
 * the host (tests/ext4checks/ext4checks_check.py): ext4's own checks of
 * writes and attribute changes. On /dev/tda (ext4) a descriptor opened
 * before the file became immutable writes and truncates nothing, and an
 * append-only file keeps its mode, owner and times. On /dev/tdb (ext2) and
 * /dev/tdc (ext3), both of 1 KiB blocks, block-mapped files take no write at
 * or past what their block pointers reach and a write across it is cut
 * there, buffered or direct, with nothing in the kernel log.
 */
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "check.h"
#include "fs_volume.h"
#include "kernel_log.h"

namespace
{

constexpr unsigned long GETFLAGS = 0x40046601, SETFLAGS = 0x80046602;
constexpr uint32_t IMMUTABLE = 0x10, APPEND_ONLY = 0x20;
/* What twelve direct pointers and the three levels of indirect blocks of 1 KiB reach. */
constexpr long long BLOCKS_REACHED = 12 + 256 + 256 * 256 + 256LL * 256 * 256;
constexpr long long MAPPED_MAX = BLOCKS_REACHED * 1024;
constexpr long long TIB = 1LL << 40;

alignas(4096) unsigned char buf[8192];

long err_of(long r)
{
	return r < 0 ? -errno : r;
}

bool set_flag(const char *path, uint32_t flag, bool on)
{
	int fd = open(path, O_RDONLY);
	uint32_t flags = 0;
	bool ok = fd >= 0 && ioctl(fd, GETFLAGS, &flags) == 0;
	flags = on ? flags | flag : flags & ~flag;
	ok = ok && ioctl(fd, SETFLAGS, &flags) == 0;
	return close(fd) == 0 && ok;
}

/* Descriptors opened before the file turned immutable: no write, no truncation. */
void immutable_file()
{
	CHECK(fs_volume::write_new("/mnt/imm", "abc"));
	int fd = open("/mnt/imm", O_RDWR), direct = open("/mnt/imm", O_RDWR | O_DIRECT);
	CHECK(fd >= 0 && direct >= 0 && set_flag("/mnt/imm", IMMUTABLE, true));
	memset(buf, 'x', sizeof(buf));
	CHECK(err_of(write(fd, buf, 3)) == -EPERM);
	CHECK(fs_volume::pwrite(fd, buf, 3, 100) == -EPERM);
	CHECK(fs_volume::pwrite(direct, buf, 4096, 0) == -EPERM);
	CHECK(fs_volume::ftruncate(fd, 0) == -EPERM && fs_volume::ftruncate(fd, 8192) == -EPERM);
	struct stat64 st = {};
	char text[8] = {};
	CHECK(fstat64(fd, &st) == 0 && st.st_size == 3 && pread64(fd, text, 8, 0) == 3 &&
	      !strcmp(text, "abc"));
	CHECK(set_flag("/mnt/imm", IMMUTABLE, false));
	CHECK(fs_volume::pwrite(fd, "d", 1, 3) == 1 && fs_volume::ftruncate(fd, 2) == 0);
	CHECK(close(fd) == 0 && close(direct) == 0);
}

/* An append-only file keeps its mode, owner and explicit times; it is still appended to and
 * its times still set to now. */
void append_only_file()
{
	CHECK(fs_volume::write_new("/mnt/app", "log\n"));
	int fd = open("/mnt/app", O_WRONLY | O_APPEND);
	CHECK(fd >= 0 && set_flag("/mnt/app", APPEND_ONLY, true));
	const timespec times[2] = {{1000, 0}, {2000, 0}};
	struct {
		const char *what;
		long result;
	} const refused[] = {
	    {"chmod", err_of(chmod("/mnt/app", 0600))},
	    {"chown", err_of(chown("/mnt/app", 1, 1))},
	    {"explicit times", err_of(utimensat(AT_FDCWD, "/mnt/app", times, 0))},
	};
	for (const auto &r : refused)
		if (!CHECK(r.result == -EPERM))
			printf("ext4checks: %s of an append-only file: %ld\n", r.what, r.result);
	struct stat64 st = {};
	CHECK(stat64("/mnt/app", &st) == 0 && (st.st_mode & 07777) == 0644 && st.st_uid == 0 &&
	      st.st_mtime != 2000);
	CHECK(utimensat(AT_FDCWD, "/mnt/app", nullptr, 0) == 0);
	CHECK(write(fd, "more\n", 5) == 5 && set_flag("/mnt/app", APPEND_ONLY, false));
	CHECK(fd >= 0 && close(fd) == 0);
}

/* A block-mapped volume: writes end where the block pointers end. */
void mapped_limit(const char *dev, const char *dir, const char *type)
{
	(void)mkdir(dir, 0755);
	if (!CHECK(mount(dev, dir, type, 0, nullptr) == 0)) {
		printf("ext4checks: %s does not mount as %s\n", dev, type);
		return;
	}
	char path[32];
	snprintf(path, sizeof(path), "%s/far", dir);
	int fd = open(path, O_RDWR | O_CREAT | O_EXCL | O_LARGEFILE, 0644);
	int direct = open(path, O_RDWR | O_DIRECT | O_LARGEFILE);
	memset(buf, 'y', sizeof(buf));
	check::log_mark();
	struct {
		bool direct;
		long long pos;
		long len, result;
	} const rows[] = {
	    {false, TIB, 4096, -EFBIG},
	    {true, TIB, 4096, -EFBIG},
	    {false, MAPPED_MAX, 1, -EFBIG},
	    {false, MAPPED_MAX - 1024, 8192, 1024},
	    {true, MAPPED_MAX - 4096, 8192, 4096},
	    {false, MAPPED_MAX - 8192, 100, 100},
	    /* Holes filled below the end: a pointer in the inode, one in an indirect block. */
	    {false, 0, 100, 100},
	    {true, 20 * 1024, 1024, 1024},
	};
	for (const auto &r : rows) {
		long got = fs_volume::pwrite(r.direct ? direct : fd, buf, r.len, r.pos);
		if (!CHECK(got == r.result))
			printf("ext4checks: %s: %s write of %ld at %lld: %ld\n", type,
			       r.direct ? "direct" : "buffered", r.len, r.pos, got);
	}
	CHECK(!check::log_has("max in inode") && !check::log_has("EXT4-fs"));
	struct stat64 st = {};
	CHECK(fstat64(fd, &st) == 0 && st.st_size == MAPPED_MAX);
	CHECK(fs_volume::ftruncate64(fd, MAPPED_MAX + 1) == -EFBIG);
	CHECK(fd >= 0 && direct >= 0 && close(fd) == 0 && close(direct) == 0);
	CHECK(umount2(dir, 0) == 0);
}

} // namespace

int main(int, char **, char **)
{
	open_console_descriptors();
	const char *type = fs_volume::mount_rw();
	if (CHECK(type && !strcmp(type, "ext4"))) {
		immutable_file();
		append_only_file();
		CHECK(umount2("/mnt", 0) == 0);
	}
	mapped_limit("/dev/tdb", "/two", "ext2");
	mapped_limit("/dev/tdc", "/three", "ext3");
	check::finish("ext4checks");
	(void)reboot(REBOOT_GUARD_WORD, REBOOT_GUARD_POWER_OFF, REBOOT_CMD_POWER_OFF, nullptr);
	return 0;
}
