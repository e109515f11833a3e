/*
 * What the open calls and the truncation calls share: the walk of a user
 * name with one retry on a stale handle, and an inode's write access.
 */
#pragma once

#include <norva/atomic.h>
#include <norva/err.h>
#include <norva/errno.h>
#include <norva/fs.h>
#include <norva/namei.h>
#include <norva/pathname.h>

/* The write access of an inode: a negative count means writing is denied. */
inline int inode_get_write_access(inode *i)
{
	int n = atomic_read(&i->writers);
	for (;;) {
		if (n < 0)
			return -ETXTBSY;
		if (atomic_try_cmpxchg(&i->writers, &n, n + 1))
			return 0;
	}
}

/* Ends a write access taken by inode_get_write_access. */
inline void inode_put_write_access(inode *i)
{
	atomic_dec(&i->writers);
}

struct open_intent;
/* The temporary-file side of an open: the directory's walk and the unnamed file. */
[[nodiscard]] int open_tmpfile_by_walk(int dirfd, pathname *name, const open_intent *in, file *f);

/* Walks a user name (retrying once with revalidation) and runs body on the path. */
template <typename Body>
long with_user_path(int dirfd, const char *user_name, unsigned flags, Body body)
{
	pathname *name = pathname_from_user_flags(user_name, flags);
	if (is_error_ptr(name))
		return ptr_error(name);
	path p;
	int err = path_lookup_by_name(dirfd, name, flags, &p, nullptr);
	if (err == -ESTALE)
		err = path_lookup_by_name(dirfd, name, flags | WALK_REVAL, &p, nullptr);
	pathname_put(name);
	if (err)
		return err;
	long ret = body(&p);
	path_put(&p);
	return ret;
}
