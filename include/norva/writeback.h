/*
 * Folio dirty and writeback state: the transitions clean, dirty and under
 * writeback with the counters and index tags kept in step, and the
 * writeback request and iterator with which a mapping's writepages walks
 * the folios to write; inode dirtying and writeback, the flushers' work,
 * and the dirty limits that throttle writers.
 */
#pragma once

#include <norva/page_cache.h>
#include <norva/atomic.h>
#include <norva/list.h>
#include <norva/types.h>

struct bdi_writeback_context;
struct backing_dev_info;
struct super_block;
struct pglist_data;
struct work_item;
struct waitqueue_head;

/* Integrity of a request: write what is there, or wait for and write everything. */
#define WB_NO_INTEGRITY   0
#define WB_DATA_INTEGRITY 1

/* Flag-byte bits of a request. */
#define WBR_PERIODIC     0x80u
#define WBR_BACKGROUND   0x40u
#define WBR_TAGGED       0x20u
#define WBR_CYCLIC       0x10u
#define WBR_SYNC_CALL    0x08u
#define WBR_PIN_RELEASED 0x04u

/* One writeback call over one inode's mapping (whole file: 0 to 2^63 - 1). */
struct writeback_request {
	s32 write_budget;
	s32 skipped_pages;
	s64 range_first;
	s64 range_last;
	s32 integrity;
	u8 flags;
	folio_batch batch;
	u32 index;
	s32 saved_error;
};

#define WB_NO_LIMIT 0x7fffffff

extern "C" {
bool folio_mark_dirty(folio *f);
bool folio_mark_dirty_lock(folio *f);
bool noop_dirty_folio(page_cache_mapping *m, folio *f);
bool filemap_dirty_folio(page_cache_mapping *m, folio *f);
void folio_mark_dirty_in_mapping(folio *f, page_cache_mapping *m, bool warn);
bool folio_redirty_for_writepage(writeback_request *req, folio *f);
bool folio_clear_dirty_for_io(folio *f);
void __folio_cancel_dirty(folio *f);
void folio_undo_dirty_accounting(folio *f, bdi_writeback_context *wb);
void __folio_start_writeback(folio *f, bool keep_towrite);
void folio_end_writeback(folio *f);
void folio_end_writeback_no_dropbehind(folio *f);
void folio_end_dropbehind(folio *f);
bool folio_clear_writeback_state(folio *f);
/* The same operations on a page's folio. */
bool set_page_dirty(page *p);
bool set_page_dirty_lock(page *p);
bool clear_page_dirty_for_io(page *p);
void page_end_writeback(page *p);
void folio_wait_writeback(folio *f);
[[nodiscard]] int folio_wait_writeback_killable(folio *f);
void folio_wait_stable(folio *f);
void tag_pages_for_writeback(page_cache_mapping *m, u32 start, u32 end);
folio *writeback_iter(page_cache_mapping *m, writeback_request *req, folio *prev, int *error);
[[nodiscard]] int mapping_do_writepages(page_cache_mapping *m, writeback_request *req);

/*
 * Marks an inode dirty (0x10 metadata, 0x20 data-sync metadata, 0x40 pages,
 * 0x1000 timestamps only) and queues it on its device's dirty lists.
 */
void __mark_inode_dirty(inode *i, int kinds);
/* Lazily dirty timestamps turned into a metadata write: whether there were any. */
bool inode_flush_lazy_times(inode *i);
/* Writes one inode: pages (unless the device has no writeback), then metadata. */
[[nodiscard]] int write_inode_now(inode *i, int sync);
/* Writes one inode's metadata only. */
[[nodiscard]] int sync_inode_metadata(inode *i, int wait);
[[nodiscard]] int inode_writeback_one(inode *i, writeback_request *req);
/* The pages, then the metadata, of an inode marked syncing. */
[[nodiscard]] int inode_writeback_data_then_meta(inode *i, writeback_request *req);
void inode_writeback_list_remove(inode *i);
void inode_writeback_wait(inode *i);
/* A super block's list of inodes with folios under writeback. */
void sb_track_inode_writeback(inode *i);
void sb_untrack_inode_writeback(inode *i);
/* After uncached writes: the flusher writes them soon. */
void filemap_dontcache_kick_writeback(page_cache_mapping *m);
/* The buffer layer's default release of a folio's buffers. */
bool buffer_folio_try_free(folio *f, gfp_mask gfp);
}

