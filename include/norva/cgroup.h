/*
 * Control groups: what other subsystems call before the control-group
 * core exists.
 */
#pragma once

#include <norva/types.h>

struct pid;
struct pid_namespace;
struct seq_file;
struct task_create_args;
struct task_struct;

extern "C" {
/* The /proc/<pid>/cgroup text of a task: one line per hierarchy. */
int cgroup_proc_show(seq_file *m, pid_namespace *ns, pid *p, task_struct *t);
}

extern "C" {
/* Start-up: the initial task's membership, then the hierarchy and its file systems. */
void cgroup_early_init(void);
void cgroup_init(void);
/*
 * Fork, in this order: init on the copied record (it is on no list); check,
 * which chooses the child's set (the parent's, or that of the cgroup
 * directory the request names) and holds the thread-group locks; then
 * commit once the child is visible, or cancel when creation fails.
 */
void cgroup_fork_init(task_struct *child);
[[nodiscard]] int cgroup_fork_check(task_struct *child, task_create_args *args);
void cgroup_fork_cancel(task_struct *child, task_create_args *args);
void cgroup_fork_commit(task_struct *child, task_create_args *args);
/* Around changes of a thread group's membership (fork, exec's leader change, exit). */
void cgroup_threadgroup_change_begin(task_struct *t);
void cgroup_threadgroup_change_end(task_struct *t);
/* A dead task leaves its set after its last switch (a leader with live threads stays on
 * the set's dying list); its set reference goes when its record is freed. */
void cgroup_task_unlink_dead(task_struct *t);
void cgroup_task_free(task_struct *t);
u64 cgroup_next_serial(void);
}

extern "C" {
/*
 * The current task counts as frozen for the freezer while it sleeps in the
 * trap on the way to user mode, in a job-control or tracer stop, or in a
 * vfork wait: entered before the sleep, left after it (always: also while
 * the group stays frozen; else the trap is armed again then).
 */
void cgroup_freezer_enter(void);
void cgroup_freezer_leave(bool always);
/* Whether t counts as frozen. */
bool cgroup_freezer_marked(const task_struct *t);
}

/* The tasks of a cgroup by scheduling state. */
struct cgroup_stats {
	u64 nr_sleeping;
	u64 nr_running;
	u64 nr_stopped;
	u64 nr_uninterruptible;
	u64 nr_io_wait;
};

struct cgroup;
struct cgroup_membership_set;
struct dentry;
extern "C" {
/* The membership set of the root cgroups, where every task starts. */
extern cgroup_membership_set cgroup_initial_set;
/* Task statistics: counts the tasks of the legacy cgroup whose directory d is into stats
 * (added to); -EINVAL for anything but such a directory, -ENOENT once the cgroup is gone. */
[[nodiscard]] int cgroup_stats_build(cgroup_stats *stats, dentry *d);
/* The counting itself, for a cgroup held by the caller. */
void cgroup_stats_count(cgroup *c, cgroup_stats *stats);

/* The cgroup a task's time is charged to (its default-hierarchy one); none before start-up.
 * Interrupts off or RCU held. */
cgroup *cgroup_task_dfl(task_struct *t);
/* The serial number of that cgroup, 0 before start-up (what sockets record as their owner). */
u64 cgroup_task_dfl_serial(task_struct *t);
/* The scheduler: ns of run time of the current task, charged to its cgroup c (may be none). */
void cgroup_account_exec_time(cgroup *c, u64 ns);
/* Time accounting: ns of a kind (TIME_USER, TIME_NICE, TIME_SYSTEM, TIME_SOFTIRQ, TIME_IRQ;
 * others are ignored) charged to c (may be none). */
void cgroup_account_cputime_kind(cgroup *c, int kind, u64 ns);
}

struct cgroup_membership_set;
struct cgroup_namespace;
extern "C" {
/* Cgroup namespaces: the caller's set (referenced) as a new root, its release, and a
 * namespace's root set (null for the initial namespace, whose root is the initial set). */
cgroup_membership_set *cgroup_namespace_set_of_current(void);
cgroup_membership_set *cgroup_namespace_set_get(cgroup_membership_set *set);
void cgroup_namespace_set_put(cgroup_membership_set *set);
/* A new namespace's root becomes set (a child made into a cgroup with a new namespace). */
void cgroup_namespace_root_set_replace(cgroup_namespace *ns, cgroup_membership_set *set);
cgroup_membership_set *cgroup_namespace_root_set(cgroup_namespace *ns);

/*
 * The boot options: "cgroup_favordynmods=", "cgroup_debug", "cgroup_disable="
 * (no controllers: accepted), "cgroup_v1_proc=" and "cgroup_no_v1=" ("named"
 * forbids named legacy hierarchies). 1: the option was taken.
 */
int cgroup_option_favordynmods(char *value);
int cgroup_option_debug(char *value);
int cgroup_option_disable(char *value);
int cgroup_option_v1_proc(char *value);
int cgroup_option_no_v1(char *value);
}
