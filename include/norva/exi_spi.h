/* The console's EXI bus driver: what the SPI device drivers on it may call. */
#pragma once

#include <norva/spi.h>

extern "C" {
/*
 * One 32-bit exchange with the device, polled with interrupts off and
 * never sleeping: for console output, which runs where spi_sync cannot.
 * It selects the device's chip select for the exchange only and puts the
 * channel's selection back after it.
 */
u32 exi_spi_polled_exchange(spi_device *spi, u32 word);
/* Registers the three channels at regs as controllers of parent and identifies their devices. */
[[nodiscard]] int exi_bus_setup(device *parent, volatile u32 *regs);
}
