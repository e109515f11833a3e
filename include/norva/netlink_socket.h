/*
 * Netlink sockets: the socket address, the units, the options of level
 * 270, and the control block each netlink buffer carries.
 */
#pragma once

#include <norva/skbuff.h>
#include <norva/types.h>

/* The socket address (12 bytes): groups bit i is group i + 1. */
struct netlink_sockaddr {
	u16 family;
	u16 pad;
	u32 portid;
	u32 groups;
};
static_assert(sizeof(netlink_sockaddr) == 12);

constexpr unsigned NETLINK_UNITS = 32;
constexpr int NETLINK_ROUTE = 0, NETLINK_USERSOCK = 2, NETLINK_SOCK_DIAG = 4,
	      NETLINK_FIB_LOOKUP = 10, NETLINK_KOBJECT_UEVENT = 15, NETLINK_GENERIC = 16;

/* Unit flags: sockets without privilege may join groups, may send to groups and ports. */
constexpr u32 NETLINK_UNIT_NONROOT_RECV = 0x1, NETLINK_UNIT_NONROOT_SEND = 0x2;

/* Socket flags, set by the options of level 270. */
constexpr u32 NETLINK_F_KERNEL_SOCKET = 0x1, NETLINK_F_RECV_PKTINFO = 0x2,
	      NETLINK_F_BROADCAST_SEND_ERROR = 0x4, NETLINK_F_NO_ENOBUFS = 0x8,
	      NETLINK_F_LISTEN_ALL_NSID = 0x10, NETLINK_F_CAP_ACK = 0x20, NETLINK_F_EXT_ACK = 0x40,
	      NETLINK_F_STRICT_CHK = 0x80;

constexpr int SOL_NETLINK = 270;
constexpr int NETLINK_ADD_MEMBERSHIP = 1, NETLINK_DROP_MEMBERSHIP = 2, NETLINK_PKTINFO = 3,
	      NETLINK_BROADCAST_ERROR = 4, NETLINK_NO_ENOBUFS = 5, NETLINK_LISTEN_ALL_NSID = 8,
	      NETLINK_LIST_MEMBERSHIPS = 9, NETLINK_CAP_ACK = 10, NETLINK_EXT_ACK = 11,
	      NETLINK_GET_STRICT_CHK = 12;

/* The connected state of a netlink socket (sock::state). */
constexpr u8 NETLINK_CONNECTED = 1;

/* The control block of a netlink buffer: who sent it and to what. */
struct netlink_buffer_meta {
	u32 pid, uid, gid;
	u32 portid;
	u32 dst_group;
	u32 flags;
	struct sock *sk;
	bool nsid_valid;
	int nsid;
};
constexpr u32 NETLINK_META_DST_GIVEN = 0x8;
static_assert(sizeof(netlink_buffer_meta) <= SKB_CB_SIZE);

static inline netlink_buffer_meta *netlink_meta(skbuff *skb)
{
	return reinterpret_cast<netlink_buffer_meta *>(skb->cb);
}

struct net_namespace;
struct module;
struct netlink_extack_record;
struct netlink_msg_header;

/* What a component gives when it creates its unit's kernel socket. */
struct netlink_kernel_config {
	u32 groups; /* below 32 counts as 32 */
	u32 flags;  /* NETLINK_UNIT_* */
	void (*input)(skbuff *skb);
	int (*bind)(net_namespace *net, int group);
	void (*unbind)(net_namespace *net, int group);
	void (*release)(struct sock *sk, unsigned long *groups);
};

extern "C" {
/* The unit's kernel socket in net (port 0), or none. */
struct sock *netlink_kernel_sock_create(net_namespace *net, int unit, module *owner,
					const netlink_kernel_config *config);
/* Delivers skb (always consumed) to port in ssk's unit and namespace: its length, or
 * -ECONNREFUSED for no such port, -EAGAIN for a full receiver. */
int netlink_deliver_unicast(struct sock *ssk, skbuff *skb, u32 portid, bool nonblock);
/* The NETLINK_F_* flags of a netlink socket. */
u32 netlink_socket_flags(const struct sock *sk);
/* Whether the sender of a request holds cap in the user namespace of the receiving namespace. */
bool netlink_sender_net_capable(const skbuff *skb, int cap);

/* Splits a request buffer into messages and runs handler on each request, acknowledging
 * errors and the requests that ask for it; -EINTR from handler means a dump answers. */
int netlink_receive_each_message(skbuff *skb, int (*handler)(skbuff *skb, netlink_msg_header *h,
							     netlink_extack_record *ack));
void netlink_send_ack(skbuff *skb, netlink_msg_header *h, int err,
		      const netlink_extack_record *ack);
}
