/*
 * The file-handle layer over a fake file system: the identifier-only
 * handle, the capability checks of encoding and decoding, and the
 * reconnection of a directory found without its ancestors (also when a
 * rename moves it meanwhile).
 */
#include "../../lib/test_errno.h"

#include "../../kernel/cred_test_fixture.h"
#include "../fake_fs.h"

#include <norva/exportfs.h>
#include <norva/mnt_idmapping.h>
#include <norva/mount.h>
#include <norva/namei.h>

#include <cstring>

namespace
{

/* root(1) / a(10) / b(11) / f(12); "b2" (b again) and inode 14 serve the rename. */
table_fs_entry entries[] = {
    {"a", 10, MODE_DIR | 0755},
    {"b", 11, MODE_DIR | 0755},
    {"f", 12, MODE_REG | 0644},
    {"b2", 11, MODE_DIR | 0755},
};

// The callbacks below answer from this table, while name lookups go through the entries table that
// SetUp gives to the fake file system. Keeping the two apart lets a test change what a lookup
// finds while the handle callbacks go on reporting the old parent and name.
struct tree_node {
	u64 ino, parent;
	unsigned mode;
	const char *name;
};
constexpr tree_node tree[] = {
    {10, 1, MODE_DIR | 0755, "a"},
    {11, 10, MODE_DIR | 0755, "b"},
    {12, 11, MODE_REG | 0644, "f"},
};

// The root, inode 1, has no row, so callers get null for it as for an unknown number.
const tree_node *node_of(u64 ino)
{
	for (const tree_node &n : tree)
		if (n.ino == ino)
			return &n;
	return nullptr;
}

/* Set while a test wants the name query to move b under the root first. */
void (*before_name)(dentry *parent, dentry *child);
// What test_encode reports on success; SetUp puts it back to 1, so a test may change it freely.
int encoded_type = 1;

// Needs one word, or two when a parent is passed. With too little room it writes no words and
// stores the needed length in len.
int test_encode(inode *i, u32 *words, int *len, inode *parent)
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
	return encoded_type;
}

// The root is handed out as its existing dentry with a new reference, since d_obtain_alias is
// meant for the inodes of the tree. An unknown number gives null, not an error pointer.
dentry *dentry_of_ino(super_block *sb, u64 ino)
{
	if (ino == 1)
		return dentry_get(sb->root);
	const tree_node *n = node_of(ino);
	if (!n)
		return nullptr;
	return d_obtain_alias(table_fs_inode(sb, ino, n->mode));
}

dentry *test_fh_to_dentry(super_block *sb, const u32 *words, int, int)
{
	return dentry_of_ino(sb, words[0]);
}

// A one-word handle carries no parent; the null makes exportfs_decode_handle fail with -ESTALE.
dentry *test_fh_to_parent(super_block *sb, const u32 *words, int len, int)
{
	return len < 2 ? nullptr : dentry_of_ino(sb, words[1]);
}

dentry *test_get_parent(dentry *child)
{
	const tree_node *n = node_of(d_inode(child)->ino);
	return n ? dentry_of_ino(child->sb, n->parent) : error_ptr<dentry>(-ESTALE);
}

// The hook runs before the name is taken, and the name comes from the constant tree. For inode 11
// the answer therefore stays "b" even when the hook has just moved that directory.
int test_get_name(dentry *parent, char *name, dentry *child)
{
	if (before_name)
		before_name(parent, child);
	const tree_node *n = node_of(d_inode(child)->ino);
	if (!n)
		return -ENOENT;
	strcpy(name, n->name);
	return 0;
}

constexpr exportfs_ops full_ops = {
    .encode_fh = test_encode,
    .fh_to_dentry = test_fh_to_dentry,
    .fh_to_parent = test_fh_to_parent,
    .get_name = test_get_name,
    .get_parent = test_get_parent,
};
constexpr exportfs_ops no_parent_ops = {.encode_fh = test_encode,
					.fh_to_dentry = test_fh_to_dentry};
// Enough for an identifier-only handle, which asks for encode_fh alone; a decodable one also needs
// fh_to_dentry.
constexpr exportfs_ops no_decode_ops = {.encode_fh = test_encode};

dentry *null_decode(super_block *, const u32 *, int, int)
{
	return nullptr;
}
dentry *nomem_decode(super_block *, const u32 *, int, int)
{
	return error_ptr<dentry>(-ENOMEM);
}
constexpr exportfs_ops null_ops = {.encode_fh = test_encode, .fh_to_dentry = null_decode};
constexpr exportfs_ops nomem_ops = {.encode_fh = test_encode, .fh_to_dentry = nomem_decode};

