/*
 * I/O schedulers: the description a scheduler registers (its operation
 * slots, context size, attributes, name and alias), the per-queue instance
 * with its request merge hash, the scheduler tag sets, and the entry
 * points the multi-queue layer calls: merging, insertion, dispatch,
 * attaching, detaching and switching.
 */
#pragma once

#include <norva/blk_mq.h>
#include <norva/bug.h>
#include <norva/list.h>
#include <norva/kobject.h>
#include <norva/mutex.h>
#include <norva/rbtree.h>

struct io_scheduler_queue;
struct io_sched_context;
struct kmem_cache;
struct module;
struct xarray;

/* The operation slots of a scheduler, in their fixed order; slots 14-16 are mandatory. */
struct io_scheduler_ops {
	int (*init_queue)(request_queue *q, io_scheduler_queue *e);
	void (*exit_queue)(io_scheduler_queue *e);
	int (*init_hw_queue)(blk_mq_hw_queue *hctx, unsigned index);
	void (*exit_hw_queue)(blk_mq_hw_queue *hctx, unsigned index);
	void (*depth_changed)(request_queue *q);
	void *(*alloc_data)(request_queue *q);
	void (*free_data)(void *data);
	bool (*may_merge)(request_queue *q, blk_request *rq, bio *b);
	bool (*merge_bio)(request_queue *q, bio *b, unsigned segs);
	int (*find_merge)(request_queue *q, blk_request **rq, bio *b);
	void (*request_absorbed)(request_queue *q, blk_request *rq, int kind);
	void (*requests_joined)(request_queue *q, blk_request *rq, blk_request *next);
	void (*depth_restrict)(u32 opf, blk_mq_alloc_args *args);
	void (*request_prepare)(blk_request *rq);
	void (*request_finish)(blk_request *rq);
	void (*requests_insert)(blk_mq_hw_queue *hctx, list_head *list, unsigned flags);
	blk_request *(*request_dispatch)(blk_mq_hw_queue *hctx);
	bool (*work_pending)(blk_mq_hw_queue *hctx);
	void (*request_done)(blk_request *rq, u64 now_ns);
	void (*request_requeue)(blk_request *rq);
	blk_request *(*request_before)(request_queue *q, blk_request *rq);
	blk_request *(*request_after)(request_queue *q, blk_request *rq);
	void (*init_io_context)(io_sched_context *icq);
	void (*exit_io_context)(io_sched_context *icq);
};
static_assert(sizeof(io_scheduler_ops) == 24 * sizeof(void *));

/* One file of a scheduler's "iosched" directory. */
struct io_sched_attribute {
	const char *name;
	u16 mode;
	long (*show)(io_scheduler_queue *e, char *page);
	long (*store)(io_scheduler_queue *e, const char *page, size_t count);
};

struct io_scheduler_type {
	kmem_cache *icq_cache;
	io_scheduler_ops ops;
	u32 icq_size;
	u32 icq_align;
	const io_sched_attribute *attrs; /* ended by an empty name */
	const char *name;
	const char *alias;
	module *owner;
	char icq_cache_name[22];
	list_head link;
};

/* The scheduler tag sets of one queue: one per hardware queue, or one shared. */
struct io_sched_tags {
	unsigned nr_hw_queues;
	unsigned nr_requests;
	blk_mq_tag_table *tags[];
};

/* What a switch prepares before freezing: the scheduler's data and its tags. */
struct io_sched_resources {
	void *data;
	io_sched_tags *tags;
};

/*
 * A queue's scheduler across a change of the number of hardware queues:
 * its type (referenced) and the resources prepared for the new count.
 */
struct io_sched_prepared {
	request_queue *q;
	io_scheduler_type *type;
	io_sched_resources res;
};

#define ELV_HASH_BITS 6

/* Instance flags. */
#define IOS_REGISTERED 0
#define IOS_DYING      1

struct io_scheduler_queue {
	io_scheduler_type *type;
	io_sched_tags *tags;
	void *data;
	kobject object;             /* "iosched" */
	struct iosched_file *files; /* its files while it is in the settings tree */
	mutex attr_lock;
	unsigned long flags;
	hash_list_head hash[1u << ELV_HASH_BITS];
};

/* One switch order. */
struct io_sched_switch {
	const char *name;
	bool no_uevent;
	io_scheduler_queue *old_e;
	io_scheduler_queue *new_e;
	io_scheduler_type *type;
	io_sched_resources res;
};

