/*
 * Least body of the vDSO data refresh that timekeeping calls: no vDSO page
 * exists until the vDSO data arrives, so there is nothing to refresh.
 */
#include <norva/hrtimer.h>

extern "C" {
void vdso_update_clock_data(void) {}
}
