/*
 * Register maps: uniform access to a device's registers behind a transport
 * (a bus moving formatted bytes, a bus with per-register callbacks, or the
 * driver's own callbacks), with access tests, paged windows, a lock chosen
 * at creation and a register cache.
 */
#pragma once

#include <norva/compiler.h>
#include <norva/gfp.h>
#include <norva/list.h>
#include <norva/mutex.h>
#include <norva/rbtree.h>
#include <norva/spinlock.h>
#include <norva/types.h>
#include <norva/wait.h>

/* Declares the register access layer: a driver fills a regmap_settings, hands it with a transport
   and its context to a creation call, and then works through the returned regmap. The calls with a
   leading double underscore expect the caller to hold the map's lock already, whereas the plain
   calls are the entry points for everyone else. An access passes from the map's formatters to
   either a bus record or the driver's own callbacks, and a cache back-end chosen by type can hold
   values beside the device. The lock, work buffers, asynchronous lists and cache state all live in
   the regmap. */
struct device;
struct regmap;

/* Cache types. */
constexpr u32 REGCACHE_NONE = 0;
constexpr u32 REGCACHE_RBTREE = 1;
constexpr u32 REGCACHE_FLAT = 2;
constexpr u32 REGCACHE_MAPLE = 3;
constexpr u32 REGCACHE_FLAT_SPARSE = 4;

/* Byte orders of addresses and values. */
constexpr u32 REGMAP_ENDIAN_DEFAULT = 0;
constexpr u32 REGMAP_ENDIAN_BIG = 1;
constexpr u32 REGMAP_ENDIAN_LITTLE = 2;
/* Follows the processor: 0x1234 leaves as bytes 34 12 on a little-endian machine and as 12 34 on a
   big-endian one. */
constexpr u32 REGMAP_ENDIAN_NATIVE = 3;

/* An inclusive span of registers. */
struct regmap_reg_range {
	u32 first;
	u32 last;
};

/* Both arrays are borrowed pointers with their own counts, so they must live as long as the table
   is in use. An empty list is expressed by a count of zero, since an inclusive span with first
   equal to last already holds one register. */
struct regmap_access_ranges {
	const regmap_reg_range *yes_ranges;
	u32 n_yes_ranges;
	const regmap_reg_range *no_ranges;
	u32 n_no_ranges;
};

/* A paged window: registers [range_min, range_max] seen through a window. */
struct regmap_window_settings {
	const char *name;
	u32 range_min;
	u32 range_max;
	u32 selector_reg;
	u32 selector_mask;
	u32 selector_shift;
	u32 window_start;
	/* Together with the range this gives the number of pages: registers 0x100 to 0x1ff are 256
	   registers, so a window of 0x40 needs four pages. */
	u32 window_len;
};

/* Carries the same fields as regmap_window_settings, plus a link back to the map and the tree node
   that places it in a map's range_tree. The node is embedded, so it must be taken out of the tree
   before this memory is freed. */
struct regmap_window_node {
	const char *name;
	u32 range_min;
	u32 range_max;
	u32 selector_reg;
	u32 selector_mask;
	u32 selector_shift;
	u32 window_start;
	u32 window_len;
	regmap *map;
	rbtree_node node;
};

/* A register default. */
struct regcache_default_value {
	u32 reg;
	u32 value;
};

/* One step of a multi-register write or a patch. */
struct regmap_reg_sequence {
	u32 reg;
	u32 value;
	u32 delay_us;
};

typedef bool (*regmap_access_test)(device *dev, u32 reg);
typedef void (*regmap_lock_fn)(void *arg);
typedef void (*regmap_unlock_fn)(void *arg);

/* A zero-filled record already means something: cache_type 0 is REGCACHE_NONE and both byte orders
   are REGMAP_ENDIAN_DEFAULT, so a driver sets only what differs. */
