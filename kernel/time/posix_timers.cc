/*
 * POSIX interval timers: per-process timers on a clock of the clock table
 * that signal their expiry. A timer is found by (process, id) in a global
 * hash table; the generic calls reach the clock's part through its
 * operations. A timer's queued signal is preallocated in the timer and may
 * outlive its delete while the signal code still holds it.
 */
#include <norva/time_namespace.h>
#include <norva/bug.h>
#include <norva/byteorder.h>
#include <norva/errno.h>
#include <norva/gfp.h>
#include <norva/posix-timers.h>
#include <norva/rhash.h>
#include <norva/sched.h>
#include <norva/slab.h>
#include <norva/time_calls.h>
#include <norva/ucount.h>
#include <norva/user_copy.h>

#include <asm/ptrace.h>

#include "time_internal.h"

namespace
{

// Takes a timer from creation through setting, expiry, signal delivery and re-arming to its
// release. System calls find the timer under the process's lock and then work through t->ops,
// whose shared and high-resolution versions are here too. Bit 0 of t->owner hides a timer that is
// not yet published or is being deleted, and t->seq makes signals queued before a set or delete
// stale. A periodic timer is not restarted at expiry but when its signal is delivered; the periods
// missed meanwhile become the overrun. Teardown runs in a fixed order: delete_locked, hash_remove,
// then posix_timer_sigqueue_put.
constexpr unsigned TIMER_HASH_SIZE = 512;
constexpr int SIGNAL_MAX = 64;
constexpr int DEFAULT_TIMER_SIGNAL = 14; /* SIGALRM */
constexpr u32 SIGEVENT_BYTES = 64;
constexpr s32 OVERRUN_MAX = 0x7fffffff;

/* The overrun as reported to the process. */
s32 overrun_report(s64 overrun)
{
	// The counters are 64 bits wide, so a long-unserved timer is capped at 0x7fffffff instead of
	// wrapping to a negative int.
	return s32(overrun > OVERRUN_MAX ? OVERRUN_MAX : overrun);
}

spinlock timer_hash_lock;
hash_list_head timer_hash[TIMER_HASH_SIZE] GUARDED_BY(timer_hash_lock);
kmem_cache *timer_cache;

void *user_arg(const saved_regs *regs, int n)
{
	return reinterpret_cast<void *>(uintptr_t(regs->gpr[n]));
}

hash_list_head *bucket_of(const posix_timer_process *proc, int id) REQUIRES(timer_hash_lock)
{
	// The key picks a bucket and nothing more; hash_find compares the full owner and id, so
	// colliding keys cost time, not correctness. The mask needs TIMER_HASH_SIZE to stay a power of
	// two.
	u32 key = u32(uintptr_t(proc));
	return &timer_hash[rht_hash_words(&key, 1, u32(id)) & (TIMER_HASH_SIZE - 1)];
}

/* A timer of the process with that id; unpublished ones count when any is true. */
posix_timer *hash_find(const posix_timer_process *proc, int id, bool any) REQUIRES(timer_hash_lock)
{
	posix_timer *t;
	hash_list_for_each_entry(t, bucket_of(proc, id), hash)
	{
		// Without any, the raw owner is compared, so a set bit 0 makes it differ from the process
		// pointer and the timer stays invisible. With any, the bit is masked off, so an id still
		// being created or deleted counts as taken.
		uintptr_t owner = any ? t->owner & ~uintptr_t(1) : t->owner;
		if (owner == uintptr_t(proc) && t->id == id)
			return t;
	}
	return nullptr;
}

/* Takes an id for the timer and hashes it; want >= 0 asks for that id. */
int hash_insert(posix_timer_process *proc, posix_timer *t, int want)
{
	spin_guard g(&timer_hash_lock);
	// Bit 0 goes in before the node is hashed, so a lookup from another thread cannot see the
	// half-built timer.
	t->owner = uintptr_t(proc) | 1;
	if (want >= 0) {
		if (hash_find(proc, want, true))
			return -EBUSY;
		t->id = want;
		hash_list_add_head(&t->hash, bucket_of(proc, want));
		// Automatic ids go on after the requested one: asking for 40 makes the next automatic id
		// 41.
		atomic_set(&proc->next_id, want + 1);
		return 0;
	}
	for (u32 tries = 0; tries < 0x80000000u; ++tries) {
		// The mask drops the sign bit, so ids stay non-negative when the counter wraps. The loop
		// tries each of the 2^31 ids at most once before it gives up with -EAGAIN.
		int id = atomic_fetch_add(1, &proc->next_id) & 0x7fffffff;
		if (hash_find(proc, id, true))
			continue;
		t->id = id;
		hash_list_add_head(&t->hash, bucket_of(proc, id));
		return 0;
	}
	return -EAGAIN;
}

void hash_remove(posix_timer *t)
{
	spin_guard g(&timer_hash_lock);
	// A failed create gets here with a timer that hash_insert refused and never linked, so the
	// node is checked first.
	if (!hash_list_unhashed(&t->hash))
		hash_list_del_init(&t->hash);
}

void timer_free_rcu(rcu_callback *head)
{
	kmem_cache_free(timer_cache, record_of(head, posix_timer, rcu));
}

/* The caller's published timer of that id, with the process's lock held; null: none. */
posix_timer *find_timer(posix_timer_process *proc, int id) REQUIRES(proc->lock)
{
	// Negative ids are never handed out, so they are refused without taking the hash lock. The
	// timer returned stays published only while proc->lock is held, as delete_locked sets the
	// owner bit under that lock.
	if (id < 0)
		return nullptr;
	spin_guard g(&timer_hash_lock);
	return hash_find(proc, id, false);
}

posix_timer_process *current_process()
{
	return posix_timer_process_of(get_current());
}

/* The signal-event record's words: value, signal, notify, thread id. */
struct sigevent_words {
	u32 value;
	int signo;
	int notify;
	int tid;
};

int read_sigevent(const void *u, sigevent_words *ev)
{
	be32 w[SIGEVENT_BYTES / 4];
	// The whole 64-byte record has to be readable, although just its first four words are used.
	if (_copy_from_user(w, u, sizeof(w)))
		return -EFAULT;
	ev->value = be32_to_cpu(w[0]);
	ev->signo = int(be32_to_cpu(w[1]));
	ev->notify = int(be32_to_cpu(w[2]));
	ev->tid = int(be32_to_cpu(w[3]));
	return 0;
}

bool signo_valid(int signo)
{
	return signo >= 1 && signo <= SIGNAL_MAX;
}

/* Fills the notification from the record (or the default): 0 or -EINVAL. */
int set_notify(posix_timer *t, posix_timer_process *proc, const sigevent_words *ev)
{
	if (!ev) {
		t->notify = TIMER_NOTIFY_SIGNAL;
		t->sig.q.info.signo = DEFAULT_TIMER_SIGNAL;
		// Without a record the signal's value is the timer's id, so hash_insert must have chosen
		// the id before this runs.
		t->sig.q.info.timer.value = s32(t->id);
		t->target = get_current()->tgid;
	} else {
		switch (ev->notify) {
		case TIMER_NOTIFY_SIGNAL:
		case TIMER_NOTIFY_THREAD:
			if (!signo_valid(ev->signo))
				return -EINVAL;
			t->target = get_current()->tgid;
			break;
		case TIMER_NOTIFY_THREAD_ID:
			// The signal goes to one thread, which posix_timer_thread_of has to find from the id
			// given; otherwise the create fails.
			if (!signo_valid(ev->signo) || !posix_timer_thread_of(ev->tid))
				return -EINVAL;
			t->target = ev->tid;
			break;
		// The signal number is not checked here, as such a timer sends nothing; 0 is accepted.
		case TIMER_NOTIFY_NONE:
			t->target = get_current()->tgid;
			break;
		default:
			return -EINVAL;
		}
		t->notify = ev->notify;
		t->sig.q.info.signo = ev->signo;
		t->sig.q.info.timer.value = s32(ev->value);
	}
	// 0 aims the signal at the one thread in t->target, 1 at the whole process.
	t->target_type = (t->notify & TIMER_NOTIFY_THREAD_ID) ? 0 : 1;
	t->sig.q.info.code = TIMER_SIGNAL_CODE;
	t->sig.q.info.timer.tid = t->id;
	return 0;
}

long do_timer_create(s32 clock_id, const void *uevent, void *uid)
{
	sigevent_words ev;
	if (uevent && read_sigevent(uevent, &ev))
		return -EFAULT;
	const clock_ops *ops = clock_ops_of(clock_id);
	if (!ops)
		return -EINVAL;
	if (!ops->timer_create)
		return -EOPNOTSUPP;
	posix_timer_process *proc = current_process();
	int want = -1;
	// In restore mode the word at uid is input as well as output: it holds the id the caller wants
	// back.
	if (load_once(proc->restore_ids)) {
		be32 w;
		if (_copy_from_user(&w, uid, sizeof(w)))
			return -EFAULT;
		want = s32(be32_to_cpu(w));
		if (want < 0)
			return -EINVAL;
	}
	auto *t = static_cast<posix_timer *>(kmem_cache_zalloc(timer_cache, GFP_KERNEL));
	if (!t)
		return -EAGAIN;
	if (!posix_timer_sigqueue_init(&t->sig)) {
		kmem_cache_free(timer_cache, t);
		return -EAGAIN;
	}
	// This is the timer's own reference, dropped by delete or by the error path below. From here
	// on, release goes through posix_timer_sigqueue_put, which also returns the pending-signal
	// charge.
	atomic_set(&t->sig.refs, 1);
	hash_list_node_init(&t->hash);
	INIT_LIST_HEAD(&t->list);
	int err = hash_insert(proc, t, want);
	if (!err) {
		t->clock_id = clock_id;
		t->ops = ops;
		t->overrun = -1;
		err = set_notify(t, proc, uevent ? &ev : nullptr);
	}
	if (!err) {
		be32 w = cpu_to_be32(u32(t->id));
		// The id is copied out before the clock's own create, so a bad address fails while the
		// timer is still unpublished and easy to undo.
		err = _copy_to_user(uid, &w, sizeof(w)) ? -EFAULT : ops->timer_create(t);
	}
	if (err) {
		hash_remove(t);
		posix_timer_sigqueue_put(&t->sig);
		return err;
	}
	spin_guard_irqsave g(&proc->lock);
	// Clearing bit 0 publishes the timer. It comes last, under the lock, so that other threads
	// find only a complete timer that is also on the process's list.
	store_once(t->owner, uintptr_t(proc));
	list_add_tail(&t->list, &proc->timers);
	return 0;
}

/* Unpublishes and stops a timer; the process's lock is held and is dropped while waiting. */
void delete_locked(posix_timer_process *proc, posix_timer *t) REQUIRES(proc->lock)
{
	// The new sequence, the owner bit and the drop come before the cancel: a signal already queued
	// is stale, a late expiry returns early, and no other call can find the timer while the lock
	// is dropped below.
	++t->seq;
	t->owner |= 1;
	list_del_init(&t->list);
	posix_timer_sigqueue_drop(t);
	while (t->ops->timer_delete(t) == TIMER_SET_RETRY) {
		// Plain unlock and lock leave the interrupt state to the caller's irqsave guard.
		spin_unlock(&proc->lock);
		t->ops->timer_wait_running(t);
		spin_lock(&proc->lock);
	}
}

long do_timer_settime(int id, int flags, const void *unew, void *uold, const timer_spec_layout &l)
{
	timer_spec nv, old = {};
	// The setting is read and checked before the lock is taken, since a user copy may fault.
	int err = timer_spec_read(l, unew, &nv);
	if (err)
		return err;
	posix_timer_process *proc = current_process();
	timer_spec *want_old = uold ? &old : nullptr;
	for (;;) {
		posix_timer *t;
		{
			spin_guard_irqsave g(&proc->lock);
			// Looked up anew on each pass: the lock was dropped for the wait, and another thread
			// may have deleted the timer.
			t = find_timer(proc, id);
			if (!t)
				return -EINVAL;
			// A signal queued under the former setting no longer matches and is discarded at
			// delivery.
			++t->seq;
			err = t->ops->timer_set(t, flags, &nv, want_old);
		}
		if (err != TIMER_SET_RETRY)
			break;
		// The first pass has already stored the old setting, before its cancel failed; a second
		// read would overwrite it with a later state.
		want_old = nullptr;
		t->ops->timer_wait_running(t);
	}
	// By now the new setting is in force, so a fault here returns -EFAULT without undoing it.
	if (!err && uold)
		err = timer_spec_write(l, uold, &old);
	return err;
}

long do_timer_gettime(int id, void *ucur, const timer_spec_layout &l)
{
	posix_timer_process *proc = current_process();
	timer_spec cur = {};
	{
		spin_guard_irqsave g(&proc->lock);
		posix_timer *t = find_timer(proc, id);
		if (!t)
			return -EINVAL;
		t->ops->timer_get(t, &cur);
	}
	return timer_spec_write(l, ucur, &cur);
}

int posix_timer_expired(hrtimer *h)
{
	// The callback never restarts the timer. A periodic one is re-armed by posix_timer_deliver, so
	// a slow receiver does not cause an interrupt per period.
	posix_timer_signal_expiry(record_of(h, posix_timer, clock.hr));
	return HRTIMER_NORESTART;
}

/* The high-resolution clock a timer runs on: a relative wall-clock timer runs monotonic. */
s32 hr_clock_of(const posix_timer *t, bool absolute)
{
	// A relative delay must not stretch or shrink when someone sets the wall clock; an absolute
	// one has to follow it.
	return (t->clock_id == CLOCK_REALTIME && !absolute) ? CLOCK_MONOTONIC : t->clock_id;
}

} // namespace

