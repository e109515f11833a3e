/*
 * CPU-time clocks and timers. A negative clock id names the profiling
 * (user + system), virtual (user) or scheduler (run time) clock of a
 * thread or a process; ids 2 and 3 are the scheduler clocks of the
 * caller's process and thread. Armed timers wait in a time-ordered queue
 * per kind; the tick only compares samples with each queue's cached next
 * expiry and, when something is due, queues the expiry pass as task work
 * that runs in the thread's own context. A clock may name another thread
 * of the caller's process or another process; a timer keeps a reference to
 * the identifier it names and finds its target through it at each call.
 */
#include <norva/bug.h>
#include <norva/errno.h>
#include <norva/hrtimer.h>
#include <norva/itimer.h>
#include <norva/jiffies.h>
#include <norva/pid.h>
#include <norva/posix-timers.h>
#include <norva/printk.h>
#include <norva/rcupdate.h>
#include <norva/sched.h>
#include <norva/signal.h>
#include <norva/task_work.h>
#include <norva/timer.h>

#include <asm/hw_irq.h>

#include "time_internal.h"

namespace
{

constexpr u64 NO_EXPIRY = ~0ull;
constexpr unsigned MAX_COLLECTED = 19; /* timers fired per kind and pass */
constexpr int SIGNAL_KILL = 9;
constexpr int SIGNAL_XCPU = 24;
constexpr int SIGNAL_VTALRM = 26;
constexpr int SIGNAL_PROF = 27;

int clock_kind(s32 id)
{
	return id & 3;
}

bool clock_is_thread(s32 id)
{
	return id & CPU_CLOCK_PERTHREAD;
}

int clock_pid(s32 id)
{
	return int(~u32(id) >> 3);
}

int link_kind(s32 id)
{
	return clock_is_thread(id) ? PIDTYPE_PID : PIDTYPE_TGID;
}

/*
 * The identifier a CPU clock names, or null when it names none: without a
 * number the calling thread or its process; a thread clock names a thread
 * of the caller's own process, a process clock a thread-group leader, and
 * for reading also the caller's own number, taken as its process. Under the
 * RCU read lock; no reference is taken.
 */
pid *clock_target(s32 id, bool reading)
{
	if (clock_kind(id) == CPU_CLOCK_FD)
		return nullptr;
	task_struct *me = get_current();
	int nr = clock_pid(id);
	if (!nr)
		return task_pid_of_kind(me, link_kind(id));
	pid *p = pid_find_in_current_ns(nr);
	task_struct *t = pid_first_task(p, PIDTYPE_PID);
	if (!t)
		return nullptr;
	if (clock_is_thread(id))
		return t->signal == me->signal ? p : nullptr;
	if (pid_first_task(p, PIDTYPE_TGID))
		return p;
	return reading && t == me ? task_pid_of_kind(me, PIDTYPE_TGID) : nullptr;
}

/* The task a clock reads, or null (under the RCU read lock). */
task_struct *clock_task(s32 id)
{
	pid *p = clock_target(id, true);
	return p ? pid_first_task(p, link_kind(id)) : nullptr;
}

/*
 * The task a timer's clock names, with its signal-handler lock held; null
 * when the task has gone (its identifier no longer leads to it, or it has
 * been released). The exit sums of a process change only under that lock,
 * so a group sample taken under it needs no second, locked pass.
 */
task_struct *lock_target(const posix_timer *timer, unsigned long *flags) NO_THREAD_SAFETY_ANALYSIS
{
	rcu_read_lock();
	task_struct *t = pid_first_task(timer->clock.cpu.target, link_kind(timer->clock_id));
	if (t && !task_sighand_lock(t, flags))
		t = nullptr;
	rcu_read_unlock();
	return t;
}

void unlock_target(task_struct *t, unsigned long flags) NO_THREAD_SAFETY_ANALYSIS
{
	task_sighand_unlock(t, flags);
}

/* The three samples of a thread, by kind. */
void sample_thread(task_struct *t, u64 samples[CPU_CLOCK_KINDS])
{
	u64 user, system;
	sched_task_cputime_adjusted(t, &user, &system);
	samples[CPU_CLOCK_PROF] = user + system;
	samples[CPU_CLOCK_VIRT] = user;
	samples[CPU_CLOCK_SCHED] = sched_task_runtime(t);
}

/* The process's samples: the sums over its threads, live and exited. */
void sample_group(task_struct *t, u64 samples[CPU_CLOCK_KINDS])
{
	task_cpu_times times;
	sched_thread_group_cputime(t, &times);
	samples[CPU_CLOCK_PROF] = times.user_ns + times.system_ns;
	samples[CPU_CLOCK_VIRT] = times.user_ns;
	samples[CPU_CLOCK_SCHED] = times.runtime_ns;
}

u64 sample_of(s32 id, task_struct *t)
{
	u64 samples[CPU_CLOCK_KINDS];
	if (clock_is_thread(id))
		sample_thread(t, samples);
	else
		sample_group(t, samples);
	return samples[clock_kind(id)];
}

cpu_timer_base *base_of(const posix_timer *timer, task_struct *t)
{
	return &posix_cputimers_of(t, !clock_is_thread(timer->clock_id))
		    ->bases[clock_kind(timer->clock_id)];
}

u64 expiry_of(const posix_timer *timer)
{
	return u64(timer->clock.cpu.node.expires);
}

void set_expiry(posix_timer *timer, u64 expires)
{
	timer->clock.cpu.node.expires = s64(expires);
}

void dequeue(posix_timer *timer)
{
	cpu_timer *ct = &timer->clock.cpu;
	if (ct->head) {
		(void)timerqueue_remove(ct->head, &ct->node);
		ct->head = nullptr;
	}
}

void arm(posix_timer *timer, task_struct *t)
{
	cpu_timer_base *base = base_of(timer, t);
	cpu_timer *ct = &timer->clock.cpu;
	timer->status = POSIX_TIMER_ARMED;
	ct->head = &base->queue;
	if (timerqueue_insert(&base->queue, &ct->node) && expiry_of(timer) < base->next_expiry)
		base->next_expiry = expiry_of(timer);
}

/* Moves an expired periodic timer past now in whole intervals, counting them. */
void bump(posix_timer *timer, u64 now)
{
	u64 interval = u64(timer->interval), expires = expiry_of(timer);
	if (!interval || now < expires)
		return;
	u64 delta = now + interval - expires, step = interval;
	int shift = 0;
	while (step < delta - step) {
		step <<= 1;
		++shift;
	}
	for (; shift >= 0; --shift, step >>= 1) {
		if (delta < step)
			continue;
		expires += step;
		timer->overrun += s64(1) << shift;
		delta -= step;
	}
	set_expiry(timer, expires);
}

void fill_spec(posix_timer *timer, u64 now, timer_spec *cur)
{
	cur->interval = timer->interval;
	if (!expiry_of(timer))
		return;
	if (timer->interval && timer->status != POSIX_TIMER_ARMED)
		bump(timer, now);
	u64 expires = expiry_of(timer);
	if (expires > now)
		cur->value = ktime_t(expires - now);
	else if (timer->notify != TIMER_NOTIFY_NONE)
		cur->value = 1;
}

void expire(posix_timer *timer)
{
	timer->status = POSIX_TIMER_DISARMED;
	cpu_timer *ct = &timer->clock.cpu;
	if (ct->nanosleep) {
		set_expiry(timer, 0);
		(void)wake_up_process(ct->sleeper);
		return;
	}
	posix_timer_signal_expiry(timer);
	if (!timer->interval)
		set_expiry(timer, 0);
}

bool clock_names_task(s32 id)
{
	rcu_read_lock();
	bool named = clock_task(id);
	rcu_read_unlock();
	return named;
}

int cpu_getres(s32 id, timespec64 *ts)
{
	if (!clock_names_task(id))
		return -EINVAL;
	*ts = {0, clock_kind(id) == CPU_CLOCK_SCHED ? 1 : long(TICK_NSEC)};
	return 0;
}

int cpu_set(s32 id, const timespec64 *)
{
	return clock_names_task(id) ? -EPERM : -EINVAL;
}

int cpu_get(s32 id, timespec64 *ts)
{
	rcu_read_lock();
	task_struct *t = clock_task(id);
	u64 ns = t ? sample_of(id, t) : 0;
	rcu_read_unlock();
	if (!t)
		return -EINVAL;
	*ts = ns_to_timespec64(s64(ns));
	return 0;
}

int cpu_timer_create(posix_timer *timer)
{
	rcu_read_lock();
	pid *p = get_pid(clock_target(timer->clock_id, false));
	rcu_read_unlock();
	if (!p)
		return -EINVAL;
	cpu_timer *ct = &timer->clock.cpu;
	ct->target = p;
	timerqueue_init(&ct->node);
	ct->head = nullptr;
	INIT_LIST_HEAD(&ct->elist);
	timer->ops = &cpu_clock_ops;
	return 0;
}

/*
 * The generic timer calls hold the lock of the timer's own process; the
 * target's queues change under the target's signal-handler lock, which is
 * let go before a timer already due fires (its signal takes that lock).
 */
int cpu_timer_set(posix_timer *timer, int flags, const timer_spec *nv, timer_spec *old)
{
	unsigned long irq;
	task_struct *t = lock_target(timer, &irq);
	if (!t)
		return -ESRCH;
	cpu_timer *ct = &timer->clock.cpu;
	u64 expires = u64(nv->value);
	bool retry = false;
	if (ct->firing) {
		ct->firing = false;
		retry = true;
	} else {
		dequeue(timer);
		timer->status = POSIX_TIMER_DISARMED;
	}
	u64 now = sample_of(timer->clock_id, t);
	if (old) {
		*old = {};
		fill_spec(timer, now, old);
	}
	if (retry) {
		unlock_target(t, irq);
		return TIMER_SET_RETRY;
	}
	if (expires && !(flags & TIMER_SET_ABSOLUTE))
		expires = expires + now < expires ? u64(KTIME_MAX) : expires + now;
	set_expiry(timer, expires);
	bool signals = timer->notify != TIMER_NOTIFY_NONE;
	if (signals && expires) {
		if (expires > now)
			arm(timer, t);
		else
			base_of(timer, t)->next_expiry = 0;
	}
	unlock_target(t, irq);
	timer->interval = nv->interval;
	timer->last_overrun = 0;
	timer->overrun = -1;
	if (signals && expires && expires <= now)
		expire(timer);
	return 0;
}

void cpu_timer_get(posix_timer *timer, timer_spec *cur)
{
	*cur = {};
	unsigned long irq;
	task_struct *t = lock_target(timer, &irq);
	if (!t) {
		cur->interval = timer->interval;
		return;
	}
	fill_spec(timer, sample_of(timer->clock_id, t), cur);
	unlock_target(t, irq);
}

int cpu_timer_delete(posix_timer *timer)
{
	cpu_timer *ct = &timer->clock.cpu;
	unsigned long irq;
	task_struct *t = lock_target(timer, &irq);
	if (ct->firing) {
		ct->firing = false;
		if (t)
			unlock_target(t, irq);
		return TIMER_SET_RETRY;
	}
	if (t && ct->head) {
		cpu_timer_base *base = base_of(timer, t);
		if (base->next_expiry == expiry_of(timer))
			base->next_expiry = 0;
	}
	WARN_ON_ONCE(!t && ct->head);
	dequeue(timer);
	if (t)
		unlock_target(t, irq);
	put_pid(ct->target);
	ct->target = nullptr;
	timer->status = POSIX_TIMER_DISARMED;
	return 0;
}

bool cpu_timer_rearm(posix_timer *timer)
{
	unsigned long irq;
	task_struct *t = lock_target(timer, &irq);
	if (!t)
		return true;
	bump(timer, sample_of(timer->clock_id, t));
	arm(timer, t);
	unlock_target(t, irq);
	return true;
}

/*
 * The expiry pass of the target's thread may hold the timer on its firing
 * list while it runs with interrupts on: wait until it has let go.
 */
void cpu_timer_wait_running(posix_timer *timer)
{
	while (load_once(timer->clock.cpu.handling))
		(void)schedule_timeout_uninterruptible(1);
}

/*
 * Moves up to MAX_COLLECTED expired timers of a base onto the firing list;
 * the next expiry becomes that of the first one left.
 */
void collect(cpu_timer_base *base, u64 now, list_head *firing, task_struct *t)
{
	unsigned n = 0;
	timerqueue_node *node;
	while ((node = timerqueue_getnext(&base->queue))) {
		if (u64(node->expires) > now || n == MAX_COLLECTED) {
			base->next_expiry = u64(node->expires);
			return;
		}
		cpu_timer *ct = record_of(node, cpu_timer, node);
		(void)timerqueue_remove(&base->queue, node);
		ct->head = nullptr;
		ct->firing = true;
		ct->handling = t;
		list_add_tail(&ct->elist, firing);
		++n;
	}
	base->next_expiry = NO_EXPIRY;
}

/* A virtual or profiling interval timer: due, it signals and advances by its interval. */
void check_itimer(itimer_cpu *it, u64 now, int sig, cpu_timer_base *base, task_struct *t)
{
	if (!it->expires)
		return;
	if (now >= it->expires) {
		it->expires = it->interval ? it->expires + it->interval : 0;
		(void)signal_kill_pid_info(sig, nullptr, t->pid);
	}
	if (it->expires && it->expires < base->next_expiry)
		base->next_expiry = it->expires;
}

/* What a limit check sends after the limit message, when fatal signals are printed. */
void limit_signal(task_struct *t, int sig, const char *kind)
{
	if (print_fatal_signals)
		_printk(KERN_INFO "%s Watchdog Timeout (%s): %s[%d]\n", kind,
			sig == SIGNAL_KILL ? "hard" : "soft", t->comm, t->pid);
	(void)signal_kill_pid_info(sig, nullptr, t->tgid);
}

/*
 * RLIMIT_CPU: the hard limit kills the process, the soft one sends
 * SIGXCPU and rises by a second; the profiling base wakes at the soft one.
 */
void check_cpu_limit(task_struct *t, u64 prof, cpu_timer_base *base)
{
	u64 soft, hard;
	if (!posix_cpu_limit_of(t, RLIMIT_CPU, &soft, &hard))
		return;
	if (hard != POSIX_CPU_NO_LIMIT && prof >= hard * NSEC_PER_SEC) {
		limit_signal(t, SIGNAL_KILL, "CPU");
		return;
	}
	if (prof >= soft * NSEC_PER_SEC) {
		limit_signal(t, SIGNAL_XCPU, "CPU");
		posix_cpu_limit_raise(t, RLIMIT_CPU, 1);
		soft++;
	}
	if (soft * NSEC_PER_SEC < base->next_expiry)
		base->next_expiry = soft * NSEC_PER_SEC;
}

/*
 * RLIMIT_RTTIME, for a real-time thread the watchdog found running past
 * it: its ticks since it last slept, a millisecond each, against the
 * limit in microseconds. The hard limit kills, the soft one sends SIGXCPU
 * and rises by a second.
 */
void check_rt_limit(task_struct *t)
{
	u64 soft, hard;
	if (!posix_cpu_limit_of(t, RLIMIT_RTTIME, &soft, &hard))
		return;
	u64 rt_us = u64(t->rt.ticks_since_wake) * (USEC_PER_SEC / HZ);
	if (hard != POSIX_CPU_NO_LIMIT && rt_us >= hard) {
		limit_signal(t, SIGNAL_KILL, "RT");
		return;
	}
	if (rt_us < soft)
		return;
	limit_signal(t, SIGNAL_XCPU, "RT");
	posix_cpu_limit_raise(t, RLIMIT_RTTIME, USEC_PER_SEC);
}

long cpu_nsleep_run(s32 id, int flags, u64 ns, nanosleep_restart *restart);

/* The restart of an interrupted relative sleep: the time that was left, relative again. */
long posix_cpu_nsleep_restart(restart_record *r)
{
	return cpu_nsleep_run(r->nanosleep.clock_id, 0, u64(r->nanosleep.expires), &r->nanosleep);
}

/*
 * A sleep on a CPU clock: an on-stack timer marked sleeping wakes the
 * caller when the clock reaches the target (the expiry pass of a thread
 * that runs fires it), or a signal does. The exit of the target, or its
 * exec, takes the timer off its queue and wakes the sleeper: a target
 * still there gets the timer again at the same CPU time, a gone one ends
 * the sleep with -ESRCH.
 */
long cpu_nsleep_run(s32 id, int flags, u64 ns, nanosleep_restart *restart)
{
	task_struct *me = get_current();
	posix_timer timer = {};
	timer.clock_id = id;
	timer.notify = TIMER_NOTIFY_SIGNAL;
	int err = cpu_timer_create(&timer);
	if (err)
		return err;
	cpu_timer *ct = &timer.clock.cpu;
	ct->nanosleep = true;
	ct->sleeper = me;
	posix_timer_process *proc = posix_timer_process_of(me);
	timer_spec expiry = {0, ktime_t(ns > u64(KTIME_MAX) ? u64(KTIME_MAX) : ns)};
	int set_flags = (flags & CLOCK_SLEEP_ABSOLUTE) ? TIMER_SET_ABSOLUTE : 0;
	bool fired = false;
	for (;;) {
		{
			spin_guard_irqsave g(&proc->lock);
			err = cpu_timer_set(&timer, set_flags, &expiry, nullptr);
		}
		if (err)
			break;
		bool detached = false;
		for (;;) {
			store_once(me->run_state, u32(TASK_INTERRUPTIBLE));
			fired = !load_once(ct->node.expires);
			if (fired || signal_pending_check(me))
				break;
			if (!load_once(ct->head) && !load_once(ct->firing)) {
				detached = true;
				break;
			}
			schedule();
		}
		store_once(me->run_state, u32(TASK_RUNNING));
		if (!detached)
			break;
		expiry.value = ktime_t(expiry_of(&timer));
		set_flags = TIMER_SET_ABSOLUTE;
	}

	/* Disarmed, and off any firing list of another thread's expiry pass, before it goes. */
	timer_spec zero = {}, left = {};
	while (!err) {
		int r;
		task_struct *handling;
		{
			spin_guard_irqsave g(&proc->lock);
			r = cpu_timer_set(&timer, 0, &zero, &left);
			handling = ct->handling;
		}
		if (r < 0 && !fired)
			err = r;
		if (r != TIMER_SET_RETRY && !handling)
			break;
		(void)schedule_timeout_uninterruptible(1);
	}
	{
		spin_guard_irqsave g(&proc->lock);
		(void)cpu_timer_delete(&timer);
	}
	if (err)
		return err;
	if (fired || !left.value)
		return 0;
	if (flags & CLOCK_SLEEP_ABSOLUTE)
		return -ERESTARTNOHAND;
	restart->clock_id = id;
	restart->expires = left.value;
	record_of(restart, restart_record, nanosleep)->fn = posix_cpu_nsleep_restart;
	return hrtimer_copy_remaining(restart, left.value);
}

int cpu_nsleep(s32 id, int flags, const timespec64 *ts, nanosleep_restart *restart)
{
	/* The caller's own thread clock cannot advance while it sleeps. */
	if (clock_is_thread(id) && (clock_pid(id) == 0 || clock_pid(id) == get_current()->pid))
		return -EINVAL;
	return int(cpu_nsleep_run(id, flags, u64(timespec64_to_ktime(*ts)), restart));
}

bool any_due(const posix_cputimers *pct, const u64 samples[CPU_CLOCK_KINDS])
{
	for (int k = 0; k < CPU_CLOCK_KINDS; ++k)
		if (samples[k] >= pct->bases[k].next_expiry)
			return true;
	return false;
}

bool itimers_due(task_struct *t, const u64 samples[CPU_CLOCK_KINDS])
{
	const itimer_state *it = itimer_state_of(t);
	const itimer_cpu &virt = it->cpu[INTERVAL_TIMER_VIRTUAL - 1];
	const itimer_cpu &prof = it->cpu[INTERVAL_TIMER_PROF - 1];
	return (virt.expires && samples[CPU_CLOCK_VIRT] >= virt.expires) ||
	       (prof.expires && samples[CPU_CLOCK_PROF] >= prof.expires);
}

} // namespace

