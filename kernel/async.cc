/*
 * Asynchronous function calls on the unbound "async" work queue. Cookie
 * assignment and list insertion share one critical section, so each list
 * is in cookie order and its first entry is its lowest pending cookie.
 * With no memory or more than 32768 calls pending, a call runs at once.
 */
#include <norva/async.h>
#include <norva/bug.h>
#include <norva/interrupt.h>
#include <norva/panic.h>
#include <norva/preempt.h>
#include <norva/sched.h>
#include <norva/slab.h>
#include <norva/wait.h>
#include <norva/workqueue.h>

#include <asm/irqflags.h>
#include <asm/thread_info.h>

#include "workqueue_internal.h"

namespace
{

// Runs functions on worker threads and lets callers wait for them by cookie, a number that rises
// with each call. A start function allocates an async_call; queue_call numbers it, links it into
// its domain and queues its work. async_run_entry then runs the function on a worker, unlinks and
// frees the call, and wakes the sleepers. A waiter compares its cookie with the lowest one still
// listed. The lists and the cookie counter are shared, so they change only with local interrupts
// off.
constexpr unsigned MAX_PENDING = 32768;
constexpr async_cookie_t COOKIE_MAX = ~async_cookie_t(0);

struct async_call {
	list_head domain_list;
	list_head global_list;
	work_item work;
	async_cookie_t cookie;
	async_func func;
	void *data;
	async_call_domain *domain;
};

constinit async_cookie_t next_cookie = 1;
constinit list_head global_pending = LIST_HEAD_INIT(global_pending);
atomic_t pending_count;
// The 1 marks the domain as registered, so its calls also go on global_pending, where
// async_wait_all finds them; calls of an unregistered domain are on their own list only.
async_call_domain default_domain = {LIST_HEAD_INIT(default_domain.pending), 1};
waitqueue_head async_done = {{}, LIST_HEAD_INIT(async_done.waiters)};
constinit workqueue *async_wq;

void wake_waiters()
{
	wake_up_all(&async_done);
}

void async_run_entry(work_item *work)
{
	auto *call = record_of(work, async_call, work);
	call->func(call->data, call->cookie);
	unsigned long flags = arch_local_irq_save();
	// The entry stays listed until func has returned, so a wait covers the whole run. The wake-up
	// comes after the unlinking, or a woken waiter would still find this cookie and sleep again.
	list_del_init(&call->domain_list);
	list_del_init(&call->global_list);
	kfree(call);
	atomic_dec(&pending_count);
	arch_local_irq_restore(flags);
	wake_waiters();
}

async_cookie_t queue_call(async_call *call, async_func func, void *data, int node,
			  async_call_domain *domain)
{
	call->func = func;
	call->data = data;
	call->domain = domain;
	work_init(&call->work, async_run_entry);
	INIT_LIST_HEAD(&call->domain_list);
	// async_run_entry unlinks this node even when an unregistered domain kept it off
	// global_pending, so it must be a valid empty list.
	INIT_LIST_HEAD(&call->global_list);
	unsigned long flags = arch_local_irq_save();
	async_cookie_t cookie = call->cookie = next_cookie++;
	list_add_tail(&call->domain_list, &domain->pending);
	if (domain->registered)
		list_add_tail(&call->global_list, &global_pending);
	atomic_inc(&pending_count);
	arch_local_irq_restore(flags);
	(void)queue_work_on_node(node, async_wq, &call->work);
	// Return the local copy: once queued, the call may already have run and been freed.
	return cookie;
}

// A null domain means the global list. With nothing listed the result is COOKIE_MAX, which
// satisfies a wait for any cookie.
async_cookie_t lowest_in_progress(async_call_domain *domain)
{
	unsigned long flags = arch_local_irq_save();
	async_cookie_t ret = COOKIE_MAX;
	if (domain) {
		if (!list_empty(&domain->pending))
			ret = list_first_entry(&domain->pending, async_call, domain_list)->cookie;
	} else if (!list_empty(&global_pending)) {
		ret = list_first_entry(&global_pending, async_call, global_list)->cookie;
	}
	arch_local_irq_restore(flags);
	return ret;
}

} // namespace

extern "C" {

async_cookie_t async_start_on_node_in_domain(async_func func, void *data, int node,
					     async_call_domain *domain)
{
	auto *call = static_cast<async_call *>(kzalloc(sizeof(async_call), GFP_ATOMIC));
	// The count is tested before this call is added: at 32768 pending one more is queued, at 32769
	// func runs right here. It does so too before async_boot_init has made the queue, so func must
	// suit the caller's context.
	if (!call || unsigned(atomic_read(&pending_count)) > MAX_PENDING || !async_wq) {
		kfree(call);
		unsigned long flags = arch_local_irq_save();
		async_cookie_t cookie = next_cookie++;
		arch_local_irq_restore(flags);
		func(data, cookie);
		return cookie;
	}
	return queue_call(call, func, data, node, domain);
}

async_cookie_t async_start_on_node(async_func func, void *data, int node)
{
	return async_start_on_node_in_domain(func, data, node, &default_domain);
}

// Never runs func itself: false means that nothing was started and no cookie was used, so the
// caller still has the work to do.
bool async_start_for_device(async_func func, device *dev)
{
	auto *call = static_cast<async_call *>(kzalloc(sizeof(async_call), GFP_KERNEL));
	if (!call || unsigned(atomic_read(&pending_count)) > MAX_PENDING || !async_wq) {
		kfree(call);
		return false;
	}
	(void)queue_call(call, func, dev, -1, &default_domain);
	return true;
}

// The bound is exclusive: with 5, 6 and 7 pending, a wait for 6 ends once 5 is gone.
void async_wait_until_cookie(async_cookie_t cookie, async_call_domain *domain)
{
	if (lowest_in_progress(domain) >= cookie)
		return;
	wait_event(async_done, lowest_in_progress(domain) >= cookie);
}

// Must not be called from a call of the same domain, whose own entry stays listed until it
// returns.
void async_wait_domain(async_call_domain *domain)
{
	async_wait_until_cookie(COOKIE_MAX, domain);
}

void async_wait_all(void)
{
	async_wait_domain(nullptr);
}

bool async_current_is_call(void)
{
	// An interrupt runs on top of whatever thread it stopped, so that thread's worker says nothing
	// about the current context.
	if (preempt_count() & (PCOUNT_HARDIRQ_MASK | PCOUNT_NMI | PCOUNT_SOFTIRQ))
		return false;
	workqueue_worker *worker = workqueue_current_worker();
	return worker && worker->current_func == async_run_entry;
}

unsigned async_pending_count(void)
{
	return unsigned(atomic_read(&pending_count));
}

void async_boot_init(void)
{
	async_wq = alloc_workqueue_noprof("async", WQ_UNBOUND, 0);
	BUG_ON(!async_wq);
	workqueue_set_min_active_limit(async_wq, WQ_DFL_ACTIVE);
}
}
