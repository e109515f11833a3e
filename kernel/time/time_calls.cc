/*
 * The basic time calls (time, stime, gettimeofday, settimeofday, adjtimex,
 * nanosleep) and the user layouts in which times cross the call boundary:
 * the 64-bit and 32-bit timespec, the 32-bit timeval and timezone, and the
 * 32-bit and 64-bit NTP adjustment records. All big-endian.
 */
#include <asm/current.h>
#include <norva/sched.h>
#include <norva/byteorder.h>
#include <norva/capability.h>
#include <norva/errno.h>
#include <norva/hrtimer.h>
#include <norva/preempt.h>
#include <norva/time64.h>
#include <norva/time_calls.h>
#include <norva/timekeeping.h>
#include <norva/timex.h>
#include <norva/user_copy.h>
#include <norva/vdso_datapage.h>

#include <asm/ptrace.h>

namespace
{

// The calls' arguments start at register 3, so user_arg(regs, 3) is the first and user_arg(regs,
// 4) the second. Nothing is checked here: a bad address shows up as a failed copy in the caller.
void *user_arg(const saved_regs *regs, int n)
{
	return reinterpret_cast<void *>(uintptr_t(regs->gpr[n]));
}

/* The words of the 32-bit NTP adjustment record, in order; 11 words of padding follow. */
constexpr unsigned TIMEX32_WORDS = 32;
// Words 0 to 20, the last being the TAI offset. With the padding the record is 32 * 4 = 128 bytes,
// and all of it is copied in both directions.
constexpr unsigned TIMEX32_USED = 21;

void timex_from_words(kernel_timex *t, const be32 *w)
{
	// The step through s32 keeps the sign where long is wider than 32 bits: 0xffffffff becomes -1,
	// not 4294967295.
	auto s = [&](unsigned i) { return long(s32(be32_to_cpu(w[i]))); };
	*t = {};
	t->modes = be32_to_cpu(w[0]);
	t->offset = s(1);
	t->freq = s(2);
	t->maxerror = s(3);
	t->esterror = s(4);
	t->status = int(s(5));
	t->constant = s(6);
	t->precision = s(7);
	t->tolerance = s(8);
	t->time.tv_sec = s(9);
	t->time.tv_usec = s(10);
	t->tick = s(11);
	t->ppsfreq = s(12);
	t->jitter = s(13);
	t->shift = int(s(14));
	t->stabil = s(15);
	t->jitcnt = s(16);
	t->calcnt = s(17);
	t->errcnt = s(18);
	t->stbcnt = s(19);
	/* The TAI offset is only an output. */
}

// The order of v must mirror the word numbers in timex_from_words. Each value is cut to its low 32
// bits.
void timex_to_words(const kernel_timex *t, be32 *w)
{
	const long v[TIMEX32_USED] = {
	    long(t->modes),  t->offset,   t->freq,      t->maxerror,  t->esterror,
	    t->status,       t->constant, t->precision, t->tolerance, long(t->time.tv_sec),
	    t->time.tv_usec, t->tick,     t->ppsfreq,   t->jitter,    t->shift,
	    t->stabil,       t->jitcnt,   t->calcnt,    t->errcnt,    t->stbcnt,
	    t->tai,
	};
	// The padding words are written as zeros too, because the whole array is copied out and would
	// otherwise carry old stack contents to the user.
	for (unsigned i = 0; i < TIMEX32_WORDS; ++i)
		w[i] = cpu_to_be32(i < TIMEX32_USED ? u32(v[i]) : 0u);
}

/*
 * The 64-bit NTP adjustment record, 208 bytes: modes, then the fields as
 * 64-bit words except status, shift and the TAI offset; each 32-bit field
 * that precedes a 64-bit one is followed by a pad word.
 */
constexpr unsigned TIMEX64_BYTES = 208;

// A position in a 208-byte record that each read or write moves on. It has no bounds check, so the
// sequence of calls must stay within the buffer; timex64_fields gives that sequence.
struct timex64_cursor {
	u8 *b;
	unsigned at;
	s64 wide_in()
	{
		be64 v;
		__builtin_memcpy(&v, b + at, 8);
		at += 8;
		return s64(be64_to_cpu(v));
	}
	s32 narrow_in(unsigned pad)
	{
		be32 v;
		__builtin_memcpy(&v, b + at, 4);
		at += 4 + pad;
		return s32(be32_to_cpu(v));
	}
	void wide_out(s64 x)
	{
		be64 v = cpu_to_be64(u64(x));
		__builtin_memcpy(b + at, &v, 8);
		at += 8;
	}
	void narrow_out(s32 x, unsigned pad)
	{
		be32 v = cpu_to_be32(u32(x));
		__builtin_memcpy(b + at, &v, 4);
		__builtin_memset(b + at + 4, 0, pad);
		at += 4 + pad;
	}
};

// T is deduced from the field, so a 64-bit word stored in a narrower field keeps only its low
// bits.
template <typename T>
void assign_field(T &field, s64 value)
{
	field = T(value);
}

/* Visits the 64-bit record's fields in order: wide(field), narrow(field, pad bytes). */
template <typename Wide, typename Narrow>
void timex64_fields(kernel_timex *t, Wide wide, Narrow narrow)
{
	// This sequence is the record's layout for both directions, so moving one line shifts each
	// field after it. The fields end at byte 164; the 44 bytes up to 208 are padding.
	narrow(t->modes, 4);
	wide(t->offset);
	wide(t->freq);
	wide(t->maxerror);
	wide(t->esterror);
	narrow(t->status, 4);
	wide(t->constant);
	wide(t->precision);
	wide(t->tolerance);
	wide(t->time.tv_sec);
	wide(t->time.tv_usec);
	wide(t->tick);
	wide(t->ppsfreq);
	wide(t->jitter);
	narrow(t->shift, 4);
	wide(t->stabil);
	wide(t->jitcnt);
	wide(t->calcnt);
	wide(t->errcnt);
	wide(t->stbcnt);
	narrow(t->tai, 0);
}

/* No time zone has been set since start-up. */
bool timezone_first = true;

} // namespace

