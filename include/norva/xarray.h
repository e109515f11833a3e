/*
 * The xarray: a sparse array of pointers indexed by an unsigned long, kept
 * as a radix tree of 16-slot nodes. Readers need only the RCU read lock;
 * one writer at a time holds the array's lock. Entries can carry three mark
 * bits aggregated up the tree, span an aligned run of slots (multi-index
 * entries) and be small integers stored in place (value entries). Mark 0 can
 * instead record free slots for ID allocation.
 *
 * Entry encoding (one word):
 *   ...00 (non-zero)      a pointer stored by the user
 *   ...1                  a value entry: v stored as 2v + 1
 *   ...10, above 4096     a child node, plus 2
 *   ...10, below 62       a sibling: 4n + 2, slot n of the same node holds the entry
 *   1026                  retry: the reader met a dying node and restarts
 *   1030                  zero: a reserved slot that reads as empty
 *   ...10, >= 4*(-4095)+2 an error, errno * 4 + 2
 *
 * The page cache, the ID allocators and the radix-tree interface rely on
 * this layout exactly.
 */
#pragma once

#include <norva/compiler.h>
#include <norva/errno.h>
#include <norva/gfp.h>
#include <norva/list.h>
#include <norva/rcupdate.h>
#include <norva/spinlock.h>
#include <norva/types.h>

#define XA_CHUNK_SHIFT 4
#define XA_CHUNK_SIZE  16
#define XA_CHUNK_MASK  15
#define XA_MAX_MARKS   3

/* A mark number (0..2), or XA_PRESENT where a search filter is expected. */
typedef unsigned xa_mark_t;
#define XA_MARK_0    0u
#define XA_MARK_1    1u
#define XA_MARK_2    2u
#define XA_MARK_MAX  XA_MARK_2
#define XA_PRESENT   8u
#define XA_FREE_MARK XA_MARK_0

/* Array flags. */
#define XA_FLAGS_LOCK_IRQ      0x1u
#define XA_FLAGS_LOCK_BH       0x2u
#define XA_FLAGS_LOCK_MASK     0x3u
#define XA_FLAGS_TRACK_FREE    0x4u
#define XA_FLAGS_ZERO_BUSY     0x8u
#define XA_FLAGS_ALLOC_WRAPPED 0x10u
#define XA_FLAGS_ACCOUNT       0x20u
#define XA_FLAGS_MARK(mark)    (1u << (24 + (mark)))
#define XA_FLAGS_MARK_MASK     (7u << 24)
/* ID allocation from 0, and from 1 (index 0 counts as busy). */
#define XA_FLAGS_ALLOC  (XA_FLAGS_TRACK_FREE | XA_FLAGS_MARK(XA_FREE_MARK))
#define XA_FLAGS_ALLOC1 (XA_FLAGS_TRACK_FREE | XA_FLAGS_ZERO_BUSY)

struct xarray {
	[[no_unique_address]] spinlock xa_lock;
	u32 xa_flags;
	void *xa_head GUARDED_BY(xa_lock);
};
static_assert(sizeof(xarray) == 8);
static_assert(__builtin_offsetof(xarray, xa_flags) == 0);
static_assert(__builtin_offsetof(xarray, xa_head) == 4);

#define XARRAY_INIT(name, flags)                                       \
	{                                                              \
		.xa_lock = {}, .xa_flags = (flags), .xa_head = nullptr \
	}
#define DEFINE_XARRAY_FLAGS(name, flags) xarray name = XARRAY_INIT(name, flags)
#define DEFINE_XARRAY(name)              DEFINE_XARRAY_FLAGS(name, 0)
#define DEFINE_XARRAY_ALLOC(name)        DEFINE_XARRAY_FLAGS(name, XA_FLAGS_ALLOC)
#define DEFINE_XARRAY_ALLOC1(name)       DEFINE_XARRAY_FLAGS(name, XA_FLAGS_ALLOC1)

/* Before the array is shared: nobody else can see it yet. */
static inline void xa_init_flags(xarray *xa, u32 flags) NO_THREAD_SAFETY_ANALYSIS
{
	spin_lock_init(&xa->xa_lock);
	xa->xa_flags = flags;
	xa->xa_head = nullptr;
}

