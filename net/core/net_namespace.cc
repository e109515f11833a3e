/*
 * Network namespaces (norva/net_namespace.h): the initial one, new ones
 * made for CLONE_NEWNET, and the per-namespace operations that set up and
 * tear down each component's state. Operations run in registration order,
 * the subsystems' before the devices'; teardown runs pre_exit of all in
 * reverse, waits for a grace period, then exit of all in reverse. A
 * namespace whose last reference goes is torn down at once, or from the
 * system work queue when the put may not sleep.
 */
#include <norva/atomic64.h>
#include <norva/cred.h>
#include <norva/err.h>
#include <norva/errno.h>
#include <norva/kernel.h>
#include <norva/mutex.h>
#include <norva/net.h>
#include <norva/net_namespace.h>
#include <norva/netdevice.h>
#include <norva/random.h>
#include <norva/rcupdate.h>
#include <norva/sched.h>
#include <norva/slab.h>
#include <norva/task_create.h>
#include <norva/ucount.h>
#include <norva/workqueue.h>

#include <asm/current.h>
#include <asm/irqflags.h>

namespace
{
constexpr u32 NS_KIND_NET = 0x40000000;
constexpr u32 UCOUNT_NET_NAMESPACES = 4;
} // namespace

extern "C" {
constinit net_namespace init_net = {
    .ns = NS_COMMON_INITIAL(NS_KIND_NET, net_ns_kind_ops, 0xeffffff9, 7),
    .user_ns = &init_user_ns,
    .ucounts_ref = nullptr,
    .proc_net = nullptr,
    .proc_net_stat = nullptr,
    .all = LIST_HEAD_INIT(init_net.all),
    .cleanup = LIST_HEAD_INIT(init_net.cleanup),
    .hash_mix = 0,
    .cookie = 1, /* the first cookie: a namespace has one from its start */
    .dev_list = LIST_HEAD_INIT(init_net.dev_list),
    .ifindex_next = 1,
    .dev_base_seq = 1,
    .loopback_dev = nullptr,
    .rtnl = nullptr,
    .gen = nullptr,
    .gen_count = 0,
    .core = {.optmem_max = SOCK_OPTMEM_DEFAULT,
	     .somaxconn = 4096,
	     .txrehash = 1,
	     .header = nullptr},
    .sock_stats = {},
    .sysctls = {},
    .sysctls_ready = false,
    .peer_ids = IDR_INIT(init_net.peer_ids),
};
}

