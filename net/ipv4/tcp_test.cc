/*
 * TCP's arithmetic on a bare control block: the start-up memory limits
 * and table size, the option writer and parser with its quirks, MSS from
 * the MTU, the RTO of the first RTT sample, Reno's window growth, and the
 * give-up rule of retransmissions (its modelled time-outs, and a long
 * user timeout that neither ends the connection at once nor never).
 */
#include "../../lib/test_errno.h"

#include <cmath>
#include <cstring>
#include <memory>

#include <norva/dst.h>
#include <norva/fib.h>
#include <norva/jiffies.h>
#include <norva/net_namespace.h>
#include <norva/netlink.h>
#include <norva/rtnetlink.h>
#include <norva/skbuff.h>
#include <norva/tcp_cong.h>
#include <norva/tcp_cubic.h>

#include <gtest/gtest.h>

#include "tcp_internal.h"

namespace
{

/* The namespace of the bare sockets: every generic slot holds one TCP settings record (only
 * TCP's is read), with the settings the sizes use. */
net_namespace *bare_namespace()
{
	static tcp_net_state ts;
	static void *slots[64];
	static net_namespace net;
	if (!net.gen) {
		ts.tcp_min_snd_mss = 48;
		ts.tcp_base_mss = 1024;
		for (void *&slot : slots)
			slot = &ts;
		net.gen = slots;
		net.gen_count = 64;
	}
	return &net;
}

/* The namespace of option parsing: window scaling, SACK and timestamps on. */
net_namespace *parse_namespace()
{
	static tcp_net_state ts;
	static void *slots[64];
	static net_namespace net;
	if (!net.gen) {
		ts.tcp_window_scaling = ts.tcp_sack = ts.tcp_timestamps = 1;
		for (void *&slot : slots)
			slot = &ts;
		net.gen = slots;
		net.gen_count = 64;
	}
	return &net;
}

std::unique_ptr<tcp_sock> bare_socket()
{
	auto tp = std::make_unique<tcp_sock>();
	std::memset(static_cast<void *>(tp.get()), 0, sizeof(tcp_sock));
	tp->rto = HZ;
	tp->rto_min = HZ / 5;
	tp->rto_max = 120 * HZ;
	tp->cwnd = 10;
	tp->ssthresh = 0x7fffffff;
	tp->cwnd_clamp = 1048576;
	tp->header_len = sizeof(tcp_header);
	tp->tfo_option.len = -1;
	tp->inet.sk.state = TCP_ESTABLISHED;
	tp->inet.sk.net = bare_namespace();
	/* The window is what holds its flight back, so the window may grow. */
	tp->cwnd_limited = true;
	tp->inflight_max = 1u << 20;
	return tp;
}

sock *sk_of(tcp_sock *tp)
{
	return &tp->inet.sk;
}

TEST(Tcp, MemoryLimitsFollowFreePages)
{
	long mem[3];
	int w, r;
	tcp_memory_limits(65536, mem, &w, &r);
	EXPECT_EQ(mem[0], 3072);
	EXPECT_EQ(mem[1], 4096);
	EXPECT_EQ(mem[2], 6144);
	EXPECT_EQ(w, 2097152);
	EXPECT_EQ(r, 2097152);
	/* A small machine keeps the floors. */
	tcp_memory_limits(100, mem, &w, &r);
	EXPECT_EQ(mem[1], 128);
	EXPECT_EQ(w, 65536);
	EXPECT_EQ(r, 131072);
}

/* The option bytes of a segment as a header would carry them. */
struct segment {
	tcp_header th;
	u8 opts[40];
};

/* A socket's SYN options planned and written into out: the planned length. */
u32 syn_options(sock *sk, u8 *out)
{
	tcp_option_plan p;
	u32 n = tcp_plan_syn_options(sk, nullptr, &p);
	tcp_emit_options(out, sk, p);
	return n;
}

TEST(Tcp, SynOptionsFitTwentyBytesAndParseBack)
{
	auto tp = bare_socket();
	tp->advmss = 1460;
	tp->peer_options.flags = TCP_PEER_TS_OK | TCP_PEER_SACK_OK | TCP_PEER_WSCALE_OK | 7;
	segment s = {};
	u32 n = syn_options(sk_of(tp.get()), s.opts);
	EXPECT_EQ(n, 20u);
	s.th.doff = u8(((20 + n) / 4) << 4);
	tcp_parsed_options o = {};
	s.th.flags = (true) ? TCPHDR_SYN : 0;
	tcp_parse_options(parse_namespace(), &s.th, &o, false);
	EXPECT_EQ(o.mss, 1460);
	EXPECT_TRUE(o.saw_tstamp && o.sack_ok && o.wscale_ok);
	EXPECT_EQ(o.snd_wscale, 7);
	/* Established segments carry the aligned timestamp only. */
	tcp_option_plan p;
	EXPECT_EQ(tcp_plan_established_options(sk_of(tp.get()), nullptr, &p),
		  TCPOLEN_TSTAMP_ALIGNED);
	EXPECT_TRUE(p.ts && !p.mss && !p.sack_blocks && p.accecn_fields < 0);
}

/* The planners' layouts byte for byte: a SYN without timestamps, a SYN with timestamps, window
 * scale and SACK, a standard Fast Open cookie padded after it, an established segment with a
 * pending D-SACK and four blocks; the size of an Accurate ECN option of one field before SACK
 * blocks. */
TEST(Tcp, OptionPlansWriteTheirLayouts)
{
	auto tp = bare_socket();
	sock *sk = sk_of(tp.get());
	tp->advmss = 1460;
	u8 out[40];
	tcp_option_plan p;
	tp->peer_options.flags = TCP_PEER_SACK_OK | TCP_PEER_WSCALE_OK | 7;
	ASSERT_EQ(tcp_plan_syn_options(sk, nullptr, &p), 12u);
	tcp_emit_options(out, sk, p);
	const u8 plain[12] = {2, 4, 0x05, 0xb4, 1, 1, 4, 2, 1, 3, 3, 7};
	EXPECT_EQ(std::memcmp(out, plain, 12), 0);
	tp->peer_options.flags |= TCP_PEER_TS_OK;
	tp->peer_options.ts_recent = 0x01020304;
	ASSERT_EQ(tcp_plan_syn_options(sk, nullptr, &p), 20u);
	tcp_emit_options(out, sk, p);
	const u8 head[4] = {4, 2, 8, 10}, tail[4] = {1, 3, 3, 7};
	EXPECT_EQ(std::memcmp(out + 4, head, 4), 0);
	EXPECT_EQ(out[12] << 24 | out[13] << 16 | out[14] << 8 | out[15], 0x01020304);
	EXPECT_EQ(std::memcmp(out + 16, tail, 4), 0);
	tp->peer_options.flags = TCP_PEER_SACK_OK;
	tp->tfo_option = {8, false, {0xa0, 0xa1, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7}};
	ASSERT_EQ(tcp_plan_syn_options(sk, nullptr, &p), 20u);
	tcp_emit_options(out, sk, p);
	const u8 cookie[12] = {34, 10, 0xa0, 0xa1, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7, 1, 1};
	EXPECT_EQ(std::memcmp(out + 8, cookie, 12), 0);
	tp->tfo_option.len = -1;
	/* Established: 12 + 4 + 3 × 8 = 40 bytes; the D-SACK block first, then two of four. */
	tp->peer_options.flags = TCP_PEER_TS_OK | TCP_PEER_SACK_OK;
	tp->dsack = 1;
	tp->dsack_block = {100, 200};
	tp->num_sacks = 4;
	for (u32 i = 0; i < 4; i++)
		tp->sack_blocks[i] = {1000 * (i + 1), 1000 * (i + 1) + 500};
	ASSERT_EQ(tcp_plan_established_options(sk, nullptr, &p), 40u);
	EXPECT_EQ(p.sack_blocks, 3u);
	tcp_emit_options(out, sk, p);
	EXPECT_EQ(out[12], 1);
	EXPECT_EQ(out[14], 5);
	EXPECT_EQ(out[15], 26);
	EXPECT_EQ(out[19], 100);
	EXPECT_EQ(out[23], 200);
	EXPECT_EQ(out[24] << 24 | out[25] << 16 | out[26] << 8 | out[27], 1000);
	EXPECT_EQ(tp->dsack, 0) << "a D-SACK block is reported once";
	/* One Accurate ECN field before a SACK block: 4 bytes, its spare byte leading the SACK
	 * option in place of a NOP. */
	p = {};
	p.sack_blocks = 1;
	EXPECT_EQ(tcp_fit_accecn_option(&p, 1, 4), 4u);
	EXPECT_EQ(p.accecn_fields, 1);
}

/* A SYN's Fast Open option, aligned after the 20 bytes: a request, a cookie, the experimental
 * form; each parses back. */
TEST(Tcp, FastOpenOptionOnTheSyn)
{
	struct {
		const char *what;
		s8 len;
		bool exp;
		u32 bytes;
	} cases[] = {
	    {"a cookie request", 0, false, 24},
	    {"an 8-byte cookie", 8, false, 32},
	    {"the experimental form", 8, true, 32},
	    {"an experimental request", 0, true, 24},
	};
	for (auto &c : cases) {
		auto tp = bare_socket();
		tp->advmss = 1460;
		tp->peer_options.flags = TCP_PEER_TS_OK | TCP_PEER_SACK_OK | TCP_PEER_WSCALE_OK | 7;
		tp->tfo_option.len = c.len;
		tp->tfo_option.exp = c.exp;
		for (int i = 0; i < c.len; i++)
			tp->tfo_option.val[i] = u8(0xa0 + i);
		segment s = {};
		u32 n = syn_options(sk_of(tp.get()), s.opts);
		EXPECT_EQ(n, c.bytes) << c.what;
		s.th.doff = u8(((20 + n) / 4) << 4);
		tcp_parsed_options o = {};
		s.th.flags = (true) ? TCPHDR_SYN : 0;
		tcp_parse_options(parse_namespace(), &s.th, &o, false);
		EXPECT_TRUE(o.fastopen_seen) << c.what;
		EXPECT_EQ(o.fastopen.len, c.len) << c.what;
		EXPECT_EQ(o.fastopen.exp, c.exp) << c.what;
		EXPECT_EQ(std::memcmp(o.fastopen.val, tp->tfo_option.val, size_t(c.len)), 0)
		    << c.what;
		EXPECT_EQ(o.mss, 1460) << c.what;
	}
	/* Bad lengths: 3 bytes (odd) is no cookie; 2 bytes is invalid; outside a SYN none. */
	struct {
		const char *what;
		u8 bytes[8];
		u8 len;
		bool syn, seen;
		s8 cookie;
	} bad[] = {
	    {"an odd cookie", {34, 5, 1, 2, 3, 0, 0, 0}, 8, true, false, 0},
	    {"a 2-byte cookie", {34, 4, 1, 2, 0, 0, 0, 0}, 8, true, true, -1},
	    {"not on a SYN", {34, 2, 0, 0}, 4, false, false, 0},
	    {"an experimental option of another magic", {254, 4, 0x12, 0x34}, 4, true, false, 0},
	};
	for (auto &c : bad) {
		segment s = {};
		std::memcpy(s.opts, c.bytes, c.len);
		s.th.doff = u8(((20 + c.len) / 4) << 4);
		tcp_parsed_options o = {};
		s.th.flags = (c.syn) ? TCPHDR_SYN : 0;
		tcp_parse_options(parse_namespace(), &s.th, &o, false);
		EXPECT_EQ(o.fastopen_seen, c.seen) << c.what;
		if (c.seen)
			EXPECT_EQ(o.fastopen.len, c.cookie) << c.what;
	}
}

TEST(Tcp, ParserQuirks)
{
	struct {
		const char *what;
		u8 bytes[12];
		u8 len;
		u16 mss;
		u8 wscale_ok, wscale, tstamp;
	} cases[] = {
	    {"shift 15 is clamped to 14", {3, 3, 15, 0}, 4, 0, 1, 14, 0},
	    {"MSS 0 is ignored", {2, 4, 0, 0}, 4, 0, 0, 0, 0},
	    {"a length of 1 stops the walk", {1, 8, 1, 2, 4, 5, 0xb4}, 8, 0, 0, 0, 0},
	    {"a length past the header stops it", {2, 9, 5, 0xb4}, 4, 0, 0, 0, 0},
	    {"a bad SACK-permitted is skipped", {4, 3, 0, 2, 4, 5, 0xb4, 0}, 8, 1460, 0, 0, 0},
	    {"timestamps after NOPs", {1, 1, 8, 10, 0, 0, 0, 5, 0, 0, 0, 6}, 12, 0, 0, 0, 1},
	};
	for (auto &c : cases) {
		segment s = {};
		std::memcpy(s.opts, c.bytes, c.len);
		s.th.doff = u8(((20 + c.len + 3) / 4) << 4);
		tcp_parsed_options o = {};
		s.th.flags = (true) ? TCPHDR_SYN : 0;
		tcp_parse_options(parse_namespace(), &s.th, &o, false);
		EXPECT_EQ(o.mss, c.mss) << c.what;
		EXPECT_EQ(o.wscale_ok, c.wscale_ok) << c.what;
		EXPECT_EQ(o.snd_wscale, c.wscale) << c.what;
		EXPECT_EQ(o.saw_tstamp, c.tstamp) << c.what;
	}
	/* Unknown kinds set their bit (an experimental option of another magic too); a SYN's
	 * options inside a connection and an MSS outside a SYN are ignored. */
	struct {
		const char *what;
		u8 bytes[8];
		u8 flags;
		bool established;
		u8 unknown;
		u16 mss;
	} more[] = {
	    {"kind 6", {6, 2, 0, 0}, TCPHDR_SYN, false, 1, 0},
	    {"kind 30", {30, 4, 0, 0}, TCPHDR_ACK, true, 1, 0},
	    {"kind 254 of another magic", {254, 4, 0x12, 0x34}, TCPHDR_SYN, false, 1, 0},
	    {"an MSS on a SYN", {2, 4, 5, 0xb4}, TCPHDR_SYN, false, 0, 1460},
	    {"an MSS on an ACK", {2, 4, 5, 0xb4}, TCPHDR_ACK, false, 0, 0},
	    {"a SYN's MSS on a connection", {2, 4, 5, 0xb4}, TCPHDR_SYN, true, 0, 0},
	};
	for (auto &c : more) {
		segment s = {};
		std::memcpy(s.opts, c.bytes, 4);
		s.th.doff = u8(6 << 4);
		s.th.flags = c.flags;
		tcp_parsed_options o = {};
		tcp_parse_options(parse_namespace(), &s.th, &o, c.established);
		EXPECT_EQ(o.saw_unknown, c.unknown) << c.what;
		EXPECT_EQ(o.mss, c.mss) << c.what;
	}
	/* With "tcp_window_scaling" off a SYN's window scale is not taken. */
	segment s = {};
	const u8 ws[4] = {3, 3, 7, 0};
	std::memcpy(s.opts, ws, 4);
	s.th.doff = u8(6 << 4);
	s.th.flags = TCPHDR_SYN;
	tcp_parsed_options o = {};
	tcp_parse_options(bare_namespace(), &s.th, &o, false);
	EXPECT_EQ(o.wscale_ok, 0);
}

TEST(Tcp, MssFromMtu)
{
	auto tp = bare_socket();
	EXPECT_EQ(tcp_mss_for_mtu(sk_of(tp.get()), 1500), 1460u);
	tp->header_len = sizeof(tcp_header) + TCPOLEN_TSTAMP_ALIGNED;
	EXPECT_EQ(tcp_mss_for_mtu(sk_of(tp.get()), 1500), 1448u);
	/* The peer's MSS clamps it. */
	tp->peer_options.mss_clamp = 536;
	EXPECT_EQ(tcp_mss_for_mtu(sk_of(tp.get()), 1500), 524u);
	/* Synchronised to the path: at most half the largest window the peer offered, all of a
	 * window of 536 or less, never below 68 bytes of segment. */
	tp->peer_options.mss_clamp = 1460;
	tp->header_len = sizeof(tcp_header);
	struct {
		u32 peer_window_max, mss;
	} cases[] = {{0, 1460}, {65535, 1460}, {1000, 500}, {400, 400}, {20, 48}};
	for (auto &c : cases) {
		tp->peer_window_max = c.peer_window_max;
		tcp_resync_mss(sk_of(tp.get()), 1500);
		EXPECT_EQ(tp->mss_cache, c.mss) << c.peer_window_max;
		EXPECT_EQ(tp->pmtu_cookie, 1500u);
	}
}

/* The window a receive buffer gives: what its free space allows, but nothing while less than
 * half of it is free and that is below a segment or 1/16 of the whole (a window the sender
 * would not fill, that the reader's ACK would never reopen). */
TEST(Tcp, SmallWindowsAreNotOffered)
{
	auto tp = bare_socket();
	sock *sk = sk_of(tp.get());
	sk->rcvbuf = 131072; /* a window of 65536 */
	tp->window_scaling_ratio = 128;
	tp->recv_mss_est = 16384;
	/* A scaled window (shift 1: no whole-segment rounding), and the growth threshold at the
	 * clamp as a connection has it. */
	tp->peer_options.flags = TCP_PEER_WSCALE_OK | 1;
	const struct {
		int used;
		u32 clamp, window;
	} cases[] = {
	    {0, 0, 65536},          /* all free */
	    {65536, 0, 32768},      /* half free: offered */
	    {81920, 0, 24576},      /* below half, above a segment and 1/16 */
	    {102400, 0, 0},         /* 14336 < the segment of 16384 */
	    {126976, 0, 0},         /* below 1/16 */
	    {0, 20000, 20000},      /* the clamp bounds it */
	    {100000, 20000, 15536}, /* above half the clamp's window */
	    {112000, 20000, 0},     /* 9536: below half of 20000 and below the segment */
	    {140000, 0, 0},         /* overcommitted */
	};
	for (const auto &k : cases) {
		atomic_set(&sk->rmem_alloc, k.used);
		tp->rcv_window_clamp = k.clamp;
		tp->rcv_window_limit = k.clamp ? k.clamp : 0xffffffffu;
		EXPECT_EQ(tcp_compute_window(sk), k.window) << k.used << " used, clamp " << k.clamp;
	}
	atomic_set(&sk->rmem_alloc, 0);
}

/* Buffers merge (collapse, SACK shifting, the grow step) only with the user pages of their own
 * zero-copy record, or none: a buffer freed by a merge must not complete a record whose pages
 * another still holds. Nor do pure and other buffers merge: their charges differ. */
TEST(Tcp, ZeroCopyBuffersMergeOnlyWithinTheirRecord)
{
	auto done = [](skb_zerocopy_record *, const skbuff *) {};
	skb_zerocopy_record r1 = {done, {}, 0}, r2 = {done, {}, 0};
	refcount_set(&r1.refs, 1);
	refcount_set(&r2.refs, 1);
	skbuff *plain = __alloc_skb(0, GFP_KERNEL), *plain2 = __alloc_skb(0, GFP_KERNEL);
	skbuff *a = __alloc_skb(0, GFP_KERNEL), *b = __alloc_skb(0, GFP_KERNEL),
	       *c = __alloc_skb(0, GFP_KERNEL);
	for (skbuff *x : {plain, plain2, a, b, c})
		std::memset(x->cb, 0, sizeof(x->cb));
	skb_zerocopy_attach(a, &r1);
	skb_zerocopy_attach(b, &r1);
	skb_zerocopy_attach(c, &r2);
	EXPECT_TRUE(tcp_can_merge(plain, plain2));
	EXPECT_TRUE(tcp_can_merge(a, b)) << "one record";
	EXPECT_FALSE(tcp_can_merge(b, c)) << "two records";
	EXPECT_FALSE(tcp_can_merge(plain, a));
	EXPECT_FALSE(tcp_can_merge(a, plain));
	/* One record, but only one of them charged as user pages alone. */
	skb_shinfo(b)->flags |= SKB_SHINFO_PURE_ZEROCOPY;
	EXPECT_FALSE(tcp_can_merge(a, b)) << "pure and converted";
	skb_shinfo(a)->flags |= SKB_SHINFO_PURE_ZEROCOPY;
	EXPECT_TRUE(tcp_can_merge(a, b)) << "both pure";
	for (skbuff *x : {plain, plain2, a, b, c})
		skb_free_now(x);
}

TEST(Tcp, FirstRttSampleGivesRto)
{
	auto tp = bare_socket();
	tcp_in_ack_update_rtt(sk_of(tp.get()), 10, false);
	EXPECT_EQ(tp->srtt, 10000u * 8);
	EXPECT_EQ(tp->rto, 210u);
}

TEST(Tcp, RenoSlowStartThenOnePerWindow)
{
	auto tp = bare_socket();
	reno_cwnd_grow(sk_of(tp.get()), 0, 1);
	reno_cwnd_grow(sk_of(tp.get()), 0, 1);
	EXPECT_EQ(tp->cwnd, 12u);
	tp->ssthresh = 12;
	reno_cwnd_grow(sk_of(tp.get()), 0, 11);
	EXPECT_EQ(tp->cwnd, 12u);
	reno_cwnd_grow(sk_of(tp.get()), 0, 1);
	EXPECT_EQ(tp->cwnd, 13u);
	/* Slow start up to the threshold; the rest of the ACK counts for additive increase. */
	tp->cwnd = 10;
	tp->cwnd_counter = 0;
	reno_cwnd_grow(sk_of(tp.get()), 0, 4);
	EXPECT_EQ(tp->cwnd, 12u);
	EXPECT_EQ(tp->cwnd_counter, 2u);
	EXPECT_EQ(reno_loss_threshold(sk_of(tp.get())), 6u);
	tp->cwnd = 3;
	EXPECT_EQ(reno_loss_threshold(sk_of(tp.get())), 2u);
}

/* The window grows only while it limits the flight: in slow start while below twice the
 * largest recent flight, afterwards as the write loop last measured. */
TEST(Tcp, WindowGrowsOnlyWhenItLimits)
{
	struct {
		const char *what;
		u32 ssthresh, inflight_max;
		bool cwnd_limited;
		u32 cwnd_after;
	} cases[] = {
	    {"slow start, flight of 6 (cwnd 10 < 12)", 0x7fffffff, 6, false, 12},
	    {"slow start, flight of 5 (cwnd 10 = 2 x 5)", 0x7fffffff, 5, true, 10},
	    {"avoidance, measured limited", 5, 0, true, 11},
	    {"avoidance, not limited", 5, 20, false, 10},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.what);
		auto tp = bare_socket();
		tp->ssthresh = c.ssthresh;
		tp->inflight_max = c.inflight_max;
		tp->cwnd_limited = c.cwnd_limited;
		tp->cwnd_counter = 9;
		reno_cwnd_grow(sk_of(tp.get()), 0, 2);
		EXPECT_EQ(tp->cwnd, c.cwnd_after);
		EXPECT_EQ(tp->cwnd_counter, c.ssthresh == 5 && c.cwnd_limited ? 1u : 9u)
		    << "additive increase counts only while limited";
	}
}

