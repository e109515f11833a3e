/*
 * Netlink sockets from user space, on the user-to-user unit (2): what
 * creation refuses, automatic ports (the process id, then a negative
 * port at or below -4097), binding rules, a message exchanged between two
 * sockets with the sender's address, a send to a port nobody holds, a
 * flood of a receiver that does not read, and a message larger than a
 * page arriving whole (and one past the send buffer refused).
 */
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <stdlib.h>
#include <unistd.h>

#include "check.h"
#include "netlink_wire.h"

namespace
{

constexpr long NR_SOCKET = 326, NR_BIND = 327, NR_GETSOCKNAME = 331, NR_SENDTO = 335,
	       NR_RECVFROM = 337, NR_SETSOCKOPT = 339, NR_GETSOCKOPT = 340, NR_RECVMSG = 342;
constexpr int SOL_NETLINK = 270, ADD_MEMBERSHIP = 1, PKTINFO = 3, LIST_MEMBERSHIPS = 9,
	      GENERIC = 16;
constexpr int NETLINK = 16, RAW = 3, DGRAM = 2, STREAM = 1, USERSOCK = 2;
constexpr int SOL_SOCKET = 1, SO_ERROR = 4, SO_SNDBUF = 7, SO_RCVBUF = 8, DONTWAIT = 0x40;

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

long blocked_sender;
unsigned blocked_port;

void nap_ms(long ms)
{
	timespec t = {0, ms * 1000000};
	(void)nanosleep(&t, nullptr);
}

int socket_error(long fd)
{
	int err = -1;
	unsigned len = sizeof(err);
	if (call_kernel(NR_GETSOCKOPT, fd, SOL_SOCKET, SO_ERROR, long(&err), long(&len), 0))
		return -1;
	return err;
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

	/* A receiver that does not read: another program's sends get -EAGAIN (its own
	 * error stays clear), and a blocking send waits until the receiver reads. */
	char big[2048] = {};
	nl_header *h = reinterpret_cast<nl_header *>(big);
	*h = {sizeof(big), 0x77, 0x1, 0, 0};
	long rc = 0;
	int sent = 0;
	for (int i = 0; i < 10000 && rc >= 0; i++, sent++)
		rc = send_to(b, pa, big, sizeof(big), DONTWAIT);
	CHECK(rc == -EAGAIN);
	CHECK(sent > 1);
	CHECK(socket_error(a) == 0);
	blocked_sender = b;
	blocked_port = pa;
	pid_t child = fork();
	if (!child) {
		_exit(send_to(blocked_sender, blocked_port, big, sizeof(big)) == long(sizeof(big))
			  ? 0
			  : 1);
	}
	nap_ms(50);
	int drained = 0;
	while (call_kernel(NR_RECVFROM, a, long(big), sizeof(big), DONTWAIT, 0, 0) > 0)
		drained++;
	int status = -1;
	CHECK(waitpid(child, &status, 0) == child && status == 0);
	while (call_kernel(NR_RECVFROM, a, long(big), sizeof(big), DONTWAIT, 0, 0) > 0)
		drained++;
	/* Every message that went in, the waiting sender's too (sent counts the refused one). */
	CHECK(drained == sent);
	CHECK(send_to(b, pa, &msg, sizeof(msg), DONTWAIT) == long(sizeof(msg)));
	CHECK(call_kernel(NR_RECVFROM, a, long(big), sizeof(big), DONTWAIT, 0, 0) ==
	      long(sizeof(msg)));

	close(int(a));
	/* The closed socket's port is free. */
	CHECK(send_to(b, pa, &msg, sizeof(msg)) == -ECONNREFUSED);
	close(int(b));
}

void large_message()
{
	long a = sock(RAW, USERSOCK), b = sock(RAW, USERSOCK);
	if (!CHECK(a >= 0 && b >= 0))
		return;
	int size = 256 * 1024;
	long both[] = {a, b};
	for (long fd : both) {
		CHECK(call_kernel(NR_SETSOCKOPT, fd, SOL_SOCKET, SO_SNDBUF, long(&size), 4, 0) ==
		      0);
		CHECK(call_kernel(NR_SETSOCKOPT, fd, SOL_SOCKET, SO_RCVBUF, long(&size), 4, 0) ==
		      0);
	}
	CHECK(bind_to(a, 0) == 0);
	unsigned pa = port_of(a);
	constexpr unsigned len = 96 * 1024;
	auto *out = static_cast<unsigned char *>(malloc(len));
	auto *in = static_cast<unsigned char *>(malloc(len + 16));
	if (CHECK(out && in)) {
		for (unsigned i = 0; i < len; i++)
			out[i] = static_cast<unsigned char>(i * 13 + 5);
		*reinterpret_cast<nl_header *>(out) = {len, 0x78, 0x1, 7, 0};
		CHECK(send_to(b, pa, out, len) == long(len));
		CHECK(call_kernel(NR_RECVFROM, a, long(in), len + 16, DONTWAIT, 0, 0) == long(len));
		CHECK(memcmp(in, out, len) == 0);
		/* Past the send buffer: refused before anything is queued. */
		int sndbuf = 0;
		unsigned optlen = 4;
		CHECK(call_kernel(NR_GETSOCKOPT, b, SOL_SOCKET, SO_SNDBUF, long(&sndbuf),
				  long(&optlen), 0) == 0);
		CHECK(sndbuf > int(len) && send_to(b, pa, out, unsigned(sndbuf)) == -EMSGSIZE);
		CHECK(call_kernel(NR_RECVFROM, a, long(in), len, DONTWAIT, 0, 0) == -EAGAIN);
	}
	free(out);
	free(in);
	close(int(a));
	close(int(b));
}

/* A socket that sends requests to unit 16 and never reads its acknowledgements: the
 * kernel's answers overrun it, and it sees ENOBUFS once. */
void kernel_overrun()
{
	long k = sock(RAW, GENERIC);
	if (!CHECK(k >= 0))
		return;
	nl_header req = {sizeof(nl_header) + 4, 1000, 0x1 | 0x4, 1, 0};
	char msg[20] = {};
	memcpy(msg, &req, sizeof(req));
	for (int i = 0; i < 2000; i++)
		if (send_to(k, 0, msg, sizeof(msg)) != long(sizeof(msg)))
			break;
	CHECK(socket_error(k) == ENOBUFS);
	CHECK(socket_error(k) == 0);
	close(int(k));
}

/* Groups on unit 2: a send to a group reaches its members (with the group as packet
 * information) besides the addressed port; option 9 lists the memberships. */
void groups()
{
	long a = sock(RAW, USERSOCK), m = sock(RAW, USERSOCK), x = sock(RAW, USERSOCK);
	if (!CHECK(a >= 0 && m >= 0 && x >= 0))
		return;
	CHECK(bind_to(a, 0) == 0);
	nl_address joined = {NETLINK, 0, 0, 0x5};
	CHECK(call_kernel(NR_BIND, m, long(&joined), sizeof(joined), 0, 0, 0) == 0);
	nl_address got_name = {};
	unsigned name_len = sizeof(got_name);
	CHECK(call_kernel(NR_GETSOCKNAME, m, long(&got_name), long(&name_len), 0, 0, 0) == 0 &&
	      got_name.groups == 0x5);
	int one = 1, zero = 0, v = 3;
	CHECK(call_kernel(NR_SETSOCKOPT, m, SOL_NETLINK, PKTINFO, long(&one), 4, 0) == 0);
	CHECK(call_kernel(NR_SETSOCKOPT, x, SOL_NETLINK, ADD_MEMBERSHIP, long(&zero), 4, 0) ==
	      -EINVAL);
	v = 32;
	CHECK(call_kernel(NR_SETSOCKOPT, x, SOL_NETLINK, ADD_MEMBERSHIP, long(&v), 4, 0) == 0);
	unsigned words[2] = {0, 0};
	unsigned len = sizeof(words);
	CHECK(call_kernel(NR_GETSOCKOPT, x, SOL_NETLINK, LIST_MEMBERSHIPS, long(words), long(&len),
			  0) == 0);
	CHECK(len == 4 && words[0] == 0x80000000u);

	nl_header msg = {sizeof(nl_header), 0x78, 0x1, 3, 0};
	nl_address to = {NETLINK, 0, port_of(a), 0x4};
	CHECK(call_kernel(NR_SENDTO, x, long(&msg), sizeof(msg), 0, long(&to), sizeof(to)) ==
	      long(sizeof(msg)));
	nl_header got = {};
	CHECK(call_kernel(NR_RECVFROM, a, long(&got), sizeof(got), DONTWAIT, 0, 0) ==
	      long(sizeof(got)));
	/* The member reads it with recvmsg: its sender's address names group 3. */
	struct {
		void *base;
		unsigned len;
	} iov = {&got, sizeof(got)};
	unsigned control[8] = {};
	nl_address from = {};
	struct {
		void *name;
		unsigned name_len;
		void *iov;
		unsigned iov_len;
		void *control;
		unsigned control_len;
		int flags;
	} mh = {&from, sizeof(from), &iov, 1, control, sizeof(control), 0};
	got = {};
	CHECK(call_kernel(NR_RECVMSG, m, long(&mh), DONTWAIT, 0, 0, 0) == long(sizeof(got)));
	CHECK(got.type == 0x78 && from.groups == 0x4);
	/* One control message of level 270, type 3, holding the group. */
	CHECK(mh.control_len >= 16 && control[0] == 16 && control[1] == 270 && control[2] == 3 &&
	      control[3] == 3);
	/* The sender is not a member of its own group. */
	CHECK(call_kernel(NR_RECVFROM, x, long(&got), sizeof(got), DONTWAIT, 0, 0) == -EAGAIN);
	close(int(a));
	close(int(m));
	close(int(x));
}

/* /proc/net/netlink: a line a socket; a reader without privilege sees no addresses. */
void proc_listing()
{
	long s = sock(RAW, USERSOCK);
	CHECK(bind_to(s, 0) == 0);
	static char text[8192];
	(void)check::file_whole("/proc/net/netlink", text, sizeof(text));
	CHECK(strncmp(text, "sk               Eth Pid        Groups", 38) == 0);
	int status = check::child_status([] {
		if (setresuid(1000, 1000, 1000))
			_exit(2);
		static char seen[8192];
		(void)check::file_whole("/proc/net/netlink", seen, sizeof(seen));
		char *line = strchr(seen, '\n');
		int lines = 0;
		while (line && line[1]) {
			line++;
			if (strncmp(line, "00000000 ", 9) != 0)
				_exit(4);
			lines++;
			line = strchr(line, '\n');
		}
		_exit(lines >= 2 ? 0 : 5);
	});
	CHECK(status == 0);
	close(int(s));
}

} // namespace

int main(int, char **, char **)
{
	creation();
	ports_and_exchange();
	large_message();
	kernel_overrun();
	groups();
	proc_listing();
	return check::finish("netlink_sock");
}
