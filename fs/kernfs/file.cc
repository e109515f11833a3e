/*
 * Node files: the open record of each open, the open set of each node with
 * open files, reads through a sequence file or raw into a kernel buffer,
 * writes with their length limit, polling on the node's change counter,
 * mapping, release exactly once (at close or when the node is drained),
 * and change notification.
 */
#include <norva/bug.h>
#include <norva/err.h>
#include <norva/errno.h>
#include <norva/file.h>
#include <norva/fs.h>
#include <norva/iov_iter.h>
#include <norva/libfs.h>
#include <norva/mm_area.h>
#include <norva/poll.h>
#include <norva/printk.h>
#include <norva/seq_file.h>
#include <norva/splice.h>
#include <norva/slab.h>
#include <norva/string.h>
#include <norva/workqueue.h>

#include "kernfs_internal.h"

/* The open files of one node. */
struct kernfs_open_set {
	// Delays the free until RCU readers are done, since kernfs_notify_node uses the set under the
	// RCU read lock without taking the open-file mutex.
	rcu_callback rcu;
	// Starts at 1 while a new open record's event is 0, so a poll before the first read already
	// reports a change.
	atomic_t event;
	waitqueue_head poll;
	list_head files;
	// Counts open files that have a mapping, not the mapped areas: a file mapped three times adds
	// 1. It drops at drain or close, not at unmap.
	unsigned nr_mmapped;
	// Open files whose release callback is still owed. It stays 0 on nodes without
	// KERNFS_HAS_RELEASE.
	unsigned nr_to_release;
};

