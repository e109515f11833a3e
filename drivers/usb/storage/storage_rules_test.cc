/*
 * The mass-storage driver's text rules: "usb_storage.delay_use" both ways
 * and the "usb_storage.quirks" override; the id table's class rows.
 */
#include "../../../lib/test_errno.h"

#include <cstring>

#include <gtest/gtest.h>

#include "usb_storage.h"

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
		unsigned ms = 12345;
		int err = storage_delay_use_parse(r.text, &ms);
		EXPECT_EQ(err, r.err) << r.text;
		if (r.err)
			continue;
		EXPECT_EQ(ms, r.ms) << r.text;
		char buf[32];
		storage_delay_use_format(ms, buf, sizeof(buf));
		EXPECT_STREQ(buf, r.back) << r.text;
	}
}

TEST(StorageQuirks, OverrideString)
{
	struct row {
		const char *text;
		u64 before, after;
	} rows[] = {
	    /* First match wins; upper-case letters work the same. */
	    {"0781:5580:u,0781:5580:s", 0, US_FL_IGNORE_UAS},
	    {"0781:5580:U", 0, US_FL_IGNORE_UAS},
	    /* An empty field clears the lettered bits, keeps the others. */
	    {"0781:5580:", US_FL_SCM_MULT_TARG | US_FL_FIX_INQUIRY | US_FL_SINGLE_LUN,
	     US_FL_SCM_MULT_TARG | US_FL_FIX_INQUIRY},
	    /* Another device's entry, or none, leaves the word. */
	    {"1234:5580:s", US_FL_BULK32, US_FL_BULK32},
	    {"", US_FL_IGNORE_RESIDUE, US_FL_IGNORE_RESIDUE},
	    {"zz,0781:5580:rc", 0, US_FL_IGNORE_RESIDUE | US_FL_FIX_CAPACITY},
	};
	for (const auto &r : rows) {
		u64 flags = r.before;
		storage_adjust_quirks_text(r.text, 0x0781, 0x5580, &flags);
		EXPECT_EQ(flags, r.after) << r.text;
	}
	EXPECT_EQ(US_FL_UNLETTERED, u64(0x8140614e));
	EXPECT_STREQ(storage_quirk_name(23), "IGNORE_UAS");
	EXPECT_STREQ(storage_quirk_name(31), "SENSE_AFTER_SYNC");
}

TEST(StorageTable, ClassRowsInOrder)
{
	/* The last 18 rows before the terminator: CB, CBI, then Bulk-Only, subclass 1-6 each. */
	unsigned n = storage_usb_id_count;
	ASSERT_GE(n, 19u);
	const u8 transports[3] = {USB_PR_CB, USB_PR_CBI, USB_PR_BULK};
	for (unsigned i = 0; i < 18; i++) {
		const usb_id_match_entry &e = storage_usb_ids[n - 19 + i];
		EXPECT_EQ(e.bInterfaceClass, 8);
		EXPECT_EQ(e.bInterfaceSubClass, 1 + i % 6);
		EXPECT_EQ(e.bInterfaceProtocol, transports[i / 6]);
		EXPECT_EQ(storage_unusual_devs[n - 19 + i].command_set, 1 + i % 6);
		EXPECT_EQ(storage_unusual_devs[n - 19 + i].transport, transports[i / 6]);
	}
	usb_id_match_entry zero = {};
	EXPECT_EQ(memcmp(&storage_usb_ids[n - 1], &zero, sizeof(zero)), 0);
}
