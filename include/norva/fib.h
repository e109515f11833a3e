/*
 * The IPv4 forwarding base: the flow key of a lookup, route informations
 * with their one nexthop leg, the aliases that hang them on trie leaves,
 * the level-compressed trie the main and local tables share, and the
 * front end (namespace lookups, the route messages and ioctls, the
 * routes that interface addresses imply).
 */
#pragma once

#include <norva/byteorder.h>
#include <norva/dst.h>
#include <norva/fib_notifier.h>
#include <norva/list.h>
#include <norva/rcupdate.h>
#include <norva/siphash.h>
#include <norva/types.h>

struct net_device;
struct net_namespace;
struct netlink_msg_header;
struct netlink_extack_record;
struct netlink_dump_state;
struct skbuff;
struct ipv4_ifaddr;
struct notifier_entry;

/* Route types (the index of fib_route_type_props). */
constexpr u8 RTN_UNSPEC = 0, RTN_UNICAST = 1, RTN_LOCAL = 2, RTN_BROADCAST = 3, RTN_ANYCAST = 4,
	     RTN_MULTICAST = 5, RTN_BLACKHOLE = 6, RTN_UNREACHABLE = 7, RTN_PROHIBIT = 8,
	     RTN_THROW = 9, RTN_NAT = 10, RTN_XRESOLVE = 11, RTN_MAX = 11;
/* Scopes. */
constexpr u8 RT_SCOPE_UNIVERSE = 0, RT_SCOPE_SITE = 200, RT_SCOPE_LINK = 253, RT_SCOPE_HOST = 254,
	     RT_SCOPE_NOWHERE = 255;
/* Table ids. */
constexpr u32 RT_TABLE_UNSPEC = 0, RT_TABLE_COMPAT = 252, RT_TABLE_MAIN = 254, RT_TABLE_LOCAL = 255;
/* Route protocols. */
constexpr u8 RTPROT_KERNEL = 2, RTPROT_BOOT = 3;
/* Nexthop flags (route message flags and leg flags). */
constexpr u32 RTNH_F_DEAD = 0x01, RTNH_F_PERVASIVE = 0x02, RTNH_F_ONLINK = 0x04,
	      RTNH_F_OFFLOAD = 0x08, RTNH_F_LINKDOWN = 0x10, RTNH_F_TRAP = 0x40,
	      RTNH_COMPARE_MASK = 0xffffffa6;
/* Route message types and attributes. */
constexpr u16 RTM_NEWROUTE = 24, RTM_DELROUTE = 25, RTM_GETROUTE = 26;
constexpr int RTA_DST = 1, RTA_SRC = 2, RTA_IIF = 3, RTA_OIF = 4, RTA_GATEWAY = 5, RTA_PRIORITY = 6,
	      RTA_PREFSRC = 7, RTA_METRICS = 8, RTA_MULTIPATH = 9, RTA_FLOW = 11, RTA_TABLE = 15,
	      RTA_VIA = 18, RTA_ENCAP_TYPE = 21, RTA_ENCAP = 22, RTA_NH_ID = 30, RTA_MAX = 30;
/* Route metrics: attribute type t is stored at index t - 1 (the RTAX_ indexes of dst.h). */
/* The route ioctls. */
constexpr unsigned SIOCADDRT = 0x890b, SIOCDELRT = 0x890c;
/* Routing-netlink group of IPv4 routes. */
constexpr unsigned RTNLGRP_IPV4_ROUTE = 7;

/* The family header of route messages (12 bytes). */
struct route_msg_header {
	u8 family;
	u8 dst_len;
	u8 src_len;
	u8 tos;
	u8 table;
	u8 protocol;
	u8 scope;
	u8 type;
	u32 flags;
};
static_assert(sizeof(route_msg_header) == 12);

