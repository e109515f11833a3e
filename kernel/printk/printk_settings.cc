/*
 * The log's run-time settings under "kernel" (the levels, the shared rate
 * limit, the delay, the /dev/kmsg mode and the two restrictions), the
 * shared rate limiter behind them, and the syslog system call.
 */
#include "printk_internal.h"

#include <norva/sprintf.h>
#include <norva/capability.h>
#include <norva/clocksource.h>
#include <norva/errno.h>
#include <norva/kernel.h>
#include <norva/printk.h>
#include <norva/ratelimit.h>
#include <norva/string.h>
#include <norva/init.h>
#include <norva/sysctl.h>

#include <asm/ppc_time.h>
#include <asm/ptrace.h>

namespace
{

constinit int zero = 0;
constinit int one = 1;
constinit int two = 2;
constinit int printk_delay_max = 10000;

/* The /dev/kmsg mode words; the setting holds 10 characters. */
constexpr size_t DEVKMSG_WORD_BYTES = 10;
constinit char devkmsg_word[DEVKMSG_WORD_BYTES] = "ratelimit";

/* Seconds on the outside, jiffies inside. */
int jiffies_conv(bool *negp, unsigned long *lvalp, int *valp, int write, const sysctl_table_entry *)
{
	if (write)
		return jiffies_from_seconds(*negp, *lvalp, valp);
	jiffies_to_seconds(*valp, negp, lvalp);
	return 0;
}

int jiffies_handler(const sysctl_table_entry *e, int write, char *buf, size_t *lenp, s64 *ppos)
{
	return proc_dointvec_with_conv(e, write, buf, lenp, ppos, jiffies_conv);
}

/* Writes of the two restrictions need the system-administration capability. */
int admin_minmax_handler(const sysctl_table_entry *e, int write, char *buf, size_t *lenp, s64 *ppos)
{
	if (write && !capable(CAP_SYS_ADMIN))
		return -EPERM;
	return proc_dointvec_minmax(e, write, buf, lenp, ppos);
}

const char *devkmsg_mode_word(unsigned mode)
{
	if (mode == DEVKMSG_MODE_ON)
		return "on";
	if (mode == DEVKMSG_MODE_OFF)
		return "off";
	return "ratelimit";
}

/*
 * The mode as a word. A write must be exactly one of the three words and
 * one more character (the newline); anything else restores the old word
 * and gives -EINVAL, as does any write once the command line fixed the mode.
 */
int devkmsg_handler(const sysctl_table_entry *e, int write, char *buf, size_t *lenp, s64 *ppos)
{
	char old[DEVKMSG_WORD_BYTES];
	(void)KLIBC(strscpy)(devkmsg_word, devkmsg_mode_word(printk_devkmsg_mode()),
			     sizeof(devkmsg_word));
	if (write) {
		if (printk_devkmsg_locked())
			return -EINVAL;
		KLIBC(memcpy)(old, devkmsg_word, sizeof(old));
	}
	size_t written = *lenp;
	int err = proc_dostring(e, write, buf, lenp, ppos);
	if (err || !write)
		return err;
	int mode = printk_devkmsg_parse(devkmsg_word);
	if (mode < 0 || written != KLIBC(strlen)(devkmsg_word) + 1) {
		KLIBC(memcpy)(devkmsg_word, old, sizeof(old));
		return -EINVAL;
	}
	printk_devkmsg_mode_set(unsigned(mode));
	return 0;
}

} // namespace

extern "C" {

constinit DEFINE_RATELIMIT_STATE(printk_ratelimit_state, DEFAULT_RATELIMIT_INTERVAL,
				 DEFAULT_RATELIMIT_BURST);
constinit int printk_delay_msec;

int __printk_ratelimit(const char *func)
{
	return ___ratelimit(&printk_ratelimit_state, func);
}

void printk_delay(void)
{
	int ms = load_once(printk_delay_msec);
	for (int i = 0; i < ms; i++)
		udelay(1000);
}

const sysctl_table_entry printk_sysctls[PRINTK_SYSCTL_COUNT] = {
    {.procname = "printk",
     .data = console_levels,
     .maxlen = sizeof(console_levels),
     .mode = 0644,
     .proc_handler = proc_dointvec},
    {.procname = "printk_ratelimit",
     .data = &printk_ratelimit_state.interval,
     .maxlen = sizeof(int),
     .mode = 0644,
     .proc_handler = jiffies_handler},
    {.procname = "printk_ratelimit_burst",
     .data = &printk_ratelimit_state.burst,
     .maxlen = sizeof(int),
     .mode = 0644,
     .proc_handler = proc_dointvec},
    {.procname = "printk_delay",
     .data = &printk_delay_msec,
     .maxlen = sizeof(int),
     .mode = 0644,
     .proc_handler = proc_dointvec_minmax,
     .range_min = &zero,
     .range_max = &printk_delay_max},
    {.procname = "printk_devkmsg",
     .data = devkmsg_word,
     .maxlen = DEVKMSG_WORD_BYTES,
     .mode = 0644,
     .proc_handler = devkmsg_handler},
    {.procname = "dmesg_restrict",
     .data = &dmesg_restrict,
     .maxlen = sizeof(int),
     .mode = 0644,
     .proc_handler = admin_minmax_handler,
     .range_min = &zero,
     .range_max = &one},
    {.procname = "kptr_restrict",
     .data = &kptr_restrict,
     .maxlen = sizeof(int),
     .mode = 0644,
     .proc_handler = admin_minmax_handler,
     .range_min = &zero,
     .range_max = &two},
};

long sys_syslog(saved_regs *regs)
{
	return printk_do_syslog(int(regs->gpr[3]), reinterpret_cast<char *>(regs->gpr[4]),
				int(regs->gpr[5]), SYSLOG_FROM_READER);
}
}

SYSCTL_TABLE_LATE(printk_sysctls_init, "kernel", printk_sysctls, PRINTK_SYSCTL_COUNT);
