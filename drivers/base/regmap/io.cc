/*
 * Register maps: single-register reads, writes and updates, paging, the raw
 * and multi-register paths, patches and asynchronous writes.
 */
#include "internal.h"

#include <norva/bug.h>
#include <norva/device.h>
#include <norva/errno.h>
#include <norva/hrtimer.h>
#include <norva/kernel.h>
#include <norva/mm_helpers.h>
#include <norva/printk.h>
#include <norva/slab.h>
#include <norva/string.h>
#include <norva/timer.h>

#include <asm/ppc_time.h>

namespace
{

/* The address bytes of the work buffer with a flag mask ORed in, lowest mask byte first. */
void format_address(regmap *map, void *buf, u32 reg, u32 flag_mask)
{
	map->format.format_reg(buf, regmap_wire_address(map, reg), u32(map->reg_shift));
	u8 *b = static_cast<u8 *>(buf);
	// With a two-byte address and a mask of 0x8001, byte 0 gets 0x01 and byte 1 gets 0x80. The OR
	// comes after formatting because format_reg has just filled those bytes.
	for (size_t i = 0; i < map->format.reg_bytes; i++)
		b[i] |= u8(flag_mask >> (8 * i));
}

// Picks the wait by length and by whether the map may sleep. A map that can't sleep busy-waits
// whatever the length; otherwise 10 us or less spins, 1500 us sleeps between 1500 and 1875 us, and
// 4500 us becomes a 5 ms msleep.
void delay_us(regmap *map, u32 us)
{
	if (!us)
		return;
	if (!map->can_sleep || us <= 10)
		udelay(us);
	else if (us < 4000)
		usleep_range_state(us, us + us / 4, TASK_UNINTERRUPTIBLE);
	else
		msleep(DIV_ROUND_UP(us, 1000));
}

/* Caches the values of a raw write; in cache-only mode the write ends here (1). */
int cache_raw_values(regmap *map, u32 reg, const void *val, size_t val_len, bool noinc)
{
	if (map->cache_bypass || !map->format.parse_val)
		return 0;
	size_t n = val_len / map->format.val_bytes;
	const u8 *v = static_cast<const u8 *>(val);
	// A no-increment write sends its values to one register, so just the last one is worth
	// caching: with four values the loop starts at index 3. An incrementing write stores value i
	// at reg plus i strides.
	for (size_t i = noinc ? n - 1 : 0; i < n; i++) {
		u32 r = noinc ? reg : reg + u32(i) * map->reg_stride;
		u32 value = map->format.parse_val(v + i * map->format.val_bytes);
		int ret = regcache_store(map, r, value);
		if (ret) {
			dev_err(map->dev, "Error in caching of register: %x ret: %d\n", r, ret);
			return ret;
		}
	}
	if (map->cache_only) {
		map->cache_dirty = true;
		// The positive result tells raw_write_chunk to stop with success before touching hardware;
		// negative results are errors.
		return 1;
	}
	return 0;
}

// Queues one write on the bus and returns before it completes. Later failures arrive through
// regmap_async_complete_cb and are collected by regmap_async_done, so the return value covers just
// the scheduling. When the value isn't in place, the caller's buffer goes to the bus uncopied
// here.
int async_write(regmap *map, size_t head_len, const void *val, size_t val_len, bool in_place)
{
	regmap_async *async = nullptr;
	unsigned long flags = arch_local_irq_save();
	// Finished requests are reused together with their work buffers; an allocation happens when
	// none is free.
	if (!list_empty(&map->async_free)) {
		async = list_first_entry(&map->async_free, regmap_async, list);
		list_del(&async->list);
	}
	arch_local_irq_restore(flags);
	if (!async) {
		async = map->bus->async_alloc();
		if (!async)
			return -ENOMEM;
		async->work_buf = kzalloc(map->format.buf_size, GFP_KERNEL | __GFP_DMA);
		if (!async->work_buf) {
			kfree(async);
			return -ENOMEM;
		}
	}
	async->map = map;
	// The map's work buffer is reused by the next transfer, so the request needs its own copy of
	// the address bytes, and of the value too when that sits behind them.
	memcpy(async->work_buf, map->work_buf, in_place ? head_len + val_len : head_len);
	flags = arch_local_irq_save();
	// The request joins the in-flight list before the bus sees it, because completion may run
	// before the bus call returns and moves the request off that list.
	list_add_tail(&async->list, &map->async_list);
	arch_local_irq_restore(flags);
	const u8 *wb = static_cast<const u8 *>(async->work_buf);
	int ret = in_place
		      ? map->bus->async_write(map->bus_context, wb, head_len, wb + head_len,
					      val_len, async)
		      : map->bus->async_write(map->bus_context, wb, head_len, val, val_len, async);
	if (ret) {
		dev_err(map->dev, "Failed to schedule write: %d\n", ret);
		flags = arch_local_irq_save();
		// A request that was not scheduled goes back to the free list; left in flight, it would
		// keep regmap_async_done waiting.
		list_move_tail(&async->list, &map->async_free);
		arch_local_irq_restore(flags);
	}
	return ret;
}

/* One chunk of a raw write: checks, caching, windows, then the transfer. */
int raw_write_chunk(regmap *map, u32 reg, const void *val, size_t val_len, bool noinc)
{
	size_t val_bytes = map->format.val_bytes;
	size_t n = val_len / val_bytes;
	// A start register that accepts no-increment writes skips this check. Otherwise the span has
	// to be writable throughout and must not run into a no-increment register, which would take in
	// values meant for its neighbours.
	if (!regmap_reg_noinc_writable(map, reg)) {
		for (size_t i = 0; i < n; i++) {
			u32 r = reg + u32(i) * map->reg_stride;
			if (!regmap_reg_writable(map, r) || regmap_reg_noinc_writable(map, r))
				return -EINVAL;
		}
	}
	bool cached = !map->cache_bypass && map->format.parse_val;
	int ret = cache_raw_values(map, reg, val, val_len, noinc);
	// A result of 1 from the cache step means the write ended in the cache, and it becomes 0 here.
	if (ret)
		return ret < 0 ? ret : 0;

	u32 orig_reg = reg;
	regmap_window_node *range = regmap_range_lookup(map, reg);
	// With a window of 16 registers, a start offset of 12 and 10 values, the first part carries 4
	// values. The remaining 6 start at offset 0 of the next page, fit there, and leave the loop.
	// The recursive call gets exactly what fits its window, so it does not split again.
	if (range) {
		u32 win_offset = (reg - range->range_min) % range->window_len;
		u32 win_residue = range->window_len - win_offset;
		const u8 *v = static_cast<const u8 *>(val);
		/* Values past the window go out in window-sized parts. */
		while (!noinc && n > win_residue) {
			ret = raw_write_chunk(map, reg, v, win_residue * val_bytes, noinc);
			if (ret)
				return ret;
			reg += win_residue;
			n -= win_residue;
			v += win_residue * val_bytes;
			val_len -= win_residue * val_bytes;
			win_offset = (reg - range->range_min) % range->window_len;
			win_residue = range->window_len - win_offset;
		}
		val = v;
		// Rewrites reg to its address inside the window, so the page has to be selected before the
		// address is formatted below. A no-increment write counts as one register however long it
		// is.
		ret = __regmap_select_page(map, &reg, range, noinc ? 1 : u32(n));
		if (ret)
			return ret;
	}

	size_t head = map->format.reg_bytes + map->format.pad_bytes;
	u8 *wb = static_cast<u8 *>(map->work_buf);
	format_address(map, wb, reg, map->write_flag_mask);
	// A single value is moved right behind the address bytes so that address and value go out as
	// one contiguous buffer. A value that already sits there is left alone.
	if (val_len == val_bytes && val != wb + head) {
		memcpy(wb + head, val, val_bytes);
		val = wb + head;
	}
	bool in_place = val == wb + head;

	if (map->async && map->bus && map->bus->async_write)
		return async_write(map, head, val, val_len, in_place);

	if (in_place)
		ret = map->write(map->bus_context, wb, head + val_len);
	else if (map->bus && map->bus->gather_write)
		ret = map->bus->gather_write(map->bus_context, wb, head, val, val_len);
	else
		ret = -ENOTSUPP;
	// Without a usable gather write, address and data are joined in a temporary buffer and sent by
	// the plain write.
	if (ret == -ENOTSUPP) {
		u8 *buf = static_cast<u8 *>(kzalloc(head + val_len, GFP_KERNEL));
		if (!buf)
			return -ENOMEM;
		memcpy(buf, wb, head);
		memcpy(buf + head, val, val_len);
		ret = map->write(map->bus_context, buf, head + val_len);
		kfree(buf);
	}
	// The value was cached before the transfer, so after a failure the entry for the starting
	// register is dropped, using the address from before paging.
	if (ret && cached)
		(void)regcache_drop_range(map, orig_reg, orig_reg);
	return ret;
}

/* The chunk size of a raw transfer. */
size_t raw_chunk(regmap *map, size_t len, bool single, u32 max_raw)
{
	size_t val_bytes = map->format.val_bytes;
	if (single)
		return val_bytes;
	// The limit is rounded down to whole values: with 4-byte values a limit of 10 gives chunks of
	// 8 bytes. A limit smaller than one value still yields one value, which keeps the caller's
	// loop advancing.
	if (max_raw && max_raw < len) {
		size_t c = max_raw - max_raw % val_bytes;
		return c ? c : val_bytes;
	}
	return len;
}

/* Formats pairs into one buffer and sends them with one bulk write. */
int multi_write_bulk(regmap *map, const regmap_reg_sequence *regs, size_t n)
{
	size_t pair = map->format.reg_bytes + map->format.pad_bytes + map->format.val_bytes;
	u8 *buf = static_cast<u8 *>(kzalloc(pair * n, GFP_KERNEL));
	if (!buf)
		return -ENOMEM;
	for (size_t i = 0; i < n; i++) {
		u8 *p = buf + i * pair;
		map->format.format_reg(p, regmap_wire_address(map, regs[i].reg),
				       u32(map->reg_shift));
		map->format.format_val(p + map->format.reg_bytes + map->format.pad_bytes,
				       regs[i].value, 0);
	}
	// The write flag goes into the first address byte of the whole buffer; later pairs carry a
	// plain address.
	buf[0] |= u8(map->write_flag_mask);
	int ret = map->write(map->bus_context, buf, pair * n);
	kfree(buf);
	return ret;
}

/* Batches that end at each delay and each page change. */
int multi_write_paged(regmap *map, const regmap_reg_sequence *regs, size_t n)
{
	// The entries are rewritten to window addresses below, so the work is done on a copy of the
	// caller's const array.
	auto *copy =
	    static_cast<regmap_reg_sequence *>(kmemdup_array(regs, n, sizeof(*regs), GFP_KERNEL));
	if (!copy)
		return -ENOMEM;
	int ret = 0;
	size_t start = 0;
	bool have_page = false;
	u32 page = 0;
	regmap_window_node *cur = nullptr;
	for (size_t i = 0; i < n && !ret; i++) {
		regmap_window_node *range = regmap_range_lookup(map, copy[i].reg);
		if (range) {
			u32 p = (copy[i].reg - range->range_min) / range->window_len;
			if (!have_page || range != cur || p != page) {
				// Pending entries belong to the page selected so far and must be sent before the
				// selector changes. For registers on pages 0, 0 and 1, the first two go out at i =
				// 2, then page 1 is selected and the third is sent after the loop.
				if (i > start) {
					ret = multi_write_bulk(map, copy + start, i - start);
					if (ret)
						break;
				}
				start = i;
				cur = range;
				page = p;
				have_page = true;
				ret = __regmap_select_page(map, &copy[i].reg, range, 1);
				if (ret)
					break;
			} else {
				copy[i].reg = range->window_start +
					      (copy[i].reg - range->range_min) % range->window_len;
			}
		}
		// The batch has to reach the device, this entry included, before its delay starts; the
		// next batch begins after it.
		if (copy[i].delay_us) {
			ret = multi_write_bulk(map, copy + start, i + 1 - start);
			start = i + 1;
			delay_us(map, copy[i].delay_us);
		}
	}
	if (!ret && start < n)
		ret = multi_write_bulk(map, copy + start, n - start);
	kfree(copy);
	return ret;
}

} // namespace

