/*
 * Signal delivery: what a thread does with its pending signals on the way
 * back to user mode (report a stop or continue, take part in a group stop,
 * ignore, hand a caught signal to the frame builder, or die), and the step
 * after the frame was written.
 *
 * Tracer stops, trap reports and the interception of dequeued signals by
 * a tracer live here too. A signal whose default action dumps core has
 * the dump written before the process ends.
 */
#include <norva/freezer.h>
#include <norva/cgroup.h>
#include <norva/coredump.h>
#include <norva/cred.h>
#include <norva/errno.h>
#include <norva/kernel.h>
#include <norva/ptrace.h>
#include <norva/wait.h>
#include <norva/sched.h>
#include <norva/signal.h>
#include <norva/signal_calls.h>
#include <norva/signal_delivery.h>
#include <norva/task_exit.h>
#include <norva/task_work.h>

#include <asm/current.h>
#include <asm/thread_info.h>

namespace
{

constexpr u32 TASK_FLAG_SIGNALED = 0x400u;
constexpr u32 TASK_FLAG_USER_WORKER = 0x4000u;
constexpr u32 ALTSTACK_DISABLE = 2, ALTSTACK_DISARM_ON_USE = 0x80000000u;

task_struct *thread_of_node(list_head *n)
{
	return static_cast<task_struct *>(record_of(n, task_head, thread_node));
}

bool same_process(const task_struct *a, const task_struct *b)
{
	return a->group_leader == b->group_leader;
}

/*
 * Tells t's tracer (for_tracer) or the real parent of its group leader
 * that it trapped (why 4), stopped (5) or continued (6).
 */
void notify_parent_stop(task_struct *t, bool for_tracer, int why)
{
	task_struct *subject = for_tracer ? t : t->group_leader;
	task_struct *parent = for_tracer ? t->parent : subject->real_parent;
	signal_info info{};
	info.signo = SIGCHLD;
	info.code = why;
	info.child.pid = subject->pid;
	info.child.uid = subject->real_cred->uid.val;
	info.child.status = why == 6   ? SIGCONT
			    : why == 5 ? (t->signal->group_exit_code & 0x7f)
				       : (t->exit_code & 0x7f);
	unsigned long flags;
	if (!task_sighand_lock(parent, &flags))
		return;
	if (!(parent->sighand->action[SIGCHLD - 1].flags & ACT_NOCLDSTOP))
		(void)signal_send_locked(SIGCHLD, &info, parent, SEND_PROCESS);
	task_sighand_unlock(parent, flags);
	__wake_up(&parent->signal->wait_chldexit, TASK_INTERRUPTIBLE, 1, parent);
}

/* Takes part in the group stop: true when this thread completed it. */
bool group_stop_participate(task_struct *me) REQUIRES(me->sighand->siglock)
{
	signal_state *ss = me->signal;
	bool consume = me->job_state & JOB_STOP_CONSUME;
	me->job_state &= ~(JOB_STOP_PENDING | JOB_STOP_SIGMASK | JOB_STOP_CONSUME);
	if (consume && --ss->group_stop_count == 0 && !(ss->flags & SIGNAL_STATE_STOPPED)) {
		ss->flags = SIGNAL_STATE_STOPPED | SIGNAL_STATE_REPORT_STOPPED;
		return true;
	}
	return false;
}

/*
 * Starts or joins the group stop; true when the thread stopped (the lock
 * was dropped then), false with the lock still held (a traced thread
 * then has a trap stop pending). The analysis cannot follow a lock
 * released on one path only.
 */
bool group_stop(task_struct *me, int sig, unsigned long *flags) NO_THREAD_SAFETY_ANALYSIS
{
	signal_state *ss = me->signal;
	if (!(me->job_state & JOB_STOP_PENDING)) {
		if (!(me->job_state & JOB_STOP_DEQUEUED) || (ss->flags & SIGNAL_STATE_GROUP_EXIT) ||
		    ss->group_exec_task)
			return false;
		if (!(ss->flags & SIGNAL_STATE_STOPPED))
			ss->group_exit_code = sig;
		ss->group_stop_count = 0;
		list_head *n;
		for (n = ss->thread_head.next; n != &ss->thread_head; n = n->next) {
			task_struct *th = thread_of_node(n);
			if (th->job_state & JOB_STOPPED)
				continue;
			th->job_state = (th->job_state & ~JOB_STOP_SIGMASK) | JOB_STOP_PENDING |
					JOB_STOP_CONSUME | u32(sig);
			ss->group_stop_count++;
			if (th == me)
				continue;
			if (th->ptrace & PTRACE_WORD_SEIZED) {
				th->job_state |= JOB_TRAP_NOTIFY;
				signal_wake_task(th, false);
				if (th->job_state & JOB_LISTENING) {
					th->job_state &= ~JOB_TRACED;
					(void)sched_wake_up_state(th, TASK_TRACED);
				}
			} else {
				signal_wake_task(th, false);
			}
		}
	}
	if (me->ptrace) {
		me->job_state |= JOB_TRAP_STOP;
		return false;
	}
	bool completed = group_stop_participate(me);
	me->job_state |= JOB_STOPPED;
	store_once(me->run_state, u32(TASK_STOPPED | TASK_WAKEKILL));
	task_sighand_unlock(me, *flags);
	if (completed) {
		ss->flags &= ~SIGNAL_STATE_REPORT_STOPPED;
		notify_parent_stop(me, false, 5);
	}
	/* A stopped task counts as frozen; delivery leaves the freezer once it runs again. */
	cgroup_freezer_enter();
	schedule();
	return true;
}

/* The first unblocked synchronous signal with a kernel record in the private queue. */
int dequeue_synchronous(task_struct *me, signal_info *info) REQUIRES(me->sighand->siglock)
{
	list_head *n;
	for (n = me->pending.list.next; n != &me->pending.list; n = n->next) {
		sigqueue *q = record_of(n, sigqueue, list);
		int sig = q->info.signo;
		if (q->info.code > 0 && signal_in_class(sig, SIGNAL_MASK_SYNCHRONOUS) &&
		    !signal_set_has(&me->blocked, sig)) {
			signal_collect(sig, &me->pending, info);
			recalc_sigpending();
			return sig;
		}
	}
	return 0;
}

/* The fatal path: a user worker gets the signal back, every other thread ends its process. */
bool die_of(task_struct *me, signal_delivery *d, int sig, const signal_info *info)
{
	me->flags |= TASK_FLAG_SIGNALED;
	if (me->flags & TASK_FLAG_USER_WORKER) {
		d->sig = sig;
		d->info = *info;
		return true;
	}
	if (signal_dumps_core(sig) && coredump_run(info))
		exit_process_group(sig | 0x80);
	exit_process_group(sig);
}

} // namespace

