/*
 * Low-resolution timers on the timer wheel: a callback at a jiffies value,
 * armed and cancelled in constant time and run from the timer soft
 * interrupt, never before its expiry and at most one bucket granule after.
 */
#pragma once

#include <norva/compiler.h>
#include <norva/jiffies.h>
#include <norva/ktime.h>
#include <norva/sched.h>
#include <norva/types.h>

struct task_struct;

struct timer_list {
	timer_list *next;   /* next in the bucket; TIMER_UNLINKED after removal */
	timer_list **pprev; /* the link that points here; null when not pending */
	unsigned long expires;
	void (*function)(timer_list *timer);
	u32 flags;
};
static_assert(sizeof(timer_list) == 5 * sizeof(void *));

#define TIMER_CPUMASK     0x0003ffffu
#define TIMER_MIGRATING   0x00040000u
#define TIMER_DEFERRABLE  0x00080000u
#define TIMER_PINNED      0x00100000u
#define TIMER_IRQSAFE     0x00200000u
#define TIMER_INIT_FLAGS  (TIMER_DEFERRABLE | TIMER_PINNED | TIMER_IRQSAFE)
#define TIMER_INDEX_SHIFT 22
#define TIMER_INDEX_MASK  0xffc00000u

/* The next link of a timer taken off its bucket. */
#define TIMER_UNLINKED ((timer_list *)0x122)

/* Wheel geometry: 9 levels of 64 buckets, each level 8 times coarser. */
#define WHEEL_LEVELS      9
#define WHEEL_LEVEL_SIZE  64
#define WHEEL_SIZE        (WHEEL_LEVELS * WHEEL_LEVEL_SIZE)
#define WHEEL_CUTOFF      0x3f000000ul
#define WHEEL_TIMEOUT_MAX 0x3e000000ul /* the cutoff less the last level's granule */
#define WHEEL_NEXT_NONE   0x3ffffffful /* next expiry = clk + this when nothing is queued */

/* A sleeper's timer: the task after the timer, woken by timer_wake_sleeper. */
struct timer_sleeper {
	timer_list timer;
	task_struct *task;
};

/* No time limit for schedule_timeout: the scheduler's endless sleep. */
#define SCHEDULE_TIMEOUT_INFINITE SLEEP_FOREVER

extern "C" {
void timer_init_key(timer_list *timer, void (*function)(timer_list *), u32 flags, const char *name,
		    void *key);
void add_timer(timer_list *timer);
int mod_timer(timer_list *timer, unsigned long expires);
int timer_reduce(timer_list *timer, unsigned long expires);
int timer_mod_pending(timer_list *timer, unsigned long expires);
void timer_add_pinned(timer_list *timer);
void timer_add_unpinned(timer_list *timer);
void timer_add_on_cpu(timer_list *timer, int cpu);
/* KLIBC: the host's C library has a function of this name. */
int KLIBC(timer_delete)(timer_list *timer);
[[nodiscard]] int timer_delete_try_sync(timer_list *timer);
int timer_delete_sync(timer_list *timer);
int timer_shutdown(timer_list *timer);
int timer_shutdown_sync(timer_list *timer);

unsigned long round_jiffies(unsigned long j);
unsigned long round_jiffies_relative(unsigned long j);
unsigned long round_jiffies_up(unsigned long j);

/* For tickless idle: the next timer event in ns, seen from jiffies basej at time basem. */
u64 timer_next_event_ns(unsigned long basej, u64 basem);
u64 timer_idle_enter(unsigned long basej, u64 basem, bool *idle);
void timer_idle_exit(void);
void timer_nohz_key_update(void);

/* Start-up: the three bases at the current jiffies, the soft interrupt. */
void timers_boot_init(void);
/* The timer soft interrupt: the local, global and deferrable bases in turn. */
void timer_softirq_action(void);

void msleep(unsigned int msecs);
unsigned long msleep_interruptible(unsigned int msecs);
void timer_wake_sleeper(timer_list *timer);

/* Sleep time-outs. */
long schedule_timeout_interruptible(long timeout);
long schedule_timeout_killable(long timeout);
long schedule_timeout_uninterruptible(long timeout);
long schedule_timeout_noload(long timeout);
}

static inline void timer_setup(timer_list *timer, void (*function)(timer_list *), u32 flags)
{
	timer_init_key(timer, function, flags, nullptr, nullptr);
}

static inline bool timer_pending(const timer_list *timer)
{
	return timer->pprev != nullptr;
}

/* The bucket index and bucket expiry of a timer due at expires on a wheel at clk. */
struct timer_slot {
	unsigned idx;
	unsigned long bucket_expiry;
};
extern "C" timer_slot timer_wheel_slot(unsigned long expires, unsigned long clk);
