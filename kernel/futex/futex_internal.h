/*
 * What the futex files share: the hash buckets and their waiters, the
 * priority-inheritance state, and the helpers of keys, queues, user words
 * and timeouts.
 */
#pragma once

#include <asm/current.h>
#include <asm/insn_access.h>
#include <asm/page.h>
#include <asm/user_limit.h>
#include <norva/atomic.h>
#include <norva/errno.h>
#include <norva/futex.h>
#include <norva/hrtimer.h>
#include <norva/plist.h>
#include <norva/refcount.h>
#include <norva/rhash.h>
#include <norva/rtmutex.h>
#include <norva/sched.h>
#include <norva/spinlock.h>
#include <norva/task_create.h>
#include <norva/user_copy.h>

struct wake_queue;
struct futex_waiter;
struct futex_pi_owner_state;

#define FUTEX_BUCKET_COUNT 16u
#define FUTEX_BUCKET_MASK  15u
/* Every non-real-time task queues at this priority. */
#define FUTEX_PRIO_CAP 100

/* One entry of the hash table. */
struct futex_bucket {
	atomic_t waiters;
	[[no_unique_address]] spinlock lock;
	plist_root chain;
};
static_assert(sizeof(futex_bucket) == 12);

/* The bucket whose lock a waiter's lock pointer names. */
static inline futex_bucket *futex_bucket_of_lock(spinlock *lock)
{
	return reinterpret_cast<futex_bucket *>(reinterpret_cast<char *>(lock) -
						__builtin_offsetof(futex_bucket, lock));
}

/* A sleeping or queued thread, on its kernel stack or in a vector entry. */
struct futex_waiter {
	plist_item list;
	task_struct *task;
	spinlock *lock_ptr; /* null once woken and unlinked */
	void (*wake)(wake_queue *wakes, futex_waiter *w);
	unsigned long wake_data;
	futex_word_key key;
	futex_pi_owner_state *pi_state;
	rt_mutex_wait_node *rt_waiter;
	futex_word_key *requeue_key;
	u32 bitset;
	u32 requeue_state;
};

/* The state of a contended PI futex, shared by its waiters. */
struct futex_pi_owner_state {
	list_head owner_link;
	rt_mutex proxy;
	task_struct *owner;
	refcount_t refs;
	futex_word_key key;
};

/* Requeue states of a waiter. */
#define FUTEX_REQUEUE_NONE        0u
#define FUTEX_REQUEUE_IGNORE      1u
#define FUTEX_REQUEUE_IN_PROGRESS 2u
#define FUTEX_REQUEUE_WAIT        3u
#define FUTEX_REQUEUE_DONE        4u
#define FUTEX_REQUEUE_LOCKED      5u

/* The wake-with-operation word, decoded. */
struct futex_wake_op_code {
	u32 op;
	bool shift;
	u32 cmp;
	s32 oparg;
	s32 cmparg;
};

