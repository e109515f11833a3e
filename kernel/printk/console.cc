/*
 * Console registration and legacy printing. The consoles are kept in one
 * list, the preferred console first. Whoever stores a message prints it
 * on every usable console under the console lock; a context that finds the
 * lock taken leaves the printing to its holder, which prints every record
 * that becomes readable before it lets the lock go.
 */
#include <asm/irqflags.h>
#include <asm/sections.h>
#include <norva/bug.h>
#include <norva/console.h>
#include <norva/cpuhotplug.h>
#include <norva/tty.h>
#include <norva/init.h>
#include <norva/errno.h>
#include <norva/kernel.h>
#include <norva/mutex.h>
#include <norva/panic.h>
#include <norva/printk.h>
#include <norva/semaphore.h>
#include <norva/sprintf.h>
#include <norva/string.h>
#include <norva/timer.h>

#include "printk_internal.h"

extern "C" {
bool console_keep_bootcon;
bool console_suspend_enabled = true;
bool printk_deferred_blocked;
LIST_HEAD(console_list);
constinit bool have_boot_console;
constinit bool have_legacy_console;
constinit bool have_nbcon_console;
constinit bool printk_kthreads_ready;
constinit bool printk_kthreads_running;
constinit bool legacy_allow_panic_sync;
constinit bool nbcon_allow_unsafe_takeover;
constinit bool console_may_schedule;
}

namespace
{

DEFINE_MUTEX(console_list_lock);
DEFINE_SEMAPHORE(console_sem, 1);
constinit bool console_locked;
/* The shared print buffers of the legacy consoles, used under the console lock. */
printk_message console_pbuf;

} // namespace

extern "C" {

bool console_is_usable(const console *c, bool use_atomic)
{
	if (!(c->flags & CON_ENABLED) || (c->flags & CON_SUSPENDED))
		return false;
	if (!(c->flags & CON_NBCON))
		return c->write;
	if (!use_atomic)
		return c->write_thread;
	if (!c->write_atomic)
		return false;
	/* An unsafe atomic write serves only as the last resort of a panic. */
	if ((c->flags & CON_NBCON_ATOMIC_UNSAFE) &&
	    !(panic_on_this_cpu() && load_once(nbcon_allow_unsafe_takeover)))
		return false;
	return true;
}

void console_prepend_notice(printk_message *m, const char *notice, size_t len)
{
	size_t room = PRINTK_OUTPUT_BYTES - 1 - len;
	size_t text = min(m->out_len, room);
	KLIBC(memmove)(m->out + len, m->out, text);
	KLIBC(memcpy)(m->out, notice, len);
	m->out_len = len + text;
	m->out[m->out_len] = '\0';
}

void console_prepend_dropped(printk_message *m, unsigned long dropped)
{
	int n = KLIBC(snprintf)(m->scratch, sizeof(m->scratch),
				"** %lu printk messages dropped **\n", dropped);
	console_prepend_notice(m, m->scratch, size_t(n));
}

void console_list_mutex_lock(void) ACQUIRE(console_list_lock)
{
	mutex_lock(&console_list_lock);
}

void console_list_mutex_unlock(void) RELEASE(console_list_lock)
{
	mutex_unlock(&console_list_lock);
}

} // extern "C"

