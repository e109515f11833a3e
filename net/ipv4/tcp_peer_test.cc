/*
 * TCP against a fake peer on a fake Ethernet-like device (10.0.0.1/24,
 * the peer 10.0.0.2 with a permanent neighbour entry) and the test's own
 * clock: a kernel socket connects, the test answers its SYN and then
 * sends segments by hand and reads the segments the socket sends back.
 * Covered: the receiver's SACK blocks and D-SACK, the out-of-order tree
 * (overlaps, filling the gap), and the ACK policy (quick ACKs, the
 * delayed ACK, compressed ACKs while data is out of order).
 */
#include "inet_test_fixture.h"

#include <tuple>

#include <norva/fib.h>
#include <norva/inetdevice.h>
#include <norva/interrupt.h>
#include <norva/ip.h>
#include <norva/maple_tree.h>
#include <norva/mm_area.h>
#include <norva/mmap_prepare.h>
#include <norva/neighbour.h>
#include <norva/panic.h>
#include <norva/pfn_frames.h>
#include <norva/pgtable.h>
#include <norva/rmap.h>
#include <norva/time64.h>
#include <norva/workqueue.h>

#include <asm/checksum.h>
#include <asm/host_rcu.h>
#include <asm/host_sched.h>
#include <asm/host_slab.h>
#include <asm/host_timens.h>
#include <asm/mmu.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <array>
#include <vector>

#include "../../kernel/workqueue_internal.h"
#include "devinet_internal.h"
#include "tcp_internal.h"

namespace
{

constexpr u8 PEER_MAC[ETH_ALEN] = {0x02, 0xbb, 0, 0, 0, 2};
const be32 HOST = cpu_to_be32(0x0a000001), PEER = cpu_to_be32(0x0a000002);
constexpr u16 PEER_PORT = 5000;
constexpr u32 PEER_ISN = 4999; /* the peer's data starts at 5000, as in RFC 2018's example */

u32 rd32(const u8 *p)
{
	return u32(p[0]) << 24 | u32(p[1]) << 16 | u32(p[2]) << 8 | p[3];
}
void wr32(u8 *p, u32 v)
{
	p[0] = u8(v >> 24), p[1] = u8(v >> 16), p[2] = u8(v >> 8), p[3] = u8(v);
}

/* A segment the socket sent, as parsed from its frame. */
struct seen {
	u32 seq, ack;
	u8 flags;
	u32 len;
	std::vector<std::pair<u32, u32>> sacks;
	bool ae = false; /* the AE flag */
	u8 tos = 0;
	std::vector<u8> opts;      /* the option bytes as sent */
	bool df = false;           /* the IPv4 don't-fragment bit */
	bool from_control = false; /* sent from TCP's control socket */
	u16 dport = 0;
	u16 window = 0; /* the window field as sent */
	u32 mark = 0, priority = 0;
	u16 ip_id = 0;
};

struct TcpPeer : InetWorld {
	static net_device *shared;
	net_device *dev = nullptr;
	socket *s = nullptr;
	sock *sk = nullptr;
	u32 isn = 0; /* the socket's */
	u16 port = 0;
	u16 peer_port = PEER_PORT;
	u32 peer_ack = 0;     /* the acknowledgment the peer sends, 0: the socket's SYN */
	u8 peer_tos = 0;      /* the DS field of the peer's datagrams */
	be32 to_addr = HOST;  /* the destination of the peer's datagrams */
	u32 rx_mark = 0;      /* the mark the peer's datagrams arrive with */
	u8 peer_reserved = 0; /* reserved header bits (of 0x0e) the peer's segments carry */
	bool peer_ae = false; /* the AE flag on the peer's segments */
	u8 syn_flags = 0;     /* the flags of the socket's SYN */
	int rcvbuf = 0;       /* a receive buffer set before the connect, 0: the default */
	int peer_wscale = -1; /* the window shift the peer offers, -1: none */

	void SetUp() override
	{
		InetWorld::SetUp();
		dev = host_device(shared, "tp0", HOST, PEER, PEER_MAC);
		/* A device of one segment a send: buffers stand for single segments unless a test
		 * raises its socket's count for large sends. */
		dev->gso_max_segs = 1;
		/* Bottom-half work (the deferred-transmit list's) runs with the soft interrupts:
		 * the tasklet vector and the pools' pseudo workers, set up the first time. */
		static bool bottom_halves;
		if (!bottom_halves) {
			bottom_halves = true;
			softirq_start_early();
			for (auto &bh : wq_bh_pools)
				if (!bh.bh_worker)
					bh.bh_worker = workqueue_pool_create_worker(&bh);
		}
	}
	void TearDown() override
	{
		if (s)
			sock_release(s);
		s = nullptr;
		pass(200);
		tcp_net(&init_net)->tcp_recovery = 1;
		tcp_net(&init_net)->tcp_early_retrans = 3;
		InetWorld::TearDown();
	}
	static u32 ext(tcp_ext_counter c) { return tcp_net(&init_net)->ext[c]; }
	static void pass(unsigned long ticks)
	{
		for (unsigned long i = 0; i < ticks; i++) {
			jiffies = jiffies + 1;
			host_timers_run();
		}
		run_softirqs();
	}

	/* The TCP segments sent since the last call (then forgotten). */
	std::vector<seen> take()
	{
		std::vector<seen> v;
		for (skbuff *skb : sent) {
			const u8 *ip = skb->data + ETH_HLEN;
			if (skb->len < ETH_HLEN + 40 || ip[9] != IPPROTO_TCP)
				continue;
			u32 ihl = (ip[0] & 0xf) * 4u;
			u32 tot = u32(ip[2]) << 8 | ip[3];
			const u8 *th = ip + ihl;
			u32 doff = (th[12] >> 4) * 4u;
			u16 sport = u16(th[0] << 8 | th[1]);
			if (port && sport != port) {
				skb_free_now(skb);
				continue; /* an earlier connection's */
			}
			seen x = {rd32(th + 4), rd32(th + 8), th[13], tot - ihl - doff,
				  {},           false,        0,      {}};
			x.ae = th[12] & 1;
			x.dport = u16(th[2] << 8 | th[3]);
			x.window = u16(th[14] << 8 | th[15]);
			x.tos = ip[1];
			x.df = ip[6] & 0x40;
			x.mark = skb->mark;
			x.priority = skb->priority;
			x.ip_id = u16(ip[4] << 8 | ip[5]);
			x.from_control = skb->sk && skb->sk == tcp4_control_sock;
			x.mark = skb->mark;
			x.priority = skb->priority;
			x.opts.assign(th + 20, th + doff);
			for (u32 i = 20; i < doff;) {
				u8 kind = th[i];
				if (kind == TCPOPT_EOL)
					break;
				if (kind == TCPOPT_NOP) {
					i++;
					continue;
				}
				u8 size = th[i + 1];
				if (kind == TCPOPT_SACK)
					for (u32 b = i + 2; b + 8 <= i + size; b += 8)
						x.sacks.push_back({rd32(th + b), rd32(th + b + 4)});
				i += size;
			}
			v.push_back(x);
			skb_free_now(skb);
		}
		sent.clear();
		return v;
	}

	/* The IPv4 header of a datagram of tlen payload bytes from src to dst at ip. */
	static void ip_header(u8 *ip, u32 tlen, u8 proto, be32 src, be32 dst, u8 tos = 0)
	{
		ip[0] = 0x45;
		ip[1] = tos;
		ip[2] = u8((20 + tlen) >> 8), ip[3] = u8(20 + tlen);
		ip[6] = 0x40;
		ip[8] = 64;
		ip[9] = proto;
		std::memcpy(ip + 12, &src, 4);
		std::memcpy(ip + 16, &dst, 4);
		u16 ic = u16(~csum_fold_partial(__csum_partial(ip, 20, 0)));
		ip[10] = u8(ic >> 8), ip[11] = u8(ic);
	}
	void receive(const std::vector<u8> &b)
	{
		skbuff *skb = __alloc_skb(u32(b.size()) + 64, GFP_KERNEL);
		skb_reserve(skb, 64);
		std::memcpy(skb_put(skb, u32(b.size())), b.data(), b.size());
		skb->dev = dev;
		skb->protocol = cpu_to_be16(ETH_P_IP);
		skb->pkt_type = SKB_PKT_HOST;
		skb->mark = rx_mark;
		local_bh_disable();
		(void)ip_receive(skb, dev, nullptr, dev);
		local_bh_enable();
		run_softirqs();
	}
	/* The peer's router reports an error about the socket's segment with sequence seq. */
	void icmp_error(u8 type, u8 code, u32 seq, u16 mtu = 0)
	{
		std::vector<u8> b(20 + 8 + 28, 0);
		ip_header(b.data(), 8 + 28, IPPROTO_ICMP, PEER, HOST);
		u8 *ic = b.data() + 20;
		ic[0] = type, ic[1] = code;
		ic[6] = u8(mtu >> 8), ic[7] = u8(mtu);
		u8 *inner = ic + 8;
		ip_header(inner, 8 + 1400, IPPROTO_TCP, HOST, PEER);
		inner[20] = u8(port >> 8), inner[21] = u8(port);
		inner[22] = u8(PEER_PORT >> 8), inner[23] = u8(PEER_PORT);
		wr32(inner + 24, seq);
		u16 c = u16(~csum_fold_partial(__csum_partial(ic, 36, 0)));
		ic[2] = u8(c >> 8), ic[3] = u8(c);
		receive(b);
	}

	/* The peer sends a segment: seq, flags, options and payload. */
	void inject(u32 seq, u8 flags, const std::vector<u8> &opts, u32 len, u8 fill = 0,
		    u16 window = 65535)
	{
		u32 olen = u32((opts.size() + 3) & ~3u);
		u32 tlen = 20 + olen + len;
		std::vector<u8> b(20 + tlen, 0);
		u8 *ip = b.data(), *th = b.data() + 20;
		ip_header(ip, tlen, IPPROTO_TCP, PEER, to_addr, peer_tos);
		th[0] = u8(peer_port >> 8), th[1] = u8(peer_port);
		th[2] = u8(port >> 8), th[3] = u8(port);
		wr32(th + 4, seq);
		wr32(th + 8, (flags & TCPHDR_ACK) ? (peer_ack ? peer_ack : isn + 1) : 0);
		th[12] = u8(((20 + olen) / 4) << 4 | (peer_ae ? 1 : 0) | peer_reserved);
		th[13] = flags;
		th[14] = u8(window >> 8), th[15] = u8(window);
		if (!opts.empty())
			std::memcpy(th + 20, opts.data(), opts.size());
		for (u32 i = 0; i < len; i++)
			th[20 + olen + i] = u8(fill + i);
		struct {
			be32 s, d;
			u8 z, p;
			be16 l;
		} ph = {PEER, to_addr, 0, IPPROTO_TCP, cpu_to_be16(u16(tlen))};
		u32 sum = __csum_partial(&ph, sizeof(ph), 0);
		sum = __csum_partial(th, int(tlen), sum);
		u16 tc = u16(~csum_fold_partial(sum));
		th[16] = u8(tc >> 8), th[17] = u8(tc);
		receive(b);
	}
	/* 500 bytes of data at seq, acknowledging the socket's SYN. */
	void data(u32 seq, u32 len = 500) { inject(seq, TCPHDR_ACK, {}, len, u8(seq)); }

	/* A socket whose SYN is out, unanswered. */
	void connect_only()
	{
		ASSERT_EQ(sock_create_kern(&init_net, SOCK_FAMILY_INET, SOCK_TYPE_STREAM, 0, &s),
			  0);
		sk = s->sk;
		if (rcvbuf) {
			sk->rcvbuf = rcvbuf;
			sk->userlocks |= SOCK_RCVBUF_LOCK;
		}
		sockaddr_inet to = {};
		to.family = SOCK_FAMILY_INET;
		to.addr = PEER;
		to.port = cpu_to_be16(PEER_PORT);
		EXPECT_EQ(kernel_connect(s, &to, sizeof(to), SOCK_CONNECT_NONBLOCK), -EINPROGRESS);
		run_softirqs();
		port = be16_to_cpu(inet_sk(sk)->sport);
		auto syn = take();
		ASSERT_EQ(syn.size(), 1u);
		syn_flags = syn[0].flags;
		ASSERT_EQ(syn[0].flags & ~(TCPHDR_ECE | TCPHDR_CWR), TCPHDR_SYN);
		isn = syn[0].seq;
	}
	/* A connected socket; the peer offers SACK when sack. */
	void connect(bool sack = true, bool ts = false)
	{
		connect_only();
		std::vector<u8> opts = {TCPOPT_MSS, 4, 0x05, 0xb4};
		if (sack)
			opts.insert(opts.end(), {TCPOPT_NOP, TCPOPT_NOP, TCPOPT_SACK_PERM, 2});
		if (ts)
			opts.insert(opts.end(), {TCPOPT_NOP, TCPOPT_NOP, TCPOPT_TIMESTAMP, 10, 0, 0,
						 0, 1, 0, 0, 0, 0});
		if (peer_wscale >= 0)
			opts.insert(opts.end(), {TCPOPT_NOP, TCPOPT_WINDOW, 3, u8(peer_wscale)});
		inject(PEER_ISN, TCPHDR_SYN | TCPHDR_ACK, opts, 0);
		ASSERT_EQ(sk->state, TCP_ESTABLISHED);
		auto ack = take();
		ASSERT_EQ(ack.size(), 1u);
		EXPECT_EQ(ack[0].ack, PEER_ISN + 1);
	}
	/* One segment a write-queue buffer (and no large sends): the size goal of a device that
	 * sends one segment at a time, for the tests that follow single segments. */
	void one_segment_buffers() { sk->gso_max_segs = 1; }
	/* The socket's user writes len bytes. */
	int write(u32 len)
	{
		std::vector<u8> data(len, 0x5a);
		kvec v = {data.data(), len};
		sock_message m = {};
		return kernel_sendmsg(s, &m, &v, 1, len);
	}
	/* The test's connection goes (a table's next row starts afresh): released, what it still
	 * sends let pass. */
	void end_connection()
	{
		sock_release(s);
		s = nullptr;
		peer_ack = 0;
		pass(10);
		take();
	}
	/* The bytes the socket's user can read now. */
	u32 readable() { return tcp_sk(sk)->rcv_nxt - tcp_sk(sk)->read_seq; }
	/* The listener's next child, accepted; none when accept failed. */
	socket *accept_child()
	{
		socket *ns = nullptr;
		if (sock_create_kern(&init_net, SOCK_FAMILY_INET, SOCK_TYPE_STREAM, 0, &ns))
			return nullptr;
		sock *own = ns->sk;
		sock_accept_args args = {SOCK_CONNECT_NONBLOCK, true, 0};
		if (s->ops->accept(s, ns, &args)) {
			sock_release(ns);
			return nullptr;
		}
		own->prot->close(own, 0);
		return ns;
	}
	/* The user reads len bytes, the peer's fill from sequence first on (data()'s pattern). */
	void expect_bytes_from(u32 first, u32 len)
	{
		std::vector<u8> bytes(len);
		kvec r = {bytes.data(), len};
		sock_message m = {};
		ASSERT_EQ(kernel_recvmsg(s, &m, &r, 1, len, SOCK_MSG_DONTWAIT), int(len));
		for (u32 i = 0; i < len; i++)
			ASSERT_EQ(bytes[i], u8(first + i)) << "byte " << i;
	}
};

net_device *TcpPeer::shared;

using blocks = std::vector<std::pair<u32, u32>>;

std::string show(const blocks &b)
{
	std::string s;
	for (auto &x : b)
		s += " " + std::to_string(x.first) + "-" + std::to_string(x.second);
	return s;
}

/*
 * RFC 2018 section 6: eight 500-byte segments from 5000, three drop
 * patterns; every segment that arrives draws an ACK with these blocks
 * (the clock moves 2 ms between segments, past the compressed-ACK wait).
 */
TEST_F(TcpPeer, ReceiverSackBlocksOfRfc2018)
{
	struct step {
		u32 seq;
		u32 ack;
		blocks sacks;
	};
	struct {
		const char *what;
		std::vector<step> steps;
	} cases[] = {
	    {"the first segment lost",
	     {{5500, 5000, {{5500, 6000}}},
	      {6000, 5000, {{5500, 6500}}},
	      {6500, 5000, {{5500, 7000}}},
	      {7000, 5000, {{5500, 7500}}},
	      {7500, 5000, {{5500, 8000}}},
	      {8000, 5000, {{5500, 8500}}},
	      {8500, 5000, {{5500, 9000}}},
	      {5000, 9000, {}}}},
	    {"every second segment lost",
	     {{5000, 5500, {}},
	      {6000, 5500, {{6000, 6500}}},
	      {7000, 5500, {{7000, 7500}, {6000, 6500}}},
	      {8000, 5500, {{8000, 8500}, {7000, 7500}, {6000, 6500}}},
	      /* The fourth arrives: its block joins the third and comes first. */
	      {6500, 5500, {{6000, 7500}, {8000, 8500}}},
	      {5500, 7500, {{8000, 8500}}},
	      {7500, 8500, {}}}},
	    {"a fifth block drops the oldest",
	     {{5500, 5000, {{5500, 6000}}},
	      {6500, 5000, {{6500, 7000}, {5500, 6000}}},
	      {7500, 5000, {{7500, 8000}, {6500, 7000}, {5500, 6000}}},
	      {8500, 5000, {{8500, 9000}, {7500, 8000}, {6500, 7000}, {5500, 6000}}},
	      {9500, 5000, {{9500, 10000}, {8500, 9000}, {7500, 8000}, {6500, 7000}}}}},
	};
	for (auto &c : cases) {
		connect();
		for (auto &st : c.steps) {
			data(st.seq);
			pass(2);
			auto got = take();
			ASSERT_FALSE(got.empty()) << c.what << ": no ACK for " << st.seq;
			EXPECT_EQ(got.back().ack, st.ack) << c.what << " at " << st.seq;
			EXPECT_EQ(show(got.back().sacks), show(st.sacks))
			    << c.what << " at " << st.seq;
		}
		sock_release(s);
		s = nullptr;
		pass(10);
		take();
	}
}

/* RFC 2883 section 4: duplicates are reported first in a D-SACK block, once. */
TEST_F(TcpPeer, DuplicateSackBlocksOfRfc2883)
{
	connect();
	/* 4.1.1-like: data already acknowledged arrives again. */
	data(5000);
	data(5500);
	pass(300);
	take();
	u32 lost = ext(TCPEXT_DELAYED_ACK_LOST);
	data(5000);
	auto got = take();
	ASSERT_EQ(got.size(), 1u);
	EXPECT_EQ(got[0].ack, 6000u);
	EXPECT_EQ(show(got[0].sacks), show({{5000, 5500}}));
	EXPECT_EQ(ext(TCPEXT_DELAYED_ACK_LOST), lost + 1);
	/* 4.2-like: a duplicate of out-of-order data: D-SACK first, then the block. */
	data(7000);
	take();
	u32 merged = ext(TCPEXT_OFO_MERGE);
	data(7000);
	pass(2);
	got = take();
	ASSERT_FALSE(got.empty());
	EXPECT_EQ(show(got.back().sacks), show({{7000, 7500}, {7000, 7500}}));
	EXPECT_EQ(ext(TCPEXT_OFO_MERGE), merged + 1);
	/* A segment covering two queued ones replaces both; the D-SACK covers both. */
	data(7500);
	pass(2);
	take();
	inject(7000, TCPHDR_ACK, {}, 1500, 0);
	pass(2);
	got = take();
	ASSERT_FALSE(got.empty());
	EXPECT_EQ(show(got.back().sacks), show({{7000, 8000}, {7000, 8500}}));
	/* The next ACK no longer carries the D-SACK. */
	data(8500);
	pass(2);
	got = take();
	ASSERT_FALSE(got.empty());
	EXPECT_EQ(show(got.back().sacks), show({{7000, 9000}}));
	/* Filling the gap moves the tree over and is acknowledged at once. */
	data(6000, 1000);
	got = take();
	ASSERT_EQ(got.size(), 1u) << "no waiting for the delayed ACK";
	EXPECT_EQ(got[0].ack, 9000u);
	EXPECT_TRUE(got[0].sacks.empty());
	EXPECT_EQ(readable(), 4000u);
}

/* Quick ACKs while the connection starts, then delayed ACKs; the estimator's first value. */
TEST_F(TcpPeer, QuickAcksThenDelayed)
{
	connect(false);
	tcp_sock *tp = tcp_sk(sk);
	u32 seq = 5000;
	data(seq, 100);
	seq += 100;
	EXPECT_EQ(tp->ato, TCP_ATO_MIN);
	EXPECT_EQ(take().size(), 1u) << "the first data is acknowledged at once";
	/* Small segments 10 ms apart: quick ACKs until the credit is spent. */
	unsigned immediate = 1;
	for (int i = 0; i < 30; i++) {
		pass(10);
		take();
		data(seq, 100);
		seq += 100;
		immediate += unsigned(take().size());
	}
	EXPECT_EQ(tp->ato, TCP_ATO_MIN / 2 + TCP_ATO_MIN / 2);
	EXPECT_EQ(immediate, TCP_QUICK_ACKS);
	/* Now an ACK waits for the delayed-ACK timer. */
	pass(100);
	take();
	u32 delayed = ext(TCPEXT_DELAYED_ACKS);
	data(seq, 100);
	EXPECT_TRUE(take().empty());
	/* The timer that fired meanwhile doubled the wait (the flow is not interactive). */
	EXPECT_EQ(tp->ato, 2 * TCP_ATO_MIN);
	pass(tp->ato - 1);
	EXPECT_TRUE(take().empty());
	pass(TCP_DELACK_MAX);
	auto got = take();
	ASSERT_EQ(got.size(), 1u);
	EXPECT_EQ(got[0].ack, seq + 100);
	EXPECT_EQ(ext(TCPEXT_DELAYED_ACKS), delayed + 1);
}

/* With data out of order: three duplicates at once, then up to 44 withheld, then one. */
TEST_F(TcpPeer, CompressedAcksWhileOutOfOrder)
{
	connect();
	/* Spend the quick ACKs of the start: quick ACKs are never withheld. */
	u32 seq = 5000;
	while (tcp_sk(sk)->ack_quick) {
		data(seq, 100);
		seq += 100;
		pass(10);
	}
	pass(300);
	take();
	u32 compressed = ext(TCPEXT_ACK_COMPRESSED);
	unsigned sent_now[50] = {};
	for (int i = 0; i < 50; i++) {
		data(seq + 1000 + u32(i) * 500);
		sent_now[i] = unsigned(take().size());
	}
	for (int i = 0; i < 3; i++)
		EXPECT_EQ(sent_now[i], 1u) << "duplicate " << i;
	for (int i = 3; i < 3 + 44; i++)
		EXPECT_EQ(sent_now[i], 0u) << "withheld " << i;
	EXPECT_EQ(sent_now[47], 1u) << "the 45th withheld goes at once";
	EXPECT_EQ(ext(TCPEXT_ACK_COMPRESSED), compressed + 43);
	/* The timer sends what is withheld afterwards (a tick later, the timer wheel's grain). */
	pass(2);
	auto got = take();
	ASSERT_EQ(got.size(), 1u);
	EXPECT_EQ(got[0].ack, seq);
	EXPECT_EQ(show(got[0].sacks), show({{seq + 1000, seq + 1000 + 50 * 500}}));
}

} // namespace

namespace
{

/* ICMP errors: a hard error aborts a connect, a soft one is kept, stale ones are ignored. */
TEST_F(TcpPeer, IcmpErrorsPerState)
{
	connect_only();
	icmp_error(ICMP_DEST_UNREACH, ICMP_HOST_UNREACH, isn);
	EXPECT_EQ(sk->state, TCP_CLOSE) << "a connect fails at once";
	EXPECT_EQ(sk->err, EHOSTUNREACH);
	sock_release(s);
	s = nullptr;

	connect();
	icmp_error(ICMP_DEST_UNREACH, ICMP_PORT_UNREACH, isn + 1);
	EXPECT_EQ(sk->state, TCP_ESTABLISHED) << "an established connection goes on";
	EXPECT_EQ(sk->err, 0);
	EXPECT_EQ(sk->err_soft, ECONNREFUSED);
	/* A sequence outside SND.UNA..SND.NXT is someone else's: counted and ignored. */
	u32 stale = ext(TCPEXT_OUT_OF_WINDOW_ICMPS);
	icmp_error(ICMP_TIME_EXCEEDED, 0, isn + 1000);
	EXPECT_EQ(ext(TCPEXT_OUT_OF_WINDOW_ICMPS), stale + 1);
	EXPECT_EQ(sk->err_soft, ECONNREFUSED);
	/* With IP_RECVERR the error is the socket's at once. */
	inet_set_flag(sk, INET_FLAG_RECVERR, true);
	icmp_error(ICMP_PARAMETERPROB, 0, isn + 1);
	EXPECT_EQ(sk->err, EPROTO);
	EXPECT_EQ(sk->state, TCP_ESTABLISHED);
}

/* Fragmentation needed at 1280: the MSS shrinks and the segment goes again in two. */
TEST_F(TcpPeer, FragmentationNeededShrinksTheMss)
{
	struct {
		u8 pmtudisc;
		u32 mss;
		std::vector<u32> resent;
	} cases[] = {
	    {IP_PMTUDISC_WANT, 1240, {1240, 160}},
	    {IP_PMTUDISC_DONT, 1460, {}},
	};
	for (auto &c : cases) {
		connect();
		inet_sk(sk)->pmtudisc = c.pmtudisc;
		ASSERT_EQ(tcp_sk(sk)->mss_cache, 1460u);
		ASSERT_EQ(write(1400), 1400);
		auto out = take();
		ASSERT_EQ(out.size(), 1u);
		EXPECT_EQ(out[0].len, 1400u);
		icmp_error(ICMP_DEST_UNREACH, ICMP_FRAG_NEEDED, isn + 1, 1280);
		EXPECT_EQ(tcp_sk(sk)->mss_cache, c.mss) << int(c.pmtudisc);
		std::vector<u32> lens;
		for (auto &x : take())
			lens.push_back(x.len);
		EXPECT_EQ(lens, c.resent) << int(c.pmtudisc);
		/* The path's loss, not congestion's: Loss without a cut of the window. */
		tcp_sock *tp = tcp_sk(sk);
		EXPECT_EQ(tp->ca_state, c.resent.empty() ? TCP_CA_OPEN : TCP_CA_LOSS);
		EXPECT_EQ(tp->cwnd, 10u);
		EXPECT_EQ(tp->lost, c.resent.size());
		EXPECT_EQ(tp->retrans, c.resent.size());
		if (!c.resent.empty()) {
			peer_ack = isn + 1 + 1400;
			inject(PEER_ISN + 1, TCPHDR_ACK, {}, 0);
			EXPECT_EQ(tp->ca_state, TCP_CA_OPEN) << "both pieces acknowledged";
			EXPECT_EQ(tp->cwnd, 10u);
			EXPECT_EQ(tp->lost + tp->retrans + tp->out, 0u);
			peer_ack = 0;
		}
		sock_release(s);
		s = nullptr;
		pass(10);
		take();
		/* The learnt path MTU expires before the next case. */
		jiffies = jiffies + 700 * HZ;
		pass(1);
	}
}

} // namespace

namespace
{

/* A listener with a backlog of 1: SYNs beyond the request queue go, counted. */
TEST_F(TcpPeer, FullRequestQueueDropsSyns)
{
	ASSERT_EQ(sock_create_kern(&init_net, SOCK_FAMILY_INET, SOCK_TYPE_STREAM, 0, &s), 0);
	sk = s->sk;
	sockaddr_inet at = {};
	at.family = SOCK_FAMILY_INET;
	at.addr = HOST;
	at.port = cpu_to_be16(80);
	sock_address a = {};
	std::memcpy(&a, &at, sizeof(at));
	ASSERT_EQ(kernel_bind(s, &a, sizeof(at)), 0);
	ASSERT_EQ(s->ops->listen(s, 1), 0);
	port = 80;
	u32 full = ext(TCPEXT_REQQ_FULL_DROP), drops = ext(TCPEXT_LISTEN_DROPS);
	std::vector<u32> answered;
	for (u16 p = 6000; p < 6004; p++) {
		peer_port = p;
		inject(1000, TCPHDR_SYN, {TCPOPT_MSS, 4, 0x05, 0xb4}, 0);
		auto got = take();
		answered.push_back(u32(got.size()));
		if (p == 6000 && !got.empty())
			isn = got[0].seq;
	}
	EXPECT_EQ(answered, (std::vector<u32>{1, 1, 0, 0}));
	EXPECT_EQ(ext(TCPEXT_REQQ_FULL_DROP), full + 2);
	EXPECT_EQ(ext(TCPEXT_LISTEN_DROPS), drops + 2);
	/* One request completes: there is room for a new SYN again. */
	peer_port = 6000;
	inject(1001, TCPHDR_ACK, {}, 0);
	peer_port = 6004;
	inject(1000, TCPHDR_SYN, {TCPOPT_MSS, 4, 0x05, 0xb4}, 0);
	EXPECT_EQ(take().size(), 1u);
	EXPECT_EQ(ext(TCPEXT_REQQ_FULL_DROP), full + 2);
}

} // namespace

