/*
 * The USB device records: paths and route strings of devices below hubs
 * (the 15-character limit), the name tables, the endpoint search helpers
 * and the reset lock's refusals.
 */
#include "../../../lib/test_errno.h"

#include <string>

#include <gtest/gtest.h>

#include <norva/usb.h>
#include <norva/usb_hcd.h>

#include "usb_test_fake_hc.h"

namespace
{

struct UsbDeviceTest : fake_hc_test {
};

TEST_F(UsbDeviceTest, PathsAndRoutes)
{
	usb_device *chain[5] = {};
	usb_device *parent = hcd->bus.root_hub;
	const char *paths[] = {"10", "10.11", "10.11.12", "10.11.12.13", "10.11.12.13.14"};
	for (unsigned i = 0; i < 5; i++) {
		chain[i] = usb_device_create(parent, &hcd->bus, 10 + i);
		ASSERT_NE(chain[i], nullptr) << i;
		EXPECT_STREQ(chain[i]->path, paths[i]);
		EXPECT_EQ(std::string(dev_name(&chain[i]->dev)),
			  std::to_string(hcd->bus.number) + "-" + paths[i]);
		parent = chain[i];
	}
	EXPECT_EQ(chain[0]->route, 0u) << "below the root hub";
	EXPECT_EQ(chain[1]->route, 11u);
	EXPECT_EQ(chain[4]->route, 0xedcbu) << "one nibble a level";

	usb_device *fifteen = usb_device_create(chain[3], &hcd->bus, 145);
	ASSERT_NE(fifteen, nullptr) << "a path of exactly 15 characters";
	EXPECT_STREQ(fifteen->path, "10.11.12.13.145");
	EXPECT_EQ(usb_device_create(chain[4], &hcd->bus, 1), nullptr) << "16 characters";

	usb_device *port17 = usb_device_create(chain[0], &hcd->bus, 17);
	ASSERT_NE(port17, nullptr);
	EXPECT_EQ(port17->route, 15u) << "port 17 below a hub at level 1";
	usb_put_dev(port17);
	usb_put_dev(fifteen);
	for (int i = 4; i >= 0; i--)
		usb_put_dev(chain[i]);
}

TEST(UsbNames, Tables)
{
	EXPECT_STREQ(usb_speed_string(USB_HIGH_SPEED), "high-speed");
	EXPECT_STREQ(usb_speed_string(USB_SUPER_SPEED_PLUS), "super-speed-plus");
	EXPECT_STREQ(usb_speed_string(7), "UNKNOWN");
	EXPECT_STREQ(usb_state_name(USB_DEV_STATE_ADDRESS), "addressed");
	EXPECT_STREQ(usb_state_name(9), "UNKNOWN");
}

TEST(UsbEndpoints, CommonEndpointSearch)
{
	usb_endpoint_state eps[3] = {};
	eps[0].desc = {7, USB_DESC_ENDPOINT, 0x81, USB_EP_INTERRUPT, cpu_to_le16(8), 1, 0, 0};
	eps[1].desc = {7, USB_DESC_ENDPOINT, 0x82, USB_EP_BULK, cpu_to_le16(64), 0, 0, 0};
	eps[2].desc = {7, USB_DESC_ENDPOINT, 0x83, USB_EP_BULK, cpu_to_le16(64), 0, 0, 0};
	usb_interface_setting alt = {};
	alt.desc.bNumEndpoints = 3;
	alt.endpoints = eps;
	usb_endpoint_desc *bulk_in = nullptr, *bulk_out = nullptr, *int_in = nullptr;
	EXPECT_EQ(usb_find_common_endpoints(&alt, &bulk_in, nullptr, nullptr, nullptr), 0);
	EXPECT_EQ(bulk_in, &eps[1].desc);
	EXPECT_EQ(usb_find_common_endpoints_reverse(&alt, &bulk_in, nullptr, &int_in, nullptr), 0);
	EXPECT_EQ(bulk_in, &eps[2].desc);
	EXPECT_EQ(int_in, &eps[0].desc);
	EXPECT_EQ(usb_find_common_endpoints(&alt, &bulk_in, &bulk_out, nullptr, nullptr), -ENXIO);
	EXPECT_EQ(bulk_out, nullptr);
}

TEST_F(UsbDeviceTest, TheResetLockRefusesAnUnbindingInterface) NO_THREAD_SAFETY_ANALYSIS
{
	udev = fake_hc_device(hcd);
	ASSERT_NE(udev, nullptr);
	usb_interface intf = {};
	intf.binding = USB_INTF_UNBINDING;
	EXPECT_EQ(usb_lock_device_for_reset(udev, &intf), -EINTR);
	udev->state = USB_DEV_STATE_SUSPENDED;
	EXPECT_EQ(usb_lock_device_for_reset(udev, nullptr), -EHOSTUNREACH);
	udev->state = USB_DEV_STATE_NOT_ATTACHED;
	EXPECT_EQ(usb_lock_device_for_reset(udev, nullptr), -ENODEV);
	udev->state = USB_DEV_STATE_ADDRESS;
	ASSERT_EQ(usb_lock_device_for_reset(udev, nullptr), 0);
	mutex_unlock(&udev->dev.lock);
}

} // namespace
