/*
 * Request time-outs: arming the queue's timer when a request starts, with
 * a coarse rounding (about a second) and a bound of 5 s, so that a stream
 * of requests does not re-arm the timer for each one.
 */
#include <norva/blk_mq.h>
#include <norva/jiffies.h>
#include <norva/timer.h>

namespace
{

/* The next power of two of the tick rate, minus one: 1023 at 1000 Hz. */
constexpr unsigned long round_mask()
{
	unsigned long p = 1;
	while (p < HZ)
		p <<= 1;
	return p - 1;
}
constexpr unsigned long TIMEOUT_ROUND = round_mask() + 1;
static_assert(TIMEOUT_ROUND == 1024);

/* The longest a time-out timer is set ahead, and the lateness it may keep. */
constexpr unsigned long MAX_TIMEOUT_TICKS = 5000;
constexpr unsigned long TIMER_SLACK_TICKS = HZ / 2;

} // namespace

extern "C" {

unsigned long blk_timeout_expiry(unsigned long deadline)
{
	unsigned long expiry = deadline + TIMEOUT_ROUND;
	unsigned long bound = jiffies + MAX_TIMEOUT_TICKS + TIMEOUT_ROUND;
	return time_after(expiry, bound) ? bound : expiry;
}

void blk_add_timer(blk_request *rq)
{
	request_queue *q = rq->queue;
	if (!rq->timeout)
		rq->timeout = q->request_timeout;
	rq->flags &= ~RF_TIMED_OUT;
	unsigned long deadline = jiffies + rq->timeout;
	store_once(rq->deadline, deadline);
	unsigned long expiry = blk_timeout_expiry(deadline);
	if (!timer_pending(&q->expiry_timer) ||
	    time_before_eq(expiry + TIMER_SLACK_TICKS, q->expiry_timer.expires))
		(void)mod_timer(&q->expiry_timer, expiry);
}

} // extern "C"
