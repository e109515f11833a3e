/*
 * IPv6 as the rest of the kernel sees it: the address record and its
 * classification, the fixed header on the wire, the control block every
 * IPv6 packet carries while IPv6 code owns it, the table of upper
 * protocols, the extension-header walkers, the address notifier chains,
 * the least device state the receive path reads, and the ICMPv6 error
 * sender the packet paths call.
 */
#pragma once

#include <norva/byteorder.h>
#include <norva/list.h>
#include <norva/mutex.h>
#include <norva/netdevice.h>
#include <norva/rcupdate.h>
#include <norva/refcount.h>
#include <norva/skbuff.h>
#include <norva/spinlock.h>
#include <norva/timer.h>
#include <norva/types.h>

struct net_namespace;
struct ipv6_flow_key;
struct notifier_entry;
struct sock;
struct neighbour_parms;
struct sysctl_table_header;

/* An IPv6 address in network order, seen as bytes, 16-bit or 32-bit words. */
struct in6_addr {
	union {
		u8 s6_addr[16];
		be16 halves[8];
		be32 words[4];
	};
};
static_assert(sizeof(in6_addr) == 16);

/* The IPv6 socket address (28 bytes; bind also takes the older 24-byte form without the scope). */
struct sockaddr_inet6 {
	u16 family;
	be16 port;
	be32 flowinfo;
	in6_addr addr;
	u32 scope_id;
};
static_assert(sizeof(sockaddr_inet6) == 28);
constexpr int SOCKADDR_INET6_OLD_LEN = 24;

/* The ICMPv6 header: type, code, checksum and the 32-bit message data. */
struct icmp6_header {
	u8 type;
	u8 code;
	be16 checksum;
	union {
		be32 data32;
		be16 data16[2]; /* echo: identifier, sequence */
		u8 data8[4];
	};
};
static_assert(sizeof(icmp6_header) == 8);
constexpr u8 ICMPV6_ECHO_REQUEST = 128, ICMPV6_ECHO_REPLY = 129, ICMPV6_EXT_ECHO_REQUEST = 160,
	     ICMPV6_EXT_ECHO_REPLY = 161;

/* The fixed header (40 bytes; extension headers and the payload follow). */
struct ipv6_header {
	be32 vtc_flow; /* version (4 bits), traffic class (8), flow label (20) */
	be16 payload_len;
	u8 nexthdr;
	u8 hop_limit;
	in6_addr saddr;
	in6_addr daddr;
};
static_assert(sizeof(ipv6_header) == 40);
static_assert(__builtin_offsetof(ipv6_header, payload_len) == 4);
static_assert(__builtin_offsetof(ipv6_header, nexthdr) == 6);
static_assert(__builtin_offsetof(ipv6_header, saddr) == 8);
static_assert(__builtin_offsetof(ipv6_header, daddr) == 24);

static inline u8 ipv6_version(const ipv6_header *h)
{
	return u8(be32_to_cpu(h->vtc_flow) >> 28);
}
static inline u8 ipv6_traffic_class(const ipv6_header *h)
{
	return u8(be32_to_cpu(h->vtc_flow) >> 20);
}
static inline ipv6_header *ipv6_hdr(const skbuff *skb)
{
	return reinterpret_cast<ipv6_header *>(skb_network_header(skb));
}

/* Next-header numbers. */
constexpr u8 NEXTHDR_HOP = 0, NEXTHDR_IPV4 = 4, NEXTHDR_TCP = 6, NEXTHDR_UDP = 17,
	     NEXTHDR_IPV6 = 41, NEXTHDR_ROUTING = 43, NEXTHDR_FRAGMENT = 44, NEXTHDR_AUTH = 51,
	     NEXTHDR_ICMP = 58, NEXTHDR_NONE = 59, NEXTHDR_DEST = 60;

