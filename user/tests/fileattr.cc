/*
 * Attribute flags and file handles on the root file system. Flags: the
 * immutable flag and its capability (a child that gave up only that one),
 * the record rules of calls 468 and 469 and of the extended ioctls.
 * Handles: sizes and flags of calls 345 and 346, reopening a file through
 * its handle, a stale handle, the capability-less caller, and the handles
 * of namespace files and process handles.
 */
#include <errno.h>
#include <string.h>
#include <unistd.h>

#include "check.h"

namespace
{

constexpr long NR_IOCTL = 54, NR_CAPGET = 183, NR_CAPSET = 184, NR_NAME_TO_HANDLE = 345,
	       NR_OPEN_BY_HANDLE = 346, NR_PIDFD_OPEN = 434, NR_FILE_GETATTR = 468,
	       NR_FILE_SETATTR = 469;
constexpr unsigned long GETFLAGS = 0x40046601, SETFLAGS = 0x80046602, FSGETXATTR = 0x401C581F,
			FSSETXATTR = 0x801C5820;
constexpr uint32_t IMMUTABLE = 0x10, NODUMP = 0x40;
constexpr int AT_CWD = -100, PIDFS_ROOT = -10002, NSFS_ROOT = -10003;
constexpr unsigned AT_FOLLOW = 0x400, AT_EMPTY = 0x1000, HANDLE_CONNECTABLE = 0x2,
		   HANDLE_FID = 0x200;

const char *const DIR = "/fattr";
const char *const FILE = "/fattr/file";
const char *const GONE = "/fattr/gone";
const char TEXT[] = "reached by its handle\n";

long ioctl_call(int fd, unsigned long cmd, void *arg)
{
	return call_kernel(NR_IOCTL, fd, long(cmd), long(arg), 0, 0, 0);
}

long getattr(const char *path, void *record, long size, unsigned flags = 0)
{
	return call_kernel(NR_FILE_GETATTR, AT_CWD, long(path), long(record), size, flags, 0);
}

long setattr(const char *path, const void *record, long size, unsigned flags = 0)
{
	return call_kernel(NR_FILE_SETATTR, AT_CWD, long(path), long(record), size, flags, 0);
}

long set_flags(const char *path, uint32_t flags)
{
	int fd = open(path, O_RDONLY);
	if (fd < 0)
		return -errno;
	long r = ioctl_call(fd, SETFLAGS, &flags);
	close(fd);
	return r;
}

long get_flags(const char *path, uint32_t *flags)
{
	int fd = open(path, O_RDONLY);
	if (fd < 0)
		return -errno;
	long r = ioctl_call(fd, GETFLAGS, flags);
	close(fd);
	return r;
}

/* The record of calls 468 and 469 (big-endian, as the machine is). */
struct attr_record {
	uint64_t xflags;
	uint32_t extsize, nextents, projid, cowextsize;
	uint8_t tail[8];
};

/* The 28-byte record of the extended ioctls. */
struct xattr_record {
	uint32_t xflags, extsize, nextents, projid, cowextsize;
	uint8_t pad[8];
};

/* Gives up the given capabilities (effective and permitted), keeping the rest. */
bool drop_capabilities(uint64_t drop)
{
	uint32_t header[2] = {0x20080522, 0};
	uint32_t caps[6] = {};
	if (call_kernel(NR_CAPGET, long(header), long(caps), 0, 0, 0, 0) != 0)
		return false;
	for (int half = 0; half < 2; half++) {
		uint32_t mask = uint32_t(drop >> (32 * half));
		caps[3 * half] &= ~mask;
		caps[3 * half + 1] &= ~mask;
		caps[3 * half + 2] &= ~mask;
	}
	return call_kernel(NR_CAPSET, long(header), long(caps), 0, 0, 0, 0) == 0;
}

void setup()
{
	CHECK(mkdir(DIR, 0755) == 0);
	int fd = open(FILE, O_CREAT | O_RDWR, 0644);
	CHECK(fd >= 0);
	CHECK(write(fd, TEXT, sizeof(TEXT) - 1) == long(sizeof(TEXT) - 1));
	close(fd);
}

/* uid 0 without the immutable-flags capability (9) only. */
void without_immutable_capability()
{
	if (!drop_capabilities(1ull << 9))
		_exit(2);
	CHECK(set_flags(FILE, IMMUTABLE) == -EPERM);
	_exit(check::failed ? 1 : 0);
}

/* The same on the immutable file. */
void immutable_child()
{
	if (!drop_capabilities(1ull << 9))
		_exit(2);
	uint32_t flags = 0;
	/* Clearing no-dump keeps 0x10 and needs nothing... */
	CHECK(set_flags(FILE, IMMUTABLE) == 0);
	CHECK(get_flags(FILE, &flags) == 0 && flags == IMMUTABLE);
	/* ...clearing the immutable flag itself needs the capability. */
	CHECK(set_flags(FILE, 0) == -EPERM);
	_exit(check::failed ? 1 : 0);
}

void flags()
{
	int status = check::child_status(without_immutable_capability);
	CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
	CHECK(set_flags(FILE, IMMUTABLE | NODUMP) == 0);
	uint32_t got = 0;
	CHECK(get_flags(FILE, &got) == 0 && got == (IMMUTABLE | NODUMP));
	CHECK(open(FILE, O_WRONLY) < 0 && errno == EPERM);
	attr_record r = {};
	CHECK(getattr(FILE, &r, 24) == 0 && r.xflags == (0x8 | 0x80));
	status = check::child_status(immutable_child);
	CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
	CHECK(set_flags(FILE, 0) == 0);
	int fd = open(FILE, O_WRONLY | O_APPEND);
	CHECK(fd >= 0);
	close(fd);

	/* The records of 468 and 469, and the extended ioctls. */
	memset(&r, 0, sizeof(r));
	struct {
		const char *what;
		long size;
		uint64_t xflags;
		uint8_t tail;
		long expect;
	} cases[] = {
	    {"23 bytes", 23, 0, 0, -EINVAL},
	    {"non-zero tail", 32, 0, 1, -E2BIG},
	    {"zero tail", 32, 0x80, 0, 0},
	    {"4097 bytes", 4097, 0, 0, -E2BIG},
	    {"high word", 24, 1ull << 32, 0, -EINVAL},
	    {"refused bit", 24, 0x4, 0, -EINVAL},
	    {"0x1000 on a file", 24, 0x1000, 0, -EINVAL},
	};
	for (const auto &c : cases) {
		r.xflags = c.xflags;
		r.tail[3] = c.tail;
		long got_r = setattr(FILE, &r, c.size);
		if (!CHECK(got_r == c.expect))
			printf("  469 %s: %ld\n", c.what, got_r);
	}
	CHECK(get_flags(FILE, &got) == 0 && got == NODUMP);
	CHECK(setattr(FILE, &r, 24, 0x1) == -EINVAL);
	/* A larger record reads back with its tail zeroed. */
	memset(&r, 0xee, sizeof(r));
	CHECK(getattr(FILE, &r, sizeof(r)) == 0 && r.xflags == 0x80 && r.tail[7] == 0);
	fd = open(FILE, O_RDONLY);
	xattr_record x = {};
	CHECK(ioctl_call(fd, FSGETXATTR, &x) == 0 && x.xflags == 0x80);
	x.xflags = 0x100000;
	CHECK(ioctl_call(fd, FSSETXATTR, &x) == -EOPNOTSUPP);
	x.xflags = 0;
	CHECK(ioctl_call(fd, FSSETXATTR, &x) == 0);
	CHECK(ioctl_call(fd, GETFLAGS, &got) == 0 && got == 0);
	close(fd);
	/* A file system without attribute flags. */
	CHECK(getattr("/proc/self/status", &r, 24) == -EOPNOTSUPP);
	CHECK(setattr("/proc/self/status", &r, 24) == -EOPNOTSUPP);
	fd = open("/proc/self/status", O_RDONLY);
	CHECK(ioctl_call(fd, GETFLAGS, &got) == -ENOTTY);
	close(fd);
}

/* A handle record with room for the largest body. */
struct handle_record {
	uint32_t bytes;
	int32_t type;
	unsigned char body[132];
};

long name_to_handle(int dirfd, const char *path, handle_record *h, uint32_t room,
		    unsigned flags = 0)
{
	h->bytes = room;
	uint64_t mnt = 0;
	return call_kernel(NR_NAME_TO_HANDLE, dirfd, long(path), long(h), long(&mnt), flags, 0);
}

long open_by_handle(int anchor, handle_record *h, int flags)
{
	return call_kernel(NR_OPEN_BY_HANDLE, anchor, long(h), flags, 0, 0, 0);
}

uint64_t inode_number(int fd)
{
	struct stat64 st;
	return fstat64(fd, &st) == 0 ? st.st_ino : 0;
}

handle_record file_handle;
int root_fd = -1;

void capless_child()
{
	if (setuid(1000) != 0 || !drop_capabilities(~0ull))
		_exit(2);
	CHECK(open_by_handle(root_fd, &file_handle, O_RDONLY) == -EPERM);
	_exit(check::failed ? 1 : 0);
}

void handles()
{
	handle_record h = {};
	CHECK(name_to_handle(AT_CWD, FILE, &h, 0) == -EOVERFLOW && h.bytes == 12);
	CHECK(name_to_handle(AT_CWD, FILE, &h, 129) == -EINVAL);
	CHECK(name_to_handle(AT_CWD, FILE, &h, 128, HANDLE_CONNECTABLE | AT_EMPTY) == -EINVAL);
	CHECK(name_to_handle(AT_CWD, FILE, &h, 128, 0x4) == -EINVAL);
	CHECK(name_to_handle(AT_CWD, FILE, &h, 128, HANDLE_FID) == 0 && h.bytes == 12);
	CHECK(name_to_handle(AT_CWD, FILE, &file_handle, 128) == 0 && file_handle.bytes == 12 &&
	      file_handle.type == 1);
	h = file_handle;
	h.bytes = 129;
	CHECK(open_by_handle(AT_CWD, &h, O_RDONLY) == -EINVAL);
	h.bytes = 0;
	CHECK(open_by_handle(AT_CWD, &h, O_RDONLY) == -EINVAL);
	h = file_handle;
	h.type = -1;
	CHECK(open_by_handle(AT_CWD, &h, O_RDONLY) == -EINVAL);
	CHECK(open_by_handle(-5, &file_handle, O_RDONLY) == -EBADF);

	root_fd = open("/", O_RDONLY | O_DIRECTORY);
	CHECK(root_fd >= 0);
	long fd = open_by_handle(root_fd, &file_handle, O_RDONLY);
	char buf[64] = {};
	CHECK(fd >= 0 && read(int(fd), buf, sizeof(buf)) == long(sizeof(TEXT) - 1) &&
	      !strcmp(buf, TEXT));
	close(int(fd));
	int status = check::child_status(capless_child);
	CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);

