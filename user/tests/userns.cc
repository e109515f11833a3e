/*
 * User namespaces from user space: an unprivileged owner maps its own id,
 * the write rules of the map and setgroups files, maps of many extents
 * written by a privileged parent, the nesting limit, entering, and mounts
 * that show their owners through a namespace's maps.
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
constexpr long NR_MOUNT = 21, NR_UMOUNT2 = 52, NR_OPEN_TREE = 428, NR_MOVE_MOUNT = 429,
	       NR_SETATTR = 442;
constexpr long NEW_USER = 0x10000000;
constexpr int AT_CWD = -100;
constexpr unsigned long long ATTR_IDMAP = 0x100000;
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
	/* Project ids need no capability; that map too is written once. */
	expect(put("/proc/self/projid_map", "0 1000 1\n") == 9, 26);
	expect(reads("/proc/self/projid_map", "         0       1000          1\n"), 27);
	expect(put("/proc/self/projid_map", "1 1001 1\n") == -EPERM, 28);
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

long setattr_fd(long fd, const unsigned long long *attr)
{
	return call_kernel(NR_SETATTR, fd, long(""), 0x1000, long(attr), 32, 0);
}

long clone_of(const char *path)
{
	return call_kernel(NR_OPEN_TREE, AT_CWD, long(path), 0x1, 0, 0, 0);
}

bool owner_is(const char *path, unsigned uid)
{
	struct stat64 st;
	return stat64(path, &st) == 0 && st.st_uid == uid;
}

/* In a child of uid and gid 1005: a file made through the mapped mount belongs to kernel uid 5. */
void mapped_create_body()
{
	if (call_kernel(NR_SETRESGID, 1005, 1005, 1005, 0, 0, 0) || setresuid(1005, 1005, 1005))
		_exit(60);
	int fd = open("/un/m/made", O_CREAT | O_WRONLY, 0644);
	_exit(fd >= 0 && close(fd) == 0 ? 0 : 61);
}

int entered_ns;

/* In a child: root enters another namespace, where its own id has no mapping. */
void enter_other_body()
{
	if (call_kernel(NR_SETNS, entered_ns, NEW_USER, 0, 0, 0, 0) != 0)
		_exit(70);
	_exit(getuid() == OVERFLOW ? 0 : 71);
}

