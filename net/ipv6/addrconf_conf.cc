/*
 * The IPv6 settings of devices: the 55 entries of each device, of "all"
 * and of "default" (which new devices copy) under net/ipv6/conf/<name>,
 * what a change of the special ones does (forwarding, proxy_ndp,
 * ignore_routes_with_linkdown, disable_ipv6, mtu, disable_policy,
 * addr_gen_mode, stable_secret, force_forwarding), and the netconf
 * messages (new, delete, get, dump) that announce four of them on group
 * 25.
 */
#include <norva/addrconf.h>
#include <norva/clocksource.h>
#include <norva/errno.h>
#include <norva/ip6_fib.h>
#include <norva/kernel.h>
#include <norva/ndisc.h>
#include <norva/neighbour.h>
#include <norva/net.h>
#include <norva/net_namespace.h>
#include <norva/net_sysctl.h>
#include <norva/netdevice.h>
#include <norva/netlink.h>
#include <norva/netlink_socket.h>
#include <norva/rtnetlink.h>
#include <norva/sched.h>
#include <norva/signal.h>
#include <norva/skbuff.h>
#include <norva/slab.h>
#include <norva/sprintf.h>
#include <norva/string.h>
#include <norva/sysctl.h>

#include "addrconf_internal.h"

namespace
{

// These numbers go out in messages that user programs read, so they are interface and must keep
// their values.
constexpr u16 RTM_NEWNETCONF = 80, RTM_DELNETCONF = 81, RTM_GETNETCONF = 82;
constexpr unsigned RTNLGRP_IPV6_NETCONF = 25;
// NETCONFA_ALL is no attribute but the type that asks addrconf_netconf_fill for the full set.
// NETCONFA_MAX sizes the policy and the parsed-attribute array, so it has to be the highest
// attribute number.
constexpr int NETCONFA_IFINDEX = 1, NETCONFA_FORWARDING = 2, NETCONFA_PROXY_NEIGH = 5,
	      NETCONFA_IGNORE_ROUTES_WITH_LINKDOWN = 6, NETCONFA_FORCE_FORWARDING = 9,
	      NETCONFA_MAX = 9, NETCONFA_ALL = -1;
// These stand where a device index would, in messages and in get requests. Being negative, they
// cannot be mistaken for a real device.
constexpr int INDEX_ALL = -1, INDEX_DEFAULT = -2;
// Must equal the number of add() calls in fill_entries: it sizes the array, bounds the walk in
// table_of and is the count handed to net_sysctl_register.
constexpr int CONF_ENTRIES = 55;

/* A registered table: its entries first, so that an entry leads back to it. */
struct conf_table {
	// Has to stay the first member, since table_of casts the address of entry 0 to the whole
	// conf_table.
	sysctl_table_entry entries[CONF_ENTRIES];
	// Not owned: the entries point into this record, so it has to outlive the table. Handlers
	// compare it with the namespace's "all" and "default" records to choose how far a write
	// spreads.
	ipv6_dev_config *record;
	ipv6_dev_state *idev; /* none for "all" and "default" */
	net_namespace *net;
	// The device index, or INDEX_ALL or INDEX_DEFAULT. Handlers put it into the netconf messages
	// about this record.
	int index;
	net_sysctl_registration *reg;
};

// Entries keep pointers to these bounds, so they need static storage. The signed ones serve the
// int handlers and the unsigned ones below serve the unsigned and u8 handlers; 1280 is the
// smallest MTU that IPv6 allows on a link.
int zero = 0, one = 1, two = 2, minus_one = -1, byte_max = 255, min_mtu = 1280;
unsigned uzero = 0, uone = 1, ioam_id_max = 65535;

// Converts one value between the seconds seen by user space and the ticks kept in the record. A
// written 4 is stored as 4000, a tick being a millisecond here, and reads back as 4. The result of
// the write conversion is passed on, so a value it refuses fails the write.
int seconds_conv(bool *negp, unsigned long *lvalp, int *valp, int write, const sysctl_table_entry *)
{
	if (write)
		return jiffies_from_seconds(*negp, *lvalp, valp);
	jiffies_to_seconds(*valp, negp, lvalp);
	return 0;
}

int seconds_handler(const sysctl_table_entry *e, int write, char *buf, size_t *lenp, s64 *ppos)
{
	return proc_dointvec_with_conv(e, write, buf, lenp, ppos, seconds_conv);
}

// Declared ahead because fill_entries stores their addresses before they are defined.
int forwarding_handler(const sysctl_table_entry *, int, char *, size_t *, s64 *);
int force_forwarding_handler(const sysctl_table_entry *, int, char *, size_t *, s64 *);
int proxy_ndp_handler(const sysctl_table_entry *, int, char *, size_t *, s64 *);
int linkdown_handler(const sysctl_table_entry *, int, char *, size_t *, s64 *);
int disable_ipv6_handler(const sysctl_table_entry *, int, char *, size_t *, s64 *);
int mtu_handler(const sysctl_table_entry *, int, char *, size_t *, s64 *);
int disable_policy_handler(const sysctl_table_entry *, int, char *, size_t *, s64 *);
int addr_gen_mode_handler(const sysctl_table_entry *, int, char *, size_t *, s64 *);
int stable_secret_handler(const sysctl_table_entry *, int, char *, size_t *, s64 *);

/* The first entry of every table, by which an entry finds its table. */
constexpr const char *first_name = "forwarding";

// Points the entries at the fields of t->record, which must therefore be set beforehand. The same
// list serves a device, "all" and "default"; only the record differs.
void fill_entries(conf_table *t)
{
	ipv6_dev_config *c = t->record;
	int n = 0;
	// Appends one entry. Left-out bounds stay null, which means no limit on that side, and the
	// mode is 0644 unless given. The length must match the field's type: 4 for int and u32, 1 for
	// the u8 fields.
	auto add = [&](const char *name, void *data, int len, sysctl_handler h, void *lo = nullptr,
		       void *hi = nullptr, u16 mode = 0644) {
		t->entries[n++] = {name, data, len, mode, h, nullptr, lo, hi};
	};
	// Must come first and use first_name itself, because table_of recognises entry 0 by this very
	// pointer.
	add(first_name, &c->forwarding, 4, forwarding_handler);
	add("hop_limit", &c->hop_limit, 4, proc_dointvec_minmax, &one, &byte_max);
	add("mtu", &c->mtu, 4, mtu_handler);
	add("accept_ra", &c->accept_ra, 4, proc_dointvec);
	add("accept_redirects", &c->accept_redirects, 4, proc_dointvec);
	add("autoconf", &c->autoconf, 4, proc_dointvec);
	add("dad_transmits", &c->dad_transmits, 4, proc_dointvec);
	// Only a lower bound: -1 is accepted, -2 is refused, and there is no upper limit.
	add("router_solicitations", &c->router_solicitations, 4, proc_dointvec_minmax, &minus_one);
	add("router_solicitation_interval", &c->router_solicitation_interval, 4, seconds_handler);
	add("router_solicitation_max_interval", &c->router_solicitation_max_interval, 4,
	    seconds_handler);
	add("router_solicitation_delay", &c->router_solicitation_delay, 4, seconds_handler);
	add("force_mld_version", &c->force_mld_version, 4, proc_dointvec);
	/* Milliseconds are ticks here. */
	add("mldv1_unsolicited_report_interval", &c->mldv1_unsolicited_report_interval, 4,
	    proc_dointvec);
	add("mldv2_unsolicited_report_interval", &c->mldv2_unsolicited_report_interval, 4,
	    proc_dointvec);
	add("use_tempaddr", &c->use_tempaddr, 4, proc_dointvec);
	add("temp_valid_lft", &c->temp_valid_lft, 4, proc_dointvec);
	add("temp_prefered_lft", &c->temp_prefered_lft, 4, proc_dointvec);
	add("regen_min_advance", &c->regen_min_advance, 4, proc_dointvec);
	add("regen_max_retry", &c->regen_max_retry, 4, proc_dointvec);
	add("max_desync_factor", &c->max_desync_factor, 4, proc_dointvec);
	add("max_addresses", &c->max_addresses, 4, proc_dointvec);
	add("accept_ra_defrtr", &c->accept_ra_defrtr, 4, proc_dointvec);
	add("ra_defrtr_metric", &c->ra_defrtr_metric, 4, proc_douintvec_minmax, &uone);
	add("accept_ra_min_hop_limit", &c->accept_ra_min_hop_limit, 4, proc_dointvec);
	add("accept_ra_min_lft", &c->accept_ra_min_lft, 4, proc_dointvec);
	add("accept_ra_pinfo", &c->accept_ra_pinfo, 4, proc_dointvec);
	add("ra_honor_pio_life", &c->ra_honor_pio_life, 1, proc_dou8vec_minmax, &uzero, &uone);
	add("ra_honor_pio_pflag", &c->ra_honor_pio_pflag, 1, proc_dou8vec_minmax, &uzero, &uone);
	add("proxy_ndp", &c->proxy_ndp, 4, proxy_ndp_handler);
	add("accept_source_route", &c->accept_source_route, 4, proc_dointvec);
	add("disable_ipv6", &c->disable_ipv6, 4, disable_ipv6_handler);
	add("accept_dad", &c->accept_dad, 4, proc_dointvec);
	add("force_tllao", &c->force_tllao, 4, proc_dointvec);
	add("ndisc_notify", &c->ndisc_notify, 4, proc_dointvec);
	add("suppress_frag_ndisc", &c->suppress_frag_ndisc, 4, proc_dointvec);
	add("accept_ra_from_local", &c->accept_ra_from_local, 4, proc_dointvec);
	add("accept_ra_mtu", &c->accept_ra_mtu, 4, proc_dointvec);
	// The field is a structure, not text, so stable_secret_handler puts its own buffer in place of
	// this data pointer. Mode 0600 keeps the secret from other users, unlike the 0644 of the other
	// entries.
	add("stable_secret", &c->stable_secret, 46, stable_secret_handler, nullptr, nullptr, 0600);
	add("use_oif_addrs_only", &c->use_oif_addrs_only, 4, proc_dointvec);
	add("ignore_routes_with_linkdown", &c->ignore_routes_with_linkdown, 4, linkdown_handler);
	add("drop_unicast_in_l2_multicast", &c->drop_unicast_in_l2_multicast, 4, proc_dointvec);
	add("drop_unsolicited_na", &c->drop_unsolicited_na, 4, proc_dointvec);
	add("keep_addr_on_down", &c->keep_addr_on_down, 4, proc_dointvec);
	add("seg6_enabled", &c->seg6_enabled, 4, proc_dointvec);
	add("enhanced_dad", &c->enhanced_dad, 4, proc_dointvec);
	add("addr_gen_mode", &c->addr_gen_mode, 4, addr_gen_mode_handler);
	add("disable_policy", &c->disable_policy, 4, disable_policy_handler);
	add("ndisc_tclass", &c->ndisc_tclass, 4, proc_dointvec_minmax, &zero, &byte_max);
	add("rpl_seg_enabled", &c->rpl_seg_enabled, 4, proc_dointvec_minmax, &zero, &one);
	add("ioam6_enabled", &c->ioam6_enabled, 1, proc_dou8vec_minmax, &uzero, &uone);
	add("ioam6_id", &c->ioam6_id, 4, proc_douintvec_minmax, &uzero, &ioam_id_max);
	add("ioam6_id_wide", &c->ioam6_id_wide, 4, proc_douintvec);
	add("ndisc_evict_nocarrier", &c->ndisc_evict_nocarrier, 1, proc_dou8vec_minmax, &uzero,
	    &uone);
	add("accept_untracked_na", &c->accept_untracked_na, 4, proc_dointvec_minmax, &zero, &two);
	add("force_forwarding", &c->force_forwarding, 4, force_forwarding_handler);
	// Catches an entry added or removed without changing CONF_ENTRIES.
	WARN_ON(n != CONF_ENTRIES);
}

// Steps back through the array to entry 0, whose address is also that of the conf_table. For
// "mtu", the third entry, that takes two steps. It must get the registered entry: a copy on the
// stack has no neighbours to step over, which is why handlers pass e and not their changed copy.
conf_table *table_of(const sysctl_table_entry *e)
{
	const sysctl_table_entry *p = e;
	// Compares pointers, not text. The bound is enough for the last entry, which lies 54 steps
	// from the first.
	for (int j = 0; j < CONF_ENTRIES && p->procname != first_name; j++)
		p--;
	return reinterpret_cast<conf_table *>(const_cast<sysctl_table_entry *>(p));
}

// Room for the 16-byte netlink header, the 4-byte family header and four attributes of 8 bytes (4
// of header, 4 of value): 16 + 4 + 32 = 52. One more attribute in a message needs 8 more.
constexpr u32 NETCONF_SIZE = 52;

// Calls f for the devices of the namespace that have IPv6 state and skips the others. The callers
// here hold the routing-netlink lock during the walk.
template <typename F>
void each_state(net_namespace *net, F f)
{
	for (list_head *p = net->dev_list.next; p != &net->dev_list; p = p->next) {
		net_device *dev = list_entry(p, net_device, dev_list);
		if (ipv6_dev_state *idev = ipv6_dev_state_of(dev))
			f(dev, idev);
	}
}

/* The common start of the special handlers: the value parsed into *value, whether it is a
 * write that went through, or the handler's result in *ret. */
bool parse_into(const sysctl_table_entry *e, int write, char *buf, size_t *lenp, s64 *ppos,
		int *value, sysctl_handler h, int *ret)
{
	// Works on a copy of the entry whose data is *value, so the record keeps its old value until
	// the caller has the lock and has compared old with new. On a read, *value starts as the
	// current setting and the handler prints it.
	sysctl_table_entry tmp = *e;
	*value = load_once(*static_cast<int *>(e->data));
	tmp.data = value;
	*ret = h(&tmp, write, buf, lenp, ppos);
	return write && *ret == 0;
}

/* Takes the routing-netlink lock or makes the write be made again. */
bool lock_or_restart(s64 *ppos, int *ret)
{
	// Tries the lock and does not wait for it. On failure the position goes back to 0 and the
	// pending-signal flag makes the system call return and run again with the same buffer. Callers
	// must not have stored anything before this point, as the repeated write starts from the
	// beginning.
	if (rtnl_trylock())
		return true;
	*ppos = 0;
	(void)thread_flags_set(&get_current()->thread_info, THREAD_SIGNAL_PENDING);
	*ret = -ERESTARTNOINTR;
	return false;
}

// Carries out a switch between host and router on one device. The caller has already stored the
// new value in idev->config, which is read here, and calls this only when it went between zero and
// nonzero, so that group joins and leaves stay paired.
void device_forwarding_change(net_namespace *net, ipv6_dev_state *idev)
{
	net_device *dev = idev->dev;
	bool on = idev->config.forwarding != 0;
	if (on)
		dev->wanted_features &= ~NETIF_F_LRO;
	if (dev->flags & IFF_MULTICAST) {
		// With final byte 2 these give the all-routers groups ff02::2 (link), ff01::2 (interface)
		// and ff05::2 (site), which a router has to listen on.
		static const u8 scopes[] = {0x02, 0x01, 0x05};
		for (u8 sc : scopes) {
			in6_addr g = {};
			g.s6_addr[0] = 0xff;
			g.s6_addr[1] = sc;
			g.s6_addr[15] = 2;
			if (on)
				ipv6_dev_mc_join(idev, &g);
			else
				ipv6_dev_mc_leave(idev, &g);
		}
	}
	addrconf_netconf_notify(net, RTM_NEWNETCONF, NETCONFA_FORWARDING, dev->ifindex,
				&idev->config);
	for (list_head *p = idev->address_list.next; p != &idev->address_list; p = p->next) {
		ipv6_ifaddr *ifa = list_entry(p, ipv6_ifaddr, dev_link);
		// A tentative address is still under duplicate detection, so it is not yet in use and gets
		// no anycast change here.
		if (ifa->flags & IFA_F_TENTATIVE)
			continue;
		if (on)
			addrconf_anycast_join(ifa);
		else
			addrconf_anycast_leave(ifa);
	}
}

// Writing "default" touches only that record. Writing "all" also sets "default", the routing
// settings and every device with IPv6 state. Writing a device changes that device alone.
int forwarding_handler(const sysctl_table_entry *e, int write, char *buf, size_t *lenp, s64 *ppos)
{
	conf_table *t = table_of(e);
	int v, ret;
	if (!parse_into(e, write, buf, lenp, ppos, &v, proc_dointvec, &ret))
		return ret;
	if (!lock_or_restart(ppos, &ret))
		return ret;
	net_namespace *net = t->net;
	addrconf_net_state *ns = addrconf_net(net);
	int old = t->record->forwarding;
	store_once(t->record->forwarding, v);
	if (t->record == ns->deflt) {
		// Settings count as zero or nonzero: going from 1 to 2 stores the 2 but sends no message,
		// while 0 to 2 does.
		if (!old != !v)
			addrconf_netconf_notify(net, RTM_NEWNETCONF, NETCONFA_FORWARDING,
						INDEX_DEFAULT, ns->deflt);
	} else if (t->record == ns->all) {
		int dold = ns->deflt->forwarding;
		ns->deflt->forwarding = v;
		if (!dold != !v)
			addrconf_netconf_notify(net, RTM_NEWNETCONF, NETCONFA_FORWARDING,
						INDEX_DEFAULT, ns->deflt);
		// The routing code has its own copy of the namespace-wide setting, which must follow
		// "all".
		rt6_net(net)->settings.forwarding = v;
		each_state(net, [&](net_device *, ipv6_dev_state *idev) {
			// Compared before the store below, and per device, since a device may already differ
			// from the old "all" value. If "all" goes from 0 to 1 and one device was already at 1,
			// that device is not switched again.
			bool changed = !idev->config.forwarding != !v;
			idev->config.forwarding = v;
			// Turning forwarding off for "all" also ends the per-device force_forwarding; turning
			// it on leaves that setting as it is.
			if (!v)
				idev->config.force_forwarding = 0;
			if (changed)
				device_forwarding_change(net, idev);
		});
		// Sent last, after "default" and the devices have been dealt with.
		if (!old != !v)
			addrconf_netconf_notify(net, RTM_NEWNETCONF, NETCONFA_FORWARDING, INDEX_ALL,
						ns->all);
	} else if (!old != !v) {
		device_forwarding_change(net, t->idev);
	}
	// A router does not use default routes learned from router advertisements, so these go once
	// forwarding is on. "default" is left out because it changes no existing device.
	if (v && t->record != ns->deflt)
		rt6_default_routers_purge(net);
	rtnl_unlock();
	return 0;
}

// Accepts only 0 and 1, by bounds set on a copy of the entry. Writing "all" spreads the value to
// the devices but not to "default".
int force_forwarding_handler(const sysctl_table_entry *e, int write, char *buf, size_t *lenp,
			     s64 *ppos)
{
	conf_table *t = table_of(e);
	sysctl_table_entry bounded = *e;
	bounded.range_min = &uzero;
	bounded.range_max = &uone;
	int v, ret;
	if (!parse_into(&bounded, write, buf, lenp, ppos, &v, proc_douintvec_minmax, &ret))
		return ret;
	// An unchanged value ends here, without taking the lock or sending a message.
	if (v == t->record->force_forwarding)
		return 0;
	if (!lock_or_restart(ppos, &ret))
		return ret;
	net_namespace *net = t->net;
	addrconf_net_state *ns = addrconf_net(net);
	store_once(t->record->force_forwarding, v);
	addrconf_netconf_notify(net, RTM_NEWNETCONF, NETCONFA_FORCE_FORWARDING, t->index,
				t->record);
	if (t->record == ns->all)
		each_state(net, [&](net_device *dev, ipv6_dev_state *idev) {
			bool changed = !idev->config.force_forwarding != !v;
			idev->config.force_forwarding = v;
			if (changed)
				addrconf_netconf_notify(net, RTM_NEWNETCONF,
							NETCONFA_FORCE_FORWARDING, dev->ifindex,
							&idev->config);
		});
	rtnl_unlock();
	return 0;
}

// Changes only the record written: "all" is not spread to the devices. Nothing but the netconf
// message follows from the change here.
int proxy_ndp_handler(const sysctl_table_entry *e, int write, char *buf, size_t *lenp, s64 *ppos)
{
	conf_table *t = table_of(e);
	int v, ret;
	if (!parse_into(e, write, buf, lenp, ppos, &v, proc_dointvec, &ret))
		return ret;
	if (!lock_or_restart(ppos, &ret))
		return ret;
	int old = t->record->proxy_ndp;
	store_once(t->record->proxy_ndp, v);
	if (!old != !v)
		addrconf_netconf_notify(t->net, RTM_NEWNETCONF, NETCONFA_PROXY_NEIGH, t->index,
					t->record);
	rtnl_unlock();
	return 0;
}

// Writing "all" overwrites "default" and the devices, with a message for each device whose value
// went between zero and nonzero. The message for the written record itself comes last.
int linkdown_handler(const sysctl_table_entry *e, int write, char *buf, size_t *lenp, s64 *ppos)
{
	conf_table *t = table_of(e);
	int v, ret;
	if (!parse_into(e, write, buf, lenp, ppos, &v, proc_dointvec, &ret))
		return ret;
	if (!lock_or_restart(ppos, &ret))
		return ret;
	net_namespace *net = t->net;
	addrconf_net_state *ns = addrconf_net(net);
	int old = t->record->ignore_routes_with_linkdown;
	store_once(t->record->ignore_routes_with_linkdown, v);
	if (t->record == ns->all) {
		ns->deflt->ignore_routes_with_linkdown = v;
		each_state(net, [&](net_device *dev, ipv6_dev_state *idev) {
			bool changed = !idev->config.ignore_routes_with_linkdown != !v;
			idev->config.ignore_routes_with_linkdown = v;
			if (changed)
				addrconf_netconf_notify(net, RTM_NEWNETCONF,
							NETCONFA_IGNORE_ROUTES_WITH_LINKDOWN,
							dev->ifindex, &idev->config);
		});
	}
	if (!old != !v)
		addrconf_netconf_notify(net, RTM_NEWNETCONF, NETCONFA_IGNORE_ROUTES_WITH_LINKDOWN,
					t->index, t->record);
	rtnl_unlock();
	return 0;
}

int disable_ipv6_handler(const sysctl_table_entry *e, int write, char *buf, size_t *lenp, s64 *ppos)
{
	conf_table *t = table_of(e);
	int v, ret;
	if (!parse_into(e, write, buf, lenp, ppos, &v, proc_dointvec, &ret))
		return ret;
	net_namespace *net = t->net;
	addrconf_net_state *ns = addrconf_net(net);
	// No existing device depends on "default" here, so the value is stored without the lock.
	if (t->record == ns->deflt) {
		store_once(t->record->disable_ipv6, v);
		return 0;
	}
	if (!lock_or_restart(ppos, &ret))
		return ret;
	if (t->record == ns->all) {
		store_once(t->record->disable_ipv6, v);
		ns->deflt->disable_ipv6 = v;
		each_state(net, [&](net_device *dev, ipv6_dev_state *idev) {
			// The new value is stored before addrconf_device_disable_change runs, and the call is
			// made only for a real switch. Writing 1 to "all" thus leaves a device that is already
			// disabled alone.
			bool changed = !idev->config.disable_ipv6 != !v;
			idev->config.disable_ipv6 = v;
			if (changed)
				addrconf_device_disable_change(dev, v != 0);
		});
	} else {
		// Only a device's table gets here, so t->idev is set.
		bool changed = !t->record->disable_ipv6 != !v;
		store_once(t->record->disable_ipv6, v);
		if (changed)
			addrconf_device_disable_change(t->idev->dev, v != 0);
	}
	rtnl_unlock();
	return 0;
}

// Limits the IPv6 MTU to between 1280 and the device's own MTU, so on a 1500-byte device 1501 is
// refused. "all" and "default" have no device and so no upper limit.
int mtu_handler(const sysctl_table_entry *e, int write, char *buf, size_t *lenp, s64 *ppos)
{
	conf_table *t = table_of(e);
	sysctl_table_entry bounded = *e;
	// The upper bound is taken afresh on each access, as the device's MTU can change. A local is
	// enough, since the bounded copy is not used after this call.
	int dev_mtu = t->idev ? int(t->idev->dev->mtu) : 0;
	bounded.range_min = &min_mtu;
	bounded.range_max = t->idev ? &dev_mtu : nullptr;
	return proc_dointvec_minmax(&bounded, write, buf, lenp, ppos);
}

// Brings the host routes of the device's existing addresses into line with v; an address without a
// host route is skipped. The device's lock guards the address list during the walk.
void apply_policy(ipv6_dev_state *idev, int v)
{
	spin_lock_bh(&idev->lock);
	for (list_head *p = idev->address_list.next; p != &idev->address_list; p = p->next) {
		ipv6_ifaddr *ifa = list_entry(p, ipv6_ifaddr, dev_link);
		if (ifa->host_route)
			ifa->host_route->no_policy = v ? 1 : 0;
	}
	spin_unlock_bh(&idev->lock);
}

// For "all" the value goes to the devices and their host routes, but not to "default". A write to
// "default" has no device to apply it to and is only stored.
int disable_policy_handler(const sysctl_table_entry *e, int write, char *buf, size_t *lenp,
			   s64 *ppos)
{
	conf_table *t = table_of(e);
	int v, ret;
	if (!parse_into(e, write, buf, lenp, ppos, &v, proc_dointvec, &ret))
		return ret;
	if (!lock_or_restart(ppos, &ret))
		return ret;
	net_namespace *net = t->net;
	addrconf_net_state *ns = addrconf_net(net);
	store_once(t->record->disable_policy, v);
	if (t->record == ns->all)
		each_state(net, [&](net_device *, ipv6_dev_state *idev) {
			idev->config.disable_policy = v;
			apply_policy(idev, v);
		});
	else if (t->idev)
		apply_policy(t->idev, v);
	rtnl_unlock();
	return 0;
}

/* A new address-generation mode on a device: its automatic addresses are made again. */
void device_gen_mode_set(ipv6_dev_state *idev, u32 mode)
{
	// Stored even if the device is down or is loopback; only the remaking of addresses below is
	// limited to running devices other than loopback.
	idev->config.addr_gen_mode = mode;
	net_device *dev = idev->dev;
	if (!(dev->flags & IFF_LOOPBACK) && netif_running(dev))
		addrconf_device_config(dev);
}

int addr_gen_mode_handler(const sysctl_table_entry *e, int write, char *buf, size_t *lenp,
			  s64 *ppos)
{
	conf_table *t = table_of(e);
	int v, ret;
	if (!parse_into(e, write, buf, lenp, ppos, &v, proc_douintvec, &ret))
		return ret;
	u32 mode = u32(v);
	// Modes are 0 to 3. The test comes before the lock, so a bad value needs no unlocking.
	if (mode > 3)
		return -EINVAL;
	if (!lock_or_restart(ppos, &ret))
		return ret;
	net_namespace *net = t->net;
	addrconf_net_state *ns = addrconf_net(net);
	if (t->idev) {
		// Mode 2 builds on a stable secret, so a device may take it only if it or "default" has
		// one. The lock is held here and must be released on this way out.
		if (mode == 2 && !t->record->stable_secret.set && !ns->deflt->stable_secret.set) {
			rtnl_unlock();
			return -EINVAL;
		}
		// An unchanged mode does not make the device's addresses again.
		if (t->record->addr_gen_mode != mode)
			device_gen_mode_set(t->idev, mode);
	} else if (t->record == ns->all) {
		ns->deflt->addr_gen_mode = mode;
		each_state(net, [&](net_device *, ipv6_dev_state *idev) {
			if (idev->config.addr_gen_mode != mode)
				device_gen_mode_set(idev, mode);
		});
	}
	// For "all" and "default" this is the store itself; a device already has the value by now.
	t->record->addr_gen_mode = mode;
	rtnl_unlock();
	return 0;
}

int hex_digit(char c)
{
	if (c >= '0' && c <= '9')
		return c - '0';
	if (c >= 'a' && c <= 'f')
		return c - 'a' + 10;
	if (c >= 'A' && c <= 'F')
		return c - 'A' + 10;
	return -1;
}

/* Text of an IPv6 address (hexadecimal groups, one "::") into out: whether it parsed. */
bool parse_in6(const char *s, in6_addr *out)
{
	// Groups before the "::" collect in head and those after it in tail, because how many zeros
	// the gap stands for is known only at the end.
	u16 head[8], tail[8];
	int nh = 0, nt = 0;
	bool gap = false;
	// A leading colon is allowed only as part of "::"; ":1" is refused.
	if (s[0] == ':') {
		if (s[1] != ':')
			return false;
		gap = true;
		s += 2;
	}
	while (*s && *s != '\n') {
		int digits = 0;
		unsigned v = 0;
		int d;
		while ((d = hex_digit(*s)) >= 0) {
			// At most four digits, so v stays within 0xffff and the cast to u16 loses nothing.
			if (++digits > 4)
				return false;
			v = v * 16 + unsigned(d);
			s++;
		}
		// Refuses an empty group as well as characters that are neither a hexadecimal digit nor a
		// colon, so an embedded IPv4 address with dots fails here.
		if (!digits)
			return false;
		// Keeps the write below inside the eight-element arrays.
		if (nh + nt >= 8)
			return false;
		(gap ? tail[nt++] : head[nh++]) = u16(v);
		if (*s == ':') {
			s++;
			if (*s == ':') {
				if (gap)
					return false;
				gap = true;
				// The text may end right after the gap, as in "fe80::", but the branch below
				// refuses a single colon at the end, as in "fe80:".
				s++;
			} else if (!*s || *s == '\n') {
				return false;
			}
		}
	}
	// Without a gap there must be exactly eight groups. With one, at most seven, since "::" has to
	// stand for at least one group of zeros.
	if (gap ? nh + nt > 7 : nh != 8)
		return false;
	u16 w[8] = {};
	for (int i = 0; i < nh; i++)
		w[i] = head[i];
	// Lines tail up with the end of the address. For "fe80::1:2", head is {fe80} and tail is {1,
	// 2}, so w[0] = fe80, w[6] = 1, w[7] = 2, and the words between stay 0.
	for (int i = 0; i < nt; i++)
		w[8 - nt + i] = tail[i];
	for (int i = 0; i < 8; i++) {
		// High byte first, the network order of in6_addr: fe80 becomes the bytes fe and 80.
		out->s6_addr[2 * i] = u8(w[i] >> 8);
		out->s6_addr[2 * i + 1] = u8(w[i]);
	}
	return true;
}

// "all" has no secret, so reading and writing it both give -EIO, as does reading one that was not
// set. A write goes through a text buffer and is parsed in full before the lock is taken, so bad
// text leaves the old secret in place.
int stable_secret_handler(const sysctl_table_entry *e, int write, char *buf, size_t *lenp,
			  s64 *ppos)
{
	conf_table *t = table_of(e);
	net_namespace *net = t->net;
	addrconf_net_state *ns = addrconf_net(net);
	if (t->record == ns->all)
		return -EIO;
	char text[48] = {};
	sysctl_table_entry tmp = *e;
	tmp.data = text;
	tmp.maxlen = sizeof(text);
	if (!write) {
		if (!t->record->stable_secret.set)
			return -EIO;
		snprintf(text, sizeof(text), "%pI6", &t->record->stable_secret.secret);
		return proc_dostring(&tmp, write, buf, lenp, ppos);
	}
	int ret = proc_dostring(&tmp, write, buf, lenp, ppos);
	if (ret)
		return ret;
	in6_addr secret;
	if (!parse_in6(text, &secret))
		return -EIO;
	if (!lock_or_restart(ppos, &ret))
		return ret;
	t->record->stable_secret.secret = secret;
	t->record->stable_secret.set = true;
	// A new secret also selects mode 2: a device's secret for that device, the one of "default"
	// for every device with IPv6 state. Unlike a write of addr_gen_mode, this does not call
	// addrconf_device_config, so no addresses are made again here.
	if (t->record == ns->deflt)
		each_state(net, [](net_device *, ipv6_dev_state *idev) {
			idev->config.addr_gen_mode = 2;
		});
	else
		t->record->addr_gen_mode = 2;
	rtnl_unlock();
	return 0;
}

// Builds and registers the table of one record, then announces the record with its full set of
// settings. On failure nothing stays allocated, record->settings is untouched and no message is
// sent.
int addrconf_settings_table_register(net_namespace *net, const char *name, ipv6_dev_state *idev,
				     ipv6_dev_config *record, int index)
{
	/* Without a settings tree (a namespace made before it) the values live on unseen. */
	if (!net->sysctls_ready)
		return 0;
	char path[32];
	int n = snprintf(path, sizeof(path), "net/ipv6/conf/%s", name);
	// snprintf returns the length the whole path would have, so more than 31 means it was cut
	// short. The prefix takes 14 characters, which leaves 17 for the name.
	if (n < 0 || n > 31)
		return -ENOMEM;
	auto *t = static_cast<conf_table *>(kzalloc(sizeof(conf_table), GFP_KERNEL));
	if (!t)
		return -ENOMEM;
	t->record = record;
	t->idev = idev;
	t->net = net;
	t->index = index;
	fill_entries(t);
	t->reg = net_sysctl_register(net, path, t->entries, CONF_ENTRIES);
	if (!t->reg) {
		kfree(t);
		return -ENOMEM;
	}
	// Set only once registration has succeeded; addrconf_settings_table_unregister finds the table
	// through it.
	record->settings = t;
	addrconf_netconf_notify(net, RTM_NEWNETCONF, NETCONFA_ALL, index, record);
	return 0;
}

void addrconf_settings_table_unregister(net_namespace *net, ipv6_dev_config *record, int index)
{
	auto *t = static_cast<conf_table *>(record->settings);
	// No table was registered, or it is already gone; then there is no message either.
	if (!t)
		return;
	record->settings = nullptr;
	// Must come before the kfree, as the registered entries lie inside t.
	net_sysctl_unregister(t->reg);
	kfree(t);
	// The null record makes a message that carries only the index, which is all a listener needs
	// to forget it.
	addrconf_netconf_notify(net, RTM_DELNETCONF, NETCONFA_IFINDEX, index, nullptr);
}

struct netconf_policy_table {
	netlink_attr_policy entry[NETCONFA_MAX + 1];
};
constexpr netconf_policy_table netconf_policy = [] {
	netconf_policy_table t{};
	t.entry[NETCONFA_IFINDEX] = {.kind = NLA_S32, .len = 0};
	t.entry[NETCONFA_FORWARDING] = {.kind = NLA_S32, .len = 0};
	t.entry[NETCONFA_PROXY_NEIGH] = {.kind = NLA_S32, .len = 0};
	t.entry[NETCONFA_IGNORE_ROUTES_WITH_LINKDOWN] = {.kind = NLA_S32, .len = 0};
	return t;
}();

// Answers for one device, "all" or "default", chosen by the index attribute, with the full set of
// settings.
int addrconf_netconf_get(skbuff *skb, netlink_msg_header *h, netlink_extack_record *ack)
{
	if (h->len <= NLMSG_HDRLEN) {
		netlink_extack_set_message(ack, "ipv6: Invalid header for netconf get request");
		return -EINVAL;
	}
	bool strict = netlink_requester_strict_check(skb);
	const netlink_attr *tb[NETCONFA_MAX + 1];
	TRY(__nla_parse(
	    tb, NETCONFA_MAX,
	    reinterpret_cast<const netlink_attr *>(static_cast<u8 *>(nlmsg_data(h)) + 4),
	    int(h->len) - int(NLMSG_HDRLEN) - 4, netconf_policy.entry,
	    strict ? NL_VALIDATE_STRICT : NL_VALIDATE_LIBERAL, ack));
	// A strict requester may send only the index; from others, further attributes are ignored.
	if (strict)
		for (int i = 0; i <= NETCONFA_MAX; i++)
			if (tb[i] && i != NETCONFA_IFINDEX) {
				netlink_extack_set_message(
				    ack, "ipv6: Unsupported attribute in netconf get request");
				return -EINVAL;
			}
	if (!tb[NETCONFA_IFINDEX])
		return -EINVAL;
	int index;
	memcpy(&index, nla_data(tb[NETCONFA_IFINDEX]), 4);
	net_namespace *net = sock_net(skb->sk);
	addrconf_net_state *ns = addrconf_net(net);
	const ipv6_dev_config *c;
	net_device *dev = nullptr;
	if (index == INDEX_DEFAULT) {
		c = ns->deflt;
	} else if (index == INDEX_ALL) {
		c = ns->all;
	} else {
		// Takes a reference on the device, so every return after this has to drop it, the error
		// return below included.
		dev = dev_get_by_index(net, index);
		ipv6_dev_state *idev = dev ? ipv6_dev_state_of(dev) : nullptr;
		if (!idev) {
			if (dev)
				dev_put(dev);
			return -EINVAL;
		}
		c = &idev->config;
	}
	skbuff *reply = __alloc_skb(NETCONF_SIZE, GFP_KERNEL);
	int err = -ENOBUFS;
	if (reply) {
		u32 portid = netlink_meta(skb)->portid;
		err = addrconf_netconf_fill(reply, index, c, portid, h->seq, RTM_NEWNETCONF, 0,
					    NETCONFA_ALL);
		if (err) {
			skb_free_now(reply);
			err = -ENOBUFS;
		} else {
			// The reply is handed over here and must not be freed afterwards, whatever the result.
			err = rtnl_send_unicast(reply, net, portid);
		}
	}
	if (dev)
		dev_put(dev);
	return err;
}

/* args[0]: the next device index; args[1]: how many of "all" and "default" were sent. */
int addrconf_netconf_dump(skbuff *skb, netlink_dump_state *st)
{
	const netlink_msg_header *h = st->nlh;
	if (st->strict_check) {
		if (h->len <= NLMSG_HDRLEN) {
			netlink_extack_set_message(st->extack,
						   "ipv6: Invalid header for netconf dump request");
			return -EINVAL;
		}
		// Under strict checking the request is exactly the netlink header and the 4-byte family
		// header, with no attributes.
		if (h->len != NLMSG_HDRLEN + 4) {
			netlink_extack_set_message(
			    st->extack, "ipv6: Invalid data after header in netconf dump request");
			return -EINVAL;
		}
	}
	net_namespace *net = sock_net(skb->sk);
	addrconf_net_state *ns = addrconf_net(net);
	u32 portid = netlink_meta(st->skb)->portid;
	long &next_index = st->args[0], &extra = st->args[1];
	// Devices come first. Once "all" has been sent they are not looked at again, so a resumed dump
	// cannot go back to them.
	if (extra == 0) {
		for (;;) {
			/* The device with the smallest index at or after next_index. */
			net_device *best = nullptr;
			// Going by index and not by list position lets the dump resume even if devices came or
			// went between calls. With devices 1, 2 and 5, next_index is 3 after device 2, and the
			// search then finds 5.
			for (list_head *p = net->dev_list.next; p != &net->dev_list; p = p->next) {
				net_device *dev = list_entry(p, net_device, dev_list);
				if (dev->ifindex >= next_index && ipv6_dev_state_of(dev) &&
				    (!best || dev->ifindex < best->ifindex))
					best = dev;
			}
			if (!best)
				break;
			if (addrconf_netconf_fill(skb, best->ifindex,
						  &ipv6_dev_state_of(best)->config, portid, h->seq,
						  RTM_NEWNETCONF, NLM_F_MULTI, NETCONFA_ALL))
				return int(skb->len);
			// Moved on only after the record fitted, so one that did not fit is tried again in the
			// next buffer.
			next_index = best->ifindex + 1;
		}
	}
	const ipv6_dev_config *records[2] = {ns->all, ns->deflt};
	for (; extra < 2; extra++)
		if (addrconf_netconf_fill(skb, extra ? INDEX_DEFAULT : INDEX_ALL, records[extra],
					  portid, h->seq, RTM_NEWNETCONF, NLM_F_MULTI,
					  NETCONFA_ALL))
			return int(skb->len);
	return int(skb->len);
}

// The get is marked to run without the routing-netlink lock, so it cannot count on the settings
// standing still while it reads them.
constexpr rtnl_msg_handler_entry netconf_handlers[] = {
    {nullptr, 10, RTM_GETNETCONF, addrconf_netconf_get, addrconf_netconf_dump,
     RTNL_FLAG_DOIT_UNLOCKED},
};

} // namespace

