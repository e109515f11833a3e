/*
 * Moving folios. A folio to move is isolated (off its LRU list, with a
 * reference of its own), locked, and every entry mapping it is replaced by
 * a migration entry naming its frame; its owner then moves contents,
 * mapping slot, flags and private data to the target, and the migration
 * entries are turned into entries for the target (or back to the source
 * when the move failed). A fault on a migration entry waits for the folio
 * lock and refaults. Page-cache lookups cannot take a reference during the
 * mapping switch: the source's count is frozen at zero across it.
 */
#include <asm/pgtable.h>
#include <norva/backing-dev.h>
#include <norva/bug.h>
#include <norva/buffer_head.h>
#include <norva/lru.h>
#include <norva/migrate.h>
#include <norva/mm.h>
#include <norva/mmzone.h>
#include <norva/page_cache.h>
#include <norva/pagemap.h>
#include <norva/pgtable.h>
#include <norva/preempt.h>
#include <norva/printk.h>
#include <norva/rmap.h>
#include <norva/spinlock.h>
#include <norva/string.h>
#include <norva/swap_area.h>
#include <norva/vmstat.h>
#include <norva/writeback.h>

namespace
{

void isolated_account(folio *f, long sign)
{
	node_stat_add(&contig_page_data,
		      folio_test_anon(f) ? NS_NR_ISOLATED_ANON : NS_NR_ISOLATED_FILE,
		      sign * long(folio_nr_pages(f)));
}

const movable_operations *movable_registry[2];

int registry_slot(unsigned type)
{
	if (type == PAGE_TYPE_OFFLINE)
		return 0;
	if (type == PAGE_TYPE_ZSMALLOC)
		return 1;
	return -1;
}

const movable_operations *page_movable_ops(const page *p)
{
	int slot = registry_slot(unsigned(p->_mapcount) >> 24);
	return slot < 0 ? nullptr : movable_registry[slot];
}

/* Map-count changes of one page, with the node's mapped counters. */
void page_unmapped(folio *f, page *p)
{
	bool last = __atomic_sub_fetch(&p->_mapcount, 1, __ATOMIC_RELAXED) < 0;
	if (folio_nr_pages(f) > 1) {
		__atomic_sub_fetch(folio_large_mapcount(f), 1, __ATOMIC_RELAXED);
		__atomic_sub_fetch(folio_nr_pages_mapped(f), int(last), __ATOMIC_RELAXED);
	}
	if (last)
		node_stat_add(&contig_page_data,
			      folio_test_anon(f) ? NS_NR_ANON_PAGES : NS_NR_MAPPED, -1);
}

void page_mapped_again(folio *f, page *p)
{
	bool fresh = __atomic_add_fetch(&p->_mapcount, 1, __ATOMIC_RELAXED) == 0;
	if (folio_nr_pages(f) > 1) {
		__atomic_add_fetch(folio_large_mapcount(f), 1, __ATOMIC_RELAXED);
		__atomic_add_fetch(folio_nr_pages_mapped(f), int(fresh), __ATOMIC_RELAXED);
	}
	if (fresh)
		node_stat_add(&contig_page_data,
			      folio_test_anon(f) ? NS_NR_ANON_PAGES : NS_NR_MAPPED, 1);
}

void walk_setup(page_vma_walk *w, folio *named, folio *f, vm_area_struct *area, unsigned long addr,
		u32 flags)
{
	*w = {};
	w->first_frame = page_to_pfn(&named->head);
	w->frame_count = folio_nr_pages(f);
	w->first_index = u32(f->head.file_index);
	w->walk_area = area;
	w->walk_addr = addr;
	w->walk_flags = flags;
	w->anon = folio_test_anon(f);
}

/* Every present entry of the folio in the area becomes a migration entry. */
bool migration_unmap_one(folio *f, vm_area_struct *area, unsigned long addr, void *)
{
	page_vma_walk w;
	walk_setup(&w, f, f, area, addr, PVW_SYNC);
	while (page_vma_walk_next(&w)) {
		page *p = pfn_to_page(pte_pfn(*w.entry_ptr));
		ppc_pte old = pte_clear_and_flush(area, w.walk_addr, w.entry_ptr);
		if (old & _PAGE_DIRTY)
			folio_set_flag(f, PG_dirty);
		u32 type = SWP_MIGRATION_READ;
		bool exclusive = folio_test_anon(f) && (p->flags & (1ul << PG_anon_exclusive));
		if (old & _PAGE_RW)
			type = SWP_MIGRATION_WRITE;
		else if (exclusive)
			type = SWP_MIGRATION_READ_EXCL;
		p->flags &= ~(1ul << PG_anon_exclusive);
		*w.entry_ptr = (*w.entry_ptr & _PAGE_HASHPTE) |
			       pte_make_swp(type, u32(page_to_pfn(p))) |
			       (exclusive ? PTE_SWP_EXCLUSIVE : 0);
		page_unmapped(f, p);
		folio_put(f);
	}
	return true;
}

struct restore_request {
	folio *src;
	folio *dst;
};

/* Every migration entry naming the source's frames maps the target's page instead. */
bool migration_restore_one(folio *f, vm_area_struct *area, unsigned long addr, void *arg)
{
	auto *rq = static_cast<restore_request *>(arg);
	page_vma_walk w;
	walk_setup(&w, rq->src, f, area, addr, PVW_SYNC | PVW_MIGRATION);
	while (page_vma_walk_next(&w)) {
		ppc_pte old = *w.entry_ptr;
		u32 type = pte_swp_type(old);
		page *p = &rq->dst->head + (pte_swp_offset(old) - page_to_pfn(&rq->src->head));
		ppc_pte e = (u32(page_to_pfn(p)) << PAGE_SHIFT) | area->page_prot | _PAGE_ACCESSED;
		if (type == SWP_MIGRATION_WRITE && (area->flags & VM_WRITE))
			e |= _PAGE_RW | _PAGE_READ | _PAGE_DIRTY;
		else
			e &= ~u32(_PAGE_RW);
		if (folio_test_anon(rq->dst) && (old & PTE_SWP_EXCLUSIVE))
			p->flags |= 1ul << PG_anon_exclusive;
		folio_get(rq->dst);
		page_mapped_again(rq->dst, p);
		/* No fault is being served: the hash table is filled on the next access. */
		ppc_set_ptes(area->mm, w.walk_addr, w.entry_ptr, e, 1);
	}
	return true;
}

/* A reference on the anonymous root of a mapped folio, so that the walk back finds it. */
anon_vma *anon_root_hold(folio *f)
{
	if (!folio_test_anon(f))
		return nullptr;
	preempt_disable();
	anon_vma *root = folio_anon_root(f);
	if (folio_mapcount(f) <= 0 || !__atomic_load_n(&root->refs, __ATOMIC_RELAXED)) {
		preempt_enable();
		return nullptr;
	}
	__atomic_fetch_add(&root->refs, 1, __ATOMIC_RELAXED);
	preempt_enable();
	return root;
}

/* With the folio's reverse-map lock held by the caller. */
void migration_entries_remove(folio *src, folio *dst)
{
	restore_request rq = {src, dst};
	rmap_walk_request req = {};
	req.cookie = &rq;
	req.per_area = migration_restore_one;
	rmap_walk_folio_locked(dst, &req);
}

/*
 * The reverse-map lock of a mapped folio, held from its unmap to the
 * restore of its entries (the anonymous root also keeps a reference).
 */
void rmap_lock_for_move(folio *f, anon_vma *root) NO_THREAD_SAFETY_ANALYSIS
{
	if (root)
		down_read(&root->top->hierarchy_sem);
	else
		down_read(&static_cast<page_cache_mapping *>(f->head.mapping)->area_tree_lock);
}

void rmap_unlock_after_move(page_cache_mapping *m, anon_vma *root) NO_THREAD_SAFETY_ANALYSIS
{
	if (root)
		up_read(&root->top->hierarchy_sem);
	else
		up_read(&m->area_tree_lock);
}

/* Flags that follow the folio to its new page. */
void migrate_flags(folio *dst, folio *src)
{
	/* One read of the source's flags, one update of each folio. */
	constexpr unsigned long copied = (1ul << PG_referenced) | (1ul << PG_uptodate) |
					 (1ul << PG_workingset) | (1ul << PG_owner_2) |
					 (1ul << PG_dirty) | (1ul << PG_reclaim) |
					 (1ul << PG_owner_priv_1) | (1ul << PG_mlocked) |
					 (3ul << 26); /* reclaim reference bits */
	unsigned long flags = __atomic_load_n(&src->head.flags, __ATOMIC_RELAXED);
	unsigned long give = flags & copied, take = flags & (1ul << PG_mlocked);
	if ((flags & (1ul << PG_owner_priv_1)) && (flags & (1ul << PG_swapbacked)) &&
	    folio_test_anon(src))
		take |= 1ul << PG_owner_priv_1;
	/* Active, or else unevictable, moves. */
	unsigned long lru_bit = (flags & (1ul << PG_active))        ? 1ul << PG_active
				: (flags & (1ul << PG_unevictable)) ? 1ul << PG_unevictable
								    : 0;
	give |= lru_bit;
	take |= lru_bit;
	__atomic_fetch_or(&dst->head.flags, give, __ATOMIC_RELAXED);
	if (take)
		__atomic_fetch_and(&src->head.flags, ~take, __ATOMIC_RELAXED);
	if (flags & (1ul << PG_mlocked)) {
		long n = long(folio_nr_pages(src));
		zone_stat_add(page_zone(&src->head), NR_MLOCK, -n);
		zone_stat_add(page_zone(&dst->head), NR_MLOCK, n);
	}
	if (folio_test_flag(dst, PG_writeback))
		folio_end_writeback(dst);
}

int copy_contents(folio *dst, folio *src)
{
	unsigned n = folio_nr_pages(src);
	for (unsigned i = 0; i < n; i++)
		ppc_page_copy_user(page_address(&dst->head + i), page_address(&src->head + i), 0,
				   &dst->head + i);
	return 0;
}

bool folio_in_swap_cache(const folio *f)
{
	return folio_test_flag(f, PG_swapbacked) && folio_test_flag(f, PG_swapcache);
}

/* The references a folio holds when only its owners and the mover have it. */
int expected_refs(page_cache_mapping *m, folio *f)
{
	int refs = 1 + folio_mapcount(f);
	if (folio_nr_pages(f) > 1)
		refs = 1 + *folio_large_mapcount(f) + 1;
	/* The page cache, or the swap cache, holds one reference per page. */
	if (m || folio_in_swap_cache(f))
		refs += int(folio_nr_pages(f));
	if (folio_test_flag(f, PG_private))
		refs++;
	return refs;
}

/* Node counters that follow pages moving between zones. */
void move_zone_counters(page_cache_mapping *m, folio *dst, folio *src)
{
	zone *from = page_zone(&src->head), *to = page_zone(&dst->head);
	if (from == to || !m)
		return;
	long n = long(folio_nr_pages(src));
	if (folio_test_flag(src, PG_dirty) && mapping_can_writeback(m)) {
		zone_stat_add(from, NR_ZONE_WRITE_PENDING, -n);
		zone_stat_add(to, NR_ZONE_WRITE_PENDING, n);
	}
}

/* The mapping switch: 0, or -EAGAIN when someone else holds a reference. */
int move_mapping(page_cache_mapping *m, folio *dst, folio *src,
		 int expected) NO_THREAD_SAFETY_ANALYSIS
{
	if (!m) {
		/* A swap-cache folio: its slots name the target once the count is frozen. */
		if (folio_in_swap_cache(src)) {
			if (swap_cache_migrate(dst, src, expected))
				return -EAGAIN;
		} else if (folio_ref_count(src) != expected) {
			return -EAGAIN;
		}
		dst->head.file_index = src->head.file_index;
		dst->head.mapping = src->head.mapping;
		if (folio_test_flag(src, PG_swapbacked))
			folio_set_flag(dst, PG_swapbacked);
		return 0;
	}
	unsigned n = folio_nr_pages(src);
	xa_lock_irq(&m->index);
	int refs = expected;
	if (!__atomic_compare_exchange_n(&src->head._refcount, &refs, 0, false, __ATOMIC_ACQ_REL,
					 __ATOMIC_RELAXED)) {
		xa_unlock_irq(&m->index);
		return -EAGAIN;
	}
	dst->head.file_index = src->head.file_index;
	dst->head.mapping = src->head.mapping;
	folio_ref_add(dst, int(n));
	if (folio_test_flag(src, PG_swapbacked))
		folio_set_flag(dst, PG_swapbacked);
	if (folio_test_flag(src, PG_dirty)) {
		folio_set_flag(dst, PG_dirty);
		folio_clear_flag(src, PG_dirty);
	}
	for (unsigned i = 0; i < n; i++) {
		XA_CURSOR(xas, &m->index, src->head.file_index + i);
		xas_store_entry(&xas, dst);
	}
	move_zone_counters(m, dst, src);
	/* The cache's references now belong to the target. */
	set_page_count(&src->head, expected - int(n));
	xa_unlock_irq(&m->index);
	return 0;
}

/* Moves the private word and its reference. */
void move_private(folio *dst, folio *src)
{
	if (!folio_test_flag(src, PG_private))
		return;
	dst->head.private_word = src->head.private_word;
	src->head.private_word = 0;
	folio_clear_flag(src, PG_private);
	folio_set_flag(dst, PG_private);
	folio_get(dst);
	folio_put(src);
}

int generic_move(page_cache_mapping *m, folio *dst, folio *src)
{
	int expected = expected_refs(m, src);
	if (folio_ref_count(src) != expected)
		return -EAGAIN;
	int err = copy_contents(dst, src);
	if (err)
		return err;
	err = move_mapping(m, dst, src, expected);
	if (err)
		return err;
	move_private(dst, src);
	migrate_flags(dst, src);
	return 0;
}

/*
 * Locks every buffer of a ring; in asynchronous mode a locked one gives
 * false with the ring left as it was.
 */
bool ring_lock(buffer_head *head, int mode)
{
	buffer_head *bh = head;
	do {
		if (!buffer_trylock(bh)) {
			if (mode == MIGRATE_MODE_ASYNC) {
				for (buffer_head *u = head; u != bh; u = u->b_ring_next)
					unlock_buffer(u);
				return false;
			}
			buffer_lock(bh);
		}
		bh = bh->b_ring_next;
	} while (bh != head);
	return true;
}

void ring_unlock(buffer_head *head)
{
	buffer_head *bh = head;
	do {
		unlock_buffer(bh);
		bh = bh->b_ring_next;
	} while (bh != head);
}

bool ring_referenced(buffer_head *head)
{
	buffer_head *bh = head;
	do {
		if (atomic_read(&bh->b_refs))
			return true;
		bh = bh->b_ring_next;
	} while (bh != head);
	return false;
}

int buffer_move(page_cache_mapping *m, folio *dst, folio *src, int mode, bool check_refs)
{
	buffer_head *head = folio_buffers(src);
	if (!head)
		return migrate_folio(m, dst, src, mode);
	if (folio_ref_count(src) != expected_refs(m, src))
		return -EAGAIN;
	if (!ring_lock(head, mode))
		return -EAGAIN;
	if (check_refs && ring_referenced(head)) {
		/* The lookup caches may be all that holds them. */
		buffer_lru_invalidate_all();
		if (ring_referenced(head)) {
			ring_unlock(head);
			return -EAGAIN;
		}
	}
	char *old_base = static_cast<char *>(page_address(&src->head));
	int err = generic_move(m, dst, src);
	if (!err) {
		buffer_head *bh = head;
		do {
			buffer_attach_folio_offset(bh, dst, size_t(bh->b_addr - old_base));
			bh = bh->b_ring_next;
		} while (bh != head);
	}
	ring_unlock(head);
	return err;
}

/* The owner moves the folio. */
int move_to(folio *dst, folio *src, int mode)
{
	if (page_has_movable_ops(&src->head)) {
		const movable_operations *ops = page_movable_ops(&src->head);
		return ops ? ops->migrate_page(&dst->head, &src->head, mode) : -EAGAIN;
	}
	if (folio_test_anon(src))
		return migrate_folio(nullptr, dst, src, mode);
	auto *m = static_cast<page_cache_mapping *>(src->head.mapping);
	if (!m)
		return migrate_folio(nullptr, dst, src, mode);
	if (m->ops && m->ops->migrate_folio)
		return m->ops->migrate_folio(m, dst, src, mode);
	printk_once(KERN_WARNING "%ps does not implement migrate_folio\n", m->ops);
	if (folio_test_flag(src, PG_dirty) && mode == MIGRATE_MODE_ASYNC)
		return -EBUSY;
	if (folio_test_flag(src, PG_private) && m->ops && m->ops->release_folio &&
	    !m->ops->release_folio(src, GFP_KERNEL))
		return -EAGAIN;
	return filemap_migrate_folio(m, dst, src, mode);
}

/* The state of a list move. */
struct folio_move_run {
	migration_alloc_fn alloc;
	migration_free_fn free_fn;
	unsigned long data;
	int mode;
	unsigned succeeded, failed, thp_succeeded, thp_failed;
};

void target_release(folio_move_run *lm, folio *dst)
{
	if (lm->free_fn)
		lm->free_fn(dst, lm->data);
	else
		folio_put(dst);
}

/* A source that leaves: off the list, out of the isolated counts, its last reference dropped. */
void source_done(folio *src)
{
	list_del(&src->head.lru);
	if (page_has_movable_ops(&src->head)) {
		src->head.flags &= ~(1ul << PAGE_MOVABLE_ISOLATED_BIT);
	} else {
		isolated_account(src, -1);
		src->head.mapping = nullptr;
	}
	folio_put(src);
}

/*
 * One pass over one folio: 0 when moved (the source is gone from the list),
 * -EAGAIN to try again, -ENOMEM when no target could be had, or another
 * error for a folio that cannot move.
 */
int move_one(folio_move_run *lm, folio *src, int mode)
{
	if (folio_ref_count(src) == 1 && !page_has_movable_ops(&src->head)) {
		/* Freed by its owner meanwhile: nothing is left to move. */
		folio_clear_flag(src, PG_active);
		folio_clear_flag(src, PG_unevictable);
		source_done(src);
		return 0;
	}
	if (mode == MIGRATE_MODE_ASYNC) {
		if (!folio_trylock(src))
			return -EAGAIN;
	} else {
		folio_lock(src);
	}
	if (folio_test_flag(src, PG_writeback)) {
		if (mode != MIGRATE_MODE_SYNC) {
			folio_unlock(src);
			return -EAGAIN;
		}
		folio_wait_writeback(src);
	}
	folio *dst = lm->alloc(src, lm->data);
	if (!dst) {
		folio_unlock(src);
		return -ENOMEM;
	}
	dst->head.flags |= 1ul << PG_locked;
	bool movable_ops = page_has_movable_ops(&src->head);
	bool was_mapped = !movable_ops && folio_mapcount(src) > 0;
	anon_vma *root = nullptr;
	page_cache_mapping *file_map = nullptr;
	bool locked = false;
	int err = 0;
	if (was_mapped && folio_test_anon(src) && !(root = anon_root_hold(src))) {
		err = -EAGAIN;
	} else if (was_mapped) {
		if (!root)
			file_map = static_cast<page_cache_mapping *>(src->head.mapping);
		rmap_lock_for_move(src, root);
		locked = true;
		folio_migration_unmap(src, UNMAP_RMAP_LOCKED);
		if (folio_mapcount(src) > 0)
			err = -EAGAIN;
	}
	if (!err)
		err = move_to(dst, src, mode);
	if (locked) {
		migration_entries_remove(src, err ? src : dst);
		rmap_unlock_after_move(file_map, root);
	}
	if (root)
		anon_root_put(root);
	folio_unlock(src);
	dst->head.flags &= ~(1ul << PG_locked);
	if (err) {
		target_release(lm, dst);
		return err;
	}
	if (!movable_ops)
		folio_add_lru(dst);
	folio_put(dst);
	source_done(src);
	return 0;
}

void count_result(folio_move_run *lm, folio *f, bool ok)
{
	bool large = folio_nr_pages(f) > 1;
	if (ok) {
		lm->succeeded += folio_nr_pages(f);
		lm->thp_succeeded += large;
	} else {
		lm->failed += folio_nr_pages(f);
		lm->thp_failed += large;
	}
}

/*
 * Runs passes over the folios of batch until none asks for another: the
 * moved leave, failed ones go to failed. -ENOMEM stops everything.
 */
int run_passes(folio_move_run *lm, list_head *batch, list_head *failed, int mode, int passes)
{
	for (int pass = 0; pass < passes && !list_empty(batch); pass++) {
		list_head *at = batch->next;
		while (at != batch) {
			list_head *next = at->next;
			folio *f = reinterpret_cast<folio *>(record_of(at, page, lru));
			unsigned pages = folio_nr_pages(f);
			bool large = pages > 1;
			int err = move_one(lm, f, mode);
			if (!err) {
				lm->succeeded += pages;
				lm->thp_succeeded += large;
			} else if (err == -ENOMEM) {
				return err;
			} else if (err != -EAGAIN) {
				count_result(lm, f, false);
				list_move_tail(at, failed);
			}
			at = next;
		}
	}
	/* What still asks for another pass has failed. */
	while (!list_empty(batch)) {
		folio *f = reinterpret_cast<folio *>(record_of(batch->next, page, lru));
		count_result(lm, f, false);
		list_move_tail(batch->next, failed);
	}
	return 0;
}

int run_batch(folio_move_run *lm, list_head *batch, list_head *failed)
{
	if (lm->mode == MIGRATE_MODE_ASYNC)
		return run_passes(lm, batch, failed, MIGRATE_MODE_ASYNC, MIGRATION_ASYNC_PASSES);
	list_head left;
	INIT_LIST_HEAD(&left);
	int err = run_passes(lm, batch, &left, MIGRATE_MODE_ASYNC, MIGRATION_SYNC_FIRST_PASSES);
	/* The asynchronous round's failures are retried synchronously, one folio at a time. */
	while (!list_empty(&left)) {
		folio *f = reinterpret_cast<folio *>(record_of(left.next, page, lru));
		lm->failed -= folio_nr_pages(f);
		lm->thp_failed -= folio_nr_pages(f) > 1;
		if (err) {
			count_result(lm, f, false);
			list_move_tail(left.next, failed);
			continue;
		}
		list_head one;
		INIT_LIST_HEAD(&one);
		list_move_tail(left.next, &one);
		err = run_passes(lm, &one, failed, lm->mode, MIGRATION_SYNC_PASSES);
		if (err)
			list_splice_tail(&one, failed);
	}
	return err;
}

} // namespace

