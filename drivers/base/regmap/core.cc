/*
 * Register maps: creation (locking, transport choice, formats, windows),
 * the access tests, bit fields and destruction.
 */
#include "internal.h"

#include <norva/bug.h>
#include <norva/device.h>
#include <norva/devres.h>
#include <norva/err.h>
#include <norva/errno.h>
#include <norva/kernel.h>
#include <norva/mm_helpers.h>
#include <norva/printk.h>
#include <norva/property.h>
#include <norva/slab.h>
#include <norva/string.h>

namespace
{

/* Locks. */
void lock_none(void *) {}
// The lock callbacks take and release in separate functions, which the static analysis cannot
// follow. arg is the map itself, as __regmap_init sets lock_arg.
void lock_mutex(void *arg) NO_THREAD_SAFETY_ANALYSIS
{
	mutex_lock(&static_cast<regmap *>(arg)->mutex);
}
void unlock_mutex(void *arg) NO_THREAD_SAFETY_ANALYSIS
{
	mutex_unlock(&static_cast<regmap *>(arg)->mutex);
}
void lock_spin(void *arg) NO_THREAD_SAFETY_ANALYSIS
{
	auto *map = static_cast<regmap *>(arg);
	// The flags go to a local first and into the map once the lock is held. Saving them straight
	// into the map would let a waiting processor overwrite the holder's flags.
	unsigned long flags;
	spin_lock_irqsave(&map->spin, flags);
	map->spinlock_flags = flags;
}
void unlock_spin(void *arg) NO_THREAD_SAFETY_ANALYSIS
{
	auto *map = static_cast<regmap *>(arg);
	spin_unlock_irqrestore(&map->spin, map->spinlock_flags);
}

/* Formats: big-endian words are written byte by byte so the host order never matters. */
void put_be(u8 *b, u32 v, unsigned bytes)
{
	// Highest byte first: 0x1234 in 2 bytes gives 0x12, 0x34. Bits above the width are dropped.
	for (unsigned i = 0; i < bytes; i++)
		b[i] = u8(v >> (8 * (bytes - 1 - i)));
}
void put_le(u8 *b, u32 v, unsigned bytes)
{
	for (unsigned i = 0; i < bytes; i++)
		b[i] = u8(v >> (8 * i));
}
u32 get_be(const u8 *b, unsigned bytes)
{
	u32 v = 0;
	for (unsigned i = 0; i < bytes; i++)
		v = (v << 8) | b[i];
	return v;
}
u32 get_le(const u8 *b, unsigned bytes)
{
	u32 v = 0;
	// Starts from the last byte, the highest one. The decrement inside the test lets an unsigned
	// index stop after 0.
	for (unsigned i = bytes; i-- > 0;)
		v = (v << 8) | b[i];
	return v;
}

// The formatters share one signature so addresses and values can use the same functions. shift
// makes room for low padding bits; the value writers here pass 0.
void fmt_8(void *buf, u32 val, u32 shift)
{
	*static_cast<u8 *>(buf) = u8(val << shift);
}
void fmt_16_be(void *buf, u32 val, u32 shift)
{
	put_be(static_cast<u8 *>(buf), val << shift, 2);
}
void fmt_16_le(void *buf, u32 val, u32 shift)
{
	put_le(static_cast<u8 *>(buf), val << shift, 2);
}
void fmt_24_be(void *buf, u32 val, u32 shift)
{
	put_be(static_cast<u8 *>(buf), val << shift, 3);
}
void fmt_32_be(void *buf, u32 val, u32 shift)
{
	put_be(static_cast<u8 *>(buf), val << shift, 4);
}
void fmt_32_le(void *buf, u32 val, u32 shift)
{
	put_le(static_cast<u8 *>(buf), val << shift, 4);
}

u32 parse_8(const void *buf)
{
	return *static_cast<const u8 *>(buf);
}
u32 parse_16_be(const void *buf)
{
	return get_be(static_cast<const u8 *>(buf), 2);
}
u32 parse_16_le(const void *buf)
{
	return get_le(static_cast<const u8 *>(buf), 2);
}
u32 parse_24_be(const void *buf)
{
	return get_be(static_cast<const u8 *>(buf), 3);
}
u32 parse_32_be(const void *buf)
{
	return get_be(static_cast<const u8 *>(buf), 4);
}
u32 parse_32_le(const void *buf)
{
	return get_le(static_cast<const u8 *>(buf), 4);
}

/* In place: a little-endian buffer value becomes a host-order word of the same width. */
void inplace_noop(void *) {}
void inplace_16_le(void *buf)
{
	// Parsed into a local and copied back, so buf may be unaligned.
	u16 v = u16(parse_16_le(buf));
	memcpy(buf, &v, 2);
}
void inplace_32_le(void *buf)
{
	u32 v = parse_32_le(buf);
	memcpy(buf, &v, 4);
}

/* Combined address and value words, register in the high bits. */
void fmt_2_6(regmap *map, u32 reg, u32 val)
{
	// Register 2 with value 0x15 gives (2 << 6) | 0x15 = 0x95. The value must fit its field in
	// these combined words, or it spills into the register bits.
	put_be(static_cast<u8 *>(map->work_buf), (reg << 6) | val, 1);
}
void fmt_4_12(regmap *map, u32 reg, u32 val)
{
	put_be(static_cast<u8 *>(map->work_buf), (reg << 12) | val, 2);
}
void fmt_7_9(regmap *map, u32 reg, u32 val)
{
	put_be(static_cast<u8 *>(map->work_buf), (reg << 9) | val, 2);
}
void fmt_7_17(regmap *map, u32 reg, u32 val)
{
	put_be(static_cast<u8 *>(map->work_buf), (reg << 17) | val, 3);
}
void fmt_10_14(regmap *map, u32 reg, u32 val)
{
	put_be(static_cast<u8 *>(map->work_buf), (reg << 14) | val, 3);
}
void fmt_12_20(regmap *map, u32 reg, u32 val)
{
	put_be(static_cast<u8 *>(map->work_buf), (reg << 20) | val, 4);
}

// setup_formats matches both widths exactly; a pair not listed uses separate address and value
// formatters.
struct combined_format {
	int reg_bits, val_bits;
	void (*fn)(regmap *map, u32 reg, u32 val);
};
constexpr combined_format combined_formats[] = {
    {2, 6, fmt_2_6},   {4, 12, fmt_4_12},   {7, 9, fmt_7_9},
    {7, 17, fmt_7_17}, {10, 14, fmt_10_14}, {12, 20, fmt_12_20},
};

/* Address and value formatters of one width and order; false when there is none. */
bool pick_format(int bits, u32 endian, void (**fmt)(void *, u32, u32), u32 (**parse)(const void *),
		 void (**inplace)(void *))
{
	if (endian == REGMAP_ENDIAN_NATIVE)
		endian = REGMAP_ENDIAN_BIG; /* the processor's own order */
	void (*f)(void *, u32, u32) = nullptr;
	u32 (*p)(const void *) = nullptr;
	void (*ip)(void *) = inplace_noop;
	switch (bits) {
	case 8:
		f = fmt_8, p = parse_8;
		break;
	case 16:
		if (endian == REGMAP_ENDIAN_LITTLE)
			f = fmt_16_le, p = parse_16_le, ip = inplace_16_le;
		else
			f = fmt_16_be, p = parse_16_be;
		break;
	case 24:
		// 24-bit words exist in big-endian order alone, and they get no in-place conversion
		// because there is no 3-byte host integer.
		if (endian != REGMAP_ENDIAN_BIG)
			return false;
		f = fmt_24_be, p = parse_24_be, ip = nullptr;
		break;
	case 32:
		if (endian == REGMAP_ENDIAN_LITTLE)
			f = fmt_32_le, p = parse_32_le, ip = inplace_32_le;
		else
			f = fmt_32_be, p = parse_32_be;
		break;
	default:
		return false;
	}
	*fmt = f;
	// The address formatter is picked with null for both of these, since addresses are not parsed
	// back.
	if (parse)
		*parse = p;
	if (inplace)
		*inplace = ip;
	return true;
}

/* Bus paths. */
int bus_reg_write_cb(void *context, u32 reg, u32 val)
{
	auto *map = static_cast<regmap *>(context);
	// Page selection comes first because it takes reg by address and may change it; the wire
	// address must be worked out from the result.
	regmap_window_node *range = regmap_range_lookup(map, reg);
	if (range)
		TRY(__regmap_select_page(map, &reg, range, 1));
	return map->bus->reg_write(map->bus_context, regmap_wire_address(map, reg), val);
}

int bus_reg_read_cb(void *context, u32 reg, u32 *val)
{
	auto *map = static_cast<regmap *>(context);
	regmap_window_node *range = regmap_range_lookup(map, reg);
	if (range)
		TRY(__regmap_select_page(map, &reg, range, 1));
	return map->bus->reg_read(map->bus_context, regmap_wire_address(map, reg), val);
}

int bus_formatted_write(void *context, u32 reg, u32 val)
{
	auto *map = static_cast<regmap *>(context);
	regmap_window_node *range = regmap_range_lookup(map, reg);
	if (range)
		TRY(__regmap_select_page(map, &reg, range, 1));
	map->format.format_write(map, regmap_wire_address(map, reg), val);
	return map->write(map->bus_context, map->work_buf, map->format.buf_size);
}

int bus_raw_value_write(void *context, u32 reg, u32 val)
{
	auto *map = static_cast<regmap *>(context);
	// The value is formatted where the transfer expects it, after the address and padding: 2
	// address bytes and 1 padding byte put it at offset 3 of work_buf.
	u8 *slot = static_cast<u8 *>(map->work_buf) + map->format.reg_bytes + map->format.pad_bytes;
	map->format.format_val(slot, val, 0);
	return __regmap_raw_write(map, reg, slot, map->format.val_bytes, false);
}

int bus_value_read(void *context, u32 reg, u32 *val)
{
	auto *map = static_cast<regmap *>(context);
	// Maps with a combined format have no value parser and so cannot read.
	if (!map->format.parse_val)
		return -EINVAL;
	u8 *slot = static_cast<u8 *>(map->work_buf) + map->format.reg_bytes + map->format.pad_bytes;
	TRY(__regmap_raw_read(map, reg, slot, map->format.val_bytes, false));
	*val = map->format.parse_val(slot);
	return 0;
}

// Does nothing because the record holds just a pointer, not the map. Its address is the key by
// which devres_find and devres_release pick out these records.
void dev_get_regmap_release(device *, void *) {}

// A null name accepts whichever map record is tried; a map without a name does not match a named
// request.
int dev_get_regmap_match(device *, void *res, void *data)
{
	regmap *map = *static_cast<regmap **>(res);
	const char *name = static_cast<const char *>(data);
	if (!name)
		return 1;
	return map->name && !strcmp(map->name, name);
}

// Matches by pointer, so destroying one map leaves the records of the device's other maps in
// place.
int dev_get_regmap_exact(device *, void *res, void *data)
{
	return *static_cast<regmap **>(res) == data;
}

void free_ranges(regmap *map)
{
	rbtree_node *n;
	while ((n = map->range_tree.node)) {
		rb_erase(n, &map->range_tree);
		kfree(record_of(n, regmap_window_node, node));
	}
	kfree(map->selector_work_buf);
	map->selector_work_buf = nullptr;
}

// Returns false for a range overlapping one in the tree, and the node then still belongs to the
// caller. Disjoint ranges let regmap_range_lookup stop at the first match.
bool range_insert(regmap *map, regmap_window_node *data)
{
	rbtree_node **link = &map->range_tree.node, *parent = nullptr;
	while (*link) {
		auto *this_ = record_of(*link, regmap_window_node, node);
		parent = *link;
		if (data->range_max < this_->range_min)
			link = &(*link)->left;
		else if (data->range_min > this_->range_max)
			link = &(*link)->right;
		else
			return false;
	}
	rb_link_node(&data->node, parent, link);
	rb_insert_color(&data->node, &map->range_tree);
	return true;
}

// On an error, ranges already inserted stay in the tree; __regmap_init frees them through
// free_ranges.
int add_ranges(regmap *map, const regmap_settings *s)
{
	for (u32 i = 0; i < s->num_ranges; i++) {
		const regmap_window_settings *r = &s->ranges[i];
		if (r->range_max < r->range_min) {
			dev_err(map->dev, "Invalid range %d: %u < %u\n", i, r->range_max,
				r->range_min);
			return -EINVAL;
		}
		// Uses the highest register from the settings. One derived from raw defaults comes later,
		// in regcache_setup, so a map with ranges must state it.
		if (r->range_max > map->max_register) {
			dev_err(map->dev, "Invalid range %d: %u > %u\n", i, r->range_max,
				map->max_register);
			return -EINVAL;
		}
		if (r->selector_reg > map->max_register) {
			dev_err(map->dev, "Invalid range %d: selector out of map\n", i);
			return -EINVAL;
		}
		if (r->window_len == 0) {
			dev_err(map->dev, "Invalid range %d: window_len 0\n", i);
			return -EINVAL;
		}
		// No other range's selector or window may lie inside this range, or reaching it would
		// itself need a page switch. A range's own selector is not tested.
		for (u32 j = 0; j < s->num_ranges; j++) {
			if (j == i)
				continue;
			const regmap_window_settings *o = &s->ranges[j];
			u32 sel = o->selector_reg;
			if (sel >= r->range_min && sel <= r->range_max) {
				dev_err(map->dev, "Range %d: selector for %d in window\n", i, j);
				return -EINVAL;
			}
			// The end is inclusive: start 0x80 with length 0x80 ends at 0xff.
			u32 win_min = o->window_start,
			    win_max = o->window_start + o->window_len - 1;
			if (!(win_max < r->range_min || win_min > r->range_max)) {
				dev_err(map->dev, "Range %d: window for %d in window\n", i, j);
				return -EINVAL;
			}
		}
		auto *node = static_cast<regmap_window_node *>(
		    kzalloc(sizeof(regmap_window_node), GFP_KERNEL));
		if (!node)
			return -ENOMEM;
		node->map = map;
		node->name = r->name;
		node->range_min = r->range_min;
		node->range_max = r->range_max;
		node->selector_reg = r->selector_reg;
		node->selector_mask = r->selector_mask;
		node->selector_shift = r->selector_shift;
		node->window_start = r->window_start;
		node->window_len = r->window_len;
		if (!range_insert(map, node)) {
			dev_err(map->dev, "Failed to add range %d\n", i);
			kfree(node);
			return -EINVAL;
		}
		// One buffer, made with the first range, serves all ranges of the map.
		if (!map->selector_work_buf) {
			map->selector_work_buf = kzalloc(map->format.buf_size, GFP_KERNEL);
			if (!map->selector_work_buf)
				return -ENOMEM;
		}
	}
	return 0;
}

// The order of precedence is the settings, then the device's properties, then the bus default,
// then big-endian.
u32 value_endian(device *dev, const regmap_bus_callbacks *bus, const regmap_settings *s)
{
	if (s->val_format_endian != REGMAP_ENDIAN_DEFAULT)
		return s->val_format_endian;
	if (dev) {
		if (device_property_read_boolean(dev, "big-endian"))
			return REGMAP_ENDIAN_BIG;
		if (device_property_read_boolean(dev, "little-endian"))
			return REGMAP_ENDIAN_LITTLE;
		if (device_property_read_boolean(dev, "native-endian"))
			return REGMAP_ENDIAN_NATIVE;
	}
	if (bus && bus->val_format_endian_default != REGMAP_ENDIAN_DEFAULT)
		return bus->val_format_endian_default;
	return REGMAP_ENDIAN_BIG;
}

/* Picks the formats of a raw-transfer map (creation step 8). */
int setup_formats(regmap *map, const regmap_settings *s, u32 reg_endian, u32 val_endian)
{
	// Padding that does not fill a byte is counted with the address: 12 address bits and 4 padding
	// bits use the 16-bit formatter, with map->reg_shift at 4.
	int reg_bits = s->reg_bits + s->pad_bits % 8;
	for (const combined_format &c : combined_formats) {
		if (c.reg_bits == reg_bits && c.val_bits == s->val_bits) {
			if (reg_endian != REGMAP_ENDIAN_BIG || val_endian != REGMAP_ENDIAN_BIG)
				return -EINVAL;
			// A set format_write also marks the map as write-only: regmap_reg_readable then
			// answers false for every register.
			map->format.format_write = c.fn;
			map->use_single_write = true;
			break;
		}
	}
	if (!map->format.format_write) {
		if (!pick_format(reg_bits, reg_endian, &map->format.format_reg, nullptr, nullptr))
			return -EINVAL;
		if (!pick_format(s->val_bits, val_endian, &map->format.format_val,
				 &map->format.parse_val, &map->format.parse_inplace))
			return -EINVAL;
	}
	map->work_buf = kzalloc(map->format.buf_size, GFP_KERNEL);
	if (!map->work_buf)
		return -ENOMEM;
	if (map->format.format_write) {
		map->defer_caching = false;
		map->reg_write = bus_formatted_write;
	} else {
		map->defer_caching = true;
		map->reg_write = bus_raw_value_write;
	}
	return 0;
}

// Shared by failed creation and destruction, so a bus with free_on_exit is freed in both cases.
// Fields not yet filled in are null from kzalloc.
void free_map(regmap *map, const regmap_bus_callbacks *bus)
{
	kfree(map->work_buf);
	kfree_const(map->name);
	kfree(map);
	if (bus && bus->free_on_exit)
		kfree(bus);
}

} // namespace

