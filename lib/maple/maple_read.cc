/*
 * Maple tree reading: the walk from the root to an index, stepping to the
 * next and previous slots across node boundaries, and the read operations
 * on walk states and trees. Readers hold only the RCU read lock; a node
 * found dead (replaced while being read) sends the walk back to the root.
 */
#include <norva/bug.h>

#include "maple_internal.h"

namespace
{

enum class step { ok, end, restart };

void *visible(void *entry)
{
	return entry == MAPLE_ZERO_ENTRY ? nullptr : entry;
}

bool present(void *entry)
{
	return visible(entry) != nullptr;
}

/* The leaf position a walk ends at. */
struct walk_pos {
	void *ref;
	unsigned long min, max;
	unsigned long r_min, r_max;
	unsigned off, depth;
};

/*
 * Descends from the root to the slot holding index. Without a node at the
 * root, pos->ref is null and the root word itself is returned.
 */
__always_inline void *walk_descend(maple_tree *mt, unsigned long index, walk_pos *pos)
{
retry:
	void *root = maple_read(mt->root);
	if (!maple_root_is_node(root)) {
		pos->ref = nullptr;
		return root;
	}
	void *ref = maple_root_ref(root);
	unsigned long min = 0, max = ULONG_MAX;
	unsigned depth = 0;
	for (;;) {
		maple_node *node = maple_ref_node(ref);
		maple_type type = maple_ref_type(ref);
		unsigned off;
		unsigned long r_min, r_max;
		void *next;
		if (unlikely(type == maple_type::dense)) {
			off = index - min < maple_slots(type) ? index - min : maple_slots(type) - 1;
			r_min = r_max = index;
			next = maple_read(node->dense.slot[off]);
		} else {
			const unsigned long *piv = maple_node_pivots(node, type);
			unsigned count = maple_pivot_count(type);
			off = 0;
			while (off < count && maple_read_pivot(piv[off]) < index)
				off++;
			r_max = off < count ? maple_read_pivot(piv[off]) : max;
			r_min = off ? maple_read_pivot(piv[off - 1]) + 1 : min;
			next = maple_read(maple_node_slots(node, type)[off]);
		}
		if (unlikely(maple_dead(node)))
			goto retry;
		depth++;
		if (maple_is_leaf(type)) {
			*pos = {ref, min, max, r_min, r_max, off, depth};
			return next;
		}
		ref = next;
		min = r_min;
		max = r_max;
	}
}

/* The entry of the slot the state stands on. */
void *mas_slot(const maple_state *mas)
{
	maple_node *node = maple_ref_node(mas->node);
	return maple_read(maple_node_slots(node, maple_ref_type(mas->node))[mas->offset]);
}

/* Puts an active state on the leaf slot `off` of node `ref` (limits min..max). */
void mas_set_leaf(maple_state *mas, void *ref, unsigned long min, unsigned long max, unsigned off,
		  bool last_slot, unsigned depth)
{
	maple_node *node = maple_ref_node(ref);
	maple_type type = maple_ref_type(ref);
	const unsigned long *piv = maple_node_pivots(node, type);
	unsigned end = maple_node_end(node, type, max);
	if (last_slot)
		off = end;
	mas_set_position(mas, ref, min, max, off, end, depth);
	mas->index = type == maple_type::dense ? min + off : maple_slot_min(piv, off, min);
	mas->last = type == maple_type::dense ? min + off : maple_slot_max(piv, type, off, max);
	mas->status = maple_walk_status::active;
}

/* Moves an active state to the slot after its current one. */
step mas_next_slot(maple_state *mas, void **entry)
{
	if (mas->last == ULONG_MAX)
		return step::end;
	maple_node *node = maple_ref_node(mas->node);
	maple_type type = maple_ref_type(mas->node);
	if (mas->offset < mas->end) {
		unsigned off = ++mas->offset;
		mas->index = mas->last + 1;
		mas->last =
		    type == maple_type::dense
			? mas->index
			: maple_slot_max(maple_node_pivots(node, type), type, off, mas->max);
		*entry = maple_read(maple_node_slots(node, type)[off]);
		return maple_dead(node) ? step::restart : step::ok;
	}

	/* Climb to the first ancestor with a later slot, then take its leftmost leaf. */
	const maple_tree *mt = mas->tree;
	maple_type ptype = maple_internal_type(mt);
	unsigned long next_min = mas->max + 1;
	unsigned depth = mas->depth;
	maple_node *cur = node;
	maple_node *parent;
	unsigned long pmin, pmax;
	unsigned off;
	for (;;) {
		unsigned long pw = maple_read(cur->parent);
		if ((pw & MAPLE_NODE_MASK) == (uintptr_t)cur)
			return step::restart;
		if (maple_parent_is_root(pw))
			return step::end;
		parent = maple_parent_node(pw);
		off = maple_parent_slot(pw);
		depth--;
		if (!maple_node_limits(mt, parent, &pmin, &pmax))
			return step::restart;
		if (off < maple_node_end(parent, ptype, pmax))
			break;
		cur = parent;
	}
	off++;
	unsigned long cmax = maple_slot_max(maple_node_pivots(parent, ptype), ptype, off, pmax);
	void *ref = maple_read(maple_node_slots(parent, ptype)[off]);
	if (maple_dead(parent))
		return step::restart;
	for (;;) {
		maple_node *n = maple_ref_node(ref);
		maple_type t = maple_ref_type(ref);
		depth++;
		if (maple_is_leaf(t)) {
			mas_set_leaf(mas, ref, next_min, cmax, 0, false, depth);
			*entry = maple_read(maple_node_slots(n, t)[0]);
			return maple_dead(n) ? step::restart : step::ok;
		}
		void *next = maple_read(maple_node_slots(n, t)[0]);
		cmax = maple_slot_max(maple_node_pivots(n, t), t, 0, cmax);
		if (maple_dead(n))
			return step::restart;
		ref = next;
	}
}

/* Moves an active state to the slot before its current one. */
step mas_prev_slot(maple_state *mas, void **entry)
{
	if (mas->index == 0)
		return step::end;
	maple_node *node = maple_ref_node(mas->node);
	maple_type type = maple_ref_type(mas->node);
	if (mas->offset > 0) {
		unsigned off = --mas->offset;
		mas->last = mas->index - 1;
		mas->index = type == maple_type::dense
				 ? mas->last
				 : maple_slot_min(maple_node_pivots(node, type), off, mas->min);
		*entry = maple_read(maple_node_slots(node, type)[off]);
		return maple_dead(node) ? step::restart : step::ok;
	}

	/* Climb to the first ancestor with an earlier slot, then take its rightmost leaf. */
	const maple_tree *mt = mas->tree;
	maple_type ptype = maple_internal_type(mt);
	unsigned long prev_max = mas->min - 1;
	unsigned depth = mas->depth;
	maple_node *cur = node;
	maple_node *parent;
	unsigned off;
	for (;;) {
		unsigned long pw = maple_read(cur->parent);
		if ((pw & MAPLE_NODE_MASK) == (uintptr_t)cur)
			return step::restart;
		if (maple_parent_is_root(pw))
			return step::end;
		parent = maple_parent_node(pw);
		off = maple_parent_slot(pw);
		depth--;
		if (off > 0)
			break;
		cur = parent;
	}
	off--;
	unsigned long pmin, pmax;
	if (!maple_node_limits(mt, parent, &pmin, &pmax))
		return step::restart;
	unsigned long cmin = maple_slot_min(maple_node_pivots(parent, ptype), off, pmin);
	void *ref = maple_read(maple_node_slots(parent, ptype)[off]);
	if (maple_dead(parent))
		return step::restart;
	for (;;) {
		maple_node *n = maple_ref_node(ref);
		maple_type t = maple_ref_type(ref);
		depth++;
		if (maple_is_leaf(t)) {
			mas_set_leaf(mas, ref, cmin, prev_max, 0, true, depth);
			*entry = maple_read(maple_node_slots(n, t)[mas->offset]);
			return maple_dead(n) ? step::restart : step::ok;
		}
		unsigned end = maple_node_end(n, t, prev_max);
		void *next = maple_read(maple_node_slots(n, t)[end]);
		cmin = maple_slot_min(maple_node_pivots(n, t), end, cmin);
		if (maple_dead(n))
			return step::restart;
		ref = next;
	}
}

/* After a walk found no node: the single root entry, for a reverse walk down to min. */
void *mas_root_entry_below(maple_state *mas, unsigned long min)
{
	void *root = maple_read(mas->tree->root);
	if (!root || maple_root_is_node(root) || min > 0 || mas->index == 0)
		return nullptr;
	mas->status = maple_walk_status::root;
	mas->index = mas->last = 0;
	return visible(root);
}

/*
 * Status none with a node: the walk stands on the slot it ran off from. A
 * slot ending at all ones is where a forward walk stops and one starting at
 * 0 where a reverse walk does; a slot spanning both needs the direction.
 */
void mas_ran_off(maple_state *mas, bool start)
{
	mas->status = maple_walk_status::none;
	if (start)
		mas->flags |= MAPLE_STATE_OFF_START;
	else
		mas->flags &= ~MAPLE_STATE_OFF_START;
}

bool mas_off_end(const maple_state *mas)
{
	if (mas->last != ULONG_MAX)
		return false;
	return mas->index != 0 || !(mas->flags & MAPLE_STATE_OFF_START);
}

bool mas_off_start(const maple_state *mas)
{
	if (mas->index != 0)
		return false;
	return mas->last != ULONG_MAX || (mas->flags & MAPLE_STATE_OFF_START);
}

void *mas_forward(maple_state *mas, unsigned long max, bool ranges)
{
	void *entry = nullptr;
	/* Whether the state already stands on the slot to look at first. */
	bool on_slot = false;
	switch (mas->status) {
	case maple_walk_status::error:
		return nullptr;
	case maple_walk_status::start:
		entry = maple_walk_raw(mas);
		if (mas->status == maple_walk_status::root && !ranges && present(entry))
			return entry;
		if (mas->status != maple_walk_status::active)
			goto no_more;
		if (!ranges && present(entry) && mas->index <= max)
			return entry;
		break;
	case maple_walk_status::pause:
		if (mas->last == ULONG_MAX) {
			/* Nothing after; stand on the last slot, so that a step back finds it. */
			mas->index = ULONG_MAX;
			maple_walk_raw(mas);
			goto no_more;
		}
		mas->index = mas->last + 1;
		entry = maple_walk_raw(mas);
		if (mas->status != maple_walk_status::active)
			goto no_more;
		on_slot = true;
		break;
	case maple_walk_status::root:
		goto no_more;
	case maple_walk_status::none:
		/* Only a reverse walk that ran off the start leaves a slot to come back to. */
		if (!mas->node || mas_off_end(mas))
			return nullptr;
		mas->status = maple_walk_status::active;
		entry = mas_slot(mas);
		on_slot = true;
		break;
	case maple_walk_status::overflow:
		if (mas->index > max)
			return nullptr;
		mas->status = maple_walk_status::active;
		entry = mas_slot(mas);
		on_slot = true;
		break;
	case maple_walk_status::underflow:
		mas->status = maple_walk_status::active;
		break;
	case maple_walk_status::active:
		break;
	}

	for (;; on_slot = false) {
		if (!on_slot) {
			unsigned long want = mas->last + 1;
			switch (mas_next_slot(mas, &entry)) {
			case step::end:
				mas_ran_off(mas, false);
				return nullptr;
			case step::restart:
				mas->index = mas->last = want;
				mas->status = maple_walk_status::start;
				entry = maple_walk_raw(mas);
				if (mas->status != maple_walk_status::active)
					goto no_more;
				break;
			case step::ok:
				break;
			}
		}
		if (mas->index > max) {
			mas->status = maple_walk_status::overflow;
			return nullptr;
		}
		if (ranges || present(entry))
			return visible(entry);
	}

no_more:
	if (mas->status == maple_walk_status::root) {
		mas->index = 1;
		mas->last = ULONG_MAX;
	}
	mas_ran_off(mas, false);
	return nullptr;
}

/* What a reverse walk finds where the tree has no node for it. */
void *mas_backward_no_node(maple_state *mas, void *entry, unsigned long min, bool ranges)
{
	if (mas->status == maple_walk_status::root)
		return ranges || present(entry) ? visible(entry) : nullptr;
	return mas_root_entry_below(mas, min);
}

void *mas_backward(maple_state *mas, unsigned long min, bool ranges, bool inclusive)
{
	void *entry = nullptr;
	bool on_slot = false;
	switch (mas->status) {
	case maple_walk_status::error:
	case maple_walk_status::root:
		return nullptr;
	case maple_walk_status::start:
		entry = maple_walk_raw(mas);
		if (mas->status == maple_walk_status::root) {
			if (inclusive && present(entry))
				return entry;
			mas->status = maple_walk_status::none;
			return nullptr;
		}
		if (mas->status != maple_walk_status::active)
			return mas_root_entry_below(mas, min);
		if (inclusive && present(entry) && mas->last >= min)
			return entry;
		break;
	case maple_walk_status::pause:
		if (mas->index == 0) {
			/* Nothing before; stand on the first slot, so that a step forward finds it.
			 */
			mas->last = 0;
			maple_walk_raw(mas);
			mas_ran_off(mas, true);
			return nullptr;
		}
		mas->index = mas->last = mas->index - 1;
		entry = maple_walk_raw(mas);
		if (mas->status != maple_walk_status::active)
			return mas_backward_no_node(mas, entry, min, ranges);
		on_slot = true;
		break;
	case maple_walk_status::none:
		if (!mas->node)
			return mas_root_entry_below(mas, min);
		/* Only a forward walk that ran off the end leaves a slot to come back to. */
		if (mas_off_start(mas))
			return nullptr;
		mas->status = maple_walk_status::active;
		entry = mas_slot(mas);
		on_slot = true;
		break;
	case maple_walk_status::underflow:
		if (mas->last < min)
			return nullptr;
		mas->status = maple_walk_status::active;
		entry = mas_slot(mas);
		on_slot = true;
		break;
	case maple_walk_status::overflow:
		mas->status = maple_walk_status::active;
		break;
	case maple_walk_status::active:
		break;
	}

	for (;; on_slot = false) {
		if (!on_slot) {
			unsigned long want = mas->index - 1;
			switch (mas_prev_slot(mas, &entry)) {
			case step::end:
				mas_ran_off(mas, true);
				return nullptr;
			case step::restart:
				mas->index = mas->last = want;
				mas->status = maple_walk_status::start;
				entry = maple_walk_raw(mas);
				if (mas->status != maple_walk_status::active)
					return mas_backward_no_node(mas, entry, min, ranges);
				break;
			case step::ok:
				break;
			}
		}
		if (mas->last < min) {
			mas->status = maple_walk_status::underflow;
			return nullptr;
		}
		if (ranges || present(entry))
			return visible(entry);
	}
}

/* The walks of the public calls, each one read-side critical section. */
void *mas_forward_read(maple_state *mas, unsigned long max, bool ranges)
{
	rcu_read_lock();
	void *entry = mas_forward(mas, max, ranges);
	rcu_read_unlock();
	return entry;
}

void *mas_backward_read(maple_state *mas, unsigned long min, bool ranges, bool inclusive)
{
	rcu_read_lock();
	void *entry = mas_backward(mas, min, ranges, inclusive);
	rcu_read_unlock();
	return entry;
}

} // namespace

