/*
 * Processor hot-plug steps: named states with start-up and tear-down
 * callbacks run as a processor passes them going up or down. On this
 * one-processor system the boot processor comes up once and never goes
 * down; components still register the steps they would need.
 */
#pragma once

#include <norva/types.h>

/* Fixed step numbers. */
#define CPUHP_OFFLINE         0
#define CPUHP_PAGE_ALLOC_DEAD 28
#define CPUHP_RADIX_DEAD      29
#define CPUHP_ONLINE_DYN      191 /* the first of the dynamically numbered online steps */
#define CPUHP_ONLINE          235

typedef int (*cpuhp_callback)(unsigned cpu);

extern "C" {
/*
 * Installs a named step. With invoke false the callbacks are not run now.
 * A negative result means the step could not be installed.
 */
[[nodiscard]] int __cpuhp_setup_state(int state, const char *name, bool invoke,
				      cpuhp_callback startup, cpuhp_callback teardown,
				      bool multi_instance);
}
