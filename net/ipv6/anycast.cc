/*
 * IPv6 anycast addresses: a counted list per device, each entry with an
 * anycast host route and membership of its solicited-node group; a global
 * hash for the lookups of ICMPv6 and Neighbour Discovery; the joins of
 * sockets (options 27 and 28); /proc/net/anycast6.
 */
#include <norva/capability.h>
#include <norva/err.h>
#include <norva/errno.h>
#include <norva/ip6_fib.h>
#include <norva/ip6_route.h>
#include <norva/ipv6_mcast.h>
#include <norva/net_namespace.h>
#include <norva/netdevice.h>
#include <norva/printk.h>
#include <norva/proc_fs.h>
#include <norva/rcupdate.h>
#include <norva/rhash.h>
#include <norva/seq_file.h>
#include <norva/slab.h>

#include "addrconf_internal.h"
#include "ipv6_sock.h"

namespace
{

// Every entry sits on two chains, its device's list under idev->lock and a hash shared by all
// namespaces under ac_hash_lock, and lookups walk either chain under RCU without taking those
// locks. An entry carries two counts: users is the number of joins, refcnt keeps the memory. The
// first join builds the route and publishes the entry, later ones only raise users, and the last
// leave unlinks it and hands it to ac_retire. A socket keeps a record of each join, which drop or
// close turns back into a leave. ipv6_anycast_start must run before the first join.
constexpr unsigned AC_HASH_BUCKETS = 256;
constinit ipv6_ac_addr *ac_hash[AC_HASH_BUCKETS];
constinit spinlock ac_hash_lock;

unsigned ac_bucket(net_namespace *net, const in6_addr *addr)
{
	u32 w[4];
	for (int i = 0; i < 4; i++)
		w[i] = ipv6_addr_word(addr, i);
	// The shift keeps the top 8 bits of the 32-bit product, so the result is 0 to 255 and fits
	// AC_HASH_BUCKETS; a hash of 1 gives 0x61, bucket 97. Changing the bucket count means changing
	// the shift too.
	return (rht_hash_words(w, 4, net_hash_mix(net)) * 0x61C88647u) >> 24;
}

void hash_add(net_namespace *net, ipv6_ac_addr *a)
{
	spin_lock_bh(&ac_hash_lock);
	unsigned b = ac_bucket(net, &a->addr);
	a->hash_next = ac_hash[b];
	// The release store comes after hash_next is set, so a reader that finds the entry through
	// ac_load also sees its link and contents.
	__atomic_store_n(&ac_hash[b], a, __ATOMIC_RELEASE);
	spin_unlock_bh(&ac_hash_lock);
}

void hash_del(net_namespace *net, ipv6_ac_addr *a)
{
	spin_lock_bh(&ac_hash_lock);
	for (ipv6_ac_addr **pp = &ac_hash[ac_bucket(net, &a->addr)]; *pp; pp = &(*pp)->hash_next) {
		if (*pp == a) {
			// The removed entry keeps its own hash_next, so a reader standing on it can still walk
			// on to the rest of the chain.
			store_once(*pp, a->hash_next);
			break;
		}
	}
	spin_unlock_bh(&ac_hash_lock);
}

// Runs after a grace period, when no RCU reader can still hold the entry or look at its route
// through it.
void ac_free_rcu(rcu_callback *head)
{
	ipv6_ac_addr *a = record_of(head, ipv6_ac_addr, rcu);
	if (a->route)
		fib6_route_info_put(a->route);
	kfree(a);
}

void ac_put(ipv6_ac_addr *a)
{
	if (refcount_dec_and_test(&a->refcnt))
		call_rcu(&a->rcu, ac_free_rcu);
}

ipv6_ac_addr *ac_load(ipv6_ac_addr *const *p)
{
	return __atomic_load_n(p, __ATOMIC_ACQUIRE);
}

/* What follows an entry leaving its device's list: hash, group, route. */
void ac_retire(ipv6_dev_state *idev, ipv6_ac_addr *a)
{
	hash_del(dev_net(idev->dev), a);
	addrconf_solicited_leave(idev, &a->addr);
	// Only a route that is linked into the table (node set) is deleted from it; the entry's own
	// reference to the route lasts until ac_free_rcu.
	if (a->route && a->route->node)
		(void)rt6_route_delete(dev_net(idev->dev), a->route, false);
	// Drops the list's reference, and comes last because the steps above still read the entry.
	ac_put(a);
}

int anycast6_show(seq_file *seq, void *)
{
	auto *net = static_cast<net_namespace *>(seq->private_data);
	list_head *p;
	list_for_each(p, &net->dev_list)
	{
		net_device *dev = list_entry(p, net_device, dev_list);
		ipv6_dev_state *idev = ipv6_dev_state_of(dev);
		if (!idev)
			continue;
		rcu_read_lock();
		// The walk doesn't take idev->lock, so users may change meanwhile and is read once with
		// load_once.
		for (ipv6_ac_addr *a = ac_load(&idev->ac_head); a; a = ac_load(&a->next))
			seq_printf(seq, "%-4d %-15s %pi6 %5d\n", dev->ifindex, dev->name, &a->addr,
				   load_once(a->users));
		rcu_read_unlock();
	}
	return 0;
}

} // namespace

