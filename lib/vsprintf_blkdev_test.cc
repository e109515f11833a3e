/*
 * "%pg": a block device by its disk's name and partition number, in a file
 * of its own because the block headers and the host's network headers
 * (which the other pointer tests need) cannot meet in one unit.
 */
#include "test_errno.h"

#include <cstring>

#include <gtest/gtest.h>

#include <norva/blkdev.h>
#include <norva/sprintf.h>

namespace
{

TEST(PointerObjects, BlockDevices)
{
	gendisk sda = {}, mmc = {};
	strcpy(sda.disk_name, "sda");
	strcpy(mmc.disk_name, "mmcblk0");
	struct {
		gendisk *disk;
		u8 partition;
		const char *format, *want;
	} cases[] = {
	    {&sda, 0, "%pg", "sda"},         {&sda, 3, "%pg", "sda3"},
	    {&mmc, 0, "%pg", "mmcblk0"},     {&mmc, 2, "%pg", "mmcblk0p2"},
	    {&sda, 1, "[%6pg]", "[  sda1]"},
	};
	char buf[64];
	for (auto &c : cases) {
		blk_device bdev = {};
		bdev.disk = c.disk;
		atomic_set(&bdev.flags, c.partition);
		KLIBC(snprintf)(buf, sizeof(buf), c.format, &bdev);
		EXPECT_STREQ(buf, c.want);
	}
	KLIBC(snprintf)(buf, sizeof(buf), "%pg", static_cast<void *>(nullptr));
	EXPECT_STREQ(buf, "(null)");
}

} // namespace
