/* Mount trees over a ramfs root: unmounting whole trees, lazily or not, copies and their locks. */
#include "vfs_names_fixture.h"

#include <norva/nsproxy.h>
#include <norva/uidgid.h>

namespace
{

// Builds small trees of ramfs mounts over the fixture's root and checks what unmounting, copying
// and locking do to them, through path lookups, the namespace's mount count and the mounts' own
// fields. Where depth matters, a test starts from three_levels. The helpers hand back mounts
// without a reference, so a pointer is good only while the tree, a working directory or another
// holder keeps the mount. Several tests run pending task work and an RCU quiescent step after a
// removal, so that delayed releases can finish.
struct MountTrees : Names {
	/* Mounts a fresh ramfs on the directory p; the mount, unreferenced (the tree holds it). */
	static vfsmount *mount_on(const char *p)
	{
		path where;
		if (lookup(p, &where))
			return nullptr;
		int err = mount_at_path("none", &where, "ramfs", 0, nullptr);
		// The path was looked up before mounting, so it still names the covered dentry and
		// lookup_mnt can find the new child there.
		vfsmount *m = err ? nullptr : lookup_mnt(&where);
		path_put(&where);
		mntput(m);
		return m;
	}
	/* The mount a walk of p ends in (unreferenced), or null. */
	static vfsmount *mount_of(const char *p)
	{
		path got;
		if (lookup(p, &got))
			return nullptr;
		vfsmount *m = got.mnt;
		path_put(&got);
		return m;
	}
	void set_pwd(const char *p)
	{
		path got;
		ASSERT_EQ(lookup(p, &got, WALK_FOLLOW), 0);
		task_fs_state_set_pwd(fs, &got);
		path_put(&got);
	}
	// Moving the working directory drops what may be the last reference to a lazily removed mount;
	// the two calls after it let the delayed release run.
	void pwd_to_root()
	{
		path top = {m, m->root};
		task_fs_state_set_pwd(fs, &top);
		task_work_run_pending();
		host_rcu_quiescent();
	}
	/* a with b mounted on a/x and c on a/x/y. */
	void three_levels(vfsmount **a, vfsmount **b, vfsmount **c)
	{
		ASSERT_EQ(mkdir("a"), 0);
		ASSERT_NE(*a = mount_on("a"), nullptr);
		// Made after a is mounted, so x lives in a's ramfs and the root's directory stays empty.
		ASSERT_EQ(mkdir("a/x"), 0);
		ASSERT_NE(*b = mount_on("a/x"), nullptr);
		ASSERT_EQ(mkdir("a/x/y"), 0);
		ASSERT_NE(*c = mount_on("a/x/y"), nullptr);
		ASSERT_EQ(ns.nr_mounts, 3u);
	}
};

TEST_F(MountTrees, LazyUnmountTakesTheWholeTree)
{
	vfsmount *a, *b, *c;
	three_levels(&a, &b, &c);
	EXPECT_EQ(umount("a"), -EBUSY) << "mounts below it";
	EXPECT_EQ(umount("a", UMOUNT_DETACH), 0);
	EXPECT_EQ(ns.nr_mounts, 0u);
	EXPECT_EQ(mount_of("a"), m);
	EXPECT_EQ(inode_at("a/x"), nullptr) << "the root's own empty directory again";
	task_work_run_pending();
	host_rcu_quiescent();
	EXPECT_EQ(rmdir("a"), 0);
}

TEST_F(MountTrees, LazilyRemovedTreeStaysUsableFromWithin)
{
	vfsmount *a, *b, *c;
	three_levels(&a, &b, &c);
	set_pwd("a");
	// Absolute, because a relative name would now start inside the mount being removed.
	EXPECT_EQ(umount("/a", UMOUNT_DETACH), 0);
	/* The working directory holds a; its children were disconnected (nothing locked them). */
	EXPECT_EQ(mount_of("."), a);
	EXPECT_EQ(mount_of("x"), a);
	EXPECT_TRUE(a->flags & MNT_F_UMOUNT);
	// mount_tree_remove sets this flag only with TREE_REMOVE_SYNC, and lookup_mnt hides mounts
	// that carry it.
	EXPECT_FALSE(a->flags & MNT_F_SYNC_UMOUNT);
	EXPECT_EQ(mkdir("x/z"), 0);
	EXPECT_EQ(rmdir("x/z"), 0);
	pwd_to_root();
	EXPECT_EQ(rmdir("a"), 0);
}

TEST_F(MountTrees, LockedChildOfALazyRemovalIsCoveredByAStandIn)
{
	vfsmount *a, *b, *c;
	three_levels(&a, &b, &c);
	// A locked mount under a parent that also goes is what makes mount_tree_remove leave a stuck
	// record.
	b->flags |= MNT_F_LOCKED;
	/* The start-up stand-in for directories; here a kernel mount of the test's own. */
	vfsmount *stand_in = kern_mount_type(&ramfs_fs_type);
	ASSERT_FALSE(is_error_ptr(stand_in));
	vfsmount *saved = nullfs_private_mount;
	nullfs_private_mount = stand_in;
	// The extra reference lets the flags be read after the mount point record has let go of the
	// dentry.
	dentry *point = dentry_get(real_mount(b)->mountpoint);
	set_pwd("a");
	EXPECT_EQ(umount("/a", UMOUNT_DETACH), 0);
	EXPECT_EQ(mount_of("x"), stand_in) << "neither the vanished mount nor what it covered";
	EXPECT_EQ(mount_of("x/y"), nullptr) << "the stand-in is empty";
	// The stuck record still uses the mount point record, so mount_point_put has not cleared the
	// flag.
	EXPECT_TRUE(point->d_flags & DF_MOUNTED);
	/* The parent's last reference lets go of the mount point. */
	pwd_to_root();
	EXPECT_FALSE(point->d_flags & DF_MOUNTED);
	dput(point);
	// Put back before the unmount, so the global does not point at a mount that is gone.
	nullfs_private_mount = saved;
	kern_unmount(stand_in);
	task_work_run_pending();
	host_rcu_quiescent();
	EXPECT_EQ(rmdir("a"), 0);
}

TEST_F(MountTrees, UnmountRemovesIdleAutomountsFirstButNotBusyMounts)
{
	ASSERT_EQ(mkdir("a"), 0);
	vfsmount *a = mount_on("a");
	ASSERT_NE(a, nullptr);
	ASSERT_EQ(mkdir("a/auto"), 0);
	vfsmount *sub = mount_on("a/auto");
	ASSERT_NE(sub, nullptr);
	sub->flags |= MNT_F_SHRINKABLE;
	vfsmount *held = mntget(sub);
	EXPECT_EQ(umount("a"), -EBUSY) << "the automount is in use";
	mntput(held);
	held = mntget(a);
	EXPECT_EQ(umount("a"), -EBUSY) << "the mount itself is in use";
	// The failed attempt still takes the count from 2 to 1: the automount goes first, and only
	// then is a found busy.
	EXPECT_EQ(ns.nr_mounts, 1u) << "the idle automount went all the same";
	mntput(held);
	EXPECT_EQ(umount("a"), 0);
	EXPECT_EQ(ns.nr_mounts, 0u);
	EXPECT_TRUE(a->flags & MNT_F_SYNC_UMOUNT);
	task_work_run_pending();
	host_rcu_quiescent();
	EXPECT_EQ(rmdir("a"), 0);
}

TEST_F(MountTrees, InvalidatingAMountPointUnmountsWhatIsOnIt)
{
	ASSERT_EQ(mkdir("p"), 0);
	ASSERT_EQ(mkdir("p/q"), 0);
	vfsmount *q = mount_on("p/q");
	ASSERT_NE(q, nullptr);
	dentry *point = dentry_get(real_mount(q)->mountpoint);
	path p;
	ASSERT_EQ(lookup("p", &p), 0);
	// The mount is on q, one level below the dentry being invalidated.
	d_invalidate(p.dentry);
	EXPECT_EQ(ns.nr_mounts, 0u);
	EXPECT_FALSE(point->d_flags & DF_MOUNTED);
	EXPECT_EQ(real_mount(q)->parent, real_mount(q)) << "disconnected";
	path_put(&p);
	dput(point);
	task_work_run_pending();
	host_rcu_quiescent();
}

TEST_F(MountTrees, QuestionsAskedOfATree) NO_THREAD_SAFETY_ANALYSIS
{
	vfsmount *a, *b, *c;
	three_levels(&a, &b, &c);
	EXPECT_EQ(may_umount(a), 0) << "b is mounted on it";
	EXPECT_EQ(may_umount(c), 1);
	// Mounts inside the tree do not count against it here, unlike in may_umount above; extra
	// references do.
	EXPECT_EQ(may_umount_tree(a), 1) << "no mount of it in use";
	vfsmount *held = mntget(c);
	EXPECT_EQ(may_umount_tree(a), 0);
	EXPECT_EQ(may_umount(c), 1) << "the caller's own reference is expected";
	// A second extra reference is one more than the caller's own, so the answer flips.
	mntget(c);
	EXPECT_EQ(may_umount(c), 0);
	mntput(c);
	path in_c = {held, held->root}, in_a = {a, a->root}, root = {m, m->root};
	EXPECT_TRUE(path_below_check(&in_c, &in_a));
	EXPECT_TRUE(path_below_check(&in_c, &root));
	EXPECT_FALSE(path_below_check(&in_a, &in_c));
	mntput(held);
	/* Submounts count under the path's own mount only, on the dentry itself or below it. */
	path top = {m, m->root}, a_root = {a, a->root}, c_root = {c, c->root};
	EXPECT_TRUE(path_has_submounts(&top));
	EXPECT_TRUE(path_has_submounts(&a_root)) << "b is on a/x";
	EXPECT_FALSE(path_has_submounts(&c_root));
	// The same dentry as in a_root, paired with a different mount: b hangs on a, not on m.
	path in_a_under_root = {m, a->root};
	EXPECT_FALSE(path_has_submounts(&in_a_under_root)) << "another mount's dentries";
	EXPECT_EQ(umount("a", UMOUNT_DETACH), 0);
	EXPECT_FALSE(path_has_submounts(&top));
}

TEST_F(MountTrees, CopiesFollowTheSourceAndSkipUnbindableMounts) NO_THREAD_SAFETY_ANALYSIS
{
	vfsmount *a, *b, *c;
	three_levels(&a, &b, &c);
	LIST_HEAD(expiring);
	mnt_set_expiry(b, &expiring);
	auto copy_of = [&](unsigned flags) {
		down_write(&mount_tree_sem);
		mount *copy = mount_tree_copy(real_mount(a), a->root, flags);
		mount_tree_sem_release();
		return copy;
	};
	auto drop = [](mount *copy) {
		down_write(&mount_tree_sem);
		mount_tree_remove(copy, TREE_REMOVE_SYNC);
		mount_tree_sem_release();
	};

	mount *copy = copy_of(MOUNT_CLONE_EXPIRY);
	ASSERT_FALSE(is_error_ptr(copy));
	EXPECT_EQ(copy->mnt.sb, a->sb);
	EXPECT_EQ(copy->ns, nullptr);
	ASSERT_EQ(list_count_nodes(&copy->children), 1u);
	mount *cb = list_first_entry(&copy->children, mount, child_link);
	EXPECT_EQ(cb->mnt.sb, b->sb);
	// Copies share the source's dentries; the parent in the hash key tells the two children apart.
	EXPECT_EQ(cb->mountpoint, real_mount(b)->mountpoint);
	EXPECT_EQ(mount_lookup_child(&copy->mnt, cb->mountpoint), cb);
	ASSERT_EQ(list_count_nodes(&cb->children), 1u);
	EXPECT_EQ(list_first_entry(&cb->children, mount, child_link)->mnt.sb, c->sb);
	EXPECT_EQ(list_count_nodes(&expiring), 2u) << "b's copy expires with it";
	drop(copy);
	// mount_tree_remove unlinks expire_link, which leaves b alone on the list.
	EXPECT_EQ(list_count_nodes(&expiring), 1u);

	real_mount(b)->propagation |= MOUNT_PROP_UNBINDABLE;
	copy = copy_of(0);
	ASSERT_FALSE(is_error_ptr(copy));
	EXPECT_TRUE(list_empty(&copy->children)) << "b skipped with c below it";
	drop(copy);
	copy = copy_of(MOUNT_CLONE_UNBINDABLE);
	ASSERT_FALSE(is_error_ptr(copy));
	EXPECT_EQ(list_count_nodes(&copy->children), 1u);
	EXPECT_TRUE(list_first_entry(&copy->children, mount, child_link)->propagation &
		    MOUNT_PROP_UNBINDABLE);
	drop(copy);
	b->flags |= MNT_F_LOCKED;
	// b is still unbindable, so the copy would have to leave it out, and a locked mount may not be
	// left out.
	EXPECT_EQ(ptr_error(copy_of(0)), -EPERM);
	b->flags &= ~MNT_F_LOCKED;
	// An unbindable top is refused outright, where an unbindable child was only skipped.
	real_mount(a)->propagation |= MOUNT_PROP_UNBINDABLE;
	EXPECT_EQ(ptr_error(copy_of(0)), -EINVAL);
	real_mount(a)->propagation = 0;
	task_work_run_pending();
	host_rcu_quiescent();
	EXPECT_EQ(umount("a", UMOUNT_DETACH), 0);
}

TEST_F(MountTrees, LockedPropertiesOfACopyStay)
{
	vfsmount *a, *b, *c;
	three_levels(&a, &b, &c);
	// Set before locking, since of these properties only those already on get their lock bits;
	// nosuid and noexec stay off and unlocked.
	b->flags |= MNT_F_READONLY | MNT_F_NODEV;
	mount_tree_lock_flags(real_mount(a));
	EXPECT_EQ(a->flags & MNT_F_LOCKED, 0u) << "the top may be unmounted";
	EXPECT_TRUE(b->flags & MNT_F_LOCKED);
	EXPECT_TRUE(c->flags & MNT_F_LOCKED);
	EXPECT_EQ(b->flags & (MNT_F_LOCK_RO | MNT_F_LOCK_NODEV | MNT_F_LOCK_ATIME),
		  MNT_F_LOCK_RO | MNT_F_LOCK_NODEV | MNT_F_LOCK_ATIME);
	EXPECT_EQ(b->flags & (MNT_F_LOCK_NOSUID | MNT_F_LOCK_NOEXEC), 0u);
	const u32 kept = MNT_F_READONLY | MNT_F_NODEV | (b->flags & MNT_F_ATIME_MASK);
	// Adding a restriction passes; dropping a locked one or changing the access time mode does
	// not.
	const struct {
		u32 new_flags;
		bool allowed;
	} cases[] = {
	    {kept, true},
	    {kept | MNT_F_NOSUID, true},
	    {kept & ~MNT_F_READONLY, false},
	    {kept & ~MNT_F_NODEV, false},
	    {(kept & ~MNT_F_ATIME_MASK) | MNT_F_NOATIME, false},
	};
	for (const auto &k : cases)
		EXPECT_EQ(mount_flags_change_allowed(real_mount(b), k.new_flags), k.allowed)
		    << std::hex << k.new_flags;
	EXPECT_EQ(umount("a/x"), -EINVAL) << "locked";
	// With the locks left on, the lazy removal would put stuck records in the places of b and c.
	c->flags &= ~MNT_F_LOCKED;
	b->flags &= ~MNT_F_LOCKED;
	EXPECT_EQ(umount("a", UMOUNT_DETACH), 0);
}

TEST_F(MountTrees, SetIdBitsCountOnlyInTheCallersNamespace)
{
	ASSERT_EQ(mkdir("a"), 0);
	vfsmount *a = mount_on("a");
	ASSERT_NE(a, nullptr);
	nsproxy own{};
	own.mnt_ns = &ns;
	task.nsproxy = &own;
	EXPECT_TRUE(mount_may_suid(a));
	a->flags |= MNT_F_NOSUID;
	EXPECT_FALSE(mount_may_suid(a));
	a->flags &= ~MNT_F_NOSUID;
	own.mnt_ns = &init_mnt_ns;
	EXPECT_FALSE(mount_may_suid(a)) << "another namespace's mount";
	own.mnt_ns = &ns;
	// A child of the initial user namespace, made to own the super block for one check.
	user_namespace below = {};
	below.parent = &init_user_ns;
	below.level = 1;
	user_namespace *saved = a->sb->user_ns;
	a->sb->user_ns = &below;
	EXPECT_FALSE(mount_may_suid(a)) << "the caller is above the super block's namespace";
	// below and own are locals, so the super block and the task must not keep pointing at them.
	a->sb->user_ns = saved;
	task.nsproxy = nullptr;
	EXPECT_EQ(umount("a"), 0);
}

TEST_F(MountTrees, PrivateClonesForStackedFileSystems)
{
	vfsmount *a, *b, *c;
	three_levels(&a, &b, &c);
	nsproxy own{};
	own.mnt_ns = &ns;
	task.nsproxy = &own;
	path in_a = {a, a->root};
	vfsmount *copy = clone_private_mount(&in_a);
	ASSERT_FALSE(is_error_ptr(copy));
	EXPECT_EQ(copy->sb, a->sb);
	EXPECT_EQ(real_mount(copy)->ns, MNT_NS_INTERNAL);
	EXPECT_TRUE(list_empty(&real_mount(copy)->children)) << "one mount, not the tree";
	// The clone hangs in no tree, so this put is all it takes to drop it.
	mntput(copy);

	b->flags |= MNT_F_LOCKED;
	EXPECT_EQ(ptr_error(clone_private_mount(&in_a)), -EINVAL) << "it would reveal below b";
	b->flags &= ~MNT_F_LOCKED;
	real_mount(a)->propagation |= MOUNT_PROP_UNBINDABLE;
	EXPECT_EQ(ptr_error(clone_private_mount(&in_a)), -EINVAL);
	real_mount(a)->propagation = 0;
	own.mnt_ns = &init_mnt_ns;
	EXPECT_EQ(ptr_error(clone_private_mount(&in_a)), -EINVAL) << "another namespace's mount";
	/* The root of an anonymous namespace may be cloned from outside it. */
	ns.anon = true;
	path root = {m, m->root};
	copy = clone_private_mount(&root);
	EXPECT_FALSE(is_error_ptr(copy));
	if (!is_error_ptr(copy))
		mntput(copy);
	ns.anon = false;
	// Back in the right namespace with no other obstacle, so the refusal below can only come from
	// the missing capabilities.
	own.mnt_ns = &ns;
	const cred *was = current_cred();
	capability_set e = was->cap_effective, pm = was->cap_permitted, i = was->cap_inheritable;
	hold(0, 0, 0);
	EXPECT_EQ(ptr_error(clone_private_mount(&in_a)), -EPERM);
	hold(e, pm, i);
	task.nsproxy = nullptr;
	EXPECT_EQ(umount("a", UMOUNT_DETACH), 0);
}

} // namespace
