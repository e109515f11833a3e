/*
 * IPv6 address configuration: interface addresses (`ipv6_ifaddr`) with
 * their state machine, the per-namespace address table, the lookups the
 * rest of IPv6 asks whether an address is this host's, source-address
 * selection with the address-label table, and the start-up of it all.
 */
#pragma once

#include <norva/inetdevice.h> /* the address flags and messages both families share */
#include <norva/ipv6.h>
#include <norva/list.h>
#include <norva/rcupdate.h>
#include <norva/refcount.h>
#include <norva/spinlock.h>
#include <norva/types.h>
#include <norva/workqueue.h>

struct fib6_route_info;
struct net_device;
struct net_namespace;
struct netlink_extack_record;
struct skbuff;
struct workqueue;

/* The IPv6 address flags beside those of inetdevice.h. */
constexpr u32 IFA_F_TEMPORARY = 0x01, IFA_F_NODAD = 0x02, IFA_F_OPTIMISTIC = 0x04,
	      IFA_F_DADFAILED = 0x08, IFA_F_HOMEADDRESS = 0x10, IFA_F_TENTATIVE = 0x40,
	      IFA_F_MANAGETEMPADDR = 0x100, IFA_F_STABLE_PRIVACY = 0x800;
/* Origins (IFA_PROTO values). */
constexpr u8 IFAPROT_UNSPEC = 0, IFAPROT_KERNEL_LO = 1, IFAPROT_KERNEL_RA = 2,
	     IFAPROT_KERNEL_LL = 3;
/* The routing-netlink groups of IPv6 addresses and prefixes. */
constexpr unsigned RTNLGRP_IPV6_IFADDR = 9, RTNLGRP_IPV6_PREFIX = 18;
/* Address-label and prefix messages. */
constexpr u16 RTM_NEWPREFIX = 52, RTM_NEWADDRLABEL = 72, RTM_DELADDRLABEL = 73,
	      RTM_GETADDRLABEL = 74;
constexpr int IFAL_ADDRESS = 1, IFAL_LABEL = 2, IFAL_MAX = 2;
constexpr u32 IPV6_ADDR_LABEL_NONE = 0xffffffffu;
/* Source preferences of a sender. */
constexpr u32 IPV6_PREFER_SRC_TMP = 0x01, IPV6_PREFER_SRC_PUBLIC = 0x02;
/* Deleting an interface address (the other address ioctls are in inetdevice.h). */
constexpr unsigned SIOCDIFADDR = 0x8936;
/* A finite lifetime from a user or a router is capped to this many seconds. */
constexpr u32 ADDRCONF_LIFETIME_CAP = 2147483;
/* The smallest MTU a device needs for IPv6. */
constexpr u32 IPV6_MIN_DEVICE_MTU = 1280;

/* States of the address state machine. */
enum ipv6_ifaddr_state : int {
	IFADDR_PREPROBE = 0,
	IFADDR_PROBING = 1,
	IFADDR_PROBED = 2,
	IFADDR_PROBE_FAILED = 3,
	IFADDR_DEAD = 4,
};

/* One address of a device. The hash and the list each hold a reference. */
struct ipv6_ifaddr {
	in6_addr addr;
	u32 prefix_length;
	u32 route_metric; /* 0: the default 256 */
	u32 valid_life;   /* seconds from refreshed_at; 0xffffffff infinite */
	u32 preferred_life;
	refcount_t refcnt;
	int state;
	u32 flags;
	u8 probes_left;
	u8 stable_retries;
	u16 scope;
	u64 probe_nonce;
	u32 created_at;
	u32 refreshed_at;
	delayed_work_item probe_work;
	ipv6_dev_state *devstate; /* held */
	fib6_route_info *host_route;
	list_head hash_link;
	list_head dev_link;
	list_head walk_link;
	list_head temp_link;
	ipv6_ifaddr *public_addr; /* held, for a temporary address */
	int renewals;
	bool from_token;
	u8 origin;
	spinlock lock;
	rcu_callback rcu;
	in6_addr peer;
};

/* What ipv6_ifaddr_create makes. */
struct ipv6_ifaddr_config {
	const in6_addr *addr;
	u32 prefix_length;
	u8 origin;
	const in6_addr *peer;           /* or none */
	const ipv6_ifaddr *public_addr; /* a temporary address's public one, or none */
	u32 created_at, refreshed_at;   /* taken when public_addr is given */
	u32 route_metric;
	u32 flags;
	u32 preferred_life;
	u32 valid_life;
	u16 scope;
};

