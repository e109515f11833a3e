/*
 * CPU-time accounting, tick based: every tick charges one tick to the
 * interrupted task by kind. While the tick is stopped in idle no ticks
 * come; the idle time is measured when the period ends, and the next tick
 * charges only the part of its period not already counted as idle.
 */
#include <asm/irqflags.h>
#include <norva/bug.h>
#include <norva/cgroup.h>
#include <norva/cputime.h>
#include <norva/math64.h>
#include <norva/sched.h>
#include <norva/seqcount.h>
#include <norva/signal.h>
#include <norva/spinlock.h>
#include <norva/taskstats.h>
#include <norva/timekeeping.h>

namespace
{

constexpr u64 TICK_NS = SCHED_TICK_NS;
constexpr u32 TASK_FLAG_GUEST = 0x1;

inline u32 irq_part(void)
{
	return u32(preempt_count()) & PCOUNT_IN_INTERRUPT;
}

inline bool nice_positive(const task_struct *t)
{
	return nice_of_prio(t->base_prio) > 0;
}

/*
 * A total of idle or I/O-wait time; an open idle period counts as I/O
 * wait exactly while tasks of the processor wait for I/O.
 */
u64 idle_total(int kind)
{
	const cpu_time_totals *ct = &sched_cpu_times;
	u64 now = u64(ktime_get());
	u32 seq;
	u64 value;
	do {
		while ((seq = load_once(ct->idle_seq)) & 1)
			barrier();
		barrier();
		value = ct->totals[kind];
		bool iowait = load_once(sched_run_queue.iowait_count) > 0;
		if (ct->idle_open && (kind == TIME_IOWAIT) == iowait && ct->idle_start < now)
			value += now - ct->idle_start;
		barrier();
	} while (load_once(ct->idle_seq) != seq);
	return value;
}

/* The exited threads' sums and each live thread's times. */
void group_times_sum(signal_state *sig, task_cpu_times *out)
{
	const cputime_exited *e = &sig->exited_times;
	*out = {e->system_ns, e->user_ns, e->runtime_ns};
	for (list_head *n = sig->thread_head.next; n != &sig->thread_head; n = n->next) {
		task_struct *th = static_cast<task_struct *>(record_of(n, task_head, thread_node));
		out->user_ns += th->user_ns;
		out->system_ns += th->system_ns;
		unsigned long flags = run_queue_lock_irqsave(&sched_run_queue);
		out->runtime_ns += th->se.sum_exec_runtime;
		run_queue_unlock_irqrestore(&sched_run_queue, flags);
	}
}

} // namespace

