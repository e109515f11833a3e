/*
 * The IPv4 state of network devices and their interface addresses: the
 * state made when a device registers, the addresses with their primary
 * and secondary order and the promotion of a secondary when its primary
 * goes, lifetimes, the per-namespace table by local address, source
 * selection, the address chain the forwarding base listens on, and
 * 127.0.0.1/8 on a loopback device that comes up.
 */
#include <norva/errno.h>
#include <norva/fib.h>
#include <norva/inetdevice.h>
#include <norva/init.h>
#include <norva/jiffies.h>
#include <norva/netlink.h>
#include <norva/kernel.h>
#include <norva/net.h>
#include <norva/net_namespace.h>
#include <norva/panic.h>
#include <norva/netdevice.h>
#include <norva/notifier.h>
#include <norva/printk.h>
#include <norva/route.h>
#include <norva/rtnetlink.h>
#include <norva/slab.h>
#include <norva/sprintf.h>
#include <norva/string.h>
#include <norva/timer.h>
#include <norva/workqueue.h>

#include "devinet_internal.h"
#include "ipv4_internal.h"

namespace
{

unsigned devinet_net_id;
notifier_chain_blocking devinet_addr_chain = NOTIFIER_CHAIN_BLOCKING_INIT(devinet_addr_chain);

// Turns an errno into a notifier result that also stops the chain: -12 becomes 1 + 12 = 13 with
// the stop flag added. Zero lets the chain run on.
int errno_to_notifier(int err)
{
	return err ? NOTIFIER_STOP_FLAG | (1 - err) : NOTIFIER_DONE;
}

// The shift keeps the top 8 bits of the 32-bit product, so the result is 0 to 255 and fits the 256
// buckets of addr_table. Mixing in the namespace varies the bucket of an address between
// namespaces.
unsigned addr_hash(const net_namespace *net, be32 local)
{
	return ((be32_to_cpu(local) ^ net_hash_mix(net)) * 0x61C88647u) >> 24;
}

void table_link(ipv4_ifaddr *ifa)
{
	ipv4_ifaddr **head = &devinet_net(dev_net(ifa->state->dev))
				  ->addr_table[addr_hash(dev_net(ifa->state->dev), ifa->local)];
	ifa->table_next = *head;
	// table_back holds the address of the pointer that leads to this entry, either the bucket head
	// or the table_next before it, so table_unlink needs neither the hash nor a walk. Null means
	// not linked.
	ifa->table_back = head;
	if (*head)
		(*head)->table_back = &ifa->table_next;
	*head = ifa;
}

void table_unlink(ipv4_ifaddr *ifa)
{
	if (!ifa->table_back)
		return;
	*ifa->table_back = ifa->table_next;
	if (ifa->table_next)
		ifa->table_next->table_back = ifa->table_back;
	ifa->table_next = nullptr;
	ifa->table_back = nullptr;
}

bool same_subnet(const ipv4_ifaddr *a, const ipv4_ifaddr *b)
{
	return a->mask == b->mask && inet_ifa_match(a->address, b);
}

void state_free_now(rcu_callback *head)
{
	kfree(record_of(head, ipv4_dev_state, rcu));
}

// Runs after the grace period. The reference that devinet_ifaddr_alloc took on the state is
// dropped here and not at unlink time, so a reader still holding the address can follow
// ifa->state.
void ifaddr_free_now(rcu_callback *head)
{
	ipv4_ifaddr *ifa = record_of(head, ipv4_ifaddr, rcu);
	devinet_state_put(ifa->state);
	kfree(ifa);
}

void address_event(unsigned long event, ipv4_ifaddr *ifa, const netlink_msg_header *h, u32 portid)
{
	devinet_notify_addr(event == NETDEV_ADDR_UP ? RTM_NEWADDR : RTM_DELADDR, ifa, h, portid);
	(void)blocking_notifier_call_chain(&devinet_addr_chain, event, ifa);
}

/* Unlinks *link (which is ifa) from the device list. */
void list_unlink(ipv4_ifaddr **link)
{
	*link = (*link)->next;
}

int state_create(net_device *dev)
{
	ASSERT_RTNL();
	auto *st = static_cast<ipv4_dev_state *>(kzalloc(sizeof(ipv4_dev_state), GFP_KERNEL));
	if (!st)
		return -ENOMEM;
	devinet_net_state *ns = devinet_net(dev_net(dev));
	// Just values and marks are copied; header and owner_table stay null from kzalloc, so this
	// block never refers to the table of "default". A copied mark counts as set here: if rp_filter
	// was written on "default" before, a later write there skips this device.
	memcpy(st->conf.data, ns->conf_default.data, sizeof(st->conf.data));
	st->conf.changed = ns->conf_default.changed;
	st->dev = dev;
	dev_hold(dev);
	refcount_set(&st->refs, 1);
	igmp_device_init(st);
	int err = devinet_conf_register(dev, st);
	if (err) {
		// Without the dead mark devinet_state_put would report the state as alive and leave its
		// memory allocated.
		st->dead = 1;
		devinet_state_put(st);
		return err;
	}
	// A state rebuilt after an MTU change can belong to a device that is already up, so it cannot
	// wait for NETDEV_UP.
	if (dev->flags & IFF_UP)
		igmp_device_up(st);
	rcu_assign_pointer(dev->ip_state, st);
	return 0;
}

void state_destroy(ipv4_dev_state *st)
{
	ASSERT_RTNL();
	net_device *dev = st->dev;
	// Set before the loop because devinet_ifaddr_remove tests it: a dead state neither promotes a
	// secondary nor takes secondaries along, so one pass removes just the head of the list.
	st->dead = 1;
	igmp_device_destroy(st);
	rcu_assign_pointer(dev->ip_state, static_cast<ipv4_dev_state *>(nullptr));
	while (st->addrs) {
		ipv4_ifaddr *ifa = st->addrs;
		devinet_ifaddr_remove(st, &st->addrs, false, nullptr, 0);
		devinet_ifaddr_free(ifa);
	}
	devinet_conf_unregister(st);
	devinet_state_put(st);
}

/* 127.0.0.1/8 of host scope on a loopback device that comes up. */
void loopback_address(ipv4_dev_state *st)
{
	ipv4_ifaddr *ifa = devinet_ifaddr_alloc(st);
	if (!ifa)
		return;
	ifa->local = ifa->address = cpu_to_be32(0x7f000001);
	ifa->prefixlen = 8;
	ifa->mask = inet_make_mask(8);
	ifa->scope = RT_SCOPE_HOST;
	(void)strscpy(ifa->label, st->dev->name, sizeof(ifa->label));
	devinet_set_lifetime(ifa, INFINITY_LIFE_TIME, INFINITY_LIFE_TIME);
	// Marks the settings as set, so a write to "default" is no longer carried to this device.
	// Forwarding written to "all" still reaches it, as forwarding_write does not test the marks.
	st->conf.changed = ~0ull;
	(void)devinet_ifaddr_add_simple(ifa);
}

// The state follows the MTU as well as registration: a change from 1500 to 60 destroys it with its
// addresses, and a change back to 1500 builds a new one from the current defaults, without the old
// addresses.
int device_event(notifier_entry *, unsigned long event, void *info)
{
	net_device *dev = netdev_notifier_info_to_dev(info);
	ipv4_dev_state *st = devinet_state_of(dev);
	if (!st) {
		if (event == NETDEV_REGISTER) {
			int err = state_create(dev);
			if (err)
				return errno_to_notifier(err);
			if (dev->flags & IFF_LOOPBACK) {
				st = devinet_state_of(dev);
				st->conf.data[IPV4_CONF_NOXFRM - 1] = 1;
				st->conf.data[IPV4_CONF_NOPOLICY - 1] = 1;
				st->conf.changed |= 1ull << (IPV4_CONF_NOXFRM - 1) |
						    1ull << (IPV4_CONF_NOPOLICY - 1);
			}
		} else if (event == NETDEV_CHANGEMTU && dev->mtu >= 68) {
			return errno_to_notifier(state_create(dev));
		}
		return NOTIFIER_DONE;
	}
	switch (event) {
	case NETDEV_REGISTER:
		rcu_assign_pointer(dev->ip_state, static_cast<ipv4_dev_state *>(nullptr));
		break;
	case NETDEV_UP:
		if (dev->mtu < 68)
			break;
		if (dev->flags & IFF_LOOPBACK)
			loopback_address(st);
		igmp_device_up(st);
		break;
	case NETDEV_DOWN:
		igmp_device_down(st);
		break;
	case NETDEV_PRE_TYPE_CHANGE:
		igmp_device_unmap(st);
		break;
	case NETDEV_POST_TYPE_CHANGE:
		igmp_device_remap(st);
		break;
	case NETDEV_CHANGEMTU:
		if (dev->mtu < 68)
			state_destroy(st);
		break;
	case NETDEV_UNREGISTER:
		state_destroy(st);
		break;
	case NETDEV_CHANGENAME:
		devinet_relabel(st);
		devinet_conf_rename(st);
		break;
	default:
		break;
	}
	return NOTIFIER_DONE;
}

notifier_entry devinet_dev_notifier = {device_event, nullptr, 0};

/* Whether an address with a finite lifetime needs a change now; next is moved to its next
 * event. */
bool lifetime_due(const ipv4_ifaddr *ifa, unsigned long now, unsigned long *next)
{
	if (ifa->flags & IFA_F_PERMANENT)
		return false;
	// The 20 added ticks let a run that comes slightly early count as on time: at 1000 ticks a
	// second, 9985 ticks give 10005 / 1000 = 10 seconds, not 9.
	u32 age = u32((now - ifa->updated + 20) / 1000);
	if (ifa->valid_lft != INFINITY_LIFE_TIME && age >= ifa->valid_lft)
		return true;
	if (ifa->preferred_lft == INFINITY_LIFE_TIME)
		return false;
	if (age >= ifa->preferred_lft) {
		unsigned long end = ifa->updated + ifa->valid_lft * 1000ul;
		if (long(end - *next) < 0)
			*next = end;
		return !(ifa->flags & IFA_F_DEPRECATED);
	}
	unsigned long end = ifa->updated + ifa->preferred_lft * 1000ul;
	if (long(end - *next) < 0)
		*next = end;
	return false;
}

// Handles a bucket in two steps: a walk under RCU finds out whether something is due, and a second
// walk makes the changes under RTNL, taken just for such buckets. RTNL can sleep, so it cannot be
// taken inside the RCU section.
void lifetime_worker(work_item *work)
{
	devinet_net_state *ns = record_of(work, devinet_net_state, lifetime_work.work);
	unsigned long now = jiffies, next = round_jiffies_up(now + 120000);
	bool finite = false;
	for (unsigned b = 0; b < 256; b++) {
		bool change = false;
		rcu_read_lock();
		for (ipv4_ifaddr *ifa = ns->addr_table[b]; ifa; ifa = ifa->table_next) {
			finite |= !(ifa->flags & IFA_F_PERMANENT);
			change |= lifetime_due(ifa, now, &next);
		}
		rcu_read_unlock();
		if (!change)
			continue;
		rtnl_lock();
		for (ipv4_ifaddr *ifa = ns->addr_table[b], *after; ifa; ifa = after) {
			after = ifa->table_next;
			if (ifa->flags & IFA_F_PERMANENT)
				continue;
			u32 age = u32((now - ifa->updated + 20) / 1000);
			if (ifa->valid_lft != INFINITY_LIFE_TIME && age >= ifa->valid_lft) {
				ipv4_dev_state *st = ifa->state;
				ipv4_ifaddr **link = &st->addrs;
				while (*link && *link != ifa)
					link = &(*link)->next;
				if (*link)
					devinet_ifaddr_remove(st, link, true, nullptr, 0);
			} else if (ifa->preferred_lft != INFINITY_LIFE_TIME &&
				   age >= ifa->preferred_lft && !(ifa->flags & IFA_F_DEPRECATED)) {
				ifa->flags |= IFA_F_DEPRECATED;
				devinet_notify_addr(RTM_NEWADDR, ifa, nullptr, 0);
			}
		}
		rtnl_unlock();
	}
	/* Permanent addresses need no worker: it sleeps until a finite lifetime is set. */
	if (!finite)
		return;
	unsigned long up = round_jiffies_up(next);
	// Uses the rounded time if it is less than 250 ticks late: next = 10800 rounds up to 11000,
	// which is taken, while next = 10100 would be 900 late and is kept. The check below leaves at
	// least 1000 ticks before the next run.
	unsigned long when = long(up - (next + 250)) < 0 ? up : next;
	if (long(when - (now + 1000)) < 0)
		when = now + 1000;
	(void)queue_delayed_work(system_power_efficient_wq, &ns->lifetime_work, when - now);
}

int devinet_net_init(net_namespace *net)
{
	devinet_net_state *ns = devinet_net(net);
	ns->net = net;
	delayed_work_init(&ns->lifetime_work, lifetime_worker);
	devinet_conf_defaults(&ns->conf_all, false);
	devinet_conf_defaults(&ns->conf_default, true);
	return devinet_conf_net_init(net);
}

void devinet_net_exit(net_namespace *net)
{
	(void)cancel_delayed_work_sync(&devinet_net(net)->lifetime_work);
	devinet_conf_net_exit(net);
}

pernet_ops devinet_pernet_ops = {
    .list = LIST_HEAD_INIT(devinet_pernet_ops.list),
    .init = devinet_net_init,
    .pre_exit = nullptr,
    .exit = devinet_net_exit,
    .id = &devinet_net_id,
    .size = sizeof(devinet_net_state),
};

} // namespace

