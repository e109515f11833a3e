/*
 * What the UDP files share: the socket record `udp_sock` that extends the
 * IPv4 socket, the table with its two indexes (by port, by address and
 * port), port-sharing groups, the per-namespace counters and settings,
 * and the entry points the table, receive, send and socket-operation
 * files call in one another.
 */
#pragma once

#include <norva/list.h>
#include <norva/net.h>
#include <norva/skbuff.h>
#include <norva/sock_reuseport.h>
#include <norva/spinlock.h>
#include <norva/types.h>

#include "ipv4_internal.h"

struct udp_sock;

/* The UDP header. */
struct udp_header {
	be16 source;
	be16 dest;
	be16 len;
	be16 check;
};
static_assert(sizeof(udp_header) == 8);

/* Bits of udp_sock::opt_flags. */
enum class udp_flag_bit : unsigned {
	cork_on = 0,         /* the cork option is set */
	tx_no_check6 = 1,    /* IPv6 datagrams leave with a zero checksum */
	rx_no_check6 = 2,    /* IPv6 datagrams with a zero checksum are taken */
	gro_on = 3,          /* receive coalescing wanted */
	accept_fraglist = 4, /* coalesced packets of the list kind are taken whole */
	accept_l4 = 5,       /* coalesced packets of the segment kind are taken whole */
	encap_on = 6,        /* the socket holds one count of the encapsulation switch */
};

/* The lock-free hand-off list from the receive path to the receive queue. */
struct udp_producer_queue {
	skbuff *head;
	u32 bytes;
};

/* One slot of an index: its sockets, how many, and the writers' lock. */
struct udp_hash_slot {
	hash_list_head head;
	u32 count;
	spinlock lock;
};

struct udp_hash_table {
	udp_hash_slot *primary;
	udp_hash_slot *secondary; /* right after primary, in the same allocation */
	u32 mask;
	u32 log;
};

struct udp_sock {
	inet_socket_record inet;
	unsigned long opt_flags;
	u32 cork_family;
	u8 encap_kind;
	u16 cork_len;
	u16 seg_size;
	int (*encap_recv)(sock *sk, skbuff *skb);
	void (*encap_error_recv)(sock *sk, skbuff *skb, int err, be16 port, u32 info, u8 *payload);
	int (*encap_error_lookup)(sock *sk, skbuff *skb);
	void (*encap_destroy)(sock *sk);
	/* A tunnel's coalescing: the held packet to complete now (or none) for a datagram whose
	 * UDP header was pulled, and the completion of a coalesced packet whose inner header is
	 * at nhoff. */
	skbuff *(*gro_receive_hook)(sock *sk, list_head *held, skbuff *skb);
	int (*gro_complete_hook)(sock *sk, skbuff *skb, int nhoff);
	udp_producer_queue *producer_queue;
	skbuff_queue reader_queue;
	u32 release_deficit;
	u32 release_threshold;
	u8 peek_offset_used;
	list_head tunnel_link;
	/* The table's hash fields: the bound port, and the address-and-port hash. */
	u16 port_hash;
	u16 addr_port_hash;
	/* The corked datagram's port and segment size (its route and settings are in the
	 * socket's cork, its buffers on the write queue). */
	u16 cork_seg_size;
	be16 cork_dport;
	dst *rx_dst; /* the receive route early demultiplexing reuses (a reference), or none */
	sock_drop_counter drop_counter; /* the socket's drop count (sk->drop_counter points here) */
};

static inline udp_sock *udp_sk(const sock *sk)
{
	return reinterpret_cast<udp_sock *>(const_cast<sock *>(sk));
}
static inline bool udp_flag(const sock *sk, udp_flag_bit b)
{
	return (udp_sk(sk)->opt_flags >> unsigned(b)) & 1;
}
static inline void udp_set_flag(sock *sk, udp_flag_bit b, bool on)
{
	if (on)
		__atomic_fetch_or(&udp_sk(sk)->opt_flags, 1ul << unsigned(b), __ATOMIC_RELAXED);
	else
		__atomic_fetch_and(&udp_sk(sk)->opt_flags, ~(1ul << unsigned(b)), __ATOMIC_RELAXED);
}

