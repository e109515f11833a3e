/*
 * The reader side of /dev/rfkill shared with the host tests: one queue of
 * event records per open file, bounded so that a reader that never reads
 * cannot pin memory without limit.
 */
#pragma once

#include <norva/list.h>
#include <norva/mutex.h>
#include <norva/rfkill.h>
#include <norva/wait.h>

/* The most events a reader's queue holds. */
constexpr u32 RFKILL_READER_QUEUE_MAX = 1001;

struct rfkill_reader {
	list_head events;
	u32 count;
	mutex lock;
	waitqueue_head wait;
	list_head node;
	u8 max_size;
};

struct rfkill_event_node {
	list_head list;
	rfkill_event_record ev;
};

extern "C" {
void rfkill_reader_init(rfkill_reader *r);
/* Queues a copy of ev: 0, -ENOSPC when the queue is full, -ENOMEM. */
[[nodiscard]] int rfkill_reader_queue(rfkill_reader *r, const rfkill_event_record *ev);
/* Takes the first event: true with *ev filled, false when the queue is empty. */
bool rfkill_reader_take(rfkill_reader *r, rfkill_event_record *ev);
void rfkill_reader_purge(rfkill_reader *r);
}