/*
 * The head as its writer reads it: the caller holds the array's lock, or for
 * a radix tree the user's own lock that guards the tree in its place.
 */
static inline void *xa_head_locked(const xarray *xa) NO_THREAD_SAFETY_ANALYSIS
{
	return rcu_dereference_protected(xa->xa_head, true);
}

static inline void xa_init(xarray *xa)
{
	xa_init_flags(xa, 0);
}

/* The node record, shared with the radix-tree interface (96 bytes). */
struct xarray_node {
	u8 shift;     /* 0 for the leaf level, 4 more for each level up */
	u8 offset;    /* slot of this node in its parent */
	u8 count;     /* non-empty slots */
	u8 nr_values; /* slots holding (or covered by) value entries */
	xarray_node *parent;
	xarray *array; /* XA_RCU_FREE once queued for freeing */
	union {
		list_head private_list; /* the page cache lists shadow nodes here */
		rcu_callback rcu_head;
	};
	void *slots[XA_CHUNK_SIZE];
	unsigned long marks[XA_MAX_MARKS];
};
static_assert(sizeof(xarray_node) == 96);
static_assert(__builtin_offsetof(xarray_node, parent) == 4);
static_assert(__builtin_offsetof(xarray_node, array) == 8);
static_assert(__builtin_offsetof(xarray_node, private_list) == 12);
static_assert(__builtin_offsetof(xarray_node, slots) == 20);
static_assert(__builtin_offsetof(xarray_node, marks) == 84);

#define XA_RCU_FREE ((xarray *)1)

/* Entries. */
static inline void *xa_mk_value(unsigned long v)
{
	return reinterpret_cast<void *>((v << 1) | 1);
}
static inline unsigned long xa_to_value(const void *entry)
{
	return reinterpret_cast<uintptr_t>(entry) >> 1;
}
static inline bool xa_is_value(const void *entry)
{
	return reinterpret_cast<uintptr_t>(entry) & 1;
}
static inline void *xa_mk_internal(long v)
{
	return reinterpret_cast<void *>((static_cast<unsigned long>(v) << 2) | 2);
}
static inline unsigned long xa_to_internal(const void *entry)
{
	return reinterpret_cast<uintptr_t>(entry) >> 2;
}
static inline bool xa_is_internal(const void *entry)
{
	return (reinterpret_cast<uintptr_t>(entry) & 3) == 2;
}

#define XA_RETRY_ENTRY xa_mk_internal(256)
#define XA_ZERO_ENTRY  xa_mk_internal(257)

static inline bool xa_is_retry(const void *entry)
{
	return entry == XA_RETRY_ENTRY;
}
static inline bool xa_is_zero(const void *entry)
{
	return entry == XA_ZERO_ENTRY;
}
static inline bool xa_is_err(const void *entry)
{
	return unlikely(xa_is_internal(entry) &&
			reinterpret_cast<uintptr_t>(entry) >=
			    reinterpret_cast<uintptr_t>(xa_mk_internal(-MAX_ERRNO)));
}
/* The error an entry holds, or 0. */
[[nodiscard]] static inline int xa_err(const void *entry)
{
	if (xa_is_err(entry))
		return int(reinterpret_cast<intptr_t>(entry) >> 2);
	return 0;
}
static inline bool xa_is_node(const void *entry)
{
	return xa_is_internal(entry) && reinterpret_cast<uintptr_t>(entry) > 4096;
}
static inline void *xa_mk_node(const xarray_node *node)
{
	return reinterpret_cast<void *>(reinterpret_cast<uintptr_t>(node) | 2);
}
static inline xarray_node *xa_to_node(const void *entry)
{
	return reinterpret_cast<xarray_node *>(reinterpret_cast<uintptr_t>(entry) - 2);
}
static inline void *xa_mk_sibling(unsigned offset)
{
	return xa_mk_internal(long(offset));
}
static inline unsigned xa_to_sibling(const void *entry)
{
	return unsigned(xa_to_internal(entry));
}
static inline bool xa_is_sibling(const void *entry)
{
	return xa_is_internal(entry) &&
	       reinterpret_cast<uintptr_t>(entry) <
		   reinterpret_cast<uintptr_t>(xa_mk_sibling(XA_CHUNK_SIZE - 1));
}
/* Internal entries up to the retry entry may never be stored by a user. */
static inline bool xa_is_advanced(const void *entry)
{
	return xa_is_internal(entry) &&
	       reinterpret_cast<uintptr_t>(entry) <= reinterpret_cast<uintptr_t>(XA_RETRY_ENTRY);
}

