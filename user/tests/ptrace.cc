/*
 * Process tracing from user space: a traced child stopped, read, changed
 * and continued; the attach refusals; requests to a running tracee; the
 * seize checks; system-call stops and their information record; queued
 * signal peeks; a tracee killed with its tracer; a traced zombie released
 * when its tracer exits; the remote memory reads with their access
 * check; and single steps, each a SIGTRAP stop and none a fault report.
 */
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "check.h"
#include "kernel_log.h"

namespace
{

constexpr long NR_PTRACE = 26, NR_VM_READ = 351;
constexpr long TRACE_ME = 0, PEEK_DATA = 2, POKE_DATA = 5, CONT = 7, KILL_REQ = 8, SINGLE_STEP = 9,
	       ATTACH = 16, DETACH = 17, SYSCALL = 24, SET_OPTIONS = 0x4200, SEIZE = 0x4206,
	       PEEK_SIGINFO = 0x4209, GET_SYSCALL_INFO = 0x420e;

long trace(long request, long pid, unsigned long addr, unsigned long data)
{
	return call_kernel(NR_PTRACE, request, pid, long(addr), long(data), 0, 0);
}

volatile int shared_word = 1234;

/* A child that asks to be traced, stops, and exits with the word it then holds. */
pid_t traced_child()
{
	pid_t pid = fork();
	if (!pid) {
		if (trace(TRACE_ME, 0, 0, 0))
			_exit(90);
		(void)kill(getpid(), SIGSTOP);
		_exit(shared_word == 4321 ? 0 : 91);
	}
	return pid;
}

int wait_status(pid_t pid, int options = 0)
{
	int status = -1;
	return waitpid(pid, &status, options) == pid ? status : -1;
}

void stop_peek_poke_continue()
{
	pid_t pid = traced_child();
	int st = wait_status(pid);
	CHECK(WIFSTOPPED(st) && WSTOPSIG(st) == SIGSTOP);
	/* The word comes back through data's pointer: fork gave the child the same address. */
	unsigned long addr = reinterpret_cast<unsigned long>(&shared_word);
	int word = 0;
	CHECK(trace(PEEK_DATA, pid, addr, reinterpret_cast<unsigned long>(&word)) == 0);
	CHECK(word == 1234);
	CHECK(trace(POKE_DATA, pid, addr, 4321) == 0);
	CHECK(trace(PEEK_DATA, pid, addr, reinterpret_cast<unsigned long>(&word)) == 0);
	CHECK(word == 4321);
	CHECK(trace(CONT, pid, 0, 0) == 0);
	st = wait_status(pid);
	CHECK(WIFEXITED(st) && WEXITSTATUS(st) == 0);
}

alignas(16) char thread_stack[16384];
volatile int thread_tid;

int idle_thread(void *)
{
	for (;;) {
		timespec t = {100, 0};
		(void)nanosleep(&t, nullptr);
	}
}

void attach_refusals()
{
	/* A thread of the caller's own process. */
	int tid =
	    thread_spawn(idle_thread, nullptr, thread_stack + sizeof(thread_stack), &thread_tid);
	CHECK(tid > 0);
	CHECK(trace(ATTACH, tid, 0, 0) == -EPERM);
	/* The kernel-thread creator. */
	CHECK(trace(ATTACH, 2, 0, 0) == -EPERM);

	pid_t pid = fork();
	if (!pid) {
		for (;;)
			(void)sched_yield();
	}
	CHECK(trace(ATTACH, pid, 0, 0) == 0);
	CHECK(trace(ATTACH, pid, 0, 0) == -EPERM);
	int st = wait_status(pid);
	CHECK(WIFSTOPPED(st) && WSTOPSIG(st) == SIGSTOP);
	CHECK(trace(CONT, pid, 0, 0) == 0);
	/* Running now: only kill and interrupt reach it. */
	int word;
	CHECK(trace(PEEK_DATA, pid, reinterpret_cast<unsigned long>(&shared_word),
		    reinterpret_cast<unsigned long>(&word)) == -ESRCH);
	CHECK(trace(KILL_REQ, pid, 0, 0) == 0);
	st = wait_status(pid);
	CHECK(WIFSIGNALED(st) && WTERMSIG(st) == SIGKILL);
}

void seize_checks()
{
	pid_t pid = fork();
	if (!pid) {
		for (;;)
			(void)sched_yield();
	}
	CHECK(trace(SEIZE, pid, 0, 0x200000) == -EINVAL);
	CHECK(trace(SEIZE, pid, 1, 0) == -EIO);
	CHECK(trace(SEIZE, pid, 0, 0x100000) == 0);
	CHECK(kill(pid, SIGKILL) == 0);
	int st = wait_status(pid);
	CHECK(WIFSIGNALED(st) && WTERMSIG(st) == SIGKILL);
}

/* The 88-byte system-call information record. */
struct syscall_info {
	uint8_t op;
	uint8_t reserved[3];
	uint32_t arch;
	uint64_t ip, sp;
	uint64_t words[8];
};
static_assert(sizeof(syscall_info) == 88);

void syscall_stops()
{
	pid_t pid = fork();
	if (!pid) {
		if (trace(TRACE_ME, 0, 0, 0))
			_exit(90);
		(void)kill(getpid(), SIGSTOP);
		(void)getpid();
		_exit(0);
	}
	int st = wait_status(pid);
	CHECK(WIFSTOPPED(st) && WSTOPSIG(st) == SIGSTOP);
	CHECK(trace(SET_OPTIONS, pid, 0, 0x01) == 0);
	CHECK(trace(SET_OPTIONS, pid, 0, 0x200000) == -EINVAL);
	/* Kill's exit first, then getpid's entry and exit. */
	bool saw_entry = false, saw_exit = false;
	for (int i = 0; i < 6 && !saw_exit; i++) {
		CHECK(trace(SYSCALL, pid, 0, 0) == 0);
		st = wait_status(pid);
		if (!CHECK(WIFSTOPPED(st) && WSTOPSIG(st) == (SIGTRAP | 0x80)))
			break;
		syscall_info info;
		memset(&info, 0xee, sizeof(info));
		long size = trace(GET_SYSCALL_INFO, pid, sizeof(info),
				  reinterpret_cast<unsigned long>(&info));
		if (info.op == 1 && info.words[0] == 20) {
			saw_entry = CHECK(size == 80) && CHECK(info.arch == 20);
			syscall_info none;
			memset(&none, 0x5a, sizeof(none));
			CHECK(trace(GET_SYSCALL_INFO, pid, 0,
				    reinterpret_cast<unsigned long>(&none)) == 80);
			CHECK(none.op == 0x5a);
		} else if (saw_entry && info.op == 2) {
			saw_exit = CHECK(size == 33);
			CHECK(int64_t(info.words[0]) == pid);
			CHECK((info.words[1] & 0xff00000000000000ull) == 0);
		}
	}
	CHECK(saw_entry && saw_exit);
	CHECK(trace(CONT, pid, 0, 0) == 0);
	st = wait_status(pid);
	CHECK(WIFEXITED(st) && WEXITSTATUS(st) == 0);
}

struct peek_args {
	uint64_t off;
	uint32_t flags;
	int32_t nr;
};

void peek_signals()
{
	pid_t pid = traced_child();
	int st = wait_status(pid);
	CHECK(WIFSTOPPED(st));
	siginfo_record out[2];
	peek_args a = {0, 0, 0};
	CHECK(trace(PEEK_SIGINFO, pid, reinterpret_cast<unsigned long>(&a),
		    reinterpret_cast<unsigned long>(out)) == 0);
	a.flags = 2;
	a.nr = 1;
	CHECK(trace(PEEK_SIGINFO, pid, reinterpret_cast<unsigned long>(&a),
		    reinterpret_cast<unsigned long>(out)) == -EINVAL);
	/* Detached, it runs on with its word unchanged. */
	CHECK(trace(DETACH, pid, 0, 0) == 0);
	st = wait_status(pid);
	CHECK(WIFEXITED(st) && WEXITSTATUS(st) == 91);
}

/* A tracer that seizes pid with exit_kill and exits: its tracee dies with it. */
void tracee_dies_with_tracer()
{
	pid_t victim = fork();
	if (!victim) {
		for (;;)
			(void)sched_yield();
	}
	pid_t tracer = fork();
	if (!tracer)
		_exit(trace(SEIZE, victim, 0, 0x100000) == 0 ? 0 : 1);
	int st = wait_status(tracer);
	CHECK(WIFEXITED(st) && WEXITSTATUS(st) == 0);
	st = wait_status(victim);
	CHECK(WIFSIGNALED(st) && WTERMSIG(st) == SIGKILL);
}

/*
 * A parent that ignores SIGCHLD; its child dies while another process
 * traces it, and the tracer exits without waiting: the zombie goes at
 * once, and the parent has nothing to wait for.
 */
void zombie_released_with_tracer()
{
	pid_t parent = fork();
	if (!parent) {
		(void)signal_handler(SIGCHLD, SIG_IGN);
		int to_tracer[2];
		if (pipe(to_tracer))
			_exit(80);
		pid_t child = fork();
		if (!child) {
			for (;;)
				(void)sched_yield();
		}
		pid_t tracer = fork();
		if (!tracer) {
			if (trace(SEIZE, child, 0, 0))
				_exit(81);
			char c = 1;
			(void)write(to_tracer[1], &c, 1);
			/* The zombie is the tracer's to see, and it leaves it behind. */
			siginfo_record info;
			int r = waitid(P_PID, child, &info, WEXITED | WNOWAIT, nullptr);
			_exit(r == 0 && info.si_pid == child ? 0 : 82);
		}
		char c;
		if (read(to_tracer[0], &c, 1) != 1)
			_exit(83);
		(void)kill(child, SIGKILL);
		int st = 0;
		/* Both children go without a zombie: the wait ends with nothing left. */
		long r = waitpid(-1, &st, 0);
		bool gone = r < 0 && errno == ECHILD;
		/*
		 * A child that reaps itself is released just after its exit
		 * leaves the wait with nothing: give that release a moment.
		 */
		bool released = false;
		for (int i = 0; gone && !released && i < 100; i++) {
			released = kill(child, 0) < 0 && errno == ESRCH;
			if (!released) {
				timespec nap = {0, 1000000};
				(void)nanosleep(&nap, nullptr);
			}
		}
		_exit(gone && released ? 0 : 84);
	}
	int st = wait_status(parent);
	CHECK(WIFEXITED(st) && WEXITSTATUS(st) == 0);
}

struct iovec32 {
	void *base;
	uint32_t len;
};

void remote_reads()
{
	int ready[2];
	CHECK(pipe(ready) == 0);
	static char buffer[64];
	pid_t pid = fork();
	if (!pid) {
		strcpy(buffer, "remote words");
		char c = 1;
		(void)write(ready[1], &c, 1);
		for (;;)
			(void)sched_yield();
	}
	char c;
	CHECK(read(ready[0], &c, 1) == 1);
	char got[64] = {};
	iovec32 local = {got, 12}, remote = {buffer, 12};
	CHECK(call_kernel(NR_VM_READ, pid, long(&local), 1, long(&remote), 1, 0) == 12);
	CHECK(memcmp(got, "remote words", 12) == 0);
	CHECK(call_kernel(NR_VM_READ, pid, long(&local), 1, long(&remote), 1, 1) == -EINVAL);

	/* Another user may not read this process. */
	pid_t other = fork();
	if (!other) {
		if (setuid(1000))
			_exit(70);
		iovec32 l = {got, 4}, r = {buffer, 4};
		_exit(call_kernel(NR_VM_READ, getppid(), long(&l), 1, long(&r), 1, 0) == -EPERM
			  ? 0
			  : 71);
	}
	int st = wait_status(other);
	CHECK(WIFEXITED(st) && WEXITSTATUS(st) == 0);
	CHECK(kill(pid, SIGKILL) == 0);
	st = wait_status(pid);
	CHECK(WIFSIGNALED(st));
	close(ready[0]);
	close(ready[1]);
}

/* The lines of a stack file ("[<0>] " and a code address each) or -errno: their count. */
long stack_lines(const char *path)
{
	static char text[4096];
	int fd = open(path, O_RDONLY);
	if (fd < 0)
		return -errno;
	ssize_t n = read(fd, text, sizeof(text) - 1);
	long err = n < 0 ? -errno : 0;
	close(fd);
	if (err)
		return err;
	text[n] = 0;
	long lines = 0;
	for (char *l = text; *l; lines++) {
		char *end = strchr(l, '\n');
		if (!end || strncmp(l, "[<0>] ", 6) || end - l <= 6)
			return -1000;
		/* Every entry is a real return address, never a null word. */
		if (!strncmp(l + 6, "0x0\n", 4))
			return -1001;
		l = end + 1;
	}
	return lines;
}

/* A sleeping child's kernel stack, the reader's own, and the refusal to another user. */
void stack_file()
{
	int go[2];
	CHECK(pipe(go) == 0);
	pid_t pid = fork();
	if (!pid) {
		char b;
		(void)!read(go[0], &b, 1);
		_exit(0);
	}
	timespec nap = {0, 20000000};
	(void)nanosleep(&nap, nullptr);
	char path[32];
	snprintf(path, sizeof(path), "/proc/%d/stack", pid);
	long lines = stack_lines(path);
	CHECK(lines >= 2 && lines <= 64);
	lines = stack_lines("/proc/self/stack");
	CHECK(lines >= 1 && lines <= 64);
	(void)!write(go[1], "g", 1);
	int st = wait_status(pid);
	CHECK(WIFEXITED(st) && WEXITSTATUS(st) == 0);
	close(go[0]);
	close(go[1]);

	/* Readable only with the administration capability, even for the task's owner. */
	pid = fork();
	if (!pid) {
		if (setuid(1000))
			_exit(70);
		_exit(stack_lines("/proc/self/stack") == -EACCES ? 0 : 71);
	}
	st = wait_status(pid);
	CHECK(WIFEXITED(st) && WEXITSTATUS(st) == 0);
}

/* Twenty single steps of a traced child: each stops it with SIGTRAP, none is a fault report. */
void single_steps()
{
	check::log_mark();
	pid_t pid = fork();
	if (!pid) {
		if (trace(TRACE_ME, 0, 0, 0))
			_exit(90);
		(void)kill(getpid(), SIGSTOP);
		volatile int n = 0;
		for (int k = 0; k < 100; k++)
			n = n + k;
		_exit(n == 4950 ? 0 : 91);
	}
	int st = wait_status(pid);
	CHECK(WIFSTOPPED(st) && WSTOPSIG(st) == SIGSTOP);
	int steps = 0;
	for (int k = 0; k < 20; k++) {
		if (trace(SINGLE_STEP, pid, 0, 0))
			break;
		st = wait_status(pid);
		if (!WIFSTOPPED(st) || WSTOPSIG(st) != SIGTRAP)
			break;
		steps++;
	}
	CHECK(steps == 20);
	CHECK(trace(CONT, pid, 0, 0) == 0);
	st = wait_status(pid);
	CHECK(WIFEXITED(st) && WEXITSTATUS(st) == 0);
	CHECK(!check::fault_reported(pid));
}

} // namespace

int main(int, char **, char **)
{
	stop_peek_poke_continue();
	attach_refusals();
	seize_checks();
	syscall_stops();
	peek_signals();
	tracee_dies_with_tracer();
	zombie_released_with_tracer();
	remote_reads();
	stack_file();
	single_steps();
	return check::finish("ptrace");
}
