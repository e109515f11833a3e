/*
 * Swap areas: the area table's records, the system calls that add and
 * remove areas, and the block-mapping activation of swap files.
 */
#pragma once

#include <norva/completion.h>
#include <norva/gfp.h>
#include <norva/list.h>
#include <norva/rbtree.h>
#include <norva/mm_types.h>
#include <norva/spinlock.h>
#include <norva/types.h>
#include <norva/workqueue.h>

struct file;
struct mm_struct;

/* Up to this many areas at once; the type of an area is its index in the table. */
#define MAX_SWAP_AREAS 28
/* The largest area in pages: the page-table entry's offset field. */
#define SWAP_AREA_PAGE_LIMIT 0x1000000u

/* Area flags. */
#define AREA_IN_USE           0x1u
#define AREA_WRITABLE         0x2u
#define AREA_DISCARDABLE      0x4u
#define AREA_NONROTATING      0x10u
#define AREA_ON_BLOCKDEV      0x40u
#define AREA_FS_ACTIVATED     0x80u
#define AREA_DISCARD_ONCE     0x200u
#define AREA_DISCARD_CLUSTERS 0x400u
#define AREA_STABLE_WRITES    0x800u
#define AREA_SYNC_IO          0x1000u

/* Slots per cluster, and the slot words' fixed values and fields. */
#define SLOTS_PER_CLUSTER 256u
#define SLOT_BAD          0xfffffff8u
#define SLOT_ZERO_MARK    0x08000000u
#define SLOT_COUNT_SHIFT  28
#define SLOT_COUNT_MAX    15u
/* The in-use count's bit that says the area is off the available list. */
#define AREA_OFF_LIST 0x40000000u

/* A swap entry: the area's type in the top six bits, the slot offset below. */
#define SWAP_TYPE_SHIFT  26
#define SWAP_OFFSET_MASK 0x3ffffffu
static inline u32 swap_entry_make(u32 type, u32 offset)
{
	return (type << SWAP_TYPE_SHIFT) | offset;
}
static inline u32 swap_entry_type(u32 e)
{
	return e >> SWAP_TYPE_SHIFT;
}
static inline u32 swap_entry_offset(u32 e)
{
	return e & SWAP_OFFSET_MASK;
}

/* Cluster list states. */
enum cluster_state : u8 {
	CLUSTER_DETACHED,
	CLUSTER_FREE,
	CLUSTER_PARTLY_FREED,
	CLUSTER_PARTLY_USED,
	CLUSTER_FULL,
	CLUSTER_AWAITING_DISCARD,
};

struct slot_cluster {
	u16 count;
	u8 state;
	u8 order;
	u32 *table;
	u32 *overflow;
	list_head link;
	spinlock lock;
};

struct blk_device;
struct swap_io_plug;
struct swap_area;

/* The area's I/O operations. */
struct swap_io_operations {
	u32 flags;
	bool (*can_merge)(folio *f, folio *prev, u32 prev_len, bool is_write);
	void (*submit_write)(swap_io_plug *plug);
	void (*submit_read)(swap_io_plug *plug);
};

/* Area pages start_page to start_page + nr_pages - 1 lie on the device from start_block. */
struct area_extent {
	rbtree_node node; /* in the area's tree, by start_page */
	u32 start_page;
	u32 nr_pages;
	u64 start_block;
};

struct swap_io_batch;
/* A caller's open batch of swap I/O and its area. */
struct swap_io_plug {
	swap_io_batch *batch;
	swap_area *area;
};

struct swap_area {
	/*
	 * User references: while live, one base reference plus one per user;
	 * swapoff kills it (drops the base), and the last put completes done.
	 */
	int users;
	bool users_live;
	u32 flags;
	s16 prio;
	list_head active_link;
	s8 type;
	u32 max; /* pages, the header included */
	slot_cluster *clusters;
	list_head free_clusters, full_clusters, partly_freed, partly_used;
	u32 pages; /* usable pages */
	u32 inuse; /* slots in use, with AREA_OFF_LIST */
	u32 *cluster_hint;
	rbtree_root extents; /* area_extent records, in area-page order */
	blk_device *bdev;
	file *swap_file;
	completion done;        /* the last user reference went after the kill */
	work_item discard_work; /* runs the clusters awaiting discard */
	work_item reclaim_work; /* frees cache-only slots of full clusters */
	list_head discard_clusters;
	list_head avail_link;
	bool on_avail, on_active;
	const swap_io_operations *ops;
};

