/*
 * The UDP socket table: one table per namespace (or the shared global
 * one) with two indexes over the same sockets, by port (primary) and by
 * address and port (secondary); binding with the random search for a free
 * port, rehash after the bound address changes, unhash; port-sharing
 * groups of one user; and the scored lookup of the socket that receives
 * a datagram.
 */
#include <norva/boot_options.h>
#include <norva/err.h>
#include <norva/errno.h>
#include <norva/gro.h>
#include <norva/kernel.h>
#include <norva/kstrtox.h>
#include <norva/mm.h>
#include <norva/nsproxy.h>
#include <norva/sched.h>
#include <norva/net_namespace.h>
#include <norva/panic.h>
#include <norva/printk.h>
#include <norva/random.h>
#include <norva/rhash.h>
#include <norva/slab.h>
#include <norva/sock_reuseport.h>
#include <norva/string.h>
#include <norva/vmalloc.h>

#include "udp_internal.h"

namespace
{

// Zero means not chosen yet; udp4_four_tuple_hash draws a nonzero value on its first call and
// keeps it from then on.
constinit u32 udp_hash_secret;

/* Slots of the primary index holding more than this many sockets make bind and lookups use the
 * secondary index. */
constexpr u32 UDP_SLOT_BUSY = 10;

udp_hash_table *table_of(const net_namespace *net)
{
	return udp_net(net)->table;
}

// Ports that differ by a multiple of the table size share a slot. The namespace's mix shifts where
// a port lands, so namespaces sharing the global table need not pile up on the same slots.
udp_hash_slot *udp_port_slot(const net_namespace *net, u16 port)
{
	udp_hash_table *t = table_of(net);
	return &t->primary[(u32(port) + net_hash_mix(net)) & t->mask];
}

udp_hash_slot *addr_slot(const net_namespace *net, u16 hash)
{
	udp_hash_table *t = table_of(net);
	return &t->secondary[hash & t->mask];
}

// Bit 0 of reuse is port sharing and the high four bits are address reuse, so 0x11 sets both.
bool sock_reuseport(const sock *sk)
{
	return sk->reuse & 1;
}
bool sock_reuseaddr(const sock *sk)
{
	return (sk->reuse >> 4) != 0;
}

/* The bound addresses are equal, a wildcard matching anything when match_wildcard. */
bool inet_local_addr_equal(const sock *a, const sock *b, bool match_wildcard)
{
	if (a->family == SOCK_FAMILY_INET6 && b->family == SOCK_FAMILY_INET6) {
		/* Two IPv6 sockets: their IPv6 addresses (:: a wildcard). */
		static const u8 any[16] = {};
		if (!memcmp(a->v6_rcv_saddr, b->v6_rcv_saddr, 16))
			return true;
		return match_wildcard &&
		       (!memcmp(a->v6_rcv_saddr, any, 16) || !memcmp(b->v6_rcv_saddr, any, 16));
	}
	/* An IPv4 socket and an IPv6 one meet only where the IPv6 one takes IPv4. */
	if (a->ipv6only || b->ipv6only)
		return false;
	if (a->rcv_saddr == b->rcv_saddr)
		return true;
	return match_wildcard && (a->rcv_saddr == be32{} || b->rcv_saddr == be32{});
}

/* Whether other keeps sk off the port (the port itself compared by the caller). */
bool conflicts(const sock *sk, const sock *other)
{
	if (other == sk || sock_net(other) != sock_net(sk))
		return false;
	if (sock_reuseaddr(sk) && sock_reuseaddr(other))
		return false;
	if (sk->bound_dev_if && other->bound_dev_if && sk->bound_dev_if != other->bound_dev_if)
		return false;
	if (!inet_local_addr_equal(sk, other, true))
		return false;
	/* Port sharing among one user's sockets. */
	if (sock_reuseport(sk) && sock_reuseport(other) && !sk->reuse_group &&
	    uid_eq(sk->uid, other->uid))
		return false;
	return true;
}

sock *node_sock(hash_list_node *n)
{
	return hash_list_entry(n, sock, node);
}
sock *addr_node_sock(hash_list_node *n)
{
	return hash_list_entry(n, sock, bind_node);
}

// Finds a conflict on any address, because the primary slot holds every socket of the port. The
// caller holds the slot lock.
bool primary_conflict(udp_hash_slot *slot, const sock *sk, u16 port)
{
	for (hash_list_node *n = slot->head.first; n; n = n->next) {
		sock *o = node_sock(n);
		if (udp_sk(o)->port_hash == port && conflicts(sk, o))
			return true;
	}
	return false;
}

/* The secondary rule: the first socket of the slot on the same address and port decides. */
bool secondary_conflict(udp_hash_slot *slot, const sock *sk, u16 port)
{
	for (hash_list_node *n = slot->head.first; n; n = n->next) {
		sock *o = addr_node_sock(n);
		if (udp_sk(o)->port_hash == port && conflicts(sk, o))
			return true;
	}
	return false;
}

/* The socket of the primary slot whose group sk joins, or none. */
sock *group_partner(udp_hash_slot *slot, const sock *sk)
{
	for (hash_list_node *n = slot->head.first; n; n = n->next) {
		sock *o = node_sock(n);
		if (o != sk && sock_net(o) == sock_net(sk) && o->family == sk->family &&
		    o->ipv6only == sk->ipv6only && udp_sk(o)->port_hash == udp_sk(sk)->port_hash &&
		    o->bound_dev_if == sk->bound_dev_if && sock_reuseport(o) &&
		    uid_eq(o->uid, sk->uid) && inet_local_addr_equal(sk, o, false))
			return o;
	}
	return nullptr;
}

/* sk joins partner's group, or starts one: 0 or an error. */
int join_group(sock *sk, sock *partner)
{
	// Tells the group code whether sk is bound to the wildcard address.
	bool any = sk->rcv_saddr == be32{};
	return partner ? reuseport_join(sk, partner, any) : reuseport_create(sk, any);
}

void slot_link(udp_hash_slot *slot, hash_list_node *n)
{
	hash_list_add_head(n, &slot->head);
	slot->count++;
}

void slot_unlink(udp_hash_slot *slot, hash_list_node *n)
{
	hash_list_del_init(n);
	slot->count--;
}

/* Takes port snum for sk, the primary slot locked by the caller. */
int take_port(sock *sk, udp_hash_slot *slot, u16 snum)
{
	udp_sock *up = udp_sk(sk);
	inet_socket_record *inet = inet_sk(sk);
	sk->num = snum;
	up->port_hash = snum;
	up->addr_port_hash = u16(up->addr_port_hash ^ snum);
	// A socket already in the table is not linked, counted or referenced a second time.
	if (!hash_list_unhashed(&sk->node))
		return 0;
	// The group is joined before linking, so a failure has only these fields to undo. The second
	// XOR with snum cancels the first and leaves the port 0 hash ready for another attempt.
	if (sock_reuseport(sk) && join_group(sk, group_partner(slot, sk))) {
		sk->num = 0;
		up->port_hash = 0;
		up->addr_port_hash = u16(up->addr_port_hash ^ snum);
		return -EADDRINUSE;
	}
	inet->sport = cpu_to_be16(snum);
	// Lookups walk the slots without their locks, so the flag must be set before the socket can be
	// found.
	sock_set_flag(sk, SOCK_FLAG_RCU_FREE);
	// The table's own reference, dropped by udp_unhash_sock.
	sock_hold(sk);
	slot_link(slot, &sk->node);
	sock_prot_inuse_add(sock_net(sk), sk->prot, 1);
	udp_hash_slot *s2 = addr_slot(sock_net(sk), up->addr_port_hash);
	// Lock order is primary slot, then secondary. Bottom halves are already off through the
	// primary lock, so the plain variant is enough.
	spin_lock(&s2->lock);
	slot_link(s2, &sk->bind_node);
	spin_unlock(&s2->lock);
	return 0;
}

void slots_init(udp_hash_slot *slots, u32 n)
{
	for (u32 i = 0; i < n; i++) {
		slots[i].head.first = nullptr;
		slots[i].count = 0;
		spin_lock_init(&slots[i].lock);
	}
}

} // namespace

