/*
 * The console's clock on EXI channel 0, chip select 1: a counter of
 * seconds, the bias the chip keeps in its memory (the time is counter +
 * bias) and a control register. A command is two 32-bit exchanges in one
 * selection: the command word (the write bit and a 24-bit register
 * address), then the value sent or the value received. The chip answers
 * the bus's identification exchange with its own word.
 */
#ifndef HW_EXI_CLOCK_H
#define HW_EXI_CLOCK_H

#include <stdint.h>

constexpr uint32_t EXI_CLOCK_CHANNEL = 0;
constexpr uint32_t EXI_CLOCK_CHIP_SELECT = 1;
constexpr uint32_t EXI_CLOCK_ID = 0x52544301; /* its identification answer */

constexpr uint32_t EXI_CLOCK_WRITE = 0x80000000u;
constexpr uint32_t EXI_CLOCK_REG_MASK = 0x00ffffffu;
constexpr uint32_t EXI_CLOCK_COUNTER = 0x200000; /* seconds, running */
constexpr uint32_t EXI_CLOCK_BIAS = 0x200100;    /* seconds added to the counter */
constexpr uint32_t EXI_CLOCK_CONTROL = 0x21000c;
/* Control bits reported to user space: bit 0 from bit 11, bit 1 from bit 9. */
constexpr uint32_t EXI_CLOCK_CONTROL_FLAG0 = 1u << 11;
constexpr uint32_t EXI_CLOCK_CONTROL_FLAG1 = 1u << 9;

constexpr uint32_t exi_clock_command(uint32_t reg, bool write)
{
	return (write ? EXI_CLOCK_WRITE : 0) | (reg & EXI_CLOCK_REG_MASK);
}

#endif
