/* On the console the card layer's waits are real sleeps. */
#pragma once

static inline bool arch_mmc_delay_skipped(unsigned)
{
	return false;
}
