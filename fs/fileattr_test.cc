/*
 * File attribute flags: the two vocabularies, the completion of a request
 * from the current values, the capability and type rules, and calls 468
 * and 469 on a file system without fileattr operations.
 */
#include "../lib/test_errno.h"

#include "vfs_names_fixture.h"

#include <norva/byteorder.h>
#include <norva/capability.h>
#include <norva/fileattr.h>

namespace
{

/* What the fake file system stores; a set records the record it was given. */
file_attr_record stored;
int sets;

int fake_get(dentry *, void *attr)
{
	auto *fa = static_cast<file_attr_record *>(attr);
	bool want_flags = fa->flags_valid;
	*fa = stored;
	fa->flags_valid = want_flags;
	fa->xflags_valid = !want_flags;
	return 0;
}

int fake_set(mnt_idmap *, dentry *, void *attr)
{
	stored = *static_cast<file_attr_record *>(attr);
	sets++;
	return 0;
}

/* The name as a user buffer: the kernel copies user strings a word at a time. */
alignas(4) char fname[8] = "f";

constexpr inode_operations attr_ops = {.fileattr_set = fake_set, .fileattr_get = fake_get};

TEST(FileattrVocabulary, EachPairConvertsBothWays)
{
	struct {
		u32 flag, xflag;
	} pairs[] = {{0x8, 0x20},         {0x10, 0x8},         {0x20, 0x10},
		     {0x40, 0x80},        {0x80, 0x40},        {0x2000000, 0x8000},
		     {0x20000000, 0x200}, {0x100000, 0x20000}, {0x40000000, 0x40000}};
	for (auto &p : pairs) {
		file_attr_record fa;
		fileattr_fill_flags(&fa, p.flag);
		EXPECT_TRUE(fa.flags_valid && !fa.xflags_valid);
		EXPECT_EQ(fa.xflags, p.xflag) << std::hex << p.flag;
		fileattr_fill_xflags(&fa, p.xflag);
		EXPECT_TRUE(fa.xflags_valid && !fa.flags_valid);
		EXPECT_EQ(fa.flags, p.flag) << std::hex << p.xflag;
	}
	/* Bits of one vocabulary only convert to nothing. */
	file_attr_record fa;
	fileattr_fill_flags(&fa, 0x1 | 0x4000 | 0x80000);
	EXPECT_EQ(fa.xflags, 0u);
	fileattr_fill_xflags(&fa, 0x800 | 0x1000 | 0x10000);
	EXPECT_EQ(fa.flags, 0u);
}

struct Fileattr : Names {
	inode *file_inode = nullptr;
	const inode_operations *ramfs_ops = nullptr;
	dentry file_dentry{};
	void SetUp() override
	{
		Names::SetUp();
		ASSERT_EQ(mknod("f"), 0);
		file_inode = inode_at("f");
		ASSERT_NE(file_inode, nullptr);
		ramfs_ops = file_inode->ops;
		file_inode->ops = &attr_ops;
		file_dentry.d_inode = file_inode;
		file_dentry.sb = file_inode->sb;
		stored = {};
		sets = 0;
	}
	void TearDown() override
	{
		file_inode->ops = ramfs_ops;
		Names::TearDown();
	}
	int set_flags(u32 flags)
	{
		file_attr_record fa;
		fileattr_fill_flags(&fa, flags);
		return vfs_fileattr_set(&nop_mnt_idmap, &file_dentry, &fa);
	}
	int set_xflags(u32 xflags, u32 extsize = 0, u32 projid = 0)
	{
		file_attr_record fa;
		fileattr_fill_xflags(&fa, xflags);
		fa.extsize = extsize;
		fa.projid = projid;
		return vfs_fileattr_set(&nop_mnt_idmap, &file_dentry, &fa);
	}
	/* The caller without the immutable-flags capability. */
	void drop_immutable_capability()
	{
		capability_set all = current_cred()->cap_effective & ~(1ull << 9);
		hold(all, all, 0);
	}
};

TEST_F(Fileattr, AFlagWordRequestKeepsTheOtherFields)
{
	stored.flags = 0x4000 | 0x40;
	stored.xflags = 0x800 | 0x80;
	stored.extsize = 4096;
	stored.projid = 7;
	stored.cowextsize = 8192;
	ASSERT_EQ(set_flags(0x80), 0);
	EXPECT_EQ(stored.flags, 0x80u);
	/* The extended bits outside the common ones stay, the no-dump bit goes. */
	EXPECT_EQ(stored.xflags, 0x800u | 0x40u);
	EXPECT_EQ(stored.extsize, 4096u);
	EXPECT_EQ(stored.projid, 7u);
	EXPECT_EQ(stored.cowextsize, 8192u);
	/* An extended request keeps the flag-word bits outside the common ones. */
	stored.flags = 0x4000 | 0x80;
	ASSERT_EQ(set_xflags(0x80, 0, 7), 0);
	EXPECT_EQ(stored.flags, 0x4000u | 0x40u);
	EXPECT_EQ(stored.projid, 7u);
}

TEST_F(Fileattr, ImmutableAndAppendNeedTheirCapability)
{
	drop_immutable_capability();
	EXPECT_EQ(set_flags(0x10), -EPERM);
	EXPECT_EQ(set_xflags(0x10), -EPERM); /* append-only, extended */
	EXPECT_EQ(sets, 0);
	/* Clearing another flag of an immutable file keeps 0x10 and needs nothing. */
	stored.flags = 0x10 | 0x40;
	stored.xflags = 0x8 | 0x80;
	EXPECT_EQ(set_flags(0x10), 0);
	EXPECT_EQ(stored.flags, 0x10u);
	EXPECT_EQ(stored.xflags, 0x8u);
	EXPECT_EQ(set_flags(0), -EPERM);
}

TEST_F(Fileattr, TypeAndProjectRules)
{
	struct {
		u32 xflags, extsize, projid;
		int expected;
	} cases[] = {
	    {0x1000, 64, 0, -EINVAL},    /* inherited extent size: directories only */
	    {0x800, 64, 0, 0},           /* extent size on a regular file */
	    {0x10000, 0, 0, 0},          /* cleared with a zero size */
	    {0, 0, 0xffffffff, -EINVAL}, /* not a project id */
	    {0, 0, 5, 0},
	};
	for (auto &c : cases)
		EXPECT_EQ(set_xflags(c.xflags, c.extsize, c.projid), c.expected)
		    << std::hex << c.xflags;
	/* A zero extent size clears its hint. */
	ASSERT_EQ(set_xflags(0x800, 0, 5), 0);
	EXPECT_EQ(stored.xflags & 0x800, 0u);
}

TEST_F(Fileattr, OwnerAndOperationsRequired)
{
	file_inode->uid = make_kuid(&init_user_ns, 1000);
	capability_set none = 0;
	hold(none, none, 0);
	EXPECT_EQ(set_flags(0), -EPERM);
	file_inode->ops = ramfs_ops;
	file_attr_record fa = {};
	EXPECT_EQ(vfs_fileattr_get(&file_dentry, &fa), -ENOIOCTLCMD);
	EXPECT_EQ(set_flags(0), -ENOIOCTLCMD);
}

TEST_F(Fileattr, CallsCheckTheirArgumentsAndAnswerUnsupported)
{
	file_inode->ops = ramfs_ops;
	u8 record[40] = {};
	struct {
		size_t size;
		unsigned flags;
		int expected;
	} cases[] = {
	    {24, 0, -EOPNOTSUPP}, {40, 0x100, -EOPNOTSUPP}, {23, 0, -EINVAL},
	    {4097, 0, -E2BIG},    {24, 0x1, -EINVAL},
	};
	for (auto &c : cases) {
		EXPECT_EQ(file_getattr_call(WALK_AT_CWD, fname, record, c.size, c.flags),
			  c.expected)
		    << c.size;
		EXPECT_EQ(file_setattr_call(WALK_AT_CWD, fname, record, c.size, c.flags),
			  c.expected)
		    << c.size;
	}
	/* Bytes past the first 24 must be zero; the high word of the flags too. */
	record[30] = 1;
	EXPECT_EQ(file_setattr_call(WALK_AT_CWD, fname, record, 32, 0), -E2BIG);
	record[30] = 0;
	record[0] = 1;
	EXPECT_EQ(file_setattr_call(WALK_AT_CWD, fname, record, 24, 0), -EINVAL);
}

TEST_F(Fileattr, GetCallWritesTheRecordAndZeroesTheRest)
{
	stored.flags = 0x10;
	stored.xflags = 0x8 | 0x4; /* 0x4 is never reported */
	stored.projid = 9;
	u8 record[32];
	memset(record, 0xee, sizeof(record));
	ASSERT_EQ(file_getattr_call(WALK_AT_CWD, fname, record, sizeof(record), 0), 0);
	be64 xflags;
	be32 projid;
	memcpy(&xflags, record, 8);
	memcpy(&projid, record + 16, 4);
	EXPECT_EQ(be64_to_cpu(xflags), 0x8u);
	EXPECT_EQ(be32_to_cpu(projid), 9u);
	for (size_t k = 24; k < sizeof(record); k++)
		EXPECT_EQ(record[k], 0) << k;
}

} // namespace
