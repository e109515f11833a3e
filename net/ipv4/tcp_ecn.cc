/*
 * Accurate ECN feedback on input. The receiver counts CE-marked segments
 * (fed back in the 3-bit ACE field made of AE, CWR and ECE) and payload
 * bytes by codepoint; the handshake decides the mode and checks that the
 * codepoints reflected by the peer are ones the path could have made of
 * ours; the sender turns the peer's ACE field and its option's 24-bit byte
 * counters into a count of newly CE-marked deliveries, which the ACK path
 * hands to the congestion control as an echo.
 */
#include <norva/kernel.h>

#include "tcp_internal.h"

namespace
{

/* The codepoint the peer saw on our SYN, by the ACE value of its SYN-ACK or third ACK. */
constexpr u8 ace_to_codepoint[8] = {INET_ECN_ECT_0, INET_ECN_ECT_1, INET_ECN_NOT_ECT,
				    INET_ECN_ECT_1, INET_ECN_ECT_0, INET_ECN_ECT_1,
				    INET_ECN_CE,    INET_ECN_ECT_1};
/* The ACE value that reflects a codepoint. */
constexpr u8 codepoint_to_ace[4] = {2, 3, 4, 6};
/* The option field (1..3) a codepoint's counter needs the option to reach. */
constexpr u8 codepoint_field[4] = {0, 1, 3, 2};
/* The ACE counter starts at 5; the option's ECT counters at 1, its CE counter at 0. */
constexpr u32 ACE_INITIAL = 5;
constexpr u32 ECN_BYTES_MASK = (1u << 24) - 1;

u32 byte_field_initial(u8 codepoint)
{
	return codepoint == INET_ECN_CE ? 0 : 1;
}

/* The option's state from its length: no counters, counters, or a length that fits neither. */
u8 option_seen_state(u32 len)
{
	if (len == 2)
		return TCP_ACCECN_OPT_EMPTY_SEEN;
	return len >= 5 ? TCP_ACCECN_OPT_COUNTER_SEEN : TCP_ACCECN_OPT_FAIL_SEEN;
}

void take_option_state(tcp_sock *tp, const tcp_header *th, const tcp_parsed_options *opts,
		       u8 demand)
{
	if (!opts || !opts->accecn_offset || tp->accecn_opt_seen != TCP_ACCECN_OPT_NOT_SEEN)
		return;
	const u8 *o = reinterpret_cast<const u8 *>(th) + opts->accecn_offset;
	tp->accecn_opt_seen = option_seen_state(o[1]);
	if (tp->accecn_opt_seen == TCP_ACCECN_OPT_FAIL_SEEN)
		tp->accecn_fail_mode |= TCP_ACCECN_OPT_FAIL_RECV;
	if (tcp_accecn_field(tp, TCP_ACCECN_OPT_DEMAND) < demand)
		tcp_accecn_set(tp, TCP_ACCECN_OPT_DEMAND, demand);
}

void count_ce(tcp_sock *tp, u32 n)
{
	tp->received_ce_segs += n;
	u32 pending = tcp_accecn_field(tp, TCP_ACCECN_CE_PENDING) + n;
	tcp_accecn_set(tp, TCP_ACCECN_CE_PENDING, pending > 15 ? 15 : pending);
}

bool accecn_offered_both(const tcp_sock *tp)
{
	return (tp->ecn_state & TCP_ECN_MODE_MASK) == TCP_ECN_MODE_MASK;
}

void enter_accecn(tcp_sock *tp)
{
	tp->ecn_state = u8((tp->ecn_state & ~TCP_ECN_MODE_MASK) | TCP_ECN_MODE_ACCECN);
}

/*
 * The peer's option: each present 24-bit field updates its counter by the
 * (signed 24-bit) difference. Returns whether the differences can be trusted;
 * *ce_delta gets the CE counter's increase.
 */
bool read_option(tcp_sock *tp, const tcp_header *th, const tcp_parsed_options *opts,
		 u32 delivered_bytes, u32 *ce_delta)
{
	*ce_delta = 0;
	if (tp->accecn_fail_mode & TCP_ACCECN_OPT_FAIL_RECV)
		return false;
	if (!opts || !opts->accecn_offset) {
		if (tp->accecn_opt_seen == TCP_ACCECN_OPT_NOT_SEEN &&
		    tp->sent_bytes >= (1u << 23) - 1)
			tp->accecn_opt_seen = TCP_ACCECN_OPT_FAIL_SEEN;
		if (!tp->est_ecnfield)
			return false;
		u32 *c = &tp->peer_ecn_bytes[tp->est_ecnfield - 1];
		*c = (*c + delivered_bytes) & ECN_BYTES_MASK;
		if (tp->est_ecnfield == INET_ECN_CE)
			*ce_delta = delivered_bytes;
		return true;
	}
	const u8 *o = reinterpret_cast<const u8 *>(th) + opts->accecn_offset;
	u8 kind = o[0];
	u32 len = o[1];
	if (tp->accecn_opt_seen == TCP_ACCECN_OPT_NOT_SEEN) {
		tp->accecn_opt_seen = option_seen_state(len);
		if (tp->accecn_opt_seen == TCP_ACCECN_OPT_FAIL_SEEN)
			tp->accecn_fail_mode |= TCP_ACCECN_OPT_FAIL_RECV;
	}
	/* Kind 172 carries ECT(0), CE, ECT(1); kind 174 ECT(1), CE, ECT(0). */
	const u8 order0[3] = {INET_ECN_ECT_0, INET_ECN_CE, INET_ECN_ECT_1};
	const u8 order1[3] = {INET_ECN_ECT_1, INET_ECN_CE, INET_ECN_ECT_0};
	const u8 *order = kind == TCPOPT_ACCECN0 ? order0 : order1;
	bool valid = true;
	u8 changed = 0;
	u32 nfields = len >= 2 ? (len - 2) / 3 : 0;
	for (u32 i = 0; i < nfields && i < 3; i++) {
		const u8 *f = o + 2 + 3 * i;
		u32 field = u32(f[0]) << 16 | u32(f[1]) << 8 | f[2];
		u8 cp = order[i];
		u32 *c = &tp->peer_ecn_bytes[cp - 1];
		u32 d = (field - byte_field_initial(cp) - *c) & ECN_BYTES_MASK;
		s32 delta = (d & (1u << 23)) ? s32(d) - s32(1u << 24) : s32(d);
		*c = (*c + u32(delta)) & ECN_BYTES_MASK;
		if (delta < 0) {
			valid = false;
			tp->est_ecnfield = 0;
		}
		if (cp == INET_ECN_CE && delta > 0)
			*ce_delta = u32(delta);
		if (delta && valid) {
			tp->est_ecnfield = changed ? 0 : cp;
			changed++;
		}
	}
	return valid;
}

} // namespace

