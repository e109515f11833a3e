/*
 * The NTP clock discipline's kernel half: the tick length and per-tick
 * phase adjustment timekeeping steers by, the leap-second state machine run
 * once a second, the adjtime slew at 500 us per second, adjtimex itself and
 * the periodic write of the synchronised time to the real-time clock (every
 * 11 minutes while the clock is synchronised, every 2 s after a failure).
 */
#include <norva/capability.h>
#include <norva/errno.h>
#include <norva/hrtimer.h>
#include <norva/kstrtox.h>
#include <norva/printk.h>
#include <norva/timekeeping.h>
#include <norva/timex.h>
#include <norva/workqueue.h>

#include <norva/rtc.h>
#include "time_internal.h"

namespace
{

// Keeps the clock discipline's state and turns it into what timekeeping reads: a tick length from
// the frequency terms and a per-tick adjustment from the phase offset and the adjtime budget.
// ntp_adjtimex_locked changes the inputs, ntp_second_overflow works out the adjustment for the
// coming second and moves the leap state, and ntp_consume_adjustment takes what was applied off
// the two debts. Requests need ntp_validate_timex first, as the locked call checks no privilege.
// Separately, a timer and a work item take turns to store synchronised time in the real-time
// clock.
constexpr s64 MAXFREQ_SCALED = s64(500000) << NTP_SCALE_SHIFT;
constexpr s64 MAXPHASE = 500000000;
constexpr long MAXERROR = 16000000;
// In microseconds per second: an error of 0 passes MAXERROR after 32001 seconds without an update,
// and the clock then counts as unsynchronised.
constexpr long MAXERROR_GROWTH = 500;
constexpr int SHIFT_PLL = 2;
constexpr long MINSEC = 256;
constexpr long MAXSEC = 2048;
constexpr long MAXTC = 10;
constexpr s32 MAX_TAI_OFFSET = 100000;
constexpr s32 ADJTIME_SLEW_US = 500;
constexpr s64 SECS_PER_DAY = 86400;
// The largest s64, so that comparing the current second with next_leap_sec needs no separate test
// for a pending leap.
constexpr s64 LEAP_NONE = 0x7fffffffffffffffLL;
constexpr s64 US_SCALED = s64(1000) << NTP_SCALE_SHIFT; /* one microsecond, scaled */

struct ntp_state {
	u32 tick_usec = 10000;
	u64 tick_length;
	int time_state = NTP_TIME_OK;
	int time_status = NTP_STA_UNSYNC;
	// Held as scaled nanoseconds divided by 1000, whereas adjtime_in_progress is in plain scaled
	// nanoseconds; moving an amount between the two takes a factor of 1000.
	s64 time_offset;
	s64 tick_adjustment;
	long time_constant = 2;
	long time_maxerror = MAXERROR;
	long time_esterror = MAXERROR;
	s64 time_freq;
	s64 time_reftime;
	// Whole microseconds still to slew. The part already drawn from here sits in
	// adjtime_in_progress, and the sum of both is what adjtime still owes.
	s32 adjtime_remaining;
	s64 adjtime_in_progress;
	s64 ntp_tick_adj;
	s64 source_freq_correction;
	s64 next_leap_sec = LEAP_NONE;
};

ntp_state ntp_data[1];

/*
 * The write of the synchronised time to the real-time clock: its timer
 * (wall time, absolute) only queues the work, which writes the clock and
 * arms the timer again, so that the next write starts its clock's set
 * offset before a whole second.
 */
constexpr s64 RTC_SYNC_PERIOD_NS = 660 * NSEC_PER_SEC;
constexpr s64 RTC_SYNC_RETRY_NS = 2 * NSEC_PER_SEC;
constinit hrtimer rtc_sync_timer = {};

constinit work_item rtc_sync_work_item = WORK_ITEM_INIT(rtc_sync_work_item, ntp_rtc_sync_work);

int rtc_sync_timer_fired(hrtimer *)
{
	(void)queue_work(system_power_efficient_wq, &rtc_sync_work_item);
	return HRTIMER_NORESTART;
}

s64 abs64(s64 v)
{
	return v < 0 ? -v : v;
}

s64 clamp64(s64 v, s64 lo, s64 hi)
{
	return v < lo ? lo : v > hi ? hi : v;
}

// Zero counts as positive, so callers must rule zero out before relying on the sign.
s64 sign_of(s64 v)
{
	return v < 0 ? -1 : 1;
}

void update_frequency(ntp_state *ntp)
{
	// 10000 us times 100000 is 1,000,000,000 ns, one nominal second; a tick_usec of 10001 makes it
	// 100 ppm longer. Dividing by 1000 gives the length of one tick.
	s64 second_length = (s64(u64(ntp->tick_usec) * 100000) << NTP_SCALE_SHIFT) +
			    ntp->ntp_tick_adj + ntp->time_freq + ntp->source_freq_correction;
	ntp->tick_length = u64(div64_signed(second_length, 1000));
}

/* Keeps |in progress| below one microsecond, with the sign of the remaining budget. */
void balance_adjtime(ntp_state *ntp)
{
	// Whole microseconds go back to the budget with the sum unchanged: 2.5 us in progress becomes
	// 0.5 us, and the budget grows by 2.
	while (ntp->adjtime_in_progress >= US_SCALED) {
		ntp->adjtime_in_progress -= US_SCALED;
		++ntp->adjtime_remaining;
	}
	while (ntp->adjtime_in_progress <= -US_SCALED) {
		ntp->adjtime_in_progress += US_SCALED;
		--ntp->adjtime_remaining;
	}
	// Opposite signs are settled by borrowing one microsecond: 3 remaining with -0.4 us in
	// progress becomes 2 with +0.6 us. ntp_consume_adjustment takes one sign for both fields.
	if (ntp->adjtime_remaining > 0 && ntp->adjtime_in_progress < 0) {
		--ntp->adjtime_remaining;
		ntp->adjtime_in_progress += US_SCALED;
	} else if (ntp->adjtime_remaining < 0 && ntp->adjtime_in_progress > 0) {
		++ntp->adjtime_remaining;
		ntp->adjtime_in_progress -= US_SCALED;
	}
}

} // namespace

