/*
 * Signals: a handler runs and the interrupted code goes on after it; a
 * blocked signal waits and arrives when it is unblocked. A fault that a
 * handler catches leaves no fault report in the kernel log; one that kills
 * the process does.
 */
#include <unistd.h>

#include "check.h"
#include "kernel_log.h"

namespace
{

constinit volatile int caught = 0;

void on_signal(int sig)
{
	caught = caught * 100 + sig;
}

void on_fault(int sig)
{
	_exit(100 + sig);
}

void trap_instruction()
{
	asm volatile("trap");
}

void illegal_instruction()
{
	asm volatile(".long 0");
}

void null_store()
{
	*reinterpret_cast<volatile int *>(0) = 1;
}

constinit void (*volatile fault_body)() = nullptr;
constinit volatile int fault_signal = 0;

/* The child of a fault case, with a handler for its signal or without, and no core file. */
void fault_child()
{
	unsigned long no_core[2] = {0, 0};
	if (call_kernel(75, 4, long(no_core), 0, 0, 0, 0))
		_exit(1);
	if (fault_signal) {
		struct sigaction act = {};
		act.handler = reinterpret_cast<unsigned long>(on_fault);
		if (sigaction(fault_signal, &act, nullptr))
			_exit(2);
	}
	fault_body();
	_exit(3);
}

int run_fault_child(pid_t *pid)
{
	*pid = fork();
	if (!*pid)
		fault_child();
	int status = -1;
	return waitpid(*pid, &status, 0) == *pid ? status : -1;
}

void fault_reports()
{
	const struct {
		void (*body)();
		int sig;
		const char *report; /* the report of an uncaught one; none for page faults */
	} cases[] = {
	    {trap_instruction, SIGTRAP, "unhandled trap (5) at "},
	    {illegal_instruction, SIGILL, "illegal instruction (4) at "},
	    {null_store, SIGSEGV, nullptr},
	};
	for (const auto &c : cases) {
		fault_body = c.body;
		pid_t pid;
		check::log_mark();
		fault_signal = c.sig;
		int st = run_fault_child(&pid);
		CHECK(WIFEXITED(st) && WEXITSTATUS(st) == 100 + c.sig);
		CHECK(!check::fault_reported(pid));
		if (!c.report)
			continue;
		fault_signal = 0;
		st = run_fault_child(&pid);
		CHECK(WIFSIGNALED(st) && WTERMSIG(st) == c.sig);
		CHECK(check::fault_reported(pid, c.report));
	}
}

} // namespace

int main(int, char **, char **)
{
	struct sigaction act = {};
	act.handler = reinterpret_cast<unsigned long>(on_signal);
	CHECK(sigaction(SIGUSR1, &act, nullptr) == 0);
	CHECK(sigaction(SIGUSR2, &act, nullptr) == 0);
	struct sigaction old = {};
	CHECK(sigaction(SIGUSR1, nullptr, &old) == 0 && old.handler == act.handler);

	volatile int before = 1234;
	CHECK(kill(getpid(), SIGUSR1) == 0);
	CHECK(caught == SIGUSR1 && before == 1234);

	caught = 0;
	sigset_t block, was;
	sigemptyset(&block);
	sigaddset(&block, SIGUSR2);
	CHECK(sigprocmask(SIG_BLOCK, &block, &was) == 0);
	CHECK(kill(getpid(), SIGUSR2) == 0);
	CHECK(caught == 0);
	CHECK(sigprocmask(SIG_UNBLOCK, &block, nullptr) == 0);
	CHECK(caught == SIGUSR2);
	fault_reports();
	return check::finish("signals");
}
