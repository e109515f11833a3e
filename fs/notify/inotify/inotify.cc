/*
 * inotify: each instance is a listener behind an anonymous-inode file;
 * watches are marks on inodes, numbered by a cyclic table of watch
 * descriptors, and events are queued as variable-length records that a
 * read copies out whole. Instances, watches and queue lengths are limited
 * per user.
 */
#include <norva/anon_inodes.h>
#include <norva/bug.h>
#include <norva/err.h>
#include <norva/cred.h>
#include <norva/errno.h>
#include <norva/fasync.h>
#include <norva/fdtable.h>
#include <norva/file.h>
#include <norva/binfmts.h>
#include <norva/fsnotify.h>
#include <norva/idr.h>
#include <norva/init.h>
#include <norva/inotify.h>
#include <norva/ioctl.h>
#include <norva/vmstat.h>
#include <norva/namei.h>
#include <norva/poll.h>
#include <norva/printk.h>
#include <norva/sched.h>
#include <norva/seq_file.h>
#include <norva/slab.h>
#include <norva/string.h>
#include <norva/sysctl.h>
#include <norva/ucount.h>
#include <norva/user_copy.h>
#include <norva/uidgid.h>

extern "C" {
// Copied into max_events when inotify_init1_call sets up an instance, so a changed value applies
// to instances made later and leaves existing ones alone.
int inotify_max_queued_events = 16384;
}

