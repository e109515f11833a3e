/*
 * The peer cache: one record per remote address, in a red-black tree
 * ordered by a keyed hash of the address, read without a lock under a
 * sequence counter and collected as lookups pass over old entries. Its
 * token bucket limits how often ICMP errors go to one address.
 */
#include <norva/interrupt.h>
#include <norva/kernel.h>
#include <norva/jiffies.h>
#include <norva/rcupdate.h>
#include <norva/random.h>
#include <norva/route.h>
#include <norva/siphash.h>
#include <norva/slab.h>
#include <norva/vmstat.h>

namespace
{

// A lookup hashes the address and walks the tree without a lock; a miss walks again inside the
// write section, inserts a record and lets collection drop idle ones met on the way. The tree owns
// one reference to each linked record and each successful lookup adds one that the caller must
// release. Unlinked records are freed through RCU, as a lockless walk may still be on them.
constexpr u32 PEER_MAX_LIFE = 600000, PEER_MIN_LIFE = 120000;
constexpr int PEER_COLLECT_MAX = 32;

siphash_key_t peer_key;
bool peer_key_set;
int peer_threshold;

u64 order_key(const u32 *addr, u16 family)
{
	// The key is drawn once and then kept, since a new one would leave linked records out of
	// order.
	if (!peer_key_set) {
		get_random_bytes(&peer_key, sizeof(peer_key));
		peer_key_set = true;
	}
	u32 words[4] = {addr[0], family == 2 ? 0 : addr[1], family == 2 ? 0 : addr[2],
			family == 2 ? 0 : addr[3]};
	return siphash_buffer(words, family == 2 ? 8 : 16, &peer_key);
}

int compare(const inet_peer *p, u64 key, const u32 *addr, u16 family)
{
	// The hash decides first; family and address words only break ties, so two addresses with the
	// same hash stay distinct.
	if (p->order_key != key)
		return key < p->order_key ? -1 : 1;
	if (p->family != family)
		return family < p->family ? -1 : 1;
	for (int i = 0; i < (family == 2 ? 1 : 4); i++)
		if (p->addr[i] != addr[i])
			return addr[i] < p->addr[i] ? -1 : 1;
	return 0;
}

/* The walk: the match, or none with the link to fill and candidates for collection. */
inet_peer *walk(inet_peer_base *base, u64 key, const u32 *addr, u16 family, rbtree_node **parent,
		rbtree_node ***link, inet_peer **seen, int *nseen)
{
	rbtree_node **pp = &base->root.node, *par = nullptr;
	while (*pp) {
		inet_peer *p = record_of(*pp, inet_peer, node);
		int c = compare(p, key, addr, family);
		if (!c)
			return p;
		// Only passed records are noted, not the match, so collection can't remove the record
		// being returned.
		if (seen && *nseen < PEER_COLLECT_MAX)
			seen[(*nseen)++] = p;
		par = *pp;
		pp = c < 0 ? &(*pp)->left : &(*pp)->right;
	}
	if (parent) {
		*parent = par;
		*link = pp;
	}
	return nullptr;
}

void peer_free_now(rcu_callback *head)
{
	kfree(record_of(head, inet_peer, rcu));
}

// The allowed idle time shrinks as the tree fills: at half the threshold it is 600000 - 240 * 1000
// = 360000 jiffies, and from the threshold up it is 0. A count of 1 means that only the tree holds
// the record.
void collect(inet_peer_base *base, inet_peer **seen, int n)
{
	u32 ttl = 0;
	int threshold = inet_peer_threshold();
	if (base->total < threshold)
		ttl = PEER_MAX_LIFE - (PEER_MAX_LIFE - PEER_MIN_LIFE) / 1000 * u32(base->total) /
					  u32(threshold) * 1000;
	for (int i = 0; i < n; i++) {
		inet_peer *p = seen[i];
		if (u32(jiffies) - p->last_use < ttl || p->refs != 1)
			continue;
		p->refs = 0;
		rb_erase(&p->node, &base->root);
		base->total--;
		call_rcu(&p->rcu, peer_free_now);
	}
}

} // namespace

