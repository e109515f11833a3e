/*
 * The report descriptor parser and report processing: the boot keyboard's
 * fields, bit extraction and insertion, array changes with ErrorRollOver,
 * the parser's limits and the memory cap against hostile descriptors.
 */
#include "../../lib/test_errno.h"

#include <norva/hid.h>
#include <norva/slab.h>

#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "../../lib/printk_capture.h"
#include "hid_test_support.h"

namespace
{

using hid_test::boot_keyboard;

// Owns one device for a test. The device holds the pointers to everything else, so the destructor
// frees it last.
struct device_holder {
	hid_bus_device *hdev = hid_allocate_device();
	~device_holder()
	{
		hid_release_reports(hdev);
		kfree(hdev->dev_rdesc);
		kfree(hdev->collection);
		kfree(hdev);
	}
	// Gives -ENOMEM whenever storing the descriptor fails, otherwise the result of
	// hid_open_report.
	int parse(const std::vector<u8> &d)
	{
		kfree(hdev->dev_rdesc);
		// Without the null, a failed hid_parse_report could leave the destructor a pointer that is
		// already freed.
		hdev->dev_rdesc = nullptr;
		if (hid_parse_report(hdev, d.data(), unsigned(d.size())))
			return -ENOMEM;
		hdev->work_rdesc = hdev->dev_rdesc;
		hdev->work_rsize = hdev->dev_rsize;
		return hid_open_report(hdev);
	}
};

} // namespace

TEST(HidParser, BootKeyboardFields)
{
	device_holder h;
	ASSERT_EQ(h.parse(boot_keyboard), 0);
	hid_bus_device *d = h.hdev;
	hid_report_record *in = d->report_enum[HID_INPUT_REPORT].report_id_hash[0];
	ASSERT_NE(in, nullptr);
	// Eight modifier bits, eight padding bits and six 8-bit key slots: 8 + 8 + 6 * 8 = 64. The
	// padding makes no field but still moves the key array to bit offset 16.
	EXPECT_EQ(in->size, 64u);
	EXPECT_EQ(in->application, 0x00010006u);
	ASSERT_EQ(in->maxfield, 2u); /* the constant byte is padding */
	EXPECT_EQ(in->field[0]->maxusage, 8u);
	EXPECT_EQ(in->field[0]->usage[0].hid, 0x000700e0u);
	EXPECT_TRUE(in->field[0]->flags & HID_FIELD_VARIABLE);
	EXPECT_EQ(in->field[1]->report_offset, 16u);
	// An array field counts usages and values apart: 6 values, each selecting among 102 usages.
	EXPECT_EQ(in->field[1]->maxusage, 102u);
	EXPECT_EQ(in->field[1]->report_count, 6u);
	hid_report_record *out = d->report_enum[HID_OUTPUT_REPORT].report_id_hash[0];
	ASSERT_NE(out, nullptr);
	EXPECT_EQ(out->size, 8u);
	EXPECT_EQ(hid_report_len(out), 1u);
	EXPECT_EQ(out->field[0]->usage[2].hid, 0x00080003u);
	EXPECT_EQ(d->maxcollection, 1u);
	EXPECT_EQ(d->maxapplication, 1u);
	/* The output report from field values: Caps and Scroll Lock. */
	out->field[0]->value[1] = 1;
	out->field[0]->value[2] = 1;
	u8 *buf = hid_alloc_report_buf(out, GFP_KERNEL);
	hid_build_output_report(out, buf);
	// Values 1 and 2 land in bits 1 and 2: 0x02 | 0x04 = 0x06.
	EXPECT_EQ(buf[0], 0x06);
	kfree(buf);
	/* A second parse of a parsed device is refused. */
	EXPECT_EQ(hid_open_report(d), -EBUSY);
}

TEST(HidParser, BitExtractionAndInsertion)
{
	// Bits count from the low end of each byte and run on into the next. Offset 6, width 3 takes
	// the top two bits of 0xc0 and the lowest bit of 0x01, giving 7. Offset 36, width 32 touches
	// five bytes: the high nibble of 0x12 ends up lowest and the low nibble of 0x9a highest.
	const u8 bytes[] = {0xc0, 0x01, 0xff, 0x00, 0x12, 0x34, 0x56, 0x78, 0x9a};
	struct row {
		unsigned offset, n;
		u32 value;
	} rows[] = {
	    {6, 3, 7},
	    {0, 8, 0xc0},
	    {8, 1, 1},
	    {9, 7, 0},
	    {12, 8, 0xf0},
	    {32, 32, 0x78563412},
	    {36, 32, 0xa7856341},
	    {0, 0, 0},
	};
	for (const auto &r : rows)
		EXPECT_EQ(hid_field_extract(nullptr, bytes, r.offset, r.n), r.value)
		    << r.offset << "+" << r.n;
	u8 buf[4] = {0xff, 0xff, 0xff, 0xff};
	hid_field_implement(nullptr, buf, 6, 4, 0x5); /* bits 6-9 = 0101 */
	// The low two bits of 0x5 (01) fill bits 6 and 7 here; its upper two (01) start the next byte.
	EXPECT_EQ(buf[0], 0x7f);
	EXPECT_EQ(buf[1], 0xfd);
	EXPECT_EQ(buf[2], 0xff);
	/* A value wider than n is masked, neighbours kept. */
	hid_field_implement(nullptr, buf, 16, 4, 0x1f);
	EXPECT_EQ(buf[2], 0xff);
}