/* Number of buckets of a namespace's address table. */
constexpr unsigned ADDRCONF_HASH_BUCKETS = 256;

/* One entry of the address-label table. */
struct ipv6_addr_label_entry {
	in6_addr prefix;
	int prefix_length;
	int ifindex;
	int address_type;
	u32 label;
	list_head link;
	rcu_callback rcu;
};

/* The address configuration of a namespace. */
struct addrconf_net_state {
	net_namespace *net;
	list_head buckets[ADDRCONF_HASH_BUCKETS];
	spinlock hash_lock;
	delayed_work_item lifetime_work;
	ipv6_dev_config *all;
	ipv6_dev_config *deflt; /* "default" */
	u32 addr_gen;           /* bumped after every address notification */
	u32 routing_gen;        /* bumped when cached routes must be checked again */
	/* Address labels. */
	list_head labels;
	spinlock label_lock;
	u32 label_seq;
	/* Settings of the namespace used here. */
	int idgen_retries;
	int idgen_delay;
	bool ready;
};

/* A request of Neighbour Discovery to send: the one place the state machine sends through. */
struct addrconf_send_hooks {
	/* A duplicate-detection probe for addr (from ::, to its solicited-node group). */
	void (*probe)(net_device *dev, const in6_addr *addr, u64 nonce);
	/* A router solicitation from saddr to ff02::2. */
	void (*router_solicit)(net_device *dev, const in6_addr *saddr);
	/* An unsolicited advertisement of addr to ff02::1. */
	void (*advertise)(net_device *dev, const in6_addr *addr, bool router);
};

