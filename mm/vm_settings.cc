/*
 * The page allocator's and the overcommit settings under "vm". A written
 * value is parsed into a temporary and handed to the setting's own rule,
 * which refuses it (the old value stays) or applies it with what follows
 * from it: new watermarks, reserves or per-CPU sizing. Of the overcommit
 * limit's two forms, setting one clears the other. The memory report's
 * late start-up step registers them.
 */
#include <norva/mm_helpers.h>
#include <norva/sysctl.h>

#include "internal.h"

namespace
{

int zero = 0;
int policy_max = OVERCOMMIT_NEVER;

/* A written int goes through a temporary to apply(), which may refuse it. */
template <int (*apply)(int)>
int int_rule_handler(const sysctl_table_entry *e, int write, char *buf, size_t *lenp, s64 *ppos)
{
	if (!write)
		return proc_dointvec(e, write, buf, lenp, ppos);
	int value = *static_cast<const int *>(e->data);
	sysctl_table_entry temp = *e;
	temp.data = &value;
	int ret = proc_dointvec_minmax(&temp, write, buf, lenp, ppos);
	return ret ? ret : apply(value);
}

int lowmem_reserve_handler(const sysctl_table_entry *e, int write, char *buf, size_t *lenp,
			   s64 *ppos)
{
	if (!write)
		return proc_dointvec(e, write, buf, lenp, ppos);
	int values[MAX_NR_ZONES];
	for (int i = 0; i < MAX_NR_ZONES; i++)
		values[i] = lowmem_reserve_ratio[i];
	sysctl_table_entry temp = *e;
	temp.data = values;
	int ret = proc_dointvec_minmax(&temp, write, buf, lenp, ppos);
	return ret ? ret : lowmem_reserve_ratio_write(values);
}

/*
 * The policy is stored only once it parsed and passed its bounds. Turning
 * strict would first run an empty work item on every CPU, which has no
 * effect on the one processor.
 */
int overcommit_policy_apply(int value)
{
	sysctl_overcommit_memory = value;
	return 0;
}

} // namespace

extern "C" const sysctl_table_entry vm_memory_sysctls[11] = {
    {"min_free_kbytes", &min_free_kbytes, sizeof(int), 0644,
     int_rule_handler<min_free_kbytes_write>, nullptr, &zero, nullptr},
    {"watermark_boost_factor", &watermark_boost_factor, sizeof(int), 0644,
     int_rule_handler<watermark_boost_factor_write>, nullptr, &zero, nullptr},
    {"watermark_scale_factor", &watermark_scale_factor, sizeof(int), 0644,
     int_rule_handler<watermark_scale_factor_write>, nullptr, nullptr, nullptr},
    {"defrag_mode", &defrag_mode, sizeof(int), 0644, int_rule_handler<defrag_mode_write>, nullptr,
     nullptr, nullptr},
    {"percpu_pagelist_high_fraction", &percpu_pagelist_high_fraction, sizeof(int), 0644,
     int_rule_handler<percpu_pagelist_high_fraction_write>, nullptr, &zero, nullptr},
    {"lowmem_reserve_ratio", lowmem_reserve_ratio, sizeof(lowmem_reserve_ratio), 0644,
     lowmem_reserve_handler, nullptr, &zero, nullptr},
    {"overcommit_memory", &sysctl_overcommit_memory, sizeof(int), 0644,
     int_rule_handler<overcommit_policy_apply>, nullptr, &zero, &policy_max},
    {"overcommit_ratio", &sysctl_overcommit_ratio, sizeof(int), 0644,
     sysctl_clearing_handler<proc_dointvec, unsigned long, sysctl_overcommit_kbytes>, nullptr,
     nullptr, nullptr},
    {"overcommit_kbytes", &sysctl_overcommit_kbytes, sizeof(unsigned long), 0644,
     sysctl_clearing_handler<proc_doulongvec_minmax, int, sysctl_overcommit_ratio>, nullptr,
     nullptr, nullptr},
    {"user_reserve_kbytes", &sysctl_user_reserve_kbytes, sizeof(unsigned long), 0644,
     proc_doulongvec_minmax, nullptr, nullptr, nullptr},
    {"admin_reserve_kbytes", &sysctl_admin_reserve_kbytes, sizeof(unsigned long), 0644,
     proc_doulongvec_minmax, nullptr, nullptr, nullptr},
};
