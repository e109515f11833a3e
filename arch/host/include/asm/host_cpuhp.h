/*
 * Processor hot-plug steps of the hosted layer: registrations are recorded
 * so that a test can run a step's tear-down as a processor removal would.
 */
#pragma once

#include <norva/cpuhotplug.h>

/* Runs the tear-down callback of a registered step for the CPU; -ENOENT when none. */
extern "C" int host_cpuhp_teardown(int state, unsigned cpu);
/* The name a step was registered under, or nullptr. */
extern "C" const char *host_cpuhp_name(int state);
