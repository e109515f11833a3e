/*
 * Access-control lists seen from the VFS: setting, removing and reading
 * them by attribute name, the update after a mode change, the lists a new
 * inode inherits from its directory, the in-memory set operation and the
 * names an inode's listing shows.
 */
#include <norva/capability.h>
#include <norva/cred.h>
#include <norva/dcache.h>
#include <norva/err.h>
#include <norva/errno.h>
#include <norva/fs.h>
#include <norva/fs_attr.h>
#include <norva/fsnotify.h>
#include <norva/libfs.h>
#include <norva/mnt_idmapping.h>
#include <norva/posix_acl.h>
#include <norva/rwsem.h>
#include <norva/string.h>
#include <norva/task_fs.h>
#include <norva/xattr.h>

#include "posix_acl_internal.h"

namespace
{

// Carries access-control lists between attribute names and an inode's set_acl operation and cache
// slots. vfs_set_acl and vfs_remove_acl turn the name into a type and meet in acl_change, which
// takes the inode lock and calls posix_acl_apply for the last checks before set_acl. Reads go
// through vfs_get_acl, whose reference acl_xattr_get encodes from and then drops. For a new inode,
// posix_acl_create derives mode and lists from the directory's default list, and
// posix_acl_init_cached stores them.
bool acls_enabled(const inode *i)
{
	return i->sb->flags & SB_F_POSIXACL;
}

/* The attribute write checks: a frozen inode, or one whose ids the mount cannot show. */
int acl_write_allowed(mnt_idmap *idmap, const inode *i)
{
	if (i->flags & (INODE_F_IMMUTABLE | INODE_F_APPEND))
		return -EPERM;
	if (!vfsuid_valid(make_vfsuid(idmap, i->sb->user_ns, i->uid)) ||
	    !vfsgid_valid(make_vfsgid(idmap, i->sb->user_ns, i->gid)))
		return -EPERM;
	return 0;
}

/* Named ids as the mount shows them, back to the file system's own ids. */
void acl_ids_from_mount(mnt_idmap *idmap, user_namespace *fs_ns, posix_acl *acl)
{
	posix_acl_entry *pa;
	acl_for_each_entry(pa, acl)
	{
		// With a mount showing 100000 as 0, a named user 1000 becomes 101000; entries with other
		// tags keep their id field as it is.
		if (pa->tag == ACL_E_USER)
			pa->id = from_vfsuid(idmap, fs_ns, vfsuid_t{pa->id}).val;
		else if (pa->tag == ACL_E_GROUP)
			pa->id = from_vfsgid(idmap, fs_ns, vfsgid_t{pa->id}).val;
	}
}

/* Sets (or with a null list removes) under the inode lock, waiting out delegations. */
int acl_change(mnt_idmap *idmap, dentry *d, int type, posix_acl *acl)
{
	inode *i = d_inode(d);
	for (;;) {
		inode *delegated = nullptr;
		down_write(&i->i_rwsem);
		// Checked again on each pass, since flags and owner can change while the lock is released
		// for a wait.
		int err = acl_write_allowed(idmap, i);
		if (!err)
			err = delegation_try_break(i, &delegated);
		if (!err)
			err = is_bad_inode(i) ? -EIO : posix_acl_apply(idmap, d, type, acl);
		up_write(&i->i_rwsem);
		// Waiting comes after up_write so that the inode is not kept locked meanwhile. A nonzero
		// wait result ends the call; otherwise this pass's err is dropped and the loop starts
		// over.
		if (delegated) {
			if (int wait = delegation_break_wait(&delegated))
				return wait;
			continue;
		}
		if (!err)
			fsnotify_attr_change(d, ATTR_MODE);
		return err;
	}
}

bool list_slot_has_acl(inode *i, int type)
{
	// One load, because the slot can change meanwhile: null means known to have no list, an even
	// value is a list, an odd one a marker. The pointer is not followed, so no reference is
	// needed.
	posix_acl *acl = load_once(type == ACL_ACCESS ? i->acl : i->default_acl);
	if (!acl)
		return false;
	if (!(uintptr_t(acl) & 1))
		return true;
	/* Not cached yet: ask, so that a name is listed only when it can be read. */
	acl = get_inode_acl(i, type);
	if (is_error_ptr(acl) || !acl)
		return false;
	posix_acl_drop(acl);
	return true;
}

int list_name(const char *name, char **buffer, size_t *remaining, size_t *total)
{
	size_t len = strlen(name) + 1;
	// A null buffer asks for the size: total grows and nothing is copied. len includes the closing
	// zero byte.
	if (*buffer) {
		if (*remaining < len)
			return -ERANGE;
		memcpy(*buffer, name, len);
		*buffer += len;
		*remaining -= len;
	}
	*total += len;
	return 0;
}

bool acl_names_listed(dentry *d)
{
	return d->sb->flags & SB_F_POSIXACL;
}

} // namespace

