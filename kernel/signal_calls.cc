/*
 * The signal system calls: sending (kill, to one thread, queued with
 * information), the handler table (sigaction), the blocked set, the
 * pending set, the alternate stack and waiting for a signal.
 *
 * Least forms: no pid file descriptors yet (424 refuses with -EBADF); the
 * suspend calls, which need the mask restore of delivery, come with it.
 */
#include <norva/cred.h>
#include <norva/err.h>
#include <norva/errno.h>
#include <norva/pid.h>
#include <norva/posix-timers.h>
#include <norva/sched.h>
#include <norva/signal.h>
#include <norva/signal_calls.h>
#include <norva/time_calls.h>
#include <norva/string.h>
#include <norva/task_create.h>
#include <norva/user_copy.h>

#include <asm/current.h>
#include <asm/ptrace.h>
#include <asm/thread_info.h>

namespace
{

// Action flags outside this mask are stripped both when an action is stored and when the previous
// one is reported, so a caller can neither set nor see them.
constexpr u32 ACT_USER_FLAGS = 0xdc000807u;
constexpr u32 ALTSTACK_ON = 1, ALTSTACK_DISABLE = 2, ALTSTACK_DISARM_ON_USE = 0x80000000u;
constexpr unsigned long ALTSTACK_MIN = 2048;
constexpr int SIG_BLOCK = 0, SIG_UNBLOCK = 1, SIG_SETMASK = 2;
constexpr int INFO_TAIL = 96;

/* The user form of an action (20 bytes) and of an alternate stack (12). */
struct user_action {
	u32 handler;
	u32 flags;
	u32 restorer;
	signal_set mask;
};
// The structure is copied byte for byte to and from user memory, so padding or a changed field
// would shift what callers read and write.
static_assert(sizeof(user_action) == 20);

struct user_altstack {
	u32 base;
	s32 flags;
	u32 size;
};
static_assert(sizeof(user_altstack) == 12);

signal_set kernel_only_removed(signal_set s)
{
	signal_set_del(&s, SIGKILL);
	signal_set_del(&s, SIGSTOP);
	return s;
}

// True for an explicit ignore, and also for the default handler when the signal's default is to do
// nothing. signal_change_action asks this before and after it stores the new action.
bool ignored_now(const signal_action *a, int sig)
{
	return a->handler == SIGNAL_HANDLER_IGNORE ||
	       (a->handler == SIGNAL_HANDLER_DEFAULT &&
		signal_in_class(sig, SIGNAL_MASK_DEFAULT_IGNORE));
}

void drop_from_queue(pending_signals *q, int sig)
{
	if (!signal_set_has(&q->signal, sig))
		return;
	signal_info discard;
	// signal_collect takes one record at a time and a signal may have several queued, so the loop
	// runs until its bit in the set clears.
	while (signal_set_has(&q->signal, sig))
		signal_collect(sig, q, &discard);
}

/* Reads a queued record from user memory: its tail must be zero. */
} // namespace

extern "C" int signal_info_from_user(signal_info *info, unsigned long uinfo)
{
	if (_copy_from_user(info, reinterpret_cast<const void *>(uinfo), sizeof(*info)))
		return -EFAULT;
	// The result has three meanings: negative is a failed read, zero means the tail holds some
	// non-zero byte, and positive means it is all zero.
	int zeroed =
	    user_range_is_zeroed(reinterpret_cast<const void *>(uinfo + sizeof(*info)), INFO_TAIL);
	if (zeroed < 0)
		return zeroed;
	/* Codes the kernel knows may carry data in the tail; others must not. */
	bool known = info->code == SIGINFO_KERNEL || (info->code >= 1 && info->code <= 6) ||
		     (info->code >= SIGINFO_DETHREAD && info->code <= 0) ||
		     info->code == SIGINFO_ASYNCNL;
	// A non-zero tail is refused only for a code outside the known ranges. For a known code the
	// call succeeds, but the tail's content is not kept. For example, code 7 with a non-zero tail
	// gives -E2BIG unless it equals one of the named codes, while code 3 gives 0.
	return !zeroed && !known ? -E2BIG : 0;
}

