/*
 * IPv4 as the rest of the kernel sees it: the header and ICMP records on
 * the wire, the header options record kept in every packet's control
 * block, the upper-protocol table, and the entry points of the receive
 * and output paths and of ICMP.
 */
#pragma once

#include <norva/byteorder.h>
#include <norva/skbuff.h>
#include <norva/types.h>

struct net_device;
struct net_namespace;
struct rtable;
struct sock;

/* The IPv4 header as it travels (options follow). */
struct ipv4_header {
	u8 version_ihl;
	u8 tos;
	be16 tot_len;
	be16 id;
	be16 frag_off;
	u8 ttl;
	u8 protocol;
	be16 check;
	be32 saddr;
	be32 daddr;
};
static_assert(sizeof(ipv4_header) == 20);
static_assert(__builtin_offsetof(ipv4_header, check) == 10);
static_assert(__builtin_offsetof(ipv4_header, daddr) == 16);

constexpr u16 IPV4_DF = 0x4000, IPV4_MF = 0x2000, IPV4_OFFSET = 0x1fff;
constexpr u8 IPPROTO_ICMP = 1, IPPROTO_IGMP = 2, IPPROTO_TCP = 6, IPPROTO_UDP = 17,
	     IPPROTO_RAW = 255;

static inline u32 ipv4_header_len(const ipv4_header *h)
{
	return (h->version_ihl & 0xfu) * 4u;
}

/* The ICMP header: type, code, checksum, then the echo identifier and sequence, the gateway
 * of a redirect, or the next-hop MTU of "fragmentation needed". */
struct icmp_header {
	u8 type;
	u8 code;
	be16 checksum;
	union {
		struct {
			be16 id;
			be16 sequence;
		} echo;
		be32 gateway;
		struct {
			be16 unused;
			be16 mtu;
		} frag;
		u8 reserved[4];
	} un;
};
static_assert(sizeof(icmp_header) == 8);

constexpr u8 ICMP_ECHOREPLY = 0, ICMP_DEST_UNREACH = 3, ICMP_SOURCE_QUENCH = 4, ICMP_REDIRECT = 5,
	     ICMP_ECHO = 8, ICMP_TIME_EXCEEDED = 11, ICMP_PARAMETERPROB = 12, ICMP_TIMESTAMP = 13,
	     ICMP_TIMESTAMPREPLY = 14, ICMP_INFO_REQUEST = 15, ICMP_INFO_REPLY = 16,
	     ICMP_ADDRESS = 17, ICMP_ADDRESSREPLY = 18, NR_ICMP_TYPES = 18, ICMP_EXT_ECHO = 42,
	     ICMP_EXT_ECHOREPLY = 43;
/* Extended echo reply codes. */
constexpr u8 ICMP_EXT_CODE_OK = 0, ICMP_EXT_CODE_MALFORMED = 1, ICMP_EXT_CODE_NO_IF = 2;
/* Destination-unreachable codes. */
constexpr u8 ICMP_NET_UNREACH = 0, ICMP_HOST_UNREACH = 1, ICMP_PROT_UNREACH = 2,
	     ICMP_PORT_UNREACH = 3, ICMP_FRAG_NEEDED = 4, ICMP_SR_FAILED = 5, ICMP_NET_ANO = 9,
	     ICMP_HOST_ANO = 10, ICMP_PKT_FILTERED = 13, NR_ICMP_UNREACH = 15;

/*
 * A header's options as parsed: offsets from the start of the header, and
 * flags. In a packet's control block the record alone; a socket's block
 * adds its option bytes behind (up to 40).
 */
struct ipv4_options {
	be32 faddr;   /* the first hop of a socket's source route */
	be32 nexthop; /* the next hop of a received source route */
	u8 optlen;
	u8 srr;
	u8 rr;
	u8 ts;
	u8 flags;
	u8 router_alert;
	u8 cipso;
	u8 reserved;
};
static_assert(sizeof(ipv4_options) == 16);
constexpr u8 IPOPT_F_STRICT = 0x80, IPOPT_F_SRR_HIT = 0x40, IPOPT_F_CHANGED = 0x20,
	     IPOPT_F_RR_ADDR = 0x10, IPOPT_F_TS_TIME = 0x08, IPOPT_F_TS_ADDR = 0x04;
constexpr u8 IPOPT_END = 0, IPOPT_NOOP = 1, IPOPT_RR = 7, IPOPT_TIMESTAMP = 68, IPOPT_LSRR = 131,
	     IPOPT_CIPSO = 134, IPOPT_SSRR = 137, IPOPT_RA = 148;
constexpr u32 IPV4_OPTIONS_MAX = 40;

