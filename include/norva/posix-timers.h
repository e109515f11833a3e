/*
 * POSIX clocks: the table of clock operations by identifier and the clock
 * calls; and the CPU-time timers as the tick sees them (the per-tick check
 * of the current thread's expiries).
 */
#pragma once

#include <norva/hrtimer.h>
#include <norva/time64.h>

struct task_struct;
struct kernel_timex;
struct saved_regs;

#define POSIX_CLOCK_IDS      12
#define CLOCK_SLEEP_ABSOLUTE 0x01 /* clock_nanosleep: the request is an absolute time */

/* The operations of one clock; an empty slot: not supported. */
struct clock_ops {
	int (*getres)(s32 id, timespec64 *ts);
	int (*set)(s32 id, const timespec64 *ts);
	int (*get_timespec)(s32 id, timespec64 *ts);
	ktime_t (*get_ktime)(s32 id);
	int (*adjust)(s32 id, kernel_timex *t);
	int (*sleep)(s32 id, int flags, const timespec64 *ts, nanosleep_restart *restart);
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
}
