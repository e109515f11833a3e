/*
 * The input listener over parsed descriptors and a recording handler:
 * keyboard scan codes and shared codes, taken codes (ignored, or the next
 * free one), high-resolution wheels, joystick fuzz and hats with their
 * null state, consumer keys and one input device per application, the
 * attach rule without an input application, keymap queries, and the
 * resolution of absolute axes from their units.
 */
#include "../../lib/test_errno.h"
#include "../input/input_test_events.h"

#include <norva/device.h>
#include <norva/hid.h>
#include <norva/input.h>
#include <norva/power_supply.h>
#include <norva/slab.h>
#include <norva/timekeeping.h>
#include <norva/wait.h>
#include <norva/workqueue.h>

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../../lib/printk_capture.h"
#include "hid_test_support.h"

namespace
{

using namespace input_test;
const ev syn = {EV_SYN, SYN_REPORT, 0};

std::vector<input_handle *> handles;

int open_handle(input_handler *handler, input_dev *dev, const input_match_entry *)
{
	input_handle *h = open_test_handle(handler, dev);
	handles.push_back(h);
	return 0;
}

void close_handle(input_handle *h)
{
	input_close_device(h);
	input_unregister_handle(h);
	std::erase(handles, h);
	delete h;
}

input_match_entry every_device[] = {{.flags = INPUT_MATCH_EVBIT, .evbit = {1}}, {}};
input_handler recorder = {
    .private_data = nullptr,
    .event = nullptr,
    .events = record_events,
    .filter = nullptr,
    .match = nullptr,
    .connect = open_handle,
    .disconnect = close_handle,
    .start = nullptr,
    .passive_observer = false,
    .legacy_minors = false,
    .minor = 0,
    .name = "recorder",
    .id_table = every_device,
    .handles = {},
    .node = {},
};

/* The transport: opening and closing succeed; nothing reaches a device. */
int fake_start(hid_bus_device *)
{
	return 0;
}
void fake_stop(hid_bus_device *) {}
int fake_open(hid_bus_device *)
{
	return 0;
}
void fake_close(hid_bus_device *) {}
int fake_parse(hid_bus_device *)
{
	return 0;
}
/* Feature reports the device took (their bytes after the id byte); SET_REPORT fails
 * while refuse_set is set. */
std::vector<std::vector<u8>> features_set;
bool refuse_set;
int fake_raw(hid_bus_device *, unsigned char, u8 *buf, size_t len, unsigned char type, int req)
{
	if (req != HID_REQ_SET_REPORT || type != HID_FEATURE_REPORT || refuse_set)
		return -EIO;
	features_set.emplace_back(buf + 1, buf + len);
	return int(len);
}
void fake_request(hid_bus_device *, hid_report_record *, int) {}
const hid_hw_operations fake_transport = {
    fake_start, fake_stop, fake_open, fake_close, nullptr, fake_parse, fake_request,
    nullptr,    fake_raw,  nullptr,   nullptr,    nullptr, 0,
};

/* The driver the fixture's devices count as bound to (report delivery needs one). */
hid_bus_driver bound_driver = {.name = "test"};

using hid_test::boot_keyboard;

/* Three buttons, X, Y and a wheel (relative), then a second relative X. */
const std::vector<u8> mouse = {
    0x05, 0x01, 0x09, 0x02, 0xa1, 0x01, 0x09, 0x01, 0xa1, 0x00, 0x05, 0x09, 0x19, 0x01, 0x29,
    0x03, 0x15, 0x00, 0x25, 0x01, 0x95, 0x03, 0x75, 0x01, 0x81, 0x02, 0x95, 0x01, 0x75, 0x05,
    0x81, 0x01, 0x05, 0x01, 0x09, 0x30, 0x09, 0x31, 0x09, 0x38, 0x15, 0x81, 0x25, 0x7f, 0x75,
    0x08, 0x95, 0x03, 0x81, 0x06, 0x09, 0x30, 0x95, 0x01, 0x81, 0x06, 0xc0, 0xc0,
};

/* X 0-1023 (16 bits) and a hat switch 0-7 with a null state (8 bits). */
/* A wheel in a logical collection with its Resolution Multiplier feature: 2 bits,
 * logical 0-1, physical 1-4. */
const std::vector<u8> multiplier_wheel = {
    0x05, 0x01, 0x09, 0x02, 0xa1, 0x01, 0x09, 0x01, 0xa1, 0x00, 0xa1, 0x02, 0x09,
    0x48, 0x15, 0x00, 0x25, 0x01, 0x35, 0x01, 0x45, 0x04, 0x75, 0x02, 0x95, 0x01,
    0xb1, 0x02, 0x75, 0x06, 0xb1, 0x01, 0x09, 0x38, 0x15, 0x81, 0x25, 0x7f, 0x35,
    0x00, 0x45, 0x00, 0x75, 0x08, 0x95, 0x01, 0x81, 0x06, 0xc0, 0xc0, 0xc0,
};

const std::vector<u8> joystick = {
    0x05, 0x01, 0x09, 0x04, 0xa1, 0x01, 0x09, 0x30, 0x15, 0x00, 0x26, 0xff, 0x03, 0x75, 0x10, 0x95,
    0x01, 0x81, 0x02, 0x09, 0x39, 0x15, 0x00, 0x25, 0x07, 0x75, 0x08, 0x95, 0x01, 0x81, 0x42, 0xc0,
};

/* A pen (report 1): the tip switch and, in the stylus's physical collection, its
 * battery strength 0-100. */
const std::vector<u8> pen = {
    0x05, 0x0d, 0x09, 0x02, 0xa1, 0x01, 0x85, 0x01, 0x09, 0x20, 0xa1, 0x00, 0x09, 0x42,
    0x15, 0x00, 0x25, 0x01, 0x75, 0x01, 0x95, 0x01, 0x81, 0x02, 0x75, 0x07, 0x81, 0x01,
    0x09, 0x3b, 0x15, 0x00, 0x25, 0x64, 0x75, 0x08, 0x95, 0x01, 0x81, 0x02, 0xc0, 0xc0,
};

/* A pen's switches in descriptor order tip, invert, eraser, in range (report 2). */
const std::vector<u8> pen_tools = {
    0x05, 0x0d, 0x09, 0x02, 0xa1, 0x01, 0x85, 0x02, 0x09, 0x20, 0xa1, 0x00,
    0x09, 0x42, 0x09, 0x3c, 0x09, 0x45, 0x09, 0x32, 0x15, 0x00, 0x25, 0x01,
    0x75, 0x01, 0x95, 0x04, 0x81, 0x02, 0x95, 0x04, 0x81, 0x01, 0xc0, 0xc0,
};

/* Report 4: a touch screen with two contacts, each a logical collection of
 * a tip switch (and padding), a contact identifier and X. */
const std::vector<u8> two_contacts = {
    0x05,
    0x0d,
    0x09,
    0x04,
    0xa1,
    0x01,
    0x85,
    0x04,
    /* contact 1 */
    0x09,
    0x22,
    0xa1,
    0x02,
    0x09,
    0x42,
    0x15,
    0x00,
    0x25,
    0x01,
    0x75,
    0x01,
    0x95,
    0x01,
    0x81,
    0x02,
    0x95,
    0x07,
    0x81,
    0x01,
    0x09,
    0x51,
    0x75,
    0x08,
    0x95,
    0x01,
    0x25,
    0x7f,
    0x81,
    0x02,
    0x05,
    0x01,
    0x09,
    0x30,
    0x26,
    0xff,
    0x00,
    0x81,
    0x02,
    0x05,
    0x0d,
    0xc0,
    /* contact 2 */
    0x09,
    0x22,
    0xa1,
    0x02,
    0x09,
    0x42,
    0x15,
    0x00,
    0x25,
    0x01,
    0x75,
    0x01,
    0x95,
    0x01,
    0x81,
    0x02,
    0x95,
    0x07,
    0x81,
    0x01,
    0x09,
    0x51,
    0x75,
    0x08,
    0x95,
    0x01,
    0x25,
    0x7f,
    0x81,
    0x02,
    0x05,
    0x01,
    0x09,
    0x30,
    0x26,
    0xff,
    0x00,
    0x81,
    0x02,
    0x05,
    0x0d,
    0xc0,
    0xc0,
};

/* Report 1: a keyboard with keys a-c; report 2: consumer keys (volume up, eject,
 * browser back, an unlisted id); report 3: a mouse with two buttons. */
const std::vector<u8> combo = {
    0x05, 0x01, 0x09, 0x06, 0xa1, 0x01, 0x85, 0x01, 0x05, 0x07, 0x19, 0x04, 0x29, 0x06, 0x15,
    0x00, 0x25, 0x01, 0x75, 0x01, 0x95, 0x03, 0x81, 0x02, 0x95, 0x05, 0x81, 0x01, 0xc0, 0x05,
    0x0c, 0x09, 0x01, 0xa1, 0x01, 0x85, 0x02, 0x09, 0xe9, 0x09, 0xb8, 0x0a, 0x24, 0x02, 0x09,
    0x33, 0x15, 0x00, 0x25, 0x01, 0x75, 0x01, 0x95, 0x04, 0x81, 0x02, 0x95, 0x04, 0x81, 0x01,
    0xc0, 0x05, 0x01, 0x09, 0x02, 0xa1, 0x01, 0x85, 0x03, 0x05, 0x09, 0x19, 0x01, 0x29, 0x02,
    0x15, 0x00, 0x25, 0x01, 0x75, 0x01, 0x95, 0x02, 0x81, 0x02, 0x95, 0x06, 0x81, 0x01, 0xc0,
};

struct HidInputTest : ::testing::Test {
	static void SetUpTestSuite() { hid_test::classes_ready(); }
	hid_bus_device *hdev = nullptr;
	bool attached = false;

