/*
 * The connection tables of TCP: the established table (connections,
 * children being set up and TIME-WAIT connections, keyed by the
 * four-tuple), the listening buckets (by bound address and port: a
 * lookup tries the packet's address, then the wildcard) and the bind table (one bucket
 * per namespace and port, owning the sockets bound there), sized at
 * start-up ("thash_entries="). Here too: the bind-time port rules
 * (SO_REUSEADDR and SO_REUSEPORT conflicts, the port-0 search in the lower
 * half of the range), connect-time port selection with its perturbation
 * table and TIME-WAIT take-over, and the keyed hashes of sequence numbers
 * and ports.
 *
 * One lock covers the three tables: this system has one processor, and
 * every holder keeps it for a walk of one chain.
 */
#include <norva/capability.h>
#include <norva/cred.h>
#include <norva/err.h>
#include <norva/fs.h>
#include <norva/errno.h>
#include <norva/kernel.h>
#include <norva/printk.h>
#include <norva/kstrtox.h>
#include <norva/mm.h>
#include <norva/net_namespace.h>
#include <norva/panic.h>
#include <norva/random.h>
#include <norva/rhash.h>
#include <norva/seq_file.h>
#include <norva/siphash.h>
#include <norva/slab.h>
#include <norva/spinlock.h>
#include <norva/sprintf.h>
#include <norva/string.h>
#include <norva/timekeeping.h>

#include "tcp_internal.h"

namespace
{

/* The port was chosen by connect() (a lock bit beside bind's address and port locks). */
constexpr u8 SOCK_CONNECT_BOUND = 0x10;

} // namespace

struct inet_bind_bucket {
	net_namespace *net;
	u16 port;
	hash_list_node chain;
	hash_list_head owners; /* sockets through sock::bind_node */
};

