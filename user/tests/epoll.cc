/*
 * Event polling from user space: an event loop over five kinds of
 * descriptor fed by a child, the level, edge and one-shot rules, the ready
 * order, nested instances, the control call's errors and nesting limits,
 * the wait calls' errors, signal masks and time limits, closed watched
 * descriptors, the watch limit and the busy-poll parameters.
 */
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "check.h"

namespace
{

using u32 = uint32_t;
using u64 = unsigned long long;

constexpr long NR_EPOLL_CREATE = 236, NR_EPOLL_CTL = 237, NR_EPOLL_WAIT = 238, NR_EPOLL_PWAIT = 303,
	       NR_EPOLL_CREATE1 = 315, NR_EPOLL_PWAIT2 = 441, NR_EVENTFD2 = 314, NR_SIGNALFD4 = 313,
	       NR_TIMERFD_CREATE = 306, NR_TIMERFD_SET64 = 411, NR_INOTIFY_INIT1 = 318,
	       NR_INOTIFY_ADD = 276, NR_CAPSET = 184;
constexpr int ADD = 1, DEL = 2, MOD = 3;
constexpr u32 IN = 0x1, OUT = 0x4, ERR = 0x8, HUP = 0x10, RDNORM = 0x40, EXCLUSIVE = 0x10000000,
	      WAKEUP = 0x20000000, ONESHOT = 0x40000000, EDGE = 0x80000000;

struct event {
	u32 events;
	u32 padding;
	u64 data;
};
static_assert(sizeof(event) == 16);

long sys(long n, long a = 0, long b = 0, long c = 0, long d = 0, long e = 0, long f = 0)
{
	return call_kernel(n, a, b, c, d, e, f);
}

int create()
{
	return int(sys(NR_EPOLL_CREATE1, 0));
}

long ctl(int ep, int op, int fd, u32 events, u64 data = 0)
{
	event e = {events, 0, data};
	return sys(NR_EPOLL_CTL, ep, op, fd, long(&e));
}

long wait_for(int ep, event *out, int max, int timeout_ms)
{
	return sys(NR_EPOLL_WAIT, ep, long(out), max, timeout_ms);
}

int efd(u32 initval)
{
	return int(sys(NR_EVENTFD2, long(initval), O_NONBLOCK));
}

void put(int fd, u64 v)
{
	CHECK(write(fd, &v, 8) == 8);
}

u64 take(int fd)
{
	u64 v = 0;
	return read(fd, &v, 8) == 8 ? v : ~0ull;
}

void sleep_ms(long ms)
{
	timespec t = {ms / 1000, (ms % 1000) * 1000000};
	while (nanosleep(&t, &t) < 0 && errno == EINTR) {
	}
}

/* Gives up one capability (and keeps the others) in the calling process. */
bool drop_capability(int cap)
{
	u32 header[2] = {0x20080522, 0};
	u32 caps[6] = {~0u, ~0u, 0, 0xff, 0xff, 0};
	caps[(cap / 32) * 3] &= ~(1u << (cap % 32));
	caps[(cap / 32) * 3 + 1] &= ~(1u << (cap % 32));
	return sys(NR_CAPSET, long(header), long(caps)) == 0;
}

/* The events word fdinfo shows for target descriptor tfd of instance ep (~0: no line). */
u32 shown_events(int ep, int tfd)
{
	char path[48], text[1024];
	snprintf(path, sizeof(path), "/proc/self/fdinfo/%d", ep);
	int fd = open(path, 0);
	if (fd < 0)
		return ~0u;
	ssize_t n = read(fd, text, sizeof(text) - 1);
	close(fd);
	if (n <= 0)
		return ~0u;
	text[n] = '\0';
	char want[24];
	snprintf(want, sizeof(want), "tfd: %8d events: ", tfd);
	const char *at = strstr(text, want);
	return at ? u32(strtoul(at + strlen(want), nullptr, 16)) : ~0u;
}

struct itimer64 {
	long long interval_sec, interval_nsec, value_sec, value_nsec;
};

constexpr const char *LOOP_DIR = "/epoll-loop";

/* One loop over a pipe, a counter, a 2 ms timer, a signal descriptor and an inotify instance. */
void test_event_loop()
{
	int p[2];
	CHECK(pipe2(p, O_NONBLOCK) == 0);
	int counter = efd(0);
	int timer = int(sys(NR_TIMERFD_CREATE, CLOCK_MONOTONIC, O_NONBLOCK));
	sigset_t set;
	sigemptyset(&set);
	sigaddset(&set, SIGUSR1);
	sigset_t old;
	CHECK(sigprocmask(SIG_BLOCK, &set, &old) == 0);
	int sig = int(sys(NR_SIGNALFD4, -1, long(&set), 8, O_NONBLOCK));
	CHECK(mkdir(LOOP_DIR, 0755) == 0);
	int notify = int(sys(NR_INOTIFY_INIT1, O_NONBLOCK));
	CHECK(sys(NR_INOTIFY_ADD, notify, long(LOOP_DIR), 0x100 /* create */) >= 1);
	int ep = create();
	CHECK(ep >= 0 && counter >= 0 && timer >= 0 && sig >= 0 && notify >= 0);

	const int fds[5] = {p[0], counter, timer, sig, notify};
	const u64 tags[5] = {0x1111000000000001ull, 0x2222000000000002ull, 0x3333000000000003ull,
			     0x4444000000000004ull, 0x5555000000000005ull};
	for (int k = 0; k < 5; k++)
		CHECK(ctl(ep, ADD, fds[k], IN, tags[k]) == 0);
	itimer64 every2ms = {0, 2000000, 0, 2000000};
	CHECK(sys(NR_TIMERFD_SET64, timer, 0, long(&every2ms), 0) == 0);

	pid_t child = fork();
	if (!child) {
		sleep_ms(3);
		(void)write(p[1], "x", 1);
		u64 one = 1;
		(void)write(counter, &one, 8);
		(void)kill(getppid(), SIGUSR1);
		int made = open("/epoll-loop/new", O_CREAT | O_RDWR, 0644);
		_exit(made >= 0 ? 0 : 1);
	}
	int seen[5] = {};
	int wrong = 0, rounds = 0;
	while (rounds++ < 400 && !(seen[0] && seen[1] && seen[3] && seen[4] && seen[2] >= 3)) {
		event got[8];
		long n = wait_for(ep, got, 8, 100);
		for (long k = 0; k < n; k++) {
			int which = -1;
			for (int j = 0; j < 5; j++)
				if (got[k].data == tags[j])
					which = j;
			if (which < 0 || got[k].events != IN) {
				wrong++;
				continue;
			}
			seen[which]++;
			char buf[256];
			(void)read(fds[which], buf, which == 3 ? 128 : sizeof(buf));
		}
	}
	CHECK(wrong == 0);
	CHECK(seen[0] == 1 && seen[1] == 1 && seen[3] == 1 && seen[4] == 1);
	CHECK(seen[2] >= 3);
	int status = -1;
	CHECK(waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0);
	itimer64 off = {};
	CHECK(sys(NR_TIMERFD_SET64, timer, 0, long(&off), 0) == 0);
	u64 ticks;
	(void)read(timer, &ticks, 8);
	event left[8];
	CHECK(wait_for(ep, left, 8, 0) == 0);

	for (int fd : fds)
		close(fd);
	close(p[1]);
	close(ep);
	CHECK(unlink("/epoll-loop/new") == 0);
	CHECK(rmdir(LOOP_DIR) == 0);
	CHECK(sigprocmask(SIG_SETMASK, &old, nullptr) == 0);
}

void test_rules()
{
	event got[4];
	int p[2];
	CHECK(pipe2(p, O_NONBLOCK) == 0);

	/* Level: every wait while unread. */
	int ep = create();
	CHECK(ctl(ep, ADD, p[0], IN, 7) == 0);
	CHECK(write(p[1], "ab", 2) == 2);
	for (int k = 0; k < 3; k++)
		CHECK(wait_for(ep, got, 4, 0) == 1 && got[0].data == 7 && got[0].events == IN);
	char buf[8];
	CHECK(read(p[0], buf, 8) == 2);
	CHECK(wait_for(ep, got, 4, 0) == 0);

	/* Edge: once per write. */
	CHECK(ctl(ep, MOD, p[0], IN | EDGE, 8) == 0);
	CHECK(write(p[1], "a", 1) == 1);
	CHECK(wait_for(ep, got, 4, 0) == 1 && got[0].data == 8);
	CHECK(wait_for(ep, got, 4, 0) == 0);
	CHECK(write(p[1], "b", 1) == 1);
	CHECK(wait_for(ep, got, 4, 0) == 1 && got[0].data == 8);
	CHECK(wait_for(ep, got, 4, 0) == 0);

	/* One-shot: once, then nothing until modified; delete still works. */
	CHECK(ctl(ep, MOD, p[0], IN | ONESHOT, 9) == 0);
	CHECK(wait_for(ep, got, 4, 0) == 1 && got[0].data == 9);
	CHECK(write(p[1], "c", 1) == 1);
	CHECK(wait_for(ep, got, 4, 0) == 0);
	CHECK(shown_events(ep, p[0]) == ONESHOT);
	CHECK(ctl(ep, MOD, p[0], IN | ONESHOT, 10) == 0);
	CHECK(wait_for(ep, got, 4, 0) == 1 && got[0].data == 10);
	CHECK(ctl(ep, DEL, p[0], 0) == 0);
	CHECK(read(p[0], buf, 8) == 3);
	close(ep);

	/* Three counters made ready while a wait with maximum 1 delivers: in their order. */
	ep = create();
	int c[3] = {efd(0), efd(0), efd(0)};
	for (int k = 0; k < 3; k++)
		CHECK(ctl(ep, ADD, c[k], IN | EDGE, u64(k)) == 0);
	pid_t child = fork();
	if (!child) {
		sleep_ms(2);
		u64 one = 1;
		const int ready_order[3] = {2, 0, 1};
		for (int k : ready_order)
			(void)write(c[k], &one, 8);
		_exit(0);
	}
	u64 order[3] = {9, 9, 9};
	int got_n = 0;
	for (int round = 0; round < 50 && got_n < 3; round++)
		if (wait_for(ep, got, 1, 50) == 1)
			order[got_n++] = got[0].data;
	CHECK(order[0] == 2 && order[1] == 0 && order[2] == 1);
	CHECK(wait_for(ep, got, 1, 0) == 0);
	int status;
	CHECK(waitpid(child, &status, 0) == child);
	for (int fd : c)
		close(fd);
	close(ep);

	/* An instance watched by another: 0x1 (0x41 when asked) for a ready item, else nothing. */
	int inner = create(), outer = create();
	int counter = efd(0);
	CHECK(ctl(inner, ADD, counter, IN, 1) == 0);
	CHECK(ctl(outer, ADD, inner, IN, 2) == 0);
	CHECK(wait_for(outer, got, 4, 0) == 0);
	put(counter, 1);
	CHECK(wait_for(outer, got, 4, 0) == 1 && got[0].events == IN && got[0].data == 2);
	CHECK(ctl(outer, MOD, inner, IN | RDNORM, 3) == 0);
	CHECK(wait_for(outer, got, 4, 0) == 1 && got[0].events == (IN | RDNORM));
	CHECK(wait_for(inner, got, 4, 0) == 1 && got[0].data == 1);
	CHECK(take(counter) == 1);
	CHECK(wait_for(outer, got, 4, 0) == 0);
	/* A wait on the outer instance wakes when the inner one becomes ready. */
	child = fork();
	if (!child) {
		sleep_ms(2);
		u64 one = 1;
		_exit(write(counter, &one, 8) == 8 ? 0 : 1);
	}
	CHECK(wait_for(outer, got, 4, 1000) == 1 && got[0].data == 3);
	CHECK(waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0);
	close(counter);
	close(outer);
	close(inner);
	close(p[0]);
	close(p[1]);
}

void test_control()
{
	/* A watches B watches A. */
	int a = create(), b = create();
	CHECK(ctl(a, ADD, b, IN) == 0);
	CHECK(ctl(b, ADD, a, IN) == -ELOOP);
	CHECK(ctl(a, ADD, a, IN) == -EINVAL);
	close(a);
	close(b);

	/* A chain of five instances (four links) is accepted; a fifth link is not. */
	int e[6];
	for (int &x : e)
		x = create();
	for (int k = 0; k < 4; k++)
		CHECK(ctl(e[k], ADD, e[k + 1], IN) == 0);
	CHECK(ctl(e[4], ADD, e[5], IN) == -ELOOP);
	/* Nor in front of the chain. */
	CHECK(ctl(e[5], ADD, e[0], IN) == -ELOOP);
	for (int x : e)
		close(x);

	int ep = create();
	int counter = efd(0);
	int copy = dup2(counter, 40);
	CHECK(ctl(ep, ADD, counter, IN) == 0);
	CHECK(ctl(ep, ADD, counter, IN) == -EEXIST);
	CHECK(ctl(ep, ADD, copy, IN) == 0); /* the same file under another number */
	CHECK(ctl(ep, DEL, 40, 0) == 0);
	CHECK(ctl(ep, DEL, 40, 0) == -ENOENT);
	CHECK(ctl(ep, MOD, 40, IN) == -ENOENT);
	CHECK(ctl(ep, 4, counter, IN) == -EINVAL);
	CHECK(ctl(ep, 4, copy, IN) == -EINVAL);
	close(copy);

	/* Exclusive watches. */
	int x = efd(0), inner = create();
	CHECK(ctl(ep, MOD, counter, IN | EXCLUSIVE) == -EINVAL);
	CHECK(ctl(ep, ADD, x, IN | EXCLUSIVE | ONESHOT) == -EINVAL);
	CHECK(ctl(ep, ADD, inner, IN | EXCLUSIVE) == -EINVAL);
	CHECK(ctl(ep, ADD, x, IN | OUT | EXCLUSIVE | EDGE) == 0);
	CHECK(ctl(ep, MOD, x, IN) == -EINVAL);
	CHECK(shown_events(ep, x) == (IN | OUT | ERR | HUP | EXCLUSIVE | EDGE));

	/* Bad descriptors and targets. */
	CHECK(ctl(ep, ADD, 333, IN) == -EBADF);
	CHECK(ctl(333, ADD, x, IN) == -EBADF);
	CHECK(ctl(counter, ADD, x, IN) == -EINVAL);
	int plain = open("/epoll-plain", O_CREAT | O_RDWR, 0644);
	CHECK(plain >= 0);
	CHECK(ctl(ep, ADD, plain, IN) == -EPERM);
	close(plain);
	CHECK(unlink("/epoll-plain") == 0);
	CHECK(sys(NR_EPOLL_CTL, ep, ADD, inner, 0xc0000000) == -EFAULT);
	CHECK(sys(NR_EPOLL_CTL, ep, ADD, inner, 0) == -EFAULT);
	CHECK(sys(NR_EPOLL_CTL, ep, DEL, counter, 0) == 0); /* delete reads no record */

	/* The wake-up flag: kept with capability 36, cleared silently without it. */
	CHECK(ctl(ep, ADD, counter, IN | WAKEUP) == 0);
	CHECK(shown_events(ep, counter) == (IN | ERR | HUP | WAKEUP));
	CHECK(ctl(ep, MOD, counter, IN) == 0);
	CHECK(shown_events(ep, counter) == (IN | ERR | HUP));
	int status = check::child_status([] {
		if (!drop_capability(36))
			_exit(10);
		int ep2 = create();
		int c2 = efd(0);
		if (ctl(ep2, ADD, c2, IN | WAKEUP) != 0)
			_exit(11);
		_exit(shown_events(ep2, c2) == (IN | ERR | HUP) ? 0 : 12);
	});
	CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);