namespace
{

/* Prints the console's next record; false when none is readable. */
bool console_emit_next(console *c)
{
	printk_message *m = &console_pbuf;
	bool extended = c->flags & CON_EXTENDED;
	if (!printk_get_next_message(m, c->seq, extended, true))
		return false;
	c->dropped += u32(m->dropped);
	c->seq = m->seq + 1;
	if (!m->out_len)
		return true; /* suppressed by the console level */
	if (c->dropped && !extended) {
		console_prepend_dropped(m, c->dropped);
		c->dropped = 0;
	}
	unsigned long irq = arch_local_irq_save();
	printk_deferred_section_enter();
	c->write(c, m->out, unsigned(m->out_len));
	printk_deferred_section_exit();
	arch_local_irq_restore(irq);
	return true;
}

/*
 * Rounds over the usable consoles until none makes progress; whether any
 * was usable. Non-blocking consoles are printed here only while neither
 * their threads nor the atomic flush serve them (a boot console exists);
 * a holder that may not sleep prints only those with an atomic write.
 */
bool console_flush_all(u64 *next_seq)
{
	bool usable = false, progress;
	bool use_atomic = !console_may_schedule;
	*next_seq = 0;
	do {
		printk_flush_plan plan = printk_flush_plan_now();
		progress = false;
		console *c;
		list_for_each_entry(c, &console_list, node)
		{
			bool nbcon = c->flags & CON_NBCON;
			if (nbcon && (plan.nbcon_atomic || plan.nbcon_offload))
				continue;
			if (!console_is_usable(c, nbcon && use_atomic))
				continue;
			usable = true;
			u64 seq;
			if (nbcon) {
				if (nbcon_legacy_emit_next_record(c, use_atomic))
					progress = true;
				seq = nbcon_seq_read(c);
			} else {
				if (console_emit_next(c))
					progress = true;
				seq = c->seq;
			}
			*next_seq = max(*next_seq, seq);
		}
	} while (progress);
	return usable;
}

void console_release(void)
{
	console_locked = false;
	up(&console_sem);
}

bool console_listed(const console *con)
{
	const console *c;
	list_for_each_entry(c, &console_list, node) if (c == con) return true;
	return false;
}

/* The kinds of console registered; a boot console counts as boot only. */
void console_note_kind(const console *c)
{
	if (c->flags & CON_BOOT)
		store_once(have_boot_console, true);
	else if (c->flags & CON_NBCON)
		store_once(have_nbcon_console, true);
	else
		store_once(have_legacy_console, true);
}

void console_flags_recompute(void)
{
	store_once(have_boot_console, false);
	store_once(have_legacy_console, false);
	store_once(have_nbcon_console, false);
	const console *c;
	list_for_each_entry(c, &console_list, node) console_note_kind(c);
}

/* Calls the setup hook under the console lock. */
int console_call_setup(console *con, char *options)
{
	if (!con->setup)
		return 0;
	console_lock_acquire();
	int err = con->setup(con, options);
	console_release();
	return err;
}

/* Matches the console against the command-line table: 1 enabled, 0 no entry, or an error. */
int console_match_cmdline(console *con, bool user_specified)
{
	for (int i = 0; i < CONSOLE_CMDLINE_MAX; i++) {
		console_cmdline *e = &console_cmdline_table[i];
		if (!e->name[0] && !e->devname[0])
			break;
		if (e->user_specified != user_specified || !e->name[0])
			continue;
		if (con->match && !con->match(con, e->name, e->index, e->options)) {
			/* the match hook set the console up itself */
		} else {
			if (KLIBC(strcmp)(e->name, con->name))
				continue;
			if (con->index >= 0 && con->index != e->index)
				continue;
			if (con->index < 0)
				con->index = s16(e->index);
			int err = console_call_setup(con, e->options);
			if (err)
				return err;
		}
		con->flags |= CON_ENABLED;
		if (i == console_preferred)
			con->flags |= CON_CONSDEV;
		return 1;
	}
	return 0;
}

/* The start of a new console that does not replay the log. */
u64 console_start_seq(void)
{
	u64 next = prb_seq_after_head(prb);
	if (!have_boot_console || console_keep_bootcon)
		return next;
	/* Bring every console up to date, so that the new one starts where they stopped. */
	console_lock_acquire();
	u64 reached;
	u64 start = next;
	if (console_flush_all(&reached)) {
		start = reached;
	} else {
		const console *c;
		list_for_each_entry(c, &console_list,
				    node) if ((c->flags & CON_BOOT) && (c->flags & CON_ENABLED))
		    start = min(start, (c->flags & CON_NBCON) ? nbcon_seq_read(c) : c->seq);
	}
	console_release();
	return min(start, next);
}

/* Links or unlinks a console; one with an atomic write only under its driver's lock. */
void console_list_change(console *con, bool add, list_head *after = nullptr)
{
	bool locked = (con->flags & CON_NBCON) && con->write_atomic;
	unsigned long flags = 0;
	if (locked)
		con->device_lock(con, &flags);
	if (add)
		list_add(&con->node, after);
	else
		list_del(&con->node);
	if (locked)
		con->device_unlock(con, flags);
}

/* Usable by the printer threads, the lock holder or the atomic flush. */
bool console_usable_any(const console *c)
{
	return console_is_usable(c, false) ||
	       ((c->flags & CON_NBCON) && console_is_usable(c, true));
}

/* Records reserved before seq that the console (null: every usable one) still owes. */
u64 console_records_owed(const console *con, u64 seq)
{
	u64 owed = 0;
	const console *c;
	list_for_each_entry(c, &console_list, node)
	{
		if (con && c != con)
			continue;
		if (!console_usable_any(c))
			continue;
		u64 printed = (c->flags & CON_NBCON) ? nbcon_seq_read(c) : c->seq;
		if (printed < seq)
			owed += seq - printed;
	}
	return owed;
}

int console_unregister_locked(console *con) REQUIRES(console_list_lock)
{
	bool boot = con->flags & CON_BOOT;
	bool nbcon = con->flags & CON_NBCON;
	pr_info("printk: %s%sconsole [%s%d] disabled\n", nbcon ? "" : "legacy ", boot ? "boot" : "",
		con->name, con->index);
	if (!console_listed(con))
		return -ENODEV;
	/* What it still owes is printed before it goes. */
	if (console_usable_any(con))
		(void)printk_flush_wait(con, 1000, true);
	con->flags &= u16(~CON_ENABLED);
	bool was_preferred = con->flags & CON_CONSDEV;
	console_list_change(con, false);
	if (was_preferred && !list_empty(&console_list))
		list_first_entry(&console_list, console, node)->flags |= CON_CONSDEV;
	console_flags_recompute();
	if (nbcon)
		nbcon_free(con);
	printk_kthreads_check_locked();
	return con->exit ? con->exit(con) : 0;
}

/* Default enabling and the command-line match: 0 when the console is to be listed. */
int console_register_enable(console *con)
{
	console *first = list_first_entry_or_null(&console_list, console, node);
	if (console_preferred < 0 && (!first || !first->device || (first->flags & CON_BOOT))) {
		if (con->index < 0)
			con->index = 0;
		if (!console_call_setup(con, nullptr)) {
			con->flags |= CON_ENABLED;
			if (con->device)
				con->flags |= CON_CONSDEV;
		}
	}
	int err = console_match_cmdline(con, true);
	if (!err)
		err = console_match_cmdline(con, false);
	if (err < 0)
		return err;
	if (!(con->flags & CON_ENABLED))
		return -ENODEV;
	return 0;
}

int console_register_locked(console *con) REQUIRES(console_list_lock)
{
	if (console_listed(con)) {
		pr_warn("console '%s%d' already registered\n", con->name, con->index);
		return -EEXIST;
	}
	bool boot = con->flags & CON_BOOT;
	if (boot && (have_legacy_console || have_nbcon_console)) {
		pr_info("printk: Too late to register bootconsole %s%d\n", con->name, con->index);
		return -EPERM;
	}
	bool nbcon = con->flags & CON_NBCON;
	if (nbcon && !nbcon_alloc(con))
		return -ENOMEM;
	int err = console_register_enable(con);
	if (err) {
		if (nbcon)
			nbcon_free(con);
		return err;
	}

	if ((con->flags & CON_CONSDEV) && !boot && have_boot_console)
		con->flags &= u16(~CON_PRINTBUFFER);
	u64 start;
	if (con->flags & (CON_PRINTBUFFER | CON_BOOT))
		start = printk_syslog_next_seq();
	else
		start = console_start_seq();
	con->dropped = 0;
	if (nbcon)
		nbcon_init(con, start);
	else
		con->seq = start;
	console_note_kind(con);

	console *first = list_first_entry_or_null(&console_list, console, node);
	if (!first) {
		con->flags |= CON_CONSDEV;
		console_list_change(con, true, &console_list);
	} else if (con->flags & CON_CONSDEV) {
		first->flags &= u16(~CON_CONSDEV);
		console_list_change(con, true, &console_list);
	} else {
		console_list_change(con, true, &first->node);
	}
	pr_info("printk: %s%sconsole [%s%d] enabled\n", nbcon ? "" : "legacy ", boot ? "boot" : "",
		con->name, con->index);

	if ((con->flags & CON_CONSDEV) && !boot && have_boot_console && !console_keep_bootcon) {
		console *c, *n;
		list_for_each_entry_safe(c, n, &console_list, node) if (c->flags & CON_BOOT)(void)
		    console_unregister_locked(c);
	}
	printk_kthreads_check_locked();
	return 0;
}

} // namespace

