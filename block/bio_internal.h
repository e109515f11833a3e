/*
 * What the block layer's own files share about bio sets: the segment-array
 * slabs made at start-up and the CPU-dead step of the per-CPU caches.
 */
#pragma once

#include <norva/bio.h>

extern "C" {
/* The four segment-array slabs ("biovec-16" ... "biovec-max"); start-up stops without one. */
void bio_segment_slabs_create(void);
/* Registers "block/bio:dead", which prunes a dead CPU's caches of every set with one. */
void bio_cache_hotplug_register(void);
}
