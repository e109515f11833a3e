/*
 * Memory compaction: moving movable pages towards the end of a zone so
 * that free pages merge into large blocks, directly for the allocator, in
 * the per-node thread, and on demand through "compact_memory".
 */
#pragma once

#include <norva/gfp.h>
#include <norva/list.h>
#include <norva/mmzone.h>

/* Results of a run, from worst to best. */
#define COMPACT_NOT_SUITABLE_ZONE 0
#define COMPACT_RESULT_SKIPPED    1
#define COMPACT_RESULT_DEFERRED   2
#define COMPACT_NO_SUITABLE_PAGE  3
#define COMPACT_CONTINUE          4
#define COMPACT_COMPLETE          5
#define COMPACT_PARTIAL_SKIPPED   6
#define COMPACT_CONTENDED         7
#define COMPACT_RESULT_SUCCESS    8

/* The longest deferral: 2^6 skipped attempts. */
#define COMPACT_MAX_DEFER_SHIFT 6
/* The proactive pass's period, and its back-off when it made no progress. */
#define KCOMPACTD_PROACTIVE_MS 500

/* A zone's compaction state: cached scanner positions and the deferral. */
struct zone_compaction {
	unsigned long free_pfn;
	unsigned long migrate_pfn[2]; /* asynchronous, synchronous */
	unsigned long whole_migrate_pfn;
	unsigned long whole_free_pfn;
	unsigned considered;
	unsigned defer_shift;
	int order_failed;
	bool skip_flush_pending;
};

/* One run over one zone (on the caller's stack). */
struct compact_request {
	list_head freepages[NR_PAGE_ORDERS];
	list_head migratepages;
	unsigned long nr_freepages;
	unsigned long nr_migratepages;
	unsigned long free_pfn;
	unsigned long migrate_pfn;
	unsigned long fast_start_pfn;
	zone *cc_zone;
	unsigned long total_migrate_scanned;
	unsigned long total_free_scanned;
	u16 fast_search_fail;
	u16 search_order;
	gfp_mask gfp;
	int order;
	int migratetype;
	unsigned rights;
	int highest_zoneidx;
	int mode;
	bool ignore_skip_hint;
	bool no_set_skip_hint;
	bool ignore_block_suitable;
	bool direct_compaction;
	bool proactive_compaction;
	bool whole_zone;
	bool contended;
	bool finish_pageblock;
	bool alloc_contig;
};

struct alloc_context;
struct capture_control;

extern "C" {
extern int sysctl_compact_memory;
extern int sysctl_compaction_proactiveness;
extern int sysctl_extfrag_threshold;
extern int sysctl_compact_unevictable_allowed;

/* The state of a zone of the node. */
zone_compaction *zone_compaction_state(zone *z);

/* Deferral: whether a run of this order is skipped now; after a failure; after a success. */
bool compaction_deferred(zone *z, int order);
void compaction_defer(zone *z, int order);
void compaction_deferral_reset(zone *z, int order, bool alloc_success);
bool compaction_restarting(zone *z, int order);

int compaction_suit_order(zone *z, int order, int highest_zoneidx, unsigned rights, bool async,
			  bool from_thread);
bool compaction_zone_suitable(zone *z, int order, unsigned long watermark, int highest_zoneidx);
bool compaction_list_may_help(const alloc_context *ac, unsigned order, unsigned rights);
int compaction_try_zonelist(gfp_mask gfp, unsigned order, unsigned rights, const alloc_context *ac,
			    int prio, capture_control *capture);
int compaction_run_zone(compact_request *cc, capture_control *capture);

/* The proactive marks for a proactiveness value. */
void compaction_proactive_marks(int proactiveness, int *low, int *high);
int node_fragmentation_score(pglist_data *pgdat);

/* Compacts every populated zone of the node (the "compact_memory" write). */
int compaction_compact_node(pglist_data *pgdat, bool proactive);

void kcompactd_wake(int nid, unsigned order, int highest_zoneidx);
void compaction_reset_skip_bits(int nid);

/* The range scanners of the contiguous allocator. */
unsigned long compaction_isolate_free_range(compact_request *cc, unsigned long start,
					    unsigned long end);
int compaction_isolate_migrate_range(compact_request *cc, unsigned long start, unsigned long end);
/* Frees the isolated free pages still held by a request. */
void compaction_release_freepages(compact_request *cc);

/* Start-up: the settings, the allocator's compaction seams and the node's thread. */
int compaction_init(void);
/* The allocator's compaction seams alone. */
void compaction_seams_install(void);
}
