/* For host tests: the interrupt hooks of the hosted layer. */
#pragma once

extern "C" {
/* Times the work interrupt was raised. */
extern unsigned host_irq_work_raised;
/* What tick_nohz_tick_stopped() answers. */
extern bool host_tick_stopped;
}
