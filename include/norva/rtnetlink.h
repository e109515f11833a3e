/*
 * Routing netlink (unit 0): the lock that serialises every configuration
 * change of the network code (devices, disciplines, addresses, routes),
 * with buffers whose free is deferred until it is released and devices
 * finished when it is; the handlers of requests by (family, message
 * type); the link messages; and the notification and reply helpers.
 */
#pragma once

#include <norva/gfp.h>
#include <norva/printk.h>
#include <norva/types.h>

struct skbuff;
struct sock;
struct net_namespace;
struct net_device;
struct module;
struct netlink_msg_header;
struct netlink_extack_record;
struct netlink_dump_state;
struct netlink_attr;

/* Message types of links (addresses and routes add their own). */
constexpr u16 RTM_BASE = 16, RTM_NEWLINK = 16, RTM_DELLINK = 17, RTM_GETLINK = 18, RTM_SETLINK = 19,
	      RTM_MAX = 127;
/* Groups of unit 0: links is 1; 39 in all. */
constexpr unsigned RTNLGRP_LINK = 1, RTNLGRP_MAX = 39;

/* The header of a link message (16 bytes). */
struct rtnl_link_header {
	u8 family;
	u8 pad;
	u16 type; /* the hardware type */
	s32 index;
	u32 flags;  /* as shown to users */
	u32 change; /* in requests: which flags to change (0: all) */
};
static_assert(sizeof(rtnl_link_header) == 16);

/* Link attributes. */
constexpr int IFLA_ADDRESS = 1, IFLA_BROADCAST = 2, IFLA_IFNAME = 3, IFLA_MTU = 4, IFLA_LINK = 5,
	      IFLA_TXQLEN = 13, IFLA_OPERSTATE = 16, IFLA_LINKMODE = 17, IFLA_NET_NS_PID = 19,
	      IFLA_STATS64 = 23, IFLA_AF_SPEC = 26, IFLA_NET_NS_FD = 28, IFLA_EXT_MASK = 29,
	      IFLA_MIN_MTU = 50, IFLA_MAX_MTU = 51, IFLA_MAX = 51;

/* Extension filter bits of IFLA_EXT_MASK: leave the statistics out of family parts. */
constexpr u32 LINK_EXT_SKIP_STATS = 0x8;

/* Handler flags: the request runs without the lock, the dump too, a separate end message. */
constexpr u32 RTNL_FLAG_DOIT_UNLOCKED = 0x1, RTNL_FLAG_DUMP_UNLOCKED = 0x4,
	      RTNL_FLAG_DUMP_SPLIT_NLM_DONE = 0x8;

typedef int (*rtnl_doit_fn)(skbuff *skb, netlink_msg_header *h, netlink_extack_record *ack);
typedef int (*rtnl_dumpit_fn)(skbuff *skb, netlink_dump_state *state);

struct rtnl_msg_handler_entry {
	module *owner;
	int protocol; /* the family; 0 answers for every family without its own */
	int msgtype;
	rtnl_doit_fn doit;
	rtnl_dumpit_fn dumpit;
	u32 flags;
};

/* A family's part of link messages (the IFLA_AF_SPEC nest). */
struct rtnl_af_ops {
	int family;
	int (*fill_link_af)(skbuff *skb, const net_device *dev, u32 ext_filter_mask);
	size_t (*get_link_af_size)(const net_device *dev, u32 ext_filter_mask);
	int (*validate_link_af)(const net_device *dev, const netlink_attr *attr,
				netlink_extack_record *ack);
	int (*set_link_af)(net_device *dev, const netlink_attr *attr, netlink_extack_record *ack);
	rtnl_af_ops *next;
};

extern "C" {
void rtnl_lock(void);
void rtnl_unlock(void);
/* 1 when the lock was taken, 0 when it is busy. */
[[nodiscard]] int rtnl_trylock(void);
bool rtnl_is_locked(void);
/* Appends a chain (first to last, linked through next) to the buffers freed at unlock. */
void rtnl_defer_free_skbs(skbuff *first, skbuff *last);
/* Waits for the devices unregistered so far to lose their last references, and frees them. */
void netdev_run_todo(void);

/* Creates unit 0's socket of the initial namespace and the link handlers: 0 or an error. */
int rtnetlink_init(void);
/* Registers handlers by (family, message type): 0, or -EINVAL/-ENOSPC (none registered). */
[[nodiscard]] int rtnl_register_handler_array(const rtnl_msg_handler_entry *entries, int count);
void rtnl_unregister_handler_array(const rtnl_msg_handler_entry *entries, int count);
[[nodiscard]] int rtnl_register_af_ops(rtnl_af_ops *ops);
void rtnl_unregister_af_ops(rtnl_af_ops *ops);
/* Broadcasts skb (consumed) to group of net, echoed to portid when the request asked. */
int rtnl_send_notification(skbuff *skb, net_namespace *net, u32 portid, u32 group,
			   const netlink_msg_header *h, gfp_mask gfp);
/* Sends skb (consumed) to one port of net's routing socket: 0 or an error. */
int rtnl_send_unicast(skbuff *skb, net_namespace *net, u32 portid);
/* Gives every member of group the error (a lost notification). */
void rtnl_report_group_error(net_namespace *net, u32 group, int error);
/* Puts the nested metrics (8) of a 17-entry block: 0 or -EMSGSIZE; nothing for the default. */
[[nodiscard]] int rtnl_put_route_metrics(skbuff *skb, const u32 *metrics);
/* Puts the cache information (12) of a route: 0 or -EMSGSIZE. */
[[nodiscard]] int rtnl_put_route_cacheinfo(skbuff *skb, u32 lastuse_ms, u32 used, u32 id,
					   long expires, u32 error);
/* The namespace of id as the requester sees it, with a reference, or an error pointer. */
net_namespace *rtnl_netns_by_id_checked(sock *sk, int id);
/* The extension filter (IFLA_EXT_MASK) of a link request after its link header, read
 * leniently: 0 without one. */
u32 rtnl_link_request_ext_filter(const netlink_msg_header *h);
/* Announces a link change to group 1 of the device's namespace. */
void rtnl_link_notify(int type, net_device *dev, u32 change, gfp_mask gfp);
}

/* The names the address and route code use for the same registrations. */
[[nodiscard]] static inline int rtnl_handlers_register(const rtnl_msg_handler_entry *entries,
						       int count)
{
	return rtnl_register_handler_array(entries, count);
}
[[nodiscard]] static inline int rtnl_family_link_ops_register(rtnl_af_ops *ops)
{
	return rtnl_register_af_ops(ops);
}
static inline void rtnl_family_link_ops_unregister(rtnl_af_ops *ops)
{
	rtnl_unregister_af_ops(ops);
}

/* A warning once per site when the routing-netlink lock is not held; the operation goes on. */
#define ASSERT_RTNL()                                                                     \
	do {                                                                              \
		static bool rtnl_warned_;                                                 \
		if (!rtnl_is_locked() && !rtnl_warned_) {                                 \
			rtnl_warned_ = true;                                              \
			_printk(KERN_ERR "RTNL: assertion failed at %s (%d)\n", __FILE__, \
				__LINE__);                                                \
		}                                                                         \
	} while (0)
