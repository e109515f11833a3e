/*
 * Permission checks: the owner/group/other algorithm with the capability
 * overrides, the full inode check (read-only, immutable, the file system's
 * own operation), the checks before a directory changes, and the protected
 * link settings that harden world-writable sticky directories. A caller who
 * is not the owner is first judged by the inode's access ACL, when its file
 * system keeps them.
 */
#include <norva/bug.h>
#include <norva/capability.h>
#include <norva/cred.h>
#include <norva/err.h>
#include <norva/fs_attr.h>
#include <norva/errno.h>
#include <norva/mnt_idmapping.h>
#include <norva/init.h>
#include <norva/mount.h>
#include <norva/posix_acl.h>
#include <norva/sysctl.h>

#include "fs_settings.h"
#include "internal.h"

/*
 * The link protections are on by default: with them off, a world-writable
 * sticky directory is open to link and FIFO squatting. 0 still turns each off.
 */
int sysctl_protected_symlinks = 1;
int sysctl_protected_hardlinks = 1;
int sysctl_protected_fifos = 1;
int sysctl_protected_regular = 2;
// proc_dointvec_minmax reads its bounds through the table's last two pointers, so these must
// outlive the table. Symlinks and hard links take 0 to 1, FIFOs and regular files 0 to 2.
static constinit int int_zero = 0, int_one = 1, int_two = 2;

const sysctl_table_entry namei_sysctls[] = {
    {"protected_symlinks", &sysctl_protected_symlinks, sizeof(int), 0644, proc_dointvec_minmax,
     nullptr, &int_zero, &int_one},
    {"protected_hardlinks", &sysctl_protected_hardlinks, sizeof(int), 0644, proc_dointvec_minmax,
     nullptr, &int_zero, &int_one},
    {"protected_fifos", &sysctl_protected_fifos, sizeof(int), 0644, proc_dointvec_minmax, nullptr,
     &int_zero, &int_two},
    {"protected_regular", &sysctl_protected_regular, sizeof(int), 0644, proc_dointvec_minmax,
     nullptr, &int_zero, &int_two},
};
static_assert(sizeof(namei_sysctls) / sizeof(namei_sysctls[0]) == 4);
SYSCTL_TABLE_LATE(namei_sysctls_init, "fs", namei_sysctls, 4);

namespace
{

vfsuid_t owner_of(mnt_idmap *idmap, const inode *i)
{
	return make_vfsuid(idmap, i->sb->user_ns, i->uid);
}

vfsgid_t group_of(mnt_idmap *idmap, const inode *i)
{
	return make_vfsgid(idmap, i->sb->user_ns, i->gid);
}

kuid_t caller_fsuid(void)
{
	return current_cred()->fsuid;
}

bool caller_owns(mnt_idmap *idmap, const inode *i)
{
	return vfsuid_eq_kuid(owner_of(idmap, i), caller_fsuid());
}

/* A capability that counts for this inode: its owner and group must be mapped. */
bool capable_for_inode(mnt_idmap *idmap, const inode *i, int cap)
{
	return vfsuid_valid(owner_of(idmap, i)) && vfsgid_valid(group_of(idmap, i)) &&
	       ns_capable(&init_user_ns, cap);
}

bool owner_or_capable(mnt_idmap *idmap, const inode *i)
{
	return caller_owns(idmap, i) || capable_for_inode(idmap, i, CAP_FOWNER);
}

/*
 * The access ACL's answer: 0 or -EACCES (or its own error), -EAGAIN when
 * there is none, -ECHILD when a lock-free caller finds it not cached.
 */
int access_acl_decides(mnt_idmap *idmap, inode *i, int mask)
{
	// A lock-free caller must not sleep, so it looks at the cached ACL alone. No reference is
	// taken on it, hence the check ends before rcu_read_unlock.
	if (mask & PERM_NOT_BLOCK) {
		rcu_read_lock();
		posix_acl *acl = get_cached_acl_rcu(i, ACL_ACCESS);
		int ret = -EAGAIN;
		// A set low bit marks a value that is no ACL pointer and must not be followed; -ECHILD
		// asks for another try without PERM_NOT_BLOCK.
		if (uintptr_t(acl) & 1)
			ret = -ECHILD;
		else if (acl)
			ret = posix_acl_access_check(idmap, i, acl, mask);
		rcu_read_unlock();
		return ret;
	}
	posix_acl *acl = get_inode_acl(i, ACL_ACCESS);
	if (is_error_ptr(acl))
		return int(ptr_error(acl));
	if (!acl)
		return -EAGAIN;
	int ret = posix_acl_access_check(idmap, i, acl, mask);
	posix_acl_drop(acl);
	return ret;
}

} // namespace

