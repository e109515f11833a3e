/* The card layer's waits in the host tests (see asm/mmc_delay.h). */
#pragma once

extern "C" {
/* Milliseconds the card layer has waited, and waits so far. */
extern unsigned long host_mmc_waited_ms, host_mmc_waits;
}
