/*
 * The scheduler core: the one run queue, the class dispatch, the central
 * switch routine schedule_core and its preemption points, the wake-up
 * path, the tick's scheduling work and the set-up of new tasks.
 *
 * Holding the run-queue lock means: external interrupts off and the
 * preemption count raised. A task's wake-up lock is the same on this
 * one-processor system, so taking both is one step.
 */
#include <asm/irqflags.h>
#include <asm/single_task.h>
#include <asm/stacktrace.h>
#include <asm/switch_inline.h>
#include <asm/switch_to.h>
#include <norva/bug.h>
#include <norva/errno.h>
#include <norva/hrtimer.h>
#include <norva/interrupt.h>
#include <norva/jiffies.h>
#include <norva/kernel.h>
#include <norva/kstrtox.h>
#include <norva/math64.h>
#include <norva/mm_area.h>
#include <norva/module.h>
#include <norva/panic.h>
#include <norva/printk.h>
#include <norva/sched.h>
#include <norva/task_create.h>
#include <norva/task_exit.h>
#include <norva/sprintf.h>
#include <norva/string.h>
#include <norva/timekeeping.h>
#include <norva/wait.h>

#include "sched_internal.h"

extern "C" {

run_queue sched_run_queue;
int sched_started;

const u32 nice_weight_table[40] = {
    88761, 71755, 56483, 46273, 36291, 29154, 23254, 18705, 14949, 11916, 9548, 7620, 6100, 4904,
    3906,  3121,  2501,  1991,  1586,  1277,  1024,  820,   655,   526,   423,  335,  272,  215,
    172,   137,   110,   87,    70,    56,    45,    36,    29,    23,    18,   15,
};

const u32 nice_inverse_table[40] = {
    48388,    59856,    76040,    92818,     118348,    147320,    184698,    229616,
    287308,   360437,   449829,   563644,    704093,    875809,    1099582,   1376151,
    1717300,  2157191,  2708050,  3363326,   4194304,   5237765,   6557202,   8165337,
    10153587, 12820798, 15790321, 19976592,  24970740,  31350126,  39045157,  49367440,
    61356676, 76695844, 95443717, 119304647, 148102320, 186737708, 238609294, 286331153,
};

} // extern "C"

namespace
{
constexpr u32 IDLE_POLICY_WEIGHT = 3;
constexpr u32 IDLE_POLICY_INVERSE = 0x55555555;

bool clock_read_warned;

inline bool class_above(const sched_class_ops *a, const sched_class_ops *b)
{
	return a < b;
}

/* The task is waking into or sleeping out of the load: 0x2 without no-load or frozen. */
inline bool state_counts_in_load(u32 state)
{
	return (state & TASK_UNINTERRUPTIBLE) && !(state & (TASK_NOLOAD | TASK_FROZEN));
}

void activate_woken(run_queue *rq, task_struct *t, int wake_flags)
{
	if (t->counts_in_load)
		rq->nr_uninterruptible--;
	unsigned flags = QUEUE_ADD_WAKEUP | QUEUE_ADD_CLOCK_DONE;
	if (wake_flags & WAKE_RQ_SELECTED)
		flags |= QUEUE_ADD_RQ_SELECTED;
	if (wake_flags & WAKE_MIGRATED)
		flags |= QUEUE_ADD_MIGRATED;
	rq_activate_task(rq, t, flags);
	sched_check_wakeup_preempt(rq, t, wake_flags);
	mark_running(rq, t);
	if (t->class_ops->woken) {
		u32 saved = rq->clock_flags;
		t->class_ops->woken(rq, t);
		rq->clock_flags = saved;
	}
}

/*
 * The next task, handed over to: every class asked in order. The common
 * case, only fair tasks runnable, is taken inline at the switch
 * (pick_next_task_inline).
 */
task_struct *pick_next_task(run_queue *rq, task_struct *prev)
{
	if ((prev->class_ops == fair_class || prev->class_ops == idle_class) &&
	    rq->nr_running == rq->fair_queue.h_nr_queued) {
		task_struct *t = idle_class->pick(rq, nullptr);
		sched_hand_over(rq, prev, t);
		return t;
	}
	for (;;) {
		for (const sched_class_ops *c = prev->class_ops; c < idle_class; c++)
			if (c->pre_pick_balance && c->pre_pick_balance(rq, nullptr))
				break;
		task_struct *t = nullptr;
		for (const sched_class_ops *c = stop_class; c < sched_classes + SCHED_CLASS_COUNT;
		     c++) {
			t = c->pick(rq, nullptr);
			if (t)
				break;
		}
		if (t == SCHED_RETRY_TASK)
			continue;
		if (!t)
			panic("sched: no task to run");
		sched_hand_over(rq, prev, t);
		return t;
	}
}

/*
 * When only fair tasks are runnable and prev is one of them or idle, the
 * fair class picks and hands over in one step, without a call between;
 * with no fair task to run, pick_next_task finds the idle task.
 */
[[gnu::always_inline]] inline task_struct *pick_next_task_inline(run_queue *rq, task_struct *prev)
{
	if ((prev->class_ops == fair_class || prev->class_ops == idle_class) &&
	    rq->nr_running == rq->fair_queue.h_nr_queued)
		if (task_struct *t = fair_pick_switch(rq, prev))
			return t;
	return pick_next_task(rq, prev);
}

/* The report is skipped while an oops is printed; the count is repaired either way. */
void report_atomic_schedule(task_struct *prev)
{
	if (!oops_report_running()) {
		_printk(KERN_ERR "BUG: scheduling while atomic: %s/%d/0x%08x\n", prev->comm,
			prev->pid, preempt_count());
		module_print_loaded();
		warning_limit_check("scheduling while atomic");
		dump_stack();
		taint_add(TAINT_WARN, LOCK_DEBUG_STILL_OK);
	}
	running_thread_info()->preempt_count = 1;
}

constexpr u64 HR_TICK_MIN_NS = 10000;
constexpr u64 HR_TICK_SLACK_NS = 5000;
constexpr u32 HR_TICK_IN_SCHEDULE = 0x2;
constexpr u32 HR_TICK_START_REQUESTED = 0x4;

/* The class's tick, once; the timer never restarts itself. */
int hrtick_fire(hrtimer *timer)
{
	run_queue *rq = static_cast<run_queue *>(record_of(timer, run_queue, hr_tick_timer));
	WARN_ON_ONCE(rq->cpu != 0); /* the one processor */
	unsigned long flags = run_queue_lock_irqsave(rq);
	rq_clock_update(rq);
	rq->curr->class_ops->tick(rq, rq->curr, 1);
	rq->clock_flags &= ~CLOCK_UPDATED;
	run_queue_unlock_irqrestore(rq, flags);
	return HRTIMER_NORESTART;
}

void hrtick_arm(run_queue *rq, u64 expiry)
{
	rq->hr_tick_expiry = expiry;
	hrtimer_start_range_ns(&rq->hr_tick_timer, ktime_t(expiry), 0,
			       HRTIMER_MODE_ABS | HRTIMER_MODE_PINNED | HRTIMER_MODE_HARD);
}

/* Nothing to do on most switches: the common case stays inline. */
inline void hrtick_finish(run_queue *rq)
{
	if (unlikely(rq->hr_tick_state & HR_TICK_START_REQUESTED ||
		     hrtimer_is_queued(&rq->hr_tick_timer)))
		sched_hrtick_schedule_exit(rq);
	rq->hr_tick_state = 0;
}

} // namespace

