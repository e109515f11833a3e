/*
 * Directory-entry operations: creating, linking, removing and renaming
 * names. Each finds the parent and the last component, takes write access
 * to the mount, locks the parent (both parents in a fixed order for a
 * rename), looks the last component up under the lock, checks permission,
 * calls the file system and updates the dentry cache. A name change of
 * a file under a delegation first breaks it: the operation hands the inode
 * back, the caller waits with its locks dropped and tries again.
 * Directories hold no leases, so only the files' delegations are broken.
 */
#include <norva/fsnotify.h>
#include <norva/bug.h>
#include <norva/capability.h>
#include <norva/dcache.h>
#include <norva/err.h>
#include <norva/errno.h>
#include <norva/fs.h>
#include <norva/fs_attr.h>
#include <norva/libfs.h>
#include <norva/mnt_idmapping.h>
#include <norva/mount.h>
#include <norva/namei.h>
#include <norva/namei_ops.h>
#include <norva/pathname.h>
#include <norva/task_fs.h>

namespace
{

/* rmdir of a last component that is not a normal name, by its kind. */
constexpr int REMOVE_DIR_KIND_ERROR[] = {0, -EBUSY, -EINVAL, -ENOTEMPTY};

// Relies on last.name pointing into the whole path rather than at a copy, so the byte after the
// component is either the end of the string or a slash. For "nd/" the length is 2 and name[2] is
// '/', which gives true.
bool trailing_slash(const hashed_name &last)
{
	return last.name[last.len] != '\0';
}

// The analysis is off in the body because the lock is taken through a pointer; the annotation
// still tells callers that they leave with the directory's lock held. Pairs with dir_unlock.
void dir_lock(inode *dir) ACQUIRE(dir->i_rwsem) NO_THREAD_SAFETY_ANALYSIS
{
	down_write(&dir->i_rwsem);
}

void dir_unlock(inode *dir) RELEASE(dir->i_rwsem) NO_THREAD_SAFETY_ANALYSIS
{
	up_write(&dir->i_rwsem);
}

/* Device numbers: the user encoding (major in bits 8-19) to the kernel one (major on top). */
u32 dev_from_user(u32 dev)
{
	// For 0x00100803 the major is 0x8; the minor takes 0x03 from the low byte and 0x100 from the
	// bits above 20 moved down by 12, so the result is 0x800103.
	u32 major = (dev >> 8) & 0xfff;
	u32 minor = (dev & 0xff) | ((dev >> 12) & 0xfff00);
	return (major << 20) | minor;
}

/*
 * The create pattern with its one retry on a stale answer: op gets the
 * parent and the locked negative dentry, which it may replace or release
 * (null) before the parent is unlocked.
 */
template <typename Op>
int create_loop(int dirfd, pathname *name, unsigned flags, Op op)
{
	// The first pass runs with reval 0 and the second with WALK_REVAL. A nonzero reval ends the
	// loop whatever the error, so op runs at most twice and must be able to start again from
	// nothing.
	for (unsigned reval = 0;; reval = WALK_REVAL) {
		path parent;
		dentry *d = name_create_start(dirfd, name, &parent, flags | reval);
		int err;
		if (is_error_ptr(d)) {
			err = ptr_error(d);
		} else {
			err = op(&parent, &d);
			// Runs after a failing op too, since name_create_start left the parent locked, write
			// access held and the path referenced. When name_create_start itself fails it has
			// already undone all three, so that branch skips this.
			path_create_done(&parent, d);
		}
		if (err != -ESTALE || reval)
			return err;
	}
}

/*
 * The remove pattern with its one retry on a stale answer: the parent of
 * the last component, a refusal of ".", ".." and "/" by kind, write
 * access, then op under it.
 */
template <typename KindError, typename Op>
int remove_loop(int dirfd, pathname *name, KindError kind_error, Op op)
{
	for (unsigned reval = 0;; reval = WALK_REVAL) {
		path parent;
		hashed_name last;
		int kind;
		int err = path_parent_lookup_by_name(dirfd, name, reval, &parent, &last, &kind);
		// A failed parent lookup leaves no reference to drop, so both this retry and the return
		// below skip path_put.
		if (err == -ESTALE && !reval)
			continue;
		if (err)
			return err;
		// The kind is tested before write access is asked for, so "rmdir ." gives its own error
		// even on a mount that can't be written.
		if (kind != COMP_NORMAL) {
			err = kind_error(kind);
		} else if (!(err = mnt_want_write(parent.mnt))) {
			// op gets the parent unlocked and must take and drop the directory lock itself. Write
			// access and the path reference stay held around it, also while an op waits for a
			// delegation.
			err = op(&parent, last);
			mnt_drop_write(parent.mnt);
		}
		path_put(&parent);
		if (err != -ESTALE || reval)
			return err;
	}
}

// Locks the inodes being renamed, below the parents the caller has already locked, and reports in
// locked_a and locked_b what unlock_inodes must release. A slot stays null when there is no
// target, or when a directory needs no lock of its own because it stays in the same parent.
int lock_inodes_for_rename(dentry *old, dentry *target, bool exchange, bool same_parent,
			   inode **locked_a, inode **locked_b) NO_THREAD_SAFETY_ANALYSIS
{
	inode *src = d_inode(old);
	inode *tgt = target ? d_inode(target) : nullptr;
	bool src_dir = mode_is_dir(src->mode);
	bool tgt_dir = tgt && mode_is_dir(tgt->mode);
	*locked_a = *locked_b = nullptr;
	if (src_dir && same_parent)
		src = nullptr; /* the parent's lock covers a directory renamed in place */
	// Unlike the source, a directory target is left unlocked only for an exchange: a plain rename
	// replaces it, and it must be locked while it is removed and marked dead.
	if (tgt_dir && exchange && same_parent)
		tgt = nullptr;
	// Two plain files have no parent and child relation to order them by, so the common helper
	// picks the order. Taking them as source then target could deadlock against a rename going the
	// other way.
	if (src && tgt && !src_dir && !tgt_dir) {
		lock_two_nondirectories(src, tgt);
		*locked_a = src;
		*locked_b = tgt;
		return 0;
	}
	inode *first = src, *second = tgt;
	// With one directory and one file, the directory is locked first whichever side it is on.
	// Moving file A over directory B in an exchange takes B, then A.
	if (!src_dir && tgt_dir) {
		first = tgt;
		second = src;
	}
	if (first) {
		down_write(&first->i_rwsem);
		*locked_a = first;
	}
	// The test against first keeps one inode from being locked twice, which would hang on its own
	// semaphore.
	if (second && second != first) {
		down_write(&second->i_rwsem);
		*locked_b = second;
	}
	return 0;
}

// Releases in the reverse order of taking. Either slot may be null, and both are when a directory
// is renamed in place to a free name.
void unlock_inodes(inode *a, inode *b) NO_THREAD_SAFETY_ANALYSIS
{
	if (b)
		up_write(&b->i_rwsem);
	if (a)
		up_write(&a->i_rwsem);
}

} // namespace

