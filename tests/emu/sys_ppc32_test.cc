// The 32-bit call wrappers on a fake frame: the argument checks and the
// reassembly of 64-bit values from register pairs.
#include <asm/host_fd_ops.h>
#include <asm/ptrace.h>
#include <asm/sys_ppc32.h>
#include <norva/errno.h>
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
	const u64 r56 = 0x80000001fffffffeull;

	/* The positioned transfers are real: a negative position is refused before the descriptor.
	 */
	EXPECT_EQ(ppc_sys_pread64(&regs), -EBADF) << "0x0000000280000003 is a valid position";
	EXPECT_EQ(ppc_sys_pwrite64(&regs), -EBADF);
	regs.gpr[7] = 0x80000002;
	EXPECT_EQ(ppc_sys_pread64(&regs), -EINVAL) << "the high word comes first";
	EXPECT_EQ(ppc_sys_pwrite64(&regs), -EINVAL);
	regs.gpr[7] = 0x00000002;
	ppc_sys_readahead(&regs);
	expect("readahead", {0x303, r56, 2});
	ppc_sys_truncate64(&regs);
	expect("truncate", {0x303, r56});
	ppc_sys_ftruncate64(&regs);
	expect("ftruncate", {0x303, r56, 1});
	// fadvise64: a 32-bit length, zero-extended; the advice in r8.
	ppc_sys_fadvise64(&regs);
	expect("fadvise", {0x303, r56, 2, u64(s64(int(0x80000003)))});
	regs.gpr[7] = 0x90000000;
	ppc_sys_fadvise64(&regs);
	expect("fadvise", {0x303, r56, 0x90000000ull});
	// fadvise64_64: the advice in r4, the length r7:r8.
	ppc_sys_fadvise64_64(&regs);
	expect("fadvise", {0x303, r56, 0x9000000080000003ull, 0x404});
	ppc_sys_sync_file_range2(&regs);
	expect("sync_range", {0x303, r56, 0x9000000080000003ull, 0x404});
	ppc_sys_fallocate(&regs);
	expect("fallocate", {0x303, 0x404, r56, 0x9000000080000003ull});
}

} // namespace
