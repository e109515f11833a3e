/*
 * IPv6 routing: the configured routes (`fib6_route_info`) with their leg,
 * the one-bit-per-level tree that holds them by destination prefix, the
 * walkers that visit it while it changes, the flow key and selection
 * result of lookups, the per-namespace routing state, and the request
 * records of configuration. The destination-cache side (`ipv6_route`,
 * the lookups packets use) is ip6_route.h.
 */
#pragma once

#include <norva/atomic.h>
#include <norva/byteorder.h>
#include <norva/dst.h>
#include <norva/fib.h> /* the route types and leg flags both families share */
#include <norva/ipv6.h>
#include <norva/list.h>
#include <norva/notifier.h>
#include <norva/rcupdate.h>
#include <norva/refcount.h>
#include <norva/spinlock.h>
#include <norva/timer.h>
#include <norva/types.h>

struct inet_peer_base;
struct net_device;
struct net_namespace;
struct netlink_extack_record;
struct netlink_msg_header;
struct nexthop;
struct skbuff;
struct ipv6_route;
struct fib6_table;
struct fib6_node;

/* Route flags. */
constexpr u32 RTF_UP = 0x1, RTF_GATEWAY = 0x2, RTF_DYNAMIC = 0x10, RTF_MODIFIED = 0x20,
	      RTF_REJECT = 0x200, RTF_DEFAULT = 0x10000, RTF_ADDRCONF = 0x40000,
	      RTF_PREFIX_RT = 0x80000, RTF_ANYCAST = 0x100000, RTF_NONEXTHOP = 0x200000,
	      RTF_EXPIRES = 0x400000, RTF_CACHE = 0x1000000, RTF_PCPU = 0x40000000,
	      RTF_LOCAL = 0x80000000;
constexpr u32 RTF_PREF_SHIFT = 27;
constexpr u8 RTPROT_RA = 9;
constexpr u32 RTNH_F_UNRESOLVED = 0x20;

/* Lookup flags. */
constexpr u32 LKUP_IFACE = 0x1, LKUP_REACHABLE = 0x2, LKUP_HAS_SADDR = 0x4, LKUP_SRCPREF_TMP = 0x8,
	      LKUP_SRCPREF_PUBLIC = 0x10, LKUP_SRCPREF_COA = 0x20, LKUP_IGNORE_LINKSTATE = 0x40,
	      LKUP_DST_NOREF = 0x80;
/* Flow flags. */
constexpr u8 FLOW6_ANYSRC = 0x1, FLOW6_KNOWN_NEXTHOP = 0x2;

/* Tree node flags. */
constexpr u16 FN_TOP_ROOT = 0x1, FN_ROOT = 0x2, FN_HAS_ROUTES = 0x4;
constexpr u32 TABLE_HAS_DEFAULT_ROUTER = 0x1;

/* Netlink request flags the tree honours. */
constexpr u16 NLM_F_REPLACE = 0x100, NLM_F_EXCL = 0x200, NLM_F_CREATE = 0x400, NLM_F_APPEND = 0x800;

/* The FIB notifier events of routes. */
enum class fib6_event : unsigned long { entry_replace = 1, entry_append = 2, entry_delete = 3 };

struct fib6_notifier_info {
	u16 family;
	fib6_event event;
	struct fib6_route_info *route;
	u32 sibling_count;
};

/* How a route reaches its prefix. */
struct fib6_nexthop_leg {
	net_device *dev; /* held */
	int oif;
	u8 scope;
	u8 family;
	u8 gw_family; /* 0 or 10 */
	u8 flags;     /* RTNH_F_* */
	in6_addr gw;
	int weight;
	atomic_t upper_bound;
	ipv6_route **cpu_copy;                   /* the one CPU's slot */
	struct fib6_exception_table *exceptions; /* null until the first exception */
};

struct fib6_prefix {
	in6_addr addr;
	u32 plen;
};

struct fib6_route_info {
	fib6_table *table;
	fib6_route_info *next;
	fib6_node *node;
	list_head siblings;
	u32 sibling_count;
	refcount_t refcount;
	unsigned long expires;
	list_head gc_link;
	dst_metrics *metrics;
	fib6_prefix dst;
	u32 flags;
	fib6_prefix src;
	fib6_prefix prefsrc;
	u32 metric;
	u8 protocol, type, offload, trap, offload_failed;
	u8 should_flush : 1, no_count : 1, no_policy : 1, destroying : 1;
	fib6_route_info *purge_next;
	rcu_callback rcu;
	list_head nh_link; /* on nh's list of IPv6 users */
	nexthop *nh;
	fib6_nexthop_leg leg[]; /* present when nh is none */
};

