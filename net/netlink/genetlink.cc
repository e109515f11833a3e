/*
 * Generic netlink: the family registry (ids 16..1023, global multicast
 * group numbers in a growing bitmap), dispatch of requests on unit 16 to
 * a family's do handlers and dumps with attribute parsing and permission
 * checks, the message and multicast helpers, and the simple family record
 * of the task statistics with its test port registry.
 */
#include "genl_internal.h"

#include <norva/capability.h>
#include <norva/err.h>
#include <norva/errno.h>
#include <norva/genetlink.h>
#include <norva/init.h>
#include <norva/kernel.h>
#include <norva/mutex.h>
#include <norva/net.h>
#include <norva/net_namespace.h>
#include <norva/uidgid.h>
#include <norva/netlink.h>
#include <norva/netlink_socket.h>
#include <norva/panic.h>
#include <norva/printk.h>
#include <norva/rwsem.h>
#include <norva/slab.h>
#include <norva/spinlock.h>
#include <norva/string.h>
#include <norva/xarray.h>

namespace
{

// At most 32 families are registered at once; genl_register_family gives -ENOSPC when no slot is
// empty.
constexpr unsigned MAX_FAMILIES = 32;
genl_family_desc *families[MAX_FAMILIES];
// The last id handed out, not the next one. Starting at 18 makes 19 the first dynamic id, as 17
// and 18 go to fixed names in genl_register_family.
u32 last_id = 18;
// Taken after registry_sem wherever both are held. The table families changes only with both held,
// so holding either one is enough to read it.
DEFINE_MUTEX(genl_mutex);
DEFINE_RWSEM(registry_sem);

/* Global group numbers: 0, 1, 16, 17 and 18 are taken from the start. */
u32 first_group_word = 0x00070003;
// Points at the static word until take_group_run first needs a second one; only a replacement from
// kzalloc may be passed to kfree.
u32 *group_words = &first_group_word;
u32 group_word_count = 1;

// Null until genl_net_init has run for init_net. Senders and genl_register_family take null to
// mean that netlink is not up yet.
sock *init_genl_sock;

/* Serialises the handlers of a family that is not parallel. */
void genl_family_lock(const genl_family_desc *f) NO_THREAD_SAFETY_ANALYSIS
{
	// Lock and unlock each test the flag afresh, so GENL_FAMILY_PARALLEL must not change while a
	// handler of the family runs.
	if (!(f->flags & GENL_FAMILY_PARALLEL))
		mutex_lock(&genl_mutex);
}

void genl_family_unlock(const genl_family_desc *f) NO_THREAD_SAFETY_ANALYSIS
{
	if (!(f->flags & GENL_FAMILY_PARALLEL))
		mutex_unlock(&genl_mutex);
}

/* Ends a family's per-socket private data and its table. */
void free_privs(genl_family_desc *f)
{
	xarray *xa = f->sock_privs;
	if (!xa)
		return;
	unsigned long index = 0;
	for (void *priv = xa_find(xa, &index, ~0ul, XA_PRESENT); priv;
	     priv = xa_find_after(xa, &index, ~0ul, XA_PRESENT)) {
		// The destroy hook gets the block while it is still allocated; the kfree is done here, so
		// the hook must not free the block itself.
		if (f->sock_priv_destroy)
			f->sock_priv_destroy(priv);
		kfree(priv);
	}
	xa_destroy(xa);
	kfree(xa);
	// With the pointer cleared, a second call finds no table and does nothing.
	f->sock_privs = nullptr;
}

/* The reject-all policy of strict commands without one. */
constexpr netlink_attr_policy reject_all_policy[1] = {{.kind = NLA_REJECT}};

/* The do (0x2) or dump (0x4) form of a full operation: 0, or -ENOENT without that handler. */
int split_of_whole(const genl_family_desc *f, const genl_full_op &o, u8 kind, genl_split_op *op)
{
	// The policy and maxattr are taken as a pair from the same source, since maxattr is the bound
	// for indexing that policy. The caller must pass a zeroed op, because only the handlers of the
	// requested kind are filled in.
	op->policy = o.policy ? o.policy : f->policy;
	op->maxattr = o.policy ? o.maxattr : f->maxattr;
	// A command from resv_start_op upwards must not accept attributes unchecked, so a missing
	// policy becomes one that refuses them all. Older commands keep the null policy, which turns
	// parsing off.
	if (o.cmd >= f->resv_start_op && !op->policy) {
		op->policy = reject_all_policy;
		op->maxattr = 0;
	}
	if (kind == GENL_CMD_CAP_DO) {
		op->pre_doit = f->pre_doit;
		op->doit = o.doit;
		op->post_doit = f->post_doit;
	} else {
		op->start = o.start;
		op->dumpit = o.dumpit;
		op->done = o.done;
		// This comes after the reject-all choice and overrides it: without a policy,
		// genl_parse_attrs returns at once and the dump handler sees a null attribute table.
		if (o.validate & GENL_DONT_VALIDATE_DUMP) {
			op->policy = nullptr;
			op->maxattr = 0;
		}
	}
	// The handler is tested last, and op is wiped on failure so that no half-filled operation
	// reaches the caller.
	if (kind == GENL_CMD_CAP_DO ? !op->doit : !op->dumpit) {
		*op = {};
		return -ENOENT;
	}
	op->cmd = o.cmd;
	op->internal_flags = o.internal_flags;
	// The kind is added to the flags, so pre_doit and post_doit see the same do or dump mark that
	// a split operation carries.
	op->flags = u8(o.flags | kind);
	op->validate = o.validate;
	return 0;
}

bool group_taken(u32 g)
{
	// Numbers beyond the bitmap count as free, which lets a run in take_group_run extend past its
	// end.
	return g / 32 < group_word_count && ((group_words[g / 32] >> (g % 32)) & 1);
}

/* The lowest run of count free numbers, growing the bitmap: its first number or -ENOMEM. */
int take_group_run(u32 count)
{
	// First fit, restarting just behind each taken number. With the initial word 0x00070003, a
	// count of 3 gives 2. A count of 15 fails at 16, 17 and 18 and gives 19, running to 33 and so
	// needing a second word.
	u32 start = 0;
	for (;;) {
		u32 g = start;
		while (g < start + count && !group_taken(g))
			g++;
		if (g == start + count)
			break;
		start = g + 1;
	}
	// Rounds up to whole words: start 19 and count 15 give (19 + 15 + 31) / 32 = 2.
	u32 need = (start + count + 31) / 32;
	if (need > group_word_count) {
		auto *w = static_cast<u32 *>(kzalloc(need * 4, GFP_KERNEL));
		if (!w)
			return -ENOMEM;
		memcpy(w, group_words, group_word_count * 4);
		// The first word is static storage and must not be freed; later bitmaps come from kzalloc.
		if (group_words != &first_group_word)
			kfree(group_words);
		group_words = w;
		group_word_count = need;
	}
	for (u32 g = start; g < start + count; g++)
		group_words[g / 32] |= 1u << (g % 32);
	return int(start);
}

void release_group_run(u32 first, u32 count)
{
	// Number 1 stays marked: genl_register_family assigns it by name without consulting the
	// bitmap, so take_group_run must not hand it to another family.
	for (u32 g = first; g < first + count; g++)
		if (g != 1 && g / 32 < group_word_count)
			group_words[g / 32] &= ~(1u << (g % 32));
}

genl_family_desc *by_id(u32 id)
{
	for (genl_family_desc *f : families)
		if (f && f->id == id)
			return f;
	return nullptr;
}

genl_family_desc *by_name(const char *name)
{
	// The comparison is bounded by the size of the name field, so a name filling the whole array
	// without a terminator is not read past its end.
	for (genl_family_desc *f : families)
		if (f && !strncmp(f->name, name, sizeof(f->name)))
			return f;
	return nullptr;
}

/* The next free id after the last given, in 19..1023: the id or -ENOSPC. */
int next_free_id(void)
{
	// Tries each of the 1005 ids once, wrapping from the top to 19: with last_id 1023 the first
	// candidate is 1024, and 1024 - 1005 = 19. Going on from the last id means a freed id is not
	// reused at once.
	for (u32 i = 0; i < GENL_MAX_ID - 18; i++) {
		u32 id = last_id + 1 + i;
		if (id > GENL_MAX_ID)
			id -= GENL_MAX_ID - 18;
		if (!by_id(id)) {
			// Moves on even if the registration fails later; that id is then skipped until the
			// search wraps round.
			last_id = id;
			return int(id);
		}
	}
	return -ENOSPC;
}

/* The command and validation flags of the i-th full or small operation. */
void whole_op(const genl_family_desc *f, unsigned i, u8 *cmd, u8 *validate, bool *handled)
{
	// Treats the two arrays as one list, full operations first. The index must be below n_ops +
	// n_small_ops.
	if (i < f->n_ops) {
		const genl_full_op &o = f->ops[i];
		*cmd = o.cmd, *validate = o.validate, *handled = o.doit || o.dumpit;
	} else {
		const genl_small_op &o = f->small_ops[i - f->n_ops];
		*cmd = o.cmd, *validate = o.validate, *handled = o.doit || o.dumpit;
	}
}

int check_ops(const genl_family_desc *f)
{
	// A count without its array would make the loops below, and later genl_find_op, read through a
	// null pointer.
	if ((f->n_ops && !f->ops) || (f->n_small_ops && !f->small_ops) ||
	    (f->n_split_ops && !f->split_ops) || (f->n_mcgrps && !f->mcgrps)) {
		WARN_ON_ONCE(1);
		return -EINVAL;
	}
	unsigned whole = f->n_ops + f->n_small_ops;
	for (unsigned i = 0; i < whole; i++) {
		u8 cmd, validate;
		bool handled;
		whole_op(f, i, &cmd, &validate, &handled);
		if (!handled)
			return -EINVAL;
		// The validate flags only relax checks, and commands from resv_start_op upwards may not
		// relax any.
		if (cmd >= f->resv_start_op && validate) {
			WARN_ON_ONCE(1);
			return -EINVAL;
		}
		// A command number may occur once across full and small operations together, because
		// genl_find_op stops at the first match.
		for (unsigned j = i + 1; j < whole; j++) {
			u8 other, v;
			bool h;
			whole_op(f, j, &other, &v, &h);
			if (other == cmd)
				return -EINVAL;
		}
	}
	for (unsigned i = 0; i < f->n_split_ops; i++) {
		const genl_split_op &o = f->split_ops[i];
		bool is_do = o.flags & GENL_CMD_CAP_DO, is_dump = o.flags & GENL_CMD_CAP_DUMP;
		// Each split entry is exactly one of do and dump, and must have the handler for that kind.
		if (is_do == is_dump || (is_do && !o.doit) || (is_dump && !o.dumpit)) {
			WARN_ON_ONCE(1);
			return -EINVAL;
		}
		// Split entries are sorted by command, and one command may have at most a do followed by
		// its dump. So do 3, dump 3, do 4 passes, while dump 3, do 3 and do 3, do 3 are refused.
		if (i && f->split_ops[i - 1].cmd > o.cmd)
			return -EINVAL;
		if (i && f->split_ops[i - 1].cmd == o.cmd &&
		    (!(f->split_ops[i - 1].flags & GENL_CMD_CAP_DO) || !is_dump)) {
			WARN_ON_ONCE(1);
			return -EINVAL;
		}
	}
	return 0;
}

/* One request to unit 16. */
int genl_receive_message(skbuff *skb, netlink_msg_header *h, netlink_extack_record *ack)
{
	// The message type is the family id. genl_receive holds registry_sem for reading, so the
	// family cannot be unregistered before this function returns.
	genl_family_desc *family = by_id(h->type);
	if (!family)
		return -ENOENT;
	// A buffer without a socket is treated as belonging to the initial namespace.
	net_namespace *net = sock_net(skb->sk ? skb->sk : init_genl_sock);
	// A family without GENL_FAMILY_NETNS_OK looks absent from other namespaces: the sender gets
	// the same error as for an unknown id.
	if (!(family->flags & GENL_FAMILY_NETNS_OK) && net != &init_net)
		return -ENOENT;
	u32 hdrlen = GENL_HDRLEN + family->hdrsize;
	// Must come before the first read of the generic header, and also covers the family's own
	// header, which handlers read without a further check.
	if (h->len < NLMSG_HDRLEN + hdrlen)
		return -EINVAL;
	auto *g = static_cast<genlmsg_header *>(nlmsg_data(h));
	if (g->cmd >= family->resv_start_op) {
		if (g->reserved) {
			netlink_extack_set_message(ack, "genlmsghdr.reserved field is not 0");
			return -EINVAL;
		}
		// NLM_F_DUMP is made of two bits. With the request, ack and echo bits masked out, a strict
		// command accepts neither or both; one alone, or any other bit, is refused.
		u16 extra = h->nlmsg_flags & ~u16(NLM_F_REQUEST | NLM_F_ACK | NLM_F_ECHO);
		if (extra && extra != NLM_F_DUMP) {
			netlink_extack_set_message(ack,
						   "ambiguous or reserved bits set in nlmsg_flags");
			return -EINVAL;
		}
	}
	// Both bits are compared, not just tested for non-zero, because a single one of them has
	// another meaning in non-dump requests, such as NLM_F_REPLACE or NLM_F_EXCL.
	bool dump = (h->nlmsg_flags & NLM_F_DUMP) == NLM_F_DUMP;
	genl_split_op op;
	if (genl_find_op(family, g->cmd, dump ? GENL_CMD_CAP_DUMP : GENL_CMD_CAP_DO, &op))
		return -EOPNOTSUPP;
	// GENL_ADMIN_PERM demands the capability in the initial user namespace, so being administrator
	// of a nested one is not enough.
	if ((op.flags & GENL_ADMIN_PERM) &&
	    !netlink_sender_ns_capable(skb, &init_user_ns, CAP_NET_ADMIN))
		return -EPERM;
	if ((op.flags & GENL_UNS_ADMIN_PERM) && !netlink_sender_net_capable(skb, CAP_NET_ADMIN))
		return -EPERM;
	// Dumps leave before the attributes are parsed: their table has to outlive this call, so
	// genl_dump_start builds it and genl_dump_done frees it.
	if (dump)
		return genl_start_dump(skb, h, family, &op, ack);

	const netlink_attr **attrs = nullptr;
	int err = genl_parse_attrs(h, family, &op, GENL_DONT_VALIDATE_STRICT, ack, &attrs);
	if (err)
		return err;
	genl_request_info info = {};
	info.snd_seq = h->seq;
	info.snd_portid = netlink_meta(skb)->portid;
	info.family = family;
	info.nlhdr = h;
	info.genlhdr = g;
	info.attrs = attrs;
	info.net = net;
	info.extack = ack;
	// Parsing is done before the lock is taken; the three hooks then run as one unit, with no
	// other non-parallel family's handler in between.
	genl_family_lock(family);
	err = op.pre_doit ? op.pre_doit(&op, skb, &info) : 0;
	if (!err) {
		err = op.doit(skb, &info);
		// Runs even when doit failed, but not when pre_doit failed, so a failing pre_doit has to
		// undo its own work.
		if (op.post_doit)
			op.post_doit(&op, skb, &info);
	}
	genl_family_unlock(family);
	kfree(attrs);
	return err;
}

void genl_receive(skbuff *skb)
{
	// Held for reading across the whole batch of messages. A do handler must therefore not
	// register or unregister a family, as that would wait for this same lock for writing.
	down_read(&registry_sem);
	(void)netlink_receive_each_message(skb, genl_receive_message);
	up_read(&registry_sem);
}

/* The family whose global groups hold group, with its relative number. */
genl_family_desc *group_owner(int group, int *relative)
{
	// The caller must hold registry_sem. A family with offset 19 and 3 groups owns 19 to 21, so
	// group 20 gives relative number 1 and 22 is not its own.
	for (genl_family_desc *f : families) {
		if (f && f->n_mcgrps && u32(group) >= f->mcgrp_offset &&
		    u32(group) < f->mcgrp_offset + f->n_mcgrps) {
			*relative = group - int(f->mcgrp_offset);
			return f;
		}
	}
	return nullptr;
}

int genl_group_bind(net_namespace *net, int group)
{
	down_read(&registry_sem);
	int err = 0, rel = 0;
	if (genl_family_desc *f = group_owner(group, &rel)) {
		// The capability checks come before the family's bind hook, so the hook is not told of a
		// refused join. A group that no family owns may be joined and gives 0.
		u8 fl = f->mcgrps[rel].flags;
		if (((fl & GENL_MCAST_CAP_NET_ADMIN) && !ns_capable(net->user_ns, CAP_NET_ADMIN)) ||
		    ((fl & GENL_MCAST_CAP_SYS_ADMIN) && !ns_capable(net->user_ns, CAP_SYS_ADMIN)))
			err = -EPERM;
		else if (f->bind)
			err = f->bind(rel);
	}
	up_read(&registry_sem);
	return err;
}

void genl_group_unbind(net_namespace *, int group)
{
	down_read(&registry_sem);
	int rel = 0;
	if (genl_family_desc *f = group_owner(group, &rel))
		if (f->unbind)
			f->unbind(rel);
	up_read(&registry_sem);
}

/* A closing socket's private data goes from every family that keeps some. */
void genl_sock_release_privs(sock *sk, u32 *)
{
	down_read(&registry_sem);
	for (genl_family_desc *f : families) {
		if (!f || !f->sock_privs)
			continue;
		// Keyed by the socket's address, as in genl_sock_priv_get. The entry must go when the
		// socket closes, or a new socket at the same address would inherit it. Erasing returns the
		// block, so one caller gets to free it.
		void *priv = xa_erase(f->sock_privs, reinterpret_cast<unsigned long>(sk));
		if (priv) {
			if (f->sock_priv_destroy)
				f->sock_priv_destroy(priv);
			kfree(priv);
		}
	}
	up_read(&registry_sem);
}

constexpr netlink_kernel_config genl_config = {32,
					       NETLINK_UNIT_NONROOT_RECV,
					       genl_receive,
					       genl_group_bind,
					       genl_group_unbind,
					       genl_sock_release_privs};

/* Each namespace's kernel socket of unit 16, in its generic storage. */
unsigned genl_net_id;

int genl_net_init(net_namespace *net)
{
	sock *sk = netlink_kernel_sock_create(net, NETLINK_GENERIC, nullptr, &genl_config);
	if (!sk)
		return -ENOMEM;
	*static_cast<sock **>(net_generic(net, genl_net_id)) = sk;
	// The initial namespace's socket is also kept outside the per-namespace storage, so it can be
	// used without genl_net_id.
	if (net == &init_net)
		init_genl_sock = sk;
	return 0;
}

void genl_net_exit(net_namespace *net)
{
	sock **slot = static_cast<sock **>(net_generic(net, genl_net_id));
	netlink_kernel_sock_release(*slot);
	*slot = nullptr;
}

// The registration fills in genl_net_id through .id and provides .size bytes per namespace, room
// for the one socket pointer.
pernet_ops genl_pernet_ops = {
    .list = LIST_HEAD_INIT(genl_pernet_ops.list),
    .init = genl_net_init,
    .pre_exit = nullptr,
    .exit = genl_net_exit,
    .id = &genl_net_id,
    .size = sizeof(sock *),
};

} // namespace

