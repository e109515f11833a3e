/*
 * The request a multi-queue driver sees: one or more bios merged into a
 * contiguous transfer, with its tags, state and deadline. Also the merge
 * side of bio splitting: whether a bio may join a request, the merges of
 * bios into requests and of requests with each other.
 */
#pragma once

#include <norva/blkdev.h>
#include <norva/list.h>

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
		hash_list_node done_link;
		hash_list_node hash_link;
	};
	/* The scheduler's fields. */
	void *sched_io_context;
	void *sched_private[2];
	list_head sched_link;
	int (*on_end)(blk_request *rq, blk_status status, blk_io_batch *batch);
	void *end_data;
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
