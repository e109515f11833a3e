/*
 * Path names of dentries and paths, built backwards from the end of the
 * caller's buffer while walking parent dentries and the mount tree. The
 * walk runs without locks under the rename and mount sequence counts and
 * is repeated with both locks held when a rename or mount change raced.
 */
#include <norva/dcache.h>
#include <norva/dentry.h>
#include <norva/err.h>
#include <norva/errno.h>
#include <norva/mnt_namespace.h>
#include <norva/mount.h>
#include <norva/nullfs.h>
#include <norva/rcupdate.h>
#include <norva/sched.h>
#include <norva/slab.h>
#include <norva/sprintf.h>
#include <norva/string.h>
#include <norva/task_fs.h>
#include <norva/user_copy.h>

#include <asm/current.h>

#include <stdarg.h>

#include "d_path.h"
#include "mount_internal.h"

namespace
{

// Copied with sizeof, so its 11 bytes include the NUL: the suffix also terminates the string, and
// no separate NUL is prepended.
constexpr char DELETED[] = " (deleted)";
// Goes in front of finished text, so its user leaves out the NUL.
constexpr char UNREACHABLE[] = "(unreachable)";
constexpr size_t CWD_PAGE = 4096;

// Overflow is sticky: once remaining is -1 each later prepend fails too, so callers may ignore the
// results and test the cursor once through result_of.
bool prepend_char(prepend_cursor *c, char ch)
{
	if (c->remaining <= 0) {
		c->remaining = -1;
		return false;
	}
	c->remaining--;
	*--c->pos = ch;
	return true;
}

bool prepend_bytes(prepend_cursor *c, const char *s, int n)
{
	if (c->remaining < 0)
		return false;
	if (c->remaining < n) {
		// Keeps the tail of s that still fits: with 3 bytes left, "abcde" leaves "cde" in the
		// buffer. The cursor is still marked as overflowed.
		int keep = c->remaining;
		c->pos -= keep;
		memcpy(c->pos, s + n - keep, size_t(keep));
		c->remaining = -1;
		return false;
	}
	c->remaining -= n;
	c->pos -= n;
	memcpy(c->pos, s, size_t(n));
	return true;
}

// The name goes in before its slash because text grows backwards: "b" and then "a" give "/a/b".
bool prepend_name(prepend_cursor *c, const dentry *d)
{
	const hashed_name *n = &d->name;
	u32 len = load_once(n->len);
	const char *s = load_once(n->name);
	return prepend_bytes(c, s, int(len)) && prepend_char(c, '/');
}

char *result_of(const prepend_cursor *c)
{
	return c->remaining < 0 ? error_ptr<char>(-ENAMETOOLONG) : c->pos;
}

// A root is excluded because it can be unhashed without having been deleted.
bool dentry_unlinked(const dentry *d)
{
	return d_unhashed(d) && !d_is_root(d);
}

/* The locks a repeated walk holds: no rename and no mount change can run. */
void walk_lock(void) NO_THREAD_SAFETY_ANALYSIS
{
	// The semaphore may sleep, so it has to come before the spin lock. Taking only the inner lock
	// of rename_lock leaves its sequence count alone, so this walk makes no other reader retry.
	down_read(&mount_tree_sem);
	spin_lock(&rename_lock.lock);
}

void walk_unlock(void) NO_THREAD_SAFETY_ANALYSIS
{
	spin_unlock(&rename_lock.lock);
	up_read(&mount_tree_sem);
}

void dentry_walk_once(const dentry *d, prepend_cursor *c)
{
	const prepend_cursor start = *c;
	while (!d_is_root(d)) {
		if (!prepend_name(c, d))
			break;
		d = load_once(d->parent);
	}
	// No component was written, so d was the root itself and its path is a lone slash.
	if (c->pos == start.pos)
		(void)prepend_char(c, '/');
}

// Writes the components from p up to root, crossing mounts on the way. An overflow stops the walk
// with code 0, so callers must check the cursor as well as the code.
int mount_walk_once(const path *p, const path *root, prepend_cursor *c)
{
	const prepend_cursor start = *c;
	const dentry *d = p->dentry;
	mount *m = real_mount(p->mnt);
	int code = 0;
	for (;;) {
		// Both halves must match, since one dentry can be visible through several mounts. The test
		// precedes the mount-top test so that a root lying on a mount's top ends the walk there.
		if (d == root->dentry && &m->mnt == root->mnt)
			break;
		if (d == m->mnt.root) {
			mount *parent = load_once(m->parent);
			if (parent != m) {
				// Crossing into the parent mount writes nothing: the mountpoint's own name stands
				// for the mounted root.
				d = load_once(m->mountpoint);
				m = parent;
				continue;
			}
			mnt_namespace *ns = load_once(m->ns);
			bool named = ns && ns != MNT_NS_INTERNAL && !ns->anon;
			code = named ? 1 : 2;
			break;
		}
		// The top of the dentry tree was reached without meeting this mount's root, so the names
		// gathered so far are dropped.
		if (d_is_root(d)) {
			*c = start;
			return 3;
		}
		if (!prepend_name(c, d))
			break;
		d = load_once(d->parent);
	}
	if (c->pos == start.pos)
		(void)prepend_char(c, '/');
	return code;
}

} // namespace

