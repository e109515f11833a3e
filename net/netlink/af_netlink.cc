/*
 * The netlink socket family: 32 units, each with its bound sockets by
 * port id, its group members and listener masks; bind, connect, name and
 * the options of level 270; automatic ports (the thread-group id, then a
 * rover at or below -4097); kernel sockets; and /proc/net/netlink.
 * Moving messages lives in delivery.cc.
 */
#include "socket_record.h"

#include <norva/capability.h>
#include <norva/cred.h>
#include <norva/errno.h>
#include <norva/file.h>
#include <norva/fs.h>
#include <norva/init.h>
#include <norva/kernel.h>
#include <norva/list.h>
#include <norva/module.h>
#include <norva/net.h>
#include <norva/net_namespace.h>
#include <norva/netlink.h>
#include <norva/netlink_socket.h>
#include <norva/notifier.h>
#include <norva/panic.h>
#include <norva/printk.h>
#include <norva/proc_fs.h>
#include <norva/random.h>
#include <norva/rtnetlink.h>
#include <norva/sched.h>
#include <norva/seq_file.h>
#include <norva/skbuff.h>
#include <norva/slab.h>
#include <norva/spinlock.h>
#include <norva/string.h>
#include <norva/user_copy.h>

namespace
{

// One entry per protocol number, indexed by it. Lists, masks, hooks and the registration count
// change under nl_table_lock; only port_table_ready is also read without it.
struct netlink_unit {
	list_head ports;       /* bound sockets of every namespace */
	rhashtable port_table; /* the same, found by namespace and port id */
	// Set once, with a release store after the table is initialised, and not cleared afterwards,
	// so a true value stays valid for lock-free readers.
	bool port_table_ready;
	/* The kernel socket (port 0) bound or found last, found again without the table:
	 * requests to the kernel in its namespace need no hash. Kept under the table lock,
	 * cleared when that socket unbinds. */
	netlink_socket_record *kernel_port;
	list_head members; /* sockets in at least one group */
	// Holds words_for(groups) words while the unit is registered and is null otherwise. Whoever
	// replaces it under the lock frees the old array after unlocking.
	u32 *listeners;    /* a bit per group some socket joined */
	u32 flags;
	// At least 32 once registered. It bounds both listeners and the bitmaps that sockets grow in
	// grow_group_bitmap.
	u32 groups;
	// Counts kernel sockets on the unit. The step from 0 to 1 installs masks, flags and hooks, and
	// the step back to 0 clears them.
	int registered;
	module *owner;
	int (*bind)(net_namespace *net, int group);
	void (*unbind)(net_namespace *net, int group);
	void (*release)(sock *sk, u32 *groups);
};

netlink_unit nl_table[NETLINK_UNITS];
// Also guards the rover and each socket's bound state, port and group bitmap. It is a spinlock
// taken with interrupts off, so allocations that may sleep and copies to user space happen outside
// it.
DEFINE_SPINLOCK(nl_table_lock);
// The next automatic port to try. Ports are unsigned, so -4097 is used as 4294963199, far above
// ordinary process ids.
s32 rover = -4097;
// False until the first collision on a thread-group id, when pick_port draws a random starting
// point.
bool rover_set;
notifier_chain_blocking port_release_chain = NOTIFIER_CHAIN_BLOCKING_INIT(port_release_chain);

// obj_size covers the whole netlink_socket_record, so the sock that sk_alloc returns has room for
// the fields record_init fills in.
constinit proto netlink_proto = [] {
	proto p{};
	p.close = sock_common_close_release;
	p.obj_size = sizeof(netlink_socket_record);
	p.name[0] = 'N', p.name[1] = 'E', p.name[2] = 'T', p.name[3] = 'L', p.name[4] = 'I',
	p.name[5] = 'N', p.name[6] = 'K';
	return p;
}();

// Rounds up to whole 32-bit words: 0 gives 0, 1 and 32 give 1, and 33 gives 2.
constexpr u32 words_for(u32 groups)
{
	return (groups + 31) / 32;
}

// Groups count from 1, so group 33 is bit 0 of word 1. A null map, group 0 or a group beyond nbits
// yields false, which lets callers pass unchecked group numbers.
bool group_bit(const u32 *map, u32 nbits, u32 group)
{
	return map && group >= 1 && group <= nbits &&
	       ((map[(group - 1) / 32] >> ((group - 1) % 32)) & 1);
}

// The key length of three words must match what port_key_set writes and what
// rhashtable_lookup_three_words reads.
constexpr rhashtable_params port_table_params = {
    .nelem_hint = 4,
    .key_len = 3 * sizeof(u32),
    .key_offset = __builtin_offsetof(netlink_socket_record, port_key),
    .head_offset = __builtin_offsetof(netlink_socket_record, port_link),
    .max_size = 0,
    .min_size = 4,
    .unbounded_chains = 0,
    .automatic_shrinking = 1,
    .hashfn = nullptr,
    .obj_hashfn = nullptr,
    .obj_cmpfn = nullptr,
};
// A mutex rather than nl_table_lock, because initialising the hash table allocates memory and may
// sleep.
DEFINE_MUTEX(port_tables_lock);

/* Makes the unit's port table before its first socket binds: 0 or -ENOMEM. */
int port_table_prepare(unsigned unit)
{
	netlink_unit &u = nl_table[unit];
	// Pairs with the release store below: a caller that sees true also sees the fully initialised
	// table and can skip the mutex.
	if (__atomic_load_n(&u.port_table_ready, __ATOMIC_ACQUIRE))
		return 0;
	mutex_lock(&port_tables_lock);
	int err = 0;
	// Checked again under the mutex, since another thread may have built the table while this one
	// waited. After a failure the flag stays false and a later bind tries again.
	if (!u.port_table_ready) {
		err = rhashtable_init(&u.port_table, &port_table_params);
		if (!err)
			__atomic_store_n(&u.port_table_ready, true, __ATOMIC_RELEASE);
	}
	mutex_unlock(&port_tables_lock);
	return err;
}

/* The key of a port: the namespace's cookie (set when it is made, never reused), the port. */
void port_key_set(u32 *key, const net_namespace *net, u32 port)
{
	// The 64-bit cookie goes in high half first: cookie 0x100000002 with port 7 becomes {1, 2, 7}.
	key[0] = u32(net->cookie >> 32);
	key[1] = u32(net->cookie);
	key[2] = port;
}

/* The bound socket of port in unit and namespace; the table lock is held. */
netlink_socket_record *lookup_locked(net_namespace *net, unsigned unit, u32 port)
{
	netlink_unit &u = nl_table[unit];
	// The table is made by the first bind, so an unprepared one means that no socket of this unit
	// can be found.
	if (!u.port_table_ready)
		return nullptr;
	// The cached socket may belong to another namespace. In that case the search goes on to the
	// table instead of failing.
	if (!port && u.kernel_port && sock_net(&u.kernel_port->sk) == net)
		return u.kernel_port;
	u32 key[3];
	port_key_set(key, net, port);
	/* The table lock keeps interrupts off: no grace period ends under it (one processor). */
	auto *n =
	    static_cast<netlink_socket_record *>(rhashtable_lookup_three_words(&u.port_table, key));
	// Remembers the hit, so the next request to port 0 in the same namespace takes the shortcut
	// above.
	if (!port && n)
		u.kernel_port = n;
	return n;
}

/*
 * Inserts the socket with port: 0, -EBUSY when bound elsewhere, -EADDRINUSE
 * when taken, or the table's refusal (-EOVERFLOW when busy, -E2BIG, -ENOMEM).
 */
int bind_port(netlink_socket_record *n, u32 port)
{
	// Has to come before the spinlock is taken, as preparing the table may sleep.
	TRY(port_table_prepare(n->unit));
	unsigned long irq = spin_lock_irqsave_flags(&nl_table_lock);
	int err = 0;
	// Asking again for the port already held succeeds. Another port gives -EBUSY, which pick_port
	// and netlink_sock_bind each translate for their callers.
	if (n->bound) {
		err = n->portid == port ? 0 : -EBUSY;
	} else {
		// The table hashes the key stored inside the record, so it must be filled in before the
		// insertion.
		port_key_set(n->port_key, sock_net(&n->sk), port);
		err = rhashtable_insert_fast(&nl_table[n->unit].port_table, &n->port_link);
		// The table's own -EBUSY is renamed so that -EBUSY from this function means just one
		// thing: the socket is already bound to a different port.
		if (err == -EEXIST)
			err = -EADDRINUSE;
		else if (err == -EBUSY)
			err = -EOVERFLOW;
		if (!err) {
			n->portid = port;
			// Being in the table holds a reference of its own. Both release functions drop it when
			// they find the socket was bound.
			sock_hold(&n->sk);
			list_add_tail(&n->port_node, &nl_table[n->unit].ports);
			n->bound = true;
			if (!port)
				nl_table[n->unit].kernel_port = n;
		}
	}
	spin_unlock_irqrestore(&nl_table_lock, irq);
	return err;
}

/* Takes a bound socket out of its unit's port table and list; the table lock is held. */
void unbind_port_locked(netlink_socket_record *n)
{
	(void)rhashtable_remove_fast(&nl_table[n->unit].port_table, &n->port_link);
	list_del_init(&n->port_node);
	// portid keeps its value, because netlink_sock_release still reads it for the release notice.
	// The table's reference is left for the caller to drop.
	n->bound = false;
	if (nl_table[n->unit].kernel_port == n)
		nl_table[n->unit].kernel_port = nullptr;
}

/* Picks a free port: the thread-group id first, then the rover below -4096. */
int pick_port(netlink_socket_record *n)
{
	// Usually the first netlink socket of a process gets the process's own id as its port; further
	// ones collide and go on to the rover.
	s32 port = current->tgid;
	for (;;) {
		int err = bind_port(n, u32(port));
		// Only a taken port leads to another round. -EBUSY means another thread bound this socket
		// meanwhile, so it has a port and the call counts as a success.
		if (err != -EADDRINUSE)
			return err == -EBUSY ? 0 : err;
		unsigned long irq = spin_lock_irqsave_flags(&nl_table_lock);
		// The draw lies between 0 and 2147479551. Subtracted from -4097 these give -4097 and
		// -2147483648, so the result fits in an s32.
		if (!rover_set) {
			/* Uniform in [-2^31, -4097]. */
			rover = s32(-4097 - s64(get_random_u32_below(0x80000000u - 4096)));
			rover_set = true;
		}
		// Read and stepped under the lock, so threads that collide at the same moment go on to try
		// different ports.
		port = rover--;
		if (rover >= -4096)
			rover = -4097;
		spin_unlock_irqrestore(&nl_table_lock, irq);
	}
}

// Either the unit is open to ordinary senders, or the caller needs CAP_NET_ADMIN in the user
// namespace that owns the socket's network namespace.
bool may_send(const netlink_socket_record *n)
{
	return (nl_table[n->unit].flags & NETLINK_UNIT_NONROOT_SEND) ||
	       ns_capable(sock_net(const_cast<sock *>(&n->sk))->user_ns, CAP_NET_ADMIN);
}

// The same rule as may_send, but for receiving: it decides who may join groups by bind or by the
// membership option.
bool may_join(const netlink_socket_record *n)
{
	return (nl_table[n->unit].flags & NETLINK_UNIT_NONROOT_RECV) ||
	       ns_capable(sock_net(const_cast<sock *>(&n->sk))->user_ns, CAP_NET_ADMIN);
}

// Turns a 32-bit mask into a 1-based group number: 0x6 gives 2, and an empty mask gives 0, meaning
// no group.
int lowest_group(u32 groups)
{
	return groups ? __builtin_ctz(groups) + 1 : 0;
}

/* ORs every member's words into the unit's listener masks; the table lock is held. */
void refresh_listener_masks(unsigned unit)
{
	netlink_unit &u = nl_table[unit];
	if (!u.listeners)
		return;
	// The masks are rebuilt from all members rather than patched, since a group that one socket
	// leaves may still be joined by another.
	for (u32 w = 0; w < words_for(u.groups); w++) {
		u32 mask = 0;
		netlink_socket_record *n;
		for (list_head *pos = u.members.next; pos != &u.members; pos = pos->next) {
			n = list_entry(pos, netlink_socket_record, member_node);
			// A member's bitmap can be shorter than the unit's when the unit grew after the socket
			// joined. Its missing words count as empty.
			if (n->groups && words_for(n->ngroups) > w)
				mask |= n->groups[w];
		}
		u.listeners[w] = mask;
	}
}

/* Adds or removes the socket from its unit's members after a change; the table lock is held. */
void update_membership(netlink_socket_record *n, u32 subscriptions)
{
	// subscriptions is the number of groups joined. The list changes only when that number leaves
	// or reaches zero, so a socket is linked at most once.
	if (subscriptions && !n->subscriptions)
		list_add_tail(&n->member_node, &nl_table[n->unit].members);
	else if (!subscriptions && n->subscriptions)
		list_del_init(&n->member_node);
	n->subscriptions = subscriptions;
	// Reads the members' bitmaps, so callers must store the new group bits before calling
	// update_membership.
	refresh_listener_masks(n->unit);
}

/* Grows the socket's group bitmap to its unit's number of groups: 0, -ENOENT or -ENOMEM. */
int grow_group_bitmap(netlink_socket_record *n)
{
	// The size is read under the lock, which is then dropped because the allocation may sleep. The
	// state is therefore checked again further down.
	unsigned long irq = spin_lock_irqsave_flags(&nl_table_lock);
	u32 want = nl_table[n->unit].registered ? nl_table[n->unit].groups : 0;
	spin_unlock_irqrestore(&nl_table_lock, irq);
	if (!want)
		return -ENOENT;
	// Bitmaps never shrink, so one that is already large enough needs no work.
	if (n->ngroups >= want)
		return 0;
	auto *map = static_cast<u32 *>(kzalloc(words_for(want) * 4, GFP_KERNEL));
	if (!map)
		return -ENOMEM;
	irq = spin_lock_irqsave_flags(&nl_table_lock);
	u32 *old = n->groups;
	// Another thread may have grown the bitmap in the meantime. The loser then keeps the existing
	// one and frees its own allocation through the shared kfree below.
	if (n->ngroups < want) {
		if (old)
			memcpy(map, old, words_for(n->ngroups) * 4);
		n->groups = map;
		n->ngroups = want;
	} else {
		old = map;
	}
	spin_unlock_irqrestore(&nl_table_lock, irq);
	kfree(old);
	return 0;
}

/* Calls the unbind hook for the groups of mask below group (1-based). */
void unbind_groups_below(netlink_socket_record *n, int group, u32 mask)
{
	// Undoes the hook calls of a bind that failed. With mask 0x16 (groups 2, 3 and 5) and group 5,
	// it calls the hook for 2 and 3; passing 33 covers the whole mask.
	if (!n->unbind_hook)
		return;
	for (int g = 1; g < group && g <= 32; g++)
		if (mask & (1u << (g - 1)))
			n->unbind_hook(sock_net(&n->sk), g);
}

void netlink_sock_destruct(sock *sk)
{
	netlink_socket_record *n = nlk_of(sk);
	// The queue is emptied first so that the receive memory charged for its buffers is given back
	// before the check below.
	skb_queue_purge_reason(&sk->receive_queue, DROP_NOT_SPECIFIED);
	// A socket that was not marked dead keeps its bitmap: the destructor reports it and stops.
	// This is why the kernel-socket paths set the flag before their last sock_put.
	if (!sock_flag(sk, SOCK_FLAG_DEAD)) {
		pr_err("Freeing alive netlink socket %p\n", sk);
		return;
	}
	WARN_ON(atomic_read(&sk->rmem_alloc));
	kfree(n->groups);
	n->groups = nullptr;
}

/* Sets the fields of a new socket of unit (user or kernel). */
void record_init(sock *sk, int unit, u32 flags)
{
	netlink_socket_record *n = nlk_of(sk);
	n->flags = flags;
	// Destination port 0 with group 0 addresses the kernel, so that is where an unconnected socket
	// points.
	n->portid = n->dst_portid = n->dst_group = 0;
	n->subscriptions = n->ngroups = 0;
	n->groups = nullptr;
	n->congested = n->bound = false;
	n->max_recvmsg_len = 0;
	init_waitqueue_head(&n->wait);
	n->dump_running = false;
	n->dump_status = 0;
	n->dump = {};
	mutex_init_generic(&n->dump_lock);
	// The hooks start out null, and code that calls them tests for that. The creating function
	// copies the unit's hooks in afterwards.
	n->input = nullptr;
	n->bind_hook = nullptr;
	n->unbind_hook = nullptr;
	n->release_hook = nullptr;
	// Nearly every function here indexes nl_table with this value, so the creators check the
	// protocol number before calling.
	n->unit = u16(unit);
	INIT_LIST_HEAD(&n->port_node);
	INIT_LIST_HEAD(&n->member_node);
	sk->protocol = u16(unit);
	sk->destruct = netlink_sock_destruct;
}

// Under the lock the socket leaves the port table and the member list, so no new lookup or
// broadcast can reach it. Hooks, notifiers and the end of a running dump follow outside the lock,
// and the references go last.
int netlink_sock_release(socket *s)
{
	sock *sk = s->sk;
	if (!sk)
		return 0;
	netlink_socket_record *n = nlk_of(sk);
	unsigned long irq = spin_lock_irqsave_flags(&nl_table_lock);
	// Remembered because unbinding clears the flag, while the notice and the extra sock_put
	// further down depend on it.
	bool was_bound = n->bound;
	if (was_bound)
		unbind_port_locked(n);
	// Takes the socket off the member list but leaves the bits in n->groups, which the loop below
	// needs to call the unbind hook for each joined group.
	if (n->subscriptions)
		update_membership(n, 0);
	spin_unlock_irqrestore(&nl_table_lock, irq);
	if (n->release_hook)
		n->release_hook(sk, n->groups);
	if (n->unbind_hook && n->groups)
		for (u32 g = 1; g <= n->ngroups; g++)
			if (group_bit(n->groups, n->ngroups, g))
				n->unbind_hook(sock_net(sk), int(g));
	wake_up_all(&n->wait);
	// Sockets that never bound, or that hold port 0, are not announced.
	if (was_bound && n->portid) {
		netlink_release_notice notice = {sock_net(sk), n->portid, n->unit};
		(void)blocking_notifier_call_chain(&port_release_chain, NETLINK_URELEASE, &notice);
	}
	netlink_dump_abandon(n);
	// Drops the reference bind_port took. The one from creation still keeps the socket alive until
	// close.
	if (was_bound)
		sock_put(sk);
	// With the pointer cleared, a second release of the same socket returns 0 at the top.
	s->sk = nullptr;
	sk->prot->close(sk, 0);
	return 0;
}

// Joins the requested groups and gives the socket a port. The order matters: permission and bitmap
// first, then the unit's hooks, then the port, and the group bits last, so a failure at any step
// leaves the old membership in place.
int netlink_sock_bind(socket *s, sock_address *addr, int len)
{
	netlink_socket_record *n = nlk_of(s->sk);
	netlink_sockaddr a;
	if (len < int(sizeof(a)))
		return -EINVAL;
	memcpy(&a, addr, sizeof(a));
	if (a.family != SOCK_FAMILY_NETLINK)
		return -EINVAL;
	u32 groups = a.groups;
	// Binding just a port needs no privilege; only asking for groups does.
	if (groups) {
		if (!may_join(n))
			return -EPERM;
		TRY(grow_group_bitmap(n));
	}
	// Drops bits beyond the bitmap: with 5 groups the mask is 31. A width of 32 or more is left
	// out, as shifting a 32-bit value by 32 is undefined.
	if (n->ngroups < 32)
		groups &= n->ngroups ? (1u << n->ngroups) - 1 : 0;
	// A bound socket may bind again to change its groups, but it has to repeat its port.
	if (n->bound && a.portid != n->portid)
		return -EINVAL;
	if (n->bind_hook) {
		for (int g = 1; g <= 32; g++) {
			if (!(groups & (1u << (g - 1))))
				continue;
			int err = n->bind_hook(sock_net(s->sk), g);
			// The hook may refuse a group. The groups accepted before it are handed back, and
			// neither port nor membership has changed yet.
			if (err) {
				unbind_groups_below(n, g, groups);
				return err;
			}
		}
	}
	if (!n->bound) {
		// Port 0 in the address asks for an automatic one.
		int err = a.portid ? bind_port(n, a.portid) : pick_port(n);
		if (err) {
			unbind_groups_below(n, 33, groups);
			// -EBUSY here means another thread bound the socket to a different port after the
			// check above, so it gets the same answer as that check.
			return err == -EBUSY ? -EINVAL : err;
		}
	}
	// Nothing was asked for and nothing in the first word needs clearing. This also covers a null
	// bitmap, so n->groups can be used below.
	if (!groups && (!n->groups || !n->groups[0]))
		return 0;
	unsigned long irq = spin_lock_irqsave_flags(&nl_table_lock);
	// An address carries only groups 1 to 32, so only their share of the count is replaced. With 5
	// subscriptions, 2 of them in the first word, a new mask of 3 groups gives 5 + 3 - 2 = 6.
	u32 subs = n->subscriptions + u32(__builtin_popcount(groups)) -
		   u32(__builtin_popcount(n->groups[0]));
	n->groups[0] = groups;
	update_membership(n, subs);
	spin_unlock_irqrestore(&nl_table_lock, irq);
	return 0;
}

// Sets the default destination. Nothing is sent, and the destination socket need not exist.
int netlink_sock_connect(socket *s, const void *addr, int len, unsigned)
{
	netlink_socket_record *n = nlk_of(s->sk);
	netlink_sockaddr a = {};
	// Two bytes are enough to read the family, and a disconnect needs no more than that. Anything
	// the caller left out stays zero.
	if (len < 2)
		return -EINVAL;
	memcpy(&a, addr, len < int(sizeof(a)) ? size_t(len) : sizeof(a));
	// Family 0 disconnects: the destination goes back to the kernel, while the socket keeps its
	// own port.
	if (a.family == 0) {
		s->sk->state = 0;
		n->dst_portid = n->dst_group = 0;
		return 0;
	}
	if (a.family != SOCK_FAMILY_NETLINK || len < int(sizeof(a)))
		return -EINVAL;
	// Connecting to the kernel, with port 0 and no groups, is open to everyone. Other destinations
	// need the right to send.
	if ((a.portid || a.groups) && !may_send(n))
		return -EPERM;
	// An unbound socket gets a port now, so that answers can be addressed to it.
	if (!n->bound) {
		int err = pick_port(n);
		if (err)
			return err;
	}
	s->sk->state = NETLINK_CONNECTED;
	n->dst_portid = a.portid;
	// Only the lowest group of the mask is kept: 0x6 connects to group 2.
	n->dst_group = u32(lowest_group(a.groups));
	return 0;
}

int netlink_sock_getname(socket *s, sock_address *addr, int peer)
{
	netlink_socket_record *n = nlk_of(s->sk);
	netlink_sockaddr a = {};
	a.family = SOCK_FAMILY_NETLINK;
	if (peer) {
		a.portid = n->dst_portid;
		// Turns the group number back into a mask, so group 3 gives 0x4. A group above 32 has no
		// bit in the address and shows as 0.
		a.groups = n->dst_group && n->dst_group <= 32 ? 1u << (n->dst_group - 1) : 0;
	} else {
		// The lock gives a matching port and mask, and keeps grow_group_bitmap from replacing the
		// bitmap during the read.
		unsigned long irq = spin_lock_irqsave_flags(&nl_table_lock);
		a.portid = n->portid;
		a.groups = n->groups ? n->groups[0] : 0;
		spin_unlock_irqrestore(&nl_table_lock, irq);
	}
	memcpy(addr, &a, sizeof(a));
	return int(sizeof(a));
}

/* Joins or leaves one group (options 1 and 2). */
int set_group_membership(netlink_socket_record *n, int group, bool join)
{
	if (!may_join(n))
		return -EPERM;
	if (!n->bound)
		TRY(pick_port(n));
	// Run for leaving too, so the range check below measures against the unit's current number of
	// groups.
	TRY(grow_group_bitmap(n));
	// The number is signed and comes from the caller, so values of zero or less are refused before
	// the unsigned comparison.
	if (group <= 0 || u32(group) > n->ngroups)
		return -EINVAL;
	// Asked before any bit changes: if the unit refuses, the membership stays as it was.
	if (join && n->bind_hook)
		TRY(n->bind_hook(sock_net(&n->sk), group));
	unsigned long irq = spin_lock_irqsave_flags(&nl_table_lock);
	u32 word = u32(group - 1) / 32, bit = 1u << (u32(group - 1) % 32);
	// Joining twice or leaving a group not joined must not move the count, so the old bit decides
	// whether 1 is added or subtracted.
	bool had = n->groups[word] & bit;
	if (join)
		n->groups[word] |= bit;
	else
		n->groups[word] &= ~bit;
	update_membership(n, n->subscriptions + (join && !had) - (!join && had));
	spin_unlock_irqrestore(&nl_table_lock, irq);
	// Called once the bit is cleared and the spinlock released.
	if (!join && n->unbind_hook)
		n->unbind_hook(sock_net(&n->sk), group);
	return 0;
}

/* The flag each option of level 270 sets, or 0. */
u32 option_flag(int optname)
{
	switch (optname) {
	case NETLINK_PKTINFO:
		return NETLINK_F_RECV_PKTINFO;
	case NETLINK_BROADCAST_ERROR:
		return NETLINK_F_BROADCAST_SEND_ERROR;
	case NETLINK_NO_ENOBUFS:
		return NETLINK_F_NO_ENOBUFS;
	case NETLINK_LISTEN_ALL_NSID:
		return NETLINK_F_LISTEN_ALL_NSID;
	case NETLINK_CAP_ACK:
		return NETLINK_F_CAP_ACK;
	case NETLINK_EXT_ACK:
		return NETLINK_F_EXT_ACK;
	case NETLINK_GET_STRICT_CHK:
		return NETLINK_F_STRICT_CHK;
	default:
		// Zero makes both setopt and getopt answer -ENOPROTOOPT.
		return 0;
	}
}

int netlink_sock_setopt(socket *s, int level, int optname, sockopt_pointer optval, unsigned optlen)
{
	netlink_socket_record *n = nlk_of(s->sk);
	if (level != SOL_NETLINK)
		return -ENOPROTOOPT;
	// An option shorter than an int counts as 0: it switches a flag off, and as a group number it
	// is refused with -EINVAL.
	int val = 0;
	if (optlen >= sizeof(int)) {
		if (optval.is_kernel)
			memcpy(&val, optval.p, sizeof(val));
		else if (_copy_from_user(&val, optval.p, sizeof(val)))
			return -EFAULT;
	}
	// For these two options the value is a group number, not an on/off switch.
	if (optname == NETLINK_ADD_MEMBERSHIP || optname == NETLINK_DROP_MEMBERSHIP)
		return set_group_membership(n, val, optname == NETLINK_ADD_MEMBERSHIP);
	u32 flag = option_flag(optname);
	if (!flag)
		return -ENOPROTOOPT;
	// Only switching this on needs the capability; switching it off is open to the owner.
	if (flag == NETLINK_F_LISTEN_ALL_NSID && val &&
	    !ns_capable(sock_net(s->sk)->user_ns, CAP_NET_BROADCAST))
		return -EPERM;
	if (val)
		n->flags |= flag;
	else
		n->flags &= ~flag;
	// With overrun reports switched off, the congested state is lifted at once and the threads
	// sleeping on the queue are woken.
	if (flag == NETLINK_F_NO_ENOBUFS && val) {
		n->congested = false;
		wake_up_all(&n->wait);
	}
	return 0;
}

int netlink_sock_getopt(socket *s, int level, int optname, char *optval, int *optlen)
{
	netlink_socket_record *n = nlk_of(s->sk);
	if (level != SOL_NETLINK)
		return -ENOPROTOOPT;
	int len;
	if (_copy_from_user(&len, optlen, sizeof(len)))
		return -EFAULT;
	if (len < 0)
		return -EINVAL;
	if (optname == NETLINK_LIST_MEMBERSHIPS) {
		/* As many whole words as fit; the full size is always reported. */
		int err = 0;
		unsigned long irq = spin_lock_irqsave_flags(&nl_table_lock);
		u32 copy_words = words_for(n->ngroups);
		// A small stack buffer between bitmap and user memory. Copying to user space may fault and
		// sleep, so each chunk is read under the lock and copied out without it; 20 words go out
		// as 8, 8 and 4.
		u32 words[8];
		u32 fits = u32(len) / 4;
		if (copy_words > fits)
			copy_words = fits;
		// The size in bytes, rounded up to whole words: 33 groups need 5 bytes and report 8. A
		// caller can ask with length 0 to learn it.
		int full = int(((n->ngroups + 7) / 8 + 3) & ~3u);
		u32 done = 0;
		while (done < copy_words && !err) {
			u32 step = copy_words - done > 8 ? 8 : copy_words - done;
			memcpy(words, n->groups + done, step * 4);
			spin_unlock_irqrestore(&nl_table_lock, irq);
			if (_copy_to_user(optval + done * 4, words, step * 4))
				err = -EFAULT;
			// The bitmap may be replaced while the lock is off, so n->groups is read anew each
			// round. It never shrinks, so the remaining offsets stay valid.
			irq = spin_lock_irqsave_flags(&nl_table_lock);
			done += step;
		}
		spin_unlock_irqrestore(&nl_table_lock, irq);
		if (!err && _copy_to_user(optlen, &full, sizeof(full)))
			err = -EFAULT;
		return err;
	}
	u32 flag = option_flag(optname);
	if (!flag)
		return -ENOPROTOOPT;
	if (len < int(sizeof(int)))
		return -EINVAL;
	// Reduces the flag bit to 0 or 1, whatever its position in the word.
	int val = (n->flags & flag) ? 1 : 0;
	len = sizeof(int);
	if (_copy_to_user(optval, &val, sizeof(val)) || _copy_to_user(optlen, &len, sizeof(len)))
		return -EFAULT;
	return 0;
}

int netlink_sock_ioctl(socket *, unsigned, unsigned long)
{
	return -ENOIOCTLCMD;
}

// One table serves both socket types the family accepts. Operations that make no sense for
// datagrams go to the common refusing functions.
constexpr socket_family_ops netlink_ops = [] {
	socket_family_ops o{};
	o.family = SOCK_FAMILY_NETLINK;
	o.release = netlink_sock_release;
	o.bind = netlink_sock_bind;
	o.connect = netlink_sock_connect;
	o.socketpair = sock_socketpair_unsupported;
	o.accept = sock_accept_unsupported;
	o.getname = netlink_sock_getname;
	o.poll = datagram_poll;
	o.ioctl = netlink_sock_ioctl;
	o.setsockopt = netlink_sock_setopt;
	o.getsockopt = netlink_sock_getopt;
	o.listen = sock_listen_unsupported;
	o.shutdown = sock_shutdown_unsupported;
	o.sendmsg = netlink_sock_sendmsg;
	o.recvmsg = netlink_sock_recvmsg;
	o.mmap = sock_mmap_unsupported;
	o.set_peek_off = sock_set_peek_offset;
	return o;
}();

/* Whether the unit is registered; copies its hooks into n when it is. */
bool unit_present(unsigned unit, netlink_socket_record *n)
{
	unsigned long irq = spin_lock_irqsave_flags(&nl_table_lock);
	bool present = nl_table[unit].registered > 0;
	// With a null n this is a plain question. Otherwise the hooks are copied under the same lock
	// hold that found the unit registered.
	if (present && n) {
		n->bind_hook = nl_table[unit].bind;
		n->unbind_hook = nl_table[unit].unbind;
		n->release_hook = nl_table[unit].release;
	}
	spin_unlock_irqrestore(&nl_table_lock, irq);
	return present;
}

// Creates a user socket. It stays unbound and in no group until bind, connect or an option changes
// that.
int netlink_sock_create(net_namespace *net, socket *s, int protocol, bool kern)
{
	s->state = 0;
	if (s->type != SOCK_TYPE_RAW && s->type != SOCK_TYPE_DGRAM)
		return -ESOCKTNOSUPPORT;
	// The cast also catches negative numbers: -1 becomes 4294967295.
	if (unsigned(protocol) >= NETLINK_UNITS)
		return -EPROTONOSUPPORT;
	// A missing unit may be provided by a module. It is requested once, and then the table
	// decides.
	if (!unit_present(unsigned(protocol), nullptr)) {
		(void)__request_module(true, "net-pf-%d-proto-%d", SOCK_FAMILY_NETLINK, protocol);
		if (!unit_present(unsigned(protocol), nullptr))
			return -EPROTONOSUPPORT;
	}
	sock *sk = sk_alloc(net, SOCK_FAMILY_NETLINK, GFP_KERNEL, &netlink_proto, kern);
	if (!sk)
		return -ENOMEM;
	s->ops = &netlink_ops;
	sock_init_data(s, sk);
	// Must come before the hooks are copied in below, because it sets them to null.
	record_init(sk, protocol, 0);
	(void)unit_present(unsigned(protocol), nlk_of(sk));
	return 0;
}

constexpr socket_family netlink_family = {SOCK_FAMILY_NETLINK, netlink_sock_create, nullptr};

/* /proc/net/netlink: one line a socket of the reader's namespace. */
int netlink_proc_show(seq_file *seq, void *)
{
	auto *net = static_cast<net_namespace *>(seq->private_data);
	/* Kernel addresses only for readers who may administer the namespace. */
	bool show_address = ns_capable(net->user_ns, CAP_NET_ADMIN);
	seq_puts(seq, "sk               Eth Pid        Groups   Rmem     Wmem     Dump  Locks    "
		      "Drops    Inode\n");
	for (unsigned unit = 0; unit < NETLINK_UNITS; unit++) {
		// Taken per unit, so interrupts are not kept off for the whole listing; units may change
		// between one another's lines.
		unsigned long irq = spin_lock_irqsave_flags(&nl_table_lock);
		netlink_socket_record *n;
		for (list_head *pos = nl_table[unit].ports.next; pos != &nl_table[unit].ports;
		     pos = pos->next) {
			n = list_entry(pos, netlink_socket_record, port_node);
			sock *sk = &n->sk;
			// A unit's list holds the sockets of every namespace, so the others are skipped here.
			if (sock_net(sk) != net)
				continue;
			// Kernel sockets are created without a socket structure and so show inode 0.
			socket *so = sk->sk_socket;
			u64 ino = so && so->f && so->f->f_inode ? so->f->f_inode->ino : 0;
			seq_printf(seq, "%pK %-3d %-10u %08x %-8d %-8d %-5d %-8d %-8u %-8llu\n",
				   show_address ? static_cast<void *>(sk) : nullptr, int(unit),
				   n->portid, n->groups ? n->groups[0] : 0,
				   atomic_read(&sk->rmem_alloc),
				   int(refcount_read(&sk->wmem_alloc)) - 1, n->dump_running ? 1 : 0,
				   int(refcount_read(&sk->refcnt)), sock_drops_read(sk),
				   (unsigned long long)ino);
		}
		spin_unlock_irqrestore(&nl_table_lock, irq);
	}
	return 0;
}

int netlink_proc_net_init(net_namespace *net)
{
	// Without a proc directory there is nothing to list in, and the namespace still starts
	// normally.
	if (!net->proc_net)
		return 0;
	return proc_net_create_single_show("netlink", 0444, net->proc_net, netlink_proc_show,
					   nullptr)
		   ? 0
		   : -ENOMEM;
}

void netlink_proc_net_exit(net_namespace *net)
{
	if (net->proc_net)
		(void)remove_proc_entry("netlink", net->proc_net);
}

pernet_ops netlink_pernet_ops = {
    .list = LIST_HEAD_INIT(netlink_pernet_ops.list),
    .init = netlink_proc_net_init,
    .pre_exit = nullptr,
    .exit = netlink_proc_net_exit,
    .id = nullptr,
    .size = 0,
};

} // namespace

