/*
 * The mass-storage driver's text rules: "usb_storage.delay_use" both ways
 * and the "usb_storage.quirks" override; the id table's class rows.
 */
#include "../../../lib/test_errno.h"

#include <cstring>

#include <gtest/gtest.h>

#include <norva/usb_hcd.h>

#include "usb_storage.h"

// Checks the driver's parsers, tables and UAS decision without hardware, by walking rows that pair
// an input with its expected outcome. The table tests treat storage_usb_ids and
// storage_unusual_devs as parallel arrays sharing one index: device rows first, then 18 class
// rows, then a zero terminator. first_row searches the device part the way a first-match lookup
// does, and uas_rig builds a device, bus and interface in plain memory. The last test also writes
// the global storage_quirks_text, which has to be emptied again so that other tests see no
// override.
TEST(StorageDelayUse, WrittenAndReadBack)
{
	struct row {
		const char *text;
		int err;
		unsigned ms;
		const char *back;
	} rows[] = {
	    {"5", 0, 5000, "5\n"},
	    {"1500ms", 0, 1500, "1500ms\n"},
	    {"2000ms", 0, 2000, "2\n"},
	    {"  7\n", 0, 7000, "7\n"},
	    {"", 0, 0, "0\n"},
	    {"1234567890123", -EINVAL, 0, nullptr},      /* 16 characters with the zeros */
	    {"1234567890123456ms", -EINVAL, 0, nullptr}, /* 16 digits with the suffix */
	    {"12x", -EINVAL, 0, nullptr},
	};
	for (const auto &r : rows) {
		// A start value that no row expects, so a parser that returned 0 without storing anything
		// would be caught, even for the empty text that means 0.
		unsigned ms = 12345;
		int err = storage_delay_use_parse(r.text, &ms);
		EXPECT_EQ(err, r.err) << r.text;
		// Rejected rows have a null read-back string and no meaningful delay, so they stop here.
		if (r.err)
			continue;
		EXPECT_EQ(ms, r.ms) << r.text;
		char buf[32];
		// Formatting goes back to plain seconds when the delay is a whole number of them: 2000 ms
		// reads "2", while 1500 ms keeps its suffix.
		storage_delay_use_format(ms, buf, sizeof(buf));
		EXPECT_STREQ(buf, r.back) << r.text;
	}
}

// The flags word is both input and output: it starts as the bits from the id table and the
// override text edits it for device 0781:5580. A malformed entry such as "zz" is skipped and the
// search goes on to the next comma.
TEST(StorageQuirks, OverrideString)
{
	struct row {
		const char *text;
		u64 before, after;
	} rows[] = {
	    /* First match wins; upper-case letters work the same. */
	    {"0781:5580:u,0781:5580:s", 0, STORAGE_QUIRK_IGNORE_UAS},
	    {"0781:5580:U", 0, STORAGE_QUIRK_IGNORE_UAS},
	    /* An empty field clears the lettered bits, keeps the others. */
	    {"0781:5580:",
	     STORAGE_QUIRK_SCM_MULT_TARG | STORAGE_QUIRK_FIX_INQUIRY | STORAGE_QUIRK_SINGLE_LUN,
	     STORAGE_QUIRK_SCM_MULT_TARG | STORAGE_QUIRK_FIX_INQUIRY},
	    /* Another device's entry, or none, leaves the word. */
	    {"1234:5580:s", STORAGE_QUIRK_BULK32, STORAGE_QUIRK_BULK32},
	    {"", STORAGE_QUIRK_IGNORE_RESIDUE, STORAGE_QUIRK_IGNORE_RESIDUE},
	    {"zz,0781:5580:rc", 0, STORAGE_QUIRK_IGNORE_RESIDUE | STORAGE_QUIRK_FIX_CAPACITY},
	};
	for (const auto &r : rows) {
		u64 flags = r.before;
		storage_adjust_quirks_text(r.text, 0x0781, 0x5580, &flags);
		EXPECT_EQ(flags, r.after) << r.text;
	}
	// Bits without a letter, which an override cannot clear. Bit 31 is in this mask and bit 23 is
	// not, matching the letter u that controls IGNORE_UAS.
	EXPECT_EQ(STORAGE_QUIRK_UNLETTERED, u64(0x8140614e));
	// Names are looked up by bit number, not by mask.
	EXPECT_STREQ(storage_quirk_name(23), "IGNORE_UAS");
	EXPECT_STREQ(storage_quirk_name(31), "SENSE_AFTER_SYNC");
}

