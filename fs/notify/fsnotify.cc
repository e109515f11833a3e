/*
 * The change-notification dispatch: an event on an object (and, for child
 * events, on its parent directory) is handed to every listener with a mark
 * that wants it. Mark lists are sorted by listener, so one walk over the
 * six slots serves each listener once with all of its marks concerned.
 * Also the VFS call-site helpers, which test the super block's watched
 * count before anything else.
 */
#include <norva/bug.h>
#include <norva/err.h>
#include <norva/file.h>
#include <norva/fsnotify.h>
#include <norva/mnt_namespace.h>
#include <norva/mount.h>
#include <norva/printk.h>

#include "fsnotify_internal.h"

namespace
{

// Shared by all renames in the system and advanced atomically in fsnotify_next_cookie.
u32 rename_cookie;

const path *data_path(const void *data, int kind)
{
	// Both kinds are read through the same cast, so a file-range record must begin with its path.
	if (kind == FSN_DATA_PATH || kind == FSN_DATA_FILE_RANGE)
		return static_cast<const path *>(data);
	return nullptr;
}

dentry *data_dentry(const void *data, int kind)
{
	switch (kind) {
	case FSN_DATA_PATH:
	case FSN_DATA_FILE_RANGE:
		return static_cast<const path *>(data)->dentry;
	case FSN_DATA_DENTRY:
		return const_cast<dentry *>(static_cast<const dentry *>(data));
	// This data is a record whose first member is a dentry pointer, hence the extra dereference.
	case FSN_DATA_DENTRY_RECORD:
		return *static_cast<dentry *const *>(data);
	default:
		return nullptr;
	}
}

super_block *data_sb(const void *data, int kind)
{
	if (kind == FSN_DATA_INODE)
		return static_cast<const inode *>(data)->sb;
	if (kind == FSN_DATA_ERROR)
		return static_cast<const fsnotify_error_data *>(data)->sb;
	dentry *d = data_dentry(data, kind);
	// Mount data has no dentry and ends up here as null; fsnotify then falls back to the inode's
	// super block if there is one.
	return d ? d->sb : nullptr;
}

/* Whether a sorts before b: higher priority first, then the higher address. */
bool listener_before(const fsnotify_listener *a, const fsnotify_listener *b)
{
	// The mark lists have to be sorted by this very order, since the merge in fsnotify depends on
	// it. The address breaks ties, so two different listeners never compare as equal.
	if (a->priority != b->priority)
		return a->priority > b->priority;
	return a > b;
}

fsnotify_mark *first_mark(fsnotify_mark_connector *c)
{
	if (!c || c->type == FSN_OBJ_DETACHED)
		return nullptr;
	// Read once, as marks may be added or removed during the walk; the caller's SRCU read section
	// keeps the one found from being freed.
	list_head *n = load_once(c->marks.next);
	return n == &c->marks ? nullptr : record_of(n, fsnotify_mark, conn_link);
}

/* The next mark of a connector's list; an unlinked mark still leads on to its old successor. */
fsnotify_mark *next_mark(fsnotify_mark *m, fsnotify_mark_connector *c)
{
	list_head *n = load_once(m->conn_link.next);
	if (n == &c->marks)
		return nullptr;
	return record_of(n, fsnotify_mark, conn_link);
}

bool watches_children(const fsnotify_mark *m)
{
	if (m->mask & FSN_CHILD)
		return true;
	// A mark that merely ignores child events must count as well, or its ignore mask would never
	// be applied in the parent slot.
	return (m->flags & FSN_MARK_HAS_IGNORE_FLAGS) && (m->ignore_mask & FSN_CHILD);
}

/* The ignore mask that applies to this event in this slot. */
u32 effective_ignore(const fsnotify_mark *m, u32 mask, int slot)
{
	u32 ignore = m->ignore_mask & FSN_ALL_EVENTS;
	u32 flags = m->ignore_mask;
	// Without explicit ignore flags, the ignore mask covers directories too, and covers children
	// just when the mark itself watches them.
	if (!(m->flags & FSN_MARK_HAS_IGNORE_FLAGS))
		flags = FSN_DIR | (m->mask & FSN_CHILD);
	// Returning 0 means that nothing is ignored. For example, with explicit flags lacking FSN_DIR,
	// an ignored FSN_OPEN still gets through when a directory is opened.
	if ((mask & FSN_DIR) && !(flags & FSN_DIR))
		return 0;
	if (slot == FSN_SLOT_PARENT && !(flags & FSN_CHILD))
		return 0;
	return ignore;
}

bool path_unlinked(const path *p)
{
	// A root can be unhashed without having been deleted, so it is not counted as unlinked.
	return p && p->dentry && d_unhashed(p->dentry) && !d_is_root(p->dentry);
}

int call_inode_handler(fsnotify_mark *m, u32 mask, const void *data, int kind, inode *i, inode *dir,
		       const hashed_name *name, u32 cookie)
{
	const fsnotify_listener_ops *ops = m->listener->ops;
	if (!ops->handle_inode_event)
		return 0;
	if ((m->flags & FSN_MARK_EXCL_UNLINK) && path_unlinked(data_path(data, kind)))
		return 0;
	// send_to_listener tests the union of the listener's marks, so this single mark may not want
	// the event although another one does.
	if (!(mask & m->mask & FSN_ALL_EVENTS))
		return 0;
	// The handler has to be told of at least one inode, the object or the directory.
	if (WARN_ON_ONCE(!i && !dir))
		return 0;
	return ops->handle_inode_event(m, mask, i, dir, name, cookie);
}

int send_to_listener(fsnotify_listener *l, u32 mask, const void *data, int kind, inode *dir,
		     const hashed_name *name, inode *i, u32 cookie, fsnotify_iter *it)
{
	u32 marks = 0, ignored = 0;
	for (int s = 0; s < FSN_SLOT_COUNT; ++s) {
		if (!(it->report & (1u << s)))
			continue;
		fsnotify_mark *m = it->marks[s];
		// A modification ends the ignoring unless the mark asks to keep it. This comes before
		// effective_ignore, so the very event that clears the mask is already delivered.
		if ((mask & FSN_MODIFY) && !(m->flags & FSN_MARK_IGNORE_SURV_MODIFY)) {
			spin_lock(&m->lock);
			m->ignore_mask = 0;
			spin_unlock(&m->lock);
		}
		marks |= m->mask;
		ignored |= effective_ignore(m, mask, s);
	}
	// Interest and ignoring are both pooled over the listener's marks: if the parent mark wants
	// FSN_MODIFY and the inode mark ignores it, nothing is sent.
	if (!((mask & FSN_ALL_EVENTS) & marks & ~ignored))
		return 0;
	// Such a listener gets one call with all its reported marks; the others get up to two calls,
	// parent first and then inode.
	if (l->ops->handle_event)
		return l->ops->handle_event(l, mask, data, kind, dir, name, cookie, it);
	/* Listeners that take events per inode have no mount or super-block marks. */
	if (WARN_ON_ONCE(it->report & ((1u << FSN_SLOT_MOUNT) | (1u << FSN_SLOT_SB))))
		it->report &= ~((1u << FSN_SLOT_MOUNT) | (1u << FSN_SLOT_SB));
	// These listeners hear of a rename only if the entry still lies in dir. After a move from a to
	// b the parent is b while dir is a, so the event is dropped.
	if (mask & FSN_RENAME) {
		dentry *moved = data_dentry(data, kind);
		if (!moved || dir != d_inode(moved->parent))
			return 0;
	}
	int ret = 0;
	if (it->report & (1u << FSN_SLOT_PARENT)) {
		ret = call_inode_handler(it->marks[FSN_SLOT_PARENT], mask, data, kind, i, dir, name,
					 0);
		if (ret)
			return ret;
	}
	if (it->report & (1u << FSN_SLOT_INODE)) {
		// The inode's own mark sees the event as its own, without the child bit. For
		// directory-entry events that inode is the directory, so dir and name are passed along;
		// otherwise they would only mislead.
		u32 own = mask & ~FSN_CHILD;
		bool dirent = mask & FSN_DIRENT_EVENTS;
		ret = call_inode_handler(it->marks[FSN_SLOT_INODE], own, data, kind, i,
					 dirent ? dir : nullptr, dirent ? name : nullptr, cookie);
	}
	return ret;
}

fsnotify_mark_connector *sb_connector(super_block *sb)
{
	// Either pointer may still be null on a super block that has had no marks.
	fsnotify_sb_info *info = sb ? load_once(sb->watchers) : nullptr;
	return info ? load_once(info->sb_marks) : nullptr;
}

} // namespace