int genl_start(void)
{
	// The controller is registered before any socket exists, so genl_register_family skips sizing
	// the groups for it. The call to netlink_set_unit_groups below makes up for that and for any
	// other early family.
	int err = genl_ctrl_register();
	if (err)
		panic("GENL: Cannot register controller: %d\n", err);
	// Registering the operations is expected to run genl_net_init for init_net as well; a socket
	// still null afterwards is as fatal as an error.
	if (register_pernet_subsys(&genl_pernet_ops) || !init_genl_sock)
		panic("GENL: Cannot initialize generic netlink\n");
	err = netlink_set_unit_groups(init_genl_sock, group_word_count * 32);
	if (err)
		panic("GENL: Cannot register controller: %d\n", err);
	return 0;
}
postcore_initcall(genl_start);

// Gives 0 with a null table when there is no policy (nothing is checked) or when maxattr is 0
// (checked, but nothing to index). Otherwise the table is indexed by attribute type, its entries
// point into the message, and the caller must kfree it. On error the table stays null.
int genl_parse_attrs(const netlink_msg_header *h, const genl_family_desc *family,
		     const genl_split_op *op, u8 relax, netlink_extack_record *ack,
		     const netlink_attr ***table)
{
	*table = nullptr;
	if (!op->policy)
		return 0;
	u32 hdr = GENL_HDRLEN + family->hdrsize;
	// Attributes start at the aligned end of the headers. With a family header of 6 bytes, 4 + 6 =
	// 10 rounds up to 12, so the message needs 16 + 12 = 28 bytes. Without this check, the length
	// computed below could come out negative.
	if (h->len < NLMSG_HDRLEN + netlink_align(hdr)) {
		netlink_extack_set_message(ack, "Invalid header length");
		return -EINVAL;
	}
	const netlink_attr **attrs = nullptr;
	if (op->maxattr) {
		// One more than maxattr, because the attribute type itself is the index and maxattr must
		// be a valid one.
		attrs = static_cast<const netlink_attr **>(
		    kcalloc(op->maxattr + 1, sizeof(*attrs), GFP_KERNEL));
		if (!attrs)
			return -ENOMEM;
	}
	auto *head = reinterpret_cast<const netlink_attr *>(reinterpret_cast<const u8 *>(h) +
							    NLMSG_HDRLEN + netlink_align(hdr));
	int len = int(h->len - NLMSG_HDRLEN - netlink_align(hdr));
	// The caller says which validate flag relaxes its kind of request: do and dump requests pass
	// different ones, so a command can be liberal for one and strict for the other.
	unsigned mode = (op->validate & relax) ? NL_VALIDATE_LIBERAL : NL_VALIDATE_STRICT;
	int err = attrs ? __nla_parse(attrs, int(op->maxattr), head, len, op->policy, mode, ack)
			: __nla_validate(head, len, 0, op->policy, mode, ack);
	if (err) {
		kfree(attrs);
		return err;
	}
	*table = attrs;
	return 0;
}

