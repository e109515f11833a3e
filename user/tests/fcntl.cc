/*
 * File control: which status flags F_SETFL changes, the owner as a
 * process group, signal-driven I/O on a pipe with a queued real-time
 * signal or plain SIGIO, the duplicate query, path-only descriptors and
 * the 64-bit lock commands that only fcntl64 knows.
 */
#include <errno.h>
#include <string.h>
#include <unistd.h>

#include "check.h"

namespace
{

constexpr int SIGIO_NUMBER = 29, SIGRTMIN_NUMBER = 34;
constexpr long CALL_SIGTIMEDWAIT = 176;

constinit volatile int sigio_count = 0;

void on_sigio(int)
{
	sigio_count = sigio_count + 1;
}

void status_flags()
{
	int fd = open("/fcntl-file", O_CREAT | O_RDWR, 0644);
	CHECK(fd >= 0);
	int was = fcntl(fd, F_GETFL, 0);
	CHECK((was & 3) == O_RDWR && !(was & O_APPEND));
	CHECK(fcntl(fd, F_SETFL, O_APPEND | O_WRONLY | O_CREAT) == 0);
	int now = fcntl(fd, F_GETFL, 0);
	CHECK((now & O_APPEND) && (now & 3) == O_RDWR && !(now & O_CREAT));
	CHECK(fcntl(fd, F_SETFL, 0) == 0 && !(fcntl(fd, F_GETFL, 0) & O_APPEND));

	/* The query: 1 for a duplicate, 0 for another open of the same file. */
	int dup = fcntl(fd, F_DUPFD, 10);
	int other = open("/fcntl-file", O_RDONLY);
	CHECK(fcntl(fd, F_DUPFD_QUERY, dup) == 1);
	CHECK(fcntl(fd, F_DUPFD_QUERY, other) == 0);
	CHECK(fcntl(fd, F_DUPFD_QUERY, 77) == -1 && errno == EBADF);

	/* fcntl (55) does not know the 64-bit lock records; fcntl64 reads them (a read lock). */
	char lock[32] = {};
	CHECK(fcntl(fd, F_OFD_SETLK, long(reinterpret_cast<unsigned long>(lock))) == -1 &&
	      errno == EINVAL);
	CHECK(call_kernel(CALL_FCNTL64, fd, F_OFD_SETLK,
			  long(reinterpret_cast<unsigned long>(lock)), 0, 0, 0) == 0);
	CHECK(fcntl(fd, 999, 0) == -1 && errno == EINVAL);
	close(other);
	close(dup);
	close(fd);
	CHECK(unlink("/fcntl-file") == 0);
}

void owners()
{
	int fds[2];
	CHECK(pipe(fds) == 0);
	CHECK(fcntl(fds[0], F_SETOWN, -1) == 0);
	errno = 1234;
	CHECK(fcntl(fds[0], F_GETOWN, 0) == -1);
	CHECK(errno == 1234);
	CHECK(fcntl(fds[0], F_SETSIG, 65) == -1 && errno == EINVAL);
	CHECK(fcntl(fds[0], F_SETSIG, -1) == -1 && errno == EINVAL);
	close(fds[0]);
	close(fds[1]);
}

/* The queued signal's information: number, code, band and descriptor. */
struct signal_record {
	int signo, err, code;
	int band, fd;
	int rest[27];
};
static_assert(sizeof(signal_record) == 128);

void signal_driven_io()
{
	int fds[2];
	CHECK(pipe(fds) == 0);
	int rd = fds[0];
	CHECK(fcntl(rd, F_SETOWN, getpid()) == 0);
	CHECK(fcntl(rd, F_SETFL, O_ASYNC | O_NONBLOCK) == 0);
	CHECK(fcntl(rd, F_GETFL, 0) & O_ASYNC);

	/* A real-time signal, blocked, is queued with the descriptor and the band of input. */
	CHECK(fcntl(rd, F_SETSIG, SIGRTMIN_NUMBER) == 0);
	CHECK(fcntl(rd, F_GETSIG, 0) == SIGRTMIN_NUMBER);
	sigset_t rt;
	sigemptyset(&rt);
	sigaddset(&rt, SIGRTMIN_NUMBER);
	CHECK(sigprocmask(SIG_BLOCK, &rt, nullptr) == 0);
	CHECK(write(fds[1], "x", 1) == 1);
	signal_record info = {};
	timespec none = {0, 0};
	long got = call_kernel(CALL_SIGTIMEDWAIT, long(reinterpret_cast<unsigned long>(&rt)),
			       long(reinterpret_cast<unsigned long>(&info)),
			       long(reinterpret_cast<unsigned long>(&none)), 8, 0, 0);
	CHECK(got == SIGRTMIN_NUMBER);
	CHECK(info.signo == SIGRTMIN_NUMBER && info.fd == rd && info.band == 0x41);
	CHECK(info.code == 1); /* the input reason */
	char c;
	CHECK(read(rd, &c, 1) == 1);

	/* Signal 0: plain SIGIO. */
	struct sigaction act = {};
	act.handler = reinterpret_cast<unsigned long>(on_sigio);
	CHECK(sigaction(SIGIO_NUMBER, &act, nullptr) == 0);
	CHECK(fcntl(rd, F_SETSIG, 0) == 0);
	sigio_count = 0;
	CHECK(write(fds[1], "y", 1) == 1);
	CHECK(sigio_count == 1);
	close(fds[0]);
	close(fds[1]);
}

void path_only()
{
	int fd = open("/", O_PATH);
	CHECK(fd >= 0);
	CHECK((fcntl(fd, F_GETFL, 0) & O_PATH) != 0);
	CHECK(fcntl(fd, F_SETFL, O_NONBLOCK) == -1 && errno == EBADF);
	CHECK(fcntl(fd, F_SETOWN, getpid()) == -1 && errno == EBADF);
	close(fd);
}

} // namespace

int main(int, char **, char **)
{
	status_flags();
	owners();
	signal_driven_io();
	path_only();
	return check::finish("fcntl");
}