extern "C" int signal_info_to_user(unsigned long uinfo, const signal_info *info)
{
	// The buffer starts zeroed and goes out whole, so the bytes past the record reach the user as
	// zeros and not as old stack contents.
	u8 out[128] = {};
	memcpy(out, info, sizeof(*info));
	return _copy_to_user(reinterpret_cast<void *>(uinfo), out, sizeof(out)) ? -EFAULT : 0;
}

namespace
{

// Sends to one thread. A tgid of zero or less accepts a thread of any process; otherwise the
// thread must belong to that group, which guards against a tid that has been reused elsewhere.
int send_to_thread(int tgid, int tid, int sig, signal_info *info)
{
	// The task found by number is used without taking a reference, so the read lock must cover the
	// lookup, the permission check and the send.
	rcu_read_lock();
	task_struct *t = pid_find_task_in_current_ns(tid);
	int ret = -ESRCH;
	if (t && (tgid <= 0 || t->tgid == tgid)) {
		ret = signal_kill_permission(sig, info, t);
		// Signal 0 sends nothing: the caller learns only whether the thread exists and may be
		// signalled.
		if (!ret && sig) {
			ret = signal_send_info(sig, info, t, SEND_THREAD);
			// The thread was found and permission granted, so an -ESRCH from the send itself means
			// it is going away. That counts as success, as if the signal had arrived just before
			// the exit.
			if (ret == -ESRCH)
				ret = 0;
		}
	}
	rcu_read_unlock();
	return ret;
}

/* The record of a kill-style send: code SIGINFO_USER or SIGINFO_TKILL. */
signal_info kill_record(int sig, int code)
{
	signal_info info{};
	info.signo = sig;
	info.code = code;
	info.kill.pid = get_current()->tgid;
	info.kill.uid = current_cred()->uid.val;
	return info;
}

/* Applies a mask request to the blocked set; false for an unknown how. */
bool blocked_change(int how, const signal_set *s, const signal_set *old)
{
	// The new set is built from the caller's snapshot, the same one the system calls report as the
	// old mask. With old word 0x5, a request word of 0x3 gives 0x7 for SIG_BLOCK, 0x4 for
	// SIG_UNBLOCK and 0x3 for SIG_SETMASK.
	signal_set next = *old;
	if (how == SIG_BLOCK) {
		next.sig[0] |= s->sig[0];
		next.sig[1] |= s->sig[1];
	} else if (how == SIG_UNBLOCK) {
		next.sig[0] &= ~s->sig[0];
		next.sig[1] &= ~s->sig[1];
	} else if (how == SIG_SETMASK) {
		next = *s;
	} else {
		return false;
	}
	signal_set_blocked(&next);
	return true;
}

/* Sleeps interruptibly until a signal is pending. */
void sleep_until_signal(task_struct *me)
{
	for (;;) {
		// The state is set before the check. In the other order, a wakeup falling between the
		// check and the state change would be lost and the task could sleep with a signal already
		// pending.
		store_once(me->run_state, u32(TASK_INTERRUPTIBLE));
		if (signal_pending_check(me))
			break;
		schedule();
	}
	store_once(me->run_state, u32(TASK_RUNNING));
}

/* The old one-word action record. */
struct user_old_action {
	u32 handler;
	u32 mask;
	u32 flags;
	u32 restorer;
};
static_assert(sizeof(user_old_action) == 16);

/* The timed wait of 176 and 421, with the timeout read in either layout. */
long timed_wait(unsigned long set, unsigned long uinfo, unsigned long timeout, unsigned long size,
		int (*get_time)(timespec64 *, const void *))
{
	if (size != sizeof(signal_set))
		return -EINVAL;
	signal_set which;
	if (_copy_from_user(&which, reinterpret_cast<const void *>(set), sizeof(which)))
		return -EFAULT;
	s64 ns = 0;
	if (timeout) {
		timespec64 ts;
		if (get_time(&ts, reinterpret_cast<const void *>(timeout)))
			return -EFAULT;
		if (ts.tv_sec < 0 || ts.tv_nsec < 0 || ts.tv_nsec > 999999999)
			return -EINVAL;
		// The limit is 9223372035 seconds. Even with 999999999 nanoseconds added the product still
		// fits in 64 bits; larger values take the maximum instead of overflowing the
		// multiplication.
		constexpr s64 max_sec = 0x7fffffffffffffffll / 1000000000 - 1;
		ns = ts.tv_sec > max_sec ? 0x7fffffffffffffffll
					 : ts.tv_sec * 1000000000 + ts.tv_nsec;
	}
	signal_info info;
	// A null timeout pointer means wait without limit, while a pointer to zero means poll once.
	// The two must stay distinct.
	int sig = signal_wait_timed(&which, &info, timeout ? &ns : nullptr);
	// The signal has already left the queue here, so a failed copy of its record returns -EFAULT
	// and the signal is not put back.
	if (sig > 0 && uinfo && signal_info_to_user(uinfo, &info))
		return -EFAULT;
	return sig;
}

} // namespace

