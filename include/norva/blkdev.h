/*
 * Block devices, disks and their request queues: the limits a queue's
 * device accepts, the queue with its usage counter and flags, the device
 * record of a whole disk or a partition and the disk it belongs to (in
 * least form: what submission, splitting and merging read), the plug that
 * batches a task's I/O, and what the start-up code and the formatted output
 * ask of the block layer.
 */
#pragma once

#include <norva/bio.h>
#include <norva/bitmap.h>
#include <norva/device.h>
#include <norva/kobject.h>
#include <norva/list.h>
#include <norva/mutex.h>
#include <norva/percpu-refcount.h>
#include <norva/rcupdate.h>
#include <norva/refcount.h>
#include <norva/spinlock.h>
#include <norva/timer.h>

struct inode;
struct path;
struct stat_result;
#include <norva/types.h>
#include <norva/wait.h>
#include <norva/workqueue.h>

#define DISK_NAME_LEN 32

struct backing_dev_info;
struct xarray;
struct blk_mq_operations;
struct blk_mq_sw_queue;
struct blk_mq_hw_queue;
struct blk_mq_tag_pool;
struct blk_request;
struct blk_io_batch;
struct device;
struct gendisk;
struct random_event_timing;
struct io_scheduler_queue;
struct kiocb;
struct request_queue;

/* Feature bits of the limits (`features`). */
#define QFEAT_WRITE_CACHE   0x1u
#define QFEAT_FUA           0x2u
#define QFEAT_ROTATIONAL    0x4u
#define QFEAT_ADD_RANDOM    0x8u
#define QFEAT_IO_STAT       0x10u
#define QFEAT_STABLE_WRITES 0x20u
#define QFEAT_NOWAIT        0x80u
#define QFEAT_DAX           0x100u
#define QFEAT_POLL          0x200u
#define QFEAT_ZONED         0x400u
#define QFEAT_PEER_DMA      0x1000u
#define QFEAT_ATOMIC_WRITES 0x4000u

/* Flag bits of the limits (`flags`). */
#define QLIM_WRITE_CACHE_OFF   0x1u
#define QLIM_MISALIGNED        0x2u
#define QLIM_PASSTHROUGH_STATS 0x4u

/* Integrity flags. */
#define QLIM_PI_NO_GENERATE 0x1u
#define QLIM_PI_NO_VERIFY   0x2u
#define QLIM_PI_REF_TAG     0x8u

/* The defaults and bounds of validation. */
#define QLIM_DEFAULT_MAX_HW_SECTORS  255u
#define QLIM_MIN_MAX_SECTORS         8u
#define QLIM_DEFAULT_MAX_SECTORS_CAP 8192u
#define QLIM_DEFAULT_MAX_SEGMENTS    128u
#define QLIM_DEFAULT_SEG_BOUNDARY    0xffffffffu
#define QLIM_MIN_SEG_BOUNDARY        4095u
#define QLIM_DEFAULT_MAX_SEG_SIZE    65536u
#define QLIM_MIN_MAX_SEG_SIZE        4096u
#define QLIM_DEFAULT_DMA_ALIGNMENT   511u
#define QLIM_MAX_DMA_ALIGNMENT       4096u
#define QLIM_MAX_MIN_SEG_SIZE        4096u

/* The protection-information description of a queue (unsupported here). */
struct queue_integrity {
	u8 flags;
	u8 csum_type;
	u8 tuple_size;
	u8 tag_size;
	u8 pi_offset;
	u8 interval_exp;
	u8 pad[2];
};

/* What a queue's device accepts; changed only in an update transaction. */
struct queue_limits {
	u32 features;
	u32 flags;
	u32 seg_boundary_mask;
	u32 virt_boundary_mask;
	u32 max_hw_sectors;
	u32 max_dev_sectors;
	u32 chunk_sectors;
	u32 max_sectors;
	u32 max_user_sectors;
	u32 max_segment_size;
	u32 min_segment_size;
	u32 physical_block_size;
	u32 logical_block_size;
	u32 alignment_offset;
	u32 io_min;
	u32 io_opt;
	u32 max_discard_sectors;
	u32 max_hw_discard_sectors;
	u32 max_user_discard_sectors;
	u32 max_secure_erase_sectors;
	u32 max_write_zeroes_sectors;
	u32 max_wzeroes_unmap_sectors;
	u32 max_hw_wzeroes_unmap_sectors;
	u32 max_user_wzeroes_unmap_sectors;
	u32 max_hw_zone_append_sectors;
	u32 max_zone_append_sectors;
	u32 discard_granularity;
	u32 discard_alignment;
	u32 zone_write_granularity;
	u32 atomic_write_hw_max;
	u32 atomic_write_max_sectors;
	u32 atomic_write_hw_boundary;
	u32 atomic_write_boundary_sectors;
	u32 atomic_write_hw_unit_min;
	u32 atomic_write_unit_min;
	u32 atomic_write_hw_unit_max;
	u32 atomic_write_unit_max;
	u16 max_segments;
	u16 max_integrity_segments;
	u16 max_discard_segments;
	u16 max_write_streams;
	u32 write_stream_granularity;
	u32 max_open_zones;
	u32 max_active_zones;
	u32 dma_alignment;
	u32 dma_pad_mask;
	queue_integrity integrity;
};