int posix_hr_timer_create(posix_timer *t)
{
	// Gives the cancel and read paths an initialised hrtimer even if the timer is never set. The
	// clock and mode are chosen again at each arming.
	hrtimer_setup(&t->clock.hr, posix_timer_expired, t->clock_id, HRTIMER_MODE_ABS);
	return 0;
}

int posix_common_timer_set(posix_timer *t, int flags, const timer_spec *nv, timer_spec *old)
{
	// Read before the cancel, because the lines below overwrite the state it is computed from.
	if (old)
		t->ops->timer_get(t, old);
	// A negative result means the expiry callback is running. Nothing has been changed yet, so the
	// caller can wait and start again.
	if (t->ops->timer_try_to_cancel(t) < 0)
		return TIMER_SET_RETRY;
	t->status = POSIX_TIMER_DISARMED;
	t->interval = nv->interval;
	t->last_overrun = 0;
	// Starts at -1 because the forward at delivery also counts the expiry being signalled: one
	// expiry alone gives 0, one plus three missed gives 3.
	t->overrun = -1;
	if (!nv->value)
		return 0;
	bool absolute = flags & TIMER_SET_ABSOLUTE;
	/* An absolute expiry is a time of the caller's time namespace. */
	ktime_t expires = absolute ? time_ns_current_to_host(t->clock_id, nv->value) : nv->value;
	// False means the expiry has already passed and nothing was started, so the signal is sent
	// from here.
	if (t->ops->timer_arm(t, expires, absolute, t->notify == TIMER_NOTIFY_NONE))
		t->status = POSIX_TIMER_ARMED;
	else
		posix_timer_signal_expiry(t);
	return 0;
}

