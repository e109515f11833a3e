/*
 * Processes: fork, exit codes and the wait call 114 (WNOHANG while the
 * child runs, a child killed by a signal directly and through a process
 * handle, the 72-byte usage record), and the FP state a child inherits.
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

/* f1, f2 as a pair of singles and GQR3, as set before a fork and read after it. */
struct fp_state_words {
	double f1;
	float pair[2];
	unsigned gqr3;
};

/*
 * Loads the FP state from `in` and forks at once (call 2), so that it is
 * live in the unit at the fork; parent and child then store what they hold
 * into `out`. The paired-single forms are emitted as words (psq_l f2,8(r28)
 * and psq_st f2,8(r29), both through GQR0, which is 0 for plain floats).
 */
long fork_holding_fp_state(const fp_state_words *in, fp_state_words *out)
{
	register const fp_state_words *from __asm__("r28") = in;
	register fp_state_words *to __asm__("r29") = out;
	register long result __asm__("r3");
	__asm__ __volatile__("lfd 1, 0(28)\n"
			     ".long 0xe05c0008\n"
			     "lwz 0, 16(28)\n"
			     "mtspr 915, 0\n"
			     "li 0, 2\n"
			     "sc\n"
			     "stfd 1, 0(29)\n"
			     ".long 0xf05d0008\n"
			     "mfspr 0, 915\n"
			     "stw 0, 16(29)\n"
			     : "=r"(result)
			     : "b"(from), "b"(to)
			     : "r0", "r4", "r5", "r6", "r7", "r8", "r9", "r10", "r11", "r12", "cr0",
			       "ctr", "fr1", "fr2", "memory");
	return result;
}

void fork_keeps_fp_state()
{
	const fp_state_words set = {3.25, {1.5f, -2.25f}, 0x00070007};
	fp_state_words got = {};
	long pid = fork_holding_fp_state(&set, &got);
	if (!pid)
		_exit(memcmp(&got, &set, sizeof(set)) ? 1 : 0);
	CHECK(pid > 0 && !memcmp(&got, &set, sizeof(set)));
	int status = -1;
	CHECK(waitpid(pid_t(pid), &status, 0) == pid && WIFEXITED(status) &&
	      WEXITSTATUS(status) == 0);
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

	fork_keeps_fp_state();
	return check::finish("processes");
}
