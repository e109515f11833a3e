/*
 * Requesting and freeing interrupts: installing actions with their sharing
 * rules, the oneshot protocol that keeps a line masked until its thread is
 * done, disable/enable nesting, wake-up enabling and waiting for handlers.
 *
 * An action with a thread function gets a kernel thread "irq/N-NAME"
 * (FIFO; "irq/N-s-NAME" one step lower for the secondary action of a
 * forced-threaded handler) that sleeps until the primary handler asks for
 * a run; each run is irq_thread_run_once. Before the scheduler runs no
 * thread is made, and the runs are driven through irq_thread_run_once by
 * their caller. With "threadirqs" handlers that allow it are moved into
 * their thread.
 */
#include <norva/bug.h>
#include <norva/errno.h>
#include <norva/interrupt.h>
#include <norva/err.h>
#include <norva/irq.h>
#include <norva/kthread.h>
#include <norva/printk.h>
#include <norva/rcupdate.h>
#include <norva/sched.h>
#include <norva/slab.h>
#include <norva/sched_classes.h>
#include <norva/task_work.h>
#include <norva/wait.h>

#include <asm/irqflags.h>

#include "internals.h"
#include "proc.h"

namespace
{
/* The primary handler of a thread-only request: always wakes the thread. */
irqreturn_t irq_default_primary_handler(int, void *)
{
	return IRQ_WAKE_THREAD;
}

// Set by setup_action on lines marked IRQ_NESTED_THREAD, whose work is all in the thread function.
// finalize_oneshot recognises such actions by this address, as there is no masked line of their
// own to reopen.
irqreturn_t irq_nested_primary_handler(int irq, void *)
{
	WARN(true, "Primary handler called for nested irq %d\n", irq);
	return IRQ_NONE;
}

bool flags_bit(unsigned long word, unsigned bit)
{
	return word & (1ul << bit);
}

/* The primary handler a forced-threaded action's secondary never needs. */
irqreturn_t irq_forced_secondary_handler(int irq, void *)
{
	// The address also marks an action as secondary: irq_thread_main picks its priority by it and
	// finalize_oneshot leaves such actions out.
	WARN(true, "Secondary action handler called for irq %d\n", irq);
	return IRQ_NONE;
}

/*
 * What a handler thread leaves behind when it exits unexpectedly: its
 * action, and whether it died inside a run (which counted as active).
 */
struct irq_thread_exit_work {
	task_work_entry entry;
	irq_action *action;
	bool in_run;
};

void finalize_oneshot_locked(irq_desc *desc, irq_action *action);

// Runs as task work if a handler thread dies while its cleanup is still armed. It does what the
// lost run would have done: gives back its share of threads_active, so synchronize_irq does not
// wait for a dead thread, and finishes the oneshot step, so the line does not stay masked.
void irq_thread_exit_cleanup(task_work_entry *entry)
{
	auto *w = record_of(entry, irq_thread_exit_work, entry);
	irq_action *action = w->action;
	task_struct *t = get_current();
	pr_err("genirq: exiting task \"%s\" (%d) is an active IRQ thread (irq %d)\n", t->comm,
	       t->pid, action->irq);
	irq_desc *desc = irq_desc_lookup(action->irq);
	if (!desc)
		return;
	bool pending = test_and_clear_bit(IRQTF_RUNTHREAD, &action->thread_flags);
	if ((pending || w->in_run) && atomic_sub_return(1, &desc->threads_active) == 0)
		wake_up(&desc->wait_for_threads);
	finalize_oneshot_locked(desc, action);
}

/* The handler thread: FIFO, ready once it waits, one run per request until stopped. */
int irq_thread_main(void *data)
{
	auto *action = static_cast<irq_action *>(data);
	irq_desc *desc = irq_desc_lookup(action->irq);
	bool secondary = action->handler == irq_forced_secondary_handler;
	task_struct *me = get_current();
	if (secondary)
		sched_set_fifo_mid(me);
	else
		sched_set_fifo_default(me);
	// Lives on this thread's stack, so it must be cancelled before the function returns normally;
	// the end of the function does that if the push succeeded.
	irq_thread_exit_work exit_work = {{nullptr, irq_thread_exit_cleanup}, action, false};
	bool cleanup_armed = task_work_push(me, &exit_work.entry, TASK_WORK_NOTIFY_NONE) == 0;
	set_bit(IRQTF_READY, &action->thread_flags);
	wake_up(&desc->wait_for_threads);
	for (;;) {
		// The state is set before the request flag is read. A wake-up arriving between the read
		// and schedule() then makes the task runnable again; in the other order it would be lost
		// and the request would sit unserved.
		store_once(me->run_state, u32(TASK_INTERRUPTIBLE));
		bool run = flags_bit(load_once(action->thread_flags), IRQTF_RUNTHREAD);
		// A stop is obeyed only when no run is requested, so a run already asked for is finished
		// before the thread leaves.
		if (!run && kthread_should_stop())
			break;
		if (!run) {
			schedule();
			continue;
		}
		store_once(me->run_state, u32(TASK_RUNNING));
		// Tells the exit cleanup that a run was under way, since irq_thread_run_once has by then
		// cleared the request flag that would otherwise show it.
		exit_work.in_run = true;
		(void)irq_thread_run_once(desc, action);
		exit_work.in_run = false;
	}
	store_once(me->run_state, u32(TASK_RUNNING));
	if (cleanup_armed)
		(void)task_work_cancel_by_func(me, irq_thread_exit_cleanup);
	return 0;
}

/* Makes the action's handler thread, not yet woken, once the scheduler runs; 0 or an error. */
int irq_thread_make(irq_action *action, bool secondary)
{
	// Both cases count as success with action->thread left null, so users of that field have to
	// test it.
	if (!action->thread_fn || !irq_threads_possible())
		return 0;
	task_struct *t = secondary
			     ? kthread_create_on_node(irq_thread_main, action, -1, "irq/%u-s-%s",
						      action->irq, action->name)
			     : kthread_create_on_node(irq_thread_main, action, -1, "irq/%u-%s",
						      action->irq, action->name);
	if (is_error_ptr(t))
		return ptr_error(t);
	action->thread = t;
	set_bit(IRQTF_TASK_REF, &action->thread_flags);
	return 0;
}

/* Wakes a new handler thread and waits until it reached its wait loop. */
void irq_thread_wake_ready(irq_desc *desc, irq_action *action)
{
	// Takes a missing action or thread as nothing to do, so setup_action can pass the secondary
	// action unchecked.
	if (!action || !action->thread)
		return;
	(void)wake_up_process(action->thread);
	// Waiting here means that a successful request returns with the thread's priority set and its
	// exit cleanup already pushed.
	wait_event(desc->wait_for_threads, test_bit(IRQTF_READY, &action->thread_flags));
}

// Harmless on a null action or one without a thread, and on a second call, because the pointer is
// cleared. The caller frees the action after this, so the thread must be gone when it returns.
void irq_thread_stop(irq_action *action)
{
	if (!action)
		return;
	if (action->thread)
		(void)kthread_stop_put(action->thread);
	action->thread = nullptr;
}

/*
 * "threadirqs": an action that may be threaded becomes oneshot with its
 * primary handler as its thread function; a thread function it had moves
 * to a secondary action. 0 or -ENOMEM.
 */
int setup_forced_threading(irq_desc *desc, irq_action *na)
{
	// Left alone are lines and actions that forbid threading, per-CPU actions, those already
	// oneshot, and thread-only requests, which have no hard handler to move.
	if (!irq_forced_threading || (desc->status & IRQ_NOTHREAD) ||
	    (na->flags & (IRQF_NO_THREAD | IRQF_PERCPU | IRQF_ONESHOT)) ||
	    na->handler == irq_default_primary_handler)
		return 0;
	// The device is not quietened until its old hard handler has run in the thread, so the line
	// has to stay masked until then.
	na->flags |= IRQF_ONESHOT;
	if (na->thread_fn) {
		// Suppose the request has handler A and thread function B. The action ends up with the
		// default primary handler and A as its thread function, and the secondary one runs B. When
		// A returns IRQ_WAKE_THREAD, irq_thread_run_once wakes the secondary.
		auto *sec = static_cast<irq_action *>(kzalloc(sizeof(irq_action), GFP_KERNEL));
		if (!sec)
			return -ENOMEM;
		sec->handler = irq_forced_secondary_handler;
		sec->thread_fn = na->thread_fn;
		sec->dev_id = na->dev_id;
		sec->irq = na->irq;
		sec->name = na->name;
		na->secondary = sec;
	}
	set_bit(IRQTF_FORCED_THREAD, &na->thread_flags);
	// Must come after the secondary action has taken the old thread function, which this
	// overwrites.
	na->thread_fn = na->handler;
	na->handler = irq_default_primary_handler;
	return 0;
}

/* A forced thread runs its function as the hard handler would: bottom halves and interrupts off. */
irqreturn_t run_thread_fn(irq_action *action)
{
	if (!flags_bit(action->thread_flags, IRQTF_FORCED_THREAD))
		return action->thread_fn(int(action->irq), action->dev_id);
	local_bh_disable();
	unsigned long flags = arch_local_irq_save();
	irqreturn_t ret = action->thread_fn(int(action->irq), action->dev_id);
	arch_local_irq_restore(flags);
	local_bh_enable();
	return ret;
}

/* Oneshot finalisation after a thread run (descriptor lock held). */
void finalize_oneshot(irq_desc *desc, irq_action *action)
{
	if (!(desc->istate & IRQS_ONESHOT) || action->handler == irq_nested_primary_handler ||
	    action->handler == irq_forced_secondary_handler)
		return;
	// Another run was requested in the meantime. It still needs the line masked and will come
	// through here itself, so the bit stays set.
	if (flags_bit(action->thread_flags, IRQTF_RUNTHREAD))
		return;
	// The line reopens when the last thread is done. With masks 1 and 2 both outstanding the word
	// is 3; the first to finish leaves 2 and the line stays masked, the second leaves 0.
	desc->threads_oneshot &= ~action->thread_mask;
	// A line disabled while the thread ran stays masked; reopening it is then up to the matching
	// enable.
	if (!desc->threads_oneshot && !(desc->common_state & IRQD_DISABLED) &&
	    (desc->common_state & IRQD_MASKED)) {
		// For controllers that expect the end of interrupt only after the threads have finished,
		// it is sent just before the unmask.
		if ((desc->data.chip->flags & IRQCHIP_EOI_THREADED) && desc->data.chip->irq_eoi)
			desc->data.chip->irq_eoi(&desc->data);
		irq_line_unmask(desc);
	}
}

/* The same under the bus and descriptor locks, once the hard handler is out. */
void finalize_oneshot_locked(irq_desc *desc, irq_action *action)
{
	unsigned long flags;
	irq_desc_get_locked(desc->data.irq, &flags, true);
	// While the hard handler is still on its way out it may be using the same state, so the locks
	// are dropped between looks to let it finish, and the flag is tested again under them.
	while (desc->common_state & IRQD_IN_PROGRESS) {
		irq_desc_put_locked(desc, flags, true);
		cpu_relax();
		irq_desc_get_locked(desc->data.irq, &flags, true);
	}
	finalize_oneshot(desc, action);
	irq_desc_put_locked(desc, flags, true);
}

int install_action(unsigned irq, irq_desc *desc, irq_action *na);

/*
 * Installs a filled action with its handler threads, which are woken and
 * ready when it returns; 0 or a negative error (the threads then stopped).
 */
int setup_action(unsigned irq, irq_desc *desc, irq_action *na)
{
	const irq_chip *chip = desc->data.chip;
	if (chip == &no_irq_chip)
		return -ENOSYS;
	// A request without a trigger takes the one recorded for the line, for example from its
	// interrupt specifier, so the sharing check later compares real types.
	if (!(na->flags & IRQF_TRIGGER_MASK))
		na->flags |= desc->common_state & IRQ_TYPE_SENSE_MASK;
	if ((na->flags & IRQF_ONESHOT) && !na->thread_fn)
		WARN(true, "irq %u: oneshot requested without a thread function\n", irq);
	int ret = 0;
	// A nested line gets no thread of its own and its hard handler is never meant to run, so a
	// thread function is required and the given primary handler is replaced.
	if (desc->status & IRQ_NESTED_THREAD) {
		if (!na->thread_fn)
			return -EINVAL;
		na->handler = irq_nested_primary_handler;
	} else {
		ret = setup_forced_threading(desc, na);
		if (!ret)
			ret = irq_thread_make(na, false);
		if (!ret && na->secondary)
			ret = irq_thread_make(na->secondary, true);
	}
	// Such a controller needs no masking between handler and thread. Dropping the flag after
	// setup_forced_threading also covers the oneshot it may have added.
	if (chip->flags & IRQCHIP_ONESHOT_SAFE)
		na->flags &= ~IRQF_ONESHOT;
	if (!ret)
		ret = install_action(irq, desc, na);
	if (ret) {
		// The threads are stopped before returning because the caller frees both actions on
		// failure.
		irq_thread_stop(na);
		irq_thread_stop(na->secondary);
		return ret;
	}
	// Done after install_action has released the locks, since waiting for the thread to get ready
	// can sleep.
	irq_thread_wake_ready(desc, na);
	irq_thread_wake_ready(desc, na->secondary);
	return 0;
}

/* The locked part of the installation: sharing rules, the line's start. */
int install_action(unsigned irq, irq_desc *desc, irq_action *na)
{
	const irq_chip *chip = desc->data.chip;

	unsigned long flags;
	irq_desc_get_locked(irq, &flags, true);
	// Asked for with the first action only; the controller keeps the resources until the last
	// action is gone.
	if (!desc->action && chip->irq_request_resources) {
		int ret = chip->irq_request_resources(&desc->data);
		if (ret) {
			pr_err("genirq: Failed to request resources for %s (irq %d) on irqchip "
			       "%s\n",
			       na->name, irq, chip->name);
			irq_desc_put_locked(desc, flags, true);
			return ret;
		}
	}

	irq_action **link = &desc->action;
	irq_action *old = *link;
	u32 thread_mask = 0;
	bool shared = false;
	int ret = 0;
	if (old) {
		if (desc->istate & IRQS_NMI) {
			pr_err("genirq: Invalid attempt to share NMI for %s (irq %d) on irqchip "
			       "%s.\n",
			       na->name, irq, chip->name);
			ret = -EINVAL;
			goto out;
		}
		// If the line has no type yet, the newcomer's own trigger is adopted and recorded, so the
		// comparison below passes on that point.
		u32 oldtype = (desc->common_state & IRQD_TYPE_SET)
				  ? desc->common_state & IRQ_TYPE_SENSE_MASK
				  : na->flags & IRQF_TRIGGER_MASK;
		if (!(desc->common_state & IRQD_TYPE_SET))
			desc->common_state |= oldtype | IRQD_TYPE_SET;
		// A conditional request follows the line: it becomes oneshot only when the action already
		// there is, which avoids the mismatch tested next.
		if ((na->flags & IRQF_COND_ONESHOT) && (old->flags & IRQF_ONESHOT))
			na->flags |= IRQF_ONESHOT;
		// Both sides must agree to share, use the same trigger, and match in their per-CPU and
		// oneshot flags. Looking at the first action is enough, as each later one had to pass the
		// same test against it.
		if (!(old->flags & na->flags & IRQF_SHARED) ||
		    oldtype != (na->flags & IRQF_TRIGGER_MASK) ||
		    ((old->flags ^ na->flags) & (IRQF_PERCPU | IRQF_ONESHOT))) {
			if (!(na->flags & IRQF_PROBE_SHARED))
				pr_err("genirq: Flags mismatch irq %d. %08x (%s) vs. %08x (%s)\n",
				       irq, na->flags, na->name, old->flags, old->name);
			ret = -EBUSY;
			goto out;
		}
		// Walks to the tail, where the new action will be linked, and collects the thread bits in
		// use on the way.
		do {
			thread_mask |= old->thread_mask;
			link = &old->next;
			old = *link;
		} while (old);
		shared = true;
	}

	if (na->flags & IRQF_ONESHOT) {
		// Each oneshot action needs its own bit in threads_oneshot; with all of them taken no
		// further one can be tracked.
		if (thread_mask == ~0u) {
			ret = -EBUSY;
			goto out;
		}
		// With bits 1011 taken, adding one gives 1100, and the complement keeps only 0100 of it.
		na->thread_mask = ~thread_mask & (thread_mask + 1); /* the lowest free bit */
	} else if (na->handler == irq_default_primary_handler &&
		   !(chip->flags & IRQCHIP_ONESHOT_SAFE)) {
		// Nothing would quieten the device before its thread runs. With the line left open, a
		// level interrupt would fire again at once and the thread might never get to run.
		pr_err("genirq: Threaded irq requested with handler=NULL and !ONESHOT for %s "
		       "(irq %d)\n",
		       na->name, irq);
		ret = -EINVAL;
		goto out;
	}

	if (!shared) {
		if (na->flags & IRQF_TRIGGER_MASK) {
			// The trigger is programmed before the line is started, so it does not open with the
			// wrong sense. A refusal ends the request with the chain still empty.
			ret = irq_apply_trigger(desc, na->flags & IRQF_TRIGGER_MASK);
			if (ret)
				goto out;
		}
		desc->common_state |= IRQD_ACTIVATED;
		// Clears what an earlier user of the line left behind, so a former oneshot or spurious
		// shut-off does not carry over.
		desc->istate &=
		    ~(IRQS_AUTODETECT | IRQS_SPURIOUS_OFF | IRQS_ONESHOT | IRQS_WAITING);
		desc->common_state &= ~IRQD_IN_PROGRESS;
		if (na->flags & IRQF_PERCPU) {
			desc->status |= IRQ_PER_CPU;
			desc->common_state |= IRQD_PER_CPU;
			if (na->flags & IRQF_NO_DEBUG)
				desc->status |= IRQ_NO_DEBUG;
		}
		if (irq_debug_disabled())
			desc->status |= IRQ_NO_DEBUG;
		if (na->flags & IRQF_ONESHOT)
			desc->istate |= IRQS_ONESHOT;
		if (na->flags & IRQF_NOBALANCING) {
			desc->status |= IRQ_NO_BALANCING;
			desc->common_state |= IRQD_NO_BALANCING;
		}
		// Without auto-enable the line stays off until enable_irq. The action is linked only after
		// this start, but the descriptor lock keeps interrupts off until then, so the hard handler
		// path does not meet an empty chain.
		if (!(na->flags & IRQF_NO_AUTOEN) && !(desc->status & IRQ_NOAUTOEN))
			(void)irq_line_startup(desc, true, false);
		else
			WARN_ON_ONCE(na->flags & IRQF_SHARED);
	} else if ((na->flags & IRQF_TRIGGER_MASK) &&
		   (na->flags & IRQF_TRIGGER_MASK) != (desc->common_state & IRQ_TYPE_SENSE_MASK)) {
		pr_warn("irq %d uses trigger mode %u; requested %u\n", irq,
			desc->common_state & IRQ_TYPE_SENSE_MASK, na->flags & IRQF_TRIGGER_MASK);
	}

	*link = na;
	// The line had been shut off because nobody claimed its interrupts. The new action may be the
	// missing owner, so that one level of disabling is undone; the line starts only if no other
	// disable is outstanding.
	if (desc->istate & IRQS_SPURIOUS_OFF) {
		desc->istate &= ~IRQS_SPURIOUS_OFF;
		if (desc->depth && !--desc->depth)
			(void)irq_line_startup(desc, true, false);
	}
	irq_update_proc_visibility(desc);
out:
	// Gives back the resources taken above, but only if no other action is using the line.
	if (ret && !desc->action && chip->irq_release_resources)
		chip->irq_release_resources(&desc->data);
	irq_desc_put_locked(desc, flags, true);
	if (!ret)
		irq_proc_register_action(irq, desc, na);
	return ret;
}

// Spins until the hard handlers are out. It must not be called from the line's own handler, where
// the flag could not clear.
void synchronize_hardirq(irq_desc *desc)
{
	while (load_once(desc->common_state) & IRQD_IN_PROGRESS)
		cpu_relax();
}

/*
 * Unlinks the action with the cookie (the per-CPU cookie for per-CPU
 * lines), waits for its handlers and threads and frees it: its name, or
 * null when none matched.
 */
const char *remove_action(unsigned irq, irq_desc *desc, void *cookie, bool percpu)
{
	// Removal waits for running handlers and may sleep, neither of which works from inside a hard
	// interrupt.
	if (in_hardirq()) {
		WARN(true, "Trying to free IRQ %d from IRQ context!\n", irq);
		return nullptr;
	}
	unsigned long flags;
	irq_desc_get_locked(irq, &flags, true);
	irq_action **link = &desc->action;
	irq_action *action;
	for (;;) {
		action = *link;
		if (!action) {
			WARN(true, "Trying to free already-free IRQ %d\n", irq);
			irq_desc_put_locked(desc, flags, true);
			return nullptr;
		}
		// The first action with the cookie is taken, so on a shared line each cookie should be
		// unique.
		if ((percpu ? action->percpu_dev_id : action->dev_id) == cookie)
			break;
		link = &action->next;
	}
	*link = action->next;
	if (!desc->action) {
		desc->status &= ~IRQ_DISABLE_UNLAZY;
		irq_line_shutdown(desc);
	}
	irq_update_proc_visibility(desc);
	irq_desc_put_locked(desc, flags, true);
	// Unlinking stops new runs, but a handler or thread started earlier may still be using the
	// action. Nothing it refers to may be released before this wait.
	synchronize_irq(irq);
	if (!desc->action && desc->data.chip->irq_release_resources) {
		irq_desc_get_locked(irq, &flags, true);
		desc->data.chip->irq_release_resources(&desc->data);
		irq_desc_put_locked(desc, flags, true);
	}
	irq_proc_unregister_action(desc, action);
	// Primary and secondary threads are stopped before the kfree calls below, as each holds a
	// pointer to its action for its whole life.
	irq_thread_stop(action);
	irq_thread_stop(action->secondary);
	// The action stores only a pointer to the requester's string, so the name can still be
	// returned after the action is freed.
	const char *name = action->name;
	kfree(action->secondary);
	kfree(action);
	return name;
}
} // namespace

