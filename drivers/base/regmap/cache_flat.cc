/*
 * The flat caches: one 32-bit value per register index up to the highest
 * register, with a presence bitmap. "flat" answers never-written registers
 * with 0 (and one warning per boot); "flat-sparse" answers them -ENOENT and
 * can drop registers. Registers above the highest have no slot: both answer
 * -ENOENT for them and drops ignore them.
 */
#include "internal.h"

#include <norva/bitmap.h>
#include <norva/device.h>
#include <norva/errno.h>
#include <norva/printk.h>
#include <norva/slab.h>

namespace
{

struct flat_cache {
	unsigned long *present;
	u32 count; /* slots: highest register >> stride order, plus one */
	u32 values[];
};

flat_cache *cache_of(regmap *map)
{
	return static_cast<flat_cache *>(map->cache);
}

bool flat_warned; /* the zero-answer warning is given once per boot */

int flat_init(regmap *map)
{
	if (map->reg_stride_order < 0 || !map->max_register_is_set)
		return -EINVAL;
	u32 count = (map->max_register >> map->reg_stride_order) + 1;
	auto *c = static_cast<flat_cache *>(
	    kmalloc(sizeof(flat_cache) + count * sizeof(u32), map->alloc_flags | __GFP_ZERO));
	if (!c)
		return -ENOMEM;
	c->present = bitmap_zalloc(count, map->alloc_flags);
	if (!c->present) {
		kfree(c);
		return -ENOMEM;
	}
	c->count = count;
	map->cache = c;
	return 0;
}

int flat_exit(regmap *map)
{
	flat_cache *c = cache_of(map);
	if (c) {
		bitmap_free(c->present);
		kfree(c);
	}
	map->cache = nullptr;
	return 0;
}

int flat_write(regmap *map, u32 reg, u32 value)
{
	flat_cache *c = cache_of(map);
	u32 idx = reg >> map->reg_stride_order;
	if (idx >= c->count)
		return -ENOENT;
	c->values[idx] = value;
	__set_bit(idx, c->present);
	return 0;
}

int flat_populate(regmap *map)
{
	flat_cache *c = cache_of(map);
	for (u32 i = 0; i < map->num_reg_defaults; i++) {
		int ret = flat_write(map, map->reg_defaults[i].reg, map->reg_defaults[i].value);
		if (ret)
			return ret;
	}
	if (map->reg_default_cb) {
		for (u64 r = 0; r <= map->max_register; r += u32(map->reg_stride)) {
			u32 idx = u32(r) >> map->reg_stride_order;
			if (test_bit(idx, c->present))
				continue;
			u32 val;
			if (map->reg_default_cb(map->dev, u32(r), &val) == 0)
				(void)flat_write(map, u32(r), val);
		}
	}
	return 0;
}

int flat_read(regmap *map, u32 reg, u32 *value)
{
	flat_cache *c = cache_of(map);
	u32 idx = reg >> map->reg_stride_order;
	if (idx >= c->count)
		return -ENOENT;
	if (!test_bit(idx, c->present) && !flat_warned) {
		flat_warned = true;
		dev_warn(map->dev,
			 "using zero-initialized flat cache, this may cause unexpected behavior");
	}
	*value = c->values[idx];
	return 0;
}

int flat_sparse_read(regmap *map, u32 reg, u32 *value)
{
	flat_cache *c = cache_of(map);
	u32 idx = reg >> map->reg_stride_order;
	if (idx >= c->count || !test_bit(idx, c->present))
		return -ENOENT;
	*value = c->values[idx];
	return 0;
}

int flat_sparse_drop(regmap *map, u32 min, u32 max)
{
	flat_cache *c = cache_of(map);
	u32 first = min >> map->reg_stride_order;
	u32 last = max >> map->reg_stride_order;
	if (first >= c->count)
		return 0;
	if (last >= c->count)
		last = c->count - 1;
	bitmap_clear(c->present, first, last - first + 1);
	return 0;
}

} // namespace

const regcache_backend regcache_flat_ops = {
    .name = "flat",
    .type = REGCACHE_FLAT,
    .init = flat_init,
    .exit = flat_exit,
    .populate = flat_populate,
    .read = flat_read,
    .write = flat_write,
    .sync = nullptr,
    .drop = nullptr,
};

const regcache_backend regcache_flat_sparse_ops = {
    .name = "flat-sparse",
    .type = REGCACHE_FLAT_SPARSE,
    .init = flat_init,
    .exit = flat_exit,
    .populate = flat_populate,
    .read = flat_sparse_read,
    .write = flat_write,
    .sync = nullptr,
    .drop = flat_sparse_drop,
};