// A delay of 0 pulls an already queued run forward, so the worker sees the new lifetime and works
// out its next wakeup again.
void devinet_lifetime_kick(net_namespace *net)
{
	devinet_net_state *ns = devinet_net(net);
	(void)mod_delayed_work_on(WORK_CPU_UNBOUND, system_power_efficient_wq, &ns->lifetime_work,
				  0);
}

devinet_net_state *devinet_net(const net_namespace *net)
{
	return static_cast<devinet_net_state *>(net_generic(net, devinet_net_id));
}

// The zeroed memory matters: a null table_back means not linked, and created == 0 makes
// devinet_set_lifetime stamp the creation time. The address holds a reference on the state until
// it is freed.
ipv4_ifaddr *devinet_ifaddr_alloc(ipv4_dev_state *st)
{
	auto *ifa = static_cast<ipv4_ifaddr *>(kzalloc(sizeof(ipv4_ifaddr), GFP_KERNEL));
	if (!ifa)
		return nullptr;
	refcount_inc(&st->refs);
	ifa->state = st;
	return ifa;
}

void devinet_ifaddr_free(ipv4_ifaddr *ifa)
{
	call_rcu(&ifa->rcu, ifaddr_free_now);
}

void devinet_state_put(ipv4_dev_state *st)
{
	if (!refcount_dec_and_test(&st->refs))
		return;
	WARN_ON(st->addrs);
	dev_put(st->dev);
	if (!st->dead) {
		_printk(KERN_ERR "Freeing alive in_device %p\n", st);
		return;
	}
	call_rcu(&st->rcu, state_free_now);
}

