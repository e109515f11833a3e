/*
 * Listeners and their event queue: a bounded list with one pre-allocated
 * overflow event that stands in for every event that does not fit, and
 * the listener's life from creation to its destruction.
 */
#include <norva/bug.h>
#include <norva/err.h>
#include <norva/errno.h>
#include <norva/fasync.h>
#include <norva/file.h>
#include <norva/fsnotify.h>
#include <norva/readahead.h>
#include <norva/sched.h>
#include <norva/slab.h>

extern "C" {

// Events enter through fsnotify_insert_event and leave from the head through the peek and remove
// functions. queue_lock guards the list, queue_len and shutdown; peek and remove do not take it,
// so their caller must hold it, as fsnotify_flush_queue does. Destruction closes the queue first,
// then clears the marks, then empties the queue, and the last put frees the memory.
fsnotify_listener *fsnotify_listener_create(const fsnotify_listener_ops *ops, u32 flags)
{
	gfp_mask gfp = (flags & FSN_LISTENER_USER) ? GFP_KERNEL_ACCOUNT : GFP_KERNEL;
	auto *l = static_cast<fsnotify_listener *>(kzalloc(sizeof(fsnotify_listener), gfp));
	if (!l)
		return error_ptr<fsnotify_listener>(-ENOMEM);
	l->ops = ops;
	atomic_set(&l->refs, 1);
	INIT_LIST_HEAD(&l->queue);
	init_waitqueue_head(&l->notification_waitq);
	l->max_events = ~0u;
	l->flags = flags;
	mutex_init_generic(&l->mark_mutex);
	atomic_set(&l->user_waits, 0);
	INIT_LIST_HEAD(&l->marks);
	spin_lock_init(&l->queue_lock);
	spin_lock_init(&l->inotify.wd_lock);
	return l;
}

void fsnotify_listener_get(fsnotify_listener *l)
{
	atomic_inc(&l->refs);
}

void fsnotify_listener_put(fsnotify_listener *l)
{
	if (!atomic_dec_and_test(&l->refs))
		return;
	if (l->ops->free_private)
		l->ops->free_private(l);
	kfree(l);
}

void fsnotify_listener_lock(fsnotify_listener *l) NO_THREAD_SAFETY_ANALYSIS
{
	mutex_lock(&l->mark_mutex);
	task_struct *t = get_current();
	// saved_task_flags belongs to the mutex holder, so it is written after locking and read back
	// before unlocking. A task that already had the flag keeps it after the unlock.
	l->saved_task_flags = t->flags & TASK_FLAG_NOFS_RECLAIM;
	t->flags |= TASK_FLAG_NOFS_RECLAIM;
}

void fsnotify_listener_unlock(fsnotify_listener *l) NO_THREAD_SAFETY_ANALYSIS
{
	task_struct *t = get_current();
	t->flags = (t->flags & ~TASK_FLAG_NOFS_RECLAIM) | l->saved_task_flags;
	mutex_unlock(&l->mark_mutex);
}

void fsnotify_listener_stop(fsnotify_listener *l)
{
	spin_lock(&l->queue_lock);
	l->shutdown = 1;
	spin_unlock(&l->queue_lock);
}

void fsnotify_listener_destroy(fsnotify_listener *l)
{
	// Once shutdown is set under queue_lock, later inserts are turned away, so nothing new can
	// follow the flush below.
	fsnotify_listener_stop(l);
	fsnotify_clear_marks(l, -1);
	wait_event(l->notification_waitq, !atomic_read(&l->user_waits));
	fsnotify_wait_marks_freed();
	fsnotify_flush_queue(l);
	// The flush unlinks the overflow event, but fsnotify_destroy_event skips it, so it is freed
	// here.
	if (l->overflow_event && l->ops->free_event)
		l->ops->free_event(l, l->overflow_event);
	fsnotify_listener_put(l);
}

int fsnotify_insert_event(fsnotify_listener *l, fsnotify_event *e,
			  int (*merge)(fsnotify_listener *, fsnotify_event *),
			  void (*insert)(fsnotify_listener *, fsnotify_event *))
{
	spin_lock(&l->queue_lock);
	if (l->shutdown) {
		spin_unlock(&l->queue_lock);
		return FSN_NOT_QUEUED;
	}
	// With max_events 2 and two events queued, a third is replaced by the overflow event and
	// queue_len becomes 3; a fourth finds that event still linked and adds nothing.
	if (e == l->overflow_event || l->queue_len >= l->max_events) {
		fsnotify_event *over = l->overflow_event;
		if (!over || !list_empty(&over->link)) {
			spin_unlock(&l->queue_lock);
			return FSN_NOT_QUEUED;
		}
		list_add_tail(&over->link, &l->queue);
		l->queue_len++;
		spin_unlock(&l->queue_lock);
		wake_up_all(&l->notification_waitq);
		kill_fasync(&l->fasync_list, SIGIO_NUMBER, POLL_REASON_IN);
		return FSN_NOT_QUEUED;
	}
	if (!list_empty(&l->queue) && merge) {
		// merge and insert run under a spinlock and must not sleep. A non-zero result from merge
		// goes back to the caller unchanged.
		int ret = merge(l, e);
		if (ret) {
			spin_unlock(&l->queue_lock);
			return ret;
		}
	}
	list_add_tail(&e->link, &l->queue);
	l->queue_len++;
	if (insert)
		insert(l, e);
	spin_unlock(&l->queue_lock);
	// From here a reader may already have removed and freed e, so it is not touched again.
	wake_up_all(&l->notification_waitq);
	kill_fasync(&l->fasync_list, SIGIO_NUMBER, POLL_REASON_IN);
	return FSN_QUEUED;
}

void fsnotify_queue_overflow(fsnotify_listener *l)
{
	if (l->overflow_event)
		(void)fsnotify_insert_event(l, l->overflow_event, nullptr, nullptr);
}

fsnotify_event *fsnotify_peek_first_event(fsnotify_listener *l)
{
	if (list_empty(&l->queue))
		return nullptr;
	return record_of(l->queue.next, fsnotify_event, link);
}

void fsnotify_remove_queued_event(fsnotify_listener *l, fsnotify_event *e)
{
	// list_del_init leaves the link empty, which is how fsnotify_insert_event knows that the
	// overflow event can be queued again.
	list_del_init(&e->link);
	l->queue_len--;
}

fsnotify_event *fsnotify_remove_first_event(fsnotify_listener *l)
{
	fsnotify_event *e = fsnotify_peek_first_event(l);
	if (e)
		fsnotify_remove_queued_event(l, e);
	return e;
}

void fsnotify_destroy_event(fsnotify_listener *l, fsnotify_event *e)
{
	if (!e || e == l->overflow_event)
		return;
	WARN_ON(!list_empty(&e->link));
	if (l->ops->free_event)
		l->ops->free_event(l, e);
}

void fsnotify_flush_queue(fsnotify_listener *l)
{
	spin_lock(&l->queue_lock);
	while (fsnotify_event *e = fsnotify_remove_first_event(l)) {
		// The lock is not held across the listener's free_event callback; the loop then starts
		// again from the current head.
		spin_unlock(&l->queue_lock);
		fsnotify_destroy_event(l, e);
		spin_lock(&l->queue_lock);
	}
	spin_unlock(&l->queue_lock);
}

int fsnotify_fasync(int fd, file *f, int on)
{
	auto *l = static_cast<fsnotify_listener *>(f->private_data);
	return fasync_helper(fd, f, on, &l->fasync_list) >= 0 ? 0 : -EIO;
}

} // extern "C"
