/*
 * The folio lock and the other waitable folio bits: a hashed table of
 * 256 wait queues shared by all folios (every waiter carries its key),
 * the waiters bit tested by the unlock in the same atomic operation that
 * clears the lock, and the fairness rule that hands the lock to a waiter
 * after it lost page_lock_unfairness races.
 */
#include <asm/current.h>
#include <norva/bug.h>
#include <norva/init.h>
#include <norva/mm.h>
#include <norva/mm_area.h>
#include <norva/mm_fault.h>
#include <norva/page_cache.h>
#include <norva/pagemap.h>
#include <norva/sched.h>
#include <norva/sysctl.h>
#include <norva/wait.h>

namespace
{

// The product wraps at 32 bits and folio_waitqueue keeps its top eight bits, which gives 0 to 255.
// The shift of 24 is therefore tied to FOLIO_WAIT_TABLE_SIZE: resizing the table means changing
// both.
constexpr u32 FOLIO_WAIT_HASH_MUL = 0x61C88647u;
constexpr unsigned FOLIO_WAIT_TABLE_SIZE = 256;

/* Flags of a folio waiter's entry. */
constexpr u32 FW_EXCLUSIVE = 0x1;
constexpr u32 FW_WOKEN = 0x2;
constexpr u32 FW_HANDOVER = 0x4;
// Set once an exclusive waiter owns the bit, or when folio_bit_wait found nothing to wait for. A
// shared waiter woken from the queue gets FW_WOKEN alone.
constexpr u32 FW_DONE = 0x8;

constexpr unsigned long WAITERS = 1ul << PG_waiters;

waitqueue_head folio_wait_table[FOLIO_WAIT_TABLE_SIZE];

waitqueue_head *folio_waitqueue(folio *f)
{
	u32 a = u32(reinterpret_cast<uintptr_t>(f));
	return &folio_wait_table[(a * FOLIO_WAIT_HASH_MUL) >> 24];
}

struct folio_wait_entry {
	folio *f;
	int bit;
	wait_entry entry;
};

struct folio_wake_key {
	folio *f;
	int bit;
	bool page_matched;
};

// An exclusive waiter takes the bit itself, a shared one only waits to see it clear, and drop is a
// shared wait that also gives up the caller's folio reference once queued.
enum class wait_behaviour { exclusive, shared, drop };

bool test_and_set_bit_lock(folio *f, int bit)
{
	return __atomic_fetch_or(&f->head.flags, 1ul << bit, __ATOMIC_ACQUIRE) & (1ul << bit);
}

int folio_waiter_wake(wait_entry *e, unsigned, int, void *arg)
{
	auto *key = static_cast<folio_wake_key *>(arg);
	auto *w = record_of(e, folio_wait_entry, entry);
	if (w->f != key->f)
		return 0;
	// Set before the bit is compared: a waiter for another bit of the same folio still needs
	// PG_waiters, so folio_bit_wake must not clear it.
	key->page_matched = true;
	if (w->bit != key->bit)
		return 0;
	u32 flags = e->wait_flags;
	if (flags & FW_EXCLUSIVE) {
		// Somebody took the bit again since it was cleared. This waiter stays queued, and the new
		// holder finds PG_waiters still set when it unlocks.
		if (folio_test_flag(key->f, key->bit))
			return -1;
		// The waker takes the bit on the sleeper's behalf, so no other task can slip in before the
		// sleeper runs.
		if (flags & FW_HANDOVER) {
			if (test_and_set_bit_lock(key->f, key->bit))
				return -1;
			flags |= FW_DONE;
		}
	}
	/* Unlinked first, so that the entry cannot be woken twice. */
	list_del_init(&e->link);
	store_once(e->wait_flags, flags | FW_WOKEN);
	sched_wake_up_state(e->waiter, TASK_NORMAL);
	return (flags & FW_EXCLUSIVE) ? 1 : 0;
}

int folio_bit_wait(folio *f, int bit, u32 state, wait_behaviour behaviour)
{
	waitqueue_head *q = folio_waitqueue(f);
	int unfairness = load_once(page_lock_unfairness);
	folio_wait_entry w = {.f = f, .bit = bit, .entry = {}};
	w.entry.waiter = get_current();
	w.entry.wake_fn = folio_waiter_wake;
	INIT_LIST_HEAD(&w.entry.link);
	bool dropped = false;
repeat:
	u32 flags = 0;
	if (behaviour == wait_behaviour::exclusive) {
		flags = FW_EXCLUSIVE;
		// With the default of 5, the first five passes leave 4, 3, 2, 1 and 0 and queue without
		// handover; the sixth reaches -1 and asks for it. A setting of 0 asks on the first pass.
		if (--unfairness < 0)
			flags |= FW_HANDOVER;
	}
	w.entry.wait_flags = flags;
	{
		spin_guard_irqsave guard(&q->lock);
		// The waiters bit goes up before the lock bit is tested. In the other order an unlock
		// could fall between the two, see no waiters and wake nobody. The queue lock keeps
		// folio_bit_wake from walking the list until the entry is linked.
		folio_set_flag(f, PG_waiters);
		bool got = behaviour == wait_behaviour::exclusive ? !test_and_set_bit_lock(f, bit)
								  : !folio_test_flag(f, bit);
		if (got)
			w.entry.wait_flags = flags | FW_WOKEN | FW_DONE;
		else
			list_add_tail(&w.entry.link, &q->waiters);
	}
	// From here the folio may be freed, so a drop wait uses f no further; the queue pointer and
	// the entry on the stack are enough to finish.
	if (behaviour == wait_behaviour::drop && !dropped) {
		dropped = true;
		folio_put(f);
	}
	for (;;) {
		// The run state is stored before the flags are read. In the other order a wake arriving in
		// between would be overwritten by the store, and the task would sleep on.
		store_once(get_current()->run_state, state);
		flags = load_once(w.entry.wait_flags);
		if (flags & FW_WOKEN)
			break;
		if (signal_ends_sleep(get_current(), state))
			break;
		io_schedule();
	}
	flags = load_once(w.entry.wait_flags);
	if (behaviour == wait_behaviour::exclusive && (flags & FW_WOKEN) && !(flags & FW_DONE)) {
		// Without handover a wake only says that the bit was seen clear; the waiter must still win
		// it here.
		if (test_and_set_bit_lock(f, bit)) {
			/* Lost the race to another taker: wait again, one chance fewer. */
			store_once(get_current()->run_state, u32(TASK_RUNNING));
			// The waker has already unlinked the entry, so the next pass can queue it again, at
			// the tail.
			goto repeat;
		}
		flags |= FW_DONE;
		w.entry.wait_flags = flags;
	}
	finish_wait(q, &w.entry);
	if (behaviour != wait_behaviour::exclusive)
		return (flags & FW_WOKEN) ? 0 : -EINTR;
	return (flags & FW_DONE) ? 0 : -EINTR;
}

/* A fault that will be retried gives up the address space's map lock. */
void fault_release_map_lock(page_fault_request *req) NO_THREAD_SAFETY_ANALYSIS
{
	up_read(&req->area->mm->map_lock);
}

} // namespace

