/*
 * The IPv6 routing tree: one bit per level, keyed by destination prefix;
 * nodes that carry routes hold them in a list ordered by metric, and
 * intermediate nodes borrow a descendant's route for their key. Serial
 * numbers stamped on nodes tell cached copies that the tree changed.
 * Also here: the route lists on a node (add, replace, equal-cost
 * siblings, delete), the resumable walkers kept valid while nodes go,
 * clean walks, and garbage collection of expiring routes and exceptions.
 */
#include <norva/bug.h>
#include <norva/errno.h>
#include <norva/ip6_fib.h>
#include <norva/ip6_route.h>
#include <norva/jiffies.h>
#include <norva/kernel.h>
#include <norva/net_namespace.h>
#include <norva/netlink.h>
#include <norva/printk.h>
#include <norva/slab.h>

#include "ip6_fib_internal.h"

namespace
{

kmem_cache *fib6_node_cache;

// A bit number picks a byte with n >> 3 and a bit from the top with n & 7: bit 10 is byte 1, shift
// 5. Past the address the answer is false, so callers may ask for bit 128.
bool addr_bit(const in6_addr *a, int n)
{
	return n < 128 && ((a->s6_addr[n >> 3] >> (7 - (n & 7))) & 1);
}

/* The first bit where a and b differ, 128 when equal. */
int first_diff_bit(const in6_addr *a, const in6_addr *b)
{
	// Only the first differing byte matters. With byte 2 differing by 0x10, the 32-bit
	// leading-zero count is 27, minus 24 gives 3, so the result is 2 * 8 + 3 = 19.
	for (int i = 0; i < 16; i++) {
		u8 x = a->s6_addr[i] ^ b->s6_addr[i];
		if (x)
			return i * 8 + __builtin_clz(u32(x)) - 24;
	}
	return 128;
}

// The node comes back zeroed, with no links, leaf or flags. The atomic allocation does not sleep
// and can fail, which node_for_insert turns into -ENOMEM.
fib6_node *node_alloc(net_namespace *net)
{
	auto *fn = static_cast<fib6_node *>(kmem_cache_zalloc(fib6_node_cache, GFP_ATOMIC));
	if (fn)
		rt6_net(net)->stats->fib_nodes++;
	return fn;
}

void node_free_rcu(rcu_callback *head)
{
	kmem_cache_free(fib6_node_cache, record_of(head, fib6_node, rcu));
}

// The count drops at once but the memory goes back only after a grace period, because a reader
// that got here through a parent's link may still be standing on the node.
void node_free(net_namespace *net, fib6_node *fn)
{
	rt6_net(net)->stats->fib_nodes--;
	call_rcu(&fn->rcu, node_free_rcu);
}

// Expects old to be a child of parent: whatever is not the left child is taken to be the right
// one. A null repl simply cuts the branch off.
void replace_child(fib6_node *parent, fib6_node *old, fib6_node *repl)
{
	if (parent->left == old)
		store_once(parent->left, repl);
	else
		store_once(parent->right, repl);
}

/* Finds or creates the node of (addr, plen) below root; error in *err. */
fib6_node *node_for_insert(net_namespace *net, fib6_node *root, const in6_addr *addr, int plen,
			   bool allow_create, bool replace_required, netlink_extack_record *ack,
			   int *err)
{
	rt6_net_state *rs = rt6_net(net);
	fib6_node *fn = root, *pn = nullptr;
	bool dir = false;
	do {
		fib6_route_info *leaf = fn->leaf;
		// Each node on the way down tests a single bit, so levels can skip many bits. The whole
		// prefix up to fn->bit is compared with the leaf's key here, and a mismatch means the new
		// prefix branches off above fn.
		if (plen < fn->bit || !leaf || !fib6_prefix_match(&leaf->dst.addr, addr, fn->bit))
			goto split;
		if (plen == fn->bit) {
			// An intermediate node's leaf is only borrowed. It is dropped, with its reference, so
			// that node_add_route finds an empty list and does not chain the new route in front of
			// a descendant's route.
			if (!(fn->flags & FN_HAS_ROUTES)) {
				fn->leaf = nullptr;
				// The root's null_info placeholder gives way to a real route in the same manner.
				// If the insertion then fails, fib6_tree_insert puts the placeholder back.
				fib6_route_info_put(leaf);
			} else if (fn == root && leaf == rs->null_info) {
				fn->leaf = nullptr;
				fib6_route_info_put(leaf);
			}
			return fn;
		}
		pn = fn;
		dir = addr_bit(addr, fn->bit);
		fn = dir ? fn->right : fn->left;
	} while (fn);

	// A missing NLM_F_CREATE stops the insertion only when a replacement was asked for; otherwise
	// it earns a warning and the node is created anyway.
	if (!allow_create) {
		if (replace_required) {
			netlink_extack_set_message(ack, "Can not replace route - no match found");
			pr_warn("IPv6: Can't replace route, no match found\n");
			*err = -ENOENT;
			return nullptr;
		}
		pr_warn("IPv6: NLM_F_CREATE should be set when creating new route\n");
	}
	{
		fib6_node *ln = node_alloc(net);
		if (!ln) {
			*err = -ENOMEM;
			return nullptr;
		}
		ln->bit = u16(plen);
		ln->parent = pn;
		if (dir)
			store_once(pn->right, ln);
		else
			store_once(pn->left, ln);
		return ln;
	}

split:
	if (!allow_create) {
		if (replace_required) {
			netlink_extack_set_message(ack, "Can not replace route - no match found");
			pr_warn("IPv6: Can't replace route, no match found\n");
			*err = -ENOENT;
			return nullptr;
		}
		pr_warn("IPv6: NLM_F_CREATE should be set when creating new route\n");
	}
	{
		pn = fn->parent;
		fib6_route_info *leaf = fn->leaf;
		// The two prefixes part at diff. With fn at bit 64, a new /48 and diff 40, the /48 cannot
		// be an ancestor of fn, so an intermediate node at bit 40 takes both as children. With a
		// new /32 and the same diff, the /32 covers fn and becomes its parent directly.
		int diff = first_diff_bit(addr, &leaf->dst.addr);
		if (plen > diff) {
			fib6_node *in = node_alloc(net), *ln = node_alloc(net);
			if (!in || !ln) {
				if (in)
					node_free(net, in);
				if (ln)
					node_free(net, ln);
				*err = -ENOMEM;
				return nullptr;
			}
			in->bit = u16(diff);
			in->parent = pn;
			// The new intermediate node borrows fn's leaf as its key and takes its own reference,
			// which is released when the node gains routes or is pruned.
			in->leaf = leaf;
			fib6_route_info_hold(leaf);
			ln->bit = u16(plen);
			ln->parent = in;
			fn->parent = in;
			if (addr_bit(addr, diff)) {
				in->right = ln;
				in->left = fn;
			} else {
				in->left = ln;
				in->right = fn;
			}
			// The parent's link changes last, when the new nodes already point to their children,
			// so a descent finds either the old branch or the complete new one.
			replace_child(pn, fn, in);
			return ln;
		}
		fib6_node *ln = node_alloc(net);
		if (!ln) {
			*err = -ENOMEM;
			return nullptr;
		}
		ln->bit = u16(plen);
		ln->parent = pn;
		if (addr_bit(&leaf->dst.addr, plen))
			ln->right = fn;
		else
			ln->left = fn;
		fn->parent = ln;
		replace_child(pn, fn, ln);
		return ln;
	}
}

// Moves walkers off a node that is about to be freed. It must run after the child has taken the
// node's place and before node_free, since a walker left on fn would continue through freed
// memory.
void walkers_adjust_on_prune(rt6_net_state *rs, fib6_node *fn, fib6_node *child, fib6_node *pn,
			     bool child_is_left)
{
	spin_lock_bh(&rs->walker_lock);
	fib6_walker *w;
	list_for_each_entry(w, &rs->walkers, link)
	{
		if (w->node != fn)
			continue;
		// With no child left, the walker resumes at the parent as if coming back from the left.
		// This also works if fn was the right child, because that link is now null and the walk
		// goes on to the parent's routes.
		if (!child) {
			w->node = pn;
			w->state = WALK_RIGHT;
		} else {
			// The child inherits the walk. If the walker had already finished that side of fn, it
			// only has to climb out of the child; otherwise the child's subtree is still to be
			// visited and starts from WALK_LEFT.
			w->node = child;
			if (child_is_left)
				w->state = w->state >= WALK_RIGHT ? WALK_UP : WALK_LEFT;
			else
				w->state = w->state >= WALK_CURRENT ? WALK_UP : WALK_LEFT;
		}
	}
	spin_unlock_bh(&rs->walker_lock);
}

// Steps walkers that are about to visit r to the next route. Those with nothing left turn to
// WALK_UP, a state that walkers_adjust_on_prune can carry over if the node goes too.
void walkers_route_gone(rt6_net_state *rs, fib6_route_info *r)
{
	spin_lock_bh(&rs->walker_lock);
	fib6_walker *w;
	list_for_each_entry(w, &rs->walkers, link)
	{
		if (w->state == WALK_CURRENT && w->leaf == r) {
			w->leaf = r->next;
			if (!w->leaf)
				w->state = WALK_UP;
		}
	}
	spin_unlock_bh(&rs->walker_lock);
}

fib6_route_info *first_ecmp_of_metric(fib6_node *fn, u32 metric)
{
	for (fib6_route_info *it = fn->leaf; it; it = it->next)
		if (it->metric == metric && rt6_ecmp_capable(it))
			return it;
	return nullptr;
}

// sibling_count holds the number of other members, so in a group of three each holds 2, and taking
// one out leaves the remaining two with 1. Another member is remembered before the unlinking,
// because the rebalance needs an entry to the group that remains.
void siblings_unlink(fib6_route_info *r)
{
	if (!r->sibling_count)
		return;
	fib6_route_info *other = record_of(r->siblings.next, fib6_route_info, siblings);
	fib6_route_info *s;
	list_for_each_entry(s, &r->siblings, siblings) s->sibling_count--;
	list_del_init(&r->siblings);
	r->sibling_count = 0;
	fib6_siblings_rebalance(other);
}

void notify_kernel(net_namespace *net, const rt6_request_info *info, fib6_event ev,
		   fib6_route_info *r, u32 siblings)
{
	if (!info->skip_notify_kernel)
		fib6_notify_chain(net, ev, r, siblings);
}

/* The duplicate of an existing route: refreshes it when it expires; always -EEXIST. */
int refresh_duplicate(net_namespace *net, fib6_route_info *iter, fib6_route_info *r)
{
	// Matches counted before the duplicate turned up are forgotten, since r will not join any
	// group.
	r->sibling_count = 0;
	if (!(iter->flags & RTF_EXPIRES))
		return -EEXIST;
	if (r->flags & RTF_EXPIRES) {
		iter->expires = r->expires;
		fib6_gc_list_add(iter);
	} else {
		iter->flags &= ~RTF_EXPIRES;
		iter->expires = 0;
		fib6_gc_args gc = {.timeout = rt6_net(net)->settings.gc_interval, .more = 0};
		rt6_route_age_exceptions(iter, &gc, jiffies);
		// The route itself no longer expires, but it stays on the collection list as long as
		// ageing reports exceptions that still need attention.
		if (!gc.more)
			fib6_gc_list_del(iter);
	}
	if (!(r->flags & (RTF_ADDRCONF | RTF_PREFIX_RT)) && (iter->nh || !iter->leg[0].gw_family))
		iter->flags &= ~(RTF_ADDRCONF | RTF_PREFIX_RT);
	if (r->metrics->metrics[RTAX_MTU])
		fib6_set_route_metric(iter, RTAX_MTU + 1, r->metrics->metrics[RTAX_MTU]);
	return -EEXIST;
}

// Works on the list in two stages: the loop finds the place and, for a replacement, the victim;
// the rest links r in. Replaced routes go onto *purge for the caller to detach and release. A
// linked route gets a reference of its own for the tree.
int node_add_route(net_namespace *net, fib6_node *fn, fib6_route_info *r, rt6_request_info *info,
		   netlink_extack_record *, fib6_route_info **purge)
{
	rt6_net_state *rs = rt6_net(net);
	u16 nl = info->nlh ? info->nlh->nlmsg_flags : 0;
	bool replace = nl & NLM_F_REPLACE;
	bool add = !info->nlh || (nl & NLM_F_CREATE);
	bool r_ecmp = rt6_ecmp_capable(r);
	fib6_route_info **ins = &fn->leaf, **fallback = nullptr, *found = nullptr;
	for (fib6_route_info *it = fn->leaf; it; it = it->next) {
		if (it->metric == r->metric) {
			if (nl & NLM_F_EXCL)
				return -EEXIST;
			if (replace) {
				// A replacement prefers a route of the same kind, multipath-capable or not. The
				// first route of equal metric but the other kind is kept as a fallback, used only
				// if no better match follows.
				if (r_ecmp == rt6_ecmp_capable(it)) {
					found = it;
					break;
				}
				if (!fallback)
					fallback = ins;
			} else {
				if (rt6_same_nexthop(it, r))
					return refresh_duplicate(net, it, r);
				// Counts the existing members of the group r will join, so the count must be zero
				// on entry.
				if (r_ecmp && rt6_ecmp_capable(it))
					r->sibling_count++;
			}
		}
		// Stopping at the first larger metric keeps the order: with 100, 256, 256 and 1024 in the
		// list, a new 256 goes behind the second 256.
		if (it->metric > r->metric)
			break;
		ins = &it->next;
	}
	if (replace && !found && fallback) {
		ins = fallback;
		found = *ins;
	}
	if (ins == &fn->leaf)
		fn->rr_ptr = nullptr;

	if (!replace || !found) {
		if (replace && !add) {
			pr_warn("IPv6: NLM_F_REPLACE set, but no existing node found!\n");
			r->sibling_count = 0;
			return -ENOENT;
		}
		if (!add)
			pr_warn("IPv6: NLM_F_CREATE should be set when creating new route\n");
		fib6_route_info *first = nullptr;
		if (r->sibling_count) {
			first = first_ecmp_of_metric(fn, r->metric);
			list_add_tail(&r->siblings, &first->siblings);
			u32 members = 0;
			fib6_route_info *s;
			// Starting from r's own link, the loop reaches every member except r. When r joins a
			// pair, r has counted 2, the pair goes from 1 to 2 each, and members ends at 2, which
			// the checks confirm.
			list_for_each_entry(s, &r->siblings, siblings)
			{
				s->sibling_count++;
				members++;
				WARN_ON(s->sibling_count != r->sibling_count);
			}
			WARN_ON(members != r->sibling_count);
			fib6_siblings_rebalance(r);
		}
		// The notifier chain hears only of changes to what the head of the list offers: a path
		// added to the leading group, or a new first route. Routes placed further back are not
		// announced.
		if (first && first == fn->leaf)
			notify_kernel(net, info, fib6_event::entry_append, r, 0);
		else if (ins == &fn->leaf)
			notify_kernel(net, info, fib6_event::entry_replace, r, 0);
		r->next = *ins;
		fib6_route_info_hold(r);
		r->node = fn;
		store_once(*ins, r);
		rs->stats->fib_rt_entries++;
		if (!(fn->flags & FN_HAS_ROUTES)) {
			fn->flags |= FN_HAS_ROUTES;
			rs->stats->fib_route_nodes++;
		}
		return 0;
	}

	/* Replace found. */
	if (found == fn->leaf)
		notify_kernel(net, info, fib6_event::entry_replace, r, 0);
	// One route takes another's place, so fib_rt_entries stays the same here. Walkers about to
	// visit the old route are moved to r.
	fib6_route_info_hold(r);
	r->node = fn;
	r->next = found->next;
	store_once(*ins, r);
	fib6_walkers_route_replaced(net, found, r);
	if (!(fn->flags & FN_HAS_ROUTES)) {
		fn->flags |= FN_HAS_ROUTES;
		rs->stats->fib_route_nodes++;
	}
	found->node = nullptr;
	found->purge_next = *purge;
	*purge = found;
	if (fn->rr_ptr == found)
		fn->rr_ptr = nullptr;
	// Replacing one member of a multipath group replaces the group. The remaining capable routes
	// of this metric are unlinked too, while routes of the other kind are stepped over and kept.
	if (found->sibling_count) {
		u32 removed = 0;
		fib6_route_info **pp = &r->next;
		while (*pp && (*pp)->metric <= r->metric) {
			fib6_route_info *it = *pp;
			if (rt6_ecmp_capable(it)) {
				fib6_walkers_route_replaced(net, it, it->next);
				*pp = it->next;
				it->node = nullptr;
				it->purge_next = *purge;
				*purge = it;
				if (fn->rr_ptr == it)
					fn->rr_ptr = nullptr;
				rs->stats->fib_rt_entries--;
				removed++;
			} else {
				pp = &it->next;
			}
		}
		WARN_ON(removed != found->sibling_count);
	}
	return 0;
}

} // namespace

