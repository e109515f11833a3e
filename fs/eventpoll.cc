/*
 * Event polling, the instance side: creation, the wake-up callback that
 * queues a ready item, the scans that take the ready list aside while
 * events are delivered (late arrivals go on the overflow chain), the polls
 * of items and of whole instances, delivery with its one-shot and level
 * rules, the wait calls, busy-poll parameters and the descriptor text.
 */
#include "eventpoll_internal.h"

#include <norva/anon_inodes.h>
#include <norva/bug.h>
#include <norva/byteorder.h>
#include <norva/capability.h>
#include <norva/cred.h>
#include <norva/err.h>
#include <norva/errno.h>
#include <norva/fdtable.h>
#include <norva/file.h>
#include <norva/fs.h>
#include <norva/hrtimer.h>
#include <norva/ioctl.h>
#include <norva/kernel.h>
#include <norva/pm_wakeup.h>
#include <norva/sched.h>
#include <norva/seq_file.h>
#include <norva/signal.h>
#include <norva/signal_calls.h>
#include <norva/slab.h>
#include <norva/time_calls.h>
#include <norva/timekeeping.h>
#include <norva/uid_cache.h>
#include <norva/user_copy.h>

#include <asm/thread_info.h>

namespace
{

/* The largest maximum count: the array's byte size must fit a signed 32-bit count. */
constexpr int EP_MAX_EVENTS = 0x7FFFFFF;
constexpr u32 POLL_FREE_KEY = 0x4000;
constexpr u32 POLL_MARKER_KEY = 0x08000000;
constexpr u32 NO_POLL_MASK = 0x145; /* readable, writable and their normal-data bits */
/* Queue ids of 1 or less name no network queue. */
constexpr u32 MIN_QUEUE_ID = 2;

extern const file_ops eventpoll_fops;

void ep_free_rcu(rcu_callback *head)
{
	kfree(record_of(head, eventpoll, rcu));
}

/* The item's wake-up source; read under RCU since modify may take it away. */
wakeup_tracker *epi_source(eventpoll_epi *epi)
{
	return __atomic_load_n(&epi->ws, __ATOMIC_ACQUIRE);
}

void epi_stay_awake(eventpoll_epi *epi)
{
	rcu_read_lock();
	wakeup_source_stay_awake(epi_source(epi));
	rcu_read_unlock();
}

void epi_relax(eventpoll_epi *epi)
{
	rcu_read_lock();
	wakeup_source_relax(epi_source(epi));
	rcu_read_unlock();
}

/* Wakes one waiter of the wait calls. */
void ep_wake_one(eventpoll *ep)
{
	__wake_up(&ep->wq, TASK_NORMAL, 1, nullptr);
}

/*
 * Busy polling serves network queues; no socket exists in this system, so
 * no item records a queue id and the busy loop never runs.
 */
bool ep_busy_poll_enabled(const eventpoll *ep)
{
	return load_once(ep->busy_poll_usecs) || load_once(ep->prefer_busy_poll) ||
	       load_once(busy_poll);
}

bool ep_busy_loop(eventpoll *ep)
{
	u32 id = load_once(ep->napi_id);
	if (id < MIN_QUEUE_ID || !ep_busy_poll_enabled(ep))
		return false;
	/* Without a network core there is no queue to poll: forget the id. */
	store_once(ep->napi_id, 0u);
	return ep_events_available(ep);
}

/* Fills the caller's events record slot: the events word and the data, padding untouched. */
bool put_event(epoll_event_record *slot, u32 events, u64 data)
{
	return !_copy_to_user(&slot->events, &events, sizeof(events)) &&
	       !_copy_to_user(&slot->data, &data, sizeof(data));
}

int ep_send_events(eventpoll *ep, epoll_event_record *events,
		   int maxevents) NO_THREAD_SAFETY_ANALYSIS
{
	task_struct *me = get_current();
	if (signal_fatal_pending(me)) {
		unsigned long fl;
		spin_lock_irqsave(&ep->lock, fl);
		if (!list_empty(&ep->ready) && waitqueue_active(&ep->wq))
			ep_wake_one(ep);
		spin_unlock_irqrestore(&ep->lock, fl);
		return -EINTR;
	}
	LIST_HEAD(txlist);
	mutex_lock(&ep->mtx);
	ep_start_scan(ep, &txlist);
	int res = 0;
	eventpoll_epi *epi, *tmp;
	list_for_each_entry_safe(epi, tmp, &txlist, ready_link)
	{
		if (res >= maxevents)
			break;
		rcu_read_lock();
		if (wakeup_tracker *ws = epi_source(epi)) {
			if (ws->active)
				wakeup_source_stay_awake(ep->ws);
			wakeup_source_relax(ws);
		}
		rcu_read_unlock();
		list_del_init(&epi->ready_link);
		poll_registration pt = {nullptr, 0};
		u32 revents = ep_item_poll(epi, &pt, 1);
		if (!revents)
			continue;
		if (!put_event(&events[res], revents, epi->event.data)) {
			list_add(&epi->ready_link, &txlist);
			epi_stay_awake(epi);
			if (!res)
				res = -EFAULT;
			break;
		}
		res++;
		if (epi->event.events & EPOLL_ONESHOT) {
			epi->event.events &= EPOLL_PRIVATE_BITS;
		} else if (!(epi->event.events & EPOLL_EDGE)) {
			/* Level-triggered: reported again while the condition holds. */
			unsigned long fl;
			spin_lock_irqsave(&ep->lock, fl);
			list_add_tail(&epi->ready_link, &ep->ready);
			spin_unlock_irqrestore(&ep->lock, fl);
			epi_stay_awake(epi);
		}
	}
	ep_done_scan(ep, &txlist);
	mutex_unlock(&ep->mtx);
	/* Suspending a queue's interrupts needs a queue id, which nothing records here. */
	return res;
}

/* Queues w exclusively at the head of the wait calls' queue, behind priority waiters. */
void ep_queue_waiter(eventpoll *ep, wait_entry *w)
{
	spin_guard_irqsave g(&ep->wq.lock);
	w->wait_flags |= WAIT_EXCLUSIVE;
	list_head *head = &ep->wq.waiters;
	list_head *pos;
	list_for_each(pos, &ep->wq.waiters)
	{
		if (!(list_entry(pos, wait_entry, link)->wait_flags & WAIT_PRIORITY))
			break;
		head = pos;
	}
	list_add(&w->link, head);
}

/* The wait loop: end is an absolute monotonic time, null to wait for ever. */
int ep_poll(eventpoll *ep, epoll_event_record *events, int maxevents, const ktime_t *end)
{
	bool timed_out = false;
	u64 slack = 0;
	ktime_t expires = 0;
	if (end && *end == 0) {
		timed_out = true;
	} else if (end) {
		expires = *end;
		slack = poll_slack_estimate(expires);
	}
	task_struct *me = get_current();
	bool eavail = ep_events_available(ep);
	for (;;) {
		if (eavail) {
			int res = ep_send_events(ep, events, maxevents);
			if (res)
				return res;
		}
		if (timed_out)
			return 0;
		eavail = ep_busy_loop(ep);
		if (eavail)
			continue;
		if (signal_pending_check(me))
			return -EINTR;
		wait_entry w;
		init_wait_entry(&w, 0);
		{
			spin_guard_irqsave g(&ep->lock);
			store_once(me->run_state, u32(TASK_INTERRUPTIBLE));
			eavail = ep_events_available(ep);
			if (!eavail)
				ep_queue_waiter(ep, &w);
		}
		if (!eavail) {
			if (end && expires <= ktime_get()) {
				timed_out = true;
			} else {
				ktime_t at = expires;
				timed_out = !schedule_hrtimeout_range_mono(end ? &at : nullptr,
									   slack, HRTIMER_MODE_ABS);
			}
		}
		store_once(me->run_state, u32(TASK_RUNNING));
		eavail = true;
		spin_guard_irqsave g(&ep->wq.lock);
		if (!list_empty(&w.link)) {
			/* Still queued: no wake-up took it off; after a time-out, nothing came. */
			if (timed_out)
				eavail = false;
			list_del_init(&w.link);
		}
	}
}

/* Looks up the instance and checks the array; then waits. */
long do_epoll_wait(int epfd, epoll_event_record *events, int maxevents, const ktime_t *end)
{
	fd_ref r = fdget(u32(epfd));
	if (!r)
		return -EBADF;
	long res;
	file *f = fd_ref_file(r);
	if (maxevents <= 0 || maxevents > EP_MAX_EVENTS)
		res = -EINVAL;
	else if (!user_range_ok(events, unsigned(maxevents) * sizeof(epoll_event_record)))
		res = -EFAULT;
	else if (!is_file_epoll(f))
		res = -EINVAL;
	else
		res = ep_poll(static_cast<eventpoll *>(f->private_data), events, maxevents, end);
	fd_ref_release(r);
	return res;
}

/* The end time of a millisecond timeout: negative waits for ever (no end), 0 polls once. */
const ktime_t *ms_to_end(int timeout, ktime_t *end)
{
	if (timeout < 0)
		return nullptr;
	if (timeout == 0) {
		*end = 0;
		return end;
	}
	*end = ktime_add_safe(ktime_get(), s64(timeout) * NSEC_PER_MSEC);
	return end;
}

/* Interrupted: the signal is delivered under the temporary mask, restored on the way out. */
long restore_sigmask(long res, bool installed)
{
	if (!installed)
		return res;
	task_struct *me = get_current();
	if (res == -EINTR)
		task_thread_info(me)->local_flags |= TLF_RESTORE_SIGMASK;
	else
		signal_set_blocked(&me->saved_sigmask);
	return res;
}

u32 ep_eventpoll_poll(file *f, poll_registration *reg)
{
	return ep_instance_poll(static_cast<eventpoll *>(f->private_data), reg, 0);
}

int ep_eventpoll_release(inode *, file *f)
{
	ep_release_instance(static_cast<eventpoll *>(f->private_data));
	return 0;
}

long ep_eventpoll_ioctl(file *f, unsigned cmd, unsigned long arg)
{
	auto *ep = static_cast<eventpoll *>(f->private_data);
	void *uarg = reinterpret_cast<void *>(arg);
	epoll_busy_poll_params p;
	switch (cmd) {
	case EPOLL_IOC_SET_BUSY_POLL:
		if (_copy_from_user(&p, uarg, sizeof(p)))
			return -EFAULT;
		if (p.padding || p.usecs > 0x7fffffffu || p.prefer > 1)
			return -EINVAL;
		if (p.budget > 64 && !capable(CAP_NET_ADMIN))
			return -EPERM;
		store_once(ep->busy_poll_usecs, p.usecs);
		store_once(ep->busy_poll_budget, p.budget);
		store_once(ep->prefer_busy_poll, u8(p.prefer ? 1 : 0));
		return 0;
	case EPOLL_IOC_GET_BUSY_POLL:
		p.usecs = load_once(ep->busy_poll_usecs);
		p.budget = load_once(ep->busy_poll_budget);
		p.prefer = load_once(ep->prefer_busy_poll);
		p.padding = 0;
		return _copy_to_user(uarg, &p, sizeof(p)) ? -EFAULT : 0;
	default:
		return -EINVAL;
	}
}

void ep_show_fdinfo(seq_file *m, file *f)
{
	auto *ep = static_cast<eventpoll *>(f->private_data);
	mutex_lock(&ep->mtx);
	for (rbtree_node *n = rb_first_cached(&ep->tree); n; n = rb_next(n)) {
		eventpoll_epi *epi = epi_of_node(n);
		inode *i = epi->key.f->f_inode;
		seq_printf(m, "tfd: %8d events: %8x data: %16llx  pos:%lli ino:%llx sdev:%x\n",
			   epi->key.fd, epi->event.events,
			   static_cast<unsigned long long>(epi->event.data),
			   static_cast<long long>(epi->key.f->pos),
			   static_cast<unsigned long long>(i ? i->ino : 0), i ? i->sb->dev : 0u);
		if (seq_has_overflowed(m))
			break;
	}
	mutex_unlock(&ep->mtx);
}

const file_ops eventpoll_fops = {
    .seek = noop_llseek,
    .poll = ep_eventpoll_poll,
    .ioctl = reinterpret_cast<file_op_slot>(ep_eventpoll_ioctl),
    .release = ep_eventpoll_release,
    .show_descriptor_info = ep_show_fdinfo,
};

long do_epoll_create(u32 flags)
{
	if (flags & ~OPEN_CLOEXEC)
		return -EINVAL;
	auto *ep = static_cast<eventpoll *>(kzalloc(sizeof(eventpoll), GFP_KERNEL));
	if (!ep)
		return -ENOMEM;
	mutex_init_generic(&ep->mtx);
	init_waitqueue_head(&ep->wq);
	init_waitqueue_head(&ep->poll_wait);
	INIT_LIST_HEAD(&ep->ready);
	ep->tree = RB_ROOT_CACHED;
	ep->overflow = EP_UNACTIVE_PTR;
	ep->user = uid_entry_hold(current_cred()->user);
	ep->refcount = 1;
	u32 file_flags = OPEN_RDWR | (flags & OPEN_CLOEXEC);
	int fd = get_unused_fd_flags(file_flags & OPEN_CLOEXEC);
	if (fd < 0) {
		ep_put(ep);
		return fd;
	}
	file *f = anon_inode_file_create("[eventpoll]", &eventpoll_fops, ep, file_flags);
	if (is_error_ptr(f)) {
		put_unused_fd(u32(fd));
		ep_put(ep);
		return ptr_error(f);
	}
	ep->f = f;
	fd_install(u32(fd), f);
	return fd;
}

} // namespace

