/*
 * File advice, the readahead call and cache status: pipes and bad
 * arguments are refused, every advice is accepted on a memory file,
 * readahead wants a readable regular file, and cachestat counts the cached
 * pages of a range, refuses bad flags and callers without write rights,
 * and keeps ranges past the page index apart from the file's first pages.
 */
#include <errno.h>
#include <string.h>
#include <unistd.h>

#include "check.h"

namespace
{

constexpr long PAGE = 4096;
constexpr long CALL_READAHEAD = 191, CALL_FADVISE64_64 = 254, CALL_CACHESTAT = 451;
constexpr const char *FILE_PATH = "/tmp/fadvise-file";

struct range_record {
	unsigned long long off, len;
};
struct cachestat_record {
	unsigned long long nr_cache, nr_dirty, nr_writeback, nr_evicted, nr_recently_evicted;
};

long fadvise(int fd, long long off, long long len, int advice)
{
	return call_kernel(CALL_FADVISE64_64, fd, advice, long(off >> 32), long(off & 0xffffffff),
			   long(len >> 32), long(len & 0xffffffff));
}

long readahead(int fd, long long off, long count)
{
	return call_kernel(CALL_READAHEAD, fd, 0, long(off >> 32), long(off & 0xffffffff), count,
			   0);
}

long cachestat(int fd, unsigned long long off, unsigned long long len, cachestat_record *out,
	       unsigned flags = 0)
{
	static range_record r;
	r = {off, len};
	memset(out, 0xff, sizeof *out);
	return call_kernel(CALL_CACHESTAT, fd, long(reinterpret_cast<unsigned long>(&r)),
			   long(reinterpret_cast<unsigned long>(out)), long(flags), 0, 0);
}

void advice()
{
	int p[2];
	if (CHECK(pipe(p) == 0)) {
		CHECK(fadvise(p[0], 0, 0, 0) == -ESPIPE);
		close(p[0]);
		close(p[1]);
	}
	int fd = open(FILE_PATH, O_RDONLY);
	if (!CHECK(fd >= 0))
		return;
	CHECK(fadvise(fd, 0, -1, 0) == -EINVAL);
	CHECK(fadvise(fd, -PAGE, PAGE, 0) == -EINVAL);
	CHECK(fadvise(fd, 0, 0, 6) == -EINVAL);
	for (int a = 0; a <= 5; a++)
		CHECK(fadvise(fd, 0, PAGE, a) == 0);
	CHECK(fadvise(99, 0, 0, 0) == -EBADF);
	close(fd);
}

void readahead_checks()
{
	int wo = open(FILE_PATH, O_WRONLY);
	if (CHECK(wo >= 0)) {
		CHECK(readahead(wo, 0, PAGE) == -EBADF);
		close(wo);
	}
	int dir = open("/tmp", O_RDONLY);
	if (CHECK(dir >= 0)) {
		CHECK(readahead(dir, 0, PAGE) == -EINVAL);
		close(dir);
	}
	int fd = open(FILE_PATH, O_RDONLY);
	if (CHECK(fd >= 0)) {
		CHECK(readahead(fd, 0, 3 * PAGE) == 0);
		close(fd);
	}
}

void cachestat_counts()
{
	int fd = open(FILE_PATH, O_RDONLY);
	if (!CHECK(fd >= 0))
		return;
	cachestat_record cs;
	CHECK(cachestat(fd, 0, 5 * PAGE, &cs, 1) == -EINVAL);
	/* Three pages written, counted in a five-page range. */
	CHECK(cachestat(fd, 0, 5 * PAGE, &cs) == 0);
	CHECK(cs.nr_cache == 3 && cs.nr_writeback == 0 && cs.nr_evicted == 0);
	CHECK(cachestat(fd, PAGE, PAGE, &cs) == 0 && cs.nr_cache == 1);
	CHECK(cachestat(fd, 0, 0, &cs) == 0 && cs.nr_cache == 3);
	/* A range past the 32-bit page index is empty, not the file's first pages. */
	CHECK(cachestat(fd, 1ull << 44, 5 * PAGE, &cs) == 0 && cs.nr_cache == 0 &&
	      cs.nr_dirty == 0);
	/* An end past 2^64 reaches the end of the file, as length 0 does. */
	CHECK(cachestat(fd, PAGE, ~0ull, &cs) == 0 && cs.nr_cache == 2);
	CHECK(cachestat(99, 0, 0, &cs) == -EBADF);
	close(fd);
}

/* A read-only opener that neither owns the file nor may write it. */
void stranger()
{
	if (setresuid(1000, 1000, 1000))
		_exit(10);
	int fd = open(FILE_PATH, O_RDONLY);
	if (fd < 0)
		_exit(11);
	cachestat_record cs;
	if (cachestat(fd, 0, 0, &cs) != -EPERM)
		_exit(12);
	_exit(0);
}

} // namespace

int main(int, char **, char **)
{
	/* Its files go in /tmp, which no earlier program need have made. */
	CHECK(check::dir_made("/tmp"));
	int fd = open(FILE_PATH, O_RDWR | O_CREAT | O_TRUNC, 0644);
	if (!CHECK(fd >= 0))
		return check::finish("fadvise");
	static char data[3 * PAGE];
	memset(data, 'f', sizeof data);
	CHECK(write(fd, data, sizeof data) == long(sizeof data));
	close(fd);
	advice();
	readahead_checks();
	cachestat_counts();
	int status = check::child_status(stranger);
	CHECK(status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0);
	CHECK(unlink(FILE_PATH) == 0);
	return check::finish("fadvise");
}