/* The fragment header. */
struct ipv6_frag_header {
	u8 nexthdr;
	u8 reserved;
	be16 frag_off; /* offset in 8-byte units (13 bits), 2 reserved bits, M */
	be32 identification;
};
static_assert(sizeof(ipv6_frag_header) == 8);
constexpr u16 IPV6_FRAG_OFFSET = 0xfff8, IPV6_FRAG_MORE = 0x0001;

/* Address classification: type bits in the low 16 bits, the scope in bits 16-19. */
constexpr u32 IPV6_ADDR_ANY = 0x0000, IPV6_ADDR_UNICAST = 0x0001, IPV6_ADDR_MULTICAST = 0x0002,
	      IPV6_ADDR_LOOPBACK = 0x0010, IPV6_ADDR_LINKLOCAL = 0x0020,
	      IPV6_ADDR_SITELOCAL = 0x0040, IPV6_ADDR_COMPATV4 = 0x0080, IPV6_ADDR_MAPPED = 0x1000;
constexpr u32 IPV6_ADDR_SCOPE_NODELOCAL = 0x1, IPV6_ADDR_SCOPE_LINKLOCAL = 0x2,
	      IPV6_ADDR_SCOPE_SITELOCAL = 0x5, IPV6_ADDR_SCOPE_GLOBAL = 0xe;
static inline u32 ipv6_addr_scope_of(u32 type)
{
	return (type >> 16) & 0xf;
}

/* The address's 32-bit words in host order. */
static inline u32 ipv6_addr_word(const in6_addr *a, unsigned i)
{
	return be32_to_cpu(a->words[i]);
}
static inline bool ipv6_addr_equal(const in6_addr *a, const in6_addr *b)
{
	return ((ipv6_addr_word(a, 0) ^ ipv6_addr_word(b, 0)) |
		(ipv6_addr_word(a, 1) ^ ipv6_addr_word(b, 1)) |
		(ipv6_addr_word(a, 2) ^ ipv6_addr_word(b, 2)) |
		(ipv6_addr_word(a, 3) ^ ipv6_addr_word(b, 3))) == 0;
}
static inline bool ipv6_addr_any(const in6_addr *a)
{
	return (ipv6_addr_word(a, 0) | ipv6_addr_word(a, 1) | ipv6_addr_word(a, 2) |
		ipv6_addr_word(a, 3)) == 0;
}
static inline bool ipv6_addr_loopback(const in6_addr *a)
{
	return (ipv6_addr_word(a, 0) | ipv6_addr_word(a, 1) | ipv6_addr_word(a, 2) |
		(ipv6_addr_word(a, 3) ^ 1)) == 0;
}
static inline bool ipv6_addr_is_multicast(const in6_addr *a)
{
	return a->s6_addr[0] == 0xff;
}
/* ::ffff:a.b.c.d */
static inline bool ipv6_addr_v4mapped(const in6_addr *a)
{
	return (ipv6_addr_word(a, 0) | ipv6_addr_word(a, 1) |
		(ipv6_addr_word(a, 2) ^ 0x0000ffff)) == 0;
}
/* The 4-bit scope field of a multicast address. */
static inline u8 ipv6_addr_mc_scope(const in6_addr *a)
{
	return a->s6_addr[1] & 0x0f;
}

/*
 * The control block of a packet in IPv6 code (offsets from the network
 * header). The fragment-queue engine keeps its own record after the first
 * 24 bytes.
 */
struct ipv6_skb_cb {
	s32 iif;
	u16 ra;
	u16 dst0;
	u16 srcrt;
	u16 dst1;
	u16 lastopt;
	u16 nhoff;
	u16 flags;
	u16 frag_max_size;
	u16 srhoff;
};
static_assert(sizeof(ipv6_skb_cb) <= 24);
static inline ipv6_skb_cb *ipv6_cb(skbuff *skb)
{
	return reinterpret_cast<ipv6_skb_cb *>(skb->cb);
}
constexpr u16 IP6_CB_ROUTERALERT = 0x0008, IP6_CB_REASSEMBLED = 0x0010, IP6_CB_HBH_DONE = 0x0020,
	      IP6_CB_JUMBO = 0x0080, IP6_CB_SRH_QUOTED = 0x0100, IP6_CB_MULTIPATH = 0x0400,
	      IP6_CB_FRAG_LOCAL = 0x0800; /* built here: may be fragmented here */

