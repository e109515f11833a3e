/*
 * Neighbour Discovery formats and its neighbour table: the option parser
 * every receive path shares, the link-layer address options, the map of
 * IPv6 multicast groups to link-layer addresses, and the table
 * "ndisc_cache" whose hooks the generic neighbour cache calls, with the
 * per-device parameters address configuration reads, its settings, and the
 * device events that flush its entries.
 */
#include <norva/addrconf.h>
#include <norva/clocksource.h>
#include <norva/errno.h>
#include <norva/ip6_fib.h>
#include <norva/net_namespace.h>
#include <norva/notifier.h>
#include <norva/ndisc.h>
#include <norva/neighbour.h>
#include <norva/netdevice.h>
#include <norva/netlink.h>
#include <norva/printk.h>
#include <norva/skbuff.h>
#include <norva/sched.h>
#include <norva/string.h>
#include <norva/sysctl.h>

#include "addrconf_internal.h"

namespace
{

constexpr u16 ARPHRD_IEEE802 = 6, ARPHRD_ARCNET = 7, ARPHRD_INFINIBAND = 32, ARPHRD_FDDI = 774,
	      ARPHRD_IPGRE = 778;

bool table_ready;
bool notifier_registered;

u32 key_hash(const void *key, const net_device *dev, const u32 *r)
{
	const auto *a = static_cast<const in6_addr *>(key);
	u32 k0 = ipv6_addr_word(a, 0) ^ u32(reinterpret_cast<unsigned long>(dev));
	return k0 * r[0] + ipv6_addr_word(a, 1) * r[1] + ipv6_addr_word(a, 2) * r[2] +
	       ipv6_addr_word(a, 3) * r[3];
}

bool key_match(const neighbour *n, const void *key)
{
	return !memcmp(n->primary_key, key, 16);
}

int key_is_multicast(const void *key)
{
	return static_cast<const u8 *>(key)[0] == 0xff;
}

bool may_add(const net_device *dev, netlink_extack_record *ack)
{
	ipv6_dev_state *idev = ipv6_dev_state_of(dev);
	if (!idev || idev->config.disable_ipv6) {
		netlink_extack_set_message(ack, "IPv6 is disabled on this device");
		return false;
	}
	return true;
}

constexpr neighbour_operations direct_ops = {.family = 10,
					     .solicit = nullptr,
					     .error_report = nullptr,
					     .output = neigh_output_direct,
					     .connected_output = neigh_output_direct};
constexpr neighbour_operations generic_ops = {.family = 10,
					      .solicit = ndisc_neigh_solicit,
					      .error_report = ndisc_neigh_error,
					      .output = neigh_output_resolving,
					      .connected_output = neigh_output_connected};

int neigh_construct(neighbour *n)
{
	net_device *dev = n->dev;
	ipv6_dev_state *idev = ipv6_dev_state_of(dev);
	if (!idev || !idev->nd_params)
		return -EINVAL;
	n->parms = idev->nd_params;
	const auto *key = reinterpret_cast<const in6_addr *>(n->primary_key);
	bool mc = ipv6_addr_is_multicast(key);
	n->type = mc ? RTN_MULTICAST : RTN_UNICAST;
	if (!dev->header_ops) {
		n->nud_state = NUD_NOARP;
		n->ops = &direct_ops;
		n->output = neigh_output_direct;
		return 0;
	}
	if (mc) {
		n->nud_state = NUD_NOARP;
		(void)ndisc_mc_map(key, n->ha, dev, 1);
	} else if (dev->flags & (IFF_NOARP | IFF_LOOPBACK)) {
		n->nud_state = NUD_NOARP;
		memcpy(n->ha, dev->dev_addr, dev->addr_len);
		if (dev->flags & IFF_LOOPBACK)
			n->type = RTN_LOCAL;
	} else if (dev->flags & IFF_POINTOPOINT) {
		n->nud_state = NUD_NOARP;
		memcpy(n->ha, dev->broadcast, dev->addr_len);
	}
	n->ops = &generic_ops;
	n->output = (n->nud_state & NUD_VALID) ? generic_ops.connected_output : generic_ops.output;
	return 0;
}

int seconds_conv(bool *negp, unsigned long *lvalp, int *valp, int write, const sysctl_table_entry *)
{
	if (write)
		return jiffies_from_seconds(*negp, *lvalp, valp);
	jiffies_to_seconds(*valp, negp, lvalp);
	return 0;
}

/* The deprecated names warn at most five times, and not twice in a row for one program. */
void warn_deprecated(const char *name, const char *dev)
{
	static int warned;
	static char last[sizeof(current->comm)];
	if (warned >= 5 || !strncmp(last, current->comm, sizeof(last)))
		return;
	memcpy(last, current->comm, sizeof(last));
	warned++;
	pr_warn("ICMPv6: process `%s' is using deprecated sysctl (%s) net.ipv6.neigh.%s.%s - use "
		"net.ipv6.neigh.%s.%s_ms instead\n",
		current->comm, "syscall", dev, name, dev, name);
}

/* A proxied address listens on its solicited-node group (ff02::1:ffXX:XXXX). */
void proxy_group(const pneigh_entry *p, in6_addr *g)
{
	const u8 *key = p->key;
	*g = {};
	g->s6_addr[0] = 0xff;
	g->s6_addr[1] = 0x02;
	g->s6_addr[11] = 0x01;
	g->s6_addr[12] = 0xff;
	g->s6_addr[13] = key[13];
	g->s6_addr[14] = key[14];
	g->s6_addr[15] = key[15];
}

int proxy_construct(pneigh_entry *p)
{
	ipv6_dev_state *idev = p->dev ? ipv6_dev_state_of(p->dev) : nullptr;
	if (!idev)
		return -EINVAL;
	in6_addr g;
	proxy_group(p, &g);
	ipv6_dev_mc_join(idev, &g);
	return 0;
}

void proxy_destruct(pneigh_entry *p)
{
	ipv6_dev_state *idev = p->dev ? ipv6_dev_state_of(p->dev) : nullptr;
	if (!idev)
		return;
	in6_addr g;
	proxy_group(p, &g);
	ipv6_dev_mc_leave(idev, &g);
}

/* Device events: entries flushed when the device's address, carrier or state says so. */
int ndisc_device_event(notifier_entry *, unsigned long event, void *arg)
{
	net_device *dev = netdev_notifier_info_to_dev(arg);
	net_namespace *net = dev_net(dev);
	ipv6_dev_state *idev = ipv6_dev_state_of(dev);
	switch (event) {
	case NETDEV_CHANGEADDR:
		neigh_flush_on_address_change(&ndisc_table, dev);
		fib6_gc_run(0, net, false);
		break;
	case NETDEV_CHANGE: {
		const ipv6_dev_config *all = addrconf_net(net)->all;
		bool evict = !idev || (idev->config.ndisc_evict_nocarrier && all &&
				       all->ndisc_evict_nocarrier);
		if (!netif_carrier_ok(dev) && evict)
			neigh_flush_on_carrier_down(&ndisc_table, dev);
		break;
	}
	case NETDEV_DOWN:
		neigh_flush_device(&ndisc_table, dev);
		fib6_gc_run(0, net, false);
		break;
	default:
		break;
	}
	if (event == NETDEV_CHANGEADDR || event == NETDEV_UP) {
		const ipv6_dev_config *all = addrconf_net(net)->all;
		if ((idev && idev->config.ndisc_notify) || (all && all->ndisc_notify))
			ndisc_announce_addresses(dev);
	} else if (event == NETDEV_NOTIFY_PEERS) {
		ndisc_announce_addresses(dev);
	}
	return NOTIFIER_OK;
}

notifier_entry ndisc_notifier = {.callback = ndisc_device_event, .next = nullptr, .priority = -5};

} // namespace

