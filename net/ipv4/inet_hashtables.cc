/*
 * The connection tables of TCP, inet_hash_tables: the connection chains
 * (connections, children being set up and TIME-WAIT connections, keyed by
 * the four-tuple), the listening buckets (by bound address and port: a
 * lookup tries the packet's address, then the wildcard) and the two bind
 * arrays: a bind_bucket per (namespace, port) and a bind2_bucket per
 * (namespace, local address, port), owning the sockets bound there. Sized
 * at start-up ("thash_entries="). Here too: the bind-time port rules
 * (SO_REUSEADDR and SO_REUSEPORT conflicts, the fast-reuse summary, the
 * port-0 search in the lower half of the range), connect-time port
 * selection with its perturbation table and TIME-WAIT take-over, and the
 * keyed hashes of sequence numbers and ports.
 *
 * Lookups walk the connection chains and listening buckets lock-free under
 * read-side protection. A chain ends in an odd end value carrying its own
 * index, so a walker that followed an entry moved to another chain notices
 * and starts over; the connection lookup checks its match again once it
 * holds a reference. Writers of a connection chain disable bottom halves
 * and preemption (one processor: the chain lock array is empty); the
 * listening buckets and both bind arrays have a lock per chain, taken port
 * chain first, then (address, port) chain, then connection chain.
 */
#include <norva/capability.h>
#include <norva/cred.h>
#include <norva/err.h>
#include <norva/fs.h>
#include <norva/errno.h>
#include <norva/interrupt.h>
#include <norva/ipv6.h>
#include <norva/kernel.h>
#include <norva/once.h>
#include <norva/printk.h>
#include <norva/kstrtox.h>
#include <norva/math.h>
#include <norva/mm.h>
#include <norva/net_namespace.h>
#include <norva/panic.h>
#include <norva/random.h>
#include <norva/rcupdate.h>
#include <norva/rhash.h>
#include <norva/sched.h>
#include <norva/seq_file.h>
#include <norva/siphash.h>
#include <norva/slab.h>
#include <norva/sock_reuseport.h>
#include <norva/spinlock.h>
#include <norva/sprintf.h>
#include <norva/string.h>
#include <norva/timekeeping.h>
#include <norva/vmalloc.h>

#include "tcp_internal.h"

namespace
{

/* The port was chosen by connect() (a lock bit beside bind's address and port locks). */
constexpr u8 SOCK_CONNECT_BOUND = 0x10;

/* A listening bucket's end value is its index plus this, never a connection chain's. */
constexpr uintptr_t LISTEN_END_BASE = uintptr_t(1) << 29;

} // namespace

struct bind_bucket {
	net_namespace *net;
	int l3mdev;
	u16 port;
	s8 reuse_state;     /* 1 all SO_REUSEADDR and none listening, 0 not so, -1 connect() only */
	s8 reuseport_state; /* 0 none, 1 any, 2 strict (address checked), -1 connect() only */
	/* The socket that set reuseport_state. */
	kuid_t owner_uid;
	u8 v6_rcv_saddr[16];
	be32 rcv_saddr;
	u16 family;
	u8 ipv6only;
	u8 reuse_value;
	int bound_dev_if;
	hash_list_node chain;
	hash_list_head bind2_list; /* its bind2_bucket records through bucket_node */
	rcu_callback rcu;
};

struct bind2_bucket {
	net_namespace *net;
	int l3mdev;
	u16 port;
	u16 addr_type;       /* IPV6_ADDR_MAPPED for an IPv4 socket */
	u8 v6_rcv_saddr[16]; /* IPv4 addresses as ::ffff:a.b.c.d */
	s8 reuse_state;      /* copies of the bind_bucket's, taken at each bind */
	s8 reuseport_state;
	bind_bucket *bucket;
	bind_chain *home; /* its (address, port) chain */
	hash_list_node chain;
	hash_list_node bucket_node;
	hash_list_head owners; /* sockets and TIME-WAIT records through bind_node */
};

struct bind_chain {
	spinlock lock;
	hash_list_head head;
};

struct listen_bucket {
	spinlock lock;
	hash_list_head head; /* through sock::node, ending in an end value */
};

inet_hash_tables global_hash_tables;
u32 inet_ehash_secret;

namespace
{

constinit unsigned long thash_entries;
bool ehash_secret_drawn;
DEFINE_STATIC_KEY_TRUE(ehash_secret_key);
u32 *port_perturb_table; /* "Table-perturb" */
bool port_perturb_filled;
DEFINE_STATIC_KEY_TRUE(port_perturb_key);
siphash_key_t seq_secret;
siphash_key_t port_secret;

/* The connection hash's seed: drawn once, on the first listen or connect. */
void ehash_secret_draw(void)
{
	unsigned long flags;
	if (static_branch_likely(&ehash_secret_key) && once_begin(&ehash_secret_drawn, &flags)) {
		get_random_bytes(&inet_ehash_secret, sizeof(inet_ehash_secret));
		once_finish(&ehash_secret_drawn, &ehash_secret_key.key, &flags, nullptr);
	}
}

/* End values: odd words that carry a chain's index. */
hash_list_node *end_value(uintptr_t index)
{
	return reinterpret_cast<hash_list_node *>(index << 1 | 1);
}

/* Chain edits that keep a concurrent walker's position usable: an entry is published only
 * once linked, and one that leaves keeps its next pointer. */
void chain_add_head(hash_list_node *n, hash_list_head *h)
{
	hash_list_node *first = h->first;
	n->next = first;
	n->pprev = &h->first;
	if (first && !is_end_value(first))
		first->pprev = &n->next;
	rcu_assign_pointer(h->first, n);
}

void chain_add_tail(hash_list_node *n, hash_list_head *h)
{
	hash_list_node **link = &h->first;
	while (*link && !is_end_value(*link))
		link = &(*link)->next;
	n->next = *link;
	n->pprev = link;
	rcu_assign_pointer(*link, n);
}

void chain_unlink(hash_list_node *n)
{
	hash_list_node *next = n->next;
	store_once(*n->pprev, next);
	if (next && !is_end_value(next))
		next->pprev = n->pprev;
	n->pprev = nullptr;
}

/* n takes old's exact place in its chain; old becomes unhashed. */
void chain_replace(hash_list_node *old, hash_list_node *n)
{
	n->next = old->next;
	n->pprev = old->pprev;
	if (n->next && !is_end_value(n->next))
		n->next->pprev = &n->next;
	rcu_assign_pointer(*n->pprev, n);
	old->pprev = nullptr;
}

/* Writers of a connection chain: the lock hash & est_lock_mask selects is, on one processor,
 * bottom halves and preemption off (what every bottom-half spin lock here comes to). */
void est_chain_lock(u32)
{
	preempt_count_add(SOFTIRQ_LOCK_OFFSET);
	barrier();
}
void est_chain_unlock(u32)
{
	barrier();
	preempt_count_sub(SOFTIRQ_LOCK_OFFSET);
}

/* The connection hash of sk without its local port, by the family of its packets. */
u32 sock_ehash_port0(const sock *sk)
{
	if (tcp_over_ipv6(sk))
		return inet6_established_hash(sock_net(sk), sk->v6_rcv_saddr, 0, sk->v6_daddr,
					      sk->dport);
	return ehash_port0(sock_net(sk), sk->rcv_saddr, sk->daddr, sk->dport);
}

/* Whether two connections (the same namespace and port) have the same four-tuple. */
bool same_tuple(const sock *a, const sock *b)
{
	if (a->dport != b->dport || tcp_over_ipv6(a) != tcp_over_ipv6(b))
		return false;
	if (tcp_over_ipv6(a))
		return !memcmp(a->v6_daddr, b->v6_daddr, 16) &&
		       !memcmp(a->v6_rcv_saddr, b->v6_rcv_saddr, 16);
	return a->daddr == b->daddr && a->rcv_saddr == b->rcv_saddr;
}

} // namespace

/* The tables of a namespace other than the initial one. */
inet_hash_tables *tables_of_namespace(const net_namespace *net)
{
	tcp_net_state *ts = tcp_net(net);
	inet_hash_tables *t = ts ? ts->tw_control.tables : nullptr;
	return t ? t : &global_hash_tables;
}