extern "C" {

u8 tcp_accecn_reflect_ace(u8 codepoint)
{
	return codepoint_to_ace[codepoint & INET_ECN_MASK];
}

bool tcp_accecn_syn_requested(sock *listener, u16 syn_flags)
{
	u8 ace = tcp_ace_of(syn_flags);
	if (ace == 0 || ace == 3)
		return false;
	const tcp_sock *lp = tcp_sk(listener);
	return tcp_net(sock_net(listener))->tcp_ecn >= 3 ||
	       (lp->ca_ops && (lp->ca_ops->flags & TCP_CA_NEEDS_ACCECN));
}

void tcp_in_ecn_counters(sock *sk, const skbuff *skb, u32 payload)
{
	tcp_sock *tp = tcp_sk(sk);
	tcp_segment_cb *cb = tcp_cb(const_cast<skbuff *>(skb));
	u8 ecn = cb->ip_dsfield & INET_ECN_MASK;
	if (ecn) {
		if (!tcp_ecn_classic(tp))
			tp->ecn_state |= TCP_ECN_SEEN;
		if (ecn == INET_ECN_CE)
			count_ce(tp, cb->seg_count > 1 ? cb->seg_count : 1);
		if (payload) {
			u32 *c = &tp->received_ecn_bytes[ecn - 1];
			u32 before = *c;
			*c += payload;
			if (tcp_accecn_field(tp, TCP_ACCECN_MIN_FIELDS) < codepoint_field[ecn])
				tcp_accecn_set(tp, TCP_ACCECN_MIN_FIELDS, codepoint_field[ecn]);
			/* Every 4 MiB the counter moves, an option goes out at least once. */
			if ((before ^ *c) >> 22 && !tcp_accecn_field(tp, TCP_ACCECN_OPT_DEMAND))
				tcp_accecn_set(tp, TCP_ACCECN_OPT_DEMAND, 1);
		}
	}
	if (ecn != tcp_accecn_field(tp, TCP_ACCECN_PREV_ECN) || ecn == INET_ECN_CE) {
		bool edge = ecn != tcp_accecn_field(tp, TCP_ACCECN_PREV_ECN);
		tcp_accecn_set(tp, TCP_ACCECN_PREV_ECN, ecn);
		if (edge && tcp_ecn_accurate(tp)) {
			tp->ack_pending |= TCP_ACK_NOW;
			tcp_accecn_set(tp, TCP_ACCECN_OPT_DEMAND, 2);
		}
	}
}

void tcp_in_ecn_simultaneous_syn(sock *sk, const skbuff *skb)
{
	tcp_sock *tp = tcp_sk(sk);
	tcp_segment_cb *cb = tcp_cb(const_cast<skbuff *>(skb));
	u16 flags = cb->tcp_flags;
	if (accecn_offered_both(tp)) {
		u8 ace = tcp_ace_of(flags);
		if (ace != 0 && ace != 3) {
			enter_accecn(tp);
			tp->syn_ect_rcv = cb->ip_dsfield & INET_ECN_MASK;
			return;
		}
	} else if (!(tp->ecn_state & TCP_ECN_OFFERED)) {
		return;
	}
	/* Classic: only for a SYN with ECE and CWR, and an algorithm that may fall back. */
	bool no_fallback = tp->ca_ops && (tp->ca_ops->flags & TCP_CA_NO_FALLBACK_ECN);
	bool both = (flags & (TCPHDR_ECE | TCPHDR_CWR)) == (TCPHDR_ECE | TCPHDR_CWR);
	tp->ecn_state = u8((tp->ecn_state & ~(TCP_ECN_MODE_MASK | TCP_ECN_OFFERED)) |
			   (both && !no_fallback ? TCP_ECN_OK : 0));
}

void tcp_in_accecn_syn_challenge(sock *sk, const skbuff *skb, const tcp_header *th,
				 const tcp_parsed_options *opts)
{
	tcp_sock *tp = tcp_sk(sk);
	if (!tcp_ecn_accurate(tp))
		return;
	tp->syn_ect_rcv = tcp_cb(const_cast<skbuff *>(skb))->ip_dsfield & INET_ECN_MASK;
	tp->accecn_reflect = true;
	take_option_state(tp, th, opts, 1);
}

bool tcp_in_accecn_validate_syn(sock *sk, u8 ace, u8 sent)
{
	tcp_sock *tp = tcp_sk(sk);
	if (!tcp_net(sock_net(sk))->tcp_ecn_fallback)
		return true;
	u8 received = ace_to_codepoint[ace & 7];
	/* The path may turn any ECT codepoint into another or into CE, never back from CE nor
	 * from or to Not-ECT. */
	if (received == sent ||
	    (received != INET_ECN_NOT_ECT && sent != INET_ECN_NOT_ECT && sent != INET_ECN_CE))
		return true;
	tp->accecn_fail_mode |= TCP_ACCECN_ACE_FAIL_RECV;
	return false;
}

void tcp_in_ecn_synack(sock *sk, const skbuff *skb, const tcp_header *th, u8 dsfield,
		       const tcp_parsed_options *opts)
{
	tcp_sock *tp = tcp_sk(sk);
	u16 flags = tcp_cb(const_cast<skbuff *>(skb))->tcp_flags;
	u8 ace = tcp_ace_of(flags);
	u8 ecn = dsfield & INET_ECN_MASK;
	bool no_fallback = tp->ca_ops && (tp->ca_ops->flags & TCP_CA_NO_FALLBACK_ECN);
	switch (ace) {
	case 0:
	case 7:
		tp->ecn_state = u8(tp->ecn_state & ~(TCP_ECN_MODE_MASK | TCP_ECN_OFFERED));
		return;
	case 1:
		/* A classic answer to both offers. */
		tp->ecn_state = u8((tp->ecn_state & ~(TCP_ECN_MODE_MASK | TCP_ECN_OFFERED)) |
				   (no_fallback ? 0 : TCP_ECN_OK));
		return;
	case 5:
		if (!accecn_offered_both(tp))
			return;
		enter_accecn(tp);
		tp->syn_ect_rcv = ecn;
		tcp_accecn_set(tp, TCP_ACCECN_PREV_ECN, ecn);
		tp->accecn_reflect = true;
		take_option_state(tp, th, opts, 2);
		if (ecn == INET_ECN_CE)
			count_ce(tp, 1);
		return;
	default:
		enter_accecn(tp);
		tp->syn_ect_rcv = ecn;
		tcp_accecn_set(tp, TCP_ACCECN_PREV_ECN, ecn);
		tp->accecn_reflect = true;
		take_option_state(tp, th, opts, 2);
		if (tcp_in_accecn_validate_syn(sk, ace, tp->syn_ect_snt) && ecn == INET_ECN_CE)
			count_ce(tp, 1);
		return;
	}
}

void tcp_in_ecn_third_ack(sock *sk, const skbuff *skb, u8 sent, bool sack_blocks)
{
	tcp_sock *tp = tcp_sk(sk);
	if (!tcp_ecn_accurate(tp))
		return;
	u8 ace = tcp_ace_of(tcp_cb(const_cast<skbuff *>(skb))->tcp_flags);
	if (ace == 0 && !sack_blocks) {
		tp->accecn_fail_mode |= TCP_ACCECN_ACE_FAIL_RECV | TCP_ACCECN_OPT_FAIL_RECV;
		return;
	}
	if (ace == 1 || ace == 5 || ace == 7)
		return;
	if (skb->len || sack_blocks)
		return;
	if (tcp_in_accecn_validate_syn(sk, ace, sent) && ace_to_codepoint[ace] == INET_ECN_CE &&
	    !tp->delivered_ce_segs)
		tp->delivered_ce_segs = 1;
}

u32 tcp_in_accecn_process(sock *sk, const skbuff *skb, const tcp_header *th,
			  const tcp_parsed_options *opts, u32 delivered, u32 delivered_bytes,
			  u32 *flags, bool fast)
{
	tcp_sock *tp = tcp_sk(sk);
	if (!(*flags & ACKF_FORWARD_PROGRESS))
		return 0;
	u32 ce_delta = 0;
	bool valid = read_option(tp, th, opts, delivered_bytes, &ce_delta);
	/* The average of segments delivered per ACK, × 64, weight 1/64. */
	u32 ewma = (u32(tp->acked_ewma) * 63 + delivered * 64) / 64;
	tp->acked_ewma = u16(ewma > 65535 ? 65535 : ewma);
	if (fast && delivered < 8)
		return 0;
	if (tcp_cb(const_cast<skbuff *>(skb))->tcp_flags & TCPHDR_SYN)
		return 0;
	if (tcp_accecn_field(tp, TCP_ACCECN_CE_PENDING) >= 6)
		tp->ack_pending |= TCP_ACK_NOW;
	u32 ace = tcp_ace_of(tcp_cb(const_cast<skbuff *>(skb))->tcp_flags);
	u32 delta = (ace - ACE_INITIAL - tp->delivered_ce_segs) & 7;
	if (delivered < 8)
		return delta;
	/* The largest count the 3-bit counter allows. */
	u32 safe = delivered - ((delivered - delta) & 7);
	if (valid) {
		u32 d = ce_delta;
		if (!d)
			return delta;
		if (delivered >= 16 &&
		    ((tp->peer_options.flags & TCP_PEER_SACK_OK) || tp->ca_state == TCP_CA_OPEN ||
		     tp->ca_state == TCP_CA_CWR)) {
			if (delivered_bytes <= d)
				return safe;
			u32 est = u32((u64(d) * delivered + delivered_bytes - 1) / delivered_bytes);
			u32 n = delta + (est & ~7u);
			return n < safe ? n : safe;
		}
		u32 mss = tp->mss_cache ? tp->mss_cache : TCP_MSS_DEFAULT;
		return d <= delta * mss && d < safe * mss / 2 ? delta : safe;
	}
	/* More than 4 segments per ACK on average: wraps are unlikely, trust the field. */
	return tp->acked_ewma > 256 ? delta : safe;
}

} // extern "C"
