/*
 * The POSIX clock table and the clock calls (clock_gettime, clock_settime,
 * clock_getres, clock_nanosleep, clock_adjtime) in their 32-bit-time and 64-bit-time
 * forms. Each valid identifier names a record of the clock's operations;
 * an empty slot means the clock does not support it.
 */
#include <asm/current.h>
#include <norva/time_namespace.h>
#include <norva/alarmtimer.h>
#include <norva/sched.h>
#include <norva/capability.h>
#include <norva/errno.h>
#include <norva/hrtimer.h>
#include <norva/posix-timers.h>
#include <norva/time_calls.h>
#include <norva/timekeeping.h>
#include <norva/timex.h>

#include <asm/ptrace.h>

#include "time_internal.h"

namespace
{

// Fills in zero seconds and hrtimer_resolution nanoseconds. The id is ignored, so one function
// serves the real-time, monotonic, raw, boot-time, TAI and alarm tables.
int hres_getres(s32, timespec64 *ts)
{
	*ts = {0, long(hrtimer_resolution)};
	return 0;
}

// The coarse clocks advance only with the tick, so their resolution is one tick's length rather
// than that of the high-resolution timers.
int coarse_getres(s32, timespec64 *ts)
{
	*ts = {0, long(TICK_NSEC)};
	return 0;
}

int realtime_set(s32, const timespec64 *ts)
{
	// Checked before the permission test, so a malformed time gives -EINVAL whoever the caller is.
	if (!timekeeping_valid_settod(ts))
		return -EINVAL;
	int err = commoncap_settime(ts, nullptr);
	if (err)
		return err;
	return timekeeping_set_wall_time(ts);
}

// The result can be a positive clock state as well as zero or a negative error, so callers must
// test for a negative value, not for non-zero.
int realtime_adjust(s32, kernel_timex *t)
{
	return timekeeping_adjtimex(t);
}

int hres_sleep(s32 id, int flags, const timespec64 *ts, nanosleep_restart *restart)
{
	// Only the absolute bit matters here; other flag bits are ignored. The id goes along so that
	// the timer runs on the clock the caller named.
	u32 mode = (flags & CLOCK_SLEEP_ABSOLUTE) ? HRTIMER_MODE_ABS : HRTIMER_MODE_REL;
	return int(hrtimer_sleep_for(timespec64_to_ktime(*ts), mode, id, restart));
}

// Adapts a reader that fills a timespec and cannot fail to the get_timespec signature. The reader
// is a template argument, so each one yields its own plain function that a constexpr table can
// point to.
template <void (*read)(timespec64 *)>
int get_ts(s32, timespec64 *ts)
{
	read(ts);
	return 0;
}

// The same adapter for clocks whose reader returns a ktime_t; boot time and TAI use it for
// get_timespec.
template <ktime_t (*read)(void)>
int get_kt(s32, timespec64 *ts)
{
	*ts = ktime_to_timespec64(read());
	return 0;
}

template <ktime_t (*read)(void)>
ktime_t kt(s32)
{
	return read();
}

ktime_t monotonic_read(void)
{
	return ktime_get();
}

/* A clock's operations with its timers on high-resolution timers. */
constexpr clock_ops with_hr_timers(clock_ops ops)
{
	// ops is a by-value copy, completed here and returned. Tables built without this call, such as
	// the raw, coarse and alarm ones, receive none of these timer operations.
	ops.timer_create = posix_hr_timer_create;
	ops.timer_set = posix_common_timer_set;
	ops.timer_delete = posix_common_timer_delete;
	ops.timer_get = posix_common_timer_get;
	ops.timer_rearm = posix_hr_timer_rearm;
	ops.timer_forward = posix_hr_timer_forward;
	ops.timer_remaining = posix_hr_timer_remaining;
	ops.timer_try_to_cancel = posix_hr_timer_try_to_cancel;
	ops.timer_arm = posix_hr_timer_arm;
	ops.timer_wait_running = posix_hr_timer_wait_running;
	return ops;
}

// The one table here with set and adjust: for the others clock_settime answers -EINVAL and
// clock_adjtime -EOPNOTSUPP.
constexpr clock_ops realtime_ops = with_hr_timers({.getres = hres_getres,
						   .set = realtime_set,
						   .get_timespec = get_ts<ktime_get_real_ts64>,
						   .get_ktime = kt<ktime_get_real>,
						   .adjust = realtime_adjust,
						   .sleep = hres_sleep});
constexpr clock_ops monotonic_ops = with_hr_timers({.getres = hres_getres,
						    .set = nullptr,
						    .get_timespec = get_ts<ktime_get_ts64>,
						    .get_ktime = kt<monotonic_read>,
						    .adjust = nullptr,
						    .sleep = hres_sleep});
// Readable but with no sleep, so clock_nanosleep on this clock ends with -EOPNOTSUPP.
constexpr clock_ops raw_ops = {.getres = hres_getres,
			       .set = nullptr,
			       .get_timespec = get_ts<ktime_get_raw_ts64>,
			       .get_ktime = kt<timekeeping_raw_ns>,
			       .adjust = nullptr,
			       .sleep = nullptr};
constexpr clock_ops coarse_real_ops = {.getres = coarse_getres,
				       .set = nullptr,
				       .get_timespec = get_ts<ktime_get_coarse_real_ts64>,
				       .get_ktime = nullptr,
				       .adjust = nullptr,
				       .sleep = nullptr};
constexpr clock_ops coarse_mono_ops = {.getres = coarse_getres,
				       .set = nullptr,
				       .get_timespec = get_ts<timekeeping_coarse_mono_ts64>,
				       .get_ktime = nullptr,
				       .adjust = nullptr,
				       .sleep = nullptr};
constexpr clock_ops boottime_ops = with_hr_timers({.getres = hres_getres,
						   .set = nullptr,
						   .get_timespec = get_kt<ktime_get_boottime>,
						   .get_ktime = kt<ktime_get_boottime>,
						   .adjust = nullptr,
						   .sleep = hres_sleep});
constexpr clock_ops tai_ops = with_hr_timers({.getres = hres_getres,
					      .set = nullptr,
					      .get_timespec = get_kt<ktime_get_clocktai>,
					      .get_ktime = kt<ktime_get_clocktai>,
					      .adjust = nullptr,
					      .sleep = hres_sleep});

/*
 * The alarm clocks read their base clock and sleep once a real-time clock
 * can wake the system (the console has none yet).
 */
constexpr clock_ops alarm_ops = {.getres = hres_getres,
				 .set = nullptr,
				 .get_timespec = alarmtimer_clock_get,
				 .get_ktime = nullptr,
				 .adjust = nullptr,
				 .sleep = alarmtimer_clock_nsleep};

/* By identifier; 10 names no clock. */
constexpr const clock_ops *clock_table[POSIX_CLOCK_IDS] = {
    &realtime_ops,
    &monotonic_ops,
    &process_cpu_clock_ops,
    &thread_cpu_clock_ops,
    &raw_ops,
    &coarse_real_ops,
    &coarse_mono_ops,
    &boottime_ops,
    &alarm_ops,
    &alarm_ops,
    nullptr,
    &tai_ops,
};

// n is the register number, not the argument's position: arguments start at gpr[3], so 4 is the
// second one. The result is a user address, to be passed only to the copy functions.
void *user_arg(const saved_regs *regs, int n)
{
	return reinterpret_cast<void *>(uintptr_t(regs->gpr[n]));
}

using ts_get = int (*)(timespec64 *, const void *);
using ts_put = int (*)(const timespec64 *, void *);

long clock_settime_common(saved_regs *regs, ts_get get)
{
	const clock_ops *ops = clock_ops_of(s32(regs->gpr[3]));
	// An unknown clock and one that cannot be set give the same error, before user memory is
	// touched.
	if (!ops || !ops->set)
		return -EINVAL;
	timespec64 ts;
	if (get(&ts, user_arg(regs, 4)))
		return -EFAULT;
	return ops->set(s32(regs->gpr[3]), &ts);
}

long clock_gettime_common(saved_regs *regs, ts_put put)
{
	const clock_ops *ops = clock_ops_of(s32(regs->gpr[3]));
	if (!ops)
		return -EINVAL;
	timespec64 ts;
	// The id is passed on because CPU-time clocks share one table and find their thread or process
	// from it; they return -EINVAL when it names none.
	int err = ops->get_timespec(s32(regs->gpr[3]), &ts);
	if (err)
		return err;
	/* The monotonic and boot-time clocks of a time namespace run shifted. */
	if (s64 offset = time_ns_clock_offset(s32(regs->gpr[3])))
		ts = timespec64_add(ts, ns_to_timespec64(offset));
	return put(&ts, user_arg(regs, 4)) ? -EFAULT : 0;
}

long clock_getres_common(saved_regs *regs, ts_put put)
{
	const clock_ops *ops = clock_ops_of(s32(regs->gpr[3]));
	if (!ops)
		return -EINVAL;
	timespec64 ts;
	int err = ops->getres(s32(regs->gpr[3]), &ts);
	if (err)
		return err;
	// A null result pointer is allowed: the call then only checks that the clock exists and
	// returns 0.
	void *uts = user_arg(regs, 4);
	if (uts && put(&ts, uts))
		return -EFAULT;
	return 0;
}

// Takes the flags in gpr[4], the request in gpr[5] and the address for the remaining time in
// gpr[6]. layout records which timespec form that address expects.
long clock_nanosleep_common(saved_regs *regs, ts_get get, u8 layout)
{
	s32 id = s32(regs->gpr[3]);
	const clock_ops *ops = clock_ops_of(id);
	if (!ops)
		return -EINVAL;
	if (!ops->sleep)
		return -EOPNOTSUPP;
	int flags = int(regs->gpr[4]);
	timespec64 ts;
	if (get(&ts, user_arg(regs, 5)))
		return -EFAULT;
	// The cast folds both bounds into one comparison: a tv_nsec of -1 becomes 4294967295 and is
	// refused.
	if (ts.tv_sec < 0 || u32(ts.tv_nsec) > 999999999u)
		return -EINVAL;
	/* An absolute wake-up names a time of the caller's time namespace. */
	if ((flags & CLOCK_SLEEP_ABSOLUTE) && time_ns_clock_offset(id))
		ts = ktime_to_timespec64(time_ns_current_to_host(id, timespec64_to_ktime(ts)));
	// An absolute sleep reports no remaining time, since the same target can simply be used again;
	// layout then becomes 0 too.
	void *rmtp = (flags & CLOCK_SLEEP_ABSOLUTE) ? nullptr : user_arg(regs, 6);
	restart_record *r = &get_current()->restart;
	// Reset before sleeping, so that no restart function from an earlier call remains; an
	// interrupted sleep installs its own.
	r->fn = restart_none;
	r->nanosleep = {
	    .clock_id = id, .layout = u8(rmtp ? layout : 0), .rmtp = rmtp, .expires = 0};
	// This must be the record inside the task's restart, not a copy: the CPU-clock sleep steps
	// back from it to the enclosing restart_record to set fn.
	return ops->sleep(id, flags, &ts, &r->nanosleep);
}

using timex_get = int (*)(kernel_timex *, const void *);
using timex_put = int (*)(const kernel_timex *, void *);

long clock_adjtime_common(saved_regs *regs, timex_get get, timex_put put)
{
	s32 id = s32(regs->gpr[3]);
	const clock_ops *ops = clock_ops_of(id);
	if (!ops)
		return -EINVAL;
	// Identifier 1 exists but has no adjust, giving -EOPNOTSUPP; identifier 10 names no clock and
	// has already given -EINVAL.
	if (!ops->adjust)
		return -EOPNOTSUPP;
	void *ut = user_arg(regs, 4);
	kernel_timex t;
	if (get(&t, ut))
		return -EFAULT;
	int ret = ops->adjust(id, &t);
	// The block is copied back to where it was read from, only on success. A failed copy replaces
	// the clock state with -EFAULT, though the adjustment has been made by then.
	if (ret >= 0 && put(&t, ut))
		return -EFAULT;
	return ret;
}

} // namespace

