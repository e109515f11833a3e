/*
 * Forwarding and path-MTU discovery through a namespace router. Three
 * namespaces: the sender holds tpair0; the router holds tpair1 (MTU 1500)
 * and tpair2 (MTU 1280) and forwards IPv4 and IPv6; the receiver holds
 * tpair3 (MTU 1280). A 1400-byte UDP datagram that must not be fragmented
 * gets "fragmentation needed" (IPv4) or "packet too big" (IPv6) back from
 * the router with the far side's MTU: it is on the sender's error queue,
 * the socket's path MTU drops from 1500 to 1280, the next 1400-byte send
 * is refused, and a 1200-byte one crosses the router to the receiver.
 */
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "pair_network.h"

namespace
{

constexpr int IP_MTU_DISCOVER = 10, IP_MTU = 14, PMTU_DO = 2;
constexpr unsigned short PORT4 = 7000, PORT6 = 7001;
constexpr int FAR_MTU = 1280;

/* 10.1.0.0/24 and fd00:1::/64 before the router, 10.2.0.0/24 and fd00:2::/64 behind it. */
constexpr unsigned NET1 = ipv4(10, 1, 0, 0), SENDER = ipv4(10, 1, 0, 1),
		   ROUTER1 = ipv4(10, 1, 0, 2), NET2 = ipv4(10, 2, 0, 0),
		   ROUTER2 = ipv4(10, 2, 0, 1), RECEIVER = ipv4(10, 2, 0, 2);
struct six {
	unsigned char addr[16];
};
six v6_of(unsigned short net, unsigned short host)
{
	sockaddr_in6 a = inet6_addr_of(0xfd00, net, host);
	six s;
	memcpy(s.addr, a.addr, 16);
	return s;
}

/* Both families' address on dev and, with a gateway, the routes to the other side. */
bool configure(const char *dev, int mtu, unsigned v4, unsigned short net, unsigned short host)
{
	six v6 = v6_of(net, host);
	return CHECK(device_up(dev, true, mtu) == 0) && CHECK(add_address(dev, &v4, 4, 24) == 0) &&
	       CHECK(add_address(dev, v6.addr, 16, 64) == 0);
}

bool routes_via(unsigned net4, unsigned gw4, unsigned short net6, unsigned short gw_net,
		unsigned short gw_host)
{
	six dst = v6_of(net6, 0), gw = v6_of(gw_net, gw_host);
	return CHECK(add_gateway_route(&net4, 24, &gw4, 4) == 0) &&
	       CHECK(add_gateway_route(dst.addr, 64, gw.addr, 16) == 0);
}

bool route(ns_child &self)
{
	bool ok =
	    configure("tpair1", 0, ROUTER1, 1, 2) && configure("tpair2", FAR_MTU, ROUTER2, 2, 1);
	CHECK(write_text("/proc/sys/net/ipv4/ip_forward", "1") == 0);
	CHECK(write_text("/proc/sys/net/ipv6/conf/all/forwarding", "1") == 0);
	self.signal();
	/* Once the sender is done: what the router counted. */
	if (!self.await())
		return false;
	long forwarded = snmp_counter("Ip", "ForwDatagrams"),
	     refused = snmp_counter("Ip", "FragFails"),
	     forwarded6 = snmp6_counter("Ip6OutForwDatagrams"),
	     too_big6 = snmp6_counter("Icmp6OutPktTooBigs");
	printf("forward_pmtu: router forwarded %ld, refused %ld (IPv4); forwarded %ld, too big "
	       "%ld (IPv6)\n",
	       forwarded, refused, forwarded6, too_big6);
	CHECK(forwarded >= 1 && refused >= 1 && forwarded6 >= 1 && too_big6 >= 1);
	CHECK(snmp_counter("Icmp", "OutDestUnreachs") >= 1);
	return ok;
}

/* The datagrams on s, once one came: their sizes (at most max), how many. */
int sizes_waiting(int s, long *sizes, int max)
{
	pollfd p = {s, POLLIN, 0};
	if (poll(&p, 1, 3000) != 1)
		return 0;
	int k = 0;
	static unsigned char data[2048];
	while (k < max && (sizes[k] = recv(s, data, sizeof(data), MSG_DONTWAIT)) >= 0)
		k++;
	return k;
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

bool receive(ns_child &self)
{
	bool ok =
	    configure("tpair3", FAR_MTU, RECEIVER, 2, 2) && routes_via(NET1, ROUTER2, 1, 2, 1);
	sockaddr_in a4 = inet_addr_of(RECEIVER, PORT4);
	sockaddr_in6 a6 = inet6_addr_of(0xfd00, 2, 2, PORT6);
	int s4 = bound_udp(AF_INET, &a4, sizeof(a4)), s6 = bound_udp(AF_INET6, &a6, sizeof(a6));
	CHECK(s4 >= 0 && s6 >= 0);
	self.signal();
	if (!self.await())
		return false;
	/* Only the datagrams that fit the far side came through. */
	long sizes[4];
	CHECK(sizes_waiting(s4, sizes, 4) == 1 && sizes[0] == 1200);
	CHECK(sizes_waiting(s6, sizes, 4) == 1 && sizes[0] == 1200);
	close(s4);
	close(s6);
	return ok;
}

int option(int s, int level, int name)
{
	int v = -1;
	unsigned len = sizeof(v);
	return getsockopt(s, level, name, &v, &len) == 0 ? v : -errno;
}

/* One family's flow: the router's answer to the 1400-byte send and what the socket learnt. */
void flow(int family, const void *to, int to_len, int level, int discover, int mtu_option,
	  int recverr, unsigned char origin, unsigned char type, unsigned char code)
{
	int s = socket(family, SOCK_DGRAM, 0);
	int on = 1, mode = PMTU_DO;
	CHECK(s >= 0 && setsockopt(s, level, discover, &mode, 4) == 0 &&
	      setsockopt(s, level, recverr, &on, 4) == 0 && connect(s, to, to_len) == 0);
	CHECK(option(s, level, mtu_option) == 1500);
	static unsigned char data[1400];
	CHECK(send(s, data, 1400, 0) == 1400);
	CHECK(error_pending(s));
	unsigned char quoted[1500];
	error_queue_entry e = read_error_queue(s, quoted, sizeof(quoted));
	if (!CHECK(e.n >= 0 && e.level == level && e.ee.ee_errno == EMSGSIZE &&
		   e.ee.origin == origin && e.ee.type == type && e.ee.code == code &&
		   e.ee.info == unsigned(FAR_MTU)))
		printf("  error %ld: level %d errno %u origin %u type %u code %u info %u\n", e.n,
		       e.level, e.ee.ee_errno, e.ee.origin, e.ee.type, e.ee.code, e.ee.info);
	CHECK(option(s, level, mtu_option) == FAR_MTU);
	CHECK(send(s, data, 1400, 0) == -1 && errno == EMSGSIZE);
	CHECK(send(s, data, 1200, 0) == 1200);
	close(s);
}

bool send_both(ns_child &self)
{
	bool ok = configure("tpair0", 0, SENDER, 1, 1) && routes_via(NET2, ROUTER1, 2, 1, 2);
	CHECK(device_running("tpair0"));
	sockaddr_in to4 = inet_addr_of(RECEIVER, PORT4);
	flow(AF_INET, &to4, sizeof(to4), SOL_IP, IP_MTU_DISCOVER, IP_MTU, IP_RECVERR, 2, 3, 4);
	sockaddr_in6 to6 = inet6_addr_of(0xfd00, 2, 2, PORT6);
	flow(AF_INET6, &to6, sizeof(to6), SOL_IPV6, IPV6_MTU_DISCOVER, IPV6_MTU, IPV6_RECVERR, 3, 2,
	     0);
	(void)self;
	return ok;
}

} // namespace

int main(int, char **, char **)
{
	ns_child router = ns_spawn(route), receiver = ns_spawn(receive),
		 sender = ns_spawn(send_both);
	CHECK(router.pid > 0 && receiver.pid > 0 && sender.pid > 0);
	CHECK(move_device("tpair1", router.pid) == 0 && move_device("tpair2", router.pid) == 0);
	CHECK(move_device("tpair3", receiver.pid) == 0 && move_device("tpair0", sender.pid) == 0);
	CHECK(router.go() && router.ready() && receiver.go() && receiver.ready());
	CHECK(sender.go() && sender.finished());
	CHECK(receiver.go() && receiver.finished());
	CHECK(router.go() && router.finished());
	const char *devs[] = {"tpair0", "tpair1", "tpair2", "tpair3"};
	for (const char *d : devs)
		CHECK(device_returns(d));
	/* The far side's MTU back as it was. */
	if_request r = {};
	r.value = 1500;
	CHECK(device_ioctl("tpair2", SIOC_SET_IF_MTU, &r) == 0 &&
	      device_ioctl("tpair3", SIOC_SET_IF_MTU, &r) == 0);
	return check::finish("forward_pmtu");
}
