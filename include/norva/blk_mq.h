/*
 * The request a multi-queue driver sees: one or more bios merged into a
 * contiguous transfer, with its tags, state and deadline. Also the merge
 * side of bio splitting: whether a bio may join a request, the merges of
 * bios into requests and of requests with each other.
 */
#pragma once

#include <norva/blkdev.h>
#include <norva/list.h>
#include <norva/rbtree.h>
#include <norva/llist.h>
#include <norva/rwsem.h>
#include <norva/sbitmap.h>
#include <norva/srcu.h>

struct blk_io_batch;

/* Request flags. */
#define RF_STARTED         0x1u
#define RF_FLUSH_STEP      0x2u
#define RF_MIXED_FAILFAST  0x4u
#define RF_PREPARED        0x8u
#define RF_SCHED_TAG       0x10u
#define RF_SCHED_OWNED     0x20u
#define RF_QUIET           0x80u
#define RF_ACCOUNTED       0x100u
#define RF_POWER           0x200u
#define RF_HASHED          0x400u
#define RF_TIMED           0x800u
#define RF_PAYLOAD         0x1000u
#define RF_ZONE_WRITE_PLUG 0x2000u
#define RF_TIMED_OUT       0x4000u
#define RF_RESERVED        0x8000u
/* The request flags that forbid merging. */
#define RF_NOMERGE_FLAGS (RF_STARTED | RF_FLUSH_STEP | RF_PAYLOAD)

/* Request states. */
#define RQ_IDLE      0
#define RQ_IN_FLIGHT 1
#define RQ_COMPLETE  2

struct blk_request {
	request_queue *queue;
	blk_mq_sw_queue *sw_queue;
	blk_mq_hw_queue *hw_queue;
	u32 op_flags;
	u32 flags;
	s32 tag;
	s32 sched_tag;
	u32 timeout;
	u32 bytes;
	u64 sector;
	bio *first_bio;
	bio *last_bio;
	/* Software queues, issue-first and requeue lists; or the single link of plug lists. */
	union {
		list_head link;
		blk_request *rq_next;
	};
	blk_device *part;
	u64 start_ns;
	u64 issue_ns;
	u16 stat_sectors;
	u16 segments;
	u16 merge_segments;
	u8 gap_shift;
	u8 state;
	atomic_t refcount;
	unsigned long deadline;
	union {
		llist_node done_link;
		hash_list_node hash_link;
	};
	/* The scheduler's fields: its context, private words, sort-tree node and FIFO time. */
	void *sched_io_context;
	void *sched_private[2];
	list_head sched_link;
	rbtree_node sort_node;
	u64 fifo_time;
	int (*on_end)(blk_request *rq, blk_status status, blk_io_batch *batch);
	void *end_data;
	/* Flush sequencing: the steps done, the saved end routine and the request's one bio. */
	u32 flush_seq;
	int (*flush_saved_end)(blk_request *rq, blk_status status, blk_io_batch *batch);
	bio *flush_bio;
};

/*
 * The flush machinery of one hardware context: two lists of requests that
 * wait for a flush of the device's cache (one collecting, one served by the
 * flush command in flight; a flush is in flight when the indexes differ),
 * the data steps in flight, and the one preallocated request that carries
 * every flush command of the context.
 */
struct flush_sequencer {
	u8 pending_index;
	u8 running_index;
	u8 saved_status;
	unsigned long pending_since;
	list_head lists[2];
	unsigned data_in_flight;
	blk_request *flush_rq;
	spinlock lock;
	rcu_callback rcu; /* its freeing after the tag walks that may still see flush_rq */
};

static inline u32 req_op(const blk_request *rq)
{
	return rq->op_flags & IO_OP_MASK;
}

static inline u32 blk_rq_sectors(const blk_request *rq)
{
	return rq->bytes >> BLK_SECTOR_SHIFT;
}

static inline bool blk_rq_is_passthrough(const blk_request *rq)
{
	return req_op(rq) == IO_OP_DRV_IN || req_op(rq) == IO_OP_DRV_OUT;
}

/* Merge kinds and the results of a merge attempt. */
#define MERGE_NONE    0
#define MERGE_FRONT   1
#define MERGE_BACK    2
#define MERGE_DISCARD 3

#define MERGE_RESULT_MERGED 0
#define MERGE_RESULT_NONE   1
#define MERGE_RESULT_FAILED 2

