/*
 * Process control (call 171) from user space: the parent-death signal,
 * the thread name, no-new-privileges across fork and exec, the
 * memory-error kill policy, timer slack on a real-time thread, the
 * write-execute denial, the saved auxiliary vector, secure computing's
 * refusals, a filter and strict mode, and the options the capability module serves.
 * Run with "nnp" as its argument it exits with option 39's answer.
 */
#include <errno.h>
#include <string.h>
#include <unistd.h>

#include "check.h"

namespace
{

constexpr long NR_PRCTL = 171;

long ctl(long option, long a2 = 0, long a3 = 0, long a4 = 0, long a5 = 0)
{
	return call_kernel(NR_PRCTL, option, a2, a3, a4, a5, 0);
}

int in_child(int (*body)())
{
	pid_t pid = fork();
	if (!pid)
		_exit(body());
	int st = -1;
	if (waitpid(pid, &st, 0) != pid || !WIFEXITED(st))
		return -1;
	return WEXITSTATUS(st);
}

void parent_death_signal_and_name()
{
	CHECK(ctl(1, 65) == -EINVAL);
	CHECK(ctl(1, SIGUSR1) == 0);
	int sig = 0;
	CHECK(ctl(2, long(&sig)) == 0);
	CHECK(sig == SIGUSR1);
	CHECK(ctl(1, 0) == 0);

	char name[16];
	memset(name, 'x', sizeof(name));
	CHECK(ctl(15, long("abcdefghijklmnopqrst")) == 0);
	CHECK(ctl(16, long(name)) == 0);
	CHECK(memcmp(name, "abcdefghijklmno", 16) == 0);
	CHECK(ctl(15, long("prctl")) == 0);
}

int nnp_after_exec()
{
	if (ctl(38, 0) != -EINVAL)
		return 10;
	if (ctl(38, 1) != 0 || ctl(39) != 1)
		return 11;
	pid_t pid = fork();
	if (!pid) {
		char arg0[] = "/tests/prctl", arg1[] = "nnp";
		char *argv[] = {arg0, arg1, nullptr};
		char *envp[] = {nullptr};
		(void)execve(arg0, argv, envp);
		_exit(12);
	}
	int st = -1;
	if (waitpid(pid, &st, 0) != pid)
		return 13;
	return WIFEXITED(st) ? WEXITSTATUS(st) : 14;
}

int memory_error_policy()
{
	if (ctl(34) != 2)
		return 20;
	if (ctl(33, 1, 7) != -EINVAL)
		return 21;
	/* The set mark stays from the refused call; the late policy reads 0. */
	if (ctl(34) != 0)
		return 22;
	if (ctl(33, 1, 1) != 0 || ctl(34) != 1)
		return 23;
	if (ctl(33, 0, 0) != 0 || ctl(34) != 2 || ctl(34, 1) != -EINVAL)
		return 24;
	return 0;
}

int slack_on_fifo()
{
	sched_param p = {1};
	if (sched_setscheduler(0, SCHED_FIFO, &p))
		return 30;
	/* The policy change itself set the slack (to none); the option leaves it so. */
	long before = ctl(30);
	if (ctl(29, 123456) != 0)
		return 31;
	return ctl(30) == before ? 0 : 32;
}

int write_exec_denial()
{
	if (ctl(66) != 0)
		return 40;
	if (ctl(65, 2) != -EINVAL || ctl(65, 4) != -EINVAL)
		return 41;
	if (ctl(65, 1) != 0 || ctl(66) != 1)
		return 42;
	return ctl(65, 0) == -EPERM ? 0 : 43;
}

struct filter_insn {
	uint16_t code;
	uint8_t jt, jf;
	uint32_t k;
};
struct filter_program {
	uint16_t len;
	uint16_t pad;
	const filter_insn *insns;
};

const filter_insn allow_all[] = {{0x06, 0, 0, 0x7fff0000}};

int seccomp_refusals()
{
	filter_program none = {0, 0, allow_all};
	if (ctl(22, 2, long(&none)) != -EINVAL)
		return 50;
	filter_program one = {1, 0, allow_all};
	if (setuid(1000))
		return 51;
	if (ctl(22, 2, long(&one)) != -EACCES)
		return 52;
	/* With no-new-privileges the same caller may. */
	if (ctl(38, 1) != 0 || ctl(22, 2, long(&one)) != 0)
		return 53;
	if (ctl(21) != 2 || ctl(22, 1) != -EINVAL || ctl(22, 3) != -EINVAL)
		return 54;
	return getpid() > 0 ? 0 : 55;
}

/* A filter attached through the process-control path fails getpid with EPERM. */
int seccomp_restrictive_filter()
{
	const filter_insn deny_getpid[] = {
	    {0x20, 0, 0, 0}, {0x15, 0, 1, 20}, {0x06, 0, 0, 0x00050001}, {0x06, 0, 0, 0x7fff0000}};
	filter_program prog = {4, 0, deny_getpid};
	if (ctl(38, 1) != 0)
		return 60;
	if (ctl(22, 2, long(&prog)) != 0)
		return 61;
	return ctl(21) == 2 && call_kernel(20, 0, 0, 0, 0, 0, 0) == -EPERM ? 0 : 62;
}

/*
 * Strict mode: read, write and exit (call 1, not exit_group) run; any
 * other call ends the thread with SIGKILL. The child ends with status 5
 * after the allowed calls, or makes getpid first when asked to.
 */
int strict_mode_status(bool call_getpid)
{
	int fds[2];
	if (pipe(fds))
		return -1;
	pid_t pid = fork();
	if (!pid) {
		char c = 'x';
		if (ctl(22, 1) != 0)
			call_kernel(1, 70, 0, 0, 0, 0, 0);
		if (write(fds[1], &c, 1) != 1 || read(fds[0], &c, 1) != 1 || c != 'x')
			call_kernel(1, 71, 0, 0, 0, 0, 0);
		if (call_getpid)
			call_kernel(20, 0, 0, 0, 0, 0, 0);
		call_kernel(1, 5, 0, 0, 0, 0, 0);
	}
	close(fds[0]);
	close(fds[1]);
	int st = -1;
	if (waitpid(pid, &st, 0) != pid)
		return -1;
	return WIFSIGNALED(st) ? WTERMSIG(st) : 100 + WEXITSTATUS(st);
}

} // namespace