TEST(StorageTable, ClassRowsInOrder)
{
	/* The last 18 rows before the terminator: CB, CBI, then Bulk-Only, subclass 1-6 each. */
	unsigned n = storage_usb_id_count;
	// Guards the unsigned subtraction below: with fewer than 19 rows n - 19 would wrap to a huge
	// index.
	ASSERT_GE(n, 19u);
	const u8 transports[3] = {USB_PR_CB, USB_PR_CBI, USB_PR_BULK};
	for (unsigned i = 0; i < 18; i++) {
		// Skips back over the 18 class rows and the terminator. With 366 rows, i = 0 is row 347
		// and i = 7 is row 354, which must be CBI with subclass 2.
		const usb_id_match_entry &e = storage_usb_ids[n - 19 + i];
		EXPECT_EQ(e.bInterfaceClass, 8);
		EXPECT_EQ(e.bInterfaceSubClass, 1 + i % 6);
		EXPECT_EQ(e.bInterfaceProtocol, transports[i / 6]);
		EXPECT_EQ(storage_unusual_devs[n - 19 + i].command_set, 1 + i % 6);
		EXPECT_EQ(storage_unusual_devs[n - 19 + i].transport, transports[i / 6]);
	}
	usb_id_match_entry zero = {};
	// The last entry must be zero in full, since a walk over the id table has no other end mark.
	EXPECT_EQ(memcmp(&storage_usb_ids[n - 1], &zero, sizeof(zero)), 0);
}

namespace
{

/* The first row of the id table that a device with these ids and release takes. */
int first_row(u16 vendor, u16 product, u16 bcd)
{
	usb_device udev{};
	udev.descriptor.idVendor = cpu_to_le16(vendor);
	udev.descriptor.idProduct = cpu_to_le16(product);
	udev.descriptor.bcdDevice = cpu_to_le16(bcd);
	// Leaves out the class rows and the terminator. Adding 19 on the left, rather than subtracting
	// it from the count, keeps a short table from wrapping.
	for (unsigned i = 0; i + 19 < storage_usb_id_count; i++)
		if (usb_match_device_level(&udev, &storage_usb_ids[i]))
			return int(i);
	return -1;
}

} // namespace

