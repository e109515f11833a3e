/*
 * The capability layer's part in extended attributes: a file-capability
 * value is accepted only from a caller holding the file-capability
 * capability over the inode, and only in its two stored forms; it is shown
 * to each reader in the form its namespace can see; a write or an owner
 * change removes it. Other "security." attributes need system
 * administration in the file system's namespace.
 */
#include <norva/byteorder.h>
#include <norva/capability.h>
#include <norva/cred.h>
#include <norva/dcache.h>
#include <norva/errno.h>
#include <norva/fs.h>
#include <norva/mnt_idmapping.h>
#include <norva/slab.h>
#include <norva/string.h>
#include <norva/uidgid.h>
#include <norva/xattr.h>
#include <norva/xattr_caps.h>

namespace
{

/* The stored value: little-endian words, the revision in the first word's top byte. */
struct file_caps_value {
	le32 magic_etc;
	le32 data[4];
	le32 rootid;
};
static_assert(sizeof(file_caps_value) == XATTR_CAPS_SZ_3);
static_assert(offsetof(file_caps_value, rootid) == XATTR_CAPS_SZ_2);

bool starts_with(const char *name, const char *prefix)
{
	return !strncmp(name, prefix, strlen(prefix));
}

/* A kernel uid as the caller's namespace names it (namespaces map ids to themselves). */
u32 uid_seen_by_caller(kuid_t k)
{
	return k.val;
}

/* Whether k is root in the caller's namespace or one of its ancestors. */
bool root_in_caller_lineage(kuid_t k)
{
	if (!uid_valid(k))
		return false;
	for (user_namespace *ns = current_cred()->user_ns; ns; ns = ns->parent) {
		if (uid_eq(k, make_kuid(ns, 0)))
			return true;
		if (ns == &init_user_ns)
			break;
	}
	return false;
}

} // namespace

