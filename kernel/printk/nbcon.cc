/*
 * Non-blocking consoles and the flush plan. Such a console is printed by
 * its own thread "pr/%s%d", or, in emergencies and panic, at once by the
 * context that stored the message. Contexts share the console through one
 * ownership word changed by compare-and-exchange: a context of higher
 * priority may take the console over between two records, and a panic may
 * take it even from an owner in the middle of a hardware access (the
 * takeover is then marked unsafe, and the console stays unsafe).
 *
 * The flush plan decides, per message, which of the four ways of printing
 * serve it: atomic flush, printer threads, direct or deferred legacy output.
 */
#include "printk_internal.h"

#include <norva/bug.h>
#include <norva/console.h>
#include <norva/errno.h>
#include <norva/err.h>
#include <norva/init.h>
#include <norva/kernel.h>
#include <norva/kthread.h>
#include <norva/mutex.h>
#include <norva/panic.h>
#include <norva/preempt.h>
#include <norva/printk.h>
#include <norva/sched.h>
#include <norva/sched_classes.h>
#include <norva/slab.h>
#include <norva/syscore.h>

#include <asm/irqflags.h>

namespace
{

/* The ownership word, most significant bits first: owner priority (2), requested priority
 * (2), unsafe, unsafe takeover, owning processor (24), two zero bits. */
constexpr unsigned NBCON_PRIO_SHIFT = 30;
constexpr unsigned NBCON_REQ_SHIFT = 28;
constexpr u32 NBCON_UNSAFE = 1u << 27;
constexpr u32 NBCON_UNSAFE_TAKEOVER = 1u << 26;
constexpr unsigned NBCON_CPU_SHIFT = 2;
constexpr u32 NBCON_CPU_MASK = 0xffffffu;

constexpr unsigned state_prio(u32 s)
{
	return s >> NBCON_PRIO_SHIFT;
}
constexpr unsigned state_req_prio(u32 s)
{
	return (s >> NBCON_REQ_SHIFT) & 3;
}
constexpr unsigned state_cpu(u32 s)
{
	return (s >> NBCON_CPU_SHIFT) & NBCON_CPU_MASK;
}
/* Owner priority prio on processor 0, the two unsafe bits as given, nobody waiting. */
constexpr u32 state_make(unsigned prio, bool unsafe, bool unsafe_takeover)
{
	return (u32(prio) << NBCON_PRIO_SHIFT) | (unsafe ? NBCON_UNSAFE : 0) |
	       (unsafe_takeover ? NBCON_UNSAFE_TAKEOVER : 0);
}
static_assert(state_make(NBCON_PRIO_PANIC, true, true) == 0xcc000000u);

u32 state_read(const console *con)
{
	return u32(atomic_read(&con->nbcon_state));
}
bool state_replace(console *con, u32 *old, u32 val)
{
	int o = int(*old);
	bool ok = atomic_try_cmpxchg(&con->nbcon_state, &o, int(val));
	*old = u32(o);
	return ok;
}

bool owner_matches(u32 s, unsigned prio)
{
	return state_prio(s) == prio && state_cpu(s) == 0;
}

/* The emergency sections: the global count and this processor's nesting. */
constinit int emergency_count;
constinit int emergency_nesting;

/* The panic path's buffers: the console's own may belong to the context the panic interrupted. */
printk_message panic_pbufs;
/* Boot consoles share the legacy consoles' buffers. */
printk_message boot_pbufs;

/* Sets or clears the unsafe bit while this context still owns the console. */
bool nbcon_context_update_unsafe(nbcon_context *ctxt, bool unsafe)
{
	console *con = ctxt->con;
	u32 cur = state_read(con);
	for (;;) {
		if (!owner_matches(cur, ctxt->prio))
			return false;
		/* After an unsafe takeover the hardware stays suspect: the bit stays set. */
		bool keep = !unsafe && (cur & NBCON_UNSAFE_TAKEOVER);
		u32 next = (cur & ~NBCON_UNSAFE) | ((unsafe || keep) ? NBCON_UNSAFE : 0);
		if (state_replace(con, &cur, next))
			return true;
	}
}

bool nbcon_seq_try_update(nbcon_context *ctxt, u64 next)
{
	int old = int(u32(ctxt->seq));
	if (atomic_try_cmpxchg(&ctxt->con->nbcon_seq, &old, int(u32(next)))) {
		ctxt->seq = next;
		return true;
	}
	ctxt->seq = nbcon_seq_read(ctxt->con);
	return false;
}

bool nbcon_is_nbcon_usable_atomic(const console *c)
{
	return (c->flags & CON_NBCON) && console_is_usable(c, true);
}

/*
 * One record under ownership at priority prio: atomically (interrupts off,
 * inside a printk-safe section) or through the thread write under the
 * driver's lock. 0, with *backlog telling whether a record was printed;
 * -EPERM when the console could not be had; -EAGAIN when ownership was lost.
 */
[[nodiscard]] int nbcon_print_one(console *con, unsigned prio, bool use_atomic,
				  bool allow_unsafe_takeover, bool *backlog)
{
	nbcon_write_context w = {};
	w.ctxt.con = con;
	w.ctxt.prio = prio;
	w.ctxt.allow_unsafe_takeover = allow_unsafe_takeover;
	unsigned long flags;
	if (use_atomic) {
		flags = arch_local_irq_save();
		printk_deferred_section_enter();
	} else {
		con->device_lock(con, &flags);
	}
	int err = nbcon_try_acquire(&w.ctxt);
	if (!err) {
		if (nbcon_emit_next_record(&w, use_atomic))
			nbcon_release(&w.ctxt);
		else
			err = -EAGAIN;
	}
	if (use_atomic) {
		printk_deferred_section_exit();
		arch_local_irq_restore(flags);
	} else {
		con->device_unlock(con, flags);
	}
	*backlog = !err && w.ctxt.backlog;
	return err;
}

/* Prints records of one console until it is up to date with stop_seq; 0 or the first error. */
[[nodiscard]] int nbcon_atomic_flush_con(console *con, u64 stop_seq, bool allow_unsafe_takeover)
{
	while (nbcon_seq_read(con) < stop_seq) {
		bool backlog;
		int err = nbcon_print_one(con, nbcon_default_prio(), true, allow_unsafe_takeover,
					  &backlog);
		if (err)
			return err;
		if (!backlog)
			break;
	}
	return 0;
}

void nbcon_atomic_flush_all(bool allow_unsafe_takeover)
{
	for (;;) {
		u64 stop_seq = prb_seq_after_head(prb);
		console *c;
		list_for_each_entry(c, &console_list, node) if (nbcon_is_nbcon_usable_atomic(c))(
		    void) nbcon_atomic_flush_con(c, stop_seq, allow_unsafe_takeover);
		/* Records stored meanwhile, unless the printer threads have taken over. */
		if (prb_seq_after_head(prb) == stop_seq || printk_flush_plan_now().nbcon_offload)
			return;
	}
}

void nbcon_kthread_wake_fn(irq_work *work)
{
	console *con = record_of(work, console, kthread_wake);
	task_struct *t = load_once(con->kthread);
	if (t)
		(void)wake_up_process(t);
}

int nbcon_kthread_func(void *arg)
{
	console *con = static_cast<console *>(arg);
	for (;;) {
		store_once(get_current()->run_state, u32(TASK_INTERRUPTIBLE));
		if (kthread_should_stop())
			break;
		if (!nbcon_kthread_should_wakeup(con)) {
			schedule();
			continue;
		}
		store_once(get_current()->run_state, u32(TASK_RUNNING));
		(void)nbcon_kthread_print_backlog(con);
	}
	store_once(get_current()->run_state, u32(TASK_RUNNING));
	return 0;
}

void printk_hook_shutdown(void *)
{
	printk_kthreads_shutdown();
}

constexpr syscore_hook_ops printk_hook_ops = {
    .suspend = nullptr,
    .resume = nullptr,
    .shutdown = printk_hook_shutdown,
};

syscore_hook printk_syscore_hook = {{}, &printk_hook_ops, nullptr};

/* From here on printer threads may start: the scheduler and kernel threads run. */
int printk_set_kthreads_ready(void)
{
	syscore_hook_register(&printk_syscore_hook);
	console_list_mutex_lock();
	store_once(printk_kthreads_ready, true);
	printk_kthreads_check_locked();
	console_list_mutex_unlock();
	return 0;
}
subsys_initcall(printk_set_kthreads_ready);

} // namespace