const clock_ops cpu_clock_ops = {.getres = cpu_getres,
				 .set = cpu_set,
				 .get_timespec = cpu_get,
				 .get_ktime = nullptr,
				 .adjust = nullptr,
				 .timer_create = cpu_timer_create,
				 .sleep = cpu_nsleep,
				 .timer_set = cpu_timer_set,
				 .timer_delete = cpu_timer_delete,
				 .timer_get = cpu_timer_get,
				 .timer_rearm = cpu_timer_rearm,
				 .timer_forward = nullptr,
				 .timer_remaining = nullptr,
				 .timer_try_to_cancel = nullptr,
				 .timer_arm = nullptr,
				 .timer_wait_running = cpu_timer_wait_running};

namespace
{

/* Clocks 2 and 3: the scheduler clocks of the caller's process and thread. */
constexpr s32 PROCESS_SCHED_CLOCK = -6, THREAD_SCHED_CLOCK = -2;

template <s32 ID>
int fixed_getres(s32, timespec64 *ts)
{
	return cpu_getres(ID, ts);
}

template <s32 ID>
int fixed_get(s32, timespec64 *ts)
{
	return cpu_get(ID, ts);
}

template <s32 ID>
int fixed_sleep(s32, int flags, const timespec64 *ts, nanosleep_restart *restart)
{
	return cpu_nsleep(ID, flags, ts, restart);
}

template <s32 ID>
int fixed_timer_create(posix_timer *timer)
{
	timer->clock_id = ID;
	return cpu_timer_create(timer);
}

} // namespace