u32 no_threshold(sock *)
{
	return 2;
}

void registry_ready()
{
	static bool ready;
	if (!ready)
		ca_setup();
	ready = true;
}

TEST(Tcp, CongestionRegistryChecksWhatItTakes)
{
	registry_ready();
	ASSERT_NE(ca_lookup("reno"), nullptr);
	EXPECT_NE(ca_lookup("reno")->key, 0u);
	EXPECT_EQ(ca_lookup_key(ca_lookup("reno")->key), ca_lookup("reno"));
	static tcp_congestion_algorithm partial = {};
	std::strcpy(partial.name, "partial");
	partial.cwnd_grow = reno_cwnd_grow;
	partial.loss_threshold = no_threshold;
	EXPECT_EQ(ca_register(&partial), -EINVAL) << "no undo_window";
	static tcp_congestion_algorithm again = *ca_lookup("reno");
	again.link = {};
	EXPECT_EQ(ca_register(&again), -EEXIST);
	/* The allowed set changes only when every name exists. */
	EXPECT_EQ(ca_allowed_set("reno nosuch"), -ENOENT);
	EXPECT_TRUE(ca_lookup("reno")->flags & TCP_CA_NON_RESTRICTED);
	char list[64];
	EXPECT_EQ(ca_list_available(list, sizeof(list)), 10);
	EXPECT_STREQ(list, "reno cubic");
	EXPECT_EQ(ca_allowed_set(""), 0);
	EXPECT_EQ(ca_list_allowed(list, sizeof(list)), 0);
	EXPECT_EQ(ca_allowed_set("reno cubic"), 0);
	EXPECT_STREQ((ca_list_allowed(list, sizeof(list)), list), "reno cubic");
	/* The first default is "cubic", which a default opens to all. */
	EXPECT_EQ(ca_initial_default(), ca_lookup("cubic"));
	EXPECT_TRUE(ca_lookup("cubic")->flags & TCP_CA_NON_RESTRICTED);
}