extern "C" {

bool printk_flush_wait(console *con, unsigned timeout_ms, bool reset_on_progress)
{
	if (load_once(kernel_phase) == KERNEL_PHASE_BOOTING)
		return false;
	u64 seq = prb_seq_after_head(prb);
	console_flush_by_plan(printk_flush_plan_now());
	/* Counted in sleeps of 1 ms: the wait needs no clock. */
	unsigned left = timeout_ms;
	u64 last = ~u64(0);
	for (;;) {
		console_lock_acquire();
		u64 owed = console_records_owed(con, seq);
		console_release();
		if (!owed)
			return true;
		if (reset_on_progress && owed < last)
			left = timeout_ms;
		last = owed;
		if (!left)
			return false;
		left--;
		msleep(1);
	}
}

void console_lock_acquire(void)
{
	down(&console_sem);
	console_locked = true;
	console_may_schedule = true;
}

bool console_trylock(void)
{
	if (down_trylock(&console_sem))
		return false;
	console_locked = true;
	console_may_schedule = false;
	return true;
}

bool console_lock_held(void)
{
	return console_locked;
}

void console_unlock_flush(void)
{
	if (!printk_flush_plan_now().legacy_direct) {
		console_release();
		return;
	}
	for (;;) {
		u64 reached;
		bool usable = console_flush_all(&reached);
		console_release();
		/* An open record (a line still being continued) waits for its end. */
		printk_info info;
		if (!usable || !prb_read_record_info(prb, reached, &info, nullptr))
			return;
		if (!console_trylock())
			return;
	}
}

void console_flush_on_store(void)
{
	if (list_empty(&console_list))
		return;
	if (console_trylock())
		console_unlock_flush();
}

int console_register(console *con)
{
	mutex_lock(&console_list_lock);
	int err = console_register_locked(con);
	mutex_unlock(&console_list_lock);
	if (!err)
		tty_console_active_notify();
	return err;
}

/* Every caller holds the list mutex (registration, unregistration, the subsys-level start). */
void printk_kthreads_check_locked(void) NO_THREAD_SAFETY_ANALYSIS
{
	if (!load_once(printk_kthreads_ready))
		return;
	/* A boot console and a thread cannot share the hardware: threads wait for it to go. */
	if (have_boot_console || !have_nbcon_console) {
		store_once(printk_kthreads_running, false);
		return;
	}
	if (printk_kthreads_running)
		return;
	console *c, *n;
	list_for_each_entry_safe(c, n, &console_list, node)
	{
		if ((c->flags & CON_NBCON) && !nbcon_kthread_create(c))
			(void)console_unregister_locked(c);
	}
	store_once(printk_kthreads_running, have_nbcon_console);
}

void printk_legacy_allow_panic_sync(void)
{
	store_once(legacy_allow_panic_sync, true);
	if (printk_flush_plan_now().legacy_direct && console_trylock())
		console_unlock_flush();
}

/* Every console starts over at the oldest readable record. */
static void console_rewind_all(void)
{
	u64 first = prb_first_readable_seq(prb);
	console *c;
	list_for_each_entry(c, &console_list, node)
	{
		if (c->flags & CON_NBCON)
			nbcon_seq_force(c, first);
		else
			c->seq = first;
	}
}

void console_flush_all_replay(void)
{
	console_lock_acquire();
	console_rewind_all();
	console_release();
	console_flush_by_plan(printk_flush_plan_now());
}

void console_unblank_all(void)
{
	/* In a panic the lock holder may be the interrupted context: never wait for it. */
	if (panic_is_running()) {
		if (!console_trylock())
			return;
	} else {
		console_lock_acquire();
	}
	console *c;
	list_for_each_entry(c, &console_list, node) if (c->unblank && console_is_usable(c, false))
	    c->unblank(c);
	console_unlock_flush();
}

void console_flush_after_panic(bool replay_all)
{
	if (replay_all)
		console_rewind_all();
	console_flush_by_plan(printk_flush_plan_now());
}

void console_flush_by_plan(printk_flush_plan plan)
{
	if (plan.nbcon_atomic)
		nbcon_atomic_flush_pending();
	if (plan.nbcon_offload)
		nbcon_kthreads_wake();
	if (plan.legacy_direct)
		console_flush_on_store();
}

void console_boot_flag_clear(console *con)
{
	mutex_lock(&console_list_lock);
	con->flags &= u16(~CON_BOOT);
	console_flags_recompute();
	mutex_unlock(&console_list_lock);
}

int console_unregister(console *con)
{
	mutex_lock(&console_list_lock);
	int err = console_unregister_locked(con);
	mutex_unlock(&console_list_lock);
	tty_console_active_notify();
	return err;
}

void *console_device(int *index)
{
	void *driver = nullptr;
	console_lock_acquire();
	console *c;
	list_for_each_entry(c, &console_list, node)
	{
		if (!c->device)
			continue;
		driver = c->device(c, index);
		if (driver)
			break;
	}
	console_release();
	return driver;
}

int console_list_devices(console **out, int max)
{
	int n = 0;
	mutex_lock(&console_list_lock);
	console *c;
	list_for_each_entry(c, &console_list, node)
	{
		if (n < max && c->device && (c->flags & CON_ENABLED) && c->write)
			out[n++] = c;
	}
	mutex_unlock(&console_list_lock);
	return n;
}

} // extern "C"

