/*
 * The tick: the 1000 Hz heartbeat that advances jiffies and the wall clock,
 * the choice of the clock-event device that drives it, and its switch to
 * one-shot mode.
 */
#pragma once

#include <norva/clockchips.h>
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

struct saved_regs;

extern "C" {
extern int tick_jiffies_owner;
extern ktime_t jiffies_next_update;
extern seqcount jiffies_seqcount;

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

/* The saved register frame of the interrupt being handled, or null. */
saved_regs *irq_current_regs(void);
}
