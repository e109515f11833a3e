/* CPU-time records shared by the task record and the process's signal state. */
#pragma once

#include <norva/seqcount.h>
#include <norva/types.h>

/* The user and system times last reported, which never decrease. */
struct cputime_adjusted {
	u64 user_ns;
	u64 system_ns;
};

/* A task's or a process's times, in ns. */
struct task_cpu_times {
	u64 system_ns;
	u64 user_ns;
	u64 runtime_ns;
};

/*
 * What the threads of a process that already exited ran, kept in its
 * signal state and written under stats_seq (with the signal lock held).
 */
struct cputime_exited {
	seqcount stats_seq;
	u64 user_ns;
	u64 system_ns;
	u64 guest_ns;
	u64 runtime_ns;
};
