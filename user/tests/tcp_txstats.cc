/*
 * TCP's statistics on transmit time stamps, over 127.0.0.1 and ::1: a
 * socket with SO_TIMESTAMPING's statistics and packet-less reports gets,
 * for a stamped send, an error-queue report whose payload and
 * SCM_TIMESTAMPING_OPT_STATS message are the same netlink attributes, in
 * their fixed order, with values that fit the connection (initial window,
 * data and bytes sent, bytes unacknowledged, an RTT, an open congestion
 * state); without the statistics flag, or with the packet in the report,
 * no statistics come. A send that asks for an acknowledgement stamp gets
 * one report of that kind, keyed by its last byte, once the peer
 * acknowledged it.
 */
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "check.h"
#include "inet6_common.h"
#include "tcp_common.h"

namespace
{

constexpr int SO_TIMESTAMPING = 37, OPT_STATS_TYPE = 54, IP_RECVERR = 11, IPV6_RECVERR = 25;
constexpr unsigned TX_SOFTWARE = 0x2, SOFTWARE = 0x10, OPT_ID = 0x80, TX_ACK = 0x200,
		   OPT_TSONLY = 0x800, OPT_STATS = 0x1000;
/* The kinds of stamp a report names: sent, acknowledged. */
constexpr unsigned STAMP_SND = 0, STAMP_ACK = 2;

/* The attributes in the order every report carries them (no ACK stamp: no hop limit). */
constexpr unsigned short ORDER[] = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 15,
				    16, 17, 13, 14, 18, 19, 20, 21, 22, 23, 24, 25, 27};
constexpr unsigned N_ATTRS = sizeof(ORDER) / sizeof(ORDER[0]);

struct report {
	long n;                   /* recvmsg's result */
	bool err_seen;            /* the extended error of a time stamp */
	unsigned kind, key;       /* its stamp kind and key */
	unsigned stats_len;       /* bytes of the statistics message (0: none) */
	unsigned char stats[512]; /* its data */
	unsigned char payload[512];
};

report read_report(int s, int err_level, int err_type)
{
	report r = {};
	alignas(8) unsigned char control[1024];
	iovec iov = {r.payload, sizeof(r.payload)};
	msghdr m = {};
	m.msg_iov = &iov;
	m.msg_iovlen = 1;
	m.msg_control = control;
	m.msg_controllen = sizeof(control);
	r.n = recvmsg(s, &m, MSG_ERRQUEUE | MSG_DONTWAIT);
	if (r.n < 0)
		return r;
	for (unsigned at = 0; at + sizeof(cmsghdr) <= m.msg_controllen;) {
		cmsghdr *c = reinterpret_cast<cmsghdr *>(control + at);
		if (c->cmsg_len < sizeof(cmsghdr) || at + c->cmsg_len > m.msg_controllen)
			break;
		unsigned len = c->cmsg_len - unsigned(CMSG_LEN(0));
		if (c->cmsg_level == err_level && c->cmsg_type == err_type && len >= 16) {
			r.err_seen = CMSG_DATA(c)[4] == 4; /* origin: time stamping */
			memcpy(&r.kind, CMSG_DATA(c) + 8, 4);
			memcpy(&r.key, CMSG_DATA(c) + 12, 4);
		}
		if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == OPT_STATS_TYPE &&
		    len <= sizeof(r.stats)) {
			r.stats_len = len;
			memcpy(r.stats, CMSG_DATA(c), len);
		}
		at += CMSG_ALIGN(c->cmsg_len);
	}
	return r;
}

/* The value of attribute type (at most 8 bytes, host order), or -1 when absent. */
long long stat_of(const report &r, unsigned short type)
{
	for (unsigned at = 0; at + 4 <= r.stats_len;) {
		unsigned short len, t;
		memcpy(&len, r.stats + at, 2);
		memcpy(&t, r.stats + at + 2, 2);
		if (len < 4 || at + len > r.stats_len)
			return -1;
		if (t == type) {
			unsigned long long v = 0;
			switch (len - 4) {
			case 1:
				v = r.stats[at + 4];
				break;
			case 2: {
				unsigned short w;
				memcpy(&w, r.stats + at + 4, 2);
				v = w;
				break;
			}
			case 4: {
				unsigned w;
				memcpy(&w, r.stats + at + 4, 4);
				v = w;
				break;
			}
			case 8:
				memcpy(&v, r.stats + at + 4, 8);
				break;
			default:
				return -1;
			}
			return (long long)v;
		}
		at += (len + 3u) & ~3u;
	}
	return -1;
}

/* Whether the attributes are exactly ORDER, each of its value's size. */
bool in_order(const report &r)
{
	unsigned i = 0;
	for (unsigned at = 0; at + 4 <= r.stats_len; i++) {
		unsigned short len, t;
		memcpy(&len, r.stats + at, 2);
		memcpy(&t, r.stats + at + 2, 2);
		if (len < 5 || i >= N_ATTRS || t != ORDER[i])
			return false;
		at += (len + 3u) & ~3u;
	}
	return i == N_ATTRS;
}

/* A stamped send of n bytes from c to a (read there): the report c gets. */
report stamped_send(int c, int a, unsigned flags, unsigned n, int err_level, int err_type)
{
	char data[256] = {};
	if (set_int(c, SOL_SOCKET, SO_TIMESTAMPING, int(flags)) != 0 ||
	    write(c, data, n) != long(n) || !error_pending(c))
		return report{-2, false, 0, 0, 0, {}, {}};
	report r = read_report(c, err_level, err_type);
	unsigned got = 0;
	while (got < n && (poll_one(a, POLLIN, 2000) & POLLIN)) {
		long k = read(a, data, sizeof(data));
		if (k <= 0)
			break;
		got += unsigned(k);
	}
	return r;
}

