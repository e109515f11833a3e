/*
 * The glue between the multi-queue layer and an attached I/O scheduler:
 * inserting requests into it, dispatch passes and scheduler cycles that
 * feed the driver from it with budgets and driver tags, the restart mark
 * of a hardware queue, and the merge of a bio before a request is made.
 */
#include <norva/elevator.h>
#include <norva/errno.h>
#include <norva/jiffies.h>
#include <norva/list_sort.h>
#include <norva/preempt.h>

#include "blk_mq_internal.h"

namespace
{

constexpr unsigned long PASS_LIMIT_TICKS = 1000;

int hctx_order(void *, const list_head *a, const list_head *b)
{
	const blk_request *ra = list_entry(a, blk_request, link);
	const blk_request *rb = list_entry(b, blk_request, link);
	return ra->hw_queue > rb->hw_queue;
}

/* One scheduler cycle: 1 when something was issued, 0 when not, -EAGAIN when busy. */
int sched_cycle(blk_mq_hw_queue *hctx)
{
	request_queue *q = hctx->queue;
	const io_scheduler_ops &ops = q->scheduler->type->ops;
	const blk_mq_operations *drv = q->mq_operations;
	unsigned max = hctx->busy_average ? 1 : q->nr_requests;
	bool busy = false, run_later = false, several = false;
	unsigned taken = 0;
	list_head list;
	INIT_LIST_HEAD(&list);
	while (taken < max) {
		if (ops.work_pending && !ops.work_pending(hctx))
			break;
		if (!list_empty(&hctx->issue_first)) {
			busy = true;
			break;
		}
		int token = -1;
		if (drv->budget_get) {
			token = drv->budget_get(q);
			if (token < 0)
				break;
		}
		blk_request *rq = ops.request_dispatch(hctx);
		if (!rq) {
			if (drv->budget_put)
				drv->budget_put(q, token);
			run_later = true;
			break;
		}
		if (drv->budget_token_set)
			drv->budget_token_set(rq, token);
		list_add_tail(&rq->link, &list);
		taken++;
		if (rq->hw_queue != hctx)
			several = true;
		if (!blk_mq_driver_tag_take(rq))
			break;
	}
	if (!taken && run_later)
		blk_mq_hw_queues_run_after(q, BLK_MQ_RESOURCE_DELAY_MS);
	bool issued = false;
	if (several) {
		list_sort(nullptr, &list, hctx_order);
		while (!list_empty(&list)) {
			blk_mq_hw_queue *h = list_first_entry(&list, blk_request, link)->hw_queue;
			list_head run;
			INIT_LIST_HEAD(&run);
			while (!list_empty(&list) &&
			       list_first_entry(&list, blk_request, link)->hw_queue == h)
				list_move_tail(list.next, &run);
			issued |= blk_mq_dispatch_list(h, &run, false);
		}
	} else if (taken) {
		issued = blk_mq_dispatch_list(hctx, &list, false);
	}
	if (busy)
		return -EAGAIN;
	return issued ? 1 : 0;
}

/* One dispatch pass: the hardware queue's own list, then the scheduler or software queues. */
int dispatch_pass(blk_mq_hw_queue *hctx)
{
	request_queue *q = hctx->queue;
	list_head list;
	INIT_LIST_HEAD(&list);
	spin_lock(&hctx->lock);
	list_splice_init(&hctx->issue_first, &list);
	spin_unlock(&hctx->lock);
	bool need_dispatch;
	if (!list_empty(&list)) {
		blk_mq_sched_mark_restart(hctx);
		if (!blk_mq_dispatch_list(hctx, &list, true))
			return 0;
		need_dispatch = true;
	} else {
		need_dispatch = hctx->busy_average;
	}
	if (q->scheduler) {
		unsigned long start = jiffies;
		int ret;
		while ((ret = sched_cycle(hctx)) == 1) {
			if (resched_pending() || time_after_eq(jiffies, start + PASS_LIMIT_TICKS)) {
				blk_mq_run_hw_queue(hctx, true);
				return 0;
			}
		}
		return ret;
	}
	if (!need_dispatch) {
		blk_mq_take_sw_requests(hctx, &list);
		(void)blk_mq_dispatch_list(hctx, &list, true);
		return 0;
	}
	/* One request at a time from each software queue in turn. */
	const blk_mq_operations *drv = q->mq_operations;
	blk_mq_sw_queue *from =
	    hctx->sw_count ? hctx->mapped_sw[hctx->next_sw_queue % hctx->sw_count] : nullptr;
	for (;;) {
		if (!list_empty(&hctx->issue_first))
			return -EAGAIN;
		if (!blk_mq_hw_queue_has_work(hctx))
			break;
		int token = -1;
		if (drv->budget_get) {
			token = drv->budget_get(q);
			if (token < 0)
				break;
		}
		blk_request *rq = blk_mq_take_sw_request(hctx, from);
		if (!rq) {
			if (drv->budget_put)
				drv->budget_put(q, token);
			blk_mq_hw_queues_run_after(q, BLK_MQ_RESOURCE_DELAY_MS);
			break;
		}
		if (drv->budget_token_set)
			drv->budget_token_set(rq, token);
		list_add_tail(&rq->link, &list);
		unsigned next = (rq->sw_queue->index_in_hw[hctx->type] + 1) % hctx->sw_count;
		from = hctx->mapped_sw[next];
		hctx->next_sw_queue = next;
		if (!blk_mq_dispatch_list(hctx, &list, false))
			break;
	}
	return 0;
}

} // namespace

extern "C" {

void blk_mq_sched_mark_restart(blk_mq_hw_queue *hctx)
{
	if (!test_bit(HWQ_SCHED_RESTART, &hctx->state))
		set_bit(HWQ_SCHED_RESTART, &hctx->state);
}

void blk_mq_sched_restart(blk_mq_hw_queue *hctx)
{
	/* A plain test first: it runs at every request's end, the atomic clear only when asked. */
	if (test_bit(HWQ_SCHED_RESTART, &hctx->state) &&
	    test_and_clear_bit(HWQ_SCHED_RESTART, &hctx->state))
		blk_mq_run_hw_queue(hctx, true);
}

void blk_mq_sched_dispatch_requests(blk_mq_hw_queue *hctx)
{
	if (blk_queue_flag_test(QF_QUIESCED, hctx->queue))
		return;
	if (dispatch_pass(hctx) == -EAGAIN && dispatch_pass(hctx) == -EAGAIN)
		blk_mq_run_hw_queue(hctx, true);
}

bool blk_mq_sched_bio_merge(request_queue *q, bio *b, unsigned segs)
{
	io_scheduler_queue *e = q->scheduler;
	if (e && e->type->ops.merge_bio)
		return e->type->ops.merge_bio(q, b, segs);
	blk_mq_sw_queue *swq = blk_mq_current_sw_queue(q);
	blk_mq_hw_queue *hctx = blk_mq_op_hw_queue(swq, b->op_flags);
	list_head *l = &swq->lists[hctx->type];
	if (list_empty(l))
		return false;
	spin_lock(&swq->lock);
	bool merged = blk_bio_list_merge(q, l, b, segs);
	spin_unlock(&swq->lock);
	return merged;
}

} // extern "C"
