/*
 * What the TCP files share: the segment header, the connection states,
 * the connection-socket record `inet_connection_sock` and the control block
 * `tcp_sock` that extends it (the TCP fields in their reference order), the
 * per-segment control block kept in every buffer, the per-namespace TCP
 * state with its settings and counters, and the entry points the socket
 * calls, the input and output engines, the timers and the connection tables
 * call in one another.
 */
#pragma once

#include <norva/hrtimer.h>
#include <norva/jump_label.h>
#include <norva/list.h>
#include <norva/net.h>
#include <norva/net_namespace.h>
#include <norva/rbtree.h>
#include <norva/rhash.h>
#include <norva/skbuff.h>
#include <norva/string.h>
#include <norva/tcp_drop_reason.h>
#include <norva/timekeeping.h>
#include <norva/timer.h>
#include <norva/types.h>
#include <norva/win_minmax.h>

#include "ipv4_internal.h"

/* The TCP header as it travels (options follow, up to 40 bytes). */
struct tcp_header {
	be16 source;
	be16 dest;
	be32 seq;
	be32 ack_seq;
	u8 doff; /* data offset in words, high nibble */
	u8 flags;
	be16 window;
	be16 check;
	be16 urg_ptr;
};
static_assert(sizeof(tcp_header) == 20);
static_assert(__builtin_offsetof(tcp_header, flags) == 13);

constexpr u8 TCPHDR_FIN = 0x01, TCPHDR_SYN = 0x02, TCPHDR_RST = 0x04, TCPHDR_PSH = 0x08,
	     TCPHDR_ACK = 0x10, TCPHDR_URG = 0x20, TCPHDR_ECE = 0x40, TCPHDR_CWR = 0x80;
/* AE, the low bit of the data-offset byte, as the ninth flag of a segment's control block. */
constexpr u16 TCPHDR_AE = 0x100;

/* The pseudo-header the checksum covers before the segment. */
struct tcp_pseudo_header {
	be32 saddr;
	be32 daddr;
	u8 zero;
	u8 protocol;
	be16 len;
};
static_assert(sizeof(tcp_pseudo_header) == 12);

static inline u32 tcp_header_len(const tcp_header *th)
{
	return u32(th->doff >> 4) * 4;
}

/* Connection states (the values of sock::state). */
enum tcp_state : u8 {
	TCP_ESTABLISHED = 1,
	TCP_SYN_SENT = 2,
	TCP_SYN_RECV = 3,
	TCP_FIN_WAIT1 = 4,
	TCP_FIN_WAIT2 = 5,
	TCP_TIME_WAIT = 6,
	TCP_CLOSE = 7,
	TCP_CLOSE_WAIT = 8,
	TCP_LAST_ACK = 9,
	TCP_LISTEN = 10,
	TCP_CLOSING = 11,
	TCP_NEW_SYN_RECV = 12, /* a request socket answering a SYN */
};
/* State sets as bit masks (1 << state). */
constexpr u32 TCPF_ESTABLISHED = 1u << TCP_ESTABLISHED, TCPF_SYN_SENT = 1u << TCP_SYN_SENT,
	      TCPF_SYN_RECV = 1u << TCP_SYN_RECV, TCPF_FIN_WAIT1 = 1u << TCP_FIN_WAIT1,
	      TCPF_FIN_WAIT2 = 1u << TCP_FIN_WAIT2, TCPF_TIME_WAIT = 1u << TCP_TIME_WAIT,
	      TCPF_CLOSE = 1u << TCP_CLOSE, TCPF_CLOSE_WAIT = 1u << TCP_CLOSE_WAIT,
	      TCPF_LAST_ACK = 1u << TCP_LAST_ACK, TCPF_LISTEN = 1u << TCP_LISTEN,
	      TCPF_CLOSING = 1u << TCP_CLOSING, TCPF_NEW_SYN_RECV = 1u << TCP_NEW_SYN_RECV;

/* Option kinds. */
constexpr u8 TCPOPT_EOL = 0, TCPOPT_NOP = 1, TCPOPT_MSS = 2, TCPOPT_WINDOW = 3,
	     TCPOPT_SACK_PERM = 4, TCPOPT_SACK = 5, TCPOPT_TIMESTAMP = 8, TCPOPT_FASTOPEN = 34,
	     TCPOPT_ACCECN0 = 172, TCPOPT_ACCECN1 = 174, TCPOPT_EXP = 254;
/* The magic of the experimental option that carries Fast Open. */
constexpr u16 TCPOPT_FASTOPEN_MAGIC = 0xF989;
constexpr u32 TCPOLEN_TSTAMP_ALIGNED = 12;
constexpr u32 TCP_MAX_WSCALE = 14;
/* Room every TCP buffer keeps in front of its data for the headers below it. */
constexpr u32 TCP_MAX_HEADER = 288;
constexpr u32 TCP_MSS_DEFAULT = 536;
/* The most option bytes a TCP header carries. */
constexpr u32 TCP_MAX_OPTION_SPACE = 40;

/* Sequence comparison modulo 2^32. */
static inline bool seq_before(u32 a, u32 b)
{
	return s32(a - b) < 0;
}
static inline bool seq_after(u32 a, u32 b)
{
	return seq_before(b, a);
}

/* The per-segment control block in a buffer's 48-byte control area. */
struct tcp_segment_cb {
	u32 seq;
	u32 end_seq;
	u16 seg_count;
	u16 seg_size;
	u16 tcp_flags;
	u8 sack_state;
	u8 ip_dsfield;
	u8 bits;
	/* Sent segments: the delivery-rate marks (TCP_RATE_*). */
	u8 rate_marks;
	u32 ack_seq;
	/* Sent segments: the send time (ms clock). */
	u32 sent_at;
	union {
		rbtree_node ooo_node; /* received segments waiting in the out-of-order tree */
		/* Received IPv4 segments until queued: the header's options as parsed on input
		 * (the IPv4 block this one overlays), for a SYN's options to be echoed. */
		ipv4_options rx_ip_opt;
		struct {
			u32 delivered; /* the connection's delivered count when it was sent */
			u32 order;     /* the connection's send counter at its last sending */
			/* The delivery-rate interval's first-send and delivered times then (µs,
			 * low 32 bits; valid with TCP_RATE_STAMPED). */
			u32 first_tx_us;
			u32 delivered_us;
		} tx; /* sent segments */
	};
};
static_assert(sizeof(tcp_segment_cb) <= SKB_CB_SIZE - 4);
constexpr u8 TCP_SACK_ACKED = 0x01, TCP_SACK_RETRANS = 0x02, TCP_SACK_LOST = 0x04,
	     TCP_SACK_EVER_RETRANS = 0x80;
/* The tag bits of a sent segment; of its bits, the end of a record (MSG_EOR) and, for a
 * received segment, that it carries the time it was received. */
constexpr u8 TCP_SACK_TAG_BITS = TCP_SACK_ACKED | TCP_SACK_RETRANS | TCP_SACK_LOST;
constexpr u8 TCP_CB_EOR = 0x20, TCP_CB_HAS_RX_TIMESTAMP = 0x10;
/* txstamp_ack, the two bits of a time stamp to report when the segment's key byte is
 * acknowledged: 0x40 the socket asked for it (SOF_TIMESTAMPING_TX_ACK). */
constexpr u8 TCP_CB_TXSTAMP_ACK = 0xc0, TCP_CB_TXSTAMP_ACK_SOCKET = 0x40;
/* A sent segment's delivery stamp is set (until it is counted delivered), and the sender was
 * application-limited when it went. */
constexpr u8 TCP_RATE_STAMPED = 0x01, TCP_RATE_APP_LIMITED = 0x02;

/* One ACK's delivery-rate sample: taken from the most recently sent of the segments it
 * delivered (its delivered count, delivered time and send interval then), and the result:
 * segments delivered over the interval (both -1 when invalid). */
struct delivery_sample {
	bool has_prior;
	bool is_app_limited;
	bool is_retrans;
	u32 order; /* send order of the segment it follows */
	u32 prior_delivered;
	u32 prior_us;
	u32 send_interval_us;
	u32 acked_sacked; /* delivered by this ACK */
	u32 losses;       /* newly marked lost by it */
	s32 delivered;
	s32 interval_us;
};
static inline tcp_segment_cb *tcp_cb(skbuff *skb)
{
	return reinterpret_cast<tcp_segment_cb *>(skb->cb);
}
/* The segments a sent buffer stands for: an aggregate of SACKed segments merged into one
 * buffer keeps their count (each seg_size bytes), any other buffer is one. */
static inline u32 tcp_seg_count(const skbuff *skb)
{
	u16 n = reinterpret_cast<const tcp_segment_cb *>(skb->cb)->seg_count;
	return n > 1 ? n : 1;
}
static inline skbuff *tcp_ooo_skb(rbtree_node *n)
{
	return n ? reinterpret_cast<skbuff *>(reinterpret_cast<u8 *>(n) -
					      __builtin_offsetof(tcp_segment_cb, ooo_node) -
					      __builtin_offsetof(skbuff, cb))
		 : nullptr;
}

/* A Fast Open cookie: length -1 none, 0 a request, else 4..16 value bytes. */
struct tfo_cookie {
	s8 len;
	bool exp; /* the experimental option form */
	u8 val[16];
};

/* A range of received sequence space reported by SACK blocks. */
struct tcp_sack_block {
	u32 start_seq;
	u32 end_seq;
};
constexpr u32 TCP_NUM_SACKS = 4;

/* The options of a received segment, as parsed. */
struct tcp_parsed_options {
	u32 rcv_tsval;
	u32 rcv_tsecr;
	u16 mss;
	u8 saw_tstamp;
	u8 wscale_ok;
	u8 snd_wscale;
	u8 sack_ok;
	u8 sack_count;
	tcp_sack_block sack_blocks[TCP_NUM_SACKS];
	bool fastopen_seen; /* a SYN's Fast Open option, in fastopen */
	tfo_cookie fastopen;
	u8 accecn_offset; /* an Accurate ECN option's offset from the header's start, 0 none */
	u8 saw_unknown;   /* an option of a kind this system does not know */
};

/* The options received and agreed (cleared on disconnect). */
struct tcp_peer_options {
	s32 ts_recent_time;
	u32 ts_recent;
	u32 last_tsval;
	u32 last_tsecr;
	u16 flags;
	u8 saw_unknown;
	u8 sack_count;
	u16 user_mss;
	u16 mss_clamp;
};
constexpr u16 TCP_PEER_TS_SEEN = 0x8000, TCP_PEER_TS_OK = 0x4000, TCP_PEER_WSCALE_OK = 0x1000,
	      TCP_PEER_SACK_OK = 0x0200;
static inline u8 tcp_snd_wscale(const tcp_peer_options *o)
{
	return u8((o->flags >> 4) & 0xf);
}
static inline u8 tcp_rcv_wscale(const tcp_peer_options *o)
{
	return u8(o->flags & 0xf);
}

/* urgent_data: the byte in the low 8 bits, and its state. */
constexpr u16 TCP_URG_VALID = 0x100, TCP_URG_NOTYET = 0x200, TCP_URG_READ = 0x400;

struct bind_bucket;
struct bind2_bucket;
struct seq_file;

/* A congestion-control algorithm: a record of operations registered by name. */
constexpr u32 TCP_CA_NAME_MAX = 16;
constexpr u32 TCP_CA_NON_RESTRICTED = 0x1, TCP_CA_NEEDS_ECN = 0x2, TCP_CA_NEEDS_ACCECN = 0x4,
	      TCP_CA_ECT_1 = 0x8, TCP_CA_NO_FALLBACK_ECN = 0x10;
/* Events for an algorithm that needs ECN: a data segment came ECN-capable, or CE-marked. */
constexpr int TCP_CA_EVENT_ECN_NO_CE = 4, TCP_CA_EVENT_ECN_IS_CE = 5;
/* The window restarts after an idle spell. */
constexpr int TCP_CA_EVENT_CWND_RESTART = 1;
struct tcp_ca_sample {
	u32 pkts_acked;
	s32 rtt_us;
	u32 in_flight;
};
struct tcp_congestion_algorithm {
	void (*cwnd_grow)(sock *sk, u32 ack, u32 acked);
	void (*full_control)(sock *sk, u32 ack, int flags, const void *rate_sample);
	u32 (*loss_threshold)(sock *sk);
	void (*state_change)(sock *sk, u8 new_state);
	void (*event)(sock *sk, int ev);
	void (*tx_start_event)(sock *sk);
	void (*ack_event)(sock *sk, u32 flags);
	void (*acked_sample)(sock *sk, const tcp_ca_sample *sample);
	u32 (*min_burst_segs)(sock *sk);
	u32 (*undo_window)(sock *sk);
	u32 (*sndbuf_factor)(sock *sk);
	int (*diag_info)(sock *sk, u32 ext, int *attr, void *info);
	char name[TCP_CA_NAME_MAX];
	void *owner;
	list_head link;
	u32 key;
	u32 flags;
	void (*init)(sock *sk);
	void (*release)(sock *sk);
};

/* What an ACK did, as the ACK path, the scoreboard and recovery see it. */
constexpr u32 ACKF_HAS_PAYLOAD = 0x01, ACKF_WINDOW_CHANGED = 0x02, ACKF_NEW_DATA_ACKED = 0x04,
	      ACKF_RESENT_ACKED = 0x08, ACKF_SYN_CONFIRMED = 0x10, ACKF_NEW_SACKED = 0x20,
	      ACKF_CONGESTION_ECHO = 0x40, ACKF_RESENT_LOST = 0x80, ACKF_SLOW_ROUTE = 0x100,
	      ACKF_FIRST_SEND_DELIVERED = 0x200, ACKF_UNA_MOVED = 0x400, ACKF_VALID_DSACK = 0x800,
	      ACKF_REARM_TIMER = 0x1000, ACKF_RENEGED = 0x2000, ACKF_TS_RECENT_OK = 0x4000,
	      ACKF_SKIP_CHALLENGE = 0x8000, ACKF_POSSIBLY_DELAYED = 0x10000,
	      ACKF_PROBE_DUPLICATED = 0x20000, ACKF_TSVAL_ADVANCED = 0x40000;
/* The least delay of the retransmission timer armed when the peer may have reneged. */
constexpr u32 TCP_RENEGED_DELAY_MIN = 10;
/* Groups: something acknowledged (data or our SYN); an ACK that is no duplicate; forward
 * progress (acknowledged or SACKed); news of congestion or loss. */
constexpr u32 ACKF_ACKED = ACKF_NEW_DATA_ACKED | ACKF_SYN_CONFIRMED,
	      ACKF_NOT_DUPLICATE =
		  ACKF_HAS_PAYLOAD | ACKF_WINDOW_CHANGED | ACKF_ACKED | ACKF_UNA_MOVED,
	      ACKF_FORWARD_PROGRESS = ACKF_ACKED | ACKF_NEW_SACKED,
	      ACKF_CONGESTION_ALERT = ACKF_NEW_SACKED | ACKF_CONGESTION_ECHO | ACKF_VALID_DSACK;
/* Retransmission requests of the recovery state machine. */
constexpr int TCP_REXMIT_NONE = 0, TCP_REXMIT_LOST = 1, TCP_REXMIT_NEW = 2;
/* ecn_flags: classic ECN agreed, a CWR to send, an ECE to echo until CWR, ECT or CE seen,
 * Accurate ECN agreed (with the classic bit: both offered, not yet decided), and (on a
 * connecting socket) classic ECN asked for in the SYN. */
constexpr u8 TCP_ECN_OK = 0x1, TCP_ECN_QUEUE_CWR = 0x2, TCP_ECN_DEMAND_CWR = 0x4,
	     TCP_ECN_SEEN = 0x8, TCP_ECN_MODE_ACCECN = 0x10, TCP_ECN_OFFERED = 0x20;
constexpr u8 TCP_ECN_MODE_MASK = TCP_ECN_OK | TCP_ECN_MODE_ACCECN;
/* The ECN codepoints of the IP header's DS field. */
constexpr u8 INET_ECN_MASK = 0x3, INET_ECN_NOT_ECT = 0x0, INET_ECN_ECT_1 = 0x1,
	     INET_ECN_ECT_0 = 0x2, INET_ECN_CE = 0x3;
/* Accurate ECN failure bits: the ACE field or the option failed on receive, the option failed
 * to get through on send. */
constexpr u8 TCP_ACCECN_ACE_FAIL_RECV = 0x1, TCP_ACCECN_OPT_FAIL_RECV = 0x2,
	     TCP_ACCECN_OPT_FAIL_SEND = 0x4;
/* What the peer's Accurate ECN options showed: none, an empty one, counters, a broken one. */
constexpr u8 TCP_ACCECN_OPT_NOT_SEEN = 0, TCP_ACCECN_OPT_EMPTY_SEEN = 1,
	     TCP_ACCECN_OPT_COUNTER_SEEN = 2, TCP_ACCECN_OPT_FAIL_SEEN = 3;

/* The congestion states of the sender. */
enum tcp_ca_state : u8 {
	TCP_CA_OPEN = 0,
	TCP_CA_SUSPECT = 1,
	TCP_CA_CWR = 2,
	TCP_CA_RECOVERY = 3,
	TCP_CA_LOSS = 4,
};

