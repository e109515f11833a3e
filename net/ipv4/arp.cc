/*
 * ARP: the IPv4 neighbour table ("arp_cache") on the neighbour core, the
 * entry constructor and its three operation sets, solicitation and
 * failure reports, building and sending ARP packets, the receive handler
 * (answers for this host's addresses, learning from what it hears), the
 * neighbour step of IPv4 output, the three table ioctls and
 * /proc/net/arp. Proxy answers are not built: requests for proxied
 * addresses are not answered.
 */
#include <norva/dst_metadata.h>
#include <norva/capability.h>
#include <norva/err.h>
#include <norva/errno.h>
#include <norva/inetdevice.h>
#include <norva/kernel.h>
#include <norva/panic.h>
#include <norva/slab.h>
#include <norva/neighbour.h>
#include <norva/net_namespace.h>
#include <norva/netdevice.h>
#include <norva/notifier.h>
#include <norva/proc_fs.h>
#include <norva/rtnetlink.h>
#include <norva/seq_file.h>
#include <norva/sprintf.h>
#include <norva/string.h>
#include <norva/string.h>
#include <norva/user_copy.h>

#include "ipv4_internal.h"

namespace
{

constexpr u16 ARPOP_REQUEST = 1, ARPOP_REPLY = 2;
constexpr unsigned SIOCDARP = 0x8953, SIOCGARP = 0x8954, SIOCSARP = 0x8955;
constexpr u32 ATF_COM = 0x02, ATF_PERM = 0x04, ATF_PUBL = 0x08, ATF_NETMASK = 0x20,
	      ATF_DONTPUB = 0x40;

/* The fixed part of an ARP packet; the four addresses follow. */
struct arp_header {
	be16 hw_type;
	be16 proto_type;
	u8 hw_len;
	u8 proto_len;
	be16 op;
};
static_assert(sizeof(arp_header) == 8);

/* The record of the ioctls. */
struct arp_request_record {
	sockaddr_inet pa;
	struct {
		u16 family;
		u8 data[14];
	} ha;
	int flags;
	sockaddr_inet netmask;
	char dev[16];
};
static_assert(sizeof(arp_request_record) == 68);

u32 arp_key_hash(const void *key, const net_device *dev, const u32 *rnd)
{
	u32 k;
	__builtin_memcpy(&k, key, 4);
	return (k ^ u32(reinterpret_cast<uintptr_t>(dev))) * rnd[0];
}

bool arp_key_match(const neighbour *n, const void *key)
{
	u32 a, b;
	__builtin_memcpy(&a, n->primary_key, 4);
	__builtin_memcpy(&b, key, 4);
	return a == b;
}

int arp_key_is_multicast(const void *key)
{
	return (static_cast<const u8 *>(key)[0] & 0xf0) == 0xe0;
}

bool conf_on(const ipv4_dev_state *st, net_namespace *net, int index)
{
	return ipv4_conf_get(st, index) || devinet_conf_all(net)->data[index - 1];
}

/* The larger of the device's and the namespace-wide value. */
int conf_max(const ipv4_dev_state *st, net_namespace *net, int index)
{
	return max(ipv4_conf_get(st, index), devinet_conf_all(net)->data[index - 1]);
}

/*
 * An address of the device (or, with any_device, of any device) equal to
 * local, of scope up to scope, whose subnet holds in_subnet unless that
 * is 0.0.0.0: whether one exists.
 */
bool arp_confirm_address(net_namespace *net, const ipv4_dev_state *st, bool any_device, be32 local,
			 u8 scope, be32 in_subnet)
{
	bool found = false;
	rcu_read_lock();
	if (any_device) {
		ipv4_ifaddr *a = devinet_lookup_local(net, local);
		found = a && a->scope <= scope;
	} else {
		for (const ipv4_ifaddr *a = st->addrs; a && !found; a = a->next)
			found = a->local == local && a->scope <= scope &&
				(in_subnet == be32{} || inet_ifa_match(in_subnet, a));
	}
	rcu_read_unlock();
	return found;
}

/* Whether a request for tip from sip goes unanswered under the effective arp_ignore. */
bool arp_should_ignore(net_namespace *net, const ipv4_dev_state *st, be32 sip, be32 tip)
{
	switch (conf_max(st, net, IPV4_CONF_ARP_IGNORE)) {
	case 1: /* only for an address of the receiving device */
		return !arp_confirm_address(net, st, false, tip, RT_SCOPE_HOST, be32{});
	case 2: /* and only from a sender in its subnet */
		return !arp_confirm_address(net, st, false, tip, RT_SCOPE_HOST, sip);
	case 3: /* never for host-scope addresses */
		return !arp_confirm_address(net, st, true, tip, RT_SCOPE_LINK, be32{});
	case 8:
		return true;
	default:
		return false;
	}
}

/* The reply's way back to the sender must leave by the receiving device. */
bool arp_filter_suppresses(net_namespace *net, net_device *dev, be32 sip, be32 tip)
{
	ipv4_flow_key fl = {};
	fl.daddr = sip;
	fl.saddr = tip;
	rtable *rt = ip_route_output_flow(net, &fl);
	if (is_error_ptr(rt))
		return true;
	bool other = rt->d.dev != dev;
	dst_release(&rt->d);
	if (other)
		atomic_inc(&ipv4_net(net)->arp_filter_drops);
	return other;
}

/* Whether an unsolicited reply or announcement from sip may make an entry (arp_accept). */
bool arp_accept_unsolicited(net_namespace *net, const ipv4_dev_state *st, be32 sip)
{
	switch (conf_max(st, net, IPV4_CONF_ARP_ACCEPT)) {
	case 1:
		return true;
	case 2: {
		bool in_subnet = false;
		rcu_read_lock();
		for (const ipv4_ifaddr *a = st->addrs; a && !in_subnet; a = a->next)
			in_subnet = a->scope <= RT_SCOPE_LINK && inet_ifa_match(sip, a);
		rcu_read_unlock();
		return in_subnet;
	}
	default:
		return false;
	}
}

void arp_solicit_neighbour(neighbour *n, skbuff *skb);
void arp_report_failure(neighbour *n, skbuff *skb);

constexpr neighbour_operations arp_ops_direct = {
    .family = 2,
    .solicit = nullptr,
    .error_report = nullptr,
    .output = neigh_output_direct,
    .connected_output = neigh_output_direct,
};
/* Connected entries of these devices leave through their cached header (ip_neighbour_output);
 * what reaches the entry's output resolves. */
constexpr neighbour_operations arp_ops_cached_header = {
    .family = 2,
    .solicit = arp_solicit_neighbour,
    .error_report = arp_report_failure,
    .output = neigh_output_resolving,
    .connected_output = neigh_output_resolving,
};
constexpr neighbour_operations arp_ops_generic = {
    .family = 2,
    .solicit = arp_solicit_neighbour,
    .error_report = arp_report_failure,
    .output = neigh_output_resolving,
    .connected_output = neigh_output_connected,
};

int arp_neighbour_construct(neighbour *n)
{
	net_device *dev = n->dev;
	if (dev->flags & (IFF_LOOPBACK | IFF_POINTOPOINT))
		memset(n->primary_key, 0, 4);
	if (!devinet_state_of(dev))
		return -EINVAL;
	be32 addr;
	memcpy(&addr, n->primary_key, 4);
	n->type = fib_addr_kind(dev_net(dev), addr);
	if (!dev->header_ops) {
		n->nud_state = NUD_NOARP;
		n->ops = &arp_ops_direct;
		n->output = neigh_output_direct;
		return 0;
	}
	if (n->type == RTN_MULTICAST) {
		n->nud_state = NUD_NOARP;
		(void)arp_multicast_map(addr, n->ha, dev, 1);
	} else if (dev->flags & (IFF_NOARP | IFF_LOOPBACK)) {
		n->nud_state = NUD_NOARP;
		memcpy(n->ha, dev->dev_addr, dev->addr_len);
	} else if (n->type == RTN_BROADCAST || (dev->flags & IFF_POINTOPOINT)) {
		n->nud_state = NUD_NOARP;
		memcpy(n->ha, dev->broadcast, dev->addr_len);
	}
	n->ops = dev->header_ops->cache ? &arp_ops_cached_header : &arp_ops_generic;
	n->output = (n->nud_state & NUD_VALID) ? n->ops->connected_output : n->ops->output;
	return 0;
}

/* The key of an entry for a next hop on dev: one entry serves loopback and point-to-point. */
be32 arp_key_for(const net_device *dev, be32 nexthop)
{
	return (dev->flags & (IFF_LOOPBACK | IFF_POINTOPOINT)) ? be32{} : nexthop;
}

skbuff *arp_create(u16 type, u16 ptype, be32 dest_ip, net_device *dev, be32 src_ip,
		   const u8 *dest_hw, const u8 *src_hw, const u8 *target_hw)
{
	u32 alen = dev->addr_len;
	u32 len = sizeof(arp_header) + 2 * (alen + 4);
	skbuff *skb = __alloc_skb(len + ip_link_reserve(dev) + dev->needed_tailroom, GFP_ATOMIC);
	if (!skb)
		return nullptr;
	skb_reserve(skb, ip_link_reserve(dev));
	skb_reset_network_header(skb);
	u8 *p = static_cast<u8 *>(skb_put(skb, len));
	skb->dev = dev;
	skb->protocol = cpu_to_be16(ptype);
	if (!src_hw)
		src_hw = dev->dev_addr;
	if (!dest_hw)
		dest_hw = dev->broadcast;
	if (dev->header_ops && dev->header_ops->create &&
	    dev->header_ops->create(skb, dev, ptype, dest_hw, src_hw, skb->len) < 0) {
		skb_free_now(skb);
		return nullptr;
	}
	auto *h = reinterpret_cast<arp_header *>(p);
	h->hw_type = cpu_to_be16(dev->type);
	h->proto_type = cpu_to_be16(ETH_P_IP);
	h->hw_len = u8(alen);
	h->proto_len = 4;
	h->op = cpu_to_be16(type);
	p += sizeof(*h);
	memcpy(p, src_hw, alen);
	p += alen;
	memcpy(p, &src_ip, 4);
	p += 4;
	if (target_hw)
		memcpy(p, target_hw, alen);
	else
		memset(p, 0, alen);
	p += alen;
	memcpy(p, &dest_ip, 4);
	return skb;
}

void arp_xmit(skbuff *skb)
{
	rcu_read_lock();
	(void)dev_queue_xmit(skb);
	rcu_read_unlock();
}

} // namespace