/* One metrics attribute of type with len bytes of value at out: its aligned length. */
int metric_attr(u8 *out, u16 type, const void *value, u16 len)
{
	u16 alen = u16(4 + len);
	memcpy(out, &alen, 2);
	memcpy(out + 2, &type, 2);
	memcpy(out + 4, value, len);
	return int(netlink_align(alen));
}

TEST(Tcp, RouteMetricNamesTheCongestionControl)
{
	registry_ready();
	/* An algorithm that needs ECN: its routes get the kernel's own feature bit. */
	static tcp_congestion_algorithm ecn = *ca_lookup("reno");
	ecn.link = {};
	std::strcpy(ecn.name, "ecnctl");
	ecn.flags = TCP_CA_NEEDS_ECN;
	if (!ca_lookup("ecnctl"))
		ASSERT_EQ(ca_register(&ecn), 0);
	struct {
		const char *name;
		u16 len;
		int want;
		bool ca_ecn;
	} cases[] = {
	    {"reno", 5, 0, false},  {"reno", 4, 0, false}, /* without its NUL */
	    {"ecnctl", 7, 0, true}, {"nosuch", 7, -EINVAL, false}, {"", 1, -EINVAL, false},
	};
	for (auto &c : cases) {
		alignas(4) u8 attrs[32] = {};
		int n = metric_attr(attrs, u16(RTAX_CC_ALGO + 1), c.name, c.len);
		u32 features = RTAX_FEATURE_ECN;
		n += metric_attr(attrs + n, u16(RTAX_FEATURES + 1), &features, 4);
		u32 metrics[RTAX_MAX];
		netlink_extack_record ack = {};
		ASSERT_EQ(fib_metrics_parse(attrs, n, metrics, &ack), c.want) << c.name;
		if (c.want) {
			EXPECT_STREQ(ack.msg, "Unknown tcp congestion algorithm");
			continue;
		}
		bool needs = false;
		EXPECT_EQ(metrics[RTAX_CC_ALGO], ca_key_of_name(c.name, &needs)) << c.name;
		EXPECT_EQ(needs, c.ca_ecn);
		EXPECT_EQ(metrics[RTAX_FEATURES],
			  RTAX_FEATURE_ECN | (c.ca_ecn ? ROUTE_FEATURE_CA_ECN : 0u));
		/* Shown back by name, without the kernel's feature bit. */
		skbuff *skb = __alloc_skb(256, GFP_KERNEL);
		ASSERT_TRUE(skb);
		ASSERT_EQ(rtnl_put_route_metrics(skb, metrics), 0);
		const u8 *p = skb->data + 4, *end = skb->data + skb->len;
		int seen = 0;
		while (p + 4 <= end) {
			u16 alen, type;
			memcpy(&alen, p, 2);
			memcpy(&type, p + 2, 2);
			if (type == RTAX_CC_ALGO + 1) {
				EXPECT_STREQ(reinterpret_cast<const char *>(p + 4), c.name);
				seen++;
			} else if (type == RTAX_FEATURES + 1) {
				u32 v;
				memcpy(&v, p + 4, 4);
				EXPECT_EQ(v, RTAX_FEATURE_ECN);
				seen++;
			}
			p += netlink_align(alen);
		}
		EXPECT_EQ(seen, 2) << c.name;
		skb_free_now(skb);
	}
	char buf[16];
	EXPECT_EQ(ca_name_of_key(0, buf), nullptr);
	EXPECT_EQ(ca_name_of_key(12345, buf), nullptr);
	bool needs;
	EXPECT_STREQ(ca_name_of_key(ca_key_of_name("cubic", &needs), buf), "cubic");
}

