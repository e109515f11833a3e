/*
 * Interval timers and alarm. The real timer runs on a high-resolution
 * timer of the monotonic clock and sends INTERVAL_TIMER_SIGNAL when it expires; it is
 * re-armed by whole intervals when the signal is taken. The virtual and
 * profiling timers are stored as absolute expiries in process CPU time,
 * one tick further than asked, since CPU time is sampled at the tick.
 */
#include <norva/byteorder.h>
#include <norva/errno.h>
#include <norva/itimer.h>
#include <norva/printk.h>
#include <norva/sched.h>
#include <norva/time64.h>
#include <norva/user_copy.h>

#include <asm/ptrace.h>

namespace
{

// Serves setitimer, getitimer and alarm for the calling process. The entry points take their
// arguments from the saved registers, convert between the user's big-endian words and nanosecond
// pairs, and let get_itimer and do_setitimer work on the process's itimer_state. Setting the real
// timer starts an hrtimer whose callback signals once; itimer_real_rearm must then be called to
// begin the next period. Setting a CPU-time timer only records an expiry and an interval.
struct itimer_value {
	ktime_t interval;
	ktime_t value;
};

void *user_arg(const saved_regs *regs, int n)
{
	return reinterpret_cast<void *>(uintptr_t(regs->gpr[n]));
}

/* The process's CPU time: a process is one thread until processes have more. */
u64 process_sample(int which)
{
	// Everything but INTERVAL_TIMER_VIRTUAL gets user plus system time, so the real timer must be
	// sorted out before calling.
	u64 user, system;
	sched_task_cputime_adjusted(get_current(), &user, &system);
	return which == INTERVAL_TIMER_VIRTUAL ? user : user + system;
}

itimer_value get_itimer(itimer_state *it, int which)
{
	if (which == INTERVAL_TIMER_REAL) {
		ktime_t left = 0;
		if (hrtimer_active(&it->real)) {
			left = hrtimer_time_left(&it->real);
			// Zero would read as stopped, so a due timer reports 1000 ns, the least that
			// write_itimerval does not truncate to 0 us.
			if (left <= 0)
				left = NSEC_PER_USEC; /* due, its callback not yet run */
		}
		return {it->real_interval, left};
	}
	itimer_cpu *c = &it->cpu[which - 1];
	ktime_t left = 0;
	if (c->expires) {
		u64 now = process_sample(which);
		left = c->expires > now ? ktime_t(c->expires - now) : TICK_NSEC;
	}
	return {ktime_t(c->interval), left};
}

void set_real(itimer_state *it, ktime_t value, ktime_t interval)
{
	(void)hrtimer_cancel(&it->real);
	if (value) {
		it->real_interval = interval;
		hrtimer_start_range_ns(&it->real, value, 0, HRTIMER_MODE_REL);
	} else {
		// A zero interval also keeps itimer_real_rearm from starting the stopped timer again.
		it->real_interval = 0;
	}
}

void set_cpu(itimer_state *it, int which, u64 value, u64 interval)
{
	itimer_cpu *c = &it->cpu[which - 1];
	if (!value && !c->expires)
		return;
	// With 50 ms used, a 10 ms request and a 1 ms tick, the expiry becomes 61 ms.
	if (value)
		value = process_sample(which) + value + u64(TICK_NSEC);
	c->expires = value;
	c->interval = interval;
}

/* The 32-bit itimerval: interval then value, each {seconds, microseconds}. */
int read_itimerval(const void *u, itimer_value *v)
{
	be32 w[4];
	if (_copy_from_user(w, u, sizeof(w)))
		return -EFAULT;
	s32 f[4];
	for (int i = 0; i < 4; ++i)
		f[i] = s32(be32_to_cpu(w[i]));
	// The unsigned casts turn negative microseconds into huge numbers, so one comparison rejects
	// both -1 and 1000000.
	if (f[0] < 0 || f[2] < 0 || u32(f[1]) > 999999u || u32(f[3]) > 999999u)
		return -EINVAL;
	v->interval = ktime_add_safe(ktime_t(f[0]) * NSEC_PER_SEC, ktime_t(f[1]) * NSEC_PER_USEC);
	v->value = ktime_add_safe(ktime_t(f[2]) * NSEC_PER_SEC, ktime_t(f[3]) * NSEC_PER_USEC);
	return 0;
}

int write_itimerval(void *u, const itimer_value *v)
{
	timespec64 i = ktime_to_timespec64(v->interval), t = ktime_to_timespec64(v->value);
	be32 w[4] = {cpu_to_be32(u32(i.tv_sec)), cpu_to_be32(u32(i.tv_nsec / 1000)),
		     cpu_to_be32(u32(t.tv_sec)), cpu_to_be32(u32(t.tv_nsec / 1000))};
	return _copy_to_user(u, w, sizeof(w)) ? -EFAULT : 0;
}

long do_setitimer(int which, const itimer_value *nv, itimer_value *ov)
{
	if (which < INTERVAL_TIMER_REAL || which > INTERVAL_TIMER_PROF)
		return -EINVAL;
	itimer_state *it = itimer_state_of(get_current());
	// The old setting has to be read before the new one overwrites it.
	if (ov)
		*ov = get_itimer(it, which);
	if (which == INTERVAL_TIMER_REAL)
		set_real(it, nv->value, nv->interval);
	else
		set_cpu(it, which, u64(nv->value), u64(nv->interval));
	return 0;
}

bool null_new_warned;

} // namespace

