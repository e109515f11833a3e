/*
 * The LRU lists of the memory node and the folio batches that feed them:
 * folios wait in a CPU's batch (holding one reference each) until 31 have
 * gathered, so the list lock is taken once per batch. A folio whose only
 * reference is its batch's when the batch moves is freed unlisted. While
 * the multi-generation LRU is on, evictable folios go to its generation
 * lists instead of the classic ones.
 * Folios of locked areas go through the mlock batch to the unevictable list.
 */
#include <asm/irqflags.h>
#include <norva/buffer_head.h>
#include <norva/bug.h>
#include <norva/lru.h>
#include <norva/lru_gen.h>
#include <norva/mlock.h>
#include <norva/mm.h>
#include <norva/mm_area.h>
#include <norva/mmzone.h>
#include <norva/pagemap.h>
#include <norva/preempt.h>
#include <norva/rcupdate.h>
#include <norva/rmap.h>
#include <norva/sched.h>
#include <norva/vmstat.h>
#include <norva/workingset.h>
#include <norva/zswap.h>

#include "internal.h"

namespace
{

typedef void (*lru_move_step)(folio *f);

constexpr unsigned long LRU_BIT = 1ul << PG_lru;

void lru_count(folio *f, lru_list_kind kind, long nr)
{
	node_stat_add(&contig_page_data, node_stat_item(int(NS_NR_INACTIVE_ANON) + int(kind)), nr);
	zone_stat_add(page_zone(&f->head), zone_stat_item(int(NR_ZONE_INACTIVE_ANON) + int(kind)),
		      nr);
}

void lru_list_add(folio *f, bool tail) NO_THREAD_SAFETY_ANALYSIS
{
	/* At the tail means "being reclaimed": the oldest generation's tail. */
	if (lru_gen_folio_insert(&node_lru_lists, f, tail))
		return;
	lru_list_kind kind = folio_lru_kind(f);
	if (tail)
		list_add_tail(&f->head.lru, &node_lru_lists.lists[kind]);
	else
		list_add(&f->head.lru, &node_lru_lists.lists[kind]);
	lru_count(f, kind, folio_nr_pages(f));
}

void lru_list_del(folio *f)
{
	if (lru_gen_folio_remove(&node_lru_lists, f, false))
		return;
	list_del(&f->head.lru);
	lru_list_kind kind = folio_lru_kind(f);
	lru_count(f, kind, -long(folio_nr_pages(f)));
	/* The mlock count is a field of folios on the unevictable list only. */
	if (kind == LRU_UNEVICTABLE)
		folio_mlock_count_set(f, 0);
}

/* Clears the lru bit: true if it was set (the caller now owns the list position). */
bool folio_lru_take(folio *f)
{
	return __atomic_fetch_and(&f->head.flags, ~LRU_BIT, __ATOMIC_ACQ_REL) & LRU_BIT;
}

void add_step(folio *f)
{
	bool was_unevictable = folio_test_flag(f, PG_unevictable);
	folio_clear_flag(f, PG_unevictable);
	if (!folio_can_be_evicted(f)) {
		folio_clear_flag(f, PG_active);
		folio_set_flag(f, PG_unevictable);
		folio_mlock_count_set(f, 0);
		if (!was_unevictable)
			vm_event_count(VE_UNEVICTABLE_PGS_CULLED, folio_nr_pages(f));
	} else if (was_unevictable) {
		vm_event_count(VE_UNEVICTABLE_PGS_RESCUED, folio_nr_pages(f));
	}
	lru_list_add(f, false);
}

void tail_step(folio *f)
{
	if (folio_test_flag(f, PG_unevictable))
		return;
	lru_list_del(f);
	folio_clear_flag(f, PG_active);
	lru_list_add(f, true);
	vm_event_count(VE_PGROTATED, folio_nr_pages(f));
}

void file_deactivate_step(folio *f)
{
	if (folio_test_flag(f, PG_unevictable) || folio_mapcount(f) > 0)
		return;
	bool active = folio_test_flag(f, PG_active);
	lru_list_del(f);
	folio_clear_flag(f, PG_active);
	folio_clear_flag(f, PG_referenced);
	if (folio_test_flag(f, PG_writeback) || folio_test_flag(f, PG_dirty)) {
		lru_list_add(f, false);
		folio_set_flag(f, PG_reclaim);
	} else {
		lru_list_add(f, true);
		vm_event_count(VE_PGROTATED, folio_nr_pages(f));
	}
	if (active || lru_gen_enabled())
		vm_event_count(VE_PGDEACTIVATE, folio_nr_pages(f));
}

void deactivate_step(folio *f)
{
	if (folio_test_flag(f, PG_unevictable) ||
	    (!folio_test_flag(f, PG_active) && !lru_gen_enabled()))
		return;
	lru_list_del(f);
	folio_clear_flag(f, PG_active);
	folio_clear_flag(f, PG_referenced);
	lru_list_add(f, false);
	vm_event_count(VE_PGDEACTIVATE, folio_nr_pages(f));
}

void lazyfree_step(folio *f)
{
	bool anon = reinterpret_cast<uintptr_t>(f->head.mapping) & 1;
	if (!anon || !folio_test_flag(f, PG_swapbacked) || folio_test_flag(f, PG_swapcache) ||
	    folio_test_flag(f, PG_unevictable))
		return;
	lru_list_del(f);
	folio_clear_flag(f, PG_active);
	if (lru_gen_enabled())
		(void)lru_gen_folio_forget_refs(f);
	else
		folio_clear_flag(f, PG_referenced);
	folio_clear_flag(f, PG_swapbacked);
	lru_list_add(f, false);
	vm_event_count(VE_PGLAZYFREE, folio_nr_pages(f));
}

constexpr lru_move_step move_steps[NR_LRU_BATCHES] = {
    add_step, file_deactivate_step, deactivate_step, lazyfree_step, tail_step,
};

/* Frees folios whose last reference went, as one batch. */
/*
 * Generation form of an access: the first sets referenced, the next three
 * count up to 3, and one more marks the working set.
 */
void lru_gen_mark_accessed(folio *f)
{
	constexpr unsigned long refs_mask = LRU_REFS_MASK, referenced = 1ul << PG_referenced,
				workingset = 1ul << PG_workingset;
	unsigned long old = __atomic_load_n(&f->head.flags, __ATOMIC_RELAXED), want;
	do {
		if (!(old & referenced))
			want = (old & ~refs_mask) | referenced;
		else if ((old & refs_mask) != refs_mask)
			want = old + (1ul << LRU_REFS_SHIFT);
		else
			want = old | workingset;
		if (want == old)
			return;
	} while (!__atomic_compare_exchange_n(&f->head.flags, &old, want, true, __ATOMIC_RELAXED,
					      __ATOMIC_RELAXED));
}

void folio_batch_free(folio_batch *b)
{
	for (unsigned i = 0; i < b->nr; i++) {
		folio *f = b->folios[i];
		set_page_count(&f->head, 1);
		__folio_put(f);
	}
	folio_batch_init(b);
}

void folio_batch_apply_lru_move(folio_batch *b, lru_batch_kind kind) NO_THREAD_SAFETY_ANALYSIS
{
	folio_batch unlisted;
	folio_batch_init(&unlisted);
	bool locked = false;
	unsigned long irq = 0;
	for (unsigned i = 0; i < b->nr; i++) {
		folio *f = b->folios[i];
		if (kind == LRU_BATCH_ADD) {
			int one = 1;
			if (__atomic_compare_exchange_n(&f->head._refcount, &one, 0, false,
							__ATOMIC_ACQ_REL, __ATOMIC_RELAXED)) {
				/* Only the batch holds it: free it without ever listing it. */
				folio_clear_flag(f, PG_active);
				folio_clear_flag(f, PG_unevictable);
				b->folios[i] = nullptr;
				folio_batch_add(&unlisted, f);
				continue;
			}
		} else if (!folio_lru_take(f)) {
			continue;
		}
		if (!locked) {
			irq = spin_lock_irqsave_flags(&node_lru_lists.lock);
			locked = true;
		}
		move_steps[kind](f);
		folio_set_flag(f, PG_lru);
	}
	if (locked)
		spin_unlock_irqrestore(&node_lru_lists.lock, irq);
	folio_batch_free(&unlisted);
	folio_batch_put_refs(b, nullptr);
}

void folio_batch_queue_lru_move(folio *f, lru_batch_kind kind)
{
	folio_get(f);
	unsigned long irq = 0;
	if (kind == LRU_BATCH_TAIL)
		irq = arch_local_irq_save();
	else
		preempt_disable();
	folio_batch *b = &lru_batches.batches[kind];
	if (!folio_batch_add(b, f) || folio_order(f) || load_once(lru_batching_disabled))
		folio_batch_apply_lru_move(b, kind);
	if (kind == LRU_BATCH_TAIL)
		arch_local_irq_restore(irq);
	else
		preempt_enable();
}

/* Takes a listed folio off its list with its counters (the list lock held). */
void folio_lru_remove_locked(folio *f)
{
	lru_list_del(f);
	folio_clear_flag(f, PG_lru);
	if (!(folio_test_flag(f, PG_active) && folio_test_flag(f, PG_unevictable))) {
		folio_clear_flag(f, PG_active);
		folio_clear_flag(f, PG_unevictable);
	}
}

} // namespace