// Looks up real ids and checks both parallel tables at the index found. For 357d:7788, release
// 0x0114 takes the one-release row and 0x0200 falls through to the wide one, so swapping those two
// rows would fail here.
TEST(StorageTable, DeviceRowsMatchTheirKeyAndRange)
{
	struct row {
		u16 vendor, product, bcd;
		u64 flags; /* ~0: no row */
		int (*init)(usb_storage_device *);
		u8 command_set, transport;
	} rows[] = {
	    {0x0781, 0x55e8, 0x1234, STORAGE_QUIRK_IGNORE_UAS, nullptr, USB_SC_DEVICE,
	     USB_PR_DEVICE},
	    /* Two rows of one device: the narrower release range first. */
	    {0x357d, 0x7788, 0x0114, STORAGE_QUIRK_IGNORE_UAS | STORAGE_QUIRK_BROKEN_FUA, nullptr,
	     USB_SC_DEVICE, USB_PR_DEVICE},
	    {0x357d, 0x7788, 0x0200, STORAGE_QUIRK_IGNORE_UAS | STORAGE_QUIRK_NO_REPORT_OPCODES,
	     nullptr, USB_SC_DEVICE, USB_PR_DEVICE},
	    {0x04ce, 0x0002, 0x026c, STORAGE_QUIRK_FIX_CAPACITY, nullptr, USB_SC_DEVICE,
	     USB_PR_DEVICE},
	    {0x04ce, 0x0002, 0x0100, STORAGE_QUIRK_FIX_CAPACITY | STORAGE_QUIRK_BULK_IGNORE_TAG,
	     nullptr, USB_SC_DEVICE, USB_PR_DEVICE},
	    /* The release range is inclusive at both ends, outside it no row. */
	    {0x04e6, 0x0005, 0x0100, STORAGE_QUIRK_SINGLE_LUN, nullptr, USB_SC_SCSI, USB_PR_CB},
	    {0x04e6, 0x0005, 0x0208, STORAGE_QUIRK_SINGLE_LUN, nullptr, USB_SC_SCSI, USB_PR_CB},
	    {0x04e6, 0x0005, 0x0209, ~0ull, nullptr, 0, 0},
	    {0x12d1, 0x1420, 0x0000, 0, storage_huawei_init, USB_SC_DEVICE, USB_PR_DEVICE},
	    {0x12d1, 0x1420, 0x0001, ~0ull, nullptr, 0, 0},
	    {0x1199, 0x0fff, 0x0500, 0, storage_sierra_init, USB_SC_DEVICE, USB_PR_DEVICE},
	    {0x1019, 0x0c55, 0x0110, 0, storage_ucr61s2b_init, USB_SC_DEVICE, USB_PR_DEVICE},
	    {0x1186, 0x3e04, 0x0000, STORAGE_QUIRK_IGNORE_DEVICE, storage_option_init,
	     USB_SC_DEVICE, USB_PR_DEVICE},
	    {0x07af, 0x0004, 0x0133, STORAGE_QUIRK_SCM_MULT_TARG, storage_scm_bridge_init,
	     USB_SC_DEVICE, USB_PR_DEVICE},
	    {0x090a, 0x1200, 0x0001, 0, nullptr, USB_SC_RBC, USB_PR_BULK},
	    {0x0451, 0x5416, 0x0100, STORAGE_QUIRK_NEED_OVERRIDE, nullptr, USB_SC_DEVICE,
	     USB_PR_BULK},
	    {0x054c, 0x0010, 0x0300,
	     STORAGE_QUIRK_SINGLE_LUN | STORAGE_QUIRK_NOT_LOCKABLE | STORAGE_QUIRK_NO_WP_DETECT,
	     nullptr, USB_SC_SCSI, USB_PR_DEVICE},
	    {0x1234, 0x5678, 0x0100, ~0ull, nullptr, 0, 0},
	};
	for (const auto &r : rows) {
		int i = first_row(r.vendor, r.product, r.bcd);
		SCOPED_TRACE(testing::Message()
			     << std::hex << r.vendor << ":" << r.product << " " << r.bcd);
		// The all-ones value cannot be confused with a row that has no quirks, whose flags are 0.
		// The remaining fields of such a test row are unused.
		if (r.flags == ~0ull) {
			EXPECT_EQ(i, -1);
			continue;
		}
		// Has to be an ASSERT, because i is used as an index right after and -1 would read before
		// the tables.
		ASSERT_GE(i, 0);
		EXPECT_EQ(storage_usb_ids[i].driver_info, r.flags);
		EXPECT_EQ(storage_unusual_devs[i].init, r.init);
		EXPECT_EQ(storage_unusual_devs[i].command_set, r.command_set);
		EXPECT_EQ(storage_unusual_devs[i].transport, r.transport);
	}
}

