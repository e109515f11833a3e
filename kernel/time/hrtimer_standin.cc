/*
 * Least bodies of the vDSO data refreshes that timekeeping and the time
 * calls make: no vDSO page exists until the vDSO data arrives, so there is
 * nothing to refresh.
 */
#include <norva/hrtimer.h>

extern "C" {
void vdso_update_clock_data(void) {}
void vdso_update_timezone(void) {}
}
