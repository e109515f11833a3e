/*
 * Routing-netlink messages of IPv6 routes: RTM_NEWROUTE and RTM_DELROUTE
 * requests parsed into a configuration, the RTM_GETROUTE query (the
 * resolved entry or, with RTM_F_FIB_MATCH, the route), the dump of the
 * table with its exceptions, and the announcements of every change on
 * group 11.
 */
#include <norva/addrconf.h>
#include <norva/cred.h>
#include <norva/err.h>
#include <norva/errno.h>
#include <norva/fib.h>
#include <norva/ip6_fib.h>
#include <norva/ip6_route.h>
#include <norva/jiffies.h>
#include <norva/kernel.h>
#include <norva/net.h>
#include <norva/net_namespace.h>
#include <norva/netdevice.h>
#include <norva/netlink.h>
#include <norva/netlink_socket.h>
#include <norva/rtnetlink.h>
#include <norva/skbuff.h>
#include <norva/slab.h>
#include <norva/string.h>

#include "../ipv4/nexthop_internal.h"

namespace
{

constexpr unsigned RTNLGRP_IPV6_ROUTE = 11;
constexpr u32 RTM_F_CLONED = 0x200, RTM_F_PREFIX = 0x800, RTM_F_FIB_MATCH = 0x2000,
	      RTM_F_OFFLOAD = 0x4000, RTM_F_TRAP = 0x8000, RTM_F_OFFLOAD_FAILED = 0x20000000;
constexpr int RTA_MARK = 16, RTA_PREF = 20, RTA_EXPIRES = 23, RTA_UID = 25, RTA_IP_PROTO = 27,
	      RTA_SPORT = 28, RTA_DPORT = 29, RTA_FLOWLABEL = 31, RTA_EXPIRED = 32,
	      RTA_POLICY_MAX = 32;
constexpr u16 NLM_F_DUMP_FILTERED = 0x20;
constexpr u32 USER_TICKS = 100; /* clock ticks per second of the expiry fields */

struct route_policy_table {
	netlink_attr_policy entry[RTA_POLICY_MAX + 1];
};
constexpr route_policy_table route_policy = [] {
	route_policy_table t{};
	// Attributes numbered from RTA_NH_ID up are validated strictly even in a liberal parse.
	// RTA_DST and RTA_SRC have no entry in the table, so the code that reads them checks their
	// length itself.
	t.entry[0].strict_start_type = RTA_NH_ID;
	t.entry[RTA_IIF] = {.kind = NLA_U32};
	t.entry[RTA_OIF] = {.kind = NLA_U32};
	t.entry[RTA_GATEWAY] = {.kind = NLA_UNSPEC, .len = 16};
	t.entry[RTA_PRIORITY] = {.kind = NLA_U32};
	t.entry[RTA_PREFSRC] = {.kind = NLA_UNSPEC, .len = 16};
	t.entry[RTA_METRICS] = {.kind = NLA_NESTED};
	t.entry[RTA_MULTIPATH] = {.kind = NLA_UNSPEC, .len = 8};
	t.entry[RTA_TABLE] = {.kind = NLA_U32};
	t.entry[RTA_MARK] = {.kind = NLA_U32};
	t.entry[RTA_PREF] = {.kind = NLA_U8};
	t.entry[RTA_ENCAP_TYPE] = {.kind = NLA_U16};
	t.entry[RTA_ENCAP] = {.kind = NLA_NESTED};
	t.entry[RTA_EXPIRES] = {.kind = NLA_U32};
	t.entry[RTA_UID] = {.kind = NLA_U32};
	t.entry[RTA_IP_PROTO] = {.kind = NLA_U8};
	t.entry[RTA_SPORT] = {.kind = NLA_U16};
	t.entry[RTA_DPORT] = {.kind = NLA_U16};
	t.entry[RTA_NH_ID] = {.kind = NLA_U32};
	t.entry[RTA_FLOWLABEL] = {.kind = NLA_BE32};
	return t;
}();

// Does no length check of its own, so it suits only attributes that the policy declares as
// NLA_U32.
u32 attr_u32(const netlink_attr *a)
{
	u32 v;
	memcpy(&v, nla_data(a), 4);
	return v;
}

/* Fills a route message: 0, or -EMSGSIZE with nothing left of it. */
/* One rtnexthop of a leg with its weight and gateway: 0 or -EMSGSIZE. */
int put_rtnexthop(skbuff *skb, const fib6_nexthop_leg *l, int weight)
{
	// The eight bytes are the fixed header: length in bytes 0 and 1, flags in 2, weight less one
	// in 3, and the interface index in the last four.
	auto *nh = static_cast<u8 *>(nla_reserve_bare(skb, 8));
	if (!nh)
		return -EMSGSIZE;
	u8 *start = nh;
	nh[2] = l->flags;
	nh[3] = u8(weight - 1);
	int ifindex = l->dev ? l->dev->ifindex : 0;
	memcpy(nh + 4, &ifindex, 4);
	if (l->gw_family && nla_put(skb, RTA_GATEWAY, 16, &l->gw))
		return -EMSGSIZE;
	// The length is known only after the optional gateway: 8 without one, 28 with one (8 + 4 of
	// attribute header + 16 of address).
	u16 len = u16(skb_tail_pointer(skb) - start);
	memcpy(start, &len, 2);
	return 0;
}

/* The legs of a route's nexthop object: RTA_MULTIPATH for a group of several members, else
 * the one leg's gateway, device and flags. */
int put_object_legs(skbuff *skb, nexthop *nh, u32 *flags)
{
	// A failure inside the nest returns with the nest still open. That is enough, because
	// rt6_fill_message then cancels the whole message.
	if (nexthop_is_multipath(nh)) {
		netlink_attr *mp = nla_nest_start_plain(skb, RTA_MULTIPATH);
		if (!mp)
			return -EMSGSIZE;
		const nexthop_group *g = load_once(nh->grp);
		for (u16 i = 0; i < g->num; i++) {
			// A member without an IPv6 leg is passed over and takes no slot in the list.
			const fib6_nexthop_leg *l = load_once(g->entries[i].nh->leg6);
			if (l && put_rtnexthop(skb, l, g->entries[i].weight))
				return -EMSGSIZE;
		}
		nla_nest_end(skb, mp);
		return 0;
	}
	// A group that is not multipath is reported through its first entry, as if that nexthop had
	// been used directly.
	const nexthop *single = nh->is_group ? load_once(nh->grp)->entries[0].nh : nh;
	const fib6_nexthop_leg *l = load_once(single->leg6);
	if (!l)
		return 0;
	if (l->gw_family && nla_put(skb, RTA_GATEWAY, 16, &l->gw))
		return -EMSGSIZE;
	if (l->dev && nla_put_u32(skb, RTA_OIF, u32(l->dev->ifindex)))
		return -EMSGSIZE;
	*flags |= l->flags;
	return 0;
}

int count_leg(fib6_nexthop_leg *, void *arg)
{
	++*static_cast<u32 *>(arg);
	return 0;
}

// Describes route r, or the resolved entry when one is given: key, metrics, gateway and device
// then come from the entry. dst is the address a query asked about and replaces the key as a /128.
// When an attribute does not fit, the whole message is cancelled, so the buffer gains a complete
// message or nothing.
int rt6_fill_message(net_namespace *net, skbuff *skb, fib6_route_info *r, ipv6_route *entry,
		     const in6_addr *dst, int iif, int type, u32 portid, u32 seq, u16 nlflags,
		     bool expired)
{
	netlink_msg_header *h =
	    netlink_msg_header_put(skb, portid, seq, u16(type), sizeof(route_msg_header), nlflags);
	if (!h)
		return -EMSGSIZE;
	auto *m = static_cast<route_msg_header *>(nlmsg_data(h));
	const fib6_prefix *key = entry ? &entry->dst_key : &r->dst;
	u32 table = r->table ? r->table->id : 254;
	fib6_nexthop_leg *leg = fib6_leg(r);
	*m = {};
	m->family = 10;
	m->dst_len = u8(dst ? 128 : key->plen);
	// The header field is one byte. An id of 256 or more is shown there as 252, and RTA_TABLE
	// below carries the full number.
	m->table = u8(table < 256 ? table : 252);
	m->protocol = r->protocol;
	m->type = r->type;
	// The route's own type does not tell that its nexthop object discards packets, so the object
	// overrides it.
	if (r->nh && nexthop_is_blackhole(r->nh))
		m->type = RTN_BLACKHOLE;
	u32 flags = 0;
	if (entry && (entry->flags & RTF_CACHE))
		flags |= RTM_F_CLONED;
	if (r->offload)
		flags |= RTM_F_OFFLOAD;
	if (r->trap)
		flags |= RTM_F_TRAP;
	if (r->offload_failed)
		flags |= RTM_F_OFFLOAD_FAILED;
	if (nla_put_u32(skb, RTA_TABLE, table))
		goto cancel;
	if (dst) {
		if (nla_put(skb, RTA_DST, 16, dst))
			goto cancel;
	} else if (m->dst_len && nla_put(skb, RTA_DST, 16, &key->addr)) {
		goto cancel;
	}
	if (iif) {
		if (nla_put_u32(skb, RTA_IIF, u32(iif)))
			goto cancel;
	} else if (dst) {
		in6_addr saddr;
		// An output query also reports the source address: the route's preferred source if it has
		// one, else the one address selection picks for this device and destination. If selection
		// fails, the attribute is left out.
		net_device *dev = entry ? entry->d.dev : leg ? leg->dev : nullptr;
		bool have = r->prefsrc.plen != 0;
		if (have)
			saddr = r->prefsrc.addr;
		else
			have = ipv6_dev_get_saddr(net, dev, dst, 0, &saddr) == 0;
		if (have && nla_put(skb, RTA_PREFSRC, 16, &saddr))
			goto cancel;
	}
	if (r->prefsrc.plen && nla_put(skb, RTA_PREFSRC, 16, &r->prefsrc.addr))
		goto cancel;
	{
		const u32 *metrics = dst_default_metrics.metrics;
		if (entry)
			metrics = reinterpret_cast<const dst_metrics *>(entry->d.metrics &
									~DST_METRICS_FLAGS)
				      ->metrics;
		else if (r->metrics)
			metrics = r->metrics->metrics;
		if (rtnl_put_route_metrics(skb, metrics))
			goto cancel;
	}
	if (nla_put_u32(skb, RTA_PRIORITY, r->metric))
		goto cancel;
	// A resolved entry has one gateway and device, so it is reported as a single path even when
	// its route has siblings or a nexthop object.
	if (entry) {
		if ((entry->flags & RTF_GATEWAY) && nla_put(skb, RTA_GATEWAY, 16, &entry->gateway))
			goto cancel;
		if (entry->d.dev && nla_put_u32(skb, RTA_OIF, u32(entry->d.dev->ifindex)))
			goto cancel;
	} else if (r->sibling_count) {
		netlink_attr *mp = nla_nest_start_plain(skb, RTA_MULTIPATH);
		if (!mp)
			goto cancel;
		// The route itself is the first hop and each sibling adds one, so a route with two
		// siblings yields three hops in one attribute.
		auto put_leg = [&](fib6_route_info *member) {
			fib6_nexthop_leg *l = fib6_leg(member);
			return l ? put_rtnexthop(skb, l, l->weight) : 0;
		};
		if (put_leg(r))
			goto cancel;
		fib6_route_info *s;
		list_for_each_entry(s, &r->siblings, siblings) if (put_leg(s)) goto cancel;
		nla_nest_end(skb, mp);
	} else if (r->nh) {
		if (nla_put_u32(skb, RTA_NH_ID, r->nh->id))
			goto cancel;
		// The object's id is enough for a reader that knows nexthop objects; its legs are spelled
		// out only when the namespace's compat mode is on.
		if (nexthop_compat_mode(net) && put_object_legs(skb, r->nh, &flags))
			goto cancel;
	} else if (leg) {
		if (leg->gw_family && nla_put(skb, RTA_GATEWAY, 16, &leg->gw))
			goto cancel;
		if (leg->dev && nla_put_u32(skb, RTA_OIF, u32(leg->dev->ifindex)))
			goto cancel;
		flags |= leg->flags;
	}
	{
		long expires = 0;
		unsigned long now = jiffies;
		u32 lastuse = 0, used = 0;
		s32 error = 0;
		if (entry) {
			lastuse = u32((now - entry->d.lastuse) * 1000 / HZ);
			used = u32(entry->d.use);
			error = entry->d.error;
			if (entry->d.expires)
				expires = long(entry->d.expires - now);
		} else if ((r->flags & RTF_EXPIRES) && r->expires) {
			expires = long(r->expires - now);
		}
		// A moment already past becomes 0 rather than a negative time. The rest is converted from
		// jiffies to user ticks: with HZ at 1000, 30000 jiffies left are reported as 3000.
		expires = expires > 0 ? long(u64(expires) * USER_TICKS / HZ) : 0;
		if (rtnl_put_route_cacheinfo(skb, lastuse, used, 0, expires, u32(error)))
			goto cancel;
	}
	if (expired && nla_put_u32(skb, RTA_EXPIRED, 1))
		goto cancel;
	if (nla_put_u8(skb, RTA_PREF, u8((r->flags >> RTF_PREF_SHIFT) & 3)))
		goto cancel;
	// Stored last, because the leg branches above still add flags of their own.
	m->flags = flags;
	netlink_msg_end(skb, h);
	return 0;
cancel:
	// Cuts the buffer back to where this message began, so earlier messages of a dump stay intact
	// and can be sent.
	netlink_msg_cancel(skb, h);
	return -EMSGSIZE;
}

// An upper estimate for allocating a notification. Each leg gets 32 bytes, against the 28 that
// put_rtnexthop writes with a gateway. Two siblings give 332 + 32 * 3 = 428.
u32 rt6_message_size(const fib6_route_info *r)
{
	u32 size = 332;
	if (r->sibling_count)
		size += 32 * (r->sibling_count + 1);
	else if (r->nh) {
		u32 legs = 0;
		(void)nexthop_walk_ipv6_legs(r->nh, count_leg, &legs);
		// Eight bytes hold the RTA_NH_ID attribute. The legs are counted whether or not compat
		// mode will have them written.
		size += 8 + 32 * legs;
	}
	return size;
}

/* Parses a request into cfg: 0 or -EINVAL (-EOPNOTSUPP for encapsulation). */
int rt6_rtmsg_parse(skbuff *skb, netlink_msg_header *h, fib6_config *cfg,
		    netlink_extack_record *ack)
{
	if (h->len < NLMSG_HDRLEN + sizeof(route_msg_header)) {
		netlink_extack_set_message(ack, "Invalid header length");
		return -EINVAL;
	}
	const netlink_attr *tb[RTA_POLICY_MAX + 1];
	auto *m = static_cast<route_msg_header *>(nlmsg_data(h));
	TRY(__nla_parse(tb, RTA_POLICY_MAX, reinterpret_cast<const netlink_attr *>(m + 1),
			int(h->len - NLMSG_HDRLEN - sizeof(*m)), route_policy.entry,
			NL_VALIDATE_LIBERAL, ack));
	if (m->tos) {
		netlink_extack_set_message(ack,
					   "Invalid dsfield (tos): option not available for IPv6");
		return -EINVAL;
	}
	if (tb[RTA_FLOWLABEL]) {
		netlink_extack_set_message(ack,
					   "Flow label cannot be specified for this operation");
		return -EINVAL;
	}
	// Fields not named by the request must read as zero, since callers take a zero metric, nh_id
	// or multipath as absent. The metrics, multipath and encap pointers set below point into the
	// request, so cfg must not outlive skb.
	memset(cfg, 0, sizeof(*cfg));
	cfg->table = m->table;
	cfg->dst_len = m->dst_len;
	cfg->src_len = m->src_len;
	cfg->flags = RTF_UP;
	cfg->protocol = m->protocol;
	cfg->type = m->type;
	if (m->type == RTN_UNREACHABLE || m->type == RTN_BLACKHOLE || m->type == RTN_PROHIBIT ||
	    m->type == 9 /* throw */)
		cfg->flags |= RTF_REJECT;
	if (m->type == RTN_LOCAL)
		cfg->flags |= RTF_LOCAL;
	if (m->flags & RTM_F_CLONED)
		cfg->flags |= RTF_CACHE;
	cfg->flags |= m->flags & RTNH_F_ONLINK;
	cfg->info.portid = netlink_meta(skb)->portid;
	cfg->info.nlh = h;
	cfg->info.net = sock_net(skb->sk);
	// The object already defines gateway, device and encapsulation, so a request that names both
	// is refused rather than one of them being ignored.
	if (tb[RTA_NH_ID]) {
		if (tb[RTA_GATEWAY] || tb[RTA_OIF] || tb[RTA_MULTIPATH] || tb[RTA_ENCAP]) {
			netlink_extack_set_message(
			    ack, "Nexthop specification and nexthop id are mutually exclusive");
			return -EINVAL;
		}
		cfg->nh_id = attr_u32(tb[RTA_NH_ID]);
	}
	if (tb[RTA_GATEWAY]) {
		memcpy(&cfg->gateway, nla_data(tb[RTA_GATEWAY]), 16);
		cfg->flags |= RTF_GATEWAY;
	}
	if (tb[RTA_VIA]) {
		netlink_extack_set_message(ack, "IPv6 does not support RTA_VIA attribute");
		return -EINVAL;
	}
	struct {
		int attr;
		int len;
		in6_addr *to;
	} prefixes[] = {{RTA_DST, cfg->dst_len, &cfg->dst}, {RTA_SRC, cfg->src_len, &cfg->src}};
	for (auto &p : prefixes) {
		if (!tb[p.attr])
			continue;
		// Only the bytes the prefix covers are needed: a /57 takes (57 + 7) / 8 = 8. A length of
		// 129 would need 17 bytes, more than an address holds, and is refused.
		int bytes = (p.len + 7) / 8;
		if (nla_len(tb[p.attr]) < bytes || bytes > 16)
			return -EINVAL;
		memcpy(p.to, nla_data(tb[p.attr]), size_t(bytes));
	}
	if (tb[RTA_PREFSRC])
		memcpy(&cfg->prefsrc, nla_data(tb[RTA_PREFSRC]), 16);
	if (tb[RTA_OIF])
		cfg->oif = int(attr_u32(tb[RTA_OIF]));
	if (tb[RTA_PRIORITY])
		cfg->metric = attr_u32(tb[RTA_PRIORITY]);
	if (tb[RTA_METRICS]) {
		cfg->metrics = nla_data(tb[RTA_METRICS]);
		cfg->metrics_len = nla_len(tb[RTA_METRICS]);
	}
	// Overrides the header's one-byte table field, which cannot hold ids above 255.
	if (tb[RTA_TABLE])
		cfg->table = attr_u32(tb[RTA_TABLE]);
	// Only validates the hops. The raw attribute is handed on in cfg, to be split up by
	// rt6_multipath_add or rt6_multipath_del.
	if (tb[RTA_MULTIPATH]) {
		const u8 *p = static_cast<const u8 *>(nla_data(tb[RTA_MULTIPATH]));
		int rem = nla_len(tb[RTA_MULTIPATH]);
		bool first = true;
		while (rem >= 8) {
			u16 len;
			memcpy(&len, p, 2);
			// A length below the 8-byte header would stall the loop, and one beyond rem would read
			// past the attribute. A bad first hop fails the request; a bad later one just ends the
			// checks.
			if (len < 8 || len > rem) {
				if (first) {
					netlink_extack_set_message(
					    ack,
					    "Invalid nexthop configuration - no valid nexthops");
					return -EINVAL;
				}
				break;
			}
			first = false;
			const u8 *attrs = p + 8, *end = p + len;
			bool has_gw = false;
			// Looks only for a gateway among the hop's attributes. A length under 4 cannot cover
			// its own header and ends the scan, which also guarantees that each round moves
			// forward.
			for (const u8 *a = attrs; a + 4 <= end;) {
				u16 alen, atype;
				memcpy(&alen, a, 2);
				memcpy(&atype, a + 2, 2);
				if (alen < 4 || a + alen > end)
					break;
				if ((atype & NLA_TYPE_MASK) == RTA_GATEWAY) {
					if (alen < 4 + 16) {
						netlink_extack_set_message(
						    ack, "Invalid IPv6 address in RTA_GATEWAY");
						return -EINVAL;
					}
					has_gw = true;
				}
				a += (alen + 3) & ~3u;
			}
			// When adding, each hop needs a gateway, its own or the request's common RTA_GATEWAY.
			// A delete may name hops by device alone.
			if (h->type == RTM_NEWROUTE &&
			    (cfg->nh_id || (!has_gw && !(cfg->flags & RTF_GATEWAY)))) {
				netlink_extack_set_message(ack,
							   "Device only routes can not be added "
							   "for IPv6 using the multipath API.");
				return -EINVAL;
			}
			// Hops start on 4-byte boundaries: a length of 30 steps by 32. On the last hop this
			// can take rem below zero, which ends the loop because rem is signed.
			int step = (len + 3) & ~3;
			p += step;
			rem -= step;
		}
		if (first) {
			netlink_extack_set_message(
			    ack, "Invalid nexthop configuration - no valid nexthops");
			return -EINVAL;
		}
		cfg->multipath = nla_data(tb[RTA_MULTIPATH]);
		cfg->multipath_len = nla_len(tb[RTA_MULTIPATH]);
	}
	if (tb[RTA_PREF]) {
		u8 pref = *static_cast<const u8 *>(nla_data(tb[RTA_PREF]));
		// Only 1 and 3 are kept; other values become 0. The two bits land where rt6_fill_message
		// reads them back for RTA_PREF.
		if (pref != 3 && pref != 1)
			pref = 0;
		cfg->flags |= u32(pref) << RTF_PREF_SHIFT;
	}
	if (tb[RTA_ENCAP])
		cfg->encap = tb[RTA_ENCAP];
	if (tb[RTA_ENCAP_TYPE]) {
		netlink_extack_set_message(ack, "CONFIG_LWTUNNEL is not enabled in this kernel");
		return -EOPNOTSUPP;
	}
	if (tb[RTA_EXPIRES]) {
		u32 seconds = attr_u32(tb[RTA_EXPIRES]);
		// All ones means no expiry, so the flag stays clear. Other values are capped, and the
		// largest product, 2147483 * 100 = 214748300, still fits 32 bits.
		if (seconds != 0xffffffffu) {
			if (seconds > 2147483)
				seconds = 2147483;
			cfg->expires = seconds * USER_TICKS;
			cfg->flags |= RTF_EXPIRES;
		}
	}
	return 0;
}

int rt6_rtm_new(skbuff *skb, netlink_msg_header *h, netlink_extack_record *ack)
{
	fib6_config cfg;
	TRY(rt6_rtmsg_parse(skb, h, &cfg, ack));
	// Done before the branch, so that single and multipath routes get the same default.
	// rt6_rtm_del leaves a zero metric as it is.
	if (!cfg.metric)
		cfg.metric = 1024;
	if (cfg.multipath)
		return rt6_multipath_add(&cfg, ack);
	return rt6_route_add(&cfg, GFP_KERNEL, ack);
}

int rt6_rtm_del(skbuff *skb, netlink_msg_header *h, netlink_extack_record *ack)
{
	fib6_config cfg;
	TRY(rt6_rtmsg_parse(skb, h, &cfg, ack));
	// Gives an unknown id its own error text before any route is searched for.
	if (cfg.nh_id && !nexthop_lookup_id(cfg.info.net, cfg.nh_id)) {
		netlink_extack_set_message(ack, "Nexthop id does not exist");
		return -EINVAL;
	}
	if (cfg.multipath)
		return rt6_multipath_del(&cfg, ack);
	// Set only for a request without RTA_MULTIPATH; one that lists hops went to rt6_multipath_del
	// above.
	cfg.delete_all_nh = 1;
	return rt6_route_del(&cfg, ack);
}

// Resolves the flow as a packet would be routed, by input lookup when RTA_IIF is given and by
// output lookup otherwise, then answers the requester with one RTM_NEWROUTE message. A lookup that
// ends in an error entry returns that error instead of a message.
int rt6_rtm_get(skbuff *skb, netlink_msg_header *h, netlink_extack_record *ack)
{
	if (h->len < NLMSG_HDRLEN + sizeof(route_msg_header)) {
		netlink_extack_set_message(ack, "ipv6: Invalid header for get route request");
		return -EINVAL;
	}
	auto *m = static_cast<route_msg_header *>(nlmsg_data(h));
	bool strict = netlink_requester_strict_check(skb);
	const netlink_attr *tb[RTA_POLICY_MAX + 1];
	int attrs_len = int(h->len - NLMSG_HDRLEN - sizeof(*m));
	auto *attrs = reinterpret_cast<const netlink_attr *>(m + 1);
	if (strict) {
		// A strict requester may give full addresses only, so prefix lengths are 0 or 128, and the
		// header fields that a lookup would ignore must be zero.
		if ((m->src_len && m->src_len != 128) || (m->dst_len && m->dst_len != 128) ||
		    m->table || m->protocol || m->scope || m->type) {
			netlink_extack_set_message(
			    ack, "ipv6: Invalid values in header for get route request");
			return -EINVAL;
		}
		if (m->flags & ~RTM_F_FIB_MATCH) {
			netlink_extack_set_message(ack,
						   "ipv6: Invalid flags for get route request");
			return -EINVAL;
		}
		// The unspec check is switched off because RTA_DST and RTA_SRC have no policy entry and
		// would be refused by it.
		TRY(__nla_parse(tb, RTA_POLICY_MAX, attrs, attrs_len, route_policy.entry,
				NL_VALIDATE_STRICT & ~NL_VALIDATE_UNSPEC, ack));
		if ((tb[RTA_SRC] && !m->src_len) || (tb[RTA_DST] && !m->dst_len)) {
			netlink_extack_set_message(
			    ack, "ipv6: rtm_src_len and rtm_dst_len must be 128 for IPv6");
			return -EINVAL;
		}
		if (tb[RTA_FLOWLABEL] &&
		    (get_unaligned_be32(nla_data(tb[RTA_FLOWLABEL])) & ~0xfffffu)) {
			netlink_extack_set_message(ack, "Invalid flow label");
			return -EINVAL;
		}
		// The policy is shared with route changes, so attributes that parse well but mean nothing
		// to a lookup are refused here by number.
		for (int i = 0; i <= RTA_POLICY_MAX; i++) {
			if (!tb[i])
				continue;
			switch (i) {
			case RTA_DST:
			case RTA_SRC:
			case RTA_IIF:
			case RTA_OIF:
			case RTA_MARK:
			case RTA_UID:
			case RTA_IP_PROTO:
			case RTA_SPORT:
			case RTA_DPORT:
			case RTA_FLOWLABEL:
				break;
			default:
				netlink_extack_set_message(
				    ack, "ipv6: Unsupported attribute in get route request");
				return -EINVAL;
			}
		}
	} else {
		TRY(__nla_parse(tb, RTA_POLICY_MAX, attrs, attrs_len, route_policy.entry,
				NL_VALIDATE_LIBERAL, ack));
	}
	net_namespace *net = sock_net(skb->sk);
	ipv6_flow_key fl = {};
	bool has_src = false, has_dst = false;
	if (tb[RTA_SRC]) {
		// With no policy entry for the addresses, this is the check that keeps the 16-byte copy
		// inside the attribute.
		if (nla_len(tb[RTA_SRC]) < 16)
			return -EINVAL;
		memcpy(&fl.saddr, nla_data(tb[RTA_SRC]), 16);
		has_src = true;
	}
	if (tb[RTA_DST]) {
		if (nla_len(tb[RTA_DST]) < 16)
			return -EINVAL;
		memcpy(&fl.daddr, nla_data(tb[RTA_DST]), 16);
		has_dst = true;
	}
	int iif = tb[RTA_IIF] ? int(attr_u32(tb[RTA_IIF])) : 0;
	if (tb[RTA_OIF])
		fl.oif = int(attr_u32(tb[RTA_OIF]));
	if (tb[RTA_MARK])
		fl.mark = attr_u32(tb[RTA_MARK]);
	if (tb[RTA_UID])
		fl.uid = attr_u32(tb[RTA_UID]);
	else
		fl.uid = iif ? ~0u : current_cred()->uid.val;
	if (tb[RTA_SPORT])
		memcpy(&fl.sport, nla_data(tb[RTA_SPORT]), 2);
	if (tb[RTA_DPORT])
		memcpy(&fl.dport, nla_data(tb[RTA_DPORT]), 2);
	if (tb[RTA_IP_PROTO])
		fl.proto = *static_cast<const u8 *>(nla_data(tb[RTA_IP_PROTO]));
	u32 label = tb[RTA_FLOWLABEL] ? get_unaligned_be32(nla_data(tb[RTA_FLOWLABEL])) : 0;
	// The traffic class sits above the 20-bit label: class 0x10 with label 0x12345 gives
	// 0x01012345, stored in network order.
	fl.flowlabel = cpu_to_be32(label | (u32(m->tos) << 20));
	ipv6_route *rt;
	if (iif) {
		net_device *dev = dev_get_by_index(net, iif);
		if (!dev)
			return -ENODEV;
		fl.iif = iif;
		rt = rt6_input_lookup(net, dev, &fl, nullptr, has_src ? LKUP_HAS_SADDR : 0);
		// The device reference is needed only for the lookup and is dropped before the result is
		// examined.
		dev_put(dev);
	} else {
		rt = ip6_route_output(net, nullptr, &fl);
	}
	if (!rt)
		return -ENETUNREACH;
	int err = rt->d.error;
	if (err) {
		rt6_release(rt);
		return err;
	}
	fib6_route_info *from = rt->from;
	if (!from) {
		rt6_release(rt);
		return -ENETUNREACH;
	}
	skbuff *reply = __alloc_skb(4096, GFP_KERNEL);
	if (!reply) {
		rt6_release(rt);
		return -ENOBUFS;
	}
	u32 portid = netlink_meta(skb)->portid;
	rcu_read_lock();
	// With RTM_F_FIB_MATCH no entry is passed, so the reply shows the matching route and its
	// prefix rather than the resolved clone and the address asked about.
	if (m->flags & RTM_F_FIB_MATCH)
		err = rt6_fill_message(net, reply, from, nullptr, nullptr, iif, RTM_NEWROUTE,
				       portid, h->seq, 0, false);
	else
		err = rt6_fill_message(net, reply, from, rt, has_dst ? &fl.daddr : nullptr, iif,
				       RTM_NEWROUTE, portid, h->seq, 0, false);
	rcu_read_unlock();
	// Released only after the message is built, since filling reads the entry.
	rt6_release(rt);
	if (err) {
		skb_free_now(reply);
		return err;
	}
	return rtnl_send_unicast(reply, net, portid);
}

/* The dump filter: which routes, and whether messages carry NLM_F_DUMP_FILTERED. */
struct dump_filter {
	u32 table_id;
	u8 protocol, type;
	u32 flags;
	net_device *dev;
	bool routes, exceptions, set;
};

// Runs on each call of a dump, from the same saved request. Without strict checking only
// RTM_F_PREFIX is honoured, and both routes and exceptions are shown.
int filter_parse(netlink_dump_state *st, dump_filter *f)
{
	const netlink_msg_header *h = st->nlh;
	netlink_extack_record *ack = st->extack;
	memset(f, 0, sizeof(*f));
	f->routes = f->exceptions = true;
	bool has_header = h->len >= NLMSG_HDRLEN + sizeof(route_msg_header);
	if (!st->strict_check) {
		if (has_header &&
		    (static_cast<const route_msg_header *>(nlmsg_data(h))->flags & RTM_F_PREFIX))
			f->flags = RTM_F_PREFIX;
		return 0;
	}
	if (!has_header) {
		netlink_extack_set_message(ack, "Invalid header for FIB dump request");
		return -EINVAL;
	}
	auto *r = static_cast<const route_msg_header *>(nlmsg_data(h));
	if (r->dst_len || r->src_len || r->tos || r->scope) {
		netlink_extack_set_message(ack, "Invalid values in header for FIB dump request");
		return -EINVAL;
	}
	if (r->flags & ~(RTM_F_CLONED | RTM_F_PREFIX)) {
		netlink_extack_set_message(ack, "Invalid flags for FIB dump request");
		return -EINVAL;
	}
	f->flags = r->flags;
	// In a strict request RTM_F_CLONED selects between the two kinds: set, only exceptions are
	// dumped; clear, only routes.
	if (f->flags & RTM_F_CLONED)
		f->routes = false;
	else
		f->exceptions = false;
	f->protocol = r->protocol;
	f->type = r->type;
	f->table_id = r->table;
	const netlink_attr *tb[RTA_POLICY_MAX + 1];
	TRY(__nla_parse(tb, RTA_POLICY_MAX, reinterpret_cast<const netlink_attr *>(r + 1),
			int(h->len - NLMSG_HDRLEN - sizeof(*r)), route_policy.entry,
			NL_VALIDATE_STRICT & ~NL_VALIDATE_UNSPEC, ack));
	for (int i = 0; i <= RTA_POLICY_MAX; i++) {
		if (!tb[i])
			continue;
		if (i == RTA_TABLE) {
			f->table_id = attr_u32(tb[i]);
		} else if (i == RTA_OIF) {
			f->dev = __dev_get_by_index(sock_net(st->skb->sk), int(attr_u32(tb[i])));
			if (!f->dev)
				return -ENODEV;
		} else {
			netlink_extack_set_message(ack, "Unsupported attribute in dump request");
			return -EINVAL;
		}
	}
	// Tells the reader that the kernel did the filtering, so a partial listing is not taken for
	// the full table.
	if (f->table_id || f->protocol || f->type || f->dev || (f->flags & RTM_F_PREFIX)) {
		f->set = true;
		st->answer_flags |= NLM_F_DUMP_FILTERED;
	}
	return 0;
}

int leg_on_device(fib6_nexthop_leg *leg, void *dev)
{
	return leg->dev == dev;
}

// Looks at every path, because a multipath route is dumped as one message: if any sibling leaves
// through dev, the whole route matches.
bool route_uses_device(fib6_route_info *r, const net_device *dev)
{
	if (r->nh)
		return nexthop_walk_ipv6_legs(r->nh, leg_on_device, const_cast<net_device *>(dev));
	if (r->leg[0].dev == dev)
		return true;
	fib6_route_info *s;
	list_for_each_entry(s, &r->siblings,
			    siblings) if (!s->nh && s->leg[0].dev == dev) return true;
	return false;
}

/* A dump's walker, kept (registered, so that the tree keeps it valid) between the calls of
 * one dump; the per-call pointers are set by each call. */
struct dump_walk {
	fib6_walker w;
	net_namespace *net;
	long table_at;    /* the table where the last call stopped, by position */
	bool active;      /* a suspended walk of that table is registered */
	int root_serial;  /* the root's serial when it suspended */
	u32 skip_in_node; /* messages of the suspended route already sent */
	skbuff *skb;
	netlink_dump_state *st;
	const dump_filter *f;
};

int dump_leg_exceptions(dump_walk *d, fib6_route_info *r, fib6_nexthop_leg *leg, u32 &skip,
			u32 portid, u16 nlflags, int &count);

/* The exception walk over the legs of a route's nexthop object. */
struct dump_legs_walk {
	dump_walk *d;
	fib6_route_info *r;
	u32 skip;
	u32 portid;
	u16 nlflags;
	int count;
	int result;
};
int dump_legs_step(fib6_nexthop_leg *leg, void *arg);

/* The messages of one route (and its exceptions) after the first skip: -1 when all went,
 * else the number of them sent before the buffer filled. */
int rt6_dump_one(dump_walk *d, fib6_route_info *r, u32 skip)
{
	const dump_filter *f = d->f;
	rt6_net_state *rs = rt6_net(d->net);
	// The namespace's placeholder route is not a real entry and is never reported.
	if (r == rs->null_info)
		return -1;
	// Tested apart from f->set, because a request without strict checking can ask for prefix
	// routes while set stays false.
	if ((f->flags & RTM_F_PREFIX) && !(r->flags & RTF_PREFIX_RT))
		return -1;
	if (f->set &&
	    ((f->type && r->type != f->type) || (f->protocol && r->protocol != f->protocol) ||
	     (f->dev && !route_uses_device(r, f->dev))))
		return -1;
	u32 portid = netlink_meta(d->st->skb)->portid;
	u16 nlflags = NLM_F_MULTI | (f->set ? NLM_F_DUMP_FILTERED : 0);
	int count = 0;
	if (f->routes) {
		if (skip) {
			skip--;
		} else {
			if (rt6_fill_message(d->net, d->skb, r, nullptr, nullptr, 0, RTM_NEWROUTE,
					     portid, d->st->nlh->seq, nlflags, false))
				return 0;
		}
		count++;
	}
	if (!f->exceptions)
		return -1;
	if (fib6_nexthop_leg *leg = fib6_leg(r))
		return dump_leg_exceptions(d, r, leg, skip, portid, nlflags, count);
	// Without a leg of its own the route uses a nexthop object. The result starts at -1, so an
	// object with no IPv6 legs counts as done.
	dump_legs_walk walk = {d, r, skip, portid, nlflags, count, -1};
	(void)nexthop_walk_ipv6_legs(r->nh, dump_legs_step, &walk);
	return walk.result;
}

/* The exceptions of one leg that were made from r: -1 when all went, else the messages sent. */
int dump_leg_exceptions(dump_walk *d, fib6_route_info *r, fib6_nexthop_leg *leg, u32 &skip,
			u32 portid, u16 nlflags, int &count)
{
	fib6_exception_table *et = load_once(leg->exceptions);
	if (!et)
		return -1;
	unsigned long now = jiffies;
	for (auto &b : et->buckets)
		for (route_exception *e = b.chain; e; e = e->next) {
			ipv6_route *clone = e->clone;
			// A nexthop object's leg can hold clones of several routes. Each clone is shown only
			// with its own route, or it would appear once per route.
			if (r->nh && load_once(clone->from) != r)
				continue;
			if (skip) {
				skip--;
				count++;
				continue;
			}
			// Expired clones may stay in the table until aging removes them, so they are filtered
			// out here.
			if (clone->d.expires && time_after(now, clone->d.expires)) {
				count++;
				continue;
			}
			if (rt6_fill_message(d->net, d->skb, r, clone, nullptr, 0, RTM_NEWROUTE,
					     portid, d->st->nlh->seq, nlflags, false))
				return count;
			count++;
		}
	return -1;
}

int dump_legs_step(fib6_nexthop_leg *leg, void *arg)
{
	auto *w = static_cast<dump_legs_walk *>(arg);
	w->result = dump_leg_exceptions(w->d, w->r, leg, w->skip, w->portid, w->nlflags, w->count);
	// Nonzero stops the walk over the legs because the buffer is full; -1 lets it go on to the
	// next leg.
	return w->result >= 0;
}

int fib6_dump_visit_node(fib6_walker *w)
{
	auto *d = record_of(w, dump_walk, w);
	for (fib6_route_info *r = w->leaf; r; r = r->next) {
		int done = rt6_dump_one(d, r, d->skip_in_node);
		if (done >= 0) {
			// Remembers the route that did not fit, so that the walk resumes with it. The positive
			// return is what suspends the walker.
			w->leaf = r;
			d->skip_in_node += u32(done);
			return 1;
		}
		d->skip_in_node = 0;
		/* A multipath route is one message: its siblings follow it on the node. */
		for (u32 i = 0; i < r->sibling_count && r->next; i++)
			r = r->next;
	}
	w->leaf = nullptr;
	return 0;
}

/* One table's walk, started or continued: positive while suspended (the buffer is full). */
int fib6_dump_one_table(dump_walk *d, fib6_table *t)
{
	int res;
	spin_lock_bh(&t->lock);
	if (!d->active) {
		// A new table starts with all counters at zero; leftovers from the table before would hide
		// nodes of this one.
		d->w.root = &t->root;
		d->w.count = d->w.skip = d->w.skip_in_node = 0;
		d->skip_in_node = 0;
		res = fib6_walk_start(d->net, &d->w);
		if (res > 0) {
			d->active = true;
			// Read under the table lock, so it matches the tree as the walk left it. The next call
			// compares it to learn whether the saved position still holds.
			d->root_serial = load_once(t->root.serial);
		}
	} else {
		int serial = load_once(t->root.serial);
		if (serial != d->root_serial) {
			/* The tree changed: from the root again, past the nodes already sent. */
			d->root_serial = serial;
			d->w.state = WALK_LEFT;
			d->w.node = d->w.root;
			d->w.skip = d->w.count;
			d->skip_in_node = 0;
		} else {
			// The tree is unchanged and the walk goes on from the saved node, so there are no
			// nodes to pass over.
			d->w.skip = 0;
		}
		res = fib6_walk_step(&d->w);
		// Finished or failed: the walker must leave the tree's list before d is reused for the
		// next table or freed.
		if (res <= 0) {
			fib6_walker_unregister(d->net, &d->w);
			d->active = false;
		}
	}
	spin_unlock_bh(&t->lock);
	return res;
}

int dump_done(netlink_dump_state *st)
{
	auto *d = reinterpret_cast<dump_walk *>(st->args[0]);
	if (!d)
		return 0;
	// A reader can abandon a dump halfway. The walker is then still registered and must be taken
	// off before its memory is freed.
	if (d->active)
		fib6_walker_unregister(d->net, &d->w);
	kfree(d);
	st->args[0] = 0;
	return 0;
}

/* args[0]: the dump's walker (made by the first call, freed by the done hook). */
int fib6_dump_tables(skbuff *skb, netlink_dump_state *st)
{
	net_namespace *net = sock_net(skb->sk);
	dump_filter f;
	TRY(filter_parse(st, &f));
	rt6_net_state *rs = rt6_net(net);
	auto *d = reinterpret_cast<dump_walk *>(st->args[0]);
	if (!d) {
		d = static_cast<dump_walk *>(kzalloc(sizeof(dump_walk), GFP_ATOMIC));
		if (!d)
			return -ENOMEM;
		INIT_LIST_HEAD(&d->w.link);
		d->w.visit = fib6_dump_visit_node;
		d->net = net;
		st->args[0] = reinterpret_cast<long>(d);
		// Set together with args[0], so that the walker is freed however the dump ends.
		st->done = dump_done;
	}
	d->skb = skb;
	d->st = st;
	// The filter lives on this call's stack, so the pointer must be set anew by each call, like
	// skb and st.
	d->f = &f;
	if (f.table_id) {
		fib6_table *t = fib6_main_table_get(net, f.table_id);
		if (!t) {
			netlink_extack_set_message(st->extack, "ipv6: FIB table does not exist");
			return -ENOENT;
		}
		// table_at serves here as a done mark. Once it is 1, the next call adds nothing and
		// returns a length of 0, which ends the dump.
		if (d->table_at == 0 && fib6_dump_one_table(d, t) <= 0)
			d->table_at = 1; /* dumped once */
		return int(skb->len);
	}
	long index = 0;
	fib6_table *t;
	list_for_each_entry(t, &rs->table_hash, hash_link)
	{
		// Passes over the tables already finished. A suspended table does not advance table_at, so
		// the next call comes back to it and continues its walk.
		if (index++ < d->table_at)
			continue;
		if (fib6_dump_one_table(d, t) > 0)
			return int(skb->len);
		d->table_at = index;
	}
	return int(skb->len);
}

// The unlocked flags let these handlers run without the RTNL, so they must not count on it for
// protection. Only RTM_GETROUTE has a dump hook.
constexpr rtnl_msg_handler_entry route_handlers[] = {
    {nullptr, 10, RTM_NEWROUTE, rt6_rtm_new, nullptr, RTNL_FLAG_DOIT_UNLOCKED},
    {nullptr, 10, RTM_DELROUTE, rt6_rtm_del, nullptr, RTNL_FLAG_DOIT_UNLOCKED},
    {nullptr, 10, RTM_GETROUTE, rt6_rtm_get, fib6_dump_tables,
     RTNL_FLAG_DOIT_UNLOCKED | RTNL_FLAG_DUMP_UNLOCKED | RTNL_FLAG_DUMP_SPLIT_NLM_DONE},
};

} // namespace