const clock_ops process_cpu_clock_ops = {.getres = fixed_getres<PROCESS_SCHED_CLOCK>,
					 .get_timespec = fixed_get<PROCESS_SCHED_CLOCK>,
					 .timer_create = fixed_timer_create<PROCESS_SCHED_CLOCK>,
					 .sleep = fixed_sleep<PROCESS_SCHED_CLOCK>};
const clock_ops thread_cpu_clock_ops = {.getres = fixed_getres<THREAD_SCHED_CLOCK>,
					.get_timespec = fixed_get<THREAD_SCHED_CLOCK>,
					.timer_create = fixed_timer_create<THREAD_SCHED_CLOCK>};

const clock_ops *cpu_clock_ops_of(s32 id)
{
	return clock_kind(id) == CPU_CLOCK_FD ? nullptr : &cpu_clock_ops;
}

extern "C" {

void posix_cputimers_task_init(posix_cputimers *pct)
{
	*pct = {};
	for (cpu_timer_base &b : pct->bases) {
		b.next_expiry = NO_EXPIRY;
		timerqueue_init_head(&b.queue);
	}
	pct->work.func = posix_cpu_timers_run;
}

void posix_cputimers_group_init(posix_cputimers *pct, u64 cpu_limit)
{
	posix_cputimers_task_init(pct);
	if (cpu_limit != POSIX_CPU_NO_LIMIT) {
		pct->bases[CPU_CLOCK_PROF].next_expiry = cpu_limit * NSEC_PER_SEC;
	}
}

/* Every timer leaves the bases' queues; a sleeper on one wakes to find out why. */
void posix_cpu_timers_detach_bases(posix_cputimers *pct)
{
	for (cpu_timer_base &b : pct->bases) {
		timerqueue_node *node;
		while ((node = timerqueue_getnext(&b.queue))) {
			(void)timerqueue_remove(&b.queue, node);
			cpu_timer *ct = record_of(node, cpu_timer, node);
			ct->head = nullptr;
			if (ct->nanosleep)
				(void)wake_up_process(ct->sleeper);
		}
		b.next_expiry = NO_EXPIRY;
	}
}

int posix_cpu_rlimit_update(task_struct *task, u64 cpu_limit)
{
	if (!task || !task->signal)
		return -ESRCH;
	if (cpu_limit == POSIX_CPU_NO_LIMIT)
		return 0;
	unsigned long flags = arch_local_irq_save();
	cpu_timer_base *base = &posix_cputimers_of(task, true)->bases[CPU_CLOCK_PROF];
	if (cpu_limit * NSEC_PER_SEC < base->next_expiry)
		base->next_expiry = cpu_limit * NSEC_PER_SEC;
	arch_local_irq_restore(flags);
	return 0;
}

void posix_cpu_timers_detach_thread(task_struct *task)
{
	posix_cpu_timers_detach_bases(posix_cputimers_of(task, false));
}

void posix_cpu_timers_detach_all(task_struct *task)
{
	posix_cpu_timers_detach_thread(task);
	posix_cpu_timers_detach_bases(posix_cputimers_of(task, true));
}

void task_cpu_timer_expiry_set(task_struct *task, u64 runtime)
{
	cpu_timer_base *base = &posix_cputimers_of(task, false)->bases[CPU_CLOCK_SCHED];
	if (runtime < base->next_expiry)
		base->next_expiry = runtime;
}

void posix_cpu_timers_tick_check(task_struct *task)
{
	posix_cputimers *pct = posix_cputimers_of(task, false);
	if (pct->scheduled)
		return;
	u64 samples[CPU_CLOCK_KINDS];
	sample_thread(task, samples);
	posix_cputimers *group = posix_cputimers_of(task, true);
	bool due = any_due(pct, samples);
	if (!due && !group->expiry_active) {
		sample_group(task, samples);
		due = any_due(group, samples) || itimers_due(task, samples);
	}
	if (!due)
		return;
	pct->scheduled = true;
	if (task_work_push(task, &pct->work, TASK_WORK_NOTIFY_RESUME))
		pct->scheduled = false;
}

void posix_cpu_timers_run(task_work_entry *work)
{
	(void)work;
	task_struct *t = get_current();
	posix_cputimers *pct = posix_cputimers_of(t, false);
	posix_cputimers *group = posix_cputimers_of(t, true);
	list_head firing;
	INIT_LIST_HEAD(&firing);
	unsigned long flags = arch_local_irq_save();
	u64 samples[CPU_CLOCK_KINDS];
	sample_thread(t, samples);
	for (int k = 0; k < CPU_CLOCK_KINDS; ++k)
		if (pct->bases[k].next_expiry != NO_EXPIRY)
			collect(&pct->bases[k], samples[k], &firing, t);
	check_rt_limit(t);
	if (!group->expiry_active) {
		group->expiry_active = true;
		sample_group(t, samples);
		for (int k = 0; k < CPU_CLOCK_KINDS; ++k)
			collect(&group->bases[k], samples[k], &firing, t);
		itimer_state *it = itimer_state_of(t);
		check_itimer(&it->cpu[INTERVAL_TIMER_PROF - 1], samples[CPU_CLOCK_PROF],
			     SIGNAL_PROF, &group->bases[CPU_CLOCK_PROF], t);
		check_itimer(&it->cpu[INTERVAL_TIMER_VIRTUAL - 1], samples[CPU_CLOCK_VIRT],
			     SIGNAL_VTALRM, &group->bases[CPU_CLOCK_VIRT], t);
		check_cpu_limit(t, samples[CPU_CLOCK_PROF], &group->bases[CPU_CLOCK_PROF]);
		group->expiry_active = false;
	}
	pct->scheduled = false;
	arch_local_irq_restore(flags);
	/*
	 * Timers of other processes may be on the list: their owners' calls run
	 * with interrupts off too, so on the one processor this lock keeps them
	 * out as well.
	 */
	posix_timer_process *proc = posix_timer_process_of(t);
	while (!list_empty(&firing)) {
		cpu_timer *ct = list_first_entry(&firing, cpu_timer, elist);
		posix_timer *timer = record_of(ct, posix_timer, clock.cpu);
		spin_guard_irqsave g(&proc->lock);
		list_del_init(&ct->elist);
		if (ct->firing) {
			ct->firing = false;
			expire(timer);
		}
		ct->handling = nullptr;
	}
}

} // extern "C"
