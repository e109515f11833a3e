/*
 * Namespace files and process handles from user space: the links of
 * /proc/self/ns and what their files answer, entering a namespace by its
 * file, and a child's handle polled, queried and opened into namespaces
 * while it runs, after its exit and after the reap; bad commands and bad
 * addresses included. The mount-namespace neighbours by id, with the
 * record of each. A default boot registers no misc device.
 */
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "check.h"

namespace
{

constexpr long NR_SETNS = 350, NR_UNSHARE = 282;
constexpr unsigned long NSFS_OPEN_OWNER_NS = 0x2000b701, NSFS_OPEN_PARENT_NS = 0x2000b702,
			NSFS_QUERY_KIND = 0x2000b703, NSFS_QUERY_OWNER_UID = 0x2000b704,
			NSFS_QUERY_MOUNT_NS_ID = 0x4008b705, NSFS_PID_TO_CALLER = 0x4004b706,
			NSFS_MOUNT_NS_RECORD = 0x4010b70a, NSFS_QUERY_ID = 0x4008b70d,
			NSFS_MOUNT_NS_NEXT = 0x4010b70b, NSFS_MOUNT_NS_PREV = 0x4010b70c;
constexpr unsigned long PIDFS_QUERY_GENERATION = 0x40047601, PIDFS_OPEN_UTS_NS = 0x2000ff0a,
			PIDFS_OPEN_PID_NS = 0x2000ff05, PIDFS_COPY_INFO = 0xc058ff0b;
constexpr long KIND_UTS = 0x4000000, KIND_NET = 0x40000000, KIND_PID = 0x20000000;

struct info {
	uint64_t mask;
	uint64_t cgroup_id;
	uint32_t pid, tgid, ppid;
	uint32_t ruid, rgid, euid, egid, suid, sgid, fsuid, fsgid;
	int32_t exit_status;
	uint32_t dump_flags, dump_signal, dump_code, reserved;
	uint64_t supported;
};
static_assert(sizeof(info) == 88);

long setns(int fd, long kinds)
{
	return call_kernel(NR_SETNS, fd, kinds, 0, 0, 0, 0);
}

bool link_reads(const char *path, const char *want)
{
	char buf[64];
	ssize_t n = readlink(path, buf, sizeof(buf) - 1);
	if (n < 0)
		return false;
	buf[n] = 0;
	return !strcmp(buf, want);
}

uint64_t id_of(int fd)
{
	uint64_t id = 0;
	return ioctl(fd, NSFS_QUERY_ID, &id) == 0 ? id : 0;
}

short poll_once(int fd)
{
	pollfd p = {fd, POLLIN | POLLRDNORM, 0};
	return poll(&p, 1, 0) == 1 ? p.revents : 0;
}

void namespace_files()
{
	CHECK(link_reads("/proc/self/ns/uts", "uts:[4026531838]"));
	int uts = open("/proc/self/ns/uts", O_RDONLY);
	int pid = open("/proc/self/ns/pid", O_RDONLY);
	int net = open("/proc/self/ns/net", O_RDONLY);
	int mnt = open("/proc/self/ns/mnt", O_RDONLY);
	int user = open("/proc/self/ns/user", O_RDONLY);
	if (!CHECK(uts >= 0 && pid >= 0 && net >= 0 && mnt >= 0 && user >= 0))
		return;
	char path[32];
	snprintf(path, sizeof(path), "/proc/self/fd/%d", uts);
	CHECK(link_reads(path, "uts:[4026531838]"));
	CHECK(ioctl(pid, NSFS_QUERY_KIND, nullptr) == KIND_PID);
	CHECK(ioctl(uts, NSFS_QUERY_KIND, nullptr) == KIND_UTS);
	uint32_t uid = 7;
	CHECK(ioctl(net, NSFS_QUERY_OWNER_UID, &uid) == -1 && errno == EINVAL);
	CHECK(ioctl(user, NSFS_QUERY_OWNER_UID, &uid) == 0 && uid == 0);
	/* Kind-bound queries on other kinds, and commands of no kind. */
	uint64_t mid = 0;
	CHECK(ioctl(uts, NSFS_QUERY_MOUNT_NS_ID, &mid) == -1 && errno == EINVAL);
	CHECK(ioctl(mnt, NSFS_QUERY_MOUNT_NS_ID, &mid) == 0 && mid == id_of(mnt) && mid);
	CHECK(ioctl(uts, NSFS_OPEN_PARENT_NS, nullptr) == -1 && errno == EINVAL);
	CHECK(ioctl(pid, NSFS_OPEN_PARENT_NS, nullptr) == -1 && errno == EPERM);
	CHECK(ioctl(user, NSFS_OPEN_OWNER_NS, nullptr) == -1 && errno == EPERM);
	int owner = ioctl(uts, NSFS_OPEN_OWNER_NS, nullptr);
	CHECK(owner >= 0 && id_of(owner) == id_of(user));
	if (owner >= 0)
		close(owner);
	CHECK(ioctl(uts, 0x2000b7ff, nullptr) == -1 && errno == ENOTTY);
	CHECK(ioctl(uts, NSFS_QUERY_ID, reinterpret_cast<void *>(0xafbffffc)) == -1 &&
	      errno == EFAULT);
	/* A short mount record: its size and count words alone. */
	uint32_t rec[4] = {0, 0, 0xdeadbeef, 0xdeadbeef};
	CHECK(ioctl(mnt, (NSFS_MOUNT_NS_RECORD & ~(0x1fffUL << 16)) | (8UL << 16), rec) == 0 &&
	      rec[0] == 8 && rec[2] == 0xdeadbeef);
	CHECK(ioctl(pid, NSFS_PID_TO_CALLER, reinterpret_cast<void *>(long(getpid()))) == getpid());
	CHECK(ioctl(pid, NSFS_PID_TO_CALLER, nullptr) == -1 && errno == ESRCH);
	/* Entering one's own namespace by its file; a kind that does not match; not a namespace. */
	CHECK(setns(uts, 0) == 0);
	CHECK(setns(uts, KIND_UTS) == 0);
	CHECK(setns(net, KIND_UTS) == -EINVAL);
	CHECK(setns(net, KIND_NET) == 0);
	int plain = open("/proc/self/status", O_RDONLY);
	CHECK(setns(plain, KIND_UTS) == -EINVAL);
	close(plain);
	/* A second open of the same namespace is the same file identity. */
	int again = open("/proc/self/ns/uts", O_RDONLY);
	CHECK(again >= 0 && id_of(again) == id_of(uts));
	close(again);
	close(uts);
	close(pid);
	close(net);
	close(mnt);
	close(user);
}

void process_handles()
{
	int go[2];
	if (!CHECK(pipe(go) == 0))
		return;
	pid_t child = fork();
	if (!child) {
		char c;
		(void)read(go[0], &c, 1);
		_exit(3);
	}
	int h = pidfd_open(child, 0);
	if (!CHECK(child > 0 && h >= 0))
		return;
	CHECK(poll_once(h) == 0);
	char path[32];
	snprintf(path, sizeof(path), "/proc/self/fd/%d", h);
	CHECK(link_reads(path, "anon_inode:[pidfd]"));
	char text[512], want[48];
	snprintf(path, sizeof(path), "/proc/self/fdinfo/%d", h);
	int fi = open(path, O_RDONLY);
	ssize_t got = fi >= 0 ? read(fi, text, sizeof(text) - 1) : -1;
	if (fi >= 0)
		close(fi);
	text[got > 0 ? got : 0] = 0;
	snprintf(want, sizeof(want), "Pid:\t%d\nNSpid:\t%d\n", child, child);
	CHECK(strstr(text, want));

	info r;
	memset(&r, 0, sizeof(r));
	r.mask = 0x1 | 0x2 | 0x20;
	CHECK(ioctl(h, PIDFS_COPY_INFO, &r) == 0);
	CHECK((r.mask & 0x23) == 0x23 && r.pid == uint32_t(child) && r.tgid == uint32_t(child) &&
	      r.ppid == uint32_t(getpid()) && r.ruid == uint32_t(getuid()) && r.supported == 0xff);
	/* A 64-byte record keeps only the first four bits. */
	memset(&r, 0, sizeof(r));
	r.mask = 0xff;
	CHECK(ioctl(h, (PIDFS_COPY_INFO & ~(0x1fffUL << 16)) | (64UL << 16), &r) == 0 &&
	      !(r.mask & ~0xfULL) && r.supported == 0);
	CHECK(ioctl(h, PIDFS_COPY_INFO, nullptr) == -1 && errno == EINVAL);
	CHECK(ioctl(h, (PIDFS_COPY_INFO & ~(0x1fffUL << 16)) | (32UL << 16), &r) == -1 &&
	      errno == ENOTTY);

	int uts = open("/proc/self/ns/uts", O_RDONLY);
	int child_uts = ioctl(h, PIDFS_OPEN_UTS_NS, nullptr);
	CHECK(child_uts >= 0 && id_of(child_uts) == id_of(uts) && id_of(uts));
	CHECK(ioctl(child_uts, NSFS_QUERY_KIND, nullptr) == KIND_UTS);
	CHECK(ioctl(h, PIDFS_OPEN_UTS_NS, reinterpret_cast<void *>(1)) == -1 && errno == EINVAL);
	int child_pid_ns = ioctl(h, PIDFS_OPEN_PID_NS, nullptr);
	CHECK(child_pid_ns >= 0 && ioctl(child_pid_ns, NSFS_QUERY_KIND, nullptr) == KIND_PID);
	close(child_uts);
	close(child_pid_ns);
	close(uts);

	uint32_t gen = 5;
	CHECK(ioctl(h, PIDFS_QUERY_GENERATION, &gen) == 0 && gen == 0);
	CHECK(ioctl(h, PIDFS_QUERY_GENERATION, nullptr) == -1 && errno == EINVAL);
	/* The word would cross the user limit: refused, not stored. */
	CHECK(ioctl(h, PIDFS_QUERY_GENERATION, reinterpret_cast<void *>(0xafbffffd)) == -1 &&
	      errno == EFAULT);

	(void)write(go[1], "x", 1);
	pollfd p = {h, POLLIN | POLLRDNORM, 0};
	int n = poll(&p, 1, 5000);
	if (!CHECK(n == 1 && p.revents == (POLLIN | POLLRDNORM)))
		printf("poll gave %d, events %#x\n", n, unsigned(p.revents));
	int status = 0;
	CHECK(waitpid(child, &status, 0) == child && WEXITSTATUS(status) == 3);
	CHECK(poll_once(h) == (POLLIN | POLLRDNORM | POLLHUP));

	memset(&r, 0, sizeof(r));
	r.mask = 0x8;
	CHECK(ioctl(h, PIDFS_COPY_INFO, &r) == 0 && (r.mask & 0x8) && r.exit_status == status);
	memset(&r, 0, sizeof(r));
	r.mask = 0x1;
	CHECK(ioctl(h, PIDFS_COPY_INFO, &r) == -1 && errno == ESRCH);
	CHECK(ioctl(h, PIDFS_OPEN_UTS_NS, nullptr) == -1 && errno == ESRCH);
	close(h);
	close(go[0]);
	close(go[1]);
}

struct mount_record {
	uint32_t size, count;
	uint64_t id;
};

/* A child in a mount namespace of its own with one mount more; its neighbours by id. */
void mount_neighbours()
{
	int ready[2], go[2];
	if (!CHECK(mkdir("/handles-mnt", 0755) == 0 && pipe(ready) == 0 && pipe(go) == 0))
		return;
	pid_t child = fork();
	if (!child) {
		char c = 'n';
		if (call_kernel(NR_UNSHARE, 0x20000, 0, 0, 0, 0, 0) == 0 &&
		    mount("none", "/handles-mnt", "ramfs", 0, nullptr) == 0)
			c = 'y';
		(void)write(ready[1], &c, 1);
		(void)read(go[0], &c, 1);
		_exit(0);
	}
	char c = 0;
	CHECK(child > 0 && read(ready[0], &c, 1) == 1 && c == 'y');
	char path[40];
	snprintf(path, sizeof(path), "/proc/%d/ns/mnt", int(child));
	int own = open("/proc/self/ns/mnt", O_RDONLY);
	int theirs = open(path, O_RDONLY);
	if (CHECK(own >= 0 && theirs >= 0)) {
		mount_record mine{}, its{}, got{};
		CHECK(ioctl(own, NSFS_MOUNT_NS_RECORD, &mine) == 0);
		CHECK(ioctl(theirs, NSFS_MOUNT_NS_RECORD, &its) == 0);
		/* Each record counts its own namespace's mounts. */
		CHECK(its.id == id_of(theirs) && its.id > mine.id);
		CHECK(its.count == mine.count + 1);
		/* The newest mount namespace has no next; the initial one no previous. */
		CHECK(ioctl(theirs, NSFS_MOUNT_NS_NEXT, &got) == -1 && errno == ENOENT);
		CHECK(ioctl(own, NSFS_MOUNT_NS_PREV, &got) == -1 && errno == ENOENT);
		int next = ioctl(own, NSFS_MOUNT_NS_NEXT, &got);
		CHECK(next >= 0 && got.size == 16 && got.id == id_of(next) && got.id > mine.id);
		CHECK(next >= 0 && fcntl(next, F_GETFD, 0) == FD_CLOEXEC);
		if (next >= 0)
			close(next);
		int prev = ioctl(theirs, NSFS_MOUNT_NS_PREV, &got);
		CHECK(prev >= 0 && got.id == id_of(prev) && got.id < its.id);
		if (prev >= 0)
			close(prev);
		CHECK(ioctl(own, NSFS_MOUNT_NS_NEXT, reinterpret_cast<void *>(0xafc00000)) == -1 &&
		      errno == EFAULT);
	}
	close(own);
	close(theirs);
	(void)write(go[1], &c, 1);
	int status = -1;
	CHECK(waitpid(child, &status, 0) == child && WIFEXITED(status));
	CHECK(rmdir("/handles-mnt") == 0);
	close(ready[0]);
	close(ready[1]);
	close(go[0]);
	close(go[1]);
}

} // namespace

/* On a boot without a loader's hand-off region the PS/2 mouse node is the one misc device. */
void misc_devices()
{
	int fd = open("/proc/misc", O_RDONLY);
	char text[64] = {};
	CHECK(fd >= 0 && read(fd, text, sizeof(text) - 1) > 0 && !strcmp(text, "  1 psaux\n"));
	close(fd);
	/* The class holds it alone. */
	fd = open("/sys/class/misc", O_RDONLY | O_DIRECTORY);
	CHECK(fd >= 0);
	alignas(8) char entries[256];
	int n = getdents64(fd, entries, sizeof(entries));
	bool only_dots = n > 0;
	for (int at = 0; only_dots && at < n;) {
		const auto *e = reinterpret_cast<const dirent64 *>(entries + at);
		only_dots = !strcmp(e->d_name, ".") || !strcmp(e->d_name, "..") ||
			    !strcmp(e->d_name, "psaux");
		at += e->d_reclen;
	}
	CHECK(only_dots);
	close(fd);
}

int main(int, char **, char **)
{
	misc_devices();
	namespace_files();
	process_handles();
	mount_neighbours();
	return check::finish("handles");
}