// Takes over ifa whatever the result: both error paths free it, so the caller must not touch it
// after an error. Whether the address is secondary is decided here from the list, not by the flag
// the caller passed.
int devinet_ifaddr_add(ipv4_ifaddr *ifa, const netlink_msg_header *h, u32 portid,
		       netlink_extack_record *ack)
{
	ASSERT_RTNL();
	ipv4_dev_state *st = ifa->state;
	ifa->flags &= ~(IFA_F_SECONDARY | IFA_F_IPV6_ONLY);
	ipv4_ifaddr **last_primary = &st->addrs;
	ipv4_ifaddr **end = &st->addrs;
	for (ipv4_ifaddr *i = st->addrs; i; i = i->next) {
		// Keeps primaries ahead of secondaries and ordered by falling scope value. With a
		// link-scope (253) primary listed, a new global one (0) goes behind it and a new
		// host-scope one (254) in front.
		if (!(i->flags & IFA_F_SECONDARY) && ifa->scope <= i->scope)
			last_primary = &i->next;
		if (same_subnet(i, ifa)) {
			if (i->local == ifa->local) {
				devinet_ifaddr_free(ifa);
				return -EEXIST;
			}
			if (i->scope != ifa->scope) {
				netlink_extack_set_message(ack, "ipv4: Invalid scope value");
				devinet_ifaddr_free(ifa);
				return -EINVAL;
			}
			ifa->flags |= IFA_F_SECONDARY;
		}
		end = &i->next;
	}
	ipv4_ifaddr **at = (ifa->flags & IFA_F_SECONDARY) ? end : last_primary;
	ifa->next = *at;
	rcu_assign_pointer(*at, ifa);
	table_link(ifa);
	// The worker may be asleep for lack of finite lifetimes. It is woken after table_link because
	// it looks for addresses in the table.
	if (!(ifa->flags & IFA_F_PERMANENT))
		devinet_lifetime_kick(dev_net(st->dev));
	address_event(NETDEV_ADDR_UP, ifa, h, portid);
	return 0;
}

