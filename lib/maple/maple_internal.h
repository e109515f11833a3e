/*
 * What the maple tree's components share among themselves and nobody else:
 * the node cache, the recorded walk of a store, the write state, the copy
 * record of a rebuild, node supply and retirement, and gap upkeep.
 */
#pragma once

#include <norva/bug.h>
#include <norva/maple_node.h>
#include <norva/slab.h>

extern kmem_cache *maple_node_cache;

/*
 * The deepest tree a store records. Non-root nodes hold at least their
 * minimum data, so a tree of 2^32 indices is at most 10 levels high.
 */
#define MAPLE_PATH_MAX 16

/* One level of a recorded walk: a node, its limits and the slot taken. */
struct maple_level {
	maple_node *node;
	unsigned long min;
	unsigned long max;
	maple_type type;
	u8 off;
	u8 end;
};

struct maple_path {
	maple_level lv[MAPLE_PATH_MAX];
	u8 height; /* levels recorded (depth 0 is the root) */
};

/* The state of one store, on the stack for its duration. */
struct maple_write_state {
	maple_state *mas;
	maple_node *node;
	unsigned long r_min;
	unsigned long r_max;
	maple_type type;
	u8 offset_end;
	unsigned long *pivots;
	void **slots;
	unsigned long end_piv;
	void *entry;
	void *content;
	u8 room_level;
	u8 fill_level;
	/* The walk down (to index; for a spanning store it stops at the spanning node). */
	maple_path *path;
};

/* The copy record of a rebuild (node type 4; never linked into a tree). */
struct maple_copy_dest {
	maple_node *node;
	unsigned long max;
	maple_type type;
};

struct maple_copy_src {
	maple_node *node; /* nullptr: the record's own slots */
	unsigned long max;
	u8 first;
	u8 last;
	maple_type type;
};

struct maple_rebuild_record {
	maple_copy_dest dst[3];
	maple_copy_src src[4];
	void *slot[3];
	unsigned long gap[3];
	unsigned long min;
	unsigned long pivot[3];
	u8 end;
	u8 src_count;
	u8 dst_count;
	u8 split;
	u8 data;
	u8 height;
};

/* Puts the state on slot `off` (of `end`) of the node `ref`, which covers min..max at `depth`. */
static inline void mas_set_position(maple_state *mas, void *ref, unsigned long min,
				    unsigned long max, unsigned off, unsigned end, unsigned depth)
{
	mas->node = (maple_node_ref)ref;
	mas->min = min;
	mas->max = max;
	mas->offset = u8(off);
	mas->end = u8(end);
	mas->depth = u8(depth);
}

/* Reading. */
void *maple_walk_raw(maple_state *mas);
bool maple_node_limits(const maple_tree *mt, maple_node *node, unsigned long *min,
		       unsigned long *max);

/* Node supply: a zeroed node from the state's preallocation, or nullptr. */
maple_node *maple_take_node(maple_state *mas);

/*
 * The writer's forms of the node helpers: plain reads, the writer holding
 * the lock (readers use the load_once forms of <norva/maple_node.h>).
 */
static inline unsigned long wr_slot_max(const unsigned long *pivots, maple_type type,
					unsigned offset, unsigned long max)
{
	return offset < maple_pivot_count(type) ? pivots[offset] : max;
}

static inline unsigned long wr_slot_min(const unsigned long *pivots, unsigned offset,
					unsigned long min)
{
	return offset ? pivots[offset - 1] + 1 : min;
}

/* The slot of a node holding index (a node's pivots end at its maximum). */
static inline unsigned wr_slot_of(const unsigned long *pivots, maple_type type, unsigned long index)
{
	unsigned off = 0, count = maple_pivot_count(type);
	while (off < count && pivots[off] < index)
		off++;
	return off;
}

static inline unsigned wr_node_end(maple_node *node, maple_type type, unsigned long max)
{
	switch (type) {
	case maple_type::dense:
		return maple_slots(type) - 1;
	case maple_type::arange:
		return node->ma.meta.end;
	default:
		if (unsigned long lastp = node->mr.pivot[30])
			return lastp == max ? 30 : 31;
		return maple_node_meta(node, type)->end;
	}
}

/*
 * Visits a subtree in post order: descend(node, slot, child) says whether
 * to go into a child; release(node, type) runs after a node's children.
 */
template <typename Descend, typename Release>
void maple_postorder(void *ref, unsigned long max, Descend descend, Release release)
{
	struct frame {
		maple_node *node;
		unsigned long max;
		maple_type type;
		u8 next;
		u8 end;
	} stack[MAPLE_PATH_MAX];
	unsigned sp = 0;
	auto push = [&](void *r, unsigned long m) {
		BUG_ON(sp >= MAPLE_PATH_MAX);
		maple_node *n = maple_ref_node(r);
		maple_type t = maple_ref_type(r);
		stack[sp++] = {n, m, t, 0, (u8)wr_node_end(n, t, m)};
	};
	push(ref, max);
	while (sp) {
		frame *f = &stack[sp - 1];
		if (!maple_is_leaf(f->type) && f->next <= f->end) {
			unsigned j = f->next++;
			void *child = maple_node_slots(f->node, f->type)[j];
			if (descend(f->node, child))
				push(child, wr_slot_max(maple_node_pivots(f->node, f->type),
							f->type, j, f->max));
			continue;
		}
		release(f->node, f->type);
		sp--;
	}
}

/* Frees a replaced node, or the replaced part of a subtree under it. */
void maple_retire(maple_tree *mt, void *ref, unsigned long max);

/* Largest free gap of a node, and its upkeep in the parents after a change. */
unsigned long maple_leaf_gap(maple_node *node, maple_type type, unsigned long min,
			     unsigned long max);
unsigned long maple_node_gap(maple_node *node, maple_type type, unsigned long min,
			     unsigned long max);
void maple_update_gap(maple_tree *mt, maple_node *node, maple_type type, unsigned long min,
		      unsigned long max);
/* The same when the node's largest gap is already known. */
void maple_propagate_gap(maple_tree *mt, maple_node *node, unsigned long gap);
void maple_arange_set_max_gap(maple_node *node);

/* Publishes a node in its parent's slot, or as the root. */
void maple_replace_node(maple_tree *mt, maple_node *old_node, maple_node *new_node,
			maple_type type);
void maple_set_height(maple_tree *mt, unsigned height);

/* A node rewritten as a whole; the split, rebalance and spanning stores. */
void maple_node_store(maple_write_state *wr);
void maple_rebuild(maple_write_state *wr);
