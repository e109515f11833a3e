/*
 * The plain futex operations: wait (with the restart record of a timed
 * wait), the strict and classic wakes, wake with an atomic operation on a
 * second word, and the vector wait on up to 128 words.
 */
#include "futex_internal.h"

#include <asm/current.h>
#include <norva/bug.h>
#include <norva/errno.h>
#include <norva/printk.h>
#include <norva/ratelimit.h>
#include <norva/sched.h>
#include <norva/signal.h>
#include <norva/slab.h>
#include <norva/byteorder.h>
#include <norva/time_calls.h>
#include <norva/timekeeping.h>
#include <norva/user_copy.h>

namespace
{

DEFINE_RATELIMIT_STATE(shift_message_limit, DEFAULT_RATELIMIT_INTERVAL, DEFAULT_RATELIMIT_BURST);

inline s32 sign_extend12(u32 v)
{
	return s32(v << 20) >> 20;
}

/*
 * Wakes up to count waiters of key on a locked bucket; a PI or
 * requeue-to-PI waiter ends the walk with -EINVAL. A bitset of 0 matches
 * every waiter (wake with operation tests no bits).
 */
[[gnu::always_inline]] inline long wake_on_bucket(futex_bucket *b, const futex_word_key *key,
						  int count, u32 bitset, wake_queue *wakes)
{
	long woken = 0;
	plist_item *pos = plist_first(&b->chain);
	while (&pos->node_list != &b->chain.node_list) {
		plist_item *next = plist_next(pos);
		auto *w = record_of(pos, futex_waiter, list);
		pos = next;
		if (!futex_keys_equal(&w->key, key))
			continue;
		if (w->pi_state || w->rt_waiter)
			return -EINVAL;
		if (bitset && !(w->bitset & bitset))
			continue;
		if (w->wake == futex_wake_collect)
			futex_wake_collect_inline(wakes, w);
		else
			w->wake(wakes, w);
		if (++woken >= count)
			break;
	}
	return woken;
}

/* A vector wait's kernel copy of one element. */
struct vector_entry {
	u64 value;
	u64 address;
	u32 flags;
	futex_waiter waiter;
};

/* The user element: 24 bytes, big-endian. */
struct vector_item {
	be64 value;
	be64 address;
	be32 flags;
	be32 reserved;
};
static_assert(sizeof(vector_item) == 24);

#define VECTOR_MAX 128u

int vector_parse(vector_entry *entries, const void *user, u32 count)
{
	const auto *items = static_cast<const vector_item *>(user);
	for (u32 i = 0; i < count; i++) {
		vector_item item;
		if (_copy_from_user(&item, &items[i], sizeof(item)))
			return -EFAULT;
		long flags = futex_flags_from_v2(be32_to_cpu(item.flags));
		if (flags < 0)
			return int(flags);
		u64 value = be64_to_cpu(item.value);
		if (be32_to_cpu(item.reserved) || (value >> 32))
			return -EINVAL;
		entries[i].value = value;
		entries[i].address = be64_to_cpu(item.address) & 0xffffffffu;
		entries[i].flags = u32(flags);
		futex_waiter_init(&entries[i].waiter);
	}
	return 0;
}

inline u32 *entry_word(const vector_entry *e)
{
	return reinterpret_cast<u32 *>(uintptr_t(e->address));
}

/* Dequeues the first n entries: the highest index of one already woken, or -1. */
int vector_dequeue(vector_entry *entries, u32 n)
{
	int woken = -1;
	for (u32 i = 0; i < n; i++)
		if (!futex_waiter_dequeue(&entries[i].waiter))
			woken = int(i);
	return woken;
}

/* 0 with every entry queued, 1 + the index of an entry woken meanwhile, or an error. */
int vector_prepare(vector_entry *entries, u32 count, bool first_pass)
{
	task_struct *me = get_current();
	for (;;) {
		for (u32 i = 0; i < count; i++) {
			if (!first_pass && !(entries[i].flags & FUTEXF_SHARED))
				continue;
			int err = futex_key_derive(entry_word(&entries[i]), entries[i].flags,
						   &entries[i].waiter.key, 0);
			if (err)
				return err;
		}
		first_pass = false;
		store_once(me->run_state, u32(TASK_INTERRUPTIBLE | TASK_FREEZABLE));
		bool refault = false;
		for (u32 i = 0; i < count; i++) {
			vector_entry *e = &entries[i];
			futex_bucket *b = futex_bucket_of(&e->waiter.key);
			futex_bucket_lock_for(&e->waiter, b);
			u32 value;
			int err = futex_word_read_nofault(&value, entry_word(e));
			if (!err && value == u32(e->value)) {
				futex_waiter_enqueue(&e->waiter, b, me);
				futex_bucket_unlock(b);
				continue;
			}
			futex_bucket_unlock(b);
			store_once(me->run_state, u32(TASK_RUNNING));
			int woken = vector_dequeue(entries, i);
			if (woken >= 0)
				return woken + 1;
			if (!err)
				return -EWOULDBLOCK;
			if (futex_word_read(&value, entry_word(e)))
				return -EFAULT;
			refault = true;
			break;
		}
		if (!refault)
			return 0;
	}
}

long vector_wait(vector_entry *entries, u32 count, hrtimer_sleep_waiter *sl)
{
	task_struct *me = get_current();
	if (sl)
		hrtimer_sleeper_start_at_expiry(sl, HRTIMER_MODE_ABS);
	bool first = true;
	for (;;) {
		int ret = vector_prepare(entries, count, first);
		first = false;
		if (ret < 0)
			return ret;
		if (ret > 0)
			return ret - 1;
		bool any = false;
		for (u32 i = 0; i < count; i++)
			if (!load_once(entries[i].waiter.lock_ptr))
				any = true;
		if (!any && (!sl || load_once(sl->task)))
			schedule();
		store_once(me->run_state, u32(TASK_RUNNING));
		int woken = vector_dequeue(entries, count);
		if (woken >= 0)
			return woken;
		if (sl && !load_once(sl->task))
			return -ETIMEDOUT;
		if (signal_pending_check(me))
			return -ERESTARTSYS;
	}
}

/* A timespec as a futex timeout: -EFAULT or -EINVAL. */
int timeout_read(const void *uts, int layout, ktime_t *out)
{
	timespec64 ts;
	int err = layout == FUTEX_TIME_64 ? timespec64_get_user(&ts, uts)
					  : old_timespec32_get_user(&ts, uts);
	if (err)
		return -EFAULT;
	if (ts.tv_sec < 0 || u32(ts.tv_nsec) > 999999999u)
		return -EINVAL;
	*out = timespec64_to_ktime(ts);
	return 0;
}

/* The timeout of calls 449 and 455: the clock sets the flags; the sleeper has no slack. */
int vector_timeout_setup(const void *uts, int clock, u32 *flags, ktime_t *out)
{
	if (clock == CLOCK_REALTIME)
		*flags |= FUTEXF_CLOCKRT;
	else if (clock != CLOCK_MONOTONIC)
		return -EINVAL;
	int err = timeout_read(uts, FUTEX_TIME_64, out);
	if (err)
		return err;
	if (clock == CLOCK_MONOTONIC)
		*out = futex_time_to_host(*out);
	return 0;
}

/*
 * The command table: futex_dispatch, and inline in the classic call so
 * that a plain wait or wake pays one frame for both.
 */
[[gnu::always_inline]] inline long dispatch_inline(u32 *uaddr, int op, u32 val, ktime_t *timeout,
						   u32 *uaddr2, u32 val2, u32 val3)
{
	u32 cmd = u32(op) & ~0x780u;
	u32 flags = (op & 0x80) ? FUTEXF_SIZE_32 : (FUTEXF_SIZE_32 | FUTEXF_SHARED);
	if (op & 0x100) {
		if (cmd != 9 && cmd != 11 && cmd != 13)
			return -ENOSYS;
		flags |= FUTEXF_CLOCKRT;
	}
	if (op & 0x200) {
		if (cmd != 1 && cmd != 10 && cmd != 7)
			return -ENOSYS;
		/* Without the pending pointer's width nothing can be cleared: refused first. */
		if (!(op & 0x400))
			return -EINVAL;
		flags |= FUTEXF_ROBUST_UNLOCK;
	}
	if (op & 0x400)
		flags |= FUTEXF_PENDING32;
	switch (cmd) {
	case 0:
		/* Without a timeout there is no restart record to keep. */
		if (!timeout)
			return futex_wait_core(uaddr, flags, val, nullptr, 0xffffffffu);
		return futex_wait_on(uaddr, flags, val, timeout, 0xffffffffu);
	case 1:
		return futex_wake_matching(uaddr, flags, uaddr2, int(val), 0xffffffffu);
	case 3:
		return futex_requeue_waiters(uaddr, flags, uaddr2, flags, int(val), int(val2),
					     nullptr, false);
	case 4:
		return futex_requeue_waiters(uaddr, flags, uaddr2, flags, int(val), int(val2),
					     &val3, false);
	case 5:
		return futex_wake_op(uaddr, flags, uaddr2, int(val), int(val2), val3);
	case 6:
		return futex_pi_lock(uaddr, flags | FUTEXF_CLOCKRT, timeout, false);
	case 7:
		return futex_pi_unlock(uaddr, flags, uaddr2);
	case 8:
		return futex_pi_lock(uaddr, flags, nullptr, true);
	case 9:
		return futex_wait_on(uaddr, flags, val, timeout, val3);
	case 10:
		return futex_wake_matching(uaddr, flags, uaddr2, int(val), val3);
	case 11:
		return futex_wait_for_pi_requeue(uaddr, flags, val, timeout, 0xffffffffu, uaddr2);
	case 12:
		return futex_requeue_waiters(uaddr, flags, uaddr2, flags, int(val), int(val2),
					     &val3, true);
	case 13:
		return futex_pi_lock(uaddr, flags, timeout, false);
	default:
		return -ENOSYS;
	}
}

/* The commands that read a timeout: 0, 6, 9, 11, 13. */
constexpr u32 TIMED_COMMANDS = 0x2a41u;

/* A timed command's call: the timeout read and made absolute on its clock. */
[[gnu::noinline]] long classic_timed_call(u32 *uaddr, int op, u32 val, unsigned long timeout,
					  u32 *uaddr2, u32 val3, int layout)
{
	u32 cmd = u32(op) & ~0x780u;
	ktime_t t;
	int err = timeout_read(reinterpret_cast<const void *>(timeout), layout, &t);
	if (err)
		return err;
	if (cmd == 0)
		t = ktime_add_safe(ktime_get(), t);
	else if (cmd != 6 && !(op & 0x100))
		t = futex_time_to_host(t);
	return futex_dispatch(uaddr, op, val, &t, uaddr2, 0, val3);
}

[[gnu::always_inline]] inline long classic_call(u32 *uaddr, int op, u32 val, unsigned long timeout,
						u32 *uaddr2, u32 val3, int layout)
{
	u32 cmd = u32(op) & ~0x780u;
	if (timeout && cmd < 32 && (TIMED_COMMANDS & (1u << cmd)))
		return classic_timed_call(uaddr, op, val, timeout, uaddr2, val3, layout);
	return dispatch_inline(uaddr, op, val, nullptr, uaddr2, u32(timeout), val3);
}

/*
 * The end of a wait's set-up with the bucket locked and the word read:
 * the waiter queued (its task sleeping from now), or the reason not.
 */
[[gnu::always_inline]] inline int wait_prepare_locked(u32 value, u32 val, futex_waiter *w,
						      futex_bucket *b,
						      const futex_word_key *not_key,
						      task_struct *t) NO_THREAD_SAFETY_ANALYSIS
{
	if (value != val) {
		futex_bucket_unlock(b);
		return -EWOULDBLOCK;
	}
	if (not_key && futex_keys_equal(not_key, &w->key)) {
		futex_bucket_unlock(b);
		return -EINVAL;
	}
	if (t == get_current())
		store_once(t->run_state, u32(TASK_INTERRUPTIBLE | TASK_FREEZABLE));
	futex_waiter_enqueue(w, b, t);
	futex_bucket_unlock(b);
	return 0;
}

/*
 * A wait's set-up after the word faulted with faults off: it is faulted
 * in and read again, under a key derived again for a shared word (its
 * page may have moved), the same key for a private one.
 */
[[gnu::noinline]] int wait_prepare_after_fault(u32 *uaddr, u32 val, u32 flags, futex_waiter *w,
					       const futex_word_key *not_key, task_struct *t)
{
	for (;;) {
		u32 value;
		if (futex_word_read(&value, uaddr))
			return -EFAULT;
		if (flags & FUTEXF_SHARED) {
			int err = futex_key_derive(uaddr, flags, &w->key, 0);
			if (err)
				return err;
		}
		futex_bucket *b = futex_bucket_of(&w->key);
		futex_bucket_lock_for(w, b);
		if (!futex_word_read_nofault(&value, uaddr))
			return wait_prepare_locked(value, val, w, b, not_key, t);
		futex_bucket_unlock(b);
	}
}

/* futex_wait_prepare, inline in the plain wait. */
[[gnu::always_inline]] inline int wait_prepare_inline(u32 *uaddr, u32 val, u32 flags,
						      futex_waiter *w,
						      const futex_word_key *not_key, task_struct *t)
{
	/* The common case, a word that is there, in a small frame; a fault goes the long way. */
	int err = futex_key_derive(uaddr, flags, &w->key, 0);
	if (err)
		return err;
	futex_bucket *b = futex_bucket_of(&w->key);
	futex_bucket_lock_for(w, b);
	u32 value;
	if (unlikely(futex_word_read_nofault(&value, uaddr))) {
		futex_bucket_unlock(b);
		return wait_prepare_after_fault(uaddr, val, flags, w, not_key, t);
	}
	return wait_prepare_locked(value, val, w, b, not_key, t);
}

/*
 * A wait whose sleep ended without a wake-up (a spurious one, a timeout or
 * a signal): the timeout and the signal end it, else it waits again.
 */
[[gnu::noinline]] long wait_again(u32 *uaddr, u32 flags, u32 val, hrtimer_sleep_waiter *sl,
				  futex_waiter *w)
{
	for (;;) {
		if (sl && !load_once(sl->task))
			return -ETIMEDOUT;
		if (signal_pending_check(get_current()))
			return -ERESTARTSYS;
		int err = futex_wait_prepare(uaddr, val, flags, w, nullptr, get_current());
		if (err)
			return err;
		futex_sleep_once(w, sl);
		if (!futex_waiter_dequeue(w))
			return 0;
	}
}

} // namespace