extern "C" {

// Zeroing wipes the embedded hrtimer too, so this must not run while that timer is queued.
void itimer_state_init(itimer_state *it)
{
	*it = {};
	hrtimer_setup(&it->real, itimer_real_expired, CLOCK_MONOTONIC, HRTIMER_MODE_REL);
}

int itimer_real_expired(hrtimer *timer)
{
	itimer_state *it = record_of(timer, itimer_state, real);
	(void)signal_kill_pid_info(INTERVAL_TIMER_SIGNAL, nullptr, itimer_state_tgid(it));
	return HRTIMER_NORESTART;
}

void itimer_real_rearm(itimer_state *it)
{
	// A timer already queued, perhaps by a newer setting, keeps its expiry; one without an
	// interval was one-shot.
	if (hrtimer_is_queued(&it->real) || !it->real_interval)
		return;
	(void)hrtimer_forward_overrun(&it->real, hrtimer_clock_now(&it->real), it->real_interval);
	// The forwarded expiry keeps the original phase: with 2 ms periods, an expiry at 10 ms taken
	// at 15 ms leads to 16 ms.
	hrtimer_start_range_ns(&it->real, hrtimer_get_expires(&it->real), 0, HRTIMER_MODE_ABS);
}

long sys_getitimer(saved_regs *regs)
{
	int which = int(regs->gpr[3]);
	if (which < INTERVAL_TIMER_REAL || which > INTERVAL_TIMER_PROF)
		return -EINVAL;
	itimer_value v = get_itimer(itimer_state_of(get_current()), which);
	return write_itimerval(user_arg(regs, 4), &v);
}

long sys_setitimer(saved_regs *regs)
{
	int which = int(regs->gpr[3]);
	const void *unew = user_arg(regs, 4);
	void *uold = user_arg(regs, 5);
	itimer_value nv = {};
	// A null new value leaves nv zero, which stops the timer instead of failing.
	if (unew) {
		long err = read_itimerval(unew, &nv);
		if (err)
			return err;
	} else if (!null_new_warned) {
		null_new_warned = true;
		pr_warn(
		    "%s calls setitimer() with new_value NULL pointer. Misfeature support will be "
		    "removed\n",
		    get_current()->comm);
	}
	itimer_value ov;
	long err = do_setitimer(which, &nv, uold ? &ov : nullptr);
	if (err)
		return err;
	// The new setting is already in force here and stays so even if this copy fails.
	if (uold && write_itimerval(uold, &ov))
		return -EFAULT;
	return 0;
}

unsigned alarm_setitimer(unsigned seconds)
{
	if (seconds > 0x7fffffffu)
		seconds = 0x7fffffffu;
	itimer_value nv = {0, ktime_t(seconds) * NSEC_PER_SEC}, ov;
	(void)do_setitimer(INTERVAL_TIMER_REAL, &nv, &ov);
	if (!ov.value)
		return 0;
	timespec64 left = ktime_to_timespec64(ov.value);
	unsigned secs = unsigned(left.tv_sec);
	// Rounds to the nearest second but never down to 0, which would mean no alarm: 4.4 s gives 4,
	// 4.5 s gives 5, 0.2 s gives 1.
	if (left.tv_nsec >= 500000000 || !secs)
		++secs;
	return secs;
}

long sys_alarm(saved_regs *regs)
{
	return long(alarm_setitimer(unsigned(regs->gpr[3])));
}

} // extern "C"