/* The pending-timer kinds of the retransmission timer. */
constexpr u8 ICSK_TIME_RETRANS = 1, ICSK_TIME_PROBE0 = 3, ICSK_TIME_LOSS_PROBE = 5,
	     ICSK_TIME_REO_TIMEOUT = 6;
/* tcp_recovery bits: RACK loss detection, a static reordering window, no duplicate threshold. */
constexpr int TCP_RACK_LOSS_DETECTION = 0x1, TCP_RACK_STATIC_REO_WND = 0x2,
	      TCP_RACK_NO_DUPTHRESH = 0x4;
/*
 * The socket's deferred-work word: throttled (too much of its data still sits
 * in the host's queues), queued on the deferred-transmit list, and the work
 * the timers, the input and the transmit completion left for the owner of the
 * socket lock (everything from 0x04 up, taken at release).
 */
constexpr u32 TCP_DEFER_THROTTLED = 0x01, TCP_DEFER_QUEUED = 0x02, TCP_DEFER_TRANSMIT = 0x04,
	      TCP_DEFER_WRITE_TIMER = 0x08, TCP_DEFER_DELACK_TIMER = 0x10,
	      TCP_DEFER_MTU_REDUCED = 0x20, TCP_DEFER_ACK = 0x40, TCP_DEFER_KEEPALIVE_TIMER = 0x80,
	      TCP_DEFER_COMPRESSED_ACK_TIMER = 0x100;
constexpr u32 TCP_DEFER_AT_RELEASE = ~(TCP_DEFER_THROTTLED | TCP_DEFER_QUEUED);
/* A transmit completion on the soft-interrupt thread with more than this still allocated leaves
 * the resumption to a later completion. */
constexpr int TCP_TRANSMIT_DONE_BUSY = 448;
/* The ACK-pending bits. */
constexpr u8 TCP_ACK_SCHEDULED = 0x01, TCP_ACK_TIMER = 0x02, TCP_ACK_PUSHED = 0x04,
	     TCP_ACK_PUSHED2 = 0x08, TCP_ACK_NOW = 0x10, TCP_ACK_NOMEM = 0x20;
/* Quick ACKs granted at a time, and the delayed ACK's bounds in jiffies. */
constexpr u32 TCP_QUICK_ACKS = 16, TCP_ATO_MIN = HZ / 25, TCP_DELACK_MAX = HZ / 5;

struct tcp_sock;
struct request_sock;

/*
 * What TCP asks of the network layer under a connection: IPv4, IPv6, or
 * IPv4 under an IPv6 socket talking to an IPv4-mapped peer.
 */
struct inet_conn_af_operations {
	/* Sends a segment (TCP header at data, consumed) with the socket's flow fl (IPv4 fills
	 * it when it routes; IPv6 keeps its own key), routing when the socket's route has gone:
	 * 0, a negative error, or the device queue's positive code. */
	int (*queue_xmit)(sock *sk, skbuff *skb, ipv4_flow_key *fl);
	/* Routes the connection again when its cached route has gone: 0 or the error. */
	int (*rebuild_header)(sock *sk);
	/* A SYN skb reached listener (isn: the sequence a TIME-WAIT take-over starts from, or
	 * 0); always 0, the SYN stays the caller's. */
	int (*conn_request)(sock *listener, skbuff *skb, u32 isn);
	/* The child of req for its completing segment skb, locked and referenced, or none;
	 * own_req tells whether it took req_unhash's place in the connection table. */
	sock *(*create_child)(sock *listener, skbuff *skb, request_sock *req, dst *d,
			      request_sock *req_unhash, bool *own_req);
	void (*mtu_reduced)(sock *sk);
	u16 net_header_len;
	u16 family; /* the family the connection's packets are of */
};

/*
 * What a connection-oriented socket adds to the IPv4 socket part, the same
 * for TCP over IPv4 and over IPv6: the accept queue with its Fast Open part,
 * the port buckets, the delayed-ACK and keepalive timers, the retransmission
 * timeout and its bounds, the congestion, family and upper-layer operations,
 * the retransmission and probe counts, the ACK state and the path-MTU probe.
 * The retransmission timer is sock's. The TCP control block extends it.
 */
struct inet_connection_sock {
	inet_socket_record inet;

	/* A listener's accept queue: SYN-ACK retransmissions to skip while deferring accept,
	 * the requests waiting for their final ACK and those whose SYN-ACK never timed out,
	 * the requests carrying their children, and (changing under queue_lock, from the receive
	 * path and from process context) the Fast Open part: the reset children held, oldest first,
	 * the children counted as pending, their maximum and the keys. */
	u8 defer_accept;
	bool syn_flood_warned; /* the flood message was logged */
	int requests_queued;
	int requests_young;
	/* The requests whose child is ready for accept(), oldest first, linked by their
	 * accept_next. */
	request_sock *accept_head, *accept_tail;
	spinlock queue_lock;
	/* Requests of Fast Open children their peer reset, oldest first (linked by accept_next):
	 * each keeps its place in the queue for a while. */
	request_sock *tfo_reset_head, *tfo_reset_tail;
	int tfo_pending;
	int tfo_max_pending;
	struct tfo_key_context *tfo_keys;
	sock *listener; /* a child's listener (referenced) */

	bind_bucket *port_bucket;
	bind2_bucket *port_addr_bucket;

	timer_list delack_timer;
	timer_list keepalive_timer; /* keepalive, FIN-WAIT-2 and TIME-WAIT */

	u32 rto;              /* jiffies */
	u32 rto_min;          /* jiffies */
	u32 rto_max;          /* jiffies */
	u32 pmtu_cookie;      /* the path MTU the MSS was last synchronised to */
	u8 last_hashed_state; /* the state it had when it last left the tables, 0 none */

	const tcp_congestion_algorithm *ca_ops;
	const inet_conn_af_operations *af_ops;
	const struct tcp_ulp *ulp; /* the upper-layer protocol attached, or none */

	/* The congestion state (tcp_ca_state) and its bits: the algorithm set up, chosen by the
	 * socket option, fixed by the route's locked metric. */
	u8 ca_state;
	bool ca_initialized;
	bool ca_chosen;
	bool ca_route_fixed;
	u8 retransmits;
	u8 pending; /* the retransmission timer's kind, or 0 */
	u8 backoff;
	u8 syn_retries; /* the socket's own SYN retries, 0 for the setting */
	u8 probes_out;
	u32 user_timeout;

	/* The ACK state. */
	u8 ack_pending;
	u8 ack_retry; /* ACKs that found no memory since the last one sent */
	u8 ack_quick;
	u8 ack_pingpong;
	u32 ato;
	u32 ack_timeout;
	u32 last_rcv_time; /* jiffies */
	u32 recv_mss_est;
	u32 recv_last_seg_size; /* the last small full segment's payload, for the estimate */

	/* Path-MTU probing: whether it is on, the MTU of the probe out (0 none), the search's
	 * bounds (MTUs: the largest not yet refuted, the largest proven) and when the search
	 * began (jiffies). */
	bool mtu_probe_enabled;
	u32 mtu_probe_size;
	u32 mtu_search_high;
	u32 mtu_search_low;
	u32 mtu_probe_time;
	u32 probe_start;    /* jiffies of the first unanswered zero-window probe, 0 none */
	u64 ca_private[13]; /* the congestion algorithm's own state: 104 bytes */
};

static inline inet_connection_sock *inet_conn_sk(const sock *sk)
{
	return reinterpret_cast<inet_connection_sock *>(const_cast<sock *>(sk));
}

/* The TCP control block: the connection-socket part first (its fields read as the control
 * block's own), then TCP's. */
struct tcp_sock : inet_connection_sock {
	u32 deferred;        /* TCP_DEFER_* */
	bool orphan_counted; /* closed by its user and counted among the orphans */
	bool ever_connected;
	u8 nagle_mode; /* TCP_NAGLE_OFF (TCP_NODELAY) and TCP_NAGLE_CORK (TCP_CORK) */

	/* TCP fields, in their reference order (those this system uses). */
	u32 peer_window_max;
	u32 rcv_window_limit;
	u32 snd_wnd;
	u32 mss_cache;
	u32 cwnd;
	u16 tso_burst_segs; /* segments a write-queue buffer grows to (the size goal) */
	u16 header_len;
	u8 window_scaling_ratio;
	u32 read_seq;
	u32 snd_wl1;
	u32 rttvar;
	u16 advmss;
	u16 urgent_data;
	u32 ssthresh;
	u64 acked_bytes;
	u64 sent_bytes;
	u32 data_segs_sent;
	u32 queued_seq;
	u32 push_seq;
	u32 last_data_sent;
	u32 rtt_dev;     /* mean deviation, µs × 4 */
	u32 rtt_dev_max; /* its largest within the current round */
	u32 rtt_dev_seq; /* SND.NXT when the round began */
	u32 rcv_nxt;
	u32 snd_nxt;
	u32 small_seg_end; /* end of the last segment sent shorter than the MSS */
	/* What limits sending now (TCP_LIMIT_*), since when (jiffies), and the jiffies spent in
	 * states 1 to 3 so far. */
	u8 limit_state;
	u32 limit_state_start;
	u32 limit_state_time[3];
	/* Window validation: whether the last measured flight was held by cwnd, the largest
	 * flight since SND.NXT was inflight_max_seq, the most of the window used since
	 * cwnd_stamp (jiffies). */
	bool cwnd_limited;
	u32 inflight_max;
	u32 inflight_max_seq;
	u32 cwnd_used;
	u32 cwnd_stamp;
	u32 snd_una;
	u32 rcv_window_clamp;
	u32 srtt; /* µs × 8 */
	u32 out;
	u32 snd_up;
	u32 rcv_wnd;
	u32 rcv_right_edge_max;
	u32 last_ack_received;
	tcp_peer_options peer_options;
	u32 segs_received;
	u32 segs_sent;
	u64 received_bytes;
	u32 data_segs_received;
	u32 rcv_window_base;
	u32 keepalive_idle;
	u32 keepalive_interval;
	u8 keepalive_count;
	s32 fin_wait2_time;
	u32 cwnd_counter;
	u32 cwnd_clamp;
	u32 recover;
	u32 retrans_start; /* ms clock of the episode's first retransmission, 0 none */
	u64 retrans_start_us;
	u32 retrans_total;
	u64 retrans_bytes;
	u16 rto_count;
	u16 rto_recoveries; /* RTO recoveries begun */
	/* Transmit-hash (flow-label) changes after retransmission timeouts and by protective
	 * load balancing (which this system does not run). */
	u16 timeout_rehashes;
	u32 plb_rehashes;
	u32 rto_recovery_start; /* ms clock at the current one's start, 0 none */
	u32 rto_recovery_time;  /* ms spent in finished ones */
	u32 ooo_packets;        /* segments queued out of order */
	/* The peer's last SACK blocks as processed: sorted, empty ones first. */
	tcp_sack_block sack_cache[TCP_NUM_SACKS];
	u32 urgent_seq;
	u32 dup_acks;
	u32 isn; /* the initial send sequence (a take-over sets it before connect) */
	/* The retransmit queue (the tree rooted in the socket) as RACK walks it: its buffers in
	 * transmit order, linked through their next and previous links (a SACKed one leaves);
	 * and the buffer the next pass over the lost ones resumes at, or none. The write queue
	 * holds only unsent buffers. */
	list_head sent_by_time;
	skbuff *retransmit_resume;
	hash_list_node tw_node; /* unused by live sockets */

	/* The receive side: the out-of-order tree, the SACK blocks to send, the ACK policy. */
	rbtree_root ooo_queue;
	skbuff *ooo_tail;
	/* Receive memory charged since the last collapse (grows while below the receive buffer):
	 * collapsing again waits until an eighth of the buffer came in. */
	u32 rcv_admitted;
	tcp_sack_block sack_blocks[TCP_NUM_SACKS];
	tcp_sack_block dsack_block;
	u8 num_sacks;
	u8 dsack;
	u8 acks_held;          /* ACKs withheld */
	u8 compressed_dupacks; /* duplicates sent at once for compressed_ack_rcv_nxt (0..3) */
	u32 compressed_ack_rcv_nxt;
	u32 fast_path_word;
	timer_list ack_compress_timer;
	u32 cwnd_before_recovery; /* cwnd before the last reduction */
	/* The sender's scoreboard: what the peer's SACK blocks reported. */
	u32 sacked; /* segments SACKed */
	/* The sent segment just above the highest SACKed one (its start is where the SACKs end),
	 * none when that is SND.NXT: the walk's entry point for blocks that extend the SACKs. */
	skbuff *highest_sacked;
	u32 reorder_degree; /* segments */
	u32 reorder_events;
	u32 dsack_count;
	/* Loss recovery (the congestion state is the connection part's): the counts of the
	 * marks, undo and PRR. */
	bool frto_active;             /* the RTO's Loss state may still prove spurious */
	bool sack_reneged;            /* the peer discarded data it had SACKed */
	u8 ecn_state;                 /* TCP_ECN_* */
	u32 lost;                     /* segments marked lost */
	u32 lost_total;               /* segments ever marked lost */
	u32 retrans;                  /* segments sent again and still in flight */
	u32 undo_seq;                 /* SND.UNA when the reduction began, 0 none */
	s32 undo_count;               /* retransmissions not yet proven spurious, -1 none */
	u32 ssthresh_before_recovery; /* ssthresh to restore on undo, 0 none */
	u32 prr_acked;
	u32 prr_sent;
	/* Repair mode (restoring a connection's state by hand) and the queue it selects. */
	bool repair_mode;
	u8 repair_queue_sel;
	u32 last_oow_ack; /* jiffies of the last reply to an out-of-window segment, 0 none */
	u32 icmp_mtu;     /* the path MTU an ICMP message reported */
	/* RACK: the most recently sent segment known delivered, its RTT, the reordering window. */
	u32 delivered_segs; /* segments delivered over the connection's life */
	u32 send_order;     /* counts transmissions of data segments: their send-time order */
	struct {
		u32 xmit_ts; /* ms clock */
		u32 order;   /* send_order of the RACK segment */
		u32 end_seq;
		u32 rtt;                 /* µs */
		u32 delivered_at_adjust; /* delivered at the window's last increase */
		u8 reo_wnd_mult;         /* 1..255 */
		u8 reo_wnd_persist;      /* 0..16 */
		bool advanced;           /* new delivery information since the last loss scan */
		bool dsack_seen;
	} rack;
	/* The tail-loss probe: SND.NXT when it went, 0 with none out; whether it was a resend. */
	bool tlp_is_retrans;
	u32 tlp_high_seq;
	minmax_filter min_rtt_filter; /* µs over jiffies */
	/* Delivery-rate sampling: the current interval's first-send time and the time delivered
	 * last grew (µs), this ACK's sample, the last sample kept (delivered segments over µs)
	 * and whether it was application-limited; the delivered count at which the flow stops
	 * counting as application-limited (0: it is not). */
	u64 rate_first_tx_us;
	u64 rate_delivered_us;
	delivery_sample rate_sample;
	u32 rate_sample_delivered;
	u32 rate_sample_interval_us;
	bool rate_app_limited;
	u32 app_limited_until;
	/* Fast Open (a listener's part is the accept queue's). A client: the request of a send
	 * that connects, what its SYN carried and whether the server took the data; both: the
	 * cookie the next SYN or SYN-ACK carries (length -1 none). */
	struct tfo_request *fastopen_request;
	/* A passive Fast Open child's request until its SYN-ACK is acknowledged: it sends the
	 * SYN-ACK again and checks the segments of the handshake. */
	request_sock *fastopen_request_sock;
	tfo_cookie tfo_option;
	bool fastopen_connect;
	bool defer_connect; /* connected with TCP_FASTOPEN_CONNECT: the SYN waits for data */
	bool fastopen_no_cookie;
	bool fastopen_child;
	bool syn_sent_fastopen;
	bool syn_fastopen_experimental;
	bool syn_carried_data;
	bool syn_data_acked;
	bool syn_fastopen_probe; /* a Fast Open SYN sent to see whether the path takes them again */
	u8 fastopen_client_failure;
	/* Options of 28 and after: thin streams, the timestamp offset of a repaired connection,
	 * the unsent-data mark, the saved SYN, the TCP_INQ control message, the delayed ACK's
	 * maximum (jiffies). */
	bool thin_linear_timeouts;
	bool inq_cmsg;
	u8 save_syn_mode;
	bool usec_timestamps; /* TSvals count microseconds, not milliseconds */
	u32 ts_offset;
	u32 unsent_lowat;
	u32 delack_max;
	u8 *saved_syn_headers; /* link, network and TCP headers of the peer's SYN, or none */
	u16 saved_syn_mac_len, saved_syn_net_len, saved_syn_tcp_len;
	/* Accurate ECN. Receiving: CE-marked segments, payload bytes by codepoint (ECT(1),
	 * ECT(0), CE: index codepoint - 1), the marks not yet fed back, the previous codepoint,
	 * options owed and the fields they need (accecn_bits, below the record), the codepoint of
	 * the peer's SYN or SYN-ACK and whether the next segment reflects it. Sending: CE-marked
	 * deliveries the peer fed back, its byte counters (24-bit), the codepoint estimated for
	 * bytes acknowledged without an option, what its options showed, the failure bits, the
	 * average segments delivered per ACK (× 64), the codepoint our SYN went with. */
	u32 received_ce_segs;
	u32 received_ecn_bytes[3];
	u32 delivered_ce_segs;
	u32 peer_ecn_bytes[3];
	u16 acked_ewma;
	u16 accecn_bits; /* TCP_ACCECN_* fields */
	u8 syn_ect_rcv;
	bool accecn_reflect;
	u8 syn_ect_snt;
	u8 est_ecnfield;
	u8 accecn_opt_seen;
	u8 accecn_fail_mode;
	/* The last Accurate ECN option sent (µs clock). */
	u64 accecn_option_time_us;
	/* The input route of the connection's segments and the interface it was learned on,
	 * for early demultiplexing; none before the first. */
	dst *rx_dst;
	int rx_dst_ifindex;
	/* Receive-buffer auto-tuning: the receiver's RTT estimate (µs × 8, 0 none), the
	 * measurement running for it (the sequence to reach, its start in µs, 0 none) and the
	 * last echo used; the bytes the reader took in the last receiver RTT, the read sequence
	 * and the time of the current interval's start. */
	struct {
		u32 value;
		u32 seq;
		u64 time;
	} rcv_rtt_sample;
	u32 rcv_rtt_last_echo;
	struct {
		u32 bytes;
		u32 seq;
		u64 time;
	} rcv_queue_space;
	/* TCP_TX_DELAY: µs added to every departure time. */
	u32 tx_delay_us;
	/* Pacing (the rate and its ceiling are the socket's): the monotonic clock as last read
	 * (ns and µs), the earliest departure of the next segment, and the timer that resumes a
	 * sender that waits for it. */
	u64 clock_ns;
	u64 clock_us;
	u64 departure_time_ns;
	hrtimer pacing_wakeup;
	/* The sequence range the path-MTU probe out covers. */
	u32 mtu_probe_start;
	u32 mtu_probe_end;
	/* The link on the deferred-transmit list, while queued. */
	list_head small_queue_link;
};