namespace
{

/* The peer's ACK of everything before ack with SACK blocks. */
std::vector<u8> sack_option(const blocks &b)
{
	std::vector<u8> o = {TCPOPT_NOP, TCPOPT_NOP, TCPOPT_SACK, u8(2 + 8 * b.size())};
	for (auto &x : b)
		for (u32 v : {x.first, x.second})
			o.insert(o.end(), {u8(v >> 24), u8(v >> 16), u8(v >> 8), u8(v)});
	return o;
}

/* The sender's scoreboard under the duplicate threshold ("tcp_recovery" 0, no RACK): SACKed
 * segments are not sent again, the hole is, once, and the head again on a partial ACK. */
TEST_F(TcpPeer, SackedSegmentsLeaveOnlyTheHoleToResend)
{
	tcp_net(&init_net)->tcp_recovery = 0;
	connect();
	tcp_sock *tp = tcp_sk(sk);
	constexpr u32 MSS = 1460;
	ASSERT_EQ(write(6 * MSS), int(6 * MSS));
	auto out = take();
	ASSERT_EQ(out.size(), 6u);
	auto at = [&](u32 k) { return isn + 1 + k * MSS; };
	u32 recoveries = ext(TCPEXT_SACK_RECOVERY);
	/* The first arrives; the second is lost; the peer SACKs three after it. */
	peer_ack = at(1);
	inject(PEER_ISN + 1, TCPHDR_ACK, {}, 0);
	inject(PEER_ISN + 1, TCPHDR_ACK, sack_option({{at(2), at(3)}}), 0);
	inject(PEER_ISN + 1, TCPHDR_ACK, sack_option({{at(2), at(4)}}), 0);
	EXPECT_EQ(tp->sacked, 2u);
	EXPECT_TRUE(take().empty()) << "two duplicates: no retransmission yet";
	inject(PEER_ISN + 1, TCPHDR_ACK, sack_option({{at(2), at(5)}}), 0);
	out = take();
	ASSERT_EQ(out.size(), 1u);
	EXPECT_EQ(out[0].seq, at(1)) << "the hole, and only the hole";
	EXPECT_EQ(out[0].len, MSS);
	EXPECT_EQ(ext(TCPEXT_SACK_RECOVERY), recoveries + 1);
	/* Another duplicate finds no other hole below the highest SACK. */
	inject(PEER_ISN + 1, TCPHDR_ACK, sack_option({{at(2), at(5)}}), 0);
	EXPECT_TRUE(take().empty());
	/* The hole's arrival acknowledges up to the sixth: a partial ACK sends it. */
	peer_ack = at(5);
	inject(PEER_ISN + 1, TCPHDR_ACK, {}, 0);
	out = take();
	ASSERT_EQ(out.size(), 1u);
	EXPECT_EQ(out[0].seq, at(5));
	EXPECT_EQ(tp->sacked, 0u);
	peer_ack = at(6);
	inject(PEER_ISN + 1, TCPHDR_ACK, {}, 0);
	EXPECT_EQ(tp->ca_state, TCP_CA_OPEN);
	EXPECT_EQ(tp->cwnd, tp->ssthresh);

	/* D-SACKs: a duplicate of a resent segment counts; more than was resent is dubious. */
	u32 dsack = ext(TCPEXT_DSACK_RECV), dubious = ext(TCPEXT_DSACK_IGNORED_DUBIOUS);
	inject(PEER_ISN + 1, TCPHDR_ACK, sack_option({{at(1), at(2)}}), 0);
	EXPECT_EQ(ext(TCPEXT_DSACK_RECV), dsack + 1);
	EXPECT_EQ(ext(TCPEXT_DSACK_IGNORED_DUBIOUS), dubious);
	inject(PEER_ISN + 1, TCPHDR_ACK, sack_option({{at(0), at(6)}}), 0);
	EXPECT_EQ(ext(TCPEXT_DSACK_IGNORED_DUBIOUS), dubious + 1);
	/* A block past SND.NXT cannot be true. */
	u32 discard = ext(TCPEXT_SACK_DISCARD);
	ASSERT_EQ(write(MSS), int(MSS));
	take();
	inject(PEER_ISN + 1, TCPHDR_ACK, sack_option({{at(6) + 100, at(7) + 500}}), 0);
	EXPECT_EQ(ext(TCPEXT_SACK_DISCARD), discard + 1);
	EXPECT_EQ(tp->sacked, 0u);
}

/* A never-resent segment SACKed far below the highest SACK raises the reordering degree. */
TEST_F(TcpPeer, SackReorderingRaisesTheDegree)
{
	struct {
		int max;
		u32 degree;
	} cases[] = {{300, 6}, {4, 4}};
	for (auto &c : cases) {
		connect();
		tcp_sock *tp = tcp_sk(sk);
		constexpr u32 MSS = 1460;
		ASSERT_EQ(write(8 * MSS), int(8 * MSS));
		take();
		auto at = [&](u32 k) { return isn + 1 + k * MSS; };
		peer_ack = at(0);
		tcp_net(&init_net)->tcp_max_reordering = c.max;
		EXPECT_EQ(tp->reorder_degree, 3u);
		inject(PEER_ISN + 1, TCPHDR_ACK, sack_option({{at(6), at(7)}}), 0);
		inject(PEER_ISN + 1, TCPHDR_ACK, sack_option({{at(1), at(2)}, {at(6), at(7)}}), 0);
		EXPECT_EQ(tp->reorder_degree, c.degree) << "(7 - 1) segments, at most " << c.max;
		tcp_net(&init_net)->tcp_max_reordering = 300;
		end_connection();
	}
}

/* The buffers of the retransmit queue: (start, segments, tag bits) each. */
std::vector<std::tuple<u32, u32, u8>> sent_buffers(sock *sk)
{
	std::vector<std::tuple<u32, u32, u8>> v;
	for (skbuff *skb = tcp_retransmit_queue_head(sk); skb; skb = tcp_retransmit_queue_next(skb))
		v.emplace_back(tcp_cb(skb)->seq, tcp_seg_count(skb),
			       u8(tcp_cb(skb)->sack_state & TCP_SACK_TAG_BITS));
	return v;
}

/* SACKs of neighbouring segments merge them into one buffer that keeps their count; holes
 * filled on every second segment leave one aggregate, and the cumulative ACK frees it whole. */
TEST_F(TcpPeer, SackedRunsMergeIntoOneBuffer)
{
	tcp_net(&init_net)->tcp_recovery = 0;
	connect();
	one_segment_buffers();
	tcp_sock *tp = tcp_sk(sk);
	constexpr u32 MSS = 1460;
	ASSERT_EQ(write(9 * MSS), int(9 * MSS));
	ASSERT_EQ(take().size(), 9u);
	auto at = [&](u32 k) { return isn + 1 + k * MSS; };
	peer_ack = at(0);
	u32 merged = ext(TCPEXT_SACK_MERGED), warnings = warn_count_read();
	inject(PEER_ISN + 1, TCPHDR_ACK,
	       sack_option({{at(7), at(8)}, {at(5), at(6)}, {at(3), at(4)}, {at(1), at(2)}}), 0);
	EXPECT_EQ(tp->sacked, 4u);
	EXPECT_EQ(sent_buffers(sk).size(), 9u) << "no SACKed neighbours yet";
	EXPECT_EQ(ext(TCPEXT_SACK_MERGED), merged);
	/* The same blocks again: what the last ACK's blocks covered is not walked again. */
	u32 fallbacks = ext(TCPEXT_SACK_SHIFT_FALLBACK);
	inject(PEER_ISN + 1, TCPHDR_ACK,
	       sack_option({{at(1), at(2)}, {at(3), at(4)}, {at(5), at(6)}, {at(7), at(8)}}), 0);
	EXPECT_EQ(ext(TCPEXT_SACK_SHIFT_FALLBACK), fallbacks);
	EXPECT_EQ(tp->sacked, 4u);
	take();
	/* The last buffer asked for an acknowledgement stamp: its request goes with its data. */
	skbuff *last = tcp_retransmit_queue_tail(sk);
	tcp_cb(last)->bits |= TCP_CB_TXSTAMP_ACK_SOCKET;
	skb_shinfo(last)->tskey = at(9) - 1;
	/* The holes at 2, 4 and 6 arrive: the peer holds 1 to 8. */
	inject(PEER_ISN + 1, TCPHDR_ACK, sack_option({{at(1), at(9)}}), 0);
	auto q = sent_buffers(sk);
	ASSERT_EQ(q.size(), 2u);
	EXPECT_EQ(q[1], std::make_tuple(at(1), 8u, TCP_SACK_ACKED));
	skbuff *aggregate = tcp_retransmit_queue_tail(sk);
	EXPECT_EQ(tcp_cb(aggregate)->bits & TCP_CB_TXSTAMP_ACK, TCP_CB_TXSTAMP_ACK_SOCKET);
	EXPECT_EQ(skb_shinfo(aggregate)->tskey, at(9) - 1);
	EXPECT_EQ(std::get<2>(q[0]) & TCP_SACK_ACKED, 0);
	EXPECT_EQ(tp->sacked, 8u);
	EXPECT_EQ(ext(TCPEXT_SACK_MERGED), merged + 7) << "each segment after the first went";
	EXPECT_EQ(tp->out, 9u) << "the aggregate still stands for its segments";
	/* The same blocks again change nothing. */
	inject(PEER_ISN + 1, TCPHDR_ACK, sack_option({{at(1), at(9)}}), 0);
	EXPECT_EQ(sent_buffers(sk).size(), 2u);
	EXPECT_EQ(tp->sacked, 8u);
	/* The cumulative ACK frees the aggregate with all its segments. */
	take();
	peer_ack = at(9);
	inject(PEER_ISN + 1, TCPHDR_ACK, {}, 0);
	EXPECT_TRUE(sent_buffers(sk).empty());
	EXPECT_EQ(tp->out, 0u);
	EXPECT_EQ(tp->sacked, 0u);
	EXPECT_EQ(tp->lost, 0u);
	EXPECT_EQ(tp->retrans, 0u);
	EXPECT_EQ(warn_count_read(), warnings) << "the counts stayed consistent";
}

/* The highest SACK and the segment just above it, the entry point of blocks that extend the
 * SACKs: SND.UNA with nothing SACKed, SND.NXT when the last sent segment is SACKed, and it
 * stays there when new data goes out after it. */
TEST_F(TcpPeer, HighestSackFollowsTheScoreboard)
{
	tcp_net(&init_net)->tcp_recovery = 0;
	connect();
	tcp_sock *tp = tcp_sk(sk);
	/* No loss marking while the SACKs come in: the scoreboard alone is watched. */
	tp->reorder_degree = 20;
	constexpr u32 MSS = 1460;
	ASSERT_EQ(write(8 * MSS), int(8 * MSS));
	ASSERT_EQ(take().size(), 8u);
	auto at = [&](u32 k) { return isn + 1 + k * MSS; };
	peer_ack = at(0);
	u32 warnings = warn_count_read();
	EXPECT_EQ(tcp_in_highest_sack_seq(sk), tp->snd_una) << "nothing SACKed";
	struct {
		blocks sacks;
		u32 sacked, highest, buffers;
	} steps[] = {
	    {{{at(2), at(3)}}, 1, at(3), 8},
	    {{{at(5), at(6)}, {at(2), at(3)}}, 2, at(6), 8},
	    /* Extends the highest SACK: entered at the segment just above it, which joins its
	     * SACKed predecessor. */
	    {{{at(5), at(7)}, {at(2), at(3)}}, 3, at(7), 7},
	    /* The last sent segment: nothing sent lies above. */
	    {{{at(7), at(8)}, {at(5), at(7)}, {at(2), at(3)}}, 4, at(8), 6},
	};
	for (auto &st : steps) {
		inject(PEER_ISN + 1, TCPHDR_ACK, sack_option(st.sacks), 0);
		EXPECT_EQ(tp->sacked, st.sacked);
		EXPECT_EQ(tcp_in_highest_sack_seq(sk), st.highest) << st.sacked << " SACKed";
		EXPECT_EQ(sent_buffers(sk).size(), st.buffers) << st.sacked << " SACKed";
	}
	EXPECT_EQ(tp->highest_sacked, nullptr);
	/* New data after it: the SACKs still end where they did. */
	ASSERT_EQ(write(MSS), int(MSS));
	ASSERT_EQ(take().size(), 1u);
	EXPECT_EQ(tp->snd_nxt, at(9));
	EXPECT_EQ(tcp_in_highest_sack_seq(sk), at(8));
	ASSERT_NE(tp->highest_sacked, nullptr);
	EXPECT_EQ(tcp_cb(tp->highest_sacked)->seq, at(8));
	/* A block below the highest SACK is found from the queue's head. */
	inject(PEER_ISN + 1, TCPHDR_ACK,
	       sack_option({{at(1), at(2)}, {at(5), at(8)}, {at(2), at(3)}}), 0);
	EXPECT_EQ(tp->sacked, 5u);
	EXPECT_EQ(tcp_in_highest_sack_seq(sk), at(8));
	auto q = sent_buffers(sk);
	ASSERT_GE(q.size(), 2u);
	EXPECT_EQ(q[1], std::make_tuple(at(1), 1u, TCP_SACK_ACKED));
	/* The cumulative ACK frees everything below the new segment. */
	peer_ack = at(8);
	inject(PEER_ISN + 1, TCPHDR_ACK, {}, 0);
	EXPECT_EQ(tp->sacked, 0u);
	EXPECT_EQ(tcp_in_highest_sack_seq(sk), tp->snd_una);
	EXPECT_EQ(warn_count_read(), warnings);
}

/* A cumulative ACK that stops at SACKed data: the peer may have thrown it away. The
 * retransmission timer is armed for half an RTT (10 jiffies at least) instead of the RTO,
 * and its time-out takes the SACKs as unreliable and sends the head again. */
TEST_F(TcpPeer, SackRenegingRearmsForHalfAnRtt)
{
	tcp_net(&init_net)->tcp_recovery = 0;
	connect();
	tcp_sock *tp = tcp_sk(sk);
	tp->reorder_degree = 20;
	constexpr u32 MSS = 1460;
	ASSERT_EQ(write(4 * MSS), int(4 * MSS));
	ASSERT_EQ(take().size(), 4u);
	auto at = [&](u32 k) { return isn + 1 + k * MSS; };
	peer_ack = at(0);
	inject(PEER_ISN + 1, TCPHDR_ACK, sack_option({{at(2), at(3)}}), 0);
	ASSERT_EQ(tp->sacked, 1u);
	u32 reneging = ext(TCPEXT_SACK_RENEGING);
	/* Up to the SACKed segment, and no SACK any more. */
	peer_ack = at(2);
	inject(PEER_ISN + 1, TCPHDR_ACK, {}, 0);
	u32 srtt_jiffies = u32(__usecs_to_jiffies((tp->srtt >> 3) / 2));
	u32 want = srtt_jiffies > 10 ? srtt_jiffies : 10u;
	EXPECT_EQ(tp->pending, ICSK_TIME_RETRANS);
	EXPECT_EQ(sk->retransmit_timer.expires - jiffies, want);
	EXPECT_LT(want, tp->rto) << "sooner than the time-out";
	pass(want - 1);
	EXPECT_TRUE(take().empty());
	EXPECT_EQ(ext(TCPEXT_SACK_RENEGING), reneging);
	EXPECT_FALSE(tp->sack_reneged);
	std::vector<seen> out;
	u32 waited = want - 1;
	for (; waited < tp->rto && out.empty(); waited++) {
		pass(1);
		out = take();
	}
	ASSERT_FALSE(out.empty());
	EXPECT_LE(waited, want + 1) << "the timer's tick, not the RTO";
	EXPECT_EQ(out[0].seq, at(2)) << "the head, SACKed before, goes again";
	EXPECT_EQ(ext(TCPEXT_SACK_RENEGING), reneging + 1);
	EXPECT_TRUE(tp->sack_reneged);
	EXPECT_EQ(tp->sacked, 0u);
}

/* A buffer that ends a record (MSG_EOR) takes nothing after it into its aggregate. */
TEST_F(TcpPeer, SackMergeStopsAtTheEndOfARecord)
{
	tcp_net(&init_net)->tcp_recovery = 0;
	connect();
	one_segment_buffers();
	constexpr u32 MSS = 1460;
	auto at = [&](u32 k) { return isn + 1 + k * MSS; };
	std::vector<u8> data(MSS, 0x5a);
	for (unsigned flags : {0u, unsigned(SOCK_MSG_EOR), 0u, 0u}) {
		kvec v = {data.data(), MSS};
		sock_message m = {};
		m.flags = flags;
		ASSERT_EQ(kernel_sendmsg(s, &m, &v, 1, MSS), int(MSS));
	}
	ASSERT_EQ(take().size(), 4u);
	peer_ack = at(0);
	inject(PEER_ISN + 1, TCPHDR_ACK, sack_option({{at(1), at(2)}}), 0);
	inject(PEER_ISN + 1, TCPHDR_ACK, sack_option({{at(1), at(4)}}), 0);
	auto q = sent_buffers(sk);
	ASSERT_EQ(q.size(), 3u) << "the record's end stays a buffer boundary";
	EXPECT_EQ(q[1], std::make_tuple(at(1), 1u, TCP_SACK_ACKED));
	EXPECT_EQ(q[2], std::make_tuple(at(2), 2u, TCP_SACK_ACKED));
	EXPECT_EQ(tcp_sk(sk)->sacked, 3u);
	take();
}

/* A block that covers part of an aggregate that is not SACKed: it is split at segment boundaries
 * and only the segments the block covers wholly are tagged; a block ending less than a segment
 * past the start splits nothing. A second block that covers the head of the untagged rest shifts
 * it into the SACKed piece before it. */
TEST_F(TcpPeer, SackBlockSplitsAnAggregateAtSegmentBoundaries)
{
	constexpr u32 MSS = 1460;
	struct {
		u32 from, to; /* the block, in bytes from the aggregate's start */
		u32 sacked;   /* segments SACKed after it */
		u32 buffers;  /* buffers the aggregate became */
		u32 then_to;  /* a second block from the same start, 0: none */
		u32 then_sacked;
		u32 then_buffers;
	} cases[] = {
	    {0, 2 * MSS, 2, 2, 3 * MSS, 3, 2},   /* the first half; then one more shifts */
	    {2 * MSS, 4 * MSS, 2, 2, 0, 0, 0},   /* the second half */
	    {500, 3 * MSS + 200, 2, 3, 0, 0, 0}, /* rounded inwards at both ends */
	    {0, 100, 0, 1, 0, 0, 0},             /* less than a segment: nothing */
	    {0, 4 * MSS, 4, 1, 0, 0, 0},         /* all of it */
	};
	for (auto &c : cases) {
		tcp_net(&init_net)->tcp_recovery = 0;
		connect();
		tcp_sock *tp = tcp_sk(sk);
		ASSERT_EQ(write(5 * MSS), int(5 * MSS));
		ASSERT_EQ(take().size(), 5u);
		auto at = [&](u32 k) { return isn + 1 + k * MSS; };
		peer_ack = at(0);
		/* Segments 1 to 4 become one aggregate, then lose their marks (as when the
		 * scoreboard starts over). */
		inject(PEER_ISN + 1, TCPHDR_ACK, sack_option({{at(1), at(2)}}), 0);
		inject(PEER_ISN + 1, TCPHDR_ACK, sack_option({{at(1), at(5)}}), 0);
		ASSERT_EQ(sent_buffers(sk).size(), 2u);
		tcp_in_clear_retrans_state(sk);
		take();
		u32 a = at(1);
		inject(PEER_ISN + 1, TCPHDR_ACK, sack_option({{a + c.from, a + c.to}}), 0);
		EXPECT_EQ(tp->sacked, c.sacked) << "block " << c.from << ".." << c.to;
		auto q = sent_buffers(sk);
		EXPECT_EQ(q.size(), 1 + c.buffers) << "block " << c.from << ".." << c.to;
		u32 segs = 0;
		for (auto &b : q)
			segs += std::get<1>(b);
		EXPECT_EQ(segs, 5u) << "the segments are all still there";
		if (c.then_to) {
			u32 shifted = ext(TCPEXT_SACK_SHIFTED);
			inject(PEER_ISN + 1, TCPHDR_ACK, sack_option({{a + c.from, a + c.then_to}}),
			       0);
			EXPECT_EQ(tp->sacked, c.then_sacked);
			q = sent_buffers(sk);
			EXPECT_EQ(q.size(), 1 + c.then_buffers);
			EXPECT_EQ(ext(TCPEXT_SACK_SHIFTED), shifted + 1);
			if (q.size() == 3) {
				EXPECT_EQ(q[1], std::make_tuple(a, 3u, TCP_SACK_ACKED));
				EXPECT_EQ(q[2], std::make_tuple(a + 3 * MSS, 1u, u8(0)));
			}
		}
		EXPECT_TRUE(tcp_in_check_counts(sk));
		/* Everything acknowledged: the counts come back to zero. */
		peer_ack = at(5);
		inject(PEER_ISN + 1, TCPHDR_ACK, {}, 0);
		EXPECT_EQ(tp->out, 0u);
		EXPECT_EQ(tp->sacked, 0u);
		end_connection();
	}
}

/* TCP_INFO's retransmitted bytes, out-of-order count and RTO recoveries with their time: the
 * running recovery's share grows until an ACK ends it, then the total stands. */
TEST_F(TcpPeer, InfoCountsRetransmissionsAndRtoRecoveries)
{
	connect();
	constexpr u32 MSS = 1460;
	auto info = [&](u32 off, u32 size) {
		u8 b[280] = {};
		int len = sizeof(b);
		EXPECT_EQ(s->ops->getsockopt(s, IPPROTO_TCP, 11 /* TCP_INFO */,
					     reinterpret_cast<char *>(b), &len),
			  0);
		u64 v = 0;
		std::memcpy(&v, b + off, size);
		return v;
	};
	ASSERT_EQ(write(2 * MSS), int(2 * MSS));
	take();
	EXPECT_EQ(info(208, 8), 0u);
	EXPECT_EQ(info(242, 2), 0u);
	EXPECT_EQ(info(236, 4), 0u);
	u32 hash = sk->txhash, rehashed = ext(TCPEXT_TIMEOUT_REHASH);
	EXPECT_NE(hash, 0u) << "connect() draws the flow's transmit hash";
	/* No answer: a loss probe, then the retransmission timer. */
	u64 resent = 0; /* a tail-loss probe, then what the time-out sends */
	for (u32 i = 0; i < 3 * HZ && !info(240, 2); i++) {
		pass(1);
		for (auto &x : take())
			resent += x.len;
	}
	EXPECT_GT(resent, 0u);
	EXPECT_EQ(info(208, 8), resent) << "every byte sent again";
	EXPECT_EQ(info(240, 2), 1u) << "time-outs";
	EXPECT_EQ(info(242, 2), 1u) << "recoveries";
	/* The time-out drew another transmit hash: TCP_INFO's flow-label changes. */
	EXPECT_EQ(info(236, 4), 1u);
	EXPECT_GE(ext(TCPEXT_TIMEOUT_REHASH), rehashed + 1) << "other sockets time out too";
	EXPECT_NE(sk->txhash, 0u);
	EXPECT_NE(sk->txhash, hash);
	pass(HZ / 10);
	u64 running = info(244, 4);
	EXPECT_GE(running, 100u) << "the running recovery's share";
	/* The ACK of everything ends it; its time then stays. */
	peer_ack = isn + 1 + 2 * MSS;
	inject(PEER_ISN + 1, TCPHDR_ACK, {}, 0);
	u64 total = info(244, 4);
	EXPECT_GE(total, running);
	pass(HZ / 10);
	EXPECT_EQ(info(244, 4), total);
	EXPECT_EQ(info(242, 2), 1u);
	/* A segment beyond a hole is queued out of order; the hole's arrival empties the queue. */
	EXPECT_EQ(info(224, 4), 0u);
	data(PEER_ISN + 1 + 500);
	EXPECT_EQ(info(224, 4), 1u);
	data(PEER_ISN + 1);
	EXPECT_EQ(info(224, 4), 1u) << "a count of segments ever queued so";
	take();
	peer_ack = 0;
}

/* Segments the connection throws away count on the socket's drops; the ones it uses do not. */
TEST_F(TcpPeer, DroppedSegmentsCountOnTheSocket)
{
	connect();
	const u32 next = PEER_ISN + 1;
	struct {
		const char *what;
		u32 seq;
		u8 flags;
		u32 len;
		u32 ack_past; /* acknowledge this much past SND.NXT (~0: one before it), 0: the SYN
			       */
		u32 dropped;
	} cases[] = {
	    {"in-order data", next, TCPHDR_ACK, 500, 0, 0},
	    {"out-of-order data", next + 2000, TCPHDR_ACK, 500, 0, 0},
	    {"the same again (all held already)", next + 2000, TCPHDR_ACK, 500, 0, 1},
	    {"data that arrived already", next, TCPHDR_ACK, 500, 0, 1},
	    {"starting past the window", next + 200000, TCPHDR_ACK, 500, 0, 1},
	    {"no ACK flag", next + 500, 0, 100, 0, 1},
	    {"an ACK of data never sent", next + 500, TCPHDR_ACK, 0, 1000, 1},
	    {"an ACK below anything ever acknowledged", next + 500, TCPHDR_ACK, 0, ~0u, 1},
	    {"a pure ACK", next + 500, TCPHDR_ACK, 0, 0, 0},
	};
	for (auto &c : cases) {
		u32 before = sock_drops_read(sk);
		peer_ack = c.ack_past ? isn + 1 + c.ack_past : 0;
		inject(c.seq, c.flags, {}, c.len, u8(c.seq));
		EXPECT_EQ(sock_drops_read(sk) - before, c.dropped) << c.what;
		take();
	}
	peer_ack = 0;
}

} // namespace

namespace
{

/* The aligned timestamp option with TSval v. */
std::vector<u8> stamp(u32 v, bool aligned = true)
{
	std::vector<u8> o = {
	    TCPOPT_TIMESTAMP, 10, u8(v >> 24), u8(v >> 16), u8(v >> 8), u8(v), 0, 0, 0, 0};
	if (aligned)
		o.insert(o.begin(), {TCPOPT_NOP, TCPOPT_NOP});
	else
		o.insert(o.end(), {TCPOPT_NOP, TCPOPT_NOP});
	return o;
}

/* Header prediction: what matches the predicted header word skips the slow path. */
TEST_F(TcpPeer, HeaderPredictionTakesOnlyWhatMatches)
{
	connect(false, true);
	ASSERT_EQ(tcp_sk(sk)->header_len, 32u);
	struct {
		const char *what;
		std::vector<u8> opts;
		u32 len;
		u16 window;
		bool fast;
	} cases[] = {
	    {"a pure ACK as predicted", stamp(2), 0, 65535, true},
	    {"in-order data as predicted", stamp(3), 100, 65535, true},
	    {"a new window", stamp(4), 0, 30000, false},
	    {"the window as now predicted", stamp(5), 100, 30000, true},
	    {"32 bytes of options, not the aligned timestamp", stamp(6, false), 100, 30000, false},
	    {"no timestamp", {}, 100, 30000, false},
	    {"an older timestamp", stamp(1), 0, 30000, false},
	};
	u32 seq = PEER_ISN + 1;
	for (auto &c : cases) {
		u32 hp = ext(TCPEXT_HP_ACKS) + ext(TCPEXT_HP_HITS);
		inject(seq, TCPHDR_ACK, c.opts, c.len, 0, c.window);
		seq += c.len;
		EXPECT_EQ(ext(TCPEXT_HP_ACKS) + ext(TCPEXT_HP_HITS) - hp, c.fast ? 1u : 0u)
		    << c.what;
		EXPECT_EQ(tcp_sk(sk)->rcv_nxt, seq) << c.what;
		pass(300);
		take();
	}
}

} // namespace

