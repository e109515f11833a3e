/*
 * The time base read from user mode, for the console benchmarks: the
 * simulator advances it once every 12 retired instructions.
 */
#pragma once

#include <stdint.h>

constexpr unsigned long SIM_INSTRUCTIONS_PER_TICK = 12;

inline uint32_t time_base()
{
	uint32_t v;
	asm volatile("mftb %0" : "=r"(v));
	return v;
}
