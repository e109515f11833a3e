/*
 * High-resolution timers. Each of the eight clock queues (four clocks, hard
 * and soft expiry) is a linked time queue whose first expiry is cached, so
 * that the next event is a scan of eight values. Until the tick code allows
 * one-shot mode the tick runs expired timers; afterwards the clock-event
 * device is programmed for the earliest expiry and its interrupt runs them.
 * A timer's range (soft to hard expiry) lets neighbours share an interrupt.
 *
 * One processor: the state has one instance; its lock is interrupts off
 * with the preemption count raised.
 */
#include <norva/bug.h>
#include <norva/clockchips.h>
#include <norva/errno.h>
#include <norva/interrupt.h>
#include <norva/jump_label.h>
#include <norva/kstrtox.h>
#include <norva/math64.h>
#include <norva/panic.h>
#include <norva/byteorder.h>
#include <norva/printk.h>
#include <norva/sched.h>
#include <norva/spinlock.h>
#include <norva/tick.h>
#include <norva/time64.h>
#include <norva/timekeeping.h>
#include <norva/user_copy.h>

#include <norva/hrtimer.h>
#include <norva/timerfd.h>

#include "time_internal.h"

namespace
{

// Expiry drops this lock around each callback, so callbacks may start or cancel timers, and timer
// state has to be checked again afterwards.
constinit DEFINE_SPINLOCK(hrtimer_lock);

/* Switched on after the first switch to high-resolution mode. */
constinit static_key_false hrtimer_highres_key = STATIC_KEY_FALSE_INIT;

constexpr ktime_t HANG_PROGRAM_MAX = 100 * NSEC_PER_MSEC;

hrtimer_cpu_state &st = hrtimer_state;

/* A sum of a caller's values: negative or wrapped becomes the maximum. */
ktime_t ktime_add_saturating(ktime_t a, ktime_t b)
{
	ktime_t r = ktime_t(u64(a) + u64(b));
	/* Two non-negative values only overflow into the sign: one test for the usual case. */
	if ((a | b) >= 0)
		return r < 0 ? KTIME_MAX : r;
	// A single negative operand ends at the maximum: -5 and 10 give 5, which is below 10.
	if (r < 0 || r < a || r < b)
		return KTIME_MAX;
	return r;
}

hrtimer *timer_of(timerqueue_linked_node *node)
{
	return node ? record_of(node, hrtimer, node) : nullptr;
}

/* Refreshes the queue offsets from timekeeping; the monotonic time now. */
ktime_t sync_offsets(void)
{
	/*
	 * Timekeeping updates the hard queues' offsets in place; the soft
	 * queues take copies. The monotonic queues' offsets stay 0.
	 */
	ktime_t now = timekeeping_update_offsets_now(&st.clock_was_set_seq, &st.queues[1].offset,
						     &st.queues[2].offset, &st.queues[3].offset);
	for (unsigned i = 1; i < 4; ++i)
		st.queues[i + 4].offset = st.queues[i].offset;
	return now;
}

int noop_callback(hrtimer *)
{
	return HRTIMER_NORESTART;
}

// Inserts in order of the hard expiry and keeps two caches in step: the queue's bit in
// active_queues and, for a new front, expires_next. Returns whether the timer became the front;
// programming the device is left to the caller.
bool enqueue(hrtimer *timer, hrtimer_clock_queue *q)
{
	WARN_ON_ONCE(!st.online);
	st.active_queues |= 1u << q->index;
	timer->state = 1;
	bool first = timerqueue_insert_linked(&q->active, &timer->node);
	if (first)
		q->expires_next = timer->node.expires;
	return first;
}

/* Earliest expiry in monotonic time of the active queues in mask, and its timer. */
ktime_t scan_queues(u32 mask, hrtimer **which)
{
	// Each queue's expiry is in its own clock, and taking off the offset makes them comparable.
	// With a realtime offset of 1000, an expiry at 1500 is monotonic 500 and beats a monotonic
	// timer at 600. On a tie the lower queue wins.
	ktime_t best = KTIME_MAX;
	*which = nullptr;
	u32 active = st.active_queues & mask;
	while (active) {
		unsigned i = unsigned(__builtin_ctz(active));
		active &= active - 1;
		hrtimer_clock_queue *q = &st.queues[i];
		ktime_t cand = q->expires_next - q->offset;
		if (cand < best) {
			best = cand;
			*which = timer_of(timerqueue_linked_first(&q->active));
		}
	}
	return best;
}

// While the soft interrupt is pending, the soft queues are left out: their expired timers wait for
// that interrupt, and counting them would yield an event already past again and again.
ktime_t next_event_update(void)
{
	if (!st.softirq_activated) {
		st.softirq_expires_next = scan_queues(HRTIMER_SOFT_MASK, &st.softirq_next_timer);
	}
	ktime_t next = scan_queues(HRTIMER_HARD_MASK, &st.next_timer);
	if (!st.softirq_activated && st.softirq_expires_next < next) {
		next = st.softirq_expires_next;
		st.next_timer = st.softirq_next_timer;
	}
	return next < 0 ? 0 : next;
}

/* now: the monotonic time just read, or negative to have the device path read it. */
void program_device(ktime_t expires, ktime_t now)
{
	// Without one-shot mode the tick finds the expiries by itself. After a hang the device holds a
	// pause that a newly started timer must not shorten; the next interrupt clears the flag.
	if (st.hres_active && !st.hang_detected)
		(void)tick_program_next_from(expires, now, true);
}

void reprogram_all(bool skip_equal, ktime_t now = -1)
{
	ktime_t next = next_event_update();
	if (skip_equal && next == st.expires_next)
		return;
	st.expires_next = next;
	program_device(next, now);
}

// new_state is 0 for a timer that becomes inactive, or 1 when it goes straight back, so that it
// does not look inactive in between. Callers that work out the next event themselves pass
// reprogram as false.
void dequeue(hrtimer *timer, hrtimer_clock_queue *q, u8 new_state, bool reprogram)
{
	if (!timer->state)
		return;
	timer->state = new_state;
	bool was_first = timerqueue_linked_first(&q->active) == &timer->node;
	if (!timerqueue_remove_linked(&q->active, &timer->node))
		st.active_queues &= ~(1u << q->index);
	timerqueue_linked_init(&timer->node);
	if (!was_first)
		return;
	hrtimer *first = timer_of(timerqueue_linked_first(&q->active));
	q->expires_next = first ? first->node.expires : KTIME_MAX;
	// Removing a lazy timer leaves the device as it is, at the price of an interrupt that may find
	// nothing due. Inside the interrupt, the handler scans the queues afterwards anyway.
	if (reprogram && timer == st.next_timer && !timer->is_lazy && !st.in_hrtirq)
		reprogram_all(true);
}

/* Programs for a timer that became first; soft timers also set the soft interrupt's next. */
void reprogram_for(hrtimer *timer, ktime_t now = -1)
{
	hrtimer_clock_queue *q = timer->queue;
	ktime_t expires = timer->node.expires - q->offset;
	if (WARN_ON_ONCE(timer->node.expires < 0) || expires < 0)
		expires = 0;
	if (timer->is_soft) {
		if (st.softirq_activated || expires >= st.softirq_expires_next)
			return;
		st.softirq_next_timer = timer;
		st.softirq_expires_next = expires;
		if (expires >= st.expires_next)
			return;
	}
	if (expires >= st.expires_next || st.in_hrtirq)
		return;
	st.next_timer = timer;
	st.expires_next = expires;
	program_device(expires, now);
}

/* The start; false only when asked to and the timer had already expired (left inactive). */
bool start_locked(hrtimer *timer, ktime_t tim, u64 delta_ns, u32 mode, bool check_expired)
{
	WARN_ON_ONCE(bool(timer->is_soft) != bool(mode & HRTIMER_MODE_SOFT));
	hrtimer_clock_queue *q = timer->queue;
	bool local = st.online;
	/* A relative start on the monotonic clock reads the time once, for the device too. */
	ktime_t mono_now = -1;
	if (mode & HRTIMER_MODE_REL) {
		ktime_t clock_now;
		if (q->clock_id == CLOCK_MONOTONIC)
			clock_now = mono_now = ktime_get();
		else
			clock_now = hrtimer_clock_now(timer);
		tim = ktime_add_saturating(tim, clock_now);
	}
	// Slack above KTIME_MAX is cut first, as the conversion to a signed time would turn it
	// negative.
	ktime_t hard =
	    ktime_add_saturating(tim, ktime_t(delta_ns > u64(KTIME_MAX) ? KTIME_MAX : delta_ns));
	// Taken before the queue changes, since removing the timer can already choose another
	// next_timer.
	bool was_next = st.next_timer == timer;
	bool first;

	if (!local) {
		dequeue(timer, q, 1, true);
		timer->soft_expires = tim;
		timer->node.expires = hard;
		first = enqueue(timer, q);
	} else if (!timer->state) {
		timer->soft_expires = tim;
		timer->node.expires = hard;
		first = enqueue(timer, q);
	} else {
		// An active timer stays where it is when its new hard expiry still fits between its
		// neighbours, which saves a removal and an insertion. Between 100 and 300, a move to 250
		// or 300 is made in place, a move to 350 is not.
		hrtimer *next = timer_of(timerqueue_linked_next(&timer->node));
		hrtimer *prev = timer_of(timerqueue_linked_prev(&timer->node));
		if ((next && next->node.expires < hard) || (prev && prev->node.expires > hard)) {
			bool was_first = !prev;
			(void)timerqueue_remove_linked(&q->active, &timer->node);
			timerqueue_linked_init(&timer->node);
			timer->soft_expires = tim;
			timer->node.expires = hard;
			first = timerqueue_insert_linked(&q->active, &timer->node);
			if (first) {
				q->expires_next = hard;
			} else if (was_first) {
				q->expires_next =
				    timer_of(timerqueue_linked_first(&q->active))->node.expires;
			}
		} else {
			timer->soft_expires = tim;
			timer->node.expires = hard;
			first = !prev;
			if (first)
				q->expires_next = hard;
		}
	}

	// The handler scans the queues again after its callbacks, so the device needs no programming
	// here, and a timer that is already due is found by that scan.
	if (st.in_hrtirq)
		return true;
	// force: the device may be set for this timer's old expiry, so all queues are scanned again; a
	// lazy timer that moved later lets the old event stand. single: a new front of its queue is
	// compared with the current event on its own.
	bool force = false, single = false;
	if (was_next)
		force = !timer->is_lazy || st.expires_next > hard - q->offset;
	else
		single = first;
	if (check_expired && (force || single)) {
		ktime_t soft = timer->soft_expires - q->offset;
		// The first test spares a clock read when an earlier event is pending anyway. An expired
		// timer is taken off without running its callback; with force the device still has to
		// leave the old expiry.
		if (soft < st.expires_next && soft <= (mono_now < 0 ? ktime_get() : mono_now)) {
			dequeue(timer, q, 0, false);
			if (force)
				reprogram_all(false, mono_now);
			return false;
		}
	}
	if (force)
		reprogram_all(false, mono_now);
	else if (single)
		reprogram_for(timer, mono_now);
	return true;
}

// The queue is ordered by hard expiry but the test is on the soft one. With A at 100 to 200 and B
// at 50 to 300, nothing runs at time 60, because A is in front and not yet due; at 100 both run.
void expire_queues(ktime_t now, unsigned long *flags, u32 mask) NO_THREAD_SAFETY_ANALYSIS
{
	u32 active = st.active_queues & mask;
	while (active) {
		unsigned i = unsigned(__builtin_ctz(active));
		active &= active - 1;
		hrtimer_clock_queue *q = &st.queues[i];
		ktime_t base_now = now + q->offset;
		hrtimer *timer;
		while ((timer = timer_of(timerqueue_linked_first(&q->active))) &&
		       timer->soft_expires <= base_now) {
			// state drops to 0 before the call, so running is what tells a cancel that the
			// callback is in progress. The 0 also lets the callback move its own expiry with
			// hrtimer_forward_overrun.
			q->running = timer;
			++q->seq;
			dequeue(timer, q, 0, false);
			int (*fn)(hrtimer *) = timer->function;
			spin_unlock_irqrestore(&hrtimer_lock, *flags);
			int restart = fn(timer);
			spin_lock_irqsave(&hrtimer_lock, *flags);
			// The callback may have started its timer again itself, and a second insertion would
			// corrupt the queue. After HRTIMER_NORESTART the timer is not read any more, only its
			// address compared, since its owner may have given it up.
			if (restart == HRTIMER_RESTART && !timer->state)
				(void)enqueue(timer, q);
			++q->seq;
			WARN_ON_ONCE(q->running != timer);
			q->running = nullptr;
		}
	}
}

void raise_soft_if_due(ktime_t now)
{
	if (st.softirq_expires_next <= now) {
		// The maximum keeps a further pass from raising the interrupt again before the action has
		// run.
		st.softirq_expires_next = KTIME_MAX;
		st.softirq_activated = 1;
		softirq_mark_pending(HRTIMER_SOFTIRQ);
	}
}

void switch_to_highres(void)
{
	if (tick_enter_oneshot_mode(hrtimer_event_handler) != 0) {
		pr_warn("Could not switch to high resolution mode on CPU %u\n", 0u);
		return;
	}
	// Set before the tick's own timer is started, because program_device does nothing until then.
	st.hres_active = 1;
	hrtimer_resolution = 1;
	tick_sched_timer_setup(true);
	unsigned long flags;
	spin_lock_irqsave(&hrtimer_lock, flags);
	reprogram_all(false);
	spin_unlock_irqrestore(&hrtimer_lock, flags);
	/* No work queue yet: the key is switched on here, once. */
	if (!static_branch_unlikely(&hrtimer_highres_key))
		static_key_enable_now(&hrtimer_highres_key.key);
}

int sleeper_wake(hrtimer *timer)
{
	hrtimer_sleep_waiter *sl = record_of(timer, hrtimer_sleep_waiter, timer);
	// A null task tells the sleeper that the time is up, so it is cleared before the wake-up. The
	// pointer is copied first, as the woken sleeper may leave and take sl with it.
	task_struct *task = sl->task;
	sl->task = nullptr;
	if (task)
		wake_up_process(task);
	return HRTIMER_NORESTART;
}

} // namespace

