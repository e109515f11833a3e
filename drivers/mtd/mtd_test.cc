/*
 * The flash core and its partitions over a RAM-backed fake master (no
 * console flash chip exists yet): the corrected-bitflip rule, erase and
 * bad-block rules, ranges that would wrap, name lookups, and the
 * partition table's special offsets, truncation, read-only forcing and
 * out-of-reach partitions, SLC emulation over a paired MLC master, and
 * the OTP areas as nvmem providers.
 */
#include "../../lib/test_errno.h"

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <norva/cdev.h>
#include <norva/do_mounts.h>
#include <norva/device.h>
#include <norva/err.h>
#include <norva/faux.h>
#include <norva/file.h>
#include <norva/fs.h>
#include <norva/ioctl.h>
#include <norva/mtd.h>
#include <norva/nvmem.h>

#include "../../lib/printk_capture.h"
#include "../../lib/sysfs_ready.h"
#include "../of/fdt_blob_test.h"
#include "../of/of_test_tree.h"
#include "mtdcore.h"

namespace
{

// Erase size of the plain fake chip and also the slot size of its bad-block vector. The bad-block
// callbacks divide by this constant and not by mtd.erasesize, so a chip that changes its erase
// size still gets 128 KiB slots.
constexpr u32 BLOCK = 128 * 1024;

/* A flash chip in memory that reports a fixed bitflip count on every read. */
struct fake_flash {
	// Value-initialised, so whatever the constructor leaves alone is zero or null: no bitflip
	// threshold, no pairing scheme, no OTP callbacks, no device tree node. Tests fill these in
	// before they register the chip.
	mtd_device mtd{};
	std::vector<u8> data;
	std::vector<bool> bad;
	int flips = 0;
	unsigned erases = 0;
	// Master offset of the latest read, which shows how the core translated an offset within a
	// partition.
	u64 last_read_at = 0;

	// Works only because the constructor stores its own address in private_data. A copied or moved
	// fake would still lead its callbacks to the old object, so each chip stays where it was
	// built.
	static fake_flash *of(mtd_device *m) { return static_cast<fake_flash *>(m->private_data); }
	// Returns the number of flips, not just 0 or an error. The core turns that count into success
	// or -EUCLEAN, so a positive value here is not a failure.
	static int read(mtd_device *m, u64 from, u64 len, u64 *retlen, u8 *buf)
	{
		fake_flash *f = of(m);
		f->last_read_at = from;
		// There is no range check here: the core has to refuse bad ranges first, and a request
		// that slipped through would run off the vector.
		memcpy(buf, f->data.data() + from, len);
		*retlen = len;
		m->ecc_counters.corrected_bits += u32(f->flips);
		return f->flips;
	}
	static int write(mtd_device *m, u64 to, u64 len, u64 *retlen, const u8 *buf)
	{
		memcpy(of(m)->data.data() + to, buf, len);
		*retlen = len;
		return 0;
	}
	// The count goes up on each call that gets this far, so a test can tell a request refused or
	// dropped by the core from one that reached the driver. Erased bytes read as 0xff, the same
	// state the constructor starts with.
	static int erase(mtd_device *m, mtd_erase_request *req)
	{
		of(m)->erases++;
		memset(of(m)->data.data() + req->start, 0xff, req->length);
		return 0;
	}
	static int is_bad(mtd_device *m, u64 ofs) { return of(m)->bad[ofs / BLOCK]; }
	static int mark_bad(mtd_device *m, u64 ofs)
	{
		of(m)->bad[ofs / BLOCK] = true;
		return 0;
	}

