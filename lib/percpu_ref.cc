/*
 * Per-CPU reference counts: set-up and teardown, and the switches between
 * per-CPU and atomic mode. Every mode change holds percpu_ref_mode_lock
 * (interrupts off); a switch to atomic mode waits for an RCU grace period,
 * after which no get or put can still be using the per-CPU counter, and
 * then folds that counter into the shared count.
 */
#include <norva/bug.h>
#include <norva/errno.h>
#include <norva/kernel.h>
#include <norva/mm_debug.h>
#include <norva/percpu-refcount.h>
#include <norva/printk.h>
#include <norva/slab.h>
#include <norva/wait.h>

namespace
{

DEFINE_SPINLOCK(percpu_ref_mode_lock);
// Shared by all refs, so a wake-up may concern another ref; a waiter tests its own confirm_switch
// again.
DEFINE_WAITQUEUE_HEAD(percpu_ref_mode_waitq);
constinit atomic_t percpu_ref_underflows = ATOMIC_INIT(0);

// The word holds the counter's address with the mode flags in its low bits, which are masked off
// here. The result is null once percpu_ref_free_counter has run.
inline int *counter_of(const percpu_ref *ref)
{
	return reinterpret_cast<int *>(ref->percpu_count_ptr & ~__PERCPU_REF_ATOMIC_DEAD);
}

inline bool force_atomic(const percpu_ref_data *data)
{
	return data->flags & PERCPU_REF_FORCE_ATOMIC;
}

inline bool reinit_allowed(const percpu_ref_data *data)
{
	return data->flags & PERCPU_REF_REINIT_OK;
}

// A non-null confirm_switch marks a switch as pending, so a caller without a callback still needs
// some function stored there.
void percpu_ref_confirm_nothing(percpu_ref *ref)
{
	(void)ref;
}

void switch_to_atomic_rcu(rcu_callback *head)
{
	percpu_ref_data *data = record_of(head, percpu_ref_data, rcu);
	percpu_ref *ref = data->ref;
	int *counter = counter_of(ref);
	unsigned long sum = 0;
	unsigned cpu;

	// One CPU's counter may be negative when a get and its put ran on different CPUs; only the sum
	// has a meaning. Counters 5 and -3 add up to 2 modulo 2^32, and subtracting the bias undoes
	// the one added when per-CPU mode began.
	for_each_possible_cpu(cpu) sum += unsigned(*per_cpu_ptr(counter, cpu));
	atomic_add(int(sum - PERCPU_COUNT_BIAS), &data->count);
	int count = atomic_read(&data->count);
	if (WARN_ONCE(count <= 0, "percpu ref (%ps) <= 0 (%ld) after switching to atomic",
		      reinterpret_cast<void *>(data->release), long(count))) {
		if (atomic_add_return(1, &percpu_ref_underflows) <= 3) {
			pr_err("%s: %s(): percpu_ref underflow", "percpu_ref_switch_to_atomic_rcu",
			       "percpu_ref_switch_to_atomic_rcu");
			mm_dump_object(data);
		}
	}

	data->confirm_switch(ref);
	// Cleared before the wake-up because waiters test this field, and before the counter is freed
	// because percpu_ref_free_counter warns while it is set.
	data->confirm_switch = nullptr;
	wake_up_all(&percpu_ref_mode_waitq);
	if (!reinit_allowed(data))
		percpu_ref_free_counter(ref);
	/* The reference taken when the switch started. */
	percpu_ref_put(ref);
}

void switch_to_atomic(percpu_ref *ref, percpu_ref_func_t confirm)
{
	if (ref->percpu_count_ptr & __PERCPU_REF_ATOMIC) {
		if (confirm)
			confirm(ref);
		return;
	}
	// The flag must be set before call_rcu: only then does the grace period cover the users that
	// saw per-CPU mode, and the callback sums counters that no longer change.
	ref->percpu_count_ptr |= __PERCPU_REF_ATOMIC;
	ref->data->confirm_switch = confirm ? confirm : percpu_ref_confirm_nothing;
	percpu_ref_get(ref);
	call_rcu(&ref->data->rcu, switch_to_atomic_rcu);
}

void switch_to_percpu(percpu_ref *ref)
{
	int *counter = counter_of(ref);
	unsigned cpu;

	BUG_ON(!counter);
	if (!(ref->percpu_count_ptr & __PERCPU_REF_ATOMIC))
		return;
	if (WARN_ON_ONCE(!reinit_allowed(ref->data)))
		return;
	// The bias keeps the shared count away from zero while gets and puts go to the per-CPU
	// counters.
	atomic_add(int(PERCPU_COUNT_BIAS), &ref->data->count);
	for_each_possible_cpu(cpu) * per_cpu_ptr(counter, cpu) = 0;
	// A CPU that sees the flag cleared must also see its counter zeroed, or it would count on top
	// of a stale value.
	smp_wmb();
	store_once(ref->percpu_count_ptr, ref->percpu_count_ptr & ~__PERCPU_REF_ATOMIC);
}

/* Called with the mode lock held; drops it around each wait for a pending switch. */
void switch_mode(percpu_ref *ref, percpu_ref_func_t confirm,
		 unsigned long *flags) NO_THREAD_SAFETY_ANALYSIS
{
	percpu_ref_data *data = ref->data;

	// A loop, since another task may start a new switch while the lock is dropped.
	while (data->confirm_switch) {
		wait_entry wait;
		init_wait_entry(&wait, 0);
		(void)prepare_to_wait_event(&percpu_ref_mode_waitq, &wait, TASK_UNINTERRUPTIBLE);
		// Tested again after queueing, so a switch that finishes in between is not slept through.
		if (data->confirm_switch) {
			spin_unlock_irqrestore(&percpu_ref_mode_lock, *flags);
			schedule();
			spin_lock_irqsave(&percpu_ref_mode_lock, *flags);
		}
		finish_wait(&percpu_ref_mode_waitq, &wait);
	}
	if (force_atomic(data) || percpu_ref_is_dying(ref))
		switch_to_atomic(ref, confirm);
	else
		switch_to_percpu(ref);
}

} // namespace

