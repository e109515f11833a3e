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

/* The usage counters a process keeps for its exited threads or its waited-for children. */
struct usage_counters {
	u64 min_flt, maj_flt; /* page faults served without and with waiting */
	u64 nvcsw, nivcsw;    /* voluntary and involuntary switches */
	u64 inblock, oublock; /* 512-byte blocks read and written */
};

/*
 * The totals of a process's waited-for children: their adjusted CPU times
 * with their own children's, and their counters; written under the
 * parent's stats_seq.
 */
struct usage_children {
	u64 user_ns, system_ns, guest_ns;
	usage_counters counts;
};
