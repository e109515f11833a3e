/*
 * For host tests: a task record with its own 16 KB-aligned kernel stack,
 * with helpers to address the stack.
 */
#pragma once

#include <asm/processor.h>
#include <asm/switch_to.h>
#include <asm/thread_info.h>

struct fake_task {
	alignas(64) unsigned char record[TASK_STRUCT_SIZE] = {};
	alignas(THREAD_ALIGN) unsigned char stack[THREAD_SIZE] = {};
	fake_task() { task_stack_base(task()) = stack; }
	task_struct *task() { return reinterpret_cast<task_struct *>(record); }
	ppc_thread_state *ts() { return task_thread(task()); }
	unsigned long at(unsigned long off) { return reinterpret_cast<unsigned long>(stack) + off; }
	unsigned long &word(unsigned long off)
	{
		return *reinterpret_cast<unsigned long *>(at(off));
	}
	void set_flags(unsigned long f)
	{
		*reinterpret_cast<unsigned long *>(record + TASK_FLAGS) = f;
	}
};