	// Builds a blank, writeable chip with no bad blocks. The strength is a parameter because the
	// bitflip rule depends on it; the bitflip threshold stays 0 unless a test sets it.
	fake_flash(const char *name, u64 size, u32 strength = 4)
	{
		data.assign(size, 0xff);
		// The division rounds down, so a chip smaller than 128 KiB gets no slot at all and must
		// resize this vector before a bad-block call indexes it.
		bad.assign(size / BLOCK, false);
		mtd.type = MTD_TYPE_NAND;
		mtd.flags = MTD_FLAG_WRITEABLE;
		mtd.size = size;
		mtd.erasesize = BLOCK;
		mtd.writesize = 2048;
		mtd.oobsize = 64;
		mtd.oobavail = 47;
		mtd.ecc_strength = strength;
		mtd.ecc_step_size = 512;
		mtd.name = name;
		mtd.read = read;
		mtd.write = write;
		mtd.erase = erase;
		mtd.block_is_bad = is_bad;
		mtd.block_mark_bad = mark_bad;
		mtd.private_data = this;
	}
};

// Brings up the driver core, character devices, nvmem and the MTD class for all tests of the
// suite. The chips themselves belong to the single tests, and each test must unregister what it
// registered, since numbers and names are shared by the whole process.
struct Mtd : ::testing::Test {
	static void SetUpTestSuite()
	{
		sysfs_ready();
		// Survives a second run of the suite in one process, such as with --gtest_repeat, where
		// registering the same buses and classes again would be wrong.
		static bool done;
		if (done)
			return;
		ASSERT_EQ(devices_init(), 0);
		ASSERT_EQ(buses_init(), 0);
		ASSERT_EQ(classes_init(), 0);
		chrdev_boot_init();
		/* The class alone: the booted kernel checks the rest of the start-up. */
		ASSERT_EQ(nvmem_init(), 0);
		ASSERT_EQ(faux_bus_start(), 0);
		ASSERT_EQ(class_register(&mtd_class), 0);
		(void)mtd_partition_parsers_init();
		// Set last: a failed ASSERT returns from this function early, and the flag then still says
		// the setup is not complete.
		done = true;
	}
};

// With strength 4 and threshold 0 the limit is 4, so 5 flips give -EUCLEAN and 3 give 0. An
// explicit threshold wins in both directions: 3 still reports the 5 flips, 6 hides them.
TEST_F(Mtd, CorrectedBitflipsAgainstTheThreshold)
{
	struct row {
		int flips;
		u32 strength, threshold;
		int want;
	} rows[] = {
	    {5, 4, 0, -EUCLEAN}, /* the threshold defaults to the strength */
	    {5, 4, 3, -EUCLEAN}, {5, 4, 6, 0},
	    {5, 0, 0, 0}, /* no ECC: bitflips are never reported */
	    {3, 4, 0, 0},
	};
	for (const row &r : rows) {
		fake_flash f("flips", 4 * BLOCK, r.strength);
		f.mtd.bitflip_threshold = r.threshold;
		f.flips = r.flips;
		// With no parser list, no table and no device tree node there is nothing to split, so the
		// whole chip becomes one device.
		ASSERT_EQ(mtd_register_with_partitions(&f.mtd, nullptr, nullptr, nullptr, 0), 0);
		u8 buf[16];
		u64 got = 0;
		EXPECT_EQ(mtd_read(&f.mtd, 0, sizeof(buf), &got, buf), r.want)
		    << r.flips << " flips, strength " << r.strength << ", threshold "
		    << r.threshold;
		EXPECT_EQ(got, sizeof(buf)) << "the data arrives whatever the result";
		// The chip is a local of the loop body, so it has to leave the core's tables before the
		// next row destroys it.
		EXPECT_EQ(mtd_unregister_master(&f.mtd), 0);
	}
}

TEST_F(Mtd, RangesEraseAndBadBlocks)
{
	fake_flash f("ranges", 4 * BLOCK);
	ASSERT_EQ(mtd_register_with_partitions(&f.mtd, nullptr, nullptr, nullptr, 0), 0);
	u8 buf[16];
	u64 got = 0;
	/* Starts near the top of the 64-bit range must not wrap past the size check. */
	for (u64 from : {u64(-8), u64(-1) - 15, u64(1) << 63, (u64(1) << 63) - 8, f.mtd.size + 1})
		EXPECT_EQ(mtd_read(&f.mtd, from, sizeof(buf), &got, buf), -EINVAL) << from;
	// As 64-bit arithmetic, 2^64 - 8 plus 16 is 8, which would look like a range inside the chip.
	// The check therefore cannot rest on the sum alone.
	EXPECT_EQ(mtd_write_bytes(&f.mtd, u64(-8), sizeof(buf), &got, buf), -EINVAL);
	// Starts inside the chip but has only 8 of its 16 bytes there: the request is refused, not
	// shortened. The next line is the last position where 16 bytes fit.
	EXPECT_EQ(mtd_read(&f.mtd, f.mtd.size - 8, 16, &got, buf), -EINVAL);
	EXPECT_EQ(mtd_read(&f.mtd, f.mtd.size - 16, 16, &got, buf), 0);

	mtd_erase_request e = {0, 0, 0};
	EXPECT_EQ(mtd_erase_range(&f.mtd, &e), 0);
	EXPECT_EQ(f.erases, 0u) << "an empty erase reaches no driver";
	// Start plus length wraps to BLOCK - 1, again a value that would pass a plain comparison with
	// the size.
	e = {BLOCK, u64(-1), 0};
	EXPECT_EQ(mtd_erase_range(&f.mtd, &e), -EINVAL);
	// The start is checked even when the length is 0, and an offset equal to the size is already
	// outside.
	e = {f.mtd.size, 0, 0};
	EXPECT_EQ(mtd_erase_range(&f.mtd, &e), -EINVAL);

	EXPECT_EQ(mtd_block_mark_bad(&f.mtd, BLOCK), 0);
	EXPECT_EQ(mtd_block_is_bad(&f.mtd, BLOCK), 1);
	EXPECT_EQ(mtd_block_mark_bad(&f.mtd, BLOCK), 0) << "already bad: nothing marked";
	// The fake has slots 0 to 3 only, so without the core's check this would index slot 4.
	EXPECT_EQ(mtd_block_is_bad(&f.mtd, f.mtd.size), -EINVAL);

	// Clearing the flag on a registered chip takes effect at once, because the core looks at it on
	// each call.
	f.mtd.flags &= ~MTD_FLAG_WRITEABLE;
	// The same empty erase succeeded above while the chip was writeable, so the read-only check
	// comes before the shortcut for length 0.
	e = {0, 0, 0};
	EXPECT_EQ(mtd_erase_range(&f.mtd, &e), -EROFS);
	EXPECT_EQ(mtd_write_bytes(&f.mtd, 0, sizeof(buf), &got, buf), -EROFS);
	EXPECT_EQ(mtd_block_mark_bad(&f.mtd, 0), -EROFS);
	EXPECT_EQ(mtd_unregister_master(&f.mtd), 0);
}

TEST_F(Mtd, NumbersAndNameLookups)
{
	fake_flash a("same", 2 * BLOCK), b("same", 2 * BLOCK);
	ASSERT_EQ(mtd_register_with_partitions(&a.mtd, nullptr, nullptr, nullptr, 0), 0);
	ASSERT_EQ(mtd_register_with_partitions(&b.mtd, nullptr, nullptr, nullptr, 0), 0);
	// Holds only if earlier tests gave back their numbers; a leftover device could sit between the
	// two.
	EXPECT_EQ(b.mtd.number, a.mtd.number + 1);
	mtd_device *m = get_mtd_device_nm("same");
	ASSERT_FALSE(is_error_ptr(m));
	EXPECT_EQ(m, &a.mtd) << "the lower number of two equal names";
	// The lookup took a reference, which has to be dropped before the chip is unregistered further
	// down.
	put_mtd_device(m);
	EXPECT_EQ(ptr_error(get_mtd_device_nm("missing")), -ENODEV);
	// When both a device and a number are given they must belong together; here b is paired with
	// the number of a.
	EXPECT_EQ(ptr_error(get_mtd_device_num(&b.mtd, a.mtd.number)), -ENODEV);
	EXPECT_EQ(ptr_error(get_mtd_device_num(nullptr, -2)), -ENODEV);
	EXPECT_EQ(mtd_register_device(&a.mtd), -EEXIST);
	// Kept because the chip that follows should get this number again. The second chip still holds
	// the next one, so the freed number is the lower of the two.
	int freed = a.mtd.number;
	EXPECT_EQ(mtd_unregister_master(&a.mtd), 0);
	EXPECT_EQ(mtd_unregister_device(&a.mtd), -ENODEV);
	fake_flash c("again", 2 * BLOCK);
	ASSERT_EQ(mtd_register_with_partitions(&c.mtd, nullptr, nullptr, nullptr, 0), 0);
	EXPECT_EQ(c.mtd.number, freed) << "the lowest free number";
	EXPECT_EQ(mtd_unregister_master(&b.mtd), 0);
	EXPECT_EQ(mtd_unregister_master(&c.mtd), 0);
}

TEST_F(Mtd, AliasNumbersAndRootDevice)
{
	// The tree says two things about /flash: the alias mtd3 asks for number 3, and the empty
	// norva,rootfs property marks it as the root device.
	blob b;
	b.begin("");
	b.begin("aliases").str("mtd3", "/flash").end();
	b.begin("flash").raw("norva,rootfs", nullptr, 0).end();
	b.end();
	test_tree t(b.finish());
	fake_flash f("aliased", 2 * BLOCK), clash("clash", 2 * BLOCK);
	f.mtd.dev.of_node = t.path("/flash");
	clash.mtd.dev.of_node = t.path("/flash");
	// Registration overwrites this global, so it is put back at the end to keep the test from
	// affecting others.
	u32 saved_root = root_devnum;
	printk_capture cap;
	ASSERT_EQ(mtd_register_with_partitions(&f.mtd, nullptr, nullptr, nullptr, 0), 0);
	EXPECT_EQ(f.mtd.number, 3) << "the alias's number though 0-2 are free";
	// Major 31 with the MTD number as the minor.
	EXPECT_EQ(root_devnum, dev_make(31, 3));
	EXPECT_NE(cap.text().find("mtd: setting mtd3 (aliased) as root device"), std::string::npos);
	EXPECT_LT(mtd_register_with_partitions(&clash.mtd, nullptr, nullptr, nullptr, 0), 0)
	    << "a second device with the same alias";
	// The refused chip must not stay half registered. That is also why only the first chip is
	// unregistered below.
	EXPECT_FALSE(device_is_registered(&clash.mtd.dev));
	EXPECT_EQ(mtd_unregister_master(&f.mtd), 0);
	root_devnum = saved_root;
}

/* The partition request of the character device, big-endian, as a user program builds it. */
struct partition_request {
	// Layout used here: the operation at byte 0, the size of the data block at 8 and its address
	// at 12. Bytes 4 to 7 stay zero.
	u8 head[16] = {};
	u8 data[152] = {};
	// Refills the same request for each use. The data block holds start at 0, length at 8,
	// partition number at 16 and the name from 20. strncpy pads with zeros up to 63 bytes, so a
	// shorter name leaves nothing of the former one, and byte 83 keeps its initial zero as the
	// terminator.
	void set(s32 op, s64 start, s64 length, s32 pno, const char *name)
	{
		put32(head, u32(op));
		put32(head + 8, 152);
		// The address field is 32 bits wide, so the request works only where the address of data
		// fits in 32 bits.
		put32(head + 12, u32(reinterpret_cast<uintptr_t>(data)));
		put64(data, u64(start));
		put64(data + 8, u64(length));
		put32(data + 16, u32(pno));
		strncpy(reinterpret_cast<char *>(data + 20), name, 63);
	}
	static void put32(u8 *p, u32 v)
	{
		for (int i = 0; i < 4; i++)
			p[i] = u8(v >> (24 - 8 * i));
	}
	// High word first, so BLOCK becomes 00 00 00 00 00 02 00 00.
	static void put64(u8 *p, u64 v)
	{
		put32(p, u32(v >> 32));
		put32(p + 4, u32(v));
	}
};

// Lists the direct partitions in list order by walking the circular list until it is back at its
// head. The pointers are borrowed: they take no reference and must not be used once the partitions
// are unregistered.
std::vector<mtd_device *> children(mtd_device *m)
{
	std::vector<mtd_device *> v;
	for (list_head *p = m->children.next; p != &m->children; p = p->next)
		v.push_back(record_of(p, mtd_device, partition_link));
	return v;
}

/*
 * Partitions from the device tree: a "partitions" node compatible with
 * "fixed-partitions" (names from "label" or the node, flags from
 * "read-only", "lock" and "slc-mode"), children straight under the flash
 * node (compatible ones and ones without "reg" skipped, #size-cells 0
 * taken as 1), the obsolete "partitions" property, and the refusals: a
 * dedicated child without "reg" fails the parse, and a partitions node of
 * another kind is left to its own parser.
 */
TEST_F(Mtd, PartitionsFromTheDeviceTree)
{
	struct part {
		const char *name;
		u64 offset, size;
		bool writeable;
	};
	// Parser lists end with a null pointer. This one names just the parser for the obsolete
	// property.
	static const char *const old_binding[] = {"ofoldpart", nullptr};
	struct row {
		const char *what;
		// Fills in the flash node, which the loop has already opened. Each function must close the
		// nodes it begins and leave the flash node itself open.
		void (*flash)(blob &b);
		std::vector<part> want;
		const char *message;
		const char *const *types = nullptr; /* the default list */
	} rows[] = {
	    {"fixed-partitions",
	     [](blob &b) {
		     // The first child has a label, which wins over its node name. The second has none and
		     // is called "data", the node name without its unit address; 0x40000 is two blocks.
		     b.begin("partitions")
			 .str("compatible", "fixed-partitions")
			 .cells("#address-cells", {1})
			 .cells("#size-cells", {1});
		     b.begin("boot@0")
			 .str("label", "boot1")
			 .cells("reg", {0, 2 * BLOCK})
			 .raw("read-only", nullptr, 0);
		     b.end();
		     b.begin("data@40000").cells("reg", {2 * BLOCK, 4 * BLOCK}).end();
		     b.end();
	     },
	     {{"boot1", 0, 2 * BLOCK, false}, {"data", 2 * BLOCK, 4 * BLOCK, true}},
	     nullptr},
	    {"children of the flash node",
	     [](blob &b) {
		     b.cells("#address-cells", {1}).cells("#size-cells", {0});
		     b.begin("a@0").cells("reg", {0, BLOCK}).end();
		     b.begin("dev@1")
			 .str("compatible", "acme,thing")
			 .cells("reg", {BLOCK, BLOCK})
			 .end();
		     b.begin("noreg").end();
		     b.begin("b@20000").cells("reg", {BLOCK, 3 * BLOCK}).end();
	     },
	     {{"a", 0, BLOCK, true}, {"b", BLOCK, 3 * BLOCK, true}},
	     "#size-cells is wrongly set to <0>, assuming <1>"},
	    {"obsolete property",
	     [](blob &b) {
		     // Pairs of offset and size, where the lowest bit of the size marks the partition
		     // read-only: BLOCK | 1 gives a size of BLOCK and no writeable flag.
		     b.cells("partitions", {0, BLOCK | 1, BLOCK, 2 * BLOCK});
		     // The 13 bytes are 5 + 1 + 6 + 1: both names with their terminators, the last one
		     // being the literal's own.
		     b.raw("partition-names", "first\0second", 13);
	     },
	     {{"first", 0, BLOCK, false}, {"second", BLOCK, 2 * BLOCK, true}},
	     "Device tree uses obsolete partition map binding",
	     old_binding},
	    {"a dedicated child without reg",
	     [](blob &b) {
		     b.begin("partitions").str("compatible", "fixed-partitions");
		     b.begin("x").end();
		     b.end();
	     },
	     {},
	     "error parsing ofpart partition"},
	    {"another kind of partitions node",
	     [](blob &b) {
		     b.begin("partitions").str("compatible", "acme,table");
		     b.begin("p@0").cells("reg", {0, BLOCK}).end();
		     b.end();
	     },
	     {},
	     nullptr},
	};
	for (const row &r : rows) {
		blob b;
		b.begin("").cells("#address-cells", {1}).cells("#size-cells", {1});
		b.begin("flash");
		r.flash(b);
		b.end().end();
		// Declared before the chip, so it is destroyed after it; the chip's of_node points into
		// this tree.
		test_tree t(b.finish());
		fake_flash f("tree", 16 * BLOCK);
		f.mtd.dev.of_node = t.path("/flash");
		printk_capture cap;
		// Returns 0 in each row, even where the parser reports an error: a failed or absent
		// partition map falls back to the whole chip.
		ASSERT_EQ(mtd_register_with_partitions(&f.mtd, r.types, nullptr, nullptr, 0), 0)
		    << r.what;
		std::vector<mtd_device *> p = children(&f.mtd);
		EXPECT_EQ(p.size(), r.want.size()) << r.what << cap.text();
		// A wrong count has already been reported; emptying the list keeps the loop from indexing
		// past the expected rows.
		if (p.size() != r.want.size())
			p.clear();
		for (size_t k = 0; k < p.size(); k++) {
			EXPECT_STREQ(p[k]->name, r.want[k].name) << r.what;
			EXPECT_EQ(p[k]->offset_in_parent, r.want[k].offset) << r.what;
			EXPECT_EQ(p[k]->size, r.want[k].size) << r.what;
			EXPECT_EQ(bool(p[k]->flags & MTD_FLAG_WRITEABLE), r.want[k].writeable)
			    << r.what << " " << r.want[k].name;
		}
		if (r.want.empty())
			EXPECT_TRUE(device_is_registered(&f.mtd.dev))
			    << r.what << ": the whole chip";
		if (r.message)
			EXPECT_NE(cap.text().find(r.message), std::string::npos)
			    << r.what << cap.text();
		EXPECT_EQ(mtd_unregister_master(&f.mtd), 0) << r.what;
	}
}

TEST_F(Mtd, PartitionTable)
{
	fake_flash f("chip", 64 * BLOCK);
	f.flips = 2;
	// Size comes before offset. An offset of u64(-1) continues where the previous entry ended and
	// u64(-2) also rounds up to a block. So boot covers 0 to 1 MiB, kernel 1 to 3 MiB, and odd
	// ends at 3 MiB + 128 KiB + 512, which moves the next entry to 3 MiB + 256 KiB. For "huge", 60
	// blocks plus 2^64 minus 4 blocks wraps to 56 blocks, which would seem to fit; the right size
	// is the 4 blocks left of 64.
	const mtd_partition_desc table[] = {
	    {"boot", nullptr, 1 << 20, 0, 0, 0, nullptr},
	    {"kernel", nullptr, 2 << 20, u64(-1), 0, 0, nullptr},
	    /* Starts off a block: read-only. */
	    {"odd", nullptr, BLOCK, 3 * (1 << 20) + 512, 0, 0, nullptr},
	    /* The next block after the odd one. */
	    {"moved", nullptr, BLOCK, u64(-2), 0, 0, nullptr},
	    {"rest", nullptr, 0, u64(-1), 0, 0, nullptr}, /* up to the end */
	    /* Out of reach: kept, size 0. */
	    {"beyond", nullptr, BLOCK, 128 * u64(BLOCK), 0, 0, nullptr},
	    /* Offset plus size wraps past 2^64: cut to the parent all the same. */
	    {"huge", nullptr, u64(-1) - 4 * u64(BLOCK) + 1, 60 * u64(BLOCK), 0, 0, nullptr},
	};
	printk_capture cap;
	ASSERT_EQ(mtd_register_with_partitions(&f.mtd, nullptr, nullptr, table, 7), 0);
	std::vector<mtd_device *> p = children(&f.mtd);
	ASSERT_EQ(p.size(), 7u);
	EXPECT_EQ(p[0]->offset_in_parent, 0u);
	EXPECT_EQ(p[0]->size, 1u << 20);
	EXPECT_EQ(p[1]->offset_in_parent, 1u << 20);
	EXPECT_EQ(p[1]->size, 2u << 20);
	EXPECT_FALSE(p[2]->flags & MTD_FLAG_WRITEABLE);
	EXPECT_TRUE(p[1]->flags & MTD_FLAG_WRITEABLE);
	EXPECT_EQ(p[3]->offset_in_parent, 3 * (1u << 20) + 2 * BLOCK);
	EXPECT_EQ(p[4]->offset_in_parent + p[4]->size, f.mtd.size);
	EXPECT_EQ(p[5]->size, 0u);
	EXPECT_EQ(p[5]->number, p[4]->number + 1) << "the numbers stay";
	EXPECT_EQ(p[6]->size, 4u * BLOCK);
	std::string log = cap.text();
	EXPECT_NE(log.find("Moving partition 3: "), std::string::npos);
	EXPECT_NE(log.find("doesn't start on an erase/write block boundary -- force read-only"),
		  std::string::npos);
	EXPECT_NE(log.find("mtd: partition \"beyond\" is out of reach -- disabled"),
		  std::string::npos);
	EXPECT_NE(log.find("mtd: partition \"huge\" extends beyond the end of device \"chip\""),
		  std::string::npos);
	EXPECT_FALSE(device_is_registered(&f.mtd.dev)) << "a partitioned master has no number";

	/* A partition's read lands at its offset in the master and counts its corrections. */
	u8 buf[8];
	u64 got = 0;
	// Two flips are below the strength of 4, so the read succeeds while the corrections are still
	// counted.
	EXPECT_EQ(mtd_read(p[1], 16, sizeof(buf), &got, buf), 0);
	EXPECT_EQ(f.last_read_at, (1u << 20) + 16);
	EXPECT_EQ(p[1]->ecc_counters.corrected_bits, 2u);
	/* The end of a partition is its own, not the master's. */
	EXPECT_EQ(mtd_read(p[0], (1 << 20) - 4, sizeof(buf), &got, buf), -EINVAL);
	EXPECT_EQ(mtd_block_mark_bad(p[1], BLOCK), 0);
	EXPECT_EQ(p[1]->ecc_counters.bad_blocks, 1u);
	// Block 1 of the kernel partition is slot 8 + 1 = 9 of the master, since 1 MiB is 8 blocks.
	EXPECT_TRUE(f.bad[(1 << 20) / BLOCK + 1]);

	/* A reference on a partition holds it; the master keeps none of its own. */
	mtd_device *ref = get_mtd_device_num(nullptr, p[1]->number);
	ASSERT_EQ(ref, p[1]);
	EXPECT_EQ(p[1]->refcount, 2u);
	put_mtd_device(ref);
	EXPECT_EQ(p[1]->refcount, 1u);
	// Unregistering the master removes its partitions as well, so the pointers in p are stale from
	// here on.
	EXPECT_EQ(mtd_unregister_master(&f.mtd), 0);
	EXPECT_TRUE(children(&f.mtd).empty());
}

/* An open of /dev/mtd<minor/2> (or its "ro" node), as the character layer makes it. */
struct node_file {
	// Zeroed, aligned storage stands in for an inode without running a constructor. Only rdev is
	// ever filled in.
	alignas(inode) unsigned char space[sizeof(inode)] = {};
	// Bound to this object's own storage; a copy would go on referring to the inode of the
	// original.
	inode &node = *reinterpret_cast<inode *>(space);
	file f{};
	// The mode is set first because the open operation compares it with the minor and with the
	// device's flags.
	int open(unsigned minor, bool write)
	{
		node.rdev = dev_make(MTD_CHAR_MAJOR, minor);
		f.mode = write ? FM_READ | FM_WRITE : FM_READ;
		return mtd_char_fops.open(&node, &f);
	}
	// The table holds the handler under another function type, so it is cast to file_ioctl_fn
	// before the call.
	long ioctl(unsigned cmd, void *arg)
	{
		return reinterpret_cast<file_ioctl_fn>(mtd_char_fops.ioctl)(
		    &f, cmd, reinterpret_cast<unsigned long>(arg));
	}
	// Releases only a file that was really opened. A test that calls release itself must clear
	// private_data afterwards, or the file would be released twice.
	~node_file()
	{
		if (f.private_data)
			(void)mtd_char_fops.release(&node, &f);
	}
};

// Reverse of put32. The casts come before the shifts so that a high first byte is not shifted into
// the sign bit of an int.
u32 be(const u8 *p)
{
	return u32(p[0]) << 24 | u32(p[1]) << 16 | u32(p[2]) << 8 | p[3];
}

TEST_F(Mtd, CharacterDevice)
{
	fake_flash f("chardev", 4 * BLOCK);
	ASSERT_EQ(mtd_register_with_partitions(&f.mtd, nullptr, nullptr, nullptr, 0), 0);
	// Each device owns two minors: the even one is the normal node and the odd one after it the
	// read-only node.
	unsigned minor = unsigned(2 * f.mtd.number);
	{
		node_file ro;
		EXPECT_EQ(ro.open(minor + 1, true), -EACCES)
		    << "the ro node opens for reading only";
		EXPECT_EQ(ro.open(minor + 2, false), -ENODEV) << "no such device";
	}
	for (size_t i = 0; i < f.data.size(); i++)
		f.data[i] = u8(i * 7);
	node_file rd;
	ASSERT_EQ(rd.open(minor + 1, false), 0);
	char buf[100];
	s64 pos = s64(f.mtd.size) - 50;
	EXPECT_EQ(mtd_char_fops.read(&rd.f, buf, sizeof(buf), &pos), 50) << "cut at the end";
	EXPECT_EQ(u8(buf[0]), u8((f.mtd.size - 50) * 7));
	EXPECT_EQ(pos, s64(f.mtd.size));
	// At the end of the device a read returns 0, the usual end of file. The negative position
	// below gives 0 too, not an error.
	EXPECT_EQ(mtd_char_fops.read(&rd.f, buf, sizeof(buf), &pos), 0);
	pos = -5;
	EXPECT_EQ(mtd_char_fops.read(&rd.f, buf, sizeof(buf), &pos), 0);

	u8 info[32];
	ASSERT_EQ(rd.ioctl(0x40204d01, info), 0);
	EXPECT_EQ(info[0], MTD_TYPE_NAND);
	EXPECT_EQ(be(info + 4), MTD_FLAG_WRITEABLE);
	EXPECT_EQ(be(info + 8), 4 * BLOCK);
	EXPECT_EQ(be(info + 12), BLOCK);
	EXPECT_EQ(be(info + 16), 2048u);
	EXPECT_EQ(be(info + 20), 64u);

	u8 erase[8] = {0, 0, 0, 0, 0, 2, 0, 0}; /* start 0, length 128 KiB, big-endian */
	EXPECT_EQ(rd.ioctl(0x80084d02, erase), -EPERM) << "erasing needs a file open for writing";
	// Offset 0x20000, the start of block 1. Asking about a block is allowed on a read-only file,
	// marking it is not.
	u8 offset64[8] = {0, 0, 0, 0, 0, 2, 0, 0};
	EXPECT_EQ(rd.ioctl(0x80084d0b, offset64), 0) << "the bad-block query works read-only";
	EXPECT_EQ(rd.ioctl(0x80084d0c, offset64), -EPERM);
	u8 region[16] = {};
	EXPECT_EQ(rd.ioctl(0xc0104d08, region), -EINVAL) << "region index = count (0)";
	EXPECT_EQ(rd.ioctl(0x12345678, region), -ENOTTY);

	node_file rw;
	ASSERT_EQ(rw.open(minor, true), 0);
	EXPECT_EQ(rw.ioctl(0x80084d02, erase), 0);
	EXPECT_EQ(f.erases, 1u);
	// The fill pattern had put 5 * 7 = 35 here, so 0xff proves that the erase reached the data.
	EXPECT_EQ(f.data[5], 0xff);
	u8 unaligned[8] = {0, 0, 0, 0, 0xff, 0xff, 0xff, 0xff};
	EXPECT_EQ(rw.ioctl(0x80084d02, unaligned), -EINVAL) << "beyond the end";
	/* A 64-bit erase whose start and length would wrap past the size check. */
	u8 erase64[16] = {0x7f, 0xff, 0xff, 0xff, 0xff, 0xff, 0x00, 0x00,
			  0x00, 0x00, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00};
	// The start is 0x7fffffffffff0000, and adding 0x20000 goes past 2^63, which is negative as a
	// signed number.
	EXPECT_EQ(rw.ioctl(0x80104d14, erase64), -EINVAL);
	// Neither of the two refused erases got as far as the driver.
	EXPECT_EQ(f.erases, 1u);
	const char text[] = "hello";
	pos = s64(f.mtd.size);
	// Unlike a read, a write at the end is an error, as nothing can be stored. Three bytes before
	// the end it is cut to "hel", which leaves 'l' in the last byte.
	EXPECT_EQ(mtd_char_fops.write(&rw.f, text, 5, &pos), -ENOSPC);
	pos = s64(f.mtd.size) - 3;
	EXPECT_EQ(mtd_char_fops.write(&rw.f, text, 5, &pos), 3);
	EXPECT_EQ(f.data[f.mtd.size - 1], u8('l'));
	EXPECT_EQ(mtd_char_fops.seek(&rw.f, 10, 2), -EINVAL) << "no seeking past the end";

	/* Run-time partitions. */
	partition_request pr;
	struct {
		s64 start, length;
		int want;
	} adds[] = {
	    {-1, BLOCK, -EINVAL},                  /* the special offsets are not for users */
	    {0, s64((u64(1) << 63) - 1), -EINVAL}, /* start + length would wrap */
	    {BLOCK, s64((u64(1) << 63) - BLOCK), -EINVAL}, /* ... past 2^63 too */
	    {s64(4 * BLOCK), BLOCK, -EINVAL},              /* at the end */
	    {-BLOCK, BLOCK, -EINVAL},
	    {BLOCK, 4 * BLOCK, -EINVAL}, /* longer than what is left */
	    {2 * BLOCK, 0, 0},           /* to the end */
	};
	for (auto &a : adds) {
		// Operation 1 adds a partition and 2 deletes the one with the given number; 3, tried
		// further down, is unknown.
		pr.set(1, a.start, a.length, 0, "runtime");
		EXPECT_EQ(rw.ioctl(0x20001269, &pr), a.want) << a.start << " + " << a.length;
	}
	// Exactly one child: the refused requests left nothing behind. Its length of 0 was turned into
	// the 2 blocks left after offset 2 * BLOCK.
	ASSERT_EQ(children(&f.mtd).size(), 1u);
	mtd_device *rt = children(&f.mtd)[0];
	EXPECT_EQ(rt->offset_in_parent, 2u * BLOCK);
	EXPECT_EQ(rt->size, 2u * BLOCK);
	EXPECT_STREQ(rt->name, "runtime");
	pr.set(2, 0, 0, rt->number + 5, "");
	EXPECT_EQ(rw.ioctl(0x20001269, &pr), -EINVAL) << "no child with that number";
	pr.set(2, 0, 0, -1, "");
	EXPECT_EQ(rw.ioctl(0x20001269, &pr), -EINVAL);
	pr.set(3, 0, 0, 0, "");
	EXPECT_EQ(rw.ioctl(0x20001269, &pr), -EINVAL);
	// Deletes the partition rt points to, so rt must not be used after this request.
	pr.set(2, 0, 0, rt->number, "");
	EXPECT_EQ(rw.ioctl(0x20001269, &pr), 0);
	EXPECT_TRUE(children(&f.mtd).empty());

	f.mtd.flags &= ~MTD_FLAG_WRITEABLE;
	node_file denied;
	EXPECT_EQ(denied.open(minor, true), -EACCES) << "a read-only device opens for reading only";
	f.mtd.flags |= MTD_FLAG_WRITEABLE;
	// Both files are closed by hand before the chip is unregistered, because their destructors run
	// only at the end of the test, when the device is already gone.
	for (node_file *nf : {&rd, &rw}) {
		EXPECT_EQ(mtd_char_fops.release(&nf->node, &nf->f), 0);
		nf->f.private_data = nullptr;
	}
	EXPECT_EQ(mtd_unregister_master(&f.mtd), 0);
}

} // namespace

