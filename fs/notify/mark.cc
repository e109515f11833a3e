/*
 * Notification marks: a listener's interest in one object. All marks of an
 * object hang on its connector, sorted by listener, and the connector keeps
 * the union of their interest in the object for the dispatch's quick
 * tests. Marks and connectors that dispatchers may still see are freed by
 * two reapers after a grace period of "fsnotify_mark_srcu".
 */
#include <norva/bug.h>
#include <norva/err.h>
#include <norva/errno.h>
#include <norva/fs.h>
#include <norva/fsnotify.h>
#include <norva/init.h>
#include <norva/mnt_namespace.h>
#include <norva/mount.h>
#include <norva/panic.h>
#include <norva/printk.h>
#include <norva/seq_file.h>
#include <norva/slab.h>

#include "fsnotify_internal.h"

extern "C" {
srcu_struct fsnotify_mark_srcu;
}

namespace
{

constexpr u16 CONN_QUEUED = 0x8;         /* on the reaper's chain */
constexpr u16 CONN_INODE_CACHE = 0x8000; /* from the inode connector cache */

kmem_cache *connector_cache, *inode_connector_cache;

// Guards both queues below. It is held just to link or take entries, not during the grace period.
DEFINE_SPINLOCK(reaper_lock);
LIST_HEAD(reap_marks);
// Singly linked through free_next, newest first.
fsnotify_mark_connector *reap_connectors;
delayed_work_item mark_reaper;
work_item connector_reaper;
bool reapers_ready;

// A strict order: higher priority first, then higher address. Marks of one listener therefore end
// up side by side, and a listener does not come before itself.
bool listener_before(const fsnotify_listener *a, const fsnotify_listener *b)
{
	if (a->priority != b->priority)
		return a->priority > b->priority;
	return a > b;
}

// A mount namespace has no single super block, so it yields null and its marks stay out of the
// per-super-block counts.
super_block *obj_sb(void *obj, int type)
{
	switch (type) {
	case FSN_OBJ_INODE:
		return static_cast<inode *>(obj)->sb;
	case FSN_OBJ_MOUNT:
		return static_cast<mount *>(obj)->mnt.sb;
	case FSN_OBJ_SB:
		return static_cast<super_block *>(obj);
	default:
		return nullptr;
	}
}

super_block *conn_sb(const fsnotify_mark_connector *c)
{
	return c->obj ? obj_sb(c->obj, c->type) : nullptr;
}

fsnotify_sb_info *sb_info(super_block *sb)
{
	return sb ? load_once(sb->watchers) : nullptr;
}

// Level 0 is the one fsnotify_super_teardown sleeps on, so only its drop to zero wakes anybody.
void watched_dec(fsnotify_sb_info *info, int level)
{
	if (atomic_dec_return(&info->watched[level]) == 0 && level == 0)
		wake_up_all(&info->watched_wait);
}

/* The connector's standing among its super block's watched objects, from its marks. */
void update_watched(fsnotify_mark_connector *c)
{
	fsnotify_sb_info *info = sb_info(conn_sb(c));
	bool has_marks = !list_empty(&c->marks);
	unsigned prio = 0;
	if (has_marks) {
		// Marks are sorted by descending priority, so the first one gives the connector's highest
		// level.
		fsnotify_mark *first = list_first_entry(&c->marks, fsnotify_mark, conn_link);
		prio = first->listener->priority;
		if (prio > 2) {
			WARN_ON_ONCE(true);
			prio = 0;
		}
	}
	if (!info)
		return;
	// The flag makes a connector count once at level 0, however many marks it carries.
	if (has_marks && !(c->flags & FSN_CONN_WATCHED)) {
		c->flags |= FSN_CONN_WATCHED;
		atomic_inc(&info->watched[0]);
	}
	// Levels are cumulative. Going from 0 to 2 raises watched[1] and watched[2]; falling from 2 to
	// 1 lowers watched[2] alone. One of the two loops runs at most.
	for (unsigned p = c->prio + 1; p <= prio; ++p)
		atomic_inc(&info->watched[p]);
	for (unsigned p = c->prio; p > prio; --p)
		watched_dec(info, int(p));
	c->prio = u8(prio);
	// Level 0 goes last, so a woken teardown finds the higher levels already settled.
	if (!has_marks && (c->flags & FSN_CONN_WATCHED)) {
		c->flags &= ~FSN_CONN_WATCHED;
		watched_dec(info, 0);
	}
}

/* Takes the connector off its object; the inode reference it gave up, if any. */
inode *detach_connector(fsnotify_mark_connector *c)
{
	fsnotify_mark_connector **slot;
	u32 *mask;
	inode *given_up = nullptr;
	if (fsnotify_obj_fields(c->obj, c->type, &slot, &mask)) {
		store_once(*mask, 0u);
		// With the slot empty, later lookups find nothing and a new mark gets a fresh connector.
		store_once(*slot, static_cast<fsnotify_mark_connector *>(nullptr));
	}
	if (c->type == FSN_OBJ_INODE) {
		auto *ic = record_of(c, fsnotify_inode_connector, c);
		fsnotify_sb_info *info = sb_info(conn_sb(c));
		if (info) {
			spin_lock(&info->list_lock);
			list_del_init(&ic->sb_link);
			spin_unlock(&info->list_lock);
		}
		// The reference is handed out rather than dropped here, because iput may sleep and a
		// spinlock is held.
		if (c->flags & FSN_CONN_HAS_IREF) {
			c->flags &= ~FSN_CONN_HAS_IREF;
			given_up = static_cast<inode *>(c->obj);
		}
	}
	/* Marks that linger until their last reference no longer count as watching. */
	if (c->flags & FSN_CONN_WATCHED) {
		fsnotify_sb_info *info = sb_info(conn_sb(c));
		for (unsigned p = c->prio; p > 0; --p)
			watched_dec(info, int(p));
		c->prio = 0;
		c->flags &= ~FSN_CONN_WATCHED;
		watched_dec(info, 0);
	}
	// Cleared only now, since conn_sb above finds the super block through the object. Later
	// update_watched and recalc_locked calls see no object and do nothing.
	c->obj = nullptr;
	c->type = FSN_OBJ_DETACHED;
	return given_up;
}

/* Drops an inode reference a connector gave up, with the count it had. */
void drop_given_up(inode *i)
{
	if (!i)
		return;
	// Read before iput, after which the inode may be gone. The count drops only after iput, so a
	// teardown waiting for zero also waits for the inode to be released.
	fsnotify_sb_info *info = sb_info(i->sb);
	iput(i);
	if (info)
		watched_dec(info, 0);
}

void queue_connector_free(fsnotify_mark_connector *c)
{
	// Both the last put and fsnotify_destroy_obj_marks may find the list empty; the flag keeps the
	// connector from being chained twice.
	if (c->flags & CONN_QUEUED)
		return;
	c->flags |= CONN_QUEUED;
	spin_lock(&reaper_lock);
	c->free_next = reap_connectors;
	reap_connectors = c;
	spin_unlock(&reaper_lock);
	queue_work(system_dfl_wq, &connector_reaper);
}

// Marks the cached children of a directory, through all its aliases, so that events on them can be
// recognised as having a watched parent.
void flag_children(inode *dir)
{
	spin_lock(&dir->lock);
	dentry *alias;
	hash_list_for_each_entry(alias, &dir->dentry_aliases, alias_link)
	{
		spin_lock(&alias->refs.lock);
		dentry *child;
		hash_list_for_each_entry(child, &alias->children, sibling_link)
		{
			// A negative entry has no inode to report on.
			if (!child->d_inode)
				continue;
			spin_lock(&child->refs.lock);
			child->d_flags |= DF_PARENT_WATCHED;
			spin_unlock(&child->refs.lock);
		}
		spin_unlock(&alias->refs.lock);
	}
	spin_unlock(&dir->lock);
}

// Work found under the connector's lock that has to wait until it is released.
struct recalc_result {
	inode *given_up;
	inode *flag_dir;
};

// Rebuilds the object's mask from the attached marks and settles whether the connector should pin
// its inode. Needs the connector's lock; on a detached connector it returns an empty result.
recalc_result recalc_locked(fsnotify_mark_connector *c)
{
	recalc_result r = {};
	fsnotify_mark_connector **slot;
	u32 *mask_word;
	if (!fsnotify_obj_fields(c->obj, c->type, &slot, &mask_word))
		return r;
	u32 mask = 0;
	bool want_iref = false;
	fsnotify_mark *m;
	list_for_each_entry(m, &c->marks, conn_link)
	{
		// A detached mark can linger on the list until its last reference goes, but its interest
		// has ended.
		if (!(m->flags & FSN_MARK_ATTACHED))
			continue;
		mask |= m->mask;
		// Ignored events enter the union too, so the dispatch still looks at this mark. FSN_MODIFY
		// joins them unless the ignore mask is to survive modification.
		if (m->ignore_mask & FSN_ALL_EVENTS) {
			mask |= m->ignore_mask;
			if (!(m->flags & FSN_MARK_IGNORE_SURV_MODIFY))
				mask |= FSN_MODIFY;
		}
		// One mark without FSN_MARK_NO_IREF is enough to pin the inode; it is released when no
		// such mark remains.
		if (!(m->flags & FSN_MARK_NO_IREF))
			want_iref = true;
	}
	u32 old = *mask_word;
	store_once(*mask_word, mask);
	if (c->type != FSN_OBJ_INODE)
		return r;
	auto *i = static_cast<inode *>(c->obj);
	if (want_iref && !(c->flags & FSN_CONN_HAS_IREF)) {
		ihold(i);
		// Paired with the decrement in drop_given_up. A pinned, watched inode thus counts twice at
		// level 0: once for its connector and once for the reference.
		if (fsnotify_sb_info *info = sb_info(i->sb))
			atomic_inc(&info->watched[0]);
		c->flags |= FSN_CONN_HAS_IREF;
	} else if (!want_iref && (c->flags & FSN_CONN_HAS_IREF)) {
		c->flags &= ~FSN_CONN_HAS_IREF;
		r.given_up = i;
	}
	// Children are flagged only when FSN_CHILD newly appears, not at each recalculation.
	if ((mask & FSN_CHILD) && !(old & FSN_CHILD) && mode_is_dir(i->mode))
		r.flag_dir = i;
	return r;
}

void recalc_finish(recalc_result r)
{
	// Flagging comes first: both fields may name the same inode, and dropping the reference may
	// free it.
	if (r.flag_dir)
		flag_children(r.flag_dir);
	drop_given_up(r.given_up);
}

fsnotify_mark_connector *connector_alloc(void *obj, int type, super_block *sb)
{
	fsnotify_mark_connector *c;
	if (type == FSN_OBJ_INODE) {
		auto *ic = static_cast<fsnotify_inode_connector *>(
		    kmem_cache_alloc(inode_connector_cache, GFP_KERNEL));
		if (!ic)
			return nullptr;
		// Self-linked from the start, so list_del_init in detach_connector is harmless for a
		// connector not yet on the super block's list.
		INIT_LIST_HEAD(&ic->sb_link);
		c = &ic->c;
	} else {
		c = static_cast<fsnotify_mark_connector *>(
		    kmem_cache_alloc(connector_cache, GFP_KERNEL));
		if (!c)
			return nullptr;
	}
	c->type = u8(type);
	c->prio = 0;
	c->flags = 0;
	c->obj = obj;
	INIT_LIST_HEAD(&c->marks);
	spin_lock_init(&c->lock);
	c->free_next = nullptr;
	(void)sb;
	return c;
}

void connector_free(fsnotify_mark_connector *c)
{
	// Detaching overwrites the type, so the flag remembers which cache the memory came from.
	if (c->type == FSN_OBJ_INODE || (c->flags & CONN_INODE_CACHE))
		kmem_cache_free(inode_connector_cache, record_of(c, fsnotify_inode_connector, c));
	else
		kmem_cache_free(connector_cache, c);
}

/* The object's live connector, made and installed if it has none. */
fsnotify_mark_connector *connector_get_or_make(void *obj, int type, super_block *sb)
{
	fsnotify_mark_connector **slot;
	u32 *mask;
	if (!fsnotify_obj_fields(obj, type, &slot, &mask))
		return error_ptr<fsnotify_mark_connector>(-EINVAL);
	for (;;) {
		// Taken when a live connector exists; otherwise a new one is built and offered. The caller
		// must be inside the mark domain, which keeps the result from being freed.
		fsnotify_mark_connector *c = load_once(*slot);
		if (c && c->type != FSN_OBJ_DETACHED)
			return c;
		fsnotify_mark_connector *fresh = connector_alloc(obj, type, sb);
		if (!fresh)
			return error_ptr<fsnotify_mark_connector>(-ENOMEM);
		if (type == FSN_OBJ_INODE)
			fresh->flags |= CONN_INODE_CACHE;
		// Installs the new connector only if the slot still holds what was read. A loser frees its
		// copy below and looks again.
		if (__atomic_compare_exchange_n(slot, &c, fresh, false, __ATOMIC_ACQ_REL,
						__ATOMIC_ACQUIRE)) {
			// Listed by super block so that fsnotify_super_teardown can find the watched inodes.
			// The info must exist already; fsnotify_add_mark_locked installs it first.
			if (type == FSN_OBJ_INODE) {
				fsnotify_sb_info *info = sb_info(sb);
				auto *ic = record_of(fresh, fsnotify_inode_connector, c);
				spin_lock(&info->list_lock);
				list_add_tail(&ic->sb_link, &info->inode_connectors);
				spin_unlock(&info->list_lock);
			}
			return fresh;
		}
		connector_free(fresh);
	}
}

// Creates the watch bookkeeping with the first mark on a super block. It stays until
// fsnotify_super_free.
int sb_info_install(super_block *sb)
{
	if (load_once(sb->watchers))
		return 0;
	auto *info = static_cast<fsnotify_sb_info *>(kzalloc(sizeof(fsnotify_sb_info), GFP_KERNEL));
	if (!info)
		return -ENOMEM;
	INIT_LIST_HEAD(&info->inode_connectors);
	spin_lock_init(&info->list_lock);
	init_waitqueue_head(&info->watched_wait);
	fsnotify_sb_info *expected = nullptr;
	// If another thread installed its info first, that one stays and ours is freed; both callers
	// succeed.
	if (!__atomic_compare_exchange_n(&sb->watchers, &expected, info, false, __ATOMIC_ACQ_REL,
					 __ATOMIC_ACQUIRE))
		kfree(info);
	return 0;
}

void mark_reaper_run(work_item *)
{
	fsnotify_reap_marks();
}

void connector_reaper_run(work_item *)
{
	fsnotify_reap_connectors();
}

} // namespace

