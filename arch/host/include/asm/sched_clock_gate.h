/* The host tests' scheduler clock has no gate: the inline read is the hosted clock's. */
#pragma once

#include <norva/sched.h>

static inline u64 sched_clock_gated_inline(void)
{
	return sched_clock_gated();
}