extern "C" {

const clock_ops *clock_ops_of(s32 id)
{
	// Negative ids encode a CPU clock and must be diverted before the table is indexed. For
	// example, -6 has low bits 2, the scheduler clock, while low bits equal to CPU_CLOCK_FD yield
	// null.
	if (id < 0)
		return cpu_clock_ops_of(id);
	if (id >= POSIX_CLOCK_IDS)
		return nullptr;
	// May still be null for an empty slot, so callers' single null test covers this and the range
	// check.
	return clock_table[id];
}

long sys_clock_settime32(saved_regs *regs)
{
	return clock_settime_common(regs, old_timespec32_get_user);
}

long sys_clock_settime(saved_regs *regs)
{
	return clock_settime_common(regs, timespec64_get_user);
}

long sys_clock_gettime32(saved_regs *regs)
{
	return clock_gettime_common(regs, old_timespec32_put_user);
}

long sys_clock_gettime(saved_regs *regs)
{
	return clock_gettime_common(regs, timespec64_put_user);
}

long sys_clock_getres_time32(saved_regs *regs)
{
	return clock_getres_common(regs, old_timespec32_put_user);
}

long sys_clock_getres(saved_regs *regs)
{
	return clock_getres_common(regs, timespec64_put_user);
}

// Layout 2 marks the remaining time as a 32-bit timespec; the 64-bit entry passes 1, and 0 means
// there is nowhere to write it.
long sys_clock_nanosleep_time32(saved_regs *regs)
{
	return clock_nanosleep_common(regs, old_timespec32_get_user, 2);
}

long sys_clock_nanosleep(saved_regs *regs)
{
	return clock_nanosleep_common(regs, timespec64_get_user, 1);
}

} // extern "C"

extern "C" {

// Both copy functions must be of the same form, because one user block is read and then written.
long sys_clock_adjtime32(saved_regs *regs)
{
	return clock_adjtime_common(regs, timex32_get_user, timex32_put_user);
}

long sys_clock_adjtime(saved_regs *regs)
{
	return clock_adjtime_common(regs, timex64_get_user, timex64_put_user);
}

} // extern "C"
