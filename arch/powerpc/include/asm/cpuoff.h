/*
 * Powering the processor off with its state saved, for suspend to RAM:
 * the board's callbacks queue the request and power the processor down,
 * and the resume routine brings the state back when it restarts.
 */
#pragma once

#include <norva/types.h>

typedef int (*cpuoff_fn)(void *data);

extern "C" {
/*
 * Saves the processor state and calls send (may be null) with interrupts
 * off, then flushes and disables the caches and calls power_down, which
 * must not return on success. 0 after a completed suspend and resume;
 * -EINVAL for a bad call, -ENODEV on an unsupported processor, send's
 * error, or power_down's result (0 turned into -EIO).
 */
[[nodiscard]] int cpuoff(cpuoff_fn send, cpuoff_fn power_down, void *data);
/* The resume routine: the firmware restarts the processor here in real mode. */
extern char cpuoff_resume[];
/* Whether the firmware's fan stays on while suspended (wii_pm.fan_on_suspend). */
extern bool wii_pm_fan_on_suspend;
}
