/*
 * Event polling, the interest side: the control call that adds, modifies
 * and deletes watches; the per-file heads that link a watched file to its
 * items; the loop, depth and wake-up path checks that keep nested
 * instances acyclic and shallow; the per-user watch limit; and removal
 * when a watch is deleted, its instance goes or its file goes.
 */
#include "eventpoll_internal.h"

#include <norva/bug.h>
#include <norva/capability.h>
#include <norva/cred.h>
#include <norva/dcache.h>
#include <norva/errno.h>
#include <norva/fdtable.h>
#include <norva/file.h>
#include <norva/fs.h>
#include <norva/init.h>
#include <norva/kernel.h>
#include <norva/pm_wakeup.h>
#include <norva/slab.h>
#include <norva/string.h>
#include <norva/sysctl.h>
#include <norva/uid_cache.h>
#include <norva/user_copy.h>
#include <norva/vmstat.h>

namespace
{

// Control calls enter through do_epoll_ctl, which holds the instance's mutex while it finds an
// item by file and descriptor and inserts, modifies or removes it. An item is linked from several
// places at once: the instance's tree, the watched file's list, the wait queues it hooked and at
// times the ready list, which the instance's spinlock guards. An add that can lengthen a chain of
// instances takes ep_nested_mutex before the instance's mutex; its loop check gathers the plain
// files that the path check then walks. Teardown starts from the instance or from the watched
// file, and whether a file reference can still be taken decides which side finishes an item.
constexpr int CAP_BLOCK_SUSPEND = 36;
/* Bits an exclusive add may not carry: all but readable, writable, error, hang-up and the
 * exclusive, wake-up and edge flags. */
constexpr u32 EXCLUSIVE_FORBIDDEN = 0x4FFFFFE2;
// Merged into the mask on add and modify, so errors and hang-ups are reported even when the caller
// did not ask for them.
constexpr u32 ALWAYS_WATCHED = POLL_EVENT_ERR | POLL_EVENT_HUP;
/* The most wake-up paths a file may have ending at each depth (index 0 is not counted). */
constexpr int PATH_LIMITS[EP_MAX_NESTS + 1] = {0, 500, 100, 50, 10};

kmem_cache *epi_cache;
kmem_cache *pwq_cache;
kmem_cache *head_cache;

/* Serialises every full check. */
DEFINE_MUTEX(ep_nested_mutex);

/* The head of the items watching f (null when none). */
hash_list_head *file_links(file *f)
{
	// The acquire pairs with the release that publishes the pointer in ep_attach_to_file, so
	// whoever sees a head sees it initialised.
	return static_cast<hash_list_head *>(__atomic_load_n(&f->epoll_links, __ATOMIC_ACQUIRE));
}

ep_head *head_of(hash_list_head *links)
{
	// Valid only for the links of a plain file. An epoll file's links point at its instance's own
	// refs list, which has no ep_head around it.
	return record_of(links, ep_head, items);
}

void epi_free_rcu(rcu_callback *head)
{
	kmem_cache_free(epi_cache, record_of(head, eventpoll_epi, rcu));
}

void head_free_rcu(rcu_callback *head)
{
	kmem_cache_free(head_cache, record_of(head, ep_head, rcu));
}

void watch_count_add(eventpoll *ep, s64 n)
{
	unsigned long fl = arch_local_irq_save();
	ep->user->epoll_watches += n;
	arch_local_irq_restore(fl);
}

/* Puts a watched file's head on the loop-check list once, holding a reference on its file. */
void ep_list_add_check(ep_check_context *ctx, file *f)
{
	hash_list_head *links = file_links(f);
	if (!links)
		return;
	ep_head *h = head_of(links);
	// Non-null means already listed. The list ends in EP_CHECK_END rather than null, so this holds
	// for the last head too.
	if (h->check_next)
		return;
	// Fails once the file's count has reached zero; its release is then removing the items, so it
	// needs no check. ep_check_list_clear drops the reference.
	if (!file_ref_get(f))
		return;
	h->f = f;
	h->check_next = ctx->files;
	ctx->files = h;
}

/* Unhooks every poll hook of the item from the queues it sits on. */
void ep_unregister_pollwait(eventpoll_epi *epi)
{
	eventpoll_pwq *pwq = epi->hooks;
	// Emptying the chain first makes a second call harmless: ep_release_instance unhooks every
	// item, then ep_remove_item calls this again for each.
	epi->hooks = nullptr;
	while (pwq) {
		eventpoll_pwq *next = pwq->next;
		rcu_read_lock();
		// Null means ep_poll_callback already took the hook off a queue that is going away, so
		// that queue must not be touched.
		waitqueue_head *whead = __atomic_load_n(&pwq->head, __ATOMIC_ACQUIRE);
		if (whead)
			remove_wait_queue(whead, &pwq->wait);
		rcu_read_unlock();
		// Freed without a grace period: either the hook has just left its queue, or the callback
		// cleared head, which is its last access to the hook.
		kmem_cache_free(pwq_cache, pwq);
		pwq = next;
	}
}

void epi_source_destroy(eventpoll_epi *epi)
{
	wakeup_tracker *ws = epi->ws;
	if (!ws)
		return;
	// The order matters: clear the pointer, wait until readers that loaded the old one leave their
	// RCU sections, then destroy. The wait sleeps, so no spinlock may be held here.
	__atomic_store_n(&epi->ws, static_cast<wakeup_tracker *>(nullptr), __ATOMIC_RELEASE);
	synchronize_rcu();
	wakeup_source_remove_and_destroy(ws);
}

int epi_source_create(eventpoll_epi *epi)
{
	eventpoll *ep = epi->ep;
	// The instance's own source is made with its first wake-up item and stays until ep_put
	// destroys it; ep_send_events holds it active while it delivers.
	if (!ep->ws) {
		ep->ws = wakeup_source_create_and_add(nullptr, "eventpoll");
		if (!ep->ws)
			return -ENOMEM;
	}
	dentry_name_snapshot n;
	// A rename may change the name at any moment, so a snapshot is copied. Names longer than
	// DNAME_INLINE_LEN are cut to that length, and the extra byte of the buffer takes the
	// terminator.
	take_dentry_name_snapshot(&n, epi->key.f->f_path.dentry);
	char name[DNAME_INLINE_LEN + 1];
	u32 len = n.name.len < DNAME_INLINE_LEN ? n.name.len : DNAME_INLINE_LEN;
	memcpy(name, n.name.name, len);
	name[len] = '\0';
	release_dentry_name_snapshot(&n);
	wakeup_tracker *ws = wakeup_source_create_and_add(nullptr, name);
	if (!ws)
		return -ENOMEM;
	__atomic_store_n(&epi->ws, ws, __ATOMIC_RELEASE);
	return 0;
}

/* Detaches the item from its file's list; the last one clears the file's pointer. */
void ep_detach_from_file(eventpoll_epi *epi, file *f)
{
	hash_list_head *links = file_links(f);
	hash_list_del_init(&epi->file_link);
	if (!links || !hash_list_empty(links))
		return;
	__atomic_store_n(&f->epoll_links, static_cast<void *>(nullptr), __ATOMIC_RELEASE);
	// An instance's list head is part of the instance, so there is nothing to free.
	if (is_file_epoll(f))
		return;
	ep_head *h = head_of(links);
	// A head still on the check list is left to ep_check_list_clear, which frees it when it finds
	// it empty.
	if (!h->check_next) {
		/* Lock-free readers may still hold the head: free it after a grace period. */
		call_rcu(&h->rcu, head_free_rcu);
	}
}

/* Erases the item and frees it; the caller holds the instance's mutex. */
void ep_erase_item(eventpoll *ep, eventpoll_epi *epi) NO_THREAD_SAFETY_ANALYSIS
{
	// Both callers have unhooked the item first, so no wake-up can put it back on the ready list
	// after it is taken off below.
	rb_erase_cached(&epi->tree_node, &ep->tree);
	{
		spin_guard_irqsave g(&ep->lock);
		if (epi_on_ready(epi))
			list_del_init(&epi->ready_link);
	}
	epi_source_destroy(epi);
	// ep_upward_depth walks items under RCU without the mutex, so the memory has to outlive a
	// grace period.
	call_rcu(&epi->rcu, epi_free_rcu);
	watch_count_add(ep, -1);
}

/* Removal of one item (delete, failed insertion, instance release): false when its file's
 * release will finish it. */
bool ep_remove_item(eventpoll *ep, eventpoll_epi *epi) NO_THREAD_SAFETY_ANALYSIS
{
	ep_unregister_pollwait(epi);
	file *f = epi->key.f;
	// No reference means the file is being released. The item then stays in the tree and keeps its
	// reference on the instance until epoll_release_file removes both.
	if (!file_ref_get(f))
		return false;
	bool epoll_target = is_file_epoll(f);
	eventpoll *tep = epoll_target ? static_cast<eventpoll *>(f->private_data) : nullptr;
	// The target's mutex guards its refs list and nests inside the mutex of the watching instance.
	// The loop check keeps the graph acyclic, so this order cannot form a circle.
	if (tep)
		mutex_lock(&tep->mtx);
	ep_detach_from_file(epi, f);
	if (tep)
		mutex_unlock(&tep->mtx);
	ep_erase_item(ep, epi);
	// Not ep_put: the caller still holds the instance's mutex, and the instance file's own
	// reference keeps the count above zero.
	s32 left = __atomic_sub_fetch(&ep->refcount, 1, __ATOMIC_ACQ_REL);
	WARN_ON_ONCE(left <= 0);
	fput(f);
	return true;
}

// Wraps the registration handed to the target's poll, which passes back only reg; the callback
// recovers the item from it and leaves its result in failed, since poll itself returns just an
// event mask.
struct queue_registration {
	poll_registration reg;
	eventpoll_epi *epi;
	bool failed;
};

/* The queueing callback of insertion: one hook for every queue the target names. */
void ep_ptable_queue_proc(file *, waitqueue_head *whead, poll_registration *reg)
{
	auto *q = record_of(reg, queue_registration, reg);
	eventpoll_epi *epi = q->epi;
	if (q->failed)
		return;
	auto *pwq = static_cast<eventpoll_pwq *>(kmem_cache_alloc(pwq_cache, GFP_KERNEL));
	if (!pwq) {
		q->failed = true;
		return;
	}
	pwq->epi = epi;
	pwq->wait.wait_flags = 0;
	pwq->wait.waiter = nullptr;
	pwq->wait.wake_fn = ep_poll_callback;
	INIT_LIST_HEAD(&pwq->wait.link);
	// The hook must be complete before it is queued, because ep_poll_callback may run at once and
	// may itself clear head.
	pwq->head = whead;
	if (epi->event.events & EPOLL_EXCLUSIVE)
		add_wait_queue_exclusive(whead, &pwq->wait);
	else
		add_wait_queue(whead, &pwq->wait);
	pwq->next = epi->hooks;
	epi->hooks = pwq;
}

// Orders by file address, then by descriptor, and must agree with ep_find. File 0x1000 with
// descriptor 7 comes before 0x1000 with 9, and both before 0x2000 with 3; one file watched through
// two descriptors therefore gives two items.
bool epi_before(const rbtree_node *a, const rbtree_node *b)
{
	const eventpoll_epi *x = rb_entry(a, eventpoll_epi, tree_node);
	const eventpoll_epi *y = rb_entry(b, eventpoll_epi, tree_node);
	uintptr_t fx = reinterpret_cast<uintptr_t>(x->key.f),
		  fy = reinterpret_cast<uintptr_t>(y->key.f);
	return fx != fy ? fx < fy : x->key.fd < y->key.fd;
}

eventpoll_epi *ep_find(eventpoll *ep, file *f, int fd)
{
	uintptr_t fk = reinterpret_cast<uintptr_t>(f);
	for (rbtree_node *n = ep->tree.root.node; n;) {
		eventpoll_epi *epi = epi_of_node(n);
		uintptr_t fe = reinterpret_cast<uintptr_t>(epi->key.f);
		if (fk < fe || (fk == fe && fd < epi->key.fd))
			n = n->left;
		else if (fk > fe || fd > epi->key.fd)
			n = n->right;
		else
			return epi;
	}
	return nullptr;
}

/* Queues a ready item after add or modify and wakes who waits. */
void ep_queue_ready(eventpoll *ep, eventpoll_epi *epi)
{
	bool pwake = false;
	{
		spin_guard_irqsave g(&ep->lock);
		// An item already queued had its waiters woken when it was queued, so nothing is left to
		// do.
		if (!epi_on_ready(epi)) {
			list_add_tail(&epi->ready_link, &ep->ready);
			rcu_read_lock();
			wakeup_source_stay_awake(__atomic_load_n(&epi->ws, __ATOMIC_ACQUIRE));
			rcu_read_unlock();
			if (waitqueue_active(&ep->wq))
				__wake_up(&ep->wq, TASK_NORMAL, 1, nullptr);
			pwake = waitqueue_active(&ep->poll_wait);
		}
	}
	// Done after the lock is dropped, as this wake-up can run ep_poll_callback for an outer
	// instance, which takes that instance's lock.
	if (pwake)
		ep_poll_safewake(ep, 0);
}

/* Attaches the item to the file's list of watchers; -ENOMEM when no head can be made. */
int ep_attach_to_file(eventpoll_epi *epi, file *tf)
{
	if (is_file_epoll(tf)) {
		auto *tep = static_cast<eventpoll *>(tf->private_data);
		hash_list_add_head(&epi->file_link, &tep->refs);
		if (!file_links(tf))
			__atomic_store_n(&tf->epoll_links, static_cast<void *>(&tep->refs),
					 __ATOMIC_RELEASE);
		return 0;
	}
	hash_list_head *links = file_links(tf);
	if (!links) {
		auto *h = static_cast<ep_head *>(kmem_cache_zalloc(head_cache, GFP_KERNEL));
		if (!h)
			return -ENOMEM;
		void *expected = nullptr;
		// Two instances may add the same file at once. The loser frees its head, and the reload
		// below picks up the winner's.
		if (!__atomic_compare_exchange_n(&tf->epoll_links, &expected,
						 static_cast<void *>(&h->items), false,
						 __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE))
			kmem_cache_free(head_cache, h); /* another appeared meanwhile */
		links = file_links(tf);
	}
	hash_list_add_head(&epi->file_link, links);
	return 0;
}

int ep_insert(eventpoll *ep, const epoll_event_record *event, file *tf, int fd,
	      ep_check_context *ctx) NO_THREAD_SAFETY_ANALYSIS
{
	uid_entry *u = ep->user;
	// The limit covers all of the user's instances: with a limit of 100, the add that finds 99
	// counted passes and the one that finds 100 fails.
	if (s64(load_once(u->epoll_watches)) >= s64(load_once(epoll_max_user_watches)))
		return -ENOSPC;
	// Charged before anything can fail. Failures up to the attach give it back by hand; later ones
	// go through ep_remove_item, which gives it back in ep_erase_item.
	watch_count_add(ep, 1);
	auto *epi = static_cast<eventpoll_epi *>(kmem_cache_zalloc(epi_cache, GFP_KERNEL));
	if (!epi) {
		watch_count_add(ep, -1);
		return -ENOMEM;
	}
	INIT_LIST_HEAD(&epi->ready_link);
	// This value means off the overflow chain. The null left by the zeroed allocation would read
	// as the end of a chain, and the callback would never queue the item there.
	epi->overflow_next = EP_UNACTIVE_PTR;
	epi->ep = ep;
	epi->key = {tf, fd};
	epi->event = *event;
	bool epoll_target = is_file_epoll(tf);
	eventpoll *tep = epoll_target ? static_cast<eventpoll *>(tf->private_data) : nullptr;
	if (tep)
		mutex_lock(&tep->mtx);
	if (ep_attach_to_file(epi, tf) < 0) {
		if (tep)
			mutex_unlock(&tep->mtx);
		kmem_cache_free(epi_cache, epi);
		watch_count_add(ep, -1);
		return -ENOMEM;
	}
	// For an instance as target, the loop check has already collected the plain files below it.
	if (ctx && !epoll_target)
		ep_list_add_check(ctx, tf);
	rb_add_cached(&epi->tree_node, &ep->tree, epi_before);
	if (tep)
		mutex_unlock(&tep->mtx);
	// The item's own reference on its instance, dropped when the item is removed.
	ep_get(ep);
	// Runs once the item is linked, so that the walk counts the paths the new link creates; a
	// failure takes the item out again.
	if (ctx && ep_reverse_path_check(ctx) < 0) {
		(void)ep_remove_item(ep, epi);
		return -EINVAL;
	}
	if (epi->event.events & EPOLL_WAKEUP) {
		int err = epi_source_create(epi);
		if (err < 0) {
			(void)ep_remove_item(ep, epi);
			return err;
		}
	}
	// This one poll both hooks the target's queues and reads its present state. A target that is
	// ready already may send no further wake-up, so the item is queued by hand below.
	queue_registration q = {{ep_ptable_queue_proc, 0}, epi, false};
	u32 revents = ep_item_poll(epi, &q.reg, 1);
	if (q.failed) {
		(void)ep_remove_item(ep, epi);
		return -ENOMEM;
	}
	/* No socket exists, so no busy-poll queue id is recorded here. */
	if (revents)
		ep_queue_ready(ep, epi);
	return 0;
}

int ep_modify(eventpoll *ep, eventpoll_epi *epi, const epoll_event_record *event)
{
	// Made before the mask changes, so a failure leaves the item as it was.
	if ((event->events & EPOLL_WAKEUP) && !epi->ws) {
		int err = epi_source_create(epi);
		if (err < 0)
			return err;
	}
	epi->event.events = event->events;
	epi->event.data = event->data;
	if (!(event->events & EPOLL_WAKEUP))
		epi_source_destroy(epi);
	// No queueing callback: the hooks from insertion are still in place. The poll catches a
	// condition that already holds under the new mask, which also re-arms a one-shot item.
	poll_registration pt = {nullptr, 0};
	if (ep_item_poll(epi, &pt, 1))
		ep_queue_ready(ep, epi);
	return 0;
}

/* Downward from ep: the deepest chain of instances below it (5: too deep, or a loop). */
int ep_loop_check_proc(ep_check_context *ctx, eventpoll *ep, int depth)
{
	// Visited in this check already, so the stored depth is reused and instances reached by
	// several routes are walked once.
	if (ep->gen == ep_loop_gen)
		return ep->depth;
	int result = 0;
	mutex_lock(&ep->mtx);
	ep->gen = ep_loop_gen;
	for (rbtree_node *n = rb_first_cached(&ep->tree); n; n = rb_next(n)) {
		eventpoll_epi *epi = epi_of_node(n);
		if (is_file_epoll(epi->key.f)) {
			auto *next = static_cast<eventpoll *>(epi->key.f->private_data);
			// Reaching the instance that is being added to means the new link would close a loop.
			if (next == ctx->inserting || depth > EP_MAX_NESTS) {
				result = EP_MAX_NESTS + 1;
			} else {
				// An instance watching only plain files yields 0, one watching that instance
				// yields 1, and so on.
				int d = ep_loop_check_proc(ctx, next, depth + 1) + 1;
				if (d > result)
					result = d;
			}
			if (result > EP_MAX_NESTS)
				break;
		} else {
			ep_list_add_check(ctx, epi->key.f);
		}
	}
	ep->depth = s8(result);
	mutex_unlock(&ep->mtx);
	return result;
}

/* Upward from ep: the deepest chain of instances that watch it. */
int ep_upward_depth(eventpoll *ep)
{
	if (ep->gen == ep_loop_gen)
		return ep->depth;
	ep->gen = ep_loop_gen;
	int result = 0;
	eventpoll_epi *epi;
	// Each entry is an item watching ep, and its instance is one level up. No mutex is taken; the
	// caller's RCU read section keeps the items in memory.
	hash_list_for_each_entry(epi, &ep->refs, file_link)
	{
		int d = ep_upward_depth(epi->ep) + 1;
		if (d > result)
			result = d;
	}
	ep->depth = s8(result);
	return result;
}

/* Counts the wake-up paths that end above the watched file links; -EINVAL past a limit. */
int reverse_path_walk(ep_check_context *ctx, hash_list_head *links, int depth)
{
	if (depth > EP_MAX_NESTS)
		return -EINVAL;
	eventpoll_epi *epi;
	hash_list_for_each_entry(epi, links, file_link)
	{
		// Null means nothing watches this instance, so the path ends here. A file watched by an
		// instance that one top instance watches adds one path at depth 1, where the 501st is
		// refused.
		hash_list_head *up = file_links(epi->ep->f);
		if (up) {
			TRY(reverse_path_walk(ctx, up, depth + 1));
		} else if (depth) {
			if (++ctx->path_count[depth] > PATH_LIMITS[depth])
				return -EINVAL;
		}
	}
	return 0;
}

unsigned long watches_min = 0;
unsigned long watches_max = 0x7fffffff;

const sysctl_table_entry epoll_table[1] = {
    {"max_user_watches", &epoll_max_user_watches, sizeof(unsigned long), 0644,
     proc_doulongvec_minmax, nullptr, &watches_min, &watches_max},
};

/* Conditional locking (the nested mutex, a target instance) is beyond the lock analysis. */
long do_epoll_ctl(int epfd, int op, int fd, epoll_event_record *ev) NO_THREAD_SAFETY_ANALYSIS
{
	fd_ref r = fdget(u32(epfd));
	if (!r)
		return -EBADF;
	fd_ref tr = fdget(u32(fd));
	if (!tr) {
		fd_ref_release(r);
		return -EBADF;
	}
	file *f = fd_ref_file(r), *tf = fd_ref_file(tr);
	long error = -EPERM;
	bool full_check = false;
	ep_check_context ctx = {nullptr, EP_CHECK_END, {}};
	eventpoll *ep;
	eventpoll_epi *epi;
	if (!tf->ops || !tf->ops->poll)
		goto out;
	// Without the capability the flag is dropped silently and the call goes on.
	if (op != EPOLL_CTL_DEL && (ev->events & EPOLL_WAKEUP) && !capable(CAP_BLOCK_SUSPEND))
		ev->events &= ~EPOLL_WAKEUP;
	error = -EINVAL;
	if (f == tf || !is_file_epoll(f))
		goto out;
	if (op != EPOLL_CTL_DEL && (ev->events & EPOLL_EXCLUSIVE)) {
		if (op == EPOLL_CTL_MOD)
			goto out;
		if (op == EPOLL_CTL_ADD &&
		    (is_file_epoll(tf) || (ev->events & EXCLUSIVE_FORBIDDEN)))
			goto out;
	}
	ep = static_cast<eventpoll *>(f->private_data);
	ctx.inserting = ep;
	mutex_lock(&ep->mtx);
	// The full check is needed when this instance is itself watched, when the running check has
	// visited it, or when the target is an instance. Any other add cannot extend a chain.
	if (op == EPOLL_CTL_ADD && (file_links(f) || ep->gen == ep_loop_gen || is_file_epoll(tf))) {
		full_check = true;
		// ep_nested_mutex comes before any instance's mutex, so this one is released and retaken.
		// The item is looked up only afterwards, since the tree may change in between.
		mutex_unlock(&ep->mtx);
		mutex_lock(&ep_nested_mutex);
		ep_loop_gen++;
		if (is_file_epoll(tf) &&
		    !ep_loop_check(&ctx, static_cast<eventpoll *>(tf->private_data))) {
			error = -ELOOP;
			// The instance's mutex is not held at this point, so the jump lands past its unlock.
			goto out_nested;
		}
		mutex_lock(&ep->mtx);
	}
	epi = ep_find(ep, tf, fd);
	switch (op) {
	case EPOLL_CTL_ADD:
		if (epi) {
			error = -EEXIST;
			break;
		}
		ev->events |= ALWAYS_WATCHED;
		error = ep_insert(ep, ev, tf, fd, full_check ? &ctx : nullptr);
		break;
	case EPOLL_CTL_DEL:
		if (!epi) {
			error = -ENOENT;
			break;
		}
		(void)ep_remove_item(ep, epi);
		// The descriptor reference in tr keeps the target file alive, so the removal could not be
		// left to its release.
		error = 0;
		break;
	case EPOLL_CTL_MOD:
		if (!epi) {
			error = -ENOENT;
			break;
		}
		// An item's hooks are queued as exclusive or shared at insertion and modify does not
		// requeue them, so exclusive items cannot be modified.
		if (epi->event.events & EPOLL_EXCLUSIVE) {
			error = -EINVAL;
			break;
		}
		ev->events |= ALWAYS_WATCHED;
		error = ep_modify(ep, epi, ev);
		break;
	default:
		error = -EINVAL;
		break;
	}
	mutex_unlock(&ep->mtx);
	if (full_check) {
	out_nested:
		ep_check_list_clear(&ctx);
		// Moves the generation past every instance just marked, so later plain adds do not mistake
		// them for part of a running check.
		ep_loop_gen++;
		mutex_unlock(&ep_nested_mutex);
	}
out:
	fd_ref_release(tr);
	fd_ref_release(r);
	return error;
}

} // namespace

