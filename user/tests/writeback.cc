/*
 * Writeback of a block device's page cache, on the block test image:
 * buffered writes through tda1 stay in its cache until the periodic pass
 * writes them (30 s after they were dirtied), or until sync, fsync,
 * fdatasync or sync_file_range asks, or at once after an uncached write
 * (pwritev2 with its uncached flag); an O_DIRECT read through tda, whose
 * own cache is apart, shows what the disk holds. A long buffered write
 * keeps the dirty pages near their threshold, and drop_caches logs its
 * writes and refuses values outside 1-4.
 */
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "check.h"
#include "kernel_log.h"

namespace
{

constexpr long CALL_SYNC = 36, CALL_FSYNC = 118, CALL_FDATASYNC = 148, CALL_PREAD64 = 179,
	       CALL_PWRITE64 = 180, CALL_SYNC_FILE_RANGE2 = 308, CALL_SYNCFS = 348,
	       CALL_PWRITEV2 = 381;
/* pwritev2's flag for a write whose pages leave the cache once written. */
constexpr long WRITE_UNCACHED = 0x80;
constexpr long long KiB = 1024, MiB = 1024 * KiB;
/* tda1 starts 1 MiB into tda; the areas used lie 4 MiB into tda1. */
constexpr long long PART_START = MiB, AREA = 4 * MiB;
constexpr size_t CHUNK = 64 * 1024;
constexpr long long CHUNK_BYTES = CHUNK;

alignas(4096) char pattern[CHUNK], seen[CHUNK];

long pwrite_at(int fd, const void *buf, size_t n, long long offset)
{
	return call_kernel(CALL_PWRITE64, fd, long(buf), long(n), 0, long(offset >> 32),
			   long(offset & 0xffffffff));
}

long pread_at(int fd, void *buf, size_t n, long long offset)
{
	return call_kernel(CALL_PREAD64, fd, long(buf), long(n), 0, long(offset >> 32),
			   long(offset & 0xffffffff));
}

long sync_range(int fd, unsigned flags, long long offset, long long count)
{
	return call_kernel(CALL_SYNC_FILE_RANGE2, fd, long(flags), long(offset >> 32),
			   long(offset & 0xffffffff), long(count >> 32), long(count & 0xffffffff));
}

void fill(const char *word, unsigned salt)
{
	size_t n = strlen(word);
	for (size_t i = 0; i < CHUNK; i++)
		pattern[i] = char(word[i % n] + (i / 4096 + salt) % 3);
}

/* Whether the disk (read past every cache) holds the pattern at tda1's offset. */
bool on_disk(int direct, long long part_offset)
{
	memset(seen, 0, sizeof(seen));
	if (pread_at(direct, seen, CHUNK, PART_START + part_offset) != long(CHUNK))
		return false;
	return !memcmp(seen, pattern, CHUNK);
}

/* A buffered write of the pattern through tda1 at one offset. */
bool write_buffered(int part, long long part_offset)
{
	return pwrite_at(part, pattern, CHUNK, part_offset) == long(CHUNK);
}

/* A value of /proc/vmstat, or -1. */
long vmstat_value(const char *name)
{
	static char text[8192];
	int fd = open("/proc/vmstat", O_RDONLY);
	if (fd < 0)
		return -1;
	ssize_t total = 0, n;
	while (total < ssize_t(sizeof(text)) - 1 &&
	       (n = read(fd, text + total, sizeof(text) - 1 - size_t(total))) > 0)
		total += n;
	close(fd);
	text[total > 0 ? total : 0] = 0;
	size_t len = strlen(name);
	for (char *line = text; *line;) {
		if (!strncmp(line, name, len) && line[len] == ' ')
			return strtol(line + len + 1, nullptr, 10);
		char *next = strchr(line, '\n');
		if (!next)
			break;
		line = next + 1;
	}
	return -1;
}

void periodic_pass(int part, int direct)
{
	fill("NORVA-PERIODIC", 0);
	CHECK(write_buffered(part, AREA));
	CHECK(!on_disk(direct, AREA));
	timespec t = {40, 0};
	(void)nanosleep(&t, nullptr);
	CHECK(on_disk(direct, AREA));
}

/* One vector of pwritev2 as the 32-bit call takes it. */
struct io_vector {
	const void *base;
	size_t len;
};

/* An uncached write starts the flusher at once: the disk has it long before the 30 s expiry. */
void uncached_write(int part, int direct)
{
	fill("NORVA-UNCACHED", 3);
	long long offset = AREA + 3 * MiB;
	io_vector v = {pattern, CHUNK};
	CHECK(call_kernel(CALL_PWRITEV2, part, long(&v), 1, long(offset & 0xffffffff),
			  long(offset >> 32), WRITE_UNCACHED) == long(CHUNK));
	bool seen_early = false;
	for (int tries = 0; tries < 20 && !seen_early; tries++) {
		timespec t = {0, 100 * 1000 * 1000};
		(void)nanosleep(&t, nullptr);
		seen_early = on_disk(direct, offset);
	}
	CHECK(seen_early);
	/* Unknown flag bits are refused. */
	CHECK(call_kernel(CALL_PWRITEV2, part, long(&v), 1, 0, 0, 0x40000000) == -EOPNOTSUPP);
}

void sync_calls(int part, int direct)
{
	struct {
		const char *word;
		long call;
	} rows[] = {
	    {"NORVA-SYNC", CALL_SYNC},
	    {"NORVA-FSYNC", CALL_FSYNC},
	    {"NORVA-FDATASYNC", CALL_FDATASYNC},
	};
	long long offset = AREA + MiB;
	for (auto &row : rows) {
		fill(row.word, 1);
		CHECK(write_buffered(part, offset));
		long fd_arg = row.call == CALL_SYNC ? 0 : part;
		CHECK(call_kernel(row.call, fd_arg, 0, 0, 0, 0, 0) == 0);
		CHECK(on_disk(direct, offset));
		offset += CHUNK_BYTES;
	}
	/* The file system of the device node has nothing to write. */
	CHECK(call_kernel(CALL_SYNCFS, part, 0, 0, 0, 0, 0) == 0);
	CHECK(call_kernel(CALL_SYNCFS, -1, 0, 0, 0, 0, 0) == -EBADF);
	/* Count 0 with the write flag: from the offset to the end, then a wait. */
	fill("NORVA-TO-END", 2);
	CHECK(write_buffered(part, offset));
	CHECK(sync_range(part, 0x2, offset, 0) == 0);
	CHECK(sync_range(part, 0x4, offset, 0) == 0);
	CHECK(on_disk(direct, offset));
}

void sync_range_errors(int part)
{
	int p[2];
	CHECK(pipe(p) == 0);
	struct {
		int fd;
		unsigned flags;
		long long offset, count;
		long result;
	} rows[] = {
	    {part, 0x8, 0, 4096, -EINVAL},
	    {part, 0x2, -4096, 4096, -EINVAL},
	    {part, 0x2, 0x7fffffffffff0000ll, 0x20000, -EINVAL},
	    {p[0], 0x2, 0, 4096, -ESPIPE},
	    {part, 0x7, 1ll << 44, 4096, 0},
	    {-1, 0x2, 0, 4096, -EBADF},
	};
	for (auto &row : rows)
		CHECK(sync_range(row.fd, row.flags, row.offset, row.count) == row.result);
	close(p[0]);
	close(p[1]);
}

void throttled_write(void)
{
	int whole = open("/dev/tda", O_RDWR);
	CHECK(whole >= 0);
	fill("NORVA-THROTTLE", 0);
	long threshold = vmstat_value("nr_dirty_threshold");
	CHECK(threshold > 0);
	bool completed = true, bounded = true;
	for (long long pos = 16 * MiB; pos < 32 * MiB; pos += CHUNK_BYTES) {
		if (pwrite_at(whole, pattern, CHUNK, pos) != long(CHUNK)) {
			completed = false;
			break;
		}
		if ((pos + CHUNK_BYTES) % MiB)
			continue;
		long dirty = vmstat_value("nr_dirty");
		threshold = vmstat_value("nr_dirty_threshold");
		if (dirty < 0 || threshold <= 0 || dirty > threshold + threshold / 10) {
			printf("writeback: %ld dirty pages over a threshold of %ld\n", dirty,
			       threshold);
			bounded = false;
		}
	}
	CHECK(completed);
	CHECK(bounded);
	close(whole);
}

void drop_caches(void)
{
	check::log_mark();
	CHECK(check::write_errno("/proc/sys/vm/drop_caches", "3") == 0);
	char line[64];
	snprintf(line, sizeof(line), "writeback (%d): drop_caches: 3", int(getpid()));
	CHECK(check::log_has(line));
	CHECK(check::write_errno("/proc/sys/vm/drop_caches", "0") == EINVAL);
	CHECK(check::write_errno("/proc/sys/vm/drop_caches", "5") == EINVAL);
	/* 4 is still reported, and silences the writes after it. */
	check::log_mark();
	CHECK(check::write_errno("/proc/sys/vm/drop_caches", "4") == 0);
	snprintf(line, sizeof(line), "writeback (%d): drop_caches: 4", int(getpid()));
	CHECK(check::log_has(line));
	CHECK(check::write_errno("/proc/sys/vm/drop_caches", "1") == 0);
	CHECK(!check::log_has("drop_caches: 1"));
}

} // namespace

int main(int, char **, char **)
{
	open_console_descriptors();
	/* Kept open to the end: a last close would write the device's cache back. */
	int part = open("/dev/tda1", O_RDWR);
	int direct = open("/dev/tda", O_RDONLY | O_DIRECT);
	CHECK(part >= 0 && direct >= 0);
	periodic_pass(part, direct);
	uncached_write(part, direct);
	sync_calls(part, direct);
	sync_range_errors(part);
	throttled_write();
	drop_caches();
	close(direct);
	close(part);
	return check::finish("writeback");
}
