/*
 * The first datagram to a neighbour not yet resolved waits only for the
 * answer to its first solicitation, not for a retransmission time. Two
 * namespaces: the sender holds tpair0 (10.3.0.1/24, fd00:3::1/64), the
 * echo holds tpair1 (10.3.0.2/24, fd00:3::2/64); nothing has been sent
 * between them. Per family the sender's first datagram comes back from
 * the echo (which learnt the sender from its solicitation) well within
 * the tables' retransmission time of 1 s, in simulated time.
 */
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "pair_network.h"

namespace
{

constexpr unsigned short PORT = 7100;
constexpr unsigned SENDER = ipv4(10, 3, 0, 1), PEER = ipv4(10, 3, 0, 2);
/* Far below the retransmission time (1 s); a round trip over the pair takes well under 1 ms. */
constexpr long BOUND_US = 200000;

bool configure(const char *dev, unsigned v4, unsigned short host)
{
	sockaddr_in6 v6 = inet6_addr_of(0xfd00, 3, host);
	return CHECK(device_up(dev) == 0) && CHECK(add_address(dev, &v4, 4, 24) == 0) &&
	       CHECK(add_address(dev, v6.addr, 16, 64) == 0);
}

int bound_udp(int family, const void *addr, int len)
{
	int s = socket(family, SOCK_DGRAM, 0);
	if (s >= 0 && bind(s, addr, len) != 0) {
		close(s);
		return -1;
	}
	return s;
}

/* Sends back each datagram that comes, one per family. */
bool echo(ns_child &self)
{
	bool ok = configure("tpair1", PEER, 2);
	sockaddr_in a4 = inet_addr_of(PEER, PORT);
	sockaddr_in6 a6 = inet6_addr_of(0xfd00, 3, 2, PORT);
	int s[2] = {bound_udp(AF_INET, &a4, sizeof(a4)), bound_udp(AF_INET6, &a6, sizeof(a6))};
	CHECK(s[0] >= 0 && s[1] >= 0);
	self.signal();
	for (int got = 0; got < 2;) {
		pollfd p[2] = {{s[0], POLLIN, 0}, {s[1], POLLIN, 0}};
		if (!CHECK(poll(p, 2, 5000) > 0))
			break;
		for (int i = 0; i < 2; i++) {
			if (!(p[i].revents & POLLIN))
				continue;
			unsigned char data[64], from[28];
			int from_len = sizeof(from);
			long n = recvfrom(s[i], data, sizeof(data), 0, from, &from_len);
			CHECK(n > 0 && sendto(s[i], data, n, 0, from, from_len) == n);
			got++;
		}
	}
	close(s[0]);
	close(s[1]);
	return ok;
}

long now_us()
{
	timespec t = {};
	(void)clock_gettime(1 /* monotonic */, &t);
	return long(t.tv_sec) * 1000000 + t.tv_nsec / 1000;
}

/* One family's first datagram to the echo: its round trip in us, or -1 when none came back. */
long round_trip(int family, const void *to, int to_len)
{
	int s = socket(family, SOCK_DGRAM, 0);
	if (!CHECK(s >= 0 && connect(s, to, to_len) == 0))
		return -1;
	long start = now_us();
	CHECK(send(s, "first", 5, 0) == 5);
	pollfd p = {s, POLLIN, 0};
	char back[8];
	long us = poll(&p, 1, 3000) == 1 && recv(s, back, sizeof(back), 0) == 5 &&
			  !memcmp(back, "first", 5)
		      ? now_us() - start
		      : -1;
	close(s);
	return us;
}

bool send_first(ns_child &)
{
	bool ok = configure("tpair0", SENDER, 1);
	CHECK(device_running("tpair0"));
	sockaddr_in to4 = inet_addr_of(PEER, PORT);
	sockaddr_in6 to6 = inet6_addr_of(0xfd00, 3, 2, PORT);
	long us4 = round_trip(AF_INET, &to4, sizeof(to4));
	long us6 = round_trip(AF_INET6, &to6, sizeof(to6));
	printf("resolve_first: first round trip %ld us (IPv4, ARP), %ld us (IPv6, ND)\n", us4, us6);
	CHECK(us4 >= 0 && us4 < BOUND_US);
	CHECK(us6 >= 0 && us6 < BOUND_US);
	return ok;
}

} // namespace

int main(int, char **, char **)
{
	ns_child peer = ns_spawn(echo), sender = ns_spawn(send_first);
	CHECK(peer.pid > 0 && sender.pid > 0);
	CHECK(move_device("tpair1", peer.pid) == 0 && move_device("tpair0", sender.pid) == 0);
	CHECK(peer.go() && peer.ready());
	CHECK(sender.go() && sender.finished());
	CHECK(peer.finished());
	CHECK(device_returns("tpair0") && device_returns("tpair1"));
	return check::finish("resolve_first");
}
