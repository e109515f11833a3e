/*
 * Local stream and sequenced-packet sockets: socket pairs and
 * listen/connect/accept between processes, a large write that travels in
 * several buffers, out-of-band data (the mark, the urgent read, the
 * inline variant), the reset and broken-pipe cases of a closed peer, the
 * peer credentials on each side, record boundaries with truncation, and
 * what listen, accept, connect and shutdown refuse.
 */
#include <errno.h>
#include <sockets.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "check.h"
#include "local_sockets.h"

namespace
{

int sigpipes = 0;

void count_sigpipe(int)
{
	sigpipes++;
}

void on_usr1(int) {}

/* A receive waiting on an empty stream is interrupted by a handled signal. */
void interrupted()
{
	int sv[2];
	CHECK(socketpair(AF_UNIX, SOCK_STREAM, 0, sv) == 0);
	pid_t child = fork();
	if (!child) {
		signal_handler(SIGUSR1, reinterpret_cast<unsigned long>(on_usr1));
		char b;
		_exit(recv(sv[1], &b, 1, 0) == -1 && errno == EINTR ? 0 : 1);
	}
	local::sleep_ms(50);
	CHECK(kill(child, SIGUSR1) == 0);
	int status = 0;
	CHECK(waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0);
	close(sv[0]);
	close(sv[1]);
}

void pairs()
{
	int sv[2];
	CHECK(socketpair(AF_UNIX, SOCK_STREAM, 0, sv) == 0);
	CHECK(write(sv[0], "hello", 5) == 5 && write(sv[1], "back", 4) == 4);
	char buf[16] = {};
	CHECK(read(sv[1], buf, sizeof(buf)) == 5 && !memcmp(buf, "hello", 5));
	CHECK(read(sv[0], buf, sizeof(buf)) == 4 && !memcmp(buf, "back", 4));
	/* A pair is unnamed on both sides, and each side's peer credentials are the creator's. */
	char name[16];
	int len = sizeof(name);
	CHECK(getpeername(sv[0], name, &len) == 0 && len == 2);
	ucred c = {};
	unsigned clen = sizeof(c);
	CHECK(getsockopt(sv[1], SOL_SOCKET, SO_PEERCRED, &c, &clen) == 0 && clen == sizeof(c));
	CHECK(c.pid == getpid() && int(c.uid) == getuid() && int(c.gid) == local::getgid());
	/* Peeking leaves the bytes queued; with a peek offset, peeks step on. */
	CHECK(send(sv[0], "abcdef", 6, 0) == 6);
	CHECK(recv(sv[1], buf, 2, MSG_PEEK) == 2 && !memcmp(buf, "ab", 2));
	int zero = 0;
	CHECK(setsockopt(sv[1], SOL_SOCKET, 42, &zero, sizeof(zero)) == 0);
	CHECK(recv(sv[1], buf, 2, MSG_PEEK) == 2 && !memcmp(buf, "ab", 2));
	CHECK(recv(sv[1], buf, 2, MSG_PEEK) == 2 && !memcmp(buf, "cd", 2));
	CHECK(recv(sv[1], buf, sizeof(buf), 0) == 6 && !memcmp(buf, "abcdef", 6));
	/*
	 * Splicing the stream into a pipe: in order, part of a buffer leaving
	 * the rest queued; the splice's non-blocking flag is enough on a
	 * blocking socket with nothing queued.
	 */
	constexpr long NR_SPLICE = 283, SPLICE_NONBLOCK = 2;
	int p[2];
	CHECK(pipe(p) == 0 && send(sv[0], "spliced", 7, 0) == 7);
	CHECK(call_kernel(NR_SPLICE, sv[1], 0, p[1], 0, 4, 0) == 4);
	CHECK(call_kernel(NR_SPLICE, sv[1], 0, p[1], 0, 7, 0) == 3);
	CHECK(read(p[0], buf, sizeof(buf)) == 7 && !memcmp(buf, "spliced", 7));
	CHECK(call_kernel(NR_SPLICE, sv[1], 0, p[1], 0, 7, SPLICE_NONBLOCK) == -EAGAIN);
	/* And from a pipe into the stream: the pipe's pages go over as they are. */
	static char big[3 * 4096 + 100];
	for (unsigned k = 0; k < sizeof(big); k++)
		big[k] = char('a' + k % 23);
	CHECK(write(p[1], big, sizeof(big)) == ssize_t(sizeof(big)));
	CHECK(call_kernel(NR_SPLICE, p[0], 0, sv[0], 0, sizeof(big), 0) == long(sizeof(big)));
	static char back[sizeof(big)];
	size_t got = 0;
	for (ssize_t n;
	     got < sizeof(back) && (n = recv(sv[1], back + got, sizeof(back) - got, 0)) > 0;)
		got += size_t(n);
	CHECK(got == sizeof(big) && !memcmp(back, big, sizeof(big)));
	close(p[0]);
	close(p[1]);
	/* Unread bytes and the shutdown of one direction. */
	CHECK(send(sv[0], "abc", 3, 0) == 3);
	int n = -1;
	CHECK(ioctl(sv[1], SIOCINQ, &n) == 0 && n == 3);
	/* The sender's unsent memory stays charged until the peer reads. */
	CHECK(ioctl(sv[0], SIOCOUTQ, &n) == 0 && n > 3);
	CHECK(shutdown(sv[0], SHUT_WR) == 0);
	CHECK(recv(sv[1], buf, sizeof(buf), 0) == 3 && recv(sv[1], buf, sizeof(buf), 0) == 0);
	CHECK(ioctl(sv[0], SIOCOUTQ, &n) == 0 && n == 0);
	CHECK(shutdown(sv[0], 3) == -1 && errno == EINVAL);
	close(sv[0]);
	close(sv[1]);
}

/* The child's side of the connection test: connect, check the listener's credentials, send. */
void connecting_child()
{
	sockaddr_un a;
	int len = local::abstract_addr(&a, "stream-listener");
	int fd = socket(AF_UNIX, SOCK_STREAM, 0);
	if (connect(fd, &a, len) != 0)
		_exit(2);
	ucred c = {};
	unsigned clen = sizeof(c);
	if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &c, &clen) != 0 || c.pid != getppid())
		_exit(3);
	/* A write larger than one buffer: 300000 bytes of a known pattern. */
	static char big[300000];
	for (unsigned i = 0; i < sizeof(big); i++)
		big[i] = char(i * 7 + i / 251);
	size_t done = 0;
	while (done < sizeof(big)) {
		ssize_t n = write(fd, big + done, sizeof(big) - done);
		if (n <= 0)
			_exit(4);
		done += size_t(n);
	}
	close(fd);
	_exit(0);
}