/* The checks on one connection (c the sender, a the receiver). */
void connection(const char *family, int c, int a, int err_level, int err_type)
{
	printf("tcp_txstats: %s\n", family);
	char data[128] = {};
	/* Something sent and acknowledged first, so the RTT and byte counts are known. */
	CHECK(write(c, data, 100) == 100 && (poll_one(a, POLLIN, 2000) & POLLIN) &&
	      read(a, data, sizeof(data)) == 100);
	report r = stamped_send(c, a, TX_SOFTWARE | SOFTWARE | OPT_ID | OPT_TSONLY | OPT_STATS, 50,
				err_level, err_type);
	CHECK(r.n > 0 && r.err_seen);
	CHECK(r.stats_len > 0 && r.n == long(r.stats_len) &&
	      memcmp(r.payload, r.stats, r.stats_len) == 0);
	CHECK(in_order(r));
	CHECK(stat_of(r, 8) >= 10 && stat_of(r, 8) <= 12);    /* cwnd: about the initial 10 */
	CHECK(stat_of(r, 4) >= 1);                            /* data segments sent */
	CHECK(stat_of(r, 18) >= 100);                         /* bytes sent */
	CHECK(stat_of(r, 13) >= 50 && stat_of(r, 13) <= 150); /* not yet acknowledged */
	CHECK(stat_of(r, 5) == 0 && stat_of(r, 19) == 0);     /* nothing retransmitted */
	CHECK(stat_of(r, 14) == 0 && stat_of(r, 11) == 0);    /* open, no time-out */
	CHECK(stat_of(r, 22) > 0);                            /* an RTT was measured */
	CHECK(stat_of(r, 10) >= 0 && stat_of(r, 10) < 0xffffffffll);
	CHECK(stat_of(r, 15) == 0x7fffffff); /* still in slow start */
	CHECK(stat_of(r, 25) > 0);           /* the departure time */
	CHECK(stat_of(r, 27) == stat_of(r, 23) && stat_of(r, 26) < 0);
	/* Without the statistics flag, and with the packet in the report: none. */
	r = stamped_send(c, a, TX_SOFTWARE | SOFTWARE | OPT_ID | OPT_TSONLY, 20, err_level,
			 err_type);
	CHECK(r.n == 0 && r.err_seen && r.stats_len == 0);
	r = stamped_send(c, a, TX_SOFTWARE | SOFTWARE | OPT_ID | OPT_STATS, 20, err_level,
			 err_type);
	CHECK(r.n > 0 && r.err_seen && r.stats_len == 0);
	/* Sent and acknowledged: a report of each kind, both keyed by the send's last byte. */
	report sent = stamped_send(c, a, TX_SOFTWARE | TX_ACK | SOFTWARE | OPT_ID | OPT_TSONLY, 40,
				   err_level, err_type);
	report acked = {};
	if (error_pending(c))
		acked = read_report(c, err_level, err_type);
	if (!CHECK(sent.err_seen && sent.kind == STAMP_SND && acked.err_seen &&
		   acked.kind == STAMP_ACK && acked.key == sent.key && acked.n == 0))
		printf("  stamps: sent %d kind %u key %u, acknowledged %d kind %u key %u\n",
		       sent.err_seen, sent.kind, sent.key, acked.err_seen, acked.kind, acked.key);
	CHECK(read_report(c, err_level, err_type).n < 0 && errno == EAGAIN); /* no more */
	/* Asked for the acknowledgement alone: that report only. */
	char more[16] = {};
	CHECK(set_int(c, SOL_SOCKET, SO_TIMESTAMPING,
		      int(TX_ACK | SOFTWARE | OPT_ID | OPT_TSONLY)) == 0 &&
	      write(c, more, sizeof(more)) == long(sizeof(more)) &&
	      (poll_one(a, POLLIN, 2000) & POLLIN) &&
	      read(a, more, sizeof(more)) == long(sizeof(more)));
	acked = {};
	if (error_pending(c))
		acked = read_report(c, err_level, err_type);
	CHECK(acked.err_seen && acked.kind == STAMP_ACK && acked.key == sent.key + sizeof(more));
	CHECK(set_int(c, SOL_SOCKET, SO_TIMESTAMPING, 0) == 0);
}

void over_ipv4()
{
	int l = tcp_listener();
	int c = l >= 0 ? tcp_connect_to(port_of(l)) : -1;
	int a = c >= 0 ? accept4(l, nullptr, nullptr, 0) : -1;
	CHECK(a >= 0);
	if (a >= 0)
		connection("127.0.0.1", c, a, SOL_IP, IP_RECVERR);
	close(a);
	close(c);
	close(l);
}

void over_ipv6()
{
	int l = socket(AF_INET6, SOCK_STREAM, 0);
	sockaddr_in6 any = inet6_loopback();
	CHECK(l >= 0 && bind(l, &any, sizeof(any)) == 0 && listen(l, 4) == 0);
	sockaddr_in6 me = {};
	int len = sizeof(me);
	CHECK(getsockname(l, &me, &len) == 0);
	int c = socket(AF_INET6, SOCK_STREAM, 0);
	CHECK(c >= 0 && connect(c, &me, sizeof(me)) == 0);
	int a = accept4(l, nullptr, nullptr, 0);
	CHECK(a >= 0);
	if (a >= 0)
		connection("::1", c, a, SOL_IPV6, IPV6_RECVERR);
	close(a);
	close(c);
	close(l);
}

} // namespace

int main(int, char **, char **)
{
	over_ipv4();
	over_ipv6();
	return check::finish("tcp_txstats");
}