TEST(HidParser, DescriptorsRefused)
{
	// Item data is little-endian, so 0x01, 0x30 is 0x3001 = 12289, one above the limit of 12288.
	// As parse() turns a failed copy into -ENOMEM, -EINVAL comes from hid_open_report, even for
	// the empty descriptor.
	struct row {
		const char *what;
		std::vector<u8> desc;
		int err;
	} rows[] = {
	    {"empty", {}, -EINVAL},
	    {"item past the end", {0x05}, -EINVAL},
	    {"long item", {0xfe, 0x01, 0x10, 0x00}, -EINVAL},
	    {"report size 257", {0x76, 0x01, 0x01}, -EINVAL},
	    {"report id 0", {0x85, 0x00}, -EINVAL},
	    {"report count 12289", {0x96, 0x01, 0x30}, -EINVAL},
	    {"pop of an empty stack", {0xb4}, -EINVAL},
	    {"five pushes", {0xa4, 0xa4, 0xa4, 0xa4, 0xa4}, -EINVAL},
	    {"open collection", {0x09, 0x06, 0xa1, 0x01}, -EINVAL},
	    {"end without collection", {0xc0}, -EINVAL},
	    {"open delimiter", {0xa9, 0x01}, -EINVAL},
	};
	for (const auto &r : rows) {
		device_holder h;
		EXPECT_EQ(h.parse(r.desc), r.err) << r.what;
		EXPECT_FALSE(h.hdev->status & HID_STAT_PARSED) << r.what;
	}
}

TEST(HidParser, HostileDescriptorStopsAtTheFieldCap)
{
	/* Usage 0-12287 with report count 12288 and report size 0, repeated: each main
	 * item asks for 12288 usages and three value arrays (about 344 KiB); the fourth
	 * passes 1 MiB and the parse fails instead of taking hundreds of MB. */
	std::vector<u8> d = {0x05, 0x01, 0x09, 0x06, 0xa1, 0x01, 0x75, 0x00, 0x96, 0x00, 0x30};
	for (int i = 0; i < 100; i++) {
		// Usage minimum and maximum are local items that last until the next main item, so each
		// round repeats them; report size and count are global and stay set.
		const u8 item[] = {0x19, 0x00, 0x2a, 0xff, 0x2f, 0x81, 0x02};
		d.insert(d.end(), item, item + sizeof(item));
	}
	d.push_back(0xc0);
	device_holder h;
	EXPECT_EQ(h.parse(d), -ENOMEM);
	EXPECT_EQ(h.hdev->field_bytes, 0u); /* released */
}

TEST(HidParser, UsageMaximumIsClampedToTheLimit)
{
	/* Usage minimum 0, maximum 0xffff: clamped to 12288 usages, no failure. */
	const std::vector<u8> d = {0x05, 0x07, 0x09, 0x06, 0xa1, 0x01, 0x19, 0x00,
				   0x2a, 0xff, 0xff, 0x75, 0x08, 0x95, 0x01, 0x15,
				   0x00, 0x26, 0xff, 0x00, 0x81, 0x00, 0xc0};
	device_holder h;
	ASSERT_EQ(h.parse(d), 0);
	hid_report_record *in = h.hdev->report_enum[HID_INPUT_REPORT].report_id_hash[0];
	ASSERT_NE(in, nullptr);
	// A range of 65536 usages is cut to the limit, whereas a report count above the limit is
	// refused.
	EXPECT_EQ(in->field[0]->maxusage, HID_MAX_USAGES);
}

TEST(HidParser, KeyboardTableRows)
{
	// 0x100 no longer fits in a byte and still gives 240, the code that 0x82 and 0xfc give too.
	struct row {
		unsigned id, code;
	} rows[] = {{0x00, 0},   {0x04, 30}, {0x28, 28},  {0x31, 43},  {0x32, 43},  {0x39, 58},
		    {0x82, 240}, {0xe0, 29}, {0xe7, 126}, {0xfb, 140}, {0xfc, 240}, {0x100, 240}};
	for (const auto &r : rows)
		EXPECT_EQ(hidinput_keyboard_code(r.id), r.code) << std::hex << r.id;
}

