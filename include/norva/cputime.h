/* CPU-time helpers shared by the time accounting and the readers of its figures. */
#pragma once

#include <norva/cputime_types.h>
#include <norva/types.h>

extern "C" {
/*
 * The user and system times to report for cur: its runtime split in the
 * ratio of its user and system samples, so that the two add up to the
 * runtime, never below the split reported before (prev, updated).
 */
void cputime_split_adjust(const task_cpu_times *cur, cputime_adjusted *prev, u64 *user,
			  u64 *system);
}
