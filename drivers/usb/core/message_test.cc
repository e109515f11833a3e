/*
 * Synchronous messages and configuration changes over a device table
 * behind the recording fake controller: string descriptors (a short
 * length byte, a wrong type, a missing language table), SET_INTERFACE on
 * a device that stalls it, unconfiguring, and queued configuration
 * changes overtaken by a direct one.
 */
#include "../../../lib/test_errno.h"

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include <asm/uevent_hooks.h>

#include <norva/usb.h>
#include <norva/usb_hcd.h>
#include <norva/usb_hub.h>

#include "../../../lib/printk_capture.h"
#include "usb_test_fake_hc.h"

namespace
{

/* A full-speed device with one configuration: interface 0 with bulk endpoints 0x81 and 0x02. */
const std::vector<u8> device_desc = {18,   1,    0x00, 0x02, 0,    0, 0, 64, 0x34,
				     0x12, 0x78, 0x56, 0x00, 0x01, 1, 2, 0,  1};
const std::vector<u8> config_desc = {
    9, 2, 32,   0, 1,  1, 0, 0x80, 50, /* configuration 1, 100 mA */
    9, 4, 0,    0, 2,  8, 6, 0x50, 0,  /* interface 0, storage */
    7, 5, 0x81, 2, 64, 0, 0,           /* bulk in */
    7, 5, 0x02, 2, 64, 0, 0,           /* bulk out */
};

struct MessageTest : fake_hc_test {
	void SetUp() override
	{
		fake_hc_test::SetUp();
		table.descriptors[0x0100] = device_desc;
		table.descriptors[0x0200] = config_desc;
		table.descriptors[0x0300] = {4, 3, 0x09, 0x04};
		table.descriptors[0x0301] = string_descriptor("Maker");
		table.descriptors[0x0302] = string_descriptor("Stick");
	}
	int admit() { return fake_hc_test::admit(device_desc); }
};

std::string uevents;

TEST_F(MessageTest, AdmittedDeviceIsConfiguredWithItsStrings)
{
	printk_capture cap;
	uevents.clear();
	host_uevent_recorder_set([](const char *msg, size_t len) {
		std::string m(msg, len);
		for (char &c : m)
			if (!c)
				c = ' ';
		uevents += m + "|";
	});
	int err = admit();
	host_uevent_recorder_set(nullptr);
	ASSERT_EQ(err, 0);
	for (const char *var :
	     {"PRODUCT=1234/5678/100", "TYPE=0/0/0", "DEVNUM=002", "INTERFACE=8/6/80",
	      "MODALIAS=usb:v1234p5678d0100dc00dsc00dp00ic08isc06ip50in00"})
		EXPECT_NE(uevents.find(var), std::string::npos) << var << " in " << uevents;
	EXPECT_EQ(udev->state, USB_DEV_STATE_CONFIGURED);
	ASSERT_NE(udev->active_config, nullptr);
	EXPECT_EQ(udev->active_config->desc.bConfigurationValue, 1);
	ASSERT_NE(udev->product, nullptr);
	EXPECT_STREQ(udev->product, "Stick");
	EXPECT_STREQ(udev->manufacturer, "Maker");
	EXPECT_EQ(table.count("00 09 0001"), 1u) << "SET_CONFIGURATION 1";
	EXPECT_NE(
	    cap.text().find("New USB device found, idVendor=1234, idProduct=5678, bcdDevice= 1.00"),
	    std::string::npos);
}

TEST_F(MessageTest, StringDescriptorRows)
{
	ASSERT_EQ(admit(), 0);
	char buf[64];
	/* The length byte says 9 of 20 bytes: 8 bytes, three characters. */
	table.descriptors[0x0304] = {9,   3, 'a', 0, 'b', 0, 'c', 0, 'd', 0,
				     'e', 0, 'f', 0, 'g', 0, 'h', 0, 'i', 0};
	EXPECT_EQ(usb_string(udev, 4, buf, sizeof(buf)), 3);
	EXPECT_STREQ(buf, "abc");

	/* A type byte other than 3, three times: -ENODATA. */
	table.descriptors[0x0305] = {6, 2, 'x', 0, 'y', 0};
	table.requests.clear();
	EXPECT_EQ(usb_string(udev, 5, buf, sizeof(buf)), -ENODATA);
	EXPECT_EQ(table.count("80 06 0305 0409 255"), 3u) << "asked again twice";
	EXPECT_EQ(table.count("80 06 0305"), 6u) << "then the length first, three times";

	EXPECT_EQ(usb_string(udev, 0, buf, sizeof(buf)), -EINVAL) << "string 0 is no text";
	EXPECT_EQ(usb_string(udev, 9, buf, sizeof(buf)), -EPIPE);
}

TEST_F(MessageTest, AMissingLanguageTableMeansEnglish)
{
	printk_capture cap;
	table.descriptors[0x0300] = {2, 3};
	ASSERT_EQ(admit(), 0);
	char buf[64];
	table.requests.clear();
	EXPECT_EQ(usb_string(udev, 1, buf, sizeof(buf)), 5);
	EXPECT_STREQ(buf, "Maker");
	EXPECT_EQ(table.count("80 06 0301 0409"), 1u) << "asked in language 0x0409";
	EXPECT_EQ(table.count("80 06 0300"), 0u) << "string 0 read only once";
	std::string text = cap.text();
	size_t first = text.find("defaulting to English");
	EXPECT_NE(first, std::string::npos);
	EXPECT_EQ(text.find("defaulting to English", first + 1), std::string::npos);
}

TEST_F(MessageTest, SetInterfaceOnADeviceThatStallsIt)
{
	ASSERT_EQ(admit(), 0);
	table.request_status[0x010b] = -EPIPE;
	table.requests.clear();
	EXPECT_EQ(usb_set_interface(udev, 0, 0), 0) << "one setting: the stall is forgiven";
	EXPECT_EQ(table.count("01 0b 0000 0000"), 1u);
	EXPECT_EQ(table.count("02 01 0000 0081"), 1u) << "halt of 0x81 cleared";
	EXPECT_EQ(table.count("02 01 0000 0002"), 1u) << "halt of 0x02 cleared";
	EXPECT_EQ(usb_set_interface(udev, 0, 1), -EINVAL) << "no setting 1";
	EXPECT_EQ(usb_set_interface(udev, 3, 0), -EINVAL) << "no interface 3";
}

TEST_F(MessageTest, UnconfiguringLeavesTheAddressState)
{
	ASSERT_EQ(admit(), 0);
	EXPECT_EQ(usb_set_configuration(udev, -1), 0);
	EXPECT_EQ(udev->state, USB_DEV_STATE_ADDRESS);
	EXPECT_EQ(udev->active_config, nullptr);
	EXPECT_EQ(table.count("00 09 0000"), 1u) << "SET_CONFIGURATION 0";
	EXPECT_EQ(usb_set_configuration(udev, 7), -EINVAL) << "no configuration 7";
}

TEST_F(MessageTest, QueuedConfigurationChangesYieldToADirectOne)
{
	ASSERT_EQ(admit(), 0);
	ASSERT_EQ(usb_driver_set_configuration(udev, -1), 0);
	ASSERT_EQ(usb_driver_set_configuration(udev, 1), 0);
	EXPECT_EQ(usb_set_configuration(udev, 1), 0);
	table.requests.clear();
	std::vector<usb_set_config_request *> queued;
	usb_set_config_request *req;
	list_for_each_entry(req, &usb_set_config_list, node) if (req->udev == udev)
	    queued.push_back(req);
	ASSERT_EQ(queued.size(), 2u);
	for (usb_set_config_request *r : queued) {
		ASSERT_TRUE(cancel_work(&r->work));
		usb_set_config_work(&r->work);
	}
	EXPECT_TRUE(table.requests.empty()) << "both queued changes did nothing";
	EXPECT_EQ(udev->state, USB_DEV_STATE_CONFIGURED);
}

} // namespace

