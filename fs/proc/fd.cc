/*
 * The descriptor directories of a process: fd (links to the open files)
 * and fdinfo (position, flags, mount and inode of each, and what the
 * file's own show operation adds).
 */
#include <norva/capability.h>
#include <norva/dcache.h>
#include <norva/err.h>
#include <norva/errno.h>
#include <norva/fdtable.h>
#include <norva/file.h>
#include <norva/filelock.h>
#include <norva/libfs.h>
#include <norva/mount.h>
#include <norva/readdir.h>
#include <norva/sched.h>
#include <norva/seq_file.h>
#include <norva/sprintf.h>
#include <norva/stat.h>
#include <norva/task_create.h>

#include <norva/namei.h>

#include "internal.h"

namespace
{

/* The descriptor's file mode and close-on-exec bit, or false when it is closed. */
bool descriptor_state(task_struct *t, unsigned fd, u32 *mode)
{
	// The lookup takes a reference on the file, so its mode stays readable until fput even if
	// another thread closes the descriptor meanwhile.
	file *f = task_file_get(t, fd);
	if (!f)
		return false;
	*mode = f->mode;
	fput(f);
	return true;
}

// Refreshes the owner from the task. For a link the permission bits are rebuilt from how the file
// was opened: read gives 0500, write gives 0300, both give 0700. An fdinfo inode is a regular
// file, so only its owner changes here.
void fd_update(task_struct *t, inode *i, u32 fmode)
{
	proc_pid_owner(t, 0, &i->uid, &i->gid);
	if (mode_is_lnk(i->mode)) {
		unsigned mode = MODE_LINK;
		if (fmode & FM_READ)
			mode |= 0500;
		if (fmode & FM_WRITE)
			mode |= 0300;
		i->mode = u16(mode);
	}
}

int fd_revalidate(inode *, const hashed_name *, dentry *d, unsigned flags)
{
	// Getting the task and the file takes references, which the lockless walk does not do; -ECHILD
	// makes the walk come back in reference mode.
	if (flags & WALK_RCU)
		return -ECHILD;
	inode *i = d_inode(d);
	task_struct *t = proc_inode_task(i);
	if (!t)
		return 0;
	u32 mode;
	bool open = descriptor_state(t, proc_inode_of(i)->fd, &mode);
	if (open)
		fd_update(t, i, mode);
	task_put(t);
	// True becomes 1, meaning the dentry is still good; a closed descriptor gives 0 and the name
	// must be looked up again. A number reused for another file stays valid, with its mode bits
	// just refreshed.
	return open;
}

const dentry_ops fd_dentry_ops = {.revalidate = fd_revalidate,
				  .delete_ = proc_pid_dentry_ops.delete_};

// Resolves the link to the open file's own path rather than to a name, so it works for files that
// no longer have one.
int fd_link(dentry *d, path *out)
{
	inode *i = d_inode(d);
	task_struct *t = proc_inode_task(i);
	if (!t)
		return -ENOENT;
	file *f = task_file_get(t, proc_inode_of(i)->fd);
	task_put(t);
	if (!f)
		return -ENOENT;
	*out = f->f_path;
	// The path needs its own reference before fput, because dropping the file may release the
	// mount and dentry it was holding. The caller owns that reference.
	path_get(out);
	fput(f);
	return 0;
}

// What fd_list and fd_lookup hand to the instantiate callbacks through an untyped pointer. It
// lives on their stack, so the callbacks copy out what they keep.
struct fd_instance {
	u32 mode;
	unsigned fd;
};

dentry *fd_link_instantiate(dentry *d, task_struct *t, const void *ptr)
{
	auto *fi = static_cast<const fd_instance *>(ptr);
	inode *i = proc_process_inode(d->sb, t, MODE_LINK);
	if (!i)
		return error_ptr<dentry>(-ENOENT);
	proc_inode *pi = proc_inode_of(i);
	pi->fd = fi->fd;
	pi->link = fd_link;
	i->size = 64;
	i->ops = &proc_pid_link_iops;
	fd_update(t, i, fi->mode);
	d->d_flags |= DF_CANNOT_MOUNT;
	return d_splice_alias_ops(i, d, &fd_dentry_ops);
}

// Reading fdinfo needs ptrace read access to the task as well as the ordinary mode bits, and both
// are checked on each call.
int fdinfo_permission(mnt_idmap *idmap, inode *i, int mask)
{
	task_struct *t = proc_inode_task(i);
	if (!t)
		return -ESRCH;
	bool allowed = ptrace_access_allowed(t, ACCESS_READ | ACCESS_FS_IDS);
	task_put(t);
	if (!allowed)
		return -EACCES;
	return generic_permission(idmap, i, mask);
}

int fdinfo_show(seq_file *m, void *)
{
	inode *i = static_cast<inode *>(m->private_data);
	task_struct *t = proc_inode_task(i);
	if (!t)
		return -ENOENT;
	unsigned fd = proc_inode_of(i)->fd;
	file *f = t->files ? task_file_get(t, fd) : nullptr;
	bool cloexec = false;
	/* The table only names the owner of its locks; it is never followed. */
	void *table = t->files;
	// The close-on-exec bit belongs to the descriptor, not to the file, so it comes from the
	// table's bitmap: descriptor 35 is bit 3 of word 1.
	if (f && t->files) {
		fd_slot_table *s = t->files->slots;
		if (fd < s->capacity)
			cloexec = (s->close_on_exec[fd / 32] >> (fd % 32)) & 1;
	}
	task_put(t);
	if (!f)
		return -ENOENT;
	u32 flags = f->flags | (cloexec ? OPEN_CLOEXEC : 0);
	int mnt_id = f->f_path.mnt ? real_mount(f->f_path.mnt)->id : 0;
	seq_printf(m, "pos:\t%lli\nflags:\t0%o\nmnt_id:\t%i\nino:\t%llu\n", (long long)f->pos,
		   flags, mnt_id, (unsigned long long)f->f_inode->ino);
	locks_show_for_fd(m, f, table);
	// The file's own fields are skipped once the buffer has overflowed, since that output would be
	// thrown away and the show repeated with a larger buffer.
	if (!seq_has_overflowed(m) && f->ops->show_descriptor_info)
		f->ops->show_descriptor_info(m, f);
	fput(f);
	return 0;
}

int fdinfo_open(inode *i, file *f)
{
	return single_open(f, fdinfo_show, i);
}

constexpr inode_operations fdinfo_file_iops = {.permission = fdinfo_permission,
					       .setattr = proc_pid_setattr};
constexpr file_ops fdinfo_file_fops = {
    .seek = seq_lseek,
    .read = seq_read,
    .open = fdinfo_open,
    .release = single_release,
};

dentry *fdinfo_instantiate(dentry *d, task_struct *t, const void *ptr)
{
	auto *fi = static_cast<const fd_instance *>(ptr);
	inode *i = proc_process_inode(d->sb, t, MODE_REG | 0444);
	if (!i)
		return error_ptr<dentry>(-ENOENT);
	proc_inode_of(i)->fd = fi->fd;
	i->ops = &fdinfo_file_iops;
	i->fops = &fdinfo_file_fops;
	fd_update(t, i, fi->mode);
	d->d_flags |= DF_CANNOT_MOUNT;
	return d_splice_alias_ops(i, d, &fd_dentry_ops);
}

// Directory positions 0 and 1 are the dots, so descriptor n sits at position n + 2. Shared by both
// directories, which differ just in the instantiate callback.
int fd_list(file *f, readdir_context *ctx, proc_instantiate_fn instantiate)
{
	task_struct *t = proc_inode_task(f->f_inode);
	if (!t)
		return -ENOENT;
	if (!dir_emit_dots(ctx, f->f_inode->ino, d_parent_ino(f->f_path.dentry)))
		goto out;
	for (u32 fd = u32(ctx->pos - 2);; fd++) {
		// Moves fd forward to the next open descriptor, so gaps are skipped, and returns that file
		// with a reference.
		file *of = task_next_file(t, &fd);
		if (!of)
			break;
		fd_instance fi = {of->mode, fd};
		fput(of);
		// Enough for the largest 32-bit number, ten digits and the terminator.
		char name[12];
		int len = snprintf(name, sizeof(name), "%u", fd);
		// Set before emitting, so that a full buffer resumes at this same descriptor. With 0 and 5
		// open, 5 is offered at position 7 and the position becomes 8 once it is taken.
		ctx->pos = fd + 2;
		if (!proc_emit_cached(f, ctx, name, unsigned(len), instantiate, t, &fi))
			break;
		ctx->pos = fd + 3;
	}
out:
	task_put(t);
	return 0;
}

dentry *fd_lookup(inode *dir, dentry *d, proc_instantiate_fn instantiate)
{
	unsigned fd =
	    proc_name_to_number(reinterpret_cast<const char *>(d->name.name), d->name.len);
	if (fd == PROC_NOT_A_NUMBER)
		return error_ptr<dentry>(-ENOENT);
	task_struct *t = proc_inode_task(dir);
	if (!t)
		return error_ptr<dentry>(-ENOENT);
	// The mode is a placeholder until descriptor_state fills it in; a closed descriptor never
	// reaches instantiate.
	fd_instance fi = {0, fd};
	dentry *r =
	    descriptor_state(t, fd, &fi.mode) ? instantiate(d, t, &fi) : error_ptr<dentry>(-ENOENT);
	task_put(t);
	return r;
}

dentry *fd_dir_lookup(inode *dir, dentry *d, unsigned)
{
	return fd_lookup(dir, d, fd_link_instantiate);
}

int fd_dir_list(file *f, readdir_context *ctx)
{
	return fd_list(f, ctx, fd_link_instantiate);
}

dentry *fdinfo_dir_lookup(inode *dir, dentry *d, unsigned)
{
	return fd_lookup(dir, d, fdinfo_instantiate);
}

int fdinfo_dir_list(file *f, readdir_context *ctx)
{
	return fd_list(f, ctx, fdinfo_instantiate);
}

int fd_dir_getattr(mnt_idmap *idmap, const path *p, stat_result *stat, u32 mask, unsigned)
{
	inode *i = d_inode(p->dentry);
	generic_fillattr(idmap, mask, i, stat);
	task_struct *t = proc_inode_task(i);
	if (!t)
		return -ENOENT;
	// The directory's size is reported as the number of open descriptors, counted from the bitmap
	// 32 at a time. A task without a table keeps the size from generic_fillattr.
	if (fd_table *ft = t->files) {
		fd_slot_table *s = ft->slots;
		u32 n = 0;
		for (u32 w = 0; w < s->capacity / 32; w++)
			n += u32(__builtin_popcount(s->open_bits[w]));
		stat->size = n;
	}
	task_put(t);
	return 0;
}

} // namespace

