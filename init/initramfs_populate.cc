/*
 * Filling the root file system at start-up: the last fs-level call
 * schedules an asynchronous call that unpacks the built-in archive, then
 * the initial RAM image the boot chain handed over, if any; thread 1 waits
 * for it (wait_for_initramfs) before it opens the console.
 */
#include <norva/async.h>
#include <norva/boot_options.h>
#include <norva/init.h>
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
	task_fs_state *saved = fs_state_switch(&init_task_fs_state);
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
	 * Not yet: "retain_initrd" publishing the image as the firmware
	 * directory's "initrd" (the settings file system has no raw-data files),
	 * and giving the image's pages back; the image is forgotten either way.
	 */
	initrd_start = initrd_end = 0;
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
