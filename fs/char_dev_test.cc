/*
 * Character devices: reserving number ranges (fixed, dynamic, across a
 * major boundary), their errors and /proc/devices lines, and opening a
 * device inode through the number map, with the cdev cached in the inode
 * until the driver's cdev goes away.
 */
#include "../lib/test_errno.h"

#include <string>

#include <gtest/gtest.h>

#include <norva/cdev.h>
#include <norva/dev_number.h>
#include <norva/err.h>
#include <norva/file.h>
#include <norva/fs.h>
#include <norva/seq_file.h>

#include "../lib/printk_capture.h"

namespace
{

struct CharDevTest : ::testing::Test {
	static void SetUpTestSuite() { chrdev_boot_init(); }
};

/* The /proc/devices lines of one major. */
std::string shown(unsigned major)
{
	char text[256] = {};
	seq_file f{};
	f.buf = text;
	f.size = sizeof(text) - 1;
	char_region_show(&f, major);
	return std::string(text, f.count);
}

TEST_F(CharDevTest, DynamicMajorsFromTheTopDown)
{
	dev_number devs[22];
	for (unsigned i = 0; i < 21; i++) {
		ASSERT_EQ(alloc_chrdev_region(&devs[i], 3, 2, "dyn"), 0);
		EXPECT_EQ(dev_major(devs[i]), 254 - i);
		EXPECT_EQ(dev_minor(devs[i]), 3u);
	}
	ASSERT_EQ(alloc_chrdev_region(&devs[21], 0, 1, "dyn"), 0);
	EXPECT_EQ(dev_major(devs[21]), 511u);
	EXPECT_EQ(shown(511), "511 dyn\n");
	for (unsigned i = 0; i < 22; i++)
		unregister_chrdev_region(devs[i], i < 21 ? 2 : 1);
	EXPECT_EQ(shown(254), "");
	/* Freed, the highest one is handed out again. */
	dev_number again;
	ASSERT_EQ(alloc_chrdev_region(&again, 0, 1, "dyn"), 0);
	EXPECT_EQ(dev_major(again), 254u);
	unregister_chrdev_region(again, 1);
}

TEST_F(CharDevTest, RangesOfOneMajor)
{
	struct {
		unsigned first, count;
		int result;
	} cases[] = {{0, 10, 0},     {5, 10, -EBUSY}, {10, 10, 0},
		     {9, 1, -EBUSY}, {19, 2, -EBUSY}, {20, 1, 0}};
	for (auto &c : cases)
		EXPECT_EQ(register_chrdev_region(dev_make(100, c.first), c.count, "ranges"),
			  c.result)
		    << c.first << "+" << c.count;
	EXPECT_EQ(shown(100), "100 ranges\n100 ranges\n100 ranges\n");
	for (auto &c : cases)
		if (!c.result)
			unregister_chrdev_region(dev_make(100, c.first), c.count);
	EXPECT_EQ(shown(100), "");
}

TEST_F(CharDevTest, RangeAcrossAMajorBoundary)
{
	ASSERT_EQ(register_chrdev_region(0x1ffffe, 4, "across"), 0);
	EXPECT_EQ(shown(1), "  1 across\n");
	EXPECT_EQ(shown(2), "  2 across\n");
	/* A later piece failing gives back the pieces already reserved. */
	EXPECT_EQ(register_chrdev_region(dev_make(3, 0), 1, "again"), 0);
	EXPECT_EQ(register_chrdev_region(dev_make(2, 0xfffff), 2, "clash"), -EBUSY);
	EXPECT_EQ(shown(2), "  2 across\n");
	unregister_chrdev_region(0x1ffffe, 4);
	unregister_chrdev_region(dev_make(3, 0), 1);
	EXPECT_EQ(shown(1) + shown(2) + shown(3), "");
}

TEST_F(CharDevTest, ReservationErrors)
{
	printk_capture cap;
	EXPECT_EQ(register_chrdev_region(dev_make(512, 0), 1, "big"), -EINVAL);
	EXPECT_TRUE(cap.contains("CHRDEV \"big\" major requested (512) is greater than the "
				 "maximum (511)\n"));
	EXPECT_EQ(__register_chrdev(7, 0xffff0, 0x20, "wide", &char_device_fops), -EINVAL);
	EXPECT_TRUE(cap.contains("CHRDEV \"wide\" minor range requested (1048560-1048591) is out "
				 "of range of maximum range (0-1048575) for a single major\n"));
}

int opens;
int counting_open(inode *, file *)
{
	opens++;
	return 0;
}
constexpr file_ops driver_fops = {.open = counting_open};

struct device_inode {
	inode i{};
	file f{};
	explicit device_inode(dev_number dev)
	{
		init_special_inode(&i, MODE_CHAR | 0600, dev);
		f.ops = i.fops;
	}
};

TEST_F(CharDevTest, OpenWithoutADriver)
{
	device_inode d(dev_make(42, 1));
	EXPECT_EQ(d.i.fops, &char_device_fops);
	EXPECT_EQ(char_device_open(&d.i, &d.f), -ENXIO);
	EXPECT_EQ(d.i.cdev, nullptr);
}

TEST_F(CharDevTest, OpenFindsAndCachesTheDriver)
{
	int major = __register_chrdev(0, 0, 4, "drv", &driver_fops);
	ASSERT_GT(major, 0);
	opens = 0;
	device_inode a(dev_make(unsigned(major), 2)), b(dev_make(unsigned(major), 2));
	device_inode outside(dev_make(unsigned(major), 4));
	ASSERT_EQ(char_device_open(&a.i, &a.f), 0);
	EXPECT_EQ(a.f.ops, &driver_fops);
	EXPECT_EQ(opens, 1);
	ASSERT_NE(a.i.cdev, nullptr);
	cdev *c = static_cast<cdev *>(a.i.cdev);
	ASSERT_EQ(char_device_open(&a.i, &b.f), 0); /* the cached cdev */
	ASSERT_EQ(char_device_open(&b.i, &b.f), 0);
	EXPECT_EQ(b.i.cdev, c);
	EXPECT_EQ(opens, 3);
	EXPECT_EQ(char_device_open(&outside.i, &outside.f), -ENXIO);

	/* The driver goes: the cdev lives while files hold it, then unlinks its inodes. */
	__unregister_chrdev(unsigned(major), 0, 4, "drv");
	EXPECT_EQ(a.i.cdev, c);
	device_inode late(dev_make(unsigned(major), 2));
	EXPECT_EQ(char_device_open(&late.i, &late.f), -ENXIO);
	/* Each open file holds one reference; the last release unlinks both inodes. */
	cdev_release_ref(c);
	cdev_release_ref(c);
	EXPECT_EQ(a.i.cdev, c);
	cdev_release_ref(c);
	EXPECT_EQ(a.i.cdev, nullptr);
	EXPECT_EQ(b.i.cdev, nullptr);
}

/* An embedded cdev: an evicted inode leaves its list; the release unlinks the others. */
TEST_F(CharDevTest, ReleasedCdevUnlinksItsInodes)
{
	ASSERT_EQ(register_chrdev_region(dev_make(120, 0), 2, "embedded"), 0);
	cdev c;
	cdev_init(&c, &driver_fops);
	ASSERT_EQ(cdev_add(&c, dev_make(120, 0), 2), 0);
	device_inode evicted(dev_make(120, 0)), kept(dev_make(120, 1));
	ASSERT_EQ(char_device_open(&evicted.i, &evicted.f), 0);
	ASSERT_EQ(char_device_open(&kept.i, &kept.f), 0);
	char_inode_forget(&evicted.i);
	EXPECT_EQ(evicted.i.cdev, nullptr);
	EXPECT_EQ(evicted.i.mapping, &evicted.i.data);
	cdev_del(&c);
	cdev_release_ref(&c);
	EXPECT_EQ(kept.i.cdev, &c);
	cdev_release_ref(&c);
	EXPECT_EQ(kept.i.cdev, nullptr);
	unregister_chrdev_region(dev_make(120, 0), 2);
}

TEST_F(CharDevTest, ZeroNumberIsRefused)
{
	cdev c;
	cdev_init(&c, &driver_fops);
	printk_capture cap;
	EXPECT_EQ(cdev_add(&c, 0, 1), -EBUSY);
	EXPECT_TRUE(cap.contains("WARNING"));
}

} // namespace