/* Shared with delivery.cc and requests.cc. */

int netlink_family_init(void)
{
	// Has to precede any bind or walk: an empty list points to itself, while zeroed heads would
	// lead a walk to null.
	for (netlink_unit &u : nl_table) {
		INIT_LIST_HEAD(&u.ports);
		INIT_LIST_HEAD(&u.members);
	}
	/* Unit 2 carries messages between user programs. */
	netlink_unit &us = nl_table[NETLINK_USERSOCK];
	// Four bytes are one mask word, enough for the 32 groups set below.
	us.listeners = static_cast<u32 *>(kzalloc(4, GFP_KERNEL));
	if (!us.listeners)
		panic("netlink_add_usersock_entry: Cannot allocate listeners\n");
	us.flags = NETLINK_UNIT_NONROOT_RECV | NETLINK_UNIT_NONROOT_SEND;
	us.groups = 32;
	// Counts as one registration, so a kernel socket created later on this unit does not replace
	// these settings.
	us.registered = 1;
	int err = proto_register(&netlink_proto, false);
	if (!err)
		err = sock_register(&netlink_family);
	if (!err)
		err = register_pernet_subsys(&netlink_pernet_ops);
	if (err) {
		pr_err("netlink: cannot register the socket family (%d)\n", err);
		return err;
	}
	// Started last, when the unit lists and the socket family are in place.
	err = rtnetlink_init();
	if (err)
		pr_err("rtnetlink: cannot start (%d)\n", err);
	return err;
}