namespace
{

/*
 * Loss recovery against the fake peer: six segments out, the second lost,
 * the peer SACKs the third to the fifth; recovery resends the hole.
 */
struct TcpRecovery : TcpPeer {
	static constexpr u32 MSS = 1460;
	tcp_sock *tp = nullptr;
	u32 peer_next = PEER_ISN + 1; /* the peer's next sequence */
	u32 at(u32 k) const { return isn + 1 + k * MSS; }
	void ack(u32 upto, const blocks &b = {}, u8 flags = 0)
	{
		peer_ack = upto;
		inject(peer_next, u8(TCPHDR_ACK | flags),
		       b.empty() ? std::vector<u8>{} : sack_option(b), 0);
	}
	/* Six segments out; the first arrives, the second is lost, three after it SACKed. */
	void hole_resent()
	{
		connect();
		tp = tcp_sk(sk);
		ASSERT_EQ(write(6 * MSS), int(6 * MSS));
		ASSERT_EQ(take().size(), 6u);
		ack(at(1));
		ack(at(1), {{at(2), at(3)}});
		ack(at(1), {{at(2), at(4)}});
		ack(at(1), {{at(2), at(5)}});
		auto out = take();
		ASSERT_EQ(out.size(), 1u);
		ASSERT_EQ(out[0].seq, at(1));
		ASSERT_EQ(tp->ca_state, TCP_CA_RECOVERY);
	}
};

/*
 * Path-MTU probing with "tcp_mtu_probing" 2 on a 1500-byte path (peer MSS
 * 1460, no timestamps): the search runs from 1064 (the 1024-byte base MSS)
 * to 1500 and segments stay at 1024 bytes. With 12 in flight and the rest
 * queued, the ACK of all of them lets the probe go first: one 1242-byte
 * segment, the MSS of the halfway MTU 1282, made of the first queued
 * buffer and the head of the second (whose rest then grows from the third). Acknowledged, it raises
 * the floor and the MSS; lost (three segments after it SACKed), it lowers the ceiling to 1281 and
 * goes again cut at the old MSS.
 */
TEST_F(TcpRecovery, MtuProbeMovesTheSearch)
{
	for (bool lost : {false, true}) {
		tcp_net(&init_net)->tcp_mtu_probing = 2;
		connect();
		one_segment_buffers();
		tcp_net(&init_net)->tcp_mtu_probing = 0;
		tp = tcp_sk(sk);
		ASSERT_TRUE(tp->mtu_probe_enabled);
		EXPECT_EQ(tp->mtu_search_high, 1500u);
		EXPECT_EQ(tp->mtu_search_low, 1064u);
		ASSERT_EQ(tp->mss_cache, 1024u);
		tp->cwnd = 12;
		sk->sndbuf = 1 << 20;
		ASSERT_EQ(write(30 * 1024), 30 * 1024);
		ASSERT_EQ(take().size(), 12u);
		u32 s0 = isn + 1, probe_at = s0 + 12 * 1024;
		u32 fails = ext(TCPEXT_MTUP_FAIL), wins = ext(TCPEXT_MTUP_SUCCESS);
		ack(probe_at);
		auto out = take();
		ASSERT_GE(out.size(), 4u);
		EXPECT_EQ(out[0].seq, probe_at);
		EXPECT_EQ(out[0].len, 1242u) << "the probe";
		EXPECT_EQ(out[1].seq, probe_at + 1242);
		EXPECT_EQ(out[1].len, 1024u)
		    << "what the probe left of the second buffer, filled from the third";
		EXPECT_EQ(out[2].len, 1024u) << "then segments of the proven size";
		EXPECT_EQ(tp->mtu_probe_size, 1282u);
		EXPECT_EQ(tp->mtu_probe_end, probe_at + 1242);
		if (!lost) {
			ack(probe_at + 1242);
			EXPECT_EQ(ext(TCPEXT_MTUP_SUCCESS), wins + 1);
			EXPECT_EQ(tp->mtu_probe_size, 0u);
			EXPECT_EQ(tp->mtu_search_low, 1282u);
			EXPECT_EQ(tp->mss_cache, 1242u);
			EXPECT_EQ(tp->mtu_search_high, 1500u);
		} else {
			u32 after = probe_at + 1242;
			ack(probe_at, {{after, after + 1024}});
			ack(probe_at, {{after, after + 2048}});
			ack(probe_at, {{after, after + 3072}});
			EXPECT_EQ(ext(TCPEXT_MTUP_FAIL), fails + 1);
			EXPECT_EQ(tp->mtu_probe_size, 0u);
			EXPECT_EQ(tp->mtu_search_high, 1281u);
			EXPECT_EQ(tp->mss_cache, 1024u);
			auto again = take();
			ASSERT_GE(again.size(), 2u);
			EXPECT_EQ(again[0].seq, probe_at);
			EXPECT_EQ(again[0].len, 1024u);
			EXPECT_EQ(again[1].seq, probe_at + 1024);
			EXPECT_EQ(again[1].len, 218u) << "the probe's rest";
		}
		take();
		peer_ack = 0;
		sock_release(s);
		s = nullptr;
	}
}

/*
 * A black hole for large segments, "tcp_mtu_probing" 1: probing is off
 * until the time-outs pass "tcp_retries1" (3: about 3 s of them); the
 * first step turns it on, which caps segments at the base MSS (1024), the
 * next halves the proven size (512). Off ("tcp_mtu_probing" 0) the MSS
 * never moves.
 */
TEST_F(TcpPeer, TimeOutsLowerTheMssOnABlackHole)
{
	for (int mode : {1, 0}) {
		tcp_net(&init_net)->tcp_mtu_probing = mode;
		connect();
		tcp_sock *tp = tcp_sk(sk);
		EXPECT_FALSE(tp->mtu_probe_enabled);
		ASSERT_EQ(tp->mss_cache, 1460u);
		ASSERT_EQ(write(1460), 1460);
		std::vector<u32> seen_mss = {tp->mss_cache};
		for (int ms = 0; ms < 60000 && tp->mss_cache > 512; ms += 10) {
			pass(10);
			if (tp->mss_cache != seen_mss.back())
				seen_mss.push_back(tp->mss_cache);
		}
		take();
		if (mode)
			EXPECT_EQ(seen_mss, (std::vector<u32>{1460, 1024, 512}));
		else
			EXPECT_EQ(seen_mss, (std::vector<u32>{1460}));
		tcp_net(&init_net)->tcp_mtu_probing = 0;
		sock_release(s);
		s = nullptr;
	}
}

/* A peer without SACK: three duplicates mark the head lost; PRR lets the first ACK resend it. */
/*
 * The minimum RTT filter and an ACK the peer may have delayed: a lone small segment
 * acknowledged alone (its RTT of 8 ms above the minimum) leaves an expired minimum as it was;
 * the same RTT from the ACK of a full-sized segment replaces it.
 */
TEST_F(TcpRecovery, LoneSmallSegmentsAckKeepsTheMinimumRtt)
{
	connect();
	tp = tcp_sk(sk);
	struct {
		const char *what;
		u32 len;
		u32 min_after;
	} cases[] = {
	    {"100 bytes acknowledged alone", 100, 5000},
	    {"a full segment acknowledged alone", MSS, 8000},
	};
	u32 sent = 0;
	for (auto &c : cases) {
		/* A minimum of 5 ms whose window (300 s) has run out. */
		(void)minmax_reset(&tp->min_rtt_filter, u32(jiffies) - 301 * HZ, 5000);
		ASSERT_EQ(write(c.len), int(c.len)) << c.what;
		ASSERT_FALSE(take().empty()) << c.what;
		/* 8 ms: before a tail loss probe would send the last one again. */
		pass(8);
		sent += c.len;
		ack(isn + 1 + sent);
		EXPECT_EQ(tp->snd_una, isn + 1 + sent) << c.what;
		EXPECT_EQ(minmax_get(&tp->min_rtt_filter), c.min_after) << c.what;
	}
}

TEST_F(TcpRecovery, RenoDuplicatesStartRecoveryWithPrr)
{
	connect(false);
	tp = tcp_sk(sk);
	ASSERT_EQ(write(8 * MSS), int(8 * MSS));
	ASSERT_EQ(take().size(), 8u);
	u32 reno = ext(TCPEXT_RENO_RECOVERY);
	ack(at(1));
	ack(at(1));
	ack(at(1));
	EXPECT_TRUE(take().empty()) << "two duplicates";
	EXPECT_EQ(tp->ca_state, TCP_CA_SUSPECT);
	ack(at(1));
	auto out = take();
	ASSERT_EQ(out.size(), 1u);
	EXPECT_EQ(out[0].seq, at(1));
	EXPECT_EQ(tp->ca_state, TCP_CA_RECOVERY);
	EXPECT_EQ(ext(TCPEXT_RENO_RECOVERY), reno + 1);
	EXPECT_EQ(tp->ssthresh, 7u) << "cubic: 10 x 0.7";
	/* PRR: with 7 out, 3 counted delivered and 1 lost, the window is what flies plus one. */
	EXPECT_EQ(tp->cwnd, tcp_segments_in_flight(tp));
	/* Four more duplicates: PRR sends new data no faster than the peer delivers. */
	ASSERT_EQ(write(4 * MSS), int(4 * MSS));
	for (int i = 0; i < 4; i++)
		ack(at(1));
	out = take();
	EXPECT_GE(out.size(), 1u);
	EXPECT_LE(out.size(), 4u);
	/* Everything acknowledged: out of recovery at ssthresh. */
	ack(tp->snd_nxt);
	EXPECT_EQ(tp->ca_state, TCP_CA_OPEN);
	EXPECT_EQ(tp->cwnd, 7u);
}

/* A D-SACK for the only retransmission proves the reduction needless: cwnd and ssthresh return. */
TEST_F(TcpRecovery, DsackUndoRestoresTheWindow)
{
	hole_resent();
	u32 prior = tp->cwnd_before_recovery;
	EXPECT_GE(prior, 10u);
	u32 undo = ext(TCPEXT_DSACK_UNDO);
	ack(at(6));
	EXPECT_EQ(tp->ca_state, TCP_CA_OPEN);
	EXPECT_EQ(tp->cwnd, 7u);
	/* The original arrived after all: the resent copy is reported as a duplicate. */
	ack(at(6), {{at(1), at(2)}});
	EXPECT_EQ(ext(TCPEXT_DSACK_UNDO), undo + 1);
	EXPECT_EQ(tp->cwnd, prior);
	EXPECT_EQ(tp->ssthresh, 0x7fffffffu);
}

/* An ECN echo during recovery is a real congestion signal: no undo restores the window. */
TEST_F(TcpRecovery, EcnEchoBlocksUndo)
{
	hole_resent();
	tp->ecn_state |= TCP_ECN_OK;
	ack(at(1), {{at(2), at(5)}}, TCPHDR_ECE);
	ack(at(6));
	EXPECT_EQ(tp->ca_state, TCP_CA_OPEN);
	ack(at(6), {{at(1), at(2)}});
	EXPECT_EQ(tp->cwnd, 7u);
	EXPECT_EQ(tp->ssthresh, 7u);
}

/* A time-out whose next ACKs deliver never-resent data was spurious: F-RTO undoes it. */
TEST_F(TcpRecovery, FrtoFindsASpuriousTimeout)
{
	tcp_net(&init_net)->tcp_early_retrans = 0; /* the time-out itself, no tail-loss probe */
	connect();
	tp = tcp_sk(sk);
	ASSERT_EQ(write(4 * MSS), int(4 * MSS));
	ASSERT_EQ(take().size(), 4u);
	/* Data beyond the window the time-out leaves: F-RTO sends it instead of resending. */
	tp->cwnd = 4;
	ASSERT_EQ(write(2 * MSS), int(2 * MSS));
	take();
	u32 spurious = ext(TCPEXT_SPURIOUS_RTOS);
	pass(tp->rto + 10);
	auto out = take();
	ASSERT_GE(out.size(), 1u);
	EXPECT_EQ(out[0].seq, at(0));
	EXPECT_EQ(tp->ca_state, TCP_CA_LOSS);
	EXPECT_TRUE(tp->frto_active);
	/* The first ACK covers the resent head: new data goes, not the rest of the flight. */
	ack(at(1));
	out = take();
	ASSERT_GE(out.size(), 1u);
	EXPECT_EQ(out[0].seq, at(4)) << "new data";
	/* The next covers a segment sent once only: the time-out was spurious. */
	ack(at(2));
	EXPECT_EQ(ext(TCPEXT_SPURIOUS_RTOS), spurious + 1);
	EXPECT_EQ(tp->ca_state, TCP_CA_OPEN);
	EXPECT_EQ(tp->lost, 0u);
	EXPECT_GE(tp->cwnd, 4u);
}

/* RACK: a hole is lost once the RTT of the segment SACKed after it and the reordering window
 * (a quarter of the minimum RTT, at most SRTT) have passed; the reordering timer fires then,
 * 2 ms late at most. With no reordering seen, recovery marks at once. */
TEST_F(TcpRecovery, RackMarksTheHoleAfterTheReorderingWindow)
{
	tcp_net(&init_net)->tcp_early_retrans = 0; /* RACK alone, no tail-loss probe */
	connect();
	tp = tcp_sk(sk);
	ASSERT_EQ(write(5 * MSS), int(5 * MSS));
	ASSERT_EQ(take().size(), 5u);
	pass(40);
	ack(at(1), {{at(2), at(3)}});
	EXPECT_TRUE(take().empty()) << "within the window";
	EXPECT_EQ(tp->pending, ICSK_TIME_REO_TIMEOUT);
	EXPECT_EQ(tp->rack.rtt, 40000u);
	u32 window = std::min(minmax_get(&tp->min_rtt_filter) / 4, tp->srtt >> 3);
	EXPECT_GT(window, 0u);
	/* The wait: rtt + window - elapsed (40 ms) + 2 ms, in whole ticks. */
	u32 ticks = (window + 2000 + 999) / 1000;
	pass(ticks - 1);
	EXPECT_TRUE(take().empty()) << "one tick early";
	u32 recoveries = ext(TCPEXT_SACK_RECOVERY);
	pass(2); /* the wheel runs a timer on the tick after it is due */
	auto out = take();
	ASSERT_EQ(out.size(), 1u);
	EXPECT_EQ(out[0].seq, at(1));
	EXPECT_EQ(tp->ca_state, TCP_CA_RECOVERY);
	EXPECT_EQ(ext(TCPEXT_SACK_RECOVERY), recoveries + 1);
	EXPECT_EQ(tp->pending, ICSK_TIME_RETRANS);
	/* In recovery the window is 0: the SACK of the last marks the third lost at once. */
	pass(5);
	ack(at(1), {{at(4), at(5)}, {at(2), at(3)}});
	out = take();
	ASSERT_GE(out.size(), 1u);
	EXPECT_EQ(out[0].seq, at(3));
	ack(at(5));
	EXPECT_EQ(tp->ca_state, TCP_CA_OPEN);
	EXPECT_EQ(tp->lost, 0u);
}

/* The tail-loss probe: with nothing answered, the last segment goes again after two RTTs and
 * 2 ms, once; an ACK past it without a D-SACK of the probe shows a repaired loss (one
 * reduction), with one the probe was needless (none). */
TEST_F(TcpRecovery, TailLossProbeResendsTheLastSegmentOnce)
{
	for (bool dsack : {false, true}) {
		SCOPED_TRACE(dsack ? "probe D-SACKed" : "probe repaired a loss");
		connect();
		tp = tcp_sk(sk);
		ASSERT_EQ(write(3 * MSS), int(3 * MSS));
		ASSERT_EQ(take().size(), 3u);
		EXPECT_EQ(tp->pending, ICSK_TIME_LOSS_PROBE);
		u32 probes = ext(TCPEXT_LOSS_PROBES), repaired = ext(TCPEXT_LOSS_PROBE_RECOVERY);
		u32 wait = ((tp->srtt >> 2) + 2000 + 999) / 1000;
		pass(wait - 1);
		EXPECT_TRUE(take().empty());
		pass(2); /* the wheel runs a timer on the tick after it is due */
		auto out = take();
		ASSERT_EQ(out.size(), 1u);
		EXPECT_EQ(out[0].seq, at(2)) << "the last segment";
		EXPECT_EQ(ext(TCPEXT_LOSS_PROBES), probes + 1);
		EXPECT_EQ(tp->tlp_high_seq, at(3));
		EXPECT_EQ(tp->pending, ICSK_TIME_RETRANS);
		pass(tp->rto / 2);
		EXPECT_TRUE(take().empty()) << "no second probe";
		if (dsack)
			ack(at(3), {{at(2), at(3)}});
		else
			ack(at(3));
		ASSERT_EQ(write(MSS), int(MSS));
		take();
		ack(at(4));
		EXPECT_EQ(tp->tlp_high_seq, 0u);
		EXPECT_EQ(ext(TCPEXT_LOSS_PROBE_RECOVERY), repaired + (dsack ? 0 : 1));
		if (dsack) {
			EXPECT_EQ(tp->ssthresh, 0x7fffffffu) << "no reduction";
		} else {
			EXPECT_LT(tp->ssthresh, 0x7fffffffu) << "one reduction";
			EXPECT_LE(tp->cwnd, tp->ssthresh + 1);
		}
		EXPECT_EQ(tp->ca_state, TCP_CA_OPEN);
		end_connection();
	}
}

/* The starts of the send-time list's buffers, oldest transmission first. */
std::vector<u32> by_time(sock *sk)
{
	std::vector<u32> v;
	for (skbuff *x = tcp_sent_by_time_first(sk); x; x = tcp_sent_by_time_next(sk, x))
		v.push_back(tcp_cb(x)->seq);
	return v;
}

/*
 * Sent buffers leave the write queue for the retransmit tree by sequence and the send-time
 * list; a lookup finds the buffer holding a sequence; equal starts keep their order. The
 * peer's ACK of part of the head leaves it whole, and the time-out resends only its rest,
 * which moves to the tail of the send-time list; the ACK of that resend sends the other lost
 * segments from the tree, counted as retransmissions of the Loss state.
 */
TEST_F(TcpRecovery, RetransmitQueueBySequenceAndSendTime)
{
	tcp_net(&init_net)->tcp_early_retrans = 0; /* the time-out itself, no tail-loss probe */
	connect();
	tp = tcp_sk(sk);
	one_segment_buffers();
	ASSERT_EQ(write(4 * MSS), int(4 * MSS));
	ASSERT_EQ(take().size(), 4u);
	EXPECT_EQ(tcp_send_head(sk), nullptr) << "nothing unsent";
	using row = std::tuple<u32, u32, u8>;
	EXPECT_EQ(sent_buffers(sk),
		  (std::vector<row>{{at(0), 1, 0}, {at(1), 1, 0}, {at(2), 1, 0}, {at(3), 1, 0}}));
	EXPECT_EQ(by_time(sk), (std::vector<u32>{at(0), at(1), at(2), at(3)}));
	struct {
		u32 seq;
		u32 found; /* the start of the buffer found, 0 none */
	} finds[] = {{at(0), at(0)}, {at(1) + 5, at(1)}, {at(3) - 1, at(2)},
		     {at(3), at(3)}, {at(4), 0},         {at(4) + 9, 0}};
	for (auto &f : finds) {
		skbuff *x = tcp_retransmit_queue_find(sk, f.seq);
		EXPECT_EQ(x ? tcp_cb(x)->seq : 0u, f.found) << "find " << f.seq - isn;
	}
	/* Two buffers of one start: the later insertion goes to the right. */
	skbuff *a = __alloc_skb(0, GFP_KERNEL), *b = __alloc_skb(0, GFP_KERNEL);
	for (skbuff *x : {a, b}) {
		*tcp_cb(x) = {};
		tcp_cb(x)->seq = at(4);
		tcp_cb(x)->end_seq = at(4) + 1;
		tcp_retransmit_queue_insert(sk, x);
	}
	EXPECT_EQ(tcp_retransmit_queue_next(a), b);
	EXPECT_EQ(tcp_retransmit_queue_tail(sk), b);
	for (skbuff *x : {a, b}) {
		tcp_retransmit_queue_unlink(sk, x);
		skb_free_now(x);
	}
	EXPECT_EQ(tcp_retransmit_queue_tail(sk), tcp_retransmit_queue_find(sk, at(3)));

	/* The first 100 bytes arrive: the head stays, only its rest goes again. */
	ack(at(0) + 100);
	EXPECT_EQ(tcp_cb(tcp_retransmit_queue_head(sk))->seq, at(0));
	EXPECT_EQ(tp->out, 4u);
	u32 slow = ext(TCPEXT_SLOW_START_RETRANS), fails = ext(TCPEXT_RETRANS_FAIL);
	pass(tp->rto + 10);
	auto out = take();
	ASSERT_EQ(out.size(), 1u);
	EXPECT_EQ(out[0].seq, at(0) + 100);
	EXPECT_EQ(out[0].len, MSS - 100);
	EXPECT_EQ(tp->ca_state, TCP_CA_LOSS);
	EXPECT_EQ(by_time(sk), (std::vector<u32>{at(1), at(2), at(3), at(0) + 100}));
	/* Its ACK: the lost ones after it go from the tree, in order, as cwnd lets them. */
	ack(at(1));
	out = take();
	ASSERT_GE(out.size(), 1u);
	for (size_t i = 0; i < out.size(); i++)
		EXPECT_EQ(out[i].seq, at(1 + u32(i)));
	EXPECT_EQ(ext(TCPEXT_SLOW_START_RETRANS), slow + out.size());
	EXPECT_EQ(ext(TCPEXT_RETRANS_FAIL), fails);
	ack(at(4));
	EXPECT_TRUE(tcp_retransmit_queue_empty(sk));
	EXPECT_TRUE(by_time(sk).empty());
	EXPECT_EQ(tp->out, 0u);
}

/* A SACKed segment leaves the send-time list (RACK has no more to learn of it); the hole's
 * fast retransmission moves it to the tail and counts it. */
TEST_F(TcpRecovery, SackedSegmentsLeaveTheSendTimeList)
{
	u32 fast = ext(TCPEXT_FAST_RETRANS);
	hole_resent();
	EXPECT_EQ(ext(TCPEXT_FAST_RETRANS), fast + 1);
	EXPECT_EQ(by_time(sk), (std::vector<u32>{at(5), at(1)}));
	using row = std::tuple<u32, u32, u8>;
	u8 resent = TCP_SACK_LOST | TCP_SACK_RETRANS;
	EXPECT_EQ(sent_buffers(sk),
		  (std::vector<row>{{at(1), 1, resent}, {at(2), 3, TCP_SACK_ACKED}, {at(5), 1, 0}}))
	    << "the SACKed run merged into one buffer";
	/* A block that extends the SACKs is walked from the highest-SACKed pointer; the cached one
	 * is not walked again. */
	ack(at(1), {{at(5), at(6)}, {at(2), at(5)}});
	EXPECT_EQ(tp->sacked, 4u);
	EXPECT_EQ(by_time(sk), (std::vector<u32>{at(1)}));
	/* A cumulative ACK into the aggregate takes its whole segments below the ACK. */
	ack(at(3) + 100, {{at(5), at(6)}});
	EXPECT_EQ(sent_buffers(sk), (std::vector<row>{{at(3), 3, TCP_SACK_ACKED}}))
	    << "the SACKed sixth joined the run first";
	EXPECT_EQ(tp->sacked, 3u);
	EXPECT_EQ(tp->out, 3u);
	EXPECT_TRUE(by_time(sk).empty());
	ack(at(6));
	EXPECT_TRUE(tcp_retransmit_queue_empty(sk));
	EXPECT_EQ(tp->out, 0u);
}

/* "tcp_retrans_collapse": a short lost segment goes again with the short segments after it
 * that fit in one MSS; off, it goes alone. */
TEST_F(TcpRecovery, RetransmissionCollapsesShortSegments)
{
	tcp_net(&init_net)->tcp_early_retrans = 0;
	for (int collapse : {1, 0}) {
		SCOPED_TRACE(collapse ? "collapse on" : "collapse off");
		tcp_net(&init_net)->tcp_retrans_collapse = collapse;
		connect();
		tp = tcp_sk(sk);
		tp->nagle_mode |= TCP_NAGLE_OFF;
		size_t sent_segs = 0;
		for (int i = 0; i < 3; i++) {
			ASSERT_EQ(write(100), 100);
			sent_segs += take().size();
		}
		ASSERT_EQ(sent_segs, 3u);
		EXPECT_EQ(tp->out, 3u);
		pass(tp->rto + 10);
		auto out = take();
		ASSERT_GE(out.size(), 1u);
		EXPECT_EQ(out[0].seq, isn + 1);
		EXPECT_EQ(out[0].len, collapse ? 300u : 100u);
		EXPECT_EQ(tp->out, collapse ? 1u : 3u);
		EXPECT_EQ(sent_buffers(sk).size(), collapse ? 1u : 3u);
		peer_ack = isn + 301;
		inject(PEER_ISN + 1, TCPHDR_ACK, {}, 0);
		EXPECT_EQ(tp->out, 0u);
		EXPECT_EQ(tp->lost + tp->retrans + tp->sacked, 0u);
		end_connection();
	}
	tcp_net(&init_net)->tcp_retrans_collapse = 1;
}

/* A retransmit queue far beyond the send buffer splits no buffer in its middle ("TCPWqueueTooBig"
 * counts); its first and last buffers still split. */
TEST_F(TcpRecovery, OversizedQueueSplitsNoMiddleBuffer)
{
	peer_wscale = 7;
	connect();
	tp = tcp_sk(sk);
	ack(at(0)); /* a scaled window: 8 MB */
	sk->sndbuf = 1 << 20;
	sk->userlocks |= SOCK_SNDBUF_LOCK;
	tp->cwnd = 400;
	for (int i = 0; i < 20 && sk->wmem_queued <= 2 * 131968 + 65536; i++) {
		std::vector<u8> data(20 * MSS, 0x5a);
		kvec v = {data.data(), data.size()};
		sock_message m = {};
		m.flags = SOCK_MSG_DONTWAIT;
		(void)kernel_sendmsg(s, &m, &v, 1, data.size());
		take();
	}
	ASSERT_GT(sk->wmem_queued, 2 * 131968);
	ASSERT_EQ(tcp_send_head(sk), nullptr);
	u32 buffers = u32(sent_buffers(sk).size()), out = tp->out;
	skbuff *mid = tcp_retransmit_queue_find(sk, at(10));
	ASSERT_NE(mid, nullptr);
	u32 too_big = ext(TCPEXT_WQUEUE_TOO_BIG);
	EXPECT_EQ(tcp_split_segment(sk, mid, 100), 0) << "within the send buffer's bound";
	sk->sndbuf = 4096;
	EXPECT_EQ(tcp_split_segment(sk, tcp_retransmit_queue_next(mid), 100), -ENOMEM);
	EXPECT_EQ(ext(TCPEXT_WQUEUE_TOO_BIG), too_big + 1);
	EXPECT_EQ(tcp_split_segment(sk, tcp_retransmit_queue_head(sk), 100), 0) << "the head";
	EXPECT_EQ(tcp_split_segment(sk, tcp_retransmit_queue_tail(sk), 100), 0) << "the tail";
	EXPECT_EQ(ext(TCPEXT_WQUEUE_TOO_BIG), too_big + 1);
	EXPECT_EQ(sent_buffers(sk).size(), buffers + 3);
	EXPECT_EQ(tp->out, out + 3);
	sk->sndbuf = 1 << 20;
	/* Everything acknowledged: the queue's pages go back before the next test. */
	ack(tp->snd_nxt);
	EXPECT_TRUE(tcp_retransmit_queue_empty(sk));
	EXPECT_EQ(sk->wmem_queued, 0);
}

void run_bottom_half_work();

/*
 * A retransmission while the copy of its buffer last handed to the device is still in the
 * device's queue is held back (-EBUSY, "TCPSpuriousRtxHostQueues", no "TCPRetransFail") and
 * the socket is throttled; the device letting go of that copy resumes the socket, which then
 * sends the lost segment.
 */
TEST_F(TcpRecovery, RetransmissionWaitsWhileItsCopyIsInTheHostQueue)
{
	tcp_net(&init_net)->tcp_early_retrans = 0;
	connect();
	tp = tcp_sk(sk);
	one_segment_buffers();
	take();
	/* This connection's frames the device holds, by sequence (other sockets' may pass). */
	auto held_frames = [&] {
		std::vector<std::pair<u32, skbuff *>> v;
		for (skbuff *f : sent) {
			const u8 *th = f->data + ETH_HLEN + 20;
			if (u16(th[0] << 8 | th[1]) == port)
				v.push_back({rd32(th + 4), f});
		}
		return v;
	};
	ASSERT_EQ(write(2 * MSS), int(2 * MSS));
	ASSERT_EQ(held_frames().size(), 2u) << "both copies held by the device";
	skbuff *head = tcp_retransmit_queue_head(sk);
	u32 fails = ext(TCPEXT_RETRANS_FAIL);
	pass(tp->rto + 10);
	EXPECT_EQ(held_frames().size(), 2u) << "nothing sent again";
	EXPECT_EQ(tp->ca_state, TCP_CA_LOSS);
	EXPECT_EQ(tp->retrans, 0u);
	EXPECT_EQ(ext(TCPEXT_RETRANS_FAIL), fails);
	EXPECT_TRUE(tp->deferred & TCP_DEFER_THROTTLED);
	u32 held = ext(TCPEXT_SPURIOUS_RTX_HOST_QUEUES);
	EXPECT_EQ(tcp_retransmit_one(sk, head, 1), -EBUSY);
	EXPECT_EQ(ext(TCPEXT_SPURIOUS_RTX_HOST_QUEUES), held + 1);

	/* The device lets go of the head's copy (the other stays): the socket resumes. */
	auto frames = held_frames();
	ASSERT_EQ(frames[0].first, at(0));
	sent.erase(std::find(sent.begin(), sent.end(), frames[0].second));
	skb_free_now(frames[0].second);
	EXPECT_EQ(tp->deferred & (TCP_DEFER_THROTTLED | TCP_DEFER_QUEUED), TCP_DEFER_QUEUED);
	EXPECT_FALSE(tcp_still_in_host_queue(sk, head));
	EXPECT_TRUE(tcp_still_in_host_queue(sk, tcp_retransmit_queue_next(head)));
	run_bottom_half_work();
	auto out = take();
	ASSERT_EQ(out.size(), 2u);
	EXPECT_EQ(out[0].seq, at(1)) << "the copy the device still held";
	EXPECT_EQ(out[1].seq, at(0)) << "the head, sent again";
	EXPECT_EQ(tp->retrans, 1u);
	EXPECT_EQ(ext(TCPEXT_RETRANS_FAIL), fails);
	ack(at(2));
	EXPECT_TRUE(tcp_retransmit_queue_empty(sk));
	EXPECT_EQ(tp->out, 0u);
}

/*
 * The pass over lost segments sends a lost buffer's segments as one large send: its quota is
 * the congestion window's room, capped by the large-send size (the device's segment count
 * here); what is longer is split there and the rest goes next.
 */
TEST_F(TcpRecovery, LostSegmentsGoAgainInLargeSends)
{
	tcp_net(&init_net)->tcp_early_retrans = 0;
	struct {
		u16 device_segs;
		u32 cwnd;
		std::vector<u32> counts; /* segments of the buffers after the time-out's one */
	} rows[] = {
	    {3, 20, {3, 3, 1}}, /* large sends of 3 */
	    {8, 20, {7}},       /* the whole buffer */
	    {8, 3, {2, 5}},     /* the window's room: 2 */
	};
	for (auto &r : rows) {
		SCOPED_TRACE(std::to_string(r.device_segs) + " segments a send, cwnd " +
			     std::to_string(r.cwnd));
		connect();
		tp = tcp_sk(sk);
		std::vector<u8> data(8 * MSS, 0x5a);
		kvec v = {data.data(), data.size()};
		sock_message m = {};
		tp->cwnd = 16;
		sk->gso_max_segs = 8;
		sk->gso_max_size = 65536;
		sk->route_caps |= NETIF_F_SG;
		inject(PEER_ISN + 1, TCPHDR_ACK, {}, 0, 0, 0); /* the data waits for the window */
		ASSERT_EQ(kernel_sendmsg(s, &m, &v, 1, data.size()), int(data.size()));
		inject(PEER_ISN + 1, TCPHDR_ACK, {}, 0);
		take();
		ASSERT_EQ(tp->out, 8u);
		pass(tp->rto + 10); /* everything lost; the head's first segment goes again */
		auto out = take();
		ASSERT_EQ(out.size(), 1u);
		EXPECT_EQ(out[0].seq, at(0));
		ASSERT_EQ(tp->lost, 8u);
		sk->gso_max_segs = r.device_segs;
		tp->cwnd = r.cwnd;
		u32 slow = ext(TCPEXT_SLOW_START_RETRANS);
		u32 resent = tcp_net(&init_net)->mib[TCPSTAT_RETRANS_SEGS];
		tcp_retransmit_lost(sk);
		take();
		std::vector<u32> counts;
		for (skbuff *x = tcp_retransmit_queue_next(tcp_retransmit_queue_head(sk)); x;
		     x = tcp_retransmit_queue_next(x))
			counts.push_back(tcp_seg_count(x));
		EXPECT_EQ(counts, r.counts);
		u32 went = std::min(7u, r.cwnd - 1);
		EXPECT_EQ(ext(TCPEXT_SLOW_START_RETRANS), slow + went);
		EXPECT_EQ(tcp_net(&init_net)->mib[TCPSTAT_RETRANS_SEGS], resent + went);
		EXPECT_EQ(tp->retrans, 1 + went);
		EXPECT_EQ(tp->out, 8u);
		EXPECT_TRUE(tcp_in_check_counts(sk));
		ack(at(8));
		EXPECT_EQ(tp->out, 0u);
		end_connection();
	}
}

/*
 * A sent buffer's segment count changing by a decrease: the segments out and the counts of its
 * marks follow; without SACK a decrease also shrinks the duplicates counted.
 */
TEST_F(TcpRecovery, InFlightCountsFollowASegmentCountChange)
{
	connect();
	tp = tcp_sk(sk);
	struct {
		bool sack;
		u8 marks;
		s32 decrease;
		u32 out, sacked, retrans, lost;
	} rows[] = {
	    {true, TCP_SACK_ACKED, 2, 8, 2, 3, 5},
	    {true, TCP_SACK_RETRANS | TCP_SACK_LOST, 1, 9, 4, 2, 4},
	    {true, TCP_SACK_LOST, -1, 11, 4, 3, 6}, /* a split: one more */
	    {true, 0, 20, 0, 4, 3, 5},              /* never below zero */
	    {false, 0, 2, 8, 2, 3, 5},              /* the duplicates shrink too */
	    {false, 0, -1, 11, 4, 3, 5},
	    {false, 0, 9, 1, 0, 3, 5},
	};
	skbuff *skb = __alloc_skb(0, GFP_KERNEL);
	ASSERT_NE(skb, nullptr);
	u16 flags = tp->peer_options.flags;
	for (auto &r : rows) {
		tp->peer_options.flags =
		    r.sack ? u16(flags | TCP_PEER_SACK_OK) : u16(flags & ~TCP_PEER_SACK_OK);
		tp->out = 10, tp->sacked = 4, tp->retrans = 3, tp->lost = 5;
		*tcp_cb(skb) = {};
		tcp_cb(skb)->sack_state = r.marks;
		tcp_adjust_in_flight_counts(sk, skb, r.decrease);
		EXPECT_EQ(std::make_tuple(tp->out, tp->sacked, tp->retrans, tp->lost),
			  std::make_tuple(r.out, r.sacked, r.retrans, r.lost))
		    << "sack " << r.sack << " marks " << int(r.marks) << " by " << r.decrease;
	}
	skb_free_now(skb);
	tp->peer_options.flags = flags;
	tp->out = tp->sacked = tp->retrans = tp->lost = 0;
}

/*
 * close() with nothing unsent when the FIN gets no buffer of its own (TCP memory pressure, or
 * the allocation failing): it joins the last buffer sent and takes its sequence number at
 * once; nothing leaves until the retransmission timer sends that buffer with the FIN.
 */
TEST_F(TcpRecovery, FinJoinsTheLastSentBufferWithoutMemory)
{
	tcp_net(&init_net)->tcp_early_retrans = 0;
	for (bool pressure : {true, false}) {
		SCOPED_TRACE(pressure ? "memory pressure" : "allocation failure");
		connect();
		tp = tcp_sk(sk);
		ASSERT_EQ(write(MSS), int(MSS));
		ASSERT_EQ(take().size(), 1u);
		skbuff *last = tcp_retransmit_queue_tail(sk);
		u32 nxt = tp->snd_nxt;
		if (pressure)
			tcp_memory_pressure_enter(sk);
		else
			host_slab_fail_after(0, 1);
		EXPECT_EQ(kernel_sock_shutdown(s, 1 /* SHUT_WR */), 0);
		host_slab_fail_after(0, 0);
		if (pressure)
			tcp_memory_pressure_leave(sk);
		EXPECT_TRUE(take().empty()) << "nothing sent now";
		EXPECT_EQ(sk->state, TCP_FIN_WAIT1);
		EXPECT_EQ(tp->snd_nxt, nxt + 1);
		EXPECT_EQ(tp->queued_seq, nxt + 1);
		EXPECT_EQ(tcp_retransmit_queue_tail(sk), last);
		EXPECT_EQ(tcp_cb(last)->end_seq, nxt + 1);
		EXPECT_EQ(tp->out, 1u);
		pass(tp->rto + 10);
		auto out = take();
		ASSERT_EQ(out.size(), 1u);
		EXPECT_EQ(out[0].seq, at(0));
		EXPECT_EQ(out[0].len, MSS);
		EXPECT_TRUE(out[0].flags & TCPHDR_FIN);
		ack(nxt + 1);
		EXPECT_EQ(sk->state, TCP_FIN_WAIT2);
		EXPECT_TRUE(tcp_retransmit_queue_empty(sk));
		end_connection();
	}
}

/* An acknowledgement stamp request stays with the piece of a split buffer that holds its key
 * byte. */
TEST_F(TcpRecovery, AckStampRequestFollowsItsKeyByte)
{
	connect();
	tp = tcp_sk(sk);
	inject(PEER_ISN + 1, TCPHDR_ACK, {}, 0, 0, 0); /* the data waits for the window */
	ASSERT_EQ(write(MSS), int(MSS));
	skbuff *skb = tcp_send_head(sk);
	ASSERT_NE(skb, nullptr);
	for (bool key_in_tail : {true, false}) {
		SCOPED_TRACE(key_in_tail ? "key in the tail" : "key in the head");
		tcp_cb(skb)->bits |= TCP_CB_TXSTAMP_ACK_SOCKET;
		skb_shinfo(skb)->tskey = key_in_tail ? tcp_cb(skb)->end_seq - 1 : tcp_cb(skb)->seq;
		ASSERT_EQ(tcp_split_segment(sk, skb, 100), 0);
		skbuff *tail = skb_peek_next(skb, &sk->write_queue);
		ASSERT_NE(tail, nullptr);
		EXPECT_EQ(tcp_cb(skb)->bits & TCP_CB_TXSTAMP_ACK,
			  key_in_tail ? 0 : TCP_CB_TXSTAMP_ACK_SOCKET);
		EXPECT_EQ(tcp_cb(tail)->bits & TCP_CB_TXSTAMP_ACK,
			  key_in_tail ? TCP_CB_TXSTAMP_ACK_SOCKET : 0);
		EXPECT_EQ(skb_shinfo(key_in_tail ? tail : skb)->tskey,
			  key_in_tail ? tcp_cb(tail)->end_seq - 1 : tcp_cb(skb)->seq);
		tcp_cb(skb)->bits = tcp_cb(tail)->bits = 0;
		skb = tail;
	}
}

/*
 * Repair mode's read of the send queue: what is still to be delivered, from the first
 * unacknowledged byte of the retransmit queue's head through the unsent buffers, in order,
 * left queued.
 */
TEST_F(TcpRecovery, RepairReadsWhatIsStillToBeDelivered)
{
	connect();
	tp = tcp_sk(sk);
	one_segment_buffers();
	tp->cwnd = 2;
	std::vector<u8> data(4 * MSS);
	for (size_t i = 0; i < data.size(); i++)
		data[i] = u8(i * 7 + i / 251);
	kvec v = {data.data(), data.size()};
	sock_message m = {};
	ASSERT_EQ(kernel_sendmsg(s, &m, &v, 1, data.size()), int(data.size()));
	take();
	ASSERT_NE(tcp_send_head(sk), nullptr) << "some of it unsent";
	ack(at(0) + 100);
	take();
	u32 queued = tp->queued_seq;
	tp->repair_mode = true;
	tp->repair_queue_sel = TCP_SEND_QUEUE;
	for (u32 len : {4 * MSS, 10u, MSS + 5}) {
		std::vector<u8> got(len + 1, 0);
		kvec r = {got.data(), got.size()};
		sock_message rm = {};
		u32 want = std::min(len + 1, queued - (at(0) + 100));
		ASSERT_EQ(
		    kernel_recvmsg(s, &rm, &r, 1, got.size(), SOCK_MSG_PEEK | SOCK_MSG_DONTWAIT),
		    int(want))
		    << len;
		EXPECT_TRUE(std::equal(got.begin(), got.begin() + want, data.begin() + 100)) << len;
	}
	EXPECT_EQ(tp->queued_seq, queued);
	EXPECT_NE(tcp_send_head(sk), nullptr);
	tp->repair_mode = false;
	tp->repair_queue_sel = TCP_NO_QUEUE;
}

/* A SYN sent again counts as a SYN retransmission. */
TEST_F(TcpPeer, SynSentAgainCounts)
{
	u32 syns = ext(TCPEXT_SYN_RETRANS), segs = tcp_net(&init_net)->mib[TCPSTAT_RETRANS_SEGS];
	connect_only();
	pass(HZ + 200); /* the timer wheel's slack a second ahead */
	auto out = take();
	ASSERT_EQ(out.size(), 1u);
	EXPECT_EQ(out[0].flags & TCPHDR_SYN, TCPHDR_SYN);
	EXPECT_EQ(out[0].seq, isn);
	EXPECT_EQ(ext(TCPEXT_SYN_RETRANS), syns + 1);
	EXPECT_EQ(tcp_net(&init_net)->mib[TCPSTAT_RETRANS_SEGS], segs + 1);
}

/* A SYN above the sequence of a TIME-WAIT connection takes its slot: the listener's answer
 * starts at the old SND.NXT + 65537. */
TEST_F(TcpPeer, SynInTimeWaitStartsPastTheOldSequence)
{
	/* A connection from HOST:8080 (a port no other test uses), closed by us first, ends in
	 * TIME-WAIT. */
	ASSERT_EQ(sock_create_kern(&init_net, SOCK_FAMILY_INET, SOCK_TYPE_STREAM, 0, &s), 0);
	sk = s->sk;
	sk->reuse = 1;
	sockaddr_inet at = {};
	at.family = SOCK_FAMILY_INET;
	at.addr = HOST;
	at.port = cpu_to_be16(8080);
	sock_address a = {};
	std::memcpy(&a, &at, sizeof(at));
	ASSERT_EQ(kernel_bind(s, &a, sizeof(at)), 0);
	sockaddr_inet to = {};
	to.family = SOCK_FAMILY_INET;
	to.addr = PEER;
	to.port = cpu_to_be16(PEER_PORT);
	EXPECT_EQ(kernel_connect(s, &to, sizeof(to), SOCK_CONNECT_NONBLOCK), -EINPROGRESS);
	port = 8080;
	auto syn = take();
	ASSERT_EQ(syn.size(), 1u);
	isn = syn[0].seq;
	inject(PEER_ISN, TCPHDR_SYN | TCPHDR_ACK, {TCPOPT_MSS, 4, 0x05, 0xb4}, 0);
	ASSERT_EQ(sk->state, TCP_ESTABLISHED);
	sock *old = sk;
	sock_hold(old);
	sock_release(s);
	s = nullptr;
	take();
	peer_ack = isn + 2;
	inject(PEER_ISN + 1, TCPHDR_ACK | TCPHDR_FIN, {}, 0);
	/* The socket is closed; a TIME-WAIT record holds its four-tuple. */
	ASSERT_EQ(old->state, TCP_CLOSE);
	u32 old_nxt = tcp_sk(old)->snd_nxt;
	sock_put(old);
	sock *tw = inet_established_lookup(&init_net, PEER, cpu_to_be16(PEER_PORT), HOST,
					   cpu_to_be16(8080), 0, 0);
	ASSERT_NE(tw, nullptr);
	EXPECT_EQ(tw->state, TCP_TIME_WAIT);
	EXPECT_EQ(tcp_tw(tw)->snd_nxt, old_nxt);
	inet_tw_put(tcp_tw(tw));
	take();
	/* A listener on the same port; the peer's new SYN from the same port. */
	socket *l = nullptr;
	ASSERT_EQ(sock_create_kern(&init_net, SOCK_FAMILY_INET, SOCK_TYPE_STREAM, 0, &l), 0);
	l->sk->reuse = 1;
	ASSERT_EQ(kernel_bind(l, &a, sizeof(at)), 0);
	ASSERT_EQ(l->ops->listen(l, 4), 0);
	peer_ack = 0;
	inject(PEER_ISN + 100000, TCPHDR_SYN, {TCPOPT_MSS, 4, 0x05, 0xb4}, 0);
	auto got = take();
	ASSERT_EQ(got.size(), 1u);
	EXPECT_EQ(got[0].flags & (TCPHDR_SYN | TCPHDR_ACK), TCPHDR_SYN | TCPHDR_ACK);
	EXPECT_EQ(got[0].seq, old_nxt + 65537);
	sock_release(l);
}

/*
 * TIME-WAIT records: an orphan whose FIN was acknowledged waits in a record
 * (FIN-WAIT-2, at least 3.5 RTO, "TWKilled"), which takes the peer's FIN
 * (ACKed, 60 s more), answers out-of-window segments at most once per
 * "tcp_invalid_ratelimit", ignores a reset under "tcp_rfc1337" and goes on
 * one without it; new data after the half-close draws a reset; with
 * "tcp_max_tw_buckets" 0 there is no record ("TCPTimeWaitOverflow"), and a
 * record ends with its timer.
 */
TEST_F(TcpPeer, TimeWaitRecordAnswersLateSegments)
{
	auto find = [&]() -> tw_sock * {
		sock *o = inet_established_lookup(&init_net, PEER, cpu_to_be16(PEER_PORT), HOST,
						  cpu_to_be16(port), 0, 0);
		if (!o)
			return nullptr;
		EXPECT_EQ(o->state, TCP_TIME_WAIT);
		tw_sock *tw = tcp_tw(o);
		inet_tw_put(tw); /* the test's lookups only look */
		return tw;
	};
	/* Closes the connection first; the peer acknowledges the FIN (with its own when fin). */
	auto active_close = [&](bool fin) {
		tcp_sk(sk)->fin_wait2_time = 100;
		sock *old = sk;
		sock_hold(old);
		sock_release(s);
		s = nullptr;
		auto out = take();
		ASSERT_EQ(out.size(), 1u);
		EXPECT_TRUE(out[0].flags & TCPHDR_FIN);
		peer_ack = isn + 2;
		inject(PEER_ISN + 1, u8(TCPHDR_ACK | (fin ? TCPHDR_FIN : 0)), {}, 0);
		EXPECT_EQ(old->state, TCP_CLOSE);
		u32 rto = tcp_sk(old)->rto;
		sock_put(old);
		if (!fin) {
			tw_sock *tw = find();
			ASSERT_NE(tw, nullptr);
			EXPECT_EQ(tw->substate, TCP_FIN_WAIT2);
			EXPECT_EQ(tw->timer.expires - jiffies, rto * 4 - rto / 2) << "3.5 RTO";
		}
	};
	tcp_net_state *ts = tcp_net(&init_net);
	connect(false);
	u32 killed = ext(TCPEXT_TW_KILLED), tw_count = ext(TCPEXT_TW);
	active_close(false);
	EXPECT_EQ(ext(TCPEXT_TW_KILLED), killed + 1);
	EXPECT_EQ(ext(TCPEXT_TW), tw_count);
	/* The peer's FIN: ACKed from the record, which now waits 60 s. */
	inject(PEER_ISN + 1, TCPHDR_ACK | TCPHDR_FIN, {}, 0);
	auto got = take();
	ASSERT_EQ(got.size(), 1u);
	EXPECT_EQ(got[0].flags, TCPHDR_ACK);
	EXPECT_EQ(got[0].seq, isn + 2);
	EXPECT_EQ(got[0].ack, PEER_ISN + 2);
	EXPECT_TRUE(got[0].from_control) << "the record has no socket to send from";
	EXPECT_TRUE(got[0].df) << "the control socket always sets DF";
	EXPECT_TRUE(got[0].opts.empty()) << "no timestamps on this connection";
	tw_sock *tw = find();
	ASSERT_NE(tw, nullptr);
	EXPECT_EQ(tw->substate, TCP_TIME_WAIT);
	EXPECT_EQ(tw->timer.expires - jiffies, 60000ul);
	/* Out of window: an ACK, then nothing within the limit, then an ACK again. */
	u32 skipped = ext(TCPEXT_ACK_SKIPPED_TIME_WAIT);
	inject(PEER_ISN - 1000, TCPHDR_ACK, {}, 10);
	EXPECT_EQ(take().size(), 1u);
	inject(PEER_ISN - 1000, TCPHDR_ACK, {}, 10);
	EXPECT_EQ(take().size(), 0u);
	EXPECT_EQ(ext(TCPEXT_ACK_SKIPPED_TIME_WAIT), skipped + 1);
	pass(u32(ts->tcp_invalid_ratelimit));
	inject(PEER_ISN - 1000, TCPHDR_ACK, {}, 10);
	EXPECT_EQ(take().size(), 1u);
	/* A reset at RCV.NXT: ignored under RFC 1337, the end of the record without it. */
	ts->tcp_rfc1337 = 1;
	inject(PEER_ISN + 2, TCPHDR_RST, {}, 0);
	EXPECT_NE(find(), nullptr);
	ts->tcp_rfc1337 = 0;
	inject(PEER_ISN + 2, TCPHDR_RST, {}, 0);
	EXPECT_EQ(find(), nullptr);
	EXPECT_EQ(take().size(), 0u) << "never a reply to a reset";

	/* New data after the half-close, to a record in FIN-WAIT-2: a reset, and it goes. */
	peer_ack = 0;
	connect(false);
	active_close(false);
	inject(PEER_ISN + 1, TCPHDR_ACK, {}, 10);
	got = take();
	ASSERT_EQ(got.size(), 1u);
	EXPECT_TRUE(got[0].flags & TCPHDR_RST);
	EXPECT_TRUE(got[0].from_control);
	EXPECT_TRUE(got[0].df);
	EXPECT_EQ(find(), nullptr);

	/* With timestamps, the record's ACK echoes the TSval of the peer's FIN (a retransmitted
	 * FIN is old and leaves the recorded value). */
	peer_ack = 0;
	connect(false, true);
	{
		auto stamped = [&](u8 tsval) {
			return std::vector<u8>{
			    TCPOPT_NOP, TCPOPT_NOP, TCPOPT_TIMESTAMP, 10, 0, 0, 0, tsval, 0, 0,
			    0,          0};
		};
		sock *old = sk;
		sock_hold(old);
		sock_release(s);
		s = nullptr;
		EXPECT_EQ(take().size(), 1u) << "the FIN";
		peer_ack = isn + 2;
		inject(PEER_ISN + 1, TCPHDR_ACK | TCPHDR_FIN, stamped(7), 0);
		sock_put(old);
		take();
		ASSERT_NE(find(), nullptr);
		inject(PEER_ISN + 1, TCPHDR_ACK | TCPHDR_FIN, stamped(8), 0);
		got = take();
		ASSERT_EQ(got.size(), 1u);
		EXPECT_TRUE(got[0].from_control);
		ASSERT_EQ(got[0].opts.size(), 12u);
		EXPECT_EQ(got[0].opts[2], TCPOPT_TIMESTAMP);
		EXPECT_EQ(rd32(got[0].opts.data() + 8), 7u) << "TSecr";
	}

	/* No room for records: the connection closes at once. */
	int max = ts->tcp_max_tw_buckets;
	ts->tcp_max_tw_buckets = 0;
	u32 overflow = ext(TCPEXT_TIME_WAIT_OVERFLOW);
	peer_ack = 0;
	connect(false);
	active_close(true);
	EXPECT_EQ(ext(TCPEXT_TIME_WAIT_OVERFLOW), overflow + 1);
	EXPECT_EQ(find(), nullptr);
	ts->tcp_max_tw_buckets = max;

	/* A record from TIME-WAIT proper ("TW") ends with its 60 s timer, its port free. */
	peer_ack = 0;
	connect(false);
	tw_count = ext(TCPEXT_TW);
	active_close(true);
	EXPECT_EQ(ext(TCPEXT_TW), tw_count + 1);
	EXPECT_NE(find(), nullptr);
	pass(59000);
	EXPECT_NE(find(), nullptr);
	pass(9000); /* the timer wheel's slack at 60 s is within an eighth */
	EXPECT_EQ(find(), nullptr);
	EXPECT_EQ(atomic_read(&ts->tw_control.count), 1);
	peer_ack = 0;
}

/*
 * Simultaneous open: a SYN crossing ours puts the connection in SYN-RECV and
 * our SYN goes again with an ACK; the peer's SYN-ACK completes it. The
 * crossing SYN's ACE field picks the ECN mode we offered: 7 Accurate (the
 * SYN-ACK reflects its Not-ECT and carries the option), 3 classic.
 */
TEST_F(TcpPeer, SimultaneousOpen)
{
	const std::vector<u8> mss = {TCPOPT_MSS, 4, 0x05, 0xb4};
	connect_only();
	inject(PEER_ISN, TCPHDR_SYN, mss, 0);
	EXPECT_EQ(sk->state, TCP_SYN_RECV);
	auto out = take();
	ASSERT_EQ(out.size(), 1u);
	EXPECT_EQ(out[0].flags, TCPHDR_SYN | TCPHDR_ACK);
	EXPECT_EQ(out[0].seq, isn);
	EXPECT_EQ(out[0].ack, PEER_ISN + 1);
	inject(PEER_ISN, TCPHDR_SYN | TCPHDR_ACK, mss, 0);
	EXPECT_EQ(sk->state, TCP_ESTABLISHED);
	take();
	inject(PEER_ISN + 1, TCPHDR_ACK, {}, 100);
	EXPECT_EQ(readable(), 100u);
	sock_release(s);
	s = nullptr;
	pass(200);
	take();

	const struct {
		u8 syn_flags;
		bool ae;
		u8 mode;
	} rows[] = {
	    {TCPHDR_SYN | TCPHDR_ECE | TCPHDR_CWR, true, TCP_ECN_MODE_ACCECN},
	    {TCPHDR_SYN | TCPHDR_ECE | TCPHDR_CWR, false, TCP_ECN_OK},
	};
	for (const auto &r : rows) {
		tcp_net(&init_net)->tcp_ecn = 3;
		connect_only();
		tcp_net(&init_net)->tcp_ecn = 2;
		peer_ae = r.ae;
		inject(PEER_ISN, r.syn_flags, mss, 0);
		peer_ae = false;
		EXPECT_EQ(tcp_sk(sk)->ecn_state & TCP_ECN_MODE_MASK, r.mode) << int(r.ae);
		out = take();
		ASSERT_EQ(out.size(), 1u);
		if (r.mode == TCP_ECN_MODE_ACCECN) {
			/* ACE 2 reflects the SYN's Not-ECT; the fixed counts follow the MSS. */
			EXPECT_EQ(out[0].flags & (TCPHDR_ECE | TCPHDR_CWR), TCPHDR_CWR);
			EXPECT_FALSE(out[0].ae);
			ASSERT_GE(out[0].opts.size(), 6u);
			EXPECT_EQ(out[0].opts[4], TCPOPT_ACCECN1);
		} else {
			EXPECT_EQ(out[0].flags & (TCPHDR_ECE | TCPHDR_CWR), TCPHDR_ECE);
		}
		sock_release(s);
		s = nullptr;
		pass(200);
		take();
	}
}

/* The metrics cache: a connection that measured 100 ms and ended in LAST-ACK leaves its RTT; the
 * next connection to the peer, measuring almost nothing, starts from RTO = t + max(2t, 200). */
TEST_F(TcpPeer, SavedRttGivesTheNextConnectionsRto)
{
	metrics_flush(&init_net);
	connect_only();
	pass(100);
	inject(PEER_ISN, TCPHDR_SYN | TCPHDR_ACK, {TCPOPT_MSS, 4, 0x05, 0xb4}, 0);
	ASSERT_EQ(sk->state, TCP_ESTABLISHED);
	EXPECT_EQ(tcp_sk(sk)->srtt, 800000u) << "100 ms in µs x 8";
	take();
	/* The peer closes first; our FIN's ACK ends LAST-ACK and saves SRTT as it is. */
	inject(PEER_ISN + 1, TCPHDR_ACK | TCPHDR_FIN, {}, 0);
	EXPECT_EQ(sk->state, TCP_CLOSE_WAIT);
	u32 fin_end = tcp_sk(sk)->snd_nxt + 1;
	sock_release(s);
	s = nullptr;
	take();
	pass(100); /* the FIN's RTT keeps SRTT at 100 ms */
	peer_ack = fin_end;
	inject(PEER_ISN + 2, TCPHDR_ACK, {}, 0);
	rcu_read_lock();
	tcp_metrics_entry *e = metrics_lookup_addrs(&init_net, HOST, PEER, nullptr, false);
	ASSERT_NE(e, nullptr);
	EXPECT_EQ(metrics_value(e, 0), 800000u);
	rcu_read_unlock();
	peer_ack = 0;
	pass(10);
	take();
	connect();
	EXPECT_LT(tcp_sk(sk)->srtt, 800000u);
	EXPECT_EQ(tcp_sk(sk)->rto, 300u) << "100 + max(200, 200)";
	metrics_flush(&init_net);
}

/* A bucket holds six entries: a seventh remote address reuses the oldest in place. */
TEST_F(TcpPeer, SeventhEntryOfABucketReusesTheOldest)
{
	metrics_flush(&init_net);
	u32 buckets = metrics_bucket_count();
	u32 bits = 0;
	while ((1u << bits) < buckets)
		bits++;
	auto bucket = [&](u32 a) {
		return bits ? ((a ^ net_hash_mix(&init_net)) * 0x61C88647u) >> (32 - bits) : 0;
	};
	/* Seven remote addresses of one bucket (the hash takes the address as stored). */
	std::vector<be32> peers;
	u32 want = ~0u;
	for (u32 host = 1; peers.size() < 7 && host < (1u << 24); host++) {
		be32 a = cpu_to_be32(0x0b000000 | host);
		u32 raw;
		std::memcpy(&raw, &a, 4);
		if (want == ~0u)
			want = bucket(raw);
		if (bucket(raw) == want)
			peers.push_back(a);
	}
	ASSERT_EQ(peers.size(), 7u);
	rcu_read_lock();
	std::vector<tcp_metrics_entry *> made;
	for (u32 i = 0; i < 6; i++) {
		made.push_back(metrics_lookup_addrs(&init_net, HOST, peers[i], nullptr, true));
		ASSERT_NE(made.back(), nullptr);
		jiffies = jiffies + 1; /* each one younger than the last */
	}
	/* The oldest is the first made; the seventh takes its place. */
	tcp_metrics_entry *seventh = metrics_lookup_addrs(&init_net, HOST, peers[6], nullptr, true);
	EXPECT_EQ(seventh, made[0]);
	EXPECT_EQ(metrics_lookup_addrs(&init_net, HOST, peers[0], nullptr, false), nullptr);
	for (u32 i = 1; i < 6; i++)
		EXPECT_EQ(metrics_lookup_addrs(&init_net, HOST, peers[i], nullptr, false), made[i]);
	rcu_read_unlock();
	metrics_flush(&init_net);
}

/* Counts that disagree with the queue are warned of once; the scoreboard starts over. */
TEST_F(TcpRecovery, InconsistentCountsWarnOnceAndGoOn)
{
	hole_resent();
	unsigned warnings = warn_count_read();
	tp->lost = tp->out + 1;
	ack(at(1), {{at(2), at(5)}});
	EXPECT_EQ(warn_count_read(), warnings + 1);
	EXPECT_EQ(tp->lost, 0u);
	EXPECT_EQ(tp->sacked, 0u);
	tp->sacked = tp->out + 1;
	ack(at(1), {{at(2), at(5)}});
	EXPECT_EQ(warn_count_read(), warnings + 1) << "once";
	/* The connection goes on: everything is acknowledged and the queue empties. */
	ack(at(6));
	EXPECT_EQ(tp->out, 0u);
	EXPECT_EQ(tp->snd_una, at(6));
}

} // namespace

