/*
 * make bench: nanoseconds per create (an open with O_CREAT), close and
 * unlink of one name on ramfs through the call bodies, beside the host's
 * own open, close and unlink of a name in a directory under /dev/shm, in
 * the same run. The 4 KB write of the cycle waits for the kernel's write
 * path; its column is left out until then. Goal: within 1.5 times the host.
 */
#include "../../lib/test_errno.h"

#include <cstdio>
#include <string>
#include <vector>

#include "../timing.h"
#include <chrono>
#include <asm/current.h>
#include <norva/cred.h>
#include <norva/dcache.h>
#include <norva/err.h>
#include <norva/file.h>
#include <norva/fs.h>
#include <norva/mount.h>
#include <norva/namei.h>
#include <norva/namei_ops.h>
#include <norva/open.h>
#include <norva/pathname.h>
#include <norva/radix-tree.h>
#include <norva/ramfs.h>
#include <norva/sched.h>
#include <norva/task_fs.h>
#include <norva/task_work.h>
#include <norva/timekeeping.h>
#include <norva/wait.h>

namespace
{

constexpr unsigned names = 2000;

} // namespace

/* The host's cycle (bench_names_host.cc, apart for its C-library headers). */
unsigned long host_cycle(const std::vector<std::string> &keys, int runs, double *create,
			 double *close_t, double *unlink_t);

namespace
{
constexpr int runs = 5;

} // namespace

int main()
{
	bit_waitqueues_init();
	timekeeping_init();
	radix_tree_boot_init();
	cred_boot_init();
	pathname_cache_init();
	dentry_cache_init();
	inode_cache_init();
	mount_cache_init();
	task_fs_cache_init();
	file_caches_init();
	static task_struct task{};
	task.real_cred = task.cred = get_cred(&init_cred);
	host_current_task = &task;
	vfsmount *m = vfs_mount_type(&ramfs_fs_type, 0, "bench", nullptr);
	if (is_error_ptr(m))
		return 1;
	task.fs = task.fs_lookup = task_fs_state_copy(&init_task_fs_state);
	path top = {m, m->root};
	task_fs_state_set_root(task.fs, &top);
	task_fs_state_set_pwd(task.fs, &top);

	std::vector<std::string> keys;
	std::vector<pathname *> paths;
	for (unsigned i = 0; i < names; i++) {
		keys.push_back("file-" + std::to_string(i) + ".dat");
		paths.push_back(pathname_from_kernel(keys.back().c_str()));
	}
	unsigned long failures = 0;
	double create = 0, close_t = 0, unlink_t = 0;
	std::vector<file *> files(names);
	for (int r = 0; r < runs; r++) {
		auto t0 = std::chrono::steady_clock::now();
		for (unsigned i = 0; i < names; i++) {
			files[i] = file_open_pathname(paths[i], OPEN_F_CREAT | 2, 0644);
			failures += is_error_ptr(files[i]);
		}
		auto t1 = std::chrono::steady_clock::now();
		for (unsigned i = 0; i < names; i++)
			if (!is_error_ptr(files[i]))
				fput(files[i]);
		task_work_run_pending(); /* the releases a return to user space would run */
		auto t2 = std::chrono::steady_clock::now();
		for (unsigned i = 0; i < names; i++)
			failures += unlink_at(WALK_AT_CWD, paths[i]) != 0;
		auto t3 = std::chrono::steady_clock::now();
		std::chrono::duration<double> c = t1 - t0, cl = t2 - t1, u = t3 - t2;
		if (r == 0 || c.count() < create)
			create = c.count();
		if (r == 0 || cl.count() < close_t)
			close_t = cl.count();
		if (r == 0 || u.count() < unlink_t)
			unlink_t = u.count();
	}

	double h_create = 0, h_close = 0, h_unlink = 0;
	failures += host_cycle(keys, runs, &h_create, &h_close, &h_unlink);
	if (failures) {
		printf("ramfs names: %lu operations failed\n", failures);
		return 1;
	}
	double per = 1e9 / names;
	printf("ramfs create  ours %7.1f ns   host /dev/shm %7.1f ns   ratio %.2f (goal <= 1.5)\n",
	       create * per, h_create * per, create / h_create);
	printf("ramfs close   ours %7.1f ns   host /dev/shm %7.1f ns   ratio %.2f (goal <= 1.5)\n",
	       close_t * per, h_close * per, close_t / h_close);
	printf("ramfs unlink  ours %7.1f ns   host /dev/shm %7.1f ns   ratio %.2f (goal <= 1.5)\n",
	       unlink_t * per, h_unlink * per, unlink_t / h_unlink);
	double ours = create + close_t + unlink_t, theirs = h_create + h_close + h_unlink;
	printf("ramfs cycle   ours %7.1f ns   host /dev/shm %7.1f ns   ratio %.2f (goal <= 1.5; "
	       "no 4 KB write yet)\n",
	       ours * per, theirs * per, ours / theirs);
	return 0;
}
