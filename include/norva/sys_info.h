/*
 * The system information report: diagnostic reports to the kernel log,
 * chosen by a bit mask that users write as a comma-separated list of names.
 */
#pragma once

#include <norva/sysctl.h>
#include <norva/types.h>

#define SYS_INFO_TASKS         0x01u
#define SYS_INFO_MEM           0x02u
#define SYS_INFO_TIMERS        0x04u
#define SYS_INFO_LOCKS         0x08u
#define SYS_INFO_FTRACE        0x10u
#define SYS_INFO_ALL_BT        0x40u
#define SYS_INFO_BLOCKED_TASKS 0x80u

extern "C" {
/* The mask used when a caller passes 0 (the setting "kernel_sys_info"). */
extern u32 kernel_sys_info_mask;

void sys_info_report(u32 mask);
u32 sys_info_parse(const char *text);
[[nodiscard]] int sys_info_sysctl_handler(const sysctl_table_entry *table, int write, char *buffer,
					  size_t *lenp, s64 *ppos);
}
