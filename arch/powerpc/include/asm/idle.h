/*
 * Idle power saving: the processor dozes or naps in the idle loop until
 * the next interrupt, whose entry path returns to the idle routine's
 * caller.
 */
#pragma once

#include <norva/types.h>

extern "C" {
/* The "powersave-nap" setting: 0 dozes, non-zero naps. */
extern int ppc_powersave_nap;
/* Set by the boot option "powersave=off". */
extern bool ppc_powersave_off;

/* The HID0 value that enters the chosen mode, or 0 when the processor has none. */
u32 ppc_idle_hid0(u32 hid0, u32 features, bool nap);
/* The power-save hook of this processor family. */
void ppc_doze_nap_idle(void);
/* Writes HID0, marks the task napping and stops until an interrupt (assembly). */
void ppc_idle_enter(u32 hid0);
/* The architecture's step of the idle loop. */
void ppc_arch_cpu_idle(void);
/* Boot: installs the power-save hook unless "powersave=off" was given. */
void ppc_idle_hook_setup(void);
/* The "powersave=" boot option: 0, or -EINVAL for a value other than "off". */
[[nodiscard]] int ppc_powersave_option(const char *value);
}
