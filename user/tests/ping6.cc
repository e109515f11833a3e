/*
 * Echo over IPv6 on lo: an echo socket's request to ::1 is answered with
 * the socket's identifier (not the one written) and the same data, a
 * request to :: reaches ::1, and with "echo_ignore_all" on no answer
 * comes; replies to an Echo Reply or a short request are refused. A raw
 * ICMPv6 socket whose filter passes only type 129 sees the reply to its
 * own request and not the request; IPV6_CHECKSUM on a raw socket of
 * protocol 255 writes the checksum at the offset (an odd offset and an
 * offset past the data are refused); a 3000-byte datagram over a raw
 * socket with IPV6_MTU 1280 is fragmented and arrives whole; and an
 * IPV6_MTU_DISCOVER of "do" refuses what mode "want" fragments and leaves
 * a local error on the error queue; a reply carries the packet
 * information and hop limit asked for; an unknown next header draws
 * Parameter Problem; an error's RFC 4884 extension is found for a socket
 * that asks for it; lo's own ICMPv6 counters move; Extended Echo Requests
 * are answered while probes are enabled; the ICMPv6 settings start at
 * their defaults. A Packet Too Big quoting a connected raw socket's
 * datagram lowers that socket's path MTU.
 */
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "check.h"
#include "inet6_common.h"