struct regmap_settings {
	const char *name;
	int reg_bits;
	int reg_stride;
	int reg_shift;
	u32 reg_base;
	int pad_bits;
	int val_bits;
	regmap_access_test writeable_reg;
	regmap_access_test readable_reg;
	regmap_access_test volatile_reg;
	regmap_access_test precious_reg;
	regmap_access_test writeable_noinc_reg;
	regmap_access_test readable_noinc_reg;
	int (*reg_read)(void *context, u32 reg, u32 *val);
	int (*reg_write)(void *context, u32 reg, u32 val);
	int (*reg_update_bits)(void *context, u32 reg, u32 mask, u32 val);
	int (*read)(void *context, const void *reg_buf, size_t reg_size, void *val_buf,
		    size_t val_size);
	int (*write)(void *context, const void *data, size_t count);
	u32 max_raw_read;
	u32 max_raw_write;
	u8 can_sleep;
	u8 fast_io;
	u8 io_port;
	u8 disable_locking;
	regmap_lock_fn lock;
	regmap_unlock_fn unlock;
	void *lock_arg;
	u32 max_register;
	/* A max_register of 0 is ambiguous: it may be left unset or may mean that register 0 is the
	   last one. This flag tells the two apart, and the map keeps the answer in
	   max_register_is_set. */
	u8 max_register_is_0;
	const regmap_access_ranges *wr_table;
	const regmap_access_ranges *rd_table;
	const regmap_access_ranges *volatile_table;
	const regmap_access_ranges *precious_table;
	const regmap_access_ranges *wr_noinc_table;
	const regmap_access_ranges *rd_noinc_table;
	const regcache_default_value *reg_defaults;
	u32 num_reg_defaults;
	int (*reg_default_cb)(device *dev, u32 reg, u32 *val);
	u32 cache_type;
	const void *reg_defaults_raw;
	u32 num_reg_defaults_raw;
	u32 read_flag_mask;
	u32 write_flag_mask;
	u8 zero_flag_mask;
	u8 use_single_read;
	u8 use_single_write;
	u8 use_relaxed_mmio;
	u8 can_multi_write;
	u8 use_hwlock;
	u8 use_raw_spinlock;
	u32 hwlock_id;
	u32 hwlock_mode;
	u32 reg_format_endian;
	u32 val_format_endian;
	const regmap_window_settings *ranges;
	u32 num_ranges;
};

struct regmap_async;

/* A transport. */
struct regmap_bus_callbacks {
	u8 fast_io;
	u8 free_on_exit;
	int (*write)(void *context, const void *data, size_t count);
	/* Takes address and value in separate buffers, so that the caller need not join them in one
	   block as write requires. */
	int (*gather_write)(void *context, const void *reg, size_t reg_len, const void *val,
			    size_t val_len);
	int (*async_write)(void *context, const void *reg, size_t reg_len, const void *val,
			   size_t val_len, regmap_async *async);
	int (*reg_write)(void *context, u32 reg, u32 val);
	int (*reg_noinc_write)(void *context, u32 reg, const void *val, size_t count);
	int (*reg_update_bits)(void *context, u32 reg, u32 mask, u32 val);
	int (*read)(void *context, const void *reg_buf, size_t reg_size, void *val_buf,
		    size_t val_size);
	int (*reg_read)(void *context, u32 reg, u32 *val);
	int (*reg_noinc_read)(void *context, u32 reg, void *val, size_t count);
	void (*free_context)(void *context);
	/* The bus allocates the record because regmap_async is embedded in a larger structure whose
	   size only the bus knows. */
	regmap_async *(*async_alloc)(void);
	u8 read_flag_mask;
	u32 reg_format_endian_default;
	u32 val_format_endian_default;
	u32 max_raw_read;
	u32 max_raw_write;
};

/* An asynchronous write in flight; a bus that writes asynchronously embeds it. */
struct regmap_async {
	list_head list;
	/* The completion callback receives only the record and a result, so this is how it finds the
	   map. */
	regmap *map;
	void *work_buf;
};

/* A bit field of one register. */
struct regmap_bitfield_desc {
	u32 reg;
	u32 lsb;
	/* With lsb 4 and msb 6 the field is three bits wide, its mask in place is 0x70, and a field
	   value is shifted by 4. */
	u32 msb;
	u32 id_size;
	u32 id_offset;
};

/* Holds a bare pointer to its map, so a field must not be used after that map is destroyed. */
struct regmap_bitfield {
	regmap *map;
	u32 mask;
	u32 shift;
	u32 reg;
	u32 id_size;
	u32 id_offset;
};

struct regmap_format {
	size_t buf_size;
	size_t reg_bytes;
	size_t pad_bytes;
	size_t val_bytes;
	/* Distinct from regmap::reg_shift, which is derived from the pad bits and handed to the
	   address formatter. */
	s8 reg_shift;
	/* Gets no buffer argument, so its output has to go to memory reached through the map. Callers
	   must therefore hold the map's lock until the bytes are sent. */
	void (*format_write)(regmap *map, u32 reg, u32 val);
	void (*format_reg)(void *buf, u32 val, u32 shift);
	void (*format_val)(void *buf, u32 val, u32 shift);
	u32 (*parse_val)(const void *buf);
	void (*parse_inplace)(void *buf);
};

struct regcache_backend;

