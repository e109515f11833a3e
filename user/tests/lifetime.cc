/*
 * Task lifetime at exit: short-lived threads and children that reap
 * themselves (their parent ignores SIGCHLD) while a busy task competes
 * for the processor. No exit leaves a kernel warning, and the free memory
 * and the task count come back to where they were.
 */
#include <errno.h>
#include <string.h>
#include <unistd.h>

#include "check.h"
#include "kernel_log.h"

namespace
{

constexpr int ROUNDS = 400;
alignas(16) char thread_stack[16384];

void sleep_us(long us)
{
	timespec t = {0, us * 1000};
	while (nanosleep(&t, &t) < 0 && errno == EINTR) {
	}
}

int quick_thread(void *)
{
	return 0;
}

/* Threads one after another on one stack: each is gone before the next starts. */
int threads_run(int n)
{
	int done = 0;
	for (int i = 0; i < n; i++) {
		volatile int tid = -1;
		if (thread_spawn(quick_thread, nullptr, thread_stack + sizeof(thread_stack),
				 &tid) <= 0)
			break;
		while (tid)
			sleep_us(100);
		done++;
	}
	return done;
}

/* Children of a parent that ignores SIGCHLD: none is left to wait for. */
bool self_reaping_children(int n)
{
	struct sigaction ignore = {}, old = {};
	ignore.handler = SIG_IGN;
	if (sigaction(SIGCHLD, &ignore, &old))
		return false;
	int made = 0, reaped = 0;
	for (int i = 0; i < n; i++) {
		pid_t pid = fork();
		if (!pid)
			_exit(0);
		if (pid < 0)
			continue;
		made++;
		/* Waiting blocks until the child has gone, then finds nobody. */
		int status;
		errno = 0;
		reaped += waitpid(pid, &status, 0) == -1 && errno == ECHILD;
	}
	return sigaction(SIGCHLD, &old, nullptr) == 0 && made == n && reaped == n;
}

constinit volatile int spinning = 1;

void spin()
{
	while (spinning) {
	}
	_exit(0);
}

sysinfo_record now()
{
	sysinfo_record s = {};
	(void)sysinfo(&s);
	return s;
}

} // namespace

int main(int, char **, char **)
{
	/*
	 * A warm-up as long as the measured rounds fills the caches they reuse
	 * (and the process-number space they walk), so only what they keep
	 * counts. Its exits are checked for warnings too: a warning is raised
	 * once, and most likely by the first exit that meets its fault.
	 */
	check::log_mark();
	CHECK(threads_run(ROUNDS) == ROUNDS);
	CHECK(self_reaping_children(ROUNDS));
	/*
	 * Two measured windows: kernel work that runs on its own clock (the
	 * periodic writeback pass, compaction, reclaim) may keep a few pages of
	 * its own inside one of them, while what the rounds keep shows in both.
	 */
	long lost = 0;
	for (int window = 0; window < 2; window++) {
		sleep_us(20000);
		sysinfo_record before = now();
		pid_t busy = fork();
		if (!busy)
			spin();
		CHECK(busy > 0);
		if (busy < 0)
			printf("lifetime: fork: %s\n", strerror(errno));
		CHECK(threads_run(ROUNDS) == ROUNDS);
		CHECK(self_reaping_children(ROUNDS));
		if (busy > 0) {
			CHECK(kill(busy, SIGKILL) == 0);
			int status = 0;
			CHECK(waitpid(busy, &status, 0) == busy && WTERMSIG(status) == SIGKILL);
		}
		/* Freed records and stacks wait for a grace period. */
		sleep_us(20000);
		sysinfo_record after = now();
		CHECK(after.procs == before.procs);
		long l = long(before.freeram) - long(after.freeram);
		if (!window || l < lost)
			lost = l;
	}
	if (lost > 64 * 1024)
		printf("lifetime: %ld bytes less free memory\n", lost);
	CHECK(lost <= 64 * 1024);
	CHECK(!check::log_has("WARNING"));
	return check::finish("lifetime");
}
