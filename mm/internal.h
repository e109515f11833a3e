/*
 * The page allocator's private interface: allocation rights, the context
 * of one allocation, the fast-path pieces the slow path reuses, and the
 * seams to reclaim, compaction, the out-of-memory killer and the running
 * task, which the later subsystems fill in (the host tests put fakes there).
 */
#pragma once

#include <norva/gfp.h>
#include <norva/mm.h>
#include <norva/mmzone.h>
#include <norva/sched.h>

/* Allocation rights: the internal word passed along an allocation. */
#define ar_wmark_min     0x0u
#define ar_wmark_low     0x1u
#define ar_wmark_high    0x2u
#define ar_wmark_mask    0x3u
#define ar_no_watermarks 0x4u
#define ar_oom_reserve   0x8u
#define ar_non_block     0x10u
#define ar_min_reserve   0x20u
#define ar_cpuset        0x40u
#define ar_cma           0x80u
#define ar_high_atomic   0x200u
#define ar_trylock       0x400u
#define ar_kswapd        0x800u
#define ar_caller_noop   0x1000u
static_assert(ar_kswapd == __GFP_KSWAPD_RECLAIM);

/* Free options. */
#define free_to_tail  0x2u
#define free_trylock  0x4u
#define free_prepared 0x8u

/* Task flags the allocator reads. */
#define TF_WQ_WORKER     0x20u
#define TF_DUMPCORE      0x200u
#define TF_MEMALLOC      TASK_FLAG_RECLAIMING
#define TF_EXITING       0x4u
#define TF_MEMALLOC_NOFS TASK_FLAG_NOFS_RECLAIM
#define TF_MEMALLOC_NOIO 0x80000u
#define TF_MEMALLOC_PIN  0x10000000u

/*
 * The allocation flags as a task's scopes (its flags tflags) allow them:
 * no I/O clears I/O and file-system calls, else no FS clears the latter;
 * pinning clears Movable.
 */
static inline gfp_mask gfp_for_task_scopes(gfp_mask gfp, unsigned tflags)
{
	if (tflags & TF_MEMALLOC_NOIO)
		gfp &= ~(__GFP_IO | __GFP_FS);
	else if (tflags & TF_MEMALLOC_NOFS)
		gfp &= ~__GFP_FS;
	if (tflags & TF_MEMALLOC_PIN)
		gfp &= ~__GFP_MOVABLE;
	return gfp;
}

/* Preemption-count masks. */
#define PC_ANY_INTERRUPT   0x1f00ff00
#define PC_SERVING_SOFTIRQ 0x100
#define PC_NMI             0x10000000

/* In a hard or soft interrupt, or with bottom halves off. */
static inline bool in_interrupt(void)
{
	return preempt_count() & PC_ANY_INTERRUPT;
}

/* Compaction priorities and the results this allocator tells apart. */
#define COMPACT_PRIO_SYNC_FULL  0
#define COMPACT_PRIO_SYNC_LIGHT 1
#define COMPACT_PRIO_ASYNC      2
#define COMPACT_SKIPPED         1
#define COMPACT_DEFERRED        2
#define COMPACT_SUCCESS         8

struct alloc_context {
	zone_ref_list *zonelist;
	nodemask *nodes;
	const zoneref *preferred;
	int highest_zoneidx;
	int migratetype;
	bool spread_dirty;
};

/* Compaction's capture of a freed block for the task that asked. */
struct capture_control {
	zone *cc_zone;
	int migratetype;
	unsigned order;
	page *captured;
};

/*
 * What the slow path asks of the subsystems above it and of the running
 * task. Every slot is filled: the boot forms report no progress, no kill
 * and "skipped", and answer for the running task from the task itself.
 */
