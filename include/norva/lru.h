/*
 * The least-recently-used lists of the memory node and the folio batches
 * that feed them: queued additions, rotations and deactivations, the
 * accessed-promotion rule, and releasing folios in batches.
 */
#pragma once

#include <norva/list.h>
#include <norva/page_cache.h>
#include <norva/spinlock.h>
#include <norva/types.h>

struct folio;
struct vm_area_struct;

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

/* The working-set refault logic of reclaim: a folio replaced a shadow. */
void workingset_note_refault(folio *f, void *shadow);
}

static inline void folio_batch_release(folio_batch *b)
{
	if (folio_batch_count(b))
		__folio_batch_release(b);
}
