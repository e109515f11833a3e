/*
 * UDP over 127.0.0.1: datagrams of 1, 1472 and 65507 bytes arrive whole;
 * a short read truncates and loses the rest; connected sockets filter
 * other senders and learn of a closed peer port; broadcast needs
 * SO_BROADCAST and reaches every socket sharing the port; corked sends
 * make one datagram; send segmentation cuts one send into datagrams of
 * the segment size, or hands lo the train whole for a reader that takes
 * trains (cut on the way out when lo's UDP segmentation is off); the send
 * and bind errors; port sharing within one
 * user; the UDP options; FIONREAD and SIOCOUTQ; disconnect; /proc/net/udp and the Udp
 * counters of /proc/net/snmp; a train written on lo by a packet socket is
 * cut on receive unless the socket takes trains; transmit time stamps carry
 * one key per datagram, or the key a send gives; data in pages: corked, large, zero-copy and
 * spliced sends.
 */
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "check.h"
#include "inet_common.h"

namespace
{

constexpr int IPPROTO_UDP = 17, LEVEL_UDP = 17;
constexpr int UDP_OPT_CORK = 1, UDP_OPT_ENCAP = 100, UDP_OPT_SEGMENT_SIZE = 103,
	      UDP_OPT_COALESCE = 104;
constexpr int SO_REUSEADDR = 2, SO_BROADCAST = 6, SO_REUSEPORT = 15;
constexpr int MSG_MORE = 0x8000;
constexpr int FIONREAD = 0x4004667f;
const char *const RANGE = "/proc/sys/net/ipv4/ip_local_port_range",
		  *const RESERVED = "/proc/sys/net/ipv4/ip_local_reserved_ports";

unsigned char out[65536], in[65600];

int udp_socket()
{
	return socket(AF_INET, SOCK_DGRAM, 0);
}

unsigned short port_of(int s)
{
	sockaddr_in me = {};
	int len = sizeof(me);
	if (getsockname(s, &me, &len) != 0)
		return 0;
	return swap16(me.port);
}

/* A socket bound to 127.0.0.1 on a port of the kernel's choice. */
int bound_socket()
{
	int s = udp_socket();
	sockaddr_in at = inet_addr_of(LOOPBACK);
	if (s < 0 || bind(s, &at, sizeof(at)) != 0)
		return -1;
	return s;
}

int set_int(int s, int level, int name, int v)
{
	return setsockopt(s, level, name, &v, sizeof(v));
}

void fill(unsigned n, unsigned seed)
{
	for (unsigned i = 0; i < n; i++)
		out[i] = static_cast<unsigned char>(i * 7 + seed);
}

void unicast()
{
	int a = bound_socket(), b = bound_socket();
	CHECK(a >= 0 && b >= 0);
	sockaddr_in to_a = inet_addr_of(LOOPBACK, port_of(a));
	sockaddr_in to_b = inet_addr_of(LOOPBACK, port_of(b));
	static const unsigned sizes[] = {1, 1472, 65507};
	for (unsigned n : sizes) {
		fill(n, n);
		CHECK(sendto(b, out, n, 0, &to_a, sizeof(to_a)) == long(n));
		sockaddr_in from = {};
		int fl = sizeof(from);
		long got = recvfrom(a, in, sizeof(in), MSG_DONTWAIT, &from, &fl);
		CHECK(got == long(n) && memcmp(in, out, n) == 0);
		CHECK(fl == 16 && from.addr == LOOPBACK && from.port == to_b.port);
		/* And back. */
		CHECK(sendto(a, in, n, 0, &to_b, sizeof(to_b)) == long(n));
		CHECK(recv(b, in, sizeof(in), MSG_DONTWAIT) == long(n) && memcmp(in, out, n) == 0);
	}
	/* A short read: the rest of the datagram is gone, MSG_TRUNC says so. */
	fill(4096, 3);
	CHECK(sendto(b, out, 4096, 0, &to_a, sizeof(to_a)) == 4096);
	CHECK(sendto(b, out, 10, 0, &to_a, sizeof(to_a)) == 10);
	iovec iov = {in, 2048};
	msghdr m = {};
	m.msg_iov = &iov;
	m.msg_iovlen = 1;
	CHECK(recvmsg(a, &m, MSG_DONTWAIT) == 2048 && (m.msg_flags & MSG_TRUNC) &&
	      memcmp(in, out, 2048) == 0);
	CHECK(recv(a, in, sizeof(in), MSG_DONTWAIT) == 10);
	/* MSG_TRUNC passed in answers the whole length. */
	CHECK(sendto(b, out, 100, 0, &to_a, sizeof(to_a)) == 100);
	CHECK(recv(a, in, 10, MSG_DONTWAIT | MSG_TRUNC) == 100);
	CHECK(recv(a, in, sizeof(in), MSG_DONTWAIT) < 0 && errno == EAGAIN);
	/* FIONREAD: the next datagram's size. */
	CHECK(sendto(b, out, 333, 0, &to_a, sizeof(to_a)) == 333);
	CHECK(sendto(b, out, 44, 0, &to_a, sizeof(to_a)) == 44);
	int avail = -1;
	CHECK(ioctl(a, FIONREAD, &avail) == 0 && avail == 333);
	CHECK(recv(a, in, sizeof(in), MSG_DONTWAIT) == 333);
	CHECK(ioctl(a, FIONREAD, &avail) == 0 && avail == 44);
	CHECK(recv(a, in, sizeof(in), MSG_DONTWAIT) == 44);
	CHECK(ioctl(a, FIONREAD, &avail) == 0 && avail == 0);
	/* SIOCOUTQ: nothing unsent on a socket that never sent; the sender's datagrams have
	 * left once lo took them (waited for with a bound). */
	int unsent = -1;
	CHECK(ioctl(a, SIOCOUTQ, &unsent) == 0 && unsent == 0);
	for (int i = 0; i < 200 && ioctl(b, SIOCOUTQ, &unsent) == 0 && unsent != 0; i++) {
		timespec t = {0, 10000000};
		(void)nanosleep(&t, nullptr);
	}
	CHECK(unsent == 0);

	/* A connected socket hears only its peer. */
	int c = bound_socket(), d = bound_socket();
	sockaddr_in to_c = inet_addr_of(LOOPBACK, port_of(c));
	CHECK(connect(c, &to_a, sizeof(to_a)) == 0);
	CHECK(sendto(d, out, 5, 0, &to_c, sizeof(to_c)) == 5);
	CHECK(recv(c, in, sizeof(in), MSG_DONTWAIT) < 0 && errno == EAGAIN);
	CHECK(sendto(a, out, 6, 0, &to_c, sizeof(to_c)) == 6);
	CHECK(recv(c, in, sizeof(in), MSG_DONTWAIT) == 6);
	CHECK(send(c, out, 7, 0) == 7 && recv(a, in, sizeof(in), MSG_DONTWAIT) == 7);
	/* The peer's port closes: the next call on the connected sender says so, once. */
	int e = bound_socket();
	sockaddr_in to_e = inet_addr_of(LOOPBACK, port_of(e));
	close(e);
	CHECK(connect(d, &to_e, sizeof(to_e)) == 0);
	CHECK(send(d, out, 8, 0) == 8);
	CHECK(recv(d, in, sizeof(in), MSG_DONTWAIT) < 0 && errno == ECONNREFUSED);
	CHECK(recv(d, in, sizeof(in), MSG_DONTWAIT) < 0 && errno == EAGAIN);
	/* With IP_RECVERR an unconnected sender learns of it too, on its error queue. */
	int h = bound_socket();
	CHECK(set_int(h, SOL_IP, IP_RECVERR, 1) == 0);
	CHECK(sendto(h, out, 8, 0, &to_e, sizeof(to_e)) == 8);
	error_queue_entry qe = read_error_queue(h, in, sizeof(in));
	CHECK(qe.n == 8 && qe.level == SOL_IP && qe.type == IP_RECVERR);
	CHECK(qe.ee.ee_errno == ECONNREFUSED && qe.ee.origin == 2 /* ICMP */ && qe.ee.type == 3 &&
	      qe.ee.code == 3);
	close(h);
	/* Disconnect: an automatically chosen port goes with it. */
	int f = udp_socket();
	CHECK(connect(f, &to_a, sizeof(to_a)) == 0 && port_of(f) != 0);
	sockaddr_in none = {};
	CHECK(connect(f, &none, sizeof(none)) == 0 && port_of(f) == 0);
	/* An address and port both bound stay. */
	int g = udp_socket();
	sockaddr_in fixed = inet_addr_of(LOOPBACK, 7777);
	CHECK(bind(g, &fixed, sizeof(fixed)) == 0 && connect(g, &to_a, sizeof(to_a)) == 0);
	CHECK(connect(g, &none, sizeof(none)) == 0 && port_of(g) == 7777);
	CHECK(sendto(a, out, 9, 0, &fixed, sizeof(fixed)) == 9);
	CHECK(recv(g, in, sizeof(in), MSG_DONTWAIT) == 9);
	close(g);
	close(a);
	close(b);
	close(c);
	close(d);
	close(f);
}

void peeking()
{
	int a = bound_socket(), b = bound_socket();
	sockaddr_in to_a = inet_addr_of(LOOPBACK, port_of(a));
	fill(300, 4);
	CHECK(sendto(b, out, 100, 0, &to_a, sizeof(to_a)) == 100);
	CHECK(sendto(b, out + 100, 200, 0, &to_a, sizeof(to_a)) == 200);
	/* A plain peek leaves the datagram where it is. */
	CHECK(recv(a, in, sizeof(in), MSG_DONTWAIT | MSG_PEEK) == 100 && memcmp(in, out, 100) == 0);
	CHECK(recv(a, in, sizeof(in), MSG_DONTWAIT | MSG_PEEK) == 100);
	/* With a peek offset, repeated peeks walk through the queue. */
	CHECK(set_int(a, SOL_SOCKET, 42 /* SO_PEEK_OFF */, 0) == 0);
	CHECK(recv(a, in, sizeof(in), MSG_DONTWAIT | MSG_PEEK) == 100);
	CHECK(recv(a, in, sizeof(in), MSG_DONTWAIT | MSG_PEEK) == 200 &&
	      memcmp(in, out + 100, 200) == 0);
	CHECK(recv(a, in, sizeof(in), MSG_DONTWAIT | MSG_PEEK) < 0 && errno == EAGAIN);
	/* A read takes the first and moves the offset back by its length. */
	CHECK(recv(a, in, sizeof(in), MSG_DONTWAIT) == 100 && memcmp(in, out, 100) == 0);
	CHECK(recv(a, in, sizeof(in), MSG_DONTWAIT | MSG_PEEK) < 0 && errno == EAGAIN);
	CHECK(recv(a, in, sizeof(in), MSG_DONTWAIT) == 200);
	close(a);
	close(b);
}

void broadcast()
{
	int r1 = udp_socket(), r2 = udp_socket(), s = bound_socket();
	CHECK(set_int(r1, SOL_SOCKET, SO_REUSEADDR, 1) == 0 &&
	      set_int(r2, SOL_SOCKET, SO_REUSEADDR, 1) == 0);
	sockaddr_in any = inet_addr_of(0, 5353);
	CHECK(bind(r1, &any, sizeof(any)) == 0 && bind(r2, &any, sizeof(any)) == 0);
	sockaddr_in bc = inet_addr_of(ipv4(127, 255, 255, 255), 5353);
	CHECK(sendto(s, out, 20, 0, &bc, sizeof(bc)) < 0 && errno == EACCES);
	CHECK(set_int(s, SOL_SOCKET, SO_BROADCAST, 1) == 0);
	CHECK(sendto(s, out, 20, 0, &bc, sizeof(bc)) == 20);
	CHECK(recv(r1, in, sizeof(in), MSG_DONTWAIT) == 20);
	CHECK(recv(r2, in, sizeof(in), MSG_DONTWAIT) == 20);
	/* Without SO_REUSEADDR on both, the port is taken. */
	int r3 = udp_socket();
	CHECK(bind(r3, &any, sizeof(any)) < 0 && errno == EADDRINUSE);
	close(r1);
	close(r2);
	close(r3);
	close(s);
}

/* Reads datagrams until none is left: their count, their lengths in lens. */
int drain(int s, long *lens, int max)
{
	int n = 0;
	long got;
	while (n < max && (got = recv(s, in, sizeof(in), MSG_DONTWAIT)) >= 0)
		lens[n++] = got;
	return n;
}

void corked()
{
	int a = bound_socket(), b = bound_socket();
	sockaddr_in to_a = inet_addr_of(LOOPBACK, port_of(a));
	fill(300, 9);
	CHECK(set_int(b, LEVEL_UDP, UDP_OPT_CORK, 1) == 0);
	for (int i = 0; i < 3; i++)
		CHECK(sendto(b, out + 100 * i, 100, 0, &to_a, sizeof(to_a)) == 100);
	CHECK(recv(a, in, sizeof(in), MSG_DONTWAIT) < 0 && errno == EAGAIN);
	CHECK(set_int(b, LEVEL_UDP, UDP_OPT_CORK, 0) == 0);
	CHECK(recv(a, in, sizeof(in), MSG_DONTWAIT) == 300 && memcmp(in, out, 300) == 0);
	/* MSG_MORE: the last send without it ends the datagram. */
	CHECK(sendto(b, out, 50, MSG_MORE, &to_a, sizeof(to_a)) == 50);
	CHECK(send(b, out + 50, 60, MSG_MORE) == 60);
	CHECK(send(b, out + 110, 70, 0) == 70);
	long lens[4];
	CHECK(drain(a, lens, 4) == 1 && lens[0] == 180);
	/* A file sent whole (sendfile asking for more than it holds): one datagram, pushed when the
	 * file ends. */
	int f = open("/udp4-file", O_RDWR | O_CREAT | O_TRUNC, 0644);
	CHECK(f >= 0 && write(f, out, 300) == 300 && lseek(f, 0, SEEK_SET) == 0);
	CHECK(connect(b, &to_a, sizeof(to_a)) == 0);
	CHECK(call_kernel(226 /* sendfile64 */, b, f, 0, 1000, 0, 0) == 300);
	CHECK(drain(a, lens, 4) == 1 && lens[0] == 300);
	close(f);
	CHECK(unlink("/udp4-file") == 0);
	close(a);
	close(b);
}

void segmentation()
{
	int a = bound_socket(), b = bound_socket();
	sockaddr_in to_a = inet_addr_of(LOOPBACK, port_of(a));
	fill(12900, 1);
	CHECK(set_int(b, LEVEL_UDP, UDP_OPT_SEGMENT_SIZE, 1000) == 0);
	CHECK(sendto(b, out, 3500, 0, &to_a, sizeof(to_a)) == 3500);
	long lens[8];
	int n = drain(a, lens, 8);
	CHECK(n == 4 && lens[0] == 1000 && lens[1] == 1000 && lens[2] == 1000 && lens[3] == 500);
	/* lo takes the train whole: a reader that takes trains gets it in one read, with its
	 * segment size. */
	CHECK(set_int(a, LEVEL_UDP, UDP_OPT_COALESCE, 1) == 0);
	CHECK(sendto(b, out, 3500, 0, &to_a, sizeof(to_a)) == 3500);
	int train_seg = 0;
	CHECK(read_train(a, in, sizeof(in), &train_seg) == 3500 && train_seg == 1000 &&
	      memcmp(in, out, 3500) == 0);
	CHECK(drain(a, lens, 8) == 0);
	/* Without lo's UDP segmentation the transmit path cuts the train: plain datagrams. */
	CHECK(set_lo_feature(33, false) == 0);
	CHECK(sendto(b, out, 3500, 0, &to_a, sizeof(to_a)) == 3500);
	n = drain(a, lens, 8);
	CHECK(n == 4 && lens[0] == 1000 && lens[1] == 1000 && lens[2] == 1000 && lens[3] == 500 &&
	      memcmp(in, out + 3000, 500) == 0);
	CHECK(set_lo_feature(33, true) == 0);
	CHECK(set_int(a, LEVEL_UDP, UDP_OPT_COALESCE, 0) == 0);
	CHECK(set_int(b, LEVEL_UDP, UDP_OPT_SEGMENT_SIZE, 100) == 0);
	CHECK(sendto(b, out, 12900, 0, &to_a, sizeof(to_a)) < 0 && errno == EINVAL);
	CHECK(set_int(b, LEVEL_UDP, UDP_OPT_SEGMENT_SIZE, 0) == 0);
	/* The segment size per call: a 16-bit control message, any other length refused. */
	alignas(4) unsigned char control[CMSG_SPACE(4)] = {};
	auto *c = reinterpret_cast<cmsghdr *>(control);
	c->cmsg_level = LEVEL_UDP;
	c->cmsg_type = UDP_OPT_SEGMENT_SIZE;
	c->cmsg_len = CMSG_LEN(2);
	unsigned short seg = 600;
	memcpy(CMSG_DATA(c), &seg, 2);
	iovec iov = {out, 1500};
	msghdr m = {};
	m.msg_name = &to_a;
	m.msg_namelen = sizeof(to_a);
	m.msg_iov = &iov;
	m.msg_iovlen = 1;
	m.msg_control = control;
	m.msg_controllen = CMSG_SPACE(2);
	CHECK(sendmsg(b, &m, 0) == 1500);
	n = drain(a, lens, 8);
	CHECK(n == 3 && lens[0] == 600 && lens[1] == 600 && lens[2] == 300);
	c->cmsg_len = CMSG_LEN(4);
	m.msg_controllen = CMSG_SPACE(4);
	CHECK(sendmsg(b, &m, 0) < 0 && errno == EINVAL);
	close(a);
	close(b);
}

void errors()
{
	int a = bound_socket(), b = udp_socket();
	sockaddr_in to_a = inet_addr_of(LOOPBACK, port_of(a));
	CHECK(sendto(b, out, 65536, 0, &to_a, sizeof(to_a)) < 0 && errno == EMSGSIZE);
	/* 65508 bytes do not fit one IPv4 datagram. */
	CHECK(sendto(b, out, 65508, 0, &to_a, sizeof(to_a)) < 0 && errno == EMSGSIZE);
	sockaddr_in zero_port = inet_addr_of(LOOPBACK, 0);
	CHECK(sendto(b, out, 1, 0, &zero_port, sizeof(zero_port)) < 0 && errno == EINVAL);
	CHECK(send(b, out, 1, 0) < 0 && errno == EDESTADDRREQ);
	CHECK(sendto(b, out, 1, 0, &to_a, 8) < 0 && errno == EINVAL);
	/* The sends bound b implicitly: the bind checks take a fresh socket. */
	close(b);
	b = udp_socket();
	sockaddr_in used = inet_addr_of(LOOPBACK, port_of(a));
	CHECK(bind(b, &used, sizeof(used)) < 0 && errno == EADDRINUSE);
	/* The wildcard on the same port conflicts too. */
	sockaddr_in wild = inet_addr_of(0, port_of(a));
	CHECK(bind(b, &wild, sizeof(wild)) < 0 && errno == EADDRINUSE);
	sockaddr_in far = inet_addr_of(ipv4(10, 9, 9, 9), 4000);
	CHECK(bind(b, &far, sizeof(far)) < 0 && errno == EADDRNOTAVAIL);
	sockaddr_in short_addr = inet_addr_of(LOOPBACK, 4000);
	CHECK(bind(b, &short_addr, 8) < 0 && errno == EINVAL);
	CHECK(bind(b, &short_addr, sizeof(short_addr)) == 0);
	CHECK(bind(b, &short_addr, sizeof(short_addr)) < 0 && errno == EINVAL);

	/* bind(0) in a narrowed range: four ports, the fifth socket finds none. */
	char saved[64];
	CHECK(read_text(RANGE, saved, sizeof(saved)) > 0 && strcmp(saved, "32768\t60999\n") == 0);
	CHECK(write_text(RANGE, "40000 39999") < 0);
	CHECK(write_text(RANGE, "40000 40003") == 0);
	int s[5];
	for (int i = 0; i < 5; i++)
		s[i] = udp_socket();
	sockaddr_in auto_port = inet_addr_of(0, 0);
	for (int i = 0; i < 4; i++) {
		CHECK(bind(s[i], &auto_port, sizeof(auto_port)) == 0);
		CHECK(port_of(s[i]) >= 40000 && port_of(s[i]) <= 40003);
	}
	CHECK(bind(s[4], &auto_port, sizeof(auto_port)) < 0 && errno == EADDRINUSE);
	/* An implicit bind on send fails the same way. */
	CHECK(sendto(s[4], out, 1, 0, &to_a, sizeof(to_a)) < 0 && errno == EAGAIN);
	for (int fd : s)
		close(fd);
	/* Reserved ports are never chosen automatically (by UDP or TCP), but an explicit bind
	 * takes them. */
	CHECK(read_text(RESERVED, saved, sizeof(saved)) == 1 && strcmp(saved, "\n") == 0);
	CHECK(write_text(RESERVED, "40001-40002") == 0);
	CHECK(read_text(RESERVED, saved, sizeof(saved)) > 0 && strcmp(saved, "40001-40002\n") == 0);
	for (int i = 0; i < 3; i++)
		s[i] = udp_socket();
	for (int i = 0; i < 2; i++) {
		CHECK(bind(s[i], &auto_port, sizeof(auto_port)) == 0);
		CHECK(port_of(s[i]) == 40000 || port_of(s[i]) == 40003);
	}
	CHECK(bind(s[2], &auto_port, sizeof(auto_port)) < 0 && errno == EADDRINUSE);
	sockaddr_in reserved = inet_addr_of(0, 40001);
	CHECK(bind(s[2], &reserved, sizeof(reserved)) == 0);
	int t = socket(AF_INET, SOCK_STREAM, 0);
	CHECK(t >= 0 && bind(t, &auto_port, sizeof(auto_port)) == 0);
	CHECK(port_of(t) == 40000 || port_of(t) == 40003);
	close(t);
	for (int i = 0; i < 3; i++)
		close(s[i]);
	CHECK(write_text(RESERVED, "\n") == 0);
	CHECK(read_text(RESERVED, saved, sizeof(saved)) == 1);
	CHECK(write_text(RANGE, "32768 60999") == 0);
	close(a);
	close(b);
}

void port_sharing()
{
	int a = udp_socket(), b = udp_socket();
	CHECK(set_int(a, SOL_SOCKET, SO_REUSEPORT, 1) == 0 &&
	      set_int(b, SOL_SOCKET, SO_REUSEPORT, 1) == 0);
	sockaddr_in at = inet_addr_of(LOOPBACK, 6000);
	CHECK(bind(a, &at, sizeof(at)) == 0 && bind(b, &at, sizeof(at)) == 0);
	/* Each sender's four-tuple picks one member; together they reach both. */
	int got_a = 0, got_b = 0;
	for (int i = 0; i < 16; i++) {
		int s = udp_socket();
		CHECK(sendto(s, out, 3, 0, &at, sizeof(at)) == 3);
		got_a += recv(a, in, sizeof(in), MSG_DONTWAIT) == 3;
		got_b += recv(b, in, sizeof(in), MSG_DONTWAIT) == 3;
		close(s);
	}
	CHECK(got_a + got_b == 16 && got_a > 0 && got_b > 0);
	/* Another user may not join. */
	pid_t pid = fork();
	if (pid == 0) {
		if (setresuid(65534, 65534, 65534))
			_exit(2);
		int c = udp_socket();
		if (set_int(c, SOL_SOCKET, SO_REUSEPORT, 1))
			_exit(3);
		_exit(bind(c, &at, sizeof(at)) < 0 && errno == EADDRINUSE ? 0 : 4);
	}
	int status = -1;
	CHECK(pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
	      WEXITSTATUS(status) == 0);
	close(a);
	close(b);
}

void options()
{
	int s = udp_socket();
	CHECK(set_int(s, LEVEL_UDP, UDP_OPT_SEGMENT_SIZE, 70000) < 0 && errno == EINVAL);
	CHECK(set_int(s, LEVEL_UDP, UDP_OPT_SEGMENT_SIZE, -1) < 0 && errno == EINVAL);
	CHECK(set_int(s, LEVEL_UDP, UDP_OPT_SEGMENT_SIZE, 1400) == 0);
	int v = 0;
	unsigned len = sizeof(v);
	CHECK(getsockopt(s, LEVEL_UDP, UDP_OPT_SEGMENT_SIZE, &v, &len) == 0 && v == 1400 &&
	      len == 4);
	/* IP_TOS sets the priority of its class: 0x10 (class 8) is 6, 0x08 (class 4) is 2. */
	constexpr int IP_TOS = 1, SO_PRIORITY = 12;
	const struct {
		int tos, priority;
	} classes[] = {{0x10, 6}, {0x08, 2}, {0x18, 4}, {0, 0}};
	for (auto &c : classes) {
		int p = -1, t = -1;
		unsigned pl = sizeof(p), tl = sizeof(t);
		CHECK(set_int(s, 0, IP_TOS, c.tos) == 0);
		CHECK(getsockopt(s, SOL_SOCKET, SO_PRIORITY, &p, &pl) == 0 && p == c.priority);
		CHECK(getsockopt(s, 0, IP_TOS, &t, &tl) == 0 && t == c.tos);
	}
	/* A 2-byte buffer gets the first two bytes of the value. */
	unsigned char two[4] = {0xee, 0xee, 0xee, 0xee};
	len = 2;
	CHECK(getsockopt(s, LEVEL_UDP, UDP_OPT_SEGMENT_SIZE, two, &len) == 0 && len == 2);
	int want = 1400;
	CHECK(memcmp(two, &want, 2) == 0 && two[2] == 0xee);
	CHECK(set_int(s, LEVEL_UDP, UDP_OPT_ENCAP, 2) < 0 && errno == ENOPROTOOPT);
	CHECK(set_int(s, LEVEL_UDP, UDP_OPT_ENCAP, 3) == 0);
	len = sizeof(v);
	CHECK(getsockopt(s, LEVEL_UDP, UDP_OPT_ENCAP, &v, &len) == 0 && v == 3);
	CHECK(set_int(s, LEVEL_UDP, UDP_OPT_COALESCE, 1) == 0);
	len = sizeof(v);
	CHECK(getsockopt(s, LEVEL_UDP, UDP_OPT_COALESCE, &v, &len) == 0 && v == 1);
	CHECK(set_int(s, LEVEL_UDP, 99, 1) < 0 && errno == ENOPROTOOPT);
	short tiny = 1;
	CHECK(setsockopt(s, LEVEL_UDP, UDP_OPT_CORK, &tiny, sizeof(tiny)) < 0 && errno == EINVAL);
	len = sizeof(v);
	CHECK(getsockopt(s, LEVEL_UDP, UDP_OPT_CORK, &v, &len) == 0 && v == 0);
	close(s);
	/* The protocol number explicitly; another protocol of the type is refused. */
	int p = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
	CHECK(p >= 0);
	close(p);
	CHECK(socket(AF_INET, SOCK_DGRAM, 6) < 0 && errno == EPROTONOSUPPORT);
}

void listing()
{
	int s = udp_socket();
	sockaddr_in at = inet_addr_of(LOOPBACK, 5555);
	CHECK(bind(s, &at, sizeof(at)) == 0);
	static char text[16384];
	CHECK(read_text("/proc/net/udp", text, sizeof(text)) > 0);
	CHECK(strncmp(text, "   sl  local_address rem_address   st tx_queue rx_queue", 55) == 0);
	/* Addresses print as the machine reads the network-order word (big-endian here). */
	CHECK(strstr(text, "7F000001:15B3 00000000:0000 07") != nullptr);
	close(s);
	CHECK(read_text("/proc/net/udp", text, sizeof(text)) > 0 &&
	      strstr(text, "7F000001:15B3") == nullptr);
	CHECK(read_text("/proc/net/sockstat", text, sizeof(text)) > 0 &&
	      strstr(text, "UDP: inuse ") != nullptr);
}

/* Datagrams past a full receive buffer are dropped and counted: the last column of the socket's
 * row in /proc/net/udp, and SO_RXQ_OVFL's count on the next datagram queued. */
void drops()
{
	constexpr int SO_RXQ_OVFL = 40;
	int a = bound_socket(), b = udp_socket();
	CHECK(a >= 0 && b >= 0);
	CHECK(set_int(a, SOL_SOCKET, SO_RCVBUF, 1) == 0 &&
	      set_int(a, SOL_SOCKET, SO_RXQ_OVFL, 1) == 0);
	sockaddr_in to_a = inet_addr_of(LOOPBACK, port_of(a));
	/* An empty queue takes one datagram past its buffer; the next two are dropped. */
	for (int i = 0; i < 3; i++)
		CHECK(sendto(b, out, 1400, 0, &to_a, sizeof(to_a)) == 1400);
	/* The socket's drop count: the last column of its row (rows are padded with spaces). */
	auto row_drops = [&]() -> long {
		static char text[16384];
		char row[16];
		snprintf(row, sizeof(row), "7F000001:%04X", port_of(a));
		if (read_text("/proc/net/udp", text, sizeof(text)) <= 0)
			return -1;
		char *line = strstr(text, row), *end = line ? strchr(line, '\n') : nullptr;
		if (!end)
			return -1;
		*end = 0;
		while (end > line && end[-1] == ' ')
			*--end = 0;
		char *last = strrchr(line, ' ');
		return last ? strtol(last + 1, nullptr, 10) : -1;
	};
	/* Delivery on lo may be left to the softirq thread: wait for it, bounded. */
	long dropped_seen = row_drops();
	for (int i = 0; i < 200 && dropped_seen != 2; i++) {
		timespec ms = {0, 1000000};
		(void)nanosleep(&ms, nullptr);
		dropped_seen = row_drops();
	}
	CHECK(dropped_seen == 2);
	CHECK(recv(a, in, sizeof(in), MSG_DONTWAIT) == 1400);
	CHECK(recv(a, in, sizeof(in), MSG_DONTWAIT) < 0 && errno == EAGAIN);
	CHECK(sendto(b, out, 10, 0, &to_a, sizeof(to_a)) == 10);
	alignas(4) unsigned char control[64] = {};
	iovec iov = {in, sizeof(in)};
	msghdr m = {};
	m.msg_iov = &iov;
	m.msg_iovlen = 1;
	m.msg_control = control;
	m.msg_controllen = sizeof(control);
	CHECK(recvmsg(a, &m, 0) == 10);
	unsigned dropped = 0;
	cmsghdr *c = m.msg_controllen >= CMSG_LEN(4) ? CMSG_FIRSTHDR(&m) : nullptr;
	if (c && c->cmsg_level == SOL_SOCKET && c->cmsg_type == SO_RXQ_OVFL)
		memcpy(&dropped, CMSG_DATA(c), 4);
	CHECK(dropped == 2);
	close(a);
	close(b);
}

/* A new namespace with its own table (udp_child_hash_entries) lists only its own sockets. */
void own_namespace()
{
	const char *child_entries = "/proc/sys/net/ipv4/udp_child_hash_entries";
	int s = udp_socket();
	sockaddr_in at = inet_addr_of(LOOPBACK, 5556);
	CHECK(bind(s, &at, sizeof(at)) == 0);
	CHECK(write_text(child_entries, "200") == 0);
	constexpr long NR_CLONE = 120, CLONE_NEWNET = 0x40000000;
	pid_t pid = pid_t(call_kernel(NR_CLONE, 17 /* SIGCHLD */ | CLONE_NEWNET, 0, 0, 0, 0, 0));
	if (pid == 0) {
		int nl = route_socket();
		if (nl < 0 || lo_up(nl) != 0)
			_exit(2);
		int c = udp_socket();
		sockaddr_in mine = inet_addr_of(LOOPBACK, 5557);
		/* The parent's port is free here. */
		sockaddr_in theirs = inet_addr_of(LOOPBACK, 5556);
		int d = udp_socket();
		if (bind(c, &mine, sizeof(mine)) != 0 || bind(d, &theirs, sizeof(theirs)) != 0)
			_exit(3);
		static char t[8192];
		if (read_text("/proc/net/udp", t, sizeof(t)) <= 0)
			_exit(4);
		char *line = strstr(t, "7F000001:15B5");
		if (!line || !strstr(t, "7F000001:15B4"))
			_exit(5);
		/* Two sockets: the header and two rows. */
		int rows = 0;
		for (char *p = t; (p = strchr(p, '\n')); p++)
			rows++;
		_exit(rows == 3 ? 0 : 6);
	}
	int status = -1;
	CHECK(pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
	      WEXITSTATUS(status) == 0);
	CHECK(write_text(child_entries, "0") == 0);
	static char text[16384];
	CHECK(read_text("/proc/net/udp", text, sizeof(text)) > 0 &&
	      strstr(text, "7F000001:15B5") == nullptr);
	close(s);
}

/* The Udp block of /proc/net/snmp counts what went out, what was read and what found no port. */
void snmp_counters()
{
	int a = bound_socket(), b = bound_socket();
	CHECK(a >= 0 && b >= 0);
	int spare = bound_socket();
	unsigned short closed = port_of(spare);
	close(spare);
	long out0 = snmp_counter("Udp", "OutDatagrams"), in0 = snmp_counter("Udp", "InDatagrams");
	long noports0 = snmp_counter("Udp", "NoPorts");
	CHECK(out0 >= 0 && in0 >= 0 && noports0 >= 0 && snmp_counter("Udp", "MemErrors") >= 0);
	sockaddr_in to_a = inet_addr_of(LOOPBACK, port_of(a));
	sockaddr_in to_closed = inet_addr_of(LOOPBACK, closed);
	CHECK(sendto(b, out, 64, 0, &to_a, sizeof(to_a)) == 64);
	CHECK(sendto(b, out, 64, 0, &to_a, sizeof(to_a)) == 64);
	CHECK(sendto(b, out, 8, 0, &to_closed, sizeof(to_closed)) == 8);
	CHECK(recv(a, in, sizeof(in), MSG_DONTWAIT) == 64 &&
	      recv(a, in, sizeof(in), MSG_DONTWAIT) == 64);
	CHECK(snmp_counter("Udp", "OutDatagrams") == out0 + 3);
	CHECK(snmp_counter("Udp", "InDatagrams") == in0 + 2);
	CHECK(snmp_counter("Udp", "NoPorts") == noports0 + 1);
	close(a);
	close(b);
}

} // namespace