struct slow_path_ops {
	/* Direct reclaim: pages reclaimed. */
	unsigned long (*reclaim)(zone_ref_list *zl, unsigned order, gfp_mask gfp, nodemask *nodes);
	/* Direct compaction: a result; a captured page goes to *capture. */
	int (*compact)(gfp_mask gfp, unsigned order, unsigned rights, const alloc_context *ac,
		       int prio, capture_control *capture);
	/* Whether compaction finds the zone list suitable for this order. */
	bool (*compaction_suitable)(const alloc_context *ac, unsigned order);
	/* The out-of-memory killer: true when it acted. */
	bool (*oom_kill)(zone_ref_list *zl, nodemask *nodes, gfp_mask gfp, unsigned order);
	bool (*oom_trylock)(void);
	void (*oom_unlock)(void);
	/* Wakes background reclaim of a zone for an order. */
	void (*wake_kswapd)(zone *z, gfp_mask gfp, unsigned order, int highest_zoneidx);
	/* Reclaimable pages of a zone. */
	unsigned long (*zone_reclaimable)(zone *z);
	/* The running task: flags (and setting, clearing them), priority, victim state. */
	unsigned (*task_flags)(void);
	void (*task_flags_change)(unsigned set, unsigned clear);
	int (*task_prio)(void);
	bool (*task_oom_victim)(void);
	bool (*fatal_signal_pending)(void);
	const char *(*task_comm)(void);
	/* Sleeps one jiffy uninterruptibly. */
	void (*sleep_one_jiffy)(void);
};

extern "C" {
extern const slow_path_ops *mm_slow_ops;
extern const slow_path_ops boot_slow_path_ops;
/* The boot form's reader of the running task's flags. */
unsigned task_flags_now(void);
/* Installs the seams (null: the boot forms). */
void slow_path_ops_set(const slow_path_ops *ops);
/* The capture record of the running task (one task while compaction runs). */
extern capture_control *capture_current;

extern int min_free_kbytes;
extern int min_free_kbytes_user;
extern int watermark_boost_factor;
extern int watermark_scale_factor;
extern int defrag_mode;
extern int percpu_pagelist_high_fraction;
extern int lowmem_reserve_ratio[MAX_NR_ZONES];
extern unsigned long totalreserve_pages;

page *alloc_pages_core(gfp_mask gfp, unsigned order, int nid, nodemask *nodes, unsigned rights);
page *alloc_pages_any_context(gfp_mask gfp, int nid, unsigned order);
page *alloc_pages_slow(gfp_mask gfp, unsigned order, alloc_context *ac, unsigned caller_rights);
page *zonelist_take_page(gfp_mask gfp, unsigned order, unsigned rights, const alloc_context *ac);
void page_new_prepare(page *p, unsigned order, gfp_mask gfp, unsigned rights);
const zoneref *first_zone_ref(const zone_ref_list *zl, int highest_zoneidx);
/*
 * The fallback type whose free block of the order a request of type mt
 * would take (claiming: a whole pageblock it could claim), else negative.
 */
int fallback_type_find(zone *z, unsigned order, int mt, bool claiming) REQUIRES(z->lock);
int gfp_migratetype(gfp_mask gfp);
int gfp_zone(gfp_mask gfp);
unsigned gfp_to_rights_cma(gfp_mask gfp, unsigned rights);

void page_block_free_frozen(page *p, unsigned order);
void page_block_free_frozen_flags(page *p, unsigned order, unsigned fopts);
/*
 * The preparation page_block_free_frozen gives a frozen block before it is
 * freed (flags, owner and type cleared, the page checks): false for a bad
 * page, which must not be freed. A block prepared so is freed with
 * free_prepared.
 */
[[nodiscard]] bool page_block_free_prepare(page *p, unsigned order);
void zone_free_block(zone *z, page *p, unsigned long pfn, unsigned order, int mt, unsigned fopts);
/* Under the zone lock: frees one block with merging; moves one free block between types. */
void zone_free_block_locked(zone *z, page *p, unsigned long pfn, unsigned order, int mt)
    REQUIRES(z->lock);
void zone_free_block_move(zone *z, page *p, unsigned order, int from, int to) REQUIRES(z->lock);
struct folio_batch;
struct sysctl_table_entry;
void folio_batch_free_pages(folio_batch *batch);

bool zone_watermark_check(zone *z, unsigned order, unsigned long mark, int highest_zoneidx,
			  unsigned rights);
bool zone_watermark_check_fast(zone *z, unsigned order, unsigned long mark, int highest_zoneidx,
			       unsigned rights, gfp_mask gfp);
bool zone_watermark_check_free(zone *z, unsigned order, unsigned long mark, int highest_zoneidx,
			       unsigned rights, long free_pages);

int pageblock_migratetype_get(const page *p, unsigned long pfn);
void pageblock_migratetype_set(page *p, int mt);
bool pageblock_bit_test(const page *p, unsigned long pfn, unsigned bit);
void pageblock_bit_set(page *p, unsigned long pfn, unsigned bit);
void pageblock_bit_clear(page *p, unsigned long pfn, unsigned bit);
int buddy_move_block(zone *z, page *p, int from, int to);
unsigned long free_page_isolate(page *p, unsigned order);
/* Under the zone lock: the free counters of a type gain pages (negative: lose). */
void zone_free_pages_account(zone *z, long pages, int mt) REQUIRES(z->lock);
bool highatomic_reserve_release(const alloc_context *ac, bool force);

void zone_lists_build(void);
void pcp_drain_zone(zone *z);
void pcp_drain_all(zone *z);
/* The dead step of a processor: its per-CPU page sets go back to the buddy lists. */
int page_alloc_cpu_dead(unsigned cpu);
/* Registers the dead step; a negative result when the step could not be installed. */
[[nodiscard]] int page_alloc_hotplug_init(void);
void watermarks_compute(void);
void lowmem_reserve_compute(void);
void totalreserve_compute(void);
void calculate_min_free_kbytes(void);
void zone_pcp_sizing_update(zone *z);

/* The "vm" settings' handlers: 0 or -EINVAL (the old value kept). */
[[nodiscard]] int min_free_kbytes_write(int value);
[[nodiscard]] int watermark_scale_factor_write(int value);
[[nodiscard]] int watermark_boost_factor_write(int value);
[[nodiscard]] int defrag_mode_write(int value);
[[nodiscard]] int percpu_pagelist_high_fraction_write(int value);
[[nodiscard]] int lowmem_reserve_ratio_write(const int *values);
/* The page allocator's and the overcommit settings (vm_settings.cc), registered under "vm". */
extern const sysctl_table_entry vm_memory_sysctls[11];

/* Page checks and reports. */
bool new_pages_check_all(page *p, unsigned order);
bool free_page_report(page *p);
bool tail_page_free_check(page *head, page *p);
void bad_page_report(page *p, const char *reason);
unsigned reserve_rights_for(gfp_mask gfp);
bool gfp_may_use_reserves(gfp_mask gfp);
void page_check_reset(void);
}