/*
 * Walks from the root to the slot holding mas->index. An active result
 * describes the leaf (node, min, max, offset, end, depth) and sets
 * index..last to the slot's range; the entry comes back as stored.
 */
void *maple_walk_raw(maple_state *mas)
{
	walk_pos pos;
	unsigned long index = mas->index;
	void *entry = walk_descend(mas->tree, index, &pos);
	if (!pos.ref) {
		mas->node = nullptr;
		mas->offset = MAPLE_NO_OFFSET;
		mas->depth = 0;
		mas->min = 0;
		mas->max = ULONG_MAX;
		if (entry && index == 0) {
			mas->status = maple_walk_status::root;
			mas->last = 0;
			return entry;
		}
		mas->status = maple_walk_status::none;
		mas->index = entry ? 1 : 0;
		mas->last = ULONG_MAX;
		return nullptr;
	}
	maple_node *node = maple_ref_node(pos.ref);
	maple_type type = maple_ref_type(pos.ref);
	mas_set_position(mas, pos.ref, pos.min, pos.max, pos.off,
			 maple_node_end(node, type, pos.max), pos.depth);
	mas->index = pos.r_min;
	mas->last = pos.r_max;
	mas->status = maple_walk_status::active;
	return entry;
}

/*
 * The limits of a node from its ancestors' pivots: a node's minimum is the
 * previous pivot of the first ancestor that is not a first child, its
 * maximum the pivot of the first ancestor that is not in the last slot of
 * a full node. False when a dead node is met.
 */
