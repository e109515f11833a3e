/*
 * Generic netlink: named families multiplexed over netlink unit 16. A
 * family registers its commands (with attribute policies and permission
 * flags) and multicast groups, and gets an id that user programs learn
 * from the controller family "nlctrl". Also the simple family record the
 * task statistics use, registered through the same registry.
 */
#pragma once

#include <norva/netlink.h>
#include <norva/netlink_socket.h>
#include <norva/skbuff.h>
#include <norva/types.h>

struct net_namespace;
struct module;

/* The generic header (4 bytes) after the message header. */
struct genlmsg_header {
	u8 cmd;
	u8 version;
	u16 reserved;
};
static_assert(sizeof(genlmsg_header) == 4);
constexpr u32 GENL_HDRLEN = sizeof(genlmsg_header);

constexpr u16 GENL_ID_CTRL = 16;
constexpr u16 GENL_MIN_ID = 16, GENL_MAX_ID = 1023;

/* Operation flags: admin in the initial namespace, do, dump, has a policy, admin in net. */
constexpr u8 GENL_ADMIN_PERM = 0x1, GENL_CMD_CAP_DO = 0x2, GENL_CMD_CAP_DUMP = 0x4,
	     GENL_CMD_CAP_HASPOL = 0x8, GENL_UNS_ADMIN_PERM = 0x10;
/* Validation flags: liberal do parsing, no dump length check or policy, liberal dumps. */
constexpr u8 GENL_DONT_VALIDATE_STRICT = 0x1, GENL_DONT_VALIDATE_DUMP = 0x2,
	     GENL_DONT_VALIDATE_DUMP_STRICT = 0x4;
/* Family flags. */
constexpr u32 GENL_FAMILY_NETNS_OK = 0x1, GENL_FAMILY_PARALLEL = 0x2;
/* Group flags: joining needs network or system administration. */
constexpr u8 GENL_MCAST_CAP_NET_ADMIN = 0x1, GENL_MCAST_CAP_SYS_ADMIN = 0x2;

struct genl_family_desc;

/* One request, given to do handlers and kept for dumps. */
struct genl_request_info {
	u32 snd_seq;
	u32 snd_portid;
	const genl_family_desc *family;
	const netlink_msg_header *nlhdr;
	genlmsg_header *genlhdr;
	const netlink_attr **attrs; /* maxattr + 1 entries, or none */
	net_namespace *net;
	union {
		u8 ctx[48];
		void *user_ptr[2];
	};
	netlink_extack_record *extack;
};

/* A command in its full form: a do handler and/or dump callbacks. */
struct genl_full_op {
	int (*doit)(skbuff *skb, genl_request_info *info);
	int (*start)(netlink_dump_state *state);
	int (*dumpit)(skbuff *skb, netlink_dump_state *state);
	int (*done)(netlink_dump_state *state);
	const netlink_attr_policy *policy;
	u32 maxattr;
	u8 cmd;
	u8 internal_flags;
	u8 flags;
	u8 validate;
};

/* A command in its small form: the family's policy applies. */
struct genl_small_op {
	int (*doit)(skbuff *skb, genl_request_info *info);
	int (*dumpit)(skbuff *skb, netlink_dump_state *state);
	u8 cmd;
	u8 internal_flags;
	u8 flags;
	u8 validate;
};

/* The form every lookup returns: either do or dump. */
struct genl_split_op {
	int (*pre_doit)(const genl_split_op *op, skbuff *skb, genl_request_info *info);
	int (*doit)(skbuff *skb, genl_request_info *info);
	void (*post_doit)(const genl_split_op *op, skbuff *skb, genl_request_info *info);
	int (*start)(netlink_dump_state *state);
	int (*dumpit)(skbuff *skb, netlink_dump_state *state);
	int (*done)(netlink_dump_state *state);
	const netlink_attr_policy *policy;
	u32 maxattr;
	u8 cmd;
	u8 internal_flags;
	u8 flags;
	u8 validate;
};

struct genl_mcast_group {
	char name[16];
	u8 flags;
};