	void SetUp() override
	{
		packets.clear();
		features_set.clear();
		refuse_set = false;
		ASSERT_EQ(input_register_handler(&recorder), 0);
	}
	void TearDown() override
	{
		if (attached)
			hidinput_detach(hdev);
		if (hdev) {
			hdev->claimed = 0;
			hdev->driver = nullptr;
			hid_destroy_device(hdev);
		}
		input_unregister_handler(&recorder);
		recorder.node = {};
		EXPECT_TRUE(handles.empty());
	}
	/* Parses the descriptor into a device on the bus and attaches the listener. */
	int attach(const std::vector<u8> &desc, unsigned quirks = 0, unsigned flags = 0)
	{
		hdev = hid_allocate_device();
		EXPECT_NE(hdev, nullptr);
		hdev->ll_driver = &fake_transport;
		hdev->bus = HID_BUS_USB;
		hdev->vendor = 0x1234;
		hdev->product = 0x5678;
		strcpy(hdev->name, "Test Device");
		EXPECT_EQ(hid_parse_report(hdev, desc.data(), unsigned(desc.size())), 0);
		EXPECT_EQ(hid_add_device(hdev), 0);
		hdev->work_rdesc = hdev->dev_rdesc;
		hdev->work_rsize = hdev->dev_rsize;
		hdev->driver = &bound_driver;
		EXPECT_EQ(hid_open_report(hdev), 0);
		hdev->quirks = quirks;
		int err = hidinput_attach(hdev, HID_CONNECT_DEFAULT | flags);
		if (!err) {
			attached = true;
			hdev->claimed |= HID_CLAIMED_INPUT;
		}
		return err;
	}
	void report(std::vector<u8> data)
	{
		ASSERT_EQ(
		    hid_input_report(hdev, HID_INPUT_REPORT, data.data(), u32(data.size()), 1), 0);
	}
	hid_field_record *field(unsigned type, unsigned id, unsigned n)
	{
		hid_report_record *r = hdev->report_enum[type].report_id_hash[id];
		return r && n < r->maxfield ? r->field[n] : nullptr;
	}
	input_dev *input(unsigned n = 0)
	{
		hid_input_binding *b;
		list_for_each_entry(b, &hdev->inputs, list)
		{
			if (!n--)
				return b->input;
		}
		return nullptr;
	}
};

} // namespace