extern "C" {

/*
 * Reported user and system times: the runtime split in the ratio of the
 * tick samples, never below what was reported before.
 */
void cputime_split_adjust(const task_cpu_times *times, cputime_adjusted *prev, u64 *user,
			  u64 *system)
{
	unsigned long flags = arch_local_irq_save();
	u64 rtime = times->runtime_ns;
	u64 stime = times->system_ns, utime = times->user_ns;
	if (prev->user_ns + prev->system_ns < rtime) {
		/* No system samples: all user; no user samples: all system. */
		if (stime)
			stime = utime ? mul_div_u64(stime, rtime, stime + utime) : rtime;
		if (stime < prev->system_ns)
			stime = prev->system_ns;
		utime = rtime - stime;
		if (utime < prev->user_ns) {
			utime = prev->user_ns;
			stime = rtime - utime;
		}
		prev->user_ns = utime;
		prev->system_ns = stime;
	}
	*user = prev->user_ns;
	*system = prev->system_ns;
	arch_local_irq_restore(flags);
}

cpu_time_totals sched_cpu_times;

void charge_cpu_total(task_struct *t, int kind, u64 ns)
{
	sched_cpu_times.totals[kind] += ns;
	cgroup_account_cputime_kind(cgroup_task_dfl(t), kind, ns);
}

void charge_user_time(task_struct *t, u64 ns)
{
	t->user_ns += ns;
	charge_cpu_total(t, nice_positive(t) ? TIME_NICE : TIME_USER, ns);
	tsacct_account_cputime(t);
}

void charge_guest_time(task_struct *t, u64 ns)
{
	t->user_ns += ns;
	t->guest_ns += ns;
	if (nice_positive(t)) {
		charge_cpu_total(t, TIME_NICE, ns);
		sched_cpu_times.totals[TIME_GUEST_NICE] += ns;
	} else {
		charge_cpu_total(t, TIME_USER, ns);
		sched_cpu_times.totals[TIME_GUEST] += ns;
	}
}

void charge_system_kind(task_struct *t, u64 ns, int kind)
{
	t->system_ns += ns;
	charge_cpu_total(t, kind, ns);
	tsacct_account_cputime(t);
}

void charge_system_time(task_struct *t, u32 hardirq_offset, u64 ns)
{
	if ((t->flags & TASK_FLAG_GUEST) && irq_part() == hardirq_offset) {
		charge_guest_time(t, ns);
		return;
	}
	int kind = TIME_SYSTEM;
	if ((u32(preempt_count()) & PCOUNT_HARDIRQ_MASK) != hardirq_offset)
		kind = TIME_IRQ;
	else if (preempt_count() & PCOUNT_SOFTIRQ)
		kind = TIME_SOFTIRQ;
	charge_system_kind(t, ns, kind);
}

void charge_idle_time(u64 ns)
{
	int kind = sched_run_queue.iowait_count > 0 ? TIME_IOWAIT : TIME_IDLE;
	sched_cpu_times.totals[kind] += ns;
}

void charge_tick(task_struct *t, int user_tick)
{
	cpu_time_totals *ct = &sched_cpu_times;
	if (ct->idle_tick_stopped)
		return;
	u64 ns = TICK_NS - ct->idle_overlap;
	ct->idle_overlap = 0;
	if (!ns)
		return;
	if (user_tick)
		charge_user_time(t, ns);
	else if (t == sched_run_queue.idle_task && irq_part() == PCOUNT_HARDIRQ)
		charge_idle_time(ns);
	else
		charge_system_time(t, PCOUNT_HARDIRQ, ns);
}

void idle_tick_stop_mark(u64 now)
{
	cpu_time_totals *ct = &sched_cpu_times;
	ct->idle_tick_stopped = 1;
	ct->tick_stop_time = now;
	if (!ct->idle_open) {
		store_once(ct->idle_seq, ct->idle_seq + 1);
		ct->idle_start = now;
		ct->idle_open = 1;
		store_once(ct->idle_seq, ct->idle_seq + 1);
	}
}

void sched_idle_exit_account(u64 now, u64 period_base)
{
	cpu_time_totals *ct = &sched_cpu_times;
	WARN_ON_ONCE(!ct->idle_tick_stopped);
	if (period_base != ct->tick_period_base) {
		ct->idle_overlap = 0;
		ct->tick_period_base = period_base;
	}
	u64 start = ct->tick_stop_time > period_base ? ct->tick_stop_time : period_base;
	if (start < now)
		ct->idle_overlap += now - start;
	if (ct->idle_open) {
		store_once(ct->idle_seq, ct->idle_seq + 1);
		u64 delta = now - ct->idle_start;
		ct->totals[sched_run_queue.iowait_count > 0 ? TIME_IOWAIT : TIME_IDLE] += delta;
		ct->idle_start = now;
		ct->idle_open = 0;
		store_once(ct->idle_seq, ct->idle_seq + 1);
	}
	ct->idle_tick_stopped = 0;
}

u64 sched_cpu_idle_time(int)
{
	return idle_total(TIME_IDLE);
}

u64 sched_cpu_iowait_time(int)
{
	return idle_total(TIME_IOWAIT);
}

void sched_task_cputime_adjusted(task_struct *t, u64 *user, u64 *system)
{
	task_cpu_times times = {t->system_ns, t->user_ns, t->se.sum_exec_runtime};
	cputime_split_adjust(&times, &t->adjusted_times, user, system);
}

void sched_thread_exit_cputime(task_struct *t)
{
	cputime_exited *e = &t->signal->exited_times;
	seqcount_write_begin(&e->stats_seq);
	e->user_ns += t->user_ns;
	e->system_ns += t->system_ns;
	e->guest_ns += t->guest_ns;
	e->runtime_ns += t->se.sum_exec_runtime;
	seqcount_write_end(&e->stats_seq);
}

void sched_thread_group_cputime(task_struct *t, task_cpu_times *out)
{
	signal_state *sig = t->signal;
	if (sig == current->signal)
		(void)sched_task_runtime(current);
	/*
	 * A pass without the signal lock; the list cannot change under it,
	 * as threads leave it only from process context. When an exit's
	 * sums moved meanwhile, once more with the lock, which they need.
	 */
	preempt_disable();
	u32 seq = seqcount_read_begin(&sig->exited_times.stats_seq);
	group_times_sum(sig, out);
	bool retry = seqcount_read_retry(&sig->exited_times.stats_seq, seq);
	preempt_enable();
	if (retry) {
		spin_guard_irqsave guard(&t->sighand->siglock);
		group_times_sum(sig, out);
	}
}

void sched_thread_group_cputime_adjusted(task_struct *t, u64 *user, u64 *system)
{
	task_cpu_times times;
	sched_thread_group_cputime(t, &times);
	cputime_split_adjust(&times, &t->signal->adjusted_times, user, system);
}

void charge_irq_enter_hook(void) {}

} // extern "C"
