/*
 * What the IPv4 family's files share: the socket record that extends
 * `sock`, the raw socket, the per-namespace state (counters, the ping
 * identifier rover and group range), the send parameters, and the entry
 * points the family, the paths, ICMP, raw and ping sockets call in one
 * another.
 */
#pragma once

#include <norva/bitmap.h>
#include <norva/fib.h>
#include <norva/ip.h>
#include <norva/list.h>
#include <norva/net.h>
#include <norva/net_namespace.h>
#include <norva/route.h>
#include <norva/net_sysctl.h>
#include <norva/netdevice.h>
#include <norva/seqcount.h>
#include <norva/slab.h>
#include <norva/types.h>

struct frag_namespace_dir;
struct neighbour_table;
struct packet_type_handler;
struct seq_file;
struct sysctl_table_entry;

/* Bits of inet_socket_record::flags. */
enum inet_flag_bit : unsigned {
	INET_FLAG_PKTINFO = 0,
	INET_FLAG_TTL = 1,
	INET_FLAG_TOS = 2,
	INET_FLAG_RECVOPTS = 3,
	INET_FLAG_RETOPTS = 4,
	INET_FLAG_PASSSEC = 5,
	INET_FLAG_ORIGDSTADDR = 6,
	INET_FLAG_CHECKSUM = 7,
	INET_FLAG_RECVFRAGSIZE = 8,
	INET_FLAG_RECVERR = 9,
	INET_FLAG_RECVERR_RFC4884 = 10,
	INET_FLAG_FREEBIND = 11,
	INET_FLAG_HDRINCL = 12,
	INET_FLAG_MC_LOOP = 13,
	INET_FLAG_MC_ALL = 14,
	INET_FLAG_TRANSPARENT = 15,
	INET_FLAG_IS_ICSK = 16,
	INET_FLAG_NODEFRAG = 17,
	INET_FLAG_BIND_ADDRESS_NO_PORT = 18,
	INET_FLAG_DEFER_CONNECT = 19,
	INET_FLAG_RTALERT_MEMBER = 30,
};
constexpr u32 INET_CMSG_MASK = 0x1ff; /* bits 0-8: the receive control messages */

/* Bits of ipv4_skb_cb::flags. */
constexpr u16 IPV4_CB_FORWARDED = 0x1, IPV4_CB_DOREDIRECT = 0x20,
	      IPV4_CB_FRAG_DONE = 0x8, /* fragmented here (or needs no distance check) */
    IPV4_CB_FRAG_DF = 0x40,            /* reassembled: the largest fragment had DF */
    IPV4_CB_NOPOLICY = 0x100;          /* the device's "disable_policy" is on */

/*
 * A pending datagram: what its buffers are built with from the first
 * append to the build (route, fragment size, options and the header's
 * fields); the options block stays allocated across datagrams.
 */
struct inet_cork_state {
	u32 flags; /* INET_CORK_OPTIONS: opt holds this datagram's options */
	be32 addr; /* the final destination, for a source route's last slot */
	ipv4_options_block *opt;
	u32 fragsize;
	s32 length;
	rtable *rt;
	u8 tx_flags;
	u8 ttl;  /* 0: chosen at build */
	s16 tos; /* -1: the socket's */
	u32 priority;
	u16 gso_size;
	u32 ts_key;
	u64 transmit_time;
	u32 mark;
};
constexpr u32 INET_CORK_OPTIONS = 0x1, INET_CORK_TS_KEY = 0x2;

struct inet_socket_record {
	sock sk;
	unsigned long flags;
	be32 saddr;
	s16 uc_ttl;
	be16 sport;
	ipv4_options_block *opt; /* under the socket lock (RCU for readers) */
	u32 id;
	u8 tos;
	u8 min_ttl;
	u8 mc_ttl;
	u8 pmtudisc;
	u8 rcv_tos;
	u8 convert_csum;
	int uc_index;
	int mc_index;
	be32 mc_addr;
	u32 local_port_range;
	void *mc_list;
	inet_cork_state cork; /* the pending datagram of ip_datagram_append */
	ipv4_flow_key cork_fl;
	list_head table_node; /* in the raw or ping table */
	bool hashed;
	struct ipv6_sock_info *pinet6; /* the IPv6 part of an IPv6 socket, else none */
};

static inline inet_socket_record *inet_sk(const sock *sk)
{
	return reinterpret_cast<inet_socket_record *>(const_cast<sock *>(sk));
}
static inline bool inet_flag(const sock *sk, inet_flag_bit b)
{
	return (inet_sk(sk)->flags >> b) & 1;
}
static inline void inet_set_flag(sock *sk, inet_flag_bit b, bool on)
{
	if (on)
		__atomic_fetch_or(&inet_sk(sk)->flags, 1ul << b, __ATOMIC_RELAXED);
	else
		__atomic_fetch_and(&inet_sk(sk)->flags, ~(1ul << b), __ATOMIC_RELAXED);
}

/* Path-MTU modes. */
constexpr u8 IP_PMTUDISC_DONT = 0, IP_PMTUDISC_WANT = 1, IP_PMTUDISC_DO = 2, IP_PMTUDISC_PROBE = 3,
	     IP_PMTUDISC_INTERFACE = 4, IP_PMTUDISC_OMIT = 5;

struct raw_socket_record {
	inet_socket_record inet;
	u32 icmp_filter;
	u32 drops[2];
};
static inline raw_socket_record *raw_sk(const sock *sk)
{
	return reinterpret_cast<raw_socket_record *>(const_cast<sock *>(sk));
}

/* The IPv4 address record of the family's sockets. */
struct sockaddr_inet {
	u16 family;
	be16 port;
	be32 addr;
	u8 zero[8];
};
static_assert(sizeof(sockaddr_inet) == 16);