/*
 * A train of three 1000-byte datagrams written on lo by a packet socket with a virtio header
 * (segment kind UDP, the checksum left to the device): lo takes it whole, and the receive path
 * cuts it for a socket that does not accept trains; one with UDP_GRO on gets it whole with its
 * segment size. lo routes these 127/8 frames only with "route_localnet" and "accept_local".
 */
int send_train(int tx, unsigned short port)
{
	constexpr unsigned PAYLOAD = 3000, MSS = 1000;
	static unsigned char buf[10 + 14 + 28 + PAYLOAD];
	memset(buf, 0, sizeof(buf));
	unsigned char *v = buf;
	v[0] = 1; /* the device finishes the checksum */
	v[1] = 5; /* UDP by segments */
	unsigned short hdr_len = 14 + 28, gso = MSS, start = 14 + 20, off = 6;
	memcpy(v + 2, &hdr_len, 2);
	memcpy(v + 4, &gso, 2);
	memcpy(v + 6, &start, 2);
	memcpy(v + 8, &off, 2);
	unsigned char *f = buf + 10;
	f[6] = 2;
	f[12] = 0x08;
	auto *h = reinterpret_cast<ip_header *>(f + 14);
	h->version_ihl = 0x45;
	h->tot_len = swap16(28 + PAYLOAD);
	h->id = swap16(500);
	h->ttl = 64;
	h->protocol = IPPROTO_UDP;
	h->saddr = LOOPBACK;
	h->daddr = LOOPBACK;
	h->check = inet_checksum(h, 20);
	unsigned char *u = f + 34;
	unsigned short sport = swap16(5555), dport = swap16(port), ulen = swap16(8 + PAYLOAD);
	memcpy(u, &sport, 2);
	memcpy(u + 2, &dport, 2);
	memcpy(u + 4, &ulen, 2);
	for (unsigned i = 0; i < PAYLOAD; i++)
		u[8 + i] = static_cast<unsigned char>(i * 3);
	/* The pseudo-header's sum, not inverted, for the device. */
	unsigned ps = 0x7f00 + 0x0001 + 0x7f00 + 0x0001 + IPPROTO_UDP + 8 + PAYLOAD;
	ps = (ps & 0xffff) + (ps >> 16);
	u[6] = static_cast<unsigned char>(ps >> 8);
	u[7] = static_cast<unsigned char>(ps);
	return int(send(tx, buf, sizeof(buf), 0)) == int(sizeof(buf)) ? 0 : -1;
}

