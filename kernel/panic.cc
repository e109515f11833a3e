/*
 * Panic, taint and warnings: the last-resort report and stop (notifiers,
 * log dumpers, then a timed restart or a halt), the taint word and its
 * texts, the warning report behind every check with the warning limit and
 * "panic_on_warn", the oops hooks, and the settings of "kern_panic_table".
 */
#include <norva/atomic.h>
#include <norva/bug.h>
#include <norva/capability.h>
#include <norva/console.h>
#include <norva/dump_stack.h>
#include <norva/errno.h>
#include <norva/kernel.h>
#include <norva/kmsg_dump.h>
#include <norva/kstrtox.h>
#include <norva/module.h>
#include <norva/notifier.h>
#include <norva/panic.h>
#include <norva/preempt.h>
#include <norva/printk.h>
#include <norva/reboot.h>
#include <norva/sched.h>
#include <norva/sprintf.h>
#include <norva/string.h>
#include <norva/init.h>
#include <norva/sys_info.h>
#include <norva/sysctl.h>

#include <asm/irqflags.h>
#include <asm/ppc_time.h>
#include <asm/stop.h>

namespace
{

// Collects the reasons to stop the machine and carries out the stop. Taints enter through
// taint_add(), which sets a bit in taint_bits and panics if panic_on_taint selects it; warnings go
// through warning_limit_check(), which panics on panic_on_warn or on too high a count. Both end in
// panic(), which claims panic_cpu, formats panic_buf, runs the notifiers and dumpers, then
// restarts or halts. The settings table exposes these same globals, so a write takes effect at the
// next taint, warning or panic.
struct taint_flag {
	char set;
	char clear;
	const char *name;
};

// The index of a row is its taint bit number, so rows must not be reordered: 'W' is row 9 and
// therefore bit value 512. Only row 0 shows a letter when clear, 'G' in place of 'P'.
constexpr taint_flag taint_flags[] = {
    {'P', 'G', "PROPRIETARY_MODULE"},
    {'F', ' ', "FORCED_MODULE"},
    {'S', ' ', "CPU_OUT_OF_SPEC"},
    {'R', ' ', "FORCED_RMMOD"},
    {'M', ' ', "MACHINE_CHECK"},
    {'B', ' ', "BAD_PAGE"},
    {'U', ' ', "USER"},
    {'D', ' ', "DIE"},
    {'A', ' ', "OVERRIDDEN_ACPI_TABLE"},
    {'W', ' ', "WARN"},
    {'C', ' ', "CRAP"},
    {'I', ' ', "FIRMWARE_WORKAROUND"},
    {'O', ' ', "OOT_MODULE"},
    {'E', ' ', "UNSIGNED_MODULE"},
    {'L', ' ', "SOFTLOCKUP"},
    {'K', ' ', "LIVEPATCH"},
    {'X', ' ', "AUX"},
    {'T', ' ', "RANDSTRUCT"},
    {'N', ' ', "TEST"},
    {'J', ' ', "FWCTL"},
};
constexpr unsigned TAINT_FLAGS = ARRAY_SIZE(taint_flags);
// With 20 rows this is 0xfffff; panic_on_taint_option() drops all higher bits with it.
constexpr unsigned long TAINT_MASK = (1ul << TAINT_FLAGS) - 1;
// Must stay equal to the index of the 'D' row above.
constexpr unsigned TAINT_DIE = 7;

// Bits are only added, never cleared, in this code.
unsigned long taint_bits;
// One buffer shared by both describe functions, so a later call overwrites the text an earlier one
// returned.
char taint_text[350];
// -1 means no panic has begun; panic() changes it to 0 and nothing here sets it back.
int panic_cpu = -1;
char panic_buf[1024];
atomic_t warn_counter;
bool panic_print_warned;
bool panic_on_taint_nousertaint;
int oops_in_progress;

/* Busy-waits ms milliseconds in 1 ms steps. */
void wait_ms(unsigned ms)
{
	for (unsigned i = 0; i < ms; i++)
		udelay(1000);
}

// Reads and writes go through a local copy of the taint word, so a write can only add taints:
// writing 512 sets bit 9, and writing 0 clears nothing. Reading needs no capability.
int tainted_handler(const sysctl_table_entry *e, int write, char *buf, size_t *lenp, s64 *ppos)
{
	if (write && !capable(CAP_SYS_ADMIN))
		return -EPERM;
	unsigned long value = taint_mask_read();
	sysctl_table_entry t = *e;
	t.data = &value;
	t.maxlen = sizeof(value);
	int ret = proc_doulongvec_minmax(&t, write, buf, lenp, ppos);
	if (ret || !write)
		return ret;
	// Checked before the loop, so a refused write adds none of its bits, not even the harmless
	// ones.
	if (panic_on_taint_nousertaint && (value & panic_on_taint))
		return -EINVAL;
	// Going through taint_add() lets a user's write trigger panic_on_taint when the nousertaint
	// mode is off. Bits from 20 up are ignored.
	for (unsigned i = 0; i < TAINT_FLAGS; i++)
		if (value & (1ul << i))
			taint_add(i, LOCK_DEBUG_STILL_OK);
	return 0;
}

int panic_print_handler(const sysctl_table_entry *e, int write, char *buf, size_t *lenp, s64 *ppos)
{
	// The notice appears on the first permitted write attempt only, whether or not the value is
	// then accepted.
	if (write && !panic_print_warned) {
		panic_print_warned = true;
		_printk(KERN_INFO
			"Kernel: The 'panic_print' parameter is now deprecated. Please use "
			"'panic_sys_info' and 'panic_console_replay' instead.\n");
	}
	return proc_doulongvec_minmax(e, write, buf, lenp, ppos);
}

int zero_value = 0, one_value = 1;

/* The bit of "panic_print" that replays the whole log at a panic. */
constexpr unsigned long PANIC_PRINT_CONSOLE_REPLAY = 0x20;

} // namespace