int posix_common_timer_delete(posix_timer *t)
{
	if (t->ops->timer_try_to_cancel(t) < 0)
		return TIMER_SET_RETRY;
	t->status = POSIX_TIMER_DISARMED;
	return 0;
}

void posix_common_timer_get(posix_timer *t, timer_spec *cur)
{
	bool no_signal = t->notify == TIMER_NOTIFY_NONE;
	ktime_t interval = t->interval;
	*cur = {};
	if (interval)
		cur->interval = interval;
	else if (t->status != POSIX_TIMER_ARMED)
		return;
	ktime_t now = t->ops->get_ktime(t->clock_id);
	// Such a periodic timer is not running, so its expiry may lie in the past. It is moved past
	// now by whole periods, and those periods join the overrun.
	if (interval && (no_signal || t->status != POSIX_TIMER_ARMED))
		t->overrun += t->ops->timer_forward(t, now);
	ktime_t left = t->ops->timer_remaining(t, now);
	if (left > 0)
		cur->value = left;
	else if (!no_signal)
		cur->value = 1;
}

bool posix_hr_timer_rearm(posix_timer *t)
{
	hrtimer *h = &t->clock.hr;
	// Moves the expiry past now and adds the periods stepped over. With a 1 ms interval, an expiry
	// at 1 ms and now at 4 ms, it steps 4 periods to 5 ms and the overrun goes from -1 to 3.
	t->overrun += s64(hrtimer_forward_overrun(h, hrtimer_clock_now(h), t->interval));
	return hrtimer_start_range_ns_or_expired(h, hrtimer_get_expires(h), 0, HRTIMER_MODE_ABS);
}

