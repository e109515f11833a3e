/*
 * Memory files from user space: the creation flags and names, the seals
 * and what each forbids (writes, writable shared mappings, growing,
 * shrinking, execute-bit changes), and the execution policy of the
 * "vm.memfd_noexec" setting.
 */
#include <errno.h>
#include <string.h>
#include <unistd.h>

#include "check.h"

namespace
{

constexpr long NR_MEMFD = 360, NR_FCNTL = 55, NR_FTRUNCATE = 93, NR_FCHMOD = 94, NR_MPROTECT = 125;
constexpr unsigned CLOEXEC = 0x1, ALLOW_SEALING = 0x2, HUGETLB = 0x4, NOEXEC_SEAL = 0x8,
		   EXEC = 0x10;
constexpr long ADD_SEALS = 1033, GET_SEALS = 1034, GET_FD_FLAGS = 1;
constexpr long SEAL_SEAL = 0x1, SEAL_SHRINK = 0x2, SEAL_GROW = 0x4, SEAL_WRITE = 0x8,
	       SEAL_FUTURE_WRITE = 0x10, SEAL_EXEC = 0x20;
constexpr long PAGE = 4096;

long memfd(const char *name, unsigned flags)
{
	return call_kernel(NR_MEMFD, long(name), long(flags), 0, 0, 0, 0);
}

long seals(long fd, long cmd, long arg = 0)
{
	return call_kernel(NR_FCNTL, fd, cmd, arg, 0, 0, 0);
}

/* Call 180 with the offset's pair at r7, the result as a count or -1 with errno. */
long pwrite64(int fd, const void *buf, long n, long long offset)
{
	long r =
	    call_kernel(180, fd, long(buf), n, 0, long(offset >> 32), long(offset & 0xffffffff));
	if (r < 0) {
		errno = int(-r);
		return -1;
	}
	return r;
}

long truncate_to(long fd, long size)
{
	return call_kernel(NR_FTRUNCATE, fd, size, 0, 0, 0, 0);
}

/* Writes the setting; false when it could not be written. */
bool set_noexec(const char *value)
{
	int fd = open("/proc/sys/vm/memfd_noexec", O_WRONLY);
	if (fd < 0)
		return false;
	bool ok = write(fd, value, strlen(value)) == long(strlen(value));
	close(fd);
	return ok;
}

void flag_table(void)
{
	struct {
		unsigned flags;
		long result;
	} cases[] = {
	    {0x20, -EINVAL},    {0x40000000, -EINVAL},     {NOEXEC_SEAL | EXEC, -EINVAL},
	    {HUGETLB, -ENOSYS}, {HUGETLB | 0x20, -EINVAL}, {0, 0},
	    {EXEC, 0},          {NOEXEC_SEAL, 0},          {ALLOW_SEALING | CLOEXEC, 0},
	};
	for (auto &c : cases) {
		long fd = memfd("t", c.flags);
		bool ok = c.result ? fd == c.result : fd >= 0;
		if (!CHECK(ok))
			printf("  flags %#x gave %ld\n", c.flags, fd);
		if (fd >= 0)
			close(int(fd));
	}
	long fd = memfd("t", CLOEXEC);
	CHECK(fd >= 0 && seals(fd, GET_FD_FLAGS) == 1);
	close(int(fd));

	char name[251];
	memset(name, 'n', sizeof(name));
	name[249] = 0;
	fd = memfd(name, 0);
	CHECK(fd >= 0);
	close(int(fd));
	name[249] = 'n';
	name[250] = 0;
	CHECK(memfd(name, 0) == -EINVAL);
	CHECK(memfd(reinterpret_cast<const char *>(16), 0) == -EFAULT);
}

void sealing(void)
{
	/* Without ALLOW_SEALING the file is sealed against seals. */
	long fd = memfd("plain", 0);
	CHECK(seals(fd, GET_SEALS) == SEAL_SEAL);
	CHECK(seals(fd, ADD_SEALS, SEAL_WRITE) == -EPERM);
	close(int(fd));
	int pfd[2];
	CHECK(pipe(pfd) == 0);
	CHECK(seals(pfd[0], GET_SEALS) == -EINVAL);
	CHECK(seals(pfd[1], ADD_SEALS, SEAL_GROW) == -EINVAL);
	close(pfd[0]);
	close(pfd[1]);

	fd = memfd("sealed", ALLOW_SEALING);
	CHECK(fd >= 0 && seals(fd, GET_SEALS) == 0);
	CHECK(seals(fd, ADD_SEALS, 0x40) == -EINVAL);
	CHECK(truncate_to(fd, 2 * PAGE) == 0);
	void *w = mmap(nullptr, PAGE, PROT_READ | PROT_WRITE, MAP_SHARED, int(fd), 0);
	CHECK(w != MAP_FAILED);
	if (w != MAP_FAILED)
		static_cast<char *>(w)[0] = 'm';
	CHECK(seals(fd, ADD_SEALS, SEAL_WRITE) == -EBUSY);
	CHECK(w != MAP_FAILED && munmap(w, PAGE) == 0);
	CHECK(seals(fd, ADD_SEALS, SEAL_WRITE) == 0);
	CHECK(seals(fd, GET_SEALS) == SEAL_WRITE);
	CHECK(pwrite64(int(fd), "x", 1, 0) == -1 && errno == EPERM);
	CHECK(mmap(nullptr, PAGE, PROT_READ | PROT_WRITE, MAP_SHARED, int(fd), 0) == MAP_FAILED &&
	      errno == EPERM);
	/* A read-only shared mapping is allowed but can never become writable. */
	void *r = mmap(nullptr, PAGE, PROT_READ, MAP_SHARED, int(fd), 0);
	CHECK(r != MAP_FAILED && static_cast<char *>(r)[0] == 'm');
	CHECK(call_kernel(NR_MPROTECT, long(r), PAGE, PROT_READ | PROT_WRITE, 0, 0, 0) == -EACCES);
	CHECK(r != MAP_FAILED && munmap(r, PAGE) == 0);
	/* A private copy may still be written. */
	void *c = mmap(nullptr, PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE, int(fd), 0);
	CHECK(c != MAP_FAILED);
	if (c != MAP_FAILED) {
		static_cast<char *>(c)[0] = 'q';
		CHECK(munmap(c, PAGE) == 0);
	}
	char b = 0;
	CHECK(pread64(int(fd), &b, 1, 0) == 1 && b == 'm');
	close(int(fd));

	/* Growing and shrinking. */
	fd = memfd("size", ALLOW_SEALING);
	CHECK(truncate_to(fd, 2 * PAGE) == 0);
	CHECK(seals(fd, ADD_SEALS, SEAL_GROW) == 0);
	CHECK(pwrite64(int(fd), "ab", 2, 2 * PAGE) == -1 && errno == EPERM);
	/* A write across the end stops short at it. */
	CHECK(pwrite64(int(fd), "ab", 2, 2 * PAGE - 1) == 1);
	CHECK(pwrite64(int(fd), "ab", 2, 2 * PAGE - 2) == 2);
	struct stat64 st;
	CHECK(fstat64(int(fd), &st) == 0 && st.st_size == 2 * PAGE);
	CHECK(truncate_to(fd, 3 * PAGE) == -EPERM);
	CHECK(truncate_to(fd, PAGE) == 0);
	CHECK(seals(fd, ADD_SEALS, SEAL_SHRINK) == 0);
	CHECK(truncate_to(fd, PAGE / 2) == -EPERM);
	CHECK(truncate_to(fd, PAGE) == 0);
	CHECK(seals(fd, ADD_SEALS, SEAL_SEAL) == 0);
	CHECK(seals(fd, ADD_SEALS, SEAL_WRITE) == -EPERM);
	CHECK(seals(fd, GET_SEALS) == (SEAL_SEAL | SEAL_SHRINK | SEAL_GROW));
	close(int(fd));

	/* The execute seal on an executable file brings the write seals with it. */
	fd = memfd("exec", ALLOW_SEALING | EXEC);
	CHECK(fstat64(int(fd), &st) == 0 && (st.st_mode & 0111) == 0111);
	CHECK(seals(fd, ADD_SEALS, SEAL_EXEC) == 0);
	CHECK(seals(fd, GET_SEALS) ==
	      (SEAL_EXEC | SEAL_SHRINK | SEAL_GROW | SEAL_WRITE | SEAL_FUTURE_WRITE));
	CHECK(call_kernel(NR_FCHMOD, fd, 0666, 0, 0, 0, 0) == -EPERM);
	CHECK(call_kernel(NR_FCHMOD, fd, 0755, 0, 0, 0, 0) == 0);
	close(int(fd));
}

void noexec_policy(void)
{
	CHECK(set_noexec("1"));
	long fd = memfd("p1", 0);
	struct stat64 st;
	CHECK(fd >= 0 && seals(fd, GET_SEALS) == SEAL_EXEC);
	CHECK(fstat64(int(fd), &st) == 0 && (st.st_mode & 0111) == 0);
	close(int(fd));
	fd = memfd("p1x", EXEC);
	CHECK(fd >= 0 && seals(fd, GET_SEALS) == SEAL_SEAL);
	close(int(fd));

	/* Level 2 refuses what asks for execution; flags 0 become NOEXEC_SEAL. */
	CHECK(set_noexec("2"));
	CHECK(memfd("p2", EXEC) == -EACCES);
	CHECK(memfd("p2", ALLOW_SEALING | EXEC) == -EACCES);
	fd = memfd("p2", 0);
	CHECK(fd >= 0 && seals(fd, GET_SEALS) == SEAL_EXEC);
	close(int(fd));
	fd = memfd("p2", NOEXEC_SEAL);
	CHECK(fd >= 0 && seals(fd, GET_SEALS) == SEAL_EXEC);
	close(int(fd));
	CHECK(set_noexec("0"));
	fd = memfd("p0", 0);
	CHECK(fd >= 0 && fstat64(int(fd), &st) == 0 && (st.st_mode & 0111) == 0111);
	close(int(fd));
}

} // namespace

int main(int, char **, char **)
{
	flag_table();
	sealing();
	noexec_policy();
	return check::finish("memfd");
}
