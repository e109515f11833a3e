/* The running task: r2 holds its record from the first instruction on. */
#pragma once

struct task_struct;

static inline task_struct *get_current(void)
{
	task_struct *t;
	__asm__("mr %0,2" : "=r"(t));
	return t;
}

#define current get_current()
