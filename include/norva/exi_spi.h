/* The console's EXI bus driver: what the SPI device drivers on it may call. */
#pragma once

#include <norva/spi.h>

extern "C" {
/*
 * One 32-bit exchange with the device, polled and never sleeping, for
 * output that runs where spi_sync cannot or costs too much per byte (the
 * console). The caller has interrupts off. It selects the device's chip
 * select for the exchange only and then puts back the selection the SPI
 * core last drove, so a batch the core runs on the channel is not cut.
 */
u32 exi_spi_polled_exchange_irqs_off(spi_device *spi, u32 word);
/* Registers the three channels at regs as controllers of parent and identifies their devices. */
[[nodiscard]] int exi_bus_setup(device *parent, volatile u32 *regs);
}
