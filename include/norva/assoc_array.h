/*
 * The associative array: a radix tree over an index key of any length, 4 bits
 * per level and 16 slots per node, that readers walk under RCU while one
 * writer (holding the user's lock) changes it. The array stores opaque leaf
 * pointers and owns them: a replaced, deleted, cleared or collected leaf is
 * handed to the free-leaf operation once no reader can still see it.
 *
 * Every change is prepared as an edit script that allocates all it needs;
 * committing only stores pointers, so a change fails only before it is
 * visible. Runs of levels that every leaf below shares are skipped by
 * shortcuts, which hold the shared key bits.
 */
#pragma once

#include <norva/rcupdate.h>
#include <norva/types.h>

/* Key operations supplied by the user. A key chunk is 32 bits of the key. */
struct assoc_array_key_ops {
	/* The chunk of the search index holding bit `level`. */
	u32 (*index_key_chunk)(const void *index_key, int level);
	/* The chunk of a stored leaf's key holding bit `level`. */
	u32 (*leaf_key_chunk)(const void *leaf, int level);
	/* True when the leaf's key equals the search index. */
	bool (*leaf_matches)(const void *leaf, const void *index_key);
	/* The first bit level at which the two keys differ; negative on error. */
	int (*first_difference)(const void *leaf, const void *index_key);
	void (*free_leaf)(void *leaf);
};

/* A tagged pointer: a leaf (bit 0 clear), a node or a shortcut (bit 0 set). */
struct assoc_array_ptr;

#define ASSOC_ARRAY_FAN_OUT    16
#define ASSOC_ARRAY_FAN_MASK   (ASSOC_ARRAY_FAN_OUT - 1)
#define ASSOC_ARRAY_LEVEL_BITS 4
#define ASSOC_ARRAY_CHUNK_BITS 32

#define ASSOC_ARRAY_PTR_META     1ul
#define ASSOC_ARRAY_PTR_SHORTCUT 2ul
#define ASSOC_ARRAY_PTR_TAGS     3ul

struct assoc_array_node {
	assoc_array_ptr *back_pointer;
	u8 parent_slot;
	assoc_array_ptr *slots[ASSOC_ARRAY_FAN_OUT];
	unsigned long nr_leaves_on_branch;
};

struct assoc_array_shortcut {
	assoc_array_ptr *back_pointer;
	u8 parent_slot;
	int skip_to_level;
	assoc_array_ptr *next_node;
	/* Key words from the shortcut's start level's word to the skip-to level. */
	u32 index_key[];
};

struct assoc_array {
	assoc_array_ptr *root;
	unsigned long nr_leaves_on_tree;
};

#define ASSOC_ARRAY_SCRIPT_UPDATES (ASSOC_ARRAY_FAN_OUT + 2)
#define ASSOC_ARRAY_SCRIPT_BLOCKS  3

struct assoc_array_edit_script {
	rcu_callback rcu;
	assoc_array *array;
	const assoc_array_key_ops *ops;
	/* The ops of the leaf being inserted or removed. */
	const assoc_array_key_ops *leaf_ops;
	/* The leaf to insert (changeable before the commit). */
	assoc_array_ptr *leaf;
	/* Where the leaf, or null for a cleared slot, is stored. */
	assoc_array_ptr **leaf_place;
	struct {
		assoc_array_ptr **place;
		assoc_array_ptr *to;
	} set[ASSOC_ARRAY_SCRIPT_UPDATES];
	unsigned int nr_set;
	/* A carried-over block's new slot number in its new parent. */
	u8 *slot_place;
	u8 slot_value;
	/* Blocks allocated by the script, to free on a discard. */
	assoc_array_ptr *new_blocks[ASSOC_ARRAY_SCRIPT_BLOCKS];
	/* Blocks replaced by the script, freed after the grace period. */
	assoc_array_ptr *dead_blocks[2];
	/* A whole unlinked branch freed after the grace period. */
	assoc_array_ptr *dead_branch;
	bool dead_branch_leaves;
	/* A replaced or removed leaf, freed after the grace period. */
	void *dead_leaf;
	/* The node whose leaf count changes, and those above it. */
	assoc_array_node *adjust_node;
	int adjust_by;
};

