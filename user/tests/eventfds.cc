/*
 * Event counters, signal descriptors, timer descriptors and the shared
 * anonymous inode, from user space, and what /proc/self/fdinfo shows of
 * these descriptors and of an inotify instance.
 */
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "check.h"

namespace
{

using u32 = uint32_t;
using u64 = unsigned long long;

constexpr long NR_EVENTFD2 = 314, NR_SIGNALFD4 = 313, NR_TIMERFD_CREATE = 306,
	       NR_TIMERFD_SET64 = 411, NR_TIMERFD_GET64 = 410, NR_CLOCK_SETTIME64 = 404,
	       NR_CLOCK_GETTIME64 = 403, NR_SIGQUEUEINFO = 177, NR_FCHMOD = 94,
	       NR_INOTIFY_INIT1 = 318, NR_INOTIFY_ADD = 276;
constexpr long EFD_SEMAPHORE = 1;

long sys(long n, long a = 0, long b = 0, long c = 0, long d = 0)
{
	return call_kernel(n, a, b, c, d, 0, 0);
}

long efd(u32 initval, long flags)
{
	return sys(NR_EVENTFD2, long(initval), flags);
}

long write64(int fd, u64 v)
{
	return write(fd, &v, sizeof(v)) < 0 ? -errno : 8;
}

void sleep_ms(long ms)
{
	timespec t = {ms / 1000, (ms % 1000) * 1000000};
	while (nanosleep(&t, &t) < 0 && errno == EINTR) {
	}
}

void test_eventfd()
{
	/* Semaphore mode: one unit a read. */
	int fd = int(efd(5, EFD_SEMAPHORE | O_NONBLOCK));
	CHECK(fd >= 0);
	u64 v = 0;
	int ones = 0;
	for (int i = 0; i < 5; i++)
		ones += read(fd, &v, 8) == 8 && v == 1;
	CHECK(ones == 5);
	CHECK(read(fd, &v, 8) == -1 && errno == EAGAIN);
	close(fd);

	/* The largest count user writes reach, then a write that does not fit. */
	fd = int(efd(0, O_NONBLOCK));
	CHECK(write64(fd, 0xFFFFFFFFFFFFFFFEull) == 8);
	CHECK(write64(fd, 1) == -EAGAIN);
	CHECK(write64(fd, 0xFFFFFFFFFFFFFFFFull) == -EINVAL);
	close(fd);

	/* A blocking write finishes once a read makes room. */
	fd = int(efd(0, 0));
	CHECK(write64(fd, 0xFFFFFFFFFFFFFFFEull) == 8);
	pid_t child = fork();
	if (!child)
		_exit(write64(fd, 1) == 8 ? 0 : 1);
	sleep_ms(20);
	int status = -1;
	CHECK(waitpid(child, &status, 1 /* no hang */) == 0);
	CHECK(read(fd, &v, 8) == 8 && v == 0xFFFFFFFFFFFFFFFEull);
	CHECK(waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0);
	CHECK(read(fd, &v, 8) == 8 && v == 1);

	/* Sizes: a write of 4 bytes fails, a read into 16 bytes gives 8. */
	u32 small = 1;
	CHECK(write(fd, &small, 4) == -1 && errno == EINVAL);
	CHECK(write64(fd, 3) == 8);
	u64 big[2] = {};
	CHECK(read(fd, big, 16) == 8 && big[0] == 3);
	CHECK(read(fd, big, 4) == -1 && errno == EINVAL);
	close(fd);
	CHECK(efd(0, 0x2) == -EINVAL);

	/* Readiness by count. */
	static const struct {
		u64 count;
		short mask;
	} polls[] = {
	    {0, POLLOUT},
	    {1, POLLIN | POLLOUT},
	    {0xFFFFFFFFFFFFFFFEull, POLLIN},
	};
	for (const auto &c : polls) {
		fd = int(efd(0, O_NONBLOCK));
		if (c.count)
			(void)write64(fd, c.count);
		pollfd p = {fd, POLLIN | POLLOUT, 0};
		CHECK(poll(&p, 1, 0) >= 0 && p.revents == c.mask);
		close(fd);
	}
}

struct signal_record {
	u32 signo;
	int err, code;
	u32 pid, uid;
	int fd;
	u32 tid, band, overrun, trapno;
	int status, value;
	u64 ptr, utime, stime;
	unsigned char rest[128 - 72];
};
static_assert(sizeof(signal_record) == 128);

long sfd(int fd, const sigset_t *set, long size, long flags)
{
	return sys(NR_SIGNALFD4, fd, long(set), size, flags);
}

void test_signalfd()
{
	sigset_t set;
	sigemptyset(&set);
	sigaddset(&set, SIGUSR1);
	sigaddset(&set, SIGUSR2);
	sigaddset(&set, SIGHUP);
	sigaddset(&set, SIGCHLD);
	CHECK(sigprocmask(SIG_BLOCK, &set, nullptr) == 0);
	int fd = int(sfd(-1, &set, 8, O_NONBLOCK));
	CHECK(fd >= 0);

	/* Three pending, room for two: the third stays. */
	CHECK(kill(getpid(), SIGHUP) == 0 && kill(getpid(), SIGUSR1) == 0 &&
	      kill(getpid(), SIGUSR2) == 0);
	pollfd p = {fd, POLLIN, 0};
	CHECK(poll(&p, 1, 0) == 1 && p.revents == POLLIN);
	signal_record r[2];
	CHECK(read(fd, r, 256) == 256);
	CHECK(r[0].signo == SIGHUP && r[1].signo == SIGUSR1 && r[0].pid == u32(getpid()));
	CHECK(read(fd, r, 127) == -1 && errno == EINVAL);
	CHECK(read(fd, r, 128) == 128 && r[0].signo == SIGUSR2);
	CHECK(read(fd, r, 128) == -1 && errno == EAGAIN);

	/*
	 * A child's exit: its pid at 12, its status at 40, and the user time it
	 * spent (50 ms as it reads its own, so at least 4 ticks as sampled) and
	 * its system time at 56 and 64 as 64-bit values, within a tick of what
	 * its parent's totals count once it is reaped.
	 */
	pid_t child = fork();
	if (!child) {
		/* Spin in user mode, looking at the clock only now and then. */
		tms own = {};
		do {
			for (int k = 0; k < 100000; k++)
				asm volatile("");
		} while (times(&own) >= 0 && own.tms_utime < 5);
		_exit(7);
	}
	int status;
	tms before = {}, after = {};
	CHECK(times(&before) >= 0);
	pollfd exited = {fd, POLLIN, 0};
	CHECK(poll(&exited, 1, 5000) == 1);
	long n = read(fd, r, 128);
	CHECK(n == 128 && r[0].signo == SIGCHLD && r[0].pid == u32(child) && r[0].status == 7);
	CHECK(waitpid(child, &status, 0) == child && times(&after) >= 0);
	u64 cutime = u64(after.tms_cutime - before.tms_cutime);
	u64 cstime = u64(after.tms_cstime - before.tms_cstime);
	CHECK(r[0].utime >= 4 && r[0].utime + 1 >= cutime && r[0].utime <= cutime + 1);
	CHECK(r[0].stime + 1 >= cstime && r[0].stime <= cstime + 1);

	/* A queued value reaches offset 44. */
	int info[32] = {};
	info[0] = SIGUSR2;
	info[2] = -1; /* queued by a process */
	info[3] = getpid();
	info[5] = 1234;
	CHECK(sys(NR_SIGQUEUEINFO, getpid(), SIGUSR2, long(info)) == 0);
	CHECK(read(fd, r, 128) == 128 && r[0].signo == SIGUSR2 && r[0].code == -1 &&
	      r[0].value == 1234);

	/* Bad arguments: the set size, an update of another kind of descriptor, flags. */
	int ev = int(efd(0, 0));
	CHECK(sfd(-1, &set, 4, 0) == -EINVAL);
	CHECK(sfd(ev, &set, 8, 0) == -EINVAL);
	CHECK(sfd(-1, &set, 8, 0x1) == -EINVAL);
	CHECK(sfd(fd, &set, 8, 0) == fd);
	close(ev);
	close(fd);
	CHECK(sigprocmask(SIG_UNBLOCK, &set, nullptr) == 0);

	/* A set with the kill signal never takes it: the reader dies of it. */
	child = fork();
	if (!child) {
		sigset_t k;
		sigemptyset(&k);
		sigaddset(&k, SIGKILL);
		int kfd = int(sfd(-1, &k, 8, 0));
		signal_record got;
		_exit(read(kfd, &got, 128) == 128 ? 1 : 2);
	}
	sleep_ms(20);
	CHECK(kill(child, SIGKILL) == 0);
	CHECK(waitpid(child, &status, 0) == child && WIFSIGNALED(status) &&
	      WTERMSIG(status) == SIGKILL);
}

struct itimer64 {
	long long interval_sec, interval_nsec, value_sec, value_nsec;
};

long tfd_set(int fd, long flags, const itimer64 *nv, itimer64 *old = nullptr)
{
	return sys(NR_TIMERFD_SET64, fd, flags, long(nv), long(old));
}

long long now_ns(int clock)
{
	long long ts[2];
	return sys(NR_CLOCK_GETTIME64, clock, long(ts)) == 0 ? ts[0] * 1000000000ll + ts[1] : -1;
}

void test_timerfd()
{
	/* A periodic 1 ms timer read after 10 ms; it keeps running. */
	int fd = int(sys(NR_TIMERFD_CREATE, CLOCK_MONOTONIC, 0));
	CHECK(fd >= 0);
	itimer64 ms = {0, 1000000, 0, 1000000};
	CHECK(tfd_set(fd, 0, &ms) == 0);
	sleep_ms(10);
	u64 ticks = 0;
	CHECK(read(fd, &ticks, 8) == 8 && ticks >= 8 && ticks <= 12);
	CHECK(read(fd, &ticks, 8) == 8 && ticks >= 1);
	itimer64 cur = {};
	CHECK(sys(NR_TIMERFD_GET64, fd, long(&cur)) == 0 && cur.interval_nsec == 1000000 &&
	      cur.value_sec == 0 && cur.value_nsec <= 1000000);

	/* A setting of 0 disarms; the old value comes back. */
	CHECK(sys(0x37, fd, 4 /* F_SETFL */, O_NONBLOCK) == 0);
	itimer64 off = {}, old = {};
	CHECK(tfd_set(fd, 0, &off, &old) == 0 && old.interval_nsec == 1000000);
	CHECK(read(fd, &ticks, 8) == -1 && errno == EAGAIN);

	/* An absolute time in the past: one expiry at once. */
	itimer64 past = {0, 0, 0, 1};
	CHECK(tfd_set(fd, 1, &past) == 0);
	CHECK(read(fd, &ticks, 8) == 8 && ticks == 1);
	CHECK(tfd_set(fd, 0x4, &past) == -EINVAL);
	itimer64 bad_ns = {0, 0, 0, 1000000000};
	CHECK(tfd_set(fd, 0, &bad_ns) == -EINVAL);
	close(fd);

	/* Clocks and flags. */
	CHECK(sys(NR_TIMERFD_CREATE, 2, 0) == -EINVAL);
	CHECK(sys(NR_TIMERFD_CREATE, CLOCK_MONOTONIC, 0x1) == -EINVAL);
	int ev = int(efd(0, 0));
	CHECK(tfd_set(ev, 0, &ms) == -EINVAL);
	close(ev);
	pid_t child = fork();
	if (!child) {
		if (setresuid(1000, 1000, 1000))
			_exit(3);
		_exit(sys(NR_TIMERFD_CREATE, 8, 0) == -EPERM ? 0 : 1);
	}
	int status;
	CHECK(waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0);

	/* Setting the clock cancels an absolute cancel-on-set timer, not a relative one. */
	int abs_fd = int(sys(NR_TIMERFD_CREATE, CLOCK_REALTIME, O_NONBLOCK));
	int rel_fd = int(sys(NR_TIMERFD_CREATE, CLOCK_REALTIME, O_NONBLOCK));
	long long real0 = now_ns(CLOCK_REALTIME), mono0 = now_ns(CLOCK_MONOTONIC);
	long long now = real0 / 1000000000ll;
	itimer64 later = {0, 0, now + 1000, 0};
	itimer64 rel = {0, 0, 1000, 0};
	CHECK(tfd_set(abs_fd, 0x3, &later) == 0);
	CHECK(tfd_set(rel_fd, 0x2, &rel) == 0);
	long long ts[2] = {now + 5, 0};
	CHECK(sys(NR_CLOCK_SETTIME64, CLOCK_REALTIME, long(ts)) == 0);
	CHECK(read(abs_fd, &ticks, 8) == -1 && errno == ECANCELED);
	CHECK(read(abs_fd, &ticks, 8) == -1 && errno == EAGAIN);
	CHECK(read(rel_fd, &ticks, 8) == -1 && errno == EAGAIN);
	close(abs_fd);
	close(rel_fd);
	/* The clock back where it was, plus the time taken and a millisecond. */
	long long back = real0 + now_ns(CLOCK_MONOTONIC) - mono0 + 1000000;
	long long back_ts[2] = {back / 1000000000ll, back % 1000000000ll};
	CHECK(sys(NR_CLOCK_SETTIME64, CLOCK_REALTIME, long(back_ts)) == 0);
}

void test_anon_inodes()
{
	int a = int(efd(0, 0)), b = int(efd(0, 0));
	struct stat64 sa, sb;
	CHECK(fstat64(a, &sa) == 0 && fstat64(b, &sb) == 0);
	CHECK(sa.st_ino == sb.st_ino && sa.st_mode == 0600 && sb.st_mode == 0600);
	CHECK(sys(NR_FCHMOD, a, 0644) == -EOPNOTSUPP);
	close(a);
	close(b);
}

/* The text of /proc/self/fdinfo/fd, or "" when it cannot be read. */
const char *fdinfo(int fd)
{
	static char text[512];
	char path[40];
	snprintf(path, sizeof(path), "/proc/self/fdinfo/%d", fd);
	text[0] = 0;
	int f = open(path, O_RDONLY);
	if (f < 0)
		return text;
	long n = read(f, text, sizeof(text) - 1);
	close(f);
	text[n > 0 ? n : 0] = 0;
	return text;
}

void test_descriptor_info()
{
	int ev = int(efd(3, 0)), sem = int(efd(0, EFD_SEMAPHORE));
	CHECK(strstr(fdinfo(ev), "\neventfd-count:                3\neventfd-id: "));
	CHECK(strstr(fdinfo(ev), "\neventfd-semaphore: 0\n"));
	CHECK(strstr(fdinfo(sem), "\neventfd-count:                0\n"));
	CHECK(strstr(fdinfo(sem), "\neventfd-semaphore: 1\n"));

	sigset_t set;
	sigemptyset(&set);
	sigaddset(&set, SIGUSR1);
	sigaddset(&set, 33);
	int sig = int(sfd(-1, &set, 8, 0));
	CHECK(strstr(fdinfo(sig), "\nsigmask:\t0000000100000200\n"));

	int tm = int(sys(NR_TIMERFD_CREATE, CLOCK_MONOTONIC, 0));
	CHECK(strstr(fdinfo(tm), "\nclockid: 1\nticks: 0\nsettime flags: 00\n"
				 "it_value: (0, 0)\nit_interval: (0, 0)\n"));
	itimer64 far = {2, 5, 100000, 0};
	CHECK(tfd_set(tm, 1, &far) == 0);
	CHECK(strstr(fdinfo(tm), "\nsettime flags: 01\n") &&
	      strstr(fdinfo(tm), "\nit_interval: (2, 5)\n"));

	CHECK(mkdir("/fdinfo-dir", 0755) == 0);
	struct stat64 st;
	CHECK(stat64("/fdinfo-dir", &st) == 0);
	int in = int(sys(NR_INOTIFY_INIT1, 0));
	CHECK(sys(NR_INOTIFY_ADD, in, long("/fdinfo-dir"), 0x100) == 1);
	char line[96];
	snprintf(line, sizeof(line),
		 "\ninotify wd:1 ino:%llx sdev:", (unsigned long long)st.st_ino);
	CHECK(strstr(fdinfo(in), line) && strstr(fdinfo(in), " mask:100 ignored_mask:0"));
	CHECK(rmdir("/fdinfo-dir") == 0);
	int opened[] = {ev, sem, sig, tm, in};
	for (int fd : opened)
		close(fd);
}

} // namespace

int main(int, char **, char **)
{
	test_eventfd();
	test_signalfd();
	test_timerfd();
	test_anon_inodes();
	test_descriptor_info();
	return check::finish("eventfds");
}
