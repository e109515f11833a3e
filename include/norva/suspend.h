/*
 * System sleep: so far the power-management notifier chain, which the
 * suspend sequence calls around a sleep (nothing calls it yet: the sleep
 * phases come with the suspend core). Callbacks may sleep.
 */
#pragma once

#include <norva/notifier.h>

/* The events of the chain. */
#define PM_NOTIFY_HIBERNATION_PREPARE 1
#define PM_NOTIFY_POST_HIBERNATION    2
#define PM_NOTIFY_SUSPEND_PREPARE     3
#define PM_NOTIFY_POST_SUSPEND        4
#define PM_NOTIFY_RESTORE_PREPARE     5
#define PM_NOTIFY_POST_RESTORE        6

extern "C" {
[[nodiscard]] int register_pm_notifier(notifier_entry *entry);
[[nodiscard]] int unregister_pm_notifier(notifier_entry *entry);
/* Calls the chain with an event: the chain's result. */
int pm_notifier_call_chain(unsigned long event);
}