TEST(Tcp, CubeRoot)
{
	struct {
		u64 a;
		u32 root;
	} cases[] = {{0, 0}, {8, 2}, {27, 3}, {1000, 10}, {1ull << 30, 1024}};
	for (auto &c : cases)
		EXPECT_EQ(tcp_cubic_root(c.a), c.root) << c.a;
}

TEST(Tcp, CubicRefusesABadBeta)
{
	registry_ready();
	tcp_cubic::beta = 1024;
	EXPECT_EQ(tcp_cubic_register(), -EINVAL);
	tcp_cubic::beta = 717;
	tcp_cubic::bic_scale = 0;
	EXPECT_EQ(tcp_cubic_register(), -EINVAL);
	tcp_cubic::bic_scale = 41;
}

/* A bare socket running "cubic". */
std::unique_ptr<tcp_sock> cubic_socket()
{
	registry_ready();
	auto tp = bare_socket();
	tp->ca_ops = ca_lookup("cubic");
	EXPECT_NE(tp->ca_ops, nullptr);
	tp->ca_ops->init(sk_of(tp.get()));
	return tp;
}

TEST(Tcp, CubicReductionWithFastConvergence)
{
	auto tp = cubic_socket();
	sock *sk = sk_of(tp.get());
	/* The first loss remembers the window whole. */
	tp->cwnd = 120;
	EXPECT_EQ(tp->ca_ops->loss_threshold(sk), 84u);
	/* A loss below the remembered peak lowers it further: 100 × 1741 / 2048. */
	tp->cwnd = 100;
	EXPECT_EQ(tp->ca_ops->loss_threshold(sk), 70u);
	u32 peak;
	std::memcpy(&peak, reinterpret_cast<u8 *>(tp->ca_private) + 4, sizeof(peak));
	EXPECT_EQ(peak, 85u);
	tp->cwnd = 2;
	EXPECT_EQ(tp->ca_ops->loss_threshold(sk), 2u);
}