static inline bool xa_track_free(const xarray *xa)
{
	return xa->xa_flags & XA_FLAGS_TRACK_FREE;
}
static inline bool xa_zero_busy(const xarray *xa)
{
	return xa->xa_flags & XA_FLAGS_ZERO_BUSY;
}
/* Whether the mark is set on any entry (the aggregate in the flags). */
static inline bool xa_marked(const xarray *xa, xa_mark_t mark)
{
	return xa->xa_flags & XA_FLAGS_MARK(mark);
}
static inline bool xa_empty(const xarray *xa)
{
	return load_once(xa->xa_head) == nullptr;
}

/* Node slot and mark access. */
static inline void *xa_node_slot(const xarray_node *node, unsigned offset)
{
	return rcu_dereference(node->slots[offset]);
}
static inline bool xa_node_get_mark(const xarray_node *node, unsigned offset, xa_mark_t mark)
{
	return (node->marks[mark] >> offset) & 1;
}
/* Set and clear return whether the bit was set before. */
static inline bool xa_node_set_mark(xarray_node *node, unsigned offset, xa_mark_t mark)
{
	bool was = xa_node_get_mark(node, offset, mark);
	node->marks[mark] |= 1UL << offset;
	return was;
}
static inline bool xa_node_clear_mark(xarray_node *node, unsigned offset, xa_mark_t mark)
{
	bool was = xa_node_get_mark(node, offset, mark);
	node->marks[mark] &= ~(1UL << offset);
	return was;
}
static inline bool xa_node_any_mark(const xarray_node *node, xa_mark_t mark)
{
	return node->marks[mark] != 0;
}
/* The first index a node covers past its last one (0 when that wraps). */
static inline unsigned long xa_node_span(const xarray_node *node)
{
	return static_cast<unsigned long>(XA_CHUNK_SIZE) << node->shift;
}

/*
 * Walks a subtree depth first: slot(node, offset, entry) for every slot
 * before its child is entered (it may rewrite the slot), then done(node)
 * once a node's slots are all visited, children before their parents. The
 * node must not be used by slot or done after done returned for it.
 */
template <typename Slot, typename Done>
static inline void xa_subtree_walk(xarray_node *top, Slot slot, Done done)
{
	xarray_node *node = top;
	unsigned offset = 0;

	for (;;) {
		if (offset < XA_CHUNK_SIZE) {
			void *entry = node->slots[offset];
			slot(node, offset, entry);
			if (node->shift && xa_is_node(entry)) {
				node = xa_to_node(entry);
				offset = 0;
			} else {
				offset++;
			}
			continue;
		}
		xarray_node *parent = node->parent;
		unsigned up = node->offset;
		bool last = node == top;
		done(node);
		if (last)
			return;
		node = parent;
		offset = up + 1;
	}
}

/* The largest index an entry at the head can serve. */
static inline unsigned long xa_head_max_index(const void *entry)
{
	if (!xa_is_node(entry))
		return 0;
	return xa_node_span(xa_to_node(entry)) - 1;
}

/* ID allocation limits (inclusive). */
struct xa_limit {
	u32 min;
	u32 max;
};
#define XA_LIMIT(lo, hi) (xa_limit{(lo), (hi)})
#define xa_limit_32b     XA_LIMIT(0, 0xffffffffu)
#define xa_limit_31b     XA_LIMIT(0, 0x7fffffffu)
#define xa_limit_16b     XA_LIMIT(0, 0xffffu)

struct list_lru;
typedef void (*xa_update_node_t)(xarray_node *node);

/*
 * The walk state of the advanced interface. `node` is a node, nullptr for
 * the head, or one of the special values below; an error is errno * 4 + 2.
 */
