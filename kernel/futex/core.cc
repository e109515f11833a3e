/*
 * The futex core: the identity of a futex word (private, file-backed and
 * anonymous shared keys), the one table of 16 hash buckets with their
 * priority-ordered queues, the user-word accessors that never sleep on a
 * fault, and the timeout set-up of a wait.
 *
 * One processor: a bucket lock is the preemption count raised, so holding
 * it serialises every futex operation; interrupts stay enabled.
 */
#include "futex_internal.h"

#include <asm/current.h>
#include <asm/insn_access.h>
#include <asm/irqflags.h>
#include <asm/user_limit.h>
#include <norva/time_namespace.h>
#include <norva/bug.h>
#include <norva/errno.h>
#include <norva/fs.h>
#include <norva/gup.h>
#include <norva/init.h>
#include <norva/panic.h>
#include <norva/mm.h>
#include <norva/mm_area.h>
#include <norva/mm_fault.h>
#include <norva/page_cache.h>
#include <norva/printk.h>
#include <norva/rcupdate.h>
#include <norva/rhash.h>
#include <norva/rmap.h>
#include <norva/rwsem.h>
#include <norva/sched.h>
#include <norva/slab.h>
#include <norva/string.h>
#include <norva/task_create.h>
#include <norva/user_copy.h>

namespace
{

/* The last sequence number handed out; 0 is never one. */
constinit u64 futex_sequence_counter;

/* A 64-bit value read or changed whole: interrupts off on this one processor. */
inline u64 u64_load(const u64 *p)
{
	unsigned long irq = arch_local_irq_save();
	u64 v = *p;
	arch_local_irq_restore(irq);
	return v;
}

// The counter is raised before it is read, so the first number is 1. If it ever wraps to 0 the
// loop takes another, because 0 in a sequence field means that none has been assigned yet.
u64 sequence_next(void)
{
	for (;;) {
		unsigned long irq = arch_local_irq_save();
		u64 v = ++futex_sequence_counter;
		arch_local_irq_restore(irq);
		if (!WARN_ON_ONCE(v == 0))
			return v;
	}
}

// The high half goes first: 0x100000002 gives word 0 = 1 and word 1 = 2.
inline void key_set_identity(futex_word_key *key, u64 id)
{
	key->word[0] = u32(id >> 32);
	key->word[1] = u32(id);
}

} // namespace

extern "C" {

futex_bucket *futex_tables[1];

// Numbers the object on first use. The fresh number is drawn before the guarded section, so the
// field is tested again there: if someone else filled it meanwhile, their number stands and ours
// is dropped, which only leaves a gap in the sequence.
u64 futex_sequence_of(u64 *field)
{
	u64 v = u64_load(field);
	if (v)
		return v;
	u64 fresh = sequence_next();
	unsigned long irq = arch_local_irq_save();
	if (!*field)
		*field = fresh;
	v = *field;
	arch_local_irq_restore(irq);
	return v;
}

// The next shared key over anonymous memory draws a new number, so it cannot equal a key made
// before the reset.
void futex_mm_sequence_reset(mm_struct *mm)
{
	unsigned long irq = arch_local_irq_save();
	mm->futex_sequence = 0;
	arch_local_irq_restore(irq);
}

// The caller has already put the offset within the page in word 3; the kind of key is ORed into
// that word's low bits. A result of 1 sends key_derive_general back to look the page up again.
int futex_key_from_folio(futex_word_key *key, folio *f, page *p, mm_struct *mm,
			 unsigned long page_addr, bool read_only)
{
	void *mapping = load_once(f->head.mapping);
	if (!mapping) {
		/* A page on its way into or out of the swap cache, or just given a mapping. */
		folio_lock(f);
		bool again =
		    (folio_test_flag(f, PG_swapbacked) && folio_test_flag(f, PG_swapcache)) ||
		    f->head.mapping;
		folio_unlock(f);
		return again ? 1 : -EFAULT;
	}
	// The low bits of the mapping pointer tag anonymous memory. Such a word is named by the number
	// of its address space and its page address, not by the page behind it.
	if (reinterpret_cast<uintptr_t>(mapping) & FOLIO_MAPPING_ANON) {
		if (read_only)
			return -EFAULT;
		key->word[3] |= FUTEX_KEY_ANON;
		key_set_identity(key, futex_sequence_of(&mm->futex_sequence));
		key->word[2] = u32(page_addr);
		return 0;
	}
	rcu_read_lock();
	auto *m = static_cast<page_cache_mapping *>(load_once(f->head.mapping));
	// The mapping was first read without protection. If it has changed or lost its inode since,
	// the page may no longer belong to that file, so the lookup starts over.
	if (m != mapping || !m->host) {
		rcu_read_unlock();
		return 1;
	}
	key->word[3] |= FUTEX_KEY_FILE;
	key_set_identity(key, futex_sequence_of(&m->host->sequence));
	// The index counts pages of the file, not folios: the third page of a folio at index 8 gives
	// 10.
	key->word[2] = u32(f->head.file_index + unsigned(p - &f->head));
	rcu_read_unlock();
	return 0;
}

} // extern "C"