void regmap_value_out(regmap *map, void *buf, u32 idx, u32 val)
{
	// Without a formatter the value is stored in the layout the cache uses.
	if (map->format.format_val) {
		map->format.format_val(static_cast<u8 *>(buf) + idx * map->format.val_bytes, val,
				       0);
		return;
	}
	regcache_value_set(map, buf, idx, val);
}

extern "C" {

// Turns a virtual register into its address inside the window and switches the page if needed.
// With range_min 0x100 and window_len 0x10, register 0x125 has offset 5 and page 2, so *reg
// becomes window_start + 5. A span of several registers must stay within the range and within one
// page, or -EINVAL is returned. On failure *reg is unchanged.
int __regmap_select_page(regmap *map, u32 *reg, regmap_window_node *range, u32 val_num)
{
	u32 win_offset = (*reg - range->range_min) % range->window_len;
	u32 win_page = (*reg - range->range_min) / range->window_len;
	if (val_num > 1) {
		if (*reg + val_num - 1 > range->range_max)
			return -EINVAL;
		if (val_num > range->window_len - win_offset)
			return -EINVAL;
	}
	// A lone access to the selector register itself skips the page switch, since updating the
	// selector in order to reach the selector would be circular.
	if (val_num > 1 || range->window_start + win_offset != range->selector_reg) {
		/* The selector write may not clobber the work buffer in use. */
		void *orig = map->work_buf;
		map->work_buf = map->selector_work_buf;
		int ret = __regmap_update_bits(map, range->selector_reg, range->selector_mask,
					       win_page << range->selector_shift, nullptr, false);
		// The buffer is put back before the result is checked, so a failed switch doesn't leave
		// the map on the selector buffer.
		map->work_buf = orig;
		if (ret)
			return ret;
	}
	*reg = range->window_start + win_offset;
	return 0;
}

// Expects the map lock to be held by the caller. A cache hit returns before the readability check;
// a miss in cache-only mode gives -EBUSY, as the hardware may not be used.
int __regmap_read(regmap *map, u32 reg, u32 *val)
{
	if (!map->cache_bypass && regcache_lookup(map, reg, val) == 0)
		return 0;
	if (map->cache_only)
		return -EBUSY;
	if (!regmap_reg_readable(map, reg))
		return -EIO;
	int ret = map->reg_read(regmap_io_context(map), reg, val);
	// A failure to cache is ignored because the value read from the device is still valid.
	if (ret == 0 && !map->cache_bypass)
		(void)regcache_store(map, reg, *val);
	return ret;
}

int __regmap_write(regmap *map, u32 reg, u32 val)
{
	if (!map->reg_write || !regmap_reg_writable(map, reg))
		return -EIO;
	if (!map->cache_bypass && !map->defer_caching) {
		TRY(regcache_store(map, reg, val));
		if (map->cache_only) {
			// Records that the cache now holds a value the device has not been given.
			map->cache_dirty = true;
			return 0;
		}
	}
	return map->reg_write(regmap_io_context(map), reg, val);
}

// Changes the masked bits by read, modify and write under the caller's lock. With 0xA5 in the
// register, mask 0x0F and value 0x3C, the result is 0xA0 | 0x0C = 0xAC. An unchanged result is not
// written unless forced.
int __regmap_update_bits(regmap *map, u32 reg, u32 mask, u32 val, bool *change, bool force)
{
	if (change)
		*change = false;
	// The bus does the update itself here, so the old value is unknown and success is reported as
	// a change.
	if (regmap_reg_volatile(map, reg) && map->reg_update_bits) {
		int ret = map->reg_update_bits(map->bus_context, regmap_wire_address(map, reg),
					       mask, val);
		if (ret == 0 && change)
			*change = true;
		return ret;
	}
	u32 orig;
	TRY(__regmap_read(map, reg, &orig));
	u32 tmp = (orig & ~mask) | (val & mask);
	if (force || map->force_write_field || tmp != orig) {
		TRY(__regmap_write(map, reg, tmp));
		if (change)
			*change = true;
	}
	return 0;
}

int __regmap_raw_read(regmap *map, u32 reg, void *val, size_t val_len, bool noinc)
{
	if (!map->read)
		return -EINVAL;
	regmap_window_node *range = regmap_range_lookup(map, reg);
	if (range)
		TRY(__regmap_select_page(map, &reg, range,
					 noinc ? 1 : u32(val_len / map->format.val_bytes)));
	format_address(map, map->work_buf, reg, map->read_flag_mask);
	return map->read(map->bus_context, map->work_buf,
			 map->format.reg_bytes + map->format.pad_bytes, val, val_len);
}

// Splits a long write into chunks that respect the bus limits. With 2-byte values, 20 bytes and
// chunks of 8, the parts are 8, 8 and 4 bytes, and the register advances 4, 4 and 2 strides. A
// no-increment write keeps the same register throughout. An error stops the loop, with earlier
// chunks already handed over.
int __regmap_raw_write(regmap *map, u32 reg, const void *val, size_t val_len, bool noinc)
{
	size_t val_bytes = map->format.val_bytes;
	if (!val_bytes || val_len < val_bytes)
		return -EINVAL;
	size_t chunk = raw_chunk(map, val_len, map->use_single_write, map->max_raw_write);
	const u8 *v = static_cast<const u8 *>(val);
	while (val_len) {
		size_t part = val_len < chunk ? val_len : chunk;
		TRY(raw_write_chunk(map, reg, v, part, noinc));
		if (!noinc)
			reg += u32(part / val_bytes) * map->reg_stride;
		v += part;
		val_len -= part;
	}
	return 0;
}

int __regmap_multi_reg_write(regmap *map, const regmap_reg_sequence *regs, size_t num_regs)
{
	// Without multi-write support the entries go out one by one, each followed by its own delay.
	if (!map->can_multi_write) {
		for (size_t i = 0; i < num_regs; i++) {
			TRY(__regmap_write(map, regs[i].reg, regs[i].value));
			delay_us(map, regs[i].delay_us);
		}
		return 0;
	}
	if (!map->format.parse_inplace)
		return -EINVAL;
	for (size_t i = 0; i < num_regs; i++)
		if (!regmap_reg_writable(map, regs[i].reg) || regs[i].reg % u32(map->reg_stride))
			return -EINVAL;
	if (!map->cache_bypass) {
		for (size_t i = 0; i < num_regs; i++) {
			int ret = regcache_store(map, regs[i].reg, regs[i].value);
			if (ret) {
				dev_err(map->dev, "Error in caching of register: %x ret: %d\n",
					regs[i].reg, ret);
				return ret;
			}
		}
		if (map->cache_only) {
			map->cache_dirty = true;
			return 0;
		}
	}
	// One bulk transfer can neither pause nor switch pages, so a single delay or windowed register
	// sends the whole sequence through the batching path.
	bool plain = true;
	for (size_t i = 0; i < num_regs && plain; i++)
		if (regs[i].delay_us || regmap_range_lookup(map, regs[i].reg))
			plain = false;
	if (plain)
		return multi_write_bulk(map, regs, num_regs);
	return multi_write_paged(map, regs, num_regs);
}

// Sleeps until the in-flight list is empty, then returns the stored error and clears it, so an
// error is reported once. Interrupts are off so that a completion on this CPU can't set an error
// between the read and the clear.
int regmap_async_done(regmap *map)
{
	if (!map->bus || !map->bus->async_write)
		return 0;
	wait_event(map->async_waitq, list_empty(&map->async_list));
	unsigned long flags = arch_local_irq_save();
	int ret = map->async_ret;
	map->async_ret = 0;
	arch_local_irq_restore(flags);
	return ret;
}

void regmap_async_complete_cb(regmap_async *async, int ret)
{
	regmap *map = async->map;
	unsigned long flags = arch_local_irq_save();
	list_move_tail(&async->list, &map->async_free);
	bool wake = list_empty(&map->async_list);
	// Success leaves an earlier error in place; a later error replaces it.
	if (ret)
		map->async_ret = ret;
	arch_local_irq_restore(flags);
	if (wake)
		wake_up(&map->async_waitq);
}

int regmap_read_register(regmap *map, u32 reg, u32 *val)
{
	// The mask test relies on a power-of-two stride: with stride 4, register 6 gives 6 & 3 = 2 and
	// is refused.
	if (reg & u32(map->reg_stride - 1))
		return -EINVAL;
	regmap_lock_map(map);
	int ret = __regmap_read(map, reg, val);
	regmap_unlock_map(map);
	return ret;
}

int regmap_write_register(regmap *map, u32 reg, u32 val)
{
	if (reg & u32(map->reg_stride - 1))
		return -EINVAL;
	regmap_lock_map(map);
	int ret = __regmap_write(map, reg, val);
	regmap_unlock_map(map);
	return ret;
}

int regmap_update_register_bits(regmap *map, u32 reg, u32 mask, u32 val, bool *change, bool force)
{
	if (reg & u32(map->reg_stride - 1))
		return -EINVAL;
	regmap_lock_map(map);
	int ret = __regmap_update_bits(map, reg, mask, val, change, force);
	regmap_unlock_map(map);
	return ret;
}

// Chooses between the cache and the bus. Spans not reported volatile on a cached map are read
// value by value through __regmap_read, so cached values are used; other spans go to the bus in
// chunks, unless cache-only mode or a missing read operation prevents it.
int regmap_read_raw(regmap *map, u32 reg, void *val, size_t val_len)
{
	size_t val_bytes = map->format.val_bytes;
	if (!val_bytes || !val_len || val_len % val_bytes || reg % u32(map->reg_stride))
		return -EINVAL;
	size_t count = val_len / val_bytes;
	regmap_lock_map(map);
	int ret = 0;
	bool vol = regmap_range_volatile(map, reg, count);
	if (vol && !map->cache_bypass && map->cache_only) {
		ret = -EBUSY;
	} else if (!vol && !map->cache_bypass && map->cache_type != REGCACHE_NONE) {
		for (size_t i = 0; i < count && !ret; i++) {
			u32 v;
			ret = __regmap_read(map, reg + u32(i) * map->reg_stride, &v);
			if (!ret)
				regmap_value_out(map, val, u32(i), v);
		}
	} else if (map->cache_type == REGCACHE_NONE && map->cache_only) {
		ret = -EBUSY;
	} else if (!map->read) {
		ret = -ENOTSUPP;
	} else {
		size_t chunk = raw_chunk(map, val_len, map->use_single_read, map->max_raw_read);
		u8 *out = static_cast<u8 *>(val);
		while (val_len && !ret) {
			size_t part = val_len < chunk ? val_len : chunk;
			ret = __regmap_raw_read(map, reg, out, part, false);
			reg += u32(part / val_bytes) * map->reg_stride;
			out += part;
			val_len -= part;
		}
	}
	regmap_unlock_map(map);
	return ret;
}

int regmap_write_raw(regmap *map, u32 reg, const void *val, size_t val_len)
{
	size_t val_bytes = map->format.val_bytes;
	if (!regmap_can_write_raw(map))
		return -EINVAL;
	if (!val_len || val_len % val_bytes || reg % u32(map->reg_stride))
		return -EINVAL;
	regmap_lock_map(map);
	int ret = __regmap_raw_write(map, reg, val, val_len, false);
	regmap_unlock_map(map);
	return ret;
}

int regmap_write_sequence(regmap *map, const regmap_reg_sequence *regs, int num_regs)
{
	if (num_regs <= 0)
		return -EINVAL;
	regmap_lock_map(map);
	int ret = __regmap_multi_reg_write(map, regs, size_t(num_regs));
	regmap_unlock_map(map);
	return ret;
}

// Appends the registers to the map's stored patch and writes the new ones to the device straight
// away. The new array is allocated before the old one is freed, so running out of memory leaves
// the stored patch intact.
int regmap_patch_register(regmap *map, const regmap_reg_sequence *regs, int num_regs)
{
	if (WARN_ONCE(num_regs <= 0, "invalid registers number (%d)\n", num_regs))
		return 0;
	size_t total = size_t(map->patch_regs) + size_t(num_regs);
	auto *p = static_cast<regmap_reg_sequence *>(
	    kcalloc(total, sizeof(regmap_reg_sequence), GFP_KERNEL));
	if (!p)
		return -ENOMEM;
	if (map->patch_regs)
		memcpy(p, map->patch, size_t(map->patch_regs) * sizeof(*p));
	memcpy(p + map->patch_regs, regs, size_t(num_regs) * sizeof(*p));
	kfree(map->patch);
	map->patch = p;
	map->patch_regs = int(total);

	regmap_lock_map(map);
	// The previous bypass setting is saved because it may already be on. Bypassing keeps the patch
	// values out of the cache and sends them to the device even in cache-only mode.
	bool bypass = map->cache_bypass;
	map->cache_bypass = true;
	map->async = true;
	int ret = __regmap_multi_reg_write(map, regs, size_t(num_regs));
	map->async = false;
	map->cache_bypass = bypass;
	regmap_unlock_map(map);
	// Waits for queued writes after the lock is released; an error from issuing the writes takes
	// precedence over one from their completion.
	int aret = regmap_async_done(map);
	return ret ? ret : aret;
}

} // extern "C"
