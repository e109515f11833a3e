/*
 * The file-handle layer between the file systems' export operations and
 * their users: encoding a handle for an inode or a dentry, decoding one
 * back into a dentry the caller accepts, and reconnecting a directory that
 * was found without its ancestors by asking each directory for its parent
 * and looking for the child's name in it.
 */
#include <norva/cred.h>
#include <norva/dcache.h>
#include <norva/err.h>
#include <norva/errno.h>
#include <norva/exportfs.h>
#include <norva/file.h>
#include <norva/fs.h>
#include <norva/libfs.h>
#include <norva/mount.h>
#include <norva/namei.h>
#include <norva/open.h>
#include <norva/printk.h>
#include <norva/readdir.h>
#include <norva/stat.h>
#include <norva/string.h>

namespace
{

/* The identifier-only handle of a file system without export operations. */
int encode_ino64_gen(inode *i, u32 *words, int *len)
{
	if (*len < 3) {
		*len = 3;
		return FILEID_INVALID;
	}
	words[0] = u32(i->ino >> 32);
	words[1] = u32(i->ino);
	words[2] = i->generation;
	*len = 3;
	return FILEID_INO64_GEN;
}

void set_connected(dentry *d)
{
	spin_lock(&d->refs.lock);
	d->d_flags &= ~DF_DISCONNECTED;
	spin_unlock(&d->refs.lock);
}

bool is_disconnected(const dentry *d)
{
	return load_once(d->d_flags) & DF_DISCONNECTED;
}

/*
 * Whether d has become connected meanwhile: walking up, a dentry that is
 * its own parent while still disconnected means it never will be.
 */
int connected_check(dentry *d)
{
	dentry *cur = dentry_get(d);
	int err = 0;
	while (is_disconnected(cur)) {
		if (d_is_root(cur)) {
			err = -ESTALE;
			break;
		}
		dentry *parent = dget_parent(cur);
		dput(cur);
		cur = parent;
	}
	dput(cur);
	return err;
}

/* Clears the mark on target and its disconnected ancestors up to the first connected one. */
void clear_disconnected(vfsmount *mnt, dentry *target)
{
	dentry *cur = dentry_get(target);
	while (is_disconnected(cur)) {
		WARN_ON_ONCE(cur == mnt->sb->root);
		set_connected(cur);
		if (d_is_root(cur))
			break;
		dentry *parent = dget_parent(cur);
		dput(cur);
		cur = parent;
	}
	dput(cur);
}

/* A name found by exportfs_child_name as a lookup key. */
hashed_name name_key(const char *name)
{
	return hashed_name_of(name, u32(strlen(name)), 0);
}

/*
 * One step up from the root of a disconnected tree: its parent (the next
 * step), none when it turned out connected meanwhile, or an error.
 */
dentry *reconnect_one(vfsmount *mnt, dentry *d, char *name)
{
	const exportfs_ops *ops = mnt->sb->export_ops;
	if (!ops->get_parent)
		return error_ptr<dentry>(-EACCES);
	dentry *parent = ops->get_parent(d);
	if (is_error_ptr(parent))
		return parent;
	int err = exportfs_child_name(mnt, parent, name, d);
	if (err == -ENOENT)
		goto moved; /* renamed or removed while we looked */
	if (err) {
		dput(parent);
		return error_ptr<dentry>(err);
	}
	{
		hashed_name key = name_key(name);
		dentry *found = lookup_one_unlocked(mnt->idmap, &key, parent);
		if (is_error_ptr(found)) {
			dput(parent);
			return found;
		}
		bool ours = found == d;
		dput(found);
		if (!ours)
			goto moved; /* a rename put another entry under that name */
		if (d_is_root(d)) {
			dput(parent);
			return error_ptr<dentry>(-ESTALE);
		}
		return parent;
	}
moved:
	dput(parent);
	err = connected_check(d);
	return err ? error_ptr<dentry>(err) : nullptr;
}

struct scan_state {
	readdir_context ctx;
	char *name;
	u64 ino;
	u32 seen;
	bool found;
};

bool scan_actor(readdir_context *ctx, const char *name, int len, s64, u64 ino, unsigned)
{
	auto *s = record_of(ctx, scan_state, ctx);
	s->seen++;
	if (ino != s->ino || len > FH_NAME_ROOM - 1)
		return true;
	if ((len == 1 && name[0] == '.') || (len == 2 && name[0] == '.' && name[1] == '.'))
		return true;
	memcpy(s->name, name, size_t(len));
	s->name[len] = '\0';
	s->found = true;
	return false;
}

/* The dentry itself or the first other alias of its inode that is accepted (referenced). */
dentry *find_acceptable(dentry *d, fh_acceptable_fn acceptable, void *context)
{
	if (acceptable(context, d))
		return dentry_get(d);
	inode *i = d_inode(d);
	/* Walk by position: the inode's lock is dropped while each candidate is tested. */
	for (int pos = 0;; pos++) {
		dentry *alias = nullptr;
		spin_lock(&i->lock);
		int k = 0;
		for (hash_list_node *n = i->dentry_aliases.first; n; n = n->next) {
			dentry *a = hash_list_entry(n, dentry, alias_link);
			if (a == d)
				continue;
			if (k++ == pos) {
				alias = dentry_get(a);
				break;
			}
		}
		spin_unlock(&i->lock);
		if (!alias)
			return nullptr;
		if (acceptable(context, alias))
			return alias;
		dput(alias);
	}
}

} // namespace

