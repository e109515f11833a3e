/*
 * Signal generation and queueing: the initial process's handler table and
 * process-wide state, the limit table every process starts with, and
 * everything between a request to send a signal and its being pending on
 * the right queue with the right thread woken; the dequeue steps delivery
 * uses.
 *
 * One pid and user namespace exist so far: every sender has a number in
 * its target's namespace and user ids map to themselves.
 */
#include <norva/freezer.h>
#include <norva/bug.h>
#include <norva/capability.h>
#include <norva/cred.h>
#include <norva/errno.h>
#include <norva/kernel.h>
#include <norva/pid.h>
#include <norva/printk.h>
#include <norva/ratelimit.h>
#include <norva/sched.h>
#include <norva/signal.h>
#include <norva/slab.h>
#include <norva/string.h>
#include <norva/task_create.h>
#include <norva/ucount.h>

#include <asm/current.h>
#include <asm/irqflags.h>
#include <asm/processor.h>
#include <asm/ptrace.h>
#include <asm/thread_info.h>

namespace
{

/* Task flag: a core dump or a namespace teardown ignores notification signals. */
constexpr u32 TASK_FLAG_NOTIFY_IGNORED = 0x00800000u;

// Lets at most ten "reached RLIMIT_SIGPENDING" lines through per interval of 500 ticks, so a flood
// of dropped signals cannot flood the log.
DEFINE_RATELIMIT_STATE(sigpending_limit_report, 5 * 100, 10);

bool is_kernel_thread(const task_struct *t)
{
	return t->flags & TASK_FLAG_KERNEL_THREAD;
}

bool task_exiting(const task_struct *t)
{
	return t->flags & TASK_FLAG_EXITING;
}

// Looks at both masks, unlike wants_signal(), which tests blocked alone: a signal held in
// real_blocked but not in blocked can still pick and wake this thread.
bool sig_blocked_by(const task_struct *t, int sig)
{
	return signal_set_has(&t->blocked, sig) || signal_set_has(&t->real_blocked, sig);
}

void set_and_mask(signal_set *s, const signal_set *mask)
{
	s->sig[0] &= ~mask->sig[0];
	s->sig[1] &= ~mask->sig[1];
}

bool sets_intersect(const signal_set *a, const signal_set *b)
{
	return (a->sig[0] & b->sig[0]) || (a->sig[1] & b->sig[1]);
}

// Fills the first word only, so the mask can name signals 1 to 32.
signal_set set_of_mask(u32 low)
{
	return {{low, 0}};
}

signal_set set_of(int sig)
{
	signal_set s{};
	signal_set_add(&s, sig);
	return s;
}

/* A timer's record goes back to its timer: the queue's reference is dropped. */
void sigqueue_free(sigqueue *q)
{
	if (q->flags & SIGQUEUE_IN_TIMER) {
		posix_timer_sigqueue_put(record_of(q, timer_sigqueue, q));
		return;
	}
	// A cache-allocated record gives back the charge signal_send_locked() took for it. Timer
	// records have left above, since they are embedded in their timer and must not reach the
	// cache.
	if (q->ucounts_ref)
		(void)ucounts_rlimit_sub(q->ucounts_ref, UCOUNT_RLIMIT_SIGPENDING, 1);
	kmem_cache_free(sigqueue_cache, q);
}

/* Removes the signals of mask from a queue's set and frees their records. */
void flush_by_mask(const signal_set *mask, pending_signals *q)
{
	// A queued record has its bit set in the same queue's set, so when no bit matches there is no
	// record to look for.
	if (!sets_intersect(&q->signal, mask))
		return;
	set_and_mask(&q->signal, mask);
	list_head *n, *next;
	for (n = q->list.next; n != &q->list; n = next) {
		// Read before the record may be freed, as its links are gone afterwards.
		next = n->next;
		sigqueue *r = record_of(n, sigqueue, list);
		// The range is checked first because the number selects a word and bit of the set.
		if (r->info.signo >= 1 && r->info.signo <= SIGNAL_COUNT &&
		    signal_set_has(mask, r->info.signo)) {
			list_del_init(&r->list);
			sigqueue_free(r);
		}
	}
}

// Calls f on each thread of the group. The next link is read after f returns, so f must not unlink
// or free the thread it is given.
template <typename F>
void for_each_thread(signal_state *sig, F f)
{
	list_head *n;
	for (n = sig->thread_head.next; n != &sig->thread_head; n = n->next)
		f(static_cast<task_struct *>(record_of(n, task_head, thread_node)));
}

void job_clear_pending(task_struct *t, u32 mask)
{
	if (mask & JOB_STOP_PENDING)
		mask |= JOB_STOP_CONSUME | JOB_STOP_SIGMASK;
	t->job_state &= ~mask;
	// Once no pending job work is left, nothing else will finish the trapping transition, so the
	// flag is dropped here and whoever waits on it is woken.
	if (!(t->job_state & JOB_PENDING_MASK) && (t->job_state & JOB_TRAPPING)) {
		t->job_state &= ~JOB_TRAPPING;
		wake_up_bit(&t->job_state, 21);
	}
}

// Decides from the handler table and the target's kind alone; blocking and tracing are weighed by
// signal_prepare() before it asks. force lets kernel-made signals reach an unkillable process,
// though just for the kernel-only class, and a kernel thread that accepts nothing else.
bool sig_ignored_by_handler(task_struct *t, int sig, bool force) REQUIRES(t->sighand->siglock)
{
	// Signal numbers start at 1 and the table at 0, hence sig - 1 here and elsewhere.
	unsigned long h = t->sighand->action[sig - 1].handler;
	if (t->tgid == 1 && signal_in_class(sig, SIGNAL_MASK_KERNEL_ONLY))
		return true;
	if ((t->signal->flags & SIGNAL_STATE_UNKILLABLE) && h == SIGNAL_HANDLER_DEFAULT &&
	    !(force && signal_in_class(sig, SIGNAL_MASK_KERNEL_ONLY)))
		return true;
	if (is_kernel_thread(t) && h == SIGNAL_HANDLER_KTHREAD_KERNEL_ONLY && !force)
		return true;
	return h == SIGNAL_HANDLER_IGNORE ||
	       (h == SIGNAL_HANDLER_DEFAULT && signal_in_class(sig, SIGNAL_MASK_DEFAULT_IGNORE));
}

/* Whether generation goes on: the group-exit, stop and continue rules, then the ignore rules. */
bool signal_prepare(int sig, task_struct *t, bool force) REQUIRES(t->sighand->siglock)
{
	signal_state *ss = t->signal;
	// An exiting group takes no new signals, except that SIGKILL still gets through while a core
	// dump is in progress, so the dump can be cut short.
	if (ss->flags & SIGNAL_STATE_GROUP_EXIT)
		return sig == SIGKILL && ss->core_state;
	// Stop signals and SIGCONT cancel each other when generated, not when delivered, so this
	// happens even if the new signal turns out to be blocked or ignored. The shared queue and each
	// thread's own queue must be swept, or a stale opposite signal could be acted on later.
	if (signal_in_class(sig, SIGNAL_MASK_STOP)) {
		signal_set cont = set_of(SIGCONT);
		flush_by_mask(&cont, &ss->shared_pending);
		for_each_thread(ss, [&](task_struct *th) { flush_by_mask(&cont, &th->pending); });
	} else if (sig == SIGCONT) {
		signal_set stops = set_of_mask(SIGNAL_MASK_STOP);
		flush_by_mask(&stops, &ss->shared_pending);
		for_each_thread(ss, [&](task_struct *th) {
			flush_by_mask(&stops, &th->pending);
			job_clear_pending(th, JOB_STOP_PENDING);
			th->job_state &= ~JOB_STOPPED;
			(void)sched_wake_up_state(th, TASK_STOPPED);
		});
		u32 why = 0;
		// A group that had fully stopped reports that it continued. One caught while threads were
		// still stopping has a non-zero group_stop_count and reports the stop instead.
		if (ss->flags & SIGNAL_STATE_STOPPED)
			why = SIGNAL_STATE_REPORT_CONTINUED | SIGNAL_STATE_CONTINUED;
		else if (ss->group_stop_count)
			why = SIGNAL_STATE_REPORT_STOPPED | SIGNAL_STATE_CONTINUED;
		if (why) {
			ss->flags = why;
			ss->group_stop_count = 0;
			ss->group_exit_code = 0;
		}
	}
	// A blocked signal is kept even if it is ignored now, because the handler may change before it
	// is unblocked.
	if (sig_blocked_by(t, sig))
		return true;
	/* A tracer sees even the signals its tracee ignores. */
	if (t->ptrace && sig != SIGKILL)
		return true;
	return !sig_ignored_by_handler(t, sig, force);
}

// Tells whether t is a good thread to take sig now. SIGKILL is accepted even by a stopped or
// traced thread, which other signals leave alone.
bool wants_signal(int sig, task_struct *t)
{
	if (signal_set_has(&t->blocked, sig) || task_exiting(t))
		return false;
	if (sig == SIGKILL)
		return true;
	if (t->run_state & (TASK_STOPPED | TASK_TRACED))
		return false;
	// A thread already flagged and off the cpu has a signal to handle, so another thread may
	// respond sooner.
	return on_cpu_now(t) || !task_thread_flag(t, THREAD_SIGNAL_PENDING);
}

// Runs after the signal has been marked pending and decides who is woken for it. Finding no taker
// is not an error: the signal stays queued until signal_recalc_task() sees it unblocked or a
// thread dequeues it.
void signal_choose_target(int sig, task_struct *t, int type) REQUIRES(t->sighand->siglock)
{
	signal_state *ss = t->signal;
	task_struct *target = nullptr;
	if (wants_signal(sig, t)) {
		target = t;
	} else if (type == SEND_THREAD || ss->nr_threads == 1) {
		// No other thread may take it: the signal is for this thread, or there is no other.
		return;
	} else {
		// The search begins after the thread chosen last time and tests that one last, which
		// spreads process-wide signals over the group. With threads A, B, C and B chosen last, the
		// order is C, A, B.
		task_struct *start = ss->search_start_thread ? ss->search_start_thread : t;
		task_struct *th = start;
		do {
			list_head *n = th->thread_node.next;
			// The list head is not a task, so it is stepped over when the ring wraps.
			if (n == &ss->thread_head)
				n = n->next;
			th = static_cast<task_struct *>(record_of(n, task_head, thread_node));
			if (wants_signal(sig, th)) {
				target = th;
				break;
			}
		} while (th != start);
		if (!target)
			return;
		ss->search_start_thread = target;
	}

	unsigned long h = t->sighand->action[sig - 1].handler;
	// The shortcut needs a default action that kills without a core dump, no group exit already
	// under way, and no tracer that must see the signal first. A signal that fails any of these
	// wakes just the target, which works out the action when it dequeues.
	if (h == SIGNAL_HANDLER_DEFAULT && !signal_in_class(sig, SIGNAL_MASK_NOT_FATAL) &&
	    !(ss->flags & SIGNAL_STATE_GROUP_EXIT) && !signal_set_has(&target->real_blocked, sig) &&
	    (sig == SIGKILL || !target->ptrace) && !signal_in_class(sig, SIGNAL_MASK_COREDUMP)) {
		/* The whole process dies here. */
		ss->flags = SIGNAL_STATE_GROUP_EXIT;
		// The exit code is the signal that caused the death, not the SIGKILL placed on each thread
		// below. That SIGKILL bit has no record; it is what signal_fatal_pending() looks for.
		ss->group_exit_code = sig;
		ss->group_stop_count = 0;
		for_each_thread(ss, [&](task_struct *th) {
			job_clear_pending(th, JOB_PENDING_MASK);
			signal_set_add(&th->pending.signal, SIGKILL);
			signal_wake_task(th, true);
		});
		return;
	}
	signal_wake_task(target, sig == SIGKILL);
}

/* The sender's process number as the target sees it (one namespace so far). */
int sender_tgid(void)
{
	task_struct *me = get_current();
	return me->tgid;
}

} // namespace

