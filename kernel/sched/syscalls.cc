/*
 * The scheduler's user interface: policy, priority, nice, deadline
 * attributes, allowed processors, yield and the round-robin interval. Every
 * policy change goes through sched_set_attr_common, which checks the whole
 * request before it changes anything. The attribute record crosses the
 * boundary big-endian.
 */
#include <norva/bug.h>
#include <norva/byteorder.h>
#include <norva/capability.h>
#include <norva/cred.h>
#include <norva/err.h>
#include <norva/errno.h>
#include <norva/pid.h>
#include <norva/rtmutex.h>
#include <norva/sched.h>
#include <norva/sched_classes.h>
#include <norva/signal.h>
#include <norva/slab.h>
#include <norva/task_create.h>
#include <norva/time64.h>
#include <norva/time_calls.h>
#include <norva/user_copy.h>

#include "sched_internal.h"

namespace
{

/* The record of the attribute calls as it lies in user memory. */
struct sched_attr_abi {
	be32 size;
	be32 policy;
	be64 flags;
	be32 nice;
	be32 priority;
	be64 runtime;
	be64 deadline;
	be64 period;
	be32 util_min;
	be32 util_max;
};
// The layout is user-visible, so size and offsets are pinned: the last field starts at 52 and is 4
// bytes long, which makes 56 with no padding between the fields.
static_assert(sizeof(sched_attr_abi) == SCHED_ATTR_SIZE);
static_assert(__builtin_offsetof(sched_attr_abi, nice) == 16);
static_assert(__builtin_offsetof(sched_attr_abi, runtime) == 24);
static_assert(__builtin_offsetof(sched_attr_abi, period) == 40);
static_assert(__builtin_offsetof(sched_attr_abi, util_max) == 52);

// Largest record a caller may announce; it also bounds the scan of the tail in sched_setattr_call.
constexpr unsigned SCHED_ATTR_SIZE_MAX = 4096;

inline bool valid_policy(int p)
{
	return p == POLICY_NORMAL || p == POLICY_FIFO || p == POLICY_ROUND_ROBIN ||
	       p == POLICY_BATCH || p == POLICY_IDLE || p == POLICY_DEADLINE;
}

inline bool rt_policy(int p)
{
	return p == POLICY_FIFO || p == POLICY_ROUND_ROBIN;
}

inline bool fair_policy(int p)
{
	return p == POLICY_NORMAL || p == POLICY_BATCH || p == POLICY_IDLE;
}

inline int clamp_int(int v, int lo, int hi)
{
	return v < lo ? lo : v > hi ? hi : v;
}

// A task without a signal record counts as unlimited, so the limit tests pass for it.
unsigned long rlimit_cur(task_struct *t, int which)
{
	return t->signal ? t->signal->rlim[which].cur : ~0ul;
}

/* Raising priority and the real-time and deadline policies: the initial namespace's right. */
bool may_nice(void)
{
	return capable(CAP_SYS_NICE);
}

// Lower numbers run first: deadline is -1, real-time priority 99 gives 0, 50 gives 49 and 1 gives
// 98, and the fair policies take theirs from nice. A waiter's boost is not part of this;
// sched_set_attr_common adds it.
int normal_prio_of(int policy, const sched_attr *attr)
{
	if (policy == POLICY_DEADLINE)
		return -1;
	if (rt_policy(policy))
		return 99 - int(attr->priority);
	return prio_of_nice(attr->nice);
}

// Copies the values without judging them; range checks are left to the callers and to
// sched_set_attr_common.
void attr_from_abi(sched_attr *k, const sched_attr_abi *u)
{
	k->size = be32_to_cpu(u->size);
	k->policy = be32_to_cpu(u->policy);
	k->flags = be64_to_cpu(u->flags);
	k->nice = s32(be32_to_cpu(u->nice));
	k->priority = be32_to_cpu(u->priority);
	k->runtime = be64_to_cpu(u->runtime);
	k->deadline = be64_to_cpu(u->deadline);
	k->period = be64_to_cpu(u->period);
	k->util_min = be32_to_cpu(u->util_min);
	k->util_max = be32_to_cpu(u->util_max);
}

// Sets each field of the record, so an uninitialised one on the caller's stack may be passed in
// and then copied to user memory.
void attr_to_abi(sched_attr_abi *u, const sched_attr *k)
{
	u->size = cpu_to_be32(k->size);
	u->policy = cpu_to_be32(k->policy);
	u->flags = cpu_to_be64(k->flags);
	u->nice = cpu_to_be32(u32(k->nice));
	u->priority = cpu_to_be32(k->priority);
	u->runtime = cpu_to_be64(k->runtime);
	u->deadline = cpu_to_be64(k->deadline);
	u->period = cpu_to_be64(k->period);
	u->util_min = cpu_to_be32(k->util_min);
	u->util_max = cpu_to_be32(k->util_max);
}

// Runs without the run-queue lock, before anything is changed. Each test refuses one way of
// gaining priority or touching another user's task; 0 means that all of them passed.
int permission_check(task_struct *t, int policy, const sched_attr *attr, bool reset)
{
	// Only a lower nice than the present one needs the right; keeping or raising it is free.
	// POLICY_IDLE is left out here because its nice gives no gain to guard.
	if (fair_policy(policy) && policy != POLICY_IDLE) {
		int nice = attr->nice;
		if (nice < nice_of_prio(t->base_prio) && !sched_can_nice(t, nice))
			return -EPERM;
	}
	if (rt_policy(policy)) {
		// A zero limit bars a change to another real-time policy. Otherwise the priority may go up
		// to the limit, or stay at or below the present level even when that is above the limit.
		unsigned long limit = rlimit_cur(t, RLIMIT_RTPRIO);
		if (policy != int(t->policy) && !limit && !may_nice())
			return -EPERM;
		if (attr->priority > t->rt_prio_level && attr->priority > limit && !may_nice())
			return -EPERM;
	}
	if (policy == POLICY_DEADLINE && !may_nice())
		return -EPERM;
	// Leaving POLICY_IDLE counts as a gain, so the caller must be allowed the nice value the task
	// already has.
	if (t->policy == POLICY_IDLE && policy != POLICY_IDLE &&
	    !sched_can_nice(t, nice_of_prio(t->base_prio)))
		return -EPERM;
	// The caller's effective id must match the target's effective or real id, unless it holds the
	// capability.
	const cred *me = current->cred;
	const cred *them = t->real_cred;
	if (me && them && !uid_eq(me->euid, them->euid) && !uid_eq(me->euid, them->uid) &&
	    !may_nice())
		return -EPERM;
	// Once set, reset-on-fork can't be dropped without the capability; otherwise children could
	// keep a policy that was granted on condition that they lose it.
	if (t->reset_policy_on_fork && !reset && !may_nice())
		return -EPERM;
	if (attr->flags & SCHED_FLAG_SPECIAL)
		return -EINVAL;
	return commoncap_task_setscheduler(t);
}

// Call with the run-queue lock held, as it compares against live fields. The reset-on-fork flag is
// not compared, so the caller stores it even when this returns true.
bool nothing_changes(task_struct *t, int policy, const sched_attr *attr)
{
	if (policy != int(t->policy))
		return false;
	if (fair_policy(policy)) {
		/* A request without a runtime asks for the base slice: it clears a custom one. */
		bool same_slice = attr->runtime ? t->se.slice_custom && attr->runtime == t->se.slice
						: !t->se.slice_custom;
		return attr->nice == nice_of_prio(t->base_prio) && same_slice;
	}
	if (rt_policy(policy))
		return attr->priority == t->rt_prio_level;
	return !dl_params_changed(t, attr);
}

// First come the checks that need no lock, then the lock and the checks against the queue's state,
// then the change between sched_requeue_begin and sched_requeue_end. user turns on the permission
// checks; pi takes waiters' boosts into account and has the priority-inheritance chain adjusted
// afterwards. Returns 0 or a negative error, with the task's settings untouched on error.
int sched_set_attr_common(task_struct *t, const sched_attr *in, bool user, bool pi)
{
	// A working copy; in->policy is looked at again under the lock to see whether the caller asked
	// to keep the policy.
	sched_attr attr = *in;
	BUG_ON(pi && (preempt_count() & PCOUNT_IN_INTERRUPT));
	int policy;
	bool reset;
	run_queue *rq;
	unsigned long flags;
again:
	policy = int(attr.policy);
	// -1 keeps the present policy and its reset flag. The policy is read here without the lock, so
	// it is only provisional until compared again below.
	if (policy == -1) {
		policy = int(t->policy);
		reset = t->reset_policy_on_fork;
	} else {
		if (!valid_policy(policy))
			return -EINVAL;
		reset = attr.flags & SCHED_FLAG_RESET_ON_FORK;
	}
	if (attr.flags & ~u64(SCHED_FLAGS_KNOWN) || attr.priority > 99)
		return -EINVAL;
	if (policy == POLICY_DEADLINE && !dl_params_valid(&attr))
		return -EINVAL;
	// Real-time policies need a priority of 1 to 99, the others exactly 0: FIFO with 0 and NORMAL
	// with 5 are both refused.
	if ((attr.priority != 0) != rt_policy(policy))
		return -EINVAL;
	if (user) {
		int err = permission_check(t, policy, &attr, reset);
		if (err)
			return err;
	}
	if (attr.flags & (SCHED_FLAG_UTIL_MIN | SCHED_FLAG_UTIL_MAX))
		return -EOPNOTSUPP;
	flags = task_run_queue_lock(t, &rq);
	// Brings the clock up to date once; QUEUE_DEL_CLOCK_DONE below relies on it. Each way out
	// clears CLOCK_UPDATED before the lock is dropped.
	rq_clock_update(rq);
	int ret = 0;
	if (t == rq->stop_task) {
		ret = -EINVAL;
		goto unlock;
	}
	if (nothing_changes(t, policy, &attr)) {
		t->reset_policy_on_fork = reset;
		goto unlock;
	}
	// While real-time bandwidth is limited, a user's deadline task must be allowed on CPU 0 and
	// the runtime must not be zero. A limit of -1 turns this test off.
	if (user && rt_runtime_us != -1 && policy == POLICY_DEADLINE &&
	    (!(*t->allowed_cpus_ref & 1u) || !rt_runtime_us)) {
		ret = -EPERM;
		goto unlock;
	}
	// The policy changed between the unlocked read and the lock, so the checks above judged the
	// wrong one. Drop the lock and start over; attr.policy is still -1 and picks up the new value.
	if (int(in->policy) == -1 && policy != int(t->policy)) {
		rq->clock_flags &= ~CLOCK_UPDATED;
		run_queue_unlock_irqrestore(rq, flags);
		goto again;
	}
	// Asked on leaving the deadline policy as well as on entering it, since both change the
	// bandwidth in use.
	if ((policy == POLICY_DEADLINE || t->policy == POLICY_DEADLINE) &&
	    dl_admit(t, policy, &attr)) {
		ret = -EBUSY;
		goto unlock;
	}
	{
		t->reset_policy_on_fork = reset;
		int old_prio = t->prio;
		int newprio = normal_prio_of(policy, &attr);
		// A waiter's boost must survive the change: the effective priority takes the top waiter
		// into account, while normal_priority below keeps the task's own value.
		if (pi)
			newprio = rt_mutex_top_waiter_prio(t, newprio);
		unsigned qflags = QUEUE_DEL_SAVE | QUEUE_DEL_MOVE | QUEUE_DEL_CLOCK_DONE;
		if (newprio == old_prio && newprio >= 0)
			qflags &= ~QUEUE_DEL_MOVE;
		// The class follows the effective priority, so a boosted task may run in a higher class
		// than its policy names.
		const sched_class_ops *cls = sched_class_for_prio(unsigned(policy), newprio);
		if (cls != t->class_ops)
			qflags |= QUEUE_DEL_CLASS;
		sched_requeue_context ctx;
		// The task is taken out of its class before policy, priority or weight change, as the
		// queue's order and sums were built from the old values; sched_requeue_end puts it back
		// under the new ones.
		sched_requeue_begin(&ctx, t, qflags);
		if (!(attr.flags & SCHED_FLAG_KEEP_PARAMS)) {
			t->policy = unsigned(policy);
			if (policy == POLICY_DEADLINE) {
				dl_params_set(t, &attr);
			} else if (fair_policy(policy)) {
				fair_set_params(t, &attr);
			}
			// Real-time and deadline tasks get no timer slack. Back in a fair policy, a slack of 0
			// is replaced by the default, while a nonzero one is kept.
			if (policy == POLICY_DEADLINE || !fair_policy(policy))
				t->timer_slack_ns = 0;
			else if (!t->timer_slack_ns)
				t->timer_slack_ns = t->default_timer_slack_ns;
			t->rt_prio_level = attr.priority;
			t->normal_priority = normal_prio_of(policy, &attr);
			sched_set_load_weight(t, true);
		}
		t->class_ops = cls;
		t->prio = newprio;
		// Deadline only through a boost: the task has no deadline parameters of its own in force,
		// so it points to its donor's entity.
		if (newprio < 0 && t->normal_priority >= 0 && t->pi_donor) {
			t->dl.pi_entity = t->pi_donor->dl.pi_entity;
			ctx.flags |= QUEUE_ADD_REPLENISH;
		}
		// A larger number is a lower priority. A queued task lowered from FIFO 50 to 40 goes from
		// prio 49 to 59 and joins the head of its new level, not the tail.
		if (ctx.queued && newprio > old_prio)
			ctx.flags |= QUEUE_ADD_HEAD;
		sched_requeue_end(&ctx);
	}
	rq->clock_flags &= ~CLOCK_UPDATED;
	// Preemption goes off before the lock is released, so that this task isn't switched out
	// between the change and the adjustment of the chain.
	preempt_disable();
	run_queue_unlock_irqrestore(rq, flags);
	if (pi)
		rt_mutex_pi_adjust(t);
	preempt_enable();
	return 0;
unlock:
	rq->clock_flags &= ~CLOCK_UPDATED;
	run_queue_unlock_irqrestore(rq, flags);
	return ret;
}

/* The task of a pid with a reference, or an error. */
task_struct *task_of_pid(int pid)
{
	// The extra reference on current lets callers end with task_put whichever way the task was
	// found.
	if (pid == 0) {
		task_get(current);
		return current;
	}
	task_struct *t = pid_get_task_by_number(pid);
	return t ? t : error_ptr<task_struct>(-ESRCH);
}

// Fills in only the fields the task's present policy uses; the rest stay as the caller left them.
// dynamic matters for deadline tasks alone.
void sched_get_attr_fill(task_struct *t, sched_attr *attr, bool dynamic)
{
	if (t->policy == POLICY_DEADLINE) {
		dl_params_get(t, attr, dynamic);
	} else if (rt_policy(int(t->policy))) {
		attr->priority = t->rt_prio_level;
	} else {
		attr->nice = nice_of_prio(t->base_prio);
		attr->runtime = t->se.slice;
	}
}

long legacy_set(int pid, int policy, const void *param)
{
	if (!param || pid < 0)
		return -EINVAL;
	be32 prio_be;
	if (_copy_from_user(&prio_be, param, sizeof(prio_be)))
		return -EFAULT;
	task_struct *t = task_of_pid(pid);
	if (is_error_ptr(t))
		return ptr_error(t);
	sched_attr attr = {};
	attr.size = SCHED_ATTR_SIZE;
	attr.policy = u32(policy & ~SCHED_POLICY_RESET_ON_FORK);
	attr.priority = be32_to_cpu(prio_be);
	// Nice and a custom slice are carried over, since this interface can't express them; a runtime
	// of 0 would ask for the base slice.
	attr.nice = nice_of_prio(t->base_prio);
	if (t->se.slice_custom)
		attr.runtime = t->se.slice;
	if (policy >= 0 && (policy & SCHED_POLICY_RESET_ON_FORK))
		attr.flags |= SCHED_FLAG_RESET_ON_FORK;
	// Masking the flag bit out of -1 has spoilt the value, so the request to keep the policy is
	// restored here.
	if (policy == -1)
		attr.policy = u32(-1);
	long ret = sched_set_attr_common(t, &attr, true, true);
	task_put(t);
	return ret;
}

long rr_interval(int pid, timespec64 *ts)
{
	if (pid < 0)
		return -EINVAL;
	task_struct *t = task_of_pid(pid);
	if (is_error_ptr(t))
		return ptr_error(t);
	unsigned long flags = run_queue_lock_irqsave(&sched_run_queue);
	unsigned ticks =
	    t->class_ops->rr_interval ? t->class_ops->rr_interval(&sched_run_queue, t) : 0;
	run_queue_unlock_irqrestore(&sched_run_queue, flags);
	task_put(t);
	// Widened before multiplying so that the product is 64-bit; 1500000000 ns then splits into 1 s
	// and 500000000 ns.
	u64 ns = u64(ticks) * SCHED_TICK_NS;
	ts->tv_sec = s64(ns / 1000000000ull);
	ts->tv_nsec = long(ns % 1000000000ull);
	return 0;
}

} // namespace