extern "C" {

// Computes the mode a new inode gets: the requested bits cut to perm_mask, less the umask unless
// the superblock opts out or uses POSIX ACLs, then the set-group-ID rule of the directory. With
// umask 022, a mkdir of 0777 keeps 0755. Type bits in mode are discarded first, so the type
// argument alone decides the type.
unsigned new_inode_mode(const inode *dir, unsigned mode, unsigned perm_mask, unsigned type)
{
	mode &= perm_mask & ~MODE_TYPE;
	if (!(dir->sb->iflags & SB_IF_NOUMASK) && !(dir->sb->flags & SB_F_POSIXACL))
		mode &= ~current_umask();
	mode = mode_drop_sgid_for_dir(&nop_mnt_idmap, dir, mode | type);
	return mode;
}

// Reads the flag without the dentry's lock, hence the single load. The operations here call it
// with the inode locks held, right before they hand over to the file system.
bool is_namespace_mountpoint(const dentry *d)
{
	/* Every mount is in the initial namespace so far. */
	return load_once(d->d_flags) & DF_MOUNTED;
}

void dentry_mark_unmountable(dentry *d)
{
	// Setting a bit in d_flags is a read, change and write, so without the lock a concurrent
	// change of another flag could be lost.
	spin_lock(&d->refs.lock);
	d->d_flags |= DF_CANNOT_MOUNT;
	spin_unlock(&d->refs.lock);
}

// Locks the directory and looks the name up in it. On success the lock stays held and the dentry
// referenced until end_dirop; on an error pointer the lock is already dropped. Only the killable
// form can fail with -EINTR before any lookup.
dentry *dirop_start(dentry *parent, const hashed_name *name, unsigned flags,
		    bool killable) NO_THREAD_SAFETY_ANALYSIS
{
	inode *dir = d_inode(parent);
	if (killable) {
		if (down_write_killable(&dir->i_rwsem))
			return error_ptr<dentry>(-EINTR);
	} else {
		dir_lock(dir);
	}
	dentry *d = lookup_one_exclusive(name, parent, flags);
	if (is_error_ptr(d))
		dir_unlock(dir);
	return d;
}

// Finds the directory to unlock through d->parent, so the unlock must come before dput, which may
// free the dentry. Null and error pointers are ignored: in both cases whoever produced them has
// already released the lock, as vfs_mkdir does on failure.
void end_dirop(dentry *d) NO_THREAD_SAFETY_ANALYSIS
{
	if (is_error_or_null(d))
		return;
	dir_unlock(d_inode(d->parent));
	dput(d);
}

// On success three things are held for path_create_done: the reference in out, write access to its
// mount and the parent's lock behind the returned dentry. On an error pointer none of them is.
dentry *name_create_start(int dirfd, pathname *name, path *out, unsigned flags)
{
	hashed_name last;
	int kind;
	int err = path_parent_lookup_by_name(dirfd, name, flags & WALK_REVAL, out, &last, &kind);
	if (err)
		return error_ptr<dentry>(err);
	if (kind != COMP_NORMAL) {
		path_put(out);
		return error_ptr<dentry>(-EEXIST);
	}
	// The result is kept aside rather than returned at once, so that a lookup error such as
	// -EEXIST wins over a read-only mount: mkdir of an existing name says that it exists.
	int write_err = mnt_want_write(out->mnt);
	unsigned lookup_flags = 0;
	// A name such as "nf/" can only mean a directory. For anything but mkdir the create flags are
	// left out, and a missing name then fails with -ENOENT instead of giving a negative dentry.
	if (!trailing_slash(last) || (flags & WALK_DIRECTORY))
		lookup_flags = WALK_EXCL | WALK_CREATE;
	dentry *d = dirop_start(out->dentry, &last, lookup_flags, false);
	if (is_error_ptr(d) || write_err) {
		// Undoes just what succeeded. A good dentry here means write access failed, so the lock
		// goes and write_err is reported; a failed lookup has no lock to drop, and gives back
		// write access only if it was obtained.
		if (!is_error_ptr(d)) {
			end_dirop(d);
			d = error_ptr<dentry>(write_err);
		} else if (!write_err) {
			mnt_drop_write(out->mnt);
		}
		path_put(out);
	}
	return d;
}

void path_create_done(path *p, dentry *d)
{
	// The dentry and its directory lock go first, while the path reference still keeps the parent
	// alive and the mount writable. d may be null after a failed mkdir.
	end_dirop(d);
	mnt_drop_write(p->mnt);
	path_put(p);
}

// The caller holds the lock of d's parent and passes a negative dentry, usually from
// name_create_start. The notification is sent under that lock and only after success.
int vfs_create(mnt_idmap *idmap, dentry *d, unsigned mode, inode **)
{
	inode *dir = d_inode(d->parent);
	if (int err = may_create_dentry(idmap, dir, d))
		return err;
	if (!dir->ops->create)
		return -EACCES;
	// The mask 0xfff keeps the permission bits together with set-user-ID, set-group-ID and sticky.
	mode = new_inode_mode(dir, mode, 0xfff, MODE_REG);
	int err = dir->ops->create(idmap, dir, d, mode, true);
	if (!err)
		fsnotify_create(dir, d);
	return err;
}

int vfs_mknod(mnt_idmap *idmap, inode *dir, dentry *d, unsigned mode, u32 dev, inode **)
{
	if (int err = may_create_dentry(idmap, dir, d))
		return err;
	bool device = mode_is_blk(mode) || mode_is_chr(mode);
	// Character device 0 is exempt from the capability; a block device 0 is not. FIFOs and sockets
	// skip the test altogether.
	if (device && !(mode_is_chr(mode) && dev == 0) && !capable(CAP_MKNOD))
		return -EPERM;
	if (!dir->ops->mknod)
		return -EPERM;
	mode = new_inode_mode(dir, mode, mode, mode & MODE_TYPE);
	int err = dir->ops->mknod(idmap, dir, d, mode, dev);
	if (!err)
		fsnotify_create(dir, d);
	return err;
}

// Owns d and its parent's lock on failure, unlike the other creators here: every error path calls
// end_dirop before returning the error pointer. On success the lock is still held and the returned
// dentry takes the place of d.
dentry *vfs_mkdir(mnt_idmap *idmap, inode *dir, dentry *d, unsigned mode, inode **)
{
	int err = may_create_dentry(idmap, dir, d);
	if (!err && !dir->ops->mkdir)
		err = -EPERM;
	if (err) {
		end_dirop(d);
		return error_ptr<dentry>(err);
	}
	// The mask 0x3ff is 01777: permissions and sticky. A requested set-user-ID or set-group-ID bit
	// is dropped.
	mode = new_inode_mode(dir, mode, 0x3ff, MODE_DIR);
	dentry *got = dir->ops->mkdir(idmap, dir, d, mode);
	if (is_error_ptr(got)) {
		end_dirop(d);
		return got;
	}
	// The file system may answer with a dentry of its own. The reference to the passed one is then
	// dropped and the caller's cleanup works on the new one; null means that d itself was used.
	if (got) {
		dput(d);
		d = got;
	}
	fsnotify_mkdir(dir, d);
	return d;
}

int vfs_symlink(mnt_idmap *idmap, inode *dir, dentry *d, const char *body, inode **)
{
	if (int err = may_create_dentry(idmap, dir, d))
		return err;
	if (!dir->ops->symlink)
		return -EPERM;
	int err = dir->ops->symlink(idmap, dir, d, body);
	if (!err)
		fsnotify_create(dir, d);
	return err;
}

// Adds the name d, in the directory the caller has locked, for old's inode. A filled delegated
// slot means nothing was linked: the caller must drop its locks, wait and start over.
int vfs_link(dentry *old, mnt_idmap *idmap, inode *dir, dentry *d, inode **delegated)
{
	inode *src = d_inode(old);
	if (!src)
		return -ENOENT;
	if (int err = may_create_dentry(idmap, dir, d))
		return err;
	if (dir->sb != src->sb)
		return -EXDEV;
	if (src->flags & (INODE_F_APPEND | INODE_F_IMMUTABLE))
		return -EPERM;
	if (ids_unmapped(idmap, src))
		return -EPERM;
	if (!dir->ops->link || mode_is_dir(src->mode))
		return -EPERM;
	// Holding the source's lock keeps its link count and state steady between the test below and
	// the file system's link. It nests inside the directory lock, as in vfs_unlink.
	down_write(&src->i_rwsem);
	int err;
	// An inode with no names left must not come back to life through a racing link.
	// I_STATE_LINKABLE marks the exception, and it is cleared after the first successful link so
	// that the exception holds once.
	if (src->nlink == 0 && !(src->state & I_STATE_LINKABLE))
		err = -ENOENT;
	else if (!(err = delegation_try_break(src, delegated)))
		err = dir->ops->link(old, dir, d);
	if (!err) {
		spin_lock(&src->lock);
		src->state &= ~I_STATE_LINKABLE;
		spin_unlock(&src->lock);
	}
	up_write(&src->i_rwsem);
	if (!err)
		fsnotify_link(dir, src, d);
	return err;
}

// Removes the name under the parent's lock taken by the caller, with the victim's lock inside it.
// Nothing has been removed when delegated comes back filled. The order of the tests matters: a
// swap file or a mount point is refused without disturbing any delegation.
int vfs_unlink(mnt_idmap *idmap, inode *dir, dentry *d, inode **delegated)
{
	if (int err = may_delete_dentry(idmap, dir, d, false))
		return err;
	if (!dir->ops->unlink)
		return -EPERM;
	inode *victim = d_inode(d);
	down_write(&victim->i_rwsem);
	int err;
	if (victim->flags & INODE_F_SWAPFILE)
		err = -EPERM;
	else if (is_namespace_mountpoint(d))
		err = -EBUSY;
	else if (!(err = delegation_try_break(victim, delegated)))
		err = dir->ops->unlink(dir, d);
	// Done before the victim's lock is dropped, so that no mount can be put on the name between
	// its removal and the cache update.
	if (!err)
		dentry_mark_unmountable(d);
	up_write(&victim->i_rwsem);
	if (!err) {
		fsnotify_delete(dir, victim, d);
		// With DF_FS_RENAMED set, the dentry no longer stands for the name that was removed, and
		// d_delete would take the wrong entry out of the cache.
		if (!(d->d_flags & DF_FS_RENAMED))
			d_delete(d);
	}
	return err;
}

int vfs_rmdir(mnt_idmap *idmap, inode *dir, dentry *d, inode **)
{
	if (int err = may_delete_dentry(idmap, dir, d, true))
		return err;
	if (!dir->ops->rmdir)
		return -EPERM;
	// This extra reference keeps the dentry usable through the cache shrink and the notification.
	// It is dropped before d_delete, which runs on the caller's own reference.
	dentry_get(d);
	inode *victim = d_inode(d);
	down_write(&victim->i_rwsem);
	int err;
	if (is_namespace_mountpoint(d) || (victim->flags & INODE_F_KERNEL_INTERNAL))
		err = -EBUSY;
	else
		err = dir->ops->rmdir(dir, d);
	if (!err) {
		// The file system has accepted the directory as empty, so what is still cached below it is
		// stale. Marking it dead under its own lock tells those who lock it afterwards that it can
		// take no new entries.
		shrink_dcache_parent(d);
		victim->flags |= INODE_F_DEAD;
		dentry_mark_unmountable(d);
	}
	up_write(&victim->i_rwsem);
	if (!err)
		fsnotify_delete(dir, victim, d);
	dput(d);
	if (!err)
		d_delete(d);
	return err;
}

/*
 * The delegations a rename breaks: the source's and a replaced target's
 * (directories hold none); the caller waits for a filled slot and retries.
 */
static int rename_delegations_break(inode *src, bool src_dir, inode *tgt, bool tgt_dir,
				    inode **delegated)
{
	// TRY returns at once on an error, so a pending break on the source leaves the target's for
	// the next attempt. The single delegated slot therefore holds at most one inode.
	if (!src_dir)
		TRY(delegation_try_break(src, delegated));
	return tgt && !tgt_dir ? delegation_try_break(tgt, delegated) : 0;
}

// Expects the request as rename_start_names left it: both parents locked and both dentries
// referenced. Checks permissions, locks the inodes, lets the file system rename, then moves or
// swaps the dentries before the inode locks go. The locks and references of the request stay with
// the caller.
int vfs_rename(rename_request *rq)
{
	dentry *old = rq->old_dentry, *target = rq->new_dentry;
	inode *old_dir = d_inode(rq->old_parent), *new_dir = d_inode(rq->new_parent);
	inode *src = d_inode(old), *tgt = d_inode(target);
	bool exchange = rq->flags & RENAME_F_EXCHANGE;
	// Two names of one inode: POSIX has rename do nothing and succeed, so both names stay.
	if (src == tgt)
		return 0;
	bool is_dir = d_is_dir(old);
	// A plain rename demands that a replaced target is of the source's kind, so file onto
	// directory fails in may_delete_dentry. An exchange lets the kinds differ and tests the target
	// against its own.
	bool new_is_dir = exchange ? d_is_dir(target) : is_dir;
	if (int err = may_delete_dentry(rq->old_idmap, old_dir, old, is_dir))
		return err;
	int err = tgt ? may_delete_dentry(rq->old_idmap, new_dir, target, new_is_dir)
		      : may_create_dentry(rq->old_idmap, new_dir, target);
	if (err)
		return err;
	if (!old_dir->ops->rename)
		return -EPERM;
	bool same_parent = old_dir == new_dir;
	if (!same_parent) {
		// A directory that changes parents gets its ".." rewritten, which counts as a write to the
		// directory itself. In an exchange this holds for both sides.
		if (is_dir && (err = inode_permission(rq->old_idmap, src, PERM_WRITE)))
			return err;
		if (exchange && tgt && mode_is_dir(tgt->mode) &&
		    (err = inode_permission(rq->old_idmap, tgt, PERM_WRITE)))
			return err;
	}
	dentry_get(target);
	/* The names before the move, for the change events after it. */
	dentry_name_snapshot old_name, new_name;
	take_dentry_name_snapshot(&old_name, old);
	take_dentry_name_snapshot(&new_name, target);
	inode *la, *lb;
	(void)lock_inodes_for_rename(old, tgt ? target : nullptr, exchange, same_parent, &la, &lb);
	// These tests wait until the inode locks are held, and come before the delegations so that a
	// rename refused anyway breaks none.
	if ((src->flags & INODE_F_SWAPFILE) || (tgt && (tgt->flags & INODE_F_SWAPFILE)))
		err = -EPERM;
	else if (is_namespace_mountpoint(old) || is_namespace_mountpoint(target))
		err = -EBUSY;
	else
		err = rename_delegations_break(src, is_dir, tgt, new_is_dir, rq->delegated);
	if (!err)
		err = old_dir->ops->rename(rq->old_idmap, old_dir, old, new_dir, target, rq->flags);
	if (!err) {
		// A plain rename removes the replaced inode's name just as unlink or rmdir would, so the
		// target gets the same treatment. In an exchange both live on and are left alone.
		if (!exchange && tgt) {
			if (mode_is_dir(tgt->mode)) {
				shrink_dcache_parent(target);
				tgt->flags |= INODE_F_DEAD;
			}
			dentry_mark_unmountable(target);
		}
		// For types with this flag the dentries are not moved here, as a second move would undo or
		// garble the first.
		if (!(old_dir->sb->type->flags & FS_TYPE_RENAME_MOVES_OWN)) {
			if (exchange)
				dentry_exchange(old, target);
			else
				d_move(old, target);
		}
	}
	unlock_inodes(la, lb);
	if (!err) {
		fsnotify_rename(old_dir, &old_name.name, new_dir, src, old, is_dir);
		if (exchange && tgt)
			fsnotify_rename(new_dir, &new_name.name, old_dir, tgt, target, new_is_dir);
	}
	release_dentry_name_snapshot(&old_name);
	release_dentry_name_snapshot(&new_name);
	dput(target);
	return err;
}

// Called with the superblock's rename_mutex held and p1 != p2. It keeps the tree still while
// ancestry is worked out. An ancestor is locked before its descendant, as every walk down does.
// The result is the child of the upper parent on the way to the lower one, or null; moving or
// replacing that child would make a loop. On error the mutex is dropped.
dentry *rename_dirs_lock(dentry *p1, dentry *p2) NO_THREAD_SAFETY_ANALYSIS
{
	if (dentry *trap = ancestor_child_of(p2, p1)) {
		dir_lock(d_inode(p2));
		dir_lock(d_inode(p1));
		return trap;
	}
	dentry *trap = ancestor_child_of(p1, p2);
	dentry *r1 = p1, *r2 = p2;
	while (!d_is_root(r1))
		r1 = r1->parent;
	while (!d_is_root(r2))
		r2 = r2->parent;
	// Neither is above the other and their roots differ, so the two are not in one connected tree
	// and no order between them can be known.
	if (!trap && r1 != r2) {
		mutex_unlock(&p1->sb->rename_mutex);
		return error_ptr<dentry>(-EXDEV);
	}
	dir_lock(d_inode(p1));
	dir_lock(d_inode(p2));
	return trap;
}

void rename_dirs_unlock(dentry *p1, dentry *p2) NO_THREAD_SAFETY_ANALYSIS
{
	// The mutex was taken only for two different parents, and it goes last, after both directory
	// locks.
	dir_unlock(d_inode(p1));
	if (p1 != p2) {
		dir_unlock(d_inode(p2));
		mutex_unlock(&p1->sb->rename_mutex);
	}
}

// Locks both parents, then looks up the old name and the new one. On success rq holds both
// dentries and end_renaming must follow; on an error everything taken here is released and rq's
// dentry fields are left as they were.
int rename_start_names(rename_request *rq, unsigned flags, const hashed_name *old_name,
		       const hashed_name *new_name) NO_THREAD_SAFETY_ANALYSIS
{
	dentry *p1 = rq->old_parent, *p2 = rq->new_parent;
	dentry *trap = nullptr;
	if (p1 == p2) {
		dir_lock(d_inode(p1));
	} else {
		mutex_lock(&p1->sb->rename_mutex);
		trap = rename_dirs_lock(p1, p2);
		if (is_error_ptr(trap))
			return ptr_error(trap);
	}
	int err = 0;
	dentry *old = lookup_one_exclusive(old_name, p1, flags);
	dentry *target = nullptr;
	if (is_error_ptr(old)) {
		err = ptr_error(old);
		old = nullptr;
	} else {
		// The target's flags carry the rename's meaning: no-replace makes an existing name an
		// error, and a plain rename accepts a missing one. An exchange gets neither create flag,
		// so a missing target fails.
		unsigned nflags = flags;
		if (rq->flags & RENAME_F_NOREPLACE)
			nflags |= WALK_EXCL;
		if (!(rq->flags & RENAME_F_EXCHANGE))
			nflags |= WALK_CREATE | WALK_RENAME_TARGET;
		target = lookup_one_exclusive(new_name, p2, nflags);
		if (is_error_ptr(target)) {
			err = ptr_error(target);
			target = nullptr;
		} else if (old == trap) {
			err = -EINVAL;
		} else if (target == trap) {
			// Moving "d" to "d/sub/x" makes old the trap and gives -EINVAL. Moving "d/sub" to "d"
			// makes the target the trap: it holds the source, so it can't be empty.
			err = (rq->flags & RENAME_F_EXCHANGE) ? -EINVAL : -ENOTEMPTY;
		}
	}
	if (err) {
		if (target)
			dput(target);
		if (old)
			dput(old);
		rename_dirs_unlock(p1, p2);
		return err;
	}
	rq->old_dentry = old;
	rq->new_dentry = target;
	// Matches the dput of old_parent in end_renaming. The new parent gets no extra reference, so
	// the caller's path must outlive the request.
	dentry_get(p1);
	return 0;
}

// The locks are dropped before the references, since unlocking still needs the parents' inodes.
void end_renaming(rename_request *rq)
{
	rename_dirs_unlock(rq->old_parent, rq->new_parent);
	dput(rq->old_dentry);
	dput(rq->new_dentry);
	dput(rq->old_parent);
}

int mknod_at(int dirfd, pathname *name, unsigned mode, u32 dev)
{
	// A type of 0 means a regular file. Directories get -EPERM rather than -EINVAL, and the device
	// number is decoded only for the two device types.
	unsigned type = mode & MODE_TYPE;
	if (type == MODE_DIR)
		return -EPERM;
	if (type && type != MODE_REG && type != MODE_CHAR && type != MODE_BLOCK &&
	    type != MODE_FIFO && type != MODE_SOCK)
		return -EINVAL;
	return create_loop(dirfd, name, 0, [=](path *parent, dentry **dp) {
		dentry *d = *dp;
		mnt_idmap *idmap = parent->mnt->idmap;
		if (!type || type == MODE_REG)
			return vfs_create(idmap, d, mode | MODE_REG, nullptr);
		u32 kdev = (type == MODE_CHAR || type == MODE_BLOCK) ? dev_from_user(dev) : 0;
		return vfs_mknod(idmap, d_inode(parent->dentry), d, mode, kdev, nullptr);
	});
}

int mkdir_at(int dirfd, pathname *name, unsigned mode)
{
	// WALK_DIRECTORY lets the new name end in a slash, so "nd/" works here but fails for mknod and
	// symlink.
	return create_loop(dirfd, name, WALK_DIRECTORY, [=](path *parent, dentry **dp) {
		dentry *got =
		    vfs_mkdir(parent->mnt->idmap, d_inode(parent->dentry), *dp, mode, nullptr);
		/* On failure the dentry and the parent's lock are already released. */
		*dp = is_error_ptr(got) ? nullptr : got;
		return is_error_ptr(got) ? ptr_error(got) : 0;
	});
}

int symlink_at(pathname *target, int dirfd, pathname *name)
{
	if (is_error_ptr(target))
		return ptr_error(target);
	return create_loop(dirfd, name, 0, [=](path *parent, dentry **dp) {
		return vfs_symlink(parent->mnt->idmap, d_inode(parent->dentry), *dp, target->chars,
				   nullptr);
	});
}

int rmdir_at(int dirfd, pathname *name)
{
	// The array is indexed by the kind: "/" gives -EBUSY, "." gives -EINVAL and ".." gives
	// -ENOTEMPTY. Its order must follow that of the COMP_ values.
	return remove_loop(
	    dirfd, name, [](int kind) { return REMOVE_DIR_KIND_ERROR[kind]; },
	    [](path *parent, const hashed_name &last) -> int {
		    dentry *d = dirop_start(parent->dentry, &last, 0, false);
		    if (is_error_ptr(d))
			    return ptr_error(d);
		    int err = vfs_rmdir(parent->mnt->idmap, d_inode(parent->dentry), d, nullptr);
		    end_dirop(d);
		    return err;
	    });
}

int unlink_at(int dirfd, pathname *name)
{
	return remove_loop(
	    dirfd, name, [](int) { return -EISDIR; },
	    [](path *parent, const hashed_name &last) -> int {
		    // Repeats inside the one parent lookup: the path and write access stay held over the
		    // wait, while the directory lock and the dentry are let go first. Each round looks the
		    // name up afresh, as it may have been replaced meanwhile.
		    for (;;) {
			    dentry *d = dirop_start(parent->dentry, &last, 0, false);
			    if (is_error_ptr(d))
				    return ptr_error(d);
			    // The lookup has already failed for a missing name, so here something exists and
			    // only the error has to be chosen: "d/" gives -EISDIR and "f/" gives -ENOTDIR.
			    if (trailing_slash(last)) {
				    int err = d_is_dir(d) ? -EISDIR : -ENOTDIR;
				    end_dirop(d);
				    return err;
			    }
			    inode *held = d_inode(d);
			    ihold(held);
			    inode *delegated = nullptr;
			    int err = vfs_unlink(parent->mnt->idmap, d_inode(parent->dentry), d,
						 &delegated);
			    end_dirop(d);
			    /* The last reference of an unlinked file goes outside the lock. */
			    iput(held);
			    if (!delegated)
				    return err;
			    /* A delegation had to go: wait, then look the name up again. */
			    if ((err = delegation_break_wait(&delegated)))
				    return err;
		    }
	    });
}

int link_at(int old_dirfd, pathname *old_name, int new_dirfd, pathname *new_name, unsigned flags)
{
	if (flags & ~(AT_SYMLINK_FOLLOW | AT_EMPTY_PATH))
		return -EINVAL;
	unsigned walk = 0;
	if (flags & AT_SYMLINK_FOLLOW)
		walk |= WALK_FOLLOW;
	if (flags & AT_EMPTY_PATH)
		walk |= WALK_LINKAT_EMPTY;
	for (unsigned reval = 0;; reval = WALK_REVAL) {
		inode *delegated = nullptr;
		path old;
		int err = path_lookup_by_name(old_dirfd, old_name, walk | reval, &old, nullptr);
		if (err)
			return err;
		path parent;
		dentry *d = name_create_start(new_dirfd, new_name, &parent, reval);
		if (is_error_ptr(d)) {
			err = ptr_error(d);
		} else {
			mnt_idmap *idmap = parent.mnt->idmap;
			// Links can't cross mounts, even between two mounts of one file system; vfs_link tests
			// the superblock separately.
			if (parent.mnt != old.mnt)
				err = -EXDEV;
			else if (!(err = link_source_allowed(idmap, d_inode(old.dentry))))
				err = vfs_link(old.dentry, idmap, d_inode(parent.dentry), d,
					       &delegated);
			path_create_done(&parent, d);
		}
		// Both names are let go before the wait below, so no lock or mount write access is held
		// while a delegation holder takes its time.
		path_put(&old);
		if (delegated) {
			if ((err = delegation_break_wait(&delegated)))
				return err;
			continue; /* the old name is looked up again */
		}
		if (err != -ESTALE || reval)
			return err;
	}
}

// Finds both parents, refuses what can be told without locks, then runs the rename between
// rename_start_names and end_renaming. The two paths keep the parents referenced all along.
int rename_at(int old_dirfd, pathname *old_name, int new_dirfd, pathname *new_name, unsigned flags)
{
	if (flags & ~(RENAME_F_NOREPLACE | RENAME_F_EXCHANGE | RENAME_F_WHITEOUT))
		return -EINVAL;
	if ((flags & RENAME_F_EXCHANGE) && (flags & (RENAME_F_NOREPLACE | RENAME_F_WHITEOUT)))
		return -EINVAL;
	for (unsigned reval = 0;; reval = WALK_REVAL) {
		inode *delegated = nullptr;
		path op, np;
		hashed_name ol, nl;
		int ok, nk;
		int err = path_parent_lookup_by_name(old_dirfd, old_name, reval, &op, &ol, &ok);
		if (err)
			return err;
		err = path_parent_lookup_by_name(new_dirfd, new_name, reval, &np, &nl, &nk);
		if (err) {
			path_put(&op);
			return err;
		}
		// Different mounts are refused first, so one write access, on op.mnt, covers both sides.
		if (op.mnt != np.mnt)
			err = -EXDEV;
		else if (ok != COMP_NORMAL)
			err = -EBUSY;
		else if (nk != COMP_NORMAL)
			err = (flags & RENAME_F_NOREPLACE) ? -EEXIST : -EBUSY;
		else
			err = mnt_want_write(op.mnt);
		if (!err) {
			rename_request rq = {.old_idmap = op.mnt->idmap,
					     .old_parent = op.dentry,
					     .old_dentry = nullptr,
					     .new_parent = np.dentry,
					     .new_dentry = nullptr,
					     .delegated = &delegated,
					     .flags = flags};
			err = rename_start_names(&rq, reval, &ol, &nl);
			if (!err) {
				bool old_dir = d_is_dir(rq.old_dentry);
				// A trailing slash demands a directory. For a plain rename the new name is judged
				// by the source, which will stand there: a directory may move to "new/" though it
				// doesn't exist yet. In an exchange each name is judged by what it holds now.
				if (!old_dir && trailing_slash(ol))
					err = -ENOTDIR;
				else if (!(flags & RENAME_F_EXCHANGE) && !old_dir &&
					 trailing_slash(nl))
					err = -ENOTDIR;
				else if ((flags & RENAME_F_EXCHANGE) && !d_is_dir(rq.new_dentry) &&
					 trailing_slash(nl))
					err = -ENOTDIR;
				else
					err = vfs_rename(&rq);
				end_renaming(&rq);
			}
			mnt_drop_write(op.mnt);
		}
		path_put(&op);
		path_put(&np);
		if (delegated) {
			if ((err = delegation_break_wait(&delegated)))
				return err;
			continue; /* both names are looked up again */
		}
		if (err != -ESTALE || reval)
			return err;
	}
}

} // extern "C"