/* The fields of accecn_bits: received CE marks not yet fed back (0..15), the last option went
 * with a D-SACK, the fewest counter fields the next option needs (0..3), options still owed
 * (0..3), the ECN field of the previous segment received. */
constexpr u16 TCP_ACCECN_CE_PENDING = 0xf000, TCP_ACCECN_OPT_DSACK = 0x0800,
	      TCP_ACCECN_MIN_FIELDS = 0x00c0, TCP_ACCECN_OPT_DEMAND = 0x000c,
	      TCP_ACCECN_PREV_ECN = 0x0003;
static inline u32 tcp_accecn_field(const tcp_sock *tp, u16 field)
{
	return u32(tp->accecn_bits & field) >> __builtin_ctz(field);
}
static inline void tcp_accecn_set(tcp_sock *tp, u16 field, u32 value)
{
	tp->accecn_bits =
	    u16((tp->accecn_bits & ~field) | ((value << __builtin_ctz(field)) & field));
}

static inline tcp_sock *tcp_sk(const sock *sk)
{
	return reinterpret_cast<tcp_sock *>(const_cast<sock *>(sk));
}
/* One address for the socket and each of its parts: sock, the IPv4 part, the connection part
 * and TCP's fields after it, none of them overlapping the connection part. */
static_assert(__builtin_offsetof(inet_connection_sock, inet) == 0);
static_assert(__builtin_offsetof(inet_socket_record, sk) == 0);
static_assert(record_offset(tcp_sock, inet) == 0);
static_assert(record_offset(tcp_sock, deferred) >= sizeof(inet_connection_sock));

/*
 * The two send queues: the write queue holds the unsent buffers (its head is the send head),
 * the retransmit queue the sent, unacknowledged ones in a tree by sequence (tcp_rtx_queue.cc).
 */
static inline skbuff *tcp_send_head(const sock *sk)
{
	return skb_peek(&const_cast<sock *>(sk)->write_queue);
}
static inline skbuff *tcp_rtx_skb(const rbtree_node *n)
{
	return n ? rb_entry(const_cast<rbtree_node *>(n), skbuff, rbnode) : nullptr;
}
static inline bool tcp_retransmit_queue_empty(const sock *sk)
{
	return RB_EMPTY_ROOT(&sk->retransmit_queue);
}
static inline skbuff *tcp_retransmit_queue_head(const sock *sk)
{
	return tcp_rtx_skb(rb_first(&sk->retransmit_queue));
}
static inline skbuff *tcp_retransmit_queue_tail(const sock *sk)
{
	return tcp_rtx_skb(rb_last(&sk->retransmit_queue));
}
static inline skbuff *tcp_retransmit_queue_next(const skbuff *skb)
{
	return tcp_rtx_skb(rb_next(&skb->rbnode));
}
static inline skbuff *tcp_retransmit_queue_prev(const skbuff *skb)
{
	return tcp_rtx_skb(rb_prev(&skb->rbnode));
}
/* Both queues empty: nothing unsent, nothing unacknowledged. */
static inline bool tcp_send_queues_empty(const sock *sk)
{
	return !tcp_send_head(sk) && tcp_retransmit_queue_empty(sk);
}

/* A listener's count of requests moves by d, and its count of young ones by young, under its
 * queue lock. */
static inline void tcp_request_count_add(sock *listener, int d, int young = 0)
{
	inet_connection_sock *lc = inet_conn_sk(listener);
	spin_lock_bh(&lc->queue_lock);
	lc->requests_queued += d;
	lc->requests_young += young;
	spin_unlock_bh(&lc->queue_lock);
}

/*
 * A connection in TIME-WAIT, or an orphan waiting in FIN-WAIT-2: the small
 * record that takes the full socket's place in the tables. Its first part is
 * laid out as the start of sock (checked below), so table walks read either
 * alike; past it only the TIME-WAIT code looks, after checking the state.
 */
struct tw_sock {
	be32 daddr;
	be32 rcv_saddr;
	u32 hash;
	be16 dport;
	u16 num;
	u16 family;
	u8 state; /* always TIME-WAIT */
	u8 reuse;
	u8 ipv6only;
	u8 over_ipv6; /* the connection's packets were IPv6 ones */
	int bound_dev_if;
	hash_list_node node;
	net_namespace *net;
	refcount_t refcnt; /* the chain's, the port's and the timer's, and lookups' */
	hash_list_node bind_node;
	list_head proto_node;
	proto *prot;
	u8 v6_daddr[16];
	u8 v6_rcv_saddr[16];
	u64 cookie;
	u32 rcv_nxt;
	u32 snd_nxt;
	u32 mark;
	u8 substate; /* FIN-WAIT-2 or TIME-WAIT */
	u8 rcv_wscale;
	be16 sport;
	u32 flags; /* TW_FLAG_*, and the IPv6 flow label in the low 20 bits */
	u8 tos;    /* or the IPv6 traffic class */
	u32 txhash;
	u32 priority;
	u32 entered; /* ms clock at creation (or at the FIN that ended FIN-WAIT-2) */
	timer_list timer;
	bind_bucket *port_bucket;
	bind2_bucket *port_addr_bucket;
	u32 rcv_wnd;
	u32 ts_offset;
	bool usec_ts; /* TSvals count microseconds */
	u32 ts_recent;
	u32 last_oow_ack;   /* jiffies, 0 none */
	s32 ts_recent_time; /* seconds, 0 none */
	u32 tx_delay_us;
};
constexpr u32 TW_FLAG_TRANSPARENT = 1u << 31, TW_FLAG_USEC_TS = 0x400,
	      TW_FLAG_CONNECT_BOUND = 0x200, TW_FLOWLABEL_MASK = 0xfffff;
#define TW_SAME_AS_SOCK(f) \
	static_assert(__builtin_offsetof(tw_sock, f) == __builtin_offsetof(sock, f))
TW_SAME_AS_SOCK(daddr);
TW_SAME_AS_SOCK(rcv_saddr);
TW_SAME_AS_SOCK(hash);
TW_SAME_AS_SOCK(dport);
TW_SAME_AS_SOCK(num);
TW_SAME_AS_SOCK(family);
TW_SAME_AS_SOCK(state);
TW_SAME_AS_SOCK(reuse);
TW_SAME_AS_SOCK(ipv6only);
TW_SAME_AS_SOCK(over_ipv6);
TW_SAME_AS_SOCK(bound_dev_if);
TW_SAME_AS_SOCK(node);
TW_SAME_AS_SOCK(bind_node);
TW_SAME_AS_SOCK(proto_node);
TW_SAME_AS_SOCK(prot);
TW_SAME_AS_SOCK(net);
TW_SAME_AS_SOCK(v6_daddr);
TW_SAME_AS_SOCK(v6_rcv_saddr);
TW_SAME_AS_SOCK(cookie);
TW_SAME_AS_SOCK(refcnt);
#undef TW_SAME_AS_SOCK

/* What a request needs of its family without a socket: answers in SYN-RECV, its destructor. */
struct request_sock_operations {
	u16 family;
	u32 obj_size;
	kmem_cache *cache;
	const char *cache_name;
	/* The ACK answering skb for req (sequence, window and timestamps of the request). */
	void (*send_ack)(const sock *listener, skbuff *skb, request_sock *req);
	/* The reset answering skb, without a socket. */
	void (*send_reset)(net_namespace *net, skbuff *skb);
	void (*destructor)(request_sock *req);
};

/* The first sequence of a request and its timestamp offset. */
struct tcp_request_seq {
	u32 isn;
	u32 ts_offset;
};

/* The SYN-ACK kinds: a request's own, or a Fast Open child's. */
constexpr int TCP_SYNACK_NORMAL = 0, TCP_SYNACK_FASTOPEN = 1;

/* The family's part of a SYN handler's work. */
struct tcp_request_af_operations {
	u16 mss_clamp;
	/* Fills req's addresses from the SYN skb and finds its route (referenced), or none. */
	dst *(*route_req)(sock *listener, skbuff *skb, request_sock *req, u32 tw_isn);
	void (*init_seq)(tcp_request_seq *out, net_namespace *net, const skbuff *skb);
	/* Sends req's SYN-ACK over d (consumed; none: routed here): 0 or an error. */
	int (*send_synack)(sock *listener, dst *d, request_sock *req, const tfo_cookie *cookie,
			   int kind, skbuff *syn);
};

/*
 * A connection in SYN-RECV before its final ACK: the small record a SYN makes
 * on a listener. Its first part is laid out as the start of sock (checked
 * below), so the connection chains hold it beside full sockets; past it only
 * the request code looks, after checking the state.
 */
struct request_sock {
	be32 daddr;
	be32 rcv_saddr;
	u32 hash;
	be16 dport;
	u16 num;
	u16 family;
	u8 state; /* always NEW-SYN-RECV */
	u8 reuse;
	u8 ipv6only;
	u8 over_ipv6;
	int bound_dev_if;
	hash_list_node node;
	net_namespace *net;
	refcount_t refcnt; /* the chain's, the timer's, and lookups' */
	hash_list_node bind_node;
	list_head proto_node;
	proto *prot;
	u8 v6_daddr[16];
	u8 v6_rcv_saddr[16];
	u64 cookie;
	/* The request part. */
	sock *listener;            /* referenced */
	request_sock *accept_next; /* in the listener's accept queue or Fast Open reset list */
	u16 mss;                   /* the peer's MSS option, the clamp */
	u8 num_retrans;            /* SYN-ACKs sent again */
	u8 num_timeout;            /* timer expiries */
	bool young;                /* counted among the listener's young requests */
	bool queued;               /* counted among the listener's requests */
	timer_list timer;
	u32 timeout; /* jiffies, doubled per expiry */
	const request_sock_operations *ops;
	const tcp_request_af_operations *af_ops;
	sock *child;
	/* The saved SYN (TCP_SAVE_SYN): link, network and TCP headers, or none. */
	u8 *saved_syn;
	u16 saved_syn_mac_len, saved_syn_net_len, saved_syn_tcp_len;
	/* The inet part. */
	be16 sport;
	int iif;
	u32 mark;
	u8 snd_wscale;
	u8 rcv_wscale;
	bool tstamp_ok;
	bool sack_ok;
	bool wscale_ok;
	bool ecn_ok;
	bool acked; /* the final ACK came while deferring accept */
	bool usec_ts;
	bool tfo_listener;
	ipv4_options_block *ip_opt; /* the SYN's IP options turned round for echoing, or none */
	skbuff *pktopts; /* an IPv6 SYN kept for a listener that wants its packet information */
	/* The TCP part. */
	u32 rcv_isn;
	u32 snt_isn;
	u32 rcv_nxt;
	u32 rcv_wnd; /* 0: the SYN-ACK sender chooses one */
	u32 rcv_window_clamp;
	u16 advmss;
	u32 ts_recent;
	u32 ts_off;
	u32 synack_tsval_first; /* the TSvals the SYN-ACKs carried, 0 none yet */
	u32 synack_tsval_last;
	u32 snt_synack; /* ms clock of the first SYN-ACK, 0 none */
	u8 syn_tos;
	u8 syn_ttl;
	u32 last_oow_ack; /* jiffies, 0 none */
	u32 txhash;
	bool accecn_ok;
	u8 syn_ect_rcv;
	u8 accecn_fail_mode;
	u8 accecn_opt_seen;
	tfo_cookie tfo_option; /* the cookie the SYN-ACK carries (length -1 none) */
};
#define REQ_SAME_AS_SOCK(f) \
	static_assert(__builtin_offsetof(request_sock, f) == __builtin_offsetof(sock, f))
REQ_SAME_AS_SOCK(daddr);
REQ_SAME_AS_SOCK(rcv_saddr);
REQ_SAME_AS_SOCK(hash);
REQ_SAME_AS_SOCK(dport);
REQ_SAME_AS_SOCK(num);
REQ_SAME_AS_SOCK(family);
REQ_SAME_AS_SOCK(state);
REQ_SAME_AS_SOCK(reuse);
REQ_SAME_AS_SOCK(ipv6only);
REQ_SAME_AS_SOCK(over_ipv6);
REQ_SAME_AS_SOCK(bound_dev_if);
REQ_SAME_AS_SOCK(node);
REQ_SAME_AS_SOCK(bind_node);
REQ_SAME_AS_SOCK(proto_node);
REQ_SAME_AS_SOCK(prot);
REQ_SAME_AS_SOCK(net);
REQ_SAME_AS_SOCK(v6_daddr);
REQ_SAME_AS_SOCK(v6_rcv_saddr);
REQ_SAME_AS_SOCK(cookie);
REQ_SAME_AS_SOCK(refcnt);
#undef REQ_SAME_AS_SOCK

/* The request record of a table entry in state NEW-SYN-RECV. */
static inline request_sock *tcp_req(const sock *sk)
{
	return reinterpret_cast<request_sock *>(const_cast<sock *>(sk));
}
static inline sock *req_as_sock(request_sock *req)
{
	return reinterpret_cast<sock *>(req);
}
/* A passive Fast Open child in SYN-RECV: it may be read and written before its final ACK. */
static inline bool tcp_passive_fastopen(const sock *sk)
{
	return sk->state == TCP_SYN_RECV && tcp_sk(sk)->fastopen_request_sock;
}
/* A list of requests linked by accept_next (an accept queue, a Fast Open reset list): req at
 * its tail, and its head taken off (none when empty). */
static inline void request_list_append(request_sock **head, request_sock **tail, request_sock *req)
{
	req->accept_next = nullptr;
	if (*tail)
		(*tail)->accept_next = req;
	else
		*head = req;
	*tail = req;
}
static inline request_sock *request_list_pop(request_sock **head, request_sock **tail)
{
	request_sock *req = *head;
	if (req) {
		*head = req->accept_next;
		if (!*head)
			*tail = nullptr;
		req->accept_next = nullptr;
	}
	return req;
}

/* The sequence a request's ACK carries: past its SYN-ACK when sent for its listener, the
 * child's SND.NXT when sent for a Fast Open child (it may have sent data already). */
static inline u32 tcp_request_ack_seq(const sock *sk, const request_sock *req)
{
	return sk->state == TCP_LISTEN ? req->snt_isn + 1 : tcp_sk(sk)->snd_nxt;
}

