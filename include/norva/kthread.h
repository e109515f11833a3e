/*
 * Kernel threads: starting a thread on a function of the kernel, and the
 * controls of a thread made for a caller who later stops it. Threads are
 * made by process creation and end through the task exit path; a thread
 * returned by kthread_create_on_node holds one task reference for its
 * requester (dropped by kthread_stop_put).
 */
#pragma once

#include <norva/compiler.h>
#include <norva/list.h>
#include <norva/timer.h>
#include <norva/task_create.h> /* kernel_thread_create */
#include <norva/types.h>

struct task_struct;

extern "C" {

/*
 * Starts thread 2, "kthreadd" (flags 0x600), which from then on creates
 * every kernel thread on request. Returns its process ID or an error.
 */
[[nodiscard]] int kthread_daemon_create(void);
task_struct *kthread_daemon(void);

/*
 * Creates a kernel thread that will run fn(data) once woken (through the
 * daemon once it exists); it sleeps until then. node is ignored (one memory
 * node). Returns the task, with a reference for the caller, or an error
 * pointer (-ENOMEM, -EINTR when the caller was killed while waiting, or the
 * creation's error).
 */
__printf(4, 5) task_struct *kthread_create_on_node(int (*fn)(void *), void *data, int node,
						   const char *namefmt, ...);

/*
 * Creates a kernel thread for one CPU: the name format takes the CPU
 * number; the thread may not change its affinity.
 */
task_struct *kthread_create_bound(int (*fn)(void *), void *data, unsigned cpu, const char *namefmt);
/*
 * Binds a thread that has not started (asleep uninterruptibly) to one CPU
 * or a mask; it may then not change its affinity. Warns and does nothing
 * when the thread is not inactive.
 */
void kthread_bind_cpu(task_struct *t, unsigned cpu);
void kthread_bind_cpu_mask(task_struct *t, const u32 *mask);
/*
 * The CPUs a not yet started thread prefers; it then follows them as CPUs
 * come online. 0, -EINVAL (started or not inactive), -ENOMEM.
 */
[[nodiscard]] int kthread_set_preferred_affinity(task_struct *t, const u32 *mask);
/* Installs the hot-plug step "kthreads:online". */
[[nodiscard]] int kthread_online_init(void);
/* The memory node for a new task's stack: always none (-1). */
int kthread_fork_node(task_struct *t);
/* kthread_thread_data for diagnostic dumps: never faults, null for other tasks. */
void *kthread_thread_data_safe(task_struct *t);
/*
 * A kernel thread runs on a user address space for a while: adopting
 * takes a reference and loads the space; dropping leaves it active only
 * as borrowed, until the next switch.
 */
void kthread_adopt_mm(struct mm_struct *mm);
void kthread_drop_mm(struct mm_struct *mm);
/* kthread_should_stop after a pending freeze; *was_frozen tells whether one happened. */
bool kthread_should_stop_freezable(bool *was_frozen);
/* Marks a bound thread per-CPU (rebound when unparked); cpu < 0 clears the mark. */
void kthread_mark_per_cpu(task_struct *t, int cpu);
bool kthread_bound_per_cpu(task_struct *t);

/* Whether a stop (park) has been requested for the running kernel thread. */
bool kthread_should_stop(void);
bool kthread_should_park(void);
/* Whether the running task is a kernel thread with a stop or park request. */
bool kthread_stop_or_park_pending(void);
/* Parks the running thread while a park is requested. */
void kthread_parkme(void);
/*
 * Asks the thread to park and, unless it is the caller, waits until it has:
 * 0, -ENOSYS for an exiting task, -EBUSY when a park is already requested.
 */
[[nodiscard]] int kthread_park(task_struct *t);
/* Ends a park request and wakes the parked thread; nothing when none. */
void kthread_unpark(task_struct *t);
/* The data argument of a kernel thread, null for other tasks. */
void *kthread_thread_data(task_struct *t);
/* The full name of a kernel thread (rest of buf zeroed), else the command name. */
void kthread_full_name(char *buf, size_t size, task_struct *t);
/*
 * Tells the thread to stop, wakes it and waits until it has ended; returns
 * its function's result (-EINTR when it never ran). The caller's
 * reference stays.
 */
int kthread_stop(task_struct *t);

/*
 * Tells the thread to stop, wakes it and waits until it has ended; drops
 * the caller's reference and returns its function's result (-EINTR when it
 * never ran).
 */
int kthread_stop_put(task_struct *t);

/* Process creation and exit: the record of a new kernel thread (-ENOMEM), its result, its release.
 */
[[nodiscard]] int kthread_record_attach(task_struct *t);
void kthread_finish_exit(task_struct *t, int result);
void kthread_record_free(task_struct *t);
}

/*
 * Kernel-thread runners: a thread that runs kthread_runner_work items one
 * by one in queueing order.
 */
struct kthread_runner;
struct kthread_runner_work;
typedef void (*kthread_runner_fn)(kthread_runner_work *work);

#define KTHREAD_RUNNER_FREEZABLE 0x1u

struct kthread_runner {
	unsigned flags;
	list_head work_list;
	list_head delayed_work_list;
	task_struct *task;
	kthread_runner_work *current_work;
};

struct kthread_runner_work {
	list_head node;
	kthread_runner_fn func;
	kthread_runner *runner;
	int canceling;
};

struct kthread_runner_delayed_work {
	kthread_runner_work work;
	timer_list timer;
};

extern "C" {
static inline void kthread_runner_work_init(kthread_runner_work *w, kthread_runner_fn fn)
{
	INIT_LIST_HEAD(&w->node);
	w->func = fn;
	w->runner = nullptr;
	w->canceling = 0;
}
void kthread_runner_delayed_work_init(kthread_runner_delayed_work *dw, kthread_runner_fn fn);
/* The runner (its thread asleep until the caller wakes runner->task) or an error pointer. */
__printf(3, 4) kthread_runner *kthread_runner_create(unsigned flags, int node, const char *namefmt,
						     ...);
/* True when queued; false when already queued or being cancelled. */
bool kthread_runner_queue(kthread_runner *runner, kthread_runner_work *work);
/* Re-arms a delayed item; whether it was pending. */
bool kthread_runner_mod_delayed(kthread_runner *runner, kthread_runner_delayed_work *dw,
				unsigned long delay);
void kthread_runner_delayed_timer(timer_list *t);
void kthread_runner_flush_item(kthread_runner_work *work);
void kthread_runner_flush(kthread_runner *runner);
/* Cancels the item and waits for a running one; whether it was pending. */
bool kthread_runner_cancel_sync(kthread_runner_work *work, bool delayed);
void kthread_runner_destroy(kthread_runner *runner);
}
