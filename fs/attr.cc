/*
 * Attribute changes: notify_change validates a change record, fills in its
 * times and hands it to the file system's setattr (or the in-memory one);
 * setattr_prepare checks the caller's right to each field and
 * setattr_copy stores the validated fields. Nothing is stored before the
 * file system's setattr runs, so a refused change leaves the inode as it was.
 */
#include <norva/bug.h>
#include <norva/capability.h>
#include <norva/cred.h>
#include <norva/dcache.h>
#include <norva/errno.h>
#include <norva/filelock.h>
#include <norva/fs.h>
#include <norva/fsnotify.h>
#include <norva/fs_attr.h>
#include <norva/libfs.h>
#include <norva/mnt_idmapping.h>
#include <norva/sched.h>
#include <norva/signal.h>
#include <norva/xattr_caps.h>

#include <asm/current.h>

// Carries an attribute change from the request to the inode. notify_change wants the inode's rwsem
// held; it tests the inode flags, edits the change record in place, breaks delegations and calls
// setattr. setattr_prepare and setattr_copy are the two halves for a setattr to use in that order,
// first judging the record and then storing it. When a delegation is in the way, the caller gets
// -EWOULDBLOCK and a pinned inode to pass to delegation_break_wait before it tries again.
#define SIGXFSZ 25

namespace
{

constexpr u32 OWNER_BITS = ATTR_MODE | ATTR_UID | ATTR_GID | ATTR_TIMES_SET;

bool caller_is_owner(mnt_idmap *idmap, const inode *i)
{
	return vfsuid_eq_kuid(make_vfsuid(idmap, i->sb->user_ns, i->uid), current_cred()->fsuid);
}

// The capability counts only if the mount can express both the inode's owner and its group; an
// inode with an unmapped id is refused whatever the caller holds.
bool capable_wrt(mnt_idmap *idmap, const inode *i, int cap)
{
	return vfsuid_valid(make_vfsuid(idmap, i->sb->user_ns, i->uid)) &&
	       vfsgid_valid(make_vfsgid(idmap, i->sb->user_ns, i->gid)) &&
	       ns_capable(&init_user_ns, cap);
}

// Without CAP_CHOWN an owner may only "change" the uid to what it already is: for a file of uid
// 1000, its owner may set 1000 but not 2000. The last case lets a holder of CAP_CHOWN in the super
// block's namespace take over a file whose owner has no mapping.
bool chown_ok(mnt_idmap *idmap, const inode *i, vfsuid_t uid)
{
	vfsuid_t owner = make_vfsuid(idmap, i->sb->user_ns, i->uid);
	if (vfsuid_eq_kuid(owner, current_cred()->fsuid) && vfsuid_eq(uid, owner))
		return true;
	if (capable_wrt(idmap, i, CAP_CHOWN))
		return true;
	return !vfsuid_valid(owner) && ns_capable(i->sb->user_ns, CAP_CHOWN);
}

bool chgrp_ok(mnt_idmap *idmap, const inode *i, vfsgid_t gid)
{
	vfsgid_t group = make_vfsgid(idmap, i->sb->user_ns, i->gid);
	// An owner may keep the present group or pick one it belongs to; other groups need CAP_CHOWN.
	if (caller_is_owner(idmap, i) &&
	    ((vfsgid_valid(group) && gid.val == group.val) || vfsgid_in_group_p(gid)))
		return true;
	if (capable_wrt(idmap, i, CAP_CHOWN))
		return true;
	return !vfsgid_valid(group) && ns_capable(i->sb->user_ns, CAP_CHOWN);
}

/* Whether the caller keeps a set-group-id bit for the given group. */
bool keeps_sgid(mnt_idmap *idmap, const inode *i, vfsgid_t gid)
{
	return vfsgid_in_group_p(gid) || capable_wrt(idmap, i, CAP_FSETID);
}

} // namespace