void arp_send_with_dst(u16 type, u16 ptype, be32 dest_ip, net_device *dev, be32 src_ip,
		       const u8 *dest_hw, const u8 *src_hw, const u8 *target_hw, dst *route)
{
	if (dev->flags & IFF_NOARP)
		return;
	skbuff *skb = arp_create(type, ptype, dest_ip, dev, src_ip, dest_hw, src_hw, target_hw);
	if (!skb)
		return;
	if (route) {
		dst_hold(route);
		skb_dst_set(skb, route);
	}
	arp_xmit(skb);
}

void arp_send_packet(u16 type, u16 ptype, be32 dest_ip, net_device *dev, be32 src_ip,
		     const u8 *dest_hw, const u8 *src_hw, const u8 *target_hw)
{
	arp_send_with_dst(type, ptype, dest_ip, dev, src_ip, dest_hw, src_hw, target_hw, nullptr);
}

int arp_multicast_map(be32 group, u8 *buf, const net_device *dev, int dir)
{
	constexpr u16 ieee802 = 6, fddi = 774, infiniband = 32, gre_over_ipv4 = 778;
	u32 a = be32_to_cpu(group);
	switch (dev->type) {
	case ARPHRD_ETHER:
	case ieee802:
	case fddi: {
		const u8 mac[6] = {0x01, 0x00, 0x5e, u8((a >> 16) & 0x7f), u8(a >> 8), u8(a)};
		memcpy(buf, mac, 6);
		return 0;
	}
	case infiniband: {
		const u8 *b = dev->broadcast;
		const u8 ib[20] = {0x00,
				   0xff,
				   0xff,
				   0xff,
				   0xff,
				   u8(0x10 | (b[5] & 0x0f)),
				   0x40,
				   0x1b,
				   b[8],
				   b[9],
				   0,
				   0,
				   0,
				   0,
				   0,
				   0,
				   u8((a >> 24) & 0x0f),
				   u8(a >> 16),
				   u8(a >> 8),
				   u8(a)};
		memcpy(buf, ib, sizeof(ib));
		return 0;
	}
	case gre_over_ipv4: {
		static const u8 zero[4] = {};
		if (memcmp(dev->broadcast, zero, 4))
			memcpy(buf, dev->broadcast, 4);
		else
			memcpy(buf, &group, 4);
		return 0;
	}
	default:
		if (!dir)
			return -EINVAL;
		memcpy(buf, dev->broadcast, dev->addr_len);
		return 0;
	}
}