s64 posix_hr_timer_forward(posix_timer *t, ktime_t now)
{
	return s64(hrtimer_forward_overrun(&t->clock.hr, now, t->interval));
}

ktime_t posix_hr_timer_remaining(posix_timer *t, ktime_t now)
{
	// Zero or negative once the expiry has passed; posix_common_timer_get turns that into 1 or 0.
	return hrtimer_get_expires(&t->clock.hr) - now;
}

int posix_hr_timer_try_to_cancel(posix_timer *t)
{
	return hrtimer_try_to_cancel(&t->clock.hr);
}

bool posix_hr_timer_arm(posix_timer *t, ktime_t expires, bool absolute, bool no_signal)
{
	// A relative wall-clock timer expires on the monotonic clock, so later reads must take now
	// from that clock too. The test is on clock_id, which stays CLOCK_REALTIME, so a later
	// absolute setting switches back.
	if (t->clock_id == CLOCK_REALTIME)
		t->ops = clock_ops_of(absolute ? CLOCK_REALTIME : CLOCK_MONOTONIC);
	s32 clock = hr_clock_of(t, absolute);
	hrtimer *h = &t->clock.hr;
	hrtimer_setup(h, posix_timer_expired, clock,
		      absolute ? HRTIMER_MODE_ABS : HRTIMER_MODE_REL);
	// The delay becomes an absolute time, 3 ms set at 10 ms being 13 ms, which is why the start
	// below uses the absolute mode. The safe add saturates instead of overflowing.
	if (!absolute)
		expires = ktime_add_safe(expires, hrtimer_clockid_now(clock));
	hrtimer_set_expires_range_ns(h, expires, 0);
	// The expiry is stored but the timer is not started; reads compute the remaining time from it.
	if (no_signal)
		return true;
	return hrtimer_start_range_ns_or_expired(h, expires, 0, HRTIMER_MODE_ABS);
}

