/*
 * IPv4 multicast membership: the groups each device has joined (a list,
 * and a 512-bucket hash once a device has four), counted by the sockets
 * and kernel users that joined them, with the device's link-layer filter
 * programmed through the group's mapped address; socket memberships with
 * their limit; the receive path's question whether a device has a group;
 * and /proc/net/igmp and /proc/net/mcfilter. Reports: version 3
 * state-change records when groups are joined and left (robustness
 * times), answers to version 1, 2 and 3 queries after a random delay,
 * and the suppression of an answer another host gave first.
 */
#include <norva/err.h>
#include <norva/errno.h>
#include <norva/inetdevice.h>
#include <norva/interrupt.h>
#include <norva/jiffies.h>
#include <norva/random.h>
#include <norva/time64.h>
#include <norva/timer.h>
#include <norva/ip.h>
#include <norva/kernel.h>
#include <norva/net_namespace.h>
#include <norva/netdevice.h>
#include <norva/panic.h>
#include <norva/proc_fs.h>
#include <norva/rcupdate.h>
#include <norva/route.h>
#include <norva/rtnetlink.h>
#include <norva/seq_file.h>
#include <norva/slab.h>
#include <norva/string.h>
#include <norva/sysctl.h>

#include "ipv4_internal.h"

namespace
{

constexpr u32 MC_HASH_SIZE = 512;
constexpr u32 MC_HASH_AT = 4;
/* Filter modes: exclude (0) and include (1); joins without sources exclude none. */
constexpr u8 MCAST_EXCLUDE = 0;

u32 mc_hash_of(be32 group)
{
	return (be32_to_cpu(group) * 0x61c88647u) >> 23;
}

bool is_multicast(be32 a)
{
	return (be32_to_cpu(a) >> 28) == 0xe;
}

ipv4_mc_group *group_find(ipv4_dev_state *st, be32 group)
{
	if (st->mc_hash) {
		for (ipv4_mc_group *g = st->mc_hash[mc_hash_of(group)]; g; g = g->hash_next)
			if (g->multiaddr == group)
				return g;
		return nullptr;
	}
	for (ipv4_mc_group *g = st->mc_list; g; g = g->next)
		if (g->multiaddr == group)
			return g;
	return nullptr;
}

/* The link-layer address of an IPv4 group on an Ethernet-like device. */
void group_link_address(be32 group, u8 *out)
{
	u32 a = be32_to_cpu(group);
	const u8 mac[6] = {0x01, 0x00, 0x5e, u8((a >> 16) & 0x7f), u8(a >> 8), u8(a)};
	memcpy(out, mac, 6);
}

void group_load(ipv4_mc_group *g, bool on)
{
	net_device *dev = g->st->dev;
	if (g->loaded == on || dev->addr_len != 6 || (dev->flags & IFF_LOOPBACK))
		return;
	u8 mac[6];
	group_link_address(g->multiaddr, mac);
	if (on)
		(void)dev_mc_add(dev, mac);
	else
		(void)dev_mc_del(dev, mac);
	g->loaded = on;
}

void group_free_rcu(rcu_callback *head)
{
	kfree(record_of(head, ipv4_mc_group, rcu));
}

void hash_build(ipv4_dev_state *st)
{
	auto **h = static_cast<ipv4_mc_group **>(
	    kzalloc(sizeof(ipv4_mc_group *) * MC_HASH_SIZE, GFP_KERNEL));
	if (!h)
		return;
	for (ipv4_mc_group *g = st->mc_list; g; g = g->next) {
		u32 b = mc_hash_of(g->multiaddr);
		g->hash_next = h[b];
		h[b] = g;
	}
	rcu_assign_pointer(st->mc_hash, h);
}

void group_unlink(ipv4_dev_state *st, ipv4_mc_group *g)
{
	for (ipv4_mc_group **l = &st->mc_list; *l; l = &(*l)->next)
		if (*l == g) {
			*l = g->next;
			break;
		}
	if (st->mc_hash)
		for (ipv4_mc_group **l = &st->mc_hash[mc_hash_of(g->multiaddr)]; *l;
		     l = &(*l)->hash_next)
			if (*l == g) {
				*l = g->hash_next;
				break;
			}
	st->mc_count--;
}

/* The device a request names: by index, by local address, or the route to the group. */
ipv4_dev_state *request_device(net_namespace *net, ipv4_mreqn *req)
{
	if (req->ifindex) {
		net_device *dev = __dev_get_by_index(net, req->ifindex);
		return dev ? devinet_state_of(dev) : nullptr;
	}
	if (req->address != be32{}) {
		ipv4_ifaddr *ifa = devinet_lookup_local(net, req->address);
		if (!ifa)
			return nullptr;
		req->ifindex = ifa->state->dev->ifindex;
		return ifa->state;
	}
	ipv4_flow_key key = {};
	key.daddr = req->multiaddr;
	rtable *rt = ip_route_output_flow(net, &key);
	if (is_error_ptr(rt))
		return nullptr;
	ipv4_dev_state *st = devinet_state_of(rt->d.dev);
	if (st)
		req->ifindex = rt->d.dev->ifindex;
	dst_release(&rt->d);
	return st;
}

void socklist_free_rcu(rcu_callback *head)
{
	kfree(record_of(head, ipv4_mc_socklist, rcu));
}

constexpr u8 IGMP_QUERY = 0x11, IGMPV1_REPORT = 0x12, IGMPV2_REPORT = 0x16, IGMP_LEAVE = 0x17,
	     IGMPV3_REPORT = 0x22;
constexpr u8 MODE_IS_EXCLUDE = 2, CHANGE_TO_INCLUDE = 3, CHANGE_TO_EXCLUDE = 4;
constexpr u8 IGMP_QRV = 2;
constexpr unsigned long QUERY_INTERVAL = 125 * HZ, QUERY_RESPONSE_INTERVAL = 10 * HZ;
constexpr u32 ALL_ROUTERS = 0xe0000002, ALL_HOSTS = 0xe0000001, V3_REPORTS = 0xe0000016;

/* Groups never reported: all-hosts, and the link-local block while those reports are off. */
bool is_reported(be32 group)
{
	u32 g = be32_to_cpu(group);
	return g != ALL_HOSTS;
}

int version_of(ipv4_dev_state *st)
{
	int forced = ipv4_conf_get(st, IPV4_CONF_FORCE_IGMP_VERSION);
	if (forced == 1 || (st->mr_v1_seen && time_before(jiffies, st->mr_v1_seen)))
		return 1;
	if (forced == 2 || (st->mr_v2_seen && time_before(jiffies, st->mr_v2_seen)))
		return 2;
	return 3;
}

unsigned long unsolicited_interval(ipv4_dev_state *st)
{
	int ms = version_of(st) == 3
		     ? ipv4_conf_get(st, IPV4_CONF_IGMPV3_UNSOLICITED_REPORT_INTERVAL)
		     : ipv4_conf_get(st, IPV4_CONF_IGMPV2_UNSOLICITED_REPORT_INTERVAL);
	unsigned long j = __msecs_to_jiffies(u32(ms));
	return j ? j : 1;
}

/* A packet to dst out of st's device with the 24-byte IGMP header (router alert) and room for
 * len bytes of message, or none. */
skbuff *igmp_packet(ipv4_dev_state *st, be32 dst, u32 len)
{
	net_device *dev = st->dev;
	net_namespace *net = dev_net(dev);
	ipv4_flow_key key = {};
	key.daddr = dst;
	key.oif = dev->ifindex;
	key.proto = IPPROTO_IGMP;
	rtable *rt = ip_route_output_flow(net, &key);
	if (is_error_ptr(rt))
		return nullptr;
	u32 hh = ip_link_reserve(dev);
	skbuff *skb = __alloc_skb(hh + 24 + len + dev->needed_tailroom, GFP_ATOMIC);
	if (!skb) {
		dst_release(&rt->d);
		return nullptr;
	}
	skb_reserve(skb, hh);
	skb->priority = 7;
	skb_dst_set(skb, &rt->d);
	skb->protocol = cpu_to_be16(ETH_P_IP);
	u8 *p = static_cast<u8 *>(skb_put(skb, 24));
	memset(p, 0, 24);
	skb_reset_network_header(skb);
	auto *h = reinterpret_cast<ipv4_header *>(p);
	h->version_ihl = 0x46;
	h->tos = 0xc0;
	h->frag_off = cpu_to_be16(IPV4_DF);
	h->ttl = 1;
	h->protocol = IPPROTO_IGMP;
	h->saddr = key.saddr;
	h->daddr = dst;
	ip_choose_identifier(net, h, nullptr, 1);
	p[20] = IPOPT_RA;
	p[21] = 4;
	skb_set_transport_header(skb, 24);
	return skb;
}

void igmp_send(skbuff *skb, u32 igmp_len)
{
	u8 *igmp = skb_transport_header(skb);
	memset(igmp + 2, 0, 2);
	be16 check = ip_compute_csum(igmp, igmp_len);
	memcpy(igmp + 2, &check, 2);
	net_namespace *net = dev_net(skb_dst(skb)->dev);
	(void)ip_local_send(net, nullptr, skb);
}

/* A version 1 or 2 report, or a leave. */
void send_report_v12(ipv4_dev_state *st, be32 group, u8 type)
{
	be32 dst = type == IGMP_LEAVE ? cpu_to_be32(ALL_ROUTERS) : group;
	skbuff *skb = igmp_packet(st, dst, 8);
	if (!skb)
		return;
	u8 *m = static_cast<u8 *>(skb_put(skb, 8));
	m[0] = type;
	m[1] = 0;
	memcpy(m + 4, &group, 4);
	igmp_send(skb, 8);
}

/* A version 3 report: one record (header only) per group given by pick. */
template <typename Pick>
void send_report_v3(ipv4_dev_state *st, Pick pick)
{
	u32 room = (st->dev->mtu < 576 ? st->dev->mtu : 576) - 24 - 8;
	skbuff *skb = nullptr;
	u16 records = 0;
	auto flush = [&]() {
		if (!skb)
			return;
		u8 *m = skb_transport_header(skb);
		m[6] = u8(records >> 8);
		m[7] = u8(records);
		igmp_send(skb, 8 + 8u * records);
		skb = nullptr;
		records = 0;
	};
	auto add = [&](be32 group, u8 type) {
		if (skb && 8u * (records + 1) > room)
			flush();
		if (!skb) {
			skb = igmp_packet(st, cpu_to_be32(V3_REPORTS), room + 8);
			if (!skb)
				return;
			u8 *m = static_cast<u8 *>(skb_put(skb, 8));
			memset(m, 0, 8);
			m[0] = IGMPV3_REPORT;
		}
		u8 *r = static_cast<u8 *>(skb_put(skb, 8));
		memset(r, 0, 8);
		r[0] = type;
		memcpy(r + 4, &group, 4);
		records++;
	};
	pick(add);
	flush();
}

/* The state-change report: a change-to-exclude record for each group joined, a change-to-include
 * record for each group left, while their counts last. */
void send_state_change(ipv4_dev_state *st)
{
	send_report_v3(st, [&](auto add) {
		for (ipv4_mc_group **l = &st->mc_tomb; *l;) {
			ipv4_mc_group *g = *l;
			add(g->multiaddr, CHANGE_TO_INCLUDE);
			if (!--g->crcount) {
				*l = g->next;
				call_rcu(&g->rcu, group_free_rcu);
				continue;
			}
			l = &g->next;
		}
		for (ipv4_mc_group *g = st->mc_list; g; g = g->next)
			if (g->crcount && is_reported(g->multiaddr)) {
				add(g->multiaddr, CHANGE_TO_EXCLUDE);
				g->crcount--;
			}
	});
}

void ifc_timer_expire(timer_list *t)
{
	ipv4_dev_state *st = record_of(t, ipv4_dev_state, mr_ifc_timer);
	send_state_change(st);
	if (st->mr_ifc_count && --st->mr_ifc_count)
		mod_timer(&st->mr_ifc_timer,
			  jiffies + 2 + get_random_u32_below(u32(unsolicited_interval(st))));
}

void gq_timer_expire(timer_list *t)
{
	ipv4_dev_state *st = record_of(t, ipv4_dev_state, mr_gq_timer);
	send_report_v3(st, [&](auto add) {
		for (ipv4_mc_group *g = st->mc_list; g; g = g->next)
			if (is_reported(g->multiaddr))
				add(g->multiaddr, MODE_IS_EXCLUDE);
	});
}

void group_timer_expire(timer_list *t)
{
	ipv4_mc_group *g = record_of(t, ipv4_mc_group, timer);
	g->tm_running = 0;
	g->reporter = 1;
	int v = version_of(g->st);
	if (v == 3)
		send_report_v3(g->st, [&](auto add) { add(g->multiaddr, MODE_IS_EXCLUDE); });
	else
		send_report_v12(g->st, g->multiaddr, v == 1 ? IGMPV1_REPORT : IGMPV2_REPORT);
}

void group_timer_start(ipv4_mc_group *g, unsigned long bound)
{
	unsigned long when = jiffies + 2 + get_random_u32_below(u32(bound ? bound : 1));
	if (g->tm_running && time_before(g->timer.expires, when))
		return;
	g->tm_running = 1;
	mod_timer(&g->timer, when);
}

void schedule_state_change(ipv4_dev_state *st)
{
	if (version_of(st) != 3)
		return;
	st->mr_ifc_count = st->mr_qrv ? st->mr_qrv : IGMP_QRV;
	mod_timer(&st->mr_ifc_timer, jiffies + 2 + get_random_u32_below(1));
}

void group_start(ipv4_mc_group *g)
{
	ipv4_dev_state *st = g->st;
	if (!is_reported(g->multiaddr) || (st->dev->flags & IFF_LOOPBACK))
		return;
	if (version_of(st) != 3) {
		group_timer_start(g, 1);
		return;
	}
	g->crcount = st->mr_qrv ? st->mr_qrv : IGMP_QRV;
	schedule_state_change(st);
}

/* The group leaves the device: its leaving is reported (it may be freed here). */
void group_stop(ipv4_mc_group *g)
{
	ipv4_dev_state *st = g->st;
	bool reporter = g->reporter;
	if (timer_delete(&g->timer))
		g->tm_running = 0;
	if (!is_reported(g->multiaddr) || (st->dev->flags & IFF_LOOPBACK) || st->dead) {
		call_rcu(&g->rcu, group_free_rcu);
		return;
	}
	int v = version_of(st);
	if (v == 3) {
		/* A record of its own for the leaving: readers may still walk g's link. */
		auto *t = static_cast<ipv4_mc_group *>(kzalloc(sizeof(ipv4_mc_group), GFP_ATOMIC));
		if (t) {
			t->st = st;
			t->multiaddr = g->multiaddr;
			t->crcount = st->mr_qrv ? st->mr_qrv : IGMP_QRV;
			t->next = st->mc_tomb;
			st->mc_tomb = t;
			schedule_state_change(st);
		}
		call_rcu(&g->rcu, group_free_rcu);
		return;
	}
	if (v == 2 && reporter)
		send_report_v12(st, g->multiaddr, IGMP_LEAVE);
	call_rcu(&g->rcu, group_free_rcu);
}

/* The maximum response code as jiffies (tenths of a second; 128 and above: mantissa and exponent).
 */
unsigned long response_delay(u8 code)
{
	u32 v = code < 128 ? code : (u32((code & 0x0f) | 0x10) << (((code >> 4) & 7) + 3));
	return v * (HZ / 10);
}

int igmp_proc_show(seq_file *seq, void *)
{
	auto *net = static_cast<net_namespace *>(seq->private_data);
	seq_puts(seq, "Idx\tDevice    : Count Querier\tGroup    Users Timer\tReporter\n");
	rtnl_lock();
	net_device *dev;
	list_for_each_entry(dev, &net->dev_list, dev_list)
	{
		ipv4_dev_state *st = devinet_state_of(dev);
		if (!st || !st->mc_list)
			continue;
		seq_printf(seq, "%d\t%-10s: %5d %7s\n", dev->ifindex, dev->name, int(st->mc_count),
			   "V3");
		for (ipv4_mc_group *g = st->mc_list; g; g = g->next)
			seq_printf(seq, "\t\t\t\t%08X %5d %d:%08lX\t\t%d\n",
				   be32_to_cpu(g->multiaddr), int(g->users), 0, 0ul, 0);
	}
	rtnl_unlock();
	return 0;
}

int mcfilter_proc_show(seq_file *seq, void *)
{
	seq_puts(seq, "Idx Device        MCA        SRC    INC    EXC\n");
	return 0;
}

void device_join(ipv4_dev_state *st, be32 group);
void device_leave(ipv4_dev_state *st, be32 group);

} // namespace