bool maple_node_limits(const maple_tree *mt, maple_node *node, unsigned long *min,
		       unsigned long *max)
{
	maple_type ptype = maple_internal_type(mt);
	unsigned count = maple_pivot_count(ptype);
	bool have_min = false, have_max = false;
	maple_node *cur = node;
	while (!have_min || !have_max) {
		unsigned long pw = maple_read(cur->parent);
		if ((pw & MAPLE_NODE_MASK) == (uintptr_t)cur)
			return false;
		if (maple_parent_is_root(pw)) {
			if (!have_min)
				*min = 0;
			if (!have_max)
				*max = ULONG_MAX;
			return true;
		}
		maple_node *parent = maple_parent_node(pw);
		unsigned slot = maple_parent_slot(pw);
		const unsigned long *piv = maple_node_pivots(parent, ptype);
		if (!have_min && slot) {
			*min = maple_read(piv[slot - 1]) + 1;
			have_min = true;
		}
		if (!have_max && slot < count) {
			*max = maple_read(piv[slot]);
			have_max = true;
		}
		cur = parent;
	}
	return true;
}

void *mtree_load(maple_tree *mt, unsigned long index)
{
	walk_pos pos;
	rcu_read_lock();
	void *entry = walk_descend(mt, index, &pos);
	if (!pos.ref && index)
		entry = nullptr;
	rcu_read_unlock();
	return visible(entry);
}

