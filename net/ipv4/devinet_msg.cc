/*
 * The configuration surface of IPv4 addresses: the address messages
 * (new, delete, dump) and their notifications on group 5, the interface
 * address ioctls, and the IPv4 records of the interface listing.
 */
#include <norva/capability.h>
#include <norva/errno.h>
#include <norva/fib.h>
#include <norva/inetdevice.h>
#include <norva/jiffies.h>
#include <norva/kernel.h>
#include <norva/net.h>
#include <norva/net_namespace.h>
#include <norva/panic.h>
#include <norva/netdevice.h>
#include <norva/netlink.h>
#include <norva/netlink_socket.h>
#include <norva/rtnetlink.h>
#include <norva/skbuff.h>
#include <norva/socket_addr.h>
#include <norva/string.h>
#include <norva/user_copy.h>

#include "devinet_internal.h"

namespace
{

// Turns netlink messages and interface ioctls into changes to a device's address list, and address
// records back into messages. Requests are parsed against one policy table before the routing lock
// is taken; the address is then looked up, built or changed, and handed to the devinet_ifaddr_*
// helpers while the lock is held. Notifications and dumps share one record builder, so listeners
// and dump readers see the same layout. The ioctl path edits an address by unlinking it, changing
// its fields and inserting it again. devinet_msg_setup has to run before messages or the interface
// listing reach this code.
struct addr_policy_table {
	netlink_attr_policy entry[IFA_MAX + 1];
};
// The readers below copy a fixed number of bytes without looking at the attribute length, so an
// attribute they read needs its entry here. The label limit of 15 leaves room for the terminating
// zero in a 16-byte name.
constexpr addr_policy_table addr_policy = [] {
	addr_policy_table t{};
	t.entry[IFA_ADDRESS] = {.kind = NLA_U32};
	t.entry[IFA_LOCAL] = {.kind = NLA_U32};
	t.entry[IFA_LABEL] = {.kind = NLA_STRING, .len = 15};
	t.entry[IFA_BROADCAST] = {.kind = NLA_U32};
	t.entry[IFA_CACHEINFO] = {.kind = NLA_UNSPEC, .len = sizeof(ifaddr_cacheinfo)};
	t.entry[IFA_FLAGS] = {.kind = NLA_U32};
	t.entry[IFA_RT_PRIORITY] = {.kind = NLA_U32};
	t.entry[IFA_TARGET_NETNSID] = {.kind = NLA_S32};
	t.entry[IFA_PROTO] = {.kind = NLA_U8};
	return t;
}();

// Copies through memcpy and keeps network byte order. It relies on the caller having checked that
// the attribute is present and on the policy for its four bytes.
be32 attr_be32(const netlink_attr *a)
{
	be32 v;
	memcpy(&v, nla_data(a), 4);
	return v;
}

u32 attr_u32(const netlink_attr *a)
{
	u32 v;
	memcpy(&v, nla_data(a), 4);
	return v;
}

// All arithmetic is modulo 2^32. A stamp of 4294667296 (2^32 - 300000) gives 0, because the
// product wraps to -30000000 and the constant cancels it; a stamp 1000 ticks later gives 100.
u32 stamp_centiseconds(unsigned long stamp)
{
	return u32((u32(stamp) * 100u + 30000000u) / 1000u);
}

struct fill_args {
	u32 portid;
	u32 seq;
	int event;
	u16 flags;
};

// Appends one complete address record to skb, or leaves skb as it was and returns -EMSGSIZE. The
// dump relies on this to stop at a full buffer and resume with the same address.
int fill_addr(skbuff *skb, const ipv4_ifaddr *ifa, const fill_args &args)
{
	netlink_msg_header *h = netlink_msg_header_put(skb, args.portid, args.seq, u16(args.event),
						       sizeof(ifaddr_msg), args.flags);
	// No room even for the header: nothing was written, so there is nothing to cancel.
	if (!h)
		return -EMSGSIZE;
	auto *m = static_cast<ifaddr_msg *>(nlmsg_data(h));
	*m = {2, ifa->prefixlen, u8(ifa->flags), ifa->scope, ifa->state->dev->ifindex};
	ifaddr_cacheinfo ci;
	// Permanent addresses report infinite lifetimes whatever the stored values are. For others the
	// seconds since the last update are subtracted, stopping at 0: a preferred lifetime of 100
	// updated 30000 ticks ago is reported as 70. An infinite value is never counted down.
	if (ifa->flags & IFA_F_PERMANENT) {
		ci.preferred = ci.valid = INFINITY_LIFE_TIME;
	} else {
		ci.preferred = ifa->preferred_lft;
		ci.valid = ifa->valid_lft;
		if (ci.preferred != INFINITY_LIFE_TIME) {
			u32 t = u32((jiffies - ifa->updated) / 1000);
			ci.preferred = ci.preferred > t ? ci.preferred - t : 0;
			if (ci.valid != INFINITY_LIFE_TIME)
				ci.valid = ci.valid > t ? ci.valid - t : 0;
		}
	}
	ci.created = stamp_centiseconds(ifa->created);
	ci.updated = stamp_centiseconds(ifa->updated);
	// Zero fields are left out, so a reader must take a missing attribute as unset. The flags are
	// sent in full here because the header has only eight bits for them.
	if ((ifa->address != be32{} && nla_put(skb, IFA_ADDRESS, 4, &ifa->address)) ||
	    (ifa->local != be32{} && nla_put(skb, IFA_LOCAL, 4, &ifa->local)) ||
	    (ifa->broadcast != be32{} && nla_put(skb, IFA_BROADCAST, 4, &ifa->broadcast)) ||
	    (ifa->label[0] && nla_put_string(skb, IFA_LABEL, ifa->label)) ||
	    (ifa->proto && nla_put_u8(skb, IFA_PROTO, ifa->proto)) ||
	    nla_put_u32(skb, IFA_FLAGS, ifa->flags) ||
	    (ifa->rt_priority && nla_put_u32(skb, IFA_RT_PRIORITY, ifa->rt_priority)) ||
	    nla_put(skb, IFA_CACHEINFO, sizeof(ci), &ci)) {
		// Drops the half-written record, so that the buffer still ends after the last complete
		// one.
		netlink_msg_cancel(skb, h);
		return -EMSGSIZE;
	}
	netlink_msg_end(skb, h);
	return 0;
}

/* The parsed attributes and header of an address request. */
int parse_request(netlink_msg_header *h, const netlink_attr **tb, ifaddr_msg **m,
		  netlink_extack_record *ack)
{
	// Checked before the header is touched; it also keeps the attribute length computed below from
	// going negative.
	if (h->len < NLMSG_HDRLEN + sizeof(ifaddr_msg))
		return -EINVAL;
	*m = static_cast<ifaddr_msg *>(nlmsg_data(h));
	return __nla_parse(tb, IFA_MAX, reinterpret_cast<const netlink_attr *>(*m + 1),
			   int(h->len - NLMSG_HDRLEN - sizeof(ifaddr_msg)), addr_policy.entry,
			   NL_VALIDATE_LIBERAL, ack);
}

// Creates an address, or updates a matching one when the request asks for replacement. The handler
// is registered as unlocked, so it takes the routing lock itself, after the checks that need no
// device.
int newaddr(skbuff *skb, netlink_msg_header *h, netlink_extack_record *ack)
{
	const netlink_attr *tb[IFA_MAX + 1];
	ifaddr_msg *m;
	TRY(parse_request(h, tb, &m, ack));
	if (m->prefixlen > 32) {
		netlink_extack_set_message(ack, "ipv4: Invalid prefix length");
		return -EINVAL;
	}
	if (!tb[IFA_LOCAL]) {
		netlink_extack_set_message(ack, "ipv4: Local address is not supplied");
		return -EINVAL;
	}
	u32 valid = INFINITY_LIFE_TIME, preferred = INFINITY_LIFE_TIME;
	if (tb[IFA_CACHEINFO]) {
		ifaddr_cacheinfo ci;
		memcpy(&ci, nla_data(tb[IFA_CACHEINFO]), sizeof(ci));
		// A valid lifetime of 0 would be expired at once, and an address cannot stay preferred for
		// longer than it is valid: preferred 200 with valid 100 is refused.
		if (!ci.valid || ci.preferred > ci.valid) {
			netlink_extack_set_message(ack, "ipv4: address lifetime invalid");
			return -EINVAL;
		}
		valid = ci.valid;
		preferred = ci.preferred;
	}
	be32 local = attr_be32(tb[IFA_LOCAL]);
	// A zero local address is accepted and does nothing; no device is looked up for it.
	if (local == be32{})
		return 0;
	net_namespace *net = sock_net(skb->sk);
	u32 portid = netlink_meta(skb)->portid;
	rtnl_lock();
	int err = 0;
	net_device *dev = __dev_get_by_index(net, m->index);
	ipv4_dev_state *st = dev ? devinet_state_of(dev) : nullptr;
	// Stays null both when allocation fails and when the device has no IPv4 state, so both cases
	// end in -ENOBUFS below.
	ipv4_ifaddr *ifa = st ? devinet_ifaddr_alloc(st) : nullptr;
	if (!dev) {
		netlink_extack_set_message(ack, "ipv4: Device not found");
		err = -ENODEV;
	} else if (!ifa) {
		err = -ENOBUFS;
	}
	if (err) {
		rtnl_unlock();
		return err;
	}
	st->conf.changed = ~0ull;
	ifa->prefixlen = m->prefixlen;
	ifa->mask = inet_make_mask(m->prefixlen);
	ifa->flags = tb[IFA_FLAGS] ? attr_u32(tb[IFA_FLAGS]) : m->flags;
	ifa->scope = m->scope;
	ifa->local = local;
	// Without a separate address attribute the two are equal; they differ when the request names a
	// peer.
	ifa->address = tb[IFA_ADDRESS] ? attr_be32(tb[IFA_ADDRESS]) : local;
	if (tb[IFA_BROADCAST])
		ifa->broadcast = attr_be32(tb[IFA_BROADCAST]);
	if (tb[IFA_LABEL])
		(void)nla_strscpy(ifa->label, tb[IFA_LABEL], sizeof(ifa->label));
	else
		(void)strscpy(ifa->label, dev->name, sizeof(ifa->label));
	if (tb[IFA_RT_PRIORITY])
		ifa->rt_priority = attr_u32(tb[IFA_RT_PRIORITY]);
	if (tb[IFA_PROTO])
		ifa->proto = *static_cast<u8 *>(nla_data(tb[IFA_PROTO]));
	ipv4_ifaddr *old = nullptr;
	for (ipv4_ifaddr *i = st->addrs; i; i = i->next)
		if (i->mask == ifa->mask && inet_ifa_match(ifa->address, i) &&
		    i->local == ifa->local) {
			old = i;
			break;
		}
	if (!old) {
		devinet_set_lifetime(ifa, valid, preferred);
		if ((ifa->flags & IFA_F_MCAUTOJOIN) &&
		    (err = igmp_autojoin(net, ifa->address, st->dev->ifindex, true)) < 0) {
			/* The address's group is joined through the namespace's own socket. */
			netlink_extack_set_message(ack, "ipv4: Multicast auto join failed");
			devinet_ifaddr_free(ifa);
		} else {
			// The insertion consumes ifa when it fails, so it must not be freed or touched here
			// afterwards.
			err = devinet_ifaddr_add(ifa, h, portid, ack);
		}
	} else {
		// The new record served only to hold the request. The values still needed are copied out
		// before it is freed.
		u32 prio = ifa->rt_priority;
		u8 proto = ifa->proto;
		devinet_ifaddr_free(ifa);
		// An existing address is updated only with bit 0x100 set and bit 0x200 clear; any other
		// combination gets -EEXIST.
		if (!(h->nlmsg_flags & 0x100) || (h->nlmsg_flags & 0x200)) {
			netlink_extack_set_message(ack, "ipv4: Address already assigned");
			err = -EEXIST;
		} else {
			if (prio != old->rt_priority) {
				// Must run before rt_priority is overwritten: the function adds the route with the
				// new metric and then uses the old value, still in the address, to delete the
				// previous one.
				fib_prefix_route_reprioritise(old, prio);
				old->rt_priority = prio;
			}
			old->proto = proto;
			devinet_set_lifetime(old, valid, preferred);
			// A finite lifetime may now end sooner than the worker was due to look, so it is run
			// at once.
			if (!(old->flags & IFA_F_PERMANENT))
				devinet_lifetime_kick(net);
			devinet_notify_addr(RTM_NEWADDR, old, h, portid);
		}
	}
	rtnl_unlock();
	return err;
}

// Removes the first address that passes the filters given. Local address, label and prefix are
// checked only when their attribute is present, so a request with none of them removes the first
// address on the device.
int deladdr(skbuff *skb, netlink_msg_header *h, netlink_extack_record *ack)
{
	const netlink_attr *tb[IFA_MAX + 1];
	ifaddr_msg *m;
	TRY(parse_request(h, tb, &m, ack));
	net_namespace *net = sock_net(skb->sk);
	rtnl_lock();
	int err = -EADDRNOTAVAIL;
	ipv4_dev_state *st = devinet_state_by_index(net, m->index);
	if (!st) {
		netlink_extack_set_message(ack, "ipv4: Device not found");
		err = -ENODEV;
	} else {
		// Walks the links rather than the addresses, because the removal needs the pointer that
		// leads to the entry.
		for (ipv4_ifaddr **link = &st->addrs; *link; link = &(*link)->next) {
			ipv4_ifaddr *ifa = *link;
			if (tb[IFA_LOCAL] && ifa->local != attr_be32(tb[IFA_LOCAL]))
				continue;
			if (tb[IFA_LABEL] && nla_strcmp(tb[IFA_LABEL], ifa->label))
				continue;
			if (tb[IFA_ADDRESS] && (m->prefixlen != ifa->prefixlen ||
						!inet_ifa_match(attr_be32(tb[IFA_ADDRESS]), ifa)))
				continue;
			// The group is left before the removal, which frees ifa and with it the address needed
			// here.
			if (ifa->flags & IFA_F_MCAUTOJOIN)
				(void)igmp_autojoin(net, ifa->address, st->dev->ifindex, false);
			devinet_ifaddr_remove(st, link, true, h, netlink_meta(skb)->portid);
			err = 0;
			break;
		}
		if (err)
			netlink_extack_set_message(ack, "ipv4: Address not found");
	}
	rtnl_unlock();
	return err;
}

/* args[0]: the device position; args[1]: the address index within it. */
int dump_addrs(skbuff *skb, netlink_dump_state *st, int type)
{
	// Resumable walk over devices and their addresses. Each call fills one buffer and stores where
	// it stopped; a later call that finds nothing left writes nothing and returns an empty length.
	const netlink_msg_header *req = st->nlh;
	netlink_extack_record *ack = st->extack;
	net_namespace *net = sock_net(skb->sk);
	fill_args args = {netlink_meta(st->skb)->portid, req->seq, type, NLM_F_MULTI};
	int filter_index = 0;
	// Only strict requests have their header and attributes examined; for others the whole request
	// is ignored and every device is listed.
	if (st->strict_check) {
		if (req->len < NLMSG_HDRLEN + sizeof(ifaddr_msg)) {
			netlink_extack_set_message(ack,
						   "ipv4: Invalid header for address dump request");
			return -EINVAL;
		}
		auto *m = static_cast<ifaddr_msg *>(nlmsg_data(req));
		if (m->prefixlen || m->flags || m->scope) {
			netlink_extack_set_message(
			    ack, "ipv4: Invalid values in header for address dump request");
			return -EINVAL;
		}
		const netlink_attr *tb[IFA_MAX + 1];
		TRY(__nla_parse(tb, IFA_MAX, reinterpret_cast<const netlink_attr *>(m + 1),
				int(req->len - NLMSG_HDRLEN - sizeof(*m)), addr_policy.entry,
				NL_VALIDATE_STRICT, ack));
		for (int i = 0; i <= IFA_MAX; i++) {
			if (!tb[i])
				continue;
			if (i != IFA_TARGET_NETNSID) {
				netlink_extack_set_message(
				    ack, "ipv4: Unsupported attribute in dump request");
				return -EINVAL;
			}
			netlink_extack_set_message(ack,
						   "ipv4: Invalid target network namespace id");
			return -EINVAL;
		}
		filter_index = m->index;
		if (filter_index) {
			args.flags |= 0x20;
			st->answer_flags |= 0x20;
		}
	}
	long &dev_at = st->args[0], &addr_at = st->args[1];
	// The sum changes when addresses or the device list change, which lets a dump over several
	// buffers notice that it is no longer consistent. Zero is replaced because a prev_seq of 0
	// stands for no record sent yet.
	u32 seq = fib_net(net)->addr_gen + net->dev_base_seq;
	st->seq = seq ? seq : 0x80000000u;
	long d = 0;
	for (list_head *p = net->dev_list.next; p != &net->dev_list; p = p->next, d++) {
		net_device *dev = list_entry(p, net_device, dev_list);
		if (d < dev_at || (filter_index && dev->ifindex != filter_index))
			continue;
		ipv4_dev_state *ds = devinet_state_of(dev);
		long i = 0;
		if (ds && type == RTM_GETADDR) {
			for (ipv4_ifaddr *ifa = ds->addrs; ifa; ifa = ifa->next, i++) {
				if (i < addr_at)
					continue;
				fill_args a = args;
				a.event = RTM_NEWADDR;
				// The list changed between two records of this dump, so the record is marked with
				// bit 0x10.
				if (st->prev_seq && st->prev_seq != st->seq)
					a.flags |= 0x10;
				st->prev_seq = st->seq;
				int err = fill_addr(skb, ifa, a);
				if (err) {
					// The address did not fit: its position is saved and the call returns what it
					// has. The error is returned only when the buffer is empty, since a retry
					// could not do better.
					dev_at = d;
					addr_at = i;
					return skb->len ? int(skb->len) : err;
				}
			}
		}
		// The address index belongs to the device just finished. Left in place, it would skip the
		// first addresses of the next device.
		addr_at = 0;
		dev_at = d + 1;
	}
	return int(skb->len);
}

int getaddr_dump(skbuff *skb, netlink_dump_state *st)
{
	return dump_addrs(skb, st, RTM_GETADDR);
}

int getmulticast_dump(skbuff *skb, netlink_dump_state *st)
{
	return dump_addrs(skb, st, RTM_GETMULTICAST);
}

constexpr rtnl_msg_handler_entry addr_handlers[] = {
    {nullptr, 2, RTM_NEWADDR, newaddr, nullptr, RTNL_FLAG_DOIT_UNLOCKED},
    {nullptr, 2, RTM_DELADDR, deladdr, nullptr, RTNL_FLAG_DOIT_UNLOCKED},
    {nullptr, 2, RTM_GETADDR, nullptr, getaddr_dump, RTNL_FLAG_DUMP_SPLIT_NLM_DONE},
    {nullptr, 2, RTM_GETMULTICAST, nullptr, getmulticast_dump, 0},
};

/* The IPv4 records of SIOCGIFCONF: bytes written, or needed without a buffer. */
int ifconf_records(net_device *dev, char *user_buf, int len, int size)
{
	ipv4_dev_state *st = devinet_state_of(dev);
	// The record buffer below is 32 bytes, so a larger record size must not get through.
	if (WARN_ON(size > 32) || !st)
		return 0;
	int done = 0;
	for (ipv4_ifaddr *ifa = st->addrs; ifa; ifa = ifa->next) {
		// Without a buffer only the size is counted: three addresses at 32 bytes give 96. With a
		// buffer of 80 bytes two whole records are written and the result is 64; a record is never
		// cut.
		if (user_buf) {
			if (len - done < size)
				break;
			u8 rec[32] = {};
			memcpy(rec, ifa->label, 16);
			sockaddr_in sin = {};
			sin.sin_family = 2;
			memcpy(sin.sin_addr, &ifa->local, 4);
			memcpy(rec + 16, &sin, sizeof(sin));
			if (_copy_to_user(user_buf + done, rec, size_t(size)))
				return -EFAULT;
		}
		done += size;
	}
	return done;
}

// Clears the whole structure first so that no old bytes are returned. The address sits two bytes
// into the data, after the port; sin_addr reads it from the same place.
void put_sin(ifreq_sockaddr *sa, be32 addr)
{
	memset(sa, 0, sizeof(*sa));
	sa->family = 2;
	memcpy(sa->data + 2, &addr, 4);
}

be32 sin_addr(const ifreq_sockaddr *sa)
{
	be32 v;
	memcpy(&v, sa->data + 2, 4);
	return v;
}

} // namespace