void connections()
{
	sockaddr_un a;
	int len = local::abstract_addr(&a, "stream-listener");
	int srv = socket(AF_UNIX, SOCK_STREAM, 0);
	CHECK(listen(srv, 4) == -1 && errno == EINVAL); /* unnamed */
	CHECK(bind(srv, &a, len) == 0 && listen(srv, 4) == 0);
	pid_t child = fork();
	if (!child)
		connecting_child();
	int conn = accept4(srv, nullptr, nullptr, 0);
	if (!CHECK(conn >= 0))
		printf("  accept: errno %d\n", errno);
	ucred c = {};
	unsigned clen = sizeof(c);
	CHECK(getsockopt(conn, SOL_SOCKET, SO_PEERCRED, &c, &clen) == 0 && c.pid == child);
	int pidfd = -1;
	unsigned plen = sizeof(pidfd);
	CHECK(getsockopt(conn, SOL_SOCKET, SO_PEERPIDFD, &pidfd, &plen) == 0 && pidfd >= 0);
	close(pidfd);
	static char got[300000];
	size_t have = 0;
	ssize_t n;
	while (have < sizeof(got) && (n = read(conn, got + have, sizeof(got) - have)) > 0)
		have += size_t(n);
	bool same = have == sizeof(got);
	for (unsigned i = 0; same && i < sizeof(got); i++)
		same = got[i] == char(i * 7 + i / 251);
	CHECK(same);
	CHECK(read(conn, got, 1) == 0);
	int status = 0;
	if (!CHECK(waitpid(child, &status, 0) == child && WIFEXITED(status) &&
		   WEXITSTATUS(status) == 0))
		printf("  connecting child: status %#x\n", unsigned(status));
	close(conn);

	/* Backlog 1: the queue takes two connects, a third would wait. */
	CHECK(listen(srv, 1) == 0);
	int c1 = socket(AF_UNIX, SOCK_STREAM, 0), c2 = socket(AF_UNIX, SOCK_STREAM, 0);
	int c3 = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
	CHECK(connect(c1, &a, len) == 0 && connect(c2, &a, len) == 0);
	CHECK(connect(c3, &a, len) == -1 && errno == EAGAIN);
	/* Data sent before accept waits on the embryo. */
	CHECK(send(c1, "early", 5, 0) == 5);
	conn = accept4(srv, nullptr, nullptr, SOCK_NONBLOCK);
	char buf[16] = {};
	CHECK(conn >= 0 && recv(conn, buf, sizeof(buf), 0) == 5 && !memcmp(buf, "early", 5));
	/* With room in the queue again, a connected socket is refused as such. */
	CHECK(connect(c1, &a, len) == -1 && errno == EISCONN);
	close(conn);
	/* Releasing the listener resets the connection still queued to it. */
	close(srv);
	CHECK(recv(c2, buf, sizeof(buf), 0) == -1 && errno == ECONNRESET);
	close(c1);
	close(c2);
	close(c3);

	/* Backlog 0 takes one connect; a raised backlog wakes a connector waiting for room. */
	srv = socket(AF_UNIX, SOCK_STREAM, 0);
	CHECK(bind(srv, &a, len) == 0 && listen(srv, 0) == 0);
	c1 = socket(AF_UNIX, SOCK_STREAM, 0);
	CHECK(connect(c1, &a, len) == 0);
	pid_t waiter = fork();
	if (!waiter) {
		int fd = socket(AF_UNIX, SOCK_STREAM, 0);
		_exit(connect(fd, &a, len) == 0 ? 0 : 1);
	}
	local::sleep_ms(50);
	CHECK(waitpid(waiter, &status, WNOHANG) == 0);
	CHECK(listen(srv, 5) == 0);
	CHECK(waitpid(waiter, &status, 0) == waiter && WIFEXITED(status) &&
	      WEXITSTATUS(status) == 0);
	close(c1);
	close(srv);

	/* An empty non-blocking accept, and what datagram sockets refuse. */
	srv = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
	CHECK(bind(srv, &a, len) == 0 && listen(srv, 0) == 0);
	CHECK(accept4(srv, nullptr, nullptr, 0) == -1 && errno == EAGAIN);
	CHECK(shutdown(srv, SHUT_RD) == 0);
	int late = socket(AF_UNIX, SOCK_STREAM, 0);
	CHECK(connect(late, &a, len) == -1 && errno == ECONNREFUSED);
	close(late);
	close(srv);
	int dg = socket(AF_UNIX, SOCK_DGRAM, 0);
	CHECK(bind(dg, &a, 2) == 0);
	CHECK(listen(dg, 1) == -1 && errno == EOPNOTSUPP);
	CHECK(accept4(dg, nullptr, nullptr, 0) == -1 && errno == EOPNOTSUPP);
	close(dg);
}

