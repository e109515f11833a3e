// Super blocks of in-memory file systems: the pseudo-file-system context,
// the fixed-tree filler and the counted internal mounts.
#include "vfs_names_fixture.h"

#include "../lib/printk_capture.h"

#include <norva/fs_context.h>

namespace
{

// Mounts two throwaway file systems and checks the super blocks, root inodes and entries that come
// out. For treefs a mount runs through tree_context_init, tree_get_tree and tree_fill into
// simple_fill_super; pseudofs goes through pseudo_fs_context_init instead. The tests look at the
// resulting dentries and inodes directly, then drop the mount and run the pending task work.
constexpr u32 TEST_MAGIC = 0x7e57f111u;
constexpr file_ops tree_file_ops = {};

// Read by tree_fill while the mount is being made, so a test sets it before mounting or pinning
// treefs. The array must end with an empty name, which is what stops simple_fill_super.
const simple_tree_entry *tree_entries;
int tree_fill(super_block *sb, fs_context *)
{
	return simple_fill_super(sb, TEST_MAGIC, tree_entries);
}
int tree_get_tree(fs_context *fc)
{
	return get_tree_nodev(fc, tree_fill);
}
constexpr fs_context_callbacks tree_context_ops = {.get_tree = tree_get_tree};
int tree_context_init(fs_context *fc)
{
	fc->ops = &tree_context_ops;
	return 0;
}
fs_type tree_fs_type = {.name = "treefs", .context_init = tree_context_init};

int pseudo_context_init(fs_context *fc)
{
	pseudo_fs_context *ctx = pseudo_fs_context_init(fc, TEST_MAGIC);
	if (!ctx)
		return -ENOMEM;
	ctx->dentry_ops = &simple_dentry_ops;
	return 0;
}
fs_type pseudo_fs_type = {.name = "pseudofs", .context_init = pseudo_context_init};

struct Simple : Names {
	static std::vector<std::string> children(vfsmount *m)
	{
		// The child list is walked under the root's lock. Dentries without an inode are passed
		// over, so a cached failed lookup does not count as a child.
		std::vector<std::string> names;
		dentry *root = m->root;
		spin_lock(&root->refs.lock);
		hash_list_node *n = root->children.first;
		for (; n; n = n->next) {
			dentry *c = record_of(n, dentry, sibling_link);
			if (c->d_inode)
				names.emplace_back(c->name.name, c->name.len);
		}
		spin_unlock(&root->refs.lock);
		return names;
	}
};

TEST_F(Simple, FillSuperMakesTheNamedEntriesWithTheirIndexAsNumber)
{
	// A null name skips its slot but still uses up the index, so "status" in slot 2 gets inode
	// number 2. The empty name in slot 3 ends the walk before "after-the-end" is reached.
	static const simple_tree_entry entries[] = {{nullptr, nullptr, 0},
						    {nullptr, nullptr, 0},
						    {"status", &tree_file_ops, 0444},
						    {"", nullptr, 0},
						    {"after-the-end", &tree_file_ops, 0444}};
	tree_entries = entries;
	printk_capture cap;
	vfsmount *t = vfs_mount_type(&tree_fs_type, 0, "tree", nullptr);
	ASSERT_FALSE(is_error_ptr(t));
	EXPECT_EQ(t->sb->magic, TEST_MAGIC);
	inode *root = d_inode(t->root);
	EXPECT_EQ(root->mode, MODE_DIR | 0755);
	EXPECT_EQ(root->nlink, 2u);
	EXPECT_EQ(root->ino, 1u);
	EXPECT_EQ(children(t), (std::vector<std::string>{"status"}));
	path got;
	ASSERT_EQ(vfs_path_lookup(t->root, t, "status", 0, &got), 0);
	EXPECT_EQ(d_inode(got.dentry)->ino, 2u);
	EXPECT_EQ(d_inode(got.dentry)->mode, MODE_REG | 0444);
	EXPECT_EQ(d_inode(got.dentry)->fops, &tree_file_ops);
	path_put(&got);
	EXPECT_FALSE(cap.contains("with an index of 1")) << cap.text();
	mntput(t);
	task_work_run_pending();

	// Slot 1 would give the file the root's inode number: the filler warns and makes the entry
	// regardless.
	static const simple_tree_entry at_one[] = {
	    {nullptr, nullptr, 0}, {"one", &tree_file_ops, 0600}, {"", nullptr, 0}};
	tree_entries = at_one;
	t = vfs_mount_type(&tree_fs_type, 0, "tree", nullptr);
	ASSERT_FALSE(is_error_ptr(t));
	EXPECT_TRUE(
	    cap.contains("simple_fill_super: treefs passed in a files arraywith an index of 1!"))
	    << cap.text();
	EXPECT_EQ(children(t), (std::vector<std::string>{"one"})) << "made all the same";
	mntput(t);
	task_work_run_pending();
}

TEST_F(Simple, PseudoFileSystemsMountWithoutADeviceAndRefuseReconfiguration)
{
	vfsmount *p = kern_mount_type(&pseudo_fs_type);
	ASSERT_FALSE(is_error_ptr(p));
	super_block *sb = p->sb;
	EXPECT_EQ(sb->magic, TEST_MAGIC);
	EXPECT_EQ(sb->ops, &simple_super_ops);
	EXPECT_TRUE(sb->flags & SB_F_KERNEL_MOUNT);
	EXPECT_EQ(sb->iflags & (SB_IF_NOEXEC | SB_IF_NODEV), SB_IF_NOEXEC | SB_IF_NODEV);
	EXPECT_EQ(sb->user_ns, &init_user_ns) << "a global context";
	inode *root = d_inode(p->root);
	EXPECT_EQ(root->ino, 1u);
	EXPECT_EQ(root->mode, MODE_DIR | 0600);
	EXPECT_EQ(sb->dentry_default_ops, &simple_dentry_ops);
	EXPECT_EQ(ptr_error(fs_context_new_for_reconfigure(p->root, 0, 0)), -EINVAL);
	kern_unmount(p);
	task_work_run_pending();
}

TEST_F(Simple, PinnedMountsAreSharedAndCounted)
{
	// Nothing but the terminator, so the mount has a bare root.
	static const simple_tree_entry none[] = {{"", nullptr, 0}};
	tree_entries = none;
	vfsmount *slot = nullptr;
	int count = 0;
	ASSERT_EQ(simple_pin_fs(&tree_fs_type, &slot, &count), 0);
	vfsmount *first = slot;
	ASSERT_NE(first, nullptr);
	// The slot is already filled, so this call makes no mount: it takes a reference and raises the
	// count to 2.
	ASSERT_EQ(simple_pin_fs(&tree_fs_type, &slot, &count), 0);
	EXPECT_EQ(slot, first) << "the second user shares the mount";
	EXPECT_EQ(count, 2);
	simple_release_fs(&slot, &count);
	EXPECT_EQ(slot, first);
	EXPECT_EQ(count, 1);
	// The count reaches 0 here, which empties the slot, and a later pin would mount afresh.
	simple_release_fs(&slot, &count);
	EXPECT_EQ(slot, nullptr);
	EXPECT_EQ(count, 0);
	task_work_run_pending();
}

} // namespace