extern "C" {

constinit unsigned long epoll_max_user_watches = 0;
constinit u64 ep_loop_gen = 0;

bool ep_loop_check(ep_check_context *ctx, eventpoll *to)
{
	int depth = ep_loop_check_proc(ctx, to, 0);
	if (depth > EP_MAX_NESTS)
		return false;
	rcu_read_lock();
	// Shares the generation and depth fields with the downward walk. The two sets cannot overlap,
	// because an instance in both would be a loop, which was refused above.
	int upward = ep_upward_depth(ctx->inserting);
	rcu_read_unlock();
	// The 1 is the new link. One level below the target and two above the inserting instance give
	// 4, which passes; three above give 5, which is refused.
	return depth + 1 + upward <= EP_MAX_NESTS;
}

void ep_check_list_clear(ep_check_context *ctx)
{
	rcu_read_lock();
	while (ctx->files != EP_CHECK_END) {
		ep_head *h = ctx->files;
		ctx->files = h->check_next;
		file *f = h->f;
		h->check_next = nullptr;
		h->f = nullptr;
		// Its last item left while the head was listed, so ep_detach_from_file did not free it.
		if (hash_list_empty(&h->items))
			call_rcu(&h->rcu, head_free_rcu);
		fput(f);
	}
	rcu_read_unlock();
}

int ep_reverse_path_check(ep_check_context *ctx)
{
	for (ep_head *h = ctx->files; h != EP_CHECK_END; h = h->check_next) {
		// The limits apply to each file separately.
		for (int &c : ctx->path_count)
			c = 0;
		hash_list_head *links = file_links(h->f);
		if (links)
			TRY(reverse_path_walk(ctx, links, 0));
	}
	return 0;
}

void ep_release_instance(eventpoll *ep)
{
	if (waitqueue_active(&ep->poll_wait))
		ep_poll_safewake(ep, 0);
	mutex_lock(&ep->mtx);
	// All hooks go first, so no watched file can wake this instance while items are being removed.
	for (rbtree_node *n = rb_first_cached(&ep->tree); n; n = rb_next(n))
		ep_unregister_pollwait(epi_of_node(n));
	for (rbtree_node *n = rb_first_cached(&ep->tree); n;) {
		// Taken before the removal, which erases the node from the tree.
		rbtree_node *next = rb_next(n);
		(void)ep_remove_item(ep, epi_of_node(n));
		n = next;
	}
	mutex_unlock(&ep->mtx);
	// Drops the file's reference, after the unlock because the mutex lies inside the instance this
	// may free.
	ep_put(ep);
}

void epoll_release_file(file *f)
{
	for (;;) {
		// Read afresh on each pass: detaching the last item clears the pointer and may free the
		// head.
		hash_list_head *links = file_links(f);
		if (!links || hash_list_empty(links))
			break;
		eventpoll_epi *epi = hash_list_entry(links->first, eventpoll_epi, file_link);
		// The item's reference keeps its instance valid here, even if the instance's own file has
		// been released; the ep_put below gives it up.
		eventpoll *ep = epi->ep;
		mutex_lock(&ep->mtx);
		ep_unregister_pollwait(epi);
		ep_detach_from_file(epi, f);
		ep_erase_item(ep, epi);
		mutex_unlock(&ep->mtx);
		ep_put(ep);
	}
}

void eventpoll_init(void)
{
	sysinfo_memory info;
	mm_fill_sysinfo(&info);
	unsigned long low = info.totalram - info.totalhigh;
	// A twenty-fifth of low memory, in pages, turned into bytes and divided by 104. With 262144
	// pages: 10485 pages, 42946560 bytes, 412947 watches.
	epoll_max_user_watches = (low / 25) * 4096 / 104;
	cache_create_args args = {};
	epi_cache = __kmem_cache_create_args("eventpoll_epi", sizeof(eventpoll_epi), &args,
					     SLABF_PANIC | SLABF_HWALIGN);
	pwq_cache =
	    __kmem_cache_create_args("eventpoll_pwq", sizeof(eventpoll_pwq), &args, SLABF_PANIC);
	head_cache = __kmem_cache_create_args("ep_head", sizeof(ep_head), &args, SLABF_PANIC);
}

long epoll_ctl_call(int epfd, int op, int fd, epoll_event_record *event)
{
	epoll_event_record ev = {};
	// Delete never reads the record, so its pointer is ignored and may be null. The flag changes
	// made later touch only this copy.
	if (op != EPOLL_CTL_DEL && _copy_from_user(&ev, event, sizeof(ev)))
		return -EFAULT;
	return do_epoll_ctl(epfd, op, fd, &ev);
}

} // extern "C"

namespace
{

int eventpoll_initcall(void)
{
	// The limit and the caches are set up before the table makes the limit visible.
	eventpoll_init();
	(void)sysctl_register_init_table("fs/epoll", epoll_table, "epoll_table", 1);
	return 0;
}
fs_initcall(eventpoll_initcall);

} // namespace
