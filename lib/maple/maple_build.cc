/*
 * Maple tree node building: a leaf rewritten as a whole (node store) and
 * the bottom-up rebuild with the copy record behind split, rebalance and
 * spanning stores. At each level the record's new pieces are merged with
 * the kept slots around them (and, where a node would be too full or too
 * empty, with a neighbour) into one to three new nodes, which become the
 * record of the level above, until one new node can take an old node's
 * place or a new root is made. New nodes are complete before a single
 * pointer store publishes them; then the kept children are adopted and the
 * replaced nodes retired.
 */
#include <norva/bug.h>
#include <norva/kernel.h>
#include <norva/string.h>

#include "maple_internal.h"

namespace
{

struct copy_item {
	void *slot;
	unsigned long pivot;
	unsigned long gap;
};

copy_item src_item(const maple_rebuild_record *rec, const maple_copy_src *src, unsigned i)
{
	if (!src->node)
		return {rec->slot[i], rec->pivot[i], rec->gap[i]};
	maple_type t = src->type;
	return {maple_node_slots(src->node, t)[i],
		wr_slot_max(maple_node_pivots(src->node, t), t, i, src->max),
		t == maple_type::arange ? src->node->ma.gap[i] : 0};
}

/* Slots first..last of a node (or, with node null, of the record itself). */
void add_src(maple_rebuild_record *rec, maple_node *node, maple_type type, unsigned long max,
	     unsigned first, unsigned last)
{
	BUG_ON(rec->src_count >= ARRAY_SIZE(rec->src));
	rec->src[rec->src_count++] = {node, max, (u8)first, (u8)last, type};
}

/* The slot of item g of the sources taken in order. */
void *item_slot(const maple_rebuild_record *rec, unsigned g)
{
	for (unsigned s = 0; s < rec->src_count; s++) {
		const maple_copy_src *src = &rec->src[s];
		unsigned n = src->last - src->first + 1;
		if (g < n)
			return src_item(rec, src, src->first + g).slot;
		g -= n;
	}
	BUG();
}

/*
 * Divides n items into one to three nodes of the type; ends[] receives the
 * last item of each. A leaf other than the last never ends with an empty
 * slot: that slot moves to the next node.
 */
unsigned plan_dests(const maple_rebuild_record *rec, maple_type type, unsigned n, unsigned ends[3])
{
	unsigned slots = maple_slots(type);
	bool leaf = maple_is_leaf(type);
	auto null_at = [&](unsigned g) { return leaf && !item_slot(rec, g); };
	if (n <= slots) {
		ends[0] = n - 1;
		return 1;
	}
	if (n < 2 * slots) {
		unsigned split = (n - 1) / 2;
		ends[0] = null_at(split) ? split - 1 : split;
		ends[1] = n - 1;
		return 2;
	}
	if (n == 2 * slots && !null_at(slots - 1)) {
		ends[0] = slots - 1;
		ends[1] = n - 1;
		return 2;
	}
	unsigned third = (n + 2) / 3;
	ends[0] = null_at(third - 1) ? third - 2 : third - 1;
	ends[1] = null_at(2 * third - 1) ? 2 * third - 2 : 2 * third - 1;
	ends[2] = n - 1;
	return 3;
}

/*
 * Copies the sources into the destinations, a run of slots (with their
 * pivots and gaps) at a time. New children (the record's own slots at an
 * internal level) get their parent words now; kept children are adopted
 * once the new nodes are published.
 */
void fill_dests(const maple_tree *mt, maple_rebuild_record *rec, maple_type type, unsigned long min,
		const unsigned ends[3], unsigned long gaps[3], u8 dend[3])
{
	const unsigned slots = maple_slots(type), pc = maple_pivot_count(type);
	const bool leaf = maple_is_leaf(type), arange = type == maple_type::arange;
	unsigned d = 0, j = 0, g = 0;
	maple_node *dn = rec->dst[0].node;
	void **ds = maple_node_slots(dn, type);
	unsigned long *dp = maple_node_pivots(dn, type);
	unsigned long dmin = min, last_pivot = 0;
	for (unsigned s = 0; s < rec->src_count; s++) {
		const maple_copy_src *src = &rec->src[s];
		for (unsigned i = src->first; i <= src->last;) {
			unsigned n = ::min<unsigned>(src->last - i + 1, ends[d] - g + 1);
			BUG_ON(j + n > slots);
			if (!src->node) {
				for (unsigned k = 0; k < n; k++) {
					ds[j + k] = rec->slot[i + k];
					if (j + k < pc)
						dp[j + k] = rec->pivot[i + k];
					if (arange)
						dn->ma.gap[j + k] = rec->gap[i + k];
					if (!leaf)
						maple_ref_node(rec->slot[i + k])->parent =
						    maple_parent_word(dn, j + k);
				}
				last_pivot = rec->pivot[i + n - 1];
			} else {
				maple_node *sn = src->node;
				const unsigned long *sp = maple_node_pivots(sn, type);
				memcpy(&ds[j], &maple_node_slots(sn, type)[i], n * sizeof(void *));
				if (arange)
					memcpy(&dn->ma.gap[j], &sn->ma.gap[i],
					       n * sizeof(unsigned long));
				/* Pivots: one run where both have them; a full source's last slot
				 * has none. */
				unsigned run =
				    ::min(n, ::min(pc - ::min(pc, j), pc - ::min(pc, i)));
				memcpy(&dp[j], &sp[i], run * sizeof(unsigned long));
				for (unsigned k = run; k < n; k++)
					if (j + k < pc)
						dp[j + k] = i + k < pc ? sp[i + k] : src->max;
				last_pivot = i + n - 1 < pc ? sp[i + n - 1] : src->max;
			}
			i += n;
			j += n;
			g += n;
			if (g - 1 != ends[d])
				continue;
			unsigned end = j - 1;
			if (arange) {
				dn->ma.meta.end = end;
				maple_arange_set_max_gap(dn);
			} else if (end < slots - 1) {
				*maple_node_meta(dn, type) = {(u8)end, 0};
			}
			rec->dst[d].max = last_pivot;
			rec->dst[d].type = type;
			gaps[d] = (mt->flags & MAPLE_ALLOC_RANGE)
				      ? maple_node_gap(dn, type, dmin, last_pivot)
				      : 0;
			dend[d] = end;
			dmin = last_pivot + 1;
			j = 0;
			if (++d < rec->dst_count) {
				dn = rec->dst[d].node;
				ds = maple_node_slots(dn, type);
				dp = maple_node_pivots(dn, type);
			}
		}
	}
	BUG_ON(d != rec->dst_count);
}

/* The new pieces of a leaf store: the old entry below index, the entry, the old entry above last.
 */
void leaf_pieces(const maple_write_state *wr, maple_rebuild_record *rec)
{
	const maple_state *mas = wr->mas;
	unsigned k = 0;
	if (wr->r_min < mas->index) {
		rec->slot[k] = wr->slots[mas->offset];
		rec->pivot[k++] = mas->index - 1;
	}
	rec->slot[k] = wr->entry;
	rec->pivot[k++] = mas->last;
	if (wr->end_piv > mas->last) {
		rec->slot[k] = wr->slots[wr->offset_end];
		rec->pivot[k++] = wr->end_piv;
	}
	rec->end = k - 1;
	rec->min = wr->r_min;
}

unsigned slot_of(const maple_level *lv, unsigned long index)
{
	return wr_slot_of(maple_node_pivots(lv->node, lv->type), lv->type, index);
}

/* The node in slot `slot` of up, positioned on its first or last slot. */
maple_level child_level(const maple_level *up, unsigned slot, bool last)
{
	void *ref = maple_node_slots(up->node, up->type)[slot];
	const unsigned long *piv = maple_node_pivots(up->node, up->type);
	maple_level lv;
	lv.node = maple_ref_node(ref);
	lv.type = maple_ref_type(ref);
	lv.min = wr_slot_min(piv, slot, up->min);
	lv.max = wr_slot_max(piv, up->type, slot, up->max);
	lv.end = wr_node_end(lv.node, lv.type, lv.max);
	lv.off = last ? lv.end : 0;
	return lv;
}

/* Extends a recorded walk from depth `from` down to the leaf holding index. */
void path_descend(maple_path *p, unsigned from, unsigned long index, unsigned height)
{
	for (unsigned d = from + 1; d < height; d++) {
		maple_level lv = child_level(&p->lv[d - 1], p->lv[d - 1].off, false);
		lv.off = slot_of(&lv, index);
		p->lv[d] = lv;
	}
	p->height = height;
}

struct rebuild_ctx {
	maple_tree *mt;
	maple_state *mas;
	/* Walks to the first and the last node of the region at each depth. */
	maple_path *lp, *rp;
	unsigned height;
	/* Depth at which both walks meet in one node. */
	unsigned meet;
	/* Whether the region grew into a sibling of the spanning node. */
	bool extended;
	/* New internal nodes, whose kept children are adopted after publication. */
	struct {
		maple_node *node;
		maple_type type;
		u8 end;
	} adopt[3 * MAPLE_PATH_MAX + 1];
	unsigned adopt_count;
};

/* The region takes in the next (or previous) node at depth d, reached through depth a. */
void move_right(rebuild_ctx *rb, unsigned a, unsigned d)
{
	rb->rp->lv[a].off++;
	for (unsigned b = a + 1; b <= d; b++)
		rb->rp->lv[b] = child_level(&rb->rp->lv[b - 1], rb->rp->lv[b - 1].off, false);
}

void move_left(rebuild_ctx *rb, unsigned a, unsigned d)
{
	rb->lp->lv[a].off--;
	for (unsigned b = a + 1; b <= d; b++)
		rb->lp->lv[b] = child_level(&rb->lp->lv[b - 1], rb->lp->lv[b - 1].off, true);
}

/*
 * A neighbour to merge with at depth d, given the data the region holds:
 * an overfull node first tries to share with a sibling that has room (left,
 * then right); an underfull one takes its right sibling, or its left one
 * when it is the last child. Below the node where a spanning store was
 * found, the neighbour is the next or previous node at the same depth
 * under that node, or under its parent (once) when the region already
 * spans all of it. Returns -1 (left), 1 (right) or 0, the boundary moved.
 */
int pick_neighbour(rebuild_ctx *rb, unsigned d, unsigned data)
{
	if (d == 0)
		return 0;
	maple_path *lp = rb->lp, *rp = rb->rp;
	maple_type type = lp->lv[d].type;
	unsigned slots = maple_slots(type);
	if (data > slots) {
		if (lp->lv[d].node != rp->lv[d].node)
			return 0;
		maple_level *lparent = &lp->lv[d - 1], *rparent = &rp->lv[d - 1];
		if (lparent->off > 0) {
			maple_level sib = child_level(lparent, lparent->off - 1, true);
			if (sib.end + data + 1 < 2 * slots) {
				move_left(rb, d - 1, d);
				return -1;
			}
		}
		if (rparent->off < rparent->end) {
			maple_level sib = child_level(rparent, rparent->off + 1, false);
			if (sib.end + data + 1 < 2 * slots) {
				move_right(rb, d - 1, d);
				return 1;
			}
		}
		return 0;
	}
	if (data > maple_min_data(type))
		return 0;
	unsigned top = d > rb->meet ? rb->meet : d - 1;
	for (unsigned a = d; a-- > top;)
		if (rp->lv[a].off < rp->lv[a].end) {
			move_right(rb, a, d);
			return 1;
		}
	for (unsigned a = d; a-- > top;)
		if (lp->lv[a].off > 0) {
			move_left(rb, a, d);
			return -1;
		}
	if (d > rb->meet && !rb->extended && rb->meet > 0) {
		unsigned a = rb->meet - 1;
		if (rp->lv[a].off < rp->lv[a].end) {
			rb->extended = true;
			rb->meet = a;
			move_right(rb, a, d);
			return 1;
		}
		if (lp->lv[a].off > 0) {
			rb->extended = true;
			rb->meet = a;
			move_left(rb, a, d);
			return -1;
		}
	}
	return 0;
}

/* Gives the kept children of the new internal nodes their new parent words. */
void adopt_all(rebuild_ctx *rb)
{
	bool rcu = rb->mt->flags & MAPLE_USE_RCU;
	for (unsigned i = 0; i < rb->adopt_count; i++) {
		maple_node *node = rb->adopt[i].node;
		if (!node)
			continue;
		void **slots = maple_node_slots(node, rb->adopt[i].type);
		for (unsigned j = 0; j <= rb->adopt[i].end; j++) {
			maple_node *child = maple_ref_node(slots[j]);
			unsigned long word = maple_parent_word(node, j);
			if (child->parent == word)
				continue;
			if (rcu)
				rcu_assign_pointer(child->parent, word);
			else
				store_once(child->parent, word);
		}
	}
}

void forget_adopt(rebuild_ctx *rb, const maple_node *node)
{
	for (unsigned i = 0; i < rb->adopt_count; i++)
		if (rb->adopt[i].node == node)
			rb->adopt[i].node = nullptr;
}

/* One new node takes the place of the old one at its depth. */
void finish_replace(rebuild_ctx *rb, const maple_rebuild_record *rec, const maple_level &old,
		    unsigned long gap)
{
	maple_node *node = rec->dst[0].node;
	maple_replace_node(rb->mt, old.node, node, old.type);
	adopt_all(rb);
	maple_propagate_gap(rb->mt, node, gap);
	maple_retire(rb->mt, maple_ref_make(old.node, old.type), old.max);
}

/*
 * The rebuild reached the root: more than one node gets a new root above
 * them; a root left with one child gives way to it; a leaf holding only
 * one empty range leaves an empty tree.
 */
void finish_root(rebuild_ctx *rb, maple_rebuild_record *rec, maple_type type,
		 const unsigned long gaps[3])
{
	maple_tree *mt = rb->mt;
	maple_level old = rb->lp->lv[0];
	unsigned height = rb->height;
	maple_node *top;
	maple_type ttype;
	if (rec->dst_count > 1) {
		ttype = maple_internal_type(mt);
		top = maple_take_node(rb->mas);
		BUG_ON(!top);
		unsigned end = rec->dst_count - 1;
		for (unsigned i = 0; i <= end; i++) {
			maple_node_slots(top, ttype)[i] = maple_ref_make(rec->dst[i].node, type);
			maple_node_pivots(top, ttype)[i] = rec->dst[i].max;
			if (ttype == maple_type::arange)
				top->ma.gap[i] = gaps[i];
			rec->dst[i].node->parent = maple_parent_word(top, i);
		}
		if (ttype == maple_type::arange) {
			top->ma.meta.end = end;
			maple_arange_set_max_gap(top);
		} else {
			*maple_node_meta(top, ttype) = {(u8)end, 0};
		}
		height++;
	} else {
		top = rec->dst[0].node;
		ttype = type;
		while (!maple_is_leaf(ttype) && wr_node_end(top, ttype, ULONG_MAX) == 0) {
			void *child = maple_node_slots(top, ttype)[0];
			forget_adopt(rb, top);
			kmem_cache_free(maple_node_cache, top);
			top = maple_ref_node(child);
			ttype = maple_ref_type(child);
			height--;
		}
		if (wr_node_end(top, ttype, ULONG_MAX) == 0 && !maple_node_slots(top, ttype)[0]) {
			kmem_cache_free(maple_node_cache, top);
			top = nullptr;
			height = 0;
		}
	}
	if (top) {
		top->parent = maple_root_parent(mt);
		rcu_assign_pointer(mt->root, maple_root_word(maple_ref_make(top, ttype)));
	} else {
		rcu_assign_pointer(mt->root, nullptr);
	}
	maple_set_height(mt, height);
	adopt_all(rb);
	maple_retire(mt, maple_ref_make(old.node, old.type), ULONG_MAX);
}

void setup_leaf(rebuild_ctx *rb, maple_write_state *wr, maple_rebuild_record *rec)
{
	unsigned leaf = rb->height - 1;
	BUG_ON(rb->lp->height != rb->height);
	rb->lp->lv[leaf].off = wr->mas->offset;
	*rb->rp = *rb->lp;
	rb->rp->lv[leaf].off = wr->offset_end;
	rb->meet = leaf;
	leaf_pieces(wr, rec);
}

/*
 * A spanning store: walk on from the spanning node to the leaf holding
 * index and to the leaf holding last (last + 1 for NULL, so that a NULL
 * range after it merges), and make the pieces of the two leaves.
 */
void setup_spanning(rebuild_ctx *rb, maple_write_state *wr, maple_rebuild_record *rec)
{
	maple_state *mas = wr->mas;
	maple_path *lp = rb->lp, *rp = rb->rp;
	unsigned x = lp->height - 1;
	unsigned h = rb->height;
	rb->meet = x;
	*rp = *lp;
	unsigned long target = !wr->entry && mas->last != ULONG_MAX ? mas->last + 1 : mas->last;
	rp->lv[x].off = slot_of(&rp->lv[x], target);
	path_descend(lp, x, mas->index, h);
	path_descend(rp, x, target, h);

	maple_level *ln = &lp->lv[h - 1], *rn = &rp->lv[h - 1];
	void **ls = maple_node_slots(ln->node, ln->type),
	     **rs = maple_node_slots(rn->node, rn->type);
	const unsigned long *lpiv = maple_node_pivots(ln->node, ln->type);
	const unsigned long *rpiv = maple_node_pivots(rn->node, rn->type);
	unsigned lo = ln->off, ro = rn->off;
	unsigned long index = mas->index, last = mas->last;
	unsigned long lmin = wr_slot_min(lpiv, lo, ln->min);
	unsigned long rmax = wr_slot_max(rpiv, rn->type, ro, rn->max);
	wr->content = ls[lo];
	if (!wr->entry) {
		if (!ls[lo]) {
			index = lmin;
		} else if (index == lmin && lo > 0 && !ls[lo - 1]) {
			lo--;
			index = lmin = wr_slot_min(lpiv, lo, ln->min);
		}
		if (!rs[ro])
			last = rmax;
	}
	ln->off = lo;
	unsigned k = 0;
	if (lmin < index) {
		rec->slot[k] = ls[lo];
		rec->pivot[k++] = index - 1;
	}
	rec->slot[k] = wr->entry;
	rec->pivot[k++] = last;
	if (rmax > last) {
		rec->slot[k] = rs[ro];
		rec->pivot[k++] = rmax;
	}
	rec->end = k - 1;
	rec->min = lmin;
	mas->index = index;
	mas->last = last;
}

} // namespace

