/*
 * UHS-II attachment, tried by the detect work before the identification
 * clocks. It runs only on hosts that declare UHS-II and have its control
 * operation; no controller here does, and the link steps over the UHS-II
 * packet interface are not built, so the detect work goes on with the
 * ordinary SD, SDIO and eMMC attaches.
 */
#include <norva/errno.h>
#include <norva/mmc.h>

extern "C" int uhs2_attach(mmc_host *host)
{
	/* Without the capability, or (the link set-up not built) with it: not this way. */
	(void)host;
	return -EOPNOTSUPP;
}
