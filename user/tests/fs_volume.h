/*
 * What the volume tests share: mounting /dev/tda on /mnt as the first file
 * system type that takes it, and the file calls the C library has no
 * wrapper for, with the kernel's answer (-errno on failure).
 */
#pragma once

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

namespace fs_volume
{

constexpr long CALL_FTRUNCATE = 93, CALL_FSYNC = 118, CALL_FDATASYNC = 148, CALL_PWRITE64 = 180,
	       CALL_FTRUNCATE64 = 194, CALL_FALLOCATE = 309;

/* The type /dev/tda mounted as read-write on /mnt (ext4, then vfat), or null. */
inline const char *mount_rw(const char *data = nullptr)
{
	static const char *const types[] = {"ext4", "vfat"};
	(void)mkdir("/mnt", 0755);
	for (const char *type : types)
		if (!mount("/dev/tda", "/mnt", type, 0, data))
			return type;
	return nullptr;
}

inline long fsync(int fd)
{
	return call_kernel(CALL_FSYNC, fd, 0, 0, 0, 0, 0);
}

inline long fdatasync(int fd)
{
	return call_kernel(CALL_FDATASYNC, fd, 0, 0, 0, 0, 0);
}

inline long pwrite(int fd, const void *buf, unsigned long n, long long offset)
{
	return call_kernel(CALL_PWRITE64, fd, long(buf), long(n), 0, long(offset >> 32),
			   long(offset & 0xffffffff));
}

inline long ftruncate(int fd, long length)
{
	return call_kernel(CALL_FTRUNCATE, fd, length, 0, 0, 0, 0);
}

inline long ftruncate64(int fd, long long length)
{
	return call_kernel(CALL_FTRUNCATE64, fd, 0, long(length >> 32), long(length & 0xffffffff),
			   0, 0);
}

inline long fallocate(int fd, int mode, long long offset, long long len)
{
	return call_kernel(CALL_FALLOCATE, fd, mode, long(offset >> 32), long(offset & 0xffffffff),
			   long(len >> 32), long(len & 0xffffffff));
}

/* The fast commits the ext4 volume of /dev/DEV counted ("N commits" of its fc_info, with /proc
 * mounted), -1 when unreadable. */
inline long fast_commits(const char *dev)
{
	static char text[256];
	char path[48];
	snprintf(path, sizeof(path), "/proc/fs/ext4/%s/fc_info", dev);
	int fd = open(path, O_RDONLY);
	long n = fd >= 0 ? read(fd, text, sizeof(text) - 1) : -1;
	if (fd >= 0)
		close(fd);
	long commits = -1;
	text[n > 0 ? n : 0] = 0;
	return sscanf(text, "fc stats:\n%ld commits\n", &commits) == 1 ? commits : -1;
}

/* Whether a new file of that text was written and closed. */
inline bool write_new(const char *path, const char *text)
{
	int fd = open(path, O_WRONLY | O_CREAT | O_EXCL, 0644);
	if (fd < 0)
		return false;
	long n = long(strlen(text));
	bool ok = write(fd, text, size_t(n)) == n;
	return close(fd) == 0 && ok;
}

} // namespace fs_volume
