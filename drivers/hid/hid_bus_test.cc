/*
 * The hid bus with a fake transport and test drivers: the add-time
 * refusals, the default probe, a dedicated driver taking a device from a
 * generic one when it registers, report delivery refused while a probe
 * holds the input lock, the drivers' raw and value hooks and report fixup,
 * open notifications, the bounds of raw and output requests; the raw
 * nodes: the 65th refused, a reader's 63-report ring, cut reads, write and
 * descriptor bounds, revoke.
 */
#include "../../lib/test_errno.h"

#include <norva/cdev.h>
#include <norva/device.h>
#include <norva/file.h>
#include <norva/fs.h>
#include <norva/poll.h>
#include <norva/hid.h>
#include <norva/ioctl.h>
#include <norva/input.h>
#include <norva/power_supply.h>
#include <norva/timekeeping.h>
#include <norva/wait.h>

#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "../../lib/char_node_file.h"
#include "../../lib/printk_capture.h"
#include "hid_test_support.h"

namespace
{

using hid_test::boot_keyboard;

/* What the transport saw. */
struct transport_log {
	int parses = 0, starts = 0, stops = 0, opens = 0, raw = 0;
	int open_result = 0;
} tlog;

int t_start(hid_bus_device *)
{
	tlog.starts++;
	return 0;
}
void t_stop(hid_bus_device *)
{
	tlog.stops++;
}
int t_open(hid_bus_device *)
{
	tlog.opens++;
	return tlog.open_result;
}
void t_close(hid_bus_device *) {}
int t_parse(hid_bus_device *hdev)
{
	tlog.parses++;
	return hid_parse_report(hdev, boot_keyboard.data(), unsigned(boot_keyboard.size()));
}
int t_raw(hid_bus_device *, unsigned char, u8 *, size_t len, unsigned char, int)
{
	tlog.raw++;
	return int(len);
}
const hid_hw_operations transport = {
    t_start, t_stop, t_open,  t_close, nullptr, t_parse, nullptr,
    nullptr, t_raw,  nullptr, nullptr, nullptr, 0,
};
const hid_hw_operations no_raw_transport = {
    t_start, t_stop,  t_open,  t_close, nullptr, t_parse, nullptr,
    nullptr, nullptr, nullptr, nullptr, nullptr, 0,
};

/* A driver's calls, and what its hooks answer. */
struct driver_log {
	int probes = 0, removes = 0, raw_events = 0, events = 0, opens = 0;
	int report_during_probe = 1;
	int raw_result = 0, event_result = 0;
} dlog;

const hid_match_entry any_device[] = {{HID_BUS_ANY, 0, HID_ANY_ID, HID_ANY_ID, 0}, {}};
const hid_match_entry vendor_4242[] = {{HID_BUS_USB, 0, 0x4242, HID_ANY_ID, 0}, {}};

int hooked_probe(hid_bus_device *hdev, const hid_match_entry *)
{
	dlog.probes++;
	TRY(hid_open_report(hdev));
	/* Reports arriving while the probe runs are refused. */
	u8 report[8] = {};
	dlog.report_during_probe = hid_input_report(hdev, HID_INPUT_REPORT, report, 8, 1);
	return hid_hw_start(hdev, HID_CONNECT_DRIVER);
}
void hooked_remove(hid_bus_device *hdev)
{
	dlog.removes++;
	hid_hw_stop(hdev);
}
int hooked_raw_event(hid_bus_device *, hid_report_record *, u8 *, int)
{
	dlog.raw_events++;
	return dlog.raw_result;
}
int hooked_event(hid_bus_device *, hid_field_record *, hid_usage_record *, s32)
{
	dlog.events++;
	return dlog.event_result;
}
void hooked_on_open(hid_bus_device *)
{
	dlog.opens++;
}
const int input_reports_only[] = {HID_INPUT_REPORT, -2};
/* Only the keyboard page's A key reaches the event hook. */
const hid_usage_entry key_a_only[] = {{0x00070004, -1, -1}, {-2, 0, 0}};
/* The descriptor in use: the keyboard's modifier byte alone. */
const u8 modifiers_only[] = {0x05, 0x01, 0x09, 0x06, 0xa1, 0x01, 0x05, 0x07, 0x19, 0xe0, 0x29, 0xe7,
			     0x15, 0x00, 0x25, 0x01, 0x75, 0x01, 0x95, 0x08, 0x81, 0x02, 0xc0};
const u8 *cut_descriptor(hid_bus_device *, u8 *, unsigned *size)
{
	*size = sizeof(modifiers_only);
	return modifiers_only;
}

hid_bus_driver hooked = {
    .name = "hooked",
    .id_table = any_device,
    .probe = hooked_probe,
    .remove = hooked_remove,
    .report_table = input_reports_only,
    .raw_event = hooked_raw_event,
    .usage_table = key_a_only,
    .event = hooked_event,
    .on_open = hooked_on_open,
};

/* A generic-style driver: takes what no other registered driver matches. */
extern hid_bus_driver fallback;
bool fallback_match(hid_bus_device *hdev, bool)
{
	return !hid_other_driver_matches(hdev, &fallback);
}
hid_bus_driver fallback = {
    .name = "fallback",
    .id_table = any_device,
    .match = fallback_match,
    .probe = hooked_probe,
    .remove = hooked_remove,
};
hid_bus_driver dedicated = {
    .name = "dedicated",
    .id_table = vendor_4242,
    .probe = hooked_probe,
    .remove = hooked_remove,
};
/* Without a probe: the default parse and start. */
hid_bus_driver plain = {.name = "plain", .id_table = any_device};
hid_bus_driver fixing = {
    .name = "fixing",
    .id_table = any_device,
    .report_fixup = cut_descriptor,
};

struct HidBusTest : ::testing::Test {
	static void SetUpTestSuite()
	{
		hid_test::classes_ready();
		static bool started;
		if (started)
			return;
		started = true;
		chrdev_boot_init();
		ASSERT_EQ(hidraw_init(), 0);
	}
	std::vector<hid_bus_driver *> registered;
	std::vector<hid_bus_device *> devices;