/*
 * High-resolution callbacks run from the hard interrupt with interrupts
 * off, so on the one processor a caller that holds the process's lock
 * with interrupts off never finds one running: nothing to wait for.
 */
void posix_hr_timer_wait_running(posix_timer *t)
{
	(void)t;
}

extern "C" {

void posix_timers_boot_init(void)
{
	cache_create_args args{};
	// SLABF_PANIC stops the boot if the cache cannot be made, so the pointer needs no check. This
	// has to run before the first timer is created.
	args.align = 8;
	timer_cache =
	    __kmem_cache_create_args("posix_timers_cache", sizeof(posix_timer), &args, SLABF_PANIC);
}

void posix_timer_signal_expiry(posix_timer *t)
{
	if (load_once(t->owner) & 1)
		return;
	// The status is set before the signal goes out: delivery re-arms a periodic timer only if it
	// finds the requeue state.
	t->status = t->interval ? POSIX_TIMER_REQUEUE_PENDING : POSIX_TIMER_DISARMED;
	posix_timer_sigqueue_send(t);
}

bool posix_timer_deliver(timer_sigqueue *q)
{
	posix_timer *t = record_of(q, posix_timer, sig);
	// The timer was set or deleted after this signal was queued, so the signal no longer counts.
	if (q->seq != t->seq)
		return false;
	WARN_ON_ONCE(t->owner & 1);
	if (t->interval) {
		WARN_ON_ONCE(t->status != POSIX_TIMER_REQUEUE_PENDING);
		if (t->status == POSIX_TIMER_REQUEUE_PENDING) {
			bool rearmed = t->ops->timer_rearm(t);
			// The re-arm above has just added the missed periods. They are moved to last_overrun
			// for the signal and timer_getoverrun, and the count starts over.
			t->last_overrun = t->overrun;
			t->overrun = -1;
			++t->seq;
			q->q.info.timer.overrun = overrun_report(t->last_overrun);
			if (rearmed)
				t->status = POSIX_TIMER_ARMED;
			else
				posix_timer_signal_expiry(t);
			return true;
		}
	}
	q->q.info.timer.overrun = overrun_report(t->last_overrun);
	return true;
}

void posix_timer_sigqueue_put(timer_sigqueue *q)
{
	// Only the last holder goes on, so a timer deleted while its signal is still held lives until
	// the signal code lets go. The free then waits for RCU readers.
	if (atomic_dec_return(&q->refs))
		return;
	if (q->q.ucounts_ref)
		(void)ucounts_rlimit_sub(q->q.ucounts_ref, UCOUNT_RLIMIT_SIGPENDING, 1);
	posix_timer *t = record_of(q, posix_timer, sig);
	call_rcu(&t->rcu, timer_free_rcu);
}

void posix_timers_release_all(posix_timer_process *proc)
{
	store_once(proc->restore_ids, 0);
	list_head gone;
	INIT_LIST_HEAD(&gone);
	{
		spin_guard_irqsave g(&proc->lock);
		// The timers move to a private list because delete_locked may drop the lock. Each delete
		// unlinks its timer from that list, so the loop ends.
		list_splice_init(&proc->timers, &gone);
	}
	while (!list_empty(&gone)) {
		posix_timer *t = list_first_entry(&gone, posix_timer, list);
		{
			spin_guard_irqsave g(&proc->lock);
			delete_locked(proc, t);
		}
		hash_remove(t);
		posix_timer_sigqueue_put(&t->sig);
	}
	WARN_ON_ONCE(!list_empty(&proc->ignored));
}

int posix_timers_restore_ids(int how)
{
	posix_timer_process *proc = current_process();
	switch (how) {
	case 0:
	case 1:
		// 1 turns the mode on and 0 turns it off; 2 only asks for the current state.
		store_once(proc->restore_ids, how);
		return 0;
	case 2:
		return load_once(proc->restore_ids);
	default:
		return -EINVAL;
	}
}

long sys_timer_create(saved_regs *regs)
{
	return do_timer_create(s32(regs->gpr[3]), user_arg(regs, 4), user_arg(regs, 5));
}

long sys_timer_settime32(saved_regs *regs)
{
	return do_timer_settime(int(regs->gpr[3]), int(regs->gpr[4]), user_arg(regs, 5),
				user_arg(regs, 6), timer_spec_layout32);
}

long sys_timer_settime(saved_regs *regs)
{
	return do_timer_settime(int(regs->gpr[3]), int(regs->gpr[4]), user_arg(regs, 5),
				user_arg(regs, 6), timer_spec_layout64);
}

long sys_timer_gettime32(saved_regs *regs)
{
	return do_timer_gettime(int(regs->gpr[3]), user_arg(regs, 4), timer_spec_layout32);
}

long sys_timer_gettime(saved_regs *regs)
{
	return do_timer_gettime(int(regs->gpr[3]), user_arg(regs, 4), timer_spec_layout64);
}

long sys_timer_getoverrun(saved_regs *regs)
{
	posix_timer_process *proc = current_process();
	spin_guard_irqsave g(&proc->lock);
	posix_timer *t = find_timer(proc, int(regs->gpr[3]));
	if (!t)
		return -EINVAL;
	// The count fixed at the last delivery, not the one still growing for a waiting signal.
	return overrun_report(t->last_overrun);
}

long sys_timer_delete(saved_regs *regs)
{
	posix_timer_process *proc = current_process();
	posix_timer *t;
	{
		spin_guard_irqsave g(&proc->lock);
		t = find_timer(proc, int(regs->gpr[3]));
		if (!t)
			return -EINVAL;
		// The owner bit set here makes a second delete of the id fail with -EINVAL, so the timer's
		// own reference is dropped once.
		delete_locked(proc, t);
	}
	hash_remove(t);
	posix_timer_sigqueue_put(&t->sig);
	return 0;
}

} // extern "C"

