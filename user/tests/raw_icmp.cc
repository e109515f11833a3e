/*
 * Raw IPv4 sockets over lo: an ICMP echo to 127.0.0.1 comes back with the
 * same identifier, sequence and payload and a valid checksum; a header
 * built by the caller for an unused protocol draws a protocol
 * unreachable; a header-included send shorter than a header is refused;
 * a record-route option comes back with 127.0.0.1 recorded; the ICMP
 * filter drops echo replies; /proc/net/raw and the RAW line of
 * /proc/net/sockstat list the sockets; an unprivileged user may not make
 * one.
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
	CHECK(sendto(s, req, len, 0, &to, sizeof(to)) == len);
	/* The request itself comes back too (raw sockets see every ICMP packet); the reply. */
	int n = receive_icmp(s, 0, swap16(0x4242));
	CHECK(n == 20 + 64);
	if (n == 84) {
		auto *h = reinterpret_cast<ip_header *>(pkt);
		auto *r = reinterpret_cast<icmp_echo *>(pkt + 20);
		CHECK(h->saddr == LOOPBACK && h->daddr == LOOPBACK && h->ttl == 64);
		CHECK(inet_checksum(pkt, 20) == 0);
		CHECK(r->sequence == swap16(7) && r->code == 0);
		CHECK(memcmp(pkt + 28, req + 8, 56) == 0);
		CHECK(inet_checksum(pkt + 20, 64) == 0);
	}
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
	CHECK(setsockopt(s, SOL_IP, IP_OPTIONS, rr, sizeof(rr)) == 0);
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
		/* Stream sockets need no privilege; datagram transports are not there. */
		int stream = socket(AF_INET, SOCK_STREAM, 0);
		if (stream < 0)
			_exit(4);
		close(stream);
		if (socket(AF_INET, SOCK_DGRAM, 17) >= 0 || errno != EPROTONOSUPPORT)
			_exit(5);
		_exit(0);
	}
	int status = -1;
	CHECK(pid > 0 && waitpid(pid, &status, 0) == pid);
	CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

} // namespace

int main(int, char **, char **)
{
	int nl = route_socket();
	CHECK(nl >= 0 && lo_up(nl) == 0);
	echo();
	header_included();
	unprivileged();
	close(nl);
	return check::finish("raw_icmp");
}
