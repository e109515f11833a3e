/*
 * Register caches: set-up from the defaults, lookups and stores, cache-only
 * and bypass switches, and the syncs that bring a device back to the cached
 * state (the patch first, then the registers, then the window selectors).
 */
#include "internal.h"

#include <norva/bitmap.h>
#include <norva/bug.h>
#include <norva/device.h>
#include <norva/errno.h>
#include <norva/kernel.h>
#include <norva/mm_helpers.h>
#include <norva/printk.h>
#include <norva/slab.h>
#include <norva/sort.h>
#include <norva/string.h>

namespace
{

// Picks a backend from this table when a map is created, fills it from register defaults, and then
// sends lookups, stores and drops to it through map->cache_ops. The defaults come from the
// caller's list or are derived from a raw image, which is read from the device when the caller
// gives none. The syncs go the other way, from cache to device, under the map lock, through the
// backend's own sync or a register-by-register fallback. cache_bypass is shared state: code here
// that changes it for a transfer saves it first and puts it back.
const regcache_backend *const backends[] = {
    &regcache_rbtree_ops,
    &regcache_flat_ops,
    &regcache_maple_ops,
    &regcache_flat_sparse_ops,
};

// Compares rather than subtracts, because a u32 difference does not fit the int result: 0xffffffff
// minus 0 would come out as -1.
int default_cmp(const void *a, const void *b)
{
	u32 ra = static_cast<const regcache_default_value *>(a)->reg;
	u32 rb = static_cast<const regcache_default_value *>(b)->reg;
	return ra < rb ? -1 : ra > rb ? 1 : 0;
}

/* Defaults from the raw array (or the device) for registers that are readable and cached. */
int defaults_from_raw(regmap *map)
{
	// This pass sizes the array. The filling pass below applies the same two tests, so j ends at
	// count as long as the access callbacks answer the same both times.
	u32 count = 0;
	for (u32 i = 0; i < map->num_reg_defaults_raw; i++) {
		u32 reg = i * u32(map->reg_stride);
		if (regmap_reg_readable(map, reg) && !regmap_reg_volatile(map, reg))
			count++;
	}
	// With nothing to cache, the map runs in bypass and set-up still succeeds; regcache_setup sees
	// the null reg_defaults and returns before the backend's init.
	if (!count) {
		map->cache_bypass = true;
		return 0;
	}
	if (map->cache_bypass)
		return 0;
	map->num_reg_defaults = count;
	map->reg_defaults = static_cast<regcache_default_value *>(
	    kcalloc(count, sizeof(regcache_default_value), GFP_KERNEL));
	if (!map->reg_defaults)
		return -ENOMEM;

	// Without a raw image from the caller, the whole block is read in one transfer. A failed read
	// is not an error here: reg_defaults_raw stays null and the loop below reads the registers one
	// by one.
	if (!map->reg_defaults_raw) {
		void *raw = kmalloc(map->cache_size_raw, GFP_KERNEL);
		if (!raw)
			return -ENOMEM;
		bool bypass = map->cache_bypass;
		map->cache_bypass = true;
		int ret = regmap_read_raw(map, 0, raw, map->cache_size_raw);
		map->cache_bypass = bypass;
		if (ret == 0) {
			map->reg_defaults_raw = raw;
			// Marks the image as owned by the map, so free_defaults and regcache_teardown free it.
			// An image from the settings leaves this false and stays with the caller.
			map->cache_free = true;
		} else {
			kfree(raw);
		}
	}

	u32 j = 0;
	for (u32 i = 0; i < map->num_reg_defaults_raw; i++) {
		u32 reg = i * u32(map->reg_stride);
		if (!regmap_reg_readable(map, reg) || regmap_reg_volatile(map, reg))
			continue;
		u32 val;
		if (map->reg_defaults_raw) {
			val = regcache_value_get(map, map->reg_defaults_raw, i);
		} else {
			bool bypass = map->cache_bypass;
			map->cache_bypass = true;
			int ret = regmap_read_register(map, reg, &val);
			map->cache_bypass = bypass;
			if (ret) {
				dev_err(map->dev, "Failed to read %x: %d\n", reg, ret);
				return ret;
			}
		}
		map->reg_defaults[j].reg = reg;
		map->reg_defaults[j].value = val;
		j++;
	}
	return 0;
}

void free_defaults(regmap *map)
{
	kfree(map->reg_defaults);
	map->reg_defaults = nullptr;
	if (map->cache_free) {
		kfree(map->reg_defaults_raw);
		map->reg_defaults_raw = nullptr;
		map->cache_free = false;
	}
}

} // namespace