/* The key of an IPv4 route lookup. */
struct ipv4_flow_key {
	int oif;
	int iif;
	int l3mdev;
	u32 mark;
	u8 tos;
	u8 scope;
	u8 proto;
	u8 flags;
	u32 secid;
	u32 uid;
	be32 daddr;
	be32 saddr;
};

/* A route as a request or an interface address describes it. */
struct fib_route_config {
	u8 dst_len;
	u8 tos;
	u8 protocol;
	u8 scope;
	u8 type;
	u8 gw_family;
	u32 table;
	be32 dst;
	be32 gw;
	int oif;
	u32 flags;
	u32 priority;
	be32 prefsrc;
	u32 nh_id;
	const void *metrics; /* the nested metrics attribute's payload */
	int metrics_len;
	const void *multipath;
	int multipath_len;
	u32 flow;
	u32 nlflags;
	const netlink_msg_header *nlh;
	net_namespace *net;
	u32 portid;
	const void *encap;
	u16 encap_type;
};

/* The one nexthop leg of a route information. */
struct fib_nexthop_leg {
	net_device *dev; /* counted reference */
	int oif;
	u8 scope;
	u8 family;
	u8 gw_family;
	u8 flags;
	be32 gw;
	list_head dev_link; /* on the device's list of legs */
	struct fib_route_info *parent;
	be32 saddr;
	u32 saddr_gen;
	struct rtable *out_cache;               /* the leg's cached output route (a reference) */
	struct rtable *in_cache;                /* the leg's cached input route (a reference) */
	struct nh_exception_bucket *exceptions; /* what PMTU and redirects taught, or none */
};

/* The shareable part of a route. */
struct fib_route_info {
	list_head hash_link;
	list_head src_link; /* with a preferred source only */
	net_namespace *net;
	int tree_refs;
	int client_refs;
	u32 flags;
	u8 released;
	u8 protocol;
	u8 scope;
	u8 type;
	be32 prefsrc;
	u32 table;
	u32 priority;
	u32 metrics[RTAX_MAX];
	int leg_count;
	u8 prefsrc_removed;
	rcu_callback rcu;
	fib_nexthop_leg leg;
};

/* A route in a leaf: one per prefix length, table, TOS and priority. */
struct ip_fib_alias {
	list_head link;
	fib_route_info *info;
	u8 tos;
	u8 type;
	u8 state; /* bit 0: accessed */
	u8 slen;
	u32 table_id;
	s16 default_index;
	u8 offload, trap, offload_failed;
	rcu_callback rcu;
};

/* A trie node: an internal node (bits > 0) with 2^bits children, or a leaf with its aliases. */
struct fib_trie_node {
	rcu_callback rcu;
	u32 empty_children;
	u32 full_children;
	fib_trie_node *parent;
	u32 key;
	u8 pos;
	u8 bits;
	u8 slen;
	list_head leaf; /* the aliases of a leaf */
	fib_trie_node *child[];
};

struct fib_table_record {
	list_head hash_link;
	u32 id;
	int default_routes;
	rcu_callback rcu;
	fib_trie_node *trie; /* the root vector: main's own, or main's for the local table */
	fib_trie_node *own_root;
};

struct fib_lookup_result {
	u32 prefix;
	u8 prefix_len;
	u8 nh_sel;
	u8 type;
	u8 scope;
	u8 tos;
	fib_nexthop_leg *leg;
	fib_route_info *info;
	fib_table_record *table;
	list_head *aliases;
};

/* Flags of fib_trie_lookup. */
constexpr int FIB_LOOKUP_NOREF = 1, FIB_LOOKUP_IGNORE_LINKSTATE = 2;

/* The error a lookup that matches a type returns, and the narrowest scope of its routes. */
struct fib_route_type_prop {
	int error;
	u8 scope;
};
extern const fib_route_type_prop fib_route_type_props[RTN_MAX + 1];
extern const char *const fib_route_type_names[RTN_MAX + 1];

struct inet_peer_base;

