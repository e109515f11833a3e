/*
 * TCP's send side memory against a fake peer (10.0.0.1 on a fake device,
 * the peer 10.0.0.2 answering by hand): the size goal a write-queue buffer
 * grows to, small writes gathered in one buffer's page fragments, the send
 * memory charged and given back in whole pages, and the pressure state that
 * the tcp_mem limits drive.
 */
#include "inet_test_fixture.h"
#include "../../lib/printk_capture.h"

#include <norva/iov_iter.h>
#include <norva/ip.h>
#include <norva/mm.h>
#include <norva/netdevice.h>
#include <norva/neighbour.h>
#include <norva/panic.h>

#include <asm/checksum.h>

#include <cstring>
#include <vector>

#include "tcp_internal.h"

namespace
{

constexpr u8 PEER_MAC[ETH_ALEN] = {0x02, 0xbb, 0, 0, 0, 3};
const be32 HOST = cpu_to_be32(0x0a000101), PEER = cpu_to_be32(0x0a000102);
constexpr u16 PEER_PORT = 6000;
constexpr u32 PEER_ISN = 7000;

struct TcpSend : InetWorld {
	static net_device *shared;
	net_device *dev = nullptr;
	socket *s = nullptr;
	sock *sk = nullptr;
	u32 isn = 0;
	u16 port = 0;
	long saved_mem[3] = {};

	void SetUp() override
	{
		InetWorld::SetUp();
		dev = host_device(shared, "ts0", HOST, PEER, PEER_MAC);
		std::memcpy(saved_mem, tcp_mem_limits_for_test(), sizeof(saved_mem));
	}
	void TearDown() override
	{
		std::memcpy(tcp_mem_limits_for_test(), saved_mem, sizeof(saved_mem));
		if (s)
			sock_release(s);
		s = nullptr;
		for (int i = 0; i < 200; i++) {
			jiffies = jiffies + 1;
			host_timers_run();
		}
		run_softirqs();
		InetWorld::TearDown();
	}
	static long *tcp_mem_limits_for_test() { return tcp_proto.memory.limits; }

