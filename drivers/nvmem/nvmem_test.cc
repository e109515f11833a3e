/*
 * The non-volatile memory core over a provider of host memory: bit-field
 * cells, keep-outs, registration checks, and a consumer whose cell a
 * "fixed-layout" child describes (deferred until the layout driver binds).
 */
#include "../../lib/test_errno.h"

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <norva/err.h>
#include <norva/faux.h>
#include <norva/kernfs.h>
#include <norva/nvmem.h>
#include <norva/of_fdt.h>
#include <norva/slab.h>
#include <norva/workqueue.h>

#include "../../lib/printk_capture.h"
#include "../../lib/sysfs_ready.h"
#include "../of/fdt_blob_test.h"
#include "../of/of_test_tree.h"

namespace
{

// Backs a provider with 32 bytes of host memory and checks what consumers, files and listeners see
// of it. The fixture fills the memory with a known pattern and creates a parent device; each test
// adjusts the configuration from config(), registers a provider and unregisters it at the end. The
// read counter shows whether the core called the driver at all, which results alone cannot tell.
struct memory {
	u8 bytes[32];
	int reads = 0;
	unsigned lowest = ~0u, highest = 0; /* the span the provider was asked for */
};

int mem_read(void *priv, unsigned offset, void *val, size_t n)
{
	auto *m = static_cast<memory *>(priv);
	// Counted before the range check, so a refused read also shows up in the tests' counts.
	m->reads++;
	if (offset < m->lowest)
		m->lowest = offset;
	if (offset + n > m->highest)
		m->highest = unsigned(offset + n);
	if (offset + n > sizeof(m->bytes))
		return -EIO;
	memcpy(val, m->bytes + offset, n);
	return 0;
}

int mem_write(void *priv, unsigned offset, void *val, size_t n)
{
	auto *m = static_cast<memory *>(priv);
	if (offset + n > sizeof(m->bytes))
		return -EIO;
	memcpy(m->bytes + offset, val, n);
	return 0;
}

// The buses and classes can be registered only once per process, hence the static flag. The fixed
// layout driver is deliberately not registered here: the last test needs to see a lookup fail
// before that driver exists.
void driver_model_ready()
{
	sysfs_ready();
	static bool done;
	if (done)
		return;
	workqueue_start_early();
	ASSERT_EQ(devices_init(), 0);
	ASSERT_EQ(buses_init(), 0);
	ASSERT_EQ(classes_init(), 0);
	ASSERT_EQ(faux_bus_start(), 0);
	ASSERT_EQ(nvmem_init(), 0);
	done = true;
}

struct Nvmem : ::testing::Test {
	memory mem;
	faux_device *parent = nullptr;
	void SetUp() override
	{
		driver_model_ready();
		// Byte i holds 0x10 + i, so a wrong offset shows directly in the value read: 0x18 can only
		// come from byte 8.
		for (int i = 0; i < 32; i++)
			mem.bytes[i] = u8(0x10 + i);
		parent = faux_device_create("nvmem-test", nullptr, nullptr);
		ASSERT_NE(parent, nullptr);
	}
	void TearDown() override { faux_device_destroy(parent); }

