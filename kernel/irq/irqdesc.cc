/*
 * Interrupt descriptors: the sparse store keyed by interrupt number, range
 * allocation and release, the generic dispatch path and the event core
 * that runs a line's actions.
 */
#include <norva/bug.h>
#include <norva/errno.h>
#include <norva/interrupt.h>
#include <norva/irq.h>
#include <norva/irqdomain.h>
#include <norva/kstrtox.h>
#include <norva/maple_tree.h>
#include <norva/mutex.h>
#include <norva/preempt.h>
#include <norva/printk.h>
#include <norva/random.h>
#include <norva/ratelimit.h>
#include <norva/sched.h>
#include <norva/slab.h>
#include <norva/string.h>

#include <asm/irqflags.h>

#include "internals.h"
#include "proc.h"

namespace
{
/* Descriptors by number; lookups take no lock, descriptors die after a grace period. */
constinit maple_tree sparse_irqs = MTREE_INIT(sparse_irqs, MAPLE_ALLOC_RANGE | MAPLE_USE_RCU);
// Held across the gap search and the insertions that follow it, so two allocations cannot choose
// the same numbers. Look-ups do not take it.
DEFINE_MUTEX(sparse_irq_lock);
/*
 * The descriptors of the low numbers (every line of this console's
 * controllers) also in a table, set and cleared with the tree under its
 * lock: the dispatch path's look-up is an index instead of a tree walk.
 */
constexpr unsigned DIRECT_IRQS = 64;
// A null entry means the number has no descriptor. Entries are written with store_once and read
// with load_once because readers hold no lock.
constinit irq_desc *direct_descs[DIRECT_IRQS];
// One past the highest number the store has had to cover. It only grows: releasing a range leaves
// it as it is, so it bounds a search and does not count live descriptors.
constinit unsigned nr_irqs = NR_IRQS;
constinit u32 irq_err_count;

/* The placeholder controller's ack: the line has nobody to run it. */
void ack_unbound(irq_data *d)
{
	irq_desc_report_unbound(d->common);
}

u32 startup_none(irq_data *)
{
	return 0;
}

void noop(irq_data *) {}

// Numbers from DIRECT_IRQS up are ignored, so callers pass every number without testing it. A null
// descriptor clears the entry.
void direct_desc_set(unsigned irq, irq_desc *desc)
{
	if (irq < DIRECT_IRQS)
		store_once(direct_descs[irq], desc);
}

void desc_free_rcu(rcu_callback *head)
{
	irq_desc *desc = record_of(head, irq_desc, rcu);
	kfree(desc);
}

// Builds a descriptor that is not yet in the store, or returns null when memory is short. It
// starts off disabled, masked and closed to requests; kzalloc leaves the remaining fields zero, so
// the action chain is empty.
irq_desc *desc_make(unsigned irq, module *owner)
{
	auto *desc = static_cast<irq_desc *>(kzalloc(sizeof(irq_desc), GFP_KERNEL));
	if (!desc)
		return nullptr;
	desc->stats = &desc->stat_single;
	desc->common_state = IRQD_DISABLED | IRQD_MASKED;
	desc->data.irq = irq;
	desc->data.common = desc;
	desc->data.chip = &no_irq_chip;
	desc->handle_irq = handle_unbound_irq;
	// Matches IRQD_DISABLED above: one level of disabling is outstanding, and enable_irq starts a
	// line at depth 1.
	desc->depth = 1;
	// request_threaded_irq answers -EINVAL while this bit is set; associate in the domain code
	// clears it once the line has a controller.
	desc->status = IRQ_NOREQUEST;
	desc->owner = owner;
	__init_waitqueue_head(&desc->wait_for_threads, "&desc->wait_for_threads", nullptr);
	// This first reference belongs to the store, and irq_free_desc_range gives it back after
	// erasing the entry.
	atomic_set(&desc->refcount, 1);
	return desc;
}

// The last reference defers the kfree to an RCU callback, because a reader that found the
// descriptor without a lock may still be using it.
void desc_put(irq_desc *desc)
{
	if (atomic_sub_return(1, &desc->refcount) == 0)
		call_rcu(&desc->rcu, desc_free_rcu);
}

/* The descriptor dump, bit names in the order the report lists them. */
struct bit_name {
	// Chooses the word the bit is tested in: istate when true, status when false.
	bool internal;
	u32 bit;
	const char *name;
};
constexpr bit_name dump_bits[] = {
    {false, IRQ_LEVEL, "IRQ_LEVEL"},
    {false, IRQ_PER_CPU, "IRQ_PER_CPU"},
    {false, IRQ_NOPROBE, "IRQ_NOPROBE"},
    {false, IRQ_NOREQUEST, "IRQ_NOREQUEST"},
    {false, IRQ_NOTHREAD, "IRQ_NOTHREAD"},
    {false, IRQ_NOAUTOEN, "IRQ_NOAUTOEN"},
    {true, IRQS_AUTODETECT, "IRQS_AUTODETECT"},
    {true, IRQS_REPLAY, "IRQS_REPLAY"},
    {true, IRQS_WAITING, "IRQS_WAITING"},
    {true, IRQS_PENDING, "IRQS_PENDING"},
};

// Bounds the dump, which runs to many lines per interrupt; reports beyond the burst of ten in one
// interval are dropped whole.
DEFINE_RATELIMIT_STATE(print_irq_desc_rs, 5 * 1000, 10);
} // namespace