struct xarray_cursor {
	xarray *xa;
	unsigned long index;
	u8 shift;  /* level of the entry operated on */
	u8 sibs;   /* extra slots of a multi-index entry */
	u8 offset; /* slot in the current node */
	u8 walk;   /* private: a walk over overlapping entries is under way */
	xarray_node *node;
	xarray_node *alloc; /* preallocated nodes, chained through their parent */
	xa_update_node_t update;
	list_lru *lru;
};
static_assert(sizeof(xarray_cursor) == 28);

#define XAS_BOUNDS  ((xarray_node *)1)
#define XAS_RESTART ((xarray_node *)3)

#define XA_CURSOR(name, array, idx)                \
	xarray_cursor name = {.xa = (array),       \
			      .index = (idx),      \
			      .shift = 0,          \
			      .sibs = 0,           \
			      .offset = 0,         \
			      .walk = 0,           \
			      .node = XAS_RESTART, \
			      .alloc = nullptr,    \
			      .update = nullptr,   \
			      .lru = nullptr}

/* A cursor for an entry of 2^order indices (order below 32). */
#define XA_CURSOR_ORDER(name, array, idx, order)                                  \
	xarray_cursor name = {.xa = (array),                                      \
			      .index = ((idx) >> (order)) << (order),             \
			      .shift = u8((order) - ((order) % XA_CHUNK_SHIFT)),  \
			      .sibs = u8((1u << ((order) % XA_CHUNK_SHIFT)) - 1), \
			      .offset = 0,                                        \
			      .walk = 0,                                          \
			      .node = XAS_RESTART,                                \
			      .alloc = nullptr,                                   \
			      .update = nullptr,                                  \
			      .lru = nullptr}

[[nodiscard]] static inline int xas_error(const xarray_cursor *xas)
{
	return xa_err(xas->node);
}
static inline void xas_set_err(xarray_cursor *xas, long err)
{
	xas->node = reinterpret_cast<xarray_node *>(xa_mk_internal(err));
}
/* Special values and errors have one of the two low bits set; nodes and the head do not. */
static inline bool xas_invalid(const xarray_cursor *xas)
{
	return reinterpret_cast<uintptr_t>(xas->node) & 3;
}
static inline bool xas_valid(const xarray_cursor *xas)
{
	return !xas_invalid(xas);
}
static inline bool xas_is_node(const xarray_cursor *xas)
{
	return xas_valid(xas) && xas->node;
}
static inline void xas_reset(xarray_cursor *xas)
{
	xas->node = XAS_RESTART;
}
static inline void xas_set(xarray_cursor *xas, unsigned long index)
{
	xas->index = index;
	xas->node = XAS_RESTART;
}
static inline void xas_set_order(xarray_cursor *xas, unsigned long index, unsigned order)
{
	xas->index = (index >> order) << order;
	xas->shift = u8(order - (order % XA_CHUNK_SHIFT));
	xas->sibs = u8((1u << (order % XA_CHUNK_SHIFT)) - 1);
	xas->node = XAS_RESTART;
}
static inline void xas_set_update(xarray_cursor *xas, xa_update_node_t update)
{
	xas->update = update;
}
static inline void xas_set_lru(xarray_cursor *xas, list_lru *lru)
{
	xas->lru = lru;
}
/*
 * Handles the two entries a walk must not return: a zero entry is skipped
 * (true, the walk goes on), a retry entry restarts the walk (true).
 */
static inline bool xas_retry(xarray_cursor *xas, const void *entry)
{
	if (xa_is_zero(entry))
		return true;
	if (!xa_is_retry(entry))
		return false;
	xas_reset(xas);
	return true;
}