void arp_device_down(net_device *dev)
{
	neigh_flush_device(&arp_table, dev);
}

namespace
{

void arp_solicit_neighbour(neighbour *n, skbuff *skb)
{
	net_device *dev = n->dev;
	if (!devinet_state_of(dev))
		return;
	be32 target;
	memcpy(&target, n->primary_key, 4);
	be32 saddr{};
	/* The sender address by arp_announce: the queued packet's source when it is this
	 * device's (1: and shares a subnet of the device with the target; 2: never). */
	ipv4_dev_state *st = devinet_state_of(dev);
	int announce = conf_max(st, dev_net(dev), IPV4_CONF_ARP_ANNOUNCE);
	if (skb && skb->len >= sizeof(ipv4_header) && announce != 2) {
		be32 src = ip_hdr(skb)->saddr;
		ipv4_ifaddr *ifa = devinet_lookup_local(dev_net(dev), src);
		if (ifa && ifa->state->dev == dev &&
		    (announce != 1 ||
		     arp_confirm_address(dev_net(dev), st, false, src, RT_SCOPE_HOST, target)))
			saddr = src;
	}
	if (saddr == be32{})
		saddr = devinet_pick_source(dev, target, RT_SCOPE_LINK);
	int probes = atomic_read(&n->probes);
	const u8 *dest_hw = nullptr;
	u8 ha[32];
	if (probes < neigh_parms_get(n->parms, NEIGH_VAR_UCAST_PROBES)) {
		u32 seq;
		do {
			seq = seqcount_read_begin(&n->ha_seq);
			memcpy(ha, n->ha, dev->addr_len);
		} while (seqcount_read_retry(&n->ha_seq, seq));
		dest_hw = ha;
	} else if (probes < neigh_parms_get(n->parms, NEIGH_VAR_UCAST_PROBES) +
				neigh_parms_get(n->parms, NEIGH_VAR_APP_PROBES)) {
		neigh_request_user_resolution(n);
		return;
	}
	arp_send_packet(ARPOP_REQUEST, ETH_P_ARP, target, dev, saddr, dest_hw, dev->dev_addr,
			nullptr);
}

/* A packet given up: its route learns of the failure; the neighbour core then drops it. */
void arp_report_failure(neighbour *, skbuff *skb)
{
	dst *d = skb_dst(skb);
	if (d && d->ops && d->ops->link_failure)
		d->ops->link_failure(skb);
}

/* Whether this host answers for tip, reached through out: proxy_arp with the media test, the
 * private-VLAN proxy back out of the same device, or a proxy entry for tip. */
bool arp_should_proxy(net_namespace *net, ipv4_dev_state *st, net_device *dev, net_device *out,
		      be32 sip, be32 tip)
{
	if (out == dev)
		return sip != tip && conf_on(st, net, IPV4_CONF_PROXY_ARP_PVLAN);
	if (conf_on(st, net, IPV4_CONF_PROXY_ARP)) {
		int mine = ipv4_conf_get(st, IPV4_CONF_MEDIUM_ID);
		ipv4_dev_state *out_st = out ? devinet_state_of(out) : nullptr;
		if (!mine)
			return true;
		if (mine != -1 && out_st) {
			int theirs = ipv4_conf_get(out_st, IPV4_CONF_MEDIUM_ID);
			if (theirs != -1 && theirs != mine)
				return true;
		}
	}
	return neigh_proxy_lookup(&arp_table, net, &tip, dev) ||
	       neigh_proxy_lookup(&arp_table, net, &tip, nullptr);
}

int arp_process_packet(net_namespace *net, skbuff *skb)
{
	net_device *dev = skb->dev;
	ipv4_dev_state *st = devinet_state_of(dev);
	auto *h = reinterpret_cast<arp_header *>(skb_network_header(skb));
	metadata_dst *way_back = nullptr;
	if (!st)
		goto drop;
	{
		u16 hw = be16_to_cpu(h->hw_type), pro = be16_to_cpu(h->proto_type);
		if (dev->type == ARPHRD_ETHER) {
			if ((hw != 1 && hw != 6) || pro != ETH_P_IP)
				goto drop;
		} else if (hw != dev->type || pro != ETH_P_IP) {
			goto drop;
		}
		u16 op = be16_to_cpu(h->op);
		if (op != ARPOP_REQUEST && op != ARPOP_REPLY)
			goto drop;
		u32 alen = dev->addr_len;
		const u8 *p = reinterpret_cast<const u8 *>(h + 1);
		const u8 *sha = p;
		be32 sip, tip;
		memcpy(&sip, p + alen, 4);
		const u8 *tha = p + alen + 4;
		memcpy(&tip, p + 2 * alen + 4, 4);
		u32 t = be32_to_cpu(tip);
		if ((t >> 28) == 0xe)
			goto drop;
		if ((t >> 24) == 127 && !conf_on(st, net, IPV4_CONF_ROUTE_LOCALNET))
			goto drop;
		if (sip == tip && conf_on(st, net, IPV4_CONF_DROP_GRATUITOUS_ARP))
			goto drop;
		if (op == ARPOP_REQUEST)
			if (metadata_dst *md = skb_metadata_dst(skb))
				way_back = iptunnel_metadata_answer(md, GFP_ATOMIC);
		if (sip == be32{}) {
			/* A duplicate-address probe: answered for this device's own addresses. */
			if (op == ARPOP_REQUEST && fib_addr_kind(net, tip) == RTN_LOCAL &&
			    devinet_lookup_local(net, tip) && !arp_should_ignore(net, st, sip, tip))
				arp_send_with_dst(ARPOP_REPLY, ETH_P_ARP, sip, dev, tip, sha,
						  dev->dev_addr, sha,
						  way_back ? &way_back->d : nullptr);
			goto done;
		}
		if (op == ARPOP_REQUEST) {
			/* The request is judged by the input route its target would get. */
			skb_dst_drop(skb);
			u8 type = RTN_UNSPEC;
			net_device *out = nullptr;
			if (!ipv4_input_route(skb, tip, sip, 0, dev)) {
				auto *rt = reinterpret_cast<rtable *>(skb_dst(skb));
				type = u8(rt->type);
				out = rt->d.dev;
			}
			skb_dst_drop(skb);
			if (type == RTN_LOCAL) {
				if (arp_should_ignore(net, st, sip, tip) ||
				    (conf_on(st, net, IPV4_CONF_ARPFILTER) &&
				     arp_filter_suppresses(net, dev, sip, tip)))
					goto done;
				neighbour *n = neigh_note_sender(&arp_table, sha, &sip, dev);
				if (n && !is_error_ptr(n)) {
					arp_send_with_dst(ARPOP_REPLY, ETH_P_ARP, sip, dev, tip,
							  sha, dev->dev_addr, sha,
							  way_back ? &way_back->d : nullptr);
					neigh_release(n);
				}
				goto done;
			}
			if (type == RTN_UNICAST && ipv4_conf_get(st, IPV4_CONF_FORWARDING) &&
			    arp_should_proxy(net, st, dev, out, sip, tip)) {
				neighbour *n = neigh_note_sender(&arp_table, sha, &sip, dev);
				if (n && !is_error_ptr(n))
					neigh_release(n);
				auto *ctl = reinterpret_cast<neigh_skb_cb *>(skb->cb);
				neighbour_parms *parms = neigh_parms_of(&arp_table, dev);
				if ((ctl->flags & NEIGH_CB_QUEUED_LOCALLY) ||
				    skb->pkt_type == SKB_PKT_HOST ||
				    !neigh_parms_get(parms, NEIGH_VAR_PROXY_DELAY)) {
					arp_send_with_dst(ARPOP_REPLY, ETH_P_ARP, sip, dev, tip,
							  sha, dev->dev_addr, sha,
							  way_back ? &way_back->d : nullptr);
					goto done;
				}
				if (way_back)
					dst_release(&way_back->d);
				neigh_proxy_enqueue(&arp_table, parms, skb);
				return 0;
			}
		}
		/* Learning: an entry is updated; an unsolicited one is made only as arp_accept
		 * allows, for an announcement or a reply from a unicast address. */
		neighbour *n = neigh_find_entry(&arp_table, &sip, dev);
		bool accept = (!n || is_error_ptr(n)) && arp_accept_unsolicited(net, st, sip);
		bool gratuitous = false;
		if ((n && !is_error_ptr(n)) || accept)
			gratuitous = sip == tip &&
				     (op == ARPOP_REQUEST || !memcmp(tha, sha, alen)) &&
				     fib_addr_kind(net, sip) == RTN_UNICAST;
		if (accept &&
		    (gratuitous || (op == ARPOP_REPLY && fib_addr_kind(net, sip) == RTN_UNICAST)))
			n = neigh_create_entry(&arp_table, &sip, dev, true);
		if (n && !is_error_ptr(n)) {
			u32 flags = NEIGH_UPDATE_F_WEAK_OVERRIDE;
			if (gratuitous || op == ARPOP_REPLY) {
				unsigned long lock =
				    unsigned(neigh_parms_get(n->parms, NEIGH_VAR_LOCKTIME));
				if (gratuitous || long(jiffies - n->updated) >= long(lock))
					flags |= NEIGH_UPDATE_F_OVERRIDE;
			}
			u8 state = (op == ARPOP_REPLY && skb->pkt_type == SKB_PKT_HOST)
				       ? NUD_REACHABLE
				       : NUD_STALE;
			(void)neigh_update_state(n, sha, state, flags, 0);
			neigh_release(n);
		}
	}
done:
	if (way_back)
		dst_release(&way_back->d);
	skb_free_now(skb);
	return 0;
drop:
	sk_skb_reason_drop(nullptr, skb, DROP_NOT_SPECIFIED);
	return 0;
}

constinit packet_type_handler arp_packet_type = {};

/* The ioctls. */

int arp_ioctl_get(net_namespace *net, arp_request_record *r)
{
	if (!r->dev[0])
		return -ENODEV;
	net_device *dev = __dev_get_by_name(net, r->dev);
	if (!dev)
		return -ENODEV;
	if (!r->ha.family)
		r->ha.family = dev->type;
	if ((r->flags & ATF_COM) && r->ha.family != dev->type)
		return -EINVAL;
	be32 key = arp_key_for(dev, r->pa.addr);
	neighbour *n = neigh_find_entry(&arp_table, &key, dev);
	if (!n || is_error_ptr(n))
		return -ENXIO;
	int err = 0;
	if (n->nud_state & NUD_NOARP) {
		err = -ENXIO;
	} else {
		spin_lock_bh(&n->lock);
		u32 l = dev->addr_len < 14 ? dev->addr_len : 14;
		memcpy(r->ha.data, n->ha, l);
		r->flags = (n->nud_state & NUD_PERMANENT) ? ATF_PERM | ATF_COM
			   : (n->nud_state & NUD_VALID)   ? ATF_COM
							  : 0;
		spin_unlock_bh(&n->lock);
		r->ha.family = dev->type;
		(void)strscpy(r->dev, dev->name, sizeof(r->dev));
	}
	neigh_release(n);
	return err;
}

int arp_ioctl_device(net_namespace *net, arp_request_record *r, net_device **out)
{
	*out = nullptr;
	if (r->dev[0]) {
		net_device *dev = __dev_get_by_name(net, r->dev);
		if (!dev)
			return -ENODEV;
		if (!r->ha.family)
			r->ha.family = dev->type;
		if ((r->flags & ATF_COM) && r->ha.family != dev->type)
			return -EINVAL;
		*out = dev;
		return 0;
	}
	if (r->flags & ATF_PUBL)
		return 0;
	ipv4_flow_key fl = {};
	fl.daddr = r->pa.addr;
	fl.scope = RT_SCOPE_LINK;
	rtable *rt = ip_route_output_flow(net, &fl);
	if (is_error_ptr(rt))
		return int(ptr_error(rt));
	*out = rt->d.dev;
	dst_release(&rt->d);
	return *out ? 0 : -EINVAL;
}

int arp_ioctl_set(net_namespace *net, arp_request_record *r, net_device *dev)
{
	if (r->flags & ATF_PUBL) {
		if (r->netmask.addr == cpu_to_be32(0xffffffffu))
			return neigh_proxy_create(&arp_table, net, &r->pa.addr, dev, 0, 0, true);
		ipv4_conf_block *all = devinet_conf_all(net);
		if (dev) {
			ipv4_dev_state *st = devinet_state_of(dev);
			if (!st)
				return -ENXIO;
			st->conf.data[IPV4_CONF_PROXY_ARP - 1] = 1;
			st->conf.changed |= 1ull << (IPV4_CONF_PROXY_ARP - 1);
		} else {
			all->data[IPV4_CONF_PROXY_ARP - 1] = 1;
		}
		return 0;
	}
	if (r->ha.family != dev->type)
		return -EINVAL;
	be32 key = arp_key_for(dev, r->pa.addr);
	neighbour *n = neigh_find_entry(&arp_table, &key, dev);
	if (!n)
		n = neigh_create_entry(&arp_table, &key, dev, true);
	if (is_error_ptr(n))
		return int(ptr_error(n));
	u8 state = NUD_STALE;
	if (r->flags & ATF_PERM) {
		state = NUD_PERMANENT;
		r->flags |= ATF_COM;
	}
	int err = neigh_update_state(n, (r->flags & ATF_COM) ? r->ha.data : nullptr, state,
				     NEIGH_UPDATE_F_OVERRIDE | NEIGH_UPDATE_F_ADMIN, 0);
	neigh_release(n);
	return err;
}

int arp_entry_invalidate(net_device *dev, be32 addr, bool force)
{
	be32 key = arp_key_for(dev, addr);
	neighbour *n = neigh_find_entry(&arp_table, &key, dev);
	if (!n || is_error_ptr(n))
		return -ENXIO;
	int err = -ENXIO;
	if ((n->nud_state & NUD_VALID) && !force) {
		neigh_release(n);
		return 0;
	}
	if (n->nud_state & ~NUD_NOARP)
		err = neigh_update_state(n, nullptr, NUD_FAILED,
					 NEIGH_UPDATE_F_OVERRIDE | NEIGH_UPDATE_F_ADMIN, 0);
	neigh_remove_entry(&arp_table, n);
	neigh_release(n);
	return err;
}

int arp_ioctl_delete(net_namespace *net, arp_request_record *r, net_device *dev)
{
	if (r->flags & ATF_PUBL) {
		if (r->netmask.addr == cpu_to_be32(0xffffffffu))
			return neigh_proxy_delete(&arp_table, net, &r->pa.addr, dev);
		if (dev) {
			ipv4_dev_state *st = devinet_state_of(dev);
			if (!st)
				return -ENXIO;
			st->conf.data[IPV4_CONF_PROXY_ARP - 1] = 0;
		} else {
			devinet_conf_all(net)->data[IPV4_CONF_PROXY_ARP - 1] = 0;
		}
		return 0;
	}
	if (!dev)
		return -EINVAL;
	return arp_entry_invalidate(dev, r->pa.addr, true);
}

/* /proc/net/arp. */

void *arp_seq_start(seq_file *seq, s64 *pos)
{
	if (*pos == 0) {
		rcu_read_lock(); /* as the walker's start takes it, for the stop */
		return SEQ_START_TOKEN;
	}
	s64 p = *pos - 1;
	void *v = neigh_proc_seq_start(seq, &p, &arp_table, NEIGH_SEQ_SKIP_NOARP);
	return v;
}

void *arp_seq_next(seq_file *seq, void *v, s64 *pos)
{
	if (v == SEQ_START_TOKEN) {
		++*pos;
		s64 p = 0;
		rcu_read_unlock();
		return neigh_proc_seq_start(seq, &p, &arp_table, NEIGH_SEQ_SKIP_NOARP);
	}
	return neigh_proc_seq_next(seq, v, pos);
}

void arp_seq_stop(seq_file *seq, void *v)
{
	neigh_proc_seq_stop(seq, v);
}

int arp_seq_show(seq_file *seq, void *v)
{
	if (v == SEQ_START_TOKEN) {
		seq_printf(
		    seq, "IP address       HW type     Flags       HW address            Mask     "
			 "Device\n");
		return 0;
	}
	auto *n = static_cast<neighbour *>(v);
	auto *st = static_cast<neigh_seq_state *>(seq->private_data);
	net_device *dev = n->dev;
	if (dev_net(dev) != st->net)
		return 0;
	char hw[3 * 9 + 1] = "";
	spin_lock_bh(&n->lock);
	u32 alen = dev->addr_len < 9 ? dev->addr_len : 9;
	for (u32 i = 0, at = 0; i < alen; i++)
		at += u32(snprintf(hw + at, sizeof(hw) - at, i ? ":%02x" : "%02x", n->ha[i]));
	u32 flags = (n->nud_state & NUD_PERMANENT) ? ATF_PERM | ATF_COM
		    : (n->nud_state & NUD_VALID)   ? ATF_COM
						   : 0;
	spin_unlock_bh(&n->lock);
	char addr[20];
	snprintf(addr, sizeof(addr), "%pI4", n->primary_key);
	seq_printf(seq, "%-16s 0x%-10x0x%-10x%-17s     *        %s\n", addr, unsigned(dev->type),
		   flags, hw, dev->name);
	return 0;
}

constexpr seq_iterator_ops arp_seq_ops = {
    .start = arp_seq_start,
    .stop = arp_seq_stop,
    .next = arp_seq_next,
    .show = arp_seq_show,
};

int arp_device_event(notifier_entry *, unsigned long event, void *ptr)
{
	auto *dev = static_cast<net_device *>(netdev_notifier_info_to_dev(ptr));
	if (event == NETDEV_CHANGEADDR) {
		neigh_flush_on_address_change(&arp_table, dev);
		rtable_cache_invalidate(dev_net(dev));
	} else if (event == NETDEV_DOWN || event == NETDEV_UNREGISTER) {
		arp_device_down(dev);
	}
	return NOTIFIER_DONE;
}

constinit notifier_entry arp_notifier = {arp_device_event, nullptr, 0};

} // namespace