struct regmap {
	/* The mutex and the spinlock share storage, so only the one chosen at creation may be touched;
	   using the other would corrupt it. */
	union {
		mutex mutex;
		struct {
			spinlock spin;
			/* The unlock callback receives just one pointer, so the saved interrupt state has to
			   wait here between lock and unlock. */
			unsigned long spinlock_flags;
		};
	};
	const void *lock_key;
	const char *lock_name;
	regmap_lock_fn lock;
	regmap_unlock_fn unlock;
	void *lock_arg;
	/* Must suit the chosen lock: an allocation made under a spinlock may not sleep. */
	gfp_mask alloc_flags;
	/* Added before the address is shifted, so it counts in register units: with a base of 0x100,
	   register 4 enters the shift as 0x104. */
	u32 reg_base;
	device *dev;
	void *work_buf;
	regmap_format format;
	const regmap_bus_callbacks *bus;
	void *bus_context;
	const char *name;

	waitqueue_head async_waitq;
	list_head async_list;
	list_head async_free;
	/* An asynchronous write can fail after the call that started it has returned, so the error
	   needs a place in the map. */
	int async_ret;
	u8 async;

	u32 max_register;
	u8 max_register_is_set;
	regmap_access_test writeable_reg;
	regmap_access_test readable_reg;
	regmap_access_test volatile_reg;
	regmap_access_test precious_reg;
	regmap_access_test writeable_noinc_reg;
	regmap_access_test readable_noinc_reg;
	const regmap_access_ranges *wr_table;
	const regmap_access_ranges *rd_table;
	const regmap_access_ranges *volatile_table;
	const regmap_access_ranges *precious_table;
	const regmap_access_ranges *wr_noinc_table;
	const regmap_access_ranges *rd_noinc_table;

	int (*reg_read)(void *context, u32 reg, u32 *val);
	int (*reg_write)(void *context, u32 reg, u32 val);
	int (*reg_update_bits)(void *context, u32 reg, u32 mask, u32 val);
	int (*read)(void *context, const void *reg_buf, size_t reg_size, void *val_buf,
		    size_t val_size);
	int (*write)(void *context, const void *data, size_t count);
	int (*reg_default_cb)(device *dev, u32 reg, u32 *val);

	u32 read_flag_mask;
	u32 write_flag_mask;
	int reg_shift; /* pad bits modulo 8, for the address formatter */
	int reg_stride;
	int reg_stride_order;
	u8 defer_caching;
	u8 force_write_field;

	/* The cache. */
	const regcache_backend *cache_ops;
	u32 cache_type;
	u32 cache_size_raw;
	u32 cache_word_size;
	u32 num_reg_defaults;
	u32 num_reg_defaults_raw;
	u8 cache_only;
	u8 cache_bypass;
	u8 cache_free;
	regcache_default_value *reg_defaults;
	const void *reg_defaults_raw;
	void *cache;
	u8 cache_dirty;

	regmap_reg_sequence *patch;
	int patch_regs;

	u8 can_sleep;
	u8 use_single_read;
	u8 use_single_write;
	u8 can_multi_write;
	u32 max_raw_read;
	u32 max_raw_write;

	rbtree_root range_tree;
	/* Kept apart from work_buf because selecting a page is itself a register write, which can fall
	   in the middle of another access and would overwrite its bytes. */
	void *selector_work_buf;
	long hwlock;
};

/* A cache back-end. */
struct regcache_backend {
	const char *name;
	u32 type;
	int (*init)(regmap *map);
	int (*exit)(regmap *map);
	int (*populate)(regmap *map);
	int (*read)(regmap *map, u32 reg, u32 *value);
	int (*write)(regmap *map, u32 reg, u32 value);
	int (*sync)(regmap *map, u32 min, u32 max);
	int (*drop)(regmap *map, u32 min, u32 max);
};

