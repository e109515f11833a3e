/*
 * The radix-tree interface over the xarray's records, its ID-tree mode
 * (tag 0 marks free slots, a slot whose free tag is clear is allocated even
 * when it holds nothing), the shared "radix_tree_node" cache with the RCU
 * deferred node free, and the per-CPU preload pool that lets an insertion
 * under a lock draw nodes allocated before the lock was taken.
 */
#include <norva/bug.h>
#include <norva/cpuhotplug.h>
#include <norva/err.h>
#include <norva/kernel.h>
#include <norva/radix-tree.h>
#include <norva/slab.h>
#include <norva/string.h>

extern "C" {
kmem_cache *radix_tree_node_cachep;
}

namespace
{

// Used only in ID trees, where it reads "this slot, or something below it, is free"; in other
// trees tag 0 is an ordinary tag.
#define IDR_FREE 0u

/* The preload pool of the one CPU. */
constinit radix_tree_preload_pool preload_pool = {0, nullptr};

/* Hard-interrupt or softirq context (the count's softirq and hard-irq fields). */
inline bool in_interrupt_context()
{
	return preempt_count() & (0xff00 | 0xf0000 | 0x100000);
}

inline bool is_id_tree(const xarray *root)
{
	return root->xa_flags & RADIX_ROOT_ID_TREE;
}

inline gfp_mask root_gfp(const xarray *root)
{
	return root->xa_flags & RADIX_ROOT_GFP_MASK;
}

inline bool root_tag_get(const xarray *root, unsigned tag)
{
	return root->xa_flags & RADIX_ROOT_TAG(tag);
}

inline void root_tag_set(xarray *root, unsigned tag)
{
	root->xa_flags |= RADIX_ROOT_TAG(tag);
}

inline void root_tag_clear(xarray *root, unsigned tag)
{
	root->xa_flags &= ~RADIX_ROOT_TAG(tag);
}

inline void root_tag_clear_all(xarray *root)
{
	root->xa_flags &= ~XA_FLAGS_MARK_MASK;
}

inline bool tag_get(const radix_tree_node *node, unsigned tag, unsigned offset)
{
	return xa_node_get_mark(node, offset, tag);
}

// The highest index below the node, counted from its own first one: 15 at shift 0, 255 at shift 4.
inline unsigned long node_maxindex(const radix_tree_node *node)
{
	return xa_node_span(node) - 1;
}

// A top at shift 4 covers (16 << 4) - 1 = 255. From shift 28 on the result is all ones, because 16
// << 28 is 2^32 and does not fit a 32-bit long.
inline unsigned long shift_maxindex(unsigned shift)
{
	return shift >= 28 ? ~0UL : (static_cast<unsigned long>(XA_CHUNK_SIZE) << shift) - 1;
}

inline unsigned slot_offset(const radix_tree_node *node, void **slot)
{
	return unsigned(slot - const_cast<radix_tree_node *>(node)->slots);
}

/* The first slot at or after offset whose tag is set, or 16. */
inline unsigned next_tagged(const radix_tree_node *node, unsigned tag, unsigned offset)
{
	// Callers pass offset + 1, which may be 16. With bits 4 and 7 set and offset 5, the shifted
	// word is binary 100, its lowest set bit is 2, and the result is 7.
	if (offset >= XA_CHUNK_SIZE)
		return XA_CHUNK_SIZE;
	unsigned long bits = node->marks[tag] >> offset;
	return bits ? offset + unsigned(__builtin_ctzl(bits)) : XA_CHUNK_SIZE;
}

/* The head: its entry and the level a walk starts at (the top's shift plus 4, or 0). */
unsigned load_root(const xarray *root, void **entry, unsigned long *maxindex)
{
	void *head = rcu_dereference_raw(root->xa_head);
	*entry = head;
	if (xa_is_node(head)) {
		*maxindex = node_maxindex(xa_to_node(head));
		return xa_to_node(head)->shift + XA_CHUNK_SHIFT;
	}
	*maxindex = 0;
	// An empty tree and a lone entry at the head look alike here: only index 0 is covered and
	// there is no level to walk.
	return 0;
}

unsigned descend(const radix_tree_node *parent, void **entry, unsigned long index)
{
	// Each level uses four bits of the index: 0x2a3 at shift 4 gives offset 0xa.
	unsigned offset = (index >> parent->shift) & XA_CHUNK_MASK;
	*entry = rcu_dereference_raw(parent->slots[offset]);
	return offset;
}

// Sets the bookkeeping fields only. Slots and marks are taken as zero, so whoever returns a node
// to the cache must have cleared them.
radix_tree_node *node_new(xarray *root, gfp_mask gfp, radix_tree_node *parent, unsigned shift,
			  unsigned offset, unsigned count, unsigned nr_values)
{
	void *mem;

	// The pool is guarded by disabled preemption alone, so only a non-blocking request outside
	// interrupts may draw from it, and only after the cache itself has failed.
	if (!gfpflags_allow_blocking(gfp) && !in_interrupt_context()) {
		mem = kmem_cache_alloc_noprof(radix_tree_node_cachep, gfp | __GFP_NOWARN);
		if (!mem && preload_pool.nr) {
			mem = preload_pool.nodes;
			// Pool nodes are chained through their parent field, which is overwritten with the
			// real parent below.
			preload_pool.nodes = preload_pool.nodes->parent;
			preload_pool.nr--;
		}
	} else {
		mem = kmem_cache_alloc_noprof(radix_tree_node_cachep, gfp);
	}
	if (!mem)
		return nullptr;
	// xa_mk_node keeps its type mark in the low address bits, so these must be clear in a node's
	// address.
	BUG_ON(xa_is_internal(mem));
	radix_tree_node *node = static_cast<radix_tree_node *>(mem);
	node->shift = u8(shift);
	node->offset = u8(offset);
	node->count = u8(count);
	node->nr_values = u8(nr_values);
	node->parent = parent;
	node->array = root;
	return node;
}

void node_free(radix_tree_node *node)
{
	// Readers without the lock may still be inside the node, so it goes back to the cache only
	// after a grace period.
	node->array = XA_RCU_FREE;
	call_rcu(&node->rcu_head, xarray_node_rcu_free);
}

/* Tag set at a slot, walking up until an ancestor already has it, then the root tag. */
void node_tag_set(xarray *root, radix_tree_node *node, unsigned tag, unsigned offset)
{
	while (node) {
		// A slot's tag is set whenever anything below it has the tag, so once one level already
		// had it, the levels above have it too.
		if (xa_node_set_mark(node, offset, tag))
			return;
		offset = node->offset;
		node = node->parent;
	}
	root_tag_set(root, tag);
}

void node_tag_clear(xarray *root, radix_tree_node *node, unsigned tag, unsigned offset)
{
	while (node) {
		if (!xa_node_clear_mark(node, offset, tag))
			return;
		// Another slot here still carries the tag, so the parent's bit must stay. The root tag
		// goes only when the top node has no such slot left.
		if (xa_node_any_mark(node, tag))
			return;
		offset = node->offset;
		node = node->parent;
	}
	root_tag_clear(root, tag);
}

bool node_tag_get(const xarray *root, const radix_tree_node *node, unsigned tag, unsigned offset)
{
	if (node)
		return tag_get(node, tag, offset);
	// With no node the entry sits in the head, and the root tag stands for the tag of that one
	// slot.
	return root_tag_get(root, tag);
}

/* Grows the top until it covers index; returns the level a walk then starts at. */
int extend(xarray *root, gfp_mask gfp, unsigned long index, unsigned shift)
{
	// For a lone entry and index 300, shifts 0 and 4 cover only 15 and 255, shift 8 covers 4095.
	// Three nodes are stacked, at shifts 0, 4 and 8, and the returned level is 12.
	unsigned maxshift = shift;
	while (index > shift_maxindex(maxshift))
		maxshift += XA_CHUNK_SHIFT;

	void *entry = rcu_dereference_raw(root->xa_head);
	// An empty tree has nothing to keep, so no nodes are built here and the caller creates the
	// path from the top. In an ID tree a null head with the free tag clear means ID 0 is taken,
	// and that must be carried into a node.
	if (!entry && (!is_id_tree(root) || root_tag_get(root, IDR_FREE)))
		return int(maxshift + XA_CHUNK_SHIFT);

	do {
		radix_tree_node *node = node_new(root, gfp, nullptr, shift, 0, 1, 0);
		// Each finished node has already become the head, so a failure part way leaves a taller
		// but consistent tree.
		if (!node)
			return -ENOMEM;
		if (is_id_tree(root)) {
			// All 16 slots of a new ID node start free. If the root tag was clear, the old tree
			// was full: slot 0 loses its mark, and the root regains the tag for the 15 new free
			// slots.
			node->marks[IDR_FREE] = (1UL << XA_CHUNK_SIZE) - 1;
			if (!root_tag_get(root, IDR_FREE)) {
				xa_node_clear_mark(node, 0, IDR_FREE);
				root_tag_set(root, IDR_FREE);
			}
		} else {
			// The old tree now hangs below slot 0, so that slot takes over the tags the root had.
			for (unsigned tag = 0; tag < RADIX_TREE_MAX_TAGS; tag++)
				if (root_tag_get(root, tag))
					xa_node_set_mark(node, 0, tag);
		}
		BUG_ON(shift > 32);
		if (xa_is_node(entry)) {
			xa_to_node(entry)->offset = 0;
			rcu_assign_pointer(xa_to_node(entry)->parent, node);
		} else if (xa_is_value(entry)) {
			node->nr_values = 1;
		}
		// The slot, marks and counters are filled in before the node is published as the head,
		// since readers may enter it at once.
		node->slots[0] = entry;
		entry = xa_mk_node(node);
		rcu_assign_pointer(root->xa_head, entry);
		shift += XA_CHUNK_SHIFT;
	} while (shift <= maxshift);
	return int(maxshift + XA_CHUNK_SHIFT);
}

/* Moves a lone entry in slot 0 of the top node up into the head. */
bool shrink(xarray *root)
{
	bool shrunk = false;

	for (;;) {
		void *head = rcu_dereference_raw(root->xa_head);
		if (!xa_is_node(head))
			break;
		radix_tree_node *node = xa_to_node(head);
		if (node->count != 1)
			break;
		// The one counted entry may sit in another slot; then the node is still needed to give its
		// index.
		void *child = node->slots[0];
		if (!child)
			break;
		// The head can hold a non-node entry for index 0 only, so an entry stored above the leaf
		// level cannot move there.
		if (!xa_is_node(child) && node->shift)
			break;
		/* An ID tree keeps its leaf: a user pointer could look like a node at the head. */
		if (!node->shift && is_id_tree(root))
			break;
		if (xa_is_node(child))
			xa_to_node(child)->parent = nullptr;
		rcu_assign_pointer(root->xa_head, child);
		// The root tag must now describe what was slot 0: if that was fully allocated, no free ID
		// is left below the new head.
		if (is_id_tree(root) && !tag_get(node, IDR_FREE, 0))
			root_tag_clear(root, IDR_FREE);
		node->count = 0;
		// A reader may still stand in the detached leaf. The retry entry is internal, so
		// gang_lookup does not report it and looks at the chunk again. A child node needs no such
		// mark, as the way through it stays valid.
		if (!xa_is_node(child))
			node->slots[0] = XA_RETRY_ENTRY;
		WARN_ON_ONCE(!list_empty(&node->private_list));
		node_free(node);
		shrunk = true;
	}
	return shrunk;
}

/* Frees empty nodes from node upwards, then shrinks the top; true when one was freed. */
bool delete_node(xarray *root, radix_tree_node *node)
{
	bool deleted = false;

	do {
		if (node->count) {
			// Only the top can be shrunk; an inner node that still has entries ends the walk.
			if (xa_mk_node(node) == rcu_dereference_raw(root->xa_head))
				deleted |= shrink(root);
			return deleted;
		}
		radix_tree_node *parent = node->parent;
		if (parent) {
			parent->slots[node->offset] = nullptr;
			// The parent loses a child and may now be empty itself, so the loop goes on with it.
			parent->count--;
		} else {
			// With no entries left, no tag may remain. An ID tree keeps its root flags, since an
			// empty one is entirely free.
			if (!is_id_tree(root))
				root_tag_clear_all(root);
			RCU_INIT_POINTER(root->xa_head, nullptr);
		}
		WARN_ON_ONCE(!list_empty(&node->private_list));
		node_free(node);
		deleted = true;
		node = parent;
	} while (node);
	return deleted;
}

void replace_slot(void **slot, void *item, radix_tree_node *node, int count, int values)
{
	if (node && (count || values)) {
		node->count = u8(node->count + count);
		node->nr_values = u8(node->nr_values + values);
	}
	rcu_assign_pointer(*slot, item);
}

/* In an ID tree an allocated slot counts as occupied whatever it holds. */
int count_change(const xarray *root, radix_tree_node *node, void **slot, void *item, void *old)
{
	if (is_id_tree(root)) {
		unsigned offset = node ? slot_offset(node, slot) : 0;
		// A slot already allocated was counted then, so changing its pointer counts 0. A new ID
		// therefore needs radix_tree_slot_replace before radix_tree_iter_untag: while the tag is
		// set, a null slot counts 1, even if null is stored.
		if (!node_tag_get(root, node, IDR_FREE, offset))
			return 0;
		if (!old)
			return 1;
	}
	return int(item != nullptr) - int(old != nullptr);
}

void replace(xarray *root, radix_tree_node *node, void **slot, void *item)
{
	void *old = rcu_dereference_raw(*slot);
	int values = int(xa_is_value(item)) - int(xa_is_value(old));
	int count = count_change(root, node, slot, item, old);

	// Without its node the counters cannot be adjusted, so a change that needs them is reported
	// unless the slot is the head.
	WARN_ON_ONCE(!node && slot != &root->xa_head && (count || values));
	replace_slot(slot, item, node, count, values);
	// Storing null may have emptied the node; delete_node returns at once when it still has
	// entries below the top.
	if (node)
		delete_node(root, node);
}

/* Builds the path to index; on failure the nodes it left empty are removed again. */
int create(xarray *root, unsigned long index, radix_tree_node **nodep, void ***slotp)
{
	radix_tree_node *node = nullptr;
	void **slot = &root->xa_head;
	unsigned long maxindex;
	unsigned offset = 0;
	gfp_mask gfp = root_gfp(root);
	void *child;
	unsigned shift = load_root(root, &child, &maxindex);

	if (index > maxindex) {
		int level = extend(root, gfp, index, shift);
		if (level < 0)
			return level;
		shift = unsigned(level);
		child = rcu_dereference_raw(root->xa_head);
	}
	// Index 300 with a top at shift 8 goes through offsets 1, 2 and 12 (256 + 2*16 + 12). Missing
	// nodes are created on the way, and each counts as one entry of its parent.
	while (shift > 0) {
		shift -= XA_CHUNK_SHIFT;
		if (!child) {
			radix_tree_node *fresh = node_new(root, gfp, node, shift, offset, 0, 0);
			if (!fresh) {
				if (node)
					delete_node(root, node);
				else if (xa_is_node(xa_head_locked(root)))
					shrink(root);
				return -ENOMEM;
			}
			child = xa_mk_node(fresh);
			rcu_assign_pointer(*slot, child);
			if (node)
				node->count++;
		} else if (!xa_is_node(child)) {
			// An entry above the leaf level already covers this index; its slot is returned as it
			// is.
			break;
		}
		node = xa_to_node(child);
		offset = descend(node, &child, index);
		slot = &node->slots[offset];
	}
	*nodep = node;
	*slotp = slot;
	return 0;
}

void set_iter_tags(radix_tree_cursor *iter, const radix_tree_node *node, unsigned offset,
		   unsigned tag)
{
	if (!node) {
		iter->tags = 1;
		return;
	}
	// Shifted so that bit 0 stands for the slot the cursor is at and higher bits for the slots
	// after it.
	iter->tags = node->marks[tag] >> offset;
}

void free_all_nodes(xarray *root)
{
	// The head is left as it is; the caller must reset it. The entries themselves are not freed.
	void *head = xa_head_locked(root);
	if (!xa_is_node(head))
		return;
	xa_subtree_walk(
	    xa_to_node(head), [](xarray_node *, unsigned, void *) {},
	    [](xarray_node *node) {
		    WARN_ON_ONCE(!list_empty(&node->private_list));
		    node_free(node);
	    });
}

int preload_fill(gfp_mask gfp, unsigned nr)
{
	// A pooled node may end up in any tree, so it is not charged to the task that happened to fill
	// the pool.
	gfp &= ~__GFP_ACCOUNT;
	// Returns 0 with preemption disabled, so that the nodes stay for the caller's insertion; the
	// caller enables it again afterwards. On -ENOMEM preemption is enabled.
	preempt_disable();
	while (preload_pool.nr < nr) {
		preempt_enable();
		void *mem = kmem_cache_alloc_noprof(radix_tree_node_cachep, gfp);
		if (!mem)
			return -ENOMEM;
		preempt_disable();
		// The allocation ran with preemption enabled, so another task may have filled the pool
		// meanwhile; a surplus node goes back to the cache.
		if (preload_pool.nr < nr) {
			radix_tree_node *node = static_cast<radix_tree_node *>(mem);
			node->parent = preload_pool.nodes;
			preload_pool.nodes = node;
			preload_pool.nr++;
		} else {
			kmem_cache_free(radix_tree_node_cachep, mem);
		}
	}
	return 0;
}

/* Items from consecutive chunks; an internal entry makes the chunk be looked at again. */
unsigned gang_lookup(const xarray *root, void **results, unsigned long first_index,
		     unsigned max_items, unsigned flags)
{
	radix_tree_cursor iter;
	unsigned found = 0;

	if (!max_items)
		return 0;
	// results must have room for max_items. found rises only for a real entry, so nulls and
	// internal entries are overwritten by the next one.
	for (void **slot = radix_tree_iter_init(&iter, first_index);
	     slot || (slot = radix_tree_iter_advance(root, &iter, flags));
	     slot = radix_tree_next_slot(slot, &iter, flags)) {
		results[found] = rcu_dereference_raw(*slot);
		if (!results[found])
			continue;
		if (xa_is_internal(results[found])) {
			slot = radix_tree_iter_retry(&iter);
			continue;
		}
		if (++found == max_items)
			break;
	}
	return found;
}

} // namespace

