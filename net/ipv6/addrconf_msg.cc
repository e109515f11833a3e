/*
 * IPv6 address messages: the fill of one address, the notification on
 * the address group, the requests that add, change, delete and get an
 * address, the unicast, multicast and anycast dumps for family 10, and
 * the address ioctls of IPv6 sockets.
 */
#include <norva/addrconf.h>
#include <norva/bug.h>
#include <norva/capability.h>
#include <norva/err.h>
#include <norva/errno.h>
#include <norva/jiffies.h>
#include <norva/kernel.h>
#include <norva/net.h>
#include <norva/net_namespace.h>
#include <norva/netdevice.h>
#include <norva/netlink.h>
#include <norva/netlink_socket.h>
#include <norva/rtnetlink.h>
#include <norva/skbuff.h>
#include <norva/string.h>
#include <norva/user_copy.h>

#include "addrconf_internal.h"

namespace
{

// The largest message addrconf_fill_ifaddr builds: 16 bytes of netlink header, 8 of ifaddr_msg, 20
// each for IFA_LOCAL, IFA_ADDRESS and IFA_CACHEINFO, and 8 each for IFA_RT_PRIORITY, IFA_FLAGS and
// IFA_PROTO, 108 in all. An attribute added to the fill must be added here too, or the fill can
// run out of room.
constexpr u32 ADDR_MSG_MAX = 108;

struct addr_policy_table {
	netlink_attr_policy entry[IFA_MAX + 1];
};
// Indexed by attribute type, so the array needs IFA_MAX + 1 entries. Types not listed keep the
// zeroed entry.
constexpr addr_policy_table addr_policy = [] {
	addr_policy_table t{};
	t.entry[IFA_ADDRESS] = {.kind = NLA_UNSPEC, .len = 16};
	t.entry[IFA_LOCAL] = {.kind = NLA_UNSPEC, .len = 16};
	t.entry[IFA_CACHEINFO] = {.kind = NLA_UNSPEC, .len = sizeof(ifaddr_cacheinfo)};
	t.entry[IFA_FLAGS] = {.kind = NLA_U32};
	t.entry[IFA_RT_PRIORITY] = {.kind = NLA_U32};
	t.entry[IFA_TARGET_NETNSID] = {.kind = NLA_S32};
	t.entry[IFA_PROTO] = {.kind = NLA_U8};
	return t;
}();

// Tests the bits in a fixed order and takes the first match, so a scope with both the loopback and
// link-local bits gives 254. A scope with none of the three gives 0.
u8 message_scope(u16 scope)
{
	if (scope & IPV6_ADDR_LOOPBACK)
		return 254;
	if (scope & IPV6_ADDR_LINKLOCAL)
		return 253;
	if (scope & IPV6_ADDR_SITELOCAL)
		return 200;
	return 0;
}

/* Dumps keep args[0]: the device position; args[1]: the entry index within it. */
constexpr u16 ARPHRD_SIT = 776;
// Serves twice: as the request type in addr_handlers and, through dump_addresses and fill_group,
// as the type of the messages the anycast dump returns.
constexpr u16 RTM_GETANYCAST = 62;
/* The flags a request may set, and those a change clears first. */
constexpr u32 REQUEST_FLAGS = IFA_F_NODAD | IFA_F_HOMEADDRESS | IFA_F_MANAGETEMPADDR |
			      IFA_F_NOPREFIXROUTE | IFA_F_MCAUTOJOIN | IFA_F_OPTIMISTIC;
// IFA_F_PERMANENT and IFA_F_DEPRECATED are here but not in REQUEST_FLAGS, as addrconf_rtm_newaddr
// derives them from the lifetimes. IFA_F_MCAUTOJOIN is the reverse: a change can set it, but
// leaving it out of a change does not clear it.
constexpr u32 MODIFY_CLEARS = IFA_F_DEPRECATED | IFA_F_PERMANENT | IFA_F_NODAD | IFA_F_HOMEADDRESS |
			      IFA_F_MANAGETEMPADDR | IFA_F_NOPREFIXROUTE;

// Gives the attribute's value, or absent when the request did not carry it. The callers rely on
// this for optional attributes.
u32 attr_u32(const netlink_attr *a, u32 absent)
{
	if (!a)
		return absent;
	u32 v;
	memcpy(&v, nla_data(a), 4);
	return v;
}

// Callers test for INFINITY_LIFE_TIME first; passing it here would turn an endless lifetime into a
// long finite one.
u32 cap_lifetime(u32 seconds)
{
	return seconds > ADDRCONF_LIFETIME_CAP ? ADDRCONF_LIFETIME_CAP : seconds;
}

/* The header and attributes of an address request. */
int parse_request(const netlink_msg_header *h, const netlink_attr **tb, ifaddr_msg **m,
		  netlink_extack_record *ack)
{
	// Must come before the subtraction below: the lengths are unsigned, and a shorter message
	// would wrap to a huge attribute length. On success *m and the entries of tb point into the
	// request, so they live only as long as its buffer.
	if (h->len < NLMSG_HDRLEN + sizeof(ifaddr_msg))
		return -EINVAL;
	*m = static_cast<ifaddr_msg *>(nlmsg_data(h));
	return __nla_parse(tb, IFA_MAX, reinterpret_cast<const netlink_attr *>(*m + 1),
			   int(h->len - NLMSG_HDRLEN - sizeof(ifaddr_msg)), addr_policy.entry,
			   NL_VALIDATE_LIBERAL, ack);
}

/* The address (IFA_LOCAL before IFA_ADDRESS) and the peer when IFA_ADDRESS differs. */
const in6_addr *addrconf_extract_addr(const netlink_attr *addr, const netlink_attr *local,
				      const in6_addr **peer)
{
	// With IFA_ADDRESS alone, that is the address and there is no peer. With both and different
	// values, IFA_LOCAL is the address and IFA_ADDRESS the peer. *peer is written only in that
	// last case, so callers set it to null first. Null comes back when neither attribute is
	// present.
	const in6_addr *a = addr ? static_cast<const in6_addr *>(nla_data(addr)) : nullptr;
	if (local) {
		const auto *l = static_cast<const in6_addr *>(nla_data(local));
		if (a && !ipv6_addr_equal(a, l))
			*peer = a;
		a = l;
	}
	return a;
}

/* Changes the prefix route of prefix/plen to metric and expiry (clock ticks from now):
 * -ENOENT when absent. */
int addrconf_route_prefix_modify(ipv6_ifaddr *ifa, const in6_addr *prefix, int plen, u32 metric,
				 unsigned long expires, u32 route_flags)
{
	net_device *dev = ifa->devstate->dev;
	fib6_route_info *r = addrconf_route_prefix_find(prefix, plen, dev, 0, RTF_DEFAULT, true);
	if (!r)
		return -ENOENT;
	// Metric 0 means the default of 256, so a route already at 256 is updated in place rather than
	// moved.
	u32 want = metric ? metric : 256;
	if (r->metric != want) {
		/* A new metric moves the route: it is inserted again. */
		(void)rt6_route_delete(dev_net(dev), r, false);
		fib6_route_info_put(r);
		return addrconf_route_prefix_add(prefix, plen, want, dev, expires, route_flags,
						 GFP_KERNEL);
	}
	if (route_flags & RTF_EXPIRES) {
		// expires counts hundredths of a second: a lifetime of 3600 s arrives as 360000, and times
		// HZ / 100 becomes 3600 * HZ jiffies.
		r->expires = jiffies + expires * (HZ / 100);
		r->flags |= RTF_EXPIRES;
		fib6_gc_list_add(r);
	} else if (r->flags & RTF_EXPIRES) {
		// A route that becomes permanent must lose the flag, the time and its place on the gc list
		// together, mirroring the three steps above.
		r->flags &= ~RTF_EXPIRES;
		r->expires = 0;
		fib6_gc_list_del(r);
	}
	fib6_route_info_put(r);
	return 0;
}

// Changes an existing address in place: checks, then the fields under ifa->lock, then the
// notification, the prefix routes and the temporary addresses. The caller holds the RTNL and a
// reference on ifa. Failures of the route steps are not reported; once the first check has passed
// the result is 0.
int addrconf_addr_modify(net_namespace *net, ipv6_ifaddr *ifa, const ipv6_ifaddr_config *req,
			 unsigned long expires, u32 route_flags)
{
	ASSERT_RTNL();
	ipv6_dev_state *idev = ifa->devstate;
	u32 flags = req->flags;
	// Only a /64 that is not itself temporary may manage temporary addresses. Nothing has been
	// changed yet, so this return needs no undo.
	if ((flags & IFA_F_MANAGETEMPADDR) &&
	    ((ifa->flags & IFA_F_TEMPORARY) || ifa->prefix_length != 64))
		return -EINVAL;
	// The optimistic flag has a meaning only while detection is still running, so it is dropped
	// once the address is no longer tentative or has failed detection.
	if (!(ifa->flags & IFA_F_TENTATIVE) || (ifa->flags & IFA_F_DADFAILED))
		flags &= ~IFA_F_OPTIMISTIC;
	bool new_peer = false;
	// The old peer's route is cleaned up while ifa->peer still holds the old value. A request
	// without a peer leaves the present one as it is.
	if (req->peer && !ipv6_addr_equal(req->peer, &ifa->peer)) {
		if (!ipv6_addr_any(&ifa->peer))
			addrconf_route_prefix_cleanup(ifa, 0, true, true);
		new_peer = true;
	}
	spin_lock_bh(&ifa->lock);
	// Both facts must be read before the flags are overwritten below; the route and temporary
	// address steps further down compare the old state with the new.
	bool was_managing = ifa->flags & IFA_F_MANAGETEMPADDR;
	bool kept_route = (ifa->flags & IFA_F_PERMANENT) && !(ifa->flags & IFA_F_NOPREFIXROUTE);
	// Flags outside MODIFY_CLEARS, such as IFA_F_TENTATIVE and IFA_F_TEMPORARY, survive the
	// change.
	ifa->flags = (ifa->flags & ~MODIFY_CLEARS) | flags;
	// Lifetimes are counted from this moment, so it must be set together with them;
	// addrconf_fill_ifaddr subtracts the time passed since then.
	ifa->refreshed_at = addrconf_now();
	ifa->valid_life = req->valid_life;
	ifa->preferred_life = req->preferred_life;
	ifa->origin = req->origin;
	// Metric 0 in the request keeps the present metric. A different one is stored before the route
	// steps, where addrconf_route_prefix_modify then moves the route to it.
	if (req->route_metric && req->route_metric != ifa->route_metric)
		ifa->route_metric = req->route_metric;
	if (new_peer)
		ifa->peer = *req->peer;
	spin_unlock_bh(&ifa->lock);
	// A tentative address is not announced here, because the completion of detection does that.
	if (!(ifa->flags & IFA_F_TENTATIVE))
		ipv6_ifaddr_notify(RTM_NEWADDR, ifa);

	if (flags & IFA_F_NOPREFIXROUTE) {
		// The address had a prefix route and now asks for none. Its fate is decided under the
		// device lock, and the cleanup runs after the lock is released, with until as the time for
		// a route that is kept for a while.
		if (kept_route) {
			unsigned long until = 0;
			spin_lock_bh(&idev->lock);
			prefix_route_fate fate = addrconf_route_prefix_check(ifa, &until);
			spin_unlock_bh(&idev->lock);
			if (fate != prefix_route_fate::nop)
				addrconf_route_prefix_cleanup(
				    ifa, until, fate == prefix_route_fate::del, false);
		}
	} else {
		// Starting at -ENOENT sends an address that had no route of its own straight to the add
		// below. The add also runs when the modify finds the route gone; other errors are dropped.
		int err = -ENOENT;
		if (kept_route)
			err = addrconf_route_prefix_modify(ifa, &ifa->addr, int(ifa->prefix_length),
							   ifa->route_metric, expires, route_flags);
		if (err == -ENOENT)
			(void)addrconf_route_prefix_add(&ifa->addr, int(ifa->prefix_length),
							ifa->route_metric, idev->dev, expires,
							route_flags, GFP_KERNEL);
		// The peer has its own /128 route. After a change of peer no route for the new one is
		// expected yet, so the modify is skipped and the route is added.
		if (!ipv6_addr_any(&ifa->peer)) {
			err = -ENOENT;
			if (kept_route && !new_peer)
				err = addrconf_route_prefix_modify(
				    ifa, &ifa->peer, 128, ifa->route_metric, expires, route_flags);
			if (err == -ENOENT)
				(void)addrconf_route_prefix_add(&ifa->peer, 128, ifa->route_metric,
								idev->dev, expires, route_flags,
								GFP_KERNEL);
		}
	}
	// Dropping the flag removes the temporary addresses made from this one. While it is set they
	// are refreshed with the new lifetimes, and !was_managing tells the refresh that the flag has
	// just been turned on.
	if (was_managing && !(ifa->flags & IFA_F_MANAGETEMPADDR))
		addrconf_temp_delete_all(idev, ifa);
	else if (ifa->flags & IFA_F_MANAGETEMPADDR)
		addrconf_temp_refresh(idev, ifa, req->valid_life, req->preferred_life,
				      !was_managing, addrconf_now());
	addrconf_lifetime_check(net);
	return 0;
}

// Adds an address, or changes it when it exists and the request allows that. The lifetimes are
// turned into flags, an expiry and route flags before the RTNL is taken, so a malformed request
// fails without the lock.
int addrconf_rtm_newaddr(skbuff *skb, netlink_msg_header *h, netlink_extack_record *ack)
{
	const netlink_attr *tb[IFA_MAX + 1];
	ifaddr_msg *m;
	TRY(parse_request(h, tb, &m, ack));
	const in6_addr *peer = nullptr;
	const in6_addr *addr = addrconf_extract_addr(tb[IFA_ADDRESS], tb[IFA_LOCAL], &peer);
	if (!addr)
		return -EINVAL;
	ipv6_ifaddr_config req = {};
	req.addr = addr;
	req.peer = peer;
	req.prefix_length = m->prefixlen;
	req.route_metric = attr_u32(tb[IFA_RT_PRIORITY], 0);
	req.origin = tb[IFA_PROTO] ? *static_cast<const u8 *>(nla_data(tb[IFA_PROTO])) : 0;
	// IFA_FLAGS wins over the header, whose flags field holds only the low eight bits. The mask
	// drops state flags that a request must not set, such as IFA_F_TENTATIVE.
	req.flags = attr_u32(tb[IFA_FLAGS], m->flags) & REQUEST_FLAGS;
	req.valid_life = req.preferred_life = INFINITY_LIFE_TIME;
	unsigned long expires = 0;
	u32 route_flags = 0;
	if (tb[IFA_CACHEINFO]) {
		ifaddr_cacheinfo ci;
		memcpy(&ci, nla_data(tb[IFA_CACHEINFO]), sizeof(ci));
		// A valid lifetime of 0 is refused, as is a preferred one longer than the valid one. For
		// example, preferred 1800 with valid 3600 passes, and the reverse gives -EINVAL. Without
		// IFA_CACHEINFO both stay infinite.
		if (!ci.valid || ci.preferred > ci.valid) {
			netlink_extack_set_message(ack, "ipv6: address lifetime invalid");
			return -EINVAL;
		}
		req.valid_life = ci.valid;
		req.preferred_life = ci.preferred;
	}
	if (req.valid_life == INFINITY_LIFE_TIME) {
		/* An address without an end is permanent (as the ioctl's are). */
		req.flags |= IFA_F_PERMANENT;
	} else {
		req.valid_life = cap_lifetime(req.valid_life);
		// Hundredths of a second, the unit addrconf_route_prefix_modify expects: 3600 s gives
		// 360000. For a permanent address expires and route_flags both stay 0, which makes the
		// route permanent too.
		expires = (unsigned long)req.valid_life * 100; /* clock ticks */
		route_flags = RTF_EXPIRES;
	}
	if (req.preferred_life != INFINITY_LIFE_TIME) {
		req.preferred_life = cap_lifetime(req.preferred_life);
		// A preferred lifetime of 0 is allowed and means that the address is valid but deprecated
		// from the start.
		if (!req.preferred_life)
			req.flags |= IFA_F_DEPRECATED;
	}
	net_namespace *net = sock_net(skb->sk);
	rtnl_lock();
	int err;
	net_device *dev = __dev_get_by_index(net, m->index);
	if (!dev) {
		netlink_extack_set_message(ack, "ipv6: Unable to find the interface");
		err = -ENODEV;
	} else if (ipv6_dev_state *idev = addrconf_dev_prepare(dev); is_error_ptr(idev)) {
		err = int(ptr_error(idev));
	} else {
		/* Optimistic detection is not offered. */
		req.flags &= ~IFA_F_OPTIMISTIC;
		// The lookup returns a reference, which is dropped after the change or the refusal below.
		ipv6_ifaddr *ifa = ipv6_ifaddr_lookup(net, addr, dev, true);
		if (!ifa) {
			err = addrconf_addr_add(net, dev, &req, expires, route_flags, ack);
		} else {
			// Changing an existing address needs NLM_F_REPLACE without NLM_F_EXCL. With neither
			// flag, or with both, the answer is -EEXIST.
			if ((h->nlmsg_flags & NLM_F_EXCL) || !(h->nlmsg_flags & NLM_F_REPLACE)) {
				netlink_extack_set_message(ack, "ipv6: address already assigned");
				err = -EEXIST;
			} else {
				err = addrconf_addr_modify(net, ifa, &req, expires, route_flags);
			}
			ipv6_ifaddr_put(ifa);
		}
	}
	rtnl_unlock();
	return err;
}

// Only the address, the prefix length and the interface index select what is deleted; a peer in
// the request is parsed but not compared. The handler is registered as unlocked, so it takes the
// RTNL that addrconf_addr_delete asserts.
int addrconf_rtm_deladdr(skbuff *skb, netlink_msg_header *h, netlink_extack_record *ack)
{
	const netlink_attr *tb[IFA_MAX + 1];
	ifaddr_msg *m;
	TRY(parse_request(h, tb, &m, ack));
	const in6_addr *peer = nullptr;
	const in6_addr *addr = addrconf_extract_addr(tb[IFA_ADDRESS], tb[IFA_LOCAL], &peer);
	if (!addr)
		return -EINVAL;
	rtnl_lock();
	int err = addrconf_addr_delete(sock_net(skb->sk), m->index, addr, m->prefixlen, ack);
	rtnl_unlock();
	return err;
}

// Answers with one RTM_NEWADDR message for the address asked for. A strict requester must leave
// the other header fields zero and may send only the three attributes accepted below; other
// requesters go through the liberal parse_request.
int addrconf_rtm_getaddr(skbuff *skb, netlink_msg_header *h, netlink_extack_record *ack)
{
	const netlink_attr *tb[IFA_MAX + 1];
	ifaddr_msg *m;
	bool strict = netlink_requester_strict_check(skb);
	if (strict) {
		if (h->len < NLMSG_HDRLEN + sizeof(ifaddr_msg)) {
			netlink_extack_set_message(ack,
						   "ipv6: Invalid header for get address request");
			return -EINVAL;
		}
		m = static_cast<ifaddr_msg *>(nlmsg_data(h));
		if (m->prefixlen || m->flags || m->scope) {
			netlink_extack_set_message(
			    ack, "ipv6: Invalid values in header for get address request");
			return -EINVAL;
		}
		TRY(__nla_parse(tb, IFA_MAX, reinterpret_cast<const netlink_attr *>(m + 1),
				int(h->len - NLMSG_HDRLEN - sizeof(*m)), addr_policy.entry,
				NL_VALIDATE_STRICT, ack));
		// IFA_TARGET_NETNSID passes this loop so that the check after it can refuse it with its
		// own message, for strict and liberal requests alike.
		for (int i = 0; i <= IFA_MAX; i++) {
			if (tb[i] && i != IFA_ADDRESS && i != IFA_LOCAL &&
			    i != IFA_TARGET_NETNSID) {
				netlink_extack_set_message(
				    ack, "ipv6: Unsupported attribute in get address request");
				return -EINVAL;
			}
		}
	} else {
		TRY(parse_request(h, tb, &m, ack));
	}
	if (tb[IFA_TARGET_NETNSID]) {
		/* Requests about another namespace are not offered yet. */
		netlink_extack_set_message(ack, "ipv6: Invalid target network namespace id");
		return -EINVAL;
	}
	const in6_addr *peer = nullptr;
	const in6_addr *addr = addrconf_extract_addr(tb[IFA_ADDRESS], tb[IFA_LOCAL], &peer);
	if (!addr)
		return -EINVAL;
	net_namespace *net = sock_net(skb->sk);
	net_device *dev = nullptr;
	// Index 0 leaves dev null and the lookup is not tied to one interface. Otherwise the device is
	// held until the dev_put at the end, so the paths after this point must not return early.
	if (m->index) {
		dev = dev_get_by_index(net, m->index);
		if (!dev)
			return -ENODEV;
	}
	int err;
	ipv6_ifaddr *ifa = ipv6_ifaddr_lookup(net, addr, dev, true);
	if (!ifa) {
		err = -EADDRNOTAVAIL;
	} else {
		skbuff *reply = __alloc_skb(ADDR_MSG_MAX + 64, GFP_KERNEL);
		if (!reply) {
			err = -ENOBUFS;
		} else if ((err = addrconf_fill_ifaddr(reply, ifa, netlink_meta(skb)->portid,
						       h->seq, RTM_NEWADDR, 0))) {
			// The buffer is sized from ADDR_MSG_MAX, so -EMSGSIZE here means that constant no
			// longer matches the fill.
			WARN_ON(err == -EMSGSIZE);
			skb_free_now(reply);
		} else {
			err = rtnl_send_unicast(reply, net, netlink_meta(skb)->portid);
		}
		ipv6_ifaddr_put(ifa);
	}
	if (dev)
		dev_put(dev);
	return err;
}

/* One multicast group or anycast address as a message of type event. */
int fill_group(skbuff *skb, const ipv6_group_entry *g, int ifindex, u32 portid, u32 seq, int event,
	       u16 flags)
{
	// Shared by the multicast and anycast dumps. The result is 0 or -EMSGSIZE, never 1, which
	// dump_addresses uses for the end of a device's entries.
	netlink_msg_header *h =
	    netlink_msg_header_put(skb, portid, seq, u16(event), sizeof(ifaddr_msg), flags);
	if (!h)
		return -EMSGSIZE;
	// A multicast address carries its scope in its own bits, so the type is first passed through
	// ipv6_addr_scope_bits; for anycast the type is tested directly. Only site scope is told
	// apart, and the rest are reported as 0.
	bool site;
	if (event == RTM_GETMULTICAST)
		site = ipv6_addr_scope_bits(__ipv6_addr_type(&g->addr)) & IPV6_ADDR_SITELOCAL;
	else
		site = __ipv6_addr_type(&g->addr) & IPV6_ADDR_SITELOCAL;
	auto *m = static_cast<ifaddr_msg *>(nlmsg_data(h));
	*m = {10, 128, u8(IFA_F_PERMANENT), u8(site ? 200 : 0), ifindex};
	ifaddr_cacheinfo ci;
	ci.preferred = ci.valid = INFINITY_LIFE_TIME;
	ci.created = ci.updated = addrconf_stamp_centiseconds(g->created_at);
	if (nla_put(skb, event == RTM_GETMULTICAST ? IFA_MULTICAST : IFA_ANYCAST, 16, &g->addr) ||
	    nla_put(skb, IFA_CACHEINFO, sizeof(ci), &ci)) {
		// Takes the half-built message back out, so a dump can send the buffer with the complete
		// messages before it.
		netlink_msg_cancel(skb, h);
		return -EMSGSIZE;
	}
	netlink_msg_end(skb, h);
	return 0;
}

/* The common part of the three dumps: the checks of a strict request and the walk. */
int dump_addresses(skbuff *skb, netlink_dump_state *st, int kind)
{
	const netlink_msg_header *req = st->nlh;
	netlink_extack_record *ack = st->extack;
	net_namespace *net = sock_net(skb->sk);
	u16 flags = NLM_F_MULTI;
	int filter_index = 0;
	if (st->strict_check) {
		if (req->len < NLMSG_HDRLEN + sizeof(ifaddr_msg)) {
			netlink_extack_set_message(ack,
						   "ipv6: Invalid header for address dump request");
			return -EINVAL;
		}
		auto *m = static_cast<ifaddr_msg *>(nlmsg_data(req));
		if (m->prefixlen || m->flags || m->scope) {
			netlink_extack_set_message(
			    ack, "ipv6: Invalid values in header for address dump request");
			return -EINVAL;
		}
		// In a strict dump no attribute is accepted; IFA_TARGET_NETNSID merely gets a different
		// message.
		const netlink_attr *tb[IFA_MAX + 1];
		TRY(__nla_parse(tb, IFA_MAX, reinterpret_cast<const netlink_attr *>(m + 1),
				int(req->len - NLMSG_HDRLEN - sizeof(*m)), addr_policy.entry,
				NL_VALIDATE_STRICT, ack));
		for (int i = 0; i <= IFA_MAX; i++) {
			if (!tb[i])
				continue;
			if (i != IFA_TARGET_NETNSID) {
				netlink_extack_set_message(
				    ack, "ipv6: Unsupported attribute in dump request");
				return -EINVAL;
			}
			/* Dumps of another namespace are not offered yet. */
			netlink_extack_set_message(ack,
						   "ipv6: Invalid target network namespace id");
			return -EINVAL;
		}
		filter_index = m->index;
		if (filter_index) {
			flags |= 0x20;
			st->answer_flags |= 0x20;
		}
	}
	// References into the dump state, so assigning to them stores the position for the next call.
	long &dev_at = st->args[0], &addr_at = st->args[1];
	u32 seq =
	    __atomic_load_n(&addrconf_net(net)->addr_gen, __ATOMIC_RELAXED) + net->dev_base_seq;
	// A seq of 0 is replaced because the test on prev_seq below takes 0 to mean that no message
	// has been written yet.
	st->seq = seq ? seq : 0x80000000u;
	u32 portid = netlink_meta(st->skb)->portid;
	long d = 0;
	for (list_head *p = net->dev_list.next; p != &net->dev_list; p = p->next, d++) {
		net_device *dev = list_entry(p, net_device, dev_list);
		// Devices finished by earlier calls are skipped by position. Skipped devices still count
		// in d, so the position holds with or without a filter.
		if (d < dev_at || (filter_index && dev->ifindex != filter_index))
			continue;
		ipv6_dev_state *idev = ipv6_dev_state_of(dev);
		if (idev) {
			// There is no bound here: the loop ends when err is 1, meaning no entry i exists, or
			// returns when the buffer is full.
			for (long i = addr_at;; i++) {
				u16 f = flags;
				// Marks the first message written after the state changed between two calls.
				// prev_seq is brought up to date after each message, so the following ones are not
				// marked.
				if (st->prev_seq && st->prev_seq != st->seq)
					f |= NLM_F_DUMP_INTR;
				int err;
				if (kind == RTM_NEWADDR) {
					ipv6_ifaddr *ifa = nullptr;
					long n = 0;
					// The lock covers both the search for entry i and the fill, so the address
					// cannot leave the list in between.
					spin_lock_bh(&idev->lock);
					list_head *q;
					list_for_each(q, &idev->address_list)
					{
						if (n++ == i) {
							ifa = list_entry(q, ipv6_ifaddr, dev_link);
							break;
						}
					}
					err = ifa ? addrconf_fill_ifaddr(skb, ifa, portid, req->seq,
									 RTM_NEWADDR, f)
						  : 1;
					spin_unlock_bh(&idev->lock);
				} else {
					ipv6_group_entry g;
					if (!ipv6_dev_group_at(idev, kind == RTM_GETANYCAST, i, &g))
						err = 1;
					else
						err = fill_group(skb, &g, dev->ifindex, portid,
								 req->seq, kind, f);
				}
				if (err == 1)
					break;
				if (err) {
					// Entry i did not fit and is tried again in the next call. Stopping at device
					// 2, entry 5 stores 2 and 5, and the next call starts right there. If the
					// buffer holds no message at all, the error is returned instead, since a retry
					// would not get further.
					dev_at = d;
					addr_at = i;
					return skb->len ? int(skb->len) : err;
				}
				st->prev_seq = st->seq;
			}
		}
		// The entry index belongs to one device only; without the reset the next device would
		// start in the middle of its list.
		addr_at = 0;
		dev_at = d + 1;
	}
	return int(skb->len);
}

int addrconf_dump_unicast(skbuff *skb, netlink_dump_state *st)
{
	return dump_addresses(skb, st, RTM_NEWADDR);
}

int addrconf_dump_multicast(skbuff *skb, netlink_dump_state *st)
{
	return dump_addresses(skb, st, RTM_GETMULTICAST);
}

int addrconf_dump_anycast(skbuff *skb, netlink_dump_state *st)
{
	return dump_addresses(skb, st, RTM_GETANYCAST);
}

/* The argument of the address ioctls (24 bytes). */
struct addr_ioctl_request {
	in6_addr addr;
	u32 prefix_length;
	s32 ifindex;
};
static_assert(sizeof(addr_ioctl_request) == 24);

bool net_admin(net_namespace *net)
{
	return ns_capable(net->user_ns, CAP_NET_ADMIN);
}

// The unlocked flags mean that handlers run without the RTNL: the add and delete handlers take it
// themselves. The multicast and anycast entries offer only a dump.
constexpr rtnl_msg_handler_entry addr_handlers[] = {
    {nullptr, 10, RTM_NEWADDR, addrconf_rtm_newaddr, nullptr, RTNL_FLAG_DOIT_UNLOCKED},
    {nullptr, 10, RTM_DELADDR, addrconf_rtm_deladdr, nullptr, RTNL_FLAG_DOIT_UNLOCKED},
    {nullptr, 10, RTM_GETADDR, addrconf_rtm_getaddr, addrconf_dump_unicast,
     RTNL_FLAG_DOIT_UNLOCKED | RTNL_FLAG_DUMP_UNLOCKED | RTNL_FLAG_DUMP_SPLIT_NLM_DONE},
    {nullptr, 10, RTM_GETMULTICAST, nullptr, addrconf_dump_multicast, RTNL_FLAG_DUMP_UNLOCKED},
    {nullptr, 10, RTM_GETANYCAST, nullptr, addrconf_dump_anycast, RTNL_FLAG_DUMP_UNLOCKED},
};

} // namespace