extern "C" {

int setattr_permitted(mnt_idmap *idmap, inode *i, u32 valid)
{
	bool frozen = i->flags & (INODE_F_IMMUTABLE | INODE_F_APPEND);
	if ((valid & OWNER_BITS) && frozen)
		return -EPERM;
	if (!(valid & ATTR_TOUCH))
		return 0;
	if (i->flags & INODE_F_IMMUTABLE)
		return -EPERM;
	// A touch needs less than setting chosen times: write permission is enough for a caller that
	// is not the owner.
	if (inode_owner_or_capable(idmap, i))
		return 0;
	return inode_permission(idmap, i, PERM_WRITE);
}

int inode_newsize_ok(const inode *i, s64 size)
{
	if (size < 0)
		return -EINVAL;
	// The limits apply to growth only, so a file already above them can still shrink. An unchanged
	// size takes the else branch and is refused on a swap file too.
	if (size > i->size) {
		unsigned long limit = rlimit_current(RLIMIT_FSIZE);
		if (limit != RLIM_INFINITY && u64(size) > limit) {
			(void)send_sig(SIGXFSZ, current, 0);
			return -EFBIG;
		}
		if (size > i->sb->maxbytes)
			return -EFBIG;
	} else if (i->flags & INODE_F_SWAPFILE) {
		return -ETXTBSY;
	}
	return 0;
}

int setattr_prepare(mnt_idmap *idmap, dentry *d, inode_attr_change *change)
{
	inode *i = d_inode(d);
	u32 valid = change->valid;
	// Size checks stand outside the ATTR_FORCE test: forcing skips the ownership rules, not the
	// limits.
	if (valid & ATTR_SIZE) {
		if (i->flags & INODE_F_SIZE_LOCKED)
			return -EPERM;
		if (int err = inode_newsize_ok(i, change->size))
			return err;
	}
	if (!(valid & ATTR_FORCE)) {
		if ((valid & ATTR_UID) && !chown_ok(idmap, i, change->uid))
			return -EPERM;
		if ((valid & ATTR_GID) && !chgrp_ok(idmap, i, change->gid))
			return -EPERM;
		if (valid & ATTR_MODE) {
			if (!inode_owner_or_capable(idmap, i))
				return -EPERM;
			// Judged by the group the file will have, so one change that sets both group and mode
			// is tested against the new group. The bit is dropped silently, not refused.
			vfsgid_t g = (valid & ATTR_GID)
					 ? change->gid
					 : make_vfsgid(idmap, i->sb->user_ns, i->gid);
			if (!keeps_sgid(idmap, i, g))
				change->mode &= u16(~MODE_SETGID);
		}
		if ((valid & (ATTR_ATIME_SET | ATTR_MTIME_SET | ATTR_TIMES_SET)) &&
		    !inode_owner_or_capable(idmap, i))
			return -EPERM;
	}
	/* A write or an owner change takes the file's capabilities away. */
	if (valid & ATTR_KILL_PRIV) {
		int err = commoncap_inode_killpriv(idmap, d);
		// A file system that does not support these attributes has none to remove, so this error
		// does not stop the change.
		if (err && err != -EOPNOTSUPP)
			return err;
	}
	return 0;
}

void setattr_copy(mnt_idmap *idmap, inode *i, const inode_attr_change *change)
{
	u32 valid = change->valid;
	user_namespace *ns = i->sb->user_ns;
	if (valid & ATTR_UID)
		i->uid = from_vfsuid(idmap, ns, change->uid);
	// Owner and group are stored before the mode because keeps_sgid below reads them from the
	// inode.
	if (valid & ATTR_GID)
		i->gid = from_vfsgid(idmap, ns, change->gid);
	if (valid & ATTR_MODE) {
		unsigned mode = change->mode;
		if (!keeps_sgid(idmap, i, make_vfsgid(idmap, ns, i->gid)))
			mode &= ~MODE_SETGID;
		i->mode = u16(mode);
	}
	// For these inodes the ctime setter picks the stamp and returns it; reusing that value keeps
	// atime and mtime equal to the ctime of the same change.
	if (i->op_flags & IOP_MGTIME) {
		timespec64 now;
		if (valid & ATTR_CTIME_SET)
			now = inode_set_ctime_delegated(i, change->ctime);
		else if (valid & ATTR_CTIME)
			now = inode_set_ctime_current(i);
		else
			now = current_time(i);
		if (valid & ATTR_ATIME_SET)
			inode_set_atime_to_ts(i, change->atime);
		else if (valid & ATTR_ATIME)
			inode_set_atime_to_ts(i, now);
		if (valid & ATTR_MTIME_SET)
			inode_set_mtime_to_ts(i, change->mtime);
		else if (valid & ATTR_MTIME)
			inode_set_mtime_to_ts(i, now);
		return;
	}
	// No test for the _SET bits is needed here: notify_change has already put either the caller's
	// time or the current one in each field.
	if (valid & ATTR_ATIME)
		inode_set_atime_to_ts(i, change->atime);
	if (valid & ATTR_MTIME)
		inode_set_mtime_to_ts(i, change->mtime);
	if (valid & ATTR_CTIME_SET)
		(void)inode_set_ctime_delegated(i, change->ctime);
	else if (valid & ATTR_CTIME)
		(void)inode_set_ctime_to_ts(i, change->ctime);
}

int delegation_try_break(inode *i, inode **delegated)
{
	int err = break_lease(i, LEASE_BREAK_DELEG | LEASE_BREAK_NONBLOCK);
	if (err == -EWOULDBLOCK && delegated) {
		// Both references outlive the caller's lock: one keeps the inode, the other the super
		// block, until delegation_break_wait drops them. With a null delegated the caller just
		// gets the error.
		ihold(i);
		atomic_inc(&i->sb->active);
		*delegated = i;
	}
	return err;
}

int delegation_break_wait(inode **delegated)
{
	inode *i = *delegated;
	*delegated = nullptr;
	int err = break_lease(i, LEASE_BREAK_DELEG);
	// Read before iput, which may free the inode.
	super_block *sb = i->sb;
	iput(i);
	deactivate_super(sb);
	return err;
}

int notify_change(mnt_idmap *idmap, dentry *d, inode_attr_change *change, inode **delegated)
{
	inode *i = d_inode(d);
	WARN_ON_ONCE(!load_once(i->i_rwsem.count_word));
	if (int err = setattr_permitted(idmap, i, change->valid))
		return err;
	if (change->valid & ATTR_MODE) {
		if (mode_is_lnk(i->mode))
			return -EOPNOTSUPP;
		// A file that gains a set-id bit has something to strip on write again, so the shortcut
		// flag has to go.
		if (change->mode & (MODE_SETUID | MODE_SETGID))
			i->flags &= ~INODE_F_NOSEC;
	}
	timespec64 now = current_time(i);
	change->atime =
	    (change->valid & ATTR_ATIME_SET) ? timestamp_truncate(change->atime, i) : now;
	change->ctime =
	    (change->valid & ATTR_CTIME_SET) ? timestamp_truncate(change->ctime, i) : now;
	change->mtime =
	    (change->valid & ATTR_MTIME_SET) ? timestamp_truncate(change->mtime, i) : now;
	if (change->valid & ATTR_KILL_PRIV) {
		int carries = commoncap_inode_need_killpriv(d);
		if (carries < 0)
			return carries;
		// With nothing to remove, the bit is dropped, so a change that asked for nothing else ends
		// as a no-op below.
		if (!carries)
			change->valid &= ~ATTR_KILL_PRIV;
	}
	// The kill bits are turned into a mode below and would clash with one the caller chose.
	BUG_ON((change->valid & (ATTR_KILL_SUID | ATTR_KILL_SGID)) && (change->valid & ATTR_MODE));
	if ((change->valid & ATTR_KILL_SUID) && (i->mode & MODE_SETUID)) {
		change->valid |= ATTR_MODE;
		change->mode = u16(i->mode & ~MODE_SETUID);
	}
	if ((change->valid & ATTR_KILL_SGID) && (i->mode & MODE_SETGID)) {
		// Starts from the inode's mode only if the set-user-id step has not built one. For 06755
		// with both kill bits, that step gives 02755 and this one 0755; starting afresh would
		// bring set-user-id back.
		if (!(change->valid & ATTR_MODE)) {
			change->valid |= ATTR_MODE;
			change->mode = i->mode;
		}
		change->mode &= u16(~MODE_SETGID);
	}
	if (!(change->valid & ~(ATTR_KILL_SUID | ATTR_KILL_SGID)))
		return 0;
	user_namespace *ns = i->sb->user_ns;
	if ((change->valid & ATTR_UID) && !uid_valid(from_vfsuid(idmap, ns, change->uid)))
		return -EOVERFLOW;
	if ((change->valid & ATTR_GID) && !gid_valid(from_vfsgid(idmap, ns, change->gid)))
		return -EOVERFLOW;
	// An id that stays must be mappable as well, so an inode with an unmapped owner can be changed
	// only if the same change replaces that owner.
	if (!(change->valid & ATTR_UID) && !vfsuid_valid(make_vfsuid(idmap, ns, i->uid)))
		return -EOVERFLOW;
	if (!(change->valid & ATTR_GID) && !vfsgid_valid(make_vfsgid(idmap, ns, i->gid)))
		return -EOVERFLOW;
	/* A change not made for a delegation holder breaks the inode's delegations first. */
	if (!(change->valid & ATTR_DELEGATED)) {
		if (int err = delegation_try_break(i, delegated))
			return err;
	}
	int err = i->ops && i->ops->setattr ? i->ops->setattr(idmap, d, change)
					    : simple_setattr(idmap, d, change);
	if (!err)
		fsnotify_attr_change(d, change->valid);
	return err;
}
}
