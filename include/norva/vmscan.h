/*
 * Page reclaim: the background thread of the node ("kswapd0"), direct
 * reclaim from the allocator, the node scan over the classic LRU lists,
 * and the routine that decides the fate of a list of isolated folios.
 */
#pragma once

#include <norva/gfp.h>
#include <norva/list.h>
#include <norva/types.h>
#include <norva/wait_head.h>

struct folio;
struct page_cache_mapping;
struct pglist_data;
struct task_struct;
struct zone;
struct zone_ref_list;
struct nodemask;
struct node_lru;
struct folio_batch;
struct sysctl_table_entry;

/* Request flags. */
#define RR_CACHE_TRIM         0x1u
#define RR_COMPACTION_READY   0x2u
#define RR_HIBERNATION        0x4u
#define RR_FULL_WALK_DONE     0x8u
#define RR_RESERVE_SKIPPED    0x10u
#define RR_PROACTIVE          0x40u
#define RR_CACHE_TRIM_FAILED  0x80u
#define RR_NO_CACHE_TRIM      0x100u
#define RR_MAY_SWAP           0x200u
#define RR_MAY_UNMAP          0x400u
#define RR_MAY_WRITEPAGE      0x800u
#define RR_SKIPPED_DEACTIVATE 0x1000u
#define RR_FORCE_DEACTIVATE   0x2000u
#define RR_MAY_DEACT_ANON     0x4000u
#define RR_MAY_DEACT_FILE     0x8000u

/* What the caller's task reclaims through: slab pages freed since the last absorption. */
struct task_reclaim_record {
	unsigned long slab_pages;
};

/* The control record of one reclaim run, on the caller's stack. */
struct reclaim_request {
	unsigned long nr_to_reclaim;
	unsigned long anon_cost, file_cost;
	int *proactive_swappiness;
	u16 flags;
	u8 file_is_tiny; /* top bit */
	s8 order, priority, reclaim_idx;
	gfp_mask gfp_mask;
	unsigned long nr_scanned, nr_reclaimed;
	unsigned long fb_dirty, fb_congested, fb_writeback, fb_immediate, fb_taken;
	task_reclaim_record *record;
};

/* The statistics of one pass over an isolated list, in pages. */
struct reclaim_list_stats {
	unsigned long dirty, unqueued_dirty, congested, writeback, immediate;
	unsigned long activated[2]; /* anonymous, file */
	unsigned long ref_kept, unmap_fail, lazyfree_fail, demoted;
};

enum reclaim_throttle_reason {
	THROTTLE_WRITEBACK,
	THROTTLE_ISOLATED,
	THROTTLE_NOPROGRESS,
	THROTTLE_CONGESTED,
	NR_THROTTLE_REASONS
};

/* The reclaim state of the one node. */
struct node_reclaim_state {
	waitqueue_head kswapd_wait;
	waitqueue_head pfmemalloc_wait;
	waitqueue_head reclaim_wait[NR_THROTTLE_REASONS];
	task_struct *kswapd;
	int kswapd_order;
	int kswapd_highest_zoneidx; /* MAX_NR_ZONES: none requested */
	int kswapd_failures;
	int nr_writeback_throttled;
	unsigned long throttle_written_snapshot;
	unsigned long flags;     /* bit 0: writeback reached the LRU tail */
	unsigned long lru_flags; /* bit 1: congested */
	/* Cost snapshots. */
	unsigned long snap_rotate_anon, snap_rotate_file, snap_restore_anon, snap_restore_file,
	    snap_vmscan_write;
	unsigned long anon_cost, file_cost;
	/* Refault snapshots. */
	unsigned long refaults_anon, refaults_file;
};

/* Fixed-point scan targets of the four evictable lists. */
enum scan_balance_kind { SCAN_EQUAL, SCAN_FRACT, SCAN_ANON, SCAN_FILE, SCAN_NOTHING };

#define RECLAIM_DEF_PRIORITY   12
#define RECLAIM_BATCH          32
#define RECLAIM_MAX_FAILURES   16
#define NODE_WRITEBACK_MARK    0x1ul
#define NODE_LRU_CONGESTED     0x2ul
#define RECLAIM_KSWAPD_NO_ZONE 2

extern "C" {
extern node_reclaim_state node_reclaim;
extern int vm_swappiness;
extern const sysctl_table_entry vmscan_sysctl_table[1];

/* The allocator's seams. */
void kswapd_wake_for_zone(zone *z, gfp_mask gfp, unsigned order, int highest_zoneidx);
unsigned long reclaim_for_allocation(zone_ref_list *zl, unsigned order, gfp_mask gfp,
				     nodemask *nodes);
unsigned long zone_count_reclaimable_pages(zone *z);
bool pgdat_reclaim_hopeless(pglist_data *pgdat);
/* Repeated shrinking of every cache (drop-caches setting). */
void reclaim_drop_slab(void);

unsigned long reclaim_scan_node(pglist_data *pgdat, reclaim_request *rr);
void reclaim_throttle_wait(pglist_data *pgdat, reclaim_throttle_reason reason);
void reclaim_snapshot_refaults(pglist_data *pgdat);
int reclaim_swappiness(const reclaim_request *rr);
/* The same with a given number of free swap slots. */
int reclaim_swappiness_for(const reclaim_request *rr, unsigned long free_slots);
/* The balance of a scan and, when fractional, the two shares. */
scan_balance_kind reclaim_balance_kind(const reclaim_request *rr, int swappiness, bool swap_left,
				       unsigned long *anon_share, unsigned long *file_share);
/* The four scan targets for a request at its priority (inactive/active anon, inactive/active file).
 */
scan_balance_kind reclaim_scan_balance(pglist_data *pgdat, reclaim_request *rr,
				       unsigned long targets[4]);
unsigned long free_swap_slots(void);
void reclaim_absorb_slab_pages(reclaim_request *rr);
/* Sets (or, with none, clears) the reclaim record of a reclaiming task. */
void task_set_reclaim_record(task_struct *t, task_reclaim_record *record);
/* Slab pages freed: counted to the running task's record, if it reclaims. */
void reclaim_count_slab_pages(unsigned long pages);
/* At the start of a pass: a first priority that suits the inactive lists and the target. */
void reclaim_initial_priority(pglist_data *pgdat, reclaim_request *rr);
/* A scan that reclaimed: the node's failures end when it is balanced. */
void reclaim_node_balanced_reset(pglist_data *pgdat, const reclaim_request *rr);

/* Isolated lists. */
unsigned long reclaim_isolated_folios(list_head *list, pglist_data *pgdat, reclaim_request *rr,
				      reclaim_list_stats *stats, bool ignore_references);
int folio_remove_from_mapping(page_cache_mapping *m, folio *f);
void folio_putback_to_lru(folio *f);
unsigned long lru_putback_isolated(node_lru *lru, list_head *list);
unsigned long reclaim_isolated_list(list_head *list, pglist_data *pgdat);
unsigned long reclaim_cold_folios(list_head *list);
unsigned long reclaim_clean_page_cache_list(zone *z, list_head *list);
void lru_rescue_evictable_batch(folio_batch *batch);
bool lru_inactive_is_low(int inactive_kind);
/* Deactivates (active kinds) or reclaims (inactive kinds) up to count pages of one list. */
unsigned long lru_shrink_list(int kind, unsigned long count, reclaim_request *rr);

/* Starts "kswapd0" (start-up); a negative error when the thread could not be made. */
int kswapd_start(void);
}