extern "C" {
regmap *__regmap_init(device *dev, const regmap_bus_callbacks *bus, void *bus_context,
		      const regmap_settings *settings, const void *lock_key, const char *lock_name);
/* The map's lifetime is tied to the device, so it must not also be passed to regmap_destroy, which
   would release it twice. */
regmap *devm_regmap_create(device *dev, const regmap_bus_callbacks *bus, void *bus_context,
			   const regmap_settings *settings, const void *lock_key,
			   const char *lock_name);
void regmap_destroy(regmap *map);
/* The map a device's creation attached under its name (null: the only or first one). */
regmap *dev_get_regmap(device *dev, const char *name);

[[nodiscard]] int regmap_read_register(regmap *map, u32 reg, u32 *val);
[[nodiscard]] int regmap_write_register(regmap *map, u32 reg, u32 val);
/* Only the bits in mask change: a register holding 0xa5, with mask 0x0f and val 0x03, becomes
   0xa3. If it held 0xa3 already, nothing needs writing unless force is set. */
[[nodiscard]] int regmap_update_register_bits(regmap *map, u32 reg, u32 mask, u32 val, bool *change,
					      bool force);
[[nodiscard]] int regmap_read_raw(regmap *map, u32 reg, void *val, size_t val_len);
/* The length is in bytes, not registers: with 16-bit values, 8 bytes cover four registers. */
[[nodiscard]] int regmap_write_raw(regmap *map, u32 reg, const void *val, size_t val_len);
[[nodiscard]] int regmap_write_sequence(regmap *map, const regmap_reg_sequence *regs, int num_regs);
[[nodiscard]] int regmap_patch_register(regmap *map, const regmap_reg_sequence *regs, int num_regs);
void regmap_bitfield_setup(regmap_bitfield *field, regmap *map, const regmap_bitfield_desc *desc);

/* Called with the map's lock held. */
[[nodiscard]] int __regmap_read(regmap *map, u32 reg, u32 *val);
[[nodiscard]] int __regmap_write(regmap *map, u32 reg, u32 val);
[[nodiscard]] int __regmap_update_bits(regmap *map, u32 reg, u32 mask, u32 val, bool *change,
				       bool force);
/* With noinc the whole buffer goes to the one register, as a FIFO needs, instead of to consecutive
   registers. */
[[nodiscard]] int __regmap_raw_write(regmap *map, u32 reg, const void *val, size_t val_len,
				     bool noinc);
[[nodiscard]] int __regmap_raw_read(regmap *map, u32 reg, void *val, size_t val_len, bool noinc);
[[nodiscard]] int __regmap_multi_reg_write(regmap *map, const regmap_reg_sequence *regs,
					   size_t num_regs);
/* The register is passed by pointer so that it can be replaced by its address inside the window.
   With range_min 0x100, window_start 0x20 and window_len 0x10, register 0x125 lies at offset 0x25:
   page 2, position 5, address 0x25. Only 11 values fit from there to the window's end, which is
   why val_num matters. */
[[nodiscard]] int __regmap_select_page(regmap *map, u32 *reg, regmap_window_node *range,
				       u32 val_num);
[[nodiscard]] int regmap_async_done(regmap *map);
/* A bus's completion of an asynchronous write (any context). */
void regmap_async_complete_cb(regmap_async *async, int ret);

bool regmap_reg_writable(regmap *map, u32 reg);
bool regmap_reg_readable(regmap *map, u32 reg);
bool regmap_reg_volatile(regmap *map, u32 reg);
bool regmap_reg_noinc_writable(regmap *map, u32 reg);
bool regmap_range_volatile(regmap *map, u32 reg, size_t num);
bool regmap_access_allowed(const regmap_access_ranges *table, u32 reg);
/* Whether the map can write raw blocks (a bulk write with address and value formats). */
bool regmap_can_write_raw(regmap *map);
/* The register's address on the wire: base added, then shifted. */
u32 regmap_wire_address(regmap *map, u32 reg);
/* The built-in locks are not recursive, so code between this call and regmap_unlock_map must use
   the double-underscore accessors. */
void regmap_lock_map(regmap *map);
void regmap_unlock_map(regmap *map);

/* The cache. */
[[nodiscard]] int regcache_setup(regmap *map, const regmap_settings *settings);
void regcache_teardown(regmap *map);
[[nodiscard]] int regcache_lookup(regmap *map, u32 reg, u32 *value);
[[nodiscard]] int regcache_store(regmap *map, u32 reg, u32 value);
[[nodiscard]] int regcache_sync_all(regmap *map);
[[nodiscard]] int regcache_sync_range(regmap *map, u32 min, u32 max);
[[nodiscard]] int regcache_drop_range(regmap *map, u32 min, u32 max);
void regcache_set_cache_only(regmap *map, bool enable);
void regcache_set_bypass(regmap *map, bool enable);
/* Returns nothing because it only changes the map's state; writing values back can fail and is
   left to the sync calls. */
void regcache_mark_dirty(regmap *map);
/* The index counts values, not bytes: with two-byte cache words, index 3 is at byte offset 6. */
u32 regcache_value_get(regmap *map, const void *base, u32 idx);
void regcache_value_set(regmap *map, void *base, u32 idx, u32 val);
/* The default sync: register by register, cache bypassed. */
[[nodiscard]] int regcache_sync_default(regmap *map, u32 min, u32 max);
/* Writes the cached registers of a block's values as runs (raw when the map can). */
[[nodiscard]] int regcache_sync_block(regmap *map, void *block, unsigned long *cache_present,
				      u32 block_base, u32 start, u32 end);
}

/* These four back-ends face the four nonzero cache types; REGCACHE_NONE has no record here. */
extern const regcache_backend regcache_rbtree_ops;
extern const regcache_backend regcache_flat_ops;
extern const regcache_backend regcache_flat_sparse_ops;
extern const regcache_backend regcache_maple_ops;
