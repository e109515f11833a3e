/*
 * A task's root, working directory and umask, shared or copied between
 * tasks like the descriptor table. Lock-free readers copy the paths under
 * the record's sequence count.
 */
#pragma once

#include <norva/mount.h>
#include <norva/types.h>

struct task_struct;

struct task_fs_state {
	int users;
	u32 seq;
	u32 umask;
	u32 in_exec;
	path root;
	path pwd;
};

extern "C" {
/* The record of the first task and the kernel threads. */
extern task_fs_state init_task_fs_state;

/* Start-up: the "fs_cache" objects. */
void task_fs_cache_init(void);
void task_fs_state_set_root(task_fs_state *fs, const path *p);
void task_fs_state_set_pwd(task_fs_state *fs, const path *p);
[[nodiscard]] task_fs_state *task_fs_state_copy(task_fs_state *fs);
void task_fs_state_free(task_fs_state *fs);
/* At fork: the child shares the parent's record or gets a copy; 0 or -ENOMEM. */
[[nodiscard]] int task_fs_fork(task_struct *child, task_struct *parent, bool share);
void task_fs_exit(task_struct *t);
[[nodiscard]] task_fs_state *task_fs_state_install(task_fs_state *fs);
/* Consistent copies of the root and working directory, referenced. */
void task_fs_get_root(task_fs_state *fs, path *root);
void task_fs_get_pwd(task_fs_state *fs, path *pwd);
u32 current_umask(void);
}