/*
 * An MLC chip of 4-page blocks in pairs of two write units: pair p holds
 * units 2p and 2p + 1. The SLC view uses only group 0 of each pair.
 */
struct mlc_flash : fake_flash {
	// Master offsets in the order of the calls, which shows how one read of a partition was split
	// into pages.
	std::vector<u64> reads;
	// Pair 1, group 1 gives unit 3. Group 0 always gives an even unit, so the SLC view uses pages
	// 0 and 2 of each block.
	static int unit_of(mtd_device *, const mtd_page_pair_position *info)
	{
		return 2 * info->pair_index + info->group_index;
	}
	// The downcast is valid because only the mlc_flash constructor installs this callback.
	static int read_logged(mtd_device *m, u64 from, u64 len, u64 *retlen, u8 *buf)
	{
		static_cast<mlc_flash *>(of(m))->reads.push_back(from);
		return read(m, from, len, retlen, buf);
	}
	// Static, so the pointer kept in the chip stays valid. It gives two groups and the mapping
	// from a pair to its write unit.
	static constexpr mtd_page_pairing_scheme scheme = {2, nullptr, unit_of};
	mlc_flash() : fake_flash("mlc", 8 * 8192)
	{
		mtd.type = MTD_TYPE_MLC_NAND;
		mtd.erasesize = 8192;
		mtd.pairing_scheme = &scheme;
		mtd.read = read_logged;
		// The chip is 64 KiB, less than one 128 KiB slot, so the base constructor made this vector
		// empty. One slot now covers the whole chip.
		bad.assign(data.size() / BLOCK + 1, false);
	}
};