extern "C" {

constinit udp_hash_table udp_global_table = {};

// The first matching option decides. Base 0 accepts hex, so "0x1000" gives 4096; "100" is raised
// to 128 and "1000000" cut to 65536. A missing, unreadable or zero value returns 0, meaning no
// size was asked for.
u32 udp_table_entries_option(void)
{
	for (unsigned i = 0; i < setup_options_count; i++) {
		if (strcmp(setup_options[i].str, "uhash_entries=") != 0)
			continue;
		const char *v = setup_option_values[i];
		unsigned long n;
		if (!v || kstrtoul(v, 0, &n))
			return 0;
		if (n && n < 128)
			n = 128;
		return n > 65536 ? 65536 : u32(n);
	}
	return 0;
}

void udp_hash_table_setup(const char *name)
{
	unsigned log, mask;
	// Each entry is two slots wide, so one allocation holds both indexes: mask + 1 primary slots
	// followed by as many secondary ones.
	auto *slots = static_cast<udp_hash_slot *>(
	    large_hash_table_alloc(name, 2 * sizeof(udp_hash_slot), udp_table_entries_option(), 21,
				   0, &log, &mask, 128, 65536));
	udp_global_table.log = log;
	udp_global_table.mask = mask;
	udp_global_table.primary = slots;
	udp_global_table.secondary = slots + mask + 1;
	slots_init(slots, 2 * (mask + 1));
}

int udp_table_namespace_init(net_namespace *net)
{
	udp_net_state *s = udp_net(net);
	// The global table is the default, so each early return below, including the one after a
	// failed allocation, leaves a usable table.
	s->table = &udp_global_table;
	if (net == &init_net)
		return 0;
	// The size comes from the namespace of the task creating this one, not from the new namespace.
	nsproxy *ns = get_current()->nsproxy;
	net_namespace *parent = ns ? ns->net_ns : nullptr;
	u32 entries = parent ? u32(udp_net(parent)->child_hash_entries) : 0;
	if (!entries)
		return 0;
	// The table size must be a power of two for masking: 200 has its top bit at 7 and becomes 2 <<
	// 7 = 256. The floor of 128 also keeps the bitmap in udp_bind_port large enough.
	if (entries < 128)
		entries = 128;
	else if (entries & (entries - 1))
		entries = 2u << (31 - __builtin_clz(entries));
	auto *t = static_cast<udp_hash_table *>(kmalloc(sizeof(udp_hash_table), GFP_KERNEL));
	auto *slots = t ? static_cast<udp_hash_slot *>(vzalloc(entries * 2 * sizeof(udp_hash_slot)))
			: nullptr;
	if (!slots) {
		kfree(t);
		_printk(KERN_WARNING
			"UDP: Failed to allocate UDP hash table (entries: %u) for a netns, "
			"fallback to the global one\n",
			entries);
		return 0;
	}
	slots_init(slots, 2 * entries);
	t->primary = slots;
	t->secondary = slots + entries;
	t->mask = entries - 1;
	t->log = u32(__builtin_ctz(entries));
	s->table = t;
	return 0;
}

void udp_table_namespace_exit(net_namespace *net)
{
	udp_net_state *s = udp_net(net);
	// Only a private table is freed. The secondary index lies in the same allocation as the
	// primary, so one vfree covers both.
	if (s->table && s->table != &udp_global_table) {
		vfree(s->table->primary);
		kfree(s->table);
	}
	s->table = nullptr;
}

// The port is XORed in last, so a hash made with port 0 can be completed later by XOR with the
// port. take_port and udp_bind_port rely on this.
u16 udp4_addr_port_hash(const net_namespace *net, be32 addr, u16 port)
{
	return u16(rht_hash_one_word(be32_to_cpu(addr), net_hash_mix(net)) ^ port);
}

u32 udp4_four_tuple_hash(const net_namespace *net, be32 laddr, u16 lport, be32 faddr, be16 fport)
{
	if (!udp_hash_secret) {
		u32 v;
		do
			v = get_random_u32();
		while (!v);
		udp_hash_secret = v;
	}
	// Both ports share the third word, local port in the high half: 7000 and 9 give 0x1b580009.
	u32 key[3] = {be32_to_cpu(laddr), be32_to_cpu(faddr),
		      (u32(lport) << 16) | be16_to_cpu(fport)};
	return rht_hash_three_words(key, udp_hash_secret + net_hash_mix(net));
}

// Port 0 searches for a free port, any other value is checked and taken. addr_port_hash must
// already hold the port 0 hash of the bound address; wildcard_hash is used only for a given port.
// Returns 0 or -EADDRINUSE.
int udp_bind_port(sock *sk, u16 port, u16 wildcard_hash)
{
	net_namespace *net = sock_net(sk);
	udp_hash_table *t = table_of(net);
	udp_sock *up = udp_sk(sk);
	if (!port) {
		int low, high;
		(void)inet_sock_port_range(sk, &low, &high);
		u32 remaining = u32(high - low + 1);
		u32 r = get_random_u32();
		// Scales the random number to the range without a division: for 32768 to 60999, r =
		// 0x80000000 gives 32768 + 14116 = 46884.
		u16 first = u16(low + u32((u64(r) * remaining) >> 32));
		// An odd multiple of the table size stays within one slot and reaches all its ports before
		// returning to the first. With 256 slots and r = 4 the step is 5 * 256 = 1280.
		u16 step = u16((r | 1) * (t->mask + 1));
		u16 last = u16(first + t->mask + 1);
		// One bit for each port of a slot: 65536 ports over at least 128 slots is at most 512,
		// which is 16 words.
		u32 bitmap[16];
		do {
			udp_hash_slot *slot = udp_port_slot(net, first);
			memset(bitmap, 0, sizeof(bitmap));
			spin_lock_bh(&slot->lock);
			for (hash_list_node *n = slot->head.first; n; n = n->next) {
				sock *o = node_sock(n);
				if (conflicts(sk, o)) {
					// Ports of one slot differ only above the low log bits, so the shift numbers
					// them uniquely. With 256 slots, 5000 is bit 19 and 5256 is bit 20.
					u32 bit = u32(udp_sk(o)->port_hash) >> t->log;
					bitmap[bit / 32] |= 1u << (bit % 32);
				}
			}
			u16 snum = first;
			do {
				u32 bit = u32(snum) >> t->log;
				// Stepping wraps at 65536 and can leave the allowed range, so the range is tested
				// for each candidate.
				if (int(snum) >= low && int(snum) <= high &&
				    !(bitmap[bit / 32] & (1u << (bit % 32))) &&
				    !inet_port_reserved(net, snum)) {
					// The slot lock is still held from the scan, so no other bind can take the
					// port in between.
					int err = take_port(sk, slot, snum);
					spin_unlock_bh(&slot->lock);
					return err;
				}
				snum = u16(snum + step);
			} while (snum != first);
			spin_unlock_bh(&slot->lock);
			first = u16(first + 1);
		} while (first != last);
		return -EADDRINUSE;
	}
	udp_hash_slot *slot = udp_port_slot(net, port);
	spin_lock_bh(&slot->lock);
	bool busy;
	udp_hash_slot *s2 = addr_slot(net, u16(up->addr_port_hash ^ port));
	// A wildcard socket conflicts with sockets on any address, which are spread over many
	// secondary slots, so it always scans the primary one.
	if (sk->rcv_saddr != be32{} && slot->count > UDP_SLOT_BUSY && slot->count >= s2->count) {
		/* A busy port: only the address's own slot and the wildcard's. */
		busy = secondary_conflict(s2, sk, port);
		if (!busy && addr_slot(net, wildcard_hash) != s2)
			busy = secondary_conflict(addr_slot(net, wildcard_hash), sk, port);
	} else {
		busy = primary_conflict(slot, sk, port);
	}
	int err = busy ? -EADDRINUSE : take_port(sk, slot, port);
	spin_unlock_bh(&slot->lock);
	return err;
}

int udp4_bind_port(sock *sk, u16 port)
{
	net_namespace *net = sock_net(sk);
	u16 wildcard = udp4_addr_port_hash(net, be32{}, port);
	udp_sk(sk)->addr_port_hash = udp4_addr_port_hash(net, sk->rcv_saddr, 0);
	return udp_bind_port(sk, port, wildcard);
}

void udp_unhash_sock(sock *sk)
{
	if (hash_list_unhashed(&sk->node))
		return;
	net_namespace *net = sock_net(sk);
	udp_sock *up = udp_sk(sk);
	udp_hash_slot *slot = udp_port_slot(net, up->port_hash);
	spin_lock_bh(&slot->lock);
	// Tested again under the lock, since another caller may have unhashed the socket after the
	// first check.
	bool was = !hash_list_unhashed(&sk->node);
	if (was) {
		reuseport_leave(sk);
		slot_unlink(slot, &sk->node);
		sk->num = 0;
		inet_sk(sk)->sport = be16{};
		sock_prot_inuse_add(net, sk->prot, -1);
		udp_hash_slot *s2 = addr_slot(net, up->addr_port_hash);
		spin_lock(&s2->lock);
		slot_unlink(s2, &sk->bind_node);
		spin_unlock(&s2->lock);
	}
	spin_unlock_bh(&slot->lock);
	// Done after unlocking, because this may be the last reference.
	if (was)
		sock_put(sk);
}

// Moves a bound socket to the secondary slot of its new address; the port and primary slot stay. A
// grouped socket leaves its group even if the slot is unchanged, since group members share one
// address.
void udp_rehash_sock(sock *sk, u16 new_hash)
{
	udp_sock *up = udp_sk(sk);
	if (hash_list_unhashed(&sk->node))
		return;
	net_namespace *net = sock_net(sk);
	udp_hash_slot *old2 = addr_slot(net, up->addr_port_hash);
	udp_hash_slot *new2 = addr_slot(net, new_hash);
	if (old2 != new2 || sk->reuse_group) {
		udp_hash_slot *slot = udp_port_slot(net, up->port_hash);
		spin_lock_bh(&slot->lock);
		reuseport_leave(sk);
		if (old2 != new2) {
			spin_lock(&old2->lock);
			slot_unlink(old2, &sk->bind_node);
			spin_unlock(&old2->lock);
			spin_lock(&new2->lock);
			slot_link(new2, &sk->bind_node);
			spin_unlock(&new2->lock);
		}
		spin_unlock_bh(&slot->lock);
	}
	up->addr_port_hash = new_hash;
}

void udp4_rehash_sock(sock *sk)
{
	udp_rehash_sock(sk, udp4_addr_port_hash(sock_net(sk), sk->rcv_saddr, sk->num));
}

int udp_hash_trap(sock *)
{
	WARN_ON_ONCE(true);
	return -EINVAL;
}

sock *inet_reuseport_select(sock *sk, skbuff *skb, int thl, net_namespace *net, be32 saddr,
			    be16 sport, be32 daddr, u16 dport, inet_tuple_hash_fn hash)
{
	if (!(sk->reuse & 1))
		return nullptr;
	return reuseport_pick_socket(sk, hash(net, daddr, dport, saddr, sport), skb, thl);
}

// Returns -1 for a mismatch, otherwise a positive score that grows with each thing the socket pins
// down. An IPv4 socket connected to the sender's address and port scores 2 + 4 + 4 + 1 = 11, an
// unconnected one 3.
int udp4_score(sock *sk, net_namespace *net, be32 saddr, be16 sport, be32 daddr, u16 port, int dif,
	       int sdif)
{
	if (sock_net(sk) != net || udp_sk(sk)->port_hash != port || sk->ipv6only)
		return -1;
	// No wildcard matching here: to find wildcard sockets the caller passes a zero daddr.
	if (sk->rcv_saddr != daddr)
		return -1;
	int score = sk->family == SOCK_FAMILY_INET ? 2 : 1;
	if (sk->daddr != be32{}) {
		if (sk->daddr != saddr)
			return -1;
		score += 4;
	}
	if (sk->dport != be16{}) {
		if (sk->dport != sport)
			return -1;
		score += 4;
	}
	if (sk->bound_dev_if) {
		if (sk->bound_dev_if != dif && sk->bound_dev_if != sdif)
			return -1;
		score += 4;
	}
	/* The incoming-processor mark: always this processor. */
	score += 1;
	return score;
}

namespace
{

/* The walk of one secondary slot: the best socket, none, or an error pointer. */
sock *udp4_lookup_slot(net_namespace *net, udp_hash_slot *slot, be32 saddr, be16 sport, be32 daddr,
		       u16 port, int dif, int sdif)
{
	return udp_slot_best(
	    slot, 0,
	    [&](sock *sk) { return udp4_score(sk, net, saddr, sport, daddr, port, dif, sdif); },
	    [&](sock *sk) {
		    return inet_reuseport_select(sk, nullptr, sizeof(udp_header), net, saddr, sport,
						 daddr, port, udp4_four_tuple_hash);
	    });
}

} // namespace

// Tries the exact address, then the wildcard, then the whole primary slot. An exact-address match
// wins over any wildcard socket, even one bound to the device that would score higher.
sock *udp4_lookup(net_namespace *net, be32 saddr, be16 sport, be32 daddr, be16 dport, int dif,
		  int sdif, skbuff *)
{
	u16 port = be16_to_cpu(dport);
	udp_hash_table *t = table_of(net);
	udp_hash_slot *s2 = &t->secondary[udp4_addr_port_hash(net, daddr, port) & t->mask];
	/* A slot holding one connected socket that matches: what the walk would choose. */
	if (hash_list_node *n = s2->head.first; n && !n->next) {
		sock *sk = hash_list_entry(n, sock, bind_node);
		if (sk->state == UDP_STATE_ESTABLISHED &&
		    udp4_score(sk, net, saddr, sport, daddr, port, dif, sdif) > 0)
			return sk;
	}
	sock *r = udp4_lookup_slot(net, s2, saddr, sport, daddr, port, dif, sdif);
	if (r && !is_error_ptr(r))
		return r;
	// An error pointer ends the lookup with no socket; only an empty result goes on to the
	// wildcard.
	if (r)
		return nullptr;
	udp_hash_slot *w = &t->secondary[udp4_addr_port_hash(net, be32{}, port) & t->mask];
	r = udp4_lookup_slot(net, w, saddr, sport, be32{}, port, dif, sdif);
	if (r && !is_error_ptr(r))
		return r;
	/* A socket whose address a connect set before its secondary slot moved. */
	udp_hash_slot *slot = &t->primary[(u32(port) + net_hash_mix(net)) & t->mask];
	sock *best = nullptr;
	int badness = 0;
	for (hash_list_node *n = slot->head.first; n; n = n->next) {
		sock *sk = node_sock(n);
		int score = udp4_score(sk, net, saddr, sport, daddr, port, dif, sdif);
		// Mismatches score -1 and never pass 0; among equal scores the first socket met stays.
		if (score > badness) {
			badness = score;
			best = sk;
		}
	}
	return best;
}

sock *udp4_lookup_for_skb(skbuff *skb, be16 sport, be16 dport)
{
	gro_control_block *cb = gro_control(skb);
	const auto *h = reinterpret_cast<const ipv4_header *>(
	    skb->data + cb->network_offsets[cb->encap_mark ? 1 : 0]);
	/* The input route's device, else the device the packet was recorded on, else its own. */
	const dst *d = skb_dst(skb);
	int dif = d && d->dev ? d->dev->ifindex : skb->skb_iif ? skb->skb_iif : skb->dev->ifindex;
	return udp4_lookup(dev_net(skb->dev), h->saddr, sport, h->daddr, dport, dif, 0, skb);
}

// Unlike udp4_score this is yes or no, and a wildcard-bound socket matches any group address,
// since several sockets may each get a copy. The source filter has the last word.
bool udp4_mcast_match(net_namespace *net, sock *sk, u16 loc_port, be32 loc_addr, be16 rmt_port,
		      be32 rmt_addr, int dif, int sdif, u16 port)
{
	(void)loc_port;
	if (sock_net(sk) != net || udp_sk(sk)->port_hash != port || sk->ipv6only)
		return false;
	if (sk->daddr != be32{} && sk->daddr != rmt_addr)
		return false;
	if (sk->dport != be16{} && sk->dport != rmt_port)
		return false;
	if (sk->rcv_saddr != be32{} && sk->rcv_saddr != loc_addr)
		return false;
	if (sk->bound_dev_if && sk->bound_dev_if != dif && sk->bound_dev_if != sdif)
		return false;
	return igmp_socket_source_allowed(sk, loc_addr, rmt_addr, dif, sdif);
}

} // extern "C"