/* The classes' part of a switch from prev to next: prev put back, next set up to run. */
void sched_hand_over(run_queue *rq, task_struct *prev, task_struct *next)
{
	if (next == prev) {
		prev->class_ops->set_next(rq, prev, 2);
	} else if (prev->class_ops == fair_class && next->class_ops == fair_class) {
		fair_switch(rq, prev, next);
	} else {
		prev->class_ops->put_prev(rq, prev, next);
		next->class_ops->set_next(rq, next, 1);
	}
}

extern "C" {

unsigned long run_queue_lock_irqsave(run_queue *rq)
{
	unsigned long flags = arch_local_irq_save();
	run_queue_lock(rq);
	return flags;
}

void run_queue_unlock_irqrestore(run_queue *rq, unsigned long flags)
{
	run_queue_unlock(rq);
	arch_local_irq_restore(flags);
}

unsigned long task_run_queue_lock(task_struct *t, run_queue **rq)
{
	/* The wake-up lock: with one processor, the run-queue lock's interrupt hold. */
	for (;;) {
		*rq = &sched_run_queue;
		unsigned long flags = run_queue_lock_irqsave(*rq);
		if (load_once(t->queue_state) != 2)
			return flags;
		run_queue_unlock_irqrestore(*rq, flags);
	}
}

void rq_clock_update(run_queue *rq)
{
	rq_clock_update_inline(rq);
}

void rq_clock_task_warn(void)
{
	if (!clock_read_warned) {
		clock_read_warned = true;
		WARN_ON_ONCE(1);
	}
}

void sched_hrtick_start(run_queue *rq, u64 delay_ns)
{
	if (delay_ns < HR_TICK_MIN_NS)
		delay_ns = HR_TICK_MIN_NS;
	if (rq->hr_tick_state & HR_TICK_IN_SCHEDULE) {
		/* Armed at the exit of schedule_core, from the clock there. */
		rq->hr_tick_delay = delay_ns;
		rq->hr_tick_state |= HR_TICK_START_REQUESTED;
		return;
	}
	u64 expiry = u64(ktime_get()) + delay_ns;
	if (hrtimer_is_queued(&rq->hr_tick_timer)) {
		s64 moved = s64(expiry - u64(hrtimer_get_expires(&rq->hr_tick_timer)));
		if (moved >= -s64(HR_TICK_SLACK_NS) && moved <= s64(HR_TICK_SLACK_NS))
			return;
	}
	hrtick_arm(rq, expiry);
}

void sched_hrtick_schedule_exit(run_queue *rq)
{
	if (rq->hr_tick_state & HR_TICK_START_REQUESTED)
		hrtick_arm(rq, u64(ktime_get()) + rq->hr_tick_delay);
	else if (hrtimer_is_queued(&rq->hr_tick_timer) && rq->curr == rq->idle_task &&
		 !rq->nr_running && !rq->wake_list_pending)
		(void)hrtimer_try_to_cancel(&rq->hr_tick_timer);
	rq->hr_tick_state = 0;
}

void rq_enqueue_task(run_queue *rq, task_struct *t, unsigned flags)
{
	if (!(flags & QUEUE_ADD_CLOCK_DONE))
		rq_clock_update(rq);
	t->class_ops->enqueue(rq, t, flags);
}

bool rq_dequeue_task(run_queue *rq, task_struct *t, unsigned flags)
{
	if (!(flags & QUEUE_DEL_CLOCK_DONE))
		rq_clock_update(rq);
	return t->class_ops->dequeue(rq, t, flags);
}

void rq_activate_task(run_queue *rq, task_struct *t, unsigned flags)
{
	if (t->queue_state == 2)
		flags |= QUEUE_ADD_MIGRATED;
	rq_enqueue_task(rq, t, flags);
	t->queue_state = 1;
}

void rq_deactivate_task(run_queue *rq, task_struct *t, unsigned flags)
{
	WARN_ON_ONCE(flags & QUEUE_DEL_SLEEP);
	t->queue_state = 2;
	rq_dequeue_task(rq, t, flags);
}

void sched_set_load_weight(task_struct *t, bool update)
{
	entity_weight lw;
	if (t->policy == POLICY_IDLE) {
		lw = {IDLE_POLICY_WEIGHT, IDLE_POLICY_INVERSE};
	} else {
		int i = t->base_prio - PRIO_FAIR_FIRST;
		if (i < 0 || i >= 40)
			i = PRIO_NICE_0 - PRIO_FAIR_FIRST;
		lw = {nice_weight_table[i], nice_inverse_table[i]};
	}
	if (update && t->class_ops && t->class_ops->reweight)
		t->class_ops->reweight(&sched_run_queue, t, &lw);
	else
		t->se.load = lw;
}

void sched_requeue_begin(sched_requeue_context *ctx, task_struct *t, unsigned flags)
{
	run_queue *rq = &sched_run_queue;
	if (!(flags & QUEUE_DEL_CLOCK_DONE))
		rq_clock_update(rq);
	if ((flags & QUEUE_DEL_CLASS) && t->class_ops->leaving)
		t->class_ops->leaving(rq, t);
	*ctx = {t,
		t->class_ops->prio_key ? t->class_ops->prio_key(rq, t) : u64(s64(t->prio)),
		t->class_ops,
		flags | QUEUE_DEL_CLOCK_DONE,
		t->queue_state != 0,
		rq->curr == t};
	if (ctx->queued)
		(void)rq_dequeue_task(rq, t, ctx->flags);
	if (ctx->running)
		t->class_ops->put_prev(rq, t, t);
	if ((flags & QUEUE_DEL_CLASS) && t->class_ops->left)
		t->class_ops->left(rq, t);
}

void sched_requeue_end(sched_requeue_context *ctx)
{
	run_queue *rq = &sched_run_queue;
	task_struct *t = ctx->task;
	bool class_change = ctx->flags & QUEUE_DEL_CLASS;
	WARN_ON_ONCE(!class_change && t->class_ops != ctx->old_class);
	if (class_change && t->class_ops->joining)
		t->class_ops->joining(rq, t);
	if (ctx->queued)
		rq_enqueue_task(rq, t, ctx->flags);
	if (ctx->running)
		t->class_ops->set_next(rq, t, 0);
	if (!class_change) {
		t->class_ops->priority_changed(rq, t, ctx->old_key);
		return;
	}
	if (t->class_ops->joined)
		t->class_ops->joined(rq, t);
	if (ctx->queued)
		sched_check_wakeup_preempt(rq, t, 0);
	if (ctx->running && class_above(ctx->old_class, t->class_ops))
		resched_current(rq);
}

const sched_class_ops *sched_class_for_prio(unsigned, int prio)
{
	if (prio < 0)
		return deadline_class;
	if (prio < PRIO_FAIR_FIRST)
		return rt_class;
	return fair_class;
}

void sched_update_avg_idle(run_queue *rq)
{
	if (!rq->idle_since)
		return;
	s64 diff = s64(rq->clock - rq->idle_since) - s64(rq->avg_idle);
	rq->avg_idle = u64(s64(rq->avg_idle) + (diff >> 3));
	if (rq->avg_idle > 2 * rq->max_idle_balance_cost)
		rq->avg_idle = 2 * rq->max_idle_balance_cost;
	rq->idle_since = 0;
}

void resched_current(run_queue *rq)
{
	task_struct *curr = rq->curr;
	if (task_thread_flag(curr, THREAD_RESCHED))
		return;
	thread_flags_set(&curr->thread_info, THREAD_RESCHED);
}

void resched_current_lazy(run_queue *rq)
{
	task_struct *curr = rq->curr;
	if (curr->flags & TASK_FLAG_IDLE) {
		resched_current(rq);
		return;
	}
	if (task_thread_flag(curr, THREAD_RESCHED | THREAD_RESCHED_LAZY))
		return;
	thread_flags_set(&curr->thread_info, THREAD_RESCHED_LAZY);
}

void sched_resched_cpu(int)
{
	run_queue *rq = &sched_run_queue;
	unsigned long flags = run_queue_lock_irqsave(rq);
	resched_current(rq);
	run_queue_unlock_irqrestore(rq, flags);
}

void sched_check_wakeup_preempt(run_queue *rq, task_struct *t, int wake_flags)
{
	if (t->class_ops == rq->top_class) {
		if (t->class_ops->check_preempt)
			t->class_ops->check_preempt(rq, t, wake_flags);
	} else if (class_above(t->class_ops, rq->top_class)) {
		if (rq->top_class->check_preempt)
			rq->top_class->check_preempt(rq, t, wake_flags);
		resched_current(rq);
		rq->top_class = t->class_ops;
	}
	wakeup_preempt_clock_skip(rq);
}

} // extern "C"

