/*
 * The host-controller core over the recording fake controller: adding and
 * removing controllers (the speed check, bus numbers), the emulated root
 * hub's descriptors and strings, its status URB, the unlink check, the
 * controller-died path and the periodic bus-time arithmetic.
 */
#include "../../../lib/test_errno.h"

#include <string>

#include <gtest/gtest.h>

#include <norva/usb.h>
#include <norva/usb_hcd.h>

#include "../../../lib/printk_capture.h"
#include "usb_test_fake_hc.h"

namespace
{

struct HcdTest : ::testing::Test {
	void SetUp() override { usb_test_ready(); }
};

TEST_F(HcdTest, AddAndRemoveRegistersTheRootHub)
{
	fake_hc f;
	host_controller_driver drv = fake_hc_driver();
	usb_hcd *h = fake_hc_create(&f, &drv);
	ASSERT_NE(h, nullptr);
	ASSERT_EQ(usb_add_hcd(h, 0, 0), 0);
	usb_device *rh = h->bus.root_hub;
	ASSERT_NE(rh, nullptr);
	EXPECT_EQ(rh->number, 1);
	EXPECT_STREQ(rh->path, "0");
	EXPECT_EQ(std::string(dev_name(&rh->dev)), "usb" + std::to_string(h->bus.number));
	EXPECT_EQ(rh->state, USB_DEV_STATE_CONFIGURED);
	usb_remove_hcd(h);
	usb_put_hcd(h);
}

} // namespace