extern "C" {

// Drops the pending phase offset and adjtime slew but keeps time_freq, so the learned frequency
// survives. The source correction must be stored before update_frequency reads it.
void ntp_reset(u32 id, s64 source_freq_correction)
{
	ntp_state *ntp = &ntp_data[id];
	ntp->adjtime_remaining = 0;
	ntp->adjtime_in_progress = 0;
	ntp->source_freq_correction = source_freq_correction;
	ntp->time_status |= NTP_STA_UNSYNC;
	ntp->time_maxerror = MAXERROR;
	ntp->time_esterror = MAXERROR;
	update_frequency(ntp);
	ntp->time_offset = 0;
	ntp->tick_adjustment = 0;
	ntp->next_leap_sec = LEAP_NONE;
}

void ntp_init(void)
{
	ntp_reset(0, 0);
	// Guards against setting the timer up again, as it may already be queued when this is called a
	// second time.
	if (!rtc_sync_timer.function)
		hrtimer_setup(&rtc_sync_timer, rtc_sync_timer_fired, CLOCK_REALTIME,
			      HRTIMER_MODE_ABS);
}

u64 ntp_tick_length(u32 id)
{
	return ntp_data[id].tick_length;
}

s64 ntp_tick_adjustment(u32 id)
{
	return ntp_data[id].tick_adjustment;
}

bool ntp_synchronised(void)
{
	return !(ntp_data[0].time_status & NTP_STA_UNSYNC);
}

ktime_t ntp_next_leap(u32 id)
{
	ntp_state *ntp = &ntp_data[id];
	if (id != 0 || ntp->time_state != NTP_TIME_INS || !(ntp->time_status & NTP_STA_INS))
		return KTIME_MAX;
	// Also catches LEAP_NONE, which would overflow when multiplied into nanoseconds.
	if (ntp->next_leap_sec >= KTIME_SEC_MAX)
		return KTIME_MAX;
	return ntp->next_leap_sec * NSEC_PER_SEC;
}

// Runs once for each new second and returns what the caller is to add to it: -1 repeats a second
// for an insertion, 1 skips one for a deletion, 0 otherwise.
int ntp_second_overflow(u32 id, s64 secs)
{
	ntp_state *ntp = &ntp_data[id];
	int leap = 0;
	switch (ntp->time_state) {
	case NTP_TIME_OK:
		if (ntp->time_status & NTP_STA_INS) {
			ntp->time_state = NTP_TIME_INS;
			// The next midnight: second 100 of a day gives 86400. At midnight itself it gives the
			// following one.
			ntp->next_leap_sec = secs - secs % SECS_PER_DAY + SECS_PER_DAY;
		} else if (ntp->time_status & NTP_STA_DEL) {
			ntp->time_state = NTP_TIME_DEL;
			// The last second of the day, which is the one to skip: second 100 gives 100 - 101 +
			// 86400 = 86399.
			ntp->next_leap_sec = secs - (secs + 1) % SECS_PER_DAY + SECS_PER_DAY;
		}
		break;
	case NTP_TIME_INS:
		if (!(ntp->time_status & NTP_STA_INS)) {
			ntp->next_leap_sec = LEAP_NONE;
			ntp->time_state = NTP_TIME_OK;
		} else if (secs == ntp->next_leap_sec) {
			leap = -1;
			ntp->time_state = NTP_TIME_OOP;
			pr_notice("Clock: inserting leap second 23:59:60 UTC\n");
		}
		break;
	case NTP_TIME_DEL:
		if (!(ntp->time_status & NTP_STA_DEL)) {
			ntp->next_leap_sec = LEAP_NONE;
			ntp->time_state = NTP_TIME_OK;
		} else if (secs == ntp->next_leap_sec) {
			leap = 1;
			ntp->next_leap_sec = LEAP_NONE;
			ntp->time_state = NTP_TIME_WAIT;
			pr_notice("Clock: deleting leap second 23:59:59 UTC\n");
		}
		break;
	case NTP_TIME_OOP:
		// next_leap_sec is kept through the inserted second because ntp_adjtimex_locked compares
		// against it in this state.
		ntp->next_leap_sec = LEAP_NONE;
		ntp->time_state = NTP_TIME_WAIT;
		break;
	case NTP_TIME_WAIT:
		// Waits for both request flags to be cleared; otherwise a flag left set would schedule
		// another leap at the next day's end.
		if (!(ntp->time_status & (NTP_STA_INS | NTP_STA_DEL)))
			ntp->time_state = NTP_TIME_OK;
		break;
	}

	ntp->time_maxerror += MAXERROR_GROWTH;
	if (ntp->time_maxerror > MAXERROR) {
		ntp->time_maxerror = MAXERROR;
		ntp->time_status |= NTP_STA_UNSYNC;
	}
	if (!ntp->time_offset && !ntp->adjtime_remaining && !ntp->adjtime_in_progress) {
		ntp->tick_adjustment = 0;
		return leap;
	}
	// Takes a fixed fraction of the remaining offset each second, so it decays: a time constant of
	// 2 gives one sixteenth. Once the division yields 0, the whole rest is taken so that the
	// offset does reach zero.
	s64 chunk = ntp->time_offset / (s64(1) << (SHIFT_PLL + ntp->time_constant));
	if (!chunk)
		chunk = ntp->time_offset;
	s64 x;
	s32 r = ntp->adjtime_remaining;
	// Limits the slew to 500 us a second. At 499 or less the fraction in progress, below 1 us, can
	// be added without passing that limit.
	if (r > ADJTIME_SLEW_US - 1)
		x = s64(ADJTIME_SLEW_US) * US_SCALED;
	else if (r < -(ADJTIME_SLEW_US - 1))
		x = -s64(ADJTIME_SLEW_US) * US_SCALED;
	else
		x = s64(r) * US_SCALED + ntp->adjtime_in_progress;
	s64 slew = x / 1000;
	if (!slew && ntp->adjtime_in_progress)
		slew = sign_of(ntp->adjtime_in_progress);
	// Phase and adjtime pulling opposite ways are offset on paper. With chunk 8 and slew -3, 3
	// comes off time_offset and 3000 off the adjtime debt, and only the net 5 is left to apply to
	// the clock.
	if (chunk && slew && (chunk < 0) != (slew < 0)) {
		s64 m = abs64(chunk) < abs64(slew) ? abs64(chunk) : abs64(slew);
		if (m > abs64(ntp->time_offset))
			m = abs64(ntp->time_offset);
		m *= sign_of(chunk);
		if (m) {
			ntp->time_offset -= m;
			ntp->adjtime_in_progress += m * 1000;
			balance_adjtime(ntp);
		}
	}
	s64 total = chunk + slew;
	ntp->tick_adjustment = total / 1000;
	// A remainder too small to divide still moves by one unit, or it would never be worked off.
	if (!ntp->tick_adjustment && total)
		ntp->tick_adjustment = sign_of(total);
	return leap;
}

// Charges an applied adjustment v to the adjtime debt first, then to time_offset, and returns the
// part of v that found a debt. Only debts with the same sign as v are reduced.
s64 ntp_consume_adjustment(u32 id, s64 v, u32 shift)
{
	ntp_state *ntp = &ntp_data[id];
	if (!v)
		return 0;
	s64 rest = v;
	bool adjtime_work = ntp->adjtime_remaining || ntp->adjtime_in_progress;
	s64 work_sign = ntp->adjtime_in_progress ? sign_of(ntp->adjtime_in_progress)
						 : sign_of(ntp->adjtime_remaining);
	if (adjtime_work && work_sign == sign_of(v)) {
		// 500 us a second over 1000 ticks is 500 ns a tick, doubled for each step of shift.
		s64 cap = (s64(ADJTIME_SLEW_US) << NTP_SCALE_SHIFT) << shift;
		s64 amount = abs64(v) * 1000;
		if (amount > cap)
			amount = cap;
		s64 in_progress = abs64(ntp->adjtime_in_progress);
		if (amount > in_progress && ntp->adjtime_remaining) {
			// Draws whole microseconds, rounded up: needing 2500 ns with 200 ns in progress takes
			// 3 from the budget, and 700 ns stay in progress after the charge.
			s64 n = (amount - in_progress + US_SCALED - 1) / US_SCALED;
			s64 avail = abs64(ntp->adjtime_remaining);
			if (n > avail)
				n = avail;
			ntp->adjtime_remaining -= s32(n * work_sign);
			ntp->adjtime_in_progress += n * US_SCALED * work_sign;
			in_progress = abs64(ntp->adjtime_in_progress);
		}
		if (amount > in_progress)
			amount = in_progress;
		ntp->adjtime_in_progress -= amount * work_sign;
		rest = v - (amount / 1000) * sign_of(v);
		if (!rest)
			return v;
	}
	if (ntp->time_offset && sign_of(rest) == sign_of(ntp->time_offset)) {
		// If v is 10, adjtime took 4 and time_offset holds 5, the offset is cleared and 9 is
		// returned.
		if (abs64(rest) > abs64(ntp->time_offset)) {
			s64 used = ntp->time_offset;
			ntp->time_offset = 0;
			return v - rest + used;
		}
		ntp->time_offset -= rest;
		return v;
	}
	return v - rest;
}

int ntp_validate_timex(const kernel_timex *txc)
{
	if (txc->modes & 0x8000) {
		// NTP_ADJ_OFFSET_SINGLESHOT has several bits, so the whole mask is compared. With
		// NTP_ADJ_NANO added the request only reads the budget, and needs no privilege.
		if ((txc->modes & NTP_ADJ_OFFSET_SINGLESHOT) != NTP_ADJ_OFFSET_SINGLESHOT)
			return -EINVAL;
		if (!(txc->modes & NTP_ADJ_NANO) && commoncap_settime(nullptr, nullptr))
			return -EPERM;
	} else {
		if (txc->modes && commoncap_settime(nullptr, nullptr))
			return -EPERM;
		if ((txc->modes & NTP_ADJ_TICK) && (txc->tick < 9000 || txc->tick > 11000))
			return -EINVAL;
	}
	if (txc->modes & NTP_ADJ_SETOFFSET) {
		if (commoncap_settime(nullptr, nullptr))
			return -EPERM;
		// The fraction must not be negative, so a step of -0.25 s is passed as -1 s and 750000 us.
		// With NTP_ADJ_NANO the field holds nanoseconds.
		if (txc->time.tv_usec < 0)
			return -EINVAL;
		if ((txc->modes & NTP_ADJ_NANO) ? txc->time.tv_usec >= NSEC_PER_SEC
						: txc->time.tv_usec >= USEC_PER_SEC)
			return -EINVAL;
	}
	return 0;
}

// Applies the modes and then fills txc with the resulting state. It takes no lock itself, so the
// caller has to keep other users of the same ntp_state out.
int ntp_adjtimex_locked(u32 id, kernel_timex *txc, const timespec64 *now, s32 *tai, bool *step)
{
	ntp_state *ntp = &ntp_data[id];
	*step = false;
	if ((txc->modes & NTP_ADJ_OFFSET_SINGLESHOT) == NTP_ADJ_OFFSET_SINGLESHOT) {
		// The caller gets back what was left of the previous slew, which a new one replaces rather
		// than extends.
		long old = ntp->adjtime_remaining;
		if (!(txc->modes & NTP_ADJ_NANO)) {
			ntp->adjtime_remaining = s32(txc->offset);
			ntp->adjtime_in_progress = 0;
			update_frequency(ntp);
		}
		txc->offset = old;
	} else if (txc->modes) {
		if (txc->modes & NTP_ADJ_STATUS) {
			if ((ntp->time_status & NTP_STA_PLL) && !(txc->status & NTP_STA_PLL)) {
				ntp->time_state = NTP_TIME_OK;
				ntp->time_status = NTP_STA_UNSYNC;
				ntp->next_leap_sec = LEAP_NONE;
			}
			// Starts the interval measurement now, or the first offset would be averaged over the
			// time since an old reference.
			if (!(ntp->time_status & NTP_STA_PLL) && (txc->status & NTP_STA_PLL))
				ntp->time_reftime = now->tv_sec;
			ntp->time_status =
			    (ntp->time_status & NTP_STA_RONLY) | (txc->status & ~NTP_STA_RONLY);
		}
		// The unit flags are settled before the time constant and offset below, so they already
		// apply to this call's own values.
		if (txc->modes & NTP_ADJ_NANO)
			ntp->time_status |= NTP_STA_NANO;
		if (txc->modes & NTP_ADJ_MICRO)
			ntp->time_status &= ~NTP_STA_NANO;
		// The user's value is ppm with 16 fraction bits: 65536, or 1 ppm, becomes 1000 scaled
		// nanoseconds per second.
		if (txc->modes & NTP_ADJ_FREQUENCY)
			ntp->time_freq =
			    clamp64(s64(txc->freq) * 65536000, -MAXFREQ_SCALED, MAXFREQ_SCALED);
		if (txc->modes & NTP_ADJ_MAXERROR)
			ntp->time_maxerror = long(clamp64(txc->maxerror, 0, MAXERROR));
		if (txc->modes & NTP_ADJ_ESTERROR)
			ntp->time_esterror = long(clamp64(txc->esterror, 0, MAXERROR));
		if (txc->modes & NTP_ADJ_TIMECONST) {
			long tc = long(clamp64(txc->constant, 0, MAXTC));
			if (!(ntp->time_status & NTP_STA_NANO))
				tc += 4;
			ntp->time_constant = long(clamp64(tc, 0, MAXTC));
		}
		if ((txc->modes & NTP_ADJ_TAI) && txc->constant >= 0 &&
		    txc->constant <= MAX_TAI_OFFSET)
			*tai = s32(txc->constant);
		if ((txc->modes & NTP_ADJ_OFFSET) && (ntp->time_status & NTP_STA_PLL)) {
			s64 offset = txc->offset;
			// Clamping before the multiplication keeps a huge microsecond value from overflowing.
			if (!(ntp->time_status & NTP_STA_NANO))
				offset = clamp64(offset, -USEC_PER_SEC, USEC_PER_SEC) * 1000;
			offset = clamp64(offset, -MAXPHASE, MAXPHASE);
			// Holding the frequency makes secs 0, and with it both frequency terms below.
			s64 secs = (ntp->time_status & NTP_STA_FREQHOLD)
				       ? 0
				       : now->tv_sec - ntp->time_reftime;
			ntp->time_reftime = now->tv_sec;
			ntp->time_status &= ~NTP_STA_MODE;
			s64 freq_adj = 0;
			// After a long gap the frequency error is also estimated directly as offset over
			// elapsed time. NTP_STA_MODE reports that this was done.
			if (secs >= MINSEC && ((ntp->time_status & NTP_STA_FLL) || secs > MAXSEC)) {
				ntp->time_status |= NTP_STA_MODE;
				freq_adj = div64_signed(offset * (s64(1) << 30), secs);
			}
			s64 span = secs < (s64(1) << (3 + ntp->time_constant))
				       ? secs
				       : (s64(1) << (3 + ntp->time_constant));
			// time_constant stays within 0 to 10, so the shift never falls below 24 - 20 = 4.
			freq_adj += (offset * span) * (s64(1) << (24 - 2 * ntp->time_constant));
			ntp->time_freq =
			    clamp64(ntp->time_freq + freq_adj, -MAXFREQ_SCALED, MAXFREQ_SCALED);
			ntp->time_offset = div64_signed(offset * (s64(1) << 32), 1000);
		}
		if (txc->modes & NTP_ADJ_TICK)
			ntp->tick_usec = u32(txc->tick);
		if (txc->modes & (NTP_ADJ_OFFSET | NTP_ADJ_FREQUENCY | NTP_ADJ_TICK))
			update_frequency(ntp);
	}

	int result = ntp->time_state;
	if (ntp->time_status & (NTP_STA_UNSYNC | NTP_STA_CLOCKERR))
		result = NTP_TIME_ERROR;
	if ((txc->modes & NTP_ADJ_OFFSET_SINGLESHOT) != NTP_ADJ_OFFSET_SINGLESHOT) {
		s64 off = div64_signed(ntp->time_offset * 1000, s64(1) << 32);
		txc->offset = long((ntp->time_status & NTP_STA_NANO) ? off : off / 1000);
	}
	s64 f = ntp->time_freq;
	// Undoes the factor 65536000, which is 2^19 times 125: the shift removes 2^19, and multiplying
	// by 34359739 then shifting by 32 divides by 125. Working on the magnitude makes both signs
	// round alike.
	s64 ppm = s64((u64(abs64(f)) >> 19) * 34359739ULL >> 32);
	txc->freq = long(f < 0 ? -ppm : ppm);
	txc->maxerror = ntp->time_maxerror;
	txc->esterror = ntp->time_esterror;
	txc->status = ntp->time_status;
	txc->constant = ntp->time_constant;
	txc->precision = 1;
	txc->tolerance = 32768000;
	txc->tick = long(ntp->tick_usec);
	txc->ppsfreq = txc->jitter = txc->stabil = txc->jitcnt = txc->calcnt = 0;
	txc->errcnt = txc->stbcnt = 0;
	txc->shift = 0;
	txc->time.tv_sec = now->tv_sec;
	txc->time.tv_usec = (ntp->time_status & NTP_STA_NANO) ? now->tv_nsec : now->tv_nsec / 1000;

	// The leap second may be reached before ntp_second_overflow has handled it, so the reported
	// state and seconds are adjusted here while time_state is left alone.
	if (now->tv_sec >= ntp->next_leap_sec) {
		if (ntp->time_state == NTP_TIME_INS && (ntp->time_status & NTP_STA_INS)) {
			result = NTP_TIME_OOP;
			--txc->time.tv_sec;
			*tai += 1;
		} else if (ntp->time_state == NTP_TIME_DEL && (ntp->time_status & NTP_STA_DEL)) {
			result = NTP_TIME_WAIT;
			++txc->time.tv_sec;
			*tai -= 1;
		} else if (ntp->time_state == NTP_TIME_OOP && now->tv_sec == ntp->next_leap_sec) {
			result = NTP_TIME_WAIT;
		}
	}
	txc->tai = int(*tai);
	return result;
}

int ntp_tick_adj_option(const char *value)
{
	s64 v;
	// An unreadable value leaves the correction as it was. A valid one is in nanoseconds per
	// second and takes effect at the next update_frequency.
	if (kstrtos64(value, 0, &v) == 0)
		ntp_data[0].ntp_tick_adj = s64(u64(v) << NTP_SCALE_SHIFT);
	return 1;
}

u32 ntp_rtc_offset_nsec = 500000000;

int ntp_rtc_sync_store(const timespec64 *at)
{
	if (!ntp_synchronised())
		return -EAGAIN;
	timespec64 now = *at;
	// With an offset of half a second, a call at 100.500002 gives 100.000002, so 100 is stored.
	// Within 5 ms of a whole second counts as on time; otherwise the caller has to try again.
	timespec64 target =
	    timespec64_normalised(now.tv_sec - 1, s64(now.tv_nsec) + ntp_rtc_offset_nsec);
	if (target.tv_nsec > 995000000)
		target = {target.tv_sec + 1, 0};
	else if (target.tv_nsec > 4999999)
		return -EAGAIN;
	if (timekeeping_persistent_clock_is_local())
		target.tv_sec -= s64(kernel_timezone.minutes_west) * 60;
	int ret = ppc_update_persistent_clock(target);
	// Only -ENODEV falls through to rtc0; success or another error from the platform clock is
	// final.
	if (ret != -ENODEV)
		return ret;
	/* The class's rtc0: the second stored is the one before its clock's next step. */
	rtc_class_device *rtc = rtc_device_open("rtc0");
	if (!rtc)
		return -ENODEV;
	if (!rtc->ops || !rtc->ops->put_time)
		ret = -ENODEV;
	else if (ntp_rtc_offset_nsec != rtc->set_offset_nsec) {
		// The write was timed for another offset, so the device's own is adopted and the retry is
		// scheduled with it.
		ntp_rtc_offset_nsec = rtc->set_offset_nsec;
		ret = -EAGAIN;
	} else {
		rtc_time tm;
		rtc_seconds_to_calendar(target.tv_sec, &tm);
		ret = rtc_store_time(rtc, &tm);
	}
	rtc_device_close(rtc);
	return ret;
}

void ntp_rtc_sync_work(work_item *)
{
	if (!ntp_synchronised() || hrtimer_is_queued(&rtc_sync_timer))
		return;
	timespec64 now;
	ktime_get_real_ts64(&now);
	int ret = ntp_rtc_sync_store(&now);
	/* No clock to write: the sync stops until the clock is synchronised again. */
	if (ret == -ENODEV)
		return;
	s64 wait = ret ? RTC_SYNC_RETRY_NS : RTC_SYNC_PERIOD_NS;
	// Dropping the nanoseconds aligns the next run: at 100.7 with a 2 s retry and a half-second
	// offset it is due at 101.5. The offset is read after the store, which may have changed it.
	ktime_t next = now.tv_sec * NSEC_PER_SEC + wait - s64(ntp_rtc_offset_nsec);
	hrtimer_start_range_ns(&rtc_sync_timer, next, 0, HRTIMER_MODE_ABS);
}

void ntp_rtc_sync_notify(bool offset_set)
{
	/* A stepped clock wants its write now, not at the old schedule. */
	if (offset_set)
		(void)hrtimer_cancel(&rtc_sync_timer);
	// With the timer queued a write is already planned; otherwise the work runs now and arms the
	// timer itself.
	if (ntp_synchronised() && !hrtimer_is_queued(&rtc_sync_timer))
		(void)queue_work(system_power_efficient_wq, &rtc_sync_work_item);
}

} // extern "C"
