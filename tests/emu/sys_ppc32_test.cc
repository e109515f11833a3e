// The 32-bit call wrappers on a fake frame: the argument checks and the
// reassembly of 64-bit values from register pairs.
#include "../../fs/vfs_names_fixture.h"

#include <asm/host_fd_ops.h>
#include <asm/host_user_memory.h>
#include <asm/ptrace.h>
#include <asm/sys_ppc32.h>
#include <norva/errno.h>
#include <norva/open.h>
#include <gtest/gtest.h>

#include <cstring>

namespace
{

struct Wrappers : ::testing::Test {
	saved_regs regs{};
	void SetUp() override
	{
		host_fd_last = {};
		host_fd_ops_result = 77;
		for (unsigned i = 3; i <= 8; i++)
			regs.gpr[i] = 0x100 * i + i;
	}
	void expect(const char *op, std::initializer_list<u64> args)
	{
		ASSERT_NE(host_fd_last.op, nullptr);
		EXPECT_STREQ(host_fd_last.op, op);
		unsigned i = 0;
		for (u64 a : args)
			EXPECT_EQ(host_fd_last.arg[i++], a) << op << " argument " << i;
	}
};

TEST_F(Wrappers, MappingCallsCheckBeforeTheDescriptor)
{
	regs.gpr[5] = 0x7;
	regs.gpr[8] = 4095;
	EXPECT_EQ(ppc_sys_mmap(&regs), -EINVAL);
	EXPECT_EQ(host_fd_last.op, nullptr);
	regs.gpr[8] = 3 * 4096;
	EXPECT_EQ(ppc_sys_mmap(&regs), 77);
	expect("mmap", {0x303, 0x404, 7, 0x606, 0x707, 3});

	host_fd_last = {};
	regs.gpr[5] = 0x10;
	EXPECT_EQ(ppc_sys_mmap2(&regs), -EINVAL);
	EXPECT_EQ(ppc_sys_mmap(&regs), -EINVAL);
	EXPECT_EQ(host_fd_last.op, nullptr);
	regs.gpr[5] = 0xf;
	regs.gpr[8] = 5;
	EXPECT_EQ(ppc_sys_mmap2(&regs), 77);
	expect("mmap", {0x303, 0x404, 0xf, 0x606, 0x707, 5});
}

TEST_F(Wrappers, PairsAreReassembledHighWordFirst)
{
	regs.gpr[5] = 0x80000001;
	regs.gpr[6] = 0xfffffffe;
	regs.gpr[7] = 0x00000002;
	regs.gpr[8] = 0x80000003;

	/* The positioned transfers are real: a negative position is refused before the descriptor.
	 */
	EXPECT_EQ(ppc_sys_pread64(&regs), -EBADF) << "0x0000000280000003 is a valid position";
	EXPECT_EQ(ppc_sys_pwrite64(&regs), -EBADF);
	regs.gpr[7] = 0x80000002;
	EXPECT_EQ(ppc_sys_pread64(&regs), -EINVAL) << "the high word comes first";
	EXPECT_EQ(ppc_sys_pwrite64(&regs), -EINVAL);
	regs.gpr[7] = 0x00000002;
	/* Advice and read-ahead are real: descriptor 0x303 is not open. */
	EXPECT_EQ(ppc_sys_readahead(&regs), -EBADF);
	/* Truncation refuses a negative length before the name or the descriptor. */
	EXPECT_EQ(ppc_sys_truncate64(&regs), -EINVAL);
	EXPECT_EQ(ppc_sys_ftruncate64(&regs), -EINVAL);
	EXPECT_EQ(ppc_sys_fadvise64(&regs), -EBADF);
	regs.gpr[7] = 0x90000000;
	EXPECT_EQ(ppc_sys_fadvise64_64(&regs), -EBADF);
	EXPECT_EQ(ppc_sys_sync_file_range2(&regs), -EBADF);
	EXPECT_EQ(ppc_sys_fallocate(&regs), -EBADF);
}

/* The truncation and allocation wrappers on a real ramfs file. */
struct RealFile : Names {
	saved_regs regs{};
	int fd = -1;
	void SetUp() override
	{
		Names::SetUp();
		file *f = file_open_kernel_path("t", OPEN_F_CREAT | 2, 0644);
		ASSERT_FALSE(is_error_ptr(f));
		fd = get_unused_fd_flags(0);
		ASSERT_GE(fd, 0);
		fd_install(u32(fd), f);
	}
	void pair(unsigned r, u64 v)
	{
		regs.gpr[r] = u32(v >> 32);
		regs.gpr[r + 1] = u32(v);
	}
};

TEST_F(RealFile, TruncationTakesItsLengthFromR5R6)
{
	char *name = host_user_space_enter();
	strcpy(name, "t");
	regs.gpr[3] = reinterpret_cast<uintptr_t>(name);
	pair(5, 0x100000010ull);
	EXPECT_EQ(ppc_sys_truncate64(&regs), 0);
	EXPECT_EQ(inode_at("t")->size, 0x100000010ll);
	host_user_space_leave();
	/* The 64-bit call passes lengths past 2 GiB whatever the file's flags. */
	regs.gpr[3] = u32(fd);
	pair(5, 0x200000020ull);
	EXPECT_EQ(ppc_sys_ftruncate64(&regs), 0);
	EXPECT_EQ(inode_at("t")->size, 0x200000020ll);
}

TEST_F(RealFile, AllocationTakesOffsetR5R6AndLengthR7R8)
{
	regs.gpr[3] = u32(fd);
	regs.gpr[4] = 0;
	/* ramfs has no allocation: a request within the size limit reaches that answer. */
	pair(5, 0x10);
	pair(7, 0x100000000ull);
	EXPECT_EQ(ppc_sys_fallocate(&regs), -EOPNOTSUPP);
	pair(7, 0x100000000000ull); /* 2^44: past the limit */
	EXPECT_EQ(ppc_sys_fallocate(&regs), -EFBIG);
	pair(5, 0x100000000000ull);
	pair(7, 0x10);
	EXPECT_EQ(ppc_sys_fallocate(&regs), -EFBIG);
	pair(5, 0x8000000000000000ull);
	EXPECT_EQ(ppc_sys_fallocate(&regs), -EINVAL);
	/* A hole without keeping the size is refused before the size limit. */
	regs.gpr[4] = FALLOC_F_PUNCH_HOLE;
	pair(5, 0x10);
	pair(7, 0x100000000000ull);
	EXPECT_EQ(ppc_sys_fallocate(&regs), -EOPNOTSUPP) << "the mode comes from r4";
}

TEST_F(RealFile, RangeSyncTakesFlagsR4OffsetR5R6AndCountR7R8)
{
	regs.gpr[3] = u32(fd);
	struct {
		u32 flags;
		u64 offset, count;
		long result;
	} rows[] = {
	    {0x8, 0, 0x1000, -EINVAL},
	    {0x2, 0x100000000000ull, 0x1000, 0}, /* 2^44: past what page indexes reach */
	    {0x2, 0xfffffffffffff000ull, 0x1000, -EINVAL},
	    {0x2, 0x7ffffffffffff000ull, 0x2000, -EINVAL}, /* the end wraps */
	    {0x7, 0x10, 0, 0},
	};
	for (auto &row : rows) {
		regs.gpr[4] = row.flags;
		pair(5, row.offset);
		pair(7, row.count);
		EXPECT_EQ(ppc_sys_sync_file_range2(&regs), row.result)
		    << row.flags << " " << row.offset;
	}
}

} // namespace