void train_from_link()
{
	const char *localnet = "/proc/sys/net/ipv4/conf/lo/route_localnet",
		   *accept_local = "/proc/sys/net/ipv4/conf/lo/accept_local";
	CHECK(write_text(localnet, "1") == 0 && write_text(accept_local, "1") == 0);
	int tx = socket(17, SOCK_RAW, 0);
	struct {
		unsigned short family, protocol;
		int ifindex;
		unsigned short hatype;
		unsigned char pkttype, halen, addr[8];
	} link = {17, 0, 1, 0, 0, 0, {}};
	int on = 1;
	CHECK(tx >= 0 && bind(tx, &link, sizeof(link)) == 0);
	CHECK(setsockopt(tx, 263, 15 /* virtio header */, &on, sizeof(on)) == 0);
	int a = bound_socket();
	CHECK(send_train(tx, port_of(a)) == 0);
	long lens[8];
	int n = drain(a, lens, 8);
	CHECK(n == 3 && lens[0] == 1000 && lens[1] == 1000 && lens[2] == 1000);
	CHECK(n >= 1 && in[0] == static_cast<unsigned char>(2000 * 3) &&
	      in[999] == static_cast<unsigned char>(2999 * 3));
	CHECK(set_int(a, LEVEL_UDP, UDP_OPT_COALESCE, 1) == 0);
	CHECK(send_train(tx, port_of(a)) == 0);
	int seg = 0;
	CHECK(read_train(a, in, sizeof(in), &seg) == 3000 && seg == 1000);
	close(a);
	close(tx);
	CHECK(write_text(localnet, "0") == 0 && write_text(accept_local, "0") == 0);
}