/* A mount mapped through a namespace whose ids 0-9 are kernel 1000-1009. */
void idmapped_mount_cases()
{
	CHECK(pipe(child_ready) == 0 && pipe(child_go) == 0);
	pid_t pid = fork();
	if (!pid) {
		char c;
		if (unshare_user() || write(child_ready[1], "r", 1) != 1 ||
		    read(child_go[0], &c, 1) != 1)
			_exit(1);
		_exit(0);
	}
	char c, path[64];
	CHECK(read(child_ready[0], &c, 1) == 1);
	snprintf(path, sizeof(path), "/proc/%d/uid_map", pid);
	CHECK(put(path, "0 1000 10\n") == 10);
	snprintf(path, sizeof(path), "/proc/%d/gid_map", pid);
	CHECK(put(path, "0 1000 10\n") == 10);
	snprintf(path, sizeof(path), "/proc/%d/ns/user", pid);
	int ns = open(path, O_RDONLY);
	CHECK(ns >= 0);

	CHECK(mkdir("/un/t", 0777) == 0 && mkdir("/un/m", 0755) == 0 && mkdir("/un/r", 0755) == 0);
	CHECK(call_kernel(NR_MOUNT, long("none"), long("/un/t"), long("tmpfs"), 0, 0, 0) == 0);
	CHECK(call_kernel(NR_MOUNT, long("none"), long("/un/r"), long("ramfs"), 0, 0, 0) == 0);
	CHECK(chmod("/un/t", 0777) == 0);
	int fd = open("/un/t/f", O_CREAT | O_WRONLY, 0644);
	CHECK(fd >= 0 && close(fd) == 0 && chown("/un/t/f", 3, 3) == 0);

	unsigned long long attr[4] = {ATTR_IDMAP, 0, 0, (unsigned long long)ns};
	long t = clone_of("/un/t");
	CHECK(t >= 0);
	const struct {
		long long userns;
		long want;
	} refusals[] = {
	    {999, -EBADF},
	    {-1, -EINVAL},
	};
	for (const auto &r : refusals) {
		unsigned long long bad[4] = {ATTR_IDMAP, 0, 0, (unsigned long long)r.userns};
		CHECK(setattr_fd(t, bad) == r.want);
	}
	int own = open("/proc/self/ns/user", O_RDONLY), mnt = open("/proc/self/ns/mnt", O_RDONLY);
	unsigned long long init_ns[4] = {ATTR_IDMAP, 0, 0, (unsigned long long)own};
	unsigned long long not_user[4] = {ATTR_IDMAP, 0, 0, (unsigned long long)mnt};
	CHECK(setattr_fd(t, init_ns) == -EINVAL);
	CHECK(setattr_fd(t, not_user) == -EINVAL);
	close(own);
	close(mnt);
	unsigned long long clear[4] = {0, ATTR_IDMAP, 0, 0};
	CHECK(setattr_fd(t, clear) == -EINVAL); /* only a fresh clone's attributes drop it */
	/* An attached mount is not detached; ramfs does not map owners. */
	CHECK(call_kernel(NR_SETATTR, AT_CWD, long("/un/t"), 0, long(attr), 32, 0) == -EINVAL);
	long rt = clone_of("/un/r");
	CHECK(rt >= 0 && setattr_fd(rt, attr) == -EINVAL);
	close(int(rt));

	CHECK(setattr_fd(t, attr) == 0);
	CHECK(setattr_fd(t, attr) == -EPERM); /* already mapped */
	CHECK(call_kernel(NR_MOVE_MOUNT, t, long(""), AT_CWD, long("/un/m"), 0x4, 0) == 0);
	close(int(t));
	CHECK(owner_is("/un/t/f", 3));
	CHECK(owner_is("/un/m/f", 1003)); /* kernel 3 is the namespace's 3, shown as 1003 */
	/* Root's id has no place in the mapping: it cannot create there. */
	fd = open("/un/m/root", O_CREAT | O_WRONLY, 0644);
	CHECK(fd < 0 && errno == EOVERFLOW);
	CHECK(check::child_status(mapped_create_body) == 0);
	CHECK(owner_is("/un/t/made", 5) && owner_is("/un/m/made", 1005));
	/* open_tree_attr may give a clone of the mapped mount the identity again. */
	t = call_kernel(467, AT_CWD, long("/un/m"), 0x1, long(clear), 32, 0);
	CHECK(t >= 0);
	CHECK(call_kernel(NR_MOVE_MOUNT, t, long(""), AT_CWD, long("/un/r"), 0x4, 0) == 0);
	close(int(t));
	CHECK(owner_is("/un/r/f", 3));
	CHECK(call_kernel(NR_UMOUNT2, long("/un/r"), 0, 0, 0, 0, 0) == 0);
	CHECK(call_kernel(NR_UMOUNT2, long("/un/r"), 0, 0, 0, 0, 0) == 0);
	CHECK(call_kernel(NR_UMOUNT2, long("/un/m"), 0, 0, 0, 0, 0) == 0);
	CHECK(call_kernel(NR_UMOUNT2, long("/un/t"), 0, 0, 0, 0, 0) == 0);
	entered_ns = ns;
	CHECK(check::child_status(enter_other_body) == 0);
	close(ns);
	CHECK(write(child_go[1], "g", 1) == 1);
	int status = -1;
	CHECK(waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0);
	close(child_ready[0]);
	close(child_ready[1]);
	close(child_go[0]);
	close(child_go[1]);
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
	idmapped_mount_cases();
	return check::finish("userns");
}