extern "C" {

void dentry_walk(const dentry *d, prepend_cursor *c)
{
	prepend_cursor work;
	rcu_read_lock();
	u32 seq = seqcount_read_begin(&rename_lock.seq);
	work = *c;
	dentry_walk_once(d, &work);
	if (seqcount_read_retry(&rename_lock.seq, seq)) {
		// The first pass may have mixed old and new names, so the second starts again from the
		// caller's untouched cursor.
		work = *c;
		walk_lock();
		dentry_walk_once(d, &work);
		walk_unlock();
	}
	rcu_read_unlock();
	*c = work;
}

int path_prepend_to_root(const path *p, const path *root, prepend_cursor *c)
{
	prepend_cursor work;
	rcu_read_lock();
	u32 mseq = seqcount_read_begin(&mount_hash_seq);
	u32 rseq = seqcount_read_begin(&rename_lock.seq);
	work = *c;
	int code = mount_walk_once(p, root, &work);
	// Either count moving spoils the result, as the walk reads both parent dentries and mount
	// links.
	if (seqcount_read_retry(&rename_lock.seq, rseq) ||
	    seqcount_read_retry(&mount_hash_seq, mseq)) {
		work = *c;
		walk_lock();
		code = mount_walk_once(p, root, &work);
		walk_unlock();
	}
	rcu_read_unlock();
	*c = work;
	return code;
}

char *dentry_path_raw(const dentry *d, char *buf, int buflen)
{
	prepend_cursor c = {buf + buflen, buflen};
	(void)prepend_char(&c, '\0');
	dentry_walk(d, &c);
	return result_of(&c);
}

char *dentry_path_marked(const dentry *d, char *buf, int buflen)
{
	prepend_cursor c = {buf + buflen, buflen};
	// The ten bytes are nine characters and the NUL, so either branch terminates the string.
	if (dentry_unlinked(d))
		(void)prepend_bytes(&c, "//deleted", 10);
	else
		(void)prepend_char(&c, '\0');
	dentry_walk(d, &c);
	return result_of(&c);
}

char *d_path(const path *p, char *buf, int buflen)
{
	dentry *d = p->dentry;
	// A dname hook names the object itself, except for a root dentry that is also its mount's
	// root, which has a place in the mount tree to walk from.
	if (d->ops && d->ops->dname &&
	    (!d_is_root(d) || d != p->mnt->root || failfs_is_root(p->mnt)))
		return d->ops->dname(d, buf, buflen);
	path root;
	task_fs_get_root(current->fs, &root);
	prepend_cursor c = {buf + buflen, buflen};
	if (dentry_unlinked(d))
		(void)prepend_bytes(&c, DELETED, int(sizeof(DELETED)));
	else
		(void)prepend_char(&c, '\0');
	(void)path_prepend_to_root(p, &root, &c);
	path_put(&root);
	return result_of(&c);
}

char *d_path_from_root(const path *p, const path *root, char *buf, int buflen)
{
	prepend_cursor c = {buf + buflen, buflen};
	(void)prepend_char(&c, '\0');
	int code = path_prepend_to_root(p, root, &c);
	// A path outside root yields null, distinct from the error pointer for a short buffer.
	if (code > 0)
		return nullptr;
	return result_of(&c);
}

char *dentry_name_printf(char *buf, int buflen, const char *fmt, ...)
{
	va_list args;
	va_start(args, fmt);
	// vsnprintf returns the full length even when it truncates, so with the NUL added, n above
	// buflen means the text did not fit.
	int n = KLIBC(vsnprintf)(buf, size_t(buflen), fmt, args) + 1;
	va_end(args);
	if (n > buflen || n > 256)
		return error_ptr<char>(-ENAMETOOLONG);
	// Moves the text to the buffer's end, where the other builders leave theirs: n of 9 in 64
	// bytes starts at offset 55. The ranges may overlap, hence memmove.
	char *out = buf + buflen - n;
	memmove(out, buf, size_t(n));
	return out;
}

char *dentry_name_simple(const dentry *d, char *buf, int buflen)
{
	prepend_cursor c = {buf + buflen, buflen};
	(void)prepend_bytes(&c, DELETED, int(sizeof(DELETED)));
	(void)prepend_bytes(&c, d->name.name, int(d->name.len));
	(void)prepend_char(&c, '/');
	return result_of(&c);
}

long getcwd_into(char *page, size_t page_len, const char **out)
{
	path root, pwd;
	task_fs_get_root(current->fs, &root);
	task_fs_get_pwd(current->fs, &pwd);
	long ret;
	// A deleted directory has no path to report; *out stays unset.
	if (dentry_unlinked(pwd.dentry)) {
		ret = -ENOENT;
	} else {
		prepend_cursor c = {page + page_len, int(page_len)};
		(void)prepend_char(&c, '\0');
		if (path_prepend_to_root(&pwd, &root, &c) > 0)
			(void)prepend_bytes(&c, UNREACHABLE, int(sizeof(UNREACHABLE) - 1));
		// Counts the NUL: "/" in a 4096-byte page leaves 4094 bytes and returns 2.
		ret = c.remaining < 0 ? -ENAMETOOLONG : long(page_len) - c.remaining;
		*out = c.pos;
	}
	path_put(&pwd);
	path_put(&root);
	return ret;
}

long getcwd_call(char *user_buf, unsigned long size)
{
	char *page = static_cast<char *>(kmalloc(CWD_PAGE, GFP_KERNEL));
	if (!page)
		return -ENOMEM;
	const char *text = nullptr;
	long len = getcwd_into(page, CWD_PAGE, &text);
	if (len > long(CWD_PAGE))
		len = -ENAMETOOLONG;
	else if (len > 0 && u64(len) > size)
		len = -ERANGE;
	else if (len > 0 && _copy_to_user(user_buf, text, size_t(len)))
		len = -EFAULT;
	kfree(page);
	return len;
}
}
