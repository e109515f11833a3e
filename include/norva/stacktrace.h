/*
 * Stack traces: capturing a task's kernel call stack into an array of
 * return addresses, and printing or formatting such an array one symbol
 * a line.
 */
#pragma once

#include <norva/types.h>

struct task_struct;

/* The capture state a stack walk fills: store, capacity, entries to skip, entries stored. */
struct stack_trace_capture {
	unsigned long *store;
	unsigned capacity;
	unsigned skip;
	unsigned len;
};

extern "C" {
/* The capture step: skips, then stores; true while there is room for more. */
bool stack_trace_take(void *capture, unsigned long addr);
/* The same, leaving out the scheduler's own functions. */
bool stack_trace_take_nosched(void *capture, unsigned long addr);
/* Up to capacity return addresses of task's kernel stack after skip: the count stored. */
unsigned stack_trace_capture_task(task_struct *task, unsigned long *store, unsigned capacity,
				  unsigned skip);
/* Prints each entry as "%pS" indented by spaces + 1 blanks. */
void stack_trace_log(const unsigned long *entries, unsigned count, int spaces);
/*
 * The same lines into buf while they fit; the length all the lines would
 * have had (size or more: the output was cut).
 */
int stack_trace_format(char *buf, size_t size, const unsigned long *entries, unsigned count,
		       int spaces);
/* Pins t's kernel stack: false when it is already gone. task_stack_put releases it. */
bool task_stack_get(task_struct *t);
}
