/*
 * Nexthop objects: forwarding targets named by a 32-bit id that routes
 * point to, kept per namespace in a tree by id. A single object is a
 * device with an optional IPv4 gateway, an IPv6 leg (device and optional
 * IPv6 gateway), or a blackhole; the IPv6 routes that use an object are
 * listed on it. A group is a weighted array of single objects,
 * hash-threshold (weights become ranges of the flow hash) or resilient (a
 * fixed table of buckets that move between members only once idle).
 * Objects are made, replaced,
 * removed and listed through routing-netlink messages, leave their
 * groups when removed (a group whose last member goes goes too), and go
 * when their device goes down.
 */
#include <norva/err.h>
#include <norva/errno.h>
#include <norva/fib.h>
#include <norva/inetdevice.h>
#include <norva/ip6_fib.h>
#include <norva/jiffies.h>
#include <norva/kernel.h>
#include <norva/net_namespace.h>
#include <norva/net_sysctl.h>
#include <norva/netdevice.h>
#include <norva/netlink.h>
#include <norva/netlink_socket.h>
#include <norva/notifier.h>
#include <norva/panic.h>
#include <norva/rbtree.h>
#include <norva/route.h>
#include <norva/rtnetlink.h>
#include <norva/slab.h>
#include <norva/string.h>
#include <norva/sysctl.h>

#include "nexthop_internal.h"

