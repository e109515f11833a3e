/*
 * Reverse mapping: anonymous roots and the chain links that tie areas to
 * them, the folios' mapping counts with the mapped-page statistics, and
 * the walk behind write-protecting a folio's shared mappings. The unmaps
 * (into swap entries, or migration entries) are in rmap_walk.cc and with
 * migration.
 */
#include <norva/bug.h>
#include <norva/errno.h>
#include <norva/file.h>
#include <norva/gfp.h>
#include <norva/kernel.h>
#include <norva/mlock.h>
#include <norva/mm.h>
#include <norva/mm_area.h>
#include <norva/page_cache.h>
#include <norva/pgtable.h>
#include <norva/rmap.h>
#include <norva/slab.h>
#include <norva/vmstat.h>

namespace
{

kmem_cache *root_cache, *link_cache;

// The cache is type-stable under RCU, so this runs when the memory is set up and not at each
// allocation. Lock, count and tree have to stay valid after a free, because
// folio_anon_root_lock_read may still look at a root that is gone.
void root_ctor(void *object)
{
	auto *root = static_cast<anon_vma *>(object);
	rwsem_init(&root->hierarchy_sem);
	root->refs = 0;
	root->link_tree = {};
}

// The lock and the empty tree come from root_ctor or from the object's previous life; only the
// plain fields are set here. A new root is its own top until anon_root_fork puts it under the
// parent's.
anon_vma *root_alloc(void)
{
	auto *root = static_cast<anon_vma *>(kmem_cache_alloc(root_cache, GFP_KERNEL));
	if (!root)
		return nullptr;
	root->refs = 1;
	root->child_count = 0;
	root->area_count = 0;
	root->top = root->forked_from = root;
	return root;
}

anon_vma_chain *link_alloc(void)
{
	return static_cast<anon_vma_chain *>(kmem_cache_alloc(link_cache, GFP_KERNEL));
}

void link_free(anon_vma_chain *link)
{
	kmem_cache_free(link_cache, link);
}

// Only the area's list is touched. Inserting into the root's tree is left to the caller, as that
// needs hierarchy_sem. The link goes to the front, so a list built by repeated calls runs
// backwards.
void link_attach(anon_vma_chain *link, vm_area_struct *area, anon_vma *root)
{
	link->link_area = area;
	link->link_root = root;
	list_add(&link->area_link, &area->anon_chain);
}

void stat_add(bool anon, long pages)
{
	node_stat_add(&contig_page_data, anon ? NS_NR_ANON_PAGES : NS_NR_MAPPED, pages);
}

/* Per page: map count + 1; the pages mapped for the first time. */
unsigned map_pages(page *first, unsigned count)
{
	// An unmapped page has _mapcount -1, so a result of 0 means its first mapping. Counts of -1, 0
	// and -1 become 0, 1 and 0 and give fresh 2.
	unsigned fresh = 0;
	for (unsigned i = 0; i < count; i++)
		fresh += __atomic_add_fetch(&first[i]._mapcount, 1, __ATOMIC_RELAXED) == 0;
	return fresh;
}

/*
 * Links dst to every root src is linked to. At fork dst has no root yet and
 * takes the first idle root met (no area, at most one child) in src's order.
 */
int link_all(vm_area_struct *dst, vm_area_struct *src, bool fork)
{
	if (!src->anon_root)
		return 0;
	anon_vma_chain *from;
	// The links are allocated before the lock is taken: an allocation may start reclaim, whose
	// walks take hierarchy_sem themselves.
	list_for_each_entry(from, &src->anon_chain, area_link)
	{
		anon_vma_chain *link = link_alloc();
		if (!link) {
			// None of these links is in a tree yet, so taking them off the list and freeing them
			// undoes everything.
			while (!list_empty(&dst->anon_chain)) {
				anon_vma_chain *made =
				    record_of(dst->anon_chain.next, anon_vma_chain, area_link);
				list_del(&made->area_link);
				link_free(made);
			}
			dst->anon_root = nullptr;
			return -ENOMEM;
		}
		link_attach(link, dst, from->link_root);
	}
	// The roots src is linked to belong to one hierarchy, so the lock in their common top covers
	// the inserts and the counts below.
	anon_vma *top = src->anon_root->top;
	down_write(&top->hierarchy_sem);
	anon_vma_chain *link;
	// link_attach put each link at the front, so walking backwards restores src's order.
	list_for_each_entry_reverse(link, &dst->anon_chain, area_link)
	{
		anon_vma *root = link->link_root;
		avc_itree_insert(link, &root->link_tree);
		if (fork && !dst->anon_root && !root->area_count && root->child_count <= 1)
			dst->anon_root = root;
	}
	// This counts dst at the idle root just taken or, outside a fork, at the root dst already had.
	// Without a root nothing is counted and anon_root_fork supplies a new one.
	if (dst->anon_root)
		dst->anon_root->area_count++;
	up_write(&top->hierarchy_sem);
	return 0;
}

/* Adds a mapping of each page and the folio's totals: the pages mapped for the first time. */
unsigned add_mappings(folio *f, page *first, unsigned count)
{
	unsigned fresh = map_pages(first, count);
	// Only a folio of several pages keeps totals of its own; for a single page _mapcount says it
	// all.
	if (folio_nr_pages(f) > 1) {
		__atomic_add_fetch(folio_large_mapcount(f), int(count), __ATOMIC_RELAXED);
		__atomic_add_fetch(folio_nr_pages_mapped(f), int(fresh), __ATOMIC_RELAXED);
	}
	return fresh;
}

/* Clears the dirty and writable bits of every present entry of the page in a shared area. */
int mkclean_one(folio *f, vm_area_struct *area, unsigned long addr) NO_THREAD_SAFETY_ANALYSIS
{
	spinlock *lock;
	ppc_pte *ptep = pte_map_and_lock(area->mm, mm_dir_entry(area->mm, addr), addr, &lock);
	if (!ptep)
		return 0;
	int cleaned = 0;
	ppc_pte e = *ptep;
	if (pte_present(e) && pte_pfn(e) == page_to_pfn(&f->head) &&
	    (e & (_PAGE_DIRTY | _PAGE_RW))) {
		// The entry is cleared and flushed before it is rewritten, so no processor can set the
		// dirty bit through a stale translation in between. The next write then faults.
		ppc_pte old = pte_clear_and_flush(area, addr, ptep);
		ppc_set_ptes(area->mm, addr, ptep,
			     old & ~u32(_PAGE_DIRTY | _PAGE_RW | _PAGE_HASHPTE), 1);
		cleaned = 1;
	}
	pte_page_unlock_unmap(ptep, lock);
	return cleaned;
}

} // namespace