/* Queue flag bits (`flags` of the queue). */
#define QF_DYING              0
#define QF_NOMERGES           1
#define QF_SAME_CPU_GROUP     2
#define QF_NO_EXT_MERGES      4
#define QF_FORCE_SAME_CPU     5
#define QF_INIT_DONE          6
#define QF_STATS              7
#define QF_REGISTERED         8
#define QF_QUIESCED           9
#define QF_SHARED_TAGS_ACTIVE 11
#define QF_SINGLE_QUEUE_SCHED 12
#define QF_NO_SCHED_SWITCH    14
#define QF_IO_CONTROL         15
#define QF_QD1_WRITES         17

/* The runtime power-management status of a queue (`pm_status`). */
#define QUEUE_PM_ACTIVE     0
#define QUEUE_PM_RESUMING   1
#define QUEUE_PM_SUSPENDED  2
#define QUEUE_PM_SUSPENDING 3

/* The completion-statistics record of a queue: its callbacks. */
struct blk_queue_stats {
	list_head callbacks;
	spinlock lock;
	u32 accounting; /* users that asked for request timing */
};

/* One disk's queue: a multi-queue queue has `mq_operations`, a bio-based one has none. */
/*
 * A quality-of-service policy on a queue's chain, with its operations in
 * their fixed order. No policy of this system registers on a chain.
 */
struct rq_qos;
struct rq_qos_ops {
	void (*throttle)(rq_qos *qos, bio *b);
	void (*track)(rq_qos *qos, blk_request *rq, bio *b);
	void (*merge)(rq_qos *qos, blk_request *rq, bio *b);
	void (*issue)(rq_qos *qos, blk_request *rq);
	void (*requeue)(rq_qos *qos, blk_request *rq);
	void (*done)(rq_qos *qos, blk_request *rq);
	void (*done_bio)(rq_qos *qos, bio *b);
	void (*cleanup)(rq_qos *qos, bio *b);
	void (*queue_depth_changed)(rq_qos *qos);
	void (*exit)(rq_qos *qos);
};
struct rq_qos {
	const rq_qos_ops *ops;
	request_queue *q;
	rq_qos *next;
};

struct request_queue {
	void *driver_data;
	io_scheduler_queue *scheduler;
	const blk_mq_operations *mq_operations;
	blk_mq_sw_queue *sw_queues;
	unsigned long flags;
	refcount_t refcount;
	u32 hw_queue_count;
	blk_mq_hw_queue **hw_queues;
	percpu_ref usage;
	s32 quiesce_count;
	gendisk *disk;
	kobject mq_object;
	queue_limits limits;
	device *pm_device;
	int pm_status;
	atomic_t pm_only_count;
	blk_queue_stats *stat_callbacks;
	u32 id;
	u32 nr_requests;
	u32 async_depth;
	timer_list expiry_timer;
	work_item expiry_work;
	atomic_t shared_active;
	u32 request_timeout;
	list_head io_context_list;
	int node;
	list_head requeued_requests;
	list_head flush_requeue_list;
	delayed_work_item requeue_dwork;
	spinlock requeue_lock;
	list_head spare_hw_queues;
	s32 freeze_count;
	rcu_callback rcu;
	waitqueue_head mq_freeze_wq;
	mutex freeze_mutex;
	blk_mq_tag_pool *tag_pool;
	list_head tag_pool_link;
	/* The limits lock: limits change only under it. */
	mutex limits_lock;
	u32 queue_depth;
	/* The scheduler's last-merge candidate, the lock of attach, detach and switch, the one
	 * scheduler tag set of a pool with one tag set. */
	blk_request *last_merge;
	mutex elevator_lock;
	struct blk_mq_tag_table *sched_shared_tags;
	/* Held while the queue's directory is registered or removed, and while its access
	 * ranges change. */
	mutex settings_mutex;
	/* The queue's own lock: its runtime power-management status. */
	spinlock queue_lock;
	/* The quality-of-service chain and the mutex of its changes. */
	rq_qos *qos;
	mutex qos_mutex;
};

static inline bool blk_queue_flag_test(unsigned bit, const request_queue *q)
{
	return test_bit(bit, &q->flags);
}

static inline bool queue_is_mq(const request_queue *q)
{
	return q->mq_operations;
}

static inline bool blk_queue_dying(const request_queue *q)
{
	return blk_queue_flag_test(QF_DYING, q);
}

/* The per-device I/O counters: read, write, discard, flush. */
#define STAT_GROUP_READ    0
#define STAT_GROUP_WRITE   1
#define STAT_GROUP_DISCARD 2
#define STAT_GROUP_FLUSH   3
struct blk_io_stats {
	struct {
		u64 nsecs;
		u32 sectors;
		u32 ios;
		u32 merges;
	} group[4];
	u32 busy_jiffies;
	s32 in_flight[2];
};

/* The statistics group of an operation word. */
static inline unsigned op_stat_group(u32 opf)
{
	u32 op = opf & IO_OP_MASK;
	if (op == IO_OP_DISCARD)
		return STAT_GROUP_DISCARD;
	if (op == IO_OP_FLUSH)
		return STAT_GROUP_FLUSH;
	return op_is_write(op) ? STAT_GROUP_WRITE : STAT_GROUP_READ;
}

