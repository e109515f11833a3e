/*
 * Control groups: what other subsystems call before the control-group
 * core exists.
 */
#pragma once

struct pid;
struct pid_namespace;
struct seq_file;
struct task_struct;

extern "C" {
/* The /proc/<pid>/cgroup text of a task: one line per hierarchy. */
int cgroup_proc_show(seq_file *m, pid_namespace *ns, pid *p, task_struct *t);
}
