/*
 * The initial mount namespace: an immutable empty nullfs root with the
 * writable boot file system "rootfs" mounted on it, a private read-only
 * nullfs instance whose root is the kernel threads' root and working
 * directory, a null-file stand-in cloned from it, and the failfs root.
 * Every failure here stops the system.
 */
#include <norva/boot_options.h>
#include <norva/dcache.h>
#include <norva/err.h>
#include <norva/errno.h>
#include <norva/fs.h>
#include <norva/kernfs.h>
#include <norva/kobject.h>
#include <norva/mnt_namespace.h>
#include <norva/mount.h>
#include <norva/mount_calls.h>
#include <norva/nullfs.h>
#include <norva/panic.h>
#include <norva/printk.h>
#include <norva/ramfs.h>
#include <norva/sysfs.h>
#include <norva/task_fs.h>

#include "mount_internal.h"

namespace
{

vfsmount *mount_or_panic(fs_type *type, const char *source, void *data, const char *message)
{
	vfsmount *m = vfs_mount_type(type, 0, source, data);
	if (is_error_ptr(m))
		panic("%s", message);
	return m;
}

/* The nullfs root becomes the namespace's root and rootfs is attached on it. */
void namespace_root_set(vfsmount *null_root, vfsmount *rootfs)
{
	mount *top = real_mount(null_root), *rm = real_mount(rootfs);
	down_write(&mount_tree_sem);
	mount_point_record *mp = mount_point_get(null_root->root);
	if (is_error_ptr(mp))
		panic("VFS: Failed to mount rootfs on nullfs");
	mount_ns_add(&init_mnt_ns, top);
	mount_ns_add(&init_mnt_ns, rm);
	init_mnt_ns.root = top;
	mount_attach(rm, top, mp);
	init_mnt_ns.nr_mounts += 2;
	mount_ns_event(&init_mnt_ns);
	up_write(&mount_tree_sem);
	_printk(KERN_INFO "VFS: Finished mounting rootfs on nullfs\n");
}

void private_nullfs_init(void)
{
	vfsmount *m = kern_mount_type(&nullfs_fs_type);
	if (is_error_ptr(m))
		panic("VFS: Failed to create private nullfs instance");
	spin_lock(&m->root->refs.lock);
	m->root->d_flags |= DF_CANNOT_MOUNT;
	spin_unlock(&m->root->refs.lock);
	m->flags |= MNT_F_READONLY;
	nullfs_private_mount = m;

	dentry *file = nullfs_make_null_file(m->sb);
	if (is_error_ptr(file))
		panic("VFS: Failed to create the nullfs file stand-in");
	vfsmount *sub = mount_clone(m, file, MOUNT_CLONE_PRIVATE);
	dput(file);
	if (is_error_ptr(sub))
		panic("VFS: Failed to create the nullfs file stand-in");
	sub->flags = (sub->flags | MNT_F_INTERNAL) & ~MNT_F_READONLY;
	real_mount(sub)->ns = MNT_NS_INTERNAL;
	spin_lock(&sub->root->refs.lock);
	sub->root->d_flags |= DF_CANNOT_MOUNT;
	spin_unlock(&sub->root->refs.lock);
	nullfs_file_substitute = sub;
}

} // namespace

extern "C" {

void mount_init(void)
{
	kernfs_init();
	if (int err = sysfs_init())
		_printk(KERN_WARNING "%s: sysfs_init error: %d\n", "mnt_init", err);
	fs_kobj = kobject_create_and_add("fs", nullptr);
	if (!fs_kobj)
		_printk(KERN_WARNING "%s: kobj create error\n", "mnt_init");
	/* The shared-memory file system comes with the swap-backed memory file system. */
	if (register_filesystem(&rootfs_fs_type))
		panic("Can't create rootfs");

	vfsmount *null_root =
	    mount_or_panic(&nullfs_fs_type, "nullfs", nullptr, "VFS: Failed to create nullfs");
	vfsmount *rootfs =
	    mount_or_panic(&rootfs_fs_type, "rootfs", const_cast<char *>(initramfs_options),
			   "Can't create rootfs");
	namespace_root_set(null_root, rootfs);
	private_nullfs_init();

	/* Kernel threads start in the empty read-only directory. */
	path empty = {nullfs_private_mount, nullfs_private_mount->root};
	task_fs_state_set_root(&init_task_fs_state, &empty);
	task_fs_state_set_pwd(&init_task_fs_state, &empty);
	failfs_boot_init();
}
}
