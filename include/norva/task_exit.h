/*
 * Process exit and wait: the exit of the running task, the release of a
 * dead one, and the wait request the wait calls fill in.
 */
#pragma once

#include <norva/compiler.h>
#include <norva/resource.h>
#include <norva/types.h>

struct pid;
struct sysctl_table_entry;
struct task_struct;

/* Wait options. */
#define WAIT_NOHANG    0x00000001
#define WAIT_UNTRACED  0x00000002
#define WAIT_STOPPED   WAIT_UNTRACED
#define WAIT_EXITED    0x00000004
#define WAIT_CONTINUED 0x00000008
#define WAIT_NOWAIT    0x01000000
#define WAIT_NOTHREAD  0x20000000
#define WAIT_ALL       0x40000000
#define WAIT_CLONE     (int(0x80000000u))

/* Causes of a wait result. */
#define CHILD_EXITED    1
#define CHILD_KILLED    2
#define CHILD_DUMPED    3
#define CHILD_TRAPPED   4
#define CHILD_STOPPED   5
#define CHILD_CONTINUED 6

/* Kinds of wait request. */
#define WAIT_FOR_PID  0
#define WAIT_FOR_PGID 2
#define WAIT_FOR_ANY  4

struct wait_result {
	int cause;
	int status;
	int pid;
	u32 uid;
};

struct wait_request {
	int type;
	int options;
	pid *pid;
	int status;
	wait_result result;
	int no_task;
	task_struct *release; /* a zombie collected by the scan, released after it */
	user_usage usage;     /* the collected child's usage record */
};

extern "C" {
/* The exit of the running task with its final exit code. */
[[noreturn]] void exit_current_task(int code);
/* The exit of the whole process. */
[[noreturn]] void exit_process_group(int code);
/* The end of the running task after a crash report ("oops_limit" bounds how many). */
[[noreturn]] void oops_task_end(int sig);
/* Crash reports that ended a task so far ("oops_count"). */
unsigned oops_count_read(void);
extern unsigned oops_limit;
/* "oops_limit" under "kernel". */
extern const struct sysctl_table_entry kern_exit_table[1];
/* Unhooks a dead task from every table and drops its reference. */
void task_release_dead(task_struct *t);
/*
 * Tells t's parent (its tracer when traced) that t has exited, with sig;
 * the task-list lock is held. True when t is to be reaped at once.
 */
bool signal_notify_parent_exit(task_struct *t, int sig);
/* The scheduler's step after a dead task's last switch: its stack and its reference go. */
void task_dead_finish(task_struct *t);
/* The orphan test of a process group (ignoring one task), and of the caller's. */
bool process_group_will_be_orphaned(pid *pgrp, task_struct *ignored);
bool current_process_group_is_orphaned(void);
/* The wait loop: a pid, 0 (WAIT_NOHANG, nothing ready), -ECHILD or -ERESTARTSYS. */
[[nodiscard]] int wait_for_child(wait_request *req);
/* A kernel thread's wait for the exit of its child nr: its pid or an error; status when given. */
[[nodiscard]] int wait_child_exit(int nr, int *status);

/* System calls 1, 234, 7, 114 and 272. */
[[noreturn]] long exit_call(int status);
[[noreturn]] long exit_process_group_call(int status);
[[nodiscard]] long waitpid_call(int upid, unsigned long status_addr, int options);
[[nodiscard]] long wait_rusage_call(int upid, unsigned long status_addr, int options,
				    unsigned long usage_addr);
[[nodiscard]] long waitid_call(int which, int upid, unsigned long info_addr, int options,
			       unsigned long usage_addr);
}