/*
 * A READ or WRITE bio that needs no walk to fit the limits: what is left of
 * it lies in its current segment, which is one aligned segment.
 */
static inline bool bio_single_segment(const bio *b, const queue_limits *lim)
{
	if (lim->chunk_sectors || !b->segments)
		return false;
	const bio_segment &s = b->segments[b->pos.seg_index];
	if (s.len - b->pos.seg_done < b->pos.bytes_left)
		return false;
	u32 offset = s.offset + b->pos.seg_done, len = b->pos.bytes_left;
	return !((offset | len) & lim->dma_alignment) && offset + len <= lim->min_segment_size;
}

extern "C" {
/*
 * Cuts a bio to its queue's limits: the bio to issue now (possibly a front
 * part, the remainder resubmitted) with its segment count, or none when the
 * bio was ended with an error.
 */
bio *bio_cut_to_limits(bio *b, const queue_limits *lim, unsigned *segs);
/* Sectors to split at, 0 for none, or -EINVAL / -EAGAIN. */
[[nodiscard]] int bio_split_point(bio *b, const queue_limits *lim, unsigned *segs, u32 max_bytes,
				  u32 len_align_mask);
/* The per-operation split points. */
[[nodiscard]] int bio_split_rw_point(bio *b, const queue_limits *lim, unsigned *segs);
int bio_split_discard_point(bio *b, const queue_limits *lim, unsigned *segs);
int bio_split_write_zeroes_point(bio *b, const queue_limits *lim, unsigned *segs);
[[nodiscard]] int bio_split_zone_append_point(bio *b, const queue_limits *lim, unsigned *segs);
/* The largest I/O of a bio at its position, in sectors. */
u32 bio_max_io_sectors(const bio *b, const queue_limits *lim);
/* Sectors from an offset to the next multiple of a chunk (any size). */
u32 sectors_to_chunk_boundary(u64 offset, u32 chunk);
/* The largest request at a sector, in sectors. */
u32 rq_max_sectors_at(const blk_request *rq, u64 sector);

/* Whether a request may take part in merges at all; inline, every merge path asks it. */
static inline bool rq_mergeable(const blk_request *rq)
{
	u32 op = req_op(rq);
	if (blk_rq_is_passthrough(rq) || op == IO_OP_FLUSH || op == IO_OP_WRITE_ZEROES ||
	    op == IO_OP_ZONE_APPEND)
		return false;
	return !(rq->op_flags & IOF_NOMERGE_FLAGS) && !(rq->flags & RF_NOMERGE_FLAGS);
}
bool rq_accepts_bio(blk_request *rq, bio *b);
int rq_bio_merge_kind(blk_request *rq, bio *b);
/* Appending a bio at the back: a merge result. */
int rq_bio_back_merge(blk_request *rq, bio *b, unsigned segs);
int rq_bio_front_merge(blk_request *rq, bio *b, unsigned segs);
int rq_bio_discard_merge(request_queue *q, blk_request *rq, bio *b);
/* A bio merge with a given request (plug, list and scheduler paths): a merge result. */
int rq_bio_attempt_merge(request_queue *q, blk_request *rq, bio *b, unsigned segs,
			 bool sched_allow_merge);
/* Whether a bio's segments may be added to a request's at its back. */
[[nodiscard]] bool rq_back_merge_segments_ok(request_queue *q, blk_request *rq, bio *b,
					     unsigned segs);
bool plug_try_merge_bio(request_queue *q, bio *b, unsigned segs);
bool blk_bio_list_merge(request_queue *q, list_head *list, bio *b, unsigned segs);
bool blk_mq_sched_try_merge(request_queue *q, bio *b, unsigned segs, blk_request **freed);
/* Merges next into rq: next, emptied, to be freed by the caller; or none. */
blk_request *rq_attempt_merge(request_queue *q, blk_request *rq, blk_request *next);
void rq_set_mixed_failfast(blk_request *rq);
void rq_mark_nomerge(request_queue *q, blk_request *rq);
unsigned rq_recount_segments(blk_request *rq);
/* The gap bit of a merge: the request's current one, the earlier and later bio. */
u8 rq_merged_gap_shift(u8 cur, bio *earlier, bio *later);

/*
 * What the I/O scheduler offers merging: a merge candidate for a bio (a
 * merge kind and the request), its veto, the requests before and after one
 * in its order, and the news of a merge.
 */
int iosched_find_merge(request_queue *q, blk_request **req, bio *b);
bool iosched_allow_bio_merge(blk_request *rq, bio *b);
blk_request *iosched_latter_request(request_queue *q, blk_request *rq);
blk_request *iosched_former_request(request_queue *q, blk_request *rq);
void iosched_merged_request(request_queue *q, blk_request *rq, int kind);
void iosched_merged_requests(request_queue *q, blk_request *rq, blk_request *next);
}

