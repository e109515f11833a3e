/*
 * "sdhci.debug_quirks" and "sdhci.debug_quirks2": when non-zero they
 * replace the quirk words of every SD host controller at set-up. They live
 * apart from the controller core so that the parameter table does not pull
 * the core into kernels without the controllers.
 */
#include <norva/sdhci.h>

extern "C" {
u32 sdhci_debug_quirks, sdhci_debug_quirks2;
}
