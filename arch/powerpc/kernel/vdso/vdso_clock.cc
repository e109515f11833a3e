/*
 * The vDSO's clock readers, run in user mode: a clock record of the time
 * page is copied under its sequence count and extended by the time base
 * read since its last update. This code is linked into the image, which is
 * position-independent and never relocated, so it touches no global data
 * and calls nothing outside itself; the host tests build it over a fake
 * data store.
 */
#include <norva/compiler.h>
#include <norva/hrtimer.h>
#include <norva/vdso_datapage.h>

#include "vdso_user.h"

namespace
{

constexpr u32 nsec_per_sec = 1000000000u;

/* Big-endian loads that the compiler must repeat: the kernel rewrites the page. */
u32 load32(const u8 *at)
{
	const volatile u8 *p = at;
	return u32(p[0]) << 24 | u32(p[1]) << 16 | u32(p[2]) << 8 | u32(p[3]);
}

u64 load64(const u8 *at)
{
	return u64(load32(at)) << 32 | load32(at + 4);
}

const u8 *clock_record(const u8 *page, unsigned n)
{
	return page + n * VDSO_CLOCK_RECORD;
}

const u8 *base_of(const u8 *rec, s32 clock)
{
	return rec + VDSO_REC_BASES + clock * 16;
}

/* A namespace page stands at offset 0; the real time page one page further on. */
bool in_namespace(const u8 *data)
{
	return s32(load32(clock_record(data, VDSO_CLOCK_HRES) + VDSO_REC_MODE)) ==
	       VDSO_CLOCK_MODE_TIMENS;
}

const u8 *real_time_page(const u8 *data)
{
	return in_namespace(data) ? data + VDSO_PAGE_SIZE : data;
}

u32 read_sequence(const u8 *rec)
{
	u32 seq;
	while ((seq = load32(rec + VDSO_REC_SEQ)) & 1)
		;
	barrier();
	return seq;
}

/* Adds nanoseconds (any amount) to a reading, carrying whole seconds without a division. */
void add_nsec(vdso_timespec64 *ts, u64 sec, u64 nsec)
{
	while (nsec >= nsec_per_sec) {
		/* Keeps the compiler from making this a 64-bit division, a library call. */
		__asm__("" : "+r"(nsec));
		nsec -= nsec_per_sec;
		++sec;
	}
	ts->tv_sec = s64(sec);
	ts->tv_nsec = s64(nsec);
}

/* A counter-based clock of one record: false when the record says the system call. */
bool read_counter_clock(const u8 *rec, s32 clock, vdso_timespec64 *ts)
{
	const u8 *base = base_of(rec, clock);
	u32 seq;
	u64 sec, nsec;
	do {
		seq = read_sequence(rec);
		if (!load32(rec + VDSO_REC_MODE))
			return false;
		u64 delta = vdso_read_timebase() - load64(rec + VDSO_REC_CYCLE);
		u64 scaled = delta * load32(rec + VDSO_REC_MULT) + load64(base + 8);
		nsec = scaled >> load32(rec + VDSO_REC_SHIFT);
		sec = load64(base);
		barrier();
	} while (load32(rec + VDSO_REC_SEQ) != seq);
	add_nsec(ts, sec, nsec);
	return true;
}

void read_coarse_clock(const u8 *rec, s32 clock, vdso_timespec64 *ts)
{
	const u8 *base = base_of(rec, clock);
	u32 seq;
	u64 sec, nsec;
	do {
		seq = read_sequence(rec);
		sec = load64(base);
		nsec = load64(base + 8);
		barrier();
	} while (load32(rec + VDSO_REC_SEQ) != seq);
	add_nsec(ts, sec, nsec);
}

/* Any clock the image serves: false for those left to the system call. */
bool read_clock(s32 clock, vdso_timespec64 *ts, const u8 *data)
{
	if (clock < 0 || clock >= VDSO_CLOCK_ID_LIMIT)
		return false;
	unsigned record;
	bool coarse = false;
	switch (clock) {
	case CLOCK_REALTIME:
	case CLOCK_MONOTONIC:
	case CLOCK_BOOTTIME:
	case CLOCK_TAI:
		record = VDSO_CLOCK_HRES;
		break;
	case VDSO_CLOCK_MONOTONIC_RAW:
		record = VDSO_CLOCK_RAW;
		break;
	case VDSO_CLOCK_REALTIME_COARSE:
	case VDSO_CLOCK_MONOTONIC_COARSE:
		record = VDSO_CLOCK_HRES;
		coarse = true;
		break;
	default:
		return false;
	}
	const u8 *page = real_time_page(data);
	const u8 *rec = clock_record(page, record);
	if (coarse)
		read_coarse_clock(rec, clock, ts);
	else if (!read_counter_clock(rec, clock, ts))
		return false;
	if (page != data) {
		/* The namespace page's entry is the offset of this clock. */
		const u8 *offset = base_of(clock_record(data, record), clock);
		add_nsec(ts, u64(ts->tv_sec) + load64(offset),
			 u64(ts->tv_nsec) + load64(offset + 8));
	}
	return true;
}

/* The resolution of the clocks served here: false for the system call. */
bool clock_resolution(s32 clock, u32 *nsec, const u8 *data)
{
	if (clock < 0 || clock >= VDSO_CLOCK_ID_LIMIT)
		return false;
	switch (clock) {
	case CLOCK_REALTIME:
	case CLOCK_MONOTONIC:
	case VDSO_CLOCK_MONOTONIC_RAW:
	case CLOCK_BOOTTIME:
	case CLOCK_TAI:
		*nsec = load32(real_time_page(data) + VDSO_HRES_RESOLUTION);
		return true;
	case VDSO_CLOCK_REALTIME_COARSE:
	case VDSO_CLOCK_MONOTONIC_COARSE:
		*nsec = VDSO_COARSE_RESOLUTION;
		return true;
	default:
		if (clock < VDSO_CLOCK_FIRST_DYNAMIC)
			return false;
		*nsec = 1;
		return true;
	}
}

/* The entry points' work in either time layout (the 32-bit one truncates the seconds). */
template <typename Layout>
int gettime_into(s32 clock, Layout *ts, const u8 *data)
{
	vdso_timespec64 t;
	if (!read_clock(clock, &t, data))
		return VDSO_USE_SYSCALL;
	ts->tv_sec = decltype(ts->tv_sec)(t.tv_sec);
	ts->tv_nsec = decltype(ts->tv_nsec)(t.tv_nsec);
	return 0;
}

template <typename Layout>
int getres_into(s32 clock, Layout *res, const u8 *data)
{
	u32 nsec;
	if (!clock_resolution(clock, &nsec, data))
		return VDSO_USE_SYSCALL;
	if (res) {
		res->tv_sec = 0;
		res->tv_nsec = decltype(res->tv_nsec)(nsec);
	}
	return 0;
}

} // namespace