extern "C" {

const xattr_prefix_handler acl_access_name_handler = {
    .name = XATTR_NAME_POSIX_ACL_ACCESS,
    .prefix = nullptr,
    .flags = 0,
    .list = acl_names_listed,
    .get = nullptr,
    .set = nullptr,
};

const xattr_prefix_handler acl_default_name_handler = {
    .name = XATTR_NAME_POSIX_ACL_DEFAULT,
    .prefix = nullptr,
    .flags = 0,
    .list = acl_names_listed,
    .get = nullptr,
    .set = nullptr,
};

// The whole name must match. Callers read 0 as not a list name, so both type constants have to
// stay nonzero.
int posix_acl_type_of_name(const char *name)
{
	if (!strcmp(name, XATTR_NAME_POSIX_ACL_ACCESS))
		return ACL_ACCESS;
	if (!strcmp(name, XATTR_NAME_POSIX_ACL_DEFAULT))
		return ACL_DEFAULT;
	return 0;
}

int posix_acl_apply(mnt_idmap *idmap, dentry *d, int type, posix_acl *acl)
{
	inode *i = d_inode(d);
	if (!acls_enabled(i) || !i->ops->set_acl)
		return -EOPNOTSUPP;
	if (type == ACL_DEFAULT && !mode_is_dir(i->mode))
		return acl ? -EACCES : 0;
	if (!inode_owner_or_capable(idmap, i))
		return -EPERM;
	if (acl) {
		if (int err = posix_acl_check_valid(i->sb->user_ns, acl))
			return err;
	}
	return i->ops->set_acl(idmap, d, acl, type);
}

int vfs_set_acl(mnt_idmap *idmap, dentry *d, const char *name, posix_acl *acl)
{
	int type = posix_acl_type_of_name(name);
	if (!type)
		return -EINVAL;
	/* The list was decoded for this call alone: its ids are translated in place. */
	if (acl)
		acl_ids_from_mount(idmap, d_inode(d)->sb->user_ns, acl);
	// Translation must stay outside acl_change, whose loop may run again: a second pass would map
	// 101000 as if it were still a mount id.
	return acl_change(idmap, d, type, acl);
}

int vfs_remove_acl(mnt_idmap *idmap, dentry *d, const char *name)
{
	int type = posix_acl_type_of_name(name);
	if (!type)
		return -EINVAL;
	return acl_change(idmap, d, type, nullptr);
}

// Returns a list whose reference the caller drops, or an error pointer; never null, as a missing
// list becomes -ENODATA.
posix_acl *vfs_get_acl(mnt_idmap *idmap, dentry *d, const char *name)
{
	inode *i = d_inode(d);
	int type = posix_acl_type_of_name(name);
	if (!type)
		return error_ptr<posix_acl>(-EINVAL);
	if (!acls_enabled(i) || mode_is_lnk(i->mode))
		return error_ptr<posix_acl>(-EOPNOTSUPP);
	posix_acl *acl = acl_get_cached_or_read(idmap, d, i, type);
	if (!acl)
		return error_ptr<posix_acl>(-ENODATA);
	return acl;
}

ssize_t acl_xattr_get(mnt_idmap *idmap, dentry *d, const char *name, void *buffer, size_t size)
{
	posix_acl *acl = vfs_get_acl(idmap, d, name);
	if (is_error_ptr(acl))
		return ptr_error(acl);
	size_t need = acl_external_size(acl->count);
	ssize_t ret = ssize_t(need);
	// Without a buffer the caller learns the size alone. Five entries need 44 bytes, so a size of
	// 43 gives -ERANGE.
	if (buffer) {
		if (size < need)
			ret = -ERANGE;
		else
			acl_encode(acl, idmap, d_inode(d)->sb->user_ns, current_cred()->user_ns,
				   buffer);
	}
	posix_acl_drop(acl);
	return ret;
}

int posix_acl_chmod(mnt_idmap *idmap, dentry *d, unsigned mode)
{
	inode *i = d_inode(d);
	if (!acls_enabled(i))
		return 0;
	if (!i->ops->set_acl)
		return -EOPNOTSUPP;
	posix_acl *acl = acl_get_cached_or_read(idmap, d, i, ACL_ACCESS);
	if (!acl || acl == error_ptr<posix_acl>(-EOPNOTSUPP))
		return 0;
	if (is_error_ptr(acl))
		return int(ptr_error(acl));
	// The list may be shared through the cache, so the new bits go into a private copy. Mode 0750
	// sets owner 7, mask 5 and others 0; the owning group entry changes only when there is no
	// mask.
	posix_acl *clone = posix_acl_clone(acl, GFP_KERNEL);
	posix_acl_drop(acl);
	if (!clone)
		return -ENOMEM;
	int err = posix_acl_apply_mode(clone, mode);
	if (!err)
		err = i->ops->set_acl(idmap, d, clone, ACL_ACCESS);
	posix_acl_drop(clone);
	return err;
}

int posix_acl_create(inode *dir, unsigned *mode, posix_acl **default_acl, posix_acl **access_acl)
{
	*default_acl = *access_acl = nullptr;
	if (mode_is_lnk(*mode) || !acls_enabled(dir))
		return 0;
	posix_acl *p = get_inode_acl(dir, ACL_DEFAULT);
	// The umask counts just here: when the directory has a default list, that list limits the mode
	// instead.
	if (!p || p == error_ptr<posix_acl>(-EOPNOTSUPP)) {
		*mode &= ~current_umask();
		return 0;
	}
	if (is_error_ptr(p))
		return int(ptr_error(p));
	posix_acl *clone = posix_acl_clone(p, GFP_NOFS);
	if (!clone) {
		posix_acl_drop(p);
		return -ENOMEM;
	}
	// Cuts mode and clone down together: 0666 with owner 7, group 7, mask 5 and others 0 gives
	// 0640 and returns 1, as the mask makes the list more than the mode.
	int not_equiv = posix_acl_inherit(clone, mode);
	if (not_equiv < 0) {
		posix_acl_drop(clone);
		posix_acl_drop(p);
		return not_equiv;
	}
	if (not_equiv)
		*access_acl = clone;
	else
		posix_acl_drop(clone);
	// The unchanged p, with its reference, becomes the new directory's own default list, so its
	// children inherit in turn.
	if (mode_is_dir(*mode))
		*default_acl = p;
	else
		posix_acl_drop(p);
	return 0;
}

int posix_acl_update_mode(mnt_idmap *idmap, inode *i, unsigned *mode, posix_acl **acl)
{
	unsigned m = i->mode;
	int equiv = posix_acl_equiv_mode(*acl, &m);
	if (equiv < 0)
		return equiv;
	// The list says no more than the mode, so the caller's pointer is cleared; the reference
	// behind it is not dropped here.
	if (equiv == 0)
		*acl = nullptr;
	if (!vfsgid_in_group_p(make_vfsgid(idmap, i->sb->user_ns, i->gid)) &&
	    !capable_wrt_inode_uidgid(idmap, i, CAP_FSETID))
		m &= ~MODE_SETGID;
	*mode = m;
	return 0;
}

int posix_acl_init_cached(inode *dir, inode *i)
{
	unsigned mode = i->mode;
	posix_acl *default_acl, *access_acl;
	if (int err = posix_acl_create(dir, &mode, &default_acl, &access_acl))
		return err;
	i->mode = u16(mode);
	set_cached_acl(i, ACL_DEFAULT, default_acl);
	set_cached_acl(i, ACL_ACCESS, access_acl);
	// The slots hold references of their own; these are the ones posix_acl_create handed out.
	posix_acl_drop(default_acl);
	posix_acl_drop(access_acl);
	return 0;
}

int acl_set_in_memory(mnt_idmap *idmap, dentry *d, posix_acl *acl, int type)
{
	inode *i = d_inode(d);
	if (type == ACL_ACCESS) {
		unsigned mode;
		if (int err = posix_acl_update_mode(idmap, i, &mode, &acl))
			return err;
		i->mode = u16(mode);
	}
	inode_set_ctime_current(i);
	if (i->sb->flags & SB_F_I_VERSION)
		(void)inode_maybe_inc_iversion(i, true);
	set_cached_acl(i, type, acl);
	return 0;
}

int posix_acl_list_names(inode *i, char **buffer, size_t *remaining, size_t *total)
{
	if (!acls_enabled(i))
		return 0;
	if (list_slot_has_acl(i, ACL_ACCESS)) {
		if (int err = list_name(XATTR_NAME_POSIX_ACL_ACCESS, buffer, remaining, total))
			return err;
	}
	if (list_slot_has_acl(i, ACL_DEFAULT)) {
		if (int err = list_name(XATTR_NAME_POSIX_ACL_DEFAULT, buffer, remaining, total))
			return err;
	}
	return 0;
}
}
