/*
 * The IPv4 state of a network device and its interface addresses:
 * primary addresses first (by scope, host before link before universe),
 * secondaries of a subnet after them; the per-namespace table that finds
 * an address by its local value; the address messages and ioctls; the
 * device's IPv4 settings.
 */
#pragma once

#include <norva/timer.h>

#include <norva/byteorder.h>
#include <norva/notifier.h>
#include <norva/rcupdate.h>
#include <norva/refcount.h>
#include <norva/types.h>

struct net_device;
struct net_namespace;
struct netlink_msg_header;
struct netlink_extack_record;
struct neigh_parameters;

/* Address flags as exchanged in messages. */
constexpr u32 IFA_F_SECONDARY = 0x01, IFA_F_DEPRECATED = 0x20, IFA_F_PERMANENT = 0x80,
	      IFA_F_NOPREFIXROUTE = 0x200, IFA_F_MCAUTOJOIN = 0x400,
	      IFA_F_IPV6_ONLY = 0x02 | 0x04 | 0x08 | 0x10 | 0x40 | 0x100 | 0x800;
constexpr u32 INFINITY_LIFE_TIME = 0xffffffffu;
/* Address message types and attributes; the routing-netlink group of IPv4 addresses. */
constexpr u16 RTM_NEWADDR = 20, RTM_DELADDR = 21, RTM_GETADDR = 22, RTM_GETMULTICAST = 58;
constexpr int IFA_ADDRESS = 1, IFA_LOCAL = 2, IFA_LABEL = 3, IFA_BROADCAST = 4, IFA_ANYCAST = 5,
	      IFA_CACHEINFO = 6, IFA_MULTICAST = 7, IFA_FLAGS = 8, IFA_RT_PRIORITY = 9,
	      IFA_TARGET_NETNSID = 10, IFA_PROTO = 11, IFA_MAX = 12;
constexpr unsigned RTNLGRP_IPV4_IFADDR = 5;
/* The address ioctls. */
constexpr unsigned SIOCGIFADDR = 0x8915, SIOCSIFADDR = 0x8916, SIOCGIFDSTADDR = 0x8917,
		   SIOCSIFDSTADDR = 0x8918, SIOCGIFBRDADDR = 0x8919, SIOCSIFBRDADDR = 0x891a,
		   SIOCGIFNETMASK = 0x891b, SIOCSIFNETMASK = 0x891c;
/* Events of the address chain. */
constexpr unsigned long NETDEV_ADDR_UP = 1, NETDEV_ADDR_DOWN = 2;

/* The family header of address messages (8 bytes). */
struct ifaddr_msg {
	u8 family;
	u8 prefixlen;
	u8 flags;
	u8 scope;
	s32 index;
};
static_assert(sizeof(ifaddr_msg) == 8);

struct ifaddr_cacheinfo {
	u32 preferred;
	u32 valid;
	u32 created;
	u32 updated;
};
static_assert(sizeof(ifaddr_cacheinfo) == 16);

/* The device settings, in this order (net.ipv4.conf.<name>.<setting>). */
enum ipv4_conf_index : int {
	IPV4_CONF_FORWARDING = 1,
	IPV4_CONF_MC_FORWARDING,
	IPV4_CONF_PROXY_ARP,
	IPV4_CONF_ACCEPT_REDIRECTS,
	IPV4_CONF_SECURE_REDIRECTS,
	IPV4_CONF_SEND_REDIRECTS,
	IPV4_CONF_SHARED_MEDIA,
	IPV4_CONF_RP_FILTER,
	IPV4_CONF_ACCEPT_SOURCE_ROUTE,
	IPV4_CONF_BOOTP_RELAY,
	IPV4_CONF_LOG_MARTIANS,
	IPV4_CONF_TAG,
	IPV4_CONF_ARPFILTER,
	IPV4_CONF_MEDIUM_ID,
	IPV4_CONF_NOXFRM,
	IPV4_CONF_NOPOLICY,
	IPV4_CONF_FORCE_IGMP_VERSION,
	IPV4_CONF_ARP_ANNOUNCE,
	IPV4_CONF_ARP_IGNORE,
	IPV4_CONF_PROMOTE_SECONDARIES,
	IPV4_CONF_ARP_ACCEPT,
	IPV4_CONF_ARP_NOTIFY,
	IPV4_CONF_ACCEPT_LOCAL,
	IPV4_CONF_SRC_VMARK,
	IPV4_CONF_PROXY_ARP_PVLAN,
	IPV4_CONF_ROUTE_LOCALNET,
	IPV4_CONF_IGMPV2_UNSOLICITED_REPORT_INTERVAL,
	IPV4_CONF_IGMPV3_UNSOLICITED_REPORT_INTERVAL,
	IPV4_CONF_IGNORE_ROUTES_WITH_LINKDOWN,
	IPV4_CONF_DROP_UNICAST_IN_L2_MULTICAST,
	IPV4_CONF_DROP_GRATUITOUS_ARP,
	IPV4_CONF_BC_FORWARDING,
	IPV4_CONF_ARP_EVICT_NOCARRIER,
	IPV4_CONF_MAX = IPV4_CONF_ARP_EVICT_NOCARRIER,
};
static_assert(IPV4_CONF_MAX == 33);