/* The per-namespace forwarding state. */
struct fib_net_state {
	inet_peer_base *peers; /* the peer cache (route.h) */
	fib_table_record *main_table;
	fib_table_record *local_table;
	list_head *info_hash; /* 2 << info_bits heads; the second half by preferred source */
	unsigned info_bits;
	unsigned info_count;
	bool custom_local_routes;
	u32 route_gen;           /* bumped to make cached routes stale */
	u32 addr_gen;            /* bumped on every address change */
	siphash_key_t ident_key; /* of the identification fields; zero until first use */
	struct fib_notifier_ops *notifier_ops;
	unsigned fib_seq; /* moves with every change told to the FIB notifiers */
};

/* A dump filter of route requests. */
struct fib_dump_filter {
	u32 table_id;
	u8 protocol, type;
	u32 flags;
	net_device *dev;
	bool dump_routes, dump_exceptions, filter_set;
};

/* The FIB notifications of IPv4: a route (entry) and a nexthop leg. */
struct fib_entry_notifier_info {
	fib_notifier_info info;
	u32 dst; /* host order */
	int dst_len;
	fib_route_info *fi;
	u8 dscp;
	u8 type;
	u32 tb_id;
};
struct fib_nh_notifier_info {
	fib_notifier_info info;
	fib_nexthop_leg *leg;
};

