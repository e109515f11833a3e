/* Super blocks: sharing, keys, device numbers, reconfiguration and teardown. */
#include "../lib/test_errno.h"

#include "../kernel/cred_test_fixture.h"

#include <string>
#include <vector>

#include <asm/host_rcu.h>
#include <norva/backing-dev.h>
#include <norva/dcache.h>
#include <norva/err.h>
#include <norva/fs.h>
#include <norva/fs_context.h>
#include <norva/radix-tree.h>
#include <norva/slab.h>
#include <norva/timekeeping.h>
#include <norva/wait.h>

#include "../mm/backing-dev_fixture.h"
#include "fake_fs.h"

namespace
{

// Mounts a fake file system through four types that differ in how get_tree picks the super block:
// one shared by all, one for each key, a new one each time, and a new one with its own backing
// device. A mount here is an fs_context: init_with gives it its callbacks, vfs_get_tree its root,
// and its reference keeps the super block active, so putting the context is the unmount. The tests
// follow that active count, the flags, the locks and the device numbers. Teardown puts the
// remaining contexts and then expects each type's list of super blocks to be empty.
int single_get_tree(fs_context *fc)
{
	return get_tree_single(fc, fake_fs_fill_root);
}
int nodev_get_tree(fs_context *fc)
{
	return get_tree_nodev(fc, fake_fs_fill_root);
}
// The backing device is set up only once the root exists; a failed fill is returned as it is.
int own_bdi_fill(super_block *sb, fs_context *fc)
{
	int err = fake_fs_fill_root(sb, fc);
	return err ? err : super_setup_bdi(sb);
}
int own_bdi_get_tree(fs_context *fc)
{
	return get_tree_nodev(fc, own_bdi_fill);
}
// Read while the tree is made, so it must be set before each mount of the keyed type; it ends up
// in the super block's fs_info.
void *mount_key;
int keyed_get_tree(fs_context *fc)
{
	return get_tree_keyed(fc, fake_fs_fill_root, mount_key);
}
// Tells whether super_reconfigure got as far as the file system's callback.
bool reconfigured;
int note_reconfigure(fs_context *)
{
	reconfigured = true;
	return 0;
}

// Lets a context be duplicated: there is no private data to copy.
int copy_nothing(fs_context *, fs_context *)
{
	return 0;
}

// The get_tree function is a template argument because context_init takes only the context; each
// instance thereby has its own callback table.
template <int (*get_tree)(fs_context *)>
int init_with(fs_context *fc)
{
	// Static, since fc->ops keeps its address after the return.
	static constexpr fs_context_callbacks ops = {.free = nullptr,
						     .dup = copy_nothing,
						     .parse_option = nullptr,
						     .parse_monolithic = nullptr,
						     .get_tree = get_tree,
						     .reconfigure = note_reconfigure};
	fc->ops = &ops;
	return 0;
}

struct Supers : Capability {
	fs_type single{.name = "singlefs", .flags = 0, .context_init = init_with<single_get_tree>};
	fs_type keyed{.name = "keyfs", .flags = 0, .context_init = init_with<keyed_get_tree>};
	fs_type nodev{.name = "nodevfs", .flags = 0, .context_init = init_with<nodev_get_tree>};
	fs_type own_bdi{.name = "a-type-name-longer-than-28-bytes",
			.flags = 0,
			.context_init = init_with<own_bdi_get_tree>};
	std::vector<fs_context *> contexts;

