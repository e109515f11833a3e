/*
 * Asynchronous I/O, the request side: submission in batches, reads and
 * writes through the files' iterator operations, syncs on a work queue,
 * polls that wait on one wait queue, and cancel. Each request holds a slot
 * from submission and ends as one record in its context's ring.
 */
#include "aio_internal.h"

#include <norva/blkdev.h>
#include <norva/bug.h>
#include <norva/cred.h>
#include <norva/err.h>
#include <norva/errno.h>
#include <norva/eventfd.h>
#include <norva/fdtable.h>
#include <norva/fs.h>
#include <norva/ioprio.h>
#include <norva/iov_iter.h>
#include <norva/kernel.h>
#include <norva/poll.h>
#include <norva/sched.h>
#include <norva/slab.h>
#include <norva/stat.h>
#include <norva/super_freeze.h>
#include <norva/user_copy.h>

namespace
{

// Turns an array of user request pointers into running operations. io_submit_call looks up the
// context and hands one record at a time to io_submit_one, which takes a slot and a request;
// submit_dispatch then picks the operation by opcode. A request starts with two references, the
// submitter's and the completion's, and the last drop posts the result and frees it. Setup errors
// go back to the caller, while the result of a file's own operation goes to the ring. Only polls
// enter active_reqs here, and ctx_lock guards that list together with the poll state.
enum aio_opcode : u16 {
	OP_READ = 0,
	OP_WRITE = 1,
	OP_SYNC = 2,
	OP_DATA_SYNC = 3,
	OP_POLL = 5,
	OP_READV = 7,
	OP_WRITEV = 8,
};
constexpr u32 REQ_FLAG_EVENTFD = 0x1, REQ_FLAG_PRIORITY = 0x2;
constexpr u32 POLL_RESULT_MASK = 0x27FF;
// This bit lies outside POLL_RESULT_MASK (0x4000 & 0x27FF is 0), so it can never appear in a
// reported result.
constexpr u32 POLL_FREE_KEY = 0x4000;
constexpr unsigned FAST_SEGMENTS = 8;

kmem_cache *kiocb_cache;

// Works on a half-built request too: the memory comes zeroed, so a failed fget leaves both
// pointers null. ki_filp shares storage with the first member of the sync and poll records and
// still names the file after those are filled in. The slot is not returned here; the submission
// error path does that itself.
void iocb_destroy(aio_kiocb *req)
{
	if (req->eventfd)
		eventfd_ctx_put(req->eventfd);
	if (req->ki_filp)
		fput(req->ki_filp);
	percpu_ref_put(&req->ctx->reqs);
	kmem_cache_free(kiocb_cache, req);
}

/* The last reference writes the completion and frees the request. */
void iocb_put(aio_kiocb *req)
{
	if (__atomic_sub_fetch(&req->refs, 1, __ATOMIC_ACQ_REL) == 0) {
		aio_complete(req);
		iocb_destroy(req);
	}
}

// Takes the slot first, so a request that exists always has room reserved for its event. If the
// allocation fails, the slot goes straight back.
aio_kiocb *aio_get_req(kioctx *ctx)
{
	if (!aio_get_req_slot(ctx))
		return nullptr;
	auto *req = static_cast<aio_kiocb *>(kmem_cache_zalloc(kiocb_cache, GFP_KERNEL));
	if (!req) {
		aio_put_reqs_available(ctx, 1);
		return nullptr;
	}
	percpu_ref_get(&ctx->reqs);
	req->ctx = ctx;
	req->refs = 2; /* the submitter's and the completion's */
	INIT_LIST_HEAD(&req->active_link);
	return req;
}

// Completion callback of reads and writes, reached directly from aio_rw_done or later from whoever
// finishes a queued operation.
void aio_complete_rw(kiocb *k, long res)
{
	aio_kiocb *req = record_of(k, aio_kiocb, rw);
	if (!list_empty(&req->active_link)) {
		unsigned long fl;
		spin_lock_irqsave(&req->ctx->ctx_lock, fl);
		list_del_init(&req->active_link);
		spin_unlock_irqrestore(&req->ctx->ctx_lock, fl);
	}
	// The write level is given back before iocb_put, because that put may drop the file and free
	// the request. Clearing the flag keeps the release to a single one.
	if (req->write_held) {
		req->write_held = false;
		file_end_write(k->f);
	}
	req->ev.res = res;
	req->ev.res2 = 0;
	iocb_put(req);
}

/* The result of read_iter / write_iter: queued, a restart (which cannot be), or done now. */
void aio_rw_done(kiocb *k, ssize_t ret)
{
	switch (ret) {
	case -EIOCBQUEUED:
		return;
	case -ERESTARTSYS:
	case -ERESTARTNOINTR:
	case -ERESTARTNOHAND:
	case -ERESTART_RESTARTBLOCK:
		ret = -EINTR;
		[[fallthrough]];
	default:
		k->complete(k, long(ret));
	}
}

// Fills the kiocb from the user's record. kiocb_init_sync runs first, so the callback, position
// and flags set below are not overwritten by it.
int aio_prep_rw(kiocb *k, const aio_request_record *r, int direction)
{
	file *f = k->f;
	kiocb_init_sync(k, f);
	k->complete = aio_complete_rw;
	k->pos = r->offset;
	k->flags |= IOCB_AIO;
	if (r->flags & REQ_FLAG_EVENTFD)
		k->flags |= IOCB_EVENTFD;
	if (r->flags & REQ_FLAG_PRIORITY) {
		TRY(ioprio_check_cap(int(r->reqprio)));
		k->priority = u16(r->reqprio);
	}
	TRY(kiocb_apply_call_flags(k, r->rw_flags, direction));
	// Comes after the per-call flags are applied, so the bit is clear whatever they asked for.
	k->flags &= ~IOCB_HIPRI;
	return 0;
}

// Returns an error only for a request that never reached the file's operation. Once the operation
// has run, its result travels through aio_rw_done and this returns 0: a write that fails at once
// with -EIO still counts as submitted, and -EIO appears in its event.
int aio_rw(aio_kiocb *req, const aio_request_record *r, int direction, bool vectored)
{
	kiocb *k = &req->rw;
	k->f = req->ki_filp;
	TRY(aio_prep_rw(k, r, direction));
	file *f = k->f;
	if (!(f->mode & (direction == READ ? FM_READ : FM_WRITE)))
		return -EBADF;
	if (direction == READ ? !f->ops->read_iterator : !f->ops->write_iterator)
		return -EINVAL;
	void *buf = reinterpret_cast<void *>(uintptr_t(r->buf));
	// Vectors of up to 8 segments use this array; import_iovec points vec elsewhere for longer
	// ones, which is what the kfree at the end checks for.
	iovec inline_vec[FAST_SEGMENTS];
	iovec *vec = inline_vec;
	iov_iter iter;
	ssize_t len;
	if (vectored)
		len = import_iovec(unsigned(direction), static_cast<const iovec *>(buf),
				   u32(r->nbytes), FAST_SEGMENTS, &vec, &iter);
	else
		len = import_ubuf(unsigned(direction), buf, size_t(r->nbytes), &iter);
	if (len < 0)
		return int(len);
	// Checked before the write level is taken, so a refused write, such as one at offset -1, has
	// nothing to give back.
	int err = rw_verify_area(direction, f, &k->pos, size_t(iov_iter_count(&iter)));
	if (!err) {
		if (direction == READ) {
			aio_rw_done(k, f->ops->read_iterator(k, &iter));
		} else {
			/* Held from here to the completion, which may come from an interrupt. */
			if (f->f_inode && mode_is_reg(f->f_inode->mode)) {
				file_start_write(f);
				// Set before the operation runs, because the completion may happen inside that
				// call and must find the flag.
				req->write_held = true;
			}
			aio_rw_done(k, f->ops->write_iterator(k, &iter));
		}
	}
	if (vec != inline_vec)
		kfree(vec);
	return err;
}

// Runs on the work queue with the completion's reference, so the request stays valid until
// iocb_put. s->f was never assigned by name: it is ki_filp seen through the union.
void aio_sync_work(work_item *w)
{
	aio_sync_request *s = record_of(w, aio_sync_request, work);
	aio_kiocb *req = record_of(s, aio_kiocb, sync);
	/* The sync runs with the submitter's credentials. */
	task_struct *me = get_current();
	const cred *own = me->cred;
	me->cred = s->creds;
	int ret = vfs_fsync_range(s->f, 0, 0x7fffffffffffffffll, s->datasync);
	me->cred = own;
	cred_ref_drop(s->creds);
	req->ev.res = ret;
	iocb_put(req);
}

// A sync takes no buffer, offset, length or call flags, so a nonzero value in these fields is
// refused. The credentials reference taken here is dropped by aio_sync_work.
int aio_sync(aio_kiocb *req, const aio_request_record *r, bool datasync)
{
	if (r->buf || r->offset || r->nbytes || r->rw_flags)
		return -EINVAL;
	if (!req->ki_filp->ops->sync)
		return -EINVAL;
	req->sync.creds = get_cred(current_cred());
	req->sync.datasync = datasync;
	work_init(&req->sync.work, aio_sync_work);
	(void)schedule_work(&req->sync.work);
	return 0;
}

/* Unhooks a poll request from its queue, if it is still on one. */
void poll_unhook(aio_poll_request *p)
{
	waitqueue_head *head = p->head;
	if (head && !list_empty(&p->wait.link))
		remove_wait_queue(head, &p->wait);
}

// Finishes a poll from process context, or leaves it waiting. It completes when a keyed wake-up
// has recorded the events, when a fresh vfs_poll finds some, or when the request was cancelled, in
// which case the result may be 0.
void aio_poll_complete_work(work_item *w)
{
	aio_poll_request *p = record_of(w, aio_poll_request, work);
	aio_kiocb *req = record_of(p, aio_kiocb, poll);
	u32 mask = 0;
	if (p->keyed_done) {
		mask = p->key_mask;
	} else if (!load_once(p->cancelled)) {
		// The null callback makes this a plain query: the request is already on its wait queue and
		// must not be added again.
		poll_registration pt = {nullptr, p->events};
		mask = vfs_poll(p->f, &pt) & p->events;
	}
	unsigned long fl;
	spin_lock_irqsave(&req->ctx->ctx_lock, fl);
	// cancelled is read again under the lock, since a cancel may have come after the unlocked look
	// above. Without this the request would go back to waiting although it had been cancelled.
	if (!mask && !p->cancelled && !p->keyed_done) {
		/* Nothing yet: stay queued, or look again for a wake-up that came meanwhile. */
		if (p->work_need_resched) {
			// work_scheduled stays true here, so further wake-ups keep recording themselves
			// instead of completing the request beside the queued work.
			p->work_need_resched = false;
			(void)schedule_work(&p->work);
		} else {
			p->work_scheduled = false;
		}
		spin_unlock_irqrestore(&req->ctx->ctx_lock, fl);
		return;
	}
	poll_unhook(p);
	list_del_init(&req->active_link);
	spin_unlock_irqrestore(&req->ctx->ctx_lock, fl);
	req->ev.res = mask & POLL_RESULT_MASK;
	iocb_put(req);
}

// Both callers hold ctx_lock, which protects work_scheduled. Nothing completes here: the work sees
// cancelled and posts the event. If work is already scheduled, setting the flag is enough.
int aio_poll_cancel(aio_kiocb *req)
{
	aio_poll_request *p = &req->poll;
	store_once(p->cancelled, true);
	if (!p->work_scheduled) {
		p->work_scheduled = true;
		(void)schedule_work(&p->work);
	}
	return 0;
}

/* The wake function of a poll request, under its queue's lock. */
int aio_poll_wake(wait_entry *w, unsigned, int, void *key)
{
	aio_poll_request *p = record_of(w, aio_poll_request, wait);
	aio_kiocb *req = record_of(p, aio_kiocb, poll);
	u32 mask = u32(reinterpret_cast<uintptr_t>(key));
	// A wake-up that names only events this poll did not ask for is ignored. A key of 0 names
	// none, so it goes on and lets the work ask the file.
	if (mask && !(mask & (p->events | POLL_FREE_KEY)))
		return 0;
	unsigned long fl;
	spin_lock_irqsave(&req->ctx->ctx_lock, fl);
	if (mask & POLL_FREE_KEY) {
		/* The queue goes away: detach, and let the work complete the request. */
		p->cancelled = true;
		list_del_init(&w->link);
		// With head null, poll_unhook will not touch the queue that is going away.
		p->head = nullptr;
		if (!p->work_scheduled) {
			p->work_scheduled = true;
			(void)schedule_work(&p->work);
		}
	} else if (p->work_scheduled) {
		// The running or pending work may already have polled the file, so it is told to look once
		// more rather than miss this wake-up.
		p->work_need_resched = true;
	} else if (mask) {
		p->work_scheduled = true;
		list_del_init(&w->link);
		// Off the active list, the request can no longer be found by cancel while it completes.
		list_del_init(&req->active_link);
		if (req->eventfd) {
			/* Signalling a counter from inside a wake-up could recurse: a work item
			 * does. */
			p->keyed_done = true;
			p->key_mask = mask & p->events;
			(void)schedule_work(&p->work);
		} else {
			// Unlocks before the put, which may free req, and the lock is reached through req.
			spin_unlock_irqrestore(&req->ctx->ctx_lock, fl);
			req->ev.res = mask & p->events & POLL_RESULT_MASK;
			iocb_put(req);
			return 1;
		}
	} else {
		p->work_scheduled = true;
		(void)schedule_work(&p->work);
	}
	spin_unlock_irqrestore(&req->ctx->ctx_lock, fl);
	return 1;
}

// Lets aio_poll_queue get from the registration it is handed back to the poll request, and carry
// an error out of vfs_poll.
struct poll_queue_registration {
	poll_registration reg;
	aio_poll_request *p;
	int error;
};

/* Accepts exactly one wait queue. */
void aio_poll_queue(file *, waitqueue_head *head, poll_registration *reg)
{
	auto *q = record_of(reg, poll_queue_registration, reg);
	if (q->p->head) {
		q->error = -EINVAL;
		return;
	}
	q->error = 0;
	q->p->head = head;
	add_wait_queue(head, &q->p->wait);
}

// Registers the wait entry first and decides afterwards, because a wake-up can arrive as soon as
// the entry is queued. Under ctx_lock there are three outcomes: a wake-up already took over, the
// request waits on the active list, or it ends here.
int aio_poll(aio_kiocb *req, const aio_request_record *r)
{
	if (r->buf > 0xffff || r->offset || r->nbytes || r->rw_flags)
		return -EINVAL;
	aio_poll_request *p = &req->poll;
	// Error and hang-up are waited for even when the caller did not ask for them.
	p->events = (u32(r->buf) & POLL_RESULT_MASK) | POLL_EVENT_ERR | POLL_EVENT_HUP;
	work_init(&p->work, aio_poll_complete_work);
	p->wait.wait_flags = 0;
	p->wait.waiter = nullptr;
	p->wait.wake_fn = aio_poll_wake;
	INIT_LIST_HEAD(&p->wait.link);
	// The error starts as -EINVAL and is cleared when the first queue is added, so it also remains
	// set when the file offers no queue at all.
	poll_queue_registration q = {{aio_poll_queue, p->events}, p, -EINVAL};
	u32 mask = vfs_poll(p->f, &q.reg) & p->events;
	unsigned long fl;
	spin_lock_irqsave(&req->ctx->ctx_lock, fl);
	if (p->work_scheduled) {
		/* The wake-up already ran and owns the completion. */
		spin_unlock_irqrestore(&req->ctx->ctx_lock, fl);
		return 0;
	}
	if (!mask && !q.error) {
		list_add_tail(&req->active_link, &req->ctx->active_reqs);
		req->cancel = aio_poll_cancel;
		spin_unlock_irqrestore(&req->ctx->ctx_lock, fl);
		return 0;
	}
	// Claims the completion before the lock is released, so a late wake-up cannot complete the
	// request a second time.
	p->work_scheduled = true;
	poll_unhook(p);
	spin_unlock_irqrestore(&req->ctx->ctx_lock, fl);
	if (q.error && !mask) {
		/* A second queue: the request fails; with none it completes now like a ready one.
		 */
		if (p->head)
			return q.error;
	}
	req->ev.res = mask & POLL_RESULT_MASK;
	iocb_put(req);
	return 0;
}

// Stores each reference in req as soon as it is obtained, so on any error the caller's
// iocb_destroy releases exactly what was taken. A failed eventfd lookup returns before the store,
// leaving no error pointer behind.
int submit_dispatch(aio_kiocb *req, const aio_request_record *r, aio_request_record *user)
{
	file *f = fget(r->fd);
	if (!f)
		return -EBADF;
	req->ki_filp = f;
	if (r->flags & REQ_FLAG_EVENTFD) {
		eventfd_counter *e = eventfd_ctx_fdget(int(r->resfd));
		if (is_error_ptr(e))
			return int(ptr_error(e));
		req->eventfd = e;
	}
	u32 zero = 0;
	// io_cancel_call later reads this word back and accepts only 0.
	if (_copy_to_user(&user->key, &zero, sizeof(zero)))
		return -EFAULT;
	req->ev.data = r->data;
	// The record's user address identifies the request: it is reported in the event and is what
	// cancel compares.
	req->ev.obj = u64(uintptr_t(user));
	req->ev.res = 0;
	req->ev.res2 = 0;
	switch (r->opcode) {
	case OP_READ:
		return aio_rw(req, r, READ, false);
	case OP_WRITE:
		return aio_rw(req, r, WRITE, false);
	case OP_READV:
		return aio_rw(req, r, READ, true);
	case OP_WRITEV:
		return aio_rw(req, r, WRITE, true);
	case OP_SYNC:
		return aio_sync(req, r, false);
	case OP_DATA_SYNC:
		return aio_sync(req, r, true);
	case OP_POLL:
		return aio_poll(req, r);
	default:
		return -EINVAL;
	}
}

int io_submit_one(kioctx *ctx, aio_request_record *user)
{
	aio_request_record r;
	if (_copy_from_user(&r, user, sizeof(r)))
		return -EFAULT;
	if (r.reserved2)
		return -EINVAL;
	// Addresses must fit in 32 bits and lengths must be positive as a signed 32-bit number:
	// 0x7fffffff passes, 0x80000000 is refused.
	if (r.buf > 0xffffffffull || r.nbytes > 0xffffffffull || s32(u32(r.nbytes)) < 0)
		return -EINVAL;
	aio_kiocb *req = aio_get_req(ctx);
	if (!req)
		return -EAGAIN;
	int err = submit_dispatch(req, &r, user);
	if (err) {
		/* Nothing was started: no completion, the slot goes back. */
		iocb_destroy(req);
		aio_put_reqs_available(ctx, 1);
		return err;
	}
	// Drops the submitter's reference. If the operation has already completed, this is the last
	// one and posts the event now.
	iocb_put(req);
	return 0;
}

} // namespace

