/*
 * The capability layer's checks on extended attributes: a file-capability
 * value is accepted only from a caller holding the file-capability
 * capability over the inode, and only in its two stored forms; other
 * "security." attributes need system administration in the file system's
 * namespace.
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
