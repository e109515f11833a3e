/*
 * The maple tree: a B-tree of 256-byte nodes that maps non-overlapping
 * ranges of unsigned long indices to entries. Readers walk it under the RCU
 * read lock; one writer at a time changes it through a walk state
 * (maple_state). Address spaces keep their memory areas in one, the
 * interrupt core its descriptors.
 *
 * The node layout and the encodings live in <norva/maple_node.h>; this
 * header is what users of the tree need.
 */
#pragma once

#include <norva/compiler.h>
#include <norva/gfp.h>
#include <norva/spinlock.h>
#include <norva/types.h>
#include <limits.h>

struct object_sheaf;
struct maple_node;

/* An encoded node (address | type·8 | 4), 0, or an error errno·4+2. */
struct maple_enode;
typedef maple_enode *maple_node_ref;

/* Tree flags. */
#define MAPLE_ALLOC_RANGE   0x1u /* internal nodes record the largest free gap of each child */
#define MAPLE_USE_RCU       0x2u /* nodes readers may see are never changed in place */
#define MAPLE_HEIGHT_SHIFT  2
#define MAPLE_HEIGHT_MASK   0x7cu /* 0: empty or a single root entry; 1: one leaf */
#define MAPLE_LOCK_IRQ      0x100u
#define MAPLE_LOCK_BH       0x200u
#define MAPLE_LOCK_EXTERN   0x300u /* the user's own lock guards the tree */
#define MAPLE_LOCK_MASK     0x300u
#define MAPLE_ALLOC_WRAPPED 0x800u /* cyclic allocation has wrapped */

struct maple_tree {
	/* Empty on this one-processor system: taking it disables preemption. */
	[[no_unique_address]] spinlock lock;
	u32 flags;
	void *root GUARDED_BY(lock);
};
static_assert(sizeof(maple_tree) == 2 * sizeof(long));

#define MTREE_INIT(name, tree_flags)                               \
	{                                                          \
		.lock = {}, .flags = (tree_flags), .root = nullptr \
	}

/* Before the tree is shared: nobody else can see it yet. */
static inline void mtree_init(maple_tree *mt, u32 flags) NO_THREAD_SAFETY_ANALYSIS
{
	mt->flags = flags;
	mt->root = nullptr;
}

/*
 * The root as the writer reads it: the caller holds the tree's lock, or the
 * user's own lock for a tree with an external lock.
 */
static inline void *maple_root_locked(const maple_tree *mt) NO_THREAD_SAFETY_ANALYSIS
{
	return mt->root;
}

static inline bool mtree_empty(const maple_tree *mt)
{
	return load_once(mt->root) == nullptr;
}

static inline unsigned mtree_height(const maple_tree *mt)
{
	return (mt->flags & MAPLE_HEIGHT_MASK) >> MAPLE_HEIGHT_SHIFT;
}

static inline bool mtree_in_rcu_mode(const maple_tree *mt)
{
	return mt->flags & MAPLE_USE_RCU;
}

/* Switches lock-free readers on or off; the caller holds the writer's lock. */
static inline void mtree_set_rcu_mode(maple_tree *mt, bool on)
{
	if (on)
		mt->flags |= MAPLE_USE_RCU;
	else
		mt->flags &= ~MAPLE_USE_RCU;
}

static inline void mtree_lock(maple_tree *mt) ACQUIRE(mt->lock)
{
	spin_lock(&mt->lock);
}

static inline void mtree_unlock(maple_tree *mt) RELEASE(mt->lock)
{
	spin_unlock(&mt->lock);
}

/*
 * Entries: any pointer or value, except the internal values (low two bits
 * 10) up to 4095, which the tree reserves. The zero entry reads as NULL.
 */
#define MAPLE_RETRY_ENTRY ((void *)1026)
#define MAPLE_ZERO_ENTRY  ((void *)1030)

static inline bool maple_is_internal(const void *entry)
{
	return ((uintptr_t)entry & 3) == 2;
}

enum class maple_walk_status : u8 {
	active = 0,    /* node, offset, min and max describe a position */
	start = 1,     /* must start again from the root */
	root = 2,      /* the root is a single entry (index 0) */
	none = 3,      /* nothing found, or the tree is empty at the position */
	pause = 4,     /* paused: restart after last */
	overflow = 5,  /* walked past the upper limit */
	underflow = 6, /* walked below the lower limit */
	error = 7,     /* node holds errno·4+2 */
};

enum class maple_store_type : u8 {
	invalid = 0,
	new_root = 1,
	store_root = 2,
	exact_fit = 3,
	spanning_store = 4,
	split_store = 5,
	rebalance = 6,
	append = 7,
	node_store = 8,
	slot_store = 9,
};

/* maple_state.flags */
#define MAPLE_STATE_PREALLOC 0x1u /* nodes were preallocated for this store */
/* Status none after a reverse walk ran off the start (clear: a forward walk ran off the end). */
#define MAPLE_STATE_OFF_START 0x2u