/* One upper protocol (or extension-header handler) of the receive path. */
struct inet6_upper_protocol {
	/* <0 consumed with an error, 0 consumed, >0 resubmit (see ipv6_deliver_upper). */
	int (*handler)(skbuff *skb);
	int (*err_handler)(skbuff *skb, ipv6_skb_cb *opt, u8 type, u8 code, int offset, be32 info);
	unsigned flags;
};
constexpr unsigned INET6_PROTO_NOPOLICY = 0x1, INET6_PROTO_FINAL = 0x2;

/* The IPv6 counters by their index (those the packet paths count). */
enum ipv6_counter : unsigned {
	IP6STAT_INRECEIVES = 1,
	IP6STAT_INOCTETS = 2,
	IP6STAT_INDELIVERS = 3,
	IP6STAT_INNOECTPKTS = 4,
	IP6STAT_INECT1PKTS = 5,
	IP6STAT_INECT0PKTS = 6,
	IP6STAT_INCEPKTS = 7,
	IP6STAT_OUTREQUESTS = 8,
	IP6STAT_OUTTRANSMITS = 9,
	IP6STAT_OUTOCTETS = 10,
	IP6STAT_OUTFORWDATAGRAMS = 11,
	IP6STAT_INHDRERRORS = 12,
	IP6STAT_INTOOBIGERRORS = 13,
	IP6STAT_INNOROUTES = 14,
	IP6STAT_INADDRERRORS = 15,
	IP6STAT_INUNKNOWNPROTOS = 16,
	IP6STAT_INTRUNCATEDPKTS = 17,
	IP6STAT_INDISCARDS = 18,
	IP6STAT_OUTDISCARDS = 19,
	IP6STAT_OUTNOROUTES = 20,
	IP6STAT_REASMTIMEOUT = 21,
	IP6STAT_REASMREQDS = 22,
	IP6STAT_REASMOKS = 23,
	IP6STAT_REASMFAILS = 24,
	IP6STAT_FRAGOKS = 25,
	IP6STAT_FRAGFAILS = 26,
	IP6STAT_FRAGCREATES = 27,
	IP6STAT_INMCASTPKTS = 28,
	IP6STAT_OUTMCASTPKTS = 29,
	IP6STAT_INMCASTOCTETS = 31,
	IP6STAT_OUTMCASTOCTETS = 32,
	IP6STAT_REASMOVERLAPS = 37,
	IP6STAT_MAX = 38,
};

/*
 * The IPv6 settings of a device (and of a namespace's "all" and "default"
 * records), in their published order. Times are in ticks.
 */
struct ipv6_stable_secret {
	bool set;
	in6_addr secret;
};
struct ipv6_dev_config {
	int disable_ipv6;
	int hop_limit;
	int mtu;
	int forwarding;
	int force_forwarding;
	int disable_policy;
	int proxy_ndp;
	int accept_ra;
	int accept_redirects;
	int autoconf;
	int dad_transmits;
	int router_solicitations;
	int router_solicitation_interval;
	int router_solicitation_max_interval;
	int router_solicitation_delay;
	int force_mld_version;
	int mldv1_unsolicited_report_interval;
	int mldv2_unsolicited_report_interval;
	int use_tempaddr;
	int temp_valid_lft;
	int temp_prefered_lft;
	int regen_min_advance;
	int regen_max_retry;
	int max_desync_factor;
	int max_addresses;
	int accept_ra_defrtr;
	u32 ra_defrtr_metric;
	int accept_ra_min_hop_limit;
	int accept_ra_min_lft;
	int accept_ra_pinfo;
	int ignore_routes_with_linkdown;
	int accept_source_route;
	int accept_ra_from_local;
	int drop_unicast_in_l2_multicast;
	int accept_dad;
	int force_tllao;
	int ndisc_notify;
	int suppress_frag_ndisc;
	int accept_ra_mtu;
	int drop_unsolicited_na;
	int accept_untracked_na;
	ipv6_stable_secret stable_secret;
	int use_oif_addrs_only;
	int keep_addr_on_down;
	int seg6_enabled;
	int enhanced_dad;
	u32 addr_gen_mode;
	int ndisc_tclass;
	int rpl_seg_enabled;
	u32 ioam6_id;
	u32 ioam6_id_wide;
	u8 ioam6_enabled;
	u8 ndisc_evict_nocarrier;
	u8 ra_honor_pio_life;
	u8 ra_honor_pio_pflag;
	void *settings; /* the registered settings table, if any */
};