namespace
{

// The accepted bits go on unchanged to anon_inode_getfd as open flags, so their values must stay
// equal to the open flags they request.
constexpr u32 INIT_FLAGS = 0x80800;
// Bits of the add-watch argument that steer the call. mark_mask_of cuts them off with 0xFFF, so
// none enters a mark's event mask; two of them live on as mark flags.
constexpr u32 WATCH_ONLYDIR = 0x01000000, WATCH_DONT_FOLLOW = 0x02000000,
	      WATCH_EXCL_UNLINK = 0x04000000, WATCH_CREATE_ONLY = 0x10000000,
	      WATCH_ADD = 0x20000000, WATCH_ONESHOT = 0x80000000;
constexpr u32 WATCH_BAD_BITS = 0x08FF1000, WATCH_SOME_BITS = 0xF700EFFF;
// Trims the queued mask to the bits a reader may see; the queue itself keeps the mask as it was
// dispatched.
constexpr u32 RECORD_MASK = 0x4000EFFF;
constexpr unsigned IOCTL_BYTES_AVAILABLE = 0x4004667F;
constexpr int UCOUNT_INOTIFY_INSTANCES = 8, UCOUNT_INOTIFY_WATCHES = 9;

kmem_cache *watch_cache;
extern const file_ops inotify_fops;
extern const fsnotify_listener_ops inotify_listener_ops;

// A mark extended by a descriptor. The mark's reference count governs the whole object, and
// free_mark returns both to the cache together.
struct inotify_watch {
	fsnotify_mark mark;
	// -1 while the watch has no table entry. Once the watch can be found by others, this changes
	// under wd_lock together with the table.
	int wd;
};

// Record and name share one allocation. name_len leaves out the terminating zero, and the padding
// a reader gets is computed only when the record is read.
struct inotify_queued {
	fsnotify_event e;
	u32 mask;
	int wd;
	u32 cookie;
	u32 name_len;
	char name[];
};

inotify_queued *queued_of(fsnotify_event *e)
{
	return record_of(e, inotify_queued, e);
}

inotify_watch *watch_of(fsnotify_mark *m)
{
	return record_of(m, inotify_watch, mark);
}

// Room for the name and at least one zero, in steps of 16: lengths 3 and 15 give 16, length 16
// gives 32, and no name gives 0, without even a terminator.
u32 rounded_name_len(u32 len)
{
	return len ? (len + 1 + 15) & ~15u : 0;
}

// Size in the reader's buffer, not in kernel memory. Read and ioctl share it, so the byte count
// reported agrees with what a read consumes.
u32 record_size(const inotify_queued *q)
{
	return sizeof(inotify_event_record) + rounded_name_len(q->name_len);
}

/* The merge rule: a repeat of the last queued event is dropped. */
int merge_last(fsnotify_listener *l, fsnotify_event *e)
{
	// The comparison stops at the tail of the queue: A, A shrinks to one record, while A, B, A
	// stays three, so the reader still sees the true order.
	fsnotify_event *last = record_of(l->queue.prev, fsnotify_event, link);
	inotify_queued *a = queued_of(last), *b = queued_of(e);
	// The listener's shared overflow event and records with one of these mask bits are kept apart
	// even from identical successors.
	if (last == l->overflow_event || (a->mask & 0x80C0u))
		return 0;
	// Equal lengths are checked first so that memcmp stays inside both names. The cookie takes no
	// part in the comparison.
	if (a->mask != b->mask || a->wd != b->wd || a->name_len != b->name_len)
		return 0;
	return !a->name_len || !memcmp(a->name, b->name, a->name_len);
}

// The caller owns the result and must free it unless fsnotify_insert_event answers FSN_QUEUED. A
// null name gives length 0 and an empty string.
inotify_queued *alloc_queued(u32 mask, int wd, u32 cookie, const hashed_name *name)
{
	u32 len = name ? name->len : 0;
	auto *q = static_cast<inotify_queued *>(
	    kmalloc(sizeof(inotify_queued) + len + 1, GFP_KERNEL_ACCOUNT));
	if (!q)
		return nullptr;
	INIT_LIST_HEAD(&q->e.link);
	q->mask = mask;
	q->wd = wd;
	q->cookie = cookie;
	q->name_len = len;
	if (len)
		memcpy(q->name, name->name, len);
	q->name[len] = 0;
	return q;
}

// Turns one dispatched event into a queued record for the watch. Failure to allocate is reported
// both to the caller and, through the overflow event, to the reader.
int handle_inode_event(fsnotify_mark *m, u32 mask, inode *, inode *, const hashed_name *name,
		       u32 cookie)
{
	inotify_watch *w = watch_of(m);
	fsnotify_listener *l = m->listener;
	// The descriptor has already been withdrawn. A record sent with -1 would look like the
	// overflow record, which carries that same number.
	if (load_once(w->wd) == -1)
		return 0;
	if (mask & (FSN_SELF_DELETED | FSN_SELF_MOVED))
		mask &= ~FSN_DIR;
	inotify_queued *q = alloc_queued(mask, w->wd, cookie, name);
	if (!q) {
		fsnotify_queue_overflow(l);
		return -ENOMEM;
	}
	// A merged or refused event stays ours, so it is freed here.
	if (fsnotify_insert_event(l, &q->e, merge_last, nullptr) != FSN_QUEUED)
		kfree(q);
	// Destroying the mark queues the watch-removed record through watch_freeing, so it must come
	// after the event that used up the watch.
	if (m->flags & FSN_MARK_ONESHOT)
		fsnotify_destroy_mark(m, l);
	return 0;
}

/* A watch leaves: the watch-removed record, then its descriptor and its charge go. */
void watch_freeing(fsnotify_mark *m, fsnotify_listener *l)
{
	inotify_watch *w = watch_of(m);
	// Built before the descriptor is reset below, because the reader needs the old number to know
	// which watch has ended.
	inotify_queued *q = alloc_queued(FSN_WATCH_REMOVED, w->wd, 0, nullptr);
	if (!q)
		fsnotify_queue_overflow(l);
	else if (fsnotify_insert_event(l, &q->e, merge_last, nullptr) != FSN_QUEUED)
		kfree(q);
	inotify_private *p = &l->inotify;
	bool drop = false;
	// Makes checking the entry, removing it and clearing wd one step for inotify_rm_watch_call,
	// which looks descriptors up under the same lock.
	spin_lock(&p->wd_lock);
	int wd = w->wd;
	if (wd == -1) {
		WARN_ONCE(true, "%s: i_mark=%p i_mark->wd=%d i_mark->group=%p\n",
			  "inotify_remove_from_idr", m, wd, l);
	} else {
		// The entry is removed only if it is this very watch. An empty slot or another watch's
		// entry is left alone and warned about.
		void *found = idr_find(p->wd_table, unsigned(wd));
		if (!found) {
			WARN_ONCE(true, "%s: i_mark=%p i_mark->wd=%d i_mark->group=%p\n",
				  "inotify_remove_from_idr", m, wd, l);
		} else if (found != w) {
			auto *other = static_cast<inotify_watch *>(found);
			WARN_ONCE(true,
				  "%s: i_mark=%p i_mark->wd=%d i_mark->group=%p found_i_mark=%p "
				  "found_i_mark->wd=%d found_i_mark->group=%p\n",
				  "inotify_remove_from_idr", m, wd, l, &other->mark, other->wd,
				  other->mark.listener);
		} else {
			/* One reference for the table, one for this lookup. */
			fsnotify_get_mark(m);
			BUG_ON(atomic_read(&m->refs) < 2);
			(void)idr_remove(p->wd_table, unsigned(wd));
			drop = true;
		}
		// From here on handle_inode_event drops events for this watch.
		w->wd = -1;
	}
	spin_unlock(&p->wd_lock);
	if (drop) {
		// Put after the lock is released, since the final put takes the connector's lock and may
		// let go of an inode.
		fsnotify_put_mark(m);
		fsnotify_put_mark(m);
	}
	if (p->ucounts_ref)
		dec_ucount(p->ucounts_ref, UCOUNT_INOTIFY_WATCHES);
}

// Called for entries still in the table when the instance is torn down. It reports without freeing
// them; returning 0 lets the walk go on to the next.
int report_leak(int id, void *ptr, void *data)
{
	auto *w = static_cast<inotify_watch *>(ptr);
	pr_warn("inotify closing but id=%d for fsn_mark=%p in group=%p still in idr.  Probably "
		"leaking memory\n",
		id, &w->mark, data);
	WARN_ON_ONCE(true);
	return 0;
}

// Has to cope with an instance that inotify_init1_call abandoned half way, so both the table and
// the user's charge may be absent.
void free_private(fsnotify_listener *l)
{
	inotify_private *p = &l->inotify;
	if (p->wd_table) {
		(void)idr_for_each(p->wd_table, report_leak, l);
		idr_destroy(p->wd_table);
		kfree(p->wd_table);
	}
	if (p->ucounts_ref)
		dec_ucount(p->ucounts_ref, UCOUNT_INOTIFY_INSTANCES);
}

void free_event(fsnotify_listener *, fsnotify_event *e)
{
	kfree(queued_of(e));
}

void free_mark(fsnotify_mark *m)
{
	kmem_cache_free(watch_cache, watch_of(m));
}

// For a watch, mark_freeing gives back descriptor and charge when the mark is retired, while
// free_mark releases the memory only after the last reference has gone.
const fsnotify_listener_ops inotify_listener_ops = {
    .handle_event = nullptr,
    .handle_inode_event = handle_inode_event,
    .free_private = free_private,
    .mark_freeing = watch_freeing,
    .free_event = free_event,
    .free_mark = free_mark,
};

// Copies records one at a time until the queue is empty or the next one does not fit. It sleeps
// only while nothing has been copied.
ssize_t inotify_read(file *f, char *buf, size_t count, s64 *)
{
	auto *l = static_cast<fsnotify_listener *>(f->private_data);
	wait_entry w;
	init_wait_entry(&w, 0);
	w.wake_fn = woken_wake_function;
	// Joined before the first look at the queue, so an event that arrives between that look and
	// wait_woken still ends the sleep.
	add_wait_queue(&l->notification_waitq, &w);
	ssize_t copied = 0;
	int err = 0;
	for (;;) {
		spin_lock(&l->queue_lock);
		fsnotify_event *e = fsnotify_peek_first_event(l);
		if (e) {
			// Records are never split. With 20 bytes left and a record of 32, the record stays
			// queued for the next read; -EINVAL reaches the caller only if nothing was copied
			// before.
			if (record_size(queued_of(e)) > count - size_t(copied)) {
				spin_unlock(&l->queue_lock);
				err = -EINVAL;
				break;
			}
			// Unlinked under the lock, so two readers cannot take the same event. The copy then
			// runs unlocked, because touching user memory may sleep.
			fsnotify_remove_queued_event(l, e);
		}
		spin_unlock(&l->queue_lock);
		if (e) {
			inotify_queued *q = queued_of(e);
			u32 len = rounded_name_len(q->name_len);
			inotify_event_record head = {cpu_to_be32(u32(q->wd)),
						     cpu_to_be32(q->mask & RECORD_MASK),
						     cpu_to_be32(q->cookie), cpu_to_be32(len)};
			char *at = buf + copied;
			// Padding is 1 to 16 bytes: a name of 15 needs one zero and a name of 16 needs
			// sixteen, which is why this array suffices.
			static const char zeros[16] = {};
			bool fault =
			    _copy_to_user(at, &head, sizeof(head)) ||
			    (len && (_copy_to_user(at + sizeof(head), q->name, q->name_len) ||
				     _copy_to_user(at + sizeof(head) + q->name_len, zeros,
						   len - q->name_len)));
			fsnotify_destroy_event(l, e);
			if (fault) {
				/* The event taken is lost. */
				err = -EFAULT;
				break;
			}
			copied += sizeof(head) + len;
			continue;
		}
		// The queue is empty here. The errors set from here on give way to the byte count below if
		// records were already copied.
		if (f->flags & FILE_O_NONBLOCK) {
			err = -EAGAIN;
			break;
		}
		if (signal_pending_check(get_current())) {
			err = -ERESTARTSYS;
			break;
		}
		if (copied)
			break;
		(void)wait_woken(&w, TASK_INTERRUPTIBLE, 0x7fffffff); /* no timeout */
	}
	remove_wait_queue(&l->notification_waitq, &w);
	// Earlier records count as a successful short read, except after a fault, which is reported
	// even when others were delivered.
	if (copied && err != -EFAULT)
		return copied;
	return err;
}

u32 inotify_poll(file *f, poll_registration *reg)
{
	auto *l = static_cast<fsnotify_listener *>(f->private_data);
	// Registered before the queue is tested, so an event arriving in between is not missed.
	poll_wait(f, &l->notification_waitq, reg);
	spin_lock(&l->queue_lock);
	bool ready = !list_empty(&l->queue);
	spin_unlock(&l->queue_lock);
	return ready ? POLL_EVENT_IN | POLL_EVENT_RDNORM : 0;
}

// Adds up what a read of the whole queue would return, headers and name padding included.
long inotify_ioctl(file *f, unsigned cmd, unsigned long arg)
{
	auto *l = static_cast<fsnotify_listener *>(f->private_data);
	if (cmd != IOCTL_BYTES_AVAILABLE)
		return -ENOTTY;
	u32 total = 0;
	spin_lock(&l->queue_lock);
	fsnotify_event *e;
	list_for_each_entry(e, &l->queue, link) total += record_size(queued_of(e));
	spin_unlock(&l->queue_lock);
	be32 value = cpu_to_be32(total);
	return _copy_to_user(reinterpret_cast<void *>(arg), &value, sizeof(value)) ? -EFAULT : 0;
}

int inotify_release(inode *, file *f)
{
	fsnotify_listener_destroy(static_cast<fsnotify_listener *>(f->private_data));
	return 0;
}

const file_ops inotify_fops = {
    .seek = noop_llseek,
    .read = inotify_read,
    .poll = inotify_poll,
    .ioctl = reinterpret_cast<file_op_slot>(inotify_ioctl),
    .ioctl_32bit = reinterpret_cast<file_op_slot>(inotify_ioctl),
    .release = inotify_release,
    .async_notify = fsnotify_fasync,
    .show_descriptor_info = inotify_show_fdinfo,
};

// On success the caller receives the file reference through out and must fput it after its last
// use of the listener. On error nothing is held and out is not written.
fsnotify_listener *listener_of_fd(u32 fd, file **out)
{
	file *f = fget(fd);
	if (!f)
		return error_ptr<fsnotify_listener>(-EBADF);
	// Matching the operations table is what proves that private_data points to an inotify
	// listener.
	if (f->ops != &inotify_fops) {
		fput(f);
		return error_ptr<fsnotify_listener>(-EINVAL);
	}
	*out = f;
	return static_cast<fsnotify_listener *>(f->private_data);
}

u32 mark_mask_of(u32 arg, const inode *i)
{
	// The unmount event is added whether or not it was asked for. On directories FSN_CHILD is
	// added too, which makes recalc_locked ask for the children to be flagged.
	u32 mask = (arg & 0xFFFu) | FSN_UNMOUNTED;
	if (mode_is_dir(i->mode))
		mask |= FSN_CHILD;
	return mask;
}

u32 mark_flags_of(u32 arg)
{
	return ((arg & WATCH_EXCL_UNLINK) ? FSN_MARK_EXCL_UNLINK : 0) |
	       ((arg & WATCH_ONESHOT) ? FSN_MARK_ONESHOT : 0);
}

// Needs the listener lock. -ENOENT means that the inode has no watch here yet and tells the caller
// to make one; otherwise the existing descriptor is returned.
long update_existing(fsnotify_listener *l, inode *i, u32 arg)
{
	fsnotify_mark *m = fsnotify_find_mark(i, FSN_OBJ_INODE, l);
	if (!m)
		return -ENOENT;
	long ret;
	if (arg & WATCH_CREATE_ONLY) {
		ret = -EEXIST;
	} else {
		spin_lock(&m->lock);
		// Without WATCH_ADD the request replaces the old one. A watch for 0x2 asked for 0x100 ends
		// with 0x100, or with 0x102 when adding, besides the bits from mark_mask_of.
		if (!(arg & WATCH_ADD)) {
			m->mask = 0;
			m->flags &= ~(FSN_MARK_EXCL_UNLINK | FSN_MARK_ONESHOT);
		}
		m->mask |= mark_mask_of(arg, i);
		m->flags |= mark_flags_of(arg);
		spin_unlock(&m->lock);
		// The object's mask is a union over its marks, so it must be rebuilt before the changed
		// interest takes effect.
		fsnotify_recalc_mask(m->conn);
		ret = watch_of(m)->wd;
	}
	fsnotify_put_mark(m);
	return ret;
}

/* One watch charged to the instance's user: false over the limit. */
bool watch_charge(ucounts *uc)
{
	return uc && inc_ucount(uc->ns, uc->uid, UCOUNT_INOTIFY_WATCHES);
}

// Needs the listener lock. Three references arise: this function's from the setup, the table's,
// and the attachment's taken by fsnotify_add_mark_locked.
long new_watch(fsnotify_listener *l, inode *i, u32 arg)
{
	auto *w = static_cast<inotify_watch *>(kmem_cache_alloc(watch_cache, GFP_KERNEL));
	if (!w)
		return -ENOMEM;
	fsnotify_mark_setup(&w->mark, l);
	w->mark.mask = mark_mask_of(arg, i);
	w->mark.flags = mark_flags_of(arg);
	w->wd = -1;
	inotify_private *p = &l->inotify;
	spin_lock(&p->wd_lock);
	// Descriptors start at 1, and an end of 0 sets no upper bound. Cyclic numbering avoids handing
	// out a just-freed number at once; GFP_NOWAIT is needed because a spinlock is held.
	int wd = idr_alloc_cyclic(p->wd_table, w, 1, 0, GFP_NOWAIT);
	if (wd >= 0) {
		w->wd = wd;
		fsnotify_get_mark(&w->mark); /* the table's */
	}
	spin_unlock(&p->wd_lock);
	long ret = wd;
	if (wd < 0)
		goto out;
	if (!watch_charge(p->ucounts_ref)) {
		ret = -ENOSPC;
	} else if (int err = fsnotify_add_mark_locked(&w->mark, i, FSN_OBJ_INODE, 0)) {
		dec_ucount(p->ucounts_ref, UCOUNT_INOTIFY_WATCHES);
		ret = err;
	}
	// Either failure takes the descriptor back; a failed attachment has already returned its
	// charge above.
	if (ret < 0) {
		spin_lock(&p->wd_lock);
		(void)idr_remove(p->wd_table, unsigned(wd));
		w->wd = -1;
		spin_unlock(&p->wd_lock);
		fsnotify_put_mark(&w->mark); /* the table's */
	}
out:
	// On success the table and the attachment keep the watch alive; on failure this drops the last
	// reference taken here.
	fsnotify_put_mark(&w->mark);
	return ret;
}

} // namespace

