/*
 * The device-number map. A range is entered in the bucket of every major it
 * covers (at most all 255); within a bucket smaller ranges come first, so
 * the most specific mapping of a number wins.
 */
#include <norva/devnum_map.h>
#include <norva/errno.h>
#include <norva/kernel.h>
#include <norva/module.h>
#include <norva/slab.h>

namespace
{

unsigned majors_covered(dev_number dev, unsigned long range)
{
	unsigned long last = dev_major(dev_number(dev + range - 1)) - dev_major(dev) + 1;
	return unsigned(min(last, (unsigned long)DEVNUM_MAP_BUCKETS));
}

} // namespace

extern "C" {

devnum_map *devnum_map_create(devnum_match_fn probe, mutex *lock)
{
	auto *map = static_cast<devnum_map *>(kzalloc(sizeof(devnum_map), GFP_KERNEL));
	if (!map)
		return nullptr;
	map->lock = lock;
	map->probe = probe;
	return map;
}

int devnum_map_add(devnum_map *map, dev_number dev, unsigned long range, module *owner,
		   devnum_match_fn match, devnum_lock_fn lock, void *data)
{
	unsigned n = majors_covered(dev, range);
	auto *entries =
	    static_cast<devnum_map_entry *>(kmalloc(n * sizeof(devnum_map_entry), GFP_KERNEL));
	if (!entries)
		return -ENOMEM;
	for (unsigned i = 0; i < n; i++)
		entries[i] = {nullptr, dev, range, owner, match, lock, data};
	mutex_lock(map->lock);
	for (unsigned i = 0; i < n; i++) {
		devnum_map_entry **p = &map->buckets[(dev_major(dev) + i) % DEVNUM_MAP_BUCKETS];
		while (*p && (*p)->range < range)
			p = &(*p)->next;
		entries[i].next = *p;
		*p = &entries[i];
	}
	mutex_unlock(map->lock);
	return 0;
}

void devnum_map_remove(devnum_map *map, dev_number dev, unsigned long range)
{
	unsigned n = majors_covered(dev, range);
	devnum_map_entry *first = nullptr;
	mutex_lock(map->lock);
	for (unsigned i = 0; i < n; i++) {
		devnum_map_entry **p = &map->buckets[(dev_major(dev) + i) % DEVNUM_MAP_BUCKETS];
		for (; *p; p = &(*p)->next) {
			devnum_map_entry *e = *p;
			if (e->dev == dev && e->range == range) {
				*p = e->next;
				if (!first)
					first =
					    e; /* the first bucket's entry heads the allocation */
				break;
			}
		}
	}
	mutex_unlock(map->lock);
	kfree(first);
}

kobject *devnum_map_lookup(devnum_map *map, dev_number dev, int *index)
{
	for (int pass = 0; pass < 2; pass++) {
		mutex_lock(map->lock);
		for (devnum_map_entry *e = map->buckets[dev_major(dev) % DEVNUM_MAP_BUCKETS]; e;
		     e = e->next) {
			if (dev < e->dev || dev - e->dev >= e->range || !e->match)
				continue;
			if (!try_module_get(e->owner))
				continue;
			if (e->lock && e->lock(dev, e->data) < 0) {
				module_put(e->owner);
				continue;
			}
			*index = int(dev - e->dev);
			kobject *kobj = e->match(dev, index, e->data);
			module_put(e->owner);
			mutex_unlock(map->lock);
			return kobj;
		}
		mutex_unlock(map->lock);
		if (pass || !map->probe)
			break;
		if (kobject *kobj = map->probe(dev, index, nullptr))
			return kobj;
	}
	return nullptr;
}

} // extern "C"
