/*
 * The host tests of the card layer run on one task without a clock: each
 * of the layer's millisecond waits is added to a count the tests read
 * (asm/host_mmc.h) instead of sleeping.
 */
#pragma once

extern "C" void host_mmc_delay(unsigned ms);

static inline bool arch_mmc_delay_skipped(unsigned ms)
{
	host_mmc_delay(ms);
	return true;
}
