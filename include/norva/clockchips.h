/*
 * Clock-event devices: programmable timers that raise one interrupt at a
 * chosen time (one-shot) or at a fixed rate (periodic), their registry and
 * the rules of programming their next event.
 */
#pragma once

#include <norva/ktime.h>
#include <norva/list.h>
#include <norva/types.h>

struct module;

enum clockevent_state : u32 {
	CE_STATE_DETACHED = 0,
	CE_STATE_SHUTDOWN = 1,
	CE_STATE_PERIODIC = 2,
	CE_STATE_ONESHOT = 3,
	CE_STATE_ONESHOT_STOPPED = 4,
};

#define CE_FEAT_PERIODIC 0x01u
#define CE_FEAT_ONESHOT  0x02u
#define CE_FEAT_DUMMY    0x10u
#define CE_FEAT_KTIME    0x80u

/* Retries of the minimum-delay path with force, at growing delays. */
#define CLOCKEVENT_FORCE_RETRIES 10

struct clockevent_device {
	void (*event_handler)(clockevent_device *dev);
	int (*set_next_event)(u32 cycles, clockevent_device *dev);
	int (*set_next_ktime)(ktime_t expires, clockevent_device *dev);
	ktime_t next_event;
	u64 max_delta_ns;
	u64 min_delta_ns;
	u32 mult;
	u32 shift;
	clockevent_state state;
	u32 features;
	u32 next_event_forced;
	u32 retries;
	int (*periodic)(clockevent_device *dev);
	int (*oneshot)(clockevent_device *dev);
	int (*oneshot_stopped)(clockevent_device *dev);
	int (*shutdown)(clockevent_device *dev);
	int (*resume)(clockevent_device *dev);
	void (*device_suspend)(clockevent_device *dev);
	void (*device_resume)(clockevent_device *dev);
	u32 min_delta_ticks;
	u32 max_delta_ticks;
	const char *name;
	int rating;
	int irq;
	const u32 *cpumask;
	list_head list;
	module *owner;
};

/* The CPU sets of the one processor. */
extern "C" const u32 cpu_possible_set;
extern "C" const u32 cpu_all_set;

extern "C" {
void clockevent_configure_and_register(clockevent_device *dev, u32 freq, u32 min_delta_ticks,
				       u32 max_delta_ticks);
void clockevent_register(clockevent_device *dev);
void clockevent_compute_bounds(clockevent_device *dev, u32 freq);
[[nodiscard]] int clockevent_program(clockevent_device *dev, ktime_t expires, bool force);
void clockevent_set_state(clockevent_device *dev, clockevent_state state);
void clockevent_shut_down(clockevent_device *dev);
[[nodiscard]] int clockevent_tick_resume(clockevent_device *dev);
void clockevent_exchange(clockevent_device *old_dev, clockevent_device *new_dev);
void clockevents_suspend_all(void);
void clockevents_resume_all(void);
void clockevent_noop_handler(clockevent_device *dev);
u64 clockevent_ns_from_ticks(u32 latch, clockevent_device *dev, bool is_max);

/* The settings files' handlers: byte counts or errors. */
[[nodiscard]] ssize_t clockevent_current_show(char *buf);
[[nodiscard]] ssize_t clockevent_unbind_store(const char *buf, size_t count);
}