bool accept_all(void *, dentry *)
{
	return true;
}

// Runs on top of the credential fixture, which is set up first and torn down last. SetUp leaves
// export_ops alone: each test that needs operations installs its own set.
struct Export : Capability {
	fake_fs fs;
	vfsmount mnt{};
	void SetUp() override
	{
		Capability::SetUp();
		fs.init();
		fs.table = {entries, sizeof(entries) / sizeof(entries[0])};
		mnt = {fs.sb.root, &fs.sb, 0, &nop_mnt_idmap};
		before_name = nullptr;
		encoded_type = 1;
	}
	void TearDown() override
	{
		// The table is shared by all tests and the rename test changes this row, so it is restored
		// here.
		entries[1].ino = 11;
		fs.destroy();
		Capability::TearDown();
	}
	// Passes accept_all because a null acceptance function makes exportfs_decode_handle return
	// before it reconnects anything.
	dentry *decode_dir(u64 ino)
	{
		u32 words[1] = {u32(ino)};
		return exportfs_decode_handle(&mnt, words, 1, 1, 0, accept_all, nullptr);
	}
};

TEST_F(Export, IdentifierOnlyHandleWithoutExportOperations)
{
	// The number needs both words: 0x100000005 is split into a high word of 1 and a low word of 5.
	inode *i = fs.inode_of(0x100000005ull, MODE_REG | 0644);
	i->generation = 77;
	u32 words[4] = {};
	int len = 4;
	EXPECT_EQ(exportfs_encode_inode_fh(i, words, &len, nullptr, FH_REQ_ID_ONLY),
		  FILEID_INO64_GEN);
	EXPECT_EQ(len, 3);
	EXPECT_EQ(words[0], 1u);
	EXPECT_EQ(words[1], 5u);
	EXPECT_EQ(words[2], 77u);
	len = 2;
	EXPECT_EQ(exportfs_encode_inode_fh(i, words, &len, nullptr, FH_REQ_ID_ONLY),
		  FILEID_INVALID);
	EXPECT_EQ(len, 3);
	/* A decodable handle needs the operations. */
	len = 4;
	EXPECT_EQ(exportfs_encode_inode_fh(i, words, &len, nullptr, 0), -EOPNOTSUPP);
	iput(i);
}

TEST_F(Export, EncodingChecksWhatTheFileSystemCanDo)
{
	inode *i = fs.inode_of(12, MODE_REG | 0644);
	u32 words[4] = {};
	struct {
		const exportfs_ops *ops;
		unsigned flags;
		int expected;
	} cases[] = {
	    {&no_parent_ops, 0, 1},
	    {&no_parent_ops, FH_REQ_CONNECTABLE, -EOPNOTSUPP},
	    {&no_decode_ops, 0, -EOPNOTSUPP},
	    {&no_decode_ops, FH_REQ_ID_ONLY, 1},
	    {&full_ops, FH_REQ_CONNECTABLE, 1},
	};
	for (auto &c : cases) {
		fs.sb.export_ops = c.ops;
		// Reset for each case, because a successful encoding overwrites it with the length used,
		// here 1.
		int len = 4;
		EXPECT_EQ(exportfs_encode_inode_fh(i, words, &len, nullptr, c.flags), c.expected)
		    << c.flags;
	}
	/* A type in the bits reserved for the callers' flags is refused. */
	fs.sb.export_ops = &full_ops;
	encoded_type = 0x10000;
	int len = 4;
	EXPECT_EQ(exportfs_encode_inode_fh(i, words, &len, nullptr, 0), -EINVAL);
	iput(i);
}

/* A dentry with a parent will do: decoding must find the file through its directory. */
bool accept_connected(void *, dentry *d)
{
	return !d_is_root(d);
}

TEST_F(Export, AFileIsFoundThroughItsParentHandle)
{
	fs.sb.export_ops = &full_ops;
	u32 words[2] = {12, 11};
	// The dentry first decoded for 12 is its own parent, so accept_connected refuses it. The
	// second word then yields b, which is reconnected through a to the root, and looking up "f" in
	// b gives a dentry with a parent.
	dentry *f = exportfs_decode_handle(&mnt, words, 2, 1, 0, accept_connected, nullptr);
	ASSERT_FALSE(is_error_ptr(f));
	ASSERT_NE(f, nullptr);
	EXPECT_EQ(d_inode(f)->ino, 12u);
	ASSERT_FALSE(d_is_root(f));
	EXPECT_EQ(d_inode(f->parent)->ino, 11u);
	EXPECT_FALSE(f->parent->d_flags & DF_DISCONNECTED);
	/* A connectable encoding of the file carries its parent. */
	u32 out[4] = {};
	int len = 4;
	EXPECT_EQ(exportfs_encode_dentry(f, out, &len, FH_REQ_CONNECTABLE), 1);
	EXPECT_EQ(len, 2);
	EXPECT_EQ(out[1], 11u);
	dput(f);
	/* Without a parent decoder nothing else can be tried. */
	fs.sb.export_ops = &no_parent_ops;
	u32 other[1] = {12};
	dentry *g = exportfs_decode_handle(
	    &mnt, other, 1, 1, 0, [](void *, dentry *) { return false; }, nullptr);
	EXPECT_EQ(ptr_error(g), -ESTALE);
}