extern "C" {

int generic_permission(mnt_idmap *idmap, inode *i, int mask)
{
	unsigned mode = i->mode;
	// The three request bits are repeated for each class: a read, 4, becomes 0444, which mode 0644
	// covers and 0640 does not. Flags beyond these bits stay in mask for the ACL code.
	unsigned r = unsigned(mask) & 7;
	/* Every class has the bits: only an ACL could say otherwise. */
	if (!((r * 0111) & ~mode) && (!load_once(i->acl) || !(i->sb->flags & SB_F_POSIXACL)))
		return 0;
	bool acls = i->sb->flags & SB_F_POSIXACL;
	unsigned bits;
	// The owner is judged by the owner bits alone, even where the others have more: with mode 0077
	// the owner cannot read unless a capability helps. The ACL is not asked either.
	if (vfsuid_valid(owner_of(idmap, i)) && caller_owns(idmap, i)) {
		bits = mode >> 6;
		if ((bits & r) == r)
			return 0;
		goto overrides;
	}
	if (acls && (mode & 0070)) {
		int ret = access_acl_decides(idmap, i, mask);
		// A refusal by the ACL can still be overridden by a capability. -EAGAIN means there is no
		// ACL and the mode bits decide; other results, -ECHILD among them, go straight back.
		if (ret == -EACCES)
			goto overrides;
		if (ret != -EAGAIN)
			return ret;
	}
	// Group membership is looked up just when it can change the answer. For a read, mode 0644
	// gives group and others the same bit, so there is no look-up; 0640 needs one.
	if ((mode ^ (mode >> 3)) & r)
		bits = vfsgid_in_group_p(group_of(idmap, i)) ? mode >> 3 : mode;
	else
		bits = mode;
	if ((bits & r) == r)
		return 0;

overrides:
	// CAP_DAC_READ_SEARCH covers listing and searching a directory, but for other inodes a plain
	// read and nothing more.
	if (mode_is_dir(mode)) {
		if (!(r & PERM_WRITE) && capable_for_inode(idmap, i, CAP_DAC_READ_SEARCH))
			return 0;
	} else {
		if (r == PERM_READ && capable_for_inode(idmap, i, CAP_DAC_READ_SEARCH))
			return 0;
		// Without an execute bit in at least one class the file is no program, so even
		// CAP_DAC_OVERRIDE must not grant execution.
		if ((r & PERM_EXEC) && !(mode & MODE_EXEC_ALL))
			return -EACCES;
	}
	if (capable_for_inode(idmap, i, CAP_DAC_OVERRIDE))
		return 0;
	return -EACCES;
}

int inode_permission(mnt_idmap *idmap, inode *i, int mask)
{
	// These refusals come before generic_permission, so no capability lifts them. A read-only file
	// system stops writes to files, directories and links; a device node there stays writable,
	// since the data goes to the device.
	if (mask & PERM_WRITE) {
		unsigned m = i->mode;
		if ((i->sb->flags & SB_F_RDONLY) &&
		    (mode_is_reg(m) || mode_is_dir(m) || mode_is_lnk(m)))
			return -EROFS;
		if (i->flags & INODE_F_IMMUTABLE)
			return -EPERM;
		if (ids_unmapped(idmap, i))
			return -EACCES;
	}
	// An inode whose operations have no permission hook is marked once, under its lock, and later
	// calls skip the look at i->ops.
	if (!(load_once(i->op_flags) & IOP_FAST_PERM)) {
		if (i->ops->permission)
			return i->ops->permission(idmap, i, mask);
		spin_lock(&i->lock);
		i->op_flags |= IOP_FAST_PERM;
		spin_unlock(&i->lock);
	}
	return generic_permission(idmap, i, mask);
}

bool ids_unmapped(mnt_idmap *idmap, inode *i)
{
	return !vfsuid_valid(owner_of(idmap, i)) || !vfsgid_valid(group_of(idmap, i));
}

// Maps the caller's ids back to the ones the file system would store. If the mount shows stored
// ids 0 to 99 as 500 to 599, caller 505 becomes 5, while caller 5 has no stored id and gets false.
bool creator_ids_mapped(super_block *sb, mnt_idmap *idmap)
{
	const cred *c = current_cred();
	kuid_t fsuid = from_vfsuid(idmap, sb->user_ns, vfsuid_t{c->fsuid.val});
	kgid_t fsgid = from_vfsgid(idmap, sb->user_ns, vfsgid_t{c->fsgid.val});
	return fsuid.val != INVALID_ID && fsgid.val != INVALID_ID;
}

int may_create_dentry(mnt_idmap *idmap, inode *dir, dentry *child)
{
	if (d_is_positive(child))
		return -EEXIST;
	if (dir->flags & INODE_F_DEAD)
		return -ENOENT;
	if (!creator_ids_mapped(dir->sb, idmap))
		return -EOVERFLOW;
	return inode_permission(idmap, dir, PERM_WRITE | PERM_EXEC);
}

bool sticky_delete_denied(mnt_idmap *idmap, inode *dir, inode *i)
{
	kuid_t me = caller_fsuid();
	if (vfsuid_eq_kuid(owner_of(idmap, i), me) || vfsuid_eq_kuid(owner_of(idmap, dir), me))
		return false;
	return !capable_for_inode(idmap, i, CAP_FOWNER);
}

int may_delete_dentry(mnt_idmap *idmap, inode *dir, dentry *victim, bool isdir)
{
	if (d_is_negative(victim))
		return -ENOENT;
	inode *i = d_inode(victim);
	BUG_ON(victim->parent->d_inode != dir);
	if (ids_unmapped(idmap, i))
		return -EOVERFLOW;
	int err = inode_permission(idmap, dir, PERM_WRITE | PERM_EXEC);
	if (err)
		return err;
	// An append-only directory may gain names, so may_create_dentry has no such test, but it must
	// not lose them.
	if (dir->flags & INODE_F_APPEND)
		return -EPERM;
	if ((dir->mode & MODE_STICKY) && sticky_delete_denied(idmap, dir, i))
		return -EPERM;
	if (i->flags & (INODE_F_APPEND | INODE_F_IMMUTABLE | INODE_F_SWAPFILE))
		return -EPERM;
	if (isdir) {
		if (!d_is_dir(victim))
			return -ENOTDIR;
		if (d_is_root(victim))
			return -EBUSY;
	} else if (d_is_dir(victim)) {
		return -EISDIR;
	}
	if (dir->flags & INODE_F_DEAD)
		return -ENOENT;
	if (victim->d_flags & DF_FS_RENAMED)
		return -EBUSY;
	return 0;
}

int link_source_allowed(mnt_idmap *idmap, inode *source)
{
	if (ids_unmapped(idmap, source))
		return -EOVERFLOW;
	if (!load_once(sysctl_protected_hardlinks))
		return 0;
	unsigned m = source->mode;
	// Anyone may link a regular file they can read and write. Setgid matters only together with
	// group execute: 02644 passes that test, 02755 does not. Other sources need the owner or
	// CAP_FOWNER.
	bool safe = mode_is_reg(m) && !(m & MODE_SETUID) &&
		    (m & (MODE_SETGID | MODE_GROUP_EXEC)) != (MODE_SETGID | MODE_GROUP_EXEC) &&
		    inode_permission(idmap, source, PERM_READ | PERM_WRITE) == 0;
	if (safe || owner_or_capable(idmap, source))
		return 0;
	return -EPERM;
}

int link_follow_allowed(mnt_idmap *idmap, inode *link, vfsuid_t dir_owner, unsigned dir_mode,
			bool lock_free)
{
	if (!load_once(sysctl_protected_symlinks))
		return 0;
	vfsuid_t link_owner = owner_of(idmap, link);
	if (vfsuid_eq_kuid(link_owner, caller_fsuid()))
		return 0;
	if ((dir_mode & (MODE_STICKY | MODE_OTHER_WRITE)) != (MODE_STICKY | MODE_OTHER_WRITE))
		return 0;
	if (vfsuid_valid(dir_owner) && vfsuid_eq(link_owner, dir_owner))
		return 0;
	return lock_free ? -ECHILD : -EACCES;
}

int sticky_create_allowed(mnt_idmap *idmap, inode *i, vfsuid_t dir_owner, unsigned dir_mode)
{
	if (!(dir_mode & MODE_STICKY))
		return 0;
	bool reg = mode_is_reg(i->mode), fifo = mode_is_fifo(i->mode);
	int regular = load_once(sysctl_protected_regular),
	    fifos = load_once(sysctl_protected_fifos);
	if ((reg && !regular) || (fifo && !fifos))
		return 0;
	vfsuid_t owner = owner_of(idmap, i);
	if (vfsuid_eq(owner, dir_owner) || vfsuid_eq_kuid(owner, caller_fsuid()))
		return 0;
	// In a world-writable sticky directory a setting of 1 is enough to refuse. In one that only
	// the group can write it takes 2: at the defaults a FIFO under 01775 is allowed and a regular
	// file refused.
	if (dir_mode & MODE_OTHER_WRITE)
		return -EACCES;
	if ((dir_mode & MODE_GROUP_WRITE) && ((fifo && fifos >= 2) || (reg && regular >= 2)))
		return -EACCES;
	return 0;
}
}

