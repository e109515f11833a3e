/*
 * Virtually contiguous areas: the vmalloc range is handed out from a free
 * tree of address ranges, augmented with the largest free size below each
 * node, so the lowest fitting range is found in logarithmic time. Busy
 * areas sit in a second tree; freed ones are unmapped at once and wait in
 * a lazy tree until a purge flushes their translations and returns them to
 * the free tree, so that many frees share one flush.
 */
#include <norva/bug.h>
#include <norva/err.h>
#include <norva/errno.h>
#include <norva/bits.h>
#include <norva/gfp.h>
#include <norva/jiffies.h>
#include <norva/kernel.h>
#include <norva/llist.h>
#include <norva/mm.h>
#include <norva/mm_debug.h>
#include <norva/mmzone.h>
#include <norva/mutex.h>
#include <norva/notifier.h>
#include <norva/printk.h>
#include <norva/ratelimit.h>
#include <norva/rbtree_augmented.h>
#include <norva/sched.h>
#include <norva/slab.h>
#include <norva/spinlock.h>
#include <norva/string.h>
#include <norva/vmalloc.h>
#include <norva/vmstat.h>
#include <norva/workqueue.h>

#include <asm/current.h>
#include <asm/page.h>
#include <asm/pgtable.h>

#include "internal.h"
#include "vmalloc_internal.h"

namespace
{

unsigned long console_range_start(void)
{
	// Both ends of the range are read on each call and not cached, so the range tests and the
	// searches follow the current value of ppc_ioremap_bot.
	return ppc_vmalloc_start();
}

unsigned long console_range_end(void)
{
	return ppc_ioremap_bot;
}

page *console_pages_alloc(gfp_mask gfp, unsigned order)
{
	page *p = alloc_pages_node_noprof(-1, gfp, order);
	// A higher-order block is split into order-0 pages here, because fill_pages records each page
	// separately and console_page_free gives them back one at a time with order 0. Without the
	// split, a run could not be freed page by page.
	if (p && order)
		page_block_split(p, order);
	return p;
}

unsigned long console_pages_bulk(gfp_mask gfp, unsigned long count, page **pages)
{
	return alloc_pages_bulk_noprof(gfp, -1, count, pages);
}

void console_page_free(page *p)
{
	__free_pages(p, 0);
}

unsigned long console_total_pages(void)
{
	unsigned long total = 0;
	for (const zone &z : contig_page_data.node_zones)
		total += z.managed_pages;
	return total;
}

} // namespace

extern "C" {
// The code below reaches page tables, flushes and page allocation through this table and does not
// call the functions above directly, so the allocator itself stays independent of where its range
// and pages come from.
vmalloc_backend vmalloc_ops = {
    .range_start = console_range_start,
    .range_end = console_range_end,
    .pte = ppc_vmalloc_pte,
    .pte_set = ppc_vmalloc_pte_set,
    .flush = ppc_flush_tlb_kernel_range,
    .pages_alloc = console_pages_alloc,
    .pages_bulk = console_pages_bulk,
    .page_free = console_page_free,
    .total_pages = console_total_pages,
};
unsigned long vmap_lazy_pages;
DEFINE_SPINLOCK(vmap_busy_lock);
DEFINE_SPINLOCK(vmap_lazy_lock);
list_head vmap_busy_list = LIST_HEAD_INIT(vmap_busy_list);
list_head vmap_lazy_list = LIST_HEAD_INIT(vmap_lazy_list);
notifier_chain_blocking vmap_exhausted_chain = NOTIFIER_CHAIN_BLOCKING_INIT(vmap_exhausted_chain);
}