/*
 * Tag pools, hardware contexts and driver tags: a multi-queue driver's
 * description of its hardware queues, the tag sets that name its requests
 * in flight with the requests preallocated behind them, and the per-CPU
 * software queues a request queue feeds them from.
 */

/* Queue types: the maps of a pool and the lists of a software queue. */
#define BLK_MQ_TYPE_DEFAULT 0
#define BLK_MQ_TYPE_READ    1
#define BLK_MQ_TYPE_POLL    2
#define BLK_MQ_TYPE_COUNT   3

/* Pool flags. */
#define TPF_SHARED           0x2u
#define TPF_STACKING         0x4u
#define TPF_ONE_TAG_SET      0x8u
#define TPF_BLOCKING         0x10u
#define TPF_ROUND_ROBIN      0x20u
#define TPF_NO_DEFAULT_SCHED 0x40u

/* The largest depth of a pool, and the default request time-out in jiffies. */
#define BLK_MQ_MAX_DEPTH       10240u
#define BLK_MQ_DEFAULT_TIMEOUT 30000u

/* Hardware-context state bits. */
#define HWQ_TAGS_ACTIVE   1
#define HWQ_SCHED_RESTART 2
#define HWQ_INACTIVE      3

/* Allocation flags. */
#define BLK_ALLOC_NOWAIT   0x1u
#define BLK_ALLOC_RESERVED 0x2u
#define BLK_ALLOC_PM       0x4u

/* The "no tag" value of `tag`, `sched_tag` and the tag getters. */
#define BLK_NO_TAG (-1)

struct blk_mq_queue_map {
	u32 *cpu_to_queue;
	u32 queue_count;
	u32 first_queue;
};

/* One tag set: two bitmap queues (reserved, normal) and the requests behind them. */
struct blk_mq_tag_table {
	u32 tag_count;
	u32 reserved_count;
	u32 active_users;
	sbitmap_queue normal_bits;
	sbitmap_queue reserved_bits;
	blk_request **by_tag;
	blk_request **preallocated;
	list_head pages;
	rcu_callback rcu;
};

struct blk_mq_queue_args {
	blk_request *rq;
	bool last;
};

struct blk_mq_tag_pool;

/* The driver contract; an empty slot is "not supported" or the default. */
struct blk_mq_operations {
	blk_status (*issue)(blk_mq_hw_queue *hctx, const blk_mq_queue_args *args);
	void (*commit)(blk_mq_hw_queue *hctx);
	void (*issue_list)(list_head *requests);
	int (*budget_get)(request_queue *q);
	void (*budget_put)(request_queue *q, int token);
	void (*budget_token_set)(blk_request *rq, int token);
	int (*budget_token_get)(blk_request *rq);
	int (*timed_out)(blk_request *rq);
	int (*poll)(blk_mq_hw_queue *hctx, blk_io_batch *batch);
	void (*complete)(blk_request *rq);
	int (*hw_init)(blk_mq_hw_queue *hctx, void *driver_data, unsigned index);
	void (*hw_exit)(blk_mq_hw_queue *hctx, unsigned index);
	int (*request_init)(blk_mq_tag_pool *pool, blk_request *rq, unsigned hw_index, int node);
	void (*request_exit)(blk_mq_tag_pool *pool, blk_request *rq, unsigned hw_index);
	void (*request_cleanup)(blk_request *rq);
	bool (*busy)(request_queue *q);
	void (*map_cpus)(blk_mq_tag_pool *pool);
};

struct blk_mq_tag_pool {
	const blk_mq_operations *operations;
	blk_mq_queue_map maps[BLK_MQ_TYPE_COUNT];
	u32 map_count;
	u32 hw_queue_count;
	u32 depth;
	u32 reserved;
	u32 payload_size;
	int node;
	u32 timeout;
	u32 flags;
	void *driver_data;
	blk_mq_tag_table **queue_tags;
	blk_mq_tag_table *common_tags;
	mutex list_mutex;
	list_head queues;
	srcu_struct *sleep_rcu;
	rwsem update_nr_hwq_lock;
};

