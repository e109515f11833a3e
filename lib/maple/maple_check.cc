/* Test support for the maple tree: the validator and the reference range map. */
#include "maple_check.h"

#include <algorithm>
#include <sstream>

namespace
{

// Walks the tree depth first, left to right, carrying the index range each node must cover and
// stopping at the first broken rule. The same walk serves the helpers below, which set ranges or
// limits_depth beforehand to collect data on the way.
struct checker {
	explicit checker(maple_tree *tree) : mt(tree) {}
	maple_tree *mt;
	std::ostringstream err;
	int leaf_depth = -1;
	size_t nodes = 0;
	std::vector<maple_range> *ranges = nullptr;
	int limits_depth = -1;
	std::vector<std::pair<unsigned long, unsigned long>> limits;

	bool fail(const char *what, const maple_node *node, unsigned long min, unsigned long max)
	{
		// Only the first failure is recorded; the false return then unwinds the whole recursion.
		if (err.tellp() == 0)
			err << what << " (node " << node << ", range " << min << ".." << max << ")";
		return false;
	}

	/* Checks the subtree of ref; *gap receives its largest free gap. */
	bool node(void *ref, unsigned long min, unsigned long max, int depth,
		  const maple_node *parent, unsigned slot, unsigned long *gap)
	{
		maple_node *n = maple_ref_node(ref);
		maple_type type = maple_ref_type(ref);
		nodes++;
		// The root is visited at depth 1 while limits_depth counts from 0, so the default of -1
		// matches no node.
		if (depth - 1 == limits_depth)
			limits.push_back({min, max});
		if (((uintptr_t)ref & 3) != 0 || !((uintptr_t)ref & 4))
			return fail("bad node reference bits", n, min, max);
		if (maple_dead(n))
			return fail("dead node reachable", n, min, max);
		unsigned long want =
		    parent ? maple_parent_word(parent, slot) : maple_root_parent(mt);
		if (n->parent != want)
			return fail("bad parent word", n, min, max);
		bool leaf = maple_is_leaf(type);
		if (leaf ? type != maple_type::leaf_range : type != maple_internal_type(mt))
			return fail("node of the wrong type", n, min, max);
		unsigned end = maple_node_end(n, type, max);
		unsigned slots = maple_slots(type), pcount = maple_pivot_count(type);
		if (end >= slots)
			return fail("end past the slots", n, min, max);
		// A full node of another type carries no metadata: fill_dests writes it only when end is
		// below slots - 1.
		if (type == maple_type::arange || end < slots - 1)
			if (maple_node_meta(n, type)->end != end)
				return fail("metadata end disagrees", n, min, max);
		// Matches pick_neighbour, which looks for a merge when a node's item count is at or below
		// the minimum, so end, one less than the count, may equal it. The root is exempt.
		if (parent && end < maple_min_data(type))
			return fail("node below its minimum data", n, min, max);
		if (!parent && !leaf && end < 1)
			return fail("internal root with one child", n, min, max);
		const unsigned long *piv = maple_node_pivots(n, type);
		void **sl = maple_node_slots(n, type);
		unsigned long prev = min;
		for (unsigned i = 0; i < pcount; i++) {
			if (i > end) {
				if (piv[i])
					return fail("pivot past the end not zero", n, min, max);
				continue;
			}
			// The first pivot may equal min, since a slot can cover a single index: min 5 with
			// pivot 5 is the range 5..5. A later pivot equal to the one before would make an empty
			// range.
			if (piv[i] < prev || (i > 0 && piv[i] == piv[i - 1]))
				return fail("pivots not increasing", n, min, max);
			if (i < end && piv[i] >= max)
				return fail("pivot reaches the node maximum early", n, min, max);
			if (i == end && piv[i] != max)
				return fail("last pivot is not the node maximum", n, min, max);
			prev = piv[i];
		}
		if (leaf) {
			if (leaf_depth < 0)
				leaf_depth = depth;
			if (depth != leaf_depth)
				return fail("leaves at different depths", n, min, max);
			unsigned long best = 0, start = min;
			for (unsigned i = 0; i <= end; i++) {
				unsigned long smax = maple_slot_max(piv, type, i, max);
				if (!sl[i]) {
					// Neighbouring empty ranges must be one slot, or the largest gap would be
					// understated.
					if (i > 0 && !sl[i - 1])
						return fail("two empty slots in a row", n, min,
							    max);
					best = std::max(best, maple_range_size(start, smax));
				} else if (ranges) {
					ranges->push_back({start, smax, sl[i]});
				}
				start = smax + 1;
			}
			// Together with the previous rule this keeps each empty range inside one leaf, so a
			// leaf's gap can be computed without its neighbours. plan_dests moves such a slot to
			// the next node.
			if (max != ULONG_MAX && !sl[end])
				return fail("leaf ends with an empty slot", n, min, max);
			if (!parent && end == 0 && !sl[0])
				return fail("root leaf holds nothing", n, min, max);
			*gap = best;
			return true;
		}
		unsigned long best = 0;
		unsigned long cmin = min;
		for (unsigned i = 0; i <= end; i++) {
			unsigned long cmax = maple_slot_max(piv, type, i, max);
			if (!sl[i])
				return fail("empty slot in an internal node", n, min, max);
			unsigned long cgap;
			if (!node(sl[i], cmin, cmax, depth + 1, n, i, &cgap))
				return false;
			if (type == maple_type::arange && n->ma.gap[i] != cgap)
				return fail("recorded gap disagrees with the child", n, min, max);
			best = std::max(best, cgap);
			cmin = cmax + 1;
		}
		// The recorded gaps were compared with the children above, so best is the true maximum;
		// with equal gaps, any slot holding that size passes.
		if (type == maple_type::arange && n->ma.gap[n->ma.meta.gap] != best)
			return fail("gap offset does not name the largest gap", n, min, max);
		*gap = best;
		return true;
	}

