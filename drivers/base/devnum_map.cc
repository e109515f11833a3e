/*
 * The device-number map. A range is entered in the bucket of every major it
 * covers (at most all 255); within a bucket smaller ranges come first, so
 * the most specific mapping of a number is tried first. Probes run without
 * the map's mutex, with their owner pinned.
 */
#include <norva/devnum_map.h>
#include <norva/errno.h>
#include <norva/kernel.h>
#include <norva/module.h>
#include <norva/slab.h>

namespace
{

// Finds the probe for a device number through chains of records picked by major. An add allocates
// one array with a record per bucket, 255 of them for a range over 300 majors, and a remove
// unlinks them and frees the array through its first record. A lookup chooses a record under the
// lock, pins its owner and calls the probe unlocked; after a null answer it searches again for a
// narrower range.
unsigned majors_covered(dev_number dev, unsigned long range)
{
	unsigned long last = dev_major(dev_number(dev + range - 1)) - dev_major(dev) + 1;
	return unsigned(min(last, (unsigned long)DEV_NUMBER_MAP_BUCKETS));
}

bool covers(const dev_number_probe *p, dev_number dev)
{
	// The first test keeps the subtraction from wrapping, and no range end is computed that could
	// overflow.
	return dev >= p->dev && dev - p->dev < p->range;
}

} // namespace

extern "C" {

dev_number_map *dev_number_map_create(dev_number_probe_fn default_probe, mutex *lock)
{
	auto *map = static_cast<dev_number_map *>(kzalloc(sizeof(dev_number_map), GFP_KERNEL));
	auto *base = static_cast<dev_number_probe *>(kzalloc(sizeof(dev_number_probe), GFP_KERNEL));
	if (!map || !base) {
		kfree(map);
		kfree(base);
		return nullptr;
	}
	// Covers every number but 0. This one record ends all the chains, so nothing may be linked
	// behind it; its huge range keeps it last.
	base->dev = 1;
	base->range = 0xffffffffu;
	base->probe = default_probe;
	for (auto &bucket : map->buckets)
		bucket = base;
	map->lock = lock;
	return map;
}

int dev_number_map_add(dev_number_map *map, dev_number dev, unsigned long range, module *owner,
		       dev_number_probe_fn probe, dev_number_lock_fn lock, void *data)
{
	unsigned n = majors_covered(dev, range);
	auto *records =
	    static_cast<dev_number_probe *>(kmalloc(n * sizeof(dev_number_probe), GFP_KERNEL));
	if (!records)
		return -ENOMEM;
	for (unsigned i = 0; i < n; i++)
		records[i] = {nullptr, dev, range, owner, probe, lock, data};
	mutex_lock(map->lock);
	for (unsigned i = 0; i < n; i++) {
		dev_number_probe **p = &map->buckets[(dev_major(dev) + i) % DEV_NUMBER_MAP_BUCKETS];
		// Stops at an equal range too, so the newest of equal mappings is found first, by lookup
		// and by remove.
		while (*p && (*p)->range < range)
			p = &(*p)->next;
		records[i].next = *p;
		*p = &records[i];
	}
	mutex_unlock(map->lock);
	return 0;
}

void dev_number_map_remove(dev_number_map *map, dev_number dev, unsigned long range)
{
	unsigned n = majors_covered(dev, range);
	dev_number_probe *first = nullptr;
	mutex_lock(map->lock);
	for (unsigned i = 0; i < n; i++) {
		dev_number_probe **p = &map->buckets[(dev_major(dev) + i) % DEV_NUMBER_MAP_BUCKETS];
		for (; *p; p = &(*p)->next) {
			dev_number_probe *r = *p;
			if (r->dev == dev && r->range == range) {
				*p = r->next;
				if (!first)
					first = r; /* the start of the array the add made */
				break;
			}
		}
	}
	mutex_unlock(map->lock);
	// Still null if the range was never added, and then this does nothing.
	kfree(first);
}

kobject *dev_number_map_lookup(dev_number_map *map, dev_number dev, int *index)
{
	unsigned long best = ~0ul;
	for (;;) {
		mutex_lock(map->lock);
		dev_number_probe *p = map->buckets[dev_major(dev) % DEV_NUMBER_MAP_BUCKETS];
		dev_number_probe_fn probe = nullptr;
		module *owner = nullptr;
		void *data = nullptr;
		for (; p; p = p->next) {
			if (!covers(p, dev))
				continue;
			// On a retry the record just tried meets this test and ends the walk, unless a
			// narrower one was added meanwhile.
			if (p->range - 1 >= best)
				break;
			if (!try_module_get(p->owner))
				continue;
			owner = p->owner;
			probe = p->probe;
			data = p->data;
			best = p->range - 1;
			*index = int(dev - p->dev);
			if (p->lock && p->lock(dev, data) < 0) {
				module_put(owner);
				probe = nullptr;
				continue;
			}
			break;
		}
		mutex_unlock(map->lock);
		if (!probe)
			return nullptr;
		// Called unlocked, so a probe may itself change the map.
		kobject *kobj = probe(dev, index, data);
		module_put(owner);
		if (kobj)
			return kobj;
	}
}

} // extern "C"