namespace
{

constexpr u16 RTM_NEWNEXTHOP = 104, RTM_DELNEXTHOP = 105, RTM_GETNEXTHOP = 106;
constexpr u32 RTNLGRP_NEXTHOP = 32;
constexpr u16 NLM_F_REPLACE = 0x100, NLM_F_CREATE = 0x400, NLM_F_MULTI = 0x2;
enum : int {
	NHA_ID = 1,
	NHA_GROUP = 2,
	NHA_GROUP_TYPE = 3,
	NHA_BLACKHOLE = 4,
	NHA_OIF = 5,
	NHA_GATEWAY = 6,
	NHA_ENCAP_TYPE = 7,
	NHA_ENCAP = 8,
	NHA_GROUPS = 9,
	NHA_MASTER = 10,
	NHA_FDB = 11,
	NHA_RES_GROUP = 12,
	NHA_RES_BUCKET = 13,
	NHA_OP_FLAGS = 14,
	NHA_HW_STATS_ENABLE = 16,
	NHA_ENCAP_PORT = 18,
	NHA_MAX = 18,
};
enum : int {
	NHA_RES_GROUP_BUCKETS = 1,
	NHA_RES_GROUP_IDLE_TIMER = 2,
	NHA_RES_GROUP_UNBALANCED_TIMER = 3
};

struct nexthop_msg {
	u8 family;
	u8 scope;
	u8 protocol;
	u8 reserved;
	u32 flags;
};
static_assert(sizeof(nexthop_msg) == 8);

struct nexthop_grp {
	u32 id;
	u8 weight;
	u8 weight_high;
	u16 reserved;
};
static_assert(sizeof(nexthop_grp) == 8);

struct policy_table {
	netlink_attr_policy entry[NHA_MAX + 1];
};
constexpr policy_table new_policy = [] {
	policy_table t{};
	t.entry[NHA_ID] = {.kind = NLA_U32};
	t.entry[NHA_GROUP] = {.kind = NLA_BINARY};
	t.entry[NHA_GROUP_TYPE] = {.kind = NLA_U16};
	t.entry[NHA_BLACKHOLE] = {.kind = NLA_FLAG};
	t.entry[NHA_OIF] = {.kind = NLA_U32};
	t.entry[NHA_GATEWAY] = {.kind = NLA_BINARY};
	t.entry[NHA_ENCAP_TYPE] = {.kind = NLA_U16};
	t.entry[NHA_ENCAP] = {.kind = NLA_NESTED};
	t.entry[NHA_FDB] = {.kind = NLA_FLAG};
	t.entry[NHA_RES_GROUP] = {.kind = NLA_NESTED};
	t.entry[NHA_HW_STATS_ENABLE] = {.kind = NLA_U32};
	t.entry[NHA_ENCAP_PORT] = {.kind = NLA_U16};
	return t;
}();
constexpr policy_table get_policy = [] {
	policy_table t{};
	t.entry[NHA_ID] = {.kind = NLA_U32};
	t.entry[NHA_OP_FLAGS] = {.kind = NLA_U32};
	return t;
}();
constexpr policy_table dump_policy = [] {
	policy_table t{};
	t.entry[NHA_OIF] = {.kind = NLA_U32};
	t.entry[NHA_GROUPS] = {.kind = NLA_FLAG};
	t.entry[NHA_MASTER] = {.kind = NLA_U32};
	t.entry[NHA_FDB] = {.kind = NLA_FLAG};
	t.entry[NHA_OP_FLAGS] = {.kind = NLA_U32};
	return t;
}();
struct res_policy_table {
	netlink_attr_policy entry[4];
};
constexpr res_policy_table res_policy = [] {
	res_policy_table t{};
	t.entry[NHA_RES_GROUP_BUCKETS] = {.kind = NLA_U16};
	t.entry[NHA_RES_GROUP_IDLE_TIMER] = {.kind = NLA_U32};
	t.entry[NHA_RES_GROUP_UNBALANCED_TIMER] = {.kind = NLA_U32};
	return t;
}();

constinit unsigned nexthop_net_id;

nexthop_ns_state *ns_of(net_namespace *net)
{
	return static_cast<nexthop_ns_state *>(net_generic(net, nexthop_net_id));
}

u32 attr_u32(const netlink_attr *a)
{
	u32 v;
	memcpy(&v, nla_data(a), 4);
	return v;
}

u16 attr_u16(const netlink_attr *a)
{
	u16 v;
	memcpy(&v, nla_data(a), 2);
	return v;
}

nexthop *node_nexthop(rbtree_node *n)
{
	return n ? rb_entry(n, nexthop, node) : nullptr;
}

void seq_bump(nexthop_ns_state *ns)
{
	if (!++ns->seq)
		ns->seq = 1;
}

void nexthop_free_rcu(rcu_callback *head)
{
	nexthop *nh = record_of(head, nexthop, rcu);
	if (nh->is_group) {
		nexthop_group *g = nh->grp;
		for (u16 i = 0; i < g->num; i++)
			nexthop_release(g->entries[i].nh);
		kfree(g->res);
		kfree(g);
	} else {
		if (nh->leg6) {
			fib6_nexthop_release(nh->leg6);
			kfree(nh->leg6);
		}
		if (nh->dev)
			dev_put(nh->dev);
	}
	kfree(nh);
}

/* The message of an object (type, flags): 0 or -EMSGSIZE with nothing left in the buffer. */
int nexthop_fill(skbuff *skb, const nexthop *nh, u16 type, u32 portid, u32 seq, u16 flags)
{
	netlink_msg_header *h =
	    netlink_msg_header_put(skb, portid, seq, type, sizeof(nexthop_msg), flags);
	if (!h)
		return -EMSGSIZE;
	auto *m = static_cast<nexthop_msg *>(nlmsg_data(h));
	*m = {u8(nh->is_group ? 0 : nh->family), 0, nh->protocol, 0, nh->flags};
	bool bad = nla_put_u32(skb, NHA_ID, nh->id);
	if (!bad && nh->is_group) {
		const nexthop_group *g = nh->grp;
		bad = nla_put_u16(skb, NHA_GROUP_TYPE, g->res ? 1 : 0);
		nexthop_grp recs[64];
		u16 n = g->num < 64 ? g->num : 64;
		for (u16 i = 0; i < n; i++) {
			u32 w = g->entries[i].weight - 1u;
			recs[i] = {g->entries[i].nh->id, u8(w), u8(w >> 8), 0};
		}
		bad = bad || nla_put(skb, NHA_GROUP, int(n * sizeof(nexthop_grp)), recs);
		if (!bad && g->res) {
			netlink_attr *nest = nla_nest_start(skb, NHA_RES_GROUP);
			bad = !nest ||
			      nla_put_u16(skb, NHA_RES_GROUP_BUCKETS, g->res->num_buckets) ||
			      nla_put_u32(skb, NHA_RES_GROUP_IDLE_TIMER, g->res->idle_timer / 10) ||
			      nla_put_u32(skb, NHA_RES_GROUP_UNBALANCED_TIMER,
					  g->res->unbalanced_timer / 10);
			if (!bad)
				nla_nest_end(skb, nest);
		}
	} else if (!bad && nh->blackhole) {
		bad = nla_put_flag(skb, NHA_BLACKHOLE);
	} else if (!bad) {
		if (nh->dev)
			bad = nla_put_u32(skb, NHA_OIF, u32(nh->dev->ifindex));
		m->scope = nh->scope;
		if (!bad && nh->leg6 && nh->leg6->gw_family)
			bad = nla_put(skb, NHA_GATEWAY, 16, &nh->leg6->gw);
		else if (!bad && !nh->leg6 && nh->gw != be32{})
			bad = nla_put(skb, NHA_GATEWAY, 4, &nh->gw);
	}
	if (bad) {
		netlink_msg_cancel(skb, h);
		return -EMSGSIZE;
	}
	netlink_msg_end(skb, h);
	return 0;
}

void nexthop_announce(u16 type, nexthop *nh, const nexthop_request_info *info)
{
	net_namespace *net = nh->net;
	skbuff *skb = __alloc_skb(1024, GFP_KERNEL);
	if (!skb) {
		rtnl_report_group_error(net, RTNLGRP_NEXTHOP, -ENOBUFS);
		return;
	}
	u32 portid = info ? info->portid : 0;
	if (nexthop_fill(skb, nh, type, portid, info && info->nlh ? info->nlh->seq : 0, 0)) {
		skb_free_now(skb);
		rtnl_report_group_error(net, RTNLGRP_NEXTHOP, -EMSGSIZE);
		return;
	}
	(void)rtnl_send_notification(skb, net, portid, RTNLGRP_NEXTHOP, info ? info->nlh : nullptr,
				     GFP_KERNEL);
}

void tree_insert(nexthop_ns_state *ns, nexthop *nh)
{
	rbtree_node **link = &ns->tree.node, *parent = nullptr;
	while (*link) {
		parent = *link;
		link = nh->id < node_nexthop(parent)->id ? &parent->left : &parent->right;
	}
	rb_link_node(&nh->node, parent, link);
	rb_insert_color(&nh->node, &ns->tree);
}

/* A group without one member: a new array published in the old one's place. */
void group_drop_member(nexthop *group, nexthop *member, const nexthop_request_info *info);

/* Whether IPv6 routes use the object. */
bool has_ipv6_users(nexthop *nh)
{
	spin_lock_bh(&nh->lock);
	bool any = !list_empty(&nh->f6_routes);
	spin_unlock_bh(&nh->lock);
	return any;
}

/* Deletes the IPv6 routes that use the object, one at a time, the lock dropped around each. */
void nexthop_remove_ipv6_users(nexthop *nh)
{
	spin_lock_bh(&nh->lock);
	nh->removing = true;
	while (!list_empty(&nh->f6_routes)) {
		auto *r = list_entry(nh->f6_routes.next, fib6_route_info, nh_link);
		fib6_route_info_hold(r);
		spin_unlock_bh(&nh->lock);
		int err = rt6_route_delete(nh->net, r, !nexthop_compat_mode(nh->net));
		spin_lock_bh(&nh->lock);
		/* A route that was not in its tree any more cannot hold the walk up. */
		if (err && nh->f6_routes.next == &r->nh_link)
			list_del_init(&r->nh_link);
	}
	spin_unlock_bh(&nh->lock);
}

void nexthop_unlink(nexthop *nh, const nexthop_request_info *info)
{
	nexthop_remove_ipv6_users(nh);
	if (nh->is_group) {
		nexthop_group *g = nh->grp;
		for (u16 i = 0; i < g->num; i++)
			list_del_init(&g->entries[i].nh_list);
		return;
	}
	/* Leave every group that holds this object. */
	while (!list_empty(&nh->grp_entries)) {
		auto *e = list_entry(nh->grp_entries.next, nexthop_group_entry, nh_list);
		group_drop_member(e->parent, nh, info);
	}
}

void nexthop_remove_object(nexthop *nh, const nexthop_request_info *info)
{
	nexthop_ns_state *ns = ns_of(nh->net);
	rb_erase(&nh->node, &ns->tree);
	RB_CLEAR_NODE(&nh->node);
	if (info)
		nexthop_announce(RTM_DELNEXTHOP, nh, info);
	nexthop_unlink(nh, info);
	seq_bump(ns);
	nexthop_release(nh);
}

void group_drop_member(nexthop *group, nexthop *member, const nexthop_request_info *info)
{
	nexthop_group *old = group->grp;
	if (old->num == 1) {
		list_del_init(&old->entries[0].nh_list);
		nexthop_remove_object(group, info);
		return;
	}
	auto *g = static_cast<nexthop_group *>(kzalloc(
	    sizeof(nexthop_group) + sizeof(nexthop_group_entry) * (old->num - 1u), GFP_KERNEL));
	u16 n = 0;
	for (u16 i = 0; i < old->num; i++) {
		nexthop_group_entry *e = &old->entries[i];
		list_del_init(&e->nh_list);
		if (e->nh == member) {
			nexthop_release(member);
			continue;
		}
		if (!g) {
			/* No memory for the smaller array: the member stays out of rotation. */
			continue;
		}
		g->entries[n] = *e;
		INIT_LIST_HEAD(&g->entries[n].nh_list);
		list_add_tail(&g->entries[n].nh_list, &e->nh->grp_entries);
		n++;
	}
	if (!g)
		return;
	g->num = n;
	g->res = old->res;
	nexthop_group_set_bounds(g);
	if (g->res)
		nexthop_res_adopt(g, jiffies);
	old->res = nullptr;
	store_once(group->grp, g);
	synchronize_rcu();
	kfree(old);
	if (has_ipv6_users(group))
		rt6_nexthop_changed(group->net);
	if (info)
		nexthop_announce(RTM_NEWNEXTHOP, group, info);
}

/* The configuration a new request describes. */
struct nexthop_config {
	u32 id;
	u8 family;
	u8 protocol;
	u32 flags;
	const netlink_attr *group;
	u16 group_type;
	bool blackhole;
	int oif;
	be32 gw;
	in6_addr gw6;
	bool has_gw;
	u16 res_buckets;
	bool res_buckets_given;
	unsigned long idle_timer;
	unsigned long unbalanced_timer;
	nexthop_request_info info;
};

int config_from_msg(skbuff *skb, netlink_msg_header *h, nexthop_config *cfg,
		    netlink_extack_record *ack)
{
	if (h->len < NLMSG_HDRLEN + sizeof(nexthop_msg)) {
		netlink_extack_set_message(ack, "Invalid header length");
		return -EINVAL;
	}
	auto *m = static_cast<nexthop_msg *>(nlmsg_data(h));
	const netlink_attr *tb[NHA_MAX + 1];
	TRY(__nla_parse(tb, NHA_MAX, reinterpret_cast<const netlink_attr *>(m + 1),
			int(h->len - NLMSG_HDRLEN - sizeof(*m)), new_policy.entry,
			NL_VALIDATE_STRICT, ack));
	if (m->scope || m->reserved) {
		netlink_extack_set_message(ack, "Invalid values in ancillary header");
		return -EINVAL;
	}
	if (m->flags & ~RTNH_F_ONLINK) {
		netlink_extack_set_message(ack, "Invalid nexthop flags in ancillary header");
		return -EINVAL;
	}
	if (!(m->family == 2 || m->family == 10 || (m->family == 0 && tb[NHA_GROUP]))) {
		netlink_extack_set_message(ack, "Invalid address family");
		return -EINVAL;
	}
	*cfg = {};
	cfg->family = m->family;
	cfg->protocol = m->protocol;
	cfg->flags = m->flags;
	cfg->info = {h, sock_net(skb->sk), netlink_meta(skb)->portid};
	cfg->idle_timer = 120 * HZ;
	if (tb[NHA_ID])
		cfg->id = attr_u32(tb[NHA_ID]);
	if (tb[NHA_FDB] || tb[NHA_ENCAP_PORT]) {
		netlink_extack_set_message(ack, "Fdb nexthops are not supported");
		return -EOPNOTSUPP;
	}
	if (tb[NHA_GROUP]) {
		if (m->family) {
			netlink_extack_set_message(ack, "Invalid family for group");
			return -EINVAL;
		}
		cfg->group = tb[NHA_GROUP];
		if (tb[NHA_GROUP_TYPE])
			cfg->group_type = attr_u16(tb[NHA_GROUP_TYPE]);
		if (cfg->group_type > 1) {
			netlink_extack_set_message(ack, "Invalid group type");
			return -EINVAL;
		}
		int len = nla_len(cfg->group);
		if (!len || len % int(sizeof(nexthop_grp))) {
			netlink_extack_set_message(ack,
						   "Invalid length for nexthop group attribute");
			return -EINVAL;
		}
		auto *recs = static_cast<const nexthop_grp *>(nla_data(cfg->group));
		int n = len / int(sizeof(nexthop_grp));
		for (int i = 0; i < n; i++) {
			if (recs[i].reserved) {
				netlink_extack_set_message(
				    ack, "Reserved field in nexthop_grp must be 0");
				return -EINVAL;
			}
			if (recs[i].weight == 0xff && recs[i].weight_high == 0xff) {
				netlink_extack_set_message(ack, "Invalid value for weight");
				return -EINVAL;
			}
			for (int j = i + 1; j < n; j++)
				if (recs[i].id == recs[j].id) {
					netlink_extack_set_message(
					    ack, "Nexthop id can not be used twice in a group");
					return -EINVAL;
				}
		}
		for (int a = NHA_BLACKHOLE; a <= NHA_MAX; a++) {
			if (!tb[a] || a == NHA_HW_STATS_ENABLE ||
			    (a == NHA_RES_GROUP && cfg->group_type == 1))
				continue;
			netlink_extack_set_message(
			    ack, "No other attributes can be set in nexthop groups");
			return -EINVAL;
		}
		if (cfg->group_type == 1 && tb[NHA_RES_GROUP]) {
			const netlink_attr *rt[4];
			TRY(__nla_parse(
			    rt, 3, static_cast<const netlink_attr *>(nla_data(tb[NHA_RES_GROUP])),
			    nla_len(tb[NHA_RES_GROUP]), res_policy.entry, NL_VALIDATE_STRICT, ack));
			if (rt[NHA_RES_GROUP_BUCKETS]) {
				cfg->res_buckets = attr_u16(rt[NHA_RES_GROUP_BUCKETS]);
				cfg->res_buckets_given = true;
				if (!cfg->res_buckets) {
					netlink_extack_set_message(
					    ack, "Number of buckets needs to be non-0");
					return -EINVAL;
				}
			}
			for (int a = NHA_RES_GROUP_IDLE_TIMER; a <= NHA_RES_GROUP_UNBALANCED_TIMER;
			     a++) {
				if (!rt[a])
					continue;
				u32 ticks = attr_u32(rt[a]);
				if (ticks > 429496728u) {
					netlink_extack_set_message(ack, "Timer value too large");
					return -EINVAL;
				}
				(a == NHA_RES_GROUP_IDLE_TIMER ? cfg->idle_timer
							       : cfg->unbalanced_timer) =
				    ticks * 10ul;
			}
		}
		if (cfg->group_type == 1 && !cfg->res_buckets_given) {
			netlink_extack_set_message(
			    ack, "Number of buckets not specified for nexthop group insertion");
			return -EINVAL;
		}
	} else {
		cfg->blackhole = tb[NHA_BLACKHOLE] != nullptr;
		if (cfg->blackhole &&
		    (tb[NHA_GATEWAY] || tb[NHA_OIF] || tb[NHA_ENCAP] || tb[NHA_ENCAP_TYPE])) {
			netlink_extack_set_message(
			    ack,
			    "Blackhole attribute can not be used with gateway, oif, encap or fdb");
			return -EINVAL;
		}
		if (!cfg->blackhole && !tb[NHA_OIF]) {
			netlink_extack_set_message(
			    ack,
			    "Device attribute required for non-blackhole and non-fdb nexthops");
			return -EINVAL;
		}
		if (tb[NHA_OIF])
			cfg->oif = int(attr_u32(tb[NHA_OIF]));
		if (!tb[NHA_GATEWAY] && (cfg->flags & RTNH_F_ONLINK)) {
			netlink_extack_set_message(
			    ack, "ONLINK flag can not be set for nexthop without a gateway");
			return -EINVAL;
		}
		if (tb[NHA_GATEWAY]) {
			if (cfg->family != 2 && cfg->family != 10) {
				netlink_extack_set_message(ack,
							   "Unknown address family for gateway");
				return -EINVAL;
			}
			if (nla_len(tb[NHA_GATEWAY]) != (cfg->family == 2 ? 4 : 16)) {
				netlink_extack_set_message(ack, "Invalid gateway");
				return -EINVAL;
			}
			if (cfg->family == 2)
				memcpy(&cfg->gw, nla_data(tb[NHA_GATEWAY]), 4);
			else
				memcpy(&cfg->gw6, nla_data(tb[NHA_GATEWAY]), 16);
			cfg->has_gw = true;
		}
		if (tb[NHA_ENCAP] && tb[NHA_ENCAP_TYPE]) {
			netlink_extack_set_message(ack,
						   "CONFIG_LWTUNNEL is not enabled in this kernel");
			return -EOPNOTSUPP;
		}
		if (tb[NHA_ENCAP] || tb[NHA_ENCAP_TYPE]) {
			netlink_extack_set_message(
			    ack, tb[NHA_ENCAP] ? "LWT encapsulation type is missing"
					       : "LWT encapsulation attribute is missing");
			return -EINVAL;
		}
		if (tb[NHA_HW_STATS_ENABLE]) {
			netlink_extack_set_message(
			    ack,
			    "Cannot enable nexthop hardware statistics for non-group nexthops");
			return -EINVAL;
		}
	}
	if ((h->nlmsg_flags & NLM_F_REPLACE) && !cfg->id) {
		netlink_extack_set_message(ack, "Replace requires nexthop id");
		return -EINVAL;
	}
	return 0;
}

/* The IPv6 leg of a single object, set up as IPv6 routes set up theirs. */
int ipv6_leg_build(net_namespace *net, nexthop *nh, const nexthop_config *cfg,
		   netlink_extack_record *ack)
{
	auto *leg = static_cast<fib6_nexthop_leg *>(kzalloc(sizeof(fib6_nexthop_leg), GFP_KERNEL));
	if (!leg)
		return -ENOMEM;
	fib6_config c = {};
	c.table = 254;
	c.oif = cfg->oif;
	c.flags = cfg->flags & RTNH_F_ONLINK;
	if (cfg->has_gw) {
		c.gateway = cfg->gw6;
		c.flags |= RTF_GATEWAY;
	}
	c.info.net = net;
	int err = fib6_leg_init(net, leg, &c, GFP_KERNEL, ack);
	if (err) {
		kfree(leg);
		return err;
	}
	nh->leg6 = leg;
	nh->flags = leg->flags;
	return 0;
}

/* Builds the object the configuration describes (RTNL held): the object or an error pointer. */
nexthop *nexthop_build(net_namespace *net, nexthop_config *cfg, netlink_extack_record *ack)
{
	auto *nh = static_cast<nexthop *>(kzalloc(sizeof(nexthop), GFP_KERNEL));
	if (!nh)
		return error_ptr<nexthop>(-ENOMEM);
	INIT_LIST_HEAD(&nh->grp_entries);
	INIT_LIST_HEAD(&nh->f6_routes);
	spin_lock_init(&nh->lock);
	refcount_set(&nh->refcnt, 1);
	nh->net = net;
	nh->id = cfg->id;
	nh->protocol = cfg->protocol;
	nh->flags = u8(cfg->flags);
	if (!cfg->group) {
		nh->blackhole = cfg->blackhole;
		nh->scope = RT_SCOPE_LINK;
		net_device *dev =
		    cfg->blackhole ? net->loopback_dev : __dev_get_by_index(net, cfg->oif);
		if (!cfg->blackhole && (!cfg->oif || !dev)) {
			kfree(nh);
			netlink_extack_set_message(ack, "Invalid device index");
			return error_ptr<nexthop>(-EINVAL);
		}
		if (!cfg->blackhole && !(dev->flags & IFF_UP)) {
			kfree(nh);
			netlink_extack_set_message(ack, "Nexthop device is not up");
			return error_ptr<nexthop>(-ENETDOWN);
		}
		nh->family = cfg->blackhole ? u8(cfg->family ? cfg->family : 2) : cfg->family;
		if (nh->family == 10 && !cfg->blackhole) {
			int err = ipv6_leg_build(net, nh, cfg, ack);
			if (err) {
				kfree(nh);
				return error_ptr<nexthop>(err);
			}
		}
		dev_hold(dev);
		nh->dev = dev;
		nh->gw = cfg->gw;
		if (cfg->has_gw && cfg->gw != be32{})
			nh->scope = RT_SCOPE_UNIVERSE;
		return nh;
	}
	auto *recs = static_cast<const nexthop_grp *>(nla_data(cfg->group));
	u16 n = u16(nla_len(cfg->group) / int(sizeof(nexthop_grp)));
	for (u16 i = 0; i < n; i++) {
		nexthop *member = nexthop_lookup_id(net, recs[i].id);
		if (!member) {
			netlink_extack_set_message(ack, "Invalid nexthop id");
			kfree(nh);
			return error_ptr<nexthop>(-EINVAL);
		}
		if (member->blackhole && n > 1) {
			netlink_extack_set_message(
			    ack,
			    "Blackhole nexthop can not be used in a group with more than 1 path");
			kfree(nh);
			return error_ptr<nexthop>(-EINVAL);
		}
		if (member->is_group) {
			netlink_extack_set_message(
			    ack, member->grp->res
				     ? "Resilient group can not be a nexthop within a group"
				     : "Hash-threshold group can not be a nexthop within a group");
			kfree(nh);
			return error_ptr<nexthop>(-EINVAL);
		}
	}
	auto *g = static_cast<nexthop_group *>(
	    kzalloc(sizeof(nexthop_group) + sizeof(nexthop_group_entry) * n, GFP_KERNEL));
	if (!g) {
		kfree(nh);
		return error_ptr<nexthop>(-ENOMEM);
	}
	if (cfg->group_type == 1) {
		g->res = nexthop_res_table_alloc(cfg->res_buckets);
		if (!g->res) {
			kfree(g);
			kfree(nh);
			return error_ptr<nexthop>(-ENOMEM);
		}
		g->res->idle_timer = cfg->idle_timer;
		g->res->unbalanced_timer = cfg->unbalanced_timer;
	}
	g->num = n;
	for (u16 i = 0; i < n; i++) {
		nexthop_group_entry *e = &g->entries[i];
		nexthop *member = nexthop_lookup_id(net, recs[i].id);
		refcount_inc(&member->refcnt);
		e->nh = member;
		e->weight = u16(1u + recs[i].weight + 256u * recs[i].weight_high);
		e->parent = nh;
		INIT_LIST_HEAD(&e->uw_link);
		list_add_tail(&e->nh_list, &member->grp_entries);
	}
	nh->is_group = true;
	nh->grp = g;
	nexthop_group_set_bounds(g);
	return nh;
}

/* Whether fresh can serve the IPv6 routes of old (and of the groups that hold old). */
int check_ipv6_users(nexthop *old, nexthop *fresh, netlink_extack_record *ack)
{
	if (has_ipv6_users(old))
		TRY(nexthop_check_for_ipv6_route(fresh, nullptr, ack));
	if (old->is_group)
		return 0;
	nexthop_group_entry *e;
	list_for_each_entry(e, &old->grp_entries, nh_list)
	{
		if (!has_ipv6_users(e->parent))
			continue;
		if (!fresh->blackhole && fresh->family != 10) {
			netlink_extack_set_message(ack, "IPv6 routes can not use an IPv4 nexthop");
			return -EINVAL;
		}
	}
	return 0;
}

/* Replaces old's content by fresh's (same id); fresh carries old's content away. */
int nexthop_replace(nexthop *old, nexthop *fresh, netlink_extack_record *ack)
{
	TRY(check_ipv6_users(old, fresh, ack));
	if (!old->is_group && !fresh->is_group && fresh->blackhole) {
		nexthop_group_entry *e;
		list_for_each_entry(e, &old->grp_entries, nh_list) if (e->parent->grp->num > 1)
		{
			netlink_extack_set_message(ack, "Blackhole nexthop can not be a member of "
							"a group with more than one path");
			return -EINVAL;
		}
	}
	if (old->is_group != fresh->is_group) {
		netlink_extack_set_message(
		    ack, old->is_group ? "Can not replace a nexthop group with a nexthop."
				       : "Can not replace a nexthop with a nexthop group.");
		return -EINVAL;
	}
	if (old->is_group) {
		nexthop_group *a = old->grp, *b = fresh->grp;
		if (!a->res != !b->res) {
			netlink_extack_set_message(
			    ack, "Can not replace a nexthop group with one of a different type.");
			return -EINVAL;
		}
		if (a->res && b->res->num_buckets != a->res->num_buckets) {
			netlink_extack_set_message(
			    ack, "Can not change number of buckets of a resilient nexthop group.");
			return -EINVAL;
		}
		if (a->res) {
			/* The existing table, with its buckets, goes over to the new members. */
			nexthop_res_table *keep = a->res;
			keep->idle_timer = b->res->idle_timer;
			keep->unbalanced_timer = b->res->unbalanced_timer;
			a->res = b->res;
			b->res = keep;
			nexthop_res_adopt(b, jiffies);
		}
		for (u16 i = 0; i < b->num; i++)
			b->entries[i].parent = old;
		old->grp = b;
		fresh->grp = a;
		for (u16 i = 0; i < a->num; i++)
			a->entries[i].parent = fresh;
	} else {
		net_device *dev = old->dev;
		old->dev = fresh->dev;
		fresh->dev = dev;
		be32 gw = old->gw;
		old->gw = fresh->gw;
		fresh->gw = gw;
		fib6_nexthop_leg *leg6 = old->leg6;
		store_once(old->leg6, fresh->leg6);
		fresh->leg6 = leg6;
		u8 family = old->family;
		old->family = fresh->family;
		fresh->family = family;
		old->blackhole = fresh->blackhole;
		old->scope = fresh->scope;
	}
	old->protocol = fresh->protocol;
	old->flags = fresh->flags;
	rtable_cache_invalidate(old->net);
	/* IPv6 routes over the object, or over a group holding it, must look again. */
	bool ipv6_users = has_ipv6_users(old);
	if (!old->is_group) {
		nexthop_group_entry *e;
		list_for_each_entry(e, &old->grp_entries, nh_list) ipv6_users =
		    ipv6_users || has_ipv6_users(e->parent);
	}
	if (ipv6_users)
		rt6_nexthop_changed(old->net);
	if (old->is_group) {
		nexthop_group *g = fresh->grp;
		for (u16 i = 0; i < g->num; i++)
			if (g->entries[i].nh->leg6)
				fib6_nexthop_drop_cached_routes(g->entries[i].nh->leg6);
	}
	return 0;
}

/* Re-announces the IPv6 routes that use the object or a group holding it. */
void nexthop_routes_refresh(nexthop *nh)
{
	rt6_nexthop_routes_announce(nh);
	if (nh->is_group)
		return;
	nexthop_group_entry *e;
	list_for_each_entry(e, &nh->grp_entries, nh_list) rt6_nexthop_routes_announce(e->parent);
}

int nexthop_new_request(skbuff *skb, netlink_msg_header *h, netlink_extack_record *ack)
{
	nexthop_config cfg;
	TRY(config_from_msg(skb, h, &cfg, ack));
	net_namespace *net = cfg.info.net;
	nexthop_ns_state *ns = ns_of(net);
	rtnl_lock();
	int err = 0;
	nexthop *nh = nullptr;
	if (!cfg.id) {
		u32 start = ns->last_id;
		for (;;) {
			if (++ns->last_id == 0 || ns->last_id == start) {
				netlink_extack_set_message(ack, "No unused id");
				err = -EINVAL;
				goto out;
			}
			if (!nexthop_lookup_id(net, ns->last_id))
				break;
		}
		cfg.id = ns->last_id;
	}
	nh = nexthop_build(net, &cfg, ack);
	if (is_error_ptr(nh)) {
		err = int(ptr_error(nh));
		goto out;
	}
	if (nexthop *old = nexthop_lookup_id(net, cfg.id)) {
		if (!(h->nlmsg_flags & NLM_F_REPLACE)) {
			err = -EEXIST;
		} else {
			err = nexthop_replace(old, nh, ack);
			if (!err) {
				seq_bump(ns);
				nexthop_announce(RTM_NEWNEXTHOP, old, &cfg.info);
				if (nexthop_compat_mode(net))
					nexthop_routes_refresh(old);
			}
		}
		nexthop_unlink(nh, nullptr);
		nexthop_release(nh);
		goto out;
	}
	if ((h->nlmsg_flags & NLM_F_REPLACE) && !(h->nlmsg_flags & NLM_F_CREATE)) {
		netlink_extack_set_message(ack,
					   "Replace specified without create and no entry exists");
		nexthop_unlink(nh, nullptr);
		nexthop_release(nh);
		err = -ENOENT;
		goto out;
	}
	if (nh->is_group && nh->grp->res)
		nexthop_res_adopt(nh->grp, jiffies);
	tree_insert(ns, nh);
	seq_bump(ns);
	nexthop_announce(RTM_NEWNEXTHOP, nh, &cfg.info);
out:
	rtnl_unlock();
	return err;
}

/* The id of a get or delete request: 0 or -EINVAL with its message. */
int request_id(netlink_msg_header *h, u32 *id, u32 *op_flags, netlink_extack_record *ack)
{
	if (h->len < NLMSG_HDRLEN + sizeof(nexthop_msg)) {
		netlink_extack_set_message(ack, "Invalid header length");
		return -EINVAL;
	}
	auto *m = static_cast<nexthop_msg *>(nlmsg_data(h));
	const netlink_attr *tb[NHA_MAX + 1];
	TRY(__nla_parse(tb, NHA_OP_FLAGS, reinterpret_cast<const netlink_attr *>(m + 1),
			int(h->len - NLMSG_HDRLEN - sizeof(*m)), get_policy.entry,
			NL_VALIDATE_STRICT, ack));
	if (m->scope || m->protocol || m->reserved || m->flags) {
		netlink_extack_set_message(ack, "Invalid values in header");
		return -EINVAL;
	}
	if (!tb[NHA_ID]) {
		netlink_extack_set_message(ack, "Nexthop id is missing");
		return -EINVAL;
	}
	*id = attr_u32(tb[NHA_ID]);
	if (!*id) {
		netlink_extack_set_message(ack, "Invalid nexthop id");
		return -EINVAL;
	}
	*op_flags = tb[NHA_OP_FLAGS] ? attr_u32(tb[NHA_OP_FLAGS]) : 0;
	return 0;
}

int nexthop_del_request(skbuff *skb, netlink_msg_header *h, netlink_extack_record *ack)
{
	u32 id, op;
	TRY(request_id(h, &id, &op, ack));
	net_namespace *net = sock_net(skb->sk);
	nexthop_request_info info = {h, net, netlink_meta(skb)->portid};
	rtnl_lock();
	nexthop *nh = nexthop_lookup_id(net, id);
	int err = nh ? 0 : -ENOENT;
	if (nh)
		nexthop_remove_object(nh, &info);
	rtnl_unlock();
	return err;
}

int nexthop_get_request(skbuff *skb, netlink_msg_header *h, netlink_extack_record *ack)
{
	u32 id, op;
	TRY(request_id(h, &id, &op, ack));
	net_namespace *net = sock_net(skb->sk);
	nexthop *nh = nexthop_lookup_id(net, id);
	if (!nh)
		return -ENOENT;
	skbuff *reply = __alloc_skb(1024, GFP_KERNEL);
	if (!reply)
		return -ENOBUFS;
	int err = nexthop_fill(reply, nh, RTM_NEWNEXTHOP, netlink_meta(skb)->portid, h->seq, 0);
	if (err) {
		WARN_ON(err == -EMSGSIZE);
		skb_free_now(reply);
		return err;
	}
	return rtnl_send_unicast(reply, net, netlink_meta(skb)->portid);
}

int nexthop_dump(skbuff *skb, netlink_dump_state *st)
{
	net_namespace *net = sock_net(skb->sk);
	nexthop_ns_state *ns = ns_of(net);
	const netlink_msg_header *h = st->nlh;
	bool groups_only = false;
	int dev_filter = 0;
	u8 family = 0;
	if (h->len >= NLMSG_HDRLEN + sizeof(nexthop_msg)) {
		auto *m = static_cast<const nexthop_msg *>(nlmsg_data(h));
		family = m->family;
		const netlink_attr *tb[NHA_MAX + 1];
		TRY(__nla_parse(tb, NHA_OP_FLAGS, reinterpret_cast<const netlink_attr *>(m + 1),
				int(h->len - NLMSG_HDRLEN - sizeof(*m)), dump_policy.entry,
				NL_VALIDATE_STRICT, st->extack));
		if (m->scope || m->protocol || m->reserved || m->flags) {
			netlink_extack_set_message(
			    st->extack, "Invalid values in header for nexthop dump request");
			return -EINVAL;
		}
		groups_only = tb[NHA_GROUPS] != nullptr;
		if (tb[NHA_OIF]) {
			dev_filter = int(attr_u32(tb[NHA_OIF]));
			if (dev_filter < 0) {
				netlink_extack_set_message(st->extack, "Invalid device index");
				return -EINVAL;
			}
		}
	}
	long &from = st->args[0];
	for (rbtree_node *n = rb_first(&ns->tree); n; n = rb_next(n)) {
		nexthop *nh = node_nexthop(n);
		if (nh->id < u32(from))
			continue;
		from = long(nh->id);
		if (groups_only && !nh->is_group)
			continue;
		if ((dev_filter || family) && nh->is_group)
			continue;
		if (dev_filter && (!nh->dev || nh->dev->ifindex != dev_filter))
			continue;
		if (family && nh->family != family)
			continue;
		int err = nexthop_fill(skb, nh, RTM_NEWNEXTHOP, netlink_meta(st->skb)->portid,
				       h->seq, NLM_F_MULTI);
		if (err)
			return skb->len ? int(skb->len) : err;
	}
	from = long(0x7fffffff);
	st->seq = ns->seq;
	return int(skb->len);
}

constexpr rtnl_msg_handler_entry nexthop_handlers[] = {
    {nullptr, 0, RTM_NEWNEXTHOP, nexthop_new_request, nullptr, RTNL_FLAG_DOIT_UNLOCKED},
    {nullptr, 0, RTM_DELNEXTHOP, nexthop_del_request, nullptr, RTNL_FLAG_DOIT_UNLOCKED},
    {nullptr, 0, RTM_GETNEXTHOP, nexthop_get_request, nexthop_dump, 0},
    {nullptr, 2, RTM_NEWNEXTHOP, nexthop_new_request, nullptr, RTNL_FLAG_DOIT_UNLOCKED},
    {nullptr, 2, RTM_GETNEXTHOP, nullptr, nexthop_dump, 0},
};

/* Down and unregister remove the objects on the device (blackholes only on unregister). */
int nexthop_device_event(notifier_entry *, unsigned long event, void *info)
{
	net_device *dev = netdev_notifier_info_to_dev(info);
	if (event != NETDEV_DOWN && event != NETDEV_UNREGISTER)
		return 0;
	nexthop_ns_state *ns = ns_of(dev_net(dev));
	bool again = true;
	while (again) {
		again = false;
		for (rbtree_node *n = rb_first(&ns->tree); n; n = rb_next(n)) {
			nexthop *nh = node_nexthop(n);
			if (nh->is_group || nh->dev != dev ||
			    (nh->blackhole && event == NETDEV_DOWN))
				continue;
			nexthop_remove_object(nh, nullptr);
			again = true;
			break;
		}
	}
	return 0;
}
constinit notifier_entry nexthop_dev_notifier = {nexthop_device_event, nullptr, 0};

int nexthop_ns_init(net_namespace *net)
{
	nexthop_ns_state *ns = ns_of(net);
	ns->tree = RB_ROOT;
	ns->compat_mode = 1;
	if (!net->sysctls_ready)
		return 0;
	static int zero = 0, one = 1;
	auto *t =
	    static_cast<sysctl_table_entry *>(kzalloc(sizeof(sysctl_table_entry), GFP_KERNEL));
	if (!t)
		return -ENOMEM;
	t[0] = {"nexthop_compat_mode",
		&ns->compat_mode,
		int(sizeof(int)),
		0644,
		proc_dointvec_minmax,
		nullptr,
		&zero,
		&one};
	ns->settings_reg = net_sysctl_register(net, "net/ipv4", t, 1);
	if (!ns->settings_reg) {
		kfree(t);
		return -ENOMEM;
	}
	ns->settings = t;
	return 0;
}

void nexthop_ns_exit(net_namespace *net)
{
	nexthop_ns_state *ns = ns_of(net);
	rtnl_lock();
	while (rbtree_node *n = rb_first(&ns->tree))
		nexthop_remove_object(node_nexthop(n), nullptr);
	rtnl_unlock();
	if (ns->settings_reg)
		net_sysctl_unregister(ns->settings_reg);
	kfree(ns->settings);
}

constinit pernet_ops nexthop_net_ops = {
    .list = {},
    .init = nexthop_ns_init,
    .pre_exit = nullptr,
    .exit = nexthop_ns_exit,
    .id = &nexthop_net_id,
    .size = sizeof(nexthop_ns_state),
};

} // namespace

