/*
 * Timer descriptors: one timer per file, on a high-resolution timer of the
 * real-time, monotonic or boot clock or on an alarm; a read returns the
 * expirations since the last one. Periodic timers are re-armed by reads
 * and gets, never from the expiry itself. Absolute real-time timers may
 * ask to be cancelled when the clock is set.
 */
#include <norva/time_namespace.h>
#include <norva/alarmtimer.h>
#include <norva/anon_inodes.h>
#include <norva/bug.h>
#include <norva/err.h>
#include <norva/capability.h>
#include <norva/errno.h>
#include <norva/fdtable.h>
#include <norva/file.h>
#include <norva/fs.h>
#include <norva/hrtimer.h>
#include <norva/ioctl.h>
#include <norva/poll.h>
#include <norva/posix-timers.h>
#include <norva/rcupdate.h>
#include <norva/sched.h>
#include <norva/seq_file.h>
#include <norva/slab.h>
#include <norva/timekeeping.h>
#include <norva/timerfd.h>
#include <norva/user_copy.h>
#include <norva/workqueue.h>

namespace
{

// Each descriptor's wait queue lock guards its ticks, its expired mark and its timer. An expiry
// adds one tick and wakes readers but does not restart the timer; timerfd_read and do_gettime call
// rearm to count the missed periods and start it again. do_settime stops the timer, resets the
// counts and starts over. Descriptors that want to hear of clock sets are on cancel_list, which
// timerfd_clocks_changed walks, taking cancel_lock before the descriptor's lock.
constexpr u32 SET_ABSTIME = 0x1, SET_CANCEL_ON_SET = 0x2;
constexpr u32 CREATE_FLAGS = 0x80800;

// Guards cancel_list and the changes of might_cancel. Where both locks are held, this one is taken
// first.
DEFINE_SPINLOCK(cancel_lock);
LIST_HEAD(cancel_list);
void resume_scan(work_item *)
{
	timerfd_clocks_changed();
}
work_item resume_work = WORK_ITEM_INIT(resume_work, resume_scan);

extern const file_ops timerfd_fops;

// Decides which of the two timers in the state is in use; the helpers below branch on it, so
// clockid must be set before any of them runs.
bool is_alarm(const timerfd_state *ctx)
{
	return ctx->clockid == CLOCK_REALTIME_ALARM || ctx->clockid == CLOCK_BOOTTIME_ALARM;
}

// The real-time reading at monotonic zero, which moves only when the real-time clock is set. With
// monotonic at 100 s and real time at 1000 s it is 900 s; setting real time to 1500 s makes it
// 1400 s.
ktime_t real_offset()
{
	return ktime_mono_to_clock(0, TK_OFFS_REAL);
}

ktime_t clock_now(const timerfd_state *ctx)
{
	if (is_alarm(ctx))
		return alarmtimer_clock_now(ctx->alarm.type);
	return hrtimer_clockid_now(ctx->clockid);
}

ktime_t timer_expiry(const timerfd_state *ctx)
{
	return is_alarm(ctx) ? ctx->alarm.node.expires : hrtimer_get_expires(&ctx->timer);
}

/* Expiry: with the descriptor's lock taken here (any context). */
void mark_expired(timerfd_state *ctx)
{
	unsigned long flags;
	spin_lock_irqsave(&ctx->wqh.lock, flags);
	ctx->expired = 1;
	ctx->ticks++;
	__wake_up_locked_key(&ctx->wqh, TASK_NORMAL, poll_key(POLL_EVENT_IN));
	spin_unlock_irqrestore(&ctx->wqh.lock, flags);
}

int timer_fired(hrtimer *t)
{
	mark_expired(record_of(t, timerfd_state, timer));
	// Even a periodic timer stops here, so one left unread costs a single expiry however many
	// periods pass.
	return HRTIMER_NORESTART;
}

void alarm_fired(alarmtimer_alarm *a, ktime_t)
{
	mark_expired(record_of(a, timerfd_state, alarm));
}

/* Whether a clock set marked the descriptor; testing the mark stores the current offset. */
bool canceled(timerfd_state *ctx)
{
	// KTIME_MAX is the mark left by timerfd_clocks_changed. Overwriting it with the current offset
	// means one clock set is reported once.
	if (!ctx->might_cancel || ctx->real_offset != KTIME_MAX)
		return false;
	ctx->real_offset = real_offset();
	return true;
}

// might_cancel mirrors membership of the list, so repeating the same flags neither adds the entry
// twice nor removes it twice. Only real-time clocks with both flags qualify.
void cancel_list_update(timerfd_state *ctx, u32 flags)
{
	bool want =
	    (ctx->clockid == CLOCK_REALTIME || ctx->clockid == CLOCK_REALTIME_ALARM) &&
	    (flags & (SET_ABSTIME | SET_CANCEL_ON_SET)) == (SET_ABSTIME | SET_CANCEL_ON_SET);
	spin_lock(&cancel_lock);
	if (want && !ctx->might_cancel) {
		ctx->might_cancel = 1;
		list_add_tail(&ctx->cancel_link, &cancel_list);
	} else if (!want && ctx->might_cancel) {
		ctx->might_cancel = 0;
		list_del_init(&ctx->cancel_link);
	}
	spin_unlock(&cancel_lock);
}

/* Starts the timer at expires; marks the descriptor expired when that already passed. */
void start_at(timerfd_state *ctx, ktime_t expires, bool absolute) NO_THREAD_SAFETY_ANALYSIS
{
	bool queued;
	if (is_alarm(ctx))
		queued = alarmtimer_alarm_start_checked(&ctx->alarm, expires, !absolute);
	else
		queued = hrtimer_start_range_ns_or_expired(
		    &ctx->timer, expires, 0, absolute ? HRTIMER_MODE_ABS : HRTIMER_MODE_REL);
	// The caller already holds the wait queue lock, so the expiry is recorded here directly;
	// mark_expired would try to take the same lock again.
	if (!queued) {
		ctx->expired = 1;
		ctx->ticks++;
		__wake_up_locked_key(&ctx->wqh, TASK_NORMAL, poll_key(POLL_EVENT_IN));
	}
}

u64 forward(timerfd_state *ctx, ktime_t now)
{
	if (is_alarm(ctx))
		return alarmtimer_alarm_forward(&ctx->alarm, now, ctx->interval);
	return hrtimer_forward_overrun(&ctx->timer, now, ctx->interval);
}

/* A periodic timer that expired: forward past now and start again; the expirations missed. */
u64 rearm(timerfd_state *ctx) NO_THREAD_SAFETY_ANALYSIS
{
	// For an expiry at 100, an interval of 10 and now at 135, forwarding moves the expiry to 140
	// and returns 4. The expiry at 100 is already in ticks, so 3 are returned for 110, 120 and
	// 130.
	u64 overrun = forward(ctx, clock_now(ctx));
	// Cleared before the start, because start_at sets it again if the new expiry has passed by
	// then.
	ctx->expired = 0;
	start_at(ctx, timer_expiry(ctx), true);
	// The test for zero keeps the unsigned subtraction from wrapping.
	return overrun ? overrun - 1 : 0;
}

ktime_t remaining(const timerfd_state *ctx)
{
	ktime_t left = timer_expiry(ctx) - clock_now(ctx);
	// An expiry that has passed but is not yet handled counts as 0, not as a negative time.
	return left < 0 ? 0 : left;
}

bool timer_armed(const timerfd_state *ctx)
{
	if (is_alarm(ctx))
		return ctx->alarm.state != 0;
	return hrtimer_is_queued(&ctx->timer);
}

/* The current setting: the remaining time (0 when disarmed) and the interval. */
timer_spec current_spec(const timerfd_state *ctx)
{
	timer_spec s = {ctx->interval, 0};
	if (timer_armed(ctx))
		s.value = remaining(ctx);
	return s;
}

int try_cancel(timerfd_state *ctx)
{
	if (is_alarm(ctx))
		return alarmtimer_alarm_try_to_cancel(&ctx->alarm);
	return hrtimer_try_to_cancel(&ctx->timer);
}

void timer_init(timerfd_state *ctx, bool absolute)
{
	if (is_alarm(ctx))
		alarmtimer_alarm_init(&ctx->alarm,
				      ctx->clockid == CLOCK_REALTIME_ALARM ? ALARM_REALTIME
									   : ALARM_BOOTTIME,
				      alarm_fired);
	else
		hrtimer_setup(&ctx->timer, timer_fired, ctx->clockid,
			      absolute ? HRTIMER_MODE_ABS : HRTIMER_MODE_REL);
}

// Waits for a tick if it may, then takes the whole count and resets it under the lock. A pending
// clock set goes before ticks and yields -ECANCELED.
ssize_t timerfd_read(kiocb *req, iov_iter *to) NO_THREAD_SAFETY_ANALYSIS
{
	auto *ctx = static_cast<timerfd_state *>(req->f->private_data);
	if (iov_iter_count(to) < sizeof(u64))
		return -EINVAL;
	spin_lock_irq(&ctx->wqh.lock);
	int err = 0;
	if (!ctx->ticks) {
		if ((req->f->flags & FILE_O_NONBLOCK) || (req->flags & IOCB_NOWAIT)) {
			err = -EAGAIN;
		} else {
			wait_entry w;
			init_wait_entry(&w, WAIT_EXCLUSIVE);
			// Another reader may take the ticks before this one gets the lock back, so the
			// condition is tested again after each wake-up.
			while (!ctx->ticks) {
				if (wait_queue_locked_irq_sleep(&ctx->wqh, &w)) {
					err = -ERESTARTSYS;
					break;
				}
			}
			// The entry lives on this stack, so it must be off the queue before the block ends,
			// also after a signal.
			list_del_init(&w.link);
			store_once(get_current()->run_state, u32(TASK_RUNNING));
		}
	}
	u64 ticks = 0;
	if (!err && canceled(ctx)) {
		// The scan adds a tick just to wake readers, so the count is discarded along with the
		// cancellation.
		ctx->ticks = 0;
		ctx->expired = 0;
		err = -ECANCELED;
	}
	if (!err && ctx->ticks) {
		ticks = ctx->ticks;
		// The recorded expirations and those missed since are returned together, and a periodic
		// timer runs again from here.
		if (ctx->expired && ctx->interval)
			ticks += rearm(ctx);
		ctx->expired = 0;
		ctx->ticks = 0;
	}
	spin_unlock_irq(&ctx->wqh.lock);
	// Copying to the user may fault and sleep, so it waits until the spinlock is released. By then
	// the count has been reset, even if the copy fails.
	if (ticks)
		return _copy_to_iter(&ticks, sizeof(ticks), to) == sizeof(ticks) ? sizeof(ticks)
										 : -EFAULT;
	return err;
}

u32 timerfd_poll(file *f, poll_registration *reg)
{
	auto *ctx = static_cast<timerfd_state *>(f->private_data);
	// Registers before looking at ticks, so an expiry in between still wakes the poller.
	poll_wait(f, &ctx->wqh, reg);
	spin_guard_irqsave g(&ctx->wqh.lock);
	return ctx->ticks ? POLL_EVENT_IN : 0;
}

void state_free_rcu(rcu_callback *head)
{
	kfree(record_of(head, timerfd_state, rcu));
}

// Leaves the cancel list first so that a scan no longer finds the state, then cancels the timer,
// waiting for a running callback. The memory goes only after an RCU grace period.
int timerfd_release(inode *, file *f)
{
	auto *ctx = static_cast<timerfd_state *>(f->private_data);
	if (ctx->might_cancel) {
		spin_lock(&cancel_lock);
		ctx->might_cancel = 0;
		list_del_init(&ctx->cancel_link);
		spin_unlock(&cancel_lock);
	}
	if (is_alarm(ctx))
		(void)alarmtimer_alarm_cancel(&ctx->alarm);
	else
		(void)hrtimer_cancel(&ctx->timer);
	call_rcu(&ctx->rcu, state_free_rcu);
	return 0;
}

const file_ops timerfd_fops = {
    .seek = noop_llseek,
    .read_iterator = timerfd_read,
    .poll = timerfd_poll,
    .release = timerfd_release,
    .show_descriptor_info = timerfd_show_fdinfo,
};

/* The descriptor's state, referenced through f; -EBADF or -EINVAL. */
file *timerfd_file(int fd, timerfd_state **out)
{
	file *f = fget(u32(fd));
	if (!f)
		return error_ptr<file>(-EBADF);
	// Comparing the operations table shows that private_data really is a timerfd_state before it
	// is used as one.
	if (f->ops != &timerfd_fops) {
		fput(f);
		return error_ptr<file>(-EINVAL);
	}
	*out = static_cast<timerfd_state *>(f->private_data);
	// The capability is checked on each set and get, not just at creation, since a descriptor can
	// be passed to another task.
	if (is_alarm(*out) && !capable(CAP_WAKE_ALARM)) {
		fput(f);
		return error_ptr<file>(-EPERM);
	}
	return f;
}

long do_settime(int fd, u32 flags, const void *unew, void *uold,
		const timer_spec_layout &l) NO_THREAD_SAFETY_ANALYSIS
{
	timer_spec nv;
	int err = timer_spec_read(l, unew, &nv);
	if (err)
		return err;
	if (flags & ~(SET_ABSTIME | SET_CANCEL_ON_SET))
		return -EINVAL;
	timerfd_state *ctx;
	file *f = timerfd_file(fd, &ctx);
	if (is_error_ptr(f))
		return ptr_error(f);
	// Joins the list before the timer starts, so a clock set in between marks the descriptor and
	// is caught by the canceled test below.
	cancel_list_update(ctx, flags);
	spin_lock_irq(&ctx->wqh.lock);
	// A negative result means the callback is running, and it needs this very lock. Letting go of
	// it for a moment allows the callback to finish; spinning with it held would never end.
	while (try_cancel(ctx) < 0) {
		spin_unlock_irq(&ctx->wqh.lock);
		spin_lock_irq(&ctx->wqh.lock);
	}
	if (ctx->expired && ctx->interval)
		(void)forward(ctx, clock_now(ctx));
	timer_spec old = current_spec(ctx);
	bool absolute = flags & SET_ABSTIME;
	ctx->expired = 0;
	ctx->ticks = 0;
	ctx->interval = nv.interval;
	// The mode depends on this call's flags, so the stopped timer is set up afresh.
	timer_init(ctx, absolute);
	err = 0;
	// A value of zero disarms: the timer was stopped above and is simply not started again.
	if (nv.value) {
		/* An absolute expiry is a time of the caller's time namespace. */
		start_at(ctx, absolute ? time_ns_current_to_host(ctx->clockid, nv.value) : nv.value,
			 absolute);
		// The clock was set while this call was under way, so the start is undone and the caller
		// can work out a new absolute time.
		if (canceled(ctx)) {
			if (is_alarm(ctx))
				(void)alarmtimer_alarm_try_to_cancel(&ctx->alarm);
			else
				(void)hrtimer_try_to_cancel(&ctx->timer);
			err = -ECANCELED;
		}
	}
	if (!err)
		ctx->settime_flags = u16(flags);
	spin_unlock_irq(&ctx->wqh.lock);
	fput(f);
	// The new setting is already in force here, so a failed copy of the old one does not undo it.
	if (uold && timer_spec_write(l, uold, &old))
		return -EFAULT;
	return err;
}

long do_gettime(int fd, void *ucur, const timer_spec_layout &l) NO_THREAD_SAFETY_ANALYSIS
{
	timerfd_state *ctx;
	file *f = timerfd_file(fd, &ctx);
	if (is_error_ptr(f))
		return ptr_error(f);
	spin_lock_irq(&ctx->wqh.lock);
	// Missed periods are added to ticks instead of being returned, so a get loses nothing for the
	// next read: 1 tick and 3 missed leave 4.
	if (ctx->expired && ctx->interval)
		ctx->ticks += rearm(ctx);
	timer_spec cur = current_spec(ctx);
	spin_unlock_irq(&ctx->wqh.lock);
	fput(f);
	return timer_spec_write(l, ucur, &cur);
}

} // namespace

