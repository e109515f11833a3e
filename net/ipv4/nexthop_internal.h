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
#include <norva/types.h>

struct net_device;
struct net_namespace;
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
	refcount_t refcnt; /* the tree's, one per group entry */
	rcu_callback rcu;
	/* A single object: */
	net_device *dev; /* counted */
	be32 gw;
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

/* Resilient buckets. */
[[nodiscard]] nexthop_res_table *nexthop_res_table_alloc(u16 buckets);
void nexthop_res_set_targets(nexthop_group *g, unsigned long now);
/* Moves the buckets that may move; whether the table is still unbalanced. */
bool nexthop_res_upkeep(nexthop_group *g, unsigned long now);
/* Points the table at g's members (buckets of members g lacks are emptied), recomputes the
 * targets and runs the upkeep. */
void nexthop_res_adopt(nexthop_group *g, unsigned long now);
}
