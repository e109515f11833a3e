/*
 * Scalable bitmaps of allocatable numbers (tags) and the queues that wait
 * for them. The bitmap is split into words so that an allocation and a
 * release each touch one word; released bits first gather in the word's
 * deferred-cleared mask and are folded back only when an allocation finds
 * the word full. A queue adds eight wait queues with batched wake-ups.
 */
#pragma once

#include <norva/atomic.h>
#include <norva/gfp.h>
#include <norva/types.h>
#include <norva/wait.h>

struct sbitmap_word {
	unsigned long word;    /* allocated bits */
	unsigned long cleared; /* released bits not folded back yet */
};
static_assert(sizeof(sbitmap_word) == 8);

struct sbitmap {
	unsigned depth;
	unsigned shift;  /* log2 of the bits per word, at most 5 */
	unsigned map_nr; /* words */
	bool round_robin;
	sbitmap_word *map;    /* nullptr for depth 0 */
	unsigned *alloc_hint; /* per-CPU: the next bit to try */
};

#define SBQ_WAIT_QUEUES 8
#define SBQ_WAKE_BATCH  8

struct sbitmap_queue {
	sbitmap sb;
	unsigned wake_batch;
	atomic_t wake_index;
	waitqueue_head *ws; /* SBQ_WAIT_QUEUES heads, each list guarded by its own lock */
	atomic_t ws_active;
	unsigned min_shallow_depth;
	atomic_t completion_cnt;
	atomic_t wakeup_cnt;
};

/* A waiter: counted in ws_active while it remembers its queue. */
struct sbq_wait {
	sbitmap_queue *sbq;
	wait_entry wait;
};

extern "C" {
/* A negative shift picks one for the depth. 0, -EINVAL or -ENOMEM. */
[[nodiscard]] int sbitmap_init_node(sbitmap *sb, unsigned depth, int shift, gfp_mask flags,
				    int node, bool round_robin, bool alloc_hint);
void sbitmap_free(sbitmap *sb);
bool sbitmap_any_bit_set(const sbitmap *sb);
unsigned sbitmap_weight(const sbitmap *sb);
void sbitmap_set_depth(sbitmap *sb, unsigned depth);
/* A free bit, now set, or -1. */
[[nodiscard]] int sbitmap_get_bit(sbitmap *sb);
/* The same for a caller limited to a shallow depth of the bitmap. */
[[nodiscard]] int sbitmap_get_bit_shallow(sbitmap *sb, unsigned shallow_depth);
/* Releases a bit into its word's deferred-cleared mask. */
void sbitmap_clear_bit_deferred(sbitmap *sb, unsigned bitnr);

[[nodiscard]] int sbitmap_queue_init_node(sbitmap_queue *sbq, unsigned depth, int shift,
					  bool round_robin, gfp_mask flags, int node);
void sbitmap_queue_free(sbitmap_queue *sbq);
[[nodiscard]] int __sbitmap_queue_get(sbitmap_queue *sbq);
/* A mask of up to count bits allocated together, relative to *offset, or 0. */
unsigned long sbitmap_queue_get_batch(sbitmap_queue *sbq, unsigned count, unsigned *offset);
void sbitmap_queue_resize(sbitmap_queue *sbq, unsigned depth);
void sbitmap_queue_min_shallow_depth(sbitmap_queue *sbq, unsigned min_shallow_depth);
/* The wake batch for a number of users sharing the queue. */
void sbitmap_queue_recalc_wake_batch(sbitmap_queue *sbq, unsigned users);
/* Releases a bit, wakes waiters by the batch rule, and hints the bit to the CPU. */
void sbitmap_queue_clear(sbitmap_queue *sbq, unsigned bitnr, unsigned cpu);
void sbitmap_queue_wake_waiters(sbitmap_queue *sbq, int released);
void sbitmap_queue_wake_all_queues(sbitmap_queue *sbq);

/* The wait queue the next waiter uses (round robin over the eight). */
waitqueue_head *sbq_wait_ptr(sbitmap_queue *sbq, atomic_t *wait_index);
void sbitmap_wait_prepare(sbitmap_queue *sbq, waitqueue_head *ws, sbq_wait *wait, int state);
void sbitmap_wait_finish(sbitmap_queue *sbq, waitqueue_head *ws, sbq_wait *wait);
void sbitmap_add_wait_queue(sbitmap_queue *sbq, waitqueue_head *ws, sbq_wait *wait);
void sbitmap_del_wait_queue(sbq_wait *wait);
}

static inline void sbq_wait_init(sbq_wait *wait)
{
	wait->sbq = nullptr;
	init_wait_entry(&wait->wait, 0);
}
