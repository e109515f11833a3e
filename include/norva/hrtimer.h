/*
 * High-resolution timers: callbacks at a nanosecond time of the monotonic,
 * realtime, boot-time or TAI clock, kept per clock in linked time queues
 * and run from the tick (low-resolution mode) or from the clock-event
 * interrupt programmed for the earliest one (high-resolution mode). Also
 * what the clocks tell them: a clock that was set, and a resume.
 */
#pragma once

#include <norva/ktime.h>
#include <norva/timerqueue.h>
#include <norva/types.h>

struct task_struct;
struct clockevent_device;

#define CLOCK_REALTIME       0
#define CLOCK_MONOTONIC      1
#define CLOCK_BOOTTIME       7
#define CLOCK_REALTIME_ALARM 8
#define CLOCK_BOOTTIME_ALARM 9
#define CLOCK_TAI            11

/* Modes of setup and start. */
#define HRTIMER_MODE_ABS    0x00u
#define HRTIMER_MODE_REL    0x01u
#define HRTIMER_MODE_PINNED 0x02u
#define HRTIMER_MODE_SOFT   0x04u
#define HRTIMER_MODE_HARD   0x08u
#define HRTIMER_MODE_LAZY   0x10u

#define HRTIMER_NORESTART 0
#define HRTIMER_RESTART   1

#define HRTIMER_MAX_QUEUES 8
#define HRTIMER_HARD_MASK  0x0fu
#define HRTIMER_SOFT_MASK  0xf0u

struct hrtimer_cpu_state;
struct hrtimer_clock_queue;

struct hrtimer {
	timerqueue_linked_node node; /* its expires is the hard expiry */
	hrtimer_clock_queue *queue;
	u8 state; /* 0 inactive, 1 enqueued */
	u8 is_soft;
	u8 is_hard;
	u8 is_lazy;
	alignas(8) ktime_t soft_expires;
	int (*function)(hrtimer *timer);
};

/* A sleeper: the task is cleared and woken when the timer fires. */
struct hrtimer_sleep_waiter {
	hrtimer timer;
	task_struct *task;
};

struct hrtimer_clock_queue {
	hrtimer_cpu_state *cpu_state;
	u32 index;
	s32 clock_id;
	u32 seq;
	alignas(8) ktime_t expires_next;
	hrtimer *running;
	timerqueue_linked_head active;
	ktime_t offset;
};

struct hrtimer_cpu_state {
	u32 cpu;
	u32 active_queues;
	u32 clock_was_set_seq;
	u8 hres_active;
	u8 in_hrtirq;
	u8 hang_detected;
	u8 softirq_activated;
	u8 online;
	u32 nr_events;
	u16 nr_retries;
	u16 nr_hangs;
	u32 max_hang_time;
	alignas(8) ktime_t expires_next;
	hrtimer *next_timer;
	ktime_t softirq_expires_next;
	hrtimer *softirq_next_timer;
	hrtimer_clock_queue queues[HRTIMER_MAX_QUEUES];
};

/* What a sleep leaves for copying out the time left: 0 nothing, 1 64-bit, 2 32-bit layout. */
struct nanosleep_restart {
	s32 clock_id;
	u8 layout;
	void *rmtp;
	ktime_t expires;
};

/*
 * A thread's restart record: the function system call 0 runs for an
 * interrupted call (restart_none by default: -EINTR), and its arguments.
 */
/* What an interrupted timed futex wait resumes with. */
struct futex_wait_restart {
	u32 *uaddr;
	u32 val;
	u32 flags;
	u32 bitset;
	ktime_t expires;
};

struct restart_record {
	long (*fn)(restart_record *);
	nanosleep_restart nanosleep;
	/* An interrupted poll: its records and count, and the absolute end (has_end). */
	struct {
		void *records;
		u32 count;
		bool has_end;
		ktime_t end;
	} poll;
	futex_wait_restart futex;
};