/* One software queue: a CPU's lists of requests for one request queue. */
struct blk_mq_sw_queue {
	spinlock lock;
	list_head lists[BLK_MQ_TYPE_COUNT];
	unsigned cpu;
	u16 index_in_hw[BLK_MQ_TYPE_COUNT];
	blk_mq_hw_queue *hw[BLK_MQ_TYPE_COUNT];
	request_queue *queue;
	void *owner;
	kobject object; /* its "cpu%u" directory; holds the owner's "mq" object */
};

/* One hardware context of a request queue. */
struct blk_mq_hw_queue {
	spinlock lock;
	list_head issue_first;
	unsigned long state;
	delayed_work_item runner;
	unsigned long cpus; /* one bit per CPU */
	int run_cpu;
	int run_cpu_left;
	u32 flags;
	void *scheduler_data;
	request_queue *queue;
	flush_sequencer *flush_state;
	void *driver_data;
	sbitmap pending_map;
	unsigned next_sw_queue;
	u32 busy_average;
	u16 type;
	u16 sw_count;
	blk_mq_sw_queue **mapped_sw;
	wait_entry tag_waiter;
	atomic_t waiter_index;
	blk_mq_tag_table *driver_tags;
	blk_mq_tag_table *scheduler_tags;
	int node;
	unsigned index;
	atomic_t active_count;
	hash_list_node online_node;
	hash_list_node dead_node;
	kobject object; /* its directory; the last reference frees the context */
	list_head spare_link;
};

/* An allocation of requests, built on the caller's stack. */
struct blk_mq_alloc_args {
	request_queue *queue;
	u32 alloc_flags;
	u32 shallow_depth;
	u32 op_flags;
	u32 rq_flags;
	u32 wanted;
	blk_request **cached; /* the list receiving extra requests */
	blk_mq_sw_queue *sw_queue;
	blk_mq_hw_queue *hw_queue;
};

/* The tags an allocation draws from: scheduler tags or driver tags. */
static inline blk_mq_tag_table *blk_mq_args_tags(const blk_mq_alloc_args *a)
{
	return a->rq_flags & RF_SCHED_TAG ? a->hw_queue->scheduler_tags : a->hw_queue->driver_tags;
}

static inline bool blk_mq_tag_is_reserved(const blk_mq_tag_table *tags, unsigned tag)
{
	return tag < tags->reserved_count;
}

static inline bool blk_mq_hw_queue_shared(const blk_mq_hw_queue *hctx)
{
	return hctx->flags & TPF_SHARED;
}

/* The queue type of an operation word. */
static inline unsigned blk_mq_op_type(u32 opf)
{
	if (opf & IOF_POLLED)
		return BLK_MQ_TYPE_POLL;
	return (opf & IO_OP_MASK) == IO_OP_READ ? BLK_MQ_TYPE_READ : BLK_MQ_TYPE_DEFAULT;
}

/* The driver payload behind a request. */
static inline void *blk_mq_rq_payload(blk_request *rq)
{
	return rq + 1;
}