extern "C" {

int option_no_console_suspend(char *)
{
	console_suspend_enabled = false;
	return 1;
}

void console_suspend_all(void)
{
	if (console_suspend_enabled)
		pr_info("printk: Suspending console(s) (use no_console_suspend to debug)\n");
	/* Legacy consoles catch up under the lock before output stops. */
	console_lock_acquire();
	console_unlock_flush();
	store_once(printk_deferred_blocked, true);
	if (!console_suspend_enabled)
		return;
	mutex_lock(&console_list_lock);
	console *c;
	list_for_each_entry(c, &console_list, node) c->flags |= CON_SUSPENDED;
	mutex_unlock(&console_list_lock);
}

void console_resume_all(void)
{
	store_once(printk_deferred_blocked, false);
	if (console_suspend_enabled) {
		mutex_lock(&console_list_lock);
		console *c;
		list_for_each_entry(c, &console_list, node) c->flags &= u16(~CON_SUSPENDED);
		mutex_unlock(&console_list_lock);
	}
	/* The backlog of the suspended time. */
	console_flush_by_plan(printk_flush_plan_now());
}
}

namespace
{

bool in_range(const void *p, uintptr_t begin, uintptr_t end)
{
	uintptr_t a = reinterpret_cast<uintptr_t>(p);
	return a >= begin && a < end;
}

template <typename F>
bool fn_in_range(F *fn, uintptr_t begin, uintptr_t end)
{
	return in_range(reinterpret_cast<const void *>(fn), begin, end);
}

/* Once start-up ends, the init area is freed: boot consoles living there must go. */
int printk_late_init(void)
{
	console_drop_boot_in(reinterpret_cast<uintptr_t>(__init_begin),
			     reinterpret_cast<uintptr_t>(__init_end));
	printk_cpuhp_register();
	return 0;
}
late_initcall(printk_late_init);

} // namespace

