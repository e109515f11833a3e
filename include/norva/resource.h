/*
 * Resource limits, usage and system identification: the common limit step
 * and the system calls 75, 76, 190, 325, 77, 122, 109, 59, 302 and 60.
 */
#pragma once

#include <norva/compiler.h>
#include <norva/signal.h>
#include <norva/types.h>

struct task_struct;
struct mm_struct;

/* The 72-byte usage record of getrusage and the wait calls. */
struct user_usage {
	s32 utime_sec, utime_usec, stime_sec, stime_usec;
	s32 maxrss, ixrss, idrss, isrss, minflt, majflt, nswap, inblock, oublock, msgsnd, msgrcv,
	    nsignals, nvcsw, nivcsw;
};
static_assert(sizeof(user_usage) == 72);

/* Whose usage usage_collect reports. */
inline constexpr int USAGE_SELF = 0, USAGE_CHILDREN = -1, USAGE_THREAD = 1, USAGE_BOTH = -2;

extern "C" {
/* The usage of t's process, its waited-for children, t alone, or process and children. */
void usage_collect(task_struct *t, int who, user_usage *out);
/*
 * The collection of the zombie leader p by the running task's wait: p's
 * process and children totals are added to the running process's
 * children's totals.
 */
void usage_add_reaped_child(task_struct *p);
/* The exited thread t's counters added to its process's totals (signal lock held). */
void usage_fold_exited_thread(task_struct *t);
/* The process's largest resident set raised by its address space (its last thread's exit). */
void usage_note_maxrss(signal_state *sig, const mm_struct *mm);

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
