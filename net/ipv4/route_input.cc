/*
 * Input route resolution: every received IPv4 packet that does not
 * already carry a route gets one here before it is delivered or
 * forwarded. Martian sources and destinations are dropped with their
 * reason and counted; local, broadcast and unreachable results become
 * routes on the loopback device, forwarding results routes on the leg's
 * device. Routes for local delivery and forwarding are cached in the
 * leg's input slot (or the destination's exception) and reused while
 * their generation is current.
 */
#include <norva/err.h>
#include <norva/errno.h>
#include <norva/fib.h>
#include <norva/inetdevice.h>
#include <norva/ip.h>
#include <norva/jiffies.h>
#include <norva/kernel.h>
#include <norva/net_namespace.h>
#include <norva/netdevice.h>
#include <norva/panic.h>
#include <norva/printk.h>
#include <norva/route.h>
#include <norva/string.h>

#include "ipv4_internal.h"

namespace
{

// Lets ipv4_input_route ask the group list of skb->dev as well when dev itself is not a member.
constexpr u32 IFF_L3MDEV_SLAVE_FLAG = 0x200000;

// Either the device or the namespace-wide set is enough to turn a setting on; with a null st the
// namespace decides alone. Settings are numbered from 1 and data[] from 0, hence index - 1, so an
// index of 0 must not be passed.
bool conf_on(net_namespace *net, const ipv4_dev_state *st, int index)
{
	return (st && ipv4_conf_get(st, index)) || devinet_conf_all(net)->data[index - 1];
}

// Expects host byte order: the top four bits 1110 mark a group, so 0xe0000001 >> 28 gives 0xe.
bool is_multicast(u32 a)
{
	return (a >> 28) == 0xe;
}

bool is_loopback_addr(u32 a)
{
	return (a >> 24) == 127;
}

// Counts and hands the reason straight back, so that a caller can do both in its return statement.
u32 martian_source(u32 reason)
{
	ipv4_rt_stats.in_martian_src++;
	return reason;
}

u32 martian_destination(u32 reason)
{
	ipv4_rt_stats.in_martian_dst++;
	return reason;
}

/* The route goes onto the packet, with the reference the caller holds on it. */
u32 attach(skbuff *skb, rtable *rt)
{
	skb_dst_set(skb, &rt->d);
	return DROP_NONE;
}

// The flag belongs to the packet, not to the route. It has to be set before a cached route is
// tried, because a hit returns early.
void mark_no_policy(net_namespace *net, skbuff *skb, const ipv4_dev_state *st)
{
	if (conf_on(net, st, IPV4_CONF_NOPOLICY))
		ipv4_cb(skb)->flags |= IPV4_CB_NOPOLICY;
}

/* Source checks of multicast input: 0 or the reason. */
u32 mc_source_check(skbuff *skb, be32 daddr, be32 saddr, u8 dscp, net_device *dev,
		    ipv4_dev_state *st, u32 *itag)
{
	if (!st)
		return DROP_NOT_SPECIFIED;
	u32 s = be32_to_cpu(saddr), d = be32_to_cpu(daddr);
	if (is_multicast(s) || s == 0xffffffffu)
		return DROP_IP_INVALID_SOURCE;
	if (skb->protocol != cpu_to_be16(ETH_P_IP))
		return DROP_INVALID_PROTO;
	net_namespace *net = dev_net(dev);
	if (is_loopback_addr(s) && !conf_on(net, st, IPV4_CONF_ROUTE_LOCALNET))
		return DROP_IP_LOCALNET;
	if (!s) {
		if ((d >> 8) != 0xe00000 && ip_hdr(skb)->protocol != IPPROTO_IGMP)
			return DROP_IP_INVALID_SOURCE;
		return DROP_NONE;
	}
	// A negative result is a negated drop reason rather than an errno, so it is returned with the
	// sign turned; zero and positive results both accept the source.
	int err = fib_source_check(skb, saddr, be32{}, dscp, 0, dev, st, itag);
	return err < 0 ? u32(-err) : DROP_NONE;
}

// ipv4_input_route has already found the group joined. Each packet gets a new route on the
// uncached list, and a failed source check is returned without raising the martian counters.
u32 multicast_input(skbuff *skb, be32 daddr, be32 saddr, u8 dscp, net_device *dev,
		    ipv4_dev_state *st)
{
	u32 itag = 0;
	u32 reason = mc_source_check(skb, daddr, saddr, dscp, dev, st, &itag);
	if (reason)
		return reason;
	net_namespace *net = dev_net(dev);
	mark_no_policy(net, skb, st);
	rtable *rt =
	    rtable_alloc(net->loopback_dev, RTCF_MULTICAST | RTCF_LOCAL, RTN_MULTICAST, false);
	if (!rt)
		return DROP_NOMEM;
	rt->d.output = ipv4_route_output_misuse;
	rt->is_input = 1;
	ipv4_rt_stats.in_slow_mc++;
	rtable_uncached_add(rt);
	return attach(skb, rt);
}

/* A route for this host (local, broadcast) or one that answers unreachable. */
u32 local_input(skbuff *skb, net_device *dev, const ipv4_dev_state *st, fib_lookup_result *res,
		u32 flags, u16 type, int err, bool cache)
{
	net_namespace *net = dev_net(dev);
	mark_no_policy(net, skb, st);
	// Without a fib info there is no leg to keep the route on, so cache is forced off even if the
	// caller passed true. The limited broadcast and no-route paths of input_slow depend on this.
	fib_nexthop_leg *leg = res->info ? res->leg : nullptr;
	if (!leg)
		cache = false;
	if (cache) {
		// A hit is attached as it stands; flags, type and err are not compared with it. Callers
		// must allow caching only where the slot holds a route of the same kind.
		if (rtable *rt = rtable_cached_on_leg(leg, true))
			return attach(skb, rt);
	}
	rtable *rt = rtable_alloc(net->loopback_dev, flags | RTCF_LOCAL, type, false);
	if (!rt)
		return DROP_NOMEM;
	rt->d.output = ipv4_route_output_misuse;
	rt->is_input = 1;
	ipv4_rt_stats.in_slow_tot++;
	// err arrives negative and is stored positive, the form ipv4_unreachable_input switches on.
	// RTCF_LOCAL comes off again because the allocation above sets it for every type.
	if (type == RTN_UNREACHABLE) {
		rt->d.error = s16(-err);
		rt->d.input = ipv4_unreachable_input;
		rt->flags &= ~RTCF_LOCAL;
	}
	if (cache)
		(void)rtable_store_on_leg(leg, rt);
	else
		rtable_uncached_add(rt);
	return attach(skb, rt);
}

u32 broadcast_input(skbuff *skb, be32 saddr, u8 dscp, net_device *dev, ipv4_dev_state *st,
		    fib_lookup_result *res, bool cache)
{
	if (skb->protocol != cpu_to_be16(ETH_P_IP))
		return DROP_INVALID_PROTO;
	// A host that has no address yet may broadcast from zero, so there is nothing to check in that
	// case.
	if (saddr != be32{}) {
		u32 itag = 0;
		int err = fib_source_check(skb, saddr, be32{}, dscp, 0, dev, st, &itag);
		if (err < 0)
			return martian_source(u32(-err));
	}
	ipv4_rt_stats.in_brd++;
	return local_input(skb, dev, st, res, RTCF_BROADCAST, RTN_BROADCAST, 0, cache);
}

/* Whether a is on one of the device's prefixes, and b too when given. */
bool on_link(net_device *dev, be32 a, be32 b)
{
	// One prefix must contain both addresses; a on one and b on another does not count. Without
	// IPv4 state on the device the list is empty and the answer is false.
	ipv4_dev_state *st = devinet_state_of(dev);
	for (ipv4_ifaddr *ifa = st ? st->addrs : nullptr; ifa; ifa = ifa->next)
		if (inet_ifa_match(a, ifa) && (b == be32{} || inet_ifa_match(b, ifa)))
			return true;
	return false;
}

// Needs the result of a successful lookup. The source check and the packet's flags come first
// because they apply to every packet, even one that ends up with a reused route.
u32 forward_route(skbuff *skb, be32 daddr, be32 saddr, u8 dscp, net_device *dev, ipv4_dev_state *st,
		  fib_lookup_result *res)
{
	net_namespace *net = dev_net(dev);
	fib_nexthop_leg *leg = res->leg;
	net_device *out = leg ? leg->dev : nullptr;
	ipv4_dev_state *out_st = out ? devinet_state_of(out) : nullptr;
	if (!out_st) {
		if (printk_ratelimit())
			pr_crit("IPv4: Bug in ip_route_input_slow(). Please report.\n");
		return DROP_NOT_SPECIFIED;
	}
	u32 itag = 0;
	int err = fib_source_check(skb, saddr, daddr, dscp, leg->oif, dev, st, &itag);
	if (err < 0)
		return martian_source(u32(-err));
	// The tag comes from checking this packet's source, while the slot is shared by all senders
	// using the leg, so a tagged result stays out of it.
	bool cache = res->info && !itag;
	bool ipv4 = skb->protocol == cpu_to_be16(ETH_P_IP);
	// A redirect is noted when the packet would leave by the device it came in on and the sender
	// could reach the next hop itself: the media is shared, or sender and gateway lie on one
	// prefix. Without an IPv4 gateway only the sender's address is tested.
	if (out == dev && err && ipv4 && conf_on(net, out_st, IPV4_CONF_SEND_REDIRECTS) &&
	    (conf_on(net, out_st, IPV4_CONF_SHARED_MEDIA) ||
	     on_link(out, saddr, leg->gw_family == 2 ? leg->gw : be32{})))
		ipv4_cb(skb)->flags |= IPV4_CB_DOREDIRECT;
	if (!ipv4 && out == dev && !conf_on(net, out_st, IPV4_CONF_PROXY_ARP_PVLAN))
		return DROP_ARP_PVLAN_DISABLE;
	mark_no_policy(net, skb, st);
	bool noxfrm = ipv4_conf_get(out_st, IPV4_CONF_NOXFRM);
	rtable *rt = nullptr;
	// An exception for this destination goes before the slot, whose route is shared by the leg's
	// other destinations.
	if (nh_exception *e = nh_exception_find(leg, daddr)) {
		rt = nh_exception_bind(net, e, out, 0, res->type, noxfrm, true, res->info);
		if (is_error_ptr(rt))
			return DROP_NOMEM;
	} else if (cache) {
		rt = rtable_cached_on_leg(leg, true);
	}
	// The input handler doubles as the mark of a finished route: it is set further down, so a
	// route that already has it needs no more setup and is not counted as slow.
	if (rt && rt->d.input == ip_forward_packet)
		return attach(skb, rt);
	bool fresh = !rt;
	if (fresh) {
		rt = rtable_alloc(out, 0, res->type, noxfrm);
		if (!rt)
			return DROP_NOMEM;
		if (res->info)
			rtable_take_metrics(rt, res->info);
		rt->is_input = 1;
	}
	/* A new route (or one the exception just made): forwarding, through the leg's gateway. */
	ipv4_rt_stats.in_slow_tot++;
	rt->d.input = ip_forward_packet;
	if (!rt->uses_gateway && leg->gw_family == 2 && leg->scope == RT_SCOPE_LINK) {
		rt->uses_gateway = 1;
		rt->gw_family = 2;
		rt->gw = leg->gw;
	}
	if (fresh && cache)
		(void)rtable_store_on_leg(leg, rt);
	else if (fresh)
		rtable_uncached_add(rt);
	return attach(skb, rt);
}

/* The slow path of a destination that is neither multicast nor already routed. */
u32 input_slow(skbuff *skb, be32 daddr, be32 saddr, u8 dscp, net_device *dev, ipv4_dev_state *st)
{
	net_namespace *net = dev_net(dev);
	u32 s = be32_to_cpu(saddr), d = be32_to_cpu(daddr);
	// Dropped before any check, so that a packet refused below does not keep an earlier route.
	skb_dst_drop(skb);
	if (is_multicast(s) || s == 0xffffffffu)
		return martian_source(DROP_IP_INVALID_SOURCE);
	fib_lookup_result res = {};
	// Must come before the zero source test, since a host asking for its address sends from zero
	// to 0xffffffff. res is still empty, so this route is not cached.
	if (d == 0xffffffffu || (!s && !d))
		return broadcast_input(skb, saddr, dscp, dev, st, &res, true);
	if (!s)
		return martian_source(DROP_IP_INVALID_SOURCE);
	if (!d)
		return martian_destination(DROP_IP_INVALID_DEST);
	bool localnet = conf_on(net, st, IPV4_CONF_ROUTE_LOCALNET);
	if (is_loopback_addr(d) && !localnet)
		return martian_destination(DROP_IP_LOCALNET);
	if (is_loopback_addr(s) && !localnet)
		return martian_source(DROP_IP_LOCALNET);

	ipv4_flow_key key = {};
	key.iif = dev->ifindex;
	key.mark = skb->mark;
	key.tos = dscp;
	key.daddr = daddr;
	key.saddr = saddr;
	// Reads the device's own setting alone, unlike conf_on.
	bool forwarding = ipv4_conf_get(st, IPV4_CONF_FORWARDING);
	int err = fib_namespace_lookup(net, &key, &res, FIB_LOOKUP_NOREF);
	// With forwarding on, the lookup's own error survives and later selects the ICMP code; with it
	// off, every failure becomes EHOSTUNREACH.
	if (err) {
		if (!forwarding)
			err = -EHOSTUNREACH;
		goto no_route;
	}
	if (res.type == RTN_BROADCAST) {
		if (conf_on(net, st, IPV4_CONF_BC_FORWARDING) &&
		    devinet_conf_all(net)->data[IPV4_CONF_BC_FORWARDING - 1] &&
		    ipv4_conf_get(st, IPV4_CONF_BC_FORWARDING))
			return forward_route(skb, daddr, saddr, dscp, dev, st, &res);
		// While the namespace-wide setting is on, forward_route may have put a forwarding route
		// into the same slot, and local_input would attach it unseen. Caching is therefore allowed
		// only while it is off.
		return broadcast_input(skb, saddr, dscp, dev, st, &res,
				       !devinet_conf_all(net)->data[IPV4_CONF_BC_FORWARDING - 1]);
	}
	if (res.type == RTN_LOCAL) {
		u32 itag = 0;
		int v = fib_source_check(skb, saddr, daddr, dscp, 0, dev, st, &itag);
		if (v < 0)
			return martian_source(u32(-v));
		return local_input(skb, dev, st, &res, 0, RTN_LOCAL, 0, !itag);
	}
	if (!forwarding) {
		err = -EHOSTUNREACH;
		goto no_route;
	}
	if (res.type != RTN_UNICAST)
		return martian_destination(DROP_IP_INVALID_DEST);
	return forward_route(skb, daddr, saddr, dscp, dev, st, &res);

no_route:
	// The packet still gets a route, and DROP_NONE unless memory runs out; ipv4_unreachable_input
	// does the dropping. Clearing info and leg makes local_input build an uncached route although
	// cache is true.
	ipv4_rt_stats.in_no_route++;
	res.info = nullptr;
	res.leg = nullptr;
	return local_input(skb, dev, st, &res, 0, RTN_UNREACHABLE, err, true);
}

} // namespace

