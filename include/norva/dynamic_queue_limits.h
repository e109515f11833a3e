/*
 * Dynamic queue limits: how much a transmit queue may hold in the hardware
 * at once. The limit grows when the queue ran dry while data was waiting and
 * shrinks when slack persists over a hold period. The queueing side adds to
 * queued_total (and the history of queueing times); the completion side
 * calls dql_completed under the queue's completion serialisation.
 */
#pragma once

#include <norva/bits.h>
#include <norva/compiler.h>
#include <norva/jiffies.h>
#include <norva/types.h>

#define DQL_HIST_LEN  4
#define DQL_MAX_LIMIT 0x70000000u

struct dql_state {
	unsigned queued_total;
	unsigned stop_threshold; /* limit + completed */
	unsigned last_object_size;
	u16 stall_threshold;                       /* jiffies; 0 disables stall detection */
	unsigned long history_head;                /* jiffies / 32 of the newest history word */
	unsigned long queue_history[DQL_HIST_LEN]; /* bit = jiffy mod 128 */
	unsigned limit;
	unsigned completed_total;
	unsigned prev_over_limit;
	unsigned prev_queued_total;
	unsigned prev_last_object_size;
	unsigned lowest_slack;
	unsigned long slack_start;
	unsigned limit_max;
	unsigned limit_min;
	unsigned slack_hold;
	u16 stall_longest;
	unsigned long last_stall_check;
	unsigned long stall_count;
};
static_assert(__builtin_offsetof(dql_state, stall_threshold) == 12);
static_assert(__builtin_offsetof(dql_state, history_head) == 16);
static_assert(__builtin_offsetof(dql_state, limit) == 36);
static_assert(__builtin_offsetof(dql_state, slack_start) == 60);
static_assert(__builtin_offsetof(dql_state, stall_longest) == 76);
static_assert(sizeof(dql_state) == 88);

extern "C" {
void dql_setup(dql_state *dql, unsigned hold_time);
void dql_reset(dql_state *dql);
void dql_completed(dql_state *dql, unsigned count);
}

/* The queueing side: records count objects queued now. */
static inline void dql_queued(dql_state *dql, unsigned count)
{
	unsigned long now = jiffies;
	unsigned long now_hi = now / BITS_PER_LONG;

	dql->last_object_size = count;
	dql->queued_total += count;
	if (dql->stall_threshold) {
		/* Words of the ring that are about to be reused are cleared first. */
		for (unsigned i = 0; i < DQL_HIST_LEN && dql->history_head + i != now_hi; i++)
			dql->queue_history[(dql->history_head + i + 1) % DQL_HIST_LEN] = 0;
		store_once(dql->history_head, now_hi);
		dql->queue_history[now_hi % DQL_HIST_LEN] |= 1UL << (now % BITS_PER_LONG);
	}
}

/* How much more may be queued (negative when over the limit). */
[[nodiscard]] static inline int dql_avail(const dql_state *dql)
{
	return int(load_once(dql->stop_threshold) - load_once(dql->queued_total));
}