extern "C" {

nexthop *nexthop_lookup_id(net_namespace *net, u32 id)
{
	rbtree_node *n = ns_of(net)->tree.node;
	while (n) {
		nexthop *nh = node_nexthop(n);
		if (id == nh->id)
			return nh;
		n = id < nh->id ? n->left : n->right;
	}
	return nullptr;
}

void nexthop_release(nexthop *nh)
{
	if (refcount_dec_and_test(&nh->refcnt))
		call_rcu(&nh->rcu, nexthop_free_rcu);
}

void nexthop_group_set_bounds(nexthop_group *g)
{
	u64 total = 0, w = 0;
	for (u16 i = 0; i < g->num; i++)
		total += g->entries[i].weight;
	for (u16 i = 0; i < g->num; i++) {
		w += g->entries[i].weight;
		g->entries[i].upper_bound = s32(((w << 31) + total / 2) / total - 1);
	}
}

nexthop *nexthop_pick_path(nexthop *nh, u32 hash)
{
	if (!nh->is_group)
		return nh;
	nexthop_group *g = nh->grp;
	if (g->res) {
		nexthop_res_bucket *b = &g->res->buckets[hash % g->res->num_buckets];
		b->used_time = jiffies;
		return b->entry ? b->entry->nh : g->entries[0].nh;
	}
	for (u16 i = 0; i < g->num; i++)
		if (hash <= u32(g->entries[i].upper_bound))
			return g->entries[i].nh;
	return g->entries[0].nh;
}

int nexthop_route_config(fib_route_config *cfg, netlink_extack_record *ack)
{
	nexthop *nh = nexthop_lookup_id(cfg->net, cfg->nh_id);
	if (!nh) {
		netlink_extack_set_message(ack, "Nexthop id does not exist");
		return -EINVAL;
	}
	if (nh->is_group && cfg->scope == RT_SCOPE_HOST) {
		netlink_extack_set_message(ack,
					   "Route with host scope can not have multiple nexthops");
		return -EINVAL;
	}
	nexthop *leg = nh->is_group ? nh->grp->entries[0].nh : nh;
	if (cfg->scope == RT_SCOPE_HOST && leg->gw != be32{}) {
		netlink_extack_set_message(ack, "Route with host scope can not have a gateway");
		return -EINVAL;
	}
	if ((leg->flags & RTNH_F_ONLINK) && cfg->scope >= RT_SCOPE_LINK) {
		netlink_extack_set_message(ack, "Scope mismatch with nexthop");
		return -EINVAL;
	}
	if (leg->blackhole) {
		cfg->type = RTN_BLACKHOLE;
		return 0;
	}
	if (leg->leg6 && leg->leg6->gw_family) {
		netlink_extack_set_message(ack, "IPv4 routes can not use an IPv6 gateway");
		return -EINVAL;
	}
	cfg->oif = leg->dev ? leg->dev->ifindex : 0;
	cfg->gw = leg->gw;
	cfg->gw_family = leg->gw != be32{} ? 2 : 0;
	cfg->flags |= leg->flags;
	return 0;
}

bool nexthop_compat_mode(net_namespace *net)
{
	return load_once(ns_of(net)->compat_mode) != 0;
}

int nexthop_walk_ipv6_legs(nexthop *nh, int (*fn)(fib6_nexthop_leg *leg, void *arg), void *arg)
{
	if (!nh->is_group) {
		fib6_nexthop_leg *leg = load_once(nh->leg6);
		return leg ? fn(leg, arg) : 0;
	}
	nexthop_group *g = load_once(nh->grp);
	for (u16 i = 0; i < g->num; i++) {
		fib6_nexthop_leg *leg = load_once(g->entries[i].nh->leg6);
		if (!leg)
			continue;
		if (int r = fn(leg, arg))
			return r;
	}
	return 0;
}

int nexthop_check_for_ipv6_route(nexthop *nh, const fib6_config *cfg, netlink_extack_record *ack)
{
	if (cfg && cfg->src_len) {
		netlink_extack_set_message(
		    ack, "IPv6 routes using source address can not use nexthop objects");
		return -EINVAL;
	}
	if (!nh->is_group) {
		if (!nh->blackhole && nh->family != 10) {
			netlink_extack_set_message(ack, "IPv6 routes can not use an IPv4 nexthop");
			return -EINVAL;
		}
		return 0;
	}
	const nexthop_group *g = nh->grp;
	for (u16 i = 0; i < g->num; i++) {
		const nexthop *m = g->entries[i].nh;
		if (!m->blackhole && m->family != 10) {
			netlink_extack_set_message(ack, "IPv6 routes can not use an IPv4 nexthop");
			return -EINVAL;
		}
	}
	return 0;
}

fib6_nexthop_leg *nexthop_pick_ipv6_leg(nexthop *nh, u32 hash)
{
	nexthop *m = nexthop_pick_path(nh, hash & 0x7fffffff);
	return m->blackhole ? nullptr : load_once(m->leg6);
}

bool nexthop_is_blackhole(const nexthop *nh)
{
	if (!nh->is_group)
		return nh->blackhole;
	const nexthop_group *g = load_once(nh->grp);
	return g->num == 1 && g->entries[0].nh->blackhole;
}

bool nexthop_is_multipath(const nexthop *nh)
{
	return nh->is_group && load_once(nh->grp)->num > 1;
}

int nexthop_add_ipv6_user(nexthop *nh, fib6_route_info *r)
{
	int err = 0;
	spin_lock_bh(&nh->lock);
	if (nh->removing)
		err = -ENOENT;
	else
		list_add_tail(&r->nh_link, &nh->f6_routes);
	spin_unlock_bh(&nh->lock);
	return err;
}

void nexthop_del_ipv6_user(nexthop *nh, fib6_route_info *r)
{
	spin_lock_bh(&nh->lock);
	list_del_init(&r->nh_link);
	spin_unlock_bh(&nh->lock);
}

void nexthop_setup(void)
{
	if (register_pernet_subsys(&nexthop_net_ops))
		panic("nexthop: the namespace state could not be set up\n");
	if (register_netdevice_notifier(&nexthop_dev_notifier))
		panic("nexthop: the device events could not be registered\n");
	if (rtnl_handlers_register(nexthop_handlers, ARRAY_SIZE(nexthop_handlers)))
		panic("nexthop: the messages could not be registered\n");
}

} // extern "C"