int devinet_ifaddr_add_simple(ipv4_ifaddr *ifa)
{
	if (ifa->local == be32{}) {
		devinet_ifaddr_free(ifa);
		return 0;
	}
	return devinet_ifaddr_add(ifa, nullptr, 0, nullptr);
}

// The caller holds RTNL, and link must be the pointer in st's list that leads to the address. With
// destroy false the unlinked address remains the caller's to free.
void devinet_ifaddr_remove(ipv4_dev_state *st, ipv4_ifaddr **link, bool destroy,
			   const netlink_msg_header *h, u32 portid)
{
	ASSERT_RTNL();
	ipv4_ifaddr *ifa = *link;
	ipv4_ifaddr *promoted = nullptr, *prev = nullptr;
	ipv4_ifaddr **last_primary = link;
	bool promote =
	    ipv4_conf_get(st, IPV4_CONF_PROMOTE_SECONDARIES) ||
	    devinet_net(dev_net(st->dev))->conf_all.data[IPV4_CONF_PROMOTE_SECONDARIES - 1];
	if (!st->dead && !(ifa->flags & IFA_F_SECONDARY)) {
		/* The primary goes: its secondaries go with it, or the first is promoted. */
		for (ipv4_ifaddr **pi = &ifa->next; *pi;) {
			ipv4_ifaddr *i = *pi;
			if (!(i->flags & IFA_F_SECONDARY) && ifa->scope <= i->scope)
				last_primary = &i->next;
			if (!(i->flags & IFA_F_SECONDARY) || !same_subnet(i, ifa)) {
				prev = i;
				pi = &i->next;
				continue;
			}
			if (promote) {
				promoted = i;
				break;
			}
			list_unlink(pi);
			table_unlink(i);
			address_event(NETDEV_ADDR_DOWN, i, h, portid);
			devinet_ifaddr_free(i);
		}
		// Routes of the subnet's remaining secondaries depend on which address is primary. They
		// are taken out while ifa is still listed and added again below, once the promoted address
		// is in place.
		if (promoted)
			for (ipv4_ifaddr *i = promoted; i; i = i->next)
				if (same_subnet(i, ifa))
					fib_del_ifaddr(i, ifa);
	}
	/* The list may have changed above: find ifa's link again. */
	for (link = &st->addrs; *link != ifa; link = &(*link)->next)
		;
	list_unlink(link);
	table_unlink(ifa);
	address_event(NETDEV_ADDR_DOWN, ifa, h, portid);
	if (promoted) {
		// Moves the promoted address up behind the primaries. With equal scopes, removing A1 from
		// A1, B1, B2, A2, where B2 and A2 are secondaries, gives prev = B2 and last_primary behind
		// B1, so the list becomes B1, A2, B2. A null prev means it directly followed ifa and needs
		// no move.
		if (prev) {
			prev->next = promoted->next;
			promoted->next = *last_primary;
			*last_primary = promoted;
		}
		promoted->flags &= ~IFA_F_SECONDARY;
		address_event(NETDEV_ADDR_UP, promoted, h, portid);
		for (ipv4_ifaddr *i = promoted->next; i; i = i->next)
			if (same_subnet(i, ifa))
				fib_add_ifaddr(i);
	}
	if (destroy)
		devinet_ifaddr_free(ifa);
}

