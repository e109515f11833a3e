/*
 * The deadline scheduler's records, shared with its host test: the three
 * priority levels with their sort trees, FIFOs, latest positions and
 * statistics, and the per-queue data with its tunables.
 */
#pragma once

#include <norva/atomic.h>
#include <norva/elevator.h>
#include <norva/spinlock.h>

#define DD_READ  0u
#define DD_WRITE 1u

#define DD_RT_PRIO   0u
#define DD_BE_PRIO   1u
#define DD_IDLE_PRIO 2u
#define DD_LEVELS    3u

/* Defaults, in ticks (1 ms) and requests. */
#define DD_READ_EXPIRE       500
#define DD_WRITE_EXPIRE      5000
#define DD_WRITES_STARVED    2
#define DD_FIFO_BATCH        16
#define DD_PRIO_AGING_EXPIRE 10000

struct deadline_prio_queue {
	rbtree_root sort[2];
	list_head fifo[2];
	u64 latest_pos[2];
	u32 inserted;
	u32 merged;
	u32 dispatched;
	atomic_t completed;
};

struct deadline_sched_data {
	list_head dispatch;
	deadline_prio_queue per_prio[DD_LEVELS];
	unsigned last_dir;
	unsigned batching;
	unsigned starved;
	int fifo_expire[2];
	int fifo_batch;
	int writes_starved;
	int front_merges;
	int prio_aging_expire;
	spinlock lock;
};

extern "C" {
extern io_scheduler_type deadline_type;
int deadline_start_up(void);
}