extern "C" {

neighbour_table arp_table = {};

int arp_receive(skbuff *skb, net_device *dev, packet_type_handler *, net_device *)
{
	if ((dev->flags & IFF_NOARP) || skb->pkt_type == SKB_PKT_OTHERHOST ||
	    skb->pkt_type == SKB_PKT_LOOPBACK) {
		skb_free_now(skb);
		return 0;
	}
	skb = skb_share_check(skb, GFP_ATOMIC);
	if (!skb)
		return 1;
	u32 need = sizeof(arp_header) + 2 * (dev->addr_len + 4u);
	if (skb->len < need) {
		sk_skb_reason_drop(nullptr, skb, DROP_PKT_TOO_SMALL);
		return 1;
	}
	if (!pskb_may_pull(skb, need)) {
		sk_skb_reason_drop(nullptr, skb, DROP_NOMEM);
		return 1;
	}
	skb_reset_network_header(skb);
	auto *h = reinterpret_cast<arp_header *>(skb_network_header(skb));
	if (h->hw_len != dev->addr_len || h->proto_len != 4) {
		sk_skb_reason_drop(nullptr, skb, DROP_NOT_SPECIFIED);
		return 1;
	}
	memset(skb->cb, 0, sizeof(neigh_skb_cb));
	return arp_process_packet(dev_net(dev), skb);
}

/* A proxied request the proxy queue held back: judged again, now answered at once. */
static void arp_proxy_redo(skbuff *skb)
{
	(void)arp_process_packet(dev_net(skb->dev), skb);
}

/* A packet sent with the confirm flag: its sender saw the peer answer, so the neighbour is
 * reachable now without a probe. */
static void arp_confirm_for_packet(neighbour *n, skbuff *skb)
{
	/* State 6 is a connection's small TIME-WAIT record, which has no such flag. */
	constexpr u8 time_wait_record = 6;
	if (skb->sk && skb->sk->state != time_wait_record)
		skb->sk->dst_pending_confirm = 0;
	if (n->confirmed != jiffies)
		n->confirmed = jiffies;
}

/* Fills the neighbour's cached link-layer header once (false: the device cannot cache one). */
static bool arp_cache_header(neighbour *n, be16 type)
{
	const header_operations *ops = n->dev->header_ops;
	if (!ops || !ops->cache)
		return false;
	bool ok = true;
	spin_lock_bh(&n->lock);
	if (!n->hh.hh_len) {
		seqcount_write_begin(&n->hh.seq);
		ok = ops->cache(n, &n->hh, type) == 0;
		seqcount_write_end(&n->hh.seq);
	}
	spin_unlock_bh(&n->lock);
	return ok;
}

/* A connected neighbour with a cached header: the header is copied in front (16 bytes, or
 * the length rounded up to 16) and the frame queued; no resolution call. */
static int arp_cached_header_output(neighbour *n, skbuff *skb)
{
	hh_cache *hh = &n->hh;
	if (!__atomic_load_n(&hh->hh_len, __ATOMIC_ACQUIRE) && !arp_cache_header(n, skb->protocol))
		return n->output(n, skb);
	u32 len, room;
	u32 seq;
	do {
		seq = seqcount_read_begin(&hh->seq);
		len = hh->hh_len;
		room = len <= 16 ? 16 : (len + 15) & ~15u;
		if (!len || room > HH_DATA_MAX)
			return n->output(n, skb);
		if (skb_headroom(skb) < room &&
		    pskb_expand_head(skb, room - skb_headroom(skb), 0, GFP_ATOMIC)) {
			sk_skb_reason_drop(nullptr, skb, DROP_NOMEM);
			return -ENOMEM;
		}
		/* The usual header (Ethernet's 14 bytes) takes the fixed 16-byte copy. */
		if (room == 16)
			__builtin_memcpy(skb->data - 16, hh->data, 16);
		else
			memcpy(skb->data - room, hh->data, room);
	} while (seqcount_read_retry(&hh->seq, seq));
	skb_push(skb, len);
	return dev_queue_xmit(skb);
}

void arp_confirm_neighbour(net_device *dev, be32 nexthop)
{
	be32 key = arp_key_for(dev, nexthop);
	rcu_read_lock();
	if (neighbour *n = neigh_lookup_noref(&arp_table, &key, dev))
		if (n->confirmed != jiffies)
			n->confirmed = jiffies;
	rcu_read_unlock();
}

int ip_neighbour_output(net_namespace *, skbuff *skb, rtable *rt)
{
	net_device *dev = rt->d.dev;
	ipv4_header *h = ip_hdr(skb);
	be32 nexthop = rt->uses_gateway ? rt->gw : h->daddr;
	be32 key = arp_key_for(dev, nexthop);
	rcu_read_lock();
	/* A known neighbour is used under the read lock, without a reference. */
	if (neighbour *n = neigh_lookup_noref(&arp_table, &key, dev)) {
		if (skb->dst_pending_confirm)
			arp_confirm_for_packet(n, skb);
		/* An IPv6 gateway's entry may not use the cached header. */
		int ret = (n->nud_state & NUD_CONNECTED) && rt->gw_family != SOCK_FAMILY_INET6
			      ? arp_cached_header_output(n, skb)
			      : n->output(n, skb);
		rcu_read_unlock();
		return ret;
	}
	rcu_read_unlock();
	neighbour *n = neigh_create_entry(&arp_table, &key, dev, true);
	if (is_error_ptr(n)) {
		sk_skb_reason_drop(nullptr, skb, DROP_NEIGH_CREATEFAIL);
		return -EINVAL;
	}
	if (skb->dst_pending_confirm)
		arp_confirm_for_packet(n, skb);
	int ret = n->output(n, skb);
	neigh_release(n);
	return ret;
}

int arp_ioctl_request(net_namespace *net, unsigned cmd, void *user)
{
	if (cmd != SIOCGARP && cmd != SIOCSARP && cmd != SIOCDARP)
		return -EINVAL;
	if (cmd != SIOCGARP && !ns_capable(net->user_ns, CAP_NET_ADMIN))
		return -EPERM;
	arp_request_record r;
	if (_copy_from_user(&r, user, sizeof(r)))
		return -EFAULT;
	r.dev[15] = 0;
	if (r.pa.family != SOCK_FAMILY_INET)
		return -EPFNOSUPPORT;
	if (r.flags & ATF_PUBL) {
		if (r.flags & ATF_NETMASK) {
			u32 m = be32_to_cpu(r.netmask.addr);
			if (m && m != 0xffffffffu)
				return -EINVAL;
		} else {
			r.netmask.addr = cpu_to_be32(0xffffffffu);
		}
	} else {
		if (r.flags & (ATF_NETMASK | ATF_DONTPUB))
			return -EINVAL;
		r.netmask.addr = cpu_to_be32(0xffffffffu);
	}
	int err;
	if (cmd == SIOCGARP) {
		rcu_read_lock();
		err = arp_ioctl_get(net, &r);
		rcu_read_unlock();
		if (!err && _copy_to_user(user, &r, sizeof(r)))
			err = -EFAULT;
		return err;
	}
	rtnl_lock();
	net_device *dev;
	err = arp_ioctl_device(net, &r, &dev);
	if (!err)
		err =
		    cmd == SIOCSARP ? arp_ioctl_set(net, &r, dev) : arp_ioctl_delete(net, &r, dev);
	rtnl_unlock();
	return err;
}

void arp_setup(void)
{
	neighbour_table &t = arp_table;
	t.family = 2;
	t.key_len = 4;
	t.protocol = cpu_to_be16(ETH_P_IP);
	t.hash = arp_key_hash;
	t.key_eq = arp_key_match;
	t.constructor = arp_neighbour_construct;
	t.is_multicast = arp_key_is_multicast;
	t.proxy_redo = arp_proxy_redo;
	t.id = "arp_cache";
	t.gc_interval = 30 * HZ;
	t.gc_thresh1 = 128;
	t.gc_thresh2 = 512;
	t.gc_thresh3 = 1024;
	int *d = t.parms.data;
	d[NEIGH_VAR_MCAST_PROBES] = 3;
	d[NEIGH_VAR_UCAST_PROBES] = 3;
	d[NEIGH_VAR_APP_PROBES] = 0;
	d[NEIGH_VAR_MCAST_REPROBES] = 0;
	d[NEIGH_VAR_RETRANS_TIME] = 1 * HZ;
	d[NEIGH_VAR_BASE_REACHABLE_TIME] = 30 * HZ;
	d[NEIGH_VAR_DELAY_PROBE_TIME] = 5 * HZ;
	d[NEIGH_VAR_INTERVAL_PROBE_TIME_MS] = 5 * HZ;
	d[NEIGH_VAR_GC_STALETIME] = 60 * HZ;
	d[NEIGH_VAR_QUEUE_LEN_BYTES] = 180224;
	d[NEIGH_VAR_PROXY_QLEN] = 64;
	d[NEIGH_VAR_ANYCAST_DELAY] = 1 * HZ;
	d[NEIGH_VAR_PROXY_DELAY] = (8 * HZ) / 10;
	d[NEIGH_VAR_LOCKTIME] = 1 * HZ;
	neigh_table_register(0, &arp_table);
	arp_packet_type.type = cpu_to_be16(ETH_P_ARP);
	arp_packet_type.func = arp_receive;
	dev_add_pack(&arp_packet_type);
	if (register_netdevice_notifier(&arp_notifier))
		panic("ARP: the device events could not be registered\n");
}

void arp_proc_init(net_namespace *net)
{
	if (net->proc_net)
		(void)proc_create_net_data("arp", 0444, net->proc_net, &arp_seq_ops,
					   sizeof(neigh_seq_state), nullptr);
}

void arp_proc_exit(net_namespace *net)
{
	if (net->proc_net)
		(void)remove_proc_entry("arp", net->proc_net);
}

} // extern "C"