TEST_F(HidInputTest, KeyboardScanCodesAndSharedCodes)
{
	ASSERT_EQ(attach(boot_keyboard), 0);
	input_dev *in = input();
	ASSERT_NE(in, nullptr);
	EXPECT_STREQ(in->name, "Test Device");
	EXPECT_TRUE(input_bit_test(in->evbit, EV_REP));
	EXPECT_TRUE(input_bit_test(in->mscbit, MSC_SCAN));
	EXPECT_TRUE(input_bit_test(in->ledbit, LED_CAPSL));
	/* Usages 0x31 and 0x32 share key 43 and both stay mapped. */
	hid_field_record *keys = field(HID_INPUT_REPORT, 0, 1);
	ASSERT_NE(keys, nullptr);
	EXPECT_EQ(keys->usage[0x31].code, 43);
	EXPECT_EQ(keys->usage[0x32].code, 43);
	EXPECT_EQ(keys->usage[0x32].type, EV_KEY);
	EXPECT_FALSE(hdev->status & HID_STAT_CODE_TAKEN);
	/* Caps Lock: the scan code, the key, the synchronisation; the same report again
	 * changes nothing. */
	report({0, 0, 0x39, 0, 0, 0, 0, 0});
	report({0, 0, 0x39, 0, 0, 0, 0, 0});
	report({0x02, 0, 0, 0, 0, 0, 0, 0}); /* left shift; Caps Lock released */
	std::vector<packet> want = {
	    {{EV_MSC, MSC_SCAN, 0x00070039}, {EV_KEY, KEY_CAPSLOCK, 1}, syn},
	    {{EV_MSC, MSC_SCAN, 0x000700e1},
	     {EV_KEY, KEY_LEFTSHIFT, 1},
	     {EV_MSC, MSC_SCAN, 0x00070039},
	     {EV_KEY, KEY_CAPSLOCK, 0},
	     syn},
	};
	EXPECT_EQ(packets, want);
	/* ErrorRollOver in the array changes no key. */
	packets.clear();
	report({0x02, 0, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01});
	EXPECT_TRUE(packets.empty());
}

