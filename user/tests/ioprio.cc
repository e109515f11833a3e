/*
 * I/O priorities through calls 273 (set) and 274 (get), run as an
 * unprivileged user: the classes a user may set and the values that are
 * refused, other users' processes, the value of a process that never set
 * one and the effective value of a process group, unknown targets, and
 * threads that share their creator's I/O context or copy it.
 */
#include <errno.h>
#include <unistd.h>

#include "check.h"

namespace
{

constexpr long CALL_IOPRIO_SET = 273, CALL_IOPRIO_GET = 274;
constexpr int WHO_PROCESS = 1, WHO_PGRP = 2, WHO_USER = 3;
constexpr unsigned long SHARE_IO = 0x80000000ul;

long ioprio_set(int which, int who, int value)
{
	return call_kernel(CALL_IOPRIO_SET, which, who, value, 0, 0, 0);
}

long ioprio_get(int which, int who)
{
	return call_kernel(CALL_IOPRIO_GET, which, who, 0, 0, 0, 0);
}

void pause_ms(long ms)
{
	timespec t = {0, ms * 1000000};
	(void)nanosleep(&t, nullptr);
}

/* A thread that waits for its creator's change and reads its own priority. */
struct watcher {
	volatile int go;
	volatile long seen;
};

int watch(void *arg)
{
	auto *w = static_cast<watcher *>(arg);
	while (!w->go)
		pause_ms(1);
	w->seen = ioprio_get(WHO_PROCESS, 0);
	return 0;
}

alignas(16) char stacks[2][8192];
volatile int tids[2];

void join(int slot)
{
	while (tids[slot])
		pause_ms(1);
}

void run_as_user()
{
	/* A process that never set a priority: a child made before any set. */
	int fds[2];
	CHECK(pipe(fds) == 0);
	pid_t idle = fork();
	if (!idle) {
		char c;
		(void)read(fds[0], &c, 1);
		_exit(0);
	}
	CHECK(setpgid(0, 0) == 0);
	CHECK(setresuid(1000, 1000, 1000) == 0);
	CHECK(ioprio_get(WHO_PROCESS, idle) == 0);
	CHECK(ioprio_get(WHO_PROCESS, 0) == 0);
	/* Alone in its group at nice 0 under the normal policy: best effort, level 4. */
	CHECK(ioprio_get(WHO_PGRP, 0) == 0x4004);

	struct {
		int value;
		long want;
	} sets[] = {
	    {0x4004, 0},       /* best effort, level 4 */
	    {0x6007, 0},       /* idle */
	    {0x2000, -EPERM},  /* real time needs a capability */
	    {0xa000, -EINVAL}, /* class 5 */
	    {0x0002, -EINVAL}, /* class none with a level */
	    {0xe000, -EINVAL}, /* class 7 */
	};
	for (auto &s : sets) {
		long got = ioprio_set(WHO_PROCESS, 0, s.value);
		if (!CHECK(got == s.want))
			printf("value %#x: %ld\n", s.value, got);
	}
	CHECK(ioprio_set(WHO_PROCESS, 0, 0x4004) == 0);
	CHECK(ioprio_get(WHO_PROCESS, 0) == 0x4004);
	CHECK(ioprio_get(WHO_PGRP, 0) == 0x4004);
	CHECK(ioprio_get(WHO_USER, 0) == 0x4004);
	/* The parent runs as root: another user's process. */
	CHECK(ioprio_set(WHO_PROCESS, getppid(), 0x4004) == -EPERM);
	CHECK(ioprio_set(4, 0, 0x4004) == -EINVAL);
	CHECK(ioprio_get(0, 0) == -EINVAL);
	CHECK(ioprio_get(WHO_PROCESS, 0x3fffff) == -ESRCH);
	CHECK(ioprio_set(WHO_PROCESS, 0x3fffff, 0x4004) == -ESRCH);

	/* A thread sharing the context sees the later change; one with a copy keeps 0x4004. */
	watcher shared = {0, -1}, copied = {0, -1};
	CHECK(thread_spawn_flags(SHARE_IO, watch, &shared, stacks[0] + sizeof(stacks[0]),
				 &tids[0]) > 0);
	CHECK(thread_spawn(watch, &copied, stacks[1] + sizeof(stacks[1]), &tids[1]) > 0);
	CHECK(ioprio_set(WHO_PROCESS, 0, 0x4006) == 0);
	shared.go = 1;
	copied.go = 1;
	join(0);
	join(1);
	CHECK(shared.seen == 0x4006);
	CHECK(copied.seen == 0x4004);

	(void)write(fds[1], "x", 1);
	int status;
	CHECK(waitpid(idle, &status, 0) == idle);
}

} // namespace

int main(int, char **, char **)
{
	/* The checks run in a child, so that the runner keeps its root identity. */
	pid_t pid = fork();
	if (!pid) {
		run_as_user();
		_exit(check::finish("ioprio"));
	}
	int status = 0;
	if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) {
		printf("ioprio: the checking child did not finish\n");
		return 1;
	}
	return WEXITSTATUS(status);
}
