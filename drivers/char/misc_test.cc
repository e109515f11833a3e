/*
 * The misc-device registry: minors fixed and dynamic, the class devices
 * under "misc" that registration makes and deregistration removes, and the
 * open dispatch of major 10.
 */
#include "../../kernel/task_test_fixture.h"
#include "../../fs/proc/internal.h"
#include "../../lib/sysfs_ready.h"

#include <cstdio>
#include <cstring>

#include <norva/cdev.h>
#include <norva/device.h>
#include <norva/errno.h>
#include <norva/file.h>
#include <norva/fs.h>
#include <norva/miscdevice.h>
#include <norva/slab.h>

namespace
{

int module_requests, last_requested_minor;

int count_request(int major, int minor)
{
	EXPECT_EQ(major, 10);
	module_requests++;
	last_requested_minor = minor;
	return -ENOENT;
}

int driver_opens;
int driver_open(inode *, file *f)
{
	driver_opens++;
	return f->private_data ? 0 : -EIO;
}
constexpr file_ops driver_ops = {.open = driver_open};

/* The node at a path under /sys ("class/misc/x"), or null. */
kernfs_node *sys_node(const char *path)
{
	char buf[64];
	snprintf(buf, sizeof(buf), "%s", path);
	kernfs_node *kn = sysfs_root_node();
	for (char *comp = strtok(buf, "/"); kn && comp; comp = strtok(nullptr, "/")) {
		kernfs_node *next = kernfs_lookup_child_ns(kn, comp, nullptr);
		kernfs_put(next);
		kn = next;
	}
	return kn;
}

struct MiscRegistry : TaskWorld {
	alignas(inode) unsigned char node_space[sizeof(inode)] = {};
	inode &node = *reinterpret_cast<inode *>(node_space);
	int (*saved)(int, int) = nullptr;

	static void SetUpTestSuite()
	{
		TaskWorld::SetUpTestSuite();
		sysfs_ready();
		ASSERT_EQ(devices_init(), 0);
		ASSERT_EQ(buses_init(), 0);
		ASSERT_EQ(classes_init(), 0);
		proc_entry_caches_init();
		chrdev_boot_init();
		ASSERT_EQ(misc_registry_init(), 0);
	}