/* The flag word of a device: the partition number in bits 0-7, then flags. */
#define BDEV_PARTNO_MASK   0xffu
#define BDEV_F_READ_ONLY   0x100u
#define BDEV_F_WRITE_OWNER 0x200u
#define BDEV_F_OWN_SUBMIT  0x400u
/* A write while it was read-only has been reported. */
#define BDEV_F_RO_WARNED 0x800u

/*
 * One whole disk or partition, in least form: its place on the disk, the
 * disk and queue, its counters, its flag word and number. The device
 * objects of the block layer complete it.
 */
struct blk_holder_callbacks;
struct partition_meta;

struct blk_device {
	u64 start_sector;
	u64 nr_sectors;
	gendisk *disk;
	request_queue *queue;
	blk_io_stats *stats; /* per-CPU */
	unsigned long stamp;
	atomic_t flags;
	u32 devnum;
	/* Opens, claims and freezing. */
	atomic_t openers;
	void *claiming; /* whole devices: the holder in the middle of a claim */
	void *holder;
	const blk_holder_callbacks *holder_ops;
	mutex holder_lock;
	int holders;
	atomic_t freeze_count; /* > 0 nested freezes, < 0 outstanding denials */
	mutex freeze_mutex;
	int writers; /* > 0 writers, < 0 openers that restrict writes */
	u32 blocksize_bits;
	partition_meta *meta;
	inode *bd_inode; /* of the "bdev" file system: the device's page cache */
	bool hashed;     /* visible to lookups by number */
	refcount_t refs; /* the disk's or partition table's, and each lookup's */
	/* The device in the driver model: a whole device's is its disk's device; its release
	 * frees the record. */
	device dev;
	kobject *holders_dir;
};

static inline blk_device *dev_to_bdev(device *dev)
{
	return record_of(dev, blk_device, dev);
}

static inline unsigned bdev_partno(const blk_device *bdev)
{
	return u32(atomic_read(&bdev->flags)) & BDEV_PARTNO_MASK;
}

static inline bool bdev_flag_test(const blk_device *bdev, u32 flag)
{
	return u32(atomic_read(&bdev->flags)) & flag;
}

static inline bool bdev_is_partition(const blk_device *bdev)
{
	return bdev_partno(bdev) != 0;
}

static inline u64 bdev_nr_sectors(const blk_device *bdev)
{
	return load_once(bdev->nr_sectors);
}

static inline request_queue *bdev_get_queue(const blk_device *bdev)
{
	return bdev->queue;
}

struct hd_geometry;
struct module;

/* The registered keys of a persistent reservation: in, the room in keys; out, the count. */
struct pr_key_list {
	u32 generation;
	u32 num_keys;
	u64 *keys;
};

/* The reservation a device holds, in the block layer's numbering of types (1-6). */
struct pr_held_reservation {
	u64 key;
	u32 generation;
	u32 type;
};

/* Register's flag: replace whatever key the initiator holds. */
constexpr u32 pr_flag_ignore_key = 0x1;

/* A driver's persistent-reservation operations: 0 or a negative error (or its status). */
struct pr_operations {
	int (*pr_register)(blk_device *bdev, u64 old_key, u64 new_key, u32 flags);
	int (*pr_reserve)(blk_device *bdev, u64 key, u32 type, u32 flags);
	int (*pr_release)(blk_device *bdev, u64 key, u32 type);
	int (*pr_preempt)(blk_device *bdev, u64 old_key, u64 new_key, u32 type, bool abort);
	int (*pr_clear)(blk_device *bdev, u64 key);
	int (*pr_read_keys)(blk_device *bdev, pr_key_list *keys);
	int (*pr_read_reservation)(blk_device *bdev, pr_held_reservation *rsv);
};

/* A driver's operations on its disk; an empty slot is "not supported". */
struct disk_operations {
	void (*submit_bio)(bio *b);
	int (*poll_bio)(bio *b, void *batch, unsigned flags);
	int (*open)(gendisk *disk, u32 mode);
	void (*release)(gendisk *disk);
	int (*ioctl)(blk_device *bdev, u32 mode, unsigned cmd, unsigned long arg);
	int (*compat_ioctl)(blk_device *bdev, u32 mode, unsigned cmd, unsigned long arg);
	unsigned (*check_events)(gendisk *disk, unsigned clearing);
	void (*unlock_native_capacity)(gendisk *disk);
	int (*getgeo)(gendisk *disk, hd_geometry *geo);
	int (*set_read_only)(blk_device *bdev, bool ro);
	void (*free_disk)(gendisk *disk);
	void (*swap_slot_free_notify)(blk_device *bdev, unsigned long offset);
	int (*report_zones)(gendisk *disk, u64 sector, unsigned nr, void *cb, void *data);
	char *(*devnode)(gendisk *disk, u16 *mode);
	int (*get_unique_id)(gendisk *disk, u8 *id, int type);
	module *owner;
	const pr_operations *pr_ops;
	int (*alternative_gpt_sector)(gendisk *disk, u64 *sector);
};

/* Disk state bits. */
#define DISK_ST_NEED_SCAN  0
#define DISK_ST_READ_ONLY  1
#define DISK_ST_DEAD       2
#define DISK_ST_UNLOCKED   3
#define DISK_ST_ADDED      4
#define DISK_ST_NO_SCAN    5
#define DISK_ST_OWNS_QUEUE 6
/* The driver has put the disk: it is freed with its whole device's last reference. */
#define DISK_ST_PUT 7