extern "C" {

void igmp_device_join(ipv4_dev_state *st, be32 group)
{
	ASSERT_RTNL();
	local_bh_disable();
	device_join(st, group);
	local_bh_enable();
}

void igmp_device_leave(ipv4_dev_state *st, be32 group)
{
	ASSERT_RTNL();
	local_bh_disable();
	device_leave(st, group);
	local_bh_enable();
}

} // extern "C"

namespace
{

/* The report timers run from soft interrupts: the callers keep them off. */
void device_join(ipv4_dev_state *st, be32 group)
{
	ipv4_mc_group *g = group_find(st, group);
	if (g) {
		g->users++;
		g->sfcount[MCAST_EXCLUDE]++;
		return;
	}
	g = static_cast<ipv4_mc_group *>(kzalloc(sizeof(ipv4_mc_group), GFP_KERNEL));
	if (!g)
		return;
	g->st = st;
	g->multiaddr = group;
	g->users = 1;
	g->sfmode = MCAST_EXCLUDE;
	g->sfcount[MCAST_EXCLUDE] = 1;
	g->created = jiffies;
	g->next = st->mc_list;
	rcu_assign_pointer(st->mc_list, g);
	st->mc_count++;
	if (st->mc_hash) {
		u32 b = mc_hash_of(group);
		g->hash_next = st->mc_hash[b];
		rcu_assign_pointer(st->mc_hash[b], g);
	} else if (st->mc_count >= MC_HASH_AT) {
		hash_build(st);
	}
	timer_setup(&g->timer, group_timer_expire, 0);
	/* A group left a moment ago and joined again is no longer reported as left. */
	for (ipv4_mc_group **l = &st->mc_tomb; *l; l = &(*l)->next)
		if ((*l)->multiaddr == group) {
			ipv4_mc_group *old = *l;
			*l = old->next;
			call_rcu(&old->rcu, group_free_rcu);
			break;
		}
	group_load(g, true);
	group_start(g);
	rtable_cache_invalidate(dev_net(st->dev));
}

void device_leave(ipv4_dev_state *st, be32 group)
{
	ipv4_mc_group *g = group_find(st, group);
	if (!g)
		return;
	if (g->sfcount[MCAST_EXCLUDE])
		g->sfcount[MCAST_EXCLUDE]--;
	if (--g->users)
		return;
	group_unlink(st, g);
	group_load(g, false);
	rtable_cache_invalidate(dev_net(st->dev));
	group_stop(g);
}

} // namespace