extern "C" {

printk_flush_plan printk_flush_plan_compute(unsigned prio, const printk_flush_inputs *in)
{
	printk_flush_plan p = {};
	bool nbcon_served = in->have_nbcon && !in->have_boot;
	switch (prio) {
	case NBCON_PRIO_NORMAL:
		if (nbcon_served) {
			if (in->kthreads_running && !in->output_blocked)
				p.nbcon_offload = true;
			else
				p.nbcon_atomic = true;
		}
		break;
	case NBCON_PRIO_EMERGENCY:
	case NBCON_PRIO_PANIC:
		p.nbcon_atomic = nbcon_served;
		break;
	default:
		WARN_ON_ONCE(true);
		return p;
	}
	if (in->have_legacy || in->have_boot) {
		if (in->legacy_deferred)
			p.legacy_offload = !in->output_blocked;
		else
			p.legacy_direct = true;
		if (prio == NBCON_PRIO_PANIC && p.nbcon_atomic && !in->legacy_allow_panic_sync)
			p.legacy_direct = false;
	}
	return p;
}

unsigned nbcon_default_prio(void)
{
	if (panic_on_this_cpu())
		return NBCON_PRIO_PANIC;
	if (load_once(emergency_nesting))
		return NBCON_PRIO_EMERGENCY;
	return NBCON_PRIO_NORMAL;
}

printk_flush_plan printk_flush_plan_now(void)
{
	bool have_legacy = load_once(have_legacy_console);
	bool have_boot = load_once(have_boot_console);
	bool have_nbcon = load_once(have_nbcon_console);
	/* Without consoles every way is empty: spare the context's priority. */
	if (!have_legacy && !have_boot && !have_nbcon)
		return {};
	printk_flush_inputs in = {
	    .have_legacy = have_legacy,
	    .have_boot = have_boot,
	    .have_nbcon = have_nbcon,
	    .kthreads_running = load_once(printk_kthreads_running),
	    .output_blocked = load_once(printk_deferred_blocked),
	    .legacy_deferred = printk_legacy_deferred(),
	    .legacy_allow_panic_sync = load_once(legacy_allow_panic_sync),
	};
	return printk_flush_plan_compute(nbcon_default_prio(), &in);
}

int nbcon_try_acquire(nbcon_context *ctxt)
{
	console *con = ctxt->con;
	u32 cur = state_read(con);
	for (;;) {
		if (state_prio(cur) >= ctxt->prio || state_req_prio(cur) >= ctxt->prio)
			return -EPERM;
		bool taken_over = cur & NBCON_UNSAFE_TAKEOVER;
		u32 next;
		if (!(cur & NBCON_UNSAFE)) {
			next = state_make(ctxt->prio, taken_over, taken_over);
		} else {
			/* The unsafe owner is a context this one interrupted: nobody can hand over.
			 */
			if (!ctxt->allow_unsafe_takeover)
				return -EBUSY;
			if (WARN_ON_ONCE(ctxt->prio != NBCON_PRIO_PANIC))
				return -EPERM;
			next = state_make(NBCON_PRIO_PANIC, taken_over, true);
		}
		if (state_replace(con, &cur, next))
			break;
	}
	ctxt->pbufs = panic_on_this_cpu() ? &panic_pbufs : con->pbufs;
	ctxt->seq = nbcon_seq_read(con);
	return 0;
}

void nbcon_release(nbcon_context *ctxt)
{
	console *con = ctxt->con;
	u32 cur = state_read(con);
	for (;;) {
		if (!owner_matches(cur, ctxt->prio))
			break;
		bool unsafe = (cur & NBCON_UNSAFE) || (cur & NBCON_UNSAFE_TAKEOVER);
		u32 next = (cur & NBCON_UNSAFE_TAKEOVER) | (unsafe ? NBCON_UNSAFE : 0);
		if (state_replace(con, &cur, next))
			break;
	}
	ctxt->pbufs = nullptr;
}

bool nbcon_enter_unsafe(nbcon_write_context *w)
{
	bool owner = nbcon_context_update_unsafe(&w->ctxt, true);
	if (!owner)
		w->outbuf = nullptr;
	return owner;
}

bool nbcon_exit_unsafe(nbcon_write_context *w)
{
	bool owner = nbcon_context_update_unsafe(&w->ctxt, false);
	if (!owner)
		w->outbuf = nullptr;
	return owner;
}

u64 nbcon_seq_read(const console *con)
{
	u32 low = u32(atomic_read(&con->nbcon_seq));
	u64 tail = prb_first_readable_seq(prb);
	return tail + u64(s64(s32(low - u32(tail))));
}

void nbcon_seq_force(console *con, u64 seq)
{
	u64 tail = prb_first_readable_seq(prb);
	atomic_set(&con->nbcon_seq, int(u32(seq < tail ? tail : seq)));
}

bool nbcon_emit_next_record(nbcon_write_context *w, bool use_atomic)
{
	nbcon_context *ctxt = &w->ctxt;
	console *con = ctxt->con;
	printk_message *m = ctxt->pbufs;
	bool extended = con->flags & CON_EXTENDED;

	if (!nbcon_context_update_unsafe(ctxt, true))
		return false;
	ctxt->backlog = printk_get_next_message(m, ctxt->seq, extended, true);
	if (!ctxt->backlog)
		return nbcon_context_update_unsafe(ctxt, false);
	unsigned long dropped = con->dropped + (unsigned long)m->dropped;
	if (m->out_len) {
		if (dropped && !extended) {
			console_prepend_dropped(m, dropped);
			dropped = 0;
		}
		/* The previous owner was interrupted while printing this record. */
		if (u32(atomic_read(&con->nbcon_prev_seq)) == u32(m->seq)) {
			static constexpr char replay[] =
			    "** replaying previous printk message **\n";
			console_prepend_notice(m, replay, sizeof(replay) - 1);
		} else {
			atomic_set(&con->nbcon_prev_seq, int(u32(m->seq)));
		}
	}
	if (!nbcon_context_update_unsafe(ctxt, false))
		return false;

	if (m->out_len) {
		w->outbuf = m->out;
		w->len = unsigned(m->out_len);
		w->unsafe_takeover = state_read(con) & NBCON_UNSAFE_TAKEOVER;
		if (use_atomic)
			con->write_atomic(con, w);
		else
			con->write_thread(con, w);
		if (!w->outbuf)
			return false; /* the driver saw that ownership was lost */
	}

	if (!nbcon_context_update_unsafe(ctxt, true))
		return false;
	con->dropped = u32(dropped);
	(void)nbcon_seq_try_update(ctxt, m->seq + 1);
	return nbcon_context_update_unsafe(ctxt, false);
}

bool nbcon_alloc(console *con)
{
	if (!con->write_thread || !con->device_lock || !con->device_unlock) {
		WARN(true, "nbcon: console [%s%d] lacks its thread write or device lock\n",
		     con->name, con->index);
		return false;
	}
	atomic_set(&con->nbcon_state, 0);
	atomic_set(&con->nbcon_prev_seq, -1);
	/* Nothing prints until the start is forced at registration. */
	atomic_set(&con->nbcon_seq, int(u32(prb_seq_after_head(prb))));
	con->kthread_wake = irq_work IRQ_WORK_INIT(nbcon_kthread_wake_fn);
	con->kthread = nullptr;
	bool boot = con->flags & CON_BOOT;
	if (boot) {
		con->pbufs = &boot_pbufs;
	} else {
		con->pbufs =
		    static_cast<printk_message *>(kmalloc(sizeof(printk_message), GFP_KERNEL));
		if (!con->pbufs) {
			pr_err("%s%sconsole [%s%d] failed to allocate printing buffer\n", "",
			       boot ? "boot" : "", con->name, con->index);
			return false;
		}
	}
	if (load_once(printk_kthreads_ready) && !load_once(have_boot_console) &&
	    !nbcon_kthread_create(con)) {
		nbcon_free(con);
		return false;
	}
	return true;
}

void nbcon_init(console *con, u64 seq)
{
	atomic_set(&con->nbcon_state, 0);
	nbcon_seq_force(con, seq);
}

void nbcon_free(console *con)
{
	nbcon_kthread_stop(con);
	if (con->pbufs != &boot_pbufs)
		kfree(con->pbufs);
	con->pbufs = nullptr;
}

bool nbcon_legacy_emit_next_record(console *con, bool use_atomic)
{
	bool printed;
	(void)nbcon_print_one(con, nbcon_default_prio(), use_atomic, false, &printed);
	return printed;
}

void nbcon_atomic_flush_pending(void)
{
	nbcon_atomic_flush_all(false);
}

void nbcon_atomic_flush_unsafe(void)
{
	store_once(nbcon_allow_unsafe_takeover, true);
	nbcon_atomic_flush_all(true);
	store_once(nbcon_allow_unsafe_takeover, false);
}

bool nbcon_kthread_should_wakeup(console *con)
{
	if (load_once(emergency_count) || panic_is_running())
		return false;
	if (!console_is_usable(con, false))
		return false;
	printk_info info;
	return prb_read_record_info(prb, nbcon_seq_read(con), &info, nullptr);
}

unsigned nbcon_kthread_print_backlog(console *con)
{
	unsigned printed = 0;
	for (;;) {
		if (kthread_should_stop() || load_once(emergency_count) || panic_is_running())
			break;
		if (!console_is_usable(con, false))
			break;
		bool backlog;
		(void)nbcon_print_one(con, NBCON_PRIO_NORMAL, false, false, &backlog);
		if (!backlog)
			break;
		printed++;
	}
	return printed;
}

void nbcon_kthreads_wake(void)
{
	if (!load_once(printk_kthreads_running))
		return;
	console *c;
	list_for_each_entry(c, &console_list, node)
	{
		if (!(c->flags & CON_NBCON) || !load_once(c->kthread))
			continue;
		if (nbcon_kthread_should_wakeup(c))
			(void)irq_work_queue(&c->kthread_wake);
	}
}

bool nbcon_kthread_create(console *con)
{
	if (con->kthread)
		return true;
	task_struct *t =
	    kthread_create_on_node(nbcon_kthread_func, con, -1, "pr/%s%d", con->name, con->index);
	if (is_error_ptr(t)) {
		pr_err("%s%sconsole [%s%d] failed to start printing thread\n", "",
		       (con->flags & CON_BOOT) ? "boot" : "", con->name, con->index);
		return false;
	}
	set_user_nice(t, -20);
	store_once(con->kthread, t);
	(void)wake_up_process(t);
	return true;
}

void nbcon_kthread_stop(console *con)
{
	task_struct *t = con->kthread;
	if (!t)
		return;
	store_once(con->kthread, static_cast<task_struct *>(nullptr));
	(void)kthread_stop_put(t);
}

void printk_kthreads_shutdown(void)
{
	console_list_mutex_lock();
	if (printk_kthreads_running) {
		store_once(printk_kthreads_running, false);
		console *c;
		list_for_each_entry(c, &console_list, node) if (c->flags & CON_NBCON)
		    nbcon_kthread_stop(c);
		/* The threads may have stopped in the middle of a backlog. */
		nbcon_atomic_flush_pending();
	}
	console_list_mutex_unlock();
}

void printk_emergency_enter(void)
{
	preempt_disable();
	emergency_nesting++;
	emergency_count++;
}

void printk_emergency_exit(void)
{
	if (WARN_ON_ONCE(emergency_nesting == 0)) {
		preempt_enable();
		return;
	}
	emergency_nesting--;
	if (--emergency_count == 0 && printk_flush_plan_now().nbcon_offload)
		nbcon_kthreads_wake();
	preempt_enable();
}

} // extern "C"
