/*
 * USB class-device minors with a fake class driver: minors from the
 * driver's first minor on, the names made from its pattern, the refusals,
 * and the open dispatch of major 180.
 */
#include "../../../kernel/task_test_fixture.h"
#include "../../../fs/proc/internal.h"
#include "../../../lib/sysfs_ready.h"

#include <cstdio>

#include <norva/cdev.h>
#include <norva/dev_number.h>
#include <norva/device.h>
#include <norva/errno.h>
#include <norva/file.h>
#include <norva/fs.h>
#include <norva/usb.h>

namespace
{

// Counts the calls that reach the fake driver; SetUp sets it back to 0 before each test.
int driver_opens;
int driver_open(inode *, file *)
{
	driver_opens++;
	return 0;
}
constexpr file_ops driver_ops = {.open = driver_open};
constexpr file_ops openless_ops = {};

// Brings up the device model and major 180 once for the suite, and gives each test four fresh
// interfaces to register. The minor table is global and outlives a test, so each test must
// deregister what it registered.
struct ClassMinors : TaskWorld {
	static constexpr unsigned N = 4;
	usb_interface intf[N] = {};
	alignas(inode) unsigned char node_space[sizeof(inode)] = {};
	inode &node = *reinterpret_cast<inode *>(node_space);

	static void SetUpTestSuite()
	{
		TaskWorld::SetUpTestSuite();
		sysfs_ready();
		ASSERT_EQ(devices_init(), 0);
		ASSERT_EQ(buses_init(), 0);
		ASSERT_EQ(classes_init(), 0);
		proc_entry_caches_init();
		// The character device tables must exist before the major is registered on the next line.
		chrdev_boot_init();
		ASSERT_EQ(usb_class_major_register(), 0);
		ASSERT_EQ(class_register(&usb_misc_class), 0);
	}
	void SetUp() override
	{
		TaskWorld::SetUp();
		driver_opens = 0;
		for (unsigned i = 0; i < N; i++) {
			// The zeroed member would read as minor 0 already held, and usb_register_dev would
			// answer -EADDRINUSE.
			intf[i].minor = -1;
			device_initialize(&intf[i].dev);
			// The interfaces are members of the fixture, so dropping the last reference must not
			// free them.
			intf[i].dev.release = [](device *) {};
			ASSERT_EQ(dev_set_name(&intf[i].dev, "1-1:1.%u", i), 0);
			ASSERT_EQ(device_add(&intf[i].dev), 0);
		}
	}
	void TearDown() override
	{
		for (unsigned i = 0; i < N; i++) {
			device_del(&intf[i].dev);
			put_device(&intf[i].dev);
		}
		TaskWorld::TearDown();
	}
	// Calls the dispatch directly with a node of the wanted minor, without a path lookup. Only
	// rdev is filled in, because usb_class_open reads nothing else of the node.
	int open(unsigned minor, file *f)
	{
		node.rdev = dev_make(180, minor);
		return usb_class_open(&node, f);
	}
};

TEST_F(ClassMinors, MinorsFromTheFirstOneNamedByThePattern)
{
	// The last value is the first minor wanted. The name gets the distance from it, so minors 16
	// and 17 become "gadget0" and "gadget1".
	usb_class_minor_request drv = {"gadget%d", nullptr, &driver_ops, 16};
	ASSERT_EQ(usb_register_dev(&intf[0], &drv), 0);
	ASSERT_EQ(usb_register_dev(&intf[1], &drv), 0);
	EXPECT_EQ(intf[0].minor, 16);
	EXPECT_EQ(intf[1].minor, 17);
	ASSERT_NE(intf[0].class_dev, nullptr);
	EXPECT_STREQ(dev_name(intf[0].class_dev), "gadget0");
	EXPECT_STREQ(dev_name(intf[1].class_dev), "gadget1");
	EXPECT_EQ(intf[1].class_dev->devt, dev_make(180, 17));
	EXPECT_EQ(intf[1].class_dev->parent, &intf[1].dev);
	EXPECT_EQ(usb_register_dev(&intf[0], &drv), -EADDRINUSE);

	/* A directory part: the class device is named by what follows the "/". */
	usb_class_minor_request dir = {"usb/thing%d", nullptr, &driver_ops, 40};
	ASSERT_EQ(usb_register_dev(&intf[2], &dir), 0);
	EXPECT_STREQ(dev_name(intf[2].class_dev), "thing0");

	// With no operations set yet, there is no earlier module reference for the dispatch to drop.
	file f{};
	EXPECT_EQ(open(17, &f), 0);
	EXPECT_EQ(f.ops, &driver_ops);
	EXPECT_EQ(driver_opens, 1);
	usb_deregister_dev(&intf[1], &drv);
	EXPECT_EQ(intf[1].minor, -1);
	EXPECT_EQ(intf[1].class_dev, nullptr);
	file g{};
	EXPECT_EQ(open(17, &g), -ENODEV) << "a minor given back";
	usb_deregister_dev(&intf[1], &drv); /* no minor: nothing */
	/* The freed minor is the next one handed out. */
	ASSERT_EQ(usb_register_dev(&intf[1], &drv), 0);
	// The search starts at 16 again, finds it held by the first interface and takes 17.
	EXPECT_EQ(intf[1].minor, 17);
	usb_deregister_dev(&intf[0], &drv);
	usb_deregister_dev(&intf[1], &drv);
	usb_deregister_dev(&intf[2], &dir);
}

TEST_F(ClassMinors, RefusalsLeaveTheInterfaceWithoutAMinor)
{
	// Without file operations the request is refused before the table is searched, so the minor
	// stays -1.
	usb_class_minor_request none = {"x%d", nullptr, nullptr, 0};
	EXPECT_EQ(usb_register_dev(&intf[0], &none), -EINVAL);
	EXPECT_EQ(intf[0].minor, -1);
	/* Only 255 is at or above 255, and one interface takes it. */
	usb_class_minor_request top = {"top%d", nullptr, &openless_ops, 255};
	ASSERT_EQ(usb_register_dev(&intf[0], &top), 0);
	EXPECT_EQ(intf[0].minor, 255);
	// The search covers only 255 up to the end of the table and does not wrap round to lower
	// minors.
	EXPECT_EQ(usb_register_dev(&intf[1], &top), -EXFULL) << "minors below 255 are free";
	EXPECT_EQ(intf[1].minor, -1);
	file f{};
	EXPECT_EQ(open(255, &f), -ENODEV) << "a driver without an open";
	// The operations are switched before the missing open is noticed, so the file keeps the
	// driver's table despite the error.
	EXPECT_EQ(f.ops, &openless_ops);
	usb_deregister_dev(&intf[0], &top);
}

} // namespace