/* The IP counters by their index (those the paths count). */
enum ip_counter : unsigned {
	IPSTAT_INRECEIVES = 1,
	IPSTAT_INOCTETS = 2,
	IPSTAT_INDELIVERS = 3,
	IPSTAT_INNOECTPKTS = 4,
	IPSTAT_OUTREQUESTS = 8,
	IPSTAT_OUTTRANSMITS = 9,
	IPSTAT_OUTOCTETS = 10,
	IPSTAT_FORWDATAGRAMS = 11,
	IPSTAT_INHDRERRORS = 12,
	IPSTAT_INNOROUTES = 14,
	IPSTAT_INADDRERRORS = 15,
	IPSTAT_INUNKNOWNPROTOS = 16,
	IPSTAT_INTRUNCATEDPKTS = 17,
	IPSTAT_INDISCARDS = 18,
	IPSTAT_OUTDISCARDS = 19,
	IPSTAT_OUTNOROUTES = 20,
	IPSTAT_REASMTIMEOUT = 21,
	IPSTAT_REASMREQDS = 22,
	IPSTAT_REASMOKS = 23,
	IPSTAT_REASMFAILS = 24,
	IPSTAT_FRAGOKS = 25,
	IPSTAT_FRAGFAILS = 26,
	IPSTAT_FRAGCREATES = 27,
	IPSTAT_INMCASTPKTS = 28,
	IPSTAT_OUTMCASTPKTS = 29,
	IPSTAT_INBCASTPKTS = 30,
	IPSTAT_OUTBCASTPKTS = 31,
	IPSTAT_INMCASTOCTETS = 32,
	IPSTAT_OUTMCASTOCTETS = 33,
	IPSTAT_INBCASTOCTETS = 34,
	IPSTAT_OUTBCASTOCTETS = 35,
	IPSTAT_INCSUMERRORS = 36,
	IPSTAT_REASMOVERLAPS = 37,
	IPSTAT_MAX = 38,
};
/* ICMP counters. */
enum icmp_counter : unsigned {
	ICMPSTAT_INMSGS = 1,
	ICMPSTAT_INERRORS = 2,
	ICMPSTAT_INCSUMERRORS = 3,
	ICMPSTAT_OUTMSGS = 4,
	ICMPSTAT_OUTERRORS = 5,
	ICMPSTAT_RATELIMITGLOBAL = 6,
	ICMPSTAT_RATELIMITHOST = 7,
	ICMPSTAT_MAX = 8,
};

/* A table of per-namespace settings under "net/ipv4": its registration and its copy. */
struct ipv4_settings_table {
	net_sysctl_registration *reg;
	sysctl_table_entry *copy;
};

/* The per-namespace state of the family. */
/* A raw socket of the router-alert chain; once removed, destructor's place holds the socket
 * until the grace period ends. */
struct ip_router_alert_link {
	ip_router_alert_link *next;
	sock *sk;
	void (*destructor)(sock *sk);
	sock *saved;
	rcu_callback rcu;
};

struct ipv4_net_state {
	seqcount ip_seq;
	ip_router_alert_link *ra_chain; /* readers under RCU */
	mutex ra_mutex;                 /* serialises the chain's writers */
	u64 ip_mib[IPSTAT_MAX];
	u32 icmp_mib[ICMPSTAT_MAX];
	atomic_t icmpmsg_mib[512]; /* 0-255 received types, 256-511 sent types */
	int default_ttl;
	int ping_group_range[2];
	seqcount ping_group_seq;
	u16 ping_rover;
	int raw_inuse;
	int ping_inuse;
	int icmp_echo_ignore_all;
	int icmp_echo_ignore_broadcasts;
	int icmp_echo_enable_probe;
	int icmp_ignore_bogus_error_responses; /* errors quoting a broadcast pass on quietly */
	int icmp_errors_use_inbound_ifaddr;    /* errors from the receiving interface */
	int icmp_errors_extension_mask;
	atomic_t arp_filter_drops; /* requests left unanswered by arp_filter ("ArpFilter") */
	atomic_t rp_filter_drops;  /* "IPReversePathFilter" */
	int icmp_ratelimit;
	int icmp_ratemask;
	int icmp_msgs_per_sec; /* the credit's refill rate */
	int icmp_msgs_burst;   /* and its ceiling */
	int icmp_global_credit;
	u32 icmp_global_stamp; /* jiffies of the last refill */
	int ip_nonlocal_bind;
	int ip_dynaddr; /* a connecting socket without a route may pick another source */
	int ip_unprivileged_port_start; /* binds below it need the bind-service capability */
	int ip_no_pmtu_disc;
	net_sysctl_registration *sysctl;
	sysctl_table_entry *sysctl_table;
	int local_port_range[2]; /* "ip_local_port_range": low, high */
	seqcount port_range_seq;
	unsigned long *reserved_ports;     /* "ip_local_reserved_ports": 65536 bits */
	int ip_autobind_reuse;             /* port 0 search may share with SO_REUSEADDR sockets */
	unsigned ip_local_port_step_width; /* connect()'s port stride: at most this many steps */
	int ip_early_demux;                /* "ip_early_demux" */
	int fwmark_reflect; /* "fwmark_reflect": replies carry the mark of what they answer */
	int ip_forward_use_pmtu;
	int ip_forward_update_priority;
	ipv4_settings_table forward_settings;
	int igmp_max_memberships;
	int igmp_max_msf;
	int igmp_link_local_mcast_reports;
	int igmp_qrv;
	socket
	    *igmp_autojoin_sock; /* joins the groups of addresses that ask for it; on first use */
	ipv4_settings_table igmp_settings;
	frag_namespace_dir *fqdir; /* reassembly */
	ipv4_settings_table frag_settings;
};
/* The id of IPv4's state in each namespace (net_generic). */
extern "C" unsigned ipv4_net_id;
/* The namespace's IPv4 state; inline, as each packet's counters ask for it. */
static inline ipv4_net_state *ipv4_net(const net_namespace *net)
{
	return static_cast<ipv4_net_state *>(net_generic(net, ipv4_net_id));
}

static inline void ip_count(net_namespace *net, ip_counter c, u64 n = 1)
{
	ipv4_net_state *s = ipv4_net(net);
	seqcount_write_begin(&s->ip_seq);
	s->ip_mib[c] += n;
	seqcount_write_end(&s->ip_seq);
}
/* A packet counter and its octet counter, in one write section. */
static inline void ip_count_with_octets(net_namespace *net, ip_counter packets, ip_counter octets,
					u64 len)
{
	ipv4_net_state *s = ipv4_net(net);
	seqcount_write_begin(&s->ip_seq);
	s->ip_mib[packets] += 1;
	s->ip_mib[octets] += len;
	seqcount_write_end(&s->ip_seq);
}
static inline void icmp_count(net_namespace *net, icmp_counter c)
{
	__atomic_fetch_add(&ipv4_net(net)->icmp_mib[c], 1u, __ATOMIC_RELAXED);
}
/* An ICMP message this host sends (kernel, raw or echo socket): its type's output counter and
 * "OutMsgs". */
