/* The running task of the hosted layer: tests set it with host_set_current(). */
#pragma once

struct task_struct;

extern "C" task_struct *host_current_task;

static inline task_struct *get_current(void)
{
	return host_current_task;
}

/* Test code includes host headers that use the identifier; kernel code gets the macro. */
#ifndef NORVA_HOST_TEST
#define current get_current()
#endif