// The first address gets the bare device name; later ones keep their suffix from the colon on or
// get their position. After a rename to wan0, eth0:1 in second place becomes wan0:1, and a second
// address without a colon becomes wan0:2.
void devinet_relabel(ipv4_dev_state *st)
{
	int n = 0;
	for (ipv4_ifaddr *ifa = st->addrs; ifa; ifa = ifa->next, n++) {
		char suffix[16] = "";
		if (n) {
			const char *colon = strchr(ifa->label, ':');
			if (colon)
				(void)strscpy(suffix, colon, sizeof(suffix));
			else
				(void)snprintf(suffix, sizeof(suffix), ":%d", n + 1);
		}
		size_t sl = strlen(suffix), nl = strlen(st->dev->name);
		// The label is limited to 15 characters and the terminator, so the name is cut and the
		// suffix kept: a name of 14 characters with ":12" keeps 12 of them.
		if (nl + sl > 15)
			nl = 15 - sl;
		memcpy(ifa->label, st->dev->name, nl);
		memcpy(ifa->label + nl, suffix, sl + 1);
		devinet_notify_addr(RTM_NEWADDR, ifa, nullptr, 0);
	}
}

extern "C" {

// No reference is taken, so the result may be used only inside an RCU read section or under RTNL,
// which state_destroy requires.
ipv4_dev_state *devinet_state_of(const net_device *dev)
{
	return rcu_dereference(dev->ip_state);
}

ipv4_dev_state *devinet_state_by_index(net_namespace *net, int index)
{
	net_device *dev = __dev_get_by_index(net, index);
	return dev ? devinet_state_of(dev) : nullptr;
}

ipv4_conf_block *devinet_conf_all(net_namespace *net)
{
	return &devinet_net(net)->conf_all;
}

// Searches the whole namespace. If two devices have the same local address, the one linked last is
// found, since table_link inserts at the head.
ipv4_ifaddr *devinet_lookup_local(net_namespace *net, be32 local)
{
	for (ipv4_ifaddr *ifa = devinet_net(net)->addr_table[addr_hash(net, local)]; ifa;
	     ifa = ifa->table_next)
		if (ifa->local == local)
			return ifa;
	return nullptr;
}

ipv4_ifaddr *devinet_find_prefix(ipv4_dev_state *st, be32 prefix, be32 mask)
{
	for (ipv4_ifaddr *ifa = st->addrs; ifa; ifa = ifa->next)
		if (ifa->mask == mask && inet_ifa_match(prefix, ifa))
			return ifa;
	return nullptr;
}

int devinet_class_prefix_len(be32 addr)
{
	u32 a = be32_to_cpu(addr);
	if (!a || a == 0xffffffffu)
		return 0;
	if (!(a & 0x80000000u))
		return 8;
	if ((a >> 30) == 2)
		return 16;
	if ((a >> 29) == 6)
		return 24;
	if ((a >> 28) == 0xf)
		return 32;
	return -1;
}

// Both lifetimes are seconds counted from this call. It does not wake the worker:
// devinet_ifaddr_add does that for a new address, but a finite lifetime set on a listed address
// needs devinet_lifetime_kick.
void devinet_set_lifetime(ipv4_ifaddr *ifa, u32 valid, u32 preferred)
{
	ifa->flags &= ~(IFA_F_PERMANENT | IFA_F_DEPRECATED);
	if (valid == INFINITY_LIFE_TIME)
		ifa->flags |= IFA_F_PERMANENT;
	else
		ifa->valid_lft = valid < 2147483 ? valid : 2147483;
	if (preferred != INFINITY_LIFE_TIME) {
		// The limit keeps the time in ticks within a signed 32-bit range: 2147483 * 1000 =
		// 2147483000, just under 2^31.
		ifa->preferred_lft = preferred < 2147483 ? preferred : 2147483;
		if (!preferred)
			ifa->flags |= IFA_F_DEPRECATED;
	} else {
		ifa->preferred_lft = INFINITY_LIFE_TIME;
	}
	if (valid == INFINITY_LIFE_TIME)
		ifa->valid_lft = INFINITY_LIFE_TIME;
	ifa->updated = jiffies;
	if (!ifa->created)
		ifa->created = ifa->updated;
}

// Prefers a primary of dev whose subnet holds dst, then the first primary of dev that the scope
// allows, then one found on the namespace's devices. A zero dst takes the first allowed primary; a
// zero result means none was found.
be32 devinet_pick_source(const net_device *dev, be32 dst, int scope)
{
	ipv4_dev_state *st = devinet_state_of(dev);
	net_namespace *net = dev_net(dev);
	int localnet = RT_SCOPE_HOST;
	if (st && (ipv4_conf_get(st, IPV4_CONF_ROUTE_LOCALNET) ||
		   devinet_net(net)->conf_all.data[IPV4_CONF_ROUTE_LOCALNET - 1]))
		localnet = RT_SCOPE_LINK;
	if (st) {
		be32 any = {};
		for (ipv4_ifaddr *ifa = st->addrs; ifa; ifa = ifa->next) {
			int s = ifa->scope < localnet ? ifa->scope : localnet;
			if ((ifa->flags & IFA_F_SECONDARY) || s > scope)
				continue;
			if (dst == be32{} || inet_ifa_match(dst, ifa))
				return ifa->local;
			if (any == be32{})
				any = ifa->local;
		}
		if (any != be32{})
			return any;
	}
	for (list_head *p = net->dev_list.next; p != &net->dev_list; p = p->next) {
		ipv4_dev_state *o = devinet_state_of(list_entry(p, net_device, dev_list));
		if (!o)
			continue;
		for (ipv4_ifaddr *ifa = o->addrs; ifa; ifa = ifa->next) {
			if ((ifa->flags & IFA_F_SECONDARY) || ifa->scope == RT_SCOPE_LINK ||
			    ifa->scope > scope)
				continue;
			if (ifa->local != be32{})
				return ifa->local;
			break;
		}
	}
	return be32{};
}

int register_inetaddr_notifier(notifier_entry *nb)
{
	return blocking_notifier_chain_register_unique(&devinet_addr_chain, nb);
}

int unregister_inetaddr_notifier(notifier_entry *nb)
{
	return blocking_notifier_chain_unregister(&devinet_addr_chain, nb);
}

void devinet_setup(void)
{
	// The namespace state comes before the device events, because state_create copies conf_default
	// from it.
	if (register_pernet_subsys(&devinet_pernet_ops))
		panic("devinet: the namespace state could not be set up\n");
	if (register_netdevice_notifier(&devinet_dev_notifier))
		panic("devinet: the device events could not be registered\n");
	devinet_msg_setup();
	devinet_conf_setup();
}

} // extern "C"

static int ipv4_control_initcall(void)
{
	/* Address events reach the forwarding base, so it listens before the first address. */
	ipv4_idents_setup();
	fib_setup();
	devinet_setup();
	return 0;
}
fs_initcall(ipv4_control_initcall);
