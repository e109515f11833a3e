/* Suspend to RAM through the MINI firmware. */
#pragma once

#include <norva/types.h>

extern "C" {
/*
 * Asks the firmware for its power-management support and records what it
 * offers: 0, or -ENODEV when suspend is not available.
 */
[[nodiscard]] int wii_pm_probe_firmware(void);
/* The flags and wake-source mask of a suspend request. */
u32 wii_pm_flags(void);
u32 wii_pm_wake_mask(void);
/* Suspends to RAM: 0 after a wake, or a negative error. */
int wii_pm_enter(int state);
/* Start-up (late): registers the suspend operations when the firmware has them. */
int wii_pm_setup(void);
}
