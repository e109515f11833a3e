/*
 * The USB HID transport over the USB core and a fake controller: the HID
 * class descriptor's count repaired, report descriptor lengths refused,
 * the report descriptor fetched up to four times, the output ring's limit,
 * the polling interval from "usbhid.kbpoll" and the full-speed interval
 * fix on a high-speed device, a device without input reports opened
 * without polling, and a keyboard whose LED report has no bits.
 */
#include "../../lib/test_errno.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <norva/hid.h>
#include <norva/input.h>
#include <norva/power_supply.h>
#include <norva/usb.h>
#include <norva/usb_hcd.h>

#include "../../lib/printk_capture.h"
#include "../usb/core/usb_test_fake_hc.h"
#include "hid_test_support.h"

extern "C" int usbhid_init(void);

namespace
{

using bytes = std::vector<u8>;

using hid_test::boot_keyboard;
/* LEDs only: an output report and no input report. */
const bytes leds_only = {0x05, 0x01, 0x09, 0x06, 0xa1, 0x01, 0x05, 0x08, 0x19, 0x01,
			 0x29, 0x05, 0x15, 0x00, 0x25, 0x01, 0x75, 0x01, 0x95, 0x05,
			 0x91, 0x02, 0x95, 0x01, 0x75, 0x03, 0x91, 0x01, 0xc0};

/* A keyboard whose LED report is five fields of no bits. */
const bytes zero_bit_leds = {0x05, 0x01, 0x09, 0x06, 0xa1, 0x01, 0x05, 0x08, 0x19, 0x01, 0x29, 0x05,
			     0x15, 0x00, 0x25, 0x01, 0x75, 0x00, 0x95, 0x05, 0x91, 0x02, 0x05, 0x07,
			     0x19, 0xe0, 0x29, 0xe7, 0x75, 0x01, 0x95, 0x08, 0x81, 0x02, 0xc0};

/* The keyboard's device and configuration: a boot interface with its HID descriptor. */
struct keyboard_shape {
	u8 hid_length = 9, num_descriptors = 1;
	int report_length = -1; /* -1: the report descriptor's own */
	bool out_endpoint = false;
	u8 b_interval = 10;
};

bytes device_descriptor()
{
	return {18, 1, 0x00, 0x02, 0, 0, 0, 64, 0x56, 0x4e, 0x42, 0x4b, 0x00, 0x01, 0, 0, 0, 1};
}

bytes config_descriptor(const keyboard_shape &k, unsigned report_length)
{
	bytes d = {9, 2, 0, 0, 1, 1, 0, 0xa0, 50};
	bytes intf = {9, 4, 0, 0, u8(k.out_endpoint ? 2 : 1), 3, 1, 1, 0};
	bytes hid = {
	    k.hid_length,          0x21, 0x11, 0x01, 0, k.num_descriptors, 0x22, u8(report_length),
	    u8(report_length >> 8)};
	hid.resize(k.hid_length < 9 ? 9 : k.hid_length, 0);
	bytes in = {7, 5, 0x81, 3, 8, 0, k.b_interval};
	bytes out = {7, 5, 0x02, 3, 8, 0, k.b_interval};
	d.insert(d.end(), intf.begin(), intf.end());
	d.insert(d.end(), hid.begin(), hid.end());
	d.insert(d.end(), in.begin(), in.end());
	if (k.out_endpoint)
		d.insert(d.end(), out.begin(), out.end());
	d[2] = u8(d.size());
	d[3] = u8(d.size() >> 8);
	return d;
}

struct Usbhid : fake_hc_test {
	Usbhid() { drv = fake_hc_driver(HCD_SPEED_USB2 | cap_dma); }
	bytes report_descriptor = boot_keyboard;
	unsigned short_answers = 0; /* report descriptor fetches answered with 8 bytes */
	unsigned fetches = 0;

