/*
 * Maple tree nodes: the 256-byte layouts of the node types, the encoding of
 * node references, parent words and root words, and the small helpers the
 * tree's readers and writers share. Tools that inspect a tree (the tests'
 * validators) use them too.
 */
#pragma once

#include <norva/maple_tree.h>
#include <norva/rcupdate.h>

enum class maple_type : u8 {
	dense = 0,      /* leaf: 63 slots, no pivots (recognised, never built) */
	leaf_range = 1, /* leaf: 31 pivots, 32 slots */
	range = 2,      /* internal: 31 pivots, 32 slots */
	arange = 3,     /* internal allocation range: 20 pivots, 21 slots, 21 gaps */
	copy = 4,       /* the rebuild's working record, never in a tree */
};

inline constexpr u8 maple_type_slots[] = {63, 32, 32, 21, 3};
inline constexpr u8 maple_type_pivots[] = {0, 31, 31, 20, 3};
/* Below this end offset a non-root node is rebalanced. */
inline constexpr u8 maple_type_min_data[] = {31, 14, 14, 9, 1};

#define MAPLE_NODE_SIZE 256
#define MAPLE_NODE_MASK (~(uintptr_t)(MAPLE_NODE_SIZE - 1))
/* Offset of a state that has no slot (empty tree, single root entry). */
#define MAPLE_NO_OFFSET 63
/* The deepest tree the walk records can describe (the height field allows 31). */
#define MAPLE_HEIGHT_MAX 31

static constexpr unsigned maple_slots(maple_type t)
{
	return maple_type_slots[(unsigned)t];
}
static constexpr unsigned maple_pivot_count(maple_type t)
{
	return maple_type_pivots[(unsigned)t];
}
static constexpr unsigned maple_min_data(maple_type t)
{
	return maple_type_min_data[(unsigned)t];
}
/* Leaves are the types whose bits 1-3 are zero. */
static constexpr bool maple_is_leaf(maple_type t)
{
	return ((unsigned)t & 0xe) == 0;
}

/* End offset and largest-gap offset of a node that is not full. */
struct maple_metadata {
	u8 end;
	u8 gap;
};

struct maple_dense_node {
	unsigned long parent;
	void *slot[63];
};

struct maple_range_node {
	unsigned long parent;
	unsigned long pivot[31];
	void *slot[32]; /* the last slot's place holds the metadata when not full */
};

struct maple_arange_node {
	unsigned long parent;
	unsigned long pivot[20];
	void *slot[21];
	unsigned long gap[21];
	maple_metadata meta;
};

/* A replaced node on its way to being freed (its parent word points at itself). */
struct maple_dead_node {
	unsigned long parent;
	rcu_callback rcu;
	maple_type type;
};

struct alignas(MAPLE_NODE_SIZE) maple_node {
	union {
		unsigned long parent;
		maple_dense_node dense;
		maple_range_node mr;
		maple_arange_node ma;
		maple_dead_node dead;
	};
};

static_assert(sizeof(maple_node) == MAPLE_NODE_SIZE);
static_assert(sizeof(maple_dense_node) == MAPLE_NODE_SIZE);
static_assert(sizeof(maple_range_node) == MAPLE_NODE_SIZE);
static_assert(sizeof(maple_arange_node) == MAPLE_NODE_SIZE);
static_assert(__builtin_offsetof(maple_range_node, pivot) == 4);
static_assert(__builtin_offsetof(maple_range_node, slot) == 128);
static_assert(__builtin_offsetof(maple_arange_node, pivot) == 4);
static_assert(__builtin_offsetof(maple_arange_node, slot) == 84);
static_assert(__builtin_offsetof(maple_arange_node, gap) == 168);
static_assert(__builtin_offsetof(maple_arange_node, meta) == 252);
static_assert(__builtin_offsetof(maple_dead_node, rcu) == 4);

/*
 * Reads of node memory by lock-free readers. A benchmark that counts the
 * cache lines a lookup touches defines MAPLE_TRACE_READ to see each one.
 */
#ifdef MAPLE_TRACE_READ
#define maple_read(x)       (MAPLE_TRACE_READ(&(x), sizeof(x)), load_once(x))
#define maple_read_pivot(x) (MAPLE_TRACE_READ(&(x), sizeof(x)), (x))
#else
#define maple_read(x)       load_once(x)
/* A pivot is one aligned word that a writer changes with one store: a plain read will do. */
#define maple_read_pivot(x) (x)
#endif

