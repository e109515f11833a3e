/* ioctl dispatch: the generic commands, then the file's own operation. */
#include "../lib/test_errno.h"

#include <gtest/gtest.h>

#include <norva/file.h>
#include <norva/fs.h>
#include <norva/byteorder.h>
#include <norva/ioctl.h>
#include <norva/page_cache.h>

#include <cstring>

namespace
{

// Calls ioctl_dispatch directly on a hand-built file and inode, without a descriptor table, and
// checks results, user values and flags. The Ioctl fixture has no operations at first, and each
// test fills in the ones it needs. ExtentMap builds on it with a file system of three fixed
// extents to exercise the fiemap helpers through the command. Arguments are addresses of local
// variables, which stand for user memory.
int async_calls;
int count_async(int, file *, int)
{
	// Positive on purpose: the caller must see 0 instead.
	async_calls++;
	return 1;
}

long own_ioctl(file *, unsigned cmd, unsigned long)
{
	return cmd == 0x1234 ? 7 : -ENOIOCTLCMD;
}

struct Ioctl : ::testing::Test {
	// Zeroed raw storage used as an inode, so no constructor runs and unset fields read as 0 or
	// null.
	alignas(inode) unsigned char node_space[sizeof(inode)] = {};
	inode &node = *reinterpret_cast<inode *>(node_space);
	file f{};
	bool cloexec = false;
	file_ops ops{};
	void SetUp() override
	{
		async_calls = 0;
		f.f_inode = &node;
		f.ops = &ops;
	}
	long call(unsigned cmd, unsigned long arg = 0)
	{
		// Descriptor 3 is just a number here; it is passed on to async_notify and never looked up.
		return ioctl_dispatch(&f, 3, &cloexec, cmd, arg);
	}
	template <typename T>
	long call_with(unsigned cmd, T *v)
	{
		return call(cmd, reinterpret_cast<unsigned long>(v));
	}
};

TEST_F(Ioctl, DescriptorAndFileFlags)
{
	EXPECT_EQ(call(FIOCLEX), 0);
	EXPECT_TRUE(cloexec);
	EXPECT_EQ(call(FIONCLEX), 0);
	EXPECT_FALSE(cloexec);
	int on = 1;
	EXPECT_EQ(call_with(FIONBIO, &on), 0);
	EXPECT_EQ(f.flags & FILE_O_NONBLOCK, FILE_O_NONBLOCK);
	on = 0;
	EXPECT_EQ(call_with(FIONBIO, &on), 0);
	EXPECT_EQ(f.flags & FILE_O_NONBLOCK, 0u);
}

TEST_F(Ioctl, AsyncModeCallsTheFileOnlyOnAChange)
{
	int on = 0;
	EXPECT_EQ(call_with(FIOASYNC, &on), 0) << "the current state: nothing to notify";
	on = 1;
	EXPECT_EQ(call_with(FIOASYNC, &on), -ENOTTY) << "a change without async_notify";
	ops.async_notify = count_async;
	EXPECT_EQ(call_with(FIOASYNC, &on), 0) << "a positive result counts as 0";
	EXPECT_EQ(async_calls, 1);
	EXPECT_EQ(f.flags & OPEN_ASYNC, OPEN_ASYNC);
	// Asking for the state already set must not notify again, so the count stays at 1.
	EXPECT_EQ(call_with(FIOASYNC, &on), 0);
	EXPECT_EQ(async_calls, 1);
}

TEST_F(Ioctl, SizesOfRegularFiles)
{
	node.mode = MODE_REG | 0644;
	node.size = 1000;
	f.pos = 100;
	int n = 0;
	EXPECT_EQ(call_with(FIONREAD, &n), 0);
	EXPECT_EQ(n, 900);
	// Blocks count 512 bytes each: 2 * 512 + 10 = 1034.
	node.blocks = 2;
	node.bytes = 10;
	s64 q = 0;
	EXPECT_EQ(call_with(FIOQSIZE, &q), 0);
	EXPECT_EQ(q, 1034);
	node.mode = MODE_CHAR | 0666;
	EXPECT_EQ(call_with(FIOQSIZE, &q), -ENOTTY);
	EXPECT_EQ(call_with(FIONREAD, &n), -ENOTTY) << "not a regular file: the file's own ioctl";
}

TEST_F(Ioctl, TheFilesOwnOperation)
{
	EXPECT_EQ(call(0x5401), -ENOTTY) << "no ioctl operation";
	ops.ioctl = reinterpret_cast<file_op_slot>(own_ioctl);
	EXPECT_EQ(call(0x1234), 7);
	EXPECT_EQ(call(0x5401), -ENOTTY) << "-ENOIOCTLCMD becomes -ENOTTY";
}

TEST_F(Ioctl, FileSystemIdentity)
{
	alignas(super_block) unsigned char sb_space[sizeof(super_block)] = {};
	auto &sb = *reinterpret_cast<super_block *>(sb_space);
	static const fs_type type = {.name = "demo"};
	sb.type = &type;
	node.sb = &sb;
	u8 id[17];
	char path[129];
	EXPECT_EQ(call_with(FS_IOC_GETFSUUID, &id), -ENOTTY) << "no identifier";
	EXPECT_EQ(call_with(FS_IOC_GETFSSYSFSPATH, &path), -ENOTTY) << "no settings name";
	const u8 bytes[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
	super_set_uuid(&sb, bytes, 16);
	// A nonzero fill shows that the bytes compared below were really written.
	memset(id, 0xee, sizeof(id));
	EXPECT_EQ(call_with(FS_IOC_GETFSUUID, &id), 0);
	EXPECT_EQ(id[0], 16);
	EXPECT_EQ(memcmp(id + 1, bytes, 16), 0);
	strcpy(sb.sysfs_name, "tda1");
	memset(path, 0x55, sizeof(path));
	EXPECT_EQ(call_with(FS_IOC_GETFSSYSFSPATH, &path), 0);
	EXPECT_EQ(path[0], 9);
	EXPECT_STREQ(path + 1, "demo/tda1");
	EXPECT_EQ(path[128], 0) << "the whole record is written";
	// Address 0 makes the copy to the user fail, which must surface as -EFAULT.
	EXPECT_EQ(call(FS_IOC_GETFSUUID, 0), -EFAULT);
	// The super block lives on this test's stack, so the inode must not keep pointing to it.
	node.sb = nullptr;
}

/* A file system with three extents, the last one flagged, that knows only the sync flag. */
int three_extents(inode *i, fiemap_request *req, u64 start, u64 len)
{
	// fiemap_prep gets the address of the local len and may shorten it; the loop ignores it and
	// always offers the same extents.
	TRY(fiemap_prep(i, req, start, &len, FIEMAP_FLAG_SYNC));
	for (u64 k = 0; k < 3; k++) {
		int ret =
		    fiemap_fill_next_extent(req, k * 4096, 0x100000 + k * 4096, 4096,
					    k == 2 ? FIEMAP_EXTENT_LAST : FIEMAP_EXTENT_DELALLOC);
		// A 1 from the helper only ends the walk, so it becomes 0; negative errors pass through.
		if (ret)
			return ret < 0 ? ret : 0;
	}
	return 0;
}

struct ExtentMap : Ioctl {
	inode_operations iops{};
	// Mirrors the user's layout: a 32-byte header directly followed by room for three 56-byte
	// extents.
	struct {
		be64 start, length;
		be32 flags, mapped, count, reserved;
		u8 extents[3][56];
	} request{};
	void SetUp() override
	{
		Ioctl::SetUp();
		iops.fiemap = three_extents;
		node.ops = &iops;
		node.mode = MODE_REG | 0644;
		// The largest length possible, so each successful request also passes through the clamping
		// in fiemap_prep.
		request.length = cpu_to_be64(~0ull);
		std::memset(request.extents, 0x5a, sizeof(request.extents));
	}
};

TEST_F(ExtentMap, CountOnlyWritesNoExtent)
{
	EXPECT_EQ(call_with(FS_IOC_FIEMAP, &request), 0);
	EXPECT_EQ(be32_to_cpu(request.mapped), 3u);
	EXPECT_EQ(request.extents[0][0], 0x5a) << "extent count 0: nothing written";
}

TEST_F(ExtentMap, ExtentsAreWrittenUntilTheArrayIsFull)
{
	request.count = cpu_to_be32(2);
	EXPECT_EQ(call_with(FS_IOC_FIEMAP, &request), 0);
	EXPECT_EQ(be32_to_cpu(request.mapped), 2u);
	// Offset 8 of an extent is its physical address: 0x100000 + 4096 = 0x101000 for the second
	// one.
	EXPECT_EQ(get_unaligned_be64(request.extents[1] + 8), 0x101000u);
	// Offset 40 is the flags field, after five 8-byte fields.
	EXPECT_EQ(get_unaligned_be32(request.extents[0] + 40),
		  FIEMAP_EXTENT_DELALLOC | FIEMAP_EXTENT_UNKNOWN)
	    << "delayed allocation implies an unknown location";
	// The third slot keeps its fill: the walk stopped when the second extent filled the array.
	EXPECT_EQ(request.extents[2][0], 0x5a);
}

TEST_F(ExtentMap, RefusedFlagsAndBadRequests)
{
	request.flags = cpu_to_be32(FIEMAP_FLAG_XATTR);
	EXPECT_EQ(call_with(FS_IOC_FIEMAP, &request), -EBADR);
	EXPECT_EQ(be32_to_cpu(request.flags), FIEMAP_FLAG_XATTR) << "just the refused flag";
	request.flags = cpu_to_be32(0);
	// One above the limit is refused before the file system is called.
	request.count = cpu_to_be32(FIEMAP_MAX_EXTENTS + 1);
	EXPECT_EQ(call_with(FS_IOC_FIEMAP, &request), -EINVAL);
	request.count = cpu_to_be32(0);
	// Here the error comes from fiemap_prep, which rejects an empty range.
	request.length = cpu_to_be64(0);
	EXPECT_EQ(call_with(FS_IOC_FIEMAP, &request), -EINVAL);
	node.ops = nullptr;
	EXPECT_EQ(call_with(FS_IOC_FIEMAP, &request), -EOPNOTSUPP);
}

u64 far_block(page_cache_mapping *, u64 block)
{
	// Block 1 maps to the first value that no longer fits an int; the others are shifted by 100,
	// so 5 gives 105.
	return block == 1 ? 0x80000000ull : block + 100;
}

TEST_F(Ioctl, BlockMapsOfRegularFiles)
{
	node.mode = MODE_REG | 0644;
	mapping_operations mops{};
	mops.bmap = far_block;
	page_cache_mapping mapping{};
	mapping.ops = &mops;
	f.mapping = &mapping;
	int block = 5;
	EXPECT_EQ(call_with(FIBMAP, &block), 0);
	EXPECT_EQ(block, 105);
	block = 1;
	EXPECT_EQ(call_with(FIBMAP, &block), -ERANGE);
	EXPECT_EQ(block, 0) << "0 written back";
	// Negative blocks are refused before bmap is asked.
	block = -1;
	EXPECT_EQ(call_with(FIBMAP, &block), -EINVAL);
	node.mode = MODE_CHAR | 0600;
	EXPECT_EQ(call_with(FIBMAP, &block), -ENOTTY) << "not a regular file";
	// The mapping is local to this test, so the fixture's file lets go of it.
	f.mapping = nullptr;
}

} // namespace
