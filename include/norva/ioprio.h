/*
 * I/O priorities and the per-task I/O context that holds one: the value's
 * class and level, the context record, its life with the task (fork copy,
 * exit hook), the permission check and the two priority system calls.
 */
#pragma once

#include <norva/atomic.h>
#include <norva/gfp.h>
#include <norva/list.h>
#include <norva/rcupdate.h>
#include <norva/spinlock.h>
#include <norva/types.h>
#include <norva/workqueue.h>
#include <norva/xarray.h>

struct task_struct;
struct request_queue;
struct io_sched_context;

/* Classes in bits 13-15, the level in bits 0-2. */
#define IOPRIO_CLASS_SHIFT   13
#define IOPRIO_CLASS_NONE    0u
#define IOPRIO_CLASS_RT      1u
#define IOPRIO_CLASS_BE      2u
#define IOPRIO_CLASS_IDLE    3u
#define IOPRIO_CLASS_INVALID 7u
#define IOPRIO_LEVEL_MASK    0x7u

/* The `which` of the priority calls. */
#define IOPRIO_WHO_PROCESS 1
#define IOPRIO_WHO_PGRP    2
#define IOPRIO_WHO_USER    3

static inline unsigned ioprio_class_of(unsigned value)
{
	return (value >> IOPRIO_CLASS_SHIFT) & 7u;
}

static inline u16 ioprio_value(unsigned cls, unsigned level)
{
	return u16(cls << IOPRIO_CLASS_SHIFT | (level & IOPRIO_LEVEL_MASK));
}

/* A priority a child inherits: one with a class. */
static inline bool ioprio_valid_for_inheritance(unsigned value)
{
	return u16(value) > 0x1fff;
}

/*
 * A task's I/O context: holders (refcount), tasks using it (active), the
 * priority, and the scheduler contexts kept per request queue.
 */
struct blkdev_ioc {
	atomic_t refcount;
	atomic_t active_ref;
	u16 ioprio;
	/* The scheduler contexts: guarded by the block layer's context-link lock. */
	xarray icq_tree;
	io_sched_context *icq_hint;
	list_head icq_list;
	work_item release_work;
};

/* Flags of a scheduler context. */
#define ICQ_EXITED    0x4u
#define ICQ_DESTROYED 0x8u

struct kmem_cache;

/*
 * One scheduler's state for one task on one queue; the scheduler's data
 * follows. Once destroyed it is on neither list, so the cache it returns to
 * and the grace period's callback take the links' place.
 */
struct io_sched_context {
	blkdev_ioc *ioc;
	request_queue *q;
	union {
		list_head q_node;
		kmem_cache *cache;
	};
	union {
		list_head ioc_node;
		rcu_callback rcu;
	};
	unsigned flags;
};
static_assert(sizeof(void *) != 4 || sizeof(io_sched_context) == 28);

extern "C" {
blkdev_ioc *alloc_io_context(gfp_mask gfp, int node);
void get_io_context(blkdev_ioc *ioc);
void put_io_context(blkdev_ioc *ioc);
/* At task creation: share (with the share-I/O flag), copy a set priority, or nothing. */
[[nodiscard]] int io_context_fork(u64 clone_flags, task_struct *t);
void io_context_exit_task(task_struct *t);
[[nodiscard]] int ioprio_set_for_task(task_struct *t, int ioprio);
/* Whether the caller may use a priority value: 0, -EPERM or -EINVAL. */
[[nodiscard]] int ioprio_check_cap(int ioprio);
/* The priority a task's I/O gets: its context's, else derived from its scheduling. */
u16 task_io_priority(const task_struct *t);
/* The scheduler contexts of a queue. */
io_sched_context *ioc_lookup_icq(request_queue *q);
io_sched_context *ioc_find_get_icq(request_queue *q);
void ioc_clear_queue(request_queue *q);
/* System calls 273 and 274. */
long ioprio_set_call(int which, int who, int ioprio);
long ioprio_get_call(int which, int who);
/* Start-up: the "blkdev_ioc" slab. */
int blk_ioc_start_up(void);
}
