/*
 * Boot helpers: early code (archive unpacking, root mounting, console
 * set-up) works on files by kernel strings, each resolved in the current
 * task's root and working directory. Also the choice of the memory root's
 * kind and thread 1's entry into the root of the initial namespace.
 */
#include <norva/boot_options.h>
#include <norva/capability.h>
#include <norva/dcache.h>
#include <norva/do_mounts.h>
#include <norva/err.h>
#include <norva/errno.h>
#include <norva/fdtable.h>
#include <norva/file.h>
#include <norva/fs.h>
#include <norva/mnt_namespace.h>
#include <norva/mount.h>
#include <norva/mount_calls.h>
#include <norva/namei.h>
#include <norva/namei_ops.h>
#include <norva/pathname.h>
#include <norva/ramfs.h>
#include <norva/sched.h>
#include <norva/shmem_fs.h>
#include <norva/string.h>
#include <norva/task_fs.h>

#include <asm/current.h>

// Wraps file-system operations for callers that hold only a kernel string. Helpers acting on an
// existing name mostly resolve it to a path first, while node creation and unlinking pass the name
// itself on. The memory root's kind is kept in a flag that must be set before a context is created
// from it. Entering the root moves the calling task there and publishes its context in
// init_fs_context.
constinit bool rootfs_is_tmpfs_kind;
constinit task_fs_state *init_fs_context;

namespace
{

// The body only borrows the path: its reference is dropped right afterwards, so the body must not
// release it.
template <typename Body>
int with_path(const char *name, unsigned flags, Body body)
{
	path p;
	if (int err = kern_path(name, flags, &p))
		return err;
	int err = body(&p);
	path_put(&p);
	return err;
}

int dir_checked(const path *p)
{
	return inode_permission(p->mnt->idmap, d_inode(p->dentry), PERM_EXEC | PERM_CHDIR);
}

} // namespace

extern "C" {

void rootfs_kind_choose(void)
{
	bool named_root = root_device_name[0] != '\0';
	bool types = root_fs_names != nullptr;
	// With neither a device nor a type list given, tmpfs is used. A list of "ext4,tmpfs" selects
	// it even beside a named device; "ext4" alone gives ramfs.
	rootfs_is_tmpfs_kind = (!named_root && !types) || (types && strstr(root_fs_names, "tmpfs"));
}

int rootfs_init_fs_context(fs_context *fc)
{
	return rootfs_is_tmpfs_kind ? tmpfs_init_fs_context(fc) : ramfs_init_fs_context(fc);
}

void rootfs_kill_sb(super_block *sb)
{
	// Goes by the superblock's own magic, not the flag, so teardown follows what was really
	// mounted.
	if (sb->magic == TMPFS_MAGIC)
		tmpfs_kill_sb(sb);
	else
		ramfs_kill_sb(sb);
}

int boot_mount(const char *source, const char *target, const char *type, u32 flags, void *data)
{
	return with_path(target, WALK_FOLLOW,
			 [=](path *p) { return mount_at_path(source, p, type, flags, data); });
}

int boot_umount(const char *name, unsigned flags)
{
	unsigned walk = WALK_MOUNTPOINT;
	if (!(flags & UMOUNT_NOFOLLOW))
		walk |= WALK_FOLLOW;
	// Resolved by hand because with_path would drop the path a second time.
	path p;
	if (int err = kern_path(name, walk, &p))
		return err;
	return unmount_at_path(&p, flags); /* which drops p */
}

int boot_chdir(const char *name)
{
	return with_path(name, WALK_FOLLOW | WALK_DIRECTORY, [](path *p) {
		// Checked before the task's context is touched, so a refusal leaves the working directory
		// as it was.
		if (int err = dir_checked(p))
			return err;
		task_fs_state_set_pwd(current->fs, p);
		return 0;
	});
}

int boot_chroot(const char *name)
{
	return with_path(name, WALK_FOLLOW | WALK_DIRECTORY, [](path *p) {
		if (int err = dir_checked(p))
			return err;
		if (!ns_capable(&init_user_ns, CAP_SYS_CHROOT))
			return -EPERM;
		task_fs_state_set_root(current->fs, p);
		return 0;
	});
}

int boot_access(const char *name)
{
	return with_path(name, WALK_FOLLOW, [](path *p) {
		return inode_permission(p->mnt->idmap, d_inode(p->dentry), PERM_ACCESS);
	});
}

int boot_mknod(const char *name, unsigned mode, u32 dev)
{
	pathname *n = pathname_from_kernel(name);
	if (is_error_ptr(n))
		return ptr_error(n);
	int err = mknod_at(WALK_AT_CWD, n, mode, dev);
	pathname_put(n);
	return err;
}

int boot_unlink(const char *name)
{
	pathname *n = pathname_from_kernel(name);
	if (is_error_ptr(n))
		return ptr_error(n);
	int err = unlink_at(WALK_AT_CWD, n);
	pathname_put(n);
	return err;
}

int boot_dup(file *f)
{
	int fd = get_unused_fd_flags(0);
	// The descriptor table gets its own reference and the caller keeps f; when no descriptor is
	// free, no reference is taken.
	if (fd >= 0)
		fd_install(u32(fd), get_file(f));
	return fd;
}

void boot_fs_enter_root(void)
{
	mount *root = init_mnt_ns.root;
	path top = {&root->mnt, root->mnt.root};
	// Balances the path_put below, as top starts out from borrowed pointers.
	path_get(&top);
	// Mounts may be stacked on the root; this climbs until nothing covers top.
	while (follow_down_one(&top)) {
	}
	task_fs_state *fs = current->fs;
	if (fs == &init_task_fs_state) {
		/* Kernel threads keep the empty root; thread 1 gets its own context. */
		task_fs_state *copy = task_fs_state_copy(fs);
		if (!is_error_or_null(copy)) {
			// Both pointers change together, so name lookups use the same root as the task.
			current->fs = current->fs_lookup = copy;
			fs = copy;
		}
	}
	task_fs_state_set_root(fs, &top);
	task_fs_state_set_pwd(fs, &top);
	path_put(&top);
	// Counts the extra user that init_fs_context represents.
	__atomic_fetch_add(&fs->users, 1, __ATOMIC_RELAXED);
	init_fs_context = fs;
}

void boot_fs_root_adopt(void)
{
	boot_fs_enter_root();
}
}
