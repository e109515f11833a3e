/*
 * The TCP output engine: the option writer and parser, MSS from the path
 * MTU, receive-window selection (never shrinking what was offered), the
 * transmission of one segment (a fresh copy of a write-queue buffer with
 * its TCP and IPv4 headers, so the queued original stays untouched for a
 * retransmission), the write loop under the congestion and send windows
 * with Nagle's rule and the host-queue limit, and the control segments: SYN, SYN-ACK, ACK, FIN,
 * RST, window probes and the stateless reset answering a segment.
 */
#include <norva/mm.h>
#include <norva/ratelimit.h>
#include <norva/err.h>
#include <norva/errno.h>
#include <norva/kernel.h>
#include <norva/net_namespace.h>
#include <norva/netdevice.h>
#include <norva/printk.h>
#include <norva/slab.h>
#include <norva/string.h>
#include <norva/timekeeping.h>

#include <asm/checksum.h>

#include "tcp_internal.h"

namespace
{

/* The largest payload of one write-queue buffer, so buffers stay within a 16 KB head. */
constexpr u32 TCP_BUFFER_PAYLOAD_MAX = 16384 - TCP_MAX_HEADER - 512;

void put_be32(u8 *p, u32 v)
{
	p[0] = u8(v >> 24);
	p[1] = u8(v >> 16);
	p[2] = u8(v >> 8);
	p[3] = u8(v);
}
u32 get_be32(const u8 *p)
{
	return u32(p[0]) << 24 | u32(p[1]) << 16 | u32(p[2]) << 8 | p[3];
}

/* A buffer for a segment with room for every header below TCP and payload bytes. */
skbuff *segment_alloc(u32 payload, gfp_mask gfp)
{
	skbuff *skb = __alloc_skb(TCP_MAX_HEADER + payload, gfp);
	if (skb)
		skb_reserve(skb, TCP_MAX_HEADER);
	return skb;
}

/* Whether the peer's receive window leaves no room for skb's data. */
bool window_blocks(const tcp_sock *tp, skbuff *skb)
{
	tcp_segment_cb *cb = tcp_cb(skb);
	u32 data_end = cb->end_seq - ((cb->tcp_flags & TCPHDR_FIN) ? 1 : 0);
	return seq_after(data_end, tp->snd_una + tp->snd_wnd) && data_end != cb->seq;
}

/* Whether the write loop may send skb now: the congestion window (unless a loss probe forces
 * one), the send window, Nagle (nagle: the TCP_NAGLE_* bits the caller pushes with). */
bool may_send(sock *sk, skbuff *skb, u32 mss, u8 nagle, u8 push_one)
{
	tcp_sock *tp = tcp_sk(sk);
	tcp_segment_cb *cb = tcp_cb(skb);
	if (tcp_segments_in_flight(tp) >= tp->cwnd && push_one != TCP_PUSH_ONE_FORCED)
		return false;
	if (window_blocks(tp, skb))
		return false;
	if (cb->tcp_flags & TCPHDR_FIN)
		return true;
	if (skb->len >= TCP_BUFFER_PAYLOAD_MAX || skb->len >= mss)
		return true;
	/* A short buffer that is not the last can grow no more. */
	if (skb_peek_next(skb, &sk->write_queue))
		return true;
	/* Urgent data still unacknowledged goes at once. */
	if ((nagle & TCP_NAGLE_PUSH) ||
	    (seq_after(tp->snd_up, tp->snd_una) && !seq_after(tp->snd_up, tp->queued_seq)))
		return true;
	return !tcp_nagle_holds(sk, skb, mss, nagle);
}

} // namespace

bool tcp_nagle_holds(const sock *sk, const skbuff *skb, u32 mss, u8 nagle)
{
	const tcp_sock *tp = tcp_sk(sk);
	if (skb->len >= mss)
		return false;
	if (nagle & TCP_NAGLE_CORK)
		return true;
	/* Nagle holds a short segment only while the last short one sent is unacknowledged. */
	return !(nagle & TCP_NAGLE_OFF) && tp->out && seq_after(tp->small_seg_end, tp->snd_una) &&
	       !seq_after(tp->small_seg_end, tp->snd_nxt);
}

namespace
{

/* Bytes an Accurate ECN option of fewer than 3 fields leaves to the next option's leading
 * padding (at most two), in order. */
struct accecn_leftover {
	u8 bytes[2] = {};
	u32 count = 0, used = 0;
	void put(u8 b) { bytes[count++] = b; }
	/* The next leftover byte, or padding. */
	u8 take() { return used < count ? bytes[used++] : TCPOPT_NOP; }
	/* A word of its own for what no later option took: the bytes written. */
	u32 flush(u8 *out)
	{
		if (used >= count)
			return 0;
		out[0] = take();
		out[1] = take();
		out[2] = TCPOPT_NOP;
		out[3] = TCPOPT_NOP;
		return 4;
	}
};

u64 clock_us(void)
{
	return ktime_get_mono_fast_ns() / 1000;
}

/* Writes the option with fields of counts (kind 174's order) at out: the whole words written;
 * what does not fill a word goes to left. */
u32 accecn_option_emit(const u32 counts[3], u32 fields, u8 *out, accecn_leftover *left)
{
	u8 b[11] = {TCPOPT_ACCECN1, u8(2 + 3 * fields)};
	for (u32 i = 0; i < fields; i++) {
		u32 v = counts[i] & 0xffffff;
		b[2 + 3 * i] = u8(v >> 16);
		b[3 + 3 * i] = u8(v >> 8);
		b[4 + 3 * i] = u8(v);
	}
	u32 len = 2 + 3 * fields;
	if (len == 11) {
		memcpy(out, b, 11);
		out[11] = TCPOPT_NOP;
		return 12;
	}
	u32 whole = len & ~3u;
	memcpy(out, b, whole);
	for (u32 i = whole; i < len; i++)
		left->put(b[i]);
	return whole;
}

/* Whether the connection's route has the ECN feature ("features ecn"). */
bool tcp_route_wants_ecn(const sock *sk)
{
	const dst *d = __atomic_load_n(&sk->dst_cache, __ATOMIC_ACQUIRE);
	return d && (dst_metric_raw(d, RTAX_FEATURES) & RTAX_FEATURE_ECN);
}

/* What sending the option records: its time, no field owed, one demanded option less. */
void accecn_option_sent(sock *sk)
{
	tcp_sock *tp = tcp_sk(sk);
	tp->accecn_option_time_us = clock_us();
	tcp_accecn_set(tp, TCP_ACCECN_MIN_FIELDS, 0);
	if (u32 owed = tcp_accecn_field(tp, TCP_ACCECN_OPT_DEMAND))
		tcp_accecn_set(tp, TCP_ACCECN_OPT_DEMAND, owed - 1);
}

/* Whether an established segment carries the option ("tcp_ecn_option": 1 when demanded or
 * at the beacon's interval, 2 unless sending failed, 3 always). */
bool accecn_option_wanted(sock *sk)
{
	tcp_sock *tp = tcp_sk(sk);
	if (!tcp_ecn_accurate(tp) || tp->accecn_opt_seen == TCP_ACCECN_OPT_NOT_SEEN)
		return false;
	tcp_net_state *ts = tcp_net(sock_net(sk));
	int mode = ts->tcp_ecn_option;
	if (!mode)
		return false;
	if (mode >= 3)
		return true;
	if (tp->accecn_fail_mode & TCP_ACCECN_OPT_FAIL_SEND)
		return false;
	if (mode == 1 && !tcp_accecn_field(tp, TCP_ACCECN_OPT_DEMAND)) {
		int beacon = ts->tcp_ecn_option_beacon;
		return beacon > 0 &&
		       u64(beacon) * (clock_us() - tp->accecn_option_time_us) >= u64(tp->srtt / 8);
	}
	return true;
}

} // namespace