namespace
{

/*
 * Classic ECN with "tcp_ecn" 1: the SYN asks, the peer's ECE answer agrees;
 * CE on data is echoed with ECE until CWR, and the ECE of an ACK makes the
 * sender reduce (CWR) and mark its next data with CWR.
 */
TEST_F(TcpRecovery, ClassicEcnEchoesCeUntilCwr)
{
	tcp_net(&init_net)->tcp_ecn = 1;
	connect_only();
	tcp_net(&init_net)->tcp_ecn = 2;
	tp = tcp_sk(sk);
	EXPECT_EQ(syn_flags, TCPHDR_SYN | TCPHDR_ECE | TCPHDR_CWR);
	inject(PEER_ISN, TCPHDR_SYN | TCPHDR_ACK | TCPHDR_ECE, {TCPOPT_MSS, 4, 0x05, 0xb4}, 0);
	ASSERT_EQ(sk->state, TCP_ESTABLISHED);
	EXPECT_EQ(tp->ecn_state & TCP_ECN_OK, TCP_ECN_OK);
	take();
	/* Two CE-marked segments: each is answered at once, with ECE. */
	tp->ack_quick = 0;
	peer_tos = INET_ECN_CE;
	u32 seq = PEER_ISN + 1;
	for (int i = 0; i < 2; i++, seq += 100) {
		inject(seq, TCPHDR_ACK, {}, 100);
		auto out = take();
		ASSERT_EQ(out.size(), 1u) << "segment " << i;
		EXPECT_TRUE(out[0].flags & TCPHDR_ECE);
	}
	/* The echo lasts without CE, until a segment with CWR. */
	peer_tos = INET_ECN_ECT_0;
	inject(seq, TCPHDR_ACK, {}, 100);
	seq += 100;
	pass(300);
	auto out = take();
	ASSERT_GE(out.size(), 1u);
	EXPECT_TRUE(out.back().flags & TCPHDR_ECE);
	inject(seq, TCPHDR_ACK | TCPHDR_CWR, {}, 100);
	seq += 100;
	pass(300);
	out = take();
	ASSERT_GE(out.size(), 1u);
	EXPECT_FALSE(out.back().flags & TCPHDR_ECE);
	/* The sender side: ECE on an ACK of new data reduces once, and CWR goes with data. */
	peer_tos = 0;
	peer_next = seq;
	ASSERT_EQ(write(4 * MSS), int(4 * MSS));
	ASSERT_EQ(take().size(), 4u);
	ack(at(1), {}, TCPHDR_ECE);
	EXPECT_EQ(tp->ca_state, TCP_CA_CWR);
	EXPECT_EQ(tp->ssthresh, 7u);
	ack(at(2), {}, TCPHDR_ECE);
	EXPECT_EQ(tp->ssthresh, 7u) << "one reduction a window";
	ASSERT_EQ(write(MSS), int(MSS));
	ack(at(3));
	out = take();
	ASSERT_GE(out.size(), 1u);
	EXPECT_TRUE(out[0].flags & TCPHDR_CWR);
	ack(tp->snd_nxt);
	EXPECT_EQ(tp->ca_state, TCP_CA_OPEN);
}

/*
 * Early demultiplexing: once an established connection has received a
 * segment, a new segment of its four-tuple not yet routed is attached to it
 * with the cached input route; another four-tuple attaches nothing. The attached segment is then
 * taken by that connection.
 */
TEST_F(TcpPeer, EarlyDemuxAttachesTheConnectionAndItsRoute)
{
	connect();
	tcp_sock *tp = tcp_sk(sk);
	data(PEER_ISN + 1, 100);
	ASSERT_NE(tp->rx_dst, nullptr) << "the input route is cached";
	auto segment = [&](u16 from_port) {
		std::vector<u8> b(40, 0);
		ip_header(b.data(), 20, IPPROTO_TCP, PEER, HOST);
		u8 *th = b.data() + 20;
		th[0] = u8(from_port >> 8), th[1] = u8(from_port);
		th[2] = u8(port >> 8), th[3] = u8(port);
		th[12] = 5 << 4;
		skbuff *skb = __alloc_skb(u32(b.size()) + 64, GFP_KERNEL);
		skb_reserve(skb, 64);
		std::memcpy(skb_put(skb, u32(b.size())), b.data(), b.size());
		skb->dev = dev;
		skb->pkt_type = SKB_PKT_HOST;
		skb_reset_network_header(skb);
		return skb;
	};
	skbuff *skb = segment(PEER_PORT);
	EXPECT_EQ(tcp4_early_demux(skb), 0u);
	EXPECT_EQ(skb->sk, sk);
	EXPECT_TRUE(skb_sk_is_prefetched(skb));
	EXPECT_EQ(skb_dst(skb), tp->rx_dst);
	skb_free_now(skb);
	skb = segment(PEER_PORT + 1);
	EXPECT_EQ(tcp4_early_demux(skb), 0u);
	EXPECT_EQ(skb->sk, nullptr);
	EXPECT_EQ(skb_dst(skb), nullptr);
	skb_free_now(skb);
	/* Through the receive path: the attached connection takes the data. */
	u32 before = tp->rcv_nxt;
	data(PEER_ISN + 101, 100);
	EXPECT_EQ(tp->rcv_nxt, before + 100);
}

/*
 * The Fast Open check at close: a connection whose Fast Open SYN got only
 * an out-of-order FIN back (no data) disables active Fast Open; one that
 * received data after a disabled period clears the count again.
 */
TEST_F(TcpPeer, FastOpenCheckAtClose)
{
	tcp_net_state *ts = tcp_net(&init_net);
	int old_timeout = ts->tcp_fastopen_blackhole_timeout;
	ts->tcp_fastopen_blackhole_timeout = 3600;
	ts->tfo_blackhole_count = 0;
	connect();
	tcp_sock *tp = tcp_sk(sk);
	tp->syn_sent_fastopen = true;
	inject(PEER_ISN + 1 + 500, TCPHDR_ACK | TCPHDR_FIN, {}, 0);
	ASSERT_FALSE(RB_EMPTY_ROOT(&tp->ooo_queue));
	tfo_ofo_check(sk);
	EXPECT_EQ(ts->tfo_blackhole_count, 1u) << "a lone FIN: disabled";
	/* Data arrives after the disabled period (the check bit set): the count goes. */
	tp->syn_fastopen_probe = true;
	data(PEER_ISN + 1, 100);
	tfo_ofo_check(sk);
	EXPECT_EQ(ts->tfo_blackhole_count, 0u) << "data came: the path works";
	/* A connection that did not use Fast Open changes nothing. */
	ts->tfo_blackhole_count = 2;
	tp->syn_sent_fastopen = false;
	tfo_ofo_check(sk);
	EXPECT_EQ(ts->tfo_blackhole_count, 2u);
	ts->tfo_blackhole_count = 0;
	ts->tcp_fastopen_blackhole_timeout = old_timeout;
}

/*
 * Receive-window growth: an in-order segment of at least 128 bytes raises the threshold the
 * window may grow to (by at least twice its length, never past the clamp); a smaller one, or a
 * threshold at the clamp, leaves it. Out of order, SACK lets it grow too.
 */
TEST_F(TcpPeer, WindowThresholdGrowsWithWellSizedSegments)
{
	connect();
	tcp_sock *tp = tcp_sk(sk);
	const struct {
		const char *what;
		u32 len;
		bool in_order;
		u32 limit; /* the threshold before */
		bool grows;
	} cases[] = {
	    {"1000 bytes in order", 1000, true, 10000, true},
	    {"100 bytes in order", 100, true, 10000, false},
	    {"1000 bytes with the threshold at the clamp", 1000, true, 0, false},
	    {"1000 bytes out of order with SACK", 1000, false, 10000, true},
	};
	u32 seq = PEER_ISN + 1;
	for (auto &c : cases) {
		tp->rcv_window_limit = c.limit ? c.limit : tp->rcv_window_clamp;
		u32 before = tp->rcv_window_limit;
		data(c.in_order ? seq : seq + 5000, c.len);
		if (c.in_order)
			seq += c.len;
		if (c.grows) {
			EXPECT_GE(tp->rcv_window_limit, before + 2 * c.len) << c.what;
			EXPECT_LE(tp->rcv_window_limit, tp->rcv_window_clamp) << c.what;
		} else {
			EXPECT_EQ(tp->rcv_window_limit, before) << c.what;
		}
		pass(300);
		take();
	}
}

/*
 * Short of receive memory, the queues are collapsed before anything is dropped: 100-byte
 * segments (each in a buffer far larger than its data) queued in order and, past a hole, out of
 * order, are copied into compact buffers ("TCPRcvCollapsed"); the reader then gets every byte
 * in order, and the hole's filling brings the out-of-order data over intact.
 */
TEST_F(TcpPeer, CollapsingMakesRoomBeforeDropping)
{
	rcvbuf = 32768;
	connect();
	tcp_sock *tp = tcp_sk(sk);
	u32 collapsed = ext(TCPEXT_RCV_COLLAPSED), pruned = ext(TCPEXT_OFO_PRUNED);
	const u32 first = PEER_ISN + 1;
	/* Half the window in order, then a 100-byte hole and the rest beyond it. */
	u32 window = tcp_in_receive_window(tp);
	u32 n = window / 100;
	ASSERT_GT(n, 20u);
	u32 hole = first + (n / 2) * 100;
	for (u32 i = 0; i < n; i++) {
		u32 seq = first + i * 100;
		if (seq != hole)
			data(seq, 100);
		pass(1);
		take();
	}
	EXPECT_GT(ext(TCPEXT_RCV_COLLAPSED), collapsed)
	    << "memory " << atomic_read(&sk->rmem_alloc);
	EXPECT_EQ(ext(TCPEXT_OFO_PRUNED), pruned) << "nothing out of order dropped";
	EXPECT_LE(atomic_read(&sk->rmem_alloc), sk->rcvbuf);
	data(hole, 100);
	u32 got = tp->rcv_nxt - first;
	EXPECT_EQ(got, n * 100) << "every segment queued";
	/* Each byte is the low byte of its sequence number (the fake peer's fill). */
	std::vector<u8> bytes(got);
	kvec r = {bytes.data(), got};
	sock_message m = {};
	ASSERT_EQ(kernel_recvmsg(s, &m, &r, 1, got, SOCK_MSG_DONTWAIT), int(got));
	for (u32 i = 0; i < got; i++)
		ASSERT_EQ(bytes[i], u8(first + i)) << "byte " << i;
}

/*
 * Receive memory already over the buffer (lowered below what is queued, inside the window
 * offered): the next segment's pruning raises a buffer the user did not fix to the memory in
 * use; a fixed one stays and the window threshold drops to two segments.
 */
TEST_F(TcpPeer, PruningOverTheBufferRaisesItOrStopsTheWindow)
{
	for (bool fixed : {false, true}) {
		connect();
		tcp_sock *tp = tcp_sk(sk);
		data(PEER_ISN + 1, 1000);
		sk->rcvbuf = 1024;
		if (fixed)
			sk->userlocks |= SOCK_RCVBUF_LOCK;
		int used = atomic_read(&sk->rmem_alloc);
		ASSERT_GT(used, 1024) << "fixed " << fixed;
		data(PEER_ISN + 1001, 1000);
		if (fixed) {
			EXPECT_EQ(sk->rcvbuf, 1024);
			EXPECT_EQ(tp->rcv_window_limit, 2u * tp->advmss);
		} else {
			EXPECT_GE(sk->rcvbuf, used);
		}
		sock_release(s);
		s = nullptr;
		pass(200);
		take();
	}
}

/*
 * In-order segments small enough for the room behind the receive queue's last buffer are
 * appended to it ("TCPRcvCoalesce"): one buffer holds both, and the reader gets every byte. A
 * segment larger than the room left gets a buffer of its own.
 */
TEST_F(TcpPeer, SmallInOrderSegmentsShareTheTailBuffer)
{
	connect();
	u32 coalesced = ext(TCPEXT_RCV_COALESCE);
	const u32 first = PEER_ISN + 1;
	data(first, 20);
	skbuff *tail = skb_peek_tail(&sk->receive_queue);
	ASSERT_NE(tail, nullptr);
	u32 room = skb_tailroom(tail);
	ASSERT_GE(room, 1u) << "the fake device's buffers have room behind their data";
	data(first + 20, room);
	EXPECT_EQ(ext(TCPEXT_RCV_COALESCE), coalesced + 1);
	EXPECT_EQ(skb_queue_len(&sk->receive_queue), 1u);
	EXPECT_EQ(tcp_cb(tail)->end_seq, first + 20 + room);
	/* Larger than the room left: a buffer of its own. */
	u32 big = skb_tailroom(tail) + 1;
	data(first + 20 + room, big);
	EXPECT_EQ(skb_queue_len(&sk->receive_queue), 2u);
	EXPECT_EQ(ext(TCPEXT_RCV_COALESCE), coalesced + 1);
	u32 got = 20 + room + big;
	EXPECT_EQ(tcp_sk(sk)->rcv_nxt, first + got);
	expect_bytes_from(first, got);
}

/*
 * The SYN-ACK's window bounds the connecting side's MSS by half, as the
 * listener's child is bounded by the SYN's: a window that cannot hold one
 * segment would leave the sender waiting for a probe.
 */
TEST_F(TcpPeer, SynAckWindowBoundsTheMss)
{
	u32 mtu = dev->mtu;
	dev->mtu = 65535;
	connect_only();
	inject(PEER_ISN, TCPHDR_SYN | TCPHDR_ACK, {TCPOPT_MSS, 4, 0xff, 0x00}, 0, 0, 20000);
	ASSERT_EQ(sk->state, TCP_ESTABLISHED);
	EXPECT_EQ(tcp_sk(sk)->peer_window_max, 20000u);
	EXPECT_EQ(tcp_sk(sk)->mss_cache, 10000u);
	take();
	dev->mtu = mtu;
}

/*
 * Segments that arrive while the user holds the socket wait on its backlog;
 * one that continues the backlog's tail with the same header (flags, DS
 * field, options) joins it, taking the later ACK's window. A gap, another
 * DS field or other options keep a buffer of their own, and the reader sees
 * every byte in order once the socket is released.
 */
TEST_F(TcpPeer, BacklogJoinsSegmentsThatContinueItsTail)
{
	connect();
	const u32 first = PEER_ISN + 1;
	u32 joined = ext(TCPEXT_BACKLOG_COALESCE);
	lock_sock_nested(sk, 0);
	data(first, 20);
	skbuff *tail = sk->backlog.tail;
	ASSERT_NE(tail, nullptr);
	u32 len = 20, truesize = sk->backlog.len;
	u32 room = skb_tailroom(tail);
	ASSERT_GE(room, 1u) << "the fake device's buffers have room behind their data";
	inject(first + len, TCPHDR_ACK | TCPHDR_PSH, {}, room, u8(first + len), 5000);
	len += room;
	EXPECT_EQ(ext(TCPEXT_BACKLOG_COALESCE), joined + 1);
	EXPECT_EQ(sk->backlog.head, tail);
	EXPECT_EQ(sk->backlog.tail, tail);
	EXPECT_EQ(tcp_cb(tail)->end_seq, first + len);
	EXPECT_EQ(skb_shinfo(tail)->gso_segs, 2);
	EXPECT_EQ(skb_shinfo(tail)->gso_size, room > 20 ? room : 20);
	EXPECT_EQ(sk->backlog.len, truesize) << "the tail's room took the bytes";
	auto *th = reinterpret_cast<const tcp_header *>(tail->data);
	EXPECT_EQ(be16_to_cpu(th->window), 5000);
	EXPECT_TRUE(th->flags & TCPHDR_PSH);
	struct {
		const char *what;
		u32 gap;
		u8 tos;
		std::vector<u8> opts;
	} apart[] = {
	    {"a gap before it", 10, 0, {}},
	    {"another DS field", 0, 0x10, {}},
	    {"other options", 0, 0x10, {TCPOPT_NOP, TCPOPT_NOP, TCPOPT_NOP, TCPOPT_NOP}},
	};
	u32 at = first + len, buffers = 1;
	for (auto &c : apart) {
		peer_tos = c.tos;
		inject(at + c.gap, TCPHDR_ACK, c.opts, 10, u8(at + c.gap));
		peer_tos = 0;
		buffers++;
		u32 n = 0;
		for (skbuff *b = sk->backlog.head; b; b = b->next)
			n++;
		EXPECT_EQ(n, buffers) << c.what;
		EXPECT_EQ(ext(TCPEXT_BACKLOG_COALESCE), joined + 1) << c.what;
		at += c.gap + 10;
	}
	release_sock(sk);
	/* The segment past the gap waits out of order: the rest is readable in order. */
	EXPECT_EQ(readable(), len);
	expect_bytes_from(first, len);
}

/*
 * An out-of-order segment that starts where the highest out-of-order
 * buffer ends joins it (one tree node, one SACK block growing); one past a
 * gap gets a node of its own. Filling the hole hands all of it over in
 * order.
 */
TEST_F(TcpPeer, OutOfOrderTailJoinsTheNextSegment)
{
	connect();
	tcp_sock *tp = tcp_sk(sk);
	const u32 first = PEER_ISN + 1, hole = 100;
	u32 coalesced = ext(TCPEXT_RCV_COALESCE);
	data(first + hole, 20);
	skbuff *tail = tp->ooo_tail;
	ASSERT_NE(tail, nullptr);
	u32 room = skb_tailroom(tail);
	ASSERT_GE(room, 1u) << "the fake device's buffers have room behind their data";
	data(first + hole + 20, room);
	EXPECT_EQ(ext(TCPEXT_RCV_COALESCE), coalesced + 1);
	EXPECT_EQ(tp->ooo_tail, tail);
	EXPECT_EQ(rb_next(rb_first(&tp->ooo_queue)), nullptr) << "one node";
	EXPECT_EQ(tcp_cb(tail)->end_seq, first + hole + 20 + room);
	EXPECT_EQ(skb_shinfo(tail)->gso_segs, 2);
	ASSERT_EQ(tp->num_sacks, 1u);
	EXPECT_EQ(tp->sack_blocks[0].start_seq, first + hole);
	EXPECT_EQ(tp->sack_blocks[0].end_seq, first + hole + 20 + room);
	/* Past a gap: a node of its own, the newest SACK block first. */
	u32 past = first + hole + 20 + room + 50;
	data(past, 10);
	EXPECT_EQ(ext(TCPEXT_RCV_COALESCE), coalesced + 1);
	EXPECT_NE(tp->ooo_tail, tail);
	ASSERT_EQ(tp->num_sacks, 2u);
	EXPECT_EQ(tp->sack_blocks[0].start_seq, past);
	EXPECT_EQ(tp->sack_blocks[0].end_seq, past + 10);
	/* The hole and the gap filled: every byte in order. */
	data(first, hole);
	data(first + hole + 20 + room, 50);
	u32 got = past + 10 - first;
	EXPECT_EQ(readable(), got);
	EXPECT_TRUE(RB_EMPTY_ROOT(&tp->ooo_queue));
	expect_bytes_from(first, got);
}

/*
 * Receive-buffer growth from the reader's rate per receiver RTT: below
 * "tcp_rcvbuf_low_rtt" the doubled window grows by its RTT share only
 * (500 µs of 1000: half), above it by twice the rate's growth; a buffer
 * the user fixed, or the setting off, stays.
 */
TEST_F(TcpPeer, ReceiveBufferGrowsWithTheReadersRate)
{
	connect();
	tcp_sock *tp = tcp_sk(sk);
	tcp_net_state *ts = tcp_net(&init_net);
	int old_max = ts->tcp_rmem[2];
	ts->tcp_rmem[2] = 16 << 20;
	ASSERT_EQ(tp->window_scaling_ratio, 128) << "buffer = 2 x window below";
	const struct {
		u32 rtt_us, old_space, space;
		u8 locks;
		int moderate;
		int expect; /* 0: unchanged */
	} rows[] = {
	    {500, 100000, 200000, 0, 1, (400000 + 200000) * 2},
	    {2000, 100000, 200000, 0, 1, (400000 + 800000) * 2},
	    {500, 100000, 200000, SOCK_RCVBUF_LOCK, 1, 0},
	    {500, 100000, 200000, 0, 0, 0},
	};
	for (const auto &r : rows) {
		sk->rcvbuf = 131072;
		sk->userlocks = r.locks;
		ts->tcp_moderate_rcvbuf = r.moderate;
		tp->rcv_rtt_sample.value = r.rtt_us * 8;
		tp->rcv_queue_space.bytes = r.old_space;
		tcp_in_rcvbuf_grow(sk, r.space);
		EXPECT_EQ(sk->rcvbuf, r.expect ? r.expect : 131072) << "rtt " << r.rtt_us;
		EXPECT_EQ(tp->rcv_queue_space.bytes, r.space);
	}
	sk->userlocks = 0;
	ts->tcp_moderate_rcvbuf = 1;
	ts->tcp_rmem[2] = old_max;
}

/*
 * The window clamp at transfer start ("tcp_app_win"): with 31 and a 64 KB
 * window from the buffer, one advertised MSS is kept back; with 1 half the
 * window is; with 0 the clamp is the window; a lower clamp stays.
 */
TEST_F(TcpPeer, ApplicationWindowAtTransferStart)
{
	connect();
	tcp_sock *tp = tcp_sk(sk);
	tcp_net_state *ts = tcp_net(&init_net);
	ASSERT_EQ(tp->advmss, 1460u);
	const struct {
		int app_win;
		u32 clamp_before, expect;
	} rows[] = {
	    {31, 1u << 30, 65536 - 1460},
	    {1, 1u << 30, 32768},
	    {0, 1u << 30, 65536},
	    {31, 20000, 20000},
	};
	for (const auto &r : rows) {
		ts->tcp_app_win = r.app_win;
		sk->rcvbuf = 131072; /* a 64 KB window at the ratio of 128/256 */
		tp->rcv_window_clamp = r.clamp_before;
		tp->rcv_window_limit = 1u << 30; /* the threshold falls to the clamp */
		tcp_in_init_buffer_space(sk);
		EXPECT_EQ(tp->rcv_window_clamp, r.expect) << "tcp_app_win " << r.app_win;
		EXPECT_EQ(tp->rcv_window_limit, r.expect);
	}
	ts->tcp_app_win = 31;
}

/*
 * TCP_TX_DELAY of 10,000 µs: every departure time is 10 ms later, and a
 * live connection's smoothed RTT grows by the delay.
 */
TEST_F(TcpPeer, TransmitDelayMovesEveryDeparture)
{
	connect();
	tcp_sock *tp = tcp_sk(sk);
	u32 srtt = tp->srtt;
	int us = 10000;
	ASSERT_EQ(sk->prot->setsockopt(sk, 6 /* TCP */, 37 /* TCP_TX_DELAY */, sockopt_kernel(&us),
				       sizeof(us)),
		  0);
	EXPECT_EQ(tp->srtt, srtt + 8 * 10000u);
	s64 before = s64(ktime_get_mono_fast_ns());
	ASSERT_EQ(write(100), 100);
	s64 after = s64(ktime_get_mono_fast_ns());
	ASSERT_FALSE(sent.empty());
	for (skbuff *skb : sent) {
		EXPECT_GE(skb->tstamp, before + 10000000);
		EXPECT_LE(skb->tstamp, after + 10000000);
	}
	take();
	us = 1 << 28;
	EXPECT_EQ(sk->prot->setsockopt(sk, 6, 37, sockopt_kernel(&us), sizeof(us)), -EINVAL);
	us = 0;
	ASSERT_EQ(sk->prot->setsockopt(sk, 6, 37, sockopt_kernel(&us), sizeof(us)), 0);
	EXPECT_EQ(tp->srtt, srtt);
}

/*
 * SO_MAX_PACING_RATE makes the socket space its own departures: at 1460
 * bytes a millisecond the first ten segments go at once, then one a
 * millisecond, each waiting on the pacing timer (which holds a socket
 * reference while armed). A departure already late by more than the gap
 * shortens the next gap by half of it at most. Without a ceiling all
 * twenty leave together; a disconnect stops the timer and returns its
 * reference. The timer's expiry is run by hand here: the
 * fixture's clock moves with the tick, which does not run high-resolution
 * timers.
 */
TEST_F(TcpPeer, PacedSenderWaitsForEachDeparture)
{
	/* Only this connection's frames: an earlier test's orphan may still send meanwhile. */
	auto tcp_sent = [&] {
		std::vector<skbuff *> v;
		for (skbuff *skb : sent) {
			const u8 *eth = skb->data, *ip = eth + ETH_HLEN;
			if (skb->len >= ETH_HLEN + 40 && eth[12] == 0x08 && eth[13] == 0x00 &&
			    ip[9] == IPPROTO_TCP && (ip[20] << 8 | ip[21]) == port)
				v.push_back(skb);
		}
		return v;
	};
	for (bool paced : {true, false}) {
		connect();
		tcp_sock *tp = tcp_sk(sk);
		tp->cwnd = 40;
		if (paced) {
			u64 rate = 1460000;
			ASSERT_EQ(sock_generic_setsockopt(s, SOL_SOCKET, SO_MAX_PACING_RATE,
							  sockopt_kernel(&rate), sizeof(rate)),
				  0);
			EXPECT_EQ(sk->pacing_status, SOCK_PACING_NEEDED);
			EXPECT_EQ(sk->pacing_rate, 1460000u);
			/* The fixture never frees what was sent: the host-queue limit (1 ms at the
			 * pacing rate) would stop the sender first. */
			sk->pacing_shift = 0;
		}
		int refs = refcount_read(&sk->refcnt);
		ASSERT_EQ(write(20 * 1460), 20 * 1460);
		u32 first = u32(tcp_sent().size());
		if (!paced) {
			EXPECT_EQ(first, 20u) << "nothing holds an unpaced sender";
			EXPECT_FALSE(hrtimer_is_queued(&tp->pacing_wakeup));
			take();
			sock_release(s);
			s = nullptr;
			continue;
		}
		ASSERT_EQ(first, 10u) << "the first ten are not paced";
		s64 t0 = tcp_sent()[9]->tstamp;
		take();
		ASSERT_TRUE(hrtimer_is_queued(&tp->pacing_wakeup));
		EXPECT_EQ(hrtimer_get_expires(&tp->pacing_wakeup), t0 + 1000000);
		/* Expiry drops the timer's reference; arming again takes one. */
		auto expire = [&] {
			int before = refcount_read(&sk->refcnt);
			ASSERT_EQ(hrtimer_try_to_cancel(&tp->pacing_wakeup), 1);
			(void)tcp_pacing_timer_fired(&tp->pacing_wakeup);
			run_softirqs();
			EXPECT_EQ(refcount_read(&sk->refcnt),
				  before - (hrtimer_is_queued(&tp->pacing_wakeup) ? 0 : 1));
		};
		auto until = [&](s64 ns) {
			for (int n = 0; n < 100 && s64(ktime_get_mono_fast_ns()) < ns; n++)
				pass(1);
			ASSERT_GE(s64(ktime_get_mono_fast_ns()), ns) << "the clock stands still";
		};
		/* Fired early: nothing is due, so the timer is armed again. */
		expire();
		EXPECT_TRUE(tcp_sent().empty());
		EXPECT_TRUE(hrtimer_is_queued(&tp->pacing_wakeup));
		/* On time, one segment a millisecond. */
		for (int i = 1; i <= 3; i++) {
			until(t0 + i * 1000000);
			expire();
			ASSERT_EQ(tcp_sent().size(), 1u) << "at " << i << " ms";
			EXPECT_EQ(tcp_sent()[0]->tstamp, t0 + i * 1000000);
			take();
			EXPECT_EQ(tp->departure_time_ns, u64(t0 + (i + 1) * 1000000));
		}
		/* Three milliseconds late: the next gap is half a millisecond. */
		until(t0 + 7000000);
		expire();
		ASSERT_EQ(tcp_sent().size(), 1u);
		take();
		EXPECT_EQ(tp->departure_time_ns, tp->clock_ns + 500000);
		EXPECT_TRUE(hrtimer_is_queued(&tp->pacing_wakeup));
		/* A disconnect stops the timer and returns its reference. */
		lock_sock_nested(sk, 0);
		EXPECT_EQ(sk->prot->disconnect(sk, 0), 0);
		release_sock(sk);
		EXPECT_FALSE(hrtimer_is_queued(&tp->pacing_wakeup));
		EXPECT_EQ(refcount_read(&sk->refcnt), refs);
		take();
		sock_release(s);
		s = nullptr;
	}
}

/*
 * Software segmentation of a large TCP-over-IPv4 packet: 3000 bytes at
 * segment size 1000 give three segments at s, s + 1000, s + 2000 with IP
 * identifications 100, 101, 102; FIN and PSH stay on the last, CWR on the
 * first; each checksum verifies. A device that segments TCP itself gets
 * the packet back whole with its segment count.
 */
TEST_F(TcpPeer, SoftwareSegmentationCutsAtTheMss)
{
	auto large = [](u8 flags) {
		constexpr u32 PAYLOAD = 3000;
		skbuff *skb = __alloc_skb(64 + 40 + PAYLOAD, GFP_KERNEL);
		skb_reserve(skb, 64);
		u8 *ip = static_cast<u8 *>(skb_put(skb, 40 + PAYLOAD));
		std::memset(ip, 0, 40);
		ip_header(ip, 20 + PAYLOAD, IPPROTO_TCP, HOST, PEER);
		ip[4] = 0, ip[5] = 100;
		u8 *th = ip + 20;
		th[0] = 0x30, th[1] = 0x39, th[2] = 0x00, th[3] = 0x50;
		wr32(th + 4, 7000);
		wr32(th + 8, 1);
		th[12] = 5 << 4;
		th[13] = flags;
		th[14] = 0xff, th[15] = 0xff;
		for (u32 i = 0; i < PAYLOAD; i++)
			th[20 + i] = u8(i * 7);
		skb_reset_network_header(skb);
		skb->protocol = cpu_to_be16(ETH_P_IP);
		skb_shinfo(skb)->gso_size = 1000;
		skb_shinfo(skb)->gso_type = SKB_GSO_TCPV4;
		*gso_control(skb) = {};
		return skb;
	};
	skbuff *skb = large(TCPHDR_ACK | TCPHDR_PSH | TCPHDR_FIN | TCPHDR_CWR);
	skbuff *segs = ipv4_gso_segment(skb, 0);
	ASSERT_FALSE(is_error_or_null(segs));
	u32 n = 0;
	for (skbuff *s = segs; s; s = s->next, n++) {
		const u8 *ip = s->data;
		const u8 *th = ip + 20;
		EXPECT_EQ(s->len, 40u + 1000u) << n;
		EXPECT_EQ(u32(ip[2]) << 8 | ip[3], 1040u) << n;
		EXPECT_EQ(u32(ip[4]) << 8 | ip[5], 100u + n) << n;
		EXPECT_EQ(csum_fold_partial(__csum_partial(ip, 20, 0)), 0xffff) << "IP " << n;
		EXPECT_EQ(rd32(th + 4), 7000u + 1000u * n) << n;
		u8 want = TCPHDR_ACK;
		if (n == 0)
			want |= TCPHDR_CWR;
		if (n == 2)
			want |= TCPHDR_PSH | TCPHDR_FIN;
		EXPECT_EQ(th[13], want) << n;
		EXPECT_EQ(th[20], u8(1000 * n * 7)) << "payload " << n;
		/* Left for the device: the pseudo-header sum of this segment's length. */
		ASSERT_EQ(s->ip_summed, SKB_CSUM_PARTIAL);
		tcp_pseudo_header ph = {HOST, PEER, 0, IPPROTO_TCP, cpu_to_be16(1020)};
		EXPECT_EQ(u16(th[16] << 8 | th[17]),
			  csum_fold_partial(__csum_partial(&ph, sizeof(ph), 0)))
		    << n;
	}
	EXPECT_EQ(n, 3u);
	skb_free_list(segs, 0);
	skb_free_now(skb);

	/* A device that cuts TCP segments itself. */
	skb = large(TCPHDR_ACK);
	netdev_features tso = netdev_features(SKB_GSO_TCPV4) << NETIF_F_GSO_SHIFT;
	EXPECT_EQ(ipv4_gso_segment(skb, tso), nullptr);
	EXPECT_EQ(skb_shinfo(skb)->gso_segs, 3u);
	skb_free_now(skb);
	/* Not a TCP packet kind, or no more than one segment: refused. */
	skb = large(TCPHDR_ACK);
	skb_shinfo(skb)->gso_type = SKB_GSO_UDP_L4;
	EXPECT_TRUE(is_error_ptr(ipv4_gso_segment(skb, 0)));
	skb_free_now(skb);
	skb = large(TCPHDR_ACK);
	skb_shinfo(skb)->gso_size = 3000;
	EXPECT_TRUE(is_error_ptr(ipv4_gso_segment(skb, 0)));
	skb_free_now(skb);
}

/*
 * The Accurate ECN option on our segments once the peer's was seen (on its
 * SYN-ACK): the third ACK's counters are the initial ones; CE data moves
 * the CE field; beside four SACK blocks a required field makes the fourth
 * block give way, and an option of one field leaves its last byte to the
 * SACK option's padding.
 */
TEST_F(TcpRecovery, AccurateEcnOptionGoesOut)
{
	tcp_net(&init_net)->tcp_ecn = 3;
	connect_only();
	tcp_net(&init_net)->tcp_ecn = 2;
	tp = tcp_sk(sk);
	inject(PEER_ISN, TCPHDR_SYN | TCPHDR_ACK | TCPHDR_CWR, {TCPOPT_MSS,
								4,
								0x05,
								0xb4,
								TCPOPT_NOP,
								TCPOPT_NOP,
								TCPOPT_SACK_PERM,
								2,
								TCPOPT_ACCECN1,
								11,
								0,
								0,
								1,
								0,
								0,
								0,
								0,
								0,
								1,
								TCPOPT_NOP},
	       0);
	ASSERT_TRUE(tcp_ecn_accurate(tp));
	EXPECT_EQ(tp->accecn_opt_seen, TCP_ACCECN_OPT_COUNTER_SEEN);
	auto out = take();
	ASSERT_EQ(out.size(), 1u);
	using bytes = std::vector<u8>;
	EXPECT_EQ(out[0].opts, (bytes{TCPOPT_ACCECN1, 11, 0, 0, 1, 0, 0, 0, 0, 0, 1, TCPOPT_NOP}));

	tp->ack_quick = 0;
	peer_tos = INET_ECN_CE;
	peer_ae = true;
	inject(peer_next, TCPHDR_ACK | TCPHDR_ECE, {}, 100);
	peer_next += 100;
	pass(300);
	out = take();
	ASSERT_GE(out.size(), 1u);
	EXPECT_EQ(out.back().opts,
		  (bytes{TCPOPT_ACCECN1, 11, 0, 0, 1, 0, 0, 100, 0, 0, 1, TCPOPT_NOP}));

	/* Four holes: the fourth CE segment needs the CE field, so one SACK block gives way. */
	for (u32 k = 1; k <= 4; k++)
		inject(peer_next + 200 * k, TCPHDR_ACK | TCPHDR_ECE, {}, 100);
	out = take();
	ASSERT_GE(out.size(), 1u);
	const bytes &o = out.back().opts;
	ASSERT_EQ(o.size(), 40u);
	EXPECT_EQ(o[0], TCPOPT_ACCECN1);
	EXPECT_EQ(o[1], 11);
	EXPECT_EQ(u32(o[5]) << 16 | u32(o[6]) << 8 | o[7], 500u) << "the CE bytes";
	EXPECT_EQ(o[14], TCPOPT_SACK);
	EXPECT_EQ(o[15], 2 + 8 * 3);

	/* A Not-ECT fifth hole needs no field: one fits beside four blocks, its low byte in the
	 * SACK option's padding. */
	peer_tos = 0;
	inject(peer_next + 1000, TCPHDR_ACK | TCPHDR_ECE, {}, 100);
	out = take();
	ASSERT_GE(out.size(), 1u);
	EXPECT_EQ(out.back().opts.size(), 40u);
	EXPECT_EQ(bytes(out.back().opts.begin(), out.back().opts.begin() + 8),
		  (bytes{TCPOPT_ACCECN1, 5, 0, 0, 1, TCPOPT_NOP, TCPOPT_SACK, 2 + 8 * 4}));

	/* "tcp_ecn_option" 0: no option. */
	tcp_net(&init_net)->tcp_ecn_option = 0;
	inject(peer_next + 1200, TCPHDR_ACK | TCPHDR_ECE, {}, 100);
	out = take();
	ASSERT_GE(out.size(), 1u);
	EXPECT_EQ(out.back().opts.size(), 36u) << "SACK blocks only";
	tcp_net(&init_net)->tcp_ecn_option = 2;
	peer_tos = 0;
	peer_ae = false;
}

/*
 * Accurate ECN against the fake peer: the SYN offers it (AE, CWR, ECE), a
 * SYN-ACK with ACE 2 (our Not-ECT SYN reflected) agrees, and the third ACK
 * reflects the SYN-ACK's codepoint; CE-marked data moves the ACE field of
 * our ACKs. On the sending side the peer's ACE field becomes CE-marked
 * deliveries: 20 segments with ACE 3 higher count 19 (the safe count) at a
 * low per-ACK average and 3 at a high one; the option's 24-bit counters
 * wrap without a negative step; ACE 0 on a third ACK disables the feedback.
 */
TEST_F(TcpRecovery, AccurateEcnFeedback)
{
	tcp_net(&init_net)->tcp_ecn = 3;
	connect_only();
	tcp_net(&init_net)->tcp_ecn = 2;
	tp = tcp_sk(sk);
	EXPECT_EQ(syn_flags, TCPHDR_SYN | TCPHDR_ECE | TCPHDR_CWR);
	EXPECT_EQ(tp->ecn_state & TCP_ECN_MODE_MASK, TCP_ECN_MODE_MASK) << "both offered";
	inject(PEER_ISN, TCPHDR_SYN | TCPHDR_ACK | TCPHDR_CWR,
	       {TCPOPT_MSS, 4, 0x05, 0xb4, TCPOPT_NOP, TCPOPT_NOP, TCPOPT_SACK_PERM, 2}, 0);
	ASSERT_EQ(sk->state, TCP_ESTABLISHED);
	EXPECT_TRUE(tcp_ecn_accurate(tp));
	auto out = take();
	ASSERT_EQ(out.size(), 1u);
	/* ACE 2 reflects the SYN-ACK's Not-ECT; the ACK itself goes ECT(0). */
	EXPECT_EQ(out[0].flags & (TCPHDR_ECE | TCPHDR_CWR), TCPHDR_CWR);
	EXPECT_FALSE(out[0].ae);
	EXPECT_EQ(out[0].tos & INET_ECN_MASK, INET_ECN_ECT_0);

	/* A CE-marked data segment: counted, and the ACK's ACE becomes 5 + 1 = 6 (AE, CWR). */
	tp->ack_quick = 0;
	peer_tos = INET_ECN_CE;
	peer_ae = true; /* the peer's own ACE value 5: nothing CE-marked from us */
	inject(peer_next, TCPHDR_ACK | TCPHDR_ECE, {}, 100);
	peer_next += 100;
	EXPECT_EQ(tp->received_ce_segs, 1u);
	EXPECT_EQ(tp->received_ecn_bytes[INET_ECN_CE - 1], 100u);
	pass(300);
	out = take();
	ASSERT_GE(out.size(), 1u);
	EXPECT_TRUE(out.back().ae);
	EXPECT_EQ(out.back().flags & (TCPHDR_ECE | TCPHDR_CWR), TCPHDR_CWR);
	EXPECT_EQ(tp->delivered_ce_segs, 0u);

	/* The sender's count from an ACK of 20 segments whose ACE is 3 above what was fed back. */
	const struct {
		u16 ewma;
		u32 expect;
	} rows[] = {{64, 19}, {1000, 3}};
	for (const auto &r : rows) {
		skbuff *skb = __alloc_skb(64, GFP_KERNEL);
		tcp_cb(skb)->tcp_flags = u16(TCPHDR_ACK | tcp_ace_flags(u8((5 + 3) & 7)));
		tcp_header th = {};
		tcp_parsed_options none = {};
		tp->delivered_ce_segs = 0;
		tp->acked_ewma = r.ewma;
		u32 f = ACKF_NEW_DATA_ACKED;
		EXPECT_EQ(tcp_in_accecn_process(sk, skb, &th, &none, 20, 20 * MSS, &f, false),
			  r.expect)
		    << "average " << r.ewma;
		skb_free_now(skb);
	}

	/* The option's CE counter wraps at 2^24: a step of 300 past the wrap counts 300 bytes. */
	{
		u8 hdr[20 + 12] = {};
		hdr[12] = (32 / 4) << 4;
		u8 *o = hdr + 20;
		o[0] = TCPOPT_ACCECN0, o[1] = 11;
		u32 ce_field = (0xffffff - 100 + 300) & 0xffffff; /* CE's initial offset is 0 */
		o[5] = u8(ce_field >> 16), o[6] = u8(ce_field >> 8), o[7] = u8(ce_field);
		u32 ect = 1; /* the ECT counters keep their initial offset: no change */
		o[4] = u8(ect), o[10] = u8(ect);
		tcp_parsed_options with = {};
		with.accecn_offset = 20;
		tp->peer_ecn_bytes[INET_ECN_CE - 1] = 0xffffff - 100;
		tp->peer_ecn_bytes[INET_ECN_ECT_0 - 1] = tp->peer_ecn_bytes[INET_ECN_ECT_1 - 1] = 0;
		tp->accecn_opt_seen = TCP_ACCECN_OPT_COUNTER_SEEN;
		tp->est_ecnfield = 0;
		skbuff *skb = __alloc_skb(64, GFP_KERNEL);
		tcp_cb(skb)->tcp_flags = u16(TCPHDR_ACK | tcp_ace_flags(5));
		tp->delivered_ce_segs = 0;
		u32 f = ACKF_NEW_DATA_ACKED;
		(void)tcp_in_accecn_process(sk, skb, reinterpret_cast<tcp_header *>(hdr), &with, 1,
					    300, &f, false);
		EXPECT_EQ(tp->peer_ecn_bytes[INET_ECN_CE - 1], 199u);
		EXPECT_EQ(tp->est_ecnfield, INET_ECN_CE) << "the one field that moved";

		/* ACE 0 on a pure third ACK without SACK blocks fails both feedback paths. */
		tcp_cb(skb)->tcp_flags = TCPHDR_ACK;
		tp->accecn_fail_mode = 0;
		tcp_in_ecn_third_ack(sk, skb, INET_ECN_NOT_ECT, false);
		EXPECT_EQ(tp->accecn_fail_mode,
			  TCP_ACCECN_ACE_FAIL_RECV | TCP_ACCECN_OPT_FAIL_RECV);
		skb_free_now(skb);
	}

	/* The handshake's validation: what the path may make of the codepoint we sent. */
	const struct {
		u8 ace, sent;
		bool valid;
	} syn[] = {
	    {6, INET_ECN_ECT_0, true},    /* ECT(0) became CE */
	    {2, INET_ECN_NOT_ECT, true},  /* Not-ECT stayed */
	    {6, INET_ECN_NOT_ECT, false}, /* Not-ECT cannot become CE */
	    {4, INET_ECN_CE, false},      /* CE cannot become ECT(0) */
	    {3, INET_ECN_ECT_0, true},    /* ECT(0) to ECT(1) */
	};
	for (const auto &r : syn) {
		tp->accecn_fail_mode = 0;
		EXPECT_EQ(tcp_in_accecn_validate_syn(sk, r.ace, r.sent), r.valid)
		    << "ace " << int(r.ace);
		EXPECT_EQ(tp->accecn_fail_mode != 0, !r.valid);
	}
	tcp_net(&init_net)->tcp_ecn_fallback = 0;
	EXPECT_TRUE(tcp_in_accecn_validate_syn(sk, 6, INET_ECN_NOT_ECT)) << "without fallback";
	tcp_net(&init_net)->tcp_ecn_fallback = 1;
	peer_tos = 0;
	peer_ae = false;
}

} // namespace

