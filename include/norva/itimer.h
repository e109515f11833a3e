/*
 * The classic interval timers of a process (real, virtual, profiling) and
 * alarm. The real timer is a high-resolution timer that sends INTERVAL_TIMER_SIGNAL; the
 * virtual and profiling timers are expiries in process CPU time, checked
 * by the CPU-time timer pass.
 */
#pragma once

#include <norva/hrtimer.h>
#include <norva/types.h>

struct saved_regs;
struct task_struct;

#define INTERVAL_TIMER_REAL    0
#define INTERVAL_TIMER_VIRTUAL 1
#define INTERVAL_TIMER_PROF    2

#define INTERVAL_TIMER_SIGNAL 14 /* the real timer's signal, SIGALRM */

/* A CPU-time interval timer: expiry in ns of process CPU time (0: off) and its interval. */
struct itimer_cpu {
	u64 expires;
	u64 interval;
};

/* The interval timers of one process (the signal state's fields). */
struct itimer_state {
	hrtimer real;
	ktime_t real_interval;
	itimer_cpu cpu[2]; /* virtual, profiling */
};

extern "C" {
/* The process's interval timers (the signal code's record). */
itimer_state *itimer_state_of(task_struct *task);
/* The thread-group id of the process whose interval timers these are (0: none yet). */
int itimer_state_tgid(itimer_state *it);
/* The signal code's delivery to the process of a pid: 0 or a negative error. */
int signal_kill_pid_info(int sig, void *info, int pid);

void itimer_state_init(itimer_state *it);
int itimer_real_expired(hrtimer *timer);
void itimer_real_rearm(itimer_state *it);

/* System calls 104 (setitimer), 105 (getitimer) and 27 (alarm). */
long sys_setitimer(saved_regs *regs);
long sys_getitimer(saved_regs *regs);
long sys_alarm(saved_regs *regs);
/* alarm's work: the old remaining time in whole seconds, rounded to nearest. */
unsigned alarm_setitimer(unsigned seconds);
}