/* Disk flags. */
#define DISK_F_REMOVABLE     0x1u
#define DISK_F_HIDDEN        0x2u
#define DISK_F_NO_PARTITIONS 0x4u
/* The driver completes every bio before its submission returns (swap waits in place). */
#define DISK_F_SYNCHRONOUS 0x8u

/*
 * One disk as its driver presents it, in least form: numbers, name, the
 * whole device, operations, queue, the split bio set, flags and state.
 * The disk code of the block layer completes it.
 */
struct gendisk {
	int major;
	int first_minor;
	int minors;
	char disk_name[DISK_NAME_LEN];
	blk_device *whole;
	const disk_operations *ops;
	request_queue *queue;
	void *private_data;
	bioset split_set;
	u32 flags;
	unsigned long state;
	backing_dev_info *bdi;
	random_event_timing *random; /* the completion timing the random generator keeps */
	/* Partition number to blk_device; entry 0 is the whole device. */
	xarray *part_table;
	/* Serialises opens, releases, scans and removal. */
	mutex open_mutex;
	unsigned open_partitions;
	u64 diskseq;
	list_head disk_link; /* the added disks, in order of adding */
	device *parent;      /* the device the driver added the disk for */
	struct blk_ia_range_set *ia_ranges;
	/* Media events: the events the driver reports, their flags, the polling state. */
	u16 events;
	u16 event_flags;
	struct disk_events *ev;
	struct badblock_list *bb; /* the driver's bad-block list, if it keeps one */
	/* The queue's settings directory "queue" and the disk's "slaves" directory. */
	kobject queue_kobj;
	kobject *slaves_dir;
};

static inline device *disk_to_dev(gendisk *disk)
{
	return &disk->whole->dev;
}

static inline gendisk *dev_to_disk(device *dev)
{
	return dev_to_bdev(dev)->disk;
}

/* A sector range a disk serves independently of its others: its directory "%d". */
struct blk_ia_range {
	kobject object;
	u64 sector;
	u64 nr_sectors;
};

/* A disk's independent access ranges, sorted by start, tiling the disk; the directory
 * "independent_access_ranges" under the queue's, whose release frees the set. */
struct blk_ia_range_set {
	kobject object;
	bool registered;
	int count;
	blk_ia_range ranges[];
};

static inline bool disk_state_test(const gendisk *disk, unsigned bit)
{
	return test_bit(bit, &disk->state);
}

/* Read-only: the device's own flag, its whole device's, or the disk's state. */
static inline bool bdev_read_only(const blk_device *bdev)
{
	return bdev_flag_test(bdev, BDEV_F_READ_ONLY) ||
	       (bdev->disk && (bdev_flag_test(bdev->disk->whole, BDEV_F_READ_ONLY) ||
			       disk_state_test(bdev->disk, DISK_ST_READ_ONLY)));
}

/* A singly linked list of requests (through their `rq_next`), with head and tail. */
struct blk_rq_list {
	blk_request *head;
	blk_request *tail;
};

/* A callback that runs when the plug it hangs on is flushed. */
struct blk_plug_callback;
typedef void (*blk_plug_callback_fn)(blk_plug_callback *cb, bool from_schedule);
struct blk_plug_callback {
	list_head link;
	blk_plug_callback_fn callback;
	void *data;
};

/*
 * A task's batch of block I/O, normally on its stack: the requests its bios
 * became, requests preallocated for the next ones, the clock read once for
 * their time stamps, and the callbacks of stacking code.
 */
struct blk_submit_plug {
	blk_rq_list requests;
	blk_rq_list cached_requests;
	u64 cached_time;
	u16 alloc_batch;
	u16 request_count;
	bool spans_queues;
	bool has_scheduler;
	list_head callbacks;
};

/* The most requests a plug holds, and allocates at once. */
#define BLK_PLUG_MAX_REQUESTS       32u
#define BLK_PLUG_MAX_REQUESTS_MULTI 64u
#define BLK_PLUG_MAX_BATCH          32u
/* A first request of this size is flushed when the next one comes, if merges are allowed. */
#define BLK_PLUG_FLUSH_SIZE 0x20000u

/* Flags of blk_enter_queue. */
#define BLK_ENTER_NOWAIT 0x1u
#define BLK_ENTER_PM     0x4u