TEST_F(HidInputTest, TakenCodeIgnoredOrNextFree)
{
	ASSERT_EQ(attach(mouse), 0);
	hid_field_record *second = field(HID_INPUT_REPORT, 0, 2);
	ASSERT_NE(second, nullptr);
	EXPECT_EQ(second->usage[0].type, 0);
	EXPECT_TRUE(hdev->status & HID_STAT_CODE_TAKEN);
	input_dev *in = input();
	EXPECT_TRUE(input_bit_test(in->keybit, BTN_LEFT));
	EXPECT_TRUE(input_bit_test(in->keybit, BTN_LEFT + 2));
	EXPECT_TRUE(input_bit_test(in->relbit, REL_WHEEL));
	EXPECT_TRUE(input_bit_test(in->relbit, 11));
	hidinput_detach(hdev);
	attached = false;
	hid_destroy_device(hdev);

	ASSERT_EQ(attach(mouse, HIDQ_NEXT_FREE_CODE), 0);
	second = field(HID_INPUT_REPORT, 0, 2);
	EXPECT_EQ(second->usage[0].type, EV_REL);
	EXPECT_EQ(second->usage[0].code,
		  2); /* X, Y, wheel and its high resolution hold 0, 1, 8, 11 */
	EXPECT_FALSE(hdev->status & HID_STAT_CODE_TAKEN);
}

TEST_F(HidInputTest, HighResolutionWheelAccumulates)
{
	ASSERT_EQ(attach(mouse), 0);
	hid_field_record *axes = field(HID_INPUT_REPORT, 0, 1);
	ASSERT_NE(axes, nullptr);
	axes->usage[2].resolution_multiplier = 4;
	for (int i = 0; i < 4; i++)
		report({0, 0, 0, 1, 0});
	std::vector<packet> want = {
	    {{EV_REL, 11, 30}, syn},
	    {{EV_REL, 11, 30}, syn},
	    {{EV_REL, 11, 30}, syn},
	    {{EV_REL, REL_WHEEL, 1}, {EV_REL, 11, 30}, syn},
	};
	EXPECT_EQ(packets, want);
	/* A full detent at multiplier 1, backwards; a button press with a motion. */
	packets.clear();
	axes->usage[2].resolution_multiplier = 1;
	report({0x01, 5, 0xfe, 0xff, 0});
	want = {{{EV_MSC, MSC_SCAN, 0x00090001},
		 {EV_KEY, BTN_LEFT, 1},
		 {EV_REL, REL_X, 5},
		 {EV_REL, REL_Y, -2},
		 {EV_REL, REL_WHEEL, -1},
		 {EV_REL, 11, -120},
		 syn}};
	EXPECT_EQ(packets, want);
}