	/* The watch limit: 0 refuses every add; the old value lets them in again. */
	int limit = open("/proc/sys/fs/epoll/max_user_watches", O_RDWR);
	CHECK(limit >= 0);
	char was[32] = {};
	CHECK(read(limit, was, sizeof(was) - 1) > 0);
	CHECK(strtoul(was, nullptr, 10) > 1000);
	CHECK(lseek(limit, 0, SEEK_SET) == 0);
	CHECK(write(limit, "0\n", 2) == 2);
	CHECK(ctl(ep, ADD, inner, IN) == -ENOSPC);
	CHECK(lseek(limit, 0, SEEK_SET) == 0);
	CHECK(write(limit, was, strlen(was)) == ssize_t(strlen(was)));
	CHECK(ctl(ep, ADD, inner, IN) == 0);
	close(limit);

	/* Creation flags and sizes. */
	CHECK(sys(NR_EPOLL_CREATE, 0) == -EINVAL);
	CHECK(sys(NR_EPOLL_CREATE1, 1) == -EINVAL);
	int cl = int(sys(NR_EPOLL_CREATE1, O_CLOEXEC));
	CHECK(cl >= 0 && fcntl(cl, 1 /* get descriptor flags */, 0) == 1);
	close(cl);
	int old = int(sys(NR_EPOLL_CREATE, 1));
	CHECK(old >= 0 && fcntl(old, 1, 0) == 0);
	char link[64] = {}, path[40];
	snprintf(path, sizeof(path), "/proc/self/fd/%d", old);
	CHECK(readlink(path, link, sizeof(link) - 1) > 0 &&
	      strcmp(link, "anon_inode:[eventpoll]") == 0);
	close(old);

