/*
 * The settings tree's files on a mount whose root is the tree's top
 * directory (as /proc/sys is): listing in tree order with the real inodes'
 * numbers and types, a namespace set's entry reached and listed through
 * its link, reads and writes through an open file, the permission rules,
 * polls of a change record, and removal of a table with a file open and a
 * dentry cached.
 */
#include "../mount_walk_fixture.h"
#include "../vfs_names_fixture.h"

#include "proc_sysctl_internal.h"

#include <norva/fs_context.h>
#include <norva/poll.h>
#include <norva/readdir.h>
#include <norva/stat.h>

#include <string>
#include <vector>

namespace
{

// Stands in for the process file system's evict hook: the inode is cleared first, then handed to
// proc_sys_evict_inode, which lets go of the tree's own hold on it. Every inode of this mount
// passes through here, so a table's header can lose its last memory reference this way.
void evict(inode *i)
{
	clear_inode(i);
	proc_sys_evict_inode(i);
}

// Answers that an unreferenced inode is to go at once instead of staying cached. The removal test
// counts on it: once the cached dentry is dropped, its inode must have left the header's list.
int drop_always(inode *)
{
	return 1;
}

constexpr super_block_ops tree_sb_ops = {.inode_drop_test = drop_always, .inode_evict = evict};

// The root inode gets the directory pair of operations and no private data, which is how the tree
// recognises its top directory. Mode 0555 has no write bit, and the permission test checks that.
int fill_tree_root(super_block *sb, fs_context *)
{
	sb->ops = &tree_sb_ops;
	inode *root = new_inode(sb);
	if (!root)
		return -ENOMEM;
	root->ino = 1;
	root->mode = MODE_DIR | 0555;
	root->ops = &proc_sys_dir_iops;
	root->fops = &proc_sys_dir_fops;
	sb->root = d_make_root(root);
	return sb->root ? 0 : -ENOMEM;
}

// Mounting runs vfs_mount_type, then context_init, which installs these callbacks, then get_tree,
// which has fill_tree_root build the root.
constexpr fs_context_callbacks tree_context_ops = {
    .get_tree = [](fs_context *fc) { return get_tree_nodev(fc, fill_tree_root); }};

fs_type tree_fs_type = {.name = "settings-tree-test", .context_init = [](fs_context *fc) {
				fc->ops = &tree_context_ops;
				return 0;
			}};

struct Listed {
	std::string name;
	u64 ino;
	unsigned type;
};

// The context is embedded so that collect, which is handed only the context, can get back to the
// whole record and its output vector.
struct lister {
	readdir_context ctx;
	std::vector<Listed> *out;
};

// The name comes with a length, so the string is built from both and no terminator is relied on.
// Returning true asks for the next entry.
bool collect(readdir_context *ctx, const char *name, int len, s64, u64 ino, unsigned type)
{
	auto *l = record_of(ctx, lister, ctx);
	l->out->push_back({std::string(name, size_t(len)), ino, type});
	return true;
}

int value_a, value_b, value_c, value_x;
sysctl_poll_record changes = SYSCTL_POLL_RECORD_INIT(changes);

// The poll record and range limits stay null; a test that needs one sets it before it registers
// the table.
sysctl_table_entry int_entry(const char *name, int *data, u16 mode)
{
	return {name, data, sizeof(int), mode, proc_dointvec, nullptr, nullptr, nullptr};
}

// Each test gets a mount of its own over the one global settings tree, so a test must unregister
// its tables itself or the next one would see them.
struct TreeFiles : Names {
	vfsmount *tree = nullptr;