namespace
{

constexpr size_t KERNFS_IO_MAX = 4096;

// Shared by all nodes through kernfs_open_file_mutex, so two unrelated nodes may contend for the
// same one. Code holding one must not take another node's, which can be the same mutex.
constinit mutex open_file_mutexes[2] = {MUTEX_INIT(open_file_mutexes[0]),
					MUTEX_INIT(open_file_mutexes[1])};

/* Nodes waiting for their change to be sent, ended by the head's own address. */
constinit spinlock notify_lock = __SPIN_LOCK_UNLOCKED(notify_lock);
// The end mark is not null because a null notify_link means "not queued". The last node in the
// list therefore still counts as queued.
kernfs_node *const NOTIFY_END = reinterpret_cast<kernfs_node *>(&notify_lock);
kernfs_node *notify_list = NOTIFY_END;
void notify_work_fn(work_item *);
constinit work_item notify_work = WORK_ITEM_INIT(notify_work, notify_work_fn);

const kernfs_file_ops *ops_of(const kernfs_node *kn)
{
	return kn->attr.file_ops;
}

kernfs_open_record *of_of_seq(seq_file *sf)
{
	return static_cast<kernfs_open_record *>(sf->private_data);
}

void open_set_free_rcu(rcu_callback *head)
{
	kfree(record_of(head, kernfs_open_set, rcu));
}

/* Un-counts and unlinks an open record; the node's open-file mutex is taken here. */
void unlink_open_file(kernfs_node *kn, kernfs_open_record *of, bool open_failed)
{
	// A failed open passes open_failed and has its owed release un-counted here without the
	// callback running. On close, release_once has already lowered nr_to_release, so only the
	// mapping count and the list link are left.
	mutex *m = kernfs_open_file_mutex(kn);
	mutex_lock(m);
	kernfs_open_set *on = kn->attr.open_record;
	if (!on) {
		mutex_unlock(m);
		return;
	}
	if (kn->flags & KERNFS_HAS_RELEASE) {
		WARN_ON_ONCE(of->released == open_failed);
		if (open_failed)
			on->nr_to_release--;
	}
	if (of->mapped)
		on->nr_mmapped--;
	list_del(&of->list);
	if (list_empty(&on->files)) {
		// The pointer is cleared before the RCU free is queued, so new readers find null, and the
		// next open allocates a fresh set with its counter back at 1.
		kn->attr.open_record = nullptr;
		call_rcu(&on->rcu, open_set_free_rcu);
	}
	mutex_unlock(m);
}

/* Calls the release callback once; the open-file mutex held. */
void release_once(kernfs_node *kn, kernfs_open_record *of)
{
	// Both the drain and the close come through here; whichever is second finds released set and
	// does nothing. The callback runs under the open-file mutex, so it must not open or close node
	// files itself.
	if (!(kn->flags & KERNFS_HAS_RELEASE) || of->released)
		return;
	ops_of(kn)->release(of);
	of->released = true;
	kn->attr.open_record->nr_to_release--;
}

void *seq_start(seq_file *sf, loff_t *pos) NO_THREAD_SAFETY_ANALYSIS
{
	kernfs_open_record *of = of_of_seq(sf);
	// The mutex stays held on return, even on failure, and seq_stop drops it. The active reference
	// taken next is likewise held across the whole iteration.
	mutex_lock(&of->op_mutex);
	if (!kernfs_active_get(of->kn))
		return error_ptr<void>(-ENODEV);
	const kernfs_file_ops *ops = ops_of(of->kn);
	if (ops->iter_start)
		return ops->iter_start(sf, pos);
	// Without iter_start the node is a single record: position 0 gives a non-null dummy so that
	// show runs once, and any later position ends the sequence.
	return *pos ? nullptr : reinterpret_cast<void *>(1);
}

void *seq_next(seq_file *sf, void *v, loff_t *pos)
{
	kernfs_open_record *of = of_of_seq(sf);
	const kernfs_file_ops *ops = ops_of(of->kn);
	if (ops->iter_next)
		return ops->iter_next(sf, v, pos);
	++*pos;
	return nullptr;
}

void seq_stop(seq_file *sf, void *v) NO_THREAD_SAFETY_ANALYSIS
{
	kernfs_open_record *of = of_of_seq(sf);
	const kernfs_file_ops *ops = ops_of(of->kn);
	// When seq_start could not get an active reference, the -ENODEV pointer arrives here and only
	// the mutex is left to drop.
	if (v != error_ptr<void>(-ENODEV)) {
		if (ops->iter_stop)
			ops->iter_stop(sf, v);
		kernfs_active_put(of->kn);
	}
	mutex_unlock(&of->op_mutex);
}

int seq_show(seq_file *sf, void *v)
{
	kernfs_open_record *of = of_of_seq(sf);
	// The counter is sampled before the content is produced. A change during show then leaves the
	// record behind the set, and the next poll reports it; sampling afterwards could lose that
	// change.
	of->event = atomic_read(&of->kn->attr.open_record->event);
	return ops_of(of->kn)->show(sf, v);
}

constexpr seq_iterator_ops kernfs_seq_ops = {
    .start = seq_start, .stop = seq_stop, .next = seq_next, .show = seq_show};

ssize_t raw_read(kernfs_open_record *of, kiocb *req, iov_iter *to) NO_THREAD_SAFETY_ANALYSIS
{
	// A longer request becomes a short read: asking for 10000 bytes returns at most 4096, and the
	// caller goes on from the advanced position.
	size_t len = iov_iter_count(to);
	if (len > KERNFS_IO_MAX)
		len = KERNFS_IO_MAX;
	char *buf;
	if (of->prealloc_buf) {
		// The kept buffer is shared by reads and writes of this open file, so its mutex is held
		// until the data is copied out. It is taken before op_mutex here and in
		// kernfs_fop_write_iter; keep that order.
		mutex_lock(&of->buffer_mutex);
		buf = of->prealloc_buf;
	} else {
		buf = static_cast<char *>(kmalloc(len, GFP_KERNEL));
		if (!buf)
			return -ENOMEM;
	}
	ssize_t ret;
	mutex_lock(&of->op_mutex);
	if (!kernfs_active_get(of->kn)) {
		ret = -ENODEV;
		mutex_unlock(&of->op_mutex);
		goto out;
	}
	of->event = atomic_read(&of->kn->attr.open_record->event);
	ret = ops_of(of->kn)->read ? ops_of(of->kn)->read(of, buf, len, req->pos) : -EINVAL;
	kernfs_active_put(of->kn);
	mutex_unlock(&of->op_mutex);
	if (ret < 0)
		goto out;
	if (_copy_to_iter(buf, size_t(ret), to) != size_t(ret)) {
		ret = -EFAULT;
		goto out;
	}
	req->pos += ret;
out:
	// Without a kept buffer prealloc_buf is null and buf is not, so the comparison tells which way
	// the buffer was obtained.
	if (buf == of->prealloc_buf)
		mutex_unlock(&of->buffer_mutex);
	else
		kfree(buf);
	return ret;
}

ssize_t kernfs_fop_read_iter(kiocb *req, iov_iter *to)
{
	kernfs_open_record *of = kernfs_open_record_of(req->f);
	if (of->kn->flags & KERNFS_HAS_SEQ_SHOW)
		return seq_read_iter(req, to);
	return raw_read(of, req, to);
}

ssize_t kernfs_fop_write_iter(kiocb *req, iov_iter *from) NO_THREAD_SAFETY_ANALYSIS
{
	kernfs_open_record *of = kernfs_open_record_of(req->f);
	size_t len = iov_iter_count(from);
	// With a limit of 100, a write of 101 bytes fails whole with -E2BIG. With no limit (0), a
	// write of 5000 bytes is cut to 4096 and reported as a short write.
	if (of->max_write_len) {
		if (len > of->max_write_len)
			return -E2BIG;
	} else if (len > KERNFS_IO_MAX) {
		len = KERNFS_IO_MAX;
	}
	char *buf;
	if (of->prealloc_buf) {
		mutex_lock(&of->buffer_mutex);
		buf = of->prealloc_buf;
	} else {
		buf = static_cast<char *>(kmalloc(len + 1, GFP_KERNEL));
		if (!buf)
			return -ENOMEM;
	}
	ssize_t ret;
	if (_copy_from_iter(buf, len, from) != len) {
		ret = -EFAULT;
		goto out;
	}
	// Room for this byte comes from the len + 1 allocations here and in kernfs_fop_open, so write
	// callbacks can treat the data as a string.
	buf[len] = 0;
	mutex_lock(&of->op_mutex);
	if (!kernfs_active_get(of->kn)) {
		mutex_unlock(&of->op_mutex);
		ret = -ENODEV;
		goto out;
	}
	ret = ops_of(of->kn)->write ? ops_of(of->kn)->write(of, buf, len, req->pos) : -EINVAL;
	kernfs_active_put(of->kn);
	mutex_unlock(&of->op_mutex);
	if (ret > 0)
		req->pos += ret;
out:
	if (buf == of->prealloc_buf)
		mutex_unlock(&of->buffer_mutex);
	else
		kfree(buf);
	return ret;
}

s64 kernfs_fop_llseek(file *f, s64 offset, int whence)
{
	kernfs_open_record *of = kernfs_open_record_of(f);
	mutex_lock(&of->op_mutex);
	s64 ret;
	if (!kernfs_active_get(of->kn)) {
		ret = -ENODEV;
	} else {
		const kernfs_file_ops *ops = ops_of(of->kn);
		ret = ops->llseek ? ops->llseek(of, offset, whence)
				  : generic_file_llseek(f, offset, whence);
		kernfs_active_put(of->kn);
	}
	mutex_unlock(&of->op_mutex);
	return ret;
}

u32 kernfs_fop_poll(file *f, poll_registration *reg)
{
	kernfs_open_record *of = kernfs_open_record_of(f);
	kernfs_node *kn = of->kn;
	// A node that can no longer be activated reports every event at once, so pollers return
	// instead of sleeping on it.
	if (!kernfs_active_get(kn))
		return POLL_READABLE | POLL_WRITABLE | POLL_EVENT_ERR | POLL_EVENT_PRI;
	u32 ret = ops_of(kn)->poll ? ops_of(kn)->poll(of, reg) : kernfs_change_poll(of, reg);
	kernfs_active_put(kn);
	return ret;
}

int kernfs_fop_mmap(file *f, vm_area_struct *area)
{
	kernfs_open_record *of = kernfs_open_record_of(f);
	if (!(of->kn->flags & KERNFS_HAS_MMAP))
		return -ENODEV;
	mutex_lock(&of->op_mutex);
	int ret = -ENODEV;
	if (kernfs_active_get(of->kn)) {
		ret = ops_of(of->kn)->mmap(of, area);
		// Only the first successful mapping of an open file is counted. The open-file mutex nests
		// inside op_mutex and guards the count against the drain and other opens.
		if (!ret && !of->mapped) {
			mutex *m = kernfs_open_file_mutex(of->kn);
			mutex_lock(m);
			of->mapped = true;
			of->kn->attr.open_record->nr_mmapped++;
			mutex_unlock(m);
		}
		kernfs_active_put(of->kn);
	}
	mutex_unlock(&of->op_mutex);
	return ret;
}

int kernfs_fop_open(inode *i, file *f)
{
	auto *kn = static_cast<kernfs_node *>(i->private_data);
	kernfs_hierarchy *root = kernfs_hierarchy_of(kn);
	if (!kernfs_active_get(kn))
		return -ENODEV;
	const kernfs_file_ops *ops = ops_of(kn);
	bool has_read = ops->show || ops->read || ops->mmap;
	bool has_write = ops->write || ops->mmap;
	int err = -EACCES;
	kernfs_open_record *of = nullptr;
	mutex *m = kernfs_open_file_mutex(kn);
	if (root->flags & KERNFS_ROOT_EXTRA_OPEN_PERM) {
		if ((f->mode & FM_WRITE) && (!(i->mode & 0222) || !has_write))
			goto out;
		if ((f->mode & FM_READ) && (!(i->mode & 0444) || !has_read))
			goto out;
	}
	err = -ENOMEM;
	// Zeroed memory matters: released and mapped start false, event starts at 0, and a null
	// prealloc_buf can go to kfree on the error path.
	of = static_cast<kernfs_open_record *>(kzalloc(sizeof(*of), GFP_KERNEL));
	if (!of)
		goto out;
	mutex_init_generic(&of->op_mutex);
	mutex_init_generic(&of->buffer_mutex);
	of->kn = kn;
	of->f = f;
	of->max_write_len = ops->max_write_len;
	err = -EINVAL;
	if (ops->keep_buffer && ops->show)
		goto out_free;
	if (ops->keep_buffer) {
		/* Raw reads of up to 4096 bytes land in this buffer as well as writes. */
		size_t len = of->max_write_len > KERNFS_IO_MAX ? of->max_write_len : KERNFS_IO_MAX;
		err = -ENOMEM;
		of->prealloc_buf = static_cast<char *>(kmalloc(len + 1, GFP_KERNEL));
		if (!of->prealloc_buf)
			goto out_free;
	}
	// Nodes without show get a sequence file too, with null operations, because every file
	// operation finds its open record through the private data of that sequence file.
	err = seq_open(f, ops->show ? &kernfs_seq_ops : nullptr);
	if (err)
		goto out_free;
	of->seq = static_cast<seq_file *>(f->private_data);
	of->seq->private_data = of;
	if (f->mode & FM_WRITE)
		f->mode |= FM_PWRITE;

	mutex_lock(m);
	if (!kn->attr.open_record) {
		auto *on =
		    static_cast<kernfs_open_set *>(kzalloc(sizeof(kernfs_open_set), GFP_KERNEL));
		if (!on) {
			mutex_unlock(m);
			err = -ENOMEM;
			goto out_seq;
		}
		atomic_set(&on->event, 1);
		init_waitqueue_head(&on->poll);
		INIT_LIST_HEAD(&on->files);
		kn->attr.open_record = on;
	}
	// The record is linked and counted before ops->open runs, so a failing callback has to be
	// undone with unlink_open_file, which also drops the set if this was its only file.
	list_add_tail(&of->list, &kn->attr.open_record->files);
	if (kn->flags & KERNFS_HAS_RELEASE)
		kn->attr.open_record->nr_to_release++;
	mutex_unlock(m);

	if (ops->open) {
		err = ops->open(of);
		if (err) {
			unlink_open_file(kn, of, true);
			goto out_seq;
		}
	}
	kernfs_active_put(kn);
	return 0;

out_seq:
	(void)seq_release(i, f);
out_free:
	kfree(of->prealloc_buf);
	kfree(of);
out:
	kernfs_active_put(kn);
	return err;
}

int kernfs_fop_release(inode *i, file *f)
{
	auto *kn = static_cast<kernfs_node *>(i->private_data);
	kernfs_open_record *of = kernfs_open_record_of(f);
	// No active reference is taken, so a file can still be closed after its node was drained. The
	// record is freed only once it is off the list, where the drain could find it.
	if (kn->flags & KERNFS_HAS_RELEASE) {
		mutex *m = kernfs_open_file_mutex(kn);
		mutex_lock(m);
		release_once(kn, of);
		mutex_unlock(m);
	}
	unlink_open_file(kn, of, false);
	(void)seq_release(i, f);
	kfree(of->prealloc_buf);
	kfree(of);
	return 0;
}

void notify_work_fn(work_item *)
{
	for (;;) {
		unsigned long flags;
		spin_lock_irqsave(&notify_lock, flags);
		kernfs_node *kn = notify_list;
		if (kn == NOTIFY_END) {
			spin_unlock_irqrestore(&notify_lock, flags);
			return;
		}
		notify_list = kn->attr.notify_link;
		// Cleared under the lock before the reference is dropped, so a notification arriving from
		// now on queues the node again.
		kn->attr.notify_link = nullptr;
		spin_unlock_irqrestore(&notify_lock, flags);
		/* Change events to watchers come with change notification; pollers were woken. */
		kernfs_put(kn);
	}
}

} // namespace