TEST(Tcp, CubicGrowsNoFasterThanFivePercentBeforeALoss)
{
	auto tp = cubic_socket();
	sock *sk = sk_of(tp.get());
	tp->cwnd = 100;
	tp->ssthresh = 50;
	jiffies = 100000;
	/* One window of ACKs: at most 100 / 20 = 5 more. */
	for (int i = 0; i < 100; i++)
		tp->ca_ops->cwnd_grow(sk, 0, 1);
	EXPECT_GE(tp->cwnd, 104u);
	EXPECT_LE(tp->cwnd, 105u);
}

/*
 * After a loss at 100, one window of ACKs per 100 ms RTT for 10 s: the
 * window against a float model of the curve (C = 0.4, beta = 0.7,
 * K = cbrt(W_max (1 - beta) / C), each ACK adding (W(t + RTT) - w) / w).
 */
TEST(Tcp, CubicFollowsTheCurve)
{
	tcp_cubic::tcp_friendliness = 0;
	auto tp = cubic_socket();
	sock *sk = sk_of(tp.get());
	jiffies = 200000;
	tp->cwnd = 100;
	tp->ssthresh = tp->ca_ops->loss_threshold(sk);
	tp->cwnd = tp->ssthresh;
	/* The RTT the growth anticipates. */
	tcp_ca_sample sample = {1, 100000, 0};
	u32 start = u32(jiffies);
	tp->ca_ops->acked_sample(sk, &sample);
	double model = tp->cwnd, wmax = 100, k = std::cbrt(wmax * 0.3 / 0.4);
	const u32 rtt = 100;
	for (u32 round = 0; round < 100; round++) {
		u32 w = tp->cwnd;
		for (u32 i = 0; i < w; i++) {
			jiffies = start + round * rtt + i * rtt / w;
			tp->ca_ops->cwnd_grow(sk, 0, 1);
			double t = (u32(jiffies) - start + rtt) / 1000.0;
			double target = 0.4 * std::pow(t - k, 3) + wmax;
			if (target > model)
				model +=
				    (target - model) / model > 0.5 ? 0.5 : (target - model) / model;
		}
		EXPECT_NEAR(double(tp->cwnd), model, 2 + model * 0.03) << "round " << round;
	}
	tcp_cubic::tcp_friendliness = 1;
}

