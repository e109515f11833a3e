/*
 * make bench: nanoseconds per create (an open with O_CREAT), 4 KB write,
 * close and unlink of one name on ramfs through the call bodies, beside
 * the host's own open, write, close and unlink of a name in a directory
 * under /dev/shm, in the same run, less the host's cost of entering its
 * kernel for each (ours are calls in this process); then a getdents64 listing of a
 * directory of 1000 entries through the kernel's VFS beside the host's
 * getdents64 of the same directory under /dev/shm. Goal: within 1.5 times
 * the host.
 */
#include "../../lib/test_errno.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "../timing.h"
#include "bench_names.h"
#include <chrono>
#include <asm/current.h>
#include <asm/host_user_memory.h>
#include <asm/linear_map.h>
#include <norva/byteorder.h>
#include <norva/cred.h>
#include <norva/dcache.h>
#include <norva/err.h>
#include <norva/file.h>
#include <norva/fs.h>
#include <norva/memblock.h>
#include <norva/mm.h>
#include <norva/mount.h>
#include <norva/namei.h>
#include <norva/namei_ops.h>
#include <norva/open.h>
#include <norva/pathname.h>
#include <norva/radix-tree.h>
#include <norva/readdir.h>
#include <norva/fdtable.h>
#include <norva/ramfs.h>
#include <norva/sched.h>
#include <norva/signal.h>
#include <norva/task_fs.h>
#include <norva/task_work.h>
#include <norva/timekeeping.h>
#include <norva/wait.h>

namespace
{

constexpr unsigned names = 2000;

constexpr int runs = 5;
constexpr unsigned listed = 1000;
constexpr int listing_runs = 50;
/* Room for every file's page with the allocator's own records: 32 MB. */
constexpr unsigned long ram_pages = 8192;

/* One phase of names calls each; the host's less its kernel entry per call. */
void print_row(const char *what, double ours, double host, unsigned calls, double entry)
{
	double per = 1e9 / names;
	double work = host - calls * entry;
	double ratio = ours / work;
	printf("ramfs %-7s ours %7.1f ns   host /dev/shm %7.1f ns less its entry %5.1f ns   "
	       "ratio %.2f (goal <= 1.5: %s)\n",
	       what, ours * per, work * per, entry * 1e9, ratio, ratio <= 1.5 ? "met" : "NOT MET");
}

/* Host memory as the console's physical memory from 0, with the page allocator running. */
bool page_memory_set_up()
{
	void *ram = aligned_alloc(PAGE_SIZE, ram_pages * PAGE_SIZE);
	if (!ram)
		return false;
	host_linear_offset = reinterpret_cast<uintptr_t>(ram);
	if (memblock_add(0, ram_pages * PAGE_SIZE))
		return false;
	memory_set_up(ram_pages);
	memory_core_set_up();
	return true;
}

/* Best seconds of one listing of a directory of `listed` entries by getdents64_call. */
double kernel_listing(unsigned long *failures)
{
	pathname *list = pathname_from_kernel("list");
	int made = mkdir_at(WALK_AT_CWD, list, 0755);
	pathname_put(list);
	if (made)
		return (*failures)++, 0;
	for (unsigned i = 0; i < listed; i++) {
		std::string name = "list/entry-" + std::to_string(i);
		pathname *p = pathname_from_kernel(name.c_str());
		file *f = file_open_pathname(p, OPEN_F_CREAT | 2, 0644);
		pathname_put(p);
		if (is_error_ptr(f)) {
			(*failures)++;
			continue;
		}
		fput(f);
	}
	task_work_run_pending();
	pathname *p = pathname_from_kernel("list");
	file *dir = file_open_pathname(p, 0, 0);
	pathname_put(p);
	if (is_error_ptr(dir))
		return (*failures)++, 0;
	int fd = get_unused_fd_flags(0);
	if (fd < 0)
		return (*failures)++, 0;
	fd_install(u32(fd), dir);
	/* The records go to user memory, as a program's would. */
	char *buf = host_user_space_enter();
	constexpr size_t buf_size = 32768;
	double best = 0;
	for (int r = 0; r < listing_runs; r++) {
		dir->pos = 0;
		unsigned seen = 0;
		auto t0 = std::chrono::steady_clock::now();
		for (long n; (n = getdents64_call(u32(fd), buf, buf_size)) > 0;)
			for (long at = 0; at < n; at += get_unaligned_be16(buf + at + 16))
				seen++;
		double t =
		    std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
		*failures += seen != listed + 2;
		if (r == 0 || t < best)
			best = t;
	}
	host_user_space_leave();
	return best;
}

} // namespace