/* The UDP counters of a namespace, by index. */
enum udp_counter : unsigned {
	UDPSTAT_INDATAGRAMS = 0,
	UDPSTAT_NOPORTS = 1,
	UDPSTAT_INERRORS = 2,
	UDPSTAT_OUTDATAGRAMS = 3,
	UDPSTAT_RCVBUFERRORS = 4,
	UDPSTAT_SNDBUFERRORS = 5,
	UDPSTAT_INCSUMERRORS = 6,
	UDPSTAT_IGNOREDMULTI = 7,
	UDPSTAT_MEMERRORS = 8,
	UDPSTAT_MAX = 9,
};

/* The per-namespace state of UDP. */
struct udp_net_state {
	udp_hash_table *table;
	u32 mib[UDPSTAT_MAX];
	int rmem_min;
	int wmem_min;
	int early_demux;
	int child_hash_entries;
	net_sysctl_registration *sysctl;
	sysctl_table_entry *sysctl_table;
};

/* Where the receive path keeps its per-packet word (true size, stateless bit) in the control
 * block, after the IPv4 part. */
constexpr u32 UDP_SKB_STATELESS = 1u << 31;
static inline u32 *udp_skb_scratch(skbuff *skb)
{
	return reinterpret_cast<u32 *>(skb->cb + sizeof(ipv4_skb_cb));
}
static_assert(sizeof(ipv4_skb_cb) + sizeof(u32) <= SKB_CB_SIZE - sizeof(sock_skb_state));

/* UDP-level socket options. */
constexpr int UDP_OPT_CORK = 1, UDP_OPT_ENCAP = 100, UDP_OPT_TX_NO_CHECK6 = 101,
	      UDP_OPT_RX_NO_CHECK6 = 102, UDP_OPT_SEGMENT_SIZE = 103, UDP_OPT_COALESCE = 104;
constexpr int UDP_ENCAP_L2_TUNNEL = 3;
/* At most this many segments per send. */
constexpr u32 UDP_MAX_SEGMENTS = 128;

/* Socket states of datagram sockets. */
constexpr u8 UDP_STATE_ESTABLISHED = 1, UDP_STATE_CLOSE = 7;