// Announces a change to group 5 listeners. It reports failure to the group as a socket error
// rather than to its caller, so the change itself stands even if the message is lost.
void devinet_notify_addr(int type, ipv4_ifaddr *ifa, const netlink_msg_header *h, u32 portid)
{
	net_namespace *net = dev_net(ifa->state->dev);
	// 112 bytes hold the largest record: 24 for the two headers, 8 each for address, local,
	// broadcast, protocol, flags and priority, 20 for a full label and 20 for the lifetimes. A new
	// attribute in fill_addr needs this raised, or the warning below fires.
	skbuff *skb = __alloc_skb(112, GFP_KERNEL);
	if (!skb) {
		rtnl_report_group_error(net, RTNLGRP_IPV4_IFADDR, -ENOBUFS);
		return;
	}
	fill_args args = {portid, h ? h->seq : 0, type, 0};
	if (fill_addr(skb, ifa, args)) {
		WARN_ON(true);
		skb_free_now(skb);
		rtnl_report_group_error(net, RTNLGRP_IPV4_IFADDR, -EMSGSIZE);
		return;
	}
	(void)rtnl_send_notification(skb, net, portid, RTNLGRP_IPV4_IFADDR, h, GFP_KERNEL);
}

void devinet_msg_setup(void)
{
	// Without these handlers addresses could not be configured by message, so a failure at setup
	// stops the system.
	if (rtnl_handlers_register(addr_handlers, ARRAY_SIZE(addr_handlers)))
		panic("devinet: the address messages could not be registered\n");
	dev_ifconf_set_provider(ifconf_records);
}

