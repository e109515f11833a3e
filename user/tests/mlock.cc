/*
 * Locking memory: holes, the locked-memory limit of a non-root child, bad
 * flags, mlockall of future mappings and munlockall, a length that wraps
 * when rounded, the mlocked count after an unmap, and msync's checks;
 * mincore reports what is resident.
 */
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "check.h"

namespace
{

constexpr long PAGE = 4096;
constexpr long CALL_SETRLIMIT = 75, CALL_MSYNC = 144, CALL_MLOCK = 150, CALL_MUNLOCK = 151,
	       CALL_MLOCKALL = 152, CALL_MUNLOCKALL = 153, CALL_MINCORE = 206, CALL_MLOCK2 = 378;
constexpr long RLIMIT_MEMLOCK_NUMBER = 8;
constexpr long MCL_CURRENT = 0x2000, MCL_FUTURE = 0x4000, MCL_ONFAULT = 0x8000;
constexpr long MS_ASYNC = 1, MS_INVALIDATE = 2, MS_SYNC = 4;
constexpr int ANON = MAP_PRIVATE | MAP_ANONYMOUS;

long sys(long nr, long a = 0, long b = 0, long c = 0)
{
	return call_kernel(nr, a, b, c, 0, 0, 0);
}

long addr(void *p)
{
	return long(reinterpret_cast<unsigned long>(p));
}

/* The number after key in a /proc file, in kB; -1 when missing. */
long proc_kb(const char *path, const char *key)
{
	static char buf[4096];
	int fd = open(path, O_RDONLY);
	if (fd < 0)
		return -1;
	long n = read(fd, buf, sizeof buf - 1);
	close(fd);
	if (n <= 0)
		return -1;
	buf[n] = 0;
	const char *at = strstr(buf, key);
	if (!at)
		return -1;
	at += strlen(key);
	while (*at == ' ' || *at == '\t')
		at++;
	return strtol(at, nullptr, 10);
}

long locked_kb()
{
	return proc_kb("/proc/self/status", "VmLck:");
}

void *map(long pages)
{
	return mmap(nullptr, size_t(pages * PAGE), PROT_READ | PROT_WRITE, ANON, -1, 0);
}

bool set_memlock(unsigned long bytes)
{
	unsigned long lim[2] = {bytes, bytes};
	return sys(CALL_SETRLIMIT, RLIMIT_MEMLOCK_NUMBER, addr(lim)) == 0;
}

/* Whether mincore gives want for every page of [p, p + pages). */
bool resident_is(void *p, long pages, unsigned char want)
{
	static unsigned char vec[64];
	memset(vec, 0x55, sizeof vec);
	if (sys(CALL_MINCORE, addr(p), pages * PAGE, addr(vec)))
		return false;
	for (long i = 0; i < pages; i++)
		if (vec[i] != want)
			return false;
	return vec[pages] == 0x55;
}

/* A hole stops the lock with ENOMEM; the area before it stays locked. */
void hole()
{
	char *p = static_cast<char *>(map(3));
	if (!CHECK(p != MAP_FAILED))
		return;
	CHECK(munmap(p + PAGE, PAGE) == 0);
	long before = locked_kb();
	CHECK(sys(CALL_MLOCK, addr(p), 3 * PAGE) == -ENOMEM);
	CHECK(locked_kb() == before + 4);
	CHECK(sys(CALL_MUNLOCK, addr(p), PAGE) == 0);
	CHECK(locked_kb() == before);
	CHECK(munmap(p, 3 * PAGE) == 0);
}

/* A non-root child with a 2-page limit. */
void limited_child()
{
	char *p = static_cast<char *>(map(3));
	if (!set_memlock(2 * PAGE) || setresuid(1000, 1000, 1000) || p == MAP_FAILED)
		_exit(10);
	if (sys(CALL_MLOCK, addr(p), 2 * PAGE))
		_exit(11);
	/* Already locked pages are not counted twice. */
	if (sys(CALL_MLOCK, addr(p), 2 * PAGE))
		_exit(12);
	if (sys(CALL_MLOCK, addr(p), 3 * PAGE) != -ENOMEM)
		_exit(13);
	if (locked_kb() != 8)
		_exit(14);
	if (!set_memlock(0) || sys(CALL_MLOCK, addr(p + 2 * PAGE), PAGE) != -EPERM)
		_exit(15);
	if (sys(CALL_MLOCKALL, MCL_CURRENT) != -EPERM)
		_exit(16);
	_exit(0);
}

void bad_flags()
{
	char *p = static_cast<char *>(map(1));
	if (!CHECK(p != MAP_FAILED))
		return;
	const struct {
		long nr, a, b, c;
	} cases[] = {
	    {CALL_MLOCK2, addr(p), PAGE, 2},
	    {CALL_MLOCKALL, MCL_ONFAULT, 0, 0},
	    {CALL_MLOCKALL, 0, 0, 0},
	    {CALL_MLOCKALL, MCL_CURRENT | 0x1, 0, 0},
	    /* The length wraps when rounded up with the start's offset: nothing is locked. */
	    {CALL_MLOCK, addr(p) + 1, -1, 0},
	    {CALL_MLOCK2, addr(p) + 1, -1, 0},
	};
	long before = locked_kb();
	for (const auto &c : cases)
		CHECK(sys(c.nr, c.a, c.b, c.c) == -EINVAL);
	CHECK(locked_kb() == before);
	/* Lock-on-fault locks the area without faulting it in. */
	CHECK(sys(CALL_MLOCK2, addr(p), PAGE, 1) == 0);
	CHECK(locked_kb() == before + 4);
	CHECK(munmap(p, PAGE) == 0);
	CHECK(locked_kb() == before);
}

/* mlockall of future mappings: a new mapping is locked and resident at once. */
void future_child()
{
	if (sys(CALL_MLOCKALL, MCL_FUTURE))
		_exit(20);
	if (locked_kb() != 0)
		_exit(21);
	long rss = proc_kb("/proc/self/status", "RssAnon:");
	void *p = map(8);
	if (p == MAP_FAILED || locked_kb() != 32)
		_exit(22);
	if (proc_kb("/proc/self/status", "RssAnon:") < rss + 32 || !resident_is(p, 8, 1))
		_exit(23);
	/* munlockall unlocks the areas and clears the default. */
	if (sys(CALL_MUNLOCKALL) || locked_kb() != 0)
		_exit(24);
	if (map(2) == MAP_FAILED || locked_kb() != 0)
		_exit(25);
	/* mlockall of current areas locks them all. */
	if (sys(CALL_MLOCKALL, MCL_CURRENT) || locked_kb() <= 32)
		_exit(26);
	_exit(0);
}

/* Folios of a locked area are mlocked and counted; the unmap takes the count back down. */
void mlocked_count()
{
	long start = proc_kb("/proc/meminfo", "Mlocked:");
	char *p = static_cast<char *>(map(32));
	if (!CHECK(p != MAP_FAILED))
		return;
	for (long i = 0; i < 32; i++)
		p[i * PAGE] = 1;
	CHECK(sys(CALL_MLOCK, addr(p), 32 * PAGE) == 0);
	long during = proc_kb("/proc/meminfo", "Mlocked:");
	CHECK(during >= start + 128);
	CHECK(munmap(p, 32 * PAGE) == 0);
	CHECK(proc_kb("/proc/meminfo", "Mlocked:") <= during - 128);
	/* A folio faulted into a locked area is counted too and goes the same way. */
	char *q = static_cast<char *>(map(16));
	if (!CHECK(q != MAP_FAILED))
		return;
	CHECK(sys(CALL_MLOCK2, addr(q), 16 * PAGE, 1) == 0);
	long mid = proc_kb("/proc/meminfo", "Mlocked:");
	for (long i = 0; i < 16; i++)
		q[i * PAGE] = 2;
	long faulted = proc_kb("/proc/meminfo", "Mlocked:");
	CHECK(faulted >= mid + 64);
	CHECK(munmap(q, 16 * PAGE) == 0);
	CHECK(proc_kb("/proc/meminfo", "Mlocked:") <= faulted - 64);
}

void msync_checks()
{
	int fd = open("/tmp/mlock-msync", O_RDWR | O_CREAT | O_TRUNC, 0600);
	if (!CHECK(fd >= 0))
		return;
	static char zeros[3 * PAGE];
	CHECK(write(fd, zeros, sizeof zeros) == long(sizeof zeros));
	char *p =
	    static_cast<char *>(mmap(nullptr, 3 * PAGE, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
	if (!CHECK(p != MAP_FAILED))
		return;
	CHECK(sys(CALL_MSYNC, addr(p), PAGE, 8) == -EINVAL);
	CHECK(sys(CALL_MSYNC, addr(p) + 1, PAGE, MS_SYNC) == -EINVAL);
	CHECK(sys(CALL_MSYNC, addr(p), PAGE, MS_SYNC | MS_ASYNC) == -EINVAL);
	CHECK(sys(CALL_MSYNC, addr(p), 0, MS_SYNC) == 0);
	CHECK(sys(CALL_MSYNC, addr(p), 3 * PAGE, MS_SYNC) == 0);
	p[0] = 'a';
	p[2 * PAGE] = 'c';
	CHECK(munmap(p + PAGE, PAGE) == 0);
	/* Async stops at the hole; sync writes the mapped parts and then reports it. */
	CHECK(sys(CALL_MSYNC, addr(p), 3 * PAGE, MS_ASYNC) == -ENOMEM);
	CHECK(sys(CALL_MSYNC, addr(p), 3 * PAGE, MS_SYNC) == -ENOMEM);
	char got = 0;
	CHECK(pread64(fd, &got, 1, 2 * PAGE) == 1 && got == 'c');
	/* Invalidate on a locked area is refused. */
	CHECK(sys(CALL_MLOCK, addr(p), PAGE) == 0);
	CHECK(sys(CALL_MSYNC, addr(p), PAGE, MS_INVALIDATE) == -EBUSY);
	CHECK(sys(CALL_MSYNC, addr(p) + 2 * PAGE, PAGE, MS_INVALIDATE) == 0);
	CHECK(munmap(p, 3 * PAGE) == 0);
	close(fd);
	CHECK(unlink("/tmp/mlock-msync") == 0);
}

void mincore_checks()
{
	char *p = static_cast<char *>(map(4));
	if (!CHECK(p != MAP_FAILED))
		return;
	unsigned char vec[8];
	CHECK(sys(CALL_MINCORE, addr(p) + 1, PAGE, addr(vec)) == -EINVAL);
	CHECK(sys(CALL_MINCORE, addr(p), PAGE, 0) == -EFAULT);
	p[0] = 1;
	p[2 * PAGE] = 1;
	memset(vec, 7, sizeof vec);
	CHECK(sys(CALL_MINCORE, addr(p), 4 * PAGE, addr(vec)) == 0);
	CHECK(vec[0] == 1 && vec[1] == 0 && vec[2] == 1 && vec[3] == 0 && vec[4] == 7);
	/* A gap: the bytes before it are written, then ENOMEM. */
	CHECK(munmap(p + 3 * PAGE, PAGE) == 0);
	memset(vec, 7, sizeof vec);
	CHECK(sys(CALL_MINCORE, addr(p), 4 * PAGE, addr(vec)) == -ENOMEM);
	CHECK(vec[0] == 1 && vec[1] == 0 && vec[2] == 1 && vec[3] == 7);
	CHECK(munmap(p, 3 * PAGE) == 0);
}

/* A non-root child's private mapping of a root file it may not write: every page reported. */
void mincore_stranger()
{
	if (setresuid(1000, 1000, 1000))
		_exit(30);
	int fd = open("/tmp/mlock-ro", O_RDONLY);
	if (fd < 0)
		_exit(31);
	void *p = mmap(nullptr, 4 * PAGE, PROT_READ, MAP_PRIVATE, fd, 0);
	if (p == MAP_FAILED)
		_exit(32);
	if (!resident_is(p, 4, 1))
		_exit(33);
	_exit(0);
}

bool child_exits_zero(void (*body)())
{
	int status = check::child_status(body);
	if (status == -1 || !WIFEXITED(status) || WEXITSTATUS(status)) {
		printf("child status %#x\n", status);
		return false;
	}
	return true;
}

} // namespace

int main(int, char **, char **)
{
	/* Its files go in /tmp, which no earlier program need have made. */
	CHECK(check::dir_made("/tmp"));
	hole();
	CHECK(child_exits_zero(limited_child));
	bad_flags();
	CHECK(child_exits_zero(future_child));
	mlocked_count();
	msync_checks();
	mincore_checks();
	int fd = open("/tmp/mlock-ro", O_RDWR | O_CREAT | O_TRUNC, 0444);
	if (CHECK(fd >= 0)) {
		static char one[PAGE];
		CHECK(write(fd, one, PAGE) == PAGE);
		close(fd);
		CHECK(child_exits_zero(mincore_stranger));
		CHECK(unlink("/tmp/mlock-ro") == 0);
	}
	return check::finish("mlock");
}