namespace
{

bind_chain *bind_chain_of(const net_namespace *net, u16 port)
{
	return &global_hash_tables.bind_chains[(u32(port) + net_hash_mix(net)) &
					       (global_hash_tables.bind_chain_count - 1)];
}

bind_chain *bind2_chain_of(u32 portaddr_hash)
{
	return &global_hash_tables
		    .bind2_chains[portaddr_hash & (global_hash_tables.bind_chain_count - 1)];
}

listen_bucket *listen_bucket_of(u32 portaddr_hash)
{
	return &global_hash_tables.listen_buckets[portaddr_hash & global_hash_tables.listen_mask];
}

/* The listening bucket of sk: by its bound address as its family stores it. */
listen_bucket *listen_bucket_of_sock(const sock *sk)
{
	if (sk->family == SOCK_FAMILY_INET6)
		return listen_bucket_of(
		    inet6_portaddr_hash(sock_net(sk), sk->v6_rcv_saddr, sk->num));
	return listen_bucket_of(inet_portaddr_hash(sock_net(sk), sk->rcv_saddr, sk->num));
}

constexpr u8 V6_ANY[16] = {};

/* Word i of an IPv6 address, as it sits in memory (the copies compile to loads and stores). */
u32 v6_word(const u8 *a, int i)
{
	u32 w;
	__builtin_memcpy(&w, a + 4 * i, 4);
	return w;
}
u32 mapped_marker(void)
{
	constexpr u8 bytes[4] = {0, 0, 0xff, 0xff};
	u32 w;
	__builtin_memcpy(&w, bytes, 4);
	return w;
}
bool v6_is_mapped(const u8 *a)
{
	return !(v6_word(a, 0) | v6_word(a, 1)) && v6_word(a, 2) == mapped_marker();
}
bool v6_is_any(const u8 *a)
{
	return !(v6_word(a, 0) | v6_word(a, 1) | v6_word(a, 2) | v6_word(a, 3));
}
bool v6_equal(const u8 *a, const u8 *b)
{
	return !((v6_word(a, 0) ^ v6_word(b, 0)) | (v6_word(a, 1) ^ v6_word(b, 1)) |
		 (v6_word(a, 2) ^ v6_word(b, 2)) | (v6_word(a, 3) ^ v6_word(b, 3)));
}
void v6_copy(u8 *to, const u8 *from)
{
	__builtin_memcpy(to, from, 16);
}
void v6_set_mapped(u8 *a, be32 addr)
{
	u32 zero = 0, marker = mapped_marker();
	__builtin_memcpy(a, &zero, 4);
	__builtin_memcpy(a + 4, &zero, 4);
	__builtin_memcpy(a + 8, &marker, 4);
	__builtin_memcpy(a + 12, &addr, 4);
}
be32 v6_mapped_word(const u8 *a)
{
	be32 w;
	__builtin_memcpy(&w, a + 12, 4);
	return w;
}

/* Whether listener sk is bound to addr as an IPv4 address (0: the wildcard): an IPv4 socket by
 * its address, an IPv6 one by :: or the IPv4-mapped form. */
bool listens_on_ipv4(const sock *sk, be32 addr)
{
	if (sk->family != SOCK_FAMILY_INET6)
		return sk->rcv_saddr == addr;
	const u8 *a = sk->v6_rcv_saddr;
	if (addr == be32{})
		return v6_is_any(a);
	return v6_is_mapped(a) && v6_mapped_word(a) == addr;
}

/* The local address of an entry in the IPv6 form the bind2 buckets key on. */
void bind2_address_of(const sock *sk, u8 *out)
{
	if (sk->family == SOCK_FAMILY_INET6)
		v6_copy(out, sk->v6_rcv_saddr);
	else
		v6_set_mapped(out, sk->rcv_saddr);
}

u32 bind2_hash(const net_namespace *net, const u8 *addr, u16 port)
{
	/* The IPv4 forms hash as their IPv4 word (inet6_portaddr_hash's rule). */
	if (v6_is_mapped(addr))
		return inet_portaddr_hash(net, v6_mapped_word(addr), port);
	return inet6_portaddr_hash(net, addr, port);
}

bool reuseaddr(const sock *sk)
{
	return (sk->reuse >> 4) != 0;
}
u8 reuse_value(const sock *sk)
{
	return u8(sk->reuse >> 4);
}
bool reuseport(const sock *sk)
{
	return (sk->reuse & 1) != 0;
}
/* A socket already in a port-sharing group shares a port by SO_REUSEPORT only while the
 * group holds closed listeners. */
bool group_usable(const sock *sk)
{
	return !sk->reuse_group || reuseport_has_closed(sk);
}

bool connect_bound(const sock *o)
{
	return o->state == TCP_TIME_WAIT ? (tcp_tw(o)->flags & TW_FLAG_CONNECT_BOUND) != 0
					 : (o->userlocks & SOCK_CONNECT_BOUND) != 0;
}

/* Whether sk is bound to a specific address (not 0.0.0.0, ::, or ::ffff:0.0.0.0). */
bool bound_to_specific(const sock *sk)
{
	if (sk->family != SOCK_FAMILY_INET6)
		return sk->rcv_saddr != be32{};
	const u8 *a = sk->v6_rcv_saddr;
	return !v6_is_any(a) && !(v6_is_mapped(a) && v6_mapped_word(a) == be32{});
}

/* Whether sk is IPv4 or bound to an IPv4-mapped address. */
bool binds_as_ipv4(const sock *sk)
{
	return sk->family != SOCK_FAMILY_INET6 || v6_is_mapped(sk->v6_rcv_saddr);
}

/* The side of an address comparison: family, address in IPv6 form, IPv6-only flag. */
struct addr_side {
	bool is_ipv6;
	u8 addr[16];
	bool ipv6only;
};

addr_side side_of(const sock *sk)
{
	addr_side s{};
	s.is_ipv6 = sk->family == SOCK_FAMILY_INET6;
	bind2_address_of(sk, s.addr);
	s.ipv6only = s.is_ipv6 && sk->ipv6only;
	return s;
}

bool ipv4_addr_equal(be32 a, be32 b, bool b_ipv6only, bool match_a_wild, bool match_b_wild)
{
	if (b_ipv6only)
		return false;
	if (a == b)
		return true;
	return (match_a_wild && a == be32{}) || (match_b_wild && b == be32{});
}

/* The address-equality rule, each side's wildcard matched only when asked. */
bool sides_equal(const addr_side &a, const addr_side &b, bool match_a_wild, bool match_b_wild)
{
	bool a_mapped = v6_is_mapped(a.addr), b_mapped = v6_is_mapped(b.addr);
	if (!a.is_ipv6) {
		if (b.ipv6only)
			return false;
		/* An IPv6 other with a real IPv6 address has no IPv4 address to equal. */
		if (b.is_ipv6 && !b_mapped && !v6_is_any(b.addr))
			return match_a_wild && v6_mapped_word(a.addr) == be32{};
		be32 bw = b_mapped ? v6_mapped_word(b.addr) : be32{};
		return ipv4_addr_equal(v6_mapped_word(a.addr), bw, false, match_a_wild,
				       match_b_wild);
	}
	if (a_mapped && b_mapped)
		return ipv4_addr_equal(v6_mapped_word(a.addr), v6_mapped_word(b.addr), b.ipv6only,
				       match_a_wild, match_b_wild);
	bool a_any = v6_is_any(a.addr), b_any = v6_is_any(b.addr);
	if (a_any && b_any)
		return true;
	if (b_any && match_b_wild)
		return !(b.ipv6only && a_mapped);
	if (a_any && match_a_wild)
		return !(a.ipv6only && b_mapped);
	return v6_equal(a.addr, b.addr);
}

bind_bucket *bind_bucket_find(const bind_chain *c, const net_namespace *net, u16 port)
{
	for (hash_list_node *n = load_once(c->head.first); n; n = load_once(n->next)) {
		auto *b = hash_list_entry(n, bind_bucket, chain);
		if (b->net == net && b->l3mdev == 0 && b->port == port)
			return b;
	}
	return nullptr;
}

bind_bucket *bind_bucket_create(bind_chain *c, net_namespace *net, u16 port)
{
	auto *b =
	    static_cast<bind_bucket *>(kmem_cache_alloc(global_hash_tables.bind_cache, GFP_ATOMIC));
	if (!b)
		return nullptr;
	/* The recorded owner fields are read only once reuseport_state says they were set. */
	b->net = net;
	b->l3mdev = 0;
	b->port = port;
	b->reuse_state = b->reuseport_state = 0;
	b->bind2_list.first = nullptr;
	chain_add_head(&b->chain, &c->head);
	return b;
}

void bind_bucket_free_rcu(rcu_callback *head)
{
	kmem_cache_free(global_hash_tables.bind_cache, record_of(head, bind_bucket, rcu));
}

/* The bind release rule: a bucket without bind2 records goes (after a grace period, for the
 * lock-free pass of connect); one whose bind2 records are all connect()-only becomes so. */
void bind_bucket_release_rule(bind_bucket *b)
{
	if (!b->bind2_list.first) {
		chain_unlink(&b->chain);
		call_rcu(&b->rcu, bind_bucket_free_rcu);
		return;
	}
	if (b->reuse_state == -1 && b->reuseport_state == -1)
		return;
	for (hash_list_node *n = b->bind2_list.first; n; n = n->next) {
		auto *b2 = hash_list_entry(n, bind2_bucket, bucket_node);
		if (b2->reuse_state != -1 || b2->reuseport_state != -1)
			return;
	}
	b->reuse_state = b->reuseport_state = -1;
}

bool bind2_matches(const bind2_bucket *b2, const net_namespace *net, const u8 *addr, u16 port)
{
	return b2->net == net && b2->l3mdev == 0 && b2->port == port &&
	       v6_equal(b2->v6_rcv_saddr, addr);
}

bind2_bucket *bind2_bucket_find(const bind_chain *c, const net_namespace *net, const u8 *addr,
				u16 port)
{
	for (hash_list_node *n = c->head.first; n; n = n->next) {
		auto *b2 = hash_list_entry(n, bind2_bucket, chain);
		if (bind2_matches(b2, net, addr, port))
			return b2;
	}
	return nullptr;
}

void bind2_bucket_init(bind2_bucket *b2, bind_chain *c, bind_bucket *b, const sock *sk,
		       const u8 *addr)
{
	b2->net = b->net;
	b2->l3mdev = 0;
	b2->port = b->port;
	v6_copy(b2->v6_rcv_saddr, addr);
	b2->addr_type = sk->family == SOCK_FAMILY_INET6
			    ? u16(__ipv6_addr_type(reinterpret_cast<const in6_addr *>(addr)))
			    : IPV6_ADDR_MAPPED;
	b2->reuse_state = b2->reuseport_state = 0;
	b2->bucket = b;
	b2->home = c;
	b2->owners.first = nullptr;
	hash_list_add_head(&b2->bucket_node, &b->bind2_list);
	chain_add_head(&b2->chain, &c->head);
}

bind2_bucket *bind2_bucket_create(bind_chain *c, bind_bucket *b, const sock *sk, const u8 *addr)
{
	auto *b2 = static_cast<bind2_bucket *>(
	    kmem_cache_alloc(global_hash_tables.bind2_cache, GFP_ATOMIC));
	if (b2)
		bind2_bucket_init(b2, c, b, sk, addr);
	return b2;
}

/* The bind2 release rule: a bucket without owners goes at once; one whose owners all got
 * the port from connect() becomes connect()-only. */
void bind2_bucket_release_rule(bind2_bucket *b2)
{
	if (!b2->owners.first) {
		chain_unlink(&b2->chain);
		hash_list_del(&b2->bucket_node);
		kmem_cache_free(global_hash_tables.bind2_cache, b2);
		return;
	}
	if (b2->reuse_state == -1 && b2->reuseport_state == -1)
		return;
	for (hash_list_node *n = b2->owners.first; n; n = n->next)
		if (!connect_bound(hash_list_entry(n, sock, bind_node)))
			return;
	b2->reuse_state = b2->reuseport_state = -1;
}

/* Whether sk matches the SO_REUSEPORT owner recorded in b. */
bool reuseport_match(const bind_bucket *b, const sock *sk)
{
	if (b->reuseport_state <= 0 || !reuseport(sk) || !uid_eq(b->owner_uid, sk->uid))
		return false;
	if (b->reuseport_state == 1)
		return true;
	if (b->family != sk->family || b->ipv6only != sk->ipv6only ||
	    b->bound_dev_if != sk->bound_dev_if || b->reuse_value != reuse_value(sk))
		return false;
	if (sk->family == SOCK_FAMILY_INET6) {
		addr_side rec{true, {}, b->ipv6only != 0};
		memcpy(rec.addr, b->v6_rcv_saddr, 16);
		return sides_equal(side_of(sk), rec, false, true);
	}
	return !sk->ipv6only && (b->rcv_saddr == sk->rcv_saddr || b->rcv_saddr == be32{});
}

void reuseport_record(bind_bucket *b, const sock *sk)
{
	b->owner_uid = sk->uid;
	memcpy(b->v6_rcv_saddr, sk->v6_rcv_saddr, 16);
	b->rcv_saddr = sk->rcv_saddr;
	b->family = sk->family;
	b->ipv6only = sk->ipv6only;
	b->reuse_value = reuse_value(sk);
	b->bound_dev_if = sk->bound_dev_if;
}

/* The fast-reuse summary after sk binds to b2 (before it joins the owners). */
void fast_reuse_update(bind_bucket *b, bind2_bucket *b2, const sock *sk)
{
	bool reuse = reuse_value(sk) && sk->state != TCP_LISTEN;
	bool alone =
	    b->bind2_list.first == &b2->bucket_node && !b2->bucket_node.next && !b2->owners.first;
	if (alone) {
		b->reuse_state = reuse ? 1 : 0;
		if (reuseport(sk)) {
			b->reuseport_state = 1;
			reuseport_record(b, sk);
		} else {
			b->reuseport_state = 0;
		}
	} else {
		if (!reuse)
			b->reuse_state = 0;
		if (reuseport(sk)) {
			if (!reuseport_match(b, sk)) {
				b->reuseport_state = 2;
				reuseport_record(b, sk);
			}
		} else {
			b->reuseport_state = 0;
		}
	}
	b2->reuse_state = b->reuse_state;
	b2->reuseport_state = b->reuseport_state;
}

/* An owner of a bind2 bucket that conflicts with sk (a specific address's rule). */
bool bind2_owners_conflict(const sock *sk, const bind2_bucket *b2, bool relax, bool share)
{
	for (hash_list_node *n = b2->owners.first; n; n = n->next) {
		const sock *o = hash_list_entry(n, sock, bind_node);
		if (o->family == SOCK_FAMILY_INET6 && o->ipv6only && binds_as_ipv4(sk))
			continue;
		if (inet_sock_pair_conflict(sk, o, sk->uid, relax, group_usable(sk), share))
			return true;
	}
	return false;
}

/* For a socket bound to a specific address: whether an owner of the port's wildcard buckets
 * ((::, port) and, for IPv4 ones, (0.0.0.0, port)) conflicts. Each under its chain's lock. */
bool wildcard_buckets_conflict(const sock *sk, u16 port, bool relax, bool share)
{
	net_namespace *net = sock_net(sk);
	u8 mapped_any[16];
	v6_set_mapped(mapped_any, be32{});
	const u8 *addrs[2] = {V6_ANY, mapped_any};
	int count = binds_as_ipv4(sk) ? 2 : 1;
	for (int i = 0; i < count; i++) {
		bind_chain *c = bind2_chain_of(bind2_hash(net, addrs[i], port));
		spin_lock(&c->lock);
		bind2_bucket *b2 = bind2_bucket_find(c, net, addrs[i], port);
		bool busy = b2 && bind2_owners_conflict(sk, b2, relax, share);
		spin_unlock(&c->lock);
		if (busy)
			return true;
	}
	return false;
}

/* Whether the port of b is busy for sk (its own bind2 bucket b2, or none). */
bool port_conflict(const sock *sk, const bind_bucket *b, const bind2_bucket *b2, bool relax,
		   bool share)
{
	if (bound_to_specific(sk))
		return b2 && bind2_owners_conflict(sk, b2, relax, share);
	for (hash_list_node *n = b->bind2_list.first; n; n = n->next) {
		const auto *other = hash_list_entry(n, bind2_bucket, bucket_node);
		for (hash_list_node *m = other->owners.first; m; m = m->next) {
			const sock *o = hash_list_entry(m, sock, bind_node);
			if (inet_sock_pair_conflict(sk, o, sk->uid, relax, group_usable(sk),
						    share) &&
			    inet_local_addr_equal(sk, o, true))
				return true;
		}
	}
	return false;
}

/* Whether the explicit bind of sk to b may skip the conflict check. */
bool fast_reuse_allows(const bind_bucket *b, const sock *sk)
{
	if (!b->bind2_list.first)
		return false;
	if (reuse_value(sk) == 2)
		return true;
	if (b->reuse_state > 0 && reuseaddr(sk) && sk->state != TCP_LISTEN)
		return true;
	return reuseport_match(b, sk);
}

/* The port-0 search of bind over [low, high): the port found (with its port chain and
 * (address, port) chain locks held and its buckets in *out, *out2, either none when free), or
 * 0. */
u16 search_port(sock *sk, int low, int high, bool relax, bind_bucket **out, bind2_bucket **out2,
		bind_chain **chain, bind_chain **chain2) NO_THREAD_SAFETY_ANALYSIS
{
	net_namespace *net = sock_net(sk);
	u8 addr[16];
	bind2_address_of(sk, addr);
	bool specific = bound_to_specific(sk);
	int remaining = high - low;
	if (remaining > 1)
		remaining &= ~1;
	if (remaining <= 0)
		return 0;
	int offset = int(get_random_u32_below(u32(remaining)));
	offset |= 1;
	for (int pass = 0; pass < 2; pass++) {
		int port = low + offset;
		for (int i = 0; i < remaining; i += 2, port += 2) {
			if (port >= high)
				port -= remaining;
			if (inet_port_reserved(net, u16(port)))
				continue;
			bind_chain *c = bind_chain_of(net, u16(port));
			spin_lock_bh(&c->lock);
			if (specific && wildcard_buckets_conflict(sk, u16(port), relax, false)) {
				spin_unlock_bh(&c->lock);
				continue;
			}
			bind_chain *c2 = bind2_chain_of(bind2_hash(net, addr, u16(port)));
			spin_lock(&c2->lock);
			bind_bucket *b = bind_bucket_find(c, net, u16(port));
			bind2_bucket *b2 =
			    b ? bind2_bucket_find(c2, net, addr, u16(port)) : nullptr;
			if (b && port_conflict(sk, b, b2, relax, false)) {
				spin_unlock(&c2->lock);
				spin_unlock_bh(&c->lock);
				continue;
			}
			*out = b;
			*out2 = b2;
			*chain = c;
			*chain2 = c2;
			return u16(port);
		}
		offset--;
		if (offset & 1)
			break;
	}
	return 0;
}

} // namespace