extern "C" {
extern hrtimer_cpu_state hrtimer_state;
extern u32 hrtimer_resolution;
extern bool hrtimer_highres_enabled;

void hrtimer_setup(hrtimer *timer, int (*function)(hrtimer *), s32 clock_id, u32 mode);
void hrtimer_sleeper_setup(hrtimer_sleep_waiter *sl, s32 clock_id, u32 mode);
void hrtimer_start_range_ns(hrtimer *timer, ktime_t tim, u64 delta_ns, u32 mode);
bool hrtimer_start_range_ns_or_expired(hrtimer *timer, ktime_t tim, u64 delta_ns, u32 mode);
void hrtimer_sleeper_start_at_expiry(hrtimer_sleep_waiter *sl, u32 mode);
[[nodiscard]] int hrtimer_try_to_cancel(hrtimer *timer);
int hrtimer_cancel(hrtimer *timer);
bool hrtimer_active(const hrtimer *timer);
void hrtimer_update_function(hrtimer *timer, int (*function)(hrtimer *));
u64 hrtimer_forward_overrun(hrtimer *timer, ktime_t now, ktime_t interval);
ktime_t hrtimer_time_left(const hrtimer *timer);
ktime_t hrtimer_clock_now(const hrtimer *timer);
ktime_t hrtimer_clockid_now(s32 clock_id);
ktime_t hrtimer_next_event_excluding(const hrtimer *timer);
void hrtimer_event_handler(clockevent_device *dev);
void hrtimer_clocks_changed(u32 mask);
void hrtimer_clocks_changed_later(void);
void hrtimer_softirq_action(void);
void hrtimers_boot_init(void);
/* "highres=": whether the switch to high-resolution mode is allowed (default on). */
int hrtimer_highres_option(const char *value);
s64 ktime_divide(s64 value, u64 divisor);

/* Starts the sleeper and sleeps until it fires (0) or a signal arrives (-ERESTART_RESTARTBLOCK). */
[[nodiscard]] long hrtimer_nanosleep_wait(hrtimer_sleep_waiter *sl, u32 mode);
/*
 * Sleeps until the time: 0, -ERESTARTNOHAND (absolute) or -ERESTART_RESTARTBLOCK;
 * restart is the nanosleep part of a restart record, which an interrupted
 * relative sleep points at hrtimer_sleep_resume.
 */
[[nodiscard]] long hrtimer_sleep_for(ktime_t t, u32 mode, s32 clock_id, nanosleep_restart *restart);
/* The restart of an interrupted relative sleep: on to the stored expiry of the stored clock. */
[[nodiscard]] long hrtimer_sleep_resume(restart_record *r);
/* The default restart: the call is not restarted (-EINTR). */
[[nodiscard]] long restart_none(restart_record *r);
/* System call 0: runs the running thread's restart record. */
long restart_syscall_call(void);
/* Copies the time left out as the restart record asks; -EFAULT or -ERESTART_RESTARTBLOCK. */
[[nodiscard]] long hrtimer_copy_remaining(const nanosleep_restart *restart, ktime_t left);

/* A clock was set or stepped: the realtime, boot and TAI queues of bases. */
void clock_was_set(unsigned int bases);
/* The same from interrupt context, through deferred work. */
void clock_was_set_delayed(void);
void hrtimer_resume_local(void);
/* Sleeping with a nanosecond limit: 0 when the time passed, -EINTR when woken earlier. */
[[nodiscard]] int schedule_hrtimeout_on_clock(ktime_t *expires, u64 delta, u32 mode, s32 clock_id);
[[nodiscard]] int schedule_hrtimeout_range_mono(ktime_t *expires, u64 delta, u32 mode);
[[nodiscard]] int schedule_hrtimeout(ktime_t *expires, u32 mode);
void usleep_range_state(unsigned long min, unsigned long max, u32 state);
/* Runs expired timers from the low-resolution tick. */
void hrtimer_tick_expire(void);
/* The earliest expiry in monotonic ns; KTIME_MAX in high-resolution mode. */
ktime_t hrtimer_next_event_ns(void);
}

#define CLOCK_SET_WALL 0xaau /* realtime and TAI queues, hard and soft */
#define CLOCK_SET_BOOT 0x44u /* boot queues, hard and soft */

static inline ktime_t hrtimer_get_expires(const hrtimer *timer)
{
	return timer->node.expires;
}

static inline void hrtimer_set_expires_range_ns(hrtimer *timer, ktime_t soft, u64 delta)
{
	timer->soft_expires = soft;
	timer->node.expires =
	    ktime_add_safe(soft, ktime_t(delta > u64(KTIME_MAX) ? KTIME_MAX : delta));
}

static inline bool hrtimer_is_queued(const hrtimer *timer)
{
	return timer->state != 0;
}