/* The zone lock: interrupts off plus preemption off. */
class SCOPED_CAPABILITY zone_lock_guard
{
	spinlock *lock_;
	unsigned long flags_;

public:
	explicit zone_lock_guard(zone *z) ACQUIRE(z->lock)
	    : lock_(&z->lock), flags_(spin_lock_irqsave_flags(&z->lock))
	{
	}
	~zone_lock_guard() RELEASE() { spin_unlock_irqrestore(lock_, flags_); }
	zone_lock_guard(const zone_lock_guard &) = delete;
	zone_lock_guard &operator=(const zone_lock_guard &) = delete;
};

/* Page flags that must be clear when a page is handed out, and when it is freed. */
#define PAGE_FLAGS_CHECK_AT_PREP 0x7c1fffffUL
#define PAGE_FLAGS_CHECK_AT_FREE 0x70142023UL

/* Why a page handed out or freed is in a bad state (mask: the flags that must be clear), or null.
 */
static inline const char *page_bad_reason(const page *p, unsigned long mask,
					  const char *flags_reason)
{
	if ((reinterpret_cast<unsigned long>(p->lru.next) & 0xc000007cUL) == 0x40)
		return "page_pool leak";
	if (p->flags & mask)
		return flags_reason;
	if (p->_refcount)
		return "nonzero _refcount";
	if (p->mapping)
		return "non-NULL mapping";
	if (p->_mapcount != -1)
		return "nonzero mapcount";
	return nullptr;
}

/*
 * The checks of the fast path, inline: a page in a good state costs a few
 * loads; a bad one goes to the report (true: the page is kept back).
 */
static inline bool new_pages_check(page *p, unsigned order)
{
	return unlikely(page_checks_enabled) && new_pages_check_all(p, order);
}

static inline bool free_page_check(page *p)
{
	if (likely(!page_bad_reason(p, PAGE_FLAGS_CHECK_AT_FREE, "")))
		return false;
	return free_page_report(p);
}

#define for_each_zone(z)                            \
	for (zone *z = contig_page_data.node_zones; \
	     z < contig_page_data.node_zones + MAX_NR_ZONES; z++)
