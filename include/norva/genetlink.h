/*
 * Generic netlink, least form: families with their commands, messages
 * with attributes built in a socket buffer, and unicast to a port of a
 * port registry. Netlink sockets do not exist yet, so on the console no
 * port is ever registered; the registry serves the kernel's own tests.
 */
#pragma once

#include <norva/netlink.h>
#include <norva/skbuff.h>
#include <norva/types.h>

/* The generic header (4 bytes) after the message header. */
struct genlmsg_header {
	u8 cmd;
	u8 version;
	u16 reserved;
};
static_assert(sizeof(genlmsg_header) == 4);
#define NL_ATTR_MAX 8

/* One request: the sender's port and its attributes by type (none: absent). */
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
};

/* A registered port: delivery takes the buffer (0) or refuses it. */
typedef int (*netlink_deliver_fn)(void *ctx, skbuff *skb);

extern "C" {
[[nodiscard]] int genl_family_register(genl_family *family);
/* Runs the family's command of a request: its result, or -EOPNOTSUPP, -EPERM. */
[[nodiscard]] int genl_family_request(genl_family *family, u8 cmd, genl_info *info);
/* Starts a message in skb: the address of its payload, or none when there is no room. */
void *genlmsg_put(skbuff *skb, u32 port, u32 seq, const genl_family *family, u16 flags, u8 cmd);
/* Closes the message started at header: its length becomes final. */
void genlmsg_end(skbuff *skb, void *header);
/* Sends skb (always consumed) to port: 0, or -ECONNREFUSED when no such port exists. */
[[nodiscard]] int netlink_unicast(void *sock, skbuff *skb, u32 port, u32 flags);
/* The port registry: 0 or -EADDRINUSE; unregistering a port that is not there does nothing. */
[[nodiscard]] int netlink_port_register(u32 port, netlink_deliver_fn deliver, void *ctx);
void netlink_port_unregister(u32 port);
}
