/*
 * TCP Fast Open over 127.0.0.1 with "tcp_fastopen" 3 (client and server):
 * the first send that connects asks for a cookie and its data follows the
 * handshake; the next carries its data in the SYN and the listener's child
 * reads it; a key of 20 bytes is refused; after a key change a cookie of
 * the old (backup) key is still taken and a new one handed out; a cookie
 * no key made is refused and its data sent again after the handshake, as
 * is the data for a listener without a Fast Open queue; TCP_FASTOPEN_CONNECT
 * defers the SYN to the first write; the namespace's keys as text in
 * "tcp_fastopen_key"; with the client side off the flag is refused; a
 * child replies before its final ACK arrives, its SYN-ACK sent again with
 * the SYN's IP options turned round like the first.
 */
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "check.h"
#include "tcp_common.h"

namespace
{

constexpr int TCP_FASTOPEN = 23, TCP_FASTOPEN_KEY = 33, MSG_FASTOPEN = 0x20000000;

unsigned netstat_value(const char *name)
{
	static char text[8192];
	if (read_text("/proc/net/netstat", text, sizeof(text)) <= 0)
		return ~0u;
	char *values = strchr(text, '\n');
	if (!values)
		return ~0u;
	*values++ = 0;
	int index = -1, i = 0;
	for (char *p = text; (p = strchr(p, ' ')); i++) {
		p++;
		size_t n = strlen(name);
		if (strncmp(p, name, n) == 0 && (p[n] == ' ' || p[n] == 0 || p[n] == '\n')) {
			index = i;
			break;
		}
	}
	if (index < 0)
		return ~0u;
	char *p = values;
	for (i = 0; i <= index && p; i++)
		p = strchr(p + 1, ' ');
	return p ? unsigned(strtoul(p + 1, nullptr, 10)) : ~0u;
}

struct counters {
	unsigned active, active_fail, passive, passive_fail, cookie_reqd, alt_key;
	static counters now()
	{
		return {netstat_value("TCPFastOpenActive"),
			netstat_value("TCPFastOpenActiveFail"),
			netstat_value("TCPFastOpenPassive"),
			netstat_value("TCPFastOpenPassiveFail"),
			netstat_value("TCPFastOpenCookieReqd"),
			netstat_value("TCPFastOpenPassiveAltKey")};
	}
};

/* One exchange: a send that connects with text, the listener's child reads it; the counters'
 * growth. */
bool exchange(int l, const char *text, counters *grew)
{
	counters before = counters::now();
	int c = socket(AF_INET, SOCK_STREAM, 0);
	sockaddr_in to = inet_addr_of(LOOPBACK, port_of(l));
	size_t n = strlen(text);
	bool ok = c >= 0 && sendto(c, text, n, MSG_FASTOPEN, &to, sizeof(to)) == ssize_t(n);
	int a = ok ? accept4(l, nullptr, nullptr, 0) : -1;
	char got[64] = {};
	ok = ok && a >= 0 && read(a, got, sizeof(got)) == ssize_t(n) && memcmp(got, text, n) == 0;
	/* The connection works both ways afterwards. */
	ok = ok && write(a, "ok", 2) == 2 && read(c, got, sizeof(got)) == 2;
	if (a >= 0)
		close(a);
	if (c >= 0)
		close(c);
	counters after = counters::now();
	*grew = {after.active - before.active,           after.active_fail - before.active_fail,
		 after.passive - before.passive,         after.passive_fail - before.passive_fail,
		 after.cookie_reqd - before.cookie_reqd, after.alt_key - before.alt_key};
	return ok;
}

bool same(const counters &a, const counters &b)
{
	return a.active == b.active && a.active_fail == b.active_fail && a.passive == b.passive &&
	       a.passive_fail == b.passive_fail && a.cookie_reqd == b.cookie_reqd &&
	       a.alt_key == b.alt_key;
}

void fastopen()
{
	const char *SETTING = "/proc/sys/net/ipv4/tcp_fastopen";
	char old_setting[16] = {};
	CHECK(read_text(SETTING, old_setting, sizeof(old_setting)) > 0 &&
	      strtol(old_setting, nullptr, 10) == 1);
	CHECK(write_text(SETTING, "3") == 0);

	int l = tcp_listener();
	CHECK(l >= 0 && set_int(l, SOL_TCP, TCP_FASTOPEN, 5) == 0);
	int qlen = 0;
	unsigned len = sizeof(qlen);
	CHECK(getsockopt(l, SOL_TCP, TCP_FASTOPEN, &qlen, &len) == 0 && qlen == 5);
	unsigned char k1[16], k2[32], k3[16];
	for (int i = 0; i < 16; i++)
		k1[i] = (unsigned char)(0x11 * i), k2[i] = (unsigned char)(0x5a ^ i),
		k3[i] = (unsigned char)(0xc3 + i);
	memcpy(k2 + 16, k1, 16);
	unsigned char bad[20] = {};
	CHECK(setsockopt(l, SOL_TCP, TCP_FASTOPEN_KEY, bad, sizeof(bad)) < 0 && errno == EINVAL);
	CHECK(setsockopt(l, SOL_TCP, TCP_FASTOPEN_KEY, k1, sizeof(k1)) == 0);
	unsigned char keys[32] = {};
	len = sizeof(keys);
	CHECK(getsockopt(l, SOL_TCP, TCP_FASTOPEN_KEY, keys, &len) == 0 && len == 16 &&
	      memcmp(keys, k1, 16) == 0);

	/* The rows: what each exchange must show in the counters. */
	struct {
		const char *what;
		const unsigned char *key;
		unsigned key_len;
		counters grew;
	} rows[] = {
	    {"the first asks for a cookie", nullptr, 0, {0, 0, 0, 0, 1, 0}},
	    {"the second's data rides the SYN", nullptr, 0, {1, 0, 1, 0, 0, 0}},
	    {"a cookie of the backup key is taken", k2, 32, {1, 0, 1, 0, 0, 1}},
	    {"the new cookie is of the primary key", nullptr, 0, {1, 0, 1, 0, 0, 0}},
	    {"a cookie of no key is refused", k3, 16, {0, 1, 0, 1, 0, 0}},
	    {"the fresh cookie is taken", nullptr, 0, {1, 0, 1, 0, 0, 0}},
	};
	for (auto &r : rows) {
		if (r.key)
			CHECK(setsockopt(l, SOL_TCP, TCP_FASTOPEN_KEY, r.key, r.key_len) == 0);
		counters grew = {};
		bool ok = exchange(l, r.what, &grew);
		if (!CHECK(ok && same(grew, r.grew)))
			printf("tcp_fastopen: %s: exchange %d, grew %u %u %u %u %u %u\n", r.what,
			       ok, grew.active, grew.active_fail, grew.passive, grew.passive_fail,
			       grew.cookie_reqd, grew.alt_key);
	}

	/* TCP_FASTOPEN_CONNECT with a cookie: connect returns at once, the first write sends the
	 * SYN with its data. */
	counters before = counters::now();
	int c = socket(AF_INET, SOCK_STREAM, 0);
	sockaddr_in to = inet_addr_of(LOOPBACK, port_of(l));
	constexpr int TCP_FASTOPEN_CONNECT = 30;
	CHECK(c >= 0 && set_int(c, SOL_TCP, TCP_FASTOPEN_CONNECT, 1) == 0 &&
	      connect(c, &to, sizeof(to)) == 0);
	CHECK(counters::now().passive == before.passive && (poll_one(c, POLLOUT, 0) & POLLOUT));
	CHECK(write(c, "deferred", 8) == 8);
	int a = accept4(l, nullptr, nullptr, 0);
	char got[16] = {};
	CHECK(a >= 0 && read(a, got, sizeof(got)) == 8 && memcmp(got, "deferred", 8) == 0);
	counters after = counters::now();
	CHECK(after.passive == before.passive + 1 && after.active == before.active + 1);
	CHECK(a >= 0 && write(a, "ok", 2) == 2 && read(c, got, sizeof(got)) == 2);
	close(a);
	close(c);

	/* A zero-copy send that connects: the data its SYN carries is copied, numbered like any
	 * zero-copy send and told (as copied) once acknowledged; a second send takes the next
	 * number. */
	constexpr int SO_ZEROCOPY = 60, MSG_ZEROCOPY = 0x4000000;
	before = counters::now();
	c = socket(AF_INET, SOCK_STREAM, 0);
	CHECK(c >= 0 && set_int(c, SOL_SOCKET, SO_ZEROCOPY, 1) == 0 &&
	      sendto(c, "zc-syn", 6, MSG_FASTOPEN | MSG_ZEROCOPY, &to, sizeof(to)) == 6);
	a = accept4(l, nullptr, nullptr, 0);
	CHECK(a >= 0 && read(a, got, sizeof(got)) == 6 && memcmp(got, "zc-syn", 6) == 0 &&
	      counters::now().active == before.active + 1);
	CHECK(send(c, "more", 4, MSG_ZEROCOPY) == 4 && a >= 0 && read(a, got, sizeof(got)) == 4);
	unsigned lo = ~0u, hi = 0, odd = 0;
	for (int tries = 0; tries < 40 && hi < 1; tries++) {
		(void)poll_one(c, 0, 50);
		for (;;) {
			error_queue_entry e = read_error_queue(c, got, sizeof(got));
			if (e.n < 0)
				break;
			if (e.n != 0 || e.ee.ee_errno != 0 || e.ee.origin != 5 || e.ee.code != 1)
				odd++;
			lo = e.ee.info < lo ? e.ee.info : lo;
			hi = e.ee.data > hi ? e.ee.data : hi;
		}
	}
	if (!CHECK(odd == 0 && lo == 0 && hi == 1))
		printf("tcp_fastopen: zero-copy notices %u..%u, %u odd\n", lo, hi, odd);
	close(a);
	close(c);
	close(l);

	/* A listener without a Fast Open queue: the data waits for the handshake. */
	l = tcp_listener();
	counters grew = {};
	CHECK(l >= 0 && exchange(l, "no queue", &grew));
	CHECK(grew.passive == 0 && grew.active_fail == 1);
	close(l);

	/* The namespace's key as text: four little-endian words, a backup after a comma. */
	const char *KEY = "/proc/sys/net/ipv4/tcp_fastopen_key";
	char text[96] = {};
	CHECK(write_text(KEY, "00112233-44556677-8899aabb-ccddeeff") == 0 &&
	      read_text(KEY, text, sizeof(text)) > 0 &&
	      strcmp(text, "00112233-44556677-8899aabb-ccddeeff\n") == 0);
	l = tcp_listener();
	unsigned char ns_key[32] = {};
	len = sizeof(ns_key);
	CHECK(l >= 0 && getsockopt(l, SOL_TCP, TCP_FASTOPEN_KEY, ns_key, &len) == 0 && len == 16 &&
	      ns_key[0] == 0x33 && ns_key[3] == 0x00 && ns_key[15] == 0xcc);
	close(l);
	CHECK(write_text(KEY, "1-2-3-4,a-b-c-d") == 0 && read_text(KEY, text, sizeof(text)) > 0 &&
	      strcmp(text,
		     "00000001-00000002-00000003-00000004,0000000a-0000000b-0000000c-0000000d\n") ==
		  0);
	CHECK(write_text(KEY, "1-2-3") != 0 && write_text(KEY, "1-2-3-4-5") != 0 &&
	      write_text(KEY, "1-2-3-x") != 0);

	/* Client off: the flag is refused. */
	CHECK(write_text(SETTING, "2") == 0);
	c = socket(AF_INET, SOCK_STREAM, 0);
	to = inet_addr_of(LOOPBACK, 9);
	CHECK(c >= 0 && sendto(c, "x", 1, MSG_FASTOPEN, &to, sizeof(to)) < 0 &&
	      errno == EOPNOTSUPP);
	close(c);
	CHECK(write_text(SETTING, "1") == 0);
}

/* A classic socket filter program (SO_ATTACH_FILTER). */
struct classic_insn {
	unsigned short code;
	unsigned char jt, jf;
	unsigned k;
};
struct classic_prog {
	unsigned short len;
	const classic_insn *insns;
};

unsigned char tcp_state(int fd, unsigned *total_retrans = nullptr)
{
	constexpr int TCP_INFO = 11;
	unsigned char info[104] = {};
	unsigned len = sizeof(info);
	if (getsockopt(fd, SOL_TCP, TCP_INFO, info, &len) != 0 || len < sizeof(info))
		return 0;
	if (total_retrans)
		memcpy(total_retrans, info + 100, 4);
	return info[0];
}

/*
 * What went by from the listener's port to the client's (drained from a raw socket): at least
 * two SYN-ACKs and one data segment, each with the record route the client's SYN asked for, its
 * addresses all 127.0.0.1 and one more than the SYN's.
 */
void record_routes_of_synacks(int raw, unsigned short lp, unsigned short cp)
{
	unsigned synacks = 0, synacks_recorded = 0, data = 0, syn = 0;
	bool data_lo = false, syn_lo = false;
	unsigned char frame[2048];
	pollfd p = {raw, POLLIN, 0};
	while (raw >= 0 && poll(&p, 1, 0) > 0) {
		ssize_t len = recv(raw, frame, sizeof(frame), 0);
		unsigned ihl = len >= 20 ? (frame[0] & 0xfu) * 4u : 0;
		if (len < ssize_t(ihl + 20))
			continue;
		const unsigned char *th = frame + ihl;
		unsigned sport = unsigned(th[0] << 8 | th[1]), dport = unsigned(th[2] << 8 | th[3]);
		bool payload = unsigned(len) > ihl + ((th[12] >> 4) * 4u);
		bool lo = false;
		unsigned ptr = record_route_of(frame, ihl, &lo);
		if (sport == cp && dport == lp && (th[13] & 0x12) == 0x02) {
			syn = ptr;
			syn_lo = lo;
		} else if (sport == lp && dport == cp && (th[13] & 0x12) == 0x12) {
			synacks++;
			synacks_recorded += ptr >= 16 && lo;
		} else if (sport == lp && dport == cp && payload && !data) {
			data = ptr;
			data_lo = lo;
		}
	}
	if (!CHECK(syn >= 12 && syn_lo && synacks >= 2 && synacks_recorded == synacks &&
		   data >= syn + 4 && data_lo))
		printf("  record route: syn %u, syn-acks %u (%u recorded), data %u\n", syn, synacks,
		       synacks_recorded, data);
}

/*
 * A passive Fast Open child sends before its final ACK. The listener's
 * filter, which its children inherit, drops segments that carry neither
 * payload nor SYN, FIN or RST, so the client's final ACK never arrives: the
 * child, accepted in SYN-RECV, reads the SYN's data and its reply reaches
 * the client while it is still in SYN-RECV; its SYN-ACK goes again from its
 * retransmission timer; the client's next data carries the ACK that ends
 * the handshake.
 */
void reply_before_final_ack()
{
	const char *SETTING = "/proc/sys/net/ipv4/tcp_fastopen";
	/* Client and server, no cookies either side. */
	CHECK(write_text(SETTING, "519") == 0);
	constexpr int SO_ATTACH_FILTER = 26, SO_DETACH_FILTER = 27, TCP_SYN_RECV = 3,
		      TCP_ESTABLISHED = 1;
	const classic_insn keep_flagged_or_data[] = {
	    {0x30, 0, 0, 13},                    /* A = flags */
	    {0x45, 7, 0, 0x07},                  /* FIN, SYN or RST: keep */
	    {0x30, 0, 0, 12},                    /* A = data offset byte */
	    {0x54, 0, 0, 0xf0}, {0x74, 0, 0, 2}, /* A = header length */
	    {0x07, 0, 0, 0},                     /* X = A */
	    {0x80, 0, 0, 0},                     /* A = segment length */
	    {0x2d, 1, 0, 0},                     /* payload: keep */
	    {0x06, 0, 0, 0},                     /* drop */
	    {0x06, 0, 0, ~0u},                   /* keep */
	};
	classic_prog prog = {10, keep_flagged_or_data};
	int l = tcp_listener();
	CHECK(l >= 0 && set_int(l, SOL_TCP, TCP_FASTOPEN, 5) == 0 &&
	      setsockopt(l, SOL_SOCKET, SO_ATTACH_FILTER, &prog, sizeof(prog)) == 0);
	int c = socket(AF_INET, SOCK_STREAM, 0);
	/* The client's SYN records its route: every SYN-ACK, the first and those sent again,
	 * and the child's own segments answer with the option turned round. */
	constexpr int IP_OPTIONS = 4;
	unsigned char rr[40] = {1, 7, 39, 4};
	int raw = socket(AF_INET, SOCK_RAW, 6);
	CHECK(raw >= 0 && c >= 0 && setsockopt(c, SOL_IP, IP_OPTIONS, rr, sizeof(rr)) == 0);
	sockaddr_in to = inet_addr_of(LOOPBACK, port_of(l));
	CHECK(c >= 0 && sendto(c, "ping", 4, MSG_FASTOPEN, &to, sizeof(to)) == 4);
	int a = accept4(l, nullptr, nullptr, 0);
	char got[16] = {};
	CHECK(a >= 0 && tcp_state(a) == TCP_SYN_RECV);
	CHECK(read(a, got, sizeof(got)) == 4 && memcmp(got, "ping", 4) == 0);
	/* The reply goes in SYN-RECV, and the client reads it. */
	CHECK(write(a, "pong", 4) == 4);
	CHECK((poll_one(c, POLLIN, 5000) & POLLIN) && read(c, got, sizeof(got)) == 4 &&
	      memcmp(got, "pong", 4) == 0);
	CHECK(tcp_state(a) == TCP_SYN_RECV);
	/* Unacknowledged, the SYN-ACK goes again after a second (the reply waits for it). */
	unsigned retrans = 0;
	for (int i = 0; i < 40 && retrans == 0; i++) {
		timespec t = {0, 100000000};
		(void)nanosleep(&t, nullptr);
		(void)tcp_state(a, &retrans);
	}
	CHECK(retrans >= 1 && tcp_state(a) == TCP_SYN_RECV);
	record_routes_of_synacks(raw, port_of(l), port_of(c));
	if (raw >= 0)
		close(raw);
	/* Data from the client acknowledges the SYN-ACK and the reply: the handshake ends. */
	CHECK(write(c, "done", 4) == 4);
	CHECK((poll_one(a, POLLIN, 5000) & POLLIN) && read(a, got, sizeof(got)) == 4 &&
	      memcmp(got, "done", 4) == 0);
	CHECK(tcp_state(a) == TCP_ESTABLISHED);
	CHECK(a >= 0 && setsockopt(a, SOL_SOCKET, SO_DETACH_FILTER, &prog, sizeof(int)) == 0);
	/* Both ways as any connection now. */
	CHECK(write(a, "ok", 2) == 2 && (poll_one(c, POLLIN, 5000) & POLLIN) &&
	      read(c, got, sizeof(got)) == 2);
	close(a);
	close(c);
	close(l);
	CHECK(write_text(SETTING, "1") == 0);
}

} // namespace

int main(int, char **, char **)
{
	int nl = route_socket();
	CHECK(nl >= 0 && lo_up(nl) == 0);
	fastopen();
	reply_before_final_ack();
	close(nl);
	return check::finish("tcp_fastopen");
}