TEST(StorageTable, CountsOfRowsFlagsAndRoutines)
{
	// 347 device rows, 18 class rows and the terminator. Adding or removing a device row means
	// updating the counts in this test.
	ASSERT_EQ(storage_usb_id_count, 366u);
	unsigned device_rows = 0, huawei = 0, scm = 0, fix_inquiry_named = 0, fix_inquiry = 0;
	for (unsigned i = 0; i + 1 < storage_usb_id_count; i++) {
		const usb_id_match_entry &e = storage_usb_ids[i];
		const storage_unusual_entry &u = storage_unusual_devs[i];
		if (e.match_flags & USB_MATCH_VENDOR) {
			device_rows++;
			// A range with its ends swapped would match no release at all.
			EXPECT_LE(e.bcdDevice_low, e.bcdDevice_high);
		}
		huawei += u.init == storage_huawei_init;
		if (u.init == storage_scm_bridge_init) {
			scm++;
			// The bridge routine and the multi-target bit belong together, so a row with the first
			// must carry the second.
			EXPECT_TRUE(e.driver_info & STORAGE_QUIRK_SCM_MULT_TARG);
		}
		if (e.driver_info & STORAGE_QUIRK_FIX_INQUIRY) {
			fix_inquiry++;
			// Counts rows with both names present; equal totals below prove that no FIX_INQUIRY
			// row lacks its strings.
			fix_inquiry_named += u.vendor_name && u.product_name;
		}
	}
	EXPECT_EQ(device_rows, 347u);
	EXPECT_EQ(huawei, 66u);
	EXPECT_EQ(scm, 15u);
	EXPECT_EQ(fix_inquiry, 22u);
	EXPECT_EQ(fix_inquiry_named, 22u);
	int i = first_row(0x22b8, 0x6426, 0x0101);
	ASSERT_GE(i, 0);
	EXPECT_STREQ(storage_unusual_devs[i].vendor_name, "Motorola");
	EXPECT_STREQ(storage_unusual_devs[i].product_name, "MSnc.");
}

// The values sit on both sides of the limits: 0x20ff and 0x2100, 0x2fff and 0x3000, 0x7fff and
// 0x8000. True means the device stays a storage device.
TEST(StorageTable, SierraSkuDecidesStorageOrModem)
{
	struct row {
		u16 sku;
		bool storage;
	} rows[] = {{0x7050, false}, {0x7150, true}, {0x2100, true},  {0x2fff, true},
		    {0x3000, false}, {0x7fff, true}, {0x8000, false}, {0x20ff, false}};
	for (const auto &r : rows)
		EXPECT_EQ(storage_sierra_full_package(r.sku), r.storage) << std::hex << r.sku;
}

namespace
{

/* A device on a controller with one interface: Bulk-Only at setting 0, UAS at 1. */
struct uas_rig {
	host_controller_driver driver{};
	// Zeroed, aligned bytes serve as the controller, so no usb_hcd constructor runs. The rig
	// points into itself here and in its endpoints, so it must be used in place and not copied.
	alignas(usb_hcd) unsigned char hcd_space[sizeof(usb_hcd)]{};
	usb_hcd &hcd = *reinterpret_cast<usb_hcd *>(hcd_space);
	usb_device udev{};
	usb_endpoint_state eps[4]{};
	u8 usage[4][4];
	usb_interface_setting settings[2]{};
	usb_interface intf{};

