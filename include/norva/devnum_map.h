/*
 * The device-number map: ranges of device numbers, each with the probe
 * that finds its object. The narrowest covering range whose probe yields
 * an object answers a lookup; a default record covering every number is
 * the last resort (its probe may load a driver that maps the number).
 */
#pragma once

#include <norva/dev_number.h>
#include <norva/mutex.h>

struct kobject;
struct module;

/* The object for dev with a reference, or null; *index is the offset in the range. */
typedef kobject *(*dev_number_probe_fn)(dev_number dev, int *index, void *data);
/* A negative error refuses the range. */
typedef int (*dev_number_lock_fn)(dev_number dev, void *data);

constexpr unsigned DEV_NUMBER_MAP_BUCKETS = 255;

struct dev_number_probe {
	dev_number_probe *next;
	dev_number dev;
	unsigned long range;
	module *owner;
	dev_number_probe_fn probe;
	dev_number_lock_fn lock;
	void *data;
};

struct dev_number_map {
	/* Per major % 255, smaller ranges first. */
	dev_number_probe *buckets[DEV_NUMBER_MAP_BUCKETS];
	mutex *lock;
};

extern "C" {
/* A map whose default record uses default_probe; null without memory. */
[[nodiscard]] dev_number_map *dev_number_map_create(dev_number_probe_fn default_probe, mutex *lock);
[[nodiscard]] int dev_number_map_add(dev_number_map *map, dev_number dev, unsigned long range,
				     module *owner, dev_number_probe_fn probe,
				     dev_number_lock_fn lock, void *data);
void dev_number_map_remove(dev_number_map *map, dev_number dev, unsigned long range);
kobject *dev_number_map_lookup(dev_number_map *map, dev_number dev, int *index);
}
