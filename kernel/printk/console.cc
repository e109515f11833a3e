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
#include <norva/printk.h>
#include <norva/semaphore.h>
#include <norva/sprintf.h>
#include <norva/string.h>

#include "printk_internal.h"

extern "C" {
bool console_keep_bootcon;
bool console_suspend_enabled = true;
bool printk_deferred_blocked;
}

namespace
{

DEFINE_MUTEX(console_list_lock);
LIST_HEAD(console_list);
DEFINE_SEMAPHORE(console_sem, 1);
constinit bool console_locked;
constinit bool have_boot_console;
constinit bool have_legacy_console;
/* The shared print buffers of the legacy consoles, used under the console lock. */
printk_message console_pbuf;

bool console_usable(const console *c)
{
	return (c->flags & CON_ENABLED) && !(c->flags & CON_SUSPENDED) && c->write;
}

/* Puts the dropped notice in front of the rendered text, cutting the text to fit. */
void console_prepend_dropped(printk_message *m, unsigned long dropped)
{
	int n = KLIBC(snprintf)(m->scratch, sizeof(m->scratch),
				"** %lu printk messages dropped **\n", dropped);
	size_t len = size_t(n);
	size_t room = PRINTK_OUTPUT_BYTES - 1 - len;
	size_t text = min(m->out_len, room);
	KLIBC(memmove)(m->out + len, m->out, text);
	KLIBC(memcpy)(m->out, m->scratch, len);
	m->out_len = len + text;
	m->out[m->out_len] = '\0';
}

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

/* Rounds over the usable consoles until none makes progress; whether any was usable. */
bool console_flush_all(u64 *next_seq)
{
	bool usable = false, progress;
	*next_seq = 0;
	do {
		progress = false;
		console *c;
		list_for_each_entry(c, &console_list, node)
		{
			if (!console_usable(c))
				continue;
			usable = true;
			if (console_emit_next(c))
				progress = true;
			*next_seq = max(*next_seq, c->seq);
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

void console_flags_recompute(void)
{
	have_boot_console = have_legacy_console = false;
	const console *c;
	list_for_each_entry(c, &console_list, node)
	{
		if (c->flags & CON_BOOT)
			have_boot_console = true;
		else
			have_legacy_console = true;
	}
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
		    start = min(start, c->seq);
	}
	console_release();
	return min(start, next);
}

int console_unregister_locked(console *con) REQUIRES(console_list_lock)
{
	bool boot = con->flags & CON_BOOT;
	pr_info("printk: %s%sconsole [%s%d] disabled\n", "legacy ", boot ? "boot" : "", con->name,
		con->index);
	if (!console_listed(con))
		return -ENODEV;
	con->flags &= u16(~CON_ENABLED);
	bool was_preferred = con->flags & CON_CONSDEV;
	list_del(&con->node);
	if (was_preferred && !list_empty(&console_list))
		list_first_entry(&console_list, console, node)->flags |= CON_CONSDEV;
	console_flags_recompute();
	return con->exit ? con->exit(con) : 0;
}

int console_register_locked(console *con) REQUIRES(console_list_lock)
{
	if (console_listed(con)) {
		pr_warn("console '%s%d' already registered\n", con->name, con->index);
		return -EEXIST;
	}
	bool boot = con->flags & CON_BOOT;
	if (boot && have_legacy_console) {
		pr_info("printk: Too late to register bootconsole %s%d\n", con->name, con->index);
		return -EPERM;
	}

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

	if ((con->flags & CON_CONSDEV) && !boot && have_boot_console)
		con->flags &= u16(~CON_PRINTBUFFER);
	if (con->flags & (CON_PRINTBUFFER | CON_BOOT))
		con->seq = printk_syslog_next_seq();
	else
		con->seq = console_start_seq();
	con->dropped = 0;
	if (boot)
		have_boot_console = true;
	else
		have_legacy_console = true;

	if (!first) {
		con->flags |= CON_CONSDEV;
		list_add(&con->node, &console_list);
	} else if (con->flags & CON_CONSDEV) {
		first->flags &= u16(~CON_CONSDEV);
		list_add(&con->node, &console_list);
	} else {
		list_add(&con->node, &first->node);
	}
	pr_info("printk: %s%sconsole [%s%d] enabled\n", "legacy ", boot ? "boot" : "", con->name,
		con->index);

	if ((con->flags & CON_CONSDEV) && !boot && have_boot_console && !console_keep_bootcon) {
		console *c, *n;
		list_for_each_entry_safe(c, n, &console_list, node) if (c->flags & CON_BOOT)(void)
		    console_unregister_locked(c);
	}
	return 0;
}

} // namespace

extern "C" {

void console_lock_acquire(void)
{
	down(&console_sem);
	console_locked = true;
}

bool console_trylock(void)
{
	if (down_trylock(&console_sem))
		return false;
	console_locked = true;
	return true;
}

bool console_lock_held(void)
{
	return console_locked;
}

void console_unlock_flush(void)
{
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
	console_flush_on_store();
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

/*
 * A processor coming online or gone: the consoles print what is pending.
 * Only legacy consoles exist, so the plan is direct printing when the lock
 * can be had and output is not deferred.
 */
int printk_cpuhp_flush(unsigned)
{
	if (!printk_legacy_deferred() && console_trylock())
		console_unlock_flush();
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