static inline void icmp_count_output(net_namespace *net, u8 type)
{
	ipv4_net_state *s = ipv4_net(net);
	atomic_inc(&s->icmpmsg_mib[256 + type]);
	__atomic_fetch_add(&s->icmp_mib[ICMPSTAT_OUTMSGS], 1u, __ATOMIC_RELAXED);
}

/* One counter of a block of 32-bit counters. */
static inline u32 snmp_counter_read(const u32 *block, unsigned index)
{
	return __atomic_load_n(&block[index], __ATOMIC_RELAXED);
}
/* One 64-bit counter of a block whose writers hold seq: read again until no write overlapped. */
static inline u64 snmp_counter64_read(const u64 *block, unsigned index, const seqcount *seq)
{
	u32 start;
	u64 v;
	do {
		start = seqcount_read_begin(seq);
		v = block[index];
	} while (seqcount_read_retry(seq, start));
	return v;
}
/* A 64-bit counter summed over the processors' blocks: the one block here. */
static inline u64 snmp_counter64_sum(const u64 *block, unsigned index, const seqcount *seq)
{
	return snmp_counter64_read(block, index, seq);
}

/* The head room a packet for dev keeps for its link-layer header (16-byte aligned, plus 16). */
static inline u32 ip_link_reserve(const net_device *dev)
{
	return ((u32(dev->hard_header_len) + dev->needed_headroom) & ~15u) + 16;
}

/* What one send carries beyond its data (socket defaults, then control messages). */
struct ipv4_send_params {
	be32 addr; /* the source the caller asked for (IP_PKTINFO), or 0 */
	int oif;
	ipv4_options_block *opt; /* the options to put, or none */
	bool opt_owned;          /* installed by a control message: freed after the send */
	s16 ttl;
	s16 tos;
	u32 priority;
	u32 mark;
	u32 tsflags; /* SOCK_SEND_TS_KEY set: ts_key is the send's own */
	u32 ts_key;
	u64 transmit_time;
	u16 gso_size; /* UDP segmentation asked for: the datagram is one train */
};

/*
 * The sender's copy routine: len bytes of its source from offset into to,
 * odd the byte position of the piece within skb's checksummed bytes; 0 or
 * negative. The source holds the data after the transport header, which
 * the sender writes itself once the datagram is built.
 */
typedef int (*ip_getfrag)(void *from, u8 *to, u32 offset, u32 len, u32 odd, skbuff *skb);

/* The one's-complement sum a piece adds at byte position at (rotated by 8 bits at an odd one). */
static inline u32 ip_sum_add_at(u32 sum, u32 piece, u32 at)
{
	if (at & 1)
		piece = piece << 8 | piece >> 24;
	u64 total = u64(sum) + piece;
	return u32(total) + u32(total >> 32);
}

/* The sum without a piece at position at. */
static inline u32 ip_sum_sub_at(u32 sum, u32 piece, u32 at)
{
	if (at & 1)
		piece = piece << 8 | piece >> 24;
	return ip_sum_add_at(sum, ~piece, 0);
}