extern "C" {
void blk_start_plug(blk_submit_plug *plug);
void blk_start_plug_batch(blk_submit_plug *plug, unsigned count);
void blk_finish_plug(blk_submit_plug *plug);
void blk_plug_flush(blk_submit_plug *plug, bool from_schedule);
blk_plug_callback *blk_check_plugged(blk_plug_callback_fn callback, void *data, size_t size);
/* Polls for the completion of a bio: the completions found. */
int bio_poll_completion(bio *b, blk_io_batch *batch, unsigned flags);
/* Polls the bio a polled direct request keeps in its private pointer: the completions found. */
int iocb_bio_iopoll(kiocb *iocb, blk_io_batch *batch, unsigned flags);
/* I/O accounting of a device and, for a partition, its whole disk. */
void blk_update_busy_time(blk_device *bdev, unsigned long now, bool end);
void blk_account_start(blk_device *bdev, u32 opf);
void blk_account_sectors(blk_device *bdev, u32 opf, u32 sectors);
void blk_account_done(blk_device *bdev, u32 opf, u32 sectors, u64 nsecs);
unsigned long bdev_io_acct_start(blk_device *bdev, u32 opf, unsigned long start);
unsigned long bio_start_io_acct(bio *b);
void bdev_io_acct_end(blk_device *bdev, u32 opf, u32 sectors, unsigned long start);
void bio_end_io_acct_remapped(bio *b, unsigned long start, blk_device *orig);
/*
 * A root name ("PARTUUID=", "PARTLABEL=", a device name, a major:minor
 * pair or a hexadecimal number) as a device number: 0 or a negative error.
 */
[[nodiscard]] int blk_lookup_root_name(const char *name, u32 *devnum);
/* Every disk and partition, for the start-up's report of a root it cannot open. */
void partitions_print(void);

/* Status codes: their error numbers, texts and the operations' names. */
blk_status errno_to_blk_status(int err);
int blk_status_to_errno(blk_status status);
const char *blk_status_to_text(blk_status status);
const char *blk_op_name(u32 op);

/* Queue objects. */
request_queue *blk_queue_alloc(queue_limits *lim, int node);
[[nodiscard]] bool blk_get_queue(request_queue *q);
void blk_put_queue(request_queue *q);
void blk_queue_flag_set(unsigned bit, request_queue *q);
void blk_queue_flag_clear(unsigned bit, request_queue *q);
[[nodiscard]] int blk_enter_queue(request_queue *q, u32 flags);
/* Leaves a queue: drops the usage reference that entering it took. */
static inline void blk_exit_queue(request_queue *q)
{
	percpu_ref_put(&q->usage);
}
[[nodiscard]] int bio_enter_queue(bio *b);
void blk_queue_drain_start(request_queue *q);
void blk_queue_sync(request_queue *q);
/* Tears the quality-of-service chain down, each policy's exit called, and clears QF_IO_CONTROL. */
void rq_qos_exit(request_queue *q);
void blk_pm_only_set(request_queue *q);
void blk_pm_only_clear(request_queue *q);
/*
 * Freezing: the first freeze kills the usage counter so that new enters
 * wait; the wait drains the counts held; the last unfreeze revives it and
 * wakes the waiters (the unfreezes are in blk_mq.h).
 */
void blk_queue_freeze_start(request_queue *q);
void blk_queue_freeze_wait(request_queue *q);
bool kblockd_queue_work(work_item *work);
bool kblockd_queue_delayed(int cpu, delayed_work_item *dwork, unsigned long delay);
/* Start-up: "kblockd" and the "request_queue" slab. */
void blk_queue_start_up(void);

/* Submission. */
void submit_bio(bio *b);
void submit_bio_unaccounted(bio *b);
void submit_bio_unchecked(bio *b, bool at_head);

/* Limits. */
[[nodiscard]] int queue_limits_validate(queue_limits *lim);
[[nodiscard]] int queue_limits_set_defaults(queue_limits *lim);
/* Starts an update transaction: takes the limits lock; the copy to edit. */
queue_limits queue_limits_start_update(request_queue *q) ACQUIRE(q->limits_lock);
[[nodiscard]] int queue_limits_commit_update(request_queue *q, queue_limits *lim)
    RELEASE(q->limits_lock);
[[nodiscard]] int queue_limits_commit_update_frozen(request_queue *q, queue_limits *lim)
    RELEASE(q->limits_lock);
/* Ends a transaction without a change. */
void queue_limits_cancel_update(request_queue *q) RELEASE(q->limits_lock);
void queue_limits_apply_readahead(backing_dev_info *bdi, const queue_limits *lim);
void blk_queue_rq_timeout(request_queue *q, u32 ticks);
void blk_queue_set_depth(request_queue *q, u32 depth);
u32 queue_limits_alignment_offset(const queue_limits *lim, u64 sector);
int bdev_alignment_offset(const blk_device *bdev);
u32 queue_limits_discard_alignment(const queue_limits *lim, u64 sector);
u32 bdev_discard_alignment(const blk_device *bdev);

/* Whole-range operations, waited for; process context only. */
[[nodiscard]] int blkdev_issue_flush(blk_device *bdev);
/* One discard bio from *sector on (advancing both), or none when nothing is left. */
bio *blk_alloc_discard_bio(blk_device *bdev, u64 *sector, u64 *nr_sects, gfp_mask gfp);
/* Builds and submits the discard chain but its last bio, left in *chain: 0. */
int __blkdev_issue_discard(blk_device *bdev, u64 sector, u64 nr_sects, gfp_mask gfp, bio **chain);
[[nodiscard]] int blkdev_issue_discard(blk_device *bdev, u64 sector, u64 nr_sects, gfp_mask gfp);
[[nodiscard]] int blkdev_issue_secure_erase(blk_device *bdev, u64 sector, u64 nr_sects,
					    gfp_mask gfp);
[[nodiscard]] int blkdev_issue_zeroout(blk_device *bdev, u64 sector, u64 nr_sects, gfp_mask gfp,
				       unsigned flags);
/* The ioctls over byte ranges: discard, secure discard, zero range. */
[[nodiscard]] int blkdev_check_byte_range(blk_device *bdev, u64 start, u64 len);
[[nodiscard]] long blkdev_ioctl_discard(blk_device *bdev, u32 mode, unsigned long arg);
[[nodiscard]] long blkdev_ioctl_secure_erase(blk_device *bdev, u32 mode, unsigned long arg);
[[nodiscard]] long blkdev_ioctl_zeroout(blk_device *bdev, u32 mode, unsigned long arg);
}

