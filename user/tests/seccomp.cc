/*
 * Secure computing (call 358) from user space: each verdict a filter can
 * give (errno, kill of a thread or the process, trap with its signal
 * information, allow, a supervisor's answer through the listener), the
 * precedence of actions across filters, strict mode, the refusals of bad
 * programs and flags, inheritance across fork, exec and threads, the
 * settings under /proc/sys/kernel/seccomp, and the listener's ioctls and
 * poll. Each case runs in a child process. Run with "probe" as its
 * argument it exits 0 when getpid fails with EPERM.
 */
#include <errno.h>
#include <string.h>
#include <unistd.h>

#include "check.h"

namespace
{

constexpr long NR_GETPID = 20, NR_WRITE = 4, NR_SECCOMP = 358, NR_FUTEX = 221, NR_IOCTL = 54;
constexpr uint32_t ALLOW = 0x7fff0000, ERRNO = 0x00050000, TRAP = 0x00030000, KILL_THREAD = 0,
		   KILL_PROCESS = 0x80000000, NOTIFY = 0x7fc00000;

/* Listener ioctls. */
constexpr unsigned long RECV = 0xc0502100, SEND = 0xc0182101, ID_VALID = 0x80082102,
			ADDFD = 0x80182103;

struct insn {
	uint16_t code;
	uint8_t jt, jf;
	uint32_t k;
};
struct program {
	uint16_t len;
	uint16_t pad;
	const insn *insns;
};

struct notification {
	uint64_t id;
	uint32_t pid;
	uint32_t flags;
	int32_t nr;
	uint32_t arch;
	uint64_t ip;
	uint64_t args[6];
};
static_assert(sizeof(notification) == 80);
struct response {
	uint64_t id;
	int64_t val;
	int32_t error;
	uint32_t flags;
};
static_assert(sizeof(response) == 24);
struct addfd {
	uint64_t id;
	uint32_t flags, srcfd, newfd, newfd_flags;
};
static_assert(sizeof(addfd) == 24);

long getpid_raw(long a1 = 0)
{
	return call_kernel(NR_GETPID, a1, 0, 0, 0, 0, 0);
}

long attach_n(const insn *p, unsigned n, unsigned flags = 0)
{
	program prog = {uint16_t(n), 0, p};
	return call_kernel(NR_SECCOMP, 1, flags, long(&prog), 0, 0, 0);
}

template <unsigned N>
long attach(const insn (&p)[N], unsigned flags = 0)
{
	return attach_n(p, N, flags);
}

long nnp()
{
	return call_kernel(171, 38, 1, 0, 0, 0, 0);
}

/* A filter giving verdict to call nr and allowing every other call. */
struct on_call {
	insn p[4];
	on_call(uint32_t nr, uint32_t verdict)
	    : p{{0x20, 0, 0, 0}, {0x15, 0, 1, nr}, {0x06, 0, 0, verdict}, {0x06, 0, 0, ALLOW}}
	{
	}
};

long attach_on(uint32_t nr, uint32_t verdict, unsigned flags = 0)
{
	on_call f(nr, verdict);
	return attach(f.p, flags);
}

/* The wait status of a child running body, which exits with body's value. */
int status_of(int (*body)())
{
	pid_t pid = fork();
	if (!pid)
		_exit(body());
	int st = -1;
	if (waitpid(pid, &st, 0) != pid)
		return -1;
	return st;
}

int exit_of(int (*body)())
{
	int st = status_of(body);
	if (st == -1)
		return -1;
	return WIFSIGNALED(st) ? 1000 + WTERMSIG(st) : WEXITSTATUS(st);
}

/* Threads of a case: stacks and the exit words the kernel clears. */
alignas(16) char stacks[2][16384];
volatile int tids[2];

int spawn(int slot, int (*fn)(void *))
{
	return thread_spawn(fn, nullptr, stacks[slot] + sizeof(stacks[slot]), &tids[slot]);
}

void join(int slot)
{
	for (;;) {
		int t = tids[slot];
		if (!t)
			return;
		(void)call_kernel(NR_FUTEX, long(&tids[slot]), 0, t, 0, 0, 0);
	}
}

void nap()
{
	timespec t = {0, 2000000};
	(void)nanosleep(&t, nullptr);
}

/* Waits until *word is non-zero (a few seconds at most). */
bool await(volatile long *word)
{
	for (int n = 0; n < 2500 && !*word; n++)
		nap();
	return *word != 0;
}

/* ---- verdicts ---- */

int errno_verdicts()
{
	if (nnp() || attach_on(NR_GETPID, ERRNO | 1))
		return 1;
	if (getpid_raw() != -EPERM)
		return 2;
	int fds[2];
	if (pipe(fds) || write(fds[1], "x", 1) != 1)
		return 3;
	/* errno data above 4095 is cut to 4095. */
	if (attach_on(NR_GETPID + 1, ERRNO | 5000) || call_kernel(21, 0, 0, 0, 0, 0, 0) != -4095)
		return 4;
	/* On write's first argument (low word of args[0] at 20): 1 allowed, 2 refused. */
	const insn on_fd[] = {{0x20, 0, 0, 0},    {0x15, 0, 4, NR_WRITE}, {0x20, 0, 0, 20},
			      {0x15, 2, 0, 1},    {0x15, 0, 1, 2},        {0x06, 0, 0, ERRNO | 1},
			      {0x06, 0, 0, ALLOW}};
	if (attach(on_fd))
		return 5;
	if (call_kernel(NR_WRITE, 1, long(""), 0, 0, 0, 0) != 0)
		return 6;
	if (call_kernel(NR_WRITE, 2, long(""), 0, 0, 0, 0) != -EPERM)
		return 7;
	return 0;
}

int kill_process_case()
{
	if (nnp() || attach_on(NR_GETPID, KILL_PROCESS))
		return 1;
	(void)getpid_raw();
	return 2;
}

volatile long thread_result;

int thread_killed(void *)
{
	if (attach_on(NR_GETPID, KILL_THREAD))
		return 1;
	(void)getpid_raw();
	thread_result = 1; /* not reached when the thread is killed */
	return 0;
}

int kill_thread_case()
{
	if (nnp() || spawn(0, thread_killed) < 0)
		return 1;
	join(0);
	/* Only the thread ended; this one carries no filter. */
	return thread_result == 0 && getpid_raw() > 0 ? 0 : 2;
}

volatile int trap_code, trap_nr, trap_arch, trap_signo;

void on_sigsys(int, siginfo_record *info, void *)
{
	trap_signo = info->si_signo;
	trap_code = info->si_code;
	trap_nr = int(info->si_uid);      /* the call number word */
	trap_arch = int(info->si_status); /* the architecture word */
}

bool sigsys_handler()
{
	struct sigaction act = {};
	act.handler = reinterpret_cast<unsigned long>(on_sigsys);
	act.flags = SA_SIGINFO;
	return sigaction(SIGSYS, &act, nullptr) == 0;
}

int trap_case()
{
	if (nnp() || !sigsys_handler() || attach_on(NR_GETPID, TRAP | 7))
		return 1;
	/* Skipped: the call returns its first argument unchanged. */
	long r = getpid_raw(777);
	if (trap_signo != SIGSYS || trap_code != 1 || trap_nr != 20 || trap_arch != 20)
		return 2;
	return r == 777 ? 0 : 3;
}

int errno_and_trap()
{
	if (nnp() || !sigsys_handler() || attach_on(NR_GETPID, ERRNO | 1) ||
	    attach_on(NR_GETPID, TRAP))
		return 1;
	(void)getpid_raw();
	return trap_signo == SIGSYS ? 0 : 2;
}

int both_kills(void *)
{
	if (attach_on(NR_GETPID, KILL_THREAD) || attach_on(NR_GETPID, KILL_PROCESS))
		return 1;
	(void)getpid_raw();
	return 0;
}

/* kill_process in the older filter still wins: the whole process dies, not one thread. */
int kill_precedence()
{
	if (nnp() || spawn(0, both_kills) < 0)
		return 1;
	join(0);
	return 0;
}

int strict_case()
{
	if (call_kernel(NR_SECCOMP, 0, 1, 0, 0, 0, 0) != -EINVAL)
		call_kernel(1, 1, 0, 0, 0, 0, 0);
	if (call_kernel(NR_SECCOMP, 0, 0, 0, 0, 0, 0) != 0)
		call_kernel(1, 2, 0, 0, 0, 0, 0);
	if (call_kernel(NR_WRITE, 1, long(""), 0, 0, 0, 0) != 0)
		call_kernel(1, 3, 0, 0, 0, 0, 0);
	(void)getpid_raw();
	call_kernel(1, 4, 0, 0, 0, 0, 0);
	return 5;
}

/* ---- refusals ---- */

insn long_prog[4097];

int refusals()
{
	if (nnp())
		return 1;
	struct bad {
		insn p[4];
		unsigned n;
	};
	const bad progs[] = {
	    {{{0x20, 0, 0, 2}, {0x06, 0, 0, ALLOW}}, 2},  /* unaligned load */
	    {{{0x20, 0, 0, 64}, {0x06, 0, 0, ALLOW}}, 2}, /* past the data */
	    {{{0x28, 0, 0, 0}, {0x06, 0, 0, ALLOW}}, 2},  /* half-word load */
	    {{{0x05, 0, 0, 1}, {0x06, 0, 0, ALLOW}}, 2},  /* jump past the end */
	    {{{0x15, 0, 2, 1}, {0x06, 0, 0, ALLOW}}, 2},  /* conditional past it */
	    {{{0x20, 0, 0, 0}}, 1},                       /* no final return */
	    {{{0x02, 0, 0, 16}, {0x06, 0, 0, ALLOW}}, 2}, /* scratch index 16 */
	    {{{0x34, 0, 0, 0}, {0x06, 0, 0, ALLOW}}, 2},  /* division by 0 */
	    {{{0x60, 0, 0, 0}, {0x16, 0, 0, 0}}, 2},      /* slot never stored */
	    {{{0x15, 1, 0, 0}, {0x02, 0, 0, 3}, {0x60, 0, 0, 3}, {0x16, 0, 0, 0}},
	     4},                                         /* one path */
	    {{{0xb1, 0, 0, 0}, {0x06, 0, 0, ALLOW}}, 2}, /* not in the whitelist */
	    {{{0xff, 0, 0, 0}, {0x06, 0, 0, ALLOW}}, 2}, /* unknown opcode */
	};
	int case_no = 10;
	for (const bad &b : progs) {
		if (attach_n(b.p, b.n) != -EINVAL)
			return case_no;
		case_no++;
	}
	const insn allow[] = {{0x06, 0, 0, ALLOW}};
	if (attach_n(allow, 0) != -EINVAL)
		return 30;
	for (insn &i : long_prog)
		i = {0x06, 0, 0, ALLOW};
	if (attach_n(long_prog, 4097) != -EINVAL)
		return 31;
	/* A slot stored before its load on every path is taken. */
	const insn stored[] = {{0x15, 0, 1, 0},
			       {0x02, 0, 0, 3},
			       {0x02, 0, 0, 3},
			       {0x60, 0, 0, 3},
			       {0x06, 0, 0, ALLOW}};
	if (attach(stored) != 0)
		return 32;
	const unsigned bad_flags[] = {0x40, 0x01 | 0x08, 0x20};
	for (unsigned f : bad_flags)
		if (attach(allow, f) != -EINVAL)
			return 33;
	if (call_kernel(NR_SECCOMP, 1, 0, 16, 0, 0, 0) != -EFAULT)
		return 34;
	if (call_kernel(NR_SECCOMP, 9, 0, 0, 0, 0, 0) != -EINVAL)
		return 35;
	return 0;
}

/* A chain holds at most 32768 instructions, counting 4 more for each filter. */
int chain_limit()
{
	if (nnp())
		return 1;
	for (insn &i : long_prog)
		i = {0x06, 0, 0, ALLOW};
	for (int n = 0; n < 7; n++)
		if (attach_n(long_prog, 4096) != 0)
			return 2 + n;
	/* 7 * 4100 = 28700: 4064 + 4 more fit, 4065 + 4 do not. */
	if (attach_n(long_prog, 4065) != -ENOMEM)
		return 10;
	return attach_n(long_prog, 4064) == 0 ? 0 : 11;
}

int no_privilege()
{
	const insn allow[] = {{0x06, 0, 0, ALLOW}};
	if (setuid(1000))
		return 1;
	return attach(allow) == -EACCES ? 0 : 2;
}

int operations()
{
	uint32_t action = ALLOW;
	if (call_kernel(NR_SECCOMP, 2, 0, long(&action), 0, 0, 0) != 0)
		return 1;
	action = 0x12340000;
	if (call_kernel(NR_SECCOMP, 2, 0, long(&action), 0, 0, 0) != -EOPNOTSUPP)
		return 2;
	if (call_kernel(NR_SECCOMP, 2, 1, long(&action), 0, 0, 0) != -EINVAL)
		return 3;
	uint16_t sizes[3] = {};
	if (call_kernel(NR_SECCOMP, 3, 0, long(sizes), 0, 0, 0) != 0)
		return 4;
	return sizes[0] == 80 && sizes[1] == 24 && sizes[2] == 64 ? 0 : 5;
}

/* Whether /proc/self/status shows this mode and filter count. */
bool status_shows(const char *lines)
{
	char buf[2048];
	int fd = open("/proc/self/status", O_RDONLY);
	if (fd < 0)
		return false;
	int n = int(read(fd, buf, sizeof(buf) - 1));
	close(fd);
	if (n <= 0)
		return false;
	buf[n] = 0;
	return strstr(buf, lines) != nullptr;
}

int fork_and_exec()
{
	if (!status_shows("\nSeccomp:\t0\nSeccomp_filters:\t0\n"))
		return 4;
	if (nnp() || attach_on(NR_GETPID, ERRNO | 1) || attach_on(NR_GETPID + 1, ERRNO | 1))
		return 1;
	if (!status_shows("\nSeccomp:\t2\nSeccomp_filters:\t2\n"))
		return 5;
	pid_t pid = fork();
	if (!pid)
		_exit(getpid_raw() == -EPERM ? 0 : 9);
	int st = -1;
	if (waitpid(pid, &st, 0) != pid || !WIFEXITED(st) || WEXITSTATUS(st))
		return 2;
	char arg0[] = "/tests/seccomp", arg1[] = "probe";
	char *argv[] = {arg0, arg1, nullptr};
	char *envp[] = {nullptr};
	(void)execve(arg0, argv, envp);
	return 3;
}

volatile long go, synced_result;

int synced_thread(void *)
{
	(void)await(&go);
	synced_result = getpid_raw();
	return 0;
}

int thread_sync()
{
	if (nnp() || spawn(0, synced_thread) < 0)
		return 1;
	on_call f(NR_GETPID, ERRNO | 1);
	long r = attach(f.p, 0x01);
	go = 1;
	join(0);
	if (r != 0)
		return 2;
	return synced_result == -EPERM ? 0 : 3;
}

/* ---- settings ---- */

int read_setting(const char *path, char *buf, int room)
{
	int fd = open(path, O_RDONLY);
	if (fd < 0)
		return -1;
	int n = int(read(fd, buf, size_t(room - 1)));
	close(fd);
	if (n >= 0)
		buf[n] = 0;
	return n;
}

int write_setting(const char *path, const char *text)
{
	int fd = open(path, O_WRONLY);
	if (fd < 0)
		return -errno;
	long n = write(fd, text, strlen(text));
	int e = n < 0 ? -errno : 0;
	close(fd);
	return e;
}

void settings()
{
	const char *avail = "/proc/sys/kernel/seccomp/actions_avail",
		   *logged = "/proc/sys/kernel/seccomp/actions_logged";
	char buf[128];
	CHECK(read_setting(avail, buf, sizeof(buf)) > 0 &&
	      !strcmp(buf, "kill_process kill_thread trap errno user_notif trace log allow\n"));
	CHECK(read_setting(logged, buf, sizeof(buf)) > 0 &&
	      !strcmp(buf, "kill_process kill_thread trap errno user_notif trace log\n"));
	CHECK(write_setting(logged, "allow") == -EINVAL);
	CHECK(write_setting(logged, "trap nonsense") == -EINVAL);
	CHECK(write_setting(logged, "log trap") == 0);
	CHECK(read_setting(logged, buf, sizeof(buf)) > 0 && !strcmp(buf, "trap log\n"));
	CHECK(write_setting(logged, "kill_process kill_thread trap errno user_notif trace log") ==
	      0);
}

/* ---- user notification ---- */

volatile long listener, real_pid, notified_ok, notified_tid;

long ioctl_raw(long fd, unsigned long cmd, void *arg)
{
	return call_kernel(NR_IOCTL, fd, long(cmd), long(arg), 0, 0, 0);
}

/* The notified thread: four getpids, each answered differently by the supervisor. */
int notified(void *)
{
	notified_tid = gettid();
	long fd = attach_on(NR_GETPID, NOTIFY, 0x08);
	listener = fd < 0 ? fd : fd + 1; /* 0 stays "not yet" */
	if (fd < 0)
		return 0;
	if (getpid_raw() != 4242)
		return 0;
	if (getpid_raw() != real_pid) /* the continue flag runs the call */
		return 0;
	long n = getpid_raw(); /* an injected descriptor's number */
	char c = 0;
	if (n < 0 || read(int(n), &c, 1) != 1 || c != 'z')
		return 0;
	notified_ok = 1;
	return 0;
}

bool wait_readable(long fd)
{
	pollfd p = {int(fd), POLLIN, 0};
	return poll(&p, 1, 5000) == 1 && (p.revents & POLLIN);
}

int receive(long fd, notification *n)
{
	memset(n, 0, sizeof(*n));
	return int(ioctl_raw(fd, RECV, n));
}

int notification_case()
{
	real_pid = getpid_raw();
	if (nnp() || spawn(0, notified) < 0 || !await(&listener) || listener < 0)
		return 1;
	long fd = listener - 1;
	if (!wait_readable(fd))
		return 2;
	notification n;
	memset(&n, 0, sizeof(n));
	n.flags = 1;
	if (ioctl_raw(fd, RECV, &n) != -EINVAL)
		return 3;
	if (receive(fd, &n) || n.nr != 20 || n.arch != 20 || long(n.pid) != notified_tid)
		return 4;
	if (ioctl_raw(fd, ID_VALID, &n.id) != 0)
		return 5;
	response bad = {n.id, 0, -1, 1};
	if (ioctl_raw(fd, SEND, &bad) != -EINVAL)
		return 6;
	response r = {n.id, 4242, 0, 0};
	if (ioctl_raw(fd, SEND, &r) != 0)
		return 7;
	if (ioctl_raw(fd, ID_VALID, &n.id) != -ENOENT)
		return 8;
	/* The second call: a reply before it is received is refused. */
	if (!wait_readable(fd))
		return 9;
	response early = {n.id + 1, 1, 0, 0};
	if (ioctl_raw(fd, SEND, &early) != -EINPROGRESS)
		return 10;
	if (receive(fd, &n))
		return 11;
	response cont = {n.id, 0, 0, 1};
	if (ioctl_raw(fd, SEND, &cont) != 0)
		return 12;
	/* The third: a pipe's read end injected as the call's result. */
	if (!wait_readable(fd) || receive(fd, &n))
		return 13;
	int fds[2];
	if (pipe(fds) || write(fds[1], "z", 1) != 1)
		return 14;
	struct {
		addfd a;
		uint64_t tail;
	} big = {{n.id, 2, uint32_t(fds[0]), 0, 0}, 1};
	if (ioctl_raw(fd, 0x80202103, &big) != -E2BIG)
		return 15;
	addfd flags_bad = {n.id, 2, uint32_t(fds[0]), 0, 1};
	if (ioctl_raw(fd, ADDFD, &flags_bad) != -EINVAL)
		return 16;
	addfd a = {n.id, 2, uint32_t(fds[0]), 0, 0};
	if (ioctl_raw(fd, ADDFD, &a) < 0)
		return 17;
	join(0);
	if (!notified_ok)
		return 18;
	/* The only thread that could run the filter is gone. */
	pollfd p = {int(fd), POLLIN, 0};
	if (poll(&p, 1, 1000) != 1 || !(p.revents & POLLHUP))
		return 19;
	if (ioctl_raw(fd, 0x12345678, &n) != -EINVAL)
		return 20;
	close(int(fd));
	return 0;
}

volatile long closed_result;

int waits_for_close(void *)
{
	long fd = attach_on(NR_GETPID, NOTIFY, 0x08);
	listener = fd < 0 ? fd : fd + 1;
	if (fd < 0)
		return 0;
	closed_result = getpid_raw();
	return 0;
}

int listener_closed()
{
	if (nnp() || spawn(0, waits_for_close) < 0 || !await(&listener) || listener < 0)
		return 1;
	long fd = listener - 1;
	if (!wait_readable(fd))
		return 2;
	close(int(fd));
	join(0);
	return closed_result == -ENOSYS ? 0 : 3;
}

int second_listener()
{
	if (nnp() || attach_on(NR_GETPID, NOTIFY, 0x08) < 0)
		return 1;
	return attach_on(NR_GETPID, NOTIFY, 0x08) == -EBUSY ? 0 : 2;
}

/* Without a listener a notifying filter fails the call; so does "trace" without a tracer. */
int no_listener_no_tracer()
{
	if (nnp() || attach_on(NR_GETPID, NOTIFY))
		return 1;
	if (getpid_raw() != -ENOSYS)
		return 2;
	if (attach_on(NR_GETPID + 1, 0x7ff00000) || call_kernel(21, 0, 0, 0, 0, 0, 0) != -ENOSYS)
		return 3;
	/* "log" runs the call. */
	if (attach_on(64, 0x7ffc0000) || call_kernel(64, 0, 0, 0, 0, 0, 0) <= 0)
		return 4;
	return 0;
}

volatile long own_filter_set;

int own_filter_thread(void *)
{
	own_filter_set = attach_on(NR_GETPID + 1, ERRNO | 1) == 0 ? 1 : -1;
	while (!go)
		nap();
	return 0;
}

/* A thread with a filter of its own blocks synchronisation: its ID, or ESRCH with 0x10. */
int sync_refused()
{
	if (nnp())
		return 1;
	int tid = spawn(0, own_filter_thread);
	if (tid < 0 || !await(&own_filter_set) || own_filter_set != 1)
		return 2;
	on_call f(NR_GETPID, ERRNO | 1);
	long r = attach(f.p, 0x01);
	long r2 = attach(f.p, 0x01 | 0x10);
	go = 1;
	join(0);
	if (r != tid)
		return 3;
	return r2 == -ESRCH ? 0 : 4;
}

} // namespace