namespace
{

int genl_dump_start(netlink_dump_state *st)
{
	auto *ctx = static_cast<genl_dump_info *>(st->data);
	const genl_family_desc *family = ctx->info.family;
	const netlink_msg_header *h = st->nlh;
	// With GENL_DONT_VALIDATE_DUMP even the header length goes unchecked, so such a dump handler
	// must check it before reading the family header.
	if (!(ctx->op.validate & GENL_DONT_VALIDATE_DUMP) &&
	    h->len < NLMSG_HDRLEN + GENL_HDRLEN + family->hdrsize)
		return -EINVAL;
	const netlink_attr **attrs = nullptr;
	TRY(genl_parse_attrs(h, family, &ctx->op, GENL_DONT_VALIDATE_DUMP_STRICT, st->extack,
			     &attrs));
	// st->data still points at the stack frame of genl_start_dump. A dump goes on over later
	// calls, so the state moves to the heap here.
	auto *info = static_cast<genl_dump_info *>(kzalloc(sizeof(genl_dump_info), GFP_KERNEL));
	if (!info) {
		kfree(attrs);
		return -ENOMEM;
	}
	info->op = ctx->op;
	info->info = ctx->info;
	info->info.attrs = attrs;
	info->info.extack = st->extack;
	st->data = info;
	int err = 0;
	// The start hook runs after st->data has been switched, so it finds the lasting copy with the
	// parsed attributes there.
	if (info->op.start) {
		genl_family_lock(family);
		err = info->op.start(st);
		genl_family_unlock(family);
	}
	if (err) {
		// A failed start is cleaned up here without calling the done hook; the null st->data makes
		// genl_dump_done return at once should it still be called.
		kfree(attrs);
		kfree(info);
		st->data = nullptr;
	}
	return err;
}

int genl_dump_call(skbuff *skb, netlink_dump_state *st)
{
	auto *info = static_cast<genl_dump_info *>(st->data);
	// Taken anew on every round, as the record stored at the start need not be the current one.
	info->info.extack = st->extack;
	// The lock covers one round only. Other handlers may run between rounds, so a dumpit must keep
	// its position in st and cope with data that changed meanwhile.
	genl_family_lock(info->info.family);
	int r = info->op.dumpit(skb, st);
	genl_family_unlock(info->info.family);
	return r;
}

int genl_dump_done(netlink_dump_state *st)
{
	auto *info = static_cast<genl_dump_info *>(st->data);
	int r = 0;
	if (!info)
		return 0;
	if (info->op.done) {
		genl_family_lock(info->info.family);
		r = info->op.done(st);
		genl_family_unlock(info->info.family);
	}
	// Freed after the done hook, which may still read the attributes.
	kfree(info->info.attrs);
	kfree(info);
	st->data = nullptr;
	return r;
}

} // namespace

