/*
 * Deadline bandwidth: admission control against the global limit that the
 * real-time bandwidth settings define, the deadline parameters of a task,
 * and the fair server, a deferred deadline entity of 50 ms every second
 * that runs fair tasks when real-time or deadline work has starved them
 * for most of a period.
 */
#include <norva/init.h>
#include <norva/bug.h>
#include <norva/errno.h>
#include <norva/sched.h>
#include <norva/sched_classes.h>
#include <norva/sysctl.h>
#include <norva/task_create.h>
#include <norva/timekeeping.h>

#include "sched_internal.h"

extern "C" {
// Expresses deadline bandwidth as fixed-point ratios of runtime to period, with 1 << 20 for a
// whole processor, and keeps the admitted sum under a global limit. dl_admit tests a task's
// request against that limit and moves the root's total; it must run before dl_params_set, because
// it takes the old share from the task's param_bw. The fair server goes through the same accounts
// in dl_server_params. Activation queues it as a deadline entity, and its timer later postpones,
// replenishes or stops it.
unsigned deadline_period_max_us = 1u << 22;
// Both bounds are in microseconds: the maximum of 1 << 22 is about 4.19 s, the minimum 0.1 ms.
unsigned deadline_period_min_us = 100;
}

namespace
{

constexpr u64 FAIR_SERVER_RUNTIME_NS = 50000000;
constexpr u64 FAIR_SERVER_PERIOD_NS = 1000000000;
// Has to be tested before cap() is used, since multiplying it by a capacity would overflow.
constexpr u64 BW_UNLIMITED = ~0ull;

inline bool before(u64 a, u64 b)
{
	// The signed difference survives counter wrap: with a = 5 and b = 2^64 - 5 it is 10, so a
	// counts as later although it is the smaller number.
	return s64(a - b) < 0;
}

inline dl_bw *bw_of(run_queue *rq)
{
	return &rq->root->dl_bandwidth;
}

inline u64 dl_active_cpus(run_queue *rq)
{
	// An offline queue has no capacity, so under a finite limit a request for bandwidth is
	// refused.
	return rq->is_online ? 1 : 0;
}

/* The capacity admission measures against: 1024 for each active processor. */
inline u64 dl_capacity(run_queue *rq)
{
	return 1024 * dl_active_cpus(rq);
}

inline u64 cap(u64 bw, u64 c)
{
	return (bw * c) >> 10;
}

/* Whether moving old to new keeps the admitted total within the limit. */
bool fits(const dl_bw *b, u64 c, u64 old_bw, u64 new_bw)
{
	// old_bw must already be part of total_bw, or the unsigned subtraction could wrap. A total of
	// 300 with 100 replaced by 150 is tested as 350.
	return b->bw == BW_UNLIMITED || cap(b->bw, c) >= b->total_bw - old_bw + new_bw;
}

u64 global_ratio(void)
{
	if (rt_runtime_us < 0)
		return 1ull << 20;
	return sched_to_ratio(u64(rt_period_us) * 1000, u64(rt_runtime_us) * 1000);
}

// Call this while param_bw still holds the old share, because that is the amount taken out of the
// queue's sums.
void dl_change_rq_bw(run_queue *rq, dl_entity *e, u64 new_bw)
{
	dl_rq *q = &rq->dl_queue;
	if (e->state_bits & st_non_contending) {
		// Clamped at zero: removing 150 from 100 leaves 0 instead of a wrapped value.
		q->active_bw -= e->param_bw < q->active_bw ? e->param_bw : q->active_bw;
		e->state_bits &= ~st_non_contending;
		// A result of 1 means the timer was pending and its handler will not run, so the task
		// reference held for it is dropped here. A server is not embedded in a task and has none
		// to drop.
		if (hrtimer_try_to_cancel(&e->contend_timer) == 1 && !(e->state_bits & st_server))
			task_put(static_cast<task_struct *>(record_of(e, task_head, dl)));
	}
	q->queue_bw -= e->param_bw < q->queue_bw ? e->param_bw : q->queue_bw;
	q->queue_bw += new_bw;
}

task_struct *fair_server_pick(dl_entity *)
{
	task_struct *t = fair_class->pick(&sched_run_queue, nullptr);
	return t == SCHED_RETRY_TASK ? nullptr : t;
}

} // namespace

