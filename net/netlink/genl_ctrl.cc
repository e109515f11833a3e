/*
 * The generic-netlink controller family "nlctrl" (id 16): a family's id,
 * version, header size, commands and groups by name or id, the list of
 * all families, the policy dump of a family or one command, and the
 * events of families and groups coming and going on its group "notify".
 */
#include "genl_internal.h"

#include <norva/errno.h>
#include <norva/genetlink.h>
#include <norva/kernel.h>
#include <norva/module.h>
#include <norva/net_namespace.h>
#include <norva/netlink.h>
#include <norva/netlink_socket.h>
#include <norva/skbuff.h>
#include <norva/string.h>

namespace
{

// Answers queries about generic-netlink families and announces changes to them. ctrl_family ties
// each command to its handlers. ctrl_fill_family builds the same description for a single reply,
// the family dump and family events, with cmd_walk_next folding a family's three operation tables
// into one command list. A policy dump keeps a ctrl_policy_walk_context in the dump's scratch:
// start collects the policies, the walk sends the command-to-policy indexes and then the policies,
// and done releases what start took. Both dumps keep their position between calls, so a message
// that does not fit is built again in the next buffer.
constexpr int CTRL_ATTR_FAMILY_ID = 1, CTRL_ATTR_FAMILY_NAME = 2, CTRL_ATTR_VERSION = 3,
	      CTRL_ATTR_HDRSIZE = 4, CTRL_ATTR_MAXATTR = 5, CTRL_ATTR_OPS = 6,
	      CTRL_ATTR_MCAST_GROUPS = 7, CTRL_ATTR_OP = 10;
constexpr int CTRL_ATTR_OP_ID = 1, CTRL_ATTR_OP_FLAGS = 2;
constexpr int CTRL_ATTR_MCAST_GRP_NAME = 1, CTRL_ATTR_MCAST_GRP_ID = 2;
// Buffer size for a single reply or event. A description that outgrows it makes the request fail
// with -EMSGSIZE, and an event is dropped.
constexpr u32 EVENT_BUFFER = 3840;

// Indexed by attribute number, so entry 0 stays empty. The length of 15 leaves out the terminator.
// These checks let family_of_request read the id as a u16 and the name as a C string without
// testing lengths itself.
constexpr netlink_attr_policy family_policy[CTRL_ATTR_FAMILY_NAME + 1] = {
    {},
    {.kind = NLA_U16},
    {.kind = NLA_NUL_STRING, .len = 15},
};

constexpr netlink_attr_policy policy_policy[CTRL_ATTR_OP + 1] = {
    {}, {.kind = NLA_U16}, {.kind = NLA_NUL_STRING, .len = 15}, {}, {}, {}, {}, {}, {},
    {}, {.kind = NLA_U32},
};

int ctrl_cmd_get_family(skbuff *skb, genl_request_info *info);
int ctrl_dump_families(skbuff *skb, netlink_dump_state *st);
int ctrl_policy_walk_start(netlink_dump_state *st);
int ctrl_policy_walk(skbuff *skb, netlink_dump_state *st);
int ctrl_policy_walk_done(netlink_dump_state *st);

// The do and dump entries of CTRL_CMD_GETFAMILY must stay neighbours: cmd_walk_next joins only
// adjacent split entries of the same command and would otherwise list it twice.
constexpr genl_split_op ctrl_ops[] = {
    {.doit = ctrl_cmd_get_family,
     .policy = family_policy,
     .maxattr = CTRL_ATTR_FAMILY_NAME,
     .cmd = CTRL_CMD_GETFAMILY,
     .flags = GENL_CMD_CAP_DO,
     .validate = GENL_DONT_VALIDATE_STRICT},
    {.dumpit = ctrl_dump_families,
     .policy = family_policy,
     .maxattr = CTRL_ATTR_FAMILY_NAME,
     .cmd = CTRL_CMD_GETFAMILY,
     .flags = GENL_CMD_CAP_DUMP,
     .validate = GENL_DONT_VALIDATE_DUMP},
    {.start = ctrl_policy_walk_start,
     .dumpit = ctrl_policy_walk,
     .done = ctrl_policy_walk_done,
     .policy = policy_policy,
     .maxattr = CTRL_ATTR_OP,
     .cmd = CTRL_CMD_GETPOLICY,
     .flags = GENL_CMD_CAP_DUMP},
};

constexpr genl_mcast_group ctrl_groups[] = {{"notify", 0}};

// resv_start_op comes to 11. CTRL_CMD_GETFAMILY, number 3, lies below it and so may carry relaxed
// validation flags.
constinit genl_family_desc ctrl_family = {
    .name = "nlctrl",
    .version = 2,
    .flags = GENL_FAMILY_NETNS_OK,
    .n_split_ops = ARRAY_SIZE(ctrl_ops),
    .n_mcgrps = ARRAY_SIZE(ctrl_groups),
    .resv_start_op = CTRL_CMD_GETPOLICY + 1,
    .split_ops = ctrl_ops,
    .mcgrps = ctrl_groups,
};

/* Visits the commands of a family in order, one step a command: false when done. */
struct cmd_walk {
	// Entries already passed, counted through ops, small_ops and split_ops as if they were one
	// array.
	unsigned i;
};

// Gives one command with the flags of both its forms. For this controller i goes 0, 2, 3: the
// first step joins the do and dump entries of command 3, the second gives command 10 with its dump
// alone. cmd and flags are left untouched when it returns false.
bool cmd_walk_next(const genl_family_desc *f, cmd_walk *w, u8 *cmd, u8 *flags)
{
	unsigned full = f->n_ops + f->n_small_ops;
	if (w->i < full) {
		// With n_ops 2 and n_small_ops 1, i = 2 reads small_ops[0], and i = 3 goes on to
		// split_ops[0].
		u8 c = w->i < f->n_ops ? f->ops[w->i].cmd : f->small_ops[w->i - f->n_ops].cmd;
		w->i++;
		genl_split_op d, u;
		*cmd = c;
		*flags = 0;
		// genl_find_op returns 0 when the form exists. d and u start uninitialised, so they are
		// read only in that case.
		if (!genl_find_op(f, c, GENL_CMD_CAP_DO, &d))
			*flags |= u8(d.flags | (d.policy ? GENL_CMD_CAP_HASPOL : 0));
		if (!genl_find_op(f, c, GENL_CMD_CAP_DUMP, &u))
			*flags |= u8(u.flags | (u.policy ? GENL_CMD_CAP_HASPOL : 0));
		return true;
	}
	unsigned j = w->i - full;
	if (j >= f->n_split_ops)
		return false;
	const genl_split_op &o = f->split_ops[j];
	*cmd = o.cmd;
	*flags = u8(o.flags | (o.policy ? GENL_CMD_CAP_HASPOL : 0));
	w->i++;
	if (j + 1 < f->n_split_ops && f->split_ops[j + 1].cmd == o.cmd) {
		const genl_split_op &n = f->split_ops[j + 1];
		*flags |= u8(n.flags | (n.policy ? GENL_CMD_CAP_HASPOL : 0));
		w->i++;
	}
	return true;
}

/* Appends one family description: 0, or -EMSGSIZE with the message cancelled. */
int ctrl_fill_family(const genl_family_desc *f, u32 portid, u32 seq, u16 flags, skbuff *skb, u8 cmd)
{
	void *hdr = genlmsg_put(skb, portid, seq, &ctrl_family, flags, cmd);
	if (!hdr)
		return -EMSGSIZE;
	if (nla_put_string(skb, CTRL_ATTR_FAMILY_NAME, f->name) ||
	    nla_put_u16(skb, CTRL_ATTR_FAMILY_ID, u16(f->id)) ||
	    nla_put_u32(skb, CTRL_ATTR_VERSION, f->version) ||
	    nla_put_u32(skb, CTRL_ATTR_HDRSIZE, f->hdrsize) ||
	    nla_put_u32(skb, CTRL_ATTR_MAXATTR, f->maxattr))
		goto cancel;
	if (f->n_ops || f->n_small_ops || f->n_split_ops) {
		netlink_attr *ops = nla_nest_start_plain(skb, CTRL_ATTR_OPS);
		if (!ops)
			goto cancel;
		cmd_walk w = {};
		u8 c, fl;
		// The nest type is the entry's position from 1; the command number travels inside as
		// CTRL_ATTR_OP_ID.
		for (int step = 1; cmd_walk_next(f, &w, &c, &fl); step++) {
			netlink_attr *e = nla_nest_start_plain(skb, step);
			if (!e || nla_put_u32(skb, CTRL_ATTR_OP_ID, c) ||
			    nla_put_u32(skb, CTRL_ATTR_OP_FLAGS, fl))
				goto cancel;
			nla_nest_end(skb, e);
		}
		nla_nest_end(skb, ops);
	}
	if (f->n_mcgrps) {
		netlink_attr *groups = nla_nest_start_plain(skb, CTRL_ATTR_MCAST_GROUPS);
		if (!groups)
			goto cancel;
		for (unsigned i = 0; i < f->n_mcgrps; i++) {
			netlink_attr *e = nla_nest_start_plain(skb, int(i + 1));
			// Group ids are offsets into a range shared by the families: with mcgrp_offset 19, the
			// third group gets id 21.
			if (!e || nla_put_u32(skb, CTRL_ATTR_MCAST_GRP_ID, f->mcgrp_offset + i) ||
			    nla_put_string(skb, CTRL_ATTR_MCAST_GRP_NAME, f->mcgrps[i].name))
				goto cancel;
			nla_nest_end(skb, e);
		}
		nla_nest_end(skb, groups);
	}
	genlmsg_end(skb, hdr);
	return 0;
cancel:
	// Takes back this message alone, so families already placed in a dump buffer stay.
	genlmsg_cancel(skb, hdr);
	return -EMSGSIZE;
}

bool visible(const genl_family_desc *f, net_namespace *net)
{
	return (f->flags & GENL_FAMILY_NETNS_OK) || net == &init_net;
}

// With both attributes given the name decides, as its lookup overwrites the result for the id. err
// is -EINVAL with neither and -ENOENT with either, and it keeps that value even when a family is
// found.
const genl_family_desc *family_of_request(const netlink_attr *const *attrs, int *err)
{
	const genl_family_desc *f = nullptr;
	*err = -EINVAL;
	if (attrs[CTRL_ATTR_FAMILY_ID]) {
		f = genl_family_find_id(*static_cast<u16 *>(nla_data(attrs[CTRL_ATTR_FAMILY_ID])));
		*err = -ENOENT;
	}
	if (attrs[CTRL_ATTR_FAMILY_NAME]) {
		f = genl_family_find_name(
		    static_cast<const char *>(nla_data(attrs[CTRL_ATTR_FAMILY_NAME])));
		*err = -ENOENT;
	}
	return f;
}

int ctrl_cmd_get_family(skbuff *, genl_request_info *info)
{
	int err;
	const genl_family_desc *f = family_of_request(info->attrs, &err);
	// A family hidden from this namespace gets the same -ENOENT as one that does not exist.
	if (!f || !visible(f, info->net))
		return f ? -ENOENT : err;
	skbuff *msg = __alloc_skb(EVENT_BUFFER, GFP_KERNEL);
	if (!msg)
		return -ENOBUFS;
	err = ctrl_fill_family(f, info->snd_portid, info->snd_seq, 0, msg, CTRL_CMD_NEWFAMILY);
	if (err) {
		skb_free_now(msg);
		return err;
	}
	return genl_reply(msg, info);
}

int ctrl_dump_families(skbuff *skb, netlink_dump_state *st)
{
	genl_dump_info *info = genl_dump_info_of(st);
	// Counts the visible families already sent. Each call walks the registry from the start and
	// passes over that many; a call that adds nothing returns 0, which ends the dump.
	long &sent = st->args[0];
	long index = 0;
	u32 id = 0;
	while (const genl_family_desc *f = genl_family_next(id)) {
		id = f->id;
		if (!visible(f, info->info.net))
			continue;
		if (index++ < sent)
			continue;
		if (ctrl_fill_family(f, info->info.snd_portid, st->nlh->seq, NLM_F_MULTI, skb,
				     CTRL_CMD_NEWFAMILY)) {
			// index already counts the family that did not fit. If the fifth fails, index goes
			// from 5 back to 4, and the next call skips four and tries the fifth again.
			index--;
			break;
		}
	}
	sent = index;
	return int(skb->len);
}

constexpr int CTRL_ATTR_POLICY = 8, CTRL_ATTR_OP_POLICY = 9;
constexpr int CTRL_ATTR_POLICY_DO = 1, CTRL_ATTR_POLICY_DUMP = 2;

/* The state of a policy dump, in the dump's scratch. */
struct ctrl_policy_walk_context {
	// Null until the first policy is added. Start fails with -ENODATA rather than leave it null
	// for the walk.
	nl_policy_desc_state *state;
	const genl_family_desc *family;
	unsigned step; /* the command walk's position */
	module *owner;
	// Read only when single is set.
	u32 op;
	u16 family_id;
	// True while some command's policy indexes are still to be sent; the policies themselves wait
	// until it is false.
	bool map_pending;
	bool single;
};
// walk_of lays the context over the dump's ctx bytes, so it has to fit in them.
static_assert(sizeof(ctrl_policy_walk_context) <= sizeof(netlink_dump_state::ctx));

ctrl_policy_walk_context *walk_of(netlink_dump_state *st)
{
	return reinterpret_cast<ctrl_policy_walk_context *>(st->ctx);
}

/* Adds the do and dump policies of cmd: whether the command exists. */
bool add_command_policies(ctrl_policy_walk_context *ctx, u8 cmd, int *err)
{
	genl_split_op d, u;
	bool has_do = !genl_find_op(ctx->family, cmd, GENL_CMD_CAP_DO, &d);
	bool has_dump = !genl_find_op(ctx->family, cmd, GENL_CMD_CAP_DUMP, &u);
	// After a failed add the rest are skipped and the first error stays. The return value still
	// says only whether the command exists, so the caller can tell an unknown command from a
	// failed add.
	if (has_do && d.policy && !*err)
		*err = nl_policy_desc_add(&ctx->state, d.policy, d.maxattr);
	if (has_dump && u.policy && !*err)
		*err = nl_policy_desc_add(&ctx->state, u.policy, u.maxattr);
	return has_do || has_dump;
}

// Adds the policies of the command asked for, or of every command, before any message is built, so
// the indexes sent first refer to a complete list.
int ctrl_policy_walk_start(netlink_dump_state *st)
{
	genl_dump_info *info = genl_dump_info_of(st);
	const netlink_attr **attrs = info->info.attrs;
	int err;
	const genl_family_desc *f = family_of_request(attrs, &err);
	if (!f)
		return err;
	// The walk reads the family and its operation tables in later calls, so its module must stay
	// loaded until ctrl_policy_walk_done drops this reference.
	if (f->owner && !try_module_get(f->owner))
		return -ENOENT;
	ctrl_policy_walk_context *ctx = walk_of(st);
	*ctx = {};
	ctx->family = f;
	ctx->owner = f->owner;
	ctx->family_id = u16(f->id);
	// family_of_request leaves -ENOENT here even on success, and add_command_policies adds nothing
	// while err is set.
	err = 0;
	if (const netlink_attr *op = attrs[CTRL_ATTR_OP]) {
		ctx->op = *static_cast<u32 *>(nla_data(op));
		if (!add_command_policies(ctx, u8(ctx->op), &err) && !err) {
			netlink_extack_set_bad_attr(st->extack, "unknown command", op, nullptr);
			err = -ENOENT;
		}
		ctx->single = ctx->map_pending = true;
	} else {
		cmd_walk w = {};
		u8 cmd, flags;
		while (!err && cmd_walk_next(f, &w, &cmd, &flags))
			(void)add_command_policies(ctx, cmd, &err);
		cmd_walk first = {};
		ctx->map_pending = cmd_walk_next(f, &first, &cmd, &flags);
	}
	// Reached when no command looked at has a policy in either form.
	if (!err && !ctx->state)
		err = -ENODATA;
	if (err) {
		nl_policy_desc_free(ctx->state);
		ctx->state = nullptr;
		if (ctx->owner)
			module_put(ctx->owner);
	}
	return err;
}

/* One command's policy indexes: 0, or -EMSGSIZE with the message cancelled. */
int put_op_policy(skbuff *skb, netlink_dump_state *st, ctrl_policy_walk_context *ctx, u8 cmd)
{
	genl_split_op d, u;
	bool has_do = !genl_find_op(ctx->family, cmd, GENL_CMD_CAP_DO, &d) && d.policy;
	bool has_dump = !genl_find_op(ctx->family, cmd, GENL_CMD_CAP_DUMP, &u) && u.policy;
	// A command without a policy in either form gets no message and counts as handled, so the walk
	// moves past it.
	if (!has_do && !has_dump)
		return 0;
	genl_dump_info *info = genl_dump_info_of(st);
	void *hdr = genlmsg_put(skb, info->info.snd_portid, st->nlh->seq, &ctrl_family, NLM_F_MULTI,
				CTRL_CMD_GETPOLICY);
	netlink_attr *outer = nullptr, *entry = nullptr;
	if (!hdr || nla_put_u16(skb, CTRL_ATTR_FAMILY_ID, ctx->family_id) ||
	    !(outer = nla_nest_start(skb, CTRL_ATTR_OP_POLICY)) ||
	    !(entry = nla_nest_start(skb, cmd)) ||
	    (has_do && nla_put_u32(skb, CTRL_ATTR_POLICY_DO,
				   nl_policy_desc_index(ctx->state, d.policy, d.maxattr))) ||
	    (has_dump && nla_put_u32(skb, CTRL_ATTR_POLICY_DUMP,
				     nl_policy_desc_index(ctx->state, u.policy, u.maxattr)))) {
		genlmsg_cancel(skb, hdr);
		return -EMSGSIZE;
	}
	nla_nest_end(skb, entry);
	nla_nest_end(skb, outer);
	genlmsg_end(skb, hdr);
	return 0;
}

// Sends the index messages, then the policy entries. ctx->step moves on only once a command has
// been handled, so when the buffer is full the early return makes the next call start with that
// same command.
int ctrl_policy_walk(skbuff *skb, netlink_dump_state *st)
{
	ctrl_policy_walk_context *ctx = walk_of(st);
	genl_dump_info *info = genl_dump_info_of(st);
	while (ctx->map_pending) {
		u8 cmd = u8(ctx->op), flags;
		cmd_walk w = {ctx->step};
		if (!ctx->single && !cmd_walk_next(ctx->family, &w, &cmd, &flags)) {
			ctx->map_pending = false;
			break;
		}
		if (put_op_policy(skb, st, ctx, cmd))
			return int(skb->len);
		if (ctx->single) {
			ctx->map_pending = false;
		} else {
			ctx->step = w.i;
			// Looking ahead on a copy clears map_pending right after the last command without
			// moving the saved step.
			cmd_walk peek = w;
			ctx->map_pending = cmd_walk_next(ctx->family, &peek, &cmd, &flags);
		}
	}
	while (nl_policy_desc_pending(ctx->state)) {
		void *hdr = genlmsg_put(skb, info->info.snd_portid, st->nlh->seq, &ctrl_family,
					NLM_F_MULTI, CTRL_CMD_GETPOLICY);
		netlink_attr *nest = nullptr;
		if (!hdr || nla_put_u16(skb, CTRL_ATTR_FAMILY_ID, ctx->family_id) ||
		    !(nest = nla_nest_start(skb, CTRL_ATTR_POLICY)) ||
		    nl_policy_desc_write_next(skb, ctx->state)) {
			genlmsg_cancel(skb, hdr);
			break;
		}
		nla_nest_end(skb, nest);
		genlmsg_end(skb, hdr);
	}
	return int(skb->len);
}

int ctrl_policy_walk_done(netlink_dump_state *st)
{
	ctrl_policy_walk_context *ctx = walk_of(st);
	nl_policy_desc_free(ctx->state);
	ctx->state = nullptr;
	if (ctx->owner)
		module_put(ctx->owner);
	return 0;
}

} // namespace