namespace
{

struct inet_hash_tables {
	spinlock lock;
	hash_list_head *ehash;
	unsigned ehash_mask;
	hash_list_head *bhash;
	unsigned bhash_mask;
	hash_list_head *lhash; /* "tcp_listen_portaddr_hash" */
	unsigned lhash_mask;
	u32 port_perturb_table[256];
	bool perturb_ready;
	u32 ehash_secret; /* the connection hash's seed, drawn once at start-up */
	siphash_key_t seq_secret;
	siphash_key_t port_secret;
};
inet_hash_tables tables;
constinit unsigned long thash_entries;

u32 ehash_port0(const net_namespace *net, be32 laddr, be32 faddr, be16 fport)
{
	/* Three words (local address, remote address, remote port) with the seed and the
	 * namespace's mix; the local port is added by the callers. */
	const u32 words[3] = {be32_to_cpu(laddr), be32_to_cpu(faddr), u32(be16_to_cpu(fport))};
	return rht_hash_three_words(words, tables.ehash_secret + net_hash_mix(net));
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

hash_list_head *ehash_chain(u32 hash)
{
	return &tables.ehash[hash & tables.ehash_mask];
}

hash_list_head *bhash_chain(const net_namespace *net, u16 port)
{
	return &tables.bhash[(u32(port) + net_hash_mix(net)) & tables.bhash_mask];
}

hash_list_head *lhash_chain(u32 portaddr_hash)
{
	return &tables.lhash[portaddr_hash & tables.lhash_mask];
}

/* The listening bucket of sk: by its bound address as its family stores it. */
hash_list_head *listener_chain(const sock *sk)
{
	if (sk->family == SOCK_FAMILY_INET6)
		return lhash_chain(inet6_portaddr_hash(sock_net(sk), sk->v6_rcv_saddr, sk->num));
	return lhash_chain(inet_portaddr_hash(sock_net(sk), sk->rcv_saddr, sk->num));
}

/* Whether listener sk is bound to addr as an IPv4 address (0: the wildcard): an IPv4 socket by
 * its address, an IPv6 one by :: or the IPv4-mapped form. */
bool listens_on_ipv4(const sock *sk, be32 addr)
{
	if (sk->family != SOCK_FAMILY_INET6)
		return sk->rcv_saddr == addr;
	const u8 *a = sk->v6_rcv_saddr;
	static constexpr u8 mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
	static constexpr u8 zero[16] = {};
	if (addr == be32{})
		return !memcmp(a, zero, 16);
	return !memcmp(a, mapped, 12) && !memcmp(a + 12, &addr, 4);
}

inet_bind_bucket *bucket_find(net_namespace *net, u16 port)
{
	hash_list_head *h = bhash_chain(net, port);
	for (hash_list_node *n = h->first; n; n = n->next) {
		auto *b = hash_list_entry(n, inet_bind_bucket, chain);
		if (b->net == net && b->port == port)
			return b;
	}
	return nullptr;
}

inet_bind_bucket *bucket_create(net_namespace *net, u16 port)
{
	auto *b = static_cast<inet_bind_bucket *>(kmalloc(sizeof(inet_bind_bucket), GFP_ATOMIC));
	if (!b)
		return nullptr;
	b->net = net;
	b->port = port;
	b->owners.first = nullptr;
	hash_list_add_head(&b->chain, bhash_chain(net, port));
	return b;
}

void bucket_destroy_if_empty(inet_bind_bucket *b)
{
	if (b->owners.first)
		return;
	hash_list_del(&b->chain);
	kfree(b);
}

void port_attach(sock *sk, inet_bind_bucket *b, u16 port)
{
	sk->num = port;
	inet_sk(sk)->sport = cpu_to_be16(port);
	if (tcp_sk(sk)->port_bucket == b)
		return;
	tcp_sk(sk)->port_bucket = b;
	hash_list_add_head(&sk->bind_node, &b->owners);
}

bool reuseaddr(const sock *sk)
{
	return (sk->reuse >> 4) != 0;
}
bool reuseport(const sock *sk)
{
	return (sk->reuse & 1) != 0;
}

/* Two sockets on one port: whether they conflict (relax: SO_REUSEADDR may share; share:
 * SO_REUSEPORT may share, an explicit port). */
bool pair_conflict(const sock *sk, const sock *o, bool relax, bool share)
{
	if (o == sk)
		return false;
	if (sk->bound_dev_if && o->bound_dev_if && sk->bound_dev_if != o->bound_dev_if)
		return false;
	if (sk->rcv_saddr != be32{} && o->rcv_saddr != be32{} && sk->rcv_saddr != o->rcv_saddr)
		return false;
	/* An IPv6-only socket never meets an IPv4 one; two IPv6 addresses meet when equal. */
	if ((sk->family == SOCK_FAMILY_INET6 && sk->ipv6only && o->family == SOCK_FAMILY_INET) ||
	    (o->family == SOCK_FAMILY_INET6 && o->ipv6only && sk->family == SOCK_FAMILY_INET))
		return false;
	if (sk->family == SOCK_FAMILY_INET6 && o->family == SOCK_FAMILY_INET6) {
		static const u8 any[16] = {};
		if (memcmp(sk->v6_rcv_saddr, any, 16) && memcmp(o->v6_rcv_saddr, any, 16) &&
		    memcmp(sk->v6_rcv_saddr, o->v6_rcv_saddr, 16))
			return false;
	}
	bool port_share =
	    reuseport(sk) && reuseport(o) && (o->state == TCP_TIME_WAIT || uid_eq(sk->uid, o->uid));
	if (reuseaddr(sk) && reuseaddr(o) && o->state != TCP_LISTEN) {
		if (!relax)
			return true;
		return !share && port_share;
	}
	return !(share && port_share);
}

bool bucket_conflict(const sock *sk, const inet_bind_bucket *b, bool relax, bool share)
{
	for (hash_list_node *n = b->owners.first; n; n = n->next)
		if (pair_conflict(sk, hash_list_entry(n, sock, bind_node), relax, share))
			return true;
	return false;
}

/* Every owner of the bucket got the port from connect(): the port is open to connect(). */
bool bucket_connect_only(const inet_bind_bucket *b)
{
	for (hash_list_node *n = b->owners.first; n; n = n->next) {
		const sock *o = hash_list_entry(n, sock, bind_node);
		bool connect_bound = o->state == TCP_TIME_WAIT
					 ? (tcp_tw(o)->flags & TW_FLAG_CONNECT_BOUND) != 0
					 : (o->userlocks & SOCK_CONNECT_BOUND) != 0;
		if (!connect_bound)
			return false;
	}
	return true;
}

/* The port-0 search of bind over [low, high): the port found, or 0. */
u16 search_port(sock *sk, int low, int high, bool relax, inet_bind_bucket **out)
{
	net_namespace *net = sock_net(sk);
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
			inet_bind_bucket *b = bucket_find(net, u16(port));
			if (b && bucket_conflict(sk, b, relax, false))
				continue;
			*out = b;
			return u16(port);
		}
		offset--;
		if (offset & 1)
			break;
	}
	return 0;
}