/* The uniqueness check of sk's four-tuple on port (hash: with that port). Lock-free form
 * (locked false): 0 when no live connection holds it (a TIME-WAIT holder stops the walk).
 * Locked form: a TIME-WAIT holder that may be taken over is; then sk is hashed with port and
 * the holder removed ("TWRecycled"), returned in *tw with a reference when tw is given,
 * released at once otherwise. 0 or -EADDRNOTAVAIL. */
int inet_established_unique_check(sock *sk, u16 port, sock **tw, bool lock_free, u32 hash)
{
	bool locked = !lock_free;
	net_namespace *net = sock_net(sk);
	inet_hash_tables *t = tables_of(net);
	hash_list_head *h = est_chain_of(t, hash);
	unsigned slot = hash & t->est_mask;
	if (!locked) {
		rcu_read_lock();
	again:
		hash_list_node *n;
		for (n = load_once(h->first); n && !is_end_value(n); n = load_once(n->next)) {
			sock *o = hash_list_entry(n, sock, node);
			if (o->hash != hash || o->net != net || o->num != port ||
			    !same_tuple(o, sk))
				continue;
			if (o->bound_dev_if && o->bound_dev_if != sk->bound_dev_if)
				continue;
			rcu_read_unlock();
			return o->state == TCP_TIME_WAIT ? 0 : -EADDRNOTAVAIL;
		}
		if (!n || end_index(n) != slot)
			goto again;
		rcu_read_unlock();
		return 0;
	}
	sock *taken = nullptr;
	est_chain_lock(hash);
	for (hash_list_node *n = h->first; !is_end_value(n); n = n->next) {
		sock *o = hash_list_entry(n, sock, node);
		if (o->hash != hash || o->net != net || o->num != port || !same_tuple(o, sk))
			continue;
		if (o->bound_dev_if && o->bound_dev_if != sk->bound_dev_if)
			continue;
		if (o->state == TCP_TIME_WAIT && tcp_tw_takeover_allowed(sk, o, tw)) {
			taken = o;
			break;
		}
		est_chain_unlock(hash);
		return -EADDRNOTAVAIL;
	}
	sk->num = port;
	inet_sk(sk)->sport = cpu_to_be16(port);
	sk->hash = hash;
	chain_add_head(&sk->node, h);
	if (taken) {
		chain_unlink(&taken->node);
		tcp_ext_count(net, TCPEXT_TW_RECYCLED);
	}
	est_chain_unlock(hash);
	if (taken) {
		/* The chain's reference goes; the take-over's own stays with the taker. */
		inet_tw_put(tcp_tw(taken));
		if (tw)
			*tw = taken;
		else
			inet_tw_deschedule_put(tcp_tw(taken));
	}
	return 0;
}