extern "C" {
extern proto udp_proto;
extern long udp_mem[3];
extern atomic_t udp_memory_allocated;

/* The id of UDP's state in each namespace (net_generic). */
extern unsigned udp_net_id;
/* The namespace's UDP state; inline, as each datagram's counters ask for it. */
static inline udp_net_state *udp_net(const net_namespace *net)
{
	return static_cast<udp_net_state *>(net_generic(net, udp_net_id));
}
static inline void udp_count(net_namespace *net, udp_counter c, u32 n = 1)
{
	__atomic_fetch_add(&udp_net(net)->mib[c], n, __ATOMIC_RELAXED);
}
/* The Udp6 rows of the IPv6 statistics (UDP over IPv6). */
void udp6_count(net_namespace *net, udp_counter c, u32 n = 1);
/* A datagram counts in its own family's rows: an IPv6 one in the Udp6 rows, an IPv4 one
 * (also on a dual-stack socket) in IPv4's. */
static inline void udp_count_of(net_namespace *net, const skbuff *skb, udp_counter c, u32 n = 1)
{
	if (skb->protocol == cpu_to_be16(ETH_P_IPV6))
		udp6_count(net, c, n);
	else
		udp_count(net, c, n);
}

/* The table. */
extern udp_hash_table udp_global_table;
u32 udp_table_entries_option(void);
void udp_hash_table_setup(const char *name);
u16 udp4_addr_port_hash(const net_namespace *net, be32 addr, u16 port);
u32 udp4_four_tuple_hash(const net_namespace *net, be32 laddr, u16 lport, be32 faddr, be16 fport);
[[nodiscard]] int udp_bind_port(sock *sk, u16 port, u16 wildcard_hash);
int udp4_bind_port(sock *sk, u16 port);
void udp_unhash_sock(sock *sk);
void udp_rehash_sock(sock *sk, u16 new_hash);
void udp4_rehash_sock(sock *sk);
int udp_hash_trap(sock *sk);
[[nodiscard]] int udp_table_namespace_init(net_namespace *net);
void udp_table_namespace_exit(net_namespace *net);
/* A four-tuple hash for choosing a member of a port-sharing group. */
using inet_tuple_hash_fn = u32 (*)(const net_namespace *net, be32 laddr, u16 lport, be32 faddr,
				   be16 fport);
/* None when sk does not have SO_REUSEPORT; else the member of its port-sharing group that the
 * hash of the tuple (computed only then) picks, or none. thl is the transport header's length. */
sock *inet_reuseport_select(sock *sk, skbuff *skb, int thl, net_namespace *net, be32 saddr,
			    be16 sport, be32 daddr, u16 dport, inet_tuple_hash_fn hash);

/*
 * The walk of one secondary slot: the best-scoring socket above badness
 * (score(sk)), a connected one as found, or a member of a reuse group
 * (select(sk): the family's port-sharing choice); a group with no
 * connected member answers at once.
 */
extern "C++" {
template <typename Score, typename Select>
sock *udp_slot_best(udp_hash_slot *slot, int badness, Score score, Select select)
{
	sock *best = nullptr;
	for (hash_list_node *n = slot->head.first; n; n = n->next) {
		sock *sk = hash_list_entry(n, sock, bind_node);
		int sc = score(sk);
		if (sc <= badness)
			continue;
		badness = sc;
		if (sk->state == UDP_STATE_ESTABLISHED) {
			best = sk;
			continue;
		}
		sock *m = select(sk);
		if (!m) {
			best = sk;
			continue;
		}
		reuseport_group *g = rcu_dereference(sk->reuse_group);
		if (g && !g->has_connected)
			return m;
		best = m;
		int ms = score(m);
		if (ms > badness)
			badness = ms;
	}
	return best;
}
} // extern "C++"

/* Lookup. */
sock *udp4_lookup(net_namespace *net, be32 saddr, be16 sport, be32 daddr, be16 dport, int dif,
		  int sdif, skbuff *skb);
/* The socket of a packet being coalesced (its IPv4 header at the coalescing layer's network
 * offset, inner or outer), or none. */
sock *udp4_lookup_for_skb(skbuff *skb, be16 sport, be16 dport);
int udp4_score(sock *sk, net_namespace *net, be32 saddr, be16 sport, be32 daddr, u16 port, int dif,
	       int sdif);
bool udp4_mcast_match(net_namespace *net, sock *sk, u16 loc_port, be32 loc_addr, be16 rmt_port,
		      be32 rmt_addr, int dif, int sdif, u16 port);

/* Receive. */
int udp4_rcv(skbuff *skb);
/* Caches the packet's route as sk's receive route (a reference taken) when it is another:
 * true when the cached route changed. */
bool udp_set_rx_route(sock *sk, dst *d);
int udp4_err(skbuff *skb, u32 info);
int udp_queue_rcv(sock *sk, skbuff *skb);
/* Queues a clone of skb to sk (one of several a datagram goes to); no clone is a drop. */
void udp_queue_clone(net_namespace *net, sock *sk, skbuff *skb);
[[nodiscard]] int udp_enqueue(sock *sk, skbuff *skb);
bool udp_checksum_bad(skbuff *skb);
u32 udp4_pseudo_sum(be32 saddr, be32 daddr, u32 len);

/* The reader. */
/* Gives one dequeued datagram's receive memory back (in the reader's batches). */
void udp_skb_release(sock *sk, skbuff *skb);
/* Done with a received datagram: the peek offset moves by -len, the caller's use dropped. */
void udp_consume_skb(sock *sk, skbuff *skb, int len);
skbuff *__skb_recv_udp(sock *sk, unsigned flags, int *off, int *err);
void udp_release_rmem(sock *sk, u32 size, int partial, bool queue_locked);
int udp4_recvmsg(sock *sk, sock_message *m, size_t len, unsigned flags, int *addr_len);
/* The datagram read of both families: the sender's name and the control messages by the
 * socket's family (an IPv6 socket names IPv4 senders by IPv4-mapped addresses). */
int udp_recvmsg_common(sock *sk, sock_message *m, size_t len, unsigned flags, int *addr_len);
/* The family operation read_skb: the next good datagram, owned by the socket, to actor (bad
 * ones are counted and dropped); -EAGAIN when none is queued. */
int udp_read_one_skb(sock *sk, skb_read_actor actor);
void udp_owner_release(skbuff *skb);
/* UDP over IPv6 (net/ipv6/udp_ipv6.cc): the IPv6 name and control messages of a datagram,
 * and the push of a corked datagram of an IPv6 socket. */
void udp6_recv_name_and_cmsgs(sock *sk, sock_message *m, skbuff *skb, int *addr_len);
int udp6_push_pending(sock *sk);
int udp6_start(void);
int udp_first_packet_length(sock *sk);
int udp_sock_ioctl(sock *sk, int cmd, int *karg);
u32 udp_sock_poll(file *f, socket *s, poll_registration *reg);
void udp_purge_queues(sock *sk);
void udp_sock_destruct(sock *sk);

/* Send. */
int udp4_sendmsg(sock *sk, sock_message *m, size_t len);
[[nodiscard]] int udp_cmsg_segment_size(sock *sk, sock_message *m, u16 *seg);
int udp4_push_pending(sock *sk);
void udp_flush_pending(sock *sk);
/* The end of a splice: a datagram the splice left corked leaves unless the cork option holds
 * it. */
void udp_splice_end(socket *s);
/* Cuts a datagram of segment size gso_size into datagrams (linked through next): the list, or
 * an error pointer. The datagram itself is left to the caller. */
skbuff *udp_gso_segment_core(skbuff *skb, bool link_header = false);
/* Whether a datagram of datalen payload bytes behind hlen bytes of network headers may leave
 * in segments of seg bytes on a path of mtu bytes: 0, -EMSGSIZE (a segment does not fit) or
 * -EINVAL (too many segments, or no checksum to give each). */
[[nodiscard]] int udp_segments_check(u32 hlen, u32 mtu, u32 datalen, u16 seg, bool no_check);
/* Marks a datagram of datalen payload bytes longer than one segment of seg bytes as a train of
 * them, which the device cuts (or the transmit path in software when the device cannot): true,
 * or false when it goes as one datagram. */
bool udp_mark_train(skbuff *skb, u32 datalen, u16 seg);
/* UDP's segmentation offload callback (skb->data at the UDP header of a UDP_L4 train). */
skbuff *udp4_gso_segment(skbuff *skb, netdev_features features);
/* The IPv4 layer of UDP receive coalescing: the checksum over the IPv4 pseudo-header, the
 * socket, then the shared core; and the completion of a coalesced packet. */
skbuff *udp4_coalesce_receive(list_head *head, skbuff *skb);
int udp4_coalesce_complete(skbuff *skb, int offset);

/* Socket operations. The UDP-level options (level 17) of both families. */
/* Levels 1 and 17; push sends a pending datagram when the cork is released. */
[[nodiscard]] int udp_setsockopt_common(sock *sk, int level, int optname, sockopt_pointer optval,
					unsigned optlen, int (*push)(sock *));
[[nodiscard]] int udp_getsockopt_common(sock *sk, int optname, char *optval, int *optlen);
int udp_sock_init(sock *sk);
/* A forced destruction: the error reported and the socket disconnected. */
int udp_sock_abort(sock *sk, int err);
void udp_sock_destroy(sock *sk);
int udp_sock_disconnect(sock *sk, int flags);
/* IPv4's tunnel-encapsulation handler table: an ICMP error about a datagram no tunnel socket
 * claims is offered to each slot in turn; 0 from a handler consumes it. Slots are set and
 * cleared with single stores and read under RCU. */
constexpr int IP_TUNNEL_ENCAP_SLOTS = 8;
struct ip_tunnel_encap_handler {
	int (*err_handler)(skbuff *skb, u32 info);
};
extern const ip_tunnel_encap_handler *ip_tunnel_encap_handlers[IP_TUNNEL_ENCAP_SLOTS];
void udp_encap_switch_on(void);
void udp_encap_switch_off(void);
bool udp_encap_switch_is_on(void);
/* Marks sk as using encapsulation and turns the switch on, once per socket. */
void udp_encap_sock_on(sock *sk);
int udp4_proc_net_create(net_namespace *net);
void udp4_proc_net_remove(net_namespace *net);
/* The per-namespace operations of /proc/net/udp: registered by IPv4's start-up, which takes
 * them back out when a later proc step fails. */
int udp_ipv4_proc_start(void);
void udp4_proc_unregister(void);
}