void out_of_band()
{
	int sv[2];
	char buf[16] = {};
	CHECK(socketpair(AF_UNIX, SOCK_STREAM, 0, sv) == 0);
	CHECK(send(sv[0], "ab", 2, MSG_OOB) == 2 && send(sv[0], "cd", 2, 0) == 2);
	int mark = -1;
	CHECK(ioctl(sv[1], SIOCATMARK, &mark) == 0 && mark == 0);
	/* The normal read stops before the mark. */
	CHECK(recv(sv[1], buf, sizeof(buf), 0) == 1 && buf[0] == 'a');
	CHECK(ioctl(sv[1], SIOCATMARK, &mark) == 0 && mark == 1);
	CHECK(recv(sv[1], buf, 1, MSG_OOB) == 1 && buf[0] == 'b');
	CHECK(recv(sv[1], buf, 1, MSG_OOB) == -1 && errno == EINVAL);
	CHECK(recv(sv[1], buf, sizeof(buf), 0) == 2 && !memcmp(buf, "cd", 2));
	/* Closing with only the consumed marker queued: an orderly end, no reset. */
	CHECK(send(sv[0], "z", 1, MSG_OOB) == 1);
	CHECK(recv(sv[1], buf, 1, MSG_OOB) == 1 && buf[0] == 'z');
	close(sv[1]);
	CHECK(recv(sv[0], buf, sizeof(buf), 0) == 0);
	close(sv[0]);

	/* Inline: the byte is read in band, the urgent read refused. */
	CHECK(socketpair(AF_UNIX, SOCK_STREAM, 0, sv) == 0);
	int one = 1;
	CHECK(setsockopt(sv[1], SOL_SOCKET, SO_OOBINLINE, &one, sizeof(one)) == 0);
	CHECK(send(sv[0], "ab", 2, MSG_OOB) == 2);
	CHECK(recv(sv[1], buf, 1, MSG_OOB) == -1 && errno == EINVAL);
	CHECK(recv(sv[1], buf, sizeof(buf), 0) == 1 && buf[0] == 'a');
	CHECK(recv(sv[1], buf, sizeof(buf), 0) == 1 && buf[0] == 'b');
	CHECK(send(sv[0], "", 0, MSG_OOB) == -1 && errno == EOPNOTSUPP);
	/* Closing with unread data resets the peer. */
	CHECK(send(sv[0], "left", 4, 0) == 4);
	close(sv[1]);
	CHECK(recv(sv[0], buf, sizeof(buf), 0) == -1 && errno == ECONNRESET);
	close(sv[0]);
}

