/*
 * Mounts from user space, on memory file systems in a directory of its
 * own: the flag word (read-only, remounts, expiry, lazy unmounts, bad
 * flags), propagation between peers and slaves (and where it stops), a
 * private mount namespace with pivot_root in a child, and the mount
 * tables of /proc with their change polling.
 */
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "check.h"

namespace
{

constexpr long NR_MOUNT = 21, NR_UMOUNT2 = 52, NR_PIVOT_ROOT = 203, NR_UNSHARE = 282;
constexpr unsigned long MF_RDONLY = 0x1, MF_REMOUNT = 0x20, MF_NOATIME = 0x400, MF_BIND = 0x1000,
			MF_MOVE = 0x2000, MF_UNBINDABLE = 0x20000, MF_PRIVATE = 0x40000,
			MF_SLAVE = 0x80000, MF_SHARED = 0x100000;
constexpr int UM_DETACH = 0x2, UM_EXPIRE = 0x4;

long mnt(const char *src, const char *dst, const char *type, unsigned long flags)
{
	return call_kernel(NR_MOUNT, long(src), long(dst), long(type), long(flags), 0, 0);
}

long ram(const char *dst, unsigned long flags = 0)
{
	return mnt("none", dst, "ramfs", flags);
}

long umnt(const char *dst, int flags = 0)
{
	return call_kernel(NR_UMOUNT2, long(dst), flags, 0, 0, 0, 0);
}

bool exists(const char *p)
{
	struct stat64 st;
	return stat64(p, &st) == 0;
}

bool touch(const char *p)
{
	int fd = open(p, O_CREAT | O_WRONLY, 0644);
	if (fd < 0)
		return false;
	close(fd);
	return true;
}

char table[16384];

/* The text of /proc/self/mountinfo (empty when unreadable). */
const char *mountinfo(void)
{
	table[0] = 0;
	int fd = open("/proc/self/mountinfo", O_RDONLY);
	if (fd < 0)
		return table;
	long n = 0, got;
	while (n < long(sizeof(table)) - 1 &&
	       (got = read(fd, table + n, sizeof(table) - 1 - n)) > 0)
		n += got;
	table[n] = 0;
	close(fd);
	return table;
}

/* The mountinfo line whose mount point is exactly point (copied), or empty. */
char line[512];
const char *info_line(const char *point)
{
	line[0] = 0;
	size_t len = strlen(point);
	for (const char *l = mountinfo(); *l;) {
		const char *end = strchr(l, '\n');
		size_t n = end ? size_t(end - l) : strlen(l);
		/* Fields: id parent dev root point ... */
		const char *p = l;
		for (int f = 0; f < 4 && p; f++) {
			p = strchr(p, ' ');
			if (p)
				p++;
		}
		if (p && !strncmp(p, point, len) && p[len] == ' ' && n < sizeof(line)) {
			memcpy(line, l, n);
			line[n] = 0;
			return line;
		}
		l = end ? end + 1 : l + n;
	}
	return line;
}

/* The number after tag ("shared:" or "master:") in a line; 0 when absent. */
int tag_value(const char *l, const char *tag)
{
	const char *p = strstr(l, tag);
	return p ? atoi(p + strlen(tag)) : 0;
}

void flags_cases(void)
{
	CHECK(mkdir("/mt/ro", 0755) == 0);
	CHECK(ram("/mt/ro", 0xC0ED0000ul | MF_RDONLY) == 0);
	CHECK(open("/mt/ro/f", O_CREAT | O_WRONLY, 0644) == -1 && errno == EROFS);
	CHECK(umnt("/mt/ro") == 0);

	/* A remount naming no access-time flag keeps the one the mount has. */
	CHECK(mkdir("/mt/at", 0755) == 0);
	CHECK(ram("/mt/at", MF_NOATIME) == 0);
	CHECK(strstr(info_line("/mt/at"), ",noatime"));
	CHECK(mnt(nullptr, "/mt/at", nullptr, MF_REMOUNT) == 0);
	CHECK(strstr(info_line("/mt/at"), ",noatime"));
	CHECK(umnt("/mt/at") == 0);

	/* Read-only for one bind leaves the other writable. */
	CHECK(mkdir("/mt/w1", 0755) == 0 && mkdir("/mt/w2", 0755) == 0);
	CHECK(ram("/mt/w1") == 0);
	CHECK(mnt("/mt/w1", "/mt/w2", nullptr, MF_BIND) == 0);
	CHECK(mnt(nullptr, "/mt/w2", nullptr, MF_REMOUNT | MF_BIND | MF_RDONLY) == 0);
	CHECK(open("/mt/w2/f", O_CREAT | O_WRONLY, 0644) == -1 && errno == EROFS);
	CHECK(touch("/mt/w1/f") && exists("/mt/w2/f"));
	CHECK(strstr(info_line("/mt/w2"), " ro"));
	CHECK(umnt("/mt/w2") == 0 && umnt("/mt/w1") == 0);

	/* Expiry: marked by the first call, unmounted by the second. */
	CHECK(ram("/mt/w1") == 0);
	CHECK(umnt("/mt/w1", UM_EXPIRE) == -EAGAIN);
	CHECK(umnt("/mt/w1", UM_EXPIRE) == 0);
	CHECK(umnt("/mt/w1", 16) == -EINVAL);
	CHECK(umnt("/mt/w1") == -EINVAL); /* nothing mounted there now */

	/* Busy while a file is open; a lazy unmount goes and the file still reads. */
	CHECK(ram("/mt/w1") == 0);
	int fd = open("/mt/w1/data", O_CREAT | O_RDWR, 0644);
	CHECK(fd >= 0 && write(fd, "abc", 3) == 3);
	CHECK(umnt("/mt/w1") == -EBUSY);
	CHECK(umnt("/mt/w1", UM_DETACH) == 0);
	CHECK(!exists("/mt/w1/data"));
	char buf[4] = {};
	CHECK(lseek(fd, 0, SEEK_SET) == 0 && read(fd, buf, 3) == 3 && !memcmp(buf, "abc", 3));
	close(fd);
	CHECK(mnt(nullptr, "/mt/w1", nullptr, MF_SHARED | MF_SLAVE) == -EINVAL);
	CHECK(mnt("/mt/nowhere", "/mt/w1", nullptr, MF_MOVE) == -ENOENT);
}

void propagation_cases(void)
{
	/* Peers: a bind of a shared mount, and a mount under either shows under both. */
	CHECK(mkdir("/mt/a", 0755) == 0 && mkdir("/mt/b", 0755) == 0);
	CHECK(ram("/mt/a") == 0);
	CHECK(mnt(nullptr, "/mt/a", nullptr, MF_SHARED) == 0);
	CHECK(mnt("/mt/a", "/mt/b", nullptr, MF_BIND) == 0);
	int ga = tag_value(info_line("/mt/a"), "shared:");
	CHECK(ga > 0 && tag_value(info_line("/mt/b"), "shared:") == ga);
	CHECK(mkdir("/mt/a/x", 0755) == 0 && mkdir("/mt/a/y", 0755) == 0);
	CHECK(ram("/mt/a/x") == 0);
	CHECK(touch("/mt/a/x/f") && exists("/mt/b/x/f"));
	CHECK(ram("/mt/b/y") == 0);
	CHECK(touch("/mt/b/y/g") && exists("/mt/a/y/g"));
	CHECK(umnt("/mt/b/y") == 0 && !exists("/mt/a/y/g"));
	CHECK(umnt("/mt/a/x") == 0 && !exists("/mt/b/x/f"));

	/* A slave receives its master's mounts, never the reverse. */
	CHECK(mkdir("/mt/s", 0755) == 0);
	CHECK(mnt("/mt/a", "/mt/s", nullptr, MF_BIND) == 0);
	CHECK(mnt(nullptr, "/mt/s", nullptr, MF_SLAVE) == 0);
	const char *sl = info_line("/mt/s");
	CHECK(tag_value(sl, "master:") == ga && !strstr(sl, "shared:"));
	CHECK(ram("/mt/a/x") == 0);
	CHECK(touch("/mt/a/x/f") && exists("/mt/s/x/f"));
	CHECK(ram("/mt/s/y") == 0);
	CHECK(touch("/mt/s/y/g") && !exists("/mt/a/y/g"));
	CHECK(umnt("/mt/s/y") == 0);
	/* The master's unmount takes the slave's copy along... */
	CHECK(umnt("/mt/a/x") == 0 && !exists("/mt/s/x/f"));
	/* ...unless something is mounted on that copy. */
	CHECK(ram("/mt/a/x") == 0);
	CHECK(mkdir("/mt/a/x/in", 0755) == 0 && touch("/mt/a/x/f"));
	CHECK(ram("/mt/s/x/in") == 0);
	CHECK(umnt("/mt/a/x") == 0);
	CHECK(exists("/mt/s/x/f") && exists("/mt/s/x/in"));
	CHECK(umnt("/mt/s/x/in") == 0 && umnt("/mt/s/x") == 0);
	/* A private mount receives nothing. */
	CHECK(mnt(nullptr, "/mt/s", nullptr, MF_PRIVATE) == 0);
	CHECK(ram("/mt/a/x") == 0);
	CHECK(touch("/mt/a/x/f") && !exists("/mt/s/x/f"));
	CHECK(umnt("/mt/a/x") == 0);

	/* An unbindable mount cannot be bound. */
	CHECK(mkdir("/mt/u", 0755) == 0);
	CHECK(ram("/mt/u") == 0);
	CHECK(mnt(nullptr, "/mt/u", nullptr, MF_UNBINDABLE) == 0);
	CHECK(strstr(info_line("/mt/u"), " unbindable"));
	CHECK(mnt("/mt/u", "/mt/s", nullptr, MF_BIND) == -EINVAL);
	CHECK(umnt("/mt/u") == 0);

	/* A copy arriving where the peer already has a mount goes beneath it. */
	CHECK(mkdir("/mt/p1", 0755) == 0 && mkdir("/mt/p2", 0755) == 0);
	CHECK(ram("/mt/p1") == 0 && mkdir("/mt/p1/z", 0755) == 0);
	CHECK(ram("/mt/p1/z") == 0 && touch("/mt/p1/z/old"));
	CHECK(mnt(nullptr, "/mt/p1", nullptr, MF_SHARED) == 0);
	CHECK(mnt("/mt/p1", "/mt/p2", nullptr, MF_BIND) == 0);
	CHECK(ram("/mt/p2/z") == 0 && touch("/mt/p2/z/new"));
	CHECK(exists("/mt/p1/z/old") && !exists("/mt/p1/z/new"));
	CHECK(umnt("/mt/p1/z") == 0);
	CHECK(exists("/mt/p1/z/new"));
	CHECK(umnt("/mt/p2/z") == 0 && !exists("/mt/p1/z/new"));
	CHECK(umnt("/mt/p2") == 0 && umnt("/mt/p1") == 0);
	CHECK(umnt("/mt/s") == 0);
}

/* Child and parent take turns over two pipes. */
int to_child[2], to_parent[2];

void step_wait(int fd)
{
	char c;
	(void)read(fd, &c, 1);
}

void step_send(int fd)
{
	(void)write(fd, "x", 1);
}

int child_failures;
#define CHILD_CHECK(c) (void)((c) || (child_failures++, printf("child check failed: %s\n", #c)))

char parent_ns[64];

void namespace_child(void)
{
	CHILD_CHECK(call_kernel(NR_UNSHARE, 0x20000, 0, 0, 0, 0, 0) == 0);
	char own_ns[64] = {};
	CHILD_CHECK(readlink("/proc/self/ns/mnt", own_ns, sizeof(own_ns) - 1) > 4);
	CHILD_CHECK(!strncmp(own_ns, "mnt:[", 5) && strcmp(own_ns, parent_ns) != 0);
	CHILD_CHECK(exists("/mt/a") && strstr(info_line("/mt/b"), "shared:"));
	CHILD_CHECK(mkdir("/mt/own", 0755) == 0 && ram("/mt/own") == 0 && touch("/mt/own/mine"));
	step_send(to_parent[1]);
	step_wait(to_child[0]);
	/* The parent mounted under the shared mount: its peer here got the copy. */
	CHILD_CHECK(exists("/mt/a/x/theirs"));
	/* pivot_root: the new root at "/", the old one under put-old. */
	CHILD_CHECK(mkdir("/mt/nr", 0755) == 0 && ram("/mt/nr") == 0);
	CHILD_CHECK(mkdir("/mt/nr/old", 0755) == 0 && touch("/mt/nr/marker"));
	CHILD_CHECK(call_kernel(NR_PIVOT_ROOT, long("/mt/nr"), long("/mt/nr/old"), 0, 0, 0, 0) ==
		    0);
	CHILD_CHECK(chdir("/") == 0);
	CHILD_CHECK(exists("/marker") && exists("/old/mt/own/mine"));
	CHILD_CHECK(!exists("/mt"));
	CHILD_CHECK(call_kernel(NR_PIVOT_ROOT, long("/"), long("/old"), 0, 0, 0, 0) == -EBUSY);
	step_send(to_parent[1]);
	_exit(child_failures ? 1 : 0);
}

void namespace_cases(void)
{
	CHECK(readlink("/proc/self/ns/mnt", parent_ns, sizeof(parent_ns) - 1) > 4);
	CHECK(pipe(to_child) == 0 && pipe(to_parent) == 0);
	pid_t pid = fork();
	if (pid == 0)
		namespace_child();
	step_wait(to_parent[0]);
	/* The child's own mount stays in its namespace. */
	CHECK(exists("/mt/own") && !exists("/mt/own/mine"));
	CHECK(ram("/mt/a/x") == 0 && touch("/mt/a/x/theirs"));
	step_send(to_child[1]);
	step_wait(to_parent[0]);
	int status = -1;
	CHECK(waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0);
	CHECK(exists("/mt/own") && !exists("/marker"));
	CHECK(umnt("/mt/a/x") == 0);
	CHECK(call_kernel(NR_PIVOT_ROOT, long("/mt/nope"), long("/mt/nope"), 0, 0, 0, 0) ==
	      -ENOENT);
	close(to_child[0]);
	close(to_child[1]);
	close(to_parent[0]);
	close(to_parent[1]);
}

void table_cases(void)
{
	/* A source with a space, escaped in the tables. */
	CHECK(mkdir("/mt/sp", 0755) == 0);
	CHECK(mnt("my src", "/mt/sp", "ramfs", 0) == 0);
	CHECK(strstr(info_line("/mt/sp"), " - ramfs my\\040src rw"));
	int fd = open("/proc/self/mounts", O_RDONLY);
	char buf[4096];
	long n = fd >= 0 ? read(fd, buf, sizeof(buf) - 1) : -1;
	CHECK(n > 0);
	if (n > 0) {
		buf[n] = 0;
		CHECK(strstr(buf, "my\\040src /mt/sp ramfs rw,relatime"));
	}
	close(fd);
	fd = open("/proc/self/mountstats", O_RDONLY);
	n = fd >= 0 ? read(fd, buf, sizeof(buf) - 1) : -1;
	if (n > 0) {
		buf[n] = 0;
		CHECK(strstr(buf, "device my\\040src mounted on /mt/sp with fstype ramfs\n"));
	} else {
		CHECK(n > 0);
	}
	close(fd);

	/* Poll: unchanged, then changed once by a mount, then unchanged again. */
	fd = open("/proc/self/mountinfo", O_RDONLY);
	struct pollfd p = {fd, 0x43, 0};
	CHECK(poll(&p, 1, 0) == 1 && p.revents == 0x41);
	CHECK(umnt("/mt/sp") == 0);
	p.revents = 0;
	CHECK(poll(&p, 1, 0) == 1 && p.revents == 0x4b);
	p.revents = 0;
	CHECK(poll(&p, 1, 0) == 1 && p.revents == 0x41);
	close(fd);

	/* A table read in small pieces shows each mount once. */
	fd = open("/proc/self/mountinfo", O_RDONLY);
	long total = 0;
	while (fd >= 0 && total < long(sizeof(table)) - 64 && (n = read(fd, table + total, 37)) > 0)
		total += n;
	table[total] = 0;
	close(fd);
	const char *first = strstr(table, " /mt/a ");
	CHECK(first && !strstr(first + 1, " /mt/a "));
}

} // namespace

int main(int, char **, char **)
{
	CHECK(mkdir("/mt", 0755) == 0);
	flags_cases();
	propagation_cases();
	namespace_cases();
	table_cases();
	CHECK(umnt("/mt/b") == 0 && umnt("/mt/a") == 0);
	return check::finish("mounts");
}