extern "C" {

// Reads a slot in the form regcache_value_set stored it. Maps with a value parser hold slots in
// bus byte order, which lets regcache_sync_block hand them to a raw write unconverted; other maps
// hold host-order words.
u32 regcache_value_get(regmap *map, const void *base, u32 idx)
{
	const u8 *p = static_cast<const u8 *>(base) + idx * map->cache_word_size;
	if (map->format.parse_val)
		return map->format.parse_val(p);
	switch (map->cache_word_size) {
	case 1:
		return *p;
	case 2: {
		u16 v;
		memcpy(&v, p, 2);
		return v;
	}
	default: {
		u32 v;
		memcpy(&v, p, 4);
		return v;
	}
	}
}

void regcache_value_set(regmap *map, void *base, u32 idx, u32 val)
{
	u8 *p = static_cast<u8 *>(base) + idx * map->cache_word_size;
	if (map->format.format_val) {
		map->format.format_val(p, val, 0);
		return;
	}
	switch (map->cache_word_size) {
	case 1:
		*p = u8(val);
		break;
	case 2: {
		u16 v = u16(val);
		memcpy(p, &v, 2);
		break;
	}
	default:
		memcpy(p, &val, 4);
		break;
	}
}

// Runs from __regmap_init after the formats are chosen, because slot access and the readable test
// depend on them. The settings are checked before anything is allocated; from the first allocation
// on, failures leave through err.
int regcache_setup(regmap *map, const regmap_settings *s)
{
	if (s->cache_type == REGCACHE_NONE) {
		if (s->reg_defaults || s->num_reg_defaults || s->reg_defaults_raw ||
		    s->num_reg_defaults_raw)
			dev_warn(map->dev, "No cache used with register defaults set!\n");
		map->cache_bypass = true;
		return 0;
	}
	if (s->reg_defaults && !s->num_reg_defaults) {
		dev_err(map->dev, "Register defaults are set without the number!\n");
		return -EINVAL;
	}
	if (s->num_reg_defaults && !s->reg_defaults) {
		dev_err(map->dev, "Register defaults number are set without the reg!\n");
		return -EINVAL;
	}
	bool unsorted = false;
	for (u32 i = 0; i < s->num_reg_defaults; i++) {
		if (s->reg_defaults[i].reg % u32(map->reg_stride))
			return -EINVAL;
		// Order matters because the maple backend builds its runs by looking for the next
		// consecutive register in the list.
		if (i && s->reg_defaults[i].reg < s->reg_defaults[i - 1].reg)
			unsorted = true;
	}

	const regcache_backend *ops = nullptr;
	for (const regcache_backend *b : backends)
		if (b->type == s->cache_type)
			ops = b;
	if (!ops) {
		dev_err(map->dev, "Could not match cache type: %d\n", s->cache_type);
		return -EINVAL;
	}
	map->cache_type = s->cache_type;
	map->num_reg_defaults = s->num_reg_defaults;
	map->num_reg_defaults_raw = s->num_reg_defaults_raw;
	map->reg_defaults_raw = s->reg_defaults_raw;
	// Rounded up to whole bytes: 12-bit values take 2 bytes, so 100 raw defaults make a 200-byte
	// image.
	map->cache_word_size = u32(DIV_ROUND_UP(s->val_bits, 8));
	map->cache_size_raw = map->cache_word_size * s->num_reg_defaults_raw;
	if (!ops->name || !ops->read || !ops->write)
		return -EINVAL;
	// Must be set before defaults_from_raw runs: without a volatile callback or table,
	// regmap_reg_volatile answers true while cache_ops is null, and no register would be counted.
	map->cache_ops = ops;

	int ret;
	if (s->reg_defaults) {
		map->reg_defaults = static_cast<regcache_default_value *>(
		    kmemdup_array(s->reg_defaults, s->num_reg_defaults,
				  sizeof(regcache_default_value), GFP_KERNEL));
		if (!map->reg_defaults) {
			ret = -ENOMEM;
			goto err;
		}
		if (unsorted) {
			dev_warn(map->dev,
				 "Driver needs fixing: Unsorted reg_defaults, sorting the copy\n");
			sort(map->reg_defaults, map->num_reg_defaults,
			     sizeof(regcache_default_value), default_cmp, nullptr);
		}
	} else if (map->num_reg_defaults_raw) {
		ret = defaults_from_raw(map);
		if (ret)
			goto err;
		if (map->cache_bypass && !map->reg_defaults)
			return 0;
	}

	// Takes the highest register from the raw image: 16 entries with stride 4 give 15 * 4 = 60.
	// This has to precede init, because the flat caches size their arrays by it and refuse a map
	// without one.
	if (!map->max_register_is_set && map->num_reg_defaults_raw) {
		map->max_register = (map->num_reg_defaults_raw - 1) * u32(map->reg_stride);
		map->max_register_is_set = true;
	}

	if (ops->init) {
		ret = ops->init(map);
		if (ret)
			goto err;
	}
	if ((map->num_reg_defaults || map->reg_default_cb) && ops->populate) {
		regmap_lock_map(map);
		ret = ops->populate(map);
		regmap_unlock_map(map);
		// When populate fails part-way, exit frees the entries stored so far before the defaults
		// go.
		if (ret) {
			if (ops->exit)
				(void)ops->exit(map);
			goto err;
		}
	}
	return 0;

err:
	free_defaults(map);
	map->cache_ops = nullptr;
	return ret;
}

// cache_ops stays set afterwards, so this suits a map that is about to be freed, as in
// regmap_destroy and the failure path of __regmap_init.
void regcache_teardown(regmap *map)
{
	if (map->cache_type == REGCACHE_NONE || !map->cache_ops)
		return;
	if (map->cache_free) {
		kfree(map->reg_defaults_raw);
		map->reg_defaults_raw = nullptr;
		map->cache_free = false;
	}
	if (map->cache_ops->exit)
		(void)map->cache_ops->exit(map);
	kfree(map->reg_defaults);
	map->reg_defaults = nullptr;
}

// -EINVAL means there is no cache or the register is volatile; -ENOENT from a backend means the
// value is not held, which regcache_sync_default skips. Takes no lock itself; regcache_sync_all
// calls it with the map lock held.
int regcache_lookup(regmap *map, u32 reg, u32 *value)
{
	if (!map->cache_ops || map->cache_type == REGCACHE_NONE)
		return -EINVAL;
	if (regmap_reg_volatile(map, reg))
		return -EINVAL;
	return map->cache_ops->read(map, reg, value);
}

// Having nothing to store counts as success, so callers need not ask first whether a register is
// cached.
int regcache_store(regmap *map, u32 reg, u32 value)
{
	if (!map->cache_ops || map->cache_type == REGCACHE_NONE)
		return 0;
	if (regmap_reg_volatile(map, reg))
		return 0;
	return map->cache_ops->write(map, reg, value);
}

int regcache_drop_range(regmap *map, u32 min, u32 max)
{
	if (!map->cache_ops || !map->cache_ops->drop)
		return 0;
	return map->cache_ops->drop(map, min, max);
}

void regcache_set_cache_only(regmap *map, bool enable)
{
	regmap_lock_map(map);
	WARN_ON(map->cache_type != REGCACHE_NONE && map->cache_bypass && enable);
	map->cache_only = enable;
	regmap_unlock_map(map);
}

void regcache_set_bypass(regmap *map, bool enable)
{
	regmap_lock_map(map);
	WARN_ON(map->cache_only && enable);
	map->cache_bypass = enable;
	regmap_unlock_map(map);
}

void regcache_mark_dirty(regmap *map)
{
	regmap_lock_map(map);
	map->cache_dirty = true;
	regmap_unlock_map(map);
}

int regcache_sync_default(regmap *map, u32 min, u32 max)
{
	// The 64-bit counter lets the loop end when max is 0xffffffff, where a u32 would wrap to 0.
	// Stepping starts at min, so min has to be a multiple of the stride.
	for (u64 r = min; r <= max; r += u32(map->reg_stride)) {
		u32 reg = u32(r);
		if (regmap_reg_volatile(map, reg) || !regmap_reg_writable(map, reg))
			continue;
		u32 val;
		int ret = regcache_lookup(map, reg, &val);
		if (ret == -ENOENT)
			continue;
		if (ret)
			return ret;
		bool bypass = map->cache_bypass;
		map->cache_bypass = true;
		ret = __regmap_write(map, reg, val);
		// Restored before the error test, so a failed write does not leave bypass switched on.
		map->cache_bypass = bypass;
		if (ret) {
			dev_err(map->dev, "Unable to sync register %#x. %d\n", reg, ret);
			return ret;
		}
	}
	return 0;
}

int regcache_sync_block(regmap *map, void *block, unsigned long *cache_present, u32 block_base,
			u32 start, u32 end)
{
	u32 stride = u32(map->reg_stride);
	if (regmap_can_write_raw(map) && !map->use_single_write) {
		u32 run = 0;
		bool in_run = false;
		// Goes one step past the last slot: at i == end ok is false, which closes a run still
		// open, and the i < end test keeps test_bit inside the range. With slots 0, 1, 3 and 4
		// held of [0, 5), slots 0-1 are written at i = 2 and slots 3-4 at i = 5.
		for (u32 i = start; i <= end; i++) {
			u32 reg = block_base + i * stride;
			bool ok =
			    i < end && test_bit(i, cache_present) && regmap_reg_writable(map, reg);
			if (ok && !in_run) {
				run = i;
				in_run = true;
			}
			if (!ok && in_run) {
				in_run = false;
				const u8 *data =
				    static_cast<const u8 *>(block) + run * map->cache_word_size;
				bool bypass = map->cache_bypass;
				map->cache_bypass = true;
				int ret =
				    __regmap_raw_write(map, block_base + run * stride, data,
						       (i - run) * map->cache_word_size, false);
				map->cache_bypass = bypass;
				if (ret) {
					dev_err(map->dev, "Unable to sync registers %#x-%#x. %d\n",
						block_base + run * stride,
						block_base + (i - 1) * stride, ret);
					return ret;
				}
			}
		}
		return 0;
	}
	for (u32 i = start; i < end; i++) {
		u32 reg = block_base + i * stride;
		if (!test_bit(i, cache_present) || !regmap_reg_writable(map, reg))
			continue;
		bool bypass = map->cache_bypass;
		map->cache_bypass = true;
		int ret = __regmap_write(map, reg, regcache_value_get(map, block, i));
		map->cache_bypass = bypass;
		if (ret) {
			dev_err(map->dev, "Unable to sync register %#x. %d\n", reg, ret);
			return ret;
		}
	}
	return 0;
}

int regcache_sync_all(regmap *map)
{
	if (WARN_ON(map->cache_type == REGCACHE_NONE))
		return -EINVAL;
	regmap_lock_map(map);
	if (WARN_ON(map->cache_only)) {
		regmap_unlock_map(map);
		return -EINVAL;
	}
	int ret = 0;
	bool bypass = map->cache_bypass;
	if (map->cache_dirty) {
		map->cache_bypass = true;
		// A failing patch entry skips the register sync and leaves cache_dirty set, so the next
		// call starts again from the patch.
		for (int i = 0; i < map->patch_regs; i++) {
			ret = __regmap_write(map, map->patch[i].reg, map->patch[i].value);
			if (ret) {
				dev_err(map->dev, "Failed to write %x = %x: %d\n",
					map->patch[i].reg, map->patch[i].value, ret);
				break;
			}
		}
		if (!ret) {
			map->cache_bypass = false;
			if (map->cache_ops->sync)
				ret = map->cache_ops->sync(map, 0, map->max_register);
			else
				ret = regcache_sync_default(map, 0, map->max_register);
			if (!ret)
				map->cache_dirty = false;
		}
	}
	map->cache_bypass = bypass;

	int sel_ret = 0;
	// Runs even when the cache was clean or the sync failed. Writes above may have switched window
	// pages with bypass on, so selectors held in the cache are written back to the device; those
	// that cannot be looked up are skipped.
	for (rbtree_node *n = rb_first(&map->range_tree); n; n = rb_next(n)) {
		auto *range = record_of(n, regmap_window_node, node);
		u32 val;
		if (regcache_lookup(map, range->selector_reg, &val))
			continue;
		sel_ret = __regmap_write(map, range->selector_reg, val);
		if (sel_ret) {
			// Makes the next call repeat the whole sync, since the selected page is now uncertain.
			map->cache_dirty = true;
			dev_err(map->dev, "Failed to write %x = %x: %d\n", range->selector_reg, val,
				sel_ret);
			break;
		}
	}
	regmap_unlock_map(map);
	int aret = regmap_async_done(map);
	if (ret)
		return ret;
	if (sel_ret)
		return sel_ret;
	return aret;
}

// Unlike regcache_sync_all, this neither tests nor clears cache_dirty, and it leaves out the patch
// and the window selectors.
int regcache_sync_range(regmap *map, u32 min, u32 max)
{
	if (WARN_ON(map->cache_type == REGCACHE_NONE))
		return -EINVAL;
	regmap_lock_map(map);
	if (WARN_ON(map->cache_only)) {
		regmap_unlock_map(map);
		return -EINVAL;
	}
	bool bypass = map->cache_bypass;
	map->cache_bypass = false;
	map->async = true;
	int ret = map->cache_ops->sync ? map->cache_ops->sync(map, min, max)
				       : regcache_sync_default(map, min, max);
	map->async = false;
	map->cache_bypass = bypass;
	regmap_unlock_map(map);
	int aret = regmap_async_done(map);
	return ret ? ret : aret;
}

} // extern "C"