/* Flags of blkdev_issue_zeroout. */
#define BLKDEV_ZERO_NOUNMAP    0x1u
#define BLKDEV_ZERO_NOFALLBACK 0x2u
#define BLKDEV_ZERO_KILLABLE   0x4u

static inline u32 queue_logical_block_size(const request_queue *q)
{
	return q->limits.logical_block_size;
}

/* Write streams of a whole device; a partition has none. */
static inline u16 bdev_max_write_streams(const blk_device *bdev)
{
	return bdev_is_partition(bdev) ? 0 : bdev->queue->limits.max_write_streams;
}

static inline u32 bdev_max_discard_sectors(const blk_device *bdev)
{
	return bdev->queue->limits.max_discard_sectors;
}

static inline bool bdev_write_cache(const blk_device *bdev)
{
	const queue_limits *lim = &bdev->queue->limits;
	return (lim->features & QFEAT_WRITE_CACHE) && !(lim->flags & QLIM_WRITE_CACHE_OFF);
}

/* The disk class "block" and the partitions' device type, registered by the disk layer. */
struct device_class;
struct device_type;
extern "C" {
extern const device_class disk_class;
extern const device_type disk_type;
extern const device_type partition_device_type;
}

/* A disk's geometry as user programs see it. */
struct hd_geometry {
	u8 heads;
	u8 sectors;
	u16 cylinders;
	u32 start;
};
static_assert(sizeof(hd_geometry) == 8);

/* The four callbacks of an exclusive holder; each is entered with the holder lock and releases it.
 */
struct blk_holder_callbacks {
	void (*mark_dead)(blk_device *bdev, bool surprise);
	void (*sync)(blk_device *bdev);
	int (*freeze)(blk_device *bdev);
	int (*thaw)(blk_device *bdev);
};

/* Open-mode bits of block devices. */
#define BLK_OPEN_READ            0x1u
#define BLK_OPEN_WRITE           0x2u
#define BLK_OPEN_EXCL            0x4u
#define BLK_OPEN_NDELAY          0x8u
#define BLK_OPEN_WRITE_IOCTL     0x10u
#define BLK_OPEN_RESTRICT_WRITES 0x20u
#define BLK_OPEN_STRICT_SCAN     0x40u

/* A partition's UUID text and volume name, as its table gives them. */
#define PARTITION_UUID_LEN    37
#define PARTITION_VOLNAME_LEN 64
struct partition_meta {
	char uuid[PARTITION_UUID_LEN];
	char volname[PARTITION_VOLNAME_LEN];
};

/* The highest capacity a disk may have, in sectors. */
#define DISK_MAX_SECTORS 0x3fffffffffffffull
#define DISK_MAX_PARTS   256
#define BLOCK_EXT_MAJOR  259u

struct seq_file;
typedef void (*blk_probe_fn)(u32 devnum);

