/*
 * What the nexthop files share: the object, group and bucket-table
 * records, and the entry points of groups and resilient buckets.
 */
#pragma once

#include <norva/list.h>
#include <norva/net.h>
#include <norva/rbtree.h>
#include <norva/rcupdate.h>
#include <norva/refcount.h>
#include <norva/spinlock.h>
#include <norva/types.h>

struct fib6_config;
struct fib6_nexthop_leg;
struct fib6_route_info;
struct net_device;
struct net_namespace;
struct netlink_extack_record;
struct netlink_msg_header;
struct nexthop_group;

struct nexthop {
	rbtree_node node;
	list_head grp_entries; /* the group entries that hold this object */
	net_namespace *net;
	u32 id;
	u8 protocol;
	u8 flags;
	u8 scope;
	bool is_group;
	bool blackhole;
	u8 family;           /* a single object's: 2 or 10 */
	bool removing;       /* set under lock once the object is unlinked: no new IPv6 users */
	spinlock lock;       /* the IPv6 users and removing */
	list_head f6_routes; /* the IPv6 routes that use the object */
	refcount_t refcnt;   /* the tree's, one per group entry and per route */
	rcu_callback rcu;
	/* A single object: */
	net_device *dev; /* counted */
	be32 gw;
	fib6_nexthop_leg *leg6; /* family 10: the IPv6 leg, with its own device reference */
	/* A group: */
	nexthop_group *grp;
};

struct nexthop_group_entry {
	nexthop *nh; /* counted */
	u16 weight;  /* 1 to 65535 */
	s32 upper_bound;
	list_head uw_link; /* on the bucket table's under-weight list */
	u16 count_buckets;
	u16 wants_buckets;
	list_head nh_list; /* on nh's list of group entries */
	nexthop *parent;
};

struct nexthop_res_bucket {
	nexthop_group_entry *entry;
	unsigned long used_time;
	unsigned long migrated_time;
	bool occupied;
};

struct nexthop_res_table {
	list_head uw_nh_entries;
	unsigned long unbalanced_since;
	unsigned long idle_timer;       /* jiffies; 120 s by default */
	unsigned long unbalanced_timer; /* jiffies; 0: never */
	u16 num_buckets;
	nexthop_res_bucket buckets[];
};

struct nexthop_group {
	u16 num;
	nexthop_res_table *res; /* resilient groups only */
	nexthop_group_entry entries[];
};

struct nexthop_ns_state {
	rbtree_root tree;
	u32 seq;
	u32 last_id;
	int compat_mode; /* "nexthop_compat_mode": route messages show the objects' legs too */
	struct sysctl_table_entry *settings;
	struct sysctl_table_header *settings_reg;
};

struct nexthop_request_info {
	const netlink_msg_header *nlh;
	net_namespace *net;
	u32 portid;
};

extern "C" {
nexthop *nexthop_lookup_id(net_namespace *net, u32 id);
void nexthop_release(nexthop *nh);
/* A member for a 31-bit flow hash (a single object is its own). */
nexthop *nexthop_pick_path(nexthop *nh, u32 hash);
/* Hash-threshold ranges: member i covers the hashes up to its upper bound. */
void nexthop_group_set_bounds(nexthop_group *g);
void nexthop_setup(void);

/* The "nexthop_compat_mode" setting of the namespace. */
bool nexthop_compat_mode(net_namespace *net);

/* The IPv6 side. */
/* Calls fn on the IPv6 leg of a single object or of each member of a group, in order; the
 * first non-zero result, or 0. */
int nexthop_walk_ipv6_legs(nexthop *nh, int (*fn)(fib6_nexthop_leg *leg, void *arg), void *arg);
/* 0 when the object can serve an IPv6 route (cfg may be none), else -EINVAL with a report. */
[[nodiscard]] int nexthop_check_for_ipv6_route(nexthop *nh, const fib6_config *cfg,
					       netlink_extack_record *ack);
/* The IPv6 leg the hash picks (a single object's own), or none for a blackhole. */
fib6_nexthop_leg *nexthop_pick_ipv6_leg(nexthop *nh, u32 hash);
/* Whether the object (or a group's first member) discards packets. */
bool nexthop_is_blackhole(const nexthop *nh);
/* A hash-threshold or resilient group of more than one member. */
bool nexthop_is_multipath(const nexthop *nh);
/* Links an IPv6 route that is being inserted into the object's users; -ENOENT when the object
 * is being removed. */
[[nodiscard]] int nexthop_add_ipv6_user(nexthop *nh, fib6_route_info *r);
void nexthop_del_ipv6_user(nexthop *nh, fib6_route_info *r);

/* Resilient buckets. */
[[nodiscard]] nexthop_res_table *nexthop_res_table_alloc(u16 buckets);
void nexthop_res_set_targets(nexthop_group *g, unsigned long now);
/* Moves the buckets that may move; whether the table is still unbalanced. */
bool nexthop_res_upkeep(nexthop_group *g, unsigned long now);
/* Points the table at g's members (buckets of members g lacks are emptied), recomputes the
 * targets and runs the upkeep. */
void nexthop_res_adopt(nexthop_group *g, unsigned long now);
}