namespace
{

const char *const IGNORE_ALL = "/proc/sys/net/ipv6/icmp/echo_ignore_all";
unsigned char buf[4096];

int echo_msg(unsigned char *p, unsigned short id, unsigned short seq, unsigned payload)
{
	auto *e = reinterpret_cast<icmp6_hdr *>(p);
	*e = {128, 0, 0, swap16(id), swap16(seq)};
	for (unsigned i = 0; i < payload; i++)
		p[8 + i] = static_cast<unsigned char>(0x30 + i);
	return int(8 + payload);
}

bool readable(int fd, int ms)
{
	pollfd p = {fd, POLLIN, 0};
	return poll(&p, 1, ms) == 1;
}

unsigned short local_id(int s)
{
	sockaddr_in6 me = {};
	int len = sizeof(me);
	return getsockname(s, &me, &len) == 0 ? swap16(me.port) : 0;
}

void echo_socket()
{
	CHECK(write_text("/proc/sys/net/ipv4/ping_group_range", "0 2147483647") == 0);
	int s = socket(AF_INET6, SOCK_DGRAM, IPPROTO_ICMPV6);
	CHECK(s >= 0);
	unsigned char req[72];
	int len = echo_msg(req, 0x7777, 5, 64);
	sockaddr_in6 to = inet6_loopback();
	CHECK(sendto(s, req, len, 0, &to, sizeof(to)) == len);
	unsigned short id = local_id(s);
	CHECK(id != 0);
	CHECK(readable(s, 1000));
	sockaddr_in6 from = {};
	int fl = sizeof(from);
	long n = recvfrom(s, buf, sizeof(buf), MSG_DONTWAIT, &from, &fl);
	sockaddr_in6 lo6 = inet6_loopback();
	CHECK(n == len && fl == 28 && from.family == AF_INET6 &&
	      memcmp(from.addr, lo6.addr, 16) == 0);
	if (n == len) {
		auto *e = reinterpret_cast<icmp6_hdr *>(buf);
		CHECK(e->type == 129 && e->code == 0 && e->id == swap16(id) &&
		      e->sequence == swap16(5));
		CHECK(memcmp(buf + 8, req + 8, 64) == 0);
	}
	/* To :: is to ::1. */
	sockaddr_in6 any = {};
	any.family = AF_INET6;
	CHECK(sendto(s, req, len, 0, &any, sizeof(any)) == len);
	CHECK(readable(s, 1000) && recv(s, buf, sizeof(buf), MSG_DONTWAIT) == len && buf[0] == 129);
	/* Refused requests. */
	CHECK(sendto(s, req, 7, 0, &to, sizeof(to)) < 0 && errno == EINVAL);
	req[0] = 129;
	CHECK(sendto(s, req, len, 0, &to, sizeof(to)) < 0 && errno == EINVAL);
	req[0] = 128;
	CHECK(sendto(s, req, len, 0, &to, 24) < 0 && errno == EINVAL);
	sockaddr_in6 mapped = inet6_mapped(LOOPBACK);
	CHECK(sendto(s, req, len, 0, &mapped, sizeof(mapped)) < 0 && errno == EINVAL);
	sockaddr_in6 ll = inet6_addr_of(0xfe80, 0, 1);
	CHECK(sendto(s, req, len, 0, &ll, sizeof(ll)) < 0 && errno == EINVAL);
	/* Ignoring requests: nothing comes back. */
	CHECK(write_text(IGNORE_ALL, "1") == 0);
	CHECK(sendto(s, req, len, 0, &to, sizeof(to)) == len);
	CHECK(!readable(s, 300));
	CHECK(write_text(IGNORE_ALL, "0") == 0);
	/* The socket is listed with its identifier. */
	static char text[4096];
	char want[8];
	snprintf(want, sizeof(want), ":%04X", id);
	CHECK(read_text("/proc/net/icmp6", text, sizeof(text)) > 0 && strstr(text, want));
	close(s);
}

void raw_filter()
{
	int r = socket(AF_INET6, SOCK_RAW, IPPROTO_ICMPV6);
	CHECK(r >= 0);
	unsigned filter[8];
	memset(filter, 0xff, sizeof(filter));
	filter[129 / 32] &= ~(1u << (129 % 32));
	CHECK(setsockopt(r, SOL_ICMPV6, ICMP6_FILTER, filter, sizeof(filter)) == 0);
	unsigned back[8] = {};
	unsigned bl = sizeof(back);
	CHECK(getsockopt(r, SOL_ICMPV6, ICMP6_FILTER, back, &bl) == 0 && bl == 32 &&
	      memcmp(back, filter, 32) == 0);
	/* The kernel computes the checksum of a raw ICMPv6 send (offset 2). */
	unsigned char req[40];
	int len = echo_msg(req, 0x4321, 9, 32);
	sockaddr_in6 to = inet6_loopback();
	CHECK(sendto(r, req, len, 0, &to, sizeof(to)) == len);
	CHECK(readable(r, 1000));
	long n = recv(r, buf, sizeof(buf), MSG_DONTWAIT);
	CHECK(n == len && buf[0] == 129 && memcmp(buf + 4, req + 4, unsigned(len) - 4) == 0);
	/* Only the reply: the request itself was filtered. */
	CHECK(!readable(r, 200));
	close(r);
}

void checksum_offset()
{
	int r = socket(AF_INET6, SOCK_RAW, IPPROTO_RAW);
	int rx = socket(AF_INET6, SOCK_RAW, 253);
	CHECK(r >= 0 && rx >= 0);
	/* Protocol 255 includes its own header until told otherwise. */
	int zero = 0, on = -1;
	unsigned ol = sizeof(on);
	CHECK(getsockopt(r, SOL_RAW, IPV6_HDRINCL, &on, &ol) == 0 && on == 1);
	CHECK(setsockopt(r, SOL_RAW, IPV6_HDRINCL, &zero, 4) == 0);
	int odd = 3, off = 4;
	CHECK(setsockopt(r, SOL_RAW, IPV6_CHECKSUM, &odd, 4) < 0 && errno == EINVAL);
	CHECK(setsockopt(r, SOL_RAW, IPV6_CHECKSUM, &off, 4) == 0);
	/* Protocol 255 may name another next header in the port field. */
	sockaddr_in6 to = inet6_loopback(253);
	unsigned char data[12] = {1, 2, 3, 4, 0, 0, 7, 8, 9, 10, 11, 12};
	CHECK(sendto(r, data, sizeof(data), 0, &to, sizeof(to)) == long(sizeof(data)));
	CHECK(readable(rx, 1000));
	long n = recv(rx, buf, sizeof(buf), MSG_DONTWAIT);
	CHECK(n == 12 && memcmp(buf, data, 4) == 0 && memcmp(buf + 6, data + 6, 6) == 0);
	if (n == 12) {
		/* The stored sum makes the pseudo-header and data sum to all ones. */
		unsigned sum = 0;
		for (int i = 0; i < 12; i += 2)
			sum += unsigned(buf[i]) << 8 | buf[i + 1];
		sum += 1 + 1;    /* source and destination ::1 */
		sum += 12 + 253; /* length and next header */
		while (sum >> 16)
			sum = (sum & 0xffff) + (sum >> 16);
		CHECK(sum == 0xffff);
	}
	/* An offset whose field passes the data's end is refused at send time. */
	int far = 10;
	CHECK(setsockopt(r, SOL_RAW, IPV6_CHECKSUM, &far, 4) == 0);
	CHECK(sendto(r, data, 11, 0, &to, sizeof(to)) < 0 && errno == EINVAL);
	close(r);
	close(rx);
}

void fragmented()
{
	int tx = socket(AF_INET6, SOCK_RAW, 253);
	int rx = socket(AF_INET6, SOCK_RAW, 253);
	CHECK(tx >= 0 && rx >= 0);
	int mtu = 1280;
	CHECK(setsockopt(tx, SOL_IPV6, IPV6_MTU, &mtu, 4) == 0);
	static unsigned char big[3000];
	for (unsigned i = 0; i < sizeof(big); i++)
		big[i] = static_cast<unsigned char>(i * 7);
	sockaddr_in6 to = inet6_loopback();
	CHECK(sendto(tx, big, sizeof(big), 0, &to, sizeof(to)) == long(sizeof(big)));
	CHECK(readable(rx, 1000));
	long n = recv(rx, buf, sizeof(buf), MSG_DONTWAIT);
	CHECK(n == long(sizeof(big)) && memcmp(buf, big, sizeof(big)) == 0);
	/* Mode "do" refuses what mode "want" fragments. */
	int mode = 2;
	CHECK(setsockopt(tx, SOL_IPV6, IPV6_MTU_DISCOVER, &mode, 4) == 0);
	CHECK(sendto(tx, big, sizeof(big), 0, &to, sizeof(to)) < 0 && errno == EMSGSIZE);
	mode = 1;
	CHECK(setsockopt(tx, SOL_IPV6, IPV6_MTU_DISCOVER, &mode, 4) == 0);
	CHECK(sendto(tx, big, 2000, 0, &to, sizeof(to)) == 2000);
	CHECK(readable(rx, 1000) && recv(rx, buf, sizeof(buf), MSG_DONTWAIT) == 2000);
	close(tx);
	close(rx);
}

/* Receive control messages, the error queue and the path-MTU notice. */
void messages_and_errors()
{
	int s = socket(AF_INET6, SOCK_DGRAM, IPPROTO_ICMPV6);
	int one = 1;
	CHECK(setsockopt(s, SOL_IPV6, IPV6_RECVPKTINFO, &one, 4) == 0);
	CHECK(setsockopt(s, SOL_IPV6, IPV6_RECVHOPLIMIT, &one, 4) == 0);
	int hops = 9;
	CHECK(setsockopt(s, SOL_IPV6, IPV6_UNICAST_HOPS, &hops, 4) == 0);
	unsigned char req[16];
	int len = echo_msg(req, 1, 1, 8);
	sockaddr_in6 to = inet6_loopback();
	CHECK(sendto(s, req, len, 0, &to, sizeof(to)) == len);
	CHECK(readable(s, 1000));
	alignas(8) unsigned char control[128];
	iovec iov = {buf, sizeof(buf)};
	msghdr m = {};
	m.msg_iov = &iov;
	m.msg_iovlen = 1;
	m.msg_control = control;
	m.msg_controllen = sizeof(control);
	CHECK(recvmsg(s, &m, MSG_DONTWAIT) == len);
	bool info = false, limit = false;
	for (cmsghdr *c = CMSG_FIRSTHDR(&m); c;
	     c = reinterpret_cast<unsigned char *>(c) + CMSG_SPACE(c->cmsg_len - sizeof(cmsghdr)) <
			 control + m.msg_controllen
		     ? reinterpret_cast<cmsghdr *>(reinterpret_cast<unsigned char *>(c) +
						   CMSG_SPACE(c->cmsg_len - sizeof(cmsghdr)))
		     : nullptr) {
		if (c->cmsg_level == SOL_IPV6 && c->cmsg_type == IPV6_PKTINFO) {
			in6_pktinfo pi;
			memcpy(&pi, CMSG_DATA(c), sizeof(pi));
			sockaddr_in6 lo6 = inet6_loopback();
			info = memcmp(pi.addr, lo6.addr, 16) == 0 && pi.ifindex == 1;
		}
		if (c->cmsg_level == SOL_IPV6 && c->cmsg_type == IPV6_HOPLIMIT) {
			int v;
			memcpy(&v, CMSG_DATA(c), 4);
			limit = v == 64; /* the reply's, from the route */
		}
	}
	CHECK(info && limit);
	close(s);

	/* A send above the socket's MTU in mode "do": a local error on the queue. */
	int r = socket(AF_INET6, SOCK_RAW, 253);
	int mtu = 1280, mode = 2;
	CHECK(setsockopt(r, SOL_IPV6, IPV6_MTU, &mtu, 4) == 0);
	CHECK(setsockopt(r, SOL_IPV6, IPV6_MTU_DISCOVER, &mode, 4) == 0);
	CHECK(setsockopt(r, SOL_IPV6, IPV6_RECVERR, &one, 4) == 0);
	static unsigned char big[2000];
	CHECK(sendto(r, big, sizeof(big), 0, &to, sizeof(to)) < 0 && errno == EMSGSIZE);
	sockaddr_in6 name = {};
	error_queue_entry e = read_error_queue(r, buf, sizeof(buf), &name, sizeof(name));
	CHECK(e.n >= 0 && e.level == SOL_IPV6 && e.type == IPV6_RECVERR &&
	      e.cmsg_len == CMSG_LEN(sizeof(e.ee) + sizeof(e.offender)));
	extended_error &ee = e.ee;
	sockaddr_in6 lo6 = inet6_loopback();
	CHECK(ee.ee_errno == EMSGSIZE && ee.origin == 1 && ee.type == 0 && ee.info == 1280);
	CHECK(name.family == AF_INET6 && memcmp(name.addr, lo6.addr, 16) == 0);
	CHECK(read_error_queue(r, buf, sizeof(buf)).n < 0 && errno == EAGAIN);
	close(r);

	/* An unknown next header draws Parameter Problem code 1, seen by a raw ICMPv6 socket. */
	int icmp = socket(AF_INET6, SOCK_RAW, IPPROTO_ICMPV6);
	unsigned filter[8];
	memset(filter, 0xff, sizeof(filter));
	filter[0] &= ~(1u << 4);
	CHECK(setsockopt(icmp, SOL_ICMPV6, ICMP6_FILTER, filter, sizeof(filter)) == 0);
	int hdr = socket(AF_INET6, SOCK_RAW, IPPROTO_RAW);
	unsigned char pkt[48] = {0x60, 0, 0, 0, 0, 8, 200, 64};
	pkt[23] = 1;
	pkt[39] = 1;
	CHECK(sendto(hdr, pkt, sizeof(pkt), 0, &to, sizeof(to)) == long(sizeof(pkt)));
	CHECK(readable(icmp, 1000));
	long n = recv(icmp, buf, sizeof(buf), MSG_DONTWAIT);
	CHECK(n == 8 + 48 && buf[0] == 4 && buf[1] == 1 && buf[7] == 6 &&
	      memcmp(buf + 8, pkt, 48) == 0);
	close(hdr);
	close(icmp);
}

/* The ones' complement sum of n bytes, folded and inverted. */
unsigned short fold_sum(const unsigned char *p, unsigned n)
{
	unsigned sum = 0;
	for (unsigned i = 0; i + 1 < n; i += 2)
		sum += unsigned(p[i]) << 8 | p[i + 1];
	if (n & 1)
		sum += unsigned(p[n - 1]) << 8;
	while (sum >> 16)
		sum = (sum & 0xffff) + (sum >> 16);
	return static_cast<unsigned short>(~sum);
}

/*
 * An error quoting an echo socket's request, written by a raw ICMPv6 socket
 * to ::1: type, code, the length byte (64-bit words of the quote) and 128
 * bytes of quote, then an extension structure (version 2, one MTU object)
 * whose checksum is good or bad. Returns the extended error's data word.
 */
unsigned rfc4884_data(int s, unsigned short id, unsigned char type, unsigned char words,
		      bool good_sum, unsigned *err)
{
	int raw = socket(AF_INET6, SOCK_RAW, IPPROTO_ICMPV6);
	unsigned char msg[8 + 128 + 12] = {type, 0, 0, 0, words};
	unsigned char *q = msg + 8;
	q[0] = 0x60;
	q[5] = 16; /* the quoted request's payload length */
	q[6] = IPPROTO_ICMPV6;
	q[7] = 64;
	q[23] = 1;
	q[39] = 1;
	echo_msg(q + 40, id, 1, 8);
	unsigned char *ext = msg + 8 + 128;
	ext[0] = 0x20;
	ext[4] = 0;
	ext[5] = 8; /* object length */
	ext[6] = 2; /* interface information */
	ext[7] = 0x01;
	ext[10] = 0x05;
	ext[11] = 0xdc; /* MTU 1500 */
	unsigned short sum = fold_sum(ext, 12);
	if (!good_sum)
		sum = static_cast<unsigned short>(sum + 1);
	ext[2] = static_cast<unsigned char>(sum >> 8);
	ext[3] = static_cast<unsigned char>(sum);
	sockaddr_in6 to = inet6_loopback();
	CHECK(sendto(raw, msg, sizeof(msg), 0, &to, sizeof(to)) == long(sizeof(msg)));
	close(raw);
	pollfd p = {s, 0, 0};
	CHECK(poll(&p, 1, 1000) == 1 && (p.revents & POLLERR));
	error_queue_entry e = read_error_queue(s, buf, sizeof(buf));
	if (e.n < 0) {
		*err = 0;
		return ~0u;
	}
	extended_error ee = e.level == SOL_IPV6 && e.type == IPV6_RECVERR ? e.ee : extended_error{};
	*err = ee.origin == 3 && ee.type == type ? ee.ee_errno : 0;
	return ee.data;
}

/*
 * The RFC 4884 extension of an error, parsed for a socket that asked for
 * it: its offset in the returned data (the 128-byte quote less the
 * quoted IPv6 header) and whether its checksum held; nothing without the
 * option or for a type that carries no extension.
 */
void rfc4884()
{
	int s = socket(AF_INET6, SOCK_DGRAM, IPPROTO_ICMPV6);
	int one = 1;
	CHECK(setsockopt(s, SOL_IPV6, IPV6_RECVERR, &one, 4) == 0);
	unsigned char req[16];
	int len = echo_msg(req, 0, 1, 8);
	sockaddr_in6 to = inet6_loopback();
	CHECK(sendto(s, req, len, 0, &to, sizeof(to)) == len);
	CHECK(readable(s, 1000) && recv(s, buf, sizeof(buf), MSG_DONTWAIT) == len);
	unsigned short id = local_id(s);
	unsigned err;
	/* Without the option the data word stays 0. */
	CHECK(rfc4884_data(s, id, 1, 16, true, &err) == 0 && err != 0);
	int bad = 2;
	CHECK(setsockopt(s, SOL_IPV6, IPV6_RECVERR_RFC4884, &bad, 4) < 0 && errno == EINVAL);
	CHECK(setsockopt(s, SOL_IPV6, IPV6_RECVERR_RFC4884, &one, 4) == 0);
	int v = 0;
	unsigned vl = 4;
	CHECK(getsockopt(s, SOL_IPV6, IPV6_RECVERR_RFC4884, &v, &vl) == 0 && v == 1);
	struct row {
		unsigned char type, words;
		bool good_sum;
		unsigned data;
	} rows[] = {
	    {1, 16, true, 88u << 16},            /* destination unreachable: offset 128 - 40 */
	    {3, 16, true, 88u << 16},            /* time exceeded */
	    {1, 16, false, 88u << 16 | 1u << 8}, /* bad extension checksum: flagged invalid */
	    {1, 8, true, 0},                     /* a quote under 128 bytes has no extension */
	    {4, 16, true, 0},                    /* parameter problem: not parsed */
	};
	for (const row &r : rows) {
		unsigned data = rfc4884_data(s, id, r.type, r.words, r.good_sum, &err);
		CHECK(err != 0 && data == r.data);
	}
	close(s);

	/*
	 * A UDP datagram to a closed port on ::1 draws port unreachable; with
	 * "errors_extension_mask" 1 it carries the interface object, which the
	 * socket finds 80 bytes into what it reads (128 less the IPv6 and UDP
	 * headers), valid.
	 */
	const char *mask = "/proc/sys/net/ipv6/icmp/errors_extension_mask";
	for (int ext = 0; ext < 2; ext++) {
		CHECK(write_text(mask, ext ? "1" : "0") == 0);
		int u = socket(AF_INET6, SOCK_DGRAM, 0);
		CHECK(setsockopt(u, SOL_IPV6, IPV6_RECVERR, &one, 4) == 0);
		CHECK(setsockopt(u, SOL_IPV6, IPV6_RECVERR_RFC4884, &one, 4) == 0);
		sockaddr_in6 closed = inet6_loopback();
		closed.port = swap16(9);
		CHECK(sendto(u, "x", 1, 0, &closed, sizeof(closed)) == 1);
		pollfd p = {u, 0, 0};
		CHECK(poll(&p, 1, 1000) == 1 && (p.revents & POLLERR));
		error_queue_entry e = read_error_queue(u, buf, sizeof(buf));
		CHECK(e.n >= 0 && e.level == SOL_IPV6 && e.type == IPV6_RECVERR);
		extended_error &ee = e.ee;
		CHECK(ee.ee_errno == ECONNREFUSED && ee.origin == 3 && ee.type == 1 &&
		      ee.code == 4);
		CHECK(ee.data == (ext ? 80u << 16 : 0u));
		close(u);
	}
	CHECK(write_text(mask, "0") == 0);
}

/* A counter of /proc/net/dev_snmp6/lo by its name, or -1. */
long lo_counter(const char *name)
{
	static char text[16384];
	if (read_text("/proc/net/dev_snmp6/lo", text, sizeof(text)) <= 0)
		return -1;
	unsigned n = unsigned(strlen(name));
	for (char *line = text; *line;) {
		char *end = strchr(line, '\n');
		if (!strncmp(line, name, n) && (line[n] == ' ' || line[n] == '\t')) {
			long v = 0;
			for (char *p = line + n; *p && *p != '\n'; p++)
				if (*p >= '0' && *p <= '9')
					v = v * 10 + (*p - '0');
			return v;
		}
		if (!end)
			break;
		line = end + 1;
	}
	return -1;
}

/* One echo over lo moves lo's own ICMPv6 counters, by message and by type. */
void device_counters()
{
	const char *names[] = {"Icmp6InMsgs",        "Icmp6OutMsgs",  "Icmp6InEchos",
			       "Icmp6InEchoReplies", "Icmp6OutEchos", "Icmp6OutEchoReplies"};
	const long least[] = {2, 2, 1, 1, 1, 1};
	long before[6];
	for (int i = 0; i < 6; i++)
		before[i] = lo_counter(names[i]);
	int s = socket(AF_INET6, SOCK_DGRAM, IPPROTO_ICMPV6);
	unsigned char req[16];
	int len = echo_msg(req, 0, 3, 8);
	sockaddr_in6 to = inet6_loopback();
	CHECK(sendto(s, req, len, 0, &to, sizeof(to)) == len);
	CHECK(readable(s, 1000) && recv(s, buf, sizeof(buf), MSG_DONTWAIT) == len);
	close(s);
	for (int i = 0; i < 6; i++) {
		long after = lo_counter(names[i]);
		CHECK(before[i] >= 0 && after - before[i] >= least[i]);
	}
	CHECK(lo_counter("Icmp6InErrors") == 0);
}

/*
 * An Extended Echo Request (160) naming an interface by name, index or
 * address: answered with 161 only while "icmp_echo_enable_probe" is on and
 * "echo_ignore_all" off; code 0 with the status of lo (up, IPv4 and IPv6
 * addresses), 2 for an interface that does not exist.
 */
int probe6(int raw, unsigned char ctype, const void *ident, unsigned ilen, int *status)
{
	unsigned char req[64] = {160, 0, 0, 0, 0x51, 0x50, 0x07, 0x01};
	unsigned char *x = req + 8;
	x[0] = 0x20;
	unsigned olen = 4 + ilen;
	x[4] = static_cast<unsigned char>(olen >> 8);
	x[5] = static_cast<unsigned char>(olen);
	x[6] = 3;
	x[7] = ctype;
	memcpy(x + 8, ident, ilen);
	int n = int(16 + ilen);
	sockaddr_in6 to = inet6_loopback();
	if (sendto(raw, req, n, 0, &to, sizeof(to)) != n)
		return -1;
	if (!readable(raw, 300))
		return -1;
	long got = recv(raw, buf, sizeof(buf), MSG_DONTWAIT);
	if (got < 8 || buf[0] != 161 || buf[4] != 0x51 || buf[5] != 0x50 || buf[6] != 0x07)
		return -1;
	*status = buf[7];
	return buf[1];
}

void extended_echo()
{
	const char *const PROBE = "/proc/sys/net/ipv4/icmp_echo_enable_probe";
	int raw = socket(AF_INET6, SOCK_RAW, IPPROTO_ICMPV6);
	unsigned filter[8];
	memset(filter, 0xff, sizeof(filter));
	filter[161 / 32] &= ~(1u << (161 % 32));
	CHECK(setsockopt(raw, SOL_ICMPV6, ICMP6_FILTER, filter, sizeof(filter)) == 0);
	int status = -1;
	CHECK(probe6(raw, 1, "lo", 2, &status) == -1); /* off by default */
	CHECK(write_text(PROBE, "1") == 0);
	CHECK(probe6(raw, 1, "lo", 2, &status) == 0 && status == 7);
	unsigned char index[4] = {0, 0, 0, 1};
	CHECK(probe6(raw, 2, index, 4, &status) == 0 && status == 7);
	unsigned char addr[20] = {0, 2, 16, 0};
	addr[19] = 1; /* ::1 */
	CHECK(probe6(raw, 3, addr, 20, &status) == 0 && status == 7);
	addr[4] = 0x20;
	addr[5] = 0x01; /* 2001::1, nobody's */
	CHECK(probe6(raw, 3, addr, 20, &status) == 2 && status == 0);
	CHECK(probe6(raw, 1, "nosuch", 6, &status) == 2);
	CHECK(write_text(IGNORE_ALL, "1") == 0);
	CHECK(probe6(raw, 1, "lo", 2, &status) == -1);
	CHECK(write_text(IGNORE_ALL, "0") == 0);
	CHECK(write_text(PROBE, "0") == 0);
	CHECK(probe6(raw, 1, "lo", 2, &status) == -1);
	close(raw);
}

/* The ICMPv6 settings start at their defaults. */
void settings()
{
	char text[64];
	CHECK(read_text("/proc/sys/net/ipv6/icmp/ratelimit", text, sizeof(text)) > 0 &&
	      !strcmp(text, "100\n"));
	CHECK(read_text("/proc/sys/net/ipv6/icmp/ratemask", text, sizeof(text)) > 0 &&
	      !strcmp(text, "0-1,3-127\n"));
	CHECK(read_text("/proc/sys/net/ipv6/icmp/echo_ignore_multicast", text, sizeof(text)) > 0 &&
	      !strcmp(text, "0\n"));
	CHECK(write_text("/proc/sys/net/ipv6/icmp/errors_extension_mask", "2") < 0);
}

} // namespace

