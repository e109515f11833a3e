/*
 * Control groups through the cgroup2 file system: the first mount makes
 * the default hierarchy visible in /proc/self/cgroup, groups are made and
 * removed with mkdir and rmdir within their limits, processes move by
 * writing their ids, "cgroup.events" follows and wakes pollers when a
 * group empties, "cgroup.kill" ends a subtree, and a delegated subtree
 * lets an unprivileged user move its own processes; named legacy
 * hierarchies label processes beside it.
 */
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "check.h"

namespace
{

/* The whole contents of a file (at most 1023 bytes), or "error N". */
const char *contents(const char *path)
{
	static char buf[1024];
	int fd = open(path, O_RDONLY);
	if (fd < 0) {
		snprintf(buf, sizeof(buf), "error %d", errno);
		return buf;
	}
	ssize_t n = read(fd, buf, sizeof(buf) - 1);
	int err = errno;
	close(fd);
	if (n < 0) {
		snprintf(buf, sizeof(buf), "error %d", err);
		return buf;
	}
	buf[n] = 0;
	return buf;
}

/* 0 when the whole text was written, else the errno. */
int put(const char *path, const char *text)
{
	int fd = open(path, O_WRONLY);
	if (fd < 0)
		return errno;
	ssize_t n = write(fd, text, strlen(text));
	int err = n == ssize_t(strlen(text)) ? 0 : (n < 0 ? errno : EIO);
	close(fd);
	return err;
}

int put_pid(const char *path, int pid)
{
	char text[16];
	snprintf(text, sizeof(text), "%d", pid);
	return put(path, text);
}

const char *cgroup_of(int pid)
{
	char path[32];
	snprintf(path, sizeof(path), "/proc/%d/cgroup", pid);
	return contents(path);
}

bool lists(const char *text, int id)
{
	char line[16];
	snprintf(line, sizeof(line), "%d\n", id);
	size_t n = strlen(line);
	for (const char *p = text; *p;) {
		if (!strncmp(p, line, n))
			return true;
		const char *nl = strchr(p, '\n');
		if (!nl)
			break;
		p = nl + 1;
	}
	return false;
}

/* A child that waits until its pipe closes, then exits with 0. */
int waiting_child(int *release_fd)
{
	int fds[2];
	if (pipe(fds))
		return -1;
	int pid = fork();
	if (pid == 0) {
		close(fds[1]);
		char c;
		(void)read(fds[0], &c, 1);
		_exit(0);
	}
	close(fds[0]);
	*release_fd = fds[1];
	return pid;
}

/* A child that spins until killed. */
int busy_child()
{
	int pid = fork();
	if (pid == 0)
		for (unsigned n = 0;; n++)
			asm volatile("" : : "r"(n));
	return pid;
}

#define CG "/sys/fs/cgroup"

void mounts_and_root()
{
	CHECK(!strstr(contents("/proc/self/cgroup"), "0::"));
	CHECK(mount("none", CG, "cgroup2", 0, nullptr) == 0);
	CHECK(!strcmp(contents("/proc/self/cgroup"), "0::/\n"));
	CHECK(mkdir("/cgroup2", 0755) == 0 || errno == EEXIST);
	CHECK(mount("none", "/cgroup2", "cgroup2", 0, nullptr) == 0);
	const char *procs = contents(CG "/cgroup.procs");
	CHECK(lists(procs, 1) && lists(procs, getpid()));
	CHECK(!strcmp(contents(CG "/cgroup.controllers"), ""));
	CHECK(put(CG "/cgroup.subtree_control", " ") == 0);
	CHECK(put(CG "/cgroup.subtree_control", "cpu") == EINVAL);
	static const char *const absent_files[] = {"cgroup.freeze", "cgroup.kill", "cgroup.events",
						   "cgroup.type"};
	for (const char *name : absent_files) {
		char path[64];
		snprintf(path, sizeof(path), CG "/%s", name);
		CHECK(access(path, F_OK) != 0 && errno == ENOENT);
	}
	CHECK(
	    !strcmp(contents("/proc/cgroups"), "#subsys_name\thierarchy\tnum_cgroups\tenabled\n"));
	CHECK(!strcmp(contents("/sys/kernel/cgroup/delegate"),
		      "cgroup.procs\ncgroup.threads\ncgroup.subtree_control\n"));
	CHECK(!strcmp(contents("/sys/kernel/cgroup/features"),
		      "nsdelegate\nfavordynmods\nmemory_localevents\nmemory_recursiveprot\n"
		      "memory_hugetlb_accounting\npids_localevents\n"));
}

void groups_and_moves()
{
	CHECK(mkdir(CG "/a", 0755) == 0);
	CHECK(mkdir(CG "/a/b", 0755) == 0);
	CHECK(access("/cgroup2/a/b/cgroup.procs", F_OK) == 0); /* the second mount: one tree */
	CHECK(!strcmp(contents(CG "/a/b/cgroup.type"), "domain\n"));
	CHECK(mkdir(CG "/a/x\ny", 0755) != 0 && errno == EINVAL);
	CHECK(!strcmp(contents(CG "/a/cgroup.events"), "populated 0\nfrozen 0\n"));

	int release;
	int child = waiting_child(&release);
	CHECK(child > 0);
	CHECK(put_pid(CG "/a/b/cgroup.procs", child) == 0);
	CHECK(!strcmp(cgroup_of(child), "0::/a/b\n"));
	CHECK(lists(contents(CG "/a/b/cgroup.procs"), child));
	CHECK(!lists(contents(CG "/cgroup.procs"), child));
	CHECK(!strcmp(contents(CG "/a/cgroup.events"), "populated 1\nfrozen 0\n"));
	CHECK(!strcmp(contents(CG "/a/b/cgroup.events"), "populated 1\nfrozen 0\n"));
	CHECK(!strcmp(contents(CG "/a/cgroup.stat"), "nr_descendants 1\nnr_dying_descendants 0\n"));
	/* Busy: a task inside, or an online child. */
	CHECK(rmdir(CG "/a/b") != 0 && errno == EBUSY);
	CHECK(rmdir(CG "/a") != 0 && errno == EBUSY);

	/* The child's exit empties both and wakes a poller. */
	int fd = open(CG "/a/b/cgroup.events", O_RDONLY);
	char buf[64];
	CHECK(fd >= 0 && read(fd, buf, sizeof(buf)) > 0);
	close(release);
	pollfd p = {fd, POLLPRI, 0};
	CHECK(poll(&p, 1, 2000) == 1 && (p.revents & POLLPRI));
	close(fd);
	int status = -1;
	CHECK(waitpid(child, &status, 0) == child && WIFEXITED(status));
	CHECK(!strcmp(contents(CG "/a/b/cgroup.events"), "populated 0\nfrozen 0\n"));
	CHECK(!strcmp(contents(CG "/a/cgroup.events"), "populated 0\nfrozen 0\n"));

	/* Into the current cgroup; "0" is the caller's process; one thread keeps its domain. */
	CHECK(put_pid(CG "/cgroup.procs", getpid()) == 0);
	CHECK(put(CG "/a/cgroup.threads", "0") == EOPNOTSUPP);
	CHECK(put(CG "/a/cgroup.procs", "0") == 0);
	CHECK(!strcmp(contents("/proc/self/cgroup"), "0::/a\n"));
	CHECK(put(CG "/cgroup.procs", "0") == 0);
	CHECK(!strcmp(contents("/proc/self/cgroup"), "0::/\n"));
	CHECK(put(CG "/cgroup.procs", "x") == EINVAL);
	CHECK(put(CG "/cgroup.procs", "999999") == ESRCH);

	CHECK(rmdir(CG "/a/b") == 0);
	CHECK(access(CG "/a/b", F_OK) != 0 && errno == ENOENT);
}

void limits()
{
	CHECK(put(CG "/a/cgroup.max.depth", "0") == 0);
	CHECK(mkdir(CG "/a/c", 0755) != 0 && errno == EAGAIN);
	CHECK(put(CG "/a/cgroup.max.depth", "max") == 0);
	CHECK(!strcmp(contents(CG "/a/cgroup.max.depth"), "max\n"));
	CHECK(put(CG "/a/cgroup.max.descendants", "2") == 0);
	CHECK(!strcmp(contents(CG "/a/cgroup.max.descendants"), "2\n"));
	CHECK(mkdir(CG "/a/c", 0755) == 0);
	CHECK(mkdir(CG "/a/c/d", 0755) == 0);
	CHECK(mkdir(CG "/a/c/d/e", 0755) != 0 && errno == EAGAIN);
	CHECK(mkdir(CG "/a/f", 0755) != 0 && errno == EAGAIN);
	CHECK(put(CG "/a/cgroup.max.descendants", "-1") == ERANGE);
	CHECK(put(CG "/a/cgroup.max.depth", "-1") == ERANGE);
	CHECK(put(CG "/a/cgroup.max.descendants", "max") == 0);
	CHECK(rmdir(CG "/a/c/d") == 0 && rmdir(CG "/a/c") == 0);
}

void kill_subtree()
{
	CHECK(mkdir(CG "/a/k", 0755) == 0 && mkdir(CG "/a/k/l", 0755) == 0);
	CHECK(put(CG "/a/k/cgroup.kill", "2") == ERANGE);
	int pids[3];
	for (int i = 0; i < 3; i++) {
		pids[i] = busy_child();
		CHECK(put_pid(i ? CG "/a/k/l/cgroup.procs" : CG "/a/k/cgroup.procs", pids[i]) == 0);
	}
	CHECK(!strcmp(contents(CG "/a/k/cgroup.events"), "populated 1\nfrozen 0\n"));
	if (!CHECK(put(CG "/a/k/cgroup.kill", "1") == 0))
		for (int pid : pids)
			(void)kill(pid, SIGKILL); /* no child is left spinning */
	for (int pid : pids) {
		int status = 0;
		CHECK(waitpid(pid, &status, 0) == pid && WIFSIGNALED(status) &&
		      WTERMSIG(status) == SIGKILL);
	}
	CHECK(!strcmp(contents(CG "/a/k/cgroup.events"), "populated 0\nfrozen 0\n"));
	CHECK(rmdir(CG "/a/k/l") == 0 && rmdir(CG "/a/k") == 0);
}

void threaded()
{
	CHECK(mkdir(CG "/a/t", 0755) == 0 && mkdir(CG "/a/p", 0755) == 0);
	int release;
	int child = waiting_child(&release);
	CHECK(put_pid(CG "/a/p/cgroup.procs", child) == 0);
	CHECK(put(CG "/a/p/cgroup.type", "threaded") == EOPNOTSUPP);
	CHECK(put(CG "/a/t/cgroup.type", "domain") == EINVAL);
	/* a has a populated domain child: it cannot become a thread root. */
	CHECK(put(CG "/a/t/cgroup.type", "threaded") == EOPNOTSUPP);
	close(release);
	CHECK(waitpid(child, nullptr, 0) == child);
	CHECK(rmdir(CG "/a/p") == 0);

	CHECK(put(CG "/a/t/cgroup.type", "threaded") == 0);
	CHECK(!strcmp(contents(CG "/a/t/cgroup.type"), "threaded\n"));
	CHECK(!strcmp(contents(CG "/a/cgroup.type"), "domain threaded\n"));
	CHECK(put(CG "/a/t/cgroup.kill", "1") == EOPNOTSUPP);
	CHECK(mkdir(CG "/a/t/u", 0755) == 0);
	CHECK(!strcmp(contents(CG "/a/t/u/cgroup.type"), "domain invalid\n"));
	CHECK(rmdir(CG "/a/t/u") == 0);

	CHECK(put(CG "/a/t/cgroup.procs", "0") == 0);
	CHECK(!strcmp(contents("/proc/self/cgroup"), "0::/a/t\n"));
	CHECK(!strcmp(contents(CG "/a/t/cgroup.procs"), "error 95"));
	CHECK(lists(contents(CG "/a/t/cgroup.threads"), getpid()));
	CHECK(put(CG "/cgroup.threads", "0") == EOPNOTSUPP); /* another domain */
	CHECK(put(CG "/a/cgroup.threads", "0") == 0);        /* its thread root */
	CHECK(!strcmp(contents("/proc/self/cgroup"), "0::/a\n"));
	CHECK(put(CG "/cgroup.procs", "0") == 0);
	CHECK(rmdir(CG "/a/t") == 0);
	CHECK(!strcmp(contents(CG "/a/cgroup.type"), "domain\n"));
}

/* Call 435 making a process into the cgroup of dir_fd: the child's id, 0 in the child, or -errno.
 */
long create_into(int dir_fd)
{
	unsigned long long args[11] = {};
	args[0] = 1ull << 33; /* into a cgroup */
	args[4] = SIGCHLD;
	args[10] = (unsigned long long)dir_fd;
	return call_kernel(435, long(args), long(sizeof(args)), 0, 0, 0, 0);
}

void into_cgroup()
{
	CHECK(mkdir(CG "/a/n", 0755) == 0);
	int dir = open(CG "/a", O_RDONLY | O_DIRECTORY);
	CHECK(dir >= 0);
	long child = create_into(dir);
	if (child == 0) {
		_exit(strcmp(contents("/proc/self/cgroup"), "0::/a\n") ? 1 : 0);
	}
	int status = -1;
	CHECK(child > 0 && waitpid(int(child), &status, 0) == child && WIFEXITED(status) &&
	      WEXITSTATUS(status) == 0);
	close(dir);
	/* A removed cgroup, and a descriptor of another file system. */
	dir = open(CG "/a/n", O_RDONLY | O_DIRECTORY);
	CHECK(dir >= 0 && rmdir(CG "/a/n") == 0);
	CHECK(create_into(dir) == -ENODEV);
	close(dir);
	dir = open("/proc", O_RDONLY | O_DIRECTORY);
	CHECK(create_into(dir) == -EBADF);
	close(dir);
}

/* A procs file opened by uid 1000 and handed to root moves only what its opener could. */
void opener_rights()
{
	CHECK(mkdir(CG "/a/o", 0755) == 0 && chown(CG "/a/o/cgroup.procs", 1000, 0) == 0);
	int ready[2], done[2];
	CHECK(pipe(ready) == 0 && pipe(done) == 0);
	pid_t pid = fork();
	if (!pid) {
		char c;
		if (setresuid(1000, 1000, 1000))
			_exit(1);
		int fd = open(CG "/a/o/cgroup.procs", O_WRONLY);
		char n = char('0' + fd);
		if (fd < 0 || fd > 9 || write(ready[1], &n, 1) != 1 || read(done[0], &c, 1) != 1)
			_exit(2);
		_exit(0);
	}
	char n = 0;
	CHECK(read(ready[0], &n, 1) == 1);
	long pidfd = call_kernel(434, pid, 0, 0, 0, 0, 0);
	long fd = pidfd >= 0 ? call_kernel(438, pidfd, n - '0', 0, 0, 0, 0) : -1;
	CHECK(fd >= 0);
	char me[16];
	int len = snprintf(me, sizeof(me), "%d", getpid());
	CHECK(write(int(fd), me, size_t(len)) == -1 &&
	      errno == EACCES); /* root is not uid 1000's */
	CHECK(!strcmp(contents("/proc/self/cgroup"), "0::/\n"));
	CHECK(put(CG "/a/o/cgroup.procs", me) == 0); /* root's own descriptor may */
	CHECK(!strcmp(contents("/proc/self/cgroup"), "0::/a/o\n"));
	CHECK(put(CG "/cgroup.procs", me) == 0);
	close(int(fd));
	close(int(pidfd));
	CHECK(write(done[1], "d", 1) == 1);
	int status = -1;
	CHECK(waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0);
	close(ready[0]);
	close(ready[1]);
	close(done[0]);
	close(done[1]);
	CHECK(rmdir(CG "/a/o") == 0);
}

void sleep_ms(long ms);

alignas(16) char thread_stack[8192];
volatile int thread_tid;
int thread_go[2];

int lingering_thread(void *)
{
	char c;
	(void)read(thread_go[0], &c, 1);
	return 0;
}

/* A leader that exits before its thread stays a listed process, no longer a listed thread. */
void leader_exits_first()
{
	CHECK(mkdir(CG "/a/z", 0755) == 0 && pipe(thread_go) == 0);
	int ready[2];
	CHECK(pipe(ready) == 0);
	pid_t pid = fork();
	if (!pid) {
		if (put(CG "/a/z/cgroup.procs", "0") ||
		    thread_spawn(lingering_thread, nullptr, thread_stack + sizeof(thread_stack),
				 &thread_tid) <= 0)
			_exit(1);
		char tid[16];
		int len = snprintf(tid, sizeof(tid), "%d", thread_tid);
		(void)write(ready[1], tid, size_t(len));
		(void)call_kernel(1, 0, 0, 0, 0, 0, 0); /* this thread alone */
	}
	char tid[16] = {};
	CHECK(read(ready[0], tid, sizeof(tid) - 1) > 0);
	char want_procs[16], want_threads[20];
	snprintf(want_procs, sizeof(want_procs), "%d\n", pid);
	snprintf(want_threads, sizeof(want_threads), "%s\n", tid);
	/* The leader's exit has run once its thread list drops to the one thread. */
	for (int i = 0; i < 100 && strcmp(contents(CG "/a/z/cgroup.threads"), want_threads); i++)
		sleep_ms(10);
	CHECK(!strcmp(contents(CG "/a/z/cgroup.threads"), want_threads));
	CHECK(!strcmp(contents(CG "/a/z/cgroup.procs"), want_procs));
	CHECK(write(thread_go[1], "g", 1) == 1);
	int status = -1;
	CHECK(waitpid(pid, &status, 0) == pid);
	CHECK(!strcmp(contents(CG "/a/z/cgroup.procs"), ""));
	close(ready[0]);
	close(ready[1]);
	close(thread_go[0]);
	close(thread_go[1]);
	CHECK(rmdir(CG "/a/z") == 0);
}

void sleep_ms(long ms)
{
	timespec t = {0, ms * 1000000};
	(void)nanosleep(&t, nullptr);
}

long now_ms()
{
	timespec t{};
	(void)clock_gettime(CLOCK_MONOTONIC, &t);
	return t.tv_sec * 1000 + t.tv_nsec / 1000000;
}

unsigned long long frozen_usec(const char *path)
{
	unsigned long long v = ~0ull;
	(void)sscanf(contents(path), "frozen_usec %llu", &v);
	return v;
}

/* Whether the events file reads frozen as want within ms, waiting by poll. */
bool frozen_within(const char *events, int want, long ms)
{
	char text[32];
	snprintf(text, sizeof(text), "frozen %d\n", want);
	int fd = open(events, O_RDONLY);
	if (fd < 0)
		return false;
	long end = now_ms() + ms;
	bool ok = false;
	for (;;) {
		char buf[64] = {};
		(void)lseek(fd, 0, SEEK_SET);
		ssize_t n = read(fd, buf, sizeof(buf) - 1);
		if (n > 0 && strstr(buf, text)) {
			ok = true;
			break;
		}
		long left = end - now_ms();
		if (left <= 0)
			break;
		pollfd p = {fd, POLLPRI, 0};
		(void)poll(&p, 1, int(left));
	}
	close(fd);
	return ok;
}

struct cpu_times {
	unsigned long long usage, user, system, nice;
};

cpu_times cpu_stat(const char *path)
{
	cpu_times t = {~0ull, ~0ull, ~0ull, ~0ull};
	(void)sscanf(contents(path),
		     "usage_usec %llu\nuser_usec %llu\nsystem_usec %llu\nnice_usec %llu", &t.usage,
		     &t.user, &t.system, &t.nice);
	return t;
}

void cpu_time()
{
	CHECK(mkdir(CG "/a/b", 0755) == 0);
	int release;
	int fds[2];
	CHECK(pipe(fds) == 0);
	int child = fork();
	if (child == 0) {
		close(fds[1]);
		char c;
		(void)read(fds[0], &c, 1);
		for (long end = now_ms() + 200; now_ms() < end;) {
		}
		_exit(0);
	}
	close(fds[0]);
	release = fds[1];
	CHECK(put_pid(CG "/a/b/cgroup.procs", child) == 0);
	close(release);
	CHECK(waitpid(child, nullptr, 0) == child);
	cpu_times b = cpu_stat(CG "/a/b/cpu.stat");
	CHECK(b.usage >= 150000 && b.usage != ~0ull);
	CHECK(b.user + b.system >= b.usage - b.usage / 100 &&
	      b.user + b.system <= b.usage + b.usage / 100);
	cpu_times again = cpu_stat(CG "/a/b/cpu.stat");
	CHECK(again.usage == b.usage && again.user == b.user && again.system == b.system);
	cpu_times a = cpu_stat(CG "/a/cpu.stat");
	CHECK(a.usage >= b.usage);
	CHECK(cpu_stat(CG "/cpu.stat").usage >= a.usage);
	CHECK(!strcmp(contents(CG "/a/cpu.stat.local"), ""));
	CHECK(rmdir(CG "/a/b") == 0);

	/* A cgroup removed before any reader folded its time leaves that time in a/; a niced
	 * task's time shows as nice time. */
	CHECK(mkdir(CG "/a/c", 0755) == 0);
	cpu_times before = cpu_stat(CG "/a/cpu.stat");
	CHECK(pipe(fds) == 0);
	child = fork();
	if (child == 0) {
		close(fds[1]);
		char c;
		(void)read(fds[0], &c, 1);
		(void)call_kernel(34, 5, 0, 0, 0, 0, 0); /* nice +5 */
		for (long end = now_ms() + 200; now_ms() < end;) {
		}
		_exit(0);
	}
	close(fds[0]);
	CHECK(put_pid(CG "/a/c/cgroup.procs", child) == 0);
	close(fds[1]);
	CHECK(waitpid(child, nullptr, 0) == child);
	CHECK(rmdir(CG "/a/c") == 0);
	bool kept = false;
	cpu_times after = {};
	for (int i = 0; i < 100 && !kept; i++) {
		after = cpu_stat(CG "/a/cpu.stat");
		kept = after.usage >= before.usage + 150000;
		if (!kept)
			sleep_ms(10);
	}
	CHECK(kept);
	CHECK(after.nice > before.nice && after.nice - before.nice <= after.usage - before.usage);
}

void freezer()
{
	(void)mkdir("/tmp", 0755);
	int fd = open("/tmp/cgroups_count", O_RDWR | O_CREAT | O_TRUNC, 0644);
	static char zeros[4096];
	CHECK(fd >= 0 && write(fd, zeros, sizeof(zeros)) == 4096);
	auto *count = static_cast<volatile unsigned *>(
	    mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
	close(fd);
	if (!CHECK(count != MAP_FAILED))
		return;
	CHECK(mkdir(CG "/a/f", 0755) == 0);
	int child = fork();
	if (child == 0)
		for (;;)
			*count = *count + 1;
	CHECK(put_pid(CG "/a/f/cgroup.procs", child) == 0);
	CHECK(put(CG "/a/f/cgroup.freeze", "2") == ERANGE);
	CHECK(!strcmp(contents(CG "/a/f/cgroup.freeze"), "0\n"));
	CHECK(frozen_usec(CG "/a/f/cgroup.stat.local") == 0);

	CHECK(put(CG "/a/f/cgroup.freeze", "1") == 0);
	CHECK(frozen_within(CG "/a/f/cgroup.events", 1, 100));
	CHECK(!strcmp(contents(CG "/a/f/cgroup.freeze"), "1\n"));
	unsigned before = *count;
	sleep_ms(20);
	CHECK(*count == before);
	unsigned long long u1 = frozen_usec(CG "/a/f/cgroup.stat.local");
	sleep_ms(10);
	CHECK(frozen_usec(CG "/a/f/cgroup.stat.local") > u1);
	CHECK(mkdir(CG "/a/f/g", 0755) == 0);
	CHECK(!strcmp(contents(CG "/a/f/g/cgroup.events"), "populated 0\nfrozen 1\n"));
	CHECK(rmdir(CG "/a/f/g") == 0);
	CHECK(!strcmp(contents(CG "/a/cgroup.events"), "populated 1\nfrozen 0\n"));

	CHECK(put(CG "/a/f/cgroup.freeze", "0") == 0);
	CHECK(frozen_within(CG "/a/f/cgroup.events", 0, 100));
	unsigned long long u2 = frozen_usec(CG "/a/f/cgroup.stat.local");
	sleep_ms(20);
	CHECK(frozen_usec(CG "/a/f/cgroup.stat.local") == u2);
	before = *count;
	sleep_ms(20);
	CHECK(*count != before);

	/* Frozen again, then moved out: it runs. */
	CHECK(put(CG "/a/f/cgroup.freeze", "1") == 0);
	CHECK(frozen_within(CG "/a/f/cgroup.events", 1, 100));
	CHECK(put_pid(CG "/a/cgroup.procs", child) == 0);
	before = *count;
	sleep_ms(20);
	CHECK(*count != before);
	CHECK(!strcmp(contents(CG "/a/f/cgroup.events"), "populated 0\nfrozen 1\n"));

	/* Back in, and a process made into the frozen group stops before its first user
	 * instruction. */
	CHECK(put_pid(CG "/a/f/cgroup.procs", child) == 0);
	CHECK(frozen_within(CG "/a/f/cgroup.events", 1, 100));
	*count = 0;
	int dir = open(CG "/a/f", O_RDONLY | O_DIRECTORY);
	long born = create_into(dir);
	if (born == 0) {
		*count = 12345;
		_exit(0);
	}
	close(dir);
	CHECK(born > 0);
	sleep_ms(20);
	CHECK(*count == 0);
	CHECK(put(CG "/a/f/cgroup.freeze", "0") == 0);
	int born_status = -1;
	CHECK(waitpid(int(born), &born_status, 0) == born && WIFEXITED(born_status));
	CHECK(*count != 0);
	CHECK(put(CG "/a/f/cgroup.freeze", "1") == 0);

	/* Killed there. */
	CHECK(frozen_within(CG "/a/f/cgroup.events", 1, 100));
	CHECK(kill(child, SIGKILL) == 0);
	int status = 0;
	CHECK(waitpid(child, &status, 0) == child && WIFSIGNALED(status));
	CHECK(!strcmp(contents(CG "/a/f/cgroup.events"), "populated 0\nfrozen 1\n"));
	CHECK(put(CG "/a/f/cgroup.freeze", "0") == 0);
	CHECK(rmdir(CG "/a/f") == 0);
	(void)munmap(const_cast<unsigned *>(count), 4096);
	(void)unlink("/tmp/cgroups_count");
}

/* Call 435 with the vfork flag alone: the caller waits until the child exits. */
long vfork_copy()
{
	unsigned long long args[11] = {};
	args[0] = 0x4000; /* vfork */
	args[4] = SIGCHLD;
	return call_kernel(435, long(args), long(sizeof(args)), 0, 0, 0, 0);
}

/* The number of processes a procs file lists. */
int procs_listed(const char *path)
{
	int n = 0;
	for (const char *at = contents(path); *at; at++)
		n += *at == '\n';
	return n;
}

/*
 * Tasks that sleep elsewhere than in the freezer's trap count as frozen: a
 * job-control stop, which SIGCONT does not end while the group is frozen,
 * a tracer stop, and a vfork parent whose child sleeps in the group.
 */
void freezer_sleepers()
{
	auto *count = static_cast<volatile unsigned *>(
	    mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
	if (!CHECK(count != MAP_FAILED))
		return;
	CHECK(mkdir(CG "/a/s", 0755) == 0);
	int child = fork();
	if (child == 0)
		for (;;)
			*count = *count + 1;
	CHECK(put_pid(CG "/a/s/cgroup.procs", child) == 0);
	int status = 0;
	CHECK(kill(child, SIGSTOP) == 0);
	CHECK(waitpid(child, &status, WUNTRACED) == child && WIFSTOPPED(status));
	CHECK(put(CG "/a/s/cgroup.freeze", "1") == 0);
	CHECK(frozen_within(CG "/a/s/cgroup.events", 1, 100));
	CHECK(kill(child, SIGCONT) == 0);
	unsigned before = *count;
	sleep_ms(20);
	CHECK(*count == before);
	CHECK(!strcmp(contents(CG "/a/s/cgroup.events"), "populated 1\nfrozen 1\n"));
	CHECK(put(CG "/a/s/cgroup.freeze", "0") == 0);
	CHECK(frozen_within(CG "/a/s/cgroup.events", 0, 100));
	before = *count;
	sleep_ms(20);
	CHECK(*count != before);
	/* Stopped again while frozen, thawed while stopped: it runs once continued. */
	CHECK(put(CG "/a/s/cgroup.freeze", "1") == 0);
	CHECK(frozen_within(CG "/a/s/cgroup.events", 1, 100));
	CHECK(kill(child, SIGSTOP) == 0);
	CHECK(put(CG "/a/s/cgroup.freeze", "0") == 0);
	CHECK(frozen_within(CG "/a/s/cgroup.events", 0, 100));
	CHECK(waitpid(child, &status, WUNTRACED) == child && WIFSTOPPED(status));
	before = *count;
	sleep_ms(20);
	CHECK(*count == before);
	CHECK(kill(child, SIGCONT) == 0);
	sleep_ms(20);
	CHECK(*count != before);
	CHECK(kill(child, SIGKILL) == 0);
	CHECK(waitpid(child, &status, 0) == child && WIFSIGNALED(status));

	/* A tracee in its tracer stop; let go while frozen, it stays in the freezer. */
	*count = 0;
	child = fork();
	if (child == 0) {
		(void)call_kernel(26, 0, 0, 0, 0, 0, 0); /* traced by the parent */
		(void)kill(getpid(), SIGSTOP);
		for (;;)
			*count = *count + 1;
	}
	CHECK(waitpid(child, &status, WUNTRACED) == child && WIFSTOPPED(status));
	CHECK(put_pid(CG "/a/s/cgroup.procs", child) == 0);
	CHECK(put(CG "/a/s/cgroup.freeze", "1") == 0);
	CHECK(frozen_within(CG "/a/s/cgroup.events", 1, 100));
	CHECK(call_kernel(26, 7, child, 0, 0, 0, 0) == 0); /* continue */
	sleep_ms(20);
	CHECK(*count == 0);
	CHECK(put(CG "/a/s/cgroup.freeze", "0") == 0);
	sleep_ms(20);
	CHECK(*count != 0);
	CHECK(kill(child, SIGKILL) == 0);
	CHECK(waitpid(child, &status, 0) == child && WIFSIGNALED(status));

	/* A vfork parent in the group, its child asleep on a pipe. */
	int go[2], hold[2];
	CHECK(pipe(go) == 0 && pipe(hold) == 0);
	child = fork();
	if (child == 0) {
		char c;
		close(go[1]);
		close(hold[1]);
		if (read(go[0], &c, 1) != 1)
			_exit(2);
		long copy = vfork_copy();
		if (copy == 0)
			_exit(read(hold[0], &c, 1) == 1 ? 0 : 3);
		/* Back only once the copy has exited. */
		int copy_status = -1;
		_exit(copy > 0 && waitpid(int(copy), &copy_status, 0) == copy &&
			      WIFEXITED(copy_status) && WEXITSTATUS(copy_status) == 0
			  ? 0
			  : 1);
	}
	close(go[0]);
	close(hold[0]);
	CHECK(put_pid(CG "/a/s/cgroup.procs", child) == 0);
	CHECK(write(go[1], "g", 1) == 1);
	for (int i = 0; i < 100 && procs_listed(CG "/a/s/cgroup.procs") < 2; i++)
		sleep_ms(1);
	CHECK(procs_listed(CG "/a/s/cgroup.procs") == 2);
	CHECK(put(CG "/a/s/cgroup.freeze", "1") == 0);
	CHECK(frozen_within(CG "/a/s/cgroup.events", 1, 100));
	CHECK(write(hold[1], "h", 1) == 1);
	sleep_ms(20);
	CHECK(procs_listed(CG "/a/s/cgroup.procs") == 2);
	CHECK(put(CG "/a/s/cgroup.freeze", "0") == 0);
	status = -1;
	CHECK(waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0);
	close(go[1]);
	close(hold[1]);
	CHECK(rmdir(CG "/a/s") == 0);
	(void)munmap(const_cast<unsigned *>(count), 4096);
}

/* Call 282 for a new cgroup namespace: 0 or -errno. */
long unshare_cgroup_namespace()
{
	return call_kernel(282, 0x02000000, 0, 0, 0, 0, 0);
}

/* Root inside a/: a new cgroup namespace is rooted at a/. */
void namespace_child()
{
	if (put(CG "/a/cgroup.procs", "0") || strcmp(contents("/proc/self/cgroup"), "0::/a\n"))
		_exit(1);
	if (unshare_cgroup_namespace())
		_exit(2);
	if (strcmp(contents("/proc/self/cgroup"), "0::/\n"))
		_exit(3);
	/* The parent, at the hierarchy's root, lies above this namespace's root. */
	if (strcmp(cgroup_of(getppid()), "0::/..\n"))
		_exit(4);
	_exit(0);
}

/* User 1000 in a delegated a/: its own processes move below a/, not at the root. */
void delegated_child()
{
	if (setresuid(1000, 1000, 1000))
		_exit(10);
	if (put(CG "/cgroup.procs", "0") != EACCES)
		_exit(11);
	if (mkdir(CG "/a/x", 0755) || mkdir(CG "/a/y", 0755))
		_exit(12);
	if (put(CG "/a/x/cgroup.procs", "0") || strcmp(contents("/proc/self/cgroup"), "0::/a/x\n"))
		_exit(13);
	if (put(CG "/a/y/cgroup.procs", "0") || strcmp(contents("/proc/self/cgroup"), "0::/a/y\n"))
		_exit(14);
	if (put(CG "/cgroup.procs", "0") != EACCES)
		_exit(15);
	if (unshare_cgroup_namespace() != -EPERM)
		_exit(16);
	_exit(0);
}

void delegation()
{
	CHECK(chown(CG "/a", 1000, 1000) == 0 && chown(CG "/a/cgroup.procs", 1000, 1000) == 0);
	int child = fork();
	if (child == 0) {
		/* Wait until the parent has moved this process into a/. */
		while (strcmp(contents("/proc/self/cgroup"), "0::/a\n"))
			sched_yield();
		delegated_child();
	}
	CHECK(put_pid(CG "/a/cgroup.procs", child) == 0);
	int status = -1;
	CHECK(waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0);
	CHECK(rmdir(CG "/a/x") == 0 && rmdir(CG "/a/y") == 0);
}

} // namespace

#define LG "/cglegacy"
constexpr unsigned long MS_REMOUNT = 32;
constexpr long NR_FSOPEN = 430, NR_FSCONFIG = 431;
constexpr unsigned CFG_STRING = 1, CFG_CREATE = 6;
const char *const released_note = "/cglegacy-released";

/* A "cgroup" context configured with name (and none when given): the creation's error and message.
 */
long legacy_create(const char *name, bool none, char *msg, size_t size)
{
	long fd = call_kernel(NR_FSOPEN, long("cgroup"), 0, 0, 0, 0, 0);
	if (fd < 0)
		return fd;
	long err = none ? call_kernel(NR_FSCONFIG, fd, 0, long("none"), 0, 0, 0) : 0;
	if (!err && name)
		err = call_kernel(NR_FSCONFIG, fd, CFG_STRING, long("name"), long(name), 0, 0);
	if (!err)
		err = call_kernel(NR_FSCONFIG, fd, CFG_CREATE, 0, 0, 0, 0);
	msg[0] = 0;
	ssize_t n = read(int(fd), msg, size - 1);
	msg[n > 0 ? n : 0] = 0;
	close(int(fd));
	return err;
}

/* The mountinfo line of a mount point, or an empty text. */
const char *mountinfo_of(const char *point)
{
	static char line[512];
	line[0] = 0;
	int fd = open("/proc/self/mountinfo", O_RDONLY);
	static char all[8192];
	ssize_t n = fd >= 0 ? read(fd, all, sizeof(all) - 1) : -1;
	if (fd >= 0)
		close(fd);
	all[n > 0 ? n : 0] = 0;
	char key[64];
	snprintf(key, sizeof(key), " %s ", point);
	for (char *p = all; *p;) {
		char *nl = strchr(p, '\n');
		size_t len = nl ? size_t(nl - p) : strlen(p);
		if (len < sizeof(line)) {
			memcpy(line, p, len);
			line[len] = 0;
			if (strstr(line, key))
				break;
			line[0] = 0;
		}
		if (!nl)
			break;
		p = nl + 1;
	}
	return line;
}

void unprivileged_agent_write()
{
	if (setresuid(1000, 1000, 1000))
		_exit(2);
	_exit(put(LG "/release_agent", "/tmp/x") == EACCES ? 0 : 1);
}

/* Inside a namespace rooted at a/, with nsdelegate on. */
void delegated_namespace_child()
{
	if (put(CG "/a/cgroup.procs", "0") || unshare_cgroup_namespace())
		_exit(1);
	/* The root's own limits stay the delegator's; its procs file is delegated. */
	if (put(CG "/a/cgroup.max.depth", "5") != EPERM)
		_exit(2);
	if (put(CG "/a/cgroup.procs", "0"))
		_exit(3);
	/* Nothing moves out of the namespace's subtree. */
	if (put(CG "/cgroup.procs", "0") != ENOENT)
		_exit(4);
	_exit(0);
}

/* A write is judged by the namespace the file was opened in, not the writer's. */
bool write_fd(int fd, const char *text)
{
	return write(fd, text, strlen(text)) == ssize_t(strlen(text));
}

void opener_namespace_child()
{
	int initial_ns = open("/proc/self/ns/cgroup", O_RDONLY);
	int outside = open(CG "/a/cgroup.max.depth", O_WRONLY);
	if (initial_ns < 0 || outside < 0 || put(CG "/a/cgroup.procs", "0") ||
	    unshare_cgroup_namespace())
		_exit(1);
	int inside = open(CG "/a/cgroup.max.depth", O_WRONLY);
	if (inside < 0)
		_exit(2);
	/* Opened outside: allowed in here. */
	if (!write_fd(outside, "6"))
		_exit(3);
	/* Opened in here: refused, even once the writer is back outside. */
	if (call_kernel(350, initial_ns, 0x02000000, 0, 0, 0, 0) ||
	    strcmp(contents("/proc/self/cgroup"), "0::/a\n"))
		_exit(4);
	if (write_fd(inside, "7") || errno != EPERM)
		_exit(5);
	if (put(CG "/a/cgroup.max.depth", "8"))
		_exit(6);
	_exit(0);
}

/* The cgroup2 options: nsdelegate set and cleared by remounts, shown in the mount table. */
void cgroup2_options()
{
	CHECK(mount("none", CG, "cgroup2", MS_REMOUNT, "bogus") != 0 && errno == EINVAL);
	CHECK(mount("none", CG, "cgroup2", MS_REMOUNT, "nsdelegate") == 0);
	CHECK(strstr(mountinfo_of(CG), " - cgroup2 none rw,nsdelegate"));
	CHECK(check::child_status(delegated_namespace_child) == 0);
	CHECK(check::child_status(opener_namespace_child) == 0);
	CHECK(!strcmp(contents(CG "/a/cgroup.max.depth"), "8\n"));
	/* Without it the same writes are allowed. */
	CHECK(mount("none", CG, "cgroup2", MS_REMOUNT, "") == 0);
	CHECK(!strstr(mountinfo_of(CG), "nsdelegate"));
	CHECK(put(CG "/a/cgroup.max.depth", "max") == 0);
}

/*
 * Legacy named hierarchies: the mount rules and messages, the legacy
 * files, sorted id lists kept for the next read of the same file, moves,
 * renames, remounts and the release agent.
 */
void legacy_hierarchies()
{
	char msg[160];
	CHECK(legacy_create(nullptr, true, msg, sizeof(msg)) == -EINVAL &&
	      strstr(msg, "Need name or subsystem set"));
	CHECK(legacy_create("lab", false, msg, sizeof(msg)) == -EINVAL &&
	      strstr(msg, "No subsys list or none specified"));
	static const struct {
		const char *name, *message;
	} bad_names[] = {
	    {"", "Empty name"},
	    {"a234567890123456789012345678901234567890123456789012345678901234", "Name too long"},
	    {"a b", "Invalid name"},
	};
	for (const auto &b : bad_names)
		CHECK(legacy_create(b.name, true, msg, sizeof(msg)) == -EINVAL &&
		      strstr(msg, b.message));
	CHECK(mount("x", "/", "cgroup", 0, "none,name=a,name=b") != 0 && errno == EINVAL);
	CHECK(mount("x", "/", "cgroup", 0, "none,name=a,cpu") != 0 && errno == EINVAL);

	CHECK(mkdir(LG, 0755) == 0 || errno == EEXIST);
	CHECK(mount("lab", LG, "cgroup", 0, "none,name=lab") == 0);
	CHECK(strstr(cgroup_of(getpid()), ":name=lab:/\n"));
	CHECK(!strcmp(contents(LG "/cgroup.sane_behavior"), "0\n"));
	CHECK(!strcmp(contents(LG "/notify_on_release"), "0\n"));
	CHECK(!strcmp(contents(LG "/release_agent"), "\n"));
	CHECK(lists(contents(LG "/tasks"), getpid()) && lists(contents(LG "/cgroup.procs"), 1));
	CHECK(strstr(mountinfo_of(LG), " - cgroup lab rw,name=lab"));

	/* Moves: a group's lists are sorted, each id once; a move is seen at once. */
	CHECK(mkdir(LG "/g", 0755) == 0);
	CHECK(access(LG "/g/release_agent", F_OK) != 0 && access(LG "/g/tasks", F_OK) == 0);
	int release_a, release_b;
	int a = waiting_child(&release_a), b = waiting_child(&release_b);
	CHECK(put_pid(LG "/g/tasks", b) == 0 && put_pid(LG "/g/cgroup.procs", a) == 0);
	char expect[64];
	int low = a < b ? a : b, high = a < b ? b : a;
	snprintf(expect, sizeof(expect), "%d\n%d\n", low, high);
	CHECK(!strcmp(contents(LG "/g/tasks"), expect));
	CHECK(!strcmp(contents(LG "/g/cgroup.procs"), expect));
	CHECK(strstr(cgroup_of(a), ":name=lab:/g\n") && strstr(cgroup_of(a), "0::/\n"));
	CHECK(put_pid(LG "/g/tasks", 99999) == ESRCH && put(LG "/g/tasks", "x") == EINVAL);

	/* The same file read again within a second shows the same list; a new open does not. */
	int fd = open(LG "/g/tasks", O_RDONLY);
	char first[64] = {}, again[64] = {};
	CHECK(read(fd, first, sizeof(first) - 1) > 0 && !strcmp(first, expect));
	CHECK(put_pid(LG "/tasks", a) == 0);
	CHECK(lseek(fd, 0, SEEK_SET) == 0 && read(fd, again, sizeof(again) - 1) > 0 &&
	      !strcmp(again, expect));
	close(fd);
	snprintf(expect, sizeof(expect), "%d\n", b);
	CHECK(!strcmp(contents(LG "/g/tasks"), expect));

	/* A second mount of the name is the same hierarchy; options that differ are ignored. */
	CHECK(mkdir("/cglegacy2", 0755) == 0 || errno == EEXIST);
	CHECK(mount("lab", "/cglegacy2", "cgroup", 0, "none,name=lab,xattr") == 0);
	CHECK(access("/cglegacy2/g/tasks", F_OK) == 0);
	CHECK(!strstr(mountinfo_of("/cglegacy2"), "xattr"));
	CHECK(umount2("/cglegacy2", 0) == 0);

	/* Renames stay within their parent. */
	CHECK(mkdir(LG "/p", 0755) == 0);
	CHECK(rename(LG "/g", LG "/h") == 0 && access(LG "/h/tasks", F_OK) == 0);
	CHECK(strstr(cgroup_of(b), ":name=lab:/h\n"));
	CHECK(rename(LG "/h", LG "/p/h") != 0 && errno == EIO);
	CHECK(rename(LG "/h/tasks", LG "/h/t") != 0 && errno == ENOTDIR);

	/* Remounts: a name or flag mismatch, then a hierarchy with children. */
	CHECK(mount("lab", LG, "cgroup", MS_REMOUNT, "none,name=other") != 0 && errno == EINVAL);
	CHECK(mount("lab", LG, "cgroup", MS_REMOUNT, "none,name=lab,xattr") != 0 &&
	      errno == EINVAL);
	CHECK(mount("lab", LG, "cgroup", MS_REMOUNT, "none,name=lab") != 0 && errno == EBUSY);

	/* The release agent: only for the administrator; run when a group empties. */
	CHECK(check::child_status(unprivileged_agent_write) == 0);
	CHECK(put(LG "/release_agent", "/tests/cgroups") == 0);
	CHECK(!strcmp(contents(LG "/release_agent"), "/tests/cgroups\n"));
	CHECK(strstr(mountinfo_of(LG), ",release_agent=/tests/cgroups"));
	CHECK(put(LG "/h/notify_on_release", "1") == 0 &&
	      !strcmp(contents(LG "/h/notify_on_release"), "1\n"));
	(void)unlink(released_note);
	close(release_b);
	CHECK(waitpid(b, nullptr, 0) == b);
	bool ran = false;
	for (int i = 0; i < 200 && !ran; i++) {
		ran = !strcmp(contents(released_note), "/h");
		if (!ran)
			sleep_ms(10);
	}
	CHECK(ran);
	(void)unlink(released_note);
	close(release_a);
	CHECK(waitpid(a, nullptr, 0) == a);

	CHECK(rmdir(LG "/h") == 0 && rmdir(LG "/p") == 0);
	CHECK(umount2(LG, 0) == 0);

	/* That unmount ended the hierarchy: its name now mounts a fresh one. */
	CHECK(mount("lab", LG, "cgroup", 0, "none,name=lab") == 0);
	CHECK(!strcmp(contents(LG "/release_agent"), "\n"));
	CHECK(put(LG "/cgroup.clone_children", "1") == 0 && mkdir(LG "/kept", 0755) == 0);
	CHECK(umount2(LG, 0) == 0);
	/* With a child cgroup it outlives its unmount and is found again by name alone. */
	CHECK(mount("lab", LG, "cgroup", 0, "name=lab") == 0);
	CHECK(access(LG "/kept/tasks", F_OK) == 0 &&
	      !strcmp(contents(LG "/cgroup.clone_children"), "1\n"));
	CHECK(rmdir(LG "/kept") == 0 && umount2(LG, 0) == 0);
	/* Gone now: the name alone no longer finds it, and no task shows it. */
	CHECK(mount("lab", LG, "cgroup", 0, "name=lab") != 0 && errno == EINVAL);
	CHECK(!strstr(cgroup_of(getpid()), "name=lab"));
}

int main(int argc, char **argv, char **)
{
	/* Started as the legacy hierarchy's release agent: note the group's path. */
	if (argc == 2 && argv[1][0] == '/') {
		int fd = open(released_note, O_CREAT | O_WRONLY | O_TRUNC, 0644);
		if (fd >= 0) {
			(void)write(fd, argv[1], strlen(argv[1]));
			close(fd);
		}
		return 0;
	}
	mounts_and_root();
	groups_and_moves();
	limits();
	kill_subtree();
	threaded();
	CHECK(check::child_status(namespace_child) == 0);
	into_cgroup();
	opener_rights();
	leader_exits_first();
	cpu_time();
	freezer();
	freezer_sleepers();
	delegation();
	cgroup2_options();
	legacy_hierarchies();
	CHECK(rmdir(CG "/a") == 0);
	return check::finish("cgroups");
}