extern "C" {

int timespec64_get_user(timespec64 *ts, const void *uts)
{
	be64 w[2];
	if (_copy_from_user(w, uts, sizeof(w)))
		return -EFAULT;
	ts->tv_sec = s64(be64_to_cpu(w[0]));
	/* Only the low word of the nanoseconds counts. */
	ts->tv_nsec = long(s32(u32(be64_to_cpu(w[1]))));
	return 0;
}

int timespec64_put_user(const timespec64 *ts, void *uts)
{
	be64 w[2] = {cpu_to_be64(u64(ts->tv_sec)), cpu_to_be64(u64(s64(ts->tv_nsec)))};
	return _copy_to_user(uts, w, sizeof(w)) ? -EFAULT : 0;
}

int old_timespec32_get_user(timespec64 *ts, const void *uts)
{
	be32 w[2];
	if (_copy_from_user(w, uts, sizeof(w)))
		return -EFAULT;
	// The seconds are signed, so 0xffffffff reads as -1. Ranges are left to the callers, as in
	// sys_nanosleep.
	ts->tv_sec = s32(be32_to_cpu(w[0]));
	ts->tv_nsec = long(s32(be32_to_cpu(w[1])));
	return 0;
}

int old_timespec32_put_user(const timespec64 *ts, void *uts)
{
	// Only the low 32 bits of the seconds are stored: 2^31 seconds and later read back as negative
	// through old_timespec32_get_user.
	be32 w[2] = {cpu_to_be32(u32(ts->tv_sec)), cpu_to_be32(u32(ts->tv_nsec))};
	return _copy_to_user(uts, w, sizeof(w)) ? -EFAULT : 0;
}

long sys_time(saved_regs *regs)
{
	u32 t = u32(ktime_get_real_seconds());
	void *ut = user_arg(regs, 3);
	if (ut) {
		/* The whole 4-byte result must lie in user memory. */
		be32 w = cpu_to_be32(t);
		if (_copy_to_user(ut, &w, sizeof(w)))
			return -EFAULT;
	}
	(void)thread_flags_set(running_thread_info(), THREAD_NO_ERROR);
	// From 0x80000000 up, the seconds are negative in a 32-bit long, like an error code. The flag
	// set above marks the result as a value.
	return long(t);
}

long sys_stime(saved_regs *regs)
{
	be32 w;
	if (_copy_from_user(&w, user_arg(regs, 3), sizeof(w)))
		return -EFAULT;
	timespec64 ts = {s32(be32_to_cpu(w)), 0};
	// The right to set the time is checked before the clock is touched, so a caller without it
	// gets that error whatever the time.
	int err = commoncap_settime(&ts, nullptr);
	if (err)
		return err;
	/* A refused setting is reported, not hidden behind a success. */
	return timekeeping_set_wall_time(&ts);
}

long sys_gettimeofday(saved_regs *regs)
{
	void *tv = user_arg(regs, 3), *tz = user_arg(regs, 4);
	if (tv) {
		timespec64 now;
		ktime_get_real_ts64(&now);
		be32 sec = cpu_to_be32(u32(now.tv_sec)),
		     usec = cpu_to_be32(u32(now.tv_nsec / 1000));
		if (_copy_to_user(tv, &sec, 4) ||
		    _copy_to_user(static_cast<char *>(tv) + 4, &usec, 4))
			return -EFAULT;
	}
	if (tz) {
		be32 w[2] = {cpu_to_be32(u32(kernel_timezone.minutes_west)),
			     cpu_to_be32(u32(kernel_timezone.dst_time))};
		if (_copy_to_user(tz, w, sizeof(w)))
			return -EFAULT;
	}
	return 0;
}

// Both arguments are copied in and the time is validated before the permission check; the zone's
// bounds come after it. The zone is stored before the clock is set, so it stays in force even if
// setting the clock then fails.
long sys_settimeofday(saved_regs *regs)
{
	void *utv = user_arg(regs, 3), *utz = user_arg(regs, 4);
	timespec64 ts;
	timezone_record tz;
	if (utv) {
		be32 w[2];
		if (_copy_from_user(w, utv, sizeof(w)))
			return -EFAULT;
		s32 usec = s32(be32_to_cpu(w[1]));
		// One unsigned comparison covers both ends: -1 becomes 4294967295 and is refused like
		// 1000000.
		if (u32(usec) > 999999u)
			return -EINVAL;
		ts = {s32(be32_to_cpu(w[0])), long(usec) * 1000};
	}
	if (utz) {
		be32 w[2];
		if (_copy_from_user(w, utz, sizeof(w)))
			return -EFAULT;
		tz = {s32(be32_to_cpu(w[0])), s32(be32_to_cpu(w[1]))};
	}
	// ts and tz are filled only when their pointers are given, so each later use has to test utv
	// or utz first.
	if (utv && !timekeeping_valid_settod(&ts))
		return -EINVAL;
	int err = commoncap_settime(utv ? &ts : nullptr, utz ? &tz : nullptr);
	if (err)
		return err;
	if (utz) {
		if (tz.minutes_west > 15 * 60 || tz.minutes_west < -15 * 60)
			return -EINVAL;
		kernel_timezone = tz;
		vdso_update_timezone();
		// The first accepted zone clears the flag even when a time comes with it. Only a first
		// zone without a time warps the clock; after a first call with both, a later zone alone
		// leaves the clock as it is.
		if (timezone_first) {
			timezone_first = false;
			if (!utv) {
				timekeeping_warp_clock(tz.minutes_west);
				return 0;
			}
		}
	}
	if (utv)
		return timekeeping_set_wall_time(&ts);
	return 0;
}

int timex32_get_user(kernel_timex *t, const void *ut)
{
	be32 w[TIMEX32_WORDS];
	if (_copy_from_user(w, ut, sizeof(w)))
		return -EFAULT;
	timex_from_words(t, w);
	return 0;
}

int timex32_put_user(const kernel_timex *t, void *ut)
{
	be32 w[TIMEX32_WORDS];
	timex_to_words(t, w);
	return _copy_to_user(ut, w, sizeof(w)) ? -EFAULT : 0;
}

int timex64_get_user(kernel_timex *t, const void *ut)
{
	u8 b[TIMEX64_BYTES];
	if (_copy_from_user(b, ut, sizeof(b)))
		return -EFAULT;
	timex64_cursor c = {b, 0};
	*t = {};
	// Both lambdas share the cursor c, so each field is read from where the previous one ended.
	timex64_fields(
	    t, [&](auto &f) { assign_field(f, c.wide_in()); },
	    [&](auto &f, unsigned pad) { assign_field(f, c.narrow_in(pad)); });
	/* The TAI offset is only an output. */
	t->tai = 0;
	return 0;
}

int timex64_put_user(const kernel_timex *t, void *ut)
{
	// The cursor stops at byte 164, so the zeros set here are what the user receives in the
	// remaining bytes.
	u8 b[TIMEX64_BYTES] = {};
	timex64_cursor c = {b, 0};
	// timex64_fields takes a record it may modify, while t is const, so the visit runs over a
	// copy.
	kernel_timex copy = *t;
	timex64_fields(
	    &copy, [&](auto &f) { c.wide_out(s64(f)); },
	    [&](auto &f, unsigned pad) { c.narrow_out(s32(f), pad); });
	return _copy_to_user(ut, b, sizeof(b)) ? -EFAULT : 0;
}

long sys_adjtimex(saved_regs *regs)
{
	void *ut = user_arg(regs, 3);
	kernel_timex t;
	if (timex32_get_user(&t, ut))
		return -EFAULT;
	int ret = timekeeping_adjtimex(&t);
	// The record is copied back even when the adjustment was refused, and ret is returned after
	// that. A failed copy replaces ret with -EFAULT, although the adjustment may already have been
	// made.
	if (timex32_put_user(&t, ut))
		return -EFAULT;
	return ret;
}

long sys_nanosleep(saved_regs *regs)
{
	timespec64 req;
	if (old_timespec32_get_user(&req, user_arg(regs, 3)))
		return -EFAULT;
	if (req.tv_sec < 0 || u32(req.tv_nsec) > 999999999u)
		return -EINVAL;
	void *rmtp = user_arg(regs, 4);
	restart_record *r = &get_current()->restart;
	// Replaces whatever restart function an earlier call left in the task before the sleep begins.
	r->fn = restart_none;
	r->nanosleep = {
	    .clock_id = CLOCK_MONOTONIC, .layout = u8(rmtp ? 2 : 0), .rmtp = rmtp, .expires = 0};
	return hrtimer_sleep_for(timespec64_to_ktime(req), HRTIMER_MODE_REL, CLOCK_MONOTONIC,
				 &r->nanosleep);
}

} // extern "C"
