/*
 * Walking a mount from its root by a slash-separated path, opening what
 * is found and reading an open file as text: the helpers of the tests of
 * the pseudo file systems.
 */
#pragma once

#include <norva/dcache.h>
#include <norva/err.h>
#include <norva/file.h>
#include <norva/namei.h>
#include <norva/cred.h>
#include <norva/mount.h>
#include <norva/open.h>

#include <string>

/* The dentry below the mount's root at a slash-separated path. */
inline dentry *walk(vfsmount *m, const std::string &p)
{
	dentry *d = dentry_get(m->root);
	size_t at = 0;
	while (at < p.size()) {
		size_t end = p.find('/', at);
		if (end == std::string::npos)
			end = p.size();
		std::string part = p.substr(at, end - at);
		hashed_name name = {u32(part.size()), 0, part.c_str()};
		dentry *next = lookup_noperm_unlocked(&name, d);
		dput(d);
		if (is_error_ptr(next))
			return next;
		d = next;
		at = end + 1;
	}
	return d;
}

inline file *open_at(vfsmount *m, const std::string &p, u32 flags)
{
	dentry *d = walk(m, p);
	if (is_error_ptr(d))
		return error_ptr<file>(ptr_error(d));
	if (!d->d_inode) {
		dput(d);
		return error_ptr<file>(-ENOENT);
	}
	path pa = {m, d};
	file *f = dentry_open(&pa, flags, current_cred());
	dput(d);
	return f;
}

/* What a read of count bytes at pos gives, or "error N". */
inline std::string read_at(file *f, s64 pos, size_t count = 8192)
{
	std::string buf(count, '\0');
	ssize_t n = kernel_read_checked(f, buf.data(), count, &pos);
	return n < 0 ? "error " + std::to_string(n) : buf.substr(0, size_t(n));
}
