/*
 * Test support: a structural validator for trees of xarray nodes (the
 * xarray and the radix tree share the format), and the entries a tree
 * holds as a list of pieces (one per stored entry: its first and last
 * index, the entry, its marks). Used by the xarray, radix-tree, IDR and IDA
 * tests after every randomised operation.
 */
#pragma once

#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../stress_scale.h"

#include <asm/host_rcu.h>
#include <asm/host_slab.h>
#include <norva/radix-tree.h>

struct xa_piece {
	unsigned long long start, end;
	void *entry;
	unsigned marks; /* bit m: mark m */
};

struct xa_check_options {
	/* Radix-tree ID tree: a slot whose free tag is clear is occupied even when empty. */
	bool id_tree = false;
	/* The radix-tree interface keeps a leaf top node of an ID tree. */
	bool keep_leaf_top = false;
};

/* Makes the node cache exist (start-up does this once). */
inline void xa_test_boot()
{
	if (!radix_tree_node_cachep)
		radix_tree_boot_init();
}

/* Nodes of the cache in use, after running every pending RCU free. */
inline size_t xa_nodes_in_use()
{
	host_rcu_quiescent();
	return host_slab_in_use(radix_tree_node_cachep);
}

/*
 * A test over trees of nodes: the cache exists, and at the end no node is
 * left (the preload pool emptied, failure injection off).
 */
class xa_test_fixture : public ::testing::Test
{
protected:
	void SetUp() override
	{
		xa_test_boot();
		baseline_ = xa_nodes_in_use();
	}
	void TearDown() override
	{
		host_slab_fail_after(0, 0);
		EXPECT_EQ(radix_tree_pool_drain(0), 0);
		EXPECT_EQ(xa_nodes_in_use(), baseline_) << "nodes leaked";
	}
	/* Distinct aligned pointers to store. */
	static void *ptr(unsigned n)
	{
		static int pool[70000];
		return &pool[n % 70000];
	}
	size_t baseline_ = 0;
};

namespace xa_check_detail
{
struct walker {
	const xarray *xa;
	xa_check_options opt;
	std::vector<xa_piece> *pieces;
	std::set<const xarray_node *> seen;
	std::string err;

	bool fail(const std::string &what)
	{
		if (err.empty())
			err = what;
		return false;
	}

	static std::string at(const xarray_node *node, unsigned slot)
	{
		char buf[64];
		snprintf(buf, sizeof(buf), "node %p (shift %u) slot %u: ", (const void *)node,
			 node->shift, slot);
		return buf;
	}

