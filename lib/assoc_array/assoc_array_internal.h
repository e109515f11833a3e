/*
 * Shared between the associative array's reading side, its edit scripts and
 * its collection: the walk to an index, block helpers and frees.
 */
#pragma once

#include <norva/assoc_array.h>

namespace assoc_array_internal
{

enum class walk_end { empty_tree, terminal_node, shortcut_mismatch };

/* Where a walk to an index stopped. */
struct walk_result {
	walk_end end;
	/* The terminal node, its level and the place holding its pointer. */
	assoc_array_node *node;
	int level;
	assoc_array_ptr **link;
	/* The shortcut just above the terminal node, or the mismatching one. */
	assoc_array_shortcut *shortcut;
	int shortcut_level;
	assoc_array_ptr **shortcut_link;
	/* The first differing bit level of a shortcut mismatch. */
	int diff_level;
};

walk_result walk_to_index(assoc_array *array, const assoc_array_key_ops *ops,
			  const void *index_key);

/* The 4-bit slot a 32-bit key chunk selects at a level. */
static inline unsigned int chunk_slot(u32 chunk, int level)
{
	return (chunk >> (level % ASSOC_ARRAY_CHUNK_BITS)) & ASSOC_ARRAY_FAN_MASK;
}

/* Number of key words a shortcut from start to skip_to holds. */
static inline int shortcut_words(int start, int skip_to)
{
	return (skip_to - 1) / ASSOC_ARRAY_CHUNK_BITS - start / ASSOC_ARRAY_CHUNK_BITS + 1;
}

/* The nearest node above a block with this back pointer, skipping a shortcut. */
assoc_array_node *parent_node(assoc_array_ptr *back_pointer);
/* The place that holds the pointer to a block with this back pointer and slot. */
assoc_array_ptr **link_place(assoc_array *array, assoc_array_ptr *back_pointer, u8 slot);

void free_block(assoc_array_ptr *block);
/* Frees a branch's blocks, and its leaves through ops when given. */
void free_branch(assoc_array_ptr *branch, const assoc_array_key_ops *ops);

} // namespace assoc_array_internal