int main(int argc, char **argv, char **)
{
	if (argc > 1 && !strcmp(argv[1], "nnp"))
		return int(ctl(39));
	parent_death_signal_and_name();
	CHECK(in_child(nnp_after_exec) == 1);
	CHECK(in_child(memory_error_policy) == 0);
	int slack = in_child(slack_on_fifo);
	if (!CHECK(slack == 0))
		printf("slack on a real-time thread: step %d\n", slack);
	CHECK(in_child(write_exec_denial) == 0);
	CHECK(in_child(seccomp_refusals) == 0);
	CHECK(in_child(seccomp_restrictive_filter) == 0);
	int allowed = strict_mode_status(false), killed = strict_mode_status(true);
	if (!CHECK(allowed == 105 && killed == SIGKILL))
		printf("strict mode: statuses %d and %d\n", allowed, killed);
	CHECK(ctl(0x41555856, 0, 0) == 320);
	uint32_t auxv[80];
	CHECK(ctl(0x41555856, long(auxv), sizeof(auxv)) == 320);
	CHECK(auxv[0] != 0);
	CHECK(ctl(0x41555856, long(auxv), 8, 1) == -EINVAL);
	/* The capability module serves its options first; unknown ones nobody serves. */
	CHECK(ctl(7) == 0);
	CHECK(ctl(1000) == -EINVAL);
	CHECK(ctl(78, 2) == 0);
	CHECK(ctl(79) == -524);
	CHECK(ctl(14, 1) == -EINVAL);
	CHECK(ctl(13) == 0);
	return check::finish("prctl");
}
