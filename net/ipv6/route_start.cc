/*
 * IPv6 routing start-up: the entry cache, the per-namespace routing
 * state (the route operations, the two null entries, the main table and
 * its tree root, the settings, the counters), the device notifier that
 * binds the null entries to the loopback device, /proc/net/ipv6_route
 * and /proc/net/rt6_stats, and the chain that FIB notifier users follow.
 */
#include <norva/bug.h>
#include <norva/errno.h>
#include <norva/inet_frag.h>
#include <norva/init.h>
#include <norva/ip6_fib.h>
#include <norva/ip6_route.h>
#include <norva/jiffies.h>
#include <norva/printk.h>
#include <norva/kernel.h>
#include <norva/net_namespace.h>
#include <norva/net_sysctl.h>
#include <norva/netdevice.h>
#include <norva/nsproxy.h>
#include <norva/panic.h>
#include <norva/proc_fs.h>
#include <norva/route.h>
#include <norva/seq_file.h>
#include <norva/slab.h>
#include <norva/string.h>
#include <norva/sysctl.h>

#include "../ipv4/nexthop_internal.h"
#include "ip6_fib_internal.h"

namespace
{

unsigned rt6_net_id;
kmem_cache *ip6_dst_cache;

constexpr dst_operations rt6_ops_template = {
    .family = 10,
    .gc_thresh = 1024,
    .gc = rt6_dst_gc,
    .check = rt6_dst_check,
    .default_advmss = rt6_default_advmss,
    .mtu = rt6_dst_mtu,
    .cow_metrics = dst_metrics_copy_on_write,
    .destroy = rt6_dst_destroy,
    .ifdown = rt6_dst_ifdown,
    .negative_advice = rt6_negative_advice,
    .link_failure = rt6_link_failure,
    .update_pmtu = rt6_update_pmtu_op,
    .redirect = rt6_redirect_op,
    .local_out = nullptr,
    .neigh_lookup = rt6_neigh_lookup_op,
    .confirm_neigh = rt6_confirm_neigh,
    .kmem_cachep = nullptr,
    .entries = {},
};

void gc_timer_fire(timer_list *t)
{
	rt6_net_state *rs = record_of(t, rt6_net_state, gc_timer);
	fib6_gc_run(0, rs->net, true);
}

static_assert(HZ == 1000, "the millisecond setting shares the jiffies storage");

/* "flush": writing a delay runs a collection (forced with a positive one); reading fails. */
int flush_handler(const sysctl_table_entry *e, int write, char *buf, size_t *lenp, s64 *ppos)
{
	if (!write)
		return -EINVAL;
	TRY(proc_dointvec(e, write, buf, lenp, ppos));
	auto *rs = record_of(static_cast<int *>(e->data), rt6_net_state, settings.flush_delay);
	int delay = rs->settings.flush_delay;
	fib6_gc_run(delay > 0 ? unsigned(delay) : 0, rs->net, delay > 0);
	return 0;
}

constexpr int RT6_SETTINGS = 11;

/* "skip_notify_on_dev_down": one byte that takes 0 or 1. */
constexpr unsigned flag_off = 0, flag_on = 1;

/* The settings; data are offsets into the namespace's state until a copy is made. */
const sysctl_table_entry rt6_settings_template[RT6_SETTINGS] = {
    {"max_size", nullptr, sizeof(int), 0644, proc_dointvec, nullptr, nullptr, nullptr},
    {"gc_thresh", nullptr, sizeof(int), 0644, proc_dointvec, nullptr, nullptr, nullptr},
    {"flush", nullptr, sizeof(int), 0200, flush_handler, nullptr, nullptr, nullptr},
    {"gc_min_interval", nullptr, sizeof(int), 0644, ipfrag_time_handler, nullptr, nullptr, nullptr},
    {"gc_timeout", nullptr, sizeof(int), 0644, ipfrag_time_handler, nullptr, nullptr, nullptr},
    {"gc_interval", nullptr, sizeof(int), 0644, ipfrag_time_handler, nullptr, nullptr, nullptr},
    {"gc_elasticity", nullptr, sizeof(int), 0644, proc_dointvec, nullptr, nullptr, nullptr},
    {"mtu_expires", nullptr, sizeof(int), 0644, ipfrag_time_handler, nullptr, nullptr, nullptr},
    {"min_adv_mss", nullptr, sizeof(int), 0644, proc_dointvec, nullptr, nullptr, nullptr},
    {"gc_min_interval_ms", nullptr, sizeof(int), 0644, proc_dointvec, nullptr, nullptr, nullptr},
    {"skip_notify_on_dev_down", nullptr, 1, 0644, proc_dou8vec_minmax, nullptr,
     const_cast<unsigned *>(&flag_off), const_cast<unsigned *>(&flag_on)},
};

void set_loopback(rt6_net_state *rs, net_device *dev)
{
	/* The null entries point at the device without holding it: they live as long as
	 * the namespace, and the device goes first. */
	rs->null_info->leg[0].dev = dev;
	rs->null_info->leg[0].oif = dev->ifindex;
	rs->null_route->d.dev = dev;
	ipv6_dev_state *old = rs->null_route->idev;
	rs->null_route->idev = rt6_idev_get(dev);
	ipv6_dev_state_put(old);
}

int rt6_net_init(net_namespace *net)
{
	rt6_net_state *rs = rt6_net(net);
	rs->net = net;
	rs->ops = rt6_ops_template;
	rs->ops.kmem_cachep = ip6_dst_cache;
	atomic_set(&rs->ops.entries, 0);
	rs->settings = {.max_size = 2147483647,
			.flush_delay = 0,
			.gc_min_interval = HZ / 2,
			.gc_timeout = 60 * HZ,
			.gc_interval = 30 * HZ,
			.gc_elasticity = 9,
			.mtu_expires = 600 * HZ,
			.min_adv_mss = 1220,
			.skip_notify_on_dev_down = 0,
			.multipath_hash_policy = 0,
			.multipath_hash_fields = 7,
			.forwarding = 0};
	atomic_set(&rs->gc_expire, 30 * HZ);
	INIT_LIST_HEAD(&rs->walkers);
	spin_lock_init(&rs->walker_lock);
	INIT_LIST_HEAD(&rs->table_hash);
	timer_setup(&rs->gc_timer, gc_timer_fire, 0);

	rs->null_info = fib6_route_info_alloc(GFP_KERNEL, true);
	rs->null_route = static_cast<ipv6_route *>(kzalloc(sizeof(ipv6_route), GFP_KERNEL));
	rs->stats = static_cast<fib6_stats *>(kzalloc(sizeof(fib6_stats), GFP_KERNEL));
	rs->main_table = static_cast<fib6_table *>(kzalloc(sizeof(fib6_table), GFP_KERNEL));
	rs->peers = static_cast<inet_peer_base *>(kzalloc(sizeof(inet_peer_base), GFP_KERNEL));
	if (!rs->null_info || !rs->null_route || !rs->stats || !rs->main_table || !rs->peers) {
		kfree(rs->null_info);
		kfree(rs->null_route);
		kfree(rs->stats);
		kfree(rs->main_table);
		kfree(rs->peers);
		return -ENOMEM;
	}
	fib6_route_info *ni = rs->null_info;
	ni->flags = RTF_REJECT | RTF_NONEXTHOP;
	ni->protocol = RTPROT_KERNEL;
	ni->metric = 0xffffffffu;
	ni->type = RTN_UNREACHABLE;
	ni->leg[0].family = 10;
	ni->leg[0].weight = 1;

	ipv6_route *nr = rs->null_route;
	dst_init_entry(&nr->d, &rs->ops, nullptr, DST_OBSOLETE_FORCE_CHK, DST_NOCOUNT);
	nr->d.use = 1;
	nr->d.error = -ENETUNREACH;
	nr->d.input = rt6_discard_in;
	nr->d.output = rt6_discard_out;
	nr->flags = RTF_REJECT | RTF_NONEXTHOP;

	fib6_table *t = rs->main_table;
	t->id = RT_TABLE_MAIN;
	spin_lock_init(&t->lock);
	t->root.flags = FN_TOP_ROOT | FN_ROOT | FN_HAS_ROUTES;
	fib6_route_info_hold(ni);
	t->root.leaf = ni;
	inet_peer_base_setup(rs->peers);
	t->peers = rs->peers;
	INIT_LIST_HEAD(&t->gc_list);
	list_add_tail(&t->hash_link, &rs->table_hash);

	if (net->loopback_dev)
		set_loopback(rs, net->loopback_dev);
	/* The settings directory stands in for the IPv6 settings set-up that will own it. */
	if (net->sysctls_ready) {
		rs->settings_table = rt6_sysctl_table_dup(net);
		if (rs->settings_table)
			rs->settings_reg =
			    net_sysctl_register(net, "net/ipv6/route", rs->settings_table,
						size_t(rt6_sysctl_table_len(net)));
	}
	return 0;
}

void rt6_net_exit(net_namespace *net)
{
	rt6_net_state *rs = rt6_net(net);
	if (rs->settings_reg)
		net_sysctl_unregister(rs->settings_reg);
	kfree(rs->settings_table);
	(void)timer_delete_sync(&rs->gc_timer);
	fib6_table *t = rs->main_table;
	list_del_init(&t->hash_link);
	inet_peer_tree_invalidate(rs->peers);
	kfree(rs->peers);
	rs->null_info->leg[0].dev = nullptr;
	ipv6_dev_state_put(rs->null_route->idev);
	rs->null_route->idev = nullptr;
	t->root.leaf = nullptr;
	fib6_route_info_put(rs->null_info); /* the root's */
	fib6_route_info_put(rs->null_info);
	kfree(t);
	kfree(rs->stats);
	kfree(rs->null_route);
}

pernet_ops rt6_pernet_ops = {
    .list = LIST_HEAD_INIT(rt6_pernet_ops.list),
    .init = rt6_net_init,
    .pre_exit = nullptr,
    .exit = rt6_net_exit,
    .id = &rt6_net_id,
    .size = sizeof(rt6_net_state),
};

/* /proc/net/ipv6_route: every route in walk order (post-order over nodes, list order within
 * one), read through a walker that stays registered while a read runs, so that tree changes
 * between two lines move it rather than leave it on a freed node. */
struct route_seq_state {
	net_namespace *net; /* first: the proc layer's */
	fib6_walker w;
	u64 skip; /* routes still to pass over before the first line of this read */
	fib6_table *table;
	int root_serial;
};

/* The walker's visitor: stops at the route that is the next line, counting down skip. */
int route_seq_yield(fib6_walker *w)
{
	auto *it = static_cast<route_seq_state *>(w->args);
	while (it->skip) {
		w->leaf = w->leaf->next;
		it->skip--;
		if (!w->leaf)
			return 0; /* the node's list ended first: on to the next node */
	}
	return 1;
}

void route_seq_walk_prepare(route_seq_state *it)
{
	fib6_walker *w = &it->w;
	*w = {};
	INIT_LIST_HEAD(&w->link);
	w->root = w->node = &it->table->root;
	w->state = WALK_LEFT;
	w->visit = route_seq_yield;
	w->args = it;
	it->root_serial = load_once(it->table->root.serial);
	fib6_walker_register(it->net, w);
}

fib6_table *route_seq_next_table(route_seq_state *it)
{
	list_head *next = it->table->hash_link.next;
	if (next == &rt6_net(it->net)->table_hash)
		return nullptr;
	return record_of(next, fib6_table, hash_link);
}

/* Continues the walk to the next route with a line, across tables; none at the end. */
fib6_route_info *route_seq_walk_on(route_seq_state *it)
{
	for (;;) {
		fib6_table *t = it->table;
		fib6_walker *w = &it->w;
		int serial = load_once(t->root.serial);
		if (serial != it->root_serial) {
			/* The tree changed under the walk: start again, passing over what was seen.
			 */
			it->root_serial = serial;
			w->state = WALK_LEFT;
			w->node = w->root;
			w->skip = w->count;
		}
		spin_lock_bh(&t->lock);
		int res = fib6_walk_step(w);
		spin_unlock_bh(&t->lock);
		if (res > 0)
			return w->leaf;
		fib6_walker_unregister(it->net, w);
		it->table = res < 0 ? nullptr : route_seq_next_table(it);
		if (!it->table)
			return nullptr;
		route_seq_walk_prepare(it);
	}
}

void *route_seq_start(seq_file *m, loff_t *pos)
{
	rcu_read_lock();
	auto *it = static_cast<route_seq_state *>(m->private_data);
	rt6_net_state *rs = rt6_net(it->net);
	it->table = list_empty(&rs->table_hash)
			? nullptr
			: record_of(rs->table_hash.next, fib6_table, hash_link);
	if (!it->table)
		return nullptr;
	it->skip = u64(*pos);
	route_seq_walk_prepare(it);
	return route_seq_walk_on(it);
}

void *route_seq_next(seq_file *m, void *v, loff_t *pos)
{
	auto *it = static_cast<route_seq_state *>(m->private_data);
	++*pos;
	fib6_route_info *next = v ? load_once(static_cast<fib6_route_info *>(v)->next) : nullptr;
	if (next)
		return next;
	return it->table ? route_seq_walk_on(it) : nullptr;
}

void route_seq_stop(seq_file *m, void *)
{
	auto *it = static_cast<route_seq_state *>(m->private_data);
	if (it->table && !list_empty(&it->w.link))
		fib6_walker_unregister(it->net, &it->w);
	it->table = nullptr;
	rcu_read_unlock();
}

void put_hex_addr(char *out, const in6_addr *a)
{
	static const char digits[] = "0123456789abcdef";
	for (int i = 0; i < 16; i++) {
		out[2 * i] = digits[a->s6_addr[i] >> 4];
		out[2 * i + 1] = digits[a->s6_addr[i] & 0xf];
	}
	out[32] = 0;
}

int route_seq_show(seq_file *m, void *v)
{
	auto *r = static_cast<fib6_route_info *>(v);
	char dst_hex[33], gw_hex[33];
	static constexpr in6_addr zero = {};
	put_hex_addr(dst_hex, &r->dst.addr);
	/* A route over a nexthop object shows the object's first leg. */
	const fib6_nexthop_leg *leg = nullptr;
	if (r->nh)
		(void)for_each_object_leg(r->nh, [&](fib6_nexthop_leg *l) {
			leg = l;
			return 1;
		});
	else
		leg = &r->leg[0];
	put_hex_addr(gw_hex, leg && leg->gw_family ? &leg->gw : &zero);
	u32 flags = r->flags | (leg && leg->gw_family ? RTF_GATEWAY : 0);
	const char *dev = leg && leg->dev ? leg->dev->name : "";
	if (r->nh && !leg && r->nh->dev)
		dev = r->nh->dev->name;
	seq_printf(m, "%s %02x 00000000000000000000000000000000 00 %s %08x %08x %08x %08x %8s\n",
		   dst_hex, r->dst.plen, gw_hex, r->metric, refcount_read(&r->refcount), 0u, flags,
		   dev);
	/* The walker moves on from this node when the node's list is done. */
	static_cast<route_seq_state *>(m->private_data)->w.leaf = nullptr;
	return 0;
}

int stats_show(seq_file *m, void *)
{
	net_namespace *net = static_cast<net_namespace *>(m->private_data);
	rt6_net_state *rs = rt6_net(net);
	const fib6_stats *s = rs->stats;
	seq_printf(m, "%04x %04x %04x %04x %04x %04x %04x\n", s->fib_nodes, s->fib_route_nodes,
		   u32(atomic_read(&s->fib_rt_alloc)), s->fib_rt_entries, s->fib_rt_cache,
		   u32(atomic_read(&rs->ops.entries)), s->fib_discarded_routes);
	return 0;
}

int rt6_proc_init(net_namespace *net)
{
	if (!net->proc_net)
		return 0;
	if (!proc_create_net_data("ipv6_route", 0444, net->proc_net, &rt6_route_seq_ops,
				  sizeof(route_seq_state), nullptr))
		return -ENOMEM;
	if (!proc_net_create_single_show("rt6_stats", 0444, net->proc_net, stats_show, net)) {
		(void)remove_proc_entry("ipv6_route", net->proc_net);
		return -ENOMEM;
	}
	return 0;
}

void rt6_proc_exit(net_namespace *net)
{
	if (!net->proc_net)
		return;
	(void)remove_proc_entry("rt6_stats", net->proc_net);
	(void)remove_proc_entry("ipv6_route", net->proc_net);
}

pernet_ops rt6_proc_pernet_ops = {
    .list = LIST_HEAD_INIT(rt6_proc_pernet_ops.list),
    .init = rt6_proc_init,
    .pre_exit = nullptr,
    .exit = rt6_proc_exit,
    .id = nullptr,
    .size = 0,
};

int rt6_netdev_event_fn(notifier_entry *, unsigned long event, void *arg)
{
	net_device *dev = netdev_notifier_info_to_dev(arg);
	net_namespace *net = dev_net(dev);
	rt6_net_state *rs = rt6_net(net);
	if (event == NETDEV_UNREGISTER)
		rt6_device_disable(dev, event); /* no route may keep a going device */
	if (!(dev->flags & IFF_LOOPBACK))
		return NOTIFIER_OK;
	if (event == NETDEV_REGISTER) {
		set_loopback(rs, dev);
	} else if (event == NETDEV_UNREGISTER && dev->reg_state != 3) {
		ipv6_dev_state_put(rs->null_route->idev);
		rs->null_route->idev = nullptr;
	}
	return NOTIFIER_OK;
}

notifier_entry rt6_netdev_notifier = {
    .callback = rt6_netdev_event_fn, .next = nullptr, .priority = -10};

bool started;

} // namespace