int main(int argc, char **argv, char **)
{
	if (argc > 1 && !strcmp(argv[1], "probe"))
		return getpid_raw() == -EPERM ? 0 : 1;
	int r = exit_of(errno_verdicts);
	if (!CHECK(r == 0))
		printf("errno verdicts: step %d\n", r);
	CHECK(exit_of(kill_process_case) == 1000 + SIGSYS);
	r = exit_of(kill_thread_case);
	if (!CHECK(r == 0))
		printf("kill_thread: %d\n", r);
	r = exit_of(trap_case);
	if (!CHECK(r == 0))
		printf("trap: step %d\n", r);
	CHECK(exit_of(errno_and_trap) == 0);
	CHECK(exit_of(kill_precedence) == 1000 + SIGSYS);
	CHECK(exit_of(strict_case) == 1000 + SIGKILL);
	r = exit_of(refusals);
	if (!CHECK(r == 0))
		printf("refusals: case %d\n", r);
	r = exit_of(chain_limit);
	if (!CHECK(r == 0))
		printf("chain limit: step %d\n", r);
	CHECK(exit_of(no_privilege) == 0);
	CHECK(exit_of(operations) == 0);
	r = exit_of(fork_and_exec);
	if (!CHECK(r == 0))
		printf("fork and exec: %d\n", r);
	CHECK(exit_of(thread_sync) == 0);
	settings();
	r = exit_of(notification_case);
	if (!CHECK(r == 0))
		printf("notification: step %d\n", r);
	CHECK(exit_of(listener_closed) == 0);
	CHECK(exit_of(second_listener) == 0);
	r = exit_of(no_listener_no_tracer);
	if (!CHECK(r == 0))
		printf("no listener, no tracer: step %d\n", r);
	r = exit_of(sync_refused);
	if (!CHECK(r == 0))
		printf("refused synchronisation: step %d\n", r);
	return check::finish("seccomp");
}
