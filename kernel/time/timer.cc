/*
 * The timer wheel: nine levels of 64 buckets, each level eight times
 * coarser than the one below. A timer lands in the level whose granule its
 * delay needs and is rounded up to the granule's boundary, so that it may
 * run late by up to a granule but never early. The timer soft interrupt
 * collects whole buckets; the per-tick hook raises it when the earliest
 * bucket is due, and tickless idle asks the wheel for its next event.
 *
 * One processor: a base's lock is interrupts off with the preemption count
 * raised, which excludes every other user of the wheel.
 */
#include <norva/bitmap.h>
#include <norva/bug.h>
#include <norva/hrtimer.h>
#include <norva/interrupt.h>
#include <norva/irq_work.h>
#include <norva/kernel.h>
#include <norva/posix-timers.h>
#include <norva/jump_label.h>
#include <norva/preempt.h>
#include <norva/printk.h>
#include <norva/rcupdate.h>
#include <norva/sched.h>
#include <norva/spinlock.h>
#include <norva/tick.h>
#include <norva/time64.h>
#include <norva/timer.h>

#include "time_internal.h"

namespace
{

// Each level shifts the clock right by three more bits, so the granule of level n is 8^n jiffies:
// 1 at level 0, 8 at level 1, 64 at level 2.
constexpr unsigned LVL_CLK_SHIFT = 3;
constexpr unsigned LVL_CLK_MASK = (1u << LVL_CLK_SHIFT) - 1;
constexpr unsigned LVL_MASK = WHEEL_LEVEL_SIZE - 1;
constexpr unsigned MAP_WORDS = WHEEL_SIZE / 32;

enum base_index : unsigned { BASE_LOCAL = 0, BASE_GLOBAL = 1, BASE_DEFERRABLE = 2, NR_BASES };

/* Rearm options: only when pending, only to an earlier expiry, not pending (add). */
constexpr unsigned REARM_PENDING_ONLY = 1;
constexpr unsigned REARM_REDUCE = 2;
constexpr unsigned REARM_NOT_PENDING = 4;

// The lock is dropped around each callback, so running_timer tells the other paths which timer
// this base is executing in that gap.
struct timer_wheel_base {
	spinlock lock;
	timer_list *running_timer GUARDED_BY(lock);
	// The wheel's own time, which may lag behind jiffies. Slots are worked out from it, so a base
	// is caught up before a timer is placed.
	unsigned long clk GUARDED_BY(lock);
	unsigned long next_expiry; /* read without the lock by the tick hook */
	u32 cpu;
	// Set when the bucket that may have been the earliest empties. Until wheel_recalc runs,
	// next_expiry can then be too early but not too late.
	bool next_expiry_recalc GUARDED_BY(lock);
	bool is_idle GUARDED_BY(lock);
	bool timers_pending GUARDED_BY(lock);
	// Under the lock, a bit is set exactly when its bucket holds a timer; the searches and the
	// expiry pass rely on the map instead of looking at the buckets.
	unsigned long pending_map[MAP_WORDS] GUARDED_BY(lock);
	timer_list *buckets[WHEEL_SIZE] GUARDED_BY(lock);
};

constinit timer_wheel_base wheel_bases[NR_BASES] = {
    {.lock = __SPIN_LOCK_UNLOCKED(wheel_bases[0].lock), .next_expiry = WHEEL_NEXT_NONE},
    {.lock = __SPIN_LOCK_UNLOCKED(wheel_bases[1].lock), .next_expiry = WHEEL_NEXT_NONE},
    {.lock = __SPIN_LOCK_UNLOCKED(wheel_bases[2].lock), .next_expiry = WHEEL_NEXT_NONE},
};

/* Set once tickless idle runs: a timer queued on an idle base must wake the processor. */
constinit static_key_false timers_nohz_active = STATIC_KEY_FALSE_INIT;

unsigned timer_index(const timer_list *timer)
{
	return timer->flags >> TIMER_INDEX_SHIFT;
}

// Deferrable is tested first, so it wins over pinned. Since next_event_locked looks only at the
// local and global bases, a deferrable timer does not shorten an idle sleep.
timer_wheel_base *base_for_flags(u32 flags)
{
	if (flags & TIMER_DEFERRABLE)
		return &wheel_bases[BASE_DEFERRABLE];
	if (flags & TIMER_PINNED)
		return &wheel_bases[BASE_LOCAL];
	return &wheel_bases[BASE_GLOBAL];
}

/* The lock, keeping the saved interrupt state in the caller's word. */
void base_lock(timer_wheel_base *base, unsigned long *flags) ACQUIRE(base->lock)
{
	spin_lock_irqsave(&base->lock, *flags);
}

void base_unlock(timer_wheel_base *base, unsigned long flags) RELEASE(base->lock)
{
	spin_unlock_irqrestore(&base->lock, flags);
}

void wheel_insert(timer_wheel_base *base, timer_list *timer, unsigned idx,
		  unsigned long bucket_expiry) REQUIRES(base->lock)
{
	timer_list **head = &base->buckets[idx];
	timer->next = *head;
	if (*head)
		(*head)->pprev = &timer->next;
	*head = timer;
	// pprev points at whatever pointer leads to this timer, the bucket head or the previous
	// timer's next, so unlinking needs no walk through the list.
	timer->pprev = head;
	__set_bit(idx, base->pending_map);
	// The bucket index is kept in the upper bits of flags, where unlink_if_pending finds it to
	// tell which map bit to clear.
	timer->flags = (timer->flags & ~TIMER_INDEX_MASK) | (u32(idx) << TIMER_INDEX_SHIFT);

	// A bucket earlier than next_expiry is earlier than every queued one, even if next_expiry was
	// stale, so a pending recalculation can be dropped.
	if (time_before(bucket_expiry, base->next_expiry)) {
		store_once(base->next_expiry, bucket_expiry);
		base->timers_pending = true;
		base->next_expiry_recalc = false;
		if (static_branch_unlikely(&timers_nohz_active) &&
		    !(timer->flags & TIMER_DEFERRABLE) && base->is_idle) {
			// Only the local base is ever marked idle, and base_for_flags sends only pinned timers
			// there.
			WARN_ON_ONCE(!(timer->flags & TIMER_PINNED));
			sched_wake_idle_cpu(int(base->cpu));
		}
	}
}

void wheel_place(timer_wheel_base *base, timer_list *timer) REQUIRES(base->lock)
{
	timer_slot slot = timer_wheel_slot(timer->expires, base->clk);
	wheel_insert(base, timer, slot.idx, slot.bucket_expiry);
}

/* Moves clk up to basej, never past the earliest queued bucket. */
void wheel_catch_up(timer_wheel_base *base, unsigned long basej) REQUIRES(base->lock)
{
	if (!time_after(basej, base->clk))
		return;
	// Passing next_expiry would leave that bucket behind the clock, where the expiry pass would
	// not collect it at its time. With clk 100, next_expiry 108 and basej 120, the clock therefore
	// stops at 108.
	if (time_after(base->next_expiry, basej)) {
		base->clk = basej;
	} else {
		if (WARN_ON_ONCE(time_before(base->next_expiry, base->clk)))
			return;
		base->clk = base->next_expiry;
	}
}

int unlink_if_pending(timer_list *timer, timer_wheel_base *base, bool clear_pprev)
    REQUIRES(base->lock)
{
	if (!timer_pending(timer))
		return 0;
	unsigned idx = timer_index(timer);
	// Only the sole timer of a wheel bucket passes this test. A timer on a list already collected
	// by wheel_expire has a pprev into that function's array, and its map bit was cleared at
	// collection.
	if (!timer->next && timer->pprev == &base->buckets[idx]) {
		__clear_bit(idx, base->pending_map);
		base->next_expiry_recalc = true;
	}
	*timer->pprev = timer->next;
	if (timer->next)
		timer->next->pprev = timer->pprev;
	// Rearming passes false because it links the timer again under the lock and wheel_insert then
	// overwrites pprev. The deleting paths pass true, which leaves the timer not pending.
	if (clear_pprev)
		timer->pprev = nullptr;
	timer->next = TIMER_UNLINKED;
	return 1;
}

/* The base the timer's flags name, locked, once no move is under way. */
timer_wheel_base *lock_owner_base(timer_list *timer, unsigned long *flags) NO_THREAD_SAFETY_ANALYSIS
{
	// The base is chosen from flags read without the lock, so the timer may have moved before the
	// lock is taken. The flags are therefore compared again under the lock, and any difference
	// starts the search over.
	for (;;) {
		u32 tf = load_once(timer->flags);
		if (tf & TIMER_MIGRATING) {
			barrier();
			continue;
		}
		timer_wheel_base *base = base_for_flags(tf);
		base_lock(base, flags);
		if (load_once(timer->flags) == tf)
			return base;
		base_unlock(base, *flags);
	}
}

/* Moves the timer's ownership from the locked base to another, which ends up locked. */
timer_wheel_base *switch_base(timer_list *timer, timer_wheel_base *base, timer_wheel_base *new_base,
			      unsigned long *flags) NO_THREAD_SAFETY_ANALYSIS
{
	// A timer whose callback is running stays on its base, because timer_try_sync_common
	// recognises it through that base's running_timer.
	if (base == new_base || base->running_timer == timer)
		return base;
	// Between the two locks neither base protects the timer. The migrating flag keeps
	// lock_owner_base spinning until the single store below names the new owner and clears the
	// flag.
	timer->flags |= TIMER_MIGRATING;
	base_unlock(base, *flags);
	base_lock(new_base, flags);
	store_once(timer->flags,
		   (timer->flags & ~(TIMER_CPUMASK | TIMER_MIGRATING)) | new_base->cpu);
	wheel_catch_up(new_base, jiffies);
	return new_base;
}

// Common body of the add, modify and reduce calls. Returns 1 if the timer was pending, even when
// nothing had to change, and 0 if it was not or has been shut down. The caller must hold neither
// base lock.
int timer_rearm(timer_list *timer, unsigned long expires,
		unsigned options) NO_THREAD_SAFETY_ANALYSIS
{
	// Answers the frequent case of an unchanged expiry without taking the lock. A reduction to a
	// time no earlier than the present one is likewise already satisfied.
	if (!(options & REARM_NOT_PENDING) && timer_pending(timer)) {
		if (timer->expires == expires)
			return 1;
		if ((options & REARM_REDUCE) && time_before_eq(timer->expires, expires))
			return 1;
	}
	unsigned long flags;
	timer_wheel_base *base = lock_owner_base(timer, &flags);
	// A null function marks a timer that was shut down; it is silently refused, so that it cannot
	// be queued again.
	if (!timer->function) {
		base_unlock(base, flags);
		return 0;
	}
	wheel_catch_up(base, jiffies);

	bool have_slot = false;
	timer_slot slot = {};
	unsigned long clk = 0;
	if (timer_pending(timer) && !(options & REARM_NOT_PENDING)) {
		if ((options & REARM_REDUCE) && time_before_eq(timer->expires, expires)) {
			base_unlock(base, flags);
			return 1;
		}
		clk = base->clk;
		slot = timer_wheel_slot(expires, clk);
		have_slot = true;
		// The new expiry falls in the bucket the timer is already in, so updating the field is
		// enough. With clk 100, expiries 300 and 302 both belong to the level 1 bucket due at 304.
		if (slot.idx == timer_index(timer)) {
			if (!(options & REARM_REDUCE) || time_before(expires, timer->expires))
				timer->expires = expires;
			base_unlock(base, flags);
			return 1;
		}
	}

	int ret = unlink_if_pending(timer, base, false);
	if (!ret && (options & REARM_PENDING_ONLY)) {
		base_unlock(base, flags);
		return 0;
	}
	base = switch_base(timer, base, base_for_flags(timer->flags), &flags);
	timer->expires = expires;
	// The slot computed above holds only for the clock it was computed from; under a different
	// clock the delay could belong to another level.
	if (have_slot && base->clk == clk)
		wheel_insert(base, timer, slot.idx, slot.bucket_expiry);
	else
		wheel_place(base, timer);
	base_unlock(base, flags);
	return ret;
}

/* Recomputes the earliest bucket expiry from the pending map. */
unsigned long wheel_find_next(timer_wheel_base *base) REQUIRES(base->lock)
{
	// Looks for the nearest occupied bucket on each level, going round the 64 positions from the
	// current one, and keeps the earliest due time. An empty wheel yields clk + WHEEL_NEXT_NONE.
	unsigned long clk = base->clk;
	unsigned long next = clk + WHEEL_NEXT_NONE;
	for (unsigned lvl = 0; lvl < WHEEL_LEVELS; ++lvl) {
		unsigned pos = unsigned(clk & LVL_MASK);
		unsigned offset = lvl * WHEEL_LEVEL_SIZE;
		unsigned long found =
		    find_next_bit(base->pending_map, offset + WHEEL_LEVEL_SIZE, offset + pos);
		int dist = -1;
		if (found < offset + WHEEL_LEVEL_SIZE) {
			dist = int(found - offset - pos);
		} else {
			// Nothing lies ahead, so the search wraps to the start of the level. From position 60,
			// a bit at position 2 is 2 + 64 - 60 = 6 granules away.
			found = find_next_bit(base->pending_map, offset + pos, offset);
			if (found < offset + pos)
				dist = int(found - offset + WHEEL_LEVEL_SIZE - pos);
		}
		if (dist >= 0) {
			unsigned long t = (clk + unsigned(dist)) << (lvl * LVL_CLK_SHIFT);
			if (time_before(t, next))
				next = t;
			// A hit no later than the next boundary of the coarser level cannot be beaten by any
			// level above. At clk 5 that boundary is 3 away, so a hit at 7 ends the search while
			// one at 9 does not.
			if (unsigned(dist) <= ((8 - (clk & LVL_CLK_MASK)) & LVL_CLK_MASK))
				break;
		}
		// A clock inside a granule has already passed that granule's start, so the next level is
		// searched from the following one: 13 becomes 2, which stands for 16, while 16 itself also
		// becomes 2.
		unsigned long carry = (clk & LVL_CLK_MASK) ? 1 : 0;
		clk = (clk >> LVL_CLK_SHIFT) + carry;
	}
	return next;
}

void wheel_recalc(timer_wheel_base *base) REQUIRES(base->lock)
{
	unsigned long next = wheel_find_next(base);
	store_once(base->next_expiry, next);
	base->next_expiry_recalc = false;
	base->timers_pending = next != base->clk + WHEEL_NEXT_NONE;
}

void timer_call_callback(timer_list *timer, void (*fn)(timer_list *))
{
	// A callback that leaves the preemption count unbalanced is reported and the count put back,
	// so that the rest of the pass does not run with a wrong one.
	int count = preempt_count();
	fn(timer);
	if (count != preempt_count()) {
		WARN_ONCE(true, "timer: %pS preempt leak: %08x -> %08x\n", (void *)fn, count,
			  preempt_count());
		running_thread_info()->preempt_count = u32(count);
	}
}

/*
 * Runs one collected bucket list from its head. The head stays in the
 * caller's array, so that a callback may still delete a timer of the list.
 */
void run_collected(timer_wheel_base *base, timer_list **head) NO_THREAD_SAFETY_ANALYSIS
{
	while (*head) {
		timer_list *timer = *head;
		base->running_timer = timer;
		*head = timer->next;
		if (timer->next)
			timer->next->pprev = head;
		// The timer is fully detached before its function runs, and it is not touched afterwards,
		// so the callback may rearm it or free the memory it lives in.
		timer->pprev = nullptr;
		timer->next = TIMER_UNLINKED;
		void (*fn)(timer_list *) = timer->function;
		if (WARN_ON_ONCE(!fn)) {
			base->running_timer = nullptr;
			continue;
		}
		// An irqsafe callback runs with interrupts still off; for the others they are enabled
		// while the callback runs.
		if (timer->flags & TIMER_IRQSAFE) {
			spin_unlock(&base->lock);
			timer_call_callback(timer, fn);
			spin_lock(&base->lock);
		} else {
			spin_unlock_irq(&base->lock);
			timer_call_callback(timer, fn);
			spin_lock_irq(&base->lock);
		}
		base->running_timer = nullptr;
	}
}

void wheel_expire(timer_wheel_base *base) NO_THREAD_SAFETY_ANALYSIS
{
	// A cheap test without the lock; the loop condition repeats it once the lock is held.
	if (time_before(jiffies, load_once(base->next_expiry)))
		return;
	spin_lock_irq(&base->lock);
	// Callbacks run with the lock released, so this can be entered while one is in progress. The
	// pass that started it carries on with the remaining work.
	if (base->running_timer) {
		spin_unlock_irq(&base->lock);
		return;
	}
	while (time_after_eq(jiffies, base->clk) && time_after_eq(jiffies, base->next_expiry)) {
		timer_list *heads[WHEEL_LEVELS];
		unsigned levels = 0;
		// Jumps straight to the next occupied bucket instead of stepping through empty ticks.
		base->clk = base->next_expiry;
		unsigned long clk = base->clk;
		// A coarser level is due only when the clock is on its boundary. At clk 64 this looks at
		// bucket 0 of level 0, bucket 8 of level 1 and bucket 1 of level 2, then stops because 1
		// is not a multiple of 8.
		for (unsigned lvl = 0; lvl < WHEEL_LEVELS; ++lvl) {
			unsigned idx = lvl * WHEEL_LEVEL_SIZE + unsigned(clk & LVL_MASK);
			if (test_bit(idx, base->pending_map)) {
				__clear_bit(idx, base->pending_map);
				heads[levels] = base->buckets[idx];
				base->buckets[idx] = nullptr;
				// Points the first timer back at the array slot, so that deleting it from a
				// callback updates the list run_collected is walking.
				heads[levels]->pprev = &heads[levels];
				++levels;
			}
			if (clk & LVL_CLK_MASK)
				break;
			clk >>= LVL_CLK_SHIFT;
		}
		if (!levels && !base->next_expiry_recalc && base->timers_pending)
			WARN_ON_ONCE(true);
		/* One ahead while the callbacks run: re-arming for now waits for the next pass. */
		base->clk++;
		// Done before the callbacks, so that timers they queue are compared with an up-to-date
		// next_expiry.
		wheel_recalc(base);
		while (levels--)
			run_collected(base, &heads[levels]);
	}
	spin_unlock_irq(&base->lock);
}

void timer_add_checked(timer_list *timer)
{
	if (WARN_ON_ONCE(timer_pending(timer)))
		return;
	(void)timer_rearm(timer, timer->expires, REARM_NOT_PENDING);
}

int timer_delete_common(timer_list *timer, bool shutdown) NO_THREAD_SAFETY_ANALYSIS
{
	// A shutdown goes on even for a timer that is not pending, since its function still has to be
	// cleared.
	if (!shutdown && !timer_pending(timer))
		return 0;
	unsigned long flags;
	timer_wheel_base *base = lock_owner_base(timer, &flags);
	int ret = unlink_if_pending(timer, base, true);
	if (shutdown)
		timer->function = nullptr;
	base_unlock(base, flags);
	return ret;
}

int timer_try_sync_common(timer_list *timer, bool shutdown) NO_THREAD_SAFETY_ANALYSIS
{
	unsigned long flags;
	timer_wheel_base *base = lock_owner_base(timer, &flags);
	// -1 means the callback is running now and nothing was changed, neither the queueing nor the
	// function; otherwise the result is 1 if a pending timer was removed and 0 if not.
	int ret = -1;
	if (base->running_timer != timer) {
		ret = unlink_if_pending(timer, base, true);
		if (shutdown)
			timer->function = nullptr;
	}
	base_unlock(base, flags);
	return ret;
}

int timer_sync_common(timer_list *timer, bool shutdown)
{
	// Callbacks that are not irqsafe run with interrupts on, so a hard interrupt may have cut into
	// this very one and would then wait for it forever. For the same reason a callback must not
	// call this on its own timer.
	WARN_ON((preempt_count() & PCOUNT_HARDIRQ_MASK) && !(timer->flags & TIMER_IRQSAFE));
	int ret;
	do
		ret = timer_try_sync_common(timer, shutdown);
	while (ret < 0);
	return ret;
}

unsigned long round_jiffies_common(unsigned long j, bool force_up)
{
	unsigned long original = j;
	unsigned long skew = 0; /* three jiffies per CPU number, and there is only CPU 0 */
	j += skew;
	unsigned long rem = j % HZ;
	// Less than a quarter of a second past the mark rounds down, anything else up. If HZ were 100,
	// 1010 would become 1000 and 1030 would become 1100. With force_up even an exact 1000 moves on
	// to 1100.
	if (rem < HZ / 4 && !force_up)
		j -= rem;
	else
		j = j - rem + HZ;
	j -= skew;
	// Rounding down may reach the present or the past; the unrounded value is returned then.
	return time_after(j, jiffies) ? j : original;
}

/* Locks the local and global bases, updates their next expiry and works out the next event. */
struct idle_answer {
	u64 local_event;
	bool far;
};

// basej and basem must describe the same moment, in jiffies and in nanoseconds, because events are
// converted by adding whole ticks to basem. Both base locks must be held.
idle_answer next_event_locked(unsigned long basej, u64 basem) NO_THREAD_SAFETY_ANALYSIS
{
	timer_wheel_base *local = &wheel_bases[BASE_LOCAL], *global = &wheel_bases[BASE_GLOBAL];
	timer_wheel_base *both[] = {local, global};
	for (timer_wheel_base *b : both) {
		if (b->next_expiry_recalc)
			wheel_recalc(b);
		// An empty base has its placeholder moved along with time; a fixed one would in the end be
		// reached by jiffies and look due.
		if (!b->timers_pending)
			store_once(b->next_expiry, basej + WHEEL_NEXT_NONE);
	}
	bool local_first = !time_after(local->next_expiry, global->next_expiry);
	unsigned long next = local_first ? local->next_expiry : global->next_expiry;
	idle_answer a = {u64(KTIME_MAX), false};
	if (time_before_eq(next, basej + 1)) {
		/* Due now or at the next tick; with one processor the global event adds nothing. */
		if (time_before(next, basej))
			next = basej;
		a.local_event = basem + u64(next - basej) * TICK_NSEC;
	} else {
		u64 global_event = u64(KTIME_MAX);
		// The next wheel event is more than one tick away, which is what lets next_event_common
		// mark the base idle.
		a.far = true;
		if (!local_first && global->timers_pending)
			global_event = basem + u64(global->next_expiry - basej) * TICK_NSEC;
		if (local->timers_pending)
			a.local_event = basem + u64(local->next_expiry - basej) * TICK_NSEC;
		if (global_event < a.local_event)
			a.local_event = global_event;
	}
	wheel_catch_up(local, basej);
	wheel_catch_up(global, basej);
	return a;
}

u64 next_event_common(unsigned long basej, u64 basem, bool *idle) NO_THREAD_SAFETY_ANALYSIS
{
	// A caller that already counts as idle gets no wheel event and leaves the bases untouched.
	if (idle && *idle)
		return u64(KTIME_MAX);
	timer_wheel_base *local = &wheel_bases[BASE_LOCAL], *global = &wheel_bases[BASE_GLOBAL];
	unsigned long flags;
	base_lock(local, &flags);
	// Local is locked before global, and interrupts are already off by then, so a plain lock
	// suffices.
	spin_lock(&global->lock);
	idle_answer a = next_event_locked(basej, basem);
	if (idle) {
		// Set under the lock, so a pinned timer queued later with an earlier bucket sees it in
		// wheel_insert and wakes the processor.
		if (a.far)
			local->is_idle = true;
		*idle = local->is_idle;
	}
	spin_unlock(&global->lock);
	base_unlock(local, flags);

	u64 h = u64(hrtimer_next_event_ns());
	if (a.local_event <= h)
		return a.local_event;
	if (h <= basem)
		return basem;
	// Rounds the high-resolution event up to a whole tick. If TICK_NSEC were 10000000, 12000001
	// would become 20000000.
	return (h + TICK_NSEC - 1) / TICK_NSEC * TICK_NSEC;
}

} // namespace

