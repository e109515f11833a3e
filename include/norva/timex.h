/*
 * The NTP clock discipline's kernel half: the adjtimex record, its modes
 * and status bits, and what timekeeping asks of it on every tick and every
 * second.
 */
#pragma once

#include <norva/ktime.h>
#include <norva/time64.h>
#include <norva/types.h>

struct work_item;

#define NTP_ADJ_OFFSET            0x0001
#define NTP_ADJ_FREQUENCY         0x0002
#define NTP_ADJ_MAXERROR          0x0004
#define NTP_ADJ_ESTERROR          0x0008
#define NTP_ADJ_STATUS            0x0010
#define NTP_ADJ_TIMECONST         0x0020
#define NTP_ADJ_TAI               0x0080
#define NTP_ADJ_SETOFFSET         0x0100
#define NTP_ADJ_MICRO             0x1000
#define NTP_ADJ_NANO              0x2000
#define NTP_ADJ_TICK              0x4000
#define NTP_ADJ_OFFSET_SINGLESHOT 0x8001
#define NTP_ADJ_OFFSET_SS_READ    0xa001

#define NTP_STA_PLL      0x0001
#define NTP_STA_FLL      0x0008
#define NTP_STA_INS      0x0010
#define NTP_STA_DEL      0x0020
#define NTP_STA_UNSYNC   0x0040
#define NTP_STA_FREQHOLD 0x0080
#define NTP_STA_CLOCKERR 0x1000
#define NTP_STA_NANO     0x2000
#define NTP_STA_MODE     0x4000
#define NTP_STA_RONLY    0xff00

#define NTP_TIME_OK    0
#define NTP_TIME_INS   1
#define NTP_TIME_DEL   2
#define NTP_TIME_OOP   3
#define NTP_TIME_WAIT  4
#define NTP_TIME_ERROR 5

#define NTP_SCALE_SHIFT 32

struct kernel_timex {
	u32 modes;
	long offset;
	long freq;
	long maxerror;
	long esterror;
	int status;
	long constant;
	long precision;
	long tolerance;
	struct {
		s64 tv_sec;
		long tv_usec;
	} time;
	long tick;
	long ppsfreq;
	long jitter;
	int shift;
	long stabil;
	long jitcnt;
	long calcnt;
	long errcnt;
	long stbcnt;
	int tai;
};

extern "C" {
void ntp_init(void);
void ntp_reset(u32 id, s64 source_freq_correction);
u64 ntp_tick_length(u32 id);
s64 ntp_tick_adjustment(u32 id);
ktime_t ntp_next_leap(u32 id);
int ntp_second_overflow(u32 id, s64 secs);
s64 ntp_consume_adjustment(u32 id, s64 amount, u32 shift);
[[nodiscard]] int ntp_adjtimex_locked(u32 id, kernel_timex *txc, const timespec64 *now, s32 *tai,
				      bool *step);
[[nodiscard]] int ntp_validate_timex(const kernel_timex *txc);
[[nodiscard]] int timekeeping_adjtimex(kernel_timex *txc);
bool ntp_synchronised(void);
int ntp_tick_adj_option(const char *value);
/* One write of the real-time clock from the wall time at: 0 after a success, else a negative error.
 */
int ntp_rtc_sync_store(const timespec64 *at);
/* The sync work: a write, then the timer armed for the next (none on -ENODEV). */
void ntp_rtc_sync_work(work_item *work);
/* After adjtimex: a stepped clock (offset_set) drops the armed write; a synchronised
 * clock whose write is not armed gets one now. */
void ntp_rtc_sync_notify(bool offset_set);
/* How long before a whole second a clock write starts; rtc0's own figure once learnt. */
extern u32 ntp_rtc_offset_nsec;
}