extern "C" {

void inotify_show_fdinfo(seq_file *m, file *f)
{
	auto *l = static_cast<fsnotify_listener *>(f->private_data);
	fsnotify_listener_lock(l);
	fsnotify_mark *mark;
	list_for_each_entry(mark, &l->marks, listener_link)
	{
		// A mark whose object is going away may have lost its connector, or have one that is
		// already detached.
		if (!mark->conn || mark->conn->type != FSN_OBJ_INODE)
			continue;
		auto *i = static_cast<inode *>(mark->conn->obj);
		// Grabbing fails for an inode that is being freed; such a watch is left out of the
		// listing.
		if (!i || !igrab(i))
			continue;
		inotify_render_watch(m, watch_of(mark)->wd, i->ino, i->sb->dev, mark->mask,
				     mark->flags);
		fsnotify_print_fhandle(m, i);
		seq_puts(m, "\n");
		iput(i);
		if (seq_has_overflowed(m))
			break;
	}
	fsnotify_listener_unlock(l);
}

// The reverse of mark_mask_of and mark_flags_of: added internal bits are dropped and the two mark
// flags become argument bits again. Numbers are in hex, so descriptor 10 prints as a.
void inotify_render_watch(seq_file *m, int wd, u64 ino, u32 dev, u32 mask, u32 flags)
{
	u32 user_mask = mask & 0xFFFu;
	if (flags & FSN_MARK_EXCL_UNLINK)
		user_mask |= WATCH_EXCL_UNLINK;
	if (flags & FSN_MARK_ONESHOT)
		user_mask |= WATCH_ONESHOT;
	seq_printf(m, "inotify wd:%x ino:%llx sdev:%x mask:%x ignored_mask:0 ", unsigned(wd),
		   static_cast<unsigned long long>(ino), dev, user_mask);
}

long inotify_init1_call(u32 flags)
{
	if (flags & ~INIT_FLAGS)
		return -EINVAL;
	fsnotify_listener *l = fsnotify_listener_create(&inotify_listener_ops, FSN_LISTENER_USER);
	if (is_error_ptr(l))
		return ptr_error(l);
	long ret = -ENOMEM;
	// Allocated up front so that lost events can be reported even when memory is short. It belongs
	// to no watch, hence -1.
	inotify_queued *over = alloc_queued(FSN_OVERFLOW, -1, 0, nullptr);
	inotify_private *p = &l->inotify;
	if (!over)
		goto fail;
	l->overflow_event = &over->e;
	l->max_events = unsigned(load_once(inotify_max_queued_events));
	p->wd_table = static_cast<idr *>(kzalloc(sizeof(idr), GFP_KERNEL));
	if (!p->wd_table)
		goto fail;
	idr_init(p->wd_table);
	{
		const cred *c = current_cred();
		// Charged to the effective user in its own namespace; no result means that the limit is
		// reached.
		p->ucounts_ref = inc_ucount(c->user_ns, c->euid, UCOUNT_INOTIFY_INSTANCES);
	}
	if (!p->ucounts_ref) {
		ret = -EMFILE;
		goto fail;
	}
	// Comes last, since a returned descriptor is usable at once. From then on inotify_release
	// destroys the listener, so only the failures do it here.
	ret = anon_inode_getfd("inotify", &inotify_fops, l, OPEN_RDONLY | flags);
	if (ret >= 0)
		return ret;
fail:
	fsnotify_listener_destroy(l);
	return ret;
}

long inotify_init_call(void)
{
	return inotify_init1_call(0);
}

long inotify_add_watch_call(u32 fd, const char *pathname, u32 arg)
{
	if ((arg & WATCH_BAD_BITS) || !(arg & WATCH_SOME_BITS))
		return -EINVAL;
	file *f;
	fsnotify_listener *l = listener_of_fd(fd, &f);
	if (is_error_ptr(l))
		return ptr_error(l);
	long ret;
	path p;
	// One bit forbids an existing watch and the other extends one, so together they are refused.
	if ((arg & WATCH_CREATE_ONLY) && (arg & WATCH_ADD)) {
		ret = -EINVAL;
		goto out;
	}
	{
		unsigned walk = (arg & WATCH_DONT_FOLLOW) ? 0 : WALK_FOLLOW;
		if (arg & WATCH_ONLYDIR)
			walk |= WALK_DIRECTORY;
		ret = user_path_at(EXEC_AT_FDCWD, pathname, walk, &p);
	}
	if (ret)
		goto out;
	// Watching reveals activity on the object, so read permission is required.
	ret = inode_permission(p.mnt->idmap, d_inode(p.dentry), PERM_READ);
	if (!ret) {
		inode *i = d_inode(p.dentry);
		// Held across lookup and creation, so two threads adding the same inode cannot both find
		// nothing and make two watches.
		fsnotify_listener_lock(l);
		ret = update_existing(l, i, arg);
		if (ret == -ENOENT)
			ret = new_watch(l, i, arg);
		fsnotify_listener_unlock(l);
	}
	path_put(&p);
out:
	fput(f);
	return ret;
}

long inotify_rm_watch_call(u32 fd, s32 wd)
{
	file *f;
	fsnotify_listener *l = listener_of_fd(fd, &f);
	if (is_error_ptr(l))
		return ptr_error(l);
	inotify_private *p = &l->inotify;
	spin_lock(&p->wd_lock);
	// Negative numbers are sorted out before the cast, which would turn -1 into 4294967295.
	auto *w =
	    wd >= 0 ? static_cast<inotify_watch *>(idr_find(p->wd_table, unsigned(wd))) : nullptr;
	// Taken under wd_lock, because the table's own reference may vanish as soon as the lock is
	// released.
	if (w)
		fsnotify_get_mark(&w->mark);
	spin_unlock(&p->wd_lock);
	long ret = -EINVAL;
	if (w) {
		fsnotify_destroy_mark(&w->mark, l);
		fsnotify_put_mark(&w->mark);
		ret = 0;
	}
	fput(f);
	return ret;
}

} // extern "C"