TEST_F(Mtd, PairingAndEmulatedSlc)
{
	fake_flash plain("plain", 4 * BLOCK);
	EXPECT_EQ(mtd_pairing_group_count(&plain.mtd), 1);
	mtd_page_pair_position pos = {5, 0};
	EXPECT_EQ(mtd_pairing_to_write_unit(&plain.mtd, &pos), 5) << "no scheme: the pair itself";
	// 128 KiB blocks with 2 KiB pages hold 64 units, so without a scheme the pairs run from 0 to
	// 63 and group 0 is the only one.
	for (mtd_page_pair_position bad : {mtd_page_pair_position{64, 0}, {-1, 0}, {0, 1}})
		EXPECT_EQ(mtd_pairing_to_write_unit(&plain.mtd, &bad), -EINVAL)
		    << bad.pair_index << "/" << bad.group_index;
	EXPECT_EQ(mtd_pairing_to_write_unit(&plain.mtd, nullptr), -EINVAL);

	mlc_flash f;
	f.mtd.writesize = 2048;
	// Each byte holds the number of its page, so the data read back tells which page it came from.
	for (size_t i = 0; i < f.data.size(); i++)
		f.data[i] = u8(i / 2048);
	mtd_page_pair_position last = {1, 1};
	EXPECT_EQ(mtd_pairing_to_write_unit(&f.mtd, &last), 3);
	// Size 0 means up to the end: all 8 master blocks, seen as 4096 bytes each.
	const mtd_partition_desc table[] = {
	    {"slc", nullptr, 0, 0, 0, MTD_FLAG_SLC_ON_MLC, nullptr},
	};
	ASSERT_EQ(mtd_register_with_partitions(&f.mtd, nullptr, nullptr, table, 1), 0);
	std::vector<mtd_device *> p = children(&f.mtd);
	ASSERT_EQ(p.size(), 1u);
	mtd_device *slc = p[0];
	EXPECT_EQ(slc->erasesize, 4096u) << "half the master's block";
	EXPECT_EQ(slc->size, 8u * 4096);

	/* Two pages from the middle of the last pair of block 0: the rest goes to block 1. */
	u8 buf[4096];
	u64 got = 0;
	f.flips = 0;
	// Offset 3072 is 1024 bytes into the second emulated page, which is pair 1 and write unit 2,
	// so master offset 5120. That page has 1024 bytes left; the rest comes from emulated offset
	// 4096, which is master offset 8192. The first bytes are therefore 2 and 4, the numbers of the
	// two pages.
	EXPECT_EQ(mtd_read(slc, 2048 + 1024, 2048, &got, buf), 0);
	EXPECT_EQ(got, 2048u);
	ASSERT_EQ(f.reads.size(), 2u);
	EXPECT_EQ(f.reads[0], 2u * 2048 + 1024) << "pair 1 is write unit 2";
	EXPECT_EQ(f.reads[1], 8192u) << "pair 0 of the next master block";
	EXPECT_EQ(buf[0], 2);
	EXPECT_EQ(buf[1024], 4);

	/* Writes take the same units; erases and bad blocks speak in master blocks. */
	memset(buf, 0x5a, sizeof(buf));
	EXPECT_EQ(mtd_write_bytes(slc, 4096, 2048, &got, buf), 0);
	EXPECT_EQ(f.data[8192], 0x5a);
	EXPECT_EQ(f.data[8192 + 2048], 5) << "group 1 of the pair is left alone";
	// Emulated blocks 1 and 2 become master bytes 8192 to 24575, including the pages the SLC view
	// never shows. The byte at 24576 keeps its page number, 12.
	mtd_erase_request er = {4096, 2 * 4096, MTD_NO_FAIL_ADDR};
	EXPECT_EQ(mtd_erase_range(slc, &er), 0);
	EXPECT_EQ(f.data[8192], 0xff);
	EXPECT_EQ(f.data[3 * 8192 - 1], 0xff) << "two emulated blocks are two master blocks";
	EXPECT_EQ(f.data[3 * 8192], 6 * 4 / 2) << "and no more";
	EXPECT_EQ(mtd_block_mark_bad(slc, 2 * 4096), 0);
	EXPECT_TRUE(f.bad[0]) << "master offset 16384 is in the fake's first 128 KiB slot";
	EXPECT_EQ(mtd_unregister_master(&f.mtd), 0);

	/* Only an MLC master with a pairing scheme can be emulated. */
	fake_flash slcchip("slc-chip", 8 * BLOCK);
	EXPECT_EQ(mtd_register_with_partitions(&slcchip.mtd, nullptr, nullptr, table, 1), -EINVAL);
}