extern "C" {
/* Tag pools. */
[[nodiscard]] int blk_mq_alloc_tag_set(blk_mq_tag_pool *pool);
[[nodiscard]] int blk_mq_tag_pool_init_single(blk_mq_tag_pool *pool, const blk_mq_operations *ops,
					      u32 depth, u32 flags);
void blk_mq_free_tag_set(blk_mq_tag_pool *pool);
void blk_mq_map_queues_default(blk_mq_queue_map *map);
/* The memory node of the CPUs a map sends to a hardware queue, or -1 (none). */
int blk_mq_hw_queue_node(const blk_mq_queue_map *map, unsigned index);
void blk_mq_update_nr_hw_queues(blk_mq_tag_pool *pool, u32 count);

/* Driver tags. */
[[nodiscard]] blk_mq_tag_table *blk_mq_tags_init(u32 tag_count, u32 reserved_count, u32 pool_flags,
						 int node);
[[nodiscard]] blk_mq_tag_table *blk_mq_tags_alloc_with_requests(blk_mq_tag_pool *pool,
								unsigned index, u32 depth);
void blk_mq_tags_free_with_requests(blk_mq_tag_pool *pool, blk_mq_tag_table *tags, unsigned index);
[[nodiscard]] bool blk_mq_pool_tags_alloc(blk_mq_tag_pool *pool, unsigned index);
void blk_mq_pool_tags_free(blk_mq_tag_pool *pool, unsigned index);
bool blk_mq_may_queue(blk_mq_hw_queue *hctx, sbitmap_queue *bt);
[[nodiscard]] int blk_mq_tag_get(blk_mq_alloc_args *args);
void blk_mq_tag_put(blk_mq_tag_table *tags, blk_mq_sw_queue *swq, unsigned tag);
unsigned long blk_mq_tag_get_batch(blk_mq_alloc_args *args, unsigned count, unsigned *offset);
void blk_mq_tag_user_add(blk_mq_hw_queue *hctx);
void blk_mq_tag_user_drop(blk_mq_hw_queue *hctx);
void blk_mq_tag_wake_all(blk_mq_tag_table *tags, bool include_reserved);
typedef bool (*blk_mq_busy_fn)(blk_request *rq, void *data);
void blk_mq_tagset_busy_iter(blk_mq_tag_pool *pool, blk_mq_busy_fn fn, void *data);
void blk_mq_queue_busy_iter(request_queue *q, blk_mq_busy_fn fn, void *data);
void blk_mq_tag_walk_all(blk_mq_tag_table *tags, blk_mq_busy_fn fn, void *data);
void blk_mq_resize_common_tags(blk_mq_tag_pool *pool, u32 depth);
u32 blk_mq_unique_tag(const blk_request *rq);
/* Drops a reference a tag walk took: the request is freed at zero. */
void blk_mq_request_put_walked(blk_request *rq);

/* The sleepable-RCU domain of tag walks. */
extern srcu_struct blk_mq_tag_walk_srcu;

/* Queues on a pool. */
request_queue *blk_mq_queue_alloc(blk_mq_tag_pool *pool, const queue_limits *lim, void *data);
[[nodiscard]] int blk_mq_queue_setup(blk_mq_tag_pool *pool, request_queue *q);
void blk_mq_queue_destroy(request_queue *q);
void blk_mq_queue_exit(request_queue *q);
void blk_mq_cancel_work(request_queue *q);
void blk_mq_queue_release(request_queue *q);
/* Changes the request depth: the scheduler tags to free (none without a scheduler). */
void *blk_mq_set_depth(request_queue *q, u32 count);

/* Freezing, quiescing, tag waiters. */
void blk_mq_freeze_queue_nomemsave(request_queue *q);
void blk_mq_unfreeze_queue_nomemrestore(request_queue *q);
void blk_mq_unfreeze_queue_force_atomic(request_queue *q, bool force_atomic);
void blk_mq_quiesce_start(request_queue *q);
void blk_mq_quiesce_queue(request_queue *q);
void blk_mq_unquiesce_queue(request_queue *q);
void blk_mq_quiesce_wait(blk_mq_tag_pool *pool);
void blk_mq_wake_tag_waiters(request_queue *q);

/* The hot-plug callbacks of hardware contexts (instances of their steps). */
int blk_mq_hw_queue_online(unsigned cpu, hash_list_node *node);
int blk_mq_hw_queue_offline(unsigned cpu, hash_list_node *node);
int blk_mq_hw_queue_dead(unsigned cpu, hash_list_node *node);

/* Requests. */
blk_request *blk_mq_get_new_request(request_queue *q, u32 opf, u32 flags);
void blk_request_init(request_queue *q, blk_request *rq);
void blk_mq_start_request(blk_request *rq);
void blk_request_acct_start(blk_request *rq);
bool blk_update_request(blk_request *rq, blk_status status, u32 bytes);
void blk_mq_end_request(blk_request *rq, blk_status status);
void blk_mq_complete_and_free_request(blk_request *rq, blk_status status);
void blk_mq_complete_request(blk_request *rq);
bool blk_mq_complete_deferred(blk_request *rq);
void blk_mq_free_request(blk_request *rq);
void blk_mq_requeue_request(blk_request *rq, bool kick);
void blk_mq_requeue_kick(request_queue *q);
void blk_mq_requeue_kick_after(request_queue *q, unsigned ms);
blk_status blk_execute_rq(blk_request *rq, bool at_head);
void blk_execute_rq_nowait(blk_request *rq, bool at_head);
int blk_mq_poll_queue(request_queue *q, u32 cookie, blk_io_batch *batch, unsigned flags);
void blk_dump_rq_flags(blk_request *rq, const char *msg);
void blk_mq_count_in_flight(blk_device *bdev, unsigned counts[2]);
/* Start-up: the tag-walk domain, the block soft interrupt and the hot-plug steps. */
int blk_mq_start_up(void);

/* Dispatch and issue. */
void blk_mq_bio_submit(bio *b);
void blk_mq_request_insert(blk_request *rq, unsigned flags);
void blk_mq_request_insert_bypass(blk_request *rq, unsigned flags);
void blk_mq_run_hw_queue(blk_mq_hw_queue *hctx, bool async);
void blk_mq_hw_queue_run_after(blk_mq_hw_queue *hctx, unsigned ms);
void blk_mq_run_hw_queues(request_queue *q, bool async);
void blk_mq_hw_queues_run_after(request_queue *q, unsigned ms);
bool blk_mq_dispatch_list(blk_mq_hw_queue *hctx, list_head *list, bool get_budget);
void blk_mq_take_sw_requests(blk_mq_hw_queue *hctx, list_head *list);
blk_request *blk_mq_take_sw_request(blk_mq_hw_queue *hctx, blk_mq_sw_queue *start);
void blk_mq_plug_list_flush(blk_submit_plug *plug, bool from_schedule);
/* A driver tag for a request that has none: true when it got one. */
bool blk_mq_driver_tag_alloc(blk_request *rq);
/* A driver tag for the request: true when it has one. Inline: at dispatch it often has it. */
static inline bool blk_mq_driver_tag_take(blk_request *rq)
{
	return rq->tag != BLK_NO_TAG || blk_mq_driver_tag_alloc(rq);
}
void blk_mq_driver_tag_release(blk_request *rq);
blk_status blk_mq_request_issue_now(blk_request *rq, bool last);
bool blk_mq_hw_queue_has_work(blk_mq_hw_queue *hctx);

/*
 * The flush queue of a hardware context: zeroed, with its flush request
 * sized for the driver's payload; none when memory is short.
 */
[[nodiscard]] flush_sequencer *flush_sequencer_create(int node, gfp_mask gfp, u32 payload_size);
void flush_sequencer_destroy(flush_sequencer *fq);
/* Frees a flush queue once the walks over the driver tags have ended. */
void flush_sequencer_destroy_after_walks(flush_sequencer *fq);
/*
 * Passthrough buffers: pages a caller gives to copy through (none: pages
 * are allocated), and the mapping of user and kernel buffers to a request.
 */
struct iov_iter;
struct rq_copy_pages {
	page **pages;
	unsigned long offset;
	u16 page_order;
	u16 nr_entries;
	u8 null_mapped;
	u8 from_user;
};
[[nodiscard]] int rq_append_bio(blk_request *rq, bio *b);
[[nodiscard]] int blk_rq_map_user_io(blk_request *rq, rq_copy_pages *map, void *ubuf,
				     unsigned long len, gfp_mask gfp, bool vec, int iov_count,
				     bool check_iter_count, int rw);
[[nodiscard]] int blk_rq_map_user(request_queue *q, blk_request *rq, rq_copy_pages *map, void *ubuf,
				  unsigned long len, gfp_mask gfp);
[[nodiscard]] int rq_map_user_iter(request_queue *q, blk_request *rq, rq_copy_pages *map,
				   iov_iter *iter, gfp_mask gfp);
[[nodiscard]] int blk_rq_unmap_user(bio *first);
[[nodiscard]] int rq_map_kernel_buffer(blk_request *rq, void *kbuf, unsigned len, gfp_mask gfp);
/* Request time-outs: arming at a request's start, and the rounded, bounded expiry. */
void blk_add_timer(blk_request *rq);
unsigned long blk_timeout_expiry(unsigned long deadline);
/* Takes a flush or FUA request into its sequence: false when it is to be issued as it is. */
bool blk_insert_flush(blk_request *rq);

/* DMA segments and the statistics switch. */
struct scatterlist;
unsigned blk_rq_build_sg_list(blk_request *rq, scatterlist *sgl, scatterlist **last);
void blk_stat_enable_accounting(request_queue *q);
void blk_stat_disable_accounting(request_queue *q);
void blk_stat_completion_hook(blk_request *rq, u64 now);
}

/* Insertion flag: at the head. */
#define BLK_INSERT_AT_HEAD 1u