/* Transmit time stamps numbered by the socket: one key per datagram (a corked one counts once),
 * read back from the error queue in order. */
void timestamp_keys()
{
	constexpr int SO_TIMESTAMPING = 37;
	constexpr unsigned TX_SOFTWARE = 0x2, SOFTWARE = 0x10, OPT_ID = 0x80, OPT_TSONLY = 0x800;
	int a = bound_socket(), b = bound_socket();
	CHECK(a >= 0 && b >= 0);
	sockaddr_in to_b = inet_addr_of(LOOPBACK, port_of(b));
	CHECK(set_int(a, SOL_SOCKET, SO_TIMESTAMPING,
		      int(TX_SOFTWARE | SOFTWARE | OPT_ID | OPT_TSONLY)) == 0);
	CHECK(sendto(a, out, 10, 0, &to_b, sizeof(to_b)) == 10);
	CHECK(sendto(a, out, 20, MSG_MORE, &to_b, sizeof(to_b)) == 20);
	CHECK(sendto(a, out, 30, 0, &to_b, sizeof(to_b)) == 30);
	CHECK(sendto(a, out, 40, 0, &to_b, sizeof(to_b)) == 40);
	unsigned keys[4] = {9, 9, 9, 9};
	int got = 0;
	for (; got < 4; got++) {
		error_queue_entry e = read_error_queue(a, in, sizeof(in));
		if (e.n < 0)
			break;
		if (e.level == SOL_IP && e.type == IP_RECVERR && e.ee.ee_errno == ENOMSG &&
		    e.ee.origin == 4 /* time stamping */)
			keys[got] = e.ee.data;
	}
	CHECK(got == 3);
	CHECK(keys[0] == 0 && keys[1] == 1 && keys[2] == 2);
	long lens[4] = {};
	CHECK(drain(b, lens, 4) == 3 && lens[1] == 50);
	/* A key of the send's own (a level-1 control message, type 81) leaves the counter. */
	auto send_keyed = [&](int s, unsigned key) {
		return send_with_stamp_key(s, out, 10, &to_b, sizeof(to_b), key);
	};
	CHECK(send_keyed(a, 77) == 10);
	CHECK(sendto(a, out, 10, 0, &to_b, sizeof(to_b)) == 10);
	for (got = 0; got < 4; got++) {
		error_queue_entry e = read_error_queue(a, in, sizeof(in));
		if (e.n < 0)
			break;
		keys[got] = e.ee.origin == 4 ? e.ee.data : 9;
	}
	CHECK(got == 2 && keys[0] == 77 && keys[1] == 3);
	CHECK(drain(b, lens, 4) == 2);
	/* Not on a socket that does not number its stamps. */
	CHECK(send_keyed(b, 5) < 0 && errno == EINVAL);
	close(a);
	close(b);
}