/* A chip with OTP areas: the user area of two regions, the factory one absent or failing. */
struct otp_flash : fake_flash {
	// -ENODATA means that the area does not exist, which registration accepts. Another error, such
	// as the -EIO set later, makes registration fail.
	int factory_info_error = -ENODATA;
	u8 user[48];
	// Reports the size of the region table in bytes, not the number of regions. The lengths 16 and
	// 32 add up to the 48 bytes of the user array.
	static int user_info(mtd_device *, u64 len, u64 *retlen, mtd_otp_region_info *buf)
	{
		const mtd_otp_region_info regions[] = {{0, 16, 1}, {16, 32, 0}};
		if (len < sizeof(regions))
			return -ENOSPC;
		memcpy(buf, regions, sizeof(regions));
		*retlen = sizeof(regions);
		return 0;
	}
	static int user_read(mtd_device *m, u64 from, u64 len, u64 *retlen, u8 *buf)
	{
		auto *f = static_cast<otp_flash *>(of(m));
		// Comparing first keeps the subtraction from going below zero. A read at 46 for 4 bytes
		// succeeds with 2, and the caller has to notice the short length.
		u64 n = from >= sizeof(f->user) ? 0 : std::min<u64>(len, sizeof(f->user) - from);
		memcpy(buf, f->user + from, n);
		*retlen = n;
		return 0;
	}
	static int factory_info(mtd_device *m, u64, u64 *, mtd_otp_region_info *)
	{
		return static_cast<otp_flash *>(of(m))->factory_info_error;
	}
	otp_flash() : fake_flash("otp", 4 * BLOCK)
	{
		for (size_t i = 0; i < sizeof(user); i++)
			user[i] = u8(0xa0 + i);
		mtd.get_user_otp_info = user_info;
		mtd.read_user_otp = user_read;
		mtd.get_factory_otp_info = factory_info;
		// Serves the same bytes as the user area. It matters only once a test replaces the factory
		// info callback, which by default returns an error.
		mtd.read_factory_otp = user_read;
	}
};