extern "C" {

void anon_root_cache_init(void)
{
	cache_create_args args{};
	// The alignment leaves the low bits of a root's address zero, which gives room for the
	// FOLIO_MAPPING_ANON tag in a folio's mapping word.
	args.align = 8;
	args.ctor = root_ctor;
	root_cache = __kmem_cache_create_args("anon_vma", sizeof(anon_vma), &args,
					      SLABF_PANIC | SLABF_RCU_TYPESAFE);
	cache_create_args link_args{};
	link_args.align = 8;
	link_cache = __kmem_cache_create_args("anon_vma_chain", sizeof(anon_vma_chain), &link_args,
					      SLABF_PANIC);
}

// The link and a possible new root are allocated before the locks are taken. Another thread may
// install a root for the area meanwhile; then both are given back and the call still succeeds.
int anon_root_prepare(vm_area_struct *area)
{
	anon_vma_chain *link = link_alloc();
	if (!link)
		return -ENOMEM;
	/* A neighbour's root is shared where it may be; a fresh root counts itself as child. */
	anon_vma *root = area_find_reusable_anon_root(area);
	bool fresh = !root;
	if (fresh) {
		root = root_alloc();
		if (!root) {
			link_free(link);
			return -ENOMEM;
		}
		// A new root has itself as forked_from, so this pairs with the decrement in
		// anon_root_unlink_area when its tree becomes empty.
		root->child_count = 1;
	}
	// The order is hierarchy_sem first, then page_table_lock, which decides between two threads
	// preparing the same area.
	down_write(&root->top->hierarchy_sem);
	spin_lock(&area->mm->page_table_lock);
	bool installed = !area->anon_root;
	if (installed) {
		area->anon_root = root;
		link_attach(link, area, root);
		avc_itree_insert(link, &root->link_tree);
		root->area_count++;
	}
	spin_unlock(&area->mm->page_table_lock);
	up_write(&root->top->hierarchy_sem);
	if (!installed) {
		if (fresh)
			anon_root_put(root);
		link_free(link);
	}
	return 0;
}

// With fork false link_all looks for no idle root and counts dst at the root already set in it.
int anon_root_link_all(vm_area_struct *dst, vm_area_struct *src)
{
	return link_all(dst, src, false);
}

int anon_root_fork(vm_area_struct *child, vm_area_struct *parent)
{
	if (!parent->anon_root)
		return 0;
	// The child may start as a copy of the parent's area; with the root cleared, link_all can
	// choose one for it.
	child->anon_root = nullptr;
	anon_vma_chain *link = link_alloc();
	if (!link)
		return -ENOMEM;
	anon_vma *root = root_alloc();
	if (!root) {
		link_free(link);
		return -ENOMEM;
	}
	if (link_all(child, parent, true) < 0 || child->anon_root) {
		/* Failed, or an idle root of the hierarchy was taken over. */
		bool ok = child->anon_root != nullptr;
		anon_root_put(root);
		link_free(link);
		return ok ? 0 : -ENOMEM;
	}
	anon_vma *top = parent->anon_root->top;
	// The child's root uses the lock inside top, so it holds a reference on it; anon_root_put
	// drops that when the child's root is freed.
	__atomic_add_fetch(&top->refs, 1, __ATOMIC_RELAXED);
	root->top = top;
	root->forked_from = parent->anon_root;
	root->area_count = 1;
	child->anon_root = root;
	link_attach(link, child, root);
	down_write(&top->hierarchy_sem);
	avc_itree_insert(link, &root->link_tree);
	parent->anon_root->child_count++;
	up_write(&top->hierarchy_sem);
	return 0;
}

void anon_root_unlink_area(vm_area_struct *area)
{
	anon_vma *own = area->anon_root;
	if (!own) {
		WARN_ON_ONCE(!list_empty(&area->anon_chain));
		return;
	}
	anon_vma *top = own->top;
	// The work takes two passes because the last put of a root may free the top that holds this
	// lock. Roots whose tree became empty keep their links on the area's list until the lock is
	// dropped.
	down_write(&top->hierarchy_sem);
	anon_vma_chain *link, *link_next;
	list_for_each_entry_safe(link, link_next, &area->anon_chain, area_link)
	{
		anon_vma *root = link->link_root;
		avc_itree_remove(link, &root->link_tree);
		if (!root->link_tree.root.node) {
			root->forked_from->child_count--;
			continue; /* put after the lock is dropped */
		}
		list_del(&link->area_link);
		link_free(link);
	}
	own->area_count--;
	area->anon_root = nullptr;
	up_write(&top->hierarchy_sem);
	list_for_each_entry_safe(link, link_next, &area->anon_chain, area_link)
	{
		anon_root_put(link->link_root);
		list_del(&link->area_link);
		link_free(link);
	}
}

// A root has one reference for its own tree, and a top has one more for each root forked below it.
// The recursion ends at the top, which is its own top; that pointer is read before the memory is
// freed.
void anon_root_put(anon_vma *root)
{
	if (__atomic_sub_fetch(&root->refs, 1, __ATOMIC_ACQ_REL))
		return;
	anon_vma *top = root->top;
	kmem_cache_free(root_cache, root);
	if (top != root)
		anon_root_put(top);
}

void rmap_add_new_anon(folio *f, vm_area_struct *area, unsigned long addr, bool exclusive)
{
	if (!(area->flags & VM_DROPPABLE))
		folio_set_flag(f, PG_swapbacked);
	WARN_ON_ONCE(!area->anon_root);
	// A page that is not exclusive may be mapped anywhere in the hierarchy, so it is tied to the
	// top root.
	anon_vma *root = exclusive ? area->anon_root : area->anon_root->top;
	f->head.mapping =
	    reinterpret_cast<void *>(reinterpret_cast<uintptr_t>(root) | FOLIO_MAPPING_ANON);
	// With anon_index 16, area start 0x10000 and address 0x13000, the index is 16 + 3 = 19.
	f->head.file_index = area->anon_index + ((u32(addr) - area->start) >> PAGE_SHIFT);
	// The folio is new, so its counts are simply stored. The large count is kept one lower than
	// the number of mappings: 4 pages store 3, while the pages-mapped total is 4.
	unsigned n = folio_nr_pages(f);
	for (unsigned i = 0; i < n; i++) {
		(&f->head)[i]._mapcount = 0;
		if (exclusive)
			(&f->head)[i].flags |= 1ul << PG_anon_exclusive;
	}
	if (n > 1) {
		*folio_large_mapcount(f) = int(n) - 1;
		*folio_nr_pages_mapped(f) = int(n);
	}
	stat_add(true, n);
}

void rmap_add_file(folio *f, page *first, unsigned count, vm_area_struct *)
{
	stat_add(false, add_mappings(f, first, count));
}

// The statistics stay as they are: the pages are expected to be mapped already, so duplicating an
// entry brings no first mapping.
void rmap_dup_pages(folio *f, page *first, unsigned count)
{
	(void)add_mappings(f, first, count);
}

void rmap_add_anon(folio *f, page *first, unsigned count, vm_area_struct *, bool exclusive)
{
	if (exclusive)
		for (unsigned i = 0; i < count; i++)
			first[i].flags |= 1ul << PG_anon_exclusive;
	stat_add(true, add_mappings(f, first, count));
}

void rmap_remove(folio *f, page *first, unsigned count, vm_area_struct *area)
{
	/* A locked area's mapping held one lock on the folio; a large one only when mapped whole.
	 */
	if (area && (area->flags & (VM_LOCKED | VM_SPECIAL)) == VM_LOCKED &&
	    (folio_nr_pages(f) == 1 || count == folio_nr_pages(f)))
		folio_munlock_queue(f);
	// A result below 0 means the page's last mapping went; only such pages leave the statistics.
	unsigned last = 0;
	for (unsigned i = 0; i < count; i++)
		last += __atomic_sub_fetch(&first[i]._mapcount, 1, __ATOMIC_RELAXED) < 0;
	if (folio_nr_pages(f) > 1) {
		__atomic_sub_fetch(folio_large_mapcount(f), int(count), __ATOMIC_RELAXED);
		__atomic_sub_fetch(folio_nr_pages_mapped(f), int(last), __ATOMIC_RELAXED);
	}
	stat_add(folio_test_anon(f), -long(last));
}

int rmap_try_share_anon_page(folio *f, page *p)
{
	/* A pin may hold the page for DMA: it stays exclusive to its mapping. */
	bool maybe_pinned = folio_order(f) >= 2 ? load_once(*folio_pincount(f)) > 0
						: folio_ref_count(f) >= int(FOLIO_PIN_BIAS);
	// Folios of order 2 and up have a pin counter of their own. Smaller ones carry pins in the
	// reference count, FOLIO_PIN_BIAS for each, so very many plain references look like a pin and
	// are refused as well.
	if (maybe_pinned)
		return -EBUSY;
	p->flags &= ~(1ul << PG_anon_exclusive);
	return 0;
}

// Walks of the folio now start from the area's own root, so fewer areas are visited. This requires
// that no other area maps the folio.
void rmap_move_anon(folio *f, vm_area_struct *area)
{
	f->head.mapping = reinterpret_cast<void *>(reinterpret_cast<uintptr_t>(area->anon_root) |
						   FOLIO_MAPPING_ANON);
}

// base is the index of the area's first page. For an area of 4 pages at 0x10000 with base 8, index
// 10 gives 0x12000, indexes 6 to 9 overlap its front and give 0x10000, and index 12 gives -EFAULT.
long area_addr_of_index(vm_area_struct *area, u32 index, u32 count, u32 base)
{
	if (index >= base) {
		unsigned long addr = area->start + (unsigned long)(index - base) * PAGE_SIZE;
		if (index - base < area_pages(area))
			return long(addr);
		return -EFAULT;
	}
	if (index + count - 1 >= base)
		return long(area->start);
	return -EFAULT;
}

int folio_mkclean(folio *f)
{
	if (folio_test_anon(f) || !f->head.mapping || folio_mapcount(f) <= 0)
		return 0;
	auto *mapping = static_cast<page_cache_mapping *>(f->head.mapping);
	u32 first = u32(f->head.file_index), last = first + folio_nr_pages(f) - 1;
	int cleaned = 0;
	down_read(&mapping->area_tree_lock);
	for (vm_area_struct *area = vma_itree_first(&mapping->area_tree, first, last); area;
	     area = vma_itree_next(area, first, last)) {
		// Writes through a private mapping go to copies, so only shared areas can dirty the file's
		// page.
		if (!(area->flags & VM_SHARED))
			continue;
		long addr = area_addr_of_index(area, first, folio_nr_pages(f), area->pgoff);
		if (addr == -EFAULT)
			continue;
		cleaned += mkclean_one(f, area, (unsigned long)addr);
	}
	up_read(&mapping->area_tree_lock);
	return cleaned;
}
}
