/* The card layer's waits in the host tests: counted, never slept. */
#include <asm/host_mmc.h>
#include <asm/mmc_delay.h>

extern "C" {
unsigned long host_mmc_waited_ms, host_mmc_waits;

void host_mmc_delay(unsigned ms)
{
	host_mmc_waited_ms += ms;
	host_mmc_waits++;
}
}