	/* A removed file's handle is stale. */
	int gone = open(GONE, O_CREAT | O_RDWR, 0600);
	CHECK(gone >= 0);
	handle_record stale = {};
	CHECK(name_to_handle(AT_CWD, GONE, &stale, 128) == 0);
	fd = open_by_handle(root_fd, &stale, O_RDONLY);
	CHECK(fd >= 0);
	close(int(fd));
	close(gone);
	CHECK(unlink(GONE) == 0);
	CHECK(open_by_handle(root_fd, &stale, O_RDONLY) == -ESTALE);
	close(root_fd);

	/* A namespace file reopened below the namespace file system's root. */
	int uts = open("/proc/self/ns/uts", O_RDONLY);
	CHECK(uts >= 0);
	CHECK(name_to_handle(uts, "", &h, 128, AT_EMPTY) == 0 && h.bytes == 16 && h.type == 0xf1);
	fd = open_by_handle(NSFS_ROOT, &h, O_RDONLY);
	CHECK(fd >= 0 && inode_number(int(fd)) == inode_number(uts));
	close(int(fd));
	CHECK(name_to_handle(AT_CWD, "/proc/self/ns/uts", &h, 128, AT_FOLLOW) == 0 &&
	      h.type == 0xf1);
	/* Longer handles are taken only with a zero tail. */
	h.bytes = 20;
	memset(h.body + 16, 0, 4);
	fd = open_by_handle(NSFS_ROOT, &h, O_RDONLY);
	CHECK(fd >= 0);
	close(int(fd));
	h.body[19] = 1;
	CHECK(open_by_handle(NSFS_ROOT, &h, O_RDONLY) == -ESTALE);
	close(uts);

