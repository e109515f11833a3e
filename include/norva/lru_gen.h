/*
 * The multi-generation LRU: folios of a node kept in up to four
 * generations per type (anonymous, file) and zone, numbered by a growing
 * sequence. Aging opens a new youngest generation; eviction takes from
 * the oldest, protecting the tiers that refault most.
 */
#pragma once

#include <norva/list.h>
#include <norva/types.h>

struct folio;
struct node_lru;
struct pglist_data;
struct reclaim_request;
struct vm_area_struct;

#define LRU_GEN_MAX_GENS  4
#define LRU_GEN_MIN_GENS  2
#define LRU_GEN_TIERS     4
#define LRU_GEN_TYPES     2 /* anonymous, file */
#define LRU_GEN_ZONES     2
#define LRU_GEN_BATCH     32
#define LRU_GEN_MAX_MOVES 2048

/* Folio flag fields: the reference counter (bits 26-27) and generation + 1 (bits 28-30). */
#define LRU_REFS_SHIFT 26
#define LRU_REFS_MASK  (3ul << LRU_REFS_SHIFT)
#define LRU_GEN_SHIFT  28
#define LRU_GEN_MASK   (7ul << LRU_GEN_SHIFT)

struct lru_generations {
	unsigned long newest_seq;
	unsigned long oldest_seq[LRU_GEN_TYPES];
	unsigned long birth[LRU_GEN_MAX_GENS];
	list_head folios[LRU_GEN_MAX_GENS][LRU_GEN_TYPES][LRU_GEN_ZONES];
	long pages[LRU_GEN_MAX_GENS][LRU_GEN_TYPES][LRU_GEN_ZONES];
	/* Per type and tier: running averages, and this period's counts. */
	unsigned long avg_refaulted[LRU_GEN_TYPES][LRU_GEN_TIERS];
	unsigned long avg_total[LRU_GEN_TYPES][LRU_GEN_TIERS];
	unsigned long protected_pages[LRU_GEN_TYPES][LRU_GEN_TIERS];
	unsigned long evicted[LRU_GEN_TYPES][LRU_GEN_TIERS];
	unsigned long refaulted[LRU_GEN_TYPES][LRU_GEN_TIERS];
	u8 enabled;
};

/* Generation changes of the look-around, applied once per eviction batch. */
struct gen_walk_record {
	node_lru *lru;
	unsigned long batched;
	long delta[LRU_GEN_MAX_GENS][LRU_GEN_TYPES][LRU_GEN_ZONES];
};

extern "C" {
/* The scheme switch, and the mark of a switch in progress. */
extern bool lru_gen_scheme_on;
extern bool lru_gen_switching;
/* The minimum time to live of a generation, in ticks (0: no rule). */
extern unsigned long lru_gen_min_ttl;

static inline bool lru_gen_enabled(void)
{
	return __atomic_load_n(&lru_gen_scheme_on, __ATOMIC_RELAXED);
}

/* Primitives (list lock held where they change lists). */
bool lru_gen_folio_insert(node_lru *lru, folio *f, bool reclaiming);
bool lru_gen_folio_remove(node_lru *lru, folio *f, bool reclaiming);
bool lru_gen_folio_forget_refs(folio *f);
bool lru_gen_counts_active(unsigned long newest_seq, unsigned gen);
/* The generation of a listed folio, or -1. */
int lru_gen_folio_gen(const folio *f);
unsigned lru_gen_folio_refs(const folio *f);
/* The tier of refs accesses (0..4), with the workingset mark giving the top tier. */
unsigned lru_gen_tier(unsigned refs, bool workingset);

void lru_gen_init_node_lru(node_lru *lru);
unsigned long lru_gen_insert_seq(node_lru *lru, folio *f);
unsigned lru_gen_move_to_next_gen(node_lru *lru, folio *f);
unsigned long lru_gen_evictable_pages(node_lru *lru, int swappiness);

unsigned long lru_gen_scan_node(pglist_data *pgdat, reclaim_request *rr);
void lru_gen_kswapd_age(pglist_data *pgdat, reclaim_request *rr);
void lru_gen_age_one_step(node_lru *lru, int swappiness);
/* The look-around from the reverse map's reference check: whether the entry was young. */
bool lru_gen_scan_neighbours(vm_area_struct *area, unsigned long addr, u32 *ptep);
/* Whether the running task evicts with the look-around. */
bool lru_gen_lookaround_wanted(void);
/* The generation reference rule: true for activate. */
bool lru_gen_note_reference(folio *f, u32 area_flags);
/* Switches the scheme on or off, moving every folio between the two kinds of list. */
void lru_gen_switch(bool on);

/* The two files: store returns the length taken or a negative error. */
long lru_gen_enabled_show(char *buf);
long lru_gen_enabled_store(const char *buf, unsigned long len);
long lru_gen_min_ttl_show(char *buf);
long lru_gen_min_ttl_store(const char *buf, unsigned long len);
}