extern "C" {

#define HRTIMER_QUEUE(i, id)                                                             \
	{                                                                                \
		.cpu_state = &hrtimer_state, .index = i, .clock_id = id,                 \
		.expires_next = KTIME_MAX, .running = nullptr, .active = {}, .offset = 0 \
	}
/* Usable before start-up (the host tests use it so); start-up sets it again. */
constinit hrtimer_cpu_state hrtimer_state = {
    .clock_was_set_seq = ~0u,
    .expires_next = KTIME_MAX,
    .softirq_expires_next = KTIME_MAX,
    .queues = {HRTIMER_QUEUE(0, CLOCK_MONOTONIC), HRTIMER_QUEUE(1, CLOCK_REALTIME),
	       HRTIMER_QUEUE(2, CLOCK_BOOTTIME), HRTIMER_QUEUE(3, CLOCK_TAI),
	       HRTIMER_QUEUE(4, CLOCK_MONOTONIC), HRTIMER_QUEUE(5, CLOCK_REALTIME),
	       HRTIMER_QUEUE(6, CLOCK_BOOTTIME), HRTIMER_QUEUE(7, CLOCK_TAI)},
};
#undef HRTIMER_QUEUE
u32 hrtimer_resolution = u32(TICK_NSEC);
bool hrtimer_highres_enabled = true;

int hrtimer_highres_option(const char *value)
{
	bool on;
	if (kstrtobool(value, &on) == 0)
		hrtimer_highres_enabled = on;
	return 1;
}

s64 ktime_divide(s64 value, u64 divisor)
{
	bool negative = value < 0;
	u64 v = negative ? u64(-value) : u64(value);
	u64 q = div64_u64(v, divisor);
	return negative ? -s64(q) : s64(q);
}

ktime_t hrtimer_clockid_now(s32 clock_id)
{
	switch (clock_id) {
	case CLOCK_REALTIME:
		return ktime_get_real();
	case CLOCK_BOOTTIME:
		return ktime_get_boottime();
	case CLOCK_TAI:
		return ktime_get_clocktai();
	case CLOCK_MONOTONIC:
		return ktime_get();
	default:
		WARN(true, "Invalid clockid %d. Using MONOTONIC\n", clock_id);
		return ktime_get();
	}
}

ktime_t hrtimer_clock_now(const hrtimer *timer)
{
	return hrtimer_clockid_now(timer->queue->clock_id);
}

// Picks the queue from clock and mode, and later starts keep it. The whole timer is cleared first,
// links included, so it must not be queued.
void hrtimer_setup(hrtimer *timer, int (*function)(hrtimer *), s32 clock_id, u32 mode)
{
	__builtin_memset(timer, 0, sizeof(*timer));
	unsigned idx;
	switch (clock_id) {
	case CLOCK_REALTIME:
		// A relative time must not stretch or shrink when the wall clock is set, so it runs on the
		// monotonic queue.
		idx = (mode & HRTIMER_MODE_REL) ? 0 : 1;
		break;
	case CLOCK_MONOTONIC:
		idx = 0;
		break;
	case CLOCK_BOOTTIME:
		idx = 2;
		break;
	case CLOCK_TAI:
		idx = 3;
		break;
	default:
		WARN(true, "Invalid clockid %d. Using MONOTONIC\n", clock_id);
		idx = 0;
	}
	bool soft = mode & HRTIMER_MODE_SOFT;
	if (soft)
		idx += 4;
	timer->is_soft = soft;
	timer->is_hard = !soft;
	timer->is_lazy = (mode & HRTIMER_MODE_LAZY) != 0;
	timer->queue = &st.queues[idx];
	timerqueue_linked_init(&timer->node);
	if (WARN_ON_ONCE(!function))
		function = noop_callback;
	timer->function = function;
}

void hrtimer_sleeper_setup(hrtimer_sleep_waiter *sl, s32 clock_id, u32 mode)
{
	hrtimer_setup(&sl->timer, sleeper_wake, clock_id, mode);
	sl->task = get_current();
}

void hrtimer_start_range_ns(hrtimer *timer, ktime_t tim, u64 delta_ns, u32 mode)
{
	unsigned long flags;
	spin_lock_irqsave(&hrtimer_lock, flags);
	(void)start_locked(timer, tim, delta_ns, mode, false);
	spin_unlock_irqrestore(&hrtimer_lock, flags);
}

bool hrtimer_start_range_ns_or_expired(hrtimer *timer, ktime_t tim, u64 delta_ns, u32 mode)
{
	unsigned long flags;
	spin_lock_irqsave(&hrtimer_lock, flags);
	bool queued = start_locked(timer, tim, delta_ns, mode, true);
	spin_unlock_irqrestore(&hrtimer_lock, flags);
	return queued;
}

// Starts from the expiries stored in the timer: soft 1000 and hard 1500 give a slack of 500. If
// the time is already past, task is cleared as sleeper_wake would do, and the caller stays
// runnable instead of waiting for a callback.
void hrtimer_sleeper_start_at_expiry(hrtimer_sleep_waiter *sl, u32 mode)
{
	ktime_t soft = sl->timer.soft_expires;
	u64 slack = u64(sl->timer.node.expires - soft);
	if (!hrtimer_start_range_ns_or_expired(&sl->timer, soft, slack, mode)) {
		sl->task = nullptr;
		store_once(get_current()->run_state, u32(TASK_RUNNING));
	}
}

// Returns 1 when a queued timer was taken off, 0 when there was nothing to take, and -1 while the
// callback runs; then nothing is changed, even if the callback has queued the timer again.
int hrtimer_try_to_cancel(hrtimer *timer)
{
	unsigned long flags;
	spin_lock_irqsave(&hrtimer_lock, flags);
	int ret = 0;
	hrtimer_clock_queue *q = timer->queue;
	if (q->running == timer) {
		ret = -1;
	} else if (timer->state) {
		dequeue(timer, q, 0, true);
		ret = 1;
	}
	spin_unlock_irqrestore(&hrtimer_lock, flags);
	return ret;
}

// Repeats until the callback has finished. A callback must not call it on its own timer: running
// is cleared only after the callback returns, so the loop would not end.
int hrtimer_cancel(hrtimer *timer)
{
	int ret;
	do
		ret = hrtimer_try_to_cancel(timer);
	while (ret < 0);
	return ret;
}

bool hrtimer_active(const hrtimer *timer)
{
	for (;;) {
		const hrtimer_clock_queue *q = load_once(timer->queue);
		u32 seq = load_once(q->seq);
		if (seq & 1) {
			barrier();
			continue;
		}
		bool active = timer->state != 0 || load_once(q->running) == timer;
		if (load_once(q->seq) == seq && load_once(timer->queue) == q)
			return active;
	}
}

void hrtimer_update_function(hrtimer *timer, int (*function)(hrtimer *))
{
	unsigned long flags;
	spin_lock_irqsave(&hrtimer_lock, flags);
	if (!WARN_ON_ONCE(!function))
		timer->function = function;
	spin_unlock_irqrestore(&hrtimer_lock, flags);
}

// Moves the expiry past now in whole intervals and returns their number. With expiry 100, interval
// 30, now 175 and a resolution of 1, two steps reach 160; that is not later than now, so a third
// leads to 190 and 3 is returned.
u64 hrtimer_forward_overrun(hrtimer *timer, ktime_t now, ktime_t interval)
{
	ktime_t delta = now - timer->node.expires;
	if (delta < 0)
		return 0;
	if (WARN_ON(timer->state))
		return 0;
	if (interval < ktime_t(hrtimer_resolution))
		interval = hrtimer_resolution;
	u64 n = 1;
	if (delta >= interval) {
		s64 k = ktime_divide(delta, u64(interval));
		timer->soft_expires += k * interval;
		timer->node.expires += k * interval;
		if (timer->node.expires > now)
			return u64(k);
		n = u64(k) + 1;
	}
	timer->soft_expires = ktime_add_saturating(timer->soft_expires, interval);
	timer->node.expires = ktime_add_saturating(timer->node.expires, interval);
	return n;
}

ktime_t hrtimer_time_left(const hrtimer *timer)
{
	unsigned long flags;
	spin_lock_irqsave(&hrtimer_lock, flags);
	ktime_t left = timer->node.expires - hrtimer_clock_now(timer);
	spin_unlock_irqrestore(&hrtimer_lock, flags);
	return left;
}

ktime_t hrtimer_next_event_ns(void)
{
	unsigned long flags;
	spin_lock_irqsave(&hrtimer_lock, flags);
	ktime_t next = KTIME_MAX;
	if (!st.hres_active) {
		hrtimer *t;
		ktime_t soft =
		    st.softirq_activated ? KTIME_MAX : scan_queues(HRTIMER_SOFT_MASK, &t);
		ktime_t hard = scan_queues(HRTIMER_HARD_MASK, &t);
		next = soft < hard ? soft : hard;
	}
	spin_unlock_irqrestore(&hrtimer_lock, flags);
	return next;
}

ktime_t hrtimer_next_event_excluding(const hrtimer *exclude)
{
	unsigned long flags;
	spin_lock_irqsave(&hrtimer_lock, flags);
	ktime_t best = KTIME_MAX;
	if (st.hres_active) {
		for (unsigned i = 0; i < HRTIMER_MAX_QUEUES; ++i) {
			hrtimer_clock_queue *q = &st.queues[i];
			hrtimer *t = timer_of(timerqueue_linked_first(&q->active));
			if (t == exclude)
				t = timer_of(timerqueue_linked_next(&t->node));
			if (t && t->node.expires - q->offset < best)
				best = t->node.expires - q->offset;
		}
	}
	spin_unlock_irqrestore(&hrtimer_lock, flags);
	return best;
}

// Each pass raises the soft interrupt if due, runs the hard queues, reads the time again and looks
// for the next event. If that has already passed, another pass follows, up to three in all, before
// the device is programmed.
void hrtimer_event_handler(clockevent_device *dev)
{
	BUG_ON(!st.hres_active);
	++st.nr_events;
	dev->next_event = KTIME_MAX;
	dev->next_event_forced = 0;
	unsigned long flags;
	spin_lock_irqsave(&hrtimer_lock, flags);
	ktime_t entry = sync_offsets(), now = entry, next;
	int retries = 3;
	for (;;) {
		st.in_hrtirq = 1;
		st.expires_next = KTIME_MAX;
		raise_soft_if_due(now);
		expire_queues(now, &flags, HRTIMER_HARD_MASK);
		now = sync_offsets();
		next = next_event_update();
		st.hang_detected = 0;
		if (next >= now)
			break;
		if (--retries == 0) {
			u32 delta = u32(now - entry);
			if (delta > st.max_hang_time)
				st.max_hang_time = delta;
			++st.nr_hangs;
			st.hang_detected = 1;
			break;
		}
		++st.nr_retries;
	}
	st.expires_next = next;
	st.in_hrtirq = 0;
	// After a hang the rest of the system gets the processor for as long as the longest hang so
	// far, with a cap: 30 ms gives 30, 150 ms gives 100. expires_next keeps the true next expiry
	// meanwhile.
	if (st.hang_detected) {
		ktime_t wait = st.max_hang_time < HANG_PROGRAM_MAX ? ktime_t(st.max_hang_time)
								   : HANG_PROGRAM_MAX;
		(void)tick_program_next(ktime_get() + wait, true);
	} else {
		(void)tick_program_next_from(next, now, true);
	}
	spin_unlock_irqrestore(&hrtimer_lock, flags);
}

void hrtimer_softirq_action(void)
{
	unsigned long flags;
	spin_lock_irqsave(&hrtimer_lock, flags);
	ktime_t now = sync_offsets();
	expire_queues(now, &flags, HRTIMER_SOFT_MASK);
	st.softirq_activated = 0;
	st.softirq_expires_next = scan_queues(HRTIMER_SOFT_MASK, &st.softirq_next_timer);
	if (st.softirq_next_timer)
		reprogram_for(st.softirq_next_timer);
	spin_unlock_irqrestore(&hrtimer_lock, flags);
}

void hrtimer_tick_expire(void)
{
	/*
	 * In high-resolution mode the tick is itself a timer callback run by
	 * the expiry loop: running the queues from it again would nest that
	 * loop on the queue it is walking.
	 */
	if (st.hres_active)
		return;
	if (tick_check_oneshot_switch(!hrtimer_highres_enabled)) {
		switch_to_highres();
		if (st.hres_active)
			return;
	}
	unsigned long flags;
	spin_lock_irqsave(&hrtimer_lock, flags);
	ktime_t now = sync_offsets();
	raise_soft_if_due(now);
	expire_queues(now, &flags, HRTIMER_HARD_MASK);
	/* Keep the next event current for the timers started until the next tick. */
	st.expires_next = next_event_update();
	spin_unlock_irqrestore(&hrtimer_lock, flags);
}

void hrtimer_clocks_changed(u32 mask)
{
	(void)mask;
	unsigned long flags;
	spin_lock_irqsave(&hrtimer_lock, flags);
	(void)sync_offsets();
	spin_unlock_irqrestore(&hrtimer_lock, flags);
	timerfd_clocks_changed();
}

void hrtimer_clocks_changed_later(void)
{
	/* No system work queue yet: the offsets are refreshed at once. */
	hrtimer_clocks_changed(CLOCK_SET_WALL);
}

void clock_was_set(unsigned int bases)
{
	hrtimer_clocks_changed(bases);
}

void clock_was_set_delayed(void)
{
	hrtimer_clocks_changed_later();
}

void hrtimer_resume_local(void)
{
	unsigned long flags;
	spin_lock_irqsave(&hrtimer_lock, flags);
	(void)sync_offsets();
	if (st.hres_active)
		reprogram_all(false);
	else
		(void)next_event_update();
	spin_unlock_irqrestore(&hrtimer_lock, flags);
}

void hrtimers_boot_init(void)
{
	for (unsigned i = 0; i < HRTIMER_MAX_QUEUES; ++i) {
		hrtimer_clock_queue *q = &st.queues[i];
		*q = {};
		q->cpu_state = &st;
		q->index = i;
		// Queues 0 to 3 are the hard ones and 4 to 7 the soft ones in the same clock order, which
		// hrtimer_setup and sync_offsets rely on.
		q->clock_id = s32(i % 4 == 0   ? CLOCK_MONOTONIC
				  : i % 4 == 1 ? CLOCK_REALTIME
				  : i % 4 == 2 ? CLOCK_BOOTTIME
					       : CLOCK_TAI);
		q->expires_next = KTIME_MAX;
		timerqueue_linked_init_head(&q->active);
	}
	st.cpu = 0;
	st.active_queues = 0;
	st.hres_active = 0;
	st.next_timer = st.softirq_next_timer = nullptr;
	st.expires_next = st.softirq_expires_next = KTIME_MAX;
	st.online = 1;
	softirq_register(HRTIMER_SOFTIRQ, hrtimer_softirq_action);
}

// A successful copy still returns the restart code, because the sleep itself did not finish; a
// failed copy replaces it with -EFAULT.
long hrtimer_copy_remaining(const nanosleep_restart *restart, ktime_t left)
{
	if (restart->layout == 0)
		return -ERESTART_RESTARTBLOCK; /* no remaining-time pointer: nothing to copy */
	timespec64 ts = ktime_to_timespec64(left < 0 ? 0 : left);
	if (restart->layout == 1) {
		s64 words[2] = {ts.tv_sec, s64(ts.tv_nsec)};
		be64 out[2] = {cpu_to_be64(u64(words[0])), cpu_to_be64(u64(words[1]))};
		if (_copy_to_user(restart->rmtp, out, sizeof(out)))
			return -EFAULT;
	} else if (restart->layout == 2) {
		be32 out[2] = {cpu_to_be32(u32(ts.tv_sec)), cpu_to_be32(u32(ts.tv_nsec))};
		if (_copy_to_user(restart->rmtp, out, sizeof(out)))
			return -EFAULT;
	} else {
		panic("hrtimer: remaining time in unknown layout %u", unsigned(restart->layout));
	}
	return -ERESTART_RESTARTBLOCK;
}

// An interrupted relative sleep leaves its absolute expiry, its clock and the function to go on
// with in the record. restart has to be the nanosleep member of a restart_record, which is found
// from its address.
long hrtimer_sleep_for(ktime_t t, u32 mode, s32 clock_id, nanosleep_restart *restart)
{
	hrtimer_sleep_waiter sl;
	hrtimer_sleeper_setup(&sl, clock_id, mode);
	hrtimer_set_expires_range_ns(&sl.timer, t, get_current()->timer_slack_ns);
	long ret = hrtimer_nanosleep_wait(&sl, mode);
	if (ret != -ERESTART_RESTARTBLOCK)
		return ret;
	if (!(mode & HRTIMER_MODE_REL))
		return -ERESTARTNOHAND;
	// The queue's clock, not clock_id: a relative realtime sleep runs on the monotonic queue, and
	// its expiry only makes sense there. The start has already turned the relative time into an
	// absolute one.
	restart->clock_id = sl.timer.queue->clock_id;
	restart->expires = hrtimer_get_expires(&sl.timer);
	record_of(restart, restart_record, nanosleep)->fn = hrtimer_sleep_resume;
	return hrtimer_copy_remaining(restart, hrtimer_time_left(&sl.timer));
}

long hrtimer_sleep_resume(restart_record *r)
{
	hrtimer_sleep_waiter sl;
	hrtimer_sleeper_setup(&sl, r->nanosleep.clock_id, HRTIMER_MODE_ABS);
	// No slack here, as the stored value is the hard expiry, which already contains it.
	hrtimer_set_expires_range_ns(&sl.timer, r->nanosleep.expires, 0);
	long ret = hrtimer_nanosleep_wait(&sl, HRTIMER_MODE_ABS);
	if (ret != -ERESTART_RESTARTBLOCK)
		return ret;
	return hrtimer_copy_remaining(&r->nanosleep, hrtimer_time_left(&sl.timer));
}

} // extern "C"
