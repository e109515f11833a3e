/*
 * What the block layer's own files share about bio sets: the segment-array
 * slabs made at start-up and the CPU-dead step of the per-CPU caches.
 */
#pragma once

#include <norva/bio.h>

/* The fields bio_init sets, for the allocation paths that inline it. */
static inline void bio_init_fields(bio *b, blk_device *bdev, bio_segment *table, u16 capacity,
				   u32 opf)
{
	/* In field order, so that neighbouring stores merge. */
	b->next = nullptr;
	b->device = bdev;
	b->op_flags = opf;
	b->flags = 0;
	b->priority = 0;
	b->lifetime_hint = 0;
	b->stream_hint = 0;
	b->status = BLK_STATUS_OK;
	b->seg_gap_shift = 0;
	atomic_set(&b->pending, 1);
	b->segments = table;
	b->pos = {};
	b->poll_cookie = ~0u;
	b->on_complete = nullptr;
	b->owner_data = nullptr;
	b->seg_count = 0;
	b->seg_capacity = capacity;
	atomic_set(&b->refcount, 1);
	b->set = nullptr;
}

extern "C" {
/* The four segment-array slabs ("biovec-16" ... "biovec-max"); start-up stops without one. */
void bio_segment_slabs_create(void);
/* Registers "block/bio:dead", which prunes a dead CPU's caches of every set with one. */
void bio_cache_hotplug_register(void);
}
