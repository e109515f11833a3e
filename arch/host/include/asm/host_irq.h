/* For host tests: the interrupt hooks of the hosted layer. */
#pragma once

#include <norva/types.h>

extern "C" {
/* Times the work interrupt was raised. */
extern unsigned host_irq_work_raised;
/* What tick_nohz_tick_stopped() answers. */
extern bool host_tick_stopped;
/* The HID0 of the last idle halt, and the halts. */
extern u32 host_idle_hid0;
extern unsigned host_idle_halts;
}