TEST_F(HidInputTest, ResolutionMultiplierFeatureScalesTheWheel)
{
	ASSERT_EQ(attach(multiplier_wheel), 0);
	/* Set to its logical maximum on the device: physical 4. */
	ASSERT_EQ(features_set.size(), 1u);
	EXPECT_EQ(features_set[0], std::vector<u8>{0x01});
	hid_field_record *wheel = field(HID_INPUT_REPORT, 0, 0);
	ASSERT_NE(wheel, nullptr);
	EXPECT_EQ(wheel->usage[0].resolution_multiplier, 4);
	for (int i = 0; i < 4; i++)
		report({1});
	std::vector<packet> want = {
	    {{EV_REL, 11, 30}, syn},
	    {{EV_REL, 11, 30}, syn},
	    {{EV_REL, 11, 30}, syn},
	    {{EV_REL, REL_WHEEL, 1}, {EV_REL, 11, 30}, syn},
	};
	EXPECT_EQ(packets, want);
	/* A device refusing the feature keeps its coarsest setting: one detent per step. */
	hidinput_detach(hdev);
	attached = false;
	hid_destroy_device(hdev);
	refuse_set = true;
	ASSERT_EQ(attach(multiplier_wheel), 0);
	EXPECT_EQ(field(HID_INPUT_REPORT, 0, 0)->usage[0].resolution_multiplier, 1);
	EXPECT_EQ(field(HID_FEATURE_REPORT, 0, 0)->value[0], 0);
}

TEST_F(HidInputTest, JoystickFuzzAndHatNullState)
{
	ASSERT_EQ(attach(joystick), 0);
	input_dev *in = input();
	ASSERT_NE(in->absinfo, nullptr);
	EXPECT_EQ(in->absinfo[ABS_X].maximum, 1023);
	EXPECT_EQ(in->absinfo[ABS_X].fuzz, 3);
	EXPECT_EQ(in->absinfo[ABS_X].flat, 63);
	EXPECT_EQ(in->absinfo[16].minimum, -1);
	EXPECT_EQ(in->absinfo[17].maximum, 1);
	EXPECT_TRUE(input_bit_test(in->absbit, 17));
	report({0x00, 0x02, 2}); /* X 512, hat east */
	report({0x00, 0x02, 8}); /* the null state: centred */
	report({0x00, 0x02, 7}); /* north-west */
	std::vector<packet> want = {
	    {{EV_ABS, ABS_X, 512}, {EV_ABS, 16, 1}, syn},
	    {{EV_ABS, 16, 0}, syn},
	    {{EV_ABS, 16, -1}, {EV_ABS, 17, -1}, syn},
	};
	EXPECT_EQ(packets, want);
}

TEST_F(HidInputTest, OneInputPerApplicationWithConsumerKeys)
{
	ASSERT_EQ(attach(combo, HIDQ_INPUT_PER_APPLICATION), 0);
	input_dev *keyboard = input(0), *mouse_in = input(1);
	ASSERT_NE(keyboard, nullptr);
	ASSERT_NE(mouse_in, nullptr);
	EXPECT_EQ(input(2), nullptr);
	EXPECT_STREQ(keyboard->name, "Test Device Keyboard");
	EXPECT_STREQ(mouse_in->name, "Test Device Mouse");
	/* The consumer keys joined the keyboard's device. */
	struct row {
		unsigned code;
		bool keyboard;
	} rows[] = {{KEY_A, true}, {115, true},       {161, true},   {158, true},
		    {240, true},   {BTN_LEFT, false}, {0x111, false}};
	for (const auto &r : rows) {
		EXPECT_EQ(input_bit_test(keyboard->keybit, r.code), r.keyboard) << r.code;
		EXPECT_EQ(input_bit_test(mouse_in->keybit, r.code), !r.keyboard) << r.code;
	}
	report({0x02, 0x01}); /* volume up */
	ASSERT_EQ(packets.size(), 1u);
	EXPECT_EQ(packets[0], (packet{{EV_MSC, MSC_SCAN, 0x000c00e9}, {EV_KEY, 115, 1}, syn}));
	EXPECT_EQ(handles.size(), 2u);
	/* Without the quirk: one device for all three applications, the device's name. */
	hidinput_detach(hdev);
	attached = false;
	hid_destroy_device(hdev);
	ASSERT_EQ(attach(combo), 0);
	EXPECT_EQ(input(1), nullptr);
	EXPECT_STREQ(input()->name, "Test Device");
	EXPECT_TRUE(input_bit_test(input()->keybit, BTN_LEFT));
}