namespace
{

/* Binds sk to b and b2 (both chain locks held) without a conflict check, creating what is
 * missing: 0 or -EADDRINUSE. */
int bind_to_buckets(sock *sk, u16 port, bind_chain *c, bind_chain *c2, bind_bucket *b,
		    bind2_bucket *b2)
{
	u8 addr[16];
	bind2_address_of(sk, addr);
	bool made = false;
	if (!b) {
		b = bind_bucket_create(c, sock_net(sk), port);
		if (!b)
			return -EADDRINUSE;
		made = true;
	}
	if (!b2) {
		b2 = bind2_bucket_create(c2, b, sk, addr);
		if (!b2) {
			if (made)
				bind_bucket_release_rule(b);
			return -EADDRINUSE;
		}
	}
	fast_reuse_update(b, b2, sk);
	inet_port_attach(sk, b, b2, port);
	return 0;
}

} // namespace

namespace
{

} // namespace

extern "C" {

void inet_hash_tables_setup(void)
{
	unsigned shift, mask;
	cache_create_args args = {};
	/* The caches outlive a second sizing (a benchmark sizes the tables twice). */
	if (!global_hash_tables.bind_cache)
		global_hash_tables.bind_cache = __kmem_cache_create_args(
		    "tcp_bind_bucket", sizeof(bind_bucket), &args, SLABF_HWALIGN | SLABF_PANIC);
	if (!global_hash_tables.bind2_cache)
		global_hash_tables.bind2_cache = __kmem_cache_create_args(
		    "tcp_bind2_bucket", sizeof(bind2_bucket), &args, SLABF_HWALIGN | SLABF_PANIC);
	global_hash_tables.listen_buckets = static_cast<listen_bucket *>(
	    large_hash_table_alloc("tcp_listen_portaddr_hash", sizeof(listen_bucket), thash_entries,
				   21, HASH_ZERO, &shift, &mask, 0, 64 * 1024));
	global_hash_tables.listen_mask = mask;
	for (unsigned i = 0; i <= global_hash_tables.listen_mask; i++) {
		spin_lock_init(&global_hash_tables.listen_buckets[i].lock);
		global_hash_tables.listen_buckets[i].head.first = end_value(i + LISTEN_END_BASE);
	}
	global_hash_tables.est_chains = static_cast<hash_list_head *>(
	    large_hash_table_alloc("TCP established", sizeof(hash_list_head), thash_entries, 17, 0,
				   &shift, &mask, 0, thash_entries ? 0 : 512 * 1024));
	global_hash_tables.est_mask = mask;
	for (unsigned i = 0; i <= global_hash_tables.est_mask; i++)
		global_hash_tables.est_chains[i].first = end_value(i);
	global_hash_tables.est_lock_mask = 0;
	/* Two heads an entry: the port chains, then the (address, port) chains. */
	global_hash_tables.bind_chains = static_cast<bind_chain *>(large_hash_table_alloc(
	    "TCP bind", 2 * sizeof(bind_chain), global_hash_tables.est_mask + 1, 17, HASH_ZERO,
	    &shift, &mask, 0, 64 * 1024));
	global_hash_tables.bind_chain_count = mask + 1;
	global_hash_tables.bind2_chains =
	    global_hash_tables.bind_chains + global_hash_tables.bind_chain_count;
	for (unsigned i = 0; i < 2 * global_hash_tables.bind_chain_count; i++) {
		spin_lock_init(&global_hash_tables.bind_chains[i].lock);
		global_hash_tables.bind_chains[i].head.first = nullptr;
	}
	global_hash_tables.is_per_namespace = false;
	port_perturb_table = static_cast<u32 *>(large_hash_table_alloc(
	    "Table-perturb", sizeof(u32), 256, 0, 0, &shift, &mask, 256, 256));
	printk(KERN_INFO "TCP: Hash tables configured (established %u bind %u)\n",
	       global_hash_tables.est_mask + 1, global_hash_tables.bind_chain_count);
	get_random_bytes(&seq_secret, sizeof(seq_secret));
	get_random_bytes(&port_secret, sizeof(port_secret));
}

int thash_entries_option(const char *value)
{
	unsigned long n;
	if (!value || kstrtoul(value, 0, &n))
		return 0;
	thash_entries = n;
	return 1;
}

unsigned inet_established_chains(void)
{
	return global_hash_tables.est_mask + 1;
}

unsigned inet_namespace_chains(const net_namespace *net)
{
	return tables_of(net)->est_mask + 1;
}

inet_hash_tables *inet_global_tables(void)
{
	return &global_hash_tables;
}

inet_hash_tables *inet_tables_create_per_namespace(const inet_hash_tables *global, unsigned chains)
{
	unsigned n = chains <= 1 ? 1 : 2u << (31 - __builtin_clz(chains - 1));
	auto *t = static_cast<inet_hash_tables *>(kmalloc(sizeof(inet_hash_tables), GFP_KERNEL));
	auto *heads =
	    t ? static_cast<hash_list_head *>(vzalloc(n * sizeof(hash_list_head))) : nullptr;
	if (!heads) {
		kfree(t);
		printk(KERN_WARNING "TCP: Failed to allocate TCP ehash (entries: %u) for a netns, "
				    "fallback to the global one\n",
		       n);
		return nullptr;
	}
	*t = *global;
	t->est_chains = heads;
	t->est_mask = n - 1;
	for (unsigned i = 0; i < n; i++)
		heads[i].first = end_value(i);
	t->is_per_namespace = true;
	return t;
}

void inet_tables_free_per_namespace(inet_hash_tables *t)
{
	if (!t || !t->is_per_namespace)
		return;
	vfree(t->est_chains);
	kfree(t);
}

bool inet_tables_are_private(const inet_hash_tables *t)
{
	return t && t->is_per_namespace;
}

unsigned inet_bind_chain_count(void)
{
	return global_hash_tables.bind_chain_count;
}

u32 net_seq_hash_ipv4(be32 saddr, be32 daddr, be16 sport, be16 dport)
{
	u32 h =
	    u32(siphash_three_u32(be32_to_cpu(saddr), be32_to_cpu(daddr),
				  u32(be16_to_cpu(sport)) << 16 | be16_to_cpu(dport), &seq_secret));
	/* A clock of 64 ns steps keeps successive connections' sequences apart. */
	return h + u32(ktime_get_mono_fast_ns() >> 6);
}

u64 net_port_hash_ipv4(be32 saddr, be32 daddr, be16 dport)
{
	return siphash_three_u32(be32_to_cpu(saddr), be32_to_cpu(daddr), be16_to_cpu(dport),
				 &port_secret);
}

u32 net_seq_hash_ipv6(const void *saddr, const void *daddr, be16 sport, be16 dport)
{
	u8 key[36];
	memcpy(key, saddr, 16);
	memcpy(key + 16, daddr, 16);
	memcpy(key + 32, &sport, 2);
	memcpy(key + 34, &dport, 2);
	u32 h = u32(siphash_buffer(key, sizeof(key), &seq_secret));
	return h + u32(ktime_get_mono_fast_ns() >> 6);
}

u64 net_port_hash_ipv6(const void *saddr, const void *daddr, be16 dport)
{
	u8 key[34];
	memcpy(key, saddr, 16);
	memcpy(key + 16, daddr, 16);
	memcpy(key + 32, &dport, 2);
	return siphash_buffer(key, sizeof(key), &port_secret);
}

bool inet_local_addr_equal(const sock *sk, const sock *other, bool match_wildcard)
{
	return sides_equal(side_of(sk), side_of(other), match_wildcard, match_wildcard);
}

bool inet_sock_pair_conflict(const sock *sk, const sock *other, kuid_t uid, bool relax,
			     bool group_usable, bool share_allowed)
{
	if (other == sk)
		return false;
	if (sk->bound_dev_if && other->bound_dev_if && sk->bound_dev_if != other->bound_dev_if)
		return false;
	bool both_reuseport = reuseport(sk) && reuseport(other) && group_usable &&
			      (other->state == TCP_TIME_WAIT || uid_eq(uid, other->uid));
	if (reuse_value(sk) && reuse_value(other) && other->state != TCP_LISTEN) {
		if (!relax)
			return true;
		return !share_allowed && both_reuseport;
	}
	return !(share_allowed && both_reuseport);
}

void inet_port_attach(sock *sk, bind_bucket *b, bind2_bucket *b2, u16 port)
{
	inet_connection_sock *conn = inet_conn_sk(sk);
	sk->num = port;
	inet_sk(sk)->sport = cpu_to_be16(port);
	if (conn->port_bucket) {
		/* Already linked: to exactly these buckets. */
		WARN_ON_ONCE(conn->port_bucket != b || conn->port_addr_bucket != b2);
		return;
	}
	conn->port_bucket = b;
	conn->port_addr_bucket = b2;
	hash_list_add_head(&sk->bind_node, &b2->owners);
}

int inet_csk_get_port(sock *sk, u16 port) NO_THREAD_SAFETY_ANALYSIS
{
	net_namespace *net = sock_net(sk);
	u8 addr[16];
	bind2_address_of(sk, addr);
	bind_bucket *b = nullptr;
	bind2_bucket *b2 = nullptr;
	bind_chain *c, *c2;
	if (!port) {
		int low, high;
		inet_sock_port_range(sk, &low, &high);
		high++;
		bool relax = false;
		for (;;) {
			if (reuse_value(sk) == 1 && high - low >= 4) {
				int half = low + 2 * ((high - low) / 4);
				port = search_port(sk, low, half, relax, &b, &b2, &c, &c2);
				if (!port)
					port = search_port(sk, half, high, relax, &b, &b2, &c, &c2);
			} else {
				port = search_port(sk, low, high, relax, &b, &b2, &c, &c2);
			}
			/* "ip_autobind_reuse": once more, letting SO_REUSEADDR sockets that do not
			 * listen share a port. */
			if (port || relax || !load_once(ipv4_net(net)->ip_autobind_reuse))
				break;
			relax = true;
		}
		if (!port)
			return -EADDRINUSE;
		int err = bind_to_buckets(sk, port, c, c2, b, b2);
		spin_unlock(&c2->lock);
		spin_unlock_bh(&c->lock);
		return err;
	}
	c = bind_chain_of(net, port);
	spin_lock_bh(&c->lock);
	b = bind_bucket_find(c, net, port);
	bool made = false;
	if (!b) {
		b = bind_bucket_create(c, net, port);
		if (!b) {
			spin_unlock_bh(&c->lock);
			return -EADDRINUSE;
		}
		made = true;
	}
	bool check = !fast_reuse_allows(b, sk) && b->bind2_list.first;
	if (check && bound_to_specific(sk) && wildcard_buckets_conflict(sk, port, true, true)) {
		spin_unlock_bh(&c->lock);
		return -EADDRINUSE;
	}
	c2 = bind2_chain_of(bind2_hash(net, addr, port));
	spin_lock(&c2->lock);
	b2 = bind2_bucket_find(c2, net, addr, port);
	if (check && port_conflict(sk, b, b2, true, true)) {
		spin_unlock(&c2->lock);
		spin_unlock_bh(&c->lock);
		return -EADDRINUSE;
	}
	int err = bind_to_buckets(sk, port, c, c2, b, b2);
	if (err && made && !b->bind2_list.first)
		bind_bucket_release_rule(b);
	spin_unlock(&c2->lock);
	spin_unlock_bh(&c->lock);
	return err;
}

void inet_port_release(sock *sk)
{
	inet_connection_sock *conn = inet_conn_sk(sk);
	bind_bucket *b = conn->port_bucket;
	if (b) {
		bind_chain *c = bind_chain_of(b->net, b->port);
		spin_lock_bh(&c->lock);
		conn->port_bucket = nullptr;
		bind2_bucket *b2 = conn->port_addr_bucket;
		bind_chain *c2 = b2->home;
		spin_lock(&c2->lock);
		hash_list_del_init(&sk->bind_node);
		conn->port_addr_bucket = nullptr;
		bind2_bucket_release_rule(b2);
		spin_unlock(&c2->lock);
		bind_bucket_release_rule(b);
		spin_unlock_bh(&c->lock);
	}
	sk->num = 0;
	if (!(sk->userlocks & SOCK_BINDPORT_LOCK))
		inet_sk(sk)->sport = be16{};
	sk->userlocks &= u8(~SOCK_CONNECT_BOUND);
}

int inet_port_inherit(sock *listener, sock *child)
{
	inet_connection_sock *lc = inet_conn_sk(listener), *cc = inet_conn_sk(child);
	net_namespace *net = sock_net(child);
	/* A child without its own port yet has the listener's. */
	u16 port = child->num ? child->num : listener->num;
	u8 addr[16];
	bind2_address_of(child, addr);
	cc->port_bucket = nullptr;
	cc->port_addr_bucket = nullptr;
	hash_list_node_init(&child->bind_node);
	bind_bucket *b = lc->port_bucket;
	bind2_bucket *b2 = lc->port_addr_bucket;
	bind_chain *c = bind_chain_of(net, port);
	/* The child's (address, port) chain: the listener's when it has the listener's
	 * address and port. */
	bind_chain *c2 = b && b2 && b->port == port && v6_equal(b2->v6_rcv_saddr, addr)
			     ? b2->home
			     : bind2_chain_of(bind2_hash(net, addr, port));
	spin_lock_bh(&c->lock);
	spin_lock(&c2->lock);
	int err = 0;
	if (!b || !b2) {
		err = -ENOENT;
	} else if (b->port != port) {
		bind_bucket *own = bind_bucket_find(c, net, port);
		bool made = !own;
		if (!own)
			own = bind_bucket_create(c, net, port);
		bind2_bucket *own2 = own ? bind2_bucket_find(c2, net, addr, port) : nullptr;
		if (own && !own2)
			own2 = bind2_bucket_create(c2, own, child, addr);
		if (!own2) {
			if (own && made)
				bind_bucket_release_rule(own);
			err = -ENOMEM;
		} else {
			fast_reuse_update(own, own2, child);
			inet_port_attach(child, own, own2, port);
		}
	} else {
		if (!v6_equal(b2->v6_rcv_saddr, addr)) {
			b2 = bind2_bucket_find(c2, net, addr, port);
			if (!b2)
				b2 = bind2_bucket_create(c2, b, child, addr);
		}
		if (!b2)
			err = -ENOMEM;
		else
			inet_port_attach(child, b, b2, port);
	}
	spin_unlock(&c2->lock);
	spin_unlock_bh(&c->lock);
	return err;
}

int inet_bind2_update_source(sock *sk, const void *addr, u16 family)
{
	auto set_address = [sk, addr, family] {
		if (family == SOCK_FAMILY_INET6) {
			memcpy(sk->v6_rcv_saddr, addr, 16);
			return;
		}
		be32 a;
		memcpy(&a, addr, 4);
		sk->rcv_saddr = inet_sk(sk)->saddr = a;
		v6_set_mapped(sk->v6_rcv_saddr, a);
	};
	inet_connection_sock *conn = inet_conn_sk(sk);
	bind2_bucket *old = conn->port_addr_bucket;
	if (!old) {
		set_address();
		return 0;
	}
	auto *fresh = static_cast<bind2_bucket *>(
	    kmem_cache_alloc(global_hash_tables.bind2_cache, GFP_ATOMIC));
	if (!fresh)
		return -ENOMEM;
	net_namespace *net = sock_net(sk);
	bind_bucket *b = conn->port_bucket;
	u16 port = sk->num;
	bind_chain *c = bind_chain_of(net, port);
	spin_lock_bh(&c->lock);
	bind_chain *oc2 = old->home;
	spin_lock(&oc2->lock);
	hash_list_del_init(&sk->bind_node);
	conn->port_addr_bucket = nullptr;
	bind2_bucket_release_rule(old);
	spin_unlock(&oc2->lock);
	set_address();
	u8 key[16];
	bind2_address_of(sk, key);
	bind_chain *c2 = bind2_chain_of(bind2_hash(net, key, port));
	spin_lock(&c2->lock);
	bind2_bucket *b2 = bind2_bucket_find(c2, net, key, port);
	if (!b2) {
		bind2_bucket_init(fresh, c2, b, sk, key);
		if (sk->userlocks & SOCK_CONNECT_BOUND)
			fresh->reuse_state = fresh->reuseport_state = -1;
		b2 = fresh;
		fresh = nullptr;
	}
	conn->port_addr_bucket = b2;
	hash_list_add_head(&sk->bind_node, &b2->owners);
	spin_unlock(&c2->lock);
	spin_unlock_bh(&c->lock);
	if (fresh)
		kmem_cache_free(global_hash_tables.bind2_cache, fresh);
	return 0;
}

void inet_bind2_reset_source(sock *sk)
{
	if (sk->userlocks & SOCK_BINDADDR_LOCK)
		return;
	const u8 any[16] = {};
	int err = sk->family == SOCK_FAMILY_INET6
		      ? inet_bind2_update_source(sk, any, SOCK_FAMILY_INET6)
		      : inet_bind2_update_source(sk, any, SOCK_FAMILY_INET);
	if (err) {
		/* No record for the wildcard: the port goes rather than stay half moved. */
		inet_port_release(sk);
		sk->rcv_saddr = inet_sk(sk)->saddr = be32{};
		memset(sk->v6_rcv_saddr, 0, 16);
	}
}

bool tcp_tw_takeover_allowed(sock *sk, sock *o, sock **tw_out)
{
	bool searched = tw_out != nullptr;
	tcp_net_state *ts = tcp_net(sock_net(sk));
	tw_sock *tw = tcp_tw(o);
	int reuse = tw->substate == TCP_FIN_WAIT2 ? 0 : ts->tcp_tw_reuse;
	if (reuse == 2) {
		bool loop;
		if (tw->over_ipv6) {
			static constexpr u8 loop6[16] = {0, 0, 0, 0, 0, 0, 0, 0,
							 0, 0, 0, 0, 0, 0, 0, 1};
			auto loopback = [](const u8 *a) {
				return !memcmp(a, loop6, 16) || (v6_is_mapped(a) && a[12] == 127);
			};
			loop = loopback(tw->v6_daddr) || loopback(tw->v6_rcv_saddr);
		} else {
			loop = (be32_to_cpu(tw->daddr) >> 24) == 127 ||
			       (be32_to_cpu(tw->rcv_saddr) >> 24) == 127;
		}
		if (!loop && tw->bound_dev_if != 1)
			reuse = 0;
	}
	if (!tw->ts_recent_time)
		return false;
	if (searched &&
	    (!reuse || !seq_after(tcp_clock_ms(), tw->entered + u32(ts->tcp_tw_reuse_delay))))
		return false;
	if (!refcount_inc_not_zero(&tw->refcnt))
		return false;
	tcp_sock *tp = tcp_sk(sk);
	if (!tp->repair_mode) {
		tp->isn = tw->snd_nxt + 65535 + 2;
		if (!tp->isn)
			tp->isn = 1;
		tp->peer_options.ts_recent = tw->ts_recent;
		tp->peer_options.ts_recent_time = tw->ts_recent_time;
	}
	return true;
}

int inet_connect_port_select(sock *sk)
{
	net_namespace *net = sock_net(sk);
	u64 port_offset = 0;
	if (!sk->num)
		port_offset = (tcp_over_ipv6(sk)
				   ? net_port_hash_ipv6(sk->v6_rcv_saddr, sk->v6_daddr, sk->dport)
				   : net_port_hash_ipv4(sk->rcv_saddr, sk->daddr, sk->dport)) +
			      u64(ktime_get_real_seconds() / 10);
	ehash_secret_draw();
	u32 hash0 = sock_ehash_port0(sk);
	(void)net;
	return inet_connect_port_engine(sk, port_offset, hash0);
}

/* The multiple of the step connect() advances by over n candidates: a random m in [1, width]
 * with no factor in common with n (so every candidate is still visited), 1 when width is 0 or 1
 * or no such m is found going up. */
static int connect_port_stride(unsigned width, int n)
{
	if (width == 0 || n <= 1)
		return 1;
	unsigned most = width < unsigned(n) ? width : unsigned(n);
	unsigned m = 1 + get_random_u32_below(most);
	while (gcd(m, unsigned(n)) != 1) {
		m += ((m + 1) % 2 == 0 && n % 2 == 0) ? 2 : 1;
		if (m > most)
			return 1;
	}
	return int(m);
}

int inet_connect_port_engine(sock *sk, u64 port_offset, u32 hash0) NO_THREAD_SAFETY_ANALYSIS
{
	net_namespace *net = sock_net(sk);
	inet_connection_sock *conn = inet_conn_sk(sk);
	if (conn->last_hashed_state == TCP_LISTEN)
		return -EINVAL;
	if (sk->num) {
		local_bh_disable();
		int err =
		    inet_established_unique_check(sk, sk->num, nullptr, false, hash0 + sk->num);
		local_bh_enable();
		return err;
	}
	int low, high;
	bool own = inet_sock_port_range(sk, &low, &high);
	int step = own ? 1 : 2;
	high++;
	int remaining = high - low;
	if (!own && remaining > 1)
		remaining &= ~1;
	if (remaining <= 0)
		return -EADDRNOTAVAIL;
	if (static_branch_likely(&port_perturb_key) && once_sleepable_begin(&port_perturb_filled)) {
		get_random_bytes(port_perturb_table, 256 * sizeof(u32));
		once_sleepable_finish(&port_perturb_filled, &port_perturb_key.key, nullptr);
	}
	u32 index = u32(port_offset & 255);
	int offset = int((port_perturb_table[index] + u32(port_offset >> 32)) % u32(remaining));
	if (!own)
		offset &= ~1;
	int stride =
	    step * connect_port_stride(ipv4_net(net)->ip_local_port_step_width, remaining / step);
	sock *tw = nullptr;
	bind_bucket *b = nullptr;
	bind_chain *c = nullptr;
	bool made = false;
	int i = 0;
	u16 chosen = 0;
	for (;;) {
		int port = low + offset;
		for (i = 0; i < remaining; i += step, port += stride) {
			while (port >= high)
				port -= remaining;
			if (inet_port_reserved(net, u16(port)))
				continue;
			u16 p = u16(port);
			c = bind_chain_of(net, p);
			/* A lock-free look first; the decision is made again under the lock. */
			rcu_read_lock();
			b = bind_bucket_find(c, net, p);
			bool skip = b && (load_once(b->reuse_state) >= 0 ||
					  load_once(b->reuseport_state) >= 0);
			rcu_read_unlock();
			if (skip)
				continue;
			if (b && inet_established_unique_check(sk, p, &tw, true, hash0 + p))
				continue;
			spin_lock_bh(&c->lock);
			b = bind_bucket_find(c, net, p);
			if (b) {
				if (b->reuse_state >= 0 || b->reuseport_state >= 0 ||
				    inet_established_unique_check(sk, p, &tw, false, hash0 + p)) {
					spin_unlock_bh(&c->lock);
					continue;
				}
			} else {
				b = bind_bucket_create(c, net, p);
				if (!b) {
					spin_unlock_bh(&c->lock);
					return -ENOMEM;
				}
				b->reuse_state = b->reuseport_state = -1;
				made = true;
			}
			chosen = p;
			break;
		}
		if (chosen || own)
			break;
		offset++;
		if (!(offset & 1) || remaining <= 1)
			break;
	}
	if (!chosen)
		return -EADDRNOTAVAIL;
	/* Port chain lock held. */
	u8 addr[16];
	bind2_address_of(sk, addr);
	bind_chain *c2 = bind2_chain_of(bind2_hash(net, addr, chosen));
	spin_lock(&c2->lock);
	bind2_bucket *b2 = bind2_bucket_find(c2, net, addr, chosen);
	if (!b2) {
		b2 = bind2_bucket_create(c2, b, sk, addr);
		if (b2)
			b2->reuse_state = b2->reuseport_state = -1;
	}
	if (!b2) {
		spin_unlock(&c2->lock);
		bool hashed = !hash_list_unhashed(&sk->node);
		if (hashed) {
			est_chain_lock(sk->hash);
			chain_unlink(&sk->node);
			est_chain_unlock(sk->hash);
			sk->hash = 0;
			sk->num = 0;
			inet_sk(sk)->sport = be16{};
		}
		if (made)
			bind_bucket_release_rule(b);
		spin_unlock_bh(&c->lock);
		if (tw)
			inet_tw_deschedule_put(tcp_tw(tw));
		return -ENOMEM;
	}
	u32 rnd = u32(step) * get_random_u32_below(8);
	port_perturb_table[index] += u32(i > int(rnd) ? i : int(rnd)) + u32(step);
	inet_port_attach(sk, b, b2, chosen);
	sk->userlocks |= SOCK_CONNECT_BOUND;
	spin_unlock(&c2->lock);
	if (hash_list_unhashed(&sk->node)) {
		/* A port no one held: the tuple is unique, and its hash is known. */
		sk->hash = hash0 + chosen;
		est_chain_lock(sk->hash);
		chain_add_head(&sk->node, est_chain_of(tables_of(net), sk->hash));
		est_chain_unlock(sk->hash);
	}
	spin_unlock_bh(&c->lock);
	/* A TIME-WAIT record taken over leaves its port and its timer (the port stays with
	 * sk). */
	if (tw)
		inet_tw_deschedule_put(tcp_tw(tw));
	return 0;
}

bool inet_established_insert(sock *sk, sock *old, bool *duplicate)
{
	if (WARN_ON_ONCE(!hash_list_unhashed(&sk->node)))
		return false;
	if (!tcp_over_ipv6(sk))
		sk->hash = inet_established_hash(sock_net(sk), sk->rcv_saddr, sk->num, sk->daddr,
						 sk->dport);
	else
		sk->hash = sock_ehash_port0(sk) + sk->num;
	u32 hash = sk->hash;
	hash_list_head *h = est_chain_of(tables_of(sock_net(sk)), hash);
	bool inserted = true;
	est_chain_lock(hash);
	if (old) {
		WARN_ON_ONCE(old->hash != hash);
		if (!hash_list_unhashed(&old->node))
			chain_replace(&old->node, &sk->node);
		else
			inserted = false;
	} else {
		if (duplicate) {
			for (hash_list_node *n = h->first; !is_end_value(n); n = n->next) {
				sock *o = hash_list_entry(n, sock, node);
				if (o->hash == hash && o->net == sk->net && o->num == sk->num &&
				    same_tuple(o, sk) &&
				    (!o->bound_dev_if || o->bound_dev_if == sk->bound_dev_if)) {
					*duplicate = true;
					inserted = false;
					break;
				}
			}
		}
		if (inserted)
			chain_add_head(&sk->node, h);
	}
	est_chain_unlock(hash);
	return inserted;
}

bool inet_established_insert_or_drop(sock *sk, sock *old, bool *duplicate)
{
	if (inet_established_insert(sk, old, duplicate))
		return true;
	/* Its place is gone: it ends as an orphan. */
	tcp_sock *tp = tcp_sk(sk);
	if (!tp->orphan_counted) {
		tp->orphan_counted = true;
		tcp_orphan_count_add(1);
	}
	sock_set_flag(sk, SOCK_FLAG_DEAD);
	tcp_finish_connection(sk);
	return false;
}

void inet_sock_generic_put(sock *sk)
{
	if (sk->state == TCP_TIME_WAIT)
		inet_tw_put(tcp_tw(sk));
	else if (sk->state == TCP_NEW_SYN_RECV)
		inet_request_put(tcp_req(sk));
	else
		sock_put(sk);
}

namespace
{

/* Listener sk (SO_REUSEPORT, bucket lb locked) joins the group of the first listener of the
 * bucket it may share its port with, or starts one: 0 or the group's error. */
int listen_group_enter(sock *sk, listen_bucket *lb)
{
	for (hash_list_node *n = lb->head.first; !is_end_value(n); n = n->next) {
		sock *o = hash_list_entry(n, sock, node);
		if (o != sk && o->family == sk->family && o->ipv6only == sk->ipv6only &&
		    o->bound_dev_if == sk->bound_dev_if &&
		    inet_conn_sk(o)->port_bucket == inet_conn_sk(sk)->port_bucket && reuseport(o) &&
		    uid_eq(o->uid, sk->uid) && inet_local_addr_equal(sk, o, false))
			return reuseport_join(sk, o, !bound_to_specific(sk));
	}
	return reuseport_create(sk, !bound_to_specific(sk));
}

} // namespace

bool inet_established_remove(sock *entry)
{
	bool unlinked = false;
	est_chain_lock(entry->hash);
	if (!hash_list_unhashed(&entry->node)) {
		chain_unlink(&entry->node);
		unlinked = true;
	}
	est_chain_unlock(entry->hash);
	return unlinked;
}

int inet_hash_socket(sock *sk)
{
	if (sk->state == TCP_CLOSE)
		return 0;
	if (sk->state != TCP_LISTEN) {
		local_bh_disable();
		(void)inet_established_insert_or_drop(sk, nullptr, nullptr);
		local_bh_enable();
		return 0;
	}
	ehash_secret_draw();
	if (WARN_ON_ONCE(!hash_list_unhashed(&sk->node)))
		return -EINVAL;
	u8 last = inet_conn_sk(sk)->last_hashed_state;
	if (last && last != TCP_LISTEN)
		return -EINVAL;
	listen_bucket *lb = listen_bucket_of_sock(sk);
	spin_lock_bh(&lb->lock);
	if (reuseport(sk)) {
		int err = listen_group_enter(sk, lb);
		if (err) {
			spin_unlock_bh(&lb->lock);
			return err;
		}
	}
	/* IPv6 listeners sharing a port go last, so IPv4 members of a group are met first. */
	if (sk->family == SOCK_FAMILY_INET6 && reuseport(sk))
		chain_add_tail(&sk->node, &lb->head);
	else
		chain_add_head(&sk->node, &lb->head);
	spin_unlock_bh(&lb->lock);
	return 0;
}

void inet_unhash_socket(sock *sk)
{
	if (hash_list_unhashed(&sk->node))
		return;
	inet_conn_sk(sk)->last_hashed_state = sk->state;
	if (sk->state == TCP_LISTEN) {
		listen_bucket *lb = listen_bucket_of_sock(sk);
		spin_lock_bh(&lb->lock);
		reuseport_listen_closed(sk);
		chain_unlink(&sk->node);
		spin_unlock_bh(&lb->lock);
	} else {
		est_chain_lock(sk->hash);
		chain_unlink(&sk->node);
		est_chain_unlock(sk->hash);
	}
}

void inet_tw_hashdance(tw_sock *tw, sock *sk)
{
	inet_connection_sock *conn = inet_conn_sk(sk);
	bind_bucket *b = conn->port_bucket;
	bind2_bucket *b2 = conn->port_addr_bucket;
	if (!b || !b2)
		panic("TCP: a closing connection without its port\n");
	if (sk->userlocks & SOCK_CONNECT_BOUND)
		tw->flags |= TW_FLAG_CONNECT_BOUND;
	bind_chain *c = bind_chain_of(b->net, b->port);
	bind_chain *c2 = b2->home;
	spin_lock_bh(&c->lock);
	spin_lock(&c2->lock);
	tw->port_bucket = b;
	tw->port_addr_bucket = b2;
	hash_list_add_head(&tw->bind_node, &b2->owners);
	spin_unlock(&c2->lock);
	spin_unlock_bh(&c->lock);
	/* The record takes the socket's place in its chain (references: chain, port, timer). */
	refcount_set(&tw->refcnt, 3);
	est_chain_lock(tw->hash);
	if (!hash_list_unhashed(&sk->node)) {
		conn->last_hashed_state = sk->state;
		chain_replace(&sk->node, &tw->node);
	} else {
		chain_add_head(&tw->node, est_chain_of(tables_of(tw->net), tw->hash));
	}
	est_chain_unlock(tw->hash);
}

void inet_tw_unlink(tw_sock *tw)
{
	bool chained = false;
	est_chain_lock(tw->hash);
	if (!hash_list_unhashed(&tw->node)) {
		chain_unlink(&tw->node);
		chained = true;
	}
	est_chain_unlock(tw->hash);
	inet_tw_unbind(tw, tables_of(tw->net));
	/* The chain's reference. */
	if (chained)
		inet_tw_put(tw);
}

void inet_tw_purge(net_namespace *net)
{
	inet_hash_tables *t = tables_of(net);
	for (unsigned i = 0; i <= t->est_mask; i++) {
	restart:
		est_chain_lock(i);
		for (hash_list_node *n = t->est_chains[i].first; !is_end_value(n); n = n->next) {
			sock *o = hash_list_entry(n, sock, node);
			if (o->state != TCP_TIME_WAIT || o->net != net ||
			    !refcount_inc_not_zero(&o->refcnt))
				continue;
			est_chain_unlock(i);
			inet_tw_deschedule_put(tcp_tw(o));
			goto restart;
		}
		est_chain_unlock(i);
	}
}

u32 inet_portaddr_hash(const net_namespace *net, be32 addr, u16 port)
{
	return rht_hash_one_word(be32_to_cpu(addr), net_hash_mix(net)) ^ port;
}

u32 inet6_portaddr_hash(const net_namespace *net, const void *addr, u16 port)
{
	const u8 *a = static_cast<const u8 *>(addr);
	u32 w[4];
	for (int i = 0; i < 4; i++)
		w[i] = u32(a[4 * i]) << 24 | u32(a[4 * i + 1]) << 16 | u32(a[4 * i + 2]) << 8 |
		       a[4 * i + 3];
	u32 mix = net_hash_mix(net);
	/* The unspecified address and the IPv4-mapped ones hash as their IPv4 word, so IPv4 and
	 * dual-stack listeners of one address share a bucket. */
	if (!w[0] && !w[1] && (!w[2] || w[2] == 0xffff) && (w[2] || !w[3]))
		return rht_hash_one_word(w[3], mix) ^ port;
	return rht_hash_words(w, 4, mix) ^ port;
}

/* The scoring walk of one listening bucket for IPv4 address addr (0: the wildcard pass). */
static sock *listen_bucket_walk(net_namespace *net, listen_bucket *lb, uintptr_t end, be32 addr,
				u16 port, int dif, int sdif, u32 group_hash)
{
begin:
	sock *best = nullptr;
	int best_score = 0;
	hash_list_node *n;
	for (n = load_once(lb->head.first); n && !is_end_value(n); n = load_once(n->next)) {
		sock *sk = hash_list_entry(n, sock, node);
		if (sk->net != net || sk->num != port || sk->state != TCP_LISTEN ||
		    !listens_on_ipv4(sk, addr))
			continue;
		/* An IPv6 listener takes IPv4 segments unless it is IPv6-only. */
		if (sk->family == SOCK_FAMILY_INET6 && sk->ipv6only)
			continue;
		int score = 1;
		if (sk->bound_dev_if) {
			/* A listener bound to another device is never chosen. */
			if (sk->bound_dev_if != dif && sk->bound_dev_if != sdif)
				continue;
			score = 2;
		}
		if (sk->family == SOCK_FAMILY_INET)
			score++;
		if (score > best_score) {
			best = sk;
			best_score = score;
			if (reuseport(sk))
				if (sock *m = reuseport_pick_socket(sk, group_hash, nullptr, 0))
					return m;
		}
	}
	if (!n || end_index(n) != end)
		goto begin;
	return best;
}

sock *inet_find_listener(net_namespace *net, be32 raddr, be16 rport, be32 laddr, be16 lport,
			 int dif, int sdif)
{
	u16 port = be16_to_cpu(lport);
	u32 group_hash = inet_established_hash(net, laddr, port, raddr, rport);
	sock *best = nullptr;
	rcu_read_lock();
	/* The listeners bound to the packet's address, then those on the wildcard. */
	const be32 passes[2] = {laddr, be32{}};
	for (be32 addr : passes) {
		u32 slot = inet_portaddr_hash(net, addr, port) & global_hash_tables.listen_mask;
		best =
		    listen_bucket_walk(net, &global_hash_tables.listen_buckets[slot],
				       slot + LISTEN_END_BASE, addr, port, dif, sdif, group_hash);
		if (best || addr == be32{})
			break;
	}
	/* Callers keep the listener past the read-side section. */
	if (best && !refcount_inc_not_zero(&best->refcnt))
		best = nullptr;
	rcu_read_unlock();
	return best;
}

sock *inet_established_find(const net_namespace *net, u32 hash,
			    bool (*match)(const sock *sk, const void *key), const void *key)
{
	return established_walk(net, hash, [match, key](const sock *sk) { return match(sk, key); });
}

sock *inet_listener_find(net_namespace *net, u16 port, u32 portaddr_hash,
			 int (*score)(const sock *sk, const void *key), const void *key)
{
	u32 slot = portaddr_hash & global_hash_tables.listen_mask;
	listen_bucket *lb = &global_hash_tables.listen_buckets[slot];
	sock *best;
	rcu_read_lock();
begin:
	best = nullptr;
	int best_score = 0;
	hash_list_node *n;
	for (n = load_once(lb->head.first); n && !is_end_value(n); n = load_once(n->next)) {
		sock *sk = hash_list_entry(n, sock, node);
		if (sk->net != net || sk->num != port || sk->state != TCP_LISTEN)
			continue;
		int sc = score(sk, key);
		if (sc > best_score) {
			best = sk;
			best_score = sc;
		}
	}
	if (!n || end_index(n) != slot + LISTEN_END_BASE)
		goto begin;
	if (best && !refcount_inc_not_zero(&best->refcnt))
		best = nullptr;
	rcu_read_unlock();
	return best;
}

void inet_tables_for_each(net_namespace *net, void (*show)(sock *sk, void *arg), void *arg)
{
	for (unsigned i = 0; i <= global_hash_tables.listen_mask; i++) {
		listen_bucket &lb = global_hash_tables.listen_buckets[i];
		if (is_end_value(lb.head.first))
			continue;
		spin_lock_bh(&lb.lock);
		for (hash_list_node *n = lb.head.first; !is_end_value(n); n = n->next) {
			sock *sk = hash_list_entry(n, sock, node);
			if (sock_net(sk) == net)
				show(sk, arg);
		}
		spin_unlock_bh(&lb.lock);
	}
	const inet_hash_tables *t = tables_of(net);
	for (unsigned i = 0; i <= t->est_mask; i++) {
		if (is_end_value(t->est_chains[i].first))
			continue;
		est_chain_lock(i);
		for (hash_list_node *n = t->est_chains[i].first; !is_end_value(n); n = n->next) {
			sock *sk = hash_list_entry(n, sock, node);
			if (sock_net(sk) == net)
				show(sk, arg);
		}
		est_chain_unlock(i);
	}
}

int inet_sock_bind_address(sock *sk, const void *addr, int len)
{
	TRY(inet_bind_address_check(sk, addr, len));
	const auto *sin = static_cast<const sockaddr_inet *>(addr);
	net_namespace *net = sock_net(sk);
	u16 port = be16_to_cpu(sin->port);
	if (port && port < 1024 && !ns_capable(net->user_ns, CAP_NET_BIND_SERVICE))
		return -EACCES;
	lock_sock_nested(sk, 0);
	int err = -EINVAL;
	if (sk->state == TCP_CLOSE && !sk->num) {
		sk->rcv_saddr = inet_sk(sk)->saddr = sin->addr;
		err = inet_csk_get_port(sk, port);
		if (err) {
			sk->rcv_saddr = inet_sk(sk)->saddr = be32{};
			err = -EADDRINUSE;
		} else {
			if (sin->addr != be32{})
				sk->userlocks |= SOCK_BINDADDR_LOCK;
			if (port)
				sk->userlocks |= SOCK_BINDPORT_LOCK;
			inet_sk(sk)->sport = cpu_to_be16(sk->num);
			sk->daddr = be32{};
			sk->dport = be16{};
		}
	}
	release_sock(sk);
	return err;
}

void inet_tw_unbind(tw_sock *tw, inet_hash_tables *ht)
{
	(void)ht; /* the buckets know their chains */
	bind_bucket *b = tw->port_bucket;
	bind2_bucket *b2 = tw->port_addr_bucket;
	if (!b)
		return;
	bind_chain *c = bind_chain_of(b->net, b->port);
	bind_chain *c2 = b2->home;
	spin_lock_bh(&c->lock);
	spin_lock(&c2->lock);
	hash_list_del_init(&tw->bind_node);
	tw->port_bucket = nullptr;
	tw->port_addr_bucket = nullptr;
	bind2_bucket_release_rule(b2);
	bind_bucket_release_rule(b);
	spin_unlock(&c2->lock);
	spin_unlock_bh(&c->lock);
	/* The ports' reference. */
	inet_tw_put(tw);
}

} // extern "C"

