/*
 * make bench: the timing half of the card block read benchmark (the host's
 * time headers clash with the kernel's, so the kernel side is in
 * bench_mmcblk_read.cc): both sides in turn, round after round, the best
 * round of each, and the verdict against the goal of 2 times.
 */
#include <algorithm>
#include <cstdio>

#include "../timing.h"

bool bench_mmcblk_set_up();
void bench_mmcblk_through_card();
void bench_mmcblk_through_bare();
bool bench_mmcblk_data_ok();
unsigned bench_mmcblk_requests();
int bench_mmcblk_reads();

int main()
{
	constexpr int rounds = 15;
	constexpr double goal_ratio = 2.0;
	if (!bench_mmcblk_set_up()) {
		printf("mmcblk read: set-up failed\n");
		return 1;
	}
	unsigned requests_before = bench_mmcblk_requests();
	double ours = 1e30, ref = 1e30;
	for (int r = 0; r < rounds; r++) {
		ours = std::min(ours, best_seconds(1, bench_mmcblk_through_card));
		ref = std::min(ref, best_seconds(1, bench_mmcblk_through_bare));
	}
	/* Every read reached the card as one request. */
	unsigned requests = bench_mmcblk_requests() - requests_before;
	if (!bench_mmcblk_data_ok() || requests != unsigned(rounds * bench_mmcblk_reads())) {
		printf("mmcblk read: a read failed, read wrong data or split (%u requests)\n",
		       requests);
		return 1;
	}
	double per_ours = ours * 1e9 / bench_mmcblk_reads(),
	       per_ref = ref * 1e9 / bench_mmcblk_reads();
	double ratio = per_ours / per_ref;
	printf("mmcblk 64 KiB read (host): through mmcblk and the card layer to the card model "
	       "%.1f ns   bare multi-queue driver %.1f ns   ratio %.2f (goal <= %.1f: %s)\n",
	       per_ours, per_ref, ratio, goal_ratio, ratio <= goal_ratio ? "met" : "NOT MET");
	return 0;
}