extern "C" {
/* Request sockets (tcp_request.cc). */
struct kmem_cache;
void tcp_request_setup(void);
extern request_sock_operations tcp4_request_sock_ops;
extern request_sock_operations tcp6_request_sock_ops;
extern const tcp_request_af_operations tcp4_request_af_ops;
/* A request from ops' cache for listener (referenced when attach_listener), or none. */
request_sock *inet_request_alloc(const request_sock_operations *ops, sock *listener,
				 bool attach_listener);
void request_sock_free(request_sock *req);
void inet_request_put(request_sock *req);
/* A request that was never hashed goes with its one reference. */
void inet_request_put_new(request_sock *req);
/* Into the connection table with its timer started and counted in the listener's queue;
 * false when the table holds its four-tuple already. */
bool inet_request_hash_add(sock *listener, request_sock *req);
/* Out of the table, its timer stopped (unless from_timer) and its counts gone: whether this
 * call unlinked it. */
bool inet_request_drop(sock *listener, request_sock *req, bool from_timer = false);
void inet_request_drop_and_put(sock *listener, request_sock *req);
/* req with its child to listener's accept queue (the queue takes a reference of req), or,
 * when listener stopped listening, the child forgotten (none). */
sock *inet_request_queue_add(sock *listener, request_sock *req, sock *child);
/* The accept queue's oldest request (its reference the caller's), or none. */
request_sock *inet_accept_queue_take(sock *listener);
/* The child req carried out of the queue; release: the caller releases req (a Fast Open
 * child whose handshake goes on keeps it). */
sock *inet_accept_child_take(request_sock *req, bool *release);
/* The end of a child made from req: queued for accept (child returned) or gone (none). */
sock *inet_child_handover(sock *listener, sock *child, request_sock *req, bool own_req);
sock *inet_child_clone(sock *listener, request_sock *req);
/* A child made and not kept: unlocked, its extra reference dropped, dead and counted as an
 * orphan, for the close that ends it. */
void inet_conn_prepare_forced_close(sock *child);
/* The end of a closed, dead connection: out of the tables, the protocol's destroy (what TCP
 * holds: timers, congestion control, queues, its port), the receive queue, the orphan count and
 * the listener. The caller drops its reference. */
void inet_conn_destroy_sock(sock *sk);
/* TCP's destroy operation (of both families). */
void tcp4_destroy_socket(sock *sk);
void inet_child_discard(sock *listener, request_sock *req, sock *child);
/* Another listener of a closing listener's port-sharing group for its request or queued child
 * sk (referenced), or none (counted as a failed migration); only with "tcp_migrate_req". */
sock *tcp_migration_target(sock *listener, sock *sk);
/* req's SYN-ACK again, from its listener or its Fast Open child sk: 0 or an error. */
int tcp_resend_synack(sock *listener, request_sock *req);
void tcp_request_init_rwin(request_sock *req, sock *listener, dst *d);
void tcp_in_ecn_create_request(request_sock *req, const skbuff *skb, sock *listener, dst *d);
/* The SYN skb on listener (transport header set): a request and its SYN-ACK, or a Fast Open
 * child; always 0. */
int tcp_in_conn_request(const request_sock_operations *ops, const tcp_request_af_operations *af_ops,
			sock *listener, skbuff *skb, u32 isn);
sock *tcp_child_init(sock *listener, request_sock *req, skbuff *skb);
/* The family-independent end of a create-child operation; setup gives the child its family's
 * addresses, route and port. */
sock *tcp_child_create(sock *listener, skbuff *skb, request_sock *req, request_sock *req_unhash,
		       bool *own_req,
		       int (*setup)(sock *listener, sock *child, skbuff *skb, const tcp_header *th,
				    u32 isn));
/* A segment matching req: none (consumed or to drop, reason set), listener (the caller resets)
 * or the new child (locked, referenced). */
sock *tcp_syn_recv_check(sock *listener, skbuff *skb, request_sock *req, bool fastopen,
			 bool *stolen, tcp_drop_reason *reason);
tcp_drop_reason tcp_child_feed(sock *listener, sock *child, skbuff *skb);
/* A segment the lookup found request sk for (the lookup's reference consumed). */
int tcp_request_receive(sock *sk, skbuff *skb);
/* The request queue is full: the SYN goes, and the listener's first such drop is logged. */
void tcp_in_syn_flood(sock *listener);
/* The challenge ACK (RFC 5961) of a request, with the rate limits of connections. */
void tcp_in_request_challenge_ack(sock *listener, skbuff *skb, request_sock *req);
/* The SYN-ACK of req, TCP header at data (checksum left to the family), or none. */
skbuff *tcp_build_synack(sock *listener, dst *d, request_sock *req, const tfo_cookie *cookie,
			 int kind);
/* The saved SYN of a request (TCP_SAVE_SYN), and its hand-over to the child. */
void tcp_saved_syn_keep_request(request_sock *req, const sock *listener, const skbuff *syn);
void tcp_saved_syn_take(sock *child, request_sock *req);
/* The SYN-ACK's RTT for the child of req, unless it was sent again. */
void tcp_in_synack_rtt_sample(sock *child, const request_sock *req);
/* An ICMP error about req's SYN-ACK (seq its sequence): abort drops the request; the lookup's
 * reference goes. */
void tcp_request_error(request_sock *req, u32 seq, bool abort);
/* An entry leaves its connection chain: whether it was in one. */
bool inet_established_remove(sock *entry);
} // extern "C"

/* The TIME-WAIT record of a table entry in state TIME-WAIT. */
static inline tw_sock *tcp_tw(const sock *sk)
{
	return reinterpret_cast<tw_sock *>(const_cast<sock *>(sk));
}
static inline sock *tw_as_sock(tw_sock *tw)
{
	return reinterpret_cast<sock *>(tw);
}

/* Send-buffer sizing: the header room and the shared-information overhead of a segment's
 * buffer, and the buffer descriptor's own memory. */
constexpr u32 TCP_SNDBUF_SEGMENT_OVERHEAD = 543, TCP_SNDBUF_BUFFER_OVERHEAD = 192;

/* Payload bytes per 256 of buffer memory, applied. */
static inline u32 window_from_space(const tcp_sock *tp, s64 space)
{
	return space > 0 ? u32((u64(space) * tp->window_scaling_ratio) >> 8) : 0;
}

/* The receive window still open: RCV.WND less what arrived since it was offered, never below 0. */
static inline u32 tcp_in_receive_window(const tcp_sock *tp)
{
	s32 w = s32(tp->rcv_window_base + tp->rcv_wnd - tp->rcv_nxt);
	return w < 0 ? 0 : u32(w);
}

/* The extended counters ("TcpExt") this system counts. */
enum tcp_ext_counter : unsigned {
	TCPEXT_ABORT_ON_CLOSE,
	TCPEXT_ABORT_ON_DATA,
	TCPEXT_ABORT_ON_TIMEOUT,
	TCPEXT_EMBRYONIC_RSTS,
	TCPEXT_LISTEN_DROPS,
	TCPEXT_LISTEN_OVERFLOWS,
	TCPEXT_TW,
	TCPEXT_TW_RECYCLED,
	TCPEXT_TIMEOUTS,
	TCPEXT_DELAYED_ACKS,
	TCPEXT_DELAYED_ACK_LOST,
	TCPEXT_HP_HITS,
	TCPEXT_HP_ACKS,
	TCPEXT_OFO_QUEUE,
	TCPEXT_OFO_DROP,
	TCPEXT_OFO_MERGE,
	TCPEXT_OFO_PRUNED,
	TCPEXT_PRUNE_CALLED,
	TCPEXT_RCVQ_DROP,
	TCPEXT_ZERO_WINDOW_DROP,
	TCPEXT_BEYOND_WINDOW,
	TCPEXT_DSACK_OLD_SENT,
	TCPEXT_DSACK_OFO_SENT,
	TCPEXT_ACK_COMPRESSED,
	TCPEXT_OUT_OF_WINDOW_ICMPS,
	TCPEXT_LOCK_DROPPED_ICMPS,
	TCPEXT_MIN_TTL_DROP,
	TCPEXT_REQQ_FULL_DROP,
	TCPEXT_SACK_DISCARD,
	TCPEXT_DSACK_RECV,
	TCPEXT_DSACK_OFO_RECV,
	TCPEXT_DSACK_IGNORED_DUBIOUS,
	TCPEXT_SACK_REORDER,
	TCPEXT_TS_REORDER,
	TCPEXT_SACK_RECOVERY,
	TCPEXT_HYSTART_TRAIN_DETECT,
	TCPEXT_HYSTART_TRAIN_CWND,
	TCPEXT_HYSTART_DELAY_DETECT,
	TCPEXT_HYSTART_DELAY_CWND,
	TCPEXT_RENO_RECOVERY,
	TCPEXT_FULL_UNDO,
	TCPEXT_PARTIAL_UNDO,
	TCPEXT_DSACK_UNDO,
	TCPEXT_LOSS_UNDO,
	TCPEXT_SPURIOUS_RTOS,
	TCPEXT_LOST_RETRANSMIT,
	TCPEXT_SACK_RENEGING,
	TCPEXT_DSACK_RECV_SEGS,
	TCPEXT_DSACK_IGNORED_OLD,
	TCPEXT_DSACK_IGNORED_NO_UNDO,
	TCPEXT_RENO_REORDER,
	TCPEXT_CHALLENGE_ACK,
	TCPEXT_SYN_CHALLENGE,
	TCPEXT_ACK_SKIPPED_CHALLENGE,
	TCPEXT_ACK_SKIPPED_SEQ,
	TCPEXT_ACK_SKIPPED_PAWS,
	TCPEXT_PAWS_ESTAB,
	TCPEXT_PAWS_OLD_ACK,
	TCPEXT_LOSS_PROBES,
	TCPEXT_LOSS_PROBE_RECOVERY,
	TCPEXT_FASTOPEN_ACTIVE,
	TCPEXT_FASTOPEN_ACTIVE_FAIL,
	TCPEXT_FASTOPEN_PASSIVE,
	TCPEXT_FASTOPEN_PASSIVE_FAIL,
	TCPEXT_FASTOPEN_LISTEN_OVERFLOW,
	TCPEXT_FASTOPEN_COOKIE_REQD,
	TCPEXT_FASTOPEN_BLACKHOLE,
	TCPEXT_FASTOPEN_PASSIVE_ALT_KEY,
	TCPEXT_DEFER_ACCEPT_DROP,
	TCPEXT_MIGRATE_REQ_SUCCESS,
	TCPEXT_MIGRATE_REQ_FAILURE,
	TCPEXT_TW_KILLED,
	TCPEXT_PAWS_TIMEWAIT,
	TCPEXT_TIME_WAIT_OVERFLOW,
	TCPEXT_ACK_SKIPPED_TIME_WAIT,
	TCPEXT_ACK_SKIPPED_FIN_WAIT2,
	TCPEXT_AUTOCORKING,
	TCPEXT_MTUP_FAIL,
	TCPEXT_MTUP_SUCCESS,
	TCPEXT_ABORT_ON_MEMORY,
	TCPEXT_ABORT_ON_LINGER,
	TCPEXT_SACK_SHIFTED,
	TCPEXT_SACK_MERGED,
	TCPEXT_SACK_SHIFT_FALLBACK,
	TCPEXT_ACK_SKIPPED_SYN_RECV,
	TCPEXT_TSECR_REJECTED,
	TCPEXT_WIN_PROBE,
	TCPEXT_KEEPALIVE,
	TCPEXT_TIMEOUT_REHASH,
	TCPEXT_RCV_COLLAPSED,
	TCPEXT_RCV_PRUNED,
	TCPEXT_RCV_COALESCE,
	TCPEXT_MEMORY_PRESSURES,
	TCPEXT_MEMORY_PRESSURES_CHRONO,
	/* Retransmissions: of lost segments in recovery and in Loss, of SYNs, failed ones, and
	 * splits the queue's size refused. */
	TCPEXT_FAST_RETRANS,
	TCPEXT_SLOW_START_RETRANS,
	TCPEXT_SYN_RETRANS,
	TCPEXT_RETRANS_FAIL,
	TCPEXT_WQUEUE_TOO_BIG,
	TCPEXT_WANT_ZERO_WINDOW_ADV,
	TCPEXT_TO_ZERO_WINDOW_ADV,
	TCPEXT_FROM_ZERO_WINDOW_ADV,
	TCPEXT_BACKLOG_COALESCE,
	/* Retransmissions held back while the last transmission was still in the host's
	 * queues. */
	TCPEXT_SPURIOUS_RTX_HOST_QUEUES,
	TCPEXT_COUNT,
};
/* The TCP counters ("Tcp"). */
enum tcp_counter : unsigned {
	TCPSTAT_ACTIVE_OPENS,
	TCPSTAT_PASSIVE_OPENS,
	TCPSTAT_ATTEMPT_FAILS,
	TCPSTAT_ESTAB_RESETS,
	TCPSTAT_IN_SEGS,
	TCPSTAT_OUT_SEGS,
	TCPSTAT_RETRANS_SEGS,
	TCPSTAT_IN_ERRS,
	TCPSTAT_OUT_RSTS,
	TCPSTAT_IN_CSUM_ERRORS,
	TCPSTAT_COUNT,
};

struct bind_chain;
struct listen_bucket;

/* A namespace with private connection chains has its own copy of this record: the bind and
 * listening arrays are the global ones. */
struct inet_hash_tables {
	hash_list_head *est_chains; /* "TCP established" */
	unsigned est_mask;
	unsigned est_lock_mask;
	kmem_cache *bind_cache;
	bind_chain *bind_chains; /* "TCP bind": by port */
	kmem_cache *bind2_cache;
	bind_chain *bind2_chains; /* the second half: by (address, port) */
	unsigned bind_chain_count;
	unsigned listen_mask;
	listen_bucket *listen_buckets; /* "tcp_listen_portaddr_hash" */
	bool is_per_namespace;
};

/* A namespace's TIME-WAIT control: its live TIME-WAIT records plus one (a count that never
 * reaches 0 while the namespace lives), and the connection tables its lookups use (the
 * global ones, or private connection chains beside the shared listening and bind arrays). */
struct timewait_control {
	atomic_t count;
	inet_hash_tables *tables;
};

/* The per-namespace TCP state: settings and counters. */
struct tcp_net_state {
	int tcp_tw_reuse;
	int tcp_tw_reuse_delay;
	int tcp_timestamps;
	int tcp_window_scaling;
	int tcp_sack;
	int tcp_syn_retries;
	int tcp_synack_retries;
	int tcp_retries2;
	int tcp_fin_timeout;
	int tcp_keepalive_time;
	int tcp_keepalive_intvl;
	int tcp_keepalive_probes;
	int tcp_rfc1337;
	int tcp_early_demux;
	int tcp_moderate_rcvbuf;
	int tcp_rcvbuf_low_rtt;
	int tcp_migrate_req;
	int tcp_abort_on_overflow;
	int tcp_orphan_retries;
	int tcp_max_orphans;
	int tcp_reflect_tos;
	int tcp_tso_win_divisor; /* a large send waits for at most this share of the window */
	int tcp_tso_rtt_log;     /* the path RTT's scale in the large-send size */
	int tcp_min_tso_segs;
	int tcp_fwmark_accept; /* a child of a listener without a mark takes its SYN's */
	int tcp_dsack;
	int tcp_pingpong_thresh;
	int tcp_comp_sack_nr;
	int tcp_comp_sack_delay_ns;
	int tcp_comp_sack_rtt_percent;
	int tcp_backlog_ack_defer;
	int tcp_max_reordering;
	int tcp_reordering;
	int tcp_frto;
	int tcp_recovery;
	int tcp_early_retrans;
	int tcp_retrans_collapse; /* a retransmission takes the short segments after it */
	int tcp_no_metrics_save;
	int tcp_fastopen;
	int tcp_thin_linear_timeouts;
	int tcp_notsent_lowat; /* bytes, as an unsigned value; all ones no limit */
	int tcp_syn_linear_timeouts;
	int tcp_rto_min_us;
	int tcp_rto_max_ms;
	int tcp_max_tw_buckets;
	/* The most requests a listener keeps waiting for their final ACK. */
	int tcp_max_syn_backlog;
	int tcp_limit_output_bytes;
	int tcp_autocorking;
	int tcp_slow_start_after_idle;
	int tcp_pacing_ss_ratio; /* percent */
	int tcp_pacing_ca_ratio; /* percent */
	/* Path-MTU probing: off, on after a black hole, always on (0, 1, 2); the MSS a search
	 * starts from and the least one a black hole leaves; the least MSS sent at all; the
	 * bounds' distance (bytes) that ends a search and the seconds before the next one; the
	 * time-outs before a connection's route is doubted. */
	int tcp_mtu_probing;
	int tcp_base_mss;
	int tcp_mtu_probe_floor;
	int tcp_min_snd_mss;
	int tcp_probe_threshold;
	int tcp_probe_interval;
	int tcp_retries1;
	timewait_control tw_control;
	/* Chains a namespace created from this one gets (0: the global tables); the count of
	 * this namespace's chains, negated when it shares the global ones. */
	unsigned tcp_child_ehash_entries;
	int tcp_ehash_entries;
	/* Registered with their defaults; what they govern is not built in this system. */
	int tcp_unbuilt[40];
	int tcp_fastopen_blackhole_timeout; /* seconds, 0 no protection */
	u32 tfo_blackhole_count;
	unsigned long tfo_last_disable;
	struct tfo_key_context *tfo_keys;
	int tcp_no_ssthresh_metrics_save;
	int tcp_min_rtt_wlen; /* seconds */
	int tcp_ecn;
	int tcp_ecn_fallback;
	int tcp_ecn_option;
	int tcp_ecn_option_beacon;
	int tcp_shrink_window;     /* the offered right edge may move back (with a window shift) */
	int tcp_app_win;           /* the window's 1/2^n kept for the application, 0 none */
	int tcp_invalid_ratelimit; /* jiffies */
	int tcp_challenge_ack_limit; /* challenge ACKs a second, 2147483647 no limit */
	int tcp_stdurg;              /* the urgent pointer points at the urgent byte itself */
	u32 challenge_second;
	u32 challenge_tokens;
	int tcp_wmem[3];
	int tcp_rmem[3];
	u32 ext[TCPEXT_COUNT];
	u32 mib[TCPSTAT_COUNT];
	int current_estab;
	const tcp_congestion_algorithm *ca_default;
	net_namespace *net;
	net_sysctl_registration *sysctl;
	sysctl_table_entry *sysctl_table;
};