extern "C" {

node_lru node_lru_lists;
lru_batch_set lru_batches;
int lru_batching_disabled;

void node_lru_init(void) NO_THREAD_SAFETY_ANALYSIS
{
	spin_lock_init(&node_lru_lists.lock);
	for (auto &l : node_lru_lists.lists)
		INIT_LIST_HEAD(&l);
	for (auto &b : lru_batches.batches)
		folio_batch_init(&b);
	lru_batching_disabled = 0;
	lru_gen_init_node_lru(&node_lru_lists);
	zswap_lruvec_init(&node_lru_lists);
}

lru_list_kind folio_lru_kind(const folio *f)
{
	if (folio_test_flag(f, PG_unevictable))
		return LRU_UNEVICTABLE;
	unsigned kind = folio_test_flag(f, PG_swapbacked) ? 0 : 2;
	return lru_list_kind(kind + (folio_test_flag(f, PG_active) ? 1 : 0));
}

void folio_add_lru(folio *f)
{
	/* Faulted in by a task using it (not one living off the reserves): it counts as used. */
	task_struct *me = get_current();
	if (lru_gen_enabled() && folio_can_be_evicted(f) &&
	    (__atomic_load_n(&me->task_bits, __ATOMIC_RELAXED) & TASK_BIT_FAULT_RECENCY) &&
	    !(me->flags & TF_MEMALLOC)) {
		if (folio_test_flag(f, PG_workingset))
			folio_set_flag(f, PG_active);
		else if (!folio_test_flag(f, PG_referenced))
			folio_mark_accessed(f);
	}
	folio_batch_queue_lru_move(f, LRU_BATCH_ADD);
}

bool folio_can_be_evicted(folio *f)
{
	auto *m = folio_mapping(f);
	if (m && mapping_flag(m, MAPPING_BIT_UNEVICTABLE))
		return false;
	return !folio_test_flag(f, PG_mlocked);
}

void folio_lru_add_locked(folio *f)
{
	lru_list_add(f, false);
}

void folio_lru_unlink_locked(folio *f)
{
	lru_list_del(f);
}

/* A folio faulted into a locked area (raw-frame and I/O areas are never locked) is mlocked. */
void folio_add_lru_for_area(folio *f, vm_area_struct *area)
{
	if ((area->flags & (VM_LOCKED | VM_SPECIAL)) == VM_LOCKED)
		folio_mlock_queue_new(f);
	else
		folio_add_lru(f);
}

void folio_rotate_to_tail(folio *f)
{
	if (folio_test_flag(f, PG_locked) || folio_test_flag(f, PG_dirty) ||
	    folio_test_flag(f, PG_unevictable) || !folio_test_flag(f, PG_lru))
		return;
	folio_batch_queue_lru_move(f, LRU_BATCH_TAIL);
}

void folio_queue_file_deactivation(folio *f)
{
	if (folio_test_flag(f, PG_unevictable) || !folio_test_flag(f, PG_lru))
		return;
	if (lru_gen_enabled() && lru_gen_folio_forget_refs(f))
		return;
	folio_batch_queue_lru_move(f, LRU_BATCH_FILE_DEACTIVATE);
}

void folio_queue_deactivation(folio *f)
{
	if (folio_test_flag(f, PG_unevictable) || !folio_test_flag(f, PG_lru))
		return;
	if (lru_gen_enabled() ? lru_gen_folio_forget_refs(f) : !folio_test_flag(f, PG_active))
		return;
	folio_batch_queue_lru_move(f, LRU_BATCH_DEACTIVATE);
}

void folio_promote_now(folio *f)
{
	if (!folio_lru_take(f))
		return;
	{
		spin_guard_irqsave guard(&node_lru_lists.lock);
		if (!folio_test_flag(f, PG_active) && !folio_test_flag(f, PG_unevictable)) {
			lru_list_del(f);
			folio_set_flag(f, PG_active);
			lru_list_add(f, false);
			vm_event_count(VE_PGACTIVATE, folio_nr_pages(f));
		}
	}
	folio_set_flag(f, PG_lru);
}

void folio_mark_accessed(folio *f)
{
	if (folio_test_flag(f, PG_dropbehind))
		return;
	if (lru_gen_enabled() && !folio_test_flag(f, PG_unevictable)) {
		lru_gen_mark_accessed(f);
		return;
	}
	if (!folio_test_flag(f, PG_referenced)) {
		folio_set_flag(f, PG_referenced);
		return;
	}
	if (folio_test_flag(f, PG_unevictable) || folio_test_flag(f, PG_active))
		return;
	if (folio_test_flag(f, PG_lru)) {
		folio_promote_now(f);
	} else {
		/* Still waiting in the add batch: it is listed active when the batch moves. */
		preempt_disable();
		folio_batch *b = &lru_batches.batches[LRU_BATCH_ADD];
		for (unsigned i = b->nr; i-- > 0;) {
			if (b->folios[i] == f) {
				folio_set_flag(f, PG_active);
				break;
			}
		}
		preempt_enable();
	}
	nonresident_age_advance(folio_nr_pages(f));
	folio_clear_flag(f, PG_referenced);
}

void lru_batch_set_drain(void)
{
	static constexpr lru_batch_kind order[] = {LRU_BATCH_ADD, LRU_BATCH_TAIL,
						   LRU_BATCH_FILE_DEACTIVATE, LRU_BATCH_DEACTIVATE,
						   LRU_BATCH_LAZYFREE};
	for (lru_batch_kind kind : order) {
		folio_batch *b = &lru_batches.batches[kind];
		if (!folio_batch_count(b))
			continue;
		if (kind == LRU_BATCH_TAIL) {
			unsigned long irq = arch_local_irq_save();
			folio_batch_apply_lru_move(b, kind);
			arch_local_irq_restore(irq);
		} else {
			folio_batch_apply_lru_move(b, kind);
		}
	}
}

void lru_drain_local_batches(void)
{
	preempt_disable();
	lru_batch_set_drain();
	mlock_batch_drain_local();
	preempt_enable();
}

void lru_drain_with_zone(zone *z)
{
	preempt_disable();
	lru_batch_set_drain();
	pcp_drain_all(z);
	mlock_batch_drain_local();
	preempt_enable();
}

void lru_drain_all_batches(void)
{
	lru_drain_local_batches();
}

void lru_batches_disable(void)
{
	__atomic_fetch_add(&lru_batching_disabled, 1, __ATOMIC_RELAXED);
	synchronize_rcu();
	lru_batch_set_drain();
	buffer_lru_drop_local();
	mlock_batch_drain_local();
}

void folio_release_from_lru(folio *f)
{
	if (!folio_test_flag(f, PG_lru))
		return;
	spin_guard_irqsave guard(&node_lru_lists.lock);
	folio_lru_remove_locked(f);
}

void folio_queue_lazyfree(folio *f)
{
	bool anon = reinterpret_cast<uintptr_t>(f->head.mapping) & 1;
	if (anon && folio_test_flag(f, PG_swapbacked) && folio_test_flag(f, PG_lru) &&
	    !folio_test_flag(f, PG_swapcache) && !folio_test_flag(f, PG_unevictable))
		folio_batch_queue_lru_move(f, LRU_BATCH_LAZYFREE);
}

void release_pages(const unsigned long *entries, unsigned n)
{
	folio_batch b;
	int counts[FOLIO_BATCH_SIZE];
	folio_batch_init(&b);
	for (unsigned i = 0; i < n; i++) {
		unsigned long e = entries[i];
		int count = 1;
		if ((e & 2) && i + 1 < n)
			count = int(entries[++i] >> 2);
		counts[b.nr] = count;
		if (!folio_batch_add(&b, page_folio(reinterpret_cast<page *>(e & ~3ul))))
			folio_batch_put_refs(&b, counts);
	}
	folio_batch_put_refs(&b, counts);
}

int folio_normal_ref_count(folio *f)
{
	if (page_has_type(&f->head)) {
		WARN_ON_ONCE(1);
		return 0;
	}
	int nr = int(folio_nr_pages(f));
	int refs = 0;
	if (folio_test_flag(f, PG_swapbacked) && folio_test_flag(f, PG_swapcache))
		refs += nr;
	if (!(reinterpret_cast<uintptr_t>(f->head.mapping) & 1)) {
		if (f->head.mapping)
			refs += nr;
		if (folio_test_flag(f, PG_private))
			refs++;
	}
	return refs + folio_mapcount(f);
}

void folio_drain_if_extra_refs(folio *f, int extra, int *stage)
{
	if (folio_order(f))
		return;
	int at = stage ? *stage : 0;
	if (at >= 2)
		return;
	if (folio_ref_count(f) != folio_normal_ref_count(f) + extra) {
		if (at == 0)
			lru_drain_local_batches();
		else
			lru_drain_all_batches();
	}
	if (stage)
		*stage = at + 1;
}

void folio_batch_put_refs(folio_batch *b, const int *counts) NO_THREAD_SAFETY_ANALYSIS
{
	folio_batch dead;
	folio_batch_init(&dead);
	/* The one node's list lock, taken at the first listed folio and kept to the end. */
	bool locked = false;
	unsigned long irq = 0;
	for (unsigned i = 0; i < b->nr; i++) {
		folio *f = b->folios[i];
		if (!f)
			continue;
		int n = counts ? counts[i] : 1;
		if (page_ref_sub_return(&f->head, n) != 0)
			continue;
		if (folio_test_flag(f, PG_lru)) {
			if (!locked) {
				irq = spin_lock_irqsave_flags(&node_lru_lists.lock);
				locked = true;
			}
			folio_lru_remove_locked(f);
		}
		folio_batch_add(&dead, f);
	}
	if (locked)
		spin_unlock_irqrestore(&node_lru_lists.lock, irq);
	folio_batch_free(&dead);
	folio_batch_init(b);
}

void __folio_batch_release(folio_batch *b)
{
	if (!b->drained) {
		lru_drain_local_batches();
		b->drained = 1;
	}
	folio_batch_put_refs(b, nullptr);
}
}