// Handles one interface ioctl on an ifreq already in kernel memory, and writes the answer back
// into it.
extern "C" int devinet_addr_ioctl(net_namespace *net, unsigned cmd, void *arg)
{
	auto *ifr = static_cast<ifreq *>(arg);
	ifr->name[IFNAMSIZ - 1] = 0;
	// Saved first, because the read commands clear the address field before the lookup uses it.
	ifreq_sockaddr given = ifr->addr;
	// An alias such as "eth0:1" is cut at the colon to find the device "eth0". The colon is put
	// back after the device lookup, since labels are compared with the full name.
	char *colon = strchr(ifr->name, ':');
	if (colon)
		*colon = 0;
	bool match_addr = false;
	switch (cmd) {
	case SIOCGIFADDR:
	case SIOCGIFDSTADDR:
	case SIOCGIFBRDADDR:
	case SIOCGIFNETMASK:
		// A read request that carries an IPv4 address asks for that address in particular, as
		// several may share one label.
		match_addr = given.family == 2;
		memset(&ifr->addr, 0, sizeof(ifr->addr));
		ifr->addr.family = 2;
		break;
	case SIOCSIFFLAGS:
		if (!ns_capable(net->user_ns, CAP_NET_ADMIN))
			return -EPERM;
		break;
	case SIOCSIFADDR:
	case SIOCSIFDSTADDR:
	case SIOCSIFBRDADDR:
	case SIOCSIFNETMASK:
		if (!ns_capable(net->user_ns, CAP_NET_ADMIN))
			return -EPERM;
		if (given.family != 2)
			return -EINVAL;
		break;
	default:
		return -EINVAL;
	}
	rtnl_lock();
	int err = 0;
	net_device *dev = __dev_get_by_name(net, ifr->name);
	ipv4_dev_state *st = dev ? devinet_state_of(dev) : nullptr;
	ipv4_ifaddr **link = nullptr;
	ipv4_ifaddr *ifa = nullptr;
	be32 want = sin_addr(&given);
	if (colon)
		*colon = ':';
	if (!dev) {
		err = -ENODEV;
		goto out;
	}
	if (st) {
		// First label and address together, then the label alone. Both loops leave link at the
		// entry found, which the removals below need.
		if (match_addr)
			for (link = &st->addrs; (ifa = *link); link = &ifa->next)
				if (!strcmp(ifr->name, ifa->label) && ifa->local == want)
					break;
		if (!ifa)
			for (link = &st->addrs; (ifa = *link); link = &ifa->next)
				if (!strcmp(ifr->name, ifa->label))
					break;
	}
	// Two commands can go on without an address: setting one, which creates it, and setting flags
	// on a plain device name, which concerns the device.
	if (!ifa && cmd != SIOCSIFADDR && !(cmd == SIOCSIFFLAGS && !colon)) {
		err = -EADDRNOTAVAIL;
		goto out;
	}
	switch (cmd) {
	case SIOCGIFADDR:
		put_sin(&ifr->addr, ifa->local);
		break;
	case SIOCGIFDSTADDR:
		put_sin(&ifr->addr, ifa->address);
		break;
	case SIOCGIFBRDADDR:
		put_sin(&ifr->addr, ifa->broadcast);
		break;
	case SIOCGIFNETMASK:
		put_sin(&ifr->addr, ifa->mask);
		break;
	case SIOCSIFFLAGS:
		// An alias has no flags of its own: clearing IFF_UP removes its address, and setting it
		// changes nothing.
		if (colon) {
			if (!(ifr->flags & IFF_UP))
				devinet_ifaddr_remove(st, link, true, nullptr, 0);
			break;
		}
		// The step through u16 keeps a set high bit from being sign-extended: 0x9003 stays 0x9003
		// instead of becoming 0xffff9003.
		err = netdev_change_flags_locked(dev, u32(u16(ifr->flags)));
		break;
	case SIOCSIFADDR: {
		int plen = devinet_class_prefix_len(want);
		if (plen < 0) {
			err = -EINVAL;
			break;
		}
		if (!ifa) {
			ifa = st ? devinet_ifaddr_alloc(st) : nullptr;
			if (!ifa) {
				err = -ENOBUFS;
				break;
			}
			(void)strscpy(ifa->label, colon ? ifr->name : dev->name,
				      sizeof(ifa->label));
		} else {
			if (ifa->local == want)
				break;
			// Unlinked but not freed. List position and routes depend on the fields changed below,
			// so the old values must be withdrawn first and the address inserted again afterwards.
			devinet_ifaddr_remove(st, link, false, nullptr, 0);
			ifa->broadcast = be32{};
			ifa->scope = 0;
		}
		ifa->local = ifa->address = want;
		if (!(dev->flags & IFF_POINTOPOINT)) {
			ifa->prefixlen = u8(plen);
			ifa->mask = inet_make_mask(plen);
			if ((dev->flags & IFF_BROADCAST) && plen < 31)
				ifa->broadcast =
				    cpu_to_be32(be32_to_cpu(want) | ~be32_to_cpu(ifa->mask));
		} else {
			ifa->prefixlen = 32;
			ifa->mask = inet_make_mask(32);
		}
		devinet_set_lifetime(ifa, INFINITY_LIFE_TIME, INFINITY_LIFE_TIME);
		st->conf.changed = ~0ull;
		if ((be32_to_cpu(want) >> 24) == 127)
			ifa->scope = RT_SCOPE_HOST;
		err = devinet_ifaddr_add_simple(ifa);
		break;
	}
	case SIOCSIFBRDADDR:
		if (ifa->broadcast != want) {
			devinet_ifaddr_remove(st, link, false, nullptr, 0);
			ifa->broadcast = want;
			err = devinet_ifaddr_add_simple(ifa);
		}
		break;
	case SIOCSIFDSTADDR:
		if (ifa->address != want) {
			if (devinet_class_prefix_len(want) < 0) {
				err = -EINVAL;
				break;
			}
			devinet_ifaddr_remove(st, link, false, nullptr, 0);
			ifa->address = want;
			err = devinet_ifaddr_add_simple(ifa);
		}
		break;
	case SIOCSIFNETMASK: {
		u32 m = be32_to_cpu(want);
		if ((~m + 1) & ~m) {
			err = -EINVAL;
			break;
		}
		if (ifa->mask != want) {
			be32 old_mask = ifa->mask;
			devinet_ifaddr_remove(st, link, false, nullptr, 0);
			ifa->mask = want;
			ifa->prefixlen = u8(m ? 32 - __builtin_ctz(m) : 0);
			u32 local = be32_to_cpu(ifa->local);
			if ((dev->flags & IFF_BROADCAST) && ifa->prefixlen < 31 &&
			    be32_to_cpu(ifa->broadcast) == (local | ~be32_to_cpu(old_mask)))
				ifa->broadcast = cpu_to_be32(local | ~m);
			err = devinet_ifaddr_add_simple(ifa);
		}
		break;
	}
	}
out:
	rtnl_unlock();
	return err;
}