struct fib6_node {
	fib6_node *parent, *left, *right;
	fib6_route_info *leaf;
	u16 bit;
	u16 flags;
	int serial;
	fib6_route_info *rr_ptr;
	rcu_callback rcu;
};

struct fib6_table {
	list_head hash_link;
	u32 id;
	spinlock lock;
	fib6_node root;
	inet_peer_base *peers;
	u32 flags;
	u32 change_seq;
	list_head gc_list;
};

/* Walker states. */
enum fib6_walk_state : int { WALK_LEFT = 0, WALK_RIGHT = 1, WALK_CURRENT = 2, WALK_UP = 3 };

struct fib6_walker {
	list_head link;
	fib6_node *root;
	fib6_node *node;
	fib6_route_info *leaf;
	int state;
	u32 skip;
	u32 count;
	u32 skip_in_node;
	int (*visit)(fib6_walker *w);
	void *args;
};

/* The description of a writer. */
struct rt6_request_info {
	const netlink_msg_header *nlh;
	net_namespace *net;
	u32 portid;
	u8 skip_notify : 1, skip_notify_kernel : 1;
	u8 expired : 1; /* a deletion because the route's lifetime passed */
};

/* The key of an IPv6 lookup. */
struct ipv6_flow_key {
	int oif;
	int iif;
	u32 mark;
	u8 proto;
	u8 flags;
	be32 flowlabel; /* traffic class and flow label, the low 28 bits of the first word */
	u32 mp_hash;
	u32 uid;
	in6_addr daddr;
	in6_addr saddr;
	be16 sport, dport;
};

/* The outcome of a selection. */
struct fib6_result {
	fib6_route_info *route;
	fib6_nexthop_leg *leg;
	u32 flags;
	u8 type;
};

struct fib6_gc_args {
	int timeout;
	int more;
};

/* Leg scores. */
constexpr int NUD_SCORE_DO_RR = -1, NUD_SCORE_FAIL_HARD = -3;

/* The six counters of the routing state. */
struct fib6_stats {
	u32 fib_nodes;
	u32 fib_route_nodes;
	u32 fib_rt_entries;
	u32 fib_rt_cache;
	u32 fib_discarded_routes;
	atomic_t fib_rt_alloc;
};

/* The routing settings of a namespace. */
struct rt6_settings {
	int max_size;
	int flush_delay;
	int gc_min_interval;
	int gc_timeout;
	int gc_interval;
	int gc_elasticity;
	int mtu_expires;
	int min_adv_mss;
	u8 skip_notify_on_dev_down;
	int multipath_hash_policy;
	int multipath_hash_fields;
	int forwarding; /* the "all" IPv6 forwarding setting */
};

/* The per-namespace routing state. */
struct rt6_net_state {
	dst_operations ops;
	fib6_route_info *null_info;
	ipv6_route *null_route;
	fib6_table *main_table;
	list_head table_hash;
	atomic_t serial;
	list_head walkers;
	spinlock walker_lock;
	timer_list gc_timer;
	net_namespace *net;
	unsigned long last_gc;
	atomic_t gc_expire;
	rt6_settings settings;
	struct sysctl_table_entry *settings_table;
	struct sysctl_table_header *settings_reg;
	fib6_stats *stats;
	notifier_chain_raw fib_chain;
	inet_peer_base *peers;
};

/* One configuration request. */
struct fib6_config {
	u32 table;
	u32 metric;
	int dst_len;
	int src_len;
	int oif;
	u32 flags;
	u32 protocol;
	u16 type;
	u8 delete_all_nh : 1, ignore_dev_down : 1;
	u32 nh_id;
	in6_addr dst;
	in6_addr src;
	in6_addr prefsrc;
	in6_addr gateway;
	unsigned long expires; /* clock ticks */
	const void *metrics;
	int metrics_len;
	int multipath_len;
	const void *multipath;
	rt6_request_info info;
	const void *encap;
	u16 encap_type;
	bool is_fdb;
};

/* The route ioctl's argument (72 bytes). */
struct ipv6_route_ioctl_request {
	in6_addr dst;
	in6_addr src;
	in6_addr gateway;
	u32 type;
	u16 dst_len;
	u16 src_len;
	u32 metric;
	u32 info;
	u32 flags;
	int ifindex;
};
static_assert(sizeof(ipv6_route_ioctl_request) == 72);
static_assert(__builtin_offsetof(ipv6_route_ioctl_request, metric) == 56);
static_assert(__builtin_offsetof(ipv6_route_ioctl_request, ifindex) == 68);