extern "C" {
/* Majors: 0 asks for a dynamic one (the major, else 0 or an error). */
[[nodiscard]] int __register_blkdev(unsigned major, const char *name, blk_probe_fn probe);
void unregister_blkdev(unsigned major, const char *name);
void blkdev_list_major(seq_file *m, unsigned index);
void blkdev_request_major(u32 devnum);
/* Minors of "blkext": the lowest free one, or -EBUSY. */
[[nodiscard]] int blk_alloc_ext_minor(void);
void blk_free_ext_minor(unsigned minor);

/* Device objects. */
blk_device *blk_device_alloc(gendisk *disk, u8 partno);
void blk_device_set_nr_sectors(blk_device *bdev, u64 sectors);
void blk_device_add(blk_device *bdev, u32 devnum);
void blk_device_unhash(blk_device *bdev);
void blk_device_drop(blk_device *bdev);
/* The visible device of a number, referenced (blk_device_put), or null. */
blk_device *blk_device_by_number(u32 devnum);
void blk_device_put(blk_device *bdev);
/* Opens and closes a device for a holder (none: not exclusive). */
[[nodiscard]] int blk_device_open(blk_device *bdev, u32 mode, void *holder,
				  const blk_holder_callbacks *hops);
void blk_device_release(blk_device *bdev, u32 mode, void *holder);
struct file;
struct super_block;
/*
 * Kernel opens of a device as a file on its inode: by number or by the
 * path of its node (-EACCES writing a read-only device); an error pointer
 * on failure. bdev_fput ends the claim at once and releases the file.
 */
[[nodiscard]] int lookup_bdev(const char *pathname, u32 *dev);
[[nodiscard]] file *bdev_file_open_by_number(u32 dev, u32 mode, void *holder,
					     const blk_holder_callbacks *hops);
[[nodiscard]] file *bdev_file_open_by_path(const char *pathname, u32 mode, void *holder,
					   const blk_holder_callbacks *hops);
void bdev_fput(file *f);
/* The soft block size of an exclusively opened device file: 0 or -EINVAL. */
[[nodiscard]] int set_blocksize(file *f, u32 size);
/* The device's and the super block's block size: the size, or 0 when refused. */
u32 sb_set_blocksize(super_block *sb, u32 size);
/* The same with at least the device's logical block size. */
u32 sb_min_blocksize(super_block *sb, u32 size);
/* The device a kernel-opened (or any) block-device file holds. */
blk_device *file_bdev(file *f);
/* Reads the disk's table again: -EINVAL (no scanning), -EBUSY (a partition is open). */
[[nodiscard]] int disk_rescan_partitions(gendisk *disk, u32 mode);
/* Block-device files: the open mode of a file, and the file operations. */
struct file;
struct file_ops;
u32 bdev_file_open_mode(const file *f);
extern const file_ops bdev_file_ops;
/* Start-up: the pool of direct requests' first bios (0 or -ENOMEM). */
[[nodiscard]] int bdev_dio_pool_start(void);
struct mapping_operations;
extern const mapping_operations bdev_mapping_ops;
/* The internal "bdev" file system whose inodes hold the devices' page caches. */
void bdev_cache_init(void);
/* The writeback device of a block device's inode (its disk's), or null for other inodes. */
backing_dev_info *bdev_inode_to_bdi(const inode *i);
/* Sets the soft block size (as bits), keeping the device inode in step. */
void bdev_set_blocksize_bits(blk_device *bdev, unsigned bits);
/* Writes back the device's page cache and waits: 0 or the first error. */
[[nodiscard]] int sync_blockdev(blk_device *bdev);
/* Writes back and drops the device's cached pages and buffers. */
void bdev_invalidate_cache(blk_device *bdev);
/*
 * A block device node's statx fields from its queue: the direct-I/O
 * alignments and the untorn-write units when asked for, the preferred I/O
 * size always.
 */
void bdev_fill_statx(const path *p, stat_result *stat, u32 request_mask);
/*
 * The device is going away: its holder's mark-dead callback runs, or
 * without one the device is synced (unless the loss is a surprise); its
 * clean cached pages go either way.
 */
void bdev_report_dead(blk_device *bdev, bool surprise);
/* Every device of the disk that still has a live reference is told it is dead. */
void disk_report_dead(gendisk *disk, bool surprise);
/* Cache flushes and zeroing of sector ranges. */
[[nodiscard]] int blkdev_issue_flush(blk_device *bdev);
#define BLKDEV_ZERO_NOUNMAP    0x1u
#define BLKDEV_ZERO_NOFALLBACK 0x2u
[[nodiscard]] int blkdev_issue_zeroout(blk_device *bdev, u64 sector, u64 nr_sects, gfp_mask gfp,
				       unsigned flags);
/* Claims: prepare (or -EBUSY/-EINVAL), then finish or abort; release ends one. */
[[nodiscard]] int bd_prepare_to_claim(blk_device *bdev, void *holder,
				      const blk_holder_callbacks *hops);
void bd_finish_claiming(blk_device *bdev, void *holder, const blk_holder_callbacks *hops);
void bd_abort_claiming(blk_device *bdev, void *holder);
void bd_release_claim(blk_device *bdev, void *holder);
/*
 * Drops the cached pages of bytes start..end (inclusive) before the device
 * changes under them; without an exclusive open the device is claimed for
 * it, and when another holder has it only what can be dropped goes.
 */
[[nodiscard]] int bdev_truncate_range(blk_device *bdev, u32 mode, s64 start, s64 end);
[[nodiscard]] int bdev_freeze(blk_device *bdev);
[[nodiscard]] int bdev_thaw(blk_device *bdev);
[[nodiscard]] int bdev_deny_freeze(blk_device *bdev);
void bdev_allow_freeze(blk_device *bdev);
[[nodiscard]] int bdev_validate_blocksize(blk_device *bdev, u32 size);
unsigned bdev_size_to_bits(u32 size);
void bdev_pick_initial_blocksize(blk_device *bdev);
u32 bdev_soft_block_size(const blk_device *bdev);
extern bool bdev_allow_write_mounted;

/* Disks: allocation with a new queue (an error pointer), or over a queue (null on failure). */
gendisk *__blk_alloc_disk(queue_limits *lim, int node);
gendisk *gendisk_alloc_on_node(request_queue *q, int node);
/* A multi-queue disk with a new queue on the pool: an error pointer on failure. */
gendisk *__blk_mq_alloc_disk(blk_mq_tag_pool *pool, const queue_limits *lim, void *queue_data);
void set_disk_ro(gendisk *disk, bool read_only);
[[nodiscard]] int device_add_disk(device *parent, gendisk *disk, const void *groups);
void del_gendisk(gendisk *disk);
/* Marks the disk dead once: a queue it owns dying, capacity 0, the queue draining. */
void disk_set_dead_state(gendisk *disk);
/* For a driver whose device vanished: the queue dying, the disk dead, its devices told. */
void disk_declare_dead(gendisk *disk);
void put_disk(gendisk *disk);
/* The disk's teardown and free, run by the whole device's last reference. */
void disk_release(gendisk *disk);
void disk_free(gendisk *disk);
void set_capacity(gendisk *disk, u64 sectors);
bool disk_can_scan_partitions(const gendisk *disk);
/* Whether the disk is still visible (its whole device can be looked up). */
bool disk_is_live(const gendisk *disk);
/* Sets the capacity: whether a resize is to be told (not from or to 0, nor for hidden disks). */
bool set_capacity_and_notify(gendisk *disk, u64 sectors);
static inline u64 get_capacity(const gendisk *disk)
{
	return bdev_nr_sectors(disk->whole);
}

/* The block class's registration (made at start-up; once). */
[[nodiscard]] int block_class_register(void);
/* The "stat" and "inflight" files of a disk or partition. */
ssize_t bdev_stat_show(blk_device *bdev, char *buf);
ssize_t bdev_inflight_show(blk_device *bdev, char *buf);
/* The queue's settings directory: its object set up at allocation, registered with the disk. */
void blk_queue_sysfs_init(gendisk *disk);
[[nodiscard]] int blk_register_queue(gendisk *disk);
void blk_unregister_queue(gendisk *disk);
/* Sleeps accounted as waiting for I/O. */
void blk_io_wait_schedule(void);
/* The multi-queue directories "mq/<n>/cpu<c>" of a registered queue. */
[[nodiscard]] int blk_mq_sysfs_register(gendisk *disk);
void blk_mq_sysfs_unregister(gendisk *disk);
[[nodiscard]] int blk_mq_sysfs_register_hw_queues(request_queue *q);
void blk_mq_sysfs_unregister_hw_queues(request_queue *q);
/* Independent access ranges under the queue's directory. */
[[nodiscard]] int disk_ia_ranges_register(gendisk *disk);
void disk_ia_ranges_unregister(gendisk *disk);
}

