/*
 * Pipes between processes: a reader that sleeps until a child writes, a
 * writer that blocks on a full pipe until the reader drains it, end of
 * file once every writer is gone, SIGPIPE and EPIPE without readers, and
 * the non-blocking, close-on-exec and size controls.
 */
#include <errno.h>
#include <string.h>
#include <unistd.h>

#include "check.h"

namespace
{

constexpr size_t BIG = 200000;
int fds[2];

void sleep_ms(long ms)
{
	timespec t = {ms / 1000, (ms % 1000) * 1000000};
	while (nanosleep(&t, &t) < 0 && errno == EINTR) {
	}
}

char pattern_at(size_t k)
{
	return char('a' + k % 23);
}

/* The child's side of the first two checks: a late message, then a large write. */
void writer_child()
{
	close(fds[0]);
	sleep_ms(20);
	if (write(fds[1], "ping", 4) != 4)
		_exit(1);
	static char big[BIG];
	for (size_t k = 0; k < BIG; k++)
		big[k] = pattern_at(k);
	if (write(fds[1], big, BIG) != ssize_t(BIG))
		_exit(2);
}

void write_to_closed_pipe()
{
	(void)write(fds[1], "x", 1);
}

} // namespace

int main(int, char **, char **)
{
	CHECK(pipe(fds) == 0);
	pid_t pid = fork();
	if (!pid) {
		writer_child();
		_exit(0);
	}
	CHECK(close(fds[1]) == 0);
	char buf[4096];
	CHECK(read(fds[0], buf, sizeof(buf)) == 4 && !memcmp(buf, "ping", 4));
	/* The child blocks on the full pipe until this side drains it. */
	size_t got = 0;
	bool same = true;
	for (;;) {
		ssize_t n = read(fds[0], buf, sizeof(buf));
		if (n <= 0)
			break;
		for (ssize_t k = 0; k < n; k++)
			same = same && buf[k] == pattern_at(got + size_t(k));
		got += size_t(n);
	}
	CHECK(got == BIG && same);
	int status = -1;
	CHECK(waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0);
	CHECK(read(fds[0], buf, sizeof(buf)) == 0);
	close(fds[0]);

	/* No reader: SIGPIPE ends a writer, or EPIPE when it is ignored. */
	CHECK(pipe(fds) == 0);
	close(fds[0]);
	CHECK(check::dies_of(write_to_closed_pipe, SIGPIPE));
	struct sigaction ignore = {};
	ignore.handler = SIG_IGN;
	CHECK(sigaction(SIGPIPE, &ignore, nullptr) == 0);
	CHECK(write(fds[1], "x", 1) == -1 && errno == EPIPE);
	close(fds[1]);

	CHECK(pipe2(fds, O_NONBLOCK | O_CLOEXEC) == 0);
	CHECK(read(fds[0], buf, 1) == -1 && errno == EAGAIN);
	CHECK(fcntl(fds[0], F_GETFD, 0) == FD_CLOEXEC);
	CHECK(fcntl(fds[1], F_GETPIPE_SZ, 0) == 65536);
	CHECK(fcntl(fds[1], F_SETPIPE_SZ, 5000) == 8192);
	close(fds[0]);
	close(fds[1]);
	return check::finish("pipes");
}