namespace
{
/* Claims the task's link; false when the task is already on a wake queue. */
bool wake_queue_link_claim(wake_queue *q, task_struct *t)
{
	task_struct *expected = nullptr;
	if (!__atomic_compare_exchange_n(&t->wake_queue_link, &expected, WAKE_QUEUE_TAIL, false,
					 __ATOMIC_RELAXED, __ATOMIC_RELAXED))
		return false;
	*q->lastp = t;
	q->lastp = &t->wake_queue_link;
	return true;
}
} // namespace

extern "C" {

/*
 * The queue holds a reference on every task it lists, so that a granted
 * task that runs and exits before the wake-up leaves its record behind.
 */
void wake_queue_add(wake_queue *q, task_struct *t)
{
	if (wake_queue_link_claim(q, t))
		task_get(t);
}

/* The caller's reference becomes the queue's, or is dropped when t is already queued. */
void wake_queue_add_safe(wake_queue *q, task_struct *t)
{
	if (!wake_queue_link_claim(q, t))
		task_put(t);
}

void wake_queue_wake_all(wake_queue *q)
{
	task_struct *t = q->first;
	while (t != WAKE_QUEUE_TAIL) {
		task_struct *next = t->wake_queue_link;
		store_once(t->wake_queue_link, static_cast<task_struct *>(nullptr));
		wake_up_process(t);
		/* task_put in place: every futex, lock and IPC wake-up ends here. */
		if (refcount_dec_and_test(&t->usage))
			task_release_after_grace(t);
		t = next;
	}
	q->first = WAKE_QUEUE_TAIL;
	q->lastp = &q->first;
}

void sched_kick_task(task_struct *)
{
	preempt_disable();
	preempt_enable();
}

} // extern "C"