extern "C" {

void dl_bw_init(dl_bw *b)
{
	b->bw = rt_runtime_us == -1
		    ? BW_UNLIMITED
		    : sched_to_ratio(u64(rt_period_us) * 1000, u64(rt_runtime_us) * 1000);
	b->total_bw = 0;
}

void dl_rq_bw_init(dl_rq *q)
{
	if (rt_runtime_us == -1) {
		q->reclaim_ratio = 256;
		q->max_usable_bw = q->spare_bw = 1ull << 20;
		return;
	}
	u64 runtime = u64(rt_runtime_us) * 1000, period = u64(rt_period_us) * 1000;
	// The swapped arguments give the inverse ratio, and the shift leaves 8 fraction bits, so 256
	// means 1.0. A runtime of half the period gives 512.
	q->reclaim_ratio = sched_to_ratio(runtime, period) >> 12;
	q->max_usable_bw = q->spare_bw = sched_to_ratio(period, runtime);
}

void dl_total_add(dl_bw *b, u64 bw, int cpus)
{
	b->total_bw += bw;
	// The cpus test also guards the division below.
	if (cpus > 0 && sched_run_queue.is_online)
		sched_run_queue.dl_queue.spare_bw -= bw / u64(cpus);
}

void dl_total_sub(dl_bw *b, u64 bw, int cpus)
{
	b->total_bw -= bw < b->total_bw ? bw : b->total_bw;
	if (cpus > 0 && sched_run_queue.is_online)
		sched_run_queue.dl_queue.spare_bw += bw / u64(cpus);
}

bool dl_params_valid(const sched_attr *attr)
{
	if (attr->flags & DL_FLAG_SPECIAL)
		return true;
	if (!attr->deadline || attr->runtime < 1024)
		return false;
	// The top bit must be clear because deadlines are compared through signed differences, where
	// such a length would look like a step back.
	if ((attr->deadline | attr->period) & (1ull << 63))
		return false;
	u64 period = attr->period ? attr->period : attr->deadline;
	if (period < attr->deadline || attr->deadline < attr->runtime)
		return false;
	// Widened before multiplying, as a bound above 4294967 us would overflow 32 bits in
	// nanoseconds.
	u64 max = u64(load_once(deadline_period_max_us)) * 1000;
	u64 min = u64(load_once(deadline_period_min_us)) * 1000;
	return period >= min && period <= max;
}

void dl_params_set(task_struct *t, const sched_attr *attr)
{
	dl_entity *e = &t->dl;
	e->param_runtime = attr->runtime;
	e->param_deadline = attr->deadline;
	e->param_period = attr->period ? attr->period : attr->deadline;
	e->param_flags = u32(attr->flags) & DL_FLAGS_KEPT;
	// Bandwidth is measured over the period, density over the deadline: 10 ms of runtime with a 20
	// ms deadline and a 100 ms period gives a tenth and a half.
	e->param_bw = sched_to_ratio(e->param_period, e->param_runtime);
	e->param_density = sched_to_ratio(e->param_deadline, e->param_runtime);
}

void dl_params_get(task_struct *t, sched_attr *attr, bool dynamic)
{
	dl_entity *e = &t->dl;
	if (dynamic) {
		run_queue *rq = &sched_run_queue;
		unsigned long flags = run_queue_lock_irqsave(rq);
		// A running task has time not yet charged, so its account is brought up to date before the
		// remaining runtime is read.
		if (rq->curr == t) {
			rq_clock_update(rq);
			dl_update_current(rq);
			rq->clock_flags &= ~CLOCK_UPDATED;
		}
		attr->runtime = u64(e->runtime);
		// Moves the deadline from the queue's clock to ktime by its distance from now: deadline
		// 900 at clock 700 with ktime 5000 reads 5200.
		attr->deadline = e->deadline - rq->clock + u64(ktime_get());
		run_queue_unlock_irqrestore(rq, flags);
	} else {
		attr->runtime = e->param_runtime;
		attr->deadline = e->param_deadline;
	}
	attr->period = e->param_period;
	attr->flags = (attr->flags & ~u64(DL_FLAGS_KEPT)) | e->param_flags;
}

bool dl_params_changed(task_struct *t, const sched_attr *attr)
{
	const dl_entity *e = &t->dl;
	// Resolved as in dl_params_set, so that leaving out the period does not look like a change.
	u64 period = attr->period ? attr->period : attr->deadline;
	return e->param_runtime != attr->runtime || e->param_deadline != attr->deadline ||
	       e->param_period != period || e->param_flags != (u32(attr->flags) & DL_FLAGS_KEPT);
}

int dl_admit(task_struct *t, int policy, const sched_attr *attr)
{
	run_queue *rq = &sched_run_queue;
	u64 period = attr->period ? attr->period : attr->deadline;
	u64 new_bw = policy == POLICY_DEADLINE ? sched_to_ratio(period, attr->runtime) : 0;
	if (attr->flags & DL_FLAG_SPECIAL)
		return 0;
	// An equal ratio needs no accounting even if both times differ, as in 10 ms per 100 ms
	// becoming 20 ms per 200 ms.
	if (t->policy == POLICY_DEADLINE && policy == POLICY_DEADLINE && new_bw == t->dl.param_bw)
		return 0;
	dl_bw *b = bw_of(rq);
	u64 c = dl_capacity(rq);
	unsigned long flags = arch_local_irq_save();
	int ret = -1;
	if (policy == POLICY_DEADLINE && t->policy != POLICY_DEADLINE) {
		if (fits(b, c, 0, new_bw)) {
			// A task that recently left the deadline policy stays in the total while this timer is
			// queued. Its old share is taken out first, or it would be counted twice.
			if (hrtimer_is_queued(&t->dl.contend_timer))
				dl_total_sub(b, t->dl.param_bw, 1);
			dl_total_add(b, new_bw, 1);
			ret = 0;
		}
	} else if (policy == POLICY_DEADLINE) {
		if (fits(b, c, t->dl.param_bw, new_bw)) {
			WARN_ON_ONCE(t->dl.param_flags & DL_FLAG_SPECIAL);
			dl_total_sub(b, t->dl.param_bw, 1);
			dl_total_add(b, new_bw, 1);
			if (!t->queue_state)
				dl_change_rq_bw(rq, &t->dl, new_bw);
			ret = 0;
		}
	} else if (t->policy == POLICY_DEADLINE) {
		ret = 0; /* released at the 0-lag time */
	} else {
		ret = 0;
	}
	arch_local_irq_restore(flags);
	return ret;
}

int dl_global_validate(void)
{
	run_queue *rq = &sched_run_queue;
	u64 gen = ++rq->root->visit_generation;
	(void)gen;
	// Refuses a new limit below what is already admitted. No limit counts as one whole processor
	// here.
	if (global_ratio() * dl_active_cpus(rq) < bw_of(rq)->total_bw)
		return -EBUSY;
	return 0;
}

void dl_global_apply(void)
{
	run_queue *rq = &sched_run_queue;
	rq->root->visit_generation++;
	// The marker, not the full ratio of 1 << 20, is what makes admission skip its test.
	u64 new_bw = rt_runtime_us < 0 ? BW_UNLIMITED : global_ratio();
	dl_rq_bw_init(&rq->dl_queue);
	bw_of(rq)->bw = new_bw;
}

int dl_server_params(dl_entity *e, u64 runtime, u64 period, bool init)
{
	run_queue *rq = e->server_rq;
	dl_bw *b = bw_of(rq);
	u64 old_bw = (!init && (e->state_bits & st_bw_attached))
			 ? sched_to_ratio(e->param_period, e->param_runtime)
			 : 0;
	u64 new_bw = sched_to_ratio(period, runtime);
	u64 c = dl_capacity(rq);
	if (b->bw != BW_UNLIMITED && cap(b->bw, c) < b->total_bw - old_bw + new_bw)
		return -EBUSY;
	// The first setup adds the share, a later change swaps it, and an unattached server only
	// stores its parameters.
	if (init) {
		rq->dl_queue.queue_bw += new_bw;
		dl_total_add(b, new_bw, 1);
		e->state_bits |= st_bw_attached;
	} else if (e->state_bits & st_bw_attached) {
		dl_total_sub(b, e->param_bw, 1);
		dl_total_add(b, new_bw, 1);
		// Must come before param_bw is overwritten below.
		dl_change_rq_bw(rq, e, new_bw);
	}
	e->param_runtime = runtime;
	e->param_deadline = e->param_period = period;
	e->runtime = 0;
	e->deadline = 0;
	e->param_bw = sched_to_ratio(period, runtime);
	e->param_density = sched_to_ratio(period, runtime);
	return 0;
}

void fair_deadline_server_init(run_queue *rq)
{
	dl_entity *e = &rq->fair_deadline_server;
	unsigned long flags = run_queue_lock_irqsave(rq);
	rq_clock_update(rq);
	WARN_ON_ONCE(e->state_bits & st_server);
	dl_entity_timers_init(e);
	e->pi_entity = e;
	// dl_server_params reaches the queue and its limit through this pointer, so it is set first.
	e->server_rq = rq;
	e->server_pick = fair_server_pick;
	WARN_ON_ONCE(dl_server_params(e, FAIR_SERVER_RUNTIME_NS, FAIR_SERVER_PERIOD_NS, true));
	e->state_bits |= st_server | st_defer;
	dl_setup_new(rq, e);
	/* Fair tasks queued before the server existed start it now. */
	if (rq->fair_queue.h_nr_queued)
		dl_server_activate(e);
	rq->clock_flags &= ~CLOCK_UPDATED;
	run_queue_unlock_irqrestore(rq, flags);
}

void dl_server_activate(dl_entity *e)
{
	// Cleared even for a server that is already active; otherwise the timer would take the old
	// idle mark and stop it.
	e->state_bits &= ~st_server_idle;
	if (!(e->state_bits & st_server) || (e->state_bits & st_server_active) ||
	    !e->param_runtime || !(e->state_bits & st_bw_attached))
		return;
	run_queue *rq = e->server_rq;
	rq->curr->class_ops->update_current(rq);
	rq->fair_server_pending = 0; /* time of an inactive server counts for nothing */
	if (!rq->is_online) {
		static bool warned;
		if (!warned) {
			warned = true;
			WARN_ON_ONCE(1);
		}
		return;
	}
	e->state_bits |= st_server_active;
	dl_entity_enqueue(rq, e, QUEUE_ADD_WAKEUP);
	task_struct *curr = rq->curr;
	// The current task keeps the processor only if it is a deadline task whose deadline is no
	// later: against a server deadline of 900, one at 800 stays and one at 1000 is rescheduled.
	if (!(curr->class_ops == deadline_class && !before(e->deadline, curr->dl.deadline)))
		resched_current(rq);
}

void dl_server_deactivate(dl_entity *e)
{
	if (!(e->state_bits & st_server_active))
		return;
	e->server_rq->fair_server_pending = 0;
	dl_entity_dequeue(e->server_rq, e, QUEUE_DEL_SLEEP);
	(void)hrtimer_try_to_cancel(&e->replenish_timer);
	// Clearing st_throttled also disarms a timer handler that could not be cancelled, as it tests
	// that bit under the queue lock. Waiting for the handler is not possible, since
	// dl_server_timer_fired itself calls this function.
	e->state_bits &= ~(st_throttled | st_server_active | st_defer_armed | st_server_idle);
}

void dl_server_charge_slow(dl_entity *e, s64 delta)
{
	if (e->param_runtime)
		dl_charge(e->server_rq, e, delta);
}

void dl_server_idle_time(dl_entity *e, s64 delta)
{
	// Both bits are required, so idle time is charged only to a server that is active and
	// deferred.
	if ((e->state_bits & (st_server_active | st_defer)) == (st_server_active | st_defer) &&
	    e->param_runtime)
		dl_charge(e->server_rq, e, delta);
}

int dl_server_timer_fired(dl_entity *e)
{
	run_queue *rq = e->server_rq;
	unsigned long flags = run_queue_lock_irqsave(rq);
	rq_clock_update(rq);
	if (!(e->state_bits & st_throttled) || !e->param_runtime)
		goto out;
	rq->curr->class_ops->update_current(rq);
	dl_server_flush(rq);
	if (e->state_bits & st_server_idle) {
		dl_server_deactivate(e);
		goto out;
	}
	if (e->state_bits & st_defer_armed) {
		// The latest start at which the remaining runtime still fits before the deadline: 50 ms
		// left and a deadline at 1000 ms give 950 ms. At 900 ms the timer is set 50 ms ahead;
		// within the last millisecond the server goes on to run.
		u64 zero_laxity = e->deadline - u64(e->runtime);
		if (before(rq->clock + 1000000, zero_laxity)) {
			hrtimer_start_range_ns(
			    &e->replenish_timer,
			    ktime_t(u64(ktime_get()) + (zero_laxity - rq->clock)), 0,
			    HRTIMER_MODE_ABS | HRTIMER_MODE_HARD);
			goto out;
		}
		e->state_bits |= st_defer_running;
	}
	dl_entity_enqueue(rq, e, QUEUE_ADD_REPLENISH);
	if (!(rq->curr->class_ops == deadline_class && !before(e->deadline, rq->curr->dl.deadline)))
		resched_current(rq);
out:
	rq->clock_flags &= ~CLOCK_UPDATED;
	run_queue_unlock_irqrestore(rq, flags);
	return HRTIMER_NORESTART;
}

void dl_server_rd_attach(dl_entity *e)
{
	if (e->state_bits & st_bw_attached)
		dl_total_add(&e->server_rq->root->dl_bandwidth, e->param_bw, 1);
}

namespace
{
int deadline_sysctl_handler(const sysctl_table_entry *e, int write, char *buf, size_t *lenp,
			    s64 *ppos)
{
	return proc_douintvec_minmax(e, write, buf, lenp, ppos);
}
} // namespace

// Each entry is bounded by the other's variable, so a write cannot push the minimum above the
// maximum.
const sysctl_table_entry sched_deadline_sysctls[2] = {
    {"sched_deadline_period_max_us", &deadline_period_max_us, sizeof(unsigned), 0644,
     deadline_sysctl_handler, nullptr, &deadline_period_min_us, nullptr},
    {"sched_deadline_period_min_us", &deadline_period_min_us, sizeof(unsigned), 0644,
     deadline_sysctl_handler, nullptr, nullptr, &deadline_period_max_us},
};

} // extern "C"

SYSCTL_TABLE_LATE(sched_deadline_sysctls_init, "kernel", sched_deadline_sysctls, 2);