TEST(Tcp, CubicTakesNoHybridExitBelowSixteen)
{
	auto tp = cubic_socket();
	sock *sk = sk_of(tp.get());
	jiffies = 300000;
	tp->cwnd = 10;
	tp->ssthresh = 0x7fffffff;
	/* A round of delays far above the floor would end slow start at a larger window. */
	tcp_ca_sample fast = {1, 1000, 0}, slow = {1, 50000, 0};
	tp->ca_ops->acked_sample(sk, &fast);
	tp->snd_nxt = 1000;
	tp->snd_una = 1;
	for (int i = 0; i < 20; i++)
		tp->ca_ops->acked_sample(sk, &slow);
	EXPECT_EQ(tp->ssthresh, 0x7fffffffu);
	EXPECT_EQ(tp->cwnd, 10u);
}

TEST(Tcp, RetriesExpireOnTheModelledTimeout)
{
	auto tp = bare_socket();
	sock *sk = sk_of(tp.get());
	const u64 start = 5000000;
	tp->retrans_start_us = start;
	EXPECT_FALSE(tcp_retries_expired(sk, 15, 0, start + 1000000000));
	tp->retransmits = 1;
	/* 1023 × 200 ms + 6 × 120 s = 924.6 s with retries2 15. */
	EXPECT_FALSE(tcp_retries_expired(sk, 15, 0, start + 924590000));
	EXPECT_TRUE(tcp_retries_expired(sk, 15, 0, start + 924600000));
	/* A SYN: base 1 s, 6 retries: 127 s. */
	sk->state = TCP_SYN_SENT;
	EXPECT_FALSE(tcp_retries_expired(sk, 6, 0, start + 125000000));
	EXPECT_TRUE(tcp_retries_expired(sk, 6, 0, start + 127000000));
}