	bool walk(const xarray_node *node, unsigned long long base)
	{
		if (!seen.insert(node).second)
			return fail("node reached twice");
		if (node->shift > 28 || node->shift % 4)
			return fail(at(node, 0) + "bad shift");
		if (node->array != xa)
			return fail(at(node, 0) + "array field does not name the tree");
		unsigned count = 0, values = 0;
		unsigned long long span = 1ULL << node->shift;
		for (unsigned s = 0; s < XA_CHUNK_SIZE; s++) {
			void *e = node->slots[s];
			bool marked[XA_MAX_MARKS];
			for (unsigned m = 0; m < XA_MAX_MARKS; m++)
				marked[m] = xa_node_get_mark(node, s, m);
			bool free_tracking = (xa->xa_flags & XA_FLAGS_TRACK_FREE) != 0;
			if (!e) {
				if (opt.id_tree && !marked[0])
					count++; /* an allocated ID without an item */
				for (unsigned m = 0; m < XA_MAX_MARKS; m++) {
					bool want = free_tracking && m == 0;
					if (marked[m] != want && !(opt.id_tree && m == 0))
						return fail(at(node, s) + "mark " +
							    std::to_string(m) +
							    (want ? " missing on an empty slot"
								  : " set on an empty slot"));
				}
				continue;
			}
			count++;
			if (e == XA_RETRY_ENTRY)
				return fail(at(node, s) + "retry entry in a live node");
			if (xa_is_sibling(e)) {
				unsigned owner = xa_to_sibling(e);
				if (owner >= s)
					return fail(at(node, s) + "sibling names a later slot");
				for (unsigned t = owner + 1; t < s; t++)
					if (node->slots[t] != e)
						return fail(at(node, s) + "sibling run has a gap");
				void *oe = node->slots[owner];
				if (!oe || xa_is_sibling(oe) || xa_is_node(oe))
					return fail(at(node, s) +
						    "sibling of a slot without an entry");
				for (unsigned m = 0; m < XA_MAX_MARKS; m++)
					if (marked[m])
						return fail(at(node, s) + "mark on a sibling slot");
				if (xa_is_value(oe))
					values++;
				if (pieces && !pieces->empty())
					pieces->back().end += span;
				continue;
			}
			if (xa_is_node(e)) {
				const xarray_node *child = xa_to_node(e);
				if (!node->shift)
					return fail(at(node, s) + "node below the leaf level");
				if (child->parent != node)
					return fail(at(node, s) + "child's parent is wrong");
				if (child->offset != s)
					return fail(at(node, s) + "child's offset is wrong");
				if (child->shift + 4 != node->shift)
					return fail(at(node, s) + "child's shift is wrong");
				for (unsigned m = 0; m < XA_MAX_MARKS; m++) {
					bool any = xa_node_any_mark(child, m);
					if (marked[m] != any)
						return fail(at(node, s) + "mark " +
							    std::to_string(m) +
							    " not the aggregate of the child");
				}
				if (!walk(child, base + s * span))
					return false;
				continue;
			}
			if (xa_is_value(e))
				values++;
			if (pieces) {
				unsigned mk = 0;
				for (unsigned m = 0; m < XA_MAX_MARKS; m++)
					mk |= unsigned(marked[m]) << m;
				pieces->push_back(
				    {base + s * span, base + (s + 1) * span - 1, e, mk});
			}
		}
		if (count != node->count)
			return fail(at(node, 0) + "count " + std::to_string(node->count) +
				    ", slots " + std::to_string(count));
		if (values != node->nr_values)
			return fail(at(node, 0) + "value count " + std::to_string(node->nr_values) +
				    ", value slots " + std::to_string(values));
		if (!count)
			return fail(at(node, 0) + "empty node left in the tree");
		return true;
	}
};
} // namespace xa_check_detail

/*
 * Checks every node reachable from the head; returns "" or what is wrong.
 * With `pieces`, fills it with the stored entries in index order.
 */
inline std::string xa_check(const xarray *xa, std::vector<xa_piece> *pieces = nullptr,
			    xa_check_options opt = {})
{
	xa_check_detail::walker w{xa, opt, pieces, {}, {}};
	if (pieces)
		pieces->clear();
	void *head = xa_head_locked(xa);
	if (!xa_is_node(head)) {
		if (head && pieces) {
			unsigned mk = 0;
			for (unsigned m = 0; m < XA_MAX_MARKS; m++)
				mk |= unsigned(xa_marked(xa, m)) << m;
			pieces->push_back({0, 0, head, mk});
		}
		for (unsigned m = 1; m < XA_MAX_MARKS; m++)
			if (!head && xa_marked(xa, m))
				return "aggregate mark " + std::to_string(m) +
				       " set on an empty array";
		return "";
	}
	const xarray_node *top = xa_to_node(head);
	if (top->parent)
		return "top node has a parent";
	if (!w.walk(top, 0))
		return w.err;
	for (unsigned m = 0; m < XA_MAX_MARKS; m++) {
		bool any = xa_node_any_mark(top, m);
		if (xa_marked(xa, m) != any)
			return "aggregate mark " + std::to_string(m) + " differs from the top node";
	}
	void *first = top->slots[0];
	if (top->count == 1 && first && (xa_is_node(first) || (!top->shift && !opt.keep_leaf_top)))
		return "top node could shrink";
	return "";
}

/* The piece of the tree that holds index (from the structure), or false when none. */
inline bool xa_piece_at(xarray *xa, unsigned long index, xa_piece *out)
{
	std::vector<xa_piece> pieces;
	if (!xa_check(xa, &pieces).empty())
		return false;
	for (const xa_piece &p : pieces) {
		if (p.start <= index && index <= p.end) {
			*out = p;
			return true;
		}
	}
	return false;
}
