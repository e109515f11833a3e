/*
 * Quirk words from the static tables and the special rules, the ignore
 * rules, and dynamic entries from the "usbhid.quirks" texts replacing the
 * tables for their device.
 */
#include "../../lib/test_errno.h"

#include <norva/hid.h>
#include <norva/jiffies.h>
#include <norva/time64.h>

#include <cstring>
#include <memory>

#include <gtest/gtest.h>

#include "../../lib/printk_capture.h"

namespace
{

struct ids {
	u16 bus;
	u32 vendor, product, version = 0;
	u8 type = 0;
	const char *name = "";
};

std::unique_ptr<hid_bus_device> make_device(const ids &i)
{
	auto d = std::make_unique<hid_bus_device>();
	d->bus = i.bus;
	d->vendor = i.vendor;
	d->product = i.product;
	d->version = i.version;
	d->type = i.type;
	strcpy(d->name, i.name);
	return d;
}

} // namespace

TEST(HidQuirks, StaticTablesAndRules)
{
	struct row {
		u16 bus;
		u32 vendor, product, version;
		unsigned word;
	} rows[] = {
	    {3, 0x0460, 0x0004, 0, HIDQ_IGNORE},
	    {3, 0x05ac, 0x020e, 0, HIDQ_IGNORE_MOUSE | HIDQ_DEDICATED_DRIVER},
	    {3, 0x046d, 0xc077, 0, HIDQ_ALWAYS_POLL},
	    {3, 0x04f3, 0x1234, 0, HIDQ_ALWAYS_POLL}, /* every product of the vendor */
	    {5, 0x03f0, 0x464a, 0, HIDQ_INPUT_PER_REPORT},
	    {3, 0x03f0, 0x464a, 0, 0}, /* that row is Bluetooth only */
	    {3, 0x0eef, 0x0001, 0, 0x48},
	    {3, 0x1b1c, 0x1b39, 0, 0x20000400},
	    {3, 0x15a4, 0x9016, 0, 0x10000000},
	    {3, 0x0404, 0x0350, 0, HIDQ_NO_INIT_READS},
	    {3, 0x0b0e, 0x0412, 0x0110, HIDQ_IGNORE},
	    {3, 0x0b0e, 0x0412, 0x0111, 0},
	    {3, 0x0b0e, 0x0420, 0x0213, HIDQ_IGNORE},
	    {3, 0x0b0e, 0x0420, 0x0214, 0},
	    {3, 0x1234, 0x5678, 0, 0},
	};
	for (const auto &r : rows) {
		auto d = make_device({r.bus, r.vendor, r.product, r.version});
		EXPECT_EQ(hid_quirks_for_device(d.get()), r.word)
		    << std::hex << r.bus << " " << r.vendor << ":" << r.product;
	}
}

TEST(HidQuirks, IgnoreRules)
{
	struct row {
		ids d;
		unsigned quirks;
		bool ignored;
	} rows[] = {
	    {{3, 0x046d, 0xc120}, 0, true},
	    {{3, 0x046d, 0xc150}, 0, false},
	    {{3, 0x046d, 0x0a0e, 0, 0, "HOLTEK  B-LINK USB Audio  "}, 0, true},
	    {{3, 0x046d, 0x0a0e, 0, 0, "HOLTEK B-LINK USB Audio"}, 0, false},
	    {{3, 0x04f3, 0x0400, 0, 0, "ELAN0618:00 04F3:3052"}, 0, true},
	    {{3, 0x04f3, 0x0401, 0, 0, "ELAN0630"}, 0, false}, /* not in the list */
	    {{3, 0x0c45, 0x1010, 0, HID_TYPE_USB_NO_BOOT}, 0, true},
	    {{3, 0x0c45, 0x1010, 0, HID_TYPE_OTHER}, 0, false},
	    {{3, 0x05ac, 0x020e, 0, HID_TYPE_USB_MOUSE}, HIDQ_IGNORE_MOUSE, true},
	    {{3, 0x05ac, 0x020e, 0, HID_TYPE_OTHER}, HIDQ_IGNORE_MOUSE, false},
	    {{3, 0x10cf, 0x8068}, 0, true},
	    {{3, 0x15c2, 0x0047}, 0, false},
	    {{3, 0x0460, 0x0004}, HIDQ_IGNORE, true},
	    /* In the ignore list, but a dynamic entry says never ignore. */
	    {{3, 0x0460, 0x0004}, HIDQ_NEVER_IGNORE, false},
	    {{3, 0x0460, 0x0004}, 0, true}, /* the list alone, without the word */
	};
	for (const auto &r : rows) {
		auto d = make_device(r.d);
		d->quirks = r.quirks;
		EXPECT_EQ(hid_ignore(d.get()), r.ignored)
		    << std::hex << r.d.vendor << ":" << r.d.product << " '" << r.d.name << "'";
	}
}

