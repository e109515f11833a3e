/*
 * Zero-copy sends on TCP over 127.0.0.1 and ::1: SO_ZEROCOPY on a
 * connecting and an accepted socket (0 and 1 only); MSG_ZEROCOPY without
 * it is an ordinary send with no notice; with it, every send call gets a
 * number and the error queue tells, once the peer has acknowledged the
 * data, the range of numbers whose buffers the sender may reuse (code 1:
 * lo's receiver copied the pages). The data arrives intact; corked sends
 * follow on, a copied send may join them; a send that queues nothing (bad
 * pointer, empty, no room) gives its number back.
 */
#include <string.h>
#include <unistd.h>

#include "check.h"
#include "inet6_common.h"
#include "tcp_common.h"

namespace
{

constexpr int SO_ZEROCOPY = 60, MSG_ZEROCOPY = 0x4000000, MSG_MORE = 0x8000;
constexpr unsigned char ORIGIN_ZEROCOPY = 5, CODE_COPIED = 1;

/* Page-aligned so that the pages taken are the buffer's own. */
alignas(4096) unsigned char out[262144];
unsigned char in[262144], expect[262144];

void fill(unsigned n, unsigned seed)
{
	for (unsigned i = 0; i < n; i++)
		out[i] = static_cast<unsigned char>((i * 7 + (i >> 9) + seed) & 0xff);
}

/* Reads exactly n bytes from fd into in (bounded wait). */
bool read_all(int fd, unsigned n)
{
	unsigned got = 0;
	for (int idle = 0; got < n && idle < 200;) {
		long r = recv(fd, in + got, n - got, MSG_DONTWAIT);
		if (r > 0) {
			got += unsigned(r);
			idle = 0;
		} else {
			idle++;
			(void)poll_one(fd, POLLIN, 20);
		}
	}
	return got == n;
}

struct notices {
	unsigned lo = 0, hi = 0;
	bool any = false, ok = true;
};

/* Takes fd's zero-copy notices until one reaches number want (or, with want < 0, what is
 * there after a short wait): ranges joined, each checked for its control message, origin,
 * code and for following the one before. */
notices take_notices(int fd, long want, int level, int type)
{
	notices n;
	for (int tries = 0; tries < (want < 0 ? 3 : 100); tries++) {
		if (want >= 0 && n.any && long(n.hi) >= want)
			break;
		(void)poll_one(fd, 0, 50);
		for (;;) {
			error_queue_entry e = read_error_queue(fd, in, 16);
			if (e.n < 0)
				break;
			if (e.n != 0 || e.level != level || e.type != type || e.ee.ee_errno != 0 ||
			    e.ee.origin != ORIGIN_ZEROCOPY || e.ee.code != CODE_COPIED ||
			    e.ee.data < e.ee.info || (n.any && e.ee.info != n.hi + 1))
				n.ok = false;
			if (!n.any)
				n.lo = e.ee.info;
			n.hi = e.ee.data;
			n.any = true;
		}
	}
	return n;
}

bool notices_are(int fd, unsigned lo, unsigned hi, int level = SOL_IP, int type = IP_RECVERR)
{
	notices n = take_notices(fd, long(hi), level, type);
	if (!(n.ok && n.any && n.lo == lo && n.hi == hi)) {
		printf("  notices %u..%u (any %d, ok %d), wanted %u..%u\n", n.lo, n.hi, n.any, n.ok,
		       lo, hi);
		return false;
	}
	return true;
}

int get_zerocopy(int fd)
{
	int v = -1;
	unsigned vl = sizeof(v);
	return getsockopt(fd, SOL_SOCKET, SO_ZEROCOPY, &v, &vl) == 0 ? v : -2;
}

/* The option itself, on both ends of a connection. */
void option_values()
{
	int l = tcp_listener();
	int c = l >= 0 ? tcp_connect_to(port_of(l)) : -1;
	int a = c >= 0 ? accept4(l, nullptr, nullptr, 0) : -1;
	CHECK(a >= 0);
	const struct {
		int value, err, after;
	} cases[] = {{2, EINVAL, 0}, {-1, EINVAL, 0}, {1, 0, 1}, {0, 0, 0}, {1, 0, 1}};
	const int ends[] = {c, a};
	for (int fd : ends) {
		CHECK(get_zerocopy(fd) == 0);
		for (const auto &k : cases) {
			int r = set_int(fd, SOL_SOCKET, SO_ZEROCOPY, k.value);
			if (!CHECK(check::err_of(r) == k.err && get_zerocopy(fd) == k.after))
				printf("  SO_ZEROCOPY %d: errno %d, reads %d\n", k.value, errno,
				       get_zerocopy(fd));
		}
	}
	close(a);
	close(c);
	close(l);
}

/* Sends over one connection c -> a, numbered from 0. */
void sends_and_notices()
{
	int l = tcp_listener();
	int c = l >= 0 ? tcp_connect_to(port_of(l)) : -1;
	int a = c >= 0 ? accept4(l, nullptr, nullptr, 0) : -1;
	CHECK(a >= 0 && set_int(c, IPPROTO_TCP, TCP_NODELAY, 1) == 0);

	/* Without SO_ZEROCOPY the flag changes nothing: copied, no notice. */
	fill(3000, 1);
	CHECK(send(c, out, 3000, MSG_ZEROCOPY) == 3000);
	CHECK(read_all(a, 3000) && memcmp(in, out, 3000) == 0);
	CHECK(!take_notices(c, -1, SOL_IP, IP_RECVERR).any);

	/* Three sends, three numbers, each told once the peer has its bytes. */
	CHECK(set_int(c, SOL_SOCKET, SO_ZEROCOPY, 1) == 0);
	const unsigned sizes[] = {3000, 20000, 9};
	unsigned at = 0;
	fill(sizeof(out), 2);
	memcpy(expect, out, sizeof(expect));
	for (unsigned n : sizes) {
		CHECK(send(c, out + at, n, MSG_ZEROCOPY) == long(n));
		at += n;
	}
	CHECK(read_all(a, at) && memcmp(in, expect, at) == 0);
	CHECK(notices_are(c, 0, 2));

	/* Corked sends share a buffer and follow on: numbers 3 to 5. */
	fill(900, 3);
	CHECK(send(c, out, 300, MSG_ZEROCOPY | MSG_MORE) == 300);
	CHECK(send(c, out + 300, 300, MSG_ZEROCOPY | MSG_MORE) == 300);
	CHECK(send(c, out + 600, 300, MSG_ZEROCOPY) == 300);
	CHECK(read_all(a, 900) && memcmp(in, out, 900) == 0);
	CHECK(notices_are(c, 3, 5));

	/* Sends that queue nothing take no number: an empty one, a bad pointer. */
	CHECK(send(c, out, 0, MSG_ZEROCOPY) == 0);
	CHECK(send(c, reinterpret_cast<void *>(0x10), 4096, MSG_ZEROCOPY) < 0 && errno == EFAULT);
	CHECK(!take_notices(c, -1, SOL_IP, IP_RECVERR).any);
	CHECK(send(c, out, 10, MSG_ZEROCOPY) == 10);
	CHECK(read_all(a, 10) && memcmp(in, out, 10) == 0);
	CHECK(notices_are(c, 6, 6));

	/* A copied send between two zero-copy ones may join their buffer: the bytes arrive in
	 * order, the two zero-copy sends take numbers 7 and 8. */
	fill(1500, 5);
	CHECK(send(c, out, 500, MSG_ZEROCOPY | MSG_MORE) == 500);
	CHECK(send(c, out + 500, 500, MSG_MORE) == 500);
	CHECK(send(c, out + 1000, 500, MSG_ZEROCOPY) == 500);
	CHECK(read_all(a, 1500) && memcmp(in, out, 1500) == 0);
	CHECK(notices_are(c, 7, 8));

	/* 256 KB in non-blocking sends while the peer reads: more pages than one buffer holds,
	 * and sends refused for room give their numbers back. */
	fill(sizeof(out), 4);
	memcpy(expect, out, sizeof(expect));
	unsigned sent = 0, got = 0, calls = 0;
	for (int idle = 0; got < sizeof(out) && idle < 200;) {
		bool moved = false;
		if (sent < sizeof(out)) {
			long r =
			    send(c, out + sent, sizeof(out) - sent, MSG_ZEROCOPY | MSG_DONTWAIT);
			if (r > 0) {
				sent += unsigned(r);
				calls++;
				moved = true;
			} else if (!CHECK(errno == EAGAIN)) {
				break;
			}
		}
		long r = recv(a, in + got, sizeof(in) - got, MSG_DONTWAIT);
		if (r > 0) {
			got += unsigned(r);
			moved = true;
		}
		idle = moved ? 0 : idle + 1;
		if (!moved)
			(void)poll_one(a, POLLIN, 20);
	}
	CHECK(sent == sizeof(out) && got == sizeof(out) && memcmp(in, expect, got) == 0);
	CHECK(calls >= 1 && notices_are(c, 9, 9 + calls - 1));
	close(a);
	close(c);
	close(l);
}

/* Over ::1 the notice is an IPv6 extended error. */
void over_ipv6()
{
	int l = socket(AF_INET6, SOCK_STREAM, 0);
	sockaddr_in6 at = inet6_loopback();
	CHECK(l >= 0 && bind(l, &at, sizeof(at)) == 0 && listen(l, 2) == 0);
	sockaddr_in6 me = {};
	int len = sizeof(me);
	CHECK(getsockname(l, &me, &len) == 0);
	int c = socket(AF_INET6, SOCK_STREAM, 0);
	CHECK(c >= 0 && connect(c, &me, sizeof(me)) == 0);
	int a = accept4(l, nullptr, nullptr, 0);
	CHECK(a >= 0 && set_int(c, SOL_SOCKET, SO_ZEROCOPY, 1) == 0);
	fill(70000, 5);
	CHECK(send(c, out, 70000, MSG_ZEROCOPY) == 70000);
	CHECK(read_all(a, 70000) && memcmp(in, out, 70000) == 0);
	CHECK(notices_are(c, 0, 0, SOL_IPV6, IPV6_RECVERR));
	close(a);
	close(c);
	close(l);
}

} // namespace

int main(int, char **, char **)
{
	int nl = route_socket();
	CHECK(nl >= 0 && lo_up(nl) == 0);
	option_values();
	sends_and_notices();
	over_ipv6();
	close(nl);
	return check::finish("tcp_zerocopy");
}
