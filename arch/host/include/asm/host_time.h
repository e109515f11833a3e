/* The hosted layer's time state that the tests set and read. */
#pragma once

#include <norva/time64.h>

struct saved_regs;

struct host_time_state {
	unsigned long irq_work_runs;
	saved_regs *regs;
	/* What the last deferred-work run saw: the preemption count and the interrupt frame. */
	u32 irq_work_preempt_count;
	saved_regs *irq_work_frame;
};
extern host_time_state host_time;

/*
 * The hosted time base: timebase is returned by the reads; while
 * upper_script_len is non-zero the upper-word reads take their values from
 * upper_script in turn (a carry between two reads), and lower_reads counts
 * the lower-word reads. Each lower-word read then advances the time base by
 * lower_step, so that a delay loop ends.
 */
struct host_timebase_state {
	u64 timebase;
	u32 upper_script[4];
	unsigned upper_script_len;
	unsigned upper_script_at;
	unsigned lower_reads;
	u32 lower_step;
};
extern host_timebase_state host_timebase;