extern "C" {
extern proto tcp_proto;
extern const socket_family_ops inet_stream_operations;

tcp_net_state *tcp_net(const net_namespace *net);
static inline void tcp_ext_count(net_namespace *net, tcp_ext_counter c)
{
	__atomic_fetch_add(&tcp_net(net)->ext[c], 1u, __ATOMIC_RELAXED);
}
static inline void tcp_ext_add(net_namespace *net, tcp_ext_counter c, u32 n)
{
	__atomic_fetch_add(&tcp_net(net)->ext[c], n, __ATOMIC_RELAXED);
}
static inline void tcp_count(net_namespace *net, tcp_counter c, u32 n = 1)
{
	__atomic_fetch_add(&tcp_net(net)->mib[c], n, __ATOMIC_RELAXED);
}
/* A SYN or final ACK a listener drops: its own drop count and "ListenDrops". */
static inline void tcp_listen_drop(sock *listener)
{
	sock_drops_inc(listener);
	tcp_ext_count(sock_net(listener), TCPEXT_LISTEN_DROPS);
}
/* The millisecond clock of timestamps and time stamps of segments. */
static inline u32 tcp_clock_ms(void)
{
	return u32(jiffies);
}
/* The timestamp clock of a connection or request: the low 32 bits of the microsecond clock
 * with microsecond timestamps, else the millisecond clock. */
static inline u32 tcp_ts_clock(bool usec)
{
	return usec ? u32(ktime_get_mono_fast_ns() / 1000) : tcp_clock_ms();
}
static inline u32 tcp_timestamp_clock(const tcp_sock *tp)
{
	return tcp_ts_clock(tp->usec_timestamps);
}

/* The connection tables (inet_hashtables.cc). */
void inet_hash_tables_setup(void);
/* The global tables' connection chains; those of the tables net uses. */
unsigned inet_established_chains(void);
unsigned inet_namespace_chains(const net_namespace *net);
/* The global tables; a copy of them with private connection chains (chains rounded up to a
 * power of two), or none when it cannot be allocated; its release. */
inet_hash_tables *inet_global_tables(void);
inet_hash_tables *inet_tables_create_per_namespace(const inet_hash_tables *global, unsigned chains);
void inet_tables_free_per_namespace(inet_hash_tables *t);
bool inet_tables_are_private(const inet_hash_tables *t);
unsigned inet_bind_chain_count(void);
/* Bind-time port allocation (port 0: any free port): 0 or -EADDRINUSE. */
[[nodiscard]] int inet_csk_get_port(sock *sk, u16 port);
void inet_port_release(sock *sk);
[[nodiscard]] int inet_port_inherit(sock *listener, sock *child);
/* Moves sk to the (address, port) bucket of a new source address (4 bytes for
 * SOCK_FAMILY_INET, 16 for SOCK_FAMILY_INET6): 0 or -ENOMEM. */
[[nodiscard]] int inet_bind2_update_source(sock *sk, const void *addr, u16 family);
/* Back to the wildcard address unless bind() locked the address. */
void inet_bind2_reset_source(sock *sk);
/* Records port and both buckets in sk and adds it to b2's owners. */
void inet_port_attach(sock *sk, bind_bucket *b, bind2_bucket *b2, u16 port);
/* Whether two sockets on one port conflict (relax: SO_REUSEADDR may share; share_allowed:
 * SO_REUSEPORT may share, an explicit port). */
bool inet_sock_pair_conflict(const sock *sk, const sock *other, kuid_t uid, bool relax,
			     bool group_usable, bool share_allowed);
/* Whether the local addresses of two sockets are equal (match_wildcard: a wildcard equals
 * any address). */
bool inet_local_addr_equal(const sock *sk, const sock *other, bool match_wildcard);
/* Connect-time port selection: 0, -EADDRNOTAVAIL, -ENOMEM or -EINVAL; sk ends in the
 * connection table with its port. The engine takes the port offset and the connection hash
 * for port 0. */
[[nodiscard]] int inet_connect_port_select(sock *sk);
[[nodiscard]] int inet_connect_port_engine(sock *sk, u64 port_offset, u32 hash0);
/* The IPv4 uniqueness check of sk's four-tuple on port (hash: of the tuple with that port):
 * 0 or -EADDRNOTAVAIL. The locked form hashes sk and takes over a TIME-WAIT holder that
 * tcp_tw_takeover_allowed lets it, returned in *tw (or released at once without tw). */
[[nodiscard]] int inet_established_unique_check(sock *sk, u16 port, sock **tw, bool lock_free,
						u32 hash);
/* Whether sk may take over TIME-WAIT entry tw (tw_out: the port was searched); sets the new
 * initial sequence and takes a reference on tw when it may. */
bool tcp_tw_takeover_allowed(sock *sk, sock *tw, sock **tw_out);
int inet_hash_socket(sock *sk);
void inet_unhash_socket(sock *sk);
/* Inserts sk into its connection chain, in old's place when old is given (false when old had
 * left it) or, with duplicate, not beside an equal tuple (false and *duplicate set). The
 * _or_drop form destroys sk when it was not inserted. */
bool inet_established_insert(sock *sk, sock *old, bool *duplicate);
bool inet_established_insert_or_drop(sock *sk, sock *old, bool *duplicate);
/* Drops a reference of a full or TIME-WAIT table entry. */
void inet_sock_generic_put(sock *sk);
/* The best-scoring listener of (laddr, lport), then of (0, lport), with a reference, or none. */
sock *inet_find_listener(net_namespace *net, be32 raddr, be16 rport, be32 laddr, be16 lport,
			 int dif, int sdif);
[[nodiscard]] int inet_sock_bind_address(sock *sk, const void *addr, int len);
/* /proc/net/tcp: the namespace's IPv4 listeners, then its connections. */
int tcp4_proc_show(seq_file *seq, void *);

/* Connection hashes keyed by the boot-time secrets. */
u32 net_seq_hash_ipv4(be32 saddr, be32 daddr, be16 sport, be16 dport);
u64 net_port_hash_ipv4(be32 saddr, be32 daddr, be16 dport);
u32 net_seq_hash_ipv6(const void *saddr, const void *daddr, be16 sport, be16 dport);
u64 net_port_hash_ipv6(const void *saddr, const void *daddr, be16 dport);
/* The walks IPv6 lookups make over the same tables: the first connection of hash's chain
 * that match accepts, or the listener of port in the listening bucket of portaddr_hash with
 * the best score above 0 (with a reference, or none). */
sock *inet_established_find(const net_namespace *net, u32 hash,
			    bool (*match)(const sock *sk, const void *key), const void *key);
sock *inet_listener_find(net_namespace *net, u16 port, u32 portaddr_hash,
			 int (*score)(const sock *sk, const void *key), const void *key);
/* The listening bucket keys: of an IPv4 address (0 the wildcard) and port, and of an IPv6
 * address (16 bytes; :: and IPv4-mapped ones as their IPv4 word) and port. */
u32 inet_portaddr_hash(const net_namespace *net, be32 addr, u16 port);
u32 inet6_portaddr_hash(const net_namespace *net, const void *addr, u16 port);
/* Calls show for each of the namespace's listeners, then each connection, under the locks. */
void inet_tables_for_each(net_namespace *net, void (*show)(sock *sk, void *arg), void *arg);
/* TIME-WAIT records in the tables: tw takes sk's place in its chain and joins its port's
 * owners (three references: chain, port, timer); unlinking leaves both (idempotent), dropping
 * their references; the purge ends every record of a namespace. */
void inet_tw_hashdance(tw_sock *tw, sock *sk);
void inet_tw_unlink(tw_sock *tw);
/* A TIME-WAIT record leaves its port buckets (their release rules applied) and drops the
 * ports' reference. */
void inet_tw_unbind(tw_sock *tw, inet_hash_tables *tables);
void inet_tw_purge(net_namespace *net);

/* TIME-WAIT records (tcp_timewait.cc). */
enum tcp_tw_verdict {
	TCP_TW_DONE = 0,
	TCP_TW_RST = 1,
	TCP_TW_ACK = 2,
	TCP_TW_SYN = 3,
	TCP_TW_OOW_ACK = 4,
};
void tcp_timewait_setup(void);
/* A record copied from the closing socket sk, or none (limit reached, no memory). */
tw_sock *inet_tw_alloc(sock *sk, int substate);
void inet_tw_schedule(tw_sock *tw, u32 timeout);
void inet_tw_reschedule(tw_sock *tw, u32 timeout);
/* Ends tw if its timer was still pending, then drops the caller's reference. */
void inet_tw_deschedule_put(tw_sock *tw);
void inet_tw_put(tw_sock *tw);
/* What a segment (th, TCP header not pulled) does to tw; isn gets the sequence a new
 * connection takes over the four-tuple with (TCP_TW_SYN). */
tcp_tw_verdict tcp_timewait_process(tw_sock *tw, skbuff *skb, const tcp_header *th, u32 *isn);
/* The ACK a TIME-WAIT record answers skb with (its sequence, window and timestamps). */
void tcp_tw_send_ack(tw_sock *tw, skbuff *skb);
/* A stateless ACK over IPv4 answering in, from TCP's control socket: the timestamp option
 * goes with it when tsecr is not 0. */
void tcp4_send_ack(net_namespace *net, skbuff *in, u32 seq, u32 ack, u32 win, u32 tsval, u32 tsecr,
		   int oif, u8 tos, u32 txhash, u32 mark, u32 priority);
/* The stateless ACK answering in in its own family (IPv4 or IPv6). */
void tcp_stateless_ack(net_namespace *net, skbuff *in, u32 seq, u32 ack, u32 win, u32 tsval,
		       u32 tsecr, int oif, u8 tos, u32 txhash, u32 mark, u32 priority);
/* A segment the receive path found a TIME-WAIT record for (its reference consumed). */
int tcp_timewait_receive(sock *sk, skbuff *skb);
/* Namespace teardown: the namespace's TIME-WAIT records go. */
void tcp_tw_purge_namespaces(net_namespace *net);
/* The TCP teardown of namespaces going away together (linked through their cleanup
 * links): TIME-WAIT records purged, private chains freed after one grace period. */
void tcp_namespace_exit_batch(list_head *net_exit_list);
/* The connection hash of a four-tuple without the local port (IPv6: net/ipv6). */
u32 inet6_established_hash(const net_namespace *net, const void *laddr, u16 lport,
			   const void *faddr, be16 fport);
/* The fields of a /proc/net/tcp-style line the address columns do not hold. */
struct tcp_proc_fields {
	u32 tx_queue, rx_queue;
	unsigned timer;
	unsigned long when;
	unsigned retransmits;
	unsigned uid;
	int probes;
	unsigned long long ino;
	int refs;
	const void *address;
	unsigned long rto, ato;
	unsigned quick;
	u32 cwnd;
	int ssthresh;
};
void tcp_proc_fields_of(const sock *sk, bool show_address, tcp_proc_fields *f);

/* Sockets (tcp.cc). */
void tcp_socket_init(sock *sk);
/* In-kernel readers: in-order data from the read sequence handed to an actor, which takes
 * (offset, length) of a buffer and returns the bytes used (0 or an error stops), until the
 * descriptor's count is used up; the bytes read, or the actor's first error. */
struct tcp_read_descriptor {
	size_t count;
	void *arg;
	int error;
};
using tcp_read_actor = int (*)(tcp_read_descriptor *d, skbuff *skb, u32 off, u32 len);
int tcp_read_to_actor(sock *sk, tcp_read_descriptor *d, tcp_read_actor actor);
/* In-kernel readers of whole buffers: each queued buffer leaves the receive queue for the actor,
 * which owns it from then on and returns the bytes it used (negative stops); a FIN buffer is the
 * last. The bytes used, or the actor's error when it failed first; -ENOTCONN on a listener. */
using tcp_buffer_actor = int (*)(sock *sk, skbuff *skb);
int tcp_read_buffers(sock *sk, tcp_buffer_actor actor);
void tcp_change_state(sock *sk, int state);
void tcp_finish_connection(sock *sk);
void tcp_in_abort(sock *sk, int err);
/* An acceptable RST: an embryonic connection goes quietly, any other with its error. */
void tcp_in_reset(sock *sk, skbuff *skb);
/* After the handshake (a passive Fast Open child: at its creation): recovery state, metrics,
 * congestion control and buffer sizes. */
void tcp_in_init_transfer(sock *sk);
/* Forced destruction (a diagnostic request's): a request or TIME-WAIT record is dropped; a
 * connection is reset when its state needs it and ends with err; a listener stops listening.
 * 0, or -ENOENT for a socket already closed. The caller's reference stays its own. */
[[nodiscard]] int tcp_abort_socket(sock *sk, int err);
void tcp_wake_writers(sock *sk);
void tcp_run_deferred(sock *sk);
/* A closing connection becomes a TIME-WAIT record in substate (TIME-WAIT, or FIN-WAIT-2 for
 * timeout jiffies), or is closed at once when none can be made; the socket ends either way. */
void tcp_enter_time_wait(sock *sk, int substate, u32 timeout);
/* The next child of listener sk's accept queue (waiting unless non-blocking), or none with
 * the error in args. */
sock *inet_conn_accept(sock *sk, sock_accept_args *args);
/* A listener stops: its accept queue's children move to another listener of its group
 * ("tcp_migrate_req") or are reset. */
void inet_listen_stop(sock *listener);
constexpr u32 TCP_TIMEWAIT_LEN = 60 * HZ;
/* How long an orphan waits in FIN-WAIT-2: TCP_LINGER2 or "tcp_fin_timeout", at least 3.5 RTO. */
u32 tcp_fin_time(const sock *sk);
/* The saved SYN (TCP_SAVE_SYN) of a child: freed once read or at the end. */
void tcp_saved_syn_free(sock *sk);

/* Output (tcp_output.cc). */
/* The route key of a segment from saddr to daddr (the socket's device, mark and TOS, if any). */
u32 tcp_mss_for_mtu(const sock *sk, u32 mtu);
void tcp_resync_mss(sock *sk, u32 pmtu);
u32 tcp_choose_window(sock *sk);
/* The first receive window of a connection for space bytes of buffer window and segments of
 * mss, at most init_segs of them (0: no limit); the window clamp (0: none) comes back within
 * what the shift can offer, the shift for the largest buffer when scaling is allowed. */
void tcp_initial_window(sock *sk, u32 space, u32 mss, u32 *rcv_wnd, u32 *clamp, bool scaling,
			u8 *rcv_wscale, u32 init_segs);
/* Sends a copy of skb (the queued buffer stays for a retransmission) with its flags and
 * flags_extra, acknowledging ack: 0 or a negative error. tcp_transmit acknowledges RCV.NXT. */
[[nodiscard]] int tcp_transmit_segment(sock *sk, skbuff *skb, u32 flags_extra, u32 ack);
[[nodiscard]] int tcp_transmit(sock *sk, skbuff *skb, u32 flags_extra);
/* Whether Nagle's rule holds back skb, shorter than mss: corked, or with Nagle on while the
 * last short segment sent is unacknowledged. */
bool tcp_nagle_holds(const sock *sk, const skbuff *skb, u32 mss, u8 nagle);
/* Bookkeeping after the send head skb went: SND.NXT, segments out, the timers. */
void tcp_new_data_sent(sock *sk, skbuff *skb);
/* How a push treats Nagle: off (TCP_NODELAY), corked (TCP_CORK), or pushed regardless. */
constexpr u8 TCP_NAGLE_OFF = 0x1, TCP_NAGLE_CORK = 0x2, TCP_NAGLE_PUSH = 0x4;
/* Push-one modes of the flush: everything the windows allow, one buffer, or one buffer even
 * without congestion-window room. */
constexpr u8 TCP_PUSH_ALL = 0, TCP_PUSH_ONE = 1, TCP_PUSH_ONE_FORCED = 2;
/* Sends what the windows, Nagle and the host-queue limit let go from the send head, in
 * segments of mss: true when nothing could be sent although data is queued and nothing is in
 * flight. */
bool tcp_write_queue_flush(sock *sk, u32 mss, u8 nagle, u8 push_one);
/* The segments one large send may carry at mss: a pacing interval's bytes (more on a short
 * path), at least the congestion control's or "tcp_min_tso_segs"'s minimum, at most the
 * device's count. */
u32 tcp_tso_autosize_segs(const sock *sk, u32 mss);
/* The segments skb stands for at mss, recorded in its control block when more than one. */
u32 tcp_set_seg_count(skbuff *skb, u32 mss);
/* Flushes, and arms the zero-window probe when nothing could leave with nothing in flight. */
void tcp_push_pending(sock *sk, u32 mss, u8 nagle);
/* tcp_push_pending with the current MSS and the socket's Nagle mode. */
void tcp_flush_pending(sock *sk);
/* Sends exactly the send head (at least mss long), Nagle aside. */
void tcp_push_one_segment(sock *sk, u32 mss);
/* The MSS of the next segment: the cached one for the route's MTU, less what SACK blocks and
 * the Accurate ECN option take beyond the usual header. */
u32 tcp_effective_mss(sock *sk);
/* The sequence number of a pure ACK or RST: SND.NXT, or the end of a window the peer shrank
 * below it. */
u32 tcp_acceptable_send_seq(const sock *sk);
/* Send-limit states: none, busy (data queued or in flight), the peer's receive window, the
 * send buffer. Their times are reported by TCP_INFO. */
constexpr u8 TCP_LIMIT_NONE = 0, TCP_LIMIT_BUSY = 1, TCP_LIMIT_RWND = 2, TCP_LIMIT_SNDBUF = 3;
void tcp_limit_state_set(sock *sk, u8 state);
/* The slow-start threshold kept when the window restarts: the current one during a reduction,
 * else at least three quarters of the window. */
u32 tcp_ssthresh_for_restart(const sock *sk);
/* After idle jiffies with nothing in flight: the window halved once per RTO of idle time, down
 * to the route's initial window at most. */
void tcp_cwnd_restart_after_idle(sock *sk, u32 idle);
/* Whether the window is what limits sending, so that it may grow: in slow start while it is
 * less than twice the largest recent flight, else as the write loop last measured. */
static inline bool tcp_is_cwnd_limited(const sock *sk)
{
	const tcp_sock *tp = reinterpret_cast<const tcp_sock *>(sk);
	if (tp->cwnd < tp->ssthresh)
		return tp->cwnd < 2 * tp->inflight_max;
	return tp->cwnd_limited;
}
void tcp_limit_state_start(sock *sk, u8 state);
void tcp_limit_state_stop(sock *sk, u8 state);
/* Receive coalescing (tcp_offload.cc): whether the network headers before th and th2 (distance
 * bytes back) let the segments merge (0) or not; the held packet of th's connection; the shared
 * core, from a packet whose coalescing offset is at its TCP header (the header pulled, then
 * tcp_coalesce_receive) and with th; the TCP part of a merged packet's completion. */
int ip_coalesce_flush_check(const tcp_header *th, const tcp_header *th2, skbuff *p, u32 distance,
			    bool inner);
skbuff *tcp_coalesce_lookup(list_head *head, const tcp_header *th);
skbuff *tcp_coalesce_pull(list_head *head, skbuff *skb);
skbuff *tcp_coalesce_receive(list_head *head, skbuff *skb, tcp_header *th);
void tcp_coalesce_complete(skbuff *skb);
skbuff *tcp4_coalesce_receive(list_head *head, skbuff *skb);
int tcp4_coalesce_complete(skbuff *skb, int thoff);
/* The host-queue limit: whether this socket's data in the host's queues (its write allocation)
 * is above what skb's transmission may add to, the limit shifted left by factor; sets the
 * throttled bit when it is. */
bool tcp_small_queue_full(sock *sk, const skbuff *skb, u32 factor);
/* The free callback of a transmitted segment: returns its memory and resumes a throttled
 * socket's transmission from the deferred-transmit list. */
void tcp_transmit_done(skbuff *skb);
/* Resumes transmission now, or at the lock's release when a process owns the socket. */
void tcp_deferred_transmit(sock *sk);
void tcp_resume_transmit(sock *sk);
/* The pacing rate after an ACK, from cwnd (or what is in flight) and the smoothed RTT. */
void tcp_in_update_pacing_rate(sock *sk);
/* The MTU of a segment with mss payload bytes and the connection's usual options. */
u32 tcp_mtu_for_mss(const sock *sk, u32 mss);
/* A new search for the path MTU: its bounds from the peer's MSS and "tcp_base_mss". */
void tcp_mtu_probe_init(sock *sk);
/* The flush's probe: 1 sent, 0 the flush waits, -1 none (the flush goes on). */
int tcp_mtu_probe(sock *sk);
/* An ACK reached the end of the probe out: the path carries its size. */
void tcp_mtu_probe_success(sock *sk);
/* The probe out was lost: the path does not carry its size. */
void tcp_mtu_probe_failed(sock *sk);
/* Repeated time-outs: a path that drops large segments gets probing, or a lower floor. */
void tcp_mtu_blackhole_step(sock *sk);
/* After a data segment of payload bytes left at prior_departure: the next departure moves
 * on by the payload's time at the pacing rate (a socket that paces, past its first ten). */
void tcp_pacing_advance(sock *sk, u32 payload, u64 prior_departure);
/* The queue selections of TCP_REPAIR_QUEUE. */
constexpr u8 TCP_NO_QUEUE = 0, TCP_RECV_QUEUE = 1, TCP_SEND_QUEUE = 2;
/* A write in repair mode to the receive queue: the bytes become received data at RCV.NXT;
 * the count, or -ENOMEM without receive memory, -EFAULT. */
int tcp_in_repair_queue(sock *sk, sock_message *m, size_t len);
/* Reads the monotonic clock into the socket's clock_ns and clock_us. */
void tcp_clock_refresh(sock *sk);
/* A socket that paces itself and whose next departure is still ahead: arms the pacing timer
 * (unless armed) and says wait. Compares with the clock as last refreshed. */
bool tcp_pacing_wait(sock *sk);
/* The time until the next departure in jiffies (0 when due): what timers add. */
u32 tcp_pacing_delay(const sock *sk);
/* The pacing timer's callback: resumes transmission. */
int tcp_pacing_timer_fired(hrtimer *t);
void tcp_emit_ack(sock *sk);
/* A pure ACK acknowledging ack (nothing in CLOSE); without memory for it the delayed-ACK
 * timer tries again. */
void tcp_emit_ack_seq(sock *sk, u32 ack);
void tcp_queue_fin(sock *sk);
void tcp_send_reset(sock *sk);
[[nodiscard]] int tcp_active_open(sock *sk);
[[nodiscard]] int tcp_send_synack(sock *sk);
void tcp_retransmit_head(sock *sk);
/* Sends skb of the retransmit queue again, at most segs segments of the current MSS from SND.UNA
 * on and within the peer's window (only the first unacknowledged byte may probe beyond it): 0,
 * -EBUSY while its last transmission is still in the host's queues, -EAGAIN outside the window,
 * or another negative error. tcp_retransmit also marks it retransmitted and counts it. */
int tcp_retransmit_one(sock *sk, skbuff *skb, u32 segs);
int tcp_retransmit(sock *sk, skbuff *skb, u32 segs);
/* Whether the copy of skb last handed to the device is still in the host's queues; when it is,
 * the socket is marked throttled so that its release resumes transmission ("TCPSpuriousRtx
 * HostQueues" counts the retransmissions it holds back). */
bool tcp_still_in_host_queue(sock *sk, const skbuff *skb);
/* Drops the first len bytes of a sent buffer the peer acknowledged: seq moves on, an aggregate
 * keeps its segment size and the whole segments gone leave the counts; 0 or -ENOMEM. */
[[nodiscard]] int tcp_trim_acked_head(sock *sk, skbuff *skb, u32 len);
/* The pass over the lost segments of a recovery: each goes again while cwnd, pacing and the
 * host's queues allow, from where the last pass stopped (tcp_output.cc). */
void tcp_retransmit_lost(sock *sk);
/* After the MSS shrank: the sent segments that no longer fit are split and sent again. */
void tcp_in_simple_retransmit(sock *sk);
/* A reset answering skb, built without a socket; opt (or none) are its received IPv4 options,
 * echoed in the reset. */
void tcp4_send_reset(net_namespace *net, skbuff *skb, const ipv4_options *opt = nullptr);
/* A window or keepalive probe: the send head when the window lets some of it go, else an
 * old-sequence ACK (after an urgent-pointer probe) counted in counter. < 0 error, 0 sent. */
int tcp_probe_or_send(sock *sk, tcp_ext_counter counter);
/* Leaving repair mode in ESTABLISHED: one old-sequence probe learns the peer's window. */
void tcp_repair_window_probe(sock *sk);
/* The connection's counts after msg, logged once per boot (an accounting slip). */
void tcp_warn_state(const sock *sk, const char *msg);
/* Arms the tail-loss probe when it applies: whether it did. */
bool tcp_loss_probe_arm(sock *sk);
/* The tail-loss probe timer fired: new data, or the last segment again. */
void tcp_loss_probe_send(sock *sk);
/* What a segment's options carry, planned before the header is written: MSS (0 none),
 * timestamps, SACK-permitted, window scale, SACK blocks, the Accurate ECN option's fields
 * (-1 none; fixed: the SYN-ACK's counts), the Fast Open cookie (none). */
struct tcp_option_plan {
	u16 mss;
	bool ts, sack_perm, ws;
	u8 wscale;
	u32 tsval, tsecr;
	u32 sack_blocks;
	int accecn_fields;
	bool accecn_fixed;
	const tfo_cookie *tfo;
};
/* The option planners: each fills the plan and gives the option bytes. A SYN (or SYN-ACK) from
 * a socket; a request's SYN-ACK (cookie: the Fast Open cookie to return, or none); an
 * established segment (skb: its buffer, none to size the MSS). */
u32 tcp_plan_syn_options(sock *sk, const skbuff *skb, tcp_option_plan *p);
u32 tcp_plan_synack_options(const sock *listener, request_sock *req, const tfo_cookie *cookie,
			    tcp_option_plan *p);
u32 tcp_plan_established_options(sock *sk, const skbuff *skb, tcp_option_plan *p);
/* The MSS a route advertises: its metric, else its kind's default; at least 88. */
u32 tcp_route_advmss(const dst *d);
/* The Accurate ECN option fitted into room with at least required fields: the bytes it adds
 * (0: not planned); SACK blocks beyond 2 may give way. */
u32 tcp_fit_accecn_option(tcp_option_plan *p, u32 required, u32 room);
/* Option writer: the planned options into out (sk: the sending socket, none for a request). */
void tcp_emit_options(u8 *out, sock *sk, const tcp_option_plan &p);
/* Option parser: opts of the header th, by the namespace's settings; established: the segment
 * belongs to a connection (a SYN's options count only outside one). */
void tcp_parse_options(net_namespace *net, const tcp_header *th, tcp_parsed_options *opts,
		       bool established);
void tcp_purge_queues(sock *sk);

/* Timers (tcp_timer.cc). */
/* The connection's three timers (retransmission, delayed ACK, keepalive) with their handlers,
 * nothing pending; and all three stopped. TCP's own set-up and stop add its compressed-ACK and
 * pacing timers. */
void inet_conn_init_timers(sock *sk, void (*retransmit)(timer_list *), void (*delack)(timer_list *),
			   void (*keepalive)(timer_list *));
void inet_conn_clear_timers(sock *sk);
void tcp_timers_setup(sock *sk);
void tcp_timers_stop(sock *sk);
void tcp_arm_transmit_timer(sock *sk, u8 kind, u32 when);
void tcp_cancel_retransmit(sock *sk);
void tcp_delay_ack(sock *sk);
/* An ACK found no memory: scheduled again after 200 ms, doubling per failure up to the
 * maximum RTO. */
void tcp_delay_ack_after_failure(sock *sk);
void tcp_arm_compressed_ack(sock *sk);
void tcp_cancel_compressed_ack(sock *sk);
void tcp_ack_compress_fired(sock *sk);
void tcp_keepalive_arm(sock *sk, u32 when);
/* How long the connection has been idle (jiffies): since the last data received or the
 * last ACK, whichever came later. */
u32 tcp_keepalive_idle_time(const sock *sk);
void tcp_cancel_keepalive(sock *sk);
void tcp_transmit_timer_expired(sock *sk);
void tcp_retransmission_timeout(sock *sk);
void tcp_probe_zero_window(sock *sk);
void tcp_delayed_ack_expired(sock *sk);
void tcp_keepalive_fired(sock *sk);
void tcp_keepalive_toggle(sock *sk, int on);
/* An RTT sample of an ACK (ms; millisecond timestamps): the minimum filter (unless the ACK may
 * have been delayed and the sample is above the minimum), the estimator (sample in µs: SRTT,
 * the deviation, RTTVAR with its per-round decay) and RTO. */
void tcp_in_ack_update_rtt(sock *sk, u32 rtt_ms, bool possibly_delayed);
void tcp_in_rtt_estimator(sock *sk, s32 m);
void tcp_in_set_rto(sock *sk);
/* Whether the retransmissions since the episode began ran past `boundary` back-offs (or the
 * user timeout in ms, when not 0) at now_us. */
bool tcp_retries_expired(const sock *sk, u32 boundary, u32 timeout_ms, u64 now_us);
/* The retransmission timer's pieces: whether the time-outs ended the connection (it is gone
 * when so), the count of one more, the time to the next (never past the user timeout), the
 * closed-window give-up after elapsed_ms, the RTO's floor (a route's locked minimum, else the
 * socket's), and negative advice to the cached route. */
bool tcp_timeout_verdict(sock *sk, u64 now_us);
void tcp_count_timeout(sock *sk);
u32 tcp_user_timeout_cap(const sock *sk, u64 now_us);
bool tcp_zero_window_timed_out(const sock *sk, u32 elapsed_ms);
u32 tcp_effective_min_rto(const sock *sk);
/* The same in µs, as the RTT estimator's floor for the deviation. */
u32 tcp_in_rto_min_us(const sock *sk);
/* A probe timer's delay cut so that it fires by the user timeout (at least 2 jiffies). */
u32 tcp_probe_delay_user_cap(const sock *sk, u32 delay);
/* The wait before the next probe of data that cannot leave: max(RTO, 200 ms), doubled per
 * back-off (at most ten times), never above the maximum RTO. */
constexpr u32 TCP_PROBE_INTERVAL_MIN = HZ / 5;
u32 tcp_probe_interval(const sock *sk);
void tcp_route_negative_hint(sock *sk);
/* Orphans: sockets closed by their users that still live. The limit tests read a copy of the
 * count refreshed every 100 ms ("tcp_max_orphans" of the socket's namespace is their limit). */
void tcp_orphan_count_add(int delta);
int tcp_orphans_seen(void);
/* Whether the orphans (shifted left by shift) exceed their limit, or TCP memory is exhausted
 * while sk holds send buffers; each reported, rate-limited. */
bool tcp_check_out_of_resources(sock *sk, int shift);
/* Whether the socket's namespace is being dismantled (no user holds it any more): an orphan
 * there ends without a reset. */
bool tcp_namespace_dismantling(const sock *sk);
/* Whether TCP is under memory pressure; the pages TCP's buffers hold. */
bool tcp_memory_pressed(void);
long tcp_memory_pages(void);
/* Enters and leaves memory pressure, counting the episodes and their milliseconds. */
void tcp_memory_pressure_enter(sock *sk);
void tcp_memory_pressure_leave(sock *sk);
/* Adds to the forward allocation, in whole pages, what bytes needs beyond it, unrefused. */
void tcp_forced_mem_charge(sock *sk, int bytes);
/* Whether bytes of send memory are in the forward allocation or could be added to it (in
 * whole pages, within the limits). */
[[nodiscard]] bool tcp_send_mem_schedule(sock *sk, int bytes);
/* Reserves send memory for copy bytes: the bytes that may be copied now (0: wait). */
[[nodiscard]] int tcp_send_mem_reserve(sock *sk, int copy);
/* A write-queue buffer's true size charged to (forced) or returned from the queued bytes and
 * the forward allocation; the free also gives whole unused pages back. */
void tcp_charge_queued(sock *sk, skbuff *skb);
void tcp_uncharge_queued(sock *sk, skbuff *skb);
void tcp_free_queued_buffer(sock *sk, skbuff *skb);
/* Before kernel memory joins a pure zero-copy buffer: the user pages' share of its true size,
 * charged only to the queued bytes so far, is charged to the forward allocation too and the
 * buffer is pure no more. 0, or -ENOMEM when that memory cannot be had. */
[[nodiscard]] int tcp_zerocopy_convert(sock *sk, skbuff *skb);
/* A new empty write-queue buffer with the header room, its true size reserved (by force when
 * force is set), or none (TCP then enters memory pressure). */
[[nodiscard]] skbuff *tcp_stream_alloc_buffer(sock *sk, gfp_mask gfp, bool force);
void tcp_queue_buffer(sock *sk, skbuff *skb);
/* The current MSS, and the size goal of a write-queue buffer in goal (flags: the send's). */
u32 tcp_size_goal_mss(sock *sk, u32 *goal, unsigned flags);
/* Under memory pressure the receive window grows by at most four segments at a time. */
void tcp_limit_window_growth(sock *sk);
/* TCP_WINDOW_CLAMP's rule: val (at least 1120; 0 only in CLOSE, clearing it) becomes the window
 * clamp, the growth threshold following it down, or up to the window already offered. */
[[nodiscard]] int tcp_clamp_receive_window(sock *sk, int val);
/* The memory limits from free buffer pages: tcp_mem in pages, the largest buffers in bytes. */
void tcp_memory_limits(unsigned long pages, long mem[3], int *wmem_max, int *rmem_max);
/* The congestion-control registry (tcp_cong.cc). */
[[nodiscard]] int ca_register(tcp_congestion_algorithm *ca);
const tcp_congestion_algorithm *ca_lookup(const char *name);
const tcp_congestion_algorithm *ca_lookup_load(const char *name);
const tcp_congestion_algorithm *ca_lookup_key(u32 key);
void ca_assign(sock *sk);
/* The algorithm the route's congestion-control metric names, taken by a connecting socket
 * (fixed when the route locks it): whether there was one. */
bool ca_route_init(sock *sk, const dst *d);
/* A child's algorithm: the route's, else the listener's chosen one, else the default. */
void tcp_child_choose_congestion(sock *child, const sock *listener, const dst *d);
void ca_start(sock *sk);
void ca_stop(sock *sk);
/* A socket's choice by name (load: an administrator's miss may load it): 0, -ENOENT, -EPERM
 * (restricted without CAP_NET_ADMIN, or fixed by the route). */
[[nodiscard]] int ca_select(sock *sk, const char *name, bool load, bool admin);
[[nodiscard]] int ca_default_set(net_namespace *net, const char *name);
void ca_default_get(net_namespace *net, char *buf);
void ca_signal(sock *sk, int event);
/* The names, separated by spaces (all, or only the non-restricted ones): the length. */
int ca_list_available(char *buf, size_t size);
int ca_list_allowed(char *buf, size_t size);
[[nodiscard]] int ca_allowed_set(const char *list);
u32 ca_slow_start(tcp_sock *tp, u32 acked);
void ca_additive_increase(tcp_sock *tp, u32 w, u32 acked);
void reno_cwnd_grow(sock *sk, u32 ack, u32 acked);
u32 reno_loss_threshold(sock *sk);
u32 reno_undo_window(sock *sk);
void ca_setup(void);
/* The first namespace's default: "cubic" when it registered, else "reno". */
const tcp_congestion_algorithm *ca_initial_default(void);
/* The upper-layer protocol registry (tcp_ulp.cc), empty in this system. */
constexpr u32 TCP_ULP_NAME_MAX = 16;
[[nodiscard]] int ulp_attach(sock *sk, const char *name);
void ulp_list_available(char *buf, size_t size);
/* At socket destruction: the attached protocol's release, and the slot emptied. */
void ulp_release(sock *sk);
/* The attached protocol's name, or none. */
const char *ulp_name(const sock *sk);
/* The "cubic" algorithm (tcp_cubic.cc): the integer cube root, and registration. */
u32 tcp_cubic_root(u64 a);
[[nodiscard]] int tcp_cubic_register(void);
u32 tcp_rto_now(const sock *sk);
/* The longest an ACK may be delayed: the delayed-ACK maximum, below the minimum RTO. */
u32 tcp_ack_delay_cap(const sock *sk);
u32 tcp_synack_retry_limit(sock *listener);

/* Input (tcp_input.cc). */
int tcp_in_state_machine(sock *sk, skbuff *skb);
void tcp_fin(sock *sk);
/* The receiver's estimate of the peer's MSS: grown by each data segment, first set after the
 * handshake. */
void tcp_in_measure_peer_mss(sock *sk, const skbuff *skb);
void tcp_in_init_peer_mss(sock *sk);
void tcp_in_data_event(sock *sk, skbuff *skb);
/* An in-order segment appended to the receive queue's tail buffer when it starts at its end,
 * the tail has no FIN and the two can share data: whether it was (then it may be freed;
 * *stolen says its head went to the tail). */
[[nodiscard]] bool tcp_in_try_coalesce(sock *sk, skbuff *tail, skbuff *skb, bool *stolen);
/* Receive-window growth: the window-sized free receive memory; the threshold the window may
 * grow to raised for a segment (in order, with adjust; out of order with SACK), and lowered
 * to limit (no lower than the window of unused reserved memory). */
constexpr u32 TCP_GROW_MIN_LEN = 128, TCP_SKB_OVERHEAD = 448;
/* Whether TCP's memory in use is below the first of its limits ("tcp_mem"). */
bool tcp_memory_below_first_limit(void);
u32 tcp_in_space(const sock *sk);
void tcp_in_grow_window(sock *sk, const skbuff *skb, bool adjust);
void tcp_in_adjust_wnd_threshold(sock *sk, u32 limit);
/* After an ACK: pending output pushed, and a writer waiting for room woken (its send buffer
 * expanded while the congestion window is not full). */
void tcp_in_push_and_check_space(sock *sk);
void tcp_in_ack_check(sock *sk, bool ofo_possible);
void tcp_in_ack_snd_check(sock *sk);
void tcp_in_incr_quickack(sock *sk, u32 max);
void tcp_in_enter_quickack(sock *sk, u32 max);
void tcp_in_send_dupack(sock *sk, skbuff *skb);
/* Whether a reply to an out-of-window segment is withheld (counted in counter): at most one
 * per "tcp_invalid_ratelimit"; data without SYN is never withheld. */
bool tcp_in_oow_rate_limited(sock *sk, const skbuff *skb, tcp_ext_counter counter);
/* An RFC 5961 challenge ACK under the per-socket and the namespace's limits. */
void tcp_in_send_challenge_ack(sock *sk);
void tcp_in_data_ready(sock *sk);
void tcp_in_compressed_ack_flush(sock *sk);
void tcp_in_fast_path_on(sock *sk, u32 window);
void tcp_in_fast_path_check(sock *sk);
/* ECN on input. Classic: CE on data asks the sender for CWR; CWR ends the echo. Accurate:
 * the receiver's counters, the handshake's negotiation and validation, and the sender's count
 * of new CE-marked deliveries from the peer's ACE field and option (tcp_ecn.cc). */
void tcp_in_ecn_check_ce(sock *sk, const skbuff *skb);
void tcp_in_ecn_accept_cwr(sock *sk, const skbuff *skb);
/* A SYN crossing ours (simultaneous open): its ACE field decides between the modes we
 * offered; classic ECN needs its ECE and CWR. */
void tcp_in_ecn_simultaneous_syn(sock *sk, const skbuff *skb);
/* An in-window SYN of an Accurate ECN connection: its codepoint is reflected by the challenge
 * ACK, and its option state taken when none was seen (one option demanded). */
void tcp_in_accecn_syn_challenge(sock *sk, const skbuff *skb, const tcp_header *th,
				 const tcp_parsed_options *opts);
static inline bool tcp_ecn_classic(const tcp_sock *tp)
{
	return (tp->ecn_state & TCP_ECN_MODE_MASK) == TCP_ECN_OK;
}
static inline bool tcp_ecn_accurate(const tcp_sock *tp)
{
	return (tp->ecn_state & TCP_ECN_MODE_MASK) == TCP_ECN_MODE_ACCECN;
}
static inline u8 tcp_ace_of(u16 flags)
{
	return u8(((flags & TCPHDR_AE) ? 4 : 0) | ((flags & TCPHDR_CWR) ? 2 : 0) |
		  ((flags & TCPHDR_ECE) ? 1 : 0));
}
/* The AE, CWR and ECE flags that carry a 3-bit ACE value. */
static inline u16 tcp_ace_flags(u8 ace)
{
	return u16(((ace & 4) ? TCPHDR_AE : 0) | ((ace & 2) ? TCPHDR_CWR : 0) |
		   ((ace & 1) ? TCPHDR_ECE : 0));
}
/* The ACE value reflecting the codepoint a SYN or SYN-ACK arrived with. */
u8 tcp_accecn_reflect_ace(u8 codepoint);
void tcp_in_ecn_counters(sock *sk, const skbuff *skb, u32 payload);
void tcp_in_ecn_synack(sock *sk, const skbuff *skb, const tcp_header *th, u8 dsfield,
		       const tcp_parsed_options *opts);
void tcp_in_ecn_third_ack(sock *sk, const skbuff *skb, u8 sent, bool sack_blocks);
[[nodiscard]] bool tcp_in_accecn_validate_syn(sock *sk, u8 ace, u8 sent);
/* The new CE-marked deliveries this ACK reports (0 none); *flags may gain ACKF_* bits. */
u32 tcp_in_accecn_process(sock *sk, const skbuff *skb, const tcp_header *th,
			  const tcp_parsed_options *opts, u32 delivered, u32 delivered_bytes,
			  u32 *flags, bool fast);
/* Software segmentation of a large TCP packet (tcp_offload.cc): the segments, none when the
 * device cuts it, or an error; and the registration for protocol 6 with IPv4. */
[[nodiscard]] skbuff *tcp_offload_segment(skbuff *skb, netdev_features features);
[[nodiscard]] skbuff *tcp4_offload_segment(skbuff *skb, netdev_features features);
int tcp_ipv4_offload_start(void);
/* The connection's cached input route: taken from a received segment, and dropped. */
void tcp_rx_dst_cache(sock *sk, dst *d, int ifindex);
/* An IPv4 packet's route and receiving device cached in its connection. */
void inet_rx_route_store(sock *sk, skbuff *skb);
/* Receive-buffer auto-tuning (tcp_input.cc): the receiver's RTT from data (with or without a
 * timestamp echo), the reader's rate per RTT after a read, the buffer grown to it, and the
 * measurement started when the connection is established. */
void tcp_in_rcv_rtt_sample(sock *sk);
void tcp_in_rcv_rtt_sample_ts(sock *sk, const skbuff *skb);
void tcp_in_rcv_space_adjust(sock *sk);
void tcp_in_rcvbuf_grow(sock *sk, u32 space);
void tcp_in_init_buffer_space(sock *sk);
void tcp_in_sndbuf_expand(sock *sk);
/* TCP_TX_DELAY (tcp.cc): the system-wide switch its first use turns on, and the setter. */
extern static_key_false tcp_tx_delay_enabled;
void tcp_set_tx_delay(sock *sk, u32 us);
void tcp_rx_dst_reset(sock *sk);
/* A listener's decision on a SYN: Accurate ECN offered and taken. */
[[nodiscard]] bool tcp_accecn_syn_requested(sock *listener, u16 syn_flags);

/* An acceptable ACK ends the RTO recovery in progress: its time joins the finished ones'. */
static inline void tcp_rto_recovery_end(tcp_sock *tp)
{
	if (tp->rto_recovery_start) {
		tp->rto_recovery_time += tcp_clock_ms() - tp->rto_recovery_start;
		tp->rto_recovery_start = 0;
	}
}

/* Option setters for users inside the kernel (tcp.cc). The first three take the socket lock;
 * the others write one field each and take none. */
void tcp_sock_set_nodelay(sock *sk);
void tcp_sock_set_cork(sock *sk, bool on);
int tcp_sock_set_keepidle(sock *sk, int seconds);
int tcp_sock_set_keepintvl(sock *sk, int seconds);
int tcp_sock_set_keepcnt(sock *sk, int count);
int tcp_sock_set_syncnt(sock *sk, int count);
int tcp_sock_set_user_timeout(sock *sk, int ms);
/* TCP_QUICKACK: nonzero leaves interactive mode (an ACK due goes now; even values return to
 * it), zero enters it. */
void tcp_set_quickack(sock *sk, int val);
/* A receive buffer of bytes set by SO_RCVBUF: the window clamp follows what it can hold. */
int tcp_set_buffer_clamp(sock *sk, int bytes);
/* Whether an option read bypasses the socket-option filter hooks: TCP_ZEROCOPY_RECEIVE. */
bool tcp_getsockopt_skips_hooks(int level, int optname);

/* Frees a received segment for reason, counted on the socket's drops (tcp_rcv_queue.cc). */
void tcp_in_drop(sock *sk, skbuff *skb, tcp_drop_reason reason);

/* The sender's SACK scoreboard (tcp_sack.cc). */
/* Tags the retransmit queue from the SACK blocks of an ACK: ACKF_* flags. */
u32 tcp_in_sacktag(sock *sk, const tcp_parsed_options *opts, u32 ack, u32 prior_snd_una,
		   u32 *delivered);
/* A cumulative ACK frees skb (or n of its segments): its marks leave the counts. */
void tcp_sack_acked(sock *sk, const skbuff *skb, u32 n);
/* skb leaves the retransmit queue: the highest-SACKed pointer moves to what follows it. */
void tcp_sack_unlinking(sock *sk, const skbuff *skb);
/* The highest SACKed sequence: SND.UNA with nothing SACKed, else where the SACKs end. */
u32 tcp_in_highest_sack_seq(const sock *sk);
/* Data below the highest SACK arrived first-sent after what was SACKed: the reordering degree
 * grows to cover it and the event is counted (ts: the timestamps told). */
void tcp_in_sack_reordering(sock *sk, u32 low, bool ts);
/* The retransmit queue (tcp_rtx_queue.cc). */
/* Inserts skb by its seq (ties to the right), without touching the send-time list. */
void tcp_retransmit_queue_insert(sock *sk, skbuff *skb);
/* The buffer holding seq, or none. */
skbuff *tcp_retransmit_queue_find(const sock *sk, u32 seq);
/* Takes skb out of the tree and the send-time list; the hints pointing at it move on. */
void tcp_retransmit_queue_unlink(sock *sk, skbuff *skb);
/* skb (re)sent: it goes to the tail of the send-time list. */
void tcp_sent_by_time_touch(sock *sk, skbuff *skb);
/* skb leaves the send-time list (SACKed), staying in the tree. */
void tcp_sent_by_time_leave(skbuff *skb);
/* The first buffer of the send-time list, and the one after skb (none at the end). */
skbuff *tcp_sent_by_time_first(sock *sk);
skbuff *tcp_sent_by_time_next(sock *sk, skbuff *skb);
/* A split's new piece tail follows skb in both the tree and (when skb is on it) the list. */
void tcp_retransmit_queue_add_after(sock *sk, skbuff *skb, skbuff *tail);
/* A buffer sent for the first time (or restored as sent) leaves the write queue for the
 * retransmit queue and the tail of the send-time list; the highest-SACKed pointer takes it when
 * it had none (tcp_output.cc). */
void tcp_move_to_retransmit_queue(sock *sk, skbuff *skb);
/* Whether from's data may join to's (tcp_output.cc): to ends no record and both hold the same
 * kind of data (zero-copy pages or not). */
[[nodiscard]] bool tcp_can_merge(const skbuff *to, const skbuff *from);
/* A sent buffer's segment count fell by decrease (negative: grew): the segments out and those
 * of its marks (SACKed, retransmitted, lost) follow; without SACK the duplicates counted shrink
 * with a decrease too. */
void tcp_adjust_in_flight_counts(sock *sk, const skbuff *skb, s32 decrease);
/* Splits a sent or queued buffer after len payload bytes (tcp_output.cc): 0, -EINVAL past its
 * end, or -ENOMEM. */
[[nodiscard]] int tcp_split_segment(sock *sk, skbuff *skb, u32 len);
void tcp_in_clear_retrans_state(sock *sk);
/* SND.UNA moves on to ack: an urgent pointer it reaches or passes follows it, which ends the
 * urgent mode of the sender. */
static inline void tcp_in_una_advance(tcp_sock *tp, u32 ack)
{
	if (!seq_before(tp->snd_up, tp->snd_una) && !seq_after(tp->snd_up, ack))
		tp->snd_up = ack;
	tp->snd_una = ack;
}
/* The segments in flight: sent and not acknowledged, less SACKed and lost, plus resent. */
u32 tcp_segments_in_flight(const tcp_sock *tp);
/* Whether the counts of the marks agree with the segments out; a slip is warned of once and
 * the scoreboard starts over. */
bool tcp_in_check_counts(sock *sk);

/* Loss recovery (tcp_recovery.cc). */
void tcp_in_recovery_alert(sock *sk, u32 prior_snd_una, u32 dups, u32 *flags, int *rexmit);
void tcp_in_enter_loss(sock *sk);
void tcp_in_enter_cwr(sock *sk);
void tcp_in_init_reduction(sock *sk);
void tcp_in_end_reduction(sock *sk);
void tcp_in_prr_reduce(sock *sk, u32 delivered, u32 newly_lost, u32 flags);
u32 tcp_in_current_ssthresh(const sock *sk);
void tcp_in_mark_lost(sock *sk, skbuff *skb);
void tcp_in_xmit_recovery(sock *sk, int rexmit);
/* RACK: a segment newly delivered by SACK or cumulative ACK. */
void tcp_in_rack_advance(sock *sk, const skbuff *skb);
/* Delivery-rate sampling (tcp_rate.cc): a segment's stamp as it leaves (departure in ns); a
 * segment newly delivered by SACK or cumulative ACK; the sample of an ACK once its deliveries
 * are counted; the sender becomes application-limited when it has too little to send; the
 * delivered count grows (ece: classic ECN echoed congestion). */
void tcp_rate_skb_sent(sock *sk, skbuff *skb, u64 departure_ns);
void tcp_in_rate_skb_delivered(sock *sk, skbuff *skb);
void tcp_rate_sample_finish(sock *sk, u32 delivered, u32 newly_lost);
void tcp_rate_app_limited_check(sock *sk);
void tcp_in_count_delivered(sock *sk, u32 n, bool ece);
/* The delivery rate of the last kept sample, bytes a second (0 with none). */
u64 tcp_delivery_rate(const tcp_sock *tp);
/* RACK: marks what its reordering window says is lost; the longest wait left in µs (0 none). */
u32 tcp_in_rack_detect_loss(sock *sk);
/* RACK on an ACK with new delivery information: whether it armed the reordering timer. */
bool tcp_in_rack_mark_lost(sock *sk);
/* The reordering window's adaptation to D-SACKs, per ACK; prior is the sample's delivered. */
void tcp_in_rack_update_reo_wnd(sock *sk, bool valid, u32 prior);
/* The reordering timer fired: RACK again, recovery and resending when it found losses. */
void tcp_in_rack_reo_timeout(sock *sk);
/* An ACK at or past an outstanding tail-loss probe: whether it found a loss it repaired. */
void tcp_in_process_tlp_ack(sock *sk, u32 ack, u32 flags);
/* Re-arms the retransmission timer after an ACK (the time left from the head's sending when a
 * probe or reordering timer was pending). */
void tcp_in_rearm_rto(sock *sk);
/* Reno: a cumulative ACK of acked segments takes back the duplicates that stood for them. */
void tcp_in_remove_reno_sacks(sock *sk, u32 acked);
/* Whether the window may grow on this ACK (not while it is being reduced). */
bool tcp_in_may_raise_cwnd(const sock *sk, u32 flags);

/* The receive queues (tcp_rcv_queue.cc). */
/* The data step of every state: consumes skb (TCP header stripped already). */
void tcp_in_data_queue(sock *sk, skbuff *skb);
void tcp_in_dsack_set(sock *sk, u32 seq, u32 end_seq);
void tcp_in_dsack_extend(sock *sk, u32 seq, u32 end_seq);
/* Empties the out-of-order tree and the SACK blocks (disconnect, destruction, FIN). */
void tcp_ooo_purge(sock *sk);
/* The SACK blocks an ACK carries in at most room option bytes, written at out behind the two
 * leading bytes lead (padding, or what the option before left over). */
u32 tcp_sack_option_write(tcp_sock *tp, u8 *out, u32 room, const u8 lead[2]);
/* The SACK blocks the next ACK would carry with unlimited room. */
u32 tcp_sack_blocks_wanted(const tcp_sock *tp);
/* The window the receive buffer's free space gives now, within the window threshold (in
 * bytes, before the window scale); may clear the quick-ACK credit and, under memory pressure,
 * lower the threshold. */
u32 tcp_compute_window(sock *sk);
/* Fills a received segment's control block from its TCP header (hlen bytes long), the
 * network header's DS field and the arrival interface. */
void tcp_segment_cb_fill(skbuff *skb, const tcp_header *th, u32 hlen, u8 dsfield, int dif);
int tcp4_receive(skbuff *skb);
int tcp4_socket_receive(sock *sk, skbuff *skb);

/* The metrics cache (tcp_metrics.cc). */
struct tcp_metrics_entry;
void metrics_startup(void);
/* The entry of the socket's address pair (created when asked), or none; under RCU. */
tcp_metrics_entry *metrics_lookup(sock *sk, const dst *d, bool create);
tcp_metrics_entry *metrics_lookup_addrs(net_namespace *net, be32 saddr, be32 daddr, const dst *d,
					bool create);
/* A stored value: 0 RTT (srtt's unit), 1 RTTVAR, 2 SSTHRESH, 3 CWND, 4 REORDERING. */
u32 metrics_value(const tcp_metrics_entry *e, unsigned which);
void metrics_save(sock *sk);
void metrics_load(sock *sk);
void metrics_fastopen_get(sock *sk, u16 *mss, tfo_cookie *cookie);
void metrics_fastopen_put(sock *sk, u16 mss, const tfo_cookie *cookie, bool syn_lost, u16 try_exp);
void metrics_flush(net_namespace *net);
u32 metrics_bucket_count(void);

/* Fast Open (tcp_fastopen.cc). */
constexpr int TFO_CLIENT_ENABLE = 0x1, TFO_SERVER_ENABLE = 0x2, TFO_CLIENT_NO_COOKIE = 0x4,
	      TFO_SERVER_COOKIE_NOT_REQD = 0x200, TFO_SERVER_WO_SOCKOPT = 0x400;
/* The server's verdict on a SYN: no Fast Open, or its data accepted (by the backup key). */
constexpr int TFO_REFUSED = 0, TFO_ACCEPT = 1, TFO_ACCEPT_BACKUP = 2;
/* A send that connects: its message, the bytes its SYN carried, and the send's zero-copy
 * record (or none), which the data in the SYN holds. */
struct tfo_request {
	sock_message *msg;
	size_t size;
	size_t copied;
	skb_zerocopy_record *zerocopy;
};
/* Clears key material so that the compiler keeps the stores. */
static inline void tfo_wipe(void *p, size_t n)
{
	memset(p, 0, n);
	__asm__ __volatile__("" : : "r"(p) : "memory");
}
int tfo_key_install(net_namespace *net, sock *listener, const u8 *primary, const u8 *backup);
void tfo_key_init_once(net_namespace *net);
/* The keys (16 bytes each, primary first) into out (32 bytes): how many. */
int tfo_keys_get(net_namespace *net, sock *listener, u8 *out);
void tfo_keys_free(net_namespace *net);
void tfo_listener_keys_free(sock *sk);
/* A listener's verdict on a SYN with its Fast Open cookie (length -1 none); reply gets the
 * cookie the SYN-ACK carries (length -1 none). */
int tfo_try(sock *listener, const skbuff *skb, const tfo_cookie *syn_cookie, tfo_cookie *reply);
/* A child made for an accepted Fast Open SYN (its TCP header header_len bytes) keeps req
 * until its handshake ends: its SYN's data queued, its SYN-ACK timer armed. */
void tfo_child_accepted(sock *listener, sock *child, request_sock *req, const skbuff *syn,
			u32 header_len);
/* A Fast Open child's request leaves it (the handshake ended, or the child was reset or
 * went). A request whose accepted child was reset by its peer keeps its place in the
 * listener's queue for a while, so that forged resets cannot empty the queue. */
void tfo_request_remove(sock *child, bool reset);
/* A listener that stops or starts listening forgets its held resets. */
void tfo_reset_list_free(sock *listener);
bool tfo_active_should_disable(sock *sk);
void tfo_active_disable(sock *sk);
void tfo_detect_blackhole(sock *sk, bool expired);
/* At destruction of a socket that sent a Fast Open SYN: a lone out-of-order FIN and no data
 * disables active Fast Open; data after a disabled period clears the count (not over
 * loopback). */
void tfo_ofo_check(sock *sk);
/* A client's cookie and the server's MSS: whether the SYN may carry data. */
bool tfo_cookie_check(sock *sk, u16 *mss, tfo_cookie *cookie);
/* TCP_FASTOPEN_CONNECT with a usable cookie: the SYN waits to go with the first data (true,
 * *err 0). False when a SYN asking for a cookie must go now. */
bool tfo_defer_connect(sock *sk, int *err);
/* The SYN-ACK of a Fast Open SYN: false when its data must be sent again. */
bool tfo_synack(sock *sk, const tcp_parsed_options *opts, u32 ack);

/* The IPv4 operations of connections, and IPv4 under an IPv6 socket. */
extern const inet_conn_af_operations ipv4_conn_af_operations;
extern const inet_conn_af_operations inet6_mapped_af_operations;
extern const inet_conn_af_operations ipv6_conn_af_operations;
/* The connection's operations: IPv4's until a family sets its own. */
static inline const inet_conn_af_operations *tcp_af(const sock *sk)
{
	const inet_conn_af_operations *o = inet_conn_sk(sk)->af_ops;
	return o ? o : &ipv4_conn_af_operations;
}
/* Whether the connection's packets are IPv6 ones (an IPv6 socket with an IPv6 peer). */
static inline bool tcp_over_ipv6(const sock *sk)
{
	return sk->over_ipv6;
}

/*
 * The lock-free walk of the connection chains, inline so that the receive
 * path's lookup costs no call.
 */
extern inet_hash_tables global_hash_tables;
extern u32 inet_ehash_secret; /* the connection hash's seed */
/* The tables of a namespace that has private connection chains (else the global ones). */
inet_hash_tables *tables_of_namespace(const net_namespace *net);
/* The tables net's lookups use (its TIME-WAIT control names them). */
static inline inet_hash_tables *tables_of(const net_namespace *net)
{
	/* The initial namespace always uses the global tables. */
	return net == &init_net ? &global_hash_tables : tables_of_namespace(net);
}
static inline hash_list_head *est_chain_of(const inet_hash_tables *t, u32 hash)
{
	return &t->est_chains[hash & t->est_mask];
}
/* Chain ends: odd words that carry the chain's index. */
static inline bool is_end_value(const hash_list_node *n)
{
	return (reinterpret_cast<uintptr_t>(n) & 1) != 0;
}
static inline uintptr_t end_index(const hash_list_node *n)
{
	return reinterpret_cast<uintptr_t>(n) >> 1;
}
static inline u32 ehash_port0(const net_namespace *net, be32 laddr, be32 faddr, be16 fport)
{
	/* Three words (local address, remote address, remote port) with the seed and the
	 * namespace's mix; the local port is added by the callers. */
	const u32 words[3] = {be32_to_cpu(laddr), be32_to_cpu(faddr), u32(be16_to_cpu(fport))};
	return rht_hash_three_words(words, inet_ehash_secret + net_hash_mix(net));
}
/* The connection hash of an IPv4 four-tuple (local port host order). */
static inline u32 inet_established_hash(const net_namespace *net, be32 laddr, u16 lport, be32 faddr,
					be16 fport)
{
	return ehash_port0(net, laddr, faddr, fport) + lport;
}
struct established_key4 {
	net_namespace *net;
	be32 raddr, laddr;
	be16 rport;
	u16 lport;
	int dif, sdif;
};
static inline bool established_match4(const sock *sk, const established_key4 *k)
{
	if (sk->net != k->net || sk->daddr != k->raddr || sk->rcv_saddr != k->laddr ||
	    sk->dport != k->rport || sk->num != k->lport || tcp_over_ipv6(sk))
		return false;
	return !sk->bound_dev_if || sk->bound_dev_if == k->dif || sk->bound_dev_if == k->sdif;
}
extern "C++" {
/* The walk of one connection chain for an entry match accepts, lock-free; with a reference, or
 * none. */
template <typename Match>
inline sock *established_walk(const net_namespace *net, u32 hash, Match match)
{
	const inet_hash_tables *t = tables_of(net);
	hash_list_head *h = est_chain_of(t, hash);
	unsigned slot = hash & t->est_mask;
	sock *found = nullptr;
	rcu_read_lock();
begin:
	hash_list_node *n;
	for (n = load_once(h->first); n && !is_end_value(n); n = load_once(n->next)) {
		sock *sk = hash_list_entry(n, sock, node);
		if (sk->hash != hash || !match(sk))
			continue;
		/* A count of 0: the entry is being freed. */
		if (!refcount_inc_not_zero(&sk->refcnt))
			goto out;
		if (hash_list_unhashed(&sk->node) || sk->hash != hash || !match(sk)) {
			inet_sock_generic_put(sk);
			goto begin;
		}
		found = sk;
		goto out;
	}
	/* Ended in another chain (or on an entry being set up): the walk followed a moved
	 * entry. */
	if (!n || end_index(n) != slot)
		goto begin;
out:
	rcu_read_unlock();
	return found;
}

/* The connection entry (with a reference) of a received segment's four-tuple, walked
 * lock-free; a listener bound to device dif or sdif (or none) is never one of another's. */
static inline sock *inet_established_lookup(net_namespace *net, be32 raddr, be16 rport, be32 laddr,
					    be16 lport, int dif, int sdif)
{
	established_key4 k{net, raddr, laddr, rport, be16_to_cpu(lport), dif, sdif};
	u32 hash = inet_established_hash(net, laddr, k.lport, raddr, rport);
	return established_walk(net, hash,
				[&k](const sock *sk) { return established_match4(sk, &k); });
}
} // extern "C++"
/* Sets the connection's operations, and with them whether its packets are IPv6 ones. */
static inline void tcp_set_af_ops(sock *sk, const inet_conn_af_operations *ops)
{
	inet_conn_sk(sk)->af_ops = ops;
	sk->over_ipv6 = ops->family == SOCK_FAMILY_INET6;
}
int tcp4_child_setup(sock *listener, sock *child, skbuff *skb, const tcp_header *th, u32 isn);
int tcp4_connection_request(sock *listener, skbuff *skb, u32 isn);
/* The route of a child from its addresses (referenced), or none ("OutNoRoutes"). */
dst *inet_child_route(sock *listener, sock *child, request_sock *req);
sock *tcp4_create_child(sock *listener, skbuff *skb, request_sock *req, dst *d,
			request_sock *req_unhash, bool *own_req);
/* The fields every child takes from its listener, and the connection set-up after its
 * addresses and route are known. */
void tcp_child_finish(sock *child, const tcp_parsed_options *opts, const tcp_header *th);
/* Queues a segment on the backlog of a socket its user holds: true when it must be dropped. */
bool tcp_backlog_queue(sock *sk, skbuff *skb, u32 *reason);
/* Whether sk's socket filter refuses the segment skb (the rest trimmed to what it accepts,
 * never into the TCP header). */
bool tcp_filter_refuses(sock *sk, skbuff *skb);
/* A segment for a socket found by a lookup: processed, or queued for its owner. */
int tcp_receive_on_socket(sock *sk, skbuff *skb);
/* The listener for a SYN taking over a TIME-WAIT slot, by the segment's family. */
sock *tcp_listener_for_segment(net_namespace *net, skbuff *skb, const tcp_header *th);

/* TCP over IPv6 (net/ipv6/tcp_ipv6.cc): the stateless reset of an IPv6 segment, the IPv6
 * listener of a segment. */
void tcp6_send_reset_reply(net_namespace *net, skbuff *in);
/* The header of the reset answering a segment (either family). */
void tcp_reset_header_for(skbuff *in, tcp_header *rth);
/* A reply of len bytes (a TCP header and its options, checksum to fill) answering the IPv6
 * segment in, without a socket, with traffic class tclass: out of device oif (0: the route's),
 * with the mark, priority and transmit hash (0: none) of the record it answers for. */
void tcp6_send_reply(net_namespace *net, skbuff *in, const void *hdr, u32 len, u8 tclass, int oif,
		     u32 mark, u32 priority, u32 txhash);
sock *tcp6_listener_for_segment(net_namespace *net, skbuff *skb, const tcp_header *th);
/* A disconnected IPv6 socket: its IPv6 peer cleared, its IPv6 operations back. */
void tcp6_disconnect(sock *sk);

/* IPv4 connect (tcp_ipv4.cc). The common end of connect: the SYN's options and window for a
 * path of mtu, and the SYN (or the wait of Fast Open); the socket is routed, SYN-SENT, on its
 * port, with its initial sequence. */
int tcp_connect_start(sock *sk, u32 mtu);
void tcp_repair_connected(sock *sk);
int tcp4_connect(sock *sk, const void *addr, int len);
int tcp4_pre_connect(sock *sk, const void *addr, int len);
void tcp4_setup(void);
extern sock *tcp4_control_sock;
int tcp4_icmp_error(skbuff *skb, u32 info);
void tcp4_path_mtu_reduced(sock *sk);
/* The connection's route told of a smaller path MTU, and made again: the route, or none. */
dst *inet_conn_update_pmtu(sock *sk, u32 mtu);
void tcp_rto_revert(sock *sk, u32 seq);

/* The record of TCP_ZEROCOPY_RECEIVE (64 bytes, this machine's byte order). */
struct tcp_zerocopy_receive {
	u64 address;        /* of the user mapping */
	u32 length;         /* to map / mapped */
	u32 recv_skip_hint; /* bytes to read by copy before the next mappable page */
	u32 inq;            /* bytes left in the receive queue */
	s32 err;            /* the pending socket error */
	u64 copybuf_address;
	s32 copybuf_len; /* its length / bytes copied or an error */
	u32 flags;
	u64 msg_control;
	u64 msg_controllen;
	u32 msg_flags;
	u32 reserved;
};
static_assert(sizeof(tcp_zerocopy_receive) == 64);
constexpr u32 TCP_ZC_MIN_RECORD = offsetof(tcp_zerocopy_receive, recv_skip_hint);
constexpr u32 TCP_ZC_MSG_TIMESTAMPS = 0x2;
/* The caller has unmapped the range itself. */
constexpr u32 TCP_ZC_NO_UNMAP = 0x1;

/* Zero-copy receive (tcp.cc). mmap of a TCP socket gives the receive mapping; the mapped
 * receive puts whole pages of received data into it at zc->address, stamp takes the
 * receive time of the buffers walked. */
int tcp_map_receive_area(file *, socket *, vm_area_struct *area);
int tcp_mapped_receive(sock *sk, tcp_zerocopy_receive *zc, s64 *stamp);
}