extern "C" {
/* FIB notifiers (routing-netlink lock held): the chain, one alias's change, one listener. */
int fib4_notify(net_namespace *net, unsigned long event, fib_notifier_info *info);
int fib4_notify_entry(net_namespace *net, unsigned long event, u32 key, int dst_len,
		      const ip_fib_alias *fa, netlink_extack_record *extack);
int fib4_notify_one(notifier_entry *nb, unsigned long event, fib_notifier_info *info);
void fib4_notify_leg(net_namespace *net, unsigned long event, fib_nexthop_leg *leg);
[[nodiscard]] int fib4_notify_setup(net_namespace *net);
void fib4_notify_teardown(net_namespace *net);
/* Every route of t that is the first of its prefix length, told to one listener. */
[[nodiscard]] int fib_trie_notify_replay(net_namespace *net, fib_table_record *t,
					 notifier_entry *nb, netlink_extack_record *extack);

/* The trie. */
fib_table_record *fib_trie_table_create(u32 id, fib_table_record *alias_of);
void fib_trie_table_free(fib_table_record *t);
[[nodiscard]] int fib_trie_lookup(fib_table_record *t, const ipv4_flow_key *key,
				  fib_lookup_result *res, int flags);
[[nodiscard]] int fib_trie_insert(net_namespace *net, fib_table_record *t, fib_route_config *cfg,
				  netlink_extack_record *ack);
[[nodiscard]] int fib_trie_delete(net_namespace *net, fib_table_record *t, fib_route_config *cfg,
				  netlink_extack_record *ack);
int fib_trie_purge(net_namespace *net, fib_table_record *t, bool flush_all);
/* Route messages of t's routes from the position in state->args[0..1]. */
int fib_trie_dump(fib_table_record *t, skbuff *skb, netlink_dump_state *state,
		  const fib_dump_filter *filter);
/* Route messages of the live exceptions of info's legs (a dump asking for cloned routes): the
 * ones counted below start are skipped; *index counts them, and on an error it is where the
 * dump resumes. */
int nh_exception_dump(skbuff *skb, netlink_dump_state *state, u32 table_id,
		      struct fib_route_info *info, long *index, long start, u32 flags);
/* Iteration for the proc files: the first leaf at or after key, or none. */
fib_trie_node *fib_trie_leaf_at_or_after(fib_table_record *t, u32 key);
/* Pre-order walk of the trie: the node after n (none after the last) and its depth. */
fib_trie_node *fib_trie_walk_next(fib_table_record *t, fib_trie_node *n, int *depth);

/* Route informations. */
fib_route_info *fib_route_info_create(fib_route_config *cfg, netlink_extack_record *ack);
/* A route naming a nexthop object: its device and gateway (a group's first member) filled into
 * cfg; 0, or -EINVAL with "Nexthop id does not exist" or a scope message. */
[[nodiscard]] int nexthop_route_config(fib_route_config *cfg, netlink_extack_record *ack);
void fib_route_info_release(fib_route_info *fi);
void fib_route_info_put(fib_route_info *fi);
bool fib_route_info_uses_device(const fib_route_info *fi, const net_device *dev);
int fib_route_match_legs(net_namespace *net, const fib_route_config *cfg, const fib_route_info *fi,
			 netlink_extack_record *ack);
bool fib_route_match_metrics(const fib_route_config *cfg, const fib_route_info *fi);
/* Builds the 17 metrics of a nested attribute: 0 or -EINVAL with the message. */
[[nodiscard]] int fib_metrics_parse(const void *attrs, int len, u32 *metrics,
				    netlink_extack_record *ack);
be32 fib_result_preferred_source(net_namespace *net, fib_lookup_result *res);
[[nodiscard]] int fib_route_msg_fill(skbuff *skb, u32 portid, u32 seq, int event, u32 dst,
				     u8 dst_len, const ip_fib_alias *fa, u32 flags);
void fib_route_notify(int event, u32 key, const ip_fib_alias *fa, int dst_len,
		      const fib_route_config *cfg, u32 nlflags);
int fib_legs_down_by_address(net_device *dev, be32 local);
int fib_legs_down_by_device(net_device *dev, unsigned long event, bool force);
int fib_legs_up(net_device *dev, u32 flags);
int fib_info_net_init(fib_net_state *fs);

/* The front end. */
fib_net_state *fib_net(const net_namespace *net);
fib_table_record *fib_table_by_id(net_namespace *net, u32 id);
[[nodiscard]] int fib_namespace_lookup(net_namespace *net, const ipv4_flow_key *key,
				       fib_lookup_result *res, int flags);
u8 fib_addr_kind_in_table(net_namespace *net, be32 addr, u32 table_id);
u8 fib_addr_kind(net_namespace *net, be32 addr);
/* Reverse-path validation of a received source (the larger of the device's and all devices'
 * rp_filter): 1 when it is directly connected, 0 when accepted, else a negated drop reason. */
[[nodiscard]] int fib_source_check(skbuff *skb, be32 src, be32 dst, u8 dscp, int oif,
				   net_device *dev, struct ipv4_dev_state *st, u32 *itag);
/* The local address a reply to skb should come from. */
be32 fib_reply_source(skbuff *skb);
void fib_route_cache_flush(net_namespace *net);
void fib_flush_dead(net_namespace *net);
void fib_device_disable(net_device *dev, unsigned long event, bool force);
void fib_add_ifaddr(ipv4_ifaddr *ifa);
void fib_del_ifaddr(ipv4_ifaddr *ifa, ipv4_ifaddr *promoted_primary);
void fib_prefix_route_reprioritise(ipv4_ifaddr *ifa, u32 new_metric);
/* SIOCADDRT and SIOCDELRT with the record copied in: 0 or an error. */
[[nodiscard]] int ipv4_route_ioctl(net_namespace *net, unsigned cmd, const void *user_entry);
/* The same for a route record in kernel memory (start-up autoconfiguration); the caller is
 * trusted (no capability check), a device name in it is still read from user memory. */
[[nodiscard]] int ipv4_route_ioctl_record(net_namespace *net, unsigned cmd, const void *entry);
void fib_setup(void);
/* /proc/net/route, fib_trie and fib_triestat of net: 0 or -ENOMEM. */
int fib_proc_setup(net_namespace *net);
void fib_proc_teardown(net_namespace *net);
}

static inline bool fib_node_is_leaf(const fib_trie_node *n)
{
	return !n->bits && n->pos != 32;
}