	static void SetUpTestSuite()
	{
		usb_test_ready();
		hid_test::classes_ready(false);
		static bool started;
		if (started)
			return;
		started = true;
		ASSERT_EQ(usbhid_init(), 0);
	}
	void SetUp() override
	{
		fake_hc_test::SetUp();
		/* Interrupt transfers wait for the test; control requests are answered. */
		fake.hold_if = [](urb *u) { return !u->setup; };
		fake.respond = [this](urb *u) -> fake_reply {
			const u8 *s = u->setup;
			if (s && s[0] == 0x81 && s[1] == 0x06 && s[3] == 0x22) {
				fetches++;
				bytes d = report_descriptor;
				if (short_answers) {
					short_answers--;
					d.resize(8);
				}
				return {0, d};
			}
			return table(u);
		};
	}
	void TearDown() override
	{
		usbhid_kbpoll = 0;
		for (urb *u : std::vector<urb *>(fake.held))
			fake.give_back(u, {-ESHUTDOWN, {}, 0});
		fake.hold_if = nullptr;
		fake_hc_test::TearDown();
		hid_quirks_drop_bus(HID_BUS_USB);
	}
	/* The keyboard plugged in: what the device core's admission answered. */
	int plug(const keyboard_shape &k = {}, bool high_speed = false)
	{
		unsigned len = k.report_length >= 0 ? unsigned(k.report_length)
						    : unsigned(report_descriptor.size());
		table.descriptors[0x0100] = device_descriptor();
		table.descriptors[0x0200] = config_descriptor(k, len);
		udev = fake_hc_device(hcd);
		if (!udev)
			return -ENOMEM;
		if (high_speed)
			udev->speed = USB_HIGH_SPEED;
		udev->bus_current_ma = 500;
		bytes dd = device_descriptor();
		memcpy(&udev->descriptor, dd.data(), sizeof(udev->descriptor));
		return usb_device_admit(udev);
	}
	hid_bus_device *hid() const
	{
		if (!udev->active_config)
			return nullptr;
		return static_cast<hid_bus_device *>(
		    usb_get_intfdata(udev->active_config->interfaces[0]));
	}
	/* The held interrupt URBs of one direction. */
	std::vector<urb *> held(bool in) const
	{
		std::vector<urb *> out;
		for (urb *u : fake.held)
			if (usb_pipe_is_in(u->pipe) == in)
				out.push_back(u);
		return out;
	}
};

TEST_F(Usbhid, ClassDescriptorCountRepaired)
{
	printk_capture log;
	keyboard_shape k;
	k.num_descriptors = 0;
	ASSERT_EQ(plug(k), 0);
	ASSERT_NE(hid(), nullptr);
	EXPECT_TRUE(log.contains("fixing wrong optional hid class descriptors count"));
	EXPECT_TRUE(hid()->status & HID_STAT_PARSED);
}

TEST_F(Usbhid, ReportDescriptorLengthsRefused)
{
	for (int len : {0, 4097}) {
		SCOPED_TRACE(len);
		keyboard_shape k;
		k.report_length = len;
		ASSERT_EQ(plug(k), 0);
		EXPECT_EQ(hid(), nullptr);
		EXPECT_EQ(fetches, 0u);
		usb_device_teardown(&udev);
		udev = nullptr;
	}
}

TEST_F(Usbhid, ReportDescriptorFetchedUpToFourTimes)
{
	short_answers = 3;
	ASSERT_EQ(plug(), 0);
	EXPECT_EQ(fetches, 4u);
	ASSERT_NE(hid(), nullptr);
	EXPECT_EQ(hid()->dev_rsize, unsigned(boot_keyboard.size()));
	usb_device_teardown(&udev);
	/* Five short answers: the fourth is the last try. */
	fetches = 0;
	short_answers = 5;
	ASSERT_EQ(plug(), 0);
	EXPECT_EQ(fetches, 4u);
}

TEST_F(Usbhid, OutputRingHoldsSixtyThree)
{
	keyboard_shape k;
	k.out_endpoint = true;
	ASSERT_EQ(plug(k), 0);
	ASSERT_NE(hid(), nullptr);
	/* The start's Num Lock report is in flight on the OUT endpoint. */
	ASSERT_EQ(held(false).size(), 1u);
	hid_report_record *leds = hid()->report_enum[HID_OUTPUT_REPORT].report_id_hash[0];
	ASSERT_NE(leds, nullptr);
	printk_capture log;
	for (int n = 0; n < 62; n++)
		hid_hw_request(hid(), leds, HID_REQ_SET_REPORT);
	EXPECT_FALSE(log.contains("output queue full"));
	hid_hw_request(hid(), leds, HID_REQ_SET_REPORT);
	EXPECT_TRUE(log.contains("output queue full"));
	EXPECT_EQ(held(false).size(), 1u);
}

/* Always polled (quirk 0x400), so that the start submits the input URB. */
TEST_F(Usbhid, PollingIntervals)
{
	struct row {
		const char *what;
		bool high_speed;
		unsigned kbpoll;
		const char *quirk;
		int interval;
	} rows[] = {
	    /* bInterval 10, which the URB core rounds down to a power of two. */
	    {"full speed, the endpoint's", false, 0, "0x4e56:0x4b42:0x400", 8},
	    {"full speed, kbpoll 2", false, 2, "0x4e56:0x4b42:0x400", 2},
	    {"high speed, kbpoll 2", true, 2, "0x4e56:0x4b42:0x400", 2},
	    {"high speed, full-speed units fixed", true, 0, "0x4e56:0x4b42:0x10000400", 64},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.what);
		usbhid_kbpoll = r.kbpoll;
		const char *texts[HID_QUIRK_PARAMS] = {r.quirk};
		hid_quirks_drop_bus(HID_BUS_USB);
		(void)hid_quirks_from_params(texts, HID_BUS_USB, HID_QUIRK_PARAMS);
		ASSERT_EQ(plug({}, r.high_speed), 0);
		ASSERT_NE(hid(), nullptr);
		std::vector<urb *> in = held(true);
		ASSERT_EQ(in.size(), 1u);
		EXPECT_EQ(in[0]->interval, r.interval);
		usb_device_teardown(&udev);
		udev = nullptr;
	}
}

/* A report of no bits has no bytes: the start's Num Lock report goes out empty. */
TEST_F(Usbhid, ReportOfNoBitsIsEmpty)
{
	report_descriptor = zero_bit_leds;
	keyboard_shape k;
	k.out_endpoint = true;
	ASSERT_EQ(plug(k), 0);
	ASSERT_NE(hid(), nullptr);
	hid_report_record *leds = hid()->report_enum[HID_OUTPUT_REPORT].report_id_hash[0];
	ASSERT_NE(leds, nullptr);
	EXPECT_EQ(hid_report_len(leds), 0u);
	std::vector<urb *> out = held(false);
	ASSERT_EQ(out.size(), 1u);
	EXPECT_EQ(out[0]->length, 0u);
}

TEST_F(Usbhid, NoInputReportsOpensWithoutPolling)
{
	report_descriptor = leds_only;
	ASSERT_EQ(plug(), 0);
	ASSERT_NE(hid(), nullptr);
	EXPECT_EQ(hid_hw_open(hid()), 0);
	EXPECT_TRUE(held(true).empty());
	hid_hw_close(hid());
}

} // namespace
