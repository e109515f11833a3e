/*
 * Windowed running minimum: a constant-space estimate of the smallest value
 * seen over the last window, kept as the best, second-best and third-best
 * samples of sub-windows. Times and windows are in the caller's unit and
 * compare modulo 2^32.
 */
#pragma once

#include <norva/types.h>

struct minmax_sample {
	u32 t;
	u32 v;
};

struct minmax_filter {
	minmax_sample s[3]; /* s[0] is the current minimum */
};

/* Sets all three samples to one measurement (callers start from the largest value). */
static inline u32 minmax_reset(minmax_filter *m, u32 t, u32 meas)
{
	m->s[0] = m->s[1] = m->s[2] = minmax_sample{t, meas};
	return meas;
}

static inline u32 minmax_get(const minmax_filter *m)
{
	return m->s[0].v;
}

/* Feeds one measurement; returns the minimum over the window ending at t. */
extern "C" u32 minmax_feed_min(minmax_filter *m, u32 win, u32 t, u32 meas);