	void SetUp() override
	{
		TaskWorld::SetUp();
		saved = misc_request_module;
		misc_request_module = count_request;
		module_requests = 0;
		driver_opens = 0;
	}
	void TearDown() override
	{
		misc_request_module = saved;
		TaskWorld::TearDown();
	}
	int open(u32 minor, file *f)
	{
		node.rdev = MISC_MAJOR << 20 | minor;
		return misc_major_open(&node, f);
	}
};

TEST_F(MiscRegistry, DynamicMinorsStartAt256AndAreReused)
{
	miscdevice a{.minor = MISC_DYNAMIC_MINOR, .name = "a", .ops = &driver_ops};
	miscdevice b{.minor = MISC_DYNAMIC_MINOR, .name = "b", .ops = &driver_ops};
	miscdevice c{.minor = MISC_DYNAMIC_MINOR, .name = "c", .ops = &driver_ops};
	ASSERT_EQ(misc_register(&a), 0);
	ASSERT_EQ(misc_register(&b), 0);
	EXPECT_EQ(a.minor, 256);
	EXPECT_EQ(b.minor, 257);
	misc_deregister(&a);
	EXPECT_EQ(a.minor, 255);
	ASSERT_EQ(misc_register(&c), 0);
	EXPECT_EQ(c.minor, 256);
	misc_deregister(&b);
	misc_deregister(&c);
}

TEST_F(MiscRegistry, FixedMinorsAreExclusiveAndBounded)
{
	miscdevice one{.minor = 144, .name = "nvram", .ops = &driver_ops};
	miscdevice two{.minor = 144, .name = "nvram2", .ops = &driver_ops};
	miscdevice bad{.minor = 256, .name = "bad", .ops = &driver_ops};
	ASSERT_EQ(misc_register(&one), 0);
	EXPECT_EQ(misc_register(&two), -EBUSY);
	EXPECT_EQ(two.minor, 144);
	EXPECT_EQ(misc_register(&bad), -EINVAL);
	EXPECT_EQ(bad.minor, 256) << "the refused record is untouched";
	misc_deregister(&one);
	/* Released, the minor can be claimed again. */
	EXPECT_EQ(misc_register(&two), 0);
	misc_deregister(&two);
}

TEST_F(MiscRegistry, OpenHandsOverToTheDriver)
{
	miscdevice d{
	    .minor = 77, .name = "d", .ops = &driver_ops, .nodename = "dnode", .mode = 0600};
	ASSERT_EQ(misc_register(&d), 0);
	file f{};
	EXPECT_EQ(open(77, &f), 0);
	EXPECT_EQ(f.ops, &driver_ops);
	EXPECT_EQ(f.private_data, &d);
	EXPECT_EQ(driver_opens, 1);
	EXPECT_EQ(module_requests, 0);
	/* The node of the class device: the record's node name and mode. */
	u16 mode = 0;
	u32 uid = 0, gid = 0;
	char *tmp = nullptr;
	EXPECT_STREQ(device_devnode_name(d.created, &mode, &uid, &gid, &tmp), "dnode");
	EXPECT_EQ(mode, 0600);
	kfree(tmp);
	misc_deregister(&d);
}

TEST_F(MiscRegistry, EachRecordHasItsClassDeviceWhileRegistered)
{
	miscdevice d{.minor = MISC_DYNAMIC_MINOR, .name = "gadget", .ops = &driver_ops};
	ASSERT_EQ(misc_register(&d), 0);
	ASSERT_FALSE(is_error_ptr(d.created));
	ASSERT_NE(d.created, nullptr);
	EXPECT_EQ(d.created->devt, dev_make(MISC_MAJOR, u32(d.minor)));
	EXPECT_STREQ(dev_name(d.created), "gadget");
	EXPECT_EQ(dev_get_drvdata(d.created), &d);
	EXPECT_NE(sys_node("class/misc/gadget"), nullptr);
	EXPECT_NE(sys_node("devices/virtual/misc/gadget/dev"), nullptr);
	/* No node name or mode of its own: the device's name and the default mode. */
	u16 mode = 0;
	u32 uid = 0, gid = 0;
	char *tmp = nullptr;
	EXPECT_STREQ(device_devnode_name(d.created, &mode, &uid, &gid, &tmp), "gadget");
	EXPECT_EQ(mode, 0);
	EXPECT_EQ(tmp, nullptr);
	misc_deregister(&d);
	EXPECT_EQ(sys_node("class/misc/gadget"), nullptr);
	EXPECT_EQ(sys_node("devices/virtual/misc/gadget"), nullptr);
	/* The name is free again. */
	ASSERT_EQ(misc_register(&d), 0);
	EXPECT_NE(sys_node("class/misc/gadget"), nullptr);
	misc_deregister(&d);
}

TEST_F(MiscRegistry, AFailedClassDeviceGivesItsMinorBack)
{
	miscdevice first{.minor = MISC_DYNAMIC_MINOR, .name = "twin", .ops = &driver_ops};
	miscdevice dynamic{.minor = MISC_DYNAMIC_MINOR, .name = "twin", .ops = &driver_ops};
	miscdevice fixed{.minor = 60, .name = "twin", .ops = &driver_ops};
	ASSERT_EQ(misc_register(&first), 0);
	EXPECT_EQ(first.minor, 256);
	/* A second device of the same name cannot be made. */
	EXPECT_EQ(misc_register(&dynamic), -EEXIST);
	EXPECT_EQ(dynamic.minor, MISC_DYNAMIC_MINOR);
	EXPECT_TRUE(is_error_ptr(dynamic.created));
	EXPECT_EQ(misc_register(&fixed), -EEXIST);
	EXPECT_EQ(fixed.minor, 60);
	file f{};
	EXPECT_EQ(open(60, &f), -ENODEV) << "the refused record is not listed";
	misc_deregister(&first);
	/* Both minors were released. */
	miscdevice again{.minor = 60, .name = "again", .ops = &driver_ops};
	ASSERT_EQ(misc_register(&again), 0);
	ASSERT_EQ(misc_register(&dynamic), 0);
	EXPECT_EQ(dynamic.minor, 256);
	misc_deregister(&dynamic);
	misc_deregister(&again);
}

TEST_F(MiscRegistry, UnknownMinorsAskForAModuleOnlyBelow255)
{
	file f{};
	EXPECT_EQ(open(200, &f), -ENODEV);
	EXPECT_EQ(module_requests, 1);
	EXPECT_EQ(last_requested_minor, 200);
	EXPECT_EQ(open(300, &f), -ENODEV);
	EXPECT_EQ(module_requests, 1);
}

} // namespace