extern "C" {

// Reads, replaces or does both to one entry of the handler table under the sighand lock. A null
// new_action only queries, which is why the kernel-only signals are refused just for a change.
int signal_change_action(int sig, const signal_action *new_action, signal_action *old)
{
	if (sig < 1 || sig > SIGNAL_COUNT ||
	    (new_action && signal_in_class(sig, SIGNAL_MASK_KERNEL_ONLY)))
		return -EINVAL;
	task_struct *me = get_current();
	unsigned long flags;
	sighand *sh = task_sighand_lock(me, &flags);
	if (!sh)
		return -ESRCH;
	// Signal numbers start at 1 and the table at 0, so signal 1 uses entry 0.
	signal_action *a = &me->sighand->action[sig - 1];
	if (a->flags & ACT_IMMUTABLE) {
		task_sighand_unlock(me, flags);
		return -EINVAL;
	}
	if (old) {
		*old = *a;
		old->flags &= ACT_USER_FLAGS;
	}
	if (new_action) {
		// This must be taken before the entry is overwritten, since the pointer then shows the new
		// action.
		bool was_ignored = ignored_now(a, sig);
		*a = *new_action;
		a->flags &= ACT_USER_FLAGS;
		// A handler's mask may name SIGKILL and SIGSTOP, but they are removed quietly instead of
		// failing the call.
		a->mask = kernel_only_removed(a->mask);
		if (ignored_now(a, sig)) {
			// A signal that is now ignored must not stay pending, so it is dropped from the shared
			// queue and from the private queue of each thread on the group's list. The lock held
			// here keeps the queues steady meanwhile.
			drop_from_queue(&me->signal->shared_pending, sig);
			list_head *n;
			for (n = me->signal->thread_head.next; n != &me->signal->thread_head;
			     n = n->next)
				drop_from_queue(&static_cast<task_struct *>(
						     record_of(n, task_head, thread_node))
						     ->pending,
						sig);
		} else if (was_ignored) {
			// Runs only on the change from ignored to not ignored, so that timer signals set aside
			// while ignored can be queued again.
			posix_timer_sigqueue_unpark(me, sig);
		}
	}
	task_sighand_unlock(me, flags);
	return 0;
}

void kernel_sigaction(int sig, unsigned long handler)
{
	/* Ignoring also drops what is pending, as the action change does for any caller. */
	signal_action a{.handler = handler};
	(void)signal_change_action(sig, &a, nullptr);
}

// Installs the current task's blocked set. It takes the sighand lock itself, so it is called
// without that lock held. The pending flag is recomputed under the same lock, because a signal
// already queued may have just become deliverable or blocked.
void signal_set_blocked(const signal_set *mask)
{
	task_struct *me = get_current();
	unsigned long flags;
	if (!task_sighand_lock(me, &flags))
		return;
	me->blocked = kernel_only_removed(*mask);
	recalc_sigpending();
	task_sighand_unlock(me, flags);
}

int signal_altstack_change(const user_altstack_args *fresh, user_altstack_args *old,
			   unsigned long sp, unsigned long min_size)
{
	task_struct *me = get_current();
	// The stack grows down, so its top address counts as inside and its base does not. With base
	// 0x1000 and size 0x800, sp 0x1800 is on the stack and sp 0x1000 is not. A size of zero never
	// matches, and a stack that disarms on use never counts as occupied.
	bool on_stack = !(me->altstack_flags & ALTSTACK_DISARM_ON_USE) && sp > me->altstack_base &&
			sp - me->altstack_base <= me->altstack_size;
	if (old) {
		*old = {};
		old->base = u32(me->altstack_base);
		old->size = u32(me->altstack_size);
		old->flags = !me->altstack_size ? ALTSTACK_DISABLE : on_stack ? ALTSTACK_ON : 0;
		old->flags |= me->altstack_flags & ALTSTACK_DISARM_ON_USE;
	}
	if (!fresh)
		return 0;
	// The query above has already been answered, but a stack in use can't be replaced, since live
	// frames lie on it.
	if (on_stack)
		return -EPERM;
	u32 mode = fresh->flags & ~ALTSTACK_DISARM_ON_USE;
	if (mode > ALTSTACK_DISABLE)
		return -EINVAL;
	// Repeating the present settings succeeds at once, before the minimum size is looked at.
	if (fresh->base == me->altstack_base && fresh->size == me->altstack_size &&
	    fresh->flags == me->altstack_flags)
		return 0;
	unsigned long base = fresh->base, size = fresh->size;
	if (mode == ALTSTACK_DISABLE)
		base = size = 0;
	else if (size < min_size)
		return -ENOMEM;
	me->altstack_base = base;
	me->altstack_size = size;
	me->altstack_flags = fresh->flags;
	return 0;
}

int signal_wait_timed(const signal_set *which, signal_info *info, const s64 *timeout_ns)
{
	task_struct *me = get_current();
	signal_set wanted = kernel_only_removed(*which);
	// signal_dequeue takes the signals to leave alone, so the wanted set is passed inverted.
	signal_set others = {{~wanted.sig[0], ~wanted.sig[1]}};
	unsigned long flags;
	int type;
	if (!task_sighand_lock(me, &flags))
		return -ESRCH;
	int sig = signal_dequeue(&others, info, &type);
	// A signal already pending is returned without sleeping. A zero timeout ends here too, with
	// -EAGAIN.
	if (sig || (timeout_ns && *timeout_ns == 0)) {
		task_sighand_unlock(me, flags);
		return sig ? sig : -EAGAIN;
	}
	// The wanted signals are normally blocked and would not wake the task, so they are unblocked
	// for the sleep while real_blocked keeps the true mask. The mask, the pending flag and the run
	// state change under one lock, so a sender that takes it can't slip in between.
	me->real_blocked = me->blocked;
	me->blocked.sig[0] &= ~wanted.sig[0];
	me->blocked.sig[1] &= ~wanted.sig[1];
	recalc_sigpending();
	store_once(me->run_state, u32(TASK_INTERRUPTIBLE));
	task_sighand_unlock(me, flags);
	bool interrupted = true;
	if (timeout_ns) {
		/* Whole ticks of the 1000 Hz clock, rounded up. */
		interrupted = schedule_timeout(long((*timeout_ns + 999999) / 1000000)) > 0;
	} else {
		schedule();
	}
	store_once(me->run_state, u32(TASK_RUNNING));
	if (!task_sighand_lock(me, &flags))
		return -ESRCH;
	// The mask goes back before the second dequeue, which uses its own set and so still finds a
	// wanted signal that is blocked again.
	me->blocked = me->real_blocked;
	me->real_blocked = {};
	sig = signal_dequeue(&others, info, &type);
	recalc_sigpending();
	task_sighand_unlock(me, flags);
	if (sig)
		return sig;
	// With no wanted signal taken, an early wakeup gives -EINTR and a timeout that ran out gives
	// -EAGAIN.
	return interrupted ? -EINTR : -EAGAIN;
}

// The sign of upid picks the target: 7 is process 7, 0 the caller's group, -7 group 7, and -1 a
// broadcast.
long kill_call(int upid, int sig)
{
	// This value has no positive counterpart in an int, so negating it below would overflow.
	if (upid == int(0x80000000u))
		return -ESRCH;
	task_struct *me = get_current();
	if (upid > 0) {
		rcu_read_lock();
		int ret = signal_kill_pid_type(sig, SEND_NO_INFO, pid_find_in_current_ns(upid),
					       SEND_PROCESS);
		rcu_read_unlock();
		return ret;
	}
	if (upid == 0)
		return signal_kill_process_group(me->signal->pids[PIDTYPE_PGID], sig, 0);
	if (upid < -1) {
		rcu_read_lock();
		int ret = signal_kill_process_group(pid_find_in_current_ns(-upid), sig, 0);
		rcu_read_unlock();
		return ret;
	}
	/* Every process but the namespace's init and the caller's own. */
	int ret = 0, count = 0;
	rcu_read_lock();
	list_head *n;
	for (n = init_task.tasks.next; n != &init_task.tasks; n = n->next) {
		auto *p = static_cast<task_struct *>(record_of(n, task_head, tasks));
		// The test also skips tasks with number 0, which have no number in the caller's namespace.
		if (__task_pid_nr_ns(p, PIDTYPE_TGID, nullptr) <= 1 || p->signal == me->signal)
			continue;
		int err = signal_group_send(sig, SEND_NO_INFO, p, SEND_ALL);
		count++;
		// Refusals for lack of permission still count as targets but don't change the result, so
		// if every target refuses, the call returns 0. -ESRCH is returned only when there was no
		// target.
		if (err != -EPERM)
			ret = err;
	}
	rcu_read_unlock();
	return count ? ret : -ESRCH;
}

long tkill_call(int tid, int sig)
{
	if (tid <= 0)
		return -EINVAL;
	signal_info info = kill_record(sig, SIGINFO_TKILL);
	return send_to_thread(0, tid, sig, &info);
}

long tgkill_call(int tgid, int tid, int sig)
{
	if (tgid <= 0 || tid <= 0)
		return -EINVAL;
	signal_info info = kill_record(sig, SIGINFO_TKILL);
	return send_to_thread(tgid, tid, sig, &info);
}

long rt_sigqueueinfo_call(int tgid, int sig, unsigned long uinfo)
{
	signal_info info;
	int err = signal_info_from_user(&info, uinfo);
	if (err)
		return err;
	info.signo = sig;
	// A code of zero or more, or SIGINFO_TKILL, marks a record as made by the kernel or by a kill
	// call, so a caller may use it only on itself. Otherwise a process could forge the origin of a
	// signal sent to another.
	if ((info.code >= 0 || info.code == SIGINFO_TKILL) && tgid != get_current()->pid)
		return -EPERM;
	rcu_read_lock();
	int ret = signal_kill_pid_type(sig, &info, pid_find_in_current_ns(tgid), SEND_PROCESS);
	rcu_read_unlock();
	return ret;
}

long pidfd_send_signal_call(int pidfd, int sig, unsigned long uinfo, unsigned flags)
{
	// The second test allows at most one bit: 4 & 3 is 0 and passes, 6 & 5 is 4 and fails. Zero
	// passes and leaves the choice to the descriptor.
	if (flags & ~PIDFD_SEND_KINDS || (flags & (flags - 1)))
		return -EINVAL;
	task_struct *me = get_current();
	u32 file_flags = 0;
	pid *p = pidfd_pid_resolve(pidfd, &file_flags);
	if (is_error_ptr(p))
		return ptr_error(p);
	// An explicit flag wins. Without one, the descriptor's own kind decides between the thread and
	// the process.
	int type = flags == PIDFD_SEND_THREAD    ? SEND_THREAD
		   : flags == PIDFD_SEND_PROCESS ? SEND_PROCESS
		   : flags == PIDFD_SEND_PGROUP  ? SEND_PGROUP
		   : (file_flags & PIDFD_THREAD) ? SEND_THREAD
						 : SEND_PROCESS;
	int ret = 0;
	signal_info info;
	// Zero means the target has no number in the caller's namespace, so it can't be signalled from
	// here.
	if (!pid_vnr(p)) {
		ret = -EINVAL;
	} else if (uinfo) {
		ret = signal_info_from_user(&info, uinfo);
		// Unlike the queueinfo calls, which overwrite the number in the record, a mismatch here is
		// an error.
		if (!ret && info.signo != sig)
			ret = -EINVAL;
		/* Codes that claim a kernel or a thread kill only to the caller's own thread. */
		bool own = p == me->thread_pid && type != SEND_PGROUP;
		if (!ret && !own && (info.code >= 0 || info.code == SIGINFO_TKILL))
			ret = -EPERM;
	} else {
		info = kill_record(sig, type == SEND_THREAD ? SIGINFO_TKILL : SIGINFO_USER);
	}
	if (!ret)
		ret = type == SEND_PGROUP ? signal_kill_group_info(p, sig, &info)
					  : signal_kill_pid_type(sig, &info, p, type);
	// Errors after the lookup are carried in ret rather than returned, so this one release covers
	// them all.
	put_pid(p);
	return ret;
}

long rt_tgsigqueueinfo_call(int tgid, int tid, int sig, unsigned long uinfo)
{
	if (tgid <= 0 || tid <= 0)
		return -EINVAL;
	signal_info info;
	int err = signal_info_from_user(&info, uinfo);
	if (err)
		return err;
	info.signo = sig;
	if ((info.code >= 0 || info.code == SIGINFO_TKILL) && tid != get_current()->pid)
		return -EPERM;
	return send_to_thread(tgid, tid, sig, &info);
}

long rt_sigaction_call(int sig, unsigned long act, unsigned long oact, unsigned long size)
{
	if (size != sizeof(signal_set))
		return -EINVAL;
	signal_action fresh, old;
	if (act) {
		user_action u;
		if (_copy_from_user(&u, reinterpret_cast<const void *>(act), sizeof(u)))
			return -EFAULT;
		fresh = {u.handler, u.flags, u.restorer, u.mask};
	}
	int err = signal_change_action(sig, act ? &fresh : nullptr, oact ? &old : nullptr);
	if (!err && oact) {
		user_action u = {u32(old.handler), old.flags, old.restorer, old.mask};
		if (_copy_to_user(reinterpret_cast<void *>(oact), &u, sizeof(u)))
			return -EFAULT;
	}
	return err;
}

long rt_sigprocmask_call(int how, unsigned long set, unsigned long oset, unsigned long size)
{
	if (size != sizeof(signal_set))
		return -EINVAL;
	task_struct *me = get_current();
	// The old mask is taken before the change and written out last, so set and oset may be the
	// same buffer. With no set, the value of how is not checked.
	signal_set old = me->blocked;
	if (set) {
		signal_set s;
		if (_copy_from_user(&s, reinterpret_cast<const void *>(set), sizeof(s)))
			return -EFAULT;
		if (!blocked_change(how, &s, &old))
			return -EINVAL;
	}
	if (oset && _copy_to_user(reinterpret_cast<void *>(oset), &old, sizeof(old)))
		return -EFAULT;
	return 0;
}

long rt_sigpending_call(unsigned long set, unsigned long size)
{
	// A smaller size is allowed and copies just the leading bytes; sigpending_old_call relies on
	// this to get one word.
	if (size > sizeof(signal_set))
		return -EINVAL;
	task_struct *me = get_current();
	unsigned long flags;
	if (!task_sighand_lock(me, &flags))
		return -ESRCH;
	signal_set pending = {
	    {me->pending.signal.sig[0] | me->signal->shared_pending.signal.sig[0],
	     me->pending.signal.sig[1] | me->signal->shared_pending.signal.sig[1]}};
	// Only blocked signals are reported. One that is pending but not blocked is about to be
	// delivered and is left out.
	pending.sig[0] &= me->blocked.sig[0];
	pending.sig[1] &= me->blocked.sig[1];
	task_sighand_unlock(me, flags);
	return _copy_to_user(reinterpret_cast<void *>(set), &pending, size) ? -EFAULT : 0;
}

long rt_sigtimedwait_call(unsigned long set, unsigned long uinfo, unsigned long timeout,
			  unsigned long size)
{
	return timed_wait(set, uinfo, timeout, size, old_timespec32_get_user);
}

long rt_sigtimedwait_time64_call(unsigned long set, unsigned long uinfo, unsigned long timeout,
				 unsigned long size)
{
	return timed_wait(set, uinfo, timeout, size, timespec64_get_user);
}

long sigaltstack_call(unsigned long fresh, unsigned long old)
{
	user_altstack u;
	user_altstack_args in, out;
	if (fresh) {
		if (_copy_from_user(&u, reinterpret_cast<const void *>(fresh), sizeof(u)))
			return -EFAULT;
		in = {u.base, u.size, u32(u.flags)};
	}
	saved_regs *regs = task_thread(get_current())->user_frame;
	// Without a user frame sp is 0, which can't lie above any base, so the task counts as off the
	// alternate stack.
	unsigned long sp = regs ? regs->gpr[1] : 0;
	int err =
	    signal_altstack_change(fresh ? &in : nullptr, old ? &out : nullptr, sp, ALTSTACK_MIN);
	if (!err && old) {
		// The user layout puts flags before size, while the argument record has size before flags,
		// so the order differs in each direction.
		u = {out.base, s32(out.flags), out.size};
		if (_copy_to_user(reinterpret_cast<void *>(old), &u, sizeof(u)))
			return -EFAULT;
	}
	return err;
}

} // extern "C"