	close(inner);
	close(x);
	close(counter);
	close(ep);
}

volatile int handled = 0;
void on_usr2(int)
{
	handled = handled + 1;
}

void test_waits()
{
	int ep = create();
	event got[4];
	CHECK(wait_for(ep, got, 0, 0) == -EINVAL);
	CHECK(wait_for(ep, got, 0x8000000, 0) == -EINVAL);
	CHECK(wait_for(ep, got, 0x7FFFFFF, 0) == -EFAULT);
	CHECK(wait_for(ep, reinterpret_cast<event *>(0xc0000000), 1, 0) == -EFAULT);
	CHECK(wait_for(333, got, 1, 0) == -EBADF);
	int counter = efd(0);
	CHECK(wait_for(counter, got, 1, 0) == -EINVAL);

	/* Timeout 0 returns at once; a short one returns 0 after it. */
	CHECK(wait_for(ep, got, 4, 0) == 0);
	CHECK(wait_for(ep, got, 4, 5) == 0);

	/* A copy fault delivers nothing and the event stays for the next call. */
	CHECK(ctl(ep, ADD, counter, IN, 77) == 0);
	put(counter, 1);
	void *hole = mmap(nullptr, 4096, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	CHECK(hole != MAP_FAILED);
	CHECK(wait_for(ep, static_cast<event *>(hole), 1, 0) == -EFAULT);
	CHECK(munmap(hole, 4096) == 0);
	got[0].padding = 0x5a5a5a5a;
	CHECK(wait_for(ep, got, 4, 0) == 1 && got[0].data == 77 && got[0].padding == 0x5a5a5a5a);

	/* Call 303: a mask that unblocks a pending signal interrupts, the old mask comes back. */
	CHECK(signal_handler(SIGUSR2, reinterpret_cast<unsigned long>(on_usr2)) != ~0ul);
	sigset_t usr2, none, now;
	sigemptyset(&usr2);
	sigaddset(&usr2, SIGUSR2);
	sigemptyset(&none);
	CHECK(take(counter) == 1);
	CHECK(sigprocmask(SIG_BLOCK, &usr2, nullptr) == 0);
	CHECK(kill(getpid(), SIGUSR2) == 0);
	CHECK(handled == 0);
	CHECK(sys(NR_EPOLL_PWAIT, ep, long(got), 4, 1000, long(&none), 4) == -EINVAL);
	CHECK(sys(NR_EPOLL_PWAIT, ep, long(got), 4, 1000, long(&none), 8) == -EINTR);
	CHECK(handled == 1);
	CHECK(sigprocmask(SIG_BLOCK, nullptr, &now) == 0 && (now.word[0] & usr2.word[0]));
	CHECK(sys(NR_EPOLL_PWAIT, ep, long(got), 4, 0, long(&none), 8) == 0);
	CHECK(sys(NR_EPOLL_PWAIT, ep, long(got), 4, 0, 0xc0000000, 8) == -EFAULT);
	CHECK(sigprocmask(SIG_UNBLOCK, &usr2, nullptr) == 0);

	/* Call 441: a fine time value, bad ones, and none (wait for ever, here for a ready item).
	 */
	long long zero[2] = {0, 0}, bad[2] = {0, 1000000000}, ms2[2] = {0, 2000000};
	CHECK(sys(NR_EPOLL_PWAIT2, ep, long(got), 4, long(zero), 0, 0) == 0);
	CHECK(sys(NR_EPOLL_PWAIT2, ep, long(got), 4, long(ms2), 0, 0) == 0);
	CHECK(sys(NR_EPOLL_PWAIT2, ep, long(got), 4, long(bad), 0, 0) == -EINVAL);
	CHECK(sys(NR_EPOLL_PWAIT2, ep, long(got), 4, 0xc0000000, 0, 0) == -EFAULT);
	CHECK(sys(NR_EPOLL_PWAIT2, ep, long(got), 4, long(zero), long(&none), 4) == -EINVAL);
	put(counter, 1);
	CHECK(sys(NR_EPOLL_PWAIT2, ep, long(got), 4, 0, 0, 0) == 1 && got[0].data == 77);
	CHECK(take(counter) == 1);

	/* A watched descriptor closed: without a duplicate the item goes, with one it stays. */
	int solo = efd(1);
	CHECK(ctl(ep, ADD, solo, IN, 88) == 0);
	close(solo);
	CHECK(wait_for(ep, got, 4, 0) == 0);
	CHECK(shown_events(ep, solo) == ~0u);
	int kept = efd(1);
	int dupd = dup2(kept, 41);
	CHECK(ctl(ep, ADD, kept, IN, 99) == 0);
	close(kept);
	CHECK(wait_for(ep, got, 4, 0) == 1 && got[0].data == 99 && got[0].events == IN);
	close(dupd);
	CHECK(wait_for(ep, got, 4, 0) == 0);

	/* Busy-poll parameters. */
	struct busy {
		u32 usecs;
		uint16_t budget;
		uint8_t prefer, padding;
	};
	static_assert(sizeof(busy) == 8);
	busy set = {100, 16, 1, 0}, read_back = {};
	CHECK(ioctl(ep, 0x80088A01, &set) == 0);
	CHECK(ioctl(ep, 0x40088A02, &read_back) == 0);
	CHECK(read_back.usecs == 100 && read_back.budget == 16 && read_back.prefer == 1 &&
	      read_back.padding == 0);
	busy padded = {1, 1, 0, 1}, prefer2 = {1, 1, 2, 0}, too_long = {0x80000000u, 1, 0, 0};
	busy *bad_sets[3] = {&padded, &prefer2, &too_long};
	for (busy *b : bad_sets)
		CHECK(ioctl(ep, 0x80088A01, b) == -1 && errno == EINVAL);
	CHECK(ioctl(ep, 0x80088A01, reinterpret_cast<void *>(0xc0000000)) == -1 && errno == EFAULT);
	CHECK(ioctl(ep, 0x80088A03, &set) == -1 && errno == EINVAL);
	static int shared_ep;
	shared_ep = ep;
	int status = check::child_status([] {
		if (!drop_capability(12))
			_exit(10);
		busy big = {5, 65, 0, 0}, fine = {5, 64, 0, 0}, back = {};
		if (ioctl(shared_ep, 0x80088A01, &big) != -1 || errno != EPERM)
			_exit(11);
		if (ioctl(shared_ep, 0x40088A02, &back) != 0 || back.budget != 16)
			_exit(12);
		_exit(ioctl(shared_ep, 0x80088A01, &fine) == 0 ? 0 : 13);
	});
	CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
	CHECK(ioctl(ep, 0x40088A02, &read_back) == 0 && read_back.budget == 64 &&
	      read_back.usecs == 5 && read_back.prefer == 0);

	close(counter);
	close(ep);
}

} // namespace

int main(int, char **, char **)
{
	test_event_loop();
	test_rules();
	test_control();
	test_waits();
	return check::finish("epoll");
}
