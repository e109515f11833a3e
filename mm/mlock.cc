/*
 * The mlock batch: folios of locked areas wait here (holding one reference
 * each) until 31 have gathered, then go onto the unevictable list under
 * one hold of the node's list lock. A new folio arrives on that list with
 * an mlock count of 1, or on its own list if it turned out evictable.
 */
#include <norva/bug.h>
#include <norva/lru.h>
#include <norva/mlock.h>
#include <norva/mm.h>
#include <norva/mmzone.h>
#include <norva/preempt.h>
#include <norva/vmstat.h>

namespace
{

/* Sets the mlocked bit; the first setter counts the folio's pages. */
void folio_mark_mlocked(folio *f)
{
	unsigned long bit = 1ul << PG_mlocked;
	if (__atomic_fetch_or(&f->head.flags, bit, __ATOMIC_ACQ_REL) & bit)
		return;
	long nr = folio_nr_pages(f);
	zone_stat_add(page_zone(&f->head), NR_MLOCK, nr);
	vm_event_count(VE_UNEVICTABLE_PGS_MLOCKED, nr);
}

/* A new folio's move, under the list lock: it was never listed. */
void mlock_new_step(folio *f)
{
	folio_mark_mlocked(f);
	if (!folio_can_be_evicted(f)) {
		folio_clear_flag(f, PG_active);
		folio_set_flag(f, PG_unevictable);
		folio_mlock_count_set(f, 1);
		vm_event_count(VE_UNEVICTABLE_PGS_CULLED, folio_nr_pages(f));
	}
	folio_lru_add_locked(f);
	folio_set_flag(f, PG_lru);
}

void mlock_batch_apply(mlock_batch *b) NO_THREAD_SAFETY_ANALYSIS
{
	folio_batch refs;
	folio_batch_init(&refs);
	{
		spin_guard_irqsave guard(&node_lru_lists.lock);
		for (unsigned i = 0; i < b->nr; i++) {
			folio *f = reinterpret_cast<folio *>(b->entries[i] & ~MLOCK_OP_MASK);
			/* Only new folios are queued until areas can be locked by call. */
			if (!WARN_ON_ONCE((b->entries[i] & MLOCK_OP_MASK) != MLOCK_OP_NEW))
				mlock_new_step(f);
			folio_batch_add(&refs, f);
		}
	}
	b->nr = 0;
	folio_batch_put_refs(&refs, nullptr);
}

} // namespace

extern "C" {

mlock_batch mlock_batches;

void folio_mlock_queue_new(folio *f)
{
	folio_mark_mlocked(f);
	folio_get(f);
	preempt_disable();
	mlock_batch *b = &mlock_batches;
	b->entries[b->nr++] = reinterpret_cast<unsigned long>(f) | MLOCK_OP_NEW;
	if (b->nr == MLOCK_BATCH_SIZE || folio_order(f) || load_once(lru_batching_disabled))
		mlock_batch_apply(b);
	preempt_enable();
}

void mlock_batch_drain_local(void)
{
	preempt_disable();
	if (mlock_batches.nr)
		mlock_batch_apply(&mlock_batches);
	preempt_enable();
}
}
