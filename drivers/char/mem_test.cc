/* The memory devices of major 1: the table's opens, null, zero and full. */
#include "../../kernel/task_test_fixture.h"

#include <string>
#include <vector>

#include <norva/device.h>
#include <norva/file.h>
#include <norva/fs.h>
#include <norva/mem_devices.h>

namespace
{

struct MemDevices : TaskWorld {
	alignas(inode) unsigned char node_space[sizeof(inode)] = {};
	inode &node = *reinterpret_cast<inode *>(node_space);

	int open(u32 minor, file *f)
	{
		node.rdev = MEM_MAJOR << 20 | minor;
		f->ops = &mem_major_ops;
		return mem_major_open(&node, f);
	}
	void TearDown() override
	{
		thread_flags_clear(&init_task.thread_info, THREAD_SIGNAL_PENDING);
		TaskWorld::TearDown();
	}
};

TEST_F(MemDevices, EmptyMinorsOpenWithNoDevice)
{
	for (u32 minor : {0u, 2u, 4u, 6u, 10u, 12u, 255u}) {
		SCOPED_TRACE(minor);
		file f{};
		EXPECT_EQ(open(minor, &f), -ENXIO);
		EXPECT_EQ(f.ops, &mem_major_ops) << "the file keeps the major's operations";
	}
	struct {
		u32 minor;
		u32 extra_mode;
		u16 node_mode;
	} rows[] = {{3, FM_NOWAIT, 0666},
		    {5, FM_NOWAIT, 0666},
		    {7, 0, 0666},
		    {8, FM_NOWAIT, 0666},
		    {9, FM_NOWAIT, 0666}};
	for (auto &r : rows) {
		SCOPED_TRACE(r.minor);
		file f{};
		f.mode = FM_READ;
		EXPECT_EQ(open(r.minor, &f), 0);
		EXPECT_EQ(f.ops, mem_device_table[r.minor].ops);
		EXPECT_EQ(f.mode, FM_READ | r.extra_mode);
		u16 mode = 0;
		device dev = {};
		dev.devt = MEM_MAJOR << 20 | r.minor;
		EXPECT_EQ(mem_node_mode(&dev, &mode), nullptr);
		EXPECT_EQ(mode, r.node_mode);
	}
	EXPECT_STREQ(mem_device_table[11].name, "kmsg");
	EXPECT_EQ(mem_device_table[11].node_mode, 0644);
}

TEST_F(MemDevices, NullZeroAndFull)
{
	file f{};
	std::vector<char> buf(100, 'x');
	EXPECT_EQ(null_dev_write(&f, buf.data(), 100, nullptr), 100);
	EXPECT_EQ(null_dev_read(&f, buf.data(), 100, nullptr), 0);
	EXPECT_EQ(full_dev_write(&f, buf.data(), 100, nullptr), -ENOSPC);
	EXPECT_EQ(zero_dev_read(&f, buf.data(), 100, nullptr), 100);
	EXPECT_EQ(buf, std::vector<char>(100, 0));
	for (int whence : {0, 1, 2}) {
		f.pos = 0;
		EXPECT_EQ(null_dev_seek(&f, 12345, whence), 0);
		EXPECT_EQ(f.pos, 0);
	}
}

TEST_F(MemDevices, ZeroStopsAfterAChunkWithASignalPending)
{
	file f{};
	std::vector<char> buf(1 << 20, 'x');
	thread_flags_set(&init_task.thread_info, THREAD_SIGNAL_PENDING);
	EXPECT_EQ(zero_dev_read(&f, buf.data(), buf.size(), nullptr), 4096);
	EXPECT_EQ(buf[4095], 0);
	EXPECT_EQ(buf[4096], 'x');
}

} // namespace