extern "C" {

int commoncap_convert_nscap(mnt_idmap *idmap, dentry *d, const void **value, size_t size)
{
	inode *i = d_inode(d);
	if (!i || !*value)
		return -EINVAL;
	file_caps_value caps{};
	if (size != XATTR_CAPS_SZ_2 && size != XATTR_CAPS_SZ_3)
		return -EINVAL;
	memcpy(&caps, *value, size);
	u32 magic = le32_to_cpu(caps.magic_etc);
	u32 revision = magic & VFS_CAP_REVISION_MASK;
	if (!(revision == VFS_CAP_REVISION_2 && size == XATTR_CAPS_SZ_2) &&
	    !(revision == VFS_CAP_REVISION_3 && size == XATTR_CAPS_SZ_3))
		return -EINVAL;
	/* Giving a file capabilities is itself a privilege over that file. */
	if (!capable_wrt_inode_uidgid(idmap, i, CAP_SETFCAP))
		return -EPERM;
	if (revision == VFS_CAP_REVISION_2 && idmap == &nop_mnt_idmap &&
	    ns_capable(i->sb->user_ns, CAP_SETFCAP))
		return int(size);
	/* The caller's root uid, seen through the mount, named in the file system's namespace. */
	user_namespace *caller_ns = current_cred()->user_ns;
	u32 root_in_caller = revision == VFS_CAP_REVISION_2 ? 0 : le32_to_cpu(caps.rootid);
	kuid_t kroot = make_kuid(caller_ns, root_in_caller);
	if (!uid_valid(kroot))
		return -EINVAL;
	kuid_t fs_root = from_vfsuid(idmap, i->sb->user_ns, vfsuid_t{kroot.val});
	if (!uid_valid(fs_root))
		return -EINVAL;
	auto *out = static_cast<file_caps_value *>(kmalloc(sizeof(file_caps_value), GFP_KERNEL));
	if (!out)
		return -ENOMEM;
	*out = caps;
	out->magic_etc = cpu_to_le32(VFS_CAP_REVISION_3 | (magic & VFS_CAP_FLAGS_EFFECTIVE));
	out->rootid = cpu_to_le32(from_kuid_munged(i->sb->user_ns, fs_root));
	*value = out;
	return int(sizeof(*out));
}

int commoncap_inode_need_killpriv(dentry *d)
{
	inode *i = d_inode(d);
	if (!i || !(i->op_flags & IOP_XATTR))
		return 0;
	return vfs_getxattr_nocheck(d, i, XATTR_NAME_CAPS, nullptr, 0) > 0;
}

int commoncap_inode_killpriv(mnt_idmap *idmap, dentry *d)
{
	int err = vfs_removexattr_nocheck(idmap, d, XATTR_NAME_CAPS);
	return err == -EOPNOTSUPP ? 0 : err;
}

int commoncap_inode_getsecurity(mnt_idmap *idmap, inode *i, const char *name, void **buffer,
				bool alloc)
{
	if (strcmp(name, "capability"))
		return -EOPNOTSUPP;
	dentry *d = d_find_any_alias(i);
	if (!d)
		return -EINVAL;
	file_caps_value caps{};
	ssize_t got = vfs_getxattr_nocheck(d, i, XATTR_NAME_CAPS, &caps, sizeof(caps));
	dput(d);
	if (got == -ERANGE)
		return -EINVAL;
	if (got < 0)
		return int(got);
	u32 magic = le32_to_cpu(caps.magic_etc);
	u32 revision = magic & VFS_CAP_REVISION_MASK;
	if (!(revision == VFS_CAP_REVISION_2 && size_t(got) == XATTR_CAPS_SZ_2) &&
	    !(revision == VFS_CAP_REVISION_3 && size_t(got) == XATTR_CAPS_SZ_3))
		return -EINVAL;
	/* The stored root uid, through the file system's namespace and the mount. */
	u32 stored_root = revision == VFS_CAP_REVISION_2 ? 0 : le32_to_cpu(caps.rootid);
	kuid_t kroot = make_kuid(i->sb->user_ns, stored_root);
	vfsuid_t vroot = make_vfsuid(idmap, i->sb->user_ns, kroot);
	kuid_t seen = {vroot.val};
	u32 mapped = uid_seen_by_caller(seen);
	file_caps_value shown = caps;
	size_t size;
	if (uid_valid(seen) && mapped != 0) {
		shown.magic_etc =
		    cpu_to_le32(VFS_CAP_REVISION_3 | (magic & VFS_CAP_FLAGS_EFFECTIVE));
		shown.rootid = cpu_to_le32(mapped);
		size = XATTR_CAPS_SZ_3;
	} else if (root_in_caller_lineage(seen)) {
		shown.magic_etc =
		    cpu_to_le32(VFS_CAP_REVISION_2 | (magic & VFS_CAP_FLAGS_EFFECTIVE));
		size = XATTR_CAPS_SZ_2;
	} else {
		return -EOVERFLOW;
	}
	if (alloc) {
		void *out = kmalloc(size, GFP_KERNEL);
		if (!out)
			return -ENOMEM;
		memcpy(out, &shown, size);
		*buffer = out;
	}
	return int(size);
}

int commoncap_inode_setxattr(dentry *d, const char *name)
{
	if (!starts_with(name, XATTR_SECURITY_PREFIX))
		return 0;
	/* The file-capability value was judged by its conversion. */
	if (!strcmp(name, XATTR_NAME_CAPS))
		return 0;
	user_namespace *ns = d->sb ? d->sb->user_ns : nullptr;
	return ns_capable(ns, CAP_SYS_ADMIN) ? 0 : -EPERM;
}

int commoncap_inode_removexattr(mnt_idmap *idmap, dentry *d, const char *name)
{
	if (!starts_with(name, XATTR_SECURITY_PREFIX))
		return 0;
	if (!strcmp(name, XATTR_NAME_CAPS)) {
		inode *i = d_inode(d);
		if (!i)
			return -EINVAL;
		return capable_wrt_inode_uidgid(idmap, i, CAP_SETFCAP) ? 0 : -EPERM;
	}
	user_namespace *ns = d->sb ? d->sb->user_ns : nullptr;
	return ns_capable(ns, CAP_SYS_ADMIN) ? 0 : -EPERM;
}
}
