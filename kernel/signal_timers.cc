/*
 * The timer state of processes and threads, and the signals the timers
 * send. A process's POSIX, interval and CPU-time timers live in its
 * signal state; a thread's CPU-time timers in its task record. The real
 * interval timer knows its process through the signal state it is part of,
 * not through whichever task it interrupts.
 */
#include <norva/hrtimer.h>
#include <norva/itimer.h>
#include <norva/list.h>
#include <norva/pid.h>
#include <norva/posix-timers.h>
#include <norva/rcupdate.h>
#include <norva/sched.h>
#include <norva/signal.h>
#include <norva/spinlock.h>

#include <asm/current.h>

extern "C" {

void signal_state_timers_init(signal_state *sig)
{
	posix_timer_process *proc = &sig->posix_timers;
	spin_lock_init(&proc->lock);
	atomic_set(&proc->next_id, 0);
	proc->restore_ids = 0;
	INIT_LIST_HEAD(&proc->timers);
	INIT_LIST_HEAD(&proc->ignored);
	itimer_state_init(&sig->itimers);
	/* A new process takes its creator's limits, which are copied next. */
	task_struct *me = get_current();
	u64 cpu_limit = me && me->signal ? me->signal->rlim[RLIMIT_CPU].cur : RLIM_INFINITY;
	posix_cputimers_group_init(&sig->cputimers,
				   cpu_limit == RLIM_INFINITY ? POSIX_CPU_NO_LIMIT : cpu_limit);
}

bool posix_cpu_limit_of(task_struct *task, int resource, u64 *soft, u64 *hard)
{
	resource_limit *r = &task->signal->rlim[resource];
	*soft = r->cur == RLIM_INFINITY ? POSIX_CPU_NO_LIMIT : r->cur;
	*hard = r->max == RLIM_INFINITY ? POSIX_CPU_NO_LIMIT : r->max;
	return *soft != POSIX_CPU_NO_LIMIT;
}

void posix_cpu_limit_raise(task_struct *task, int resource, u64 by)
{
	resource_limit *r = &task->signal->rlim[resource];
	if (r->cur != RLIM_INFINITY)
		r->cur += by;
}

itimer_state *itimer_state_of(task_struct *task)
{
	return &task->signal->itimers;
}

posix_timer_process *posix_timer_process_of(task_struct *task)
{
	return &task->signal->posix_timers;
}

posix_cputimers *posix_cputimers_of(task_struct *task, bool process)
{
	return process ? &task->signal->cputimers : &task->cputimers;
}

task_struct *posix_timer_thread_of(int tid)
{
	task_struct *me = get_current();
	rcu_read_lock();
	task_struct *t = pid_ns_find_task(tid, task_active_pid_ns(me));
	if (t && t->signal != me->signal)
		t = nullptr;
	rcu_read_unlock();
	return t;
}

int itimer_state_tgid(itimer_state *it)
{
	auto *sig = record_of(it, signal_state, itimers);
	pid *leader = load_once(sig->pids[PIDTYPE_TGID]);
	return leader ? pid_nr_ns(leader, &init_pid_ns) : 0;
}

/* A null info is the kernel's own send (the timers'): no sender to report. */
int signal_kill_pid_info(int sig, void *info, int nr)
{
	auto *si = info ? static_cast<signal_info *>(info) : SEND_PRIVATE;
	rcu_read_lock();
	pid *p = find_pid_ns(nr, &init_pid_ns);
	int ret = p ? signal_kill_pid_type(sig, si, p, SEND_PROCESS) : -ESRCH;
	rcu_read_unlock();
	return ret;
}
}