extern "C" {

const file_ops kernfs_file_fops = {
    .seek = kernfs_fop_llseek,
    .read_iterator = kernfs_fop_read_iter,
    .write_iterator = kernfs_fop_write_iter,
    .poll = kernfs_fop_poll,
    .map = kernfs_fop_mmap,
    .open = kernfs_fop_open,
    .release = kernfs_fop_release,
    .sync = fsync_noop,
    .splice_write = SPLICE_WRITE_SLOT(iter_file_splice_write),
    .splice_read = SPLICE_READ_SLOT(copy_splice_read),
};

mutex *kernfs_open_file_mutex(const kernfs_node *kn)
{
	// The top bit of the 32-bit product is the index, 0 or 1, matching the array size. An address
	// whose low word is 0x100 gives 0xc8864700 and index 1; 0x400 gives 0x22191c00 and index 0.
	u32 h = u32(reinterpret_cast<uintptr_t>(kn)) * 0x61c88647u;
	return &open_file_mutexes[h >> 31];
}

kernfs_open_record *kernfs_open_record_of(file *f)
{
	return of_of_seq(static_cast<seq_file *>(f->private_data));
}

u32 kernfs_change_poll(kernfs_open_record *of, poll_registration *reg)
{
	kernfs_open_set *on = of->kn->attr.open_record;
	// Registering on the wait queue comes before the counter check, so a change between the two
	// still wakes the poller. With the set at 2 and the last read at 1, error and priority events
	// are added until the next read samples 2.
	poll_wait(of->f, &on->poll, reg);
	if (of->event != atomic_read(&on->event))
		return POLL_READABLE | POLL_WRITABLE | POLL_EVENT_ERR | POLL_EVENT_PRI;
	return POLL_READABLE | POLL_WRITABLE;
}

void kernfs_notify_node(kernfs_node *kn)
{
	if (WARN_ON(kernfs_type(kn) != KERNFS_FILE))
		return;
	rcu_read_lock();
	kernfs_open_set *on = load_once(kn->attr.open_record);
	if (on) {
		// The counter goes up before the wake-up, so woken pollers see the new value.
		atomic_inc(&on->event);
		__wake_up(&on->poll, TASK_INTERRUPTIBLE, 1, nullptr);
	}
	rcu_read_unlock();
	unsigned long flags;
	spin_lock_irqsave(&notify_lock, flags);
	// A node already queued is not added again, so several changes before the work runs merge into
	// one entry. The reference taken here belongs to the list and is dropped by notify_work_fn.
	if (!kn->attr.notify_link) {
		kernfs_node_get_ref(kn);
		kn->attr.notify_link = notify_list;
		notify_list = kn;
		schedule_work(&notify_work);
	}
	spin_unlock_irqrestore(&notify_lock, flags);
}

bool kernfs_open_files_busy(kernfs_node *kn)
{
	if (kernfs_type(kn) != KERNFS_FILE)
		return false;
	kernfs_open_set *on = load_once(kn->attr.open_record);
	// Merely open files do not count: a node without mappings and without owed releases has
	// nothing to drain.
	return on && (on->nr_mmapped || on->nr_to_release);
}

void kernfs_open_files_drain(kernfs_node *kn)
{
	mutex *m = kernfs_open_file_mutex(kn);
	mutex_lock(m);
	kernfs_open_set *on = kn->attr.open_record;
	if (!on) {
		mutex_unlock(m);
		return;
	}
	kernfs_open_record *of;
	list_for_each_entry(of, &on->files, list)
	{
		if (of->mapped) {
			// Start 0 and length 0 cover the whole mapping, and the last argument removes private
			// copies too. Clearing mapped keeps unlink_open_file from lowering the count again at
			// close.
			unmap_mapping_range(of->f->f_inode->mapping, 0, 0, true);
			of->mapped = false;
			on->nr_mmapped--;
		}
		// The records stay linked and allocated; kernfs_fop_release frees them when their files
		// are closed.
		release_once(kn, of);
	}
	WARN_ON_ONCE(on->nr_mmapped || on->nr_to_release);
	mutex_unlock(m);
}
}
