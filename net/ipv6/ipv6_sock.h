/*
 * What the IPv6 socket files share: `ipv6_sock_info` (the IPv6 part of
 * every IPv6 socket, pointed at by its IPv4 part), the records of raw and
 * echo sockets, the cork of datagram building, the per-send values, and
 * the entry points of output, building, ICMPv6, the family, its options
 * and control messages that these files call in one another.
 */
#pragma once

#include <norva/ip6_route.h>
#include <norva/ipv6.h>
#include <norva/net.h>

#include "../ipv4/ipv4_internal.h"
#include "ipv6_internal.h"

/* The generic and IPv6 parts of a cork: what the first append of a packet fixes. */
struct ipv6_cork {
	dst *route; /* held while the packet is open */
	ipv6_flow_key fl;
	ipv6_tx_options *opt; /* a private copy, or none */
	u32 fragsize;
	u32 length; /* bytes corked so far (with the fragmentable options) */
	u32 mark;
	u32 priority;
	u32 ts_key; /* the send's own time-stamp key, when ts_key_set */
	u16 gso_size;
	u8 tx_flags; /* transmit time stamps still to ask of the packet's first buffer */
	bool ts_key_set;
	u8 hop_limit;
	u8 tclass;
	bool dontfrag;
	bool open;
};

/* Bits of ipv6_sock_info::flags (the IPv6 flags beside the IPv4 ones). */
enum ipv6_flag_bit : unsigned {
	IPV6_FLAG_MC_LOOP = 0,
	IPV6_FLAG_MC_ALL = 1,
	IPV6_FLAG_RECVERR = 2,
	IPV6_FLAG_RECVERR_RFC4884 = 3,
	IPV6_FLAG_RTALERT = 4,
	IPV6_FLAG_RTALERT_ISOLATE = 5,
	IPV6_FLAG_SNDFLOW = 6,
	IPV6_FLAG_DONTFRAG = 7,
	IPV6_FLAG_AUTOFLOWLABEL = 8,
	IPV6_FLAG_AUTOFLOWLABEL_SET = 9,
	IPV6_FLAG_REFLECT = 10,
};

/* Receive-option bits (rxopt) and the option that controls each. */
constexpr u16 RXOPT_SRCRT = 0x8000, RXOPT_OSRCRT = 0x4000, RXOPT_RXINFO = 0x2000,
	      RXOPT_RXOINFO = 0x1000, RXOPT_RXHLIM = 0x0800, RXOPT_RXOHLIM = 0x0400,
	      RXOPT_HOPOPTS = 0x0200, RXOPT_OHOPOPTS = 0x0100, RXOPT_DSTOPTS = 0x0080,
	      RXOPT_ODSTOPTS = 0x0040, RXOPT_RXFLOW = 0x0020, RXOPT_RXTCLASS = 0x0010,
	      RXOPT_RXPMTU = 0x0008, RXOPT_RXORIGDST = 0x0004, RXOPT_RXFRAGSIZE = 0x0002;

extern "C" {
/* A forwarded packet (data at its IPv6 header) for a router-alert socket. */
void raw6_router_alert_receive(sock *sk, skbuff *skb);
}

struct ipv6_sock_info {
	in6_addr saddr;
	in6_addr final;
	be32 flow_label;
	u32 dst_cookie;
	ipv6_tx_options *opt; /* sticky options, under RCU for senders */
	s16 hop_limit;
	u8 pmtudisc;
	u8 tclass;
	u8 daddr_cache;
	u8 mcast_hops;
	u32 frag_size;
	int ucast_oif;
	int mcast_oif;
	u16 rxopt;
	u8 srcprefs;
	u8 min_hopcount;
	be32 rcv_flowinfo;
	in6_addr sticky_addr; /* IPV6_PKTINFO */
	int sticky_ifindex;
	skbuff *pktoptions;
	skbuff *rxpmtu;
	u32 rx_dst_cookie; /* the receive route's cookie (early demultiplexing) */
	unsigned long flags;
	ipv6_cork cork;
	struct ipv6_mc_sockjoin *mc_list;      /* multicast memberships, newest first */
	struct ipv6_ac_sockjoin *ac_list;      /* anycast joins, newest first */
	struct flowlabel_link *flowlabel_list; /* the socket's flow-label leases */
};

/* The record of an echo socket over IPv6. */
struct ipv6_echo_sock {
	inet_socket_record inet;
	ipv6_sock_info v6;
};

