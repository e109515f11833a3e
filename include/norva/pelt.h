/*
 * Load tracking: geometrically decaying histories of how much of the recent
 * past an entity or queue was queued, runnable and running. Time is cut
 * into periods of 1024 units of 1024 ns; each period counts y times the
 * next one, with y^32 = 1/2.
 */
#pragma once

#include <norva/types.h>

#define PELT_PERIOD             1024u  /* units of 1024 ns in one period */
#define PELT_MAX_SUM            47742u /* the series' maximum as the arithmetic produces it */
#define PELT_MIN_DIVIDER        (PELT_MAX_SUM - PELT_PERIOD)
#define PELT_UTIL_EST_UNCHANGED 0x80000000u

struct load_avg_record {
	u64 last_update_time;
	u64 load_sum;
	u64 runnable_sum;
	u32 util_sum;
	u32 period_partial;
	u32 load_avg;
	u32 runnable_avg;
	u32 util_avg;
	u32 util_est;
};

extern "C" {
u64 pelt_decay(u64 value, u32 periods);
u32 pelt_segments(u64 periods, u32 first_part, u32 last_part);
/*
 * The common update: accounts now - last_update_time with the three
 * inputs; averages use weight. 1 when a period boundary was crossed.
 */
int pelt_update_record(u64 now, load_avg_record *sa, unsigned long load, unsigned long runnable,
		       int running, u32 weight);
}