void *mtree_find_from(maple_tree *mt, unsigned long *index, unsigned long max)
{
	if (*index > max)
		return nullptr;
	MAPLE_STATE(mas, mt, *index, *index);
	void *entry = mas_forward_read(&mas, max, false);
	if (entry)
		*index = mas.last + 1;
	return entry;
}

void *maple_walk(maple_state *mas)
{
	if (maple_is_err(mas))
		return nullptr;
	rcu_read_lock();
	void *entry = maple_walk_raw(mas);
	rcu_read_unlock();
	return visible(entry);
}

void *maple_find(maple_state *mas, unsigned long max)
{
	return mas_forward_read(mas, max, false);
}

void *maple_next_range(maple_state *mas, unsigned long max)
{
	return mas_forward_read(mas, max, true);
}

void *maple_find_rev(maple_state *mas, unsigned long min)
{
	return mas_backward_read(mas, min, false, true);
}

void *maple_prev(maple_state *mas, unsigned long min)
{
	return mas_backward_read(mas, min, false, false);
}

void *maple_prev_range(maple_state *mas, unsigned long min)
{
	return mas_backward_read(mas, min, true, false);
}

void maple_pause(maple_state *mas)
{
	mas->status = maple_walk_status::pause;
	mas->node = nullptr;
}

void maple_set_range(maple_state *mas, unsigned long index, unsigned long last)
{
	WARN_ON_ONCE(mas->status == maple_walk_status::active &&
		     (index < mas->min || index > mas->max));
	mas->index = index;
	mas->last = last;
}