int genl_start_dump(skbuff *skb, const netlink_msg_header *h, const genl_family_desc *family,
		    const genl_split_op *op, netlink_extack_record *ack)
{
	// Lives on this stack frame and only carries the values to genl_dump_start, which replaces it
	// with a heap copy.
	genl_dump_info ctx = {};
	ctx.op = *op;
	ctx.info.snd_seq = h->seq;
	ctx.info.snd_portid = netlink_meta(skb)->portid;
	ctx.info.family = family;
	ctx.info.nlhdr = h;
	ctx.info.genlhdr = static_cast<genlmsg_header *>(nlmsg_data(h));
	ctx.info.net = sock_net(skb->sk);
	netlink_dump_setup setup = {};
	setup.start = genl_dump_start;
	setup.dump = genl_dump_call;
	setup.done = genl_dump_done;
	setup.extack = ack;
	setup.data = &ctx;
	setup.owner = family->owner;
	return netlink_begin_dump(skb->sk, skb, h, &setup);
}

extern "C" {

sock *genl_socket(net_namespace *net)
{
	if (net == &init_net)
		return init_genl_sock;
	// Until init_genl_sock is set, genl_net_id may not have been assigned, so the per-namespace
	// storage is not looked at.
	return init_genl_sock ? *static_cast<sock **>(net_generic(net, genl_net_id)) : nullptr;
}

const genl_family_desc *genl_family_find_id(u32 id)
{
	// Takes no lock: the caller must hold registry_sem or genl_mutex, as a do handler does, for as
	// long as it uses the result.
	return by_id(id);
}

const genl_family_desc *genl_family_next(u32 after)
{
	const genl_family_desc *best = nullptr;
	// Slots are not sorted by id, so the smallest id above after is searched for. With ids 16, 21
	// and 19, successive calls starting from 0 give 16, 19, 21 and then null; the last id is
	// enough to resume a walk.
	for (const genl_family_desc *f : families)
		if (f && f->id > after && (!best || f->id < best->id))
			best = f;
	return best;
}

const genl_family_desc *genl_family_find_name(const char *name)
{
	return by_name(name);
}

int genl_find_op(const genl_family_desc *f, u8 cmd, u8 kind, genl_split_op *op)
{
	*op = {};
	// The first full or small operation with this command decides. If it lacks the requested kind
	// the result is -ENOENT, and the later arrays are not searched.
	for (unsigned i = 0; i < f->n_ops; i++)
		if (f->ops[i].cmd == cmd)
			return split_of_whole(f, f->ops[i], kind, op);
	for (unsigned i = 0; i < f->n_small_ops; i++) {
		const genl_small_op &o = f->small_ops[i];
		if (o.cmd != cmd)
			continue;
		/* A small operation is a full one with the family's policy. */
		genl_full_op whole = {o.doit, nullptr, o.dumpit,         nullptr, nullptr,
				      0,      o.cmd,   o.internal_flags, o.flags, o.validate};
		return split_of_whole(f, whole, kind, op);
	}
	for (unsigned i = 0; i < f->n_split_ops; i++) {
		const genl_split_op &o = f->split_ops[i];
		// Do and dump are separate entries here, so the kind is part of the match.
		if (o.cmd == cmd && (o.flags & kind)) {
			*op = o;
			// Unlike the full form, a split entry without a policy does not fall back to the
			// family's; it refuses all attributes whatever resv_start_op says.
			if (!op->policy) {
				op->policy = reject_all_policy;
				op->maxattr = 0;
			}
			return 0;
		}
	}
	*op = {};
	return -ENOENT;
}

int genl_register_family(genl_family_desc *family)
{
	TRY(check_ops(family));
	// The semaphore comes before the mutex, the same order in which a request takes them; the
	// reverse could deadlock.
	down_write(&registry_sem);
	mutex_lock(&genl_mutex);
	int err = 0;
	int slot = -1;
	bool fixed_groups = false;
	u32 first = 0;
	// Must stay ahead of the sock_privs allocation: the exit path relies on -EEXIST meaning that
	// nothing in the family was touched.
	if (by_name(family->name)) {
		err = -EEXIST;
		goto out;
	}
	for (unsigned i = 0; i < MAX_FAMILIES && slot < 0; i++)
		if (!families[i])
			slot = int(i);
	if (slot < 0) {
		err = -ENOSPC;
		goto out;
	}
	if (family->sock_priv_size) {
		family->sock_privs = static_cast<xarray *>(kzalloc(sizeof(xarray), GFP_KERNEL));
		if (!family->sock_privs) {
			err = -ENOMEM;
			goto out;
		}
		xa_init(family->sock_privs);
	}
	if (!strcmp(family->name, "nlctrl"))
		family->id = GENL_ID_CTRL;
	else if (!strcmp(family->name, "VFS_DQUOT"))
		family->id = 17;
	else if (!strcmp(family->name, "pmcraid"))
		family->id = 18;
	else {
		err = next_free_id();
		if (err < 0)
			goto out;
		family->id = u32(err);
		err = 0;
	}
	for (unsigned i = 0; i < family->n_mcgrps; i++) {
		const char *n = family->mcgrps[i].name;
		// Each group name must be non-empty and have its terminator inside the array.
		if (!n[0] || !memchr(n, 0, sizeof(family->mcgrps[i].name))) {
			WARN_ON_ONCE(1);
			err = -EINVAL;
			goto out;
		}
	}
	// These fixed numbers are marked as taken in first_group_word, so they are assigned without
	// take_group_run and it cannot give them out first.
	if (family->id == GENL_ID_CTRL)
		first = 16, fixed_groups = true;
	else if (!strcmp(family->name, "NET_DM"))
		first = 1, fixed_groups = true;
	else if (family->id == 17 || family->id == 18)
		first = family->id, fixed_groups = true;
	if (fixed_groups) {
		// A family with a fixed number must have exactly one group, as the numbers behind it may
		// belong to others.
		BUG_ON(family->n_mcgrps != 1);
	} else if (family->n_mcgrps) {
		err = take_group_run(family->n_mcgrps);
		if (err < 0)
			goto out;
		first = u32(err);
		err = 0;
	}
	family->mcgrp_offset = family->n_mcgrps ? first : 0;
	// The bitmap may just have grown, so the sockets' group range must follow before the family
	// becomes visible. Before the socket exists this is left to genl_start.
	if (init_genl_sock && family->n_mcgrps) {
		err = netlink_set_unit_groups(init_genl_sock, group_word_count * 32);
		if (err) {
			// Only numbers that came from the bitmap go back to it; the fixed ones stay reserved.
			if (!fixed_groups)
				release_group_run(first, family->n_mcgrps);
			goto out;
		}
	}
	// The last step, so requests can find the family only with its id, groups and private table
	// complete.
	families[slot] = family;
out:
	mutex_unlock(&genl_mutex);
	up_write(&registry_sem);
	if (err) {
		// On -EEXIST the caller may have passed a family that is already registered, whose private
		// data is in use and must survive. Other failures free what was set up here.
		if (err != -EEXIST)
			free_privs(family);
		return err;
	}
	genl_ctrl_event(CTRL_CMD_NEWFAMILY, family, -1);
	for (unsigned i = 0; i < family->n_mcgrps; i++)
		genl_ctrl_event(CTRL_CMD_NEWMCAST_GRP, family, int(i));
	return 0;
}

int genl_unregister_family(genl_family_desc *family)
{
	down_write(&registry_sem);
	mutex_lock(&genl_mutex);
	int slot = -1;
	for (unsigned i = 0; i < MAX_FAMILIES; i++)
		if (families[i] == family)
			slot = int(i);
	if (slot < 0) {
		mutex_unlock(&genl_mutex);
		up_write(&registry_sem);
		return -ENOENT;
	}
	// Listeners are removed and told group by group while the family is still in the table and its
	// numbers are still reserved, so no new owner can inherit them.
	for (unsigned i = 0; i < family->n_mcgrps; i++) {
		if (init_genl_sock)
			netlink_drop_group_members(init_genl_sock, family->mcgrp_offset + i);
		genl_ctrl_event(CTRL_CMD_DELMCAST_GRP, family, int(i));
	}
	// The controller's group number stays reserved for good.
	if (family->id != GENL_ID_CTRL && family->n_mcgrps)
		release_group_run(family->mcgrp_offset, family->n_mcgrps);
	families[slot] = nullptr;
	up_write(&registry_sem);
	// With the slot empty, genl_sock_release_privs no longer reaches this table, so each block has
	// one owner. The mutex is still held, which keeps non-parallel handlers out meanwhile.
	free_privs(family);
	mutex_unlock(&genl_mutex);
	genl_ctrl_event(CTRL_CMD_DELFAMILY, family, -1);
	return 0;
}

void *genlmsg_put(skbuff *skb, u32 portid, u32 seq, const genl_family_desc *family, u16 flags,
		  u8 cmd)
{
	// Checked up front with the padding included, so a full buffer gives null and is left
	// unchanged.
	if (skb_tailroom(skb) < netlink_align(NLMSG_HDRLEN + GENL_HDRLEN + family->hdrsize))
		return nullptr;
	netlink_msg_header *h = netlink_msg_header_put(skb, portid, seq, u16(family->id),
						       GENL_HDRLEN + family->hdrsize, flags);
	if (!h)
		return nullptr;
	auto *g = static_cast<genlmsg_header *>(nlmsg_data(h));
	*g = {cmd, u8(family->version), 0};
	// Points at the family header, or at the place of the first attribute when hdrsize is 0.
	// genlmsg_end and genlmsg_cancel step back from exactly this address to find the message
	// header.
	return reinterpret_cast<u8 *>(g) + GENL_HDRLEN;
}

void genlmsg_end(skbuff *skb, void *header)
{
	auto *h = reinterpret_cast<netlink_msg_header *>(static_cast<u8 *>(header) - GENL_HDRLEN -
							 NLMSG_HDRLEN);
	netlink_msg_end(skb, h);
}

void genlmsg_cancel(skbuff *skb, void *header)
{
	// Null is accepted, so an error path can cancel without checking whether genlmsg_put
	// succeeded.
	if (header)
		netlink_msg_cancel(skb,
				   reinterpret_cast<netlink_msg_header *>(
				       static_cast<u8 *>(header) - GENL_HDRLEN - NLMSG_HDRLEN));
}

int genl_reply(skbuff *skb, const genl_request_info *info)
{
	sock *sk = genl_socket(info->net);
	// The buffer is consumed here too, so the caller must not free it after an error.
	if (!sk) {
		skb_free_now(skb);
		return -ECONNREFUSED;
	}
	int r = netlink_unicast(sk, skb, info->snd_portid, 1);
	// Positive results of the unicast are folded to 0; callers see only 0 or a negative error.
	return r < 0 ? r : 0;
}

int genl_multicast_ns(const genl_family_desc *family, net_namespace *net, skbuff *skb, u32 portid,
		      unsigned group, gfp_mask gfp)
{
	// The group is relative to the family. An index out of range would otherwise reach another
	// family's listeners.
	if (WARN_ON_ONCE(group >= family->n_mcgrps)) {
		skb_free_now(skb);
		return -EINVAL;
	}
	sock *sk = genl_socket(net);
	if (!sk) {
		skb_free_now(skb);
		return -ESRCH;
	}
	// For example, offset 19 and relative group 2 give global group 21.
	u32 global = family->mcgrp_offset + group;
	netlink_meta(skb)->dst_group = global;
	int r = netlink_broadcast_group(sk, skb, portid, global, gfp);
	return r > 0 ? 0 : r;
}

namespace
{

// State carried through the walk over the namespaces. skb is null once the last namespace has
// taken the buffer itself; err holds the error that stopped the walk.
struct allns_send {
	const genl_family_desc *family;
	skbuff *skb;
	u32 portid;
	u32 group;
	int err;
	bool delivered;
};

/* One namespace of a send to all: a clone, or the buffer itself for the last. */
bool allns_one(net_namespace *net, bool last, void *arg)
{
	auto *a = static_cast<allns_send *>(arg);
	sock *sk = genl_socket(net);
	skbuff *copy = last ? a->skb : skb_clone(a->skb, GFP_ATOMIC);
	// Clearing the pointer passes ownership on, so genlmsg_multicast_allns does not free the
	// buffer a second time.
	if (last)
		a->skb = nullptr;
	if (!copy) {
		a->err = -ENOMEM;
		return false;
	}
	if (!sk) {
		skb_free_now(copy);
		return true;
	}
	netlink_meta(copy)->dst_group = a->group;
	int r = netlink_broadcast_group(sk, copy, a->portid, a->group, GFP_ATOMIC);
	// -ESRCH only means that nobody listens in this namespace and the walk goes on; any other
	// error ends it.
	if (r >= 0)
		a->delivered = true;
	else if (r != -ESRCH) {
		a->err = r;
		return false;
	}
	return true;
}

} // namespace

int genlmsg_multicast_allns(const genl_family_desc *family, skbuff *skb, u32 portid, unsigned group)
{
	if (WARN_ON_ONCE(group >= family->n_mcgrps)) {
		skb_free_now(skb);
		return -EINVAL;
	}
	allns_send a = {family, skb, portid, family->mcgrp_offset + group, 0, false};
	net_namespace_for_each(allns_one, &a);
	// Still set when the walk stopped before the last namespace or met none at all.
	if (a.skb)
		skb_free_now(a.skb);
	// An error is reported even if some namespaces already got the message; without one, a single
	// delivery is enough for 0.
	if (a.err)
		return a.err;
	return a.delivered ? 0 : -ESRCH;
}

void *genl_sock_priv_get(genl_family_desc *family, sock *sk)
{
	if (WARN_ON_ONCE(!family->sock_privs))
		return error_ptr<void>(-EINVAL);
	unsigned long key = reinterpret_cast<unsigned long>(sk);
	// Works without a lock: look up, build a block, then try to insert it. The result is the block
	// or an error pointer, not null, and it stays owned by the table until the socket closes or
	// the family goes.
	void *priv = xa_load(family->sock_privs, key);
	if (priv)
		return priv;
	priv = kzalloc(family->sock_priv_size, GFP_KERNEL);
	if (!priv)
		return error_ptr<void>(-ENOMEM);
	// Done before the insertion, so other callers cannot see an uninitialised block.
	if (family->sock_priv_init)
		family->sock_priv_init(priv);
	// Inserts only if the key is still empty. If two callers both missed, the first gets null back
	// and keeps its block; the second gets the first one's block and drops its own.
	void *old = xa_cmpxchg(family->sock_privs, key, nullptr, priv, GFP_KERNEL);
	if (!old)
		return priv;
	/* Another caller's block won (or the table failed): this one goes. */
	if (family->sock_priv_destroy)
		family->sock_priv_destroy(priv);
	kfree(priv);
	return xa_is_err(old) ? error_ptr<void>(xa_err(old)) : old;
}

bool genl_group_has_listeners(const genl_family_desc *family, net_namespace *net, unsigned group)
{
	sock *sk = genl_socket(net);
	return sk && group < family->n_mcgrps &&
	       netlink_has_listeners(sk, family->mcgrp_offset + group);
}

} // extern "C"