struct sysctl_table_header;

struct ipv4_conf_block {
	int data[IPV4_CONF_MAX];
	u64 changed; /* bit i - 1: setting i was written */
	sysctl_table_header *header;
	void *owner_table; /* the registered settings table */
};

struct ipv4_ifaddr;

struct ipv4_mc_group;
struct ipv4_dev_state {
	net_device *dev;
	refcount_t refs;
	u32 dead;
	ipv4_ifaddr *addrs;
	neigh_parameters *arp_parms;
	ipv4_conf_block conf;
	rcu_callback rcu;
	ipv4_mc_group *mc_list;  /* the joined groups (under RTNL; RCU for readers) */
	ipv4_mc_group **mc_hash; /* 512 buckets, from the fourth group on */
	u32 mc_count;
	ipv4_mc_group *mc_tomb;    /* left groups whose leaving is still reported */
	unsigned long mr_v1_seen;  /* an IGMPv1 querier is present until (0: none) */
	unsigned long mr_v2_seen;  /* an IGMPv2 querier is present until */
	unsigned long mr_qi;       /* the querier's query interval */
	unsigned long mr_qri;      /* its query response interval */
	unsigned long mr_maxdelay; /* the largest response delay of the last version 3 query */
	u8 mr_qrv;                 /* robustness */
	u8 mr_ifc_count;           /* state-change reports still to send */
	timer_list mr_ifc_timer;   /* the next state-change report */
	timer_list mr_gq_timer;    /* the answer to a general query */
};

struct ipv4_ifaddr {
	ipv4_ifaddr *table_next;
	ipv4_ifaddr **table_back;
	ipv4_ifaddr *next;
	ipv4_dev_state *state;
	rcu_callback rcu;
	be32 local;
	be32 address;
	be32 mask;
	u32 rt_priority;
	be32 broadcast;
	u8 scope;
	u8 prefixlen;
	u8 proto;
	u32 flags;
	char label[16];
	u32 valid_lft;
	u32 preferred_lft;
	unsigned long created;
	unsigned long updated;
};

static inline int ipv4_conf_get(const ipv4_dev_state *s, int index)
{
	return s->conf.data[index - 1];
}

static inline be32 inet_make_mask(int len)
{
	return cpu_to_be32(len ? ~0u << (32 - len) : 0);
}

static inline bool inet_ifa_match(be32 addr, const ipv4_ifaddr *ifa)
{
	return !((be32_to_cpu(addr) ^ be32_to_cpu(ifa->address)) & be32_to_cpu(ifa->mask));
}

extern "C" {
ipv4_dev_state *devinet_state_of(const net_device *dev);
ipv4_dev_state *devinet_state_by_index(net_namespace *net, int index);
ipv4_ifaddr *devinet_lookup_local(net_namespace *net, be32 local);
/* Joins (or leaves) a device's group for an address that asks for it, through the namespace's
 * automatic-join socket (routing-netlink lock held): 0 or an error. */
[[nodiscard]] int igmp_autojoin(net_namespace *net, be32 group, int ifindex, bool join);
ipv4_ifaddr *devinet_find_prefix(ipv4_dev_state *s, be32 prefix, be32 mask);
be32 devinet_pick_source(const net_device *dev, be32 dst, int scope);
int devinet_class_prefix_len(be32 addr);
void devinet_set_lifetime(ipv4_ifaddr *ifa, u32 valid, u32 preferred);
/* The all-devices block of net's settings (forwarding, promote_secondaries, ...). */
ipv4_conf_block *devinet_conf_all(net_namespace *net);
[[nodiscard]] int register_inetaddr_notifier(notifier_entry *nb);
[[nodiscard]] int unregister_inetaddr_notifier(notifier_entry *nb);
/* The address ioctls (0x8915-0x891c) of a socket with the request copied in. */
[[nodiscard]] int devinet_addr_ioctl(net_namespace *net, unsigned cmd, void *ifr);
void devinet_setup(void);
}
