/*
 * The tick: the 1000 Hz heartbeat that advances jiffies and the wall clock,
 * the choice of the clock-event device that drives it, and its switch to
 * one-shot mode.
 */
#pragma once

#include <norva/clockchips.h>
#include <norva/hrtimer.h>
#include <norva/ktime.h>
#include <norva/seqcount.h>
#include <norva/types.h>

enum tick_mode : u32 {
	TICK_MODE_PERIODIC = 0,
	TICK_MODE_ONESHOT = 1,
};

#define TICK_OWNER_BOOT (-2)
#define TICK_OWNER_NONE (-1)

struct tick_source {
	clockevent_device *evtdev;
	tick_mode mode;
};

/* Tick scheduling state bits. */
#define TSF_IN_IDLE            0x01u
#define TSF_TICK_STOPPED       0x02u
#define TSF_IDLE_ACTIVE        0x04u
#define TSF_JIFFIES_OWNER_LAST 0x08u
#define TSF_NOHZ               0x10u
#define TSF_HIGHRES            0x20u

struct tick_sched_state {
	u32 flags;
	u32 stall_count;
	u32 stall_last_jiffies;
	hrtimer tick_timer;
	ktime_t last_tick;
	ktime_t armed_tick;
	ktime_t idle_waketime;
	u32 idle_tick_seen;
	ktime_t idle_entrytime;
	u32 last_jiffies;
	ktime_t expiry_base;
	ktime_t expiry_computed;
	ktime_t next_timer;
	ktime_t idle_expires;
	u32 idle_calls;
	u32 idle_sleeps;
	u32 clocks_changed;
};

struct saved_regs;

extern "C" {
extern int tick_jiffies_owner;
extern ktime_t jiffies_next_update;
extern seqcount jiffies_seqcount;

/* jiffies_next_update, read consistently. */
ktime_t jiffies_next_read(void);
void tick_offer_device(clockevent_device *dev);
void tick_take_replacement(clockevent_device *dev);
bool tick_device_is_better(clockevent_device *curdev, clockevent_device *newdev);
tick_source *tick_device_get(void);
bool tick_oneshot_capable(void);
bool tick_in_oneshot_mode(void);
[[nodiscard]] int tick_enter_oneshot_mode(void (*handler)(clockevent_device *dev));
[[nodiscard]] int tick_program_next(ktime_t expires, bool force);
void tick_suspend_all(void);
void tick_resume_all(void);
void tick_mark_clocks_changed(void);
void tick_periodic_handler(clockevent_device *dev);

/*
 * The per-tick work: the timer wheel's hook, the scheduler's tick and the
 * CPU-time accounting. user_mode: the interrupted code ran in problem state.
 */
void timer_tick_hook(bool user_mode);

/*
 * Tick scheduling: whether the high-resolution timers may switch to one-shot
 * mode now (with high resolution disabled the tick may go tickless itself
 * and answer no), and the scheduling timer in its high-resolution form.
 */
bool tick_check_oneshot_switch(bool highres_disabled);
void tick_sched_timer_setup(bool highres);

/* "nohz=" (default on); bit 0 of the in-use word once tickless mode ran; the last jiffies advance.
 */
extern u8 tick_tickless_enabled;
extern u32 tick_tickless_in_use;
extern ktime_t jiffies_last_update;
/* The first tick boundary after now, counting whole ticks from last. */
ktime_t tick_next_boundary(ktime_t last, ktime_t now);
/* Catches jiffies up with the monotonic time now. */
void tick_update_jiffies(ktime_t now);
/* The wake-up before a stop: 0 keeps ticking. */
ktime_t tick_next_wakeup(void);
/*
 * The idle loop's steps; the interrupt hooks: entry from idle catches a
 * stopped tick's jiffies up, exit back to idle restarts idle accounting.
 */
void tick_idle_enter(void);
void tick_idle_stop(void);
void tick_idle_keep(void);
bool tick_idle_got_tick(void);
bool tick_is_stopped(void);
void tick_idle_exit(void);
void tick_idle_restart(void);
void tick_irq_enter_hook(void);
void tick_irq_exit_hook(void);
bool tick_tickless_active(void);
tick_sched_state *tick_sched_get(void);
int tick_nohz_option(const char *value);

/* The saved register frame of the interrupt being handled, or null. */
saved_regs *irq_current_regs(void);
}
