/*
 * Questions asked of tasks from outside the task code: whether the caller
 * is alone in its address space, and which system call a stopped task is in.
 */
#pragma once

#include <norva/types.h>

struct task_struct;

extern "C" {
/* The caller is the only live thread of its process and no other process shares its map. */
bool current_single_threaded(void);
}
