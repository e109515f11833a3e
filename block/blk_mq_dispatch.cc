/*
 * Multi-queue dispatch and issue: turning a bio into a request, inserting
 * requests into software queues and issue-first lists, running hardware
 * contexts at once or on "kblockd", the dispatch loop with budgets, driver
 * tags and the wait for a tag, direct issue, and the flush of a plug.
 */
#include <norva/blk_mq.h>
#include <norva/bug.h>
#include <norva/elevator.h>
#include <norva/rcupdate.h>
#include <norva/time64.h>

#include "blk_mq_internal.h"

namespace
{

bool status_is_resource(blk_status st)
{
	return st == BLK_STATUS_RESOURCE || st == BLK_STATUS_DEV_RESOURCE;
}

void issue_first_add_tail(blk_mq_hw_queue *hctx, blk_request *rq)
{
	spin_lock(&hctx->lock);
	list_add_tail(&rq->link, &hctx->issue_first);
	spin_unlock(&hctx->lock);
}

/* A budget and a driver tag for a request: false (the budget given back) without both. */
__always_inline bool budget_and_tag(blk_request *rq)
{
	request_queue *q = rq->queue;
	const blk_mq_operations *ops = q->mq_operations;
	/* Without budgets, a request allocated from driver tags already holds its tag. */
	if (!ops->budget_get && rq->tag != BLK_NO_TAG)
		return true;
	int token = -1;
	if (ops->budget_get) {
		token = ops->budget_get(q);
		if (token < 0)
			return false;
		if (ops->budget_token_set)
			ops->budget_token_set(rq, token);
	}
	if (blk_mq_driver_tag_take(rq))
		return true;
	if (ops->budget_put)
		ops->budget_put(q, token);
	return false;
}

/*
 * Issues one request with a budget and tag in hand: the driver's status.
 * A resource answer raises the busy average and returns the request to
 * idle; any other answer lets the average decay.
 */
blk_status issue_with_budget(blk_mq_hw_queue *hctx, blk_request *rq, bool last)
{
	blk_mq_queue_args args = {rq, last};
	blk_status st = rq->queue->mq_operations->issue(hctx, &args);
	bool short_of = status_is_resource(st);
	blk_mq_busy_update(hctx, short_of);
	if (short_of)
		blk_mq_request_to_idle(rq);
	return st;
}

/* The same, ending the request on an error answer. */
blk_status issue_one(blk_mq_hw_queue *hctx, blk_request *rq, bool last)
{
	blk_status st = issue_with_budget(hctx, rq, last);
	if (st != BLK_STATUS_OK && !status_is_resource(st))
		blk_mq_end_request(rq, st);
	return st;
}

__always_inline void issue_direct_or_insert(blk_mq_hw_queue *hctx, blk_request *rq)
{
	if (blk_queue_flag_test(QF_QUIESCED, rq->queue)) {
		blk_mq_request_insert(rq, 0);
		blk_mq_run_hw_queue(hctx, false);
		return;
	}
	if ((rq->flags & RF_SCHED_OWNED) || !budget_and_tag(rq)) {
		blk_mq_request_insert(rq, 0);
		blk_mq_run_hw_queue(hctx, rq->op_flags & IOF_NOWAIT);
		return;
	}
	if (status_is_resource(issue_one(hctx, rq, true))) {
		issue_first_add_tail(hctx, rq);
		blk_mq_run_hw_queue(hctx, false);
	}
}

void commit(blk_mq_hw_queue *hctx, unsigned queued)
{
	if (queued && hctx->queue->mq_operations->commit)
		hctx->queue->mq_operations->commit(hctx);
}

/* Issues a list one by one (the plug's per-queue step); what is left stays on the list. */
void issue_plug_list(list_head *list)
{
	blk_request *first = list_first_entry(list, blk_request, link);
	request_queue *q = first->queue;
	if (q->mq_operations->issue_list && !blk_queue_flag_test(QF_QUIESCED, q)) {
		int idx = blk_mq_dispatch_enter(first->hw_queue);
		q->mq_operations->issue_list(list);
		blk_mq_dispatch_exit(first->hw_queue, idx);
		if (list_empty(list))
			return;
	}
	blk_mq_hw_queue *prev = nullptr;
	unsigned queued = 0;
	blk_status st = BLK_STATUS_OK;
	int idx = blk_mq_dispatch_enter(first->hw_queue);
	while (!list_empty(list)) {
		blk_request *rq = list_first_entry(list, blk_request, link);
		list_del_init(&rq->link);
		if (prev && rq->hw_queue != prev) {
			commit(prev, queued);
			queued = 0;
		}
		prev = rq->hw_queue;
		st = blk_mq_request_issue_now(rq, list_empty(list));
		if (st == BLK_STATUS_OK) {
			queued++;
		} else if (status_is_resource(st)) {
			issue_first_add_tail(rq->hw_queue, rq);
			blk_mq_run_hw_queue(rq->hw_queue, false);
			break;
		} else {
			blk_mq_end_request(rq, st);
		}
	}
	if (st != BLK_STATUS_OK && prev)
		commit(prev, queued);
	blk_mq_dispatch_exit(first->hw_queue, idx);
}

/* Issues a list of one context directly; what is left stays on the list. */
void issue_list_directly(blk_mq_hw_queue *hctx, list_head *list)
{
	unsigned queued = 0;
	blk_status st = BLK_STATUS_OK;
	while (!list_empty(list)) {
		blk_request *rq = list_first_entry(list, blk_request, link);
		list_del_init(&rq->link);
		st = blk_mq_request_issue_now(rq, list_empty(list));
		if (st == BLK_STATUS_OK) {
			queued++;
		} else if (status_is_resource(st)) {
			issue_first_add_tail(hctx, rq);
			if (list_empty(list))
				blk_mq_run_hw_queue(hctx, false);
			break;
		} else {
			blk_mq_end_request(rq, st);
		}
	}
	if (st != BLK_STATUS_OK)
		commit(hctx, queued);
}

/* The plug's last step: runs of one context, software queue and kind at a time. */
void dispatch_plug_groups(list_head *list, bool from_schedule)
{
	while (!list_empty(list)) {
		blk_request *first = list_first_entry(list, blk_request, link);
		blk_mq_hw_queue *hctx = first->hw_queue;
		blk_mq_sw_queue *swq = first->sw_queue;
		bool pt = blk_rq_is_passthrough(first);
		request_queue *q = first->queue;
		list_head group, rest;
		INIT_LIST_HEAD(&group);
		INIT_LIST_HEAD(&rest);
		bool nowait = false;
		while (!list_empty(list)) {
			blk_request *rq = list_first_entry(list, blk_request, link);
			list_del_init(&rq->link);
			if (rq->hw_queue == hctx && rq->sw_queue == swq &&
			    blk_rq_is_passthrough(rq) == pt) {
				list_add_tail(&rq->link, &group);
				nowait |= rq->op_flags & IOF_NOWAIT;
			} else {
				list_add_tail(&rq->link, &rest);
			}
		}
		list_splice_init(&rest, list);
		percpu_ref_get(&q->usage);
		if (pt) {
			spin_lock(&hctx->lock);
			list_splice_tail_init(&group, &hctx->issue_first);
			spin_unlock(&hctx->lock);
			blk_mq_run_hw_queue(hctx, from_schedule);
		} else if (q->scheduler) {
			blk_mq_sched_insert_list(hctx, &group, 0);
			blk_mq_run_hw_queue(hctx, from_schedule || nowait);
		} else {
			if (!hctx->busy_average && !from_schedule) {
				int idx = blk_mq_dispatch_enter(hctx);
				issue_list_directly(hctx, &group);
				blk_mq_dispatch_exit(hctx, idx);
			}
			if (!list_empty(&group)) {
				unsigned type = hctx->type;
				spin_lock(&swq->lock);
				blk_request *rq;
				list_for_each_entry(rq, &group, link)
				{
					BUG_ON(rq->sw_queue != swq);
				}
				list_splice_tail_init(&group, &swq->lists[type]);
				blk_mq_pending_set(hctx, swq->index_in_hw[type]);
				spin_unlock(&swq->lock);
				blk_mq_run_hw_queue(hctx, from_schedule || nowait);
			}
		}
		blk_exit_queue(q);
	}
}

/* Whether a run of the context is queued to start without a delay. */
bool run_queued_now(blk_mq_hw_queue *hctx)
{
	return (load_once(hctx->runner.work.data) & WORK_DATA_PENDING) &&
	       !timer_pending(&hctx->runner.timer);
}

bool hw_queue_needs_run(blk_mq_hw_queue *hctx)
{
	return !blk_queue_flag_test(QF_QUIESCED, hctx->queue) && blk_mq_hw_queue_has_work(hctx);
}

void rq_list_to_list(blk_request *rq, list_head *list)
{
	while (rq) {
		blk_request *next = rq->rq_next;
		INIT_LIST_HEAD(&rq->link);
		list_add_tail(&rq->link, list);
		rq = next;
	}
}

/* Stops a submission before it made a request: the cached request back, or the reference. */
void submit_stop(request_queue *q, blk_submit_plug *plug, blk_request *cached)
{
	if (!cached) {
		blk_exit_queue(q);
		return;
	}
	cached->rq_next = plug->cached_requests.head;
	plug->cached_requests.head = cached;
	if (!plug->cached_requests.tail)
		plug->cached_requests.tail = cached;
}

void dispatch_in_section(blk_mq_hw_queue *hctx)
{
	int idx = blk_mq_dispatch_enter(hctx);
	blk_mq_dispatch_hw_queue(hctx);
	blk_mq_dispatch_exit(hctx, idx);
}

/*
 * The contexts a run of all of a queue's contexts runs: every one, or with
 * a single-queue scheduler the current CPU's and those with held requests.
 */
template <typename F>
void for_each_queue_to_run(request_queue *q, F run)
{
	blk_mq_hw_queue *preferred = nullptr;
	if (blk_queue_flag_test(QF_SINGLE_QUEUE_SCHED, q))
		preferred = blk_mq_current_sw_queue(q)->hw[BLK_MQ_TYPE_DEFAULT];
	for (u32 i = 0; i < q->hw_queue_count; i++) {
		blk_mq_hw_queue *hctx = q->hw_queues[i];
		if (hctx && (!preferred || hctx == preferred || !list_empty(&hctx->issue_first)))
			run(hctx);
	}
}

} // namespace