extern "C" {
extern workqueue *addrconf_wq;
extern addrconf_send_hooks addrconf_send;

addrconf_net_state *addrconf_net(const net_namespace *net);

/* Start-up of address configuration (the IPv6 family start-up calls it once). */
[[nodiscard]] int addrconf_init(void);
void addrconf_teardown(void);

/* Device state. */
ipv6_dev_state *ipv6_dev_state_create(net_device *dev);
ipv6_dev_state *ipv6_dev_state_get_or_create(net_device *dev);
ipv6_dev_state *addrconf_dev_prepare(net_device *dev);
bool addrconf_link_is_ready(const net_device *dev);
void ipv6_dev_state_hold(ipv6_dev_state *idev);

/* Addresses. */
ipv6_ifaddr *ipv6_ifaddr_create(ipv6_dev_state *idev, const ipv6_ifaddr_config *cfg, bool may_sleep,
				netlink_extack_record *ack);
void ipv6_ifaddr_delete(ipv6_ifaddr *ifa);
void ipv6_ifaddr_hold(ipv6_ifaddr *ifa);
void ipv6_ifaddr_put(ipv6_ifaddr *ifa);
void ipv6_ifaddr_notify(int event, ipv6_ifaddr *ifa);
void addrconf_anycast_join(ipv6_ifaddr *ifa);
void addrconf_anycast_leave(ipv6_ifaddr *ifa);
void addrconf_solicited_join(net_device *dev, const in6_addr *addr);
void addrconf_solicited_leave(ipv6_dev_state *idev, const in6_addr *addr);

/* Lookups. */
net_device *ipv6_addr_owner_find(net_namespace *net, const in6_addr *addr, const net_device *dev,
				 bool any_device, bool strict, u32 excluded_flags);
bool ipv6_chk_addr(net_namespace *net, const in6_addr *addr, const net_device *dev, int strict);
bool ipv6_chk_addr_flags(net_namespace *net, const in6_addr *addr, const net_device *dev,
			 bool skip_dev_check, int strict, u32 banned_flags);
net_device *ipv6_addr_device_find(net_namespace *net, const in6_addr *addr, const net_device *dev);
ipv6_ifaddr *ipv6_ifaddr_lookup(net_namespace *net, const in6_addr *addr, const net_device *dev,
				bool strict);
bool ipv6_chk_prefix(const in6_addr *addr, const net_device *dev);
bool ipv6_chk_custom_prefix(const in6_addr *addr, unsigned prefix_length, const net_device *dev);
int ipv6_linklocal_lookup(const net_device *dev, u32 excluded_flags, in6_addr *out);
int ipv6_ifaddr_count(ipv6_dev_state *idev);

/* Prefix routes of addresses. */
int addrconf_route_prefix_add(const in6_addr *prefix, int plen, u32 metric, net_device *dev,
			      unsigned long expires, u32 flags, unsigned gfp);
int addrconf_route_multicast_add(net_device *dev);
fib6_route_info *addrconf_route_prefix_find(const in6_addr *prefix, int plen, const net_device *dev,
					    u32 flags, u32 noflags, bool gateway_free);

/* Source selection and labels. */
u32 ipv6_addr_label(net_namespace *net, const in6_addr *addr, int type, int ifindex);
int ipv6_dev_get_saddr(net_namespace *net, const net_device *out_dev, const in6_addr *daddr,
		       unsigned prefs, in6_addr *saddr);
[[nodiscard]] int addrlabel_namespace_init(net_namespace *net);
void addrlabel_namespace_exit(net_namespace *net);

/* The state machine (duplicate address detection). */
void addrconf_dad_start(ipv6_ifaddr *ifa);
void addrconf_dad_duplicate(skbuff *skb, ipv6_ifaddr *ifa);

/* Lifetimes. */
u32 addrconf_lifetime_cap(u32 seconds, u32 unit);
void addrconf_lifetime_check(net_namespace *net);
void addrconf_lifetime_check_soon(net_namespace *net);

/* Interface identifiers. */
int ipv6_iid_hardware(u8 *out, const net_device *dev);
int ipv6_iid_isatap(u8 *out, be32 addr);
int ipv6_iid_stable(in6_addr *addr, u8 dad_counter, const ipv6_dev_state *idev);

/* Router solicitation intervals. */
u32 addrconf_rs_backoff_init(u32 irt);
u32 addrconf_rs_backoff_next(u32 rt, u32 mrt);

/* The address ioctls of IPv6 sockets (add, delete, a tunnel's destination). */
int ipv6_addr_ioctl(net_namespace *net, unsigned cmd, void *user);

/* The namespace settings and the global ones; the counter files ("sockstat6", "snmp6" and
 * the directory "dev_snmp6"); "if_inet6". Start-up registers each, its stop undoes it. A
 * device's counter file in /proc/net/dev_snmp6. */
[[nodiscard]] int ipv6_settings_register(void);
void ipv6_settings_unregister(void);
[[nodiscard]] int ipv6_proc_start(void);
void ipv6_proc_stop(void);
[[nodiscard]] int ipv6_addr_proc_start(void);
void ipv6_addr_proc_stop(void);
int ipv6_proc_device_register(ipv6_dev_state *idev);
int ipv6_proc_device_unregister(ipv6_dev_state *idev);

/* Per-device settings under net/ipv6/conf and the netconf messages. */
int addrconf_settings_register(ipv6_dev_state *idev);
void addrconf_settings_unregister(ipv6_dev_state *idev);
[[nodiscard]] int addrconf_settings_net_init(net_namespace *net);
void addrconf_settings_net_exit(net_namespace *net);
[[nodiscard]] int addrconf_netconf_setup(void);
void addrconf_netconf_teardown(void);
void addrconf_netconf_notify(net_namespace *net, int event, int type, int ifindex,
			     const ipv6_dev_config *record);
[[nodiscard]] int addrconf_netconf_fill(skbuff *skb, int index, const ipv6_dev_config *c,
					u32 portid, u32 seq, int event, u16 flags, int type);
/* The IPv6 part of link messages, their dump and announcements, and the interface token. */
[[nodiscard]] int addrconf_link_setup(void);
void addrconf_link_teardown(void);
void addrconf_link_notify(int event, ipv6_dev_state *idev);
int addrconf_token_set(ipv6_dev_state *idev, const in6_addr *token, netlink_extack_record *ack);

/* A change of disable_ipv6 on a device: its down (disable) or up event again. */
void addrconf_device_disable_change(net_device *dev, bool disable);

/* Prefix information from router advertisements. */
void addrconf_prefix_received(net_device *dev, const u8 *option, int length,
			      bool has_source_lladdr);
}

/* The scope field of an address type (0x10 host, 0x20 link, 0x40 site, 0 global). */
static inline u16 ipv6_addr_scope_bits(u32 type)
{
	return u16(type & (IPV6_ADDR_LOOPBACK | IPV6_ADDR_LINKLOCAL | IPV6_ADDR_SITELOCAL |
			   IPV6_ADDR_COMPATV4));
}
