/*
 * Single-name lookups: one name in a directory the caller holds, checked,
 * asked of the dentry cache and, on a miss, of the file system. They
 * never follow links, cross mounts or walk "." and "..".
 */
#include <norva/bug.h>
#include <norva/dcache.h>
#include <norva/err.h>
#include <norva/errno.h>
#include <norva/fs.h>
#include <norva/namei.h>
#include <norva/rwsem.h>

namespace
{

/* The answer of a cached dentry's revalidation: >0 valid, 0 invalid, <0 error. */
int revalidate(dentry *d, const hashed_name *name, dentry *parent, unsigned flags)
{
	// Without this flag the dentry's ops are not touched, so a dentry that has none counts as
	// valid.
	if (!(d->d_flags & DF_OP_REVALIDATE))
		return 1;
	return d->ops->revalidate(parent->d_inode, name, d, flags);
}

// Sees only whether the lock word shows a holder, not who holds it, and only warns: the lookup
// goes on either way.
void warn_unlocked(dentry *parent)
{
	WARN_ONCE(!(load_once(parent->d_inode->i_rwsem.count_word) & RWSEM_HELD_MASK),
		  "lookup: the parent directory is not locked");
}

// For callers that already hold the directory. An error pointer from the cache is not null, so it
// is returned as is and the file system is not asked.
dentry *lookup_cached_or_slow(const hashed_name *name, dentry *parent)
{
	dentry *d = lookup_in_dcache(name, parent, 0);
	if (d)
		return d;
	return lookup_slow_locked(name, parent, 0);
}

// Tries the cache without the directory lock and takes the lock shared only on a miss. An entry
// that another task adds between the two steps is picked up by d_alloc_parallel() in the slow
// path.
dentry *lookup_unlocked(const hashed_name *name, dentry *parent)
{
	dentry *d = lookup_in_dcache(name, parent, 0);
	if (d)
		return d;
	down_read(&parent->d_inode->i_rwsem);
	d = lookup_slow_locked(name, parent, 0);
	up_read(&parent->d_inode->i_rwsem);
	return d;
}

dentry *positive_only(dentry *d)
{
	// The error test must come first, since an error pointer has no d_inode to read. A negative
	// dentry's reference is dropped here because the caller gets only the error.
	if (!is_error_ptr(d) && !d->d_inode) {
		dput(d);
		return error_ptr<dentry>(-ENOENT);
	}
	return d;
}

} // namespace

// Fills in name->hash, which the dentry cache searches by, so it has to run before any lookup with
// this name.
int lookup_name_check(hashed_name *name, dentry *parent)
{
	name->hash = full_name_hash(parent, name->name, name->len);
	if (!name->len ||
	    (name->name[0] == '.' && (name->len == 1 || (name->len == 2 && name->name[1] == '.'))))
		return -EACCES;
	// Goes by length, not by terminator: "a\0b" with length 3 is refused at its second byte.
	for (u32 k = 0; k < name->len; k++)
		if (name->name[k] == '/' || name->name[k] == '\0')
			return -EACCES;
	// Runs last, so the file system's own hash sees only names that passed the checks and can
	// replace the generic hash.
	if (parent->d_flags & DF_OP_HASH) {
		int err = parent->ops->hash(parent, name);
		if (err < 0)
			return err;
	}
	return 0;
}

int lookup_name_check_perm(mnt_idmap *idmap, hashed_name *name, dentry *parent)
{
	int err = lookup_name_check(name, parent);
	if (err < 0)
		return err;
	return inode_permission(idmap, parent->d_inode, PERM_EXEC);
}

// Null means a miss or an entry just found invalid, and both send the caller on to the file
// system. Otherwise the answer is an error pointer or a dentry with a reference.
dentry *lookup_in_dcache(const hashed_name *name, dentry *parent, unsigned flags)
{
	dentry *d = d_lookup(parent, name);
	if (!d)
		return nullptr;
	return dentry_revalidated(d, revalidate(d, name, parent, flags));
}

// Uses up the caller's reference unless the dentry is valid. Invalidation comes before dput(),
// while that reference still keeps the dentry alive.
dentry *dentry_revalidated(dentry *d, int valid)
{
	if (valid > 0)
		return d;
	if (valid == 0)
		d_invalidate(d);
	dput(d);
	return valid < 0 ? error_ptr<dentry>(valid) : nullptr;
}