/* A wake-up before the run queue exists, or of the running task itself. */
[[gnu::noinline]] static bool wake_task_unqueued(task_struct *t, unsigned state_mask)
{
	if (unlikely(!sched_started)) {
		/* No run queue yet: the task only turns running. */
		if (!(load_once(t->run_state) & state_mask))
			return false;
		store_once(t->run_state, u32(TASK_RUNNING));
		return true;
	}
	run_queue *rq = &sched_run_queue;
	bool woken = false;
	preempt_disable();
	WARN_ON_ONCE(t->sched_blocked || t->se.delayed);
	unsigned long irq = arch_local_irq_save();
	t->lock_waited_on = nullptr;
	arch_local_irq_restore(irq);
	if (load_once(t->run_state) & state_mask) {
		mark_running(rq, t);
		woken = true;
	}
	preempt_enable();
	return woken;
}

/*
 * Any other wake-up, under the run-queue lock taken with flags. The lock's
 * level of the preemption count is also the wake-up's own: it is dropped
 * last, with its preemption check, once interrupts are back on.
 */
[[gnu::noinline]] static bool wake_task_locked(run_queue *rq, task_struct *t, unsigned state_mask,
					       int wake_flags, unsigned long flags)
{
	bool woken = false;
	if (!(t->run_state & state_mask)) {
		if (t->saved_run_state & state_mask) {
			t->saved_run_state = TASK_RUNNING;
			woken = true;
		}
		goto out;
	}
	woken = true;
	if (t->queue_state == 1) {
		rq_clock_update(rq);
		if (t->sched_blocked && t->se.delayed)
			rq_enqueue_task(rq, t, QUEUE_ADD_DELAYED | QUEUE_ADD_CLOCK_DONE);
		if (!on_cpu_now(t))
			sched_check_wakeup_preempt(rq, t, wake_flags);
		mark_running(rq, t);
		goto out;
	}
	t->run_state = TASK_WAKING;
	/* One processor: a task that is not queued is off the CPU already. */
	(void)sched_select_cpu(t, 0, wake_flags);
	rq_clock_update(rq);
	activate_woken(rq, t, wake_flags);
out:
	rq->clock_flags &= ~CLOCK_UPDATED;
	arch_local_irq_restore(flags);
	preempt_enable();
	return woken;
}

extern "C" {

/*
 * The wake-up's tests, each way on in a call of its own: the common one,
 * a delayed fair task woken while the fair class is on top, is finished
 * in one frame by the fair class (fair_wake_delayed_unlock).
 */
bool sched_wake_task(task_struct *t, unsigned state_mask, int wake_flags)
{
	run_queue *rq = &sched_run_queue;
	if (unlikely(!sched_started) || t == current)
		return wake_task_unqueued(t, state_mask);
	wake_flags |= WAKE_PLAIN;
	unsigned long flags = run_queue_lock_irqsave(rq);
	if ((t->run_state & state_mask) && t->queue_state == 1 && t->sched_blocked &&
	    t->se.delayed && t->class_ops == fair_class && rq->top_class == fair_class &&
	    !on_cpu_now(t))
		return fair_wake_delayed_unlock(rq, t, wake_flags, flags);
	return wake_task_locked(rq, t, state_mask, wake_flags, flags);
}

int wake_up_process(task_struct *t)
{
	return sched_wake_task(t, TASK_NORMAL, 0);
}

int sched_wake_up_state(task_struct *t, unsigned state_mask)
{
	return sched_wake_task(t, state_mask, 0);
}

/* The end of every switch, inline in the switch itself; forked tasks call it below. */
[[gnu::always_inline]] static inline void finish_switch(task_struct *prev)
{
	run_queue *rq = &sched_run_queue;
	static bool corrupted_reported;
	task_struct *curr = current;
	if (curr->thread_info.preempt_count != 2) {
		if (!corrupted_reported) {
			corrupted_reported = true;
			_printk(KERN_WARNING "corrupted preempt_count: %s/%d/0x%x\n", curr->comm,
				curr->pid, curr->thread_info.preempt_count);
			WARN_ON_ONCE(1);
		}
		curr->thread_info.preempt_count = 2;
	}
	mm_struct *parked = rq->parked_mm;
	rq->parked_mm = nullptr;
	u32 prev_state = prev->run_state;
	store_once(prev->is_on_cpu, u8(0));
	hrtick_finish(rq);
	rq->clock_flags &= ~CLOCK_UPDATED;
	run_queue_unlock(rq);
	arch_local_irq_enable();
	if (curr->flags & TASK_FLAG_PLUG_STAMP)
		curr->flags &= ~TASK_FLAG_PLUG_STAMP;
	if (parked)
		mm_ref_drop(parked);
	if (prev_state == TASK_DEAD) {
		if (prev->class_ops->dead)
			prev->class_ops->dead(prev);
		task_dead_finish(prev);
	}
}

void sched_finish_switch(task_struct *prev)
{
	finish_switch(prev);
}

void sched_fork_return_tail(task_struct *prev)
{
	sched_finish_switch(prev);
	preempt_enable();
}

/*
 * The switch. held: a directed yield's caller holds the run-queue lock with
 * interrupts off already (one level of the preemption count), and goes on
 * to switch under it rather than dropping it to take it again.
 */
} // extern "C"

