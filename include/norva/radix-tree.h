/*
 * The older radix-tree interface: an index-to-pointer map with three tags
 * per entry, over the xarray's root record, node record and entry encoding.
 * A root is an xarray whose flag word holds the allocation flags for its
 * nodes in the low bits, the ID-tree bit (0x4: tag 0 then marks free slots)
 * and the root tags in bits 24-26. The ID allocator (idr) uses its ID-tree
 * mode; the interrupt domains' reverse maps its plain one.
 *
 * This file also owns the "radix_tree_node" cache that both interfaces
 * allocate from and the per-CPU preload pool.
 */
#pragma once

#include <norva/xarray.h>

using radix_tree_node = xarray_node;

#define RADIX_TREE_MAX_TAGS 3
#define RADIX_ROOT_ID_TREE  XA_FLAGS_TRACK_FREE
#define RADIX_ROOT_TAG(tag) XA_FLAGS_MARK(tag)
/* The allocation flags a root keeps for its nodes. */
#define RADIX_ROOT_GFP_MASK (0x00ffffffu & ~RADIX_ROOT_ID_TREE)
/* The most nodes one insertion can need: two per level of a 32-bit index, less one. */
#define RADIX_TREE_PRELOAD_SIZE 15

#define RADIX_TREE_INIT(name, gfp) XARRAY_INIT(name, (gfp)&RADIX_ROOT_GFP_MASK)

static inline void radix_tree_root_init(xarray *root, gfp_mask gfp)
{
	xa_init_flags(root, gfp & RADIX_ROOT_GFP_MASK);
}

static inline bool radix_tree_empty(const xarray *root)
{
	return load_once(root->xa_head) == nullptr;
}

/* The state of a chunked walk: the slots of one leaf node at a time. */
struct radix_tree_cursor {
	unsigned long index;
	unsigned long next_index;
	unsigned long tags; /* tagged walks: bit 0 is the slot at index */
	radix_tree_node *node;
};

/* Flags of radix_tree_iter_advance. */
#define RADIX_TREE_ITER_TAG_MASK 0x0fu
#define RADIX_TREE_ITER_TAGGED   0x10u
#define RADIX_TREE_ITER_CONTIG   0x20u

/* Preload pool of this CPU (one CPU here). */
struct radix_tree_preload_pool {
	unsigned nr;
	radix_tree_node *nodes; /* chained through their parent field */
};

extern "C" {
[[nodiscard]] int radix_tree_insert(xarray *root, unsigned long index, void *item);
void *radix_tree_lookup(const xarray *root, unsigned long index);
/* The lookup with its node and slot (null slot: beyond the tree). */
void *__radix_tree_lookup(const xarray *root, unsigned long index, radix_tree_node **nodep,
			  void ***slotp);
void *radix_tree_delete(xarray *root, unsigned long index);
void *radix_tree_remove_item(xarray *root, unsigned long index, void *item);
void *radix_tree_tag_set(xarray *root, unsigned long index, unsigned tag);
void *radix_tree_tag_clear(xarray *root, unsigned long index, unsigned tag);
int radix_tree_tag_test(const xarray *root, unsigned long index, unsigned tag);
bool radix_tree_tagged(const xarray *root, unsigned tag);
unsigned radix_tree_gang_lookup(const xarray *root, void **results, unsigned long first_index,
				unsigned max_items);
unsigned radix_tree_gang_lookup_tag(const xarray *root, void **results, unsigned long first_index,
				    unsigned max_items, unsigned tag);
void **radix_tree_iter_advance(const xarray *root, radix_tree_cursor *iter, unsigned flags);
void radix_tree_slot_replace(xarray *root, const radix_tree_cursor *iter, void **slot, void *item);
void radix_tree_iter_untag(xarray *root, const radix_tree_cursor *iter, unsigned tag);

/* Preloading: on success these return with preemption disabled. */
[[nodiscard]] int radix_tree_preload(gfp_mask gfp);
[[nodiscard]] int radix_tree_preload_if_sleeping(gfp_mask gfp);
void idr_preload(gfp_mask gfp);

/* ID trees: the first free slot at or after iter->next_index, up to max. */
void **idr_find_free_slot(xarray *root, radix_tree_cursor *iter, gfp_mask gfp, unsigned long max);
/* Frees every node of the tree (after a grace period) and empties it. */
void radix_tree_free_nodes(xarray *root);

/* Start-up: the node cache and the CPU-removal hook. */
void radix_tree_boot_init(void);
/* The processor-removal hook: frees the spare nodes; always 0. */
int radix_tree_pool_drain(unsigned cpu);
void radix_tree_node_init(void *node);
/* The pool of this CPU (for inspection by tests). */
const radix_tree_preload_pool *radix_tree_this_pool(void);
}

static inline void radix_tree_preload_end(void)
{
	preempt_enable();
}

static inline void idr_preload_end(void)
{
	preempt_enable();
}

static inline void **radix_tree_iter_init(radix_tree_cursor *iter, unsigned long start)
{
	iter->index = 0;
	iter->next_index = start;
	iter->tags = 0;
	iter->node = nullptr;
	return nullptr;
}

/* Makes the next advance look at the current index again (after a retry entry). */
static inline void **radix_tree_iter_retry(radix_tree_cursor *iter)
{
	iter->next_index = iter->index;
	iter->tags = 0;
	return nullptr;
}

/* The next slot of the current chunk, or nullptr when the chunk is done. */
static inline void **radix_tree_next_slot(void **slot, radix_tree_cursor *iter, unsigned flags)
{
	if (flags & RADIX_TREE_ITER_TAGGED) {
		iter->tags >>= 1;
		if (!iter->tags)
			return nullptr;
		unsigned step = unsigned(__builtin_ctzl(iter->tags));
		iter->tags >>= step;
		iter->index += step + 1;
		return slot + step + 1;
	}
	/* The chunk ends at next_index, which wraps to 0 for the last node of the space. */
	for (unsigned long left = iter->next_index - iter->index - 1; left; left--) {
		slot++;
		iter->index++;
		if (*slot)
			return slot;
		if (flags & RADIX_TREE_ITER_CONTIG) {
			iter->next_index = 0;
			return nullptr;
		}
	}
	return nullptr;
}

#define radix_tree_for_each_slot(slot, root, iter, start)             \
	for (slot = radix_tree_iter_init(iter, start);                \
	     slot || (slot = radix_tree_iter_advance(root, iter, 0)); \
	     slot = radix_tree_next_slot(slot, iter, 0))

#define radix_tree_for_each_tagged(slot, root, iter, start, tag)                                   \
	for (slot = radix_tree_iter_init(iter, start);                                             \
	     slot || (slot = radix_tree_iter_advance(root, iter, RADIX_TREE_ITER_TAGGED | (tag))); \
	     slot = radix_tree_next_slot(slot, iter, RADIX_TREE_ITER_TAGGED | (tag)))

#define radix_tree_for_each_contig(slot, root, iter, start)                                \
	for (slot = radix_tree_iter_init(iter, start);                                     \
	     slot || (slot = radix_tree_iter_advance(root, iter, RADIX_TREE_ITER_CONTIG)); \
	     slot = radix_tree_next_slot(slot, iter, RADIX_TREE_ITER_CONTIG))