extern "C" {

int fsnotify(u32 mask, const void *data, int kind, inode *dir, const hashed_name *name, inode *i,
	     u32 cookie)
{
	const path *p = data_path(data, kind);
	super_block *sb = data_sb(data, kind);
	mount *mnt = fsnotify_mount_of(p);
	mnt_namespace *ns = nullptr;
	if (kind == FSN_DATA_MNT)
		ns = static_cast<const fsnotify_mnt_data *>(data)->ns;
	inode *parent = nullptr, *second = nullptr;
	// Without an object the event is about a name in dir, so the directory's marks take the inode
	// slot.
	if (!i) {
		i = dir;
		if (mask & FSN_RENAME) {
			dentry *moved = data_dentry(data, kind);
			// A rename across directories also concerns the new parent, which gets a slot of its
			// own.
			if (moved && moved->parent && d_inode(moved->parent) != dir)
				second = d_inode(moved->parent);
		}
	} else if (mask & FSN_CHILD) {
		// dir counts as a watching parent only with FSN_CHILD set. Without it, dir and name are
		// mere information for the other marks.
		parent = dir;
	}
	if (!sb && i)
		sb = i->sb;

	// The positions must agree with the FSN_SLOT_ numbers, because the slot index picks the
	// connector, the mark and the report bit alike.
	fsnotify_mark_connector *conns[FSN_SLOT_COUNT] = {
	    i ? load_once(i->notify_marks) : nullptr,
	    mnt ? load_once(mnt->notify_marks) : nullptr,
	    sb_connector(sb),
	    parent ? load_once(parent->notify_marks) : nullptr,
	    second ? load_once(second->notify_marks) : nullptr,
	    ns ? load_once(ns->notify_marks) : nullptr,
	};
	bool any = false;
	for (fsnotify_mark_connector *c : conns)
		any |= c != nullptr;
	// This test and the interest test below keep unwatched objects cheap: they return before the
	// SRCU section is entered.
	if (!any)
		return 0;
	u32 interest =
	    (i ? load_once(i->notify_mask) : 0) | (mnt ? load_once(mnt->notify_mask) : 0) |
	    (sb ? load_once(sb->notify_mask) : 0) | (parent ? load_once(parent->notify_mask) : 0) |
	    (second ? load_once(second->notify_mask) : 0) | (ns ? load_once(ns->notify_mask) : 0);
	if (!(mask & FSN_ALL_EVENTS & interest))
		return 0;

	// SRCU keeps the marks in memory during the walk and, unlike plain RCU, lets handlers sleep.
	int idx = srcu_read_lock(&fsnotify_mark_srcu);
	fsnotify_iter it = {};
	for (int s = 0; s < FSN_SLOT_COUNT; ++s)
		it.marks[s] = first_mark(conns[s]);
	int ret = 0;
	// Merges the sorted lists. If the inode has marks of A and B, with A first, and the parent one
	// of B, the first round serves A with one slot and the second serves B with two.
	for (;;) {
		fsnotify_listener *l = nullptr;
		for (fsnotify_mark *m : it.marks)
			if (m && (!l || listener_before(m->listener, l)))
				l = m->listener;
		if (!l)
			break;
		it.report = 0;
		for (int s = 0; s < FSN_SLOT_COUNT; ++s) {
			fsnotify_mark *m = it.marks[s];
			if (!m || m->listener != l)
				continue;
			// Left out of the report, but its list is still advanced below.
			if (s == FSN_SLOT_PARENT && !watches_children(m))
				continue;
			it.report |= 1u << s;
		}
		int err = it.report
			      ? send_to_listener(l, mask, data, kind, dir, name, i, cookie, &it)
			      : 0;
		// Only a permission event can be refused: the first error ends the walk and is returned.
		// For other events errors are dropped and the remaining listeners are still served.
		if (err && (mask & FSN_PERM_EVENTS)) {
			ret = err;
			break;
		}
		// Moves on every list standing at this listener, reported or not; otherwise the same
		// listener would be chosen again without end.
		for (int s = 0; s < FSN_SLOT_COUNT; ++s)
			if (it.marks[s] && it.marks[s]->listener == l)
				it.marks[s] = next_mark(it.marks[s], conns[s]);
	}
	srcu_read_unlock(&fsnotify_mark_srcu, idx);
	return ret;
}

int __fsnotify_parent(dentry *d, u32 mask, const void *data, int kind)
{
	const path *p = data_path(data, kind);
	mount *mnt = fsnotify_mount_of(p);
	inode *i = d_inode(d);
	u32 mnt_mask = mnt ? load_once(mnt->notify_mask) : 0;
	// The interest of everything but the parent: the inode, its super block and the mount.
	u32 own = (i ? load_once(i->notify_mask) : 0) | load_once(d->sb->notify_mask) | mnt_mask;
	bool flagged = load_once(d->d_flags) & DF_PARENT_WATCHED;
	if (!flagged && !(own & mask & FSN_ALL_EVENTS))
		return 0;
	// True when one of those marks asked for child events and so expects the parent and name, even
	// if the directory itself is not watched.
	bool needed = !(mask & FSN_DIR) && (own & FSN_CHILD) && (own & mask & FSN_PARENT_EVENTS);
	if (!flagged && !needed)
		return fsnotify(mask, data, kind, nullptr, nullptr, i, 0);

	// The reference keeps the parent in memory even if the entry is moved elsewhere meanwhile.
	dentry *parent = dget_parent(d);
	inode *pdir = d_inode(parent);
	u32 pmask = pdir ? load_once(pdir->notify_mask) : 0;
	bool parent_watches = pmask & FSN_CHILD;
	if (flagged && !parent_watches) {
		// The flag is out of date, as the parent no longer watches its children. The mask is read
		// again under the lock, since a new watch may have arrived after the first look.
		spin_lock(&d->refs.lock);
		pdir = d_inode(parent);
		if (!pdir || !(load_once(pdir->notify_mask) & FSN_CHILD))
			d->d_flags &= ~DF_PARENT_WATCHED;
		spin_unlock(&d->refs.lock);
	}
	bool interested = parent_watches && (mask & pmask & FSN_PARENT_EVENTS);
	// Reads and writes of special files are withheld from the directory. p is set for path data
	// only, so dentry-based events such as attribute changes pass.
	if (interested && p && dentry_type_of(d) == DF_TYPE_SPECIAL &&
	    (mask & (FSN_ACCESS | FSN_MODIFY)))
		interested = false;
	int ret;
	if (needed || interested) {
		// A rename could change the name while handlers are reading it, so they get a snapshot,
		// released after the call.
		dentry_name_snapshot snap;
		take_dentry_name_snapshot(&snap, d);
		// The bit makes fsnotify put the directory in the parent slot; when only needed is true,
		// the directory's marks stay out of it.
		u32 m = interested ? mask | FSN_CHILD : mask;
		ret = fsnotify(m, data, kind, d_inode(parent), &snap.name, i, 0);
		release_dentry_name_snapshot(&snap);
	} else {
		ret = fsnotify(mask, data, kind, nullptr, nullptr, i, 0);
	}
	dput(parent);
	return ret;
}

void fsnotify_mntns_event(u32 mask, mnt_namespace *ns, u64 mnt_id)
{
	if (!load_once(ns->notify_marks))
		return;
	// Lives on this stack, so a handler that queues the event has to copy what it wants to keep.
	fsnotify_mnt_data data = {ns, mnt_id};
	(void)fsnotify(mask, &data, FSN_DATA_MNT, nullptr, nullptr, nullptr, 0);
}

u32 fsnotify_next_cookie(void)
{
	// Returns the value after adding, so the first cookie is 1 and differs from the 0 that
	// unpaired events carry. Relaxed order is enough, as only distinct numbers matter.
	return __atomic_add_fetch(&rename_cookie, 1, __ATOMIC_RELAXED);
}

} // extern "C"