/*
 * Node store: the leaf is rebuilt with the new range in it. In RCU mode a
 * new node replaces it; otherwise the new contents are copied over it.
 */
void maple_node_store(maple_write_state *wr)
{
	maple_state *mas = wr->mas;
	maple_tree *mt = mas->tree;
	maple_rebuild_record rec = {};
	leaf_pieces(wr, &rec);
	unsigned off = mas->offset, oe = wr->offset_end, end = mas->end;
	if (off)
		add_src(&rec, wr->node, wr->type, mas->max, 0, off - 1);
	add_src(&rec, nullptr, maple_type::copy, 0, 0, rec.end);
	if (oe < end)
		add_src(&rec, wr->node, wr->type, mas->max, oe + 1, end);
	unsigned n = off + rec.end + 1 + (end - oe);
	bool rcu = mt->flags & MAPLE_USE_RCU;
	maple_node copy;
	maple_node *dst;
	if (rcu) {
		dst = maple_take_node(mas);
		BUG_ON(!dst);
	} else {
		dst = &copy;
		memset(dst, 0, sizeof(*dst));
	}
	rec.dst[0].node = dst;
	rec.dst_count = 1;
	unsigned ends[3] = {n - 1, 0, 0};
	unsigned long gaps[3];
	u8 dend[3];
	fill_dests(mt, &rec, wr->type, mas->min, ends, gaps, dend);
	if (rcu) {
		maple_replace_node(mt, wr->node, dst, wr->type);
		maple_retire(mt, maple_ref_make(wr->node, wr->type), mas->max);
		wr->node = dst;
	} else {
		dst->parent = wr->node->parent;
		memcpy(wr->node, dst, sizeof(*dst));
	}
	maple_propagate_gap(mt, wr->node, gaps[0]);
}

