/*
 * Local datagram sockets: connected and unconnected sends with the
 * sender's name, the receiver's queue limit (sleeping and non-blocking
 * senders, poll on a sender woken when its peer drains), sends to a peer
 * that has gone, the max_dgram_qlen setting, truncation, sizes and flags
 * that sends refuse, and a socket connected to itself.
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

constexpr const char *QLEN = "/proc/sys/net/unix/max_dgram_qlen";

void sends()
{
	sockaddr_un a, from;
	int len = local::abstract_addr(&a, "dgram-server");
	int srv = socket(AF_UNIX, SOCK_DGRAM, 0);
	CHECK(bind(srv, &a, len) == 0);
	int cl = socket(AF_UNIX, SOCK_DGRAM, 0);
	CHECK(send(cl, "x", 1, 0) == -1 && errno == ENOTCONN);
	/* Unconnected, from an unnamed socket: no sender name comes back. */
	CHECK(sendto(cl, "one", 3, 0, &a, len) == 3);
	char buf[32] = {};
	int from_len = sizeof(from);
	CHECK(recvfrom(srv, buf, sizeof(buf), 0, &from, &from_len) == 3 && from_len == 0);
	/* A sender that passes credentials is named automatically on its first send. */
	int named = socket(AF_UNIX, SOCK_DGRAM, 0), one = 1;
	CHECK(setsockopt(named, SOL_SOCKET, SO_PASSCRED, &one, sizeof(one)) == 0);
	CHECK(sendto(named, "p", 1, 0, &a, len) == 1);
	char own[32];
	int own_len = sizeof(own);
	CHECK(getsockname(named, own, &own_len) == 0 && own_len == 8);
	from_len = sizeof(from);
	CHECK(recvfrom(srv, buf, sizeof(buf), 0, &from, &from_len) == 1 && from_len == 8 &&
	      !memcmp(&from, own, 8));
	close(named);
	/* Connected, from a named socket. */
	sockaddr_un me;
	int me_len = local::abstract_addr(&me, "dgram-client");
	CHECK(bind(cl, &me, me_len) == 0 && connect(cl, &a, len) == 0);
	CHECK(send(cl, "two", 3, 0) == 3);
	from_len = sizeof(from);
	CHECK(recvfrom(srv, buf, sizeof(buf), 0, &from, &from_len) == 3 && from_len == me_len &&
	      !memcmp(from.sun_path, me.sun_path, size_t(me_len - 2)));
	/* Receive time stamps: the message carries the time it was queued. */
	CHECK(setsockopt(srv, SOL_SOCKET, 29, &one, sizeof(one)) == 0);
	CHECK(send(cl, "t", 1, 0) == 1);
	{
		unsigned char control[CMSG_SPACE(8)];
		iovec tiov = {buf, sizeof(buf)};
		msghdr tm = {};
		tm.msg_iov = &tiov;
		tm.msg_iovlen = 1;
		tm.msg_control = control;
		tm.msg_controllen = sizeof(control);
		CHECK(recvmsg(srv, &tm, 0) == 1);
		cmsghdr *c = CMSG_FIRSTHDR(&tm);
		long stamp[2] = {};
		if (CHECK(c && c->cmsg_level == SOL_SOCKET && c->cmsg_type == 29))
			memcpy(stamp, CMSG_DATA(c), sizeof(stamp));
		CHECK(stamp[0] > 0 || stamp[1] > 0);
	}
	int off = 0;
	CHECK(setsockopt(srv, SOL_SOCKET, 29, &off, sizeof(off)) == 0);
	/* Truncation and the length of the next message. */
	CHECK(send(cl, "longer message", 14, 0) == 14);
	int n = -1;
	CHECK(ioctl(srv, SIOCINQ, &n) == 0 && n == 14);
	iovec iov = {buf, 6};
	msghdr m = {};
	m.msg_iov = &iov;
	m.msg_iovlen = 1;
	CHECK(recvmsg(srv, &m, 0) == 6 && (m.msg_flags & MSG_TRUNC) && !memcmp(buf, "longer", 6));
	CHECK(recv(srv, buf, sizeof(buf), MSG_DONTWAIT) == -1 && errno == EAGAIN);
	/* A message larger than the send buffer, and out-of-band data, are refused. */
	int sndbuf = 0;
	unsigned optlen = sizeof(sndbuf);
	CHECK(getsockopt(cl, SOL_SOCKET, SO_SNDBUF, &sndbuf, &optlen) == 0 && sndbuf > 64);
	static char big[300000];
	CHECK(size_t(sndbuf) < sizeof(big));
	CHECK(send(cl, big, size_t(sndbuf), 0) == -1 && errno == EMSGSIZE);
	CHECK(send(cl, "x", 1, MSG_OOB) == -1 && errno == EOPNOTSUPP);
	/* A large message within the limit travels whole (linear and paged parts). */
	size_t large = 80000 < size_t(sndbuf) - 64 ? 80000 : size_t(sndbuf) - 64;
	for (size_t i = 0; i < large; i++)
		big[i] = char(i % 253);
	CHECK(send(cl, big, large, 0) == ssize_t(large));
	static char got[300000];
	CHECK(recv(srv, got, sizeof(got), 0) == ssize_t(large) && !memcmp(got, big, large));
	/* Another sender cannot reach a socket connected elsewhere. */
	CHECK(connect(srv, &me, me_len) == 0);
	int third = socket(AF_UNIX, SOCK_DGRAM, 0);
	CHECK(sendto(third, "x", 1, 0, &a, len) == -1 && errno == EPERM);
	/* A connected peer that goes away: refused, and the socket is disconnected. */
	close(srv);
	CHECK(send(cl, "x", 1, 0) == -1 && errno == ECONNREFUSED);
	CHECK(send(cl, "x", 1, 0) == -1 && errno == ENOTCONN);
	CHECK(sendto(third, "x", 1, 0, &a, len) == -1 && errno == ECONNREFUSED);
	close(third);
	close(cl);
}