extern "C" {

long signal_suspend(const signal_set *set)
{
	task_struct *me = get_current();
	// The mask must be saved before the next call replaces it, or there would be nothing to
	// restore.
	me->saved_sigmask = me->blocked;
	signal_set_blocked(set);
	sleep_until_signal(me);
	/* Delivery puts the saved mask back once the handler's frame holds it. */
	task_thread_info(me)->local_flags |= TLF_RESTORE_SIGMASK;
	return -ERESTARTNOHAND;
}

long pause_call(void)
{
	sleep_until_signal(get_current());
	return -ERESTARTNOHAND;
}

long signal_call(int sig, unsigned long handler)
{
	// The old call gives one-shot handlers: the action resets on delivery and the signal is not
	// blocked while its handler runs.
	signal_action fresh = {handler, ACT_RESETHAND | ACT_NODEFER, 0, {}}, old;
	int err = signal_change_action(sig, &fresh, &old);
	return err ? err : long(old.handler);
}

long sigaction_old_call(int sig, unsigned long act, unsigned long oact)
{
	signal_action fresh, old;
	if (act) {
		user_old_action u;
		if (_copy_from_user(&u, reinterpret_cast<const void *>(act), sizeof(u)))
			return -EFAULT;
		fresh = {u.handler, u.flags, u.restorer, {{u.mask, 0}}};
	}
	int err = signal_change_action(sig, act ? &fresh : nullptr, oact ? &old : nullptr);
	if (!err && oact) {
		// The old record has room for one mask word, so signals above 32 in the stored mask are
		// not reported.
		user_old_action u = {u32(old.handler), old.mask.sig[0], old.flags, old.restorer};
		if (_copy_to_user(reinterpret_cast<void *>(oact), &u, sizeof(u)))
			return -EFAULT;
	}
	return err;
}

long sgetmask_call(void)
{
	return long(get_current()->blocked.sig[0]);
}

long ssetmask_call(unsigned long mask)
{
	task_struct *me = get_current();
	u32 old = me->blocked.sig[0];
	// The second word becomes zero, so this call unblocks signals 33 and up, unlike
	// sigprocmask_old_call.
	signal_set next = {{u32(mask), 0}};
	signal_set_blocked(&next);
	return long(old);
}

long sigsuspend_old_call(unsigned long mask)
{
	signal_set set = {{u32(mask), 0}};
	return signal_suspend(&set);
}

long sigpending_old_call(unsigned long set)
{
	return rt_sigpending_call(set, sizeof(u32));
}

long sigprocmask_old_call(int how, unsigned long set, unsigned long oset)
{
	task_struct *me = get_current();
	signal_set old = me->blocked;
	if (set) {
		u32 word;
		if (_copy_from_user(&word, reinterpret_cast<const void *>(set), sizeof(word)))
			return -EFAULT;
		// The caller supplies only signals 1 to 32. For SIG_SETMASK the present upper word is
		// carried over so it stays as it was; for the other two requests a zero upper word changes
		// nothing.
		signal_set s = {{word, how == SIG_SETMASK ? old.sig[1] : 0}};
		if (!blocked_change(how, &s, &old))
			return -EINVAL;
	}
	if (oset && _copy_to_user(reinterpret_cast<void *>(oset), &old.sig[0], sizeof(u32)))
		return -EFAULT;
	return 0;
}

long rt_sigsuspend_call(unsigned long set, unsigned long size)
{
	if (size != sizeof(signal_set))
		return -EINVAL;
	signal_set s;
	if (_copy_from_user(&s, reinterpret_cast<const void *>(set), sizeof(s)))
		return -EFAULT;
	return signal_suspend(&s);
}

} // extern "C"