extern "C" {

int percpu_ref_setup(percpu_ref *ref, percpu_ref_func_t release, unsigned flags, gfp_mask gfp)
{
	unsigned long start = 0;

	ref->data = nullptr;
	ref->percpu_count_ptr = reinterpret_cast<unsigned long>(
	    pcpu_alloc_noprof(sizeof(int), alignof(int), false, gfp));
	if (!ref->percpu_count_ptr)
		return -ENOMEM;
	percpu_ref_data *data = static_cast<percpu_ref_data *>(kzalloc(sizeof(*data), gfp));
	if (!data) {
		free_percpu(reinterpret_cast<void *>(ref->percpu_count_ptr));
		ref->percpu_count_ptr = 0;
		return -ENOMEM;
	}
	if (flags & PERCPU_REF_INIT_ATOMIC)
		data->flags |= PERCPU_REF_FORCE_ATOMIC;
	if (flags & PERCPU_REF_ALLOW_REINIT)
		data->flags |= PERCPU_REF_REINIT_OK;
	// The count starts at 1 for the initial reference, plus the bias in per-CPU mode, and at 0 for
	// a dead ref. Starting atomic or dead also grants reinit, without which switch_to_percpu
	// refuses to leave atomic mode.
	if (flags & (PERCPU_REF_INIT_ATOMIC | PERCPU_REF_INIT_DEAD)) {
		ref->percpu_count_ptr |= __PERCPU_REF_ATOMIC;
		data->flags |= PERCPU_REF_REINIT_OK;
	} else {
		start += PERCPU_COUNT_BIAS;
	}
	if (flags & PERCPU_REF_INIT_DEAD)
		ref->percpu_count_ptr |= __PERCPU_REF_DEAD;
	else
		start++;
	atomic_set(&data->count, int(start));
	data->release = release;
	data->confirm_switch = nullptr;
	data->ref = ref;
	ref->data = data;
	return 0;
}

/*
 * Frees the per-CPU counter while the word still holds its address. Once
 * the storage is released the word holds the folded count instead, which
 * must not be taken for an address: a second release frees nothing.
 */
void percpu_ref_free_counter(percpu_ref *ref)
{
	int *counter = counter_of(ref);
	if (!counter || !ref->data)
		return;
	WARN_ON_ONCE(ref->data->confirm_switch);
	free_percpu(counter);
	ref->percpu_count_ptr = __PERCPU_REF_ATOMIC_DEAD;
}

void percpu_ref_release_storage(percpu_ref *ref)
{
	percpu_ref_data *data = ref->data;

	percpu_ref_free_counter(ref);
	if (!data)
		return;
	{
		spin_guard_irqsave guard(&percpu_ref_mode_lock);
		// With data about to go, the count moves into the word above the flag bits, where
		// percpu_ref_counts_zero finds it. Both steps share one lock section, so that function
		// sees either the data or the folded count.
		ref->percpu_count_ptr |= unsigned(atomic_read(&data->count))
					 << __PERCPU_REF_FLAG_BITS;
		ref->data = nullptr;
	}
	kfree(data);
}

void percpu_ref_to_atomic(percpu_ref *ref, percpu_ref_func_t confirm)
{
	unsigned long flags;
	spin_lock_irqsave(&percpu_ref_mode_lock, flags);
	ref->data->flags |= PERCPU_REF_FORCE_ATOMIC;
	switch_mode(ref, confirm, &flags);
	spin_unlock_irqrestore(&percpu_ref_mode_lock, flags);
}

void percpu_ref_to_atomic_wait(percpu_ref *ref)
{
	percpu_ref_to_atomic(ref, nullptr);
	wait_event(percpu_ref_mode_waitq, !ref->data->confirm_switch);
}

void percpu_ref_to_percpu(percpu_ref *ref)
{
	unsigned long flags;
	spin_lock_irqsave(&percpu_ref_mode_lock, flags);
	// Dropping the force flag is not enough for a dying ref: switch_mode keeps it atomic until it
	// is revived.
	ref->data->flags &= u8(~PERCPU_REF_FORCE_ATOMIC);
	switch_mode(ref, nullptr, &flags);
	spin_unlock_irqrestore(&percpu_ref_mode_lock, flags);
}

void percpu_ref_kill_and_confirm(percpu_ref *ref, percpu_ref_func_t confirm_kill)
{
	unsigned long flags;
	spin_lock_irqsave(&percpu_ref_mode_lock, flags);
	WARN_ONCE(percpu_ref_is_dying(ref), "%s called more than once on %ps!",
		  "percpu_ref_kill_and_confirm", reinterpret_cast<void *>(ref->data->release));
	// Set before switch_mode, which picks atomic mode because the ref is dying. The put after it
	// drops the initial reference from set-up.
	ref->percpu_count_ptr |= __PERCPU_REF_DEAD;
	switch_mode(ref, confirm_kill, &flags);
	percpu_ref_put(ref);
	spin_unlock_irqrestore(&percpu_ref_mode_lock, flags);
}

void percpu_ref_revive(percpu_ref *ref)
{
	unsigned long flags;
	spin_lock_irqsave(&percpu_ref_mode_lock, flags);
	WARN_ON_ONCE(!percpu_ref_is_dying(ref));
	WARN_ON_ONCE(percpu_ref_percpu_counter(ref) != nullptr);
	ref->percpu_count_ptr &= ~__PERCPU_REF_DEAD;
	// Gives back the reference that the kill dropped, before the switch can move the ref to
	// per-CPU mode.
	percpu_ref_get(ref);
	switch_mode(ref, nullptr, &flags);
	spin_unlock_irqrestore(&percpu_ref_mode_lock, flags);
}

void percpu_ref_restart(percpu_ref *ref)
{
	if (percpu_ref_counts_zero(ref))
		percpu_ref_revive(ref);
	else
		WARN_ON_ONCE(1);
}

bool percpu_ref_counts_zero(percpu_ref *ref)
{
	// In per-CPU mode the true total is not known without a switch, so the answer is false.
	if (percpu_ref_percpu_counter(ref))
		return false;
	spin_guard_irqsave guard(&percpu_ref_mode_lock);
	if (ref->data)
		return atomic_read(&ref->data->count) == 0;
	return (ref->percpu_count_ptr >> __PERCPU_REF_FLAG_BITS) == 0;
}

} /* extern "C" */