/* The simple family record of the task statistics. */

namespace
{

constexpr unsigned PORTS = 16;
// A null deliver marks the entry as free, so a registration has to supply a function.
struct port_entry {
	u32 port;
	netlink_deliver_fn deliver;
	void *ctx;
};
port_entry ports[PORTS];
DEFINE_SPINLOCK(ports_lock);

// The caller must hold ports_lock, and the result is valid only until it is released. deliver is
// tested because a cleared entry would otherwise match port 0.
port_entry *port_find(u32 port)
{
	for (port_entry &e : ports)
		if (e.deliver && e.port == port)
			return &e;
	return nullptr;
}

/* The one do handler of every simple family: the command runs with its attributes by type. */
int simple_doit(skbuff *skb, genl_request_info *req)
{
	genl_family *family = nullptr;
	// Finds the record by address, which yields the non-const pointer that the cast to
	// simple_family_desc needs. genl_receive holds registry_sem during this scan.
	for (genl_family_desc *f : families)
		if (f == req->family)
			family = static_cast<simple_family_desc *>(f)->simple;
	if (!family)
		return -ENOENT;
	genl_info info = {};
	info.snd_port = req->snd_portid;
	info.snd_seq = req->snd_seq;
	// The same limit as in genl_family_register, so the loop stays inside both the parsed table
	// and info.attrs.
	int maxattr = family->maxattr < NL_ATTR_MAX ? family->maxattr : NL_ATTR_MAX;
	for (int t = 1; t <= maxattr && req->attrs; t++)
		info.attrs[t] = req->attrs[t];
	// Only recorded here; genl_family_request compares it with the command's admin_only.
	info.admin = netlink_sender_net_capable(skb, CAP_NET_ADMIN);
	return genl_family_request(family, req->genlhdr->cmd, &info);
}

} // namespace