namespace
{

// The three tree locks are never nested: an area leaves one tree and its lock is dropped before
// the next is taken. In between, its range is in no tree, which keeps others from handing it out.
// purge_mutex is the outer lock and is held across a whole purge.
DEFINE_SPINLOCK(free_lock);
rbtree_root free_tree GUARDED_BY(free_lock);
list_head free_list GUARDED_BY(free_lock) = LIST_HEAD_INIT(free_list);
rbtree_root busy_tree GUARDED_BY(vmap_busy_lock);
rbtree_root lazy_tree GUARDED_BY(vmap_lazy_lock);
DEFINE_MUTEX(purge_mutex);

/* The number of significant bits of n. */
unsigned bit_width(unsigned long n)
{
	// __builtin_clzl is undefined for 0, hence the test. For example 0xfff gives 12 and 0x1000
	// gives 13.
	return n ? unsigned(BITS_PER_LONG - __builtin_clzl(n)) : 0;
}

unsigned long page_round_up(unsigned long n)
{
	return ALIGN(n, PAGE_SIZE);
}

/* The retry pause of __GFP_NOFAIL requests. */
void sleep_one_tick(void)
{
	// The state is set before the call because schedule_timeout sleeps in the state the task
	// already has; a task still marked running would not pause.
	store_once(get_current()->run_state, u32(TASK_UNINTERRUPTIBLE));
	(void)schedule_timeout(1);
}

kmem_cache *vmap_area_cache;
vmap_area *spare_area; /* the preloaded split record */
bool vmap_ready;

vmap_area *area_of(rbtree_node *n)
{
	// Null is passed through explicitly, since subtracting the offset of the tree member from a
	// null link would give a bogus non-null area.
	return n ? record_of(n, vmap_area, tree) : nullptr;
}

unsigned long area_size(const vmap_area *va)
{
	return va->range_end - va->range_start;
}

/* ---- the free tree, augmented with the largest free size below each node ---- */

unsigned long largest_of(const vmap_area *va)
{
	// Only the direct children are read, so their largest_below must already be right. Updates
	// therefore go from the bottom up.
	unsigned long m = area_size(va);
	if (va->tree.left)
		m = max(m, area_of(va->tree.left)->largest_below);
	if (va->tree.right)
		m = max(m, area_of(va->tree.right)->largest_below);
	return m;
}

void augment_propagate(rbtree_node *n, rbtree_node *stop)
{
	// Walks towards the root, recomputing each node, and ends at the first one whose value does
	// not change: a parent depends on this node only through that value, so nothing above can
	// differ. A caller must start at the lowest node whose size or children changed.
	for (; n != stop; n = rb_parent(n)) {
		vmap_area *va = area_of(n);
		unsigned long m = largest_of(va);
		if (va->largest_below == m)
			break;
		va->largest_below = m;
	}
}

void augment_copy(rbtree_node *old_node, rbtree_node *new_node)
{
	// The replacement takes over the old node's place in the tree and so starts with its value; a
	// later propagation corrects it for the node that left.
	area_of(new_node)->largest_below = area_of(old_node)->largest_below;
}

void augment_rotate(rbtree_node *old_node, rbtree_node *new_node)
{
	// After a rotation new_node heads the same set of areas that old_node headed, so its maximum
	// carries over unchanged. old_node has different children now and must be recomputed, after
	// its old value has been copied.
	area_of(new_node)->largest_below = area_of(old_node)->largest_below;
	area_of(old_node)->largest_below = largest_of(area_of(old_node));
}

const rbtree_augment_callbacks free_augment = {augment_propagate, augment_copy, augment_rotate};

/* Where va goes in a tree by address: its link, or null on an overlap (warned). */
rbtree_node **tree_place(rbtree_root *root, const vmap_area *va, rbtree_node **parent,
			 vmap_area **prev, vmap_area **next)
{
	rbtree_node **link = &root->node;
	*parent = nullptr;
	*prev = *next = nullptr;
	while (*link) {
		*parent = *link;
		vmap_area *t = area_of(*link);
		// Ranges are half-open, so areas that only touch are not an overlap: 0x1000-0x2000 goes to
		// the left of 0x2000-0x3000. Each left turn records a higher neighbour and each right turn
		// a lower one, and later turns replace them with closer ones.
		if (va->range_end <= t->range_start) {
			*next = t;
			link = &(*link)->left;
		} else if (va->range_start >= t->range_end) {
			*prev = t;
			link = &(*link)->right;
		} else {
			pr_warn("vmalloc bug: 0x%lx-0x%lx overlaps with 0x%lx-0x%lx\n",
				va->range_start, va->range_end, t->range_start, t->range_end);
			return nullptr;
		}
	}
	return link;
}

void list_place(list_head *list, vmap_area *va, vmap_area *prev)
{
	// prev is the area just below in address order, so adding after it keeps the list sorted;
	// without one, va becomes the first entry. purge_lazy relies on this order to find the bounds
	// of its flush.
	list_add(&va->link, prev ? &prev->link : list);
}

/* Inserts into a busy or lazy tree and its list. */
bool tree_insert(rbtree_root *root, list_head *list, vmap_area *va)
{
	rbtree_node *parent;
	vmap_area *prev, *next;
	rbtree_node **link = tree_place(root, va, &parent, &prev, &next);
	// On an overlap neither the tree nor the list has been touched, and va still belongs to the
	// caller.
	if (!link)
		return false;
	rb_link_node(&va->tree, parent, link);
	rb_insert_color(&va->tree, root);
	list_place(list, va, prev);
	return true;
}

void tree_remove(rbtree_root *root, vmap_area *va)
{
	rb_erase(&va->tree, root);
	// Clearing the node and the link leaves the record ready for insertion elsewhere, since the
	// busy and lazy trees use the same two members.
	RB_CLEAR_NODE(&va->tree);
	list_del_init(&va->link);
}

void free_insert(vmap_area *va, rbtree_node *parent, rbtree_node **link, vmap_area *prev)
    REQUIRES(free_lock)
{
	// The new leaf's value and those of its ancestors are settled before the rebalancing, because
	// the rotations copy largest_below from node to node and would spread stale numbers.
	va->largest_below = area_size(va);
	rb_link_node(&va->tree, parent, link);
	if (parent)
		augment_propagate(parent, nullptr);
	rb_insert_augmented(&va->tree, &free_tree, &free_augment);
	list_place(&free_list, va, prev);
}

void free_remove(vmap_area *va) REQUIRES(free_lock)
{
	rb_erase_augmented(&va->tree, &free_tree, &free_augment);
	RB_CLEAR_NODE(&va->tree);
	list_del_init(&va->link);
}

/* Returns a range to the free tree, merging with its neighbours. */
void free_return(vmap_area *va) REQUIRES(free_lock)
{
	rbtree_node *parent;
	vmap_area *prev, *next;
	rbtree_node **link = tree_place(&free_tree, va, &parent, &prev, &next);
	if (!link)
		return;
	/* The search path's last turns are va's neighbours in address order. */
	if (next && next->range_start != va->range_end)
		next = nullptr;
	if (prev && prev->range_end != va->range_start)
		prev = nullptr;
	if (next) {
		// Growing next downwards keeps its place in the order, as nothing lies between it and va.
		// The record va is freed here, so the caller must not use it after free_return.
		next->range_start = va->range_start;
		kmem_cache_free(vmap_area_cache, va);
		if (prev) {
			prev->range_end = next->range_end;
			free_remove(next);
			kmem_cache_free(vmap_area_cache, next);
			augment_propagate(&prev->tree, nullptr);
		} else {
			augment_propagate(&next->tree, nullptr);
		}
	} else if (prev) {
		prev->range_end = va->range_end;
		kmem_cache_free(vmap_area_cache, va);
		augment_propagate(&prev->tree, nullptr);
	} else {
		// No neighbour touches the range, so va itself becomes a free tree node, at the link that
		// the search already found.
		free_insert(va, parent, link, prev);
	}
}

/* Whether va holds size bytes aligned at or above vstart; the start in *out. */
bool area_fits(const vmap_area *va, unsigned long size, unsigned long align, unsigned long vstart,
	       unsigned long *out)
{
	unsigned long s = max(va->range_start, vstart);
	// The first two tests catch wraparound, of the rounding and of the end, near the top of the
	// address space. For example an area from 0x3000 with align 0x4000 and size 0x2000 gives
	// 0x4000, which fits if the area reaches at least 0x6000.
	unsigned long a = ALIGN(s, align);
	if (a < s || a + size < a || a + size > va->range_end)
		return false;
	*out = a;
	return true;
}

/* The lowest-addressed free area that holds the request. */
vmap_area *lowest_fit(rbtree_node *n, unsigned long size, unsigned long align, unsigned long vstart,
		      unsigned long length, unsigned long *start)
{
	while (n) {
		vmap_area *va = area_of(n);
		// length is the size plus any alignment slack, so a subtree whose largest area is smaller
		// is skipped whole. This test is what keeps the search from visiting every node.
		if (va->largest_below < length)
			return nullptr;
		// Areas on the left end at or below this one's start. If vstart is not below that start,
		// they lie wholly under the wanted window and need no visit. Otherwise they are tried
		// first, since the lowest address wins.
		if (vstart < va->range_start) {
			vmap_area *left = lowest_fit(n->left, size, align, vstart, length, start);
			if (left)
				return left;
		}
		if (area_fits(va, size, align, vstart, start))
			return va;
		n = n->right;
	}
	return nullptr;
}

/* Cuts [start, start + size) out of the free area va; -ENOMEM without a spare. */
int free_cut(vmap_area *va, unsigned long start, unsigned long size) REQUIRES(free_lock)
{
	unsigned long end = start + size;
	// There are four cases: the whole area is used up, its front is cut, its tail is cut, or a
	// hole is made in the middle. Only the last needs another record, as one free range becomes
	// two.
	if (start == va->range_start && end == va->range_end) {
		free_remove(va);
		kmem_cache_free(vmap_area_cache, va);
	} else if (start == va->range_start) {
		va->range_start = end;
		augment_propagate(&va->tree, nullptr);
	} else if (end == va->range_end) {
		va->range_end = start;
		augment_propagate(&va->tree, nullptr);
	} else {
		// Cutting 0x3000-0x5000 out of 0x1000-0x9000 leaves 0x1000-0x3000 in the new record and
		// 0x5000-0x9000 in va. The preloaded record is taken first; the fallback uses GFP_NOWAIT
		// because free_lock is held and sleeping is not allowed.
		vmap_area *left = spare_area;
		spare_area = nullptr;
		if (!left)
			left =
			    static_cast<vmap_area *>(kmem_cache_alloc(vmap_area_cache, GFP_NOWAIT));
		// Fails before va is changed, so the free tree stays as it was.
		if (!left)
			return -ENOMEM;
		left->range_start = va->range_start;
		left->range_end = start;
		// va must shrink before left is placed: with its old bounds it would still cover left's
		// range, and tree_place would report an overlap.
		va->range_start = end;
		augment_propagate(&va->tree, nullptr);
		rbtree_node *parent;
		vmap_area *prev, *next;
		rbtree_node **link = tree_place(&free_tree, left, &parent, &prev, &next);
		BUG_ON(!link);
		free_insert(left, parent, link, prev);
	}
	return 0;
}

/* ---- lazy freeing and purging ---- */

bool purge_lazy(unsigned long start, unsigned long end) REQUIRES(purge_mutex)
{
	list_head purge = LIST_HEAD_INIT(purge);
	spin_lock(&vmap_lazy_lock);
	// The whole list is taken at once, so areas freed from here on gather for the next purge and
	// the lock is held only briefly. The tree is just reset; its nodes are cleared one by one
	// below.
	list_splice_init(&vmap_lazy_list, &purge);
	lazy_tree = rbtree_root{};
	spin_unlock(&vmap_lazy_lock);
	if (list_empty(&purge)) {
		// With nothing waiting, a range given by the caller is still flushed. purge_all passes ~0
		// and 0, an empty range that also leaves the min and max below to the list alone.
		if (start < end)
			vmalloc_ops.flush(start, end);
		return false;
	}
	// The list is sorted by address and its areas do not overlap, so the first entry has the
	// lowest start and the last the highest end.
	start = min(start, list_first_entry(&purge, vmap_area, link)->range_start);
	end = max(end, list_last_entry(&purge, vmap_area, link)->range_end);
	// The flush must come before any range goes back to the free tree. Otherwise a new owner could
	// get an address for which the processor still holds the old translation.
	vmalloc_ops.flush(start, end);
	unsigned long pages = 0;
	vmap_area *va, *n;
	spin_lock(&free_lock);
	list_for_each_entry_safe(va, n, &purge, link)
	{
		list_del_init(&va->link);
		RB_CLEAR_NODE(&va->tree);
		// The size is read before free_return, which may merge va into a neighbour and free the
		// record; the safe form of the loop has already fetched the following entry.
		pages += area_size(va) >> PAGE_SHIFT;
		free_return(va);
	}
	spin_unlock(&free_lock);
	vmap_lazy_pages -= pages;
	return true;
}

bool purge_all(void)
{
	mutex_lock(&purge_mutex);
	// Returns whether any area was given back, which alloc_vmap_area uses to decide if another
	// search is worthwhile.
	bool purged = purge_lazy(~0ul, 0);
	mutex_unlock(&purge_mutex);
	return purged;
}

/* The drain: a purge once more than VMAP_LAZY_MAX pages wait, from a worker. */
void drain_work_fn(work_item *)
{
	(void)purge_all();
}
work_item drain_work = WORK_ITEM_INIT(drain_work, drain_work_fn);

/* A busy area leaves its tree and waits, unmapped, for the next purge. */
void area_free_lazy(vmap_area *va)
{
	spin_lock(&vmap_busy_lock);
	// The area leaves the busy tree before it enters the lazy one because both use the same node
	// and link. Its translations must already be cleared by the caller, as a purge only flushes.
	tree_remove(&busy_tree, va);
	spin_unlock(&vmap_busy_lock);
	va->vm = nullptr;
	spin_lock(&vmap_lazy_lock);
	bool ok = tree_insert(&lazy_tree, &vmap_lazy_list, va);
	spin_unlock(&vmap_lazy_lock);
	if (WARN_ON_ONCE(!ok))
		return;
	vmap_lazy_pages += area_size(va) >> PAGE_SHIFT;
	/* Before the work queues exist an allocation that finds no space purges. */
	if (vmap_lazy_pages > VMAP_LAZY_MAX && system_percpu_wq)
		(void)queue_work(system_percpu_wq, &drain_work);
}

void unmap_range(unsigned long start, unsigned long end)
{
	for (unsigned long a = start; a < end; a += PAGE_SIZE) {
		// Passing false asks for no new page table, so holes and guard pages, which have no entry
		// set, are skipped. Nothing is flushed here: that is left to a purge or to the caller.
		u32 *ptep = vmalloc_ops.pte(a, false);
		if (ptep && *ptep)
			vmalloc_ops.pte_set(a, ptep, 0);
	}
}

vmap_area *busy_find(unsigned long addr) REQUIRES(vmap_busy_lock)
{
	// Finds the area that contains addr, not just one that starts there. The guard page counts as
	// inside, since range_end lies beyond it.
	rbtree_node *n = busy_tree.node;
	while (n) {
		vmap_area *va = area_of(n);
		if (addr < va->range_start)
			n = n->left;
		else if (addr >= va->range_end)
			n = n->right;
		else
			return va;
	}
	return nullptr;
}

/* ---- allocating address space ---- */

vmap_area *alloc_vmap_area(unsigned long size, unsigned long align, unsigned long vstart,
			   unsigned long vend, gfp_mask gfp, unsigned long area_flags,
			   vm_struct *vm)
{
	// Sizes must be whole pages and align a power of two, as the masks in ALIGN and in the check
	// of the result need; 1 means no special alignment.
	if (!size || (size & ~PAGE_MASK) || !align || (align & (align - 1)))
		return static_cast<vmap_area *>(error_ptr(-EINVAL));
	if (!vmap_ready) {
		WARN_ONCE(1, "vmalloc: allocation before the allocator is ready\n");
		return static_cast<vmap_area *>(error_ptr(-EBUSY));
	}
	// Only flags on reclaim, retries and warnings are kept for the small records. Zone and zeroing
	// flags concern the caller's pages and are dropped.
	gfp &= __GFP_RECLAIM | __GFP_NOWARN | __GFP_NOFAIL | __GFP_NORETRY | __GFP_RETRY_MAYFAIL |
	       __GFP_IO | __GFP_FS | __GFP_HIGH;
	auto *va = static_cast<vmap_area *>(kmem_cache_alloc(vmap_area_cache, gfp));
	if (!va)
		return static_cast<vmap_area *>(error_ptr(-ENOMEM));
	unsigned long length = size;
	// With align - 1 bytes to spare, an area can hold the request wherever it starts. When the
	// window is exactly as large as the request there is only one possible start, and asking for
	// slack would reject an area that fits exactly.
	if (align > PAGE_SIZE && vend - vstart != size)
		length += align - 1;
	bool purged = false;
	for (;;) {
		// The split record is allocated before free_lock is taken, while sleeping may still be
		// allowed. The pointer is tested again under the lock, and if someone else filled it
		// meanwhile the extra record is freed. A failed allocation is not fatal, since most cuts
		// need no record.
		if (!load_once(spare_area)) {
			auto *s = static_cast<vmap_area *>(kmem_cache_alloc(vmap_area_cache, gfp));
			spin_lock(&free_lock);
			if (!spare_area) {
				spare_area = s;
				s = nullptr;
			}
			spin_unlock(&free_lock);
			if (s)
				kmem_cache_free(vmap_area_cache, s);
		}
		int err = -ENOENT;
		unsigned long start = 0;
		spin_lock(&free_lock);
		vmap_area *fit = lowest_fit(free_tree.node, size, align, vstart, length, &start);
		if (fit) {
			// As the search returns the lowest fit, one that ends above vend means that no higher
			// one can do either. It is treated like a lack of space, because a purge may open a
			// lower range.
			err = start + size > vend || start + size < start
				  ? -ERANGE
				  : free_cut(fit, start, size);
		}
		spin_unlock(&free_lock);
		if (!err) {
			va->range_start = start;
			va->range_end = start + size;
			va->area_flags = area_flags;
			va->vm = vm;
			// vm is null for areas from vmap_area_alloc. That null later makes
			// vmalloc_area_remove, and with it vfree and vunmap, refuse them.
			if (vm) {
				vm->base = reinterpret_cast<void *>(start);
				vm->span = size;
			}
			BUG_ON(start < vstart || va->range_end > vend || (start & (align - 1)));
			spin_lock(&vmap_busy_lock);
			bool ok = tree_insert(&busy_tree, &vmap_busy_list, va);
			spin_unlock(&vmap_busy_lock);
			BUG_ON(!ok);
			return va;
		}
		// Here a record was missing and not address space, so purging would not help.
		if (err == -ENOMEM)
			break;
		if (!(gfp & __GFP_DIRECT_RECLAIM)) {
			kmem_cache_free(vmap_area_cache, va);
			return static_cast<vmap_area *>(error_ptr(-EBUSY));
		}
		// One purge is tried first, then the notifier chain, whose members report in freed what
		// they released. If they released something, purging is allowed again, since their areas
		// may now be waiting in the lazy tree. If neither helps, the request fails.
		if (!purged) {
			purged = true;
			if (purge_all())
				continue;
		}
		unsigned long freed = 0;
		(void)blocking_notifier_call_chain(&vmap_exhausted_chain, 0, &freed);
		if (freed) {
			purged = false;
			continue;
		}
		break;
	}
	static DEFINE_RATELIMIT_STATE(fail_limit, 5 * HZ, 10);
	if (!(gfp & __GFP_NOWARN) && __ratelimit(&fail_limit))
		pr_warn(
		    "vmalloc_node_range for size %lu failed: Address range restricted to %#lx - "
		    "%#lx\n",
		    size, vstart, vend);
	kmem_cache_free(vmap_area_cache, va);
	return static_cast<vmap_area *>(error_ptr(-EBUSY));
}

vm_struct *vm_area_reserve_node(unsigned long size, unsigned long align, unsigned long flags,
				unsigned long start, unsigned long end, gfp_mask gfp,
				const void *caller)
{
	BUG_ON(in_interrupt());
	unsigned long asked = size;
	size = page_round_up(size);
	// Catches a size of 0 and also one so near the top that rounding up wraps to 0.
	if (!size)
		return nullptr;
	if (flags & VAREA_IOREMAP) {
		// An I/O area is aligned to its size rounded up to a power of two, within 4 KB and 512 KB.
		// For 0x5000 bytes, size - 1 is 0x4fff with 15 bits, so align becomes 0x8000. The guard
		// page is added later and does not count.
		unsigned bits = bit_width(size - 1);
		align = 1ul << clamp(bits, 12u, 19u);
	}
	// The zeroed record matters: page_array stays null until pages are attached, and vfree takes
	// null to mean that there is nothing to release.
	auto *area = static_cast<vm_struct *>(kzalloc(sizeof(vm_struct), gfp & GFP_KERNEL));
	if (!area)
		return nullptr;
	// The guard page is reserved but never mapped, so running past the end faults instead of
	// reaching the next area. span includes it; area_bytes takes it off again.
	if (!(flags & VAREA_NO_GUARD))
		size += PAGE_SIZE;
	vmap_area *va = alloc_vmap_area(size, align, start, end, gfp, 0, area);
	if (is_error_ptr(va)) {
		kfree(area);
		return nullptr;
	}
	area->flags = flags;
	area->owner_caller = caller;
	area->asked_size = asked;
	return area;
}

unsigned long area_bytes(const vm_struct *area)
{
	return area->span - ((area->flags & VAREA_NO_GUARD) ? 0 : PAGE_SIZE);
}

/* Maps count pages at addr; 0 or -ENOMEM (no page table) / -EINVAL (no page). */
int map_pages(unsigned long addr, page **pages, unsigned count, u32 prot)
{
	for (unsigned i = 0; i < count; i++) {
		if (!pages[i])
			return -EINVAL;
		// A failure leaves the earlier entries in place. Callers either free the area, which
		// unmaps its whole range, or call again, which writes the same entries once more.
		unsigned long va = addr + i * PAGE_SIZE;
		u32 *ptep = vmalloc_ops.pte(va, true);
		if (!ptep)
			return -ENOMEM;
		vmalloc_ops.pte_set(va, ptep, (u32(page_to_pfn(pages[i])) << PAGE_SHIFT) | prot);
	}
	return 0;
}

unsigned floor_log2(unsigned long n)
{
	// n must not be 0, as the result would wrap to a huge number. For example 13 has 4 bits and
	// gives 3.
	return bit_width(n) - 1;
}

/* Fills pages[0..want); the count filled. */
unsigned fill_pages(page **pages, unsigned want, gfp_mask gfp)
{
	unsigned got = 0;
	// Larger runs come first, to save calls. If the cap allows order 3, 13 pages are taken as runs
	// of 8 and 4, and the last page is left for the loops below. want must be at least 1.
	unsigned limit = min(floor_log2(want), VMALLOC_RUN_ORDER_MAX);
	unsigned order = limit;
	// Runs are only an optimisation, so they may neither reclaim, nor retry forever, nor warn. The
	// single pages below use the caller's full flags.
	gfp_mask run_gfp = (gfp & ~(__GFP_NOFAIL | __GFP_DIRECT_RECLAIM)) | __GFP_NOWARN;
	while (got < want && order > 0) {
		page *p = vmalloc_ops.pages_alloc(run_gfp, order);
		if (!p) {
			if (!limit)
				break;
			// A failed run lowers the cap for good, so the loop moves to smaller orders and ends
			// once the cap reaches 0.
			limit--;
		} else {
			for (unsigned i = 0; i < (1u << order); i++)
				pages[got++] = p + i;
		}
		if (got < want)
			order = min(floor_log2(want - got), limit);
	}
	while (got < want) {
		unsigned long n = min((unsigned long)(want - got), VMALLOC_BULK_BATCH);
		unsigned long filled = vmalloc_ops.pages_bulk(gfp, n, pages + got);
		got += unsigned(filled);
		// A short batch means that the bulk path has run dry; the rest is requested page by page,
		// where the flags for reclaim and retries take full effect.
		if (filled < n)
			break;
	}
	while (got < want) {
		page *p = vmalloc_ops.pages_alloc(gfp, 0);
		if (!p)
			break;
		pages[got++] = p;
	}
	// Counts what was really obtained, even on a partial fill. The caller stores the same number
	// in page_count, so release_pages_of later subtracts exactly this much.
	node_stat_add(&contig_page_data, NS_NR_VMALLOC, long(got));
	return got;
}

void release_pages_of(vm_struct *area)
{
	for (unsigned i = 0; i < area->page_count; i++)
		if (area->page_array[i])
			vmalloc_ops.page_free(area->page_array[i]);
	// Pages handed over through vmap were not counted by fill_pages, so they must not be
	// subtracted either.
	if (!(area->flags & VAREA_MAP_PUT_PAGES))
		node_stat_add(&contig_page_data, NS_NR_VMALLOC, -long(area->page_count));
	/* a large page array came from this allocator itself */
	if (is_vmalloc_addr(area->page_array))
		vfree(area->page_array);
	else
		kfree(area->page_array);
}

} // namespace