extern "C" {

// The cache's constructor runs when an object is first set up, not at every allocation, so nodes
// must be returned in this cleared state.
void radix_tree_node_init(void *mem)
{
	radix_tree_node *node = static_cast<radix_tree_node *>(mem);
	KLIBC(memset)(node, 0, sizeof(*node));
	INIT_LIST_HEAD(&node->private_list);
}

void xarray_node_rcu_free(rcu_callback *head)
{
	xarray_node *node = record_of(head, xarray_node, rcu_head);
	// Clearing waits for the grace period, because until then readers may still follow these
	// slots. It restores the state node_new relies on.
	KLIBC(memset)(node->slots, 0, sizeof(node->slots));
	KLIBC(memset)(node->marks, 0, sizeof(node->marks));
	INIT_LIST_HEAD(&node->private_list);
	kmem_cache_free(radix_tree_node_cachep, node);
}

int radix_tree_pool_drain(unsigned cpu)
{
	(void)cpu;
	while (preload_pool.nr) {
		radix_tree_node *node = preload_pool.nodes;
		preload_pool.nodes = node->parent;
		// The chain link is removed so that the node goes back as the constructor left it.
		node->parent = nullptr;
		kmem_cache_free(radix_tree_node_cachep, node);
		preload_pool.nr--;
	}
	return 0;
}

const radix_tree_preload_pool *radix_tree_this_pool(void)
{
	return &preload_pool;
}

void radix_tree_boot_init(void)
{
	cache_create_args args = {};
	args.ctor = radix_tree_node_init;
	// Must run before the first node is allocated. The panic flag means a failed creation does not
	// return, so the cache needs no check.
	radix_tree_node_cachep = __kmem_cache_create_args(
	    "radix_tree_node", sizeof(radix_tree_node), &args, SLABF_PANIC | SLABF_RECLAIMABLE);
	int ret = __cpuhp_setup_state(CPUHP_RADIX_DEAD, "lib/radix:dead", false, nullptr,
				      radix_tree_pool_drain, false);
	WARN_ON(ret < 0);
}

int radix_tree_preload(gfp_mask gfp)
{
	WARN_ON_ONCE(!gfpflags_allow_blocking(gfp));
	return preload_fill(gfp, RADIX_TREE_PRELOAD_SIZE);
}

int radix_tree_preload_if_sleeping(gfp_mask gfp)
{
	if (gfpflags_allow_blocking(gfp))
		return preload_fill(gfp, RADIX_TREE_PRELOAD_SIZE);
	// A caller that cannot sleep gets no preloaded nodes, only the same preemption state as after
	// a fill, so it ends its section in the same way.
	preempt_disable();
	return 0;
}

void idr_preload(gfp_mask gfp)
{
	// There is no error to return: a failed fill left preemption enabled, so it is disabled here
	// and the caller can enable it in either case.
	if (preload_fill(gfp, RADIX_TREE_PRELOAD_SIZE))
		preempt_disable();
}

int radix_tree_insert(xarray *root, unsigned long index, void *item)
{
	radix_tree_node *node;
	void **slot;

	BUG_ON(xa_is_internal(item));
	int error = create(root, index, &node, &slot);
	if (error)
		return error;
	// An occupied slot means the whole path existed before, so create added no nodes and nothing
	// has to be undone.
	if (*slot)
		return -EEXIST;
	rcu_assign_pointer(*slot, item);
	if (node) {
		unsigned offset = slot_offset(node, slot);
		node->count++;
		if (xa_is_value(item))
			node->nr_values++;
		// A slot that was empty must not carry tags; one left set would make the new item appear
		// tagged.
		for (unsigned tag = 0; tag < RADIX_TREE_MAX_TAGS; tag++)
			BUG_ON(tag_get(node, tag, offset));
	} else {
		BUG_ON(root->xa_flags & XA_FLAGS_MARK_MASK);
	}
	return 0;
}

void *__radix_tree_lookup(const xarray *root, unsigned long index, radix_tree_node **nodep,
			  void ***slotp)
{
	radix_tree_node *parent;
	void **slot;
	void *node;
	unsigned long maxindex;

restart:
	parent = nullptr;
	slot = const_cast<void **>(&root->xa_head);
	load_root(root, &node, &maxindex);
	// The output pointers are not written on this path, so callers that need them must preset them
	// to null.
	if (index > maxindex)
		return nullptr;
	while (xa_is_internal(node)) {
		if (node == XA_RETRY_ENTRY)
			goto restart;
		parent = xa_to_node(node);
		unsigned offset = descend(parent, &node, index);
		slot = parent->slots + offset;
		if (!parent->shift)
			break;
	}
	if (nodep)
		*nodep = parent;
	if (slotp)
		*slotp = slot;
	return node;
}

void *radix_tree_lookup(const xarray *root, unsigned long index)
{
	return __radix_tree_lookup(root, index, nullptr, nullptr);
}

void *radix_tree_remove_item(xarray *root, unsigned long index, void *item)
{
	radix_tree_node *node = nullptr;
	void **slot = nullptr;
	void *entry = __radix_tree_lookup(root, index, &node, &slot);

	if (!slot)
		return nullptr;
	unsigned offset = node ? slot_offset(node, slot) : 0;
	// In an ID tree a null entry may be an allocated ID, which can be removed; only a null slot
	// with its free tag set is really absent.
	if (!entry && (!is_id_tree(root) || node_tag_get(root, node, IDR_FREE, offset)))
		return nullptr;
	if (item && entry != item)
		return nullptr;

	// Tags are fixed first, while the node is still linked to its parents; delete_node may free it
	// afterwards.
	if (is_id_tree(root)) {
		node_tag_set(root, node, IDR_FREE, offset);
	} else {
		for (unsigned tag = 0; tag < RADIX_TREE_MAX_TAGS; tag++)
			node_tag_clear(root, node, tag, offset);
	}
	replace_slot(slot, nullptr, node, -1, xa_is_value(entry) ? -1 : 0);
	if (node)
		delete_node(root, node);
	return entry;
}

void *radix_tree_delete(xarray *root, unsigned long index)
{
	return radix_tree_remove_item(root, index, nullptr);
}

void *radix_tree_tag_set(xarray *root, unsigned long index, unsigned tag)
{
	void *entry;
	unsigned long maxindex;

	load_root(root, &entry, &maxindex);
	BUG_ON(index > maxindex);
	while (xa_is_node(entry)) {
		radix_tree_node *parent = xa_to_node(entry);
		unsigned offset = descend(parent, &entry, index);
		// The index must hold an entry. Tagging each slot on the way down gives every level above
		// the entry its tag, as node_tag_clear and the tagged walk expect.
		BUG_ON(!entry);
		xa_node_set_mark(parent, offset, tag);
	}
	root_tag_set(root, tag);
	return entry;
}

void *radix_tree_tag_clear(xarray *root, unsigned long index, unsigned tag)
{
	radix_tree_node *parent = nullptr;
	unsigned long maxindex;
	unsigned offset = 0;
	void *entry;

	load_root(root, &entry, &maxindex);
	if (index > maxindex)
		return nullptr;
	while (xa_is_node(entry)) {
		parent = xa_to_node(entry);
		offset = descend(parent, &entry, index);
	}
	// An absent entry has no tag to clear. For a lone entry parent stays null, and only the root
	// tag changes.
	if (entry)
		node_tag_clear(root, parent, tag, offset);
	return entry;
}

int radix_tree_tag_test(const xarray *root, unsigned long index, unsigned tag)
{
	unsigned long maxindex;
	void *entry;

	if (!root_tag_get(root, tag))
		return 0;
	load_root(root, &entry, &maxindex);
	if (index > maxindex)
		return 0;
	while (xa_is_internal(entry)) {
		if (entry == XA_RETRY_ENTRY)
			break;
		radix_tree_node *parent = xa_to_node(entry);
		unsigned offset = descend(parent, &entry, index);
		// A clear bit at any level rules out the tag below it, so the walk can stop early.
		if (!tag_get(parent, tag, offset))
			return 0;
		if (!parent->shift)
			break;
	}
	return 1;
}

bool radix_tree_tagged(const xarray *root, unsigned tag)
{
	return root_tag_get(root, tag);
}

void **radix_tree_iter_advance(const xarray *root, radix_tree_cursor *iter, unsigned flags)
{
	unsigned tag = flags & RADIX_TREE_ITER_TAG_MASK;
	bool tagged = flags & RADIX_TREE_ITER_TAGGED;
	unsigned long index, maxindex;
	radix_tree_node *node;
	unsigned offset;
	void *child;

	if (tagged && !root_tag_get(root, tag))
		return nullptr;
	index = iter->next_index;
	// next_index wrapped to 0 after the last chunk. A fresh cursor starting at 0 has index 0 too
	// and is let through.
	if (!index && iter->index)
		return nullptr;

restart:
	load_root(root, &child, &maxindex);
	if (index > maxindex || !child)
		return nullptr;
	if (!xa_is_node(child)) {
		/* A single entry at the head: a one-slot chunk at index 0. */
		iter->index = index;
		iter->next_index = maxindex + 1;
		iter->tags = 1;
		iter->node = nullptr;
		return const_cast<void **>(&root->xa_head);
	}

	do {
		node = xa_to_node(child);
		offset = descend(node, &child, index);
		if (tagged ? !tag_get(node, tag, offset) : !child) {
			if (flags & RADIX_TREE_ITER_CONTIG)
				return nullptr;
			if (tagged) {
				// The current slot is useless, so the walk jumps to the next one that can hold a
				// match.
				offset = next_tagged(node, tag, offset + 1);
			} else {
				while (++offset < XA_CHUNK_SIZE)
					if (node->slots[offset])
						break;
			}
			// With a node at shift 4, index 0x123 and the next used slot 5, this gives 0x100 +
			// 0x50 = 0x150. If no slot is left, offset 16 gives 0x200, and the walk restarts from
			// the head.
			index &= ~node_maxindex(node);
			index += static_cast<unsigned long>(offset) << node->shift;
			/* Past the end of the space. */
			if (!index)
				return nullptr;
			if (offset == XA_CHUNK_SIZE)
				goto restart;
			child = rcu_dereference_raw(node->slots[offset]);
		}
		if (!child)
			goto restart;
		if (child == XA_RETRY_ENTRY)
			break;
	} while (node->shift && xa_is_node(child));

	// For index 300 in a leaf, 288 | 12 gives 300, and the next chunk starts at 303 + 1 = 304.
	iter->index = (index & ~node_maxindex(node)) | offset;
	iter->next_index = (index | node_maxindex(node)) + 1;
	iter->node = node;
	if (tagged)
		set_iter_tags(iter, node, offset, tag);
	return node->slots + offset;
}

unsigned radix_tree_gang_lookup(const xarray *root, void **results, unsigned long first_index,
				unsigned max_items)
{
	return gang_lookup(root, results, first_index, max_items, 0);
}

unsigned radix_tree_gang_lookup_tag(const xarray *root, void **results, unsigned long first_index,
				    unsigned max_items, unsigned tag)
{
	// The tag number shares the flags word with the option bits; radix_tree_iter_advance masks it
	// out again.
	return gang_lookup(root, results, first_index, max_items, RADIX_TREE_ITER_TAGGED | tag);
}

void radix_tree_slot_replace(xarray *root, const radix_tree_cursor *iter, void **slot, void *item)
{
	replace(root, iter->node, slot, item);
}

void radix_tree_iter_untag(xarray *root, const radix_tree_cursor *iter, unsigned tag)
{
	node_tag_clear(root, iter->node, tag, iter->index & XA_CHUNK_MASK);
}

void **idr_find_free_slot(xarray *root, radix_tree_cursor *iter, gfp_mask gfp, unsigned long max)
{
	radix_tree_node *node;
	void **slot;
	unsigned long maxindex;
	// 64 bits wide, so that stepping past the last 32-bit index gives a value above max instead of
	// wrapping to 0.
	u64 start = iter->next_index;
	unsigned shift, offset;
	void *child;

grow:
	node = nullptr;
	slot = &root->xa_head;
	offset = 0;
	shift = load_root(root, &child, &maxindex);
	// A clear root tag means every ID up to maxindex is taken, so the search starts behind them: a
	// full single leaf moves start to 16.
	if (!root_tag_get(root, IDR_FREE))
		start = ::max(start, u64(maxindex) + 1);
	if (start > max)
		return error_ptr<void *>(-ENOSPC);
	if (start > maxindex) {
		int level = extend(root, gfp, static_cast<unsigned long>(start), shift);
		if (level < 0)
			return error_ptr<void *>(level);
		shift = unsigned(level);
		child = rcu_dereference_raw(root->xa_head);
	}

	while (shift) {
		shift -= XA_CHUNK_SHIFT;
		if (!child) {
			radix_tree_node *fresh = node_new(root, gfp, node, shift, offset, 0, 0);
			if (!fresh) {
				// Removes the nodes this call created and left empty; delete_node stops at the
				// first one in use.
				if (node)
					delete_node(root, node);
				return error_ptr<void *>(-ENOMEM);
			}
			// A new node has all 16 IDs or subtrees free, so its marks must say so before it is
			// linked.
			fresh->marks[IDR_FREE] = (1UL << XA_CHUNK_SIZE) - 1;
			child = xa_mk_node(fresh);
			rcu_assign_pointer(*slot, child);
			if (node)
				node->count++;
		} else if (!xa_is_node(child)) {
			break;
		}
		node = xa_to_node(child);
		offset = descend(node, &child, static_cast<unsigned long>(start));
		if (!tag_get(node, IDR_FREE, offset)) {
			/* Next free slot of this node, else of the ancestors after it. */
			u64 base = start & ~u64(node_maxindex(node));
			offset = next_tagged(node, IDR_FREE, offset + 1);
			// With start 5, the rest of its leaf taken and slot 2 of the parent at shift 4 free,
			// base is 0 and start becomes 2 << 4 = 32.
			while (offset == XA_CHUNK_SIZE) {
				radix_tree_node *parent = node->parent;
				if (!parent) {
					start = base + (u64(XA_CHUNK_SIZE) << node->shift);
					if (start > max)
						return error_ptr<void *>(-ENOSPC);
					// No free slot follows anywhere under the top, so the tree must grow to cover
					// the new start.
					goto grow;
				}
				base &= ~u64(node_maxindex(parent));
				offset = next_tagged(parent, IDR_FREE, node->offset + 1u);
				node = parent;
			}
			start = base + (u64(offset) << node->shift);
			if (start > max)
				return error_ptr<void *>(-ENOSPC);
			// The walk may have climbed, so it resumes downwards from the level of the node it now
			// stands at.
			shift = node->shift;
			child = rcu_dereference_raw(node->slots[offset]);
		}
		slot = &node->slots[offset];
	}

	// The slot is only found, not reserved: it stays marked free until the caller clears its tag.
	// For ID 32 in a leaf next_index is 48, or 41 when max is 40.
	iter->index = static_cast<unsigned long>(start);
	if (node)
		iter->next_index = 1 + min(max, iter->index | node_maxindex(node));
	else
		iter->next_index = 1;
	iter->node = node;
	set_iter_tags(iter, node, offset, IDR_FREE);
	return slot;
}

void radix_tree_free_nodes(xarray *root)
{
	free_all_nodes(root);
	RCU_INIT_POINTER(root->xa_head, nullptr);
	// An empty ID tree must have the free tag at its root, or ID 0 would count as allocated.
	root_tag_set(root, IDR_FREE);
}

} /* extern "C" */
