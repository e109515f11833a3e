/*
 * Backing devices: what stores a set of inodes, with the read-ahead
 * defaults new open files copy, whether its pages are written back at all,
 * its share of dirty memory, and the embedded writeback context whose
 * counters dirty accounting keeps, whose inode lists writeback walks and
 * whose flusher runs on the "writeback" queue. The shared no-op device
 * serves inodes without a real one.
 */
#pragma once

#include <norva/atomic.h>
#include <norva/compiler.h>
#include <norva/flex_proportions.h>
#include <norva/list.h>
#include <norva/rbtree.h>
#include <norva/spinlock.h>
#include <norva/types.h>
#include <norva/wait.h>
#include <norva/workqueue.h>
#include <stdarg.h>

struct device;
struct workqueue;
struct inode;
struct page_cache_mapping;

/* Capabilities. */
#define BDI_CAP_WRITEBACK   0x1u /* dirty pages are written back and accounted */
#define BDI_CAP_STRICTLIMIT 0x2u /* throttled against its own share */

/* State bits of a writeback context. */
#define WB_STATE_REGISTERED   0x1u
#define WB_STATE_RUNNING      0x2u
#define WB_STATE_HAS_DIRTY_IO 0x4u
#define WB_STATE_START_ALL    0x8u  /* a write-everything pass was requested */
#define WB_STATE_UNCACHED     0x10u /* a flush of uncached writes was requested */

/* The counters of a writeback context, in order. */
enum wb_stat_item {
	WB_RECLAIMABLE,
	WB_WRITEBACK,
	WB_DIRTIED,
	WB_WRITTEN,
	WB_DROPBEHIND_DIRTY,
	NR_WB_STAT_ITEMS
};

/* Default read-ahead window and largest useful I/O (128 KB). */
#define BDI_DEFAULT_RA_PAGES 32u
/* Initial bandwidth estimates (pages per second). */
#define BDI_INIT_BANDWIDTH 25600u
/* Ratios are in 1/10000 percent. */
#define BDI_RATIO_SCALE   10000u
#define BDI_RATIO_MAX     1000000u
#define BDI_MAX_PROP_FRAC 1024u

struct backing_dev_info;

struct bdi_writeback_context {
	backing_dev_info *bdi;
	unsigned long state;
	unsigned long last_old_flush;
	spinlock list_lock;
	list_head dirty_inodes, io_inodes, more_io_inodes, dirty_time_inodes;
	atomic_t writeback_inodes;
	s64 stat[NR_WB_STAT_ITEMS];
	unsigned long bw_time_stamp;
	s64 dirtied_stamp, written_stamp;
	unsigned long write_bandwidth, avg_write_bandwidth;
	unsigned long dirty_ratelimit, balanced_dirty_ratelimit;
	prop_share_local completions;
	int dirty_exceeded;
	/* The reason of the last start-all request. */
	int start_all_reason;
	spinlock work_lock;
	list_head work_list;
	/* The flusher: runs the work list and the periodic and background passes. */
	delayed_work_item flusher;
	list_head bdi_link;
};

struct backing_dev_info {
	u64 id;
	rbtree_node tree_node;
	list_head list_link;
	u32 readahead_pages;
	u32 io_max_pages;
	atomic_t refs;
	u32 capabilities;
	u32 min_ratio;
	u32 max_ratio;
	u32 max_prop_frac;
	atomic_t tot_write_bandwidth;
	unsigned long last_throttle_sleep;
	bdi_writeback_context wb;
	list_head wb_list;
	waitqueue_head wb_waitq;
	device *dev;
	char dev_name[64];
	device *owner;
};

extern "C" {
/* No writeback and no read-ahead: the device of memory and pseudo file systems. */
extern backing_dev_info noop_backing_dev_info;
/* The queue that runs writeback work. */
extern workqueue *bdi_wq;

/* Start-up: the class "bdi" (0 or the class's error); the "writeback" queue (0 or -ENOMEM). */
[[nodiscard]] int bdi_class_start(void);
[[nodiscard]] int bdi_writeback_queue_start(void);

[[nodiscard]] int bdi_init_fields(backing_dev_info *bdi);
backing_dev_info *bdi_allocate(int node);
void bdi_unregister_device(backing_dev_info *bdi);
void bdi_put(backing_dev_info *bdi);
backing_dev_info *inode_to_bdi(inode *i);
const char *bdi_dev_name(backing_dev_info *bdi);
/*
 * Least registration, without the class device: the formatted name, id,
 * global list and registered context. Registering twice keeps the first.
 */
[[nodiscard]] __printf(2, 3) int bdi_register_name(backing_dev_info *bdi, const char *fmt, ...);
[[nodiscard]] __printf(2, 0) int bdi_register_name_va(backing_dev_info *bdi, const char *fmt,
						      va_list args);
/*
 * Shares of the dirty threshold: percent, or 1/10000 percent for the fine
 * forms. 0 or -EINVAL (out of range, minimum above maximum, or minimum
 * shares of all devices reaching 100 %).
 */
[[nodiscard]] int bdi_min_ratio_set(backing_dev_info *bdi, unsigned percent);
[[nodiscard]] int bdi_set_max_ratio(backing_dev_info *bdi, unsigned percent);
[[nodiscard]] int bdi_min_ratio_set_fine(backing_dev_info *bdi, unsigned ratio);
[[nodiscard]] int bdi_max_ratio_set_fine(backing_dev_info *bdi, unsigned ratio);
/*
 * The same shares as bytes of the current dirty threshold: -EINVAL also
 * when the bytes exceed the dirtyable memory or the threshold is 0.
 */
[[nodiscard]] long bdi_ratio_of_pages(unsigned long pages);
[[nodiscard]] int bdi_min_share_set_bytes(backing_dev_info *bdi, u64 bytes);
[[nodiscard]] int bdi_max_share_set_bytes(backing_dev_info *bdi, u64 bytes);
u64 bdi_min_share_bytes(backing_dev_info *bdi);
u64 bdi_max_share_bytes(backing_dev_info *bdi);
/* Throttle against its own share alone: 0 or 1, else -EINVAL. */
[[nodiscard]] int bdi_strict_limit_set(backing_dev_info *bdi, unsigned strict);
/* Start-up: the no-op device's fields. */
void backing_dev_boot_init(void);
/* The minimum shares of all devices together (1/10000 percent). */
u32 bdi_min_ratio_total(void);
/* Calls fn on every registered device (fn must not sleep). */
void bdi_for_each_registered(void (*fn)(backing_dev_info *bdi, void *arg), void *arg);
/* Whether the mapping's device writes its dirty pages back. */
bool mapping_can_writeback(page_cache_mapping *m);
}

static inline bool bdi_can_writeback(const backing_dev_info *bdi)
{
	return bdi->capabilities & BDI_CAP_WRITEBACK;
}
