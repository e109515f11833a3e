/*
 * The FIB notifier chain: per namespace, the registered families'
 * operations and the chain of listeners. A new listener gets each
 * family's replay, retried while the family's sequence moved under it.
 */
#include <norva/err.h>
#include <norva/errno.h>
#include <norva/fib_notifier.h>
#include <norva/bug.h>
#include <norva/kernel.h>
#include <norva/net_namespace.h>
#include <norva/notifier.h>
#include <norva/panic.h>
#include <norva/rtnetlink.h>
#include <norva/slab.h>
#include <norva/spinlock.h>

namespace
{

// Rounds of replay a new listener gets before registration gives up with -EBUSY.
constexpr int FIB_DUMP_MAX_RETRIES = 5;

struct fib_notifier_net {
	list_head ops; /* the families (RCU) */
	// Serialises adding and removing families; the walks in seq_sum and dump_all rely on RCU
	// instead.
	spinlock ops_lock;
	notifier_chain_atomic chain;
};

constinit unsigned fib_notifier_net_id;

fib_notifier_net *notifier_net(net_namespace *net)
{
	return static_cast<fib_notifier_net *>(net_generic(net, fib_notifier_net_id));
}

int notifier_net_init(net_namespace *net)
{
	fib_notifier_net *fn = notifier_net(net);
	INIT_LIST_HEAD(&fn->ops);
	spin_lock_init(&fn->ops_lock);
	spin_lock_init(&fn->chain.lock);
	fn->chain.head = nullptr;
	return 0;
}

void notifier_net_exit(net_namespace *net)
{
	// Families must have been removed by now, since each one's operations keep a pointer to this
	// namespace.
	WARN_ON_ONCE(!list_empty(&notifier_net(net)->ops));
}

constinit pernet_ops fib_notifier_pernet_ops = {
    .list = {},
    .init = notifier_net_init,
    .pre_exit = nullptr,
    .exit = notifier_net_exit,
    .id = &fib_notifier_net_id,
    .size = sizeof(fib_notifier_net),
};

// Adds up the families' sequence numbers. The sum may wrap, which is harmless because
// register_fib_notifier only compares two sums for equality.
unsigned seq_sum(fib_notifier_net *fn, net_namespace *net)
{
	unsigned sum = 0;
	rcu_read_lock();
	fib_notifier_ops *ops;
	list_for_each_entry(ops, &fn->ops, list)
	{
		sum += ops->fib_seq_read(net);
	}
	rcu_read_unlock();
	return sum;
}

// Replays every family to one listener, stopping at the first error. The walk holds the RCU read
// lock, so a fib_dump must not sleep. With no families it returns 0.
int dump_all(fib_notifier_net *fn, net_namespace *net, notifier_entry *nb,
	     netlink_extack_record *extack)
{
	int err = 0;
	rcu_read_lock();
	fib_notifier_ops *ops;
	list_for_each_entry(ops, &fn->ops, list)
	{
		err = ops->fib_dump(net, nb, extack);
		if (err)
			break;
	}
	rcu_read_unlock();
	return err;
}

/* The families' list is read under RCU: links are published after they are complete. */
void ops_link(list_head *entry, list_head *head)
{
	// Entries join at the tail, so families are replayed in the order they were added.
	entry->next = head;
	entry->prev = head->prev;
	rcu_assign_pointer(head->prev->next, entry);
	head->prev = entry;
}

void ops_unlink(list_head *entry)
{
	// The entry's own next stays intact, so a reader standing on it can still walk on to the rest
	// of the list.
	entry->prev->next = entry->next;
	entry->next->prev = entry->prev;
	entry->prev = entry;
}

void ops_free_rcu(rcu_callback *head)
{
	kfree(record_of(head, fib_notifier_ops, rcu));
}

} // namespace

extern "C" {

// Calls a single listener directly, so it also works for one that is not on the chain yet, as
// during a replay.
int fib_notifier_call_one(notifier_entry *nb, unsigned long event, fib_notifier_info *info)
{
	return notifier_to_errno(nb->callback(nb, event, info));
}

int fib_notifier_chain_call(net_namespace *net, unsigned long event, fib_notifier_info *info)
{
	return notifier_to_errno(
	    atomic_notifier_chain_invoke(&notifier_net(net)->chain, event, info));
}

fib_notifier_ops *fib_notifier_ops_add(const fib_notifier_ops *tmpl, net_namespace *net)
{
	fib_notifier_net *fn = notifier_net(net);
	// Allocated before the lock is taken, because GFP_KERNEL may sleep and a spinlock holder must
	// not.
	auto *ops = static_cast<fib_notifier_ops *>(kmalloc(sizeof(*tmpl), GFP_KERNEL));
	if (!ops)
		return error_ptr<fib_notifier_ops>(-ENOMEM);
	*ops = *tmpl;
	ops->net = net;
	spin_lock(&fn->ops_lock);
	fib_notifier_ops *o;
	list_for_each_entry(o, &fn->ops, list)
	{
		if (o->family == ops->family) {
			spin_unlock(&fn->ops_lock);
			// The copy was never linked, so no reader can hold it and it needs no grace period.
			kfree(ops);
			return error_ptr<fib_notifier_ops>(-EEXIST);
		}
	}
	ops_link(&ops->list, &fn->ops);
	spin_unlock(&fn->ops_lock);
	return ops;
}

void fib_notifier_ops_remove(fib_notifier_ops *ops)
{
	fib_notifier_net *fn = notifier_net(ops->net);
	spin_lock(&fn->ops_lock);
	ops_unlink(&ops->list);
	spin_unlock(&fn->ops_lock);
	// Readers may still be on the entry, so the memory is freed only after a grace period.
	call_rcu(&ops->rcu, ops_free_rcu);
}

// Sums the sequences, replays, and sums again. If the sum was 7 before and 8 after, a table
// changed during the replay and another round starts; if it is still 7, the listener joins the
// chain. A listener can therefore see the same entries more than once, and after a dump error it
// is not chained.
int register_fib_notifier(net_namespace *net, notifier_entry *nb, netlink_extack_record *extack)
{
	fib_notifier_net *fn = notifier_net(net);
	for (int tries = 0; tries < FIB_DUMP_MAX_RETRIES; tries++) {
		unsigned before = seq_sum(fn, net);
		int err = dump_all(fn, net, nb, extack);
		if (err)
			return err;
		if (seq_sum(fn, net) == before)
			return atomic_notifier_chain_add(&fn->chain, nb);
	}
	return -EBUSY;
}

int unregister_fib_notifier(net_namespace *net, notifier_entry *nb)
{
	return atomic_notifier_chain_remove(&notifier_net(net)->chain, nb);
}

void fib_notifier_setup(void)
{
	static bool done;
	if (done)
		return;
	done = true;
	// Without this registration notifier_net would have no state to return, so failure stops the
	// boot.
	if (register_pernet_subsys(&fib_notifier_pernet_ops))
		panic("FIB notifiers: the namespace state could not be set up\n");
}

} // extern "C"