int genl_ctrl_register(void)
{
	return genl_register_family(&ctrl_family);
}

// Sends in the initial namespace only. Without a generic-netlink socket there, as before
// genl_start has made it, nothing is sent. The caller gets no result, so a failed allocation or a
// message that does not fit drops the event silently.
void genl_ctrl_event(u8 event, const genl_family_desc *f, int group)
{
	sock *sk = genl_socket(&init_net);
	if (!sk)
		return;
	skbuff *msg = __alloc_skb(EVENT_BUFFER, GFP_KERNEL);
	if (!msg)
		return;
	int err;
	if (event == CTRL_CMD_NEWFAMILY || event == CTRL_CMD_DELFAMILY) {
		WARN_ON(group >= 0);
		err = ctrl_fill_family(f, 0, 0, 0, msg, event);
	} else {
		// group indexes mcgrps below, so the -1 used for family events must not get here.
		BUG_ON(group < 0);
		// Stays set unless every put below succeeds, so a partly built message is freed instead of
		// sent.
		err = -EMSGSIZE;
		void *hdr = genlmsg_put(msg, 0, 0, &ctrl_family, 0, event);
		netlink_attr *groups = nullptr, *e = nullptr;
		if (hdr && !nla_put_string(msg, CTRL_ATTR_FAMILY_NAME, f->name) &&
		    !nla_put_u16(msg, CTRL_ATTR_FAMILY_ID, u16(f->id)) &&
		    (groups = nla_nest_start_plain(msg, CTRL_ATTR_MCAST_GROUPS)) &&
		    (e = nla_nest_start_plain(msg, 1)) &&
		    !nla_put_u32(msg, CTRL_ATTR_MCAST_GRP_ID, f->mcgrp_offset + u32(group)) &&
		    !nla_put_string(msg, CTRL_ATTR_MCAST_GRP_NAME, f->mcgrps[group].name)) {
			nla_nest_end(msg, e);
			nla_nest_end(msg, groups);
			genlmsg_end(msg, hdr);
			err = 0;
		}
	}
	if (err) {
		skb_free_now(msg);
		return;
	}
	(void)genl_multicast_ns(&ctrl_family, &init_net, msg, 0, 0, GFP_KERNEL);
}