/* The call sites. */

namespace
{

/* A path's event: directories without a watched parent, and roots, notify the object only. */
void path_event(const path *p, u32 mask)
{
	// A root is its own parent, so going through __fsnotify_parent would report it as a child of
	// itself.
	dentry *d = p->dentry;
	if ((mask & FSN_DIR) && !(load_once(d->d_flags) & DF_PARENT_WATCHED))
		(void)fsnotify(mask, p, FSN_DATA_PATH, nullptr, nullptr, d_inode(d), 0);
	else if (d_is_root(d))
		(void)fsnotify(mask, p, FSN_DATA_PATH, nullptr, nullptr, d_inode(d), 0);
	else
		(void)__fsnotify_parent(d, mask, p, FSN_DATA_PATH);
}

bool file_notifies(const file *f)
{
	// The dentry is tested first because the super block is reached through it.
	return f->f_path.dentry && f->f_inode && (f->mode & FM_NOTIFY_MASK) != FM_NOTIFY_OFF &&
	       fsnotify_sb_watched(f->f_path.dentry->sb);
}

u32 dir_bit(const inode *i)
{
	return i && mode_is_dir(i->mode) ? FSN_DIR : 0;
}

/* A directory-entry event on dir, about the dentry d named name. */
void name_event(u32 mask, inode *dir, const hashed_name *name, dentry *d, u32 cookie)
{
	(void)fsnotify(mask, d, FSN_DATA_DENTRY, dir, name, nullptr, cookie);
}

} // namespace