/* Switching IP_RECVERR off drops the ICMP errors still queued; other records (here a transmit
 * time stamp) stay. */
void error_queue_purge()
{
	constexpr int SO_TIMESTAMPING = 37;
	constexpr unsigned TX_SOFTWARE = 0x2, SOFTWARE = 0x10, OPT_TSONLY = 0x800;
	int a = bound_socket(), b = bound_socket(), c = bound_socket();
	CHECK(a >= 0 && b >= 0 && c >= 0);
	sockaddr_in to_b = inet_addr_of(LOOPBACK, port_of(b));
	sockaddr_in to_closed = inet_addr_of(LOOPBACK, port_of(c));
	close(c);
	CHECK(set_int(a, SOL_IP, IP_RECVERR, 1) == 0);
	CHECK(sendto(a, out, 10, 0, &to_closed, sizeof(to_closed)) == 10);
	CHECK(error_pending(a));
	error_queue_entry e = read_error_queue(a, in, sizeof(in));
	CHECK(e.n >= 0 && e.ee.origin == 2 /* ICMP */ && e.ee.ee_errno == ECONNREFUSED);
	/* Again, then a stamped send: two records, the ICMP one first. */
	CHECK(sendto(a, out, 10, 0, &to_closed, sizeof(to_closed)) == 10);
	CHECK(error_pending(a));
	/* The error is also the socket's pending error: taken here, so the next send goes out. */
	int pending = 0;
	unsigned len = sizeof(pending);
	CHECK(getsockopt(a, SOL_SOCKET, SO_ERROR, &pending, &len) == 0 && pending == ECONNREFUSED);
	CHECK(set_int(a, SOL_SOCKET, SO_TIMESTAMPING, int(TX_SOFTWARE | SOFTWARE | OPT_TSONLY)) ==
	      0);
	CHECK(sendto(a, out, 10, 0, &to_b, sizeof(to_b)) == 10);
	CHECK(set_int(a, SOL_IP, IP_RECVERR, 0) == 0);
	int stamps = 0, icmp = 0;
	for (int i = 0; i < 3 && error_pending(a); i++) {
		e = read_error_queue(a, in, sizeof(in));
		if (e.n < 0)
			break;
		stamps += e.ee.origin == 4;
		icmp += e.ee.origin == 2;
	}
	CHECK(stamps == 1 && icmp == 0);
	close(a);
	close(b);
}