/*
 * Errors about a connected raw socket's own datagrams (protocol 253, no upper protocol takes
 * them): a Packet Too Big of 1300 lowers the MTU the socket reports. The address is made for
 * the test on lo, so that the learnt MTU goes with it when it is removed.
 */
void raw_path_mtu()
{
	struct {
		unsigned char addr[16];
		unsigned plen;
		int index;
	} a = {{0x20, 0x01, 0x0d, 0xb8, 0, 0x77, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 128, 1};
	int r = socket(AF_INET6, SOCK_RAW, 253);
	int icmp = socket(AF_INET6, SOCK_RAW, IPPROTO_ICMPV6);
	if (!CHECK(r >= 0 && icmp >= 0 && ioctl(icmp, 0x8916 /* SIOCSIFADDR */, &a) == 0))
		return;
	sockaddr_in6 to = inet6_loopback();
	memcpy(to.addr, a.addr, 16);
	CHECK(connect(r, &to, sizeof(to)) == 0);
	int mtu = 0;
	unsigned len = 4;
	CHECK(getsockopt(r, SOL_IPV6, IPV6_MTU, &mtu, &len) == 0 && mtu > 1300);
	unsigned char msg[8 + 48] = {2, 0, 0, 0, 0, 0, 0x05, 0x14}; /* MTU 1300 */
	unsigned char *q = msg + 8;
	q[0] = 0x60;
	q[5] = 8;
	q[6] = 253;
	q[7] = 64;
	sockaddr_in6 me = {};
	int mlen = sizeof(me);
	CHECK(getsockname(r, &me, &mlen) == 0);
	memcpy(q + 8, me.addr, 16); /* the source the connect chose */
	memcpy(q + 24, a.addr, 16);
	CHECK(sendto(icmp, msg, sizeof(msg), 0, &to, sizeof(to)) == long(sizeof(msg)));
	bool lowered = false;
	for (int tries = 0; tries < 20 && !lowered; tries++) {
		len = 4;
		lowered = getsockopt(r, SOL_IPV6, IPV6_MTU, &mtu, &len) == 0 && mtu == 1300;
		if (!lowered)
			(void)readable(r, 50);
	}
	if (!CHECK(lowered))
		printf("  raw socket MTU after Packet Too Big: %d\n", mtu);
	/* Below the minimum of 1280 the report is ignored. */
	msg[6] = 0x04;
	msg[7] = 0xff;
	CHECK(sendto(icmp, msg, sizeof(msg), 0, &to, sizeof(to)) == long(sizeof(msg)));
	(void)readable(r, 50);
	len = 4;
	CHECK(getsockopt(r, SOL_IPV6, IPV6_MTU, &mtu, &len) == 0 && mtu == 1300);
	close(r);
	CHECK(ioctl(icmp, 0x8936 /* SIOCDIFADDR */, &a) == 0);
	close(icmp);
}

int main(int, char **, char **)
{
	int nl = route_socket();
	CHECK(nl >= 0 && lo_up(nl) == 0);
	close(nl);
	echo_socket();
	raw_filter();
	checksum_offset();
	fragmented();
	messages_and_errors();
	rfc4884();
	device_counters();
	extended_echo();
	settings();
	raw_path_mtu();
	return check::finish("ping6");
}
