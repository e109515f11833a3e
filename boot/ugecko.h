/*
 * The USB Gecko adapter as the wrapper's console: an EXI device in one of the
 * two memory-card slots, one 32-bit immediate transfer per command.
 */
#ifndef BOOT_UGECKO_H
#define BOOT_UGECKO_H

#include "bootwrap.h"

/* EXI channel registers, from the channel base. */
constexpr u32 EXI_CSR = 0x00;  /* channel status, chip select and clock */
constexpr u32 EXI_CR = 0x0c;   /* transfer control */
constexpr u32 EXI_DATA = 0x10; /* immediate data */
constexpr u32 EXI_CHANNEL_STRIDE = 0x14;

constexpr u32 EXI_CSR_SELECT = 0xd0;  /* the adapter's chip at its clock */
constexpr u32 EXI_CR_IMM_RW32 = 0x19; /* start a 32-bit read-write transfer */
constexpr u32 EXI_CR_BUSY = 0x01;

constexpr u32 UG_CMD_IDENTIFY = 0x90000000;
constexpr u32 UG_ID = 0x04700000;
constexpr u32 UG_CMD_TX_STATUS = 0xc0000000;
constexpr u32 UG_CMD_TX = 0xb0000000;
constexpr u32 UG_TX_READY = 0x04000000;
constexpr int UG_TX_POLLS = 17;

/* The channel on which the adapter answered, or 0. */
extern uptr ug_io_base;

u32 ug_io_transaction(u32 in);
void ug_putc(char c);
void ug_console_write(const char *buf, int len);
/* Finds the adapter on the tree's EXI node, slot A first; returns its base or 0. */
uptr ug_probe(void);

#endif
