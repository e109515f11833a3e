/*
 * The IPv4 forwarding trie: a level-compressed trie over the 32 bits of
 * the destination (host order) whose leaves hold the aliases of one key,
 * longest prefix first. The main and local tables share one trie; each
 * alias names its table. A lookup descends by child index and backtracks
 * by dropping the lowest set bit of the index, trying ever shorter
 * prefixes. Internal nodes double (inflate) when well filled and halve
 * when sparse; a node is rebuilt beside the old one and published with
 * one pointer store, so readers under RCU always see a whole trie.
 */
#include <norva/err.h>
#include <norva/errno.h>
#include <norva/fib.h>
#include <norva/kernel.h>
#include <norva/netdevice.h>
#include <norva/netlink.h>
#include <norva/netlink_socket.h>
#include <norva/rtnetlink.h>
#include <norva/skbuff.h>
#include <norva/slab.h>
#include <norva/string.h>

// Indexed by route type, so the order must follow the RTN_ numbers. The first value is the error
// leaf_match returns for the type, 0 if the route has a usable leg; the second is the widest scope
// fib_route_info_create accepts.
const fib_route_type_prop fib_route_type_props[RTN_MAX + 1] = {
    {0, RT_SCOPE_NOWHERE},        {0, RT_SCOPE_UNIVERSE},
    {0, RT_SCOPE_HOST},           {0, RT_SCOPE_LINK},
    {0, RT_SCOPE_LINK},           {0, RT_SCOPE_UNIVERSE},
    {-EINVAL, RT_SCOPE_UNIVERSE}, {-EHOSTUNREACH, RT_SCOPE_UNIVERSE},
    {-EACCES, RT_SCOPE_UNIVERSE}, {-EAGAIN, RT_SCOPE_UNIVERSE},
    {-EINVAL, RT_SCOPE_NOWHERE},  {-EINVAL, RT_SCOPE_NOWHERE},
};

const char *const fib_route_type_names[RTN_MAX + 1] = {
    "UNSPEC",    "UNICAST",     "LOCAL",    "BROADCAST", "ANYCAST", "MULTICAST",
    "BLACKHOLE", "UNREACHABLE", "PROHIBIT", "THROW",     "NAT",     "XRESOLVE"};