TEST(HidParser, GroupDetection)
{
	const std::vector<u8> touch = {0x05, 0x0d, 0x09, 0x04, 0xa1, 0x01, 0x09, 0x51, 0x15, 0x00,
				       0x25, 0x7f, 0x75, 0x08, 0x95, 0x01, 0x81, 0x02, 0xc0};
	// Leaves out the closing 0xc0 so that the feature items fall inside the collection; they bring
	// their own 0xc0.
	std::vector<u8> touch_feature(touch.begin(), touch.end() - 1);
	const u8 feature[] = {0x06, 0x00, 0xff, 0x09, 0xc5, 0x15, 0x00, 0x26, 0xff,
			      0x00, 0x75, 0x08, 0x96, 0x00, 0x01, 0xb1, 0x02, 0xc0};
	touch_feature.insert(touch_feature.end(), feature, feature + sizeof(feature));
	std::vector<u8> touch_constant = touch;
	// The descriptor ends in 0x81, 0x02, 0xc0, so this index is the data byte of the input item;
	// 0x03 adds the constant bit.
	touch_constant[touch.size() - 2] = 0x03; /* the contact identifier is constant */
	struct row {
		const char *what;
		u32 vendor;
		std::vector<u8> desc;
		u16 group;
	} rows[] = {
	    {"keyboard", 0x1234, boot_keyboard, HID_GROUP_GENERIC},
	    {"touch", 0x1234, touch, HID_GROUP_TOUCH},
	    {"constant contact identifier", 0x1234, touch_constant, HID_GROUP_GENERIC},
	    {"touch with the feature", 0x1234, touch_feature, HID_GROUP_TOUCH_FEATURE},
	    {"sensors", 0x1234, {0x05, 0x20, 0x09, 0x01, 0xa1, 0x01, 0xc0}, HID_GROUP_SENSORS},
	    {"tablet vendor", 0x056a, boot_keyboard, HID_GROUP_VENDOR_TABLET},
	    {"truncated descriptor", 0x1234, {0x05, 0x0d, 0x09}, HID_GROUP_GENERIC},
	};
	for (const auto &r : rows) {
		device_holder h;
		h.hdev->vendor = r.vendor;
		// The descriptor is only stored, not opened, so the group is found without any parsed
		// reports. Storing accepts even the truncated row, which then falls back to the generic
		// group.
		ASSERT_EQ(hid_parse_report(h.hdev, r.desc.data(), unsigned(r.desc.size())), 0);
		hid_detect_group(h.hdev);
		EXPECT_EQ(h.hdev->group, r.group) << r.what;
	}
}

TEST(HidParser, SignedValuesSaturateToTheirBits)
{
	// A value is clamped to -2^(n-1) .. 2^(n-1)-1, then its low n bits are kept: in 4 bits, 9
	// becomes 7 and -9 becomes -8, which is 0x8. Width 0 gives 0, and widths of 32 or more pass
	// the value unchanged.
	struct row {
		s32 value;
		unsigned n;
		u32 bits;
	} rows[] = {
	    {0, 8, 0},
	    {5, 0, 0},
	    {127, 8, 0x7f},
	    {128, 8, 0x7f},
	    {-128, 8, 0x80},
	    {-129, 8, 0x80},
	    {-1, 4, 0xf},
	    {9, 4, 0x7},
	    {-9, 4, 0x8},
	    {-5, 32, 0xfffffffb},
	    {0x12345678, 40, 0x12345678},
	};
	for (const row &r : rows)
		EXPECT_EQ(hid_saturate_to_bits(r.value, r.n), r.bits) << r.value << " in " << r.n;
}

TEST(HidParser, SetFieldValueChecksIndexAndRange)
{
	/* One signed 8-bit variable value (logical -127 to 127). */
	const std::vector<u8> axis = {0x05, 0x01, 0x09, 0x04, 0xa1, 0x01, 0x09, 0x30, 0x15, 0x81,
				      0x25, 0x7f, 0x75, 0x08, 0x95, 0x01, 0x91, 0x02, 0xc0};
	device_holder h;
	ASSERT_EQ(h.parse(axis), 0);
	hid_report_record *r = h.hdev->report_enum[HID_OUTPUT_REPORT].report_id_hash[0];
	ASSERT_NE(r, nullptr);
	hid_field_record *f = r->field[0];
	printk_capture log;
	// The logical minimum is -127, yet -128 is accepted: the check goes by the field's bit width.
	EXPECT_EQ(hid_set_field_value(f, 0, -128), 0); /* fits 8 signed bits */
	EXPECT_EQ(hid_set_field_value(f, 0, 200), -1);
	EXPECT_TRUE(log.contains("value 200 is out of range"));
	EXPECT_EQ(hid_set_field_value(f, 1, 1), -1);
	EXPECT_TRUE(log.contains("offset (1) exceeds report_count (1)"));
	EXPECT_EQ(hid_set_field_value(nullptr, 0, 1), -1);
	EXPECT_EQ(hid_set_field_value(f, 0, -3), 0);
	u8 out[8] = {};
	hid_build_output_report(r, out);
	// The last value set was -3, which in eight two's complement bits is 256 - 3 = 0xfd.
	EXPECT_EQ(out[0], 0xfd);
}