/* Why writeback runs (recorded only). */
enum writeback_reason {
	WB_REASON_BACKGROUND = 0,
	WB_REASON_VMSCAN = 1,
	WB_REASON_SYNC = 2,
	WB_REASON_PERIODIC = 3,
	WB_REASON_FS_FREE_SPACE = 4,
	WB_REASON_RESCUER = 5,
	WB_REASON_UNCACHED = 7,
};

/* Waiter's count (1 for the waiter, 1 per queued work) and where it sleeps. */
struct flusher_completion {
	atomic_t count;
	waitqueue_head *waitq;
	unsigned long progress_stamp;
	unsigned long wait_start;
};

/* Flag-word bits of a flusher work. */
#define FW_TAGGED     (1u << 31)
#define FW_PERIODIC   (1u << 30)
#define FW_CYCLIC     (1u << 29)
#define FW_BACKGROUND (1u << 28)
#define FW_SYNC_CALL  (1u << 27)
#define FW_AUTO_FREE  (1u << 26)

/* One piece of work handed to a flusher. */
struct flusher_work {
	long pages;
	super_block *sb;
	int integrity;
	u32 flags;
	int reason;
	list_head link;
	flusher_completion *done;
};

extern "C" {
extern int dirtytime_expire_seconds;
void flusher_queue_work(bdi_writeback_context *wb, flusher_work *work);
void flusher_finish_work(flusher_work *work);
void flusher_wait_completion(flusher_completion *done);
void flusher_wake_now(bdi_writeback_context *wb);
void flusher_wake_after_interval(bdi_writeback_context *wb);
void flusher_wake_background(bdi_writeback_context *wb);
void flusher_request_start_all(backing_dev_info *bdi, int reason);
void flusher_start_all_for_device(backing_dev_info *bdi, int reason);
void writeback_wake_all_flushers(int reason);
/* The flusher's work function (each context's delayed work). */
void flusher_workfn(work_item *w);
/* Super-block writeback; the caller holds the umount lock (the try form takes it). */
void writeback_sb_pages(super_block *sb, long pages, int reason);
void writeback_sb_estimate(super_block *sb, int reason);
void try_to_writeback_inodes_sb(super_block *sb, int reason);
void sync_inodes_sb(super_block *sb);
void sb_wait_all_writeback(super_block *sb);
long dirty_pages_estimate(void);

/* Dirty limits and writer throttling. */
void dirty_global_limits(unsigned long *background, unsigned long *dirty);
unsigned long dirty_domain_limit(void);
bool node_dirty_within_limit(pglist_data *node);
/* Pages dirtied by tasks that exited before being throttled, charged to the next writers. */
extern unsigned long dirty_pages_leaked;
bool wb_over_background_threshold(bdi_writeback_context *wb);
void bdi_bandwidth_update(bdi_writeback_context *wb);
void dirty_ratelimit_recompute(void);
[[nodiscard]] int balance_dirty_pages_ratelimited_flags(page_cache_mapping *m, unsigned flags);
}
#define BDP_NOWAIT 0x1u

static inline void folio_start_writeback(folio *f)
{
	__folio_start_writeback(f, false);
}

/* The dirty-memory settings under "vm" (ratios in percent, sizes in bytes, times in 1/100 s). */
struct sysctl_table_entry;
extern "C" {
extern int dirty_background_ratio;
extern unsigned long dirty_background_bytes;
extern int dirty_ratio;
extern unsigned long dirty_bytes;
extern int dirty_writeback_centisecs;
extern int dirty_expire_centisecs;
extern int laptop_mode;
extern const sysctl_table_entry vm_page_writeback_sysctls[7];
}
