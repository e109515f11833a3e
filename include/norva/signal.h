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
#include <norva/cputime_types.h>
#include <norva/itimer.h>
#include <norva/list.h>
#include <norva/mutex.h>
#include <norva/posix-timers.h>
#include <norva/refcount.h>
#include <norva/rwsem.h>
#include <norva/spinlock.h>
#include <norva/signal_types.h>
#include <norva/types.h>
#include <norva/wait.h>

struct cred;
struct pid;
struct task_struct;
struct tty;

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
	u8 timer_restore_ids; /* POSIX timers created now keep the creator's ids */
	u8 is_child_subreaper;
	u8 has_child_subreaper;
	pid *pids[4];      /* by link kind; kind 0 is unused */
	struct tty *ctty;  /* the controlling terminal (counted), or none */
	pid *tty_old_pgrp; /* the foreground group when the terminal was lost */
	resource_limit rlim[RLIMIT_COUNT];
	s16 oom_score_adj;
	s16 oom_score_adj_min;
	/* Marked to be the out-of-memory killer's first choice. */
	u8 oom_origin;
	/* Set by the out-of-memory killer: the process is its victim. */
	struct mm_struct *oom_mm;
	/* The process's timers: POSIX timers, interval timers, CPU-time timers. */
	posix_timer_process posix_timers;
	itimer_state itimers;
	posix_cputimers cputimers;
	/* The exited threads' CPU times and the process's last reported ones. */
	cputime_exited exited_times;
	cputime_adjusted adjusted_times;
	/* Under exited_times.stats_seq: the exited threads' counters, the children's totals. */
	usage_counters dead_counts;
	usage_children children;
	/* Under exited_times.stats_seq too: the block bytes the exited threads read and wrote. */
	u64 dead_read_bytes, dead_write_bytes;
	/* The largest resident sets, in pages: the process's at its end, its children's. */
	u32 maxrss, child_maxrss;
	/* Orders inspections of the process (robust-list queries) against an exec. */
	rwsem exec_update_lock;
	/* Held by an exec while it changes credentials, and by an attach while it checks them. */
	mutex cred_guard_mutex;
	/* Taken by a control-group migration of this process alone (with favordynmods). */
	rwsem cgroup_threadgroup_rwsem;
	/* The statistics of exited threads, from the first exit of a multi-threaded process. */
	struct taskstats *stats;
};

/* Class masks over signals 1-31 (bit n - 1 for signal n). */
#define SIGNAL_MASK_STOP           0x003c0000u
#define SIGNAL_MASK_DEFAULT_IGNORE 0x08430000u
#define SIGNAL_MASK_NOT_FATAL      0x087f0000u
#define SIGNAL_MASK_COREDUMP       0x418004fcu
#define SIGNAL_MASK_KERNEL_ONLY    0x00040100u
#define SIGNAL_MASK_SYNCHRONOUS    0x400004d8u

static inline bool signal_in_class(int sig, u32 mask)
{
	return sig < SIGNAL_FIRST_RT && (mask & (1u << (sig - 1)));
}

/* The special info arguments of the sending calls. */
#define SEND_NO_INFO (reinterpret_cast<signal_info *>(0))
#define SEND_PRIVATE (reinterpret_cast<signal_info *>(1))

/* Link types of a send: one thread, its process, process group, session, every process. */
#define SEND_THREAD  0
#define SEND_PROCESS 1
#define SEND_PGROUP  2
#define SEND_SESSION 3
#define SEND_ALL     4

/* Handler values only kernel threads carry. */
#define SIGNAL_HANDLER_KTHREAD_ACCEPT      2ul
#define SIGNAL_HANDLER_KTHREAD_KERNEL_ONLY 3ul

/* Action flags known to the kernel. */
#define ACT_NOCLDSTOP 0x00000001u
#define ACT_NOCLDWAIT 0x00000002u
#define ACT_SIGINFO   0x00000004u
#define ACT_IMMUTABLE 0x00800000u
#define ACT_ONSTACK   0x08000000u
#define ACT_RESTART   0x10000000u
#define ACT_NODEFER   0x40000000u
#define ACT_RESETHAND 0x80000000u