	// Returns an empty string when the tree passes, otherwise the first failure.
	std::string run()
	{
		void *root = maple_root_locked(mt);
		unsigned height = mtree_height(mt);
		if (!maple_root_is_node(root)) {
			if (height)
				return "height set without a root node";
			return "";
		}
		unsigned long gap;
		if (!node(maple_root_ref(root), 0, ULONG_MAX, 1, nullptr, 0, &gap))
			return err.str();
		if ((unsigned)leaf_depth != height)
			return "height " + std::to_string(height) + " but leaves at depth " +
			       std::to_string(leaf_depth);
		return "";
	}
};

} // namespace

std::string maple_check(maple_tree *mt)
{
	checker c(mt);
	return c.run();
}

std::vector<maple_range> maple_ranges(maple_tree *mt)
{
	std::vector<maple_range> out;
	void *root = maple_root_locked(mt);
	if (!maple_root_is_node(root)) {
		// A root that is not a node is a single entry stored at index 0 alone.
		if (root)
			out.push_back({0, 0, root});
		return out;
	}
	checker c(mt);
	c.ranges = &out;
	// The result is dropped, so a tree that fails the check yields only the ranges gathered before
	// the failure.
	c.run();
	return out;
}

size_t maple_node_count(maple_tree *mt)
{
	checker c(mt);
	c.run();
	return c.nodes;
}

// Depth 0 is the root; the limits come out in ascending index order.
std::vector<std::pair<unsigned long, unsigned long>> maple_node_limits_at(maple_tree *mt,
									  unsigned depth)
{
	checker c(mt);
	c.limits_depth = depth;
	c.run();
	return c.limits;
}

void range_map::store(unsigned long first, unsigned long last, void *entry)
{
	/* Cut every range that overlaps [first, last]. */
	auto it = ranges_.upper_bound(first);
	// The stored ranges never overlap, so only the last one starting at or before first can reach
	// into the new range from below.
	if (it != ranges_.begin())
		--it;
	while (it != ranges_.end() && it->second.first <= last) {
		maple_range r = it->second;
		if (r.last < first) {
			++it;
			continue;
		}
		// The parts outside [first, last] are put back: with 0..10 stored, a store to 3..5 leaves
		// 0..2 and 6..10 around it. A null entry just leaves the hole.
		it = ranges_.erase(it);
		if (r.first < first)
			ranges_[r.first] = {r.first, first - 1, r.entry};
		if (r.last > last)
			ranges_[last + 1] = {last + 1, r.last, r.entry};
	}
	if (entry)
		ranges_[first] = {first, last, entry};
}

const maple_range *range_map::at(unsigned long index) const
{
	auto it = ranges_.upper_bound(index);
	if (it == ranges_.begin())
		return nullptr;
	--it;
	return it->second.last >= index ? &it->second : nullptr;
}

void *range_map::load(unsigned long index) const
{
	const maple_range *r = at(index);
	return r ? r->entry : nullptr;
}

const maple_range *range_map::at_or_after(unsigned long index) const
{
	if (const maple_range *r = at(index))
		return r;
	auto it = ranges_.upper_bound(index);
	return it == ranges_.end() ? nullptr : &it->second;
}

const maple_range *range_map::at_or_before(unsigned long index) const
{
	auto it = ranges_.upper_bound(index);
	if (it == ranges_.begin())
		return nullptr;
	return &std::prev(it)->second;
}

bool range_map::empty_in(unsigned long first, unsigned long last) const
{
	const maple_range *r = at_or_after(first);
	return !r || r->first > last;
}

// Finds the lowest start of size free indices within min..max. With 0..4 and 10..19 stored, min 2,
// max 30 and size 5, the cursor moves from 2 to 5, the free run 5..9 fits, and the start is 5.
bool range_map::lowest_gap(unsigned long min, unsigned long max, unsigned long size,
			   unsigned long *start) const
{
	unsigned long cursor = min;
	for (const maple_range *r = at_or_after(min);; r = at_or_after(r->last + 1)) {
		unsigned long hi = r ? std::min(max, r->first ? r->first - 1 : 0) : max;
		// Comparing the distance with size - 1 avoids computing a length, which would overflow for
		// the full index range.
		if ((!r || r->first > cursor) && hi >= cursor && hi - cursor >= size - 1) {
			*start = cursor;
			return true;
		}
		// Leaving here when the range reaches max also keeps r->last + 1 from wrapping.
		if (!r || r->last >= max)
			return false;
		cursor = std::max(cursor, r->last + 1);
	}
}

// Mirror of lowest_gap, searching downwards and placing the result at the top of the free run.
// With the same ranges, min 2, max 22 and size 5, 20..22 is too short, so 5..9 is used.
bool range_map::highest_gap(unsigned long min, unsigned long max, unsigned long size,
			    unsigned long *start) const
{
	unsigned long cursor = max;
	for (const maple_range *r = at_or_before(max);;
	     r = r->first ? at_or_before(r->first - 1) : nullptr) {
		// If r->last is ULONG_MAX the sum wraps to 0, but the test below then rejects the run
		// because r->last is not under the cursor.
		unsigned long lo = r ? std::max(min, r->last + 1) : min;
		if ((!r || r->last < cursor) && lo <= cursor && cursor - lo >= size - 1) {
			*start = cursor - size + 1;
			return true;
		}
		if (!r || r->first <= min)
			return false;
		cursor = std::min(cursor, r->first - 1);
	}
}

std::vector<maple_range> range_map::all() const
{
	std::vector<maple_range> out;
	for (auto &[k, r] : ranges_)
		out.push_back(r);
	return out;
}