template <bool held, bool handed = false>
[[gnu::always_inline]] static inline void schedule_core_body(int mode,
							     task_struct *picked = nullptr)
{
	run_queue *rq = &sched_run_queue;
	task_struct *prev = rq->curr;
	bool voluntary = false;

	if (unlikely(preempt_count() != 1))
		report_atomic_schedule(prev);
	if (!held)
		arch_local_irq_disable();
	sched_rcu_quiescent();

	if (held)
		preempt_count_add(1); /* the level schedule_loop would add */
	else
		run_queue_lock(rq);
	rq->hr_tick_state = 0x2;
	task_struct *next;
	if (handed) {
		/*
		 * Picked and handed over already, by a fair yield (picking finds
		 * no one else), whose clock read serves the switch: the caller
		 * marked the clock updated.
		 */
		next = picked;
		goto picked_class;
	}
	rq->clock_flags <<= 1;
	rq_clock_update_inline(rq);
	rq->clock_flags = CLOCK_UPDATED;

	if (mode == SWITCH_MODE_IDLE && rq->nr_running == 0) {
		next = prev;
		rq->top_class = idle_class;
		goto picked;
	}
	if (mode == SWITCH_MODE_NORMAL && prev->run_state != TASK_RUNNING) {
		u32 state = prev->run_state;
		voluntary = true;
		WARN_ON_ONCE(prev->sched_blocked);
		if (signal_ends_sleep(prev, state)) {
			store_once(prev->run_state, u32(TASK_RUNNING));
			prev->lock_waited_on = nullptr;
		} else {
			prev->sched_blocked = 1;
			if (prev->iowait_mark)
				rq->iowait_count++;
			prev->counts_in_load = state_counts_in_load(state);
			unsigned flags = QUEUE_DEL_SLEEP | QUEUE_DEL_CLOCK_DONE;
			if (state & TASK_SPECIAL_MASK)
				flags |= QUEUE_DEL_SPECIAL;
			if (prev->class_ops == fair_class && !prev->migrate_off_count) {
				/* The sleep, the pick and the hand-over in one frame. */
				next = fair_sleep_pick_switch(rq, prev, flags);
				if (next)
					goto picked_class;
			} else if (rq_dequeue_task(rq, prev, flags)) {
				sched_sleep_dequeued(rq, prev);
			}
		}
	}

	if (unlikely(prev->migrate_off_count))
		sched_migrate_disable_switch(prev);
	next = pick_next_task_inline(rq, prev);
picked_class:
	rq->top_class = next->class_ops;
picked:
	thread_flags_clear_irqs_off(&prev->thread_info, THREAD_RESCHED | THREAD_RESCHED_LAZY);
	rq->resched_seen_ns = 0;

	if (next == prev) {
		hrtick_finish(rq);
		rq->clock_flags &= ~CLOCK_UPDATED;
		run_queue_unlock(rq);
		arch_local_irq_enable();
		return;
	}
	rq->nr_switches++;
	rq->curr = next;
	if (unlikely(prev->rseq.mode))
		rseq_raise_event_for(prev);
	if (voluntary)
		prev->nvcsw++;
	else
		prev->nivcsw++;
	next->is_on_cpu = 1;
	/* The run queue's membarrier state follows the address space in use. */
	if (unlikely(next->mm != prev->mm))
		rq->barrier_state = next->mm ? load_once(next->mm->membarrier_state) : 0;
	rq->parked_mm = sched_mm_switch(prev, next);
	/* The switch runs with the run-queue lock held: count 2 on either side. */
	prev = ppc_switch_to_inline(prev, next);
	finish_switch(prev);
}