namespace
{

/* (low-memory pages / 100) * 4096 / 700, within [8192, 1048576]. */
long watches_default()
{
	sysinfo_memory info;
	mm_fill_sysinfo(&info);
	u64 pages = u64(info.totalram - info.totalhigh);
	// For 1048576 pages: 10485 * 4096 / 700 = 61352. The lower bound applies below 140000 pages,
	// the upper one from about 17.9 million.
	u64 v = (pages / 100) * 4096 / 700;
	if (v < 8192)
		v = 8192;
	if (v > 1048576)
		v = 1048576;
	return long(v);
}

int zero = 0;
int int_max = 0x7fffffff;

// The first two entries point straight at the initial user namespace's limits. Negative values are
// refused for all three, and the queue length has no upper bound. The count passed at registration
// must match the array.
const sysctl_table_entry inotify_table[3] = {
    {"max_user_instances", &init_user_ns.ucount_max[UCOUNT_INOTIFY_INSTANCES], sizeof(int), 0644,
     proc_dointvec_minmax, nullptr, &zero, &int_max},
    {"max_user_watches", &init_user_ns.ucount_max[UCOUNT_INOTIFY_WATCHES], sizeof(int), 0644,
     proc_dointvec_minmax, nullptr, &zero, &int_max},
    {"max_queued_events", &inotify_max_queued_events, sizeof(int), 0644, proc_dointvec_minmax,
     nullptr, &zero, nullptr},
};

} // namespace

extern "C" void inotify_init_limits(void)
{
	// A repeated call keeps the existing cache but sets both limits back to their defaults.
	if (!watch_cache) {
		cache_create_args args = {};
		watch_cache = __kmem_cache_create_args("inotify_inode_mark", sizeof(inotify_watch),
						       &args, SLABF_PANIC);
	}
	init_user_ns.ucount_max[UCOUNT_INOTIFY_INSTANCES] = 128;
	init_user_ns.ucount_max[UCOUNT_INOTIFY_WATCHES] = int(watches_default());
}

static int inotify_initcall(void)
{
	inotify_init_limits();
	(void)sysctl_register_init_table("fs/inotify", inotify_table, "inotify_table", 3);
	return 0;
}
fs_initcall(inotify_initcall);