extern "C" {
bool irq_forced_threading;

int irq_option_threadirqs(char *)
{
	irq_forced_threading = true;
	return 0;
}

// Requests a thread run. Requests made before the thread picks up the first one merge into a
// single run, because the flag is already set and the rest is skipped.
void irq_wake_action_thread(irq_desc *desc, irq_action *action)
{
	// A thread on its way out will serve no more runs; counting one for it would leave
	// synchronize_irq waiting.
	if (action->thread && (action->thread->flags & TASK_FLAG_EXITING))
		return;
	if (test_and_set_bit(IRQTF_RUNTHREAD, &action->thread_flags))
		return;
	// The oneshot bit and the active count are set before the thread is woken, so a fast thread
	// cannot finish before they are in place.
	desc->threads_oneshot |= action->thread_mask;
	atomic_add(1, &desc->threads_active);
	if (action->thread)
		(void)wake_up_process(action->thread);
}

// Performs one requested run and returns true, or returns false if none was pending.
bool irq_thread_run_once(irq_desc *desc, irq_action *action)
{
	// The request is taken before the function runs, so one that arrives during the run sets the
	// flag anew and leads to another run.
	if (!test_and_clear_bit(IRQTF_RUNTHREAD, &action->thread_flags))
		return false;
	irqreturn_t ret = run_thread_fn(action);
	if (ret == IRQ_HANDLED)
		atomic_add(1, &desc->threads_handled);
	finalize_oneshot_locked(desc, action);
	if (ret == IRQ_WAKE_THREAD) {
		// The secondary action is counted before this run's own count is dropped. threads_active
		// goes from 1 to 2 and back to 1, never through 0, so synchronize_irq waits for both
		// halves.
		if (!WARN_ON_ONCE(!action->secondary))
			irq_wake_action_thread(desc, action->secondary);
	}
	if (atomic_sub_return(1, &desc->threads_active) == 0)
		wake_up(&desc->wait_for_threads);
	return true;
}

// The name and dev_id pointers are stored, not copied, so they must stay valid until free_irq. On
// failure nothing remains installed and the actions are freed.
int request_threaded_irq(unsigned irq, irq_handler_t handler, irq_handler_t thread_fn, u32 flags,
			 const char *name, void *dev_id)
{
	if (irq == IRQ_NOTCONNECTED)
		return -ENOTCONN;
	// A shared request needs a cookie, because free_irq finds the action by it. It cannot ask to
	// start disabled either, since that would affect the other users of the line.
	if (((flags & IRQF_SHARED) && !dev_id) ||
	    ((flags & IRQF_SHARED) && (flags & IRQF_NO_AUTOEN)) ||
	    (!(flags & IRQF_SHARED) && (flags & IRQF_COND_SUSPEND)) ||
	    ((flags & IRQF_NO_SUSPEND) && (flags & IRQF_COND_SUSPEND)))
		return -EINVAL;
	irq_desc *desc = irq_desc_lookup(irq);
	// IRQ_NOREQUEST is set from allocation until a domain maps the line, so an unmapped number
	// ends here.
	if (!desc || (desc->status & IRQ_NOREQUEST))
		return -EINVAL;
	if (WARN_ON(desc->status & IRQ_PER_CPU_DEVID))
		return -EINVAL;
	if (!handler) {
		if (!thread_fn)
			return -EINVAL;
		// A thread-only request: this handler just wakes the thread, and install_action then
		// insists on IRQF_ONESHOT unless the controller can do without it.
		handler = irq_default_primary_handler;
	}
	auto *action = static_cast<irq_action *>(kzalloc(sizeof(irq_action), GFP_KERNEL));
	if (!action)
		return -ENOMEM;
	action->handler = handler;
	action->thread_fn = thread_fn;
	action->flags = flags;
	action->name = name;
	action->dev_id = dev_id;
	action->irq = irq;
	int ret = setup_action(irq, desc, action);
	if (ret) {
		kfree(action->secondary);
		kfree(action);
	}
	return ret;
}

// Success has two values: 0 when the handler runs in hard interrupt context and 1 when the line is
// nested and it runs in a thread. Callers must test for a negative result, not for non-zero.
int request_irq_either_context(unsigned irq, irq_handler_t handler, u32 flags, const char *name,
			       void *dev_id)
{
	irq_desc *desc = irq_desc_lookup(irq);
	if (!desc)
		return -EINVAL;
	if (desc->status & IRQ_NESTED_THREAD) {
		int ret = request_threaded_irq(irq, nullptr, handler, flags, name, dev_id);
		return ret ? ret : 1;
	}
	return request_threaded_irq(irq, handler, nullptr, flags | IRQF_COND_ONESHOT, name, dev_id);
}

// Waits for handlers and threads of the action to finish, then returns the name given at the
// request. Null means the number, the kind of line or the cookie did not fit.
const char *free_irq(unsigned irq, void *dev_id)
{
	irq_desc *desc = irq_desc_lookup(irq);
	if (!desc || WARN_ON(desc->status & IRQ_PER_CPU_DEVID))
		return nullptr;
	return remove_action(irq, desc, dev_id, false);
}

int request_nmi(unsigned irq, irq_handler_t handler, u32 flags, const char *name, void *dev_id)
{
	if (irq == IRQ_NOTCONNECTED)
		return -ENOTCONN;
	/* Not shared, not polled, not conditionally suspended; per-CPU. */
	if ((flags & (IRQF_SHARED | IRQF_COND_SUSPEND | IRQF_IRQPOLL)) || !(flags & IRQF_PERCPU) ||
	    !handler)
		return -EINVAL;
	irq_desc *desc = irq_desc_lookup(irq);
	// The line must be marked IRQ_NOAUTOEN, so that installing the action does not start it before
	// irq_nmi_setup has run.
	if (!desc || (desc->status & IRQ_NOREQUEST) || !(desc->status & IRQ_NOAUTOEN) ||
	    !desc->data.chip->irq_nmi_setup || WARN_ON(desc->status & IRQ_PER_CPU_DEVID))
		return -EINVAL;
	auto *action = static_cast<irq_action *>(kzalloc(sizeof(irq_action), GFP_KERNEL));
	if (!action)
		return -ENOMEM;
	action->handler = handler;
	// Forced threading is ruled out, so no secondary action can arise and the failure path has a
	// single object to free.
	action->flags = flags | IRQF_NO_THREAD | IRQF_NOBALANCING;
	action->name = name;
	action->dev_id = dev_id;
	action->irq = irq;
	int ret = setup_action(irq, desc, action);
	if (ret) {
		kfree(action);
		return ret;
	}
	unsigned long lflags;
	irq_desc_get_locked(irq, &lflags, true);
	// IRQS_NMI is set only when the controller agrees; from then on install_action refuses to
	// share the line. If it declines, the installed action is removed again.
	ret = desc->data.chip->irq_nmi_setup(&desc->data);
	if (!ret)
		desc->istate |= IRQS_NMI;
	irq_desc_put_locked(desc, lflags, true);
	if (ret) {
		(void)remove_action(irq, desc, dev_id, false);
		return -EINVAL;
	}
	return 0;
}

const char *free_nmi(unsigned irq, void *dev_id)
{
	irq_desc *desc = irq_desc_lookup(irq);
	if (!desc || WARN_ON(!(desc->istate & IRQS_NMI)) ||
	    WARN_ON(desc->status & IRQ_PER_CPU_DEVID))
		return nullptr;
	// The controller returns the line to ordinary delivery and the mark is cleared before
	// remove_action runs.
	unsigned long flags;
	irq_desc_get_locked(irq, &flags, true);
	if (desc->data.chip->irq_nmi_teardown)
		desc->data.chip->irq_nmi_teardown(&desc->data);
	desc->istate &= ~IRQS_NMI;
	irq_desc_put_locked(desc, flags, true);
	return remove_action(irq, desc, dev_id, false);
}

// The per-CPU cookie is kept in its own field and must not be null. The line must have been marked
// IRQ_PER_CPU_DEVID, the very mark that request_threaded_irq and free_irq reject.
int request_percpu_irq(unsigned irq, irq_handler_t handler, const char *name, void *percpu_dev_id)
{
	irq_desc *desc = irq_desc_lookup(irq);
	if (!desc || !percpu_dev_id || !handler || (desc->status & IRQ_NOREQUEST) ||
	    !(desc->status & IRQ_PER_CPU_DEVID))
		return -EINVAL;
	auto *action = static_cast<irq_action *>(kzalloc(sizeof(irq_action), GFP_KERNEL));
	if (!action)
		return -ENOMEM;
	action->handler = handler;
	action->flags = IRQF_PERCPU | IRQF_NO_SUSPEND;
	action->name = name;
	action->percpu_dev_id = percpu_dev_id;
	action->irq = irq;
	int ret = setup_action(irq, desc, action);
	if (ret)
		kfree(action);
	return ret;
}

const char *free_percpu_irq(unsigned irq, void *percpu_dev_id)
{
	irq_desc *desc = irq_desc_lookup(irq);
	if (!desc || !(desc->status & IRQ_PER_CPU_DEVID))
		return nullptr;
	return remove_action(irq, desc, percpu_dev_id, true);
}

// Drives the controller directly and leaves the depth count alone, so these calls do not nest as
// enable_irq and disable_irq do.
void enable_percpu_irq(unsigned irq, u32 type)
{
	unsigned long flags;
	irq_desc *desc = irq_desc_get_locked(irq, &flags, true);
	if (!desc)
		return;
	type &= IRQ_TYPE_SENSE_MASK;
	// No trigger given means keep the one recorded for the line. If that is none as well, nothing
	// is programmed and the line is simply enabled.
	if (type == IRQ_TYPE_NONE)
		type = desc->common_state & IRQ_TYPE_SENSE_MASK;
	if (type != IRQ_TYPE_NONE && irq_apply_trigger(desc, type)) {
		WARN(true, "failed to set type for IRQ%d\n", irq);
	} else {
		const irq_chip *chip = desc->data.chip;
		if (chip->irq_enable)
			chip->irq_enable(&desc->data);
		else if (chip->irq_unmask)
			chip->irq_unmask(&desc->data);
	}
	irq_desc_put_locked(desc, flags, true);
}

void disable_percpu_irq(unsigned irq)
{
	unsigned long flags;
	irq_desc *desc = irq_desc_get_locked(irq, &flags, true);
	if (!desc)
		return;
	const irq_chip *chip = desc->data.chip;
	if (chip->irq_disable)
		chip->irq_disable(&desc->data);
	else if (chip->irq_mask)
		chip->irq_mask(&desc->data);
	irq_desc_put_locked(desc, flags, true);
}

// The line must already carry IRQS_NMI. A missing setup callback and one that fails both end as
// -EINVAL.
int prepare_percpu_nmi(unsigned irq)
{
	unsigned long flags;
	irq_desc *desc = irq_desc_get_locked(irq, &flags, true);
	if (!desc)
		return -EINVAL;
	int ret = 0;
	if (WARN(!(desc->istate & IRQS_NMI),
		 "prepare_percpu_nmi called for a non-NMI interrupt: irq %u\n", irq)) {
		ret = -EINVAL;
	} else if (!desc->data.chip->irq_nmi_setup || desc->data.chip->irq_nmi_setup(&desc->data)) {
		pr_err("genirq: Failed to setup NMI delivery: irq %u\n", irq);
		ret = -EINVAL;
	}
	irq_desc_put_locked(desc, flags, true);
	return ret;
}

void teardown_percpu_nmi(unsigned irq)
{
	unsigned long flags;
	irq_desc *desc = irq_desc_get_locked(irq, &flags, true);
	if (!desc)
		return;
	if (!WARN_ON(!(desc->istate & IRQS_NMI)) && desc->data.chip->irq_nmi_teardown)
		desc->data.chip->irq_nmi_teardown(&desc->data);
	irq_desc_put_locked(desc, flags, true);
}

// -EINVAL stands for an unknown number as well as for a controller without the callback; otherwise
// the callback's own result is returned.
int irq_set_irqchip_state(unsigned irq, u32 which, bool state)
{
	unsigned long flags;
	irq_desc *desc = irq_desc_get_locked(irq, &flags, true);
	if (!desc)
		return -EINVAL;
	int ret = desc->data.chip->irq_set_state
		      ? desc->data.chip->irq_set_state(&desc->data, which, state)
		      : -EINVAL;
	irq_desc_put_locked(desc, flags, true);
	return ret;
}

// Requests a run of the thread without a hardware interrupt. The bus lock is left out here. Only
// the first action with the cookie is considered, and one without a thread function is passed
// over.
void irq_wake_thread(unsigned irq, void *dev_id)
{
	unsigned long flags;
	irq_desc *desc = irq_desc_get_locked(irq, &flags, false);
	if (!desc)
		return;
	for (irq_action *a = desc->action; a; a = a->next)
		if (a->dev_id == dev_id) {
			if (a->thread_fn)
				irq_wake_action_thread(desc, a);
			break;
		}
	irq_desc_put_locked(desc, flags, false);
}

int disable_irq_nosync(unsigned irq)
{
	unsigned long flags;
	irq_desc *desc = irq_desc_get_locked(irq, &flags, true);
	if (!desc)
		return -EINVAL;
	// Only the first disable touches the line; later ones just count. After two disables the depth
	// is 2, and two calls of enable_irq are needed to open the line again.
	if (!desc->depth++)
		irq_line_disable(desc);
	irq_desc_put_locked(desc, flags, true);
	return 0;
}

// Also waits for handlers already running, so it must not be called from the line's own handler or
// thread, which would wait for itself; disable_irq_nosync is for that case.
void disable_irq(unsigned irq)
{
	if (disable_irq_nosync(irq) == 0)
		synchronize_irq(irq);
}

void enable_irq(unsigned irq)
{
	unsigned long flags;
	irq_desc *desc = irq_desc_get_locked(irq, &flags, true);
	if (!desc)
		return;
	if (!desc->data.chip || desc->data.chip == &no_irq_chip) {
		WARN(true, "enable_irq before setup/request_irq: irq %u\n", irq);
	} else if (desc->depth == 0 || (desc->depth == 1 && (desc->istate & IRQS_SUSPENDED))) {
		// There is no disable left for this call to undo, or the one left belongs to suspend. The
		// depth stays as it is, because going below zero would break the count for later callers.
		WARN(true, "Unbalanced enable for IRQ %d\n", irq);
	} else if (desc->depth == 1) {
		desc->status |= IRQ_NOPROBE;
		(void)irq_line_startup(desc, true, true);
	} else {
		// Other disables are still outstanding: from depth 3 this leaves 2 and the line stays off.
		desc->depth--;
	}
	irq_desc_put_locked(desc, flags, true);
}

void synchronize_irq(unsigned irq)
{
	irq_desc *desc = irq_desc_lookup(irq);
	if (!desc)
		return;
	for (;;) {
		synchronize_hardirq(desc);
		// The flag is read again under the lock, since a new interrupt may have started after the
		// spin ended.
		unsigned long flags = irq_desc_lock(desc);
		bool busy = desc->common_state & IRQD_IN_PROGRESS;
		// The controller may hold an interrupt as active that has not yet reached the flow
		// handler, which the flag alone cannot show. If the query fails, the flag decides.
		if (!busy && desc->data.chip->irq_get_state) {
			bool active = false;
			if (!desc->data.chip->irq_get_state(&desc->data, 0, &active))
				busy = active;
		}
		irq_desc_unlock(desc, flags);
		if (!busy)
			break;
	}
	/* Then every requested run of the handler threads; the last one wakes the queue. */
	if (irq_threads_possible())
		wait_event(desc->wait_for_threads, !atomic_read(&desc->threads_active));
}

int irq_set_irq_wake(unsigned irq, u32 on)
{
	unsigned long flags;
	irq_desc *desc = irq_desc_get_locked(irq, &flags, true);
	if (!desc)
		return -EINVAL;
	int ret = 0;
	const irq_chip *chip = desc->data.chip;
	if (desc->istate & IRQS_NMI) {
		ret = -EINVAL;
	} else if (on) {
		// Calls nest, and only the first enable and the last disable reach the controller. Two
		// enables followed by one disable leave the line able to wake the system.
		if (desc->wake_depth++ == 0) {
			if (!(chip->flags & IRQCHIP_SKIP_SET_WAKE))
				ret = chip->irq_set_wake ? chip->irq_set_wake(&desc->data, 1)
							 : -ENXIO;
			// A refusal puts the count back to 0, so the next enable asks the controller again.
			if (ret)
				desc->wake_depth = 0;
			else
				desc->common_state |= IRQD_WAKEUP_SET;
		}
	} else if (desc->wake_depth == 0) {
		WARN(true, "Unbalanced IRQ %d wake disable\n", irq);
	} else if (--desc->wake_depth == 0) {
		if (!(chip->flags & IRQCHIP_SKIP_SET_WAKE))
			ret = chip->irq_set_wake ? chip->irq_set_wake(&desc->data, 0) : -ENXIO;
		// The line is still armed in the controller, so the count returns to 1 and the caller can
		// try the disable again.
		if (ret)
			desc->wake_depth = 1;
		else
			desc->common_state &= ~IRQD_WAKEUP_SET;
	}
	irq_desc_put_locked(desc, flags, true);
	return ret;
}
}