extern "C" {

u32 ipv4_input_route(skbuff *skb, be32 daddr, be32 saddr, u8 dscp, net_device *dev)
{
	ipv4_dev_state *st = devinet_state_of(dev);
	if (!st)
		return DROP_NOT_SPECIFIED;
	// The lookup takes no reference (FIB_LOOKUP_NOREF), so its info and leg may be used only
	// inside this read section.
	rcu_read_lock();
	u32 reason;
	if (is_multicast(be32_to_cpu(daddr))) {
		// Only an IPv4 packet has a header to read the protocol from; others ask with 0.
		u8 protocol = skb->protocol == cpu_to_be16(ETH_P_IP) ? ip_hdr(skb)->protocol : 0;
		bool member = igmp_device_has_group(st, daddr, saddr, protocol);
		if (!member && (dev->priv_flags & IFF_L3MDEV_SLAVE_FLAG) && skb->dev != dev) {
			ipv4_dev_state *other = devinet_state_of(skb->dev);
			member = other && igmp_device_has_group(other, daddr, saddr, protocol);
		}
		skb_dst_drop(skb);
		reason =
		    member ? multicast_input(skb, daddr, saddr, dscp, dev, st) : DROP_NOT_SPECIFIED;
	} else {
		reason = input_slow(skb, daddr, saddr, dscp, dev, st);
	}
	rcu_read_unlock();
	return reason;
}

// Reuses the route of hint instead of doing a lookup. hint must already carry a route, since its
// type is read without a test. A zero source is refused here, whereas input_slow accepts it for
// broadcasts.
u32 ipv4_input_route_with_hint(skbuff *skb, be32 daddr, be32 saddr, u8 dscp, net_device *dev,
			       const skbuff *hint)
{
	ipv4_dev_state *st = devinet_state_of(dev);
	if (!st)
		return DROP_NOT_SPECIFIED;
	u32 s = be32_to_cpu(saddr);
	if (is_multicast(s) || s == 0xffffffffu || !s)
		return martian_source(DROP_IP_INVALID_SOURCE);
	if (is_loopback_addr(s) && !conf_on(dev_net(dev), st, IPV4_CONF_ROUTE_LOCALNET))
		return martian_source(DROP_IP_LOCALNET);
	auto *rt = reinterpret_cast<rtable *>(skb_dst(hint));
	if (rt->type == RTN_LOCAL) {
		u32 itag = 0;
		int v = fib_source_check(skb, saddr, daddr, dscp, 0, dev, st, &itag);
		if (v < 0)
			return martian_source(u32(-v));
	}
	// hint keeps its own reference, so this packet needs another.
	dst_hold(&rt->d);
	return attach(skb, rt);
}

// Input handler of the RTN_UNREACHABLE routes made by local_input. The packet is consumed on every
// path and the result is 0.
int ipv4_unreachable_input(skbuff *skb)
{
	net_namespace *net = dev_net(skb->dev);
	ipv4_dev_state *st = devinet_state_of(skb->dev);
	auto *rt = reinterpret_cast<rtable *>(skb_dst(skb));
	int err = rt ? rt->d.error : EHOSTUNREACH;
	u32 reason = DROP_NOT_SPECIFIED;
	if (!st) {
		sk_skb_reason_drop(nullptr, skb, reason);
		return 0;
	}
	// A device that does not forward counts and drops, but sends no ICMP answer.
	if (!ipv4_conf_get(st, IPV4_CONF_FORWARDING)) {
		if (err == EHOSTUNREACH) {
			ip_count(net, IPSTAT_INADDRERRORS);
			reason = DROP_IP_INADDRERRORS;
		} else if (err == ENETUNREACH) {
			ip_count(net, IPSTAT_INNOROUTES);
			reason = DROP_IP_INNOROUTES;
		}
		sk_skb_reason_drop(nullptr, skb, reason);
		return 0;
	}
	int code;
	switch (err) {
	case EHOSTUNREACH:
		code = ICMP_HOST_UNREACH;
		break;
	case ENETUNREACH:
		code = ICMP_NET_UNREACH;
		ip_count(net, IPSTAT_INNOROUTES);
		reason = DROP_IP_INNOROUTES;
		break;
	case EACCES:
		code = ICMP_PKT_FILTERED;
		break;
	default:
		sk_skb_reason_drop(nullptr, skb, reason);
		return 0;
	}
	/* The sender's token bucket: error_burst at most, error_cost per message. */
	inet_peer *peer = nullptr;
	// Where no peer is found, send stays true and the message is not limited.
	if (fib_net(net)->peers) {
		u32 key;
		memcpy(&key, &ip_hdr(skb)->saddr, 4);
		peer = inet_peer_get(fib_net(net)->peers, &key, 2);
	}
	bool send = true;
	if (peer) {
		unsigned long now = jiffies;
		// Each jiffy earns one token. With the defaults at HZ 1000 (burst 5000, cost 1000) a full
		// bucket pays for five messages at once; a sixth 200 jiffies later finds 200 tokens and is
		// withheld, but the 200 are kept towards the next.
		u32 tokens = peer->rate_tokens + u32(now - peer->rate_last);
		u32 burst = u32(ip_rt_error_burst()), cost = u32(ip_rt_error_cost());
		if (tokens > burst)
			tokens = burst;
		peer->rate_last = now;
		send = tokens >= cost;
		if (send)
			tokens -= cost;
		peer->rate_tokens = tokens;
		inet_peer_release(peer);
	}
	// Has to precede the drop, as the ICMP message is built from this packet.
	if (send)
		icmp_send(skb, ICMP_DEST_UNREACH, u8(code), be32{});
	sk_skb_reason_drop(nullptr, skb, reason);
	return 0;
}

// Set as output handler on the routes built by multicast_input and local_input, which serve
// receiving only; sending through one warns once and drops the packet.
int ipv4_route_output_misuse(net_namespace *, sock *, skbuff *skb)
{
	WARN_ON_ONCE(true);
	sk_skb_reason_drop(nullptr, skb, DROP_NOT_SPECIFIED);
	return 0;
}

} // extern "C"