/* The lock, in its three kinds. */
#define xa_lock(xa)                     spin_lock(&(xa)->xa_lock)
#define xa_unlock(xa)                   spin_unlock(&(xa)->xa_lock)
#define xa_lock_irq(xa)                 spin_lock_irq(&(xa)->xa_lock)
#define xa_unlock_irq(xa)               spin_unlock_irq(&(xa)->xa_lock)
#define xa_lock_bh(xa)                  spin_lock_bh(&(xa)->xa_lock)
#define xa_unlock_bh(xa)                spin_unlock_bh(&(xa)->xa_lock)
#define xa_lock_irqsave(xa, flags)      spin_lock_irqsave(&(xa)->xa_lock, flags)
#define xa_unlock_irqrestore(xa, flags) spin_unlock_irqrestore(&(xa)->xa_lock, flags)
#define xas_lock(xas)                   xa_lock((xas)->xa)
#define xas_unlock(xas)                 xa_unlock((xas)->xa)
#define xas_lock_irq(xas)               xa_lock_irq((xas)->xa)
#define xas_unlock_irq(xas)             xa_unlock_irq((xas)->xa)
#define xas_lock_irqsave(xas, flags)    xa_lock_irqsave((xas)->xa, flags)
#define xas_unlock_irqrestore(xas, f)   xa_unlock_irqrestore((xas)->xa, f)

struct kmem_cache;

extern "C" {
/* The node cache both interfaces allocate from ("radix_tree_node", made at start-up). */
extern kmem_cache *radix_tree_node_cachep;

/* Normal interface: takes and drops the lock or the RCU read lock itself. */
void *xa_load(xarray *xa, unsigned long index);
[[nodiscard]] void *xa_store(xarray *xa, unsigned long index, void *entry, gfp_mask gfp);
void *xa_erase(xarray *xa, unsigned long index);
[[nodiscard]] void *xa_store_range(xarray *xa, unsigned long first, unsigned long last, void *entry,
				   gfp_mask gfp);
void *xa_find(xarray *xa, unsigned long *index, unsigned long max, xa_mark_t filter);
void *xa_find_after(xarray *xa, unsigned long *index, unsigned long max, xa_mark_t filter);
bool xa_get_mark(xarray *xa, unsigned long index, xa_mark_t mark);
void xa_set_mark(xarray *xa, unsigned long index, xa_mark_t mark);
void xa_clear_mark(xarray *xa, unsigned long index, xa_mark_t mark);
void xa_destroy(xarray *xa);
unsigned xa_entry_order_at(xarray *xa, unsigned long index);

/* Locked interface: the caller holds the lock. */
[[nodiscard]] void *__xa_store(xarray *xa, unsigned long index, void *entry, gfp_mask gfp);
void *__xa_erase(xarray *xa, unsigned long index);
[[nodiscard]] int __xa_insert(xarray *xa, unsigned long index, void *entry, gfp_mask gfp);
[[nodiscard]] void *__xa_cmpxchg(xarray *xa, unsigned long index, void *old, void *entry,
				 gfp_mask gfp);
[[nodiscard]] int __xa_alloc(xarray *xa, u32 *id, void *entry, xa_limit limit, gfp_mask gfp);
[[nodiscard]] int __xa_alloc_cyclic(xarray *xa, u32 *id, void *entry, xa_limit limit, u32 *next,
				    gfp_mask gfp);
void xa_set_mark_locked(xarray *xa, unsigned long index, xa_mark_t mark);
void __xa_clear_mark(xarray *xa, unsigned long index, xa_mark_t mark);

/* Advanced interface on a cursor; failures set the cursor's node to an error. */
void *xas_load(xarray_cursor *xas);
void *xas_store_entry(xarray_cursor *xas, void *entry);
void *xas_find(xarray_cursor *xas, unsigned long max);
void *xas_find_marked(xarray_cursor *xas, unsigned long max, xa_mark_t mark);
void *xas_find_occupied(xarray_cursor *xas);
bool xas_get_mark(const xarray_cursor *xas, xa_mark_t mark);
void xas_set_mark(const xarray_cursor *xas, xa_mark_t mark);
void xas_clear_mark(const xarray_cursor *xas, xa_mark_t mark);
void xas_reset_marks(const xarray_cursor *xas);
void xas_pause(xarray_cursor *xas);
void *xas_step_back(xarray_cursor *xas);
void *__xas_step_forward(xarray_cursor *xas);
unsigned xas_entry_order(const xarray_cursor *xas);
bool xas_retry_alloc(xarray_cursor *xas, gfp_mask gfp);
bool xas_retry_alloc_unlocked(xarray_cursor *xas, gfp_mask gfp);
void xas_free_spare(xarray_cursor *xas);
unsigned xas_split_step_order(unsigned order);
void xas_split_prepare(xarray_cursor *xas, void *entry, unsigned order, gfp_mask gfp);
void xas_split_once(xarray_cursor *xas, void *entry, unsigned order);
void xa_node_delete(xarray_node *node, xa_update_node_t update);

/* Returns a node to the cache after a grace period has passed (also the radix tree's). */
void xarray_node_rcu_free(rcu_callback *head);
}

