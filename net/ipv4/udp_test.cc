/*
 * UDP over a fake Ethernet-like device with 10.0.0.1/24: the scored
 * lookup (a connected socket beats an unconnected one, a device-bound
 * socket beats the wildcard, port sharing stays within one user), the
 * receive checks and their counters (short lengths, checksums found bad
 * early, at read time and for closed ports), send segmentation
 * against datagrams udp_golden.py builds, and receive coalescing (trains of
 * at most 64 datagrams, a tunnel's coalescing hooks).
 */
#include "inet_test_fixture.h"

#include <norva/boot_options.h>
#include <norva/fib.h>
#include <norva/gro.h>
#include <norva/inetdevice.h>
#include <norva/ip.h>
#include <norva/neighbour.h>
#include <norva/route.h>

#include <asm/checksum.h>
#include <asm/host_rcu.h>
#include <asm/host_sched.h>

#include <cstring>
#include <vector>

#include "devinet_internal.h"
#include "udp_golden.h"
#include "udp_internal.h"

namespace
{

constexpr u8 PEER_MAC[ETH_ALEN] = {0x02, 0xaa, 0, 0, 0, 2};
const be32 HOST = cpu_to_be32(0x0a000001), PEER = cpu_to_be32(0x0a000002);

struct Udp : InetWorld {
	static net_device *shared;
	net_device *dev = nullptr;
	std::vector<socket *> socks;

	void SetUp() override
	{
		InetWorld::SetUp();
		dev = host_device(shared, "ud0", HOST, PEER, PEER_MAC);
	}
	void TearDown() override
	{
		for (socket *s : socks)
			sock_release(s);
		socks.clear();
		InetWorld::TearDown();
	}
	static u32 counter(udp_counter c) { return udp_net(&init_net)->mib[c]; }

