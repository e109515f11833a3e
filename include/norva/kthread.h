/*
 * Kernel threads: starting a thread on a function of the kernel, and the
 * controls of a thread made for a caller who later stops it.
 *
 * These are the least forms: each thread's memory is one 16 KB block of
 * the page allocator (its 8 KB stack, its task record and its thread
 * record), there is no creation daemon (the requester starts the thread
 * itself) and no task reference count (the caller of kthread_stop_put is
 * the last holder and frees the block).
 */
#pragma once

#include <norva/compiler.h>
#include <norva/task_create.h> /* kernel_thread_create */
#include <norva/types.h>

struct task_struct;

extern "C" {

/*
 * Creates a kernel thread that will run fn(data) once woken; it sleeps
 * until then. node is ignored (one memory node). Returns the task or an
 * error pointer (-ENOMEM).
 */
__printf(4, 5) task_struct *kthread_create_on_node(int (*fn)(void *), void *data, int node,
						   const char *namefmt, ...);

/* Whether kthread_stop_put has been called on the running kernel thread. */
bool kthread_should_stop(void);

/*
 * Tells the thread to stop, wakes it and waits until it has ended; frees
 * it and returns its function's result (-EINTR when it never ran).
 */
int kthread_stop_put(task_struct *t);
}