/* Reads and writes: FIFOs and devices are not reported to their directory (see above). */
void fsnotify_access(const file *f)
{
	if (file_notifies(f) && !(f->f_inode->flags & INODE_F_PRIVATE))
		(void)__fsnotify_parent(f->f_path.dentry, FSN_ACCESS, &f->f_path, FSN_DATA_PATH);
}

void fsnotify_modify(const file *f)
{
	if (file_notifies(f) && !(f->f_inode->flags & INODE_F_PRIVATE))
		(void)__fsnotify_parent(f->f_path.dentry, FSN_MODIFY, &f->f_path, FSN_DATA_PATH);
}

void fsnotify_open(const file *f)
{
	if (!file_notifies(f))
		return;
	u32 mask = FSN_OPEN | dir_bit(f->f_inode);
	if (f->flags & 0x20u)
		mask |= FSN_OPEN_EXEC;
	path_event(&f->f_path, mask);
}

void fsnotify_close(const file *f)
{
	if (!file_notifies(f))
		return;
	// A file opened for both reading and writing counts as a writer.
	u32 mask =
	    ((f->mode & FM_WRITE) ? FSN_CLOSE_WRITER : FSN_CLOSE_READER) | dir_bit(f->f_inode);
	path_event(&f->f_path, mask);
}