extern "C" {

constinit const seq_iterator_ops rt6_route_seq_ops = {
    .start = route_seq_start,
    .stop = route_seq_stop,
    .next = route_seq_next,
    .show = route_seq_show,
};

u32 rt6_route_seq_state_size(void)
{
	return sizeof(route_seq_state);
}

rt6_net_state *rt6_net(const net_namespace *net)
{
	return static_cast<rt6_net_state *>(net_generic(net, rt6_net_id));
}

void fib6_notify_chain(net_namespace *net, fib6_event event, fib6_route_info *r, u32 siblings)
{
	rt6_net_state *rs = rt6_net(net);
	if (!rs->fib_chain.head)
		return;
	if (r->table)
		r->table->change_seq++;
	fib6_notifier_info info = {
	    .family = 10, .event = event, .route = r, .sibling_count = siblings};
	(void)raw_notifier_chain_invoke(&rs->fib_chain, static_cast<unsigned long>(event), &info);
}

sysctl_table_entry *rt6_sysctl_table_dup(net_namespace *net)
{
	auto *t =
	    static_cast<sysctl_table_entry *>(kmalloc(sizeof(rt6_settings_template), GFP_KERNEL));
	if (!t)
		return nullptr;
	memcpy(t, rt6_settings_template, sizeof(rt6_settings_template));
	rt6_net_state *rs = rt6_net(net);
	rt6_settings &v = rs->settings;
	void *data[RT6_SETTINGS] = {&v.max_size,
				    &rs->ops.gc_thresh,
				    &v.flush_delay,
				    &v.gc_min_interval,
				    &v.gc_timeout,
				    &v.gc_interval,
				    &v.gc_elasticity,
				    &v.mtu_expires,
				    &v.min_adv_mss,
				    &v.gc_min_interval,
				    &v.skip_notify_on_dev_down};
	for (int i = 0; i < RT6_SETTINGS; i++)
		t[i].data = data[i];
	return t;
}

int fib6_notifier_register(net_namespace *net, notifier_entry *nb)
{
	rt6_net_state *rs = rt6_net(net);
	TRY(raw_notifier_chain_add(&rs->fib_chain, nb));
	/* The current routes: each node's first route, a multipath one with its siblings. */
	struct dump_args {
		notifier_entry *nb;
		fib6_route_info *null_info;
	} args = {nb, rs->null_info};
	fib6_table *t;
	list_for_each_entry(t, &rs->table_hash, hash_link)
	{
		fib6_walker w = {};
		INIT_LIST_HEAD(&w.link);
		w.root = &t->root;
		w.args = &args;
		w.visit = [](fib6_walker *wk) {
			auto *a = static_cast<dump_args *>(wk->args);
			fib6_route_info *r = wk->leaf;
			wk->leaf = nullptr;
			if (r == a->null_info)
				return 0;
			fib6_notifier_info info = {.family = 10,
						   .event = fib6_event::entry_replace,
						   .route = r,
						   .sibling_count = r->sibling_count};
			int res = notifier_to_errno(a->nb->callback(
			    a->nb, static_cast<unsigned long>(fib6_event::entry_replace), &info));
			return res > 0 ? -EINVAL : res;
		};
		spin_lock_bh(&t->lock);
		int err = fib6_walk_start(net, &w);
		spin_unlock_bh(&t->lock);
		if (err < 0) {
			(void)raw_notifier_chain_remove(&rs->fib_chain, nb);
			return err;
		}
	}
	return 0;
}

void fib6_notifier_unregister(net_namespace *net, notifier_entry *nb)
{
	(void)raw_notifier_chain_remove(&rt6_net(net)->fib_chain, nb);
}

int rt6_sysctl_table_len(net_namespace *net)
{
	return net->user_ns == init_net.user_ns ? 11 : 1;
}

void rt6_init_special_entries(void)
{
	if (init_net.loopback_dev)
		set_loopback(rt6_net(&init_net), init_net.loopback_dev);
}

int rt6_caches_start(void)
{
	if (ip6_dst_cache)
		return 0;
	cache_create_args args = {};
	args.align = 32;
	ip6_dst_cache = __kmem_cache_create_args("ip6_dst_cache", sizeof(ipv6_route), &args, 0);
	if (!ip6_dst_cache)
		return -ENOMEM;
	int err = fib6_node_cache_setup();
	if (err) {
		kmem_cache_destroy(ip6_dst_cache);
		ip6_dst_cache = nullptr;
	}
	return err;
}

void rt6_caches_stop(void)
{
	fib6_node_cache_teardown();
	kmem_cache_destroy(ip6_dst_cache);
	ip6_dst_cache = nullptr;
}

int rt6_start(void)
{
	if (started)
		return 0;
	TRY(rt6_caches_start());
	int err = register_pernet_subsys(&rt6_pernet_ops);
	if (err)
		return err;
	err = register_pernet_subsys(&rt6_proc_pernet_ops);
	if (err)
		goto out_state;
	err = register_netdevice_notifier(&rt6_netdev_notifier);
	if (err)
		goto out_proc;
	err = rt6_msg_setup();
	if (err)
		goto out_notifier;
	started = true;
	return 0;
out_notifier:
	(void)unregister_netdevice_notifier(&rt6_netdev_notifier);
out_proc:
	unregister_pernet_subsys(&rt6_proc_pernet_ops);
out_state:
	unregister_pernet_subsys(&rt6_pernet_ops);
	return err;
}

void rt6_stop(void)
{
	if (!started)
		return;
	rt6_msg_teardown();
	(void)unregister_netdevice_notifier(&rt6_netdev_notifier);
	unregister_pernet_subsys(&rt6_proc_pernet_ops);
	unregister_pernet_subsys(&rt6_pernet_ops);
	started = false;
}

} // extern "C"