	uas_rig(u16 vendor, u16 product)
	{
		driver.description = "test-hcd";
		hcd.driver = &driver;
		hcd.bus.name = "test-bus";
		// Nonzero on purpose: a bus without scatter-gather is refused, as one row below checks.
		hcd.bus.sg_limit = 16;
		udev.bus = &hcd.bus;
		// High speed needs no streams, which keeps the unmodified rig eligible.
		udev.speed = USB_HIGH_SPEED;
		udev.descriptor.idVendor = cpu_to_le16(vendor);
		udev.descriptor.idProduct = cpu_to_le16(product);
		// The active setting is Bulk-Only, so the check has to find UAS by searching the alternate
		// settings. Only setting 1 announces four endpoints.
		settings[0].desc = {9, 4, 0, 0, 0, 8, USB_SC_SCSI, USB_PR_BULK, 0};
		settings[1].desc = {9, 4, 0, 1, 4, 8, USB_SC_SCSI, USB_PR_UAS, 0};
		settings[1].endpoints = eps;
		for (unsigned i = 0; i < 4; i++) {
			/* Pipe Usage: length, type, pipe id, reserved. */
			usage[i][0] = 4;
			usage[i][1] = 0x24;
			// Pipe ids run from 1 to 4, one for each endpoint; 5 is the out-of-range case in the
			// test.
			usage[i][2] = u8(i + 1);
			usage[i][3] = 0;
			eps[i].extra = usage[i];
			eps[i].extra_len = 4;
		}
		intf.settings = settings;
		intf.cur_setting = &settings[0];
		intf.num_settings = 2;
		// The parent link is the only path from the interface to the device in this rig.
		intf.dev.parent = &udev.dev;
	}
};

} // namespace

// Starts from an eligible rig and breaks one condition per row, so a refusal can be traced to that
// condition.
TEST(UasEligibility, PipesQuirksAndController)
{
	struct row {
		const char *what;
		u16 vendor, product;
		void (*change)(uas_rig &);
		bool eligible;
		u64 flags;
	} rows[] = {
	    {"all four pipes", 0x1234, 0x5678, nullptr, true, 0},
	    {"no UAS setting", 0x1234, 0x5678,
	     [](uas_rig &r) { r.settings[1].desc.bInterfaceProtocol = USB_PR_BULK; }, false, 0},
	    {"a pipe without its usage", 0x1234, 0x5678, [](uas_rig &r) { r.eps[2].extra_len = 2; },
	     false, 0},
	    {"a usage id out of range", 0x1234, 0x5678, [](uas_rig &r) { r.usage[3][2] = 5; },
	     false, 0},
	    {"no scatter-gather", 0x1234, 0x5678, [](uas_rig &r) { r.hcd.bus.sg_limit = 0; }, false,
	     0},
	    {"SuperSpeed without streams", 0x1234, 0x5678,
	     [](uas_rig &r) { r.udev.speed = USB_SUPER_SPEED; }, false, 0},
	    {"the bridge below SuperSpeed", 0x174c, 0x55aa,
	     [](uas_rig &r) {
		     // Static because the rig keeps the pointer after the lambda has returned.
		     static usb_host_configuration cfg{};
		     cfg.desc.bMaxPower = 50;
		     r.udev.active_config = &cfg;
	     },
	     false, 0},
	    {"vendor 0bc2 gains NO_ATA_1X", 0x0bc2, 0x1111, nullptr, true, STORAGE_QUIRK_NO_ATA_1X},
	};
	for (const auto &r : rows) {
		// A fresh rig for each row, so one row's change cannot reach the next.
		uas_rig rig(r.vendor, r.product);
		if (r.change)
			r.change(rig);
		u64 flags = 0;
		EXPECT_EQ(uas_eligibility_check(&rig.intf, nullptr, &flags), r.eligible) << r.what;
		// The resulting flags are compared only for accepted devices.
		if (r.eligible)
			EXPECT_EQ(flags, r.flags) << r.what;
	}
	/* IGNORE_UAS from the id entry or from the override string. */
	uas_rig rig(0x0781, 0x5580);
	usb_id_match_entry id{};
	id.driver_info = STORAGE_QUIRK_IGNORE_UAS;
	EXPECT_FALSE(uas_eligibility_check(&rig.intf, &id, nullptr));
	strcpy(storage_quirks_text, "0781:5580:u");
	EXPECT_FALSE(uas_eligibility_check(&rig.intf, nullptr, nullptr));
	strcpy(storage_quirks_text, "0781:5580:");
	// The id entry still asks for IGNORE_UAS, but the empty override field clears that bit, so the
	// override must be applied after the entry.
	EXPECT_TRUE(uas_eligibility_check(&rig.intf, &id, nullptr));
	storage_quirks_text[0] = 0;
}
