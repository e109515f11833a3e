/*
 * Inode timestamps: what time an inode gets (coarse, truncated to the
 * super block's range and granularity, fine-grained for multigrain inodes
 * whose change time was seen), when an access must update the access time,
 * and the owner and set-id rules of new inodes, writes and owner changes.
 */
#include <norva/bug.h>
#include <norva/capability.h>
#include <norva/cred.h>
#include <norva/dcache.h>
#include <norva/errno.h>
#include <norva/file.h>
#include <norva/fs.h>
#include <norva/libfs.h>
#include <norva/fs_attr.h>
#include <norva/mnt_idmapping.h>
#include <norva/mount.h>
#include <norva/printk.h>
#include <norva/timekeeping.h>
#include <norva/writeback.h>
#include <norva/xattr_caps.h>

namespace
{

// ctime_nsec holds the nanoseconds and the queried flag in one word, so a reader has to mask the
// flag off.
constexpr u32 NSEC_MASK = ~CTIME_QUERIED;
/* The file mode bit of opens that leave modification and change times alone. */
constexpr u32 FM_NO_CMTIME = 0x800;
/* A day less one second: relative access time updates at most once a day. */
constexpr u32 RELATIME_WINDOW = 86399;

bool is_mgtime(const inode *i)
{
	return i->op_flags & IOP_MGTIME;
}

timespec64 coarse_now(void)
{
	timespec64 t;
	ktime_get_coarse_real_ts64_floored(&t);
	return t;
}

// The owner as seen through the mount's id map. An id without a mapping comes back invalid, and
// callers check for that.
vfsuid_t owner_seen(mnt_idmap *idmap, const inode *i)
{
	return make_vfsuid(idmap, i->sb->user_ns, i->uid);
}

vfsgid_t group_seen(mnt_idmap *idmap, const inode *i)
{
	return make_vfsgid(idmap, i->sb->user_ns, i->gid);
}

/* Stores a change time for a multigrain inode unless a newer one won: the stored one. */
timespec64 ctime_publish(inode *i, timespec64 now, u32 seen)
{
	// The new word carries no queried flag, so a successful exchange also resets it until the next
	// inode_query_ctime.
	u32 want = u32(now.tv_nsec);
	u32 expect = seen;
	for (int tries = 0; tries < 2; tries++) {
		if (__atomic_compare_exchange_n(&i->ctime_nsec, &expect, want, false,
						__ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) {
			store_once(i->ctime_sec, now.tv_sec);
			return now;
		}
		/* Only the queried flag came in: try once more with it. */
		if (!(seen & CTIME_QUERIED) && expect == (seen | CTIME_QUERIED)) {
			seen = expect;
			continue;
		}
		break;
	}
	return {load_once(i->ctime_sec), long(load_once(i->ctime_nsec) & NSEC_MASK)};
}

} // namespace

extern "C" {

timespec64 timestamp_truncate(timespec64 t, inode *i)
{
	super_block *sb = i->sb;
	u32 gran = sb->time_gran;
	s64 sec = t.tv_sec;
	// Both limits at zero mean that the super block sets no range.
	if (sb->time_min || sb->time_max) {
		if (sec < sb->time_min)
			sec = sb->time_min;
		else if (sec > sb->time_max)
			sec = sb->time_max;
	}
	if (sec != t.tv_sec) {
		t.tv_sec = sec;
		// A clamped time lands exactly on the limit, so the old fraction no longer applies.
		t.tv_nsec = 0;
	}
	if (gran == 1) {
	} else if (gran == NSEC_PER_SEC) {
		t.tv_nsec = 0;
	} else if (gran > 1 && gran < NSEC_PER_SEC) {
		// Rounds down: with a granularity of 100, 123456789 becomes 123456700.
		t.tv_nsec -= t.tv_nsec % gran;
	} else {
		WARN(1, "invalid file time granularity: %u", gran);
	}
	return t;
}

timespec64 current_time(inode *i)
{
	timespec64 now = coarse_now();
	if (is_mgtime(i)) {
		u32 cns = load_once(i->ctime_nsec);
		// A reader has already seen this very coarse stamp; a change in the same tick would look
		// like no change, so the fine clock is read instead.
		if ((cns & CTIME_QUERIED) && (cns & NSEC_MASK) == u32(now.tv_nsec))
			ktime_get_real_ts64(&now);
	}
	return timestamp_truncate(now, i);
}

timespec64 inode_get_atime(const inode *i)
{
	return {i->atime_sec, long(i->atime_nsec)};
}

timespec64 inode_get_mtime(const inode *i)
{
	return {i->mtime_sec, long(i->mtime_nsec)};
}

timespec64 inode_get_ctime(const inode *i)
{
	return {load_once(i->ctime_sec), long(load_once(i->ctime_nsec) & NSEC_MASK)};
}

void inode_set_atime_to_ts(inode *i, timespec64 t)
{
	i->atime_sec = t.tv_sec;
	i->atime_nsec = u32(t.tv_nsec);
}

void inode_set_mtime_to_ts(inode *i, timespec64 t)
{
	i->mtime_sec = t.tv_sec;
	i->mtime_nsec = u32(t.tv_nsec);
}

timespec64 inode_set_ctime_to_ts(inode *i, timespec64 t)
{
	// Normalising first keeps the nanoseconds within one second, clear of the flag's bit. The
	// plain store also drops a queried flag.
	t = timespec64_normalised(t.tv_sec, t.tv_nsec);
	store_once(i->ctime_sec, t.tv_sec);
	store_once(i->ctime_nsec, u32(t.tv_nsec));
	return t;
}

timespec64 inode_query_ctime(inode *i)
{
	// The flag is set before the time is read. In the other order, a change in between could reuse
	// the coarse stamp just handed out.
	if (is_mgtime(i))
		__atomic_fetch_or(&i->ctime_nsec, CTIME_QUERIED, __ATOMIC_ACQ_REL);
	return inode_get_ctime(i);
}

timespec64 inode_set_ctime_current(inode *i)
{
	timespec64 now = timestamp_truncate(coarse_now(), i);
	if (!is_mgtime(i))
		return inode_set_ctime_to_ts(i, now);
	u32 seen = load_once(i->ctime_nsec);
	timespec64 stored = {load_once(i->ctime_sec), long(seen & NSEC_MASK)};
	// Fine time is taken only if the old stamp was seen and the coarse clock has not moved past
	// it; otherwise the coarse time already differs.
	if ((seen & CTIME_QUERIED) && !timespec64_before(stored, now)) {
		timespec64 fine;
		ktime_get_real_ts64(&fine);
		timekeeping_real_ts64_floor_update(&fine);
		now = timestamp_truncate(fine, i);
	}
	// seen is compared with its flag included, so a queried word does not match and goes on to be
	// published.
	if (seen == u32(now.tv_nsec) && stored.tv_sec == now.tv_sec)
		return now;
	return ctime_publish(i, now, seen);
}

// Takes a change time supplied by the caller. One not later than the stored time is ignored, and
// one ahead of the coarse clock is cut to now: with 100 stored and the clock at 103, an update of
// 105 becomes 103.
timespec64 inode_set_ctime_delegated(inode *i, timespec64 update)
{
	timespec64 stored = inode_get_ctime(i);
	if (!timespec64_before(stored, update))
		return stored;
	timespec64 now = coarse_now();
	if (timespec64_before(now, update))
		update = now;
	update = timestamp_truncate(update, i);
	if (timespec64_equal(update, stored))
		return stored;
	return ctime_publish(i, update, load_once(i->ctime_nsec));
}

// Returns 0 if nothing changed, a negative error, or the dirty flags the caller has to pass to
// __mark_inode_dirty.
int inode_update_time(inode *i, int which, int flags)
{
	bool lazy = i->sb->flags & SB_F_LAZYTIME;
	int dirty = lazy ? int(I_DIRTY_TIME) : int(I_DIRTY_SYNC);
	if (which == TIME_UPDATE_ACCESS) {
		timespec64 now = current_time(i);
		if (timespec64_equal(now, inode_get_atime(i)))
			return 0;
		inode_set_atime_to_ts(i, now);
		return dirty;
	}
	if (which != TIME_UPDATE_MODIFY) {
		WARN_ONCE(1, "inode_update_time: which %d", which);
		return -EIO;
	}
	// The old times are read before the change time is replaced, since the comparison below needs
	// them.
	timespec64 old_c = inode_get_ctime(i), old_m = inode_get_mtime(i);
	timespec64 now = inode_set_ctime_current(i);
	int kind = timespec64_equal(now, old_c) && timespec64_equal(now, old_m) ? 0 : dirty;
	if (i->sb->flags & SB_F_I_VERSION) {
		if (flags & TIME_UPDATE_NOWAIT) {
			if (!lazy || (i->version & 1))
				return -EAGAIN;
		} else {
			// Unless only lazy times changed, the version increment is forced. If the version
			// moves, the lazy flag alone is not enough and I_DIRTY_SYNC joins it.
			if (inode_maybe_inc_iversion(i, kind != int(I_DIRTY_TIME)))
				kind |= I_DIRTY_SYNC;
		}
	}
	if (!timespec64_equal(old_m, now))
		inode_set_mtime_to_ts(i, now);
	return kind;
}

int inode_update_time_generic(inode *i, int which, int flags)
{
	// Refused before any timestamp is touched, so the caller can repeat the whole update where
	// blocking is allowed.
	if ((flags & TIME_UPDATE_NOWAIT) && i->sb->ops && i->sb->ops->inode_dirtied)
		return -EAGAIN;
	int kind = inode_update_time(i, which, flags);
	if (kind < 0)
		return kind;
	if (kind > 0)
		__mark_inode_dirty(i, kind);
	return 0;
}

bool atime_update_due(const path *p, inode *i)
{
	vfsmount *m = p->mnt;
	if (i->flags & INODE_F_NOATIME)
		return false;
	if (!vfsuid_valid(owner_seen(m->idmap, i)) || !vfsgid_valid(group_seen(m->idmap, i)))
		return false;
	u32 sbf = i->sb->flags;
	if (sbf & (SB_F_RDONLY | SB_F_NOATIME))
		return false;
	if ((sbf & SB_F_NODIRATIME) && mode_is_dir(i->mode))
		return false;
	if (m->flags & MNT_F_NOATIME)
		return false;
	if ((m->flags & MNT_F_NODIRATIME) && mode_is_dir(i->mode))
		return false;
	timespec64 now = current_time(i);
	timespec64 at = inode_get_atime(i);
	if (m->flags & MNT_F_RELATIME) {
		// Relative updates are skipped while the access time is later than both other times and at
		// most 86399 seconds old; at 86400 one is due. The unsigned subtraction makes an access
		// time in the future look very old, so it is corrected too.
		if (timespec64_before(inode_get_mtime(i), at) &&
		    timespec64_before(inode_get_ctime(i), at) &&
		    u32(u32(now.tv_sec) - u32(at.tv_sec)) <= RELATIME_WINDOW)
			return false;
	}
	return !timespec64_equal(at, now);
}

void touch_atime(const path *p)
{
	inode *i = d_inode(p->dentry);
	if (!atime_update_due(p, i))
		return;
	// Without write access to the mount the update is silently dropped, since a read should not
	// fail over its timestamp.
	if (mnt_get_write_access(p->mnt))
		return;
	if (i->ops && i->ops->update_time)
		(void)i->ops->update_time(i, TIME_UPDATE_ACCESS);
	else
		(void)inode_update_time_generic(i, TIME_UPDATE_ACCESS, 0);
	mnt_put_write_access(p->mnt);
}

void inode_init_owner(mnt_idmap *idmap, inode *i, const inode *dir, unsigned mode)
{
	const cred *c = current_cred();
	user_namespace *ns = i->sb->user_ns;
	i->uid = from_vfsuid(idmap, ns, vfsuid_t{c->fsuid.val});
	// A set-group-id directory passes on its group, and to subdirectories the bit as well, so the
	// rule carries down the tree.
	if (dir && (dir->mode & MODE_SETGID)) {
		i->gid = dir->gid;
		if (mode_is_dir(mode))
			mode |= MODE_SETGID;
	} else {
		i->gid = from_vfsgid(idmap, ns, vfsgid_t{c->fsgid.val});
	}
	i->mode = u16(mode);
}

// Membership in gid is enough. Failing that, the capability counts only if the mount maps both
// owner and group.
bool in_group_or_capable(mnt_idmap *idmap, const inode *i, kgid_t gid)
{
	if (vfsgid_in_group_p(make_vfsgid(idmap, i->sb->user_ns, gid)))
		return true;
	return vfsuid_valid(owner_seen(idmap, i)) && vfsgid_valid(group_seen(idmap, i)) &&
	       ns_capable(&init_user_ns, CAP_FSETID);
}

unsigned mode_drop_sgid_for_dir(mnt_idmap *idmap, const inode *dir, unsigned mode)
{
	if (mode_is_dir(mode) || !dir || !(dir->mode & MODE_SETGID))
		return mode;
	// Only set-group-id together with group execute is at stake: for a caller outside the
	// directory's group and without the capability, 02755 becomes 0755, while 02644 is left alone.
	if ((mode & (MODE_SETGID | MODE_GROUP_EXEC)) != (MODE_SETGID | MODE_GROUP_EXEC))
		return mode;
	if (vfsgid_in_group_p(group_seen(idmap, dir)) || in_group_or_capable(idmap, dir, dir->gid))
		return mode;
	return mode & ~MODE_SETGID;
}

bool inode_owner_or_capable(mnt_idmap *idmap, const inode *i)
{
	vfsuid_t owner = owner_seen(idmap, i);
	if (vfsuid_eq_kuid(owner, current_cred()->fsuid))
		return true;
	return vfsuid_valid(owner) && ns_capable(&init_user_ns, CAP_FOWNER);
}

// Returns the attribute flag, not a truth value. With group execute the bit goes whoever asks;
// without it, group members and capable callers keep it.
unsigned setattr_should_drop_sgid(mnt_idmap *idmap, const inode *i)
{
	if (!(i->mode & MODE_SETGID))
		return 0;
	if (i->mode & MODE_GROUP_EXEC)
		return ATTR_KILL_SGID;
	return in_group_or_capable(idmap, i, i->gid) ? 0 : ATTR_KILL_SGID;
}

unsigned setattr_should_drop_suidgid(mnt_idmap *idmap, inode *i)
{
	unsigned kill = (i->mode & MODE_SETUID) ? ATTR_KILL_SUID : 0;
	kill |= setattr_should_drop_sgid(idmap, i);
	// The set-id bits are stripped from regular files only, and not for a caller with CAP_FSETID.
	if (kill && !capable(CAP_FSETID) && mode_is_reg(i->mode))
		return kill;
	return 0;
}

int dentry_privs_to_remove(mnt_idmap *idmap, dentry *d)
{
	inode *i = d_inode(d);
	if (i->flags & INODE_F_NOSEC)
		return 0;
	int kill = int(setattr_should_drop_suidgid(idmap, i));
	int carries = commoncap_inode_need_killpriv(d);
	// A negative answer is an error and is passed on; a positive one adds ATTR_KILL_PRIV to the
	// set-id flags.
	if (carries < 0)
		return carries;
	return carries ? kill | int(ATTR_KILL_PRIV) : kill;
}
}

extern "C" {

int file_times_update(file *f, int flags)
{
	inode *i = f->f_inode;
	if ((i->flags & INODE_F_NOCMTIME) || (f->mode & FM_NO_CMTIME))
		return 0;
	timespec64 now = current_time(i);
	// An odd version means an increment is due, which calls for an update even if both times
	// already equal now.
	bool version_due = (i->sb->flags & SB_F_I_VERSION) && (i->version & 1);
	if (timespec64_equal(inode_get_mtime(i), now) &&
	    timespec64_equal(inode_get_ctime(i), now) && !version_due)
		return 0;
	// Reports success: the caller's write goes ahead without new timestamps.
	if (mnt_get_write_access(f->f_path.mnt))
		return 0;
	int err;
	if (i->ops && i->ops->update_time)
		err = i->ops->update_time(i, TIME_UPDATE_MODIFY);
	else
		err = inode_update_time_generic(i, TIME_UPDATE_MODIFY, flags);
	mnt_put_write_access(f->f_path.mnt);
	return err;
}

int file_update_time(file *f)
{
	return file_times_update(f, 0);
}

int file_privs_remove(file *f, int flags)
{
	dentry *d = f->f_path.dentry;
	inode *i = f->f_inode;
	WARN_ON_ONCE(d_inode(d) != i);
	if ((i->flags & INODE_F_NOSEC) || !mode_is_reg(i->mode))
		return 0;
	int kill = dentry_privs_to_remove(f->f_path.mnt->idmap, d);
	if (kill < 0)
		return kill;
	int err = 0;
	if (kill) {
		// The attribute change may block, so a caller that cannot wait is turned back before it
		// starts.
		if (flags & TIME_UPDATE_NOWAIT)
			return -EAGAIN;
		inode_attr_change ch = {};
		ch.valid = u32(kill) | ATTR_FORCE;
		err = notify_change(f->f_path.mnt->idmap, d, &ch, nullptr);
	}
	/* Nothing left to strip: later writes may skip the check. */
	if (!err && !(i->mode & (MODE_SETUID | MODE_SETGID)) && (i->sb->flags & SB_F_NOSEC))
		i->flags |= INODE_F_NOSEC;
	return err;
}

int file_remove_privs(file *f)
{
	return file_privs_remove(f, 0);
}

int file_modified(file *f)
{
	// Privileges go first; if stripping them fails, the times stay as they were and the caller
	// gets the error.
	if (int err = file_privs_remove(f, 0))
		return err;
	return file_times_update(f, 0);
}
}