extern "C" {

/*
 * A stop for the tracer with the lock held (dropped while stopped, held
 * again on return): the tracer's answer, the signal to go on with.
 */
int tracer_stop(task_struct *me, int exit_code, int why, unsigned long message, signal_info *info,
		unsigned long *flags) NO_THREAD_SAFETY_ANALYSIS
{
	if (!me->ptrace || signal_set_has(&me->pending.signal, SIGKILL))
		return exit_code;
	store_once(me->run_state, u32(TASK_TRACED));
	me->job_state |= JOB_TRACED;
	me->ptrace_message = u32(message);
	me->last_siginfo = info;
	me->exit_code = exit_code;
	bool completed = false;
	if (why == TRACE_WHY_STOPPED && (me->job_state & JOB_STOP_PENDING))
		completed = group_stop_participate(me);
	me->job_state &= ~JOB_TRAP_STOP;
	if (info && ((info->code >> 8) & 0xff) == PTRACE_EVENT_STOP)
		me->job_state &= ~JOB_TRAP_NOTIFY;
	if (me->job_state & JOB_TRAPPING) {
		me->job_state &= ~JOB_TRAPPING;
		wake_up_bit(&me->job_state, 21);
	}
	task_sighand_unlock(me, *flags);
	preempt_disable();
	if (me->ptrace)
		notify_parent_stop(me, true, why);
	if (completed) {
		me->signal->flags &= ~SIGNAL_STATE_REPORT_STOPPED;
		if (!me->ptrace || !same_process(me->parent, me->real_parent))
			notify_parent_stop(me, false, why);
	}
	preempt_enable();
	cgroup_freezer_enter();
	schedule();
	cgroup_freezer_leave(true);
	(void)task_sighand_lock(me, flags);
	int answer = me->exit_code;
	me->exit_code = 0;
	me->ptrace_message = 0;
	me->last_siginfo = nullptr;
	me->job_state &= ~(JOB_LISTENING | JOB_TRACER_FROZEN);
	recalc_sigpending();
	return answer;
}

/* A stop with a record of signal sig and the given code, sent by the thread itself. */
int tracer_notify_event(task_struct *me, int sig, int exit_code, int why, unsigned long message,
			unsigned long *flags) REQUIRES(me->sighand->siglock)
{
	signal_info info{};
	info.signo = sig;
	info.code = exit_code;
	info.kill.pid = me->pid;
	info.kill.uid = me->real_cred->uid.val;
	return tracer_stop(me, exit_code, why, message, &info, flags);
}

/* The lock is dropped and retaken along the way: see group_stop. */
bool signal_get_for_delivery(signal_delivery *d) NO_THREAD_SAFETY_ANALYSIS
{
	task_struct *me = get_current();
	thread_flags_clear(&me->thread_info, THREAD_NOTIFY_SIGNAL);
	task_work_run_pending();
	d->sig = 0;
	if (!task_thread_flag(me, THREAD_SIGNAL_PENDING))
		return false;
	/* A system sleep's freeze parks the task here, before any signal is taken. */
	(void)freezer_point();
	signal_state *ss = me->signal;
	unsigned long flags;
restart:
	if (!task_sighand_lock(me, &flags))
		return false;
	if (ss->flags & (SIGNAL_STATE_REPORT_STOPPED | SIGNAL_STATE_REPORT_CONTINUED)) {
		int why = (ss->flags & SIGNAL_STATE_REPORT_CONTINUED) ? 6 : 5;
		ss->flags &= ~(SIGNAL_STATE_REPORT_STOPPED | SIGNAL_STATE_REPORT_CONTINUED);
		task_sighand_unlock(me, flags);
		notify_parent_stop(me, false, why);
		task_struct *leader = me->group_leader;
		if (leader->ptrace && !same_process(leader->parent, leader->real_parent))
			notify_parent_stop(leader, true, why);
		goto restart;
	}
	for (;;) {
		int sig;
		signal_info info;
		if ((ss->flags & SIGNAL_STATE_GROUP_EXIT) || ss->group_exec_task) {
			signal_set_del(&me->pending.signal, SIGKILL);
			recalc_sigpending();
			sig = SIGKILL;
			info = {};
			info.signo = SIGKILL;
			task_sighand_unlock(me, flags);
			return die_of(me, d, sig, &info);
		}
		if ((me->job_state & JOB_STOP_PENDING) && group_stop(me, 0, &flags))
			goto restart;
		if (me->job_state & (JOB_TRAP_STOP | JOB_TRAP_NOTIFY)) {
			/* A seized tracee reports an event stop; one attached the old way a plain
			 * one. */
			int stop_sig = int(me->job_state & JOB_STOP_SIGMASK);
			if (me->ptrace & PTRACE_WORD_SEIZED) {
				if (!stop_sig ||
				    !(ss->group_stop_count || (ss->flags & SIGNAL_STATE_STOPPED)))
					stop_sig = SIGTRAP;
				(void)tracer_notify_event(me, stop_sig,
							  stop_sig | (PTRACE_EVENT_STOP << 8),
							  TRACE_WHY_STOPPED, 0, &flags);
			} else {
				if (!stop_sig)
					stop_sig =
					    ss->group_exit_code ? ss->group_exit_code : SIGSTOP;
				(void)tracer_stop(me, stop_sig, TRACE_WHY_STOPPED, 0, nullptr,
						  &flags);
			}
			me->job_state &= ~(JOB_TRAP_STOP | JOB_TRAP_NOTIFY);
			task_sighand_unlock(me, flags);
			goto restart;
		}
		if (me->job_state & JOB_TRAP_FREEZE) {
			/* The cgroup freezer's trap: sleep here until thawed or killed. */
			store_once(me->run_state, u32(TASK_INTERRUPTIBLE));
			recalc_sigpending();
			task_sighand_unlock(me, flags);
			cgroup_freezer_enter();
			schedule();
			thread_flags_set(&me->thread_info, THREAD_SIGNAL_PENDING);
			goto restart;
		}
		/*
		 * Still counted frozen after a sleep (the trap, a job-control stop):
		 * leave the freezer, or go back into the trap while the group stays
		 * frozen.
		 */
		if (cgroup_freezer_marked(me)) {
			task_sighand_unlock(me, flags);
			cgroup_freezer_leave(false);
			goto restart;
		}
		sig = dequeue_synchronous(me, &info);
		if (!sig) {
			int type;
			sig = signal_dequeue(&me->blocked, &info, &type);
		}
		if (!sig)
			break;
		signal_action *a = &me->sighand->action[sig - 1];
		if (me->ptrace && sig != SIGKILL && !(a->flags & ACT_IMMUTABLE)) {
			/* The tracer sees the signal first; its answer replaces it (0: dropped). */
			me->job_state |= JOB_STOP_DEQUEUED;
			int answer = tracer_stop(me, sig, TRACE_WHY_TRAPPED, 0, &info, &flags);
			if (!answer)
				continue;
			if (answer != sig) {
				task_struct *tracer = me->parent;
				info = {};
				info.signo = answer;
				info.kill.pid = tracer->tgid;
				info.kill.uid = tracer->real_cred->uid.val;
			}
			sig = answer;
			if (signal_set_has(&me->blocked, sig) || signal_fatal_pending(me)) {
				(void)signal_send_locked(sig, &info, me, SEND_THREAD);
				continue;
			}
			a = &me->sighand->action[sig - 1];
		}
		if (a->handler == SIGNAL_HANDLER_IGNORE)
			continue;
		if (a->handler != SIGNAL_HANDLER_DEFAULT) {
			d->action = *a;
			d->info = info;
			if (a->flags & ACT_RESETHAND)
				a->handler = SIGNAL_HANDLER_DEFAULT;
			d->sig = sig;
			break;
		}
		if (signal_in_class(sig, SIGNAL_MASK_DEFAULT_IGNORE))
			continue;
		if ((ss->flags & SIGNAL_STATE_UNKILLABLE) && sig != SIGKILL && sig != SIGSTOP)
			continue;
		if (signal_in_class(sig, SIGNAL_MASK_STOP)) {
			if (sig != SIGSTOP) {
				task_sighand_unlock(me, flags);
				if (current_process_group_is_orphaned())
					goto restart; /* a terminal stop of an orphaned group is
							 dropped */
				if (!task_sighand_lock(me, &flags))
					return false;
			}
			if (group_stop(me, sig, &flags))
				goto restart;
			continue;
		}
		task_sighand_unlock(me, flags);
		return die_of(me, d, sig, &info);
	}
	task_sighand_unlock(me, flags);
	return d->sig > 0;
}

void signal_frame_done(bool failed, const signal_delivery *d, bool stepping)
{
	task_struct *me = get_current();
	if (failed) {
		signal_force_segv(d->sig);
		return;
	}
	signal_set blocked = me->blocked;
	blocked.sig[0] |= d->action.mask.sig[0];
	blocked.sig[1] |= d->action.mask.sig[1];
	if (!(d->action.flags & ACT_NODEFER))
		signal_set_add(&blocked, d->sig);
	signal_set_blocked(&blocked);
	if (me->altstack_flags & ALTSTACK_DISARM_ON_USE) {
		me->altstack_base = me->altstack_size = 0;
		me->altstack_flags = ALTSTACK_DISABLE;
	}
	if (stepping)
		(void)ptrace_notify_trap(SIGTRAP, 0);
}

long restart_none(restart_record *)
{
	return -EINTR;
}

long restart_syscall_call(void)
{
	restart_record *r = &get_current()->restart;
	return r->fn ? r->fn(r) : restart_none(r);
}

} // extern "C"