extern "C" {
/* The setting vm.page-cluster: swap read-ahead covers 2^page_cluster pages. */
extern int page_cluster;
/* Calls 87 and 115: 0 or a negative error. */
long swapon_call(const char *path, unsigned flags);
long swapoff_call(const char *path);
/* Maps the file's pages through its block mapping: the extent count, or -EINVAL for a hole. */
[[nodiscard]] int generic_swap_activate(swap_area *a, file *f, u32 *span);

/* The area table: a free type (its record reset) or -EPERM when all 28 are taken. */
swap_area *area_take_type(void);
void area_release_type(swap_area *a);
swap_area *swap_area_of_type(u32 type);

/* User references on an area: NULL for entry 0, an invalid entry or an area not enabled. */
swap_area *get_swap_device(u32 entry);
void swap_area_put(swap_area *a);

/* Builds the cluster array: slot 0, the listed bad pages and the tail past max marked bad. */
[[nodiscard]] int swap_area_build_clusters(swap_area *a, const u32 *bad, u32 nr_bad,
					   u32 last_usable);
[[nodiscard]] int slot_mark_bad(swap_area *a, slot_cluster *clusters, u32 offset, bool beyond_end);
void cluster_array_free(slot_cluster *clusters, u32 max);
/* Enables an area at its priority (-1 unless given with the prefer flag). */
void swap_area_enable(swap_area *a, int prio);
/* Takes an enabled area off both lists for swapoff; its pages leave the totals. */
void swap_area_disable(swap_area *a);
/* Refuses new users of the area; done completes when the last current one goes. */
void swap_area_kill_users(swap_area *a);
/* Sets up the record's user reference (dead) and its two work items. */
void swap_area_record_init(swap_area *a);
/* Runs the discards of the clusters awaiting one: true when a cluster was discarded. */
bool pending_discards_run(swap_area *a);
/* Device properties and the discard options of swapon (the whole area discarded when asked
 * once); true when the area counts as rotating. */
bool swap_area_device_setup(swap_area *a, unsigned flags);
/* Brings every page of a disabled area back into memory: 0, -ENOMEM or -ERESTARTSYS. */
[[nodiscard]] int swap_area_unuse(swap_area *a);
void swap_area_make_unavailable(swap_area *a, bool turning_off);
void swap_area_make_available(swap_area *a, bool turning_on);

/* The cache "swap_table" of slot tables, made at start-up (and on first use). */
void swap_table_cache_init(void);

/* Slot allocation and references. */
[[nodiscard]] int slot_alloc_folio(folio *f);
[[nodiscard]] int slot_share_folio(folio *f, page *p);
[[nodiscard]] int swap_dup_entry_direct(u32 entry);
[[nodiscard]] int slot_reserve_overflow(u32 entry, gfp_mask gfp);
void slot_release_folio(folio *f, page *p);
void slot_release_range(u32 entry, u32 nr);
u32 slot_count_of(u32 entry);
bool swap_cache_release_folio(folio *f);
int cache_slot_try_reclaim(swap_area *a, u32 offset, unsigned flags);
bool swap_half_used(void);
void full_clusters_reclaim(swap_area *a, bool from_work);

/* The swap cache kept in the slot words. */
folio *swap_cache_find(u32 entry);
/* The working-set shadow a slot keeps since its folio was reclaimed, or 0. */
u32 swap_cache_shadow_of(u32 entry);
/* Whether a new folio may take the nr slots at entry: 0, -ENOENT, -EEXIST or -EBUSY. */
int swap_cache_check_slots(slot_cluster *c, u32 entry, u32 nr, u32 *shadow_out);
void swap_cache_insert_new(slot_cluster *c, folio *f, u32 entry);
/* The slots of old's entry name fresh instead; the caller moves flags and references. */
void swap_cache_substitute(slot_cluster *c, folio *fresh, folio *old);
/* The cluster whose lock guards the entry's slot words; null for an area not set up. */
slot_cluster *swap_entry_cluster(u32 entry);
/* Migration of a locked swap-cache folio whose count is expected: 0, or -EAGAIN. */
[[nodiscard]] int swap_cache_migrate(folio *dst, folio *src, int expected);
void swap_cache_remove_locked(slot_cluster *c, folio *f, u32 entry, u32 shadow);
void swap_cache_remove(folio *f);
/* Reclaim: a clean folio held only by the cache and the caller leaves it, frozen; false if not. */
bool swap_cache_detach_clean(folio *f);

/* Extents and swap I/O. */
[[nodiscard]] int add_swap_extent(swap_area *a, u32 start_page, u32 nr_pages, u64 start_block);
void swap_extents_free(swap_area *a);
u64 swap_area_entry_sector(u32 entry);
extern const swap_io_operations swap_bdev_ops;
/*
 * For file systems that do their own swap I/O: install their table with
 * one extent over the whole area (1 or -ENOMEM); turn the plug's batch
 * into a file-I/O request over its segments, positioned at the first
 * folio's slot and completing the batch when the file system calls its
 * completion; and their table's merge test (slots adjoining in the file).
 */
[[nodiscard]] int swap_fs_activate(swap_area *a, const swap_io_operations *ops);
struct iov_iter;
void swap_fs_prepare_rw(swap_io_plug *plug, bool is_write, iov_iter *out);
bool swap_fs_can_merge(folio *f, folio *prev, u32 prev_len, bool is_write);
[[nodiscard]] int swap_io_pool_init(void);
int swap_write_folio_out(swap_io_plug *plug, folio *f);
/* The device write of a locked folio, past the zero test and the compressed cache. */
void swap_write_folio_device(swap_io_plug *plug, folio *f);
void swap_fill_folio(swap_io_plug *plug, folio *f);
void swap_write_submit(swap_io_plug *plug);
void swap_read_submit(swap_io_plug *plug);
/* A new locked folio in the swap cache for an in-use slot, or an error pointer. */
folio *swap_cache_new_folio(u32 entry, gfp_mask gfp, bool charged);
/* The slot's folio, read from the area when not cached; an error pointer on failure. */
folio *swap_read_single(u32 entry, gfp_mask gfp);

/* Swap read-ahead, by slot offset or by the faulting address. */
struct vm_area_struct;
struct page_fault_request;
/* The attribute "vma_ra_enabled": address read-ahead while no rotating area is enabled. */
extern bool vma_ra_enabled;
extern u32 nr_rotating_areas;
folio *swap_readahead_fault(u32 entry, gfp_mask gfp, page_fault_request *req);
folio *swap_read_entry(swap_io_plug *plug, u32 entry, gfp_mask gfp, bool read_ahead);
folio *swap_readahead_by_offset(u32 entry, gfp_mask gfp);
/*
 * Memory advice that populates ahead: starts reading the entry into the
 * swap cache, as read-ahead does (no retry, no OOM killer); false when
 * memory ran short, which ends the advice's walk.
 */
bool swap_read_for_advice(swap_io_plug *plug, u32 entry);
void swap_cache_note_hit(folio *f, vm_area_struct *area, unsigned long addr);
/* Drops a swap-cache folio that no page table maps when nothing references its slots. */
void swap_try_free_unmapped(folio *f);
/* The page-table teardown's batch release: unmapped swap-cache folios go first. */
void swap_release_gathered_pages(const unsigned long *entries, unsigned n);

/* The address spaces that hold swap entries: joined at swap-out and fork, left at teardown. */
void swap_mm_note(mm_struct *mm);
void swap_mm_forget(mm_struct *mm);

/* Totals for sysinfo and the memory report. */
void swap_fill_sysinfo(u32 *total_pages, u32 *free_pages);
void swap_show_info(void);
extern unsigned long swap_cache_pages;
}

/* A swap-cache folio's entry, kept in its private word. */
static inline u32 folio_swap_entry(const folio *f)
{
	return u32(f->head.private_word);
}