const inode_operations proc_fd_iops = {
    .lookup = fd_dir_lookup,
    .permission = proc_fd_permission,
    .setattr = proc_pid_setattr,
    .getattr = fd_dir_getattr,
};
const file_ops proc_fd_fops = {
    .seek = generic_file_llseek,
    .read = generic_read_dir,
    .iterate_directory = fd_dir_list,
};
const inode_operations proc_fdinfo_iops = {
    .lookup = fdinfo_dir_lookup,
    .permission = fdinfo_permission,
    .setattr = proc_pid_setattr,
};
const file_ops proc_fdinfo_fops = {
    .seek = generic_file_llseek,
    .read = generic_read_dir,
    .iterate_directory = fdinfo_dir_list,
};

extern "C" {

/* A process may always read its own descriptors, whatever the bits say. */
int proc_fd_permission(mnt_idmap *idmap, inode *i, int mask)
{
	int err = generic_permission(idmap, i, mask);
	if (!err)
		return 0;
	// Reached just when the mode bits refuse. The original error is kept for a task that is gone
	// or belongs to another thread group; comparing tgid lets any thread look at its own process.
	task_struct *t = proc_inode_task(i);
	if (!t)
		return err;
	bool same = t->tgid == get_current()->tgid;
	task_put(t);
	return same ? 0 : err;
}
}