/* The polling state of one disk that reports media events. */
struct disk_events {
	list_head node;
	gendisk *disk;
	spinlock lock; /* the counters below; taken with interrupts off */
	mutex block_mutex;
	int block;
	unsigned pending;
	unsigned clearing;
	long poll_msecs; /* -1: the default */
	delayed_work_item dwork;
};

extern "C" {
/* Media events. */
#define DISK_EVENT_MEDIA_CHANGE             0x1u
#define DISK_EVENT_EJECT_REQUEST            0x2u
#define DISK_EVENT_FLAG_POLL                0x1u
#define DISK_EVENT_FLAG_UEVENT              0x2u
#define DISK_EVENT_FLAG_BLOCK_ON_EXCL_WRITE 0x4u
[[nodiscard]] int disk_events_alloc(gendisk *disk);
void disk_events_add(gendisk *disk);
void disk_events_del(gendisk *disk);
void disk_events_release(gendisk *disk);
void disk_events_block(gendisk *disk);
void disk_events_unblock(gendisk *disk);
void disk_events_flush(gendisk *disk, unsigned mask);
unsigned disk_events_clear(gendisk *disk, unsigned mask);
bool disk_check_media_change(gendisk *disk);
void disk_force_media_change(gendisk *disk);
ssize_t disk_events_show(device *dev, device_attr_file *attr, char *buf);
ssize_t disk_events_async_show(device *dev, device_attr_file *attr, char *buf);
ssize_t disk_events_poll_msecs_show(device *dev, device_attr_file *attr, char *buf);
ssize_t disk_events_poll_msecs_store(device *dev, device_attr_file *attr, const char *buf,
				     size_t count);
/* The default polling interval of disks that ask for it, in ms ("block.events_dfl_poll_msecs"). */
extern unsigned long disk_events_dfl_poll_msecs;
[[nodiscard]] int disk_events_set_dfl_poll_msecs(const char *value);
struct param_ops;
extern const param_ops disk_events_dfl_poll_ops;
/* Gives the disk the next sequence number. */
void disk_inc_seq(gendisk *disk);

/* Runtime power management of a queue's device. */
void blk_pm_runtime_init(request_queue *q, device *dev);
[[nodiscard]] int blk_pre_runtime_suspend(request_queue *q);
void blk_post_runtime_suspend(request_queue *q, int err);
void blk_pre_runtime_resume(request_queue *q);
void blk_post_runtime_resume(request_queue *q);

/* Independent access ranges: a zeroed set of count ranges (none on failure), and handing one over.
 */
blk_ia_range_set *disk_ia_ranges_alloc(gendisk *disk, int count);
void disk_ia_ranges_set(gendisk *disk, blk_ia_range_set *set);

/* Partitions: dropping one takes it out of the table, the hash and the settings tree. */
void partition_drop(blk_device *part);
[[nodiscard]] int bdev_disk_changed(gendisk *disk, bool invalidate) REQUIRES(disk->open_mutex);
[[nodiscard]] int disk_partition_add(gendisk *disk, int partno, u64 start, u64 length);
[[nodiscard]] int disk_partition_delete(gendisk *disk, int partno);
[[nodiscard]] int disk_partition_resize(gendisk *disk, int partno, u64 start, u64 length);
/* Handlers of "gpt" and "bdev_allow_write_mounted=". */
int gpt_boot_option(char *value);
int bdev_allow_write_mounted_option(char *value);
/* "elevator=": accepted for old command lines, warned about and consumed. */
int elevator_boot_option(char *value);
/* "gpt": the GPT reader accepts a backup header without a protective record. */
extern bool force_gpt;
}