TEST(Tcp, LongUserTimeoutNeitherAbortsAtOnceNorNever)
{
	auto tp = bare_socket();
	sock *sk = sk_of(tp.get());
	tp->retransmits = 1;
	/* Past the 71-minute wrap of a 32-bit microsecond clock. */
	const u64 start = 5000000000ull;
	tp->retrans_start_us = start;
	EXPECT_FALSE(tcp_retries_expired(sk, 15, 3000000, start + 1000000));
	EXPECT_FALSE(tcp_retries_expired(sk, 15, 3000000, start + 2999000000ull - 1000));
	EXPECT_TRUE(tcp_retries_expired(sk, 15, 3000000, start + 3000000000ull));
}

} // namespace

namespace
{

/* A bare table entry: only the fields the bind rules read. */
struct bind_entry {
	alignas(sock) unsigned char bytes[sizeof(sock)];
	sock *sk() { return reinterpret_cast<sock *>(bytes); }
};

enum : u8 { REUSEADDR = 0x10, REUSEPORT = 1 };

std::unique_ptr<bind_entry> entry(u16 family, const char *addr, u8 reuse = 0, u8 state = TCP_CLOSE,
				  u32 uid = 0, int dev = 0, bool ipv6only = false)
{
	auto e = std::make_unique<bind_entry>();
	std::memset(e->bytes, 0, sizeof(e->bytes));
	sock *sk = e->sk();
	sk->family = family;
	sk->reuse = reuse;
	sk->state = state;
	sk->uid = make_kuid(&init_user_ns, uid);
	sk->bound_dev_if = dev;
	sk->ipv6only = ipv6only;
	/* "a.b.c.d", "::", "::ffff:a.b.c.d" or "2001:db8::N". */
	unsigned a, b, c, d;
	if (family == SOCK_FAMILY_INET) {
		EXPECT_EQ(std::sscanf(addr, "%u.%u.%u.%u", &a, &b, &c, &d), 4);
		sk->rcv_saddr = cpu_to_be32(a << 24 | b << 16 | c << 8 | d);
	} else if (std::sscanf(addr, "::ffff:%u.%u.%u.%u", &a, &b, &c, &d) == 4) {
		sk->v6_rcv_saddr[10] = sk->v6_rcv_saddr[11] = 0xff;
		u8 w[4] = {u8(a), u8(b), u8(c), u8(d)};
		std::memcpy(sk->v6_rcv_saddr + 12, w, 4);
		std::memcpy(&sk->rcv_saddr, w, 4);
	} else if (std::sscanf(addr, "2001:db8::%u", &d) == 1) {
		sk->v6_rcv_saddr[0] = 0x20;
		sk->v6_rcv_saddr[1] = 0x01;
		sk->v6_rcv_saddr[2] = 0x0d;
		sk->v6_rcv_saddr[3] = 0xb8;
		sk->v6_rcv_saddr[15] = u8(d);
	}
	return e;
}

} // namespace

/* Two sockets on one port: the conflict rule (relax: an explicit bind; share: SO_REUSEPORT
 * may share), TIME-WAIT holders included. */
