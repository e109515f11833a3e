/*
 * File-system statistics: the super block's answer with the mount's flags
 * added, and both user layouts with their overflow rules.
 */
#include "../lib/test_errno.h"

#include <gtest/gtest.h>

#include <norva/dcache.h>
#include <norva/fs.h>
#include <norva/mount.h>
#include <norva/statfs.h>

namespace
{

// The fake operation hands out this shared answer, and the fixture links a super block, root
// dentry and mount by hand, so queries run without a real mount. Tests change the answer or the
// flag words, then call the query or the layout conversions directly.
statfs_result answer;

int fake_statfs(dentry *, void *buf)
{
	*static_cast<statfs_result *>(buf) = answer;
	return 0;
}

constexpr super_block_ops with_statfs = {.fs_statfs = fake_statfs};
// Its fs_statfs is null, which the query must turn into -ENOSYS.
constexpr super_block_ops without_statfs = {};

struct StatfsTest : ::testing::Test {
	super_block sb{};
	dentry root{};
	vfsmount mnt{};
	path p{};
	void SetUp() override
	{
		sb.ops = &with_statfs;
		root.sb = &sb;
		mnt.sb = &sb;
		mnt.root = &root;
		p = {&mnt, &root};
		// The answer outlives each fixture, so it is cleared here; otherwise a fragment size set
		// by one test would show up in the next.
		answer = {};
		answer.type = 0x858458f6;
		answer.block_size = 4096;
		answer.blocks = 100;
		answer.name_max = 255;
	}
};

TEST_F(StatfsTest, QueryFillsFragmentSizeAndFlags)
{
	answer.spare[0] = 7;
	statfs_result st;
	ASSERT_EQ(vfs_statfs(&p, &st), 0);
	EXPECT_EQ(st.type, 0x858458f6u);
	// The answer left the fragment size at zero, so the block size stands in.
	EXPECT_EQ(st.fragment_size, 4096u);
	EXPECT_EQ(st.flags, STATFS_F_VALID);

	// Each expected value includes the valid bit, 0x20: a read-only mount gives 0x20 | 0x1 = 0x21.
	struct {
		u32 mount_flags, sb_flags, reported;
	} cases[] = {
	    {MNT_F_READONLY, 0, 0x21},
	    {0, SB_F_RDONLY, 0x21},
	    {MNT_F_NOSUID, 0, 0x22},
	    {MNT_F_NODEV, 0, 0x24},
	    {MNT_F_NOEXEC, 0, 0x28},
	    {0, SB_F_SYNC, 0x30},
	    {0, 0x40, 0x60},
	    {MNT_F_NOATIME, 0, 0x420},
	    {MNT_F_NODIRATIME, 0, 0x820},
	    {MNT_F_RELATIME, 0, 0x1020},
	    {MNT_F_NOSYMFOLLOW, 0, 0x2020},
	};
	for (auto &c : cases) {
		// Both words are set every round, so no flag carries over from the case before.
		mnt.flags = c.mount_flags;
		sb.flags = c.sb_flags;
		ASSERT_EQ(vfs_statfs(&p, &st), 0);
		EXPECT_EQ(st.flags, c.reported) << std::hex << c.mount_flags << " " << c.sb_flags;
	}
	// A fragment size the file system does give must survive the block size fallback.
	answer.fragment_size = 512;
	ASSERT_EQ(dentry_statfs_query(&root, &st), 0);
	EXPECT_EQ(st.fragment_size, 512u);

	sb.ops = &without_statfs;
	EXPECT_EQ(vfs_statfs(&p, &st), -ENOSYS);
}

TEST_F(StatfsTest, UserLayouts)
{
	constexpr u64 ALL = ~u64(0);
	struct {
		const char *what;
		u64 blocks, files;
		int result32;
		// Looked at only when result32 is 0.
		u32 files32;
	} cases[] = {
	    {"small", 100, 50, 0, 50},
	    {"more than 2^32 blocks", u64(1) << 32, 50, -EOVERFLOW, 0},
	    {"unknown inode counts", 100, ALL, 0, 0xffffffff},
	    {"2^32 inodes", 100, u64(1) << 32, -EOVERFLOW, 0},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.what);
		statfs_result st = answer;
		st.blocks = c.blocks;
		st.files = st.free_files = c.files;
		st.fs_id[0] = 0x11223344;
		st.flags = STATFS_F_VALID;
		statfs32_user u32out;
		EXPECT_EQ(statfs_to_user32(&st, &u32out), c.result32);
		// After an overflow u32out was never written, so there is nothing to compare.
		if (!c.result32) {
			EXPECT_EQ(be32_to_cpu(u32out.files), c.files32);
			EXPECT_EQ(be32_to_cpu(u32out.free_files), c.files32);
			EXPECT_EQ(be32_to_cpu(u32out.blocks), u32(c.blocks));
			EXPECT_EQ(be32_to_cpu(u32out.fs_id[0]), 0x11223344u);
			EXPECT_EQ(be32_to_cpu(u32out.flags), STATFS_F_VALID);
		}
		// Runs for the overflow cases too: 2^32 blocks must come through whole in this layout.
		statfs64_user u64out;
		statfs_to_user64(&st, &u64out);
		EXPECT_EQ(be64_to_cpu(u64out.blocks), c.blocks);
		EXPECT_EQ(be64_to_cpu(u64out.files), c.files);
		EXPECT_EQ(be32_to_cpu(u64out.name_max), 255u);
	}
}

TEST_F(StatfsTest, SixtyFourBitCallsWantTheirSize)
{
	statfs64_user out;
	// The size is refused before any lookup, so neither the path nor descriptor 0 has to exist
	// here.
	EXPECT_EQ(statfs64_call("/", 84, &out), -EINVAL);
	EXPECT_EQ(fstatfs64_call(0, 84, &out), -EINVAL);
}

} // namespace
