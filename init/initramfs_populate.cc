/*
 * Filling the root file system at start-up: the last fs-level call
 * schedules an asynchronous call that unpacks the built-in archive, then
 * the initial RAM image the boot chain handed over, if any; thread 1 waits
 * for it (wait_for_initramfs) before it opens the console.
 */
#include <norva/async.h>
#include <norva/boot_options.h>
#include <norva/do_mounts.h>
#include <norva/file.h>
#include <norva/init.h>
#include <norva/memblock.h>
#include <norva/initrd.h>
#include <norva/panic.h>
#include <norva/preempt.h>
#include <norva/printk.h>
#include <norva/sched.h>
#include <norva/task_fs.h>
#include <norva/task_work.h>
#include <norva/umh.h>

#include "initramfs.h"

namespace
{

/* The kernel's initial file-system state for the calling thread; returns the one it had. */
task_fs_state *__init fs_state_switch(task_fs_state *fs)
{
	task_struct *t = current;
	preempt_disable();
	task_fs_state *old = t->fs;
	t->fs = t->fs_lookup = fs;
	preempt_enable();
	return old;
}

void __init rootfs_populate_async(void *, async_cookie_t)
{
	/*
	 * The kernel's own state stays at the empty root under rootfs; the
	 * root of the initial namespace as thread 1 sees it is init_fs_context.
	 */
	task_fs_state *saved =
	    fs_state_switch(init_fs_context ? init_fs_context : &init_task_fs_state);
	archive_fs = &archive_vfs_ops;
	if (const char *err = archive_unpack(builtin_archive, builtin_archive_size))
		panic("%s", err);
	if (initrd_start && initrd_end > initrd_start) {
		_printk(KERN_INFO "Trying to unpack rootfs image as initramfs...\n");
		const char *err = archive_unpack(reinterpret_cast<char *>(initrd_start),
						 initrd_end - initrd_start);
		if (err)
			_printk(KERN_EMERG "Initramfs unpacking failed: %s\n", err);
	}
	(void)fs_state_switch(saved);
	/*
	 * The image's pages go back to the page allocator unless "retain_initrd"
	 * keeps them; publishing a kept image as the firmware directory's
	 * "initrd" waits for raw-data files in the settings file system. The
	 * image is forgotten either way.
	 */
	if (initrd_start && initrd_end > initrd_start && !retain_initrd)
		(void)reserved_range_release(reinterpret_cast<void *>(initrd_start),
					     reinterpret_cast<void *>(initrd_end), -1, "initrd");
	initrd_start = initrd_end = 0;
	/* The files it wrote are closed before anything may execute them. */
	deferred_file_release_flush();
	task_work_run_pending();
}

} // namespace

extern "C" {

int __init rootfs_populate(void)
{
	initramfs_cookie =
	    async_start_on_node_in_domain(rootfs_populate_async, nullptr, -1, &initramfs_domain);
	initramfs_scheduled = true;
	usermodehelper_disable_depth_set(0);
	if (!initramfs_async)
		wait_for_initramfs();
	return 0;
}

} // extern "C"

rootfs_initcall(rootfs_populate);
