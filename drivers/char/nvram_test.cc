/* The NVRAM device over a fake machine description: sizes, byte hooks, opens and commands. */
#include "../../kernel/task_test_fixture.h"

#include <vector>

#include <asm/machdep.h>
#include <norva/errno.h>
#include <norva/file.h>
#include <norva/fs.h>
#include <norva/ioctl.h>
#include <norva/nvram.h>

namespace
{

u8 cells[8192];

s64 size_8k()
{
	return sizeof(cells);
}
u8 read_cell(int addr)
{
	return cells[addr];
}
void write_cell(int addr, u8 v)
{
	cells[addr] = v;
}

struct Nvram : TaskWorld {
	machine_desc saved{};
	void SetUp() override
	{
		TaskWorld::SetUp();
		saved = ppc_md;
		ppc_md.nvram_size = size_8k;
		nvram_bytes = int(size_8k());
	}
	void TearDown() override
	{
		ppc_md = saved;
		TaskWorld::TearDown();
	}
	int open(file *f, u32 flags, u32 mode)
	{
		f->flags = flags;
		f->mode = mode;
		return nvram_dev_ops.open(nullptr, f);
	}
};

TEST_F(Nvram, ReadsAreBoundedAndUnhookedBytesReadAsOnes)
{
	std::vector<char> buf(10000, 0);
	s64 pos = 0;
	EXPECT_EQ(nvram_dev_ops.read(nullptr, buf.data(), buf.size(), &pos), 4096);
	EXPECT_EQ(pos, 4096);
	EXPECT_EQ(u8(buf[0]), 0xff);
	EXPECT_EQ(u8(buf[4095]), 0xff);
	pos = 8192;
	EXPECT_EQ(nvram_dev_ops.read(nullptr, buf.data(), 10, &pos), 0);
	/* The last bytes: no further than the size. */
	pos = 8190;
	EXPECT_EQ(nvram_dev_ops.read(nullptr, buf.data(), 10, &pos), 2);
}

TEST_F(Nvram, ByteHooksCarryWritesAndReads)
{
	ppc_md.nvram_read_val = read_cell;
	ppc_md.nvram_write_val = write_cell;
	const char text[] = "cfg";
	s64 pos = 100;
	EXPECT_EQ(nvram_dev_ops.write(nullptr, text, 3, &pos), 3);
	EXPECT_EQ(pos, 103);
	char back[3] = {};
	pos = 100;
	EXPECT_EQ(nvram_dev_ops.read(nullptr, back, 3, &pos), 3);
	EXPECT_EQ(std::string(back, 3), "cfg");
}

TEST_F(Nvram, ExclusiveOpensShutOutOthers)
{
	file a{}, b{}, c{};
	ASSERT_EQ(open(&a, 0, FM_READ), 0);
	EXPECT_EQ(open(&b, 0x80, FM_READ), -EBUSY) << "exclusive while another is open";
	EXPECT_EQ(nvram_dev_ops.release(nullptr, &a), 0);
	ASSERT_EQ(open(&b, 0x80, FM_READ | FM_WRITE), 0);
	EXPECT_EQ(open(&c, 0, FM_READ), -EBUSY) << "any open during an exclusive one";
	EXPECT_EQ(nvram_dev_ops.release(nullptr, &b), 0);
	ASSERT_EQ(open(&c, 0, FM_READ), 0);
	EXPECT_EQ(nvram_dev_ops.release(nullptr, &c), 0);
}

TEST_F(Nvram, CommandsAndAMachineWithoutNvram)
{
	file f{};
	auto ioctl = reinterpret_cast<file_ioctl_fn>(nvram_dev_ops.ioctl);
	EXPECT_EQ(ioctl(&f, 0xc0047040u, 0), -EINVAL);
	EXPECT_EQ(ioctl(&f, 0xc0047042u, 0), -EINVAL);
	EXPECT_EQ(ioctl(&f, 0x20007043u, 0), 0);
	EXPECT_EQ(ioctl(&f, 0x20007044u, 0), -ENOTTY);
	ppc_md.nvram_size = nullptr;
	EXPECT_EQ(nvram_size_query(), -ENODEV);
	EXPECT_EQ(nvram_dev_init(), -ENODEV);
	EXPECT_LT(nvram_bytes, 0);
}

} // namespace