extern "C" {

/* In resource order: cpu, file size, data, stack, core, resident, processes, open files,
 * locked memory, address space, locks, pending signals, message queues, nice, real-time
 * priority, real-time time. */
constinit const resource_limit initial_resource_limits[RLIMIT_COUNT] = {
    {RLIM_INFINITY, RLIM_INFINITY},
    {RLIM_INFINITY, RLIM_INFINITY},
    {RLIM_INFINITY, RLIM_INFINITY},
    {8ul << 20, RLIM_INFINITY},
    {0, RLIM_INFINITY},
    {RLIM_INFINITY, RLIM_INFINITY},
    {0, 0}, /* set from the thread limit at start-up */
    {1024, 4096},
    {8ul << 20, 8ul << 20},
    {RLIM_INFINITY, RLIM_INFINITY},
    {RLIM_INFINITY, RLIM_INFINITY},
    {0, 0}, /* set from the thread limit at start-up */
    {819200, 819200},
    {0, 0},
    {0, 0},
    {RLIM_INFINITY, RLIM_INFINITY},
};

// Initialised at compile time, so the table and its lock are usable before any start-up code has
// run.
constinit sighand init_sighand = {
    .count = {1},
    .siglock = __SPIN_LOCK_UNLOCKED(init_sighand.siglock),
    .signalfd_wqh = WAITQUEUE_HEAD_INIT(init_sighand.signalfd_wqh),
    .action = {},
};

// The counts of one all stand for init_task, the group's single thread at start, where the search
// for a signal's taker also begins.
constinit signal_state init_signal_state = {
    .count = {1},
    .live = {1},
    .nr_threads = 1,
    .quick_threads = 1,
    .thread_head = LIST_HEAD_INIT(init_signal_state.thread_head),
    .wait_chldexit = WAITQUEUE_HEAD_INIT(init_signal_state.wait_chldexit),
    .search_start_thread = &init_task,
    .shared_pending = {LIST_HEAD_INIT(init_signal_state.shared_pending.list), {}},
    .multiprocess = HASH_LIST_HEAD_INIT,
    .group_exit_code = 0,
    .notify_count = 0,
    .group_exec_task = nullptr,
    .group_stop_count = 0,
    .flags = 0,
    .core_state = nullptr,
    .reap_on_exit = 0,
    .is_child_subreaper = 0,
    .has_child_subreaper = 0,
    .pids = {},
    .rlim = {},
    .oom_score_adj = 0,
    .oom_score_adj_min = 0,
};

// Loads the value once without a lock, so the caller works with a single reading even if the limit
// is being changed.
unsigned long rlimit_current(int resource)
{
	return load_once(get_current()->signal->rlim[resource].cur);
}

kmem_cache *sigqueue_cache;
int print_fatal_signals;

// Must run before the first signal that needs a record. The cache is created with the panic flag,
// so no caller checks for a missing cache.
void signals_boot_init(void)
{
	cache_create_args args{};
	args.align = 8;
	sigqueue_cache = __kmem_cache_create_args("sigqueue", sizeof(sigqueue), &args, SLABF_PANIC);
}

/* The table may change under a task until its lock is held: retry then. */
sighand *task_sighand_lock(task_struct *t, unsigned long *flags) NO_THREAD_SAFETY_ANALYSIS
{
	for (;;) {
		sighand *sh = load_once(t->sighand);
		// A task without a table can take no more signals. Nothing is locked and flags is left
		// unset, so the caller must not unlock.
		if (!sh)
			return nullptr;
		*flags = spin_lock_irqsave_flags(&sh->siglock);
		if (sh == t->sighand)
			return sh;
		spin_unlock_irqrestore(&sh->siglock, *flags);
	}
}

// Reading t->sighand again is fine here because the table cannot be swapped while its lock is
// held.
void task_sighand_unlock(task_struct *t, unsigned long flags) NO_THREAD_SAFETY_ANALYSIS
{
	spin_unlock_irqrestore(&t->sighand->siglock, flags);
}

// The caller holds the target's handler lock. Returns 0 when the signal is pending, but also when
// it was ignored, was already pending or the target is exiting; -EAGAIN means a real-time signal
// could not keep its details.
int signal_send_locked(int sig, signal_info *info, task_struct *t, int type)
{
	bool force = info == SEND_PRIVATE;
	signal_info copy;
	if (info != SEND_NO_INFO && info != SEND_PRIVATE) {
		// The two SEND_ markers are not real records, so they are ruled out before info is read.
		copy = *info;
		info = &copy;
		if (copy.code == SIGINFO_KERNEL)
			force = true;
	}
	if (type == SEND_THREAD && task_exiting(t))
		return 0;
	if (!signal_prepare(sig, t, force))
		return 0;

	pending_signals *q = type == SEND_THREAD ? &t->pending : &t->signal->shared_pending;
	// An ordinary signal is pending at most once per queue: a second SIGTERM sent before the first
	// is taken adds nothing. Real-time signals skip this test and queue each instance.
	if (sig < SIGNAL_FIRST_RT && signal_set_has(&q->signal, sig))
		return 0;

	// SIGKILL and signals to kernel threads get no record, just the bit; signal_collect() makes up
	// a minimal record for a bit without one.
	if (sig != SIGKILL && !is_kernel_thread(t)) {
		// Ordinary signals from the kernel or a plain kill may go over the pending limit, though
		// they are still counted. Real-time signals and those with a negative code must stay
		// within it.
		bool override = sig < SIGNAL_FIRST_RT &&
				(info == SEND_NO_INFO || info == SEND_PRIVATE || info->code >= 0);
		// The charge goes to the target's user, not the sender's, and the record remembers it so
		// that sigqueue_free() can return it.
		ucounts *uc = t->real_cred->ucounts_ref;
		bool charged = true;
		if (uc) {
			long n = ucounts_rlimit_add(uc, UCOUNT_RLIMIT_SIGPENDING, 1);
			if (!override && (n == UCOUNT_UNBOUNDED ||
					  u64(n) > t->signal->rlim[RLIMIT_SIGPENDING].cur)) {
				(void)ucounts_rlimit_sub(uc, UCOUNT_RLIMIT_SIGPENDING, 1);
				charged = false;
				if (print_fatal_signals && __ratelimit(&sigpending_limit_report))
					_printk(
					    KERN_INFO
					    "%s/%d: reached RLIMIT_SIGPENDING, dropped signal %d\n",
					    get_current()->comm, get_current()->pid, sig);
			}
		}
		sigqueue *r = nullptr;
		if (charged) {
			// Must not sleep, as the handler lock is held with interrupts off. On failure the
			// charge is returned at once, since no record will carry it.
			r = static_cast<sigqueue *>(kmem_cache_alloc(sigqueue_cache, GFP_ATOMIC));
			if (!r && uc)
				(void)ucounts_rlimit_sub(uc, UCOUNT_RLIMIT_SIGPENDING, 1);
		}
		if (r) {
			r->flags = 0;
			r->ucounts_ref = uc;
			if (info == SEND_NO_INFO) {
				r->info = {};
				r->info.signo = sig;
				r->info.code = SIGINFO_USER;
				r->info.kill.pid = sender_tgid();
				r->info.kill.uid = current_cred()->uid.val;
			} else if (info == SEND_PRIVATE) {
				r->info = {};
				r->info.signo = sig;
				r->info.code = SIGINFO_KERNEL;
			} else {
				r->info = *info;
			}
			// Appended at the tail because signal_collect() takes the first match, which keeps
			// instances of one signal in the order sent.
			list_add_tail(&r->list, &q->list);
		} else if (sig >= SIGNAL_FIRST_RT && info != SEND_NO_INFO && info != SEND_PRIVATE &&
			   info->code != SIGINFO_USER) {
			// Returned before the bit is set, so the signal is not left half pending. Other
			// signals go on without a record: they still arrive, with their details lost.
			return -EAGAIN;
		}
	}

	__wake_up(&t->sighand->signalfd_wqh, TASK_NORMAL, 1, nullptr);
	signal_set_add(&q->signal, sig);
	if (type == SEND_PGROUP || type == SEND_SESSION) {
		// Group and session sends are also noted in the sets hanging off multiprocess, and the
		// stop and continue rules are applied there too, so such a set does not hold SIGCONT
		// beside a stop signal that it replaced.
		hash_list_node *n;
		for (n = t->signal->multiprocess.first; n; n = n->next) {
			auto *d = record_of(n, signal_delayed_set, node);
			if (sig == SIGCONT) {
				signal_set stops = set_of_mask(SIGNAL_MASK_STOP);
				set_and_mask(&d->signal, &stops);
			} else if (signal_in_class(sig, SIGNAL_MASK_STOP)) {
				signal_set_del(&d->signal, SIGCONT);
			}
			signal_set_add(&d->signal, sig);
		}
	}
	signal_choose_target(sig, t, type);
	return 0;
}

int signal_send_info(int sig, signal_info *info, task_struct *t, int type)
{
	unsigned long flags;
	if (!task_sighand_lock(t, &flags))
		return -ESRCH;
	int ret = signal_send_locked(sig, info, t, type);
	task_sighand_unlock(t, flags);
	return ret;
}

// Signal 0 is in range so that callers can probe for permission without sending. Kernel-origin
// requests and a process signalling itself pass before any credentials are compared.
int signal_kill_permission(int sig, signal_info *info, task_struct *t)
{
	if (sig < 0 || sig > SIGNAL_COUNT)
		return -EINVAL;
	if (info == SEND_PRIVATE || (info != SEND_NO_INFO && info->code > 0))
		return 0;
	task_struct *me = get_current();
	if (me->signal == t->signal)
		return 0;
	const cred *mine = current_cred();
	const cred *theirs = t->real_cred;
	// The sender's effective or real id must match the target's saved or real id. The target's
	// effective id plays no part; failing a match, the capability in the target's namespace
	// decides.
	if (uid_eq(mine->euid, theirs->suid) || uid_eq(mine->euid, theirs->uid) ||
	    uid_eq(mine->uid, theirs->suid) || uid_eq(mine->uid, theirs->uid) ||
	    ns_capable(theirs->user_ns, CAP_KILL))
		return 0;
	// SIGCONT is also allowed within a session whatever the user ids, so a shell can resume a job
	// that has changed its user.
	if (sig == SIGCONT) {
		pid *session = t->signal->pids[PIDTYPE_SID];
		if (!session || session == me->signal->pids[PIDTYPE_SID])
			return 0;
	}
	return -EPERM;
}

// For signal 0 the permission result is the whole answer and nothing is queued.
int signal_group_send(int sig, signal_info *info, task_struct *t, int type)
{
	rcu_read_lock();
	int ret = signal_kill_permission(sig, info, t);
	rcu_read_unlock();
	if (!ret && sig)
		ret = signal_send_info(sig, info, t, type);
	return ret;
}

// Judges permission by the credentials passed in, not the caller's, as the caller may be an
// unrelated task. There is no capability or session exception here, and signal 0 checks without
// sending.
int signal_send_async_io(int sig, int error, u32 addr, pid *p, const cred *c)
{
	if (sig < 0 || sig > SIGNAL_COUNT)
		return -EINVAL;
	signal_info info = {};
	info.signo = sig;
	info.errno_value = error;
	info.code = SIGINFO_ASYNCIO;
	info.fault.addr = addr;
	rcu_read_lock();
	task_struct *t = pid_first_task(p, PIDTYPE_PID);
	int ret = -ESRCH;
	if (t) {
		const cred *theirs = t->real_cred;
		bool allowed = uid_eq(c->euid, theirs->suid) || uid_eq(c->euid, theirs->uid) ||
			       uid_eq(c->uid, theirs->suid) || uid_eq(c->uid, theirs->uid);
		ret = !allowed ? -EPERM : sig ? signal_send_info(sig, &info, t, SEND_PROCESS) : 0;
	}
	rcu_read_unlock();
	return ret;
}

int signal_kill_pid_type(int sig, signal_info *info, pid *p, int type)
{
	// -ESRCH with a task in hand means its handler table went away between lookup and locking. The
	// number may lead to another task by then, so it is looked up again; the loop ends when no
	// task is found or another result comes back.
	for (;;) {
		rcu_read_lock();
		task_struct *t = pid_first_task(p, PIDTYPE_PID);
		int ret = t ? signal_group_send(sig, info, t, type) : -ESRCH;
		rcu_read_unlock();
		if (!t || ret != -ESRCH)
			return ret;
	}
}

int signal_kill_pid(pid *p, int sig, int priv)
{
	// A non-zero priv marks the signal as kernel-made: signal_kill_permission() lets it pass and
	// the ignore rules treat it as forced.
	return signal_kill_pid_type(sig, priv ? SEND_PRIVATE : SEND_NO_INFO, p, SEND_PROCESS);
}

int signal_kill_process_group(pid *pgrp, int sig, int priv)
{
	return signal_kill_group_info(pgrp, sig, priv ? SEND_PRIVATE : SEND_NO_INFO);
}

int signal_kill_group_info(pid *pgrp, int sig, signal_info *info)
{
	int ret = -ESRCH;
	bool any = false;
	preempt_disable();
	list_head *n;
	if (pgrp)
		for (n = pgrp->tasks[PIDTYPE_PGID].next; n != &pgrp->tasks[PIDTYPE_PGID];
		     n = n->next) {
			auto *t = static_cast<task_struct *>(
			    record_of(n, task_head, pid_links[PIDTYPE_PGID]));
			int err = signal_group_send(sig, info, t, SEND_PGROUP);
			if (!err)
				any = true;
			else
				ret = err;
		}
	preempt_enable();
	// One successful send makes the whole call succeed. Otherwise the last error seen is returned,
	// or -ESRCH for a null or empty group.
	return any ? 0 : ret;
}

// Goes to this one thread's own queue and makes no permission check, so callers must have settled
// that themselves.
int send_sig(int sig, task_struct *t, int priv)
{
	if (sig < 0 || sig > SIGNAL_COUNT)
		return -EINVAL;
	return signal_send_info(sig, priv ? SEND_PRIVATE : SEND_NO_INFO, t, SEND_THREAD);
}

int signal_force_to_task(signal_info *info, task_struct *t, int mode)
{
	int sig = info == SEND_PRIVATE ? 0 : info->signo;
	unsigned long flags;
	if (!task_sighand_lock(t, &flags))
		return -ESRCH;
	signal_action *a = &t->sighand->action[sig - 1];
	bool blocked = signal_set_has(&t->blocked, sig);
	bool ignored = a->handler == SIGNAL_HANDLER_IGNORE;
	// A blocked or ignored signal would be left undelivered, and a task that faulted would return
	// to the same instruction and fault again. Unblocking it and restoring the default action
	// ensures that it takes effect.
	if (blocked || ignored || mode != FORCE_KEEP_HANDLER) {
		a->handler = SIGNAL_HANDLER_DEFAULT;
		if (mode == FORCE_IMMUTABLE)
			a->flags |= ACT_IMMUTABLE;
		if (blocked) {
			signal_set_del(&t->blocked, sig);
			(void)signal_recalc_task(t);
		}
	}
	// Without this, signal_prepare() would drop a default-action signal sent to an unkillable
	// process.
	if (a->handler == SIGNAL_HANDLER_DEFAULT)
		t->signal->flags &= ~SIGNAL_STATE_UNKILLABLE;
	int ret = signal_send_locked(sig, info, t, SEND_THREAD);
	// The send wakes nobody if the thread was not fit to be chosen, for example because it was
	// stopped, so the flag is set here.
	if (!task_thread_flag(t, THREAD_SIGNAL_PENDING))
		signal_wake_task(t, false);
	task_sighand_unlock(t, flags);
	return ret;
}

void signal_force_fault_to_task(int sig, int code, unsigned long addr, task_struct *t)
{
	signal_info info{};
	info.signo = sig;
	info.code = code;
	info.fault.addr = u32(addr);
	(void)signal_force_to_task(&info, t, FORCE_KEEP_HANDLER);
}

void signal_force_fault(int sig, int code, unsigned long addr)
{
	signal_force_fault_to_task(sig, code, addr, get_current());
}

static void force_kernel(int sig, int mode)
{
	signal_info info{};
	info.signo = sig;
	info.code = SIGINFO_KERNEL;
	(void)signal_force_to_task(&info, get_current(), mode);
}

void signal_force_current(int sig)
{
	force_kernel(sig, FORCE_KEEP_HANDLER);
}

void signal_force_default(int sig)
{
	force_kernel(sig, FORCE_DEFAULT);
}

void signal_force_exit(int sig)
{
	force_kernel(sig, FORCE_IMMUTABLE);
}

void signal_force_seccomp(int nr, int reason, bool coredump)
{
	task_struct *t = get_current();
	signal_info info{};
	info.signo = SIGSYS;
	info.errno_value = reason;
	info.code = SIGINFO_SYS_SECCOMP;
	// The frame can be null, in which case the call address is reported as 0.
	saved_regs *regs = task_thread(t)->user_frame;
	info.sys.call_addr = regs ? u32(regs->nip) : 0;
	info.sys.nr = nr;
	info.sys.arch = 20; /* 32-bit big-endian PowerPC */
	(void)signal_force_to_task(&info, t, coredump ? FORCE_DEFAULT : FORCE_KEEP_HANDLER);
}

void signal_force_segv(int sig)
{
	// If SIGSEGV itself could not be delivered, its handler is of no use and the default action is
	// forced, which prevents an endless loop. A failure with another signal still gives a SIGSEGV
	// handler its chance.
	force_kernel(SIGSEGV, sig == SIGSEGV ? FORCE_DEFAULT : FORCE_KEEP_HANDLER);
}

// Flags t and wakes it from an interruptible sleep; with resume, killable sleeps and tracing stops
// end as well.
void signal_wake_task(task_struct *t, bool resume)
{
	// Set before the wakeup, so that a task which starts running at once already sees the flag.
	thread_flags_set(&t->thread_info, THREAD_SIGNAL_PENDING);
	unsigned state = TASK_INTERRUPTIBLE;
	if (resume) {
		state |= TASK_WAKEKILL | TASK_TRACED;
		if (!(t->job_state & JOB_TRACER_FROZEN))
			t->job_state &= ~(JOB_STOPPED | JOB_TRACED);
	}
	// No wakeup happened, so the task may be running; the kick makes it notice the flag.
	if (!sched_wake_up_state(t, state))
		sched_kick_task(t);
}

// Sets the flag when there is work but does not clear it otherwise; it returns false and leaves
// clearing to recalc_sigpending(), which acts on the current task alone.
bool signal_recalc_task(task_struct *t)
{
	auto unblocked = [&](const pending_signals *q) {
		return (q->signal.sig[0] & ~t->blocked.sig[0]) ||
		       (q->signal.sig[1] & ~t->blocked.sig[1]);
	};
	/* A task asked to freeze keeps the flag until it reaches the signal path. */
	if ((t->job_state & (JOB_PENDING_MASK | JOB_TRAP_FREEZE)) || unblocked(&t->pending) ||
	    unblocked(&t->signal->shared_pending) || task_freeze_requested(t)) {
		thread_flags_set(&t->thread_info, THREAD_SIGNAL_PENDING);
		return true;
	}
	return false;
}

void recalc_sigpending(void)
{
	task_struct *t = get_current();
	if (!signal_recalc_task(t))
		thread_flags_clear(&t->thread_info, THREAD_SIGNAL_PENDING);
}

bool signal_pending_check(const task_struct *t)
{
	return task_thread_flag(t, THREAD_SIGNAL_PENDING) ||
	       (task_thread_flag(t, THREAD_NOTIFY_SIGNAL) &&
		!(t->flags & TASK_FLAG_NOTIFY_IGNORED));
}

bool signal_fatal_pending(const task_struct *t)
{
	// Reading the thread's own queue is enough for a group death, since signal_choose_target()
	// puts SIGKILL on each thread there.
	return task_thread_flag(t, THREAD_SIGNAL_PENDING) &&
	       signal_set_has(&t->pending.signal, SIGKILL);
}

/*
 * Read without the lock: the answer only decides whether a fault report is
 * printed, and a handler changed meanwhile changes nothing that matters.
 */
bool signal_unhandled(task_struct *t, int sig) NO_THREAD_SAFETY_ANALYSIS
{
	sighand *sh = load_once(t->sighand);
	// Process 1 and a task without a handler table count as unhandled whatever the table would
	// say.
	if (t->tgid == 1 || !sh)
		return true;
	unsigned long h = load_once(sh->action[sig - 1].handler);
	if (h != SIGNAL_HANDLER_DEFAULT && h != SIGNAL_HANDLER_IGNORE)
		return false;
	return !t->ptrace && !signal_fatal_pending(t);
}

// Picks the next signal in q that mask does not block, or 0 if there is none. Signals raised by
// the task's own instructions come first, then the lowest number. With 1 and 11 pending and 11 in
// the synchronous mask, w0 goes from 0x401 to 0x400 and 11 is returned.
int signal_next_pending(const pending_signals *q, const signal_set *mask)
{
	u32 w0 = q->signal.sig[0] & ~mask->sig[0];
	if (w0) {
		u32 sync = w0 & SIGNAL_MASK_SYNCHRONOUS;
		if (sync)
			w0 = sync;
		return __builtin_ctz(w0) + 1;
	}
	u32 w1 = q->signal.sig[1] & ~mask->sig[1];
	// Bit 0 of the second word is signal 33, so bit 1 gives 1 + 33 = 34.
	return w1 ? __builtin_ctz(w1) + 33 : 0;
}

// Takes the first record of sig off q and copies it to info. The caller holds the handler lock and
// has found the bit set.
void signal_collect(int sig, pending_signals *q, signal_info *info, sigqueue **timer_record)
{
	sigqueue *first = nullptr;
	bool second = false;
	list_head *n;
	for (n = q->list.next; n != &q->list; n = n->next) {
		sigqueue *r = record_of(n, sigqueue, list);
		if (r->info.signo != sig)
			continue;
		if (first) {
			second = true;
			break;
		}
		first = r;
	}
	// The bit must outlive this call while another instance is queued: with two records of signal
	// 40 it stays set, and it goes when the second is taken.
	if (!second)
		signal_set_del(&q->signal, sig);
	if (first) {
		list_del_init(&first->list);
		*info = first->info;
		// The caller gets the timer record together with the queue's reference and must drop that
		// itself; any other record is freed here.
		if (timer_record && (first->flags & SIGQUEUE_IN_TIMER) &&
		    first->info.code == TIMER_SIGNAL_CODE)
			*timer_record = first;
		else
			sigqueue_free(first);
	} else {
		*info = {};
		info->signo = sig;
		info->code = SIGINFO_USER;
	}
}

// Takes the next signal for the current task, its own queue before the shared one, and returns 0
// when none is deliverable. The handler lock is held on entry and on return but may be dropped in
// between, so callers must not rely on state read before the call.
int signal_dequeue(const signal_set *mask, signal_info *info, int *type) NO_THREAD_SAFETY_ANALYSIS
{
	task_struct *t = get_current();
	for (;;) {
		sigqueue *timer = nullptr;
		*type = SEND_THREAD;
		int sig = signal_next_pending(&t->pending, mask);
		if (sig) {
			signal_collect(sig, &t->pending, info, &timer);
		} else {
			*type = SEND_PROCESS;
			sig = signal_next_pending(&t->signal->shared_pending, mask);
			if (sig)
				signal_collect(sig, &t->signal->shared_pending, info, &timer);
			/* The real interval timer's alarm taken: its next period starts now. */
			if (sig == INTERVAL_TIMER_SIGNAL)
				itimer_real_rearm(&t->signal->itimers);
		}
		// The bits have changed, so the flag is worked out again while the lock still protects
		// both queues.
		recalc_sigpending();
		if (timer) {
			/*
			 * The timer decides under its own lock whether the signal
			 * still counts; a re-arm may queue it again, which takes
			 * the handler lock: drop that meanwhile (interrupts stay off).
			 */
			auto *q = record_of(timer, timer_sigqueue, q);
			posix_timer_process *proc = &t->signal->posix_timers;
			spin_unlock(&t->sighand->siglock);
			bool counts;
			{
				// The inner block releases the timer lock before the handler lock is taken again.
				// A re-arm takes them in the order timer lock, then handler lock, and the reverse
				// nesting here could deadlock.
				spin_guard_irqsave g(&proc->lock);
				counts = posix_timer_deliver(q);
			}
			// info was copied before the timer was consulted, so it is refreshed while the record
			// is still referenced.
			if (counts)
				*info = q->q.info;
			// Drops the reference signal_collect() handed over; the record may be gone after this.
			posix_timer_sigqueue_put(q);
			spin_lock(&t->sighand->siglock);
			if (!counts)
				continue; /* stale: look again */
		}
		if (sig && signal_in_class(sig, SIGNAL_MASK_STOP))
			t->job_state |= JOB_STOP_DEQUEUED;
		return sig;
	}
}

// Takes no lock itself. The set is cleared as a whole, which also removes bits that have no
// record.
void signal_flush_queue(pending_signals *q)
{
	q->signal = {};
	while (!list_empty(&q->list)) {
		sigqueue *r = record_of(q->list.next, sigqueue, list);
		list_del_init(&r->list);
		sigqueue_free(r);
	}
}

void signal_flush_pending(task_struct *t)
{
	unsigned long flags;
	if (!task_sighand_lock(t, &flags))
		return;
	thread_flags_clear(&t->thread_info, THREAD_SIGNAL_PENDING);
	signal_flush_queue(&t->pending);
	signal_flush_queue(&t->signal->shared_pending);
	task_sighand_unlock(t, flags);
}

void signal_flush_itimer_signals(void)
{
	task_struct *me = get_current();
	unsigned long flags;
	if (!task_sighand_lock(me, &flags))
		return;
	pending_signals *queues[] = {&me->pending, &me->signal->shared_pending};
	for (pending_signals *q : queues) {
		// Judged per queue: an alarm sent by a process keeps the bit on its own queue and has no
		// say over the other.
		bool kept = false;
		list_head *n, *next;
		for (n = q->list.next; n != &q->list; n = next) {
			next = n->next;
			sigqueue *r = record_of(n, sigqueue, list);
			if (r->info.signo != SIGALRM)
				continue;
			if (r->info.code != SIGINFO_KERNEL) {
				kept = true; /* sent by a process: stays */
				continue;
			}
			list_del_init(&r->list);
			sigqueue_free(r);
		}
		/* Without a record kept, the bit goes too (the timer's own may have none). */
		if (!kept)
			signal_set_del(&q->signal, SIGALRM);
	}
	recalc_sigpending();
	task_sighand_unlock(me, flags);
}

void signal_reset_handlers(task_struct *t, bool force_default)
{
	// Without force_default, ignored signals stay ignored while caught ones return to the default,
	// because a handler address means nothing in a new program. Flags, restorer and mask are
	// cleared in either case.
	for (signal_action &a : t->sighand->action) {
		if (force_default || a.handler != SIGNAL_HANDLER_IGNORE)
			a.handler = SIGNAL_HANDLER_DEFAULT;
		a.flags = 0;
		a.restorer = 0;
		a.mask = {};
	}
}

/*
 * POSIX-timer signals. A timer's record is preallocated in the timer and
 * charged to its creator once; while it waits on a queue the queue holds
 * a reference, and while its signal is ignored a periodic timer's record
 * waits, with a reference of its own, on the process's ignored-timer list.
 */
int posix_timer_sigqueue_init(timer_sigqueue *q)
{
	// Charging once at creation means a later expiry needs neither memory nor room under the
	// limit. Returns 1 when the record is ready and 0 when the charge was refused and undone.
	ucounts *uc = get_current()->real_cred->ucounts_ref;
	if (uc && ucounts_rlimit_add(uc, UCOUNT_RLIMIT_SIGPENDING, 1) == UCOUNT_UNBOUNDED) {
		(void)ucounts_rlimit_sub(uc, UCOUNT_RLIMIT_SIGPENDING, 1);
		return 0;
	}
	// Both links must start out empty: list_empty() on them is how later code tells whether the
	// record is queued or parked.
	INIT_LIST_HEAD(&q->q.list);
	INIT_LIST_HEAD(&q->parked);
	q->q.flags = SIGQUEUE_IN_TIMER;
	q->q.ucounts_ref = uc;
	return 1;
}

namespace
{

// The low bit of owner marks a deleted timer and is masked off to get the address.
signal_state *timer_owner(const posix_timer *t)
{
	auto *proc = reinterpret_cast<posix_timer_process *>(load_once(t->owner) & ~uintptr_t(1));
	return record_of(proc, signal_state, posix_timers);
}

/* The thread of a thread-directed timer; for a process, the caller when it is a live thread of it.
 */
task_struct *timer_target(const posix_timer *t)
{
	task_struct *me = get_current();
	// Preferring the caller saves waking another thread for a signal that any thread may take.
	if (t->target_type == SEND_PROCESS && me->signal == timer_owner(t) && !task_exiting(me))
		return me;
	pid *p = find_pid_ns(t->target, &init_pid_ns);
	return p ? pid_first_task(p, PIDTYPE_PID) : nullptr;
}

/* The queue a timer's record goes on. */
pending_signals *timer_queue(const posix_timer *t, task_struct *target)
{
	return t->target_type == SEND_PROCESS ? &target->signal->shared_pending : &target->pending;
}

/* Queues a timer's record, which holds its queue reference already. */
void queue_timer_record(posix_timer *t, task_struct *target, int type)
    REQUIRES(target->sighand->siglock)
{
	int sig = t->sig.q.info.signo;
	pending_signals *pend = timer_queue(t, target);
	list_add_tail(&t->sig.q.list, &pend->list);
	signal_set_add(&pend->signal, sig);
	signal_choose_target(sig, target, type);
}

} // namespace

// Called on expiry, with one of three outcomes: the record is queued, a periodic timer's ignored
// record is parked until the signal is wanted, or a one-shot's ignored signal is dropped.
void posix_timer_sigqueue_send(posix_timer *t)
{
	timer_sigqueue *q = &t->sig;
	int sig = q->q.info.signo;
	int type = t->target_type == SEND_PROCESS ? SEND_PROCESS : SEND_THREAD;
	rcu_read_lock();
	task_struct *target = timer_target(t);
	unsigned long flags;
	if (!target || !task_sighand_lock(target, &flags)) {
		rcu_read_unlock();
		return;
	}
	// Written under the handler lock even if the record is already queued, so the pending signal
	// then stands for the latest expiry.
	q->seq = t->seq;
	q->periodic = t->status == POSIX_TIMER_REQUEUE_PENDING;
	bool exiting_alone = type == SEND_THREAD && task_exiting(target);
	// A record can be on one queue once, so an expiry that finds it still queued adds nothing.
	if (!exiting_alone && list_empty(&q->q.list)) {
		if (signal_prepare(sig, target, false)) {
			if (!list_empty(&q->parked))
				list_del_init(&q->parked); /* its reference moves to the queue */
			else
				atomic_inc(&q->refs);
			queue_timer_record(t, target, type);
		} else if (q->periodic) {
			if (list_empty(&q->parked)) {
				// The ignored list holds a reference of its own, which keeps the record alive
				// while it is parked.
				atomic_inc(&q->refs);
				list_add_tail(&q->parked, &target->signal->posix_timers.ignored);
			}
		} else if (!list_empty(&q->parked)) {
			// The timer is no longer periodic, so its parked record is of no more use and the
			// list's reference is dropped.
			list_del_init(&q->parked);
			posix_timer_sigqueue_put(q);
		}
	}
	task_sighand_unlock(target, flags);
	rcu_read_unlock();
}

/* The records' targets share the caller's handler table, whose lock it holds. */
void posix_timer_sigqueue_unpark(task_struct *me, int sig) NO_THREAD_SAFETY_ANALYSIS
{
	list_head *ignored = &me->signal->posix_timers.ignored;
	rcu_read_lock();
	for (list_head *n = ignored->next, *next; n != ignored; n = next) {
		// Read before the record is unlinked, and perhaps freed, below.
		next = n->next;
		auto *q = record_of(n, timer_sigqueue, parked);
		if (q->q.info.signo != sig)
			continue;
		list_del_init(&q->parked);
		auto *t = record_of(q, posix_timer, sig);
		int type = t->target_type == SEND_PROCESS ? SEND_PROCESS : SEND_THREAD;
		/* The parked reference moves to the queue, or goes with a deleted timer or a gone
		 * target. */
		task_struct *target = (load_once(t->owner) & 1) ? nullptr : timer_target(t);
		// Each record leaving the ignored list either hands its reference to the queue or loses it
		// here. A target with a different handler table is refused because the lock held would not
		// cover its queue.
		if (!target || (type == SEND_THREAD && task_exiting(target)) ||
		    target->sighand != me->sighand || !list_empty(&q->q.list)) {
			posix_timer_sigqueue_put(q);
			continue;
		}
		queue_timer_record(t, target, type);
	}
	rcu_read_unlock();
}

// Takes the timer's record back from wherever it waits and drops the reference held for that
// place. The caller must belong to the process that owns the timer.
void posix_timer_sigqueue_drop(posix_timer *t)
{
	timer_sigqueue *q = &t->sig;
	task_struct *me = get_current();
	WARN_ON_ONCE(me->signal != timer_owner(t));
	unsigned long flags;
	if (!task_sighand_lock(me, &flags))
		return;
	if (!list_empty(&q->parked)) {
		list_del_init(&q->parked);
		posix_timer_sigqueue_put(q);
	}
	if (!list_empty(&q->q.list)) {
		// Read before the reference is dropped, after which the record may not be touched.
		int sig = q->q.info.signo;
		list_del_init(&q->q.list);
		/* The queue may hold it on a thread other than the caller: look at every queue. */
		auto clear_if_last = [sig](pending_signals *pend) {
			// Another record of the same signal, from a different timer or sender, still needs the
			// bit, so it is cleared only when the search finds none.
			for (list_head *n = pend->list.next; n != &pend->list; n = n->next)
				if (record_of(n, sigqueue, list)->info.signo == sig)
					return;
			signal_set_del(&pend->signal, sig);
		};
		if (t->target_type == SEND_PROCESS)
			clear_if_last(&me->signal->shared_pending);
		else
			for_each_thread(me->signal, [&](task_struct *th) {
				if (th->pid == t->target)
					clear_if_last(&th->pending);
			});
		posix_timer_sigqueue_put(q);
	}
	task_sighand_unlock(me, flags);
}

} // extern "C"
