/*
 * CPU-time accounting, tick based: every tick charges one tick to the
 * interrupted task by kind. While the tick is stopped in idle no ticks
 * come; the idle time is measured when the period ends, and the next tick
 * charges only the part of its period not already counted as idle.
 */
#include <asm/irqflags.h>
#include <norva/bug.h>
#include <norva/math64.h>
#include <norva/sched.h>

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

} // namespace

extern "C" {

cpu_time_totals sched_cpu_times;

void charge_cpu_total(task_struct *, int kind, u64 ns)
{
	/* The control groups' base statistics come with the control groups. */
	sched_cpu_times.totals[kind] += ns;
}

void charge_user_time(task_struct *t, u64 ns)
{
	t->user_ns += ns;
	charge_cpu_total(t, nice_positive(t) ? TIME_NICE : TIME_USER, ns);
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

void sched_task_cputime_adjusted(task_struct *t, u64 *user, u64 *system)
{
	cputime_adjusted *prev = &t->adjusted_times;
	unsigned long flags = arch_local_irq_save();
	u64 rtime = t->se.sum_exec_runtime;
	u64 stime = t->system_ns, utime = t->user_ns;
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

void charge_irq_enter_hook(void) {}

} // extern "C"