void fsnotify_attr_change(dentry *d, u32 valid)
{
	if (!fsnotify_sb_watched(d->sb))
		return;
	u32 mask = 0;
	if (valid & 0x7u) /* mode, owner, group */
		mask |= FSN_ATTRIB;
	if (valid & 0x8u) /* size */
		mask |= FSN_MODIFY;
	// Bits 0x10 and 0x20 together mean an attribute change, each alone an access or a
	// modification. So 0x28 gives FSN_MODIFY, 0x30 gives FSN_ATTRIB, and 0x18 gives both
	// FSN_MODIFY and FSN_ACCESS.
	if ((valid & 0x30u) == 0x30u)
		mask |= FSN_ATTRIB;
	else if (valid & 0x10u)
		mask |= FSN_ACCESS;
	else if (valid & 0x20u)
		mask |= FSN_MODIFY;
	if (!mask)
		return;
	(void)__fsnotify_parent(d, mask | dir_bit(d_inode(d)), d, FSN_DATA_DENTRY);
}

void fsnotify_create(inode *dir, dentry *d)
{
	if (fsnotify_sb_watched(dir->sb))
		name_event(FSN_CREATED, dir, &d->name, d, 0);
}

void fsnotify_mkdir(inode *dir, dentry *d)
{
	if (fsnotify_sb_watched(dir->sb))
		name_event(FSN_CREATED | FSN_DIR, dir, &d->name, d, 0);
}

