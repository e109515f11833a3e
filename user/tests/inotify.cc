/*
 * Change notification from user space: inotify records (names, merging,
 * renames, a watch on a file and on its directory, a removed directory),
 * watch updates, removal and one-shot watches, the read rules, and
 * directory notification through fcntl.
 */
#include <errno.h>
#include <string.h>
#include <unistd.h>

#include "check.h"

namespace
{

using u32 = uint32_t;

constexpr long NR_INIT1 = 318, NR_ADD = 276, NR_RM = 277;
constexpr u32 IN_MODIFY = 0x2, IN_MOVED_FROM = 0x40, IN_MOVED_TO = 0x80, IN_CREATE = 0x100,
	      IN_DELETE = 0x200, IN_DELETE_SELF = 0x400, IN_IGNORED = 0x8000,
	      IN_MASK_CREATE = 0x10000000, IN_MASK_ADD = 0x20000000, IN_ONESHOT = 0x80000000,
	      IN_ACCESS = 0x1;
constexpr int F_NOTIFY = 1026, SIGIO_NR = 29;
constexpr unsigned FIONREAD = 0x4004667F;

long in_init(long flags = 0)
{
	return call_kernel(NR_INIT1, flags, 0, 0, 0, 0, 0);
}

long in_add(int fd, const char *path, u32 mask)
{
	return call_kernel(NR_ADD, fd, long(path), long(mask), 0, 0, 0);
}

long in_rm(int fd, long wd)
{
	return call_kernel(NR_RM, fd, wd, 0, 0, 0, 0);
}

struct record {
	int wd;
	u32 mask, cookie, len;
	const char *name;
};

/* Splits a read into records; their number. */
int parse(const char *buf, long n, record *out, int max)
{
	int count = 0;
	for (long at = 0; at + 16 <= n && count < max; count++) {
		const u32 *w = reinterpret_cast<const u32 *>(buf + at);
		out[count] = {int(w[0]), w[1], w[2], w[3], buf + at + 16};
		at += 16 + w[3];
	}
	return count;
}

char buf[4096];
record recs[16];

/* Reads what is queued without blocking: the number of records. */
int drain(int fd)
{
	long n = read(fd, buf, sizeof(buf));
	return n > 0 ? parse(buf, n, recs, 16) : 0;
}

void touch(const char *path)
{
	int fd = open(path, O_CREAT | O_WRONLY, 0644);
	if (fd >= 0)
		close(fd);
}

void test_records()
{
	CHECK(mkdir("/in-r", 0755) == 0);
	int fd = int(in_init(O_NONBLOCK));
	CHECK(fd >= 0);
	long wd = in_add(fd, "/in-r", IN_CREATE);
	CHECK(wd == 1);
	touch("/in-r/a");
	CHECK(drain(fd) == 1);
	CHECK(recs[0].wd == wd && recs[0].mask == IN_CREATE && recs[0].cookie == 0 &&
	      recs[0].len == 16 && strcmp(recs[0].name, "a") == 0);

	/* The name length rounds up to 16 with its terminator. */
	static const struct {
		const char *path;
		u32 len;
	} names[] = {
	    {"/in-r/fifteen-chars-a", 16},
	    {"/in-r/sixteen-chars-ab", 32},
	};
	for (const auto &c : names) {
		touch(c.path);
		CHECK(drain(fd) == 1 && recs[0].len == c.len &&
		      strcmp(recs[0].name, c.path + 6) == 0);
	}

	/* Two identical writes in a row: one record. */
	long fwd = in_add(fd, "/in-r/a", IN_MODIFY);
	int f = open("/in-r/a", O_WRONLY);
	CHECK(write(f, "x", 1) == 1 && write(f, "y", 1) == 1);
	close(f);
	CHECK(drain(fd) == 1 && recs[0].wd == fwd && recs[0].mask == IN_MODIFY && recs[0].len == 0);

	/* A rename inside the directory: out and in with one cookie. */
	CHECK(in_add(fd, "/in-r", IN_MOVED_FROM | IN_MOVED_TO) == wd);
	CHECK(rename("/in-r/a", "/in-r/b") == 0);
	CHECK(drain(fd) == 2);
	CHECK(recs[0].mask == IN_MOVED_FROM && strcmp(recs[0].name, "a") == 0);
	CHECK(recs[1].mask == IN_MOVED_TO && strcmp(recs[1].name, "b") == 0);
	CHECK(recs[0].cookie != 0 && recs[0].cookie == recs[1].cookie);

	/* The file and its directory watched: a write reaches both, the directory's with the name.
	 */
	CHECK(in_add(fd, "/in-r", IN_MODIFY) == wd);
	f = open("/in-r/b", O_WRONLY);
	CHECK(write(f, "z", 1) == 1);
	close(f);
	CHECK(drain(fd) == 2);
	bool dir_named = false, file_plain = false;
	for (int i = 0; i < 2; i++) {
		if (recs[i].wd == wd && recs[i].len && strcmp(recs[i].name, "b") == 0)
			dir_named = true;
		if (recs[i].wd == fwd && !recs[i].len)
			file_plain = true;
	}
	CHECK(dir_named && file_plain);

	/* A watched directory removed: deleted itself, then the watch goes. */
	CHECK(mkdir("/in-r/sub", 0755) == 0);
	long swd = in_add(fd, "/in-r/sub", IN_DELETE_SELF);
	CHECK(rmdir("/in-r/sub") == 0);
	int n = drain(fd);
	CHECK(n == 2 && recs[0].wd == swd && recs[0].mask == IN_DELETE_SELF && recs[1].wd == swd &&
	      recs[1].mask == IN_IGNORED);
	close(fd);
}

void test_watches()
{
	CHECK(mkdir("/in-w", 0755) == 0);
	int fd = int(in_init(O_NONBLOCK));
	long wd = in_add(fd, "/in-w", IN_CREATE);
	CHECK(wd == 1);
	CHECK(in_add(fd, "/in-w", IN_CREATE) == wd);
	CHECK(in_add(fd, "/in-w", IN_CREATE | IN_MASK_CREATE) == -EEXIST);
	CHECK(in_add(fd, "/in-w", IN_CREATE | IN_MASK_CREATE | IN_MASK_ADD) == -EINVAL);

	/* Adding keeps the old bits; replacing drops them. */
	CHECK(in_add(fd, "/in-w", IN_DELETE | IN_MASK_ADD) == wd);
	touch("/in-w/x");
	CHECK(unlink("/in-w/x") == 0);
	CHECK(drain(fd) == 2 && recs[0].mask == IN_CREATE && recs[1].mask == IN_DELETE);
	CHECK(in_add(fd, "/in-w", IN_DELETE) == wd);
	touch("/in-w/x");
	CHECK(unlink("/in-w/x") == 0);
	CHECK(drain(fd) == 1 && recs[0].mask == IN_DELETE);

	/* Removal queues the watch-removed record; descriptors are not reused at once. */
	CHECK(in_rm(fd, wd) == 0);
	CHECK(drain(fd) == 1 && recs[0].wd == wd && recs[0].mask == IN_IGNORED);
	CHECK(in_rm(fd, wd) == -EINVAL);
	CHECK(in_rm(fd, 77) == -EINVAL);
	long again = in_add(fd, "/in-w", IN_CREATE | IN_ONESHOT);
	CHECK(again == 2);

	/* One shot: one record, then the watch goes. */
	touch("/in-w/p");
	touch("/in-w/q");
	CHECK(drain(fd) == 2 && recs[0].mask == IN_CREATE && strcmp(recs[0].name, "p") == 0 &&
	      recs[1].mask == IN_IGNORED && recs[1].wd == again);
	close(fd);

	/* Bad arguments. */
	static const struct {
		long fd_kind; /* 0 inotify, 1 not a descriptor, 2 another kind */
		u32 mask;
		long want;
	} bad[] = {
	    {0, 0, -EINVAL},
	    {0, 0x08000000 | IN_CREATE, -EINVAL},
	    {1, IN_CREATE, -EBADF},
	    {2, IN_CREATE, -EINVAL},
	};
	fd = int(in_init());
	int other = open("/in-w", O_RDONLY | O_DIRECTORY);
	for (const auto &c : bad) {
		int target = c.fd_kind == 0 ? fd : c.fd_kind == 1 ? 999 : other;
		CHECK(in_add(target, "/in-w", c.mask) == c.want);
	}
	CHECK(in_add(fd, "/in-w/none", IN_CREATE) == -ENOENT);
	CHECK(in_init(0x1) == -EINVAL);
	close(other);
	close(fd);
}

void test_reads()
{
	CHECK(mkdir("/in-q", 0755) == 0);
	int fd = int(in_init(O_NONBLOCK));
	CHECK(in_add(fd, "/in-q", IN_CREATE | IN_ACCESS | IN_MODIFY) == 1);
	CHECK(read(fd, buf, sizeof(buf)) == -1 && errno == EAGAIN);
	pollfd p = {fd, POLLIN | POLLRDNORM, 0};
	CHECK(poll(&p, 1, 0) == 0);

	touch("/in-q/one");
	touch("/in-q/two");
	CHECK(poll(&p, 1, 0) == 1 && p.revents == (POLLIN | POLLRDNORM));
	CHECK(read(fd, buf, 16) == -1 && errno == EINVAL);
	int avail = -1;
	CHECK(ioctl(fd, FIONREAD, &avail) == 0);
	long n = read(fd, buf, sizeof(buf));
	CHECK(avail == 64 && n == avail);
	CHECK(ioctl(fd, 0x5401, &avail) == -1 && errno == ENOTTY);

	/* A FIFO in the watched directory: its reads and writes are not reported. */
	CHECK(mknod("/in-q/fifo", 0010644, 0) == 0);
	(void)drain(fd);
	int ff = open("/in-q/fifo", O_RDWR | O_NONBLOCK);
	CHECK(ff >= 0);
	CHECK(write(ff, "ab", 2) == 2);
	CHECK(read(ff, buf + 2048, 2) == 2);
	close(ff);
	CHECK(read(fd, buf, sizeof(buf)) == -1 && errno == EAGAIN);
	/* A regular file there is. */
	int rf = open("/in-q/one", O_RDWR);
	CHECK(write(rf, "ab", 2) == 2);
	close(rf);
	CHECK(drain(fd) == 1 && recs[0].mask == IN_MODIFY && strcmp(recs[0].name, "one") == 0);
	close(fd);
}

volatile int sigio_count;

void on_sigio(int)
{
	sigio_count = sigio_count + 1;
}

void test_dir_notify()
{
	struct sigaction act = {};
	act.handler = reinterpret_cast<unsigned long>(on_sigio);
	CHECK(sigaction(SIGIO_NR, &act, nullptr) == 0);
	CHECK(mkdir("/dn", 0755) == 0);

	static const struct {
		unsigned long arg;
		int want; /* signals after two creations */
	} cases[] = {
	    {0x4, 1},
	    {0x4 | 0x80000000, 2},
	    {0x8, 0},
	};
	int round = 0;
	for (const auto &c : cases) {
		int d = open("/dn", O_RDONLY | O_DIRECTORY);
		sigio_count = 0;
		CHECK(fcntl(d, F_NOTIFY, long(c.arg)) == 0);
		char name[16] = "/dn/f00";
		for (int k = 0; k < 2; k++) {
			name[5] = char('0' + round);
			name[6] = char('0' + k);
			touch(name);
		}
		CHECK(sigio_count == c.want);
		close(d);
		round++;
	}

	/* Closing the descriptor takes its request away. */
	int d = open("/dn", O_RDONLY | O_DIRECTORY);
	CHECK(fcntl(d, F_NOTIFY, long(0x80000004u)) == 0);
	close(d);
	sigio_count = 0;
	touch("/dn/after");
	CHECK(sigio_count == 0);

	/* A regular file cannot carry a request. */
	int f = open("/dn/after", O_RDONLY);
	CHECK(fcntl(f, F_NOTIFY, 0x4) == -1 && errno == ENOTDIR);
	close(f);
}

} // namespace

int main(int, char **, char **)
{
	test_records();
	test_watches();
	test_reads();
	test_dir_notify();
	return check::finish("inotify");
}