namespace
{

/*
 * RFC 5961 and 7323 on an established connection: a RST one below RCV.NXT
 * resets only a closing connection, an in-window RST draws a challenge ACK
 * at most once in 500 ms, and PAWS drops an old ACK silently but answers
 * old-stamped data with a duplicate ACK.
 */
TEST_F(TcpPeer, ResetsChallengesAndPaws)
{
	struct {
		const char *what;
		bool fin_first;
		u8 state_after;
	} rst_below[] = {
	    {"ESTABLISHED keeps the connection", false, TCP_ESTABLISHED},
	    {"CLOSE-WAIT takes the reset", true, TCP_CLOSE},
	};
	for (auto &c : rst_below) {
		connect();
		u32 next = PEER_ISN + 1;
		if (c.fin_first) {
			inject(next, TCPHDR_ACK | TCPHDR_FIN, {}, 0);
			next++;
			ASSERT_EQ(sk->state, TCP_CLOSE_WAIT);
		}
		pass(10);
		take();
		inject(next - 1, TCPHDR_RST, {}, 0);
		EXPECT_EQ(sk->state, c.state_after) << c.what;
		sock_release(s);
		s = nullptr;
		pass(10);
		take();
	}
	connect(false, true);
	u32 next = PEER_ISN + 1;
	u32 challenges = ext(TCPEXT_CHALLENGE_ACK), skipped = ext(TCPEXT_ACK_SKIPPED_CHALLENGE);
	inject(next + 100, TCPHDR_RST, {}, 0);
	EXPECT_EQ(sk->state, TCP_ESTABLISHED);
	EXPECT_EQ(take().size(), 1u) << "a challenge ACK";
	EXPECT_EQ(ext(TCPEXT_CHALLENGE_ACK), challenges + 1);
	pass(100);
	inject(next + 200, TCPHDR_RST, {}, 0);
	EXPECT_TRUE(take().empty()) << "a second within 500 ms";
	EXPECT_EQ(ext(TCPEXT_ACK_SKIPPED_CHALLENGE), skipped + 1);
	pass(450);
	inject(next + 300, TCPHDR_RST, {}, 0);
	EXPECT_EQ(take().size(), 1u) << "past 500 ms";
	EXPECT_EQ(ext(TCPEXT_CHALLENGE_ACK), challenges + 2);
	/* In-order data with TSval 5 makes it the recent timestamp. */
	inject(next, TCPHDR_ACK, stamp(5), 100);
	next += 100;
	pass(300);
	take();
	u32 old_ack = ext(TCPEXT_PAWS_OLD_ACK), estab = ext(TCPEXT_PAWS_ESTAB);
	inject(next - 100, TCPHDR_ACK, stamp(4), 0);
	EXPECT_TRUE(take().empty()) << "an old ACK with an old stamp is silent";
	EXPECT_EQ(ext(TCPEXT_PAWS_OLD_ACK), old_ack + 1);
	inject(next, TCPHDR_ACK, stamp(4), 100);
	auto out = take();
	ASSERT_EQ(out.size(), 1u) << "old-stamped data draws a duplicate ACK";
	EXPECT_EQ(out[0].ack, next);
	EXPECT_EQ(ext(TCPEXT_PAWS_ESTAB), estab + 1);
	EXPECT_EQ(tcp_sk(sk)->rcv_nxt, next);
}

} // namespace

namespace
{

/* A request unanswered: SYN-ACKs at 1, 3, 7, 15 and 31 s, the request gone at 63 s (the
 * timer wheel's rounding aside). */
TEST_F(TcpPeer, RequestTimerResendsThenExpires)
{
	ASSERT_EQ(sock_create_kern(&init_net, SOCK_FAMILY_INET, SOCK_TYPE_STREAM, 0, &s), 0);
	sk = s->sk;
	sockaddr_inet at = {};
	at.family = SOCK_FAMILY_INET;
	at.addr = HOST;
	at.port = cpu_to_be16(81);
	sock_address a = {};
	std::memcpy(&a, &at, sizeof(at));
	ASSERT_EQ(kernel_bind(s, &a, sizeof(at)), 0);
	ASSERT_EQ(s->ops->listen(s, 4), 0);
	port = 81;
	peer_port = 6100;
	inject(1000, TCPHDR_SYN, {TCPOPT_MSS, 4, 0x05, 0xb4}, 0);
	ASSERT_EQ(take().size(), 1u);
	ASSERT_EQ(tcp_sk(sk)->requests_queued, 1);
	std::vector<u32> resent;
	u32 expired = 0;
	for (u32 ms = 1; ms <= 72000 && !expired; ms++) {
		pass(1);
		for (auto &x : take())
			if (x.flags == (TCPHDR_SYN | TCPHDR_ACK))
				resent.push_back(ms);
		if (!tcp_sk(sk)->requests_queued)
			expired = ms;
	}
	/* The timer wheel rounds a long timer up by at most an eighth. */
	const std::vector<u32> ideal = {1000, 3000, 7000, 15000, 31000};
	ASSERT_EQ(resent.size(), ideal.size());
	for (size_t i = 0; i < ideal.size(); i++) {
		EXPECT_GE(resent[i], ideal[i]) << "SYN-ACK " << i;
		EXPECT_LE(resent[i], ideal[i] + ideal[i] / 8) << "SYN-ACK " << i;
	}
	EXPECT_GE(expired, 63000u);
	EXPECT_LE(expired, 63000u + 63000u / 8);
	peer_port = PEER_PORT;
}

/*
 * Deferred accept of 3 retransmissions (7 s): the final ACK without data is
 * dropped and counted, the SYN-ACK is not resent until the third time-out,
 * then at each later one, and the child expires at 63 s as without it.
 */
TEST_F(TcpPeer, DeferredAcceptHoldsTheSynAckBack)
{
	ASSERT_EQ(sock_create_kern(&init_net, SOCK_FAMILY_INET, SOCK_TYPE_STREAM, 0, &s), 0);
	sk = s->sk;
	sockaddr_inet at = {};
	at.family = SOCK_FAMILY_INET;
	at.addr = HOST;
	at.port = cpu_to_be16(82);
	sock_address a = {};
	std::memcpy(&a, &at, sizeof(at));
	ASSERT_EQ(kernel_bind(s, &a, sizeof(at)), 0);
	ASSERT_EQ(s->ops->listen(s, 4), 0);
	int seconds = 7;
	ASSERT_EQ(sk->prot->setsockopt(sk, 6 /* TCP */, 9 /* TCP_DEFER_ACCEPT */,
				       sockopt_kernel(&seconds), sizeof(seconds)),
		  0);
	ASSERT_EQ(tcp_sk(sk)->defer_accept, 3);
	port = 82;
	peer_port = 6101;
	inject(1000, TCPHDR_SYN, {TCPOPT_MSS, 4, 0x05, 0xb4}, 0);
	auto synack = take();
	ASSERT_EQ(synack.size(), 1u);
	u32 drops = ext(TCPEXT_DEFER_ACCEPT_DROP);
	peer_ack = synack[0].seq + 1;
	inject(1001, TCPHDR_ACK, {}, 0);
	EXPECT_EQ(ext(TCPEXT_DEFER_ACCEPT_DROP), drops + 1);
	EXPECT_EQ(tcp_sk(sk)->requests_queued, 1) << "still waiting";
	EXPECT_EQ(sk->ack_backlog, 0u);
	std::vector<u32> resent;
	u32 expired = 0;
	for (u32 ms = 1; ms <= 72000 && !expired; ms++) {
		pass(1);
		for (auto &x : take())
			if (x.flags == (TCPHDR_SYN | TCPHDR_ACK))
				resent.push_back(ms);
		if (!tcp_sk(sk)->requests_queued)
			expired = ms;
	}
	const std::vector<u32> ideal = {7000, 15000, 31000};
	ASSERT_EQ(resent.size(), ideal.size());
	for (size_t i = 0; i < ideal.size(); i++) {
		EXPECT_GE(resent[i], ideal[i]) << "SYN-ACK " << i;
		EXPECT_LE(resent[i], ideal[i] + ideal[i] / 8) << "SYN-ACK " << i;
	}
	EXPECT_GE(expired, 63000u);
	EXPECT_LE(expired, 63000u + 63000u / 8);
	peer_port = PEER_PORT;
	peer_ack = 0;
}

/*
 * A Fast Open listener with room for one child: an accepted child reset by
 * its peer keeps its place for 60 s (a second SYN's data is refused as an
 * overflow), after which the next SYN takes the place; a child reset before
 * it was accepted gives its place up at once.
 */
TEST_F(TcpPeer, ResetFastOpenChildKeepsItsPlace)
{
	tcp_net_state *ts = tcp_net(&init_net);
	int old_fastopen = ts->tcp_fastopen;
	ts->tcp_fastopen = TFO_SERVER_ENABLE | TFO_SERVER_COOKIE_NOT_REQD;
	ASSERT_EQ(sock_create_kern(&init_net, SOCK_FAMILY_INET, SOCK_TYPE_STREAM, 0, &s), 0);
	sk = s->sk;
	sockaddr_inet at = {};
	at.family = SOCK_FAMILY_INET;
	at.addr = HOST;
	at.port = cpu_to_be16(83);
	sock_address a = {};
	std::memcpy(&a, &at, sizeof(at));
	ASSERT_EQ(kernel_bind(s, &a, sizeof(at)), 0);
	int qlen = 1;
	ASSERT_EQ(sk->prot->setsockopt(sk, 6 /* TCP */, 23 /* TCP_FASTOPEN */,
				       sockopt_kernel(&qlen), sizeof(qlen)),
		  0);
	ASSERT_EQ(s->ops->listen(s, 8), 0);
	tcp_sock *lp = tcp_sk(sk);
	port = 83;
	const std::vector<u8> mss = {TCPOPT_MSS, 4, 0x05, 0xb4};

	/* The first child, accepted while still in SYN-RECV, then reset. */
	u32 passive = ext(TCPEXT_FASTOPEN_PASSIVE);
	peer_port = 6200;
	inject(1000, TCPHDR_SYN, mss, 10);
	EXPECT_EQ(ext(TCPEXT_FASTOPEN_PASSIVE), passive + 1);
	EXPECT_EQ(lp->tfo_pending, 1);
	socket *ns = nullptr;
	ASSERT_EQ(sock_create_kern(&init_net, SOCK_FAMILY_INET, SOCK_TYPE_STREAM, 0, &ns), 0);
	sock *own = ns->sk;
	sock_accept_args args = {SOCK_CONNECT_NONBLOCK, true, 0};
	ASSERT_EQ(s->ops->accept(s, ns, &args), 0);
	own->prot->close(own, 0);
	sock *child = ns->sk;
	ASSERT_EQ(child->state, TCP_SYN_RECV);
	inject(1011, TCPHDR_RST, {}, 0);
	EXPECT_EQ(child->state, TCP_CLOSE);
	EXPECT_EQ(lp->tfo_pending, 1) << "the reset child keeps its place";
	EXPECT_NE(lp->tfo_reset_head, nullptr);

	/* A second Fast Open SYN meets a full queue: its data waits for the handshake. */
	u32 overflow = ext(TCPEXT_FASTOPEN_LISTEN_OVERFLOW);
	peer_port = 6201;
	inject(3000, TCPHDR_SYN, mss, 10);
	EXPECT_EQ(ext(TCPEXT_FASTOPEN_LISTEN_OVERFLOW), overflow + 1);
	EXPECT_EQ(ext(TCPEXT_FASTOPEN_PASSIVE), passive + 1);
	inject(3001, TCPHDR_RST, {}, 0);

	/* Just before 60 s the place is still held; after them the next SYN takes it. */
	pass(59 * HZ);
	peer_port = 6202;
	inject(5000, TCPHDR_SYN, mss, 10);
	EXPECT_EQ(ext(TCPEXT_FASTOPEN_LISTEN_OVERFLOW), overflow + 2);
	inject(5001, TCPHDR_RST, {}, 0);
	pass(HZ + 1);
	peer_port = 6203;
	inject(7000, TCPHDR_SYN, mss, 10);
	EXPECT_EQ(ext(TCPEXT_FASTOPEN_PASSIVE), passive + 2);
	EXPECT_EQ(lp->tfo_pending, 1);
	EXPECT_EQ(lp->tfo_reset_head, nullptr);

	/* That child is reset before anyone accepted it: its place is free at once. */
	inject(7011, TCPHDR_RST, {}, 0);
	EXPECT_EQ(lp->tfo_pending, 0);
	EXPECT_EQ(lp->tfo_reset_head, nullptr);
	peer_port = 6204;
	inject(9000, TCPHDR_SYN, mss, 10);
	EXPECT_EQ(ext(TCPEXT_FASTOPEN_PASSIVE), passive + 3);
	inject(9011, TCPHDR_RST, {}, 0);
	EXPECT_EQ(lp->tfo_pending, 0);
	/* Reset children stay queued, in order: accept() hands them over closed. */
	EXPECT_EQ(sk->ack_backlog, 2);
	for (int i = 0; i < 2; i++) {
		socket *qs = nullptr;
		ASSERT_EQ(sock_create_kern(&init_net, SOCK_FAMILY_INET, SOCK_TYPE_STREAM, 0, &qs),
			  0);
		sock *mine = qs->sk;
		ASSERT_EQ(s->ops->accept(s, qs, &args), 0);
		mine->prot->close(mine, 0);
		EXPECT_EQ(qs->sk->state, TCP_CLOSE);
		EXPECT_EQ(be16_to_cpu(qs->sk->dport), 6203 + i);
		sock_release(qs);
	}
	EXPECT_EQ(sk->ack_backlog, 0);
	EXPECT_EQ(s->ops->accept(s, ns, &args), -EAGAIN);

	sock_release(ns);
	take();
	peer_port = PEER_PORT;
	ts->tcp_fastopen = old_fastopen;
}

/*
 * A Fast Open child writes before its final ACK: the data leaves at once
 * behind the SYN-ACK (the child does not wait for the handshake); the
 * child's timer sends the SYN-ACK again after a second and nothing else; a
 * final ACK of the SYN-ACK alone ends the handshake and the retransmission
 * timer then watches the data, which the next ACK takes.
 */
TEST_F(TcpPeer, FastOpenChildSendsBeforeItsFinalAck)
{
	tcp_net_state *ts = tcp_net(&init_net);
	int old_fastopen = ts->tcp_fastopen;
	ts->tcp_fastopen = TFO_SERVER_ENABLE | TFO_SERVER_COOKIE_NOT_REQD;
	ASSERT_EQ(sock_create_kern(&init_net, SOCK_FAMILY_INET, SOCK_TYPE_STREAM, 0, &s), 0);
	sk = s->sk;
	sockaddr_inet at = {};
	at.family = SOCK_FAMILY_INET;
	at.addr = HOST;
	at.port = cpu_to_be16(84);
	sock_address a = {};
	std::memcpy(&a, &at, sizeof(at));
	ASSERT_EQ(kernel_bind(s, &a, sizeof(at)), 0);
	int qlen = 1;
	ASSERT_EQ(sk->prot->setsockopt(sk, 6 /* TCP */, 23 /* TCP_FASTOPEN */,
				       sockopt_kernel(&qlen), sizeof(qlen)),
		  0);
	ASSERT_EQ(s->ops->listen(s, 8), 0);
	port = 84;
	peer_port = 6300;
	take();
	inject(1000, TCPHDR_SYN, {TCPOPT_MSS, 4, 0x05, 0xb4}, 10);
	auto out = take();
	ASSERT_EQ(out.size(), 1u);
	EXPECT_EQ(out[0].flags, TCPHDR_SYN | TCPHDR_ACK);
	EXPECT_EQ(out[0].ack, 1011u) << "the SYN's data is acknowledged";
	u32 iss = out[0].seq;

	socket *ns = nullptr;
	ASSERT_EQ(sock_create_kern(&init_net, SOCK_FAMILY_INET, SOCK_TYPE_STREAM, 0, &ns), 0);
	sock *own = ns->sk;
	sock_accept_args args = {SOCK_CONNECT_NONBLOCK, true, 0};
	ASSERT_EQ(s->ops->accept(s, ns, &args), 0);
	own->prot->close(own, 0);
	sock *child = ns->sk;
	tcp_sock *tp = tcp_sk(child);
	ASSERT_EQ(child->state, TCP_SYN_RECV);
	ASSERT_NE(tp->fastopen_request_sock, nullptr);

	std::vector<u8> reply(100, 0x77);
	kvec v = {reply.data(), reply.size()};
	sock_message m = {};
	m.flags = SOCK_MSG_DONTWAIT;
	EXPECT_EQ(kernel_sendmsg(ns, &m, &v, 1, reply.size()), 100);
	out = take();
	ASSERT_EQ(out.size(), 1u);
	EXPECT_EQ(out[0].seq, iss + 1);
	EXPECT_EQ(out[0].len, 100u);
	EXPECT_FALSE(out[0].flags & TCPHDR_SYN);

	/* A second without an answer: the SYN-ACK again, alone. */
	u32 syn_retrans = ext(TCPEXT_SYN_RETRANS);
	pass(HZ + HZ / 8); /* the timer wheel's slack included */
	EXPECT_EQ(ext(TCPEXT_SYN_RETRANS), syn_retrans + 1);
	out = take();
	ASSERT_EQ(out.size(), 1u);
	EXPECT_EQ(out[0].flags, TCPHDR_SYN | TCPHDR_ACK);
	EXPECT_EQ(out[0].seq, iss);
	EXPECT_EQ(tp->retrans_total, 1u);
	EXPECT_EQ(child->state, TCP_SYN_RECV);

	/* The final ACK takes the SYN-ACK only: established, the data still out and watched. */
	peer_ack = iss + 1;
	inject(1011, TCPHDR_ACK, {}, 0);
	EXPECT_EQ(child->state, TCP_ESTABLISHED);
	EXPECT_EQ(tp->fastopen_request_sock, nullptr);
	EXPECT_EQ(tp->out, 1u);
	EXPECT_EQ(tp->pending, ICSK_TIME_RETRANS);
	peer_ack = iss + 101;
	inject(1011, TCPHDR_ACK, {}, 0);
	EXPECT_EQ(tp->snd_una, iss + 101);
	EXPECT_EQ(tp->out, 0u);

	sock_release(ns);
	pass(2);
	take();
	peer_ack = 0;
	peer_port = PEER_PORT;
	ts->tcp_fastopen = old_fastopen;
}

} // namespace