/* The job-control word of a thread. */
#define JOB_STOP_SIGMASK  0x0000ffffu
#define JOB_STOP_DEQUEUED 0x00010000u
#define JOB_STOP_PENDING  0x00020000u
#define JOB_STOP_CONSUME  0x00040000u
#define JOB_TRAP_STOP     0x00080000u
#define JOB_TRAP_NOTIFY   0x00100000u
#define JOB_TRAPPING      0x00200000u
#define JOB_LISTENING     0x00400000u
#define JOB_TRAP_FREEZE   0x00800000u
#define JOB_TRACER_FROZEN 0x01000000u
#define JOB_STOPPED       0x04000000u
#define JOB_TRACED        0x08000000u
#define JOB_PENDING_MASK  0x001a0000u

/* Forced-signal modes. */
#define FORCE_KEEP_HANDLER 0
#define FORCE_DEFAULT      1
#define FORCE_IMMUTABLE    2

extern "C" {
extern struct kmem_cache *sigqueue_cache;
/* The setting "print-fatal-signals". */
extern int print_fatal_signals;
/* Start-up: the "sigqueue" cache. */
void signals_boot_init(void);
/* A new process's timers: none armed. */
void signal_state_timers_init(signal_state *sig);

/* The task's handler table locked (interrupts off), or none once the task has released it. */
sighand *task_sighand_lock(task_struct *t, unsigned long *flags)
    TRY_ACQUIRE(true, t->sighand->siglock);
void task_sighand_unlock(task_struct *t, unsigned long flags) RELEASE(t->sighand->siglock);

[[nodiscard]] int signal_send_locked(int sig, signal_info *info, task_struct *t, int type)
    REQUIRES(t->sighand->siglock);
[[nodiscard]] int signal_send_info(int sig, signal_info *info, task_struct *t, int type);
[[nodiscard]] int signal_group_send(int sig, signal_info *info, task_struct *t, int type);
[[nodiscard]] int signal_kill_permission(int sig, signal_info *info, task_struct *t);
[[nodiscard]] int signal_kill_pid_type(int sig, signal_info *info, pid *p, int type);
[[nodiscard]] int signal_kill_pid(pid *p, int sig, int priv);
/*
 * An asynchronous-I/O signal (error and address in its record) to a
 * process, sent with the given credentials: -EPERM unless their real or
 * effective user is the target's real or saved one, -ESRCH when it is gone.
 */
[[nodiscard]] int signal_send_async_io(int sig, int error, u32 addr, pid *p, const cred *c);
[[nodiscard]] int signal_kill_process_group(pid *pgrp, int sig, int priv);
/* The same with a given record (or SEND_NO_INFO / SEND_PRIVATE). */
[[nodiscard]] int signal_kill_group_info(pid *pgrp, int sig, signal_info *info);
[[nodiscard]] int send_sig(int sig, task_struct *t, int priv);

[[nodiscard]] int signal_force_to_task(signal_info *info, task_struct *t, int mode);
void signal_force_current(int sig);
void signal_force_default(int sig);
void signal_force_exit(int sig);
/*
 * The bad-system-call signal of a filtered call, with the call number,
 * the architecture and the filter's data; coredump: the default action
 * (a core dump) whatever the handler.
 */
void signal_force_seccomp(int nr, int reason, bool coredump);
void signal_force_segv(int sig);
void signal_force_fault(int sig, int code, unsigned long addr);
void signal_force_fault_to_task(int sig, int code, unsigned long addr, task_struct *t);

void signal_wake_task(task_struct *t, bool resume);
void recalc_sigpending(void);
bool signal_recalc_task(task_struct *t);
bool signal_pending_check(const task_struct *t);
bool signal_fatal_pending(const task_struct *t);
/*
 * Whether nothing in user space will catch a fatal signal: the task is the
 * first process or has no handler table, or the signal's handler is the
 * default or ignore, the task is not traced and no fatal signal is pending
 * already.
 */
bool signal_unhandled(task_struct *t, int sig);

/* Dequeueing for delivery. */
int signal_next_pending(const pending_signals *q, const signal_set *mask);
/* A timer's record is handed back through timer_record, when given, instead of being freed. */
void signal_collect(int sig, pending_signals *q, signal_info *info,
		    struct sigqueue **timer_record = nullptr);
int signal_dequeue(const signal_set *mask, signal_info *info, int *type);

void signal_flush_queue(pending_signals *q);
void signal_flush_pending(task_struct *t);
/* Exec: the interval timer's queued SIGALRM records and bit leave both queues of the caller. */
void signal_flush_itimer_signals(void);
void signal_reset_handlers(task_struct *t, bool force_default);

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