extern "C" {

// Maps nice 19 to 1 and -20 to 40 to compare with the limit: a limit of 25 allows nice down to -5.
// The capability is asked for only when the limit falls short.
bool sched_can_nice(task_struct *t, int nice)
{
	return (unsigned long)(20 - nice) <= rlimit_cur(t, RLIMIT_NICE) || may_nice();
}

void set_user_nice(task_struct *t, int nice)
{
	// Out-of-range and unchanged values are ignored silently, as there is no result to report them
	// in.
	if (nice < -20 || nice > 19 || nice == nice_of_prio(t->base_prio))
		return;
	run_queue *rq = &sched_run_queue;
	unsigned long flags = run_queue_lock_irqsave(rq);
	rq_clock_update(rq);
	// Nice has no effect on these policies now. It is only remembered in base_prio, without a
	// requeue.
	if (t->policy == POLICY_DEADLINE || rt_policy(int(t->policy))) {
		t->base_prio = prio_of_nice(nice);
	} else {
		sched_requeue_context ctx;
		sched_requeue_begin(&ctx, t, QUEUE_DEL_SAVE | QUEUE_DEL_CLOCK_DONE);
		t->base_prio = prio_of_nice(nice);
		sched_set_load_weight(t, true);
		t->normal_priority = t->base_prio;
		// A task boosted above the fair range keeps its boosted priority; only its own
		// normal_priority moves.
		if (t->prio >= PRIO_FAIR_FIRST)
			t->prio = t->normal_priority;
		sched_requeue_end(&ctx);
	}
	rq->clock_flags &= ~CLOCK_UPDATED;
	run_queue_unlock_irqrestore(rq, flags);
}

int sched_attr_set(task_struct *t, const sched_attr *attr)
{
	return sched_set_attr_common(t, attr, true, true);
}

int sched_attr_set_nocheck(task_struct *t, const sched_attr *attr)
{
	return sched_set_attr_common(t, attr, false, true);
}

int sched_policy_set(task_struct *t, int policy, int priority)
{
	sched_attr attr = {};
	attr.policy = u32(policy & ~SCHED_POLICY_RESET_ON_FORK);
	attr.priority = u32(priority);
	attr.nice = nice_of_prio(t->base_prio);
	if (policy >= 0 && (policy & SCHED_POLICY_RESET_ON_FORK))
		attr.flags = SCHED_FLAG_RESET_ON_FORK;
	return sched_set_attr_common(t, &attr, true, true);
}

// The reset-on-fork bit is not split off here as in sched_policy_set, so a policy carrying it
// fails valid_policy.
int sched_policy_set_nocheck(task_struct *t, int policy, int priority)
{
	sched_attr attr = {};
	attr.policy = u32(policy);
	attr.priority = u32(priority);
	attr.nice = nice_of_prio(t->base_prio);
	return sched_set_attr_common(t, &attr, false, true);
}

void sched_set_fifo_default(task_struct *t)
{
	WARN_ON_ONCE(sched_policy_set_nocheck(t, POLICY_FIFO, 50));
}

void sched_set_fifo_low(task_struct *t)
{
	WARN_ON_ONCE(sched_policy_set_nocheck(t, POLICY_FIFO, 1));
}

// Gives prio 50, one step behind the 49 of sched_set_fifo_default.
void sched_set_fifo_mid(task_struct *t)
{
	WARN_ON_ONCE(sched_policy_set_nocheck(t, POLICY_FIFO, 49));
}

void sched_set_normal_nice(task_struct *t, int nice)
{
	sched_attr attr = {};
	attr.policy = POLICY_NORMAL;
	attr.nice = nice;
	WARN_ON_ONCE(sched_attr_set_nocheck(t, &attr));
}

int sched_task_prio(task_struct *t)
{
	return t->prio - PRIO_FAIR_FIRST;
}

long sched_nice_call(int increment)
{
	task_struct *t = current;
	// Clamping first keeps the sum from overflowing, and 40 still spans the whole range: nice 10
	// with increment 100 becomes 50, then 19.
	increment = clamp_int(increment, -40, 40);
	int nice = clamp_int(nice_of_prio(t->base_prio) + increment, -20, 19);
	if (increment < 0 && !sched_can_nice(t, nice))
		return -EPERM;
	int err = commoncap_task_setnice(t, nice);
	if (err)
		return err;
	set_user_nice(t, nice);
	return 0;
}

long sched_setparam_call(int pid, const void *param)
{
	return legacy_set(pid, -1, param);
}

long sched_setscheduler_call(int pid, int policy, const void *param)
{
	// -1 means "keep the policy" inside legacy_set, so it must not come in from here.
	if (policy < 0)
		return -EINVAL;
	return legacy_set(pid, policy, param);
}

long sched_getparam_call(int pid, void *param)
{
	if (!param || pid < 0)
		return -EINVAL;
	task_struct *t = task_of_pid(pid);
	if (is_error_ptr(t))
		return ptr_error(t);
	be32 prio = cpu_to_be32(rt_policy(int(t->policy)) ? t->rt_prio_level : 0);
	task_put(t);
	return _copy_to_user(param, &prio, sizeof(prio)) ? -EFAULT : 0;
}

long sched_getscheduler_call(int pid)
{
	if (pid < 0)
		return -EINVAL;
	task_struct *t = task_of_pid(pid);
	if (is_error_ptr(t))
		return ptr_error(t);
	long ret = long(t->policy) | (t->reset_policy_on_fork ? SCHED_POLICY_RESET_ON_FORK : 0);
	task_put(t);
	return ret;
}

long sched_yield_call(void)
{
	return sched_yield_current();
}

// Must agree with sched_set_attr_common, which accepts 1 to 99 for real-time policies and only 0
// for the others.
long sched_get_priority_max_call(int policy)
{
	if (rt_policy(policy))
		return 99;
	if (policy == 0 || policy == 3 || policy == 5 || policy == 6 || policy == 7)
		return 0;
	return -EINVAL;
}

long sched_get_priority_min_call(int policy)
{
	if (rt_policy(policy))
		return 1;
	if (policy == 0 || policy == 3 || policy == 5 || policy == 6 || policy == 7)
		return 0;
	return -EINVAL;
}

long sched_rr_get_interval_call(int pid, void *interval)
{
	timespec64 ts;
	long ret = rr_interval(pid, &ts);
	if (ret)
		return ret;
	return old_timespec32_put_user(&ts, interval);
}

long sched_rr_get_interval_time64_call(int pid, void *interval)
{
	timespec64 ts;
	long ret = rr_interval(pid, &ts);
	if (ret)
		return ret;
	return timespec64_put_user(&ts, interval);
}

long sched_setaffinity_call(int pid, unsigned len, const void *umask)
{
	// Starts at zero so that bytes a short mask doesn't supply count as clear. Bytes 00 00 00 01
	// give mask 1; anything past the fourth byte is ignored.
	be32 word = cpu_to_be32(0);
	unsigned n = len < 4 ? len : 4;
	/* The mask is a long array: its first bytes hold CPU 0's bit on this big-endian machine. */
	if (n && _copy_from_user(reinterpret_cast<u8 *>(&word), umask, n))
		return -EFAULT;
	u32 mask = be32_to_cpu(word);
	task_struct *t = task_of_pid(pid);
	if (is_error_ptr(t))
		return ptr_error(t);
	long ret = 0;
	u32 *user_copy = nullptr;
	if (t->flags & TASK_FLAG_FIXED_AFFINITY) {
		ret = -EINVAL;
		goto out;
	}
	{
		const cred *me = current->cred, *them = t->real_cred;
		// Unlike permission_check, this asks for the capability in the target's user namespace,
		// not the initial one.
		if (me && them && !uid_eq(me->euid, them->euid) && !uid_eq(me->euid, them->uid) &&
		    !ns_capable(them->user_ns, CAP_SYS_NICE)) {
			ret = -EPERM;
			goto out;
		}
	}
	ret = commoncap_task_setscheduler(t);
	if (ret)
		goto out;
	user_copy = static_cast<u32 *>(kmalloc(USER_MASK_BYTES, GFP_KERNEL));
	if (!user_copy) {
		ret = -ENOMEM;
		goto out;
	}
	mask &= 1u;
	*user_copy = mask;
	// With bandwidth limited, a deadline task may not give up CPU 0, where its share was admitted.
	if (t->policy == POLICY_DEADLINE && rt_runtime_us != -1 && !(mask & 1u)) {
		ret = -EBUSY;
		goto out;
	}
	{
		affinity_request req = {&mask, user_copy, AFFINITY_CHECK | AFFINITY_USER};
		ret = sched_affinity_change(t, &req);
		// What the request holds after the call is what gets freed below, so the pointer is taken
		// back from it. Earlier exits reach the kfree with null or with the unused copy.
		user_copy = req.user_mask;
	}
out:
	kfree(user_copy);
	task_put(t);
	return ret;
}

long sched_getaffinity_call(int pid, unsigned len, void *umask)
{
	// The length must be a nonzero multiple of 4, so n below comes out as 4: a 128-byte buffer
	// gets 4 bytes written and 4 returned.
	if (!len || (len & 3))
		return -EINVAL;
	task_struct *t = task_of_pid(pid);
	if (is_error_ptr(t))
		return ptr_error(t);
	be32 word = cpu_to_be32(t->allowed_cpus & 1u);
	task_put(t);
	unsigned n = len < 4 ? len : 4;
	if (_copy_to_user(umask, &word, n))
		return -EFAULT;
	return long(n);
}

long sched_setattr_call(int pid, void *uattr, unsigned flags)
{
	if (!uattr || pid < 0 || flags)
		return -EINVAL;
	sched_attr_abi raw = {};
	be32 size_be;
	if (_copy_from_user(&size_be, uattr, sizeof(size_be)))
		return -EFAULT;
	u32 size = be32_to_cpu(size_be);
	if (!size)
		size = SCHED_ATTR_SIZE_FIRST;
	be32 too_big = cpu_to_be32(SCHED_ATTR_SIZE);
	// The size known here is written into the caller's size field along with -E2BIG, so that the
	// caller can try again with it.
	if (size < SCHED_ATTR_SIZE_FIRST || size > SCHED_ATTR_SIZE_MAX) {
		if (_copy_to_user(uattr, &too_big, sizeof(too_big)))
			return -EFAULT;
		return -E2BIG;
	}
	// A longer record is accepted if the part unknown here is all zero, meaning it asks for
	// nothing extra. Size 130 leaves 74 bytes after 56, read as 64 and then 10.
	if (size > SCHED_ATTR_SIZE) {
		u8 tail[64];
		for (u32 off = SCHED_ATTR_SIZE; off < size; off += sizeof(tail)) {
			u32 n = size - off < sizeof(tail) ? size - off : u32(sizeof(tail));
			if (_copy_from_user(tail, static_cast<u8 *>(uattr) + off, n))
				return -EFAULT;
			for (u32 i = 0; i < n; i++) {
				if (tail[i]) {
					if (_copy_to_user(uattr, &too_big, sizeof(too_big)))
						return -EFAULT;
					return -E2BIG;
				}
			}
		}
	}
	u32 n = size < SCHED_ATTR_SIZE ? size : SCHED_ATTR_SIZE;
	if (_copy_from_user(&raw, uattr, n))
		return -EFAULT;
	sched_attr attr;
	attr_from_abi(&attr, &raw);
	// The size checked above stands, even if user memory changed before the second copy.
	attr.size = size;
	if ((attr.flags & (SCHED_FLAG_UTIL_MIN | SCHED_FLAG_UTIL_MAX)) && size < SCHED_ATTR_SIZE)
		return -EINVAL;
	attr.nice = clamp_int(attr.nice, -20, 19);
	// Negative policies are refused before the flag is turned into the internal -1.
	if (s32(attr.policy) < 0)
		return -EINVAL;
	if (attr.flags & SCHED_FLAG_KEEP_POLICY)
		attr.policy = u32(-1);
	task_struct *t = task_of_pid(pid);
	if (is_error_ptr(t))
		return ptr_error(t);
	// Replaces the parameters the present policy uses with the task's own values, so that the
	// common checks see those.
	if (attr.flags & SCHED_FLAG_KEEP_PARAMS)
		sched_get_attr_fill(t, &attr, false);
	long ret = sched_set_attr_common(t, &attr, true, true);
	task_put(t);
	return ret;
}

long sched_getattr_call(int pid, void *uattr, unsigned size, unsigned flags)
{
	if (!uattr || pid < 0 || size < SCHED_ATTR_SIZE_FIRST || size > SCHED_ATTR_SIZE_MAX)
		return -EINVAL;
	task_struct *t = task_of_pid(pid);
	if (is_error_ptr(t))
		return ptr_error(t);
	// The only flag value is 1, which asks for a deadline task's current values, so the policy
	// must be known before flags can be judged.
	if (flags && !(flags == 1 && t->policy == POLICY_DEADLINE)) {
		task_put(t);
		return -EINVAL;
	}
	sched_attr attr = {};
	attr.policy = t->policy;
	if (t->reset_policy_on_fork)
		attr.flags |= SCHED_FLAG_RESET_ON_FORK;
	sched_get_attr_fill(t, &attr, flags == 1);
	task_put(t);
	attr.flags &= 0x7f;
	// Tells the caller how many bytes are filled in, and limits the copy below so that a shorter
	// buffer isn't overrun. A longer buffer has its tail cleared first.
	attr.size = size < SCHED_ATTR_SIZE ? size : SCHED_ATTR_SIZE;
	if (size > SCHED_ATTR_SIZE &&
	    __arch_clear_user(static_cast<u8 *>(uattr) + SCHED_ATTR_SIZE, size - SCHED_ATTR_SIZE))
		return -EFAULT;
	sched_attr_abi raw;
	attr_to_abi(&raw, &attr);
	return _copy_to_user(uattr, &raw, attr.size) ? -EFAULT : 0;
}

long membarrier_syscall(int cmd, unsigned flags, int cpu)
{
	return membarrier_call(cmd, flags, cpu);
}

} // extern "C"