/* A netconf message: the index, and the settings of type (all three for NETCONFA_ALL). */
int addrconf_netconf_fill(skbuff *skb, int index, const ipv6_dev_config *c, u32 portid, u32 seq,
			  int event, u16 flags, int type)
{
	netlink_msg_header *h = netlink_msg_header_put(skb, portid, seq, u16(event), 4, flags);
	if (!h)
		return -EMSGSIZE;
	memset(nlmsg_data(h), 0, 4);
	*static_cast<u8 *>(nlmsg_data(h)) = 10;
	if (nla_put_s32(skb, NETCONFA_IFINDEX, index))
		goto cancel;
	if (c) {
		// The settings are read with load_once because a handler may be changing them at the same
		// time.
		if ((type == NETCONFA_ALL || type == NETCONFA_FORWARDING) &&
		    nla_put_s32(skb, NETCONFA_FORWARDING, load_once(c->forwarding)))
			goto cancel;
		if ((type == NETCONFA_ALL || type == NETCONFA_PROXY_NEIGH) &&
		    nla_put_s32(skb, NETCONFA_PROXY_NEIGH, load_once(c->proxy_ndp)))
			goto cancel;
		if ((type == NETCONFA_ALL || type == NETCONFA_IGNORE_ROUTES_WITH_LINKDOWN) &&
		    nla_put_s32(skb, NETCONFA_IGNORE_ROUTES_WITH_LINKDOWN,
				load_once(c->ignore_routes_with_linkdown)))
			goto cancel;
	}
	netlink_msg_end(skb, h);
	return 0;
cancel:
	// Takes back the half-written message, so the records already in a dump buffer stay usable.
	netlink_msg_cancel(skb, h);
	return -EMSGSIZE;
}

