/*
 * The scheduler clock's gate, inline on the switch's path: 0 until start-up
 * opens it once timekeeping runs, the architecture's clock after that.
 * sched_clock_gated (kernel/sched/clock.cc) is the same read out of line.
 */
#pragma once

#include <asm/ppc_time.h>
#include <norva/compiler.h>
#include <norva/types.h>

extern bool sched_clock_gate_open;

static inline u64 sched_clock_gated_inline(void)
{
	return load_once(sched_clock_gate_open) ? sched_clock() : 0;
}
