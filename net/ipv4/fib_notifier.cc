/*
 * IPv4 on the FIB notifier chain: the family's operations, one copy per
 * namespace (the sequence and the replay of both tables), and the
 * notifications of route and nexthop-leg changes.
 */
#include <norva/err.h>
#include <norva/errno.h>
#include <norva/fib.h>
#include <norva/fib_notifier.h>
#include <norva/kernel.h>
#include <norva/net_namespace.h>
#include <norva/notifier.h>
#include <norva/rtnetlink.h>

namespace
{

// Ties a change counter in the namespace's FIB state to the notifier chain. Route and leg changes
// go through fib4_notify, which raises the counter and then calls the chain, while the registered
// ops let the counter be read and both tables be replayed to one listener. The acquire load here
// pairs with the release add there, so a reader that sees a new count also sees what was written
// before it.
unsigned fib4_seq_read(net_namespace *net)
{
	return __atomic_load_n(&fib_net(net)->fib_seq, __ATOMIC_ACQUIRE);
}

// Replays local before main, skips a null table, and stops at the first error, which goes back to
// the caller.
int fib4_dump(net_namespace *net, notifier_entry *nb, netlink_extack_record *extack)
{
	fib_net_state *fs = fib_net(net);
	fib_table_record *tables[] = {fs->local_table, fs->main_table};
	for (fib_table_record *t : tables) {
		if (!t)
			continue;
		int err = fib_trie_notify_replay(net, t, nb, extack);
		if (err)
			return err;
	}
	return 0;
}

const fib_notifier_ops fib4_notifier_ops_template = {
    .family = 2,
    .list = {},
    .fib_seq_read = fib4_seq_read,
    .fib_dump = fib4_dump,
    .net = nullptr,
    .rcu = {},
};

} // namespace

extern "C" {

int fib4_notify(net_namespace *net, unsigned long event, fib_notifier_info *info)
{
	ASSERT_RTNL();
	info->family = 2;
	// Counted before the chain runs, so comparing two reads of the counter reveals a change
	// announced between them.
	__atomic_fetch_add(&fib_net(net)->fib_seq, 1u, __ATOMIC_RELEASE);
	return fib_notifier_chain_call(net, event, info);
}

int fib4_notify_entry(net_namespace *net, unsigned long event, u32 key, int dst_len,
		      const ip_fib_alias *fa, netlink_extack_record *extack)
{
	// This record lives on the stack, so a listener may use it only during the call.
	fib_entry_notifier_info info = {};
	info.info.extack = extack;
	info.dst = key;
	info.dst_len = dst_len;
	info.fi = fa->info;
	info.dscp = fa->tos;
	info.type = fa->type;
	info.tb_id = fa->table_id;
	return fib4_notify(net, event, &info.info);
}

// Reaches a single listener and leaves the counter alone, unlike fib4_notify.
int fib4_notify_one(notifier_entry *nb, unsigned long event, fib_notifier_info *info)
{
	info->family = 2;
	return fib_notifier_call_one(nb, event, info);
}

void fib4_notify_leg(net_namespace *net, unsigned long event, fib_nexthop_leg *leg)
{
	fib_nh_notifier_info info = {};
	info.leg = leg;
	(void)fib4_notify(net, event, &info.info);
}

int fib4_notify_setup(net_namespace *net)
{
	fib_net_state *fs = fib_net(net);
	// Zeroed before registration makes the counter readable through the ops.
	fs->fib_seq = 0;
	fib_notifier_ops *ops = fib_notifier_ops_add(&fib4_notifier_ops_template, net);
	if (is_error_ptr(ops))
		return int(ptr_error(ops));
	fs->notifier_ops = ops;
	return 0;
}

void fib4_notify_teardown(net_namespace *net)
{
	fib_net_state *fs = fib_net(net);
	if (fs->notifier_ops)
		fib_notifier_ops_remove(fs->notifier_ops);
	// Cleared so that a repeated teardown does nothing.
	fs->notifier_ops = nullptr;
}

} // extern "C"