extern "C" {

int inet_peer_threshold(void)
{
	if (!peer_threshold) {
		sysinfo_memory info;
		mm_fill_sysinfo(&info);
		u64 bytes = u64(info.totalram) * info.mem_unit;
		u64 t = bytes / 16000;
		// 512 MiB gives 33554; 1 GiB would give 67108 and is cut to 65664. The result is never 0,
		// which marks "not computed yet".
		peer_threshold = int(t < 4096 ? 4096 : t > 65664 ? 65664 : t);
	}
	return peer_threshold;
}

void inet_peer_base_setup(inet_peer_base *base)
{
	base->root = {};
	base->seq = {};
	base->total = 0;
}

inet_peer *inet_peer_get(inet_peer_base *base, const u32 *addr, u16 family)
{
	u64 key = order_key(addr, family);
	u32 start = seqcount_read_begin(&base->seq);
	inet_peer *p = walk(base, key, addr, family, nullptr, nullptr, nullptr, nullptr);
	if (p || !seqcount_read_retry(&base->seq, start)) {
		if (p && p->last_use != u32(jiffies))
			p->last_use = u32(jiffies);
		if (p) {
			__atomic_fetch_add(&p->refs, 1, __ATOMIC_RELAXED); /* the caller's */
			return p;
		}
	}
	inet_peer *seen[PEER_COLLECT_MAX];
	int nseen = 0;
	rbtree_node *parent = nullptr, **link = nullptr;
	local_bh_disable();
	seqcount_write_begin(&base->seq);
	// The tree may have changed since the first walk, and an insert needs the parent and link
	// found here.
	p = walk(base, key, addr, family, &parent, &link, seen, &nseen);
	if (p) {
		p->last_use = u32(jiffies);
	} else {
		p = static_cast<inet_peer *>(kzalloc(sizeof(inet_peer), GFP_ATOMIC));
		if (p) {
			p->order_key = key;
			for (int i = 0; i < (family == 2 ? 1 : 4); i++)
				p->addr[i] = addr[i];
			p->family = family;
			p->last_use = u32(jiffies);
			p->refs = 1;
			p->metrics[RTAX_LOCK] = ~0u;
			// Backdating gives a new record a full bucket at its first check.
			p->rate_last = jiffies - 60000;
			rb_link_node(&p->node, parent, link);
			rb_insert_color(&p->node, &base->root);
			base->total++;
		}
	}
	// This comes after the insert because erasing nodes could make parent and link stale.
	collect(base, seen, nseen);
	if (p)
		p->refs++; /* the caller's, beside the tree's */
	seqcount_write_end(&base->seq);
	local_bh_enable();
	return p;
}

void inet_peer_release(inet_peer *p)
{
	if (__atomic_sub_fetch(&p->refs, 1, __ATOMIC_RELAXED) == 0)
		call_rcu(&p->rcu, peer_free_now);
}

// Each jiffy earns one token and a send costs timeout tokens, with at most six sends saved up: a
// timeout of 1000 caps the bucket at 6000. Without a record nothing is limited.
bool inet_peer_rate_allow(inet_peer *p, int timeout)
{
	if (!p)
		return true;
	unsigned long now = jiffies;
	if (now != p->rate_last) {
		u64 tokens = u64(p->rate_tokens) + (now - p->rate_last);
		u64 cap = u64(6) * u32(timeout);
		p->rate_tokens = u32(tokens > cap ? cap : tokens);
		p->rate_last = now;
	}
	if (p->rate_tokens >= u32(timeout)) {
		p->rate_tokens -= u32(timeout);
		return true;
	}
	return false;
}

void inet_peer_tree_invalidate(inet_peer_base *base)
{
	rbtree_node *n = rb_first_postorder(&base->root);
	while (n) {
		// The successor is read before the release, which may queue the record for freeing.
		// Records still held by callers outlive the tree.
		rbtree_node *next = rb_next_postorder(n);
		inet_peer_release(record_of(n, inet_peer, node));
		n = next;
	}
	base->root = {};
	base->total = 0;
}

} // extern "C"