	/* Frees what the fake device sent; the count of TCP segments with payload. */
	unsigned data_segments()
	{
		unsigned n = 0;
		for (skbuff *skb : sent) {
			const u8 *ip = skb->data + ETH_HLEN;
			u32 tot = u32(ip[2]) << 8 | ip[3];
			u32 ihl = (ip[0] & 0xf) * 4u, doff = (ip[ihl + 12] >> 4) * 4u;
			if (ip[9] == IPPROTO_TCP && tot > ihl + doff)
				n++;
			skb_free_now(skb);
		}
		sent.clear();
		return n;
	}
	/* The peer sends a segment, with len bytes of payload. */
	void inject(u32 seq, u8 flags, const std::vector<u8> &opts, u32 ack, u16 window = 65535,
		    u32 len = 0)
	{
		u32 olen = u32((opts.size() + 3) & ~3u), tlen = 20 + olen + len;
		std::vector<u8> b(20 + tlen, 0);
		u8 *ip = b.data(), *th = b.data() + 20;
		ip[0] = 0x45;
		ip[2] = u8((20 + tlen) >> 8), ip[3] = u8(20 + tlen);
		ip[6] = 0x40;
		ip[8] = 64;
		ip[9] = IPPROTO_TCP;
		std::memcpy(ip + 12, &PEER, 4);
		std::memcpy(ip + 16, &HOST, 4);
		u16 ic = u16(~csum_fold_partial(__csum_partial(ip, 20, 0)));
		ip[10] = u8(ic >> 8), ip[11] = u8(ic);
		th[0] = u8(PEER_PORT >> 8), th[1] = u8(PEER_PORT);
		th[2] = u8(port >> 8), th[3] = u8(port);
		for (int i = 0; i < 4; i++) {
			th[4 + i] = u8(seq >> (24 - 8 * i));
			th[8 + i] = u8(ack >> (24 - 8 * i));
		}
		th[12] = u8(((20 + olen) / 4) << 4);
		th[13] = flags;
		th[14] = u8(window >> 8), th[15] = u8(window);
		if (!opts.empty())
			std::memcpy(th + 20, opts.data(), opts.size());
		for (u32 i = 0; i < len; i++)
			th[20 + olen + i] = u8(seq + i);
		struct {
			be32 s, d;
			u8 z, p;
			be16 l;
		} ph = {PEER, HOST, 0, IPPROTO_TCP, cpu_to_be16(u16(tlen))};
		u16 tc = u16(~csum_fold_partial(
		    __csum_partial(th, int(tlen), __csum_partial(&ph, sizeof(ph), 0))));
		th[16] = u8(tc >> 8), th[17] = u8(tc);
		skbuff *skb = __alloc_skb(u32(b.size()) + 64, GFP_KERNEL);
		skb_reserve(skb, 64);
		std::memcpy(skb_put(skb, u32(b.size())), b.data(), b.size());
		skb->dev = dev;
		skb->protocol = cpu_to_be16(ETH_P_IP);
		skb->pkt_type = SKB_PKT_HOST;
		local_bh_disable();
		(void)ip_receive(skb, dev, nullptr, dev);
		local_bh_enable();
		run_softirqs();
	}
	/* A connected socket with MSS 1460; the peer's window is window << 7. */
	void connect(u16 window = 65535)
	{
		ASSERT_EQ(sock_create_kern(&init_net, SOCK_FAMILY_INET, SOCK_TYPE_STREAM, 0, &s),
			  0);
		sk = s->sk;
		sockaddr_inet to = {};
		to.family = SOCK_FAMILY_INET;
		to.addr = PEER;
		to.port = cpu_to_be16(PEER_PORT);
		EXPECT_EQ(kernel_connect(s, &to, sizeof(to), SOCK_CONNECT_NONBLOCK), -EINPROGRESS);
		run_softirqs();
		port = be16_to_cpu(inet_sk(sk)->sport);
		isn = tcp_sk(sk)->snd_nxt - 1;
		(void)data_segments();
		inject(PEER_ISN, TCPHDR_SYN | TCPHDR_ACK,
		       {TCPOPT_MSS, 4, 0x05, 0xb4, TCPOPT_NOP, TCPOPT_WINDOW, 3, 7}, isn + 1,
		       window);
		ASSERT_EQ(sk->state, TCP_ESTABLISHED);
		(void)data_segments();
	}
	int write(u32 len, unsigned flags = 0)
	{
		std::vector<u8> data(len, 0x5a);
		kvec v = {data.data(), len};
		sock_message m = {};
		m.flags = flags;
		return kernel_sendmsg(s, &m, &v, 1, len);
	}
	void ack(u32 upto) { inject(PEER_ISN + 1, TCPHDR_ACK, {}, upto); }
	/* The peer's len bytes of data at seq (acknowledging everything sent). */
	void data(u32 seq, u32 len)
	{
		inject(seq, TCPHDR_ACK, {}, tcp_sk(sk)->snd_nxt, 65535, len);
	}
	/* What the user can read, read. */
	u32 read_all()
	{
		std::vector<u8> bytes(1 << 16);
		kvec r = {bytes.data(), bytes.size()};
		sock_message m = {};
		int n = kernel_recvmsg(s, &m, &r, 1, bytes.size(), SOCK_MSG_DONTWAIT);
		return n > 0 ? u32(n) : 0;
	}
	/* The peer acknowledges all that was sent until nothing is queued (the window and cwnd
	 * let the rest go on each ACK). */
	void ack_all()
	{
		for (int i = 0; i < 40 && sk->wmem_queued; i++) {
			(void)data_segments();
			ack(tcp_sk(sk)->snd_nxt);
		}
	}
	/* The buffers queued, sent or not, in sequence order. */
	std::vector<skbuff *> queued()
	{
		std::vector<skbuff *> v;
		for (skbuff *x = tcp_retransmit_queue_head(sk); x; x = tcp_retransmit_queue_next(x))
			v.push_back(x);
		skb_queue_walk(&sk->write_queue, x) v.push_back(x);
		return v;
	}
	u32 buffers() { return u32(queued().size()); }
};

net_device *TcpSend::shared;

/*
 * A segment longer than the MSS offered and than its device's MTU: the device aggregates
 * wrongly, which is said once in the system's life. First in the file: later tests' peers send
 * such segments too (5000 bytes on this 1500-byte device).
 */
TEST_F(TcpSend, AnAggregateLongerThanItsDeviceIsReportedOnce)
{
	connect();
	printk_capture cap;
	data(PEER_ISN + 1, 3000);
	EXPECT_EQ(tcp_sk(sk)->recv_mss_est, 1460u) << "the MSS offered bounds the estimate";
	EXPECT_TRUE(cap.contains("TCP: ts0: Driver has suspect GRO implementation, TCP performance "
				 "may be compromised.\n"))
	    << cap.text();
	cap.clear();
	data(PEER_ISN + 3001, 3000);
	EXPECT_FALSE(cap.contains("suspect GRO")) << cap.text();
}

/*
 * The size goal: whole segments of one large send of the device, within
 * half the largest window the peer offered, never below one segment nor
 * 68 bytes less the header; out-of-band data goes a segment at a time.
 */
TEST_F(TcpSend, SizeGoalFollowsTheDeviceAndThePeersWindow)
{
	connect();
	tcp_sock *tp = tcp_sk(sk);
	u32 mss = tcp_effective_mss(sk);
	const struct {
		u32 gso_max_size, gso_max_segs, peer_window_max;
		unsigned flags;
		u32 goal;
	} cases[] = {
	    {65536, 65535, 1 << 20, 0, 65536 / mss * mss}, /* the device's large send */
	    {65536, 8, 1 << 20, 0, 8 * mss},               /* its segment count */
	    {65536, 65535, 10 * mss, 0, 5 * mss},          /* half the peer's window */
	    {65536, 65535, 1000, 0, mss},                  /* 500 bytes: one segment */
	    {0, 1, 1 << 20, 0, mss},                       /* no large sends */
	    {65536, 65535, 1 << 20, SOCK_MSG_OOB, mss},
	};
	for (const auto &k : cases) {
		/* The goal is worked out again only when out of range: start each row afresh. */
		tp->tso_burst_segs = 0;
		sk->gso_max_size = k.gso_max_size;
		sk->gso_max_segs = u16(k.gso_max_segs);
		tp->peer_window_max = k.peer_window_max;
		u32 goal = 0;
		EXPECT_EQ(tcp_size_goal_mss(sk, &goal, k.flags), mss);
		EXPECT_EQ(goal, k.goal)
		    << k.gso_max_size << " " << k.gso_max_segs << " " << k.peer_window_max;
		/* Asked again with nothing changed: the same goal. */
		EXPECT_EQ((tcp_size_goal_mss(sk, &goal, k.flags), goal), k.goal);
	}
}

/*
 * Small writes behind a closed window gather in one buffer's page
 * fragments up to the size goal; its true size grows by the bytes alone,
 * and the queued bytes stay within what the forward allocation charged.
 */
TEST_F(TcpSend, SmallWritesGrowOneBuffer)
{
	connect(0);
	sk->gso_max_size = 65536;
	sk->gso_max_segs = 65535;
	for (int i = 0; i < 100; i++)
		ASSERT_EQ(write(100), 100);
	EXPECT_EQ(buffers(), 1u);
	skbuff *skb = queued().front();
	EXPECT_EQ(skb->len, 10000u);
	EXPECT_EQ(skb_headlen(skb), 0u) << "the bytes live in page fragments";
	EXPECT_LE(skb_shinfo(skb)->nr_frags, 3);
	EXPECT_EQ(skb->truesize, skb_truesize_of(SKB_DATA_ALIGN(TCP_MAX_HEADER)) + 10000u);
	EXPECT_EQ(sk->wmem_queued, int(skb->truesize));
	EXPECT_GE(sk->forward_alloc, 0);
	EXPECT_EQ((sk->wmem_queued + sk->forward_alloc) % 4096, 0) << "charged in whole pages";
	/* The window opens: it all goes, cut into segments. */
	ASSERT_EQ(write(1), 1);
	EXPECT_EQ(buffers(), 1u);
	inject(PEER_ISN + 1, TCPHDR_ACK, {}, isn + 1, 0xffff);
	EXPECT_EQ(tcp_sk(sk)->snd_nxt, isn + 1 + 10001);
	EXPECT_EQ(data_segments(), 7u);
}

/*
 * Memory follows the queue: every byte the writes took is charged to TCP's
 * counter in whole pages, and acknowledging everything gives it all back
 * (only a part of a page stays in the forward allocation).
 */
TEST_F(TcpSend, AcknowledgedDataGivesItsPagesBack)
{
	long base = tcp_memory_pages();
	connect();
	for (int i = 0; i < 8; i++)
		ASSERT_EQ(write(3000), 3000);
	EXPECT_GT(tcp_memory_pages(), base);
	EXPECT_EQ(tcp_memory_pages() - base, (sk->wmem_queued + sk->forward_alloc) / 4096);
	ack_all();
	EXPECT_EQ(sk->wmem_queued, 0);
	EXPECT_LT(sk->forward_alloc, 4096);
	EXPECT_EQ(tcp_memory_pages(), base);
}

/*
 * tcp_mem at one page: the charge of a send passes every limit and TCP
 * enters pressure once ("TCPMemoryPressures"), while the socket still gets
 * its minimum (tcp_wmem[0]) and its send buffer shrinks. A charge under
 * tcp_mem[0] ends the episode ("TCPMemoryPressuresChrono" gets its length).
 */
TEST_F(TcpSend, LimitsDriveThePressureState)
{
	connect();
	u32 entered = tcp_net(&init_net)->ext[TCPEXT_MEMORY_PRESSURES];
	u32 chrono = tcp_net(&init_net)->ext[TCPEXT_MEMORY_PRESSURES_CHRONO];
	long *limits = tcp_mem_limits_for_test();
	limits[0] = limits[1] = limits[2] = 1;
	int sndbuf = sk->sndbuf;
	tcp_memory_pressure_leave(sk);
	EXPECT_GE(write(20000, SOCK_MSG_DONTWAIT), tcp_net(&init_net)->tcp_wmem[0]);
	EXPECT_TRUE(tcp_memory_pressed());
	EXPECT_EQ(tcp_net(&init_net)->ext[TCPEXT_MEMORY_PRESSURES], entered + 1);
	EXPECT_LT(sk->sndbuf, sndbuf);
	EXPECT_GE(sk->sndbuf, SOCK_MIN_STREAM_SNDBUF);
	/* A second write in the same episode counts nothing new. */
	(void)write(100, SOCK_MSG_DONTWAIT);
	EXPECT_EQ(tcp_net(&init_net)->ext[TCPEXT_MEMORY_PRESSURES], entered + 1);
	std::memcpy(limits, saved_mem, sizeof(saved_mem));
	jiffies = jiffies + HZ / 10;
	ack_all();
	ASSERT_EQ(sk->wmem_queued, 0);
	ASSERT_GT(write(5000), 0);
	EXPECT_FALSE(tcp_memory_pressed());
	EXPECT_GE(tcp_net(&init_net)->ext[TCPEXT_MEMORY_PRESSURES_CHRONO], chrono + 100);
}

/*
 * A spliced send (sendfile, splice) attaches the pages themselves: the
 * queued buffer holds a reference on each and is marked as sharing them
 * (unless the sender says they are its own), and the bytes are charged.
 * Without scatter-gather on the route the bytes are copied instead.
 */
TEST_F(TcpSend, SplicedPagesAreAttachedNotCopied)
{
	connect(0);
	page *pg = alloc_page(GFP_KERNEL);
	for (u32 i = 0; i < PAGE_SIZE; i++)
		static_cast<u8 *>(page_address(pg))[i] = u8(i);
	auto splice_send = [&](unsigned flags, u32 off, u32 len) {
		bio_segment seg = {pg, len, off};
		sock_message m = {};
		m.flags = SOCK_MSG_SPLICE_PAGES | SOCK_MSG_DONTWAIT | flags;
		iov_iter_bvec(&m.iter, iter_source, &seg, 1, len);
		return sock_sendmsg(s, &m);
	};
	const struct {
		bool sg;
		unsigned flags;
		bool attached, shared;
	} cases[] = {
	    {true, 0, true, true},
	    {true, SOCK_MSG_NO_SHARED_FRAGS, true, false},
	    {false, 0, false, false},
	};
	for (const auto &k : cases) {
		if (k.sg)
			sk->route_caps |= NETIF_F_SG;
		else
			sk->route_caps &= ~NETIF_F_SG;
		int before = page_count(pg), queued = sk->wmem_queued;
		ASSERT_EQ(splice_send(k.flags, 100, 1000), 1000);
		/* Each row ends its buffer so the next starts afresh. */
		skbuff *skb = TcpSend::queued().back();
		tcp_cb(skb)->bits |= TCP_CB_EOR;
		const skbuff_shared_info *sh = skb_shinfo(skb);
		ASSERT_EQ(sh->nr_frags, 1);
		EXPECT_EQ(sh->frags[0].pg == pg, k.attached);
		EXPECT_EQ(page_count(pg), before + (k.attached ? 1 : 0));
		EXPECT_EQ((sh->flags & SKB_SHINFO_SHARED_FRAGS) != 0, k.shared);
		EXPECT_EQ(skb->len, 1000u);
		std::vector<u8> b(1000);
		ASSERT_EQ(skb_copy_bits(skb, 0, b.data(), 1000), 0);
		for (u32 i = 0; i < 1000; i++)
			ASSERT_EQ(b[i], u8(100 + i));
		EXPECT_GE(sk->wmem_queued - queued, 1000) << "the bytes are charged";
	}
	/* An abort empties the queue: its references go with it. */
	lock_sock_nested(sk, 0);
	EXPECT_EQ(sk->prot->disconnect(sk, 0), 0);
	release_sock(sk);
	EXPECT_EQ(page_count(pg), 1);
	EXPECT_EQ(sk->wmem_queued, 0);
	folio_put(page_folio(pg));
}

/*
 * Under memory pressure a receive buffer more than half used lets its
 * window grow by at most four segments (never below what was offered);
 * without pressure the window follows the free space.
 */
TEST_F(TcpSend, PressureHoldsTheReceiveWindowBack)
{
	connect();
	tcp_sock *tp = tcp_sk(sk);
	u8 shift = tcp_rcv_wscale(&tp->peer_options);
	sk->rcvbuf = 400000;
	tp->rcv_window_clamp = 0;
	u32 rcv_nxt = tp->rcv_nxt;
	auto offered_after = [&](u32 received, int in_use) {
		/* As if received bytes had come and in_use bytes of buffers were held. */
		tp->rcv_nxt = rcv_nxt + received;
		atomic_set(&sk->rmem_alloc, in_use);
		return tcp_choose_window(sk) << shift;
	};
	for (bool pressure : {false, true}) {
		tcp_memory_pressure_leave(sk);
		tp->rcv_window_limit = 1u << 30; /* the threshold out of the way */
		/* Everything offered so far has arrived. */
		rcv_nxt = tp->rcv_window_base + tp->rcv_wnd;
		/* 150000 bytes free of 400000: a window of half that. */
		u32 first = offered_after(0, 250000);
		EXPECT_NEAR(double(first), 75000, 1 << shift);
		if (pressure)
			tcp_memory_pressure_enter(sk);
		/* 70000 of it arrive and more space frees up: the window would grow again. */
		u32 next = offered_after(70000, 240000);
		if (pressure) {
			EXPECT_LE(next, 4u * tp->advmss + (1u << shift));
			EXPECT_GE(next, 5000u) << "the offered edge never moves back";
			EXPECT_EQ(tp->rcv_window_limit, 4u * tp->advmss);
		} else {
			EXPECT_NEAR(double(next), 80000, 1 << shift);
		}
	}
	rcv_nxt = tp->rcv_window_base + tp->rcv_wnd;
	tcp_memory_pressure_leave(sk);
	atomic_set(&sk->rmem_alloc, 0);
	tp->rcv_nxt = rcv_nxt;
}

/*
 * Outside memory pressure the offered window is the free space's up to the window threshold;
 * it never moves the offered right edge back: with a shift of 7, a computed window of 128 (the
 * threshold's 100 rounded up) below the 1000 still open offers 1024 and counts nothing, a
 * computed 0 (more than 15/16 of the buffer in use) counts "TCPWantZeroWindowAdv". With
 * "tcp_shrink_window" the window follows the free space down to 0 ("TCPToZeroWindowAdv") and
 * back ("TCPFromZeroWindowAdv").
 */
TEST_F(TcpSend, OfferedWindowFollowsTheThresholdAndNeverShrinks)
{
	connect();
	tcp_sock *tp = tcp_sk(sk);
	tcp_net_state *ts = tcp_net(&init_net);
	/* A shift of 7 offered in the SYN. */
	tp->peer_options.flags = u16((tp->peer_options.flags & ~0xfu) | 7);
	u8 shift = tcp_rcv_wscale(&tp->peer_options);
	sk->rcvbuf = 400000;
	tp->rcv_window_clamp = 0;
	ASSERT_EQ(tp->window_scaling_ratio, 128);
	const struct {
		const char *what;
		int shrink;
		u32 open; /* the window still open from the last offer */
		int in_use;
		u32 limit;
		u32 offered;
		int want_zero, to_zero, from_zero;
		bool after_last = false; /* from the last row's offer, not a fresh one */
	} rows[] = {
	    {"the threshold caps a free window of 200000", 0, 0, 0, 20000, 20096, 0, 0, 0},
	    {"the free space caps a higher threshold", 0, 0, 300000, 1u << 30, 49920, 0, 0, 0},
	    {"a smaller window keeps the open edge", 0, 1000, 0, 100, 1024, 0, 0, 0},
	    {"no window at all keeps it too", 0, 1000, 390000, 1u << 30, 1024, 1, 0, 0},
	    {"allowed to shrink: closed", 1, 1000, 390000, 1u << 30, 0, 0, 1, 0},
	    {"allowed to shrink: open again", 1, 0, 0, 20000, 20096, 0, 0, 1, true},
	};
	for (const auto &r : rows) {
		u32 want_zero = ts->ext[TCPEXT_WANT_ZERO_WINDOW_ADV],
		    to_zero = ts->ext[TCPEXT_TO_ZERO_WINDOW_ADV],
		    from_zero = ts->ext[TCPEXT_FROM_ZERO_WINDOW_ADV];
		ts->tcp_shrink_window = r.shrink;
		if (!r.after_last) {
			tp->rcv_window_base = tp->rcv_nxt - 4000;
			tp->rcv_wnd = 4000 + r.open;
		}
		atomic_set(&sk->rmem_alloc, r.in_use);
		tp->rcv_window_limit = r.limit;
		u32 offered = tcp_choose_window(sk) << shift;
		EXPECT_EQ(offered, r.offered) << r.what;
		EXPECT_EQ(tp->rcv_wnd, r.offered) << r.what;
		EXPECT_EQ(ts->ext[TCPEXT_WANT_ZERO_WINDOW_ADV] - want_zero, u32(r.want_zero))
		    << r.what;
		EXPECT_EQ(ts->ext[TCPEXT_TO_ZERO_WINDOW_ADV] - to_zero, u32(r.to_zero)) << r.what;
		EXPECT_EQ(ts->ext[TCPEXT_FROM_ZERO_WINDOW_ADV] - from_zero, u32(r.from_zero))
		    << r.what;
	}
	ts->tcp_shrink_window = 0;
	atomic_set(&sk->rmem_alloc, 0);
	tp->rcv_window_limit = 1u << 30;
	(void)tcp_choose_window(sk);
}

/*
 * The first window: the space in whole segments (87380 bytes of 1460-byte segments offer 59 of
 * them), at most the initial segments a route allows and the clamp; the shift for the largest
 * buffer (tcp_rmem[2] or the core's maximum, within the clamp) when scaling is allowed, and the
 * clamp within what that shift can offer.
 */
TEST_F(TcpSend, InitialWindowInWholeSegments)
{
	connect();
	tcp_net_state *ts = tcp_net(&init_net);
	int rmem_max = ts->tcp_rmem[2];
	ts->tcp_rmem[2] = 6 << 20;
	const struct {
		const char *what;
		u32 space, clamp;
		bool scaling;
		u32 init_segs;
		u32 window, clamp_after;
		u8 shift;
	} rows[] = {
	    {"no clamp", 87380, 0, true, 0, 86140, 65535u << 7, 7},
	    {"ten initial segments", 87380, 0, true, 10, 14600, 65535u << 7, 7},
	    {"a clamp", 87380, 20000, true, 0, 18980, 20000, 0},
	    {"no scaling", 87380, 0, false, 0, 86140, 65535, 0},
	    {"a space below one segment", 1000, 0, true, 0, 1000, 65535u << 7, 7},
	};
	for (const auto &r : rows) {
		u32 window = 0, clamp = r.clamp;
		u8 shift = 99;
		tcp_initial_window(sk, r.space, 1460, &window, &clamp, r.scaling, &shift,
				   r.init_segs);
		EXPECT_EQ(window, r.window) << r.what;
		EXPECT_EQ(clamp, r.clamp_after) << r.what;
		EXPECT_EQ(shift, r.shift) << r.what;
	}
	ts->tcp_rmem[2] = rmem_max;
}

/*
 * The send buffer from the congestion window: 2 (Reno's factor) x max(10, cwnd, reordering + 1)
 * segments of a power-of-two buffer for the larger of the peer's MSS and the one in use, plus
 * 543 bytes of headers, plus the 192-byte descriptor; at most tcp_wmem[2]; never lowered, and
 * left alone when the user fixed it.
 */
TEST_F(TcpSend, SendBufferFromTheCongestionWindow)
{
	connect();
	tcp_sock *tp = tcp_sk(sk);
	tcp_net_state *ts = tcp_net(&init_net);
	int wmem_max = ts->tcp_wmem[2];
	const struct {
		u16 mss_clamp;
		u32 mss, cwnd, reordering;
		int wmem2, before;
		bool locked;
		int expect;
	} rows[] = {
	    {1460, 1448, 10, 3, 4 << 20, 1000, false, 2 * 10 * (2048 + 192)},
	    {1460, 1448, 40, 3, 4 << 20, 1000, false, 2 * 40 * (2048 + 192)},
	    {1460, 1448, 10, 30, 4 << 20, 1000, false, 2 * 31 * (2048 + 192)},
	    {536, 1448, 4, 3, 4 << 20, 1000, false, 2 * 10 * (2048 + 192)},
	    {9000, 1448, 10, 3, 4 << 20, 1000, false, 2 * 10 * (16384 + 192)},
	    {1460, 1448, 40, 3, 100000, 1000, false, 100000},
	    {1460, 1448, 10, 3, 4 << 20, 500000, false, 500000},
	    {1460, 1448, 10, 3, 4 << 20, 1000, true, 1000},
	};
	for (const auto &r : rows) {
		tp->peer_options.mss_clamp = r.mss_clamp;
		tp->mss_cache = r.mss;
		tp->cwnd = r.cwnd;
		tp->reorder_degree = r.reordering;
		ts->tcp_wmem[2] = r.wmem2;
		sk->sndbuf = r.before;
		sk->userlocks = r.locked ? SOCK_SNDBUF_LOCK : 0;
		tcp_in_sndbuf_expand(sk);
		EXPECT_EQ(sk->sndbuf, r.expect) << "MSS " << r.mss_clamp << " cwnd " << r.cwnd
						<< " reordering " << r.reordering;
	}
	sk->userlocks = 0;
	ts->tcp_wmem[2] = wmem_max;
}

/*
 * Receive memory is charged to TCP's pages ("tcp_mem") and given back as the reader takes it.
 * With TCP over every limit: out-of-order data is dropped ("TCPOFODrop"), an in-order segment
 * behind queued data too ("TCPRcvQDrop", and the ACK offers no window), while one into an
 * empty queue still goes in, charged beyond the limits.
 */
TEST_F(TcpSend, ReceiveMemoryIsChargedToTcp)
{
	connect();
	tcp_sock *tp = tcp_sk(sk);
	tcp_net_state *ts = tcp_net(&init_net);
	long base = tcp_memory_pages();
	u32 seq = PEER_ISN + 1;
	data(seq, 5000);
	EXPECT_GT(tcp_memory_pages(), base) << "the queued segment's pages";
	EXPECT_EQ(read_all(), 5000u);
	EXPECT_EQ(tcp_memory_pages(), base) << "the reader's pages go back";
	seq += 5000;
	data(seq, 5000);
	long *limits = tcp_mem_limits_for_test();
	limits[0] = limits[1] = limits[2] = 0;
	u32 rcvq_drop = ts->ext[TCPEXT_RCVQ_DROP], ofo_drop = ts->ext[TCPEXT_OFO_DROP];
	data(seq + 20000, 5000);
	EXPECT_TRUE(RB_EMPTY_ROOT(&tp->ooo_queue)) << "out of order: dropped";
	EXPECT_EQ(ts->ext[TCPEXT_OFO_DROP], ofo_drop + 1);
	EXPECT_TRUE(tcp_memory_pressed());
	(void)data_segments();
	data(seq + 5000, 5000);
	EXPECT_EQ(tp->rcv_nxt, seq + 5000) << "behind queued data: dropped";
	EXPECT_EQ(ts->ext[TCPEXT_RCVQ_DROP], rcvq_drop + 1);
	EXPECT_EQ(tp->rcv_wnd, 0u) << "no window offered";
	EXPECT_EQ(read_all(), 5000u);
	EXPECT_GT(tcp_in_receive_window(tp), 5000u) << "the reader's ACK opens it again";
	data(seq + 5000, 5000);
	EXPECT_EQ(tp->rcv_nxt, seq + 10000) << "into the empty queue";
	std::memcpy(limits, saved_mem, sizeof(saved_mem));
	EXPECT_EQ(read_all(), 5000u);
	EXPECT_EQ(tcp_memory_pages(), base);
	tcp_memory_pressure_leave(sk);
}

/*
 * A socket closed with data unread, out-of-order data and an error-queue notice queued: its
 * end purges every queue and gives all of TCP's pages back, with nothing left charged (no
 * warning).
 */
TEST_F(TcpSend, DestroyPurgesTheQueuesAndGivesTheMemoryBack)
{
	connect();
	long base = tcp_memory_pages() - sk->forward_alloc / 4096;
	u32 seq = PEER_ISN + 1;
	data(seq, 5000);
	data(seq + 20000, 3000);
	skbuff *notice = __alloc_skb(256, GFP_KERNEL);
	ASSERT_EQ(sock_enqueue_error_skb(sk, notice), 0);
	ASSERT_FALSE(skb_queue_empty(&sk->receive_queue));
	ASSERT_FALSE(RB_EMPTY_ROOT(&tcp_sk(sk)->ooo_queue));
	EXPECT_GT(tcp_memory_pages(), base);
	bool warned = taint_test(TAINT_WARN);
	sock_hold(sk);
	sock_release(s);
	s = nullptr;
	EXPECT_EQ(sk->state, TCP_CLOSE);
	EXPECT_TRUE(skb_queue_empty(&sk->receive_queue));
	EXPECT_TRUE(skb_queue_empty(&sk->error_queue));
	EXPECT_EQ(atomic_read(&sk->rmem_alloc), 0);
	EXPECT_EQ(sk->forward_alloc, 0);
	EXPECT_EQ(tcp_memory_pages(), base);
	EXPECT_EQ(taint_test(TAINT_WARN), warned);
	sock_put(sk);
	(void)data_segments();
}

/*
 * Short of memory, out-of-order data above the arriving segment goes first, never data below
 * it ("OfoPruned"): with TCP over its limits, a segment landing between queued ranges drops
 * those above it and takes the room they held.
 */
TEST_F(TcpSend, OutOfOrderDataAboveTheNewcomerGoesFirst)
{
	connect();
	tcp_sock *tp = tcp_sk(sk);
	tcp_net_state *ts = tcp_net(&init_net);
	u32 seq = PEER_ISN + 1;
	for (u32 at : {10000u, 20000u, 30000u})
		data(seq + at, 5000);
	u32 pruned = ts->ext[TCPEXT_OFO_PRUNED];
	long *limits = tcp_mem_limits_for_test();
	limits[0] = limits[1] = limits[2] = 0;
	data(seq + 15000, 4000); /* more than a page: the forward credit cannot cover it */
	std::memcpy(limits, saved_mem, sizeof(saved_mem));
	EXPECT_EQ(ts->ext[TCPEXT_OFO_PRUNED], pruned + 1);
	std::vector<u32> left;
	for (rbtree_node *n = rb_first(&tp->ooo_queue); n; n = rb_next(n))
		left.push_back(tcp_cb(tcp_ooo_skb(n))->seq - seq);
	EXPECT_EQ(left, (std::vector<u32>{10000, 15000})) << "what lies below the newcomer stays";
	ASSERT_NE(tp->ooo_tail, nullptr);
	EXPECT_EQ(tcp_cb(tp->ooo_tail)->seq, seq + 15000);
	tcp_memory_pressure_leave(sk);
}

/*
 * The receiver's estimate of the peer's MSS: a first 1448-byte segment in 2304 bytes of memory
 * sets the payload ratio to 160 (1448 x 256 / 2304) and the window clamp to the buffer's window
 * at that ratio; a 100-byte pushed segment leaves the estimate and marks the ACK state pushed (a
 * second, pushed twice); two full-sized 1000-byte segments alike make the estimate 1000, below
 * the 1448 before.
 */
TEST_F(TcpSend, PeerMssEstimateAndPayloadRatio)
{
	connect();
	tcp_sock *tp = tcp_sk(sk);
	auto measure = [&](u32 len, u32 truesize, u16 flags) {
		skbuff *skb = __alloc_skb(len + 128, GFP_KERNEL);
		skb_reserve(skb, 64);
		skb_reset_transport_header(skb);
		skb_put(skb, u32(sizeof(tcp_header)) + len);
		(void)skb_pull(skb, u32(sizeof(tcp_header)));
		u32 real = skb->truesize;
		skb->truesize = truesize;
		tcp_cb(skb)->tcp_flags = flags;
		tcp_in_measure_peer_mss(sk, skb);
		skb->truesize = real;
		skb_free_now(skb);
	};
	sk->rcvbuf = 100000;
	tp->advmss = 1460;
	tp->ack_pending = 0;
	ASSERT_LT(tp->recv_mss_est, 1448u);
	measure(1448, 2304, TCPHDR_ACK);
	EXPECT_EQ(tp->window_scaling_ratio, 160);
	EXPECT_EQ(tp->recv_mss_est, 1448u);
	EXPECT_EQ(tp->rcv_window_clamp, 100000u * 160 / 256);
	measure(100, 1000, TCPHDR_ACK | TCPHDR_PSH);
	EXPECT_EQ(tp->recv_mss_est, 1448u);
	EXPECT_EQ(tp->ack_pending & (TCP_ACK_PUSHED | TCP_ACK_PUSHED2), TCP_ACK_PUSHED);
	measure(100, 1000, TCPHDR_ACK | TCPHDR_PSH);
	EXPECT_EQ(tp->ack_pending & TCP_ACK_PUSHED2, TCP_ACK_PUSHED2);
	measure(1000, 2304, TCPHDR_ACK);
	EXPECT_EQ(tp->recv_mss_est, 1448u) << "one alone says nothing";
	measure(1000, 2304, TCPHDR_ACK);
	EXPECT_EQ(tp->recv_mss_est, 1000u);
	EXPECT_EQ(tp->window_scaling_ratio, 160) << "only segments of the estimate re-measure";
	tp->ack_pending = 0;
}

/*
 * The grow step: a send head shorter than the congestion quota takes the
 * bytes of the unsent buffer behind it, which goes once empty; an end of
 * record is never crossed.
 */
TEST_F(TcpSend, SendHeadGrowsFromTheBufferBehind)
{
	connect(0); /* a closed window: everything waits */
	sk->gso_max_size = 65536;
	sk->gso_max_segs = 65535;
	ASSERT_EQ(write(1000, SOCK_MSG_EOR), 1000);
	ASSERT_EQ(write(1000, SOCK_MSG_MORE), 1000);
	EXPECT_EQ(buffers(), 2u) << "a record end starts a new buffer";
	/* Two short buffers made when the goal was one segment. */
	skbuff *third = tcp_stream_alloc_buffer(sk, GFP_KERNEL, true);
	ASSERT_NE(third, nullptr);
	tcp_queue_buffer(sk, third);
	tcp_sock *tp = tcp_sk(sk);
	tp->tso_burst_segs = 1;
	sk->gso_max_size = 1460;
	ASSERT_EQ(write(700, SOCK_MSG_MORE), 700);
	EXPECT_EQ(buffers(), 3u);
	/* The window opens: the record goes alone, the second buffer takes the third's bytes up
	 * to a segment, the rest of the third follows. */
	inject(PEER_ISN + 1, TCPHDR_ACK, {}, isn + 1, 0xffff);
	tcp_push_pending(sk, tcp_effective_mss(sk), TCP_NAGLE_PUSH);
	EXPECT_EQ(tp->snd_nxt, isn + 1 + 2700);
	std::vector<u32> lens;
	for (skbuff *x : queued())
		lens.push_back(x->len);
	EXPECT_EQ(lens, (std::vector<u32>{1000, 1460, 240}));
}

/* Zero-copy sends from page-backed data: n pages of a pattern, sent with MSG_ZEROCOPY. */
struct TcpZeroCopy : TcpSend {
	std::vector<page *> pages;
	std::vector<bio_segment> segs;
	void TearDown() override
	{
		TcpSend::TearDown();
		for (page *pg : pages)
			folio_put(page_folio(pg));
	}
	void make_pages(unsigned n)
	{
		for (unsigned i = 0; i < n; i++) {
			page *pg = alloc_page(GFP_KERNEL);
			for (u32 b = 0; b < PAGE_SIZE; b++)
				static_cast<u8 *>(page_address(pg))[b] = u8(i + b);
			pages.push_back(pg);
			segs.push_back({pg, PAGE_SIZE, 0});
		}
	}
	int zc_send(skb_zerocopy_record *rec = nullptr, unsigned flags = SOCK_MSG_DONTWAIT)
	{
		sock_message m = {};
		m.flags = SOCK_MSG_ZEROCOPY | flags;
		m.zerocopy_record = rec;
		iov_iter_bvec(&m.iter, iter_source, segs.data(), segs.size(),
			      segs.size() * PAGE_SIZE);
		return sock_sendmsg(s, &m);
	}
	/* The socket aborted (nothing left queued, no FIN) and released, and the pages freed. */
	void drop()
	{
		lock_sock_nested(sk, 0);
		EXPECT_EQ(sk->prot->disconnect(sk, 0), 0);
		release_sock(sk);
		sock_release(s);
		s = nullptr;
		for (page *pg : pages)
			folio_put(page_folio(pg));
		pages.clear();
		segs.clear();
	}
	/* The bytes of the forward allocation the queued buffers hold: a pure zero-copy buffer its
	 * head, any other its true size. */
	long charged()
	{
		long n = sk->forward_alloc;
		for (skbuff *x : queued())
			n += skb_zerocopy_pure(x) ? skb_head_truesize(x) : x->truesize;
		return n;
	}
};

/*
 * A buffer of user pages alone is charged only its head to the forward
 * allocation (the queued bytes count it all, so the send buffer still
 * bounds it); copied bytes joining it first charge the pages' share
 * (conversion), and a failed conversion leaves it pure and queues nothing.
 * Every way out (freed pure, freed converted, split by the window and then
 * acknowledged) gives back exactly what was charged.
 */
TEST_F(TcpZeroCopy, PureBuffersChargeTheirHeadOnly)
{
	const struct {
		unsigned pages;
		bool convert;
	} cases[] = {
	    {3, false}, /* freed pure */
	    {3, true},  /* a copying send joins it */
	    {5, false}, /* more than the first window: split when sent */
	};
	for (const auto &k : cases) {
		long base = tcp_memory_pages();
		connect(0);
		sk->gso_max_size = 65536;
		sk->gso_max_segs = 65535;
		sk->route_caps |= NETIF_F_SG;
		sock_set_flag(sk, SOCK_FLAG_ZEROCOPY);
		make_pages(k.pages);
		u32 bytes = k.pages * PAGE_SIZE;
		ASSERT_EQ(zc_send(), int(bytes));
		ASSERT_EQ(buffers(), 1u);
		skbuff *skb = queued().front();
		EXPECT_TRUE(skb_zerocopy_pure(skb));
		EXPECT_EQ(skb->truesize, skb_head_truesize(skb) + bytes);
		EXPECT_EQ(sk->wmem_queued, int(skb->truesize))
		    << "the queued bytes count the pages";
		EXPECT_EQ(tcp_memory_pages() - base, 1) << "the head alone is charged";
		EXPECT_EQ(charged(), (tcp_memory_pages() - base) * 4096);
		if (k.convert) {
			ASSERT_EQ(write(100), 100);
			EXPECT_EQ(buffers(), 1u) << "the copied bytes join the zero-copy buffer";
			EXPECT_FALSE(skb_zerocopy_pure(skb));
			EXPECT_EQ(skb->len, bytes + 100);
			EXPECT_EQ(tcp_memory_pages() - base, long(skb->truesize + 4095) / 4096);
		}
		EXPECT_GE(sk->forward_alloc, 0);
		EXPECT_EQ(charged(), (tcp_memory_pages() - base) * 4096);
		ack(isn + 1); /* the window opens */
		if (k.pages == 5) {
			EXPECT_GE(buffers(), 2u) << "the first window took part of it";
			for (skbuff *x : queued())
				EXPECT_TRUE(skb_zerocopy_pure(x));
			EXPECT_EQ(charged(), (tcp_memory_pages() - base) * 4096);
		}
		ack_all();
		EXPECT_EQ(sk->wmem_queued, 0);
		EXPECT_GE(sk->forward_alloc, 0);
		EXPECT_LT(sk->forward_alloc, 4096);
		EXPECT_EQ(tcp_memory_pages(), base) << k.pages << (k.convert ? " converted" : "");
		for (page *pg : pages)
			EXPECT_EQ(page_count(pg), 1) << "the pages are given back";
		drop();
	}
}

TEST_F(TcpZeroCopy, ConversionWithoutMemoryFails)
{
	connect(0);
	sk->route_caps |= NETIF_F_SG;
	sock_set_flag(sk, SOCK_FLAG_ZEROCOPY);
	make_pages(3);
	ASSERT_EQ(zc_send(), int(3 * PAGE_SIZE));
	skbuff *skb = queued().front();
	/* No memory left and a send buffer the queue is well below: the pages' share cannot be
	 * had. */
	sk->userlocks |= SOCK_SNDBUF_LOCK;
	sk->sndbuf = 1 << 20;
	long *limits = tcp_mem_limits_for_test();
	limits[0] = limits[1] = limits[2] = 0;
	int queued_before = sk->wmem_queued, alloc_before = sk->forward_alloc;
	EXPECT_EQ(tcp_zerocopy_convert(sk, skb), -ENOMEM);
	EXPECT_TRUE(skb_zerocopy_pure(skb));
	EXPECT_EQ(sk->forward_alloc, alloc_before);
	EXPECT_EQ(write(100, SOCK_MSG_DONTWAIT), -EAGAIN) << "the copying send waits for memory";
	EXPECT_EQ(skb->len, 3 * PAGE_SIZE);
	EXPECT_EQ(buffers(), 1u);
	EXPECT_EQ(sk->wmem_queued, queued_before);
	std::memcpy(limits, saved_mem, sizeof(saved_mem));
	tcp_memory_pressure_leave(sk);
	EXPECT_EQ(tcp_zerocopy_convert(sk, skb), 0);
	EXPECT_FALSE(skb_zerocopy_pure(skb));
	EXPECT_EQ(tcp_zerocopy_convert(sk, skb), 0) << "a converted buffer needs nothing more";
	EXPECT_GE(sk->forward_alloc, 0);
}

/*
 * An in-kernel sender's own completion record: MSG_ZEROCOPY uses it without
 * SO_ZEROCOPY, the buffers hold it (and the pages) until acknowledged, the
 * socket numbers nothing and queues no notice, and the caller's reference
 * is its own. Without scatter-gather the data is copied and the record told
 * so.
 */
TEST_F(TcpZeroCopy, CallersRecordIsUsed)
{
	static int completions;
	completions = 0;
	skb_zerocopy_record rec = {
	    [](skb_zerocopy_record *, const skbuff *) { completions++; }, {}, 0};
	for (bool sg : {true, false}) {
		connect(0);
		if (sg)
			sk->route_caps |= NETIF_F_SG;
		else
			sk->route_caps &= ~NETIF_F_SG;
		make_pages(2);
		refcount_set(&rec.refs, 1);
		rec.copied = 0;
		int key = atomic_read(&sk->zerocopy_key);
		ASSERT_EQ(zc_send(&rec), int(2 * PAGE_SIZE));
		skbuff *skb = queued().front();
		EXPECT_EQ(skb_zerocopy_of(skb), sg ? &rec : nullptr) << sg;
		EXPECT_EQ(skb_zerocopy_pure(skb), sg);
		EXPECT_EQ(rec.copied, sg ? 0 : 1);
		EXPECT_EQ(refcount_read(&rec.refs), sg ? 2 : 1);
		EXPECT_EQ(page_count(pages[0]), sg ? 2 : 1);
		EXPECT_EQ(atomic_read(&sk->zerocopy_key), key) << "no number taken";
		ack(isn + 1);
		ack_all();
		EXPECT_EQ(refcount_read(&rec.refs), 1) << "the buffers let go of it";
		EXPECT_EQ(completions, 0) << "the caller's reference holds it";
		EXPECT_TRUE(skb_queue_empty(&sk->error_queue));
		skb_zerocopy_record_put(&rec);
		EXPECT_EQ(completions, 1);
		completions = 0;
		drop();
	}
}

} // namespace
