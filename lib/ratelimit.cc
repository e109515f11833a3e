/*
 * The rate limiter: at most burst events per interval. The decision runs
 * with interrupts and preemption off; the counters are atomic so that no
 * refused event goes uncounted.
 */
#include <norva/bug.h>
#include <norva/ratelimit.h>

extern "C" int ___ratelimit(ratelimit_state *rs, const char *func)
{
	int interval = load_once(rs->interval);
	int burst = load_once(rs->burst);
	int ret = 0;
	unsigned long flags;

	if (interval > 0 && burst > 0) {
		spin_lock_irqsave(&rs->lock, flags);
		unsigned long now = jiffies;
		if (!(rs->flags & RATELIMIT_INITIALIZED)) {
			rs->flags |= RATELIMIT_INITIALIZED;
			rs->begin = now;
			atomic_set(&rs->remaining, burst);
		}
		/* Wrap-safe: the interval is over once its end lies in the past. */
		if (s32(u32(rs->begin) + u32(interval) - u32(now)) < 0) {
			atomic_set(&rs->remaining, burst);
			rs->begin = now;
			if (!(rs->flags & RATELIMIT_MSG_ON_RELEASE)) {
				int missed = atomic_xchg(&rs->missed, 0);
				if (missed)
					printk_deferred_emit(KERN_WARNING
							     "%s: %d callbacks suppressed\n",
							     func, missed);
			}
		}
		if (atomic_read(&rs->remaining) > 0 && atomic_dec_return(&rs->remaining) >= 0)
			ret = 1;
		spin_unlock_irqrestore(&rs->lock, flags);
	} else {
		/* Switched off, or a record that was never set up. */
		WARN_ONCE(interval < 0 || burst < 0,
			  "Negative interval (%d) or burst (%d): Uninitialized ratelimit_state "
			  "structure?\n",
			  interval, burst);
		if (interval == 0)
			ret = 1;
		else if (interval > 0)
			ret = 0;
		else
			ret = burst > 0;
		if ((load_once(rs->flags) & RATELIMIT_INITIALIZED) && (interval || burst)) {
			spin_lock_irqsave(&rs->lock, flags);
			rs->flags &= ~RATELIMIT_INITIALIZED;
			spin_unlock_irqrestore(&rs->lock, flags);
		}
	}

	if (!ret)
		atomic_inc(&rs->missed);
	return ret;
}
