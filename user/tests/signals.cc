/*
 * Signals: a handler runs and the interrupted code goes on after it; a
 * blocked signal waits and arrives when it is unblocked.
 */
#include <unistd.h>

#include "check.h"

namespace
{

constinit volatile int caught = 0;

void on_signal(int sig)
{
	caught = caught * 100 + sig;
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
	return check::finish("signals");
}