void fsnotify_link(inode *dir, inode *i, dentry *new_d)
{
	if (!fsnotify_sb_watched(dir->sb))
		return;
	/* The linked inode's own link count changed: an attribute event on it. */
	(void)fsnotify(FSN_ATTRIB, i, FSN_DATA_INODE, nullptr, nullptr, i, 0);
	name_event(FSN_CREATED, dir, &new_d->name, new_d, 0);
}

void fsnotify_delete(inode *dir, inode *victim, dentry *d)
{
	if (!fsnotify_sb_watched(dir->sb))
		return;
	// The kind comes from victim, so it does not matter whether d still has its inode.
	name_event(FSN_DELETED | dir_bit(victim), dir, &d->name, d, 0);
}

void fsnotify_self_deleted(inode *victim)
{
	if (!fsnotify_sb_watched(victim->sb))
		return;
	(void)fsnotify(FSN_SELF_DELETED | dir_bit(victim), victim, FSN_DATA_INODE, nullptr, nullptr,
		       victim, 0);
}

void fsnotify_rename(inode *old_dir, const hashed_name *old_name, inode *new_dir, inode *source,
		     dentry *moved, bool is_dir)
{
	if (!fsnotify_sb_watched(old_dir->sb))
		return;
	u32 isdir = is_dir ? FSN_DIR : 0;
	// Ties the move-out and move-in events together, so that a listener can match the two halves.
	u32 cookie = fsnotify_next_cookie();
	// moved must already be in its new place with its new name; that is why the old name comes as
	// a separate argument.
	inode *np = d_inode(moved->parent);
	// If the new directory watches its children, the entry needs the flag, or __fsnotify_parent
	// could take its early exit and later events would not reach that directory.
	if (np && (load_once(np->notify_mask) & FSN_CHILD)) {
		spin_lock(&moved->refs.lock);
		moved->d_flags |= DF_PARENT_WATCHED;
		spin_unlock(&moved->refs.lock);
	}
	/* The pair: rename once to the old directory, then out of it and into the new one. */
	name_event(FSN_RENAME | isdir, old_dir, old_name, moved, 0);
	name_event(FSN_MOVED_OUT | isdir, old_dir, old_name, moved, cookie);
	name_event(FSN_MOVED_IN | isdir, new_dir, &moved->name, moved, cookie);
	// source may be null, in which case no self-moved event is sent.
	if (source)
		(void)fsnotify(FSN_SELF_MOVED | isdir, source, FSN_DATA_INODE, nullptr, nullptr,
			       source, 0);
}
