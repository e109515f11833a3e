/* Mount records: ids, references, write access and mounts made from contexts. */
#include "../lib/test_errno.h"

#include "../kernel/cred_test_fixture.h"
#include "fake_fs.h"

#include <norva/fs_context.h>
#include <norva/mount.h>
#include <norva/task_work.h>

namespace
{

int mem_get_tree(fs_context *fc)
{
	return get_tree_nodev(fc, fake_fs_fill_root);
}

constexpr fs_context_callbacks mem_ops = {.free = nullptr,
					  .dup = nullptr,
					  .parse_option = nullptr,
					  .parse_monolithic = nullptr,
					  .get_tree = mem_get_tree,
					  .reconfigure = nullptr};

int mem_context_init(fs_context *fc)
{
	fc->ops = &mem_ops;
	return 0;
}

struct Mounts : Capability {
	fs_type type{.name = "memfs", .flags = 0, .context_init = mem_context_init};

	void SetUp() override
	{
		Capability::SetUp();
		static bool caches;
		fake_fs_caches_init();
		if (!caches) {
			mount_cache_init();
			caches = true;
		}
	}
	void TearDown() override
	{
		task_work_run_pending();
		host_rcu_quiescent();
		EXPECT_TRUE(hash_list_empty(&type.supers));
		Capability::TearDown();
	}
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
	task_work_run_pending();
	vfsmount *c = mount_one();
	ASSERT_NE(c, nullptr);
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
	real_mount(m)->ns = reinterpret_cast<mnt_namespace *>(&ns_stand_in);
	mntput(m);
	EXPECT_EQ(real_mount(m)->count, 0);
	EXPECT_FALSE(m->flags & MNT_F_DOOMED);
	task_work_run_pending();
	EXPECT_EQ(atomic_read(&sb->active), 1);
	/* Detached, the last put dooms it; it goes when the task heads back to user mode. */
	real_mount(m)->ns = nullptr;
	mntget(m);
	mntget(m);
	mntput(m);
	EXPECT_FALSE(m->flags & MNT_F_DOOMED);
	mntput(m);
	EXPECT_TRUE(m->flags & MNT_F_DOOMED);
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
	EXPECT_EQ(mount_make_readonly(real_mount(m)), -EBUSY);
	EXPECT_FALSE(__mnt_is_readonly(m));
	mnt_put_write_access(m);
	EXPECT_EQ(mount_make_readonly(real_mount(m)), 0);
	EXPECT_TRUE(__mnt_is_readonly(m));
	EXPECT_EQ(mnt_get_write_access(m), -EROFS);
	EXPECT_EQ(real_mount(m)->writers, 0);
	mntput(m);
	/* A read-only super block refuses writers on every mount. */
	vfsmount *ro = mount_one("ro");
	ASSERT_NE(ro, nullptr);
	EXPECT_TRUE(ro->sb->flags & SB_F_RDONLY);
	EXPECT_EQ(mnt_get_write_access(ro), -EROFS);
	mntput(ro);
}

TEST_F(Mounts, KernelMountsAreInternalAndGoAtOnce)
{
	vfsmount *m = kern_mount_type(&type);
	ASSERT_FALSE(is_error_ptr(m));
	EXPECT_TRUE(m->flags & MNT_F_INTERNAL);
	EXPECT_EQ(real_mount(m)->ns, MNT_NS_INTERNAL);
	EXPECT_STREQ(real_mount(m)->devname, "memfs");
	super_block *sb = m->sb;
	mntget(m);
	kern_unmount(m);
	EXPECT_FALSE(m->flags & MNT_F_DOOMED);
	mntput(m);
	/* Released without waiting for the task. */
	EXPECT_EQ(sb->mounts, nullptr);
	host_rcu_quiescent();
	EXPECT_TRUE(hash_list_empty(&type.supers));

	fs_context *fc = fs_context_new_for_mount(&type, 0);
	ASSERT_FALSE(is_error_ptr(fc));
	EXPECT_EQ(ptr_error(vfs_create_mount(fc)), -EINVAL);
	put_fs_context(fc);
	EXPECT_EQ(ptr_error(vfs_mount_type(nullptr, 0, nullptr, nullptr)), -EINVAL);
}

} // namespace
