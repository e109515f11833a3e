/*
 * Running out of memory: with no swap, a process that keeps growing makes
 * the kernel kill the process whose death frees the most (its
 * oom_score_adj moving the choice), report it on the console and count it
 * in /proc/vmstat; the scores /proc/<pid>/oom_score shows; call 448's
 * checks on a live process. Before that, the generation LRU's two files
 * under /sys/kernel/mm/lru_gen: the scheme switched off and on again with
 * memory in use, and what each file refuses.
 */
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "check.h"
#include "kernel_log.h"

namespace
{

constexpr long PAGE = 4096, MB = 1024 * 1024;
constexpr long CALL_PIDFD_OPEN = 434, CALL_PROCESS_MRELEASE = 448;

/* Maps and touches mb megabytes; null when the mapping is refused. */
char *touch(long mb)
{
	void *p = mmap(nullptr, size_t(mb * MB), PROT_READ | PROT_WRITE,
		       MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	if (p == MAP_FAILED)
		return nullptr;
	char *c = static_cast<char *>(p);
	for (long i = 0; i < mb * MB; i += PAGE)
		c[i] = char(i >> 12);
	return c;
}

void set_adj(const char *value)
{
	int fd = open("/proc/self/oom_score_adj", O_WRONLY);
	if (fd >= 0) {
		(void)write(fd, value, strlen(value));
		close(fd);
	}
}

/* The "oom_kill" count of /proc/vmstat (-1 when it cannot be read). */
long oom_kills()
{
	static char text[8192];
	int fd = open("/proc/vmstat", O_RDONLY);
	if (fd < 0)
		return -1;
	ssize_t n = read(fd, text, sizeof(text) - 1);
	close(fd);
	if (n <= 0)
		return -1;
	text[n] = 0;
	const char *at = strstr(text, "\noom_kill ");
	return at ? long(atoi(at + 10)) : -1;
}

/*
 * A child that sets its adjustment, touches mb megabytes, tells the parent
 * through the pipe and waits for the parent to close it.
 */
pid_t holder(long mb, const char *adj)
{
	int ready[2], hold[2];
	if (pipe(ready) || pipe(hold))
		return -1;
	pid_t pid = fork();
	if (pid == 0) {
		close(ready[0]);
		close(hold[1]);
		if (adj)
			set_adj(adj);
		if (mb && !touch(mb))
			_exit(2);
		(void)write(ready[1], "r", 1);
		char c;
		(void)read(hold[0], &c, 1);
		_exit(0);
	}
	close(ready[1]);
	close(hold[0]);
	char c = 0;
	bool ok = pid > 0 && read(ready[0], &c, 1) == 1;
	close(ready[0]);
	/* The write end stays open in the parent until the test ends. */
	return ok ? pid : -1;
}

/* A child that grows by 1 MB steps to mb megabytes and exits 0. */
pid_t grower(long mb)
{
	pid_t pid = fork();
	if (pid == 0) {
		for (long i = 0; i < mb; i++)
			if (!touch(1))
				_exit(3);
		_exit(0);
	}
	return pid;
}

int status_of(pid_t pid)
{
	int status = -1;
	return waitpid(pid, &status, 0) == pid ? status : -1;
}

bool killed(int status)
{
	return status != -1 && WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

void test_biggest_is_killed()
{
	long kills = oom_kills();
	CHECK(kills >= 0);
	check::log_mark();
	pid_t big = holder(40, nullptr);
	CHECK(big > 0);
	pid_t grow = grower(40);
	CHECK(grow > 0);
	int grow_status = status_of(grow);
	CHECK(grow_status == 0);
	int big_status = status_of(big);
	CHECK(killed(big_status));
	CHECK(oom_kills() == kills + 1);
	char line[64];
	snprintf(line, sizeof(line), "Out of memory: Killed process %d", int(big));
	CHECK(check::log_has(line));
}

void test_adjustments()
{
	long kills = oom_kills();
	pid_t never = holder(40, "-1000");
	pid_t first = holder(0, "1000");
	CHECK(never > 0 && first > 0);
	pid_t grow = grower(60);
	int grow_status = status_of(grow);
	int first_status = status_of(first);
	CHECK(killed(first_status));
	/* The protected holder is still there: it has not exited by itself. */
	int st = 0;
	CHECK(waitpid(never, &st, WNOHANG) == 0);
	CHECK(kill(never, SIGKILL) == 0);
	CHECK(status_of(never) != -1);
	long expected = kills + 1 + (killed(grow_status) ? 1 : 0);
	CHECK(grow_status == 0 || killed(grow_status));
	CHECK(oom_kills() == expected);
}

/* /proc/<pid>/oom_score (-1 when it cannot be read). */
long oom_score(pid_t pid)
{
	char path[48], text[32];
	snprintf(path, sizeof(path), "/proc/%d/oom_score", int(pid));
	int fd = open(path, O_RDONLY);
	if (fd < 0)
		return -1;
	ssize_t n = read(fd, text, sizeof(text) - 1);
	close(fd);
	if (n <= 0)
		return -1;
	text[n] = 0;
	return long(atoi(text));
}

void test_scores()
{
	pid_t plain = holder(1, nullptr);
	pid_t first = holder(1, "1000");
	pid_t never = holder(1, "-1000");
	CHECK(plain > 0 && first > 0 && never > 0);
	long p = oom_score(plain), f = oom_score(first), n = oom_score(never);
	CHECK(p >= 0 && f > p);
	CHECK(n == 0);
	const pid_t all[] = {plain, first, never};
	for (pid_t pid : all) {
		CHECK(kill(pid, SIGKILL) == 0);
		CHECK(killed(status_of(pid)));
	}
}

void test_release_call()
{
	pid_t live = holder(0, nullptr);
	CHECK(live > 0);
	long pidfd = call_kernel(CALL_PIDFD_OPEN, live, 0, 0, 0, 0, 0);
	CHECK(pidfd >= 0);
	CHECK(call_kernel(CALL_PROCESS_MRELEASE, pidfd, 1, 0, 0, 0, 0) == -EINVAL);
	CHECK(call_kernel(CALL_PROCESS_MRELEASE, pidfd, 0, 0, 0, 0, 0) == -EINVAL);
	CHECK(call_kernel(CALL_PROCESS_MRELEASE, 9999, 0, 0, 0, 0, 0) == -EBADF);
	CHECK(kill(live, SIGKILL) == 0);
	CHECK(killed(status_of(live)));
	close(int(pidfd));
}

void test_lru_gen_files()
{
	const char *enabled = "/sys/kernel/mm/lru_gen/enabled";
	const char *ttl = "/sys/kernel/mm/lru_gen/min_ttl_ms";
	CHECK(strcmp(check::file_text(enabled), "0x0001\n") == 0);
	CHECK(strcmp(check::file_text(ttl), "0\n") == 0);
	/* Off with a process's pages listed, then on again: they move both ways. */
	pid_t user = holder(2, nullptr);
	CHECK(user > 0);
	CHECK(check::write_errno(enabled, "N\n") == 0);
	CHECK(strcmp(check::file_text(enabled), "0x0000\n") == 0);
	char *more = touch(1);
	CHECK(more != nullptr);
	CHECK(check::write_errno(enabled, "y") == 0);
	CHECK(strcmp(check::file_text(enabled), "0x0001\n") == 0);
	CHECK(check::write_errno(enabled, "0") == 0);
	CHECK(strcmp(check::file_text(enabled), "0x0000\n") == 0);
	CHECK(check::write_errno(enabled, "0x7") == 0);
	CHECK(strcmp(check::file_text(enabled), "0x0001\n") == 0);
	CHECK(check::write_errno(enabled, "on") == EINVAL);
	CHECK(strcmp(check::file_text(enabled), "0x0001\n") == 0);
	if (more)
		CHECK(munmap(more, size_t(MB)) == 0);
	CHECK(kill(user, SIGKILL) == 0);
	CHECK(killed(status_of(user)));
	/* The time to live reads back in milliseconds; words are refused. */
	CHECK(check::write_errno(ttl, "0x10") == 0);
	CHECK(strcmp(check::file_text(ttl), "16\n") == 0);
	CHECK(check::write_errno(ttl, "soon") == EINVAL);
	CHECK(strcmp(check::file_text(ttl), "16\n") == 0);
	CHECK(check::write_errno(ttl, "0") == 0);
	CHECK(strcmp(check::file_text(ttl), "0\n") == 0);
}

} // namespace

int main(int, char **, char **)
{
	test_lru_gen_files();
	test_release_call();
	test_scores();
	test_biggest_is_killed();
	test_adjustments();
	return check::finish("oom");
}