namespace
{

TEST(CdcHeader, FunctionalDescriptors)
{
	usb_interface intf = {};
	device_initialize(&intf.dev);
	(void)dev_set_name(&intf.dev, "cdc-test");
	printk_capture cap;
	u8 buf[] = {
	    0,                                                     /* a garbage byte */
	    5,  0x24, 0x00, 0x10, 0x01,                            /* header */
	    4,  0x24, 0x02, 0x06,                                  /* abstract control management */
	    5,  0x24, 0x06, 0x00, 0x01,                            /* union */
	    5,  0x24, 0x06, 0x02, 0x03,                            /* a second union: ignored */
	    3,  0x05, 0x00,                                        /* not class-specific */
	    3,  0x24, 0xab,                                        /* phonet magic */
	    13, 0x24, 0x0f, 1,    0,    0, 0, 0, 0xea, 5, 0, 0, 0, /* Ethernet networking */
	};
	cdc_parsed_header hdr;
	EXPECT_EQ(cdc_parse_cdc_header(&hdr, &intf, buf, sizeof(buf)), 5);
	EXPECT_EQ(hdr.header, buf + 1);
	EXPECT_EQ(hdr.abstract_control, buf + 6);
	EXPECT_EQ(hdr.union_desc, buf + 10);
	EXPECT_EQ(hdr.ethernet, buf + 26);
	EXPECT_EQ(hdr.phonet_magic_present, 1);
	std::string text = cap.text();
	EXPECT_NE(text.find("skipping garbage byte"), std::string::npos);
	EXPECT_NE(text.find("More than one union descriptor"), std::string::npos);

	/* A second header is refused, and the fields it names are left empty. */
	u8 twice[] = {5, 0x24, 0x00, 0x10, 0x01, 5, 0x24, 0x06, 0, 1, 5, 0x24, 0x00, 0x10, 0x01};
	EXPECT_EQ(cdc_parse_cdc_header(&hdr, &intf, twice, sizeof(twice)), -EINVAL);
	EXPECT_EQ(hdr.header, nullptr);
	EXPECT_EQ(hdr.union_desc, nullptr);

	u8 overlong[] = {5, 0x24, 0x00, 0x10, 0x01, 9, 0x24, 0x01};
	EXPECT_EQ(cdc_parse_cdc_header(&hdr, &intf, overlong, sizeof(overlong)), 1);
	EXPECT_NE(cap.text().find("invalid descriptor buffer length"), std::string::npos);
	put_device(&intf.dev);
}

} // namespace