extern "C" {
extern futex_bucket *futex_tables[1];

/* Keys and buckets. */
/* Any key: shared and node words, and the checks of every word. */
[[nodiscard]] int futex_key_derive_full(u32 *uaddr, u32 flags, futex_word_key *key, int access);
/* The shared-key step over a folio: 0, -EFAULT, or 1 (look the page up again). */
[[nodiscard]] int futex_key_from_folio(futex_word_key *key, struct folio *f, struct page *p,
				       mm_struct *mm, unsigned long page_addr, bool read_only);
bool futex_keys_equal_left_optional(const futex_word_key *a, const futex_word_key *b);
u64 futex_sequence_of(u64 *field);

/* Queues. */
[[nodiscard]] int futex_waiter_dequeue(futex_waiter *w);
void futex_waiter_lock_bucket(futex_waiter *w);
futex_waiter *futex_first_waiter(futex_bucket *b, const futex_word_key *key);
void futex_wake_collect(wake_queue *wakes, futex_waiter *w);
/* The warning of an unlink of a waiter on no queue (cold). */
void futex_waiter_unlink_unqueued(void);
/* Marks a waiter woken: false (with a warning) for a PI or requeue-to-PI waiter. */
bool futex_waiter_mark_woken(futex_waiter *w);
void futex_waiter_requeue(futex_waiter *w, futex_bucket *from, futex_bucket *to,
			  const futex_word_key *key);

/* User words. */
[[nodiscard]] int futex_word_read(u32 *value_out, u32 *uaddr);
[[nodiscard]] int futex_word_cmpxchg_nofault(u32 *current_out, u32 *uaddr, u32 expected,
					     u32 new_value);
[[nodiscard]] int futex_word_fault_in(u32 *uaddr);
[[nodiscard]] int futex_word_store(u32 *uaddr, u32 value);

/* Timeouts. */
hrtimer_sleep_waiter *futex_sleeper_prepare(ktime_t *time, hrtimer_sleep_waiter *sl, u32 flags,
					    u64 slack);
void futex_sleeper_cancel(hrtimer_sleep_waiter *sl);
ktime_t futex_time_to_host(ktime_t t);

/* Plain operations. */
[[nodiscard]] long futex_wait_on(u32 *uaddr, u32 flags, u32 val, ktime_t *abs_time, u32 bitset);
[[nodiscard]] long futex_wait_core(u32 *uaddr, u32 flags, u32 val, hrtimer_sleep_waiter *sl,
				   u32 bitset);
[[nodiscard]] int futex_wait_prepare(u32 *uaddr, u32 val, u32 flags, futex_waiter *w,
				     const futex_word_key *not_key, task_struct *t);
void futex_sleep_once(futex_waiter *w, hrtimer_sleep_waiter *sl);
[[nodiscard]] long futex_wake_matching(u32 *uaddr, u32 flags, u32 *uaddr2, int count, u32 bitset);
[[nodiscard]] long futex_wake_op(u32 *uaddr1, u32 flags, u32 *uaddr2, int count1, int count2,
				 u32 encoded);
futex_wake_op_code futex_wake_op_decode(u32 encoded);
/* Whether a decoded operation and comparison exist: 0 or -ENOSYS. */
[[nodiscard]] int futex_wake_op_check(const futex_wake_op_code *code);
/* The comparison of a wake with operation on the old value. */
bool futex_wake_op_compare(const futex_wake_op_code *code, s32 old);
/* The operation's argument after the shift rule (the message once per rate-limit period). */
s32 futex_wake_op_argument(const futex_wake_op_code *code);
u32 futex_wake_op_apply(u32 op, u32 old, s32 arg);
[[nodiscard]] int futex_atomic_op_inuser(const futex_wake_op_code *code, u32 *uaddr);
bool futex_op_pending_clear(u32 *uaddr, u32 flags);
[[nodiscard]] long futex_flags_from_v2(u32 flags);

/* Priority inheritance. */
[[nodiscard]] int futex_pi_spare_refill(void);
void futex_pi_state_hold(futex_pi_owner_state *s);
void futex_pi_state_drop(futex_pi_owner_state *s);
void futex_pi_state_set_owner(futex_pi_owner_state *s, task_struct *owner);
[[nodiscard]] int futex_pi_try_acquire(u32 *uaddr, futex_bucket *b, futex_word_key *key,
				       futex_pi_owner_state **state_out, task_struct *t,
				       task_struct **exiting_out, bool set_waiters);
[[nodiscard]] long futex_pi_lock(u32 *uaddr, u32 flags, ktime_t *abs_time, bool try_only);
[[nodiscard]] long futex_pi_unlock(u32 *uaddr, u32 flags, u32 *uaddr2);
[[nodiscard]] int futex_pi_owner_repair(u32 *uaddr, futex_waiter *w, bool locked);
void futex_wait_owner_exit(int result, task_struct *exiting);
u32 futex_task_tid(task_struct *t);
/* The owner's PI states released at its end. */
void futex_pi_states_release(task_struct *t);

/* Requeue. */
[[nodiscard]] long futex_requeue_waiters(u32 *uaddr1, u32 flags1, u32 *uaddr2, u32 flags2,
					 int wake_count, int requeue_count, u32 *cmpval,
					 bool to_pi);
[[nodiscard]] long futex_wait_for_pi_requeue(u32 *uaddr, u32 flags, u32 val, ktime_t *abs_time,
					     u32 bitset, u32 *uaddr2);
/* The requeue state machine: the requeuer's prepare and completion, the waiter's check. */
bool futex_requeue_prepare(futex_waiter *w);
void futex_requeue_complete(futex_waiter *w, int result);
u32 futex_requeue_waiter_sync(futex_waiter *w);
/* One step of the machine on a bare state word, for the three actors. */
u32 futex_requeue_state_after(u32 state, int actor, int result, bool *ok);
#define FUTEX_REQUEUE_ACTOR_PREPARE  0
#define FUTEX_REQUEUE_ACTOR_COMPLETE 1
#define FUTEX_REQUEUE_ACTOR_WAITER   2

/* Robust lists. */
[[nodiscard]] int futex_owner_death(u32 *uaddr, task_struct *t, bool pi, bool pending);
/* The walk of a registered list; the number of entries handled. */
u32 futex_robust_list_walk(task_struct *t, unsigned long head);
}

/*
 * The small steps of every wait and wake, inline: on this processor each
 * call out of line pays a whole frame, more than most of these do.
 */
static inline u32 futex_key_hash(const futex_word_key *key)
{
	return rht_hash_three_words(key->word, key->word[3]);
}

static inline futex_bucket *futex_bucket_of(const futex_word_key *key)
{
	/* One node: node -1 and node 0 both take table 0. */
	return &futex_tables[0][futex_key_hash(key) & FUTEX_BUCKET_MASK];
}

static inline bool futex_keys_equal(const futex_word_key *a, const futex_word_key *b)
{
	return a && b && a->word[0] == b->word[0] && a->word[1] == b->word[1] &&
	       a->word[2] == b->word[2] && a->word[3] == b->word[3];
}

