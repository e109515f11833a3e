/*
 * POSIX clocks and timers: the table of clock operations by identifier, the
 * clock calls, the per-process timers that signal their expiry, and the
 * CPU-time timers as the tick sees them (the per-tick check of the current
 * thread's expiries).
 */
#pragma once

#include <norva/atomic.h>
#include <norva/compiler.h>
#include <norva/hrtimer.h>
#include <norva/list.h>
#include <norva/rcupdate.h>
#include <norva/signal_types.h>
#include <norva/spinlock.h>
#include <norva/task_work.h>
#include <norva/time64.h>
#include <norva/timerqueue.h>

struct task_struct;
struct kernel_timex;
struct saved_regs;
struct posix_timer;

#define POSIX_CLOCK_IDS      12
#define CLOCK_SLEEP_ABSOLUTE 0x01 /* clock_nanosleep: the request is an absolute time */

/* How a timer tells its expiry. */
#define TIMER_NOTIFY_SIGNAL    0 /* a signal to the process */
#define TIMER_NOTIFY_NONE      1
#define TIMER_NOTIFY_THREAD    2 /* taken as a signal to the process */
#define TIMER_NOTIFY_THREAD_ID 4 /* a signal to one thread of the process */

/* A timer's state. */
#define POSIX_TIMER_DISARMED        0
#define POSIX_TIMER_ARMED           1
#define POSIX_TIMER_REQUEUE_PENDING 2 /* its signal is queued; re-armed when taken */

#define TIMER_SET_ABSOLUTE 0x01 /* timer_settime: the value is an absolute time */
#define TIMER_SET_RETRY    1    /* the timer's callback runs: wait for it and set again */

#define TIMER_SIGNAL_CODE (-2) /* the signal information's code of a timer's signal */

/* The kinds of CPU clock: bits 0-1 of a negative clock id; bit 2 marks a thread clock. */
#define CPU_CLOCK_PROF      0 /* user + system time */
#define CPU_CLOCK_VIRT      1 /* user time */
#define CPU_CLOCK_SCHED     2 /* run time */
#define CPU_CLOCK_KINDS     3
#define CPU_CLOCK_FD        3 /* a clock behind a file descriptor */
#define CPU_CLOCK_PERTHREAD 4

/* The armed CPU-time timers of one kind of a thread or a process. */
struct cpu_timer_base {
	u64 next_expiry; /* ns of CPU time; all ones: none */
	timerqueue_head queue;
};

/*
 * The CPU-time timers of a thread or of a process (the task's and the
 * signal state's fields). For a thread, work is the expiry pass queued
 * from the tick and scheduled says it is queued.
 */
struct posix_cputimers {
	cpu_timer_base bases[CPU_CLOCK_KINDS];
	bool expiry_active;
	bool scheduled;
	task_work_entry work;
};

/* The CPU-time part of a timer. */
struct cpu_timer {
	timerqueue_node node;  /* expires: ns of CPU time */
	timerqueue_head *head; /* the queue it is in, or null */
	struct pid *target;    /* the identifier the clock names, with a reference */
	list_head elist;       /* on a firing list */
	bool firing;
	bool nanosleep;        /* clock_nanosleep's on-stack timer */
	task_struct *sleeper;  /* the task a sleeping timer wakes */
	task_struct *handling; /* the thread whose expiry pass is firing it */
};

/* A timer's interval and next expiry. */
struct timer_spec {
	ktime_t interval;
	ktime_t value;
};

/* An interval setting in user memory: interval, then value; stride bytes per time. */
struct timer_spec_layout {
	int (*get)(timespec64 *ts, const void *uts);
	int (*put)(const timespec64 *ts, void *uts);
	u32 stride;
};

extern "C" {
/* The 64-bit and 32-bit time layouts. */
extern const timer_spec_layout timer_spec_layout64, timer_spec_layout32;
/* Reads a setting: 0, -EFAULT, or -EINVAL when either half is not a valid time. */
[[nodiscard]] int timer_spec_read(const timer_spec_layout &l, const void *u, timer_spec *s);
[[nodiscard]] int timer_spec_write(const timer_spec_layout &l, void *u, const timer_spec *s);
}

/* The operations of one clock; an empty slot: not supported. */
struct clock_ops {
	int (*getres)(s32 id, timespec64 *ts);
	int (*set)(s32 id, const timespec64 *ts);
	int (*get_timespec)(s32 id, timespec64 *ts);
	ktime_t (*get_ktime)(s32 id);
	int (*adjust)(s32 id, kernel_timex *t);
	int (*timer_create)(posix_timer *timer);
	int (*sleep)(s32 id, int flags, const timespec64 *ts, nanosleep_restart *restart);
	int (*timer_set)(posix_timer *timer, int flags, const timer_spec *nv, timer_spec *old);
	int (*timer_delete)(posix_timer *timer);
	void (*timer_get)(posix_timer *timer, timer_spec *cur);
	bool (*timer_rearm)(posix_timer *timer);
	s64 (*timer_forward)(posix_timer *timer, ktime_t now);
	ktime_t (*timer_remaining)(posix_timer *timer, ktime_t now);
	int (*timer_try_to_cancel)(posix_timer *timer);
	bool (*timer_arm)(posix_timer *timer, ktime_t expires, bool absolute, bool no_signal);
	void (*timer_wait_running)(posix_timer *timer);
};

/*
 * The timer fields of a process's signal state: the next id to try, the
 * restore-ids mode, its timers and those whose signals are ignored. lock is
 * the signal-handler lock, taken with interrupts off.
 */
struct posix_timer_process {
	spinlock lock;
	atomic_t next_id;
	int restore_ids;
	list_head timers GUARDED_BY(lock);
	list_head ignored;
};