extern "C" {

// Announces a changed route as RTM_NEWROUTE with NLM_F_REPLACE. Without an originating request the
// sequence number is 0.
void rt6_notify_replace(fib6_route_info *r, const rt6_request_info *info)
{
	net_namespace *net = info->net;
	/* Its callers (nexthop replacements) run in process context under the RTNL. */
	unsigned gfp = GFP_KERNEL;
	skbuff *skb = __alloc_skb(rt6_message_size(r), gfp);
	int err = -ENOBUFS;
	if (skb) {
		err = rt6_fill_message(net, skb, r, nullptr, nullptr, 0, RTM_NEWROUTE, info->portid,
				       info->nlh ? info->nlh->seq : 0, NLM_F_REPLACE, false);
		if (!err) {
			(void)rtnl_send_notification(skb, net, info->portid, RTNLGRP_IPV6_ROUTE,
						     info->nlh, gfp);
			return;
		}
		/* The size is the message's own estimate: a message that does not fit it is a
		 * fault here. */
		WARN_ON(err == -EMSGSIZE);
		skb_free_now(skb);
	}
	// Reached when allocation or filling failed: the group's listeners get an error, so they can
	// tell that an announcement was lost.
	rtnl_report_group_error(net, RTNLGRP_IPV6_ROUTE, err);
}

// Uses atomic allocations, so it does not sleep. An estimate that proves too small is tried once
// more with a larger buffer, and a second failure is reported to the group's listeners as
// -ENOBUFS.
void rt6_notify(int event, fib6_route_info *r, const rt6_request_info *info, u16 nlflags,
		bool expired)
{
	net_namespace *net = info->net;
	u32 seq = info->nlh ? info->nlh->seq : 0;
	u32 size = rt6_message_size(r);
	for (int tries = 0; tries < 2; tries++) {
		skbuff *skb = __alloc_skb(size, GFP_ATOMIC);
		if (!skb)
			break;
		int err = rt6_fill_message(net, skb, r, nullptr, nullptr, 0, event, info->portid,
					   seq, nlflags, expired);
		if (!err) {
			(void)rtnl_send_notification(skb, net, info->portid, RTNLGRP_IPV6_ROUTE,
						     info->nlh, GFP_ATOMIC);
			return;
		}
		skb_free_now(skb);
		// Only a lack of room is worth a second try; another error would come back with a larger
		// buffer too.
		if (err != -EMSGSIZE)
			break;
		u32 fresh = rt6_message_size(r);
		// Takes the larger of twice the old size and a new estimate, as the route's legs may have
		// changed meanwhile. A first try of 468 bytes is followed by at least 936.
		size = 2 * size > fresh ? 2 * size : fresh;
	}
	rtnl_report_group_error(net, RTNLGRP_IPV6_ROUTE, -ENOBUFS);
}

int rt6_msg_setup(void)
{
	return rtnl_handlers_register(route_handlers, ARRAY_SIZE(route_handlers));
}

// Takes the same array as rt6_msg_setup, so exactly the handlers registered there are removed.
void rt6_msg_teardown(void)
{
	rtnl_unregister_handler_array(route_handlers, ARRAY_SIZE(route_handlers));
}

} // extern "C"