extern "C" {
// The address of this object is itself a marker: setup_action refuses a line that still has it and
// enable_irq warns about one. IRQCHIP_SKIP_SET_WAKE lets irq_set_irq_wake succeed although there
// is no irq_set_wake callback.
const irq_chip no_irq_chip = {
    .name = "none",
    .irq_startup = startup_none,
    .irq_shutdown = noop,
    .irq_enable = noop,
    .irq_disable = noop,
    .irq_ack = ack_unbound,
    .flags = IRQCHIP_SKIP_SET_WAKE,
};

// Number 63 is read from the table and 64 walks the tree. Null means no descriptor. No reference
// is taken, so the caller must know by other means that the descriptor stays alive.
irq_desc *irq_desc_lookup(unsigned irq)
{
	if (irq < DIRECT_IRQS)
		return load_once(direct_descs[irq]);
	return static_cast<irq_desc *>(mtree_load(&sparse_irqs, irq));
}

// Finds the first descriptor at or above *irq and moves *irq to its number; the caller adds one
// before asking again. With descriptors at 5 and 9 and *irq at 6, the search leaves index at 10
// and *irq becomes 9. When nothing is found *irq keeps its value.
irq_desc *irq_desc_next(unsigned *irq)
{
	unsigned long index = *irq;
	rcu_read_lock();
	auto *desc = static_cast<irq_desc *>(mtree_find_from(&sparse_irqs, &index, ~0UL));
	rcu_read_unlock();
	/* Each descriptor is stored at its own number: the search leaves index one past it. */
	if (desc)
		*irq = unsigned(index - 1);
	return desc;
}

irq_data *irq_data_lookup(unsigned irq)
{
	irq_desc *desc = irq_desc_lookup(irq);
	return desc ? &desc->data : nullptr;
}

unsigned irq_get_nr_descriptors(void)
{
	return load_once(nr_irqs);
}

// Returns the first number of a fresh range, or a negative error. A non-negative irq demands
// exactly that start, and a negative one accepts a gap at or above from. With irq 40 and count 2,
// both 40 and 41 must be free; if the gap found starts at 42 the answer is -EEXIST.
int irq_alloc_desc_range(int irq, unsigned from, unsigned count, int, module *owner,
			 const void *affinity)
{
	if (!count)
		return -EINVAL;
	if (irq >= 0) {
		if (unsigned(irq) < from)
			return -EINVAL;
		from = unsigned(irq);
	}
	/* No managed-affinity masks exist on this one processor: none is accepted. */
	if (affinity)
		return -EINVAL;

	mutex_lock(&sparse_irq_lock);
	MAPLE_STATE(mas, &sparse_irqs, 0, 0);
	// The upper bound keeps every number representable as a positive int, since the result shares
	// its return value with the error codes.
	int ret = maple_find_gap(&mas, from, 0x7fffffff, count);
	if (ret < 0) {
		mutex_unlock(&sparse_irq_lock);
		return irq >= 0 ? -EEXIST : -ENOSPC;
	}
	unsigned start = unsigned(mas.index);
	if (irq >= 0 && start != unsigned(irq)) {
		mutex_unlock(&sparse_irq_lock);
		return -EEXIST;
	}
	if (start + count > nr_irqs) {
		// The end can pass the int range even when the start does not: start 0x7ffffffe with count
		// 2 gives 0x80000000, which is negative as an int.
		if (int(start + count) < 0) {
			mutex_unlock(&sparse_irq_lock);
			return -ENOMEM;
		}
		store_once(nr_irqs, start + count);
		irq_proc_update_width(start + count);
	}
	for (unsigned i = 0; i < count; i++) {
		irq_desc *desc = desc_make(start + i, owner);
		if (!desc || mtree_insert(&sparse_irqs, start + i, desc, GFP_KERNEL) < 0) {
			// This descriptor never reached the store, so no reader can hold it and it is freed at
			// once; the ones already inserted go through desc_put instead. kfree accepts the null
			// of a failed desc_make.
			kfree(desc);
			while (i-- > 0) {
				direct_desc_set(start + i, nullptr);
				desc_put(
				    static_cast<irq_desc *>(mtree_erase(&sparse_irqs, start + i)));
			}
			mutex_unlock(&sparse_irq_lock);
			return -ENOMEM;
		}
		direct_desc_set(start + i, desc);
		irq_sysfs_add(desc);
	}
	mutex_unlock(&sparse_irq_lock);
	return int(start);
}

// A range reaching beyond nr_irqs is ignored as a whole, while numbers inside it without a
// descriptor are skipped one by one.
void irq_free_desc_range(unsigned from, unsigned count)
{
	if (from >= nr_irqs || from + count > nr_irqs)
		return;
	mutex_lock(&sparse_irq_lock);
	for (unsigned i = 0; i < count; i++) {
		// Both look-up paths lose the entry before the reference is dropped, so no new reader can
		// find a descriptor that is on its way to being freed.
		direct_desc_set(from + i, nullptr);
		auto *desc = static_cast<irq_desc *>(mtree_erase(&sparse_irqs, from + i));
		if (desc) {
			irq_proc_unregister_line(from + i, desc);
			irq_sysfs_del(desc);
			desc_put(desc);
		}
	}
	mutex_unlock(&sparse_irq_lock);
}

int early_irq_init(void)
{
	unsigned initcnt = NR_IRQS_PREALLOC;
	if (initcnt > nr_irqs)
		nr_irqs = initcnt;
	pr_info("NR_IRQS: %d, nr_irqs: %d, preallocated irqs: %d\n", NR_IRQS, nr_irqs, initcnt);
	// Passing 0 as the number asks for a range that starts exactly at 0, so success returns 0 as
	// well.
	int ret = irq_alloc_desc_range(0, 0, initcnt, -1, nullptr, nullptr);
	return ret < 0 ? ret : 0;
}

// The descriptor argument is not used: with one processor, turning off interrupts and preemption
// keeps everyone else out of every descriptor. The returned flags must go back to irq_desc_unlock.
unsigned long irq_desc_lock(irq_desc *)
{
	unsigned long flags = arch_local_irq_save();
	preempt_disable();
	return flags;
}

void irq_desc_unlock(irq_desc *, unsigned long flags)
{
	preempt_count_sub(1);
	arch_local_irq_restore(flags);
}

// On null nothing is locked and *flags is not written, so the caller must not unlock. The
// controller's bus lock is taken first, while interrupts are still as the caller had them.
irq_desc *irq_desc_get_locked(unsigned irq, unsigned long *flags, bool bus_lock)
{
	irq_desc *desc = irq_desc_lookup(irq);
	if (!desc)
		return nullptr;
	if (bus_lock && desc->data.chip->irq_bus_lock)
		desc->data.chip->irq_bus_lock(&desc->data);
	*flags = irq_desc_lock(desc);
	return desc;
}

// Releases in the reverse order of irq_desc_get_locked, so the bus callback again runs outside the
// interrupts-off section. bus_lock must have the value given when locking.
void irq_desc_put_locked(irq_desc *desc, unsigned long flags, bool bus_lock)
{
	irq_desc_unlock(desc, flags);
	if (bus_lock && desc->data.chip->irq_bus_sync_unlock)
		desc->data.chip->irq_bus_sync_unlock(&desc->data);
}

// Accepts null, so callers can hand over a look-up result unchecked. A return of 0 says that the
// flow handler ran, not that a device handler claimed the interrupt.
int irq_desc_run_flow(irq_desc *desc)
{
	if (!desc)
		return -EINVAL;
	WARN_ON_ONCE((desc->common_state & IRQD_HANDLE_HARDIRQ) && !in_hardirq());
	desc->handle_irq(desc);
	return 0;
}

int generic_handle_domain_irq(irq_domain *domain, unsigned long hwirq)
{
	return irq_desc_run_flow(__irq_resolve_mapping(domain, hwirq, nullptr));
}

// For callers that may have interrupts enabled: the flow handler runs with them off, and the
// previous state is restored afterwards.
int generic_handle_irq_safe(unsigned irq)
{
	unsigned long flags = arch_local_irq_save();
	int ret = irq_desc_run_flow(irq_desc_lookup(irq));
	arch_local_irq_restore(flags);
	return ret;
}

void irq_desc_report_unbound(irq_desc *desc)
{
	if (!__ratelimit(&print_irq_desc_rs))
		return;
	pr_info("irq %d, desc: %p, depth: %d, count: %d, unhandled: %d\n", desc->data.irq, desc,
		desc->depth, desc->irq_count, desc->irqs_unhandled);
	pr_info("->handle_irq():  %p, %pS\n", (void *)desc->handle_irq, (void *)desc->handle_irq);
	pr_info("->irq_data.chip(): %p, %pS\n", desc->data.chip, desc->data.chip);
	pr_info("->action(): %p\n", desc->action);
	if (desc->action)
		pr_info("->action->handler(): %p, %pS\n", (void *)desc->action->handler,
			(void *)desc->action->handler);
	for (const bit_name &b : dump_bits)
		if ((b.internal ? desc->istate : desc->status) & b.bit)
			printk(KERN_INFO "%14s set\n", b.name);
}

// The flow handler every descriptor starts with. The dump is rate limited, but the counters
// advance on each call, so a storm remains visible in the statistics.
void handle_unbound_irq(irq_desc *desc)
{
	irq_desc_report_unbound(desc);
	(*desc->stats)++;
	irq_err_count++;
	desc->tot_count++;
	pr_crit("unexpected IRQ trap at vector %02x\n", desc->data.irq);
}

// Zero means that handlers are not timed.
u64 irq_duration_warn_us;

// Base 0 lets the value be decimal or carry a 0x or 0 prefix. An unreadable or zero value only
// warns and leaves the limit as it was.
int irq_option_duration_warn_us(char *value)
{
	u64 us;
	int ret = kstrtou64(value, 0, &us);
	if (ret)
		pr_warn("Unable to parse irqhandler.duration_warn_us setting: ret=%d\n", ret);
	else if (!us)
		pr_warn("Invalid irqhandler.duration_warn_us setting, must be > 0\n");
	else
		irq_duration_warn_us = us;
	return 1;
}

/* One primary handler, timed with the scheduler clock when a limit is set. */
static inline irqreturn_t run_primary(irq_action *action, unsigned irq)
{
	if (likely(!irq_duration_warn_us))
		return action->handler(int(irq), action->dev_id);
	u64 start = sched_clock_gated();
	irqreturn_t res = action->handler(int(irq), action->dev_id);
	// Nanoseconds are cut down to whole microseconds: 2500999 ns counts as 2500 us, which a limit
	// of 2500 lets pass because the comparison is strict.
	u64 us = (sched_clock_gated() - start) / 1000;
	if (us > irq_duration_warn_us)
		pr_warn("[CPU%u] long duration of IRQ[%u:%ps], took: %llu us\n", 0u, irq,
			(void *)action->handler, (unsigned long long)us);
	return res;
}

// Runs the whole chain even after one handler has claimed the interrupt, because several devices
// on a shared line may be asking at once. The results are ORed, so the caller sees IRQ_HANDLED if
// any handler returned it.
irqreturn_t irq_handle_actions(irq_desc *desc)
{
	irqreturn_t retval = IRQ_NONE;
	unsigned irq = desc->data.irq;
	for (irq_action *action = desc->action; action; action = action->next) {
		irqreturn_t res = run_primary(action, irq);
		// The rest of the chain and the flow code rely on interrupts being off, so a handler that
		// enabled them is reported and the state is put back before the next one runs.
		if (!arch_irqs_disabled_flags(arch_local_save_flags())) {
			WARN_ONCE(true, "irq %u handler %pS enabled interrupts\n", irq,
				  (void *)action->handler);
			arch_local_irq_disable();
		}
		if (res == IRQ_WAKE_THREAD) {
			if (action->thread_fn) {
				irq_wake_action_thread(desc, action);
			} else if (!(action->thread_flags & (1ul << IRQTF_WARNED))) {
				// Set before the message, so each action is reported only once however often it
				// fires.
				action->thread_flags |= 1ul << IRQTF_WARNED;
				pr_warn("IRQ %d device %s returned IRQ_WAKE_THREAD but no thread "
					"function available.",
					irq, action->name);
			}
		}
		retval |= res;
	}
	random_add_irq_event(int(irq));
	return retval;
}

// Called with the descriptor lock held and returns with it held. Only the preemption count is
// dropped around the handlers; interrupts stay off.
irqreturn_t irq_run_event(irq_desc *desc)
{
	// Cleared before the handlers run, so that an arrival noted during the run stays recorded.
	// IRQD_IN_PROGRESS, set next, is what synchronize_hardirq waits on.
	desc->istate &= ~IRQS_PENDING;
	desc->common_state |= IRQD_IN_PROGRESS;
	preempt_count_sub(1);
	irqreturn_t ret = irq_handle_actions(desc);
	if (!(desc->status & IRQ_NO_DEBUG))
		irq_account_event(desc, ret);
	preempt_count_add(1);
	desc->common_state &= ~IRQD_IN_PROGRESS;
	return ret;
}
}
