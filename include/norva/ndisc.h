/*
 * Neighbour Discovery as the rest of IPv6 sees it: message and option
 * numbers, the parsed option set, the multicast address map and the
 * "ndisc_cache" neighbour table.
 */
#pragma once

#include <norva/ipv6.h>
#include <norva/types.h>

struct neighbour;
struct neighbour_table;
struct net_device;
struct skbuff;

/* Message types. */
constexpr u8 NDISC_ROUTER_SOLICITATION = 133, NDISC_ROUTER_ADVERTISEMENT = 134,
	     NDISC_NEIGHBOUR_SOLICITATION = 135, NDISC_NEIGHBOUR_ADVERTISEMENT = 136,
	     NDISC_REDIRECT = 137;
/* Option types, and the slots of the two user-option ends in the option set. */
constexpr u8 ND_OPT_SOURCE_LL_ADDR = 1, ND_OPT_TARGET_LL_ADDR = 2, ND_OPT_PREFIX_INFO = 3,
	     ND_OPT_REDIRECT_HDR = 4, ND_OPT_MTU = 5, ND_OPT_NONCE = 14, ND_OPT_USER_FIRST = 15,
	     ND_OPT_USER_LAST = 16;

/* The sender's role a tunnel's input may note in a packet (skbuff.nd_node_type): a host, a
 * router that is no default router, a default router. Nothing here notes one. */
constexpr u8 NDISC_NODETYPE_UNSPEC = 0, NDISC_NODETYPE_HOST = 1, NDISC_NODETYPE_NODEFAULT = 2,
	     NDISC_NODETYPE_DEFAULT = 3;

/* Pointers into a message's options: 0 the last prefix option, 1-5 and 14 the first of
 * that type, 15 and 16 the first and last user option. */
struct ndisc_option_set {
	const u8 *opt[17];
};

extern "C" {
extern neighbour_table ndisc_table;
/* The table's set-up (once; device states may ask for it first). */
void ndisc_setup(void);
/* Start-up: the table and each namespace's control socket; undone by ndisc_stop. */
[[nodiscard]] int ndisc_start(void);
void ndisc_stop(void);
/* Start-up: the table's device events. */
[[nodiscard]] int ndisc_notifier_start(void);
void ndisc_notifier_stop(void);
int ndisc_mc_map(const in6_addr *addr, u8 *buf, const net_device *dev, int dir);
ndisc_option_set *ndisc_options_scan(const net_device *dev, const u8 *opt, int length,
				     ndisc_option_set *set);
int ndisc_lladdr_option_space(const net_device *dev, int type);
const u8 *ndisc_lladdr_option_data(const u8 *opt, const net_device *dev);
/* The handler of the Neighbour Discovery timing settings (net.ipv6.neigh.default). */
int ndisc_parms_sysctl_handler(const struct sysctl_table_entry *e, int write, char *buf,
			       size_t *lenp, s64 *ppos);
/* Appends a link-layer address option (type 1 or 2) carrying addr. */
void ndisc_put_lladdr_option(skbuff *skb, int type, const u8 *addr, u8 icmp_type);

/* Sending: the control socket and the state machine's requests, set up once. */
[[nodiscard]] int ndisc_send_setup(void);
void ndisc_send_stop(void);
/* A buffer for an ND message of len bytes on dev, data at the message; null when out of
 * memory. */
skbuff *ndisc_packet_alloc(net_device *dev, u32 len);
/* Sends a built message from saddr to daddr: checksum, IPv6 header, the route's output. */
void ndisc_send_skb(skbuff *skb, const in6_addr *daddr, const in6_addr *saddr);
skbuff *ndisc_ns_create(net_device *dev, const in6_addr *solicit, const in6_addr *saddr, u64 nonce);
/* Without saddr, from a usable link-local address of dev (none: nothing sent). */
void ndisc_emit_ns(net_device *dev, const in6_addr *solicit, const in6_addr *daddr,
		   const in6_addr *saddr, u64 nonce);
void ndisc_send_na(net_device *dev, const in6_addr *daddr, const in6_addr *solicited_addr,
		   bool router, bool solicited, bool override, bool inc_opt);
void ndisc_emit_rs(net_device *dev, const in6_addr *saddr, const in6_addr *daddr);
/* Unsolicited advertisements of dev's usable addresses to ff02::1. */
void ndisc_announce_addresses(net_device *dev);
/* The neighbour operations' hooks: solicit for an entry (skb waiting or null), link error. */
void ndisc_neigh_solicit(neighbour *n, skbuff *skb);
void ndisc_neigh_error(neighbour *n, skbuff *skb);
/* A Redirect about the forwarded packet skb (network header set), better first hop target. */
void ndisc_emit_redirect(skbuff *skb, const in6_addr *target);

/* A neighbour update of message type icmp_type; the router flag (0x80) follows
 * NEIGH_UPDATE_F_ISROUTER when the flags carry NEIGH_UPDATE_F_OVERRIDE_ISROUTER. */
void ndisc_neigh_update(neighbour *n, const u8 *lladdr, u8 state, u32 flags, u8 icmp_type);

/* Receiving: a message of types 133-137, its transport header at the ICMPv6 header. Each
 * returns a drop reason, or DROP_CONSUMED; the caller frees the packet. */
u32 ndisc_receive(skbuff *skb);
u32 ndisc_handle_ns(skbuff *skb);
u32 ndisc_handle_na(skbuff *skb);
u32 ndisc_handle_rs(skbuff *skb);
u32 ndisc_handle_redirect(skbuff *skb);
u32 ndisc_router_discovery(skbuff *skb);
/* One user option of a router advertisement to route netlink (RTM_NEWNDUSEROPT). */
void ndisc_user_option_notify(skbuff *ra, const u8 *opt);
/* The proxy queue's replay of a solicitation it held back. */
void ndisc_proxy_redo(skbuff *skb);
}