TEST(HidQuirks, DynamicEntriesReplaceTheTables)
{
	auto d = make_device({3, 0x046d, 0xc077});
	auto ignored = make_device({3, 0x0460, 0x0004});
	auto bt = make_device({5, 0x046d, 0xc077});
	{
		const char *texts[] = {"0x046d:0xc077:0x8", "0x0460:0x0004:0x40000000", "garbage",
				       "0x0001:0x0002", nullptr};
		printk_capture cap;
		EXPECT_EQ(hid_quirks_from_params(texts, HID_BUS_USB, 5), 0);
		EXPECT_TRUE(cap.contains("Could not parse HID quirk module param garbage"));
		EXPECT_TRUE(cap.contains("Could not parse HID quirk module param 0x0001:0x0002"));
	}
	EXPECT_EQ(hid_quirks_for_device(d.get()), HIDQ_NO_GET);
	ignored->quirks = hid_quirks_for_device(ignored.get());
	EXPECT_EQ(ignored->quirks, HIDQ_NEVER_IGNORE);
	EXPECT_FALSE(hid_ignore(ignored.get()));
	/* A second entry for the device replaces the first: exactly its word. */
	const char *again[] = {"0x046d:0xc077:0x2"};
	EXPECT_EQ(hid_quirks_from_params(again, HID_BUS_USB, 1), 0);
	EXPECT_EQ(hid_quirks_for_device(d.get()), HIDQ_NO_TOUCH);
	/* Entries of another bus do not apply; dropping the bus restores the tables. */
	EXPECT_EQ(hid_quirks_for_device(bt.get()), 0u);
	hid_quirks_drop_bus(HID_BUS_USB);
	EXPECT_EQ(hid_quirks_for_device(d.get()), HIDQ_ALWAYS_POLL);
	EXPECT_EQ(hid_quirks_for_device(ignored.get()), HIDQ_IGNORE);
	const char *other[] = {"0x046d:0xc077:0x8"};
	EXPECT_EQ(hid_quirks_from_params(other, HID_BUS_BLUETOOTH, 1), 0);
	EXPECT_EQ(hid_quirks_for_device(bt.get()), HIDQ_NO_GET);
	hid_quirks_drop_bus(HID_BUS_ANY);
	EXPECT_EQ(hid_quirks_for_device(bt.get()), 0u);
}

// The USB transport's input retries: 13 ms, doubling up to 104 ms; past
// the give-up second the device is reset instead; a fresh run of errors
// half a second after that starts again at 13 ms.
TEST(UsbhidRetry, DelaysAndTheGiveUpSecond)
{
	usbhid_retry r = {};
	unsigned long t = 1000;
	struct Step {
		unsigned long at_ms;
		unsigned delay;
		bool give_up;
	};
	const Step steps[] = {{0, 13, false},    {13, 26, false},   {39, 52, false},
			      {91, 104, false},  {195, 104, false}, {999, 104, false},
			      {1001, 104, true}, {1400, 104, true}, {1501, 13, false}};
	for (const Step &s : steps) {
		SCOPED_TRACE(s.at_ms);
		EXPECT_EQ(usbhid_retry_step(&r, t + __msecs_to_jiffies(s.at_ms)), s.give_up);
		EXPECT_EQ(r.delay_ms, s.delay);
	}
	EXPECT_EQ(r.give_up, t + __msecs_to_jiffies(1501) + __msecs_to_jiffies(1000));
}

// The input endpoint's interval: the full-speed fix of quirk bit 28, then
// the speed rule (a polling parameter replaces the interval before it).
TEST(UsbhidInterval, FullSpeedFixAndTheSpeedRule)
{
	EXPECT_EQ(usbhid_full_speed_interval_fixed(10), 7u);
	EXPECT_EQ(usbhid_full_speed_interval_fixed(1), 4u);
	EXPECT_EQ(usbhid_full_speed_interval_fixed(0), 0u);
	EXPECT_EQ(usbhid_urb_interval(7, true), 64) << "2^6 microframes";
	struct Row {
		int interval;
		bool high_speed;
		int urb;
	};
	const Row rows[] = {{2, false, 2}, {2, true, 2},      {10, false, 10},
			    {0, true, 1},  {20, true, 32768}, {4, true, 8}};
	for (const Row &r : rows)
		EXPECT_EQ(usbhid_urb_interval(r.interval, r.high_speed), r.urb)
		    << r.interval << r.high_speed;
}