/* Moves to the next index and returns its entry; cheap inside a leaf node. */
static inline void *xas_step_forward(xarray_cursor *xas)
{
	xarray_node *node = xas->node;
	if (unlikely(!xas_is_node(xas) || node->shift || xas->offset == XA_CHUNK_MASK ||
		     xas->offset != (xas->index & XA_CHUNK_MASK)))
		return __xas_step_forward(xas);
	void *entry = xa_node_slot(node, xas->offset + 1u);
	if (unlikely(xa_is_sibling(entry)))
		return __xas_step_forward(xas);
	xas->index++;
	xas->offset++;
	return entry;
}

/* Convenience forms of the normal interface. */
static inline void *xa_cmpxchg(xarray *xa, unsigned long index, void *old, void *entry,
			       gfp_mask gfp)
{
	xa_lock(xa);
	void *curr = __xa_cmpxchg(xa, index, old, entry, gfp);
	xa_unlock(xa);
	return curr;
}

[[nodiscard]] static inline int xa_insert(xarray *xa, unsigned long index, void *entry,
					  gfp_mask gfp)
{
	xa_lock(xa);
	int err = __xa_insert(xa, index, entry, gfp);
	xa_unlock(xa);
	return err;
}

[[nodiscard]] static inline int xa_alloc(xarray *xa, u32 *id, void *entry, xa_limit limit,
					 gfp_mask gfp)
{
	xa_lock(xa);
	int err = __xa_alloc(xa, id, entry, limit, gfp);
	xa_unlock(xa);
	return err;
}

[[nodiscard]] static inline int xa_alloc_cyclic(xarray *xa, u32 *id, void *entry, xa_limit limit,
						u32 *next, gfp_mask gfp)
{
	xa_lock(xa);
	int err = __xa_alloc_cyclic(xa, id, entry, limit, next, gfp);
	xa_unlock(xa);
	return err;
}

/* Reserves an index: it reads as empty but is not handed out by allocation. */
[[nodiscard]] static inline int xa_reserve(xarray *xa, unsigned long index, gfp_mask gfp)
{
	return xa_err(xa_cmpxchg(xa, index, nullptr, XA_ZERO_ENTRY, gfp));
}

static inline void xa_release(xarray *xa, unsigned long index)
{
	(void)xa_cmpxchg(xa, index, XA_ZERO_ENTRY, nullptr, 0);
}

/* Every present entry from *index up to max, in index order. */
#define xa_for_each_range(xa, idx, entry, start, last)                          \
	for (idx = (start), entry = xa_find(xa, &idx, last, XA_PRESENT); entry; \
	     entry = xa_find_after(xa, &idx, last, XA_PRESENT))
#define xa_for_each(xa, idx, entry) xa_for_each_range(xa, idx, entry, 0, ~0UL)
#define xa_for_each_marked(xa, idx, entry, filter)                    \
	for (idx = 0, entry = xa_find(xa, &idx, ~0UL, filter); entry; \
	     entry = xa_find_after(xa, &idx, ~0UL, filter))

/* Advanced walks (caller holds the lock or the RCU read lock). */
#define xas_for_each(xas, entry, max) \
	for (entry = xas_find(xas, max); entry; entry = xas_find(xas, max))
#define xas_for_each_marked(xas, entry, max, mark)           \
	for (entry = xas_find_marked(xas, max, mark); entry; \
	     entry = xas_find_marked(xas, max, mark))
#define xas_for_each_occupied(xas, entry) while ((entry = xas_find_occupied(xas)))