extern "C" {

// The last member is the distance from the interval to the value: 16 bytes for 64-bit times, 8 for
// 32-bit ones.
const timer_spec_layout timer_spec_layout64 = {timespec64_get_user, timespec64_put_user, 16};
const timer_spec_layout timer_spec_layout32 = {old_timespec32_get_user, old_timespec32_put_user, 8};

static bool timespec_valid(const timespec64 &ts)
{
	// The unsigned comparison also refuses negative nanoseconds: -1 becomes 2^64 - 1, far above
	// the limit.
	return ts.tv_sec >= 0 && u64(ts.tv_nsec) < u64(NSEC_PER_SEC);
}

int timer_spec_read(const timer_spec_layout &l, const void *u, timer_spec *s)
{
	timespec64 iv, val;
	const char *p = static_cast<const char *>(u);
	if (l.get(&iv, p) || l.get(&val, p + l.stride))
		return -EFAULT;
	// The interval is checked even for a one-shot or disarming call, and *s stays untouched on any
	// error.
	if (!timespec_valid(iv) || !timespec_valid(val))
		return -EINVAL;
	s->interval = timespec64_to_ktime(iv);
	s->value = timespec64_to_ktime(val);
	return 0;
}

int timer_spec_write(const timer_spec_layout &l, void *u, const timer_spec *s)
{
	timespec64 iv = ktime_to_timespec64(s->interval), val = ktime_to_timespec64(s->value);
	char *p = static_cast<char *>(u);
	// The interval is written first, so a fault on the value can leave the interval already
	// stored.
	return (l.put(&iv, p) || l.put(&val, p + l.stride)) ? -EFAULT : 0;
}

} // extern "C"