/* Node references: address | type·8 | 4 (the root word adds bit 1). */
static inline maple_node *maple_ref_node(const void *ref)
{
	return (maple_node *)((uintptr_t)ref & MAPLE_NODE_MASK);
}

static inline maple_type maple_ref_type(const void *ref)
{
	return (maple_type)(((uintptr_t)ref >> 3) & 0xf);
}

static inline void *maple_ref_make(const maple_node *node, maple_type type)
{
	return (void *)((uintptr_t)node | ((uintptr_t)type << 3) | 4);
}

/* A root word names a node when its low bits are 10 and it lies above 4096. */
static inline bool maple_root_is_node(const void *root)
{
	uintptr_t v = (uintptr_t)root;
	return (v & 3) == 2 && v > 4096;
}

static inline void *maple_root_word(const void *ref)
{
	return (void *)((uintptr_t)ref | 2);
}

static inline void *maple_root_ref(const void *root)
{
	return (void *)((uintptr_t)root & ~(uintptr_t)2);
}

/* Parent words. */
static inline unsigned long maple_parent_word(const maple_node *parent, unsigned slot)
{
	return (uintptr_t)parent | ((unsigned long)slot << 3) | 6;
}

static inline unsigned long maple_root_parent(const maple_tree *mt)
{
	return (uintptr_t)mt | 1;
}

static inline bool maple_parent_is_root(unsigned long parent)
{
	return parent & 1;
}

static inline maple_node *maple_parent_node(unsigned long parent)
{
	return (maple_node *)(parent & MAPLE_NODE_MASK);
}

static inline unsigned maple_parent_slot(unsigned long parent)
{
	if (parent & 2)
		return (parent >> 3) & 0x1f;
	return (parent >> 2) & 0x3f;
}

/* A node whose parent word points at itself has been replaced. */
static inline bool maple_dead(const maple_node *node)
{
	return (maple_read(node->parent) & MAPLE_NODE_MASK) == (uintptr_t)node;
}

static inline void maple_mark_dead(maple_node *node)
{
	store_once(node->parent, (uintptr_t)node);
}

/* The type of a tree's internal nodes. */
static inline maple_type maple_internal_type(const maple_tree *mt)
{
	return (mt->flags & MAPLE_ALLOC_RANGE) ? maple_type::arange : maple_type::range;
}

static inline unsigned long *maple_node_pivots(maple_node *node, maple_type type)
{
	switch (type) {
	case maple_type::leaf_range:
	case maple_type::range:
		return node->mr.pivot;
	case maple_type::arange:
		return node->ma.pivot;
	default:
		return nullptr;
	}
}

static inline void **maple_node_slots(maple_node *node, maple_type type)
{
	switch (type) {
	case maple_type::dense:
		return node->dense.slot;
	case maple_type::arange:
		return node->ma.slot;
	default:
		return node->mr.slot;
	}
}

static inline maple_metadata *maple_node_meta(maple_node *node, maple_type type)
{
	if (type == maple_type::arange)
		return &node->ma.meta;
	return reinterpret_cast<maple_metadata *>(&node->mr.slot[31]);
}

/*
 * The last used slot: the metadata byte of an allocation-range node;
 * otherwise a nonzero last pivot marks a full node (its end is the pivot
 * count, less one when that pivot is the node's maximum), else the
 * metadata byte.
 */
static inline unsigned maple_node_end(maple_node *node, maple_type type, unsigned long max)
{
	switch (type) {
	case maple_type::dense:
		return maple_slots(type) - 1;
	case maple_type::arange:
		return maple_read(node->ma.meta.end);
	default: {
		unsigned long lastp = maple_read(node->mr.pivot[30]);
		if (lastp)
			return lastp == max ? 30 : 31;
		return maple_read(maple_node_meta(node, type)->end);
	}
	}
}

/* The upper bound of slot `offset` of a node whose maximum is max. */
static inline unsigned long maple_slot_max(const unsigned long *pivots, maple_type type,
					   unsigned offset, unsigned long max)
{
	return offset < maple_pivot_count(type) ? maple_read(pivots[offset]) : max;
}

/* The lower bound of slot `offset` of a node whose minimum is min. */
static inline unsigned long maple_slot_min(const unsigned long *pivots, unsigned offset,
					   unsigned long min)
{
	return offset ? maple_read(pivots[offset - 1]) + 1 : min;
}

/* Number of indices in [a, b], the whole index space counted as all ones. */
static inline unsigned long maple_range_size(unsigned long a, unsigned long b)
{
	unsigned long n = b - a;
	return n == ULONG_MAX ? n : n + 1;
}