namespace
{

/* futex_key_derive past the checks of the address: the node word and the shared keys. */
[[gnu::noinline]] int key_derive_general(unsigned long address, u32 size, u32 flags,
					 futex_word_key *key, int access)
{
	s32 node = -1;
	if (flags & FUTEXF_NODE) {
		// The size was doubled for the node word, so a 32-bit futex has size 8 and its node word
		// lies 4 bytes after it.
		u32 *node_word = reinterpret_cast<u32 *>(address + size / 2);
		u32 value;
		if (futex_word_read(&value, node_word))
			return -EFAULT;
		if (value == u32(-1)) {
			if (futex_word_store(node_word, 0))
				return -EFAULT;
			value = 0;
		}
		if (value != 0)
			return -EINVAL;
		node = 0;
	}
	// Neither the hash nor futex_keys_equal looks at word 4, so a waiter with a node word and one
	// without still meet on the same address.
	key->word[4] = u32(node);
	address &= PAGE_MASK;
	mm_struct *mm = get_current()->mm;
	if (!(flags & FUTEXF_SHARED)) {
		key->word[0] = u32(reinterpret_cast<uintptr_t>(mm));
		key->word[2] = u32(address);
		return 0;
	}
	if (!mm)
		return -EFAULT; /* no user pages to name the word by */
	for (;;) {
		page *p = nullptr;
		bool read_only = false;
		long got = gup_fast_get_pages(address, 1, GUP_WRITE, &p);
		// Only a caller that passes access 0 may fall back to a read-only page;
		// futex_key_from_folio then accepts file pages alone.
		if (got == -EFAULT && access == 0) {
			got = gup_fast_get_pages(address, 1, 0, &p);
			read_only = true;
		}
		if (got < 0)
			return int(got);
		if (got == 0)
			return -EFAULT;
		folio *f = page_folio(p);
		// Kept aside because a retry clears the whole key.
		u32 offset = key->word[3] & ~3u;
		int ret = futex_key_from_folio(key, f, p, mm, address, read_only);
		// The key holds numbers and no pointer to the page, so the page reference can go before
		// the key is used.
		folio_put(f);
		if (ret != 1)
			return ret;
		*key = {};
		key->word[3] = offset;
		key->word[4] = u32(node);
	}
}

} // namespace