TEST(Tcp, BindPairConflictTable)
{
	constexpr u16 V4 = SOCK_FAMILY_INET;
	struct {
		const char *what;
		u8 reuse_a, reuse_b, state_b;
		u32 uid_b;
		int dev_a, dev_b;
		bool relax, share, conflict;
	} cases[] = {
	    {"no reuse", 0, 0, TCP_CLOSE, 0, 0, 0, true, true, true},
	    {"two devices", 0, 0, TCP_CLOSE, 0, 1, 2, true, true, false},
	    {"one device and none", 0, 0, TCP_CLOSE, 0, 1, 0, true, true, true},
	    {"SO_REUSEADDR both", REUSEADDR, REUSEADDR, TCP_CLOSE, 0, 0, 0, true, true, false},
	    {"SO_REUSEADDR, other listens", REUSEADDR, REUSEADDR, TCP_LISTEN, 0, 0, 0, true, true,
	     true},
	    {"SO_REUSEADDR, not relaxed", REUSEADDR, REUSEADDR, TCP_CLOSE, 0, 0, 0, false, false,
	     true},
	    {"SO_REUSEADDR on one", REUSEADDR, 0, TCP_CLOSE, 0, 0, 0, true, true, true},
	    {"SO_REUSEPORT, one user", REUSEPORT, REUSEPORT, TCP_LISTEN, 0, 0, 0, true, true,
	     false},
	    {"SO_REUSEPORT, two users", REUSEPORT, REUSEPORT, TCP_LISTEN, 1000, 0, 0, true, true,
	     true},
	    {"SO_REUSEPORT, two users, TIME-WAIT", REUSEPORT, REUSEPORT, TCP_TIME_WAIT, 1000, 0, 0,
	     true, true, false},
	    {"SO_REUSEPORT, searched port", REUSEPORT, REUSEPORT, TCP_LISTEN, 0, 0, 0, true, false,
	     true},
	    {"both options, searched, relaxed", REUSEADDR | REUSEPORT, REUSEADDR | REUSEPORT,
	     TCP_CLOSE, 0, 0, 0, true, false, true},
	    {"both options, searched, two users", REUSEADDR | REUSEPORT, REUSEADDR | REUSEPORT,
	     TCP_CLOSE, 1000, 0, 0, true, false, false},
	    {"both options, explicit", REUSEADDR | REUSEPORT, REUSEADDR | REUSEPORT, TCP_CLOSE, 0,
	     0, 0, true, true, false},
	};
	for (auto &c : cases) {
		auto a = entry(V4, "127.0.0.1", c.reuse_a, TCP_CLOSE, 0, c.dev_a);
		auto b = entry(V4, "127.0.0.1", c.reuse_b, c.state_b, c.uid_b, c.dev_b);
		EXPECT_EQ(
		    inet_sock_pair_conflict(a->sk(), b->sk(), a->sk()->uid, c.relax, true, c.share),
		    c.conflict)
		    << c.what;
		EXPECT_FALSE(
		    inet_sock_pair_conflict(a->sk(), a->sk(), a->sk()->uid, c.relax, true, c.share))
		    << c.what << ": itself";
	}
}

/* Local-address equality across the families: wildcards, IPv6-only, IPv4-mapped. */
TEST(Tcp, BindAddressEqualityTable)
{
	constexpr u16 V4 = SOCK_FAMILY_INET, V6 = SOCK_FAMILY_INET6;
	struct {
		u16 fa;
		const char *a;
		u16 fb;
		const char *b;
		bool b_v6only, wildcard, equal;
	} cases[] = {
	    {V4, "10.0.0.1", V4, "10.0.0.1", false, false, true},
	    {V4, "10.0.0.1", V4, "10.0.0.2", false, true, false},
	    {V4, "10.0.0.1", V4, "0.0.0.0", false, true, true},
	    {V4, "10.0.0.1", V4, "0.0.0.0", false, false, false},
	    {V4, "0.0.0.0", V6, "::", false, true, true},
	    {V4, "0.0.0.0", V6, "::", true, true, false},
	    {V4, "10.0.0.1", V6, "::ffff:10.0.0.1", false, false, true},
	    {V6, "::ffff:10.0.0.1", V4, "10.0.0.1", false, false, true},
	    {V6, "::ffff:10.0.0.1", V4, "10.0.0.2", false, true, false},
	    {V6, "::ffff:10.0.0.1", V6, "::", true, true, false},
	    {V6, "::ffff:10.0.0.1", V6, "::", false, true, true},
	    {V6, "2001:db8::1", V6, "2001:db8::1", false, false, true},
	    {V6, "2001:db8::1", V6, "2001:db8::2", false, true, false},
	    {V6, "2001:db8::1", V6, "::", true, true, true},
	    {V6, "::", V6, "::", false, false, true},
	    {V4, "10.0.0.1", V6, "2001:db8::1", false, true, false},
	    {V4, "0.0.0.0", V6, "2001:db8::1", false, true, true},
	};
	for (auto &c : cases) {
		auto a = entry(c.fa, c.a);
		auto b = entry(c.fb, c.b, 0, TCP_CLOSE, 0, 0, c.b_v6only);
		EXPECT_EQ(inet_local_addr_equal(a->sk(), b->sk(), c.wildcard), c.equal)
		    << c.a << " against " << c.b << (c.b_v6only ? " (IPv6-only)" : "")
		    << (c.wildcard ? ", wildcards match" : "");
	}
}