int main()
{
	if (!page_memory_set_up())
		return 1;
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
	/* The writes check the file-size limit: a booted kernel's initial one. */
	init_signal_state.rlim[RLIMIT_FSIZE] = initial_resource_limits[RLIMIT_FSIZE];
	init_signal_state.rlim[RLIMIT_NOFILE] = initial_resource_limits[RLIMIT_NOFILE];
	task.signal = &init_signal_state;
	host_current_task = &task;
	vfsmount *m = vfs_mount_type(&ramfs_fs_type, 0, "bench", nullptr);
	if (is_error_ptr(m))
		return 1;
	fd_table_cache_init();
	task.files = fd_table_new();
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
	name_cycle_times ours;
	std::vector<file *> files(names);
	std::vector<char> data(name_cycle_write, 'd');
	using clock = std::chrono::steady_clock;
	auto seconds = [](clock::time_point from, clock::time_point to) {
		return std::chrono::duration<double>(to - from).count();
	};
	for (int r = 0; r < runs; r++) {
		auto t0 = clock::now();
		for (unsigned i = 0; i < names; i++) {
			files[i] = file_open_pathname(paths[i], OPEN_F_CREAT | 2, 0644);
			failures += is_error_ptr(files[i]);
		}
		auto t1 = clock::now();
		for (unsigned i = 0; i < names; i++) {
			if (is_error_ptr(files[i]))
				continue;
			s64 pos = 0;
			failures += kernel_write(files[i], data.data(), data.size(), &pos) !=
				    ssize_t(data.size());
		}
		auto t2 = clock::now();
		for (unsigned i = 0; i < names; i++)
			if (!is_error_ptr(files[i]))
				fput(files[i]);
		task_work_run_pending(); /* the releases a return to user space would run */
		auto t3 = clock::now();
		for (unsigned i = 0; i < names; i++)
			failures += unlink_at(WALK_AT_CWD, paths[i]) != 0;
		auto t4 = clock::now();
		ours.keep_best(
		    r, {seconds(t0, t1), seconds(t1, t2), seconds(t2, t3), seconds(t3, t4)});
	}

	name_cycle_times host;
	failures += host_cycle(keys, runs, &host);
	if (failures) {
		printf("ramfs names: %lu operations failed\n", failures);
		return 1;
	}
	/* The host's figures are of system calls, ours of calls in this process. */
	double entry = host_null_call(runs);
	print_row("create", ours.create, host.create, names, entry);
	print_row("write", ours.write, host.write, names, entry);
	print_row("close", ours.close, host.close, names, entry);
	print_row("unlink", ours.unlink, host.unlink, names, entry);
	print_row("cycle", ours.total(), host.total(), 4 * names, entry);

	double kernel_list = kernel_listing(&failures);
	double host_list = host_listing(listed, listing_runs, &failures);
	if (failures) {
		printf("directory listing: %lu operations failed\n", failures);
		return 1;
	}
	double ratio = kernel_list / host_list;
	printf("getdents64 of %u entries: ours %.1f us, host /dev/shm %.1f us, ratio %.2f "
	       "(goal <= 1.5: %s)\n",
	       listed, kernel_list * 1e6, host_list * 1e6, ratio, ratio <= 1.5 ? "met" : "NOT MET");
	return 0;
}
