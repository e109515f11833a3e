/*
 * Unnamed temporary files (O_TMPFILE): the open gives the file a child
 * dentry of the directory that no lookup finds, the file system makes the
 * inode with a link count of 0 and finishes the open. Without O_EXCL the
 * inode may later be given a name by linkat.
 */
#include <norva/bug.h>
#include <norva/cred.h>
#include <norva/dcache.h>
#include <norva/err.h>
#include <norva/errno.h>
#include <norva/file.h>
#include <norva/fs.h>
#include <norva/errseq.h>
#include <norva/mount.h>
#include <norva/namei.h>
#include <norva/namei_ops.h>
#include <norva/open.h>
#include <norva/sprintf.h>
#include <norva/writeback.h>

#include "open_internal.h"

extern "C" {

int finish_open(file *f, dentry *d, int (*open)(inode *, file *))
{
	BUG_ON(f->mode & FM_OPENED);
	f->f_path.dentry = d;
	f->f_inode = d_inode(d);
	f->mapping = f->f_inode->mapping;
	if (f->mapping)
		f->wb_err = errseq_sample(&f->mapping->wb_err);
	return file_do_open(f, open);
}

void d_mark_tmpfile(file *f, inode *i)
{
	dentry *d = f->f_path.dentry;
	BUG_ON(d->name.name != reinterpret_cast<const char *>(d->inline_name) || d->d_inode ||
	       !d_unhashed(d) || d->parent == d);
	spin_lock(&d->parent->refs.lock);
	spin_lock(&d->refs.lock);
	char *name = reinterpret_cast<char *>(d->inline_name);
	d->name.len = u32(scnprintf(name, DNAME_INLINE_LEN, "#%llu", (unsigned long long)i->ino));
	spin_unlock(&d->refs.lock);
	spin_unlock(&d->parent->refs.lock);
}

void d_tmpfile(file *f, inode *i)
{
	drop_nlink(i);
	__mark_inode_dirty(i, I_DIRTY_SYNC);
	d_mark_tmpfile(f, i);
	d_instantiate(f->f_path.dentry, i);
}

int tmpfile_create(mnt_idmap *idmap, const path *parent, file *f, unsigned mode)
{
	inode *dir = d_inode(parent->dentry);
	if (!creator_ids_mapped(dir->sb, idmap))
		return -EOVERFLOW;
	if (int err = inode_permission(idmap, dir, PERM_WRITE | PERM_EXEC))
		return err;
	if (!dir->ops->tmpfile)
		return -EOPNOTSUPP;
	dentry *child = d_alloc_name(parent->dentry, "/");
	if (!child)
		return -ENOMEM;
	f->f_path = {parent->mnt, child};
	mode = new_inode_mode(dir, mode, 0xfff, MODE_REG);
	/* The open clears O_EXCL from the file's flags: read it first. */
	bool exclusive = f->flags & OPEN_F_EXCL;
	int err = dir->ops->tmpfile(idmap, dir, f, mode);
	dput(child);
	if (err)
		return err;
	err = open_permission(idmap, &f->f_path, 0, &f->flags);
	if (err)
		return err;
	inode *i = f->f_inode;
	if (!exclusive) {
		spin_lock(&i->lock);
		i->state |= I_STATE_LINKABLE;
		spin_unlock(&i->lock);
	}
	return 0;
}

file *kernel_tmpfile_open(mnt_idmap *idmap, const path *parent, unsigned mode, u32 open_flags,
			  const cred *c)
{
	file *f = file_alloc_empty_unaccounted(open_flags, c);
	if (is_error_ptr(f))
		return f;
	if (int err = tmpfile_create(idmap, parent, f, mode)) {
		fput(f);
		return error_ptr<file>(err);
	}
	return f;
}

} // extern "C"

int open_tmpfile_by_walk(int dirfd, pathname *name, const open_intent *in, file *f)
{
	path p;
	int err = path_lookup_by_name(dirfd, name, in->lookup_flags | WALK_DIRECTORY, &p, nullptr);
	if (err)
		return err;
	err = mnt_get_write_access(p.mnt);
	if (!err) {
		err = tmpfile_create(p.mnt->idmap, &p, f, in->mode);
		mnt_put_write_access(p.mnt);
	}
	path_put(&p);
	return err;
}