extern "C" {

bool is_file_epoll(const file *f)
{
	return f->ops == &eventpoll_fops;
}

/* Whether this wake-up of an exclusive item counts as waking an exclusive waiter. */
bool ep_wake_counts_exclusive(u32 events, u32 key)
{
	if (!(events & EPOLL_EXCLUSIVE) || (key & POLL_FREE_KEY))
		return false;
	switch (key & (POLL_EVENT_IN | POLL_EVENT_OUT)) {
	case POLL_EVENT_IN:
		return events & POLL_EVENT_IN;
	case POLL_EVENT_OUT:
		return events & POLL_EVENT_OUT;
	case 0:
		return true;
	default:
		return false;
	}
}

int ep_poll_callback(wait_entry *w, unsigned, int sync, void *key)
{
	eventpoll_pwq *pwq = record_of(w, eventpoll_pwq, wait);
	eventpoll_epi *epi = pwq->epi;
	eventpoll *ep = epi->ep;
	u32 bits = u32(reinterpret_cast<uintptr_t>(key));
	bool ewake = false, pwake = false;
	{
		spin_guard_irqsave g(&ep->lock);
		/* No socket exists, so no busy-poll queue id is recorded here. */
		if (!epi_disarmed(epi) && !(bits && !(bits & epi->event.events))) {
			if (ep->overflow != EP_UNACTIVE_PTR) {
				/* A scan runs: the item waits on the overflow chain. */
				if (epi->overflow_next == EP_UNACTIVE_PTR) {
					epi->overflow_next = ep->overflow;
					ep->overflow = epi;
					epi_stay_awake(epi);
				}
			} else if (!epi_on_ready(epi)) {
				list_add_tail(&epi->ready_link, &ep->ready);
				epi_stay_awake(epi);
			}
			if (waitqueue_active(&ep->wq)) {
				ewake = ep_wake_counts_exclusive(epi->event.events, bits);
				if (sync)
					__wake_up_sync_key(&ep->wq, TASK_NORMAL, nullptr);
				else
					ep_wake_one(ep);
			}
			pwake = waitqueue_active(&ep->poll_wait);
		}
	}
	if (pwake)
		ep_poll_safewake(ep, bits & POLL_MARKER_KEY);
	if (!(epi->event.events & EPOLL_EXCLUSIVE))
		ewake = true;
	if (bits & POLL_FREE_KEY) {
		/* The queue goes away: detach now so that removal never touches it. */
		list_del_init(&w->link);
		__atomic_store_n(&pwq->head, nullptr, __ATOMIC_RELEASE);
	}
	return ewake ? 1 : 0;
}

void ep_poll_safewake(eventpoll *ep, u32 key_bits)
{
	__wake_up(&ep->poll_wait, TASK_NORMAL, 1, poll_key(POLL_EVENT_IN | key_bits));
}

void ep_start_scan(eventpoll *ep, list_head *txlist)
{
	spin_guard_irqsave g(&ep->lock);
	ep->scan_seq++;
	list_splice_init(&ep->ready, txlist);
	store_once(ep->overflow, static_cast<eventpoll_epi *>(nullptr));
	ep->scan_seq++;
}

void ep_done_scan(eventpoll *ep, list_head *txlist)
{
	spin_guard_irqsave g(&ep->lock);
	/* Newest first on the chain; inserting each at the head restores arrival order. */
	for (eventpoll_epi *epi = ep->overflow; epi;) {
		eventpoll_epi *next = epi->overflow_next;
		epi->overflow_next = EP_UNACTIVE_PTR;
		if (!epi_on_ready(epi)) {
			list_add(&epi->ready_link, &ep->ready);
			epi_stay_awake(epi);
		}
		epi = next;
	}
	ep->scan_seq++;
	store_once(ep->overflow, EP_UNACTIVE_PTR);
	list_splice_init(txlist, &ep->ready);
	ep->scan_seq++;
	wakeup_source_relax(ep->ws);
	if (!list_empty(&ep->ready) && waitqueue_active(&ep->wq))
		ep_wake_one(ep);
}

bool ep_events_available(eventpoll *ep)
{
	u32 seq;
	do {
		seq = __atomic_load_n(&ep->scan_seq, __ATOMIC_ACQUIRE);
	} while (seq & 1);
	const list_head *r = &ep->ready;
	if (load_once(r->next) != r || load_once(r->prev) != r ||
	    load_once(ep->overflow) != EP_UNACTIVE_PTR)
		return true;
	return __atomic_load_n(&ep->scan_seq, __ATOMIC_ACQUIRE) != seq;
}

u32 ep_item_poll(eventpoll_epi *epi, poll_registration *reg, int depth)
{
	file *f = epi->key.f;
	reg->key = epi->event.events;
	if (!file_ref_get(f))
		return 0; /* being released: its release removes the item */
	u32 res;
	if (is_file_epoll(f))
		res = ep_instance_poll(static_cast<eventpoll *>(f->private_data), reg, depth);
	else if (f->ops && f->ops->poll)
		res = f->ops->poll(f, reg);
	else
		res = NO_POLL_MASK;
	fput(f);
	return res & epi->event.events;
}

u32 ep_instance_poll(eventpoll *ep, poll_registration *reg, int depth)
{
	poll_wait(ep->f, &ep->poll_wait, reg);
	LIST_HEAD(txlist);
	mutex_lock(&ep->mtx);
	ep_start_scan(ep, &txlist);
	u32 res = 0;
	eventpoll_epi *epi, *tmp;
	list_for_each_entry_safe(epi, tmp, &txlist, ready_link)
	{
		poll_registration pt = {nullptr, 0};
		if (ep_item_poll(epi, &pt, depth + 1)) {
			res = POLL_READABLE;
			break;
		}
		/* Nothing there any more: off the ready list until it is woken again. */
		epi_relax(epi);
		list_del_init(&epi->ready_link);
	}
	ep_done_scan(ep, &txlist);
	mutex_unlock(&ep->mtx);
	return res;
}

void ep_get(eventpoll *ep)
{
	__atomic_add_fetch(&ep->refcount, 1, __ATOMIC_RELAXED);
}

void ep_put(eventpoll *ep)
{
	s32 left = __atomic_sub_fetch(&ep->refcount, 1, __ATOMIC_ACQ_REL);
	WARN_ON_ONCE(left < 0);
	if (left)
		return;
	WARN_ON_ONCE(!RB_EMPTY_ROOT(&ep->tree.root));
	uid_entry_put(ep->user);
	wakeup_source_remove_and_destroy(ep->ws);
	call_rcu(&ep->rcu, ep_free_rcu);
}

long epoll_create1_call(u32 flags)
{
	return do_epoll_create(flags);
}

long epoll_create_call(int size)
{
	if (size <= 0)
		return -EINVAL;
	return do_epoll_create(0);
}

long epoll_wait_call(int epfd, epoll_event_record *events, int maxevents, int timeout)
{
	ktime_t end;
	return do_epoll_wait(epfd, events, maxevents, ms_to_end(timeout, &end));
}

long epoll_pwait_call(int epfd, epoll_event_record *events, int maxevents, int timeout,
		      const void *sigmask, u32 sigsetsize)
{
	bool installed;
	TRY(install_sigmask(sigmask, sigsetsize, &installed));
	ktime_t end;
	long res = do_epoll_wait(epfd, events, maxevents, ms_to_end(timeout, &end));
	return restore_sigmask(res, installed);
}

long epoll_pwait2_call(int epfd, epoll_event_record *events, int maxevents, const void *timeout,
		       const void *sigmask, u32 sigsetsize)
{
	ktime_t end = 0;
	const ktime_t *endp = nullptr;
	if (timeout) {
		/* Only the low word of the nanoseconds counts (padding from a 32-bit caller). */
		timespec64 t;
		if (timespec64_get_user(&t, timeout))
			return -EFAULT;
		TRY(poll_timeout_from_relative(&end, t.tv_sec, t.tv_nsec));
		endp = &end;
	}
	bool installed;
	TRY(install_sigmask(sigmask, sigsetsize, &installed));
	long res = do_epoll_wait(epfd, events, maxevents, endp);
	return restore_sigmask(res, installed);
}

} // extern "C"