regmap_window_node *regmap_range_lookup(regmap *map, u32 reg)
{
	rbtree_node *n = map->range_tree.node;
	while (n) {
		auto *r = record_of(n, regmap_window_node, node);
		if (reg < r->range_min)
			n = n->left;
		else if (reg > r->range_max)
			n = n->right;
		else
			return r;
	}
	return nullptr;
}

// The bus callbacks above expect the map as their context and find the bus context through it.
// Callbacks taken directly from the settings get bus_context instead.
void *regmap_io_context(regmap *map)
{
	return (map->bus || map->read) ? static_cast<void *>(map) : map->bus_context;
}

extern "C" {

// The base is added before the shift. With base 0x100, register 0x10 becomes 0x110; a shift of 2
// gives 0x44, and a shift of -1 gives 0x220.
u32 regmap_wire_address(regmap *map, u32 reg)
{
	reg += map->reg_base;
	if (map->format.reg_shift > 0)
		return reg >> map->format.reg_shift;
	return reg << -map->format.reg_shift;
}

void regmap_lock_map(regmap *map)
{
	map->lock(map->lock_arg);
}

void regmap_unlock_map(regmap *map)
{
	map->unlock(map->lock_arg);
}

// Forbidden ranges win over allowed ones. With no allowed ranges listed, whatever is not forbidden
// passes. Both ends of a range are inclusive.
bool regmap_access_allowed(const regmap_access_ranges *table, u32 reg)
{
	for (u32 i = 0; i < table->n_no_ranges; i++)
		if (reg >= table->no_ranges[i].first && reg <= table->no_ranges[i].last)
			return false;
	if (!table->n_yes_ranges)
		return true;
	for (u32 i = 0; i < table->n_yes_ranges; i++)
		if (reg >= table->yes_ranges[i].first && reg <= table->yes_ranges[i].last)
			return true;
	return false;
}

// The first rule present decides: the highest register, then the callback, then the table. With
// none of them, writing is allowed.
bool regmap_reg_writable(regmap *map, u32 reg)
{
	if (map->max_register_is_set && reg > map->max_register)
		return false;
	if (map->writeable_reg)
		return map->writeable_reg(map->dev, reg);
	if (map->wr_table)
		return regmap_access_allowed(map->wr_table, reg);
	return true;
}

bool regmap_reg_readable(regmap *map, u32 reg)
{
	if (!map->reg_read)
		return false;
	if (map->max_register_is_set && reg > map->max_register)
		return false;
	if (map->format.format_write)
		return false;
	if (map->readable_reg)
		return map->readable_reg(map->dev, reg);
	if (map->rd_table)
		return regmap_access_allowed(map->rd_table, reg);
	return true;
}

// An unreadable register is not volatile, so values written to it can still be cached.
// Combined-format maps skip that test, as none of their registers is readable. Without a callback
// or table, registers are volatile exactly when the map has no cache backend.
bool regmap_reg_volatile(regmap *map, u32 reg)
{
	if (!map->format.format_write && !regmap_reg_readable(map, reg))
		return false;
	if (map->volatile_reg)
		return map->volatile_reg(map->dev, reg);
	if (map->volatile_table)
		return regmap_access_allowed(map->volatile_table, reg);
	return map->cache_ops == nullptr;
}

bool regmap_reg_noinc_writable(regmap *map, u32 reg)
{
	if (map->writeable_noinc_reg)
		return map->writeable_noinc_reg(map->dev, reg);
	if (map->wr_noinc_table)
		return regmap_access_allowed(map->wr_noinc_table, reg);
	return true;
}

bool regmap_range_volatile(regmap *map, u32 reg, size_t num)
{
	for (size_t i = 0; i < num; i++)
		if (regmap_reg_volatile(map, reg + u32(i) * map->reg_stride))
			return true;
	return false;
}

// Combined-format maps fail this because setup_formats leaves both separate formatters null.
bool regmap_can_write_raw(regmap *map)
{
	return map->write && map->format.format_val && map->format.format_reg;
}

// The order of steps matters: formats before cache set-up, which reads registers and encodes
// values, and the device record last, so dev_get_regmap cannot find a half-built map. Failure
// gives an error pointer, not null.
regmap *__regmap_init(device *dev, const regmap_bus_callbacks *bus, void *bus_context,
		      const regmap_settings *s, const void *lock_key, const char *lock_name)
{
	int ret;
	if (!s)
		return error_ptr<regmap>(-EINVAL);
	auto *map = static_cast<regmap *>(kzalloc(sizeof(regmap), GFP_KERNEL));
	if (!map) {
		if (bus && bus->free_on_exit)
			kfree(bus);
		return error_ptr<regmap>(-ENOMEM);
	}
	if (s->name) {
		map->name = kstrdup_const(s->name, GFP_KERNEL);
		if (!map->name) {
			ret = -ENOMEM;
			goto err_map;
		}
	}

	/* Locking. */
	{
		// The first matching case wins: locking disabled, then the caller's own pair, then the
		// hardware lock, then a spinlock for fast I/O, then a mutex.
		bool fast = (bus && bus->fast_io) || s->fast_io;
		if (s->disable_locking) {
			map->lock = map->unlock = lock_none;
			map->can_sleep = s->can_sleep;
		} else if (s->lock && s->unlock) {
			map->lock = s->lock;
			map->unlock = s->unlock;
			map->lock_arg = s->lock_arg;
			map->can_sleep = s->can_sleep;
		} else if (s->use_hwlock) {
			/* No hardware lock provider exists: the map records the failure. */
			map->hwlock = -ENODEV;
			map->lock = map->unlock = lock_none;
		} else if (fast) {
			spin_lock_init(&map->spin);
			map->lock = lock_spin;
			map->unlock = unlock_spin;
			map->lock_arg = map;
		} else {
			mutex_init_generic(&map->mutex);
			map->lock = lock_mutex;
			map->unlock = unlock_mutex;
			map->lock_arg = map;
			map->can_sleep = true;
		}
		// The cache backends allocate with the map lock held, and under a spinlock an allocation
		// must not sleep.
		map->alloc_flags = fast ? GFP_ATOMIC : GFP_KERNEL;
		map->lock_key = lock_key;
		map->lock_name = lock_name;
	}

	map->reg_base = s->reg_base;
	map->format.reg_shift = s8(s->reg_shift);
	map->format.pad_bytes = size_t(s->pad_bits / 8);
	map->format.reg_bytes = size_t(DIV_ROUND_UP(s->reg_bits, 8));
	map->format.val_bytes = size_t(DIV_ROUND_UP(s->val_bits, 8));
	// Rounded up from the sum of the bits, not of the bytes: 7 address and 9 value bits need 2
	// bytes, although reg_bytes is 1 and val_bytes is 2.
	map->format.buf_size = size_t(DIV_ROUND_UP(s->reg_bits + s->pad_bits + s->val_bits, 8));
	map->reg_shift = s->pad_bits % 8;
	map->reg_stride = s->reg_stride ? s->reg_stride : 1;
	// Stride 4 gives order 2; stride 3 gives -1, which the flat caches refuse because they index
	// by shifting.
	map->reg_stride_order =
	    is_power_of_2(u32(map->reg_stride)) ? int(__builtin_ctz(u32(map->reg_stride))) : -1;

	map->use_single_read = s->use_single_read || !(s->read || (bus && bus->read));
	map->use_single_write = s->use_single_write || !(s->write || (bus && bus->write));
	map->can_multi_write = s->can_multi_write && (s->write || (bus && bus->write));
	if (bus) {
		map->max_raw_read = bus->max_raw_read;
		map->max_raw_write = bus->max_raw_write;
	} else if (s->max_raw_read && s->max_raw_write) {
		map->max_raw_read = s->max_raw_read;
		map->max_raw_write = s->max_raw_write;
	}

	map->dev = dev;
	map->bus = bus;
	map->bus_context = bus_context;
	map->max_register = s->max_register;
	// A highest register of 0 looks the same as an unset one, so the settings carry a separate
	// flag for it.
	map->max_register_is_set = s->max_register || s->max_register_is_0;
	map->writeable_reg = s->writeable_reg;
	map->readable_reg = s->readable_reg;
	map->volatile_reg = s->volatile_reg;
	map->precious_reg = s->precious_reg;
	map->writeable_noinc_reg = s->writeable_noinc_reg;
	map->readable_noinc_reg = s->readable_noinc_reg;
	map->wr_table = s->wr_table;
	map->rd_table = s->rd_table;
	map->volatile_table = s->volatile_table;
	map->precious_table = s->precious_table;
	map->wr_noinc_table = s->wr_noinc_table;
	map->rd_noinc_table = s->rd_noinc_table;
	map->reg_default_cb = s->reg_default_cb;
	init_waitqueue_head(&map->async_waitq);
	INIT_LIST_HEAD(&map->async_list);
	INIT_LIST_HEAD(&map->async_free);
	map->read_flag_mask = s->read_flag_mask;
	map->write_flag_mask = s->write_flag_mask;
	// The bus's read flag applies when the settings give neither mask and do not ask for zero
	// masks.
	if (!map->read_flag_mask && !map->write_flag_mask && !s->zero_flag_mask && bus)
		map->read_flag_mask = bus->read_flag_mask;

	/* The transport. */
	{
		u32 reg_endian = s->reg_format_endian;
		if (reg_endian == REGMAP_ENDIAN_DEFAULT && bus)
			reg_endian = bus->reg_format_endian_default;
		if (reg_endian == REGMAP_ENDIAN_DEFAULT)
			reg_endian = REGMAP_ENDIAN_BIG;
		u32 val_endian = value_endian(dev, bus, s);

		// Raw callbacks in the settings take precedence over the bus. They are used as a pair; one
		// of them alone does not select this case.
		if (s->read && s->write) {
			map->reg_read = bus_value_read;
			map->read = s->read;
			map->write = s->write;
			ret = setup_formats(map, s, REGMAP_ENDIAN_NATIVE, REGMAP_ENDIAN_NATIVE);
			if (ret)
				goto err_name;
		} else if (!bus) {
			map->reg_read = s->reg_read;
			map->reg_write = s->reg_write;
			map->reg_update_bits = s->reg_update_bits;
			map->defer_caching = false;
		} else if (!bus->read || !bus->write) {
			/* A bus without one of the callbacks has neither the reads nor the writes.
			 */
			map->reg_read = bus->reg_read ? bus_reg_read_cb : nullptr;
			// Installed just when the bus has the callback, so a null map->reg_write keeps meaning
			// that there is no single-register write.
			map->reg_write = bus->reg_write ? bus_reg_write_cb : nullptr;
			map->reg_update_bits = bus->reg_update_bits;
			map->defer_caching = false;
		} else {
			map->reg_read = bus_value_read;
			map->read = bus->read;
			map->write = bus->write;
			map->reg_update_bits = bus->reg_update_bits;
			ret = setup_formats(map, s, reg_endian, val_endian);
			if (ret)
				goto err_name;
		}
	}

	ret = add_ranges(map, s);
	if (ret)
		goto err_range;

	ret = regcache_setup(map, s);
	if (ret)
		goto err_range;

	if (dev) {
		auto **slot = static_cast<regmap **>(
		    __devres_alloc_node(dev_get_regmap_release, sizeof(regmap *), GFP_KERNEL, -1,
					"dev_get_regmap_release"));
		if (!slot) {
			ret = -ENOMEM;
			// The cache is already set up here, while the err_range path frees just the ranges and
			// the map.
			regcache_teardown(map);
			goto err_range;
		}
		*slot = map;
		devres_add(dev, slot);
	}
	return map;

err_range:
	free_ranges(map);
err_name:
err_map:
	free_map(map, bus);
	return error_ptr<regmap>(ret);
}

void regmap_destroy(regmap *map)
{
	// The device record goes first, so dev_get_regmap no longer returns a map that is being taken
	// apart.
	if (map->dev)
		(void)devres_release(map->dev, dev_get_regmap_release, dev_get_regmap_exact, map);
	regcache_teardown(map);
	free_ranges(map);
	if (map->bus && map->bus->free_context)
		map->bus->free_context(map->bus_context);
	while (!list_empty(&map->async_free)) {
		auto *async = list_first_entry(&map->async_free, regmap_async, list);
		list_del(&async->list);
		kfree(async->work_buf);
		kfree(async);
	}
	kfree(map->patch);
	// map->bus is read as an argument before free_map frees the map, and the bus is freed after it
	// if it asks for that.
	free_map(map, map->bus);
}

// The map is returned without a reference, so the pointer is valid until regmap_destroy.
regmap *dev_get_regmap(device *dev, const char *name)
{
	auto **slot = static_cast<regmap **>(
	    devres_find(dev, dev_get_regmap_release, dev_get_regmap_match, (void *)name));
	return slot ? *slot : nullptr;
}

static void devm_regmap_release(void *map)
{
	regmap_destroy(static_cast<regmap *>(map));
}

regmap *devm_regmap_create(device *dev, const regmap_bus_callbacks *bus, void *bus_context,
			   const regmap_settings *settings, const void *lock_key,
			   const char *lock_name)
{
	regmap *map = __regmap_init(dev, bus, bus_context, settings, lock_key, lock_name);
	if (is_error_ptr(map))
		return map;
	int ret = __devm_add_action(dev, devm_regmap_release, map, "devm_regmap_release");
	// If the clean-up action cannot be registered, nothing would free the map later, so it is
	// destroyed at once.
	if (ret) {
		regmap_destroy(map);
		return error_ptr<regmap>(ret);
	}
	return map;
}

void regmap_bitfield_setup(regmap_bitfield *field, regmap *map, const regmap_bitfield_desc *desc)
{
	field->map = map;
	field->reg = desc->reg;
	field->shift = desc->lsb;
	// Bits lsb to msb inclusive: lsb 4 and msb 7 give 0xff & 0xfffffff0 = 0xf0. A msb of 31 is
	// handled apart, because 1u << 32 is undefined.
	field->mask =
	    desc->msb >= 31 ? ~0u << desc->lsb : ((1u << (desc->msb + 1)) - 1) & (~0u << desc->lsb);
	// A reversed pair gives an empty mask, which triggers the warning below; the field is still
	// filled in.
	if (desc->msb < desc->lsb)
		field->mask = 0;
	WARN_ONCE(!field->mask, "invalid empty mask defined\n");
	field->id_size = desc->id_size;
	field->id_offset = desc->id_offset;
}

} // extern "C"