extern "C" {

u32 tcp_route_advmss(const dst *d)
{
	u32 mss = dst_metric_raw(d, RTAX_ADVMSS);
	if (!mss && d->ops && d->ops->default_advmss)
		mss = d->ops->default_advmss(d);
	return mss > 88 ? mss : 88;
}

u32 tcp_mss_for_mtu(const sock *sk, u32 mtu)
{
	const tcp_sock *tp = tcp_sk(sk);
	int mss = int(mtu) - int(tcp_af(sk)->net_header_len) - int(sizeof(tcp_header));
	if (tp->peer_options.mss_clamp && mss > int(tp->peer_options.mss_clamp))
		mss = tp->peer_options.mss_clamp;
	/* An IPv4 connection's IP options ride in every segment. */
	const ipv4_options_block *opt = inet_sk(sk)->opt;
	if (opt && tcp_af(sk)->net_header_len == sizeof(ipv4_header))
		mss -= int(opt->opt.optlen);
	int floor = tcp_net(sock_net(sk))->tcp_min_snd_mss;
	if (mss < floor)
		mss = floor;
	mss -= int(tp->header_len) - int(sizeof(tcp_header));
	return mss > 0 ? u32(mss) : 1u;
}

u32 tcp_mtu_for_mss(const sock *sk, u32 mss)
{
	return mss + tcp_sk(sk)->header_len + tcp_af(sk)->net_header_len;
}

void tcp_resync_mss(sock *sk, u32 pmtu)
{
	tcp_sock *tp = tcp_sk(sk);
	if (tp->mtu_search_high > pmtu)
		tp->mtu_search_high = pmtu;
	u32 mss = tcp_mss_for_mtu(sk, pmtu);
	/* Never more than half the largest window the peer offered (all of a small one), so a
	 * window holds two segments. */
	u32 cut = tp->peer_window_max > 536 ? tp->peer_window_max / 2 : tp->peer_window_max;
	if (cut && cut < mss) {
		u32 least = 68 - tp->header_len;
		mss = cut > least ? cut : least;
	}
	/* While probing, segments stay at the size the search has proven. */
	if (tp->mtu_probe_enabled) {
		u32 proven = tcp_mss_for_mtu(sk, tp->mtu_search_low);
		if (proven < mss)
			mss = proven;
	}
	tp->mss_cache = mss;
	tp->pmtu_cookie = pmtu;
}

u32 tcp_effective_mss(sock *sk)
{
	tcp_sock *tp = tcp_sk(sk);
	const dst *d = __atomic_load_n(&sk->dst_cache, __ATOMIC_ACQUIRE);
	if (d && dst_mtu(d) != tp->pmtu_cookie)
		tcp_resync_mss(sk, dst_mtu(d));
	int mss = int(tp->mss_cache);
	/* The options this segment carries beside the timestamps the MSS already allows for. */
	tcp_option_plan plan;
	u32 opts = tcp_plan_established_options(sk, nullptr, &plan);
	mss -= int(sizeof(tcp_header) + opts) - int(tp->header_len);
	return mss > 0 ? u32(mss) : 1u;
}

void tcp_mtu_probe_init(sock *sk)
{
	tcp_sock *tp = tcp_sk(sk);
	tcp_net_state *ts = tcp_net(sock_net(sk));
	tp->mtu_probe_enabled = ts->tcp_mtu_probing > 1;
	tp->mtu_search_high =
	    tp->peer_options.mss_clamp + sizeof(tcp_header) + tcp_af(sk)->net_header_len;
	tp->mtu_search_low = tcp_mtu_for_mss(sk, u32(ts->tcp_base_mss));
	tp->mtu_probe_size = 0;
	if (tp->mtu_probe_enabled)
		tp->mtu_probe_time = u32(jiffies);
}

void tcp_mtu_probe_success(sock *sk)
{
	tcp_sock *tp = tcp_sk(sk);
	/* The window keeps its bytes: fewer, larger segments. */
	tp->ssthresh_before_recovery = tcp_in_current_ssthresh(sk);
	u64 cwnd = u64(tp->cwnd) * tcp_mtu_for_mss(sk, tp->mss_cache) / tp->mtu_probe_size;
	tp->cwnd = cwnd > 1 ? u32(cwnd) : 1;
	tp->cwnd_counter = 0;
	tp->cwnd_stamp = u32(jiffies);
	tp->ssthresh = tcp_in_current_ssthresh(sk);
	tp->mtu_search_low = tp->mtu_probe_size;
	tp->mtu_probe_size = 0;
	tcp_resync_mss(sk, tp->pmtu_cookie);
	tcp_ext_count(sock_net(sk), TCPEXT_MTUP_SUCCESS);
}

void tcp_mtu_probe_failed(sock *sk)
{
	tcp_sock *tp = tcp_sk(sk);
	tp->mtu_search_high = tp->mtu_probe_size - 1;
	tp->mtu_probe_size = 0;
	tcp_ext_count(sock_net(sk), TCPEXT_MTUP_FAIL);
	tp->cwnd++; /* the probe's share back */
	tcp_in_simple_retransmit(sk);
}

void tcp_mtu_blackhole_step(sock *sk)
{
	tcp_sock *tp = tcp_sk(sk);
	tcp_net_state *ts = tcp_net(sock_net(sk));
	if (!ts->tcp_mtu_probing)
		return;
	if (!tp->mtu_probe_enabled) {
		tp->mtu_probe_enabled = true;
		tp->mtu_probe_time = u32(jiffies);
	} else {
		/* Half the proven size, within the floors. */
		u32 mss = tcp_mss_for_mtu(sk, tp->mtu_search_low) / 2;
		if (mss > u32(ts->tcp_base_mss))
			mss = u32(ts->tcp_base_mss);
		if (mss < u32(ts->tcp_mtu_probe_floor))
			mss = u32(ts->tcp_mtu_probe_floor);
		if (mss < u32(ts->tcp_min_snd_mss))
			mss = u32(ts->tcp_min_snd_mss);
		tp->mtu_search_low = tcp_mtu_for_mss(sk, mss);
	}
	tcp_resync_mss(sk, tp->pmtu_cookie);
}

void tcp_initial_window(sock *sk, u32 space, u32 mss, u32 *rcv_wnd, u32 *clamp, bool scaling,
			u8 *rcv_wscale, u32 init_segs)
{
	tcp_net_state *ts = tcp_net(sock_net(sk));
	if (!*clamp)
		*clamp = 65535u << TCP_MAX_WSCALE;
	if (space > *clamp)
		space = *clamp;
	if (mss && space > mss)
		space = space / mss * mss;
	u64 window = space;
	if (init_segs && window > u64(init_segs) * mss)
		window = u64(init_segs) * mss;
	*rcv_wnd = u32(window);
	*rcv_wscale = 0;
	if (scaling) {
		/* Room for the largest buffer the socket may grow to. */
		u32 s = u32(ts->tcp_rmem[2]) > space ? u32(ts->tcp_rmem[2]) : space;
		if (u32(sysctl_rmem_max) > s)
			s = u32(sysctl_rmem_max);
		if (s > *clamp)
			s = *clamp;
		while (s > 65535 && *rcv_wscale < TCP_MAX_WSCALE) {
			s >>= 1;
			(*rcv_wscale)++;
		}
	}
	if (*clamp > 65535u << *rcv_wscale)
		*clamp = 65535u << *rcv_wscale;
}

namespace
{

u32 round_up_to_shift(u32 v, u8 shift)
{
	u64 r = (u64(v) + (1u << shift) - 1) & ~u64((1u << shift) - 1);
	return r > 0xffffffffu ? 0xffffffffu & ~((1u << shift) - 1) : u32(r);
}

bool window_may_shrink(const sock *sk, u8 shift)
{
	return shift && tcp_net(sock_net(sk))->tcp_shrink_window;
}

} // namespace

u32 tcp_compute_window(sock *sk)
{
	tcp_sock *tp = tcp_sk(sk);
	u8 shift = tcp_rcv_wscale(&tp->peer_options);
	s64 mss = tp->recv_mss_est;
	s64 free = tcp_in_space(sk);
	s64 allowed = window_from_space(tp, sk->rcvbuf);
	s64 full =
	    tp->rcv_window_clamp && tp->rcv_window_clamp < allowed ? tp->rcv_window_clamp : allowed;
	if (mss > full) {
		mss = full;
		if (full <= 0)
			return 0;
	}
	s64 unit = s64(1) << shift;
	bool shrink = window_may_shrink(sk, shift);
	if (shrink)
		free &= ~(unit - 1);
	if (free < full / 2) {
		/* Half the buffer taken: no more quick ACKs; short of memory the window stops
		 * growing; a window too small to be worth a segment is not offered. */
		tp->ack_quick = 0;
		if (tcp_memory_pressed())
			tcp_limit_window_growth(sk);
		free &= ~(unit - 1);
		if (free < allowed / 16 || free < mss || (shrink && free < unit))
			return 0;
	}
	s64 limit = tp->rcv_window_limit;
	if (shrink)
		return free > limit ? round_up_to_shift(u32(limit), shift) : u32(free);
	if (free > limit)
		free = limit;
	if (shift)
		return round_up_to_shift(u32(free), shift);
	/* Unscaled: the window moves in whole segments, and stays while it is within one. */
	s64 w = tp->rcv_wnd;
	if (w <= free - mss || w > free)
		return mss ? u32(free / mss * mss) : u32(free);
	if (mss == full && free > w + full / 2)
		return u32(free);
	return u32(w);
}

u32 tcp_choose_window(sock *sk)
{
	tcp_sock *tp = tcp_sk(sk);
	net_namespace *net = sock_net(sk);
	u8 shift = tcp_rcv_wscale(&tp->peer_options);
	u32 old = tp->rcv_wnd;
	if (tp->ack_pending & TCP_ACK_NOMEM) {
		/* Out of receive memory: a zero window, the edge offered so far kept. */
		tp->fast_path_word = 0;
		tp->rcv_wnd = 0;
		tp->rcv_window_base = tp->rcv_nxt;
		if (seq_after(tp->rcv_nxt, tp->rcv_right_edge_max))
			tp->rcv_right_edge_max = tp->rcv_nxt;
		return 0;
	}
	u32 cur = tcp_in_receive_window(tp);
	u32 win = tcp_compute_window(sk);
	if (win < cur && !window_may_shrink(sk, shift)) {
		/* The offered right edge never moves back. */
		if (!win)
			tcp_ext_count(net, TCPEXT_WANT_ZERO_WINDOW_ADV);
		win = round_up_to_shift(cur, shift);
	}
	tp->rcv_wnd = win;
	tp->rcv_window_base = tp->rcv_nxt;
	if (seq_after(tp->rcv_nxt + win, tp->rcv_right_edge_max))
		tp->rcv_right_edge_max = tp->rcv_nxt + win;
	u32 most = 65535u << shift;
	u32 field = (win < most ? win : most) >> shift;
	if (!field) {
		tp->fast_path_word = 0;
		if (old)
			tcp_ext_count(net, TCPEXT_TO_ZERO_WINDOW_ADV);
	} else if (!old) {
		tcp_ext_count(net, TCPEXT_FROM_ZERO_WINDOW_ADV);
	}
	return field;
}

namespace
{

/*
 * The room a SYN or SYN-ACK leaves after the options agreed (MSS, timestamps, window scale,
 * SACK-permitted) and the Fast Open cookie when it fits; then the Accurate ECN option with
 * the fixed counts when asked and room allows. Shared by the socket's and the request's
 * planners. The option bytes.
 */
u32 plan_syn_room(tcp_option_plan *p, const tfo_cookie *cookie, bool accecn)
{
	u32 room = 36 - (p->ts ? 12 : 0) - (p->ws ? 4 : 0) - (p->sack_perm && !p->ts ? 4 : 0);
	if (cookie && cookie->len >= 0) {
		u32 need = (u32(cookie->len) + (cookie->exp ? 4 : 2) + 3) & ~3u;
		if (room >= need) {
			p->tfo = cookie;
			room -= need;
		}
	}
	if (accecn && room >= 2) {
		p->accecn_fixed = true;
		room -= tcp_fit_accecn_option(p, 0, room);
	}
	return 40 - room;
}

} // namespace

u32 tcp_fit_accecn_option(tcp_option_plan *p, u32 required, u32 room)
{
	/* The next option's leading bytes the option's spare bytes may take. */
	u32 allowance = p->accecn_fixed ? (p->sack_perm && !p->ts ? 2
					   : p->ws                ? 1
								  : 0)
					: (p->sack_blocks ? 2 : 0);
	u32 dropped = 0;
	for (;;) {
		int fields = 3;
		u32 bytes = 11;
		bool retry = false;
		while (fields >= int(required)) {
			u32 aligned = (bytes % 4) > allowance ? (bytes + 3) & ~3u : bytes & ~3u;
			if (room >= aligned) {
				p->accecn_fields = fields;
				return aligned - 8 * dropped;
			}
			/* SACK blocks beyond 2 give way to the required fields. */
			if (fields == int(required) && required > 0 && p->sack_blocks > 2) {
				p->sack_blocks--;
				room += 8;
				dropped++;
				retry = true;
				break;
			}
			fields--;
			bytes -= 3;
		}
		if (!retry)
			break;
	}
	p->sack_blocks += dropped;
	p->accecn_fields = -1;
	p->accecn_fixed = false;
	return 0;
}

u32 tcp_plan_syn_options(sock *sk, const skbuff *skb, tcp_option_plan *p)
{
	tcp_sock *tp = tcp_sk(sk);
	u16 f = tp->peer_options.flags;
	*p = {};
	p->accecn_fields = -1;
	/* A smaller MSS the route advertises lowers the socket's for good. */
	if (const dst *d = __atomic_load_n(&sk->dst_cache, __ATOMIC_ACQUIRE)) {
		u32 route = tcp_route_advmss(d);
		if (route < tp->advmss)
			tp->advmss = u16(route);
	}
	p->mss = tp->advmss;
	p->ts = f & TCP_PEER_TS_OK;
	p->ws = f & TCP_PEER_WSCALE_OK;
	p->sack_perm = f & TCP_PEER_SACK_OK;
	p->wscale = tcp_rcv_wscale(&tp->peer_options);
	p->tsval = tcp_timestamp_clock(tp) + tp->ts_offset;
	p->tsecr = tp->peer_options.ts_recent;
	/* A SYN-ACK from a socket (simultaneous open, a Fast Open child) of an Accurate ECN
	 * connection carries the option with the fixed counts, unless sent again. */
	bool synack = sk->state != TCP_SYN_SENT ||
		      (skb && (tcp_cb(const_cast<skbuff *>(skb))->tcp_flags & TCPHDR_ACK));
	u32 max_rto = sk->state == TCP_SYN_RECV ? 0 : 1;
	bool accecn = synack && tcp_ecn_accurate(tp) && tcp_net(sock_net(sk))->tcp_ecn_option &&
		      tp->retransmits <= max_rto;
	return plan_syn_room(p, &tp->tfo_option, accecn);
}

u32 tcp_plan_synack_options(const sock *listener, request_sock *req, const tfo_cookie *cookie,
			    tcp_option_plan *p)
{
	*p = {};
	p->accecn_fields = -1;
	p->mss = req->advmss;
	p->ts = req->tstamp_ok;
	p->ws = req->wscale_ok;
	p->sack_perm = req->sack_ok;
	p->wscale = req->rcv_wscale;
	if (p->ts) {
		/* The final ACK must echo one of these. */
		p->tsval = tcp_ts_clock(req->usec_ts) + req->ts_off;
		if (!req->synack_tsval_first)
			req->synack_tsval_first = p->tsval ? p->tsval : 0xffffffffu;
		req->synack_tsval_last = p->tsval;
		p->tsecr = req->ts_recent;
	}
	/* Only the first SYN-ACK of an Accurate ECN request carries the option. */
	bool accecn =
	    req->accecn_ok && tcp_net(sock_net(listener))->tcp_ecn_option && !req->num_retrans;
	return plan_syn_room(p, cookie, accecn);
}

u32 tcp_plan_established_options(sock *sk, const skbuff *skb, tcp_option_plan *p)
{
	tcp_sock *tp = tcp_sk(sk);
	*p = {};
	p->accecn_fields = -1;
	u32 size = 0;
	if (tp->peer_options.flags & TCP_PEER_TS_OK) {
		p->ts = true;
		p->tsval = (skb ? tcp_timestamp_clock(tp) : 0) + tp->ts_offset;
		p->tsecr = tp->peer_options.ts_recent;
		size = 12;
	}
	/* SACK blocks and the Accurate ECN option in what the segment's payload leaves free (a
	 * buffer queued before the blocks were due may fill the MSS). */
	u32 room = 40 - size;
	if (skb && skb->len) {
		u32 extra = tp->mss_cache > skb->len ? tp->mss_cache - skb->len : 0;
		if (extra < room)
			room = extra;
	}
	u32 blocks = tcp_sack_blocks_wanted(tp);
	if (room < 12)
		blocks = 0;
	else if (blocks > (room - 4) / 8)
		blocks = (room - 4) / 8;
	p->sack_blocks = blocks;
	u32 sack_bytes = blocks ? 4 + 8 * blocks : 0;
	size += sack_bytes;
	/* What the option adds comes net of the blocks it made room with. */
	if (accecn_option_wanted(sk))
		size += tcp_fit_accecn_option(p, tcp_accecn_field(tp, TCP_ACCECN_MIN_FIELDS),
					      room - sack_bytes);
	return size;
}

/*
 * The option area from a plan, in the fixed order: MSS; timestamps (after SACK-permitted
 * when both go, else after two NOPs); the Accurate ECN option, whose spare bytes lead the
 * next option; SACK-permitted without timestamps; window scale; SACK blocks (the D-SACK
 * first); the Fast Open cookie. With a socket, sending the Accurate ECN option is recorded.
 */
void tcp_emit_options(u8 *out, sock *sk, const tcp_option_plan &p)
{
	accecn_leftover left;
	u32 n = 0;
	if (p.mss) {
		out[n++] = TCPOPT_MSS;
		out[n++] = 4;
		out[n++] = u8(p.mss >> 8);
		out[n++] = u8(p.mss);
	}
	if (p.ts) {
		if (p.sack_perm) {
			out[n++] = TCPOPT_SACK_PERM;
			out[n++] = 2;
		} else {
			out[n++] = TCPOPT_NOP;
			out[n++] = TCPOPT_NOP;
		}
		out[n] = TCPOPT_TIMESTAMP;
		out[n + 1] = 10;
		put_be32(out + n + 2, p.tsval);
		put_be32(out + n + 6, p.tsecr);
		n += 10;
	}
	tcp_sock *tp = sk ? tcp_sk(sk) : nullptr;
	if (p.accecn_fields >= 0) {
		/* Received bytes by codepoint, the ECT counters from their initial 1; a SYN-ACK
		 * has received nothing yet. */
		u32 counts[3] = {1, 0, 1};
		if (!p.accecn_fixed && tp) {
			counts[0] = tp->received_ecn_bytes[INET_ECN_ECT_1 - 1] + 1;
			counts[1] = tp->received_ecn_bytes[INET_ECN_CE - 1];
			counts[2] = tp->received_ecn_bytes[INET_ECN_ECT_0 - 1] + 1;
		}
		if (tp)
			tcp_accecn_set(tp, TCP_ACCECN_OPT_DSACK, !p.accecn_fixed && tp->dsack);
		n += accecn_option_emit(counts, u32(p.accecn_fields), out + n, &left);
		if (sk)
			accecn_option_sent(sk);
	} else if (tp && !p.mss) {
		tcp_accecn_set(tp, TCP_ACCECN_OPT_DSACK, 0);
	}
	if (p.sack_perm && !p.ts) {
		out[n++] = left.take();
		out[n++] = left.take();
		out[n++] = TCPOPT_SACK_PERM;
		out[n++] = 2;
	}
	if (p.ws) {
		out[n++] = left.take();
		out[n++] = TCPOPT_WINDOW;
		out[n++] = 3;
		out[n++] = p.wscale;
	}
	if (p.sack_blocks && tp) {
		const u8 lead[2] = {left.take(), left.take()};
		n += tcp_sack_option_write(tp, out + n, 4 + 8 * p.sack_blocks, lead);
	}
	n += left.flush(out + n);
	if (const tfo_cookie *c = p.tfo) {
		if (c->exp) {
			out[n++] = TCPOPT_EXP;
			out[n++] = u8(4 + c->len);
			out[n++] = u8(TCPOPT_FASTOPEN_MAGIC >> 8);
			out[n++] = u8(TCPOPT_FASTOPEN_MAGIC);
		} else {
			out[n++] = TCPOPT_FASTOPEN;
			out[n++] = u8(2 + c->len);
		}
		memcpy(out + n, c->val, u32(c->len));
		n += u32(c->len);
		/* The standard form's odd half word is padded after it. */
		if (!c->exp && (2 + c->len) % 4) {
			out[n++] = TCPOPT_NOP;
			out[n++] = TCPOPT_NOP;
		}
	}
}

/* A Fast Open cookie of len bytes at v: 4..16 kept, 0 a request, other lengths invalid. */
static void tcp_in_parse_fastopen(tcp_parsed_options *opts, int len, const u8 *v, bool syn,
				  bool exp)
{
	if (!syn || len < 0 || (len & 1))
		return;
	opts->fastopen_seen = true;
	opts->fastopen.exp = exp;
	if (len >= 4 && len <= 16) {
		memcpy(opts->fastopen.val, v, u32(len));
		opts->fastopen.len = s8(len);
	} else {
		opts->fastopen.len = len ? -1 : 0;
	}
}

void tcp_parse_options(net_namespace *net, const tcp_header *th, tcp_parsed_options *opts,
		       bool established)
{
	const u8 *p = reinterpret_cast<const u8 *>(th + 1);
	int len = int(tcp_header_len(th)) - int(sizeof(tcp_header));
	const tcp_net_state *ts = tcp_net(net);
	/* A SYN's own options count only outside a connection. */
	bool syn = (th->flags & TCPHDR_SYN) && !established;
	opts->saw_tstamp = 0;
	opts->accecn_offset = 0;
	opts->saw_unknown = 0;
	while (len > 0) {
		u8 kind = *p++;
		len--;
		if (kind == TCPOPT_EOL)
			return;
		if (kind == TCPOPT_NOP)
			continue;
		if (len < 1)
			return;
		u8 size = *p++;
		/* A length below 2 or past the header ends the walk. */
		if (size < 2 || int(size) - 1 > len)
			return;
		const u8 *v = p;
		switch (kind) {
		case TCPOPT_MSS:
			if (size == 4 && syn) {
				u16 mss = u16(v[0] << 8 | v[1]);
				if (mss)
					opts->mss = mss;
			}
			break;
		case TCPOPT_WINDOW:
			if (size == 3 && syn && ts->tcp_window_scaling) {
				opts->wscale_ok = 1;
				opts->snd_wscale = v[0];
				if (v[0] > TCP_MAX_WSCALE) {
					printk_ratelimited(
					    KERN_INFO "TCP: %s: Illegal window scaling "
						      "value %d > %u received\n",
					    "tcp_parse_options", v[0], TCP_MAX_WSCALE);
					opts->snd_wscale = TCP_MAX_WSCALE;
				}
			}
			break;
		case TCPOPT_TIMESTAMP:
			/* On a connection its caller checks they were agreed. */
			if (size == 10 && (established || ts->tcp_timestamps)) {
				opts->saw_tstamp = 1;
				opts->rcv_tsval = get_be32(v);
				opts->rcv_tsecr = get_be32(v + 4);
			}
			break;
		case TCPOPT_SACK_PERM:
			if (size == 2 && syn && ts->tcp_sack)
				opts->sack_ok = 1;
			break;
		case TCPOPT_FASTOPEN:
			tcp_in_parse_fastopen(opts, size - 2, v, th->flags & TCPHDR_SYN, false);
			break;
		case TCPOPT_ACCECN0:
		case TCPOPT_ACCECN1:
			/* Its kind gives the order of the byte counters, read by the ACK path. */
			opts->accecn_offset = u8(v - 2 - reinterpret_cast<const u8 *>(th));
			break;
		case TCPOPT_EXP:
			if (size >= 4 && v[0] == u8(TCPOPT_FASTOPEN_MAGIC >> 8) &&
			    v[1] == u8(TCPOPT_FASTOPEN_MAGIC))
				tcp_in_parse_fastopen(opts, size - 4, v + 2, th->flags & TCPHDR_SYN,
						      true);
			else
				opts->saw_unknown = 1;
			break;
		case TCPOPT_SACK:
			/* 2 + 8 × n bytes, at most 4 blocks. */
			if (!(th->flags & TCPHDR_SYN) && size >= 10 && (size - 2) % 8 == 0) {
				u32 n = (size - 2u) / 8;
				opts->sack_count = u8(n > TCP_NUM_SACKS ? TCP_NUM_SACKS : n);
				for (u32 i = 0; i < opts->sack_count; i++)
					opts->sack_blocks[i] = {get_be32(v + 8 * i),
								get_be32(v + 8 * i + 4)};
			}
			break;
		default:
			/* Kinds 6 and 7 and every one above 8 this system does not write. */
			opts->saw_unknown = 1;
			break;
		}
		p += size - 2;
		len -= size - 1;
	}
}

int tcp_transmit(sock *sk, skbuff *skb, u32 flags_extra)
{
	return tcp_transmit_segment(sk, skb, flags_extra, tcp_sk(sk)->rcv_nxt);
}

int tcp_transmit_segment(sock *sk, skbuff *orig, u32 flags_extra, u32 ack)
{
	tcp_sock *tp = tcp_sk(sk);
	tcp_segment_cb *cb = tcp_cb(orig);
	u8 flags = u8(cb->tcp_flags | flags_extra);
	u8 opts[40];
	/* A buffer of several segments leaves as one train the device (or the software
	 * segmentation before it) cuts at seg_size. */
	u32 segs = tcp_seg_count(orig);
	if (segs > 1)
		flags |= TCPHDR_PSH;
	tcp_option_plan plan;
	u32 optlen;
	if (flags & TCPHDR_SYN) {
		optlen = tcp_plan_syn_options(sk, orig, &plan);
	} else {
		optlen = tcp_plan_established_options(sk, orig, &plan);
		if (flags & TCPHDR_RST) {
			/* A reset carries the timestamps alone. */
			plan.sack_blocks = 0;
			plan.accecn_fields = -1;
			optlen = plan.ts ? 12 : 0;
		}
	}
	tcp_emit_options(opts, sk, plan);
	/* The linear bytes are copied; page fragments go by reference (sent bytes are never
	 * written again), so the device may gather them. */
	u32 linear = skb_headlen(orig);
	skbuff *skb = segment_alloc(linear + sizeof(tcp_header) + optlen, GFP_ATOMIC);
	if (!skb)
		return -ENOBUFS;
	if (linear && skb_copy_bits(orig, 0, skb_put(skb, linear), linear)) {
		skb_free_now(skb);
		return -EFAULT;
	}
	if (orig->data_len) {
		const skbuff_shared_info *from = skb_shinfo(orig);
		skbuff_shared_info *to = skb_shinfo(skb);
		for (unsigned i = 0; i < from->nr_frags; i++) {
			to->frags[i] = from->frags[i];
			get_page(to->frags[i].pg);
		}
		to->nr_frags = from->nr_frags;
		to->flags |= SKB_SHINFO_SHARED_FRAGS;
		/* User pages: the copy holds their record too, so that the sender hears only
		 * when every holder is gone and a local receiver copies them first. */
		if (skb_zerocopy_record *rec = skb_zerocopy_of(orig))
			skb_zerocopy_attach(skb, rec);
		skb->len += orig->data_len;
		skb->data_len = orig->data_len;
		skb->truesize += orig->data_len;
	}
	/* A transmit time stamp asked for with the send: the device stamps the copy. */
	skb_shinfo(skb)->tx_flags = skb_shinfo(orig)->tx_flags;
	skb_shinfo(skb)->tskey = skb_shinfo(orig)->tskey;
	u32 hlen = sizeof(tcp_header) + optlen;
	auto *th = static_cast<tcp_header *>(skb_push(skb, hlen));
	skb_reset_transport_header(skb);
	th->source = inet_sk(sk)->sport;
	th->dest = sk->dport;
	th->seq = cpu_to_be32(cb->seq);
	if (!(flags & TCPHDR_SYN) || sk->state != TCP_SYN_SENT)
		flags |= TCPHDR_ACK;
	th->ack_seq = flags & (TCPHDR_ACK | TCPHDR_RST) ? cpu_to_be32(ack) : be32{};
	/* The ECN codepoint of data segments lives in the socket's TOS: set, cleared, or left. */
	u8 ect = 0;
	bool ect_clear = false;
	u16 ace_flags = 0; /* AE, CWR and ECE of an Accurate ECN segment */
	net_namespace *ns = sock_net(sk);
	int ecn_setting = tcp_net(ns)->tcp_ecn;
	if (flags & TCPHDR_SYN) {
		bool want_accecn =
		    ecn_setting == 3 || (tp->ca_ops && (tp->ca_ops->flags & TCP_CA_NEEDS_ACCECN));
		if (sk->state == TCP_SYN_SENT && !(flags & TCPHDR_ACK) && want_accecn) {
			/* Both modes offered (AE, CWR, ECE), until the SYN went twice unanswered
			 * with the fallback on; the SYN itself is Not-ECT. */
			if (tp->retransmits > 1 && tcp_net(ns)->tcp_ecn_fallback) {
				tp->ecn_state = u8(tp->ecn_state & ~TCP_ECN_MODE_MASK);
			} else {
				ace_flags = TCPHDR_AE | TCPHDR_CWR | TCPHDR_ECE;
				tp->ecn_state |= TCP_ECN_MODE_MASK;
				tp->syn_ect_snt = INET_ECN_NOT_ECT;
			}
		} else if (sk->state == TCP_SYN_SENT && !(flags & TCPHDR_ACK) &&
			   (ecn_setting == 1 || ecn_setting == 4 ||
			    (tp->ca_ops && (tp->ca_ops->flags & TCP_CA_NEEDS_ECN)) ||
			    tcp_route_wants_ecn(sk))) {
			/* A connect asks for classic ECN with "tcp_ecn" 1 or 4, for an algorithm
			 * that needs it, or on a route with the ECN feature. */
			flags |= TCPHDR_ECE | TCPHDR_CWR;
			tp->ecn_state |= TCP_ECN_OFFERED;
		} else if ((flags & TCPHDR_ACK) && tcp_ecn_accurate(tp)) {
			/* A listener's child reflects the codepoint its SYN arrived with. */
			ace_flags = tcp_ace_flags(tcp_accecn_reflect_ace(tp->syn_ect_rcv));
		} else if ((flags & TCPHDR_ACK) && tcp_ecn_classic(tp)) {
			flags |= TCPHDR_ECE;
		}
	} else if (tcp_ecn_accurate(tp)) {
		/* ECT(0) unless the peer's ACE showed the path mangles the codepoints. */
		if (tp->accecn_fail_mode & TCP_ACCECN_ACE_FAIL_RECV)
			ect_clear = true;
		else if (!(flags & TCPHDR_RST))
			ect = INET_ECN_ECT_0;
		if (tp->accecn_reflect) {
			/* The handshake's last ACK reflects the SYN-ACK's codepoint. */
			ace_flags = tcp_ace_flags(tcp_accecn_reflect_ace(tp->syn_ect_rcv));
			tp->accecn_reflect = false;
		} else if (!(flags & (TCPHDR_CWR | TCPHDR_ECE))) {
			ace_flags = tcp_ace_flags(u8((tp->received_ce_segs + 5) & 7));
			tcp_accecn_set(tp, TCP_ACCECN_CE_PENDING, 0);
		}
	} else if (tcp_ecn_classic(tp)) {
		/* Data is ECN-capable; the first data after a reduction carries CWR. */
		if (orig->len && !(flags & TCPHDR_RST)) {
			ect = INET_ECN_ECT_0;
			if (tp->ecn_state & TCP_ECN_QUEUE_CWR) {
				tp->ecn_state &= u8(~TCP_ECN_QUEUE_CWR);
				flags |= TCPHDR_CWR;
			}
		} else if (!tp->ca_ops || !(tp->ca_ops->flags & TCP_CA_NEEDS_ECN)) {
			ect_clear = true;
		}
		if (tp->ecn_state & TCP_ECN_DEMAND_CWR)
			flags |= TCPHDR_ECE;
	}
	flags = u8(flags | (ace_flags & 0xff));
	th->doff = u8((hlen / 4) << 4 | ((ace_flags & TCPHDR_AE) ? 1 : 0));
	th->flags = flags;
	/* A SYN offers its first window unscaled; the others choose theirs. */
	u32 win = (flags & TCPHDR_SYN) ? (tp->rcv_wnd > 65535 ? 65535 : tp->rcv_wnd)
				       : tcp_choose_window(sk);
	th->window = cpu_to_be16(u16(win));
	th->urg_ptr = be16{};
	if (seq_after(tp->snd_up, tp->snd_una) && seq_before(cb->seq, tp->snd_up) &&
	    !(flags & (TCPHDR_SYN | TCPHDR_RST)) && tp->snd_up - cb->seq <= 0xffff) {
		/* The pointer names the byte after the urgent one. */
		th->flags = u8(flags | TCPHDR_URG);
		th->urg_ptr = cpu_to_be16(u16(tp->snd_up - cb->seq));
	}
	memcpy(th + 1, opts, optlen);
	net_namespace *net = sock_net(sk);
	/* What acknowledges everything received ends the delayed ACK. */
	if ((flags & TCPHDR_ACK) && ack == tp->rcv_nxt) {
		tp->ack_pending = 0;
		tp->ack_retry = 0;
		if (tp->ack_quick)
			tp->ack_quick--;
		if (tp->acks_held) {
			/* The withheld ACKs end with this one. */
			__atomic_fetch_add(&tcp_net(net)->ext[TCPEXT_ACK_COMPRESSED],
					   u32(tp->acks_held - 1), __ATOMIC_RELAXED);
			tp->acks_held = 0;
			tcp_cancel_compressed_ack(sk);
		}
	}
	tp->segs_sent += segs;
	if (orig->len) {
		tp->data_segs_sent += segs;
		tp->sent_bytes += orig->len;
		tp->last_data_sent = tcp_clock_ms();
		/* An answer soon after the peer's data: the exchange is interactive. */
		if (u32(jiffies) - tp->last_rcv_time < tp->ato && tp->ack_pingpong < 255)
			tp->ack_pingpong++;
	}
	tcp_count(net, TCPSTAT_OUT_SEGS, segs);
	if (segs > 1) {
		skb_shinfo(skb)->gso_size = tcp_cb(orig)->seg_size;
		skb_shinfo(skb)->gso_segs = u16(segs);
		skb_shinfo(skb)->gso_type = tcp_af(sk)->net_header_len == sizeof(ipv4_header)
						? SKB_GSO_TCPV4
						: SKB_GSO_TCPV6;
	}
	if (flags & TCPHDR_RST)
		tcp_count(net, TCPSTAT_OUT_RSTS);
	/* The departure time: now, or the later time pacing set; later still by the socket's
	 * transmit delay once that is on. */
	tcp_clock_refresh(sk);
	u64 prior_departure = tp->departure_time_ns;
	if (tp->departure_time_ns < tp->clock_ns)
		tp->departure_time_ns = tp->clock_ns;
	skb->tstamp = s64(tp->departure_time_ns);
	if (static_branch_unlikely(&tcp_tx_delay_enabled) && tp->tx_delay_us)
		skb->tstamp += s64(tp->tx_delay_us) * 1000;
	/* Charged to the socket until the device lets go of it: what the host-queue limit
	 * measures. A pure ACK weighs next to nothing and resumes nothing. */
	if (!orig->len && !(flags & (TCPHDR_SYN | TCPHDR_FIN | TCPHDR_RST))) {
		skb->truesize = 2;
		skb_set_owner_w(skb, sk);
	} else {
		skb->sk = sk;
		skb->destructor = tcp_transmit_done;
		refcount_add(int(skb->truesize), &sk->wmem_alloc);
		/* A queued buffer's copy holds it until the device lets go of the copy: a
		 * retransmission meanwhile would only queue the same bytes twice. */
		if (!(flags & TCPHDR_RST)) {
			refcount_inc(&orig->users);
			skb->tx_origin = orig;
		}
	}
	u32 payload = orig->len;
	inet_socket_record *inet = inet_sk(sk);
	if (ect)
		inet->tos |= ect;
	else if (ect_clear)
		inet->tos &= u8(~INET_ECN_MASK);
	if (tcp_af(sk)->net_header_len == sizeof(ipv4_header)) {
		/* The device finishes the checksum (or the transmit path does, for a device that
		 * cannot): the pseudo-header's sum in the field, the offsets set. IPv6 sums its own
		 * addresses. */
		be32 saddr = sk->rcv_saddr != be32{} ? sk->rcv_saddr : inet->saddr;
		tcp_pseudo_header ph = {saddr, sk->daddr, 0, IPPROTO_TCP,
					cpu_to_be16(u16(skb->len))};
		th->check = cpu_to_be16(u16(csum_fold_partial(__csum_partial(&ph, sizeof(ph), 0))));
		skb->ip_summed = SKB_CSUM_PARTIAL;
		skb->csum_start = u16(skb->transport_header);
		skb->csum_offset = __builtin_offsetof(tcp_header, check);
	}
	u64 departure = u64(skb->tstamp);
	int err = tcp_af(sk)->queue_xmit(sk, skb, &inet->cork_fl);
	if (err > 0)
		err = err == NET_XMIT_CN ? 0 : -ENOBUFS;
	if (!err && payload)
		tcp_pacing_advance(sk, payload, prior_departure);
	if (!err && (payload || (flags & (TCPHDR_SYN | TCPHDR_FIN))))
		tcp_rate_skb_sent(sk, orig, departure);
	return err;
}

/* Sends the send head skb: 0, or the transmit error (the buffer stays unsent). */
static int send_new_segment(sock *sk, skbuff *skb, u32 mss)
{
	tcp_sock *tp = tcp_sk(sk);
	tcp_segment_cb *cb = tcp_cb(skb);
	cb->sent_at = tcp_clock_ms();
	cb->tx.order = ++tp->send_order;
	cb->tx.delivered = tp->delivered_segs;
	/* Data again after an idle spell longer than the RTO: the window the path took then may
	 * be stale, so it restarts smaller (unless the congestion control decides itself). */
	u32 idle = tcp_clock_ms() - tp->last_data_sent;
	if (!tp->out && skb->len && tp->data_segs_sent && idle > tp->rto &&
	    tcp_net(sock_net(sk))->tcp_slow_start_after_idle && tp->ca_ops &&
	    !tp->ca_ops->full_control)
		tcp_cwnd_restart_after_idle(sk, idle);
	/* Sending again after an idle spell: the congestion control may shift its clock. */
	if (!tp->out && tp->ca_ops && tp->ca_ops->tx_start_event)
		tp->ca_ops->tx_start_event(sk);
	int err = tcp_transmit(sk, skb, 0);
	if (err)
		return err;
	tcp_new_data_sent(sk, skb);
	if (skb->len < tcp_seg_count(skb) * mss)
		tp->small_seg_end = cb->end_seq;
	/* What a reduction sends, new data included, is what PRR measures out. */
	if (tp->ca_state == TCP_CA_RECOVERY || tp->ca_state == TCP_CA_CWR)
		tp->prr_sent++;
	return 0;
}

void tcp_new_data_sent(sock *sk, skbuff *skb)
{
	tcp_sock *tp = tcp_sk(sk);
	tcp_segment_cb *cb = tcp_cb(skb);
	tcp_move_to_retransmit_queue(sk, skb);
	if (seq_after(cb->end_seq, tp->snd_nxt))
		tp->snd_nxt = cb->end_seq;
	tp->out += tcp_seg_count(skb);
}

void tcp_move_to_retransmit_queue(sock *sk, skbuff *skb)
{
	tcp_sock *tp = tcp_sk(sk);
	skb_unlink(skb, &sk->write_queue);
	tcp_retransmit_queue_insert(sk, skb);
	tcp_sent_by_time_touch(sk, skb);
	if (!tp->highest_sacked)
		tp->highest_sacked = skb;
}

/* The timer after new data: the tail-loss probe when it applies, else the RTO (a pending
 * reordering timer stays). */
static void arm_after_send(sock *sk, bool probe)
{
	tcp_sock *tp = tcp_sk(sk);
	/* A passive Fast Open child's timer sends its SYN-ACK until that is acknowledged. */
	if (tp->fastopen_request_sock)
		return;
	if (probe && tcp_loss_probe_arm(sk))
		return;
	if (tp->pending != ICSK_TIME_RETRANS && tp->pending != ICSK_TIME_REO_TIMEOUT)
		tcp_arm_transmit_timer(sk, ICSK_TIME_RETRANS,
				       tcp_rto_now(sk) + tcp_pacing_delay(sk));
}

namespace
{

/* The route's initial window (its metric, else 10), capped by the window clamp. */
u32 initial_window(const sock *sk)
{
	const tcp_sock *tp = tcp_sk(sk);
	const dst *d = __atomic_load_n(&sk->dst_cache, __ATOMIC_ACQUIRE);
	u32 init = d ? dst_metric_raw(d, RTAX_INITCWND) : 0;
	if (!init)
		init = 10;
	return init < tp->cwnd_clamp ? init : tp->cwnd_clamp;
}

bool writer_waits_for_room(const sock *sk)
{
	return sk->sk_socket && (__atomic_load_n(&sk->sk_socket->flags, __ATOMIC_RELAXED) &
				 (1ul << SOCKWAIT_NOSPACE));
}

/*
 * After a flush: note whether the window held the flight back. A window
 * that was not used fully for an RTO shrinks halfway towards what was used
 * (never below the initial window), so an application-limited sender does
 * not keep a window the path never carried.
 */
void cwnd_validate(sock *sk, bool is_cwnd_limited)
{
	tcp_sock *tp = tcp_sk(sk);
	if (!seq_before(tp->snd_una, tp->inflight_max_seq) || is_cwnd_limited ||
	    (!tp->cwnd_limited && tp->out > tp->inflight_max)) {
		tp->cwnd_limited = is_cwnd_limited;
		tp->inflight_max = tp->out;
		tp->inflight_max_seq = tp->snd_nxt;
	}
	u32 now = u32(jiffies);
	if (tcp_is_cwnd_limited(sk)) {
		tp->cwnd_used = 0;
		tp->cwnd_stamp = now;
		return;
	}
	if (tp->out > tp->cwnd_used)
		tp->cwnd_used = tp->out;
	if (tcp_net(sock_net(sk))->tcp_slow_start_after_idle && now - tp->cwnd_stamp >= tp->rto &&
	    tp->ca_ops && !tp->ca_ops->full_control) {
		if (tp->ca_state == TCP_CA_OPEN && sk->sk_socket && !writer_waits_for_room(sk)) {
			u32 init = initial_window(sk);
			u32 win_used = tp->cwnd_used > init ? tp->cwnd_used : init;
			if (win_used < tp->cwnd) {
				tp->ssthresh = tcp_ssthresh_for_restart(sk);
				tp->cwnd = (tp->cwnd + win_used) / 2;
			}
			tp->cwnd_used = 0;
		}
		tp->cwnd_stamp = now;
	}
	/* Everything sent and the writer waits for room: the send buffer limits it. */
	if (!tcp_send_head(sk) && writer_waits_for_room(sk) &&
	    ((1u << sk->state) & (TCPF_ESTABLISHED | TCPF_CLOSE_WAIT)))
		tcp_limit_state_start(sk, TCP_LIMIT_SNDBUF);
}

} // namespace

u32 tcp_ssthresh_for_restart(const sock *sk)
{
	const tcp_sock *tp = tcp_sk(sk);
	if (tp->ca_state == TCP_CA_CWR || tp->ca_state == TCP_CA_RECOVERY)
		return tp->ssthresh;
	u32 three_quarters = tp->cwnd / 2 + tp->cwnd / 4;
	return tp->ssthresh > three_quarters ? tp->ssthresh : three_quarters;
}

void tcp_cwnd_restart_after_idle(sock *sk, u32 idle)
{
	tcp_sock *tp = tcp_sk(sk);
	u32 init = initial_window(sk);
	u32 restart = init < tp->cwnd ? init : tp->cwnd;
	ca_signal(sk, TCP_CA_EVENT_CWND_RESTART);
	tp->ssthresh = tcp_ssthresh_for_restart(sk);
	u32 cwnd = tp->cwnd;
	for (s32 delta = s32(idle); (delta -= s32(tp->rto)) > 0 && cwnd > restart;)
		cwnd >>= 1;
	tp->cwnd = cwnd > restart ? cwnd : restart;
	tp->cwnd_stamp = u32(jiffies);
	tp->cwnd_used = 0;
}

void tcp_limit_state_set(sock *sk, u8 state)
{
	tcp_sock *tp = tcp_sk(sk);
	u32 now = u32(jiffies);
	if (tp->limit_state)
		tp->limit_state_time[tp->limit_state - 1] += now - tp->limit_state_start;
	tp->limit_state = state;
	tp->limit_state_start = now;
}

void tcp_limit_state_start(sock *sk, u8 state)
{
	if (state > tcp_sk(sk)->limit_state)
		tcp_limit_state_set(sk, state);
}

void tcp_limit_state_stop(sock *sk, u8 state)
{
	tcp_sock *tp = tcp_sk(sk);
	if (tcp_send_queues_empty(sk)) {
		if (tp->limit_state)
			tcp_limit_state_set(sk, TCP_LIMIT_NONE);
	} else if (state == tp->limit_state) {
		tcp_limit_state_set(sk, TCP_LIMIT_BUSY);
	}
}

int tcp_mtu_probe(sock *sk)
{
	tcp_sock *tp = tcp_sk(sk);
	tcp_net_state *ts = tcp_net(sock_net(sk));
	if (!tp->mtu_probe_enabled || tp->mtu_probe_size || tp->ca_state != TCP_CA_OPEN ||
	    tp->cwnd < 11 || tp->num_sacks || tp->dsack)
		return -1;
	u32 mss = tp->mss_cache;
	u32 probe = tcp_mss_for_mtu(sk, (tp->mtu_search_high + tp->mtu_search_low) / 2);
	u32 needed = probe + (tp->reorder_degree + 1) * mss;
	if (probe > tcp_mss_for_mtu(sk, tp->mtu_search_high) ||
	    tp->mtu_search_high - tp->mtu_search_low < u32(ts->tcp_probe_threshold)) {
		/* The search is over; after a while the path may have grown: search again. */
		if (u32(jiffies) - tp->mtu_probe_time >= u32(ts->tcp_probe_interval) * HZ) {
			tp->mtu_search_high = tp->peer_options.mss_clamp + sizeof(tcp_header) +
					      tcp_af(sk)->net_header_len;
			tp->mtu_search_low = tcp_mtu_for_mss(sk, mss);
			tp->mtu_probe_size = 0;
			tp->mtu_probe_time = u32(jiffies);
		}
		return -1;
	}
	if (tp->queued_seq - tp->snd_nxt < needed || tp->snd_wnd < needed)
		return -1;
	if (seq_after(tp->snd_nxt + needed, tp->snd_una + tp->snd_wnd))
		return 0;
	if (tcp_segments_in_flight(tp) + 2 > tp->cwnd)
		return tcp_segments_in_flight(tp) ? 0 : -1;
	/* The probe takes its bytes from the head of the unsent data: buffers that can give
	 * them without a FIN or a record end among them. */
	u32 have = 0;
	for (skbuff *x = tcp_send_head(sk); x && have < probe;
	     x = skb_peek_next(x, &sk->write_queue)) {
		if ((tcp_cb(x)->tcp_flags & (TCPHDR_FIN | TCPHDR_SYN)) || tcp_cb(x)->bits)
			return -1;
		have += x->len;
	}
	if (have < probe)
		return -1;
	skbuff *p = segment_alloc(probe, GFP_ATOMIC);
	if (!p)
		return -1;
	skbuff *head = tcp_send_head(sk);
	tcp_segment_cb *pcb = tcp_cb(p);
	*pcb = {};
	pcb->seq = tcp_cb(head)->seq;
	pcb->end_seq = pcb->seq + probe;
	pcb->tcp_flags = TCPHDR_ACK;
	tcp_charge_queued(sk, p);
	__skb_insert(p, head->prev, head, &sk->write_queue);
	for (u32 copied = 0; copied < probe;) {
		skbuff *x = skb_peek_next(p, &sk->write_queue);
		tcp_segment_cb *xcb = tcp_cb(x);
		u32 take = x->len < probe - copied ? x->len : probe - copied;
		if (skb_copy_bits(x, 0, skb_put(p, take), take)) {
			/* Cannot happen for linear data; the probe is given up whole. */
			skb_unlink(p, &sk->write_queue);
			tcp_free_queued_buffer(sk, p);
			return -1;
		}
		copied += take;
		if (take == x->len) {
			pcb->tcp_flags |= xcb->tcp_flags & u8(~(TCPHDR_FIN | TCPHDR_PSH));
			skb_unlink(x, &sk->write_queue);
			tcp_free_queued_buffer(sk, x);
		} else {
			(void)skb_drop_head_bytes(x, take);
			xcb->seq += take;
		}
	}
	/* Not sent: the flush waits; the merged buffer goes as the probe next time. */
	if (send_new_segment(sk, p, tp->mss_cache))
		return 0;
	tp->cwnd--;
	tp->mtu_probe_size = tcp_mtu_for_mss(sk, probe);
	tp->mtu_probe_start = pcb->seq;
	tp->mtu_probe_end = pcb->end_seq;
	return 1;
}

u32 tcp_tso_autosize_segs(const sock *sk, u32 mss)
{
	const tcp_sock *tp = tcp_sk(sk);
	const tcp_net_state *ts = tcp_net(sock_net(sk));
	/* About a pacing interval's worth, more on short paths, at most one large send. */
	u64 bytes = sk->pacing_rate >> sk->pacing_shift;
	u32 r = minmax_get(&tp->min_rtt_filter) >> ts->tcp_tso_rtt_log;
	if (r < 32)
		bytes += sk->gso_max_size >> r;
	if (bytes > sk->gso_max_size)
		bytes = sk->gso_max_size;
	u32 floor = tp->ca_ops && tp->ca_ops->min_burst_segs
			? tp->ca_ops->min_burst_segs(const_cast<sock *>(sk))
			: u32(ts->tcp_min_tso_segs);
	u32 segs = u32(bytes / (mss ? mss : 1));
	if (segs < floor)
		segs = floor;
	u32 most = sk->gso_max_segs ? sk->gso_max_segs : 1;
	return segs < most ? segs : most;
}

u32 tcp_set_seg_count(skbuff *skb, u32 mss)
{
	tcp_segment_cb *cb = tcp_cb(skb);
	if (skb->len <= mss) {
		cb->seg_count = 0;
		cb->seg_size = 0;
		return 1;
	}
	cb->seg_count = u16((skb->len + mss - 1) / mss);
	cb->seg_size = u16(mss);
	return cb->seg_count;
}

namespace
{

/*
 * Whether a send head of several segments waits for more room so that it
 * leaves as one larger send: never in Recovery or Loss or after an idle
 * millisecond; not when the room covers a whole large send, the buffer
 * (when more follow), or the divisor's share of the window; not when the
 * first unacknowledged segment's ACK is still far off. It waits when a
 * window is smaller than the buffer; otherwise only a FIN or a record's end
 * goes at once.
 */
bool tso_should_wait(sock *sk, skbuff *skb, u32 max_segs, bool *cwnd_limited, bool *rwnd_limited)
{
	tcp_sock *tp = tcp_sk(sk);
	const tcp_net_state *ts = tcp_net(sock_net(sk));
	tcp_segment_cb *cb = tcp_cb(skb);
	tcp_clock_refresh(sk);
	if (tp->ca_state >= TCP_CA_RECOVERY || s64(tp->clock_ns - tp->departure_time_ns) > 1000000)
		return false;
	u32 in_flight = tcp_segments_in_flight(tp);
	u32 mss = tp->mss_cache;
	u32 send_win = tp->snd_una + tp->snd_wnd - cb->seq;
	u32 cong_win = (tp->cwnd - in_flight) * mss;
	u32 limit = send_win < cong_win ? send_win : cong_win;
	if (limit >= max_segs * mss)
		return false;
	if (skb_peek_next(skb, &sk->write_queue) && limit >= skb->len)
		return false;
	int d = ts->tcp_tso_win_divisor;
	if (d > 0) {
		u32 whole = tp->snd_wnd < tp->cwnd * mss ? tp->snd_wnd : tp->cwnd * mss;
		if (limit >= whole / u32(d))
			return false;
	} else if (limit > 3 * mss) {
		return false;
	}
	/* The ACK of the oldest unacknowledged segment due later than half an RTT (at most a
	 * millisecond) from now: waiting for it gains nothing. */
	skbuff *head = tcp_retransmit_queue_head(sk);
	if (!head)
		return false;
	u32 srtt_ms = tp->srtt / 8 / 1000;
	u32 slack = srtt_ms / 2 < 1 ? srtt_ms / 2 : 1;
	if (s32(tcp_cb(head)->sent_at + srtt_ms - tcp_clock_ms()) > s32(slack))
		return false;
	if (cong_win < send_win) {
		if (cong_win <= skb->len) {
			*cwnd_limited = true;
			return true;
		}
	} else if (send_win <= skb->len) {
		*rwnd_limited = true;
		return true;
	}
	return !(cb->tcp_flags & TCPHDR_FIN) && !(cb->bits & TCP_CB_EOR);
}

/*
 * The grow step: a send head shorter than the congestion quota allows (and
 * than one large send) takes the missing bytes from the buffer behind it,
 * which goes when it empties (its flags and record end pass to the head).
 */
void grow_send_head(sock *sk, skbuff *skb, u32 mss, u32 max_segs)
{
	tcp_sock *tp = tcp_sk(sk);
	tcp_segment_cb *cb = tcp_cb(skb);
	skbuff *next = skb_peek_next(skb, &sk->write_queue);
	if (!next || (cb->tcp_flags & (TCPHDR_FIN | TCPHDR_SYN)) || !tcp_can_merge(skb, next))
		return;
	u32 in_flight = tcp_segments_in_flight(tp);
	if (in_flight >= tp->cwnd)
		return;
	u32 quota = tp->cwnd - in_flight, half = tp->cwnd / 2 ? tp->cwnd / 2 : 1;
	if (quota > half)
		quota = half;
	if (quota > max_segs)
		quota = max_segs;
	u32 want = quota * mss, goal = u32(tp->tso_burst_segs) * mss;
	if (want > goal)
		want = goal > mss ? goal : mss;
	if (want <= skb->len)
		return;
	tcp_segment_cb *ncb = tcp_cb(next);
	u32 moved = skb_move_head_bytes(skb, next, want - skb->len);
	if (!moved)
		return;
	cb->end_seq += moved;
	ncb->seq += moved;
	cb->seg_count = 0;
	if (next->len)
		return;
	cb->end_seq = ncb->end_seq;
	cb->tcp_flags |= ncb->tcp_flags;
	cb->bits |= u8(ncb->bits & (TCP_CB_EOR | TCP_CB_TXSTAMP_ACK));
	if (skb_shinfo(next)->tx_flags || (ncb->bits & TCP_CB_TXSTAMP_ACK)) {
		skb_shinfo(skb)->tx_flags = skb_shinfo(next)->tx_flags;
		skb_shinfo(skb)->tskey = skb_shinfo(next)->tskey;
	}
	skb_unlink(next, &sk->write_queue);
	tcp_free_queued_buffer(sk, next);
}

/* How much of a send head of several segments goes now: whole segments up to the quota, the
 * window's room when it is smaller, less a short tail Nagle would hold. */
u32 split_point(sock *sk, skbuff *skb, u32 mss, u32 max_len, u8 nagle)
{
	tcp_sock *tp = tcp_sk(sk);
	u32 window = tp->snd_una + tp->snd_wnd - tcp_cb(skb)->seq;
	if (max_len <= window && skb_peek_next(skb, &sk->write_queue))
		return max_len;
	u32 needed = skb->len < window ? skb->len : window;
	if (max_len <= needed)
		return max_len;
	u32 partial = needed % mss;
	bool holds = partial && ((nagle & TCP_NAGLE_CORK) ||
				 (!nagle && tp->out && seq_after(tp->small_seg_end, tp->snd_una) &&
				  !seq_after(tp->small_seg_end, tp->snd_nxt)));
	return holds ? needed - partial : needed;
}

} // namespace

bool tcp_write_queue_flush(sock *sk, u32 mss, u8 nagle, u8 push_one)
{
	tcp_sock *tp = tcp_sk(sk);
	skbuff *skb;
	bool sent = false, rwnd_limited = false, cwnd_limited = false;
	/* Only pacing compares with the clock here (each transmission reads it anyway). */
	if (sk->pacing_status == SOCK_PACING_NEEDED)
		tcp_clock_refresh(sk);
	int probe = tp->repair_mode || push_one ? -1 : tcp_mtu_probe(sk);
	if (!probe)
		return false;
	sent = probe > 0;
	u32 max_segs = tcp_tso_autosize_segs(sk, mss);
	bool deferred_cwnd = false;
	while ((skb = tcp_send_head(sk))) {
		if (tp->repair_mode && tp->repair_queue_sel == TCP_SEND_QUEUE) {
			/* Restored data: in the retransmit queue as if sent, none of it on the
			 * wire; what the peer lacks goes again when the retransmission timer
			 * fires. */
			tcp_segment_cb *cb = tcp_cb(skb);
			cb->sent_at = tcp_clock_ms();
			cb->tx.order = ++tp->send_order;
			cb->tx.delivered = tp->delivered_segs;
			tcp_move_to_retransmit_queue(sk, skb);
			if (seq_after(cb->end_seq, tp->snd_nxt))
				tp->snd_nxt = cb->end_seq;
			tp->out++;
			sent = true;
			continue;
		}
		if (tcp_pacing_wait(sk))
			break;
		grow_send_head(sk, skb, mss, max_segs);
		if (tcp_set_seg_count(skb, mss) > 1) {
			/* Several segments: as many as the congestion quota and the large-send size
			 * allow, or a wait for a larger send. */
			u32 in_flight = tcp_segments_in_flight(tp);
			u32 quota = in_flight >= tp->cwnd ? 0 : tp->cwnd - in_flight;
			u32 half = tp->cwnd / 2 ? tp->cwnd / 2 : 1;
			if (quota > half)
				quota = half;
			if (!quota && push_one == TCP_PUSH_ONE_FORCED)
				quota = 1;
			if (!quota) {
				cwnd_limited = true;
				break;
			}
			if (quota > max_segs)
				quota = max_segs;
			if (seq_after(tcp_cb(skb)->seq + mss, tp->snd_una + tp->snd_wnd)) {
				rwnd_limited = true;
				break;
			}
			if (!push_one &&
			    tso_should_wait(sk, skb, max_segs, &deferred_cwnd, &rwnd_limited))
				break;
			/* Urgent data goes a segment at a time. */
			u32 limit = tp->snd_up != tp->snd_una
					? mss
					: split_point(sk, skb, mss, mss * quota, nagle);
			if (skb->len > limit && tcp_split_segment(sk, skb, limit))
				break;
		} else if (!may_send(sk, skb, mss, nagle, push_one)) {
			cwnd_limited = tcp_segments_in_flight(tp) >= tp->cwnd;
			rwnd_limited = !cwnd_limited && window_blocks(tp, skb);
			break;
		}
		if (tcp_small_queue_full(sk, skb, 0))
			break;
		if (send_new_segment(sk, skb, mss))
			break;
		sent = true;
		if (push_one)
			break;
	}
	cwnd_limited = cwnd_limited || deferred_cwnd;
	if (rwnd_limited)
		tcp_limit_state_start(sk, TCP_LIMIT_RWND);
	else
		tcp_limit_state_stop(sk, TCP_LIMIT_RWND);
	if (sent || cwnd_limited)
		cwnd_validate(sk, cwnd_limited || tcp_segments_in_flight(tp) >= tp->cwnd);
	if (sent) {
		/* A loss probe arms its own timer. */
		if (push_one != TCP_PUSH_ONE_FORCED)
			arm_after_send(sk, !((1u << sk->state) & (TCPF_SYN_SENT | TCPF_SYN_RECV)));
		return false;
	}
	return !tp->out && tcp_send_head(sk);
}

void tcp_push_pending(sock *sk, u32 mss, u8 nagle)
{
	tcp_sock *tp = tcp_sk(sk);
	if (sk->state == TCP_CLOSE || !tcp_send_head(sk))
		return;
	/* Nothing could leave and nothing is in flight, whether the window is shut or the data
	 * is corked: the probe timer sends it later, or probes the window. */
	if (tcp_write_queue_flush(sk, mss, nagle, TCP_PUSH_ALL) && !tp->pending)
		tcp_arm_transmit_timer(sk, ICSK_TIME_PROBE0,
				       tcp_probe_interval(sk) + tcp_pacing_delay(sk));
}

void tcp_flush_pending(sock *sk)
{
	if (tcp_send_head(sk))
		tcp_push_pending(sk, tcp_effective_mss(sk), tcp_sk(sk)->nagle_mode);
}

void tcp_push_one_segment(sock *sk, u32 mss)
{
	(void)tcp_write_queue_flush(sk, mss, TCP_NAGLE_PUSH, TCP_PUSH_ONE);
}

void tcp_warn_state(const sock *sk, const char *msg)
{
	static bool warned;
	if (warned)
		return;
	warned = true;
	const tcp_sock *tp = tcp_sk(sk);
	pr_warn("%scwn:%u out:%u sacked:%u lost:%u retrans:%u tlp_high_seq:%u sk_state:%u "
		"ca_state:%u advmss:%u mss_cache:%u pmtu:%u\n",
		msg, tp->cwnd, tp->out, tp->sacked, tp->lost, tp->retrans, tp->tlp_high_seq,
		sk->state, tp->ca_state, tp->advmss, tp->mss_cache, tp->pmtu_cookie);
}

bool tcp_loss_probe_arm(sock *sk)
{
	tcp_sock *tp = tcp_sk(sk);
	int early = tcp_net(sock_net(sk))->tcp_early_retrans;
	if ((early != 3 && early != 4) || !(tp->peer_options.flags & TCP_PEER_SACK_OK) ||
	    !tp->out || (tp->ca_state != TCP_CA_OPEN && tp->ca_state != TCP_CA_CWR))
		return false;
	/* Two RTTs, and room for a delayed ACK when a single segment is out. */
	u32 timeout_us = 1000000;
	if (tp->srtt)
		timeout_us = (tp->srtt >> 2) + (tp->out == 1 ? tp->rto_min * 1000 : 2000);
	u32 timeout = (timeout_us + 999) / 1000;
	skbuff *head = tcp_retransmit_queue_head(sk);
	if (head) {
		/* Never later than the RTO would fire. */
		s32 left = s32(tcp_cb(head)->sent_at + tcp_rto_now(sk) - tcp_clock_ms());
		if (left > 0 && u32(left) < timeout)
			timeout = u32(left);
	} else {
		tcp_warn_state(sk, "rtx queue empty: ");
	}
	tcp_arm_transmit_timer(sk, ICSK_TIME_LOSS_PROBE, timeout + tcp_pacing_delay(sk));
	return true;
}

void tcp_loss_probe_send(sock *sk)
{
	tcp_sock *tp = tcp_sk(sk);
	/* One probe at a time. */
	if (tp->tlp_high_seq) {
		tcp_in_rearm_rto(sk);
		return;
	}
	tp->tlp_is_retrans = false;
	skbuff *skb = tcp_send_head(sk);
	if (skb && !seq_after(tcp_cb(skb)->end_seq, tp->snd_una + tp->snd_wnd)) {
		/* New data fits the peer's window: it goes whatever cwnd says. */
		u32 out = tp->out;
		(void)tcp_write_queue_flush(sk, tcp_effective_mss(sk), TCP_NAGLE_OFF,
					    TCP_PUSH_ONE_FORCED);
		if (tp->out > out)
			goto sent;
	}
	skb = tcp_retransmit_queue_tail(sk);
	if (!skb) {
		if (tp->out)
			tcp_warn_state(sk, "invalid inflight: ");
		tp->pending = 0;
		return;
	}
	/* Its last transmission still waits in the host: nothing to gain from another. */
	if (tcp_still_in_host_queue(sk, skb)) {
		tcp_in_rearm_rto(sk);
		return;
	}
	/* Only the last segment's worth is probed. */
	if (tp->mss_cache && skb->len > tp->mss_cache) {
		u32 keep = (skb->len - 1) / tp->mss_cache * tp->mss_cache;
		if (tcp_split_segment(sk, skb, keep) == 0)
			skb = tcp_retransmit_queue_next(skb);
	}
	if (tcp_retransmit(sk, skb, 1)) {
		tcp_in_rearm_rto(sk);
		return;
	}
	tp->tlp_is_retrans = true;
sent:
	tp->tlp_high_seq = tp->snd_nxt;
	tcp_ext_count(sock_net(sk), TCPEXT_LOSS_PROBES);
	tp->pending = 0;
	tcp_in_rearm_rto(sk);
}

int tcp_trim_acked_head(sock *sk, skbuff *skb, u32 len)
{
	tcp_segment_cb *cb = tcp_cb(skb);
	u32 size = cb->seg_count > 1 ? cb->seg_size : 0;
	u32 before = tcp_seg_count(skb);
	if (skb_drop_head_bytes(skb, len))
		return -ENOMEM;
	cb->seq += len;
	if (size) {
		u32 n = (skb->len + size - 1) / size;
		cb->seg_count = u16(n > 1 ? n : 0);
		if (!cb->seg_count)
			cb->seg_size = 0;
	}
	/* Whole segments gone with the bytes leave the counts. */
	u32 after = tcp_seg_count(skb);
	u32 gone = before > after ? before - after : 0;
	if (gone) {
		tcp_sock *tp = tcp_sk(sk);
		tcp_sack_acked(sk, skb, gone);
		tp->out = tp->out > gone ? tp->out - gone : 0;
	}
	return 0;
}

/*
 * Before a short segment goes again: the single segments after it join it
 * while they fit in limit bytes, are neither SACKed nor shared, may merge and
 * end within the send window (a retransmission then repairs more with one
 * segment). Each one joined leaves the counts; the hints follow its data.
 */
static void retransmit_collapse(sock *sk, skbuff *skb, u32 limit)
{
	tcp_sock *tp = tcp_sk(sk);
	tcp_segment_cb *cb = tcp_cb(skb);
	if (!tcp_net(sock_net(sk))->tcp_retrans_collapse || (cb->tcp_flags & TCPHDR_SYN))
		return;
	while (skb->len < limit && !(cb->tcp_flags & TCPHDR_FIN)) {
		skbuff *next = tcp_retransmit_queue_next(skb);
		if (!next)
			return;
		tcp_segment_cb *ncb = tcp_cb(next);
		if (tcp_seg_count(next) != 1 || (ncb->sack_state & TCP_SACK_ACKED) ||
		    (ncb->tcp_flags & TCPHDR_SYN) || skb_cloned(next) ||
		    !tcp_can_merge(skb, next) || next->len > limit - skb->len ||
		    seq_after(ncb->end_seq, tp->snd_una + tp->snd_wnd))
			return;
		u32 moved = next->len ? skb_move_head_bytes(skb, next, next->len) : 0;
		cb->end_seq += moved;
		ncb->seq += moved;
		if (next->len)
			return;
		cb->end_seq = ncb->end_seq;
		cb->tcp_flags |= ncb->tcp_flags;
		cb->bits |= u8(ncb->bits & (TCP_CB_EOR | TCP_CB_TXSTAMP_ACK));
		cb->sack_state |= u8(ncb->sack_state & TCP_SACK_EVER_RETRANS);
		if (skb_shinfo(next)->tx_flags || (ncb->bits & TCP_CB_TXSTAMP_ACK)) {
			skb_shinfo(skb)->tx_flags |= skb_shinfo(next)->tx_flags;
			skb_shinfo(skb)->tskey = skb_shinfo(next)->tskey;
		}
		if (tp->highest_sacked == next)
			tp->highest_sacked = skb;
		if (tp->retransmit_resume == next)
			tp->retransmit_resume = skb;
		tcp_adjust_in_flight_counts(sk, next, 1);
		tcp_retransmit_queue_unlink(sk, next);
		tcp_free_queued_buffer(sk, next);
	}
}

int tcp_retransmit_one(sock *sk, skbuff *skb, u32 segs)
{
	tcp_sock *tp = tcp_sk(sk);
	tcp_segment_cb *cb = tcp_cb(skb);
	/* A probe sent again is no probe: its loss says nothing of the path. */
	tp->mtu_probe_size = 0;
	if (tcp_still_in_host_queue(sk, skb))
		return -EBUSY;
	/* A buffer the peer acknowledged in part is re-sent from the first unacknowledged byte. */
	if (seq_before(cb->seq, tp->snd_una)) {
		if (seq_before(cb->end_seq, tp->snd_una))
			return -EINVAL;
		u32 cut = tp->snd_una - cb->seq;
		if (cut <= skb->len && tcp_trim_acked_head(sk, skb, cut))
			return -ENOMEM;
	}
	u32 mss = tcp_effective_mss(sk);
	/* Only the first unacknowledged byte may go beyond the peer's window: as a probe of it. */
	s32 room = s32(tp->snd_una + tp->snd_wnd - cb->seq);
	if (room <= 0) {
		if (cb->seq != tp->snd_una)
			return -EAGAIN;
		room = s32(mss);
	}
	u32 len = mss * (segs ? segs : 1);
	if (len > u32(room))
		len = u32(room) / mss * mss ? u32(room) / mss * mss : u32(room);
	/* The buffer is cut for the MSS of now before anything longer than len is split off. */
	if (!(cb->tcp_flags & TCPHDR_SYN)) {
		u32 before = tcp_seg_count(skb);
		u32 after = tcp_set_seg_count(skb, mss);
		if (after != before)
			tcp_adjust_in_flight_counts(sk, skb, s32(before) - s32(after));
	}
	if (skb->len > len) {
		if (tcp_split_segment(sk, skb, len))
			return -ENOMEM;
	} else if (skb->len < (u32(room) < mss ? u32(room) : mss)) {
		/* Short: the segments after it that fit join it. */
		retransmit_collapse(sk, skb, u32(room) < mss ? u32(room) : mss);
	}
	return tcp_transmit(sk, skb, 0);
}

int tcp_retransmit(sock *sk, skbuff *skb, u32 segs)
{
	tcp_sock *tp = tcp_sk(sk);
	tcp_segment_cb *cb = tcp_cb(skb);
	int err = tcp_retransmit_one(sk, skb, segs);
	if (err) {
		if (err != -EBUSY)
			tcp_ext_add(sock_net(sk), TCPEXT_RETRANS_FAIL, tcp_seg_count(skb));
	} else {
		u32 n = tcp_seg_count(skb);
		cb->sent_at = tcp_clock_ms();
		cb->tx.order = ++tp->send_order;
		cb->tx.delivered = tp->delivered_segs;
		tcp_sent_by_time_touch(sk, skb);
		if (cb->tcp_flags & TCPHDR_SYN)
			tcp_ext_count(sock_net(sk), TCPEXT_SYN_RETRANS);
		if (!(cb->sack_state & TCP_SACK_RETRANS))
			tp->retrans += n;
		cb->sack_state |= TCP_SACK_RETRANS | TCP_SACK_EVER_RETRANS;
		if (!tp->retrans_start)
			tp->retrans_start = tcp_timestamp_clock(tp);
		/* More retransmissions that a D-SACK may prove spurious. */
		if (tp->undo_count < 0)
			tp->undo_count = 0;
		tp->undo_count += s32(n);
		tp->retrans_total += n;
		tp->retrans_bytes += skb->len;
		tcp_count(sock_net(sk), TCPSTAT_RETRANS_SEGS, n);
	}
	return err;
}

void tcp_retransmit_lost(sock *sk)
{
	tcp_sock *tp = tcp_sk(sk);
	if (!tp->out)
		return;
	if (sk->pacing_status == SOCK_PACING_NEEDED)
		tcp_clock_refresh(sk);
	skbuff *head = tcp_retransmit_queue_head(sk);
	skbuff *skb = tp->retransmit_resume ? tp->retransmit_resume : head;
	bool hole = false, head_resent = false;
	net_namespace *net = sock_net(sk);
	/* A large send's worth at most at a time. */
	u32 max_segs = tcp_tso_autosize_segs(sk, tcp_effective_mss(sk));
	for (; skb; skb = tcp_retransmit_queue_next(skb)) {
		if (tcp_pacing_wait(sk))
			break;
		/* Up to the first hole the pass never needs to look again. */
		if (!hole)
			tp->retransmit_resume = skb;
		u32 in_flight = tcp_segments_in_flight(tp);
		if (in_flight >= tp->cwnd || tp->retrans >= tp->lost)
			break;
		u32 quota = tp->cwnd - in_flight;
		if (quota > max_segs)
			quota = max_segs;
		u8 st = tcp_cb(skb)->sack_state;
		if (!(st & TCP_SACK_LOST)) {
			if (!(st & (TCP_SACK_ACKED | TCP_SACK_RETRANS)))
				hole = true;
			continue;
		}
		if (st & (TCP_SACK_ACKED | TCP_SACK_RETRANS))
			continue;
		if (tcp_small_queue_full(sk, skb, 1))
			break;
		if (tcp_retransmit(sk, skb, quota))
			break;
		u32 segs = tcp_seg_count(skb);
		tcp_ext_add(net,
			    tp->ca_state == TCP_CA_LOSS ? TCPEXT_SLOW_START_RETRANS
							: TCPEXT_FAST_RETRANS,
			    segs);
		if (tp->ca_state == TCP_CA_RECOVERY || tp->ca_state == TCP_CA_CWR)
			tp->prr_sent += segs;
		if (skb == head)
			head_resent = true;
	}
	if (head_resent && tp->pending != ICSK_TIME_REO_TIMEOUT)
		tcp_arm_transmit_timer(sk, ICSK_TIME_RETRANS,
				       tcp_rto_now(sk) + tcp_pacing_delay(sk));
}

void tcp_retransmit_head(sock *sk)
{
	skbuff *skb = tcp_retransmit_queue_head(sk);
	if (!skb)
		return;
	(void)tcp_retransmit(sk, skb, 1);
}

bool tcp_can_merge(const skbuff *to, const skbuff *from)
{
	/* Every fragment here is readable by the processor: only the zero-copy state can differ,
	 * and user pages join only the pages of their own record (the record completes when its
	 * last buffer goes), in a buffer charged the same way (pure or not). */
	const tcp_segment_cb *cb = reinterpret_cast<const tcp_segment_cb *>(to->cb);
	return !(cb->bits & TCP_CB_EOR) && skb_zerocopy_of(to) == skb_zerocopy_of(from) &&
	       skb_zerocopy_pure(to) == skb_zerocopy_pure(from);
}

void tcp_adjust_in_flight_counts(sock *sk, const skbuff *skb, s32 decrease)
{
	tcp_sock *tp = tcp_sk(sk);
	u8 state = tcp_cb(const_cast<skbuff *>(skb))->sack_state;
	auto less = [decrease](u32 &count) {
		s64 v = s64(count) - decrease;
		count = v > 0 ? u32(v) : 0;
	};
	less(tp->out);
	if (state & TCP_SACK_ACKED)
		less(tp->sacked);
	if (state & TCP_SACK_RETRANS)
		less(tp->retrans);
	if (state & TCP_SACK_LOST)
		less(tp->lost);
	/* Without SACK the duplicates counted stand for segments out: fewer segments, fewer of
	 * them. */
	if (!(tp->peer_options.flags & TCP_PEER_SACK_OK) && decrease > 0)
		tp->sacked -= u32(decrease) < tp->sacked ? u32(decrease) : tp->sacked;
}

namespace
{

/* The segments of a piece of a buffer cut for size bytes a segment (0: a single segment). */
u32 count_piece(skbuff *skb, u32 size)
{
	if (!size)
		return tcp_set_seg_count(skb, skb->len ? skb->len : 1);
	return tcp_set_seg_count(skb, size);
}

} // namespace

/* Splits skb after len payload bytes: the rest goes into a new buffer behind it. Both pieces
 * count their segments for the size the buffer was cut for; for a sent buffer the change
 * goes to the in-flight counts. */
int tcp_split_segment(sock *sk, skbuff *skb, u32 len)
{
	tcp_sock *tp = tcp_sk(sk);
	tcp_segment_cb *cb = tcp_cb(skb);
	if (len > skb->len)
		return -EINVAL;
	bool sent = seq_before(cb->seq, tp->snd_nxt);
	/* A queue grown far past the send buffer (SACK splitting it ever finer) is split no more
	 * in its middle. */
	if (sent && (sk->wmem_queued >> 1) > sk->sndbuf + 131968 &&
	    skb != tcp_retransmit_queue_head(sk) && skb != tcp_retransmit_queue_tail(sk)) {
		tcp_ext_count(sock_net(sk), TCPEXT_WQUEUE_TOO_BIG);
		return -ENOMEM;
	}
	/* Linear bytes beyond the cut are copied; fragments move by reference. */
	u32 linear = skb_headlen(skb);
	skbuff *tail = segment_alloc(len < linear ? linear - len : 0, GFP_ATOMIC);
	if (!tail)
		return -ENOMEM;
	tcp_charge_queued(sk, tail);
	if (skb_split_at(skb, tail, len)) {
		tcp_uncharge_queued(sk, tail);
		skb_free_now(tail);
		return -ENOMEM;
	}
	u32 before = tcp_seg_count(skb);
	u32 size = cb->seg_count > 1 ? cb->seg_size : 0;
	tcp_segment_cb *tcb = tcp_cb(tail);
	*tcb = *cb;
	tcb->seq = cb->seq + len;
	/* FIN, PSH and the end of the record belong to the last piece. */
	cb->tcp_flags &= u16(~(TCPHDR_FIN | TCPHDR_PSH));
	cb->bits &= u8(~TCP_CB_EOR);
	cb->end_seq = tcb->seq;
	/* A time-stamp request goes with the piece holding its key. */
	skbuff_shared_info *sh = skb_shinfo(skb);
	if ((sh->tx_flags || (cb->bits & TCP_CB_TXSTAMP_ACK)) && !seq_before(sh->tskey, tcb->seq)) {
		skb_shinfo(tail)->tx_flags = sh->tx_flags;
		skb_shinfo(tail)->tskey = sh->tskey;
		sh->tx_flags = 0;
		cb->bits &= u8(~TCP_CB_TXSTAMP_ACK);
	} else {
		tcb->bits &= u8(~TCP_CB_TXSTAMP_ACK);
	}
	if (sent)
		tcp_retransmit_queue_add_after(sk, skb, tail);
	else
		__skb_insert(tail, skb, skb->next, &sk->write_queue);
	u32 after = count_piece(skb, size) + count_piece(tail, size);
	/* The new piece carries the marks: the counts take its segments too. */
	if (sent && after != before)
		tcp_adjust_in_flight_counts(sk, skb, s32(before) - s32(after));
	return 0;
}

/* A control segment with no payload at sequence seq acknowledging ack: 0, -ENOMEM without a
 * buffer, or the transmit's error. */
static int send_control(sock *sk, u32 seq, u8 flags, u32 ack)
{
	skbuff *skb = segment_alloc(0, GFP_ATOMIC);
	if (!skb)
		return -ENOMEM;
	tcp_segment_cb *cb = tcp_cb(skb);
	*cb = {};
	cb->seq = cb->end_seq = seq;
	cb->tcp_flags = flags;
	int err = tcp_transmit_segment(sk, skb, 0, ack);
	skb_free_now(skb);
	return err;
}

u32 tcp_acceptable_send_seq(const sock *sk)
{
	const tcp_sock *tp = tcp_sk(sk);
	u32 wnd_end = tp->snd_una + tp->snd_wnd;
	/* Past a window the peer shrank, by less than its scale's rounding, still counts. */
	if (!seq_after(tp->snd_nxt, wnd_end) ||
	    ((tp->peer_options.flags & TCP_PEER_WSCALE_OK) &&
	     tp->snd_nxt - wnd_end < (1u << tcp_rcv_wscale(&tp->peer_options))))
		return tp->snd_nxt;
	return wnd_end;
}

void tcp_emit_ack_seq(sock *sk, u32 ack)
{
	if (sk->state == TCP_CLOSE)
		return;
	if (send_control(sk, tcp_acceptable_send_seq(sk), TCPHDR_ACK, ack) == -ENOMEM)
		tcp_delay_ack_after_failure(sk);
}

void tcp_emit_ack(sock *sk)
{
	tcp_emit_ack_seq(sk, tcp_sk(sk)->rcv_nxt);
}

int tcp_probe_or_send(sock *sk, tcp_ext_counter counter)
{
	tcp_sock *tp = tcp_sk(sk);
	if (sk->state == TCP_CLOSE)
		return -1;
	skbuff *skb = tcp_send_head(sk);
	u32 wnd_end = tp->snd_una + tp->snd_wnd;
	if (skb && seq_before(tcp_cb(skb)->seq, wnd_end)) {
		/* The window opened for some of the send head: that goes, at most a segment. */
		tcp_segment_cb *cb = tcp_cb(skb);
		u32 mss = tcp_effective_mss(sk);
		if (seq_after(cb->end_seq, tp->push_seq))
			tp->push_seq = cb->end_seq;
		u32 room = wnd_end - cb->seq;
		if (room < skb->len || skb->len > mss) {
			u32 take = room < mss ? room : mss;
			cb->tcp_flags |= TCPHDR_PSH;
			if (take < skb->len && tcp_split_segment(sk, skb, take))
				return -1;
		}
		cb->tcp_flags |= TCPHDR_PSH;
		int err = send_new_segment(sk, skb, mss);
		if (err)
			return err;
		arm_after_send(sk, false);
		return 0;
	}
	/* A probe below SND.UNA draws an ACK that carries the window; an urgent pointer still
	 * ahead is probed first from SND.UNA itself. */
	if (seq_after(tp->snd_up, tp->snd_una + 1) && !seq_after(tp->snd_up, tp->snd_una + 0xffff))
		(void)send_control(sk, tp->snd_una, TCPHDR_ACK, tp->rcv_nxt);
	tcp_ext_count(sock_net(sk), counter);
	return send_control(sk, tp->snd_una - 1, TCPHDR_ACK, tp->rcv_nxt) == -ENOMEM ? -1 : 0;
}

void tcp_repair_window_probe(sock *sk)
{
	tcp_sock *tp = tcp_sk(sk);
	if (sk->state != TCP_ESTABLISHED)
		return;
	tp->snd_wl1 = tp->rcv_nxt - 1;
	tcp_clock_refresh(sk);
	tcp_ext_count(sock_net(sk), TCPEXT_WIN_PROBE);
	(void)send_control(sk, tp->snd_una - 1, TCPHDR_ACK, tp->rcv_nxt);
}

void tcp_send_reset(sock *sk)
{
	(void)send_control(sk, tcp_acceptable_send_seq(sk), TCPHDR_RST | TCPHDR_ACK,
			   tcp_sk(sk)->rcv_nxt);
}

/* Queues a buffer of the connection's own (SYN, SYN-ACK or FIN) and pushes it. */
static int queue_control(sock *sk, u8 flags, u32 seq)
{
	tcp_sock *tp = tcp_sk(sk);
	skbuff *skb = segment_alloc(0, sk->allocation);
	if (!skb)
		return -ENOBUFS;
	tcp_segment_cb *cb = tcp_cb(skb);
	*cb = {};
	cb->seq = seq;
	cb->end_seq = seq + 1;
	cb->tcp_flags = flags;
	tcp_charge_queued(sk, skb);
	skb_queue_tail(&sk->write_queue, skb);
	tp->queued_seq = tp->push_seq = cb->end_seq;
	tcp_flush_pending(sk);
	return 0;
}

/* A Fast Open SYN with the first data of the request: 0 when it went, else an error (nothing
 * queued). The queue then holds the SYN and the data behind it, both sent. */
static int send_syn_data(sock *sk, const tfo_cookie &cookie)
{
	tcp_sock *tp = tcp_sk(sk);
	tfo_request *req = tp->fastopen_request;
	u32 space = tp->mss_cache;
	if (space > 4096)
		space = 4096;
	if (space > req->size)
		space = u32(req->size);
	skbuff *syn = segment_alloc(0, sk->allocation);
	skbuff *data = space ? segment_alloc(space, sk->allocation) : nullptr;
	if (!syn || !data)
		goto fail;
	if (_copy_from_iter(skb_put(data, space), space, &req->msg->iter) != space)
		goto fail;
	/* The send's zero-copy record covers this data, copied here. */
	if (req->zerocopy) {
		req->zerocopy->copied = 1;
		skb_zerocopy_attach(data, req->zerocopy);
	}
	{
		tcp_segment_cb *cb = tcp_cb(syn), *dcb = tcp_cb(data);
		*cb = {};
		cb->seq = tp->isn;
		cb->end_seq = tp->isn + 1;
		cb->tcp_flags = TCPHDR_SYN;
		*dcb = *cb;
		dcb->end_seq = cb->end_seq + space;
		dcb->sent_at = tcp_clock_ms();
		dcb->tx.order = ++tp->send_order;
		tp->tfo_option = cookie;
		if (tcp_transmit(sk, data, 0))
			goto fail;
		/* Sent as one segment; queued as the SYN and the data after it. */
		cb->sent_at = dcb->sent_at;
		cb->tx.order = dcb->tx.order;
		dcb->seq = cb->end_seq;
		dcb->tcp_flags = TCPHDR_ACK | TCPHDR_PSH;
		tcp_charge_queued(sk, syn);
		tcp_charge_queued(sk, data);
		tcp_retransmit_queue_insert(sk, syn);
		tcp_sent_by_time_touch(sk, syn);
		tcp_retransmit_queue_insert(sk, data);
		tcp_sent_by_time_touch(sk, data);
		if (!tp->highest_sacked)
			tp->highest_sacked = syn;
		tp->queued_seq = tp->snd_nxt = tp->push_seq = dcb->end_seq;
		tp->out += 2;
		tp->syn_carried_data = true;
		tp->syn_sent_fastopen = cookie.len >= 0;
		tp->syn_fastopen_experimental = cookie.exp;
		req->copied = space;
		tcp_arm_transmit_timer(sk, ICSK_TIME_RETRANS, tcp_rto_now(sk));
		return 0;
	}
fail:
	if (syn)
		skb_free_now(syn);
	if (data)
		skb_free_now(data);
	return -ENOBUFS;
}

int tcp_active_open(sock *sk)
{
	tcp_sock *tp = tcp_sk(sk);
	tp->snd_una = tp->snd_nxt = tp->small_seg_end = tp->snd_up = tp->isn;
	tp->cwnd_stamp = u32(jiffies);
	tp->snd_wnd = 1; /* the SYN goes whatever the window */
	tp->retrans_start = 0;
	tp->syn_sent_fastopen = tp->syn_fastopen_experimental = tp->syn_carried_data =
	    tp->syn_data_acked = false;
	int err;
	if (tp->fastopen_request) {
		tfo_cookie cookie;
		u16 mss = tp->advmss;
		if (tfo_cookie_check(sk, &mss, &cookie) && send_syn_data(sk, cookie) == 0) {
			/* A SYN sent again carries no Fast Open option. */
			tp->tfo_option.len = -1;
			return 0;
		}
		/* No usable cookie: a plain SYN asks for one (unless Fast Open rests). */
		if (cookie.len > 0)
			cookie.len = 0;
		tp->tfo_option = cookie;
		tp->syn_sent_fastopen = cookie.len >= 0;
		tp->syn_fastopen_experimental = cookie.exp;
	}
	err = queue_control(sk, TCPHDR_SYN, tp->isn);
	tp->tfo_option.len = -1;
	return err;
}

skbuff *tcp_build_synack(sock *listener, dst *d, request_sock *req, const tfo_cookie *cookie,
			 int kind)
{
	(void)d;
	(void)kind;
	net_namespace *net = sock_net(listener);
	u8 out[40];
	tcp_option_plan plan;
	u32 n = tcp_plan_synack_options(listener, req, cookie, &plan);
	tcp_emit_options(out, nullptr, plan);
	skbuff *skb = segment_alloc(sizeof(tcp_header) + n, GFP_ATOMIC);
	if (!skb)
		return nullptr;
	u32 hlen = sizeof(tcp_header) + n;
	auto *th = static_cast<tcp_header *>(skb_push(skb, hlen));
	skb_reset_transport_header(skb);
	memset(th, 0, sizeof(*th));
	th->source = req->sport;
	th->dest = req->dport;
	th->seq = cpu_to_be32(req->snt_isn);
	th->ack_seq = cpu_to_be32(req->rcv_nxt);
	u8 flags = TCPHDR_SYN | TCPHDR_ACK;
	u16 ace_flags = 0;
	if (req->accecn_ok)
		/* The codepoint the SYN arrived with, reflected. */
		ace_flags = tcp_ace_flags(tcp_accecn_reflect_ace(req->syn_ect_rcv));
	else if (req->ecn_ok)
		flags |= TCPHDR_ECE;
	th->flags = u8(flags | (ace_flags & 0xff));
	th->doff = u8((hlen / 4) << 4 | ((ace_flags & TCPHDR_AE) ? 1 : 0));
	/* The window of a SYN-ACK is never scaled. */
	th->window = cpu_to_be16(u16(req->rcv_wnd > 65535 ? 65535 : req->rcv_wnd));
	memcpy(th + 1, out, n);
	tcp_count(net, TCPSTAT_OUT_SEGS);
	skb->tstamp = s64(ktime_get_mono_fast_ns());
	return skb;
}

int tcp_send_synack(sock *sk)
{
	tcp_sock *tp = tcp_sk(sk);
	return queue_control(sk, TCPHDR_SYN | TCPHDR_ACK, tp->isn);
}

namespace
{

/* The FIN joins the last buffer sent: the sequence space is taken now and the retransmission
 * timer carries the FIN. False when there is no such buffer (none, or a SYN, or one that has a
 * FIN already). */
bool fin_on_last_sent(sock *sk)
{
	tcp_sock *tp = tcp_sk(sk);
	skbuff *last = tcp_retransmit_queue_tail(sk);
	if (!last || (tcp_cb(last)->tcp_flags & (TCPHDR_FIN | TCPHDR_SYN)))
		return false;
	tcp_cb(last)->tcp_flags |= TCPHDR_FIN;
	tcp_cb(last)->end_seq++;
	tp->queued_seq++;
	tp->snd_nxt++;
	return true;
}

} // namespace

void tcp_queue_fin(sock *sk)
{
	tcp_sock *tp = tcp_sk(sk);
	skbuff *tail = skb_peek_tail(&sk->write_queue);
	if (tail && !(tcp_cb(tail)->tcp_flags & (TCPHDR_FIN | TCPHDR_SYN))) {
		/* The FIN rides on the last unsent buffer. */
		tcp_cb(tail)->tcp_flags |= TCPHDR_FIN;
		tcp_cb(tail)->end_seq++;
		tp->queued_seq++;
		tcp_flush_pending(sk);
		return;
	}
	/* Short of memory, nothing unsent: no buffer of its own for the FIN. */
	if (!tail && tcp_memory_pressed() && fin_on_last_sent(sk))
		return;
	if (queue_control(sk, TCPHDR_FIN, tp->queued_seq) == 0)
		return;
	/* No memory for a buffer of its own: the FIN goes with the last one sent rather than
	 * never. */
	if (!tail)
		(void)fin_on_last_sent(sk);
}

void tcp_reset_header_for(skbuff *in, tcp_header *rth)
{
	const auto *th = reinterpret_cast<const tcp_header *>(skb_transport_header(in));
	*rth = {};
	rth->source = th->dest;
	rth->dest = th->source;
	rth->doff = u8(5 << 4);
	if (th->flags & TCPHDR_ACK) {
		rth->seq = th->ack_seq;
		rth->flags = TCPHDR_RST;
	} else {
		rth->ack_seq = cpu_to_be32(tcp_cb(in)->end_seq);
		rth->flags = TCPHDR_RST | TCPHDR_ACK;
	}
}

void tcp4_send_reset(net_namespace *net, skbuff *in, const ipv4_options *opt)
{
	const tcp_header *th = reinterpret_cast<const tcp_header *>(skb_transport_header(in));
	if (th->flags & TCPHDR_RST)
		return; /* never a reset answering a reset */
	if (in->protocol == cpu_to_be16(ETH_P_IPV6)) {
		tcp6_send_reset_reply(net, in);
		return;
	}
	const ipv4_header *ih = ip_hdr(in);
	tcp_header rth;
	tcp_reset_header_for(in, &rth);
	/* The reply's checksum: the pseudo-header here, the header's sum added as it is copied. */
	tcp_pseudo_header ph = {ih->daddr, ih->saddr, 0, IPPROTO_TCP,
				cpu_to_be16(u16(sizeof(rth)))};
	ip_reply_params arg = {};
	arg.data = &rth;
	arg.data_len = sizeof(rth);
	arg.csum = __csum_partial(&ph, sizeof(ph), 0);
	arg.csum_offset = int(__builtin_offsetof(tcp_header, check) / 2);
	arg.bound_dev_if = 0;
	arg.tos = 0;
	tcp_count(net, TCPSTAT_OUT_SEGS);
	tcp_count(net, TCPSTAT_OUT_RSTS);
	const ipv4_options none = {};
	ip_send_reply(tcp4_control_sock, nullptr, in, opt ? opt : &none, ih->saddr, ih->daddr, &arg,
		      sizeof(rth), 0, 0);
}

void tcp_purge_queues(sock *sk)
{
	skbuff *skb;
	while ((skb = skb_dequeue(&sk->write_queue)))
		tcp_free_queued_buffer(sk, skb);
	/* From the lowest sequence up. */
	while ((skb = tcp_retransmit_queue_head(sk))) {
		tcp_retransmit_queue_unlink(sk, skb);
		tcp_free_queued_buffer(sk, skb);
	}
	INIT_LIST_HEAD(&tcp_sk(sk)->sent_by_time);
	tcp_sk(sk)->retransmit_resume = nullptr;
	tcp_sk(sk)->out = 0;
	tcp_sk(sk)->sacked = 0;
	tcp_in_clear_retrans_state(sk);
}

} // extern "C"