dentry *lookup_slow_locked(const hashed_name *name, dentry *parent, unsigned flags)
{
	inode *dir = parent->d_inode;
	if (dir->flags & INODE_F_DEAD)
		return error_ptr<dentry>(-ENOENT);
	for (;;) {
		dentry *d = d_alloc_parallel(parent, name);
		if (is_error_ptr(d))
			return d;
		// A dentry no longer in lookup was filled by someone else and must be revalidated. One
		// still in lookup is ours to fill.
		if (!d_in_lookup(d)) {
			int valid = revalidate(d, name, parent, flags);
			if (valid > 0)
				return d;
			if (valid < 0) {
				dput(d);
				return error_ptr<dentry>(valid);
			}
			// Unhashing the stale dentry lets the next turn allocate a fresh one instead of
			// finding this one again.
			d_invalidate(d);
			dput(d);
			continue;
		}
		dentry *found = dir->ops->lookup(dir, d, flags);
		// Ends the in-lookup state whatever the file system answered, and before d can be dropped,
		// so that tasks waiting on this dentry can go on.
		dentry_lookup_finish(d);
		// Null means that d itself was filled in. Otherwise found is a replacement dentry or an
		// error, and d is not needed.
		if (found) {
			dput(d);
			return found;
		}
		return d;
	}
}

// The name must already have been through lookup_name_check(), as nothing here checks or hashes
// it. Plain d_alloc() does not look for another task's dentry of the same name, so the caller must
// keep other lookups out of the directory.
dentry *lookup_one_exclusive(const hashed_name *name, dentry *parent, unsigned flags)
{
	dentry *d = lookup_in_dcache(name, parent, flags);
	if (is_error_ptr(d))
		return d;
	if (!d) {
		inode *dir = parent->d_inode;
		if (dir->flags & INODE_F_DEAD)
			return error_ptr<dentry>(-ENOENT);
		d = d_alloc(parent, name);
		if (!d)
			return error_ptr<dentry>(-ENOMEM);
		dentry *found = dir->ops->lookup(dir, d, flags);
		if (found) {
			dput(d);
			if (is_error_ptr(found))
				return found;
			d = found;
		}
	}
	// An existing name fails only with WALK_EXCL, and a missing one only without WALK_CREATE. With
	// both flags set, success therefore means a negative dentry.
	if (d->d_inode && (flags & WALK_EXCL)) {
		dput(d);
		return error_ptr<dentry>(-EEXIST);
	}
	if (!d->d_inode && !(flags & WALK_CREATE)) {
		dput(d);
		return error_ptr<dentry>(-ENOENT);
	}
	return d;
}

// Asks the cache alone: there is no revalidation, and a miss is null, not an error.
dentry *try_lookup_noperm(hashed_name *name, dentry *parent)
{
	int err = lookup_name_check(name, parent);
	if (err < 0)
		return error_ptr<dentry>(err);
	return d_lookup(parent, name);
}

dentry *lookup_noperm(hashed_name *name, dentry *parent)
{
	warn_unlocked(parent);
	int err = lookup_name_check(name, parent);
	if (err < 0)
		return error_ptr<dentry>(err);
	return lookup_cached_or_slow(name, parent);
}

dentry *lookup_one(mnt_idmap *idmap, hashed_name *name, dentry *parent)
{
	warn_unlocked(parent);
	int err = lookup_name_check_perm(idmap, name, parent);
	if (err < 0)
		return error_ptr<dentry>(err);
	return lookup_cached_or_slow(name, parent);
}

// Can take the directory lock itself, so the caller must not hold it for writing.
dentry *lookup_noperm_unlocked(hashed_name *name, dentry *parent)
{
	int err = lookup_name_check(name, parent);
	if (err < 0)
		return error_ptr<dentry>(err);
	return lookup_unlocked(name, parent);
}

dentry *lookup_one_unlocked(mnt_idmap *idmap, hashed_name *name, dentry *parent)
{
	int err = lookup_name_check_perm(idmap, name, parent);
	if (err < 0)
		return error_ptr<dentry>(err);
	return lookup_unlocked(name, parent);
}

dentry *lookup_noperm_positive_unlocked(hashed_name *name, dentry *parent)
{
	return positive_only(lookup_noperm_unlocked(name, parent));
}

dentry *lookup_one_positive_unlocked(mnt_idmap *idmap, hashed_name *name, dentry *parent)
{
	return positive_only(lookup_one_unlocked(idmap, name, parent));
}

dentry *lookup_one_positive_killable(mnt_idmap *idmap, hashed_name *name, dentry *parent)
{
	int err = lookup_name_check_perm(idmap, name, parent);
	if (err)
		return error_ptr<dentry>(err);
	dentry *d = lookup_in_dcache(name, parent, 0);
	if (!d) {
		// A failed wait leaves the lock untaken, so this path must not reach up_read().
		if (down_read_killable(&parent->d_inode->i_rwsem))
			return error_ptr<dentry>(-EINTR);
		d = lookup_slow_locked(name, parent, 0);
		up_read(&parent->d_inode->i_rwsem);
	}
	return positive_only(d);
}
