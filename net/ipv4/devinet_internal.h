/*
 * What the interface-address files share: the per-namespace state, the
 * address operations under the routing-netlink lock, the messages and
 * the settings.
 */
#pragma once

#include <norva/inetdevice.h>
#include <norva/workqueue.h>

struct sysctl_table_entry;

struct devinet_net_state {
	ipv4_ifaddr *addr_table[256];
	ipv4_conf_block conf_all;
	ipv4_conf_block conf_default;
	sysctl_table_header *forward_header;
	sysctl_table_entry *forward_entry; /* "ip_forward" */
	delayed_work_item lifetime_work;   /* expires and deprecates addresses */
	net_namespace *net;
};

/* Runs the lifetime worker now (an address with a finite lifetime was set). */
void devinet_lifetime_kick(net_namespace *net);

devinet_net_state *devinet_net(const net_namespace *net);
ipv4_ifaddr *devinet_ifaddr_alloc(ipv4_dev_state *st);
void devinet_ifaddr_free(ipv4_ifaddr *ifa);
void devinet_state_put(ipv4_dev_state *st);
/* Adds ifa (consumed on failure): 0, -EEXIST or -EINVAL. */
int devinet_ifaddr_add(ipv4_ifaddr *ifa, const netlink_msg_header *h, u32 portid,
		       netlink_extack_record *ack);
int devinet_ifaddr_add_simple(ipv4_ifaddr *ifa);
/* Removes the address *link points at; frees it with destroy. */
void devinet_ifaddr_remove(ipv4_dev_state *st, ipv4_ifaddr **link, bool destroy,
			   const netlink_msg_header *h, u32 portid);
void devinet_relabel(ipv4_dev_state *st);
void devinet_notify_addr(int type, ipv4_ifaddr *ifa, const netlink_msg_header *h, u32 portid);
void devinet_msg_setup(void);

/* The settings. */
void devinet_conf_defaults(ipv4_conf_block *conf, bool is_default);
int devinet_conf_register(net_device *dev, ipv4_dev_state *st);
void devinet_conf_unregister(ipv4_dev_state *st);
/* Registers the settings again under the device's new name. */
void devinet_conf_rename(ipv4_dev_state *st);
void devinet_conf_setup(void);
int devinet_conf_net_init(net_namespace *net);
void devinet_conf_net_exit(net_namespace *net);
