/*
 * Usage figures: a child that runs a known busy loop and touches a known
 * number of pages is reported with those figures by wait4, by
 * getrusage(RUSAGE_CHILDREN) and in the children's fields of times(); the
 * process's own figures include its exited threads' times (two busy
 * threads); waitid collects a child through a process handle.
 */
#include <errno.h>
#include <string.h>
#include <unistd.h>

#include "check.h"

namespace
{

constexpr long PAGE = 4096;
/* A megabyte of fresh anonymous memory, written whole. */
constexpr int CHILD_PAGES = 256;
constexpr long long BUSY_NS = 50000000; /* 50 ms */

long long monotonic_ns()
{
	timespec t = {};
	return clock_gettime(CLOCK_MONOTONIC, &t) == 0 ? t.tv_sec * 1000000000ll + t.tv_nsec : -1;
}

void busy_for(long long ns)
{
	long long end = monotonic_ns() + ns;
	while (monotonic_ns() < end) {
	}
}

long long cpu_ns(const rusage &u)
{
	return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1000000000ll +
	       (u.ru_utime.tv_usec + u.ru_stime.tv_usec) * 1000ll;
}

void sleep_ms(long ms)
{
	timespec t = {ms / 1000, (ms % 1000) * 1000000};
	while (nanosleep(&t, &t) < 0 && errno == EINTR) {
	}
}

/* Writes the whole of pages fresh anonymous pages: their start, or none. */
char *write_fresh(int pages)
{
	auto *p = static_cast<char *>(mmap(nullptr, pages * PAGE, PROT_READ | PROT_WRITE,
					   MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
	if (p == MAP_FAILED)
		return nullptr;
	memset(p, 0x5a, size_t(pages) * PAGE);
	return p;
}

/* The child's known work: the busy loop, then its megabyte written. */
void known_work()
{
	busy_for(BUSY_NS);
	_exit(write_fresh(CHILD_PAGES) ? 0 : 1);
}

void children_figures()
{
	pid_t pid = fork();
	if (!pid)
		known_work();
	int status = -1;
	rusage got;
	memset(&got, 0, sizeof(got));
	CHECK(wait4(pid, &status, 0, &got) == pid && WIFEXITED(status) && !WEXITSTATUS(status));
	/* The busy loop ran while the parent slept: nearly all of it is the child's. */
	CHECK(cpu_ns(got) >= BUSY_NS * 8 / 10 && cpu_ns(got) < BUSY_NS * 4);
	/* Each page of its megabyte faulted once, and all of it was resident at once. */
	if (!CHECK(got.ru_minflt >= CHILD_PAGES && got.ru_maxrss >= CHILD_PAGES * PAGE / 1024))
		printf("  child: %ld minor faults, maximum resident %ld kB\n", got.ru_minflt,
		       got.ru_maxrss);
	CHECK(got.ru_utime.tv_usec < 1000000 && got.ru_stime.tv_usec < 1000000);

	/* The only waited-for child: the children's totals are its figures. */
	rusage kids;
	CHECK(getrusage(RUSAGE_CHILDREN, &kids) == 0);
	CHECK(cpu_ns(kids) == cpu_ns(got));
	CHECK(kids.ru_minflt == got.ru_minflt && kids.ru_maxrss == got.ru_maxrss);
	CHECK(kids.ru_nvcsw == got.ru_nvcsw && kids.ru_nivcsw == got.ru_nivcsw);
	tms t = {};
	(void)times(&t);
	CHECK((t.tms_cutime + t.tms_cstime) * 10000000ll >= cpu_ns(got) - 20000000);
	CHECK(t.tms_cutime + t.tms_cstime >= 3);

	/* Bad whose. */
	errno = 0;
	CHECK(getrusage(2, &kids) == -1 && errno == EINVAL);
	CHECK(getrusage(-2, &kids) == -1 && errno == EINVAL);
}

/* The process's own megabyte: its faults, and its peak, which stays once it is unmapped. */
void own_figures()
{
	rusage before, after, unmapped, thread;
	CHECK(getrusage(RUSAGE_SELF, &before) == 0);
	char *p = write_fresh(CHILD_PAGES);
	CHECK(p != nullptr);
	CHECK(getrusage(RUSAGE_SELF, &after) == 0);
	if (!CHECK(after.ru_minflt >= before.ru_minflt + CHILD_PAGES &&
		   after.ru_maxrss >= CHILD_PAGES * PAGE / 1024))
		printf("  self: %ld to %ld minor faults, maximum resident %ld to %ld kB\n",
		       before.ru_minflt, after.ru_minflt, before.ru_maxrss, after.ru_maxrss);
	long hwm = check::file_kb("/proc/self/status", "VmHWM:");
	CHECK(hwm >= CHILD_PAGES * PAGE / 1024);
	CHECK(p && munmap(p, CHILD_PAGES * PAGE) == 0);
	CHECK(getrusage(RUSAGE_SELF, &unmapped) == 0);
	CHECK(unmapped.ru_maxrss >= after.ru_maxrss);
	CHECK(check::file_kb("/proc/self/status", "VmHWM:") >= hwm);
	CHECK(getrusage(RUSAGE_THREAD, &thread) == 0);
	CHECK(thread.ru_minflt >= CHILD_PAGES && thread.ru_minflt <= unmapped.ru_minflt + 1);
	CHECK(thread.ru_maxrss >= after.ru_maxrss);
}

alignas(16) char stacks[2][16384];
volatile long long thread_cpu[2];

int busy_thread(void *arg)
{
	int i = int(reinterpret_cast<long>(arg));
	busy_for(30000000);
	rusage mine;
	thread_cpu[i] = getrusage(RUSAGE_THREAD, &mine) == 0 ? cpu_ns(mine) : -1;
	return 0;
}

/* Two busy threads: their times stay the process's after they exit. */
void thread_times()
{
	rusage start;
	CHECK(getrusage(RUSAGE_SELF, &start) == 0);
	volatile int tids[2] = {-1, -1};
	for (int i = 0; i < 2; i++)
		CHECK(thread_spawn(busy_thread, reinterpret_cast<void *>(long(i)),
				   stacks[i] + sizeof(stacks[i]), &tids[i]) > 0);
	while (tids[0] || tids[1])
		sleep_ms(1);
	long long both = thread_cpu[0] + thread_cpu[1];
	/* They shared the processor for 30 ms. */
	CHECK(thread_cpu[0] > 0 && thread_cpu[1] > 0 && both >= 25000000);
	rusage end;
	CHECK(getrusage(RUSAGE_SELF, &end) == 0);
	CHECK(cpu_ns(end) - cpu_ns(start) >= both);
	tms t = {};
	(void)times(&t);
	CHECK((t.tms_utime + t.tms_stime) * 10000000ll >= cpu_ns(start) + both - 20000000);
}

void wait_through_handle()
{
	pid_t pid = fork();
	if (!pid)
		_exit(7);
	int handle = pidfd_open(pid, 0);
	CHECK(handle >= 0);
	siginfo_record info;
	memset(&info, 0xff, sizeof(info));
	rusage ru;
	CHECK(waitid(P_PIDFD, handle, &info, WEXITED, &ru) == 0);
	CHECK(info.si_signo == SIGCHLD && info.si_pid == pid && info.si_code == CLD_EXITED &&
	      info.si_status == 7);
	CHECK(close(handle) == 0);

	/* A non-blocking handle: EAGAIN while the child runs, the child once it exited. */
	pid = fork();
	if (!pid) {
		sleep_ms(30);
		_exit(8);
	}
	handle = pidfd_open(pid, O_NONBLOCK);
	CHECK(handle >= 0);
	errno = 0;
	CHECK(waitid(P_PIDFD, handle, &info, WEXITED, nullptr) == -1 && errno == EAGAIN);
	memset(&info, 0xff, sizeof(info));
	CHECK(waitid(P_PIDFD, handle, &info, WEXITED | WNOHANG, nullptr) == 0 && info.si_pid == 0);
	sleep_ms(60);
	CHECK(waitid(P_PIDFD, handle, &info, WEXITED, nullptr) == 0 && info.si_pid == pid &&
	      info.si_status == 8);
	CHECK(close(handle) == 0);

	/* Bad handles. */
	errno = 0;
	CHECK(waitid(P_PIDFD, -1, &info, WEXITED, nullptr) == -1 && errno == EINVAL);
	errno = 0;
	CHECK(waitid(P_PIDFD, 999, &info, WEXITED, nullptr) == -1 && errno == EBADF);
	errno = 0;
	CHECK(waitid(P_PIDFD, STDOUT_FILENO, &info, WEXITED, nullptr) == -1 && errno == EBADF);
}

} // namespace

int main(int, char **, char **)
{
	children_figures();
	own_figures();
	thread_times();
	wait_through_handle();
	return check::finish("usage");
}