namespace
{

/* The bottom-half work queued since (the deferred-transmit list's): its soft interrupt was
 * raised, and runs. */
void run_bottom_half_work()
{
	EXPECT_TRUE(softirq_pending() & (1u << TASKLET_SOFTIRQ));
	TcpPeer::run_softirqs();
}

/*
 * The host-queue limit: with "tcp_limit_output_bytes" 1 only two segments
 * (one more than the single buffer that may always go) wait in the device's
 * queue and the socket is throttled; when the device frees them, the
 * completion queues the socket and the bottom-half work sends the rest of
 * the window.
 */
TEST_F(TcpPeer, HostQueueLimitThrottlesUntilTheDeviceLetsGo)
{
	connect();
	one_segment_buffers();
	tcp_sock *tp = tcp_sk(sk);
	tcp_net_state *ts = tcp_net(&init_net);
	int old_limit = ts->tcp_limit_output_bytes;
	ts->tcp_limit_output_bytes = 1;
	constexpr u32 MSS = 1460;
	int before = int(refcount_read(&sk->wmem_alloc));
	ASSERT_EQ(write(10 * MSS), int(10 * MSS));
	ASSERT_EQ(sent.size(), 2u);
	EXPECT_EQ(int(refcount_read(&sk->wmem_alloc)),
		  before + int(sent[0]->truesize + sent[1]->truesize))
	    << "each segment in the device's queue is charged to the socket";
	EXPECT_TRUE(tp->deferred & TCP_DEFER_THROTTLED);
	ts->tcp_limit_output_bytes = old_limit;

	/* The first completion queues the socket (throttled off); the second only frees. */
	skbuff *a = sent[0], *b = sent[1];
	sent.clear();
	skb_free_now(a);
	EXPECT_EQ(tp->deferred & (TCP_DEFER_THROTTLED | TCP_DEFER_QUEUED), TCP_DEFER_QUEUED);
	skb_free_now(b);
	EXPECT_EQ(int(refcount_read(&sk->wmem_alloc)), before + 1) << "the list's kept byte";
	run_bottom_half_work();
	auto out = take();
	ASSERT_EQ(out.size(), 8u) << "the rest of the window of 10";
	EXPECT_EQ(out[0].seq, isn + 1 + 2 * MSS);
	EXPECT_EQ(tp->deferred & (TCP_DEFER_THROTTLED | TCP_DEFER_QUEUED), 0u);
	EXPECT_EQ(int(refcount_read(&sk->wmem_alloc)), before) << "every byte back";
}

/*
 * The limit itself over three segments held in the device's queue
 * (write allocation W): max(2 x truesize, pacing rate >> 10), capped by
 * "tcp_limit_output_bytes", shifted by the factor, plus the transmit
 * delay's rate x delay >> 19; full only above it.
 */
TEST_F(TcpPeer, HostQueueLimitTable)
{
	connect();
	tcp_sock *tp = tcp_sk(sk);
	tcp_net_state *ts = tcp_net(&init_net);
	int old_limit = ts->tcp_limit_output_bytes;
	constexpr u32 MSS = 1460;
	ASSERT_EQ(write(3 * MSS), int(3 * MSS));
	ASSERT_EQ(sent.size(), 3u);
	u64 w = refcount_read(&sk->wmem_alloc);
	skbuff *probe = __alloc_skb(0, GFP_KERNEL);
	ASSERT_NE(probe, nullptr);
	ASSERT_LT(2 * u64(probe->truesize), w - 4000);
	struct {
		const char *what;
		u64 pacing_rate;
		int cap;
		u32 factor;
		u32 delay_us;
		bool full;
	} cases[] = {
	    {"the rate's share one byte under", (w - 1) << 10, old_limit, 0, 0, true},
	    {"the rate's share exactly", w << 10, old_limit, 0, 0, false},
	    {"no rate: twice the truesize", 0, old_limit, 0, 0, true},
	    {"capped below", ~0ull, int(w - 1), 0, 0, true},
	    {"capped at", ~0ull, int(w), 0, 0, false},
	    {"factor 1 doubles", ((w + 1) / 2) << 10, old_limit, 1, 0, false},
	    {"factor 1 one byte short", ((w - 1) / 2) << 10, old_limit, 1, 0, true},
	    /* (w - 2000) << 10 bytes a second for 2000 * 512 / (w - 2000) µs and a bit more
	     * holds 2000 bytes more */
	    {"the delay's share", (w - 2000) << 10, old_limit, 0, u32(2000 * 512 / (w - 2000) + 2),
	     false},
	    {"the delay's share too small", (w - 2000) << 10, old_limit, 0, 1, true},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.what);
		sk->pacing_rate = c.pacing_rate;
		ts->tcp_limit_output_bytes = c.cap;
		if (c.delay_us) {
			int us = int(c.delay_us);
			ASSERT_EQ(sk->prot->setsockopt(sk, 6, 37 /* TCP_TX_DELAY */,
						       sockopt_kernel(&us), sizeof(us)),
				  0);
		}
		tp->deferred &= ~TCP_DEFER_THROTTLED;
		EXPECT_EQ(tcp_small_queue_full(sk, probe, c.factor), c.full);
		EXPECT_EQ(bool(tp->deferred & TCP_DEFER_THROTTLED), c.full);
		int zero = 0;
		ASSERT_EQ(sk->prot->setsockopt(sk, 6, 37, sockopt_kernel(&zero), sizeof(zero)), 0);
	}
	/* A single buffer in flight always goes, whatever is allocated. */
	ts->tcp_limit_output_bytes = 1;
	skbuff *held = sent[0];
	sent.erase(sent.begin());
	take();
	peer_ack = isn + 1 + 2 * MSS;
	inject(PEER_ISN + 1, TCPHDR_ACK, {}, 0);
	take();
	tp->deferred &= ~TCP_DEFER_THROTTLED;
	EXPECT_FALSE(tcp_small_queue_full(sk, probe, 0));
	skb_free_now(held);
	skb_free_now(probe);
	ts->tcp_limit_output_bytes = old_limit;
	sk->pacing_rate = ~0ull;
}

/* A timer that fires twice while the socket's user holds it leaves its work once, with one
 * reference: the release runs it and the count is back where it was. */
TEST_F(TcpPeer, TimerDeferredTwiceHoldsOneReference)
{
	connect();
	tcp_sock *tp = tcp_sk(sk);
	lock_sock_nested(sk, 0);
	u32 refs = refcount_read(&sk->refcnt);
	for (int i = 0; i < 2; i++) {
		tcp_delay_ack(sk);
		pass(TCP_DELACK_MAX + 1);
		EXPECT_TRUE(tp->deferred & TCP_DEFER_DELACK_TIMER) << i;
	}
	u32 acks = ext(TCPEXT_DELAYED_ACKS);
	release_sock(sk);
	EXPECT_EQ(tp->deferred & TCP_DEFER_DELACK_TIMER, 0u);
	EXPECT_EQ(ext(TCPEXT_DELAYED_ACKS), acks + 1) << "the work ran once, at the release";
	EXPECT_EQ(refcount_read(&sk->refcnt), refs);
	take();
}

/* Auto-corking: a short tail written while more than its size of the socket's data sits in the
 * device's queue waits (counted once), grows, and leaves when the device lets go; with the
 * setting off it leaves at once. */
TEST_F(TcpPeer, AutoCorkingWaitsForTheCompletion)
{
	connect();
	one_segment_buffers();
	tcp_sock *tp = tcp_sk(sk);
	tp->nagle_mode |= TCP_NAGLE_OFF;
	constexpr u32 MSS = 1460;
	ASSERT_EQ(write(3 * MSS), int(3 * MSS));
	ASSERT_EQ(sent.size(), 3u);
	u32 corked = ext(TCPEXT_AUTOCORKING);
	ASSERT_EQ(write(100), 100);
	EXPECT_EQ(sent.size(), 3u) << "the short tail waits";
	EXPECT_EQ(ext(TCPEXT_AUTOCORKING), corked + 1);
	EXPECT_TRUE(tp->deferred & TCP_DEFER_THROTTLED);
	ASSERT_EQ(write(100), 100);
	EXPECT_EQ(ext(TCPEXT_AUTOCORKING), corked + 1) << "counted when the bit was clear";
	take();
	run_bottom_half_work();
	auto out = take();
	ASSERT_EQ(out.size(), 1u);
	EXPECT_EQ(out[0].len, 200u) << "the tail grew while it waited";

	tcp_net(&init_net)->tcp_autocorking = 0;
	ASSERT_EQ(write(3 * MSS), int(3 * MSS));
	ASSERT_EQ(write(100), 100);
	EXPECT_EQ(take().size(), 4u);
	tcp_net(&init_net)->tcp_autocorking = 1;
}

/*
 * Segments shrink by what the SACK blocks owed to the peer take, so that a full segment
 * still carries every block within the MTU: holes in what the peer sent give 1, 3 and 4
 * blocks; after the holes fill, segments are full-sized again. Only the write's last
 * segment carries PSH.
 */
TEST_F(TcpPeer, SegmentsShrinkToCarryTheSackBlocks)
{
	constexpr u32 MSS = 1460;
	struct {
		u32 holes, mss;
	} cases[] = {{0, MSS}, {1, MSS - 12}, {3, MSS - 28}, {4, MSS - 36}};
	tcp_net(&init_net)->tcp_autocorking = 0; /* the short tail goes at once */
	for (auto &c : cases) {
		SCOPED_TRACE(c.holes);
		connect();
		tcp_sock *tp = tcp_sk(sk);
		tp->nagle_mode |= TCP_NAGLE_OFF;
		/* Every second 100-byte segment of the peer's arrives. */
		for (u32 i = 0; i < c.holes; i++)
			inject(PEER_ISN + 1 + 200 * i + 100, TCPHDR_ACK, {}, 100);
		(void)take();
		EXPECT_EQ(tcp_effective_mss(sk), c.mss);
		ASSERT_EQ(write(2 * MSS), int(2 * MSS));
		auto out = take();
		ASSERT_GE(out.size(), 2u);
		for (u32 i = 0; i + 1 < out.size(); i++) {
			EXPECT_EQ(out[i].len, c.mss) << i;
			EXPECT_EQ(out[i].sacks.size(), c.holes) << i;
			EXPECT_LE(out[i].len + 20 + out[i].opts.size(), 1480u) << i;
			EXPECT_FALSE(out[i].flags & TCPHDR_PSH) << i;
		}
		EXPECT_TRUE(out.back().flags & TCPHDR_PSH) << "the write's last segment";
		if (c.holes) {
			/* The holes filled: one MSS again. */
			for (u32 i = 0; i < c.holes; i++)
				inject(PEER_ISN + 1 + 200 * i, TCPHDR_ACK, {}, 100);
			(void)take();
			EXPECT_EQ(tcp_effective_mss(sk), MSS);
		}
		sock_release(s);
		s = nullptr;
		pass(200);
	}
	tcp_net(&init_net)->tcp_autocorking = 1;
}

/*
 * The write loop's rules: a short segment waits for the one in flight (Nagle) and goes
 * when it is acknowledged; under TCP_NODELAY, MSG_MORE still holds a short write until
 * the next; a FIN is never held, even behind data Nagle holds; cwnd 10 with 9 in flight
 * sends one more.
 */
TEST_F(TcpPeer, WriteLoopRules)
{
	connect();
	one_segment_buffers();
	tcp_sock *tp = tcp_sk(sk);
	constexpr u32 MSS = 1460;
	u32 s0 = isn + 1;
	ASSERT_EQ(write(100), 100);
	EXPECT_EQ(take().size(), 1u) << "nothing in flight: it goes";
	ASSERT_EQ(write(100), 100);
	EXPECT_TRUE(take().empty()) << "Nagle: a short one waits for the one in flight";
	peer_ack = s0 + 100;
	inject(PEER_ISN + 1, TCPHDR_ACK, {}, 0);
	auto out = take();
	ASSERT_EQ(out.size(), 1u);
	EXPECT_EQ(out[0].seq, s0 + 100);
	peer_ack = s0 + 200;
	inject(PEER_ISN + 1, TCPHDR_ACK, {}, 0);

	tp->nagle_mode |= TCP_NAGLE_OFF;
	std::vector<u8> bytes(100, 0x5a);
	kvec v = {bytes.data(), 100};
	sock_message more = {};
	more.flags = SOCK_MSG_MORE;
	ASSERT_EQ(kernel_sendmsg(s, &more, &v, 1, 100), 100);
	EXPECT_TRUE(take().empty()) << "MSG_MORE holds it under TCP_NODELAY";
	ASSERT_EQ(write(100), 100);
	out = take();
	ASSERT_EQ(out.size(), 1u);
	EXPECT_EQ(out[0].len, 200u) << "both writes in one segment";
	peer_ack = s0 + 400;
	inject(PEER_ISN + 1, TCPHDR_ACK, {}, 0);
	tp->nagle_mode &= u8(~TCP_NAGLE_OFF);

	/* cwnd 10: nine in flight leave room for one. */
	tp->cwnd = 10;
	ASSERT_EQ(write(9 * MSS), int(9 * MSS));
	EXPECT_EQ(take().size(), 9u);
	ASSERT_EQ(write(3 * MSS), int(3 * MSS));
	EXPECT_EQ(take().size(), 1u);

	/* Behind the window's held data a short tail and then the FIN: the FIN is not held back
	 * by Nagle (it waits only for the window like data). */
	peer_ack = s0 + 400 + 10 * MSS;
	inject(PEER_ISN + 1, TCPHDR_ACK, {}, 0);
	EXPECT_EQ(take().size(), 2u) << "the rest, once the window opened";
	peer_ack = s0 + 400 + 12 * MSS;
	inject(PEER_ISN + 1, TCPHDR_ACK, {}, 0);
	ASSERT_EQ(write(100), 100);
	EXPECT_EQ(take().size(), 1u);
	ASSERT_EQ(write(100), 100);
	EXPECT_TRUE(take().empty());
	ASSERT_EQ(kernel_sock_shutdown(s, 1 /* SHUT_WR */), 0);
	out = take();
	ASSERT_EQ(out.size(), 1u);
	EXPECT_TRUE(out[0].flags & TCPHDR_FIN);
	EXPECT_EQ(out[0].len, 100u) << "the held data goes with the FIN";
}

/* Every segment of a connection leaves with the socket's mark, priority and TOS, DF set and
 * the identification counting up; a segment that finds no route is refused. */
TEST_F(TcpPeer, SegmentsCarryTheSocketsMarkAndPriority)
{
	connect();
	sk->mark = 0x77;
	sk->priority = 5;
	inet_sk(sk)->tos = 0x20;
	ASSERT_EQ(write(100), 100);
	peer_ack = isn + 1 + 100;
	inject(PEER_ISN + 1, TCPHDR_ACK, {}, 50);
	ASSERT_EQ(write(100), 100);
	auto out = take();
	ASSERT_GE(out.size(), 2u);
	for (auto &x : out) {
		EXPECT_EQ(x.mark, 0x77u) << x.seq;
		EXPECT_EQ(x.priority, 5u) << x.seq;
		EXPECT_EQ(x.tos, 0x20) << x.seq;
		EXPECT_TRUE(x.df) << x.seq;
	}
	EXPECT_EQ(u16(out.back().ip_id - out.front().ip_id), u16(out.size() - 1));
	/* Without a route the segment does not leave: the error comes back, counted. */
	u64 before = ipv4_net(&init_net)->ip_mib[IPSTAT_OUTNOROUTES];
	sock_dst_reset(sk);
	sk->bound_dev_if = 9999;
	skbuff *probe = __alloc_skb(TCP_MAX_HEADER, GFP_KERNEL);
	skb_reserve(probe, TCP_MAX_HEADER);
	*tcp_cb(probe) = {};
	tcp_cb(probe)->seq = tcp_cb(probe)->end_seq = tcp_sk(sk)->snd_nxt;
	tcp_cb(probe)->tcp_flags = TCPHDR_ACK;
	EXPECT_EQ(tcp_transmit(sk, probe, 0), -EHOSTUNREACH);
	skb_free_now(probe);
	EXPECT_EQ(ipv4_net(&init_net)->ip_mib[IPSTAT_OUTNOROUTES], before + 1);
	EXPECT_TRUE(take().empty());
	sk->bound_dev_if = 0;
	EXPECT_EQ(inet_sock_reroute(sk), 0);
	EXPECT_NE(sk->dst_cache, nullptr);
}

/*
 * Queued buffers longer than the MSS (the path MTU fell after they were
 * written) leave as whole segments of the new MSS, counted one by one:
 * each buffer's short rest takes the missing bytes from the buffer behind
 * it (the grow step), so only the last segment is short.
 */
TEST_F(TcpPeer, LongBufferLeavesInSegmentsOfTheNewMss)
{
	connect();
	one_segment_buffers();
	tcp_sock *tp = tcp_sk(sk);
	constexpr u32 MSS = 1460;
	u32 s0 = isn + 1;
	/* The peer's window closes: three full buffers wait. */
	inject(PEER_ISN + 1, TCPHDR_ACK, {}, 0, 0, 0);
	ASSERT_EQ(write(3 * MSS), int(3 * MSS));
	EXPECT_TRUE(take().empty());
	icmp_error(ICMP_DEST_UNREACH, ICMP_FRAG_NEEDED, s0, 1280);
	ASSERT_EQ(tp->mss_cache, 1240u);
	u32 segs_before = tp->data_segs_sent;
	/* The window opens. */
	inject(PEER_ISN + 1, TCPHDR_ACK, {}, 0);
	auto lens_of = [&](u32 from) {
		std::vector<u32> lens;
		for (auto &x : take()) {
			EXPECT_EQ(x.seq, from);
			from = x.seq + x.len;
			lens.push_back(x.len);
		}
		return lens;
	};
	EXPECT_EQ(lens_of(s0), (std::vector<u32>{1240, 1240, 1240, 660}));
	EXPECT_EQ(tp->out, 4u);
	EXPECT_EQ(tp->data_segs_sent - segs_before, 4u);
	EXPECT_EQ(tp->snd_nxt, s0 + 3 * MSS);
	std::vector<u32> queued;
	for (skbuff *x = tcp_retransmit_queue_head(sk); x; x = tcp_retransmit_queue_next(x))
		queued.push_back(x->len);
	skb_queue_walk(&sk->write_queue, x) queued.push_back(x->len);
	EXPECT_EQ(queued, (std::vector<u32>{1240, 1240, 1240, 660}));
	peer_ack = s0 + 3 * MSS;
	inject(PEER_ISN + 1, TCPHDR_ACK, {}, 0);
	EXPECT_EQ(tp->out, 0u);
	EXPECT_EQ(tp->lost + tp->retrans + tp->sacked, 0u);
	peer_ack = 0;
	sock_release(s);
	s = nullptr;
	pass(10);
	take();
	jiffies = jiffies + 700 * HZ;
	pass(1);
}

/* The large-send size: a pacing interval's bytes, more on a short path, bounded by the device
 * and never below the minimum. */
TEST_F(TcpPeer, LargeSendSizeFollowsPacingAndPath)
{
	connect();
	tcp_sock *tp = tcp_sk(sk);
	tcp_net_state *ts = tcp_net(&init_net);
	struct {
		u64 rate;
		u32 min_rtt_us, gso_max_size, gso_max_segs, mss, want;
	} rows[] = {
	    {4000000, 1u << 20, 65536, 65535, 1000, 3}, /* 3906 bytes a pacing interval */
	    {4000000, 1u << 9, 65536, 65535, 1000, 36}, /* a short path adds half a large send */
	    {4000000, 1, 65536, 65535, 1000, 65},       /* at most one large send */
	    {4000000, 1, 65536, 20, 1000, 20},          /* the device's count */
	    {0, 1u << 20, 65536, 65535, 1000, 2},       /* never below "tcp_min_tso_segs" */
	};
	for (auto &r : rows) {
		sk->pacing_rate = r.rate;
		sk->pacing_shift = 10;
		sk->gso_max_size = r.gso_max_size;
		sk->gso_max_segs = u16(r.gso_max_segs);
		(void)minmax_reset(&tp->min_rtt_filter, u32(jiffies), r.min_rtt_us);
		EXPECT_EQ(tcp_tso_autosize_segs(sk, r.mss), r.want)
		    << r.rate << " " << r.min_rtt_us << " " << r.gso_max_segs;
	}
	ts->tcp_min_tso_segs = 4;
	EXPECT_EQ(tcp_tso_autosize_segs(sk, 1000), 4u);
	ts->tcp_min_tso_segs = 2;
}

/* Nagle holds a short segment only behind an unacknowledged short one: behind full segments
 * in flight it goes at once. */
TEST_F(TcpPeer, NagleWaitsOnlyForTheLastShortSegment)
{
	connect();
	constexpr u32 MSS = 1460;
	u32 s0 = isn + 1;
	ASSERT_EQ(write(2 * MSS), int(2 * MSS));
	EXPECT_EQ(take().size(), 2u);
	ASSERT_EQ(write(100), 100);
	auto out = take();
	ASSERT_EQ(out.size(), 1u) << "only full segments in flight: it goes";
	EXPECT_EQ(out[0].seq, s0 + 2 * MSS);
	ASSERT_EQ(write(100), 100);
	EXPECT_TRUE(take().empty()) << "the short one before it is unacknowledged";
	peer_ack = s0 + 2 * MSS;
	inject(PEER_ISN + 1, TCPHDR_ACK, {}, 0);
	EXPECT_TRUE(take().empty()) << "full segments acknowledged, the short one still out";
	peer_ack = s0 + 2 * MSS + 100;
	inject(PEER_ISN + 1, TCPHDR_ACK, {}, 0);
	out = take();
	ASSERT_EQ(out.size(), 1u);
	EXPECT_EQ(out[0].seq, s0 + 2 * MSS + 100);
}

/* TCP_INFO's send-limit times (µs): busy, receive-window limited, send-buffer limited. */
std::array<u64, 3> limit_times(socket *s)
{
	u8 info[280] = {};
	int len = sizeof(info);
	EXPECT_EQ(s->ops->getsockopt(s, IPPROTO_TCP, 11 /* TCP_INFO */,
				     reinterpret_cast<char *>(info), &len),
		  0);
	std::array<u64, 3> t;
	for (u32 i = 0; i < 3; i++) {
		u64 v;
		std::memcpy(&v, info + 168 + 8 * i, 8);
		t[i] = v;
	}
	return t;
}

/* Busy from the first queued byte until everything is acknowledged; the peer's closed window
 * counts as receive-window limited (and as busy) until it opens. */
TEST_F(TcpPeer, SendLimitTimesInTcpInfo)
{
	connect();
	constexpr u64 JIFFY_US = 1000000 / HZ;
	u32 s0 = isn + 1;
	EXPECT_EQ(limit_times(s), (std::array<u64, 3>{0, 0, 0}));
	ASSERT_EQ(write(100), 100);
	EXPECT_EQ(take().size(), 1u);
	jiffies = jiffies + 10;
	EXPECT_EQ(limit_times(s)[0], 10 * JIFFY_US) << "the running state counts";
	peer_ack = s0 + 100;
	inject(PEER_ISN + 1, TCPHDR_ACK, {}, 0, 0, 0);
	EXPECT_EQ(tcp_sk(sk)->limit_state, TCP_LIMIT_NONE) << "all acknowledged";
	jiffies = jiffies + 50;
	EXPECT_EQ(limit_times(s), (std::array<u64, 3>{10 * JIFFY_US, 0, 0})) << "idle: no time";

	ASSERT_EQ(write(100), 100);
	EXPECT_TRUE(take().empty()) << "the peer's window is closed";
	EXPECT_EQ(tcp_sk(sk)->limit_state, TCP_LIMIT_RWND);
	jiffies = jiffies + 5;
	inject(PEER_ISN + 1, TCPHDR_ACK, {}, 0);
	EXPECT_EQ(take().size(), 1u) << "the window opened";
	EXPECT_EQ(tcp_sk(sk)->limit_state, TCP_LIMIT_BUSY);
	jiffies = jiffies + 2;
	peer_ack = s0 + 200;
	inject(PEER_ISN + 1, TCPHDR_ACK, {}, 0);
	auto t = limit_times(s);
	EXPECT_EQ(t[1], 5 * JIFFY_US);
	EXPECT_EQ(t[0], (10 + 5 + 2) * JIFFY_US) << "busy counts every limited state";
	EXPECT_EQ(t[2], 0u);
}

/* Data after an idle spell: the window halves once per RTO of idle time down to the initial
 * window; a shorter spell, or the setting off, leaves it. */
TEST_F(TcpPeer, WindowRestartsAfterIdle)
{
	connect();
	tcp_sock *tp = tcp_sk(sk);
	constexpr u32 MSS = 1460;
	u32 acked = isn + 1;
	struct {
		const char *what;
		u32 idle_rtos;
		int setting;
		u32 cwnd;
	} cases[] = {
	    {"shorter than the RTO", 0, 1, 40},
	    {"one RTO and a bit: halved once", 1, 1, 20},
	    {"two RTOs and a bit: halved twice", 2, 1, 10},
	    {"three RTOs and a bit: never below the initial window", 3, 1, 10},
	    {"the setting off", 3, 0, 40},
	};
	EXPECT_EQ(write(MSS), int(MSS)); /* the first data: nothing to restart from */
	EXPECT_EQ(take().size(), 1u);
	acked += MSS;
	peer_ack = acked;
	inject(PEER_ISN + 1, TCPHDR_ACK, {}, 0);
	for (auto &c : cases) {
		SCOPED_TRACE(c.what);
		tcp_net(&init_net)->tcp_slow_start_after_idle = c.setting;
		tp->cwnd = 40;
		tp->ssthresh = 20;
		jiffies = jiffies + c.idle_rtos * tp->rto + 1;
		EXPECT_EQ(write(MSS), int(MSS));
		EXPECT_EQ(tp->cwnd, c.cwnd);
		EXPECT_EQ(take().size(), 1u);
		if (c.cwnd != 40)
			EXPECT_EQ(tp->ssthresh, 30u) << "three quarters of the old window";
		acked += MSS;
		peer_ack = acked;
		inject(PEER_ISN + 1, TCPHDR_ACK, {}, 0);
	}
	tcp_net(&init_net)->tcp_slow_start_after_idle = 1;
}

/* A sender that uses one segment of a window of 40 for an RTO: the window shrinks halfway
 * towards the initial window, once per RTO, and does not grow on the ACKs meanwhile. */
TEST_F(TcpPeer, ApplicationLimitedWindowShrinks)
{
	connect();
	tcp_sock *tp = tcp_sk(sk);
	constexpr u32 MSS = 1460;
	tp->cwnd = 40;
	tp->ssthresh = 20;
	tp->cwnd_stamp = u32(jiffies);
	u32 acked = isn + 1;
	u32 expect[] = {40, 25, 25, 17};
	for (u32 i = 0; i < 4; i++) {
		SCOPED_TRACE(i);
		jiffies = jiffies + tp->rto / 2 + 1;
		EXPECT_EQ(write(MSS), int(MSS));
		EXPECT_EQ(take().size(), 1u);
		EXPECT_EQ(tp->cwnd, expect[i]);
		acked += MSS;
		peer_ack = acked;
		inject(PEER_ISN + 1, TCPHDR_ACK, {}, 0);
		EXPECT_EQ(tp->cwnd, expect[i]) << "no growth while the window is not what limits";
	}
	EXPECT_EQ(tp->ssthresh, 30u) << "three quarters of the window before the first cut";
}

/* Listeners are found by address first: one bound to the segment's address wins over one on
 * the wildcard, even one bound to the arriving device and listening later; the wildcard one
 * takes segments to any other address. */
TEST_F(TcpPeer, ListenerOfTheAddressBeforeTheWildcard)
{
	auto listener = [](be32 addr, int dev) {
		socket *l = nullptr;
		EXPECT_EQ(sock_create_kern(&init_net, SOCK_FAMILY_INET, SOCK_TYPE_STREAM, 0, &l),
			  0);
		l->sk->reuse = 1; /* SO_REUSEPORT: both may listen on the port */
		l->sk->bound_dev_if = dev;
		sockaddr_inet at = {};
		at.family = SOCK_FAMILY_INET;
		at.addr = addr;
		at.port = cpu_to_be16(7100);
		sock_address a = {};
		std::memcpy(&a, &at, sizeof(at));
		EXPECT_EQ(kernel_bind(l, &a, sizeof(at)), 0);
		EXPECT_EQ(l->ops->listen(l, 4), 0);
		return l;
	};
	socket *specific = listener(HOST, 0);
	socket *wildcard = listener(be32{}, 5);
	sock *found = inet_find_listener(&init_net, PEER, cpu_to_be16(PEER_PORT), HOST,
					 cpu_to_be16(7100), 5, 0);
	EXPECT_EQ(found, specific->sk);
	if (found)
		sock_put(found);
	found = inet_find_listener(&init_net, PEER, cpu_to_be16(PEER_PORT), cpu_to_be32(0x0a0b0c0d),
				   cpu_to_be16(7100), 5, 0);
	EXPECT_EQ(found, wildcard->sk) << "another address";
	if (found)
		sock_put(found);
	EXPECT_EQ(inet_find_listener(&init_net, PEER, cpu_to_be16(PEER_PORT), HOST,
				     cpu_to_be16(7101), 0, 0),
		  nullptr)
	    << "another port";
	EXPECT_EQ(inet_find_listener(&init_net, PEER, cpu_to_be16(PEER_PORT),
				     cpu_to_be32(0x0a0b0c0d), cpu_to_be16(7100), 6, 0),
		  nullptr)
	    << "the wildcard listener is bound to another device";
	sock_release(wildcard);
	found = inet_find_listener(&init_net, PEER, cpu_to_be16(PEER_PORT), cpu_to_be32(0x0a0b0c0d),
				   cpu_to_be16(7100), 5, 0);
	EXPECT_EQ(found, nullptr) << "the wildcard listener closed";
	sock_release(specific);
}

/* After the peer shrank its window below what is in flight, pure ACKs and a reset carry the
 * window's end as their sequence number, not SND.NXT. */
TEST_F(TcpPeer, AcksAfterAShrunkWindowStayInsideIt)
{
	connect();
	constexpr u32 MSS = 1460;
	u32 s0 = isn + 1;
	ASSERT_EQ(write(2 * MSS), int(2 * MSS));
	EXPECT_EQ(take().size(), 2u);
	inject(PEER_ISN + 1, TCPHDR_ACK, {}, 100, 0, 1000);
	auto out = take();
	ASSERT_EQ(out.size(), 1u);
	EXPECT_EQ(out[0].len, 0u);
	EXPECT_EQ(out[0].seq, s0 + 1000) << "the window's end";
	tcp_send_reset(sk);
	out = take();
	ASSERT_EQ(out.size(), 1u);
	EXPECT_TRUE(out[0].flags & TCPHDR_RST);
	EXPECT_EQ(out[0].seq, s0 + 1000);
}

std::vector<u32> buffers_taken;
int buffer_actor_result;
int take_buffer(sock *, skbuff *skb)
{
	buffers_taken.push_back(skb->len);
	int n = int(skb->len);
	skb_free_now(skb);
	return buffer_actor_result ? buffer_actor_result : n;
}

/* Whole buffers to an in-kernel reader: an error of the first ends the call with it (that
 * buffer is the reader's all the same), the rest go next time, a FIN buffer is the last. */
TEST_F(TcpPeer, ReadBuffersHandsOverWholeBuffers)
{
	connect();
	tcp_sock *tp = tcp_sk(sk);
	data(PEER_ISN + 1);
	data(PEER_ISN + 501);
	buffers_taken.clear();
	buffer_actor_result = -EIO;
	EXPECT_EQ(tcp_read_buffers(sk, take_buffer), -EIO);
	EXPECT_EQ(buffers_taken.size(), 1u);
	buffer_actor_result = 0;
	inject(PEER_ISN + 1001, TCPHDR_ACK | TCPHDR_FIN, {}, 500, u8(PEER_ISN + 1001));
	int more = tcp_read_buffers(sk, take_buffer);
	u32 total = 0;
	for (u32 n : buffers_taken)
		total += n;
	EXPECT_EQ(total, 1500u);
	EXPECT_EQ(more, int(total - buffers_taken[0]));
	EXPECT_TRUE(skb_queue_empty(&sk->receive_queue));
	EXPECT_EQ(tp->read_seq, PEER_ISN + 1501);
	EXPECT_EQ(tcp_read_buffers(sk, take_buffer), 0) << "nothing left";
	take();
}

bool destroyed;
void (*tcp_destruct)(sock *sk);
void note_destroyed(sock *sk)
{
	destroyed = true;
	tcp_destruct(sk);
}

/*
 * A completion on the soft-interrupt thread with more than 448 bytes
 * still allocated resumes nothing, but it gives back the byte it kept: a
 * closed socket is freed once its last segment leaves the device. (No
 * soft-interrupt thread exists on the host, so running with no current
 * task stands for running on it.)
 */
