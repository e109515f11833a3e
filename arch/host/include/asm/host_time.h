/* The hosted layer's time state that the tests set and read. */
#pragma once

#include <norva/time64.h>

struct saved_regs;

struct host_time_state {
	unsigned long sched_ticks;
	unsigned long user_ticks;
	unsigned long system_ticks;
	saved_regs *regs;
	timespec64 persistent;
};
extern host_time_state host_time;
