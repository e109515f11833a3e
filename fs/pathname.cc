/*
 * Path-name buffers. A path is copied from user memory in at most two
 * steps: 180 bytes into the object itself, and only when no NUL came, the
 * rest into a page-sized buffer. A pathname belongs to the task that made
 * it, so its count is a plain integer.
 */
#include <norva/bug.h>
#include <norva/dcache.h>
#include <norva/err.h>
#include <norva/errno.h>
#include <norva/pathname.h>
#include <norva/slab.h>
#include <norva/string.h>
#include <norva/user_copy.h>
#include <norva/user_string.h>

#include <asm/user_limit.h>

#include "internal.h"

namespace
{

// Builds pathname objects from user or kernel strings, and copies symlink bodies out to user
// memory. A name stays in the object's inline array until it does not fit; then chars points to a
// separate buffer, and name_free tells the cases apart by comparing the pointers. The constructors
// return an error pointer or an object with a count of 1 that pathname_put ends, and
// pathname_maybe_empty may also return null for an empty name.
pathname *name_alloc(void)
{
	auto *n = static_cast<pathname *>(kmem_cache_alloc(names_cachep, GFP_KERNEL));
	if (n) {
		n->chars = n->inline_chars;
		n->refcount = 1;
		n->aux_word = nullptr;
	}
	return n;
}

void name_free(pathname *n)
{
	if (n->chars != n->inline_chars)
		kfree(n->chars);
	kmem_cache_free(names_cachep, n);
}

} // namespace

extern "C" {

pathname *pathname_from_user_flags(const char *user_path, unsigned flags)
{
	pathname *n = name_alloc();
	if (!n)
		return error_ptr<pathname>(-ENOMEM);
	long len = user_strncpy(n->inline_chars, user_path, PATHNAME_INLINE);
	int err = 0;
	if (len < 0) {
		err = -EFAULT;
	} else if (len == 0) {
		// An empty name is an error unless the caller asked for it.
		if (!(flags & WALK_EMPTY))
			err = -ENOENT;
	} else if (len == PATHNAME_INLINE) {
		auto *buf = static_cast<char *>(kmalloc(PATH_MAX, GFP_KERNEL));
		if (!buf) {
			err = -ENOMEM;
		} else {
			memcpy(buf, n->inline_chars, PATHNAME_INLINE);
			// Set before the second copy, so that name_free releases the buffer if that copy
			// fails.
			n->chars = buf;
			long rest = user_strncpy(buf + PATHNAME_INLINE, user_path + PATHNAME_INLINE,
						 PATH_MAX - PATHNAME_INLINE);
			// A completely filled remainder means no NUL fitted, so the longest name has PATH_MAX
			// - 1 characters.
			if (rest < 0)
				err = -EFAULT;
			else if (rest == PATH_MAX - PATHNAME_INLINE)
				err = -ENAMETOOLONG;
		}
	}
	if (err) {
		name_free(n);
		return error_ptr<pathname>(err);
	}
	return n;
}

pathname *pathname_from_user(const char *user_path)
{
	return pathname_from_user_flags(user_path, 0);
}

pathname *pathname_from_user_at(const char *user_path, unsigned at_flags)
{
	return pathname_from_user_flags(user_path, (at_flags & AT_EMPTY_PATH) ? WALK_EMPTY : 0);
}

pathname *pathname_maybe_empty(const char *user_path)
{
	if (uintptr_t(user_path) >= arch_user_limit())
		return error_ptr<pathname>(-EFAULT);
	char first;
	if (_copy_from_user(&first, user_path, 1))
		return error_ptr<pathname>(-EFAULT);
	if (!first)
		return nullptr;
	pathname *n = pathname_from_user_flags(user_path, WALK_EMPTY);
	// User memory may change between the peek and the full copy, so emptiness is tested again on
	// the copy.
	if (!is_error_ptr(n) && !n->chars[0]) {
		pathname_put(n);
		return nullptr;
	}
	return n;
}

pathname *pathname_from_kernel(const char *path)
{
	// Counts the NUL: 179 characters make 180 bytes and still fit inline.
	size_t len = strlen(path) + 1;
	if (len > PATH_MAX)
		return error_ptr<pathname>(-ENAMETOOLONG);
	pathname *n = name_alloc();
	if (!n)
		return error_ptr<pathname>(-ENOMEM);
	if (len > PATHNAME_INLINE) {
		auto *buf = static_cast<char *>(kmalloc(len, GFP_KERNEL));
		if (!buf) {
			kmem_cache_free(names_cachep, n);
			return error_ptr<pathname>(-ENOMEM);
		}
		memcpy(buf, path, len);
		n->chars = buf;
	} else {
		memcpy(n->inline_chars, path, len);
	}
	return n;
}

void pathname_put(pathname *n)
{
	if (!n || is_error_ptr(n))
		return;
	if (WARN_ON_ONCE(n->refcount <= 0))
		return;
	if (--n->refcount)
		return;
	name_free(n);
}

int link_body_copy_out(char *user_buf, int buflen, const char *body, int len)
{
	// A short buffer cuts the body and no NUL is added: "target" into 4 bytes gives "targ" and
	// returns 4.
	int n = buflen < len ? buflen : len;
	if (WARN_ON_ONCE(n < 0))
		return -EFAULT;
	if (_copy_to_user(user_buf, body, size_t(n)))
		return -EFAULT;
	return n;
}
}

extern "C" {

// The caller must run the release once it has finished with the body.
const char *vfs_get_link(dentry *d, link_release *release)
{
	if (!d_is_symlink(d))
		return error_ptr<const char>(-EINVAL);
	inode *i = d_inode(d);
	return i->ops->get_link(d, i, release);
}

int vfs_readlink(dentry *d, char *user_buf, int buflen)
{
	inode *i = d_inode(d);
	if (i->op_flags & IOP_CACHED_LINK)
		return link_body_copy_out(user_buf, buflen, i->cached_link, int(i->link_len));
	if (!(i->op_flags & IOP_DEFAULT_READLINK)) {
		if (i->ops->readlink)
			return i->ops->readlink(d, user_buf, buflen);
		if (!d_is_symlink(d))
			return -EINVAL;
		// Setting a bit rewrites the whole flags word, so the lock guards against a lost update;
		// later calls then skip both checks.
		spin_lock(&i->lock);
		i->op_flags |= IOP_DEFAULT_READLINK;
		spin_unlock(&i->lock);
	}
	link_release release = {};
	const char *body = i->cached_link;
	if (!body) {
		body = i->ops->get_link(d, i, &release);
		if (is_error_ptr(body))
			return int(ptr_error(body));
	}
	int n = link_body_copy_out(user_buf, buflen, body, int(strlen(body)));
	// Runs after the copy, since the release may free the body.
	link_release_run(&release);
	return n;
}
}