extern "C" {

timer_slot timer_wheel_slot(unsigned long expires, unsigned long clk)
{
	unsigned long delta = expires - clk;
	// An expiry already past goes into the bucket of the current clock, which is the next one to
	// be collected.
	if (long(delta) < 0)
		return {unsigned(clk & LVL_MASK), clk};
	unsigned lvl;
	// A delay beyond the wheel's reach is cut to WHEEL_TIMEOUT_MAX and put in the last level;
	// timer->expires itself is not altered.
	if (delta >= WHEEL_CUTOFF) {
		expires = clk + WHEEL_TIMEOUT_MAX;
		lvl = WHEEL_LEVELS - 1;
	} else {
		lvl = 0;
		while (lvl < WHEEL_LEVELS - 1 && delta >= (63ul << (LVL_CLK_SHIFT * lvl)))
			++lvl;
	}
	unsigned shift = lvl * LVL_CLK_SHIFT;
	// The extra granule makes the bucket due strictly after expires. With clk 100 and expires 300
	// the delay of 200 selects level 1: 300 >> 3 is 37, so e is 38, the index 64 + 38 = 102 and
	// the bucket is due at 304.
	unsigned long e = (expires >> shift) + 1;
	return {lvl * WHEEL_LEVEL_SIZE + unsigned(e & LVL_MASK), e << shift};
}

void timer_init_key(timer_list *timer, void (*function)(timer_list *), u32 flags, const char *name,
		    void *key)
{
	(void)name;
	(void)key;
	if (WARN_ON_ONCE(flags & ~TIMER_INIT_FLAGS))
		flags &= TIMER_INIT_FLAGS;
	timer->function = function;
	timer->pprev = nullptr;
	timer->flags = flags; /* CPU 0 */
}

void add_timer(timer_list *timer)
{
	timer_add_checked(timer);
}

void timer_add_pinned(timer_list *timer)
{
	// The flag takes part in choosing the base, so the timer must not be queued at this point: its
	// flags have to name the base whose list holds it.
	timer->flags |= TIMER_PINNED;
	timer_add_checked(timer);
}

void timer_add_unpinned(timer_list *timer)
{
	timer->flags &= ~TIMER_PINNED;
	timer_add_checked(timer);
}

void timer_add_on_cpu(timer_list *timer, int cpu) NO_THREAD_SAFETY_ANALYSIS
{
	(void)cpu;
	if (WARN_ON_ONCE(timer_pending(timer)))
		return;
	// The flag stays set after the timer has run, until timer_add_unpinned clears it.
	timer->flags |= TIMER_PINNED;
	timer_wheel_base *target = base_for_flags(timer->flags);
	unsigned long flags;
	timer_wheel_base *base = lock_owner_base(timer, &flags);
	if (!timer->function) {
		base_unlock(base, flags);
		return;
	}
	if (base != target) {
		timer->flags |= TIMER_MIGRATING;
		base_unlock(base, flags);
		base = target;
		base_lock(base, &flags);
		store_once(timer->flags,
			   (timer->flags & ~(TIMER_CPUMASK | TIMER_MIGRATING)) | base->cpu);
	}
	wheel_catch_up(base, jiffies);
	wheel_place(base, timer);
	base_unlock(base, flags);
}

int mod_timer(timer_list *timer, unsigned long expires)
{
	return timer_rearm(timer, expires, 0);
}

int timer_mod_pending(timer_list *timer, unsigned long expires)
{
	return timer_rearm(timer, expires, REARM_PENDING_ONLY);
}

int timer_reduce(timer_list *timer, unsigned long expires)
{
	return timer_rearm(timer, expires, REARM_REDUCE);
}

int KLIBC(timer_delete)(timer_list *timer)
{
	return timer_delete_common(timer, false);
}

int timer_shutdown(timer_list *timer)
{
	return timer_delete_common(timer, true);
}

int timer_delete_try_sync(timer_list *timer)
{
	return timer_try_sync_common(timer, false);
}

int timer_delete_sync(timer_list *timer)
{
	return timer_sync_common(timer, false);
}

int timer_shutdown_sync(timer_list *timer)
{
	return timer_sync_common(timer, true);
}

unsigned long round_jiffies(unsigned long j)
{
	return round_jiffies_common(j, false);
}

unsigned long round_jiffies_relative(unsigned long j)
{
	// One reading of jiffies serves both conversions; a tick between two readings would shift the
	// result.
	unsigned long now = jiffies;
	return round_jiffies_common(j + now, false) - now;
}

unsigned long round_jiffies_up(unsigned long j)
{
	return round_jiffies_common(j, true);
}

void timer_softirq_action(void)
{
	for (timer_wheel_base &base : wheel_bases)
		wheel_expire(&base);
}

void timer_tick_hook(bool user_mode)
{
	charge_tick(get_current(), user_mode);
	hrtimer_tick_expire();
	// One due base is enough, because the soft interrupt goes through all of them.
	for (timer_wheel_base &base : wheel_bases)
		if (time_after_eq(jiffies, load_once(base.next_expiry))) {
			softirq_mark_pending(TIMER_SOFTIRQ);
			break;
		}
	rcu_tick_check(user_mode);
	if (preempt_count() & PCOUNT_HARDIRQ_MASK)
		irq_work_run_lazy();
	sched_tick_event();
	posix_cpu_timers_tick_check(get_current());
}

u64 timer_next_event_ns(unsigned long basej, u64 basem)
{
	return next_event_common(basej, basem, nullptr);
}

u64 timer_idle_enter(unsigned long basej, u64 basem, bool *idle)
{
	return next_event_common(basej, basem, idle);
}

void timer_idle_exit(void) NO_THREAD_SAFETY_ANALYSIS
{
	unsigned long flags;
	timer_wheel_base *local = &wheel_bases[BASE_LOCAL];
	base_lock(local, &flags);
	// Only the local base carries the idle mark, so the global one needs no reset.
	local->is_idle = false;
	base_unlock(local, flags);
}

void timer_nohz_key_update(void)
{
	/* No system work queue yet: the key is switched on in the caller's context. */
	static_key_enable_now(&timers_nohz_active.key);
}

void timers_boot_init(void) NO_THREAD_SAFETY_ANALYSIS
{
	// Comparisons of jiffies are relative, so clock and placeholder must both start from the
	// current value before the first timer is queued.
	for (timer_wheel_base &base : wheel_bases) {
		base.cpu = 0;
		base.clk = jiffies;
		store_once(base.next_expiry, jiffies + WHEEL_NEXT_NONE);
	}
	softirq_register(TIMER_SOFTIRQ, timer_softirq_action);
}

void timer_wake_sleeper(timer_list *timer)
{
	// The timer is embedded in a timer_sleeper, from which the callback recovers the task to wake.
	timer_sleeper *s = record_of(timer, timer_sleeper, timer);
	wake_up_process(s->task);
}

void msleep(unsigned int msecs)
{
	long t = long(__msecs_to_jiffies(msecs));
	// An early wake-up returns the jiffies still to go, and the task sleeps again for that
	// remainder.
	while (t)
		t = schedule_timeout_uninterruptible(t);
}

unsigned long msleep_interruptible(unsigned int msecs)
{
	long t = long(__msecs_to_jiffies(msecs));
	// A pending signal ends the wait early, leaving the remainder in t; zero means the full time
	// passed.
	while (t && !signal_pending_check(get_current()))
		t = schedule_timeout_interruptible(t);
	return (unsigned long)t;
}

} // extern "C"