namespace
{

constexpr u8 MAX_NODE_BITS = 29;
constexpr int NLM_F_REPLACE_ = 0x100, NLM_F_EXCL_ = 0x200, NLM_F_CREATE_ = 0x400,
	      NLM_F_APPEND_ = 0x800;
// Set when a lookup reaches an alias. Replacing or deleting the alias then flushes the route
// cache, which is left alone if no lookup has used the alias.
constexpr u8 ALIAS_ACCESSED = 1;

// The root sits at position 32, one past the highest key bit, and has a single child slot.
// Climbing loops end on it.
bool is_root(const fib_trie_node *n)
{
	return n->pos == 32;
}

u32 child_count(const fib_trie_node *n)
{
	return 1u << n->bits;
}

/* The index of key below n: at least 2^bits when key differs from n above n's bits. */
u32 child_index(u32 key, const fib_trie_node *n)
{
	// The root has just slot 0, and a shift by 32 would be undefined.
	if (n->pos >= 32)
		return 0;
	// Take a node with key 0x0a000000, pos 8 and bits 2. Key 0x0a000200 gives index 2. Key
	// 0x0a000500 gives 5, and 5 >> 2 is not 0, which tells the caller that the key lies outside
	// the node. For a leaf, with pos and bits 0, any difference gives a nonzero index.
	return (key ^ n->key) >> n->pos;
}

size_t internal_size(u8 bits)
{
	return sizeof(fib_trie_node) + (size_t(1) << bits) * sizeof(fib_trie_node *);
}

// slen is the suffix length, 32 minus the prefix length, so a /24 has 8. A leaf's slen is the
// largest among its aliases.
fib_trie_node *leaf_new(u32 key, u8 slen)
{
	auto *l = static_cast<fib_trie_node *>(kvmalloc(sizeof(fib_trie_node), GFP_KERNEL));
	if (l)
		memset(l, 0, sizeof(*l));
	if (!l)
		return nullptr;
	l->key = key;
	l->slen = slen;
	INIT_LIST_HEAD(&l->leaf);
	return l;
}

/* A new internal node covering bits [pos, pos + bits) of key; none past 29 bits. */
fib_trie_node *internal_new(u32 key, u8 pos, u8 bits)
{
	if (bits < 1 || bits > MAX_NODE_BITS || pos + bits > 32)
		return nullptr;
	auto *n = static_cast<fib_trie_node *>(kvmalloc(internal_size(bits), GFP_KERNEL));
	if (!n)
		return nullptr;
	memset(n, 0, internal_size(bits));
	u32 shift = u32(pos) + bits;
	// The key keeps just the bits above the node's own. When the node reaches bit 31 there are
	// none, and the test avoids a shift by 32.
	n->key = shift < 32 ? (key >> shift) << shift : 0;
	n->pos = pos;
	n->bits = bits;
	// A suffix length equal to pos means that nothing below is a prefix too short to fix all of
	// the node's index bits. Lookups use this to skip the node when backtracking.
	n->slen = pos;
	n->empty_children = 1u << bits;
	INIT_LIST_HEAD(&n->leaf);
	return n;
}

/* Frees a node no reader has seen. */
void node_release(fib_trie_node *n)
{
	kvfree(n);
}

void node_free_now(rcu_callback *head)
{
	kvfree(record_of(head, fib_trie_node, rcu));
}

// For nodes that were reachable in the trie: a reader may still stand on one, so the memory goes
// after a grace period. node_release is for nodes that were not published.
void node_free(fib_trie_node *n)
{
	call_rcu(&n->rcu, node_free_now);
}

void alias_free_now(rcu_callback *head)
{
	kfree(record_of(head, ip_fib_alias, rcu));
}

void alias_free(ip_fib_alias *fa)
{
	call_rcu(&fa->rcu, alias_free_now);
}

/* A child of tn with no skipped bits between them. */
bool is_full(const fib_trie_node *tn, const fib_trie_node *c)
{
	// With tn at pos 8, a child with pos 5 and bits 3 is full, as 5 + 3 is 8. A child with pos 4
	// and bits 3 skips bit 7 and is not.
	return c && !fib_node_is_leaf(c) && c->pos + c->bits == tn->pos;
}

/* Stores c in slot i of tn, keeping the counters and the suffix length. */
void put_child(fib_trie_node *tn, u32 i, fib_trie_node *c)
{
	fib_trie_node *old = tn->child[i];
	if (!c && old)
		tn->empty_children++;
	else if (c && !old)
		tn->empty_children--;
	// Both tests come before the store, while the slot still holds the old child. Writing to a
	// slot directly leaves the counters wrong, and should_inflate and should_halve rely on them.
	bool was = is_full(tn, old), now = is_full(tn, c);
	if (was && !now)
		tn->full_children--;
	else if (!was && now)
		tn->full_children++;
	// The suffix length can grow here but does not shrink when a child leaves; update_suffix does
	// that. It is raised before the child becomes visible.
	if (c && c->slen > tn->slen)
		tn->slen = c->slen;
	rcu_assign_pointer(tn->child[i], c);
}

void set_parent(fib_trie_node *n, fib_trie_node *p)
{
	if (n)
		n->parent = p;
}

/* Hangs n where old hung in old's parent tp. */
void replace_child(fib_trie_node *tp, u32 key, fib_trie_node *n)
{
	put_child(tp, child_index(key, tp), n);
	set_parent(n, tp);
}

u8 update_suffix(fib_trie_node *tn)
{
	u8 slen = tn->pos;
	for (u32 i = 0; i < child_count(tn); i++) {
		fib_trie_node *c = tn->child[i];
		if (c && c->slen > slen)
			slen = c->slen;
	}
	tn->slen = slen;
	return slen;
}

void push_suffix(fib_trie_node *tn, u8 slen)
{
	// Stops at the first ancestor that is already large enough, since those above it are at least
	// as large. The root's 32 ends the climb at the latest.
	while (tn && tn->slen < slen) {
		tn->slen = slen;
		tn = tn->parent;
	}
}

void pull_suffix(fib_trie_node *tn, u8 slen)
{
	while (tn && !is_root(tn) && tn->slen > tn->pos && tn->slen > slen) {
		u8 old = tn->slen;
		// A node whose value does not change hides the change from its ancestors, so the climb can
		// stop.
		if (update_suffix(tn) == old)
			break;
		tn = tn->parent;
	}
}

u32 used_children(const fib_trie_node *tn)
{
	return child_count(tn) - tn->empty_children;
}

bool should_inflate(const fib_trie_node *tp, const fib_trie_node *tn)
{
	u32 size = child_count(tn);
	u32 threshold = is_root(tp) ? 30 : 50;
	// Full children count twice, because doubling splits each into two filled slots. With 16
	// slots, 2 empty and 3 full, used is 17, and 50 * 17 reaches 16 * 50, so the node doubles.
	// Directly below the root the limit is lower: 10 is enough, as 500 reaches 480.
	u64 used = u64(size) - tn->empty_children + tn->full_children;
	return used > 1 && tn->pos && tn->bits < MAX_NODE_BITS &&
	       50 * used >= u64(size) * threshold;
}

bool should_halve(const fib_trie_node *tp, const fib_trie_node *tn)
{
	u32 size = child_count(tn);
	u32 threshold = is_root(tp) ? 15 : 25;
	u64 used = used_children(tn);
	// With 16 slots the node halves at 3 children (300 is below 400) but not at 4. Below the root
	// it does so at 2. The distance from the limit for doubling keeps a node from switching back
	// and forth. Fewer than two children are left to collapse.
	return used > 1 && tn->bits > 1 && 100 * used < u64(size) * threshold;
}

/* Points the children of n at n, publishes n in old's place and frees old later. */
void publish_copy(fib_trie_node *tp, fib_trie_node *old, fib_trie_node *n)
{
	for (u32 i = 0; i < child_count(n); i++)
		set_parent(n->child[i], n);
	n->parent = tp;
	replace_child(tp, n->key, n);
	node_free(old);
}

fib_trie_node *resize(fib_trie_node *tn);

/* Doubles tn: the copy, or none when a node could not be made (tn unchanged). */
fib_trie_node *inflate(fib_trie_node *tp, fib_trie_node *old)
{
	// The copy covers the same prefix with one more low bit: pos 8 and bits 3 become pos 7 and
	// bits 4. Old slot i turns into slots 2i and 2i + 1. pos must be at least 1, which
	// should_inflate checks.
	fib_trie_node *tn = internal_new(old->key, u8(old->pos - 1), u8(old->bits + 1));
	if (!tn)
		return nullptr;
	/* The halves of split children are made first, parked in their slots, so that a
	 * failure leaves the old node untouched. */
	bool failed = false;
	for (u32 i = 0; i < child_count(old) && !failed; i++) {
		fib_trie_node *c = old->child[i];
		if (!is_full(old, c) || c->bits == 1)
			continue;
		// The bit that moves from the child into the copy's index. For a child with pos 5 and bits
		// 3 it is bit 7; both halves keep bits 5 and 6, and the upper one has bit 7 set in its
		// key.
		u32 upper = c->pos + c->bits - 1;
		tn->child[2 * i] = internal_new(c->key, c->pos, u8(c->bits - 1));
		tn->child[2 * i + 1] =
		    internal_new(c->key | (1u << upper), c->pos, u8(c->bits - 1));
		failed = !tn->child[2 * i] || !tn->child[2 * i + 1];
	}
	if (failed) {
		// At this point the copy holds nothing but parked halves, so no child of the old node is
		// freed. Empty slots are fine, since kvfree ignores null.
		for (u32 i = 0; i < child_count(tn); i++)
			node_release(tn->child[i]);
		node_release(tn);
		return nullptr;
	}
	for (u32 i = 0; i < child_count(old); i++) {
		fib_trie_node *c = old->child[i];
		if (!c)
			continue;
		// A leaf, or a node with skipped bits, moves over whole. Its own key decides which of the
		// two slots it gets.
		if (!is_full(old, c)) {
			put_child(tn, child_index(c->key, tn), c);
			continue;
		}
		// A one-bit child dissolves: its two children take the two slots directly and the trie
		// loses a level there.
		if (c->bits == 1) {
			put_child(tn, 2 * i, c->child[0]);
			put_child(tn, 2 * i + 1, c->child[1]);
			node_free(c);
			continue;
		}
		fib_trie_node *lo = tn->child[2 * i], *hi = tn->child[2 * i + 1];
		// The parked halves were stored without counting. The slots are emptied first so that
		// put_child sees them go from empty to used and keeps the counters right.
		tn->child[2 * i] = tn->child[2 * i + 1] = nullptr;
		// A child with 8 slots gives slots 0 to 3 to the lower half and 4 to 7 to the upper one.
		u32 half = child_count(c) / 2;
		for (u32 j = 0; j < half; j++) {
			put_child(lo, j, c->child[j]);
			put_child(hi, j, c->child[half + j]);
			set_parent(lo->child[j], lo);
			set_parent(hi->child[j], hi);
		}
		put_child(tn, 2 * i, lo);
		put_child(tn, 2 * i + 1, hi);
		node_free(c);
	}
	publish_copy(tp, old, tn);
	/* The new full children may want to grow too. */
	for (u32 i = 0; i < child_count(tn); i++)
		if (is_full(tn, tn->child[i]))
			(void)resize(tn->child[i]);
	return tn;
}

/* Halves tn: the copy, or none when a node could not be made (tn unchanged). */
fib_trie_node *halve(fib_trie_node *tp, fib_trie_node *old)
{
	fib_trie_node *tn = internal_new(old->key, u8(old->pos + 1), u8(old->bits - 1));
	if (!tn)
		return nullptr;
	for (u32 i = 0; i < child_count(old); i += 2) {
		// Neighbours at 2j and 2j + 1 differ in the lowest index bit alone. If one is missing, the
		// other moves up as it is; if both exist, a new one-bit node at the old position keeps
		// them apart.
		fib_trie_node *a = old->child[i], *b = old->child[i + 1];
		if (!a || !b) {
			put_child(tn, i / 2, a ? a : b);
			continue;
		}
		fib_trie_node *pair = internal_new(a->key, old->pos, 1);
		if (!pair) {
			/* The pairs made so far go; the children are still the old node's. */
			for (u32 j = 0; j < i / 2; j++)
				if (old->child[2 * j] && old->child[2 * j + 1])
					node_release(tn->child[j]);
			node_release(tn);
			return nullptr;
		}
		put_child(pair, 0, a);
		put_child(pair, 1, b);
		put_child(tn, i / 2, pair);
	}
	// Parents are changed after the last allocation has succeeded, so the failure path above has
	// none to restore.
	for (u32 j = 0; j < child_count(tn); j++) {
		if (old->child[2 * j] && old->child[2 * j + 1]) {
			fib_trie_node *pair = tn->child[j];
			set_parent(pair->child[0], pair);
			set_parent(pair->child[1], pair);
		}
	}
	publish_copy(tp, old, tn);
	return tn;
}

/* Replaces a node of fewer than two children by its only child (or nothing). */
fib_trie_node *collapse(fib_trie_node *tp, fib_trie_node *tn)
{
	fib_trie_node *only = nullptr;
	for (u32 i = 0; i < child_count(tn) && !only; i++)
		only = tn->child[i];
	// With no child left this stores null, which frees the slot in the parent. Returning the
	// parent lets rebalance carry on there.
	replace_child(tp, tn->key, only);
	node_free(tn);
	return tp;
}

/* Rebalances tn; returns its parent. */
fib_trie_node *resize(fib_trie_node *tn)
{
	fib_trie_node *tp = tn->parent;
	BUG_ON(tp->child[child_index(tn->key, tp)] != tn);
	// Bounds the doublings or halvings done in one call, so a single route change cannot set off
	// unlimited rebuilding at one node.
	int work = 10;
	while (should_inflate(tp, tn) && work) {
		fib_trie_node *n = inflate(tp, tn);
		if (!n)
			break;
		tn = n;
		work--;
	}
	// After a doubling, the copy's suffix length is already correct, because put_child built it up
	// child by child. Halving and collapsing are not tried in the same call.
	if (work != 10)
		return tp;
	while (should_halve(tp, tn) && work) {
		fib_trie_node *n = halve(tp, tn);
		if (!n)
			break;
		tn = n;
		work--;
	}
	if (used_children(tn) < 2)
		return collapse(tp, tn);
	// After a child was removed or shortened the stored value may be too large, and lookups would
	// then search this node in vain.
	if (tn->slen > tn->pos)
		update_suffix(tn);
	return tp;
}

void rebalance(fib_trie_node *tn)
{
	// resize may free the node it is given, so the loop goes on with the parent it returns and
	// does not touch the old pointer again.
	while (tn && !is_root(tn))
		tn = resize(tn);
}

/* The leaf of key, with its parent in *tp; or none and the last internal node visited. */
fib_trie_node *find_leaf(fib_table_record *t, u32 key, fib_trie_node **tp)
{
	fib_trie_node *pn = t->trie, *n = pn->child[0];
	while (n) {
		u32 i = child_index(key, n);
		// The key leaves the trie above this node. The parent in pn is then the place where
		// leaf_insert has to split.
		if (i >> n->bits) {
			n = nullptr;
			break;
		}
		if (fib_node_is_leaf(n))
			break;
		pn = n;
		n = n->child[i];
	}
	*tp = pn;
	return n;
}

/* The alias before which a route with (slen, tos, prio, table) belongs, or none. */
ip_fib_alias *find_alias(list_head *head, u8 slen, u8 tos, u32 prio, u32 table, bool first)
{
	if (!head)
		return nullptr;
	ip_fib_alias *fa;
	// A leaf keeps its aliases by ascending suffix length, then descending table, descending tos
	// and ascending priority. A /24 thus precedes a /16, and table 255 precedes 254. The alias
	// returned may have another tos or priority than asked for, so callers compare these again.
	list_for_each_entry(fa, head, link)
	{
		if (fa->slen < slen)
			continue;
		if (fa->slen != slen)
			break;
		if (fa->table_id > table)
			continue;
		if (fa->table_id != table)
			break;
		if (first)
			return fa;
		if (fa->tos > tos)
			continue;
		if (fa->info->priority >= prio || fa->tos < tos)
			return fa;
	}
	return nullptr;
}

bool leg_usable(const fib_nexthop_leg *leg, const ipv4_flow_key *key, int flags)
{
	if (leg->flags & RTNH_F_DEAD)
		return false;
	if ((leg->flags & RTNH_F_LINKDOWN) && !(flags & FIB_LOOKUP_IGNORE_LINKSTATE))
		return false;
	return !key->oif || key->oif == leg->oif;
}

/* The alias of leaf l that answers key: 0 with res filled, an error of its type, or 1. */
int leaf_match(fib_table_record *t, fib_trie_node *l, u32 key, const ipv4_flow_key *flp,
	       fib_lookup_result *res, int flags)
{
	u32 x = key ^ l->key;
	ip_fib_alias *fa;
	list_for_each_entry(fa, &l->leaf, link)
	{
		fib_route_info *fi = fa->info;
		// With slen 8 a difference of 0x35 shifts to 0 and the prefix covers the address; 0x135
		// leaves 1 and is skipped. A suffix of 32 covers every address and avoids the undefined
		// shift.
		if (fa->slen < 32 && (x >> fa->slen))
			continue;
		if (fa->tos && fa->tos != (flp->tos & 0x1c))
			continue;
		// A released information has lost its last route. The scope test is what lets leg_check
		// demand a narrower route towards a gateway.
		if (fi->released || fi->scope < flp->scope)
			continue;
		fa->state |= ALIAS_ACCESSED;
		int err = fib_route_type_props[fa->type].error;
		// An error type ends the search, so a shorter prefix is not tried. A throw route returns
		// -EAGAIN, the same value fib_trie_lookup gives when it finds no route.
		if (err < 0)
			return err;
		// A dead route does not end the search: the next alias may answer, and after the last one
		// the lookup backtracks to shorter prefixes.
		if (fi->flags & RTNH_F_DEAD)
			continue;
		if (fi->leg_count && !leg_usable(&fi->leg, flp, flags))
			continue;
		// Without FIB_LOOKUP_NOREF the caller receives a client reference and has to give it back
		// with fib_route_info_put.
		if (!(flags & FIB_LOOKUP_NOREF))
			fi->client_refs++;
		res->prefix = l->key;
		res->prefix_len = u8(32 - fa->slen);
		res->nh_sel = 0;
		res->type = fa->type;
		res->scope = fi->scope;
		res->tos = fa->tos;
		res->leg = fi->leg_count ? &fi->leg : nullptr;
		res->info = fi;
		res->table = t;
		res->aliases = &l->leaf;
		return 0;
	}
	return 1;
}

bool prefix_mismatch(u32 key, const fib_trie_node *n)
{
	u32 prefix = n->key;
	// The mask reaches from the lowest set bit of the prefix up to bit 31. For 0x0a010000 it is
	// 0xffff0000, so the low 16 bits may differ. A key of 0 gives an empty mask and matches every
	// address, as a default route must.
	return (key ^ prefix) & (prefix | (0u - prefix));
}

void alias_remove(fib_table_record *t, fib_trie_node *tp, fib_trie_node *l, ip_fib_alias *old)
{
	// Has to be read before the unlinking, which removes the alias from its place next to the list
	// head.
	bool was_last = old->link.next == &l->leaf;
	list_del(&old->link);
	if (list_empty(&l->leaf)) {
		if (tp->slen == l->slen)
			pull_suffix(tp, tp->pos);
		put_child(tp, child_index(l->key, tp), nullptr);
		node_free(l);
		rebalance(tp);
		(void)t;
		return;
	}
	if (!was_last)
		return;
	// Aliases are sorted by ascending suffix length, so the last one holds the leaf's new maximum.
	// The ancestors may then shrink as well.
	l->slen = list_entry(l->leaf.prev, ip_fib_alias, link)->slen;
	pull_suffix(tp, l->slen);
}

/* Hangs a new leaf for key below tp (whose slot may hold another node). */
int leaf_insert(fib_table_record *t, fib_trie_node *tp, u32 key, ip_fib_alias *fa)
{
	fib_trie_node *l = leaf_new(key, fa->slen);
	if (!l)
		return -ENOMEM;
	u32 i = child_index(key, tp);
	fib_trie_node *m = tp->child[i];
	if (m) {
		// The two keys differ, or find_leaf would have gone on, so the bit count is defined. Keys
		// 0x0a000100 and 0x0a000300 differ by 0x200, which gives position 9. The new one-bit node
		// there gets the old node on one side and leaves the other for the new leaf.
		u32 diff = key ^ m->key;
		u8 pos = u8(31 - __builtin_clz(diff));
		fib_trie_node *tn = internal_new(key, pos, 1);
		if (!tn) {
			node_release(l);
			return -ENOMEM;
		}
		tn->parent = tp;
		put_child(tn, ((m->key >> pos) & 1), m);
		m->parent = tn;
		put_child(tp, i, tn);
		tp = tn;
	}
	// The ancestors' suffix lengths are raised and the alias is put on the leaf before the leaf
	// itself is hung in, so a lookup that reaches it finds it complete.
	push_suffix(tp, fa->slen);
	list_add(&fa->link, &l->leaf);
	l->parent = tp;
	put_child(tp, child_index(key, tp), l);
	rebalance(tp);
	(void)t;
	return 0;
}

void flush_route_cache(net_namespace *net)
{
	if (net)
		fib_route_cache_flush(net);
}

} // namespace