void fsnotify_reap_marks()
{
	LIST_HEAD(batch);
	spin_lock(&reaper_lock);
	// Moving the queue to a private list means that one grace period serves the whole batch; marks
	// queued later wait for the next run.
	list_splice_init(&reap_marks, &batch);
	spin_unlock(&reaper_lock);
	if (list_empty(&batch))
		return;
	synchronize_srcu(&fsnotify_mark_srcu);
	fsnotify_mark *m, *n;
	list_for_each_entry_safe(m, n, &batch, free_link)
	{
		list_del_init(&m->free_link);
		// Fetched first, because free_mark releases the mark. The listener reference from
		// fsnotify_mark_setup goes last, as its ops are still needed.
		fsnotify_listener *l = m->listener;
		if (l->ops->free_mark)
			l->ops->free_mark(m);
		fsnotify_listener_put(l);
	}
}

void fsnotify_reap_connectors()
{
	spin_lock(&reaper_lock);
	fsnotify_mark_connector *chain = reap_connectors;
	reap_connectors = nullptr;
	spin_unlock(&reaper_lock);
	if (!chain)
		return;
	synchronize_srcu(&fsnotify_mark_srcu);
	while (chain) {
		// Read before the connector is freed, since the link lies inside it.
		fsnotify_mark_connector *next = chain->free_next;
		connector_free(chain);
		chain = next;
	}
}

