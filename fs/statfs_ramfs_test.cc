/*
 * File-system statistics through a real mount: the old device statistics
 * find the super block by its device number. The memory file system has
 * no statistics operation of its own yet, so the test lends its super
 * block one.
 */
#include "vfs_names_fixture.h"

#include <asm/host_user_memory.h>
#include <norva/dev_number.h>
#include <norva/statfs.h>

namespace
{

int lent_statfs(dentry *, void *buf)
{
	auto *st = static_cast<statfs_result *>(buf);
	st->type = 0x858458f6;
	st->block_size = 4096;
	st->free_blocks = (u64(1) << 32) + 7; /* only the low 32 bits are reported */
	st->free_files = 9;
	return 0;
}

struct RamfsStatfs : Names {
};

TEST_F(RamfsStatfs, OldDeviceStatisticsFindTheSuperBlockByDevice)
{
	path root;
	ASSERT_EQ(lookup(".", &root), 0);
	super_block *sb = root.mnt->sb;
	path_put(&root);
	u32 dev = sb->dev;
	char *user = host_user_space_enter();
	auto *out = reinterpret_cast<ustat_user *>(user);
	EXPECT_EQ(ustat_call(dev_encode32(dev), out), 0) << "ramfs answers with its own statistics";

	const super_block_ops *own = sb->ops;
	super_block_ops lent = *own;
	lent.fs_statfs = lent_statfs;
	sb->ops = &lent;
	memset(out, 0xff, sizeof(*out));
	EXPECT_EQ(ustat_call(dev_encode32(dev), out), 0);
	sb->ops = own;
	EXPECT_EQ(be32_to_cpu(out->free_blocks), 7u);
	EXPECT_EQ(be32_to_cpu(out->free_files), 9u);
	for (char c : out->fs_name)
		EXPECT_EQ(c, 0);
	for (char c : out->pack_name)
		EXPECT_EQ(c, 0);
	EXPECT_EQ(ustat_call(dev_encode32(dev_make(8, 1)), out), -EINVAL) << "no such super block";
	EXPECT_EQ(fstatfs_call(999, reinterpret_cast<statfs32_user *>(user)), -EBADF);
	host_user_space_leave();
}

} // namespace
