/*
 * Anonymous-inode files: event counters, signal and timer descriptors,
 * inotify instances and the like are files on one shared inode of the
 * internal "anon_inodefs". Each file has its own dentry, named by its
 * creator, which descriptor listings show as "anon_inode:<name>".
 */
#include <norva/err.h>
#include <norva/anon_inodes.h>
#include <norva/dcache.h>
#include <norva/dentry.h>
#include <norva/errno.h>
#include <norva/fdtable.h>
#include <norva/file.h>
#include <norva/fs.h>
#include <norva/fs_context.h>
#include <norva/init.h>
#include <norva/libfs.h>
#include <norva/mnt_idmapping.h>
#include <norva/module.h>
#include <norva/mount.h>
#include <norva/panic.h>
#include <norva/stat.h>

namespace
{

// Creates files that all sit on one pseudo inode. anon_inode_init registers and mounts the file
// system once and leaves the mount and the inode in two globals; the create calls read those
// globals, take a module reference and an inode reference for the new file, and give both back if
// allocation fails. anon_inode_getfd wraps creation in the reserving and installing of a
// descriptor. Until the init has stored the inode, creation fails with -ENODEV.
vfsmount *anon_inode_mnt;
inode *anon_shared_inode;

char *anon_inodefs_dname(dentry *d, char *buf, int len)
{
	return dentry_name_printf(buf, len, "anon_inode:%s", d->name.name);
}

constexpr dentry_ops anon_inodefs_dentry_ops = {.dname = anon_inodefs_dname};

int anon_inode_setattr(mnt_idmap *, dentry *, void *)
{
	// Refused outright, since a new mode or owner on the shared inode would show on the other
	// files that use it.
	return -EOPNOTSUPP;
}

int anon_inode_getattr(mnt_idmap *, const path *p, stat_result *stat, u32 mask, unsigned)
{
	generic_fillattr(&nop_mnt_idmap, mask, d_inode(p->dentry), stat);
	// Only the type bits are cleared, after the generic fill, so the permission bits still reach
	// the caller.
	stat->mode &= ~MODE_TYPE;
	return 0;
}

constexpr inode_operations anon_inode_ops = {
    .setattr = anon_inode_setattr,
    .getattr = anon_inode_getattr,
};

int anon_inodefs_context_init(fs_context *fc)
{
	pseudo_fs_context *ctx = pseudo_fs_context_init(fc, ANON_INODE_FS_MAGIC);
	if (!ctx)
		return -ENOMEM;
	ctx->dentry_ops = &anon_inodefs_dentry_ops;
	return 0;
}

fs_type anon_inode_fs_type = {.name = "anon_inodefs",
			      .flags = 0,
			      .context_init = anon_inodefs_context_init,
			      .parameters = nullptr,
			      .super_kill = kill_anon_super};

} // namespace

extern "C" {

inode *anon_inode_shared(void)
{
	return anon_shared_inode;
}

file *anon_inode_file_create_mode(const char *name, const file_ops *ops, void *priv, u32 flags,
				  u32 mode_bits)
{
	module *owner = static_cast<module *>(ops->owner);
	// The module that owns the operations must stay loaded while the file lives; built-in
	// operations have a null owner and skip this.
	if (owner && !try_module_get(owner))
		return error_ptr<file>(-ENOENT);
	if (!anon_shared_inode) {
		module_put(owner);
		return error_ptr<file>(-ENODEV);
	}
	// alloc_file_pseudo uses up this reference only when it succeeds, hence the iput on the error
	// path.
	ihold(anon_shared_inode);
	file *f = alloc_file_pseudo(anon_shared_inode, anon_inode_mnt, name,
				    flags & (OPEN_ACCESS_MASK | 0x800u), ops);
	if (is_error_ptr(f)) {
		iput(anon_shared_inode);
		module_put(owner);
		return f;
	}
	f->mapping = anon_shared_inode->mapping;
	f->private_data = priv;
	f->mode |= mode_bits;
	return f;
}

file *anon_inode_file_create(const char *name, const file_ops *ops, void *priv, u32 flags)
{
	return anon_inode_file_create_mode(name, ops, priv, flags, 0);
}

int anon_inode_getfd(const char *name, const file_ops *ops, void *priv, u32 flags)
{
	int fd = get_unused_fd_flags(flags & OPEN_CLOEXEC);
	if (fd < 0)
		return fd;
	file *f = anon_inode_file_create(name, ops, priv, flags);
	if (is_error_ptr(f)) {
		put_unused_fd(u32(fd));
		return int(ptr_error(f));
	}
	// Installing comes last: from here on other threads can use or close the descriptor, so no
	// step that can fail may follow.
	fd_install(u32(fd), f);
	return fd;
}

void anon_inode_init(void)
{
	if (anon_shared_inode)
		return;
	if (int err = register_filesystem(&anon_inode_fs_type))
		panic("anon_inode_init() kernel mount failed (%ld)\n", long(err));
	vfsmount *m = kern_mount_type(&anon_inode_fs_type);
	if (is_error_ptr(m))
		panic("anon_inode_init() kernel mount failed (%ld)\n", long(ptr_error(m)));
	anon_inode_mnt = m;
	inode *i = anon_inode_alloc_pseudo(m->sb);
	if (!i)
		panic("anon_inode_init() inode allocation failed (%ld)\n", long(-ENOMEM));
	i->ops = &anon_inode_ops;
	// Stored last, once the mount and the operations are in place, because creation tests this
	// pointer alone. It also makes a second init call return early.
	anon_shared_inode = i;
}

} // extern "C"

static int anon_inode_initcall(void)
{
	anon_inode_init();
	return 0;
}
fs_initcall(anon_inode_initcall);