namespace
{

/* Time left until expires in clock ticks of 1/100 s, never negative. */
unsigned long ticks_left(unsigned long expires)
{
	long left = long(expires - jiffies);
	return left > 0 ? (unsigned long)(left) / (HZ / 100) : 0;
}

void proc_tcp_line(seq_file *seq, const sock *sk, int line, bool show_address)
{
	char text[160];
	if (sk->state == TCP_TIME_WAIT) {
		const tw_sock *tw = tcp_tw(sk);
		be16 sport = tw->sport;
		snprintf(
		    text, sizeof(text),
		    "%4d: %08X:%04X %08X:%04X %02X %08X:%08X %02X:%08lX %08X %5d %8d %d %d %pK",
		    line, be32_to_cpu(sk->rcv_saddr), unsigned(be16_to_cpu(sport)),
		    be32_to_cpu(sk->daddr), unsigned(be16_to_cpu(sk->dport)),
		    unsigned(tw->substate), 0u, 0u, 3u, ticks_left(tw->timer.expires), 0u, 0, 0, 0,
		    int(refcount_read(&sk->refcnt)),
		    show_address ? static_cast<const void *>(sk) : nullptr);
		seq_printf(seq, "%-149s\n", text);
		return;
	}
	if (sk->state == TCP_NEW_SYN_RECV) {
		const request_sock *req = tcp_req(sk);
		snprintf(
		    text, sizeof(text),
		    "%4d: %08X:%04X %08X:%04X %02X %08X:%08X %02X:%08lX %08X %5u %8d %u %d %pK",
		    line, be32_to_cpu(sk->rcv_saddr), unsigned(be16_to_cpu(req->sport)),
		    be32_to_cpu(sk->daddr), unsigned(be16_to_cpu(sk->dport)),
		    unsigned(TCP_SYN_RECV), 0u, 0u, 1u, ticks_left(req->timer.expires),
		    unsigned(req->num_timeout),
		    from_kuid_munged(current_cred()->user_ns, req->listener->uid), 0, 0u, 0,
		    show_address ? static_cast<const void *>(sk) : nullptr);
		seq_printf(seq, "%-149s\n", text);
		return;
	}
	be16 sport = inet_sk(sk)->sport;
	tcp_proc_fields f;
	tcp_proc_fields_of(sk, show_address, &f);
	snprintf(text, sizeof(text),
		 "%4d: %08X:%04X %08X:%04X %02X %08X:%08X %02X:%08lX %08X %5u %8d %llu %d %pK %lu "
		 "%lu %u %u %d",
		 line, be32_to_cpu(sk->rcv_saddr), unsigned(be16_to_cpu(sport)),
		 be32_to_cpu(sk->daddr), unsigned(be16_to_cpu(sk->dport)), unsigned(sk->state),
		 f.tx_queue, f.rx_queue, f.timer, f.when, f.retransmits, f.uid, f.probes, f.ino,
		 f.refs, f.address, f.rto, f.ato, f.quick, f.cwnd, f.ssthresh);
	seq_printf(seq, "%-149s\n", text);
}

} // namespace

