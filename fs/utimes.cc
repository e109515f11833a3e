/*
 * Setting access and modification times: the calls read their layouts
 * into two timespec64 values and go through utimes_at and vfs_utimes,
 * which turns them into an attribute change.
 */
#include <norva/fs_attr.h>
#include <norva/byteorder.h>
#include <norva/dcache.h>
#include <norva/err.h>
#include <norva/errno.h>
#include <norva/fs.h>
#include <norva/mount.h>
#include <norva/namei.h>
#include <norva/pathname.h>
#include <norva/rwsem.h>
#include <norva/time_calls.h>
#include <norva/user_copy.h>
#include <norva/utimes.h>

namespace
{

// Index 0 of each pair is the access time and index 1 the modification time, and a null pair sets
// both to now. The calls differ only in how they decode user memory; utimes_at then resolves the
// path and holds it while vfs_utimes checks the values and changes the inode. UTIMES_NOW and
// UTIMES_OMIT travel in tv_nsec through all of these steps.
constexpr int AT_NO_FOLLOW = 0x100;
constexpr int AT_EMPTY = 0x1000;

// The two special values are accepted by name, since they need not lie within the range of real
// nanoseconds.
bool nsec_valid(long nsec)
{
	return nsec == UTIMES_NOW || nsec == UTIMES_OMIT || (nsec >= 0 && nsec <= 999999999);
}

/* One time of the request: left out, now, or the caller's. */
void time_request(inode_attr_change *ch, const timespec64 &t, u32 bit, u32 given, timespec64 *slot)
{
	// Leaving a time out clears its bit. For UTIMES_NOW the bit stays set without the given bit,
	// which asks for the current time.
	if (t.tv_nsec == UTIMES_OMIT) {
		ch->valid &= ~bit;
	} else if (t.tv_nsec != UTIMES_NOW) {
		*slot = t;
		ch->valid |= given;
	}
}

/* Two {seconds, microseconds} records (utimes, futimesat) into nanoseconds. */
int timevals_get_user(const be32 *user_times, timespec64 times[2])
{
	be32 tv[4];
	if (_copy_from_user(tv, user_times, sizeof(tv)))
		return -EFAULT;
	for (int i = 0; i < 2; i++) {
		// The words alternate between seconds and microseconds, so these are tv[1] and tv[3]. A
		// value of 500000 becomes 500000000 ns.
		s32 usec = s32(be32_to_cpu(tv[2 * i + 1]));
		if (usec < 0 || usec > 999999)
			return -EINVAL;
		times[i] = {s32(be32_to_cpu(tv[2 * i])), long(usec) * 1000};
	}
	return 0;
}

using timespec_reader = int (*)(timespec64 *, const void *);

long utimensat_common(int dirfd, const char *user_path, const void *user_times, int flags,
		      timespec_reader read, size_t record)
{
	timespec64 times[2];
	if (user_times) {
		const char *at = static_cast<const char *>(user_times);
		// The second record starts right after the first, 8 or 16 bytes on depending on the
		// layout.
		if (read(&times[0], at) || read(&times[1], at + record))
			return -EFAULT;
		/* Nothing to change: done without even looking at the path. */
		if (times[0].tv_nsec == UTIMES_OMIT && times[1].tv_nsec == UTIMES_OMIT)
			return 0;
	}
	return utimes_at(dirfd, user_path, user_times ? times : nullptr, flags);
}

} // namespace

extern "C" {

int vfs_utimes(const path *p, timespec64 *times)
{
	if (times) {
		if (!nsec_valid(times[0].tv_nsec) || !nsec_valid(times[1].tv_nsec))
			return -EINVAL;
		// Two UTIMES_NOW values mean the same as a null pair, so they take the ATTR_TOUCH branch
		// rather than ATTR_TIMES_SET.
		if (times[0].tv_nsec == UTIMES_NOW && times[1].tv_nsec == UTIMES_NOW)
			times = nullptr;
	}
	// Write access to the mount is held across the whole change and dropped whether or not it
	// succeeds.
	int err = mnt_want_write(p->mnt);
	if (err)
		return err;
	inode_attr_change ch{};
	// The change time is updated in every case, even when one of the other two is left out.
	ch.valid = ATTR_ATIME | ATTR_MTIME | ATTR_CTIME;
	if (times) {
		time_request(&ch, times[0], ATTR_ATIME, ATTR_ATIME_SET, &ch.atime);
		time_request(&ch, times[1], ATTR_MTIME, ATTR_MTIME_SET, &ch.mtime);
		ch.valid |= ATTR_TIMES_SET;
	} else {
		ch.valid |= ATTR_TOUCH;
	}
	err = attr_change_retrying_delegations(p->mnt->idmap, p->dentry, &ch);
	mnt_drop_write(p->mnt);
	return err;
}

int utimes_at(int dirfd, const char *user_path, timespec64 *times, int flags)
{
	if (!user_path && dirfd != WALK_AT_CWD) {
		if (flags)
			return -EINVAL;
		/* The descriptor form needs the descriptor table, which has no files yet. */
		return -EBADF;
	}
	if (flags & ~(AT_NO_FOLLOW | AT_EMPTY))
		return -EINVAL;
	pathname *name = pathname_from_user_at(user_path, unsigned(flags & AT_EMPTY));
	if (is_error_ptr(name))
		return int(ptr_error(name));
	path p;
	// A final symbolic link is followed unless the caller asks otherwise, in which case the link's
	// own times change.
	unsigned walk = (flags & AT_NO_FOLLOW) ? 0 : WALK_FOLLOW;
	int err = path_lookup_by_name(dirfd, name, walk, &p, nullptr);
	// The name is no longer needed once the walk is over, so it is put before the result is
	// tested.
	pathname_put(name);
	if (err)
		return err;
	err = vfs_utimes(&p, times);
	path_put(&p);
	return err;
}

long utime_call(const char *user_path, const be32 *user_times)
{
	timespec64 times[2];
	if (user_times) {
		be32 t[2];
		if (_copy_from_user(t, user_times, sizeof(t)))
			return -EFAULT;
		// This layout has whole seconds only, so nanoseconds are zero. The seconds are signed,
		// which allows times before 1970.
		times[0] = {s32(be32_to_cpu(t[0])), 0};
		times[1] = {s32(be32_to_cpu(t[1])), 0};
	}
	return utimes_at(WALK_AT_CWD, user_path, user_times ? times : nullptr, 0);
}

long futimesat_call(int dirfd, const char *user_path, const be32 *user_times)
{
	timespec64 times[2];
	if (user_times) {
		int err = timevals_get_user(user_times, times);
		if (err)
			return err;
	}
	return utimes_at(dirfd, user_path, user_times ? times : nullptr, 0);
}

long utimes_call(const char *user_path, const be32 *user_times)
{
	return futimesat_call(WALK_AT_CWD, user_path, user_times);
}

long utimensat32_call(int dirfd, const char *user_path, const void *user_times, int flags)
{
	return utimensat_common(dirfd, user_path, user_times, flags, old_timespec32_get_user, 8);
}

long utimensat_call(int dirfd, const char *user_path, const void *user_times, int flags)
{
	return utimensat_common(dirfd, user_path, user_times, flags, timespec64_get_user, 16);
}

} // extern "C"
