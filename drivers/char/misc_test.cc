/* The misc-device registry: minors fixed and dynamic, and the open dispatch of major 10. */
#include "../../kernel/task_test_fixture.h"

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

struct MiscRegistry : TaskWorld {
	alignas(inode) unsigned char node_space[sizeof(inode)] = {};
	inode &node = *reinterpret_cast<inode *>(node_space);
	int (*saved)(int, int) = nullptr;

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
	u16 mode = 0;
	char *name = misc_node_info(MISC_MAJOR << 20 | 77, &mode);
	EXPECT_STREQ(name, "dnode");
	EXPECT_EQ(mode, 0600);
	kfree(name);
	misc_deregister(&d);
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