/* Reconnecting drops what the old peer sent and resets it; family 0 disconnects. */
void reconnects()
{
	sockaddr_un a1, a2, a3;
	int l1 = local::abstract_addr(&a1, "dg-one"), l2 = local::abstract_addr(&a2, "dg-two"),
	    l3 = local::abstract_addr(&a3, "dg-three");
	int s1 = socket(AF_UNIX, SOCK_DGRAM, 0), s2 = socket(AF_UNIX, SOCK_DGRAM, 0),
	    s3 = socket(AF_UNIX, SOCK_DGRAM, 0);
	CHECK(bind(s1, &a1, l1) == 0 && bind(s2, &a2, l2) == 0 && bind(s3, &a3, l3) == 0);
	CHECK(connect(s1, &a2, l2) == 0 && connect(s2, &a1, l1) == 0);
	CHECK(send(s2, "old", 3, 0) == 3);
	CHECK(connect(s1, &a3, l3) == 0);
	char buf[8];
	CHECK(recv(s1, buf, sizeof(buf), MSG_DONTWAIT) == -1 && errno == EAGAIN);
	CHECK(recv(s2, buf, sizeof(buf), MSG_DONTWAIT) == -1 && errno == ECONNRESET);
	CHECK(send(s1, "new", 3, 0) == 3 && recv(s3, buf, sizeof(buf), 0) == 3);
	sockaddr_un none = {};
	CHECK(connect(s1, &none, 2) == 0);
	CHECK(send(s1, "x", 1, 0) == -1 && errno == ENOTCONN);
	CHECK(connect(s1, &none, 1) == -1 && errno == EINVAL);
	close(s1);
	close(s2);
	close(s3);
}

/* Sends until the receiver is full: the number sent. */
int fill(int fd)
{
	int sent = 0;
	while (send(fd, "m", 1, MSG_DONTWAIT) == 1)
		sent++;
	return errno == EAGAIN ? sent : -sent - 1;
}

void queue_limit()
{
	sockaddr_un a;
	int len = local::abstract_addr(&a, "dgram-full");
	int srv = socket(AF_UNIX, SOCK_DGRAM, 0);
	CHECK(bind(srv, &a, len) == 0);
	int cl = socket(AF_UNIX, SOCK_DGRAM, 0);
	CHECK(connect(cl, &a, len) == 0);
	/* The queue is full when it holds more than 10. */
	CHECK(fill(cl) == 11);
	pollfd p = {cl, POLLOUT, 0};
	CHECK(poll(&p, 1, 0) == 0);
	/* A blocking sender waits until the receiver reads. */
	pid_t child = fork();
	if (!child)
		_exit(send(cl, "b", 1, 0) == 1 ? 0 : 1);
	local::sleep_ms(50);
	int status = 0;
	CHECK(waitpid(child, &status, WNOHANG) == 0);
	char buf[4];
	CHECK(recv(srv, buf, sizeof(buf), 0) == 1);
	CHECK(waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0);
	/* The poller of the sender is woken when the receiver drains one (the relay). */
	child = fork();
	if (!child) {
		pollfd q = {cl, POLLOUT, 0};
		_exit(poll(&q, 1, 5000) == 1 && (q.revents & POLLOUT) ? 0 : 1);
	}
	local::sleep_ms(50);
	CHECK(waitpid(child, &status, WNOHANG) == 0);
	CHECK(recv(srv, buf, sizeof(buf), 0) == 1);
	CHECK(waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0);
	p.revents = 0;
	CHECK(poll(&p, 1, 0) == 1 && (p.revents & POLLOUT));
	close(cl);
	close(srv);

	/* A socket connected to itself is never refused for a full queue. */
	int self = socket(AF_UNIX, SOCK_DGRAM, 0);
	CHECK(bind(self, &a, len) == 0 && connect(self, &a, len) == 0);
	bool all = true;
	for (int i = 0; i < 20; i++)
		all = all && send(self, "s", 1, MSG_DONTWAIT) == 1;
	CHECK(all);
	CHECK(recv(self, buf, sizeof(buf), 0) == 1);
	close(self);
}

void setting()
{
	CHECK(!strcmp(check::file_text(QLEN), "10\n"));
	CHECK(check::write_errno(QLEN, "-1") == EINVAL);
	CHECK(check::write_text(QLEN, "3"));
	sockaddr_un a;
	int len = local::abstract_addr(&a, "dgram-three");
	int srv = socket(AF_UNIX, SOCK_DGRAM, 0);
	CHECK(bind(srv, &a, len) == 0);
	int cl = socket(AF_UNIX, SOCK_DGRAM, 0);
	CHECK(connect(cl, &a, len) == 0);
	CHECK(fill(cl) == 4);
	CHECK(check::write_text(QLEN, "10"));
	/* Sockets keep the limit they were made with. */
	CHECK(fill(cl) == 0);
	close(cl);
	close(srv);
}

} // namespace

int main(int, char **, char **)
{
	sends();
	reconnects();
	queue_limit();
	setting();
	return check::finish("unix_dgram");
}
