/*
 * IPv4 multicast membership: the groups each device has joined (a list,
 * and a 512-bucket hash once a device has four), counted by the sockets
 * and kernel users that joined them, with the device's link-layer filter
 * programmed through the group's mapped address; socket memberships with
 * their limit; the receive path's question whether a device has a group;
 * and /proc/net/igmp and /proc/net/mcfilter.
 */
#include <norva/err.h>
#include <norva/errno.h>
#include <norva/inetdevice.h>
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

} // namespace

extern "C" {

void igmp_device_join(ipv4_dev_state *st, be32 group)
{
	ASSERT_RTNL();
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
	group_load(g, true);
	rtable_cache_invalidate(dev_net(st->dev));
}

void igmp_device_leave(ipv4_dev_state *st, be32 group)
{
	ASSERT_RTNL();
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
	call_rcu(&g->rcu, group_free_rcu);
}

bool igmp_device_has_group(ipv4_dev_state *st, be32 group, be32, u8)
{
	/* Without source filters every joined group is wanted from every source. */
	return st && group_find(st, group) != nullptr;
}

void igmp_device_destroy(ipv4_dev_state *st)
{
	ASSERT_RTNL();
	while (ipv4_mc_group *g = st->mc_list) {
		group_unlink(st, g);
		group_load(g, false);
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
	if (net->sysctls_ready) {
		auto *t = static_cast<sysctl_table_entry *>(
		    kzalloc(sizeof(sysctl_table_entry) * 2, GFP_KERNEL));
		if (!t)
			return -ENOMEM;
		t[0] = {"igmp_max_memberships",
			&s->igmp_max_memberships,
			sizeof(int),
			0644,
			proc_dointvec,
			nullptr,
			nullptr,
			nullptr};
		t[1] = {"igmp_max_msf", &s->igmp_max_msf, sizeof(int), 0644,
			proc_dointvec,  nullptr,          nullptr,     nullptr};
		s->igmp_sysctl = net_sysctl_register(net, "net/ipv4", t, 2);
		if (!s->igmp_sysctl) {
			kfree(t);
			return -ENOMEM;
		}
		s->igmp_sysctl_table = t;
	}
	igmp_proc_setup(net);
	return 0;
}

void igmp_net_exit(net_namespace *net)
{
	ipv4_net_state *s = ipv4_net(net);
	igmp_proc_teardown(net);
	if (s->igmp_sysctl)
		net_sysctl_unregister(s->igmp_sysctl);
	kfree(s->igmp_sysctl_table);
	s->igmp_sysctl = nullptr;
	s->igmp_sysctl_table = nullptr;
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

extern "C" void igmp_init(void)
{
	if (register_pernet_subsys(&igmp_net_ops))
		panic("IGMP: the namespace state could not be set up\n");
}