extern "C" {

int genl_family_register(genl_family *family)
{
	// One block holds the record with its operations right behind it, so a single kfree releases
	// both. Zeroed memory leaves resv_start_op at 0, which makes every command strict: without a
	// policy, all attributes are refused.
	auto *d = static_cast<simple_family_desc *>(kzalloc(
	    sizeof(simple_family_desc) + family->command_count * sizeof(genl_full_op), GFP_KERNEL));
	if (!d)
		return -ENOMEM;
	auto *ops = reinterpret_cast<genl_full_op *>(d + 1);
	for (unsigned i = 0; i < family->command_count; i++) {
		// Every command gets the same handler and no dump, so a dump request to a simple family
		// ends in -EOPNOTSUPP.
		ops[i].doit = simple_doit;
		ops[i].cmd = family->commands[i].cmd;
	}
	(void)strscpy(d->name, family->name, sizeof(d->name));
	d->version = family->version;
	d->maxattr = u32(family->maxattr < NL_ATTR_MAX ? family->maxattr : NL_ATTR_MAX);
	d->policy = family->policy;
	d->ops = ops;
	d->n_ops = u8(family->command_count);
	d->simple = family;
	int err = genl_register_family(d);
	if (err) {
		kfree(d);
		return err;
	}
	// Set only on success, so a failed registration leaves the caller's record as it was.
	family->desc = d;
	family->id = u16(d->id);
	return 0;
}

int genl_family_request(genl_family *family, u8 cmd, genl_info *info)
{
	for (unsigned i = 0; i < family->command_count; i++) {
		const genl_command *c = &family->commands[i];
		if (c->cmd != cmd)
			continue;
		// The first entry with this number decides, so a refused command does not fall through to
		// a later duplicate.
		if (c->admin_only && !info->admin)
			return -EPERM;
		// The handler gets no buffer, only info, and must not use its first argument.
		return c->doit(nullptr, info);
	}
	return -EOPNOTSUPP;
}

int genl_port_unicast(skbuff *skb, u32 port)
{
	unsigned long irq = spin_lock_irqsave_flags(&ports_lock);
	port_entry *e = port_find(port);
	// The entry is copied under the lock and called after the unlock, so deliver may itself use
	// the port functions without deadlock. From then on e serves only as a found flag and must not
	// be read through.
	port_entry copy = e ? *e : port_entry{};
	spin_unlock_irqrestore(&ports_lock, irq);
	if (e) {
		// Zero means that deliver took over the buffer; on any other value it is freed here.
		if (copy.deliver(copy.ctx, skb)) {
			skb_free_now(skb);
			return -ECONNREFUSED;
		}
		return 0;
	}
	if (!init_genl_sock) {
		skb_free_now(skb);
		return -ECONNREFUSED;
	}
	int r = netlink_unicast(init_genl_sock, skb, port, 1);
	return r < 0 ? r : 0;
}

int netlink_port_register(u32 port, netlink_deliver_fn deliver, void *ctx)
{
	unsigned long irq = spin_lock_irqsave_flags(&ports_lock);
	// -ENOMEM doubles as the mark for a port not yet present and as the result when all 16 entries
	// are in use.
	int err = port_find(port) ? -EADDRINUSE : -ENOMEM;
	if (err == -ENOMEM) {
		for (port_entry &e : ports) {
			if (!e.deliver) {
				e = {port, deliver, ctx};
				err = 0;
				break;
			}
		}
	}
	spin_unlock_irqrestore(&ports_lock, irq);
	return err;
}

void netlink_port_unregister(u32 port)
{
	unsigned long irq = spin_lock_irqsave_flags(&ports_lock);
	// An unknown port is ignored; clearing the entry nulls deliver and so frees the slot.
	if (port_entry *e = port_find(port))
		*e = {};
	spin_unlock_irqrestore(&ports_lock, irq);
}

} // extern "C"