extern "C" {

neighbour_table ndisc_table = {};

int ndisc_parms_sysctl_handler(const sysctl_table_entry *e, int write, char *buf, size_t *lenp,
			       s64 *ppos)
{
	const char *name = e->procname;
	bool retrans = !strcmp(name, "retrans_time");
	bool reachable = !strcmp(name, "base_reachable_time");
	if (retrans || reachable)
		warn_deprecated(name, "default");
	int err;
	if (reachable)
		err = proc_dointvec_with_conv(e, write, buf, lenp, ppos, seconds_conv);
	else
		err = proc_dointvec(e, write, buf, lenp, ppos);
	if (!err && write && reachable) {
		/* The defaults' random reachable time follows a new base. */
		neighbour_parms *p = &ndisc_table.parms;
		p->reachable_time =
		    neigh_random_reachable_time(neigh_parms_get(p, NEIGH_VAR_BASE_REACHABLE_TIME));
	}
	return err;
}

int ndisc_mc_map(const in6_addr *addr, u8 *buf, const net_device *dev, int dir)
{
	switch (dev->type) {
	case ARPHRD_ETHER:
	case ARPHRD_IEEE802:
	case ARPHRD_FDDI:
		buf[0] = 0x33;
		buf[1] = 0x33;
		memcpy(buf + 2, addr->s6_addr + 12, 4);
		return 0;
	case ARPHRD_ARCNET:
		buf[0] = 0;
		return 0;
	case ARPHRD_INFINIBAND:
		buf[0] = 0;
		buf[1] = buf[2] = buf[3] = buf[4] = 0xff;
		buf[5] = u8(0x10 | (dev->broadcast[5] & 0x0f));
		buf[6] = 0x60;
		buf[7] = 0x1b;
		buf[8] = dev->broadcast[8];
		buf[9] = dev->broadcast[9];
		memcpy(buf + 10, addr->s6_addr + 6, 10);
		return 0;
	case ARPHRD_IPGRE: {
		static const u8 zero[4] = {};
		if (memcmp(dev->broadcast, zero, 4)) {
			memcpy(buf, dev->broadcast, 4);
			return 0;
		}
		if (ipv6_addr_v4mapped(addr)) {
			memcpy(buf, addr->s6_addr + 12, 4);
			return 0;
		}
		return -EINVAL;
	}
	default:
		if (dir) {
			memcpy(buf, dev->broadcast, dev->addr_len);
			return 0;
		}
		return -EINVAL;
	}
}

ndisc_option_set *ndisc_options_scan(const net_device *, const u8 *opt, int length,
				     ndisc_option_set *set)
{
	if (!opt || !set || length < 0)
		return nullptr;
	*set = {};
	while (length) {
		if (length < 2)
			return nullptr;
		int l = opt[1] * 8;
		if (!l || l > length)
			return nullptr;
		u8 type = opt[0];
		switch (type) {
		case ND_OPT_PREFIX_INFO:
			set->opt[0] = opt;
			if (!set->opt[ND_OPT_PREFIX_INFO])
				set->opt[ND_OPT_PREFIX_INFO] = opt;
			break;
		case ND_OPT_SOURCE_LL_ADDR:
		case ND_OPT_TARGET_LL_ADDR:
		case ND_OPT_REDIRECT_HDR:
		case ND_OPT_MTU:
		case ND_OPT_NONCE:
			if (!set->opt[type])
				set->opt[type] = opt;
			break;
		default:
			break;
		}
		if (type == 3 || type == 25 || type == 31 || type == 34 || type == 37 ||
		    type == 38) {
			set->opt[ND_OPT_USER_LAST] = opt;
			if (!set->opt[ND_OPT_USER_FIRST])
				set->opt[ND_OPT_USER_FIRST] = opt;
		}
		opt += l;
		length -= l;
	}
	return set;
}

int ndisc_lladdr_option_space(const net_device *dev, int)
{
	int pad = dev->type == ARPHRD_INFINIBAND ? 2 : 0;
	return (dev->addr_len + pad + 2 + 7) & ~7;
}

const u8 *ndisc_lladdr_option_data(const u8 *opt, const net_device *dev)
{
	int pad = dev->type == ARPHRD_INFINIBAND ? 2 : 0;
	if (opt[1] * 8 != ndisc_lladdr_option_space(dev, opt[0]))
		return nullptr;
	return opt + 2 + pad;
}

void ndisc_put_lladdr_option(skbuff *skb, int type, const u8 *addr, u8)
{
	net_device *dev = skb->dev;
	int pad = dev->type == ARPHRD_INFINIBAND ? 2 : 0;
	u32 space = u32(ndisc_lladdr_option_space(dev, type));
	auto *o = static_cast<u8 *>(skb_put(skb, space));
	memset(o, 0, space);
	o[0] = u8(type);
	o[1] = u8(space >> 3);
	memcpy(o + 2 + pad, addr, dev->addr_len);
}

void ndisc_setup(void)
{
	if (table_ready)
		return;
	table_ready = true;
	neighbour_table &t = ndisc_table;
	t.family = 10;
	t.key_len = 16;
	t.protocol = cpu_to_be16(ETH_P_IPV6);
	t.hash = key_hash;
	t.key_eq = key_match;
	t.constructor = neigh_construct;
	t.pconstructor = proxy_construct;
	t.pdestructor = proxy_destruct;
	t.proxy_redo = ndisc_proxy_redo;
	t.is_multicast = key_is_multicast;
	t.allow_add = may_add;
	t.id = "ndisc_cache";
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
	d[NEIGH_VAR_LOCKTIME] = 0;
	neigh_table_register(1, &ndisc_table);
	if (neigh_sysctl_table_register(nullptr, &ndisc_table.parms, ndisc_parms_sysctl_handler))
		pr_warn("ICMPv6: the neighbour settings could not be registered\n");
}

void ndisc_table_stop(void)
{
	if (!table_ready)
		return;
	neigh_sysctl_table_unregister(&ndisc_table.parms);
	neigh_table_teardown(1, &ndisc_table);
	table_ready = false;
}

int ndisc_start(void)
{
	ndisc_setup();
	int err = ndisc_send_setup();
	if (err)
		ndisc_table_stop();
	return err;
}

void ndisc_stop(void)
{
	ndisc_send_stop();
	ndisc_table_stop();
}

int ndisc_notifier_start(void)
{
	if (notifier_registered)
		return 0;
	TRY(register_netdevice_notifier(&ndisc_notifier));
	notifier_registered = true;
	return 0;
}

void ndisc_notifier_stop(void)
{
	if (notifier_registered)
		(void)unregister_netdevice_notifier(&ndisc_notifier);
	notifier_registered = false;
}

neighbour_parms *ndisc_parms_for(net_device *dev)
{
	ndisc_setup();
	return neigh_parms_create(dev, &ndisc_table);
}

void ndisc_parms_done(neighbour_parms *p, net_device *dev)
{
	if (!p)
		return;
	neigh_parms_retire(&ndisc_table, p);
	neigh_flush_device(&ndisc_table, dev);
}

int ndisc_retrans_time(const ipv6_dev_state *idev)
{
	return idev->nd_params ? neigh_parms_get(idev->nd_params, NEIGH_VAR_RETRANS_TIME) : HZ;
}

} // extern "C"