extern "C" {

u32 addrconf_stamp_centiseconds(u32 stamp)
{
	/* Hundredths of a second since boot; the tick count started 300 s before zero. */
	return u32((u32(stamp) * 100u + 30000000u) / 1000u);
}

// Writes one complete message or none. Requests, notifications and the unicast dump share it, so a
// new attribute shows up in all three and must be counted in ADDR_MSG_MAX.
int addrconf_fill_ifaddr(skbuff *skb, const ipv6_ifaddr *ifa, u32 portid, u32 seq, int event,
			 u16 flags)
{
	netlink_msg_header *h =
	    netlink_msg_header_put(skb, portid, seq, u16(event), sizeof(ifaddr_msg), flags);
	if (!h)
		return -EMSGSIZE;
	// The header has one byte for the flags, so only the low eight bits fit; IFA_FLAGS below
	// carries the full value.
	auto *m = static_cast<ifaddr_msg *>(nlmsg_data(h));
	*m = {10, u8(ifa->prefix_length), u8(ifa->flags), message_scope(ifa->scope),
	      ifa->devstate->dev->ifindex};
	ifaddr_cacheinfo ci;
	if ((ifa->flags & IFA_F_PERMANENT) && ifa->preferred_life == INFINITY_LIFE_TIME) {
		ci.preferred = ci.valid = INFINITY_LIFE_TIME;
	} else {
		ci.preferred = ifa->preferred_life;
		ci.valid = ifa->valid_life;
		if (ci.preferred != INFINITY_LIFE_TIME) {
			// Reports what is left, not what was set. With preferred 1800 and valid 3600,
			// refreshed 600 s ago, the message says 1200 and 3000. A lifetime already used up
			// stops at 0 instead of wrapping, and an infinite valid lifetime is not reduced.
			u32 t = (addrconf_now() - ifa->refreshed_at) / HZ;
			ci.preferred = ci.preferred > t ? ci.preferred - t : 0;
			if (ci.valid != INFINITY_LIFE_TIME)
				ci.valid = ci.valid > t ? ci.valid - t : 0;
		}
	}
	ci.created = addrconf_stamp_centiseconds(ifa->created_at);
	ci.updated = addrconf_stamp_centiseconds(ifa->refreshed_at);
	bool peer = !ipv6_addr_any(&ifa->peer);
	// With a peer, IFA_LOCAL is the address and IFA_ADDRESS the peer; without one, IFA_ADDRESS is
	// the address. This is the same convention addrconf_extract_addr reads. Metric and origin are
	// left out when 0.
	if ((peer && (nla_put(skb, IFA_LOCAL, 16, &ifa->addr) ||
		      nla_put(skb, IFA_ADDRESS, 16, &ifa->peer))) ||
	    (!peer && nla_put(skb, IFA_ADDRESS, 16, &ifa->addr)) ||
	    (ifa->route_metric && nla_put_u32(skb, IFA_RT_PRIORITY, ifa->route_metric)) ||
	    nla_put(skb, IFA_CACHEINFO, sizeof(ci), &ci) ||
	    nla_put_u32(skb, IFA_FLAGS, ifa->flags) ||
	    (ifa->origin && nla_put_u8(skb, IFA_PROTO, ifa->origin))) {
		netlink_msg_cancel(skb, h);
		return -EMSGSIZE;
	}
	netlink_msg_end(skb, h);
	return 0;
}

// Allocates without sleeping. The caller gets no result, so a failed allocation or fill is
// reported to the listeners of the group as an error, which tells them that they missed a message.
void addrconf_ifaddr_message(int event, ipv6_ifaddr *ifa)
{
	net_namespace *net = dev_net(ifa->devstate->dev);
	skbuff *skb = __alloc_skb(ADDR_MSG_MAX + 64, GFP_ATOMIC);
	if (!skb) {
		rtnl_report_group_error(net, RTNLGRP_IPV6_IFADDR, -ENOBUFS);
		return;
	}
	if (addrconf_fill_ifaddr(skb, ifa, 0, 0, event, 0)) {
		WARN_ON(true);
		skb_free_now(skb);
		rtnl_report_group_error(net, RTNLGRP_IPV6_IFADDR, -EMSGSIZE);
		return;
	}
	(void)rtnl_send_notification(skb, net, 0, RTNLGRP_IPV6_IFADDR, nullptr, GFP_ATOMIC);
}

// Shared by the netlink request and the ioctl, with the RTNL held by both. ack may be null, as it
// is from the ioctl. req->scope is an output of this function, so callers leave it unset.
int addrconf_addr_add(net_namespace *net, net_device *dev, ipv6_ifaddr_config *req,
		      unsigned long expires, u32 route_flags, netlink_extack_record *ack)
{
	ASSERT_RTNL();
	if (req->prefix_length > 128) {
		netlink_extack_set_message(ack, "ipv6: Invalid prefix length");
		return -EINVAL;
	}
	if ((req->flags & IFA_F_MANAGETEMPADDR) && req->prefix_length != 64) {
		netlink_extack_set_message(
		    ack, "ipv6: address with \"mngtmpaddr\" flag must have a prefix length of 64");
		return -EINVAL;
	}
	ipv6_dev_state *idev = addrconf_dev_prepare(dev);
	if (is_error_ptr(idev)) {
		netlink_extack_set_message(ack, "ipv6: IPv6 is disabled on this device");
		return int(ptr_error(idev));
	}
	bool joined = false;
	// The group is joined before the address exists, so a failed join leaves nothing to remove.
	// joined records that a failed create has to leave the group again.
	if ((req->flags & IFA_F_MCAUTOJOIN) && ipv6_addr_is_multicast(req->addr)) {
		int err = ipv6_mc_autojoin(net, dev->ifindex, req->addr, true);
		if (err) {
			netlink_extack_set_message(ack, "ipv6: Multicast auto join failed");
			return err;
		}
		joined = true;
	}
	req->scope = ipv6_addr_scope_bits(__ipv6_addr_type(req->addr));
	ipv6_ifaddr *ifa = ipv6_ifaddr_create(idev, req, true, ack);
	if (is_error_ptr(ifa)) {
		if (joined)
			(void)ipv6_mc_autojoin(net, dev->ifindex, req->addr, false);
		return int(ptr_error(ifa));
	}
	// A failure to add the route is ignored and the address stays.
	if (!(req->flags & IFA_F_NOPREFIXROUTE))
		(void)addrconf_route_prefix_add(&ifa->addr, int(ifa->prefix_length),
						ifa->route_metric, dev, expires, route_flags,
						GFP_KERNEL);
	/* Without detection the address is ready now; otherwise completion announces it. */
	if (!(req->flags & (IFA_F_NODAD | IFA_F_OPTIMISTIC)))
		ipv6_ifaddr_notify(RTM_NEWADDR, ifa);
	addrconf_dad_start(ifa);
	if (req->flags & IFA_F_MANAGETEMPADDR)
		addrconf_temp_refresh(idev, ifa, req->valid_life, req->preferred_life, true,
				      addrconf_now());
	// Drops the reference from the create, so ifa must not be used after this line.
	ipv6_ifaddr_put(ifa);
	addrconf_lifetime_check(net);
	return 0;
}

// Deletes the address that matches both addr and plen on the interface: one stored with /64 is not
// found by a request with 128 and gives -EADDRNOTAVAIL.
int addrconf_addr_delete(net_namespace *net, int ifindex, const in6_addr *addr, u32 plen,
			 netlink_extack_record *ack)
{
	ASSERT_RTNL();
	/* Every caller, not only the ioctl, changes the host's addresses: administrators only. */
	if (!net_admin(net))
		return -EPERM;
	if (plen > 128) {
		netlink_extack_set_message(ack, "ipv6: Invalid prefix length");
		return -EINVAL;
	}
	net_device *dev = __dev_get_by_index(net, ifindex);
	if (!dev) {
		netlink_extack_set_message(ack, "ipv6: Unable to find the interface");
		return -ENODEV;
	}
	ipv6_dev_state *idev = ipv6_dev_state_of(dev);
	if (!idev) {
		netlink_extack_set_message(ack, "ipv6: IPv6 is disabled on this device");
		return -ENXIO;
	}
	ipv6_ifaddr *found = nullptr;
	spin_lock_bh(&idev->lock);
	list_head *p;
	list_for_each(p, &idev->address_list)
	{
		ipv6_ifaddr *ifa = list_entry(p, ipv6_ifaddr, dev_link);
		if (ifa->prefix_length == plen && ipv6_addr_equal(addr, &ifa->addr)) {
			// The reference is taken under the lock, as the address could otherwise go away
			// between the unlock and the delete.
			ipv6_ifaddr_hold(ifa);
			found = ifa;
			break;
		}
	}
	spin_unlock_bh(&idev->lock);
	if (!found) {
		netlink_extack_set_message(ack, "ipv6: address not found");
		return -EADDRNOTAVAIL;
	}
	// The temporary addresses depend on this one, so they are removed while it is still
	// referenced.
	if ((found->flags & IFA_F_MANAGETEMPADDR) && !(found->flags & IFA_F_TEMPORARY))
		addrconf_temp_delete_all(idev, found);
	/* The delete consumes the reference taken above. */
	ipv6_ifaddr_delete(found);
	addrconf_lifetime_check(net);
	// Uses the caller's addr, since the reference to found is already gone. The result is ignored
	// because the address has been deleted by now.
	if (ipv6_addr_is_multicast(addr))
		(void)ipv6_mc_autojoin(net, ifindex, addr, false);
	return 0;
}

// The permission is checked here because addrconf_addr_add does not check it. The user memory is
// copied before the RTNL is taken, so a page fault does not hold up other holders of the lock.
int addrconf_ioctl_add(net_namespace *net, void *user)
{
	if (!net_admin(net))
		return -EPERM;
	addr_ioctl_request r;
	if (_copy_from_user(&r, user, sizeof(r)))
		return -EFAULT;
	rtnl_lock();
	int err;
	net_device *dev = __dev_get_by_index(net, r.ifindex);
	if (!dev) {
		err = -ENODEV;
	} else {
		ipv6_ifaddr_config req = {};
		// Points into r on this stack frame, which lasts until addrconf_addr_add has returned.
		req.addr = &r.addr;
		req.prefix_length = r.prefix_length;
		req.flags = IFA_F_PERMANENT;
		req.valid_life = req.preferred_life = INFINITY_LIFE_TIME;
		err = addrconf_addr_add(net, dev, &req, 0, 0, nullptr);
	}
	rtnl_unlock();
	return err;
}

// Has no permission check of its own: addrconf_addr_delete makes it, so a caller without the
// capability gets -EPERM from there, or -EFAULT first when the copy fails.
int addrconf_ioctl_delete(net_namespace *net, void *user)
{
	addr_ioctl_request r;
	if (_copy_from_user(&r, user, sizeof(r)))
		return -EFAULT;
	rtnl_lock();
	int err = addrconf_addr_delete(net, r.ifindex, &r.addr, r.prefix_length, nullptr);
	rtnl_unlock();
	return err;
}

// No path succeeds; the order of the tests only decides which error is seen. A missing device or
// one of another type gives -ENODEV, an address that is not IPv4-compatible gives -EADDRNOTAVAIL,
// and the rest give -EOPNOTSUPP.
int addrconf_ioctl_set_dstaddr(net_namespace *net, void *user)
{
	/* Setting a tunnel's destination changes the configuration: administrators only. */
	if (!net_admin(net))
		return -EPERM;
	addr_ioctl_request r;
	if (_copy_from_user(&r, user, sizeof(r)))
		return -EFAULT;
	rtnl_lock();
	int err;
	net_device *dev = __dev_get_by_index(net, r.ifindex);
	if (!dev || dev->type != ARPHRD_SIT)
		err = -ENODEV;
	else if (!(__ipv6_addr_type(&r.addr) & IPV6_ADDR_COMPATV4))
		err = -EADDRNOTAVAIL;
	else
		/* No device of this system offers tunnel control. */
		err = -EOPNOTSUPP;
	rtnl_unlock();
	return err;
}

int ipv6_addr_ioctl(net_namespace *net, unsigned cmd, void *user)
{
	switch (cmd) {
	case SIOCSIFADDR:
		return addrconf_ioctl_add(net, user);
	case SIOCDIFADDR:
		return addrconf_ioctl_delete(net, user);
	case SIOCSIFDSTADDR:
		return addrconf_ioctl_set_dstaddr(net, user);
	default:
		return -ENOIOCTLCMD;
	}
}

int addrconf_msg_setup(void)
{
	return rtnl_handlers_register(addr_handlers, ARRAY_SIZE(addr_handlers));
}

// Uses the same table as the setup, so an entry added to addr_handlers is both registered and
// removed.
void addrconf_msg_teardown(void)
{
	rtnl_unregister_handler_array(addr_handlers, ARRAY_SIZE(addr_handlers));
}

} // extern "C"