namespace
{
void net_namespace_cleanup_work(work_item *);

/* Namespaces whose last reference went where the teardown could not run. */
constinit list_head net_cleanup_list = LIST_HEAD_INIT(net_cleanup_list);
constinit work_item net_cleanup_work = WORK_ITEM_INIT(net_cleanup_work, net_namespace_cleanup_work);

/*
 * The registered operations (subsystems before first_device, devices from
 * it on) and the live namespaces, under the one lock.
 */
constinit DEFINE_MUTEX(pernet_lock);
constinit list_head pernet_list = LIST_HEAD_INIT(pernet_list);
constinit list_head *first_device = &pernet_list;
constinit list_head net_namespaces = LIST_HEAD_INIT(net_namespaces);
constinit unsigned next_generic_id = 1;
constinit atomic64 cookie_source = {0, 1};

bool is_initial(const net_namespace *net)
{
	return net->ns.unique_id <= NS_LAST_INITIAL_ID;
}

void track_initial(void) REQUIRES(pernet_lock)
{
	if (list_empty(&init_net.all))
		list_add(&init_net.all, &net_namespaces);
}

/* The slots a namespace's first array has: more than the subsystems that register, so that
 * the array of a live namespace does not move under a lockless reader (net_generic). */
constexpr unsigned GENERIC_MIN_SLOTS = 64;

/* Makes room for id's storage in net. A grown array is published before its count, and the
 * old one is freed only after the readers that may hold it are done. */
int generic_prepare(net_namespace *net, const pernet_ops *ops) REQUIRES(pernet_lock)
{
	if (!ops->id || !ops->size)
		return 0;
	unsigned id = *ops->id;
	if (id >= net->gen_count) {
		unsigned count =
		    next_generic_id > GENERIC_MIN_SLOTS ? 2 * next_generic_id : GENERIC_MIN_SLOTS;
		auto **gen = static_cast<void **>(kcalloc(count, sizeof(void *), GFP_KERNEL));
		if (!gen)
			return -ENOMEM;
		for (unsigned i = 0; i < net->gen_count; i++)
			gen[i] = net->gen[i];
		void **old = net->gen;
		__atomic_store_n(&net->gen, gen, __ATOMIC_RELEASE);
		__atomic_store_n(&net->gen_count, count, __ATOMIC_RELEASE);
		if (old) {
			synchronize_rcu();
			kfree(old);
		}
	}
	void *area = kzalloc(ops->size, GFP_KERNEL);
	if (!area)
		return -ENOMEM;
	net->gen[id] = area;
	return 0;
}

void generic_release(net_namespace *net, const pernet_ops *ops) REQUIRES(pernet_lock)
{
	if (!ops->id || !ops->size || *ops->id >= net->gen_count)
		return;
	kfree(net->gen[*ops->id]);
	net->gen[*ops->id] = nullptr;
}

int ops_init(net_namespace *net, const pernet_ops *ops) REQUIRES(pernet_lock)
{
	TRY(generic_prepare(net, ops));
	int err = ops->init ? ops->init(net) : 0;
	if (err)
		generic_release(net, ops);
	return err;
}

void ops_exit(net_namespace *net, const pernet_ops *ops) REQUIRES(pernet_lock)
{
	if (ops->exit)
		ops->exit(net);
	generic_release(net, ops);
}

/* Tears net down for every registration before stop_at (from the last), or for all. */
void ops_exit_from(net_namespace *net, pernet_ops *stop_at) REQUIRES(pernet_lock)
{
	pernet_ops *start = stop_at ? stop_at : list_entry(&pernet_list, pernet_ops, list);
	pernet_ops *ops = start;
	list_for_each_entry_continue_reverse(ops, &pernet_list, list)
	{
		if (ops->pre_exit)
			ops->pre_exit(net);
	}
	synchronize_rcu();
	ops = start;
	list_for_each_entry_continue_reverse(ops, &pernet_list, list)
	{
		ops_exit(net, ops);
	}
}

/* Runs every registration's init on a new namespace: 0, or the first error (all undone). */
int setup_net(net_namespace *net) REQUIRES(pernet_lock)
{
	pernet_ops *ops;
	list_for_each_entry(ops, &pernet_list, list)
	{
		int err = ops_init(net, ops);
		if (err) {
			ops_exit_from(net, ops);
			return err;
		}
	}
	return 0;
}

/* Adds ops before `before`: init on every live namespace first, undone on a failure. */
int register_ops(pernet_ops *ops, list_head *before) REQUIRES(pernet_lock)
{
	if (ops->id && !*ops->id)
		*ops->id = next_generic_id++;
	track_initial();
	net_namespace *net;
	int err = 0;
	list_for_each_entry(net, &net_namespaces, all)
	{
		err = ops_init(net, ops);
		if (err)
			break;
	}
	if (err) {
		/* The namespaces before the failed one are torn down again. */
		list_for_each_entry_continue_reverse(net, &net_namespaces, all)
		{
			if (ops->pre_exit)
				ops->pre_exit(net);
			ops_exit(net, ops);
		}
		return err;
	}
	list_add_tail(&ops->list, before);
	return 0;
}

void unregister_ops(pernet_ops *ops) REQUIRES(pernet_lock)
{
	list_del(&ops->list);
	net_namespace *net;
	list_for_each_entry(net, &net_namespaces, all)
	{
		if (ops->pre_exit)
			ops->pre_exit(net);
	}
	list_for_each_entry(net, &net_namespaces, all)
	{
		ops_exit(net, ops);
	}
}

void net_namespace_free(net_namespace *net)
{
	dec_ucount(net->ucounts_ref, UCOUNT_NET_NAMESPACES);
	user_ns_put(net->user_ns);
	namespace_common_release(&net->ns);
	kfree(net->gen);
	kfree(net);
}

/* Peer ids: each namespace's table of the ids it gives others, under one lock. */
constinit DEFINE_SPINLOCK(peer_id_lock);

int find_peer_id(net_namespace *net, net_namespace *peer)
{
	int id = 0;
	for (void *p; (p = idr_get_next(&net->peer_ids, &id)); id++)
		if (p == peer)
			return id;
	return -1;
}

/* A namespace going away: no live namespace keeps an id for it. */
void forget_peer_ids(net_namespace *net) REQUIRES(pernet_lock)
{
	unsigned long flags = spin_lock_irqsave_flags(&peer_id_lock);
	for (list_head *p = net_namespaces.next; p != &net_namespaces; p = p->next) {
		net_namespace *other = list_entry(p, net_namespace, all);
		int id = find_peer_id(other, net);
		if (id >= 0)
			(void)idr_remove(&other->peer_ids, unsigned(id));
	}
	idr_destroy(&net->peer_ids);
	spin_unlock_irqrestore(&peer_id_lock, flags);
}

/* Stops every registration on a namespace whose last reference went, and frees it. */
void net_namespace_teardown(net_namespace *net)
{
	ns_tree_unlink(&net->ns);
	mutex_lock(&pernet_lock);
	list_del(&net->all);
	ops_exit_from(net, nullptr);
	forget_peer_ids(net);
	mutex_unlock(&pernet_lock);
	net_namespace_free(net);
}

void net_namespace_cleanup_work(work_item *)
{
	net_namespace_cleanup_queued();
}
} // namespace