extern "C" {

void aio_submit_caches_init(void)
{
	cache_create_args args = {};
	kiocb_cache = __kmem_cache_create_args("aio_kiocb", sizeof(aio_kiocb), &args,
					       SLABF_PANIC | SLABF_HWALIGN);
}

// Each cancel only schedules work, and that work needs ctx_lock to finish, so the request cannot
// be freed before it is unlinked below. The unlinking also moves the loop on.
void aio_cancel_active(kioctx *ctx)
{
	unsigned long fl;
	spin_lock_irqsave(&ctx->ctx_lock, fl);
	while (!list_empty(&ctx->active_reqs)) {
		aio_kiocb *req = list_first_entry(&ctx->active_reqs, aio_kiocb, active_link);
		(void)req->cancel(req);
		list_del_init(&req->active_link);
	}
	spin_unlock_irqrestore(&ctx->ctx_lock, fl);
}

// Stops at the first failure and reports the count before it: if the second of three records is
// bad, the result is 1, and its error is seen only when it heads a later call. An nr of 0 returns
// 0.
long io_submit_call(u32 ctx_id, long nr, const u32 *iocbpp)
{
	if (nr < 0)
		return -EINVAL;
	kioctx *ctx = aio_lookup_ioctx(ctx_id);
	if (!ctx)
		return -EINVAL;
	if (nr > long(ctx->nr_events))
		nr = long(ctx->nr_events);
	blk_submit_plug plug;
	if (nr > 2)
		blk_start_plug(&plug);
	long i = 0, ret = 0;
	for (; i < nr; i++) {
		// User pointers are 32 bits wide, so the array is read in four-byte steps.
		u32 ptr;
		if (_copy_from_user(&ptr, iocbpp + i, sizeof(ptr))) {
			ret = -EFAULT;
			break;
		}
		ret = io_submit_one(ctx, reinterpret_cast<aio_request_record *>(uintptr_t(ptr)));
		if (ret)
			break;
	}
	if (nr > 2)
		blk_finish_plug(&plug);
	aio_ioctx_put(ctx);
	return i ? i : ret;
}

// A successful cancel returns -EINPROGRESS, because the event arrives later through the ring. A
// request that is not on the active list gives -EINVAL.
long io_cancel_call(u32 ctx_id, void *iocb, void *)
{
	auto *user = static_cast<aio_request_record *>(iocb);
	u32 key;
	if (_copy_from_user(&key, &user->key, sizeof(key)))
		return -EFAULT;
	if (key)
		return -EINVAL;
	kioctx *ctx = aio_lookup_ioctx(ctx_id);
	if (!ctx)
		return -EINVAL;
	long ret = -EINVAL;
	unsigned long fl;
	spin_lock_irqsave(&ctx->ctx_lock, fl);
	aio_kiocb *req;
	list_for_each_entry(req, &ctx->active_reqs, active_link)
	{
		if (req->ev.obj == u64(uintptr_t(user))) {
			ret = req->cancel(req);
			list_del_init(&req->active_link);
			break;
		}
	}
	spin_unlock_irqrestore(&ctx->ctx_lock, fl);
	aio_ioctx_put(ctx);
	return ret == 0 ? -EINPROGRESS : ret;
}

} // extern "C"