	/* A UDP socket bound to addr:port (with SO_REUSEADDR when reuse, SO_REUSEPORT when
	 * share, owned by uid): its record, or none when bind failed (err set). */
	sock *bound(be32 addr, u16 port, bool reuse = false, bool share = false, u32 uid = 0,
		    int *err = nullptr)
	{
		socket *s = nullptr;
		EXPECT_EQ(sock_create_kern(&init_net, SOCK_FAMILY_INET, SOCK_TYPE_DGRAM, 0, &s), 0);
		if (!s)
			return nullptr;
		socks.push_back(s);
		sock *sk = s->sk;
		sk->reuse = u8((reuse ? 0x10 : 0) | (share ? 1 : 0));
		sk->uid.val = uid;
		sockaddr_inet at = {};
		at.family = SOCK_FAMILY_INET;
		at.addr = addr;
		at.port = cpu_to_be16(port);
		sock_address a = {};
		memcpy(&a, &at, sizeof(at));
		int e = kernel_bind(s, &a, sizeof(at));
		if (err)
			*err = e;
		return e ? nullptr : sk;
	}
	sock *lookup(be32 saddr, u16 sport, be32 daddr, u16 dport, int dif)
	{
		rcu_read_lock();
		sock *sk = udp4_lookup(&init_net, saddr, cpu_to_be16(sport), daddr,
				       cpu_to_be16(dport), dif, 0, nullptr);
		rcu_read_unlock();
		return sk;
	}
	void receive(const unsigned char *data, u32 len)
	{
		skbuff *skb = __alloc_skb(len + 64, GFP_KERNEL);
		skb_reserve(skb, 64);
		std::memcpy(skb_put(skb, len), data, len);
		skb->dev = dev;
		skb->protocol = cpu_to_be16(ETH_P_IP);
		skb->pkt_type = SKB_PKT_HOST;
		local_bh_disable();
		(void)ip_receive(skb, dev, nullptr, dev);
		local_bh_enable();
		run_softirqs();
	}
	/* The ICMP frames sent so far. */
	size_t icmp_frames() const
	{
		size_t n = 0;
		for (skbuff *skb : sent)
			n += skb->len > ETH_HLEN + 20 && skb->data[12] == 0x08 &&
			     skb->data[13] == 0 && skb->data[ETH_HLEN + 9] == IPPROTO_ICMP;
		return n;
	}
};

net_device *Udp::shared;

int tunnel_seen, tunnel_answer;
int tunnel_receive(sock *, skbuff *skb)
{
	tunnel_seen++;
	if (tunnel_answer <= 0)
		skb_free_now(skb);
	return tunnel_answer;
}

TEST_F(Udp, ConnectedBeatsUnconnected)
{
	sock *open = bound(HOST, 7000, true);
	sock *conn = bound(HOST, 7000, true);
	ASSERT_TRUE(open && conn);
	/* Connected to 10.0.0.2:9 (the address and port a connect fixes). */
	conn->daddr = PEER;
	conn->dport = cpu_to_be16(9);
	conn->state = UDP_STATE_ESTABLISHED;
	EXPECT_EQ(lookup(PEER, 9, HOST, 7000, dev->ifindex), conn);
	EXPECT_EQ(lookup(PEER, 10, HOST, 7000, dev->ifindex), open) << "another peer port";
	EXPECT_EQ(lookup(cpu_to_be32(0x0a000003), 9, HOST, 7000, dev->ifindex), open);
	EXPECT_EQ(lookup(PEER, 9, HOST, 7001, dev->ifindex), nullptr);
}

TEST_F(Udp, DeviceBoundBeatsWildcardOnItsDevice)
{
	sock *wild = bound(be32{}, 7100, true);
	sock *on_dev = bound(be32{}, 7100, true);
	ASSERT_TRUE(wild && on_dev);
	on_dev->bound_dev_if = dev->ifindex;
	EXPECT_EQ(lookup(PEER, 1, HOST, 7100, dev->ifindex), on_dev);
	EXPECT_EQ(lookup(PEER, 1, HOST, 7100, dev->ifindex + 100), wild);
	/* A socket on the exact address is walked first. */
	sock *exact = bound(HOST, 7100, true);
	ASSERT_NE(exact, nullptr);
	EXPECT_EQ(lookup(PEER, 1, HOST, 7100, dev->ifindex + 100), exact);
}

TEST_F(Udp, PortSharingStaysWithinOneUser)
{
	sock *a = bound(HOST, 7200, false, true, 1000);
	sock *b = bound(HOST, 7200, false, true, 1000);
	ASSERT_TRUE(a && b);
	int err = 0;
	EXPECT_EQ(bound(HOST, 7200, false, true, 1001, &err), nullptr);
	EXPECT_EQ(err, -EADDRINUSE) << "another user";
	EXPECT_EQ(bound(HOST, 7200, false, false, 1000, &err), nullptr);
	EXPECT_EQ(err, -EADDRINUSE) << "without SO_REUSEPORT";
	int hits[2] = {};
	for (u16 sport = 1; sport <= 64; sport++) {
		sock *first = lookup(PEER, sport, HOST, 7200, dev->ifindex);
		ASSERT_TRUE(first == a || first == b);
		hits[first == b]++;
		EXPECT_EQ(lookup(PEER, sport, HOST, 7200, dev->ifindex), first) << "stable";
	}
	EXPECT_GT(hits[0], 0);
	EXPECT_GT(hits[1], 0);
}

TEST_F(Udp, ShortDatagramsDropWithTheirCounters)
{
	sock *sk = bound(HOST, 7000);
	ASSERT_NE(sk, nullptr);
	struct {
		const char *name;
		const unsigned char *data;
		u32 len;
	} cases[] = {
	    {"length 7", golden_len_7, sizeof(golden_len_7)},
	    {"length past the buffer", golden_len_past_buffer, sizeof(golden_len_past_buffer)},
	};
	for (auto &c : cases) {
		u32 errors = counter(UDPSTAT_INERRORS), noports = counter(UDPSTAT_NOPORTS);
		receive(c.data, c.len);
		EXPECT_EQ(counter(UDPSTAT_INERRORS), errors + 1) << c.name;
		EXPECT_EQ(counter(UDPSTAT_NOPORTS), noports) << c.name;
		EXPECT_EQ(udp_first_packet_length(sk), -1) << c.name;
	}
	/* A zero checksum is no checksum. */
	receive(golden_zero_checksum, sizeof(golden_zero_checksum));
	EXPECT_EQ(udp_first_packet_length(sk), 100);
}

TEST_F(Udp, BadChecksumFoundAtReadTimeIsNeverReturned)
{
	sock *sk = bound(HOST, 7000);
	ASSERT_NE(sk, nullptr);
	u32 csum = counter(UDPSTAT_INCSUMERRORS), drops = sock_drops_read(sk);
	receive(golden_bad_checksum_200, sizeof(golden_bad_checksum_200));
	/* Longer than the early check: queued, found bad when asked for. */
	EXPECT_EQ(counter(UDPSTAT_INCSUMERRORS), csum);
	EXPECT_EQ(udp_first_packet_length(sk), -1);
	EXPECT_EQ(counter(UDPSTAT_INCSUMERRORS), csum + 1);
	EXPECT_EQ(sock_drops_read(sk), drops + 1);
	EXPECT_EQ(atomic_read(&sk->rmem_alloc), 0) << "its memory given back";
	/* A bad one ahead of a good one: the reader gets the good one. */
	receive(golden_bad_checksum_200, sizeof(golden_bad_checksum_200));
	receive(golden_good_200, sizeof(golden_good_200));
	int err = 0, off = 0;
	EXPECT_EQ(udp_first_packet_length(sk), 200);
	skbuff *skb = __skb_recv_udp(sk, SOCK_MSG_DONTWAIT, &off, &err);
	ASSERT_NE(skb, nullptr);
	EXPECT_FALSE(udp_checksum_bad(skb));
	EXPECT_EQ(skb->len, 200u);
	skb_free_now(skb);
	EXPECT_EQ(__skb_recv_udp(sk, SOCK_MSG_DONTWAIT, &off, &err), nullptr);
	EXPECT_EQ(err, -EAGAIN);
	EXPECT_EQ(counter(UDPSTAT_INCSUMERRORS), csum + 2);
}

/* Datagrams waiting in the receive queue move to the reader's queue on the first read, which
 * takes the first of them at once; their memory comes back once the reader's queue runs empty
 * (the batch is far below a quarter of the buffer). A peek leaves its datagram queued. */
TEST_F(Udp, ReadsTakeTheirDatagramsAndGiveTheMemoryBackInOneBatch)
{
	sock *sk = bound(HOST, 7000);
	ASSERT_NE(sk, nullptr);
	for (int i = 0; i < 3; i++)
		receive(golden_good_200, sizeof(golden_good_200));
	int charged = atomic_read(&sk->rmem_alloc);
	ASSERT_GT(charged, 0);
	ASSERT_TRUE(skb_queue_empty(&udp_sk(sk)->reader_queue));
	int err = 0, off = 0;
	skbuff *first = __skb_recv_udp(sk, SOCK_MSG_DONTWAIT, &off, &err);
	ASSERT_NE(first, nullptr);
	EXPECT_EQ(first->len, 200u);
	EXPECT_EQ(skb_queue_len(&udp_sk(sk)->reader_queue), 2u) << "the others moved over";
	EXPECT_TRUE(skb_queue_empty(&sk->receive_queue));
	EXPECT_EQ(atomic_read(&sk->rmem_alloc), charged) << "released later, in one batch";
	EXPECT_EQ(udp_sk(sk)->release_deficit, *udp_skb_scratch(first) & ~UDP_SKB_STATELESS);
	skb_free_now(first);
	skbuff *peeked = __skb_recv_udp(sk, SOCK_MSG_DONTWAIT | SOCK_MSG_PEEK, &off, &err);
	ASSERT_NE(peeked, nullptr);
	EXPECT_EQ(skb_queue_len(&udp_sk(sk)->reader_queue), 2u) << "a peek leaves it queued";
	skbuff *second = __skb_recv_udp(sk, SOCK_MSG_DONTWAIT, &off, &err);
	EXPECT_EQ(second, peeked) << "the read takes the datagram peeked at";
	EXPECT_EQ(atomic_read(&sk->rmem_alloc), charged);
	skb_free_now(second);
	skb_free_now(peeked);
	skbuff *third = __skb_recv_udp(sk, SOCK_MSG_DONTWAIT, &off, &err);
	ASSERT_NE(third, nullptr);
	skb_free_now(third);
	EXPECT_EQ(atomic_read(&sk->rmem_alloc), 0) << "the reader's queue ran empty";
	EXPECT_EQ(udp_sk(sk)->release_deficit, 0u);
	EXPECT_EQ(__skb_recv_udp(sk, SOCK_MSG_DONTWAIT, &off, &err), nullptr);
	EXPECT_EQ(err, -EAGAIN);
}

/* The family's whole-datagram read: bad datagrams are dropped on the way, the good one comes
 * owned by the socket (a reference, given back when it is freed); nothing left: -EAGAIN. */
sock *read_owner;
u32 read_len;
int read_actor(sock *, skbuff *skb)
{
	read_owner = skb->sk;
	read_len = skb->len;
	skb_free_now(skb);
	return int(read_len);
}

TEST_F(Udp, ReadOneSkbSkipsBadDatagramsAndOwnsTheGoodOne)
{
	sock *sk = bound(HOST, 7000);
	ASSERT_NE(sk, nullptr);
	ASSERT_EQ(sk->sk_socket->ops->read_skb, udp_read_one_skb);
	u32 csum = counter(UDPSTAT_INCSUMERRORS);
	receive(golden_bad_checksum_200, sizeof(golden_bad_checksum_200));
	receive(golden_good_200, sizeof(golden_good_200));
	u32 refs = refcount_read(&sk->refcnt);
	read_owner = nullptr;
	auto actor = [](sock *, skbuff *skb) {
		EXPECT_EQ(skb->destructor, udp_owner_release);
		return read_actor(nullptr, skb);
	};
	EXPECT_EQ(sk->sk_socket->ops->read_skb(sk, actor), 200);
	EXPECT_EQ(read_owner, sk);
	EXPECT_EQ(read_len, 200u);
	EXPECT_EQ(refcount_read(&sk->refcnt), refs) << "the owner's reference went with the free";
	EXPECT_EQ(counter(UDPSTAT_INCSUMERRORS), csum + 1);
	EXPECT_EQ(sk->sk_socket->ops->read_skb(sk, actor), -EAGAIN);
	EXPECT_EQ(atomic_read(&sk->rmem_alloc), 0);
}

TEST_F(Udp, ClosedPortAnswersOnlyGoodDatagrams)
{
	u32 noports = counter(UDPSTAT_NOPORTS), csum = counter(UDPSTAT_INCSUMERRORS);
	size_t before = icmp_frames();
	receive(golden_bad_closed_port, sizeof(golden_bad_closed_port));
	EXPECT_EQ(counter(UDPSTAT_INCSUMERRORS), csum + 1);
	EXPECT_EQ(counter(UDPSTAT_NOPORTS), noports);
	EXPECT_EQ(icmp_frames(), before) << "no port unreachable for a bad datagram";
	receive(golden_good_closed_port, sizeof(golden_good_closed_port));
	EXPECT_EQ(counter(UDPSTAT_NOPORTS), noports + 1);
	ASSERT_EQ(icmp_frames(), before + 1);
	const u8 *icmp = sent.back()->data + ETH_HLEN + 20;
	EXPECT_EQ(icmp[0], 3);
	EXPECT_EQ(icmp[1], 3) << "port unreachable";
}

/* A datagram of n payload bytes from 10.0.0.2:sport to 10.0.0.1:dport, without a checksum. */
std::vector<u8> datagram_to_host(u16 sport, u16 dport, u32 n)
{
	std::vector<u8> p(28 + n);
	auto *h = reinterpret_cast<ipv4_header *>(p.data());
	h->version_ihl = 0x45;
	h->tot_len = cpu_to_be16(u16(p.size()));
	h->ttl = 64;
	h->protocol = IPPROTO_UDP;
	h->saddr = PEER;
	h->daddr = HOST;
	ip_send_check(h);
	auto *uh = reinterpret_cast<udp_header *>(p.data() + 20);
	uh->source = cpu_to_be16(sport);
	uh->dest = cpu_to_be16(dport);
	uh->len = cpu_to_be16(u16(8 + n));
	return p;
}

TEST_F(Udp, EarlyDemuxTakesTheConnectedSocketAndKeepsItsReceiveRoute)
{
	sock *conn = bound(HOST, 7001, true);
	sock *open = bound(be32{}, 7001, true);
	ASSERT_TRUE(conn && open);
	conn->daddr = PEER;
	conn->dport = cpu_to_be16(9);
	conn->state = UDP_STATE_ESTABLISHED;
	auto from_peer = datagram_to_host(9, 7001, 10), other_port = datagram_to_host(10, 7001, 20);
	receive(from_peer.data(), u32(from_peer.size()));
	EXPECT_EQ(udp_first_packet_length(conn), 10);
	dst *cached = udp_sk(conn)->rx_dst;
	ASSERT_NE(cached, nullptr) << "the route it came by is kept";
	/* The next one comes with that route: no input route is made for it. */
	u32 slow = ipv4_rt_stats.in_slow_tot;
	rtable_cache_invalidate(&init_net);
	receive(from_peer.data(), u32(from_peer.size()));
	EXPECT_NE(udp_sk(conn)->rx_dst, cached) << "a stale route is not reused";
	cached = udp_sk(conn)->rx_dst;
	receive(from_peer.data(), u32(from_peer.size()));
	EXPECT_EQ(udp_sk(conn)->rx_dst, cached);
	EXPECT_EQ(ipv4_rt_stats.in_slow_tot, slow + 1);
	/* Another peer port is not the connected socket's: the full lookup finds the other. */
	receive(other_port.data(), u32(other_port.size()));
	EXPECT_EQ(udp_first_packet_length(open), 20);
	/* With early demultiplexing off nothing is kept. */
	udp_net(&init_net)->early_demux = 0;
	sock *later = bound(HOST, 7002);
	ASSERT_NE(later, nullptr);
	later->daddr = PEER;
	later->dport = cpu_to_be16(9);
	later->state = UDP_STATE_ESTABLISHED;
	auto to_later = datagram_to_host(9, 7002, 5);
	receive(to_later.data(), u32(to_later.size()));
	EXPECT_EQ(udp_first_packet_length(later), 5);
	EXPECT_EQ(udp_sk(later)->rx_dst, nullptr);
	udp_net(&init_net)->early_demux = 1;
}

TEST_F(Udp, TunnelHookTakesDatagramsWhileTheSwitchIsOn)
{
	sock *sk = bound(HOST, 7000);
	ASSERT_NE(sk, nullptr);
	udp_sock *up = udp_sk(sk);
	up->encap_kind = UDP_ENCAP_L2_TUNNEL;
	up->encap_recv = tunnel_receive;
	tunnel_seen = 0;
	/* The switch off: the hook is not consulted. */
	receive(golden_good_200, sizeof(golden_good_200));
	EXPECT_EQ(tunnel_seen, 0);
	EXPECT_EQ(udp_first_packet_length(sk), 200);
	int err = 0, off = 0;
	skb_free_now(__skb_recv_udp(sk, SOCK_MSG_DONTWAIT, &off, &err));
	udp_encap_switch_on();
	/* Consumed by the tunnel: counted, not queued. */
	tunnel_answer = 0;
	u32 in = counter(UDPSTAT_INDATAGRAMS);
	receive(golden_good_200, sizeof(golden_good_200));
	EXPECT_EQ(tunnel_seen, 1);
	EXPECT_EQ(counter(UDPSTAT_INDATAGRAMS), in + 1);
	EXPECT_EQ(udp_first_packet_length(sk), -1);
	/* A positive answer hands it on as plain UDP. */
	tunnel_answer = 1;
	receive(golden_good_200, sizeof(golden_good_200));
	EXPECT_EQ(tunnel_seen, 2);
	EXPECT_EQ(udp_first_packet_length(sk), 200);
	/* A bad checksum never reaches the tunnel. */
	receive(golden_bad_checksum_200, sizeof(golden_bad_checksum_200));
	EXPECT_EQ(tunnel_seen, 2);
	udp_encap_switch_off();
	up->encap_kind = 0;
	up->encap_recv = nullptr;
}

/* What the tunnel side of an ICMP error saw. */
struct {
	int calls, err, lookup_result, handler_calls, handler_result;
	u16 port;
	u8 quoted_protocol;
} tunnel_error;

void tunnel_error_recv(sock *, skbuff *, int err, be16 port, u32, u8 *)
{
	tunnel_error.calls++;
	tunnel_error.err = err;
	tunnel_error.port = be16_to_cpu(port);
}

int tunnel_error_lookup(sock *, skbuff *skb)
{
	tunnel_error.quoted_protocol = ip_hdr(skb)->protocol;
	return tunnel_error.lookup_result;
}

int tunnel_slot_error(skbuff *skb, u32)
{
	tunnel_error.handler_calls++;
	tunnel_error.quoted_protocol = ip_hdr(skb)->protocol;
	return tunnel_error.handler_result;
}

/* udp4_err for a port unreachable quoting a datagram HOST:sport -> PEER:dport. */
int udp4_error_about(net_device *dev, u16 sport, u16 dport)
{
	u8 p[8 + 20 + 8] = {3, 3};
	u8 *q = p + 8;
	q[0] = 0x45;
	q[3] = 28;
	q[8] = 64;
	q[9] = IPPROTO_UDP;
	std::memcpy(q + 12, &HOST, 4);
	std::memcpy(q + 16, &PEER, 4);
	q[20] = u8(sport >> 8), q[21] = u8(sport);
	q[22] = u8(dport >> 8), q[23] = u8(dport);
	q[25] = 8;
	skbuff *skb = __alloc_skb(128, GFP_KERNEL);
	skb_reserve(skb, 32);
	std::memcpy(skb_put(skb, sizeof(p)), p, sizeof(p));
	skb_reset_network_header(skb);
	skb->dev = dev;
	rcu_read_lock();
	int r = udp4_err(skb, 0);
	rcu_read_unlock();
	skb_free_now(skb);
	return r;
}

/* With the encapsulation switch on, an error about a tunnel socket's datagram goes to its
 * error hook when its error lookup takes it, else to the socket of the reverse direction whose
 * lookup takes it, else to the tunnel handler table; never to the socket's own error. */
TEST_F(Udp, ErrorsOfTunnelSocketsGoToTheTunnel)
{
	static const ip_tunnel_encap_handler slot = {tunnel_slot_error};
	sock *sk = bound(HOST, 4400);
	ASSERT_NE(sk, nullptr);
	udp_sock *up = udp_sk(sk);
	up->encap_kind = UDP_ENCAP_L2_TUNNEL;
	up->encap_error_recv = tunnel_error_recv;
	up->encap_error_lookup = tunnel_error_lookup;
	tunnel_error = {};
	auto &mib = ipv4_net(&init_net)->icmp_mib;
	auto inerr = mib[ICMPSTAT_INERRORS];

	EXPECT_EQ(udp4_error_about(dev, 4400, 53), -ENOENT) << "the switch off";
	EXPECT_EQ(tunnel_error.calls, 0);
	EXPECT_EQ(mib[ICMPSTAT_INERRORS], inerr + 1);

	udp_encap_switch_on();
	EXPECT_EQ(udp4_error_about(dev, 4400, 53), 0);
	EXPECT_EQ(tunnel_error.calls, 1);
	EXPECT_EQ(tunnel_error.err, ECONNREFUSED);
	EXPECT_EQ(tunnel_error.port, 53);
	EXPECT_EQ(tunnel_error.quoted_protocol, IPPROTO_UDP) << "the lookup sees the quoted header";
	EXPECT_EQ(sk->err, 0) << "the socket's own error is left alone";

	tunnel_error.lookup_result = -1;
	EXPECT_EQ(udp4_error_about(dev, 4400, 53), -ENOENT) << "its error lookup refuses";
	EXPECT_EQ(tunnel_error.calls, 1);

	/* Nobody sent from 4401: the socket bound to the quoted destination port 4400 takes it
	 * only through an error lookup that says yes. */
	tunnel_error.lookup_result = 0;
	EXPECT_EQ(udp4_error_about(dev, 4401, 4400), 0);
	EXPECT_EQ(tunnel_error.calls, 2);
	up->encap_error_lookup = nullptr;
	EXPECT_EQ(udp4_error_about(dev, 4401, 4400), -ENOENT);
	EXPECT_EQ(tunnel_error.calls, 2);

	/* No socket at all: the handler table is offered the error; 0 consumes it. */
	ip_tunnel_encap_handlers[3] = &slot;
	tunnel_error.quoted_protocol = 0;
	tunnel_error.handler_result = -1;
	EXPECT_EQ(udp4_error_about(dev, 4402, 4403), -ENOENT);
	EXPECT_EQ(tunnel_error.handler_calls, 1);
	EXPECT_EQ(tunnel_error.quoted_protocol, IPPROTO_UDP);
	tunnel_error.handler_result = 0;
	EXPECT_EQ(udp4_error_about(dev, 4402, 4403), 0);
	EXPECT_EQ(tunnel_error.handler_calls, 2);
	ip_tunnel_encap_handlers[3] = nullptr;
	EXPECT_EQ(mib[ICMPSTAT_INERRORS], inerr + 1) << "only the error with the switch off";
	udp_encap_switch_off();
	up->encap_kind = 0;
	up->encap_error_recv = nullptr;
}

/* UDP takes level-1 options itself: they still act, and a new receive buffer moves the reader
 * side's release step to a quarter of it. */
TEST_F(Udp, SocketLevelOptionsMoveTheReleaseStep)
{
	sock *sk = bound(HOST, 7100);
	ASSERT_TRUE(sk);
	socket *s = sk->sk_socket;
	EXPECT_TRUE(s->flags & (1ul << SOCKET_CUSTOM_SOCKOPT));
	int saved = sysctl_rmem_max;
	sysctl_rmem_max = 1 << 20;
	for (int want : {1 << 20, 8192}) {
		EXPECT_EQ(s->ops->setsockopt(s, SOL_SOCKET, SO_RCVBUF, sockopt_kernel(&want),
					     sizeof(want)),
			  0);
		EXPECT_EQ(sk->rcvbuf, 2 * want);
		EXPECT_EQ(udp_sk(sk)->release_threshold, u32(sk->rcvbuf) / 4) << want;
	}
	int on = 1;
	EXPECT_EQ(s->ops->setsockopt(s, SOL_SOCKET, SO_BROADCAST, sockopt_kernel(&on), sizeof(on)),
		  0);
	EXPECT_TRUE(sock_flag(sk, SOCK_FLAG_BROADCAST));
	sysctl_rmem_max = saved;
}

/* A forced destruction reports its error once and disconnects; a socket whose port was chosen
 * automatically loses it, one bound by the user keeps address and port. */
TEST_F(Udp, ForcedDestroyReportsAndDisconnects)
{
	for (bool user_bound : {true, false}) {
		socket *s = nullptr;
		ASSERT_EQ(sock_create_kern(&init_net, SOCK_FAMILY_INET, SOCK_TYPE_DGRAM, 0, &s), 0);
		socks.push_back(s);
		sock *sk = s->sk;
		if (user_bound) {
			sockaddr_inet at = {};
			at.family = SOCK_FAMILY_INET;
			at.addr = HOST;
			at.port = cpu_to_be16(7200);
			ASSERT_EQ(kernel_bind(s, reinterpret_cast<sock_address *>(&at), sizeof(at)),
				  0);
		}
		sockaddr_inet to = {};
		to.family = SOCK_FAMILY_INET;
		to.addr = PEER;
		to.port = cpu_to_be16(53);
		ASSERT_EQ(kernel_connect(s, &to, sizeof(to), 0), 0);
		ASSERT_EQ(sk->state, UDP_STATE_ESTABLISHED);
		ASSERT_NE(inet_sk(sk)->sport, be16{});
		EXPECT_EQ(sk->prot->forced_destroy(sk, ECONNABORTED), 0);
		EXPECT_EQ(sk->state, UDP_STATE_CLOSE) << user_bound;
		EXPECT_EQ(sk->daddr, be32{});
		EXPECT_EQ(sock_error(sk), -ECONNABORTED) << "reported once";
		EXPECT_EQ(sock_error(sk), 0);
		if (user_bound) {
			EXPECT_EQ(sk->rcv_saddr, HOST);
			EXPECT_EQ(inet_sk(sk)->sport, cpu_to_be16(7200));
		} else {
			EXPECT_EQ(inet_sk(sk)->sport, be16{}) << "the chosen port is given up";
		}
	}
}

TEST_F(Udp, TableSizeOption)
{
	unsigned at = 0;
	while (at < setup_options_count && strcmp(setup_options[at].str, "uhash_entries=") != 0)
		at++;
	ASSERT_LT(at, setup_options_count);
	const char *saved = setup_option_values[at];
	struct {
		const char *value;
		u32 entries;
	} cases[] = {{"100", 128}, {"0x1000", 4096}, {"0", 0}, {"junk", 0}, {"1000000", 65536}};
	for (auto &c : cases) {
		setup_option_values[at] = c.value;
		EXPECT_EQ(udp_table_entries_option(), c.entries) << c.value;
	}
	setup_option_values[at] = saved;
	/* The table: a power of two of at least 128 slots, the secondary index after the primary.
	 */
	u32 slots = udp_global_table.mask + 1;
	EXPECT_GE(slots, 128u);
	EXPECT_EQ(slots & (slots - 1), 0u);
	EXPECT_EQ(udp_global_table.secondary, udp_global_table.primary + slots);
}

TEST_F(Udp, SegmentationCutsAtTheSegmentSize)
{
	constexpr u32 headroom = 64;
	skbuff *skb = __alloc_skb(headroom + sizeof(golden_gso_3500), GFP_KERNEL);
	skb_reserve(skb, headroom);
	std::memcpy(skb_put(skb, sizeof(golden_gso_3500)), golden_gso_3500,
		    sizeof(golden_gso_3500));
	skb_reset_network_header(skb);
	skb_set_transport_header(skb, 20);
	skb_shinfo(skb)->gso_size = 1000;
	skbuff *list = udp_gso_segment_core(skb);
	ASSERT_FALSE(is_error_or_null(list));
	const unsigned char *want[] = {golden_gso_segment_0, golden_gso_segment_1,
				       golden_gso_segment_2, golden_gso_segment_3};
	const u32 want_len[] = {sizeof(golden_gso_segment_0), sizeof(golden_gso_segment_1),
				sizeof(golden_gso_segment_2), sizeof(golden_gso_segment_3)};
	int n = 0;
	for (skbuff *s = list; s; s = s->next, n++) {
		ASSERT_LT(n, 4);
		ASSERT_EQ(s->len, want_len[n]) << n;
		EXPECT_EQ(std::memcmp(s->data, want[n], s->len), 0) << "segment " << n;
		u32 ulen = s->len - 20;
		EXPECT_EQ(ulen, n < 3 ? 1008u : 508u);
		u32 sum =
		    __csum_partial(s->data + 20, int(ulen), udp4_pseudo_sum(HOST, PEER, ulen));
		EXPECT_EQ(csum_fold_partial(sum), 0xffff) << "checksum of segment " << n;
	}
	EXPECT_EQ(n, 4);
	skb_free_list(list, DROP_CONSUMED);
	/* No more than one segment's worth: nothing to cut. */
	skb_shinfo(skb)->gso_size = 3500;
	EXPECT_EQ(ptr_error(udp_gso_segment_core(skb)), -EINVAL);
	skb_free_now(skb);
}

/* The golden 3500-byte train behind a 14-byte link-layer header, as a device would transmit it. */
skbuff *linked_train(u32 gso_type)
{
	skbuff *skb = __alloc_skb(66 + 14 + sizeof(golden_gso_3500), GFP_KERNEL);
	skb_reserve(skb, 66); /* the IPv4 header word-aligned */
	u8 *link = static_cast<u8 *>(skb_put(skb, 14));
	for (int i = 0; i < 12; i++)
		link[i] = u8(0xa0 + i);
	link[12] = 0x08;
	link[13] = 0x00;
	skb_reset_mac_header(skb);
	std::memcpy(skb_put(skb, sizeof(golden_gso_3500)), golden_gso_3500,
		    sizeof(golden_gso_3500));
	skb->network_header = u16(skb->mac_header + 14);
	skb->transport_header = u16(skb->network_header + 20);
	skb->protocol = cpu_to_be16(ETH_P_IP);
	skb_shinfo(skb)->gso_size = 1000;
	skb_shinfo(skb)->gso_type = gso_type;
	return skb;
}

TEST_F(Udp, SoftwareSegmentationThroughTheIpv4Glue)
{
	/* The core's segmentation by ethertype: the IPv4 glue strips its header, UDP cuts, and
	 * each segment gets its link-layer header back and an identification of its own. */
	struct {
		const char *name;
		u32 type;
		bool fixed;
	} cases[] = {
	    {"identifications grow by one", SKB_GSO_UDP_L4, false},
	    {"fixed identification", SKB_GSO_UDP_L4 | SKB_GSO_FIXEDID_OUTER, true},
	};
	for (auto &c : cases) {
		skbuff *skb = linked_train(c.type);
		u16 id = be16_to_cpu(reinterpret_cast<const ipv4_header *>(golden_gso_3500)->id);
		skbuff *list = __skb_gso_segment(skb, 0, true);
		ASSERT_FALSE(is_error_or_null(list)) << c.name;
		int n = 0;
		for (skbuff *s = list; s; s = s->next, n++) {
			ASSERT_EQ(s->len, 14 + (n < 3 ? 1028u : 528u)) << c.name << n;
			EXPECT_EQ(s->data[0], 0xa0) << "the link-layer header leads";
			EXPECT_EQ(s->data[12], 0x08);
			auto *h = reinterpret_cast<const ipv4_header *>(s->data + 14);
			EXPECT_EQ(reinterpret_cast<const u8 *>(h), skb_network_header(s));
			EXPECT_EQ(be16_to_cpu(h->tot_len), n < 3 ? 1028 : 528) << c.name << n;
			EXPECT_EQ(be16_to_cpu(h->id), c.fixed ? id : u16(id + n)) << c.name << n;
			EXPECT_EQ(ip_header_checksum(h, 5), 0) << c.name << n;
		}
		EXPECT_EQ(n, 4) << c.name;
		skb_free_list(list, DROP_CONSUMED);
		skb_free_now(skb);
	}
	/* The old fragmentation offload: the 3508-byte datagram leaves as IPv4 fragments of
	 * 1000, 1000, 1000 and 508 bytes at offsets 0, 125, 250 and 375, one identification,
	 * the UDP checksum over the whole datagram. */
	{
		skbuff *skb = linked_train(SKB_GSO_UDP);
		const auto *gh = reinterpret_cast<const ipv4_header *>(golden_gso_3500);
		skbuff *list = __skb_gso_segment(skb, 0, true);
		ASSERT_FALSE(is_error_or_null(list));
		std::vector<u8> whole;
		const u32 sizes[] = {1000, 1000, 1000, 508};
		int n = 0;
		for (skbuff *s = list; s; s = s->next, n++) {
			ASSERT_LT(n, 4);
			ASSERT_EQ(s->len, 14 + 20 + sizes[n]) << n;
			EXPECT_EQ(s->data[0], 0xa0);
			auto *h = reinterpret_cast<const ipv4_header *>(s->data + 14);
			u16 field = be16_to_cpu(h->frag_off);
			EXPECT_EQ(field & IPV4_OFFSET, 125 * n) << n;
			EXPECT_EQ(bool(field & IPV4_MF), n < 3) << n;
			EXPECT_EQ(be16_to_cpu(h->tot_len), 20 + sizes[n]) << n;
			EXPECT_EQ(h->id, gh->id) << n;
			EXPECT_EQ(ip_header_checksum(h, 5), 0) << n;
			whole.insert(whole.end(), s->data + 34, s->data + s->len);
		}
		EXPECT_EQ(n, 4);
		ASSERT_EQ(whole.size(), 3508u);
		u32 sum = __csum_partial(whole.data(), 3508, udp4_pseudo_sum(HOST, PEER, 3508));
		EXPECT_EQ(csum_fold_partial(sum), 0xffff) << "the datagram's checksum";
		skb_free_list(list, DROP_CONSUMED);
		skb_free_now(skb);
	}
	/* Too deep a nesting of IPv4 headers, and a protocol without an offload record. */
	skbuff *skb = linked_train(SKB_GSO_UDP_L4);
	(void)skb_pull(skb, 14);
	gso_control(skb)->nesting = 5;
	EXPECT_EQ(ptr_error(ipv4_gso_segment(skb, 0)), -EINVAL);
	skb_free_now(skb);
	skb = linked_train(SKB_GSO_UDP_L4);
	(void)skb_pull(skb, 14);
	ip_hdr(skb)->protocol = 253;
	gso_control(skb)->nesting = 0;
	EXPECT_EQ(ptr_error(ipv4_gso_segment(skb, 0)), -EPROTONOSUPPORT);
	skb_free_now(skb);
	/* IPv4-in-IPv4 only for trains that say so. */
	skb = linked_train(SKB_GSO_UDP_L4);
	(void)skb_pull(skb, 14);
	EXPECT_EQ(ptr_error(ipv4_in_ipv4_gso_segment(skb, 0)), -EINVAL);
	skb_free_now(skb);
}

/* A tunnel that hands every datagram back as protocol 253, and that protocol's handler. */
std::vector<u32> resubmitted_lengths;
int tunnel_hands_back(sock *, skbuff *)
{
	return -253;
}
int resubmitted_receive(skbuff *skb)
{
	resubmitted_lengths.push_back(skb->len);
	skb_free_now(skb);
	return 0;
}
constexpr inet_upper_protocol resubmitted_protocol = {.handler = resubmitted_receive};

TEST_F(Udp, TrainSegmentsATunnelHandsBackAreResubmitted)
{
	sock *sk = bound(HOST, 6000);
	ASSERT_NE(sk, nullptr);
	udp_sock *up = udp_sk(sk);
	up->encap_kind = UDP_ENCAP_L2_TUNNEL;
	up->encap_recv = tunnel_hands_back;
	ASSERT_EQ(inet_add_protocol(&resubmitted_protocol, 253), 0);
	udp_encap_switch_on();
	resubmitted_lengths.clear();
	/* A 3500-byte train the socket cannot take whole: cut into four datagrams, each given
	 * to the tunnel, each handed on to protocol 253 at its UDP header. */
	skbuff *skb = linked_train(SKB_GSO_UDP_L4);
	skb->dev = dev;
	(void)skb_pull(skb, 14 + 20);
	EXPECT_EQ(udp_queue_rcv(sk, skb), 0);
	EXPECT_EQ(resubmitted_lengths, (std::vector<u32>{1008, 1008, 1008, 508}));
	EXPECT_EQ(udp_first_packet_length(sk), -1) << "nothing queued as plain UDP";
	udp_encap_switch_off();
	EXPECT_EQ(inet_del_protocol(&resubmitted_protocol, 253), 0);
	up->encap_kind = 0;
	up->encap_recv = nullptr;
}

/* Receive coalescing over IPv4: datagrams from PEER:5000 to HOST:port, payload bytes counting
 * from first, each with its IPv4 identification. */
std::vector<skbuff *> coalesced;
int hand_up(skbuff *skb)
{
	coalesced.push_back(skb);
	return 0;
}

skbuff *udp4_datagram(net_device *dev, u16 port, u32 first, u32 len, u16 id, bool zero_check)
{
	u32 ulen = 8 + len;
	skbuff *skb = __alloc_skb(20 + ulen + 64, GFP_KERNEL);
	skb_reserve(skb, 64);
	u8 *b = static_cast<u8 *>(skb_put(skb, 20 + ulen));
	std::memset(b, 0, 20 + ulen);
	auto *h = reinterpret_cast<ipv4_header *>(b);
	h->version_ihl = 0x45;
	h->tot_len = cpu_to_be16(u16(20 + ulen));
	h->id = cpu_to_be16(id);
	h->ttl = 64;
	h->protocol = IPPROTO_UDP;
	h->saddr = PEER;
	h->daddr = HOST;
	ip_send_check(h);
	auto *uh = reinterpret_cast<udp_header *>(b + 20);
	uh->source = cpu_to_be16(5000);
	uh->dest = cpu_to_be16(port);
	uh->len = cpu_to_be16(u16(ulen));
	for (u32 i = 0; i < len; i++)
		b[28 + i] = u8(first + i);
	if (!zero_check) {
		u16 c = u16(~csum_fold_partial(
		    __csum_partial(uh, int(ulen), udp4_pseudo_sum(PEER, HOST, ulen))));
		uh->check = cpu_to_be16(c ? c : 0xffff);
	}
	skb_reset_network_header(skb);
	skb->protocol = cpu_to_be16(ETH_P_IP);
	skb->dev = dev;
	return skb;
}

struct UdpCoalesce4 : Udp {
	gro_receiver r;
	void SetUp() override
	{
		Udp::SetUp();
		dev->features |= NETIF_F_GRO;
		gro_receiver_init(&r, dev, hand_up);
	}
	void TearDown() override
	{
		gro_flush_all(&r);
		clear();
		dev->features &= ~NETIF_F_GRO;
		Udp::TearDown();
	}
	void clear()
	{
		for (skbuff *skb : coalesced)
			skb_free_now(skb);
		coalesced.clear();
	}
	sock *coalescing(u16 port)
	{
		sock *sk = bound(HOST, port);
		int on = 1;
		EXPECT_EQ(udp_setsockopt_common(sk, IPPROTO_UDP, UDP_OPT_COALESCE,
						sockopt_kernel(&on), sizeof(on), udp4_push_pending),
			  0);
		return sk;
	}
	void feed(u16 port, u32 first, u16 id, u32 len = 100, bool zero_check = false)
	{
		ASSERT_EQ(gro_receive(&r, udp4_datagram(dev, port, first, len, id, zero_check)), 0);
	}
};

/*
 * 65 datagrams of 100 bytes for a socket that takes trains: the 64th completes a train of the
 * UDP segment kind (IPv4 and UDP lengths of the whole, the checksum partial over the whole's
 * pseudo-header), the 65th is held alone; made linear and cut again, the train gives back
 * datagrams whose checksums verify. A socket that does not take trains, or zero checksums, merge
 * nothing.
 */
TEST_F(UdpCoalesce4, TrainsStopAt64Datagrams)
{
	ASSERT_NE(coalescing(6100), nullptr);
	ASSERT_NE(bound(HOST, 6101), nullptr);
	for (u32 i = 0; i < 65; i++)
		feed(6100, 100 * i, u16(7 + i));
	ASSERT_EQ(coalesced.size(), 1u) << "the 64th completes the train";
	skbuff *m = coalesced[0];
	ASSERT_EQ(m->len, 20u + 8u + 6400u);
	const u8 *nh = m->data, *uh = m->data + 20;
	EXPECT_EQ(u32(nh[2]) << 8 | nh[3], 6428u) << "IPv4 total length";
	EXPECT_EQ(ip_header_checksum(nh, 5), 0) << "IPv4 header checksum";
	EXPECT_EQ(u32(uh[4]) << 8 | uh[5], 6408u) << "UDP length";
	EXPECT_EQ(skb_shinfo(m)->gso_segs, 64);
	EXPECT_EQ(skb_shinfo(m)->gso_size, 100);
	EXPECT_TRUE(skb_shinfo(m)->gso_type & SKB_GSO_UDP_L4);
	EXPECT_EQ(m->ip_summed, SKB_CSUM_PARTIAL);
	EXPECT_EQ(m->csum_start, u16(m->data - m->head + 20));
	EXPECT_EQ(m->csum_offset, 6);
	EXPECT_EQ(u32(uh[6]) << 8 | uh[7], csum_fold_partial(udp4_pseudo_sum(PEER, HOST, 6408)));
	skb_reset_network_header(m);
	skb_set_transport_header(m, 20);
	ASSERT_NE(__pskb_pull_tail(m, m->data_len), nullptr) << "the train made linear";
	skbuff *segs = udp_gso_segment_core(m);
	ASSERT_FALSE(is_error_or_null(segs));
	u32 n = 0;
	for (skbuff *s = segs; s; s = s->next, n++) {
		ASSERT_EQ(s->len, 128u) << n;
		EXPECT_EQ(csum_fold_partial(
			      __csum_partial(s->data + 20, 108, udp4_pseudo_sum(PEER, HOST, 108))),
			  0xffff)
		    << "checksum of datagram " << n;
		EXPECT_EQ(s->data[28], u8(100 * n)) << n;
	}
	EXPECT_EQ(n, 64u);
	skb_free_list(segs, DROP_CONSUMED);
	gro_flush_all(&r);
	ASSERT_EQ(coalesced.size(), 2u);
	EXPECT_EQ(coalesced[1]->len, 128u) << "the 65th, alone";
	EXPECT_EQ(skb_shinfo(coalesced[1])->gso_size, 0);
	clear();

	struct {
		const char *what;
		u16 port;
		bool zero_check;
	} alone[] = {
	    {"a socket that does not take trains", 6101, false},
	    {"no socket", 6102, false},
	    {"zero checksums", 6100, true},
	};
	for (auto &c : alone) {
		SCOPED_TRACE(c.what);
		feed(c.port, 0, 1, 100, c.zero_check);
		feed(c.port, 100, 2, 100, c.zero_check);
		gro_flush_all(&r);
		ASSERT_EQ(coalesced.size(), 2u);
		EXPECT_EQ(coalesced[0]->len, 128u);
		EXPECT_EQ(skb_shinfo(coalesced[0])->gso_segs, 0);
		clear();
	}
}

/* A tunnel's coalescing hooks: the receive hook sees the datagram past its UDP header, inside
 * one tunnel layer; the completion hook gets the inner offset and the tunnel kind by the outer
 * checksum. */
int gro_hook_received, gro_hook_offset, gro_hook_completed_at;
skbuff *tunnel_gro_receive(sock *, list_head *, skbuff *skb)
{
	gro_hook_received++;
	gro_hook_offset = gro_control(skb)->data_offset;
	EXPECT_EQ(gro_control(skb)->encap_mark, 1);
	gro_control(skb)->flush = 1; /* handed up as it came */
	return nullptr;
}
int tunnel_gro_complete(sock *, skbuff *, int nhoff)
{
	gro_hook_completed_at = nhoff;
	return 0;
}

TEST_F(UdpCoalesce4, TunnelHooksTakeTheDatagramsPastTheirHeader)
{
	sock *sk = bound(HOST, 6200);
	ASSERT_NE(sk, nullptr);
	udp_sock *up = udp_sk(sk);
	up->gro_receive_hook = tunnel_gro_receive;
	up->gro_complete_hook = tunnel_gro_complete;
	udp_encap_sock_on(sk);
	gro_hook_received = 0;
	feed(6200, 0, 1);
	EXPECT_EQ(gro_hook_received, 1);
	EXPECT_EQ(gro_hook_offset, 28) << "past the IPv4 and UDP headers";
	ASSERT_EQ(coalesced.size(), 1u);
	clear();
	/* A packet already inside a tunnel is not offered to a second one. */
	skbuff *skb = udp4_datagram(dev, 6200, 0, 100, 1, false);
	std::memset(skb->cb, 0, sizeof(skb->cb));
	gro_control(skb)->encap_mark = 1;
	gro_control(skb)->network_offsets[1] = 0;
	list_head held = LIST_HEAD_INIT(held);
	EXPECT_EQ(udp4_coalesce_receive(&held, skb), nullptr);
	EXPECT_EQ(gro_control(skb)->flush, 1);
	EXPECT_EQ(gro_hook_received, 1);
	skb_free_now(skb);
	for (bool zero_check : {false, true}) {
		SCOPED_TRACE(zero_check ? "no outer checksum" : "an outer checksum");
		skb = udp4_datagram(dev, 6200, 0, 100, 1, zero_check);
		std::memset(skb->cb, 0, sizeof(skb->cb));
		gro_hook_completed_at = 0;
		EXPECT_EQ(udp4_coalesce_complete(skb, 20), 0);
		EXPECT_EQ(gro_hook_completed_at, 28);
		EXPECT_EQ(skb_shinfo(skb)->gso_type,
			  zero_check ? SKB_GSO_UDP_TUNNEL : SKB_GSO_UDP_TUNNEL_CSUM);
		skb_free_now(skb);
	}
	up->gro_receive_hook = nullptr;
	up->gro_complete_hook = nullptr;
}

/* Sends 16 bytes from sk to addr:port (the caller's flags on sk decide the rest). */
int send_16(sock *sk, be32 addr, u16 port)
{
	sockaddr_inet to = {};
	to.family = SOCK_FAMILY_INET;
	to.addr = addr;
	to.port = cpu_to_be16(port);
	u8 data[16] = {};
	kvec v = {data, sizeof(data)};
	sock_message m = {};
	m.name = &to;
	m.name_len = sizeof(to);
	return kernel_sendmsg(sk->sk_socket, &m, &v, 1, sizeof(data));
}

/* UDP frames the device sent to addr. */
size_t udp_frames_to(const std::vector<skbuff *> &sent, be32 addr)
{
	size_t n = 0;
	for (skbuff *skb : sent) {
		if (skb->len < ETH_HLEN + 28 || skb->data[12] != 0x08 || skb->data[13] != 0)
			continue;
		const auto *h = reinterpret_cast<const ipv4_header *>(skb->data + ETH_HLEN);
		n += h->protocol == IPPROTO_UDP && h->daddr == addr;
	}
	return n;
}

/*
 * A broadcast and a multicast send over a device leave on the wire and loop a copy back to
 * the host's own receivers (a member of the group, a socket on the port); with the sender's
 * multicast loop turned off the group's copy stays away, the frame still leaves. (Level 0 options
 * 32 multicast interface, 34 multicast loop, 35 and 36 join and leave.)
 */
TEST_F(Udp, BroadcastAndMulticastLoopACopyBack)
{
	sock *rx = bound(be32{}, 6300), *tx = bound(HOST, 6301);
	ASSERT_NE(rx, nullptr);
	ASSERT_NE(tx, nullptr);
	const be32 bcast = cpu_to_be32(0x0a0000ff), group = cpu_to_be32(0xe1010203);
	auto take = [&] {
		run_softirqs();
		int err = 0, off = 0;
		skbuff *skb = __skb_recv_udp(rx, SOCK_MSG_DONTWAIT, &off, &err);
		u32 len = skb ? skb->len : 0;
		if (skb)
			skb_free_now(skb);
		return len;
	};
	sock_set_flag(tx, SOCK_FLAG_BROADCAST);
	EXPECT_EQ(send_16(tx, bcast, 6300), 16);
	EXPECT_EQ(udp_frames_to(sent, bcast), 1u);
	EXPECT_EQ(take(), 16u) << "the broadcast's own copy";

	ipv4_mreqn join = {group, HOST, 0};
	be32 via = HOST;
	ASSERT_EQ(ip_sock_setsockopt(rx, 0, 35, sockopt_kernel(&join), sizeof(join)), 0);
	ASSERT_EQ(ip_sock_setsockopt(tx, 0, 32, sockopt_kernel(&via), sizeof(via)), 0);
	EXPECT_EQ(send_16(tx, group, 6300), 16);
	EXPECT_EQ(udp_frames_to(sent, group), 1u);
	EXPECT_EQ(take(), 16u) << "the group member's copy";
	int off = 0;
	ASSERT_EQ(ip_sock_setsockopt(tx, 0, 34, sockopt_kernel(&off), sizeof(off)), 0);
	EXPECT_EQ(send_16(tx, group, 6300), 16);
	EXPECT_EQ(udp_frames_to(sent, group), 2u);
	EXPECT_EQ(take(), 0u) << "no copy without the loop";
	ASSERT_EQ(ip_sock_setsockopt(rx, 0, 36, sockopt_kernel(&join), sizeof(join)), 0);
}

} // namespace