extern "C" {

void net_namespace_boot_init(void)
{
	mutex_lock(&pernet_lock);
	track_initial();
	init_net.hash_mix = get_random_u32();
	mutex_unlock(&pernet_lock);
}

int register_pernet_subsys(pernet_ops *ops)
{
	mutex_lock(&pernet_lock);
	int err = register_ops(ops, first_device);
	mutex_unlock(&pernet_lock);
	return err;
}

void unregister_pernet_subsys(pernet_ops *ops)
{
	mutex_lock(&pernet_lock);
	unregister_ops(ops);
	mutex_unlock(&pernet_lock);
}

int register_pernet_device(pernet_ops *ops)
{
	mutex_lock(&pernet_lock);
	int err = register_ops(ops, &pernet_list);
	if (!err && first_device == &pernet_list)
		first_device = &ops->list;
	mutex_unlock(&pernet_lock);
	return err;
}

void unregister_pernet_device(pernet_ops *ops)
{
	mutex_lock(&pernet_lock);
	if (first_device == &ops->list)
		first_device = first_device->next;
	unregister_ops(ops);
	mutex_unlock(&pernet_lock);
}

net_namespace *net_namespace_copy(u64 flags, user_namespace *user_ns, net_namespace *old)
{
	if (!(flags & CL_NEWNET))
		return net_namespace_get(old);
	ucounts *uc = inc_ucount(user_ns, current_cred()->euid, UCOUNT_NET_NAMESPACES);
	if (!uc)
		return error_ptr<net_namespace>(-ENOSPC);
	auto *net = static_cast<net_namespace *>(kzalloc(sizeof(net_namespace), GFP_KERNEL));
	int err =
	    net ? namespace_common_setup(&net->ns, NS_KIND_NET, &net_ns_kind_ops, 0) : -ENOMEM;
	if (err) {
		kfree(net);
		dec_ucount(uc, UCOUNT_NET_NAMESPACES);
		return error_ptr<net_namespace>(err);
	}
	net->user_ns = user_ns_get(user_ns);
	net->ucounts_ref = uc;
	INIT_LIST_HEAD(&net->cleanup);
	INIT_LIST_HEAD(&net->all);
	INIT_LIST_HEAD(&net->dev_list);
	idr_init(&net->peer_ids);
	net->ifindex_next = 1;
	net->dev_base_seq = 1;
	net->hash_mix = get_random_u32();
	net->cookie = u64(atomic64_add_return(1, &cookie_source));
	net->core = init_net.core;
	net->core.header = nullptr;
	mutex_lock(&pernet_lock);
	track_initial();
	err = setup_net(net);
	if (!err)
		list_add_tail(&net->all, &net_namespaces);
	mutex_unlock(&pernet_lock);
	if (err) {
		net_namespace_free(net);
		return error_ptr<net_namespace>(err);
	}
	ns_tree_link(&net->ns);
	return net;
}

net_namespace *net_namespace_get(net_namespace *net)
{
	if (!is_initial(net))
		refcount_inc(&net->ns.ref_count);
	return net;
}

void net_namespace_put(net_namespace *net)
{
	if (is_initial(net) || !refcount_dec_and_test(&net->ns.ref_count))
		return;
	net_namespace_teardown(net);
}

void __put_net(net_namespace *net)
{
	unsigned long irq = arch_local_irq_save();
	list_add_tail(&net->cleanup, &net_cleanup_list);
	arch_local_irq_restore(irq);
	(void)schedule_work(&net_cleanup_work);
}

void net_namespace_cleanup_queued(void)
{
	for (;;) {
		unsigned long irq = arch_local_irq_save();
		net_namespace *net =
		    list_empty(&net_cleanup_list)
			? nullptr
			: list_entry(net_cleanup_list.next, net_namespace, cleanup);
		if (net)
			list_del_init(&net->cleanup);
		arch_local_irq_restore(irq);
		if (!net)
			return;
		net_namespace_teardown(net);
	}
}

void net_namespace_put_deferred(net_namespace *net)
{
	if (is_initial(net) || !refcount_dec_and_test(&net->ns.ref_count))
		return;
	__put_net(net);
}

net_namespace *net_namespace_get_live(net_namespace *net)
{
	if (is_initial(net))
		return net;
	return refcount_inc_not_zero(&net->ns.ref_count) ? net : nullptr;
}

net_namespace *task_net_namespace_get(task_struct *t)
{
	/* The set cannot be switched and freed while interrupts are off. */
	unsigned long irq = arch_local_irq_save();
	net_namespace *net = t->nsproxy ? net_namespace_get_live(t->nsproxy->net_ns) : nullptr;
	arch_local_irq_restore(irq);
	return net;
}

net_namespace *current_net_namespace(void)
{
	task_struct *t = get_current();
	return t->nsproxy ? t->nsproxy->net_ns : &init_net;
}

void net_namespace_for_each(bool (*fn)(net_namespace *net, bool last, void *arg), void *arg)
{
	mutex_lock(&pernet_lock);
	track_initial();
	net_namespace *net;
	list_for_each_entry(net, &net_namespaces, all)
	{
		if (!fn(net, list_is_last(&net->all, &net_namespaces), arg))
			break;
	}
	mutex_unlock(&pernet_lock);
}

u64 net_namespace_cookie(const net_namespace *net)
{
	return net->cookie;
}

int net_peer_id(net_namespace *net, net_namespace *peer)
{
	unsigned long flags = spin_lock_irqsave_flags(&peer_id_lock);
	int id = find_peer_id(net, peer);
	spin_unlock_irqrestore(&peer_id_lock, flags);
	return id;
}

int net_peer_id_assign(net_namespace *net, net_namespace *peer)
{
	unsigned long flags = spin_lock_irqsave_flags(&peer_id_lock);
	int id = find_peer_id(net, peer);
	if (id < 0) {
		u32 next = 0;
		id = idr_alloc_at(&net->peer_ids, peer, &next, 0x7fffffff, GFP_ATOMIC);
		if (!id)
			id = int(next);
	}
	spin_unlock_irqrestore(&peer_id_lock, flags);
	return id;
}

net_namespace *net_peer_by_id(net_namespace *net, int id)
{
	if (id < 0)
		return nullptr;
	unsigned long flags = spin_lock_irqsave_flags(&peer_id_lock);
	auto *peer = static_cast<net_namespace *>(idr_find(&net->peer_ids, unsigned(id)));
	spin_unlock_irqrestore(&peer_id_lock, flags);
	return peer;
}

bool net_peer_has_id(net_namespace *net, net_namespace *peer)
{
	return net_peer_id(net, peer) >= 0;
}

} // extern "C"