/* A bind that asks for no port yet (IP_BIND_ADDRESS_NO_PORT) takes the address alone; the first
 * send picks the port. */
void bind_without_port()
{
	constexpr int IP_BIND_ADDRESS_NO_PORT = 24;
	int a = udp_socket(), b = bound_socket();
	CHECK(a >= 0 && b >= 0 && set_int(a, SOL_IP, IP_BIND_ADDRESS_NO_PORT, 1) == 0);
	sockaddr_in at = inet_addr_of(LOOPBACK, 0);
	CHECK(bind(a, &at, sizeof(at)) == 0);
	sockaddr_in me = {};
	int len = sizeof(me);
	CHECK(getsockname(a, &me, &len) == 0 && me.addr == at.addr && me.port == 0);
	sockaddr_in to_b = inet_addr_of(LOOPBACK, port_of(b));
	CHECK(sendto(a, out, 4, 0, &to_b, sizeof(to_b)) == 4);
	CHECK(port_of(a) != 0);
	sockaddr_in from = {};
	int from_len = sizeof(from);
	CHECK(recvfrom(b, in, sizeof(in), 0, &from, &from_len) == 4 &&
	      swap16(from.port) == port_of(a) && from.addr == at.addr);
	close(a);
	close(b);
}

/* The zero-copy notices on a's error queue: ranges joined into [*lo, *hi]; false when any is
 * not a notice, does not follow the one before it, or is not of code want_code. */