/* Device flags of the IPv6 state (dev6_flags). */
constexpr u32 DEV6_RS_SENT = 0x10, DEV6_RA_RCVD = 0x20, DEV6_RA_MANAGED = 0x40,
	      DEV6_RA_OTHERCONF = 0x80, DEV6_READY = 0x80000000;

/* The ICMPv6 counters of a device: 7 words, and one word per type and direction. */
constexpr unsigned ICMP6_COUNTERS = 7, ICMP6_TYPE_COUNTERS = 512;

/*
 * A device's IPv6 state: its addresses (widest scope first), temporary
 * addresses, multicast and anycast state, router-solicitation state, the
 * neighbour parameters of Neighbour Discovery, its settings and counters.
 * Found through the device's pointer, which is published only once the
 * record is complete. lock guards the lists, dev6_flags, token and the
 * solicitation fields (one processor: readers and writers take it alike).
 */
struct ipv6_dev_state {
	net_device *dev; /* held */
	list_head address_list;
	list_head mc_list;            /* joined groups, newest first (mc_mutex; RCU for readers) */
	list_head mc_deleted;         /* left groups still to be reported (mc_mutex) */
	mutex mc_mutex;               /* the MLD mutex: groups, filters, report state */
	u8 mc_qrv;                    /* the robustness variable */
	u8 mc_ifc_count;              /* interface-change reports still due */
	unsigned long mc_v1_deadline; /* older-version querier present until then (0: none) */
	u32 mc_qi, mc_qri, mc_maxdelay; /* query interval, response interval, delay (jiffies) */
	bool mc_gq_running;
	u8 mc_dad_count;
	bool mc_works_ready;
	skbuff_queue mc_query_queue, mc_report_queue; /* mc_queue_lock */
	spinlock mc_queue_lock;
	delayed_work_item mc_query_work, mc_report_work, mc_gq_work, mc_ifc_work, mc_dad_work;
	bool mc_work_pending;
	struct ipv6_ac_addr *ac_head; /* anycast addresses (lock) */
	refcount_t refcnt;
	u32 dev6_flags;
	bool dead;
	u32 desync_offset;
	list_head temporary_list;
	in6_addr token;
	struct neighbour_parms *nd_params;
	ipv6_dev_config config;
	u64 stats[IP6STAT_MAX];
	unsigned long icmp6_stats[ICMP6_COUNTERS];
	unsigned long icmp6_type_stats[ICMP6_TYPE_COUNTERS];
	void *counters_file;
	timer_list solicit_timer;
	u32 solicit_interval;
	u8 solicits_sent;
	u32 changed_at;
	u32 router_mtu;
	spinlock lock;
	rcu_callback rcu;
};

/* The first bytes of a hop-by-hop, destination-options or routing header. */
struct ipv6_opt_header {
	u8 nexthdr;
	u8 hdrlen; /* in 8-byte units, not counting the first 8 */
};
struct ipv6_routing_header {
	u8 nexthdr;
	u8 hdrlen;
	u8 type;
	u8 segments_left;
};
static inline u32 ipv6_opt_len(const ipv6_opt_header *h)
{
	return (u32(h->hdrlen) + 1) * 8;
}