extern "C" {

/* A processor coming online or gone: the consoles print what is pending, as the plan says. */
int printk_cpuhp_flush(unsigned)
{
	printk_flush_plan plan = printk_flush_plan_now();
	plan.nbcon_offload = false;
	console_flush_by_plan(plan);
	return 0;
}

void printk_cpuhp_register(void)
{
	WARN_ON(__cpuhp_setup_state(CPUHP_PRINTK_DEAD, "printk:dead", false, nullptr,
				    printk_cpuhp_flush, false) < 0);
	WARN_ON(__cpuhp_setup_state(CPUHP_ONLINE_DYN, "printk:online", false, printk_cpuhp_flush,
				    nullptr, false) < 0);
}
}

extern "C" void console_drop_boot_in(uintptr_t begin, uintptr_t end)
{
	mutex_lock(&console_list_lock);
	console *c, *next;
	list_for_each_entry_safe(c, next, &console_list, node)
	{
		if (!(c->flags & CON_BOOT))
			continue;
		if (in_range(c, begin, end) || fn_in_range(c->write, begin, end) ||
		    fn_in_range(c->device, begin, end) || in_range(c->data, begin, end)) {
			pr_warn(
			    "printk: bootconsole [%s%d] uses init memory and must be disabled even "
			    "before the real one is ready\n",
			    c->name, c->index);
			(void)console_unregister_locked(c);
		}
	}
	mutex_unlock(&console_list_lock);
}