extern "C" {

bool igmp_device_has_group(ipv4_dev_state *st, be32 group, be32, u8)
{
	/* Every host belongs to all-hosts; without source filters every joined group is wanted
	 * from every source. */
	return st && (be32_to_cpu(group) == ALL_HOSTS || group_find(st, group) != nullptr);
}

void igmp_device_init(ipv4_dev_state *st)
{
	timer_setup(&st->mr_ifc_timer, ifc_timer_expire, 0);
	timer_setup(&st->mr_gq_timer, gq_timer_expire, 0);
	st->mr_qrv = IGMP_QRV;
}

void igmp_device_destroy(ipv4_dev_state *st)
{
	ASSERT_RTNL();
	(void)timer_delete_sync(&st->mr_ifc_timer);
	(void)timer_delete_sync(&st->mr_gq_timer);
	while (ipv4_mc_group *g = st->mc_list) {
		group_unlink(st, g);
		group_load(g, false);
		(void)timer_delete_sync(&g->timer);
		call_rcu(&g->rcu, group_free_rcu);
	}
	while (ipv4_mc_group *g = st->mc_tomb) {
		st->mc_tomb = g->next;
		call_rcu(&g->rcu, group_free_rcu);
	}
	kfree(st->mc_hash);
	st->mc_hash = nullptr;
}

int igmp_socket_join(sock *sk, ipv4_mreqn *req)
{
	if (!is_multicast(req->multiaddr))
		return -EINVAL;
	net_namespace *net = sock_net(sk);
	inet_socket_record *inet = inet_sk(sk);
	rtnl_lock();
	int err = 0;
	int count = 0;
	ipv4_dev_state *st = request_device(net, req);
	if (!st) {
		err = -ENODEV;
		goto out;
	}
	for (auto *m = static_cast<ipv4_mc_socklist *>(inet->mc_list); m; m = m->next) {
		if (m->multi.multiaddr == req->multiaddr && m->multi.ifindex == req->ifindex) {
			err = -EADDRINUSE;
			goto out;
		}
		count++;
	}
	if (count >= ipv4_net(net)->igmp_max_memberships) {
		err = -ENOBUFS;
		goto out;
	}
	{
		auto *m =
		    static_cast<ipv4_mc_socklist *>(kzalloc(sizeof(ipv4_mc_socklist), GFP_KERNEL));
		if (!m) {
			err = -ENOBUFS;
			goto out;
		}
		m->multi = *req;
		m->sfmode = MCAST_EXCLUDE;
		m->next = static_cast<ipv4_mc_socklist *>(inet->mc_list);
		rcu_assign_pointer(inet->mc_list, static_cast<void *>(m));
		igmp_device_join(st, req->multiaddr);
	}
out:
	rtnl_unlock();
	return err;
}

int igmp_socket_leave(sock *sk, ipv4_mreqn *req)
{
	net_namespace *net = sock_net(sk);
	inet_socket_record *inet = inet_sk(sk);
	rtnl_lock();
	int err = -EADDRNOTAVAIL;
	ipv4_dev_state *st = request_device(net, req);
	if (!st && !req->ifindex && req->address == be32{}) {
		err = -ENODEV;
	} else {
		auto **link = reinterpret_cast<ipv4_mc_socklist **>(&inet->mc_list);
		for (ipv4_mc_socklist *m; (m = *link); link = &m->next) {
			if (m->multi.multiaddr != req->multiaddr)
				continue;
			if (req->ifindex
				? m->multi.ifindex != req->ifindex
				: (req->address != be32{} && m->multi.address != req->address))
				continue;
			*link = m->next;
			if (st)
				igmp_device_leave(st, req->multiaddr);
			call_rcu(&m->rcu, socklist_free_rcu);
			err = 0;
			break;
		}
	}
	rtnl_unlock();
	return err;
}

void igmp_socket_drop_all(sock *sk)
{
	inet_socket_record *inet = inet_sk(sk);
	if (!inet->mc_list)
		return;
	net_namespace *net = sock_net(sk);
	rtnl_lock();
	while (auto *m = static_cast<ipv4_mc_socklist *>(inet->mc_list)) {
		inet->mc_list = m->next;
		net_device *dev = __dev_get_by_index(net, m->multi.ifindex);
		if (ipv4_dev_state *st = dev ? devinet_state_of(dev) : nullptr)
			igmp_device_leave(st, m->multi.multiaddr);
		call_rcu(&m->rcu, socklist_free_rcu);
	}
	rtnl_unlock();
}

bool igmp_socket_source_allowed(const sock *sk, be32 loc_addr, be32, int dif)
{
	if (!is_multicast(loc_addr))
		return true;
	for (auto *m = static_cast<ipv4_mc_socklist *>(inet_sk(sk)->mc_list); m; m = m->next)
		if (m->multi.multiaddr == loc_addr && m->multi.ifindex == dif)
			return m->sfmode == MCAST_EXCLUDE;
	return inet_flag(sk, INET_FLAG_MC_ALL);
}

void igmp_proc_setup(net_namespace *net)
{
	if (!net->proc_net)
		return;
	(void)proc_net_create_single_show("igmp", 0444, net->proc_net, igmp_proc_show, net);
	(void)proc_net_create_single_show("mcfilter", 0444, net->proc_net, mcfilter_proc_show, net);
}

void igmp_proc_teardown(net_namespace *net)
{
	if (!net->proc_net)
		return;
	(void)remove_proc_entry("igmp", net->proc_net);
	(void)remove_proc_entry("mcfilter", net->proc_net);
}

} // extern "C"

