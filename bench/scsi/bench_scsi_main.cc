/*
 * make bench: the timing half of the SCSI read benchmark (the host's time
 * headers clash with the kernel's, so the kernel side is in
 * bench_scsi_read.cc): both sides in turn, round after round, the best
 * round of each, and the verdict against the goal of 2 times.
 */
#include <algorithm>
#include <cstdio>

#include "../timing.h"

bool bench_scsi_set_up();
void bench_scsi_through_sd();
void bench_scsi_through_bare();
bool bench_scsi_data_ok();
int bench_scsi_reads();

int main()
{
	constexpr int rounds = 61;
	constexpr double goal_ratio = 2.0;
	if (!bench_scsi_set_up()) {
		printf("scsi read: set-up failed\n");
		return 1;
	}
	double ours = 1e30, ref = 1e30;
	for (int r = 0; r < rounds; r++) {
		ours = std::min(ours, best_seconds(1, bench_scsi_through_sd));
		ref = std::min(ref, best_seconds(1, bench_scsi_through_bare));
	}
	if (!bench_scsi_data_ok()) {
		printf("scsi read: a read failed or read wrong data\n");
		return 1;
	}
	double per_ours = ours * 1e9 / bench_scsi_reads(), per_ref = ref * 1e9 / bench_scsi_reads();
	double ratio = per_ours / per_ref;
	printf("scsi 4 KiB read (host): through sd and the mid layer %.1f ns   bare multi-queue "
	       "driver %.1f ns   ratio %.2f (goal <= %.1f: %s)\n",
	       per_ours, per_ref, ratio, goal_ratio, ratio <= goal_ratio ? "met" : "NOT MET");
	return 0;
}