extern "C" {
/* The family. */
inline constexpr u32 INET_SWITCH_TYPES = 11;
/* Registers a copy of n entries under "net/ipv4" of net (nothing before the settings tree is
 * up): 0 or -ENOMEM. */
[[nodiscard]] int ipv4_settings_add(net_namespace *net, const sysctl_table_entry *entries, int n,
				    ipv4_settings_table *out);
void ipv4_settings_remove(ipv4_settings_table *t);
int inet_sock_release(socket *s);
void inet_sock_final_free(sock *sk);
/* A send's automatic bind: a local port picked unless the socket has one or its protocol binds
 * none itself; -EAGAIN when none is free. */
/* A kernel control socket of the namespace (ICMP, replies): atomic allocation, no task page
 * fragment, out of its protocol's table. 0 or the creation's error. */
int inet_control_sock_create(sock **out, int family, int type, int protocol, net_namespace *net);
int inet_send_autobind(sock *sk);
/* Under the socket lock, a local port for a socket that has none: 0 or -EAGAIN. */
int inet_pick_local_port(sock *sk);
/* The family's send (automatic bind, then the protocol's) and receive; IPv6 uses them too. */
int inet_sock_sendmsg(socket *s, sock_message *m, size_t len);
int inet_sock_recvmsg(socket *s, sock_message *m, size_t len, unsigned flags);
/* The namespace's port range ("ip_local_port_range"), or the socket's own within it: true when
 * the socket has one. */
bool inet_sock_port_range(const sock *sk, int *low, int *high);
/* True when "ip_local_reserved_ports" keeps the port out of every automatic choice (an
 * explicit bind still takes it). */
static inline bool inet_port_reserved(const net_namespace *net, u16 port)
{
	const unsigned long *map = ipv4_net(net)->reserved_ports;
	return map && test_bit(port, map);
}
/* The address of a bind: its length and family, and a local (or allowed non-local) address. */
[[nodiscard]] int inet_bind_address_check(sock *sk, const void *addr, int len);
/* The bind flags of inet_bind_address. */
enum inet_bind_flag : unsigned {
	INET_BIND_ADDRESS_ALONE = 0x1, /* bind the address even without a port */
	INET_BIND_TAKE_LOCK = 0x2,     /* take the socket lock inside */
	INET_BIND_ANY_PORT = 0x8,      /* no privileged-port check */
};
[[nodiscard]] int inet_bind_checked(sock *sk, const void *addr, int len);
/* One route message of rt for dst (and src when non-zero) into skb. */
int rtable_fill_msg(net_namespace *net, be32 dst, be32 src, rtable *rt, u32 table_id, u8 dscp,
		    const ipv4_flow_key *fl, skbuff *skb, u32 portid, u32 seq, u32 flags);
[[nodiscard]] int inet_bind_address(sock *sk, const void *addr, int len, unsigned flags);
u8 ip_choose_ttl(const sock *sk, const dst *d);
int ip_rt_ttl_default(net_namespace *net);

/* An upper protocol's offload record: segmentation of a train (skb->data at its transport
 * header, the IPv4 header before it). */
struct ipproto_offload {
	skbuff *(*gso_segment)(skbuff *skb, netdev_features features);
	/* Aggregation: a held packet to flush (or none), and the completion of a merged one. */
	skbuff *(*gro_receive)(list_head *head, skbuff *skb);
	int (*gro_complete)(skbuff *skb, int nhoff);
	u32 flags;
};
/* Puts prot in an empty slot of an offload table (-1 when taken) and takes it out again (-1 when
 * another is there; readers are waited for). */
[[nodiscard]] int ipproto_offload_claim(const ipproto_offload **slot, const ipproto_offload *prot);
[[nodiscard]] int ipproto_offload_release(const ipproto_offload **slot,
					  const ipproto_offload *prot);
[[nodiscard]] int inet_upper_offload_add(const ipproto_offload *prot, u8 protocol);
[[nodiscard]] int inet_upper_offload_del(const ipproto_offload *prot, u8 protocol);
skbuff *ipv4_gso_segment(skbuff *skb, netdev_features features);
skbuff *ipv4_in_ipv4_gso_segment(skbuff *skb, netdev_features features);
skbuff *ipv4_gro_receive(list_head *head, skbuff *skb);
skbuff *ipv4_in_ipv4_gro_receive(list_head *head, skbuff *skb);
int ipv4_gro_complete(skbuff *skb, int nhoff);
int ipv4_in_ipv4_gro_complete(skbuff *skb, int nhoff);
/* Registers the IPv4 packet offload and the IPv4-in-IPv4 and UDP records. */
void ipv4_offload_init(void);
/* UDP's offload record at protocol 17: 0 or an error. */
int udp_ipv4_offload_start(void);

/* The receive path. */
void ipv4_receive_start(void);
/* The batch receive of the IPv4 packet type: the packets of list, in order. */
void ip_list_receive(list_head *list, packet_type_handler *pt, net_device *orig_dev);
/* UDP's early demultiplexing (a connected socket and its receive route attached; never drops:
 * 0) and whether the namespace's "udp_early_demux" is on. */
u32 udp4_early_demux(skbuff *skb);
bool udp_early_demux_enabled(net_namespace *net);
/* TCP's: an established connection and its cached input route; "tcp_early_demux". */
u32 tcp4_early_demux(skbuff *skb);
bool tcp_early_demux_enabled(net_namespace *net);
const inet_upper_protocol *inet_upper_protocol_of(u8 protocol);

/* Reassembly: 0 when skb now holds the whole datagram, -EINPROGRESS when it was queued, another
 * error when it was dropped (skb is consumed unless 0 is returned). */
inline constexpr u32 IP_DEFRAG_LOCAL_DELIVER = 0, IP_DEFRAG_CALL_RA_CHAIN = 1;
/* Packet sockets' user is IP_DEFRAG_PACKET_SOCKETS (norva/ip.h). */
[[nodiscard]] int ip_reasm_fragment(net_namespace *net, skbuff *skb, u32 user);
void ip_reasm_init(void);
/* /proc/net/netstat: the extension counters in the file's order (TCP's by their names), then
 * the IP extension counters. */
void ipv4_netstat_show(seq_file *seq, net_namespace *net, const char *const *tcp_names,
		       const u32 *tcp_values, unsigned tcp_count);
/* /proc/net/snmp and the reassembly line of sockstat, per namespace: 0 or an error. */
int ipv4_snmp_proc_init(void);

/* Start-up autoconfiguration ("ip="). */
struct ipcfg_state {
	bool enabled;
	bool user_set;
	bool host_name_set;
	bool nameserver_fallback;
	unsigned proto_enabled; /* bit 0 BOOTP/DHCP, bit 1 RARP, bit 8 DHCP messages */
	unsigned got_reply;
	unsigned proto_used;
	be32 myaddr, servaddr, gateway, netmask; /* 255.255.255.255: none */
	be32 nameservers[3];
	be32 ntp_servers[3];
	int dev_mtu;
	unsigned carrier_timeout;
	char user_dev_name[16];
	char domain[64];
	char vendor_class[253];
	u8 client_id_type;
	char client_id[252];
	unsigned proto_have; /* what the opened devices can do */
	u8 dhcp_msgtype;     /* of the last DHCP reply taken */
	be32 addrserv;       /* the source of the reply taken */
	be32 root_server;
	char root_path[256];
};
/* The protocol keyword: 1 configure (the protocols adjusted), 0 off or unknown. */
int ipcfg_proto_name(char *name);
/* The "ip=" value (changed in place): always handled (1). */
int ipcfg_parse_option(char *value);
void ipcfg_state_reset(void);
const ipcfg_state *ipcfg_current(void);
/* Applies a DHCP reply's vendor area of len bytes (len: up to the end of both the UDP payload and
 * the IPv4 datagram); an option reaching that end is not applied, and an MTU only within 68 and
 * the device's maximum. 0, or -EINVAL without the cookie. */
int ipcfg_apply_dhcp_options(const u8 *vendor, u32 len, net_device *dev);
/* A BOOTP/DHCP reply (the IPv4 datagram of len bytes) for the request of transaction xid on dev:
 * 0 when it was taken (address, server, gateway and options), -EINVAL when ignored. */
int ipcfg_dhcp_reply(const u8 *pkt, u32 len, net_device *dev, be32 xid);
/* A RARP packet (its ARP-format header on, len bytes) on dev: 0 when it was the reverse reply
 * taken (client address unless one was set, server and address server from its sender), -EINVAL
 * when ignored. */
int ipcfg_rarp_reply(const u8 *pkt, u32 len, net_device *dev);
/* Forgets the reply taken (an offer: the request follows). */
void ipcfg_reply_clear(void);
/* Builds the BOOTP/DHCP request (576 bytes from the IPv4 header) for dev with transaction xid,
 * secs seconds after the first one. */
void ipcfg_build_request(u8 *pkt, const net_device *dev, be32 xid, u16 secs);
/* An ARP-format packet out of dev (type, link protocol; to the link broadcast by default). */
/* The metadata a reply to a packet of a metadata tunnel is sent with (a new reference), or none
 * (not a receive-side tunnel destination, or no memory). */
struct metadata_dst;
[[nodiscard]] metadata_dst *iptunnel_metadata_answer(metadata_dst *md, gfp_mask gfp);
/* An ARP packet built by arp_create's arguments, leaving with route attached (a reference) when
 * one is given; nothing on a device without ARP. */
void arp_send_with_dst(u16 type, u16 ptype, be32 dest_ip, net_device *dev, be32 src_ip,
		       const u8 *dest_hw, const u8 *src_hw, const u8 *target_hw, dst *route);
/* The link-layer address of an IPv4 group on dev into buf: 0, or -EINVAL for a device type
 * without a mapping when dir is 0 (with dir set such a device gets its broadcast address). */
int arp_multicast_map(be32 group, u8 *buf, const net_device *dev, int dir);
/* Flushes every ARP entry of dev. */
void arp_device_down(net_device *dev);
void arp_send_packet(u16 type, u16 ptype, be32 dest_ip, net_device *dev, be32 src_ip,
		     const u8 *dest_hw, const u8 *src_hw, const u8 *target_hw);
/* The netmask by address class when none is known: 0, or -1 for a class-D address. */
int ipcfg_guess_netmask(void);
/* Whether the gateway (when one is known) is on the interface's network. */
bool ipcfg_gateway_on_link(void);

/* Multicast membership. */
struct ipv4_mreqn {
	be32 multiaddr;
	be32 address;
	int ifindex;
};
static_assert(sizeof(ipv4_mreqn) == 12);
/* One source of a device group: how many users include and exclude it. */
struct ipv4_mc_source {
	ipv4_mc_source *next;
	u32 sfcount[2]; /* exclude, include */
	be32 addr;
	u8 gsresp;  /* named by the pending group-and-source query */
	u8 was_in;  /* in the filter's list before the change being made */
	u8 crcount; /* allow/block records still to send */
	rcu_callback rcu;
};
struct ipv4_mc_group {
	ipv4_mc_group *next;
	ipv4_mc_group *hash_next;
	ipv4_dev_state *st;
	be32 multiaddr;
	u8 sfmode;
	u8 loaded;
	u32 users;
	u32 sfcount[2]; /* users in exclude and include mode */
	unsigned long created;
	rcu_callback rcu;
	timer_list timer; /* the answer to a query */
	u8 tm_running;
	u8 reporter;
	u8 crcount; /* state-change records still to send */
	u8 gsquery; /* a group-specific query is pending */
	u8 unsolicit_count;
	ipv4_mc_source *sources; /* under lock; RCU for readers */
	ipv4_mc_source *tomb;    /* sources still to report as blocked */
	unsigned long updated;
	spinlock lock;
};
/* A socket's sources for one membership: capacity addresses, count used. */
struct ipv4_mc_source_list {
	u32 capacity;
	u32 count;
	rcu_callback rcu;
	be32 addr[];
};
struct ipv4_mc_socklist {
	ipv4_mc_socklist *next;
	ipv4_mreqn multi;
	u32 sfmode;
	ipv4_mc_source_list *sflist;
	rcu_callback rcu;
};
/* The source requests of the socket options: group, interface address, source. */
struct ipv4_mreq_source {
	be32 multiaddr;
	be32 interface;
	be32 sourceaddr;
};
static_assert(sizeof(ipv4_mreq_source) == 12);
/* A whole source filter: group, interface address, mode, count, then count sources. */
struct ipv4_msfilter {
	be32 multiaddr;
	be32 interface;
	u32 fmode;
	u32 numsrc;
	be32 slist[];
};
static_assert(sizeof(ipv4_msfilter) == 16);
void igmp_init(void);
/* IGMP's per-namespace settings and files. */
int igmp_namespace_start(void);
void igmp_device_join(ipv4_dev_state *st, be32 group);
void igmp_device_leave(ipv4_dev_state *st, be32 group);
bool igmp_device_has_group(ipv4_dev_state *st, be32 group, be32 source, u8 protocol);
void igmp_device_destroy(ipv4_dev_state *st);
void igmp_device_init(ipv4_dev_state *st);
/* The device came up or goes down: all-hosts joined or left, every group's reports started or
 * stopped. */
void igmp_device_up(ipv4_dev_state *st);
void igmp_device_down(ipv4_dev_state *st);
/* The device's link-layer address handling changes (before) or changed (after). */
void igmp_device_unmap(ipv4_dev_state *st);
void igmp_device_remap(ipv4_dev_state *st);
/* The device notifier: the reports again when a device asks for them. */
int igmp_device_event(notifier_entry *nb, unsigned long event, void *info);
/* The IGMP protocol handler: queries and other hosts' reports. */
int igmp_receive(skbuff *skb);
[[nodiscard]] int igmp_socket_join(sock *sk, ipv4_mreqn *req);
[[nodiscard]] int igmp_socket_leave(sock *sk, ipv4_mreqn *req);
void igmp_socket_drop_all(sock *sk);
bool igmp_socket_source_allowed(const sock *sk, be32 loc_addr, be32 rmt_addr, int dif, int sdif);
[[nodiscard]] int igmp_socket_join_mode(sock *sk, ipv4_mreqn *req, u32 mode);
/* Adds (add) or removes a source in mode omode on a membership: 0 or an error. */
[[nodiscard]] int igmp_socket_source(bool add, u32 omode, sock *sk, const ipv4_mreq_source *mreqs,
				     int ifindex);
/* Replaces a membership's filter with msf (its sources readable in msf->slist). */
[[nodiscard]] int igmp_socket_set_filter(sock *sk, const ipv4_msfilter *msf, int ifindex);
/* Writes the filter of msf's membership to the user's buffer (head, then at most room sources);
 * the head's count is the full count. */
[[nodiscard]] int igmp_socket_get_filter(sock *sk, ipv4_msfilter *msf, char *user_buf, u32 room);
/* The filter of a group on interface ifindex: the mode and the full count into *fmode and *count,
 * and at most room sources as 128-byte addresses at user_slist. */
[[nodiscard]] int igmp_socket_get_group_filter(sock *sk, be32 group, int ifindex, u32 *fmode,
					       u32 *count, char *user_slist, u32 room);
/* A group message (new or removed group) into skb: 0 or -EMSGSIZE. */
[[nodiscard]] int igmp_group_fill_netlink(skbuff *skb, net_device *dev, const ipv4_mc_group *g,
					  u32 portid, u32 seq, u16 type, u16 flags);

void igmp_proc_setup(net_namespace *net);
void igmp_proc_teardown(net_namespace *net);

/* Forwarding: the input handler of forwarding routes (0, or 1 when dropped). */
int ip_forward_packet(skbuff *skb);
[[nodiscard]] int ip_forward_setup(void);

/* Fragmentation. */
typedef int (*ip_output_step)(net_namespace *net, sock *sk, skbuff *skb);
/* The copying cursor of the fragmenter. */
struct ip_frag_cursor {
	bool df;
	u32 hlen;
	u32 ll_rs;
	u32 mtu; /* data bytes per fragment */
	u32 left;
	u32 offset;
	u32 ptr;
	bool not_last_frag;
};
/* The cursor of the fast path over a chain of fragment-sized buffers. */
struct ip_fraglist_cursor {
	skbuff *frag; /* the next buffer of the chain still to be sent */
	ipv4_header *iph;
	u32 offset; /* payload bytes reached */
	u32 hlen;
};
void ip_fraglist_start(skbuff *skb, ipv4_header *iph, u32 hlen, ip_fraglist_cursor *iter);
void ip_fraglist_next_header(skbuff *skb, ip_fraglist_cursor *iter);
/* The link-layer step after the MTU check: counted, then to the neighbour. */
int ip_output_neighbour(net_namespace *net, sock *sk, skbuff *skb);
/* Output over a multicast or broadcast route a local receiver shares: a copy loops back to the
 * local receive path (multicast only when the sender lets it), then the packet leaves. */
/* The MTU a packet leaves against: the device's for a socket probing the path itself, else the
 * route's (a forwarded packet's without a learnt path MTU unless told or locked). */
u32 ip_packet_mtu(const sock *sk, const skbuff *skb);
/* Whether the route's MTU is locked (its own bit or the metric's lock bit). */
bool ip_route_mtu_locked(const rtable *rt);
/* Whether the socket's packets over rt want DF: discovery always, or wanted while the route's MTU
 * is not locked. */
bool ip_sock_wants_df(const sock *sk, const rtable *rt);
/* A forwarded packet's options: this host's outgoing address recorded where a record route, a
 * followed source route or a timestamp asks for one; the header checksum redone on a change. */
void ip_forward_options(skbuff *skb);
int ip_output_multicast(net_namespace *net, sock *sk, skbuff *skb);
/* Puts a raw socket (of a protocol other than 255) in the namespace's router-alert chain or
 * takes it out: 0, -EINVAL, -ENOMEM, -EADDRINUSE (already in) or -ENOBUFS (not in). */
int ip_router_alert_control(sock *sk, bool on, void (*destructor)(sock *sk));
/* A packet with a router alert to the chain's sockets of its protocol (and device): 1 when one
 * took it. */
int ip_deliver_router_alert(skbuff *skb);
/* A packet to one raw socket, pushed back to its network header. */
int raw_deliver_one(sock *sk, skbuff *skb);
/* Hands skb (a copy of a sent packet) to the local receive path on a copy of its route made
 * for the loopback device. */
void ip_loopback_copy(net_namespace *net, sock *sk, skbuff *skb);
[[nodiscard]] int ip_fragment_output(net_namespace *net, sock *sk, skbuff *skb, u32 mtu);
[[nodiscard]] int ip_fragment_do(net_namespace *net, sock *sk, skbuff *skb, ip_output_step output);
void ip_frag_state_init(skbuff *skb, u32 hlen, u32 ll_rs, u32 mtu, bool df, ip_frag_cursor *state);
[[nodiscard]] skbuff *ip_frag_make_next(skbuff *skb, ip_frag_cursor *state);
void ip_copy_packet_metadata(skbuff *to, const skbuff *from);
/* Turns the options without the copied bit into no-ops (after the first fragment). */
void ip_options_strip_for_fragments(skbuff *skb);

/* The output path and datagram building. */
void ip_choose_identifier(net_namespace *net, ipv4_header *h, sock *sk, u32 segs);
/* The route key of a connected socket's packets to daddr from saddr: bound device, mark, DSCP,
 * scope, protocol, the any-source flag and the owner. */
void ip_sock_flow_fill(ipv4_flow_key *fl, const sock *sk, be32 daddr, be32 saddr);
/*
 * A connection socket's segment (transport header at data) as an IPv4
 * datagram: routed with fl (the socket's cached route, else a new one,
 * which the socket keeps), the header with the socket's options, TTL,
 * identification, priority and mark, then ip_local_send. -EHOSTUNREACH
 * without a route. ip_queue_transmit sends with the socket's TOS.
 */
[[nodiscard]] int ip_queue_transmit_tos(sock *sk, skbuff *skb, ipv4_flow_key *fl, u8 tos);
[[nodiscard]] int ip_queue_transmit(sock *sk, skbuff *skb, ipv4_flow_key *fl);
/*
 * A packet already routed (skb's route set; transport header at data) sent
 * from saddr to daddr with tos and the options opt (or none) for sk, a
 * listener answering for a connection it has no socket for yet: TTL,
 * protocol, priority and mark are sk's (a mark the packet carries stays).
 */
[[nodiscard]] int ip_send_with_header(skbuff *skb, sock *sk, be32 saddr, be32 daddr,
				      const ipv4_options_block *opt, u8 tos);
/*
 * Datagram building. A datagram of len bytes (transhdrlen of them the
 * transport header, left for the sender) is appended into buffers of one
 * fragment each, queued, then joined under one header. ip_cork_setup takes
 * the route over (*rt becomes none).
 */
[[nodiscard]] int ip_cork_setup(sock *sk, inet_cork_state *cork, const ipv4_send_params *ipc,
				rtable **rt);
[[nodiscard]] int ip_append_to_queue(sock *sk, ipv4_flow_key *fl, skbuff_queue *queue,
				     inet_cork_state *cork, ip_getfrag getfrag, void *from,
				     u32 length, u32 transhdrlen, unsigned flags);
[[nodiscard]] skbuff *ip_datagram_build(sock *sk, ipv4_flow_key *fl, skbuff_queue *queue,
					inet_cork_state *cork);
void ip_queue_flush(sock *sk, skbuff_queue *queue, inet_cork_state *cork);
void ip_cork_release(inet_cork_state *cork);
/* The socket's pending datagram (its write queue and cork, the socket locked). */
[[nodiscard]] int ip_datagram_append(sock *sk, ipv4_flow_key *fl, ip_getfrag getfrag, void *from,
				     u32 length, u32 transhdrlen, const ipv4_send_params *ipc,
				     rtable **rt, unsigned flags);
[[nodiscard]] int ip_datagram_push(sock *sk, ipv4_flow_key *fl);
void ip_datagram_flush(sock *sk);
/* One datagram built at once on route rt (a reference taken over): the packet, none (probe) or
 * an error; -EMSGSIZE above what may be sent. */
[[nodiscard]] skbuff *ip_datagram_make(sock *sk, ipv4_flow_key *fl, ip_getfrag getfrag, void *from,
				       u32 len, u32 transhdrlen, const ipv4_send_params *ipc,
				       rtable *rt, unsigned flags);
[[nodiscard]] int ip_datagram_send(net_namespace *net, skbuff *skb);
/* The one's-complement sum of a built datagram's transport bytes (header and all buffers). */
u32 ip_datagram_transport_sum(const skbuff *skb, u32 csum);
/* The sums the copy routine left in the datagram's buffers (the data after the transport
 * header), added to csum. */
u32 ip_datagram_data_sum(const skbuff *skb, u32 csum);
int ip_copy_from_message(void *from, u8 *to, u32 offset, u32 len, u32 odd, skbuff *skb);
/* getfrag over a flat buffer (from = its start): copies and adds the sum to skb's. */
int ip_copy_reply_data(void *from, u8 *to, u32 offset, u32 len, u32 odd, skbuff *skb);

/* What a stand-alone reply carries and how its transport checksum is finished. */
struct ip_reply_params {
	const void *data;
	u32 data_len;
	int flags;        /* IP_REPLY_ANY_SOURCE: the source need not be local */
	u32 csum;         /* partial sum folded into the transport checksum */
	int csum_offset;  /* in 16-bit words from the transport header; negative: none */
	int bound_dev_if; /* output interface, 0 any */
	u8 tos;
	u32 uid;
};
inline constexpr int IP_REPLY_ANY_SOURCE = 1;
/* The kernel socket stand-alone replies (resets, acknowledgements) are sent from. */
extern sock *ip_reply_ctl_sock;
void ip_reply_setup(void);
/*
 * Sends a reply to skb (whose options are sopt) from saddr to daddr: the
 * received options echoed, the data of arg, the checksum finished at its
 * offset; req_sk (or none) owns the packet. Failures send nothing.
 */
void ip_send_reply(sock *ctl, sock *req_sk, skbuff *skb, const ipv4_options *sopt, be32 daddr,
		   be32 saddr, const ip_reply_params *arg, u32 len, u64 transmit_time, u32 txhash);
/* Inline: every datagram sent starts here. */
static inline void ip_send_params_init(ipv4_send_params *ipc, const sock *sk)
{
	const inet_socket_record *inet = inet_sk(sk);
	/* Field by field: the whole-record clear would be a call. */
	ipc->addr = inet->saddr;
	ipc->oif = sk->bound_dev_if;
	ipc->opt = nullptr;
	ipc->opt_owned = false;
	ipc->ttl = 0;
	ipc->tos = -1;
	ipc->priority = sk->priority;
	ipc->mark = sk->mark;
	ipc->tsflags = sk->tsflags;
	ipc->ts_key = 0;
	ipc->transmit_time = 0;
	ipc->gso_size = 0;
}
[[nodiscard]] int ip_parse_send_control_messages(sock *sk, sock_message *m, ipv4_send_params *ipc);
/* Frees options a control message installed (inline: most sends have none). */
static inline void ip_send_params_release(ipv4_send_params *ipc)
{
	void *owned = ipc->opt_owned ? ipc->opt : nullptr;
	ipc->opt = nullptr;
	ipc->opt_owned = false;
	if (owned)
		kfree(owned);
}
/* The socket's options copied into copy under its lock, for a send of ipc. */
void ip_send_params_copy_socket_options(sock *sk, ipv4_send_params *ipc, ipv4_options_block *copy);
/* Without per-call options, a send takes a copy of the socket's (in copy, under its lock).
 * Most sockets have none: told inline. */
static inline void ip_send_params_socket_options(sock *sk, ipv4_send_params *ipc,
						 ipv4_options_block *copy)
{
	if (ipc->opt || !__atomic_load_n(&inet_sk(sk)->opt, __ATOMIC_RELAXED))
		return;
	ip_send_params_copy_socket_options(sk, ipc, copy);
}

/* Options. */
/* The options of skb's header, or (without a packet) the option bytes at data. */
[[nodiscard]] int ip_options_parse(net_namespace *net, ipv4_options *opt, skbuff *skb, u8 *data,
				   u32 *info);
[[nodiscard]] int ip_options_check(net_namespace *net, ipv4_options *opt, skbuff *skb);
/* Follows a received source route (its option parsed into the control block) from the packet's
 * route: 0, or -EINVAL to drop it. */
[[nodiscard]] int ip_options_source_route_input(skbuff *skb, net_device *dev);
/* Undoes what the parse of a socket's options moved and filled in, giving back the bytes as the
 * user set them. */
void ip_options_restore(ipv4_options_block *blk);
void ip_options_write(skbuff *skb, const ipv4_options_block *blk, be32 daddr, rtable *rt);
[[nodiscard]] int ip_options_reply(net_namespace *net, ipv4_options_block *reply, skbuff *skb,
				   const ipv4_options *sopt);
[[nodiscard]] int ip_options_from_user(net_namespace *net, ipv4_options_block **blk,
				       sockopt_pointer bytes, u32 len);

/* Socket options, control messages and the error queue. */
[[nodiscard]] int ip_sock_setsockopt(sock *sk, int level, int optname, sockopt_pointer optval,
				     unsigned optlen);
/* The level-0 options themselves (the level already checked). */
[[nodiscard]] int __ip_sock_setsockopt(sock *sk, int level, int optname, sockopt_pointer optval,
				       unsigned optlen);
/* A new TOS: the socket's priority follows it and the cached route is dropped; the locked form
 * takes the socket lock. */
void ip_sock_change_tos(sock *sk, u8 tos);
void __ip_sock_change_tos(sock *sk, u8 tos);
[[nodiscard]] int ip_sock_getsockopt(sock *sk, int level, int optname, char *optval, int *optlen);
/* The level-0 options read back; -EOPNOTSUPP for another level. */
[[nodiscard]] int __ip_sock_getsockopt(sock *sk, int level, int optname, char *optval, int *optlen);
void ip_recv_control_messages(sock_message *m, sock *sk, skbuff *skb);
/* A queued datagram keeps no route (the packet-information message reads the header). */
static inline void ip_pktinfo_prepare(const sock *, skbuff *skb)
{
	skb_dst_drop(skb);
}
void ip_queue_icmp_error(sock *sk, skbuff *skb, int err, be16 port, u32 info, u8 *payload);
void ip_queue_local_error(sock *sk, int err, be32 daddr, be16 port, u32 info);
[[nodiscard]] int ip_recv_error_queue(sock *sk, sock_message *m, int len, int *addr_len);
/* The error-queue read of the socket's family (IPv4 or IPv6); -EINVAL for another. */
[[nodiscard]] int inet_sock_recv_error(sock *sk, sock_message *m, int len, int *addr_len);
/*
 * The receive of the raw and ping sockets: one datagram with its source
 * address and control messages; with full_length, MSG_TRUNC answers the
 * datagram's whole length.
 */
[[nodiscard]] int ip_datagram_recvmsg(sock *sk, sock_message *m, size_t len, unsigned flags,
				      int *addr_len, bool full_length);

/* Datagram connect, shared by raw and ping sockets. */
[[nodiscard]] int ip4_dgram_connect(sock *sk, const void *addr, int len);
/* The same with the socket lock held. */
[[nodiscard]] int ip4_datagram_connect_locked(sock *sk, const void *addr, int len);
int ip4_dgram_disconnect(sock *sk, int flags);
void ip4_dgram_route_refresh(sock *sk);
/* The destination of sk learnt a smaller path MTU (ICMP fragmentation needed): a socket no task
 * holds caches a route that carries it now, a held one at its release. */
void ip4_dgram_pmtu_learnt(sock *sk);
/* Resolves the output route of a send: the route, or an error pointer. */
rtable *ip_send_route(sock *sk, ipv4_flow_key *fl, unsigned msg_flags);
/* A probe sent with the confirm flag confirms the route's neighbour (the sender saw its peer
 * answer). */
void ip_send_probe_confirm(rtable *rt, const ipv4_flow_key *fl, unsigned msg_flags);

/* ICMP. */
int icmp_receive(skbuff *skb);
void icmp_setup(void);
/* The errno and fatality of an unreachable code (0..15). */
int icmp_unreach_errno(u8 code, bool *fatal);
/* The errno and fatality of an error of any type for a datagram socket: unreachable codes by
 * their table (fragmentation needed: EMSGSIZE), a parameter problem EPROTO, the rest
 * EHOSTUNREACH; source quench and redirect are the caller's. */
int icmp_error_errno(u8 type, u8 code, bool *fatal);
u32 icmp_payload_offset(const skbuff *skb);
/* Fills the answer to an extended echo request (reply: a copy of its header); false: none. */
bool icmp_probe_reply_build(skbuff *skb, icmp_header *reply);
/*
 * Reads the extension of an ICMP error queued for a socket: skb->data is
 * the quoted payload, its transport header the ICMP header of thlen bytes,
 * and off the quoted datagram's length from the message.
 */
void icmp_parse_extension_offset(const skbuff *skb, sock_extended_error *ee, u32 thlen, u32 off);

/* Raw sockets. */
extern proto raw_proto;
/* The forced destruction of a raw socket: the error set and reported, the socket disconnected. */
int raw_sock_abort(sock *sk, int err);
bool raw_deliver(net_namespace *net, skbuff *skb, const ipv4_header *h, u8 protocol);
void raw_deliver_icmp_error(skbuff *skb, u8 protocol, u32 info);
void raw_table_setup(void);
void ping_table_setup(void);
void raw_setup(net_namespace *net);
void raw_teardown(net_namespace *net);
int raw_sock_count(net_namespace *net);

/* Ping sockets. */
extern proto ping_proto;
/* The shared core that the IPv6 echo sockets use too. */
int ping_claim_identifier(sock *sk, u16 ident);
void ping_release_identifier(sock *sk);
int ping_sock_create_check(sock *sk);
int ping_queue_packet(sock *sk, skbuff *skb);
void ping_sock_close(sock *sk, long timeout);
int ping_get_port(sock *sk, u16 port);
/* The socket of family for the identifier: its bound address tested by match. */
sock *ping_lookup(net_namespace *net, u16 family, u16 ident, int dif,
		  bool (*match)(const sock *sk, const void *arg), const void *arg);
/* Calls fn on every echo socket of family in net (slot = its list), with the table locked. */
void ping_for_each(net_namespace *net, u16 family, void (*fn)(sock *sk, int slot, void *arg),
		   void *arg);

/* The namespace's ICMP credit, shared by IPv4 and IPv6. */
bool icmp_global_credit_allow(net_namespace *net);
void icmp_global_credit_consume(net_namespace *net);
int ping_deliver_reply(skbuff *skb);
void ping_deliver_error(skbuff *skb, u32 offset, u32 info);
void ping_setup(net_namespace *net);
void ping_teardown(net_namespace *net);

/* UDP. */
extern proto udp_proto;
void udp_start(void);
u32 udp_sock_poll(file *f, socket *s, poll_registration *reg);
int inet_datagram_set_peek_offset(sock *sk, int val);
int udp_read_one_skb(sock *sk, skb_read_actor actor);

/* ARP. */
extern neighbour_table arp_table;
void arp_setup(void);
int arp_receive(skbuff *skb, net_device *dev, packet_type_handler *pt, net_device *orig);
void arp_proc_init(net_namespace *net);
void arp_proc_exit(net_namespace *net);
[[nodiscard]] int arp_ioctl_request(net_namespace *net, unsigned cmd, void *user);
/* Marks the neighbour of nexthop on dev, when known, as confirmed now. */
void arp_confirm_neighbour(net_device *dev, be32 nexthop);
/* The neighbour step of output: the packet to the next hop on its route's device. */
[[nodiscard]] int ip_neighbour_output(net_namespace *net, skbuff *skb, rtable *rt);

/* TCP: the protocol record, the stream operations, and its start-up. */
extern proto tcp_proto;
extern const socket_family_ops inet_stream_operations;
int tcp_start(void);
/* A sock's new TCP state, with release ordering. */
void inet_sock_state_store(sock *sk, int state);
void inet_sock_state_set(sock *sk, int state);
/* A connection socket's route again when its cached one has gone: 0, or the error (kept as the
 * soft error); a connect still in SYN-SENT may move to another source under "ip_dynaddr". */
int inet_sock_reroute(sock *sk);
int inet_sk_reselect_saddr(sock *sk);
int tcp_ipv4_proc_start(void);
void tcp_ipv4_proc_stop(void);
int tcp_ipv4_offload_start(void);

/* The upper-protocol records the family adds at start-up. */
extern const inet_upper_protocol icmp_protocol, udp_protocol, tcp_protocol, igmp_protocol;

/* Route queries. */
void route_query_setup(void);
void route_proc_setup(net_namespace *net);
void route_proc_teardown(net_namespace *net);
}
