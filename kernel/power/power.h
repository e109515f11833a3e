/*
 * What the suspend core's files share: the sleep states' names, the
 * settings the /sys/power files show, and the start-up of those files.
 */
#pragma once

#include <norva/mutex.h>
#include <norva/suspend.h>

extern "C" {
extern const char *sleep_state_names[SLEEP_STATE_MAX];
extern const char *mem_sleep_names[SLEEP_STATE_MAX];
extern int mem_sleep_chosen;
extern int mem_sleep_boot_default;
extern bool sync_on_suspend_switch;
extern bool freeze_filesystems;
extern mutex sleep_transition_lock;

/* The chain called with up; on a refusal, those already called get down. */
int pm_notifier_call_chain_robust(unsigned long up, unsigned long down);
/* The "power" settings directory and its files. */
[[nodiscard]] int power_files_start(void);
}