namespace
{

int igmp_net_init(net_namespace *net)
{
	ipv4_net_state *s = ipv4_net(net);
	s->igmp_max_memberships = 20;
	s->igmp_max_msf = 10;
	const sysctl_table_entry t[] = {
	    {"igmp_max_memberships", &s->igmp_max_memberships, sizeof(int), 0644, proc_dointvec,
	     nullptr, nullptr, nullptr},
	    {"igmp_max_msf", &s->igmp_max_msf, sizeof(int), 0644, proc_dointvec, nullptr, nullptr,
	     nullptr},
	};
	TRY(ipv4_settings_add(net, t, 2, &s->igmp_settings));
	igmp_proc_setup(net);
	return 0;
}

void igmp_net_exit(net_namespace *net)
{
	ipv4_net_state *s = ipv4_net(net);
	igmp_proc_teardown(net);
	ipv4_settings_remove(&s->igmp_settings);
}

constinit pernet_ops igmp_net_ops = {
    .list = {},
    .init = igmp_net_init,
    .pre_exit = nullptr,
    .exit = igmp_net_exit,
    .id = nullptr,
    .size = 0,
};

} // namespace

extern "C" int igmp_receive(skbuff *skb)
{
	net_device *dev = skb->dev;
	ipv4_dev_state *st = devinet_state_of(dev);
	if (!st || !pskb_may_pull(skb, 8) || ip_compute_csum(skb->data, skb->len) != be16{}) {
		skb_free_now(skb);
		return 0;
	}
	const u8 *m = skb->data;
	be32 group;
	memcpy(&group, m + 4, 4);
	u32 len = skb->len;
	if (m[0] == IGMP_QUERY) {
		unsigned long delay;
		bool general = group == be32{};
		if (len == 8) {
			if (m[1] == 0) {
				delay = QUERY_RESPONSE_INTERVAL;
				general = true;
				st->mr_v1_seen =
				    jiffies + st->mr_qrv * QUERY_INTERVAL + QUERY_RESPONSE_INTERVAL;
			} else {
				delay = m[1] * (HZ / 10);
				st->mr_v2_seen =
				    jiffies + st->mr_qrv * QUERY_INTERVAL + QUERY_RESPONSE_INTERVAL;
			}
			st->mr_ifc_count = 0;
			(void)timer_delete(&st->mr_ifc_timer);
		} else if (len < 12) {
			skb_free_now(skb);
			return 0;
		} else {
			delay = response_delay(m[1]);
			if (!delay)
				delay = 1;
			if (version_of(st) == 3) {
				u16 nsrcs = u16(m[10] << 8 | m[11]);
				if (general) {
					/* A general query listing sources is not one this host
					 * answers. */
					if (!nsrcs) {
						unsigned long when =
						    jiffies + 2 + get_random_u32_below(u32(delay));
						if (!timer_pending(&st->mr_gq_timer) ||
						    time_after(st->mr_gq_timer.expires, when))
							mod_timer(&st->mr_gq_timer, when);
					}
					skb_free_now(skb);
					return 0;
				}
			}
		}
		for (ipv4_mc_group *g = st->mc_list; g; g = g->next) {
			if (!is_reported(g->multiaddr) || (!general && g->multiaddr != group))
				continue;
			group_timer_start(g, delay);
		}
	} else if ((m[0] == IGMPV1_REPORT || m[0] == IGMPV2_REPORT) &&
		   (skb->pkt_type == SKB_PKT_MULTICAST || skb->pkt_type == SKB_PKT_BROADCAST)) {
		/* Another member answered: this host need not. */
		ipv4_mc_group *g = group_find(st, group);
		if (g && timer_delete(&g->timer)) {
			g->tm_running = 0;
			g->reporter = 0;
		}
	}
	skb_free_now(skb);
	return 0;
}

constexpr inet_upper_protocol igmp_protocol = {igmp_receive, nullptr, 0, 0};

extern "C" void igmp_init(void)
{
	if (inet_add_protocol(&igmp_protocol, IPPROTO_IGMP))
		panic("IGMP: the protocol could not be registered\n");
	if (register_pernet_subsys(&igmp_net_ops))
		panic("IGMP: the namespace state could not be set up\n");
}