/*
 * Extension headers a sender attaches: one allocation, the record and
 * then copies of the headers (each a multiple of 8 bytes). Shared by
 * reference; the non-fragmentable part is hop-by-hop, dst0opt and the
 * routing header, the fragmentable part dst1opt.
 */
struct ipv6_tx_options {
	refcount_t refcnt;
	u32 tot_len;
	u16 opt_flen;
	u16 opt_nflen;
	ipv6_opt_header *hopopt;
	ipv6_opt_header *dst0opt;
	ipv6_routing_header *srcrt;
	ipv6_opt_header *dst1opt;
	rcu_callback rcu;
};
/* Which header ipv6_options_renew replaces. */
constexpr int IPV6_RENEW_HOPOPTS = 54, IPV6_RENEW_RTHDRDSTOPTS = 55, IPV6_RENEW_RTHDR = 57,
	      IPV6_RENEW_DSTOPTS = 59;

/* ICMPv6 error types and the codes the packet paths send. */
constexpr u8 ICMPV6_DEST_UNREACH = 1, ICMPV6_PKT_TOOBIG = 2, ICMPV6_TIME_EXCEED = 3,
	     ICMPV6_PARAMPROB = 4;
constexpr u8 ICMPV6_ADDR_UNREACH = 3;
constexpr u8 ICMPV6_EXC_HOPLIMIT = 0, ICMPV6_EXC_FRAGTIME = 1;
constexpr u8 ICMPV6_HDR_FIELD = 0, ICMPV6_UNK_NEXTHDR = 1, ICMPV6_UNK_OPTION = 2,
	     ICMPV6_HDR_INCOMP = 3;