struct genl_family_desc {
	u32 hdrsize;
	char name[16];
	u32 version;
	u32 maxattr;
	u32 flags;
	u8 n_ops;
	u8 n_small_ops;
	u8 n_split_ops;
	u8 n_mcgrps;
	u8 resv_start_op;
	const netlink_attr_policy *policy;
	int (*pre_doit)(const genl_split_op *op, skbuff *skb, genl_request_info *info);
	void (*post_doit)(const genl_split_op *op, skbuff *skb, genl_request_info *info);
	int (*bind)(int group);
	void (*unbind)(int group);
	const genl_full_op *ops;
	const genl_small_op *small_ops;
	const genl_split_op *split_ops;
	const genl_mcast_group *mcgrps;
	module *owner;
	/* Per-socket private data: its size (0: none), made and ended by these hooks. */
	u32 sock_priv_size;
	void (*sock_priv_init)(void *priv);
	void (*sock_priv_destroy)(void *priv);
	u32 id;                    /* assigned */
	u32 mcgrp_offset;          /* assigned: the first global group number */
	struct xarray *sock_privs; /* assigned: the private data by socket */
};

/* A dump's private data: the operation and the request. */
struct genl_dump_info {
	genl_split_op op;
	genl_request_info info;
};

static inline genl_dump_info *genl_dump_info_of(netlink_dump_state *state)
{
	return static_cast<genl_dump_info *>(state->data);
}

extern "C" {
[[nodiscard]] int genl_register_family(genl_family_desc *family);
[[nodiscard]] int genl_unregister_family(genl_family_desc *family);
/* The registered family of id or name, or none. */
const genl_family_desc *genl_family_find_id(u32 id);
const genl_family_desc *genl_family_find_name(const char *name);
/* The operation of cmd in its do (0x2) or dump (0x4) form: 0 or -ENOENT. */
[[nodiscard]] int genl_find_op(const genl_family_desc *family, u8 cmd, u8 kind, genl_split_op *op);

/* Starts a message in skb: the start of the family header, or none without room. */
void *genlmsg_put(skbuff *skb, u32 portid, u32 seq, const genl_family_desc *family, u16 flags,
		  u8 cmd);
/* Closes the message started at header: its length becomes final. */
void genlmsg_end(skbuff *skb, void *header);
void genlmsg_cancel(skbuff *skb, void *header);
/* Sends skb (consumed) to the requester without blocking: 0 or an error. */
int genl_reply(skbuff *skb, const genl_request_info *info);
/* Sends skb (consumed) to a family-relative group in net: 0 or an error. */
int genl_multicast_ns(const genl_family_desc *family, net_namespace *net, skbuff *skb, u32 portid,
		      unsigned group, gfp_mask gfp);
bool genl_group_has_listeners(const genl_family_desc *family, net_namespace *net, unsigned group);
/* Sends skb (consumed) to a family-relative group in every namespace: 0 if any took it. */
int genlmsg_multicast_allns(const genl_family_desc *family, skbuff *skb, u32 portid,
			    unsigned group);
/* The family's private data of sk, made on first use; an error pointer on failure. */
void *genl_sock_priv_get(genl_family_desc *family, struct sock *sk);
/* The namespace's generic kernel socket, or none. */
struct sock *genl_socket(net_namespace *net);
}

/*
 * The simple family record: numbered commands whose handlers get the
 * sender's port and the attributes by type. Registration puts it in the
 * registry above as a family with one do operation per command.
 */
#define NL_ATTR_MAX 8

struct genl_info {
	u32 snd_port;
	u32 snd_seq;
	const netlink_attr *attrs[NL_ATTR_MAX + 1];
	bool admin; /* the sender holds the network administration permission */
};

struct genl_command {
	u8 cmd;
	bool admin_only;
	int (*doit)(skbuff *skb, genl_info *info);
};

struct genl_family {
	const char *name;
	u8 version;
	u16 id; /* given at registration */
	const genl_command *commands;
	unsigned command_count;
	/* The attributes' policy (types 1..maxattr, at most NL_ATTR_MAX), or none. */
	const netlink_attr_policy *policy;
	int maxattr;
	genl_family_desc *desc; /* given at registration */
};

/* A port the kernel's own tests register: delivery takes the buffer (0) or refuses it. */
typedef int (*netlink_deliver_fn)(void *ctx, skbuff *skb);

extern "C" {
[[nodiscard]] int genl_family_register(genl_family *family);
/* Runs the family's command of a request: its result, or -EOPNOTSUPP, -EPERM. */
[[nodiscard]] int genl_family_request(genl_family *family, u8 cmd, genl_info *info);
/* Sends skb (consumed) to port through the initial namespace's generic socket (a test
 * port registered below first): 0, -ECONNREFUSED when nobody holds it, or an error. */
[[nodiscard]] int genl_port_unicast(skbuff *skb, u32 port);
[[nodiscard]] int netlink_port_register(u32 port, netlink_deliver_fn deliver, void *ctx);
void netlink_port_unregister(u32 port);
}
