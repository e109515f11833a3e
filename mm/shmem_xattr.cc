/*
 * tmpfs's extended-attribute handlers: "security.", "trusted." and "user."
 * names, all kept in the inode's in-memory table, and the two list-only
 * ACL names (the lists themselves live in the inode's cache slots). A store
 * charges the new attribute's space to the mount's inode-space limit before
 * it is made; what a replacement or removal takes away is given back.
 */
#include "shmem_xattr.h"

#include <norva/dcache.h>
#include <norva/err.h>
#include <norva/errno.h>
#include <norva/fs.h>
#include <norva/fs_attr.h>
#include <norva/libfs.h>
#include <norva/shmem_fs.h>
#include <norva/string.h>

namespace
{

long attribute_space(const char *full_name, size_t size)
{
	// Charge and refund both use this formula, so they balance for the same name and size. The
	// name counts with its prefix: "user.a" holding 3 bytes costs the overhead plus 6 plus 3.
	return long(simple_xattr_entry_overhead + strlen(full_name) + size);
}

int tmpfs_xattr_get(const xattr_prefix_handler *h, dentry *, inode *i, const char *suffix,
		    void *buffer, size_t size)
{
	tmpfs_xattrs *x = tmpfs_xattrs_of(i);
	return int(
	    simple_xattr_fetch(&x->table, &x->owner, xattr_full_name(h, suffix), buffer, size));
}

int tmpfs_xattr_set(const xattr_prefix_handler *h, mnt_idmap *, dentry *, inode *i,
		    const char *suffix, const void *value, size_t size, int flags)
{
	tmpfs_xattrs *x = tmpfs_xattrs_of(i);
	const char *name = xattr_full_name(h, suffix);
	// A null value is a removal and charges nothing; an empty but non-null value still pays for
	// the overhead and the name.
	long space = value ? attribute_space(name, size) : 0;
	if (space) {
		// Charging first means that a refused charge returns with the table untouched.
		int err = tmpfs_xattr_charge(i->sb, space);
		if (err)
			return err;
	}
	simple_xattr_entry *old =
	    simple_xattr_store(&x->table, &x->owner, name, value, size, flags);
	if (is_error_ptr(old)) {
		if (space)
			(void)tmpfs_xattr_charge(i->sb, -space);
		return int(ptr_error(old));
	}
	// The entry that was replaced or removed is measured by its own name and size, before it is
	// handed over for freeing. Replacing 10 bytes with 4 charges the full new cost, then refunds
	// the full old one: a net change of -6.
	if (old) {
		(void)tmpfs_xattr_charge(i->sb, -attribute_space(old->name, old->size));
		simple_xattr_free_deferred(old);
	}
	// Failed charges and stores have returned by now, so they leave the change time and version
	// alone.
	inode_set_ctime_current(i);
	(void)inode_maybe_inc_iversion(i, true);
	return 0;
}

constexpr xattr_prefix_handler tmpfs_security_handler = {
    .name = nullptr,
    .prefix = XATTR_SECURITY_PREFIX,
    .flags = 0,
    .list = nullptr,
    .get = tmpfs_xattr_get,
    .set = tmpfs_xattr_set,
};

constexpr xattr_prefix_handler tmpfs_trusted_handler = {
    .name = nullptr,
    .prefix = XATTR_TRUSTED_PREFIX,
    .flags = 0,
    .list = nullptr,
    .get = tmpfs_xattr_get,
    .set = tmpfs_xattr_set,
};

constexpr xattr_prefix_handler tmpfs_user_handler = {
    .name = nullptr,
    .prefix = XATTR_USER_PREFIX,
    .flags = 0,
    .list = nullptr,
    .get = tmpfs_xattr_get,
    .set = tmpfs_xattr_set,
};

} // namespace

extern "C" {

const xattr_prefix_handler *const tmpfs_xattr_handlers[] = {
    &acl_access_name_handler, &acl_default_name_handler, &tmpfs_security_handler,
    &tmpfs_trusted_handler,   &tmpfs_user_handler,       nullptr,
};

void tmpfs_xattrs_init(tmpfs_xattrs *x)
{
	x->table.ht = nullptr;
	INIT_LIST_HEAD(&x->owner);
}

size_t tmpfs_xattrs_release(tmpfs_xattrs *x)
{
	// Nothing is uncharged here; the total goes back to the caller.
	size_t freed = 0;
	simple_xattrs_remove_all(&x->table, &x->owner, &freed);
	simple_xattrs_table_destroy(&x->table);
	return freed;
}

ssize_t tmpfs_listxattr(dentry *d, char *buffer, size_t size)
{
	inode *i = d_inode(d);
	return simple_xattr_list_names(i, &tmpfs_xattrs_of(i)->owner, buffer, size);
}

int tmpfs_set_acl(mnt_idmap *idmap, dentry *d, posix_acl *acl, int type)
{
	inode *i = d_inode(d);
	// Removing an ACL (null) or setting a default one skips this check.
	if (type == ACL_ACCESS && acl && (tmpfs_file_seals(i) & F_SEAL_EXEC)) {
		unsigned mode = i->mode;
		int err = posix_acl_equiv_mode(acl, &mode);
		if (err < 0)
			return err;
		// Only a flipped execute bit is refused: under the seal, 0644 to 0755 fails, while 0644 to
		// 0600 goes on to the store.
		if ((mode ^ i->mode) & MODE_EXEC_ALL)
			return -EPERM;
	}
	return acl_set_in_memory(idmap, d, acl, type);
}
}
