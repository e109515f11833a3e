/*
 * The EXI bus as the processor sees it and the USB Gecko adapter's commands:
 * the one register map that the boot wrapper and the kernel share. The
 * wrapper is a program of its own, so this header is self-contained: it
 * needs nothing but the compiler's fixed-width types.
 */
#ifndef HW_EXI_USBGECKO_H
#define HW_EXI_USBGECKO_H

#include <stdint.h>

#include "exi_clock.h"

/* The chipset's EXI control register; bit 0 gives the processor the bus. */
constexpr uint32_t EXI_CONTROL_PHYS = 0x0d800070;
constexpr uint32_t EXI_CONTROL_PPC = 0x1;

/*
 * One EXI channel per memory-card slot: channel 0 (slot A) at the bus's base
 * (physical 0x0d006800), channel 1 (slot B) one channel further. The
 * register offsets are bytes from the channel's base; every register is
 * 32 bits wide.
 */
constexpr uint32_t EXI_CHANNEL_STRIDE = 0x14;
constexpr uint32_t EXI_CHANNELS = 3;
constexpr uint32_t EXI_CSR = 0x00;  /* channel status, chip select and clock */
constexpr uint32_t EXI_CR = 0x0c;   /* transfer control */
constexpr uint32_t EXI_DATA = 0x10; /* immediate data: the word sent, then received */
static_assert(EXI_DATA + 4 <= EXI_CHANNEL_STRIDE);

constexpr uint32_t EXI_CSR_SELECT = 0xd0;  /* the adapter's chip, at its clock */
constexpr uint32_t EXI_CR_IMM_RW32 = 0x19; /* start a 32-bit read-write transfer */
constexpr uint32_t EXI_CR_BUSY = 0x01;     /* set while the transfer runs */

/*
 * The parts of the channel's registers: chip select n (0-2) is one-hot
 * from bit 7, the clock is 1 MHz << k (k 0-5) in bits 4-6; an immediate
 * transfer of 1-4 bytes has its length less one in bits 4-5 of the
 * control register and its direction in bits 2-3. The bytes sent sit at
 * the top of the data register and those received come back there.
 */
constexpr uint32_t EXI_CHIP_SELECTS = 3;
constexpr uint32_t EXI_CSR_CS_MASK = 0x380;
constexpr uint32_t EXI_CSR_CLOCK_MASK = 0x70;
constexpr uint32_t exi_csr_cs(unsigned cs)
{
	return uint32_t(0x80) << cs;
}
constexpr uint32_t exi_csr_clock(unsigned k)
{
	return uint32_t(k) << 4;
}
constexpr uint32_t EXI_CLOCK_MAX_HZ = 32000000;
constexpr uint32_t EXI_CR_START = 0x01;
constexpr uint32_t EXI_CR_READ = 0x0 << 2;
constexpr uint32_t EXI_CR_WRITE = 0x1 << 2;
constexpr uint32_t EXI_CR_READ_WRITE = 0x2 << 2;
constexpr uint32_t exi_cr_length(unsigned bytes)
{
	return uint32_t(bytes - 1) << 4;
}
static_assert(exi_csr_cs(0) == 0x80 && exi_csr_clock(5) == 0x50);
static_assert((exi_csr_cs(0) | exi_csr_clock(5)) == EXI_CSR_SELECT);

/*
 * Identification: the exchange the bus driver sends on each chip select
 * at start-up, and the answers that name a device. A chip select with no
 * device answers 0.
 */
constexpr uint32_t EXI_IDENTIFY_COMMAND = 0x90000000;
struct exi_known_device {
	uint32_t answer;
	const char *modalias;
};

/* USB Gecko commands: one 32-bit transfer each, the answer in the data register. */
constexpr uint32_t UG_CMD_IDENTIFY = EXI_IDENTIFY_COMMAND;
constexpr uint32_t UG_ID = 0x04700000; /* the identify answer of an adapter */
constexpr uint32_t UG_CMD_TX_STATUS = 0xc0000000;
constexpr uint32_t UG_CMD_RX_STATUS = 0xd0000000;
constexpr uint32_t UG_READY = 0x04000000; /* in either status answer */
constexpr uint32_t UG_CMD_SEND = 0xb0000000;
constexpr uint32_t UG_CMD_RECEIVE = 0xa0000000;
constexpr uint32_t UG_RX_VALID = 0x08000000; /* in the receive answer */

/* The send command for a byte, and the byte of a valid receive answer. */
constexpr uint32_t ug_send_word(uint8_t c)
{
	return UG_CMD_SEND | uint32_t(c) << 20;
}
constexpr uint8_t ug_received_byte(uint32_t answer)
{
	return uint8_t(answer >> 16);
}
static_assert(ug_send_word('A') == 0xb4100000);

/* The devices the bus driver knows by their identification answer. */
constexpr exi_known_device EXI_KNOWN_DEVICES[] = {
    {UG_ID, "exi-usb-gecko"},
    {EXI_CLOCK_ID, "gamecube-rtc"},
};
static_assert(ug_received_byte(0x08410000) == 'A');

#endif
