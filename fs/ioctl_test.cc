/* ioctl dispatch: the generic commands, then the file's own operation. */
#include "../lib/test_errno.h"

#include <gtest/gtest.h>

#include <norva/file.h>
#include <norva/fs.h>
#include <norva/ioctl.h>

namespace
{

int async_calls;
int count_async(int, file *, int)
{
	async_calls++;
	return 1;
}

long own_ioctl(file *, unsigned cmd, unsigned long)
{
	return cmd == 0x1234 ? 7 : -ENOIOCTLCMD;
}

struct Ioctl : ::testing::Test {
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

} // namespace
