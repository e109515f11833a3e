/*
 * The basic time calls and the user layouts of times: the 64-bit and
 * 32-bit timespec, read and written big-endian through the user copies.
 */
#pragma once

#include <norva/time64.h>

struct saved_regs;
struct kernel_timex;

extern "C" {
/* 0 or -EFAULT; the values are not checked. */
[[nodiscard]] int timespec64_get_user(timespec64 *ts, const void *uts);
[[nodiscard]] int timespec64_put_user(const timespec64 *ts, void *uts);
[[nodiscard]] int old_timespec32_get_user(timespec64 *ts, const void *uts);
[[nodiscard]] int old_timespec32_put_user(const timespec64 *ts, void *uts);
/* The NTP adjustment record: 32-bit (128 bytes) and 64-bit (208 bytes). */
[[nodiscard]] int timex32_get_user(kernel_timex *t, const void *ut);
[[nodiscard]] int timex32_put_user(const kernel_timex *t, void *ut);
[[nodiscard]] int timex64_get_user(kernel_timex *t, const void *ut);
[[nodiscard]] int timex64_put_user(const kernel_timex *t, void *ut);

/* System calls 13, 25, 78, 79, 124 and 162. */
long sys_time(saved_regs *regs);
long sys_stime(saved_regs *regs);
long sys_gettimeofday(saved_regs *regs);
long sys_settimeofday(saved_regs *regs);
long sys_adjtimex(saved_regs *regs);
long sys_nanosleep(saved_regs *regs);
}
