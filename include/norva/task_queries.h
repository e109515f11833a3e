/*
 * Questions asked of tasks from outside the task code: whether the caller
 * is alone in its address space, and which system call a stopped task is in.
 */
#pragma once

#include <norva/types.h>

struct task_struct;

/* The system call a task is in; 32-bit register values zero-extended. */
struct syscall_snapshot {
	u64 sp;
	s32 nr; /* -1 when not in a system call */
	u32 arch;
	u64 ip;
	u64 args[6];
};

extern "C" {
/* The caller is the only live thread of its process and no other process shares its map. */
bool current_single_threaded(void);

/* The snapshot of a task: 0, or -EAGAIN when it ran (or is running) meanwhile. */
[[nodiscard]] int task_syscall_snapshot(task_struct *t, syscall_snapshot *s);
/* The reading step alone: 0, or -EAGAIN without a saved user frame. */
[[nodiscard]] int task_syscall_collect(task_struct *t, syscall_snapshot *s);
}
