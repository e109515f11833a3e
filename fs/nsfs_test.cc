/*
 * Namespace files on the host: one file identity per namespace, the
 * queries, and the initial namespaces' counts, which no open or close
 * ever moves.
 */
#include "mounted_files_fixture.h"

#include <norva/file.h>
#include <norva/ioctl.h>
#include <norva/nsfs.h>
#include <norva/nsproxy.h>
#include <norva/task_work.h>

namespace
{

struct NamespaceFiles : MountedFilesWorld {
	static void SetUpTestSuite()
	{
		MountedFilesWorld::SetUpTestSuite();
		static bool mounted;
		if (!mounted)
			nsfs_init();
		mounted = true;
	}
	static void drop(file *f)
	{
		fput(f);
		task_work_run_pending();
		deferred_file_release_flush();
	}
	static long query(file *f, unsigned cmd, unsigned long arg = 0)
	{
		return reinterpret_cast<file_ioctl_fn>(f->ops->ioctl)(f, cmd, arg);
	}
};

TEST_F(NamespaceFiles, InitialNamespacesCountsNeverMove)
{
	/* The host-name and network kinds, in the "ns" directory's order. */
	for (unsigned kind : {1u, 0u}) {
		SCOPED_TRACE(kind);
		namespace_common *ns = ns_dir_kind_ops[kind]->get_of_task(&init_task);
		ASSERT_NE(ns, nullptr);
		unsigned count = refcount_read(&ns->ref_count);
		int active = atomic_read(&ns->active_refs);
		file *f = nsfs_open_namespace_file(ns);
		ASSERT_FALSE(is_error_ptr(f));
		EXPECT_TRUE(nsfs_file_test(f));
		EXPECT_EQ(nsfs_file_namespace(f), ns);
		EXPECT_EQ(f->f_inode->ino, ns->inode_number);
		EXPECT_EQ(query(f, NSFS_QUERY_KIND), long(ns->kind_flag));
		/* A second open while the first is held shares its inode. */
		file *g = nsfs_open_namespace_file(ns_dir_kind_ops[kind]->get_of_task(&init_task));
		ASSERT_FALSE(is_error_ptr(g));
		EXPECT_EQ(g->f_inode, f->f_inode);
		EXPECT_EQ(refcount_read(&ns->ref_count), count);
		EXPECT_EQ(atomic_read(&ns->active_refs), active);
		drop(g);
		drop(f);
		EXPECT_EQ(refcount_read(&ns->ref_count), count);
		EXPECT_EQ(atomic_read(&ns->active_refs), active);
	}
}

TEST_F(NamespaceFiles, KindBoundQueriesRefuseOtherKinds)
{
	file *f = nsfs_open_namespace_file(ns_dir_kind_ops[0]->get_of_task(&init_task));
	ASSERT_FALSE(is_error_ptr(f));
	u32 uid = 0;
	EXPECT_EQ(query(f, NSFS_QUERY_OWNER_UID, reinterpret_cast<unsigned long>(&uid)), -EINVAL);
	EXPECT_EQ(query(f, NSFS_OPEN_PARENT_NS), -EINVAL);
	EXPECT_EQ(query(f, NSFS_PID_TO_CALLER, 1), -EINVAL);
	EXPECT_EQ(query(f, 0x2000b7ee), -ENOIOCTLCMD);
	u64 id = 0;
	EXPECT_EQ(query(f, NSFS_QUERY_ID, reinterpret_cast<unsigned long>(&id)), 0);
	EXPECT_EQ(id, nsfs_file_namespace(f)->unique_id);
	drop(f);
}

} // namespace
