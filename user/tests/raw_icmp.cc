/*
 * Raw IPv4 sockets over lo: an ICMP echo to 127.0.0.1 comes back with the
 * same identifier, sequence and payload and a valid checksum; a header
 * built by the caller for an unused protocol draws a protocol
 * unreachable; a header-included send shorter than a header is refused;
 * a record-route option comes back with 127.0.0.1 recorded; the ICMP
 * filter drops echo replies; /proc/net/raw and the RAW line of
 * /proc/net/sockstat list the sockets; an unprivileged user may not make
 * one; pieces sent with MSG_MORE leave as one datagram; extended echo
 * names lo by name, index and address once switched
 * on; errors carry the incoming-interface extension once switched on; the
 * router-alert option joins and leaves the chain of raw sockets; each
 * namespace has its own ICMP credit.
 */
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "check.h"
#include "inet_common.h"

namespace
{

unsigned char pkt[1024];
constexpr int MSG_MORE = 0x8000;

/* Reads datagrams until one that is an ICMP message of type: its length, or -1. */
int receive_icmp(int fd, unsigned char type, unsigned short id = 0)
{
	for (int tries = 0; tries < 8; tries++) {
		long n = recv(fd, pkt, sizeof(pkt), MSG_DONTWAIT);
		if (n < 0)
			return -1;
		auto *h = reinterpret_cast<ip_header *>(pkt);
		unsigned ihl = (h->version_ihl & 15u) * 4;
		auto *icmp = reinterpret_cast<icmp_echo *>(pkt + ihl);
		if (h->protocol == IPPROTO_ICMP && icmp->type == type && (!id || icmp->id == id))
			return int(n);
	}
	return -1;
}

int echo_request(unsigned char *buf, unsigned short id, unsigned short seq, unsigned payload)
{
	auto *e = reinterpret_cast<icmp_echo *>(buf);
	*e = {8, 0, 0, swap16(id), swap16(seq)};
	for (unsigned i = 0; i < payload; i++)
		buf[8 + i] = static_cast<unsigned char>(i * 7 + 1);
	e->checksum = inet_checksum(buf, 8 + payload);
	return int(8 + payload);
}

void echo()
{
	int s = socket(AF_INET, SOCK_RAW, IPPROTO_ICMP);
	CHECK(s >= 0);
	unsigned char req[64];
	int len = echo_request(req, 0x4242, 7, 56);
	sockaddr_in to = inet_addr_of(LOOPBACK);
	long out_msgs = snmp_counter("Icmp", "OutMsgs"),
	     out_echos = snmp_counter("Icmp", "OutEchos");
	CHECK(sendto(s, req, len, 0, &to, sizeof(to)) == len);
	/* The request itself comes back too (raw sockets see every ICMP packet); the reply. */
	int n = receive_icmp(s, 0, swap16(0x4242));
	CHECK(n == 20 + 64);
	/* Both went out: the raw socket's request and the kernel's reply. */
	CHECK(out_msgs >= 0 && snmp_counter("Icmp", "OutMsgs") == out_msgs + 2);
	CHECK(out_echos >= 0 && snmp_counter("Icmp", "OutEchos") == out_echos + 1);
	if (n == 84) {
		auto *h = reinterpret_cast<ip_header *>(pkt);
		auto *r = reinterpret_cast<icmp_echo *>(pkt + 20);
		CHECK(h->saddr == LOOPBACK && h->daddr == LOOPBACK && h->ttl == 64);
		CHECK(inet_checksum(pkt, 20) == 0);
		CHECK(r->sequence == swap16(7) && r->code == 0);
		CHECK(memcmp(pkt + 28, req + 8, 56) == 0);
		CHECK(inet_checksum(pkt + 20, 64) == 0);
	}
	/* Corked with MSG_MORE: the header and the payload sent apart leave as one request; nothing
	 * goes out before the last piece. */
	while (recv(s, pkt, sizeof(pkt), MSG_DONTWAIT) > 0)
		;
	len = echo_request(req, 0x4343, 9, 56);
	CHECK(sendto(s, req, 8, MSG_MORE, &to, sizeof(to)) == 8);
	CHECK(sendto(s, req + 8, 20, MSG_MORE, &to, sizeof(to)) == 20);
	CHECK(recv(s, pkt, sizeof(pkt), MSG_DONTWAIT) < 0 && errno == EAGAIN);
	CHECK(sendto(s, req + 28, 36, 0, &to, sizeof(to)) == 36);
	n = receive_icmp(s, 0, swap16(0x4343));
	CHECK(n == 20 + 64);
	if (n == 84)
		CHECK(memcmp(pkt + 28, req + 8, 56) == 0 && inet_checksum(pkt + 20, 64) == 0);
	/* A corked piece dropped with its socket. */
	int corked = socket(AF_INET, SOCK_RAW, IPPROTO_ICMP);
	CHECK(corked >= 0 && sendto(corked, req, 8, MSG_MORE, &to, sizeof(to)) == 8);
	close(corked);
	CHECK(receive_icmp(s, 8) < 0);
	len = echo_request(req, 0x4242, 7, 56);
	/* The name of the sender; the queue sizes: the first datagram's length, nothing unsent. */
	CHECK(sendto(s, req, len, 0, &to, sizeof(to)) == len);
	int queued = -1, unsent = -1;
	CHECK(ioctl(s, 0x4004667f, &queued) == 0 && queued == 20 + len);
	CHECK(ioctl(s, 0x40047473, &unsent) == 0 && unsent == 0);
	sockaddr_in from = {};
	int fl = sizeof(from);
	CHECK(recvfrom(s, pkt, sizeof(pkt), MSG_DONTWAIT, &from, &fl) > 0 && fl == 16 &&
	      from.family == AF_INET && from.addr == LOOPBACK);
	while (recv(s, pkt, sizeof(pkt), MSG_DONTWAIT) > 0)
		;

	/* Filtering echo replies (type 0): the request still arrives, the reply does not. */
	unsigned filter = 1u << 0;
	CHECK(setsockopt(s, SOL_RAW, ICMP_FILTER, &filter, sizeof(filter)) == 0);
	unsigned got = 0;
	unsigned gl = 2;
	CHECK(getsockopt(s, SOL_RAW, ICMP_FILTER, &got, &gl) == 0 && gl == 2);
	CHECK(sendto(s, req, len, 0, &to, sizeof(to)) == len);
	CHECK(receive_icmp(s, 8) > 0);
	CHECK(receive_icmp(s, 0) < 0);
	filter = 0;
	CHECK(setsockopt(s, SOL_RAW, ICMP_FILTER, &filter, sizeof(filter)) == 0);

	/* A record-route option: the reply carries 127.0.0.1 in its slots. */
	unsigned char rr[12] = {7, 11, 4};
	/* Read back as set: the source route's first hop and moved slots and the record route's
	 * pointer, which the kernel keeps rewritten, are given back as they came. */
	const unsigned char lsrr[12] = {0x83, 11, 4, 127, 0, 0, 7, 127, 0, 0, 9, 0};
	unsigned char back[40];
	unsigned bl = sizeof(back);
	CHECK(setsockopt(s, SOL_IP, IP_OPTIONS, lsrr, sizeof(lsrr)) == 0);
	CHECK(getsockopt(s, SOL_IP, IP_OPTIONS, back, &bl) == 0 && bl == 12 &&
	      memcmp(back, lsrr, 12) == 0);
	CHECK(setsockopt(s, SOL_IP, IP_OPTIONS, rr, sizeof(rr)) == 0);
	bl = sizeof(back);
	CHECK(getsockopt(s, SOL_IP, IP_OPTIONS, back, &bl) == 0 && bl == 12 &&
	      memcmp(back, rr, 12) == 0);
	unsigned char bad_rr[4] = {7, 3, 3, 0};
	CHECK(setsockopt(s, SOL_IP, IP_OPTIONS, bad_rr, sizeof(bad_rr)) < 0 && errno == EINVAL);
	CHECK(sendto(s, req, len, 0, &to, sizeof(to)) == len);
	n = receive_icmp(s, 0, swap16(0x4242));
	CHECK(n == 20 + 12 + 64);
	if (n == 96) {
		auto *h = reinterpret_cast<ip_header *>(pkt);
		CHECK((h->version_ihl & 15) == 8 && pkt[20] == 7 && pkt[21] == 11);
		unsigned slot;
		memcpy(&slot, pkt + 23, 4);
		CHECK(slot == LOOPBACK);
		CHECK(pkt[22] > 4);
	}
	CHECK(setsockopt(s, SOL_IP, IP_OPTIONS, nullptr, 0) == 0);
	while (recv(s, pkt, sizeof(pkt), MSG_DONTWAIT) > 0)
		;

	/* Listed, with its protocol as the local port; the sockstat line counts it. */
	char text[2048];
	CHECK(read_text("/proc/net/raw", text, sizeof(text)) > 0 &&
	      strstr(text, "  sl  local_address rem_address   st tx_queue") == text &&
	      strstr(text, ": 00000000:0001 00000000:0000 07 "));
	CHECK(read_text("/proc/net/sockstat", text, sizeof(text)) > 0 &&
	      strstr(text, "RAW: inuse "));
	close(s);
}

void header_included()
{
	int icmp = socket(AF_INET, SOCK_RAW, IPPROTO_ICMP);
	int raw = socket(AF_INET, SOCK_RAW, IPPROTO_RAW);
	CHECK(icmp >= 0 && raw >= 0);
	int on = 1;
	unsigned ol = sizeof(on);
	CHECK(getsockopt(raw, SOL_IP, IP_HDRINCL, &on, &ol) == 0 && on == 1);
	unsigned char p[40] = {};
	auto *h = reinterpret_cast<ip_header *>(p);
	h->version_ihl = 0x45;
	h->ttl = 64;
	h->protocol = 253;
	h->daddr = LOOPBACK;
	h->tot_len = 9999; /* overwritten */
	sockaddr_in to = inet_addr_of(LOOPBACK);
	CHECK(sendto(raw, p, sizeof(p), 0, &to, sizeof(to)) == int(sizeof(p)));
	/* Nobody takes protocol 253: a protocol unreachable (3/2) quoting the packet. */
	int n = receive_icmp(icmp, 3);
	CHECK(n >= 20 + 8 + 40);
	if (n > 0) {
		auto *e = reinterpret_cast<icmp_echo *>(pkt + 20);
		auto *q = reinterpret_cast<ip_header *>(pkt + 28);
		CHECK(e->code == 2 && q->protocol == 253 && q->tot_len == swap16(40) &&
		      q->saddr == LOOPBACK && q->id != 0);
	}
	/* Shorter than a header, or a header length beyond the packet. */
	CHECK(sendto(raw, p, 19, 0, &to, sizeof(to)) < 0 && errno == EINVAL);
	h->version_ihl = 0x46;
	CHECK(sendto(raw, p, 22, 0, &to, sizeof(to)) < 0 && errno == EINVAL);
	/* An address of another family is refused; a destination is needed. */
	sockaddr_in other = to;
	other.family = 10;
	CHECK(sendto(icmp, p, 8, 0, &other, sizeof(other)) < 0 && errno == EAFNOSUPPORT);
	CHECK(send(icmp, p, 8, 0) < 0 && errno == EDESTADDRREQ);
	close(raw);
	close(icmp);
}

void unprivileged()
{
	pid_t pid = fork();
	if (pid == 0) {
		if (setresuid(65534, 65534, 65534))
			_exit(2);
		if (socket(AF_INET, SOCK_RAW, IPPROTO_ICMP) >= 0 || errno != EPERM)
			_exit(3);
		/* Stream sockets need no privilege. */
		int stream = socket(AF_INET, SOCK_STREAM, 0);
		if (stream < 0)
			_exit(4);
		close(stream);
		_exit(0);
	}
	int status = -1;
	CHECK(pid > 0 && waitpid(pid, &status, 0) == pid);
	CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

/*
 * An extended echo (type 42) naming an interface by its object: c-type 1
 * a name, 2 an index, 3 an address; len is the object's length field.
 */
int probe_request(unsigned char *buf, unsigned char ctype, const void *ident, unsigned ilen,
		  unsigned char seq_low = 1, int len = -1)
{
	auto *e = reinterpret_cast<icmp_echo *>(buf);
	*e = {42, 0, 0, swap16(0x5150), static_cast<unsigned short>(swap16(0x2300 | seq_low))};
	unsigned char *x = buf + 8;
	x[0] = 0x20; /* version 2 */
	x[1] = x[2] = x[3] = 0;
	unsigned olen = len < 0 ? 4 + ilen : unsigned(len);
	x[4] = static_cast<unsigned char>(olen >> 8);
	x[5] = static_cast<unsigned char>(olen);
	x[6] = 3; /* interface identification */
	x[7] = ctype;
	memcpy(x + 8, ident, ilen);
	int total = int(8 + 8 + ilen);
	e->checksum = inet_checksum(buf, unsigned(total));
	return total;
}

/* Sends a probe and reads the reply (type 43): its code and status byte, or -1 without one. */
int probe(int s, unsigned char ctype, const void *ident, unsigned ilen, int *status,
	  unsigned char seq_low = 1, int len = -1)
{
	unsigned char req[64];
	int n = probe_request(req, ctype, ident, ilen, seq_low, len);
	sockaddr_in to = inet_addr_of(LOOPBACK);
	if (sendto(s, req, n, 0, &to, sizeof(to)) != n)
		return -1;
	int got = receive_icmp(s, 43, swap16(0x5150));
	while (recv(s, pkt + 512, 256, MSG_DONTWAIT) > 0)
		;
	if (got < 28)
		return -1;
	auto *r = reinterpret_cast<icmp_echo *>(pkt + 20);
	unsigned seq = swap16(r->sequence);
	CHECK((seq >> 8) == 0x23 && inet_checksum(pkt + 20, unsigned(got - 20)) == 0);
	*status = int(seq & 0xff);
	return r->code;
}

void extended_echo()
{
	const char *const PROBE = "/proc/sys/net/ipv4/icmp_echo_enable_probe";
	int s = socket(AF_INET, SOCK_RAW, IPPROTO_ICMP);
	CHECK(s >= 0);
	int status = -1;
	/* Off by default: no answer. */
	CHECK(probe(s, 1, "lo", 2, &status) == -1);
	CHECK(write_text(PROBE, "1") == 0);
	CHECK(probe(s, 1, "lo", 2, &status) == 0 && (status & 6) == 6); /* up, with IPv4 */
	unsigned char index[4] = {0, 0, 0, 1};
	CHECK(probe(s, 2, index, 4, &status) == 0 && (status & 6) == 6);
	unsigned char addr[8] = {0, 1, 4, 0, 127, 0, 0, 1};
	CHECK(probe(s, 3, addr, 8, &status) == 0 && (status & 6) == 6);
	/* Absent interfaces: code 2, no status. */
	CHECK(probe(s, 1, "nosuch", 6, &status) == 2 && status == 0);
	unsigned char absent[4] = {0, 0, 3, 0xe7};
	CHECK(probe(s, 2, absent, 4, &status) == 2);
	unsigned char other[8] = {0, 1, 4, 0, 10, 9, 8, 7};
	CHECK(probe(s, 3, other, 8, &status) == 2);
	/* Malformed: an index of 5 bytes, an IPv4 address of length 16, an unknown c-type. */
	unsigned char five[5] = {0, 0, 0, 1, 0};
	CHECK(probe(s, 2, five, 5, &status) == 1);
	unsigned char wrong[8] = {0, 1, 16, 0, 127, 0, 0, 1};
	CHECK(probe(s, 3, wrong, 8, &status) == 1);
	CHECK(probe(s, 9, index, 4, &status) == 1);
	/* A name longer than 15 bytes; an object length past the bytes sent. */
	CHECK(probe(s, 1, "sixteen-letters!", 16, &status) == 1);
	CHECK(probe(s, 2, index, 4, &status, 1, 24) == 1);
	/* Without the local bit: no answer. */
	CHECK(probe(s, 1, "lo", 2, &status, 0) == -1);
	CHECK(write_text(PROBE, "2") < 0); /* a switch */
	CHECK(write_text(PROBE, "0") == 0);
	close(s);
}

/*
 * With the extension switched on, a port unreachable about a datagram
 * received on lo quotes 128 bytes and ends in the incoming-interface
 * object: lo's index, name and MTU (its only address has host scope).
 */
/* Takes the next error of fd's queue: its record and the payload length, or -1. */
long next_error(int fd, extended_error *ee, unsigned char *buf, unsigned size)
{
	alignas(8) unsigned char control[128];
	iovec iov = {buf, size};
	msghdr m = message_over(&iov, control, sizeof(control));
	long n = recvmsg(fd, &m, MSG_DONTWAIT | 0x2000 /* error queue */);
	cmsghdr *c = n >= 0 ? CMSG_FIRSTHDR(&m) : nullptr;
	if (!c || c->cmsg_level != SOL_IP || c->cmsg_type != IP_RECVERR)
		return -1;
	memcpy(ee, CMSG_DATA(c), sizeof(*ee));
	return n;
}

/*
 * With the extension on the wire, a sender that asks learns from its error
 * record where the extension starts in the returned data, and whether it
 * is sound. icmp is a raw ICMP socket, used to forge a bad one.
 */
void error_record_extension(int icmp)
{
	constexpr int IP_RECVERR_EXT = 26;
	int u = socket(AF_INET, SOCK_DGRAM, 0), on = 1, two = 2;
	sockaddr_in any = inet_addr_of(LOOPBACK);
	CHECK(u >= 0 && bind(u, &any, sizeof(any)) == 0);
	CHECK(setsockopt(u, SOL_IP, IP_RECVERR, &on, sizeof(on)) == 0);
	CHECK(setsockopt(u, SOL_IP, IP_RECVERR_EXT, &two, sizeof(two)) < 0 && errno == EINVAL);
	sockaddr_in to = inet_addr_of(LOOPBACK, 9);
	unsigned char data[20] = {}, buf[512];
	extended_error ee;
	/* Not asked: the record's data stays 0. */
	CHECK(sendto(u, data, sizeof(data), 0, &to, sizeof(to)) == int(sizeof(data)));
	CHECK(next_error(u, &ee, buf, sizeof(buf)) == 128 - 28 + 36 && ee.data == 0);
	CHECK(setsockopt(u, SOL_IP, IP_RECVERR_EXT, &on, sizeof(on)) == 0);
	int got = 0;
	unsigned len = sizeof(got);
	CHECK(getsockopt(u, SOL_IP, IP_RECVERR_EXT, &got, &len) == 0 && got == 1);
	/* The data is what followed the quoted UDP header: offset 100, the extension there. */
	CHECK(sendto(u, data, sizeof(data), 0, &to, sizeof(to)) == int(sizeof(data)));
	long n = next_error(u, &ee, buf, sizeof(buf));
	CHECK(n == 128 - 28 + 36 && ee.type == 3 && ee.code == 3);
	CHECK(ee.data >> 16 == 100 && (ee.data >> 8 & 0xff) == 0);
	CHECK(n > 100 && buf[100] == 0x20);
	/* A forged error whose extension checksum does not verify is marked invalid. */
	sockaddr_in self = {};
	int slen = sizeof(self);
	CHECK(getsockname(u, &self, &slen) == 0);
	unsigned char m[8 + 128 + 12] = {3, 3};
	m[5] = 32;
	auto *q = reinterpret_cast<ip_header *>(m + 8);
	q->version_ihl = 0x45;
	q->tot_len = swap16(48);
	q->ttl = 64;
	q->protocol = 17;
	q->saddr = LOOPBACK;
	q->daddr = LOOPBACK;
	q->check = inet_checksum(q, 20);
	unsigned char *udp = m + 28;
	memcpy(udp, &self.port, 2);
	udp[3] = 9;
	udp[5] = 28;
	unsigned char *x = m + 8 + 128;
	x[0] = 0x20;
	x[2] = 0x12; /* a checksum that cannot be right */
	x[4] = 0;
	x[5] = 8;
	x[6] = 2;
	x[7] = 1;
	unsigned short sum = inet_checksum(m, sizeof(m));
	memcpy(m + 2, &sum, 2);
	CHECK(sendto(icmp, m, sizeof(m), 0, &to, sizeof(to)) == int(sizeof(m)));
	n = next_error(u, &ee, buf, sizeof(buf));
	CHECK(n == 128 - 28 + 12 && ee.data >> 16 == 100 &&
	      (ee.data >> 8 & 0xff) == 1 /* invalid */);
	/* The same with a sound checksum but an object running past the end. */
	x[2] = x[3] = 0;
	x[5] = 40;
	unsigned short xs = inet_checksum(x, 12);
	memcpy(x + 2, &xs, 2);
	m[2] = m[3] = 0;
	sum = inet_checksum(m, sizeof(m));
	memcpy(m + 2, &sum, 2);
	CHECK(sendto(icmp, m, sizeof(m), 0, &to, sizeof(to)) == int(sizeof(m)));
	n = next_error(u, &ee, buf, sizeof(buf));
	CHECK(n == 128 - 28 + 12 && (ee.data >> 8 & 0xff) == 1);
	/* And a sound one. */
	x[2] = x[3] = 0;
	x[5] = 8;
	xs = inet_checksum(x, 12);
	memcpy(x + 2, &xs, 2);
	m[2] = m[3] = 0;
	sum = inet_checksum(m, sizeof(m));
	memcpy(m + 2, &sum, 2);
	CHECK(sendto(icmp, m, sizeof(m), 0, &to, sizeof(to)) == int(sizeof(m)));
	n = next_error(u, &ee, buf, sizeof(buf));
	CHECK(n == 128 - 28 + 12 && ee.data >> 16 == 100 && (ee.data >> 8 & 0xff) == 0);
	close(u);
	/* The raw socket saw every error above: leave it empty for the next check. */
	while (recv(icmp, buf, sizeof(buf), MSG_DONTWAIT) > 0) {
	}
}

/* An error about a datagram sent to a broadcast address cannot come from its destination:
 * passed on by default, dropped (with a warning) once "icmp_ignore_bogus_error_responses" is 0. */
void bogus_errors()
{
	const char *const BOGUS = "/proc/sys/net/ipv4/icmp_ignore_bogus_error_responses";
	char text[16];
	CHECK(read_text(BOGUS, text, sizeof(text)) > 0 && strcmp(text, "1\n") == 0);
	int icmp = socket(AF_INET, SOCK_RAW, IPPROTO_ICMP), u = socket(AF_INET, SOCK_DGRAM, 0);
	int on = 1;
	sockaddr_in at = inet_addr_of(LOOPBACK), self = {};
	int slen = sizeof(self);
	CHECK(icmp >= 0 && u >= 0 && bind(u, &at, sizeof(at)) == 0 &&
	      getsockname(u, &self, &slen) == 0);
	CHECK(setsockopt(u, SOL_IP, IP_RECVERR, &on, sizeof(on)) == 0);
	/* A port unreachable from 127.0.0.1 quoting a datagram of u's to dst. */
	auto forge = [&](unsigned dst) {
		unsigned char m[8 + 28] = {3, 3};
		auto *q = reinterpret_cast<ip_header *>(m + 8);
		q->version_ihl = 0x45;
		q->tot_len = swap16(28);
		q->ttl = 64;
		q->protocol = 17;
		q->saddr = LOOPBACK;
		q->daddr = dst;
		q->check = inet_checksum(q, 20);
		unsigned char *udp = m + 28;
		memcpy(udp, &self.port, 2);
		udp[3] = 9;
		udp[5] = 8;
		unsigned short sum = inet_checksum(m, sizeof(m));
		memcpy(m + 2, &sum, 2);
		sockaddr_in to = inet_addr_of(LOOPBACK);
		CHECK(sendto(icmp, m, sizeof(m), 0, &to, sizeof(to)) == int(sizeof(m)));
	};
	/* The queued record names the quoted destination. */
	auto next_destination = [&]() {
		unsigned char buf[256];
		sockaddr_in from = {};
		error_queue_entry e = read_error_queue(u, buf, sizeof(buf), &from, sizeof(from));
		return e.n >= 0 && e.ee.origin == 2 ? from.addr : 0u;
	};
	const unsigned broadcast = 0xffffffffu;
	forge(broadcast);
	CHECK(next_destination() == broadcast);
	CHECK(write_text(BOGUS, "0") == 0);
	forge(broadcast);
	forge(LOOPBACK);
	/* Errors on lo are handled in the order sent: the first one left is the second. */
	CHECK(next_destination() == LOOPBACK);
	CHECK(next_destination() == 0);
	CHECK(write_text(BOGUS, "1") == 0);
	close(u);
	close(icmp);
}

void error_extension()
{
	const char *const MASK = "/proc/sys/net/ipv4/icmp_errors_extension_mask";
	int icmp = socket(AF_INET, SOCK_RAW, IPPROTO_ICMP), udp = socket(AF_INET, SOCK_DGRAM, 0);
	CHECK(icmp >= 0 && udp >= 0);
	CHECK(write_text(MASK, "2") < 0);
	CHECK(write_text(MASK, "1") == 0);
	sockaddr_in to = inet_addr_of(LOOPBACK, 9);
	unsigned char data[20] = {};
	CHECK(sendto(udp, data, sizeof(data), 0, &to, sizeof(to)) == int(sizeof(data)));
	int n = receive_icmp(icmp, 3);
	CHECK(n == 20 + 8 + 128 + 36);
	if (n == 20 + 8 + 128 + 36) {
		const unsigned char *m = pkt + 20, *x = m + 8 + 128;
		CHECK(m[1] == 3 && m[5] == 32 && inet_checksum(m, 8 + 128 + 36) == 0);
		/* The 48-byte offender (its headers and data), then zeros up to 128. */
		bool zeros = true;
		for (unsigned i = 8 + 48; i < 8 + 128; i++)
			zeros &= m[i] == 0;
		CHECK(zeros);
		CHECK(x[0] == 0x20 && inet_checksum(x, 36) == 0);
		CHECK(x[4] == 0 && x[5] == 32 && x[6] == 2 && x[7] == 0x0b); /* index, name, MTU */
		CHECK(x[8] == 0 && x[9] == 0 && x[10] == 0 && x[11] == 1);
		CHECK(x[12] == 20 && !memcmp(x + 13, "lo\0", 3));
		CHECK(x[32] == 0 && x[33] == 1 && x[34] == 0 && x[35] == 0); /* 65536 */
	}
	error_record_extension(icmp);
	CHECK(write_text(MASK, "0") == 0);
	/* Off again: the plain quote. */
	CHECK(sendto(udp, data, sizeof(data), 0, &to, sizeof(to)) == int(sizeof(data)));
	n = receive_icmp(icmp, 3);
	CHECK(n == 20 + 8 + 48 && pkt[25] == 0);
	close(udp);
	close(icmp);
}

/* The router-alert option: raw sockets of a protocol other than 255 join the chain once and
 * leave it once; close leaves it too. */
void router_alert()
{
	constexpr int IP_ROUTER_ALERT = 5;
	int raw = socket(AF_INET, SOCK_RAW, 253), any = socket(AF_INET, SOCK_RAW, IPPROTO_RAW),
	    udp = socket(AF_INET, SOCK_DGRAM, 0);
	CHECK(raw >= 0 && any >= 0 && udp >= 0);
	int on = 1, off = 0, val = -1;
	unsigned vl = sizeof(val);
	CHECK(setsockopt(udp, SOL_IP, IP_ROUTER_ALERT, &on, sizeof(on)) < 0 && errno == EINVAL);
	CHECK(setsockopt(any, SOL_IP, IP_ROUTER_ALERT, &on, sizeof(on)) < 0 && errno == EINVAL);
	CHECK(setsockopt(raw, SOL_IP, IP_ROUTER_ALERT, &off, sizeof(off)) < 0 && errno == ENOBUFS);
	CHECK(setsockopt(raw, SOL_IP, IP_ROUTER_ALERT, &on, sizeof(on)) == 0);
	CHECK(setsockopt(raw, SOL_IP, IP_ROUTER_ALERT, &on, sizeof(on)) < 0 && errno == EADDRINUSE);
	CHECK(getsockopt(raw, SOL_IP, IP_ROUTER_ALERT, &val, &vl) == 0 && val == 1);
	CHECK(setsockopt(raw, SOL_IP, IP_ROUTER_ALERT, &off, sizeof(off)) == 0);
	vl = sizeof(val);
	CHECK(getsockopt(raw, SOL_IP, IP_ROUTER_ALERT, &val, &vl) == 0 && val == 0);
	/* A member closed: a new socket of the protocol joins afresh. */
	CHECK(setsockopt(raw, SOL_IP, IP_ROUTER_ALERT, &on, sizeof(on)) == 0);
	close(raw);
	raw = socket(AF_INET, SOCK_RAW, 253);
	CHECK(raw >= 0 && setsockopt(raw, SOL_IP, IP_ROUTER_ALERT, &on, sizeof(on)) == 0);
	close(raw);
	close(any);
	close(udp);
}

} // namespace

/*
 * In a new namespace (lo up, echo replies made subject to the limits): with "icmp_msgs_per_sec"
 * at 0 the namespace's credit never fills, so the reply to an echo is refused and counted; with
 * the defaults it is sent. Exit 0 when the namespace behaved so.
 */
int credit_in_own_namespace(bool starve)
{
	const char *const RATE = "/proc/sys/net/ipv4/icmp_msgs_per_sec";
	int nl = route_socket();
	if (nl < 0 || lo_up(nl) != 0)
		return 2;
	char text[16];
	if (read_text(RATE, text, sizeof(text)) <= 0 || strcmp(text, "10000\n") != 0 ||
	    read_text("/proc/sys/net/ipv4/icmp_msgs_burst", text, sizeof(text)) <= 0 ||
	    strcmp(text, "10000\n") != 0)
		return 3;
	if (write_text(RATE, "-1") == 0 ||
	    write_text("/proc/sys/net/ipv4/icmp_msgs_burst", "-1") == 0)
		return 4;
	if (starve && (write_text(RATE, "0") != 0 || read_text(RATE, text, sizeof(text)) <= 0 ||
		       strcmp(text, "0\n") != 0))
		return 5;
	/* Bit 0: echo replies. */
	if (write_text("/proc/sys/net/ipv4/icmp_ratemask", "1") != 0)
		return 6;
	int s = socket(AF_INET, SOCK_RAW, IPPROTO_ICMP);
	if (s < 0)
		return 7;
	unsigned char req[64];
	int len = echo_request(req, 0x4343, 1, 56);
	sockaddr_in to = inet_addr_of(LOOPBACK);
	if (sendto(s, req, len, 0, &to, sizeof(to)) != len)
		return 8;
	/* Wait (bounded) for the reply, or for its refusal to be counted. */
	int reply = -1;
	long limited = 0;
	for (int i = 0; i < 1000 && reply < 0 && limited == 0; i++) {
		reply = receive_icmp(s, 0, swap16(0x4343));
		limited = snmp_counter("Icmp", "OutRateLimitGlobal");
		if (reply < 0 && limited == 0)
			sched_yield();
	}
	if (starve)
		return reply < 0 && limited == 1 && receive_icmp(s, 0, swap16(0x4343)) < 0 ? 0 : 9;
	return reply == 20 + 64 && limited == 0 ? 0 : 10;
}

void namespace_credit()
{
	constexpr long NR_CLONE = 120, CLONE_NEWNET = 0x40000000;
	long limited = snmp_counter("Icmp", "OutRateLimitGlobal");
	CHECK(limited >= 0);
	const bool starved[] = {true, false};
	for (bool starve : starved) {
		pid_t pid =
		    pid_t(call_kernel(NR_CLONE, 17 /* SIGCHLD */ | CLONE_NEWNET, 0, 0, 0, 0, 0));
		if (pid == 0)
			_exit(credit_in_own_namespace(starve));
		int status = -1;
		CHECK(pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status));
		if (!CHECK(WEXITSTATUS(status) == 0))
			printf("raw_icmp: namespace credit (starved %d): exit %d\n", int(starve),
			       WEXITSTATUS(status));
	}
	/* The refusal in the starved namespace is not counted here. */
	CHECK(snmp_counter("Icmp", "OutRateLimitGlobal") == limited);
}

int main(int, char **, char **)
{
	int nl = route_socket();
	CHECK(nl >= 0 && lo_up(nl) == 0);
	echo();
	header_included();
	unprivileged();
	extended_echo();
	error_extension();
	bogus_errors();
	router_alert();
	namespace_credit();
	close(nl);
	return check::finish("raw_icmp");
}
