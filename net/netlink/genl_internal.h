/*
 * What the generic-netlink registry (genetlink.cc) and its controller
 * family (genl_ctrl.cc) share.
 */
#pragma once

#include <norva/genetlink.h>

/* The policies of a policy dump, each with its index, and the walk over their entries. */
struct nl_policy_desc_state {
	u32 policy_idx;
	u32 attr_idx;
	u32 n_alloc;
	struct {
		const netlink_attr_policy *policy;
		u32 maxtype;
	} entries[];
};

/* Adds a policy and those nested in it (the state made on first use): 0 or -ENOMEM. */
int nl_policy_desc_add(nl_policy_desc_state **statep, const netlink_attr_policy *policy,
		       u32 maxtype);
u32 nl_policy_desc_index(const nl_policy_desc_state *st, const netlink_attr_policy *policy,
			 u32 maxtype);
bool nl_policy_desc_pending(const nl_policy_desc_state *st);
/* The next described entry, nested in its policy's index: 0, -ENODATA (none left), -ENOBUFS. */
int nl_policy_desc_write_next(skbuff *skb, nl_policy_desc_state *st);
void nl_policy_desc_free(nl_policy_desc_state *st);

/* Controller commands. */
constexpr u8 CTRL_CMD_NEWFAMILY = 1, CTRL_CMD_DELFAMILY = 2, CTRL_CMD_GETFAMILY = 3,
	     CTRL_CMD_NEWMCAST_GRP = 7, CTRL_CMD_DELMCAST_GRP = 8, CTRL_CMD_GETPOLICY = 10;

/* A simple family's registry entry: the description, then its operations. */
struct simple_family_desc : genl_family_desc {
	genl_family *simple;
};

/* Parses a request's attributes by the operation's policy (liberal when op has relax):
 * 0 with the table (or none), or an error. */
int genl_parse_attrs(const netlink_msg_header *h, const genl_family_desc *family,
		     const genl_split_op *op, u8 relax, netlink_extack_record *ack,
		     const netlink_attr ***table);
/* Starts the dump of a request: -EINTR once started, or an error. */
int genl_start_dump(skbuff *skb, const netlink_msg_header *h, const genl_family_desc *family,
		    const genl_split_op *op, netlink_extack_record *ack);
/* Start-up: the controller family, then the initial namespace's kernel socket. */
int genl_start(void);
/* Registers the controller family. */
int genl_ctrl_register(void);
/* Announces a family (group -1) or one of its groups on the controller's group. */
void genl_ctrl_event(u8 event, const genl_family_desc *family, int group);
/* The registered families in id order: the first with an id above after, or none. */
extern "C" const genl_family_desc *genl_family_next(u32 after);
