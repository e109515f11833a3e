/*
 * System sleep: the power-management notifier chain (callbacks may
 * sleep), the suspend statistics the device phases record into, the
 * allocation restriction around device suspend and the switches the
 * phases read.
 */
#pragma once

#include <norva/notifier.h>
#include <norva/types.h>

/* The events of the chain. */
#define PM_NOTIFY_HIBERNATION_PREPARE 1
#define PM_NOTIFY_POST_HIBERNATION    2
#define PM_NOTIFY_SUSPEND_PREPARE     3
#define PM_NOTIFY_POST_SUSPEND        4
#define PM_NOTIFY_RESTORE_PREPARE     5
#define PM_NOTIFY_POST_RESTORE        6

/* Sleep states. */
#define SLEEP_STATE_ON      0
#define SLEEP_STATE_S2IDLE  1
#define SLEEP_STATE_STANDBY 2
#define SLEEP_STATE_MEM     3
#define SLEEP_STATE_MAX     4

/* What a platform does around a sleep; empty slots are skipped. */
struct suspend_platform_ops {
	bool (*valid)(int state);
	int (*begin)(int state);
	int (*prepare)(void);
	int (*prepare_late)(void);
	int (*enter)(int state);
	void (*wake)(void);
	void (*finish)(void);
	bool (*suspend_again)(void);
	void (*end)(void);
	void (*recover)(void);
};

/* Steps of the suspend statistics. */
#define SUSPEND_STEP_FREEZE        1
#define SUSPEND_STEP_PREPARE       2
#define SUSPEND_STEP_SUSPEND       3
#define SUSPEND_STEP_SUSPEND_LATE  4
#define SUSPEND_STEP_SUSPEND_NOIRQ 5
#define SUSPEND_STEP_RESUME_NOIRQ  6
#define SUSPEND_STEP_RESUME_EARLY  7
#define SUSPEND_STEP_RESUME        8
#define SUSPEND_STEPS              9

#define SUSPEND_STATS_NAME_LEN 40

struct suspend_stats {
	u32 step_failures[SUSPEND_STEPS]; /* slot 0 unused */
	int success;
	int fail;
	int last_failed_dev;
	char failed_devs[2][SUSPEND_STATS_NAME_LEN];
	int last_failed_errno;
	int errno_values[2];
	int last_failed_step;
	int failed_steps[2];
	u64 last_hw_sleep;
	u64 total_hw_sleep;
	u64 max_hw_sleep;
};

extern "C" {
/* Whether devices whose drivers allow it suspend and resume asynchronously. */
extern bool pm_async_switch;
extern suspend_stats suspend_stats;

void pm_suspend_stats_save_failed_dev(const char *name);
void pm_suspend_stats_save_failed_step(int step);
/* A zero error counts a success. */
void pm_suspend_stats_save_errno(int error);
/* No I/O or file-system work in allocations while devices sleep; nested calls count. */
void pm_gfp_restrict(void);
void pm_gfp_restore(void);

/* The state being entered (0 outside a transition). */
extern int pm_sleep_target;
/* Set while a suspend checks for wakeup events. */
extern bool pm_sleep_events_check;

/* The whole suspend sequence into a sleep state: 0 or a negative error. */
[[nodiscard]] int pm_enter_sleep(int state);
void suspend_register_platform(const suspend_platform_ops *ops);
bool suspend_valid_mem_only(int state);
/* The label of a state in messages ("s2idle", "shallow", "deep"). */
const char *sleep_state_label(int state);
/* Holds off other transitions; the result goes back to the exit. */
unsigned sleep_transition_enter(void);
void sleep_transition_exit(unsigned saved);
bool pm_sleep_in_progress(void);
/* A wakeup ends a running suspend-to-idle wait. */
void s2idle_wake_up(void);
/* Start-up: the sync queue, the state names, the boot options and /sys/power. */
[[nodiscard]] int pm_sleep_start(void);

/*
 * Drivers that say whether suspending their device needs the virtual
 * console switched away (0 or -ENOMEM), and forget it again.
 */
[[nodiscard]] int pm_console_switch_required(struct device *dev, bool required);
void pm_console_switch_unregister(struct device *dev);
/* Whether a suspend moves to the suspend console now. */
bool pm_console_switch_wanted(void);

[[nodiscard]] int register_pm_notifier(notifier_entry *entry);
[[nodiscard]] int unregister_pm_notifier(notifier_entry *entry);
/* Calls the chain with an event: the chain's result. */
int pm_notifier_call_chain(unsigned long event);
}