/* A socket's (or cork's) options: the record and its bytes. */
struct ipv4_options_block {
	ipv4_options opt;
	u8 data[IPV4_OPTIONS_MAX];
};
static_assert(sizeof(ipv4_options_block) == 56);

/* The IPv4 part of every packet's control block. */
struct ipv4_skb_cb {
	s32 iif;
	ipv4_options opt;
	u16 flags;
	u16 frag_max_size;
};
static_assert(sizeof(ipv4_skb_cb) == 24);
/* Bits of ipv4_skb_cb::flags: what the receive route found the destination to be. */
constexpr u16 IPV4_CB_BROADCAST = 0x1, IPV4_CB_MULTICAST = 0x2;
static inline ipv4_skb_cb *ipv4_cb(skbuff *skb)
{
	return reinterpret_cast<ipv4_skb_cb *>(skb->cb);
}
static inline ipv4_header *ip_hdr(const skbuff *skb)
{
	return reinterpret_cast<ipv4_header *>(skb_network_header(skb));
}

/* One upper protocol: its receive handler (-P: deliver again as protocol P) and error handler. */
struct inet_upper_protocol {
	int (*handler)(skbuff *skb);
	int (*err_handler)(skbuff *skb, u32 info);
	u32 flags;
	u32 reserved;
};
/* Bits of inet_upper_protocol::flags. */
constexpr u32 INET_PROTO_NO_POLICY = 1u << 31,
	      INET_PROTO_STRICT_ICMP = 1u << 30; /* validates the tags quoted in ICMP errors */

extern "C" {
/*
 * The IPv4 datagram socket ioctl: ARP's commands, then the protocol's
 * (-ENOIOCTLCMD without one, so the socket core's interface and route
 * commands follow). Packet sockets hand it their IPv4 commands.
 */
int inet_sock_ioctl(struct socket *s, unsigned cmd, unsigned long arg);
/* The 256-slot table: 0, or -1 when the slot is taken (or held another record). */
int inet_add_protocol(const inet_upper_protocol *prot, u8 protocol);
int inet_del_protocol(const inet_upper_protocol *prot, u8 protocol);

/* The complemented one's-complement sum of ihl header words: 0 over a valid header. */
u16 ip_header_checksum(const void *header, u32 ihl);
/* The complemented sum of len bytes, as it is stored in a header. */
be16 ip_compute_csum(const void *data, u32 len);
void ip_send_check(ipv4_header *h);

/* The receive path's packet handler (ethertype 0x0800). */
int ip_receive(skbuff *skb, net_device *dev, struct packet_type_handler *pt, net_device *orig);
int ip_deliver_local(skbuff *skb);
/* Hands a packet at its transport header to the raw sockets and the handler of protocol,
 * following the handlers' requests to resubmit it as another protocol. */
void ip_deliver_protocol(net_namespace *net, skbuff *skb, u8 protocol);
/* For packet sockets: skb unchanged when it is no IPv4 fragment, else the whole datagram once
 * reassembled, or none (queued or dropped). */
skbuff *ip_check_defrag(net_namespace *net, skbuff *skb, u32 user);
/* The reassembly user of packet sockets' fanout groups. */
constexpr u32 IP_DEFRAG_PACKET_SOCKETS = 0x30005;

/* "thash_entries=": the chains of the TCP connection tables; 1 consumed, 0 not handled. */
int thash_entries_option(const char *value);
/* The boot option "tcpmhash_entries=": the metrics cache's buckets. */
int tcpmhash_entries_option(const char *value);

/* Output of a complete datagram whose header is built: total length, checksum, route output. */
[[nodiscard]] int ip_local_send(net_namespace *net, sock *sk, skbuff *skb);
/* Its first step: counted, the total length (0 past 65535) and checksum set; 1 to go on. */
int ip_local_out_prepare(net_namespace *net, sock *sk, skbuff *skb);
/* A unicast route's output: to the route's device, then the MTU decision. */
int ip_output_unicast(net_namespace *net, sock *sk, skbuff *skb);
/* The MTU decision: fragmented when longer than the packet's MTU, else the link-layer step. */
int ip_output_finish(net_namespace *net, sock *sk, skbuff *skb);

/* Sends an ICMP error about skb (type, code, information word). */
void __icmp_send(skbuff *skb, u8 type, u8 code, be32 info, const ipv4_options *opt);
static inline void icmp_send(skbuff *skb, u8 type, u8 code, be32 info)
{
	__icmp_send(skb, type, code, info, &ipv4_cb(skb)->opt);
}

/* Milliseconds since midnight UTC, as timestamps carry them. */
be32 inet_ms_timestamp(void);

/* Start-up of the IPv4 family. */
int inet_init(void);
}
