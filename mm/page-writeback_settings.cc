/*
 * The dirty-memory settings under "vm": the dirty and background
 * thresholds, each given either as a percentage of dirtyable memory or as
 * bytes (setting one form clears the other), the flusher's wake-up and
 * expiry intervals, and the retired laptop_mode, which only warns.
 */
#include <asm/current.h>
#include <asm/page.h>
#include <norva/init.h>
#include <norva/printk.h>
#include <norva/sched.h>
#include <norva/sysctl.h>
#include <norva/writeback.h>

extern "C" {
int dirty_background_ratio = 10;
unsigned long dirty_background_bytes;
int dirty_ratio = 20;
unsigned long dirty_bytes;
int dirty_writeback_centisecs = 500;
int dirty_expire_centisecs = 3000;
int laptop_mode;
}

namespace
{

int zero = 0;
int one_hundred = 100;
unsigned long one_byte = 1;
unsigned long two_pages = 2 * PAGE_SIZE;

/* A new dirty threshold also recomputes the writers' rate limit. */
int ratio_handler(const sysctl_table_entry *e, int write, char *buf, size_t *lenp, s64 *ppos)
{
	int old = dirty_ratio;
	int ret = proc_dointvec_minmax(e, write, buf, lenp, ppos);
	if (ret == 0 && write && dirty_ratio != old) {
		dirty_bytes = 0;
		dirty_ratelimit_recompute();
	}
	return ret;
}

int bytes_handler(const sysctl_table_entry *e, int write, char *buf, size_t *lenp, s64 *ppos)
{
	unsigned long old = dirty_bytes;
	int ret = proc_doulongvec_minmax(e, write, buf, lenp, ppos);
	if (ret == 0 && write && dirty_bytes != old) {
		dirty_ratelimit_recompute();
		dirty_ratio = 0;
	}
	return ret;
}

/* A new non-zero interval wakes every flusher, so that it applies at once. */
int writeback_centisecs_handler(const sysctl_table_entry *e, int write, char *buf, size_t *lenp,
				s64 *ppos)
{
	int old = dirty_writeback_centisecs;
	int ret = proc_dointvec(e, write, buf, lenp, ppos);
	if (ret == 0 && write && dirty_writeback_centisecs && dirty_writeback_centisecs != old)
		writeback_wake_all_flushers(WB_REASON_PERIODIC);
	return ret;
}

/* Written values are dropped; the value read stays 0 (in seconds as in jiffies). */
int laptop_mode_handler(const sysctl_table_entry *e, int write, char *buf, size_t *lenp, s64 *ppos)
{
	if (!write)
		return proc_dointvec(e, write, buf, lenp, ppos);
	pr_warn("%s: vm.laptop_mode is deprecated. Ignoring setting.\n", get_current()->comm);
	*ppos += s64(*lenp);
	return 0;
}

} // namespace

extern "C" const sysctl_table_entry vm_page_writeback_sysctls[7] = {
    {"dirty_background_ratio", &dirty_background_ratio, sizeof(int), 0644,
     sysctl_clearing_handler<proc_dointvec_minmax, unsigned long, dirty_background_bytes>, nullptr,
     &zero, &one_hundred},
    {"dirty_background_bytes", &dirty_background_bytes, sizeof(unsigned long), 0644,
     sysctl_clearing_handler<proc_doulongvec_minmax, int, dirty_background_ratio>, nullptr,
     &one_byte, nullptr},
    {"dirty_ratio", &dirty_ratio, sizeof(int), 0644, ratio_handler, nullptr, &zero, &one_hundred},
    {"dirty_bytes", &dirty_bytes, sizeof(unsigned long), 0644, bytes_handler, nullptr, &two_pages,
     nullptr},
    {"dirty_writeback_centisecs", &dirty_writeback_centisecs, sizeof(int), 0644,
     writeback_centisecs_handler, nullptr, nullptr, nullptr},
    {"dirty_expire_centisecs", &dirty_expire_centisecs, sizeof(int), 0644, proc_dointvec_minmax,
     nullptr, &zero, nullptr},
    {"laptop_mode", &laptop_mode, sizeof(int), 0644, laptop_mode_handler, nullptr, nullptr,
     nullptr},
};

namespace
{
int page_writeback_sysctls_init(void)
{
	(void)sysctl_register_init_table("vm", vm_page_writeback_sysctls,
					 "vm_page_writeback_sysctls", 7);
	return 0;
}
} // namespace
late_initcall(page_writeback_sysctls_init);
