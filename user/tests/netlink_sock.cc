/*
 * Netlink sockets from user space, on the user-to-user unit (2): what
 * creation refuses, automatic ports (the process id, then a negative
 * port at or below -4097), binding rules, a message exchanged between two
 * sockets with the sender's address, a send to a port nobody holds, and
 * a flood of a receiver that does not read.
 */
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "check.h"
#include "netlink_wire.h"

namespace
{

constexpr long NR_SOCKET = 326, NR_BIND = 327, NR_GETSOCKNAME = 331, NR_SENDTO = 335,
	       NR_RECVFROM = 337, NR_GETSOCKOPT = 340;
constexpr int NETLINK = 16, RAW = 3, DGRAM = 2, STREAM = 1, USERSOCK = 2;
constexpr int SOL_SOCKET = 1, SO_ERROR = 4, DONTWAIT = 0x40;

long sock(int type, int unit)
{
	return call_kernel(NR_SOCKET, NETLINK, type, unit, 0, 0, 0);
}
long bind_to(long fd, unsigned port, unsigned short family = NETLINK, unsigned len = 12)
{
	nl_address a = {family, 0, port, 0};
	return call_kernel(NR_BIND, fd, long(&a), len, 0, 0, 0);
}
unsigned port_of(long fd)
{
	nl_address a = {};
	unsigned len = sizeof(a);
	long rc = call_kernel(NR_GETSOCKNAME, fd, long(&a), long(&len), 0, 0, 0);
	return rc == 0 && len == 12 && a.family == NETLINK ? a.portid : 0;
}
long send_to(long fd, unsigned port, const void *msg, unsigned len, int flags = 0)
{
	nl_address a = {NETLINK, 0, port, 0};
	return call_kernel(NR_SENDTO, fd, long(msg), len, flags, long(&a), sizeof(a));
}

void creation()
{
	CHECK(sock(STREAM, USERSOCK) == -ESOCKTNOSUPPORT);
	CHECK(sock(RAW, 32) == -EPROTONOSUPPORT);
	CHECK(sock(RAW, 7) == -EPROTONOSUPPORT); /* a unit nobody registered */
	long d = sock(DGRAM, USERSOCK);
	CHECK(d >= 0);
	close(int(d));
}

void ports_and_exchange()
{
	long a = sock(RAW, USERSOCK), b = sock(RAW, USERSOCK);
	if (!CHECK(a >= 0 && b >= 0))
		return;
	/* Short or foreign addresses, then the first automatic port. */
	CHECK(bind_to(a, 0, NETLINK, 8) == -EINVAL);
	CHECK(bind_to(a, 0, 2) == -EINVAL);
	CHECK(bind_to(a, 0) == 0);
	unsigned pa = port_of(a);
	CHECK(pa == unsigned(getpid()));
	CHECK(bind_to(a, pa + 1) == -EINVAL);
	CHECK(bind_to(a, pa) == 0);

	/* The second socket takes its port when it first sends: the rover. */
	nl_header msg = {sizeof(nl_header), 0x77, 0x1, 41, 0};
	CHECK(send_to(b, pa, &msg, sizeof(msg)) == long(sizeof(msg)));
	unsigned pb = port_of(b);
	CHECK(int(pb) <= -4097);

	nl_header got = {};
	nl_address from = {};
	unsigned from_len = sizeof(from);
	long n = call_kernel(NR_RECVFROM, a, long(&got), sizeof(got), DONTWAIT, long(&from),
			     long(&from_len));
	CHECK(n == long(sizeof(got)));
	CHECK(got.type == 0x77 && got.seq == 41);
	CHECK(from_len == 12 && from.family == NETLINK && from.portid == pb && from.groups == 0);
	/* A short read is cut and tells the full length when asked. */
	CHECK(send_to(b, pa, &msg, sizeof(msg)) == long(sizeof(msg)));
	char small[4];
	CHECK(call_kernel(NR_RECVFROM, a, long(small), sizeof(small), DONTWAIT | 0x20, 0, 0) ==
	      long(sizeof(msg)));

	/* Nobody holds this port; another socket cannot take a bound one. */
	CHECK(send_to(b, 0x12345678, &msg, sizeof(msg)) == -ECONNREFUSED);
	long c = sock(RAW, USERSOCK);
	CHECK(bind_to(c, pa) == -EADDRINUSE);
	close(int(c));

	/* A receiver that does not read: -EAGAIN, then one ENOBUFS as its error. */
	char big[2048] = {};
	nl_header *h = reinterpret_cast<nl_header *>(big);
	*h = {sizeof(big), 0x77, 0x1, 0, 0};
	long rc = 0;
	int sent = 0;
	for (int i = 0; i < 10000 && rc >= 0; i++, sent++)
		rc = send_to(b, pa, big, sizeof(big), DONTWAIT);
	CHECK(rc == -EAGAIN);
	CHECK(sent > 1);
	CHECK(send_to(b, pa, big, sizeof(big), DONTWAIT) == -EAGAIN);
	int err = -1;
	unsigned len = sizeof(err);
	CHECK(call_kernel(NR_GETSOCKOPT, a, SOL_SOCKET, SO_ERROR, long(&err), long(&len), 0) == 0);
	CHECK(err == ENOBUFS);
	err = -1;
	CHECK(call_kernel(NR_GETSOCKOPT, a, SOL_SOCKET, SO_ERROR, long(&err), long(&len), 0) == 0);
	CHECK(err == 0);
	/* Draining the queue takes messages again. */
	while (call_kernel(NR_RECVFROM, a, long(big), sizeof(big), DONTWAIT, 0, 0) > 0)
		;
	CHECK(send_to(b, pa, &msg, sizeof(msg), DONTWAIT) == long(sizeof(msg)));

	close(int(a));
	/* The closed socket's port is free. */
	CHECK(send_to(b, pa, &msg, sizeof(msg)) == -ECONNREFUSED);
	close(int(b));
}

} // namespace

int main(int, char **, char **)
{
	creation();
	ports_and_exchange();
	return check::finish("netlink_sock");
}