extern "C" {

fib_table_record *fib_trie_table_create(u32 id, fib_table_record *alias_of)
{
	auto *t = static_cast<fib_table_record *>(kzalloc(sizeof(fib_table_record), GFP_KERNEL));
	if (!t)
		return nullptr;
	t->id = id;
	INIT_LIST_HEAD(&t->hash_link);
	if (alias_of) {
		// The new table works on the other table's trie and has no root of its own. The owner must
		// outlive it, because freeing the owner frees the shared root.
		t->trie = alias_of->trie;
		return t;
	}
	auto *root = static_cast<fib_trie_node *>(kzalloc(internal_size(0), GFP_KERNEL));
	if (!root) {
		kfree(t);
		return nullptr;
	}
	root->pos = 32;
	root->slen = 32;
	root->empty_children = 1;
	INIT_LIST_HEAD(&root->leaf);
	t->own_root = t->trie = root;
	return t;
}

static void table_free_now(rcu_callback *head)
{
	fib_table_record *t = record_of(head, fib_table_record, rcu);
	// own_root is null for a table that shares a trie, and kfree ignores null. Nodes below the
	// root are not freed here, so the trie has to be emptied beforehand.
	kfree(t->own_root);
	kfree(t);
}

void fib_trie_table_free(fib_table_record *t)
{
	call_rcu(&t->rcu, table_free_now);
}

int fib_trie_lookup(fib_table_record *t, const ipv4_flow_key *flp, fib_lookup_result *res,
		    int flags)
{
	u32 key = be32_to_cpu(flp->daddr);
	fib_trie_node *pn = t->trie, *n = pn->child[0];
	u32 cindex = 0;
	if (!n)
		return -EAGAIN;
	/* Descend while the key matches the nodes' bits. */
	for (;;) {
		u32 i = child_index(key, n);
		if (i >> n->bits)
			break;
		if (fib_node_is_leaf(n))
			goto found;
		// Remembers the deepest node that may hold a shorter prefix. Backtracking starts there and
		// skips the nodes that cannot help.
		if (n->slen > n->pos) {
			pn = n;
			cindex = i;
		}
		n = n->child[i];
		if (!n)
			goto backtrack;
	}
	for (;;) {
		/* A node whose prefix differs, or that holds no shorter prefix, is no answer. */
		if (prefix_mismatch(key, n) || n->slen == n->pos)
			goto backtrack;
		if (fib_node_is_leaf(n))
			goto found;
		// A shorter prefix has zeros in all the bits it does not fix, so within a matching node it
		// can be found by following child 0.
		n = n->child[0];
		if (!n)
			goto backtrack;
		continue;
	found : {
		int r = leaf_match(t, n, key, flp, res, flags);
		if (r <= 0)
			return r;
	}
	backtrack:
		for (;;) {
			// Index 0 has no set bit left to drop, so the search climbs and continues from the
			// slot by which it came. Reaching the root with index 0 means that no prefix matches.
			while (!cindex) {
				if (is_root(pn))
					return -EAGAIN;
				u32 pkey = pn->key;
				pn = pn->parent;
				cindex = child_index(pkey, pn);
			}
			// Dropping the lowest set bit gives the next shorter prefix: index 6 (110) leads to 4
			// (100) and then to 0. Index 5 is passed over, since a prefix stored there has a bit
			// set that the address lacks.
			cindex &= cindex - 1;
			n = pn->child[cindex];
			if (n)
				break;
		}
	}
}

/* Whether fa leads the aliases of its prefix length and table on leaf l. */
static bool alias_is_first(const fib_trie_node *l, const ip_fib_alias *fa)
{
	if (fa->link.prev == &l->leaf)
		return true;
	const ip_fib_alias *prev = list_entry(fa->link.prev, ip_fib_alias, link);
	return prev->slen != fa->slen || prev->table_id != fa->table_id;
}

/* The alias after fa in its group, or none. */
static ip_fib_alias *alias_next_in_group(const fib_trie_node *l, const ip_fib_alias *fa)
{
	if (fa->link.next == &l->leaf)
		return nullptr;
	ip_fib_alias *next = list_entry(fa->link.next, ip_fib_alias, link);
	return next->slen == fa->slen && next->table_id == fa->table_id ? next : nullptr;
}

int fib_trie_insert(net_namespace *net, fib_table_record *t, fib_route_config *cfg,
		    netlink_extack_record *ack)
{
	u32 key = be32_to_cpu(cfg->dst);
	u8 slen = u8(32 - cfg->dst_len);
	u8 tos = cfg->tos;
	// The tree reference obtained here passes to the new alias. Each failure goes through out,
	// which gives it back.
	fib_route_info *fi = fib_route_info_create(cfg, ack);
	if (is_error_ptr(fi))
		return int(ptr_error(fi));
	fib_trie_node *tp;
	fib_trie_node *l = find_leaf(t, key, &tp);
	ip_fib_alias *fa =
	    l ? find_alias(&l->leaf, slen, tos, fi->priority, t->id, false) : nullptr;
	list_head *after = nullptr; /* with append: the alias to go after */
	bool append = false;
	int err;
	if (fa && fa->tos == tos && fa->info->priority == fi->priority) {
		err = -EEXIST;
		if (cfg->nlflags & NLM_F_EXCL_)
			goto out;
		ip_fib_alias *match = nullptr;
		for (ip_fib_alias *f = fa; &f->link != &l->leaf;
		     f = list_entry(f->link.next, ip_fib_alias, link)) {
			if (f->slen != slen || f->table_id != t->id || f->tos != tos ||
			    f->info->priority != fi->priority)
				break;
			// Comparing pointers is enough, because fib_route_info_create returns the same
			// information for identical routes.
			if (f->type == cfg->type && f->info == fi) {
				match = f;
				break;
			}
		}
		if (cfg->nlflags & NLM_F_REPLACE_) {
			// Replacing the first alias by an identical route succeeds without a change. An
			// identical route further back in the group would become a duplicate, so that case
			// keeps -EEXIST.
			if (match == fa) {
				err = 0;
				goto out;
			}
			if (match)
				goto out;
			auto *nfa =
			    static_cast<ip_fib_alias *>(kzalloc(sizeof(ip_fib_alias), GFP_KERNEL));
			err = -ENOBUFS;
			if (!nfa)
				goto out;
			*nfa = *fa;
			nfa->info = fi;
			nfa->type = cfg->type;
			nfa->state = fa->state & ~ALIAS_ACCESSED;
			nfa->default_index = -1;
			nfa->offload = nfa->trap = nfa->offload_failed = 0;
			list_replace(&fa->link, &nfa->link);
			// Notifiers are told about the first alias of a prefix and table alone, as it stands
			// for the whole group. If they refuse, the old alias returns to its place.
			if (alias_is_first(l, nfa)) {
				err = fib4_notify_entry(net, FIB_EVENT_ENTRY_REPLACE, key,
							cfg->dst_len, nfa, ack);
				if (err) {
					list_replace(&nfa->link, &fa->link);
					kfree(nfa);
					goto out;
				}
			}
			fib_route_notify(RTM_NEWROUTE, key, nfa, cfg->dst_len, cfg, NLM_F_REPLACE_);
			fib_route_info *old = fa->info;
			bool accessed = fa->state & ALIAS_ACCESSED;
			alias_free(fa);
			fib_route_info_release(old);
			if (accessed)
				flush_route_cache(net);
			return 0;
		}
		if (match)
			goto out;
		if (cfg->nlflags & NLM_F_APPEND_) {
			append = true;
			ip_fib_alias *last = fa;
			for (ip_fib_alias *f = fa; &f->link != &l->leaf;
			     f = list_entry(f->link.next, ip_fib_alias, link)) {
				if (f->slen != slen || f->table_id != t->id || f->tos != tos)
					break;
				last = f;
			}
			after = &last->link;
		}
	}
	// Also reached when an equal route exists but neither replaced nor blocked the new one, so
	// adding beside it needs the create flag too.
	err = -ENOENT;
	if (!(cfg->nlflags & NLM_F_CREATE_))
		goto out;
	{
		auto *nfa = static_cast<ip_fib_alias *>(kzalloc(sizeof(ip_fib_alias), GFP_KERNEL));
		err = -ENOBUFS;
		if (!nfa)
			goto out;
		nfa->info = fi;
		nfa->tos = tos;
		nfa->type = cfg->type;
		nfa->slen = slen;
		nfa->table_id = t->id;
		nfa->default_index = -1;
		if (l) {
			if (after) {
				list_add(&nfa->link, after);
			} else if (fa) {
				list_add_tail(&nfa->link, &fa->link);
			} else {
				/* After the last alias of a longer-or-equal prefix that goes first.
				 */
				list_head *at = &l->leaf;
				ip_fib_alias *f;
				list_for_each_entry(f, &l->leaf, link)
				{
					if (f->slen > slen ||
					    (f->slen == slen && f->table_id < t->id))
						break;
					at = &f->link;
				}
				list_add(&nfa->link, at);
			}
			// The new alias has the shortest prefix on this leaf. Without raising the suffix
			// lengths, lookups would skip the leaf while backtracking.
			if (l->slen < nfa->slen) {
				l->slen = nfa->slen;
				push_suffix(tp, nfa->slen);
			}
		} else {
			err = leaf_insert(t, tp, key, nfa);
			if (err) {
				kfree(nfa);
				goto out;
			}
		}
		{
			fib_trie_node *ntp;
			// leaf_insert rebalances, which may have freed the node in tp, so leaf and parent are
			// searched again before they are used.
			fib_trie_node *nl = find_leaf(t, key, &ntp);
			if (nl && alias_is_first(nl, nfa)) {
				err = fib4_notify_entry(net, FIB_EVENT_ENTRY_REPLACE, key,
							cfg->dst_len, nfa, ack);
				if (err) {
					alias_remove(t, ntp, nl, nfa);
					kfree(nfa);
					goto out;
				}
			}
		}
		if (!cfg->dst_len)
			t->default_routes++;
		// Flushed whatever the accessed marks say: a cached answer may come from another route
		// that the new one now takes precedence over.
		flush_route_cache(net);
		fib_route_notify(RTM_NEWROUTE, key, nfa, cfg->dst_len, cfg,
				 NLM_F_CREATE_ | (append ? NLM_F_APPEND_ : 0));
		return 0;
	}
out:
	fib_route_info_release(fi);
	return err;
}

int fib_trie_delete(net_namespace *net, fib_table_record *t, fib_route_config *cfg,
		    netlink_extack_record *ack)
{
	u32 key = be32_to_cpu(cfg->dst);
	u8 slen = u8(32 - cfg->dst_len);
	fib_trie_node *tp;
	fib_trie_node *l = find_leaf(t, key, &tp);
	if (!l)
		return -ESRCH;
	// Priority 0 makes find_alias return the first alias of this tos, so the loop below sees the
	// whole group from the lowest priority number on.
	ip_fib_alias *fa = find_alias(&l->leaf, slen, cfg->tos, 0, t->id, false);
	if (!fa)
		return -ESRCH;
	ip_fib_alias *del = nullptr;
	for (ip_fib_alias *f = fa; &f->link != &l->leaf;
	     f = list_entry(f->link.next, ip_fib_alias, link)) {
		fib_route_info *fi = f->info;
		if (f->slen != slen || f->table_id != t->id || f->tos != cfg->tos)
			break;
		// Zero fields in the request match anything; for the scope, RT_SCOPE_NOWHERE plays that
		// part. The first alias that passes all tests is removed, and just that one.
		if (cfg->type && f->type != cfg->type)
			continue;
		if (cfg->scope != RT_SCOPE_NOWHERE && cfg->scope != fi->scope)
			continue;
		if (cfg->prefsrc != be32{} && cfg->prefsrc != fi->prefsrc)
			continue;
		if (cfg->protocol && cfg->protocol != fi->protocol)
			continue;
		if (fib_route_match_legs(net, cfg, fi, ack) || !fib_route_match_metrics(cfg, fi))
			continue;
		del = f;
		break;
	}
	if (!del)
		return -ESRCH;
	if (alias_is_first(l, del)) {
		/* The next of its group now answers for the prefix; without one it goes. */
		ip_fib_alias *next = alias_next_in_group(l, del);
		(void)fib4_notify_entry(net, next ? FIB_EVENT_ENTRY_REPLACE : FIB_EVENT_ENTRY_DEL,
					key, cfg->dst_len, next ? next : del, ack);
	}
	// Sent while the alias is still linked and holds its information, because the message is built
	// from both.
	fib_route_notify(RTM_DELROUTE, key, del, cfg->dst_len, cfg, 0);
	if (!cfg->dst_len)
		t->default_routes--;
	bool accessed = del->state & ALIAS_ACCESSED;
	fib_route_info *fi = del->info;
	alias_remove(t, tp, l, del);
	if (accessed)
		flush_route_cache(net);
	fib_route_info_release(fi);
	alias_free(del);
	return 0;
}

static int purge_node(fib_table_record *t, fib_trie_node *tp, fib_trie_node *n, bool all)
{
	int found = 0;
	if (fib_node_is_leaf(n)) {
		// The next pointer is saved first, since the current alias may be unlinked in the body.
		for (list_head *p = n->leaf.next, *next; p != &n->leaf; p = next) {
			next = p->next;
			ip_fib_alias *fa = list_entry(p, ip_fib_alias, link);
			fib_route_info *fi = fa->info;
			// Tables may share this trie, so aliases of another table stay even when everything is
			// to go.
			if (fa->table_id != t->id || (!all && !(fi->flags & RTNH_F_DEAD)))
				continue;
			if (fi->prefsrc_removed)
				fib_route_notify(RTM_DELROUTE, n->key, fa, 32 - fa->slen, nullptr,
						 0);
			if (alias_is_first(n, fa))
				(void)fib4_notify_entry(fi->net, FIB_EVENT_ENTRY_DEL, n->key,
							32 - fa->slen, fa, nullptr);
			list_del(&fa->link);
			fib_route_info_release(fi);
			alias_free(fa);
			found++;
		}
		if (list_empty(&n->leaf)) {
			put_child(tp, child_index(n->key, tp), nullptr);
			node_free(n);
		} else {
			n->slen = list_entry(n->leaf.prev, ip_fib_alias, link)->slen;
		}
		return found;
	}
	for (u32 i = 0; i < child_count(n); i++)
		if (n->child[i])
			found += purge_node(t, n, n->child[i], all);
	// Children come first, as they may have shrunk, vanished or been replaced in their slots.
	// resize has to be last because it may free n.
	if (n->slen > n->pos)
		update_suffix(n);
	(void)resize(n);
	return found;
}

int fib_trie_purge(net_namespace *, fib_table_record *t, bool flush_all)
{
	fib_trie_node *root = t->trie;
	if (!root->child[0])
		return 0;
	int found = purge_node(t, root, root->child[0], flush_all);
	return found;
}

fib_trie_node *fib_trie_walk_next(fib_table_record *t, fib_trie_node *n, int *depth)
{
	if (!n) {
		*depth = 0;
		return t->trie->child[0];
	}
	/* Down to the first child, else across to the next sibling, climbing as needed. */
	if (!fib_node_is_leaf(n)) {
		for (u32 i = 0; i < child_count(n); i++) {
			if (n->child[i]) {
				++*depth;
				return n->child[i];
			}
		}
	}
	for (;;) {
		fib_trie_node *p = n->parent;
		if (!p || is_root(p))
			return nullptr;
		// Children are visited by rising index, so leaves come in ascending key order. A step to a
		// sibling leaves the depth unchanged, and each climb lowers it by one.
		for (u32 i = child_index(n->key, p) + 1; i < child_count(p); i++)
			if (p->child[i])
				return p->child[i];
		--*depth;
		n = p;
	}
}

fib_trie_node *fib_trie_leaf_at_or_after(fib_table_record *t, u32 key)
{
	int depth;
	for (fib_trie_node *n = fib_trie_walk_next(t, nullptr, &depth); n;
	     n = fib_trie_walk_next(t, n, &depth))
		if (fib_node_is_leaf(n) && n->key >= key)
			return n;
	return nullptr;
}

int fib_trie_dump(fib_table_record *t, skbuff *skb, netlink_dump_state *st,
		  const fib_dump_filter *filter)
{
	// Both refer to the dump state, so they survive between calls: the key to go on with and the
	// number of aliases already handled on that leaf.
	long &next_key = st->args[0], &alias_at = st->args[1];
	if (next_key < 0)
		return 0;
	u32 portid = netlink_meta(st->skb)->portid;
	for (fib_trie_node *l = fib_trie_leaf_at_or_after(t, u32(next_key)); l;
	     l = fib_trie_leaf_at_or_after(t, l->key + 1)) {
		long i = 0;
		ip_fib_alias *fa;
		list_for_each_entry(fa, &l->leaf, link)
		{
			if (fa->table_id != t->id)
				continue;
			// Counts this table's aliases alone, including those the filter rejects, so the number
			// means the same when the dump resumes. If the buffer fills at the third alias, 2 is
			// stored and the next call skips two.
			if (i < alias_at) {
				i++;
				continue;
			}
			if (filter && filter->filter_set &&
			    ((filter->type && fa->type != filter->type) ||
			     (filter->protocol && fa->info->protocol != filter->protocol) ||
			     (filter->dev && !fib_route_info_uses_device(fa->info, filter->dev)))) {
				i++;
				continue;
			}
			if (filter && filter->dump_routes) {
				u32 flags = NLM_F_MULTI | (filter->filter_set ? 0x20 : 0);
				int err =
				    fib_route_msg_fill(skb, portid, st->nlh->seq, RTM_NEWROUTE,
						       l->key, u8(32 - fa->slen), fa, flags);
				if (err) {
					next_key = long(l->key);
					alias_at = i;
					return err;
				}
			}
			if (filter && filter->dump_exceptions) {
				/* args[4]: the exceptions of this route already sent. */
				long at = 0;
				int err = nh_exception_dump(skb, st, t->id, fa->info, &at,
							    st->args[4], NLM_F_MULTI);
				if (err) {
					next_key = long(l->key);
					alias_at = i;
					st->args[4] = at;
					return err;
				}
				st->args[4] = 0;
			}
			i++;
		}
		alias_at = 0;
		// The highest key has no successor: adding 1 would wrap to 0 and start the dump again.
		if (l->key == 0xffffffffu)
			break;
	}
	// A negative key marks the table as finished, so the next call returns at once.
	next_key = -1;
	return 0;
}

int fib_trie_notify_replay(net_namespace *, fib_table_record *t, notifier_entry *nb,
			   netlink_extack_record *extack)
{
	for (fib_trie_node *l = fib_trie_leaf_at_or_after(t, 0); l;) {
		int last_slen = -1;
		ip_fib_alias *fa;
		list_for_each_entry(fa, &l->leaf, link)
		{
			// Aliases of one prefix length and table lie together, best first. Remembering the
			// last length therefore reports just the leading one of each group, as fib_trie_insert
			// does.
			if (fa->table_id != t->id || fa->slen == last_slen)
				continue;
			last_slen = fa->slen;
			fib_entry_notifier_info info = {};
			info.info.extack = extack;
			extack = nullptr; /* the first call only */
			info.dst = l->key;
			info.dst_len = 32 - fa->slen;
			info.fi = fa->info;
			info.dscp = fa->tos;
			info.type = fa->type;
			info.tb_id = fa->table_id;
			// The extra reference keeps the information alive while the notifier runs.
			fa->info->client_refs++;
			int err = fib4_notify_one(nb, FIB_EVENT_ENTRY_REPLACE, &info.info);
			fa->info->client_refs--;
			if (err)
				return err;
		}
		if (l->key == 0xffffffffu)
			break;
		l = fib_trie_leaf_at_or_after(t, l->key + 1);
	}
	return 0;
}

} // extern "C"