namespace
{

/* The first attached mark of a connector, referenced; none when there is none. */
fsnotify_mark *first_attached_mark(fsnotify_mark_connector *c, fsnotify_listener *l)
{
	spin_lock(&c->lock);
	fsnotify_mark *m, *found = nullptr;
	list_for_each_entry(m, &c->marks, conn_link)
	{
		if ((m->flags & FSN_MARK_ATTACHED) && (!l || m->listener == l)) {
			found = m;
			// The last put unlinks a mark under this same lock, so a mark found on the list still
			// has a reference and may gain another.
			atomic_inc(&m->refs);
			break;
		}
	}
	spin_unlock(&c->lock);
	return found;
}

} // namespace

// Maps an object to its connector slot and mask word. False for a null object, an unsupported type
// such as a detached connector's, or a super block without info.
bool fsnotify_obj_fields(void *obj, int type, fsnotify_mark_connector ***conn, u32 **mask)
{
	if (!obj)
		return false;
	switch (type) {
	case FSN_OBJ_INODE: {
		auto *i = static_cast<inode *>(obj);
		*conn = &i->notify_marks;
		*mask = &i->notify_mask;
		return true;
	}
	case FSN_OBJ_MOUNT: {
		auto *m = static_cast<mount *>(obj);
		*conn = &m->notify_marks;
		*mask = &m->notify_mask;
		return true;
	}
	case FSN_OBJ_SB: {
		auto *sb = static_cast<super_block *>(obj);
		// A super block's slot lies inside its info, though its mask lies in the super block
		// itself.
		fsnotify_sb_info *info = sb_info(sb);
		if (!info)
			return false;
		*conn = &info->sb_marks;
		*mask = &sb->notify_mask;
		return true;
	}
	case FSN_OBJ_MNTNS: {
		auto *ns = static_cast<mnt_namespace *>(obj);
		*conn = &ns->notify_marks;
		*mask = &ns->notify_mask;
		return true;
	}
	default:
		return false;
	}
}