/* Whether connect() of sk may take over the TIME-WAIT connection tw (searched: the port came
 * from the search). Sets the new initial sequence when it may. */
bool tw_takeover_allowed(sock *sk, sock *o, bool searched)
{
	tcp_net_state *ts = tcp_net(sock_net(sk));
	tw_sock *tw = tcp_tw(o);
	int reuse = tw->substate == TCP_FIN_WAIT2 ? 0 : ts->tcp_tw_reuse;
	if (reuse == 2) {
		bool loop = tw->bound_dev_if == 1 || (be32_to_cpu(tw->daddr) >> 24) == 127 ||
			    (be32_to_cpu(tw->rcv_saddr) >> 24) == 127;
		if (!loop)
			reuse = 0;
	}
	if (!tw->ts_recent_time)
		return false;
	if (searched &&
	    (!reuse || !seq_after(tcp_clock_ms(), tw->entered + u32(ts->tcp_tw_reuse_delay))))
		return false;
	tcp_sock *tp = tcp_sk(sk);
	tp->isn = tw->snd_nxt + 65535 + 2;
	if (!tp->isn)
		tp->isn = 1;
	tp->peer_options.ts_recent = tw->ts_recent;
	tp->peer_options.ts_recent_time = tw->ts_recent_time;
	return true;
}

/* The four-tuple of sk on port is unique (or a TIME-WAIT holder was taken over, returned in
 * *tw with the tables' lock held): 0 or -EADDRNOTAVAIL. */
int unique_check(sock *sk, u16 port, bool searched, sock **tw)
{
	net_namespace *net = sock_net(sk);
	u32 hash = sock_ehash_port0(sk) + port;
	hash_list_head *h = ehash_chain(hash);
	*tw = nullptr;
	for (hash_list_node *n = h->first; n; n = n->next) {
		sock *o = hash_list_entry(n, sock, node);
		if (o->net != net || o->num != port || !same_tuple(o, sk))
			continue;
		if (o->bound_dev_if && sk->bound_dev_if && o->bound_dev_if != sk->bound_dev_if)
			continue;
		if (o->state == TCP_TIME_WAIT && tw_takeover_allowed(sk, o, searched)) {
			*tw = o;
			break;
		}
		return -EADDRNOTAVAIL;
	}
	sk->hash = hash;
	return 0;
}

/* The TIME-WAIT record leaves its chain and its port (lock held): false when it was already
 * gone from both. The references the two held are handed back through dropped. */
int tw_unlink_locked(tw_sock *tw)
{
	int dropped = 0;
	if (!hash_list_unhashed(&tw->node)) {
		hash_list_del_init(&tw->node);
		dropped++;
	}
	if (tw->bucket) {
		hash_list_del_init(&tw->bind_node);
		bucket_destroy_if_empty(tw->bucket);
		tw->bucket = nullptr;
		dropped++;
	}
	return dropped;
}

/* The TIME-WAIT record o leaves the tables for its successor (lock held), kept by a reference
 * of the caller's. */
void tw_evict(sock *o)
{
	tw_sock *tw = tcp_tw(o);
	tcp_ext_count(tw->net, TCPEXT_TW_RECYCLED);
	refcount_inc(&tw->refcnt);
	for (int n = tw_unlink_locked(tw); n > 0; n--)
		(void)refcount_dec_and_test(&tw->refcnt); /* the caller's keeps it */
}

/* Ends a TIME-WAIT record taken over (its reference from tw_evict dropped). */
void tw_release(sock *o)
{
	inet_tw_deschedule_put(tcp_tw(o));
}

} // namespace

