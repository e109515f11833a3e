/*
 * Resource limits, usage and system identification: the common limit step
 * and the system calls 75, 76, 190, 325, 77, 122, 109, 59, 302 and 60.
 */
#pragma once

#include <norva/compiler.h>
#include <norva/signal.h>
#include <norva/types.h>

struct task_struct;

extern "C" {
/* Reads and/or changes one limit of t's process; 0, -EINVAL or -EPERM. */
[[nodiscard]] int limit_change(task_struct *t, unsigned resource, const resource_limit *new_limit,
			       resource_limit *old);

[[nodiscard]] long setrlimit_call(unsigned resource, unsigned long user_pair);
[[nodiscard]] long old_getrlimit_call(unsigned resource, unsigned long user_pair);
[[nodiscard]] long getrlimit_call(unsigned resource, unsigned long user_pair);
[[nodiscard]] long prlimit_call(int upid, unsigned resource, unsigned long new_addr,
				unsigned long old_addr);
[[nodiscard]] long getrusage_call(int who, unsigned long record);
[[nodiscard]] long uname_call(unsigned long buffer);
[[nodiscard]] long sethostname_call(unsigned long name, long length);
[[nodiscard]] long setdomainname_call(unsigned long name, long length);
/* Process times in clock ticks; the result is never an error number. */
[[nodiscard]] long times_call(unsigned long buffer);
[[nodiscard]] long sysinfo_call(unsigned long buffer);
[[nodiscard]] long old_uname_call(unsigned long buffer);
[[nodiscard]] long oldest_uname_call(unsigned long buffer);
[[nodiscard]] long getcpu_call(unsigned long cpu, unsigned long node, unsigned long unused);
/* Sets the caller's file-creation mask to mask & 0777; returns the old mask. */
[[nodiscard]] long umask_call(unsigned mask);
}