/* Option 84: the unread count with each receive; stream sockets only. */
void unread_count()
{
	int sv[2], one = 1;
	CHECK(socketpair(AF_UNIX, SOCK_STREAM, 0, sv) == 0);
	CHECK(setsockopt(sv[1], SOL_SOCKET, 84, &one, sizeof(one)) == 0);
	int two = 2;
	CHECK(setsockopt(sv[1], SOL_SOCKET, 84, &two, sizeof(two)) == -1 && errno == EINVAL);
	CHECK(send(sv[0], "hello", 5, 0) == 5);
	char buf[8];
	unsigned char control[CMSG_SPACE(sizeof(int))];
	iovec iov = {buf, 2};
	msghdr m = {};
	m.msg_iov = &iov;
	m.msg_iovlen = 1;
	m.msg_control = control;
	m.msg_controllen = sizeof(control);
	CHECK(recvmsg(sv[1], &m, 0) == 2);
	cmsghdr *c = CMSG_FIRSTHDR(&m);
	int left = -1;
	if (CHECK(c && c->cmsg_level == SOL_SOCKET && c->cmsg_type == 84))
		memcpy(&left, CMSG_DATA(c), sizeof(left));
	CHECK(left == 3);
	close(sv[0]);
	close(sv[1]);
	CHECK(socketpair(AF_UNIX, SOCK_DGRAM, 0, sv) == 0);
	CHECK(setsockopt(sv[1], SOL_SOCKET, 84, &one, sizeof(one)) == -1 && errno == ENOPROTOOPT);
	int mark;
	CHECK(ioctl(sv[1], SIOCATMARK, &mark) == -1 && errno == EOPNOTSUPP);
	close(sv[0]);
	close(sv[1]);
}

void broken_pipe()
{
	struct sigaction act = {};
	act.handler = reinterpret_cast<unsigned long>(count_sigpipe);
	CHECK(sigaction(SIGPIPE, &act, nullptr) == 0);
	int sv[2];
	CHECK(socketpair(AF_UNIX, SOCK_STREAM, 0, sv) == 0);
	close(sv[1]);
	CHECK(send(sv[0], "x", 1, 0) == -1 && errno == EPIPE && sigpipes == 1);
	CHECK(send(sv[0], "x", 1, MSG_NOSIGNAL) == -1 && errno == EPIPE && sigpipes == 1);
	close(sv[0]);
	/* After one's own send shutdown as well. */
	CHECK(socketpair(AF_UNIX, SOCK_STREAM, 0, sv) == 0);
	CHECK(shutdown(sv[0], SHUT_WR) == 0);
	CHECK(write(sv[0], "x", 1) == -1 && errno == EPIPE && sigpipes == 2);
	close(sv[0]);
	close(sv[1]);
	act.handler = SIG_DFL;
	CHECK(sigaction(SIGPIPE, &act, nullptr) == 0);
}

void records()
{
	int sv[2];
	CHECK(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, sv) == 0);
	CHECK(send(sv[0], "hello", 5, 0) == 5 && send(sv[0], "world!", 6, 0) == 6 &&
	      send(sv[0], "tail", 4, 0) == 4);
	char buf[16] = {};
	CHECK(recv(sv[1], buf, sizeof(buf), 0) == 5 && !memcmp(buf, "hello", 5));
	iovec iov = {buf, 3};
	msghdr m = {};
	m.msg_iov = &iov;
	m.msg_iovlen = 1;
	CHECK(recvmsg(sv[1], &m, 0) == 3 && (m.msg_flags & MSG_TRUNC) && !memcmp(buf, "wor", 3));
	/* With MSG_TRUNC in the call the whole record's length comes back. */
	CHECK(recv(sv[1], buf, 2, MSG_TRUNC) == 4);
	close(sv[0]);
	CHECK(recv(sv[1], buf, sizeof(buf), 0) == 0);
	close(sv[1]);
	/* A sequenced-packet listener keeps boundaries across a connection too. */
	sockaddr_un a;
	int len = local::abstract_addr(&a, "seq-listener");
	int srv = socket(AF_UNIX, SOCK_SEQPACKET, 0);
	CHECK(bind(srv, &a, len) == 0 && listen(srv, 2) == 0);
	int cl = socket(AF_UNIX, SOCK_SEQPACKET, 0);
	CHECK(send(cl, "x", 1, 0) == -1 && errno == ENOTCONN);
	CHECK(connect(cl, &a, len) == 0);
	int conn = accept4(srv, nullptr, nullptr, 0);
	CHECK(send(cl, "one", 3, 0) == 3 && send(cl, "two", 3, 0) == 3);
	CHECK(recv(conn, buf, sizeof(buf), 0) == 3 && recv(conn, buf, sizeof(buf), 0) == 3 &&
	      !memcmp(buf, "two", 3));
	close(conn);
	close(cl);
	close(srv);
}

} // namespace

int main(int, char **, char **)
{
	pairs();
	connections();
	out_of_band();
	unread_count();
	interrupted();
	broken_pipe();
	records();
	return check::finish("unix_stream");
}
