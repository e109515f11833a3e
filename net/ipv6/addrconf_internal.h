/*
 * What the address-configuration files share beyond addrconf.h: the
 * built-in settings, the address-message fill, the device-event and
 * teardown steps, the state-machine and lifetime steps each file calls
 * in another, and the stand-ins for the multicast and anycast joins.
 */
#pragma once

#include <norva/addrconf.h>
#include <norva/ipv6_mcast.h>
#include <norva/ip6_fib.h>

struct netlink_msg_header;

extern "C" {
/* The "ipv6.disable_ipv6" and "ipv6.autoconf" parameters a new namespace's "default" takes. */
extern int addrconf_param_disable_ipv6;
extern int addrconf_param_autoconf;

/* The built-in "all" and "default" settings. */
void addrconf_config_defaults(ipv6_dev_config *c, bool all);

/* Messages. */
[[nodiscard]] int addrconf_fill_ifaddr(skbuff *skb, const ipv6_ifaddr *ifa, u32 portid, u32 seq,
				       int event, u16 flags);
void addrconf_ifaddr_message(int event, ipv6_ifaddr *ifa);
u32 addrconf_stamp_centiseconds(u32 stamp);
[[nodiscard]] int addrconf_msg_setup(void);
/* Adding and deleting an address on request (routing-netlink lock held). */
int addrconf_addr_add(net_namespace *net, net_device *dev, ipv6_ifaddr_config *req,
		      unsigned long expires, u32 route_flags, netlink_extack_record *ack);
int addrconf_addr_delete(net_namespace *net, int ifindex, const in6_addr *addr, u32 plen,
			 netlink_extack_record *ack);
/* The address ioctls; user points at the 24-byte request. */
int addrconf_ioctl_add(net_namespace *net, void *user);
int addrconf_ioctl_delete(net_namespace *net, void *user);
int addrconf_ioctl_set_dstaddr(net_namespace *net, void *user);
void addrconf_msg_teardown(void);
[[nodiscard]] int addrlabel_msg_setup(void);
void addrlabel_msg_teardown(void);

/* Hash of an address in its namespace. */
unsigned addrconf_hash(const net_namespace *net, const in6_addr *addr);
void addrconf_bump_routing_gen(net_namespace *net);

/* Prefix routes. */
enum class prefix_route_fate { nop, del, expire };
prefix_route_fate addrconf_route_prefix_check(ipv6_ifaddr *ifa, unsigned long *expires);
void addrconf_route_prefix_cleanup(ipv6_ifaddr *ifa, unsigned long expires, bool del,
				   bool use_peer);

/* The state machine. */
void addrconf_dad_reset(ipv6_ifaddr *ifa);
void addrconf_dad_schedule(ipv6_ifaddr *ifa, unsigned long delay);
void addrconf_dad_cancel(ipv6_ifaddr *ifa);
void addrconf_dad_restart_all(ipv6_dev_state *idev, bool restart);
void addrconf_dad_worker(work_item *w);
void addrconf_lifetime_worker(work_item *w);
void addrconf_rs_timer_expired(timer_list *t);
void addrconf_rs_timer_stop(ipv6_dev_state *idev);
void addrconf_rs_timer_arm(ipv6_dev_state *idev, unsigned long ticks);

/* Temporary addresses. */
int ipv6_create_tempaddr(ipv6_ifaddr *pub, bool block);
void addrconf_temp_refresh(ipv6_dev_state *idev, ipv6_ifaddr *pub, u32 valid, u32 preferred,
			   bool create, u32 now);
void addrconf_temp_delete_all(ipv6_dev_state *idev, ipv6_ifaddr *pub);
u32 addrconf_regen_advance(const ipv6_dev_state *idev);

/* Identifiers and automatic addresses. */
void addrconf_linklocal_generate(ipv6_dev_state *idev);
void addrconf_linklocal_add(ipv6_dev_state *idev, const in6_addr *addr, u32 flags);
void addrconf_secret_random_init(ipv6_dev_state *idev);
void addrconf_add_fixed(ipv6_dev_state *idev, const in6_addr *addr, int plen, u16 scope, u8 proto);
void addrconf_device_config(net_device *dev);
void addrconf_sit_config(net_device *dev);
int addrconf_device_down(net_device *dev, bool unregister);
int addrconf_prefix_address_update(net_namespace *net, net_device *dev, const u8 *option,
				   ipv6_dev_state *idev, const in6_addr *addr, int type, u32 flags,
				   bool has_source_lladdr, bool from_token, u32 valid,
				   u32 preferred);

/* Multicast and anycast joins, least form: the groups a device joined, recorded. */
void ipv6_dev_mc_join(ipv6_dev_state *idev, const in6_addr *group);
void ipv6_dev_mc_leave(ipv6_dev_state *idev, const in6_addr *group);
/* Joins (or leaves) group on device ifindex through the namespace's auto-join socket, as an
 * address flagged for automatic join asks: the socket calls' results. */
[[nodiscard]] int ipv6_mc_autojoin(net_namespace *net, int ifindex, const in6_addr *group,
				   bool join);
bool ipv6_dev_mc_joined(const ipv6_dev_state *idev, const in6_addr *group);
void ipv6_dev_mc_flush(ipv6_dev_state *idev);
void ipv6_dev_ac_join(ipv6_dev_state *idev, const in6_addr *addr);
void ipv6_dev_ac_leave(ipv6_dev_state *idev, const in6_addr *addr);
void ipv6_dev_ac_flush(ipv6_dev_state *idev);
/* A copy of a device's index-th group (or anycast address): false past the last. */
struct ipv6_group_entry {
	in6_addr addr;
	u32 created_at;
};
bool ipv6_dev_group_at(ipv6_dev_state *idev, bool anycast, long index, ipv6_group_entry *out);

/* The Neighbour Discovery table's parameters for a device (null without memory). */
neighbour_parms *ndisc_parms_for(net_device *dev);
void ndisc_parms_done(neighbour_parms *p, net_device *dev);
int ndisc_retrans_time(const ipv6_dev_state *idev);
}

/* Now in ticks, as the 32-bit stamps of addresses keep it. */
u32 addrconf_now();

/* Whether the setting in "all" or on the device is at least v. */
static inline int addrconf_either(const ipv6_dev_config *all, const ipv6_dev_config *dev,
				  int ipv6_dev_config::*field)
{
	return all->*field > dev->*field ? all->*field : dev->*field;
}