extern "C" {
extern const int fib6_type_error[12];

/* The routing state of a namespace. */
rt6_net_state *rt6_net(const net_namespace *net);

/* Records. */
[[nodiscard]] fib6_route_info *fib6_route_info_alloc(unsigned gfp, bool with_leg);
void fib6_route_info_hold(fib6_route_info *r);
[[nodiscard]] bool fib6_route_info_hold_safe(fib6_route_info *r);
void fib6_route_info_put(fib6_route_info *r);
void fib6_set_route_metric(fib6_route_info *r, unsigned metric, u32 value);
ipv6_dev_state *rt6_idev_get(net_device *dev);
void ipv6_dev_state_put(ipv6_dev_state *idev);
void fib6_nexthop_release(fib6_nexthop_leg *leg);
/* Drops the per-CPU copy of a nexthop object's leg. */
void fib6_nexthop_drop_cached_routes(fib6_nexthop_leg *leg);
/* A nexthop object that IPv6 routes use changed: entries made over it must look again. */
void rt6_nexthop_changed(net_namespace *net);
/* Announces each IPv6 route over the object again (RTM_NEWROUTE with NLM_F_REPLACE). */
void rt6_nexthop_routes_announce(nexthop *nh);

/* The tree. */
fib6_node *fib6_tree_lookup_node(fib6_node *root, const in6_addr *daddr);
fib6_node *fib6_tree_find_exact(fib6_node *root, const in6_addr *prefix, int plen, bool exact);
fib6_node *fib6_tree_backtrack(fib6_node *fn);
[[nodiscard]] int fib6_tree_insert(fib6_node *root, fib6_route_info *r, rt6_request_info *info,
				   netlink_extack_record *ack);
fib6_node *fib6_tree_prune(net_namespace *net, fib6_table *t, fib6_node *fn);
int fib6_serial_next(net_namespace *net);
void fib6_serial_bump_node(net_namespace *net, fib6_route_info *r);
void fib6_serial_bump_path(net_namespace *net, fib6_route_info *r);
fib6_table *fib6_main_table_get(net_namespace *net, u32 id);
fib6_table *fib6_main_table_new(net_namespace *net, u32 id);
bool fib6_prefix_match(const in6_addr *a, const in6_addr *b, int bits);

/* Routes on a node. */
bool rt6_ecmp_capable(const fib6_route_info *r);
bool rt6_same_nexthop(const fib6_route_info *a, const fib6_route_info *b);
[[nodiscard]] int fib6_tree_delete(fib6_route_info *r, rt6_request_info *info);
void fib6_route_detach(fib6_route_info *r, fib6_node *fn, net_namespace *net);
void fib6_walkers_route_replaced(net_namespace *net, fib6_route_info *old, fib6_route_info *repl);

/* Walkers, clean walks, collection. */
int fib6_walk_start(net_namespace *net, fib6_walker *w);
int fib6_walk_step(fib6_walker *w);
void fib6_walker_register(net_namespace *net, fib6_walker *w);
void fib6_walker_unregister(net_namespace *net, fib6_walker *w);
void fib6_clean_tree_all(net_namespace *net, int (*decide)(fib6_route_info *, void *), void *arg,
			 int serial, bool skip_notify);
void fib6_clean_walk_all(net_namespace *net, int (*decide)(fib6_route_info *, void *), void *arg);
void fib6_clean_walk_all_quiet(net_namespace *net, int (*decide)(fib6_route_info *, void *),
			       void *arg);
void fib6_flush_all(net_namespace *net);
void fib6_gc_run(unsigned long expiry, net_namespace *net, bool forced);
void fib6_gc_schedule(net_namespace *net);
void fib6_gc_list_add(fib6_route_info *r);
void fib6_gc_list_del(fib6_route_info *r);
void rt6_dst_gc(dst_operations *ops);

/* Selection. */
int fib6_select_in_table(net_namespace *net, fib6_table *t, int oif, ipv6_flow_key *fl,
			 fib6_result *res, u32 strict);
int fib6_result_lookup(net_namespace *net, int oif, ipv6_flow_key *fl, fib6_result *res,
		       u32 strict);
void fib6_multipath_choose(net_namespace *net, fib6_result *res, ipv6_flow_key *fl, int oif,
			   bool oif_matched, skbuff *skb, u32 strict);
int fib6_leg_score(const fib6_nexthop_leg *leg, u32 route_flags, int oif, u32 strict);
bool fib6_leg_unusable(const fib6_nexthop_leg *leg);
void fib6_siblings_rebalance(fib6_route_info *r);
u32 ip6_flow_multipath_hash(net_namespace *net, const ipv6_flow_key *fl, skbuff *skb);

/* Configuration. */
[[nodiscard]] int rt6_route_add(fib6_config *cfg, unsigned gfp, netlink_extack_record *ack);
/* Puts a created route into its table: 0 or an error. */
[[nodiscard]] int rt6_route_insert(fib6_route_info *r, rt6_request_info *info,
				   netlink_extack_record *ack);
fib6_route_info *rt6_route_info_create(fib6_config *cfg, unsigned gfp, netlink_extack_record *ack);
[[nodiscard]] int fib6_leg_init(net_namespace *net, fib6_nexthop_leg *leg, fib6_config *cfg,
				unsigned gfp, netlink_extack_record *ack);
[[nodiscard]] int rt6_route_del(fib6_config *cfg, netlink_extack_record *ack);
int rt6_route_delete(net_namespace *net, fib6_route_info *r, bool skip_notify);
int rt6_route_unlink(fib6_route_info *r, rt6_request_info *info);
[[nodiscard]] int rt6_multipath_add(fib6_config *cfg, netlink_extack_record *ack);
int rt6_multipath_del(fib6_config *cfg, netlink_extack_record *ack);
[[nodiscard]] int rt6_ioctl(net_namespace *net, unsigned cmd, ipv6_route_ioctl_request *req);

/* Events from address configuration and neighbour discovery. */
fib6_route_info *rt6_default_router_add(net_namespace *net, const in6_addr *gw, net_device *dev,
					unsigned pref, u32 metric, u32 lifetime);
fib6_route_info *rt6_default_router_find(net_namespace *net, const in6_addr *gw, net_device *dev);
void rt6_default_routers_purge(net_namespace *net);
void rt6_gateway_forget(net_namespace *net, const in6_addr *gw);
fib6_route_info *rt6_address_route_create(net_namespace *net, ipv6_dev_state *idev,
					  const in6_addr *addr, bool anycast, unsigned gfp,
					  netlink_extack_record *ack);
/* Forgets a removed address as preferred source of the routes that named it. */
void rt6_prefsrc_remove(net_namespace *net, const in6_addr *addr);
void rt6_device_up(net_device *dev, u8 flags);
void rt6_device_down(net_device *dev, unsigned long event);
void rt6_device_disable(net_device *dev, unsigned long event);
void rt6_device_mtu_change(net_device *dev, u32 mtu);

/* Routing-netlink messages: the request handlers, and the announcement of a change of r. */
[[nodiscard]] int rt6_msg_setup(void);
void rt6_msg_teardown(void);
void rt6_notify(int event, fib6_route_info *r, const rt6_request_info *info, u16 nlflags,
		bool expired);
/* RTM_NEWROUTE with NLM_F_REPLACE for a route whose nexthop object changed. */
void rt6_notify_replace(fib6_route_info *r, const rt6_request_info *info);

/* Start-up. */
/* The route and tree-node caches (rt6_start makes them when they are missing), then the
 * routing state, settings, /proc files, device events and messages. */
[[nodiscard]] int rt6_caches_start(void);
void rt6_caches_stop(void);
[[nodiscard]] int rt6_start(void);
void rt6_stop(void);
void rt6_init_special_entries(void);
int rt6_sysctl_table_len(net_namespace *net);
/* A copy of the settings table pointing at net's values (kfree it), or none. */
struct sysctl_table_entry *rt6_sysctl_table_dup(net_namespace *net);
/* Follows net's route changes: the block hears every current route, then each change. */
[[nodiscard]] int fib6_notifier_register(net_namespace *net, notifier_entry *nb);
void fib6_notifier_unregister(net_namespace *net, notifier_entry *nb);
void fib6_notify_chain(net_namespace *net, fib6_event event, fib6_route_info *r, u32 siblings);
}

static inline fib6_nexthop_leg *fib6_leg(fib6_route_info *r)
{
	return r->nh ? nullptr : &r->leg[0];
}

static inline bool fib6_route_expired(const fib6_route_info *r, unsigned long now)
{
	return (r->flags & RTF_EXPIRES) && r->expires && (long)(now - r->expires) > 0;
}