/* The record of a raw IPv6 socket. */
struct ipv6_raw_sock {
	inet_socket_record inet;
	ipv6_sock_info v6;
	u32 checksum; /* 1: computed on send, verified on receive */
	u32 offset;
	u32 filter[8]; /* ICMPv6 types blocked: bit t % 32 of word t / 32 */
	u32 drops;
};
static inline ipv6_raw_sock *raw6_sk(const sock *sk)
{
	return reinterpret_cast<ipv6_raw_sock *>(const_cast<sock *>(sk));
}

static inline ipv6_sock_info *ipv6_sk(const sock *sk)
{
	return inet_sk(sk)->pinet6;
}
static inline bool ipv6_flag(const sock *sk, ipv6_flag_bit b)
{
	return (ipv6_sk(sk)->flags >> b) & 1;
}
static inline void ipv6_set_flag(sock *sk, ipv6_flag_bit b, bool on)
{
	if (on)
		__atomic_fetch_or(&ipv6_sk(sk)->flags, 1ul << b, __ATOMIC_RELAXED);
	else
		__atomic_fetch_and(&ipv6_sk(sk)->flags, ~(1ul << b), __ATOMIC_RELAXED);
}
static inline in6_addr *sk_v6_daddr(sock *sk)
{
	return reinterpret_cast<in6_addr *>(sk->v6_daddr);
}
static inline in6_addr *sk_v6_rcv_saddr(sock *sk)
{
	return reinterpret_cast<in6_addr *>(sk->v6_rcv_saddr);
}

/* The values one send carries beyond its data (socket defaults, then control messages). */
struct ipv6_send_params {
	ipv6_tx_options *opt;
	int hlimit;   /* -1: the socket's or the route's */
	int tclass;   /* -1: the socket's */
	int dontfrag; /* -1: the socket's */
	u32 mark;
	u32 priority;
	u32 tsflags; /* time stamping, with SOCK_SEND_TS_KEY when ts_key is the send's own */
	u32 ts_key;
	u16 gso_size;
};

/* Copies len bytes of the sender's data from offset into to. */
typedef int (*ipv6_getfrag)(void *from, u8 *to, u32 offset, u32 len, skbuff *skb);

/* The user structure of packet information (IPV6_PKTINFO). */
struct in6_pktinfo {
	in6_addr addr;
	int ifindex;
};
static_assert(sizeof(in6_pktinfo) == 20);

/* Levels and names of the socket-option and control-message tables. */
constexpr int SOL_IPV6 = 41, SOL_ICMPV6 = 58, SOL_RAW_LEVEL = 255;
constexpr int IPV6_ADDRFORM = 1, IPV6_2292PKTINFO = 2, IPV6_2292HOPOPTS = 3, IPV6_2292DSTOPTS = 4,
	      IPV6_2292RTHDR = 5, IPV6_2292PKTOPTIONS = 6, IPV6_CHECKSUM = 7, IPV6_2292HOPLIMIT = 8,
	      IPV6_FLOWINFO = 11, IPV6_UNICAST_HOPS = 16, IPV6_MULTICAST_IF = 17,
	      IPV6_MULTICAST_HOPS = 18, IPV6_MULTICAST_LOOP = 19, IPV6_JOIN_GROUP = 20,
	      IPV6_LEAVE_GROUP = 21, IPV6_ROUTER_ALERT = 22, IPV6_MTU_DISCOVER = 23, IPV6_MTU = 24,
	      IPV6_RECVERR = 25, IPV6_V6ONLY = 26, IPV6_JOIN_ANYCAST = 27, IPV6_LEAVE_ANYCAST = 28,
	      IPV6_MULTICAST_ALL = 29, IPV6_ROUTER_ALERT_ISOLATE = 30, IPV6_RECVERR_RFC4884 = 31,
	      IPV6_FLOWLABEL_MGR = 32, IPV6_FLOWINFO_SEND = 33, IPV6_IPSEC_POLICY = 34,
	      IPV6_XFRM_POLICY = 35, IPV6_HDRINCL = 36, MCAST_JOIN_GROUP = 42,
	      MCAST_BLOCK_SOURCE = 43, MCAST_UNBLOCK_SOURCE = 44, MCAST_LEAVE_GROUP = 45,
	      MCAST_JOIN_SOURCE_GROUP = 46, MCAST_LEAVE_SOURCE_GROUP = 47, MCAST_MSFILTER = 48,
	      IPV6_RECVPKTINFO = 49, IPV6_PKTINFO = 50, IPV6_RECVHOPLIMIT = 51, IPV6_HOPLIMIT = 52,
	      IPV6_RECVHOPOPTS = 53, IPV6_HOPOPTS = 54, IPV6_RTHDRDSTOPTS = 55, IPV6_RECVRTHDR = 56,
	      IPV6_RTHDR = 57, IPV6_RECVDSTOPTS = 58, IPV6_DSTOPTS = 59, IPV6_RECVPATHMTU = 60,
	      IPV6_PATHMTU = 61, IPV6_DONTFRAG = 62, IPV6_RECVTCLASS = 66, IPV6_TCLASS = 67,
	      IPV6_AUTOFLOWLABEL = 70, IPV6_ADDR_PREFERENCES = 72, IPV6_MINHOPCOUNT = 73,
	      IPV6_ORIGDSTADDR = 74, IPV6_TRANSPARENT = 75, IPV6_UNICAST_IF = 76,
	      IPV6_RECVFRAGSIZE = 77, IPV6_FREEBIND = 78;
