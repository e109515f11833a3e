/* Mount records: ids, references, write access and mounts made from contexts. */
#include "../lib/test_errno.h"

#include "../kernel/cred_test_fixture.h"
#include "fake_fs.h"

#include <norva/fs_context.h>
#include <norva/fs_parser.h>
#include <norva/fs_pin.h>
#include <norva/mnt_namespace.h>
#include <norva/mount.h>
#include <norva/sched.h>
#include <norva/mount_calls.h>
#include <norva/mnt_idmapping.h>

#include "mount_internal.h"
#include <norva/task_fs.h>
#include <norva/task_work.h>

namespace
{

// Each test gets its own file system type, so its list of super blocks starts empty. TearDown
// expects it empty again, which makes a leaked mount reference fail the test that leaked it.
struct Mounts : Capability {
	fs_type type{.name = "memfs", .flags = 0, .context_init = fake_fs_context_init};

	void SetUp() override
	{
		Capability::SetUp();
		// The caches belong to the whole program, so they are made once, while SetUp runs for each
		// test.
		static bool caches;
		fake_fs_caches_init();
		if (!caches) {
			mount_cache_init();
			task_fs_cache_init();
			caches = true;
		}
	}
	void TearDown() override
	{
		// The order matters: the task work carries out releases queued by mntput, and the
		// quiescent state lets what they deferred finish before the list is checked.
		task_work_run_pending();
		host_rcu_quiescent();
		EXPECT_TRUE(hash_list_empty(&type.supers));
		Capability::TearDown();
	}
	// Returns a mount with one reference, which the test must put, or null after recording a
	// failure.
	vfsmount *mount_one(const char *options = nullptr)
	{
		char text[64] = "";
		if (options)
			snprintf(text, sizeof(text), "%s", options);
		vfsmount *m = vfs_mount_type(&type, 0, "mem0", options ? text : nullptr);
		EXPECT_FALSE(is_error_ptr(m));
		return is_error_ptr(m) ? nullptr : m;
	}
};

/* First in this program: the first mount's ids. */
TEST_F(Mounts, IdsAreLowestFreeAndUniqueIdsNeverReused)
{
	vfsmount *a = mount_one();
	ASSERT_NE(a, nullptr);
	EXPECT_EQ(real_mount(a)->id, 0);
	EXPECT_EQ(real_mount(a)->unique_id, 0x80000001ull);
	vfsmount *b = mount_one();
	ASSERT_NE(b, nullptr);
	EXPECT_EQ(real_mount(b)->id, 1);
	EXPECT_EQ(real_mount(b)->unique_id, 0x80000002ull);
	EXPECT_STREQ(real_mount(a)->devname, "mem0");
	mntput(a);
	// mntput only queues the release; the id becomes free when the task work runs.
	task_work_run_pending();
	vfsmount *c = mount_one();
	ASSERT_NE(c, nullptr);
	// Id 1 is still held by b, so the lowest free id is 0 again, while the unique id moves on to
	// the next value.
	EXPECT_EQ(real_mount(c)->id, 0);
	EXPECT_EQ(real_mount(c)->unique_id, 0x80000003ull);
	mntput(b);
	mntput(c);
}

TEST_F(Mounts, ReleaseWaitsForTheTaskAndNeverInANamespace)
{
	vfsmount *m = mount_one();
	ASSERT_NE(m, nullptr);
	super_block *sb = m->sb;
	EXPECT_EQ(atomic_read(&sb->active), 1);
	EXPECT_EQ(sb->mounts, real_mount(m));
	/* In a namespace, the last reference only counts down. */
	int ns_stand_in;
	// Only the address serves here: it is neither null nor MNT_NS_INTERNAL, so the mount counts as
	// attached.
	real_mount(m)->ns = reinterpret_cast<mnt_namespace *>(&ns_stand_in);
	mntput(m);
	EXPECT_EQ(real_mount(m)->count, 0);
	EXPECT_FALSE(m->flags & MNT_F_DOOMED);
	task_work_run_pending();
	EXPECT_EQ(atomic_read(&sb->active), 1);
	/* Detached, the last put dooms it; it goes when the task heads back to user mode. */
	real_mount(m)->ns = nullptr;
	// Two gets raise the count from 0 to 2, so the first put below leaves one reference and the
	// second is the last.
	mntget(m);
	mntget(m);
	mntput(m);
	EXPECT_FALSE(m->flags & MNT_F_DOOMED);
	mntput(m);
	EXPECT_TRUE(m->flags & MNT_F_DOOMED);
	// The doomed mount has already left its super block's list, but its active reference stays
	// until the task work runs.
	EXPECT_EQ(sb->mounts, nullptr);
	EXPECT_EQ(atomic_read(&sb->active), 1);
	task_work_run_pending();
	host_rcu_quiescent();
	EXPECT_TRUE(hash_list_empty(&type.supers));
}

TEST_F(Mounts, ReadOnlySwitchWaitsForWriters)
{
	vfsmount *m = mount_one();
	ASSERT_NE(m, nullptr);
	ASSERT_EQ(mnt_get_write_access(m), 0);
	// The open writer makes the switch fail, and the failed attempt must leave the mount writable.
	EXPECT_EQ(mount_make_readonly(real_mount(m)), -EBUSY);
	EXPECT_FALSE(__mnt_is_readonly(m));
	mnt_put_write_access(m);
	EXPECT_EQ(mount_make_readonly(real_mount(m)), 0);
	EXPECT_TRUE(__mnt_is_readonly(m));
	EXPECT_EQ(mnt_get_write_access(m), -EROFS);
	// The refused request must not leave its writer count behind, or a later switch would find the
	// mount busy.
	EXPECT_EQ(real_mount(m)->writers, 0);
	mntput(m);
	/* A read-only super block refuses writers on every mount. */
	vfsmount *ro = mount_one("ro");
	ASSERT_NE(ro, nullptr);
	EXPECT_TRUE(ro->sb->flags & SB_F_RDONLY);
	EXPECT_EQ(mnt_get_write_access(ro), -EROFS);
	mntput(ro);
}

/* A pin whose kill notes that it ran before the switch. */
int pin_kills;
// The pin is a local of the test, so it has to be off the super block's list before the test
// returns.
void count_and_remove(fs_pin *pin)
{
	pin_kills++;
	pin_remove(pin);
}

// An error other than -EBUSY, so the test can tell the file system's refusal from the checks made
// before it.
int failing_reconfigure(fs_context *)
{
	return -EIO;
}

TEST_F(Mounts, SuperBlockReadOnlySwitch) NO_THREAD_SAFETY_ANALYSIS
{
	vfsmount *m = mount_one();
	ASSERT_NE(m, nullptr);
	super_block *sb = m->sb;
	// Starts with no flag changes; the "ro" option parsed next asks for the switch. The same
	// context then serves for each read-only attempt.
	fs_context *fc = fs_context_new_for_reconfigure(m->root, 0, 0);
	ASSERT_FALSE(is_error_ptr(fc));
	ASSERT_EQ(vfs_parse_fs_string(fc, "ro", nullptr), 0);
	// Held around the super_reconfigure calls, as unmount_checked does for the caller's root.
	down_write(&sb->umount);

	/* Each of these holds the switch off and leaves the super block writable. */
	ASSERT_EQ(mnt_get_write_access(m), 0);
	// Each obstacle is undone before the next is set up, so each -EBUSY has a single cause: a
	// writer, then a pending removal, then a frozen super block.
	EXPECT_EQ(super_reconfigure(fc), -EBUSY);
	mnt_put_write_access(m);
	atomic_inc(&sb->pending_removal);
	EXPECT_EQ(super_reconfigure(fc), -EBUSY);
	atomic_dec(&sb->pending_removal);
	sb->freeze.frozen = SB_FROZEN;
	EXPECT_EQ(super_reconfigure(fc), -EBUSY);
	sb->freeze.frozen = SB_UNFROZEN;
	const fs_context_callbacks *ops = fc->ops;
	static constexpr fs_context_callbacks failing = {.free = nullptr,
							 .dup = nullptr,
							 .parse_option = nullptr,
							 .parse_monolithic = nullptr,
							 .get_tree = nullptr,
							 .reconfigure = failing_reconfigure};
	fc->ops = &failing;
	// Here the refusal comes from the callback, after the switch has begun. ro_transition must be
	// back at 0 and writers admitted again, as the next lines check.
	EXPECT_EQ(super_reconfigure(fc), -EIO);
	EXPECT_FALSE(sb->flags & SB_F_RDONLY);
	EXPECT_EQ(sb->ro_transition, 0u);
	EXPECT_EQ(mnt_get_write_access(m), 0);
	mnt_put_write_access(m);

	/* Forced: the file system's refusal is only reported. */
	fc->sb_flags |= SB_F_FORCE;
	EXPECT_EQ(super_reconfigure(fc), 0);
	EXPECT_TRUE(sb->flags & SB_F_RDONLY);
	EXPECT_EQ(sb->ro_transition, 0u);
	// The context gets its own callbacks back for the later switch and for its release, and loses
	// the force flag so that the next success is a real one.
	fc->ops = ops;
	fc->sb_flags &= ~SB_F_FORCE;

	/* Back to read-write, then read-only again with a pin killed first. */
	fs_context *rw = fs_context_new_for_reconfigure(m->root, 0, 0);
	ASSERT_FALSE(is_error_ptr(rw));
	ASSERT_EQ(vfs_parse_fs_string(rw, "rw", nullptr), 0);
	EXPECT_EQ(super_reconfigure(rw), 0);
	EXPECT_FALSE(sb->flags & SB_F_RDONLY);
	fs_pin pin;
	init_fs_pin(&pin, count_and_remove);
	// Attached to the super block alone, with no mount given.
	pin_insert(&pin, nullptr, &sb->pins);
	pin_kills = 0;
	EXPECT_EQ(super_reconfigure(fc), 0);
	EXPECT_EQ(pin_kills, 1);
	EXPECT_TRUE(sb->flags & SB_F_RDONLY);
	EXPECT_EQ(mnt_get_write_access(m), -EROFS);
	up_write(&sb->umount);
	put_fs_context(rw);
	put_fs_context(fc);
	mntput(m);
}

TEST_F(Mounts, KernelMountsAreInternalAndGoAtOnce)
{
	vfsmount *m = kern_mount_type(&type);
	ASSERT_FALSE(is_error_ptr(m));
	EXPECT_TRUE(m->flags & MNT_F_INTERNAL);
	EXPECT_EQ(real_mount(m)->ns, MNT_NS_INTERNAL);
	EXPECT_STREQ(real_mount(m)->devname, "memfs");
	super_block *sb = m->sb;
	// The extra reference keeps m alive past kern_unmount, so its flags can still be read and the
	// last put happens in plain sight.
	mntget(m);
	kern_unmount(m);
	EXPECT_FALSE(m->flags & MNT_F_DOOMED);
	mntput(m);
	/* Released without waiting for the task. */
	EXPECT_EQ(sb->mounts, nullptr);
	host_rcu_quiescent();
	EXPECT_TRUE(hash_list_empty(&type.supers));

	// No tree was obtained for this context, so there is no root to make a mount from.
	fs_context *fc = fs_context_new_for_mount(&type, 0);
	ASSERT_FALSE(is_error_ptr(fc));
	EXPECT_EQ(ptr_error(vfs_create_mount(fc)), -EINVAL);
	put_fs_context(fc);
	EXPECT_EQ(ptr_error(vfs_mount_type(nullptr, 0, nullptr, nullptr)), -EINVAL);
}

TEST_F(Mounts, KernelThreadsReleaseOneTickLater)
{
	vfsmount *m = mount_one();
	ASSERT_NE(m, nullptr);
	super_block *sb = m->sb;
	// Set just around the put, because the flag at that moment decides how the release is
	// deferred.
	task.flags |= TASK_FLAG_KERNEL_THREAD;
	mntput(m);
	task.flags &= ~TASK_FLAG_KERNEL_THREAD;
	EXPECT_TRUE(m->flags & MNT_F_DOOMED);
	task_work_run_pending();
	// The active reference is still held, so the release was not queued as task work; the flush
	// then runs it without waiting for the tick.
	EXPECT_EQ(atomic_read(&sb->active), 1) << "no task work for a kernel thread";
	mount_delayed_release_flush();
	host_rcu_quiescent();
	EXPECT_TRUE(hash_list_empty(&type.supers));
}

TEST_F(Mounts, ReleaseDropsTheIdMapping)
{
	id_map users = {};
	// Maps ids 0 to 99 to 500 to 599; the same map serves for users and groups.
	users.extent[0] = {.first = 0, .lower_first = 500, .count = 100};
	users.nr_extents = 1;
	mnt_idmap *idmap = mnt_idmap_alloc_maps(&users, &users);
	ASSERT_FALSE(is_error_ptr(idmap));
	vfsmount *m = mount_one();
	ASSERT_NE(m, nullptr);
	m->idmap = idmap; /* takes the allocation's reference */
	vfsmount *copy = mount_clone(m, m->root, MOUNT_CLONE_PRIVATE);
	ASSERT_FALSE(is_error_ptr(copy));
	EXPECT_EQ(copy->idmap, idmap);
	// One reference belongs to m and one to the copy, which mount_clone took for itself. The
	// copy's release must give back just that one.
	EXPECT_EQ(idmap->count, 2);
	mntput(copy);
	task_work_run_pending();
	host_rcu_quiescent();
	EXPECT_EQ(idmap->count, 1);
	mntput(m);
}

TEST_F(Mounts, TaskRootAndDirectoryAcrossForkAndExit)
{
	vfsmount *a = mount_one();
	vfsmount *b = mount_one();
	ASSERT_TRUE(a && b);
	task_fs_state *fs = task_fs_state_copy(&init_task_fs_state);
	ASSERT_NE(fs, nullptr);
	task.fs = task.fs_lookup = fs;
	path at_a = {a, a->root}, at_b = {b, b->root};
	task_fs_state_set_root(fs, &at_a);
	task_fs_state_set_pwd(fs, &at_a);
	// The test's own reference, the root and the working directory make 3.
	EXPECT_EQ(real_mount(a)->count, 3);
	/* A changed root leaves the working directory where it was, outside it. */
	task_fs_state_set_root(fs, &at_b);
	EXPECT_TRUE(path_equal(&fs->root, &at_b));
	EXPECT_TRUE(path_equal(&fs->pwd, &at_a));
	// Moving the root to b takes one reference from a and gives one to b, so both stand at 2.
	EXPECT_EQ(real_mount(a)->count, 2);
	EXPECT_EQ(real_mount(b)->count, 2);
	// An even count means that no write to the record is in progress.
	EXPECT_EQ(fs->seq % 2, 0u);
	EXPECT_EQ(current_umask(), 0022u);

	/* A copy holds its own references until the child exits; a share holds the record. */
	task_struct copied{}, shared{};
	// The copy adds a reference to each mount, taking both from 2 to 3. The share adds none and
	// only raises the record's users to 2.
	ASSERT_EQ(task_fs_fork(&copied, &task, false), 0);
	ASSERT_EQ(task_fs_fork(&shared, &task, true), 0);
	EXPECT_NE(copied.fs, fs);
	EXPECT_EQ(shared.fs, fs);
	EXPECT_EQ(fs->users, 2);
	EXPECT_EQ(real_mount(a)->count, 3);
	EXPECT_EQ(real_mount(b)->count, 3);
	path got;
	// The path comes back with references of its own, hence the path_put.
	task_fs_get_pwd(copied.fs, &got);
	EXPECT_TRUE(path_equal(&got, &at_a));
	path_put(&got);
	task_fs_exit(&copied);
	EXPECT_EQ(copied.fs, nullptr);
	EXPECT_EQ(real_mount(a)->count, 2);
	task_fs_exit(&shared);
	EXPECT_EQ(fs->users, 1);
	EXPECT_EQ(real_mount(b)->count, 2);
	// The record's last user goes, and with it its references to both mounts, leaving the test's
	// own.
	task_fs_exit(&task);
	EXPECT_EQ(real_mount(a)->count, 1);
	EXPECT_EQ(real_mount(b)->count, 1);
	mntput(a);
	mntput(b);
}

TEST_F(Mounts, FirstProcessUnsharingEmptiesTheInitialRecord)
{
	vfsmount *a = mount_one();
	ASSERT_NE(a, nullptr);
	path at_a = {a, a->root};
	task_fs_state_set_root(&init_task_fs_state, &at_a);
	task_fs_state_set_pwd(&init_task_fs_state, &at_a);
	// Counts the task as a user of the initial record, which it shares until the new one is
	// installed.
	init_task_fs_state.users++;
	task.fs = task.fs_lookup = &init_task_fs_state;
	task.pid = 1;
	task_fs_state *own = task_fs_state_copy(&init_task_fs_state);
	ASSERT_NE(own, nullptr);
	// Null means there is no old record for the caller to free. Installing clears the initial
	// record's root and working directory instead, so that it no longer pins the mount.
	EXPECT_EQ(task_fs_state_install(own), nullptr);
	EXPECT_EQ(task.fs, own);
	EXPECT_EQ(init_task_fs_state.root.mnt, nullptr);
	EXPECT_EQ(init_task_fs_state.pwd.dentry, nullptr);
	EXPECT_TRUE(path_equal(&own->pwd, &at_a));
	task_fs_exit(&task);
	// The initial record and the copy each held two references to a; a count of 1 shows that all
	// four were dropped.
	EXPECT_EQ(real_mount(a)->count, 1);
	mntput(a);
}

TEST_F(Mounts, AttachedMountIsFoundAtItsMountPoint)
{
	vfsmount *a = mount_one();
	vfsmount *b = mount_one();
	ASSERT_TRUE(a && b);
	hashed_name q = table_fs_name(a->root, "sub");
	dentry *sub = d_alloc(a->root, &q);
	ASSERT_NE(sub, nullptr);
	d_add(sub, table_fs_inode(a->sb, 2, MODE_DIR | 0755));
	path at_sub = {a, sub}, at_root = {a, a->root};
	EXPECT_EQ(lookup_mnt(&at_sub), nullptr);
	EXPECT_FALSE(path_is_mountpoint(&at_sub));

	mount_point_record *mp = mount_point_get(sub);
	ASSERT_FALSE(is_error_ptr(mp));
	// Asking again finds the same record and leaves nothing extra to undo: the single detach below
	// is enough to clear DF_MOUNTED.
	EXPECT_EQ(mount_point_get(sub), mp);
	EXPECT_TRUE(sub->d_flags & DF_MOUNTED);
	mount_attach(real_mount(b), real_mount(a), mp);
	EXPECT_TRUE(path_is_mountpoint(&at_sub));
	EXPECT_FALSE(path_is_mountpoint(&at_root));
	vfsmount *found = lookup_mnt(&at_sub);
	EXPECT_EQ(found, b);
	// One reference is the test's and one came with the lookup, so attaching took none.
	EXPECT_EQ(real_mount(b)->count, 2);
	mntput(found);
	EXPECT_EQ(real_mount(b)->parent, real_mount(a));
	// The overmount is the child on the parent's own root; b sits on a directory below it.
	EXPECT_EQ(real_mount(a)->overmount, nullptr);
	EXPECT_EQ(lookup_mnt(&at_root), nullptr);

	/* Detached, the mount point goes with its last user. */
	mount_detach(real_mount(b));
	EXPECT_EQ(lookup_mnt(&at_sub), nullptr);
	// A detached mount is its own parent, with its own root as mount point.
	EXPECT_EQ(real_mount(b)->parent, real_mount(b));
	EXPECT_FALSE(sub->d_flags & DF_MOUNTED);
	EXPECT_EQ(real_mount(b)->mountpoint, b->root);
	dput(sub);
	mntput(a);
	mntput(b);
}

TEST_F(Mounts, CountCheckKeepsToTheLimit)
{
	vfsmount *a = mount_one();
	vfsmount *b = mount_one();
	ASSERT_TRUE(a && b);
	mnt_namespace ns{};
	refcount_set(&ns.ns.ref_count, 1);
	ns.ns.unique_id = 9;
	ns.user_ns = &init_user_ns;
	// The count is set by hand, and the mounts are not attached to this namespace. One place is
	// left: 99999 + 1 just reaches the limit of 100000.
	ns.nr_mounts = 99999;
	ns.passive = 1;
	ASSERT_EQ(sysctl_mount_max, 100000u);
	EXPECT_EQ(mount_count_check(&ns, real_mount(a)), 0);
	EXPECT_EQ(ns.pending_mounts, 1u);
	/* The pending reservation took the last place. */
	EXPECT_EQ(mount_count_check(&ns, real_mount(b)), -ENOSPC);
	ns.pending_mounts = 0;
	/* A tree of two does not fit in one place. */
	mount_point_record *mp = mount_point_get(a->root);
	ASSERT_FALSE(is_error_ptr(mp));
	mount_attach(real_mount(b), real_mount(a), mp);
	EXPECT_EQ(real_mount(a)->overmount, real_mount(b));
	// 99999 + 2 is 100001. The refusal reserves nothing, so pending_mounts stays 0.
	EXPECT_EQ(mount_count_check(&ns, real_mount(a)), -ENOSPC);
	EXPECT_EQ(ns.pending_mounts, 0u);
	ns.nr_mounts = 99998;
	// 99998 + 2 is exactly 100000, which still fits, and both places are reserved together.
	EXPECT_EQ(mount_count_check(&ns, real_mount(a)), 0);
	EXPECT_EQ(ns.pending_mounts, 2u);
	ns.nr_mounts = 100000;
	ns.pending_mounts = 0;
	EXPECT_EQ(mount_count_check(&ns, real_mount(b)), -ENOSPC);
	mount_detach(real_mount(b));
	EXPECT_EQ(real_mount(a)->overmount, nullptr);
	mntput(a);
	mntput(b);
}

} // namespace