extern "C" {

int vdso_clock_gettime_data(s32 clock, vdso_timespec32 *ts, const u8 *data)
{
	return gettime_into(clock, ts, data);
}

int vdso_clock_gettime64_data(s32 clock, vdso_timespec64 *ts, const u8 *data)
{
	return gettime_into(clock, ts, data);
}

int vdso_clock_getres_data(s32 clock, vdso_timespec32 *res, const u8 *data)
{
	return getres_into(clock, res, data);
}

int vdso_clock_getres64_data(s32 clock, vdso_timespec64 *res, const u8 *data)
{
	return getres_into(clock, res, data);
}

int vdso_gettimeofday_data(vdso_timeval *tv, vdso_timezone *tz, const u8 *data)
{
	if (tv) {
		vdso_timespec64 t;
		/* A clock source the vDSO cannot read leaves only the system call. */
		if (!read_clock(CLOCK_REALTIME, &t, data))
			return VDSO_USE_SYSCALL;
		tv->tv_sec = s32(t.tv_sec);
		tv->tv_usec = s32(u32(t.tv_nsec) / 1000);
	}
	if (tz) {
		const u8 *page = real_time_page(data);
		tz->minutes_west = s32(load32(page + VDSO_TZ_MINUTESWEST));
		tz->dst_time = s32(load32(page + VDSO_TZ_DSTTIME));
	}
	return 0;
}

u32 vdso_time_data(u32 *seconds, const u8 *data)
{
	const u8 *entry =
	    base_of(clock_record(real_time_page(data), VDSO_CLOCK_HRES), CLOCK_REALTIME);
	u32 now = u32(load64(entry));
	if (seconds)
		*seconds = now;
	return now;
}

} // extern "C"