extern "C" {

bool is_vmalloc_addr(const void *addr)
{
	auto a = reinterpret_cast<unsigned long>(addr);
	return a >= vmalloc_ops.range_start() && a < vmalloc_ops.range_end();
}

bool is_vmalloc_or_module_addr(const void *addr)
{
	auto a = reinterpret_cast<unsigned long>(addr);
	return (a >= MODULES_START && a < MODULES_END) || is_vmalloc_addr(addr);
}

vm_struct *vm_area_reserve_in(unsigned long size, unsigned long flags, unsigned long start,
			      unsigned long end, const void *caller)
{
	return vm_area_reserve_node(size, 1, flags, start, end, GFP_KERNEL, caller);
}

vm_struct *vm_area_reserve_for(unsigned long size, unsigned long flags, const void *caller)
{
	return vm_area_reserve_node(size, 1, flags, vmalloc_ops.range_start(),
				    vmalloc_ops.range_end(), GFP_KERNEL, caller);
}

vm_struct *vm_area_reserve(unsigned long size, unsigned long flags)
{
	// The return address is taken in the outer function and passed down, so that owner_caller
	// names the code that asked and not a helper in between.
	return vm_area_reserve_for(size, flags, __builtin_return_address(0));
}

vm_struct *vmalloc_area_find(const void *addr)
{
	spin_lock(&vmap_busy_lock);
	vmap_area *va = busy_find(reinterpret_cast<unsigned long>(addr));
	// Null can mean that no area holds the address or that the area has no vm_struct. The lock is
	// dropped before returning, so the caller must make sure that the area is not freed while in
	// use.
	vm_struct *vm = va ? va->vm : nullptr;
	spin_unlock(&vmap_busy_lock);
	return vm;
}

vm_struct *vmalloc_area_remove(const void *addr)
{
	auto a = reinterpret_cast<unsigned long>(addr);
	spin_lock(&vmap_busy_lock);
	vmap_area *va = busy_find(a);
	// Only the exact start is accepted; an address in the middle of an area returns null and
	// changes nothing.
	vm_struct *vm = va && va->range_start == a ? va->vm : nullptr;
	spin_unlock(&vmap_busy_lock);
	if (!vm)
		return nullptr;
	// While the entries are cleared the area is still in the busy tree, so its range cannot be
	// handed out again. Only then does it move to the lazy tree, where a purge may flush and reuse
	// it.
	unmap_range(va->range_start, va->range_end);
	area_free_lazy(va);
	return vm;
}

void vmalloc_area_free(vm_struct *area)
{
	if (!area)
		return;
	// Gives back the address range and the record but not any pages in page_array, unlike vfree.
	vm_struct *vm = vmalloc_area_remove(area->base);
	WARN_ON(vm && vm != area);
	kfree(area);
}

void vmap_flush_aliases(void)
{
	(void)purge_all();
}

void *vmalloc_in_range(unsigned long size, unsigned long align, unsigned long start,
		       unsigned long end, gfp_mask gfp, u32 prot, unsigned long area_flags,
		       int node, const void *caller)
{
	if (WARN_ON_ONCE(!size))
		return nullptr;
	unsigned long pages = page_round_up(size) >> PAGE_SHIFT;
	// The rounded size is 0 when rounding wrapped. The comparison with total_pages rejects
	// hopeless requests before any address space is taken.
	if (!page_round_up(size) || pages > vmalloc_ops.total_pages()) {
		warn_alloc(gfp, nullptr, "vmalloc error: size %lu, exceeds total pages", size);
		return nullptr;
	}
	vm_struct *area;
	for (;;) {
		area = vm_area_reserve_node(size, align,
					    VAREA_ALLOC | VAREA_UNINITIALIZED | area_flags, start,
					    end, gfp, caller);
		if (area)
			break;
		warn_alloc(gfp, nullptr,
			   "vmalloc error: size %lu, align 0x%lx, vm_struct allocation failed%s",
			   size, align, (gfp & __GFP_NOFAIL) ? ". Retrying." : "");
		if (!(gfp & __GFP_NOFAIL))
			return nullptr;
		// The record in vm_area_reserve_node is allocated without __GFP_NOFAIL, so the promise not
		// to fail has to be kept by this loop.
		sleep_one_tick();
	}
	unsigned long addr = reinterpret_cast<unsigned long>(area->base);
	// The pages are used through the new mapping, so they may come from high memory unless the
	// caller asked for a DMA zone.
	gfp_mask page_gfp = gfp | ((gfp & (__GFP_DMA | __GFP_DMA32)) ? 0 : __GFP_HIGHMEM);
	size_t array_bytes = pages * sizeof(page *);
	// The page array is used by the kernel directly, so the zone flags are dropped, while
	// __GFP_NOFAIL and the reclaim flags stay. It starts zeroed, so unfilled slots are null.
	gfp_mask nested = (gfp & ~(__GFP_DMA | __GFP_DMA32 | __GFP_HIGHMEM)) | __GFP_ZERO;
	// A large array comes from this same function. The recursion ends because each level needs
	// only one pointer for every page of the level above.
	if (array_bytes <= VMALLOC_ARRAY_KMALLOC_MAX)
		area->page_array =
		    static_cast<page **>(__kmalloc_node_noprof(array_bytes, nested, node));
	else
		area->page_array = static_cast<page **>(vmalloc_in_range(
		    array_bytes, 1, start, end, nested, PAGE_KERNEL, 0, node, caller));
	if (!area->page_array) {
		warn_alloc(gfp, nullptr,
			   "vmalloc error: size %lu, failed to allocated page array size %lu",
			   pages * PAGE_SIZE, (unsigned long)array_bytes);
		goto fail;
	}
	area->page_count = fill_pages(area->page_array, unsigned(pages), page_gfp);
	if (area->page_count != pages) {
		warn_alloc(gfp, nullptr, "vmalloc error: size %lu, failed to allocate pages",
			   pages * PAGE_SIZE);
		goto fail;
	}
	for (;;) {
		// All slots are filled by now, so only a missing page table can make this fail. Retrying
		// simply writes the finished entries again.
		if (!map_pages(addr, area->page_array, unsigned(pages), prot))
			break;
		if (!(gfp & __GFP_NOFAIL)) {
			warn_alloc(gfp, nullptr, "vmalloc error: size %lu, failed to map pages",
				   pages * PAGE_SIZE);
			goto fail;
		}
		sleep_one_tick();
	}
	if (gfp & __GFP_ZERO)
		__builtin_memset(area->base, 0, pages * PAGE_SIZE);
	area->flags &= ~VAREA_UNINITIALIZED;
	return area->base;
// Every failure after the reservation ends here. page_array is null if its allocation failed, and
// otherwise page_count holds the number of pages obtained, so vfree releases just what exists.
fail:
	/* The deferred freeing waits for the work queues: free the area now. */
	vfree(area->base);
	return nullptr;
}

void *vmalloc_on_node(unsigned long size, unsigned long align, gfp_mask gfp, int node,
		      const void *caller)
{
	return vmalloc_in_range(size, align, vmalloc_ops.range_start(), vmalloc_ops.range_end(),
				gfp, PAGE_KERNEL, 0, node, caller);
}

void *__vmalloc_noprof(unsigned long size, gfp_mask gfp)
{
	// Unsupported flags are removed and the request goes on. The warning appears once, on the
	// first such call.
	if (gfp & VMALLOC_GFP_BAD) {
		gfp_mask fixed = gfp & VMALLOC_GFP_SUPPORTED;
		static bool warned;
		if (!warned) {
			warned = true;
			pr_warn(
			    "Unexpected gfp: %#x (%pGg). Fixing up to gfp: %#x (%pGg). Fix your "
			    "code!\n",
			    gfp, &gfp, fixed, &fixed);
		}
		gfp = fixed;
	}
	return vmalloc_on_node(size, 1, gfp, -1, __builtin_return_address(0));
}

void *vmalloc_noprof(unsigned long size)
{
	return vmalloc_on_node(size, 1, GFP_KERNEL, -1, __builtin_return_address(0));
}

void *vzalloc_noprof(unsigned long size)
{
	return vmalloc_on_node(size, 1, GFP_KERNEL | __GFP_ZERO, -1, __builtin_return_address(0));
}

void *vmalloc_zeroed_on_node(unsigned long size, int node)
{
	return vmalloc_on_node(size, 1, GFP_KERNEL | __GFP_ZERO, node, __builtin_return_address(0));
}

void *vmalloc_allow_huge(unsigned long size, gfp_mask gfp, int node)
{
	/* No larger mappings exist here: the same as the others. */
	return vmalloc_in_range(size, 1, vmalloc_ops.range_start(), vmalloc_ops.range_end(), gfp,
				PAGE_KERNEL, VAREA_ALLOW_HUGE, node, __builtin_return_address(0));
}

void vfree(const void *addr)
{
	if (!addr)
		return;
	if (reinterpret_cast<unsigned long>(addr) & ~PAGE_MASK) {
		WARN(1, "Trying to vfree() bad address (%p)\n", addr);
		return;
	}
	vm_struct *vm = vmalloc_area_remove(addr);
	if (!vm) {
		pr_err("Trying to vfree() nonexistent vm area (%p)\n", addr);
		return;
	}
	// The area is already unmapped. The flush comes before the pages are released, so that no
	// stale translation with special permissions still reaches a page that someone else may get.
	if (vm->flags & VAREA_FLUSH_RESET_PERMS)
		vmap_flush_aliases();
	if (vm->page_array)
		release_pages_of(vm);
	kfree(vm);
}

/* Areas freed from contexts that may not sleep; the freed memory holds the link. */
static llist_head vfree_later_list;
static void vfree_later_work_fn(work_item *)
{
	vfree_later_run();
}
static work_item vfree_later_work = WORK_ITEM_INIT(vfree_later_work, vfree_later_work_fn);

void vfree_later(const void *addr)
{
	if (!addr)
		return;
	auto *node = static_cast<llist_node *>(const_cast<void *>(addr));
	/* Before the work queues exist the list waits for the next push. */
	if (llist_add(node, &vfree_later_list) && system_percpu_wq)
		(void)schedule_work(&vfree_later_work);
}

void vfree_later_run(void)
{
	llist_node *n = llist_del_all(&vfree_later_list);
	while (n) {
		// The link lives inside the memory being freed, so the next pointer must be read before
		// vfree unmaps it.
		llist_node *next = llist_next(n);
		vfree(n);
		n = next;
	}
}

void *vmap(page **pages, unsigned count, unsigned long flags, u32 prot)
{
	if (WARN_ON(flags & (VAREA_FLUSH_RESET_PERMS | VAREA_NO_GUARD)))
		return nullptr;
	// This bound also keeps the shift by PAGE_SHIFT below from overflowing. A count of 0 passes,
	// but then the reservation returns null.
	if (WARN_ON(count > vmalloc_ops.total_pages()))
		return nullptr;
	vm_struct *area = vm_area_reserve_for((unsigned long)count << PAGE_SHIFT, flags | VAREA_MAP,
					      __builtin_return_address(0));
	if (!area)
		return nullptr;
	if (map_pages(reinterpret_cast<unsigned long>(area->base), pages, count, prot)) {
		vunmap(area->base);
		return nullptr;
	}
	// With this flag the area takes over both the pages and the array, and vfree releases them.
	// They are attached only after mapping has succeeded, so on failure they remain the caller's.
	if (flags & VAREA_MAP_PUT_PAGES) {
		area->page_array = pages;
		area->page_count = count;
	}
	return area->base;
}

void vunmap(const void *addr)
{
	if (!addr)
		return;
	vm_struct *vm = vmalloc_area_remove(addr);
	if (!vm) {
		pr_err("Trying to vunmap() nonexistent vm area (%p)\n", addr);
		return;
	}
	// Only the mapping and the record go away; pages are not released even if page_array is set.
	// An area that owns its pages has to go through vfree.
	kfree(vm);
}

void *vrealloc(const void *p, size_t size, unsigned long align, gfp_mask gfp, int node)
{
	if (!size) {
		vfree(p);
		return nullptr;
	}
	vm_struct *vm = nullptr;
	size_t old = 0;
	if (p) {
		vm = vmalloc_area_find(p);
		// Only the start of an area is accepted, as the sizes below are measured from there.
		if (!vm || vm->base != p) {
			WARN(1, "Trying to vrealloc() nonexistent vm area (%p)\n", p);
			return nullptr;
		}
		old = vm->asked_size;
		if (WARN(area_bytes(vm) < old,
			 "vrealloc() has mismatched area vs requested sizes (%p)\n", p))
			return nullptr;
		if (WARN(align && (reinterpret_cast<unsigned long>(p) & (align - 1)),
			 "will not reallocate with a bigger alignment (0x%lx)\n", align))
			return nullptr;
		if (size <= old) {
			// The dropped tail is cleared while it is still mapped, before its pages may be
			// unmapped below. If the size grows again within the same pages, those bytes then read
			// as zero.
			if (gfp & __GFP_ZERO)
				__builtin_memset(static_cast<char *>(const_cast<void *>(p)) + size,
						 0, old - size);
			// With 4 KB pages, shrinking a four-page area to 5000 bytes keeps 2 pages and releases
			// those at index 2 and 3. The address range stays reserved in full.
			unsigned keep = unsigned(page_round_up(size) >> PAGE_SHIFT);
			bool may_release =
			    !(vm->flags & (VAREA_FLUSH_RESET_PERMS | VAREA_USERMAP)) &&
			    (gfp & (__GFP_IO | __GFP_FS)) == (__GFP_IO | __GFP_FS) &&
			    vm->page_array;
			if (may_release && keep < vm->page_count) {
				unsigned long base = reinterpret_cast<unsigned long>(p);
				unmap_range(base + keep * PAGE_SIZE,
					    base + vm->page_count * PAGE_SIZE);
				// This area does not pass through a purge, so the flush is done here, after
				// unmapping and before the pages are freed.
				vmalloc_ops.flush(base + keep * PAGE_SIZE,
						  base + vm->page_count * PAGE_SIZE);
				for (unsigned i = keep; i < vm->page_count; i++) {
					vmalloc_ops.page_free(vm->page_array[i]);
					vm->page_array[i] = nullptr;
				}
				node_stat_add(&contig_page_data, NS_NR_VMALLOC,
					      -long(vm->page_count - keep));
				// Lowering page_count keeps vfree from subtracting these pages again and makes a
				// later growth beyond them allocate anew.
				vm->page_count = keep;
			}
			vm->asked_size = size;
			return const_cast<void *>(p);
		}
		// The test uses page_count and not the span, because an earlier shrink may have released
		// pages at the end. An area without pages of its own has a count of 0 and goes on to the
		// copy.
		if (size <= vm->page_count * PAGE_SIZE) {
			vm->asked_size = size;
			return const_cast<void *>(p);
		}
	}
	void *n = vmalloc_on_node(size, align ? align : 1, gfp, node, __builtin_return_address(0));
	// On failure the old area is untouched and still belongs to the caller.
	if (!n)
		return nullptr;
	if (p) {
		__builtin_memcpy(n, p, min(old, size));
		vfree(p);
	}
	return n;
}

int vmalloc_map_io_range(unsigned long addr, unsigned long end, phys_addr_t phys, u32 prot)
{
	vm_struct *vm = vmalloc_area_find(reinterpret_cast<void *>(addr));
	if (!vm || !(vm->flags & VAREA_IOREMAP)) {
		WARN_ONCE(1, "vm_area at addr %lx is not marked as VM_IOREMAP\n", addr);
		return -EINVAL;
	}
	unsigned long base = reinterpret_cast<unsigned long>(vm->base);
	// The request must cover the whole area except its guard page; mapping only a part of it is
	// refused.
	if (addr != base || end != base + area_bytes(vm)) {
		WARN_ONCE(1, "ioremap request [%lx,%lx) doesn't match vm_area [%lx, %lx)\n", addr,
			  end, base, base + area_bytes(vm));
		return -ERANGE;
	}
	for (unsigned long a = addr; a < end; a += PAGE_SIZE, phys += PAGE_SIZE) {
		u32 *ptep = vmalloc_ops.pte(a, true);
		if (!ptep)
			return -ENOMEM;
		// A fresh I/O area has no entries yet, so a present one means that the range is already in
		// use. If a page table is missing, the entries set so far stay until the area is freed.
		BUG_ON(*ptep & _PAGE_PRESENT);
		vmalloc_ops.pte_set(a, ptep,
				    (phys & PTE_RPN_MASK) | (prot & ~VMALLOC_IO_PROT_DROP));
	}
	return 0;
}

page *vmalloc_to_page(const void *addr)
{
	u32 *ptep = vmalloc_ops.pte(reinterpret_cast<unsigned long>(addr), false);
	if (!ptep || !(*ptep & _PAGE_PRESENT))
		return nullptr;
	// Reverses map_pages, which stored the frame number shifted by PAGE_SHIFT with the protection
	// bits below it. The offset within the page is lost.
	return pfn_to_page(*ptep >> PAGE_SHIFT);
}

unsigned long vmalloc_addr_to_pfn(const void *addr)
{
	page *p = vmalloc_to_page(addr);
	// 0 stands for an unmapped address and cannot be told apart from frame 0.
	return p ? page_to_pfn(p) : 0;
}

bool vmalloc_dump_object(const void *addr)
{
	unsigned long a = page_round_up(reinterpret_cast<unsigned long>(addr));
	/* On one processor taking the lock cannot wait, which a report must not. */
	spin_lock(&vmap_busy_lock);
	// The address was rounded up, which can carry it from the last page into the guard page. That
	// still finds the area: in 0x1000-0x3000, 0x2234 would be outside the mapped page, while
	// 0x1234 becomes 0x2000 and is found.
	vmap_area *va = busy_find(a);
	vm_struct *vm = va ? va->vm : nullptr;
	// The fields are copied under the lock, so the printing below does not depend on the record
	// still existing.
	unsigned long pages = vm ? vm->page_count : 0;
	unsigned long base = vm ? reinterpret_cast<unsigned long>(vm->base) : 0;
	const void *caller = vm ? vm->owner_caller : nullptr;
	spin_unlock(&vmap_busy_lock);
	if (!vm)
		return false;
	_printk(KERN_CONT " %lu-page vmalloc region starting at %#lx allocated at %pS\n", pages,
		base, caller);
	return true;
}

bool vmalloc_ready(void)
{
	return vmap_ready;
}

void vmalloc_init(void)
{
	vmap_area_cache =
	    __kmem_cache_create_args("vmap_area", sizeof(vmap_area), nullptr, SLABF_PANIC);
	/* No early areas exist here: the whole address space above 0 is free. */
	auto *va = static_cast<vmap_area *>(kmem_cache_zalloc(vmap_area_cache, GFP_NOWAIT));
	BUG_ON(!va);
	// Starting at 1 keeps address 0 from ever being handed out. The tree covers everything else,
	// and each request is confined by the vstart and vend it passes.
	va->range_start = 1;
	va->range_end = ~0ul;
	spin_lock(&free_lock);
	free_tree = rbtree_root{};
	INIT_LIST_HEAD(&free_list);
	rbtree_node *parent;
	vmap_area *prev, *next;
	rbtree_node **link = tree_place(&free_tree, va, &parent, &prev, &next);
	free_insert(va, parent, link, prev);
	spin_unlock(&free_lock);
	spin_lock(&vmap_busy_lock);
	busy_tree = rbtree_root{};
	INIT_LIST_HEAD(&vmap_busy_list);
	spin_unlock(&vmap_busy_lock);
	spin_lock(&vmap_lazy_lock);
	lazy_tree = rbtree_root{};
	INIT_LIST_HEAD(&vmap_lazy_list);
	spin_unlock(&vmap_lazy_lock);
	vmap_lazy_pages = 0;
	spare_area = nullptr;
	// Set last, after the trees and the record cache are usable, because alloc_vmap_area refuses
	// requests until then.
	vmap_ready = true;
}

unsigned long vmalloc_range_start(void)
{
	return vmalloc_ops.range_start();
}

unsigned long vmalloc_range_end(void)
{
	return vmalloc_ops.range_end();
}

} // extern "C"

/* ---- for vm_map_ram ---- */

vmap_area *vmap_area_alloc(unsigned long size, unsigned long align, gfp_mask gfp,
			   unsigned long area_flags)
{
	// The null vm marks a bare address range: the caller maps and unmaps it itself and returns it
	// with vmap_area_free_lazy.
	return alloc_vmap_area(size, align, vmalloc_ops.range_start(), vmalloc_ops.range_end(), gfp,
			       area_flags, nullptr);
}

int vmap_map_pages(unsigned long addr, page **pages, unsigned count, u32 prot)
{
	return map_pages(addr, pages, count, prot);
}

void vmap_unmap_range(unsigned long start, unsigned long end)
{
	unmap_range(start, end);
}

void vmap_area_free_lazy(vmap_area *va)
{
	// The caller must have unmapped the range before, as nothing on this path clears the entries.
	area_free_lazy(va);
}

vmap_area *vmap_area_find(unsigned long addr)
{
	spin_lock(&vmap_busy_lock);
	vmap_area *va = busy_find(addr);
	spin_unlock(&vmap_busy_lock);
	// The lock no longer protects the result, so the caller must own the area or otherwise keep it
	// from being freed.
	return va;
}
