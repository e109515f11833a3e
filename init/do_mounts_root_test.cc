/*
 * Preparing the root, the parts that need no device: what a "root=" name
 * stands for, the "rootfstype=" list, and network roots, which mount
 * nothing.
 */
#include <string>

#include <gtest/gtest.h>

#include <norva/boot_options.h>
#include <norva/dev_number.h>
#include <norva/do_mounts.h>

#include "../lib/printk_capture.h"

namespace
{

TEST(RootPrepare, NamesOfRootDevices)
{
	struct {
		const char *name;
		u32 devnum;
	} rows[] = {
	    {"mtd0", ROOT_DEV_GENERIC},   {"ubi0:root", ROOT_DEV_GENERIC},
	    {"/dev/nfs", ROOT_DEV_NFS},   {"/dev/cifs", ROOT_DEV_CIFS},
	    {"/dev/ram", dev_make(1, 0)}, {"/dev/sda1", 0}, /* no block device to find */
	};
	for (auto &r : rows)
		EXPECT_EQ(root_devnum_of_name(r.name), r.devnum) << r.name;
}

TEST(RootPrepare, FileSystemTypeListSplitsAtCommas)
{
	char page[4096];
	struct {
		const char *list;
		int count;
		const char *second;
	} rows[] = {{"ext4", 1, nullptr}, {"ext4,vfat", 2, "vfat"}, {"ext4,,vfat", 3, ""}};
	for (auto &r : rows) {
		root_fs_names = r.list;
		EXPECT_EQ(root_fs_names_split(page), r.count) << r.list;
		EXPECT_STREQ(page, "ext4");
		if (r.second)
			EXPECT_STREQ(page + 5, r.second) << r.list;
	}
	std::string longest(5000, 'x');
	root_fs_names = longest.c_str();
	EXPECT_EQ(root_fs_names_split(page), 1);
	EXPECT_EQ(std::string(page).size(), 4095u) << "at most 4095 characters";
	root_fs_names = nullptr;
}

TEST(RootPrepare, NetworkRootsMountNothing)
{
	printk_capture cap;
	for (u32 kind : {ROOT_DEV_NFS, ROOT_DEV_CIFS}) {
		root_devnum = kind;
		root_mount("/dev/nfs"); /* any mount attempt would reach the absent root here */
		EXPECT_EQ(root_devnum, kind);
	}
	EXPECT_EQ(cap.text(), "");
	root_devnum = 0;
}

} // namespace
