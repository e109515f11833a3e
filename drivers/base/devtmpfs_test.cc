/*
 * What the device file system's thread does with a request, on a memory
 * file system that stands in for the instance: the directories a nested
 * name needs, made outermost first and removed innermost first; a node
 * someone else made under the same name kept; block and character nodes.
 */
#include "../../fs/vfs_names_fixture.h"

#include <gtest/gtest.h>

#include <norva/blkdev.h>
#include <norva/device.h>

#include <string>
#include <vector>

#include "base.h"

namespace
{

struct DeviceNodes : Names {
};

device numbered(u32 major, u32 minor, const device_class *cls = nullptr)
{
	device d = {};
	d.devt = dev_make(major, minor);
	d.cls = cls;
	return d;
}

TEST_F(DeviceNodes, NestedNameDirectoriesMadeAndRemoved)
{
	device d = numbered(10, 42);
	ASSERT_EQ(devtmpfs_handle_create("a/b/c/node", MODE_CHAR | 0640, 0, 0, &d), 0);
	/* Outermost first: each directory exists, 0755, with the next inside it. */
	for (const char *dir : {"a", "a/b", "a/b/c"}) {
		inode *i = inode_at(dir);
		ASSERT_NE(i, nullptr) << dir;
		EXPECT_EQ(i->mode, MODE_DIR | 0755) << dir;
	}
	inode *node = inode_at("a/b/c/node");
	ASSERT_NE(node, nullptr);
	EXPECT_EQ(node->mode, MODE_CHAR | 0640);
	EXPECT_EQ(node->rdev, d.devt);
	EXPECT_EQ(devtmpfs_handle_remove("a/b/c/node", &d), 0);
	EXPECT_EQ(inode_at("a/b/c/node"), nullptr);
	EXPECT_EQ(inode_at("a"), nullptr);

	/* A directory that still holds something stops the removal there. */
	ASSERT_EQ(devtmpfs_handle_create("x/y/one", MODE_CHAR | 0600, 0, 0, &d), 0);
	device other = numbered(10, 43);
	ASSERT_EQ(devtmpfs_handle_create("x/two", MODE_CHAR | 0600, 0, 0, &other), 0);
	EXPECT_EQ(devtmpfs_handle_remove("x/y/one", &d), 0);
	EXPECT_EQ(inode_at("x/y"), nullptr);
	EXPECT_NE(inode_at("x"), nullptr);
	EXPECT_EQ(devtmpfs_handle_remove("x/two", &other), 0);
	EXPECT_EQ(inode_at("x"), nullptr);
}

TEST_F(DeviceNodes, ForeignOrMismatchedNodesAreKept)
{
	device d = numbered(10, 50);
	/* Made by someone else under the device's name. */
	ASSERT_EQ(mknod("mine", MODE_CHAR | 0600, dev_encode32(d.devt)), 0);
	EXPECT_EQ(devtmpfs_handle_remove("mine", &d), 0);
	EXPECT_NE(inode_at("mine"), nullptr);
	/* Ours, but another device's number now: kept too. */
	ASSERT_EQ(devtmpfs_handle_create("shared", MODE_CHAR | 0600, 0, 0, &d), 0);
	device later = numbered(10, 51);
	EXPECT_EQ(devtmpfs_handle_remove("shared", &later), 0);
	EXPECT_NE(inode_at("shared"), nullptr);
	EXPECT_EQ(devtmpfs_handle_remove("shared", &d), 0);
	EXPECT_EQ(inode_at("shared"), nullptr);
	/* A second creation of the same name reports the clash. */
	ASSERT_EQ(devtmpfs_handle_create("twice", MODE_CHAR | 0600, 0, 0, &d), 0);
	EXPECT_EQ(devtmpfs_handle_create("twice", MODE_CHAR | 0600, 0, 0, &d), -EEXIST);
}

TEST_F(DeviceNodes, BlockAndCharacterNodes)
{
	device disk = numbered(8, 0, &disk_class);
	device tty = numbered(4, 1);
	ASSERT_EQ(devtmpfs_handle_create("sda", MODE_BLOCK | 0660, 0, 6, &disk), 0);
	ASSERT_EQ(devtmpfs_handle_create("tty1", MODE_CHAR | 0620, 0, 5, &tty), 0);
	inode *b = inode_at("sda");
	ASSERT_NE(b, nullptr);
	EXPECT_EQ(b->mode, MODE_BLOCK | 0660);
	EXPECT_EQ(b->gid.val, 6u);
	/* The type decides: a character device never removes a block node of its number. */
	device same_number = numbered(8, 0);
	EXPECT_EQ(devtmpfs_handle_remove("sda", &same_number), 0);
	EXPECT_NE(inode_at("sda"), nullptr);
	EXPECT_EQ(devtmpfs_handle_remove("sda", &disk), 0);
	EXPECT_EQ(inode_at("sda"), nullptr);
	EXPECT_EQ(devtmpfs_handle_remove("tty1", &tty), 0);
	EXPECT_EQ(devtmpfs_handle_remove("tty1", &tty), -ENOENT);
}

} // namespace
