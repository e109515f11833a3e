/*
 * Call 345 over a mount whose file system gets small export operations:
 * the needed size with too little room, the type bits of connectable
 * handles of a directory and of a file, the mount id, and the flag rules.
 */
#include "../lib/test_errno.h"

#include "vfs_names_fixture.h"

#include <norva/byteorder.h>
#include <norva/exportfs.h>

namespace
{

int two_word_encode(inode *i, u32 *words, int *len, inode *parent)
{
	int need = parent ? 2 : 1;
	if (*len < need) {
		*len = need;
		return FILEID_INVALID;
	}
	words[0] = u32(i->ino);
	if (parent)
		words[1] = u32(parent->ino);
	*len = need;
	return 0x42;
}

dentry *no_decode(super_block *, const u32 *, int, int)
{
	return nullptr;
}

constexpr exportfs_ops connectable_ops = {
    .encode_fh = two_word_encode, .fh_to_dentry = no_decode, .fh_to_parent = no_decode};
constexpr exportfs_ops plain_ops = {.encode_fh = two_word_encode, .fh_to_dentry = no_decode};

struct handle_record {
	be32 bytes;
	be32 type;
	be32 body[32];
};

/* Names as user buffers: the kernel copies user strings a word at a time. */
alignas(4) char dir_name[8] = "d";
alignas(4) char file_name[8] = "d/f";

struct Handles : Names {
	void SetUp() override
	{
		Names::SetUp();
		ASSERT_EQ(mkdir("d"), 0);
		ASSERT_EQ(mknod("d/f"), 0);
		m->sb->export_ops = &connectable_ops;
	}
	void TearDown() override
	{
		m->sb->export_ops = nullptr;
		Names::TearDown();
	}
	static long encode(const char *name, handle_record *h, u32 room, unsigned flags,
			   be64 *mnt_id)
	{
		h->bytes = cpu_to_be32(room);
		return name_to_handle_at_call(WALK_AT_CWD, name, h, mnt_id, flags);
	}
};

TEST_F(Handles, ConnectableTypesAndSizes)
{
	handle_record h = {};
	be64 id;
	struct {
		char *name;
		unsigned flags;
		u32 type;
		u32 bytes;
	} cases[] = {
	    {dir_name, 0x2, 0x30042, 4},  /* a directory needs no parent */
	    {file_name, 0x2, 0x10042, 8}, /* a file carries its parent */
	    {file_name, 0, 0x42, 4},
	};
	for (auto &c : cases) {
		ASSERT_EQ(encode(c.name, &h, 128, c.flags | 0x1, &id), 0) << c.name;
		EXPECT_EQ(be32_to_cpu(h.type), c.type) << c.name;
		EXPECT_EQ(be32_to_cpu(h.bytes), c.bytes) << c.name;
		EXPECT_EQ(be64_to_cpu(id), real_mount(m)->unique_id);
	}
	/* Too little room: the needed size, and nothing else changes. */
	h.type = cpu_to_be32(0x77);
	EXPECT_EQ(encode(file_name, &h, 4, 0x2, &id), -EOVERFLOW);
	EXPECT_EQ(be32_to_cpu(h.bytes), 8u);
	EXPECT_EQ(be32_to_cpu(h.type), 0x77u);
	EXPECT_EQ(encode(file_name, &h, 0, 0, &id), -EOVERFLOW);
	EXPECT_EQ(be32_to_cpu(h.bytes), 4u);
}

TEST_F(Handles, FlagRules)
{
	handle_record h = {};
	be64 id;
	EXPECT_EQ(encode(file_name, &h, 129, 0, &id), -EINVAL);
	EXPECT_EQ(encode(file_name, &h, 128, 0x4, &id), -EINVAL);
	EXPECT_EQ(encode(file_name, &h, 128, 0x2 | 0x1000, &id), -EINVAL);
	EXPECT_EQ(encode(file_name, &h, 128, 0x2 | 0x200, &id), -EINVAL);
	/* Without a parent decoder only plain handles; without operations only identifiers. */
	m->sb->export_ops = &plain_ops;
	EXPECT_EQ(encode(file_name, &h, 128, 0x2, &id), -EOPNOTSUPP);
	m->sb->export_ops = nullptr;
	EXPECT_EQ(encode(file_name, &h, 128, 0, &id), -EOPNOTSUPP);
	ASSERT_EQ(encode(file_name, &h, 128, 0x200, &id), 0);
	EXPECT_EQ(be32_to_cpu(h.type), u32(FILEID_INO64_GEN));
	EXPECT_EQ(be32_to_cpu(h.bytes), 12u);
}

TEST_F(Handles, AChildsNameIsFoundByReadingTheDirectory)
{
	ASSERT_EQ(mknod("other"), 0);
	path dir, child, elsewhere;
	ASSERT_EQ(lookup("d", &dir), 0);
	ASSERT_EQ(lookup("d/f", &child), 0);
	ASSERT_EQ(lookup("other", &elsewhere), 0);
	char name[FH_NAME_ROOM] = {};
	EXPECT_EQ(exportfs_scan_name(&dir, name, child.dentry), 0);
	EXPECT_STREQ(name, "f");
	EXPECT_EQ(exportfs_scan_name(&dir, name, elsewhere.dentry), -ENOENT);
	EXPECT_EQ(exportfs_scan_name(&child, name, elsewhere.dentry), -ENOTDIR);
	path_put(&dir);
	path_put(&child);
	path_put(&elsewhere);
}

} // namespace
