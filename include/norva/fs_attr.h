/*
 * Inode timestamps, access-time updates, privilege stripping and attribute
 * changes: every change of a mode, owner, group, size or time goes through
 * one inode_attr_change record, checked by setattr_prepare and stored by
 * setattr_copy, with notify_change in front of the file system.
 */
#pragma once

#include <norva/time64.h>
#include <norva/types.h>
#include <norva/mnt_idmapping.h>
#include <norva/uidgid.h>

struct dentry;
struct file;
struct inode;
struct mnt_idmap;
struct path;

/* Valid bits of an attribute change. */
#define ATTR_MODE      0x1u
#define ATTR_UID       0x2u
#define ATTR_GID       0x4u
#define ATTR_SIZE      0x8u
#define ATTR_ATIME     0x10u
#define ATTR_MTIME     0x20u
#define ATTR_CTIME     0x40u
#define ATTR_ATIME_SET 0x80u
#define ATTR_MTIME_SET 0x100u
#define ATTR_FORCE     0x200u
#define ATTR_CTIME_SET 0x400u
#define ATTR_KILL_SUID 0x800u
#define ATTR_KILL_SGID 0x1000u
#define ATTR_FILE      0x2000u
#define ATTR_KILL_PRIV 0x4000u
#define ATTR_OPEN      0x8000u
#define ATTR_TIMES_SET 0x10000u
#define ATTR_TOUCH     0x20000u
#define ATTR_DELEGATED 0x40000u

/* Which times inode_update_time stamps. */
#define TIME_UPDATE_ACCESS 0
#define TIME_UPDATE_MODIFY 1
/* The caller may not sleep. */
#define TIME_UPDATE_NOWAIT 0x8

/* The queried flag of a multigrain inode's change-time nanoseconds. */
#define CTIME_QUERIED 0x80000000u

/* Inode flag: writes need not check for set-id bits (cleared by a new set-id mode). */
#define INODE_F_NOSEC 0x1000u
/* Inode flag: its size may not change. */
#define INODE_F_SIZE_LOCKED 0x10000u
/* Super-block flags: no set-id execution and no execution (the exec checks read them). */
#define SB_F_NOSUID 0x2u
#define SB_F_NOEXEC 0x8u
/* Super-block flags the timestamp rules read. */
#define SB_F_NOATIME    0x400u
#define SB_F_NODIRATIME 0x800u
#define SB_F_I_VERSION  0x800000u
#define SB_F_NOSEC      0x10000000u

struct inode_attr_change {
	u32 valid;
	u16 mode;
	vfsuid_t uid;
	vfsgid_t gid;
	s64 size;
	timespec64 atime;
	timespec64 mtime;
	timespec64 ctime;
};

static inline bool timespec64_equal(const timespec64 &a, const timespec64 &b)
{
	return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}
static inline bool timespec64_before(const timespec64 &a, const timespec64 &b)
{
	return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

extern "C" {
/* Timestamps. */
timespec64 current_time(inode *i);
timespec64 timestamp_truncate(timespec64 t, inode *i);
timespec64 inode_get_atime(const inode *i);
timespec64 inode_get_mtime(const inode *i);
timespec64 inode_get_ctime(const inode *i);
void inode_set_atime_to_ts(inode *i, timespec64 t);
void inode_set_mtime_to_ts(inode *i, timespec64 t);
timespec64 inode_set_ctime_to_ts(inode *i, timespec64 t);
timespec64 inode_set_ctime_current(inode *i);
timespec64 inode_set_ctime_delegated(inode *i, timespec64 update);
/* The stat path's reading of a change time: marks a multigrain inode's time as queried. */
timespec64 inode_query_ctime(inode *i);
/* A dirty kind (0, 0x10, 0x1000, plus 0x10 for a version step) or a negative error. */
[[nodiscard]] int inode_update_time(inode *i, int which, int flags);
[[nodiscard]] int inode_update_time_generic(inode *i, int which, int flags);
bool atime_update_due(const path *p, inode *i);
void touch_atime(const path *p);
[[nodiscard]] int file_times_update(file *f, int flags);
[[nodiscard]] int file_update_time(file *f);
[[nodiscard]] int file_privs_remove(file *f, int flags);
[[nodiscard]] int file_remove_privs(file *f);
[[nodiscard]] int file_modified(file *f);

/* Owners and set-id bits. */
void inode_init_owner(mnt_idmap *idmap, inode *i, const inode *dir, unsigned mode);
unsigned mode_drop_sgid_for_dir(mnt_idmap *idmap, const inode *dir, unsigned mode);
bool inode_owner_or_capable(mnt_idmap *idmap, const inode *i);
bool in_group_or_capable(mnt_idmap *idmap, const inode *i, kgid_t gid);
unsigned setattr_should_drop_sgid(mnt_idmap *idmap, const inode *i);
unsigned setattr_should_drop_suidgid(mnt_idmap *idmap, inode *i);
/* ATTR_KILL_* bits a write or an ownership change must apply, or a negative error. */
[[nodiscard]] int dentry_privs_to_remove(mnt_idmap *idmap, dentry *d);

/* Attribute changes; the caller holds the inode lock. */
[[nodiscard]] int setattr_permitted(mnt_idmap *idmap, inode *i, u32 valid);
[[nodiscard]] int inode_newsize_ok(const inode *i, s64 size);
[[nodiscard]] int setattr_prepare(mnt_idmap *idmap, dentry *d, inode_attr_change *change);
void setattr_copy(mnt_idmap *idmap, inode *i, const inode_attr_change *change);
[[nodiscard]] int notify_change(mnt_idmap *idmap, dentry *d, inode_attr_change *change,
				inode **delegated);
/*
 * Waits, with the inode lock dropped, for the delegations a change found
 * to be broken, and lets go of the references notify_change stored in the
 * slot: 0 when the change may be tried again.
 */
[[nodiscard]] int delegation_break_wait(inode **delegated);
/*
 * Breaks i's delegations without waiting: 0 when there is none to break;
 * -EWOULDBLOCK with i (referenced, its super block active) in the slot when
 * the caller must drop its locks and wait with delegation_break_wait.
 */
[[nodiscard]] int delegation_try_break(inode *i, inode **delegated);
/*
 * notify_change under the inode lock; when it first has to break
 * delegations, the break is awaited with the lock dropped and the change
 * made again.
 */
[[nodiscard]] int attr_change_retrying_delegations(mnt_idmap *idmap, dentry *d,
						   const inode_attr_change *change);
}
