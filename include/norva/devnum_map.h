/*
 * The device-number map: ranges of device numbers, each with the callbacks
 * that find its object. A number nobody maps goes to the map's probe (which
 * may load a driver that maps it) and is looked up once more.
 */
#pragma once

#include <norva/dev_number.h>
#include <norva/mutex.h>

struct kobject;
struct module;

/* The object for dev, or null; *index is set to the offset in the range. */
typedef kobject *(*devnum_match_fn)(dev_number dev, int *index, void *data);
/* 0 when the range's object may be used; takes the reference the lookup returns. */
typedef int (*devnum_lock_fn)(dev_number dev, void *data);

constexpr unsigned DEVNUM_MAP_BUCKETS = 255;

struct devnum_map_entry {
	devnum_map_entry *next;
	dev_number dev;
	unsigned long range;
	module *owner;
	devnum_match_fn match;
	devnum_lock_fn lock;
	void *data;
};

struct devnum_map {
	/* Per major % 255, smaller ranges first. */
	devnum_map_entry *buckets[DEVNUM_MAP_BUCKETS];
	mutex *lock;
	devnum_match_fn probe;
};

extern "C" {
/* A map whose lookups and changes take lock; null without memory. */
[[nodiscard]] devnum_map *devnum_map_create(devnum_match_fn probe, mutex *lock);
[[nodiscard]] int devnum_map_add(devnum_map *map, dev_number dev, unsigned long range,
				 module *owner, devnum_match_fn match, devnum_lock_fn lock,
				 void *data);
void devnum_map_remove(devnum_map *map, dev_number dev, unsigned long range);
kobject *devnum_map_lookup(devnum_map *map, dev_number dev, int *index);
}
