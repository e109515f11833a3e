/*
 * The least-recently-used lists of the memory node and the folio batches
 * that feed them: queued additions, rotations and deactivations, the
 * accessed-promotion rule, and releasing folios in batches.
 */
#pragma once

#include <norva/list.h>
#include <norva/lru_gen.h>
#include <norva/mm_types.h>
#include <norva/page_cache.h>
#include <norva/spinlock.h>
#include <norva/types.h>

struct folio;
struct vm_area_struct;
struct zone;

/* The classic lists, by folio kind. */
enum lru_list_kind {
	LRU_INACTIVE_ANON,
	LRU_ACTIVE_ANON,
	LRU_INACTIVE_FILE,
	LRU_ACTIVE_FILE,
	LRU_UNEVICTABLE,
	NR_LRU_LISTS
};

/* The lists of the one memory node. */
struct node_lru {
	spinlock lock;
	list_head lists[NR_LRU_LISTS] GUARDED_BY(lock);
	lru_generations gen;
	/* Recent swap-ins from the device, which the compressed cache's shrinker spares. */
	long zswap_disk_swapins;
};

/* The batches of the one CPU, in drain order of their slots. */
enum lru_batch_kind {
	LRU_BATCH_ADD,
	LRU_BATCH_FILE_DEACTIVATE,
	LRU_BATCH_DEACTIVATE,
	LRU_BATCH_LAZYFREE,
	LRU_BATCH_TAIL,
	NR_LRU_BATCHES
};
struct lru_batch_set {
	folio_batch batches[NR_LRU_BATCHES];
};

extern "C" {
extern node_lru node_lru_lists;
extern lru_batch_set lru_batches;
extern int lru_batching_disabled;

void node_lru_init(void);
void folio_add_lru(folio *f);
void folio_add_lru_for_area(folio *f, vm_area_struct *area);
void folio_rotate_to_tail(folio *f);
void folio_queue_file_deactivation(folio *f);
void folio_queue_deactivation(folio *f);
void folio_mark_accessed(folio *f);
void folio_promote_now(folio *f);
void lru_batch_set_drain(void);
void lru_drain_local_batches(void);
void lru_drain_all_batches(void);
void lru_batches_disable(void);
void folio_queue_lazyfree(folio *f);
void folio_batch_put_refs(folio_batch *b, const int *counts);
/*
 * Drops a reference on each of n encoded page pointers: bit 1 of an entry
 * says the next entry is a count (shifted left by 2) of references to drop;
 * bit 0 is the caller's.
 */
void release_pages(const unsigned long *entries, unsigned n);
/* The references a folio has from its owners alone (mapping, private data, mappings). */
int folio_normal_ref_count(folio *f);
/* Drains the batches when a folio holds more than its owners' references plus extra. */
void folio_drain_if_extra_refs(folio *f, int extra, int *stage);
void __folio_batch_release(folio_batch *b);
/* Takes a folio whose last reference went off its list. */
void folio_release_from_lru(folio *f);
/* The list a folio belongs on. */
lru_list_kind folio_lru_kind(const folio *f);

/* Drains the batches and returns the CPU's cached free pages of the zone (all zones: null). */
void lru_drain_with_zone(zone *z);
/* Whether reclaim may take the folio: its mapping is not unevictable and it is not mlocked. */
bool folio_can_be_evicted(folio *f);
/* Puts a folio at the head of the list it belongs on, with its counters (list lock held). */
void folio_lru_add_locked(folio *f);
/* Takes a folio off its list with its counters, keeping its flags (list lock held). */
void folio_lru_unlink_locked(folio *f);

/* The working-set refault logic of reclaim: a folio replaced a shadow. */
void workingset_note_refault(folio *f, void *shadow);
}

/*
 * The mlock count of a folio on the unevictable list: how many lock
 * operations reached it there. The page record has no word to spare (the
 * folio is linked on that list through both lru words), so the count
 * lives in flag bits 26-30, which only folios on generation lists use and
 * the unevictable list never holds. A count that reaches the maximum is
 * no longer exact and stays there, keeping the folio locked, until the
 * folio leaves the list, which clears it.
 */
#define FOLIO_MLOCK_COUNT_SHIFT 26
#define FOLIO_MLOCK_COUNT_MAX   31u
#define FOLIO_MLOCK_COUNT_MASK  (0x1ful << FOLIO_MLOCK_COUNT_SHIFT)

static inline unsigned folio_mlock_count(const folio *f)
{
	/* Elsewhere the bits are the generation and its reference counter. */
	if (!(__atomic_load_n(&f->head.flags, __ATOMIC_RELAXED) & (1ul << PG_unevictable)))
		return 0;
	return unsigned(
	    (__atomic_load_n(&f->head.flags, __ATOMIC_RELAXED) & FOLIO_MLOCK_COUNT_MASK) >>
	    FOLIO_MLOCK_COUNT_SHIFT);
}

/* Replaces the count (other flag bits may change meanwhile); values above the maximum clamp. */
static inline void folio_mlock_count_set(folio *f, unsigned n)
{
	unsigned long want = (n < FOLIO_MLOCK_COUNT_MAX ? n : FOLIO_MLOCK_COUNT_MAX)
			     << FOLIO_MLOCK_COUNT_SHIFT;
	unsigned long old = __atomic_load_n(&f->head.flags, __ATOMIC_RELAXED);
	while (!__atomic_compare_exchange_n(&f->head.flags, &old,
					    (old & ~FOLIO_MLOCK_COUNT_MASK) | want, true,
					    __ATOMIC_RELAXED, __ATOMIC_RELAXED)) {
	}
}

/* Adds delta (may be negative, never below 0) unless the count is saturated; the new count. */
static inline unsigned folio_mlock_count_add(folio *f, int delta)
{
	unsigned n = folio_mlock_count(f);
	if (n == FOLIO_MLOCK_COUNT_MAX)
		return n;
	long want = long(n) + delta;
	n = want < 0 ? 0 : unsigned(want);
	folio_mlock_count_set(f, n);
	return folio_mlock_count(f);
}

static inline void folio_batch_release(folio_batch *b)
{
	if (folio_batch_count(b))
		__folio_batch_release(b);
}
