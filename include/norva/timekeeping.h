/*
 * Timekeeping: the system clocks (monotonic, realtime, boot, TAI and raw)
 * computed from the current clock source, their readers, and the events
 * that set, step, slew, suspend and resume them.
 */
#pragma once

#include <norva/ktime.h>
#include <norva/time64.h>
#include <norva/types.h>

struct clocksource;

enum tk_offsets : int {
	TK_OFFS_REAL = 0,
	TK_OFFS_BOOT = 1,
	TK_OFFS_TAI = 2,
};

/* The largest wall time that still leaves 30 years of uptime. */
#define TIMEKEEPING_SETTOD_MAX 8277292035LL

/* A counter value with the raw and system times taken together. */
struct timekeeping_snapshot_record {
	u64 cycles;
	u64 device_stamp; /* filled by a source's snapshot read */
	ktime_t raw;
	ktime_t sys;
	u32 cs_id;
	u32 clock_was_set_seq;
	u8 cs_was_changed_seq;
	u8 valid;
};

extern "C" {
ktime_t ktime_get(void);
ktime_t ktime_get_with_offset(tk_offsets offs);
ktime_t ktime_get_coarse_with_offset(tk_offsets offs);
ktime_t ktime_mono_to_clock(ktime_t mono, tk_offsets offs);
ktime_t timekeeping_raw_ns(void);
void ktime_get_ts64(timespec64 *ts);
void ktime_get_real_ts64(timespec64 *ts);
void ktime_get_raw_ts64(timespec64 *ts);
u32 ktime_get_seconds(void);
s64 ktime_get_real_seconds(void);
void ktime_get_coarse_real_ts64(timespec64 *ts);
void timekeeping_coarse_mono_ts64(timespec64 *ts);
void getboottime64(timespec64 *ts);
u64 ktime_get_mono_fast_ns(void);
u64 ktime_get_raw_fast_ns(void);
/* File timestamps: coarse, raised to the newest fine one handed out; fine, raising that floor. */
void ktime_get_coarse_real_ts64_floored(timespec64 *ts);
void timekeeping_real_ts64_floor_update(timespec64 *ts);
void timekeeping_snapshot(int clock_id, timekeeping_snapshot_record *rec);

void timekeeping_init(void);
void timekeeping_tick_update(void);
void timekeeping_jiffies_add(unsigned long ticks);
[[nodiscard]] int timekeeping_set_wall_time(const timespec64 *ts);
[[nodiscard]] int timekeeping_inject_offset_locked(const timespec64 *delta);
[[nodiscard]] int timekeeping_inject_offset(const timespec64 *delta);
void timekeeping_inject_sleep_time(const timespec64 *delta);
/* Whether a clock class may skip measuring sleep: the persistent clock does it on suspend,
 * and on resume nothing is left to measure once the sleep was accounted. */
bool timekeeping_rtc_skip_suspend(void);
bool timekeeping_rtc_skip_resume(void);
/*
 * The first time-zone setting: a persistent clock that keeps local time
 * moves the wall clock by the zone's minutes west.
 */
void timekeeping_warp_clock(int minutes_west);
bool timekeeping_persistent_clock_is_local(void);
void timekeeping_suspend(void);
void timekeeping_resume(void);
bool timekeeping_is_suspended(void);
/* Start-up: timekeeping joins the system-core suspend and resume. */
int timekeeping_syscore_start(void);
bool timekeeping_valid_settod(const timespec64 *ts);
bool timekeeping_source_valid_for_hres(void);
u64 timekeeping_max_deferment(void);
ktime_t timekeeping_update_offsets_now(u32 *cwsseq, ktime_t *offs_real, ktime_t *offs_boot,
				       ktime_t *offs_tai);
s32 timekeeping_tai_offset(void);

/* The architecture's persistent clock. */
void ppc_read_persistent_clock(timespec64 *ts);
[[nodiscard]] int ppc_update_persistent_clock(timespec64 now);
}

static inline ktime_t ktime_get_real(void)
{
	return ktime_get_with_offset(TK_OFFS_REAL);
}
static inline ktime_t ktime_get_boottime(void)
{
	return ktime_get_with_offset(TK_OFFS_BOOT);
}
static inline ktime_t ktime_get_clocktai(void)
{
	return ktime_get_with_offset(TK_OFFS_TAI);
}
