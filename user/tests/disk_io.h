/*
 * What the disk tests share: positional reads and writes, fsync, a short
 * nap, the wait for a disk's node, and a direct and a buffered write on a
 * partition read back both ways (a misaligned direct buffer refused).
 */
#pragma once

#include <errno.h>
#include <string.h>
#include <unistd.h>

#include "check.h"

namespace disk_io
{

inline long pread_at(int fd, void *buf, long n, long long offset)
{
	return call_kernel(179, fd, long(buf), n, 0, long(offset >> 32), long(offset & 0xffffffff));
}

inline long pwrite_at(int fd, const void *buf, long n, long long offset)
{
	return call_kernel(180, fd, long(buf), n, 0, long(offset >> 32), long(offset & 0xffffffff));
}

inline long fsync_fd(int fd)
{
	return call_kernel(118, fd, 0, 0, 0, 0, 0);
}

inline void nap_ms(long ms)
{
	timespec ts = {ms / 1000, (ms % 1000) * 1000000};
	(void)nanosleep(&ts, nullptr);
}

/* A disk appears when it is found: wait up to 10 s for its node at path. */
inline bool wait_for_node(const char *path)
{
	for (int i = 0; i < 200; i++) {
		int fd = open(path, O_RDONLY);
		if (fd >= 0) {
			close(fd);
			return true;
		}
		nap_ms(50);
	}
	return false;
}

inline bool read_at(const char *path, void *buf, long len, long off, int flags = 0)
{
	int fd = open(path, O_RDONLY | flags);
	if (fd < 0)
		return false;
	bool ok = pread_at(fd, buf, len, off) == len;
	close(fd);
	return ok;
}

inline constexpr long direct_len = 128 * 1024;
inline constexpr long buffered_at = 1024 * 1024 + 5000, buffered_len = 10000;

alignas(4096) inline unsigned char direct_buf[direct_len + 4096];
alignas(4096) inline unsigned char back[direct_len];

/* 128 KiB of big-endian offsets written directly at 0 of part, read back both ways. */
inline void direct_write(const char *part)
{
	unsigned char *buf = direct_buf;
	for (long i = 0; i < direct_len; i += 4) {
		buf[i] = (unsigned char)(i >> 24);
		buf[i + 1] = (unsigned char)(i >> 16);
		buf[i + 2] = (unsigned char)(i >> 8);
		buf[i + 3] = (unsigned char)i;
	}
	int fd = open(part, O_RDWR | O_DIRECT);
	CHECK(fd >= 0);
	CHECK(pwrite_at(fd, buf, direct_len, 0) == direct_len);
	/* A buffer off the 512-byte alignment is refused. */
	CHECK(pread_at(fd, buf + 1, 512, 0) == -EINVAL);
	close(fd);
	CHECK(read_at(part, back, direct_len, 0));
	CHECK(memcmp(back, buf, direct_len) == 0);
	memset(buf, 0, direct_len);
	CHECK(read_at(part, buf, direct_len, 0, O_DIRECT));
	CHECK(memcmp(back, buf, direct_len) == 0);
}

/* 10000 bytes written through the cache off any sector boundary, synced, read back both ways. */
inline void buffered_write(const char *part)
{
	static unsigned char buf[buffered_len];
	for (long i = 0; i < buffered_len; i++)
		buf[i] = (unsigned char)((5000 + i) % 251);
	int fd = open(part, O_RDWR);
	CHECK(fd >= 0);
	CHECK(pwrite_at(fd, buf, buffered_len, buffered_at) == buffered_len);
	CHECK(fsync_fd(fd) == 0);
	close(fd);
	CHECK(read_at(part, back, buffered_len, buffered_at));
	CHECK(memcmp(back, buf, buffered_len) == 0);
	/* Straight from the disk: the sectors around the range, read directly. */
	long start = buffered_at / 512 * 512, end = (buffered_at + buffered_len + 511) / 512 * 512;
	CHECK(read_at(part, direct_buf, end - start, start, O_DIRECT));
	CHECK(memcmp(direct_buf + (buffered_at - start), buf, buffered_len) == 0);
}

} // namespace disk_io
