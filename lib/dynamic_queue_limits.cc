/*
 * Dynamic queue limits: the completion-side adjustment of the limit and the
 * stall detection over the queueing history.
 */
#include <norva/bug.h>
#include <norva/dynamic_queue_limits.h>
#include <norva/kernel.h>

namespace
{

/* a - b when positive, else 0 (on the signed difference of the counters). */
inline unsigned posdiff(unsigned a, unsigned b)
{
	return int(a - b) > 0 ? a - b : 0;
}

/*
 * A stall: a stretch of at least stall_threshold jiffies without a
 * completion, in whose first half something was queued.
 */
void check_stall(dql_state *dql)
{
	unsigned threshold = dql->stall_threshold;
	unsigned long now = jiffies;

	if (!threshold || !time_after_eq(now, dql->last_stall_check + threshold))
		return;
	unsigned long head = load_once(dql->history_head);
	unsigned long start = (head - (DQL_HIST_LEN - 1)) * BITS_PER_LONG;
	if (time_before(start, dql->last_stall_check + 1))
		start = dql->last_stall_check + 1;
	unsigned long end = head * BITS_PER_LONG + (BITS_PER_LONG - 1);
	if (time_before(now, end + threshold / 2))
		end = now - threshold / 2;
	for (unsigned long t = start; time_before_eq(t, end); t++) {
		unsigned long bit = t % (DQL_HIST_LEN * BITS_PER_LONG);
		if (dql->queue_history[bit / BITS_PER_LONG] & (1UL << (bit % BITS_PER_LONG))) {
			dql->stall_count++;
			dql->stall_longest =
			    u16(max(unsigned(dql->stall_longest), unsigned(now - t)));
			break;
		}
	}
	dql->last_stall_check = now;
}

} // namespace

extern "C" {

void dql_reset(dql_state *dql)
{
	dql->limit = dql->limit_min;
	dql->queued_total = 0;
	dql->completed_total = 0;
	dql->last_object_size = 0;
	dql->prev_queued_total = 0;
	dql->prev_last_object_size = 0;
	dql->prev_over_limit = 0;
	dql->lowest_slack = ~0u;
	dql->slack_start = jiffies;
	dql->last_stall_check = jiffies;
	dql->history_head = jiffies / BITS_PER_LONG;
	for (unsigned long &w : dql->queue_history)
		w = 0;
}

void dql_setup(dql_state *dql, unsigned hold_time)
{
	dql->slack_hold = hold_time;
	dql->limit_max = DQL_MAX_LIMIT;
	dql->limit_min = 0;
	dql->stall_threshold = 0;
	dql->stall_longest = 0;
	dql->stall_count = 0;
	dql_reset(dql);
}

void dql_completed(dql_state *dql, unsigned count)
{
	unsigned queued = load_once(dql->queued_total);

	BUG_ON(count > queued - dql->completed_total);
	unsigned completed = dql->completed_total + count;
	unsigned limit = dql->limit;
	int over = int(queued - dql->completed_total - limit);
	bool in_progress = queued != completed;
	bool prev_in_progress = dql->prev_queued_total != dql->completed_total;
	bool all_prev_completed = int(completed - dql->prev_queued_total) >= 0;

	if ((over > 0 && !in_progress) || (dql->prev_over_limit && all_prev_completed)) {
		/* Starved: the queue ran dry while it was held back. */
		limit += posdiff(completed, dql->prev_queued_total) + dql->prev_over_limit;
		dql->slack_start = jiffies;
		dql->lowest_slack = ~0u;
	} else if (in_progress && prev_in_progress && !all_prev_completed) {
		/* Not starved: the slack that persisted over the hold period can go. */
		unsigned slack = posdiff(limit + dql->prev_over_limit, 2 * count);
		unsigned slack_last =
		    dql->prev_over_limit ? posdiff(dql->prev_last_object_size, dql->prev_over_limit)
					 : 0;
		slack = max(slack, slack_last);
		if (slack < dql->lowest_slack)
			dql->lowest_slack = slack;
		if (time_after(jiffies, dql->slack_start + dql->slack_hold)) {
			limit = posdiff(limit, dql->lowest_slack);
			dql->slack_start = jiffies;
			dql->lowest_slack = ~0u;
		}
	}

	limit = clamp(limit, dql->limit_min, dql->limit_max);
	if (limit != dql->limit) {
		dql->limit = limit;
		over = 0;
	}
	dql->stop_threshold = limit + completed;
	dql->prev_over_limit = unsigned(max(over, 0));
	dql->prev_last_object_size = load_once(dql->last_object_size);
	dql->completed_total = completed;
	dql->prev_queued_total = queued;
	check_stall(dql);
}

} /* extern "C" */