	void SetUp() override
	{
		tlog = {};
		dlog = {};
	}
	void TearDown() override
	{
		for (hid_bus_device *d : devices)
			hid_destroy_device(d);
		for (hid_bus_driver *drv : registered) {
			hid_unregister_driver(drv);
			drv->drv = {};
			drv->node = {};
		}
	}
	void add_driver(hid_bus_driver *drv)
	{
		ASSERT_EQ(__hid_register_driver(drv, nullptr, drv->name), 0);
		registered.push_back(drv);
	}
	/* A USB device of that vendor on the fake transport; the add's result. */
	int add_device(u32 vendor, const hid_hw_operations *ops = &transport,
		       unsigned quirks_word = 0)
	{
		hid_bus_device *hdev = hid_allocate_device();
		hdev->ll_driver = ops;
		hdev->bus = HID_BUS_USB;
		hdev->vendor = vendor;
		hdev->product = 0x0001;
		hdev->initial_quirks = quirks_word;
		strcpy(hdev->name, "Test Keyboard");
		devices.push_back(hdev);
		return hid_add_device(hdev);
	}
	hid_bus_device *last() const { return devices.back(); }
	const char *driver_name(const hid_bus_device *hdev) const
	{
		return hdev->driver ? hdev->driver->name : "";
	}
};

TEST_F(HidBusTest, AddRefusals)
{
	printk_capture log;
	EXPECT_EQ(add_device(0x1234, &no_raw_transport), -EINVAL);
	EXPECT_EQ(tlog.parses, 0);
	EXPECT_TRUE(log.contains("transport driver missing .raw_request()"));
	EXPECT_EQ(add_device(0x1234, &transport, HIDQ_IGNORE), -ENODEV);
	EXPECT_EQ(last()->id, 0u); /* never named */
	EXPECT_EQ(tlog.parses, 0);
	EXPECT_EQ(add_device(0x1234), 0);
	EXPECT_EQ(tlog.parses, 1);
	EXPECT_EQ(add_device(0x1234), 0);
	EXPECT_EQ(last()->id, devices[2]->id + 1);
}

TEST_F(HidBusTest, DefaultProbeParsesAndStarts)
{
	add_driver(&plain);
	ASSERT_EQ(add_device(0x1234), 0);
	EXPECT_STREQ(driver_name(last()), "plain");
	EXPECT_TRUE(last()->status & HID_STAT_PARSED);
	EXPECT_EQ(tlog.starts, 1);
	EXPECT_EQ(last()->claimed, unsigned(HID_CLAIMED_INPUT | HID_CLAIMED_HIDRAW));
	u8 keys[8] = {0, 0, 0x04};
	EXPECT_EQ(hid_input_report(last(), HID_INPUT_REPORT, keys, 8, 1), 0);
}

TEST_F(HidBusTest, DedicatedDriverTakesTheDeviceWhenItRegisters)
{
	add_driver(&fallback);
	ASSERT_EQ(add_device(0x4242), 0);
	ASSERT_EQ(add_device(0x1234), 0);
	EXPECT_STREQ(driver_name(devices[0]), "fallback");
	EXPECT_STREQ(driver_name(devices[1]), "fallback");
	add_driver(&dedicated);
	EXPECT_STREQ(driver_name(devices[0]), "dedicated");
	EXPECT_STREQ(driver_name(devices[1]), "fallback");
	EXPECT_EQ(dlog.removes, 1);
	/* Unregistering the dedicated driver gives the device back to the fallback. */
	hid_unregister_driver(&dedicated);
	dedicated.drv = {};
	dedicated.node = {};
	registered.pop_back();
	EXPECT_STREQ(driver_name(devices[0]), "fallback");
}

TEST_F(HidBusTest, ReportsRefusedWhileProbingThenHooked)
{
	add_driver(&hooked);
	ASSERT_EQ(add_device(0x1234), 0);
	hid_bus_device *hdev = last();
	EXPECT_EQ(dlog.report_during_probe, -EBUSY);
	/* The raw hook sees input reports; a negative answer drops the report. */
	u8 keys[8] = {0, 0, 0x04, 0x05};
	dlog.raw_result = -EIO;
	EXPECT_EQ(hid_input_report(hdev, HID_INPUT_REPORT, keys, 8, 1), -EIO);
	EXPECT_EQ(dlog.raw_events, 1);
	EXPECT_EQ(dlog.events, 0);
	/* Passed on: only the A key goes through the usage table to the event hook. */
	dlog.raw_result = 0;
	EXPECT_EQ(hid_input_report(hdev, HID_INPUT_REPORT, keys, 8, 1), 0);
	EXPECT_EQ(dlog.raw_events, 2);
	EXPECT_EQ(dlog.events, 1);
	/* An output-type report is not one the raw hook's table lists. */
	u8 leds[1] = {1};
	EXPECT_EQ(hid_input_report(hdev, HID_OUTPUT_REPORT, leds, 1, 0), 0);
	EXPECT_EQ(dlog.raw_events, 2);
	/* A short report: padded in a large enough buffer, refused in an exact one. */
	u8 roomy[8] = {0, 0, 0x04};
	EXPECT_EQ(hid_input_report_sized(hdev, HID_INPUT_REPORT, roomy, 8, 3, 1), 0);
	printk_capture log;
	EXPECT_EQ(hid_input_report_sized(hdev, HID_INPUT_REPORT, roomy, 3, 3, 1), -EINVAL);
	EXPECT_TRUE(log.contains("Event data for report 0 was too short (8 vs 3)"));
	EXPECT_EQ(hid_input_report_sized(hdev, HID_INPUT_REPORT, roomy, 2, 3, 1), -EINVAL);
	EXPECT_TRUE(log.contains("Event data for report 0 is incorrect (3 vs 2)"));
	EXPECT_EQ(hid_input_report(hdev, HID_INPUT_REPORT, roomy, 0, 1), -1);
}

TEST_F(HidBusTest, OpenNotifiesTheDriverEvenWhenTheTransportFails)
{
	add_driver(&hooked);
	ASSERT_EQ(add_device(0x1234), 0);
	hid_bus_device *hdev = last();
	tlog.open_result = -EIO;
	EXPECT_EQ(hid_hw_open(hdev), -EIO);
	EXPECT_EQ(hdev->ll_open_count, 0u);
	EXPECT_EQ(dlog.opens, 1);
	tlog.open_result = 0;
	EXPECT_EQ(hid_hw_open(hdev), 0);
	EXPECT_EQ(hid_hw_open(hdev), 0); /* a second user reaches neither */
	EXPECT_EQ(tlog.opens, 2);
	EXPECT_EQ(dlog.opens, 2);
	hid_hw_close(hdev);
	hid_hw_close(hdev);
	EXPECT_EQ(hdev->ll_open_count, 0u);
}

TEST_F(HidBusTest, FixupGivesTheDescriptorInUse)
{
	add_driver(&fixing);
	ASSERT_EQ(add_device(0x1234), 0);
	hid_bus_device *hdev = last();
	ASSERT_EQ(hdev->rsize, sizeof(modifiers_only));
	EXPECT_NE(hdev->rdesc, hdev->work_rdesc);
	EXPECT_NE(hdev->rdesc, modifiers_only); /* a copy of what the fixup gave */
	EXPECT_EQ(hdev->work_rsize, unsigned(boot_keyboard.size()));
	EXPECT_EQ(memcmp(hdev->rdesc, modifiers_only, sizeof(modifiers_only)), 0);
	/* The parsed model is the fixed one: no output (LED) report. */
	EXPECT_EQ(hdev->report_enum[HID_OUTPUT_REPORT].report_id_hash[0], nullptr);
	EXPECT_NE(hdev->report_enum[HID_INPUT_REPORT].report_id_hash[0], nullptr);
}

TEST_F(HidBusTest, RawAndOutputRequestBounds)
{
	ASSERT_EQ(add_device(0x1234), 0);
	hid_bus_device *hdev = last();
	static u8 buf[HID_MAX_BUFFER_SIZE + 1];
	struct row {
		size_t len;
		int raw;
	} rows[] = {{0, -EINVAL}, {HID_MAX_BUFFER_SIZE + 1, -EINVAL}, {HID_MAX_BUFFER_SIZE, 16384}};
	for (const row &r : rows)
		EXPECT_EQ(
		    hid_hw_raw_request(hdev, 0, buf, r.len, HID_FEATURE_REPORT, HID_REQ_GET_REPORT),
		    r.raw)
		    << r.len;
	EXPECT_EQ(tlog.raw, 1);
	EXPECT_EQ(hid_hw_raw_request(hdev, 0, nullptr, 8, HID_FEATURE_REPORT, HID_REQ_GET_REPORT),
		  -EINVAL);
	EXPECT_EQ(hid_hw_output_report(hdev, buf, 0), -EINVAL);
	EXPECT_EQ(hid_hw_output_report(hdev, buf, 8), -ENOSYS);
	EXPECT_EQ(hid_hw_power_hint(hdev, HID_POWER_FULL_ON), 0);
	EXPECT_FALSE(hid_is_usb(hdev));
}

/* An open file of a device's raw node. */
struct raw_file : char_node_file {
	explicit raw_file(const hid_bus_device *hdev) : char_node_file(hidraw_dev_number(hdev)) {}
};

TEST_F(HidBusTest, SixtyFifthRawNodeIsRefused)
{
	add_driver(&plain);
	for (int n = 0; n < 65; n++)
		ASSERT_EQ(add_device(0x1000 + u32(n)), 0);
	for (int n = 0; n < 64; n++)
		EXPECT_TRUE(devices[size_t(n)]->claimed & HID_CLAIMED_HIDRAW) << n;
	/* The 65th keeps its input listener but gets no node. */
	EXPECT_EQ(devices[64]->claimed, unsigned(HID_CLAIMED_INPUT));
	EXPECT_EQ(hidraw_dev_number(devices[64]), 0u);
}

TEST_F(HidBusTest, RawNodeRingsReadsWritesAndRevoke)
{
	add_driver(&plain);
	ASSERT_EQ(add_device(0x1234), 0);
	hid_bus_device *hdev = last();
	raw_file a(hdev), b(hdev);
	ASSERT_EQ(a.open(), 0);
	ASSERT_EQ(b.open(), 0);
	/* 70 reports while nobody reads: the first 63 are kept. */
	for (u8 n = 0; n < 70; n++) {
		u8 keys[8] = {0, 0, u8(4 + n % 20), n};
		ASSERT_EQ(hid_input_report(hdev, HID_INPUT_REPORT, keys, 8, 1), 0);
	}
	u8 got[8];
	int kept = 0;
	while (a.read(got, 8) == 8) {
		EXPECT_EQ(got[3], kept);
		kept++;
	}
	EXPECT_EQ(kept, 63);
	EXPECT_EQ(a.read(got, 8), -EAGAIN);
	/* A 4-byte read takes the first half of the next report; the rest is lost. */
	u8 keys[8] = {0, 0, 9, 0, 1, 2, 3, 4};
	ASSERT_EQ(hid_input_report(hdev, HID_INPUT_REPORT, keys, 8, 1), 0);
	EXPECT_EQ(a.read(got, 4), 4);
	EXPECT_EQ(got[2], 9);
	EXPECT_EQ(a.read(got, 8), -EAGAIN);
	/* Writes: too short, too long. */
	printk_capture log;
	static u8 big[HID_MAX_BUFFER_SIZE + 1];
	EXPECT_EQ(a.write(big, 1), -EINVAL);
	EXPECT_TRUE(log.contains("passed too short report"));
	EXPECT_EQ(a.write(big, sizeof(big)), -EINVAL);
	EXPECT_TRUE(log.contains("passed too large report"));
	/* The descriptor: at most 4095 bytes may be asked for. */
	struct {
		u32 size;
		u8 value[4096];
	} desc = {4096, {}};
	EXPECT_EQ(a.ioctl(0x50044802, &desc), -EINVAL);
	desc.size = 4095;
	EXPECT_EQ(a.ioctl(0x50044802, &desc), 0);
	EXPECT_EQ(memcmp(desc.value, boot_keyboard.data(), boot_keyboard.size()), 0);
	/* Revoked: that file hangs up, the other goes on. */
	EXPECT_EQ(a.ioctl(0x8004480D, nullptr), 0);
	EXPECT_TRUE(a.poll() & POLL_EVENT_HUP);
	EXPECT_EQ(a.read(got, 8), -ENODEV);
	EXPECT_FALSE(b.poll() & POLL_EVENT_HUP);
	EXPECT_EQ(b.read(got, 8), 8);
	a.close();
	b.close();
}

} // namespace