extern "C" {

// Gives the caller the first reference. The mark also holds its listener until the mark is freed,
// so the listener outlives its marks.
void fsnotify_mark_setup(fsnotify_mark *m, fsnotify_listener *l)
{
	*m = fsnotify_mark{};
	atomic_set(&m->refs, 1);
	fsnotify_listener_get(l);
	m->listener = l;
	INIT_LIST_HEAD(&m->listener_link);
	INIT_LIST_HEAD(&m->conn_link);
	INIT_LIST_HEAD(&m->free_link);
	spin_lock_init(&m->lock);
}

void fsnotify_get_mark(fsnotify_mark *m)
{
	atomic_inc(&m->refs);
}

// The caller must hold the listener's mark lock and its own reference. On success the attachment
// keeps a further one, which fsnotify_detach_mark drops; on failure the mark is as unattached as
// before.
int fsnotify_add_mark_locked(fsnotify_mark *m, void *obj, int type, int)
{
	fsnotify_listener *l = m->listener;
	m->flags |= FSN_MARK_ALIVE | FSN_MARK_ATTACHED;
	list_add(&m->listener_link, &l->marks);
	fsnotify_get_mark(m);

	int err = 0;
	super_block *sb = nullptr;
	fsnotify_mark_connector *c = nullptr;
	if (type > FSN_OBJ_MNTNS) {
		err = -EINVAL;
		goto fail;
	}
	sb = obj_sb(obj, type);
	// File systems can opt out of notification altogether.
	if (sb && sb->type && (sb->type->flags & FS_TYPE_NO_NOTIFY)) {
		err = -EINVAL;
		goto fail;
	}
	if (sb && (err = sb_info_install(sb)))
		goto fail;
	{
		// Keeps the connector from being freed between finding it and locking it.
		int idx = srcu_read_lock(&fsnotify_mark_srcu);
		c = connector_get_or_make(obj, type, sb);
		if (is_error_ptr(c)) {
			srcu_read_unlock(&fsnotify_mark_srcu, idx);
			err = int(ptr_error(c));
			goto fail;
		}
		spin_lock(&c->lock);
		// The object's marks are being destroyed, so no new one may slip in behind that loop.
		if (c->flags & FSN_CONN_DYING) {
			err = -ENOENT;
		} else {
			fsnotify_mark *other;
			list_head *before = &c->marks;
			list_for_each_entry(other, &c->marks, conn_link)
			{
				// Detached marks of the same listener are no obstacle, and listeners with
				// FSN_LISTENER_DUPS may attach more than one.
				if (other->listener == l && (other->flags & FSN_MARK_ATTACHED) &&
				    !(l->flags & FSN_LISTENER_DUPS)) {
					err = -EEXIST;
					break;
				}
				// Remembers the first mark that the new one must precede. With priorities 2 and 0
				// present, a new 1 goes in front of the 0; if none qualifies it goes to the tail.
				// The walk continues to look for duplicates.
				if (before == &c->marks && !listener_before(other->listener, l))
					before = &other->conn_link;
			}
			if (!err) {
				list_add_tail(&m->conn_link, before);
				update_watched(c);
				m->conn = c;
			}
		}
		spin_unlock(&c->lock);
		srcu_read_unlock(&fsnotify_mark_srcu, idx);
	}
	if (err)
		goto fail;
	// Called unlocked, as it takes the connector's lock itself and may flag children. The newly
	// linked mark keeps the connector in use.
	fsnotify_recalc_mask(c);
	return 0;
fail:
	m->flags &= ~(FSN_MARK_ALIVE | FSN_MARK_ATTACHED);
	list_del_init(&m->listener_link);
	// A plain decrement is enough: the caller's own reference remains, so the count cannot reach
	// zero here.
	atomic_dec(&m->refs);
	return err;
}

int fsnotify_add_mark(fsnotify_mark *m, void *obj, int type, int flags)
{
	fsnotify_listener *l = m->listener;
	fsnotify_listener_lock(l);
	int err = fsnotify_add_mark_locked(m, obj, type, flags);
	fsnotify_listener_unlock(l);
	return err;
}

// The mark comes back with a reference that the caller must put. Null when the object has no
// connector or this listener has no attached mark on it.
fsnotify_mark *fsnotify_find_mark(void *obj, int type, fsnotify_listener *l)
{
	fsnotify_mark_connector **slot;
	u32 *mask;
	if (!fsnotify_obj_fields(obj, type, &slot, &mask))
		return nullptr;
	int idx = srcu_read_lock(&fsnotify_mark_srcu);
	fsnotify_mark_connector *c = load_once(*slot);
	fsnotify_mark *m = c && c->type != FSN_OBJ_DETACHED ? first_attached_mark(c, l) : nullptr;
	srcu_read_unlock(&fsnotify_mark_srcu, idx);
	return m;
}

// Computes under the lock and finishes after it, since dropping an inode reference may sleep. A
// null connector is ignored.
void fsnotify_recalc_mask(fsnotify_mark_connector *c)
{
	if (!c)
		return;
	spin_lock(&c->lock);
	recalc_result r = recalc_locked(c);
	spin_unlock(&c->lock);
	recalc_finish(r);
}

void fsnotify_modify_mark_mask(fsnotify_mark *m, u32 set, u32 clear)
{
	WARN_ON_ONCE(set & clear);
	spin_lock(&m->lock);
	u32 old = m->mask;
	// Clearing wins over setting: mask 0x5 with set 0x2 and clear 0x1 becomes 0x6. A bit passed in
	// both arguments ends up clear and triggers the warning above.
	m->mask = (m->mask | set) & ~clear;
	bool changed = m->mask != old;
	spin_unlock(&m->lock);
	// The union over all marks is rebuilt only when this one has really changed.
	if (changed)
		fsnotify_recalc_mask(m->conn);
}

void fsnotify_put_mark(fsnotify_mark *m)
{
	fsnotify_mark_connector *c = m->conn;
	// Without a connector the mark was never on an object's list, so no dispatcher can be standing
	// on it and it is freed without a grace period.
	if (!c) {
		if (atomic_dec_and_test(&m->refs)) {
			fsnotify_listener *l = m->listener;
			if (l->ops->free_mark)
				l->ops->free_mark(m);
			fsnotify_listener_put(l);
		}
		return;
	}
	// The count falls under the connector's lock, so first_attached_mark cannot take a reference
	// on a mark that has just reached zero.
	spin_lock(&c->lock);
	if (!atomic_dec_and_test(&m->refs)) {
		spin_unlock(&c->lock);
		return;
	}
	/* Dispatchers inside the mark domain may stand on it: its forward link stays. */
	__list_del_entry(&m->conn_link);
	recalc_result r = {};
	if (list_empty(&c->marks)) {
		// fsnotify_destroy_obj_marks may have detached the connector while this mark lingered;
		// then only its memory is left to release.
		if (c->type != FSN_OBJ_DETACHED)
			r.given_up = detach_connector(c);
		queue_connector_free(c);
	} else {
		// The departed mark may have been the one with the highest priority or the last to pin the
		// inode, so both the counts and the mask are redone.
		update_watched(c);
		r = recalc_locked(c);
	}
	m->conn = nullptr;
	spin_unlock(&c->lock);
	// Waits for the unlock because iput may sleep.
	drop_given_up(r.given_up);
	spin_lock(&reaper_lock);
	list_add_tail(&m->free_link, &reap_marks);
	spin_unlock(&reaper_lock);
	// The short delay lets several dying marks gather, so they can share one grace period.
	queue_delayed_work(system_dfl_wq, &mark_reaper, 1);
}

// Ends the mark's interest and drops the attachment's reference. The listener's mark lock must be
// held, as the mark leaves the listener's list.
void fsnotify_detach_mark(fsnotify_mark *m)
{
	WARN_ON_ONCE(!mutex_is_locked(&m->listener->mark_mutex));
	spin_lock(&m->lock);
	// Tested and cleared under the mark's lock, so a second detach does nothing and the reference
	// is dropped once.
	bool was = m->flags & FSN_MARK_ATTACHED;
	if (was) {
		m->flags &= ~FSN_MARK_ATTACHED;
		list_del_init(&m->listener_link);
	}
	spin_unlock(&m->lock);
	if (was)
		fsnotify_put_mark(m);
}

// Runs the listener's mark_freeing hook once, whoever gets here first. For inotify that is where
// descriptor and charge are returned. No memory is freed here.
void fsnotify_free_mark(fsnotify_mark *m)
{
	spin_lock(&m->lock);
	bool was = m->flags & FSN_MARK_ALIVE;
	m->flags &= ~FSN_MARK_ALIVE;
	spin_unlock(&m->lock);
	if (was && m->listener->ops->mark_freeing)
		m->listener->ops->mark_freeing(m, m->listener);
}

// Detaching drops a reference and the second step still reads the mark, so something else must
// hold it throughout: the caller, or a table such as inotify's. The hook runs outside the listener
// lock.
void fsnotify_destroy_mark(fsnotify_mark *m, fsnotify_listener *l)
{
	fsnotify_listener_lock(l);
	fsnotify_detach_mark(m);
	fsnotify_listener_unlock(l);
	fsnotify_free_mark(m);
}

// Removes the listener's marks on objects of one type, or all its marks when type is negative.
void fsnotify_clear_marks(fsnotify_listener *l, int type)
{
	for (;;) {
		// Each round starts again from the head, because the lock is given up for the hook and the
		// list may change meanwhile.
		fsnotify_listener_lock(l);
		fsnotify_mark *m, *found = nullptr;
		list_for_each_entry(m, &l->marks, listener_link)
		{
			if (type < 0 || (m->conn && m->conn->type == type)) {
				found = m;
				break;
			}
		}
		if (!found) {
			fsnotify_listener_unlock(l);
			return;
		}
		// Needed because detaching drops the attachment's reference while fsnotify_free_mark still
		// uses the mark.
		fsnotify_get_mark(found);
		fsnotify_detach_mark(found);
		fsnotify_listener_unlock(l);
		fsnotify_free_mark(found);
		fsnotify_put_mark(found);
	}
}

void fsnotify_destroy_obj_marks(void *obj, int type)
{
	fsnotify_mark_connector **slot;
	u32 *mask;
	if (!fsnotify_obj_fields(obj, type, &slot, &mask))
		return;
	int idx = srcu_read_lock(&fsnotify_mark_srcu);
	fsnotify_mark_connector *c = load_once(*slot);
	if (!c || c->type == FSN_OBJ_DETACHED) {
		srcu_read_unlock(&fsnotify_mark_srcu, idx);
		return;
	}
	spin_lock(&c->lock);
	// Set before the marks are removed: fsnotify_add_mark_locked now answers -ENOENT, so the loop
	// below cannot be kept running by new marks.
	c->flags |= FSN_CONN_DYING;
	spin_unlock(&c->lock);
	while (fsnotify_mark *m = first_attached_mark(c, nullptr)) {
		srcu_read_unlock(&fsnotify_mark_srcu, idx);
		fsnotify_destroy_mark(m, m->listener);
		fsnotify_put_mark(m);
		idx = srcu_read_lock(&fsnotify_mark_srcu);
	}
	/* Detach at once, so that lingering references do not pin the object. */
	inode *given_up = nullptr;
	spin_lock(&c->lock);
	if (c->type != FSN_OBJ_DETACHED)
		given_up = detach_connector(c);
	// If referenced marks still hang here, the last fsnotify_put_mark queues the connector
	// instead.
	if (list_empty(&c->marks))
		queue_connector_free(c);
	spin_unlock(&c->lock);
	srcu_read_unlock(&fsnotify_mark_srcu, idx);
	drop_given_up(given_up);
}

void fsnotify_inode_marks_destroy(inode *i)
{
	// Spares the common inode without marks the rest of the work.
	if (load_once(i->notify_marks))
		fsnotify_destroy_obj_marks(i, FSN_OBJ_INODE);
}

// Reports the unmount to the watchers of each inode it can hold, removes their marks and then
// those of the super block, and waits until nothing counts as watched.
void fsnotify_super_teardown(super_block *sb)
{
	fsnotify_sb_info *info = sb_info(sb);
	if (!info)
		return;
	for (;;) {
		inode *i = nullptr;
		spin_lock(&info->list_lock);
		fsnotify_inode_connector *ic;
		list_for_each_entry(ic, &info->inode_connectors, sb_link)
		{
			auto *candidate = static_cast<inode *>(ic->c.obj);
			if (!candidate)
				continue;
			spin_lock(&candidate->lock);
			// An inode already being freed cannot be held, so it is passed over; its share of the
			// counts is awaited below.
			bool freeing = candidate->state & (I_STATE_FREEING | I_STATE_WILL_FREE);
			if (!freeing)
				inode_get_ref(candidate);
			spin_unlock(&candidate->lock);
			if (!freeing) {
				i = candidate;
				break;
			}
		}
		spin_unlock(&info->list_lock);
		if (!i)
			break;
		// The event must go out while the marks still exist, as they are what delivers it.
		if (fsnotify_sb_watched(sb)) {
			u32 mask = FSN_UNMOUNTED | (mode_is_dir(i->mode) ? FSN_DIR : 0);
			(void)fsnotify(mask, i, FSN_DATA_INODE, nullptr, nullptr, i, 0);
		}
		// Detaching takes the inode's connector off the list, so the restarted search moves
		// forward.
		fsnotify_inode_marks_destroy(i);
		iput(i);
	}
	fsnotify_destroy_obj_marks(sb, FSN_OBJ_SB);
	// Level 0 also covers inode references given up but not yet dropped, so no iput from this code
	// is pending afterwards.
	wait_event(info->watched_wait, atomic_read(&info->watched[0]) == 0);
	WARN_ON(atomic_read(&info->watched[1]) || atomic_read(&info->watched[2]));
}

// To be called after the teardown: connectors still listed would point into freed memory, hence
// the warning.
void fsnotify_super_free(super_block *sb)
{
	fsnotify_sb_info *info = sb->watchers;
	if (!info)
		return;
	WARN_ON(!list_empty(&info->inode_connectors));
	sb->watchers = nullptr;
	kfree(info);
}

// Waits for pending mark frees, and with them for the listener references those marks hold. Before
// fsnotify_init there is no work item to flush.
void fsnotify_wait_marks_freed(void)
{
	if (reapers_ready)
		(void)flush_delayed_work(&mark_reaper);
}

/*
 * No file system here has export operations yet, so every encoding fails
 * and the handle is left out, as for any failed encoding.
 */
void fsnotify_print_fhandle(seq_file *m, inode *i)
{
	super_block *sb = i->sb;
	if (!super_trylock_shared_live(sb))
		return;
	int type = -EOPNOTSUPP;
	up_read(&sb->umount);
	if (type < 0 || type == 255)
		return;
	seq_printf(m, "fhandle-bytes:%x fhandle-type:%x f_handle:", 0u, unsigned(type));
}

void fsnotify_init(void)
{
	// A second call must not set up the domain, the caches and the work items again while they are
	// in use.
	if (reapers_ready)
		return;
	if (init_srcu_struct_generic(&fsnotify_mark_srcu, "fsnotify_mark_srcu", nullptr))
		panic("initializing fsnotify_mark_srcu");
	cache_create_args args = {};
	connector_cache = __kmem_cache_create_args(
	    "fsnotify_mark_connector", sizeof(fsnotify_mark_connector), &args, SLABF_PANIC);
	cache_create_args iargs = {};
	inode_connector_cache = __kmem_cache_create_args(
	    "fsnotify_inode_mark_connector", sizeof(fsnotify_inode_connector), &iargs, SLABF_PANIC);
	delayed_work_init(&mark_reaper, mark_reaper_run);
	work_init(&connector_reaper, connector_reaper_run);
	// Set last, so fsnotify_wait_marks_freed does not touch a work item that is not yet
	// initialised.
	reapers_ready = true;
}

} // extern "C"

static int fsnotify_initcall(void)
{
	fsnotify_init();
	return 0;
}
// The early level runs before fs_initcall, so caches and reapers exist when inotify registers
// itself.
early_initcall(fsnotify_initcall);