/* The system calls. */
namespace
{
// Copies the name in, runs body on it and frees it again whatever body returns, so body must not
// keep the pointer. If the copy fails, body isn't run.
template <typename Body>
long with_name(const char *user_name, Body body)
{
	pathname *name = pathname_from_user(user_name);
	if (is_error_ptr(name))
		return ptr_error(name);
	long ret = body(name);
	pathname_put(name);
	return ret;
}
} // namespace

extern "C" {

long mknodat_call(int dirfd, const char *name, unsigned mode, unsigned dev)
{
	// The mask keeps the 16 bits of type and permissions and drops anything above them.
	return with_name(name, [=](pathname *n) { return mknod_at(dirfd, n, mode & 0xffff, dev); });
}

long mknod_call(const char *name, unsigned mode, unsigned dev)
{
	return mknodat_call(WALK_AT_CWD, name, mode, dev);
}

long mkdirat_call(int dirfd, const char *name, unsigned mode)
{
	return with_name(name, [=](pathname *n) { return mkdir_at(dirfd, n, mode & 0xffff); });
}

long mkdir_call(const char *name, unsigned mode)
{
	return mkdirat_call(WALK_AT_CWD, name, mode);
}

long rmdir_call(const char *name)
{
	return with_name(name, [](pathname *n) { return rmdir_at(WALK_AT_CWD, n); });
}

long unlinkat_call(int dirfd, const char *name, unsigned flags)
{
	// Unknown flags are refused before the name is read from the user, so they win over a bad
	// pointer.
	if (flags & ~AT_REMOVEDIR)
		return -EINVAL;
	return with_name(name, [=](pathname *n) {
		return (flags & AT_REMOVEDIR) ? rmdir_at(dirfd, n) : unlink_at(dirfd, n);
	});
}

long unlink_call(const char *name)
{
	return unlinkat_call(WALK_AT_CWD, name, 0);
}

long symlinkat_call(const char *target, int dirfd, const char *name)
{
	pathname *t = pathname_from_user(target);
	long ret = with_name(name, [=](pathname *n) { return symlink_at(t, dirfd, n); });
	pathname_put(t);
	return ret;
}

long symlink_call(const char *target, const char *name)
{
	return symlinkat_call(target, WALK_AT_CWD, name);
}

long linkat_call(int old_dirfd, const char *old_name, int new_dirfd, const char *new_name,
		 unsigned flags)
{
	// An empty old name is accepted only with AT_EMPTY_PATH, where the descriptor itself is the
	// source. The other flag bits are tested later, in link_at.
	pathname *o = pathname_from_user_at(old_name, flags & AT_EMPTY_PATH);
	if (is_error_ptr(o))
		return ptr_error(o);
	long ret = with_name(
	    new_name, [=](pathname *n) { return link_at(old_dirfd, o, new_dirfd, n, flags); });
	pathname_put(o);
	return ret;
}

long link_call(const char *old_name, const char *new_name)
{
	return linkat_call(WALK_AT_CWD, old_name, WALK_AT_CWD, new_name, 0);
}

long renameat2_call(int old_dirfd, const char *old_name, int new_dirfd, const char *new_name,
		    unsigned flags)
{
	pathname *o = pathname_from_user(old_name);
	if (is_error_ptr(o))
		return ptr_error(o);
	long ret = with_name(
	    new_name, [=](pathname *n) { return rename_at(old_dirfd, o, new_dirfd, n, flags); });
	pathname_put(o);
	return ret;
}

long renameat_call(int old_dirfd, const char *old_name, int new_dirfd, const char *new_name)
{
	return renameat2_call(old_dirfd, old_name, new_dirfd, new_name, 0);
}

long rename_call(const char *old_name, const char *new_name)
{
	return renameat2_call(WALK_AT_CWD, old_name, WALK_AT_CWD, new_name, 0);
}
}
