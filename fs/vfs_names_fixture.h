/*
 * The fixture of the name-operation tests: a task whose root and working
 * directory are the root of a ramfs mount in a namespace of the test's
 * own, and the name calls by kernel string.
 */
#pragma once

#include "../kernel/cred_test_fixture.h"
#include "fake_fs.h"
#include "../lib/test_page_memory.h"

#include <norva/dcache.h>
#include <norva/dentry.h>
#include <norva/do_mounts.h>
#include <norva/fdtable.h>
#include <norva/file.h>
#include <norva/fs_attr.h>
#include <norva/libfs.h>
#include <norva/mnt_namespace.h>
#include <norva/mount.h>
#include <norva/mount_calls.h>
#include <norva/namei.h>
#include <norva/namei_ops.h>
#include <norva/nullfs.h>
#include <norva/pathname.h>
#include <norva/ramfs.h>
#include <norva/task_fs.h>
#include <norva/task_work.h>

#include "mount_internal.h"

#include <cstdlib>
#include <string>

/* The initial task's signal state: its limits (the host's signal names clash with its header). */
extern "C" signal_state init_signal_state;
void vfs_names_limits_init();

/* Pages of page memory the first Names set-up makes (256 of them kept reserved); a test
 * program needing more page cache sets it before its first test. */
inline unsigned long names_fixture_pages = 1024;

struct Names : Capability {
	mnt_namespace ns{};
	vfsmount *m = nullptr;
	task_fs_state *fs = nullptr;

	void SetUp() override
	{
		Capability::SetUp();
		static bool caches;
		fake_fs_caches_init();
		if (!caches) {
			mount_cache_init();
			task_fs_cache_init();
			pathname_cache_init();
			(void)register_filesystem(&ramfs_fs_type);
			vfs_names_limits_init();
			file_caches_init();
			fd_table_cache_init();
			/* Page memory for the page cache of ramfs files (link bodies live there).
			 */
			ASSERT_TRUE(test_page_memory_set_up(names_fixture_pages, 256));
			caches = true;
		}
		refcount_set(&ns.ns.ref_count, 1);
		init_waitqueue_head(&ns.poll);
		ns.user_ns = &init_user_ns;
		m = vfs_mount_type(&ramfs_fs_type, 0, "test-root", nullptr);
		ASSERT_FALSE(is_error_ptr(m));
		real_mount(m)->ns = &ns;
		ns.root = real_mount(m);
		fs = task_fs_state_copy(&init_task_fs_state);
		ASSERT_NE(fs, nullptr);
		task.fs = task.fs_lookup = fs;
		task.signal = &init_signal_state;
		task.files = fd_table_new();
		ASSERT_NE(task.files, nullptr);
		path top = {m, m->root};
		task_fs_state_set_root(fs, &top);
		task_fs_state_set_pwd(fs, &top);
	}
	void TearDown() override
	{
		task_files_exit(&task);
		task_work_run_pending();
		task_fs_exit(&task);
		real_mount(m)->ns = nullptr;
		mntput(m);
		task_work_run_pending();
		host_rcu_quiescent();
		Capability::TearDown();
	}

	template <typename Op>
	static int by_name(const char *text, Op op)
	{
		pathname *n = pathname_from_kernel(text);
		if (is_error_ptr(n))
			return ptr_error(n);
		int err = op(n);
		pathname_put(n);
		return err;
	}
	static int mkdir(const char *p, unsigned mode = 0755)
	{
		return by_name(p, [=](pathname *n) { return mkdir_at(WALK_AT_CWD, n, mode); });
	}
	static int mknod(const char *p, unsigned mode = MODE_REG | 0644, u32 dev = 0)
	{
		return by_name(p, [=](pathname *n) { return mknod_at(WALK_AT_CWD, n, mode, dev); });
	}
	static int rmdir(const char *p)
	{
		return by_name(p, [](pathname *n) { return rmdir_at(WALK_AT_CWD, n); });
	}
	static int unlink(const char *p)
	{
		return by_name(p, [](pathname *n) { return unlink_at(WALK_AT_CWD, n); });
	}
	static int symlink(const char *target, const char *p)
	{
		pathname *t = pathname_from_kernel(target);
		int err = by_name(p, [=](pathname *n) { return symlink_at(t, WALK_AT_CWD, n); });
		pathname_put(t);
		return err;
	}
	static int link(const char *from, const char *to)
	{
		return by_name(from, [=](pathname *o) {
			return by_name(to, [=](pathname *n) {
				return link_at(WALK_AT_CWD, o, WALK_AT_CWD, n, 0);
			});
		});
	}
	static int rename(const char *from, const char *to, unsigned flags = 0)
	{
		return by_name(from, [=](pathname *o) {
			return by_name(to, [=](pathname *n) {
				return rename_at(WALK_AT_CWD, o, WALK_AT_CWD, n, flags);
			});
		});
	}
	/* The inode a path names, referenced in *out, or the walk's error. */
	static int lookup(const char *p, path *out, unsigned flags = 0)
	{
		return kern_path(p, flags, out);
	}
	/* The boot code's unmount by name: each call looks the path up afresh. */
	static int umount(const char *p, unsigned flags = 0) { return boot_umount(p, flags); }
	static inode *inode_at(const char *p)
	{
		path got;
		if (kern_path(p, 0, &got))
			return nullptr;
		inode *i = d_inode(got.dentry);
		path_put(&got);
		return i; /* pinned by the tree */
	}
};