constexpr int ICMP6_FILTER = 1;

/* The path-MTU modes (option 23). */
constexpr u8 IPV6_PMTUDISC_DONT = 0, IPV6_PMTUDISC_WANT = 1, IPV6_PMTUDISC_DO = 2,
	     IPV6_PMTUDISC_PROBE = 3, IPV6_PMTUDISC_INTERFACE = 4, IPV6_PMTUDISC_OMIT = 5;

/* The largest packet: the payload limit and its header. */
constexpr u32 IPV6_MAXPLEN = 65535, IPV6_MAX_PACKET = IPV6_MAXPLEN + 40;
constexpr u32 IPV6_MIN_MTU = 1280;

/* The marker of an IPv4 view meaning "the IPv6 address applies" (127.0.0.6). */
constexpr u32 LOOPBACK4_IPV6 = 0x7f000006;

extern "C" {
/* Output (ip6_output.cc). */
[[nodiscard]] int ipv6_route_flow_tail(net_namespace *net, const sock *sk, dst **route,
				       ipv6_flow_key *fl);
[[nodiscard]] int ipv6_route_flow_plain(net_namespace *net, const sock *sk, dst **route,
					ipv6_flow_key *fl);
dst *ipv6_route_flow(net_namespace *net, const sock *sk, ipv6_flow_key *fl, const in6_addr *final);
dst *ipv6_route_flow_sock(sock *sk, ipv6_flow_key *fl, const in6_addr *final, bool connected);
/* The route of a connection request (req, the listener's future child, its addresses and
 * ports set) of a listener, its flow in fl; none when there is no route. */
dst *inet6_conn_route_request(sock *listener, ipv6_flow_key *fl, sock *req, u8 proto);
int ipv6_transmit(sock *sk, skbuff *skb, ipv6_flow_key *fl, u32 mark, ipv6_tx_options *opt,
		  int tclass, u32 priority);
int ipv6_output_local(net_namespace *net, sock *sk, skbuff *skb);
int ipv6_route_transmit(net_namespace *net, sock *sk, skbuff *skb);
int ipv6_neigh_transmit(net_namespace *net, sock *sk, skbuff *skb);
typedef int (*ipv6_output_step)(net_namespace *net, sock *sk, skbuff *skb);
int ipv6_fragment_packet(net_namespace *net, sock *sk, skbuff *skb, ipv6_output_step output);
int ipv6_route_hop_limit(const dst *d);
u32 ipv6_packet_path_mtu(const skbuff *skb);
/* The flow-label manager (option 32): set and get requests, the leases of a closing socket,
 * and its start-up. */
int flowlabel_mgr_set(sock *sk, sockopt_pointer optval, unsigned optlen);
int flowlabel_mgr_get(sock *sk, void *request, int flags);
struct flowlabel_entry *flowlabel_socket_find(sock *sk, be32 label);
/* The label a send names (in flow information): 0 with the socket's lease held in *out (or
 * none: no label, or no holder checks while every label is shared), -EINVAL for a label
 * the socket does not hold. */
int flowlabel_send_check(sock *sk, be32 flowinfo, struct flowlabel_entry **out);
const in6_addr *flowlabel_destination(const struct flowlabel_entry *fl);
/* The options a send carries with lease fl (or none): the lease's headers before the routing
 * header with the per-call ones after it (assembled in space). */
ipv6_tx_options *flowlabel_options_merge(ipv6_tx_options *space, struct flowlabel_entry *fl,
					 ipv6_tx_options *send);
void flowlabel_release(struct flowlabel_entry *fl);
void flowlabel_socket_release_all(sock *sk);
[[nodiscard]] int flowlabel_start(void);
void flowlabel_stop(void);
be32 ipv6_flowlabel_make(net_namespace *net, skbuff *skb, be32 label, bool autolabel,
			 const ipv6_flow_key *fl);
bool ipv6_flowlabel_auto(net_namespace *net, const sock *sk);
be32 ipv6_frag_ident_new(net_namespace *net, const in6_addr *daddr, const in6_addr *saddr);
/* Whether IPv6 was switched off at start-up ("ipv6.disable"). */
bool ipv6_disabled_at_boot(void);

/* Building and corking (ip6_cork.cc). */
[[nodiscard]] int ipv6_append(sock *sk, ipv6_getfrag getfrag, void *from, u32 length,
			      u32 transhdrlen, const ipv6_send_params *ipc, ipv6_flow_key *fl,
			      dst *rt, unsigned flags);
skbuff *ipv6_build_single(sock *sk, ipv6_getfrag getfrag, void *from, u32 length, u32 transhdrlen,
			  const ipv6_send_params *ipc, ipv6_flow_key *fl, dst *rt, unsigned flags);
skbuff *ipv6_build_corked(sock *sk, skbuff_queue *queue, ipv6_cork *cork);
int ipv6_push_corked(sock *sk);
void ipv6_flush_corked(sock *sk);
int ipv6_send_built(skbuff *skb);
void ipv6_send_params_init(ipv6_send_params *ipc, const sock *sk);
/* Copies from the message's iterator (the generic callback of the socket layer). */
int ipv6_copy_from_message(void *from, u8 *to, u32 offset, u32 len, skbuff *skb);

/* The family (af_inet6.cc); ipv6_start starts IPv6 in order (ipv6_start_steps) and undoes
 * every step already done, in reverse order, when one fails. */
int ipv6_start(void);
struct ipv6_start_step {
	const char *name;
	int (*start)(void);
	void (*stop)(void);
};
extern const ipv6_start_step ipv6_start_steps[];
extern const unsigned ipv6_start_step_count;
/* settle runs after each stop of an unwinding (at boot rcu_barrier): what the stop freed
 * after a grace period is gone before an earlier step's stop destroys its cache. */
[[nodiscard]] int ipv6_start_run(const ipv6_start_step *steps, unsigned count,
				 void (*settle)(void));
/* The empty switch lists and raw-socket hash the steps start from. */
void ipv6_switch_init(void);
ipv6_sock_info *ipv6_sock_init_defaults(sock *sk, ipv6_sock_info *np);
[[nodiscard]] int ipv6_sock_bind_core(sock *sk, const void *addr, int len, u32 flags);
void ipv6_sock_cleanup(sock *sk);
int ipv6_sock_getname_of(sock *sk, sockaddr_inet6 *sin, int peer);
/* Whether addr is this host's (on dev when given, else on any device), not tentative. */
bool ipv6_address_is_local(net_namespace *net, const in6_addr *addr, net_device *dev);
/* Whether a non-local address may be used by this socket. */
bool ipv6_nonlocal_allowed(const sock *sk);
extern const socket_family_ops ipv6_raw_ops;
/* The family's entries of a stream or datagram type's operations (bind, names, ioctls). */
void ipv6_stream_ops_fill(socket_family_ops *o);
/* Segmentation offload and receive coalescing (ip6_offload.cc): the records by next header
 * (bit 0 of flags: a header both skip), the IPv6 packet offload and the tunnel hooks. */
constexpr u32 INET6_OFFLOAD_EXTENSION = 0x1;
[[nodiscard]] int ipv6_offload_add(const ipproto_offload *prot, u8 nexthdr);
[[nodiscard]] int ipv6_offload_remove(const ipproto_offload *prot, u8 nexthdr);
skbuff *ipv6_offload_segment(skbuff *skb, netdev_features features);
skbuff *ipv6_coalesce_receive(list_head *head, skbuff *skb);
int ipv6_coalesce_complete(skbuff *skb, int nhoff);
/* The segmentation records of TCP and UDP over IPv6 (skb->data at the transport header). */
skbuff *tcp6_offload_segment(skbuff *skb, netdev_features features);
/* TCP over IPv6's receive coalescing (tcp_ipv6_offload.cc). */
skbuff *tcp6_coalesce_receive(list_head *head, skbuff *skb);
int tcp6_coalesce_complete(skbuff *skb, int thoff);
skbuff *udp6_gso_segment(skbuff *skb, netdev_features features);
/* A legacy fragmentation-offload datagram (skb->data at its UDP header, linear) cut into IPv6
 * fragments of one identification (udp_ipv6_offload.cc). */
skbuff *udp6_fragment_offload(skbuff *skb);
/* UDP over IPv6's receive coalescing (udp_ipv6_offload.cc): the IPv6 layer of the shared UDP
 * core. */
u32 udp6_coalesce_pseudo_csum(skbuff *skb);
skbuff *udp6_coalesce_receive(list_head *head, skbuff *skb);
int udp6_coalesce_complete(skbuff *skb, int offset);
skbuff *ip6_in_ip6_segment(skbuff *skb, netdev_features features);
skbuff *ip6_in_ip4_segment(skbuff *skb, netdev_features features);
skbuff *ip4_in_ip6_segment(skbuff *skb, netdev_features features);
skbuff *ip6_tunnel_coalesce_receive(list_head *head, skbuff *skb);
skbuff *ip4_in_ip6_coalesce_receive(list_head *head, skbuff *skb);
int ip6_in_ip6_coalesce_complete(skbuff *skb, int nhoff);
int ip6_in_ip4_coalesce_complete(skbuff *skb, int nhoff);
int ip4_in_ip6_coalesce_complete(skbuff *skb, int nhoff);
int ipv6_offload_init(void);
/* TCP and UDP over IPv6 (tcp_ipv6.cc, udp_ipv6.cc). */
int tcp6_start(void);
void tcp6_stop(void);
int udp6_start(void);
void udp6_stop(void);
/* Early demultiplexing of a datagram not yet routed (its transport header set). */
void udp6_early_demux(skbuff *skb);
/* The socket a datagram being coalesced is for: the IPv6 header at the coalescing layer's
 * current network offset, the receiving device's interface. */
sock *udp6_lookup_for_skb(skbuff *skb, be16 sport, be16 dport);
/* The same for a TCP segment: its established connection and that connection's cached
 * receive route, while the route still holds for the receiving device. */
void tcp6_early_demux(skbuff *skb);
/* The established connection of an IPv6 four-tuple (remote, then local), with a reference. */
sock *inet6_established_lookup(net_namespace *net, const in6_addr *saddr, be16 sport,
			       const in6_addr *daddr, u16 port, int dif, int sdif);
/* Caches the packet's route on the connection with its device and its cookie. */
void inet6_rx_route_store(sock *sk, skbuff *skb);
void udp6_rehash_sock(sock *sk);
/* The receive entry of next header 17 and its ICMPv6 error handler. */
int udp6_rcv(skbuff *skb);
int udp6_err(skbuff *skb, ipv6_skb_cb *opt, u8 type, u8 code, int offset, be32 info);
[[nodiscard]] int ipv6_switch_register_entry(u16 type, u16 protocol, proto *prot,
					     const socket_family_ops *ops, u8 flags);
/* Removes the entry of (type, protocol), permanent or not, after readers are done: the stop
 * of the start-up step that registered it. */
void ipv6_switch_withdraw(u16 type, u16 protocol);

/* Options and control messages (ipv6_sockglue.cc). */
[[nodiscard]] int ipv6_set_option(sock *sk, int level, int optname, sockopt_pointer optval,
				  unsigned optlen);
[[nodiscard]] int ipv6_get_option(sock *sk, int level, int optname, char *optval, int *optlen);
[[nodiscard]] int ipv6_dgram_send_cmsgs(net_namespace *net, sock *sk, sock_message *m,
					ipv6_flow_key *fl, ipv6_tx_options *opt,
					ipv6_send_params *ipc);
/*
 * The extension headers of one datagram send. The sender parses its control data into own
 * (ipv6_send_options_init first); ipv6_send_options_pick gives the options the send carries:
 * own when the control data gave headers, else the socket's sticky ones (referenced until
 * ipv6_send_options_release), with a leased label's merged in, then normalised. The result
 * may point into this record and the control data: the cork copies what it keeps.
 */
struct ipv6_send_options {
	ipv6_tx_options own;
	ipv6_tx_options merged;
	ipv6_tx_options scratch;
	ipv6_tx_options *sticky;
};
void ipv6_send_options_init(ipv6_send_options *o);
ipv6_tx_options *ipv6_send_options_pick(sock *sk, ipv6_send_options *o,
					struct flowlabel_entry *lease);
void ipv6_send_options_release(sock *sk, ipv6_send_options *o);
[[nodiscard]] int ipv6_dgram_connect_v6only(sock *sk, const void *addr, int len);
[[nodiscard]] int ipv6_dgram_connect_locked(sock *sk, const void *addr, int len);
[[nodiscard]] int ipv6_dgram_route_update(sock *sk, bool fix_source);
void ipv6_dgram_release_cb(sock *sk);
/* The length of the option header h ((byte 1 + 1) x 8) when it lies before end, else 0. */
u32 ipv6_option_length_within(const u8 *end, const ipv6_opt_header *h);
void ipv6_recv_cmsgs(sock *sk, sock_message *m, skbuff *skb);
/*
 * The next queued datagram into m, with the sender's name and the control
 * messages; gives the bytes copied, or the datagram's length when
 * full_length (a SOCK_MSG_TRUNC read of a raw socket), or an error.
 */
[[nodiscard]] int ipv6_datagram_receive(sock *sk, sock_message *m, size_t len, unsigned flags,
					int *addr_len, bool full_length);
void ipv6_errqueue_icmp(sock *sk, skbuff *skb, int err, be16 port, u32 info, u8 *payload);
void ipv6_errqueue_local(sock *sk, int err, const ipv6_flow_key *fl, u32 info);
void ipv6_pathmtu_note(sock *sk, const ipv6_flow_key *fl, u32 mtu);
[[nodiscard]] int ipv6_errqueue_read(sock *sk, sock_message *m, int len, int *addr_len);
[[nodiscard]] int ipv6_pathmtu_read(sock *sk, sock_message *m, int len, int *addr_len);
void ipv6_dgram_seq_row(seq_file *seq, sock *sk, u16 lport, u16 rport, int rqueue, int slot);
u32 ipv6_scope_id_for(const in6_addr *addr, int ifindex);

/* ICMPv6 (icmp.cc). */
void icmp6_flow_setup(sock *sk, ipv6_flow_key *fl, u8 type, const in6_addr *saddr,
		      const in6_addr *daddr, int oif);
int icmp6_finish_pending(sock *sk, ipv6_flow_key *fl, const icmp6_header *hdr, u32 len);
int icmp6_receive(skbuff *skb);
/* An ICMPv6 error (or a Redirect, 137) whose quoted IPv6 header follows the 8 bytes at skb->data,
 * to the quoted protocol's error handler and the raw sockets; a drop reason, or DROP_CONSUMED. */
u32 icmp6_deliver_error(skbuff *skb, u8 type, u8 code, be32 info);
/* Start-up: the control socket and next header 58; icmp6_stop undoes both. */
[[nodiscard]] int icmp6_startup(void);
void icmp6_stop(void);
bool icmp6_global_rate_ok(net_namespace *net, u8 type, bool *apply);
bool icmp6_peer_rate_ok(net_namespace *net, sock *sk, ipv6_flow_key *fl, bool apply);
void icmp6_count_out(net_namespace *net, ipv6_dev_state *idev, u8 type);
/* An ICMPv6 error that no socket of its upper protocol claimed ("Icmp6InErrors"). */
void icmp6_count_in_error(net_namespace *net, ipv6_dev_state *idev);

/* Raw and echo sockets (raw.cc, ping.cc). */
void raw6_error(skbuff *skb, u8 nexthdr, u8 type, u8 code, int inner_offset, u32 info);
void raw6_table_init(void);
/* Start-up: the "RAWv6" record and the raw switch entry; the "raw6" /proc files. */
[[nodiscard]] int raw6_startup(void);
void raw6_stop(void);
[[nodiscard]] int raw6_proc_start(void);
void raw6_proc_stop(void);
/* Start-up: the "PINGv6" record; then the echo switch entry and "icmp6" /proc files. */
[[nodiscard]] int ping6_proto_register(void);
void ping6_proto_unregister(void);
[[nodiscard]] int ping6_startup(void);
void ping6_stop(void);
extern proto raw6_proto;
}