TEST_F(HidInputTest, StylusBatteryAnnouncesChanges)
{
	ASSERT_EQ(attach(pen), 0);
	ASSERT_FALSE(list_empty(&hdev->batteries));
	hid_battery_record *bat = list_first_entry(&hdev->batteries, hid_battery_record, list);
	EXPECT_STREQ(bat->name, "hid-Test Device-battery-1");
	EXPECT_TRUE(bat->avoid_query); /* a stylus in an input report is never asked */
	power_supply *ps = bat->ps;
	ASSERT_NE(ps, nullptr);
	power_supply_propval v = {};
	ASSERT_EQ(power_supply_read_property(ps, POWER_SUPPLY_PROP_STATUS, &v), 0);
	EXPECT_EQ(v.intval, 0); /* unknown until reported */
	ps->changed = false;
	report({0x01, 0x00, 0}); /* a stylus value of 0 says nothing */
	EXPECT_FALSE(ps->changed);
	EXPECT_EQ(bat->status, HID_BATTERY_UNKNOWN);
	report({0x01, 0x01, 50});
	EXPECT_TRUE(ps->changed);
	ASSERT_EQ(power_supply_read_property(ps, POWER_SUPPLY_PROP_CAPACITY, &v), 0);
	EXPECT_EQ(v.intval, 50);
	ASSERT_EQ(power_supply_read_property(ps, POWER_SUPPLY_PROP_STATUS, &v), 0);
	EXPECT_EQ(v.intval, 2); /* discharging */
	ps->changed = false;
	report({0x01, 0x00, 50}); /* unchanged within 30 s */
	EXPECT_FALSE(ps->changed);
	report({0x01, 0x00, 101}); /* out of range */
	EXPECT_FALSE(ps->changed);
	report({0x01, 0x00, 49});
	EXPECT_TRUE(ps->changed);
	EXPECT_EQ(bat->capacity, 49);
	/* The tip is a key of the pen's input device. */
	EXPECT_TRUE(input_bit_test(input()->keybit, 330));
}

TEST_F(HidInputTest, PenToolsFollowTheFieldOrder)
{
	ASSERT_EQ(attach(pen_tools), 0);
	hid_build_field_order(hdev);
	hid_report_record *r = hdev->report_enum[HID_INPUT_REPORT].report_id_hash[2];
	ASSERT_NE(r, nullptr);
	ASSERT_EQ(r->field_order_count, 4u);
	/* Eraser, invert, tip, in range: in-range comes last within the contact. */
	const u32 order[] = {0x000d0045, 0x000d003c, 0x000d0042, 0x000d0032};
	for (unsigned i = 0; i < 4; i++)
		EXPECT_EQ(r->field_order[i].field->usage[r->field_order[i].index].hid, order[i])
		    << i;
	report({0x02, 0x08}); /* in range: the pen */
	report({0x02, 0x09}); /* and the tip */
	report({0x02, 0x0a}); /* inverted: the rubber, the tip not counted */
	report({0x02, 0x00}); /* out of range */
	std::vector<packet> want = {
	    {{EV_KEY, 320, 1}, syn},
	    {{EV_MSC, MSC_SCAN, 0x000d0042}, {EV_KEY, 330, 1}, syn},
	    {{EV_KEY, 330, 0}, {EV_KEY, 320, 0}, syn},
	    {{EV_KEY, 321, 1}, syn},
	    {{EV_KEY, 321, 0}, syn},
	};
	EXPECT_EQ(packets, want);
}

// Each contact's fields get its slot, the tip switch before the contact
// identifier was seen included; the field order then runs contact by
// contact instead of gathering both tips first.
TEST_F(HidInputTest, ContactsTaggedWithSlotsInFieldOrder)
{
	ASSERT_EQ(attach(two_contacts), 0);
	hid_build_field_order(hdev);
	hid_report_record *r = hdev->report_enum[HID_INPUT_REPORT].report_id_hash[4];
	ASSERT_NE(r, nullptr);
	std::vector<unsigned> slots;
	for (unsigned i = 0; i < r->maxfield; i++)
		if (r->field[i]->maxusage)
			slots.push_back(r->field[i]->slot);
	EXPECT_EQ(slots, (std::vector<unsigned>{1, 1, 1, 2, 2, 2}));
	struct Step {
		u32 usage;
		unsigned slot;
	};
	const Step order[] = {{0x000d0042, 1}, {0x000d0051, 1}, {0x00010030, 1},
			      {0x000d0042, 2}, {0x000d0051, 2}, {0x00010030, 2}};
	ASSERT_EQ(r->field_order_count, 6u);
	for (unsigned i = 0; i < 6; i++) {
		const hid_field_entry &e = r->field_order[i];
		EXPECT_EQ(e.field->usage[e.index].hid, order[i].usage) << i;
		EXPECT_EQ(e.field->slot, order[i].slot) << i;
	}
}