extern "C" {

// Tells the listeners of the netconf group about one record. It returns nothing: when no message
// can be built, the error is reported to the group, so listeners learn that they missed something.
void addrconf_netconf_notify(net_namespace *net, int event, int type, int ifindex,
			     const ipv6_dev_config *record)
{
	// Allocates without sleeping, so a caller need not be in a context that may sleep.
	skbuff *skb = __alloc_skb(NETCONF_SIZE, GFP_ATOMIC);
	if (!skb) {
		rtnl_report_group_error(net, RTNLGRP_IPV6_NETCONF, -ENOBUFS);
		return;
	}
	if (addrconf_netconf_fill(skb, ifindex, record, 0, 0, event, 0, type)) {
		// The buffer is sized for the largest message, so a failure here means NETCONF_SIZE no
		// longer matches what addrconf_netconf_fill writes.
		WARN_ON(true);
		skb_free_now(skb);
		rtnl_report_group_error(net, RTNLGRP_IPV6_NETCONF, -EMSGSIZE);
		return;
	}
	(void)rtnl_send_notification(skb, net, 0, RTNLGRP_IPV6_NETCONF, nullptr, GFP_ATOMIC);
}

int addrconf_settings_register(ipv6_dev_state *idev)
{
	net_device *dev = idev->dev;
	// A device of either name would claim the same directory as the namespace's own "all" or
	// "default" table.
	if (!strcmp(dev->name, "all") || !strcmp(dev->name, "default"))
		return -EINVAL;
	net_namespace *net = dev_net(dev);
	if (!net->sysctls_ready)
		return 0;
	// The neighbour settings are registered first and taken back below if the device's table
	// fails, so an error leaves neither behind.
	if (idev->nd_params)
		TRY(neigh_sysctl_table_register(dev, idev->nd_params, ndisc_parms_sysctl_handler));
	int err =
	    addrconf_settings_table_register(net, dev->name, idev, &idev->config, dev->ifindex);
	if (err && idev->nd_params)
		neigh_sysctl_table_unregister(idev->nd_params);
	return err;
}

void addrconf_settings_unregister(ipv6_dev_state *idev)
{
	if (idev->nd_params)
		neigh_sysctl_table_unregister(idev->nd_params);
	addrconf_settings_table_unregister(dev_net(idev->dev), &idev->config, idev->dev->ifindex);
}

// Registers "all" and then "default"; if the second fails, the first is removed again, so a failed
// namespace start leaves no table.
int addrconf_settings_net_init(net_namespace *net)
{
	addrconf_net_state *ns = addrconf_net(net);
	TRY(addrconf_settings_table_register(net, "all", nullptr, ns->all, INDEX_ALL));
	int err =
	    addrconf_settings_table_register(net, "default", nullptr, ns->deflt, INDEX_DEFAULT);
	if (err)
		addrconf_settings_table_unregister(net, ns->all, INDEX_ALL);
	return err;
}

// Undoes the registration in reverse order, with a delete message for each table that was there.
void addrconf_settings_net_exit(net_namespace *net)
{
	addrconf_net_state *ns = addrconf_net(net);
	addrconf_settings_table_unregister(net, ns->deflt, INDEX_DEFAULT);
	addrconf_settings_table_unregister(net, ns->all, INDEX_ALL);
}

int addrconf_netconf_setup(void)
{
	return rtnl_handlers_register(netconf_handlers, ARRAY_SIZE(netconf_handlers));
}

void addrconf_netconf_teardown(void)
{
	rtnl_unregister_handler_array(netconf_handlers, ARRAY_SIZE(netconf_handlers));
}

} // extern "C"
