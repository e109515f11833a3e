/*
 * IPv6 address messages: the fill of one address, the notification on
 * the address group, and the unicast dump of RTM_GETADDR for family 10.
 */
#include <norva/addrconf.h>
#include <norva/bug.h>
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

#include "addrconf_internal.h"

namespace
{

constexpr u32 ADDR_MSG_MAX = 108;

struct addr_policy_table {
	netlink_attr_policy entry[IFA_MAX + 1];
};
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

/* args[0]: the device position; args[1]: the address index within it. */
int dump_unicast(skbuff *skb, netlink_dump_state *st)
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
	long &dev_at = st->args[0], &addr_at = st->args[1];
	u32 seq =
	    __atomic_load_n(&addrconf_net(net)->addr_gen, __ATOMIC_RELAXED) + net->dev_base_seq;
	st->seq = seq ? seq : 0x80000000u;
	long d = 0;
	for (list_head *p = net->dev_list.next; p != &net->dev_list; p = p->next, d++) {
		net_device *dev = list_entry(p, net_device, dev_list);
		if (d < dev_at || (filter_index && dev->ifindex != filter_index))
			continue;
		ipv6_dev_state *idev = ipv6_dev_state_of(dev);
		long i = 0;
		if (idev) {
			spin_lock_bh(&idev->lock);
			list_head *q;
			list_for_each(q, &idev->address_list)
			{
				if (i++ < addr_at)
					continue;
				ipv6_ifaddr *ifa = list_entry(q, ipv6_ifaddr, dev_link);
				u16 f = flags;
				if (st->prev_seq && st->prev_seq != st->seq)
					f |= NLM_F_DUMP_INTR;
				st->prev_seq = st->seq;
				int err =
				    addrconf_fill_ifaddr(skb, ifa, netlink_meta(st->skb)->portid,
							 req->seq, RTM_NEWADDR, f);
				if (err) {
					spin_unlock_bh(&idev->lock);
					dev_at = d;
					addr_at = i - 1;
					return skb->len ? int(skb->len) : err;
				}
			}
			spin_unlock_bh(&idev->lock);
		}
		addr_at = 0;
		dev_at = d + 1;
	}
	return int(skb->len);
}

constexpr rtnl_msg_handler_entry addr_handlers[] = {
    {nullptr, 10, RTM_GETADDR, nullptr, dump_unicast,
     RTNL_FLAG_DUMP_UNLOCKED | RTNL_FLAG_DUMP_SPLIT_NLM_DONE},
};

} // namespace

extern "C" {

u32 addrconf_stamp_centiseconds(u32 stamp)
{
	/* Hundredths of a second since boot; the tick count started 300 s before zero. */
	return u32((u32(stamp) * 100u + 30000000u) / 1000u);
}

int addrconf_fill_ifaddr(skbuff *skb, const ipv6_ifaddr *ifa, u32 portid, u32 seq, int event,
			 u16 flags)
{
	netlink_msg_header *h =
	    netlink_msg_header_put(skb, portid, seq, u16(event), sizeof(ifaddr_msg), flags);
	if (!h)
		return -EMSGSIZE;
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
			u32 t = (addrconf_now() - ifa->refreshed_at) / HZ;
			ci.preferred = ci.preferred > t ? ci.preferred - t : 0;
			if (ci.valid != INFINITY_LIFE_TIME)
				ci.valid = ci.valid > t ? ci.valid - t : 0;
		}
	}
	ci.created = addrconf_stamp_centiseconds(ifa->created_at);
	ci.updated = addrconf_stamp_centiseconds(ifa->refreshed_at);
	bool peer = !ipv6_addr_any(&ifa->peer);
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

int addrconf_msg_setup(void)
{
	return rtnl_handlers_register(addr_handlers, ARRAY_SIZE(addr_handlers));
}

void addrconf_msg_teardown(void)
{
	rtnl_unregister_handler_array(addr_handlers, ARRAY_SIZE(addr_handlers));
}

} // extern "C"