static inline void assoc_array_init(assoc_array *array)
{
	array->root = nullptr;
	array->nr_leaves_on_tree = 0;
}

static inline bool assoc_array_ptr_is_meta(const assoc_array_ptr *p)
{
	return reinterpret_cast<uintptr_t>(p) & ASSOC_ARRAY_PTR_META;
}

static inline bool assoc_array_ptr_is_leaf(const assoc_array_ptr *p)
{
	return !assoc_array_ptr_is_meta(p);
}

static inline bool assoc_array_ptr_is_shortcut(const assoc_array_ptr *p)
{
	return reinterpret_cast<uintptr_t>(p) & ASSOC_ARRAY_PTR_SHORTCUT;
}

static inline bool assoc_array_ptr_is_node(const assoc_array_ptr *p)
{
	return assoc_array_ptr_is_meta(p) && !assoc_array_ptr_is_shortcut(p);
}

static inline void *assoc_array_ptr_to_leaf(const assoc_array_ptr *p)
{
	return reinterpret_cast<void *>(reinterpret_cast<uintptr_t>(p));
}

static inline assoc_array_node *assoc_array_ptr_to_node(const assoc_array_ptr *p)
{
	return reinterpret_cast<assoc_array_node *>(reinterpret_cast<uintptr_t>(p) &
						    ~ASSOC_ARRAY_PTR_TAGS);
}

static inline assoc_array_shortcut *assoc_array_ptr_to_shortcut(const assoc_array_ptr *p)
{
	return reinterpret_cast<assoc_array_shortcut *>(reinterpret_cast<uintptr_t>(p) &
							~ASSOC_ARRAY_PTR_TAGS);
}

static inline assoc_array_ptr *assoc_array_leaf_to_ptr(const void *leaf)
{
	return reinterpret_cast<assoc_array_ptr *>(reinterpret_cast<uintptr_t>(leaf));
}

static inline assoc_array_ptr *assoc_array_node_to_ptr(const assoc_array_node *node)
{
	return reinterpret_cast<assoc_array_ptr *>(reinterpret_cast<uintptr_t>(node) |
						   ASSOC_ARRAY_PTR_META);
}

static inline assoc_array_ptr *assoc_array_shortcut_to_ptr(const assoc_array_shortcut *sc)
{
	return reinterpret_cast<assoc_array_ptr *>(reinterpret_cast<uintptr_t>(sc) |
						   ASSOC_ARRAY_PTR_META | ASSOC_ARRAY_PTR_SHORTCUT);
}

/* Calls iterator on every leaf; the first non-zero result ends the walk. */
[[nodiscard]] int assoc_array_for_each(assoc_array *array,
				       int (*iterator)(const void *leaf, void *data), void *data);
void *assoc_array_lookup(assoc_array *array, const assoc_array_key_ops *ops, const void *index_key);

/*
 * Edit preparation. Each returns a script, or an error pointer; delete and
 * clear return null when there is nothing to change. The leaf being inserted
 * stays the caller's until the commit.
 */
[[nodiscard]] assoc_array_edit_script *assoc_array_prepare_insert(assoc_array *array,
								  const assoc_array_key_ops *ops,
								  const void *index_key,
								  void *leaf);
/* Changes the leaf a prepared insertion stores; a null leaf is refused. */
void assoc_array_insert_set_leaf(assoc_array_edit_script *edit, void *leaf);
[[nodiscard]] assoc_array_edit_script *assoc_array_prepare_delete(assoc_array *array,
								  const assoc_array_key_ops *ops,
								  const void *index_key);
[[nodiscard]] assoc_array_edit_script *assoc_array_prepare_clear(assoc_array *array,
								 const assoc_array_key_ops *ops);
void assoc_array_commit_edit(assoc_array_edit_script *edit);
void assoc_array_discard_edit(assoc_array_edit_script *edit);

/* Frees the tree and every leaf at once; no reader may be walking it. */
void assoc_array_destroy(assoc_array *array, const assoc_array_key_ops *ops);
/* Rebuilds the tree keeping only the leaves for which keep is true. */
[[nodiscard]] int assoc_array_gc(assoc_array *array, const assoc_array_key_ops *ops,
				 bool (*keep)(void *leaf, void *data), void *data);