extern "C" {
/* The registry. */
[[nodiscard]] int elv_register(io_scheduler_type *type);
void elv_unregister(io_scheduler_type *type);

/* Sort trees and the merge hash, for schedulers. */
/* Insertion into a sort tree by start sector, equal ones to the right; inline: every request. */
static inline void elv_rb_add(rbtree_root *root, blk_request *rq)
{
	rbtree_node **p = &root->node, *parent = nullptr;
	while (*p) {
		parent = *p;
		blk_request *cur = rb_entry(parent, blk_request, sort_node);
		p = rq->sector < cur->sector ? &parent->left : &parent->right;
	}
	rb_link_node(&rq->sort_node, parent, p);
	rb_insert_color(&rq->sort_node, root);
}
/* Removal from a sort tree, inline: it runs at every dispatch. */
static inline void elv_rb_del(rbtree_root *root, blk_request *rq)
{
	BUG_ON(RB_EMPTY_NODE(&rq->sort_node));
	rb_erase(&rq->sort_node, root);
	RB_CLEAR_NODE(&rq->sort_node);
}
/* The request starting exactly at sector; inline: every bio looks. */
static inline blk_request *elv_rb_find(rbtree_root *root, u64 sector)
{
	rbtree_node *n = root->node;
	while (n) {
		blk_request *rq = rb_entry(n, blk_request, sort_node);
		if (sector < rq->sector)
			n = n->left;
		else if (sector > rq->sector)
			n = n->right;
		else
			return rq;
	}
	return nullptr;
}
blk_request *elv_rb_former_request(request_queue *q, blk_request *rq);
blk_request *elv_rb_latter_request(request_queue *q, blk_request *rq);
/* The merge-hash bucket of an end sector. */
static inline unsigned elv_hash_bucket(u64 end_sector)
{
	return (u32(end_sector) * 0x61c88647u) >> (32 - ELV_HASH_BITS);
}

/* Entry in the merge hash under the request's end sector, inline: it runs at every insertion. */
static inline void elv_rqhash_add(request_queue *q, blk_request *rq)
{
	BUG_ON(rq->flags & RF_HASHED);
	hash_list_add_head(&rq->hash_link,
			   &q->scheduler->hash[elv_hash_bucket(rq->sector + blk_rq_sectors(rq))]);
	rq->flags |= RF_HASHED;
}
/* Removal from the merge hash, inline: it runs at every dispatch. */
static inline void elv_rqhash_del(request_queue *, blk_request *rq)
{
	if (!(rq->flags & RF_HASHED))
		return;
	hash_list_del_init(&rq->hash_link);
	rq->flags &= ~RF_HASHED;
}
bool elv_bio_merge_ok(blk_request *rq, bio *b);
bool blk_mq_sched_try_insert_merge(request_queue *q, blk_request *rq, list_head *free);
/*
 * Whether an insert merge has anything to try for a mergeable request: the
 * last-merge candidate ends where the request starts (or is a discard), or
 * the merge-hash bucket of the request's start holds requests. Inline, so
 * that a scheduler makes the merge call only then: most inserted requests
 * adjoin nothing.
 */
static inline bool elv_insert_merge_worth_trying(request_queue *q, blk_request *rq)
{
	if (blk_queue_flag_test(QF_NOMERGES, q))
		return false;
	blk_request *last = q->last_merge;
	if (last &&
	    (req_op(last) == IO_OP_DISCARD || last->sector + blk_rq_sectors(last) == rq->sector))
		return true;
	if (blk_queue_flag_test(QF_NO_EXT_MERGES, q))
		return false;
	return q->scheduler->hash[elv_hash_bucket(rq->sector)].first;
}

/* What a bio merge look-up (iosched_find_merge) has to go on. */
enum elv_bio_lookup { ELV_LOOKUP_NONE, ELV_LOOKUP_TYPE, ELV_LOOKUP_TRY };

/*
 * Tested inline for a queue with a scheduler, so that the scheduler makes
 * the merge call only when there is something to find: ELV_LOOKUP_TRY when
 * the last-merge candidate adjoins the bio (or is a discard) or the
 * merge-hash bucket of the bio's start holds requests, ELV_LOOKUP_TYPE when
 * only the type's own look-up could find a request, ELV_LOOKUP_NONE when the
 * look-up cannot find one.
 */
static inline elv_bio_lookup elv_bio_merge_lookup(request_queue *q, bio *b)
{
	if (blk_queue_flag_test(QF_NOMERGES, q) || (b->op_flags & IOF_NOMERGE_FLAGS))
		return ELV_LOOKUP_NONE;
	blk_request *last = q->last_merge;
	if (last && (req_op(last) == IO_OP_DISCARD ||
		     last->sector + blk_rq_sectors(last) == b->pos.sector ||
		     last->sector - bio_sectors(b) == b->pos.sector))
		return ELV_LOOKUP_TRY;
	if (blk_queue_flag_test(QF_NO_EXT_MERGES, q))
		return ELV_LOOKUP_NONE;
	if (q->scheduler->hash[elv_hash_bucket(b->pos.sector)].first)
		return ELV_LOOKUP_TRY;
	return ELV_LOOKUP_TYPE;
}

/* The glue the multi-queue layer calls. */
void blk_mq_sched_dispatch_requests(blk_mq_hw_queue *hctx);
void blk_mq_sched_mark_restart(blk_mq_hw_queue *hctx);
void blk_mq_sched_restart(blk_mq_hw_queue *hctx);
bool blk_mq_sched_bio_merge(request_queue *q, bio *b, unsigned segs);
/* Insertion into the attached scheduler, inline: every scheduler-owned request passes here. */
static inline void blk_mq_sched_insert_list(blk_mq_hw_queue *hctx, list_head *list, unsigned flags)
{
	hctx->queue->scheduler->type->ops.requests_insert(hctx, list, flags);
}

/* A request given to the scheduler holds no driver tag yet. */
static __always_inline void blk_mq_sched_insert_request(blk_request *rq, unsigned flags)
{
	WARN_ON_ONCE(rq->tag != BLK_NO_TAG);
	list_head one;
	INIT_LIST_HEAD(&one);
	list_add(&rq->link, &one);
	blk_mq_sched_insert_list(rq->hw_queue, &one, flags);
}

/* Resources, attaching and switching. */
[[nodiscard]] int blk_mq_sched_resources_alloc(request_queue *q, io_scheduler_type *type,
					       io_sched_resources *res);
void blk_mq_sched_resources_free(request_queue *q, io_sched_resources *res);
/*
 * Before a change of the number of hardware queues: resources for hw_count
 * queues for every queue of the pool with a scheduler, in `prepared` by
 * queue id; 0, or -ENOMEM with nothing kept. The free drops what is left.
 */
[[nodiscard]] int blk_mq_sched_resources_alloc_pool(blk_mq_tag_pool *pool, xarray *prepared,
						    u32 hw_count);
void blk_mq_sched_resources_free_pool(xarray *prepared);
[[nodiscard]] int blk_mq_init_sched(request_queue *q, io_scheduler_type *type,
				    io_sched_resources *res);
void blk_mq_exit_sched(request_queue *q, io_scheduler_queue *e);
/* Takes the queue's scheduler off for good and frees it (a removed disk's queue). */
void elevator_exit_queue(request_queue *q) REQUIRES(q->elevator_lock);
[[nodiscard]] int elevator_switch_to(request_queue *q, const char *name, bool no_uevent);
void elevator_set_none(request_queue *q);
void elevator_set_default(request_queue *q);
/*
 * After a change of the number of hardware queues, on a frozen queue: the
 * prepared scheduler (none without one) is attached again and the queue
 * unfrozen; the resources it did not take are freed.
 */
void elevator_reattach(request_queue *q, io_sched_prepared *p);
/* Scheduler tags of nr requests for a queue's scheduler, their release, and a swap of the
 * attached scheduler's tags (frozen queue, elevator lock held): the tags replaced. */
io_sched_tags *elevator_sched_tags_alloc(request_queue *q, u32 nr);
void elevator_sched_tags_free(request_queue *q, io_sched_tags *tags);
io_sched_tags *elevator_sched_tags_swap(request_queue *q, io_sched_tags *tags)
    REQUIRES(q->elevator_lock);
/* The "scheduler" file of a queue. */
long elv_iosched_show(request_queue *q, char *page);
long elv_iosched_store(request_queue *q, const char *page, size_t count);
/* An "iosched" file's read and write: -EIO without the operation, -ENODEV once dying. */
long elv_attr_show(io_scheduler_queue *e, const io_sched_attribute *attr, char *page);
long elv_attr_store(io_scheduler_queue *e, const io_sched_attribute *attr, const char *page,
		    size_t count);
}