TEST_F(Export, DecodingErrors)
{
	u32 words[1] = {11};
	fs.sb.export_ops = &full_ops;
	EXPECT_EQ(ptr_error(exportfs_decode_handle(&mnt, words, 1, 0x10000, 0, nullptr, nullptr)),
		  -EINVAL);
	dentry *file_as_dir = nullptr;
	words[0] = 12;
	// The directory check comes before the shortcut for a null acceptance function, so it applies
	// here too.
	file_as_dir = exportfs_decode_handle(&mnt, words, 1, 1, FH_REQ_DIR_ONLY, nullptr, nullptr);
	EXPECT_EQ(ptr_error(file_as_dir), -ENOTDIR);
	fs.sb.export_ops = &no_decode_ops;
	EXPECT_EQ(ptr_error(exportfs_decode_handle(&mnt, words, 1, 1, 0, nullptr, nullptr)),
		  -ESTALE);
	fs.sb.export_ops = &null_ops;
	// A null from the file system passes through exportfs_decode_handle unchanged;
	// exportfs_decode_fh turns it into -ESTALE and lets only -ENOMEM through as it is.
	EXPECT_EQ(exportfs_decode_handle(&mnt, words, 1, 1, 0, nullptr, nullptr), nullptr);
	EXPECT_EQ(ptr_error(exportfs_decode_fh(&mnt, words, 1, 1, nullptr, nullptr)), -ESTALE);
	fs.sb.export_ops = &nomem_ops;
	EXPECT_EQ(ptr_error(exportfs_decode_fh(&mnt, words, 1, 1, nullptr, nullptr)), -ENOMEM);
}

TEST_F(Export, ReconnectionClearsTheAncestorsMarks)
{
	fs.sb.export_ops = &full_ops;
	dentry *b = decode_dir(11);
	ASSERT_FALSE(is_error_ptr(b));
	ASSERT_NE(b, nullptr);
	EXPECT_FALSE(b->d_flags & DF_DISCONNECTED);
	dentry *a = b->parent;
	ASSERT_NE(a, b);
	EXPECT_EQ(d_inode(a)->ino, 10u);
	EXPECT_FALSE(a->d_flags & DF_DISCONNECTED);
	EXPECT_EQ(a->parent, fs.sb.root);
	/* Without an acceptance test the disconnected dentry itself comes back. */
	dput(b);
	u32 words[1] = {12};
	dentry *f = exportfs_decode_handle(&mnt, words, 1, 1, 0, nullptr, nullptr);
	ASSERT_FALSE(is_error_ptr(f));
	EXPECT_TRUE(f->d_flags & DF_DISCONNECTED);
	dput(f);
}

TEST_F(Export, ARenameDuringReconnectionCountsAsConnected)
{
	fs.sb.export_ops = &full_ops;
	/* While b's name is asked in a, b is found under the root as "b2" and "b" in a becomes
	 * another directory. */
	before_name = [](dentry *, dentry *child) {
		if (d_inode(child)->ino != 11)
			return;
		// Disarmed first, so the move happens once and later name queries run plainly.
		before_name = nullptr;
		dentry *moved = table_fs_walk_one(child->sb->root, "b2");
		ASSERT_FALSE(is_error_ptr(moved));
		EXPECT_EQ(moved, child);
		dput(moved);
		entries[1].ino = 14;
	};
	// The name query answers "b", but the lookup in a now leads to inode 14, not to the dentry
	// being reconnected. reconnect_one then takes its moved path: connected_check climbs from b to
	// the connected root and returns 0, so the walk ends without an error and the mark on b is
	// cleared.
	dentry *b = decode_dir(11);
	ASSERT_FALSE(is_error_ptr(b));
	ASSERT_NE(b, nullptr);
	EXPECT_EQ(b->parent, fs.sb.root);
	EXPECT_FALSE(b->d_flags & DF_DISCONNECTED);
	dput(b);
}

} // namespace