struct maple_state {
	maple_tree *tree;
	unsigned long index;
	unsigned long last;
	maple_node_ref node;
	unsigned long min;
	unsigned long max;
	object_sheaf *sheaf;
	maple_node *alloc;
	unsigned long node_request; /* nodes requested for the store in hand */
	maple_walk_status status;
	u8 depth;
	u8 offset;
	u8 flags;
	u8 end;
	maple_store_type store_type;
};

#define MAPLE_STATE(name, mt, first, end_)                      \
	maple_state name = {.tree = (mt),                       \
			    .index = (first),                   \
			    .last = (end_),                     \
			    .node = nullptr,                    \
			    .min = 0,                           \
			    .max = ULONG_MAX,                   \
			    .sheaf = nullptr,                   \
			    .alloc = nullptr,                   \
			    .node_request = 0,                  \
			    .status = maple_walk_status::start, \
			    .depth = 0,                         \
			    .offset = 0,                        \
			    .flags = 0,                         \
			    .end = 0,                           \
			    .store_type = maple_store_type::invalid}

/* Back to the start state: the next operation walks from the root. */
static inline void maple_reset(maple_state *mas)
{
	mas->status = maple_walk_status::start;
	mas->node = nullptr;
}

/* A fresh walk at [index, index]. */
static inline void maple_set(maple_state *mas, unsigned long index)
{
	maple_reset(mas);
	mas->index = mas->last = index;
}

static inline bool maple_is_err(const maple_state *mas)
{
	return mas->status == maple_walk_status::error;
}

/* The error a failed store left in the state, or 0. */
[[nodiscard]] static inline int maple_error(const maple_state *mas)
{
	return maple_is_err(mas) ? (int)((long)mas->node >> 2) : 0;
}

extern "C" {
/* Reading (under the RCU read lock, which each of these holds while it walks). */
void *mtree_load(maple_tree *mt, unsigned long index);
void *mtree_find_from(maple_tree *mt, unsigned long *index, unsigned long max);
void *maple_walk(maple_state *mas);
void *maple_find(maple_state *mas, unsigned long max);
void *maple_next_range(maple_state *mas, unsigned long max);
void *maple_find_rev(maple_state *mas, unsigned long min);
void *maple_prev(maple_state *mas, unsigned long min);
void *maple_prev_range(maple_state *mas, unsigned long min);
void maple_pause(maple_state *mas);
void maple_set_range(maple_state *mas, unsigned long index, unsigned long last);

/* Storing through a state (the caller holds the tree's lock or its own). */
[[nodiscard]] int maple_preallocate(maple_state *mas, void *entry, gfp_mask gfp);
void maple_store_preallocated(maple_state *mas, void *entry);
void *maple_store(maple_state *mas, void *entry);
[[nodiscard]] int maple_store_alloc(maple_state *mas, void *entry, gfp_mask gfp);
bool maple_nomem_retry(maple_state *mas, gfp_mask gfp);
void maple_release_unused(maple_state *mas);
[[nodiscard]] int maple_insert(maple_state *mas, void *entry);
void *maple_erase_here(maple_state *mas);
[[nodiscard]] int maple_find_gap(maple_state *mas, unsigned long min, unsigned long max,
				 unsigned long size);
[[nodiscard]] int maple_find_gap_rev(maple_state *mas, unsigned long min, unsigned long max,
				     unsigned long size);

/* Tree operations (they take the tree's lock themselves). */
[[nodiscard]] int mtree_insert(maple_tree *mt, unsigned long index, void *entry, gfp_mask gfp);
[[nodiscard]] int mtree_add_range(maple_tree *mt, unsigned long first, unsigned long last,
				  void *entry, gfp_mask gfp);
[[nodiscard]] int mtree_put_range(maple_tree *mt, unsigned long index, unsigned long last,
				  void *entry, gfp_mask gfp);
void *mtree_erase(maple_tree *mt, unsigned long index);
[[nodiscard]] int mtree_reserve_range(maple_tree *mt, unsigned long *start, void *entry,
				      unsigned long size, unsigned long min, unsigned long max,
				      gfp_mask gfp);
[[nodiscard]] int mtree_reserve_range_rev(maple_tree *mt, unsigned long *start, void *entry,
					  unsigned long size, unsigned long min, unsigned long max,
					  gfp_mask gfp);
[[nodiscard]] int mtree_reserve_cyclic(maple_tree *mt, unsigned long *start, void *entry,
				       unsigned long min, unsigned long max, unsigned long *next,
				       gfp_mask gfp);
void mtree_destroy_all(maple_tree *mt);
[[nodiscard]] int mtree_dup_all(maple_tree *src, maple_tree *dst, gfp_mask gfp);

/* Creates the "maple_node" cache; start-up calls it before the first tree is used. */
void maple_tree_boot_init(void);
}

/* Every present entry from the state's position up to max. */
#define maple_for_each(mas, entry, max) while (((entry) = maple_find((mas), (max))) != nullptr)