extern "C" {

int fib6_node_cache_setup(void)
{
	cache_create_args args = {};
	args.align = 32; /* the processor's cache line */
	fib6_node_cache = __kmem_cache_create_args("fib6_node", sizeof(fib6_node), &args, 0);
	return fib6_node_cache ? 0 : -ENOMEM;
}

void fib6_node_cache_teardown(void)
{
	kmem_cache_destroy(fib6_node_cache);
	fib6_node_cache = nullptr;
}

// For 20 bits, two whole bytes are compared and then the top four bits of the third, with mask
// 0xf0. Zero bits match everything, and 128 returns before the mask step, which would otherwise
// read past the address.
bool fib6_prefix_match(const in6_addr *a, const in6_addr *b, int bits)
{
	int bytes = bits >> 3;
	if (__builtin_memcmp(a->s6_addr, b->s6_addr, size_t(bytes)))
		return false;
	int rest = bits & 7;
	if (!rest)
		return true;
	u8 mask = u8(0xff << (8 - rest));
	return !((a->s6_addr[bytes] ^ b->s6_addr[bytes]) & mask);
}

// Serials run from 1 to 0x7fffffff and wrap to 1. Zero is never handed out, because clean walks
// take it to mean that nodes are not to be stamped. A failed exchange reloads old, so each round
// computes from the current value.
int fib6_serial_next(net_namespace *net)
{
	atomic_t *s = &rt6_net(net)->serial;
	int old = atomic_read(s), val;
	do {
		val = old >= 0x7fffffff ? 1 : old + 1;
	} while (!atomic_try_cmpxchg(s, &old, val));
	return val;
}

void fib6_serial_bump_node(net_namespace *net, fib6_route_info *r)
{
	fib6_node *fn = r->node;
	if (fn)
		store_once(fn->serial, fib6_serial_next(net));
}

// One serial is stamped on the route's node and its ancestors up to the top root, so a change to a
// route also shows on the less specific nodes above it.
void fib6_serial_bump_path(net_namespace *net, fib6_route_info *r)
{
	int s = fib6_serial_next(net);
	for (fib6_node *fn = r->node; fn; fn = fn->parent) {
		store_once(fn->serial, s);
		if (fn->flags & FN_TOP_ROOT)
			break;
	}
}

// The table id is ignored: any id yields the one main table.
fib6_table *fib6_main_table_get(net_namespace *net, u32)
{
	return rt6_net(net)->main_table;
}

fib6_table *fib6_main_table_new(net_namespace *net, u32 id)
{
	return fib6_main_table_get(net, id);
}

// Longest match in two passes. The descent looks at one bit per node and may end on a prefix that
// differs in skipped bits, so the climb compares full prefixes. An address sharing only 32 bits
// with a /48 may reach the /48 node, fail there and settle on a /32 above it. Without a match the
// result is the root, never null.
fib6_node *fib6_tree_lookup_node(fib6_node *root, const in6_addr *daddr)
{
	fib6_node *fn = root;
	for (;;) {
		if (fn->bit >= 128)
			break;
		fib6_node *next =
		    addr_bit(daddr, fn->bit) ? load_once(fn->right) : load_once(fn->left);
		if (!next)
			break;
		fn = next;
	}
	for (;;) {
		fib6_route_info *leaf = load_once(fn->leaf);
		if ((fn->flags & FN_HAS_ROUTES) && leaf &&
		    fib6_prefix_match(&leaf->dst.addr, daddr, int(leaf->dst.plen)))
			return fn;
		if ((fn->flags & FN_ROOT) || !fn->parent)
			return root;
		fn = fn->parent;
	}
}

// Unlike the lookup, this checks the prefix on the way down and passes nodes without a leaf
// unchecked. Without exact, the deepest shorter prefix holding routes will do, but a node at
// exactly plen that holds none ends the search with null.
fib6_node *fib6_tree_find_exact(fib6_node *root, const in6_addr *prefix, int plen, bool exact)
{
	fib6_node *fn = root, *cand = nullptr;
	while (fn) {
		fib6_route_info *leaf = load_once(fn->leaf);
		if (!leaf) {
			if (plen > fn->bit) {
				fn = addr_bit(prefix, fn->bit) ? fn->right : fn->left;
				continue;
			}
			break;
		}
		if (plen < fn->bit || !fib6_prefix_match(&leaf->dst.addr, prefix, fn->bit))
			break;
		if (plen == fn->bit)
			return (fn->flags & FN_HAS_ROUTES) ? fn : nullptr;
		if (fn->flags & FN_HAS_ROUTES)
			cand = fn;
		fn = addr_bit(prefix, fn->bit) ? fn->right : fn->left;
	}
	if (exact || !cand)
		return nullptr;
	return cand;
}

fib6_node *fib6_tree_backtrack(fib6_node *fn)
{
	for (;;) {
		if (fn->flags & FN_TOP_ROOT)
			return nullptr;
		fn = fn->parent;
		if (!fn)
			return nullptr;
		if (fn->flags & FN_HAS_ROUTES)
			return fn;
	}
}

// Finds the node, adds the route, then settles the replaced ones. The tree takes its own reference
// to r, so the caller's stays with the caller whether this succeeds or fails.
int fib6_tree_insert(fib6_node *root, fib6_route_info *r, rt6_request_info *info,
		     netlink_extack_record *ack)
{
	net_namespace *net = info->net;
	rt6_net_state *rs = rt6_net(net);
	fib6_table *t = r->table;
	u16 nl = info->nlh ? info->nlh->nlmsg_flags : 0;
	bool allow_create = !info->nlh || (nl & NLM_F_CREATE);
	bool replace_required = nl & NLM_F_REPLACE;
	if (info->nlh && !(nl & (NLM_F_CREATE | NLM_F_REPLACE)))
		pr_warn("IPv6: RTM_NEWROUTE with no NLM_F_CREATE or NLM_F_REPLACE\n");
	int err = 0;
	fib6_route_info *purge = nullptr;
	if (r->nh && nexthop_add_ipv6_user(r->nh, r)) {
		netlink_extack_set_message(ack, "Nexthop has been deleted");
		return -ENOENT;
	}
	fib6_node *fn = node_for_insert(net, root, &r->dst.addr, int(r->dst.plen), allow_create,
					replace_required, ack, &err);
	if (fn)
		err = node_add_route(net, fn, r, info, ack, &purge);
	if (!err) {
		if (!info->skip_notify) {
			u16 nlflags = NLM_F_REPLACE;
			if (!purge)
				nlflags = NLM_F_CREATE |
					  (r->sibling_count ? (nl & NLM_F_APPEND) : NLM_F_EXCL);
			rt6_notify(RTM_NEWROUTE, r, info, nlflags, false);
		}
		// Replaced routes are detached only after r is linked, so nodes above that borrowed one of
		// them can borrow a valid leaf instead. The put drops the reference the tree held.
		while (purge) {
			fib6_route_info *p = purge;
			purge = p->purge_next;
			fib6_route_detach(p, fn, net);
			fib6_route_info_put(p);
		}
		// The serials change after the new list is in place, so a cached copy checked against the
		// new serial belongs to the new routes.
		fib6_serial_bump_path(net, r);
		if (r->flags & RTF_EXPIRES) {
			fib6_gc_list_add(r);
			fib6_gc_schedule(net);
		}
		return 0;
	}
	if (r->nh)
		nexthop_del_ipv6_user(r->nh, r);
	// A failed add may leave a fresh node without routes, or an intermediate node whose borrowed
	// leaf was taken away. Pruning removes the first and gives the second a leaf again.
	if (fn && !(fn->flags & (FN_HAS_ROUTES | FN_ROOT)))
		(void)fib6_tree_prune(net, t, fn);
	if (!root->leaf) {
		fib6_route_info_hold(rs->null_info);
		root->leaf = rs->null_info;
	}
	return err;
}

// Expects fn without routes and with its leaf reference already given up. It works upwards until a
// node holding routes, a node with two children or the top root ends the loop; the returned node
// is where fib6_route_detach starts looking for borrowers.
fib6_node *fib6_tree_prune(net_namespace *net, fib6_table *, fib6_node *fn)
{
	rt6_net_state *rs = rt6_net(net);
	for (;;) {
		if (fn->flags & FN_TOP_ROOT) {
			fib6_route_info_hold(rs->null_info);
			store_once(fn->leaf, rs->null_info);
			return fn;
		}
		// A node with two children is still needed as a branching point, so it stays and borrows a
		// leaf for its key.
		if (fn->left && fn->right) {
			fib6_route_info *leaf =
			    (fn->flags & FN_ROOT) ? rs->null_info : fn->left->leaf;
			fib6_route_info_hold(leaf);
			store_once(fn->leaf, leaf);
			return fn->parent;
		}
		fib6_node *child = fn->left ? fn->left : fn->right;
		bool child_is_left = fn->left != nullptr;
		fib6_node *pn = fn->parent;
		replace_child(pn, fn, child);
		if (child)
			child->parent = pn;
		walkers_adjust_on_prune(rs, fn, child, pn, child_is_left);
		node_free(net, fn);
		if (pn->flags & FN_HAS_ROUTES)
			return pn;
		fib6_route_info *old = pn->leaf;
		// The parent was itself intermediate and may have borrowed the route that is going. Its
		// leaf is dropped and the parent examined anew: it either borrows again or, left with one
		// child, collapses too.
		pn->leaf = nullptr;
		if (old)
			fib6_route_info_put(old);
		fn = pn;
	}
}

// Multipath groups are built from gateway routes only; routes with RTF_ADDRCONF or a nexthop
// object stay out.
bool rt6_ecmp_capable(const fib6_route_info *r)
{
	return !(r->flags & RTF_ADDRCONF) && !r->nh && r->leg[0].gw_family;
}

bool rt6_same_nexthop(const fib6_route_info *a, const fib6_route_info *b)
{
	if (a->nh || b->nh)
		return a->nh == b->nh;
	return a->leg[0].dev == b->leg[0].dev &&
	       !__builtin_memcmp(&a->leg[0].gw, &b->leg[0].gw, sizeof(in6_addr));
}

void fib6_walkers_route_replaced(net_namespace *net, fib6_route_info *old, fib6_route_info *repl)
{
	rt6_net_state *rs = rt6_net(net);
	spin_lock_bh(&rs->walker_lock);
	fib6_walker *w;
	list_for_each_entry(w, &rs->walkers, link)
	{
		if (w->state == WALK_CURRENT && w->leaf == old) {
			w->leaf = repl;
			if (!repl)
				w->state = WALK_UP;
		}
	}
	spin_unlock_bh(&rs->walker_lock);
}

// Unlinks r from its node and gives up the tree's reference. A route that is not in the tree, and
// the null_info placeholder, give -ENOENT with nothing changed.
int fib6_tree_delete(fib6_route_info *r, rt6_request_info *info)
{
	net_namespace *net = info->net;
	rt6_net_state *rs = rt6_net(net);
	if (r == rs->null_info || !r->node)
		return -ENOENT;
	fib6_node *fn = r->node;
	fib6_route_info **rtp = &fn->leaf;
	while (*rtp && *rtp != r)
		rtp = &(*rtp)->next;
	if (!*rtp)
		return -ENOENT;

	/* What the FIB notifier chain will hear. */
	fib6_route_info *announce_replace = nullptr;
	bool announce_delete = false;
	// Decided before the unlinking, while the head of the list can still be compared with r. A
	// lone head with a successor is announced as replaced by it, without one as deleted; a group
	// member counts only if its group leads the list.
	if (r == fn->leaf && !r->sibling_count) {
		if (r->next)
			announce_replace = r->next;
		else
			announce_delete = true;
	} else if (r->sibling_count) {
		announce_delete = fn->leaf->metric == r->metric && rt6_ecmp_capable(fn->leaf);
	}

	store_once(*rtp, r->next);
	r->node = nullptr;
	rs->stats->fib_rt_entries--;
	rs->stats->fib_discarded_routes++;
	if (fn->rr_ptr == r)
		fn->rr_ptr = nullptr;
	siblings_unlink(r);
	// r->next is still intact after the unlinking, which is what lets walkers step on. This has to
	// come before the pruning, which may free the node they stand on.
	walkers_route_gone(rs, r);
	if (!fn->leaf) {
		// The top root keeps FN_HAS_ROUTES even when empty, because pruning gives it the null_info
		// placeholder as its route.
		if (!(fn->flags & FN_TOP_ROOT)) {
			fn->flags &= ~FN_HAS_ROUTES;
			rs->stats->fib_route_nodes--;
		}
		fn = fib6_tree_prune(net, r->table, fn);
	}
	fib6_route_detach(r, fn, net);
	if (announce_replace)
		notify_kernel(net, info, fib6_event::entry_replace, announce_replace, 0);
	else if (announce_delete)
		notify_kernel(net, info, fib6_event::entry_delete, r, 0);
	if (!info->skip_notify)
		rt6_notify(RTM_DELROUTE, r, info, 0, info->expired);
	// The last use of r in this function comes before this put, as the tree's reference may be the
	// final one.
	fib6_route_info_put(r);
	return 0;
}

void fib6_route_detach(fib6_route_info *r, fib6_node *fn, net_namespace *net)
{
	r->destroying = 1;
	// Makes the destroying mark visible before the per-CPU copies are dropped.
	__atomic_thread_fence(__ATOMIC_SEQ_CST);
	(void)for_each_route_leg(r, [&](fib6_nexthop_leg *leg) {
		rt6_leg_drop_cpu_copy(leg, r);
		return 0;
	});
	rt6_route_flush_exceptions(r);
	if (r->nh)
		nexthop_del_ipv6_user(r->nh, r);
	// References beyond the tree's own may belong to intermediate nodes that borrowed r. Going
	// from the bottom up means a child has already been given another leaf when its parent copies
	// from it.
	if (refcount_read(&r->refcount) > 1 && fn) {
		rt6_net_state *rs = rt6_net(net);
		for (fib6_node *n = fn; n; n = n->parent) {
			if (!(n->flags & FN_HAS_ROUTES) && n->leaf == r) {
				fib6_route_info *repl = (n->flags & FN_ROOT) ? rs->null_info
							: n->left            ? n->left->leaf
									     : n->right->leaf;
				if (repl) {
					fib6_route_info_hold(repl);
					store_once(n->leaf, repl);
					fib6_route_info_put(r);
				}
			}
			if (n->flags & FN_TOP_ROOT)
				break;
		}
	}
	r->flags &= ~RTF_EXPIRES;
	r->expires = 0;
	fib6_gc_list_del(r);
}

/* Walkers. */

void fib6_walker_register(net_namespace *net, fib6_walker *w)
{
	rt6_net_state *rs = rt6_net(net);
	spin_lock_bh(&rs->walker_lock);
	list_add(&w->link, &rs->walkers);
	spin_unlock_bh(&rs->walker_lock);
}

void fib6_walker_unregister(net_namespace *net, fib6_walker *w)
{
	rt6_net_state *rs = rt6_net(net);
	spin_lock_bh(&rs->walker_lock);
	list_del_init(&w->link);
	spin_unlock_bh(&rs->walker_lock);
}

// Visits both subtrees before a node's own routes. A non-zero result from visit pauses the walk
// with its position kept in w, so another call resumes there.
int fib6_walk_step(fib6_walker *w)
{
	for (;;) {
		fib6_node *fn = w->node;
		if (!fn)
			return 0;
		switch (w->state) {
		case WALK_LEFT:
			if (fn->left) {
				w->node = fn->left;
				w->state = WALK_LEFT;
				continue;
			}
			w->state = WALK_RIGHT;
			[[fallthrough]];
		case WALK_RIGHT:
			if (fn->right) {
				w->node = fn->right;
				w->state = WALK_LEFT;
				continue;
			}
			w->state = WALK_CURRENT;
			w->leaf = fn->leaf;
			[[fallthrough]];
		case WALK_CURRENT:
			if (w->leaf && (fn->flags & FN_HAS_ROUTES)) {
				if (w->skip) {
					w->skip--;
					goto up;
				}
				// The state stays WALK_CURRENT after a visit, so visit must advance w->leaf or
				// clear it; otherwise the same route is visited forever.
				int res = w->visit(w);
				if (res)
					return res;
				w->count++;
				continue;
			}
		up:
			w->state = WALK_UP;
			[[fallthrough]];
		case WALK_UP:
			if (fn == w->root)
				return 0;
			w->node = fn->parent;
			// Coming back from the left child leaves the right one to do; coming back from the
			// right leaves the parent's own routes.
			if (fn->parent->left == fn) {
				w->state = WALK_RIGHT;
			} else {
				w->state = WALK_CURRENT;
				w->leaf = fn->parent->leaf;
			}
			continue;
		default:
			WARN_ON(1);
			return 0;
		}
	}
}

// A positive result leaves the walker registered, so that removals keep its position valid until
// it is resumed. The caller must then unregister it. When the walk ends or fails, that is done
// here.
int fib6_walk_start(net_namespace *net, fib6_walker *w)
{
	w->state = WALK_LEFT;
	w->node = w->root;
	fib6_walker_register(net, w);
	int res = fib6_walk_step(w);
	if (res <= 0)
		fib6_walker_unregister(net, w);
	return res;
}

/* Clean walks. */

struct fib6_cleaner {
	// Embedded so that clean_visit, which is handed only the walker, can get back to the cleaner
	// around it.
	fib6_walker w;
	// Returns 0 to keep the route, -1 to delete it and -2 to skip it with its siblings. If null,
	// the walk only stamps serials.
	int (*decide)(fib6_route_info *, void *);
	void *arg;
	int serial;
	net_namespace *net;
	bool skip_notify;
};

static int clean_visit(fib6_walker *w)
{
	auto *c = record_of(w, fib6_cleaner, w);
	fib6_node *fn = w->node;
	if (c->serial && fn->serial != c->serial)
		store_once(fn->serial, c->serial);
	// Clearing w->leaf tells fib6_walk_step that this node is done; one visit handles the whole
	// list.
	if (!c->decide) {
		w->leaf = nullptr;
		return 0;
	}
	for (fib6_route_info *r = w->leaf; r;) {
		int res = c->decide(r, c->arg);
		if (res == -1) {
			fib6_route_info *next = r->next;
			rt6_request_info info = {.nlh = nullptr,
						 .net = c->net,
						 .portid = 0,
						 .skip_notify = c->skip_notify,
						 .skip_notify_kernel = 0};
			// Deleting may have pruned the node, so the loop returns to fib6_walk_step instead of
			// following its own pointers.
			if (fib6_tree_delete(r, &info) == 0)
				return 0; /* the deletion moved the walker on */
			r = next;
			continue;
		}
		if (res == -2) {
			fib6_route_info *last = r;
			if (!WARN_ON(!r->sibling_count)) {
				// With sibling_count 2, last ends two routes after r and the loop goes on with the
				// third.
				for (u32 i = 0; i < r->sibling_count; i++)
					last = last->next ? last->next : last;
			}
			r = last->next;
			continue;
		}
		WARN_ON(res != 0);
		r = r->next;
	}
	w->leaf = nullptr;
	return 0;
}

void fib6_clean_tree_all(net_namespace *net, int (*decide)(fib6_route_info *, void *), void *arg,
			 int serial, bool skip_notify)
{
	rt6_net_state *rs = rt6_net(net);
	fib6_table *t;
	list_for_each_entry(t, &rs->table_hash, hash_link)
	{
		fib6_cleaner c = {};
		INIT_LIST_HEAD(&c.w.link);
		c.w.root = &t->root;
		c.w.visit = clean_visit;
		c.decide = decide;
		c.arg = arg;
		c.serial = serial;
		c.net = net;
		c.skip_notify = skip_notify;
		// The table lock is held for the whole walk of one table, so decide runs under a spinlock
		// and must not sleep. The cleaner lives on the stack; clean_visit returns 0, so the walk
		// finishes and unregisters it before it goes away.
		spin_lock_bh(&t->lock);
		(void)fib6_walk_start(net, &c.w);
		spin_unlock_bh(&t->lock);
	}
}

void fib6_clean_walk_all(net_namespace *net, int (*decide)(fib6_route_info *, void *), void *arg)
{
	fib6_clean_tree_all(net, decide, arg, 0, false);
}

void fib6_clean_walk_all_quiet(net_namespace *net, int (*decide)(fib6_route_info *, void *),
			       void *arg)
{
	fib6_clean_tree_all(net, decide, arg, 0, true);
}

// Deletes nothing: without a decide function the walk just gives each node holding routes a new
// serial, which makes cached copies stale.
void fib6_flush_all(net_namespace *net)
{
	fib6_clean_tree_all(net, nullptr, nullptr, fib6_serial_next(net), false);
}

/* Garbage collection. */

void fib6_gc_list_add(fib6_route_info *r)
{
	// Adding a route twice is harmless, because a linked gc_link is left where it is. A route
	// without a table has no list to go on.
	if (list_empty(&r->gc_link) && r->table)
		list_add(&r->gc_link, &r->table->gc_list);
}

void fib6_gc_list_del(fib6_route_info *r)
{
	if (!list_empty(&r->gc_link))
		list_del_init(&r->gc_link);
}

void fib6_gc_schedule(net_namespace *net)
{
	rt6_net_state *rs = rt6_net(net);
	// A pending timer is left alone, so a stream of new expiring routes cannot keep pushing the
	// collection back.
	if (!timer_pending(&rs->gc_timer))
		(void)mod_timer(&rs->gc_timer, jiffies + unsigned(rs->settings.gc_interval));
}

void fib6_gc_run(unsigned long expiry, net_namespace *net, bool)
{
	rt6_net_state *rs = rt6_net(net);
	fib6_gc_args gc = {.timeout = expiry ? int(expiry) : rs->settings.gc_interval, .more = 0};
	unsigned long now = jiffies;
	fib6_table *t;
	list_for_each_entry(t, &rs->table_hash, hash_link)
	{
		spin_lock_bh(&t->lock);
		fib6_route_info *r, *tmp;
		// Both deletion and fib6_gc_list_del take r off this list, hence the iteration that
		// remembers the next entry.
		list_for_each_entry_safe(r, tmp, &t->gc_list, gc_link)
		{
			if ((r->flags & RTF_EXPIRES) && r->expires && time_after(now, r->expires)) {
				rt6_request_info info = {.nlh = nullptr,
							 .net = net,
							 .portid = 0,
							 .skip_notify = 0,
							 .skip_notify_kernel = 0,
							 .expired = 1};
				(void)fib6_tree_delete(r, &info);
				continue;
			}
			// gc.more counts what still has to expire. If neither the route nor its exceptions
			// raised it, there is nothing left to wait for and the route leaves the list.
			int before = gc.more;
			if ((r->flags & RTF_EXPIRES) && r->expires)
				gc.more++;
			int with_expiry = gc.more;
			rt6_route_age_exceptions(r, &gc, now);
			if (with_expiry == before && gc.more == with_expiry)
				fib6_gc_list_del(r);
		}
		spin_unlock_bh(&t->lock);
	}
	rs->last_gc = now;
	// The next run is rounded up to a whole second: if HZ were 100, tick 12345 would become 12400.
	// With nothing left to expire the timer stops until fib6_gc_schedule starts it again.
	if (gc.more)
		(void)mod_timer(&rs->gc_timer,
				((now + unsigned(rs->settings.gc_interval)) + HZ - 1) / HZ * HZ);
	else
		(void)timer_delete(&rs->gc_timer);
}

void rt6_dst_gc(dst_operations *ops)
{
	rt6_net_state *rs = record_of(ops, rt6_net_state, ops);
	unsigned long now = jiffies;
	// The signed difference stays correct when jiffies wraps. fib6_gc_run updates last_gc, so a
	// recent run from any caller also holds this one back.
	if (long(now - rs->last_gc - unsigned(rs->settings.gc_min_interval)) >= 0) {
		int e = atomic_inc_return(&rs->gc_expire);
		fib6_gc_run(unsigned(e), rs->net, true);
		if (u32(atomic_read(&ops->entries)) < ops->gc_thresh)
			atomic_set(&rs->gc_expire, rs->settings.gc_timeout / 2);
	}
	int e = atomic_read(&rs->gc_expire);
	// Each call shortens the timeout used for ageing, so continued pressure collects harder. With
	// elasticity 9, 3000 drops by 5 to 2995, and below 512 the shift gives 0 and the value stops
	// falling.
	atomic_set(&rs->gc_expire, e - (e >> rs->settings.gc_elasticity));
}

} // extern "C"