extern "C" {

/* "panic": seconds before a panic restarts the machine (0 stays halted). */
int panic_timeout = 10;
int panic_on_warn;
unsigned warn_limit;
unsigned long panic_print;
unsigned long panic_on_taint;
bool panic_console_replay;
int pause_on_oops;
int panic_on_oops = 1;

// Only "panic" has an effect; other words are accepted silently, and a missing value gives
// -EINVAL.
int oops_option(char *value)
{
	if (!value)
		return -EINVAL;
	if (!strcmp(value, "panic"))
		panic_on_oops = 1;
	return 0;
}

notifier_chain_atomic panic_notifiers = NOTIFIER_CHAIN_ATOMIC_INIT(panic_notifiers);
/* Called every 200 ms while a panic waits; returns extra milliseconds to wait. */
long (*panic_blink)(int state);

// "panic_print" and "panic_sys_info" are two views of the same variable, so writing one changes
// the other. "panic_on_warn" is bounded to 0 and 1 by its last two fields.
const sysctl_table_entry kern_panic_table[7] = {
    {"tainted", nullptr, sizeof(long), 0644, tainted_handler, nullptr, nullptr, nullptr},
    {"panic", &panic_timeout, sizeof(int), 0644, proc_dointvec, nullptr, nullptr, nullptr},
    {"panic_on_oops", &panic_on_oops, sizeof(int), 0644, proc_dointvec, nullptr, nullptr, nullptr},
    {"panic_print", &panic_print, sizeof(long), 0644, panic_print_handler, nullptr, nullptr,
     nullptr},
    {"panic_on_warn", &panic_on_warn, sizeof(int), 0644, proc_dointvec_minmax, nullptr, &zero_value,
     &one_value},
    {"warn_limit", &warn_limit, sizeof(int), 0644, proc_douintvec, nullptr, nullptr, nullptr},
    {"panic_sys_info", &panic_print, sizeof(long), 0644, sys_info_sysctl_handler, nullptr, nullptr,
     nullptr},
};
static_assert(sizeof(panic_print) == sizeof(u32), "the report's handler reads one word");

bool panic_is_running(void)
{
	return load_once(panic_cpu) != -1;
}

bool panic_on_this_cpu(void)
{
	return load_once(panic_cpu) == 0;
}

bool panic_on_other_cpu(void)
{
	return false; /* one processor */
}

// Never returns. A positive panic_timeout counts down and restarts, a negative one restarts at
// once, and 0 falls through to the halt at the end.
void panic(const char *fmt, ...)
{
	if (panic_on_warn)
		panic_on_warn = 0; /* a warning on the way must not recurse */
	arch_local_irq_disable();
	preempt_disable();
	// The first caller finds -1 and stores 0. A nested panic on the same processor finds 0 and
	// carries on, so it is still reported; any other value stops here.
	int old = __sync_val_compare_and_swap(&panic_cpu, -1, 0);
	if (old != -1 && old != 0)
		cpu_stop_here();
	console_verbose_enable();

	va_list args;
	va_start(args, fmt);
	size_t n = size_t(vsnprintf_clamped(panic_buf, sizeof(panic_buf), fmt, args));
	va_end(args);
	// The length is tested first because an empty message has no last character. Removing the
	// newline keeps the closing text on one line and gives the notifiers a clean string.
	if (n && panic_buf[n - 1] == '\n')
		panic_buf[n - 1] = '\0';
	_printk(KERN_EMERG "Kernel panic - not syncing: %s\n", panic_buf);
	// Skipped once the DIE taint is set or when oops reports are nested.
	if (!taint_test(TAINT_DIE) && oops_in_progress <= 1)
		dump_stack();

	printk_legacy_allow_panic_sync();
	(void)atomic_notifier_chain_invoke(&panic_notifiers, 0, panic_buf);
	if (panic_print)
		sys_info_report(u32(panic_print));
	kmsg_dump_run(KMSG_DUMP_PANIC, nullptr);

	console_unblank_all();
	console_flush_after_panic((panic_print & PANIC_PRINT_CONSOLE_REPLAY) ||
				  panic_console_replay);

	if (panic_timeout > 0) {
		_printk(KERN_EMERG "Rebooting in %d seconds..\n", panic_timeout);
		int state = 0;
		long next_blink = 0;
		// Steps of 100 ms: a timeout of 10 gives 100 rounds. If the blink function returns 0, it
		// is called at 0, 200, 400 ms and so on, with state alternating 1, 0, 1.
		for (long ms = 0; ms < long(panic_timeout) * 1000; ms += 100) {
			if (panic_blink && ms >= next_blink) {
				state ^= 1;
				next_blink = ms + 200 + panic_blink(state);
			}
			wait_ms(100);
		}
	}
	if (panic_timeout != 0) {
		// -1 keeps the current reboot_mode.
		if (panic_reboot_mode != -1)
			reboot_mode = panic_reboot_mode;
		reboot_emergency_restart();
	}
	_printk(KERN_EMERG "---[ end Kernel panic - not syncing: %s ]---\n", panic_buf);
	// Set only after the end line has been printed, so that line is not itself suppressed; the
	// flushes then push out what is pending.
	store_once(printk_suppress_all, true);
	nbcon_atomic_flush_unsafe();
	console_flush_after_panic(false);
	/* Nothing but the blink function runs from here on; it does nothing by default. */
	cpu_stop_here();
}

void taint_add(unsigned flag, int lockdep_state)
{
	(void)lockdep_state; /* no lock debugging in this system */
	// Also keeps the shift below within the width of the word.
	if (flag >= TAINT_FLAGS)
		return;
	__atomic_fetch_or(&taint_bits, 1UL << flag, __ATOMIC_RELAXED);
	if (panic_on_taint & (1ul << flag)) {
		// Cleared first so that a taint added during the panic does not start another one.
		panic_on_taint = 0;
		panic("panic_on_taint set ...");
	}
}

bool taint_test(unsigned flag)
{
	return flag < TAINT_FLAGS && (load_once(taint_bits) >> flag) & 1;
}

unsigned long taint_mask_read(void)
{
	return load_once(taint_bits);
}

char taint_letter(unsigned flag)
{
	return flag < TAINT_FLAGS ? taint_flags[flag].set : '?';
}

// Gives one column per flag, in table order, so a letter's position is fixed. With only bit 9 set
// the text is "Tainted: G", eight spaces, 'W', ten spaces.
const char *taint_describe(void)
{
	unsigned long bits = taint_mask_read();
	if (!bits)
		return "Not tainted";
	char *p = taint_text + scnprintf(taint_text, sizeof(taint_text), "Tainted: ");
	for (unsigned i = 0; i < TAINT_FLAGS; i++)
		*p++ = (bits >> i) & 1 ? taint_flags[i].set : taint_flags[i].clear;
	*p = '\0';
	return taint_text;
}

// Lists only the set flags, as in "[W]=WARN"; with no taint the result is an empty string.
const char *taint_describe_long(void)
{
	unsigned long bits = taint_mask_read();
	size_t len = 0;
	for (unsigned i = 0; i < TAINT_FLAGS; i++)
		if ((bits >> i) & 1)
			len += size_t(scnprintf(taint_text + len, sizeof(taint_text) - len,
						"%s[%c]=%s", len ? ", " : "", taint_flags[i].set,
						taint_flags[i].name));
	taint_text[len] = '\0';
	return taint_text;
}

void warning_limit_check(const char *origin)
{
	if (panic_on_warn)
		panic("%s: panic_on_warn set ...\n", origin);
	unsigned limit = load_once(warn_limit);
	// The increment stands left of the && so warnings are counted even while the limit is 0, which
	// means no limit. With a limit of 3 the third warning panics.
	if (unsigned(atomic_inc_return(&warn_counter)) >= limit && limit)
		panic("%s: system warned too often (kernel.warn_limit is %d)", origin, int(limit));
}

unsigned warn_count_read(void)
{
	return unsigned(atomic_read(&warn_counter));
}

// The limit check comes before the stack dump and the taint, so a warning that panics leaves its
// own taint unset and the stack to panic().
void warning_report(const char *file, int line, void *caller, unsigned taint, saved_regs *regs,
		    const char *fmt, va_list *args)
{
	printk_emergency_enter();
	if (file)
		pr_warn("WARNING: %s:%d at %pS, CPU#%d: %s/%d\n", file, line, caller, 0,
			early_task_comm(), early_task_pid());
	else
		pr_warn("WARNING: at %pS, CPU#%d: %s/%d\n", caller, 0, early_task_comm(),
			early_task_pid());
	if (fmt && args)
		vprintk(fmt, *args);
	module_print_loaded();
	/* The register dump comes with the architecture's report of a trap. */
	warning_limit_check("kernel");
	if (!regs)
		dump_stack();
	pr_warn("---[ end trace %016llx ]---\n", 0ULL);
	taint_add(taint, LOCK_DEBUG_STILL_OK);
	printk_emergency_exit();
}

void __warn_printk(const char *fmt, ...)
{
	pr_warn("------------[ cut here ]------------\n");
	va_list args;
	va_start(args, fmt);
	vprintk(fmt, args);
	va_end(args);
}

bool oops_report_running(void)
{
	return load_once(oops_in_progress) != 0;
}

// A counter rather than a flag, so reports can nest; each begin needs its matching
// oops_report_end(). pause_on_oops is in seconds.
void oops_report_begin(void)
{
	printk_emergency_enter();
	oops_in_progress++;
	if (pause_on_oops)
		wait_ms(unsigned(pause_on_oops) * 1000);
}

void oops_report_end(void)
{
	pr_warn("---[ end trace %016llx ]---\n", 0ULL);
	oops_in_progress--;
	printk_emergency_exit();
	// Runs after the end line, so that line is already logged when the dumpers are called.
	kmsg_dump_run(KMSG_DUMP_OOPS, nullptr);
}

// Takes a hexadecimal mask and an optional word, as in "0x200,nousertaint", and cuts the string at
// the comma in place. A mask with no known bit is refused before panic_on_taint changes.
int panic_on_taint_option(char *s)
{
	if (!s)
		return -EINVAL;
	char *comma = strchr(s, ',');
	if (comma)
		*comma = 0;
	unsigned long mask;
	if (kstrtoul(s, 16, &mask))
		return -EINVAL;
	mask &= TAINT_MASK;
	if (!mask)
		return -EINVAL;
	panic_on_taint = mask;
	if (comma && !strcmp(comma + 1, "nousertaint"))
		panic_on_taint_nousertaint = true;
	_printk(KERN_INFO "panic_on_taint: bitmask=0x%lx nousertaint_mode=%s\n", mask,
		panic_on_taint_nousertaint ? "enabled" : "disabled");
	return 0;
}
}

SYSCTL_TABLE_LATE(panic_sysctls_init, "kernel", kern_panic_table, ARRAY_SIZE(kern_panic_table));
