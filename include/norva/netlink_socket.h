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
struct notifier_entry;
struct user_namespace;

/* What a component gives when it creates its unit's kernel socket. */
struct netlink_kernel_config {
	u32 groups; /* below 32 counts as 32 */
	u32 flags;  /* NETLINK_UNIT_* */
	void (*input)(skbuff *skb);
	int (*bind)(net_namespace *net, int group);
	void (*unbind)(net_namespace *net, int group);
	void (*release)(struct sock *sk, u32 *groups);
};

/* The port-release notice (event NETLINK_URELEASE) of a closed bound socket. */
constexpr unsigned long NETLINK_URELEASE = 1;
struct netlink_release_notice {
	net_namespace *net;
	u32 portid;
	int unit;
};

/* A socket's running dump, passed to the component's callbacks. */
struct netlink_dump_state {
	skbuff *skb; /* the request buffer (a reference held) */
	const netlink_msg_header *nlh;
	int (*dump)(skbuff *skb, netlink_dump_state *state);
	int (*done)(netlink_dump_state *state);
	void *data;
	module *owner;
	netlink_extack_record *extack; /* during the start and dump callbacks only */
	u16 family;
	u16 answer_flags;
	u32 min_dump_alloc;
	u32 prev_seq, seq;
	int flags;
	bool strict_check;
	union {
		u8 ctx[48];
		long args[48 / sizeof(long)];
	};
};

/* What a component gives to start a dump. */
struct netlink_dump_setup {
	int (*start)(netlink_dump_state *state);
	/* The bytes added, 0 when finished, or a negative error. */
	int (*dump)(skbuff *skb, netlink_dump_state *state);
	int (*done)(netlink_dump_state *state);
	netlink_extack_record *extack;
	void *data;
	module *owner;
	u32 min_dump_alloc;
	int flags;
};

extern "C" {
/* The unit's kernel socket in net (port 0), or none; release closes it. */
struct sock *netlink_kernel_sock_create(net_namespace *net, int unit, module *owner,
					const netlink_kernel_config *config);
void netlink_kernel_sock_release(struct sock *sk);
/* Whether any socket of the kernel socket's unit joined group (1-based). */
bool netlink_has_listeners(struct sock *sk, unsigned group);
/* Enlarges the unit's number of groups (at least 32): 0 or -ENOMEM. */
[[nodiscard]] int netlink_set_unit_groups(struct sock *sk, unsigned groups);
/* Makes every socket of the unit leave group. */
void netlink_drop_group_members(struct sock *sk, unsigned group);
int netlink_register_notifier(notifier_entry *nb);
int netlink_unregister_notifier(notifier_entry *nb);

/* Delivers skb (always consumed) to port in ssk's unit and namespace: its length, or
 * -ECONNREFUSED for no such port, -EAGAIN for a full receiver without waiting. */
int netlink_unicast(struct sock *ssk, skbuff *skb, u32 portid, int nonblock);
/* Sends reply (consumed) to the sender of request, from the unit's kernel socket that request
 * was given to, without waiting for room; called by the unit's input while it handles request.
 * The length, or an error. */
int netlink_unicast_reply(const skbuff *request, skbuff *reply);
/* Delivers skb (always consumed) to every member of group but ssk and port (0: none
 * excluded) that filter does not skip: 0, -ESRCH for nobody, -ENOBUFS for a failed
 * delivery to a socket that asked for broadcast errors. */
int netlink_broadcast_filtered(struct sock *ssk, skbuff *skb, u32 portid, u32 group, gfp_mask gfp,
			       int (*filter)(struct sock *sk, skbuff *copy, void *data),
			       void *data);
int netlink_broadcast_group(struct sock *ssk, skbuff *skb, u32 portid, u32 group, gfp_mask gfp);
/* A configuration change's notice: to group, and echoed to portid when report is set. */
int netlink_notify_group(struct sock *sk, skbuff *skb, u32 portid, u32 group, int report,
			 gfp_mask gfp);
/* Gives every member of group but ssk and portid the error code (negative). */
void netlink_set_group_error(struct sock *ssk, u32 portid, u32 group, int code);
/* Marks a receiver overrun (one ENOBUFS until its queue drains) and counts a drop. */
void netlink_report_overrun(struct sock *sk);

/* Broadcasts an object event's text to group 1 of unit 15: 0 or an error. Object events
 * reach it through the hook, set once the unit exists (kernels without netlink leave it). */
int uevent_netlink_broadcast(const char *msg, size_t len);
extern int (*uevent_netlink_hook)(const char *msg, size_t len);

/* The NETLINK_F_* flags of a netlink socket. */
u32 netlink_socket_flags(const struct sock *sk);
/* Whether the sender of a request holds cap in ns (net: the receiving namespace's). */
bool netlink_sender_ns_capable(const skbuff *skb, user_namespace *ns, int cap);
bool netlink_sender_net_capable(const skbuff *skb, int cap);
/* Whether the requester asked for strict checking of its dump requests. */
bool netlink_requester_strict_check(const skbuff *skb);

/* Splits a request buffer into messages and runs handler on each request, acknowledging
 * errors and the requests that ask for it; -EINTR from handler means a dump answers. */
int netlink_receive_each_message(skbuff *skb, int (*handler)(skbuff *skb, netlink_msg_header *h,
							     netlink_extack_record *ack));
void netlink_send_ack(skbuff *skb, netlink_msg_header *h, int err,
		      const netlink_extack_record *ack);
/* Starts a dump towards the sender of skb: -EINTR once started, or a negative error. */
int netlink_begin_dump(struct sock *ssk, skbuff *skb, const netlink_msg_header *h,
		       const netlink_dump_setup *setup);
/* Produces the next buffer of sk's running dump: 0 or a negative error. */
int netlink_dump_step(struct sock *sk, bool lock_held);
/* Whether p lies in the request's payload, with its offset from the header. */
bool netlink_offset_in_request(const netlink_msg_header *h, const void *p, u32 *offset);
}