void tcp_proc_fields_of(const sock *sk, bool show_address, tcp_proc_fields *f)
{
	tcp_sock *tp = tcp_sk(sk);
	unsigned timer = 0;
	unsigned long when = 0;
	if (tp->pending == ICSK_TIME_RETRANS || tp->pending == ICSK_TIME_PROBE0) {
		timer = tp->pending == ICSK_TIME_RETRANS ? 1 : 4;
		when = ticks_left(sk->retransmit_timer.expires);
	} else if (timer_pending(&tp->keepalive_timer)) {
		timer = 2;
		when = ticks_left(tp->keepalive_timer.expires);
	}
	s32 rx = sk->state == TCP_LISTEN ? s32(sk->ack_backlog) : s32(tp->rcv_nxt - tp->read_seq);
	socket *so = sk->sk_socket;
	inode *ino = so ? sock_inode_of(so) : nullptr;
	bool pingpong = tp->ack_pingpong >= u32(tcp_net(sock_net(sk))->tcp_pingpong_thresh);
	f->tx_queue = tp->queued_seq - tp->snd_una;
	f->rx_queue = u32(rx > 0 ? rx : 0);
	f->timer = timer;
	f->when = when;
	f->retransmits = tp->retransmits;
	f->uid = from_kuid_munged(current_cred()->user_ns, sk->uid);
	f->probes = int(tp->probes_out);
	f->ino = (unsigned long long)(ino ? ino->ino : 0);
	f->refs = int(refcount_read(&sk->refcnt));
	f->address = show_address ? static_cast<const void *>(sk) : nullptr;
	f->rto = (unsigned long)(tp->rto) / (HZ / 100);
	f->ato = (unsigned long)(tp->ato) / (HZ / 100);
	f->quick = unsigned(tp->ack_quick) * 2 + (pingpong ? 1 : 0);
	f->cwnd = tp->cwnd;
	f->ssthresh = sk->state == TCP_LISTEN      ? 0
		      : tp->ssthresh >= 0x7fffffff ? -1
						   : int(tp->ssthresh);
}