extern "C" {
u32 __ipv6_addr_type(const in6_addr *addr);
bool ipv6_ext_header_is(u8 nexthdr);
int ipv6_skip_ext_headers(const skbuff *skb, int start, u8 *nexthdrp, be16 *frag_offp);
constexpr int IP6_FH_F_FRAG = 0x1, IP6_FH_F_AUTH = 0x2, IP6_FH_F_SKIP_RH = 0x4;
int ipv6_find_hdr(const skbuff *skb, unsigned *offset, int target, u16 *fragoff, int *flags);
int ipv6_frag_insert_offset(skbuff *skb, u8 **nexthdr);

[[nodiscard]] int register_inet6addr_notifier(notifier_entry *nb);
[[nodiscard]] int unregister_inet6addr_notifier(notifier_entry *nb);
int inet6addr_notify(unsigned long event, void *ifa);
[[nodiscard]] int register_inet6addr_validator_notifier(notifier_entry *nb);
[[nodiscard]] int unregister_inet6addr_validator_notifier(notifier_entry *nb);
int inet6addr_validate(unsigned long event, void *info);
void in6_dev_finish_destroy(ipv6_dev_state *idev);

/* Start-up steps of the packet paths: the namespace state (before anything reads it), and
 * the 0x86DD packet type. Each stop undoes its start. */
[[nodiscard]] int ipv6_net_state_start(void);
void ipv6_net_state_stop(void);
[[nodiscard]] int ipv6_receive_start(void);
void ipv6_receive_stop(void);

[[nodiscard]] int ipv6_upper_protocol_add(const inet6_upper_protocol *prot, u8 number);
/* Hands a received packet to the raw sockets and the handler of nexthdr (with have_final:
 * the packet is at its transport header and only final protocols may take it), following the
 * handlers' requests to go on with another header. Under the RCU read lock. */
void ipv6_deliver_upper(net_namespace *net, skbuff *skb, int nexthdr, bool have_final);
[[nodiscard]] int ipv6_upper_protocol_remove(const inet6_upper_protocol *prot, u8 number);

/* Building: push the headers in front of the payload, each taking *proto and leaving its own
 * type there; a routing header makes *daddr its first hop. */
void ipv6_push_unfrag_options(skbuff *skb, ipv6_tx_options *opt, u8 *proto, in6_addr **daddr);
void ipv6_push_frag_options(skbuff *skb, ipv6_tx_options *opt, u8 *proto);
/* A new record with the header of kind replaced by newopt (or dropped): none when nothing is
 * left, an error pointer (-ENOBUFS) without memory. Charged to sk when one is given. */
[[nodiscard]] ipv6_tx_options *ipv6_options_renew(sock *sk, ipv6_tx_options *opt, int kind,
						  const ipv6_opt_header *newopt);
/* A new record holding a copy of each of opt's headers, wherever they lie (the record may be a
 * sender's scratch one pointing into control data): none when opt has no header, an error
 * pointer (-ENOBUFS) without memory. Charged to sk when one is given. */
[[nodiscard]] ipv6_tx_options *ipv6_options_copy(sock *sk, const ipv6_tx_options *opt);
/* A copy charged to sk with one reference, or none. */
[[nodiscard]] ipv6_tx_options *ipv6_options_dup(sock *sk, const ipv6_tx_options *opt);
/* The options without a dst0opt that has no routing header after it (in scratch), or opt. */
ipv6_tx_options *ipv6_options_fixup(ipv6_tx_options *scratch, ipv6_tx_options *opt);
/* A routing header makes its first address (a segment routing header the segment at segments
 * left) the flow's destination: the destination it had, saved in *orig, or none when the flow is
 * unchanged. */
in6_addr *ipv6_flow_first_hop(ipv6_flow_key *fl, const ipv6_tx_options *opt, in6_addr *orig);
/* Drops a reference; the last frees the record after a grace period (uncharged from sk). */
void ipv6_options_release(sock *sk, ipv6_tx_options *opt);

/* Whether the device listens to the multicast group (from source, when given). */
bool ipv6_mc_dev_listens(net_device *dev, const in6_addr *group, const in6_addr *source);
/* Offers a received packet to the raw sockets of its next header: whether one took a copy. */
bool raw6_deliver(skbuff *skb, u8 nexthdr);

/* What the ICMPv6 error sender was last asked to send (whether or not it sent it). */
struct icmp6_error_note {
	u32 count;
	u8 type;
	u8 code;
	u32 info;
	in6_addr daddr; /* the offending packet's source, the error's destination */
};
extern icmp6_error_note icmp6_errors_noted;

/* Sends an ICMPv6 error about skb (its network header the offending IPv6 header); info in host
 * order; never frees skb. */
void icmp6_send(skbuff *skb, u8 type, u8 code, u32 info, const in6_addr *force_saddr,
		const ipv6_skb_cb *parm);
/* The start-up options "ipv6.disable", "ipv6.disable_ipv6" (the devices' initial
 * "disable_ipv6") and "ipv6.autoconf" (their initial "autoconf"). */
extern int ipv6_param_disable, addrconf_param_disable_ipv6, addrconf_param_autoconf;

/* icmp6_send with type 4, then skb freed with reason. */
void icmp6_send_param_problem(skbuff *skb, u8 code, u32 pointer, u32 reason);
/* An error (or a Redirect, 137) whose data, past an 8-byte ICMPv6 header, is the quoted
 * IPv6 packet, to the protocol it quotes and to raw sockets: DROP_CONSUMED or a reason. */
u32 icmp6_deliver_error(skbuff *skb, u8 type, u8 code, be32 info);
/* An ICMPv4 error (type) about an IPv6-in-IPv4 packet whose IPv6 packet starts nhs bytes
 * into skb, sent on as ICMPv6; data_len the ICMPv4 quote's length. 0 when sent, 1 when the
 * packet is too short or could not be copied. */
int ip6_err_gen_icmpv6_unreach(skbuff *skb, int nhs, int type, unsigned data_len);
/* The socket error of an ICMPv6 error (*err) and whether it is fatal. */
bool icmp6_error_to_errno(u8 type, u8 code, int *err);
}

/* The device's IPv6 state, or none (readers under RCU). */
static inline ipv6_dev_state *ipv6_dev_state_of(const net_device *dev)
{
	return __atomic_load_n(&dev->ip6_state, __ATOMIC_ACQUIRE);
}
