/*
 * Register maps and caches over fake transports: a raw bus that records
 * every transfer and keeps 8-bit registers, and a bus with per-register
 * callbacks.
 */
#include "../../../lib/test_errno.h"

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <norva/device.h>
#include <norva/devres.h>
#include <norva/err.h>
#include <norva/maple_tree.h>
#include <norva/regmap.h>
#include <norva/slab.h>

#include "../../../lib/printk_capture.h"
#include "internal.h"

namespace
{

/* A raw bus with 8-bit addresses: writes are recorded, reads answer from regs. */
struct raw_bus {
	// Each entry is one whole transfer, address byte first and values after it, so a test can
	// count transfers as well as compare their bytes.
	std::vector<std::vector<u8>> writes;
	std::vector<std::vector<u8>> read_addrs;
	// A register that was never stored reads as 0, because raw_read looks it up with operator[],
	// which creates the missing entry.
	std::map<u32, u8> regs;
	int fail_write = 0;
};

int raw_write(void *ctx, const void *data, size_t count)
{
	auto *b = static_cast<raw_bus *>(ctx);
	const u8 *p = static_cast<const u8 *>(data);
	b->writes.emplace_back(p, p + count);
	// The transfer is recorded before this check, so a failed write still shows up in writes while
	// regs keeps its old contents.
	if (b->fail_write)
		return b->fail_write;
	// The first byte is the start register and each later byte goes one register further: {0x1e,
	// 1, 2} stores 1 in 0x1e and 2 in 0x1f. A transfer of address and value pairs is unpacked the
	// same way, so the multi-write test compares writes and not regs.
	for (size_t i = 1; i < count; i++)
		b->regs[p[0] + u32(i) - 1] = p[i];
	return 0;
}

int raw_read(void *ctx, const void *reg, size_t reg_size, void *val, size_t val_size)
{
	auto *b = static_cast<raw_bus *>(ctx);
	const u8 *a = static_cast<const u8 *>(reg);
	b->read_addrs.emplace_back(a, a + reg_size);
	u8 *out = static_cast<u8 *>(val);
	// Only the last address byte picks the start register; the following values come from the
	// registers after it.
	for (size_t i = 0; i < val_size; i++)
		out[i] = b->regs[a[reg_size - 1] + u32(i)];
	return 0;
}

// With only write and read set, address and values arrive together in one buffer. Tests that need
// another callback or a transfer limit copy this table and change the copy.
const regmap_bus_callbacks raw_bus_ops = {
    .fast_io = 0,
    .free_on_exit = 0,
    .write = raw_write,
    .gather_write = nullptr,
    .async_write = nullptr,
    .reg_write = nullptr,
    .reg_noinc_write = nullptr,
    .reg_update_bits = nullptr,
    .read = raw_read,
    .reg_read = nullptr,
    .reg_noinc_read = nullptr,
    .free_context = nullptr,
    .async_alloc = nullptr,
    .read_flag_mask = 0,
    .reg_format_endian_default = REGMAP_ENDIAN_DEFAULT,
    .val_format_endian_default = REGMAP_ENDIAN_DEFAULT,
    .max_raw_read = 0,
    .max_raw_write = 0,
};

/* A bus with only register callbacks. */
struct cb_bus {
	std::vector<std::pair<u32, u32>> writes;
	std::vector<u32> reads;
	int calls = 0;
};

int cb_reg_write(void *ctx, u32 reg, u32 val)
{
	auto *b = static_cast<cb_bus *>(ctx);
	b->writes.emplace_back(reg, val);
	b->calls++;
	return 0;
}

// The value is derived from the register, so a read also proves which address arrived: register 4
// gives 0x5a5a5a5e.
int cb_reg_read(void *ctx, u32 reg, u32 *val)
{
	auto *b = static_cast<cb_bus *>(ctx);
	b->reads.push_back(reg);
	b->calls++;
	*val = reg ^ 0x5a5a5a5au;
	return 0;
}

// Every callback not set here stays null. The table is returned by value, so a test can add
// free_context or remove reg_read without touching the others.
regmap_bus_callbacks cb_bus_ops()
{
	regmap_bus_callbacks ops = {};
	ops.reg_write = cb_reg_write;
	ops.reg_read = cb_reg_read;
	return ops;
}

// The defaults describe 256 registers of 8 bits without a cache. Passing 0 for max leaves the
// highest register open, which a flat cache accepts only when the number of raw defaults supplies
// it.
regmap_settings settings8(u32 cache_type = REGCACHE_NONE, u32 max = 0xff)
{
	regmap_settings s = {};
	s.name = "test";
	s.reg_bits = 8;
	s.val_bits = 8;
	s.max_register = max;
	s.cache_type = cache_type;
	return s;
}

// A failed creation is recorded as a test failure but does not stop the test, so callers must
// check for null before using the map. Several callers pass a temporary as s, which is gone once
// the statement ends.
regmap *make(raw_bus *bus, const regmap_settings &s)
{
	regmap *map = __regmap_init(nullptr, &raw_bus_ops, bus, &s, nullptr, "test");
	EXPECT_FALSE(is_error_ptr(map)) << (is_error_ptr(map) ? ptr_error(map) : 0);
	return is_error_ptr(map) ? nullptr : map;
}

// The register is 24 bits wide, yet the callback must receive the plain number 0x200004 and not
// address bytes packed for a wire.
TEST(Regmap, RegisterCallbacksSeeTheRegisterUnformatted)
{
	cb_bus bus;
	regmap_bus_callbacks ops = cb_bus_ops();
	regmap_settings s = {};
	s.reg_bits = 24;
	s.val_bits = 32;
	regmap *map = __regmap_init(nullptr, &ops, &bus, &s, nullptr, "clock");
	ASSERT_FALSE(is_error_ptr(map));
	u32 v = 0;
	ASSERT_EQ(regmap_read_register(map, 0x200004, &v), 0);
	EXPECT_EQ(v, 0x200004u ^ 0x5a5a5a5au);
	ASSERT_EQ(bus.reads.size(), 1u);
	EXPECT_EQ(bus.reads[0], 0x200004u);
	ASSERT_EQ(regmap_write_register(map, 0x200004, 0xdeadbeef), 0);
	ASSERT_EQ(bus.writes.size(), 1u);
	EXPECT_EQ(bus.writes[0], std::make_pair(0x200004u, 0xdeadbeefu));
	/* No cache: a second read reaches the bus again. */
	ASSERT_EQ(regmap_read_register(map, 0x200004, &v), 0);
	EXPECT_EQ(bus.reads.size(), 2u);
	// The map goes away before ops is edited below, so the changed table belongs to the second map
	// alone.
	regmap_destroy(map);

	/* A bus with only a write callback: reads are refused, not called through null. */
	ops.reg_read = nullptr;
	map = __regmap_init(nullptr, &ops, &bus, &s, nullptr, "write-only");
	ASSERT_FALSE(is_error_ptr(map));
	EXPECT_EQ(regmap_read_register(map, 4, &v), -EIO);
	EXPECT_EQ(regmap_write_register(map, 4, 1), 0);
	regmap_destroy(map);
}

// Kept at file level because the callback is handed just the context, which has no counter. The
// test resets it before creating its map.
int contexts_freed;
// Counts the call without freeing anything, since the context is a cb_bus on the test's stack.
void count_free_context(void *)
{
	contexts_freed++;
}

void free_test_device(device *dev)
{
	kfree(dev);
}

// Draining the device's managed resources must destroy the map, free its context exactly once and
// end the lookup by name, all while the device itself is still alive.
TEST(Regmap, ManagedMapGoesWithTheDevice)
{
	// The device has to come from the heap because its release callback passes it to kfree.
	auto *dev = static_cast<device *>(kzalloc(sizeof(device), GFP_KERNEL));
	device_initialize(dev);
	dev->release = free_test_device;
	ASSERT_EQ(dev_set_name(dev, "regmap-dev"), 0);
	cb_bus bus;
	regmap_bus_callbacks ops = cb_bus_ops();
	ops.free_context = count_free_context;
	regmap_settings s = {};
	s.name = "clock";
	s.reg_bits = 24;
	s.val_bits = 32;
	contexts_freed = 0;
	regmap *map = devm_regmap_create(dev, &ops, &bus, &s, nullptr, "clock");
	ASSERT_FALSE(is_error_ptr(map));
	EXPECT_EQ(dev_get_regmap(dev, "clock"), map);
	// A null name matches the device's map whatever it is called, while a name that differs finds
	// nothing.
	EXPECT_EQ(dev_get_regmap(dev, nullptr), map);
	EXPECT_EQ(dev_get_regmap(dev, "other"), nullptr);
	EXPECT_GT(devres_drain(dev), 0);
	EXPECT_EQ(contexts_freed, 1);
	EXPECT_EQ(dev_get_regmap(dev, "clock"), nullptr);
	// This comes last: the lookup above still needs the device, and dropping the reference runs
	// free_test_device.
	put_device(dev);
}

TEST(Regmap, AccessTablesRefuseBeforeTheTransport)
{
	raw_bus bus;
	// A table holds allowed ranges, then refused ones. With no allowed range listed, everything
	// outside the refused 0x10..0x1f may be written; the read table allows just 0x00..0x0f.
	// Register 0x20 is therefore writable but not readable.
	static const regmap_reg_range no[] = {{0x10, 0x1f}};
	static const regmap_access_ranges wr = {nullptr, 0, no, 1};
	static const regmap_reg_range yes[] = {{0x00, 0x0f}};
	static const regmap_access_ranges rd = {yes, 1, nullptr, 0};
	regmap_settings s = settings8();
	s.wr_table = &wr;
	s.rd_table = &rd;
	regmap *map = make(&bus, s);
	ASSERT_NE(map, nullptr);
	EXPECT_EQ(regmap_write_register(map, 0x12, 1), -EIO);
	u32 v;
	EXPECT_EQ(regmap_read_register(map, 0x20, &v), -EIO);
	// Both lists being empty shows that the map refused the accesses itself, before calling the
	// bus.
	EXPECT_TRUE(bus.writes.empty());
	EXPECT_TRUE(bus.read_addrs.empty());
	EXPECT_EQ(regmap_write_register(map, 0x20, 7), 0);
	EXPECT_EQ(bus.writes.size(), 1u);
	/* Above the highest register nothing is allowed. */
	EXPECT_FALSE(regmap_reg_writable(map, 0x100));
	regmap_destroy(map);
}

TEST(Regmap, StrideAndWireAddress)
{
	raw_bus bus;
	regmap_settings s = settings8();
	s.reg_base = 0x10;
	// A negative shift moves the address left. The base is added first: 3 + 0x10 is 0x13, and
	// shifted left by two that is 0x4c, the address byte expected below.
	s.reg_shift = -2;
	regmap *map = make(&bus, s);
	ASSERT_NE(map, nullptr);
	ASSERT_EQ(regmap_write_register(map, 3, 0xab), 0);
	ASSERT_EQ(bus.writes.size(), 1u);
	EXPECT_EQ(bus.writes[0], (std::vector<u8>{0x4c, 0xab}));
	regmap_destroy(map);

	s = settings8();
	// Only multiples of 4 are valid now, so 6 and 2 are refused with -EINVAL.
	s.reg_stride = 4;
	map = make(&bus, s);
	ASSERT_NE(map, nullptr);
	EXPECT_EQ(regmap_write_register(map, 6, 1), -EINVAL);
	u32 v;
	EXPECT_EQ(regmap_read_register(map, 2, &v), -EINVAL);
	regmap_destroy(map);
}

TEST(Regmap, ReadFlagMaskGoesIntoTheAddress)
{
	raw_bus bus;
	// The fake bus does not strip the flag, so the value is planted under the flagged address:
	// 0x05 with 0x80 set is 0x85.
	bus.regs[0x05 | 0x80] = 0x42;
	regmap_settings s = settings8();
	s.read_flag_mask = 0x80;
	regmap *map = make(&bus, s);
	ASSERT_NE(map, nullptr);
	u32 v = 0;
	ASSERT_EQ(regmap_read_register(map, 5, &v), 0);
	EXPECT_EQ(v, 0x42u);
	ASSERT_EQ(bus.read_addrs.size(), 1u);
	EXPECT_EQ(bus.read_addrs[0], std::vector<u8>{0x85});
	regmap_destroy(map);
}

/* Formats: what one register write puts on the wire, or a refused combination. */
struct format_case {
	int reg_bits, pad_bits, val_bits;
	// A 0 leaves the byte order at its default, which the expected bytes show to be big-endian:
	// the 16-bit value 0x0304 goes out as 03 04.
	u32 reg_endian, val_endian;
	u32 reg, val;
	std::vector<u8> wire; /* empty: creation refused */
};

// FormatTable passes a null context, so the recorded bytes need a place outside any bus object.
// The list is cleared before each write that is checked.
std::vector<std::vector<u8>> format_writes;
int format_write(void *, const void *data, size_t count)
{
	const u8 *p = static_cast<const u8 *>(data);
	format_writes.emplace_back(p, p + count);
	return 0;
}

TEST(Regmap, FormatTable)
{
	// Combined formats put the address above the value in one big-endian word. For 2+6 bits, 0x2
	// shifted left by 6 plus 0x15 is 0x95; for 10+14, 0x3ff shifted left by 14 is 0xffc000, sent
	// as ff c0 00. Eight padding bits become a zero byte between address and value.
	const format_case cases[] = {
	    {2, 0, 6, 0, 0, 0x2, 0x15, {0x95}},
	    {4, 0, 12, 0, 0, 0x3, 0x456, {0x34, 0x56}},
	    {7, 0, 9, 0, 0, 0x7f, 0x1ff, {0xff, 0xff}},
	    {7, 0, 17, 0, 0, 0x01, 0x1, {0x02, 0x00, 0x01}},
	    {10, 0, 14, 0, 0, 0x3ff, 0x0, {0xff, 0xc0, 0x00}},
	    {12, 0, 20, 0, 0, 0xabc, 0xdef01, {0xab, 0xcd, 0xef, 0x01}},
	    {8, 0, 16, 0, REGMAP_ENDIAN_LITTLE, 0x12, 0x3456, {0x12, 0x56, 0x34}},
	    {16, 0, 8, REGMAP_ENDIAN_LITTLE, 0, 0x1234, 0x56, {0x34, 0x12, 0x56}},
	    {16, 8, 16, 0, 0, 0x0102, 0x0304, {0x01, 0x02, 0x00, 0x03, 0x04}},
	    {24,
	     0,
	     32,
	     0,
	     REGMAP_ENDIAN_NATIVE,
	     0x010203,
	     0x0a0b0c0d,
	     {1, 2, 3, 0x0a, 0x0b, 0x0c, 0x0d}},
	    {32, 0, 24, 0, 0, 0x1, 0xabcdef, {0, 0, 0, 1, 0xab, 0xcd, 0xef}},
	    {2, 0, 6, REGMAP_ENDIAN_LITTLE, 0, 0x2, 0x15, {}}, /* combined needs big-endian */
	    {24, 0, 8, REGMAP_ENDIAN_LITTLE, 0, 0x1, 0x1, {}}, /* 24 bits are big-endian only */
	    {8, 0, 12, 0, 0, 0x1, 0x1, {}},                    /* no 12-bit value format */
	    {5, 0, 8, 0, 0, 0x1, 0x1, {}},                     /* no 5-bit address format */
	};
	for (const format_case &c : cases) {
		SCOPED_TRACE(testing::Message()
			     << c.reg_bits << "+" << c.pad_bits << "+" << c.val_bits);
		regmap_bus_callbacks ops = raw_bus_ops;
		ops.write = format_write;
		regmap_settings s = {};
		s.reg_bits = c.reg_bits;
		s.pad_bits = c.pad_bits;
		s.val_bits = c.val_bits;
		s.reg_format_endian = c.reg_endian;
		s.val_format_endian = c.val_endian;
		regmap *map = __regmap_init(nullptr, &ops, nullptr, &s, nullptr, "fmt");
		// An empty wire stands for a refusal, so there is no map to write through or destroy and
		// the case ends here.
		if (c.wire.empty()) {
			EXPECT_TRUE(is_error_ptr(map));
			if (is_error_ptr(map))
				EXPECT_EQ(ptr_error(map), -EINVAL);
			continue;
		}
		ASSERT_FALSE(is_error_ptr(map));
		format_writes.clear();
		ASSERT_EQ(regmap_write_register(map, c.reg, c.val), 0);
		ASSERT_EQ(format_writes.size(), 1u);
		EXPECT_EQ(format_writes[0], c.wire);
		regmap_destroy(map);
	}
}

TEST(Regmap, RangeChecksAtCreation)
{
	struct range_case {
		// The second slot stays empty in the cases that need only one range.
		regmap_window_settings r[2];
		const char *message;
	};
	// The numbers are the first and last virtual register, the selector's register, mask and
	// shift, then the window's start and length. Messages print decimal: a last register of 0x10
	// below a first of 0x20 reads "16 < 32".
	const range_case cases[] = {
	    {{{"a", 0x20, 0x10, 0, 0xff, 0, 0x10, 0x10}, {}}, "Invalid range 0: 16 < 32"},
	    {{{"a", 0x20, 0x300, 0, 0xff, 0, 0x10, 0x10}, {}}, "Invalid range 0: 768 > 255"},
	    {{{"a", 0x80, 0xff, 0x100, 0xff, 0, 0x10, 0x10}, {}},
	     "Invalid range 0: selector out of map"},
	    {{{"a", 0x80, 0xff, 0x01, 0xff, 0, 0x10, 0}, {}}, "Invalid range 0: window_len 0"},
	    /* Range 1's selector 0x90 lies inside range 0. */
	    {{{"a", 0x80, 0xbf, 0x01, 0xff, 0, 0x10, 0x10},
	      {"b", 0xc0, 0xff, 0x90, 0xff, 0, 0x20, 0x10}},
	     "Range 0: selector for 1 in window"},
	    /* Range 1's window 0x80.. overlaps range 0. */
	    {{{"a", 0x80, 0xbf, 0x01, 0xff, 0, 0x10, 0x10},
	      {"b", 0xc0, 0xff, 0x02, 0xff, 0, 0x80, 0x10}},
	     "Range 0: window for 1 in window"},
	};
	for (const range_case &c : cases) {
		SCOPED_TRACE(c.message);
		raw_bus bus;
		regmap_settings s = settings8();
		s.ranges = c.r;
		// An empty slot has a null name, which is how the number of ranges is found.
		s.num_ranges = c.r[1].name ? 2 : 1;
		// The capture has to exist before the map is created, because the message is printed
		// during creation.
		printk_capture cap;
		regmap *map = __regmap_init(nullptr, &raw_bus_ops, &bus, &s, nullptr, "r");
		ASSERT_TRUE(is_error_ptr(map));
		EXPECT_EQ(ptr_error(map), -EINVAL);
		EXPECT_NE(cap.text().find(c.message), std::string::npos) << cap.text();
	}
}

TEST(Regmap, PagedWindowSwitchesTheSelector)
{
	raw_bus bus;
	/* Virtual registers 0x80..0xff seen through window 0x10..0x1f, page in register 1. */
	static const regmap_window_settings r = {"paged", 0x80, 0xff, 0x01, 0x0f, 0, 0x10, 0x10};
	regmap_settings s = settings8();
	s.ranges = &r;
	s.num_ranges = 1;
	regmap *map = make(&bus, s);
	ASSERT_NE(map, nullptr);
	ASSERT_EQ(regmap_write_register(map, 0xa3, 0x77), 0); /* page 2, offset 3 */
	// Register 0xa3 lies 0x23 past the start 0x80, which splits into page 2 and offset 3, seen at
	// 0x13. The selector must go out first, or the value would land in whichever page was selected
	// before.
	ASSERT_EQ(bus.writes.size(), 2u);
	EXPECT_EQ(bus.writes[0], (std::vector<u8>{0x01, 0x02}));
	EXPECT_EQ(bus.writes[1], (std::vector<u8>{0x13, 0x77}));
	/* Same page: the selector is read back, unchanged, and not written again. */
	ASSERT_EQ(regmap_write_register(map, 0xa4, 0x78), 0);
	ASSERT_EQ(bus.writes.size(), 3u);
	EXPECT_EQ(bus.writes[2], (std::vector<u8>{0x14, 0x78}));
	/* A raw write across the window end goes out in two paged parts. */
	const u8 vals[] = {1, 2, 3};
	// Register 0xae is page 2, offset 0xe, so two values fit at 0x1e and 0x1f and the third starts
	// page 3 at 0x10. Page 2 is still selected, so only the second part needs a selector write:
	// three transfers in all.
	ASSERT_EQ(regmap_write_raw(map, 0xae, vals, 3), 0);
	ASSERT_EQ(bus.writes.size(), 6u);
	EXPECT_EQ(bus.writes[3], (std::vector<u8>{0x1e, 1, 2}));
	EXPECT_EQ(bus.writes[4], (std::vector<u8>{0x01, 0x03}));
	EXPECT_EQ(bus.writes[5], (std::vector<u8>{0x10, 3}));
	regmap_destroy(map);
}

TEST(Regmap, UpdateBitsWritesOnlyOnChangeOrForce)
{
	raw_bus bus;
	bus.regs[4] = 0xf0;
	regmap *map = make(&bus, settings8());
	ASSERT_NE(map, nullptr);
	// Starts as true, so the first check proves that the call stores false and does not merely
	// leave the variable alone.
	bool changed = true;
	// The masked bits of 0xf0 are already 0x30, so nothing is sent. With force set, the same
	// request is written and reported as a change.
	ASSERT_EQ(regmap_update_register_bits(map, 4, 0x30, 0x30, &changed, false), 0);
	EXPECT_FALSE(changed);
	EXPECT_TRUE(bus.writes.empty());
	ASSERT_EQ(regmap_update_register_bits(map, 4, 0x30, 0x30, &changed, true), 0);
	EXPECT_TRUE(changed);
	ASSERT_EQ(bus.writes.size(), 1u);
	// The bits outside the mask are kept: the upper half of 0xf0 stays and the lower half becomes
	// 5, giving 0xf5.
	ASSERT_EQ(regmap_update_register_bits(map, 4, 0x0f, 0x05, &changed, false), 0);
	EXPECT_TRUE(changed);
	EXPECT_EQ(bus.writes.back(), (std::vector<u8>{4, 0xf5}));
	regmap_destroy(map);
}

TEST(Regmap, RawReadSplitsAndMultiWriteBatches)
{
	raw_bus bus;
	for (u32 i = 0; i < 8; i++)
		bus.regs[i] = u8(0x10 + i);
	regmap_bus_callbacks ops = raw_bus_ops;
	// Eight registers in pieces of at most three take three reads, and the output buffer must
	// still be filled without a gap.
	ops.max_raw_read = 3;
	regmap_settings s = settings8();
	// Lets registers that are not neighbours share a transfer. Registers 1 and 5 then go out as
	// one write with an address before each value.
	s.can_multi_write = 1;
	regmap *map = __regmap_init(nullptr, &ops, &bus, &s, nullptr, "raw");
	ASSERT_FALSE(is_error_ptr(map));
	u8 out[8] = {};
	ASSERT_EQ(regmap_read_raw(map, 0, out, 8), 0);
	EXPECT_EQ(bus.read_addrs.size(), 3u); /* 3 + 3 + 2 */
	for (u32 i = 0; i < 8; i++)
		EXPECT_EQ(out[i], 0x10 + i);
	EXPECT_EQ(regmap_read_raw(map, 0, out, 0), -EINVAL);

	const regmap_reg_sequence seq[] = {{1, 0xa1, 0}, {5, 0xa5, 0}};
	ASSERT_EQ(regmap_write_sequence(map, seq, 2), 0);
	ASSERT_EQ(bus.writes.size(), 1u);
	EXPECT_EQ(bus.writes[0], (std::vector<u8>{1, 0xa1, 5, 0xa5}));
	regmap_destroy(map);
}

/* An asynchronous bus that completes at once, with the result it is told. */
std::vector<std::vector<u8>> async_writes;
// Tests set this before a write; async_write hands it to the completion as the transfer's outcome.
int async_result;
int async_allocs;

// Completion is reported from inside the call, so the record is free again before the next write
// starts. The return value says only that the transfer was accepted; the outcome travels through
// the completion.
int async_write(void *, const void *reg, size_t reg_len, const void *val, size_t val_len,
		regmap_async *async)
{
	const u8 *r = static_cast<const u8 *>(reg), *v = static_cast<const u8 *>(val);
	// Address and value come in separate buffers and are joined here, so expectations read the
	// same as those for raw_write.
	std::vector<u8> bytes(r, r + reg_len);
	bytes.insert(bytes.end(), v, v + val_len);
	async_writes.push_back(bytes);
	regmap_async_complete_cb(async, async_result);
	return 0;
}

// Counts allocations, so that a test can tell a fresh record from one used again.
regmap_async *async_alloc()
{
	async_allocs++;
	return static_cast<regmap_async *>(kzalloc(sizeof(regmap_async), GFP_KERNEL));
}

TEST(Regmap, PatchesGoOutAsynchronously)
{
	raw_bus bus;
	regmap_bus_callbacks ops = raw_bus_ops;
	regmap_settings async_settings = settings8();
	// The plain write callback stays in place beside this one; bus.writes therefore shows which of
	// the two paths a write took.
	ops.async_write = async_write;
	ops.async_alloc = async_alloc;
	regmap *map = __regmap_init(nullptr, &ops, &bus, &async_settings, nullptr, "async");
	ASSERT_FALSE(is_error_ptr(map));
	async_writes.clear();
	async_result = 0;
	async_allocs = 0;
	// Multi-writes are not enabled in these settings, so two patch entries make two transfers even
	// though their registers are neighbours.
	const regmap_reg_sequence patch[] = {{1, 0x11, 0}, {2, 0x22, 0}};
	ASSERT_EQ(regmap_patch_register(map, patch, 2), 0);
	EXPECT_EQ(async_writes, (std::vector<std::vector<u8>>{{1, 0x11}, {2, 0x22}}));
	EXPECT_EQ(async_allocs, 1); /* the completed record is used again */
	EXPECT_TRUE(bus.writes.empty());
	/* Outside patches and syncs writes are synchronous. */
	ASSERT_EQ(regmap_write_register(map, 3, 0x33), 0);
	EXPECT_EQ(bus.writes.size(), 1u);
	/* A failed completion is the patch's result. */
	async_result = -EIO;
	const regmap_reg_sequence more[] = {{4, 0x44, 0}};
	EXPECT_EQ(regmap_patch_register(map, more, 1), -EIO);
	// The entry whose write failed is still kept with the patch: two from the first call and one
	// from the second.
	EXPECT_EQ(map->patch_regs, 3);
	async_result = 0;
	regmap_destroy(map);
}

TEST(Regmap, CacheOnlyWritesMarkDirtyAndReadsOfUncachedGiveBusy)
{
	raw_bus bus;
	regmap *map = make(&bus, settings8(REGCACHE_RBTREE));
	ASSERT_NE(map, nullptr);
	// From here on the map may not touch the bus, so the write is stored in the cache and the map
	// is marked dirty.
	regcache_set_cache_only(map, true);
	ASSERT_EQ(regmap_write_register(map, 2, 0x55), 0);
	EXPECT_TRUE(bus.writes.empty());
	EXPECT_TRUE(map->cache_dirty);
	u32 v = 0;
	EXPECT_EQ(regmap_read_register(map, 2, &v), 0);
	EXPECT_EQ(v, 0x55u);
	// Register 3 has no cached value and the device may not be asked, which gives -EBUSY rather
	// than a made-up number.
	EXPECT_EQ(regmap_read_register(map, 3, &v), -EBUSY);
	EXPECT_TRUE(bus.read_addrs.empty());
	regmap_destroy(map);
}

/* Reads above the highest register go to the cache first: the flat caches have no slot there. */
TEST(Regmap, FlatCachesAboveTheHighestRegister)
{
	for (u32 type : {REGCACHE_FLAT, REGCACHE_FLAT_SPARSE}) {
		raw_bus bus;
		regmap *map = make(&bus, settings8(type, 15));
		ASSERT_NE(map, nullptr);
		u32 v;
		EXPECT_EQ(regmap_read_register(map, 200, &v), -EIO);
		// With a highest register of 15, this is the first one outside the cache.
		EXPECT_EQ(regmap_read_register(map, 16, &v), -EIO);
		// The end lies far outside the cache's 16 slots, yet the call must succeed and stay within
		// them.
		EXPECT_EQ(regcache_drop_range(map, 10, 1000), 0);
		regmap_destroy(map);
	}
}

TEST(Regcache, FlatAnswersZeroOnceWarnedSparseAnswersMissing)
{
	raw_bus bus;
	regmap *flat = make(&bus, settings8(REGCACHE_FLAT, 15));
	regmap *sparse = make(&bus, settings8(REGCACHE_FLAT_SPARSE, 15));
	ASSERT_NE(flat, nullptr);
	ASSERT_NE(sparse, nullptr);
	printk_capture cap;
	// Starts at 1, so the zero expected below must have been stored by the lookup.
	u32 v = 1;
	EXPECT_EQ(regcache_lookup(flat, 3, &v), 0);
	EXPECT_EQ(v, 0u);
	EXPECT_EQ(regcache_lookup(flat, 4, &v), 0);
	std::string text = cap.text();
	const char *warning = "using zero-initialized flat cache";
	size_t first = text.find(warning);
	EXPECT_NE(first, std::string::npos);
	// Searching again from just after the first match shows that the second lookup, of another
	// register, printed no second warning.
	EXPECT_EQ(text.find(warning, first + 1), std::string::npos);
	EXPECT_EQ(regcache_lookup(sparse, 3, &v), -ENOENT);
	ASSERT_EQ(regcache_store(sparse, 3, 9), 0);
	EXPECT_EQ(regcache_lookup(sparse, 3, &v), 0);
	EXPECT_EQ(v, 9u);
	// Both ends of the range are included, so 3 to 3 drops a single register.
	ASSERT_EQ(regcache_drop_range(sparse, 3, 3), 0);
	EXPECT_EQ(regcache_lookup(sparse, 3, &v), -ENOENT);
	regmap_destroy(flat);
	regmap_destroy(sparse);
}

TEST(Regcache, TreeBlocksGrowWithinReach)
{
	cb_bus bus;
	regmap_bus_callbacks ops = cb_bus_ops();
	regmap_settings s = {};
	s.reg_bits = 8;
	s.val_bits = 32;
	s.max_register = 0xff;
	s.cache_type = REGCACHE_RBTREE;
	regmap *map = __regmap_init(nullptr, &ops, &bus, &s, nullptr, "tree");
	ASSERT_FALSE(is_error_ptr(map));
	ASSERT_EQ(regmap_write_register(map, 10, 100), 0);
	ASSERT_EQ(regmap_write_register(map, 12, 120), 0);
	u32 base = 0, len = 0;
	// Register 12 is within reach of 10, so both share a block of three slots, with 11 as a gap
	// between them.
	ASSERT_TRUE(regcache_tree_block_span(map, 12, &base, &len));
	EXPECT_EQ(base, 10u);
	EXPECT_EQ(len, 3u);
	// The block grows downwards to take in 5 and now spans 5 to 12, eight slots.
	ASSERT_EQ(regmap_write_register(map, 5, 50), 0);
	ASSERT_TRUE(regcache_tree_block_span(map, 5, &base, &len));
	EXPECT_EQ(base, 5u);
	EXPECT_EQ(len, 8u);
	/* Beyond reach (7 registers for 32-bit words): a block of its own. */
	ASSERT_EQ(regmap_write_register(map, 40, 1), 0);
	ASSERT_TRUE(regcache_tree_block_span(map, 40, &base, &len));
	EXPECT_EQ(base, 40u);
	EXPECT_EQ(len, 1u);
	u32 v = 0;
	// When the block's base moved from 10 to 5, the slots of 10 and 12 shifted by five; these
	// lookups check that their values moved along.
	for (auto [reg, want] : {std::pair{5u, 50u}, {10u, 100u}, {12u, 120u}, {40u, 1u}}) {
		ASSERT_EQ(regcache_lookup(map, reg, &v), 0);
		EXPECT_EQ(v, want);
	}
	// Registers 11 and 7 lie inside the block's span but were never stored, so being covered by a
	// block must not count as being cached.
	EXPECT_EQ(regcache_lookup(map, 11, &v), -ENOENT);
	EXPECT_EQ(regcache_lookup(map, 7, &v), -ENOENT);
	regmap_destroy(map);
}

// Lists the stored ranges in ascending order, both ends included. It reads the map's cache as a
// maple tree, so it may be used only on maps of type REGCACHE_MAPLE.
std::vector<std::pair<unsigned long, unsigned long>> maple_ranges(regmap *map)
{
	std::vector<std::pair<unsigned long, unsigned long>> out;
	MAPLE_STATE(mas, static_cast<maple_tree *>(map->cache), 0, 0);
	while (maple_find(&mas, ~0ul))
		out.emplace_back(mas.index, mas.last);
	return out;
}

TEST(Regcache, MapleJoinsNeighboursAndDropSplits)
{
	// The tree code has to be set up before a map with a maple cache is created. Each test that
	// makes one does this itself, so it can also run alone.
	maple_tree_boot_init();
	raw_bus bus;
	// Register 5 is left out, so the defaults form two runs with a gap of one between them.
	static const regcache_default_value defs[] = {{1, 1}, {2, 2}, {3, 3}, {4, 4},
						      {6, 6}, {7, 7}, {8, 8}, {9, 9}};
	regmap_settings s = settings8(REGCACHE_MAPLE);
	s.reg_defaults = defs;
	s.num_reg_defaults = 8;
	regmap *map = make(&bus, s);
	ASSERT_NE(map, nullptr);
	using ranges = std::vector<std::pair<unsigned long, unsigned long>>;
	EXPECT_EQ(maple_ranges(map), (ranges{{1, 4}, {6, 9}}));
	// Filling the gap must join the runs on both sides into one entry.
	ASSERT_EQ(regcache_store(map, 5, 5), 0);
	EXPECT_EQ(maple_ranges(map), (ranges{{1, 9}}));
	for (u32 r = 1; r <= 9; r++) {
		u32 v = 0;
		ASSERT_EQ(regcache_lookup(map, r, &v), 0);
		EXPECT_EQ(v, r);
	}
	// Cutting out the middle leaves two entries, and the values on either side must keep their
	// registers.
	ASSERT_EQ(regcache_drop_range(map, 3, 4), 0);
	EXPECT_EQ(maple_ranges(map), (ranges{{1, 2}, {5, 9}}));
	u32 v;
	EXPECT_EQ(regcache_lookup(map, 3, &v), -ENOENT);
	ASSERT_EQ(regcache_lookup(map, 5, &v), 0);
	EXPECT_EQ(v, 5u);

	/* A sync writes each run of cached registers as one raw write. */
	bus.writes.clear();
	ASSERT_EQ(regcache_sync_range(map, 0, 0xff), 0);
	ASSERT_EQ(bus.writes.size(), 2u);
	// Each transfer is the run's first register followed by its values. Values that equal their
	// defaults are written as well.
	EXPECT_EQ(bus.writes[0], (std::vector<u8>{1, 1, 2}));
	EXPECT_EQ(bus.writes[1], (std::vector<u8>{5, 5, 6, 7, 8, 9}));
	regmap_destroy(map);
}

TEST(Regcache, SyncWritesThePatchFirstAndClearsDirty)
{
	maple_tree_boot_init();
	for (u32 type : {REGCACHE_RBTREE, REGCACHE_FLAT, REGCACHE_MAPLE}) {
		SCOPED_TRACE(type);
		raw_bus bus;
		regmap *map = make(&bus, settings8(type, 0x3f));
		ASSERT_NE(map, nullptr);
		// Register 0x30 is far from 2 and 3, so the first transfer of the sync can only be the
		// patch.
		const regmap_reg_sequence patch[] = {{0x30, 0xee, 0}};
		ASSERT_EQ(regmap_patch_register(map, patch, 1), 0);
		ASSERT_EQ(bus.writes.size(), 1u);
		regcache_set_cache_only(map, true);
		ASSERT_EQ(regmap_write_register(map, 2, 0x22), 0);
		ASSERT_EQ(regmap_write_register(map, 3, 0x33), 0);
		EXPECT_EQ(bus.writes.size(), 1u);
		// Cache-only mode has to end first, because the sync must reach the bus.
		regcache_set_cache_only(map, false);
		bus.writes.clear();
		ASSERT_EQ(regcache_sync_all(map), 0);
		// Only a lower bound is checked, since the three cache types may group registers into
		// transfers differently.
		ASSERT_GE(bus.writes.size(), 2u);
		EXPECT_EQ(bus.writes[0], (std::vector<u8>{0x30, 0xee}));
		std::map<u32, u8> written;
		// Starts after the patch and unpacks every transfer into single registers: {2, 0x22, 0x33}
		// yields 0x22 for 2 and 0x33 for 3. The checks below thus hold however the writes were
		// grouped.
		for (size_t i = 1; i < bus.writes.size(); i++)
			for (size_t k = 1; k < bus.writes[i].size(); k++)
				written[bus.writes[i][0] + u32(k) - 1] = bus.writes[i][k];
		EXPECT_EQ(written[2], 0x22);
		EXPECT_EQ(written[3], 0x33);
		EXPECT_FALSE(map->cache_dirty);
		/* Nothing dirty: a second sync writes nothing. */
		bus.writes.clear();
		ASSERT_EQ(regcache_sync_all(map), 0);
		EXPECT_TRUE(bus.writes.empty());
		regmap_destroy(map);
	}
}

TEST(Regcache, DescendingDefaultsAreSortedWithAWarning)
{
	raw_bus bus;
	static const regcache_default_value defs[] = {{9, 0x99}, {4, 0x44}, {1, 0x11}};
	regmap_settings s = settings8(REGCACHE_FLAT, 15);
	s.reg_defaults = defs;
	s.num_reg_defaults = 3;
	printk_capture cap;
	regmap *map = make(&bus, s);
	ASSERT_NE(map, nullptr);
	EXPECT_NE(cap.text().find("Driver needs fixing: Unsorted reg_defaults, sorting the copy"),
		  std::string::npos);
	// The order is checked in the map's own copy; the constant table passed in keeps its
	// descending order.
	EXPECT_EQ(map->reg_defaults[0].reg, 1u);
	EXPECT_EQ(map->reg_defaults[1].reg, 4u);
	EXPECT_EQ(map->reg_defaults[2].reg, 9u);
	u32 v = 0;
	ASSERT_EQ(regmap_read_register(map, 4, &v), 0);
	EXPECT_EQ(v, 0x44u);
	// The value came from the sorted defaults, without a read from the device.
	EXPECT_TRUE(bus.read_addrs.empty());
	regmap_destroy(map);
}

TEST(Regcache, SettingsErrors)
{
	raw_bus bus;
	static const regcache_default_value defs[] = {{1, 1}};
	regmap_settings s = settings8(REGCACHE_FLAT);
	// A table without a count is refused, and so is a count without a table in the next case.
	s.reg_defaults = defs;
	EXPECT_EQ(ptr_error(__regmap_init(nullptr, &raw_bus_ops, &bus, &s, nullptr, "e")), -EINVAL);
	s = settings8(REGCACHE_FLAT);
	s.num_reg_defaults = 1;
	EXPECT_EQ(ptr_error(__regmap_init(nullptr, &raw_bus_ops, &bus, &s, nullptr, "e")), -EINVAL);
	// The number 7 matches no cache type, so creation must fail.
	s = settings8(7);
	EXPECT_EQ(ptr_error(__regmap_init(nullptr, &raw_bus_ops, &bus, &s, nullptr, "e")), -EINVAL);
	/* Flat caches need a highest register. */
	s = settings8(REGCACHE_FLAT, 0);
	EXPECT_EQ(ptr_error(__regmap_init(nullptr, &raw_bus_ops, &bus, &s, nullptr, "e")), -EINVAL);
}

TEST(Regcache, RawDefaultsReadFromTheDevice)
{
	raw_bus bus;
	for (u32 i = 0; i < 4; i++)
		bus.regs[i] = u8(0xc0 + i);
	// No highest register is given; it follows from the raw count, so four registers make 3 the
	// highest.
	regmap_settings s = settings8(REGCACHE_FLAT, 0);
	s.num_reg_defaults_raw = 4;
	regmap *map = make(&bus, s);
	ASSERT_NE(map, nullptr);
	EXPECT_EQ(map->max_register, 3u);
	// All four defaults are fetched in one transfer while the map is created.
	EXPECT_EQ(bus.read_addrs.size(), 1u);
	u32 v = 0;
	ASSERT_EQ(regmap_read_register(map, 2, &v), 0);
	EXPECT_EQ(v, 0xc2u);
	// The count has not moved, so the value of register 2 came from the cache.
	EXPECT_EQ(bus.read_addrs.size(), 1u);
	regmap_destroy(map);
}

} // namespace