extern "C" {

bool folio_isolate_from_lru(folio *f)
{
	if (!folio_test_flag(f, PG_lru))
		return false;
	folio_get(f);
	folio_release_from_lru(f);
	isolated_account(f, 1);
	return true;
}

folio *migration_target_alloc(folio *src, unsigned long data)
{
	auto *t = reinterpret_cast<migration_target *>(data);
	gfp_mask gfp = t ? t->gfp : GFP_HIGHUSER_MOVABLE;
	unsigned order = folio_order(src);
	if (order)
		gfp = (gfp & ~gfp_mask(__GFP_RECLAIM)) | GFP_TRANSHUGE;
	if (page_zone_index(&src->head) == ZONE_MOVABLE)
		gfp |= __GFP_HIGHMEM;
	return __folio_alloc_noprof(gfp, order, t ? t->node : -1, nullptr);
}

int migrate_folio(page_cache_mapping *m, folio *dst, folio *src, int)
{
	BUG_ON(folio_test_flag(src, PG_writeback));
	return generic_move(m, dst, src);
}

int buffer_migrate_folio(page_cache_mapping *m, folio *dst, folio *src, int mode)
{
	return buffer_move(m, dst, src, mode, false);
}

int buffer_migrate_folio_checked(page_cache_mapping *m, folio *dst, folio *src, int mode)
{
	return buffer_move(m, dst, src, mode, true);
}

int filemap_migrate_folio(page_cache_mapping *m, folio *dst, folio *src, int mode)
{
	return migrate_folio(m, dst, src, mode);
}

int migration_run_list(list_head *list, migration_alloc_fn alloc, migration_free_fn free_fn,
		       unsigned long data, int mode, int, unsigned *succeeded)
{
	folio_move_run lm = {
	    alloc ? alloc : migration_target_alloc, free_fn, data, mode, 0, 0, 0, 0};
	list_head failed;
	INIT_LIST_HEAD(&failed);
	int err = 0;
	while (!list_empty(list) && !err) {
		/* A batch of at most 512 pages. */
		list_head batch;
		INIT_LIST_HEAD(&batch);
		unsigned pages = 0;
		while (!list_empty(list)) {
			folio *f = reinterpret_cast<folio *>(record_of(list->next, page, lru));
			if (pages && pages + folio_nr_pages(f) > MIGRATION_BATCH_PAGES)
				break;
			pages += folio_nr_pages(f);
			list_move_tail(list->next, &batch);
		}
		err = run_batch(&lm, &batch, &failed);
		list_splice_tail(&batch, &failed);
	}
	list_splice_tail(&failed, list);
	vm_event_count(VE_PGMIGRATE_SUCCESS, lm.succeeded);
	vm_event_count(VE_PGMIGRATE_FAIL, lm.failed);
	vm_event_count(VE_THP_MIGRATION_SUCCESS, lm.thp_succeeded);
	vm_event_count(VE_THP_MIGRATION_FAIL, lm.thp_failed);
	if (succeeded)
		*succeeded = lm.succeeded;
	if (err)
		return err;
	int left = 0;
	for (list_head *at = list->next; at != list; at = at->next)
		left++;
	return left;
}

void migration_putback_list(list_head *list)
{
	while (!list_empty(list)) {
		folio *f = reinterpret_cast<folio *>(record_of(list->next, page, lru));
		list_del(&f->head.lru);
		if (page_has_movable_ops(&f->head)) {
			const movable_operations *ops = page_movable_ops(&f->head);
			folio_lock(f);
			if (ops)
				ops->putback_page(&f->head);
			f->head.flags &= ~(1ul << PAGE_MOVABLE_ISOLATED_BIT);
			folio_unlock(f);
			folio_put(f);
			continue;
		}
		isolated_account(f, -1);
		folio_add_lru(f);
		folio_put(f);
	}
}

void movable_pages_putback(list_head *list)
{
	migration_putback_list(list);
}

int movable_ops_set(const movable_operations *ops, unsigned type)
{
	int slot = registry_slot(type);
	if (slot < 0)
		return -EINVAL;
	if (ops && movable_registry[slot])
		return -EBUSY;
	movable_registry[slot] = ops;
	return 0;
}

bool movable_ops_isolate(page *p, int mode)
{
	folio *f = page_folio(p);
	if (!folio_try_get(f))
		return false;
	if (!page_has_movable_ops(p) || !folio_trylock(f))
		goto put;
	if (p->flags & (1ul << PAGE_MOVABLE_ISOLATED_BIT))
		goto unlock;
	{
		const movable_operations *ops = page_movable_ops(p);
		if (!ops) {
			WARN_ON_ONCE(1);
			goto unlock;
		}
		if (!ops->isolate_page(p, mode))
			goto unlock;
	}
	p->flags |= 1ul << PAGE_MOVABLE_ISOLATED_BIT;
	folio_unlock(f);
	return true;
unlock:
	folio_unlock(f);
put:
	folio_put(f);
	return false;
}

void folio_migration_unmap(folio *f, u32 flags)
{
	rmap_walk_request req = {};
	req.per_area = migration_unmap_one;
	req.lock_root = folio_anon_root_lock_read;
	if (flags & UNMAP_RMAP_LOCKED)
		rmap_walk_folio_locked(f, &req);
	else
		rmap_walk_folio(f, &req);
}

void folio_wait_migration_unlock(u32 entry, spinlock *ptl) NO_THREAD_SAFETY_ANALYSIS
{
	folio *f = page_folio(pfn_to_page(pte_swp_offset(entry)));
	bool held = folio_try_get(f);
	spin_unlock(ptl);
	if (!held)
		return;
	folio_wait_locked(f);
	folio_put(f);
}

void migration_wait_on_entry(mm_struct *mm, u32 *dir_entry,
			     unsigned long addr) NO_THREAD_SAFETY_ANALYSIS
{
	spinlock *ptl;
	ppc_pte *ptep = pte_map_and_lock(mm, dir_entry, addr, &ptl);
	if (!ptep)
		return;
	ppc_pte e = *ptep;
	if (pte_present(e) || pte_none(e) || pte_swp_type(e) < SWP_MIGRATION_READ ||
	    pte_swp_type(e) > SWP_MIGRATION_WRITE) {
		pte_page_unlock_unmap(ptep, ptl);
		return;
	}
	pte_page_unmap(ptep);
	folio_wait_migration_unlock(e, ptl);
}
}