extern "C" {

void timerfd_show_fdinfo(seq_file *m, file *f)
{
	auto *ctx = static_cast<timerfd_state *>(f->private_data);
	timer_spec s;
	u64 ticks;
	{
		// Takes a consistent copy under the lock and prints after releasing it. Unlike do_gettime,
		// it does not re-arm an expired timer.
		spin_guard_irqsave g(&ctx->wqh.lock);
		s = current_spec(ctx);
		ticks = ctx->ticks;
	}
	timespec64 value = ktime_to_timespec64(s.value), interval = ktime_to_timespec64(s.interval);
	seq_printf(m,
		   "clockid: %d\nticks: %llu\nsettime flags: 0%o\nit_value: (%llu, %llu)\n"
		   "it_interval: (%llu, %llu)\n",
		   ctx->clockid, static_cast<unsigned long long>(ticks),
		   unsigned(ctx->settime_flags), static_cast<unsigned long long>(value.tv_sec),
		   static_cast<unsigned long long>(value.tv_nsec),
		   static_cast<unsigned long long>(interval.tv_sec),
		   static_cast<unsigned long long>(interval.tv_nsec));
}

long timerfd_create_call(s32 clockid, u32 flags)
{
	if (flags & ~CREATE_FLAGS)
		return -EINVAL;
	if (clockid != CLOCK_REALTIME && clockid != CLOCK_MONOTONIC && clockid != CLOCK_BOOTTIME &&
	    clockid != CLOCK_REALTIME_ALARM && clockid != CLOCK_BOOTTIME_ALARM)
		return -EINVAL;
	if ((clockid == CLOCK_REALTIME_ALARM || clockid == CLOCK_BOOTTIME_ALARM) &&
	    !capable(CAP_WAKE_ALARM))
		return -EPERM;
	auto *ctx = static_cast<timerfd_state *>(kzalloc(sizeof(timerfd_state), GFP_KERNEL));
	if (!ctx)
		return -ENOMEM;
	init_waitqueue_head(&ctx->wqh);
	ctx->clockid = clockid;
	INIT_LIST_HEAD(&ctx->cancel_link);
	// Sets up the timer although nothing starts it, so that a release or a first set has a valid
	// timer to cancel.
	timer_init(ctx, true);
	ctx->real_offset = real_offset();
	int fd = get_unused_fd_flags(flags & OPEN_CLOEXEC);
	if (fd < 0) {
		kfree(ctx);
		return fd;
	}
	file *f = anon_inode_file_create_mode("[timerfd]", &timerfd_fops, ctx,
					      OPEN_RDWR | (flags & FILE_O_NONBLOCK), FM_NOWAIT);
	if (is_error_ptr(f)) {
		put_unused_fd(u32(fd));
		kfree(ctx);
		return ptr_error(f);
	}
	// Comes last because another thread can use or close the number as soon as it is installed.
	// The failure paths above give back only what was taken so far.
	fd_install(u32(fd), f);
	return fd;
}

long timerfd_settime64_call(int fd, u32 flags, const void *unew, void *uold)
{
	return do_settime(fd, flags, unew, uold, timer_spec_layout64);
}

long timerfd_gettime64_call(int fd, void *ucur)
{
	return do_gettime(fd, ucur, timer_spec_layout64);
}

long timerfd_settime32_call(int fd, u32 flags, const void *unew, void *uold)
{
	return do_settime(fd, flags, unew, uold, timer_spec_layout32);
}

long timerfd_gettime32_call(int fd, void *ucur)
{
	return do_gettime(fd, ucur, timer_spec_layout32);
}

void timerfd_clocks_changed(void)
{
	ktime_t now_offset = real_offset();
	spin_lock(&cancel_lock);
	timerfd_state *ctx;
	list_for_each_entry(ctx, &cancel_list, cancel_link)
	{
		if (!load_once(ctx->might_cancel))
			continue;
		unsigned long flags;
		spin_lock_irqsave(&ctx->wqh.lock, flags);
		// A descriptor whose stored offset equals the current one is skipped, so a scan without a
		// real clock change disturbs nobody.
		if (ctx->real_offset != now_offset) {
			ctx->real_offset = KTIME_MAX;
			// The extra tick ends the wait loop in timerfd_read, which then finds the mark and
			// returns -ECANCELED.
			ctx->ticks++;
			__wake_up_locked_key(&ctx->wqh, TASK_NORMAL, poll_key(POLL_EVENT_IN));
		}
		spin_unlock_irqrestore(&ctx->wqh.lock, flags);
	}
	spin_unlock(&cancel_lock);
}

void timerfd_resume_work(void)
{
	/* Before the work queues start, the scan runs at once. */
	if (!system_percpu_wq)
		timerfd_clocks_changed();
	else
		schedule_work(&resume_work);
}

} // extern "C"