	void SetUp() override
	{
		Names::SetUp();
		// The type is registered by the first test only and stays registered, as TearDown gives
		// back just the mount.
		static bool registered;
		if (!registered)
			ASSERT_EQ(register_filesystem(&tree_fs_type), 0);
		registered = true;
		tree = vfs_mount_type(&tree_fs_type, SB_F_KERNEL_MOUNT, "tree", nullptr);
		ASSERT_FALSE(is_error_ptr(tree));
	}
	void TearDown() override
	{
		mntput(tree);
		// Runs the work that the last put left pending, before the base fixture takes down what
		// that work may need.
		task_work_run_pending();
		Names::TearDown();
	}
	// Opens the directory anew for each listing, so two calls never share a position. A failed
	// open is recorded as a test failure and gives an empty vector.
	std::vector<Listed> list(const std::string &dir)
	{
		std::vector<Listed> out;
		file *f = open_at(tree, dir, OPEN_RDONLY);
		EXPECT_FALSE(is_error_ptr(f));
		if (is_error_ptr(f))
			return out;
		lister l = {{collect, 0, 1, 0}, &out};
		EXPECT_EQ(iterate_dir(f, &l.ctx), 0);
		fput(f);
		return out;
	}
	// The dentry is put before the return, so the pointer carries no reference: the inode is there
	// only while the dentry cache or an open file holds it.
	inode *inode_at(const std::string &p)
	{
		dentry *d = walk(tree, p);
		if (is_error_ptr(d))
			return nullptr;
		inode *i = d->d_inode;
		dput(d);
		return i;
	}
};

TEST_F(TreeFiles, ListingFollowsTreeOrderWithTheRealInodes)
{
	// Registered out of order on purpose: the listing must come back sorted by name, with "a"
	// before the longer "ab" and both before "b".
	sysctl_table_entry t[3] = {int_entry("b", &value_b, 0644), int_entry("a", &value_a, 0644),
				   int_entry("ab", &value_c, 0444)};
	sysctl_table_entry sub[1] = {int_entry("x", &value_x, 0644)};
	sysctl_table_header *h = register_sysctl_sz("order", t, 3);
	// A second header whose path ends in a new directory "sub", which then has to show up among
	// the first table's files.
	sysctl_table_header *hs = register_sysctl_sz("order/sub", sub, 1);
	ASSERT_NE(h, nullptr);
	ASSERT_NE(hs, nullptr);

	std::vector<Listed> got = list("order");
	std::vector<std::string> names;
	for (const Listed &l : got)
		names.push_back(l.name);
	EXPECT_EQ(names, (std::vector<std::string>{".", "..", "a", "ab", "b", "sub"}));
	ASSERT_EQ(got.size(), 6u);
	/* The listing made the dentries: a lookup finds the same inodes. */
	EXPECT_EQ(got[2].type, 8u);
	EXPECT_EQ(got[5].type, unsigned(DT_DIR));
	inode *a = inode_at("order/a");
	ASSERT_NE(a, nullptr);
	// The number a listing gives must be that of the inode a later lookup finds, not one made up
	// for the listing.
	EXPECT_EQ(got[2].ino, a->ino);
	EXPECT_EQ(a->mode, MODE_REG | 0644);
	EXPECT_EQ(inode_at("order/ab")->mode, MODE_REG | 0444);
	EXPECT_EQ(inode_at("order/sub")->mode, MODE_DIR | 0555);
	// The three are ".", ".." and "x".
	EXPECT_EQ(list("order/sub").size(), 3u);

	unregister_sysctl_table(hs);
	unregister_sysctl_table(h);
	// With both registrations gone the directory itself goes, so even a dentry cached by the walks
	// above must not be found.
	EXPECT_EQ(walk(tree, "order"), error_ptr<dentry>(-ENOENT));
}

/* A namespace's own set, chosen for every caller while `in_namespace` is set. */
bool in_namespace;
sysctl_root ns_root;
sysctl_set ns_set;

TEST_F(TreeFiles, LinksLeadIntoTheCallersSet)
{
	// The tree asks this callback which set applies to the caller; flipping in_namespace therefore
	// switches the view without a real namespace.
	ns_root.set_for_caller = [](sysctl_root *root) {
		return in_namespace ? &ns_set : &root->default_set;
	};
	sysctl_set_init(&ns_root.default_set, &ns_root, nullptr);
	sysctl_set_init(&ns_set, &ns_root, nullptr);
	sysctl_table_entry shared_entry = int_entry("shared", &value_b, 0644);
	// This table keeps "nsdir" in the shared tree throughout, so the directory can still be listed
	// when the namespace's link leads nowhere.
	sysctl_table_header *shared = register_sysctl_sz("nsdir", &shared_entry, 1);
	sysctl_table_entry own = int_entry("own", &value_a, 0644);
	sysctl_table_header *h = sysctl_register_table_in_set(&ns_set, "nsdir", &own, 1);
	ASSERT_NE(h, nullptr);
	value_a = 31;

	in_namespace = true;
	std::vector<Listed> got = list("nsdir");
	// The four are ".", "..", "own" and "shared"; "own" sorts before "shared", hence index 2
	// below.
	ASSERT_EQ(got.size(), 4u);
	EXPECT_EQ(got[2].name, "own");
	EXPECT_EQ(got[2].type, 8u) << "listed as the entry the link leads to";
	file *f = open_at(tree, "nsdir/own", OPEN_RDONLY);
	ASSERT_FALSE(is_error_ptr(f));
	EXPECT_EQ(read_at(f, 0), "31\n");
	EXPECT_EQ(f->f_inode->ino, got[2].ino);
	fput(f);
	in_namespace = false;
	got = list("nsdir");
	EXPECT_EQ(got.size(), 3u) << "a link without a target in the caller's set is skipped";

	// The namespace's table goes before its set is retired, and the shared table last.
	unregister_sysctl_table(h);
	sysctl_set_retire(&ns_set);
	unregister_sysctl_table(shared);
}

TEST_F(TreeFiles, FilesReadWriteAndRefuseByMode)
{
	sysctl_table_entry t[2] = {int_entry("rw", &value_a, 0644),
				   int_entry("ro", &value_b, 0444)};
	sysctl_table_header *h = register_sysctl_sz("modes", t, 2);
	ASSERT_NE(h, nullptr);
	value_b = 5;

	file *f = open_at(tree, "modes/rw", OPEN_RDWR);
	ASSERT_FALSE(is_error_ptr(f));
	s64 pos = 0;
	EXPECT_EQ(kernel_write(f, "12", 2, &pos), 2);
	EXPECT_EQ(value_a, 12);
	EXPECT_EQ(read_at(f, 0), "12\n");
	// The text "12\n" is three bytes long, so offset 3 is its end and gives an empty read, not an
	// error.
	EXPECT_EQ(read_at(f, 3), "") << "a read past the value's text";
	std::string huge(0x400000, '1');
	// Starting again at 0 leaves the 4 MiB size as the only reason for the refusal.
	pos = 0;
	EXPECT_EQ(kernel_write(f, huge.data(), huge.size(), &pos), -ENOMEM);
	fput(f);

	inode *rw = inode_at("modes/rw"), *ro = inode_at("modes/ro");
	ASSERT_NE(ro, nullptr);
	// The modes are picked so that owner, group and others get the same answer: 0444 lets nobody
	// write, 0644 lets nobody execute, and the root's 0555 lets all read and search. The results
	// do not depend on who runs the test.
	EXPECT_EQ(inode_permission(&nop_mnt_idmap, ro, PERM_WRITE), -EACCES);
	EXPECT_EQ(inode_permission(&nop_mnt_idmap, ro, PERM_READ), 0);
	EXPECT_EQ(inode_permission(&nop_mnt_idmap, rw, PERM_EXEC), -EACCES);
	EXPECT_EQ(inode_permission(&nop_mnt_idmap, tree->root->d_inode, PERM_WRITE), -EACCES);
	EXPECT_EQ(inode_permission(&nop_mnt_idmap, tree->root->d_inode, PERM_READ | PERM_EXEC), 0);

	dentry *d = walk(tree, "modes/rw");
	inode_attr_change chmod = {};
	chmod.valid = ATTR_MODE;
	chmod.mode = MODE_REG | 0600;
	// The operation is called directly, so the refusal comes from the tree's own setattr and not
	// from a check made before it.
	EXPECT_EQ(d->d_inode->ops->setattr(&nop_mnt_idmap, d, &chmod), -EPERM);
	dput(d);
	unregister_sysctl_table(h);
}

TEST_F(TreeFiles, PollsReportAChangeOnce)
{
	sysctl_table_entry t[2] = {int_entry("watched", &value_a, 0644),
				   int_entry("plain", &value_b, 0644)};
	// Set before registering; "plain" keeps a null record and so has no change to report.
	t[0].poll_record = &changes;
	sysctl_table_header *h = register_sysctl_sz("polls", t, 2);
	ASSERT_NE(h, nullptr);
	file *w = open_at(tree, "polls/watched", OPEN_RDONLY);
	file *p = open_at(tree, "polls/plain", OPEN_RDONLY);
	ASSERT_FALSE(is_error_ptr(w));
	ASSERT_FALSE(is_error_ptr(p));
	constexpr u32 quiet = 0x145, changed = 0x4b;
	// A freshly opened file starts out having seen the record's present state, so the first poll
	// is quiet.
	EXPECT_EQ(vfs_poll(w, nullptr), quiet);
	sysctl_notify_pollers(&changes);
	// This poll reports the change and also marks it as seen for this open file, which is why the
	// same call right after it is quiet again.
	EXPECT_EQ(vfs_poll(w, nullptr), changed);
	EXPECT_EQ(vfs_poll(w, nullptr), quiet) << "the change was seen";
	EXPECT_EQ(vfs_poll(p, nullptr), quiet);
	fput(w);
	fput(p);
	unregister_sysctl_table(h);
}

TEST_F(TreeFiles, RemovalEndsOpenFilesAndDropsCachedDentries)
{
	sysctl_table_entry t[2] = {int_entry("open", &value_a, 0644),
				   int_entry("cached", &value_b, 0644)};
	sysctl_table_header *h = register_sysctl_sz("going", t, 2);
	ASSERT_NE(h, nullptr);
	file *f = open_at(tree, "going/open", OPEN_RDWR);
	ASSERT_FALSE(is_error_ptr(f));
	// Leaves a dentry and inode that nothing but the cache holds, in contrast to the file kept
	// open above.
	ASSERT_NE(inode_at("going/cached"), nullptr);

	// Returns although a file is open: only a running access holds removal up, and an open file is
	// not one.
	unregister_sysctl_table(h);
	/* The open file's inode keeps the header's memory; the unused one was evicted. */
	int inodes = 0;
	for (hash_list_node *n = h->inode_list.first; n; n = n->next)
		inodes++;
	EXPECT_EQ(inodes, 1);
	// read_at turns a failure into text, here "error -2".
	EXPECT_EQ(read_at(f, 0), "error " + std::to_string(-ENOENT));
	s64 pos = 0;
	EXPECT_EQ(kernel_write(f, "1", 1, &pos), -ENOENT);
	EXPECT_EQ(vfs_poll(f, nullptr), POLL_EVENT_ERR | POLL_EVENT_HUP);
	EXPECT_EQ(walk(tree, "going/cached"), error_ptr<dentry>(-ENOENT));
	// Lets go of the last inode on the header's list, and with it the header's memory; h must not
	// be used after this.
	fput(f);
	task_work_run_pending();
}

} // namespace