TEST_F(TcpPeer, SoftirqThreadCompletionStillFreesTheSocket)
{
	connect();
	one_segment_buffers();
	constexpr u32 MSS = 1460;
	ASSERT_EQ(write(3 * MSS), int(3 * MSS));
	ASSERT_EQ(sent.size(), 3u);
	std::vector<skbuff *> held = sent;
	sent.clear();
	inject(PEER_ISN + 1, TCPHDR_RST, {}, 0);
	ASSERT_EQ(sk->state, TCP_CLOSE);
	destroyed = false;
	tcp_destruct = sk->destruct;
	sk->destruct = note_destroyed;
	tcp_sk(sk)->deferred |= TCP_DEFER_THROTTLED;
	sock_release(s);
	s = nullptr;
	EXPECT_FALSE(destroyed) << "its segments hold it";

	task_struct *task = host_current_task;
	ASSERT_EQ(softirq_thread_task(), nullptr);
	host_current_task = nullptr;
	skb_orphan(held[0]);
	host_current_task = task;
	EXPECT_GT(refcount_read(&sk->wmem_alloc), 448u);
	EXPECT_EQ(tcp_sk(sk)->deferred & (TCP_DEFER_THROTTLED | TCP_DEFER_QUEUED),
		  TCP_DEFER_THROTTLED)
	    << "nothing resumed from the soft-interrupt thread";
	skb_free_now(held[0]);
	skb_free_now(held[1]);
	EXPECT_FALSE(destroyed);
	skb_free_now(held[2]);
	run_bottom_half_work();
	EXPECT_TRUE(destroyed);
}

/*
 * A disconnect moves the send sequence two bytes past the largest window the peer offered,
 * and the next connect's SYN starts there (a sum of 0 becomes 1).
 */
TEST_F(TcpPeer, DisconnectMovesTheSendSequencePastTheOldWindow)
{
	connect();
	tcp_sock *tp = tcp_sk(sk);
	ASSERT_EQ(write(100), 100);
	take();
	ASSERT_EQ(tp->peer_window_max, 65535u);
	struct {
		const char *what;
		u32 queued; /* before the disconnect, 0 for the connection's own */
		u32 syn;    /* the next SYN's sequence */
	} cases[] = {
	    {"after 100 bytes", 0, isn + 1 + 100 + 65535 + 2},
	    {"a sum of 0", 0u - 65537, 1},
	};
	for (auto &c : cases) {
		if (c.queued)
			tp->queued_seq = tp->snd_nxt = c.queued;
		sockaddr_inet none = {};
		none.family = SOCK_FAMILY_UNSPEC;
		ASSERT_EQ(kernel_connect(s, &none, sizeof(none), 0), 0) << c.what;
		EXPECT_EQ(tp->queued_seq, c.syn) << c.what;
		/* What the old connection measured is gone, as on a new socket. */
		EXPECT_EQ(tp->srtt, 0u);
		EXPECT_EQ(tp->rtt_dev, 1000000u);
		EXPECT_EQ(tp->recv_mss_est, 88u);
		EXPECT_EQ(tp->sent_bytes + tp->acked_bytes + tp->received_bytes, 0ull);
		EXPECT_EQ(tp->segs_sent + tp->segs_received + tp->delivered_segs, 0u);
		EXPECT_EQ(tp->read_seq, tp->rcv_nxt);
		take();
		sockaddr_inet to = {};
		to.family = SOCK_FAMILY_INET;
		to.addr = PEER;
		to.port = cpu_to_be16(PEER_PORT);
		EXPECT_EQ(kernel_connect(s, &to, sizeof(to), SOCK_CONNECT_NONBLOCK), -EINPROGRESS);
		run_softirqs();
		port = be16_to_cpu(inet_sk(sk)->sport);
		auto syn = take();
		ASSERT_EQ(syn.size(), 1u) << c.what;
		EXPECT_EQ(syn[0].flags & TCPHDR_SYN, TCPHDR_SYN) << c.what;
		EXPECT_EQ(syn[0].seq, c.syn) << c.what;
		isn = syn[0].seq;
		inject(PEER_ISN, TCPHDR_SYN | TCPHDR_ACK, {TCPOPT_MSS, 4, 0x05, 0xb4}, 0);
		ASSERT_EQ(sk->state, TCP_ESTABLISHED) << c.what;
		take();
	}
}

/* A listener on port at with room for backlog children. */
void listen_on(TcpPeer *t, u16 at_port, int backlog)
{
	ASSERT_EQ(sock_create_kern(&init_net, SOCK_FAMILY_INET, SOCK_TYPE_STREAM, 0, &t->s), 0);
	t->sk = t->s->sk;
	sockaddr_inet at = {};
	at.family = SOCK_FAMILY_INET;
	at.addr = HOST;
	at.port = cpu_to_be16(at_port);
	sock_address a = {};
	std::memcpy(&a, &at, sizeof(at));
	ASSERT_EQ(kernel_bind(t->s, &a, sizeof(at)), 0);
	ASSERT_EQ(t->s->ops->listen(t->s, backlog), 0);
	t->port = at_port;
}

/*
 * "tcp_reflect_tos": the SYN-ACK and the child's segments carry the client's DSCP with the
 * listener's ECN bits (none here); without it the listener's own TOS.
 */
TEST_F(TcpPeer, ReflectTosAnswersWithTheClientsDscp)
{
	tcp_net_state *ts = tcp_net(&init_net);
	struct {
		int reflect;
		u8 want;
	} cases[] = {{0, 0x20}, {1, 0xb8}};
	for (auto &c : cases) {
		ts->tcp_reflect_tos = c.reflect;
		listen_on(this, 83, 4);
		inet_sk(sk)->tos = 0x20;
		peer_port = 6300;
		peer_tos = 0xb8 | INET_ECN_ECT_0;
		inject(1000, TCPHDR_SYN, {TCPOPT_MSS, 4, 0x05, 0xb4}, 0);
		auto synack = take();
		ASSERT_EQ(synack.size(), 1u);
		EXPECT_EQ(synack[0].tos, c.want) << "SYN-ACK, reflect " << c.reflect;
		peer_ack = synack[0].seq + 1;
		inject(1001, TCPHDR_ACK, {}, 10);
		auto ack = take();
		ASSERT_FALSE(ack.empty());
		EXPECT_EQ(ack.back().tos, c.want) << "the child's ACK, reflect " << c.reflect;
		sock_release(s);
		s = nullptr;
		pass(10);
		take();
	}
	ts->tcp_reflect_tos = 0;
	peer_tos = 0;
	peer_ack = 0;
	peer_port = PEER_PORT;
}

/*
 * A SYN to the subnet's broadcast address reaching a listener on the wildcard address is not
 * answered: "ListenDrops" and the listener's own drop count take it, and no child is made.
 */
TEST_F(TcpPeer, SynToABroadcastAddressIsDropped)
{
	ASSERT_EQ(sock_create_kern(&init_net, SOCK_FAMILY_INET, SOCK_TYPE_STREAM, 0, &s), 0);
	sk = s->sk;
	sockaddr_inet at = {};
	at.family = SOCK_FAMILY_INET;
	at.port = cpu_to_be16(91);
	sock_address a = {};
	std::memcpy(&a, &at, sizeof(at));
	ASSERT_EQ(kernel_bind(s, &a, sizeof(at)), 0);
	ASSERT_EQ(s->ops->listen(s, 4), 0);
	port = 91;
	peer_port = 6500;
	u32 drops = ext(TCPEXT_LISTEN_DROPS), own = sock_drops_read(sk);
	to_addr = cpu_to_be32(0x0a0000ff);
	inject(1000, TCPHDR_SYN, {TCPOPT_MSS, 4, 0x05, 0xb4}, 0);
	to_addr = HOST;
	EXPECT_TRUE(take().empty());
	EXPECT_EQ(ext(TCPEXT_LISTEN_DROPS), drops + 1);
	EXPECT_EQ(sock_drops_read(sk), own + 1);
	EXPECT_EQ(tcp_sk(sk)->requests_queued, 0);
	/* The same SYN to the host's own address is answered. */
	inject(1000, TCPHDR_SYN, {TCPOPT_MSS, 4, 0x05, 0xb4}, 0);
	EXPECT_EQ(take().size(), 1u);
	inject(1001, TCPHDR_RST, {}, 0); /* the request goes */
	EXPECT_EQ(tcp_sk(sk)->requests_queued, 0);
	peer_port = PEER_PORT;
}

/*
 * A final ACK whose timestamp echoes none of the SYN-ACKs' is answered with an ACK, counted
 * ("TSEcrRejected") and dropped: the child still waits. The echo of the SYN-ACK's own TSval
 * completes the handshake.
 */
TEST_F(TcpPeer, FinalAckMustEchoTheSynAcksTimestamp)
{
	listen_on(this, 96, 4);
	peer_port = 6520;
	auto ts = [](u32 val, u32 ecr) {
		return std::vector<u8>{TCPOPT_NOP,    TCPOPT_NOP,    TCPOPT_TIMESTAMP, 10,
				       u8(val >> 24), u8(val >> 16), u8(val >> 8),     u8(val),
				       u8(ecr >> 24), u8(ecr >> 16), u8(ecr >> 8),     u8(ecr)};
	};
	std::vector<u8> syn = {TCPOPT_MSS, 4, 0x05, 0xb4};
	for (u8 b : ts(500, 0))
		syn.push_back(b);
	inject(1000, TCPHDR_SYN, syn, 0);
	auto synack = take();
	ASSERT_EQ(synack.size(), 1u);
	const auto &o = synack[0].opts;
	u32 tsval = 0;
	for (size_t i = 0; i + 10 <= o.size(); i++)
		if (o[i] == TCPOPT_TIMESTAMP && o[i + 1] == 10) {
			tsval = u32(o[i + 2]) << 24 | u32(o[i + 3]) << 16 | u32(o[i + 4]) << 8 |
				o[i + 5];
			break;
		}
	ASSERT_NE(tsval, 0u) << "the SYN-ACK carries a timestamp";
	peer_ack = synack[0].seq + 1;
	u32 rejected = ext(TCPEXT_TSECR_REJECTED);
	inject(1001, TCPHDR_ACK, ts(501, tsval + 5000), 0);
	auto got = take();
	ASSERT_EQ(got.size(), 1u);
	EXPECT_EQ(got[0].flags, TCPHDR_ACK) << "an ACK, not a reset";
	EXPECT_EQ(ext(TCPEXT_TSECR_REJECTED), rejected + 1);
	EXPECT_EQ(tcp_sk(sk)->requests_queued, 1);
	EXPECT_EQ(sk->ack_backlog, 0u);
	inject(1001, TCPHDR_ACK, ts(502, tsval), 0);
	EXPECT_EQ(tcp_sk(sk)->requests_queued, 0);
	EXPECT_EQ(sk->ack_backlog, 1u);
	EXPECT_EQ(ext(TCPEXT_TSECR_REJECTED), rejected + 1);
	peer_ack = 0;
	peer_port = PEER_PORT;
}

/* A listener's TCP_WINDOW_CLAMP bounds the window its SYN-ACKs offer, and is its child's; its
 * TCP_CORK is the child's too, but holds no SYN-ACK back. */
TEST_F(TcpPeer, ListenersClampAndCorkAndTheSynAck)
{
	listen_on(this, 97, 4);
	int clamp = 5000, cork = 1;
	ASSERT_EQ(sk->prot->setsockopt(sk, 6 /* TCP */, 10 /* TCP_WINDOW_CLAMP */,
				       sockopt_kernel(&clamp), sizeof(clamp)),
		  0);
	ASSERT_EQ(sk->prot->setsockopt(sk, 6 /* TCP */, 3 /* TCP_CORK */, sockopt_kernel(&cork),
				       sizeof(cork)),
		  0);
	peer_port = 6530;
	inject(1000, TCPHDR_SYN, {TCPOPT_MSS, 4, 0x05, 0xb4}, 0);
	auto synack = take();
	ASSERT_EQ(synack.size(), 1u);
	EXPECT_GT(synack[0].window, 0u);
	EXPECT_LE(synack[0].window, 5000u);
	peer_ack = synack[0].seq + 1;
	inject(1001, TCPHDR_ACK, {}, 0);
	socket *ns = accept_child();
	ASSERT_NE(ns, nullptr);
	EXPECT_EQ(tcp_sk(ns->sk)->rcv_window_clamp, 5000u);
	EXPECT_TRUE(tcp_sk(ns->sk)->nagle_mode & TCP_NAGLE_CORK);
	inject(1001, TCPHDR_RST, {}, 0);
	sock_release(ns);
	peer_ack = 0;
	peer_port = PEER_PORT;
}

/*
 * The Accurate ECN option of an Accurate ECN request's final ACK, recorded for the child: no
 * counters (2 bytes), counters, or counters that cannot be right (a zero first field, or a
 * zero third one), the last also marking the option's receive failure.
 */
TEST_F(TcpPeer, FinalAcksAccurateEcnOptionIsRecorded)
{
	tcp_net_state *ts = tcp_net(&init_net);
	int old_ecn = ts->tcp_ecn;
	ts->tcp_ecn = 3;
	listen_on(this, 98, 4);
	const struct {
		const char *what;
		std::vector<u8> option;
		u8 seen;
		bool failed;
	} cases[] = {
	    {"no counters", {TCPOPT_ACCECN0, 2}, TCP_ACCECN_OPT_EMPTY_SEEN, false},
	    {"one counter", {TCPOPT_ACCECN0, 5, 0, 0, 1}, TCP_ACCECN_OPT_COUNTER_SEEN, false},
	    {"a zero first counter", {TCPOPT_ACCECN0, 5, 0, 0, 0}, TCP_ACCECN_OPT_FAIL_SEEN, true},
	    {"a zero third counter",
	     {TCPOPT_ACCECN1, 11, 0, 0, 1, 0, 0, 0, 0, 0, 0},
	     TCP_ACCECN_OPT_FAIL_SEEN,
	     true},
	};
	u16 from = 6540;
	for (auto &c : cases) {
		peer_port = from++;
		peer_ae = true;
		inject(1000, TCPHDR_SYN | TCPHDR_CWR | TCPHDR_ECE, {TCPOPT_MSS, 4, 0x05, 0xb4}, 0);
		peer_ae = false;
		auto synack = take();
		ASSERT_EQ(synack.size(), 1u) << c.what;
		peer_ack = synack[0].seq + 1;
		/* ACE 2: the SYN-ACK arrived Not-ECT. */
		inject(1001, TCPHDR_ACK | TCPHDR_CWR, c.option, 0);
		socket *ns = nullptr;
		ASSERT_EQ(sock_create_kern(&init_net, SOCK_FAMILY_INET, SOCK_TYPE_STREAM, 0, &ns),
			  0);
		sock *own = ns->sk;
		sock_accept_args args = {SOCK_CONNECT_NONBLOCK, true, 0};
		ASSERT_EQ(s->ops->accept(s, ns, &args), 0) << c.what;
		own->prot->close(own, 0);
		tcp_sock *child = tcp_sk(ns->sk);
		EXPECT_TRUE(tcp_ecn_accurate(child)) << c.what;
		EXPECT_EQ(child->accecn_opt_seen, c.seen) << c.what;
		EXPECT_EQ((child->accecn_fail_mode & TCP_ACCECN_OPT_FAIL_RECV) != 0, c.failed)
		    << c.what;
		inject(1001, TCPHDR_RST, {}, 0);
		sock_release(ns);
		take();
	}
	ts->tcp_ecn = old_ecn;
	peer_ack = 0;
	peer_port = PEER_PORT;
}

/*
 * Classic ECN for a SYN asking for it (ECE and CWR): with "tcp_ecn" on, when it came Not-ECT
 * or with a reserved header bit set; whatever the SYN and the setting, when the listener's
 * congestion control needs ECN. The SYN-ACK's ECE says which.
 */
TEST_F(TcpPeer, ClassicEcnDecisionForARequest)
{
	struct row {
		int tcp_ecn;
		u8 tos, reserved;
		bool needs_ecn, granted;
	};
	const row rows[] = {
	    {2, 0, 0, false, true},
	    {2, INET_ECN_ECT_0, 0, false, false},
	    {2, INET_ECN_ECT_0, 0x02, false, true},
	    {0, 0, 0, false, false},
	    {0, 0, 0, true, true},
	    {2, INET_ECN_ECT_0, 0, true, true},
	};
	tcp_net_state *ts = tcp_net(&init_net);
	int saved = ts->tcp_ecn;
	u16 from = 6540, lport = 100;
	for (const row &r : rows) {
		SCOPED_TRACE(testing::Message()
			     << "tcp_ecn " << r.tcp_ecn << ", tos " << int(r.tos) << ", reserved "
			     << int(r.reserved) << ", needs " << r.needs_ecn);
		ts->tcp_ecn = r.tcp_ecn;
		listen_on(this, lport++, 4);
		const tcp_congestion_algorithm *own = tcp_sk(sk)->ca_ops;
		ASSERT_NE(own, nullptr);
		tcp_congestion_algorithm needing = *own;
		needing.flags |= TCP_CA_NEEDS_ECN;
		if (r.needs_ecn)
			tcp_sk(sk)->ca_ops = &needing;
		peer_port = from++;
		peer_tos = r.tos;
		peer_reserved = r.reserved;
		inject(1000, TCPHDR_SYN | TCPHDR_ECE | TCPHDR_CWR, {TCPOPT_MSS, 4, 0x05, 0xb4}, 0);
		peer_tos = 0;
		peer_reserved = 0;
		auto synack = take();
		ASSERT_EQ(synack.size(), 1u);
		EXPECT_EQ(bool(synack[0].flags & TCPHDR_ECE), r.granted);
		/* The child goes before the copy it may point at. */
		inject(1001, TCPHDR_RST, {}, 0);
		EXPECT_EQ(tcp_sk(sk)->requests_queued, 0);
		tcp_sk(sk)->ca_ops = own;
		sock_release(s);
		s = nullptr;
	}
	ts->tcp_ecn = saved;
	peer_port = PEER_PORT;
}

/*
 * The mark of an accepted connection: the listener's; without one, the SYN's when
 * "tcp_fwmark_accept" is set, else none.
 */
TEST_F(TcpPeer, AcceptedConnectionsMark)
{
	struct row {
		u32 listener_mark;
		int setting;
		u32 want;
	};
	const row rows[] = {{0, 0, 0}, {0, 1, 7}, {5, 1, 5}, {5, 0, 5}};
	tcp_net_state *ts = tcp_net(&init_net);
	u16 from = 6510, lport = 92;
	for (const row &r : rows) {
		SCOPED_TRACE(testing::Message() << "listener mark " << r.listener_mark
						<< ", tcp_fwmark_accept " << r.setting);
		ts->tcp_fwmark_accept = r.setting;
		listen_on(this, lport++, 4);
		sk->mark = r.listener_mark;
		peer_port = from++;
		rx_mark = 7;
		inject(1000, TCPHDR_SYN, {TCPOPT_MSS, 4, 0x05, 0xb4}, 0);
		rx_mark = 0;
		auto synack = take();
		ASSERT_EQ(synack.size(), 1u);
		peer_ack = synack[0].seq + 1;
		inject(1001, TCPHDR_ACK, {}, 0);
		socket *ns = nullptr;
		ASSERT_EQ(sock_create_kern(&init_net, SOCK_FAMILY_INET, SOCK_TYPE_STREAM, 0, &ns),
			  0);
		sock *own = ns->sk;
		sock_accept_args args = {SOCK_CONNECT_NONBLOCK, true, 0};
		ASSERT_EQ(s->ops->accept(s, ns, &args), 0);
		own->prot->close(own, 0);
		EXPECT_EQ(ns->sk->mark, r.want);
		inject(1001, TCPHDR_RST, {}, 0); /* no orphan left behind */
		EXPECT_EQ(ns->sk->state, TCP_CLOSE);
		sock_release(ns);
		sock_release(s);
		s = nullptr;
		pass(10);
		take();
	}
	ts->tcp_fwmark_accept = 0;
	peer_ack = 0;
	peer_port = PEER_PORT;
}

/*
 * The accepted child takes its route's device as a connecting socket does (its offloads and
 * the sizes a large send may build: a server sends buffers as large as a client's), and
 * advertises what the route advertises, in the SYN-ACK too.
 */
TEST_F(TcpPeer, AcceptedChildTakesTheRoutesDevice)
{
	listen_on(this, 94, 4);
	peer_port = 6530;
	inject(1000, TCPHDR_SYN, {TCPOPT_MSS, 4, 0x05, 0xb4}, 0);
	auto synack = take();
	ASSERT_EQ(synack.size(), 1u);
	ASSERT_GE(synack[0].opts.size(), 4u);
	EXPECT_EQ(synack[0].opts[0], TCPOPT_MSS);
	EXPECT_EQ(u32(synack[0].opts[2]) << 8 | synack[0].opts[3], 1460u) << "MTU 1500 less 40";
	peer_ack = synack[0].seq + 1;
	inject(1001, TCPHDR_ACK, {}, 0);
	socket *ns = accept_child();
	ASSERT_NE(ns, nullptr);
	sock *child = ns->sk;
	EXPECT_EQ(child->gso_max_size, dev->gso_max_size);
	EXPECT_EQ(child->gso_max_segs, dev->gso_max_segs);
	EXPECT_EQ(child->route_caps, dev->features);
	EXPECT_EQ(tcp_sk(child)->advmss, 1460u);
	inject(1001, TCPHDR_RST, {}, 0);
	EXPECT_EQ(child->state, TCP_CLOSE);
	sock_release(ns);
	sock_release(s);
	s = nullptr;
	pass(10);
	take();
	peer_ack = 0;
	peer_port = PEER_PORT;
}

/*
 * A final ACK that finds the accept queue full: counted and dropped, the child waiting in
 * SYN-RECV for the peer's next ACK (which completes once a child was accepted); with
 * "tcp_abort_on_overflow" the peer gets a reset and the child goes ("EmbryonicRsts").
 */
TEST_F(TcpPeer, AcceptQueueOverflowAtTheFinalAck)
{
	tcp_net_state *ts = tcp_net(&init_net);
	for (int abort : {0, 1}) {
		ts->tcp_abort_on_overflow = abort;
		listen_on(this, u16(84 + abort), 1);
		std::vector<u32> isns(4);
		auto syn = [&](u16 from) {
			peer_port = from;
			inject(1000, TCPHDR_SYN, {TCPOPT_MSS, 4, 0x05, 0xb4}, 0);
			auto got = take();
			ASSERT_EQ(got.size(), 1u) << "SYN-ACK to " << from;
			isns[from - 6400] = got[0].seq;
		};
		auto final_ack = [&](u16 from) {
			peer_port = from;
			peer_ack = isns[from - 6400] + 1;
			inject(1001, TCPHDR_ACK, {}, 0);
		};
		syn(6401);
		syn(6402);
		final_ack(6401);
		syn(6403);
		final_ack(6402);
		ASSERT_EQ(sk->ack_backlog, 2u);
		u32 overflows = ext(TCPEXT_LISTEN_OVERFLOWS),
		    embryonic = ext(TCPEXT_EMBRYONIC_RSTS), drops = ext(TCPEXT_LISTEN_DROPS),
		    own_drops = sock_drops_read(sk);
		final_ack(6403);
		auto got = take();
		EXPECT_EQ(ext(TCPEXT_LISTEN_OVERFLOWS), overflows + 1) << "abort " << abort;
		EXPECT_EQ(ext(TCPEXT_LISTEN_DROPS), drops + 1);
		EXPECT_EQ(sock_drops_read(sk), own_drops + 1) << "the listener's own count";
		EXPECT_EQ(sk->ack_backlog, 2u);
		if (abort) {
			ASSERT_EQ(got.size(), 1u);
			EXPECT_EQ(got[0].flags & TCPHDR_RST, TCPHDR_RST);
			EXPECT_EQ(got[0].seq, isns[3] + 1);
			EXPECT_EQ(ext(TCPEXT_EMBRYONIC_RSTS), embryonic + 1);
			EXPECT_EQ(tcp_sk(sk)->requests_queued, 0);
		} else {
			EXPECT_TRUE(got.empty()) << "nothing answers the dropped ACK";
			EXPECT_EQ(tcp_sk(sk)->requests_queued, 1) << "the child waits";
			/* Room after an accept: the peer's next ACK completes the handshake. */
			socket *ns = nullptr;
			ASSERT_EQ(
			    sock_create_kern(&init_net, SOCK_FAMILY_INET, SOCK_TYPE_STREAM, 0, &ns),
			    0);
			sock *own = ns->sk;
			sock_accept_args args = {SOCK_CONNECT_NONBLOCK, true, 0};
			ASSERT_EQ(s->ops->accept(s, ns, &args), 0);
			own->prot->close(own, 0);
			EXPECT_EQ(sk->ack_backlog, 1u);
			final_ack(6403);
			EXPECT_EQ(sk->ack_backlog, 2u);
			EXPECT_EQ(tcp_sk(sk)->requests_queued, 0);
			sock_release(ns);
		}
		sock_release(s);
		s = nullptr;
		pass(10);
		take();
	}
	ts->tcp_abort_on_overflow = 0;
	peer_ack = 0;
	peer_port = PEER_PORT;
}

/*
 * A SYN makes a request, not a socket: it sits in the connection table
 * (NEW-SYN-RECV) and answers by itself. A wrong ACK number draws a reset, a
 * segment outside the window an ACK, an in-window reset off RCV.NXT a
 * challenge ACK, all leaving it in place; those ACKs carry the listener's
 * mark and priority. A reset at RCV.NXT removes it unanswered
 * ("EmbryonicRsts"). A final ACK after one SYN-ACK time-out makes
 * the child, established and accepted, with that RTO recovery behind it.
 */
TEST_F(TcpPeer, RequestAnswersUntilItsFinalAck)
{
	listen_on(this, 86, 4);
	sk->mark = 7;
	sk->priority = 3;
	const std::vector<u8> mss = {TCPOPT_MSS, 4, 0x05, 0xb4};
	auto entry_state = [&](u16 from) {
		sock *e = inet_established_lookup(&init_net, PEER, cpu_to_be16(from), HOST,
						  cpu_to_be16(86), dev->ifindex, 0);
		int state = e ? e->state : -1;
		if (e)
			inet_sock_generic_put(e);
		return state;
	};
	peer_port = 6500;
	inject(1000, TCPHDR_SYN, mss, 0);
	auto got = take();
	ASSERT_EQ(got.size(), 1u);
	u32 iss = got[0].seq;
	EXPECT_EQ(entry_state(6500), int(TCP_NEW_SYN_RECV));
	EXPECT_EQ(tcp_sk(sk)->requests_queued, 1);
	EXPECT_EQ(sk->ack_backlog, 0u);

	/* The answers share the out-of-window rate limit (500 ms): the third comes after it, all
	 * before the first time-out. */
	struct {
		u32 wait, seq, ack;
		u8 flags;
		u8 answer; /* the flags of the one reply */
		u32 answer_seq;
	} rows[] = {
	    {10, 1001, iss + 5, TCPHDR_ACK, TCPHDR_RST, iss + 5},                  /* wrong ACK */
	    {10, 1005, iss + 1, TCPHDR_RST, TCPHDR_ACK, iss + 1},                  /* off RCV.NXT */
	    {HZ / 2 + 10, 1001 + 70000, iss + 1, TCPHDR_ACK, TCPHDR_ACK, iss + 1}, /* beyond */
	};
	u32 challenges = ext(TCPEXT_CHALLENGE_ACK);
	for (auto &r : rows) {
		pass(r.wait);
		peer_ack = r.ack;
		inject(r.seq, r.flags, {}, 0);
		got = take();
		ASSERT_EQ(got.size(), 1u) << "segment at " << r.seq;
		EXPECT_EQ(got[0].flags & (TCPHDR_RST | TCPHDR_ACK | TCPHDR_SYN), r.answer)
		    << "segment at " << r.seq;
		EXPECT_EQ(got[0].seq, r.answer_seq);
		if (r.answer == TCPHDR_ACK) {
			EXPECT_TRUE(got[0].from_control);
			EXPECT_EQ(got[0].mark, 7u) << "segment at " << r.seq;
			EXPECT_EQ(got[0].priority, 3u) << "segment at " << r.seq;
		}
		EXPECT_EQ(entry_state(6500), int(TCP_NEW_SYN_RECV)) << "segment at " << r.seq;
	}
	EXPECT_EQ(ext(TCPEXT_CHALLENGE_ACK), challenges + 1);
	u32 embryonic = ext(TCPEXT_EMBRYONIC_RSTS);
	inject(1001, TCPHDR_RST, {}, 0);
	EXPECT_TRUE(take().empty()) << "a reset is never answered";
	EXPECT_EQ(ext(TCPEXT_EMBRYONIC_RSTS), embryonic + 1);
	EXPECT_EQ(entry_state(6500), -1);
	EXPECT_EQ(tcp_sk(sk)->requests_queued, 0);

	peer_port = 6501;
	inject(3000, TCPHDR_SYN, mss, 0);
	got = take();
	ASSERT_EQ(got.size(), 1u);
	u32 iss2 = got[0].seq;
	pass(HZ + HZ / 8 + 2);
	got = take();
	ASSERT_EQ(got.size(), 1u);
	EXPECT_EQ(got[0].flags, TCPHDR_SYN | TCPHDR_ACK);
	EXPECT_EQ(got[0].seq, iss2);
	EXPECT_EQ(tcp_sk(sk)->requests_young, 0) << "timed out once";
	peer_ack = iss2 + 1;
	inject(3001, TCPHDR_ACK, {}, 0);
	EXPECT_TRUE(take().empty());
	EXPECT_EQ(entry_state(6501), int(TCP_ESTABLISHED));
	EXPECT_EQ(tcp_sk(sk)->requests_queued, 0);
	ASSERT_EQ(sk->ack_backlog, 1u);
	socket *ns = nullptr;
	ASSERT_EQ(sock_create_kern(&init_net, SOCK_FAMILY_INET, SOCK_TYPE_STREAM, 0, &ns), 0);
	sock *own = ns->sk;
	sock_accept_args args = {SOCK_CONNECT_NONBLOCK, true, 0};
	ASSERT_EQ(s->ops->accept(s, ns, &args), 0);
	own->prot->close(own, 0);
	tcp_sock *cp = tcp_sk(ns->sk);
	EXPECT_EQ(ns->sk->state, TCP_ESTABLISHED);
	EXPECT_EQ(cp->snd_una, iss2 + 1);
	EXPECT_EQ(cp->rcv_nxt, 3001u);
	EXPECT_EQ(cp->rto_recoveries, 1u);
	EXPECT_EQ(cp->retrans_total, 1u);
	sock_release(ns);
	peer_ack = 0;
	peer_port = PEER_PORT;
}

/*
 * Orphans over "tcp_max_orphans" (-1 here: any count is over it): a close resets at once and
 * counts "TCPAbortOnMemory"; an orphan that was under the limit at its close is reset by its
 * next time-out once over it.
 */
TEST_F(TcpPeer, OrphansOverTheirLimitAreReset)
{
	int &max_orphans = tcp_net(&init_net)->tcp_max_orphans;
	int saved = max_orphans;
	/* Orphans earlier tests left would be reset within this test's windows too: they go
	 * first, at their next time-outs. */
	max_orphans = -1;
	for (int ms = 0; ms < 150000 && tcp_orphans_seen() > 0; ms++)
		pass(1);
	max_orphans = saved;
	ASSERT_EQ(tcp_orphans_seen(), 0);
	take();
	struct {
		const char *what;
		int limit_at_close;
	} cases[] = {{"over the limit at the close", -1},
		     {"over it at the next time-out", 1 << 30}};
	for (auto &c : cases) {
		connect();
		ASSERT_EQ(write(100), 100);
		take();
		sock *orphan = sk;
		sock_hold(orphan);
		u32 memory = ext(TCPEXT_ABORT_ON_MEMORY);
		max_orphans = c.limit_at_close;
		sock_release(s);
		s = nullptr;
		auto got = take();
		if (c.limit_at_close < 0) {
			ASSERT_EQ(got.size(), 2u) << c.what;
			EXPECT_EQ(got[0].flags & TCPHDR_FIN, TCPHDR_FIN)
			    << "the close's own " << c.what;
			EXPECT_EQ(got[1].flags & TCPHDR_RST, TCPHDR_RST) << c.what;
			EXPECT_EQ(orphan->state, TCP_CLOSE) << c.what;
			EXPECT_EQ(ext(TCPEXT_ABORT_ON_MEMORY), memory + 1) << c.what;
		} else {
			ASSERT_EQ(got.size(), 1u) << c.what;
			EXPECT_EQ(got[0].flags & TCPHDR_FIN, TCPHDR_FIN) << c.what;
			EXPECT_EQ(orphan->state, TCP_FIN_WAIT1) << c.what;
			pass(150);
			EXPECT_GE(tcp_orphans_seen(), 1) << "the copy the tests read";
			max_orphans = -1;
			bool reset = false;
			for (int ms = 0; ms < 5000 && orphan->state != TCP_CLOSE; ms++) {
				pass(1);
				for (auto &x : take())
					reset |= (x.flags & TCPHDR_RST) != 0;
			}
			EXPECT_EQ(orphan->state, TCP_CLOSE) << c.what;
			EXPECT_TRUE(reset) << c.what;
			EXPECT_EQ(ext(TCPEXT_ABORT_ON_MEMORY), memory + 1) << c.what;
		}
		sock_put(orphan);
		max_orphans = saved;
		pass(10);
		take();
	}
	max_orphans = saved;
}

/*
 * An orphan whose namespace is being dismantled (its use count at 0; the initial namespace's
 * count is dropped for the test) ends without a reset: at the close, or at its next time-out
 * (a loss probe may go first) when the namespace starts going after the close. Nothing is
 * counted as an abort.
 */
TEST_F(TcpPeer, OrphansOfADismantledNamespaceCloseQuietly)
{
	refcount_t &uses = init_net.ns.ref_count;
	ASSERT_EQ(refcount_read(&uses), 1u);
	for (bool at_close : {true, false}) {
		const char *what = at_close ? "dismantled at the close" : "dismantled after it";
		connect();
		ASSERT_EQ(write(100), 100);
		take();
		sock *orphan = sk;
		sock_hold(orphan);
		u32 memory = ext(TCPEXT_ABORT_ON_MEMORY),
		    resets = tcp_net(&init_net)->mib[TCPSTAT_OUT_RSTS];
		if (at_close)
			refcount_set(&uses, 0);
		sock_release(s);
		s = nullptr;
		auto got = take();
		ASSERT_EQ(got.size(), 1u) << what;
		EXPECT_EQ(got[0].flags & (TCPHDR_FIN | TCPHDR_RST), TCPHDR_FIN) << what;
		if (at_close) {
			EXPECT_EQ(orphan->state, TCP_CLOSE) << what;
		} else {
			EXPECT_EQ(orphan->state, TCP_FIN_WAIT1) << what;
			refcount_set(&uses, 0);
			bool reset = false;
			for (int ms = 0; ms < 5000 && orphan->state != TCP_CLOSE; ms++) {
				pass(1);
				for (auto &x : take())
					reset |= (x.flags & TCPHDR_RST) != 0;
			}
			EXPECT_EQ(orphan->state, TCP_CLOSE) << "at a time-out, " << what;
			EXPECT_FALSE(reset) << what;
		}
		refcount_set(&uses, 1);
		EXPECT_EQ(ext(TCPEXT_ABORT_ON_MEMORY), memory) << what;
		EXPECT_EQ(tcp_net(&init_net)->mib[TCPSTAT_OUT_RSTS], resets) << what;
		sock_put(orphan);
		pass(10);
		take();
	}
}

/* The request-timer tests below let minutes pass: they come after the tests that count
 * the orphans other tests leave behind. */
/*
 * A retransmitted SYN for a child waiting for its final ACK: the SYN-ACK goes again at most
 * once per rate-limit interval ("TCPACKSkippedSynRecv" counts the others), and the SYN-ACK
 * timer starts over from the one sent.
 */