// The reference is taken while the table lock still keeps the socket bound, so a concurrent
// release cannot free it. The caller must call sock_put on a non-null result.
netlink_socket_record *netlink_lookup_port(net_namespace *net, unsigned unit, u32 port)
{
	unsigned long irq = spin_lock_irqsave_flags(&nl_table_lock);
	netlink_socket_record *n = lookup_locked(net, unit, port);
	if (n)
		sock_hold(&n->sk);
	spin_unlock_irqrestore(&nl_table_lock, irq);
	return n;
}

int netlink_pick_port(netlink_socket_record *n)
{
	return pick_port(n);
}

bool netlink_may_send(const netlink_socket_record *n)
{
	return may_send(n);
}

// Lets the other files hold the table lock across a walk of the members. The returned interrupt
// state must go back to netlink_table_unlock_irqrestore.
unsigned long netlink_table_lock_irqsave(void) NO_THREAD_SAFETY_ANALYSIS
{
	return spin_lock_irqsave_flags(&nl_table_lock);
}

void netlink_table_unlock_irqrestore(unsigned long irq) NO_THREAD_SAFETY_ANALYSIS
{
	spin_unlock_irqrestore(&nl_table_lock, irq);
}

// The list is only stable while the table lock is held, so take it before reading the first entry.
list_head *netlink_unit_members(unsigned unit)
{
	return &nl_table[unit].members;
}