extern "C" {

bool device_open_allowed(const path *p)
{
	return !(p->mnt->flags & MNT_F_NODEV) && !(p->dentry->sb->iflags & SB_IF_NODEV);
}

bool path_is_noexec(const path *p)
{
	const super_block *sb = p->dentry->sb;
	return (p->mnt->flags & MNT_F_NOEXEC) || (sb->iflags & SB_IF_NOEXEC) ||
	       (sb->flags & SB_F_NOEXEC);
}

int open_permission(mnt_idmap *idmap, const path *p, int acc, unsigned *open_flags)
{
	dentry *d = p->dentry;
	if (d_is_negative(d))
		return -ENOENT;
	inode *i = d_inode(d);
	unsigned mode = i->mode;
	if (mode_is_lnk(mode))
		return -ELOOP;
	if (mode_is_dir(mode)) {
		if (acc & PERM_WRITE)
			return -EISDIR;
		if (acc & PERM_EXEC)
			return -EACCES;
	} else if (mode_is_blk(mode) || mode_is_chr(mode)) {
		// Both the mount and the super block must allow devices. The truncation flag is dropped
		// next, so the append-only test further down does not see it.
		if (!device_open_allowed(p))
			return -EACCES;
		*open_flags &= ~OPEN_F_TRUNC;
		if (acc & PERM_EXEC)
			return -EACCES;
	} else if (mode_is_fifo(mode) || mode_is_sock(mode)) {
		*open_flags &= ~OPEN_F_TRUNC;
		if (acc & PERM_EXEC)
			return -EACCES;
	} else if (mode_is_reg(mode) && (acc & PERM_EXEC) && path_is_noexec(p)) {
		return -EACCES;
	}
	int err = inode_permission(idmap, i, acc | PERM_OPEN);
	if (err)
		return err;
	// Opening an append-only inode for writing must carry OPEN_F_APPEND, and truncation is refused
	// even along with it.
	if (i->flags & INODE_F_APPEND) {
		if ((acc & PERM_WRITE) && !(*open_flags & OPEN_F_APPEND))
			return -EPERM;
		if (*open_flags & OPEN_F_TRUNC)
			return -EPERM;
	}
	if ((*open_flags & OPEN_F_NOATIME) && !owner_or_capable(idmap, i))
		return -EPERM;
	return 0;
}
}