extern "C" {

void inet_hash_tables_setup(void)
{
	spin_lock_init(&tables.lock);
	unsigned shift, mask;
	tables.lhash = static_cast<hash_list_head *>(
	    large_hash_table_alloc("tcp_listen_portaddr_hash", sizeof(hash_list_head),
				   thash_entries, 21, HASH_ZERO, &shift, &mask, 0, 64 * 1024));
	tables.lhash_mask = mask;
	tables.ehash = static_cast<hash_list_head *>(
	    large_hash_table_alloc("TCP established", sizeof(hash_list_head), thash_entries, 17,
				   HASH_ZERO, &shift, &mask, 0, thash_entries ? 0 : 512 * 1024));
	tables.ehash_mask = mask;
	tables.bhash = static_cast<hash_list_head *>(
	    large_hash_table_alloc("TCP bind", sizeof(hash_list_head), tables.ehash_mask + 1, 17,
				   HASH_ZERO, &shift, &mask, 0, 64 * 1024));
	tables.bhash_mask = mask;
	printk(KERN_INFO "TCP: Hash tables configured (established %u bind %u)\n",
	       tables.ehash_mask + 1, tables.bhash_mask + 1);
	get_random_bytes(&tables.ehash_secret, sizeof(tables.ehash_secret));
	get_random_bytes(&tables.seq_secret, sizeof(tables.seq_secret));
	get_random_bytes(&tables.port_secret, sizeof(tables.port_secret));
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
	return tables.ehash_mask + 1;
}

u32 net_seq_hash_ipv4(be32 saddr, be32 daddr, be16 sport, be16 dport)
{
	u32 h = u32(siphash_three_u32(be32_to_cpu(saddr), be32_to_cpu(daddr),
				      u32(be16_to_cpu(sport)) << 16 | be16_to_cpu(dport),
				      &tables.seq_secret));
	/* A clock of 64 ns steps keeps successive connections' sequences apart. */
	return h + u32(ktime_get_mono_fast_ns() >> 6);
}

u64 net_port_hash_ipv4(be32 saddr, be32 daddr, be16 dport)
{
	return siphash_three_u32(be32_to_cpu(saddr), be32_to_cpu(daddr), be16_to_cpu(dport),
				 &tables.port_secret);
}

u32 net_seq_hash_ipv6(const void *saddr, const void *daddr, be16 sport, be16 dport)
{
	u8 key[36];
	memcpy(key, saddr, 16);
	memcpy(key + 16, daddr, 16);
	memcpy(key + 32, &sport, 2);
	memcpy(key + 34, &dport, 2);
	u32 h = u32(siphash_buffer(key, sizeof(key), &tables.seq_secret));
	return h + u32(ktime_get_mono_fast_ns() >> 6);
}

u64 net_port_hash_ipv6(const void *saddr, const void *daddr, be16 dport)
{
	u8 key[34];
	memcpy(key, saddr, 16);
	memcpy(key + 16, daddr, 16);
	memcpy(key + 32, &dport, 2);
	return siphash_buffer(key, sizeof(key), &tables.port_secret);
}

int inet_csk_get_port(sock *sk, u16 port)
{
	net_namespace *net = sock_net(sk);
	spin_lock_bh(&tables.lock);
	inet_bind_bucket *b = nullptr;
	if (!port) {
		int low, high;
		inet_sock_port_range(sk, &low, &high);
		high++;
		bool relax = false;
		if (reuseaddr(sk) && high - low >= 4) {
			int half = low + 2 * ((high - low) / 4);
			port = search_port(sk, low, half, relax, &b);
			if (!port)
				port = search_port(sk, half, high, relax, &b);
		} else {
			port = search_port(sk, low, high, relax, &b);
		}
		if (!port) {
			spin_unlock_bh(&tables.lock);
			return -EADDRINUSE;
		}
	} else {
		b = bucket_find(net, port);
		if (b && bucket_conflict(sk, b, true, true)) {
			spin_unlock_bh(&tables.lock);
			return -EADDRINUSE;
		}
	}
	if (!b)
		b = bucket_create(net, port);
	if (!b) {
		spin_unlock_bh(&tables.lock);
		return -EADDRINUSE;
	}
	port_attach(sk, b, port);
	spin_unlock_bh(&tables.lock);
	return 0;
}

void inet_port_release(sock *sk)
{
	tcp_sock *tp = tcp_sk(sk);
	spin_lock_bh(&tables.lock);
	inet_bind_bucket *b = tp->port_bucket;
	if (b) {
		hash_list_del_init(&sk->bind_node);
		tp->port_bucket = nullptr;
		bucket_destroy_if_empty(b);
	}
	sk->num = 0;
	if (!(sk->userlocks & SOCK_BINDPORT_LOCK))
		inet_sk(sk)->sport = be16{};
	sk->userlocks &= u8(~SOCK_CONNECT_BOUND);
	spin_unlock_bh(&tables.lock);
}

int inet_port_inherit(sock *listener, sock *child)
{
	spin_lock_bh(&tables.lock);
	inet_bind_bucket *b = tcp_sk(listener)->port_bucket;
	if (!b) {
		spin_unlock_bh(&tables.lock);
		return -ENOENT;
	}
	tcp_sk(child)->port_bucket = nullptr;
	hash_list_node_init(&child->bind_node);
	port_attach(child, b, listener->num);
	spin_unlock_bh(&tables.lock);
	return 0;
}

int inet_connect_port_select(sock *sk)
{
	net_namespace *net = sock_net(sk);
	tcp_sock *tp = tcp_sk(sk);
	sock *tw = nullptr;
	if (sk->num) {
		spin_lock_bh(&tables.lock);
		int err = unique_check(sk, sk->num, false, &tw);
		if (!err) {
			if (tw)
				tw_evict(tw);
			hash_list_add_head(&sk->node, ehash_chain(sk->hash));
		}
		spin_unlock_bh(&tables.lock);
		if (tw)
			tw_release(tw);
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
	u64 port_offset =
	    (tcp_over_ipv6(sk) ? net_port_hash_ipv6(sk->v6_rcv_saddr, sk->v6_daddr, sk->dport)
			       : net_port_hash_ipv4(sk->rcv_saddr, sk->daddr, sk->dport)) +
	    u64(ktime_get_real_seconds() / 10);
	spin_lock_bh(&tables.lock);
	if (!tables.perturb_ready) {
		get_random_bytes(tables.port_perturb_table, sizeof(tables.port_perturb_table));
		tables.perturb_ready = true;
	}
	u32 index = u32(port_offset & 255);
	int offset =
	    int((tables.port_perturb_table[index] + u32(port_offset >> 32)) % u32(remaining));
	if (!own)
		offset &= ~1;
	int err = -EADDRNOTAVAIL;
	int i = 0;
	inet_bind_bucket *found = nullptr;
	u16 chosen = 0;
	for (int pass = 0; pass < 2 && !chosen; pass++) {
		int port = low + offset;
		for (i = 0; i < remaining; i += step, port += step) {
			if (port >= high)
				port -= remaining;
			if (inet_port_reserved(net, u16(port)))
				continue;
			inet_bind_bucket *b = bucket_find(net, u16(port));
			if (b) {
				if (!bucket_connect_only(b))
					continue;
				if (unique_check(sk, u16(port), true, &tw))
					continue;
			} else {
				sk->hash = sock_ehash_port0(sk) + u16(port);
				b = bucket_create(net, u16(port));
				if (!b) {
					spin_unlock_bh(&tables.lock);
					return -ENOMEM;
				}
			}
			found = b;
			chosen = u16(port);
			break;
		}
		if (own)
			break;
		offset++;
		if (!(offset & 1) || remaining <= 1)
			break;
	}
	if (chosen) {
		u32 rnd = u32(step) * get_random_u32_below(8);
		tables.port_perturb_table[index] += u32(i > int(rnd) ? i : int(rnd)) + u32(step);
		if (tw)
			tw_evict(tw);
		port_attach(sk, found, chosen);
		sk->userlocks |= SOCK_CONNECT_BOUND;
		hash_list_add_head(&sk->node, ehash_chain(sk->hash));
		err = 0;
	}
	spin_unlock_bh(&tables.lock);
	if (tw)
		tw_release(tw);
	(void)tp;
	return err;
}

void inet_established_insert(sock *sk)
{
	sk->hash = sock_ehash_port0(sk) + sk->num;
	spin_lock_bh(&tables.lock);
	hash_list_add_head(&sk->node, ehash_chain(sk->hash));
	spin_unlock_bh(&tables.lock);
}

int inet_hash_socket(sock *sk)
{
	if (sk->state != TCP_LISTEN)
		return 0;
	spin_lock_bh(&tables.lock);
	hash_list_add_head(&sk->node, listener_chain(sk));
	spin_unlock_bh(&tables.lock);
	return 0;
}

void inet_unhash_socket(sock *sk)
{
	spin_lock_bh(&tables.lock);
	hash_list_del_init(&sk->node);
	spin_unlock_bh(&tables.lock);
}

void inet_tw_hashdance(tw_sock *tw, sock *sk)
{
	inet_bind_bucket *b = tcp_sk(sk)->port_bucket;
	if (!b)
		panic("TCP: a closing connection without its port\n");
	if (sk->userlocks & SOCK_CONNECT_BOUND)
		tw->flags |= TW_FLAG_CONNECT_BOUND;
	spin_lock_bh(&tables.lock);
	tw->bucket = b;
	hash_list_add_head(&tw->bind_node, &b->owners);
	/* The record takes the socket's place in its chain. */
	refcount_set(&tw->refcnt, 3);
	if (!hash_list_unhashed(&sk->node)) {
		hash_list_add_before(&tw->node, &sk->node);
		hash_list_del_init(&sk->node);
	} else {
		hash_list_add_head(&tw->node, ehash_chain(tw->hash));
	}
	spin_unlock_bh(&tables.lock);
}

void inet_tw_unlink(tw_sock *tw)
{
	spin_lock_bh(&tables.lock);
	int dropped = tw_unlink_locked(tw);
	spin_unlock_bh(&tables.lock);
	for (; dropped > 0; dropped--)
		inet_tw_put(tw);
}

void inet_tw_purge(net_namespace *net)
{
	for (unsigned i = 0; i <= tables.ehash_mask; i++) {
	restart:
		spin_lock_bh(&tables.lock);
		for (hash_list_node *n = tables.ehash[i].first; n; n = n->next) {
			sock *o = hash_list_entry(n, sock, node);
			if (o->state != TCP_TIME_WAIT || o->net != net ||
			    !refcount_inc_not_zero(&o->refcnt))
				continue;
			spin_unlock_bh(&tables.lock);
			inet_tw_deschedule_put(tcp_tw(o));
			goto restart;
		}
		spin_unlock_bh(&tables.lock);
	}
}

sock *inet_lookup_established(net_namespace *net, be32 saddr, be16 sport, be32 daddr, be16 dport,
			      int dif)
{
	u16 port = be16_to_cpu(dport);
	u32 hash = ehash_port0(net, daddr, saddr, sport) + port;
	spin_lock_bh(&tables.lock);
	for (hash_list_node *n = ehash_chain(hash)->first; n; n = n->next) {
		sock *sk = hash_list_entry(n, sock, node);
		if (sk->hash != hash || sk->net != net || sk->num != port || sk->daddr != saddr ||
		    sk->dport != sport || sk->rcv_saddr != daddr || tcp_over_ipv6(sk))
			continue;
		if (sk->bound_dev_if && sk->bound_dev_if != dif)
			continue;
		sock_hold(sk);
		spin_unlock_bh(&tables.lock);
		return sk;
	}
	spin_unlock_bh(&tables.lock);
	return nullptr;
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

/* Whether listener sk shares leader's port-sharing group: both SO_REUSEPORT, of one family and
 * owner, on one device and one local address. */
static bool same_listen_group(const sock *sk, const sock *leader)
{
	if (!reuseport(sk) || sk->state != TCP_LISTEN || sk->net != leader->net ||
	    sk->num != leader->num || sk->family != leader->family ||
	    sk->ipv6only != leader->ipv6only || sk->bound_dev_if != leader->bound_dev_if ||
	    !uid_eq(sk->uid, leader->uid))
		return false;
	if (sk->family == SOCK_FAMILY_INET6)
		return !memcmp(sk->v6_rcv_saddr, leader->v6_rcv_saddr, 16);
	return sk->rcv_saddr == leader->rcv_saddr;
}

/* The member of leader's group for a connection hash: one flow always reaches the same one. */
static sock *listen_group_member(sock *leader, hash_list_head *chain, u32 hash)
{
	u32 members = 0;
	for (hash_list_node *n = chain->first; n; n = n->next)
		members += same_listen_group(hash_list_entry(n, sock, node), leader);
	if (members < 2)
		return leader;
	u32 chosen = u32((u64(hash) * members) >> 32);
	for (hash_list_node *n = chain->first; n; n = n->next) {
		sock *sk = hash_list_entry(n, sock, node);
		if (same_listen_group(sk, leader) && !chosen--)
			return sk;
	}
	return leader;
}

sock *inet_lookup_listener(net_namespace *net, be32 saddr, be16 sport, be32 daddr, be16 dport,
			   int dif)
{
	u16 port = be16_to_cpu(dport);
	sock *best = nullptr;
	spin_lock_bh(&tables.lock);
	/* The listeners bound to the packet's address, then those on the wildcard. */
	const be32 passes[2] = {daddr, be32{}};
	for (be32 addr : passes) {
		int best_score = 0;
		for (hash_list_node *n = lhash_chain(inet_portaddr_hash(net, addr, port))->first; n;
		     n = n->next) {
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
				if (sk->bound_dev_if != dif)
					continue;
				score = 2;
			}
			if (sk->family == SOCK_FAMILY_INET)
				score++;
			if (score > best_score) {
				best = sk;
				best_score = score;
			}
		}
		if (best && reuseport(best)) {
			/* The group's members sit in the bucket of their address. */
			best = listen_group_member(best,
						   lhash_chain(inet_portaddr_hash(net, addr, port)),
						   ehash_port0(net, daddr, saddr, sport) + port);
		}
		if (best || addr == be32{})
			break;
	}
	if (best)
		sock_hold(best);
	spin_unlock_bh(&tables.lock);
	return best;
}

sock *inet_established_find(u32 hash, bool (*match)(const sock *sk, const void *key),
			    const void *key)
{
	spin_lock_bh(&tables.lock);
	for (hash_list_node *n = ehash_chain(hash)->first; n; n = n->next) {
		sock *sk = hash_list_entry(n, sock, node);
		if (sk->hash != hash || !match(sk, key))
			continue;
		sock_hold(sk);
		spin_unlock_bh(&tables.lock);
		return sk;
	}
	spin_unlock_bh(&tables.lock);
	return nullptr;
}

sock *inet_listener_find(net_namespace *net, u16 port, u32 portaddr_hash,
			 int (*score)(const sock *sk, const void *key), const void *key)
{
	sock *best = nullptr;
	int best_score = 0;
	spin_lock_bh(&tables.lock);
	for (hash_list_node *n = lhash_chain(portaddr_hash)->first; n; n = n->next) {
		sock *sk = hash_list_entry(n, sock, node);
		if (sk->net != net || sk->num != port || sk->state != TCP_LISTEN)
			continue;
		int sc = score(sk, key);
		if (sc > best_score) {
			best = sk;
			best_score = sc;
		}
	}
	if (best)
		sock_hold(best);
	spin_unlock_bh(&tables.lock);
	return best;
}

void inet_tables_for_each(net_namespace *net, void (*show)(sock *sk, void *arg), void *arg)
{
	for (unsigned i = 0; i <= tables.lhash_mask; i++) {
		hash_list_head &h = tables.lhash[i];
		if (!h.first)
			continue;
		spin_lock_bh(&tables.lock);
		for (hash_list_node *n = h.first; n; n = n->next) {
			sock *sk = hash_list_entry(n, sock, node);
			if (sock_net(sk) == net)
				show(sk, arg);
		}
		spin_unlock_bh(&tables.lock);
	}
	for (unsigned i = 0; i <= tables.ehash_mask; i++) {
		if (!tables.ehash[i].first)
			continue;
		spin_lock_bh(&tables.lock);
		for (hash_list_node *n = tables.ehash[i].first; n; n = n->next) {
			sock *sk = hash_list_entry(n, sock, node);
			if (sock_net(sk) == net)
				show(sk, arg);
		}
		spin_unlock_bh(&tables.lock);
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
		when = ticks_left(tp->retransmit_timer.expires);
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
	/* Listeners first, then the connection chains; each chain under the table lock. */
	for (unsigned i = 0; i <= tables.lhash_mask; i++) {
		hash_list_head &h = tables.lhash[i];
		if (!h.first)
			continue;
		spin_lock_bh(&tables.lock);
		for (hash_list_node *n = h.first; n; n = n->next) {
			sock *sk = hash_list_entry(n, sock, node);
			if (sock_net(sk) == net && sk->family == SOCK_FAMILY_INET)
				proc_tcp_line(seq, sk, line++, show_address);
		}
		spin_unlock_bh(&tables.lock);
	}
	for (unsigned i = 0; i <= tables.ehash_mask; i++) {
		if (!tables.ehash[i].first)
			continue;
		spin_lock_bh(&tables.lock);
		for (hash_list_node *n = tables.ehash[i].first; n; n = n->next) {
			sock *sk = hash_list_entry(n, sock, node);
			if (sock_net(sk) == net && sk->family == SOCK_FAMILY_INET)
				proc_tcp_line(seq, sk, line++, show_address);
		}
		spin_unlock_bh(&tables.lock);
	}
	return 0;
}