bool netlink_in_group(const netlink_socket_record *n, u32 group)
{
	return group_bit(n->groups, n->ngroups, group);
}

extern "C" {

// Creates the kernel's end of a unit in one namespace, bound to port 0. The first such socket
// configures the unit for all namespaces; later ones share that setup and only raise the count.
// Returns null on any failure.
sock *netlink_kernel_sock_create(net_namespace *net, int unit, module *owner,
				 const netlink_kernel_config *config)
{
	if (unit < 0 || unsigned(unit) >= NETLINK_UNITS)
		return nullptr;
	sock *sk = sk_alloc(net, SOCK_FAMILY_NETLINK, GFP_KERNEL, &netlink_proto, true);
	if (!sk)
		return nullptr;
	sock_init_data(nullptr, sk);
	record_init(sk, unit, NETLINK_F_KERNEL_SOCKET);
	netlink_socket_record *n = nlk_of(sk);
	// Set before bind_port makes the socket findable, so a message that arrives at once already
	// has its handler.
	n->input = config->input;
	u32 groups = config->groups < 32 ? 32 : config->groups;
	// Allocated before the lock because it may sleep, even though only the first socket of the
	// unit will use it.
	auto *masks = static_cast<u32 *>(kzalloc(words_for(groups) * 4, GFP_KERNEL));
	// Port 0 can be bound once per unit and namespace, so a second kernel socket for the same pair
	// fails here.
	if (!masks || bind_port(n, 0)) {
		kfree(masks);
		// Needed for the destructor, which refuses to clean up a socket that is not marked dead.
		sock_set_flag(sk, SOCK_FLAG_DEAD);
		sock_put(sk);
		return nullptr;
	}
	unsigned long irq = spin_lock_irqsave_flags(&nl_table_lock);
	netlink_unit &u = nl_table[unit];
	if (!u.registered++) {
		u.groups = groups;
		u.listeners = masks;
		u.flags = config->flags;
		u.owner = owner;
		u.bind = config->bind;
		u.unbind = config->unbind;
		u.release = config->release;
		// The unit owns the array now. For later sockets the pointer stays set, and the kfree
		// below returns the spare.
		masks = nullptr;
	}
	// Taken from the unit, not from config, so all sockets of a unit use the first registration's
	// hooks.
	n->bind_hook = u.bind;
	n->unbind_hook = u.unbind;
	n->release_hook = u.release;
	spin_unlock_irqrestore(&nl_table_lock, irq);
	kfree(masks);
	return sk;
}

// Undoes netlink_kernel_sock_create. The unit's configuration goes only with its last kernel
// socket; null is accepted.
void netlink_kernel_sock_release(sock *sk)
{
	if (!sk)
		return;
	netlink_socket_record *n = nlk_of(sk);
	u32 *masks = nullptr;
	unsigned long irq = spin_lock_irqsave_flags(&nl_table_lock);
	bool was_bound = n->bound;
	if (was_bound)
		unbind_port_locked(n);
	netlink_unit &u = nl_table[n->unit];
	BUG_ON(!u.registered);
	if (!--u.registered) {
		masks = u.listeners;
		// User sockets may still be members. With null masks, refresh_listener_masks does nothing
		// and netlink_has_listeners answers false.
		u.listeners = nullptr;
		u.owner = nullptr;
		u.bind = nullptr;
		u.unbind = nullptr;
		u.release = nullptr;
		u.flags = 0;
	}
	spin_unlock_irqrestore(&nl_table_lock, irq);
	kfree(masks);
	sock_set_flag(sk, SOCK_FLAG_DEAD);
	// Two references end here: the one the port table held and the one from creation.
	if (was_bound)
		sock_put(sk);
	sock_put(sk);
}

// A cheap test that lets a sender skip building a message nobody would get. The masks span all
// namespaces, so true may refer to a listener in another one.
bool netlink_has_listeners(sock *sk, unsigned group)
{
	netlink_socket_record *n = nlk_of(sk);
	BUG_ON(!(n->flags & NETLINK_F_KERNEL_SOCKET));
	unsigned long irq = spin_lock_irqsave_flags(&nl_table_lock);
	const netlink_unit &u = nl_table[n->unit];
	bool any = group_bit(u.listeners, u.groups, group);
	spin_unlock_irqrestore(&nl_table_lock, irq);
	return any;
}

int netlink_set_unit_groups(sock *sk, unsigned groups)
{
	netlink_socket_record *n = nlk_of(sk);
	if (groups < 32)
		groups = 32;
	auto *masks = static_cast<u32 *>(kzalloc(words_for(groups) * 4, GFP_KERNEL));
	if (!masks)
		return -ENOMEM;
	unsigned long irq = spin_lock_irqsave_flags(&nl_table_lock);
	netlink_unit &u = nl_table[n->unit];
	u32 *old = nullptr;
	// A new array is needed only when the word count rises: going from 40 to 64 groups stays at
	// two words, while 65 needs a third.
	if (words_for(groups) > words_for(u.groups)) {
		old = u.listeners;
		if (old)
			memcpy(masks, old, words_for(u.groups) * 4);
		u.listeners = masks;
		masks = nullptr;
	}
	// The number of groups never falls, so bits and bitmaps already in use stay in range.
	if (groups > u.groups)
		u.groups = groups;
	spin_unlock_irqrestore(&nl_table_lock, irq);
	kfree(old);
	kfree(masks);
	return 0;
}

void netlink_drop_group_members(sock *ksk, unsigned group)
{
	netlink_socket_record *k = nlk_of(ksk);
	unsigned long irq = spin_lock_irqsave_flags(&nl_table_lock);
	netlink_socket_record *n;
	// The next entry is saved first, because update_membership unlinks a socket that loses its
	// last group.
	for (list_head *pos = nl_table[k->unit].members.next, *after = pos->next;
	     pos != &nl_table[k->unit].members; pos = after, after = pos->next) {
		n = list_entry(pos, netlink_socket_record, member_node);
		// Also proves that the group lies inside this socket's bitmap, which the indexing below
		// relies on.
		if (!group_bit(n->groups, n->ngroups, group))
			continue;
		n->groups[(group - 1) / 32] &= ~(1u << ((group - 1) % 32));
		update_membership(n, n->subscriptions - 1);
	}
	spin_unlock_irqrestore(&nl_table_lock, irq);
}

// The entry is called with NETLINK_URELEASE when a bound user socket closes. The chain is a
// blocking one, so callbacks may sleep.
int netlink_register_notifier(notifier_entry *nb)
{
	return blocking_notifier_chain_register(&port_release_chain, nb);
}

int netlink_unregister_notifier(notifier_entry *nb)
{
	return blocking_notifier_chain_unregister(&port_release_chain, nb);
}

u32 netlink_socket_flags(const sock *sk)
{
	return nlk_of(const_cast<sock *>(sk))->flags;
}

// Both the current task and, as a rule, whoever opened the socket must hold the capability. A
// descriptor opened without it thus gains nothing when a privileged process writes to it. Messages
// flagged NETLINK_META_DST_GIVEN skip the opener's part.
bool netlink_sender_ns_capable(const skbuff *skb, user_namespace *ns, int cap)
{
	const netlink_buffer_meta *meta = netlink_meta(const_cast<skbuff *>(skb));
	socket *s = meta->sk ? meta->sk->sk_socket : nullptr;
	bool opener = (meta->flags & NETLINK_META_DST_GIVEN) ||
		      (s && s->f && file_cred_ns_capable(s->f, ns, cap));
	return opener && ns_capable(ns, cap);
}

bool netlink_sender_net_capable(const skbuff *skb, int cap)
{
	const netlink_buffer_meta *meta = netlink_meta(const_cast<skbuff *>(skb));
	// Without a sending socket there is no namespace to check against, so the answer is no.
	if (!meta->sk)
		return false;
	return netlink_sender_ns_capable(skb, sock_net(meta->sk)->user_ns, cap);
}

bool netlink_requester_strict_check(const skbuff *skb)
{
	const netlink_buffer_meta *meta = netlink_meta(const_cast<skbuff *>(skb));
	return meta->sk && (nlk_of(meta->sk)->flags & NETLINK_F_STRICT_CHK);
}

} // extern "C"

core_initcall(netlink_family_init);
