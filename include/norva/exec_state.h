/*
 * The exec-state record of a task: the dump mode of its program and the
 * user namespace it was executed in. Threads sharing an address space
 * share one record; other children get a copy; exec installs a new one.
 */
#pragma once

#include <norva/rcupdate.h>
#include <norva/refcount.h>
#include <norva/types.h>

struct task_struct;
struct user_namespace;

/* Dump modes: the values of the "suid_dumpable" setting. */
constexpr u32 DUMP_MODE_NONE = 0;
constexpr u32 DUMP_MODE_USER = 1;
constexpr u32 DUMP_MODE_ROOT = 2;

struct task_exec_state {
	refcount_t count;
	u32 dumpable;
	user_namespace *user_ns; /* referenced unless initial */
	rcu_callback rcu;
};
static_assert(sizeof(task_exec_state) == 3 * sizeof(u32) + sizeof(rcu_callback));

extern "C" {
/* The boot task's record, never changed. */
extern task_exec_state init_task_exec_state;

/* Start-up: the "task_exec_state" cache. */
void exec_state_boot_init(void);
/* A new record (count 1, mode 0) for ns; none without memory. */
task_exec_state *exec_state_alloc(user_namespace *ns);
/* Creation: t gets a record with the current task's namespace and dump mode; 0 or -ENOMEM. */
[[nodiscard]] int exec_state_copy(task_struct *t);
void exec_state_put(task_exec_state *s);
/* Installs s as t's record and returns the previous one. */
task_exec_state *exec_state_exchange(task_struct *t, task_exec_state *s);
task_exec_state *task_exec_state_get(task_struct *t);
u32 exec_state_get_dumpable(task_struct *t);
/* The current task's dump mode; above 2, or on the initial record, nothing changes. */
void exec_state_set_dumpable(u32 mode);
/* Gives the current task a private descriptor table when its table is shared: 0 or the copy's
 * error. */
[[nodiscard]] int task_files_unshare(void);
}