extern "C" {

int page_lock_unfairness = 5;

namespace
{
// The lower bound for the sysctl; no upper bound is given.
int unfairness_floor = 0;
}

const sysctl_table_entry filemap_sysctl_table[1] = {
    {"page_lock_unfairness", &page_lock_unfairness, sizeof(int), 0644, proc_dointvec_minmax,
     nullptr, &unfairness_floor, nullptr},
};
}

namespace
{
int filemap_sysctls_init(void)
{
	(void)sysctl_register_init_table("vm", filemap_sysctl_table, "filemap_sysctl_table", 1);
	return 0;
}
} // namespace
late_initcall(filemap_sysctls_init);

extern "C" {

// Must run before the first folio wait, since folio_bit_wait uses these queues without checking
// them.
void folio_wait_table_init(void)
{
	for (auto &q : folio_wait_table)
		init_waitqueue_head(&q);
}

bool folio_trylock(folio *f)
{
	return !test_and_set_bit_lock(f, PG_locked);
}

void folio_lock(folio *f)
{
	if (!folio_trylock(f))
		__folio_lock(f);
}

void __folio_lock(folio *f)
{
	(void)folio_bit_wait(f, PG_locked, TASK_UNINTERRUPTIBLE, wait_behaviour::exclusive);
}

int __folio_lock_killable(folio *f)
{
	return folio_bit_wait(f, PG_locked, TASK_KILLABLE, wait_behaviour::exclusive);
}

void folio_bit_wake(folio *f, int bit)
{
	waitqueue_head *q = folio_waitqueue(f);
	folio_wake_key key = {.f = f, .bit = bit, .page_matched = false};
	spin_guard_irqsave guard(&q->lock);
	__wake_up_locked_key(q, TASK_NORMAL, &key);
	// If the woken waiter was the folio's last, the bit stays set, and the next unlock walks the
	// queue, matches nothing and clears it here. A stale bit costs one walk; one cleared too early
	// would leave a waiter asleep.
	if (!waitqueue_active(q) || !key.page_matched)
		folio_clear_flag(f, PG_waiters);
}

void folio_unlock(folio *f)
{
	// XOR clears the bit only because it is known to be set; on an unlocked folio it would set it,
	// which the check of the old value catches.
	unsigned long old = __atomic_fetch_xor(&f->head.flags, 1ul << PG_locked, __ATOMIC_RELEASE);
	BUG_ON(!(old & (1ul << PG_locked)));
	if (old & WAITERS)
		folio_bit_wake(f, PG_locked);
}

void unlock_page(page *p)
{
	folio_unlock(page_folio(p));
}

// Uptodate and unlock change in one atomic step, so whoever takes the lock next sees the read's
// outcome. PG_uptodate must be clear on a successful call, or the XOR would turn it off.
void folio_end_read(folio *f, bool success)
{
	unsigned long mask = 1ul << PG_locked;
	if (success)
		mask |= 1ul << PG_uptodate;
	unsigned long old = __atomic_fetch_xor(&f->head.flags, mask, __ATOMIC_RELEASE);
	BUG_ON(!(old & (1ul << PG_locked)));
	if (old & WAITERS)
		folio_bit_wake(f, PG_locked);
}

void folio_wait_bit(folio *f, int bit)
{
	(void)folio_bit_wait(f, bit, TASK_UNINTERRUPTIBLE, wait_behaviour::shared);
}

int folio_wait_bit_killable(folio *f, int bit)
{
	return folio_bit_wait(f, bit, TASK_KILLABLE, wait_behaviour::shared);
}

// The caller's reference is gone on return, even when a signal ended the wait, and that early end
// is not reported.
void folio_put_wait_locked(folio *f, int state)
{
	(void)folio_bit_wait(f, PG_locked, u32(state), wait_behaviour::drop);
}

void folio_wait_private_2(folio *f)
{
	// A wake does not promise that the bit is still clear, so it is tested again after each wait.
	while (folio_test_flag(f, PG_private_2))
		folio_wait_bit(f, PG_private_2);
}

int folio_wait_private_2_killable(folio *f)
{
	while (folio_test_flag(f, PG_private_2))
		TRY(folio_wait_bit_killable(f, PG_private_2));
	return 0;
}

void folio_end_private_2(folio *f)
{
	folio_clear_flag(f, PG_private_2);
	folio_bit_wake(f, PG_private_2);
	// The reference goes last because the wake still touches the folio's flags.
	folio_put(f);
}

// Returns 0 with the folio locked and the map lock still held. On FAULT_RES_RETRY the folio is not
// locked for the caller, and the map lock has been released except in the PF_REQ_RETRY_NOWAIT
// case.
u32 folio_lock_for_fault(folio *f, page_fault_request *req)
{
	u32 flags = req->req_flags;
	if ((flags & PF_REQ_ALLOW_RETRY) && !(flags & PF_REQ_TRIED)) {
		if (flags & PF_REQ_RETRY_NOWAIT)
			return FAULT_RES_RETRY;
		fault_release_map_lock(req);
		// Only waits for the unlock without taking the lock. The result does not matter, because
		// the fault is retried either way.
		if (flags & PF_REQ_KILLABLE)
			(void)folio_wait_bit_killable(f, PG_locked);
		else
			folio_wait_bit(f, PG_locked);
		return FAULT_RES_RETRY;
	}
	// A fault already tried once, or not allowed to retry, sleeps for the lock with the map lock
	// held.
	if (flags & PF_REQ_KILLABLE) {
		if (__folio_lock_killable(f)) {
			fault_release_map_lock(req);
			return FAULT_RES_RETRY;
		}
	} else {
		folio_lock(f);
	}
	return 0;
}
}