void maple_rebuild(maple_write_state *wr)
{
	maple_state *mas = wr->mas;
	maple_path right;
	maple_rebuild_record rec = {};
	rebuild_ctx rb = {};
	rb.mt = mas->tree;
	rb.mas = mas;
	rb.lp = wr->path;
	rb.rp = &right;
	rb.height = mtree_height(mas->tree);
	BUG_ON(rb.height == 0 || rb.height > MAPLE_PATH_MAX);
	if (mas->store_type == maple_store_type::spanning_store)
		setup_spanning(&rb, wr, &rec);
	else
		setup_leaf(&rb, wr, &rec);

	for (unsigned d = rb.height - 1;; d--) {
		/* Copies: taking a neighbour moves the region's boundaries. */
		maple_level left = rb.lp->lv[d], rightmost = rb.rp->lv[d];
		maple_type type = left.type;
		unsigned lo = left.off, ro = rightmost.off;
		unsigned data = lo + rec.end + 1 + (rightmost.end - ro);
		int side = pick_neighbour(&rb, d, data);
		maple_level nb = side < 0 ? rb.lp->lv[d] : rb.rp->lv[d];

		rec.src_count = 0;
		if (side < 0)
			add_src(&rec, nb.node, type, nb.max, 0, nb.end);
		if (lo)
			add_src(&rec, left.node, type, left.max, 0, lo - 1);
		add_src(&rec, nullptr, maple_type::copy, 0, 0, rec.end);
		if (ro < rightmost.end)
			add_src(&rec, rightmost.node, type, rightmost.max, ro + 1, rightmost.end);
		if (side > 0)
			add_src(&rec, nb.node, type, nb.max, 0, nb.end);
		unsigned n = data + (side ? nb.end + 1 : 0);
		unsigned long min = side < 0 ? nb.min : left.min;

		unsigned ends[3];
		rec.dst_count = plan_dests(&rec, type, n, ends);
		rec.split = ends[0];
		rec.data = n;
		rec.height = d + 1;
		for (unsigned i = 0; i < rec.dst_count; i++) {
			rec.dst[i].node = maple_take_node(mas);
			BUG_ON(!rec.dst[i].node);
		}
		unsigned long gaps[3];
		u8 dend[3];
		fill_dests(rb.mt, &rec, type, min, ends, gaps, dend);
		if (!maple_is_leaf(type))
			for (unsigned i = 0; i < rec.dst_count; i++)
				rb.adopt[rb.adopt_count++] = {rec.dst[i].node, type, dend[i]};

		if (d == 0) {
			finish_root(&rb, &rec, type, gaps);
			return;
		}
		if (rec.dst_count == 1 && !side && left.node == rightmost.node) {
			finish_replace(&rb, &rec, left, gaps[0]);
			return;
		}
		/* The new nodes are the record of the level above. */
		for (unsigned i = 0; i < rec.dst_count; i++) {
			rec.slot[i] = maple_ref_make(rec.dst[i].node, type);
			rec.pivot[i] = rec.dst[i].max;
			rec.gap[i] = gaps[i];
		}
		rec.end = rec.dst_count - 1;
		rec.min = min;
	}
}