int tcp4_proc_show(seq_file *seq, void *)
{
	auto *net = static_cast<net_namespace *>(seq->private_data);
	bool show_address = ns_capable(net->user_ns, CAP_NET_ADMIN);
	seq_printf(seq, "%-149s\n",
		   "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   "
		   "uid  timeout inode");
	int line = 0;
	/* Listeners first, then the connection chains; each chain under its lock. */
	for (unsigned i = 0; i <= global_hash_tables.listen_mask; i++) {
		listen_bucket &lb = global_hash_tables.listen_buckets[i];
		if (is_end_value(lb.head.first))
			continue;
		spin_lock_bh(&lb.lock);
		for (hash_list_node *n = lb.head.first; !is_end_value(n); n = n->next) {
			sock *sk = hash_list_entry(n, sock, node);
			if (sock_net(sk) == net && sk->family == SOCK_FAMILY_INET)
				proc_tcp_line(seq, sk, line++, show_address);
		}
		spin_unlock_bh(&lb.lock);
	}
	const inet_hash_tables *t = tables_of(net);
	for (unsigned i = 0; i <= t->est_mask; i++) {
		if (is_end_value(t->est_chains[i].first))
			continue;
		est_chain_lock(i);
		for (hash_list_node *n = t->est_chains[i].first; !is_end_value(n); n = n->next) {
			sock *sk = hash_list_entry(n, sock, node);
			if (sock_net(sk) == net && sk->family == SOCK_FAMILY_INET)
				proc_tcp_line(seq, sk, line++, show_address);
		}
		est_chain_unlock(i);
	}
	return 0;
}