	// Has no write callback, so providers made from it are read-only unless a test adds one. priv
	// points into the fixture, so a provider must be unregistered before its test ends.
	nvmem_provider_config config()
	{
		nvmem_provider_config c = {};
		c.dev = &parent->dev;
		c.name = "test";
		c.id = NVMEM_DEVID_AUTO;
		c.reg_read = mem_read;
		c.size = 32;
		c.priv = &mem;
		return c;
	}
};

/* The value of the provider's first cell, read as a consumer would. */
std::string read_first_cell(nvmem_provider *nvmem, size_t *len)
{
	// The handle is built by hand and takes no references, so it must not be passed to
	// nvmem_cell_put.
	nvmem_cell cell = {list_first_entry(&nvmem->cells, nvmem_cell_record, node), nullptr, 0};
	void *buf = nvmem_cell_read(&cell, len);
	EXPECT_FALSE(is_error_ptr(buf));
	if (is_error_ptr(buf))
		return {};
	// Built with an explicit length, because the cleared bytes above a bit field are zeros that a
	// C string would drop.
	std::string out(static_cast<char *>(buf), *len);
	kfree(buf);
	return out;
}

TEST_F(Nvmem, BitFieldCells)
{
	struct bits_case {
		unsigned offset, bytes, bit_offset, nbits;
		std::string want;
	};
	/* Memory byte i holds 0x10 + i. */
	const bits_case cases[] = {
	    /* (0x10, 2) bits (4, 8): raw[0] >> 4 | raw[1] << 4, then a zero byte. */
	    {0x10, 2, 4, 8, std::string("\x12\x00", 2)},
	    /* (4, 3) bits (12, 8): skip a byte, shift by 4: 0x15 >> 4 | 0x16 << 4. */
	    {4, 3, 12, 8, std::string("\x61\x00\x00", 3)},
	    /* bits (8, 12): whole bytes moved down, the top nibble of the second cleared. */
	    {0, 3, 8, 12, std::string("\x11\x02\x00", 3)},
	    /* bits (3, 5): one byte, low five bits of raw >> 3. */
	    {8, 1, 3, 5, std::string("\x03", 1)},
	};
	for (const bits_case &c : cases) {
		SCOPED_TRACE(c.bit_offset);
		nvmem_cell_description cell = {};
		cell.name = "field";
		cell.offset = c.offset;
		cell.bytes = c.bytes;
		cell.bit_offset = c.bit_offset;
		cell.nbits = c.nbits;
		nvmem_provider_config cfg = config();
		cfg.cells = &cell;
		cfg.ncells = 1;
		nvmem_provider *nvmem = nvmem_provider_register(&cfg);
		ASSERT_FALSE(is_error_ptr(nvmem));
		size_t len = 0;
		EXPECT_EQ(read_first_cell(nvmem, &len), c.want);
		// The reported length is recomputed from the bits, and in these cases it equals the bytes
		// given: 12 bits need 2 bytes, 20 bits need 3, and 8 bits need 1.
		EXPECT_EQ(len, c.bytes);
		nvmem_device_unregister(nvmem);
	}
}

TEST_F(Nvmem, KeepoutsFillWithoutCallingTheProvider)
{
	// Static because the provider keeps the pointer and does not copy the array.
	static const nvmem_keepout_range keep[] = {{4, 8, 0xff}, {12, 14, 0xee}};
	nvmem_provider_config cfg = config();
	cfg.keepout = keep;
	cfg.nkeepout = 2;
	nvmem_provider *nvmem = nvmem_provider_register(&cfg);
	ASSERT_FALSE(is_error_ptr(nvmem));
	u8 out[16];
	ASSERT_EQ(nvmem_provider_read(nvmem, 0, out, 16), 0);
	for (int i = 0; i < 16; i++) {
		u8 want = i >= 4 && i < 8 ? 0xff : i >= 12 && i < 14 ? 0xee : u8(0x10 + i);
		EXPECT_EQ(out[i], want) << i;
	}
	EXPECT_EQ(mem.reads, 3); /* [0,4), [8,12), [14,16) */
	/* A read starting inside a keep-out. */
	mem.reads = 0;
	// Bytes 6 and 7 are filled from the first keep-out, then a single call fetches [8, 10). That
	// puts 0x18, the content of byte 8, at out[2].
	ASSERT_EQ(nvmem_provider_read(nvmem, 6, out, 4), 0);
	EXPECT_EQ(out[0], 0xff);
	EXPECT_EQ(out[2], 0x18);
	EXPECT_EQ(mem.reads, 1);
	/* No write function. */
	EXPECT_EQ(nvmem_provider_write(nvmem, 0, out, 1), -EOPNOTSUPP);
	nvmem_device_unregister(nvmem);
}

TEST_F(Nvmem, RegistrationChecks)
{
	struct keepout_case {
		nvmem_keepout_range k[2];
		unsigned n;
		int word_size, stride;
		int err;
		const char *message;
	};
	// Each row trips one check of check_keepouts: a second region starting at 0 after an end of
	// 12, an end before its start, a 2-byte region with 4-byte words, a 2-byte gap with 4-byte
	// words, and a start of 2 with stride 4. Two rows share a message, as region and gap are
	// tested together.
	const keepout_case cases[] = {
	    {{{8, 12, 0}, {0, 4, 0}},
	     2,
	     1,
	     1,
	     -ERANGE,
	     "Keepout regions aren't sorted or overlap."},
	    {{{8, 4, 0}, {}}, 1, 1, 1, -EINVAL, "Invalid keepout region."},
	    {{{0, 2, 0}, {}}, 1, 4, 1, -ERANGE, "Keepout regions violate word_size constraints."},
	    {{{4, 8, 0}, {10, 16, 0}},
	     2,
	     4,
	     1,
	     -ERANGE,
	     "Keepout regions violate word_size constraints."},
	    {{{2, 8, 0}, {}}, 1, 1, 4, -EINVAL, "Keepout regions violate stride."},
	};
	for (const keepout_case &c : cases) {
		SCOPED_TRACE(c.message);
		nvmem_provider_config cfg = config();
		cfg.keepout = c.k;
		cfg.nkeepout = c.n;
		cfg.word_size = c.word_size;
		cfg.stride = c.stride;
		printk_capture cap;
		nvmem_provider *nvmem = nvmem_provider_register(&cfg);
		ASSERT_TRUE(is_error_ptr(nvmem));
		EXPECT_EQ(ptr_error(nvmem), c.err);
		EXPECT_NE(cap.text().find(c.message), std::string::npos) << cap.text();
	}

	/* A cell past the end of the memory is refused with its name. */
	nvmem_cell_description cell = {};
	cell.name = "beyond";
	// 30 + 4 = 34 exceeds the 32 bytes of the memory. The cell is otherwise valid with the default
	// word size and stride of 1, so only the range check can refuse it.
	cell.offset = 30;
	cell.bytes = 4;
	nvmem_provider_config cfg = config();
	cfg.cells = &cell;
	cfg.ncells = 1;
	printk_capture cap;
	nvmem_provider *nvmem = nvmem_provider_register(&cfg);
	ASSERT_TRUE(is_error_ptr(nvmem));
	EXPECT_EQ(ptr_error(nvmem), -EINVAL);
	EXPECT_NE(cap.text().find("cell beyond"), std::string::npos);
	// None of the registrations above touched the memory, the refused ones included.
	EXPECT_EQ(mem.reads, 0);

	/* Without read and write, or without a device. */
	cfg = config();
	cfg.reg_read = nullptr;
	EXPECT_EQ(ptr_error(nvmem_provider_register(&cfg)), -EINVAL);
	cfg = config();
	cfg.dev = nullptr;
	EXPECT_EQ(ptr_error(nvmem_provider_register(&cfg)), -EINVAL);
}

TEST_F(Nvmem, NamesByIdentifier)
{
	nvmem_provider_config cfg = config();
	cfg.id = NVMEM_DEVID_NONE;
	nvmem_provider *plain = nvmem_provider_register(&cfg);
	ASSERT_FALSE(is_error_ptr(plain));
	EXPECT_STREQ(dev_name(&plain->dev), "test");
	cfg.id = NVMEM_DEVID_AUTO;
	nvmem_provider *numbered = nvmem_provider_register(&cfg);
	ASSERT_FALSE(is_error_ptr(numbered));
	// The expected number is taken from the provider, because the id depends on which ones are in
	// use at that moment.
	EXPECT_EQ(std::string(dev_name(&numbered->dev)), "test" + std::to_string(numbered->id));
	// A fixed number goes into the name as it is, although the provider still gets an allocated id
	// of its own.
	cfg.id = 7;
	nvmem_provider *given = nvmem_provider_register(&cfg);
	ASSERT_FALSE(is_error_ptr(given));
	EXPECT_STREQ(dev_name(&given->dev), "test7");
	EXPECT_TRUE(plain->read_only); /* no write function */
	nvmem_device_unregister(given);
	nvmem_device_unregister(numbered);
	nvmem_device_unregister(plain);
}

/* The provider's "nvmem" file, called as the settings file system would. */
ssize_t nvmem_file(nvmem_provider *nvmem, bool write, char *buf, loff_t pos, size_t count)
{
	// Reaches the attribute through the device type and calls it directly, so the permission bits
	// of the file play no part. Refusals seen in the test therefore come from file_read and
	// file_write themselves.
	const sysfs_bin_attribute *attr = nvmem->dev.type->groups[0]->bin_attrs[0];
	EXPECT_STREQ(attr->attr.name, "nvmem");
	return write ? attr->write(nullptr, &nvmem->dev.object, attr, buf, pos, count)
		     : attr->read(nullptr, &nvmem->dev.object, attr, buf, pos, count);
}

TEST_F(Nvmem, TheFileReadsAndWritesWholeWords)
{
	static const nvmem_keepout_range keep[] = {{8, 12, 0xaa}};
	nvmem_provider_config cfg = config();
	cfg.word_size = 2;
	cfg.stride = 2;
	cfg.reg_write = mem_write;
	cfg.keepout = keep;
	cfg.nkeepout = 1;
	nvmem_provider *nvmem = nvmem_provider_register(&cfg);
	ASSERT_FALSE(is_error_ptr(nvmem));
	EXPECT_FALSE(nvmem->read_only);
	char buf[32] = {};
	EXPECT_EQ(nvmem_file(nvmem, false, buf, 1, 4), -EINVAL); /* off the stride */
	EXPECT_EQ(nvmem_file(nvmem, false, buf, 0, 1), -EINVAL); /* below a word */
	EXPECT_EQ(nvmem_file(nvmem, false, buf, 2, 5), 4);       /* rounded down to words */
	EXPECT_EQ(buf[0], 0x12);
	EXPECT_EQ(nvmem_file(nvmem, false, buf, 30, 8), 2); /* clipped at the end */
	EXPECT_EQ(nvmem_file(nvmem, false, buf, 32, 2), 0);

	/* A write skips the keep-out. */
	memset(buf, 0x55, sizeof(buf));
	// The range [6, 14) is written as [6, 8) and [12, 14). The result is 8 because the four
	// skipped bytes count as handled; byte 8 keeps 0x18, and byte 14, just past the range, keeps
	// 0x1e.
	EXPECT_EQ(nvmem_file(nvmem, true, buf, 6, 8), 8);
	EXPECT_EQ(mem.bytes[6], 0x55);
	EXPECT_EQ(mem.bytes[8], 0x18);
	EXPECT_EQ(mem.bytes[12], 0x55);
	EXPECT_EQ(mem.bytes[14], 0x1e);

	// Set directly, as force_ro would do at run time. The write callback is still there, so the
	// -EPERM comes from the flag alone.
	nvmem->read_only = true;
	EXPECT_EQ(nvmem_file(nvmem, true, buf, 0, 2), -EPERM);
	nvmem_device_unregister(nvmem);
}

// Shared with the notifier callback, which has no other way to reach the test's state; it is
// cleared before use so that earlier events do not count.
std::vector<unsigned long> events;
int record_event(notifier_entry *, unsigned long event, void *)
{
	events.push_back(event);
	return 0;
}

TEST_F(Nvmem, EventsAndTheCompatibilityFile)
{
	notifier_entry listener = {record_event, nullptr, 0};
	ASSERT_EQ(blocking_notifier_chain_register(&nvmem_event_chain, &listener), 0);
	events.clear();
	nvmem_cell_description cell = {};
	cell.name = "serial";
	cell.offset = 0;
	cell.bytes = 4;
	nvmem_provider_config cfg = config();
	cfg.cells = &cell;
	cfg.ncells = 1;
	cfg.compat = 1;
	cfg.base_dev = &parent->dev;
	cfg.type = NVMEM_TYPE_FRAM;
	nvmem_provider *nvmem = nvmem_provider_register(&cfg);
	ASSERT_FALSE(is_error_ptr(nvmem));
	// Cells are announced before their provider, so a listener that gets NVMEM_ADD can already
	// find the configured cells on its list.
	EXPECT_EQ(events, (std::vector<unsigned long>{NVMEM_CELL_ADD, NVMEM_ADD}));
	kernfs_node *fram = kernfs_lookup_child_ns(parent->dev.object.dir, "fram", nullptr);
	ASSERT_NE(fram, nullptr);
	// There is no write callback and root_only is unset, which leaves read permission for all.
	EXPECT_EQ(fram->mode & 0777, 0444);
	// The lookup returned a reference, which has to be dropped before the file is removed below.
	kernfs_put(fram);
	nvmem_device_unregister(nvmem);
	// On removal the provider is announced first and its cells afterwards, while they are being
	// dropped.
	EXPECT_EQ(events, (std::vector<unsigned long>{NVMEM_CELL_ADD, NVMEM_ADD, NVMEM_REMOVE,
						      NVMEM_CELL_REMOVE}));
	EXPECT_EQ(kernfs_lookup_child_ns(parent->dev.object.dir, "fram", nullptr), nullptr);
	EXPECT_EQ(blocking_notifier_chain_unregister(&nvmem_event_chain, &listener), 0);

	/* The compatibility file needs a base device. */
	cfg.base_dev = nullptr;
	EXPECT_EQ(ptr_error(nvmem_provider_register(&cfg)), -EINVAL);
}

// Describes a provider whose layout holds a plain cell and a bit-field cell with phandles 1 and 2,
// a consumer naming both, and an orphan whose phandle 3 belongs to no node.
void *layout_blob(blob &b)
{
	b.begin("").cells("#address-cells", {1}).cells("#size-cells", {1});
	b.begin("otp").str("compatible", "test,otp");
	b.begin("nvmem-layout").str("compatible", "fixed-layout");
	b.cells("#address-cells", {1}).cells("#size-cells", {1});
	b.begin("key@8").cells("reg", {8, 4}).cells("phandle", {1}).end();
	b.begin("nibble@10").cells("reg", {0x10, 2}).cells("bits", {4, 8}).cells("phandle", {2});
	b.end();
	b.end(); /* nvmem-layout */
	b.end(); /* otp */
	// The length 11 covers both names with their terminators: 3 + 1 + 6 + 1. The order of the
	// names must match the order of the phandles, since the name's index selects the phandle.
	b.begin("consumer").cells("nvmem-cells", {1, 2}).raw("nvmem-cell-names", "key\0nibble", 11);
	b.end();
	b.begin("orphan").cells("nvmem-cells", {3}).end();
	b.end();
	return b.finish();
}

TEST_F(Nvmem, LayoutCellsDeferUntilTheLayoutBinds)
{
	blob b;
	test_tree t(layout_blob(b));
	nvmem_provider_config cfg = config();
	cfg.of_node = t.path("/otp");
	nvmem_provider *nvmem = nvmem_provider_register(&cfg);
	ASSERT_FALSE(is_error_ptr(nvmem));
	ASSERT_NE(nvmem->layout, nullptr);
	of_node *consumer = t.path("/consumer");

	// The layout device exists but has no driver yet, so the lookup must ask for a retry instead
	// of reporting a missing cell.
	nvmem_cell *cell = of_nvmem_cell_get(consumer, "key");
	ASSERT_TRUE(is_error_ptr(cell));
	EXPECT_EQ(ptr_error(cell), -EPROBE_DEFER);

	// Registering the driver binds the waiting layout device, and its probe adds the cells. This
	// works only if no earlier test registered the driver.
	ASSERT_EQ(fixed_layout_init(), 0);
	cell = of_nvmem_cell_get(consumer, "key");
	ASSERT_FALSE(is_error_ptr(cell)) << ptr_error(cell);
	size_t len = 0;
	void *value = nvmem_cell_read(cell, &len);
	ASSERT_FALSE(is_error_ptr(value));
	EXPECT_EQ(len, 4u);
	EXPECT_EQ(memcmp(value, mem.bytes + 8, 4), 0);
	kfree(value);

	nvmem_cell *nibble = of_nvmem_cell_get(consumer, "nibble");
	ASSERT_FALSE(is_error_ptr(nibble));
	value = nvmem_cell_read(nibble, &len);
	ASSERT_FALSE(is_error_ptr(value));
	// The field starts at bit 4 of byte 0x10, so the value joins the upper half of 0x20 with the
	// lower half of 0x21 and gives 0x12.
	EXPECT_EQ(static_cast<u8 *>(value)[0], u8((0x20 >> 4) | (0x21 << 4)));
	kfree(value);

	// An unknown name fails at the index lookup, while the orphan, asked with a null id, uses
	// index 0 and fails on the phandle. Neither is a deferral, as waiting would not help.
	EXPECT_EQ(ptr_error(of_nvmem_cell_get(consumer, "missing")), -ENOENT);
	EXPECT_EQ(ptr_error(of_nvmem_cell_get(t.path("/orphan"), nullptr)), -ENOENT);
	// Both handles are put first, so the unregistration below drops the last count and removes the
	// provider before the tree and the memory go out of scope.
	nvmem_cell_put(nibble);
	nvmem_cell_put(cell);
	nvmem_device_unregister(nvmem);
}

} // namespace