extern "C" {

int exportfs_encode_inode_fh(inode *i, u32 *words, int *len, inode *parent, unsigned flags)
{
	const exportfs_ops *ops = i->sb->export_ops;
	if (flags & FH_REQ_ID_ONLY) {
		if (!ops)
			return encode_ino64_gen(i, words, len);
		if (!ops->encode_fh)
			return -EOPNOTSUPP;
	} else if (!ops || !ops->fh_to_dentry ||
		   ((flags & FH_REQ_CONNECTABLE) && !ops->fh_to_parent) || !ops->encode_fh) {
		return -EOPNOTSUPP;
	}
	int type = ops->encode_fh(i, words, len, parent);
	if (u32(type) <= FH_TYPE_MAX)
		return type;
	pr_warn_once("%s: unexpected fh type value 0x%x from fstype %s.\n",
		     "exportfs_encode_inode_fh", unsigned(type),
		     i->sb->type ? i->sb->type->name : "?");
	return -EINVAL;
}

int exportfs_encode_dentry(dentry *d, u32 *words, int *len, unsigned flags)
{
	dentry *parent = nullptr;
	if ((flags & FH_REQ_CONNECTABLE) && !d_is_dir(d))
		parent = dget_parent(d);
	int type = exportfs_encode_inode_fh(d_inode(d), words, len,
					    parent ? d_inode(parent) : nullptr, flags);
	if (parent)
		dput(parent);
	return type;
}

int exportfs_child_name(vfsmount *mnt, dentry *dir, char *name, dentry *child)
{
	const exportfs_ops *ops = mnt->sb->export_ops;
	if (ops && ops->get_name)
		return ops->get_name(dir, name, child);
	path p = {mnt, dir};
	return exportfs_scan_name(&p, name, child);
}

int exportfs_scan_name(const path *dir, char *name, dentry *child)
{
	inode *di = d_inode(dir->dentry);
	if (!di || !mode_is_dir(di->mode))
		return -ENOTDIR;
	if (!di->fops)
		return -EINVAL;
	path cp = {dir->mnt, child};
	stat_result st;
	int err = vfs_getattr_nosec(&cp, &st, 0x7ff, 0);
	if (err)
		return err;
	file *f = dentry_open(dir, 0, current_cred());
	if (is_error_ptr(f))
		return int(ptr_error(f));
	if (!f->ops || !f->ops->iterate_directory) {
		__fput_sync(f);
		return -EINVAL;
	}
	scan_state s = {};
	s.ctx.actor = scan_actor;
	s.name = name;
	s.ino = st.ino;
	for (;;) {
		u32 before = s.seen;
		err = iterate_dir(f, &s.ctx);
		if (err < 0)
			break;
		if (s.found) {
			err = 0;
			break;
		}
		if (s.seen == before) {
			err = -ENOENT;
			break;
		}
	}
	__fput_sync(f);
	return err;
}

int exportfs_reconnect(vfsmount *mnt, dentry *target)
{
	char name[FH_NAME_ROOM];
	dentry *cur = dentry_get(target);
	while (is_disconnected(cur)) {
		WARN_ON_ONCE(cur == mnt->sb->root);
		dentry *parent = d_is_root(cur) ? reconnect_one(mnt, cur, name) : dget_parent(cur);
		if (!parent)
			break;
		if (is_error_ptr(parent)) {
			dput(cur);
			return int(ptr_error(parent));
		}
		if (parent == cur) {
			dput(parent);
			dput(cur);
			return -ESTALE;
		}
		dput(cur);
		cur = parent;
	}
	dput(cur);
	clear_disconnected(mnt, target);
	return 0;
}

dentry *exportfs_decode_handle(vfsmount *mnt, const u32 *words, int len, int type, unsigned flags,
			       fh_acceptable_fn acceptable, void *context)
{
	if (u32(type) > FH_TYPE_MAX)
		return error_ptr<dentry>(-EINVAL);
	super_block *sb = mnt->sb;
	const exportfs_ops *ops = sb->export_ops;
	if (!ops || !ops->fh_to_dentry)
		return error_ptr<dentry>(-ESTALE);
	dentry *result = ops->fh_to_dentry(sb, words, len, type);
	if (!result || is_error_ptr(result))
		return result;
	int err;
	if ((flags & FH_REQ_DIR_ONLY) && !d_is_dir(result)) {
		err = -ENOTDIR;
		goto fail;
	}
	if (!acceptable)
		return result;
	if (d_is_dir(result)) {
		if (is_disconnected(result)) {
			err = exportfs_reconnect(mnt, result);
			if (err)
				goto fail;
		}
		if (!acceptable(context, result)) {
			err = -EACCES;
			goto fail;
		}
		return result;
	}
	{
		dentry *alias = find_acceptable(result, acceptable, context);
		if (alias) {
			dput(result);
			return alias;
		}
		if (!ops->fh_to_parent) {
			err = -ESTALE;
			goto fail;
		}
		dentry *dir = ops->fh_to_parent(sb, words, len, type);
		if (!dir) {
			err = -ESTALE;
			goto fail;
		}
		if (is_error_ptr(dir)) {
			err = int(ptr_error(dir));
			goto fail;
		}
		err = exportfs_reconnect(mnt, dir);
		char name[FH_NAME_ROOM];
		if (!err)
			err = exportfs_child_name(mnt, dir, name, result);
		dentry *again = nullptr;
		if (!err) {
			hashed_name key = name_key(name);
			again = lookup_one_unlocked(mnt->idmap, &key, dir);
			if (is_error_ptr(again)) {
				err = int(ptr_error(again));
				again = nullptr;
			}
		}
		dput(dir);
		if (err)
			goto fail;
		if (d_inode(again) != d_inode(result)) {
			dput(again);
			err = -ESTALE;
			goto fail;
		}
		dput(result);
		alias = find_acceptable(again, acceptable, context);
		dput(again);
		return alias ? alias : error_ptr<dentry>(-EACCES);
	}
fail:
	dput(result);
	return error_ptr<dentry>(err);
}

dentry *exportfs_decode_fh(vfsmount *mnt, const u32 *words, int len, int type,
			   fh_acceptable_fn acceptable, void *context)
{
	dentry *d = exportfs_decode_handle(mnt, words, len, type, 0, acceptable, context);
	if (is_error_ptr(d) && ptr_error(d) == -ENOMEM)
		return d;
	if (!d || is_error_ptr(d))
		return error_ptr<dentry>(-ESTALE);
	return d;
}

} // extern "C"