TEST_F(Mtd, OtpAreasAsNvmemProviders)
{
	// Shared by the three chips below, so it is created first and destroyed after the last of them
	// has left its scope.
	faux_device *parent = faux_device_create("otp-controller", nullptr, nullptr);
	ASSERT_NE(parent, nullptr);
	{
		otp_flash f;
		f.mtd.dev.parent = &parent->dev;
		EXPECT_EQ(mtd_otp_area_size(&f.mtd, true), 48);
		EXPECT_EQ(mtd_otp_area_size(&f.mtd, false), 0) << "an absent area has no size";
		ASSERT_EQ(mtd_register_with_partitions(&f.mtd, nullptr, nullptr, nullptr, 0), 0);
		ASSERT_NE(f.mtd.user_otp_nvmem, nullptr);
		EXPECT_EQ(f.mtd.factory_otp_nvmem, nullptr);
		EXPECT_EQ(f.mtd.user_otp_nvmem->size, 48u);
		EXPECT_EQ(f.mtd.user_otp_nvmem->type, NVMEM_TYPE_OTP);
		u8 got[4];
		// The last four bytes, 44 to 47, so the read ends exactly at the provider's size.
		ASSERT_EQ(nvmem_provider_read(f.mtd.user_otp_nvmem, 44, got, 4), 0);
		EXPECT_EQ(got[0], 0xa0 + 44);
		/* A short read through the adapter is an I/O error. */
		EXPECT_EQ(mtd_read_user_otp_nvmem(&f.mtd, 46, got, 4), -EIO);
		EXPECT_EQ(mtd_unregister_master(&f.mtd), 0);
		// Unregistering also clears the pointer, so nothing is left that refers to the removed
		// provider.
		EXPECT_EQ(f.mtd.user_otp_nvmem, nullptr);
	}
	{
		/* The factory area present: read whole, then published. */
		otp_flash f;
		f.mtd.dev.parent = &parent->dev;
		f.mtd.get_factory_otp_info = otp_flash::user_info;
		ASSERT_EQ(mtd_register_with_partitions(&f.mtd, nullptr, nullptr, nullptr, 0), 0);
		ASSERT_NE(f.mtd.factory_otp_nvmem, nullptr);
		EXPECT_EQ(mtd_unregister_master(&f.mtd), 0);
	}
	{
		/* A failing area fails the driver entry and leaves nothing registered. */
		otp_flash f;
		f.mtd.dev.parent = &parent->dev;
		f.factory_info_error = -EIO;
		printk_capture cap;
		EXPECT_EQ(mtd_register_with_partitions(&f.mtd, nullptr, nullptr, nullptr, 0), -EIO);
		// The user area is fine here; it is the factory area that fails, and still no user
		// provider may remain. As nothing is registered, the chip can go out of scope without
		// being unregistered.
		EXPECT_EQ(f.mtd.user_otp_nvmem, nullptr);
		EXPECT_FALSE(device_is_registered(&f.mtd.dev));
		EXPECT_NE(cap.text().find("Failed to register OTP NVMEM device"),
			  std::string::npos);
	}
	faux_device_destroy(parent);
}
