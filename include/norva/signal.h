/*
 * Signals: numbers and sets, the shared handler table (sighand), the
 * per-thread and per-process pending queues, and the process-wide state
 * (signal_state) with its resource limits.
 *
 * What is here so far is what creation, the task record's release and the
 * limits read; generation, queueing and delivery fill in the rest.
 */
#pragma once

#include <norva/atomic.h>
#include <norva/compiler.h>
#include <norva/list.h>
#include <norva/refcount.h>
#include <norva/spinlock.h>
#include <norva/signal_types.h>
#include <norva/types.h>
#include <norva/wait.h>

struct pid;
struct task_struct;

/* The handler table, shared by threads created with shared handlers. */
struct sighand {
	refcount_t count;
	spinlock siglock;
	waitqueue_head signalfd_wqh;
	signal_action action[SIGNAL_COUNT] GUARDED_BY(siglock);
};

/* Resource limits: numbers and the unlimited value. */
#define RLIMIT_CPU        0
#define RLIMIT_FSIZE      1
#define RLIMIT_DATA       2
#define RLIMIT_STACK      3
#define RLIMIT_CORE       4
#define RLIMIT_RSS        5
#define RLIMIT_NPROC      6
#define RLIMIT_NOFILE     7
#define RLIMIT_MEMLOCK    8
#define RLIMIT_AS         9
#define RLIMIT_LOCKS      10
#define RLIMIT_SIGPENDING 11
#define RLIMIT_MSGQUEUE   12
#define RLIMIT_NICE       13
#define RLIMIT_RTPRIO     14
#define RLIMIT_RTTIME     15
#define RLIMIT_COUNT      16
#define RLIM_INFINITY     (~0ul)

struct resource_limit {
	unsigned long cur;
	unsigned long max;
};

/* Flags of signal_state. */
#define SIGNAL_STATE_STOPPED          0x01u
#define SIGNAL_STATE_CONTINUED        0x02u
#define SIGNAL_STATE_GROUP_EXIT       0x04u
#define SIGNAL_STATE_REPORT_STOPPED   0x10u
#define SIGNAL_STATE_REPORT_CONTINUED 0x20u
#define SIGNAL_STATE_UNKILLABLE       0x40u

/* A set of signals that arrived while a creation was in progress. */
struct signal_delayed_set {
	signal_set signal;
	hash_list_node node;
};

/* The process-wide state shared by every thread of a process. */
struct signal_state {
	refcount_t count;
	atomic_t live;
	int nr_threads;
	int quick_threads;
	list_head thread_head;
	waitqueue_head wait_chldexit;
	task_struct *search_start_thread;
	pending_signals shared_pending;
	hash_list_head multiprocess; /* creations in progress (signal_delayed_set) */
	int group_exit_code;
	int notify_count;
	task_struct *group_exec_task;
	int group_stop_count;
	u32 flags;
	void *core_state;
	u8 reap_on_exit;
	u8 is_child_subreaper;
	u8 has_child_subreaper;
	pid *pids[4]; /* by link kind; kind 0 is unused */
	resource_limit rlim[RLIMIT_COUNT];
	s16 oom_score_adj;
	s16 oom_score_adj_min;
};

extern "C" {
/* The limits every process starts with, before start-up sets the process counts. */
extern const resource_limit initial_resource_limits[RLIMIT_COUNT];
extern signal_state init_signal_state;
extern sighand init_sighand;

extern struct kmem_cache *sighand_cache;
extern struct kmem_cache *signal_cache;
/* Drop a reference; the last one returns the record to its cache. */
void sighand_put(sighand *sh);
void signal_state_put(signal_state *sig);

/* The running task's soft limit of a resource. */
unsigned long rlimit_current(int resource);
}