	/* A process handle reopened below the process-handle file system's root. */
	long pidfd = call_kernel(NR_PIDFD_OPEN, getpid(), 0, 0, 0, 0, 0);
	CHECK(pidfd >= 0);
	CHECK(name_to_handle(int(pidfd), "", &h, 4, AT_EMPTY) == -EOVERFLOW && h.bytes == 8);
	CHECK(name_to_handle(int(pidfd), "", &h, 128, AT_EMPTY) == 0 && h.bytes == 8 &&
	      h.type == 0xfe);
	CHECK(open_by_handle(PIDFS_ROOT, &h, O_CREAT) == -EINVAL);
	fd = open_by_handle(PIDFS_ROOT, &h, O_RDONLY);
	CHECK(fd >= 0 && inode_number(int(fd)) == inode_number(int(pidfd)));
	close(int(fd));
	close(int(pidfd));

	/* A process that has exited is no longer found by its handle. */
	int pipe_fds[2];
	CHECK(pipe(pipe_fds) == 0);
	pid_t child = fork();
	if (!child) {
		char c;
		(void)read(pipe_fds[0], &c, 1);
		_exit(0);
	}
	pidfd = call_kernel(NR_PIDFD_OPEN, child, 0, 0, 0, 0, 0);
	CHECK(pidfd >= 0 && name_to_handle(int(pidfd), "", &h, 128, AT_EMPTY) == 0);
	fd = open_by_handle(PIDFS_ROOT, &h, O_RDONLY);
	CHECK(fd >= 0);
	close(int(fd));
	CHECK(write(pipe_fds[1], "x", 1) == 1);
	status = 0;
	CHECK(waitpid(child, &status, 0) == child);
	CHECK(open_by_handle(PIDFS_ROOT, &h, O_RDONLY) == -ESTALE);
	close(int(pidfd));
	close(pipe_fds[0]);
	close(pipe_fds[1]);
}

void cleanup()
{
	CHECK(unlink(FILE) == 0 && rmdir(DIR) == 0);
}

} // namespace

int main(int, char **, char **)
{
	setup();
	flags();
	handles();
	cleanup();
	return check::finish("fileattr");
}