/* Field by field: every wait sets one up, and a whole-record clear is a memset call. */
static_assert(sizeof(futex_waiter) == 76, "futex_waiter_init sets every field");
static inline void futex_waiter_init(futex_waiter *w)
{
	plist_node_init(&w->list, 0);
	w->task = nullptr;
	w->lock_ptr = nullptr;
	w->wake = futex_wake_collect;
	w->wake_data = 0;
	for (u32 &word : w->key.word)
		word = 0;
	w->pi_state = nullptr;
	w->rt_waiter = nullptr;
	w->requeue_key = nullptr;
	w->bitset = 0xffffffffu;
	w->requeue_state = FUTEX_REQUEUE_NONE;
}

static inline void futex_bucket_lock_for(futex_waiter *w, futex_bucket *b) NO_THREAD_SAFETY_ANALYSIS
{
	w->lock_ptr = &b->lock;
	spin_lock(&b->lock);
}

static inline void futex_bucket_unlock(futex_bucket *b) NO_THREAD_SAFETY_ANALYSIS
{
	spin_unlock(&b->lock);
}

/* Two buckets, the lower address first (one lock when they are the same). */
static inline void futex_buckets_lock(futex_bucket *a, futex_bucket *b) NO_THREAD_SAFETY_ANALYSIS
{
	if (a > b) {
		futex_bucket *t = a;
		a = b;
		b = t;
	}
	spin_lock(&a->lock);
	if (a != b)
		spin_lock(&b->lock);
}

static inline void futex_buckets_unlock(futex_bucket *a, futex_bucket *b) NO_THREAD_SAFETY_ANALYSIS
{
	spin_unlock(&a->lock);
	if (a != b)
		spin_unlock(&b->lock);
}

/* The deferred wakes, then the preemption the wakers held back. */
static inline void futex_wakes_run(wake_queue *wakes)
{
	if (wakes->first != WAKE_QUEUE_TAIL)
		wake_queue_wake_all(wakes);
	preempt_enable();
}

/*
 * A word's key. A private word without a node, the common one, is named
 * inline by its address space and page; the others take the full path.
 */
[[nodiscard]] static inline int futex_key_derive(u32 *uaddr, u32 flags, futex_word_key *key,
						 int access)
{
	unsigned long address = reinterpret_cast<unsigned long>(uaddr);
	if ((flags & (FUTEXF_NODE | FUTEXF_SHARED | FUTEXF_SIZE)) != FUTEXF_SIZE_32 ||
	    (address & 3) || address >= arch_user_limit())
		return futex_key_derive_full(uaddr, flags, key, access);
	key->word[0] = u32(reinterpret_cast<uintptr_t>(get_current()->mm));
	key->word[1] = 0;
	key->word[2] = u32(address & PAGE_MASK);
	key->word[3] = u32(address & (PAGE_SIZE - 1));
	key->word[4] = u32(-1);
	return 0;
}

/* Queues a waiter on its locked bucket at its task's priority, capped. */
static inline void futex_waiter_enqueue(futex_waiter *w, futex_bucket *b, task_struct *t)
{
	int prio = t->normal_priority < FUTEX_PRIO_CAP ? t->normal_priority : FUTEX_PRIO_CAP;
	plist_node_init(&w->list, prio);
	plist_insert(&w->list, &b->chain);
	w->task = t;
	atomic_inc(&b->waiters);
}

/* Takes a queued waiter off its locked bucket. */
static inline void futex_waiter_unlink(futex_waiter *w)
{
	if (unlikely(plist_node_empty(&w->list))) {
		futex_waiter_unlink_unqueued();
		return;
	}
	futex_bucket *b = futex_bucket_of_lock(w->lock_ptr);
	plist_remove(&w->list, &b->chain);
	plist_node_init(&w->list, w->list.prio);
	atomic_dec(&b->waiters);
}

/* The word, with page faults off: one load under the exception table. */
[[nodiscard]] static inline int futex_word_read_nofault(u32 *value_out, u32 *uaddr)
{
	if (!user_range_ok(uaddr, sizeof(u32)))
		return -EFAULT;
	task_struct *me = get_current();
	me->pagefault_disabled++;
	int err = insn_load_user(uaddr, value_out);
	me->pagefault_disabled--;
	return err;
}

/*
 * futex_wake_collect, inline in the wakes of the plain operations: the
 * waiter leaves its bucket and its task joins the wake queue, which holds
 * a reference on it. A PI or requeue-to-PI waiter is refused as
 * futex_waiter_mark_woken refuses it.
 */
[[gnu::always_inline]] static inline void futex_wake_collect_inline(wake_queue *wakes,
								    futex_waiter *w)
{
	if (w->pi_state || w->rt_waiter) {
		(void)futex_waiter_mark_woken(w);
		return;
	}
	/* The reference keeps the task for the queue once the waiter may be gone. */
	task_struct *t = w->task;
	refcount_inc(&t->usage); /* task_get, in place on the wake path */
	futex_waiter_unlink(w);
	__atomic_store_n(&w->lock_ptr, static_cast<spinlock *>(nullptr), __ATOMIC_RELEASE);
	wake_queue_add_safe(wakes, t);
}