bool zero_copy_notices(int a, unsigned *lo, unsigned *hi, unsigned char want_code)
{
	bool ok = true, any = false;
	for (;;) {
		error_queue_entry e = read_error_queue(a, in, sizeof(in));
		if (e.n < 0)
			break;
		if (e.n != 0 || e.level != SOL_IP || e.type != IP_RECVERR || e.ee.ee_errno != 0 ||
		    e.ee.origin != 5 /* zero copy */ || e.ee.code != want_code ||
		    e.ee.data < e.ee.info || (any && e.ee.info != *hi + 1))
			ok = false;
		if (!any)
			*lo = e.ee.info;
		*hi = e.ee.data;
		any = true;
	}
	return ok && any;
}

/*
 * Data kept in pages: a corked datagram grown past a page by many small
 * appends and a 40000-byte one arrive intact; zero-copy sends (SO_ZEROCOPY
 * then MSG_ZEROCOPY) arrive intact and are numbered 0, 1, 2 in notices
 * that say the data was copied (lo's receiver copies it), a corked one
 * counts each of its sends; without SO_ZEROCOPY the flag gives no notice;
 * a pipe spliced into a socket makes one datagram of its bytes.
 */
void paged_sends()
{
	constexpr int SO_ZEROCOPY = 60, MSG_ZEROCOPY = 0x4000000;
	int a = bound_socket(), b = bound_socket();
	CHECK(a >= 0 && b >= 0);
	sockaddr_in to_a = inet_addr_of(LOOPBACK, port_of(a));
	CHECK(connect(b, &to_a, sizeof(to_a)) == 0);
	fill(40000, 21);
	/* 50 appends of 123 bytes, then the last 50. */
	for (int i = 0; i < 50; i++)
		CHECK(send(b, out + 123 * i, 123, MSG_MORE) == 123);
	CHECK(send(b, out + 6150, 50, 0) == 50);
	CHECK(recv(a, in, sizeof(in), MSG_DONTWAIT) == 6200 && memcmp(in, out, 6200) == 0);
	CHECK(send(b, out, 40000, 0) == 40000);
	CHECK(recv(a, in, sizeof(in), MSG_DONTWAIT) == 40000 && memcmp(in, out, 40000) == 0);
	/* Two sockets of one task copy into one page fragment: their corked pieces interleave
	 * there (each piece its own fragment, so few of them), and each datagram still gets its
	 * own bytes. */
	int c = bound_socket();
	CHECK(c >= 0 && connect(c, &to_a, sizeof(to_a)) == 0);
	for (int i = 0; i < 8; i++) {
		CHECK(send(b, out + 100 * i, 100, MSG_MORE) == 100);
		CHECK(send(c, out + 20000 + 100 * i, 100, MSG_MORE) == 100);
	}
	CHECK(send(c, out + 20800, 1, 0) == 1);
	CHECK(send(b, out + 800, 1, 0) == 1);
	CHECK(recv(a, in, sizeof(in), MSG_DONTWAIT) == 801 && memcmp(in, out + 20000, 801) == 0);
	CHECK(recv(a, in, sizeof(in), MSG_DONTWAIT) == 801 && memcmp(in, out, 801) == 0);
	close(c);
	/* Two corked pieces of the largest datagram; one byte more fails and drops the datagram. */
	CHECK(send(b, out, 40000, MSG_MORE) == 40000);
	CHECK(send(b, out + 7, 25507, 0) == 25507);
	CHECK(recv(a, in, sizeof(in), MSG_DONTWAIT) == 65507 && memcmp(in, out, 40000) == 0 &&
	      memcmp(in + 40000, out + 7, 25507) == 0);
	CHECK(send(b, out, 40000, MSG_MORE) == 40000);
	CHECK(send(b, out, 25508, 0) < 0 && errno == EMSGSIZE);
	CHECK(send(b, out, 10, 0) == 10);
	CHECK(recv(a, in, sizeof(in), MSG_DONTWAIT) == 10);

	/* MSG_ZEROCOPY without SO_ZEROCOPY: an ordinary send. */
	unsigned lo = 99, hi = 99;
	CHECK(send(b, out, 3000, MSG_ZEROCOPY) == 3000);
	CHECK(recv(a, in, sizeof(in), MSG_DONTWAIT) == 3000 && memcmp(in, out, 3000) == 0);
	CHECK(!zero_copy_notices(b, &lo, &hi, 1) && lo == 99);
	int v = -1;
	unsigned vl = sizeof(v);
	CHECK(getsockopt(b, SOL_SOCKET, SO_ZEROCOPY, &v, &vl) == 0 && v == 0);
	CHECK(set_int(b, SOL_SOCKET, SO_ZEROCOPY, 2) < 0 && errno == EINVAL);
	CHECK(set_int(b, SOL_SOCKET, SO_ZEROCOPY, 1) == 0);
	CHECK(getsockopt(b, SOL_SOCKET, SO_ZEROCOPY, &v, &vl) == 0 && v == 1);
	unsigned sizes[3] = {3000, 20000, 9};
	for (unsigned i = 0; i < 3; i++) {
		fill(sizes[i], 40 + i);
		CHECK(send(b, out, sizes[i], MSG_ZEROCOPY) == long(sizes[i]));
		CHECK(recv(a, in, sizeof(in), MSG_DONTWAIT) == long(sizes[i]) &&
		      memcmp(in, out, sizes[i]) == 0);
	}
	CHECK(zero_copy_notices(b, &lo, &hi, 1) && lo == 0 && hi == 2);
	/* A corked datagram of three zero-copy sends: numbers 3 to 5. */
	fill(900, 7);
	CHECK(send(b, out, 300, MSG_ZEROCOPY | MSG_MORE) == 300);
	CHECK(send(b, out + 300, 300, MSG_ZEROCOPY | MSG_MORE) == 300);
	CHECK(!zero_copy_notices(b, &lo, &hi, 1));
	CHECK(send(b, out + 600, 300, MSG_ZEROCOPY) == 300);
	CHECK(recv(a, in, sizeof(in), MSG_DONTWAIT) == 900 && memcmp(in, out, 900) == 0);
	CHECK(zero_copy_notices(b, &lo, &hi, 1) && lo == 3 && hi == 5);
	/* A send that fails gives its number back. */
	CHECK(send(b, out, 65508, MSG_ZEROCOPY) < 0 && errno == EMSGSIZE);
	CHECK(send(b, out, 10, MSG_ZEROCOPY) == 10);
	CHECK(recv(a, in, sizeof(in), MSG_DONTWAIT) == 10);
	CHECK(zero_copy_notices(b, &lo, &hi, 1) && lo == 6 && hi == 6);

	/* Splice: two pipe buffers' bytes become one datagram. */
	constexpr long CALL_SPLICE = 283;
	int p[2] = {-1, -1};
	CHECK(pipe(p) == 0);
	fill(5000, 3);
	CHECK(write(p[1], out, 2000) == 2000 && write(p[1], out + 2000, 3000) == 3000);
	CHECK(call_kernel(CALL_SPLICE, p[0], 0, b, 0, 5000, 0) == 5000);
	CHECK(recv(a, in, sizeof(in), MSG_DONTWAIT) == 5000 && memcmp(in, out, 5000) == 0);
	CHECK(recv(a, in, sizeof(in), MSG_DONTWAIT) < 0 && errno == EAGAIN);
	close(p[0]);
	close(p[1]);
	close(a);
	close(b);
}

int main(int, char **, char **)
{
	int nl = route_socket();
	CHECK(nl >= 0 && lo_up(nl) == 0);
	unicast();
	peeking();
	broadcast();
	corked();
	segmentation();
	errors();
	port_sharing();
	options();
	listing();
	drops();
	own_namespace();
	snmp_counters();
	train_from_link();
	timestamp_keys();
	error_queue_purge();
	bind_without_port();
	paged_sends();
	close(nl);
	return check::finish("udp4");
}