extern "C" {

int futex_key_derive_full(u32 *uaddr, u32 flags, futex_word_key *key, int access)
{
	unsigned long address = reinterpret_cast<unsigned long>(uaddr);
	u32 size = 1u << (flags & FUTEXF_SIZE);
	if (flags & FUTEXF_NODE)
		size *= 2;
	*key = {};
	key->word[3] = u32(address & (PAGE_SIZE - 1));
	// With a node word the pair is aligned as one unit, so both words lie in the same page.
	if (address & (size - 1)) /* size is a power of two */
		return -EINVAL;
	if (address >= arch_user_limit())
		return -EFAULT;
	if (flags & (FUTEXF_NODE | FUTEXF_SHARED))
		return key_derive_general(address, size, flags, key, access);
	/* A private word without a node: the address space and the page name it. */
	key->word[0] = u32(reinterpret_cast<uintptr_t>(get_current()->mm));
	key->word[2] = u32(address & PAGE_MASK);
	key->word[4] = u32(-1);
	return 0;
}

// A null left key matches any right key that is not null; a null right key matches nothing.
bool futex_keys_equal_left_optional(const futex_word_key *a, const futex_word_key *b)
{
	return !a ? b != nullptr : futex_keys_equal(a, b);
}

void futex_waiter_unlink_unqueued(void)
{
	WARN_ON_ONCE(1);
}

// Returns 1 if the waiter was still queued and is now off, 0 if a waker had already unlinked it.
// The acquire load pairs with the release store of null on the wake side.
int futex_waiter_dequeue(futex_waiter *w) NO_THREAD_SAFETY_ANALYSIS
{
	for (;;) {
		spinlock *lock = __atomic_load_n(&w->lock_ptr, __ATOMIC_ACQUIRE);
		if (!lock)
			return 0;
		spin_lock(lock);
		// While we waited for the lock, a requeue may have moved the waiter to another bucket or a
		// wake may have cleared the pointer, so the lock held may be the wrong one.
		if (load_once(w->lock_ptr) != lock) {
			spin_unlock(lock);
			continue;
		}
		BUG_ON(w->pi_state);
		futex_waiter_unlink(w);
		spin_unlock(lock);
		return 1;
	}
}

// Returns with the lock of the waiter's current bucket held, retrying if a requeue moved it. There
// is no null case here, so the waiter must not have been marked woken.
void futex_waiter_lock_bucket(futex_waiter *w) NO_THREAD_SAFETY_ANALYSIS
{
	for (;;) {
		spinlock *lock = load_once(w->lock_ptr);
		spin_lock(lock);
		if (lock == load_once(w->lock_ptr))
			return;
		spin_unlock(lock);
	}
}

// Different keys share a bucket, so each entry is compared. The chain is in priority order, which
// makes the first match the most urgent waiter. The bucket lock must be held.
futex_waiter *futex_first_waiter(futex_bucket *b, const futex_word_key *key)
{
	plist_item *pos;
	plist_for_each(pos, &b->chain)
	{
		auto *w = record_of(pos, futex_waiter, list);
		if (futex_keys_equal(&w->key, key))
			return w;
	}
	return nullptr;
}

bool futex_waiter_mark_woken(futex_waiter *w)
{
	if (w->pi_state || w->rt_waiter) {
		WARN(1, "refusing to wake PI futex\n");
		return false;
	}
	// The unlink finds the bucket through lock_ptr, so it must come before the store of null.
	// After that store futex_waiter_dequeue returns without taking the lock and the waiter's stack
	// frame may vanish: do not touch w again.
	futex_waiter_unlink(w);
	__atomic_store_n(&w->lock_ptr, static_cast<spinlock *>(nullptr), __ATOMIC_RELEASE);
	return true;
}

void futex_wake_collect(wake_queue *wakes, futex_waiter *w)
{
	futex_wake_collect_inline(wakes, w);
}

// Both bucket locks must be held. The priority survives the move, and the new lock_ptr is what
// makes a waiter spinning on the old lock notice and retry. Within one bucket only the key
// changes.
void futex_waiter_requeue(futex_waiter *w, futex_bucket *from, futex_bucket *to,
			  const futex_word_key *key)
{
	if (from != to) {
		plist_remove(&w->list, &from->chain);
		atomic_dec(&from->waiters);
		plist_node_init(&w->list, w->list.prio);
		plist_insert(&w->list, &to->chain);
		atomic_inc(&to->waiters);
		w->lock_ptr = &to->lock;
	}
	w->key = *key;
}

int futex_word_read(u32 *value_out, u32 *uaddr)
{
	return _copy_from_user(value_out, uaddr, sizeof(u32)) ? -EFAULT : 0;
}

int futex_word_store(u32 *uaddr, u32 value)
{
	return _copy_to_user(uaddr, &value, sizeof(u32)) ? -EFAULT : 0;
}

// Returns 0 even when the word differed from expected, so the caller must compare current_out as
// well. With page faults disabled a missing page gives an error instead of sleeping, which allows
// use under a bucket lock.
int futex_word_cmpxchg_nofault(u32 *current_out, u32 *uaddr, u32 expected, u32 new_value)
{
	if (!user_range_ok(uaddr, sizeof(u32)))
		return -EFAULT;
	task_struct *me = get_current();
	me->pagefault_disabled++;
	int err;
	u32 cur = 0;
	for (;;) {
		err = insn_reserve_load_user(uaddr, &cur);
		if (err || cur != expected)
			break;
		int stored = insn_reserve_store_user(uaddr, new_value);
		if (stored < 0) {
			err = stored;
			break;
		}
		// A positive result means stored; 0 means the reservation was lost, so the word is loaded
		// and compared afresh.
		if (stored)
			break;
	}
	me->pagefault_disabled--;
	*current_out = cur;
	return err;
}

// Returns a negative error, or 0 or 1 for the comparison. That comparison uses the value before
// the operation: adding 3 to 14 stores 17 but compares 14.
int futex_atomic_op_inuser(const futex_wake_op_code *code, u32 *uaddr)
{
	s32 arg = futex_wake_op_argument(code);
	if (!user_range_ok(uaddr, sizeof(u32)))
		return -EFAULT;
	task_struct *me = get_current();
	me->pagefault_disabled++;
	int err;
	u32 old = 0;
	for (;;) {
		err = insn_reserve_load_user(uaddr, &old);
		if (err)
			break;
		int stored =
		    insn_reserve_store_user(uaddr, futex_wake_op_apply(code->op, old, arg));
		if (stored < 0) {
			err = stored;
			break;
		}
		if (stored)
			break;
	}
	me->pagefault_disabled--;
	if (err)
		return err;
	return futex_wake_op_compare(code, s32(old));
}

// For use after a no-fault access has failed and the bucket locks are dropped, since taking
// map_lock and faulting can sleep. It asks for write access so that a retried exchange can store.
int futex_word_fault_in(u32 *uaddr) NO_THREAD_SAFETY_ANALYSIS
{
	mm_struct *mm = get_current()->mm;
	if (!mm)
		return -EFAULT;
	down_read(&mm->map_lock);
	bool unlocked = false;
	int ret = gup_fault_at_address(mm, reinterpret_cast<unsigned long>(uaddr), PF_REQ_WRITE,
				       &unlocked);
	up_read(&mm->map_lock);
	return ret;
}

// A null time means no time limit and yields a null sleeper, which futex_sleeper_cancel accepts.
// The timer is set up here but not started.
hrtimer_sleep_waiter *futex_sleeper_prepare(ktime_t *time, hrtimer_sleep_waiter *sl, u32 flags,
					    u64 slack)
{
	if (!time)
		return nullptr;
	hrtimer_sleeper_setup(sl, (flags & FUTEXF_CLOCKRT) ? CLOCK_REALTIME : CLOCK_MONOTONIC,
			      HRTIMER_MODE_ABS);
	hrtimer_set_expires_range_ns(&sl->timer, *time, slack);
	return sl;
}

void futex_sleeper_cancel(hrtimer_sleep_waiter *sl)
{
	if (sl)
		(void)hrtimer_cancel(&sl->timer);
}

ktime_t futex_time_to_host(ktime_t t)
{
	return time_ns_current_to_host(CLOCK_MONOTONIC, t);
}

// The spare state is overwritten, not freed, so this must not run on a task that still owns one.
void futex_task_init(task_struct *t)
{
	t->futex.robust_head = 0;
	INIT_LIST_HEAD(&t->futex.pi_owned);
	mutex_init_generic(&t->futex.exit_mutex);
	t->futex.state = FUTEX_TASK_RUNNING;
	t->futex.spare = nullptr;
}

void futex_task_free(task_struct *t)
{
	kfree(t->futex.spare);
	t->futex.spare = nullptr;
}

void futex_hash_init(void)
{
	// futex_bucket_of indexes this table without a null check, so it must exist before the first
	// futex call.
	futex_tables[0] = static_cast<futex_bucket *>(
	    kzalloc(FUTEX_BUCKET_COUNT * sizeof(futex_bucket), GFP_KERNEL));
	if (!futex_tables[0])
		panic("Failed to allocate futex hash table\n");
	for (u32 i = 0; i < FUTEX_BUCKET_COUNT; i++) {
		futex_bucket *b = &futex_tables[0][i];
		atomic_set(&b->waiters, 0);
		spin_lock_init(&b->lock);
		plist_head_init(&b->chain);
	}
	// 16 buckets of 12 bytes make 192 bytes, which is 0 in whole KiB.
	pr_info("futex hash table entries: %lu (%lu bytes on %d NUMA nodes, total %lu KiB, %s).\n",
		(unsigned long)FUTEX_BUCKET_COUNT,
		(unsigned long)(FUTEX_BUCKET_COUNT * sizeof(futex_bucket)), 1, 0ul, "linear");
}

} // extern "C"

namespace
{

int futex_start(void)
{
	futex_hash_init();
	return 0;
}

} // namespace

core_initcall(futex_start);