extern "C" {

void blk_mq_busy_update(blk_mq_hw_queue *hctx, bool busy)
{
	u32 avg = load_once(hctx->busy_average);
	if (!busy && !avg)
		return;
	store_once(hctx->busy_average, busy ? (avg * 7 + 16) / 8 : avg * 7 / 8);
}

bool blk_mq_hw_queue_has_work(blk_mq_hw_queue *hctx)
{
	if (!list_empty(&hctx->issue_first))
		return true;
	io_scheduler_queue *e = hctx->queue->scheduler;
	if (e) /* a scheduler that cannot tell is asked by a run */
		return !e->type->ops.work_pending || e->type->ops.work_pending(hctx);
	return sbitmap_any_bit_set(&hctx->pending_map);
}

void blk_mq_request_insert_bypass(blk_request *rq, unsigned flags)
{
	blk_mq_hw_queue *hctx = rq->hw_queue;
	spin_lock(&hctx->lock);
	if (flags & BLK_INSERT_AT_HEAD)
		list_add(&rq->link, &hctx->issue_first);
	else
		list_add_tail(&rq->link, &hctx->issue_first);
	spin_unlock(&hctx->lock);
}

void blk_mq_request_insert(blk_request *rq, unsigned flags)
{
	blk_mq_hw_queue *hctx = rq->hw_queue;
	if (blk_rq_is_passthrough(rq)) {
		blk_mq_request_insert_bypass(rq, flags);
		return;
	}
	if (req_op(rq) == IO_OP_FLUSH) {
		blk_mq_request_insert_bypass(rq, BLK_INSERT_AT_HEAD);
		return;
	}
	if (rq->queue->scheduler) {
		/* Requests the scheduler does not own (reserved ones) go straight to the driver. */
		if (rq->flags & RF_SCHED_OWNED)
			blk_mq_sched_insert_request(rq, flags);
		else
			blk_mq_request_insert_bypass(rq, flags);
		return;
	}
	blk_mq_sw_queue *swq = rq->sw_queue;
	unsigned type = hctx->type;
	spin_lock(&swq->lock);
	if (flags & BLK_INSERT_AT_HEAD)
		list_add(&rq->link, &swq->lists[type]);
	else
		list_add_tail(&rq->link, &swq->lists[type]);
	blk_mq_pending_set(hctx, swq->index_in_hw[type]);
	spin_unlock(&swq->lock);
}

void blk_mq_take_sw_requests(blk_mq_hw_queue *hctx, list_head *list)
{
	for (unsigned i = 0; i < hctx->sw_count; i++) {
		if (!blk_mq_pending_test(hctx, i))
			continue;
		blk_mq_sw_queue *swq = hctx->mapped_sw[i];
		spin_lock(&swq->lock);
		list_splice_tail_init(&swq->lists[hctx->type], list);
		blk_mq_pending_clear(hctx, i);
		spin_unlock(&swq->lock);
	}
}

blk_request *blk_mq_take_sw_request(blk_mq_hw_queue *hctx, blk_mq_sw_queue *start)
{
	unsigned first = start ? start->index_in_hw[hctx->type] : 0;
	for (unsigned n = 0; n < hctx->sw_count; n++) {
		unsigned i = (first + n) % hctx->sw_count;
		if (!blk_mq_pending_test(hctx, i))
			continue;
		blk_mq_sw_queue *swq = hctx->mapped_sw[i];
		list_head *l = &swq->lists[hctx->type];
		spin_lock(&swq->lock);
		blk_request *rq = nullptr;
		if (!list_empty(l)) {
			rq = list_first_entry(l, blk_request, link);
			list_del_init(&rq->link);
		}
		if (list_empty(l))
			blk_mq_pending_clear(hctx, i);
		spin_unlock(&swq->lock);
		if (rq)
			return rq;
	}
	return nullptr;
}

/* A driver tag from shared tags, or a reserved one. */
static __noinline bool driver_tag_alloc_slow(blk_request *rq)
{
	blk_mq_hw_queue *hctx = rq->hw_queue;
	/* Active users and the fair share only count on shared tags. */
	bool shared = blk_mq_hw_queue_shared(hctx);
	if (shared)
		blk_mq_tag_user_add(hctx);
	blk_mq_tag_table *tags = hctx->driver_tags;
	int bit;
	unsigned offset;
	if (rq->flags & RF_RESERVED) {
		bit = __sbitmap_queue_get(&tags->reserved_bits);
		offset = 0;
	} else {
		if (shared && !blk_mq_may_queue(hctx, &tags->normal_bits))
			return false;
		bit = __sbitmap_queue_get(&tags->normal_bits);
		offset = tags->reserved_count;
	}
	if (bit < 0)
		return false;
	rq->tag = bit + int(offset);
	if (shared)
		atomic_inc(&hctx->active_count);
	return true;
}

/*
 * The common case, a normal tag of unshared tags, keeps only the request
 * and the tags across the bitmap's call: every scheduler-owned request
 * takes its driver tag here.
 */
bool blk_mq_driver_tag_alloc(blk_request *rq)
{
	blk_mq_hw_queue *hctx = rq->hw_queue;
	if (blk_mq_hw_queue_shared(hctx) || (rq->flags & RF_RESERVED))
		return driver_tag_alloc_slow(rq);
	blk_mq_tag_table *tags = hctx->driver_tags;
	int bit = __sbitmap_queue_get(&tags->normal_bits);
	if (bit < 0)
		return false;
	rq->tag = bit + int(tags->reserved_count);
	return true;
}

void blk_mq_driver_tag_release(blk_request *rq)
{
	if (rq->tag == BLK_NO_TAG || rq->sched_tag == BLK_NO_TAG)
		return;
	blk_mq_hw_queue *hctx = rq->hw_queue;
	if (blk_mq_hw_queue_shared(hctx))
		atomic_dec(&hctx->active_count);
	blk_mq_tag_release(hctx->driver_tags, rq->sw_queue, unsigned(rq->tag));
	rq->tag = BLK_NO_TAG;
}

int blk_mq_tag_waiter_woken(wait_entry *entry, unsigned, int, void *)
{
	blk_mq_hw_queue *hctx = record_of(entry, blk_mq_hw_queue, tag_waiter);
	spin_lock(&hctx->lock);
	if (!list_empty(&entry->link)) {
		list_del_init(&entry->link);
		atomic_dec(&hctx->driver_tags->normal_bits.ws_active);
	}
	spin_unlock(&hctx->lock);
	blk_mq_run_hw_queue(hctx, true);
	return 1;
}

/* Waits for a driver tag of shared tags, or tries again: true when the request has one. */
bool driver_tag_or_wait(blk_mq_hw_queue *hctx, blk_request *rq)
{
	if (!(hctx->flags & (TPF_SHARED | TPF_ONE_TAG_SET))) {
		set_bit(HWQ_SCHED_RESTART, &hctx->state);
		return blk_mq_driver_tag_take(rq);
	}
	sbitmap_queue *bt = &hctx->driver_tags->normal_bits;
	waitqueue_head *ws = sbq_wait_ptr(bt, &hctx->waiter_index);
	spin_lock(&hctx->lock);
	bool added = false;
	if (list_empty(&hctx->tag_waiter.link)) {
		atomic_inc(&bt->ws_active);
		add_wait_queue(ws, &hctx->tag_waiter);
		added = true;
	}
	spin_unlock(&hctx->lock);
	if (!blk_mq_driver_tag_take(rq))
		return false;
	if (added || !list_empty(&hctx->tag_waiter.link)) {
		unsigned long irq = arch_local_irq_save();
		if (!list_empty(&hctx->tag_waiter.link)) {
			list_del_init(&hctx->tag_waiter.link);
			atomic_dec(&bt->ws_active);
		}
		arch_local_irq_restore(irq);
	}
	return true;
}

bool blk_mq_dispatch_list(blk_mq_hw_queue *hctx, list_head *list, bool get_budget)
{
	if (list_empty(list))
		return false;
	request_queue *q = hctx->queue;
	const blk_mq_operations *ops = q->mq_operations;
	unsigned queued = 0;
	blk_status st = BLK_STATUS_OK;
	bool no_tag = false, short_of = false;
	while (!list_empty(list)) {
		blk_request *rq = list_first_entry(list, blk_request, link);
		WARN_ON_ONCE(rq->hw_queue != hctx);
		int token = -1;
		if (get_budget && ops->budget_get) {
			token = ops->budget_get(q);
			if (token < 0) {
				blk_mq_driver_tag_release(rq);
				short_of = true;
				break;
			}
			if (ops->budget_token_set)
				ops->budget_token_set(rq, token);
		}
		if (!blk_mq_driver_tag_take(rq) && !driver_tag_or_wait(hctx, rq)) {
			if (get_budget && ops->budget_put)
				ops->budget_put(q, token);
			no_tag = true;
			break;
		}
		list_del_init(&rq->link);
		blk_mq_queue_args args = {rq, list_empty(list)};
		st = ops->issue(hctx, &args);
		if (st == BLK_STATUS_OK) {
			queued++;
		} else if (status_is_resource(st)) {
			list_add(&rq->link, list);
			blk_mq_request_to_idle(rq);
			if (st == BLK_STATUS_RESOURCE)
				short_of = true;
			break;
		} else {
			blk_mq_end_request(rq, st);
		}
	}
	if (!list_empty(list) || st != BLK_STATUS_OK)
		commit(hctx, queued);
	if (list_empty(list)) {
		blk_mq_busy_update(hctx, false);
		return true;
	}
	if (!get_budget && ops->budget_put) {
		blk_request *rq;
		list_for_each_entry(rq, list, link)
		{
			ops->budget_put(q, ops->budget_token_get ? ops->budget_token_get(rq) : -1);
		}
	}
	spin_lock(&hctx->lock);
	list_splice_tail_init(list, &hctx->issue_first);
	spin_unlock(&hctx->lock);
	bool restart = test_bit(HWQ_SCHED_RESTART, &hctx->state);
	bool tag_shared_gone = no_tag && (hctx->flags & (TPF_SHARED | TPF_ONE_TAG_SET)) &&
			       list_empty(&hctx->tag_waiter.link);
	if (!restart || tag_shared_gone)
		blk_mq_run_hw_queue(hctx, true);
	else if (short_of)
		blk_mq_hw_queue_run_after(hctx, BLK_MQ_RESOURCE_DELAY_MS);
	blk_mq_busy_update(hctx, true);
	return false;
}

void blk_mq_dispatch_hw_queue(blk_mq_hw_queue *hctx)
{
	blk_mq_sched_dispatch_requests(hctx);
}

void blk_mq_run_hw_queue(blk_mq_hw_queue *hctx, bool async)
{
	WARN_ON_ONCE(!async && (u32(preempt_count()) &
				(PCOUNT_HARDIRQ_MASK | PCOUNT_SOFTIRQ_MASK | PCOUNT_NMI)));
	/*
	 * An asynchronous run when one is already queued without a delay does
	 * nothing whether or not there is work (see blk_mq_hw_queue_run_after):
	 * the test of the work, which asks the scheduler, is left out.
	 */
	if (async && run_queued_now(hctx))
		return;
	if (!hw_queue_needs_run(hctx)) {
		unsigned long irq = arch_local_irq_save();
		bool need = hw_queue_needs_run(hctx);
		arch_local_irq_restore(irq);
		if (!need)
			return;
	}
	if (async || !(hctx->cpus & 1ul)) {
		blk_mq_hw_queue_run_after(hctx, 0);
		return;
	}
	dispatch_in_section(hctx);
}

void blk_mq_hw_queue_run_after(blk_mq_hw_queue *hctx, unsigned ms)
{
	/*
	 * A run already queued without a delay starts after everything done
	 * here: moving it again would only cancel and queue it once more.
	 */
	if (!ms && run_queued_now(hctx))
		return;
	int cpu = WORK_CPU_UNBOUND;
	if (hctx->queue->hw_queue_count > 1) {
		if (--hctx->run_cpu_left <= 0)
			hctx->run_cpu_left = 8;
		cpu = hctx->run_cpu;
	}
	(void)kblockd_queue_delayed(cpu, &hctx->runner, ms ? __msecs_to_jiffies(ms) : 0);
}

void blk_mq_run_work(work_item *work)
{
	dispatch_in_section(record_of(work, blk_mq_hw_queue, runner.work));
}

void blk_mq_run_hw_queues(request_queue *q, bool async)
{
	for_each_queue_to_run(q, [=](blk_mq_hw_queue *hctx) { blk_mq_run_hw_queue(hctx, async); });
}

void blk_mq_hw_queues_run_after(request_queue *q, unsigned ms)
{
	for_each_queue_to_run(q, [=](blk_mq_hw_queue *hctx) {
		if (!(load_once(hctx->runner.work.data) & WORK_DATA_PENDING))
			blk_mq_hw_queue_run_after(hctx, ms);
	});
}

blk_status blk_mq_request_issue_now(blk_request *rq, bool last)
{
	blk_mq_hw_queue *hctx = rq->hw_queue;
	if (blk_queue_flag_test(QF_QUIESCED, rq->queue)) {
		blk_mq_request_insert(rq, 0);
		blk_mq_run_hw_queue(hctx, false);
		return BLK_STATUS_OK;
	}
	if (!budget_and_tag(rq))
		return BLK_STATUS_RESOURCE;
	return issue_with_budget(hctx, rq, last);
}

void blk_mq_plug_list_flush(blk_submit_plug *plug, bool from_schedule)
{
	if (!plug->request_count)
		return;
	plug->request_count = 0;
	list_head list;
	INIT_LIST_HEAD(&list);
	rq_list_to_list(plug->requests.head, &list);
	plug->requests = {};
	bool spans = plug->spans_queues, sched = plug->has_scheduler;
	plug->spans_queues = plug->has_scheduler = false;
	if (!sched && !from_schedule) {
		while (!list_empty(&list)) {
			request_queue *q = list_first_entry(&list, blk_request, link)->queue;
			list_head group;
			INIT_LIST_HEAD(&group);
			if (spans) {
				blk_request *rq, *next;
				list_for_each_entry_safe(rq, next, &list, link)
				{
					if (rq->queue == q)
						list_move_tail(&rq->link, &group);
				}
			} else {
				list_splice_init(&list, &group);
			}
			issue_plug_list(&group);
			dispatch_plug_groups(&group, false);
		}
		return;
	}
	dispatch_plug_groups(&list, from_schedule);
}

void blk_mq_bio_submit(bio *b)
{
	request_queue *q = bdev_get_queue(b->device);
	blk_submit_plug *plug = current->plug;
	unsigned type = blk_mq_op_type(b->op_flags);
	blk_request *cached = nullptr;
	if (plug && plug->cached_requests.head) {
		blk_request *c = plug->cached_requests.head;
		unsigned ctype = c->hw_queue->type;
		if (c->queue == q &&
		    (ctype == type || (type == BLK_MQ_TYPE_READ && ctype == BLK_MQ_TYPE_DEFAULT))) {
			plug->cached_requests.head = c->rq_next;
			if (!plug->cached_requests.head)
				plug->cached_requests.tail = nullptr;
			c->rq_next = nullptr;
			cached = c;
		}
	}
	if (!cached && (atomic_read(&q->pm_only_count) || !percpu_ref_tryget_live(&q->usage)) &&
	    bio_enter_queue(b))
		return;
	u32 lbs = q->limits.logical_block_size;
	if (((b->pos.sector << BLK_SECTOR_SHIFT) | b->pos.bytes_left) & (lbs - 1)) {
		bio_end_with(b, BLK_STATUS_IOERR);
		submit_stop(q, plug, cached);
		return;
	}
	blk_mq_tag_pool *pool = q->tag_pool;
	if ((b->op_flags & IOF_POLLED) &&
	    (!(q->limits.features & QFEAT_POLL) || pool->map_count <= BLK_MQ_TYPE_POLL ||
	     !pool->maps[BLK_MQ_TYPE_POLL].queue_count)) {
		bio_end_with(b, BLK_STATUS_NOTSUPP);
		submit_stop(q, plug, cached);
		return;
	}
	unsigned segs = 0;
	if ((bio_op(b) == IO_OP_READ || bio_op(b) == IO_OP_WRITE) &&
	    bio_single_segment(b, &q->limits)) {
		segs = 1;
	} else {
		b = bio_cut_to_limits(b, &q->limits, &segs);
		if (!b) {
			submit_stop(q, plug, cached);
			return;
		}
	}
	/* Offered to the plug's requests, then to the scheduler: without either, no lookup. */
	if ((q->scheduler || (plug && plug->requests.head)) &&
	    !blk_queue_flag_test(QF_NOMERGES, q) && !(b->op_flags & IOF_NOMERGE_FLAGS)) {
		io_scheduler_queue *e = q->scheduler;
		bool merged = plug && plug->requests.head && plug_try_merge_bio(q, b, segs);
		/* The scheduler's own merge is called directly when it has one. */
		if (!merged && e)
			merged = e->type->ops.merge_bio ? e->type->ops.merge_bio(q, b, segs)
							: blk_mq_sched_bio_merge(q, b, segs);
		if (merged) {
			submit_stop(q, plug, cached);
			return;
		}
	}
	blk_request *rq;
	if (cached) {
		rq = cached;
		rq->op_flags = b->op_flags;
		INIT_LIST_HEAD(&rq->link);
		blk_mq_rq_prepare_sched(rq);
	} else {
		blk_mq_alloc_args a = {.queue = q, .op_flags = b->op_flags, .wanted = 1};
		if (plug) {
			a.wanted = plug->alloc_batch;
			a.cached = reinterpret_cast<blk_request **>(&plug->cached_requests);
			plug->alloc_batch = 1;
		}
		rq = blk_mq_alloc_request_inline(&a);
		if (!rq) {
			if (b->op_flags & IOF_NOWAIT)
				bio_end_with(b, BLK_STATUS_AGAIN);
			blk_exit_queue(q);
			return;
		}
	}
	if (b->op_flags & IOF_READAHEAD)
		rq->op_flags |= IOF_FAILFAST_MASK;
	b->next = nullptr;
	rq->first_bio = rq->last_bio = b;
	rq->sector = b->pos.sector;
	rq->bytes = b->pos.bytes_left;
	rq->segments = u16(segs);
	rq->gap_shift = b->seg_gap_shift;
	blk_rq_acct_start(rq);
	/* Flush and FUA requests become the steps the device needs. */
	if (op_is_flush_type(rq->op_flags) && blk_insert_flush(rq))
		return;
	if (plug) {
		blk_plug_add_request(plug, rq);
		return;
	}
	blk_mq_hw_queue *hctx = rq->hw_queue;
	bool sync = req_op(rq) == IO_OP_READ || (rq->op_flags & (IOF_SYNC | IOF_FLUSH_TYPE));
	if (rq->flags & RF_SCHED_OWNED) {
		/*
		 * What blk_mq_request_insert does with it, inline: a scheduler-owned
		 * request is neither passthrough nor a flush, and its queue keeps
		 * the scheduler it was made for while the request holds the queue.
		 */
		blk_mq_sched_insert_request(rq, 0);
		if (!run_queued_now(hctx))
			blk_mq_run_hw_queue(hctx, true);
		return;
	}
	if (hctx->busy_average && (q->hw_queue_count == 1 || !sync)) {
		blk_mq_request_insert(rq, 0);
		blk_mq_run_hw_queue(hctx, true);
		return;
	}
	int idx = blk_mq_dispatch_enter(hctx);
	issue_direct_or_insert(hctx, rq);
	blk_mq_dispatch_exit(hctx, idx);
}

} // extern "C"
