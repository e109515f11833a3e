/*
 * What the clocks tell the high-resolution timers and the vDSO data: the
 * notifications of a clock that was set and of a resume, and the refresh of
 * the user-visible clock data. The timers and the vDSO pages arrive later;
 * until then nothing is queued on them, so these have nothing to do
 * (kernel/time/hrtimer_standin.cc).
 */
#pragma once

#include <norva/ktime.h>

extern "C" {
/* A clock was set or stepped: the realtime, boot and TAI queues of bases. */
void clock_was_set(unsigned int bases);
/* The same from interrupt context, through deferred work. */
void clock_was_set_delayed(void);
void hrtimer_resume_local(void);
void vdso_update_clock_data(void);
/* Runs expired timers from the low-resolution tick. */
void hrtimer_tick_expire(void);
/* The earliest expiry in monotonic ns; KTIME_MAX in high-resolution mode. */
ktime_t hrtimer_next_event_ns(void);
}

#define CLOCK_SET_WALL 0xaau /* realtime and TAI queues, hard and soft */
#define CLOCK_SET_BOOT 0x44u /* boot queues, hard and soft */