extern "C" {

int futex_wait_prepare(u32 *uaddr, u32 val, u32 flags, futex_waiter *w,
		       const futex_word_key *not_key, task_struct *t)
{
	return wait_prepare_inline(uaddr, val, flags, w, not_key, t);
}

void futex_sleep_once(futex_waiter *w, hrtimer_sleep_waiter *sl)
{
	if (sl)
		hrtimer_sleeper_start_at_expiry(sl, HRTIMER_MODE_ABS);
	if (!plist_node_empty(&w->list) && (!sl || load_once(sl->task)))
		schedule();
	store_once(get_current()->run_state, u32(TASK_RUNNING));
}

long futex_wait_core(u32 *uaddr, u32 flags, u32 val, hrtimer_sleep_waiter *sl, u32 bitset)
{
	if (!bitset)
		return -EINVAL;
	futex_waiter w;
	futex_waiter_init(&w);
	w.bitset = bitset;
	/* The first round straight, without a loop to keep values in registers for. */
	int err = wait_prepare_inline(uaddr, val, flags, &w, nullptr, get_current());
	if (err)
		return err;
	futex_sleep_once(&w, sl);
	/* Woken: the waker unlinked it and cleared its lock pointer. */
	if (!__atomic_load_n(&w.lock_ptr, __ATOMIC_ACQUIRE) || !futex_waiter_dequeue(&w))
		return 0;
	return wait_again(uaddr, flags, val, sl, &w);
}

/* Out of line: inline, its restart record would cost futex_dispatch's other commands. */
[[gnu::noinline]] long futex_wait_on(u32 *uaddr, u32 flags, u32 val, ktime_t *abs_time, u32 bitset)
{
	task_struct *me = get_current();
	hrtimer_sleep_waiter timer;
	hrtimer_sleep_waiter *sl =
	    futex_sleeper_prepare(abs_time, &timer, flags, me->timer_slack_ns);
	long ret = futex_wait_core(uaddr, flags, val, sl, bitset);
	if (!sl)
		return ret;
	futex_sleeper_cancel(sl);
	if (ret != -ERESTARTSYS)
		return ret;
	restart_record *r = &me->restart;
	r->futex.uaddr = uaddr;
	r->futex.val = val;
	r->futex.expires = *abs_time;
	r->futex.bitset = bitset;
	r->futex.flags = flags | FUTEXF_HAS_TIMEOUT;
	r->fn = futex_wait_resume;
	return -ERESTART_RESTARTBLOCK;
}

long futex_wait_resume(restart_record *r)
{
	r->fn = restart_none;
	futex_wait_restart saved = r->futex;
	ktime_t t = saved.expires;
	ktime_t *tp = (saved.flags & FUTEXF_HAS_TIMEOUT) ? &t : nullptr;
	return futex_wait_on(saved.uaddr, saved.flags & ~FUTEXF_HAS_TIMEOUT, saved.val, tp,
			     saved.bitset);
}

bool futex_op_pending_clear(u32 *uaddr, u32 flags)
{
	if ((flags & FUTEXF_PENDING32) && user_range_ok(uaddr, sizeof(u32)) &&
	    !futex_word_store(uaddr, 0))
		return true;
	task_struct *me = get_current();
	if (me->futex.robust_head &&
	    reinterpret_cast<unsigned long>(uaddr) == me->futex.robust_head + ROBUST_PENDING_WORD)
		me->futex.robust_head = 0;
	return false;
}

long futex_wake_matching(u32 *uaddr, u32 flags, u32 *uaddr2, int count, u32 bitset)
{
	if (!bitset)
		return -EINVAL;
	futex_word_key key;
	int err = futex_key_derive(uaddr, flags, &key, 0);
	if (err)
		return err;
	if (flags & FUTEXF_ROBUST_UNLOCK) {
		if (futex_word_store(uaddr, 0))
			return -EFAULT;
		if (!futex_op_pending_clear(uaddr2, flags))
			return -EFAULT;
	}
	if ((flags & FUTEXF_STRICT) && !count)
		return 0;
	futex_bucket *b = futex_bucket_of(&key);
	DEFINE_WAKE_QUEUE(wakes);
	futex_buckets_lock(b, b);
	long ret = wake_on_bucket(b, &key, count, bitset, &wakes);
	preempt_disable();
	futex_buckets_unlock(b, b);
	futex_wakes_run(&wakes);
	return ret;
}

futex_wake_op_code futex_wake_op_decode(u32 encoded)
{
	return futex_wake_op_code{.op = (encoded >> 28) & 7,
				  .shift = (encoded >> 31) != 0,
				  .cmp = (encoded >> 24) & 15,
				  .oparg = sign_extend12((encoded >> 12) & 0xfff),
				  .cmparg = sign_extend12(encoded & 0xfff)};
}

int futex_wake_op_check(const futex_wake_op_code *code)
{
	return code->op > 4 || code->cmp > 5 ? -ENOSYS : 0;
}

s32 futex_wake_op_argument(const futex_wake_op_code *code)
{
	s32 arg = code->oparg;
	if (!code->shift)
		return arg;
	if (arg < 0 || arg > 31) {
		if (__ratelimit(&shift_message_limit))
			pr_info("futex_wake_op: %s tries to shift op by %d; fix this program\n",
				get_current()->comm, arg);
		arg &= 31;
	}
	return s32(1u << arg);
}

u32 futex_wake_op_apply(u32 op, u32 old, s32 arg)
{
	switch (op) {
	case 0:
		return u32(arg);
	case 1:
		return old + u32(arg);
	case 2:
		return old | u32(arg);
	case 3:
		return old & ~u32(arg);
	default:
		return old ^ u32(arg);
	}
}

bool futex_wake_op_compare(const futex_wake_op_code *code, s32 old)
{
	switch (code->cmp) {
	case 0:
		return old == code->cmparg;
	case 1:
		return old != code->cmparg;
	case 2:
		return old < code->cmparg;
	case 3:
		return old <= code->cmparg;
	case 4:
		return old > code->cmparg;
	default:
		return old >= code->cmparg;
	}
}

long futex_wake_op(u32 *uaddr1, u32 flags, u32 *uaddr2, int count1, int count2, u32 encoded)
{
	/* Operation and comparison are checked first: a refused word is left as it was. */
	futex_wake_op_code code = futex_wake_op_decode(encoded);
	int err = futex_wake_op_check(&code);
	if (err)
		return err;
	futex_word_key key1, key2;
	for (;;) {
		err = futex_key_derive(uaddr1, flags, &key1, 0);
		if (err)
			return err;
		err = futex_key_derive(uaddr2, flags, &key2, 1);
		if (err)
			return err;
		for (;;) {
			futex_bucket *b1 = futex_bucket_of(&key1);
			futex_bucket *b2 = futex_bucket_of(&key2);
			futex_buckets_lock(b1, b2);
			int cmp = futex_atomic_op_inuser(&code, uaddr2);
			if (cmp < 0) {
				futex_buckets_unlock(b1, b2);
				if (cmp == -EFAULT) {
					err = futex_word_fault_in(uaddr2);
					if (err)
						return err;
				} else if (cmp != -EWOULDBLOCK) {
					return cmp;
				}
				if (flags & FUTEXF_SHARED)
					break;
				continue;
			}
			DEFINE_WAKE_QUEUE(wakes);
			long ret = wake_on_bucket(b1, &key1, count1, 0, &wakes);
			if (ret >= 0 && cmp) {
				long more = wake_on_bucket(b2, &key2, count2, 0, &wakes);
				ret = more < 0 ? more : ret + more;
			}
			preempt_disable();
			futex_buckets_unlock(b1, b2);
			futex_wakes_run(&wakes);
			return ret;
		}
	}
}

long futex_flags_from_v2(u32 flags)
{
	if (flags & ~0x8fu)
		return -EINVAL;
	if ((flags & FUTEXF_SIZE) != FUTEXF_SIZE_32)
		return -EINVAL;
	u32 out = flags & FUTEXF_SIZE;
	if (!(flags & 0x80))
		out |= FUTEXF_SHARED;
	if (flags & 0x4)
		out |= FUTEXF_NODE;
	if (flags & 0x8)
		out |= FUTEXF_MPOL;
	return long(out);
}

long futex_dispatch(u32 *uaddr, int op, u32 val, ktime_t *timeout, u32 *uaddr2, u32 val2, u32 val3)
{
	return dispatch_inline(uaddr, op, val, timeout, uaddr2, val2, val3);
}

long futex_classic_call(u32 *uaddr, int op, u32 val, unsigned long timeout, u32 *uaddr2, u32 val3)
{
	return classic_call(uaddr, op, val, timeout, uaddr2, val3, FUTEX_TIME_32);
}

long futex_classic_time64_call(u32 *uaddr, int op, u32 val, unsigned long timeout, u32 *uaddr2,
			       u32 val3)
{
	return classic_call(uaddr, op, val, timeout, uaddr2, val3, FUTEX_TIME_64);
}

long futex_vector_wait_call(void *waiters, u32 count, u32 flags, const void *timeout, int clock)
{
	if (flags || !count || count > VECTOR_MAX || !waiters)
		return -EINVAL;
	hrtimer_sleep_waiter timer;
	hrtimer_sleep_waiter *sl = nullptr;
	ktime_t t;
	if (timeout) {
		u32 clock_flags = 0;
		int err = vector_timeout_setup(timeout, clock, &clock_flags, &t);
		if (err)
			return err;
		sl = futex_sleeper_prepare(&t, &timer, clock_flags, 0);
	}
	auto *entries =
	    static_cast<vector_entry *>(kcalloc(count, sizeof(vector_entry), GFP_KERNEL));
	long ret = -ENOMEM;
	if (entries) {
		ret = vector_parse(entries, waiters, count);
		if (!ret)
			ret = vector_wait(entries, count, sl);
		kfree(entries);
	}
	futex_sleeper_cancel(sl);
	return ret;
}

long futex_wake_call(u32 *uaddr, unsigned long mask, int count, u32 flags)
{
	long f = futex_flags_from_v2(flags);
	if (f < 0)
		return f;
	return futex_wake_matching(uaddr, u32(f) | FUTEXF_STRICT, nullptr, count, u32(mask));
}

long futex_wait_call(u32 *uaddr, unsigned long val, unsigned long mask, u32 flags,
		     const void *timeout, int clock)
{
	long f = futex_flags_from_v2(flags);
	if (f < 0)
		return f;
	u32 fl = u32(f);
	hrtimer_sleep_waiter timer;
	hrtimer_sleep_waiter *sl = nullptr;
	ktime_t t;
	if (timeout) {
		int err = vector_timeout_setup(timeout, clock, &fl, &t);
		if (err)
			return err;
		sl = futex_sleeper_prepare(&t, &timer, fl, 0);
	}
	long ret = futex_wait_core(uaddr, fl, u32(val), sl, u32(mask));
	futex_sleeper_cancel(sl);
	return ret;
}

long futex_requeue_call(void *waiters, u32 flags, int wake_count, int requeue_count)
{
	if (flags || !waiters)
		return -EINVAL;
	vector_entry entries[2];
	int err = vector_parse(entries, waiters, 2);
	if (err)
		return err;
	if (entries[0].flags != entries[1].flags)
		return -EINVAL;
	u32 cmpval = u32(entries[0].value);
	return futex_requeue_waiters(entry_word(&entries[0]), entries[0].flags,
				     entry_word(&entries[1]), entries[1].flags, wake_count,
				     requeue_count, &cmpval, false);
}

int futex_private_hash_control(unsigned long sub, unsigned long, unsigned long)
{
	/* One global table and no per-process ones: only the query of its kind answers. */
	return sub == 2 ? 0 : -EINVAL;
}

} // extern "C"
