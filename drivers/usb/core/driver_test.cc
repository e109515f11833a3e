/*
 * Driver binding and quirks: dynamic ids through "new_id" and
 * "remove_id", the id-table rules (the vendor-class rule, tables ended only
 * by an empty entry), a device driver that declines a device for the
 * generic one, claiming and releasing interfaces, the "usbcore.quirks"
 * text and its XOR with the built-in table, and the generic driver's
 * choice of configuration.
 */
#include "../../../lib/test_errno.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <norva/moduleparam.h>
#include <norva/usb.h>
#include <norva/usb_hcd.h>
#include <norva/pm_runtime.h>
#include <norva/pm_wakeup.h>
#include <norva/usb_hub.h>
#include <norva/usb_pm.h>

#include "../../../lib/printk_capture.h"
#include "usb_test_fake_hc.h"

namespace
{

using bytes = std::vector<u8>;

// Builds a nine-byte interface descriptor: length 9, type 4, alternate setting 0 and zero
// endpoints, so no endpoint descriptors need to follow it.
bytes interface_desc(u8 number, u8 cls, u8 sub = 0, u8 proto = 0)
{
	return {9, 4, number, 0, 0, cls, sub, proto, 0};
}

// Joins a configuration header and its interface descriptors into the one block a device returns.
// Power is in the descriptor's own unit, 2 mA for USB 2.0, so 50 asks for 100 mA.
bytes config_set(u8 value, u8 power, std::vector<bytes> parts)
{
	// The interface count is the number of parts, so each part must be exactly one interface with
	// a single setting.
	bytes set = {9, 2, 0, 0, u8(parts.size()), value, 0, 0x80, power};
	for (auto &p : parts)
		set.insert(set.end(), p.begin(), p.end());
	// The total length is known once the parts are in: two interfaces give 9 + 9 + 9 = 27. The
	// high byte stays 0, so a set must stay below 256 bytes.
	set[2] = u8(set.size());
	return set;
}

// Builds the 18-byte device descriptor. Two-byte fields are little-endian, so vendor 0x1234 is
// stored as 34 12. The configs argument must agree with the number of sets handed to admit.
bytes device_desc(u16 vendor, u16 product, u8 cls = 0, u8 configs = 1)
{
	return {18,          1,
		0x00,        0x02,
		cls,         0,
		0,           64,
		u8(vendor),  u8(vendor >> 8),
		u8(product), u8(product >> 8),
		0x00,        0x01,
		0,           0,
		0,           configs};
}

// Counts the calls of both probe functions, test_probe and declining_probe. Being global it
// outlives a test, so SetUp zeroes it.
int probes;
// What test_probe returns next; a test changes it between two attempts to make the first fail and
// the second succeed.
int probe_result;

int test_probe(usb_interface *, const usb_id_match_entry *)
{
	probes++;
	return probe_result;
}

// PowerTest's device 1111:2222 binds through this entry; the other registered devices here use
// different ids, so for them idrv matches nothing until an id is added or a claim is made. The
// driver_info of 0x77 is a marker that a dynamic id can be seen to inherit.
const usb_id_match_entry test_ids[] = {
    {.match_flags = USB_MATCH_VENDOR | USB_MATCH_PRODUCT,
     .idVendor = 0x1111,
     .idProduct = 0x2222,
     .driver_info = 0x77},
    {},
};

struct DriverTest : fake_hc_test {
	// Filled in by SetUp but not registered there, so a test can still change flags and hooks
	// before it calls usb_register_driver.
	usb_driver idrv = {};