	void SetUp() override
	{
		Capability::SetUp();
		fake_fs_caches_init();
		bdi_class_ready();
	}
	void TearDown() override
	{
		for (fs_context *fc : contexts)
			put_fs_context(fc);
		// Deferred frees run before the lists are checked and before the types, which are members,
		// go away.
		host_rcu_quiescent();
		EXPECT_TRUE(hash_list_empty(&single.supers));
		EXPECT_TRUE(hash_list_empty(&keyed.supers));
		EXPECT_TRUE(hash_list_empty(&nodev.supers));
		EXPECT_TRUE(hash_list_empty(&own_bdi.supers));
		Capability::TearDown();
	}
	/* A mount context's tree, unlocked as the mount code leaves it; null on error. */
	super_block *mount(fs_type *type, int *err = nullptr) NO_THREAD_SAFETY_ANALYSIS
	{
		fs_context *fc = fs_context_new_for_mount(type, 0);
		EXPECT_FALSE(is_error_ptr(fc));
		// EXPECT_FALSE does not return, so the error pointer is caught again here.
		if (is_error_ptr(fc))
			return nullptr;
		// Stored before vfs_get_tree, so that teardown puts the context even when that fails.
		contexts.push_back(fc);
		int ret = vfs_get_tree(fc);
		if (err)
			*err = ret;
		if (ret < 0)
			return nullptr;
		// Success leaves umount held for write. Kept, it would block the next mount that shares
		// this super block.
		up_write(&fc->root->sb->umount);
		return fc->root->sb;
	}
	/* Unmounts the context that mounted sb last. */
	void unmount(super_block *sb)
	{
		for (auto it = contexts.rbegin(); it != contexts.rend(); ++it)
			if ((*it)->root && (*it)->root->sb == sb) {
				put_fs_context(*it);
				// A reverse iterator's base lies one element further on: for the second of three
				// contexts, it.base() is the third and std::next(it).base() the second. The erase
				// invalidates the iterators, hence the return.
				contexts.erase(std::next(it).base());
				return;
			}
		ADD_FAILURE() << "no context mounts this super block";
	}
};

TEST_F(Supers, SingleInstanceIsShared)
{
	super_block *a = mount(&single);
	ASSERT_NE(a, nullptr);
	EXPECT_EQ(atomic_read(&a->active), 1);
	EXPECT_TRUE(a->flags & SB_F_BORN);
	EXPECT_TRUE(a->flags & SB_F_ACTIVE);
	EXPECT_STREQ(a->id, "singlefs");
	// Anonymous numbers have major 0: the minor fills the low 20 bits and starts at 1.
	EXPECT_EQ(a->dev >> 20, 0u);
	EXPECT_NE(a->dev, 0u);
	super_block *b = mount(&single);
	EXPECT_EQ(b, a);
	EXPECT_EQ(atomic_read(&a->active), 2);
	unmount(a);
	EXPECT_EQ(atomic_read(&a->active), 1);
	// One of two references is gone, so the super block must not have begun to die.
	EXPECT_FALSE(a->flags & SB_F_DYING);
	unmount(a);
	host_rcu_quiescent();
	EXPECT_TRUE(hash_list_empty(&single.supers));
	/* A new mount after the last one went makes a fresh super block. */
	EXPECT_NE(mount(&single), nullptr);
}

TEST_F(Supers, KeysAndNodevMakeTheirOwn)
{
	int k1, k2;
	mount_key = &k1;
	super_block *a = mount(&keyed);
	mount_key = &k2;
	super_block *b = mount(&keyed);
	mount_key = &k1;
	super_block *c = mount(&keyed);
	ASSERT_NE(a, nullptr);
	EXPECT_NE(a, b);
	EXPECT_EQ(a, c);
	EXPECT_EQ(a->fs_info, &k1);
	EXPECT_EQ(b->fs_info, &k2);
	EXPECT_EQ(atomic_read(&a->active), 2);
	EXPECT_NE(a->dev, b->dev);
	super_block *d = mount(&nodev);
	super_block *e = mount(&nodev);
	EXPECT_NE(d, e);
}

TEST_F(Supers, ExclusiveAndForeignNamespaceAreRefused)
{
	super_block *a = mount(&single);
	ASSERT_NE(a, nullptr);
	fs_context *fc = fs_context_new_for_mount(&single, 0);
	ASSERT_FALSE(is_error_ptr(fc));
	ASSERT_EQ(fs_context_log_create(fc), 0);
	fc->exclusive = true;
	EXPECT_EQ(vfs_get_tree(fc), -EBUSY);
	user_namespace other{};
	other.parent = &init_user_ns;
	// Cleared so that only the namespace can cause the next refusal.
	fc->exclusive = false;
	fc->user_ns = &other;
	EXPECT_EQ(vfs_get_tree(fc), -EPERM);
	bool allocated;
	std::vector<std::string> messages;
	while (char *m = fs_context_log_take(fc->log.log, &allocated)) {
		messages.emplace_back(m);
		// Only a message flagged as allocated is the caller's to free.
		if (allocated)
			kfree(m);
	}
	EXPECT_EQ(messages,
		  (std::vector<std::string>{
		      "w reusing existing filesystem not allowed\n",
		      "e VFS: Mounting from non-initial user namespace is not allowed\n"}));
	put_fs_context(fc);
	EXPECT_EQ(atomic_read(&a->active), 1);
}

TEST_F(Supers, ReconfigurationChangesOnlyTheMaskedFlags) NO_THREAD_SAFETY_ANALYSIS
{
	super_block *sb = mount(&single);
	ASSERT_NE(sb, nullptr);
	fs_context *fc = fs_context_new_for_reconfigure(sb->root, 0, 0);
	ASSERT_FALSE(is_error_ptr(fc));
	// One for the mount, one for the reconfigure context.
	EXPECT_EQ(atomic_read(&sb->active), 2);
	// A mask bit that reconfiguration does not accept here: the call must fail before the callback
	// runs.
	fc->sb_flags_mask = 0x2;
	reconfigured = false;
	// super_reconfigure runs with umount held for write; both calls share this one hold.
	down_write(&sb->umount);
	EXPECT_EQ(super_reconfigure(fc), -EINVAL);
	EXPECT_FALSE(reconfigured);
	fc->sb_flags_mask = 0;
	ASSERT_EQ(vfs_parse_fs_string(fc, "ro", nullptr), 0);
	EXPECT_EQ(super_reconfigure(fc), 0);
	up_write(&sb->umount);
	EXPECT_TRUE(reconfigured);
	EXPECT_TRUE(sb->flags & SB_F_RDONLY);
	EXPECT_TRUE(sb->flags & SB_F_BORN);
	/* A duplicate of a context with a root holds its own references. */
	fs_context *dup = vfs_dup_fs_context(fc);
	ASSERT_FALSE(is_error_ptr(dup));
	EXPECT_EQ(atomic_read(&sb->active), 3);
	put_fs_context(dup);
	EXPECT_EQ(atomic_read(&sb->active), 2);
	put_fs_context(fc);
	EXPECT_EQ(atomic_read(&sb->active), 1);
	sb->flags |= SB_F_KERNEL_MOUNT;
	EXPECT_EQ(ptr_error(fs_context_new_for_reconfigure(sb->root, 0, 0)), -EINVAL);
}

TEST_F(Supers, BusyInodeAfterUnmountFailsSafely)
{
	super_block *sb = mount(&nodev);
	ASSERT_NE(sb, nullptr);
	// This reference outlives the unmount, so teardown has to detach the inode from the dying
	// super block.
	inode *held = table_fs_inode(sb, 2, MODE_REG | 0644);
	ASSERT_NE(held, nullptr);
	unmount(sb);
	host_rcu_quiescent();
	/* The old super block is gone; the inode is usable and fails every call. */
	EXPECT_TRUE(is_bad_inode(held));
	EXPECT_NE(held->sb, nullptr);
	EXPECT_TRUE(held->sb->flags & SB_F_DEAD);
	EXPECT_EQ(held->mapping, &held->data);
	EXPECT_EQ(held->ops->permission(nullptr, held, PERM_READ), -EIO);
	iput(held);
	host_rcu_quiescent();
}

TEST_F(Supers, AnonymousDevicesRunOutAfterTheLastMinor)
{
	std::vector<u32> devs;
	u32 dev;
	int err;
	while ((err = get_anon_bdev(&dev)) == 0)
		devs.push_back(dev);
	EXPECT_EQ(err, -EMFILE);
	// Minors 1 to 0xfffff make 2^20 - 1 = 1048575 numbers. This holds only if none is in use when
	// the test starts.
	ASSERT_EQ(devs.size(), 1048575u);
	EXPECT_EQ(devs.front(), 1u);
	EXPECT_EQ(devs.back(), 0xfffffu);
	// With all others taken, the freed number, 42, is the only one left to hand out.
	free_anon_bdev(devs[41]);
	ASSERT_EQ(get_anon_bdev(&dev), 0);
	EXPECT_EQ(dev, devs[41]);
	for (u32 d : devs)
		free_anon_bdev(d);
}

// What one iteration saw: seen and write_locked run in parallel, one entry for each recorded
// visit. Super blocks of types not in only are passed over, as others may be live in the process.
struct Visit {
	std::vector<super_block *> seen;
	std::vector<bool> write_locked;
	const fs_type *only[2];
};

void note_visit(super_block *sb, void *arg) NO_THREAD_SAFETY_ANALYSIS
{
	auto *v = static_cast<Visit *>(arg);
	if (sb->type != v->only[0] && sb->type != v->only[1])
		return;
	v->seen.push_back(sb);
	/* A reader cannot get in beside a writer. */
	bool reader_in = down_read_trylock(&sb->umount);
	if (reader_in)
		up_read(&sb->umount);
	// False stands for a shared lock as well as for none.
	v->write_locked.push_back(!reader_in);
}

TEST_F(Supers, IterationVisitsInOrderUnderTheAskedLock)
{
	super_block *a = mount(&single);
	super_block *b = mount(&nodev);
	super_block *c = mount(&nodev);
	ASSERT_TRUE(a && b && c);
	struct {
		unsigned mode;
		std::vector<super_block *> order;
		bool write_locked;
	} const rows[] = {
	    {0, {a, b, c}, false},
	    {SUPER_ITER_EXCLUSIVE, {a, b, c}, true},
	    {SUPER_ITER_REVERSE, {c, b, a}, false},
	    {SUPER_ITER_UNLOCKED | SUPER_ITER_REVERSE, {c, b, a}, false},
	};
	for (const auto &row : rows) {
		Visit v{.seen = {}, .write_locked = {}, .only = {&single, &nodev}};
		super_iterate(note_visit, &v, row.mode);
		EXPECT_EQ(v.seen, row.order) << "mode " << row.mode;
		for (bool locked : v.write_locked)
			EXPECT_EQ(locked, row.write_locked) << "mode " << row.mode;
	}
	Visit all{.seen = {}, .write_locked = {}, .only = {&single, &nodev}};
	super_iterate_all(note_visit, &all);
	EXPECT_EQ(all.seen.size(), 3u);
	/* One type's list holds only its own super blocks. */
	Visit typed{.seen = {}, .write_locked = {}, .only = {&single, &nodev}};
	iterate_supers_type(&nodev, note_visit, &typed);
	ASSERT_EQ(typed.seen.size(), 2u);
	// The order within a type's list is left open, so both are accepted.
	EXPECT_TRUE((typed.seen == std::vector<super_block *>{b, c}) ||
		    (typed.seen == std::vector<super_block *>{c, b}));
	/* An unmounted super block is no longer visited. */
	unmount(c);
	Visit after{.seen = {}, .write_locked = {}, .only = {&single, &nodev}};
	super_iterate_all(note_visit, &after);
	EXPECT_EQ(after.seen, (std::vector<super_block *>{a, b}));
}

TEST_F(Supers, DeviceLookupLocksTheLiveSuperBlock) NO_THREAD_SAFETY_ANALYSIS
{
	super_block *a = mount(&single);
	ASSERT_NE(a, nullptr);
	for (bool exclusive : {false, true}) {
		super_block *found = super_get_by_dev_locked(a->dev, exclusive);
		ASSERT_EQ(found, a);
		bool reader_in = down_read_trylock(&a->umount);
		if (reader_in)
			up_read(&a->umount);
		EXPECT_EQ(reader_in, !exclusive);
		if (exclusive)
			EXPECT_FALSE(super_trylock_shared_live(a));
		// Drops both the lock, in the mode it was taken, and the passive reference of the lookup.
		super_unlock_put_passive(found, exclusive);
	}
	EXPECT_TRUE(super_trylock_shared_live(a));
	up_read(&a->umount);
	// Saved first, because the unmount may free the super block.
	u32 dev = a->dev;
	unmount(a);
	EXPECT_EQ(super_get_by_dev_locked(dev, false), nullptr);
}

TEST_F(Supers, OwnBackingDevicesAreNamedAndDropped)
{
	super_block *a = mount(&own_bdi);
	super_block *b = mount(&own_bdi);
	ASSERT_TRUE(a && b);
	for (super_block *sb : {a, b}) {
		EXPECT_NE(sb->bdi, &noop_backing_dev_info);
		EXPECT_TRUE(sb->iflags & SB_IF_OWN_BDI);
	}
	std::string na = a->bdi->dev_name, nb = b->bdi->dev_name;
	/* The type name cut to 28 bytes, then a counter that differs for each. */
	std::string prefix = "a-type-name-longer-than-28-b-";
	EXPECT_EQ(na.substr(0, prefix.size()), prefix);
	EXPECT_EQ(nb.substr(0, prefix.size()), prefix);
	// Compared with each other, not with fixed numbers: the counter runs on across mounts.
	EXPECT_EQ(std::stol(nb.substr(prefix.size())), std::stol(na.substr(prefix.size())) + 1);
	/* Each has its device of class "bdi", named alike. */
	EXPECT_EQ(std::string(dev_name(a->bdi->dev)), na);
	super_block *plain = mount(&nodev);
	ASSERT_NE(plain, nullptr);
	EXPECT_FALSE(plain->iflags & SB_IF_OWN_BDI);
}

} // namespace
