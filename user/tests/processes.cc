/*
 * Processes: fork, exit codes and the wait call 114 (WNOHANG while the
 * child runs, a child killed by a signal directly and through a process
 * handle, the 72-byte usage record).
 */
#include <errno.h>
#include <string.h>
#include <unistd.h>

#include "check.h"

namespace
{

void sleep_ms(long ms)
{
	timespec t = {ms / 1000, (ms % 1000) * 1000000};
	while (nanosleep(&t, &t) < 0 && errno == EINTR) {
	}
}

} // namespace

int main(int, char **, char **)
{
	pid_t self = getpid();
	pid_t pid = fork();
	if (!pid)
		_exit(getppid() == self ? 42 : 1);
	CHECK(pid > 0 && pid != self);
	int status = -1;
	rusage usage;
	memset(&usage, 0xff, sizeof(usage));
	CHECK(wait4(pid, &status, 0, &usage) == pid);
	CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 42);
	/* Every field written: times and counts, none left as the 0xff fill. */
	bool filled = true;
	const auto *words = reinterpret_cast<const unsigned long *>(&usage);
	for (unsigned k = 0; k < sizeof(usage) / 4; k++)
		filled = filled && words[k] != ~0ul;
	CHECK(filled);
	CHECK(usage.ru_utime.tv_usec < 1000000 && usage.ru_stime.tv_usec < 1000000);

	/* WNOHANG while the child still runs, then the real wait. */
	pid = fork();
	if (!pid) {
		sleep_ms(50);
		_exit(3);
	}
	CHECK(wait4(pid, &status, WNOHANG, nullptr) == 0);
	CHECK(wait4(pid, &status, 0, nullptr) == pid && WEXITSTATUS(status) == 3);

	/* A child killed by a signal. */
	pid = fork();
	if (!pid) {
		for (;;)
			sleep_ms(1000);
	}
	CHECK(kill(pid, SIGTERM) == 0);
	CHECK(wait4(pid, &status, 0, nullptr) == pid);
	CHECK(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);

	/* The same through a process handle, which then names nobody. */
	pid = fork();
	if (!pid) {
		for (;;)
			sleep_ms(1000);
	}
	int handle = pidfd_open(pid, 0);
	CHECK(handle >= 0 && fcntl(handle, F_GETFD, 0) == FD_CLOEXEC);
	errno = 0;
	CHECK(pidfd_send_signal(handle, SIGKILL, nullptr, 3) == -1 && errno == EINVAL);
	CHECK(pidfd_send_signal(handle, SIGKILL, nullptr, 0) == 0);
	CHECK(wait4(pid, &status, 0, nullptr) == pid);
	CHECK(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
	errno = 0;
	CHECK(pidfd_send_signal(handle, SIGTERM, nullptr, 0) == -1 && errno == ESRCH);
	CHECK(close(handle) == 0);

	/* No children left. */
	errno = 0;
	CHECK(wait4(-1, &status, 0, nullptr) == -1 && errno == ECHILD);
	return check::finish("processes");
}