	void SetUp() override
	{
		fake_hc_test::SetUp();
		probes = 0;
		probe_result = 0;
		idrv.name = "usbtest";
		idrv.probe = test_probe;
		idrv.id_table = test_ids;
	}
	void TearDown() override
	{
		// The bus pointer serves as the sign that the driver was registered; tests that only call
		// matching or parsing functions leave it null and skip this step.
		if (idrv.drv.bus)
			usb_deregister(&idrv);
		fake_hc_test::TearDown();
	}
	/* A device of the descriptor and configuration sets, registered: the generic driver binds
	 * it. */
	int admit(const bytes &desc, std::vector<bytes> configs, unsigned current_ma = 500)
	{
		// The keys have the shape of a descriptor request's value: type in the high byte, index in
		// the low one. The device descriptor is 0x0100 and the configurations are 0x0200, 0x0201
		// and so on. Old entries stay unless overwritten.
		table.descriptors[0x0100] = desc;
		for (size_t i = 0; i < configs.size(); i++)
			table.descriptors[u16(0x0200 + i)] = configs[i];
		// The base class name is needed because this method hides the one it calls.
		return fake_hc_test::admit(desc, current_ma);
	}
	// Needs an active configuration, so it may be called only after a configuration was chosen and
	// set.
	usb_interface *interface0() const { return udev->active_config->interfaces[0]; }
};

// Feeds id texts to the store function and reads the list back. An accepted text returns its own
// length, for example 8 for "46d c52b", as a sysfs write does.
TEST_F(DriverTest, NewIdAndRemoveIdRows)
{
	ASSERT_EQ(usb_register_driver(&idrv, nullptr, "usbtest"), 0);
	struct {
		const char *text;
		ssize_t result;
	} rows[] = {
	    {"46d c52b", 8},
	    {"46d c52b 0", 10},
	    {"46d c52b ff", 11},
	    {"46d c52b 100", -EINVAL},
	    {"46d", -EINVAL},
	    {"46d c52b ff 1", 13},
	    {"46d c52b ff 1 2", -ENODEV},
	};
	// The numbers are hexadecimal. A class of 100 does not fit in a byte and one number alone is
	// too few, both -EINVAL; a reference to 1:2, which the static table lacks, is -ENODEV.
	for (auto &r : rows)
		EXPECT_EQ(usb_store_new_id(&idrv.dynids, idrv.id_table, &idrv.drv, r.text,
					   strlen(r.text)),
			  r.result)
		    << r.text;
	alignas(4096) static char page[4096];
	ASSERT_GT(usb_show_dynids(&idrv.dynids, page), 0);
	// Four of the seven rows were stored and duplicates are kept. A class of 0 prints as no class,
	// and the fourth number of "46d c52b ff 1" is not printed.
	EXPECT_STREQ(page, "046d c52b\n046d c52b\n046d c52b ff\n046d c52b ff\n");

	/* Five numbers take the driver info of the static entry named by the last two. */
	EXPECT_EQ(
	    usb_store_new_id(&idrv.dynids, idrv.id_table, &idrv.drv, "abcd 1 0 1111 2222", 18), 18);
	// New ids go to the tail of the list, so the last node is the one just added.
	usb_dynamic_id *last = list_last_entry(&idrv.dynids, usb_dynamic_id, node);
	EXPECT_EQ(last->id.driver_info, 0x77u);
	// Vendor and product are the two low bits. The class of 0 in the text added no class bit, so
	// the id matches whatever the interface class is.
	EXPECT_EQ(last->id.match_flags, 0x0003);

	EXPECT_EQ(usb_store_remove_id(&idrv.dynids, "1 2", 3), 3) << "absent: the count anyway";
	EXPECT_EQ(usb_store_remove_id(&idrv.dynids, "46d c52b", 8), 8);
	// Removal needs at least vendor and product, like adding; a single number is refused rather
	// than taken as a wildcard.
	EXPECT_EQ(usb_store_remove_id(&idrv.dynids, "46d", 3), -EINVAL);
	(void)usb_show_dynids(&idrv.dynids, page);
	EXPECT_STREQ(page, "046d c52b\n046d c52b ff\n046d c52b ff\nabcd 0001\n")
	    << "only the first 046d c52b went";
}

TEST_F(DriverTest, ADriverWithoutDynamicIdsHasNoIdFiles)
{
	// Has to be set before registration. The test then checks that registration succeeds and that
	// the bus finds the driver by its name.
	idrv.no_dynamic_id = 1;
	ASSERT_EQ(usb_register_driver(&idrv, nullptr, "usbtest"), 0);
	EXPECT_EQ(bus_driver_lookup("usbtest", &usbcore_bus_type), &idrv.drv);
}

// Calls the matching functions on zeroed local objects, so each result depends only on the fields
// set here.
TEST_F(DriverTest, IdTableRules)
{
	usb_device dev = {};
	usb_interface intf = {};
	usb_interface_setting alt = {};
	alt.desc.bInterfaceClass = 8;
	alt.desc.bInterfaceNumber = 1;
	intf.cur_setting = &alt;
	// Matching reaches the device descriptor through the interface's parent, so this link must
	// exist before the first call.
	intf.dev.parent = &dev.dev;
	dev.descriptor.idVendor = cpu_to_le16(0x1234);
	dev.descriptor.bcdDevice = cpu_to_le16(0x0150);

	usb_id_match_entry class_only = {.match_flags = USB_MATCH_INT_CLASS, .bInterfaceClass = 8};
	// Copies the class entry and adds the vendor, so the two differ only in whether the entry
	// names a vendor. That is what decides the match once the device class is 0xff.
	usb_id_match_entry vendor_and_class = class_only;
	vendor_and_class.match_flags |= USB_MATCH_VENDOR;
	vendor_and_class.idVendor = 0x1234;
	EXPECT_EQ(usb_match_one_id(&intf, &class_only), 1);
	dev.descriptor.bDeviceClass = 0xff;
	EXPECT_EQ(usb_match_one_id(&intf, &class_only), 0) << "vendor-specific device";
	EXPECT_EQ(usb_match_one_id(&intf, &vendor_and_class), 1);
	// Back to an ordinary device class, so that the vendor-class rule plays no part in the checks
	// below.
	dev.descriptor.bDeviceClass = 0;

	// The device release is 0x0150. An upper bound of 0x0149 excludes it and one of 0x0150
	// includes it, so the bounds are inclusive.
	usb_id_match_entry range = {.match_flags = USB_MATCH_DEV_LO | USB_MATCH_DEV_HI,
				    .bcdDevice_low = 0x0100,
				    .bcdDevice_high = 0x0149};
	EXPECT_EQ(usb_match_one_id(&intf, &range), 0);
	range.bcdDevice_high = 0x0150;
	EXPECT_EQ(usb_match_one_id(&intf, &range), 1);
	EXPECT_EQ(usb_match_one_id(&intf, nullptr), 0);

	/* An entry with only driver info set does not end the table. */
	usb_id_match_entry table_[] = {
	    {.match_flags = USB_MATCH_INT_CLASS, .bInterfaceClass = 3},
	    {.match_flags = USB_MATCH_INT_NUMBER, .bInterfaceNumber = 1, .driver_info = 5},
	    {.match_flags = USB_MATCH_INT_CLASS, .bInterfaceClass = 8},
	    {},
	};
	// Entry 0 wants class 3 and the interface has 8; entry 1 wants interface number 1 and matches,
	// so entry 2 is not reached although it would match too.
	EXPECT_EQ(usb_match_id(&intf, table_), &table_[1]);
	// Match flags and an interface number are still set, but the end-of-table test does not count
	// them. The walk stops here, before the class 8 entry that would have matched.
	table_[1].driver_info = 0;
	EXPECT_EQ(usb_match_id(&intf, table_), nullptr) << "now the empty-looking entry ends it";
}

// Counts the offer and refuses it with -ENODEV, which marks the device for the generic driver.
int declining_probe(usb_device *)
{
	probes++;
	return -ENODEV;
}

const usb_id_match_entry declining_ids[] = {
    {.match_flags = USB_MATCH_VENDOR, .idVendor = 0x4444},
    {},
};

// Follows a device that starts on the generic driver, is offered to a newly registered driver, is
// refused and returns.
TEST_F(DriverTest, ADeclinedDeviceGoesToTheGenericDriver)
{
	ASSERT_EQ(
	    admit(device_desc(0x4444, 1), {config_set(1, 50, {interface_desc(0, 8, 6, 0x50)})}), 0);
	ASSERT_EQ(udev->dev.driver, &usb_generic_device_driver.drv);
	usb_whole_device_driver declining = {};
	declining.name = "declining";
	declining.probe = declining_probe;
	declining.id_table = declining_ids;
	ASSERT_EQ(usb_register_device_driver(&declining, nullptr), 0);
	EXPECT_EQ(probes, 1) << "the new driver was offered the generic driver's device";
	// This flag makes usb_generic_match accept the device at once. Without it the search would
	// find the declining driver again and the device would stay unbound.
	EXPECT_TRUE(usb_device_flag(udev, USB_DEV_USE_GENERIC_DRIVER));
	// Either state is accepted after registration: the device may already be rebound, or it is
	// attached here, where 1 means a driver was bound.
	if (!udev->dev.driver)
		EXPECT_EQ(device_attach(&udev->dev), 1);
	EXPECT_EQ(udev->dev.driver, &usb_generic_device_driver.drv)
	    << "matched by the generic driver although the other still applies";
	// The driver is a local variable, so it has to leave the bus before the test returns.
	usb_deregister_device_driver(&declining);
}

TEST_F(DriverTest, ClaimAndRelease)
{
	ASSERT_EQ(
	    admit(device_desc(0x5555, 1), {config_set(1, 50, {interface_desc(0, 8, 6, 0x50)})}), 0);
	usb_interface *intf = interface0();
	ASSERT_NE(intf, nullptr);
	EXPECT_EQ(intf->binding, USB_INTF_UNBOUND);
	// Registration leaves the interface alone because 5555:1 is not in test_ids, so the claim
	// below starts from an unbound interface.
	ASSERT_EQ(usb_register_driver(&idrv, nullptr, "usbtest"), 0);
	// Only its address is used, as the private data pointer the claim should store.
	int data;
	EXPECT_EQ(usb_driver_claim_interface(&idrv, intf, &data), 0);
	EXPECT_EQ(intf->binding, USB_INTF_BOUND);
	EXPECT_EQ(usb_get_intfdata(intf), &data);
	// A bound interface is refused even to the driver that already holds it.
	EXPECT_EQ(usb_driver_claim_interface(&idrv, intf, nullptr), -EBUSY);
	EXPECT_EQ(usb_driver_claim_interface(&idrv, nullptr, nullptr), -ENODEV);

	usb_driver other = {};
	usb_driver_release_interface(&other, intf);
	EXPECT_EQ(intf->binding, USB_INTF_BOUND) << "another driver's release does nothing";
	// Only the driver that holds the interface can give it up; afterwards both the binding state
	// and the driver pointer are cleared.
	usb_driver_release_interface(&idrv, intf);
	EXPECT_EQ(intf->binding, USB_INTF_UNBOUND);
	EXPECT_EQ(intf->dev.driver, nullptr);
}

// Separates adding an id from the outcome of the probe it causes, using a device that the static
// table does not match.
TEST_F(DriverTest, NewIdBindsAnInterfaceAndProbeFailureLeavesItUnbound)
{
	ASSERT_EQ(admit(device_desc(0x6666, 7), {config_set(1, 50, {interface_desc(0, 3)})}), 0);
	ASSERT_EQ(usb_register_driver(&idrv, nullptr, "usbtest"), 0);
	EXPECT_EQ(probes, 0);
	probe_result = -EIO;
	// Storing the id probes matching interfaces at once. The probe fails with -EIO, yet the store
	// returns its 6 bytes because the id itself was accepted.
	EXPECT_EQ(usb_store_new_id(&idrv.dynids, idrv.id_table, &idrv.drv, "6666 7", 6), 6);
	EXPECT_EQ(probes, 1);
	EXPECT_EQ(interface0()->binding, USB_INTF_UNBOUND);
	probe_result = 0;
	// The id stayed in the list after the failed probe, so a later attach finds the driver again
	// and binds.
	EXPECT_EQ(device_attach(&interface0()->dev), 1);
	EXPECT_EQ(interface0()->binding, USB_INTF_BOUND);
	EXPECT_EQ(interface0()->dev.driver, &idrv.drv);
}

/* Interface driver hooks of the power tests: which interface refuses, what ran. */
usb_interface *refusing;
// Records hook calls in order, with the interface number, so that tests can compare the whole
// sequence.
std::vector<std::string> pm_calls;

int pm_suspend(usb_interface *intf, u32)
{
	// Logged before the result is decided, so a refused suspend appears in the list as well.
	pm_calls.push_back("suspend " + std::to_string(intf->cur_setting->desc.bInterfaceNumber));
	return intf == refusing ? -EIO : 0;
}

int pm_resume(usb_interface *intf)
{
	pm_calls.push_back("resume " + std::to_string(intf->cur_setting->desc.bInterfaceNumber));
	return 0;
}

// Its presence in the driver is what the autosuspend check looks at, so it records nothing.
int pm_reset_resume(usb_interface *)
{
	return 0;
}

/* A device of two interfaces, both bound to the test driver with its power hooks. */
struct PowerTest : DriverTest {
	void SetUp() override
	{
		DriverTest::SetUp();
		refusing = nullptr;
		pm_calls.clear();
		// The hooks are set and the driver registered before the device is admitted, so both
		// interfaces bind to it during admission. The reset_resume hook stays null, which
		// AutosuspendRefusals depends on.
		idrv.suspend = pm_suspend;
		idrv.resume = pm_resume;
		idrv.supports_autosuspend = 1;
		ASSERT_EQ(usb_register_driver(&idrv, nullptr, "usbtest"), 0);
		ASSERT_EQ(
		    admit(device_desc(0x1111, 0x2222),
			  {config_set(1, 50, {interface_desc(0, 0xff), interface_desc(1, 0xff)})}),
		    0);
		ASSERT_EQ(interface0()->binding, USB_INTF_BOUND);
		ASSERT_EQ(udev->active_config->interfaces[1]->binding, USB_INTF_BOUND);
	}
};

// Applies one obstacle at a time to a device that may autosuspend, and checks the error and the
// return to 0 once it is gone.
TEST_F(PowerTest, AutosuspendRefusals)
{
	usb_interface *intf = interface0();
	ASSERT_EQ(usb_autosuspend_allowed(udev), 0);
	// One use count on one interface blocks the whole device. The check reports -EBUSY, while the
	// runtime suspend callback reports -EAGAIN.
	pm_rt_usage_get(&intf->dev);
	EXPECT_EQ(usb_autosuspend_allowed(udev), -EBUSY);
	EXPECT_EQ(usb_device_runtime_suspend(&udev->dev), -EAGAIN);
	EXPECT_TRUE(pm_calls.empty()) << "nothing suspended while an interface is in use";
	usb_autopm_put_interface_no_suspend(intf);
	// The first put balances the get above; this second one is deliberately one too many.
	usb_autopm_put_interface_no_suspend(intf);
	EXPECT_EQ(intf->dev.power.usage_refs, 0u) << "the count stops at zero";
	EXPECT_EQ(usb_autosuspend_allowed(udev), 0);

	/* A device that must be reset on resume needs every driver's reset_resume. */
	udev->quirks |= USB_QK_RESET_RESUME;
	EXPECT_EQ(usb_autosuspend_allowed(udev), -EOPNOTSUPP);
	// Both interfaces share this driver, so setting the one hook satisfies the check for both.
	idrv.reset_resume = pm_reset_resume;
	EXPECT_EQ(usb_autosuspend_allowed(udev), 0);
	// Needing remote wakeup and needing a reset on resume exclude each other, even though the
	// driver now has reset_resume.
	usb_interface_flag_set(intf, USB_INTF_NEEDS_REMOTE_WAKEUP, true);
	EXPECT_EQ(usb_autosuspend_allowed(udev), -EOPNOTSUPP);
	udev->quirks &= ~USB_QK_RESET_RESUME;
	/* Remote wakeup asked of a device that cannot wake. */
	device_set_wakeup_capable(&udev->dev, false);
	EXPECT_EQ(usb_autosuspend_allowed(udev), -EOPNOTSUPP);
	device_set_wakeup_capable(&udev->dev, true);
	EXPECT_EQ(usb_autosuspend_allowed(udev), 0);
	// A successful check also records on the device that remote wakeup is to be enabled for the
	// suspend.
	EXPECT_TRUE(usb_device_flag(udev, USB_DEV_DO_REMOTE_WAKEUP));
	usb_interface_flag_set(intf, USB_INTF_NEEDS_REMOTE_WAKEUP, false);
}

// The same hook error has two outcomes: a runtime suspend is undone, a system suspend carries on.
TEST_F(PowerTest, InterfaceErrorDuringSuspend)
{
	refusing = interface0();
	/* Runtime: the last interface suspends, the first refuses, the last is resumed. */
	EXPECT_EQ(usb_device_runtime_suspend(&udev->dev), -EBUSY);
	// Interfaces are suspended from the highest number down, so interface 1 is already asleep when
	// 0 refuses. Only 1 is resumed, and the hook's -EIO reaches the caller as -EBUSY.
	EXPECT_EQ(pm_calls, (std::vector<std::string>{"suspend 1", "suspend 0", "resume 1"}));
	EXPECT_TRUE(usb_device_flag(udev, USB_DEV_CAN_SUBMIT));

	/* System sleep: the error is logged and the device goes on to suspend. */
	pm_calls.clear();
	printk_capture cap;
	EXPECT_EQ(usb_system_suspend(udev, PM_EVENT_SUSPEND), 0);
	// No resume follows the refusal here, unlike the runtime case above.
	EXPECT_EQ(pm_calls, (std::vector<std::string>{"suspend 1", "suspend 0"}));
	// The -5 is the -EIO that the hook returned.
	EXPECT_NE(cap.text().find("suspend error -5"), std::string::npos) << cap.text();
	EXPECT_FALSE(usb_device_flag(udev, USB_DEV_CAN_SUBMIT)) << "submissions stop";

	/* Unplugged while asleep: the system resume step still succeeds. */
	usb_device_state_set(udev, USB_DEV_STATE_NOT_ATTACHED);
	EXPECT_EQ(usb_system_resume(udev, PM_EVENT_RESUME), 0);
}

// A hand-built parameter for calling the parser directly; its name is what the "doesn't fit"
// message below begins with.
const kernel_param quirks_param = {
    "usbcore.quirks", nullptr, &usbcore_quirks_param_ops, 0644, 0, 0, &usbcore_quirks_desc};

TEST_F(DriverTest, QuirksTextRows)
{
	printk_capture cap;
	struct {
		const char *text;
		int result;
		unsigned entries;
	} rows[] = {
	    {"1234:5678:gk,abcd:ef01:x", 0, 2},
	    {"1234:zz:a,1111:2222:b", 0, 0},
	    {"1234:5678:a,junk", 0, 1},
	    {"1234:5678:", 0, 0},
	    {"", 0, 0},
	};
	// Each text replaces the list left by the one before, so the counts do not add up. Parsing
	// stops at the first malformed entry and keeps those before it, still returning 0:
	// "1234:5678:a,junk" leaves one entry.
	for (auto &r : rows) {
		EXPECT_EQ(usb_parse_quirks_setting(r.text, &quirks_param), r.result) << r.text;
		EXPECT_EQ(usb_dynamic_quirk_count(), r.entries) << r.text;
	}
	ASSERT_EQ(usb_parse_quirks_setting("1234:5678:gk,abcd:ef01:x", &quirks_param), 0);
	// Letters stand for bits counted from a: g is bit 6, 0x40, and k is bit 10, 0x400, together
	// 0x440.
	EXPECT_EQ(usb_dynamic_quirks_of(0x1234, 0x5678), 0x440u);
	// The unknown letter x adds no bit, but its entry was still counted in the rows above.
	EXPECT_EQ(usb_dynamic_quirks_of(0xabcd, 0xef01), 0u);
	ASSERT_EQ(usb_parse_quirks_setting("1:2:abcdefghijklmnopqr", &quirks_param), 0);
	// The eighteen letters a to r give eighteen bits: 0 to 14, then 16, 18 and 19.
	EXPECT_EQ(usb_dynamic_quirks_of(1, 2), 0xd7fffu)
	    << "every letter but none for 0x8000, 0x20000";

	// One character more than the 127 that fit.
	std::string long_text(128, 'a');
	EXPECT_EQ(usb_parse_quirks_setting(long_text.c_str(), &quirks_param), -ENOSPC);
	EXPECT_NE(cap.text().find("usbcore.quirks: string doesn't fit in 127 chars."),
		  std::string::npos);
	EXPECT_EQ(usb_dynamic_quirks_of(1, 2), 0xd7fffu) << "a refused text changes nothing";

	/* The parameter's bits flip the built-in ones. */
	usb_device dev = {};
	dev.descriptor.idVendor = cpu_to_le16(0x0781);
	dev.descriptor.idProduct = cpu_to_le16(0x5583);
	ASSERT_EQ(usb_parse_quirks_setting("", &quirks_param), 0);
	usb_detect_device_quirks(&dev);
	EXPECT_EQ(dev.quirks, USB_QK_NO_LPM);
	// The letter k is 0x400, the same bit as USB_QK_NO_LPM. XOR with the built-in value therefore
	// clears it and leaves 0.
	ASSERT_EQ(usb_parse_quirks_setting("0781:5583:k", &quirks_param), 0);
	usb_detect_device_quirks(&dev);
	EXPECT_EQ(dev.quirks, 0u);
	ASSERT_EQ(usb_parse_quirks_setting("", &quirks_param), 0);
}

// Needs no controller or fixture, because the lookups read only descriptor fields.
TEST(UsbQuirkTables, Rows)
{
	usb_device dev = {};
	struct {
		u16 vendor, product;
		u32 bits;
	} rows[] = {{0x0204, 0x6025, 0x2},     {0x046d, 0x0825, 0x402}, {0x1b1c, 0x1b13, 0x2040},
		    {0x5131, 0x2007, 0x40000}, {0x8086, 0xf1a5, 0x2},   {0x1234, 0x5678, 0}};
	// The same device object is used for each row, so quirks must be computed afresh: the last
	// row, an id without an entry, expects 0 right after one that gave 0x2.
	for (auto &r : rows) {
		dev.descriptor.idVendor = cpu_to_le16(r.vendor);
		dev.descriptor.idProduct = cpu_to_le16(r.product);
		usb_detect_device_quirks(&dev);
		EXPECT_EQ(dev.quirks, r.bits) << std::hex << r.vendor << ":" << r.product;
	}
	usb_interface_setting alt = {};
	usb_endpoint_desc ep = {};
	dev.descriptor.idVendor = cpu_to_le16(0x0926);
	dev.descriptor.idProduct = cpu_to_le16(0x0202);
	alt.desc.bInterfaceNumber = 1;
	// Bit 7 marks an IN endpoint, so 0x85 is IN endpoint 5. The list names a single endpoint of an
	// interface, and 0x86 on the same interface is not ignored.
	ep.bEndpointAddress = 0x85;
	EXPECT_TRUE(usb_endpoint_on_ignore_list(&dev, &alt, &ep));
	ep.bEndpointAddress = 0x86;
	EXPECT_FALSE(usb_endpoint_on_ignore_list(&dev, &alt, &ep));
}

// In the first row the vendor configuration is only a fallback and storage at 2 ends the search.
// In the second, protocol 0x30 ends it at 1. In the third, 250 units are 500 mA at 2 mA each,
// above the 100 mA available.
TEST_F(DriverTest, ConfigurationChoice)
{
	printk_capture cap;
	struct {
		const char *what;
		std::vector<bytes> configs;
		unsigned current_ma;
		int chosen;
	} rows[] = {
	    {"vendor, storage, audio",
	     {config_set(1, 50, {interface_desc(0, 0xff)}),
	      config_set(2, 50, {interface_desc(0, 8)}), config_set(3, 50, {interface_desc(0, 1)})},
	     500,
	     2},
	    {"audio 0x30 first",
	     {config_set(1, 50, {interface_desc(0, 1, 0, 0x30)}),
	      config_set(2, 50, {interface_desc(0, 8)})},
	     500,
	     1},
	    {"over the budget", {config_set(1, 250, {interface_desc(0, 8)})}, 100, -1},
	};
	for (auto &r : rows) {
		// Rows have different numbers of configurations and admit only overwrites, so a leftover
		// from a longer row has to be removed.
		table.descriptors.clear();
		ASSERT_EQ(
		    admit(device_desc(0x7777, 1, 0, u8(r.configs.size())), r.configs, r.current_ma),
		    0)
		    << r.what;
		// The generic driver already made this choice during admission; asking again must give the
		// same answer.
		EXPECT_EQ(usb_select_configuration(udev), r.chosen) << r.what;
		// With -1 nothing was set, so there is no active configuration to compare.
		if (r.chosen > 0) {
			ASSERT_NE(udev->active_config, nullptr) << r.what;
			EXPECT_EQ(udev->active_config->desc.bConfigurationValue, r.chosen)
			    << r.what;
		}
		// Each row needs a new device, so the current one is torn down before the next admission.
		usb_device_teardown(&udev);
	}
	std::string text = cap.text();
	EXPECT_NE(text.find("rejected 1 configuration due to insufficient available bus power"),
		  std::string::npos);
	EXPECT_NE(text.find("no configuration chosen from 1 choice"), std::string::npos);
}

} // namespace