/*
 * A timer's preallocated queued signal, shared by the timer and the signal
 * queues: the signal code's record (flag SIGQUEUE_IN_TIMER; the signal
 * information's timer layout holds the timer id, the overrun and the
 * user value), its link on the process's list of timers whose signals are
 * ignored, the timer's sequence when it was queued, and its references.
 */
struct timer_sigqueue {
	struct sigqueue q;
	list_head parked;
	u32 seq;
	bool periodic;
	atomic_t refs;
};

struct posix_timer {
	hash_list_node hash;
	list_head list;
	int id;
	s32 clock_id;
	int notify;
	int target_type; /* 1: the process, 0: one thread */
	uintptr_t owner; /* the posix_timer_process; bit 0 while unpublished or deleted */
	const clock_ops *ops;
	int status;
	s64 overrun; /* -1 while no expiry is pending */
	s64 last_overrun;
	ktime_t interval;
	u32 seq;
	int target; /* the pid the signal goes to */
	timer_sigqueue sig;
	union {
		hrtimer hr;
		cpu_timer cpu;
	} clock;
	rcu_callback rcu;
};

extern "C" {
/* The clock of that identifier, or null when it names none. */
const clock_ops *clock_ops_of(s32 id);

/* clock_settime, clock_gettime, clock_getres and clock_nanosleep: 32-bit and 64-bit time. */
long sys_clock_settime32(saved_regs *regs);
long sys_clock_settime(saved_regs *regs);
long sys_clock_gettime32(saved_regs *regs);
long sys_clock_gettime(saved_regs *regs);
long sys_clock_getres_time32(saved_regs *regs);
long sys_clock_getres(saved_regs *regs);
long sys_clock_nanosleep_time32(saved_regs *regs);
long sys_clock_nanosleep(saved_regs *regs);

void posix_cpu_timers_tick_check(task_struct *task);

/* timer_create, timer_settime, timer_gettime, timer_getoverrun, timer_delete. */
long sys_timer_create(saved_regs *regs);
long sys_timer_settime32(saved_regs *regs);
long sys_timer_settime(saved_regs *regs);
long sys_timer_gettime32(saved_regs *regs);
long sys_timer_gettime(saved_regs *regs);
long sys_timer_getoverrun(saved_regs *regs);
long sys_timer_delete(saved_regs *regs);
/* clock_adjtime with the 32-bit (128-byte) and the 64-bit (208-byte) NTP record. */
long sys_clock_adjtime32(saved_regs *regs);
long sys_clock_adjtime(saved_regs *regs);

void posix_timers_boot_init(void);
/* Process exit and exec: deletes every timer of the process. */
void posix_timers_release_all(posix_timer_process *proc);
/* The restore-ids mode through the process-control call: 1 set, 0 clear, 2 query. */
[[nodiscard]] int posix_timers_restore_ids(int how);
/* The signal code takes a timer's signal off its queue: whether to deliver it. */
bool posix_timer_deliver(timer_sigqueue *q);
/* A timer of any clock expired: queue its signal. */
void posix_timer_signal_expiry(posix_timer *timer);
/* Drops a reference to the queued-signal record; the last frees the timer. */
void posix_timer_sigqueue_put(timer_sigqueue *q);

/* The tick's check and the expiry pass it queues as task work. */
void posix_cpu_timers_run(task_work_entry *work);
/* The CPU-time timer records of a thread, or of its process. */
void posix_cputimers_task_init(posix_cputimers *pct);
/* A process's CPU-time record; cpu_limit is RLIMIT_CPU in seconds or POSIX_CPU_NO_LIMIT. */
#define POSIX_CPU_NO_LIMIT (~0ull)
void posix_cputimers_group_init(posix_cputimers *pct, u64 cpu_limit);
/* Exit and exec: the thread's (and the process's) CPU-time timers leave their queues. */
void posix_cpu_timers_detach_thread(task_struct *task);
void posix_cpu_timers_detach_all(task_struct *task);
/* setrlimit of RLIMIT_CPU (seconds or POSIX_CPU_NO_LIMIT): 0, or -ESRCH without a process. */
[[nodiscard]] int posix_cpu_rlimit_update(task_struct *task, u64 cpu_limit);
/*
 * A CPU-time limit of the process (RLIMIT_CPU in seconds, RLIMIT_RTTIME in
 * microseconds; POSIX_CPU_NO_LIMIT when infinite): true when the soft one is finite.
 */
bool posix_cpu_limit_of(task_struct *task, int resource, u64 *soft, u64 *hard);
/* After a SIGXCPU: a finite soft limit rises by that much. */
void posix_cpu_limit_raise(task_struct *task, int resource, u64 by);
/*
 * The real-time watchdog: the thread's run-time CPU timer becomes due at
 * runtime, so that the next expiry pass checks RLIMIT_RTTIME.
 */
void task_cpu_timer_expiry_set(task_struct *task, u64 runtime);
posix_cputimers *posix_cputimers_of(task_struct *task, bool process);

/* What the signal and process code provide. */
posix_timer_process *posix_timer_process_of(task_struct *task);
/* The thread of that id when it belongs to the current process, else null. */
task_struct *posix_timer_thread_of(int tid);
int posix_timer_sigqueue_init(timer_sigqueue *q);
void posix_timer_sigqueue_send(posix_timer *timer);
/* Takes the timer's signal off its queue if it is queued, dropping that reference. */
void posix_timer_sigqueue_drop(posix_timer *timer);
/*
 * sigaction stopped ignoring sig: the parked records of that signal are
 * queued again, or released when their timer or target is gone. The
 * caller holds its signal-handler lock.
 */
void posix_timer_sigqueue_unpark(task_struct *me, int sig);
}
