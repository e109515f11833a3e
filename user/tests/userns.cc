/*
 * User namespaces from user space: an unprivileged owner maps its own id,
 * the write rules of the map and setgroups files, maps of many extents
 * written by a privileged parent, the nesting limit and entering.
 */
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "check.h"

namespace
{

constexpr long NR_GETGID = 47, NR_GETEUID = 49, NR_SETGROUPS = 81, NR_SETRESGID = 169,
	       NR_PRCTL = 171, NR_UNSHARE = 282, NR_SETNS = 350;
constexpr long NEW_USER = 0x10000000;
constexpr unsigned OVERFLOW = 65534;

/* Writes text to path in one call: the call's result, or -errno. */
long put(const char *path, const char *text, size_t n)
{
	int fd = open(path, O_WRONLY);
	if (fd < 0)
		return -errno;
	long r = write(fd, text, n);
	long e = r < 0 ? -errno : r;
	close(fd);
	return e;
}

long put(const char *path, const char *text)
{
	return put(path, text, strlen(text));
}

bool reads(const char *path, const char *want)
{
	char buf[256] = {};
	int fd = open(path, O_RDONLY);
	if (fd < 0)
		return false;
	long n = read(fd, buf, sizeof(buf) - 1);
	close(fd);
	return n >= 0 && !strcmp(buf, want);
}

unsigned gid()
{
	return unsigned(call_kernel(NR_GETGID, 0, 0, 0, 0, 0, 0));
}

long unshare_user()
{
	return call_kernel(NR_UNSHARE, NEW_USER, 0, 0, 0, 0, 0);
}

/* In a child that became uid and gid 1000: its own namespace, mapped by itself. */
void owner_body()
{
	if (call_kernel(NR_SETRESGID, 1000, 1000, 1000, 0, 0, 0) || setresuid(1000, 1000, 1000))
		_exit(10);
	/* The id change made the process undumpable, which gives its files to root. */
	if (call_kernel(NR_PRCTL, 4, 1, 0, 0, 0, 0))
		_exit(9);
	int bad = 0;
	auto expect = [&](bool ok, int code) {
		if (!ok && !bad)
			bad = code;
	};
	expect(unshare_user() == 0, 11);
	expect(getuid() == OVERFLOW && gid() == OVERFLOW, 12);
	expect(put("/proc/self/uid_map", "0 1000 1\n") == 9, 13);
	expect(getuid() == 0 && call_kernel(NR_GETEUID, 0, 0, 0, 0, 0, 0) == 0, 14);
	expect(reads("/proc/self/uid_map", "         0       1000          1\n"), 15);
	expect(put("/proc/self/uid_map", "0 1000 1\n") == -EPERM, 16); /* written once */
	/* The one-id gid map needs setgroups denied first. */
	expect(put("/proc/self/gid_map", "0 1000 1\n") == -EPERM, 17);
	expect(reads("/proc/self/setgroups", "allow\n"), 18);
	expect(put("/proc/self/setgroups", "deny") == 4, 19);
	expect(put("/proc/self/setgroups", "allow") == -EPERM, 20);
	expect(put("/proc/self/setgroups", "maybe") == -EINVAL, 21);
	expect(put("/proc/self/gid_map", "0 1000 1\n") == 9, 22);
	expect(gid() == 0, 23);
	expect(put("/proc/self/setgroups", "deny") == -EPERM, 24); /* the map is written */
	expect(call_kernel(NR_SETGROUPS, 0, 0, 0, 0, 0, 0) == -EPERM, 25);
	_exit(bad);
}

int child_ready[2], child_go[2];

/* A root child in a namespace of its own, waiting for its maps. */
void mapped_child_body()
{
	char c;
	if (unshare_user() != 0)
		_exit(30);
	if (write(child_ready[1], "r", 1) != 1 || read(child_go[0], &c, 1) != 1)
		_exit(31);
	struct stat64 st;
	/* 340 one-id extents k -> 1000 + 2k: found through the sorted copies. */
	if (stat64("/un/f400", &st) || st.st_uid != 200)
		_exit(32);
	if (stat64("/un/f401", &st) || st.st_uid != OVERFLOW)
		_exit(33);
	_exit(0);
}

void map_write_cases()
{
	CHECK(pipe(child_ready) == 0 && pipe(child_go) == 0);
	pid_t pid = fork();
	if (!pid)
		mapped_child_body();
	char c, path[64];
	CHECK(read(child_ready[0], &c, 1) == 1);
	snprintf(path, sizeof(path), "/proc/%d/uid_map", pid);
	static char big[24 * 341 + 1];
	memset(big, '1', 4096);
	CHECK(put(path, big, 4096) == -EINVAL);
	struct {
		const char *text;
		long want;
	} bad[] = {
	    {"0 100000 0\n", -EINVAL},                /* count 0 */
	    {"0 100000 10\n5 200000 10\n", -EINVAL},  /* first ranges overlap */
	    {"0 100000 10\n20 100005 10\n", -EINVAL}, /* lower ranges overlap */
	    {"4294967295 0 1\n", -EINVAL},
	    {"0 4294967295 1\n", -EINVAL},
	    {"0 100000\n", -EINVAL},
	    {"0 100000 1 x\n", -EINVAL},
	    {"", -EINVAL},
	};
	for (const auto &b : bad)
		CHECK(put(path, b.text) == b.want);
	size_t n = 0;
	for (int k = 0; k < 341; k++)
		n += size_t(snprintf(big + n, sizeof(big) - n, "%d %d 1\n", k, 1000 + 2 * k));
	CHECK(put(path, big, n) == -EINVAL); /* 341 extents */
	n = 0;
	for (int k = 0; k < 340; k++)
		n += size_t(snprintf(big + n, sizeof(big) - n, "%d %d 1\n", k, 1000 + 2 * k));
	CHECK(put(path, big, n) == long(n));
	CHECK(mkdir("/un", 0755) == 0);
	int fd = open("/un/f400", O_CREAT | O_WRONLY, 0644);
	CHECK(fd >= 0 && close(fd) == 0 && chown("/un/f400", 1400, 0) == 0);
	fd = open("/un/f401", O_CREAT | O_WRONLY, 0644);
	CHECK(fd >= 0 && close(fd) == 0 && chown("/un/f401", 1401, 0) == 0);
	CHECK(write(child_go[1], "g", 1) == 1);
	int status = -1;
	CHECK(waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0);
	close(child_ready[0]);
	close(child_ready[1]);
	close(child_go[0]);
	close(child_go[1]);
}

/* Root nests namespaces, mapping itself at each level: the 34th is refused. */
void nesting_body()
{
	for (int level = 1; level <= 33; level++) {
		if (unshare_user() != 0)
			_exit(40);
		if (put("/proc/self/uid_map", "0 0 1\n") != 6 ||
		    put("/proc/self/setgroups", "deny") != 4 ||
		    put("/proc/self/gid_map", "0 0 1\n") != 6)
			_exit(41);
	}
	_exit(unshare_user() == -ENOSPC ? 0 : 42);
}

/* Entering one's own namespace is refused. */
void own_setns_body()
{
	int fd = open("/proc/self/ns/user", O_RDONLY);
	_exit(fd >= 0 && call_kernel(NR_SETNS, fd, NEW_USER, 0, 0, 0, 0) == -EINVAL ? 0 : 50);
}

} // namespace

int main(int, char **, char **)
{
	CHECK(check::child_status(owner_body) == 0);
	map_write_cases();
	CHECK(check::child_status(nesting_body) == 0);
	CHECK(check::child_status(own_setns_body) == 0);
	return check::finish("userns");
}