TEST_F(HidInputTest, NoInputApplicationUnlessForced)
{
	/* One application collection of usage X (not an input application). */
	const std::vector<u8> desc = {0x05, 0x01, 0x09, 0x30, 0xa1, 0x01, 0x09, 0x30, 0x15, 0x00,
				      0x25, 0x7f, 0x75, 0x08, 0x95, 0x01, 0x81, 0x02, 0xc0};
	EXPECT_EQ(attach(desc), -1);
	EXPECT_TRUE(list_empty(&hdev->inputs));
	hid_destroy_device(hdev);
	ASSERT_EQ(attach(desc, 0, HID_CONNECT_INPUT_FORCED), 0);
	EXPECT_TRUE(input_bit_test(input()->absbit, ABS_X));
}

TEST_F(HidInputTest, KeymapByIndexAndScanCode)
{
	ASSERT_EQ(attach(boot_keyboard), 0);
	input_dev *in = input();
	input_keymap_item item = {};
	item.len = 4;
	u32 caps = 0x00070039;
	memcpy(item.scancode, &caps, 4);
	ASSERT_EQ(input_get_keymap_entry(in, &item), 0);
	EXPECT_EQ(item.keycode, u32(KEY_CAPSLOCK));
	/* Eight modifiers, then the array's usages from id 0: Caps Lock is entry 8 + 0x39. */
	EXPECT_EQ(item.index, 8 + 0x39);
	item.keycode = KEY_A;
	ASSERT_EQ(input_set_keycode(in, &item), 0);
	EXPECT_FALSE(input_bit_test(in->keybit, KEY_CAPSLOCK));
	report({0, 0, 0x39, 0, 0, 0, 0, 0});
	ASSERT_EQ(packets.size(), 1u);
	EXPECT_EQ(packets[0], (packet{{EV_MSC, MSC_SCAN, 0x00070039}, {EV_KEY, KEY_A, 1}, syn}));
	input_keymap_item by_index = {};
	by_index.flags = INPUT_KEYMAP_BY_INDEX;
	by_index.index = 8 + 0x39;
	ASSERT_EQ(input_get_keymap_entry(in, &by_index), 0);
	EXPECT_EQ(by_index.keycode, u32(KEY_A));
	by_index.index = 60000;
	EXPECT_EQ(input_get_keymap_entry(in, &by_index), -EINVAL);
	u32 unknown = 0x00990001;
	memcpy(item.scancode, &unknown, 4);
	EXPECT_EQ(input_get_keymap_entry(in, &item), -EINVAL);
}

TEST(HidInputResolution, UnitRows)
{
	struct row {
		s32 lmin, lmax, pmin, pmax;
		u32 unit;
		s32 exponent;
		unsigned code;
		int res;
	} rows[] = {
	    {0, 4095, 0, 100, 0x11, -1, 0, 41},    /* centimetres in tenths: 40.95 per mm */
	    {0, 1000, 0, 10, 0x13, 0, 1, 4},       /* inches: 1000 / 254 mm */
	    {0, 360, 0, 360, 0x14, 0, 3, 57},      /* degrees: per radian */
	    {0, 100, 0, 100, 0x12, 0, 8, 1},       /* radians as they are */
	    {0, 1023, 0, 10, 0xe111, 0, 24, 1},    /* newtons: per gram-force */
	    {0, 4095, 0, 100, 0x14, -1, 0, 0},     /* degrees on a position axis */
	    {0, 4095, 0, 0, 0x11, -1, 0, 0},       /* no physical extent */
	    {0, 4095, 0, 100, 0x11, -1, 40, 0},    /* an axis without a resolution rule */
	    {0, 0x7fffffff, 0, 1, 0x11, -3, 0, 0}, /* overflow */
	};
	for (const auto &r : rows) {
		hid_field_record f = {};
		f.logical_minimum = r.lmin;
		f.logical_maximum = r.lmax;
		f.physical_minimum = r.pmin;
		f.physical_maximum = r.pmax;
		f.unit = r.unit;
		f.unit_exponent = r.exponent;
		EXPECT_EQ(hidinput_calc_abs_res(&f, r.code), r.res)
		    << std::hex << r.unit << " code " << std::dec << r.code;
	}
}