TEST_F(TcpPeer, RetransmittedSynResendsTheSynAckOncePerInterval)
{
	listen_on(this, 86, 4);
	peer_port = 6102;
	auto synacks = [this] {
		u32 n = 0;
		for (auto &x : take())
			n += x.flags == (TCPHDR_SYN | TCPHDR_ACK);
		return n;
	};
	inject(1000, TCPHDR_SYN, {TCPOPT_MSS, 4, 0x05, 0xb4}, 0);
	ASSERT_EQ(synacks(), 1u);
	u32 skipped = ext(TCPEXT_ACK_SKIPPED_SYN_RECV);
	pass(600);
	inject(1000, TCPHDR_SYN, {TCPOPT_MSS, 4, 0x05, 0xb4}, 0);
	EXPECT_EQ(synacks(), 1u) << "the first duplicate is answered";
	inject(1000, TCPHDR_SYN, {TCPOPT_MSS, 4, 0x05, 0xb4}, 0);
	EXPECT_EQ(synacks(), 0u) << "a second within the interval is not";
	EXPECT_EQ(ext(TCPEXT_ACK_SKIPPED_SYN_RECV), skipped + 1);
	/* The timer's first SYN-ACK was due at 1 s; it now comes 1 s after the answer. */
	u32 next = 0;
	for (u32 ms = 601; ms <= 2200 && !next; ms++) {
		pass(1);
		if (synacks())
			next = ms;
	}
	EXPECT_GE(next, 1600u);
	EXPECT_LE(next, 1600u + 1600u / 8);
	EXPECT_EQ(tcp_sk(sk)->requests_queued, 1);
	peer_port = PEER_PORT;
}

/*
 * Deferred accept longer than the SYN-ACK retries (TCP_SYNCNT 2, 7 s: 3 retransmissions): a
 * child whose bare final ACK came lasts out the deferral period, its SYN-ACK resent at the
 * period's last time-out (7 s), and expires at the next (15 s).
 */
TEST_F(TcpPeer, DeferredAcceptOutlastsFewerRetries)
{
	listen_on(this, 90, 4);
	int retries = 2, seconds = 7;
	ASSERT_EQ(sk->prot->setsockopt(sk, 6 /* TCP */, 7 /* TCP_SYNCNT */,
				       sockopt_kernel(&retries), sizeof(retries)),
		  0);
	ASSERT_EQ(sk->prot->setsockopt(sk, 6 /* TCP */, 9 /* TCP_DEFER_ACCEPT */,
				       sockopt_kernel(&seconds), sizeof(seconds)),
		  0);
	ASSERT_EQ(tcp_sk(sk)->defer_accept, 3);
	peer_port = 6103;
	inject(1000, TCPHDR_SYN, {TCPOPT_MSS, 4, 0x05, 0xb4}, 0);
	auto synack = take();
	ASSERT_EQ(synack.size(), 1u);
	peer_ack = synack[0].seq + 1;
	inject(1001, TCPHDR_ACK, {}, 0);
	std::vector<u32> resent;
	u32 expired = 0;
	for (u32 ms = 1; ms <= 40000 && !expired; ms++) {
		pass(1);
		for (auto &x : take())
			if (x.flags == (TCPHDR_SYN | TCPHDR_ACK))
				resent.push_back(ms);
		if (!tcp_sk(sk)->requests_queued)
			expired = ms;
	}
	ASSERT_EQ(resent.size(), 1u);
	EXPECT_GE(resent[0], 7000u);
	EXPECT_LE(resent[0], 7000u + 7000u / 8);
	EXPECT_GE(expired, 15000u);
	EXPECT_LE(expired, 15000u + 15000u / 8);
	peer_port = PEER_PORT;
	peer_ack = 0;
}

/*
 * The SYN-ACK retries of a listener: its TCP_SYNCNT over "tcp_synack_retries"; and with more
 * than half of max(8, backlog) waiting, old ones (timed out already) get fewer, never below 2:
 * of five children of a backlog of 4, the first to time out a third time goes at 7 s, and with
 * four left the others have their full retries again.
 */
TEST_F(TcpPeer, SynAckRetriesOfTheListenerAndUnderPressure)
{
	struct row {
		int syncnt, backlog;
		u16 children;
		std::vector<u32> ideal; /* the SYN-ACKs resent to the first child, ms */
		u32 first_gone;         /* ms when the first child expires */
		u32 expiry;             /* ms when the last one does */
	};
	const row rows[] = {
	    {2, 4, 1, {1000, 3000}, 7000, 7000},
	    {0, 4, 4, {1000, 3000, 7000, 15000, 31000}, 63000, 63000}, /* 4 of 8: no pressure */
	    {0, 4, 5, {}, 7000, 63000},
	};
	u16 lport = 87;
	for (const row &r : rows) {
		SCOPED_TRACE(testing::Message()
			     << "TCP_SYNCNT " << r.syncnt << ", children " << r.children);
		listen_on(this, lport, r.backlog);
		int syncnt = r.syncnt;
		if (syncnt)
			ASSERT_EQ(sk->prot->setsockopt(sk, 6 /* TCP */, 7 /* TCP_SYNCNT */,
						       sockopt_kernel(&syncnt), sizeof(syncnt)),
				  0);
		for (u16 c = 0; c < r.children; c++) {
			peer_port = u16(6200 + c);
			inject(1000, TCPHDR_SYN, {TCPOPT_MSS, 4, 0x05, 0xb4}, 0);
		}
		ASSERT_EQ(take().size(), r.children);
		ASSERT_EQ(tcp_sk(sk)->requests_queued, int(r.children));
		EXPECT_EQ(tcp_sk(sk)->requests_young, int(r.children));
		std::vector<u32> resent;
		u32 first_gone = 0, expired = 0;
		int left_then = 0;
		for (u32 ms = 1; ms <= 72000 && !expired; ms++) {
			pass(1);
			for (auto &x : take())
				if (x.flags == (TCPHDR_SYN | TCPHDR_ACK) && x.dport == 6200)
					resent.push_back(ms);
			int left = tcp_sk(sk)->requests_queued;
			if (!first_gone && left < int(r.children))
				first_gone = ms, left_then = left;
			if (!left)
				expired = ms;
		}
		if (!r.ideal.empty()) {
			ASSERT_EQ(resent.size(), r.ideal.size());
			for (size_t i = 0; i < r.ideal.size(); i++) {
				EXPECT_GE(resent[i], r.ideal[i]) << "SYN-ACK " << i;
				EXPECT_LE(resent[i], r.ideal[i] + r.ideal[i] / 8)
				    << "SYN-ACK " << i;
			}
		}
		EXPECT_GE(first_gone, r.first_gone);
		EXPECT_LE(first_gone, r.first_gone + r.first_gone / 8);
		if (r.first_gone < r.expiry)
			EXPECT_EQ(left_then, r.children - 1) << "one goes under pressure";
		EXPECT_GE(expired, r.expiry);
		EXPECT_LE(expired, r.expiry + r.expiry / 8);
		EXPECT_EQ(tcp_sk(sk)->requests_young, 0);
		sock_release(s);
		s = nullptr;
		sk = nullptr;
		lport++;
	}
	peer_port = PEER_PORT;
}

/*
 * Zero-copy receive into a receive mapping of the test's own address space, from segments
 * whose payload lies in pages, as a device with page-sized receive buffers hands them over.
 */
struct TcpMapped : TcpPeer {
	static constexpr unsigned long AT = 0x20000000;
	static constexpr u32 PAGES = 8;
	u32 area_pages = PAGES; /* the mapping's length */
	mm_struct *mm = nullptr, *saved = nullptr;
	vm_area_struct *area = nullptr;
	u32 next = PEER_ISN + 1; /* the peer's next sequence */
	long saved_mem[3] = {};

	void SetUp() override
	{
		TcpPeer::SetUp();
		/* Receive memory counts against tcp_mem, which the host's few free pages make small
		 * and earlier tests' sockets may still hold: these tests queue up to 65 pages. */
		std::memcpy(saved_mem, tcp_proto.memory.limits, sizeof(saved_mem));
		for (int i = 0; i < 3; i++)
			tcp_proto.memory.limits[i] = 1L << 20;
		static bool once;
		if (!once) {
			once = true;
			maple_tree_boot_init();
			area_cache_init();
			anon_root_cache_init();
			ppc_context_reset();
			hold_frame_zero();
		}
		host_insert_run = real_vma_insert_page_run;
		mm = mm_alloc_new();
		ASSERT_NE(mm, nullptr);
		saved = get_current()->mm;
		get_current()->mm = mm;
		/* The mapping mmap of the socket makes: readable, shared, area_pages long. */
		area = area_alloc(mm);
		ASSERT_NE(area, nullptr);
		area->start = AT;
		area->end = AT + area_pages * PAGE_SIZE;
		area->flags = VM_READ | VM_MAYREAD | VM_SHARED | VM_MAYSHARE | VM_MAYWRITE;
		ASSERT_EQ(tcp_map_receive_area(nullptr, nullptr, area), 0);
		area->page_prot = vm_get_page_prot(area->flags);
		down_write(&mm->map_lock);
		EXPECT_EQ(area_install(mm, area), 0);
		up_write(&mm->map_lock);
		connect();
	}
	void TearDown() override
	{
		get_current()->mm = saved;
		if (mm)
			mm_users_put(mm);
		host_insert_run = nullptr;
		TcpPeer::TearDown();
		std::memcpy(tcp_proto.memory.limits, saved_mem, sizeof(saved_mem));
	}

	/* Frame 0 holds the kernel on the console, and a page table there would read as none:
	 * the test memory starts at 0, so the frame is taken for good before any table. */
	static void hold_frame_zero()
	{
		if (folio_ref_count(page_folio(pfn_to_page(0))))
			return;
		std::vector<page *> others;
		while (page *pg = alloc_page(GFP_KERNEL)) {
			if (!page_to_pfn(pg))
				break;
			others.push_back(pg);
		}
		for (page *pg : others)
			__free_pages(pg, 0);
	}
	/* A page filled with bytes from fill on. */
	static page *filled(u8 fill)
	{
		page *pg = alloc_page(GFP_KERNEL);
		EXPECT_NE(pg, nullptr);
		auto *b = static_cast<u8 *>(page_address(pg));
		for (u32 i = 0; i < PAGE_SIZE; i++)
			b[i] = u8(fill + i);
		return pg;
	}
	/* The peer's next segment: linear bytes in the buffer itself, then the fragments
	 * (page, length from offset 0), each page's reference handed to the buffer. */
	void send_paged(u32 linear, const std::vector<std::pair<page *, u32>> &frags)
	{
		u32 len = linear;
		for (auto &f : frags)
			len += f.second;
		skbuff *skb = __alloc_skb(64 + 40 + linear, GFP_KERNEL);
		ASSERT_NE(skb, nullptr);
		skb_reserve(skb, 64);
		u8 *ip = static_cast<u8 *>(skb_put(skb, 40 + linear));
		std::memset(ip, 0, 40);
		u8 *th = ip + 20;
		ip_header(ip, 20 + len, IPPROTO_TCP, PEER, HOST);
		th[0] = u8(PEER_PORT >> 8), th[1] = u8(PEER_PORT);
		th[2] = u8(port >> 8), th[3] = u8(port);
		wr32(th + 4, next);
		wr32(th + 8, tcp_sk(sk)->snd_nxt);
		th[12] = 5 << 4;
		th[13] = TCPHDR_ACK;
		th[14] = 0xff, th[15] = 0xff;
		for (u32 i = 0; i < linear; i++)
			th[20 + i] = u8(0xa0 + i);
		struct {
			be32 s, d;
			u8 z, p;
			be16 l;
		} ph = {PEER, HOST, 0, IPPROTO_TCP, cpu_to_be16(u16(20 + len))};
		std::vector<u8> all(th, th + 20 + linear);
		for (auto &f : frags) {
			auto *b = static_cast<const u8 *>(page_address(f.first));
			all.insert(all.end(), b, b + f.second);
			ASSERT_EQ(skb_add_frag(skb, f.first, 0, f.second, PAGE_SIZE), 0);
		}
		u32 sum = __csum_partial(&ph, sizeof(ph), 0);
		sum = __csum_partial(all.data(), int(all.size()), sum);
		u16 tc = u16(~csum_fold_partial(sum));
		th[16] = u8(tc >> 8), th[17] = u8(tc);
		next += len;
		skb->dev = dev;
		skb->protocol = cpu_to_be16(ETH_P_IP);
		skb->pkt_type = SKB_PKT_HOST;
		local_bh_disable();
		(void)ip_receive(skb, dev, nullptr, dev);
		local_bh_enable();
		run_softirqs();
	}
	/* The zero-copy receive of length bytes at addr. */
	tcp_zerocopy_receive zc_receive(unsigned long addr, u32 length, u32 flags, int *err)
	{
		tcp_zerocopy_receive zc = {};
		zc.address = addr;
		zc.length = length;
		zc.flags = flags;
		s64 stamp = 0;
		*err = tcp_mapped_receive(sk, &zc, &stamp);
		return zc;
	}
	/* The page mapped at addr, or null. */
	page *mapped_at(unsigned long addr)
	{
		ppc_pte e = 0;
		unsigned long at = addr;
		if (!pte_peek(mm, &at, &e) || !e)
			return nullptr;
		return pfn_to_page(e >> PAGE_SHIFT);
	}
	/* n bytes read by copy, each checked against want(i). */
	template <typename F>
	void read_copy(u32 n, F want)
	{
		std::vector<u8> got(n);
		kvec r = {got.data(), n};
		sock_message m = {};
		ASSERT_EQ(kernel_recvmsg(s, &m, &r, 1, n, SOCK_MSG_DONTWAIT), int(n));
		for (u32 i = 0; i < n; i++)
			ASSERT_EQ(got[i], want(i)) << "byte " << i;
	}
};

/* Whole pages of two segments go into the mapping in place, in order, and the queue empties. */
TEST_F(TcpMapped, WholePagesAreMappedInPlace)
{
	page *p[5];
	for (u32 i = 0; i < 5; i++)
		p[i] = filled(u8(i * 16));
	send_paged(0, {{p[0], PAGE_SIZE}, {p[1], PAGE_SIZE}, {p[2], PAGE_SIZE}});
	send_paged(0, {{p[3], PAGE_SIZE}, {p[4], PAGE_SIZE}});
	ASSERT_EQ(readable(), 5 * PAGE_SIZE);
	for (page *pg : p)
		get_page(pg); /* the test's own, to look at them afterwards */
	int err = 1;
	tcp_zerocopy_receive zc = zc_receive(AT, PAGES * PAGE_SIZE, 0, &err);
	EXPECT_EQ(err, 0);
	EXPECT_EQ(zc.length, 5 * PAGE_SIZE);
	EXPECT_EQ(zc.recv_skip_hint, 0u);
	for (u32 i = 0; i < 5; i++) {
		EXPECT_EQ(mapped_at(AT + i * PAGE_SIZE), p[i]) << "page " << i;
		EXPECT_EQ(folio_ref_count(page_folio(p[i])), 2) << "the mapping's and the test's";
	}
	EXPECT_EQ(mapped_at(AT + 5 * PAGE_SIZE), nullptr);
	EXPECT_EQ(readable(), 0u);
	EXPECT_TRUE(skb_queue_empty(&sk->receive_queue)) << "consumed buffers are freed";
	EXPECT_EQ(tcp_sk(sk)->read_seq, PEER_ISN + 1 + 5 * PAGE_SIZE);
	/* Nothing left: nothing mapped, no skip. */
	zc = zc_receive(AT, PAGES * PAGE_SIZE, 0, &err);
	EXPECT_EQ(err, 0);
	EXPECT_EQ(zc.length, 0u);
	EXPECT_EQ(zc.recv_skip_hint, 0u);
	mm_users_put(mm);
	get_current()->mm = saved;
	mm = nullptr;
	for (page *pg : p) {
		EXPECT_EQ(folio_ref_count(page_folio(pg)), 1) << "the mapping's went with it";
		__free_pages(pg, 0);
	}
}

/*
 * A buffer's own bytes and a fragment that is not a whole page are left to a copy: the skip
 * hint counts the bytes up to the next whole page, which maps after they are read.
 */
TEST_F(TcpMapped, BytesBeforeTheNextWholePageAreSkipped)
{
	page *whole1 = filled(1), *part = filled(2), *whole2 = filled(3);
	get_page(whole1);
	get_page(whole2);
	send_paged(100, {{whole1, PAGE_SIZE}, {part, 2000}, {whole2, PAGE_SIZE}});
	struct {
		const char *what;
		unsigned long addr;
		u32 copy_first; /* bytes read by copy before */
		u32 length, skip;
		page *mapped;
	} steps[] = {
	    {"the buffer's own bytes", AT, 0, 0, 100, nullptr},
	    {"the first whole page, then the part page", AT, 100, PAGE_SIZE, 2000, whole1},
	    {"the last whole page", AT + PAGE_SIZE, 2000, PAGE_SIZE, 0, whole2},
	};
	for (auto &st : steps) {
		if (st.copy_first == 100)
			read_copy(100, [](u32 i) { return u8(0xa0 + i); });
		else if (st.copy_first)
			read_copy(st.copy_first, [](u32 i) { return u8(2 + i); });
		int err = 1;
		tcp_zerocopy_receive zc = zc_receive(st.addr, PAGES * PAGE_SIZE, 0, &err);
		EXPECT_EQ(err, 0) << st.what;
		EXPECT_EQ(zc.length, st.length) << st.what;
		EXPECT_EQ(zc.recv_skip_hint, st.skip) << st.what;
		EXPECT_EQ(mapped_at(st.addr), st.mapped) << st.what;
	}
	EXPECT_EQ(mapped_at(AT), whole1) << "a later receive elsewhere leaves it";
	EXPECT_TRUE(skb_queue_empty(&sk->receive_queue));
	mm_users_put(mm);
	get_current()->mm = saved;
	mm = nullptr;
	EXPECT_EQ(folio_ref_count(page_folio(whole1)), 1);
	EXPECT_EQ(folio_ref_count(page_folio(whole2)), 1);
	__free_pages(whole1, 0);
	__free_pages(whole2, 0);
}

/*
 * With the caller's word that the range is clean, a page found mapped there makes the insert
 * busy: the rest of the range is cleared and the insert tried once more.
 */
TEST_F(TcpMapped, ABusyInsertClearsTheRestAndRetriesOnce)
{
	page *stale = filled(9);
	unsigned long one = 1;
	down_read(&mm->map_lock);
	int put = vma_insert_pages(area, AT + PAGE_SIZE, &stale, &one);
	up_read(&mm->map_lock);
	ASSERT_EQ(put, 0);
	ASSERT_EQ(mapped_at(AT + PAGE_SIZE), stale);
	page *p[2] = {filled(4), filled(5)};
	send_paged(0, {{p[0], PAGE_SIZE}, {p[1], PAGE_SIZE}});
	int err = 1;
	tcp_zerocopy_receive zc = zc_receive(AT, 2 * PAGE_SIZE, TCP_ZC_NO_UNMAP, &err);
	EXPECT_EQ(err, 0);
	EXPECT_EQ(zc.length, 2 * PAGE_SIZE);
	EXPECT_EQ(mapped_at(AT), p[0]);
	EXPECT_EQ(mapped_at(AT + PAGE_SIZE), p[1]);
	EXPECT_EQ(folio_ref_count(page_folio(stale)), 1) << "the stale page was unmapped";
	__free_pages(stale, 0);
}

/* A window scaled and a receive buffer large enough for more than one insertion batch. */
struct TcpMappedBatches : TcpMapped {
	static constexpr u32 MOST = 65; /* two batches of 32 and one page */
	TcpMappedBatches()
	{
		area_pages = MOST;
		rcvbuf = 4 << 20;
		peer_wscale = 7;
	}
};

/*
 * Runs of whole pages around the insertion batch of 32: exactly one batch, one batch and a
 * page left for the final insert, and two batches and a page; every page lands at its place
 * in order and the queue is used up.
 */
TEST_F(TcpMappedBatches, RunsAcrossTheInsertionBatchMapInOrder)
{
	for (u32 count : {32u, 33u, MOST}) {
		std::vector<page *> p;
		for (u32 i = 0; i < count; i++) {
			p.push_back(filled(u8(i)));
			get_page(p.back()); /* the test's own */
			send_paged(0, {{p.back(), PAGE_SIZE}});
		}
		ASSERT_EQ(readable(), count * PAGE_SIZE) << count << " pages, all in the window";
		int err = 1;
		tcp_zerocopy_receive zc = zc_receive(AT, MOST * PAGE_SIZE, 0, &err);
		EXPECT_EQ(err, 0) << count;
		EXPECT_EQ(zc.length, count * PAGE_SIZE) << count;
		EXPECT_EQ(zc.recv_skip_hint, 0u) << count;
		for (u32 i = 0; i < count; i++)
			EXPECT_EQ(mapped_at(AT + i * PAGE_SIZE), p[i])
			    << "page " << i << " of " << count;
		if (count < MOST)
			EXPECT_EQ(mapped_at(AT + count * PAGE_SIZE), nullptr) << count;
		EXPECT_EQ(readable(), 0u) << count;
		EXPECT_TRUE(skb_queue_empty(&sk->receive_queue)) << count;
		/* The next run's receive clears the range first; the mapping's references go. */
		down_read(&mm->map_lock);
		vma_zap_range(area, AT, MOST * PAGE_SIZE);
		up_read(&mm->map_lock);
		for (u32 i = 0; i < count; i++) {
			EXPECT_EQ(folio_ref_count(page_folio(p[i])), 1) << "page " << i;
			__free_pages(p[i], 0);
		}
	}
}

} // namespace

/*
 * The segments of a scripted connection, byte for byte: the socket (10.0.0.1:40000, initial
 * sequence 1000000, timestamps from 1000 on a clock that does not move) connects to the peer
 * (port 5000, initial sequence 4999, timestamps 5000 on), sends "golden bytes", reads the
 * peer's six bytes and closes; the peer acknowledges and closes too. Each frame the socket
 * sends, its checksum finished by the transmit path (the test device has no checksum
 * offload), goes to the file named by TCP_GOLDEN_OUT; tcp_golden.py builds the expected
 * bytes and compares.
 */
TEST_F(TcpPeer, GoldenSegmentsOfAScriptedConnection)
{
	constexpr u32 ISN = 1000000, TS = 1000, PEER_TS = 5000;
	ASSERT_EQ(sock_create_kern(&init_net, SOCK_FAMILY_INET, SOCK_TYPE_STREAM, 0, &s), 0);
	sk = s->sk;
	tcp_sock *tp = tcp_sk(sk);
	tp->isn = ISN;
	tp->ts_offset = TS - tcp_clock_ms();
	sockaddr_inet self = {};
	self.family = SOCK_FAMILY_INET;
	self.addr = HOST;
	self.port = cpu_to_be16(40000);
	sock_address a = {};
	std::memcpy(&a, &self, sizeof(self));
	ASSERT_EQ(kernel_bind(s, &a, sizeof(self)), 0);
	sockaddr_inet to = {};
	to.family = SOCK_FAMILY_INET;
	to.addr = PEER;
	to.port = cpu_to_be16(PEER_PORT);
	std::string frames;
	auto record = [&] {
		for (skbuff *skb : sent) {
			ASSERT_EQ(skb->ip_summed, SKB_CSUM_NONE) << "the checksum is finished";
			for (u32 i = ETH_HLEN; i < skb->len; i++) {
				static const char hex[] = "0123456789abcdef";
				frames += hex[skb->data[i] >> 4];
				frames += hex[skb->data[i] & 15];
			}
			frames += '\n';
		}
	};
	auto ts_opt = [](u32 val, u32 ecr) {
		return std::vector<u8>{TCPOPT_NOP,    TCPOPT_NOP,    TCPOPT_TIMESTAMP, 10,
				       u8(val >> 24), u8(val >> 16), u8(val >> 8),     u8(val),
				       u8(ecr >> 24), u8(ecr >> 16), u8(ecr >> 8),     u8(ecr)};
	};
	EXPECT_EQ(kernel_connect(s, &to, sizeof(to), SOCK_CONNECT_NONBLOCK), -EINPROGRESS);
	run_softirqs();
	port = 40000;
	isn = ISN;
	u16 first_id = u16(inet_sk(sk)->id - 1); /* the SYN's: the one random input */
	record();
	ASSERT_EQ(take().size(), 1u);

	std::vector<u8> synack = {TCPOPT_MSS, 4, 0x05, 0xb4, TCPOPT_SACK_PERM, 2};
	auto t = ts_opt(PEER_TS, TS);
	synack.insert(synack.end(), t.begin() + 2, t.end());
	inject(PEER_ISN, TCPHDR_SYN | TCPHDR_ACK, synack, 0, 0, 29200);
	ASSERT_EQ(sk->state, TCP_ESTABLISHED);
	record();
	ASSERT_EQ(take().size(), 1u);

	const char msg[] = "golden bytes";
	kvec v = {const_cast<char *>(msg), 12};
	sock_message m = {};
	ASSERT_EQ(kernel_sendmsg(s, &m, &v, 1, 12), 12);
	record();
	ASSERT_EQ(take().size(), 1u);

	peer_ack = ISN + 1 + 12;
	inject(PEER_ISN + 1, TCPHDR_ACK | TCPHDR_PSH, ts_opt(PEER_TS + 1, TS), 6, 'a', 29200);
	record();
	ASSERT_EQ(take().size(), 1u) << "the answer is acknowledged at once (quick ACKs)";
	char got[8] = {};
	kvec r = {got, sizeof(got)};
	sock_message rm = {};
	ASSERT_EQ(kernel_recvmsg(s, &rm, &r, 1, sizeof(got), SOCK_MSG_DONTWAIT), 6);

	sock_release(s);
	s = nullptr;
	record();
	ASSERT_EQ(take().size(), 1u) << "the FIN";
	peer_ack = ISN + 1 + 12 + 1;
	inject(PEER_ISN + 7, TCPHDR_ACK | TCPHDR_FIN, ts_opt(PEER_TS + 2, TS), 0, 0, 29200);
	record();
	ASSERT_EQ(take().size(), 1u) << "the last ACK";

	if (const char *out = getenv("TCP_GOLDEN_OUT")) {
		FILE *f = fopen(out, "w");
		ASSERT_NE(f, nullptr);
		fprintf(f, "first_id %u\n%s", first_id, frames.c_str());
		fclose(f);
	}
}

/* The connection lookup takes only live, matching entries: a device-bound entry answers its
 * device (or the secondary one), an entry being freed (count 0) or unhashed is none. The
 * tables refuse a listener last unhashed as a connection and a connect() after listening. */
TEST_F(TcpPeer, EstablishedLookupTakesLiveEntriesOnly)
{
	auto tp = std::make_unique<tcp_sock>();
	std::memset(static_cast<void *>(tp.get()), 0, sizeof(tcp_sock));
	sock *e = &tp->inet.sk;
	e->net = &init_net;
	e->family = SOCK_FAMILY_INET;
	e->state = TCP_ESTABLISHED;
	e->daddr = PEER;
	e->dport = cpu_to_be16(PEER_PORT);
	e->rcv_saddr = HOST;
	e->num = 7200;
	e->bound_dev_if = 3;
	refcount_set(&e->refcnt, 1);
	ASSERT_TRUE(inet_established_insert(e, nullptr, nullptr));
	auto lookup = [](int dif, int sdif, u16 port) {
		return inet_established_lookup(&init_net, PEER, cpu_to_be16(PEER_PORT), HOST,
					       cpu_to_be16(port), dif, sdif);
	};
	struct {
		const char *what;
		int dif, sdif;
		u16 port;
		bool found;
	} cases[] = {
	    {"its device", 3, 0, 7200, true},
	    {"the secondary device", 4, 3, 7200, true},
	    {"another device", 4, 0, 7200, false},
	    {"another port", 3, 0, 7201, false},
	};
	for (auto &c : cases) {
		sock *got = lookup(c.dif, c.sdif, c.port);
		EXPECT_EQ(got, c.found ? e : nullptr) << c.what;
		if (got) {
			EXPECT_EQ(refcount_read(&e->refcnt), 2u) << c.what;
			(void)refcount_dec_and_test(&e->refcnt);
		}
	}
	refcount_set(&e->refcnt, 0);
	EXPECT_EQ(lookup(3, 0, 7200), nullptr) << "being freed";
	refcount_set(&e->refcnt, 1);
	inet_unhash_socket(e);
	EXPECT_EQ(lookup(3, 0, 7200), nullptr) << "unhashed";
	EXPECT_EQ(tp->last_hashed_state, TCP_ESTABLISHED);
	/* Listening after that is refused, and so is connect() after a listener left. */
	e->state = TCP_LISTEN;
	EXPECT_EQ(inet_hash_socket(e), -EINVAL);
	EXPECT_TRUE(hash_list_unhashed(&e->node));
	e->state = TCP_CLOSE;
	tp->last_hashed_state = TCP_LISTEN;
	EXPECT_EQ(inet_connect_port_engine(e, 0, 0), -EINVAL);
}

namespace
{

/* Forced destruction of a connection: a reset to the peer, the error to the user, CLOSE; a
 * second one finds the socket closed. */
TEST_F(TcpPeer, AbortResetsTheConnectionAndReportsTheError)
{
	connect();
	ASSERT_EQ(sk->prot->forced_destroy, tcp_abort_socket);
	EXPECT_EQ(write(100), 100);
	take();
	u32 resets = tcp_net(&init_net)->mib[TCPSTAT_OUT_RSTS];
	EXPECT_EQ(sk->prot->forced_destroy(sk, ECONNABORTED), 0);
	auto out = take();
	ASSERT_EQ(out.size(), 1u);
	EXPECT_EQ(out[0].flags & TCPHDR_RST, TCPHDR_RST);
	EXPECT_EQ(out[0].seq, isn + 101) << "after the data sent";
	EXPECT_EQ(tcp_net(&init_net)->mib[TCPSTAT_OUT_RSTS], resets + 1);
	EXPECT_EQ(sk->state, TCP_CLOSE);
	EXPECT_EQ(sk->err, ECONNABORTED);
	EXPECT_EQ(write(10), -ECONNABORTED) << "the user hears the error";
	EXPECT_EQ(tcp_abort_socket(sk, ECONNABORTED), -ENOENT);
	EXPECT_TRUE(take().empty());
}

/* A request is dropped (the peer's final ACK then draws a reset), a listener stops listening,
 * a TIME-WAIT record is released (a late segment draws a reset instead of its ACK). */
TEST_F(TcpPeer, AbortDropsRequestsListenersAndTimeWaitRecords)
{
	ASSERT_EQ(sock_create_kern(&init_net, SOCK_FAMILY_INET, SOCK_TYPE_STREAM, 0, &s), 0);
	sk = s->sk;
	EXPECT_EQ(tcp_abort_socket(sk, ECONNABORTED), -ENOENT) << "never connected";
	sockaddr_inet at = {};
	at.family = SOCK_FAMILY_INET;
	at.addr = HOST;
	at.port = cpu_to_be16(8181);
	sock_address a = {};
	std::memcpy(&a, &at, sizeof(at));
	ASSERT_EQ(kernel_bind(s, &a, sizeof(at)), 0);
	ASSERT_EQ(s->ops->listen(s, 4), 0);
	port = 8181;
	peer_port = 6100;
	auto lookup = [&]() {
		return inet_established_lookup(&init_net, PEER, cpu_to_be16(peer_port), HOST,
					       cpu_to_be16(port), 0, 0);
	};
	inject(1000, TCPHDR_SYN, {TCPOPT_MSS, 4, 0x05, 0xb4}, 0);
	auto got = take();
	ASSERT_EQ(got.size(), 1u);
	isn = got[0].seq;
	sock *req = lookup();
	ASSERT_NE(req, nullptr);
	EXPECT_EQ(req->state, TCP_NEW_SYN_RECV);
	EXPECT_EQ(tcp_abort_socket(req, ECONNABORTED), 0);
	inet_sock_generic_put(req);
	EXPECT_EQ(lookup(), nullptr);
	inject(1001, TCPHDR_ACK, {}, 0);
	got = take();
	ASSERT_EQ(got.size(), 1u);
	EXPECT_EQ(got[0].flags & TCPHDR_RST, TCPHDR_RST) << "no request left to complete";
	EXPECT_EQ(sk->ack_backlog, 0u);

	EXPECT_EQ(tcp_abort_socket(sk, ECONNABORTED), 0);
	EXPECT_EQ(sk->state, TCP_CLOSE);
	peer_port = 6101;
	inject(1000, TCPHDR_SYN, {TCPOPT_MSS, 4, 0x05, 0xb4}, 0);
	got = take();
	ASSERT_EQ(got.size(), 1u);
	EXPECT_EQ(got[0].flags & TCPHDR_RST, TCPHDR_RST) << "nobody listens";
	sock_release(s);
	s = nullptr;

	/* A connection closed by us first, its FIN acknowledged: a record in FIN-WAIT-2. */
	peer_port = PEER_PORT;
	port = 0;
	connect(false);
	sock *old = sk;
	sock_hold(old);
	sock_release(s);
	s = nullptr;
	take();
	peer_ack = isn + 2;
	inject(PEER_ISN + 1, TCPHDR_ACK, {}, 0);
	sock_put(old);
	sock *tw = lookup();
	ASSERT_NE(tw, nullptr);
	EXPECT_EQ(tw->state, TCP_TIME_WAIT);
	u32 records = u32(atomic_read(&tcp_net(&init_net)->tw_control.count));
	EXPECT_EQ(tcp_abort_socket(tw, ECONNABORTED), 0);
	EXPECT_EQ(u32(atomic_read(&tcp_net(&init_net)->tw_control.count)), records - 1);
	inet_tw_put(tcp_tw(tw));
	EXPECT_EQ(lookup(), nullptr);
	inject(PEER_ISN + 1, TCPHDR_ACK | TCPHDR_FIN, {}, 0);
	got = take();
	ASSERT_EQ(got.size(), 1u);
	EXPECT_EQ(got[0].flags & TCPHDR_RST, TCPHDR_RST);
	peer_ack = 0;
}

/*
 * TCP_KEEPIDLE set on a connection already idle with keepalive on: the idle time passed
 * counts, so 2 s set after 1.5 s idle sends the first probe (an old sequence, no data) at
 * 2 s (within the timer wheel's 8 ms granularity), not 2 s after the setting; 1 s set then
 * sends it at once.
 */
TEST_F(TcpPeer, KeepIdleCountsTheIdleTimeAlreadyPassed)
{
	struct {
		int idle_s;
		unsigned long quiet; /* ms after the setting without a probe */
	} cases[] = {{2, 499}, {1, 0}};
	for (auto &c : cases) {
		SCOPED_TRACE(c.idle_s);
		connect();
		int on = 1;
		ASSERT_EQ(sock_generic_setsockopt(s, SOL_SOCKET, SO_KEEPALIVE, sockopt_kernel(&on),
						  sizeof(on)),
			  0);
		pass(1500);
		EXPECT_TRUE(take().empty());
		ASSERT_EQ(sk->prot->setsockopt(sk, 6 /* TCP */, 4 /* TCP_KEEPIDLE */,
					       sockopt_kernel(&c.idle_s), sizeof(c.idle_s)),
			  0);
		pass(c.quiet);
		EXPECT_TRUE(take().empty());
		pass(10);
		auto probe = take();
		ASSERT_EQ(probe.size(), 1u);
		EXPECT_EQ(probe[0].seq, tcp_sk(sk)->snd_una - 1);
		EXPECT_EQ(probe[0].len, 0u);
		end_connection();
	}
}

} // namespace
