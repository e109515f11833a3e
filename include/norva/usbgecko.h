/* The USB Gecko adapter's terminal driver and its console. */
#pragma once

#include <norva/console.h>

/* The room the driver reports: every byte is sent (or dropped) before a write returns. */
constexpr unsigned UG_WRITE_ROOM = 4096;

extern "C" {
extern console usbgecko_console;
struct spi_device;
/* Registers the line "ttyGC0" and the console over the adapter's SPI device; -EBUSY for a second.
 */
[[nodiscard]] int usbgecko_tty_init(spi_device *spi);
/* Registers the SPI device driver "exi-usb-gecko". */
[[nodiscard]] int usbgecko_driver_init(void);
/* One poll of the adapter for input, as the timer does it. */
void usbgecko_poll_now(void);
}