extern "C" {

SCHED_TEXT void schedule_core(int mode)
{
	schedule_core_body<false>(mode);
}

/* Switches until no reschedule request is left. */
[[gnu::always_inline]] static inline void schedule_loop(void)
{
	do {
		preempt_count_add(1);
		schedule_core(SWITCH_MODE_NORMAL);
		preempt_count_sub(1);
	} while (resched_pending());
}

/* schedule's body, inline in the directed yield too. */
[[gnu::always_inline]] static inline void schedule_inline(void)
{
	task_struct *t = current;
	if (unlikely(!sched_started)) {
		arch_single_task_schedule();
		return;
	}
	if (t->run_state != TASK_RUNNING)
		sched_before_sleep(t);
	schedule_loop();
	sched_after_sleep(t);
}

SCHED_TEXT void schedule(void)
{
	schedule_inline();
}

SCHED_TEXT void schedule_preempt_disabled_step(void)
{
	preempt_enable_quiet();
	schedule();
	preempt_disable();
}

SCHED_TEXT void preempt_schedule(void)
{
	if (preempt_count() || arch_irqs_disabled_flags(arch_local_save_flags()))
		return;
	while (resched_pending()) {
		preempt_count_add(1);
		schedule_core(SWITCH_MODE_PREEMPT);
		preempt_count_sub(1);
	}
}

SCHED_TEXT void preempt_schedule_untraced(void)
{
	preempt_schedule();
}

SCHED_TEXT void preempt_schedule_from_irq(void)
{
	do {
		preempt_count_add(1);
		arch_local_irq_enable();
		schedule_core(SWITCH_MODE_PREEMPT);
		arch_local_irq_disable();
		preempt_count_sub(1);
	} while (resched_pending());
}

SCHED_TEXT void schedule_from_idle(void)
{
	WARN_ON_ONCE(current->run_state != TASK_RUNNING);
	do {
		schedule_core(SWITCH_MODE_IDLE);
	} while (resched_pending());
}

int sched_iowait_begin(void)
{
	task_struct *t = current;
	int old = t->iowait_mark;
	t->iowait_mark = 1;
	return old;
}

void sched_iowait_end(int old)
{
	current->iowait_mark = u8(old);
}

SCHED_TEXT void io_schedule(void)
{
	int old = sched_iowait_begin();
	schedule();
	sched_iowait_end(old);
}

void sched_task_dead_switch(void)
{
	task_struct *t = current;
	unsigned long flags = arch_local_irq_save();
	t->run_state = TASK_DEAD;
	arch_local_irq_restore(flags);
	t->flags |= TASK_FLAG_NO_FREEZE;
	schedule_core(SWITCH_MODE_NORMAL);
	BUG();
}

void sched_tick_event(void)
{
	run_queue *rq = &sched_run_queue;
	unsigned long flags = run_queue_lock_irqsave(rq);
	rq_clock_update(rq);
	task_struct *curr = rq->curr;
	if (task_thread_flag(curr, THREAD_RESCHED_LAZY))
		resched_current(rq);
	curr->class_ops->tick(rq, curr, 0);
	load_avg_tick_fold(rq);
	rq->clock_flags &= ~CLOCK_UPDATED;
	run_queue_unlock_irqrestore(rq, flags);
	/* The global fold belongs to the timer tick, which on one CPU is this one. */
	sched_calc_global_load();
	if (curr->flags & TASK_FLAG_WORKER)
		workqueue_worker_tick_hook(curr);
	rq->idle_at_tick = curr == rq->idle_task;
}

int sched_fork_setup(unsigned long, task_struct *t)
{
	task_struct *parent = current;
	WARN_ON_ONCE(t->sched_blocked || t->se.delayed);
	t->queue_state = 0;
	t->sched_blocked = 0;
	sched_fair_entity *se = &t->se;
	se->on_queue = se->delayed = se->deadline_relative = 0;
	se->exec_start = se->sum_exec_runtime = se->slice_start_runtime = 0;
	se->vruntime = 0;
	se->lag = 0;
	se->nr_migrations = 0;
	RB_CLEAR_NODE(&se->tree_node);
	INIT_LIST_HEAD(&se->list_link);
	t->wake_entry_type = 0x30;
	rt_entity_init(t);
	dl_init_entity(t);
	t->pi_donor = nullptr;
	t->pi_waiting_on = nullptr;
	t->top_waiters = RB_ROOT_CACHED;
	t->allowed_cpus_ref = &t->allowed_cpus;
	t->allowed_cpu_count = __builtin_popcount(t->allowed_cpus & 1u);
	t->migrate_off_count = 0;
	t->pending_move = nullptr;
	t->move_flags = 0;
	if (int err = sched_dup_user_cpus(t, parent))
		return err;
	t->run_state = TASK_NEW;
	t->prio = parent->normal_priority;
	if (t->reset_policy_on_fork) {
		if (t->policy == POLICY_DEADLINE || t->policy == POLICY_FIFO ||
		    t->policy == POLICY_ROUND_ROBIN) {
			t->policy = POLICY_NORMAL;
			t->base_prio = PRIO_NICE_0;
			t->rt_prio_level = 0;
		} else if (nice_of_prio(t->base_prio) < 0) {
			t->base_prio = PRIO_NICE_0;
		}
		t->prio = t->normal_priority = t->base_prio;
		sched_set_load_weight(t, false);
		se->slice_custom = 0;
		se->slice = SCHED_BASE_SLICE_NS;
		t->reset_policy_on_fork = 0;
	}
	if (t->prio < 0) {
		sched_release_user_cpus(t);
		return -EAGAIN;
	}
	t->class_ops = t->prio < PRIO_FAIR_FIRST ? rt_class : fair_class;
	fair_init_entity_averages(se);
	t->is_on_cpu = 0;
	t->thread_info.preempt_count = 2;
	thread_flags_clear(&t->thread_info, THREAD_RESCHED | THREAD_RESCHED_LAZY);
	return 0;
}

int sched_fork_attach(task_struct *t)
{
	unsigned long flags = run_queue_lock_irqsave(&sched_run_queue);
	if (t->class_ops->fork)
		t->class_ops->fork(t);
	run_queue_unlock_irqrestore(&sched_run_queue, flags);
	return 0;
}

void sched_wake_new_task(task_struct *t)
{
	run_queue *rq = &sched_run_queue;
	unsigned long flags = run_queue_lock_irqsave(rq);
	t->run_state = TASK_RUNNING;
	(void)sched_select_cpu(t, 0, WAKE_FORK);
	rq_clock_update(rq);
	fair_post_init_averages(rq, t);
	rq_activate_task(rq, t, QUEUE_ADD_INITIAL | QUEUE_ADD_CLOCK_DONE);
	sched_check_wakeup_preempt(rq, t, WAKE_FORK);
	if (t->class_ops->woken)
		t->class_ops->woken(rq, t);
	rq->clock_flags &= ~CLOCK_UPDATED;
	run_queue_unlock_irqrestore(rq, flags);
}

void sched_make_idle_task(task_struct *t, int cpu)
{
	run_queue *rq = &sched_run_queue;
	t->run_state = TASK_RUNNING;
	t->se.exec_start = sched_clock_gated();
	t->flags |= TASK_FLAG_KERNEL_THREAD |
		    TASK_FLAG_FIXED_AFFINITY; /* TASK_FLAG_IDLE once it enters the idle loop */
	rq->idle_task = rq->curr = t;
	t->queue_state = 1;
	t->is_on_cpu = 1;
	t->thread_info.preempt_count = 1;
	t->class_ops = idle_class;
	KLIBC(snprintf)(t->comm, sizeof(t->comm), "%s/%d", "swapper", cpu);
}

void sched_boot_init(void)
{
	run_queue *rq = &sched_run_queue;
	BUG_ON(!(stop_class < deadline_class && deadline_class < rt_class &&
		 rt_class < fair_class && fair_class < idle_class));
	bit_waitqueues_init();
	rq->nr_running = 0;
	rq->load_fold_due = jiffies + 5001;
	fair_init_queue(&rq->fair_queue);
	rt_queue_init(&rq->rt_queue);
	root_domain_default_init();
	rq->root = &default_root_domain;
	dl_queue_init(&rq->dl_queue);
	load_avg_due = jiffies + LOAD_AVG_WINDOW;
	softirq_register(SCHED_SOFTIRQ, fair_balance_softirq);
	rq->capacity = 1024;
	rq->top_class = idle_class;
	rq->next_balance = jiffies;
	rq->blocked_load_tick = jiffies;
	rq->cpu = 0;
	rq->is_online = 0;
	rq->max_idle_balance_cost = SCHED_MIGRATION_COST_NS;
	rq->avg_idle = 2 * SCHED_MIGRATION_COST_NS;
	INIT_LIST_HEAD(&rq->fair_task_list);
	hrtimer_setup(&rq->hr_tick_timer, hrtick_fire, CLOCK_MONOTONIC,
		      HRTIMER_MODE_REL | HRTIMER_MODE_HARD);
	rq->hr_tick_state = 0;
	rq->iowait_count = 0;

	task_struct *t = current;
	t->base_prio = t->normal_priority = t->prio = PRIO_NICE_0;
	t->policy = POLICY_NORMAL;
	sched_set_load_weight(t, false);
	t->se.slice_custom = 0;
	t->se.slice = SCHED_BASE_SLICE_NS;
	RB_CLEAR_NODE(&t->se.tree_node);
	INIT_LIST_HEAD(&t->se.list_link);
	rt_entity_init(t);
	dl_init_entity(t);
	t->top_waiters = RB_ROOT_CACHED;
	sched_placement_init(t);
	sched_make_idle_task(t, 0);
	sched_started = 1;
}

void sched_late_init(void)
{
	sched_domains_init(1u);
	fair_deadline_server_init(&sched_run_queue);
	sched_bind_init_thread(current);
}

unsigned sched_nr_running(void)
{
	return sched_run_queue.nr_running;
}

u64 sched_nr_switches(void)
{
	return sched_run_queue.nr_switches;
}

unsigned sched_nr_iowait(void)
{
	return unsigned(load_once(sched_run_queue.iowait_count));
}

bool sched_task_on_cpu(task_struct *t)
{
	return load_once(t->is_on_cpu);
}

u64 sched_to_ratio(u64 period, u64 runtime)
{
	if (runtime == ~0ull)
		return 1ull << 20;
	if (!period)
		return 0;
	return div64_u64(runtime << 20, period);
}

u64 sched_task_runtime(task_struct *t)
{
	run_queue *rq = &sched_run_queue;
	unsigned long flags = run_queue_lock_irqsave(rq);
	if (on_cpu_now(t) && t->queue_state) {
		rq_clock_update(rq);
		t->class_ops->update_current(rq);
		rq->clock_flags &= ~CLOCK_UPDATED;
	}
	u64 runtime = t->se.sum_exec_runtime;
	run_queue_unlock_irqrestore(rq, flags);
	return runtime;
}

unsigned long sched_get_wchan(task_struct *t)
{
	if (!t || t == current)
		return 0;
	unsigned long wchan = 0;
	/* The wake-up lock: with one processor, the run-queue lock's interrupt hold. */
	unsigned long flags = run_queue_lock_irqsave(&sched_run_queue);
	u32 state = load_once(t->run_state);
	if (state != TASK_RUNNING && state != TASK_WAKING && !t->queue_state)
		wchan = ppc_get_wchan(t);
	run_queue_unlock_irqrestore(&sched_run_queue, flags);
	return wchan;
}

int sched_task_call_func(task_struct *t, task_state_fn fn, void *arg)
{
	run_queue *rq = &sched_run_queue;
	unsigned long wake_flags = run_queue_lock_irqsave(rq);
	u32 state = load_once(t->run_state);
	/*
	 * A sleeping task off the queue cannot change while wake-ups are held
	 * off. A task on the processor is the caller itself (one processor):
	 * waiting for it to leave would never end, so it is held under the
	 * run-queue lock like a queued one.
	 */
	bool still = state != TASK_RUNNING && state != TASK_WAKING && !t->queue_state &&
		     !load_once(t->is_on_cpu);
	unsigned long rq_flags = 0;
	if (!still) {
		rq_flags = run_queue_lock_irqsave(rq);
		rq_clock_update(rq);
	}
	int ret = fn(t, arg);
	if (!still) {
		rq->clock_flags &= ~CLOCK_UPDATED;
		run_queue_unlock_irqrestore(rq, rq_flags);
	}
	run_queue_unlock_irqrestore(rq, wake_flags);
	return ret;
}

SCHED_TEXT int sched_yield_current(void)
{
	run_queue *rq = &sched_run_queue;
	unsigned long flags = run_queue_lock_irqsave(rq);
	rq_clock_update(rq);
	rq->clock_flags &= CLOCK_SKIP_REQUESTED | CLOCK_SKIP_ACTIVE;
	if (rq->curr->class_ops->yield_turn)
		rq->curr->class_ops->yield_turn(rq);
	rq->clock_flags &= ~CLOCK_UPDATED;
	/* Release keeping preemption off, then drop it without a check: schedule follows. */
	preempt_disable();
	run_queue_unlock_irqrestore(rq, flags);
	preempt_enable_quiet();
	schedule();
	return 0;
}

SCHED_TEXT void sched_yield_now(void)
{
	store_once(current->run_state, u32(TASK_RUNNING));
	(void)sched_yield_current();
}

int __cond_resched_lock(spinlock *lock) NO_THREAD_SAFETY_ANALYSIS
{
	if (preempt_count() != 1 || !resched_pending())
		return 0;
	spin_unlock(lock);
	preempt_schedule();
	spin_lock(lock);
	return 1;
}

/*
 * The directed yield that is not between fair tasks alone, or whose switch
 * the core must pick: the class's yield, then schedule's switch under the
 * lock taken (flags), or none.
 */
[[gnu::noinline]] static int yield_to_by_class(run_queue *rq, task_struct *self, task_struct *t,
					       bool preempt, unsigned long flags)
{
	int yielded = 0;
	if (self->class_ops->yield_turn_to && self->class_ops == t->class_ops && !on_cpu_now(t) &&
	    t->run_state == TASK_RUNNING)
		yielded = self->class_ops->yield_turn_to(rq, t);
	rq->clock_flags &= ~CLOCK_UPDATED;
	if (yielded <= 0 || self->run_state != TASK_RUNNING || unlikely(!sched_started)) {
		if (yielded > 0 && preempt)
			resched_current(rq);
		run_queue_unlock_irqrestore(rq, flags);
		if (yielded <= 0)
			return yielded;
		schedule_inline();
		return 1;
	}
	/*
	 * A runnable task switches under the lock taken here: what schedule
	 * does after the lock is dropped, with the request to switch
	 * (preempt) met at once, so not raised. The switch's end enables
	 * interrupts, as it would after schedule.
	 */
	schedule_core_body<true>(SWITCH_MODE_NORMAL);
	preempt_count_sub(1);
	while (resched_pending())
		schedule_loop();
	sched_after_sleep(self);
	return 1;
}

SCHED_TEXT int sched_yield_to(task_struct *t, bool preempt)
{
	run_queue *rq = &sched_run_queue;
	task_struct *self = current;
	unsigned long flags = run_queue_lock_irqsave(rq);
	if (rq->nr_running == 1) {
		run_queue_unlock_irqrestore(rq, flags);
		return -ESRCH;
	}
	/*
	 * Between fair tasks alone, with nothing that makes the switch pick
	 * otherwise (prev asleep, pinned), the yield picks and hands over in
	 * the same step, and the switch follows.
	 */
	if (!(self->class_ops == fair_class && t->class_ops == fair_class && !on_cpu_now(t) &&
	      t->run_state == TASK_RUNNING && self->run_state == TASK_RUNNING &&
	      !self->migrate_off_count && likely(sched_started) &&
	      rq->nr_running == rq->fair_queue.h_nr_queued))
		return yield_to_by_class(rq, self, t, preempt, flags);
	task_struct *picked = fair_yield_to_switch(rq, self, t);
	if (!picked) {
		rq->clock_flags &= ~CLOCK_UPDATED;
		run_queue_unlock_irqrestore(rq, flags);
		return 0;
	}
	/* The yield read the clock and asked the switch to skip it: the switch's clock step. */
	rq->clock_flags = CLOCK_UPDATED;
	schedule_core_body<true, true>(SWITCH_MODE_NORMAL, picked);
	preempt_count_sub(1);
	while (resched_pending())
		schedule_loop();
	sched_after_sleep(self);
	return 1;
}

void sched_rtmutex_before_sleep(void)
{
	if (current->run_state != TASK_RUNNING)
		sched_before_sleep(current);
}

SCHED_TEXT void sched_rtmutex_schedule(void)
{
	schedule_loop();
}

void sched_rtmutex_after_sleep(void)
{
	sched_after_sleep(current);
}

void sched_exec_balance(void)
{
	unsigned long flags = arch_local_irq_save();
	(void)current->class_ops->select_cpu(current, 0, WAKE_EXEC);
	arch_local_irq_restore(flags);
}

int resched_latency_warn_ms = 100;

int sched_option_resched_latency_warn_ms(char *value)
{
	int ms;
	if (!value || kstrtoint(value, 0, &ms) < 0)
		_printk(KERN_WARNING "Unable to set resched_latency_warn_ms\n");
	else
		resched_latency_warn_ms = ms;
	return 1;
}

int sched_option_proxy_exec(char *)
{
	_printk(KERN_WARNING
		"CONFIG_SCHED_PROXY_EXEC=n, so it cannot be enabled or disabled at boot time\n");
	return 0;
}

int sched_option_thermal_decay_shift(char *)
{
	_printk(KERN_WARNING "Ignoring the deprecated sched_thermal_decay_shift= option\n");
	return 1;
}

void sched_wake_idle_cpu(int) {}
void sched_idle_interrupted(u64) {}

} // extern "C"