extern "C" {

int ipv6_ac_dev_inc(ipv6_dev_state *idev, const in6_addr *addr)
{
	net_namespace *net = dev_net(idev->dev);
	spin_lock_bh(&idev->lock);
	// err is 1 while no entry matches, 0 once an existing one has been counted, and negative for a
	// dead device; only 1 goes on to create an entry.
	int err = idev->dead ? -ENODEV : 1;
	for (ipv6_ac_addr *a = idev->ac_head; a && err == 1; a = a->next) {
		if (ipv6_addr_equal(&a->addr, addr)) {
			a->users++;
			err = 0;
		}
	}
	spin_unlock_bh(&idev->lock);
	if (err <= 0)
		return err;
	/* One processor, process context: nothing adds the same entry meanwhile. */
	fib6_route_info *r = rt6_address_route_create(net, idev, addr, true, GFP_ATOMIC, nullptr);
	if (is_error_ptr(r))
		return int(ptr_error(r));
	auto *a = static_cast<ipv6_ac_addr *>(kzalloc(sizeof(ipv6_ac_addr), GFP_ATOMIC));
	if (!a) {
		fib6_route_info_put(r);
		return -ENOMEM;
	}
	a->addr = *addr;
	a->route = r;
	a->users = 1;
	a->created_at = a->updated_at = u32(jiffies);
	// The second reference keeps the entry valid for the steps after the unlock, up to the read of
	// created_at for the notification.
	refcount_set(&a->refcnt, 2); /* the list's and this call's */
	spin_lock_bh(&idev->lock);
	a->next = idev->ac_head;
	__atomic_store_n(&idev->ac_head, a, __ATOMIC_RELEASE);
	spin_unlock_bh(&idev->lock);
	hash_add(net, a);
	rt6_request_info info = {};
	info.net = net;
	(void)rt6_route_insert(r, &info, nullptr);
	addrconf_solicited_join(idev->dev, addr);
	ipv6_group_notify(idev->dev, addr, a->created_at, true, true);
	ac_put(a);
	return 0;
}

int ipv6_ac_dev_dec_state(ipv6_dev_state *idev, const in6_addr *addr)
{
	spin_lock_bh(&idev->lock);
	ipv6_ac_addr **pp = &idev->ac_head;
	for (; *pp; pp = &(*pp)->next)
		if (ipv6_addr_equal(&(*pp)->addr, addr))
			break;
	// When nothing matched, pp points at the null that ends the list, so a is null.
	ipv6_ac_addr *a = *pp;
	if (!a) {
		spin_unlock_bh(&idev->lock);
		return -ENOENT;
	}
	// With two joins the first leave takes users from 2 to 1 and stops here; the second reaches 0
	// and goes on to unlink.
	if (--a->users > 0) {
		spin_unlock_bh(&idev->lock);
		return 0;
	}
	store_once(*pp, a->next);
	spin_unlock_bh(&idev->lock);
	// The entry is off the list but its list reference is still held, so its address can be read
	// until ac_retire drops it.
	ipv6_group_notify(idev->dev, &a->addr, a->created_at, true, false);
	ac_retire(idev, a);
	return 0;
}

int ipv6_ac_dev_dec(net_device *dev, const in6_addr *addr)
{
	ipv6_dev_state *idev = ipv6_dev_state_of(dev);
	if (!idev)
		return -ENODEV;
	// Holds the device state for the length of the call, since the decrement goes on using it
	// after releasing its lock.
	refcount_inc(&idev->refcnt);
	int err = ipv6_ac_dev_dec_state(idev, addr);
	ipv6_dev_state_put(idev);
	return err;
}

// Takes the head off one entry at a time, so that ac_retire runs without idev->lock. Entries go
// whatever their users count, and no group notification is sent.
void ipv6_ac_dev_destroy(ipv6_dev_state *idev)
{
	for (;;) {
		spin_lock_bh(&idev->lock);
		ipv6_ac_addr *a = idev->ac_head;
		if (a)
			store_once(idev->ac_head, a->next);
		spin_unlock_bh(&idev->lock);
		if (!a)
			return;
		ac_retire(idev, a);
	}
}

int ipv6_ac_sock_join(sock *sk, int ifindex, const in6_addr *addr)
{
	net_namespace *net = sock_net(sk);
	ipv6_sock_info *np = ipv6_sk(sk);
	if (!ns_capable(net->user_ns, CAP_NET_ADMIN))
		return -EPERM;
	if (ipv6_addr_is_multicast(addr))
		return -EINVAL;
	net_device *dev = nullptr;
	if (ifindex)
		dev = __dev_get_by_index(net, ifindex);
	if (ipv6_chk_addr_flags(net, addr, dev, dev == nullptr, 0, IFA_F_TENTATIVE))
		return -EINVAL;
	// The record is allocated before the device is touched, so a failed allocation leaves no join
	// to undo.
	auto *j =
	    static_cast<ipv6_ac_sockjoin *>(sock_kmalloc(sk, sizeof(ipv6_ac_sockjoin), GFP_KERNEL));
	if (!j)
		return -ENOMEM;
	*j = {};
	j->addr = *addr;
	int err = 0;
	// Without an index the route to the address picks the device. Failing that, only a namespace
	// with forwarding on for all goes on, taking the first device that is up and not loopback.
	if (!ifindex) {
		ipv6_route *rt = rt6_find_by_addr(net, addr, nullptr, 0, nullptr, false);
		if (rt) {
			dev = rt->d.dev;
			rt6_release(rt);
		} else if (!addrconf_net(net)->all || !addrconf_net(net)->all->forwarding) {
			err = -EADDRNOTAVAIL;
		} else {
			list_head *p;
			list_for_each(p, &net->dev_list)
			{
				net_device *d = list_entry(p, net_device, dev_list);
				if ((d->flags & IFF_UP) && !(d->flags & IFF_LOOPBACK)) {
					dev = d;
					break;
				}
			}
		}
	}
	ipv6_dev_state *idev = dev ? ipv6_dev_state_of(dev) : nullptr;
	// An index that names no device ends here with -ENODEV. A device that does not forward must
	// also have a prefix covering the address.
	if (!err && !dev)
		err = -ENODEV;
	else if (!err && !idev)
		err = ifindex ? -ENODEV : -EADDRNOTAVAIL;
	else if (!err && !idev->config.forwarding && !ipv6_chk_prefix(addr, dev))
		err = -EADDRNOTAVAIL;
	if (!err)
		err = ipv6_ac_dev_inc(idev, addr);
	if (err) {
		sock_kfree_s(sk, j, sizeof(*j));
		return err;
	}
	// Records the device actually used, never the 0 the caller may have passed, so that drop and
	// close can find it again.
	j->ifindex = dev->ifindex;
	j->next = np->ac_list;
	np->ac_list = j;
	return 0;
}

// An ifindex of 0 matches any device. New joins go to the head of the list, so after joins on 2
// and then 3 a drop with 0 removes the one on 3. Joining twice takes two drops.
int ipv6_ac_sock_drop(sock *sk, int ifindex, const in6_addr *addr)
{
	ipv6_sock_info *np = ipv6_sk(sk);
	for (ipv6_ac_sockjoin **pp = &np->ac_list; *pp; pp = &(*pp)->next) {
		ipv6_ac_sockjoin *j = *pp;
		if (!ipv6_addr_equal(&j->addr, addr) || (ifindex && j->ifindex != ifindex))
			continue;
		*pp = j->next;
		net_device *dev = __dev_get_by_index(sock_net(sk), j->ifindex);
		// If the device is gone, only the socket's record is left to free.
		if (dev)
			(void)ipv6_ac_dev_dec(dev, &j->addr);
		sock_kfree_s(sk, j, sizeof(*j));
		return 0;
	}
	return -ENOENT;
}

void ipv6_ac_sock_close(sock *sk)
{
	ipv6_sock_info *np = ipv6_sk(sk);
	if (!np || !np->ac_list)
		return;
	ipv6_ac_sockjoin *j = np->ac_list;
	np->ac_list = nullptr;
	net_device *dev = nullptr;
	int prev = 0;
	while (j) {
		ipv6_ac_sockjoin *next = j->next;
		// Neighbouring records for the same device share one lookup; a lookup that found nothing
		// is tried again for the next record.
		if (j->ifindex != prev || !dev) {
			dev = __dev_get_by_index(sock_net(sk), j->ifindex);
			prev = j->ifindex;
		}
		if (dev)
			(void)ipv6_ac_dev_dec(dev, &j->addr);
		sock_kfree_s(sk, j, sizeof(*j));
		j = next;
	}
}

bool ipv6_ac_addr_check(net_namespace *net, net_device *dev, const in6_addr *addr)
{
	bool found = false;
	if (dev) {
		ipv6_dev_state *idev = ipv6_dev_state_of(dev);
		if (!idev)
			return false;
		rcu_read_lock();
		for (ipv6_ac_addr *a = ac_load(&idev->ac_head); a && !found; a = ac_load(&a->next))
			found = ipv6_addr_equal(&a->addr, addr);
		rcu_read_unlock();
		return found;
	}
	rcu_read_lock();
	// A bucket can hold entries of other namespaces, so a match also needs a route whose device
	// belongs to net.
	for (ipv6_ac_addr *a = ac_load(&ac_hash[ac_bucket(net, addr)]); a && !found;
	     a = ac_load(&a->hash_next))
		found = ipv6_addr_equal(&a->addr, addr) && a->route && a->route->leg[0].dev &&
			dev_net(a->route->leg[0].dev) == net;
	rcu_read_unlock();
	return found;
}

// A link-local address is looked up on the given device alone, any other address across the whole
// namespace.
bool ipv6_ac_addr_check_src(net_namespace *net, net_device *dev, const in6_addr *addr)
{
	return ipv6_ac_addr_check(net, __ipv6_addr_type(addr) & IPV6_ADDR_LINKLOCAL ? dev : nullptr,
				  addr);
}

void ipv6_anycast_start(void)
{
	spin_lock_init(&ac_hash_lock);
	for (ipv6_ac_addr *&b : ac_hash)
		b = nullptr;
}

// Expects every device's list to have been destroyed already; a leftover entry is only warned
// about, not freed.
void ipv6_anycast_stop(void)
{
	for (ipv6_ac_addr *b : ac_hash)
		WARN_ON(b != nullptr);
}

int anycast_proc_init(net_namespace *net)
{
	// A namespace without a proc directory counts as success, with nothing created.
	if (net->proc_net &&
	    !proc_net_create_single_show("anycast6", 0444, net->proc_net, anycast6_show, net))
		return -ENOMEM;
	return 0;
}

void anycast_proc_exit(net_namespace *net)
{
	if (net->proc_net)
		(void)remove_proc_entry("anycast6", net->proc_net);
}

/* The device-state forms address configuration uses (subnet-router anycast). */
void ipv6_dev_ac_join(ipv6_dev_state *idev, const in6_addr *addr)
{
	(void)ipv6_ac_dev_inc(idev, addr);
}

void ipv6_dev_ac_leave(ipv6_dev_state *idev, const in6_addr *addr)
{
	(void)ipv6_ac_dev_dec_state(idev, addr);
}

// Drops every entry of the device, including those that sockets joined.
void ipv6_dev_ac_flush(ipv6_dev_state *idev)
{
	ipv6_ac_dev_destroy(idev);
}

} // extern "C"
