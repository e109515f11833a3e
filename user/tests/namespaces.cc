/*
 * Namespaces from user space: the link texts of the "for children" links,
 * the parents of pid namespaces, and time namespaces: unsharing, offsets
 * that may be set only until a task enters, a child's shifted clocks (in
 * the vDSO and in the system call, absolute sleeps included) and the way
 * back into the initial namespace through /proc/1/ns/time.
 */
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "check.h"

namespace
{

constexpr long NR_UNSHARE = 282, NR_SETNS = 350, NR_CLOCK_GETTIME64 = 403;
constexpr long NEW_TIME = 0x80, NEW_PID = 0x20000000;
constexpr int CLOCK_BOOTTIME = 7;
constexpr unsigned long NSFS_OPEN_PARENT_NS = 0x2000b702, NSFS_QUERY_ID = 0x4008b70d;
constexpr long long SECOND = 1000000000;

long unshare_kinds(long kinds)
{
	return call_kernel(NR_UNSHARE, kinds, 0, 0, 0, 0, 0);
}

long setns(int fd, long kinds)
{
	return call_kernel(NR_SETNS, fd, kinds, 0, 0, 0, 0);
}

/* The link's text ("" when it cannot be read). */
const char *link_text(const char *path, char *buf, size_t size)
{
	ssize_t n = readlink(path, buf, size - 1);
	buf[n > 0 ? n : 0] = 0;
	return buf;
}

bool links_equal(const char *a, const char *b)
{
	char x[64], y[64];
	link_text(a, x, sizeof(x));
	link_text(b, y, sizeof(y));
	return x[0] && !strcmp(x, y);
}

/* A clock in nanoseconds through the vDSO (the library's call) and through the system call. */
long long vdso_now(int clock)
{
	timespec ts{};
	return clock_gettime(clock, &ts) == 0 ? ts.tv_sec * SECOND + ts.tv_nsec : -1;
}

long long syscall_now(int clock)
{
	timespec64_words ts{};
	return call_kernel(NR_CLOCK_GETTIME64, clock, long(&ts), 0, 0, 0, 0) == 0
		   ? ts.tv_sec * SECOND + ts.tv_nsec
		   : -1;
}

uint64_t ns_id(int fd)
{
	uint64_t id = 0;
	return ioctl(fd, NSFS_QUERY_ID, &id) == 0 ? id : 0;
}

/* Writes text to path in one call: 0, or -errno. */
long put(const char *path, const char *text)
{
	int fd = open(path, O_WRONLY);
	if (fd < 0)
		return -errno;
	ssize_t n = write(fd, text, strlen(text));
	long err = n < 0 ? -errno : n == ssize_t(strlen(text)) ? 0 : -EIO;
	close(fd);
	return err;
}

/* Runs body in a child; its checks count there, its exit status says whether all held. */
bool in_child(void (*body)())
{
	pid_t pid = fork();
	if (!pid) {
		body();
		_exit(check::failed ? 1 : 0);
	}
	int status = -1;
	return pid > 0 && waitpid(pid, &status, 0) == pid && status == 0;
}

void link_texts()
{
	CHECK(links_equal("/proc/self/ns/pid_for_children", "/proc/self/ns/pid"));
	CHECK(links_equal("/proc/self/ns/time_for_children", "/proc/self/ns/time"));
	char buf[64];
	CHECK(!strcmp(link_text("/proc/self/ns/time_for_children", buf, sizeof(buf)),
		      "time:[4026531834]"));
	CHECK(!strcmp(link_text("/proc/self/ns/pid_for_children", buf, sizeof(buf)),
		      "pid:[4026531836]"));
	/* The directory still lists the links under their own names. */
	CHECK(!strcmp(link_text("/proc/1/ns/time_for_children", buf, sizeof(buf)),
		      "time:[4026531834]"));
}

/* A pid namespace's parent is the caller's own; the initial one has none to give. */
void pid_parents_body()
{
	int own = open("/proc/self/ns/pid", O_RDONLY);
	CHECK(own >= 0 && ioctl(own, NSFS_OPEN_PARENT_NS, nullptr) == -1 && errno == EPERM);
	if (!CHECK(unshare_kinds(NEW_PID) == 0))
		return;
	char before[64], after[64];
	link_text("/proc/self/ns/pid", before, sizeof(before));
	link_text("/proc/self/ns/pid_for_children", after, sizeof(after));
	CHECK(strcmp(before, after) != 0 && !strncmp(after, "pid:[", 5));
	int go[2];
	CHECK(pipe(go) == 0);
	pid_t child = fork();
	if (!child) {
		char c;
		_exit(read(go[0], &c, 1) == 1 ? 0 : 1);
	}
	char path[48];
	snprintf(path, sizeof(path), "/proc/%d/ns/pid", child);
	int inner = open(path, O_RDONLY);
	int parent = inner >= 0 ? ioctl(inner, NSFS_OPEN_PARENT_NS, nullptr) : -1;
	CHECK(parent >= 0 && ns_id(parent) == ns_id(own) && ns_id(own) != 0);
	CHECK(links_equal(path, "/proc/self/ns/pid_for_children"));
	CHECK(write(go[1], "x", 1) == 1);
	int status = -1;
	CHECK(waitpid(child, &status, 0) == child && status == 0);
}

void pid_parents()
{
	CHECK(in_child(pid_parents_body));
}

/* What a member of the new time namespace sees, and its way back. */
void time_member(int report)
{
	long long shifted = vdso_now(CLOCK_MONOTONIC);
	long long shifted_call = syscall_now(CLOCK_MONOTONIC);
	CHECK(write(report, &shifted, sizeof(shifted)) == sizeof(shifted));
	CHECK(write(report, &shifted_call, sizeof(shifted_call)) == sizeof(shifted_call));
	/* An absolute sleep names the namespace's time: 50 ms, not 10 s and 50 ms. */
	long long start = vdso_now(CLOCK_MONOTONIC);
	timespec until = {long((start + 50000000) / SECOND), long((start + 50000000) % SECOND)};
	CHECK(clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == 0);
	long long slept = vdso_now(CLOCK_MONOTONIC) - start;
	CHECK(slept >= 50000000 && slept < 2 * SECOND);
	/* Back into the initial namespace: the clocks are the host's again. */
	int initial = open("/proc/1/ns/time", O_RDONLY);
	CHECK(initial >= 0 && setns(initial, NEW_TIME) == 0);
	long long back = vdso_now(CLOCK_MONOTONIC), back_call = syscall_now(CLOCK_MONOTONIC);
	CHECK(write(report, &back, sizeof(back)) == sizeof(back));
	CHECK(write(report, &back_call, sizeof(back_call)) == sizeof(back_call));
	CHECK(links_equal("/proc/self/ns/time", "/proc/1/ns/time"));
	CHECK(links_equal("/proc/self/ns/time_for_children", "/proc/1/ns/time"));
}

/* Whether two readings lie apart by offset, give or take half a second. */
bool apart(long long later, long long earlier, long long offset)
{
	long long d = later - earlier - offset;
	return later > 0 && earlier > 0 && d > -SECOND / 2 && d < SECOND / 2;
}

void time_namespace_body()
{
	char own[64], children[64];
	link_text("/proc/self/ns/time", own, sizeof(own));
	if (!CHECK(unshare_kinds(NEW_TIME) == 0))
		return;
	link_text("/proc/self/ns/time_for_children", children, sizeof(children));
	char still[64];
	CHECK(!strcmp(link_text("/proc/self/ns/time", still, sizeof(still)), own));
	CHECK(!strncmp(children, "time:[", 6) && strcmp(children, own) != 0);

	/* Offsets are checked whole; they may be set while nobody is in the namespace. */
	CHECK(put("/proc/self/timens_offsets", "boottime 9223372037 0\n") == -ERANGE);
	CHECK(put("/proc/self/timens_offsets", "monotonic 0 1000000000\n") == -EINVAL);
	CHECK(put("/proc/self/timens_offsets", "realtime 1 0\n") == -EINVAL);
	CHECK(put("/proc/self/timens_offsets", "monotonic 10 0\n") == 0);
	CHECK(strstr(check::file_text("/proc/self/timens_offsets"),
		     "monotonic          10         0\nboottime            0         0\n"));

	int report[2];
	if (!CHECK(pipe(report) == 0))
		return;
	long long host = vdso_now(CLOCK_MONOTONIC);
	pid_t member = fork();
	if (!member) {
		close(report[0]);
		time_member(report[1]);
		_exit(check::failed ? 1 : 0);
	}
	close(report[1]);
	long long seen[4] = {};
	for (long long &v : seen)
		CHECK(read(report[0], &v, sizeof(v)) == sizeof(v));
	int status = -1;
	CHECK(waitpid(member, &status, 0) == member && status == 0);
	long long now = vdso_now(CLOCK_MONOTONIC);
	CHECK(apart(seen[0], host, 10 * SECOND));
	CHECK(apart(seen[1], host, 10 * SECOND));
	CHECK(apart(now, seen[2], 0) && apart(now, seen[3], 0));
	/* The boot-time clock has no offset here; the caller's own clocks never moved. */
	CHECK(apart(vdso_now(CLOCK_BOOTTIME), syscall_now(CLOCK_BOOTTIME), 0));

	/* A task entered: the offsets are frozen. */
	CHECK(put("/proc/self/timens_offsets", "monotonic 20 0\n") == -EACCES);
	CHECK(strstr(check::file_text("/proc/self/timens_offsets"), "monotonic          10"));

	/* The caller enters the namespace itself through the child's link: its clocks shift. */
	int entered = open("/proc/self/ns/time_for_children", O_RDONLY);
	CHECK(entered >= 0 && setns(entered, NEW_TIME) == 0);
	CHECK(apart(vdso_now(CLOCK_MONOTONIC), syscall_now(CLOCK_MONOTONIC), 0));
	CHECK(apart(syscall_now(CLOCK_MONOTONIC), vdso_now(CLOCK_BOOTTIME), 10 * SECOND));
	CHECK(links_equal("/proc/self/ns/time", "/proc/self/ns/time_for_children"));
	/* A file that is no namespace, or of another kind, enters nothing. */
	int uts = open("/proc/self/ns/uts", O_RDONLY);
	CHECK(setns(uts, NEW_TIME) == -EINVAL);
}

void time_namespaces()
{
	CHECK(in_child(time_namespace_body));
}

} // namespace

int main(int, char **, char **)
{
	link_texts();
	pid_parents();
	time_namespaces();
	return check::finish("namespaces");
}
