/*
 * The time base read from user mode, for the console benchmarks: the
 * simulator advances it once every 12 retired instructions.
 */
#pragma once

#include <stdint.h>
#include <unistd.h>

constexpr unsigned long SIM_INSTRUCTIONS_PER_TICK = 12;

inline uint32_t time_base()
{
	uint32_t v;
	asm volatile("mftb %0" : "=r"(v));
	return v;
}

/* Rounds of an 8-byte write on w and read on r: the ticks taken, failures counted. */
inline uint32_t write_read_rounds(int w, int r, int rounds, int *failures)
{
	unsigned long long v = 1;
	uint32_t start = time_base();
	for (int k = 0; k < rounds; k++) {
		if (write(w, &v, 8) != 8 || read(r, &v, 8) != 8)
			++*failures;
	}
	return time_base() - start;
}
